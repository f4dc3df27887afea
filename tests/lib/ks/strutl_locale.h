// Switches the process locale for one test and puts the old one back.
#pragma once

#include <clocale>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

class scoped_locale {
public:
    // Tries each name in turn; ok() tells whether one of them is installed.
    explicit scoped_locale(std::initializer_list<const char*> names) {
        const char* old = std::setlocale(LC_ALL, nullptr);
        saved_ = old != nullptr ? old : "C";
        for (const char* n : names) {
            if (std::setlocale(LC_ALL, n) != nullptr) {
                name_ = n;
                return;
            }
        }
    }
    ~scoped_locale() { std::setlocale(LC_ALL, saved_.c_str()); }
    scoped_locale(const scoped_locale&) = delete;
    scoped_locale& operator=(const scoped_locale&) = delete;
    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

private:
    std::string saved_;
    std::string name_;
};

// Skips the test with a message when none of the locales is installed
// (the locales-all package provides them).
#define REQUIRE_LOCALE(guard, ...)                                                                 \
    scoped_locale guard({__VA_ARGS__});                                                            \
    if (!guard.ok())                                                                               \
    GTEST_SKIP() << "none of the locales " #__VA_ARGS__ " is installed (install locales-all)"

#define REQUIRE_UTF8_LOCALE(guard)                                                                 \
    REQUIRE_LOCALE(guard, "C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8")

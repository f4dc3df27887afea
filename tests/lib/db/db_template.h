// Test support for the qib database schemas: the build tree's product
// layout as the product home, the dictionary templates found there, and a
// database made from a template in a scratch directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbstate.h"

namespace db_test {

// The build tree's product layout (what an installation puts below the
// product directory).
std::string product_dir();

// While alive: CORVANDELHOME names the build tree's product layout, so the
// product's directories resolve there; the previous state comes back at the
// end.
class product_home {
public:
    product_home();
    ~product_home();
    product_home(const product_home&) = delete;
    product_home& operator=(const product_home&) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

// The installed template of a schema ("qib_db_<schema>.dbd" in the product's
// server directory), read through the product layout.
std::string template_path(int schema);
std::vector<unsigned char> read_bytes(const std::string& path);

// A database made from the template of a schema in a fresh scratch
// directory: the template copied to "qib_db.dbd", its files created empty.
// open() opens it on the fixture's own task; the engine's tables are then
// those of db_global (the task is current after every engine call).
class template_db {
public:
    explicit template_db(int schema);
    ~template_db();
    template_db(const template_db&) = delete;
    template_db& operator=(const template_db&) = delete;

    // Mode "o" (one user) or "s" (shared through a lock manager of the
    // scratch directory).  Returns the engine status.
    int open(const char* mode);
    void close();

    const std::string& dir() const { return dir_; }
    TASK task{};

private:
    std::string dir_;
    bool open_ = false;
};

}  // namespace db_test

// A host data directory ("host", with "log" and "cache") and a product
// directory of a test's own, in a fresh temporary directory, with the
// directories and switches found so far and the message layer forgotten;
// everything is put back at the end.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ks/imsg.h"
#include "ks/ks_product.h"
#include "ks/testing.h"

class ProductDirsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ks_host_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        host_ = root_ + "/host";
        product_ = root_ + "/product";
        for (const std::string& d : {host_, host_ + "/log", host_ + "/cache", product_})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        for (const char* v :
             {"VELKA_NO_TESK", "VELKA_NO_WS", "VELKAHOME", "TOVIN_HOSTDATA_DIR", "PRINT_SUBSYS"})
            unsetenv(v);
        setenv("CORVANDELHOME", product_.c_str(), 1);
        candidate_[0] = host_.c_str();
        ks_product_reset_for_test(candidate_, 1);
        imsg_reset_for_test();
        imsg_set_app_name("/usr/bin/tool");
    }
    void TearDown() override {
        unsetenv("CORVANDELHOME");
        unsetenv("VELKA_NO_TESK");
        unsetenv("VELKA_NO_WS");
        ks_product_reset_for_test(nullptr, 0);
        imsg_reset_for_test();
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // Creates a file (and its directories) below root with the given text.
    static void touch(const std::string& path, const char* text = "") {
        std::string dir = path.substr(0, path.rfind('/'));
        std::string cmd = "mkdir -p '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::ofstream(path) << text;
    }

    std::string root_, host_, product_;

private:
    const char* candidate_[1] = {nullptr};
};

/*
 * Builds scratch databases from installed schema templates for tests that drive the engine
 * directly. The template path is resolved while the environment variable briefly names the build
 * tree; the file is then copied into a new directory and its files are made by a creation open
 * that is closed again. A test therefore calls open() itself, and the destructor closes the
 * database before it ends the task and deletes the directory.
 */
#include "db_template.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/engine.h"
#include "ks/ks_product.h"
#include "tbs/product.h"

namespace db_test {

namespace fs = std::filesystem;

std::string product_dir() {
    return VELKA_PRODUCT_DIR;
}

product_home::product_home() {
    if (const char* v = std::getenv("CORVANDELHOME")) {
        // Kept apart from the text so that a variable set to an empty string comes back empty, not
        // unset.
        had_ = true;
        saved_ = v;
    }
    setenv("CORVANDELHOME", product_dir().c_str(), 1);
    ks_product_reset_for_test(nullptr, 0);
}

product_home::~product_home() {
    if (had_)
        setenv("CORVANDELHOME", saved_.c_str(), 1);
    else
        unsetenv("CORVANDELHOME");
    ks_product_reset_for_test(nullptr, 0);
}

std::string template_path(int schema) {
    product_home home;
    char buf[1024];
    std::string name = "qib_db_" + std::to_string(schema) + ".dbd";
    // The returned string is built before home's destructor puts the variable back.
    return tbs_product_server_dir(buf, name.c_str());
}

std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template_db::template_db(int schema) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/db_template_XXXXXX";
    const char* p = mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    dir_ = p != nullptr ? p : "/nonexistent";
    std::error_code ec;
    fs::copy_file(template_path(schema), dir_ + "/qib_db.dbd", ec);
    EXPECT_FALSE(ec) << ec.message();
    // Create the files: a creation open, emptied.
    EXPECT_EQ(dt_opentask(&task), 0);
    EXPECT_EQ(dt_dbwdir(dir_.c_str(), &task), 0);
    EXPECT_EQ(dt_dbuserid("dbtest", &task), 0);
    EXPECT_EQ(dt_open("qib_db", "c", &task), 0);
    EXPECT_EQ(dt_initialize(&task, CURR_DB), 0);
    EXPECT_EQ(dt_close(&task), 0);
}

template_db::~template_db() {
    close();
    dt_closetask(&task);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

int template_db::open(const char* mode) {
    if (mode[0] == 's') {
        std::string quorl = dir_ + "/quorl";
        dt_lockmgr(quorl.c_str(), 8, 256, &task);
    }
    int st = dt_open("qib_db", mode, &task);
    open_ = st == 0;
    return st;
}

void template_db::close() {
    if (open_) dt_close(&task);
    open_ = false;
}

}  // namespace db_test

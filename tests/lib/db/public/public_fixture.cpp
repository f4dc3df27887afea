/*
 * Lays out a temporary product and host tree, points the process at it and keeps a real database
 * inside it for the length of a test. The environment must come first and go last, because a qib
 * puts its storage under the environment's root and the environment's destructor removes that
 * tree. Checking a qib closes its handle, lets the engine open the same files by itself and then
 * opens a new handle, so a copy of the old handle must not be used afterwards.
 */
#include "public_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/engine.h"
#include "engine/record_check.h"
#include "ks/testing.h"

namespace pub_test {

namespace {

// A directory that already exists is accepted. The umask cuts the mode given to mkdir, so chmod
// sets it again: under umask 022 the log directory's 0777 would otherwise end as 0755.
void make_dir(const std::string& p, mode_t mode = 0755) {
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir " << p;
    ::chmod(p.c_str(), mode);
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
    if (!out) ADD_FAILURE() << "writing " << path;
}

// A file that cannot be opened gives an empty string, which the environment's constructor reports
// as a missing template.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// mkdtemp writes the final name over the Xs in the string's own buffer and makes the directory
// with mode 0700; chmod then lets other users enter and read it.
std::string scratch(const char* tag) {
    std::string tmpl = std::string(::testing::TempDir()) + tag + "_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl;
    ::chmod(tmpl.c_str(), 0755);
    return tmpl;
}

void remove_tree(const std::string& path) {
    const std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) { /* left for the system's temporary cleaning */
    }
}

}  // namespace

environment::environment() : root(scratch("dbpub")) {
    product = root + "/product";
    hostdata = root + "/host";
    make_dir(product);
    make_dir(product + "/etc");
    make_dir(hostdata);
    make_dir(hostdata + "/config");
    make_dir(hostdata + "/log", 0777);
    // The dictionary templates the build wrote into its product layout.
    for (const char* schema : {"80", "54"}) {
        const std::string name = std::string("/qib_db_") + schema + ".dbd";
        const std::string bytes = read_file(std::string(VELKA_PRODUCT_DIR) + "/etc" + name);
        if (bytes.empty()) ADD_FAILURE() << "no built template " << name;
        write_file(product + "/etc" + name, bytes);
    }
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
    // flag keeps an unset variable apart from one set to an empty text, so the destructor can
    // restore either.
    if (const char* home = std::getenv("CORVANDELHOME")) {
        had_home_ = true;
        saved_home_ = home;
    }
    ::setenv("CORVANDELHOME", product.c_str(), 1);
    // The candidate points into hostdata's own buffer, so hostdata must not be changed while the
    // environment lives.
    candidates_[0] = hostdata.c_str();
    ks_product_reset_for_test(candidates_, 1);
}

// The databases are shut before their files are removed.
environment::~environment() {
    db_shut_all_dbs();
    if (had_home_) {
        ::setenv("CORVANDELHOME", saved_home_.c_str(), 1);
    } else {
        ::unsetenv("CORVANDELHOME");
    }
    ks_product_reset_for_test(nullptr, 0);
    remove_tree(root);
}

qib::qib(environment& env, int schema) : schema_(schema) {
    storage = env.root + "/qib" + std::to_string(schema);
    dir = storage + "/db";
    make_dir(storage);
    make_dir(dir);
    // A uuid of the dotted form for the replica file; the qib's storage
    // directory names its host.
    write_file(storage + "/replica_uuid", "4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f\n");
    char host[256] = "";
    ::gethostname(host, sizeof host);
    write_file(storage + "/.hostname", std::string(host) + "\n");
    // After a failed creation h stays null, and close() in the destructor then does nothing.
    if (db_create_db_schema(nullptr, dir.c_str(), nullptr, schema_) != DB_OK) {
        ADD_FAILURE() << "creating the qib database in " << dir;
        return;
    }
    if (open() != DB_OK) ADD_FAILURE() << "opening the qib database in " << dir;
}

qib::~qib() {
    close();
}

int qib::open() {
    return db_open_db_skip_host_check("tester", dir.c_str(), DB_INTENT_UPDATE, 9, &h);
}

void qib::close() {
    if (h != nullptr) db_close_db(h);
    h = nullptr;
}

std::string qib::check() {
    close();
    std::string why;
    TASK task{};
    if (dt_opentask(&task) != 0) return "no engine task";
    int st = dt_dbwdir((dir + "/").c_str(), &task);
    if (st == 0) st = dt_open("qib_db", "o", &task);
    if (st != 0) {
        why = "the engine cannot open the database: " + std::to_string(st);
    } else {
        // The check may fail without giving a text; "unsound" then keeps the result from looking
        // like the empty string of a sound database.
        if (dt_checkdb(&task, CURR_DB, &why) != 0 && why.empty()) why = "unsound";
        dt_close(&task);
    }
    dt_closetask(&task);
    if (open() != DB_OK) why += " (not opened again)";
    return why;
}

}  // namespace pub_test

// Test support of the object database: a product and host layout of the
// test's own, and qib databases created through the library's creation code
// from the installed dictionary templates, opened on a handle.
//
//     db_test::environment env;                // per test: product, host data, db.conf
//     db_test::qib q(env, DB_SCHEMA_80);       // created and opened (update intent)
//     q.update([&](auto s) { ... _80/_54 operations on q.h ... });   // one committed transaction
//     EXPECT_EQ(q.check(), "");               // dt_checkdb of the database
//
// Everything lives below a fresh temporary directory; nothing is shared
// between tests, so they run in parallel.  The identity-switching tests give
// the qib an owner (root only).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/frame/frame.h"
#include "base/core/handle.h"
#include "db/db.h"
#include "ks/pfm.h"

namespace db_test {

// A temporary directory removed with the object.
struct scratch_dir {
    std::string path;
    explicit scratch_dir(const char* tag = "db");
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string slurp(const std::string& path);
// The names in a directory but "." and "..", sorted (none when it cannot
// be read).
std::vector<std::string> names_in(const std::string& dir);

// What the code under test writes to standard output and standard error,
// caught at the descriptors.
class output_capture {
public:
    output_capture();
    ~output_capture();
    output_capture(const output_capture&) = delete;
    output_capture& operator=(const output_capture&) = delete;
    // Stops capturing; both streams together, standard output first.
    std::string finish();
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    int saved_[2] = {-1, -1};
    std::FILE* files_[2] = {nullptr, nullptr};
    std::string out_, err_;
};
void write_file(const std::string& path, const std::string& text);

// The product directory (with the dictionary templates in its server
// directory "etc") and the host data directory (with "config" and "log") of
// one test, and a fresh start of the library's process-wide state: db.conf
// settings and reader, registry client, identity switching, lock-wait seam.
class environment {
public:
    environment();
    ~environment();
    environment(const environment&) = delete;
    environment& operator=(const environment&) = delete;

    scratch_dir root{"dbenv"};
    std::string product;   // CORVANDELHOME
    std::string hostdata;  // host data directory
    std::string db_conf() const { return hostdata + "/config/db.conf"; }
    void write_db_conf(const std::string& text) const { write_file(db_conf(), text); }
    // The host's error log, where internal errors go.
    std::string error_log() const { return hostdata + "/log/error_log"; }

private:
    const char* candidates_[1];
    std::string saved_home_;
    bool had_home_ = false;
};

// A qib: its storage directory with "replica_uuid" and ".hostname", the
// database directory "db" created through db_create_db_schema, and a handle
// opened on it (without the registry host check).
class qib {
public:
    struct options {
        int schema = DB_SCHEMA_80;
        bool open = true;
        int intent = DB_INTENT_UPDATE;
        int client_fl = 9;
        const char* client = "tester";
        // With an owner (root only): the storage identity files name it and
        // the directories belong to it.
        uid_t owner_uid = 0;
        gid_t owner_gid = 0;
        // Identity files also for an owner of uid 0.
        bool identity = false;
    };
    qib(environment& env, options o);
    explicit qib(environment& env, int schema = DB_SCHEMA_80);
    ~qib();
    qib(const qib&) = delete;
    qib& operator=(const qib&) = delete;

    environment& env;
    options opts;
    scratch_dir base{"qib"};
    std::string storage;  // the qib's storage directory
    std::string dir;      // its database directory
    std::string uuid_text;
    db_handle* h = nullptr;

    int create();
    int open();
    int open(const options& o);
    void close();

    // Runs body(schema tag) in a public call frame of the kind (an update
    // call needs an update transaction) and returns the call's result.
    template <class F>
    int call(db::call_kind kind, F&& body, int area = DB_AREA_OBJECTS) {
        db::call_spec spec{"test_call", kind, area};
        return db::call(h, spec, {}, [&](auto s) -> int {
            if constexpr (std::is_void_v<decltype(body(s))>) {
                body(s);
                return DB_OK;
            } else {
                return body(s);
            }
        });
    }
    // One update transaction on area 1 around body, committed.  The result
    // of the body's call (the transaction is aborted when it is not 0).
    template <class F>
    int update(F&& body) {
        if (db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS) != DB_OK) return -1;
        int r = call(db::call_kind::update, body);
        if (r != DB_OK) {
            db_abort_trans(h);
            return r;
        }
        return db_end_trans(h);
    }
    template <class F>
    int read(F&& body) {
        int r = call(db::call_kind::read, body);
        db_end_trans(h);
        return r;
    }
    // dt_checkdb of the handle's database: "" when sound, else the finding.
    std::string check();
};

// A second process for the tests of two processes on one database: runs
// body(*this) in a forked child, which then ends with _exit(0) (the child
// must not touch handles its parent had open when it forked).  Both sides
// talk through send and receive; the child's exit status comes with join.
class child_process {
public:
    template <class F>
    explicit child_process(F&& body) {
        start();
        if (pid_ == 0) {
            body(*this);
            finish_child();
        }
    }
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    void send(int value);
    // The next value from the other side; -1000 when it is gone.
    int receive();
    // The child's exit status (-1 when it did not exit normally).
    int join();

private:
    void start();
    [[noreturn]] void finish_child();
    pid_t pid_ = -1;
    int to_child_[2] = {-1, -1};
    int to_parent_[2] = {-1, -1};
    bool joined_ = false;
};

// The built dictionary templates of both schemas copied into a server
// directory.
void install_templates(const std::string& server_dir);

// Runs body and gives the status of the raise that came out of it (0 when
// none did), with the inhibit the catch holds given back.
inline int raise_from(const std::function<void()>& body) {
    int caught = 0;
    PFM_TRY {
        body();
    }
    PFM_CATCH(status) {
        caught = status;
        pfm_enable();
    }
    PFM_END;
    return caught;
}

}  // namespace db_test

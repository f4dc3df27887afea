// Test support of the load: hand-written dump file sets in a directory of
// the test's own, and a load state opened on them with or without a
// database.
//
//     load_test::strings s;                        // the string dump file
//     std::uint64_t name = s.add("foo");
//     load_test::dump_set set("[ 1 23 50 ]\n[ 4 ... ]\n[ 2 ]\n", "[ 2 ]\n", s);
//     load_test::reader r(set);                    // no database; reading half only
//     ASSERT_EQ(r.open(), 0);
//     int kind = 0;
//     EXPECT_EQ(r.run([&] { read_dump_rec_hdr(r.l, &kind); }), 0);
//     EXPECT_EQ(r.run([&] { RD_X(r.l); }), 1);     // a raise: the failure's result
//     EXPECT_NE(r.output().find("Cannot read/decode"), std::string::npos);
//
// Raises of the load (printed message, then the database exception) come
// back from run as 1; the messages printed meanwhile are caught.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/err.h"
#include "db_fixture.h"
#include "ks/pfm.h"
#include "load/run/load.h"
#include "tbs/uuid.h"

namespace load_test {

// The bytes of a string dump file: the NUL at offset 0, then the texts
// added, each with its NUL; add answers the text's id.
struct strings {
    std::string bytes = std::string(1, '\0');
    std::uint64_t add(std::string_view text) {
        const std::uint64_t id = bytes.size();
        bytes.append(text);
        bytes.push_back('\0');
        return id;
    }
    // The id as a record field text.
    static std::string hex(std::uint64_t id) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(id));
        return buf;
    }
};

// The dump oid text of an oid made of a word and a last byte.
inline std::string oid_text(std::uint32_t word, unsigned last = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%x.0.0.00000000000000%02x", word, last & 0xFF);
    return buf;
}

// The four files of a set written into a fresh directory; pass 3 only when
// given.  A file given as nullopt is left out.
class dump_set {
public:
    dump_set(std::optional<std::string> pass1, std::optional<std::string> pass2,
             const strings& s = strings{}, std::optional<std::string> pass3 = std::nullopt) {
        write("pass1_dump_file", pass1);
        write("pass2_dump_file", pass2);
        write("string_dump_file", s.bytes);
        write("pass3_dump_file", pass3);
    }
    db_test::scratch_dir dir{"dumpset"};

    void write(const char* name, const std::optional<std::string>& text) {
        if (text) db_test::write_file(dir.file(name), *text);
    }
};

// Reopens a qib's database the way the loader program does: one user,
// without transactions of the engine (the pseudo-transactions of a load
// need no locks).  0 or the open's result.
inline int reopen_for_load(db_test::qib& q) {
    q.close();
    return db_open_db_no_trans("dbingest", q.dir.c_str(), DB_INTENT_UPDATE, 512, 0, &q.h);
}

// Runs body; 0 when it returned, 1 when it raised the database exception
// (other raises pass on).
inline int run_raising(const std::function<void()>& body) {
    const int depth = pfm_inhibit_count();
    int result = 0;
    PFM_TRY {
        body();
    }
    PFM_CATCH(st) {
        while (pfm_inhibit_count() > depth) pfm_enable();
        if (st != DB_EXCEPTION) pfm_raise(st);
        result = 1;
    }
    PFM_END;
    return result;
}

// A load state on a set; without a handle only the reading halves run.
// Output printed inside run and open is kept in output().
class reader {
public:
    explicit reader(const dump_set& set, db_handle* h = nullptr) : set_(set), h_(h) {}
    ~reader() {
        if (l != nullptr) db__load_close(h_, &l);
    }
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // Opens the state: 0, or 1 after a printed failure.
    int open(int target_schema = 80) {
        return run([&] {
            if (h_ == nullptr) {
                l = db__load_open_files(set_.dir.path.c_str(), target_schema);
            } else {
                int dumped = 0;
                l = db__load_open(h_, set_.dir.path.c_str(), target_schema, &dumped);
            }
        });
    }
    int run(const std::function<void()>& body) {
        db_test::output_capture cap;
        int r = run_raising(body);
        out_ += cap.finish();
        return r;
    }
    // Every remaining record of the current file through its loader's
    // reading half: 0 at the end of the file, 1 after a failure.
    int read_rest() {
        return run([&] {
            int kind = 0;
            while (db__load_read_one(l, &kind) != 0) {
            }
        });
    }
    const std::string& output() const { return out_; }
    bool printed(std::string_view text) const { return out_.find(text) != std::string::npos; }

    db_load_state* l = nullptr;

private:
    const dump_set& set_;
    db_handle* h_;
    std::string out_;
};

}  // namespace load_test

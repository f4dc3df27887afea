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
#include <cstring>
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

// A hand-written pass 1 with the creation event a real dump writes for each
// of its objects: an event record of the set's format (kind 80 from format
// 38 on, kind 3 below) right after each object record (kind 4) whose object
// the text gives no creation event of its own.  The events carry no number,
// strings or comment, time 1 and operation 3.
inline std::string with_creation_events(const std::string& pass1) {
    unsigned format = 0, schema = 0;
    std::sscanf(pass1.c_str(), "[ 1 %x %x", &format, &schema);
    const bool legacy = format < 38;
    auto created = [&](const std::string& oid) {
        for (const char* kind : {"[ 50 ", "[ 3 "}) {
            for (std::size_t at = pass1.find(kind); at != std::string::npos;
                 at = pass1.find(kind, at + 1)) {
                unsigned number = 0, ev = 0;
                char obj[64] = "", second[64] = "";
                if (std::sscanf(pass1.c_str() + at + std::strlen(kind), "%x %63s %63s %x", &number,
                                obj, second, &ev) == 4 &&
                    oid == obj && ev == 1)
                    return true;
            }
        }
        return false;
    };
    std::string out;
    std::size_t from = 0;
    while (from < pass1.size()) {
        std::size_t end = pass1.find('\n', from);
        if (end == std::string::npos) end = pass1.size() - 1;
        const std::string line = pass1.substr(from, end - from + 1);
        out += line;
        char oid[64] = "";
        unsigned dumped = 0;
        if (line.rfind("[ 4 ", 0) == 0 && std::sscanf(line.c_str() + 4, "%x %63s", &dumped, oid) == 2 &&
            !created(oid)) {
            const std::string nil = "0.0.0.0000000000000000";
            out += std::string(legacy ? "[ 3 0 " : "[ 50 0 ") + oid + " " + nil + " 1 0 0 0 0 " +
                   (legacy ? "1" : "1 0") + " 0 " + nil + " 3 ]\n";
        }
        from = end + 1;
    }
    return out;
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

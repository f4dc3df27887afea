// Test support for the record, key and set calls: a scratch directory, one
// task with one freshly initialised database built from a dictionary
// builder, and record buffers laid out by the builder.  Header-only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbcall.h"
#include "engine/dbd_builder.h"
#include "dio.h"
#include "engine/engine.h"
#include "engine/key.h"
#include "engine/record.h"
#include "engine/record_check.h"
#include "engine/set.h"
#include "slot.h"

namespace rectest {

namespace fs = std::filesystem;

// The page cache holds `pages` data pages (and `ix` overflow-index pages)
// while the fixture lives, then the default again; no database may be open
// when it is set.
struct cache_pages {
    explicit cache_pages(int pages, int ix = 2) { EXPECT_EQ(d_setpages(pages, ix), 0); }
    ~cache_pages() { d_setpages(16, 4); }
};

struct scratch_dir {
    fs::path path;
    scratch_dir() {
        char tmpl[] = "/tmp/e16rec.XXXXXX";
        char* p = ::mkdtemp(tmpl);
        path = p ? p : "/tmp";
    }
    ~scratch_dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// A record's data portion, filled field by field.
class recbuf {
public:
    recbuf(const dbd::builder& b, int rec)
        : b_(&b), bytes_(static_cast<size_t>(b.layout(rec).data_size), 0) {}
    template <class T>
    recbuf& put(int field, T v) {
        std::memcpy(bytes_.data() + b_->field_offset(field), &v, sizeof v);
        return *this;
    }
    recbuf& str(int field, const std::string& s) {
        std::strcpy(reinterpret_cast<char*>(bytes_.data() + b_->field_offset(field)), s.c_str());
        return *this;
    }
    template <class T>
    T get(int field) const {
        T v;
        std::memcpy(&v, bytes_.data() + b_->field_offset(field), sizeof v);
        return v;
    }
    std::string str(int field) const {
        return reinterpret_cast<const char*>(bytes_.data() + b_->field_offset(field));
    }
    void* data() { return bytes_.data(); }
    const void* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool operator==(const recbuf& o) const { return bytes_ == o.bytes_; }

private:
    const dbd::builder* b_;
    std::vector<unsigned char> bytes_;
};

// One database "t" of the builder's dictionary, initialised and open in
// one-user mode on its own task.
class db_fixture {
public:
    scratch_dir dir;
    const dbd::builder& b;
    TASK task{};
    int open_status = -1;

    // A second fixture in the same process names a user of its own.
    explicit db_fixture(const dbd::builder& bld, int options_on = 0, int options_off = 0,
                        const char* user = nullptr)
        : b(bld) {
        EXPECT_EQ(b.write(dir.file("t.dbd")), 0);
        EXPECT_EQ(dt_opentask(&task), 0);
        dt_dbwdir(dir.path.string().c_str(), &task);
        if (user) dt_dbuserid(user, &task);
        if (options_on) dt_on_opt(options_on, &task);
        if (options_off) dt_off_opt(options_off, &task);
        open_status = dt_open("t", "c", &task);
        EXPECT_EQ(open_status, 0);
        if (open_status == 0) {
            EXPECT_EQ(dt_initialize(&task, 0), 0);
        }
    }
    ~db_fixture() {
        if (task.v) {
            dt_close(&task);
            dt_closetask(&task);
        }
    }
    db_fixture(const db_fixture&) = delete;
    db_fixture& operator=(const db_fixture&) = delete;

    recbuf buf(int rec) const { return recbuf(b, rec); }

    int fillnew(int rec, const recbuf& r) {
        return dt_fillnew(b.record_number(rec), r.data(), &task, 0);
    }
    DB_ADDR current() {
        DB_ADDR a = 0;
        dt_crget(&a, &task, 0);
        return a;
    }
    int set_current(DB_ADDR a) { return dt_crset(&a, &task, 0); }
    recbuf read(int rec) {
        recbuf r(b, rec);
        EXPECT_EQ(dt_recread(r.data(), &task, 0), 0);
        return r;
    }
    // The field of the current record.
    template <class T>
    T field(int fld) {
        T v{};
        EXPECT_EQ(dt_crread(b.field_number(fld), &v, &task, 0), 0);
        return v;
    }
    int keyfind(int fld, const void* v) { return dt_keyfind(b.field_number(fld), v, &task, 0); }
    int keyfrst(int fld) { return dt_keyfrst(b.field_number(fld), &task, 0); }
    int keylast(int fld) { return dt_keylast(b.field_number(fld), &task, 0); }
    int keynext(int fld) { return dt_keynext(b.field_number(fld), &task, 0); }
    int keyprev(int fld) { return dt_keyprev(b.field_number(fld), &task, 0); }
    int connect(int set) { return dt_connect(b.set_number(set), &task, 0); }
    int setor(int set) { return dt_setor(b.set_number(set), &task, 0); }

    // The data file's next unused slot number (slots ever handed out + 1).
    std::int64_t next_slot(int file) { return dio_pznext(file); }

    std::string check() {
        std::string why;
        int st = dt_checkdb(&task, 0, &why);
        return st ? std::to_string(st) + ": " + why : "";
    }

    // Walks a key field in order; returns the addresses.
    std::vector<DB_ADDR> scan(int fld, bool forward = true) {
        std::vector<DB_ADDR> out;
        for (int st = forward ? keyfrst(fld) : keylast(fld); st == 0;
             st = forward ? keynext(fld) : keyprev(fld))
            out.push_back(current());
        return out;
    }

    // Walks a set of the current owner; returns the members.
    std::vector<DB_ADDR> members(int set) {
        std::vector<DB_ADDR> out;
        for (int st = dt_findfm(b.set_number(set), &task, 0); st == 0;
             st = dt_findnm(b.set_number(set), &task, 0))
            out.push_back(current());
        return out;
    }
};

// The system record's address of the fixture's database (file 0, slot 1).
inline DB_ADDR sys_dba() {
    return make_dba(0, 1);
}

}  // namespace rectest

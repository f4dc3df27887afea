// Test support for transactions over a real database: a small dictionary
// (accounts with a unique integer key and a name key, linked into one
// sorted set of the system record, and a totals record), creation of the
// files, and open/close helpers for one task.  Header-only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dbd_builder.h"
#include "engine/engine.h"
#include "engine/key.h"
#include "lmc.h"
#include "engine/record.h"
#include "engine/set.h"
#include "engine/trans.h"
#include "tx_fixture.h"

namespace txtest {

struct schema {
    dbd::builder b;
    int data, keys, sys, acct, id, balance, name, meta, meta_count, meta_sum, meta_last, accts;

    explicit schema(int page_size = 512) : b(page_size) {
        data = b.file("cr.d01", 'd');
        keys = b.file("cr.k01", 'k');
        sys = b.system_record(data);
        acct = b.record("acct", data);
        id = b.field(acct, "id", 'i', 0, {.key = 'u', .keyfile = keys});
        balance = b.field(acct, "balance", 'i');
        name = b.field(acct, "name", 'c', 24, {.key = 'd', .keyfile = keys, .dims = {24, 0, 0}});
        meta = b.record("meta", data);
        meta_count = b.field(meta, "count", 'i', 0, {.key = 'u', .keyfile = keys});
        meta_sum = b.field(meta, "sum", 'i');
        meta_last = b.field(meta, "last", 'i');
        accts = b.set("accts", 'a', sys);
        b.member(accts, acct, {id});
    }
    int rec(int r) const { return b.record_number(r); }
    int fld(int f) const { return b.field_number(f); }
    int set(int s) const { return b.set_number(s); }
};

// One account as the record buffer holds it.
struct account {
    std::int32_t id = 0;
    std::int32_t balance = 0;
    std::string name;
};

// A database "cr" in a scratch directory and one task on it.
class tx_db {
public:
    scratch_dir dir;
    schema s;
    TASK task{};
    std::string user = "tester";

    explicit tx_db(int page_size = 512) : s(page_size) {
        ::mkdir(dir.file("logs").c_str(), 0777);
        EXPECT_EQ(s.b.write(dir.file("cr.dbd")), 0);
        EXPECT_EQ(dt_opentask(&task), 0);
        settings();
        EXPECT_EQ(dt_open("cr", "c", &task), 0);
        EXPECT_EQ(dt_initialize(&task, 0), 0);
        EXPECT_EQ(dt_close(&task), 0);
    }
    ~tx_db() {
        if (task.v) {
            dt_close(&task);
            dt_closetask(&task);
        }
    }

    void settings() {
        dt_dbwdir(dir.path.string().c_str(), &task);
        dt_dblog("logs/", &task);
        dt_dbuserid(user.c_str(), &task);
        dt_lockmgr(dir.file("quorl").c_str(), 0, 0, &task);
    }

    // Opens with the given mode and exactly these of the journal and
    // synchronous-commit options.
    int open(const char* mode, int options = DBO_JOURNAL | DBO_SYNC) {
        settings();
        dt_off_opt(DBO_JOURNAL | DBO_SYNC, &task);
        dt_on_opt(options, &task);
        return dt_open("cr", mode, &task);
    }
    int close() { return dt_close(&task); }

    std::vector<unsigned char> buffer() const {
        return std::vector<unsigned char>(s.b.layout(s.acct).data_size, 0);
    }

    std::vector<unsigned char> pack(const account& a) const {
        auto buf = buffer();
        std::memcpy(buf.data() + s.b.field_offset(s.id), &a.id, 4);
        std::memcpy(buf.data() + s.b.field_offset(s.balance), &a.balance, 4);
        std::strncpy(reinterpret_cast<char*>(buf.data() + s.b.field_offset(s.name)), a.name.c_str(),
                     23);
        return buf;
    }
    account unpack(const std::vector<unsigned char>& buf) const {
        account a;
        std::memcpy(&a.id, buf.data() + s.b.field_offset(s.id), 4);
        std::memcpy(&a.balance, buf.data() + s.b.field_offset(s.balance), 4);
        a.name = reinterpret_cast<const char*>(buf.data() + s.b.field_offset(s.name));
        return a;
    }

    int insert(const account& a) {
        auto buf = pack(a);
        if (int st = dt_fillnew(s.rec(s.acct), buf.data(), &task, 0); st != 0) return st;
        return dt_connect(s.set(s.accts), &task, 0);
    }
    // Finds an account by id and makes it current; 0 found, 2 not.
    int find(std::int32_t id) { return dt_keyfind(s.fld(s.id), &id, &task, 0); }
    int read_current(account& a) {
        auto buf = buffer();
        int st = dt_recread(buf.data(), &task, 0);
        a = unpack(buf);
        return st;
    }
    int set_balance(std::int32_t id, std::int32_t balance) {
        if (int st = find(id); st != 0) return st;
        return dt_crwrite(s.fld(s.balance), &balance, &task, 0);
    }
    int remove(std::int32_t id) {
        if (int st = find(id); st != 0) return st;
        return dt_disdel(&task, 0);
    }

    // The accounts in id order, through the id key.
    std::vector<account> by_key() {
        std::vector<account> out;
        for (int st = dt_keyfrst(s.fld(s.id), &task, 0); st == 0;
             st = dt_keynext(s.fld(s.id), &task, 0)) {
            account a;
            EXPECT_EQ(read_current(a), 0);
            out.push_back(a);
        }
        return out;
    }
    // The accounts in set order.
    std::vector<account> by_set() {
        std::vector<account> out;
        if (dt_recfrst(s.rec(s.sys), &task, 0) != 0) return out;
        EXPECT_EQ(dt_setor(s.set(s.accts), &task, 0), 0);
        for (int st = dt_findfm(s.set(s.accts), &task, 0); st == 0;
             st = dt_findnm(s.set(s.accts), &task, 0)) {
            account a;
            EXPECT_EQ(read_current(a), 0);
            out.push_back(a);
        }
        return out;
    }
    // The names key in order: (name, id) pairs.
    std::vector<std::pair<std::string, std::int32_t>> by_name() {
        std::vector<std::pair<std::string, std::int32_t>> out;
        for (int st = dt_keyfrst(s.fld(s.name), &task, 0); st == 0;
             st = dt_keynext(s.fld(s.name), &task, 0)) {
            account a;
            EXPECT_EQ(read_current(a), 0);
            out.emplace_back(a.name, a.id);
        }
        return out;
    }

    std::string file(const std::string& n) const { return dir.file(n); }
    std::string overflow_path() const { return dir.file("logs/" + user + ".log"); }
};

}  // namespace txtest

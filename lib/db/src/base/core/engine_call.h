// Engine calls on a handle's task, the way every record module makes them:
// raises inhibited around the call, the status examined afterwards, any
// status the operation does not expect reported (message 19 with the
// caller's source and line, then the engine error) and turned into the
// database exception.
//
//     db::eng e(h);
//     if (!e.keyfind(S::object::dbid, &dbid)) return 0;   // not found is a result
//     e.recread(&rec);                                  // anything but 0 raises
//     e.find_dbid(S::object::dbid, dbid);                 // dbid-miss path (8 or 103)
//
// The calls that answer bool take "not found" (2, or end of set 1 for the
// set walks) as false and clear the engine status; the others accept only 0.
// The caller's location is taken by default; pass one to report another.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <type_traits>

#include "base/core/err.h"
#include "base/core/handle.h"
#include "engine/dbtype.h"
#include "ks/pfm.h"

namespace db {

class eng {
public:
    explicit eng(db_handle* h) : h_(h) {}
    db_handle* handle() const { return h_; }
    TASK* task() const { return &h_->task; }

    // ---- Records -------------------------------------------------------------------
    void fillnew(int rec, const void* buf, srcloc at = srcloc::current());
    // false (status cleared) when a unique key value exists already.
    bool fillnew_unique(int rec, const void* buf, srcloc at = srcloc::current());
    void recread(void* buf, srcloc at = srcloc::current());
    void recwrite(const void* buf, srcloc at = srcloc::current());
    void crread(long field, void* data, srcloc at = srcloc::current());
    void crwrite(long field, const void* data, srcloc at = srcloc::current());
    DB_ADDR crget(srcloc at = srcloc::current());
    void crset(DB_ADDR dba, srcloc at = srcloc::current());
    int crtype(srcloc at = srcloc::current());
    void disdel(srcloc at = srcloc::current());
    bool recfrst(int rec, srcloc at = srcloc::current());
    bool recnext(srcloc at = srcloc::current());

    // ---- Keys ----------------------------------------------------------------------
    bool keyfind(long field, const void* value, srcloc at = srcloc::current());
    bool keynext(long field, srcloc at = srcloc::current());
    bool keyprev(long field, srcloc at = srcloc::current());
    bool keyfrst(long field, srcloc at = srcloc::current());
    bool keylast(long field, srcloc at = srcloc::current());
    void keyread(void* value, srcloc at = srcloc::current());
    void keystore(long field, srcloc at = srcloc::current());
    void keydel(long field, srcloc at = srcloc::current());
    bool keyexist(long field, srcloc at = srcloc::current());

    // ---- Sets ----------------------------------------------------------------------
    void setor(int set, srcloc at = srcloc::current());
    void setro(int set, srcloc at = srcloc::current());
    void setmr(int set, srcloc at = srcloc::current());
    bool findfm(int set, srcloc at = srcloc::current());
    bool findnm(int set, srcloc at = srcloc::current());
    void findco(int set, srcloc at = srcloc::current());
    void connect(int set, srcloc at = srcloc::current());
    void discon(int set, srcloc at = srcloc::current());
    bool ismember(int set, srcloc at = srcloc::current());
    std::int32_t members(int set, srcloc at = srcloc::current());

    // Makes the record with that dbid current through its unique dbid key;
    // a miss ends the call through the dbid-error path (8 for an input dbid,
    // else message 103 and 1).
    void find_dbid(long key_field, tbs_dbid_t dbid, srcloc at = srcloc::current());

    // Runs any engine call: f() runs with raises inhibited; 0 and the
    // statuses in `ok` are returned (the status is cleared for those), any
    // other is an engine error at `at`.  (Named apart from db::call, the
    // public call frame.)
    template <class F>
    int run(F&& f, std::initializer_list<int> ok = {}, srcloc at = srcloc::current()) {
        if (!grouped_) pfm_inhibit();
        int st = f();
        if (!grouped_) pfm_enable();
        return st == 0 ? 0 : settle(st, ok, at);
    }

    // Runs body() as one group of engine calls: raises are inhibited once
    // around the whole of it instead of around each call this object makes,
    // so a raise that arrives meanwhile takes effect when the group ends.
    // Meant for short runs (a hash chain, one batch of a key walk) that
    // call nothing but the engine.  A raise out of the group leaves the
    // inhibit to the catching frame, which restores the count it started
    // with, as for any raise inside an inhibited stretch.  A raise of the
    // thread's own drops one still held back, so an engine error inside
    // the group lets the held one in first; other work that may raise runs
    // through outside_group.
    template <class F>
    decltype(auto) grouped(F&& body) {
        if (grouped_) return body();
        pfm_inhibit();
        grouped_ = true;
        struct ungroup {
            bool& flag;
            ~ungroup() { flag = false; }
        } g{grouped_};
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            body();
            pfm_enable();
        } else {
            auto result = body();
            pfm_enable();
            return result;
        }
    }

    // Inside a group, runs work that may raise by itself (a file read) with
    // raises let in, as outside the group, then holds them back again.
    template <class F>
    void outside_group(F&& work) {
        if (!grouped_) return work();
        grouped_ = false;
        pfm_enable();
        work();
        pfm_inhibit();
        grouped_ = true;
    }

private:
    int settle(int st, std::initializer_list<int> ok, srcloc at);
    // Inside a group, lets a raise held back so far arrive now (when the
    // group is the outermost inhibit); the group stays inhibited.
    void let_raises_in() {
        if (!grouped_) return;
        pfm_enable();
        pfm_inhibit();
    }
    db_handle* h_;
    bool grouped_ = false;
};

}  // namespace db

// The schema builds of the dbid lookup, under the names the record modules
// use in their messages.
void db__misc_really_find_dbid_80(db_handle* h, long key_field, tbs_dbid_t dbid, const char* file,
                                  int line);
void db__misc_really_find_dbid_54(db_handle* h, long key_field, tbs_dbid_t dbid, const char* file,
                                  int line);

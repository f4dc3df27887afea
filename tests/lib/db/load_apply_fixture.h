// Test support of the loaders' applying halves without the load engine: a
// new database opened as the loader program opens it (no journal, no
// transactions), objects made in it through the public calls, and the
// records of a hand-written pass file run through their registered loaders
// inside pseudo-transactions.
//
//     load_apply::target t(env, DB_SCHEMA_80);
//     tbs_dbid_t pool = t.make(QIB_MTYPE_POOL, "pool", 5);   // oid obj_test::oid_of(5)
//     load_test::dump_set set(load_apply::pass1("[ 28 " + t.oid(5) + " 2 400 200 30 0 ]\n"),
//                             "[ 2 ]\n");
//     load_test::reader r(set, t.q.h);
//     ASSERT_EQ(r.open(), 0);
//     ASSERT_EQ(load_apply::load_current(r), 0) << r.output();
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/db.h"
#include "db/db_obj.h"
#include "db_fixture.h"
#include "dump/run/dump.h"
#include "load_fixture.h"
#include "obj_fixture.h"

namespace load_apply {

// A pass 1 of a format-35 dump of schema 80 (or the given header) with
// the records and its end record.
inline std::string pass1(const std::string& records, const std::string& header = "[ 1 23 50 ]\n") {
    return header + records + "[ 2 ]\n";
}

// The dump oid text of obj_test::oid_of(n).
inline std::string oid(std::uint32_t n) {
    const tbs_oid_t o = obj_test::oid_of(n);
    return uuid_to_string(&o);
}

// A fresh database of the schema opened without transactions.
struct target {
    db_test::qib q;
    explicit target(db_test::environment& env, int schema)
        : q(env, db_test::qib::options{schema, false}) {
        EXPECT_EQ(db_open_db_no_trans(nullptr, q.dir.c_str(), DB_INTENT_UPDATE, 512, 0, &q.h),
                  DB_OK);
    }
    // An object of oid obj_test::oid_of(n), made in a transaction of its own.
    tbs_dbid_t make(qib_mtype_t mtype, const char* name, std::uint32_t n, tbs_dbid_t type = 0) {
        const tbs_oid_t o = obj_test::oid_of(n);
        tbs_dbid_t d = 0;
        update([&] {
            EXPECT_EQ(db_obj_create(q.h, &o, mtype, name, type, 0, nullptr, &d), DB_OK) << mtype;
        });
        return d;
    }
    // The public calls of body in one update transaction on area 1.
    template <class F>
    void update(F&& body) {
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
        body();
        ASSERT_EQ(db_end_trans(q.h), DB_OK);
    }
};

// The records left in the reader's current file through their loaders,
// both halves, in a pseudo-transaction on area 1 that moves to area 2 at
// the first link-count record, as pass 2 does: 0, or 1 after a printed
// failure (the pseudo-transaction is left to the close).
inline int load_current(load_test::reader& r) {
    return r.run([&] {
        load_start_pseudo_trans(r.l, DB_AREA_OBJECTS);
        int kind = 0;
        while (read_dump_rec_hdr(r.l, &kind) != 0) {
            if ((kind == DK_DO_VIEW_LINK_COUNT || kind == DK_DO_LINK_COUNT_ZERO) &&
                r.l->trans_area != DB_AREA_DO_LINKS) {
                load_end_pseudo_trans(r.l);
                load_start_pseudo_trans(r.l, DB_AREA_DO_LINKS);
            }
            if (kind == DK_END) {
                read_dump_rec_trlr_only(r.l);
            } else {
                const db_load_entry* e = db__load_find(kind);
                ASSERT_NE(e, nullptr) << kind;
                e->run(r.l, e->loader, true);
            }
            r.l->record_area.empty();
        }
        load_end_pseudo_trans(r.l);
    });
}

// Records (after a header) of a hand-written pass 1 loaded into the
// target's database of the schema: 0, or 1 with the messages in *out.
// prepare runs on the load state once it is open.
inline int load_text(
    target& t, int schema, const std::string& records, const load_test::strings& s,
    std::string* out = nullptr,
    const std::function<void(db_load_state*)>& prepare = [](db_load_state*) {}) {
    load_test::dump_set set(pass1(records), "[ 2 ]\n", s);
    load_test::reader r(set, t.q.h);
    EXPECT_EQ(r.open(schema), 0) << r.output();
    prepare(r.l);
    const int result = load_current(r);
    if (out != nullptr) *out = r.output();
    return result;
}

}  // namespace load_apply

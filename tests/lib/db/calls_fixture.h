// Test support of the public calls: a qib of the test's schema grown
// through the public calls themselves, inside the test's own update
// transaction (begin / commit).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/frame/ident.h"
#include "base/core/misc.h"
#include "db/db_obj.h"
#include "objects/obj/obj.h"
#include "owner_fixture.h"
#include "public/scan_all.h"
#include "vtree_fixture.h"

namespace calls_test {

inline tbs_oid_t fresh_oid() {
    return vt_test::next_oid();
}

class calls : public vt_test::tree_test {
protected:
    void begin() { ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK); }
    void commit() { ASSERT_EQ(db_end_trans(q.h), DB_OK); }

    tbs_dbid_t make(qib_mtype_t mtype, const char* name = "", tbs_dbid_t type = 0) {
        const tbs_oid_t oid = fresh_oid();
        tbs_dbid_t d = 0;
        EXPECT_EQ(db_obj_create(q.h, &oid, mtype, name, type, 0, nullptr, &d), DB_OK) << mtype;
        return d;
    }
    tbs_dbid_t mk_elem() { return make(QIB_MTYPE_FILE_ELEM); }
    tbs_dbid_t mk_main(tbs_dbid_t elem, tbs_dbid_t type = 0) {
        const tbs_dbid_t b = make(QIB_MTYPE_BRANCH, "", type);
        EXPECT_EQ(db_elem_sprout_main_branch(q.h, elem, b), DB_OK);
        return b;
    }
    tbs_dbid_t mk_sub(tbs_dbid_t version, tbs_dbid_t type = 0) {
        const tbs_dbid_t b = make(QIB_MTYPE_BRANCH, "", type);
        EXPECT_EQ(db_ver_sprout_branch(q.h, version, b), DB_OK);
        return b;
    }
    tbs_dbid_t mk_ver(tbs_dbid_t branch, std::int32_t sec = 0) {
        const tbs_dbid_t v = make(QIB_MTYPE_VERSION);
        const tbs_timeval_t t{sec, 0};
        EXPECT_EQ(db_branch_add_ver(q.h, branch, v, &t), DB_OK);
        return v;
    }

    template <class F>
    std::vector<tbs_dbid_t> scan(int batch, F&& next, std::vector<int>* batches = nullptr) {
        return scan_all(batch, next, batches);
    }
    // A call expected to answer `result`; what it printed.
    template <class F>
    std::string fails(F&& call, int result = DB_FAILED) {
        db_test::output_capture cap;
        const int r = call();
        std::string printed = cap.finish();
        EXPECT_EQ(r, result) << printed;
        return printed;
    }
};

// Each call of the table ({name, call(handle)}), made inside the
// transaction of that kind on that area, ends the process with message 24:
// the transaction its class needs is not open.
template <class Calls>
void expect_each_ends_the_process(db_handle* h, int kind, int area, const Calls& calls) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                db_start_trans(h, kind, area);
                c.call(h);
            },
            "Internal error in");
    }
}

// A qib that belongs to a test uid and gid (owner_fixture.h).
using owner_test::owned_qib;

}  // namespace calls_test

// The lock areas against the templates: on a database shared through the
// lock manager, a transaction that holds only one area's locks creates a
// record of every type whose files the area names, stores all its keys and
// connects its sets; the other area's record types stay out of reach; the
// database checks sound afterwards.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "db/schema.h"
#include "db_template.h"
#include "engine/engine.h"
#include "engine/key.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "engine/record_check.h"
#include "engine/set.h"
#include "engine/trans.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct area_case {
    int schema;
    int area;
    std::vector<int> requests;  // the area's lock list (record types)
    std::set<int> area2;        // records in the second area's files
    int other;                  // a record type of the other area
};

std::vector<LOCK_REQUEST> requests_of(const std::vector<int>& recs, char kind) {
    std::vector<LOCK_REQUEST> out;
    for (int r : recs) out.push_back({r, kind});
    return out;
}

class LockArea : public ::testing::TestWithParam<area_case> {};

TEST_P(LockArea, HoldsEveryRecordTypeOfItsFiles) {
    const area_case& c = GetParam();
    db_test::template_db db(c.schema);
    ASSERT_EQ(db.open("s"), 0);
    TASK* t = &db.task;
    ASSERT_EQ(dt_trbegin("area", t), 0);
    std::vector<LOCK_REQUEST> req = requests_of(c.requests, 'w');
    ASSERT_EQ(dt_lock(static_cast<int>(req.size()), req.data(), t, CURR_DB), 0);

    // The record types of the area, by the files the records live in.
    std::vector<int> types;
    for (int r = 0; r < db_global.size_rt; ++r)
        if (r != 3 && (c.area2.count(r) > 0) == (c.area == 2)) types.push_back(r);
    ASSERT_FALSE(types.empty());
    std::map<int, DB_ADDR> made;
    std::vector<char> buf(512, 0);
    for (int r : types) {
        SCOPED_TRACE("record " + std::to_string(r));
        std::memset(buf.data(), 0, buf.size());
        std::memcpy(buf.data(), &r, sizeof r);  // a distinct first word
        ASSERT_EQ(dt_fillnew(10000 + r, buf.data(), t, CURR_DB), 0);
        DB_ADDR a = 0;
        ASSERT_EQ(dt_crget(&a, t, CURR_DB), 0);
        made[r] = a;
        const RECORD_ENTRY& re = db_global.record_table[r];
        for (int i = 0; i < re.rt_fdtot; ++i)
            if (fd_optkey(db_global.field_table[re.rt_fields + i]) != 0) {
                EXPECT_EQ(dt_keystore(r * 1000 + i, t, CURR_DB), 0) << "optional key " << i;
            }
    }
    // Connect a member to each set of the area whose owner is another record.
    int connected = 0;
    for (int s = 0; s < db_global.size_st; ++s) {
        const SET_ENTRY& se = db_global.set_table[s];
        int owner = se.st_own_rt;
        int member = db_global.member_table[se.st_members].mt_record;
        if (owner == member || !made.count(member) || (owner != 3 && !made.count(owner))) continue;
        DB_ADDR oa = owner == 3 ? make_dba(0, 1) : made[owner];
        ASSERT_EQ(dt_crset(&oa, t, CURR_DB), 0);
        ASSERT_EQ(dt_setor(20000 + s, t, CURR_DB), 0);
        ASSERT_EQ(dt_crset(&made[member], t, CURR_DB), 0);
        ASSERT_EQ(dt_connect(20000 + s, t, CURR_DB), 0) << "set " << s;
        ++connected;
    }
    if (c.area == 1) {
        EXPECT_GT(connected, 0);
    }
    // The other area's files are not held.
    CaptureStderr();
    EXPECT_EQ(dt_fillnew(c.other, buf.data(), t, CURR_DB), DBE_NOTLOCKED);
    GetCapturedStderr();
    ASSERT_EQ(dt_trend(t), 0);
    db.close();

    // Everything is there and the database checks sound.
    ASSERT_EQ(db.open("o"), 0);
    for (int r : types) EXPECT_EQ(dt_recfrst(10000 + r, t, CURR_DB), 0) << "record " << r;
    std::string why;
    EXPECT_EQ(dt_checkdb(t, CURR_DB, &why), 0) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Templates, LockArea,
    ::testing::Values(area_case{80,
                                1,
                                {std::begin(schema80::lock_area1), std::end(schema80::lock_area1)},
                                {1, 46, 47},
                                schema80::link_count::rec},
                      area_case{80,
                                2,
                                {std::begin(schema80::lock_area2), std::end(schema80::lock_area2)},
                                {1, 46, 47},
                                schema80::derived::rec},
                      area_case{54,
                                1,
                                {std::begin(schema54::lock_area1), std::end(schema54::lock_area1)},
                                {1, 28, 29},
                                schema54::link_count::rec},
                      area_case{54,
                                2,
                                {std::begin(schema54::lock_area2), std::end(schema54::lock_area2)},
                                {1, 28, 29},
                                schema54::derived::rec}),
    [](const auto& info) {
        return "schema" + std::to_string(info.param.schema) + "_area" +
               std::to_string(info.param.area);
    });

}  // namespace

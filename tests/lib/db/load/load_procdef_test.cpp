// The loader of process definitions (kind 62) fed hand-written records: a
// definition bound to its owner loads, and a second definition for the same
// owner, which no sound database holds, fails the load with the record
// named (result 1) while the process goes on and the first one stays.
#include <gtest/gtest.h>

#include <string>

#include "db/db_process.h"
#include "load_apply_fixture.h"

namespace {

using load_test::strings;

class LoadProcdef : public ::testing::TestWithParam<int> {
protected:
    db_test::environment env;
    load_apply::target t{env, GetParam()};
    strings s;
    const std::string name = strings::hex(s.add("def"));
    const std::string text = strings::hex(s.add("text"));
    tbs_dbid_t owner = 0;

    void SetUp() override { owner = t.make(QIB_MTYPE_FILE_ELEM, "owner", 5); }
    // A definition without variables, states, libraries or rules under the
    // version uuid of oid_of(n), bound to the object of oid_of(5).
    std::string record(std::uint32_t n) const {
        const std::string u = load_apply::oid(n);
        return "[ 3e " + u + " " + load_apply::oid(5) + " 1 2 " + name + " " + text +
               " 0 0 0 0 0 " + u + " ]\n";
    }
    static tbs_uuid_t uuid(std::uint32_t n) { return obj_test::oid_of(n); }
};

TEST_P(LoadProcdef, ASecondDefinitionOfAnOwnerFailsTheLoad) {
    std::string out;
    ASSERT_EQ(load_apply::load_text(t, GetParam(), record(40), s, &out), 0) << out;
    EXPECT_EQ(load_apply::load_text(t, GetParam(), record(41), s, &out), 1);
    EXPECT_NE(out.find("Invalid RPC"), std::string::npos) << out;
    EXPECT_NE(out.find("pass1_dump_file"), std::string::npos) << out;

    ASSERT_EQ(db_start_trans(t.q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    tbs_uuid_t bound{};
    ASSERT_EQ(db_process_get_procdef_ver_uuid(t.q.h, owner, &bound), DB_OK);
    const tbs_uuid_t first = uuid(40), second = uuid(41);
    EXPECT_TRUE(tbs_uuid_eq(&bound, &first));
    tbs_dbid_t got_owner = 0;
    qib_procdef_rec_t* got = nullptr;
    EXPECT_EQ(db_process_get_procdef(t.q.h, &second, &got_owner, &got), DB_NOT_FOUND);
    ASSERT_EQ(db_end_trans(t.q.h), DB_OK);
}

INSTANTIATE_TEST_SUITE_P(Schemas, LoadProcdef, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         [](const auto& i) {
                             return std::string("s").append(std::to_string(i.param));
                         });

}  // namespace

// The loader of the repository's own settings (kind 68): a hand-written
// record loaded into a new schema-80 database with its repository object,
// the settings read back through the public calls, and the records that do
// not load.
#include <gtest/gtest.h>

#include <string>

#include "db/db_qib.h"
#include "ks/credutl_sid.h"
#include "load_apply_fixture.h"

namespace {

using load_test::strings;

// Each test joins hexadecimal fields into one record, passes it to the fixture's load(), then
// reads the database back with the db_qib calls or searches the captured output for an error. SIDs
// travel as text: the string file holds what sid_text() gives, the record carries only the index,
// and owners are compared by that same text. A string has to be in s before load() runs, since the
// dump set is built from s there.
std::string sid_text(const credutl_sid_t& sid) {
    char buf[CREDUTL_SID_STR_SIZE];
    return credutl_sid_to_str_raw(&sid, buf);
}

class LoadQibInfo : public ::testing::Test {
protected:
    db_test::environment env;
    load_apply::target t{env, DB_SCHEMA_80};
    // Declared before user, group and group2, whose initializers add to it; members are
    // initialized in declaration order.
    strings s;
    std::string user = strings::hex(s.add(sid_text(credutl_uid_to_sid(100))));
    std::string group = strings::hex(s.add(sid_text(credutl_gid_to_sid(200))));
    std::string group2 = strings::hex(s.add(sid_text(credutl_gid_to_sid(300))));

    void SetUp() override {
        const tbs_dbid_t qib = t.make(1, "qib", 1);
        t.update([&] { EXPECT_EQ(db_set_wk_obj(t.q.h, 1, qib), DB_OK); });
    }
    // The record loaded from a pass 1 of the header's format: 0, or 1 with
    // the messages in out.
    int load(const std::string& header, const std::string& record, std::string* out) {
        // The last argument is a pass 3, without which a format 39 set does not open. The newline
        // is added here, so callers pass the bare record.
        load_test::dump_set set(load_apply::pass1(record + "\n", header), "[ 2 ]\n", s,
                                std::string("[ 2 ]\n"));
        load_test::reader r(set, t.q.h);
        EXPECT_EQ(r.open(), 0) << r.output();
        const int result = load_apply::load_current(r);
        *out = r.output();
        return result;
    }
};

// The header fields are hexadecimal: 27 is format 39, 26 is format 38, and 50 is schema 80.
const std::string F39 = "[ 1 27 50 ]\n";
const std::string F38 = "[ 1 26 50 ]\n";

TEST_F(LoadQibInfo, SettingsAndOwnerStored) {
    std::string out;
    // After kind 44 (68) come enforcement 2, client level 6, the owner's user and group, a count
    // of 1 with its one group, then the evil-twin enforcement 2 and flag 0.
    ASSERT_EQ(load(F39, "[ 44 2 6 " + user + " " + group + " 1 " + group2 + " 2 0 ]", &out), 0)
        << out;
    db_handle* h = t.q.h;
    std::int32_t level = 0;
    ASSERT_EQ(db_qib_get_acl_enforcement(h, &level), DB_OK);
    EXPECT_EQ(level, 2);
    ASSERT_EQ(db_qib_get_min_client_fl(h, &level), DB_OK);
    EXPECT_EQ(level, 6);
    credutl_sid_credentials_t owner{};
    ASSERT_EQ(db_qib_get_qib_owner(h, &owner), DB_OK);
    EXPECT_EQ(sid_text(owner.user_sid), sid_text(credutl_uid_to_sid(100)));
    EXPECT_EQ(sid_text(owner.group_sid), sid_text(credutl_gid_to_sid(200)));
    ASSERT_EQ(owner.count, 1);
    EXPECT_EQ(sid_text(owner.groups[0]), sid_text(credutl_gid_to_sid(300)));
    qib_evil_twin_info_t et{};
    ASSERT_EQ(db_qib_evil_twin_get_info(h, &et), DB_OK);
    EXPECT_EQ(et.enforcement, 2);
    EXPECT_EQ(et.flag, 0);
    ASSERT_EQ(db_end_trans(h), DB_OK);
}

TEST_F(LoadQibInfo, ThirtyTwoGroupsFitTheOwnerRecord) {
    std::string groups;
    // Each entry brings its own leading space, so the list follows the count 20 (hexadecimal for
    // 32) directly. The same index repeats, so a count of 32 also shows that duplicates are kept.
    for (int i = 0; i < 32; ++i) groups += " " + group2;
    std::string out;
    ASSERT_EQ(load(F39, "[ 44 1 5 " + user + " " + group + " 20" + groups + " 3 1 ]", &out), 0)
        << out;
    credutl_sid_credentials_t owner{};
    ASSERT_EQ(db_qib_get_qib_owner(t.q.h, &owner), DB_OK);
    EXPECT_EQ(owner.count, 32);
    EXPECT_EQ(sid_text(owner.groups[31]), sid_text(credutl_gid_to_sid(300)));
    ASSERT_EQ(db_end_trans(t.q.h), DB_OK);
}

TEST_F(LoadQibInfo, FormatThirtyEightKeepsTheNewDatabasesEnforcement) {
    db_handle* h = t.q.h;
    std::int32_t before = -1;
    ASSERT_EQ(db_qib_get_acl_enforcement(h, &before), DB_OK);
    // Ends the transaction of the first read, so that the load does not run inside it.
    ASSERT_EQ(db_end_trans(h), DB_OK);
    std::string out;
    // The record still carries an enforcement field, here 1, but under format 38 the level read
    // before the load has to remain, while the client level 6 is stored.
    ASSERT_EQ(load(F38, "[ 44 1 6 " + user + " " + group + " 0 3 1 ]", &out), 0) << out;
    std::int32_t level = -1;
    ASSERT_EQ(db_qib_get_acl_enforcement(h, &level), DB_OK);
    EXPECT_EQ(level, before);
    ASSERT_EQ(db_qib_get_min_client_fl(h, &level), DB_OK);
    EXPECT_EQ(level, 6);
    ASSERT_EQ(db_end_trans(h), DB_OK);
}

TEST_F(LoadQibInfo, RecordsThatDoNotLoad) {
    // Added before the first load() so that its index points at real text: the row fails on the
    // content, not on a missing string.
    const std::string junk = strings::hex(s.add("not-a-sid"));
    std::string many;
    for (int i = 0; i < 33; ++i) many += " " + group2;
    struct bad {
        const char* what;
        std::string record;
    };
    // Each row departs from a loadable record in one place. Index 0 reads as a null string, hence
    // no group text; 21 is hexadecimal for 33.
    const bad rows[] = {
        {"an owner text that is no sid", "[ 44 1 5 " + junk + " " + group + " 0 3 1 ]"},
        {"no owner group text", "[ 44 1 5 " + user + " 0 0 3 1 ]"},
        {"a group text that is no sid", "[ 44 1 5 " + user + " " + group + " 1 " + junk + " 3 1 ]"},
        // 32 groups fit the owner record; 33 do not.
        {"33 groups", "[ 44 1 5 " + user + " " + group + " 21" + many + " 3 1 ]"},
        {"the duplicate-name settings missing", "[ 44 1 5 " + user + " " + group + " 0 ]"},
    };
    for (const bad& c : rows) {
        std::string out;
        EXPECT_EQ(load(F39, c.record, &out), 1) << c.what;
        // The header is record #1, so the record under test is #2.
        EXPECT_NE(out.find("Cannot read/decode dump record #2 in \"pass1_dump_file\""),
                  std::string::npos)
            << c.what << ": " << out;
    }
}

}  // namespace

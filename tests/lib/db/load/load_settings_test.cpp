// The repository-info record (kind 68) through its loader: the owner record
// holds 32 group identities, so a record claiming more is refused as
// malformed and nothing is stored.
#include <gtest/gtest.h>

#include <string>

#include "db/db_admin.h"
#include "db/db_qib.h"
#include "ks/credutl_sid.h"
#include "load_apply_fixture.h"
#include "load_fixture.h"
#include "objects/obj/obj.h"

namespace {

using load_test::strings;

// Adds the sid's text to the string set and returns its id in hex, the form in which a record
// refers to a text.
std::string sid_text(strings& s, const credutl_sid_t& sid) {
    char buf[CREDUTL_SID_STR_SIZE];
    return strings::hex(s.add(credutl_sid_to_str(&sid, buf)));
}

// Tries an empty list, a full one and one group too many. Each round builds a new environment, so
// an owner stored by one round cannot be seen by the next.
TEST(LoadSettings, TheOwnerTakes32GroupsAndARecordClaiming33IsRefused) {
    for (int groups : {0, 32, 33}) {
        SCOPED_TRACE(groups);
        db_test::environment env;
        load_apply::target t(env, DB_SCHEMA_80);
        // The settings hang on the repository object.
        const tbs_dbid_t qib = t.make(QIB_MTYPE_QIB, "qib", 1);
        t.update([&] { EXPECT_EQ(db_set_wk_obj(t.q.h, 1, qib), DB_OK); });
        strings s;
        // The group count is written in hex, so 32 becomes 20 and 33 becomes 21; as many sid texts
        // must follow it.
        std::string rec = "[ 44 2 3 " + sid_text(s, credutl_uid_to_sid(100)) + " " +
                          sid_text(s, credutl_gid_to_sid(200)) + " " + strings::hex(groups);
        for (int i = 0; i < groups; ++i) {
            rec += " ";
            rec += sid_text(s, credutl_gid_to_sid(300 + i));
        }
        rec += " 1 1 ]\n";
        std::string out;
        const int rc = load_apply::load_text(t, DB_SCHEMA_80, rec, s, &out);
        credutl_sid_credentials_t owner{};
        // The owner is read and the transaction ended before the branch, so both outcomes are
        // judged on the same read.
        ASSERT_EQ(db_start_trans(t.q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
        const int got = db_qib_get_qib_owner(t.q.h, &owner);
        db_end_trans(t.q.h);
        if (groups > 32) {
            EXPECT_EQ(rc, 1);
            EXPECT_NE(out.find("Cannot read/decode dump record #2 in \"pass1_dump_file\""),
                      std::string::npos)
                << out;
            const credutl_sid_t user = credutl_uid_to_sid(100);
            // The read may fail or give some other owner; only a successful read that returns user
            // 100 would show that the refused record was stored.
            EXPECT_FALSE(got == DB_OK && credutl_sid_eq(&owner.user_sid, &user) == 1)
                << "nothing stored";
            continue;
        }
        ASSERT_EQ(rc, 0) << out;
        ASSERT_EQ(got, DB_OK);
        EXPECT_EQ(owner.count, groups);
        const credutl_sid_t user = credutl_uid_to_sid(100);
        EXPECT_EQ(credutl_sid_eq(&owner.user_sid, &user), 1);
        if (groups > 0) {
            // Group i has gid 300 + i, so with 32 groups the last slot, 31, must hold 331; a list
            // that was cut or reordered would differ there.
            const credutl_sid_t last = credutl_gid_to_sid(300 + groups - 1);
            EXPECT_EQ(credutl_sid_eq(&owner.groups[groups - 1], &last), 1);
        }
    }
}

}  // namespace

// The permission decision on real schema-80 objects: a table of callers and
// requests over objects governed by their own and by the default role map,
// the repository owner, owners of stored file statuses, and the access-log
// entries of refusals in the test's own host log directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/core/ext.h"
#include "base/core/misc.h"
#include "objects/objlist/objlist.h"
#include "access/settings/settings.h"
#include "security_fixture.h"

namespace {

using namespace sec_test;

constexpr std::uint32_t A = 0x1, B = 0x2, OWN = 0x4, GRP = 0x8, DIR = 0x10, QIBOWN = 0x20,
                        ROLE = 0x40, MINE = 0x80;

// Objects: a file element governed by a role map of its own, and objects
// governed by the default role map (link 0): a file element owned by user
// 1005 and group 2005, a directory element, a file element stored with a
// nobody owner, one without file status, and the repository object.
class Check : public SecurityTest {
protected:
    tbs_dbid_t own_file = 0, file = 0, dir = 0, nobody_file = 0, bare_file = 0, rolemap = 0;

    void SetUp() override {
        SecurityTest::SetUp();
        const tbs_dbid_t pd = create(QIB_MTYPE_POLICY, "default");
        set_policy(pd, {{QIB_MTYPE_FILE_ELEM,
                         {{everyone(), A},
                          {group(2001), B},
                          {owner_user(), OWN},
                          {owner_group(), GRP},
                          {user(1002), DIR}}},
                        {QIB_MTYPE_DIR_ELEM, {{user(1003), DIR}}},
                        {QIB_MTYPE_QIB, {{owner_user(), QIBOWN}, {owner_group(), GRP}}}});
        default_rolemap(pd);
        const tbs_dbid_t pr = create(QIB_MTYPE_POLICY, "own");
        set_policy(pr, {{QIB_MTYPE_FILE_ELEM, {{user(1001), MINE}, {role("dev"), ROLE}}}});
        rolemap = create(QIB_MTYPE_ROLEMAP, "own");
        set_rolemap(rolemap, pr, {{"dev", {user(1004)}}});

        const tbs_fstat_db_t owned = fstat_of(usid(1005), gsid(2005));
        const tbs_fstat_db_t nobody = fstat_of(CREDUTL_SID_NOBODY, CREDUTL_SID_NOBODY);
        own_file = create(QIB_MTYPE_FILE_ELEM, "own", &owned);
        govern(own_file, rolemap);
        file = create(QIB_MTYPE_FILE_ELEM, "file", &owned);
        dir = create(QIB_MTYPE_DIR_ELEM, "dir", &owned);
        nobody_file = create(QIB_MTYPE_FILE_ELEM, "nobody", &nobody);
        bare_file = create(QIB_MTYPE_FILE_ELEM, "bare");
        credutl_sid_credentials_t owner{};
        owner.user_sid = usid(1006);
        owner.group_sid = gsid(2006);
        txn([&] { db__qib_set_qib_owner_80(q.h, &owner); });
    }
    // Each case's verdict on the object for the caller and mask.
    struct decision {
        const char* what;
        tbs_dbid_t obj;
        const caller& who;
        std::uint32_t mask;
        int granted;
    };
    void expect_decisions(std::initializer_list<decision> cases) {
        for (const auto& c : cases)
            EXPECT_EQ(verdict(c.obj, 0, c.who, c.mask), c.granted) << c.what;
    }
    // A file element under a policy and role map of its own.
    tbs_dbid_t governed(const char* name, const policy_info& p, const bindings& bs = {}) {
        const tbs_dbid_t policy = create(QIB_MTYPE_POLICY, name);
        set_policy(policy, p);
        const tbs_dbid_t map = create(QIB_MTYPE_ROLEMAP, name);
        set_rolemap(map, policy, bs);
        const tbs_dbid_t obj = create(QIB_MTYPE_FILE_ELEM, name);
        govern(obj, map);
        return obj;
    }
};

TEST_F(Check, DecisionTable) {
    const caller stranger(1100, 1100);
    const caller in_2001(1100, 2001);
    const caller in_2001_by_list(1100, 1100, {3000, 2001});
    const caller file_owner(1005, 1100);
    const caller file_group(1100, 1100, {2005});
    const caller qib_owner(1006, 1100);
    const caller qib_group(1100, 2006);
    const caller nobody(CREDUTL_SID_NOBODY, CREDUTL_SID_NOBODY, {CREDUTL_SID_NOBODY});
    const caller dontcare(CREDUTL_SID_DONTCARE, CREDUTL_SID_DONTCARE);
    const caller u1001(1001, 1), u1002(1002, 1), u1003(1003, 1), u1004(1004, 1);
    expect_decisions({
        {"Everyone grants to anyone", file, stranger, A, 1},
        {"no entry for the bit", file, stranger, B, 0},
        {"masks add up across identities", file, in_2001, A | B, 1},
        {"a group from the list counts", file, in_2001_by_list, A | B, 1},
        {"without the group the sum falls short", file, stranger, A | B, 0},
        {"the owner user of the file status", file, file_owner, OWN, 1},
        {"the owner group through the group list", file, file_group, GRP, 1},
        {"the owner entry is not for others", file, stranger, OWN, 0},
        {"a directory element is judged by file-element entries", dir, u1002, DIR, 1},
        {"entries stored for directory elements are never consulted", dir, u1003, DIR, 0},
        {"no file status: nobody owns the object", bare_file, file_owner, OWN, 0},
        {"a nobody owner is nobody's object", nobody_file, nobody, OWN, 0},
        {"a nobody caller is in no nobody group", nobody_file, nobody, GRP, 0},
        {"don't-care owns nothing either", nobody_file, dontcare, OWN | GRP, 0},
        {"the repository owner from the settings", qib, qib_owner, QIBOWN, 1},
        {"the repository owner's group from the settings", qib, qib_group, GRP, 1},
        {"the repository's owner is not its file status", qib, file_owner, QIBOWN, 0},
        {"a user granted directly", own_file, u1001, MINE, 1},
        {"a user granted through a role", own_file, u1004, ROLE, 1},
        {"a role grants only what the role has", own_file, u1004, MINE, 0},
        {"another effective ACL's entries grant nothing", own_file, stranger, A, 0},
        {"a request of nothing needs a matching entry", own_file, stranger, 0, 0},
        {"a request of nothing is granted by any entry", file, stranger, 0, 1},
    });
    EXPECT_EQ(access_log(), "");  // operation kind 0 is never logged
    EXPECT_EQ(q.check(), "");
}

TEST_F(Check, NoOwnerStoredMakesNoCallerTheRepositoryOwner) {
    txn([&] { db__qib_delete_qib_owner_80(q.h); });
    const caller nobody(CREDUTL_SID_NOBODY, CREDUTL_SID_NOBODY);
    EXPECT_EQ(verdict(qib, 0, nobody, QIBOWN), 0);
    EXPECT_EQ(verdict(qib, 0, caller(1006, 2006), QIBOWN), 0);
}

// Two group identifiers whose identity hashes are equal: the decision must
// tell them apart by their bytes, whether one or both are stored.
TEST_F(Check, GroupsOfEqualHashAreToldApartByTheirBytes) {
    credutl_sid_t g1{}, g2{};
    g1.length = g2.length = 6;
    g1.type = g2.type = CREDUTL_SID_TYPE_UNIX;
    g1.value[2] = 0x10;
    g1.value[3] = 0x40;
    g2.value[2] = 0x11;  // one more in the fifth byte, 32 less in the sixth
    g2.value[3] = 0x20;
    ASSERT_EQ(db__misc_hash(&g1, 6), db__misc_hash(&g2, 6));
    const caller in_g1(usid(1100), gsid(1100), {g1});
    const caller in_g2(usid(1100), gsid(1100), {g2});

    // Only g1 named: g2 finds g1's principal under its hash and must pass it.
    const tbs_dbid_t obj_one =
        governed("one", {{QIB_MTYPE_FILE_ELEM, {{ident(TBS_ACL_ID_KIND_GROUP, g1), B}}}});
    EXPECT_EQ(verdict(obj_one, 0, in_g1, B), 1);
    EXPECT_EQ(verdict(obj_one, 0, in_g2, B), 0);

    // Both named with other bits: each caller gets its own entry's bit.
    const tbs_dbid_t obj_both = governed(
        "both", {{QIB_MTYPE_FILE_ELEM,
                  {{ident(TBS_ACL_ID_KIND_GROUP, g2), A}, {ident(TBS_ACL_ID_KIND_GROUP, g1), B}}}});
    EXPECT_EQ(verdict(obj_both, 0, in_g1, B), 1);
    EXPECT_EQ(verdict(obj_both, 0, in_g1, A), 0);
    EXPECT_EQ(verdict(obj_both, 0, in_g2, A), 1);
    EXPECT_EQ(verdict(obj_both, 0, in_g2, B), 0);
    EXPECT_EQ(q.check(), "");
}

// Callers with long group lists are judged as those with short ones,
// however many entries the object's kind has.
TEST_F(Check, LongGroupListsDecideAsShortOnes) {
    // Group 3002 holds B itself and A through a role: one entry of both.
    const tbs_dbid_t dup = governed(
        "dup", {{QIB_MTYPE_FILE_ELEM, {{group(3001), B}, {group(3002), B}, {role("r"), A}}}},
        {{"r", {group(3002)}}});
    // Forty groups of their own bits: more entries than a short list reads.
    entries many;
    for (int g = 0; g < 40; ++g) many.push_back({group(3100 + g), g == 39 ? MINE : DIR});
    const tbs_dbid_t wide = governed("wide", {{QIB_MTYPE_FILE_ELEM, many}});

    const caller short_3002(1100, 1100, {3002});
    const caller long_3002(1100, 1100, {9001, 9002, 9003, 9004, 3002});
    const caller long_3001(1100, 1100, {3001, 9001, 9002, 9003});
    const caller long_last(1100, 1100, {9001, 9002, 9003, 3139});
    const caller long_first(1100, 1100, {9001, 9002, 3100, 9003});
    const caller long_none(1100, 1100, {9001, 9002, 9003, 9004});
    expect_decisions({
        {"short list: its own and its role's bits", dup, short_3002, A | B, 1},
        {"long list: its own and its role's bits", dup, long_3002, A | B, 1},
        {"long list: a group of one entry", dup, long_3001, B, 1},
        {"long list: nothing beyond the group's entry", dup, long_3001, A, 0},
        {"long list: groups add up", dup, caller(1100, 1100, {3001, 3002, 9001, 9002}), A | B, 1},
        {"many entries: the last group", wide, long_last, MINE, 1},
        {"many entries: the last group's bit only", wide, long_last, DIR, 0},
        {"many entries: the first group", wide, long_first, DIR, 1},
        {"many entries: groups never named", wide, long_none, DIR, 0},
    });
    EXPECT_EQ(permissions(wide, caller(1100, 1100, {3139, 3100, 9001, 9002})), MINE | DIR);
    EXPECT_EQ(permissions(dup, long_3002), A | B);
    EXPECT_EQ(q.check(), "");
}

TEST_F(Check, CollectedPermissionsAreTheUnionOfTheCallersEntries) {
    EXPECT_EQ(permissions(file, caller(1005, 2001, {2005})), A | B | OWN | GRP);
    EXPECT_EQ(permissions(file, caller(1100, 1100)), A);
    EXPECT_EQ(permissions(own_file, caller(1001, 1)), MINE);
    EXPECT_EQ(permissions(own_file, caller(1100, 1100)), 0u);
    // The client form converts the credentials first.
    const credutl_sid_credentials_t sc = caller(1005, 2001).sid_credentials();
    std::uint32_t mask = 0;
    rd([&] { db__obj_get_permission_80(q.h, file, &sc, &mask); });
    EXPECT_EQ(mask, A | B | OWN);
    int v = -1;
    rd([&] { db__obj_check_permission_80(q.h, file, 0, &sc, static_cast<int>(A | B), &v); });
    EXPECT_EQ(v, 1);
    EXPECT_EQ(access_log(), "");  // collecting is never logged
}

TEST_F(Check, TheDefaultRoleMapNeedsItsEffectiveAcl) {
    // A default role map without an effective ACL is a database fault, not
    // a refusal.
    txn([&] { db__obj_drop_wk_obj_80(q.h, DB_WK_DEFAULT_ROLEMAP); });
    const tbs_dbid_t bare_rm = create(QIB_MTYPE_ROLEMAP, "bare");
    txn([&] { db__obj_add_wk_obj_80(q.h, DB_WK_DEFAULT_ROLEMAP, bare_rm); });
    db_test::output_capture cap;
    int v = -1;
    EXPECT_EQ(q.read([&](auto) {
        db__obj_check_permission_whole_80(q.h, file, 11, caller(1, 1).get(), 1, &v);
    }),
              DB_FAILED);
    EXPECT_NE(cap.finish().find("DBMS error in"), std::string::npos);
    EXPECT_EQ(access_log(), "");
}

TEST_F(Check, ObjectsThatDoNotExistFailTheCall) {
    int v = -1;
    db_test::output_capture cap;
    EXPECT_EQ(q.read([&](auto) {
        db__obj_check_permission_whole_80(q.h, 0x1234, 11, caller(1, 1).get(), 1, &v);
    }),
              DB_FAILED);
    EXPECT_NE(cap.finish().find("Database identifier 4660"), std::string::npos);
}

// ---- The access log ----------------------------------------------------------------------------

TEST_F(Check, ARefusalWritesOneAccessLogEntry) {
    EXPECT_EQ(verdict(file, 11, caller(1100, 1100), B), 0);
    tbs_oid_t oid{};
    rd([&] { db__obj_dbid_to_oid_80(q.h, file, &oid); });
    char oid_text[TBS_UUID_STR_SIZE];
    tbs_oid_to_str(&oid, oid_text);
    const std::string want = std::string("Permission denied, obj oid:") + oid_text +
                             "  obj op:mkelem  qib storage:" + q.storage +
                             "  client info:\"tester\"\n";
    const std::string log = access_log();
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // A grant writes nothing.
    EXPECT_EQ(verdict(file, 11, caller(1100, 1100), A), 1);
    EXPECT_EQ(access_log(), log);
    EXPECT_EQ(geteuid(), 0u);
}

TEST_F(Check, ExemptKindsAreSilentAndUnnamedKindsAreNumbered) {
    const caller stranger(1100, 1100);
    for (int op : {0, 128, 129, 133, 134}) EXPECT_EQ(verdict(file, op, stranger, B), 0) << op;
    EXPECT_EQ(access_log(), "");
    EXPECT_EQ(verdict(file, 132, stranger, B), 0);
    EXPECT_NE(access_log().find("obj op:write_info  "), std::string::npos);
    EXPECT_EQ(verdict(file, 7, stranger, B), 0);
    EXPECT_NE(access_log().find("obj op:op_kind(7)  "), std::string::npos);
    EXPECT_EQ(verdict(file, -3, stranger, B), 0);
    EXPECT_NE(access_log().find("obj op:op_kind(-3)  "), std::string::npos);
    const std::string log = access_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

TEST_F(Check, OperationNames) {
    struct {
        int op;
        const char* name;
    } names[] = {{8, "lock"},         {11, "mkelem"},       {30, "protect"},
                 {49, "chmaster"},    {55, "rmslink"},      {120, "protectqib"},
                 {123, "mkpolicy"},   {131, "modrolemap"},  {132, "write_info"},
                 {16, "op_kind(16)"}, {127, "op_kind(127)"}};
    for (const auto& n : names) {
        char buf[256];
        EXPECT_STREQ(qib_op_to_str_80(n.op, buf, sizeof buf), n.name);
        EXPECT_STREQ(db::ext::qib_op_to_str(n.op), n.name);
    }
    char small[4];
    EXPECT_STREQ(qib_op_to_str_80(11, small, sizeof small), "mke");
    EXPECT_STREQ(qib_op_to_str_80(7, small, sizeof small), "op_");
}

TEST_F(Check, TheClientNameCannotForgeLogLines) {
    q.h->client_name = "evil\nPermission denied, obj oid:forged\" \\ \x01";
    EXPECT_EQ(verdict(file, 14, caller(1100, 1100), B), 0);
    const std::string log = access_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("client info:\"evil\\nPermission denied, obj oid:forged\\\" \\\\ \\x01\"\n"),
              std::string::npos)
        << log;
}

TEST_F(Check, AFailedSwitchBackToTheOwnerFailsTheCall) {
    // An owner id the system cannot take: the switch back after the log
    // entry fails, and the call with it.
    db_test::output_capture cap;
    int v = -1;
    const caller stranger(1100, 1100);
    const int r = q.call(db::call_kind::read, [&](auto) {
        q.h->owner_uid = -1;
        q.h->owner_gid = 0;
        db__obj_check_permission_whole_80(q.h, file, 11, stranger.get(), B, &v);
    });
    q.h->owner_uid = 0;
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    const std::string printed = cap.finish();
    EXPECT_EQ(r, DB_FAILED) << printed;
    EXPECT_NE(printed.find("seteuid to qib_owner"), std::string::npos) << printed;
    EXPECT_NE(access_log().find("obj op:mkelem"), std::string::npos);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
}

// ---- The object layer reaches the decision ------------------------------------------------------

TEST_F(Check, TheObjectLayerFiltersPoliciesThroughTheDecision) {
    // Policies are governed by kind 43: user 1001 may see p1 (default role
    // map), nobody may see p2 (a role map granting nothing).
    const tbs_dbid_t pd = create(QIB_MTYPE_POLICY, "policies");
    set_policy(pd, {{QIB_MTYPE_POLICY, {{user(1001), A}}}});
    const tbs_dbid_t governing = create(QIB_MTYPE_ROLEMAP, "policies");
    set_rolemap(governing, pd, {});
    const tbs_dbid_t empty_rm = create(QIB_MTYPE_ROLEMAP, "empty");
    set_rolemap(empty_rm, 0, {});
    const tbs_dbid_t p1 = create(QIB_MTYPE_POLICY, "p1");
    const tbs_dbid_t p2 = create(QIB_MTYPE_POLICY, "p2");
    std::vector<tbs_dbid_t> all;
    rd([&] {
        db_cursor* c = nullptr;
        tbs_dbid_t out[16];
        int n = 0;
        db__obj_next_objs_80(q.h, QIB_MTYPE_POLICY, &c, 16, out, &n);
        all.assign(out, out + n);
        db__cursor_close(q.h, &c);
    });
    for (tbs_dbid_t p : all) govern(p, p == p1 ? governing : empty_rm);
    auto visible = [&](int level) {
        txn([&] { db__qib_set_acl_enforcement_80(q.h, level); });
        std::vector<tbs_dbid_t> got;
        const caller c(1001, 1);
        rd([&] {
            db_cursor* cur = nullptr;
            tbs_dbid_t out[16];
            int n = 0;
            db__obj_next_objs_visible_whole_80(q.h, QIB_MTYPE_POLICY, &cur, 16, c.get(), A, out,
                                               &n);
            got.assign(out, out + n);
            db__cursor_close(q.h, &cur);
        });
        return got;
    };
    // Governed at every level, the strictest included.
    for (int level = 0; level <= 3; ++level)
        EXPECT_EQ(visible(level), std::vector<tbs_dbid_t>{p1}) << level;
    EXPECT_NE(std::find(all.begin(), all.end(), p2), all.end());
    EXPECT_EQ(access_log(), "");  // the object layer's checks are never logged

    int v = -1;
    const credutl_sid_credentials_t sc = caller(1001, 1).sid_credentials();
    rd([&] { db::ext::obj_check_permission(q.h, p2, 0, &sc, A, &v); });
    EXPECT_EQ(v, 0);
    rd([&] { db::ext::obj_check_permission_whole(q.h, p1, 0, caller(1001, 1).get(), A, &v); });
    EXPECT_EQ(v, 1);
    EXPECT_EQ(q.check(), "");
}

}  // namespace

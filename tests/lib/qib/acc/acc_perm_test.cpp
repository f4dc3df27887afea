// The caller-class decision on a real qib: which callers each class lets
// through, the refusal lines, the qib owner's remote rule, and the callers
// that no class admits.
#include <gtest/gtest.h>

#include <string>

#include "ks/credutl_sid.h"
#include "ob/ob_fixture.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/handle.h"
#include "tbs/status.h"

namespace {

using namespace ob_test;

// No two of these ids are equal, so a caller built from them matches only the identity a row is
// about. Reusing a number would let a row pass through a different class than the one it names.
constexpr int owner_uid = 11, owner_gid = 12;    // the objects' owner and group
constexpr int eowner_uid = 21, egroup_gid = 22;  // the element's
constexpr int qowner_uid = 31;                   // the qib's owner
constexpr int other_uid = 41, other_gid = 42;

tbs_fstat_db_t owned(int uid, int gid) {
    tbs_fstat_db_t f{};
    f.kind = 1;
    f.mode = 0644;
    f.nlink = 1;
    f.owner = credutl_uid_to_sid(uid);
    f.group = credutl_gid_to_sid(gid);
    return f;
}

// A caller with one supplementary group (or none).
struct caller_rec {
    qib_caller_t c{};
    credutl_sid_t groups[1]{};
    caller_rec(int uid, int gid, int extra_gid = -1, int privileged = 0, int local = 1) {
        c = map_test::caller_of(uid, gid, privileged, local);
        // The test is for a non-negative gid because 0 is a real group; only a negative value
        // means no supplementary group.
        if (extra_gid >= 0) {
            groups[0] = credutl_gid_to_sid(extra_gid);
            // This points into the same object, so a copied caller_rec would still refer to the
            // groups array of its source. Build callers in place and pass them by reference.
            c.whole.groups = groups;
            c.whole.count = 1;
        }
    }
};

class AccPerm : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        const tbs_fstat_db_t efs = owned(eowner_uid, egroup_gid);
        const tbs_fstat_db_t ofs = owned(owner_uid, owner_gid);
        const tbs_fstat_db_t nfs = owned(0, 0);
        elem = make(5, "f.c", &efs);
        lbtype = make(20, "REL1", &ofs);
        hlink = make(10, nullptr, &nfs);
        bare_hlink = make(10);
        open_handle();
        // The handle exists only after open_handle, so the owner is replaced here. The group
        // reuses the number 31, which no caller in these tests has as a gid, so the qib owner can
        // be matched by uid alone.
        h->owner_sid.user_sid = credutl_uid_to_sid(qowner_uid);
        h->owner_sid.group_sid = credutl_gid_to_sid(qowner_uid);
    }

    // The decision for the caller, quiet or not; refusal lines in *out.
    tbs_status_t decide(caller_rec& who, tbs_dbid_t obj, tbs_dbid_t el, int mask, qib_op_t op,
                        int quiet = 1, std::string* out = nullptr) {
        // The dispatcher takes over the group array; hand it a heap copy.
        qib_caller_t rec = who.c;
        if (rec.whole.count > 0) {
            rec.whole.groups = static_cast<credutl_sid_t*>(
                std::malloc(sizeof(credutl_sid_t) * static_cast<std::size_t>(rec.whole.count)));
            for (int i = 0; i < rec.whole.count; ++i) rec.whole.groups[i] = who.c.whole.groups[i];
        }
        // The check below takes its credentials from qib_caller_current, so the scope has to be
        // open before the call and stay open until it returns.
        qib_caller_scope scope(&rec);
        int remote = 1;
        if (out != nullptr) capture();
        const tbs_status_t st = acc_check_permission_full_int(
            h, obj, el, 0, mask, op, &qib_caller_current()->whole, quiet, &remote);
        if (out != nullptr) *out = captured();
        return st;
    }

    tbs_dbid_t elem = 0, lbtype = 0, hlink = 0, bare_hlink = 0;
};

TEST_P(AccPerm, EachClassAdmitsItsCallersOnly) {
    struct row {
        const char* name;
        caller_rec who;
        int mask;
        tbs_status_t want;
    };
    // The rows come mostly in pairs, an admitting bit and a neighbouring bit that must not admit
    // the same caller. For example, a member of gid 22 passes with 0x8 but gets 1001 with 0x4,
    // since the object's group is 12. Mask 0x1fe sets all bits from 0x2 to 0x100.
    row rows[] = {
        {"object owner by 0x20", {owner_uid, other_gid}, 0x20, 0},
        {"object owner not by 0x40", {owner_uid, other_gid}, 0x40, 1001},
        {"element owner by 0x40", {eowner_uid, other_gid}, 0x40, 0},
        {"element owner not by 0x20", {eowner_uid, other_gid}, 0x20, 1001},
        {"object group by primary group", {other_uid, owner_gid}, 0x4, 0},
        {"object group by supplementary group", {other_uid, other_gid, owner_gid}, 0x4, 0},
        {"element group member", {other_uid, other_gid, egroup_gid}, 0x8, 0},
        {"element group not by 0x4", {other_uid, other_gid, egroup_gid}, 0x4, 1001},
        {"qib owner by 0x80", {qowner_uid, other_gid}, 0x80, 0},
        {"qib owner not by 0x100", {qowner_uid, other_gid}, 0x100, 1001},
        {"privileged by 0x100", {0, 0, -1, 1}, 0x100, 0},
        {"privileged not by 0x80", {0, 0, -1, 1}, 0x80, 1001},
        {"other user under every class", {other_uid, other_gid}, 0x1fe, 1001},
        {"uid 0 claimed without privilege", {0, 0}, 0x1a0, 1001},
        {"event user without an event", {owner_uid, owner_gid}, 0x2, 1001},
    };
    for (row& r : rows) {
        EXPECT_EQ(decide(r.who, lbtype, elem, r.mask, 10), r.want) << r.name;
    }
    // Checked after admitted and refused calls alike: neither outcome may leave the handle's level
    // raised.
    EXPECT_EQ(h->level, 0);
}

TEST_P(AccPerm, NobodyIsInNoClass) {
    caller_rec anon(0, 0);
    anon.c.whole.user_sid = CREDUTL_SID_NOBODY;
    anon.c.whole.group_sid = CREDUTL_SID_NOBODY;
    anon.c.nobody = 1;
    // The hyperlink stored as owned by uid 0 and group 0 must not admit a
    // nobody that happens to look like them either.
    EXPECT_EQ(decide(anon, hlink, elem, 0x1fe, 10), 1001);
    // Only the user sid is replaced. The group stays gid 0, which matches neither the label type's
    // group 12 nor the element's 22, so no group class can admit this caller by accident.
    caller_rec dontcare(0, 0);
    dontcare.c.whole.user_sid = CREDUTL_SID_DONTCARE;
    EXPECT_EQ(decide(dontcare, lbtype, elem, 0x1fe, 10), 1001);
}

TEST_P(AccPerm, HyperlinkOwnedByNobodyPassesTheObjectGroupClass) {
    caller_rec other(other_uid, other_gid);
    EXPECT_EQ(decide(other, bare_hlink, 0, 0x4, 21), 0);
    // One owned by someone: only that group passes.
    EXPECT_EQ(decide(other, hlink, 0, 0x4, 21), 1001);
    // The uid is still 41 and the caller is unprivileged, so the match of gid 0 with the
    // hyperlink's group is what admits it.
    caller_rec root_group(other_uid, 0);
    EXPECT_EQ(decide(root_group, hlink, 0, 0x4, 21), 0);
}

TEST_P(AccPerm, RefusalListsTheMasksClassesInBitOrder) {
    caller_rec other(other_uid, other_gid);
    std::string out;
    // 0x1c0 is 0x40, 0x80 and 0x100, and the expected names follow in that order: element owner,
    // QIB owner, root.
    EXPECT_EQ(decide(other, lbtype, elem, 0x1c0, 10, 0, &out), 1001);
    EXPECT_NE(out.find("No permission to perform operation \""), std::string::npos) << out;
    EXPECT_NE(out.find("Must be one of: element owner, QIB owner, root"), std::string::npos)
        << out;
    // A mask of 0: the list is empty.
    EXPECT_EQ(decide(other, lbtype, elem, 0, 10, 0, &out), 1001);
    // The newline directly after the colon and space is what proves that no class name was
    // printed.
    EXPECT_NE(out.find("Must be one of: \n"), std::string::npos) << out;
    // Quiet: nothing printed.
    EXPECT_EQ(decide(other, lbtype, elem, 0x1c0, 10, 1, &out), 1001);
    EXPECT_EQ(out.find("Must be one of"), std::string::npos) << out;
}

TEST_P(AccPerm, ReplayAdmitsEveryCallerEvenWithMaskZero) {
    caller_rec other(other_uid, other_gid);
    h->replaying = 1;
    EXPECT_EQ(decide(other, lbtype, elem, 0, 10), 0);
    h->replaying = 0;
    // The same call with the flag cleared is refused, which shows that replaying alone admitted
    // the caller.
    EXPECT_EQ(decide(other, lbtype, elem, 0, 10), 1001);
}

TEST_P(AccPerm, ClassesWithoutTheirObjectAreSkipped) {
    caller_rec owner(owner_uid, owner_gid);
    // The caller owns the label type, but with object 0 there is no owner or group to compare, so
    // even bits 0x20 and 0x4 in 0x3e cannot match.
    EXPECT_EQ(decide(owner, 0, 0, 0x3e, 10), 1001);
    EXPECT_EQ(decide(owner, lbtype, 0, 0x20, 10), 0);
}

TEST_P(AccPerm, RemoteGuardedOperations) {
    for (qib_op_t op : {5, 6, 8, 10, 12, 32, 35, 49, 55, 76, 123, 127}) {
        EXPECT_TRUE(acc_op_is_remote_guarded(op)) << op;
    }
    // Most of these numbers lie next to or between guarded ones, such as 7 between 6 and 8 or 48
    // and 50 around 49, so a check by range instead of exact number would fail here.
    for (qib_op_t op : {0, 7, 11, 33, 34, 39, 42, 48, 50, 77, 122, 128}) {
        EXPECT_FALSE(acc_op_is_remote_guarded(op)) << op;
    }
}

// Every test above runs twice, with the same expectations at level 8 and level 7.
INSTANTIATE_TEST_SUITE_P(Schemas, AccPerm,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 7}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()

// The checks of the version-tree operations on a real element with its
// branches, versions and a checkout, with the lock-object list and the lock
// and mastership checks stood in (acc_lock_fakes.h): a table of callers
// against operations, what each check masters and collects, the set-id
// checkouts and checkins, protections and labelled versions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "acc/acc_callers.h"
#include "acc/acc_lock_fakes.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "ks/credutl_sid.h"
#include "map/map_fixture.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/handle.h"
#include "qib/type.h"
#include "tbs/status.h"

namespace {

using acc_fakes::entry;

using namespace acc_callers;

// The position of a caller here is the position of its letter in cell::passes, so "yynnynn" reads
// as root, qowner and oowner passing. Adding, dropping or moving an entry means editing each
// string of that table to match.
const who callers[] = {root, qowner, eowner, egroup, oowner, other, claimant};

// Each test calls build() itself, because the mode bits of the element differ between tests; until
// then the ids below are 0. The checks then run through as(), which decides on whose behalf they
// run.
class AccVtree : public qib_build::InfoTest {
protected:
    // The fakes keep their settings and records at namespace scope, so they outlive a test and are
    // reset before each one. The environment variable is removed so that a value inherited from
    // the shell cannot change what the checks answer.
    void SetUp() override {
        InfoTest::SetUp();
        acc_fakes::reset();
        unsetenv("TOVIN_ACL_RECOVERY_MODE");
    }
    // Resetting here clears whatever a test left in locked or unmastered.
    // LabelledVersionsGoWithTheirLabelsConsent relies on it, as it ends with lbtype still locked.
    void TearDown() override {
        acc_fakes::reset();
        InfoTest::TearDown();
    }
    // Objects come first, then their owner records, then the open handle, then the qib owner
    // inside that handle. The mode goes to both the element and the directory; callers add set-id
    // bits to it, as in 0644 | 0x800.
    void build(std::uint32_t mode = 0644) {
        main_t = b().brtype("main");
        dev_t = b().brtype("dev");
        elem = b().element(main_t, 5, "f.c", 0, &main);
        v0 = b().version(main, 100);
        v1 = b().version(main, 200);
        // The branch hangs off v1, not v0, which leaves v0 as the version that the removal and
        // label tests work on.
        dev = b().branch(v1, dev_t);
        view = b().view(7);
        ckv = b().checkout(main, view);
        dir = b().element(main_t, 2, "d", 0, &dmain);
        dver = b().version(dmain, 100);
        lbtype = b().lbtype("REL1");
        // This label type gets TYPE_FLAG_SHARED below. With it, mastership is asked of the branch
        // or element that carries the label, where REL1 is asked about itself.
        per_inst_lb = b().lbtype("PER_INSTANCE");
        hltype = b().type(16, "Refs");
        eltype = b().type(13, "text2");
        pool1 = b().object(12, "p1");
        pool2 = b().object(12, "p2");
        // The element and the label type get different owners on purpose. That is what lets the
        // caller table tell an element owner ("yyynnnn") from the owner of a plain object
        // ("yynnynn").
        const tbs_fstat_db_t efs = owned(eowner_uid, egroup_gid, mode);
        const tbs_fstat_db_t ofs = owned(owner_uid, owner_gid);
        ASSERT_EQ(q->update([&](auto) {
            if (db_obj_set_fstat_db(q->h, elem, &efs) != 0) return 1;
            if (db_obj_set_fstat_db(q->h, dir, &efs) != 0) return 1;
            if (db_obj_set_info(q->h, per_inst_lb, TYPE_FLAG_SHARED) != 0) return 1;
            return db_obj_set_fstat_db(q->h, lbtype, &ofs);
        }),
                  DB_OK);
        open_handle();
        // The owner is written into the opened handle, so this has to follow open_handle. It makes
        // qowner the qib owner that the second column of the caller table stands for.
        h->owner_sid.user_sid = credutl_uid_to_sid(qowner_uid);
        h->owner_sid.group_sid = credutl_gid_to_sid(qowner_gid);
    }
    // Runs one check with w as the caller and hands back its status. The scope points at rec, so
    // rec is declared first and outlives it, and the caller is dropped again on return. With out
    // given, capturing starts before the check and ends right after it, so the string holds only
    // that check's text and replaces what an earlier call left there.
    template <class F>
    tbs_status_t as(const who& w, F check, std::string* out = nullptr) {
        qib_caller_t rec = caller_record(w);
        qib_caller_scope scope(&rec);
        if (out != nullptr) capture();
        const tbs_status_t st = check();
        if (out != nullptr) *out = captured();
        return st;
    }

    tbs_dbid_t main_t = 0, dev_t = 0, elem = 0, main = 0, v0 = 0, v1 = 0, dev = 0, view = 0,
               ckv = 0, dir = 0, dmain = 0, dver = 0, lbtype = 0, hltype = 0, eltype = 0, pool1 = 0,
               pool2 = 0, per_inst_lb = 0;
};

// Who passes, in the order of callers[]: root, qib owner, element owner,
// element group member, object owner, other user, uid 0 claimed.
struct cell {
    const char* op;
    // The lambdas capture by reference, so one entry can be run again for each caller and reads
    // the ids and remote as they are at that moment.
    std::function<tbs_status_t()> check;
    const char* passes;  // one letter per caller: y passes, n refused (1001)
};

// Runs each operation once per caller and compares the status with that caller's letter. For
// "mkbranch" with "yyyynnn", index 3 (egroup) is 'y' and must give 0, while index 4 (oowner) is
// 'n' and must give 1001.
TEST_P(AccVtree, CallersAgainstOperations) {
    build();
    // The mkhlink entry passes the address of this variable. It is set back to 1 before each run,
    // so a value stored through the pointer cannot carry over to the next caller.
    int remote = 1;
    // The strings form a few patterns: "yynnnnn" admits root and the qib owner, "yyynnnn" adds the
    // element owner, "yyyynnn" the element's group as well, and "yynnynn" the object's owner
    // instead. The last caller, who merely claims uid 0, passes only where everyone does. The same
    // operation can change pattern with its object: mkhlink on v0 admits the element's group, on
    // the qib only the first two. lnname and rmname refuse even eowner, who owns the directory.
    const cell cells[] = {
        {"mkbranch", [&] { return acc_check_mkbranch(h, elem, dev_t, 0); }, "yyyynnn"},
        {"rmelem", [&] { return acc_check_rmelem(h, elem); }, "yyynnnn"},
        {"rmbranch", [&] { return acc_check_rmbranch(h, elem, dev); }, "yyynnnn"},
        {"rmver", [&] { return acc_check_rmver(h, elem, v0); }, "yyynnnn"},
        {"checkout", [&] { return acc_check_checkout(h, elem, main, 1, 0); }, "yyyynnn"},
        {"reserve", [&] { return acc_check_modcheckout(37, h, main); }, "yyyynnn"},
        {"unreserve", [&] { return acc_check_modcheckout(41, h, main); }, "yyyynnn"},
        {"uncheckout", [&] { return acc_check_uncheckout(h, ckv); }, "yyynnnn"},
        {"checkin", [&] { return acc_check_checkin(h, elem, main, ckv); }, "yyynnnn"},
        {"lnname", [&] { return acc_check_moddir(32, h, dver, 0, 1); }, "yynnnnn"},
        {"rmname", [&] { return acc_check_moddir(17, h, dver, 0, 1); }, "yynnnnn"},
        {"rmname without classes", [&] { return acc_check_moddir(17, h, dver, 1, 1); }, "yyyyyyy"},
        {"chtype element", [&] { return acc_check_chtype(h, elem, eltype, 0); }, "yyynnnn"},
        {"chtype branch", [&] { return acc_check_chtype(h, dev, main_t, 0); }, "yyynnnn"},
        {"chpool", [&] { return acc_check_chpool(h, elem, pool1, pool2); }, "yynnnnn"},
        {"protect", [&] { return acc_check_protect(h, elem, nullptr, 0); }, "yyynnnn"},
        {"protect label type", [&] { return acc_check_protect(h, lbtype, nullptr, 0); }, "yynnynn"},
        {"lock element", [&] { return acc_check_lock_unlock(8, h, elem, 1); }, "yyynnnn"},
        {"unlock branch", [&] { return acc_check_lock_unlock(9, h, dev, 1); }, "yyynnnn"},
        {"lock qib", [&] { return acc_check_lock_unlock(8, h, repository, 1); }, "yynnnnn"},
        {"lock pool", [&] { return acc_check_lock_unlock(8, h, pool1, 1); }, "yynnnnn"},
        {"lock label type", [&] { return acc_check_lock_unlock(8, h, lbtype, 1); }, "yynnynn"},
        {"mklabel", [&] { return acc_check_modify_md(19, h, v0, lbtype); }, "yyyynnn"},
        {"rmattr", [&] { return acc_check_modify_md(24, h, main, lbtype); }, "yyyynnn"},
        {"mktrigger on label type", [&] { return acc_check_modify_md(22, h, lbtype, 0); },
         "yynnynn"},
        {"mkhlink",
         [&] { return acc_check_modify_hlink(21, h, v0, hltype, 0, 0, 0, 0, 0, &remote); },
         "yyyynnn"},
        {"rmhlink on label type",
         [&] { return acc_check_modify_hlink(25, h, lbtype, hltype, 0, 0, 0, 0, 0, nullptr); },
         "yynnynn"},
        {"mkhlink on qib",
         [&] { return acc_check_modify_hlink(21, h, repository, hltype, 0, 0, 0, 0, 0, nullptr); },
         "yynnnnn"},
        {"modtask in element", [&] { return acc_check_modtask(h, v0, 121); }, "yyyynnn"},
        {"modtask outside", [&] { return acc_check_modtask(h, lbtype, 121); }, "yynnynn"},
        {"rmdo qib owner only", [&] { return acc_check_rmdo(h, lbtype, 0, 1); }, "yynnnnn"},
        {"rmdo", [&] { return acc_check_rmdo(h, lbtype, 0, 0); }, "yynnynn"},
        {"independent guard", [&] { return acc_check_independent_guard(h, lbtype, 19); },
         "yynnynn"},
        {"mkslink", [&] { return acc_check_mkslink(h, nullptr); }, "yyyyyyy"},
        {"mkelem", [&] { return acc_check_mkelem(h, dver, eltype, 0, nullptr); }, "yyyyyyy"},
        {"modpvar", [&] { return acc_check_modpvar(h, lbtype, 63, 1); }, "yyyyyyy"},
    };
    for (const cell& c : cells) {
        for (std::size_t i = 0; i < std::size(callers); ++i) {
            remote = 1;
            // Any letter other than 'y' counts as a refusal, so a mistyped string shows up as an
            // expected 1001.
            const tbs_status_t want = c.passes[i] == 'y' ? 0 : 1001;
            EXPECT_EQ(as(callers[i], c.check), want) << c.op << " by " << callers[i].name;
        }
    }
    expect_clean();
}

// Looks at what the checks ask of the lock and mastership fakes, not at who may call them. The
// rows run as root, who passes every entry of the caller table, so a failure here cannot come from
// a caller class.
TEST_P(AccVtree, WhatEachCheckMastersAndCollects) {
    build();
    struct row {
        const char* op;
        std::function<tbs_status_t()> check;
        // The operation number the lock check is asked with. It need not be spelled out in the
        // call: mkvermap is expected to use 19, as mklabel does, and rmvermap 23, as rmlabel does.
        qib_op_t lock_op;
        // Compared as a whole vector, so the order of the entries and their number matter as well
        // as their contents.
        std::vector<entry> locks;
        // Also compared in order and with repeats: rmlabel on the checkout must ask about main
        // twice. An empty list means that mastership must not be asked at all.
        std::vector<tbs_dbid_t> mastered;
    };
    const tbs_dbid_t refs[] = {v0, elem};
    // The mastered object is often not the one passed in. rmver on v0 and uncheckout on ckv both
    // ask about main, the branch that holds them; mkbranch asks about the branch type; rmhlink
    // given dev asks about dev, while mkhlink without it asks about hltype. The lock list can
    // shift too: hyperlink rows on v0 collect elem, and chpool collects both pools for a file
    // element but only the second pool for a directory.
    const row rows[] = {
        {"mkelem",
         [&] { return acc_check_mkelem(h, dver, eltype, 0, nullptr); },
         11,
         {{'c', dver, 0, 0}, {'c', eltype, 0, 0}, {'r', 0, 0, 0}},
         {}},
        {"mkbranch",
         [&] { return acc_check_mkbranch(h, elem, dev_t, 0); },
         12,
         {{'c', elem, 1, 0}, {'c', dev_t, 1, 0}},
         {dev_t}},
        {"mkbranch skipping mastership",
         [&] { return acc_check_mkbranch(h, elem, dev_t, 1); },
         12,
         {{'c', elem, 1, 0}, {'c', dev_t, 1, 0}},
         {}},
        {"rmelem",
         [&] { return acc_check_rmelem(h, elem); },
         14,
         {{'c', elem, 1, 0}, {'r', elem, 0, 0}},
         {elem}},
        {"rmslink", [&] { return acc_check_rmslink(h, lbtype); }, 55, {{'c', 0, 0, 0}}, {lbtype}},
        {"rmbranch",
         [&] { return acc_check_rmbranch(h, elem, dev); },
         15,
         {{'c', dev, 1, 0}},
         {dev}},
        {"rmver", [&] { return acc_check_rmver(h, elem, v0); }, 16, {{'c', v0, 1, 0}}, {main}},
        {"rmdo", [&] { return acc_check_rmdo(h, lbtype, pool1, 1); }, 31, {{'c', pool1, 0, 0}}, {}},
        {"checkout",
         [&] { return acc_check_checkout(h, elem, main, 1, 0); },
         10,
         {{'c', main, 0, 0}},
         {main}},
        {"checkout without mastership",
         [&] { return acc_check_checkout(h, elem, main, 0, 1); },
         10,
         {{'c', main, 0, 0}},
         {}},
        {"reserve",
         [&] { return acc_check_modcheckout(37, h, main); },
         37,
         {{'c', main, 0, 0}},
         {main}},
        {"uncheckout",
         [&] { return acc_check_uncheckout(h, ckv); },
         27,
         {{'c', main, 0, 0}},
         {main}},
        {"checkin",
         [&] { return acc_check_checkin(h, elem, main, ckv); },
         13,
         {{'c', main, 1, 0}},
         {main}},
        {"lnname",
         [&] { return acc_check_moddir(32, h, dver, 0, 1); },
         32,
         {{'c', 0, 0, 0}, {'c', dir, 0, 0}},
         {}},
        {"chtype branch",
         [&] { return acc_check_chtype(h, dev, main_t, 1); },
         18,
         {{'c', dev, 1, 0}, {'c', main_t, 0, 0}},
         {main_t, dev}},
        {"chpool",
         [&] { return acc_check_chpool(h, elem, pool1, pool2); },
         29,
         {{'c', elem, 0, 0}, {'c', pool1, 0, 0}, {'c', pool2, 0, 0}},
         {}},
        {"chpool of a directory",
         [&] { return acc_check_chpool(h, dir, pool1, pool2); },
         29,
         {{'c', dir, 0, 0}, {'c', pool2, 0, 0}},
         {}},
        {"protect",
         [&] { return acc_check_protect(h, elem, nullptr, 1); },
         30,
         {{'c', elem, 1, 0}},
         {}},
        {"lock", [&] { return acc_check_lock_unlock(8, h, elem, 1); }, 8, {{'c', 0, 0, 0}}, {elem}},
        {"lock the qib",
         [&] { return acc_check_lock_unlock(8, h, repository, 0); },
         8,
         {{'c', 0, 0, 0}},
         {}},
        {"mklabel of a type that masters its instances",
         [&] { return acc_check_modify_md(19, h, v0, lbtype); },
         19,
         {{'c', lbtype, 0, 0}, {'c', v0, 0, 0}},
         {lbtype}},
        {"mkhlink",
         [&] { return acc_check_modify_hlink(21, h, v0, hltype, 0, 0, 0, 0, 0, nullptr); },
         21,
         {{'c', hltype, 0, 0}, {'c', elem, 0, 0}},
         {hltype}},
        {"rmhlink",
         [&] { return acc_check_modify_hlink(25, h, v0, hltype, dev, 0, 0, 0, 0, nullptr); },
         25,
         {{'c', hltype, 0, 0}, {'c', elem, 0, 0}},
         {dev}},
        {"mkslink", [&] { return acc_check_mkslink(h, nullptr); }, 33, {{'c', 0, 0, 0}}, {}},
        {"mklabel of a type mastered per instance",
         [&] { return acc_check_modify_md(19, h, v0, per_inst_lb); },
         19,
         {{'c', per_inst_lb, 0, 0}, {'c', v0, 0, 0}},
         {main}},
        {"mkattr on the element",
         [&] { return acc_check_modify_md(20, h, elem, per_inst_lb); },
         20,
         {{'c', per_inst_lb, 0, 0}, {'c', elem, 0, 0}},
         {elem}},
        {"rmlabel on the checkout",
         [&] { return acc_check_modify_md(23, h, ckv, per_inst_lb); },
         23,
         {{'c', per_inst_lb, 0, 0}, {'c', ckv, 0, 0}},
         {main, main}},
        {"mkvermap",
         [&] { return acc_check_mkvermap(h, lbtype); },
         19,
         {{'c', lbtype, 0, 0}},
         {lbtype}},
        {"rmvermap",
         [&] { return acc_check_rmvermap(h, lbtype); },
         23,
         {{'c', lbtype, 0, 0}},
         {lbtype}},
        {"modtask", [&] { return acc_check_modtask(h, v0, 121); }, 121, {{'c', v0, 0, 0}}, {v0}},
        {"modpvar",
         [&] { return acc_check_modpvar(h, lbtype, 63, 0); },
         63,
         {{'c', lbtype, 0, 0}},
         {}},
        {"referenced objects",
         [&] { return acc_check_referenced_objs(h, 20, 2, refs); },
         20,
         {{'c', v0, 1, 0}, {'c', elem, 1, 0}},
         {}},
    };
    for (const row& r : rows) {
        // Requests add up in this list from call to call, so without the clearing each row would
        // also see the mastership questions of the rows before it.
        acc_fakes::mastered_asked.clear();
        // No row expects -1. Neighbouring rows can share a number, such as the two mkbranch rows
        // with 12, and a check that never reached the lock check would otherwise pass on the value
        // left by its predecessor.
        acc_fakes::locks_op = -1;
        EXPECT_EQ(as(root, r.check), 0) << r.op;
        EXPECT_EQ(acc_fakes::locks_op, r.lock_op) << r.op;
        EXPECT_EQ(acc_fakes::locks_list, r.locks) << r.op;
        EXPECT_EQ(acc_fakes::mastered_asked, r.mastered) << r.op;
    }
    // Unlocking the qib object is not stopped by the qib's own lock.
    acc_fakes::locked = {0};
    // Id 0 in the locked set stands for the qib itself, the same id that the {'c', 0, 0, 0}
    // entries above carry. The counter starts from 0 so that the next check can show that
    // unlocking the qib never asks about locks.
    acc_fakes::locks_calls = 0;
    EXPECT_EQ(as(root, [&] { return acc_check_lock_unlock(9, h, repository, 0); }), 0);
    EXPECT_EQ(acc_fakes::locks_calls, 0);
    // Locking, unlike unlocking, does consult the locks and comes back with 1040, the status for a
    // locked object.
    EXPECT_EQ(as(root, [&] { return acc_check_lock_unlock(8, h, repository, 0); }), 1040);
    acc_fakes::locked.clear();
    // Checkin turns a mastership refusal into 1041; others keep 1001.
    acc_fakes::unmastered = {main};
    EXPECT_EQ(as(root, [&] { return acc_check_checkin(h, elem, main, ckv); }), 1041);
    EXPECT_EQ(as(root, [&] { return acc_check_checkout(h, elem, main, 1, 0); }), 1001);
    acc_fakes::unmastered.clear();
    // The main branch type needs no mastership.
    grow([&] { b().well_known(3, dev_t); });
    // The refused checkin and checkout just above left their questions in the list; they have to
    // go before an empty list can prove anything. The next call is the one that asked for {dev_t}
    // in the table, and only the well-known index 3 given to dev_t makes the difference.
    acc_fakes::mastered_asked.clear();
    EXPECT_EQ(as(root, [&] { return acc_check_mkbranch(h, elem, dev_t, 0); }), 0);
    EXPECT_TRUE(acc_fakes::mastered_asked.empty());
}

// Each check takes only certain operation numbers and answers 1072 to others. Root is the caller,
// so a caller class cannot be the cause.
TEST_P(AccVtree, OperationsOutsideAChecksCodes) {
    build();
    // Number 10 belongs to checkout; this check is used elsewhere with 37 and 41. The lines below
    // do the same: moddir gets 33 instead of 17 or 32, the lock check 10 instead of 8 or 9, and
    // the hyperlink check 19 instead of 21 or 25.
    EXPECT_EQ(as(root, [&] { return acc_check_modcheckout(10, h, main); }), 1072);
    EXPECT_EQ(as(root, [&] { return acc_check_moddir(33, h, dver, 0, 0); }), 1072);
    EXPECT_EQ(as(root, [&] { return acc_check_lock_unlock(10, h, elem, 0); }), 1072);
    EXPECT_EQ(
        as(root, [&] { return acc_check_modify_hlink(19, h, v0, hltype, 0, 0, 0, 0, 0, nullptr); }),
        1072);
    EXPECT_EQ(as(root, [&] { return acc_check_modify_md(21, h, v0, lbtype); }), 1072);
    // Here the operation is fine and the new type is missing: type id 0 also gives 1072.
    EXPECT_EQ(as(root, [&] { return acc_check_chtype(h, elem, 0, 0); }), 1072);
    // A label type whose instances are mastered one by one carries no
    // version map.
    EXPECT_EQ(as(root, [&] { return acc_check_mkvermap(h, per_inst_lb); }), 1072);
}

// 0x800 is octal 04000, the set-user-ID bit, so the element's mode is 04644. The bit takes
// checkout away from the element's group, which passes on a plain 0644 element, and leaves it to
// the element owner and the qib owner.
TEST_P(AccVtree, SetIdElements) {
    build(0644 | 0x800);
    std::string out;
    EXPECT_EQ(as(eowner, [&] { return acc_check_checkout(h, elem, main, 1, 0); }), 0);
    EXPECT_EQ(as(qowner, [&] { return acc_check_checkout(h, elem, main, 1, 0); }), 0);
    EXPECT_EQ(as(
                  egroup, [&] { return acc_check_checkout(h, elem, main, 1, 0); }, &out),
              1001);
    EXPECT_NE(out.find("Permissions are more restricted because of set-ID on element."),
              std::string::npos)
        << out;
    // The element's group may not check in on a plain element either, so the status alone would
    // prove nothing new. The text is what shows that the set-id rule took part.
    EXPECT_EQ(as(
                  egroup, [&] { return acc_check_checkin(h, elem, main, ckv); }, &out),
              1001);
    EXPECT_NE(out.find("set-ID on element"), std::string::npos) << out;
}

// 0x400 is octal 02000, the set-group-ID bit. Membership of the element's group decides here, the
// reverse of the set-user-ID case above, where egroup was refused.
TEST_P(AccVtree, SetGroupIdElementsAcceptTheirGroup) {
    build(0644 | 0x400);
    std::string out;
    EXPECT_EQ(as(egroup, [&] { return acc_check_checkout(h, elem, main, 1, 0); }), 0);
    EXPECT_EQ(as(
                  other, [&] { return acc_check_checkout(h, elem, main, 1, 0); }, &out),
              1001);
    EXPECT_NE(out.find("set-ID on element"), std::string::npos) << out;
    // Checkin still needs creator, element owner, qib owner or root.
    EXPECT_EQ(as(egroup, [&] { return acc_check_checkin(h, elem, main, ckv); }), 1001);
    // The element owner meets the ownership rule but is not in the element's group, so the
    // set-group-ID bit stops him. With egroup failing on the other side, neither condition is
    // enough alone.
    EXPECT_EQ(as(eowner, [&] { return acc_check_checkin(h, elem, main, ckv); }), 1001);
}

// 0xc00 is 0x800 and 0x400 together, mode 06644. Being the owner satisfies one bit and being in
// the group the other, and a checkout needs both unless the caller is root.
TEST_P(AccVtree, BothSetIdBitsNeedTheGroupToo) {
    build(0644 | 0xc00);
    EXPECT_EQ(as(eowner, [&] { return acc_check_checkout(h, elem, main, 1, 0); }), 1001);
    // The same uid as eowner, now with the element's group among his groups. That turns the 1001
    // of the line before into 0.
    const who eowner_in_group{"element owner in group", eowner_uid, other_gid, egroup_gid, 0};
    EXPECT_EQ(as(eowner_in_group, [&] { return acc_check_checkout(h, elem, main, 1, 0); }), 0);
    EXPECT_EQ(as(root, [&] { return acc_check_checkout(h, elem, main, 1, 0); }), 0);
}

// A new group has to pass two separate tests: the caller must belong to it, and for elements it
// must be in the qib's group list. Root is let off the first but not the second.
TEST_P(AccVtree, ProtectionsAndTheNewGroup) {
    build();
    // This SID value means that the group stays as it is, so a pointer to it is treated as no
    // group change although it is not null.
    const credutl_sid_t unchanged = CREDUTL_SID_DONTCARE;
    const credutl_sid_t qgroup = credutl_gid_to_sid(qowner_gid);
    const credutl_sid_t foreign = credutl_gid_to_sid(other_gid);
    std::string out;
    // No group change: no membership needed.
    EXPECT_EQ(as(eowner, [&] { return acc_check_protect(h, elem, &unchanged, 1); }), 0);
    EXPECT_EQ(as(
                  eowner, [&] { return acc_check_protect(h, elem, &qgroup, 1); }, &out),
              1001);
    EXPECT_NE(out.find("Must be a member of new group."), std::string::npos) << out;
    // Has the element owner's uid and the qib owner's group, which is all that the refused eowner
    // above lacked.
    const who member{"element owner in the qib's group", eowner_uid, other_gid, qowner_gid, 0};
    EXPECT_EQ(as(member, [&] { return acc_check_protect(h, elem, &qgroup, 1); }), 0);
    EXPECT_EQ(as(root, [&] { return acc_check_protect(h, elem, &qgroup, 1); }), 0);
    // A group outside the qib's group list: refused for elements even for
    // root, allowed for other kinds.
    EXPECT_EQ(as(
                  root, [&] { return acc_check_protect(h, elem, &foreign, 1); }, &out),
              1001);
    // The message names the group between the parentheses. The two fixed parts are looked for
    // separately so that the test does not depend on how that name is printed.
    EXPECT_NE(out.find("Can't change to a group ("), std::string::npos) << out;
    EXPECT_NE(out.find(") that is not in the QIB's group list."), std::string::npos) << out;
    EXPECT_EQ(as(root, [&] { return acc_check_protect(h, lbtype, &foreign, 1); }), 0);
    // Making an element or a link with a group outside the list.
    EXPECT_EQ(as(root, [&] { return acc_check_mkelem(h, dver, eltype, 0, &foreign); }), 1001);
    EXPECT_EQ(as(other, [&] { return acc_check_mkslink(h, &qgroup); }), 0);
    EXPECT_EQ(as(root, [&] { return acc_check_mkslink(h, &foreign); }), 1001);
}

TEST_P(AccVtree, LabelledVersionsGoWithTheirLabelsConsent) {
    build();
    grow([&] { b().label(lbtype, v0); });
    // The element owner may remove the version only when every label type
    // on it lets him; the label type's owner is someone else.
    std::string out;
    EXPECT_EQ(as(
                  eowner, [&] { return acc_check_rmver(h, elem, v0); }, &out),
              0);
    // The lock sits on the label's type, not on the version or its branch. It stays in force for
    // the rest of the test, so the later successes of root, and of eowner on the unlabelled v1,
    // show that the label was not asked about there.
    acc_fakes::locked = {lbtype};
    EXPECT_EQ(as(
                  eowner, [&] { return acc_check_rmver(h, elem, v0); }, &out),
              1040);
    EXPECT_NE(out.find("Only QIB owner or privileged user may remove a version labeled with an "
                       "instance of a locked type."),
              std::string::npos)
        << out;
    // Root is not asked about the labels.
    EXPECT_EQ(as(root, [&] { return acc_check_rmver(h, elem, v0); }), 0);
    // Nor is a version without labels.
    EXPECT_EQ(as(eowner, [&] { return acc_check_rmver(h, elem, v1); }), 0);
    expect_clean();
}

// While the handle is replaying, a caller refused by class in the table above gets through: other
// has 'n' for rmelem, checkin and protect on a label type, and all three give 0 here.
TEST_P(AccVtree, ReplayLetsTheCallerClassesPass) {
    build();
    h->replaying = 1;
    EXPECT_EQ(as(other, [&] { return acc_check_rmelem(h, elem); }), 0);
    EXPECT_EQ(as(other, [&] { return acc_check_checkin(h, elem, main, ckv); }), 0);
    const credutl_sid_t foreign_grp = credutl_gid_to_sid(other_gid);
    EXPECT_EQ(as(other, [&] { return acc_check_protect(h, lbtype, &foreign_grp, 0); }), 0);
    // Switched off again so that the teardown finds the handle in its ordinary state.
    h->replaying = 0;
}

// Every TEST_P above runs once for each level in the list, with the level's name in the test name.
INSTANTIATE_TEST_SUITE_P(Levels, AccVtree, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

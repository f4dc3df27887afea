// The public calls on objects, version trees, file status, containers,
// types and labels, end to end on real databases of both schemas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <cstring>
#include <string>
#include <vector>

#include "calls_fixture.h"
#include "db/db_admin.h"
#include "kind_fixture.h"
#include "objects/checkout/checkout.h"
#include "base/core/ext.h"
#include "base/core/misc.h"
#include "objects/elem/elem.h"
#include "ks/credutl_sid.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "objects/wkobj/wkobj.h"

namespace {

using testing::HasSubstr;
using V = std::vector<tbs_dbid_t>;

// Metatypes of the type objects these tests create through make().
constexpr qib_mtype_t BRANCH_TYPE = 14, LABEL_TYPE = 20, ACTIVITY_TYPE = 27, ATTR_TYPE = 15;

// Adds two ways to look at an object: its metatype as stored in the record, and its name through
// the public call.
class Calls : public calls_test::calls {
protected:
    // Reads the object record directly, because db_obj_get_mtype() may translate the stored
    // metatype into an older one. It has to be told the schema, as the record access is a template
    // on it.
    qib_mtype_t stored_mtype(tbs_dbid_t d) {
        return db::by_schema(q.h->schema_version,
                             [&](auto s) { return db__obj_get_obj_mtype<decltype(s)>(q.h, d); });
    }
    // Fits names of up to 63 characters; a longer one fails the check inside. When called outside
    // a transaction it leaves a read transaction open, which the caller ends with db_end_trans().
    std::string name_of(tbs_dbid_t d) {
        char buf[64] = {};
        EXPECT_EQ(db_obj_get_name(q.h, d, sizeof buf, buf), DB_OK);
        return buf;
    }
};

// ---- Objects --------------------------------------------------------------------------------

TEST_P(Calls, ObjectFieldsOidsAndNamesRoundTrip) {
    begin();
    const tbs_dbid_t btype = make(BRANCH_TYPE, "main");
    // The object is created with an oid the test keeps, since the lookups by oid below need it.
    const tbs_oid_t oid = calls_test::fresh_oid();
    tbs_dbid_t e = 0;
    ASSERT_EQ(db_obj_create(q.h, &oid, QIB_MTYPE_FILE_ELEM, "hello.c", 0, 0, nullptr, &e), DB_OK);
    const tbs_dbid_t other = make(QIB_MTYPE_FILE_ELEM, "other.c");
    ASSERT_EQ(db_obj_set_type(q.h, e, btype), DB_OK);
    ASSERT_EQ(db_obj_set_master(q.h, e, btype), DB_OK);  // any object will do as a dbid
    // A type or master replica that is not there: 8, and nothing stored.
    const tbs_dbid_t ghost = 0x1ff00000;
    const tbs_oid_t lost = calls_test::fresh_oid();
    // The marker 77 shows that a refused creation does not write its output dbid.
    tbs_dbid_t none = 77;
    EXPECT_EQ(db_obj_create(q.h, &lost, QIB_MTYPE_FILE_ELEM, "lost.c", ghost, 0, nullptr, &none),
              DB_NO_SUCH_DBID);
    EXPECT_EQ(db_obj_create(q.h, &lost, QIB_MTYPE_FILE_ELEM, "lost.c", 0, ghost, nullptr, &none),
              DB_NO_SUCH_DBID);
    EXPECT_EQ(none, 77u);
    // The refused changes must leave btype in both places; the reads after the commit check this.
    EXPECT_EQ(db_obj_set_type(q.h, e, ghost), DB_NO_SUCH_DBID);
    EXPECT_EQ(db_obj_set_master(q.h, e, ghost), DB_NO_SUCH_DBID);
    commit();
    // The refusals above were followed by a commit, so a half-made object would now be found by
    // its oid or by its name.
    EXPECT_EQ(db_obj_oid_to_dbid(q.h, &lost, &none), DB_NOT_FOUND);
    EXPECT_EQ(db_obj_resolve_name(q.h, QIB_MTYPE_FILE_ELEM, "lost.c", &none), DB_NOT_FOUND);

    tbs_dbid_t d = 0, t = 0, master = 0;
    std::uint32_t info = 7;
    qib_mtype_t m = 0;
    tbs_oid_t got{};
    EXPECT_EQ(db_obj_oid_to_dbid(q.h, &oid, &d), DB_OK);
    EXPECT_EQ(d, e);
    EXPECT_EQ(db_obj_get_info(q.h, e, &info, &m, &t, &got), DB_OK);
    EXPECT_EQ(info, 0u);
    EXPECT_EQ(m, QIB_MTYPE_FILE_ELEM);
    EXPECT_EQ(t, btype);
    EXPECT_EQ(std::memcmp(&got, &oid, sizeof oid), 0);
    EXPECT_EQ(db_obj_get_master(q.h, e, &master), DB_OK);
    EXPECT_EQ(master, btype);
    EXPECT_EQ(db_obj_resolve_name(q.h, QIB_MTYPE_FILE_ELEM, "hello.c", &d), DB_OK);
    EXPECT_EQ(d, e);
    // Names are looked up within a metatype: the name of a file element is unknown among directory
    // elements. The miss sets the output to 0, where it held e before.
    EXPECT_EQ(db_obj_resolve_name(q.h, QIB_MTYPE_DIR_ELEM, "hello.c", &d), DB_NOT_FOUND);
    EXPECT_EQ(d, 0u);

    // An unknown oid among known ones: its entry 0, the count n.
    const tbs_oid_t unknown = calls_test::fresh_oid();
    tbs_oid_t oid2{};
    EXPECT_EQ(db_obj_get_oid(q.h, other, &oid2), DB_OK);
    const tbs_oid_t oids[3] = {oid, unknown, oid2};
    tbs_dbid_t ds[3] = {9, 9, 9};
    int count = -1;
    EXPECT_EQ(db_obj_oids_to_dbids(q.h, oids, 3, ds, &count), DB_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(V(ds, ds + 3), V({e, 0, other}));
    // A negative length counts as an empty list, not as an error.
    EXPECT_EQ(db_obj_oids_to_dbids(q.h, oids, -4, ds, &count), DB_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(db_obj_oid_to_dbid(q.h, &unknown, &d), DB_NOT_FOUND);
    EXPECT_EQ(d, 0u);
    // A miss sets the dbid to 0 but leaves the info word alone, so both start from 5 to tell the
    // two apart.
    d = 5;
    info = 5;
    EXPECT_EQ(db_obj_oid_get_info(q.h, &unknown, &d, &info, &m, &t), DB_NOT_FOUND);
    EXPECT_EQ(d, 0u);
    EXPECT_EQ(info, 5u);
    EXPECT_EQ(db_obj_oid_get_info(q.h, &oid2, &d, &info, &m, &t), DB_OK);
    EXPECT_EQ(d, other);
    db_end_trans(q.h);

    begin();
    // Name, oid and info word change in one transaction. Afterwards the new keys must lead to e,
    // and the old name and the old oid must lead nowhere.
    EXPECT_EQ(db_obj_set_name(q.h, e, "renamed.c"), DB_OK);
    const tbs_oid_t new_oid = calls_test::fresh_oid();
    EXPECT_EQ(db_obj_set_oid(q.h, e, &new_oid), DB_OK);
    EXPECT_EQ(db_obj_set_info(q.h, e, 0x42), DB_OK);
    commit();
    EXPECT_EQ(name_of(e), "renamed.c");
    EXPECT_EQ(db_obj_resolve_name(q.h, QIB_MTYPE_FILE_ELEM, "hello.c", &d), DB_NOT_FOUND);
    EXPECT_EQ(db_obj_oid_to_dbid(q.h, &oid, &d), DB_NOT_FOUND);
    EXPECT_EQ(db_obj_oid_to_dbid(q.h, &new_oid, &d), DB_OK);
    EXPECT_EQ(d, e);
    EXPECT_EQ(db_obj_get_info(q.h, e, &info, nullptr, nullptr, nullptr), DB_OK);
    EXPECT_EQ(info, 0x42u);
    db_end_trans(q.h);

    begin();
    EXPECT_EQ(db_obj_delete(q.h, other), DB_OK);
    // The object is already gone within the same transaction, so its dbid counts as missing. The
    // abort then brings it back for the final check.
    EXPECT_EQ(db_obj_delete(q.h, other), DB_NO_SUCH_DBID);
    db_abort_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

// The same cut is tried on an object name, a container pathname and the manager name of a type.
// All three store the shortened, terminated text, but the result code differs by call.
TEST_P(Calls, ANameIsCutAtTheBufferSizeAndASizeBelowOneIsRefused) {
    begin();
    const tbs_dbid_t e = make(QIB_MTYPE_FILE_ELEM, "abcdef");
    const tbs_dbid_t c = [&] {
        tbs_dbid_t d = 0;
        EXPECT_EQ(db_container_create(q.h, "pools/abcdef", &d), DB_OK);
        return d;
    }();
    const tbs_dbid_t t = make(BRANCH_TYPE, "bt");
    // The numbers 3 and 5 must come back even when the manager name is cut.
    EXPECT_EQ(db_type_set_info(q.h, t, 3, 5, "mgr_text"), DB_OK);
    commit();
    // One buffer size for the object name, with the text and results expected. The two other texts
    // use sizes derived from it, so one row serves all three.
    struct cut_case {
        int size;
        int name_result;
        const char* name;
        int text_result;  // pathnames and manager names answer 14 when cut
    };
    // "abcdef" needs 7 bytes with its terminator. Size 6 leaves "abcde" and an error, 7 fits
    // exactly, and 1 has room for the terminator alone.
    const cut_case cases[] = {
        {6, DB_FAILED, "abcde", DB_TOO_SMALL},
        {7, DB_OK, "abcdef", DB_OK},
        {1, DB_FAILED, "", DB_TOO_SMALL},
    };
    for (const cut_case& k : cases) {
        char buf[32];
        // Filling the buffer with 'x' makes a missing terminator visible, as the comparison would
        // run on into the filler.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(db_obj_get_name(q.h, e, k.size, buf), k.name_result) << k.size;
        EXPECT_STREQ(buf, k.name) << k.size;
        EXPECT_EQ(db_obj_get_name_quick(q.h, e, k.size, buf), DB_FAILED);  // inside a transaction
        // The plain read above left a transaction open, which is why the quick call was refused.
        // With it ended, the quick call must cut in the same way as the plain one.
        db_end_trans(q.h);
        EXPECT_EQ(db_obj_get_name_quick(q.h, e, k.size, buf), k.name_result) << k.size;
        // "pools/" + the name: the same cut six characters further.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(db_container_get_pname(q.h, c, k.size + 6, buf), k.text_result) << k.size;
        EXPECT_EQ("pools/" + std::string(k.name), buf) << k.size;
        std::int32_t i1 = 0, i2 = 0;
        std::memset(buf, 'x', sizeof buf);
        // "mgr_text" needs 9 bytes, so size + 2 gives the same three situations: 8 bytes keep 7
        // characters, 9 keep all of them, and 3 keep "mg".
        EXPECT_EQ(db_type_get_info(q.h, t, &i1, &i2, k.size + 2, buf), k.text_result) << k.size;
        EXPECT_EQ(std::string("mgr_text").substr(0, static_cast<std::size_t>(k.size + 1)), buf);
        EXPECT_EQ(i1, 3);
        EXPECT_EQ(i2, 5);
    }
    db_end_trans(q.h);
    // There is no room even for a terminator, so the size is refused with a message and the buffer
    // is left as it was.
    for (int size : {0, -1}) {
        char buf[4] = "xyz";
        db_test::output_capture cap;
        EXPECT_EQ(db_obj_get_name(q.h, e, size, buf), DB_FAILED);
        EXPECT_EQ(db_container_get_pname(q.h, c, size, buf), DB_FAILED);
        std::int32_t i1 = 0, i2 = 0;
        EXPECT_EQ(db_type_get_info(q.h, t, &i1, &i2, size, buf), DB_FAILED);
        EXPECT_THAT(cap.finish(), HasSubstr("Invalid RPC sent for current schema"));
        EXPECT_STREQ(buf, "xyz");
    }
    db_end_trans(q.h);
}

// Which kind a change-management object takes, by its type's well-known
// index, and which kind the reads give back.
TEST_P(Calls, TheMetatypeCompatibilityTableOnCreateReadAndLookup) {
    // The kind asked for at creation, the well-known index of the object's type, and the kind that
    // schema 80 stores for the pair.
    struct kind_case {
        qib_mtype_t asked;
        int type_index;  // 0: no activity type
        qib_mtype_t stored80;
    };
    // Kind 28 splits by the index of its type: index 34 is stored as 38, index 61 as 35. Kind 33
    // has no type and becomes 41. Schema 54 stores the kind as asked.
    const kind_case cases[] = {
        {28, 34, 38}, {28, 55, 36}, {28, 56, 37}, {28, 57, 39},
        {28, 61, 35}, {28, 62, 40}, {28, 63, 42}, {33, 0, 41},
    };
    const bool s80 = GetParam() == DB_SCHEMA_80;
    begin();
    std::vector<tbs_dbid_t> made;
    for (const kind_case& k : cases) {
        tbs_dbid_t type = 0;
        if (k.type_index != 0) {
            type =
                make(ACTIVITY_TYPE, std::string("t").append(std::to_string(k.type_index)).c_str());
            // The type is registered under its index before the object is made, because creation
            // chooses the stored kind by that index.
            ASSERT_EQ(db_set_wk_obj(q.h, k.type_index, type), DB_OK);
        }
        const std::string name = "obj" + std::to_string(k.type_index);
        made.push_back(make(k.asked, name.c_str(), type));
        // Checked on the record itself, as the public reads depend on the family level as well.
        EXPECT_EQ(stored_mtype(made.back()), s80 ? k.stored80 : k.asked) << k.type_index;
    }
    commit();
    // Static, so that the lambda below can use it without a capture.
    static std::int32_t qib_level = 0;
    auto level = [](db_handle*, std::int32_t* l) {
        *l = qib_level;
        return 0;
    };
    // Puts the test's function in place of the family level lookup, so that the loop can choose
    // the level.
    db::scoped_op<decltype(db::ext::qib_get_family_fl)> settings{db::ext::qib_get_family_fl,
                                                                 {"", level, level}};
    for (const int levels : {6, 7}) {
        qib_level = levels;
        for (std::size_t i = 0; i < made.size(); ++i) {
            // The level is taken over into the handle when a transaction starts. Each round
            // therefore starts a new one, and the next line makes sure that it saw the level just
            // set.
            ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
            ASSERT_EQ(q.h->family_fl, levels);
            const kind_case& k = cases[i];
            // The split kinds are shown only on schema 80 from level 7 on. An object stored as 38
            // reads as 28 at level 6 and as 38 at level 7.
            const qib_mtype_t expect = s80 && levels >= 7 ? k.stored80 : k.asked;
            qib_mtype_t m = 0, m2 = 0;
            std::uint32_t info = 0;
            tbs_dbid_t d = 0, t = 0;
            // Every public read that returns a metatype must translate alike: by dbid, with the
            // info word, by oid, and in the quick call.
            EXPECT_EQ(db_obj_get_mtype(q.h, made[i], &m), DB_OK);
            EXPECT_EQ(m, expect) << k.type_index << " at level " << levels;
            EXPECT_EQ(db_obj_get_info(q.h, made[i], &info, &m2, &t, nullptr), DB_OK);
            EXPECT_EQ(m2, expect);
            tbs_oid_t oid{};
            EXPECT_EQ(db_obj_get_oid(q.h, made[i], &oid), DB_OK);
            EXPECT_EQ(db_obj_oid_get_info(q.h, &oid, &d, &info, &m2, &t), DB_OK);
            EXPECT_EQ(m2, expect);
            db_end_trans(q.h);
            // The quick call runs in a transaction of its own, so the one above has to be ended
            // first.
            EXPECT_EQ(db_obj_get_info_quick(q.h, made[i], &info, &m2, &t, nullptr), DB_OK);
            EXPECT_EQ(m2, expect);
        }
    }
    // Look-ups: the older kind finds the split one, the split kind only itself.
    tbs_dbid_t d = 0;
    EXPECT_EQ(db_obj_resolve_name(q.h, 33, "obj0", &d), DB_OK);
    EXPECT_EQ(d, made[7]);
    EXPECT_EQ(db_obj_resolve_name(q.h, 28, "obj61", &d), DB_OK);
    EXPECT_EQ(d, made[4]);
    // Kind 36 must not find "obj61", which is stored as 35, and 28 must not find "obj0", whose
    // older kind is 33. The older kinds thus cover just their own split kinds.
    if (s80) {
        EXPECT_EQ(db_obj_resolve_name(q.h, 41, "obj0", &d), DB_OK);
        EXPECT_EQ(d, made[7]);
        EXPECT_EQ(db_obj_resolve_name(q.h, 35, "obj61", &d), DB_OK);
        EXPECT_EQ(d, made[4]);
        EXPECT_EQ(db_obj_resolve_name(q.h, 36, "obj61", &d), DB_NOT_FOUND);
        EXPECT_EQ(db_obj_resolve_name(q.h, 28, "obj0", &d), DB_NOT_FOUND);
    }
    db_end_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

// Setting DB_OBJ_INFO_MOD_MASTER in the info word of the repository object is granted or refused
// according to the info word of this replica's object.
TEST_P(Calls, MastershipOnTheQibObjectNeedsAReplicaThatAllowsIt) {
    begin();
    const tbs_dbid_t qib = make(QIB_MTYPE_QIB);
    const tbs_dbid_t replica = make(QIB_MTYPE_REPLICA, "here");
    // The check finds the replica through its well-known index, so the object has to be registered
    // there and not merely exist.
    ASSERT_EQ(db_set_wk_obj(q.h, DB_WK_THIS_REPLICA, replica), DB_OK);
    ASSERT_EQ(db_obj_set_info(q.h, qib, 0x1), DB_OK);
    commit();
    // The replica's info word, the word then written to the repository object, and the result
    // expected.
    struct mastership_case {
        std::uint32_t replica_info;
        std::uint32_t word;
        int result;
    };
    // Either 0x100 or 0x10000 in the replica's word is enough to allow the bit, while 0x8 is not.
    const mastership_case cases[] = {
        {0x0, DB_OBJ_INFO_MOD_MASTER | 0x4, DB_REFUSED},
        {0x8, DB_OBJ_INFO_MOD_MASTER, DB_REFUSED},
        {0x100, DB_OBJ_INFO_MOD_MASTER | 0x4, DB_OK},
        {0x10000, DB_OBJ_INFO_MOD_MASTER, DB_OK},
        {0x0, 0x4, DB_OK},  // without the bit nothing is asked of the replica
    };
    for (const mastership_case& k : cases) {
        begin();
        // Each round starts from 0x1, a word that no case writes, so a refused write is recognised
        // by reading 0x1 back.
        ASSERT_EQ(db_obj_set_info(q.h, qib, 0x1), DB_OK);
        ASSERT_EQ(db_obj_set_info(q.h, replica, k.replica_info), DB_OK);
        db_test::output_capture cap;
        EXPECT_EQ(db_obj_set_info(q.h, qib, k.word), k.result) << std::hex << k.replica_info;
        // This refusal prints nothing and leaves the transaction open: the read below and the
        // commit still work.
        EXPECT_EQ(cap.finish(), "");
        std::uint32_t info = 0;
        EXPECT_EQ(db_obj_get_info(q.h, qib, &info, nullptr, nullptr, nullptr), DB_OK);
        EXPECT_EQ(info, k.result == DB_OK ? k.word : 0x1u) << std::hex << k.replica_info;
        commit();
    }
    // The bit on another object is only a word.
    begin();
    EXPECT_EQ(db_obj_set_info(q.h, replica, DB_OBJ_INFO_MOD_MASTER), DB_OK);
    commit();
    EXPECT_EQ(q.check(), "");
}

// Checkpoint objects of their own kind (33) are schema 54's; schema 80
// stores them as kind 41.
using Checkpoints = Calls;

// With the check switched on, altering a blocked checkpoint costs the caller the whole transaction
// and not just the one call.
TEST_P(Checkpoints, ARenameOrDeletionThatWouldAlterAModMasterCheckpointAbortsAndGivesTwelve) {
    // Static because the functions installed below have no captures. It is 0 until the first
    // checkpoint exists, so nothing is blocked while the objects are made.
    static tbs_dbid_t blocked = 0;
    db::scoped_op<decltype(db::ext::checkpoint_is_mod_master_blocked)> block{
        db::ext::checkpoint_is_mod_master_blocked,
        {"", [](db_handle*, tbs_dbid_t d) { return d == blocked ? 1 : 0; },
         [](db_handle*, tbs_dbid_t d) { return d == blocked ? 1 : 0; }}};
    begin();
    blocked = make(QIB_MTYPE_CHECKPOINT, "cp1");
    const tbs_dbid_t free_cp = make(QIB_MTYPE_CHECKPOINT, "cp2");
    commit();
    begin();
    q.h->mod_master_check = 1;
    // This rename succeeds at first. It is here to show that the abort caused by the next one also
    // undoes work done earlier in the transaction.
    EXPECT_EQ(db_obj_set_name(q.h, free_cp, "cp2b"), DB_OK);
    {
        db_test::output_capture cap;
        EXPECT_EQ(db_obj_set_name(q.h, blocked, "cp1b"), DB_REFUSED);
        EXPECT_THAT(cap.finish(), HasSubstr("Client \"tester\" tried to execute a command which "
                                            "would alter a modmaster locked version.  "
                                            "Transaction aborted."));
    }
    // The transaction went with the refusal, the earlier rename with it.
    EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
    EXPECT_EQ(name_of(blocked), "cp1");
    EXPECT_EQ(name_of(free_cp), "cp2");
    db_end_trans(q.h);
    // A deletion is refused the same way.
    begin();
    // The refusal ended the earlier transaction, so a new one is begun and the check is switched
    // on in it again.
    q.h->mod_master_check = 1;
    {
        db_test::output_capture cap;
        EXPECT_EQ(db_obj_delete(q.h, blocked), DB_REFUSED);
        EXPECT_THAT(cap.finish(), HasSubstr("modmaster locked version"));
    }
    // The caller has no transaction left to commit or abort, which is why none of that follows
    // here.
    EXPECT_EQ(q.h->trans_kind, DB_TK_NONE);
    EXPECT_EQ(name_of(blocked), "cp1");
    db_end_trans(q.h);
    begin();
    q.h->mod_master_check = 0;
    EXPECT_EQ(db_obj_delete(q.h, blocked), DB_OK);  // without the check
    commit();
    EXPECT_EQ(q.check(), "");
}

// A listing by type may look at many objects that do not match before it finds one, and it can
// return to the caller in between with nothing in the batch.
TEST_P(Calls, ATypedListingOverManyObjectsMayPauseWithAnEmptyBatch) {
    begin();
    const tbs_dbid_t lonely = make(BRANCH_TYPE, "lonely");
    const tbs_dbid_t used = make(BRANCH_TYPE, "used");
    V typed;
    // Of the 300 objects only numbers 99, 199 and 299 get the type "used". No object has the type
    // "lonely", so that listing passes over a long run without a match.
    for (int i = 0; i < 300; ++i) {
        const tbs_dbid_t d = make(QIB_MTYPE_FILE_ELEM, "", i % 100 == 99 ? used : 0);
        if (i % 100 == 99) typed.push_back(d);
    }
    commit();
    std::vector<int> batches;
    // The size of each batch is recorded, as the joined result is empty in any case and would not
    // show the pause.
    EXPECT_EQ(scan(
                  4,
                  [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* count) {
                      return db_type_next_objs(q.h, lonely, t, n, out, count);
                  },
                  &batches),
              V{});
    // A caller that stopped at the first empty batch would end too early. Only a token of 0 ends
    // the scan.
    ASSERT_GE(batches.size(), 2u);
    EXPECT_EQ(batches[0], 0);  // paused: the token says whether it ended
    // The same pauses must not lose a match or change the order: the three objects come back as
    // they were created.
    EXPECT_EQ(scan(2, [&](std::uint32_t* t, int n, tbs_dbid_t* out,
                          int* count) { return db_type_next_objs(q.h, used, t, n, out, count); }),
              typed);
    db_end_trans(q.h);
}

// An oid or a name a client can get wrong is refused (message 87, result
// 1), nothing written, and the transaction goes on; the object's own oid
// and name are no conflict.
TEST_P(Calls, ObjectOidsAndNamesAClientCanGetWrongAreRefused) {
    begin();
    tbs_dbid_t qib_obj = 0;
    // A fresh database may already hold its repository object. It is looked up first and made only
    // if absent, so that the creation below is certainly a second one.
    q.call(db::call_kind::update,
           [&](auto s) { qib_obj = db__obj_scan_qib_obj<decltype(s)>(q.h); });
    if (qib_obj == 0) qib_obj = make(QIB_MTYPE_QIB);
    const tbs_oid_t taken = calls_test::fresh_oid(), fresh = calls_test::fresh_oid();
    const tbs_oid_t nil{};
    tbs_dbid_t held = 0;
    ASSERT_EQ(db_obj_create(q.h, &taken, QIB_MTYPE_FILE_ELEM, "held.c", 0, 0, nullptr, &held),
              DB_OK);
    const tbs_dbid_t other = make(QIB_MTYPE_FILE_ELEM, "other.c");
    tbs_dbid_t none = 77;
    // Each request is stored as a function and called later, so that its message falls inside the
    // capture of its own round.
    const struct {
        const char* what;
        std::function<int()> request;
    } cases[] = {
        {"create with a nil oid",
         [&] { return db_obj_create(q.h, &nil, QIB_MTYPE_FILE_ELEM, "", 0, 0, nullptr, &none); }},
        {"create with no oid",
         [&] {
             return db_obj_create(q.h, nullptr, QIB_MTYPE_FILE_ELEM, "", 0, 0, nullptr, &none);
         }},
        {"create with an oid another object has",
         [&] { return db_obj_create(q.h, &taken, QIB_MTYPE_FILE_ELEM, "", 0, 0, nullptr, &none); }},
        {"create a second repository object",
         [&] { return db_obj_create(q.h, &fresh, QIB_MTYPE_QIB, "", 0, 0, nullptr, &none); }},
        {"create with a name another element has",
         [&] {
             return db_obj_create(q.h, &fresh, QIB_MTYPE_FILE_ELEM, "held.c", 0, 0, nullptr, &none);
         }},
        {"rename to a name another element has",
         [&] { return db_obj_set_name(q.h, other, "held.c"); }},
        {"give a nil oid", [&] { return db_obj_set_oid(q.h, other, &nil); }},
        {"give an oid another object has", [&] { return db_obj_set_oid(q.h, other, &taken); }},
    };
    // All of them run in the one transaction begun above, so a refusal that ended it would break
    // the requests that follow.
    for (const auto& c : cases) {
        db_test::output_capture cap;
        EXPECT_EQ(c.request(), DB_FAILED) << c.what;
        EXPECT_THAT(cap.finish(), HasSubstr("Invalid RPC sent for current schema")) << c.what;
    }
    // No refused creation wrote its output.
    EXPECT_EQ(none, 77u);
    tbs_dbid_t found = 0;
    // Two refused creations used the oid fresh, and neither may have left an object behind. The
    // oid taken must still lead to its first owner.
    EXPECT_EQ(db_obj_oid_to_dbid(q.h, &fresh, &found), DB_NOT_FOUND);
    EXPECT_EQ(db_obj_oid_to_dbid(q.h, &taken, &found), DB_OK);
    EXPECT_EQ(found, held);
    char name[32] = {};
    EXPECT_EQ(db_obj_get_name(q.h, other, sizeof name, name), DB_OK);
    EXPECT_STREQ(name, "other.c");
    tbs_oid_t oid{};
    EXPECT_EQ(db_obj_get_oid(q.h, other, &oid), DB_OK);
    // The nil oid was not stored on the object either.
    EXPECT_NE(std::memcmp(&oid, &nil, sizeof oid), 0);
    // The same transaction goes on; an object keeps its own name and oid.
    EXPECT_EQ(db_obj_set_name(q.h, held, "held.c"), DB_OK);
    EXPECT_EQ(db_obj_set_oid(q.h, held, &taken), DB_OK);
    EXPECT_EQ(db_obj_set_name(q.h, other, "free.c"), DB_OK);
    commit();
    EXPECT_EQ(q.check(), "");
}

// ---- Version trees --------------------------------------------------------------------------------

// Tree requests a client can get wrong are refused, nothing written, and
// the server goes on with the same transaction.
TEST_P(Calls, TreeRequestsTheTreeCannotTakeAreRefused) {
    // The element under test has one branch with two versions; v1 is the latest, and v0 is there
    // to be renumbered wrongly.
    begin();
    const tbs_dbid_t e = mk_elem(), b = mk_main(e), v0 = mk_ver(b), v1 = mk_ver(b);
    // These exist as objects but hang on no tree. Their dbids are valid, so the refusals below
    // come from the state of the tree and not from a missing object.
    const tbs_dbid_t loose_ver = make(QIB_MTYPE_VERSION), loose_bra = make(QIB_MTYPE_BRANCH);
    const tbs_dbid_t new_bra = make(QIB_MTYPE_BRANCH), new_ver = make(QIB_MTYPE_VERSION);
    const tbs_dbid_t label_type = make(LABEL_TYPE, "REL");
    // The locked version lives on an element of its own, so the lock cannot be what refuses the
    // requests on the other tree.
    const tbs_dbid_t held_ver = mk_ver(mk_main(mk_elem()));
    const qib_lock_info_t no_names{};
    ASSERT_EQ(db_obj_set_lock(q.h, held_ver, &no_names, 0x1000000u), DB_OK);
    const tbs_timeval_t t{0, 0};
    const struct {
        const char* what;
        std::function<int()> request;
    } cases[] = {
        {"sprout from a version on no branch",
         [&] { return db_ver_sprout_branch(q.h, loose_ver, new_bra); }},
        {"sprout from a version locked against sprouting",
         [&] { return db_ver_sprout_branch(q.h, held_ver, new_bra); }},
        {"append to a branch not sprouted",
         [&] { return db_branch_add_ver(q.h, loose_bra, new_ver, &t); }},
        {"renumber a version not the latest", [&] { return db_ver_set_ver_num(q.h, v0, 7); }},
        {"renumber below the counter", [&] { return db_ver_set_ver_num(q.h, v1, 0); }},
        {"label a version on no branch",
         [&] { return db_label_apply(q.h, label_type, loose_ver); }},
        {"label versions of which one is on no branch",
         [&] {
             // The good version comes first: it must not be labelled before the bad one is
             // noticed.
             const tbs_dbid_t both[2] = {v1, loose_ver};
             return db_label_apply_vers(q.h, label_type, both, 2);
         }},
    };
    for (const auto& c : cases) {
        db_test::output_capture cap;
        EXPECT_EQ(c.request(), DB_FAILED) << c.what;
        EXPECT_THAT(cap.finish(), testing::HasSubstr("Invalid RPC sent for current schema"))
            << c.what;
    }
    // A version on no branch and a branch on no element are answered with DB_OK and 0. That both
    // still read so shows that the refused requests attached neither.
    tbs_dbid_t got = 9;
    std::int32_t next = -1, num = -1;
    EXPECT_EQ(db_ver_get_branch(q.h, new_ver, &got), DB_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(db_branch_get_elem(q.h, new_bra, &got), DB_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(db_branch_get_next_ver_num(q.h, b, &next), DB_OK);
    EXPECT_EQ(db_ver_get_ver_num(q.h, v1, &num), DB_OK);
    // The refused renumberings moved neither the number of v1 nor the counter of its branch.
    EXPECT_EQ(next, num + 1);
    EXPECT_EQ(db_ver_set_ver_num(q.h, v1, next + 3), DB_OK);  // the same transaction goes on
    std::uint32_t token = 0;
    tbs_dbid_t labelled[4] = {};
    int n = -1;
    EXPECT_EQ(db_label_next_vers(q.h, label_type, 0, 0, &token, 4, labelled, &n), DB_OK);
    EXPECT_EQ(n, 0) << "the refused batch labelled none of its versions";
    commit();
    EXPECT_EQ(q.check(), "");
}

// Builds three elements of similar shape and reads the middle one back from every side: numbers,
// predecessors, times, sub-branches and merges.
TEST_P(Calls, BranchesAndVersionsGrowAndReadBack) {
    begin();
    const tbs_dbid_t main_t = make(BRANCH_TYPE, "main"), dev_t = make(BRANCH_TYPE, "dev");
    // Elements around the one under test, with branches of both types.
    const tbs_dbid_t e_before = mk_elem(), bb = mk_main(e_before, main_t);
    const tbs_dbid_t bd = mk_sub(mk_ver(bb), dev_t);
    const tbs_dbid_t e = mk_elem(), b = mk_main(e, main_t);
    std::int32_t next = -1;
    EXPECT_EQ(db_branch_get_next_ver_num(q.h, b, &next), DB_OK);
    // The first number of a new branch is read and not assumed; the numbers expected below are
    // counted from it.
    const std::int32_t first = next;
    const tbs_dbid_t v0 = mk_ver(b, 100), v1 = mk_ver(b, 200);
    EXPECT_EQ(db_branch_get_next_ver_num(q.h, b, &next), DB_OK);
    EXPECT_EQ(next, first + 2);
    // Two sub-branches of the same type leave the same version, which the lookup by type and the
    // scans have to cope with.
    const tbs_dbid_t d1 = mk_sub(v1, dev_t), d2 = mk_sub(v1, dev_t);
    const tbs_dbid_t dv = mk_ver(d1, 300);
    const tbs_dbid_t e_after = mk_elem(), ab = mk_main(e_after, main_t);
    const tbs_dbid_t ad = mk_sub(mk_ver(ab), dev_t);
    // Renumbering to the own number changes nothing; upwards moves the counter.
    EXPECT_EQ(db_ver_set_ver_num(q.h, v1, first + 1), DB_OK);
    EXPECT_EQ(db_branch_get_next_ver_num(q.h, b, &next), DB_OK);
    EXPECT_EQ(next, first + 2);
    // Moving v1 from first + 1 to first + 5 sets the counter to first + 6. The numbers skipped are
    // not given out, and the old one no longer finds a version.
    EXPECT_EQ(db_ver_set_ver_num(q.h, v1, first + 5), DB_OK);
    EXPECT_EQ(db_branch_get_next_ver_num(q.h, b, &next), DB_OK);
    EXPECT_EQ(next, first + 6);
    commit();

    tbs_dbid_t got = 0;
    std::int32_t num = 0;
    EXPECT_EQ(db_elem_get_main_branch(q.h, e, &got), DB_OK);
    EXPECT_EQ(got, b);
    EXPECT_EQ(db_branch_get_elem(q.h, d1, &got), DB_OK);
    EXPECT_EQ(got, e);
    EXPECT_EQ(db_branch_get_pred_ver(q.h, d1, &got), DB_OK);
    EXPECT_EQ(got, v1);
    // A main branch sprouts from no version: that is a normal answer of 0, not a miss.
    EXPECT_EQ(db_branch_get_pred_ver(q.h, b, &got), DB_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(db_branch_get_ver(q.h, b, first + 5, &got), DB_OK);
    EXPECT_EQ(got, v1);
    EXPECT_EQ(db_branch_get_ver(q.h, b, first + 1, &got), DB_NOT_FOUND);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(db_ver_get_ver_num(q.h, v1, &num), DB_OK);
    EXPECT_EQ(num, first + 5);
    EXPECT_EQ(db_ver_get_elem(q.h, dv, &got), DB_OK);
    EXPECT_EQ(got, e);
    EXPECT_EQ(db_ver_get_branch(q.h, dv, &got), DB_OK);
    EXPECT_EQ(got, d1);
    tbs_dbid_t pred = 0;
    // Besides the predecessor, the call tells whether it is on the same branch. For v1 it is v0 on
    // the same branch, so 1; for dv it is v1, from which its branch was sprouted, so 0.
    int ckout = -1, same = -1;
    EXPECT_EQ(db_ver_get_pred_ver(q.h, v1, &pred, &ckout, &same), DB_OK);
    // The values are gathered in one vector so that a failure prints them together.
    EXPECT_EQ(V({pred, static_cast<tbs_dbid_t>(ckout), static_cast<tbs_dbid_t>(same)}),
              V({v0, 0, 1}));
    EXPECT_EQ(db_ver_get_pred_ver(q.h, dv, &pred, &ckout, &same), DB_OK);
    EXPECT_EQ(V({pred, static_cast<tbs_dbid_t>(same)}), V({v1, 0}));

    // Latest, with and without a time.
    int latest = -1;
    EXPECT_EQ(db_branch_get_latest_ver(q.h, b, nullptr, &got, &latest), DB_OK);
    EXPECT_EQ(V({got, static_cast<tbs_dbid_t>(latest)}), V({v1, 1}));
    // The versions were made at 100 and 200. A limit of 150 gives v0, with the flag 0 as it is not
    // the newest; 50 lies before both and gives 0. A time of zero means no limit, as does a null
    // pointer.
    const tbs_timeval_t no_limit{0, 0}, mid{150, 0}, before{50, 0};
    EXPECT_EQ(db_branch_get_latest_ver(q.h, b, &no_limit, &got, nullptr), DB_OK);
    EXPECT_EQ(got, v1);
    EXPECT_EQ(db_branch_get_latest_ver(q.h, b, &mid, &got, &latest), DB_OK);
    EXPECT_EQ(V({got, static_cast<tbs_dbid_t>(latest)}), V({v0, 0}));
    EXPECT_EQ(db_branch_get_latest_ver(q.h, b, &before, &got, &latest), DB_OK);
    EXPECT_EQ(V({got, static_cast<tbs_dbid_t>(latest)}), V({0, 0}));

    // Sub-branches and scans.
    EXPECT_EQ(db_branch_lookup_sub_branch(q.h, b, dev_t, &got), DB_OK);
    EXPECT_EQ(got, d1);
    EXPECT_EQ(db_branch_lookup_sub_branch(q.h, b, main_t, &got), DB_NOT_FOUND);
    EXPECT_EQ(got, 0u);
    // Batches of one force the scan to stop and go on from its token after each entry, where a
    // wrong position would show as a lost or repeated one.
    auto by = [&](auto next_fn) {
        return scan(1, [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* count) {
            return next_fn(t, n, out, count);
        });
    };
    EXPECT_EQ(by([&](auto t, int n, auto out, auto c) {
                  return db_branch_next_vers(q.h, b, t, n, out, c);
              }),
              V({v0, v1}));
    EXPECT_EQ(by([&](auto t, int n, auto out, auto c) {
                  return db_ver_next_sub_branches(q.h, v1, t, n, out, c);
              }),
              V({d1, d2}));
    EXPECT_EQ(by([&](auto t, int n, auto out, auto c) {
                  return db_branch_next_sub_branches(q.h, b, t, n, out, c);
              }),
              V({d1, d2}));
    EXPECT_EQ(by([&](auto t, int n, auto out, auto c) {
                  return db_branch_next_named_branches(q.h, 0, e, t, n, out, c);
              }),
              V({b, d1, d2}));
    EXPECT_EQ(by([&](auto t, int n, auto out, auto c) {
                  return db_branch_next_named_branches(q.h, dev_t, e, t, n, out, c);
              }),
              V({d1, d2}));
    // Without type and element, the branches come grouped by type, and within a type in the order
    // they were made. The three batch sizes put the breaks between calls at different places, and
    // the result must not change.
    for (int batch : {1, 2, 3}) {
        EXPECT_EQ(scan(batch,
                       [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* count) {
                           return db_branch_next_named_branches(q.h, 0, 0, t, n, out, count);
                       }),
                  V({bb, b, ab, bd, d1, d2, ad}))
            << batch;
    }
    // Merges: a branch is merged into itself; into its sub-branch sprouted
    // from its latest version too.
    tbs_dbid_t arrow = 9;
    const tbs_dbid_t hltype = main_t;  // no arrows of any type exist
    EXPECT_EQ(db_branch_find_merge(q.h, hltype, b, b, &arrow), DB_OK);
    EXPECT_EQ(arrow, 0u);
    EXPECT_EQ(db_branch_find_merge(q.h, hltype, b, d1, &arrow), DB_OK);
    // The other direction is no merge: b does not contain dv, which was made on d1.
    EXPECT_EQ(db_branch_find_merge(q.h, hltype, d1, b, &arrow), DB_NOT_FOUND);
    db_end_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

// Each list call has its own limit on the entries handled. It reports the number done in count and
// leaves the arrays beyond it alone.
TEST_P(Calls, ListCallsStopAtTheirLimitsAndReadCrdesOnlyWhereTheFirstHasOne) {
    begin();
    const tbs_dbid_t main_t = make(BRANCH_TYPE, "main");
    V elems, branches, vers;
    // Sixty lies just above the limit of 50 that some of the calls have, so both the last entry
    // done and the first one left out can be seen.
    for (int i = 0; i < 60; ++i) {
        elems.push_back(mk_elem());
        branches.push_back(mk_main(elems.back(), main_t));
        vers.push_back(mk_ver(branches.back()));
    }
    // crde values: element i names element i+1 (the last none).
    db::by_schema(q.h->schema_version, [&](auto s) {
        // The loop runs from 1 to 58, which leaves element 0 without a value on purpose: the first
        // entry of a list decides whether the values are read at all.
        for (int i = 1; i < 59; ++i)
            db__elem_set_crde<decltype(s)>(q.h, elems[i], static_cast<std::int32_t>(elems[i + 1]));
    });
    commit();
    // The 7 and -7 are markers for entries that a call does not reach.
    V got(60, 7);
    std::vector<std::int32_t> crdes(60, -7), crdes2(60, -7);
    int count = -1;
    // Element 0 has no crde: entries 1..49 are 0 whatever their elements hold.
    ASSERT_EQ(
        db_branch_get_elems_crdes(q.h, 1, branches.data(), 60, got.data(), crdes.data(), &count),
        DB_OK);
    // The list was cut at 50 without an error, so a caller has to look at the count and ask again
    // for the rest.
    EXPECT_EQ(count, 50);
    EXPECT_EQ(V(got.begin(), got.begin() + 50), V(elems.begin(), elems.begin() + 50));
    EXPECT_EQ(got[50], 7u);
    EXPECT_EQ(std::vector<std::int32_t>(crdes.begin(), crdes.begin() + 50),
              std::vector<std::int32_t>(50, 0));
    EXPECT_EQ(crdes[50], -7);
    // From element 1 on the values are read.
    ASSERT_EQ(db_branch_get_elems_crdes(q.h, 1, branches.data() + 1, 59, got.data(), crdes.data(),
                                        &count),
              DB_OK);
    EXPECT_EQ(count, 50);
    // This list starts at branch 1, so entry 0 belongs to element 1, whose value names element 2.
    EXPECT_EQ(crdes[0], static_cast<std::int32_t>(elems[2]));
    EXPECT_EQ(crdes[1], static_cast<std::int32_t>(elems[3]));
    // Without the flag: a hundred allowed, crdes all 0.
    ASSERT_EQ(db_branch_get_elems_crdes(q.h, 0, branches.data() + 1, 59, got.data(), crdes.data(),
                                        &count),
              DB_OK);
    EXPECT_EQ(count, 59);
    EXPECT_EQ(crdes[0], 0);
    // Two values per version: the first is read from its element, the second from the element
    // which the first one names. For version 1 that gives elements 2 and 3.
    ASSERT_EQ(db_ver_get_elems_crdes(q.h, vers.data() + 1, 59, got.data(), crdes.data(),
                                     crdes2.data(), &count),
              DB_OK);
    EXPECT_EQ(count, 50);
    EXPECT_EQ(got[0], elems[1]);
    EXPECT_EQ(crdes[0], static_cast<std::int32_t>(elems[2]));
    EXPECT_EQ(crdes2[0], static_cast<std::int32_t>(elems[3]));
    // Entry 8 of a list that starts at version 1 is version 9, and its element names element 10.
    EXPECT_EQ(crdes[57 - 49], static_cast<std::int32_t>(elems[10]));
    V types(60, 7);
    // The branch types stop at 50 too, while the plain element list below takes all 60.
    ASSERT_EQ(db_ver_get_branch_types(q.h, vers.data(), 60, types.data(), &count), DB_OK);
    EXPECT_EQ(count, 50);
    EXPECT_EQ(V(types.begin(), types.begin() + 50), V(50, main_t));
    EXPECT_EQ(types[50], 7u);
    ASSERT_EQ(db_ver_get_elems(q.h, vers.data(), 60, got.data(), &count), DB_OK);
    EXPECT_EQ(count, 60);
    EXPECT_EQ(got, elems);
    // A negative length is an empty list.
    EXPECT_EQ(db_ver_get_elems(q.h, vers.data(), -1, got.data(), &count), DB_OK);
    EXPECT_EQ(count, 0);
    db_end_trans(q.h);
}

// ---- File status, object scans, view information ----------------------------------------------

TEST_P(Calls, FileStatusBlocksAndTheViewInformationOfAnObject) {
    // times[1] stays zero, since the record has no place for it and a block with it set is
    // refused, as the end of the test shows.
    tbs_fstat_db_t fs{};
    fs.kind = 1;
    fs.mode = 0644;
    fs.nlink = 1;
    fs.owner = CREDUTL_SID_NOBODY;
    fs.group = CREDUTL_SID_NOBODY;
    fs.size = 1234;
    fs.times[0] = {11, 0};
    fs.times[2] = {13, 0};
    const tbs_dbid_t view = 0x20000333;
    begin();
    const tbs_dbid_t e = mk_elem(), b = mk_main(e), v = mk_ver(b);
    const tbs_dbid_t e2 = mk_elem(), b2 = mk_main(e2);
    EXPECT_EQ(db_obj_set_fstat_db(q.h, v, &fs), DB_OK);
    // Only e2 gets a checkout in the view, so that e serves as the element without one.
    checkout(b2, view, 1);
    commit();

    tbs_fstat_db_t got{};
    // The bytes are filled with 0x5a first, so the comparison shows that a miss overwrites the
    // block with the empty one.
    std::memset(&got, 0x5a, sizeof got);
    EXPECT_EQ(db_obj_get_fstat_db(q.h, e, &got), DB_NOT_FOUND);
    // The empty block is zero but for owner and group, which hold the identity for nobody.
    tbs_fstat_db_t empty{};
    empty.owner = CREDUTL_SID_NOBODY;
    empty.group = CREDUTL_SID_NOBODY;
    EXPECT_EQ(std::memcmp(&got, &empty, sizeof got), 0);
    EXPECT_EQ(db_obj_get_fstat_db(q.h, v, &got), DB_OK);
    EXPECT_EQ(got.size, 1234);
    EXPECT_EQ(got.mode, 0644u);
    EXPECT_EQ(got.times[2].tv_sec, 13);

    tbs_oid_t oid{};
    qib_mtype_t m = 0;
    tbs_dbid_t el = 0;
    tbs_fstat_db_t ofs{}, efs{};
    int co = -1;
    // With the flag set, two status blocks are returned: that of the object and that of its
    // element. The version has the one stored above; its element has none and gets the empty
    // block.
    EXPECT_EQ(db_obj_get_view_info(q.h, v, 1, view, &oid, &m, &el, &ofs, &efs, &co), DB_OK);
    EXPECT_EQ(m, QIB_MTYPE_VERSION);
    EXPECT_EQ(el, e);
    EXPECT_EQ(ofs.size, 1234);
    EXPECT_EQ(std::memcmp(&efs, &empty, sizeof efs), 0);
    EXPECT_EQ(co, 0);  // only elements are examined
    // With the flag 0 the status blocks are not wanted, and their pointers may be null.
    EXPECT_EQ(db_obj_get_view_info(q.h, e2, 0, view, &oid, &m, &el, nullptr, nullptr, &co), DB_OK);
    EXPECT_EQ(el, e2);
    EXPECT_EQ(co, 1);
    // The same element reads as not checked out when no view is named, so the answer holds for one
    // view and not for the element in general.
    EXPECT_EQ(db_obj_get_view_info(q.h, e2, 0, 0, &oid, &m, &el, nullptr, nullptr, &co), DB_OK);
    EXPECT_EQ(co, 0);
    EXPECT_EQ(db_obj_get_view_info(q.h, e, 0, view, &oid, &m, &el, nullptr, nullptr, &co), DB_OK);
    EXPECT_EQ(co, 0);
    // For a branch, the element returned is the one it belongs to.
    EXPECT_EQ(db_obj_get_view_info(q.h, b, 1, 0, &oid, &m, &el, &ofs, &efs, &co), DB_OK);
    EXPECT_EQ(el, e);
    db_end_trans(q.h);

    // The members the record does not keep are refused, nothing stored.
    begin();
    tbs_fstat_db_t bad = fs;
    bad.times[1] = {1, 0};
    // Keeps the message of the refusal out of the test's output; its text is not checked here.
    db_test::output_capture cap;
    EXPECT_EQ(db_obj_set_fstat_db(q.h, e, &bad), DB_FAILED);
    cap.finish();
    // The element still has no status, although the refusal came in a transaction that then
    // commits.
    EXPECT_EQ(db_obj_get_fstat_db(q.h, e, &got), DB_NOT_FOUND);
    commit();
    EXPECT_EQ(q.check(), "");
}

// A listing of one change-management kind from its object records, in
// place of the module that keeps their own records.
template <qib_mtype_t M>
void list_kind(db_handle* h, qib_mtype_t, db_cursor** c, int n, tbs_dbid_t* out, int* count) {
    // The kind is a template argument, so each one has a function of its own with the signature
    // that the list table takes. The kind passed in the call is ignored.
    db__obj_really_next_objs_80(h, M, c, n, out, count);
}
// The same for the records of schema 54, which need their own scan function.
template <qib_mtype_t M>
void list_kind_54(db_handle* h, qib_mtype_t, db_cursor** c, int n, tbs_dbid_t* out, int* count) {
    db__obj_really_next_objs_54(h, M, c, n, out, count);
}

TEST_P(Calls, TheObjectScanTranslatesTheOlderChangeManagementKinds) {
    using db_test::scoped_kind_list;
    // Each entry gives the schema, the stored kind and the function to list it. The kinds are
    // those the objects below are stored as under schema 80: 36, 38, 35 and 41.
    scoped_kind_list f{80, 36, list_kind<36>}, a{80, 38, list_kind<38>}, c{80, 35, list_kind<35>},
        bl{80, 41, list_kind<41>};
    // Schema 54 keeps the older kinds themselves.
    scoped_kind_list acts{54, 28, list_kind_54<28>}, cpts{54, 33, list_kind_54<33>};
    const bool s80 = GetParam() == DB_SCHEMA_80;
    begin();
    const tbs_dbid_t t34 = make(ACTIVITY_TYPE, "a"), t55 = make(ACTIVITY_TYPE, "f"),
                     t61 = make(ACTIVITY_TYPE, "c");
    // The indexes decide how schema 80 stores the objects made next: 34 gives kind 38, 55 gives 36
    // and 61 gives 35.
    ASSERT_EQ(db_set_wk_obj(q.h, 34, t34), DB_OK);
    ASSERT_EQ(db_set_wk_obj(q.h, 55, t55), DB_OK);
    ASSERT_EQ(db_set_wk_obj(q.h, 61, t61), DB_OK);
    // The kinds are mixed in the order of creation, so that a listing kind by kind differs from a
    // listing in record order.
    const tbs_dbid_t act1 = make(28, "act1", t34), fold = make(28, "f1", t55),
                     act2 = make(28, "act2", t34), comp = make(28, "c1", t61);
    V cps;
    for (int i = 0; i < 5; ++i) cps.push_back(make(33, ("cp" + std::to_string(i)).c_str()));
    commit();
    auto all_of = [&](qib_mtype_t m, int batch) {
        // A batch of two makes the scan of kind 28 go on from its token while it passes from one
        // stored kind to the next.
        return scan(batch, [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* count) {
            return db_next_objs(q.h, m, t, n, out, count);
        });
    };
    // Schema 80: one kind after the other (components, folders, activities);
    // schema 54: the plain scan of the stored kind.
    EXPECT_EQ(all_of(28, 2), s80 ? V({comp, fold, act1, act2}) : V({act1, fold, act2, comp}));
    EXPECT_EQ(all_of(33, 2), cps);
    // A token of the translated scan keeps to the translated kind.
    std::uint32_t token = 0;
    tbs_dbid_t out[2];
    int count = 0;
    ASSERT_EQ(db_next_objs(q.h, 33, &token, 2, out, &count), DB_OK);
    EXPECT_NE(token, 0u);
    ASSERT_EQ(db_next_objs(q.h, QIB_MTYPE_FILE_ELEM, &token, 2, out, &count), DB_OK);
    EXPECT_EQ(V(out, out + count), V({cps[2], cps[3]}));
    // Four of the five checkpoints have been read, so the scan is still open and is closed by
    // hand.
    EXPECT_EQ(db_cursor_close(q.h, &token), DB_OK);
    db_end_trans(q.h);
}

// ---- Containers and types ---------------------------------------------------------------------

TEST_P(Calls, ContainersCountTheirVersionsAndGoWithTheLast) {
    // A container lives as long as some version refers to it. The test moves two versions in and
    // out and watches by pathname when a container goes.
    begin();
    const tbs_dbid_t e = mk_elem(), b = mk_main(e), v = mk_ver(b), w = mk_ver(b);
    tbs_dbid_t a = 0, c = 0, got = 9;
    ASSERT_EQ(db_container_create(q.h, "p/a", &a), DB_OK);
    ASSERT_EQ(db_container_create(q.h, "p/b", &c), DB_OK);
    // A version without a container is a miss, and the output is cleared.
    EXPECT_EQ(db_ver_get_container(q.h, v, &got), DB_NOT_FOUND);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(db_ver_set_container(q.h, v, a), DB_OK);
    EXPECT_EQ(db_ver_set_container(q.h, v, c), DB_OK);  // a had only v: it goes
    EXPECT_EQ(db_container_lookup(q.h, "p/a", &got), DB_NOT_FOUND);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(db_container_lookup(q.h, "p/b", &got), DB_OK);
    EXPECT_EQ(got, c);
    // Were this handled as a release followed by a new reference, the count would reach zero on
    // the way and the container would go, with v as its one version.
    EXPECT_EQ(db_ver_set_container(q.h, v, c), DB_OK);  // the same again: nothing
    EXPECT_EQ(db_ver_set_container(q.h, w, c), DB_OK);
    // Container 0 takes the version out. The container stays, because v still refers to it.
    EXPECT_EQ(db_ver_set_container(q.h, w, 0), DB_OK);
    EXPECT_EQ(db_container_lookup(q.h, "p/b", &got), DB_OK);  // v still holds it
    EXPECT_EQ(db_ver_get_container(q.h, v, &got), DB_OK);
    EXPECT_EQ(got, c);
    // A new pathname keeps the dbid, and the old pathname stops leading to it.
    EXPECT_EQ(db_container_set_pname(q.h, c, "p/c"), DB_OK);
    EXPECT_EQ(db_container_lookup(q.h, "p/c", &got), DB_OK);
    EXPECT_EQ(got, c);
    EXPECT_EQ(db_container_lookup(q.h, "p/b", &got), DB_NOT_FOUND);
    // The last version leaves, so the container is deleted with it, and its dbid is missing from
    // then on.
    EXPECT_EQ(db_ver_set_container(q.h, v, 0), DB_OK);
    EXPECT_EQ(db_container_lookup(q.h, "p/c", &got), DB_NOT_FOUND);
    EXPECT_EQ(db_container_get_pname(q.h, c, 8, reinterpret_cast<char*>(&got)), DB_NO_SUCH_DBID);
    commit();
    EXPECT_EQ(q.check(), "");
}

// A container pathname lies under the pools: one the database's own export
// could not load again (absolute, empty, with a ".." component) is refused
// (message 87, result 1) with nothing stored, and the transaction goes on.
TEST_P(Calls, ContainerPathnamesOutsideThePoolsAreRefused) {
    begin();
    tbs_dbid_t kept = 0;
    // This container is the target of the refused renames and must still have its pathname at the
    // end.
    ASSERT_EQ(db_container_create(q.h, "s/1/kept", &kept), DB_OK);
    const char* const refused[] = {"/s/1/x", "/", "", "..", "../x", "s/../x", "s/1/.."};
    // Creation and renaming have to refuse the same names. The marker 77 shows that no dbid was
    // given out, and the lookup that none of the names was stored.
    for (const char* pname : refused) {
        tbs_dbid_t made = 77;
        db_test::output_capture cap;
        EXPECT_EQ(db_container_create(q.h, pname, &made), DB_FAILED) << pname;
        EXPECT_EQ(made, 77u) << pname;
        EXPECT_EQ(db_container_set_pname(q.h, kept, pname), DB_FAILED) << pname;
        EXPECT_THAT(cap.finish(), HasSubstr("Invalid RPC sent for current schema")) << pname;
        tbs_dbid_t got = 9;
        EXPECT_EQ(db_container_lookup(q.h, pname, &got), DB_NOT_FOUND) << pname;
    }
    {
        db_test::output_capture cap;
        // A null pathname is refused like an empty one. As kept is also the output here, the
        // comparison at the end relies on the refusal not writing to it.
        EXPECT_EQ(db_container_create(q.h, nullptr, &kept), DB_FAILED);
        (void)cap.finish();
    }
    // Names that only look like the refused ones are pool names.
    for (const char* pname : {"s/..x", "s/x..", "...", "s//x", "s/1/"}) {
        // Two dots are refused only as a whole component, so "..x" and "x.." pass, as does "...".
        // A doubled or trailing slash is no reason for refusal either.
        tbs_dbid_t made = 0;
        EXPECT_EQ(db_container_create(q.h, pname, &made), DB_OK) << pname;
    }
    tbs_dbid_t got = 0;
    // The first container still has its pathname after seven refused renames.
    EXPECT_EQ(db_container_lookup(q.h, "s/1/kept", &got), DB_OK);
    EXPECT_EQ(got, kept);
    commit();
    EXPECT_EQ(q.check(), "");
}

TEST_P(Calls, SupertypesKeepTheirOrderAndAttributeTypesAttach) {
    begin();
    const tbs_dbid_t t = make(BRANCH_TYPE, "t"), a = make(BRANCH_TYPE, "a"),
                     b = make(BRANCH_TYPE, "b");
    const tbs_dbid_t at = make(ATTR_TYPE, "attr");
    // The reverse of the order in which a and b were made, so a list sorted by dbid would not
    // pass.
    const tbs_dbid_t order[] = {b, a};
    EXPECT_EQ(db_type_set_supertypes(q.h, t, order, 2), DB_OK);
    // Reads the list one entry at a time, so the order must also hold across calls.
    auto supers = [&] {
        return scan(1, [&](std::uint32_t* tok, int n, tbs_dbid_t* out, int* count) {
            return db_type_next_supertypes(q.h, t, tok, n, out, count);
        });
    };
    EXPECT_EQ(supers(), V({b, a}));
    // One good dbid before a missing one: the list as a whole is answered with the missing-dbid
    // result.
    const tbs_dbid_t missing[] = {a, 0x1ff00000};
    EXPECT_EQ(db_type_set_supertypes(q.h, t, missing, 2), DB_NO_SUCH_DBID);
    // An empty list, for which the pointer may be null, removes the supertypes.
    EXPECT_EQ(db_type_set_supertypes(q.h, t, nullptr, 0), DB_OK);
    EXPECT_EQ(supers(), V{});
    EXPECT_EQ(db_type_add_attr_type(q.h, t, at), DB_OK);
    EXPECT_EQ(db_type_drop_attr_type(q.h, t, at), DB_OK);
    // A missing attribute type is an error, whereas dropping one that exists but is not attached
    // succeeds.
    EXPECT_EQ(db_type_add_attr_type(q.h, t, 0x1ff00000), DB_NO_SUCH_DBID);
    EXPECT_EQ(db_type_drop_attr_type(q.h, t, at), DB_OK);  // not attached: nothing to do
    EXPECT_EQ(db_type_set_info(q.h, t, 1, 2, ""), DB_OK);
    commit();
    std::int32_t i1 = 0, i2 = 0;
    // The buffer starts with text, so an empty manager name has to be written as an empty string
    // and not just skipped.
    char buf[8] = "xyz";
    EXPECT_EQ(db_type_get_info(q.h, t, &i1, &i2, sizeof buf, buf), DB_OK);
    EXPECT_EQ(V({static_cast<tbs_dbid_t>(i1), static_cast<tbs_dbid_t>(i2)}), V({1, 2}));
    EXPECT_STREQ(buf, "");
    db_end_trans(q.h);
    EXPECT_EQ(q.check(), "");
}

// ---- Labels ----------------------------------------------------------------------------------------

TEST_P(Calls, LabelsAreFoundByElementBranchOrEverywhere) {
    // The element e has two labelled versions, one on its main branch and one on a sub-branch, so
    // that the scope of a lookup makes a difference to what it finds.
    begin();
    const tbs_dbid_t l1 = make(LABEL_TYPE, "REL1"), l2 = make(LABEL_TYPE, "REL2");
    const tbs_dbid_t e = mk_elem(), b = mk_main(e), v0 = mk_ver(b), v1 = mk_ver(b);
    const tbs_dbid_t d = mk_sub(v1), dv = mk_ver(d);
    // An element with a branch but no version, as the case in which a lookup has nothing to find.
    const tbs_dbid_t bare = mk_elem();
    mk_main(bare);
    // An element whose only labelled version is checked out.
    const tbs_dbid_t ce = mk_elem(), cb = mk_main(ce);
    mk_ver(cb);
    const tbs_dbid_t co = checkout(cb, 0x20000444, 1);
    EXPECT_EQ(db_label_apply(q.h, l2, co), DB_OK);
    EXPECT_EQ(db_label_apply(q.h, l1, v1), DB_OK);
    EXPECT_EQ(db_label_apply(q.h, l2, v1), DB_OK);
    const tbs_dbid_t two[] = {dv};
    EXPECT_EQ(db_label_apply_vers(q.h, l1, two, 1), DB_OK);
    // An empty list of versions is accepted, with a null pointer too.
    EXPECT_EQ(db_label_apply_vers(q.h, l2, nullptr, 0), DB_OK);
    EXPECT_EQ(db_label_apply(q.h, l1, 0x1ff00000), DB_NO_SUCH_DBID);
    // A miss leaves no label behind: not of a missing type, not on the
    // versions before a missing one.
    EXPECT_EQ(db_label_apply(q.h, 0x1ff00001, v0), DB_NO_SUCH_DBID);
    const tbs_dbid_t l3 = make(LABEL_TYPE, "REL3");
    // v0 stands before a missing version. It must end up without the label, although it could have
    // been labelled itself.
    const tbs_dbid_t then_missing[] = {v0, 0x1ff00002};
    EXPECT_EQ(db_label_apply_vers(q.h, l3, then_missing, 2), DB_NO_SUCH_DBID);
    EXPECT_EQ(db_label_apply_vers(q.h, 0x1ff00003, then_missing, 1), DB_NO_SUCH_DBID);
    commit();
    {
        std::uint32_t t0 = 0;
        tbs_dbid_t none[2] = {};
        int n0 = -1;
        // None of the failed calls left anything on v0, even though the transaction around them
        // was committed.
        EXPECT_EQ(db_ver_next_labels(q.h, v0, &t0, 2, none, &n0), DB_OK);
        EXPECT_EQ(n0, 0);
        EXPECT_EQ(t0, 0u);
    }

    tbs_dbid_t got = 0;
    int more = -1;
    // The last output tells whether the scope holds further versions with the label. l2 is on v1
    // alone, so 0; l1 is on v1 and dv, so v1 is given with 1.
    EXPECT_EQ(db_label_lookup(q.h, l2, e, 0, &got, &more), DB_OK);
    EXPECT_EQ(V({got, static_cast<tbs_dbid_t>(more)}), V({v1, 0}));
    EXPECT_EQ(db_label_lookup(q.h, l1, e, 0, &got, &more), DB_OK);
    EXPECT_EQ(V({got, static_cast<tbs_dbid_t>(more)}), V({v1, 1}));
    // A branch may be passed in place of an element. It narrows the search to its own versions, so
    // dv is the single hit.
    EXPECT_EQ(db_label_lookup(q.h, l1, d, 0, &got, &more), DB_OK);
    EXPECT_EQ(V({got, static_cast<tbs_dbid_t>(more)}), V({dv, 0}));
    // A miss leaves both outputs alone here, unlike the lookups that set the dbid to 0.
    got = 77;
    more = 77;
    EXPECT_EQ(db_label_lookup(q.h, l1, bare, 0, &got, &more), DB_NOT_FOUND);
    EXPECT_EQ(V({got, static_cast<tbs_dbid_t>(more)}), V({77, 77}));
    // With the flag set, a checked-out version does not count. It is the one labelled version of
    // this element, so nothing is found; without the flag it is.
    EXPECT_EQ(db_label_lookup(q.h, l2, ce, 1, &got, &more), DB_NOT_FOUND);
    EXPECT_EQ(db_label_lookup(q.h, l2, ce, 0, &got, &more), DB_OK);
    EXPECT_EQ(got, co);
    auto each = [&](auto fn) {
        return scan(1, [&](std::uint32_t* t, int n, tbs_dbid_t* out, int* count) {
            return fn(t, n, out, count);
        });
    };
    EXPECT_EQ(each([&](auto t, int n, auto out, auto c) {
                  return db_ver_next_labels(q.h, v1, t, n, out, c);
              }),
              V({l2, l1}));  // the newest label first
    EXPECT_EQ(each([&](auto t, int n, auto out, auto c) {
                  return db_label_next_vers(q.h, l1, 0, 0, t, n, out, c);
              }),
              V({v1, dv}));
    // Restricted to branch b, the scan leaves out dv, which lies on the sub-branch d.
    EXPECT_EQ(each([&](auto t, int n, auto out, auto c) {
                  return db_label_next_vers(q.h, l1, b, 0, t, n, out, c);
              }),
              V({v1}));
    V pairs_v(4), pairs_l(4);
    std::uint32_t token = 0;
    int count = 0;
    // One pair for each label on a version, in two parallel arrays. v1 has two labels and appears
    // twice, the newest label first; dv follows with one.
    EXPECT_EQ(db_elem_next_labelled_vers(q.h, e, &token, 4, pairs_v.data(), pairs_l.data(), &count),
              DB_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(V(pairs_v.begin(), pairs_v.begin() + 3), V({v1, v1, dv}));
    EXPECT_EQ(V(pairs_l.begin(), pairs_l.begin() + 3), V({l2, l1, l1}));
    db_end_trans(q.h);

    begin();
    EXPECT_EQ(db_label_remove(q.h, l1, v1), DB_OK);
    // The removal is already visible within its own transaction: dv is now the one version of e
    // with l1, and no other is announced.
    EXPECT_EQ(db_label_lookup(q.h, l1, e, 0, &got, &more), DB_OK);
    EXPECT_EQ(V({got, static_cast<tbs_dbid_t>(more)}), V({dv, 0}));
    (void)v0;
    commit();
    EXPECT_EQ(q.check(), "");
}

// The lookup for many elements must agree with what was labelled, stop after a hundred, and still
// check every dbid passed in.
TEST_P(Calls, LabelLookupsHandleAHundredElementsPerCall) {
    begin();
    const tbs_dbid_t l = make(LABEL_TYPE, "BL");
    V elems;
    V labelled;
    for (int i = 0; i < 150; ++i) {
        elems.push_back(mk_elem());
        const tbs_dbid_t b = mk_main(elems.back());
        const tbs_dbid_t v = mk_ver(b);
        // Every third element, beginning with number 1, stays without a label. A 0 is noted for
        // it, as the lookup writes 0 for an element without a hit.
        if (i % 3 != 1) {
            EXPECT_EQ(db_label_apply(q.h, l, v), DB_OK);
            labelled.push_back(v);
        } else {
            labelled.push_back(0);
        }
        // Element 3 gets a second labelled version on a sub-branch. The lookup must still give the
        // one on the main branch and raise the flag for more.
        if (i == 3) {  // a second labelled version of element 3
            const tbs_dbid_t s = mk_sub(v);
            EXPECT_EQ(db_label_apply(q.h, l, mk_ver(s)), DB_OK);
        }
    }
    commit();
    // The 5 and -1 mark the slots that the call does not write.
    V versions(150, 5);
    std::vector<int> flags(150, -1);
    int any = 0, count = -1;
    ASSERT_EQ(
        db_label_lookups(q.h, l, elems.data(), 150, 0, versions.data(), &any, flags.data(), &count),
        DB_OK);
    EXPECT_EQ(count, 100);
    EXPECT_EQ(V(versions.begin(), versions.begin() + 100),
              V(labelled.begin(), labelled.begin() + 100));
    EXPECT_EQ(versions[100], 5u);
    // One flag sums up the whole list: it is set because element 3 has more than one hit, which
    // its own entry in flags then points out.
    EXPECT_EQ(any, 1);
    EXPECT_EQ(flags[3], 1);
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], -1);  // nothing found: the slot untouched
    // All 150 are input dbids, so one missing past the hundred gives 8.
    elems[130] = 0x1ff00000;
    EXPECT_EQ(
        db_label_lookups(q.h, l, elems.data(), 150, 0, versions.data(), &any, flags.data(), &count),
        DB_NO_SUCH_DBID);
    // The count is set to 0 on this failure, so that a caller does not take the entries of the
    // earlier call for new ones.
    EXPECT_EQ(count, 0);
    db_end_trans(q.h);
}

// Each test above that belongs to Calls runs once for every schema in the list, and so reads
// GetParam() where the two differ.
INSTANTIATE_TEST_SUITE_P(Schemas, Calls, vt_test::schemas, vt_test::schema_name);
INSTANTIATE_TEST_SUITE_P(Schemas, Checkpoints, ::testing::Values(DB_SCHEMA_54),
                         vt_test::schema_name);

}  // namespace

// Element, hyperlink and label types on fixture qibs at feature levels 6, 7
// and 8: the element meta-type, flag and merge type of an element type and
// its allowed attribute types; the occurrence settings and hyperlinks of a
// hyperlink type; the labelled versions of a label type by scope, the
// existence tests, and the label-type mastership check in a replicated qib
// (warning and flag) and in one that is not (silent); bad input refused
// with nothing written and no transaction or cursor left.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "fixture/scan_drain.h"
#include "fixture/traced_source.h"
#include "qib/eltype.h"
#include "qib/hltype.h"
#include "qib/lbtype.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/obj_master.h"
#include "tbs/status.h"

namespace {

using qib_build::drain;
using qib_build::InfoTest;
using set = std::multiset<tbs_dbid_t>;

// Parameterized by feature level. A case writes its types through b() and q, calls open_handle(),
// then reads them back through h; the mastership case also writes after the handle is open.
class Types : public InfoTest {
protected:
    // Runs body on q's database handle inside one update and requires DB_OK. ASSERT_EQ needs a
    // function that returns void, and on failure it leaves only this helper: the test is marked
    // failed, but its caller goes on.
    template <class F>
    void commit(F&& body) {
        ASSERT_EQ(q->update([&](auto) { return body(q->h); }), DB_OK);
    }
    // Makes an object of meta-type 13, then fills in its type record and its flag word in a single
    // update. The merge type and the info flag both travel in flags, so a case picks them by the
    // bits it passes.
    tbs_dbid_t eltype(const std::string& name, std::int32_t elem_mtype, std::uint32_t flags) {
        const tbs_dbid_t t = b().type(13, name);
        commit([&](db_handle* dh) {
            const int r = db_type_set_info(dh, t, 9, elem_mtype, "text_file_delta");
            // The flags are written only if the type record was, and the first error is the one
            // commit() sees.
            return r != DB_OK ? r : db_obj_set_info(dh, t, flags);
        });
        return t;
    }
};

TEST_P(Types, ElementTypeRecordFlagMergeTypeAndAllowedAttributeTypes) {
    // Merge type 2 in bits 9 and 10, and the flag 0x10.
    const tbs_dbid_t file_t = eltype("file", 5, (2u << 9) | ELTYPE_FLAG_INFO);
    const tbs_dbid_t dir_t = eltype("directory", 2, 0);
    // 0x800 is 4 << 9, the bit just above bits 9 and 10. Those two bits are clear here, yet the
    // merge type must be refused below and not read as 0.
    const tbs_dbid_t newer = eltype("newer", 5, 0x800);
    const tbs_dbid_t pri = b().attr_type("Pri");
    const tbs_dbid_t other = b().attr_type("Other");
    std::vector<tbs_dbid_t> many;
    // Nineteen types plus Pri make twenty: two full batches of eight and a rest of four, with Pri
    // in the rest.
    for (int i = 0; i < 19; ++i) many.push_back(b().attr_type("A" + std::to_string(i)));
    commit([&](db_handle* dh) {
        for (tbs_dbid_t a : many)
            if (const int r = db_type_add_attr_type(dh, file_t, a); r != DB_OK) return r;
        // Pri goes in last, after the whole loop, which is what puts it at the end of the list.
        return db_type_add_attr_type(dh, file_t, pri);
    });
    open_handle();
    // 7 is a value that no call here should give, so an output left unwritten would show up.
    std::int32_t word = 7;
    int flag = 7;
    ASSERT_EQ(eltype_get_info(h, file_t, &word, &flag), 0);
    EXPECT_EQ(word, 5);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(eltype_get_info(h, dir_t, &word, &flag), 0);
    EXPECT_EQ(word, 2);
    EXPECT_EQ(flag, 0);
    std::int32_t mtype = 0;
    ASSERT_EQ(eltype_get_elem_mtype(h, dir_t, &mtype), 0);
    EXPECT_EQ(mtype, 2);
    std::int32_t merge = 7;
    ASSERT_EQ(eltype_get_mergetype(h, file_t, &merge), 0);
    EXPECT_EQ(merge, 2);
    capture();
    EXPECT_EQ(eltype_get_mergetype(h, newer, &merge), TBS_ST_ERROR);
    const std::string refused = captured();
    EXPECT_NE(refused.find("Unknown mergetype - possibly set by newer client."),
              std::string::npos)
        << refused;
    // merge still held 2 from the call on file_t, so 0 shows that the refused call cleared it.
    EXPECT_EQ(merge, 0);
    expect_clean();
    // The last one attached comes after the batches of eight.
    EXPECT_EQ(eltype_check_attype(h, file_t, pri), 0);
    // many[0] was attached first and Pri last, so the two lookups cover both ends of the list.
    EXPECT_EQ(eltype_check_attype(h, file_t, many[0]), 0);
    expect_clean();
    capture();
    // Other is a real attribute type that was never attached to file_t, so the refusal comes from
    // the allowed list and not from a wrong meta-type.
    EXPECT_EQ(eltype_check_attype(h, file_t, other), TBS_ST_ERROR);
    const std::string out = captured();
    EXPECT_NE(out.find("Attribute of type \"Other\" is not allowed on element of type \"file\"."),
              std::string::npos)
        << out;
    expect_clean();
    // The arguments' meta-types, each way round.
    capture();
    EXPECT_EQ(eltype_check_attype(h, pri, file_t), TBS_ST_ERROR);
    EXPECT_EQ(eltype_check_attype(h, file_t, 0), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("Operation \"eltype_check_attype\" not supported"),
              std::string::npos);
    EXPECT_NE(error_log().find("Invalid input arguments to \"eltype_check_attype\""),
              std::string::npos);
    expect_clean();
}

TEST_P(Types, BadElementAndHyperlinkTypesAreRefusedWithTheOutputsNone) {
    const tbs_dbid_t hlt = b().type(16, "Merge");
    const tbs_dbid_t elt = eltype("file", 5, ELTYPE_FLAG_INFO);
    open_handle();
    // Three kinds of bad id: an existing object of another meta-type, the null id, and a number
    // far above the ids made here.
    for (tbs_dbid_t bad : {hlt, tbs_dbid_t{0}, tbs_dbid_t{0x7ffffff0}}) {
        SCOPED_TRACE(bad);
        // Set again for each id, so zeros left by the previous round cannot pass for this round's
        // answer.
        std::int32_t word = 7, mtype = 7, merge = 7;
        int flag = 7;
        capture();
        EXPECT_NE(eltype_get_info(h, bad, &word, &flag), 0);
        EXPECT_NE(eltype_get_elem_mtype(h, bad, &mtype), 0);
        EXPECT_NE(eltype_get_mergetype(h, bad, &merge), 0);
        captured();
        EXPECT_EQ(word, 0);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(mtype, 0);
        EXPECT_EQ(merge, 0);
        expect_clean();
    }
    qib_occurs_t first = 7, second = 7;
    capture();
    // The reverse of the loop above: an element type handed to a hyperlink type's operation.
    EXPECT_EQ(hltype_get_occurs(h, elt, &first, &second), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    // Traced under the name of the record's read.
    EXPECT_NE(error_log().find("Operation \"hltype_get_info\" not supported"), std::string::npos);
    expect_clean();
}

TEST_P(Types, HyperlinkTypeSettingsAndHyperlinks) {
    const tbs_dbid_t hlt = b().type(16, "Merge");
    const tbs_dbid_t bare = b().type(16, "Unused");
    ASSERT_EQ(q->update([&](auto) {
                  // 22 and 33 differ so that swapped from and to settings would be noticed.
                  return db_hlink_type_set_info(q->h, hlt, 11, "from text", 22, "to text", 33);
              }),
              DB_OK);
    const tbs_dbid_t main_t = b().brtype("main");
    const tbs_dbid_t e1 = b().element(main_t), e2 = b().element(main_t), e3 = b().element(main_t);
    // The three hyperlinks form a ring, e1 to e2 to e3 to e1, so each element is the from end of
    // one and the to end of another. The scan by type must still give each hyperlink once; the
    // multiset keeps duplicates, so a repeat would fail the comparison.
    const tbs_dbid_t a1 = b().hyperlink(hlt, e1, e2, qib_oid);
    const tbs_dbid_t a2 = b().hyperlink(hlt, e2, e3, qib_oid);
    const tbs_dbid_t a3 = b().hyperlink(hlt, e3, e1, qib_oid);
    open_handle();
    qib_occurs_t first = 0, second = 0;
    ASSERT_EQ(hltype_get_occurs(h, hlt, &first, &second), 0);
    EXPECT_EQ(first, 22);
    EXPECT_EQ(second, 33);
    const auto arrows = [&](tbs_dbid_t t, int batch) {
        return drain(batch, [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
            return hltype_next_hlinks(h, t, c, max, out, n);
        });
    };
    // Three hyperlinks in batches of two need a second, partly filled batch; batches of three are
    // filled exactly, the case where the end of the scan is easiest to get wrong.
    EXPECT_EQ(arrows(hlt, 2), (set{a1, a2, a3}));
    EXPECT_EQ(arrows(hlt, 3), (set{a1, a2, a3}));
    EXPECT_EQ(arrows(bare, 2), set{});
    expect_clean();
    int flag = 7;
    ASSERT_EQ(hltype_hlinks_exist(h, hlt, &flag), 0);
    EXPECT_EQ(flag, 1);
    expect_clean();
    ASSERT_EQ(hltype_hlinks_exist(h, bare, &flag), 0);
    EXPECT_EQ(flag, 0);
    expect_clean();
}

TEST_P(Types, LabelledVersionsByScopeAndTheExistenceTest) {
    const qib_build::tree t = qib_build::standard_tree(b());
    const tbs_dbid_t unused = b().lbtype("UNUSED");
    open_handle();
    const auto vers = [&](tbs_dbid_t lbt, tbs_dbid_t scope) {
        // With room for one id per call, a label type on two versions makes the scan resume from
        // its cursor.
        return drain(1, [&](qib_cursor_h_t* c, int max, tbs_dbid_t* out, int* n) {
            return lbtype_next_objs(h, lbt, scope, 0, c, max, out, n);
        });
    };
    // Scope 0 sets no limit and gives the same two versions as the whole element; scope t.dev
    // keeps devv[1] and drops mainv[2].
    EXPECT_EQ(vers(t.rel1, 0), (set{t.mainv[2], t.devv[1]}));
    EXPECT_EQ(vers(t.rel1, t.elem), (set{t.mainv[2], t.devv[1]}));
    EXPECT_EQ(vers(t.rel1, t.dev), (set{t.devv[1]}));
    EXPECT_EQ(vers(t.rel2, t.main), (set{t.mainv[3]}));
    EXPECT_EQ(vers(unused, 0), set{});
    expect_clean();
    int flag = 7;
    ASSERT_EQ(lbtype_labels_exist(h, t.rel2, &flag), 0);
    EXPECT_EQ(flag, 1);
    expect_clean();
    ASSERT_EQ(lbtype_labels_exist(h, unused, &flag), 0);
    EXPECT_EQ(flag, 0);
    expect_clean();
    // Another meta-type is refused, leaving no cursor.
    qib_cursor_h_t c = nullptr;
    tbs_dbid_t v[2];
    int n = 7;
    capture();
    // c starts null and n at 7, so the checks below show that the refused scan opened no cursor
    // and set the count to 0.
    EXPECT_EQ(lbtype_next_objs(h, t.main_t, 0, 0, &c, 2, v, &n), TBS_ST_ERROR);
    EXPECT_EQ(lbtype_labels_exist(h, t.elem, &flag), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(flag, 0);
    expect_clean();
}

TEST_P(Types, LabelTypeMastershipWarnsAndFlagsOnlyForARemoteMasterInAReplicatedQib) {
    const tbs_dbid_t other = b().object(24, "elsewhere");
    const tbs_dbid_t remote = b().lbtype("REMOTE");
    const tbs_dbid_t local = b().lbtype("LOCAL");
    // PLAIN gets the remote master but not the flag, and LOCAL the flag but this replica as
    // master. Only REMOTE has both, so each condition is tested alone.
    const tbs_dbid_t plain = b().lbtype("PLAIN");
    open_handle();
    tbs_dbid_t here = 0;
    // The replica must exist before the next step, which names it as LOCAL's master.
    grow([&] { here = b().this_replica(0x10000); });
    change([&] {
        int r = DB_OK;
        for (tbs_dbid_t t : {remote, local})
            if ((r = db_obj_set_info(q->h, t, OBJ_FLAG_MOD_MASTER)) != DB_OK) return r;
        if ((r = db_obj_set_master(q->h, remote, other)) != DB_OK) return r;
        if ((r = db_obj_set_master(q->h, plain, other)) != DB_OK) return r;
        return db_obj_set_master(q->h, local, here);
    });
    // Not replicated: free whatever the flags, silently.
    for (tbs_dbid_t t : {remote, local, plain}) {
        int blocked = 7;
        capture();
        EXPECT_EQ(lbtype_check_modmaster(h, t, &blocked), 0);
        EXPECT_EQ(captured(), "");
        EXPECT_EQ(blocked, 0);
        expect_clean();
    }
    // Only the repository's flag word changes here; the label types stay as they were, so any new
    // answer below comes from the qib now being replicated.
    change([&] { return db_obj_set_info(q->h, repository, 0x40); });
    int replicated = 0;
    ASSERT_EQ(map_is_replicated(h, &replicated), 0);
    ASSERT_EQ(replicated, 1);
    struct row {
        tbs_dbid_t type;
        int blocked;
    };
    for (const row& r : {row{remote, 1}, row{local, 0}, row{plain, 0}}) {
        SCOPED_TRACE(r.type);
        int blocked = 7;
        capture();
        EXPECT_EQ(lbtype_check_modmaster(h, r.type, &blocked), 0);
        const std::string out = captured();
        EXPECT_EQ(blocked, r.blocked);
        // Compares two truth values: the warning must appear exactly when the row expects blocked
        // to be 1.
        EXPECT_EQ(out.find("Warning: Label type \"REMOTE\" is of type modmaster and mastered by a "
                           "remote replica.") != std::string::npos,
                  r.blocked == 1)
            << out;
        // For the other two, lacking the warning is not enough: nothing at all may be printed.
        if (r.blocked == 0) {
            EXPECT_EQ(out, "");
        }
        expect_clean();
    }
    int blocked = 7;
    capture();
    EXPECT_EQ(lbtype_check_modmaster(h, 0, &blocked), TBS_ST_ERROR);
    EXPECT_NE(lbtype_check_modmaster(h, 0x7ffffff0, &blocked), 0);
    captured();
    EXPECT_EQ(blocked, 0);
    expect_clean();
}

// A traced failure names the source file of the operation that failed.
TEST_P(Types, TracedFailuresNameTheirSourceFiles) {
    const tbs_dbid_t main_t = b().brtype("main");
    const tbs_dbid_t pri = b().attr_type("Pri");
    open_handle();
    std::int32_t word = 0;
    int flag = 0;
    qib_occurs_t first = 0, second = 0;
    qib_cursor_h_t c = nullptr;
    tbs_dbid_t objs[2];
    int n = 0;
    // Each call gets a branch type or a null id where it needs another type, so all six fail.
    // There are two rows for each subsystem, one per source file, so a trace naming the wrong file
    // of the pair is caught.
    const qib_build::traced_call rows[] = {
        {ELTYPE_SUBSYS, "eltype/eltype.cpp",
         [&] { return eltype_get_info(h, main_t, &word, &flag); }},
        {ELTYPE_SUBSYS, "eltype/eltype_mtype.cpp",
         [&] { return eltype_check_attype(h, main_t, pri); }},
        {HLTYPE_SUBSYS, "hltype/hltype.cpp",
         [&] { return hltype_get_occurs(h, main_t, &first, &second); }},
        {HLTYPE_SUBSYS, "hltype/hltype_scan.cpp",
         [&] { return hltype_next_hlinks(h, main_t, &c, 2, objs, &n); }},
        {LBTYPE_SUBSYS, "lbtype/lbtype.cpp", [&] { return lbtype_check_modmaster(h, 0, &flag); }},
        {LBTYPE_SUBSYS, "lbtype/lbtype_scan.cpp",
         [&] { return lbtype_next_objs(h, main_t, 0, 0, &c, 2, objs, &n); }},
    };
    for (const qib_build::traced_call& r : rows) {
        qib_build::expect_failure_traced_in(r);
        expect_clean();
    }
}

// Runs each case above once per level in qib_build::levels; without an instantiation the TEST_P
// bodies would not run.
INSTANTIATE_TEST_SUITE_P(Levels, Types, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

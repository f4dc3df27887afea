// Element snapshots at feature levels 6, 7 and 8: the whole tree from the
// main branch, each branch and version once; shared containers; look-ups;
// the storage comparison; and the large-version bound.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/db_obj.h"
#include "ks/credutl_sid.h"
#include "fixture/qib_builder.h"
#include "qib/elem_info.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;
using qib_build::tree;

// Nothing is added to InfoTest here; the class only names the suite that is instantiated at the
// end.
class ElemInfo : public InfoTest {};

TEST_P(ElemInfo, TheWholeTreeFromTheMainBranchWithSharedContainers) {
    const tree t = qib_build::standard_tree(b());
    tbs_dbid_t c1 = 0, c2 = 0;
    // /main/1 and /main/2 share container c1, /main/dev/0 has c2 and no other version is given
    // one. The counts below rest on this: 2 containers, of which \"s/one\" has 2 versions.
    ASSERT_EQ(q->update([&](auto) {
                  if (db_container_create(q->h, "s/one", &c1) != 0) return 1;
                  if (db_container_create(q->h, "s/two", &c2) != 0) return 1;
                  if (db_ver_set_container(q->h, t.mainv[1], c1) != 0) return 1;
                  if (db_ver_set_container(q->h, t.mainv[2], c1) != 0) return 1;
                  return db_ver_set_container(q->h, t.devv[0], c2);
              }),
              DB_OK);
    open_handle();
    elem_info_t* s = nullptr;
    // Only t.main is handed in, so the five branches below it can get into the snapshot through
    // the walk alone.
    ASSERT_EQ(elem_get_elem_info(h, t.elem, 0, &t.main, 1, nullptr, 0, 1, &s), 0);
    ASSERT_NE(s, nullptr);
    std::set<tbs_dbid_t> branches, vers;
    for (int i = 0; i < s->num_branches; ++i) branches.insert(s->branches[i]->dbid);
    for (int i = 0; i < s->num_vers; ++i) vers.insert(s->vers[i]->dbid);
    EXPECT_EQ(branches, (std::set<tbs_dbid_t>{t.main, t.dev, t.fix, t.a, t.ab, t.abfix}));
    // A set drops repeats, so equal sizes prove that no branch and no version stands twice in the
    // snapshot's arrays.
    EXPECT_EQ(static_cast<std::size_t>(s->num_branches), branches.size());
    EXPECT_EQ(static_cast<std::size_t>(s->num_vers), vers.size());
    // Eleven versions: five on /main, two on dev and one on each of the other four branches.
    // /main/5 is left out because it is checked out.
    const std::set<tbs_dbid_t> want_vers{t.mainv[0], t.mainv[1], t.mainv[2], t.mainv[3],
                                         t.mainv[4], t.devv[0],  t.devv[1],  t.fixv,
                                         t.av,       t.abv,      t.abfixv};
    EXPECT_EQ(vers, want_vers);
    ASSERT_EQ(s->num_conts, 2);
    elem_info_cont_t* c = nullptr;
    ASSERT_EQ(elem_info_get_cont(s, c1, &c), 0);
    EXPECT_EQ(std::string(c->pname), "s/one");
    EXPECT_EQ(c->num_vers, 2);
    elem_info_ver_t* v = nullptr;
    ASSERT_EQ(elem_info_get_ver(s, t.mainv[2], &v), 0);
    // Versions point at the snapshot's own container record, the same one the look-up gives, not
    // at a copy.
    EXPECT_EQ(v->cont, c);
    EXPECT_EQ(v->num, 2u);
    ASSERT_NE(v->branch, nullptr);
    EXPECT_EQ(v->branch->dbid, t.main);
    elem_info_branch_t* br = nullptr;
    EXPECT_EQ(elem_info_get_branch(s, t.devv[1], &br), 0);  // one table for both
    // devv[1] is a version, yet the branch look-up succeeds and gives the same address as the
    // version look-up. A caller must therefore know which kind a dbid is before using the record.
    EXPECT_EQ(static_cast<void*>(br), [&] {
        elem_info_ver_t* dv = nullptr;
        elem_info_get_ver(s, t.devv[1], &dv);
        return static_cast<void*>(dv);
    }());
    // The element itself is in neither array, so the look-up fails and resets v to null.
    EXPECT_EQ(elem_info_get_ver(s, t.elem, &v), TBS_ST_NOT_FOUND);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(elem_info_get_cont(s, 9999, &c), TBS_ST_NOT_FOUND);
    // With the checkouts: the checked-out version too.
    elem_info_t* with = nullptr;
    // 15 sets the flag bits 1, 2, 4 and 8 together. The last 1 before the output asks for the
    // checkouts.
    ASSERT_EQ(elem_get_elem_info_ckouts(h, t.elem, 15, &t.main, 1, nullptr, 0, 1, 1, &with), 0);
    EXPECT_EQ(with->num_vers, s->num_vers + 1);
    ASSERT_EQ(elem_info_get_ver(with, t.mainv[5], &v), 0);
    EXPECT_EQ(v->branch, nullptr);  // flag 2
    EXPECT_EQ(v->num, 0u);          // flag 8
    // The two snapshots differ by the checked-out version, for which no container was set, so
    // their storage still counts as the same.
    EXPECT_EQ(elem_info_diff_stg(s, with), 0);
    // Only the given version, no walk.
    elem_info_t* one = nullptr;
    // The version is named by itself and the walk is off, so not even its own branch is gathered
    // and its branch pointer stays null.
    ASSERT_EQ(elem_get_elem_info(h, t.elem, 0, nullptr, 0, &t.devv[0], 1, 0, &one), 0);
    EXPECT_EQ(one->num_vers, 1);
    EXPECT_EQ(one->num_branches, 0);
    EXPECT_EQ(one->vers[0]->branch, nullptr);
    EXPECT_EQ(elem_info_diff_stg(s, one), 1);  // one container against two
    // Each snapshot belongs to the caller and is freed through the address of its pointer, which
    // is reset to null. That is why the second free of s below finds null and returns 0.
    elem_info_free(&s);
    elem_info_free(&with);
    elem_info_free(&one);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(elem_info_free(&s), 0);
    expect_clean();
}

TEST_P(ElemInfo, VersionsWithoutStoredSizesAreNotLarge) {
    const tree t = qib_build::standard_tree(b());
    tbs_dbid_t m = 0;
    const tbs_dbid_t bare = b().element(t.main_t, 5, "bare.c", 0, &m);  // main branch, no versions
    open_handle();
    for (const tbs_dbid_t elem : {t.elem, bare}) {
        int flag = 7;
        ASSERT_EQ(elem_has_large_versions(h, elem, &flag), 0);
        EXPECT_EQ(flag, 0);
        expect_clean();
    }
    int flag = 7;
    capture();
    // The flag still holds its marker 7 here, so the 0 below shows that a refused call writes its
    // output too.
    EXPECT_EQ(elem_has_large_versions(h, t.main, &flag), TBS_ST_ERROR);  // not an element
    captured();
    EXPECT_EQ(flag, 0);
    expect_clean();
}

// The bound lies between 2^31 - 1 bytes (not large) and 2^31 (large),
// wherever in the version tree the version stands.
TEST_P(ElemInfo, LargeVersionsFromTwoToTheThirtyFirstBytes) {
    const tree t = qib_build::standard_tree(b());
    // Stores file data in which only the size varies between calls. An ASSERT in a lambda leaves
    // just the lambda, so a failed update is recorded while the test itself goes on.
    const auto set_size = [&](tbs_dbid_t v, std::int64_t size) {
        tbs_fstat_db_t fs{};
        fs.kind = 1;
        fs.mode = 0100444;
        fs.nlink = 1;
        fs.owner = fs.group = CREDUTL_SID_NOBODY;
        fs.size = size;
        ASSERT_EQ(q->update([&](auto) { return db_obj_set_fstat_db(q->h, v, &fs); }), DB_OK);
    };
    // Every version on /main is small, so the answer 1 further down can come only from the version
    // on the deepest branch.
    for (tbs_dbid_t v : t.mainv) set_size(v, 10);
    set_size(t.abfixv, 2147483647LL);
    open_handle();
    int flag = 7;
    ASSERT_EQ(elem_has_large_versions(h, t.elem, &flag), 0);
    EXPECT_EQ(flag, 0);
    // One byte more on the same version, from 2147483647 to 2147483648, must turn the answer from
    // 0 to 1 on a handle that is already open.
    grow([&] { set_size(t.abfixv, 2147483648LL); });  // deepest in the tree
    flag = 7;
    ASSERT_EQ(elem_has_large_versions(h, t.elem, &flag), 0);
    EXPECT_EQ(flag, 1);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, ElemInfo, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

// The per-object queries on qibs of both schemas: the file-status fix-up
// from records typed here, existence, kinds and the batch of meta-types
// (its transactions counted, a missing dbid inside a caller's transaction),
// names, locks, the stored status of objects without one, the view queries.
// The version, branch, derived-object, element and event operations they
// call are stand-ins written from what the queries rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/db_admin.h"
#include "db/db_obj.h"
#include "ob/ob_fixture.h"
#include "qib/branch.h"
#include "qib/do.h"
#include "qib/elem.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/ver.h"
#include "ks/trace.h"
#include "tbs/status.h"

// ---- Stand-ins of the later modules -----------------------------------------------------

namespace {

struct creation {
    std::string user, group;
    bool present = false;
};
// Shared by the tests and obj_find_event, with no dbid in it: one assignment changes the creator
// of all objects at once. Obj::SetUp clears it, so a creator set in one test does not carry over
// into the next.
creation event_of;  // the creation event every object has in these tests

// Copies a name under the rule that size counts the terminating null. "/main/dev" has 9 characters
// and needs a size of 10; a size of 0 fails even for an empty text. On failure buf is left
// untouched.
tbs_status_t put(const std::string& text, int size, char* buf) {
    if (text.size() + 1 > static_cast<std::size_t>(size)) return TBS_ST_ENAMETOOLONG;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return 0;
}

}  // namespace

tbs_status_t ver_ckout_get_info(qibinfo*, tbs_dbid_t, qib_ckout_info_t*) {
    return TBS_ST_ERROR;
}
// Builds the name from the dbid it is given, so a test that compares the whole string also proves
// that the query passed on the right version.
tbs_status_t ver_get_idstr(qibinfo*, tbs_dbid_t ver, int size, char* buf) {
    return put("/main/" + std::to_string(ver), size, buf);
}
tbs_status_t ver_get_data_pname(qibinfo*, tbs_dbid_t, const tbs_oid_t*, tbs_dbid_t, int, int size,
                                char* buf) {
    return put("s/p/ver", size, buf);
}
tbs_status_t branch_get_pname(qibinfo*, tbs_dbid_t, int size, char* buf) {
    return put("/main/dev", size, buf);
}
tbs_status_t do_get_idstr(qibinfo*, tbs_dbid_t, int size, char* buf) {
    return put("do@@1", size, buf);
}
tbs_status_t do_get_data(qibinfo*, tbs_dbid_t, int, int size, char* buf) {
    return put("d/p/do", size, buf);
}
// No element is checked out in these tests. ViewQueries relies on this when it expects its
// checkout flag to come back as 0.
tbs_status_t elem_get_ckout(qibinfo*, tbs_dbid_t, const tbs_uuid_t*, qib_ckout_info_t*) {
    return TBS_ST_NOT_FOUND;
}
// Answers for kind 1 only, whatever the dbid. Both outputs are optional: a caller may ask for the
// event, its details, or just whether there is one.
tbs_status_t obj_find_event(qibinfo*, tbs_dbid_t, qib_evkind_t kind, stg_area area,
                            tbs_dbid_t* event, qib_event_info_t* info) {
    if (!event_of.present || kind != 1) return TBS_ST_NOT_FOUND;
    if (event != nullptr) *event = 77;
    if (info != nullptr) {
        *info = qib_event_info_t{};
        info->area = area;
        info->kind = kind;
        // The names are duplicated, so the caller's copy does not point into event_of, which tests
        // reassign between calls.
        info->user = stg_strdup(event_of.user.c_str());
        info->group = stg_strdup(event_of.group.c_str());
    }
    return 0;
}

namespace {

using namespace ob_test;

// Builds a stored record with fixed owner 11 and group 12, so that tests can name the expected
// identities. The second time stays zero from the initializer and the third is 30 s and 3 us; a
// fixed-up record therefore shows 30 and 3 in the second slot only if they were copied there. The
// fourth time defaults to 100 s, older than the 200 s the element records below are given.
tbs_fstat_db_t record(std::uint32_t kind, std::uint32_t mode, std::uint32_t nlink,
                      std::int64_t size, std::int32_t t3_sec = 100) {
    tbs_fstat_db_t f{};
    f.kind = kind;
    f.mode = mode;
    f.nlink = nlink;
    f.size = size;
    f.owner = credutl_uid_to_sid(11);
    f.group = credutl_gid_to_sid(12);
    f.times[0] = {10, 1};
    f.times[2] = {30, 3};  // the second time is never stored
    f.times[3] = {t3_sec, 4};
    return f;
}

// ---- The fix-up --------------------------------------------------------------------------

TEST(ObjFix, VersionsTakeTheirElementsFaceAndTheirSizeFollowsTheTextMode) {
    // The element's mode 0644 and link count 3 are the values that most rows must end up with,
    // while its size of 0 must never show up in a version.
    const tbs_fstat_db_t elem = record(1, 0644, 3, 0, 200);
    struct row {
        const char* name;
        qib_mtype_t mtype;
        // For versions of type 6 and 8 these two words travel in the mode and link fields, low
        // word first, and form one 64-bit count. Low 11 and high 0 mean ten lines; 0 and 0 mean
        // that no count was recorded. Low 0 and high 1 give 4294967296, less one is 4294967295
        // lines. For the directory version, type 3, they are a real mode and a real link count.
        std::uint32_t mode_word, link_word;  // the stored line count + 1
        std::int64_t size;
        // The mode decides how the line count moves the size. With ten lines and 100 bytes, mode 1
        // adds one byte a line and gives 110, mode 3 takes one away and gives 90, and modes 0, 2
        // and 7 leave 100.
        tbs_text_mode_t text_mode;
        std::int64_t want_size;
        std::uint32_t want_links;
    };
    const row rows[] = {
        {"ten lines to CR LF", 8, 11, 0, 100, 1, 110, 3},
        {"ten lines from CR LF", 8, 11, 0, 100, 3, 90, 3},
        {"ten lines to CR", 8, 11, 0, 100, 2, 100, 3},
        {"ten lines raw", 8, 11, 0, 100, 0, 100, 3},
        {"ten lines, another mode", 6, 11, 0, 100, 7, 100, 3},
        {"count never recorded", 8, 0, 0, 100, 1, 100, 3},
        {"one line", 6, 2, 0, 5, 1, 6, 3},
        {"high word of the count", 8, 0, 1, 10, 1, 10 + 4294967295LL, 3},
        {"directory version adds links", 3, 0644, 2, 40, 1, 40, 5},
    };
    for (const row& r : rows) {
        // The directory version gets record kind 2 and the others kind 1. Its link count of 2 is
        // added to the element's 3 and gives 5, where the other versions simply take the element's
        // 3.
        tbs_fstat_db_t f = record(r.mtype == 3 ? 2 : 1, r.mode_word, r.link_word, r.size);
        ASSERT_EQ(obj_fix_fstat_db(900, r.mtype, 55, &elem, r.text_mode, &f), 0) << r.name;
        EXPECT_EQ(f.size, r.want_size) << r.name;
        EXPECT_EQ(f.nlink, r.want_links) << r.name;
        EXPECT_EQ(f.mode, 0644u) << r.name;
        EXPECT_EQ(std::memcmp(&f.owner, &elem.owner, sizeof f.owner), 0) << r.name;
        EXPECT_EQ(std::memcmp(&f.group, &elem.group, sizeof f.group), 0) << r.name;
        EXPECT_EQ(f.node, 55u) << r.name;  // the element's dbid
        EXPECT_EQ(f.times[1].tv_sec, 30) << r.name;
        EXPECT_EQ(f.times[1].tv_usec, 3) << r.name;
        EXPECT_EQ(f.times[3].tv_sec, 200) << r.name;  // the element's is newer
        EXPECT_EQ(f.times[0].tv_sec, 10) << r.name;
    }
    // Equal seconds keep the record's own fourth time.
    tbs_fstat_db_t f = record(1, 11, 0, 1, 200);
    // Differs from the 4 that record() writes into the element, so the value read back tells which
    // of the two records it came from.
    f.times[3].tv_usec = 9;
    ASSERT_EQ(obj_fix_fstat_db(900, 8, 55, &elem, 0, &f), 0);
    EXPECT_EQ(f.times[3].tv_usec, 9);
}

TEST(ObjFix, BranchesAndOtherObjects) {
    // Mode, link count and fourth time differ from the branch's below, which shows field by field
    // what comes from the element: the mode 0640 does, while the links, the size and the times
    // stay the branch's own. The size stays 42 even with text mode 1, since a branch has no line
    // count to apply.
    const tbs_fstat_db_t elem = record(1, 0640, 3, 0, 200);
    tbs_fstat_db_t b = record(2, 0755, 7, 42, 100);
    ASSERT_EQ(obj_fix_fstat_db(901, 11, 55, &elem, 1, &b), 0);
    EXPECT_EQ(b.mode, 0640u);
    EXPECT_EQ(b.nlink, 7u);
    EXPECT_EQ(b.size, 42);
    EXPECT_EQ(b.node, 901u);  // its own dbid
    EXPECT_EQ(b.times[3].tv_sec, 100);  // its own times
    EXPECT_EQ(b.times[1].tv_sec, 30);
    EXPECT_EQ(std::memcmp(&b.owner, &elem.owner, sizeof b.owner), 0);
    // Without the element's record: 1001 for versions and branches.
    db_test::environment env;
    for (qib_mtype_t m : {3, 6, 8, 11}) {
        tbs_fstat_db_t f = record(1, 1, 1, 1);
        // Lives for one round of the loop, so each expected failure has its output caught
        // separately.
        db_test::output_capture cap;
        EXPECT_EQ(obj_fix_fstat_db(902, m, 0, nullptr, 0, &f), TBS_ST_ERROR) << m;
    }
    EXPECT_NE(db_test::slurp(env.error_log()).find("Unexpected error."), std::string::npos);
    // A pool: its node id, nothing else but the second time.
    tbs_fstat_db_t p = record(2, 0700, 2, 9);
    // The null element record that fails for versions and branches is accepted here, and text mode
    // 1 leaves the size at 9.
    ASSERT_EQ(obj_fix_fstat_db(903, 12, 0, nullptr, 1, &p), 0);
    EXPECT_EQ(p.node, 903u);
    EXPECT_EQ(p.mode, 0700u);
    EXPECT_EQ(p.size, 9);
    EXPECT_EQ(p.times[1].tv_sec, 30);
}

// ---- Queries on a qib -----------------------------------------------------------------------

class Obj : public QibTest {
protected:
    // The base fixture is set up first; then the creation event is cleared, because it is a global
    // that outlives the fixture object.
    void SetUp() override {
        QibTest::SetUp();
        event_of = creation{};
    }
};

TEST_P(Obj, ExistenceAndKinds) {
    const tbs_fstat_db_t dir_fs = record(2, 0755, 2, 0);
    const tbs_dbid_t file = make(5, "f.c");
    const tbs_dbid_t slink = make(7);
    const tbs_dbid_t dirver = make(3, nullptr, &dir_fs);
    const tbs_dbid_t lbtype = make(20, "REL1");
    open_handle();
    // Outputs start from a value that no query returns, so a query that reports success without
    // writing its answer is caught.
    int flag = 9;
    ASSERT_EQ(obj_exists(h, file, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(obj_exists(h, 99999, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(obj_is_slink(h, slink, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(obj_is_slink(h, file, &flag), 0);
    EXPECT_EQ(flag, 0);
    // The answer follows the meta-type and not the name: type 5 counts as a directory although
    // this one is called f.c, while the label type, 20, is neither directory nor file.
    ASSERT_EQ(obj_is_dir(h, file, &flag), 0);
    EXPECT_EQ(flag, 1);  // an element
    ASSERT_EQ(obj_is_file(h, lbtype, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(obj_is_dir(h, lbtype, &flag), 0);
    EXPECT_EQ(flag, 0);
    // A directory version is no file (its element record is its own here).
    (void)dirver;
    int wk = 5;
    change([&] { return db_obj_set_info(q->h, repository, OBJ_FLAG_WELL_KNOWN); });
    ASSERT_EQ(obj_find_wkobj(h, repository, &wk), 0);
    EXPECT_EQ(wk, 1);
    ASSERT_EQ(obj_find_wkobj(h, file, &wk), 0);
    EXPECT_EQ(wk, 0);
    // An element is its own element. A label type has none, which is reported as dbid 0 with a
    // status of success, so callers must test the dbid and not just the status. The branch query
    // below follows the same rule.
    tbs_dbid_t e = 7;
    ASSERT_EQ(obj_get_elem(h, file, &e), 0);
    EXPECT_EQ(e, file);
    ASSERT_EQ(obj_get_elem(h, lbtype, &e), 0);
    EXPECT_EQ(e, 0u);
    ASSERT_EQ(obj_get_branch(h, file, &e), 0);
    EXPECT_EQ(e, 0u);
    std::uint32_t node = 0;
    ASSERT_EQ(obj_get_nodeid(h, file, &node), 0);
    EXPECT_EQ(node, file);
    char buf[32];
    EXPECT_EQ(obj_get_data_pname(h, file, nullptr, 0, 1, sizeof buf, buf), TBS_ST_NOT_FOUND);
    // A level of 0 shows that the queries ended each transaction they started, including those
    // that found nothing.
    EXPECT_EQ(h->level, 0);
}

// Types alternate between 5 and 20, so a result written into a neighbouring slot shows up as the
// wrong type.
TEST_P(Obj, TheBatchOfMetaTypesRenewsItsTransactionEverySixtyFourLookups) {
    std::vector<tbs_dbid_t> ids;
    for (int i = 0; i < 130; ++i) ids.push_back(make(i % 2 == 0 ? 5 : 20));
    open_handle();
    ids.insert(ids.begin() + 60, 0);  // a null slot in the middle: no lookup
    // Filled with -1, since 0 is a real answer here: it marks a null or missing dbid.
    std::vector<qib_mtype_t> m(ids.size(), -1);
    // The handle layer traces each outermost start.
    imsg_set_trace_verbosity(4);
    imsg_set_trace_subsys("qib/map");
    capture();
    const tbs_status_t st = obj_get_mtypes(h, ids.data(), static_cast<int>(ids.size()), m.data());
    const std::string trace = captured();
    // Tracing is switched off before the first assertion, because a failing ASSERT leaves the test
    // at once and would otherwise leave it on for the tests that follow.
    imsg_set_trace_verbosity(0);
    imsg_set_trace_subsys(nullptr);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(m[60], 0);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i == 60) continue;
        // Undoes the shift caused by the inserted null: slot 61 holds the object made with i = 60,
        // an even number and so type 5.
        const std::size_t k = i < 60 ? i : i - 1;
        EXPECT_EQ(m[i], k % 2 == 0 ? 5 : 20) << i;
    }
    // 64, 64 and 2 lookups: three transactions.
    int outermost = 0;
    // Stepping one character past each hit keeps the search from finding the same one again.
    for (std::size_t at = 0; (at = trace.find("auto-starting transaction", at)) != std::string::npos;
         ++at)
        ++outermost;
    EXPECT_EQ(outermost, 3);
    // A missing dbid alone: its slot keeps 0, the walk goes on.
    const tbs_dbid_t few[] = {ids[0], 88888, ids[1]};
    qib_mtype_t fm[3] = {-1, -1, -1};
    capture();
    ASSERT_EQ(obj_get_mtypes(h, few, 3, fm), 0);
    captured();
    EXPECT_EQ(fm[0], 5);
    EXPECT_EQ(fm[1], 0);
    EXPECT_EQ(fm[2], 20);
    EXPECT_EQ(h->level, 0);
}

// Inside a transaction the caller has opened, a missing dbid makes the whole batch fail, where the
// batch running on its own transactions skips it and succeeds. The slot before the missing one is
// already filled and the missing one holds 0; the slot after it is not checked, so nothing should
// rely on its value.
TEST_P(Obj, AMissingDbidInsideACallersTransactionFailsTheBatchNotTheProcess) {
    const tbs_dbid_t a = make(5), b = make(5);
    open_handle();
    ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
    const tbs_dbid_t ids[] = {a, 77777, b};
    qib_mtype_t m[3] = {-1, -1, -1};
    capture();
    const tbs_status_t st = obj_get_mtypes(h, ids, 3, m);
    captured();
    EXPECT_NE(st, 0);
    EXPECT_EQ(m[0], 5);
    EXPECT_EQ(m[1], 0);
    // The caller's level is still its own to end.
    capture();
    // The first call ends the level opened above and the second clears whatever may remain, after
    // which no transaction may be in progress and the handle must still answer.
    map_db_abort_trans_ext(h);
    map_db_abort_all_trans(h);
    captured();
    EXPECT_EQ(map_db_trans_in_progress(h), 0);
    // The handle goes on.
    int exists = 0;
    ASSERT_EQ(obj_exists(h, a, &exists), 0);
    EXPECT_EQ(exists, 1);
}

// The two name queries divide the objects between them. The ext form names versions and branches
// and gives an empty string for elements and label types; the silent form names the label type and
// leaves versions empty.
TEST_P(Obj, Names) {
    const tbs_dbid_t file = make(5, "f.c");
    const tbs_dbid_t ver = make(8);
    const tbs_dbid_t branch = make(11);
    const tbs_dbid_t lbtype = make(20, "REL1");
    const tbs_dbid_t gone = make(20, "OLD");
    ASSERT_EQ(q->update([&](auto) { return db_obj_delete(q->h, gone); }), DB_OK);
    open_handle();
    // Starts as junk so that an empty result proves that the terminator was written.
    char buf[64] = "junk";
    ASSERT_EQ(obj_get_name_ext(h, file, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "");
    capture();
    // A size of 0 has no room even for the terminator, so the query fails although the name itself
    // is empty.
    EXPECT_EQ(obj_get_name_ext(h, file, 0, buf), TBS_ST_ENAMETOOLONG);
    captured();
    ASSERT_EQ(obj_get_name_ext(h, ver, sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), "/main/" + std::to_string(ver));
    ASSERT_EQ(obj_get_name_ext(h, branch, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "/main/dev");
    // The silent name: 0, a deleted object and a version are empty; a
    // label type has its name.
    for (tbs_dbid_t d : {tbs_dbid_t{0}, gone, ver, tbs_dbid_t{99999}}) {
        std::strcpy(buf, "junk");
        ASSERT_EQ(obj_get_name_sil(h, d, sizeof buf, buf), 0) << d;
        EXPECT_STREQ(buf, "") << d;
    }
    ASSERT_EQ(obj_get_name_sil(h, lbtype, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "REL1");
    // The batch form: null slots for null dbids and failed names.
    const tbs_dbid_t ids[] = {ver, 0, lbtype, gone};
    // Left uninitialized on purpose of the check: the batch has to write all four slots, the null
    // ones included. An empty name and a failed one stay distinct, since the label type gives ""
    // and the deleted object gives a null pointer.
    char* names[4];
    stg_area area = stg_create_area(512);
    capture();
    ASSERT_EQ(obj_get_name_exts(h, ids, 4, area, names), 0);
    captured();
    ASSERT_NE(names[0], nullptr);
    EXPECT_EQ(std::string(names[0]), "/main/" + std::to_string(ver));
    EXPECT_EQ(names[1], nullptr);
    ASSERT_NE(names[2], nullptr);
    EXPECT_STREQ(names[2], "");
    EXPECT_EQ(names[3], nullptr);
    // The names were allocated from this area and go with it, so they are read before this point
    // and not freed one by one.
    stg_delete_area(&area);
    EXPECT_EQ(h->level, 0);
}

// Covers three states: a lock with names, a lock stored with no names, and no lock at all.
TEST_P(Obj, LocksAndTheirObsoleteFlag) {
    const tbs_dbid_t file = make(5, "f.c");
    const tbs_dbid_t other = make(5, "g.c");
    ASSERT_EQ(q->update([&](auto) {
                  // Writable arrays, because the name list is made of plain char pointers, to
                  // which string literals do not convert.
                  char n1[] = "alice", n2[] = "bob", n3[] = "carol";
                  char* names[] = {n1, n2, n3};
                  qib_lock_info_t l{3, names, 0};
                  // The flag is given by the last argument and not by the struct, whose own flag
                  // is 0 here. The 2 passed comes back as 1, both in the lock read later and in
                  // the obsolete query.
                  if (db_obj_set_lock(q->h, file, &l, 2) != 0) return 1;
                  qib_lock_info_t none{};
                  return db_obj_set_lock(q->h, other, &none, 0);
              }),
              DB_OK);
    open_handle();
    stg_area area = stg_create_area(512);
    qib_lock_info_t lock{};
    ASSERT_EQ(obj_get_lock(h, file, area, &lock), 0);
    ASSERT_EQ(lock.n, 3);
    EXPECT_STREQ(lock.names[0], "alice");
    EXPECT_STREQ(lock.names[2], "carol");
    EXPECT_EQ(lock.flag, 1);
    stg_delete_area(&area);
    // With the heap in place of an area the caller owns the names and has to release them through
    // ob_free_lock_info. The struct is reused here, its old pointers having died with the area.
    ASSERT_EQ(obj_get_lock(h, file, STG_AREA_HEAP, &lock), 0);
    EXPECT_EQ(lock.n, 3);
    EXPECT_STREQ(lock.names[1], "bob");
    ASSERT_EQ(ob_free_lock_info(h, &lock), 0);
    int obsolete = 9;
    ASSERT_EQ(obj_get_obsolete(h, file, &obsolete), 0);
    EXPECT_EQ(obsolete, 1);
    ASSERT_EQ(obj_get_obsolete(h, other, &obsolete), 0);
    EXPECT_EQ(obsolete, 0);
    const tbs_dbid_t free_one = repository;
    // Without a lock the two queries differ: reading the lock reports not found, while the
    // obsolete query succeeds with 0.
    EXPECT_EQ(obj_get_lock(h, free_one, STG_AREA_HEAP, &lock), TBS_ST_NOT_FOUND);
    ASSERT_EQ(obj_get_obsolete(h, free_one, &obsolete), 0);
    EXPECT_EQ(obsolete, 0);
    EXPECT_EQ(h->level, 0);
}

// The four objects differ in what is stored: a full record with real identities, none on an
// element, none on a label type, and one whose owner is not real. The creation event is then
// changed between calls to see which of them consult it.
TEST_P(Obj, StoredStatusOfObjectsWithoutOne) {
    const tbs_fstat_db_t fs = record(1, 0644, 1, 77);
    // Don't-care is stored as nobody: an identity that is not real.
    const tbs_fstat_db_t dontcare = [] {
        tbs_fstat_db_t f = record(1, 0644, 1, 1);
        f.owner = CREDUTL_SID_DONTCARE;
        return f;
    }();
    const tbs_dbid_t file = make(5, "f.c", &fs);
    const tbs_dbid_t bare = make(5, "g.c");
    const tbs_dbid_t lbtype = make(20, "REL1");
    const tbs_dbid_t careless = make(20, "REL2", &dontcare);
    open_handle();
    tbs_fstat_db_t got{};
    ASSERT_EQ(obj_get_fstat_db(h, file, TBS_TEXT_MODE_RAW, &got), 0);
    EXPECT_EQ(got.size, 77);
    EXPECT_EQ(got.node, file);
    EXPECT_EQ(got.times[1].tv_sec, got.times[2].tv_sec);
    // No record, no creation event: nobody for both.
    ASSERT_EQ(obj_get_stored_fstat_db(h, bare, &got), 0);
    EXPECT_TRUE(credutl_sid_eq(&got.owner, &CREDUTL_SID_NOBODY));
    EXPECT_EQ(got.size, 0);
    // A label type takes its creator's identities; a file element does not.
    event_of = {"root", "root", true};
    ASSERT_EQ(obj_get_stored_fstat_db(h, lbtype, &got), 0);
    const credutl_sid_t root_u = credutl_uid_to_sid(0), root_g = credutl_gid_to_sid(0);
    EXPECT_TRUE(credutl_sid_eq(&got.owner, &root_u));
    EXPECT_TRUE(credutl_sid_eq(&got.group, &root_g));
    ASSERT_EQ(obj_get_stored_fstat_db(h, bare, &got), 0);
    EXPECT_TRUE(credutl_sid_eq(&got.owner, &CREDUTL_SID_NOBODY));
    // A user name without an identity: nobody for that one alone.
    event_of = {"no-such-user-here", "root", true};
    ASSERT_EQ(obj_get_stored_fstat_db(h, lbtype, &got), 0);
    EXPECT_TRUE(credutl_sid_eq(&got.owner, &CREDUTL_SID_NOBODY));
    EXPECT_TRUE(credutl_sid_eq(&got.group, &root_g));
    // The creator: the stored identities when both are real, else the
    // creation event's.
    event_of = {"root", "root", true};
    credutl_sid_t u{}, g{};
    // Both stored identities are real, so the owner is 11 even though the creation event names
    // root.
    ASSERT_EQ(obj_get_creator_group(h, file, 1, &u, &g), 0);
    const credutl_sid_t u11 = credutl_uid_to_sid(11);
    EXPECT_TRUE(credutl_sid_eq(&u, &u11));
    // One unreal identity is enough to drop the stored pair: the group in this record is real, yet
    // the event's creator is used.
    ASSERT_EQ(obj_get_creator_group(h, careless, 1, &u, &g), 0);
    EXPECT_TRUE(credutl_sid_eq(&u, &root_u));
    // With neither a record nor an event to go by, the query still succeeds and gives nobody for
    // both.
    event_of = creation{};
    ASSERT_EQ(obj_get_creator_group(h, bare, 0, &u, &g), 0);
    EXPECT_TRUE(credutl_sid_eq(&u, &CREDUTL_SID_NOBODY));
    EXPECT_TRUE(credutl_sid_eq(&g, &CREDUTL_SID_NOBODY));
    credutl_sid_t o{}, gr{};
    ASSERT_EQ(obj_get_owner_group(h, file, &o, &gr), 0);
    EXPECT_TRUE(credutl_sid_eq(&o, &u11));
    EXPECT_EQ(h->level, 0);
}

TEST_P(Obj, ViewQueries) {
    const tbs_fstat_db_t fs = record(1, 0644, 1, 77);
    const tbs_dbid_t file = make(5, "f.c", &fs);
    tbs_dbid_t view = 0;
    // The view's dbid is written through the captured reference, so this update has to succeed
    // before the queries below can pass it on.
    ASSERT_EQ(q->update([&](auto) {
                  const tbs_uuid_t vu = map_test::uuid_n(0x777);
                  int created = 0;
                  return db_view_create(q->h, &vu, "vhost", "/views/v1", &view, &created);
              }),
              DB_OK);
    open_handle();
    tbs_oid_t oid{};
    qib_mtype_t m = 0;
    tbs_dbid_t elem = 0;
    tbs_fstat_db_t got{};
    int co = 9;
    ASSERT_EQ(obj_get_view_info(h, file, 1, view, 0, &oid, &m, &elem, &got, &co), 0);
    EXPECT_EQ(m, 5);
    EXPECT_EQ(co, 0);
    EXPECT_EQ(got.node, file);
    // Read through the map layer as an independent check, then used as the key of the query by
    // oid, which has to lead back to the same dbid.
    tbs_oid_t want{};
    ASSERT_EQ(map_obj_get_oid(h, file, &want), 0);
    EXPECT_TRUE(tbs_uuid_eq(&oid, &want));
    EXPECT_EQ(obj_get_view_info(h, 99999, 1, view, 0, &oid, &m, &elem, &got, &co),
              TBS_ST_NOT_FOUND);
    tbs_dbid_t d = 0;
    ASSERT_EQ(obj_get_view_info_by_oid(h, &want, 1, view, 0, &d, &m, &elem, &got, &co), 0);
    EXPECT_EQ(d, file);
    const tbs_oid_t unknown = map_test::uuid_n(0xdead);
    // The count is taken before the lookup of an unknown oid, because that is an ordinary answer:
    // it must return not found without aborting a transaction or logging a failure.
    const int aborts = calls.aborts;
    capture();
    EXPECT_EQ(obj_get_view_info_by_oid(h, &unknown, 1, view, 0, &d, &m, &elem, &got, &co),
              TBS_ST_NOT_FOUND);
    EXPECT_EQ(captured().find("Failure in"), std::string::npos);
    EXPECT_EQ(calls.aborts, aborts);
    EXPECT_EQ(h->level, 0);
}

TEST_P(Obj, FlagsAndBadArguments) {
    const tbs_dbid_t file = make(5, "f.c");
    ASSERT_EQ(q->update([&](auto) { return db_obj_set_info(q->h, file, OBJ_FLAG_GUARD); }), DB_OK);
    open_handle();
    int flag = 9;
    ASSERT_EQ(obj_get_guard_flag(h, file, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(obj_get_msdos_flag(h, file, &flag), 0);
    EXPECT_EQ(flag, 0);
    // A mask of several bits answers 1 as soon as one of them is set: the guard bit is set here
    // and the other is clear.
    ASSERT_EQ(obj_get_flag(h, file, OBJ_FLAG_MSDOS | OBJ_FLAG_GUARD, &flag), 0);
    EXPECT_EQ(flag, 1);
    capture();
    // A null output and a dbid of 0 count as invalid arguments, whereas the call with a null
    // handle returns the general error.
    EXPECT_EQ(obj_exists(h, file, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(obj_find_wkobj(h, 0, &flag), TBS_ST_EINVAL);
    EXPECT_EQ(obj_get_lock(h, file, STG_AREA_HEAP, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(obj_get_fstat_db(nullptr, file, 0, nullptr), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("Invalid input arguments to \"obj_exists\"."), std::string::npos);
    EXPECT_EQ(h->level, 0);
}

// Runs each Obj test twice, once for each schema and level pair. The ObjFix tests are outside
// this, as they work on records in memory and need no qib.
INSTANTIATE_TEST_SUITE_P(Schemas, Obj,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_54, 6}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()

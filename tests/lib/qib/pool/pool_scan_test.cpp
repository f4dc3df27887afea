// Pool scans: the elements and derived objects a pool holds, whether it is
// still used, and its container files in batches.
#include "pool_fixture.h"

#include "db/db_meta.h"

namespace {

namespace fs = std::filesystem;
using pool_test::PoolTest;

// Fills pools with elements, derived objects and container files, then checks that batched scans
// return exactly those entries and that the in-use check agrees. Every scan starts from a null
// cursor; the call sets it while another call is needed and clears it at the end, so callers loop
// on the cursor and not on the batch size. Database entries are written inside change() and read
// back through h afterwards, while container files are put straight into the pool directories.
// Output values start at odd numbers such as 7 or 9 where a result of 0 must be seen to have been
// written.
class PoolScan : public PoolTest {
protected:
    // Every entry of a scan of the pool's elements in batches of max.
    std::set<tbs_dbid_t> all_elems(tbs_dbid_t pool, int max) {
        std::set<tbs_dbid_t> out;
        qib_cursor_h_t cursor = nullptr;
        // Bounds the loop: a cursor that stays set ends the scan after 100 calls instead of
        // hanging the test.
        int calls = 0;
        do {
            std::vector<tbs_dbid_t> got(static_cast<std::size_t>(max));
            int n = 0;
            EXPECT_EQ(pool_next_elems(h, pool, &cursor, max, got.data(), &n), 0);
            EXPECT_LE(n, max);
            // Only the first n slots of the batch are filled, so the rest of got must not reach
            // the set. Collecting into a set makes the result independent of scan order and batch
            // size.
            if (cursor != nullptr || n != 0) out.insert(got.begin(), got.begin() + n);
        } while (cursor != nullptr && ++calls < 100);
        return out;
    }
};

// With the fixture's own element and the four made here, five elements refer to pools[1]. The
// status r is carried through both loops, so the first failure stops the later writes and is what
// the change returns.
TEST_P(PoolScan, ElementsOfAPoolAndWhetherItIsUsed) {
    std::vector<tbs_dbid_t> elems{elem};
    change([&] {
        int r = DB_OK;
        for (int i = 0; i < 4 && r == DB_OK; ++i) {
            const tbs_oid_t o = map_test::uuid_n(0x6000 + i);
            tbs_dbid_t e = 0;
            r = db_obj_create(q->h, &o, 5, ("e" + std::to_string(i)).c_str(), 0, 0, nullptr, &e);
            elems.push_back(e);
        }
        // Slot 0 stays 0 and slots 1 to 3 hold the pool of the same index, so each element refers
        // to three pools at once.
        const tbs_dbid_t ps[4] = {0, pools[1], pools[2], pools[3]};
        for (tbs_dbid_t e : elems)
            if (r == DB_OK) r = db_elem_set_info(q->h, e, ps, 4);
        return r;
    });
    const std::set<tbs_dbid_t> want(elems.begin(), elems.end());
    // Five elements in batches of 1, 2, 5 and 10 cover single entries, a last batch of one (2, 2,
    // 1), a batch that fits exactly and one larger than the whole result.
    for (int max : {1, 2, 5, 10}) {
        SCOPED_TRACE(max);
        EXPECT_EQ(all_elems(pools[1], max), want);
    }
    int used = 0;
    capture();
    EXPECT_EQ(pool_check_used(h, pools[1], 0, &used), TBS_ST_ERROR);
    EXPECT_NE(captured().find("There are elements using pool \"src\"."), std::string::npos);
    EXPECT_EQ(used, 1);
    capture();
    // With 1 as the third argument a used pool is no failure: the call returns 0 and prints
    // nothing, and the answer is only in used. With 0, as above, the same state gives an error and
    // a message.
    EXPECT_EQ(pool_check_used(h, pools[1], 1, &used), 0);
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(used, 1);
    expect_clean();
}

TEST_P(PoolScan, AnEmptyPoolIsNotUsed) {
    int used = 7;
    ASSERT_EQ(pool_check_used(h, pools[3], 0, &used), 0);
    EXPECT_EQ(used, 0);
    EXPECT_TRUE(all_elems(pools[3], 3).empty());
    // On an empty pool the first call already ends the scan: no entries and a cursor still null,
    // so there is nothing to free.
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t d[4];
    int n = 9;
    ASSERT_EQ(pool_next_dos(h, pools[2], &cursor, 4, d, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cursor, nullptr);
    ASSERT_EQ(pool_check_used(h, pools[2], 0, &used), 0);
    EXPECT_EQ(used, 0);
    expect_clean();
}

// Derived objects keep a derived-object pool in use, never a source pool;
// a scan that ends in a batch with entries hands them over with a live
// cursor, and the next call ends it.
class PoolScanDos : public PoolScan {
protected:
    // The element made here is the one whose id the test passes to db_do_set_info for each derived
    // object, so it must exist before the test's change runs.
    void before_open() override { dir = b().element(b().brtype("dirs"), 2, "d"); }
    tbs_dbid_t dir = 0;
};

TEST_P(PoolScanDos, DerivedObjectsCountOnlyInADerivedObjectPool) {
    std::vector<tbs_dbid_t> in_dop;
    change([&] {
        int r = DB_OK;
        for (int i = 0; i < 4 && r == DB_OK; ++i) {
            const tbs_oid_t o = map_test::uuid_n(0x6100 + i);
            tbs_dbid_t d = 0;
            const std::string name = "o" + std::to_string(i);
            const char* names[1] = {name.c_str()};
            r = db_obj_create(q->h, &o, 9, name.c_str(), 0, 0, nullptr, &d);
            // Three in the derived-object pool, one in the source pool.
            const tbs_dbid_t where = i < 3 ? pools[2] : pools[1];
            tbs_dbid_t cont = 0;
            // The container comes first because its id is part of the information stored for the
            // derived object.
            if (r == DB_OK) r = db_container_create(q->h, ("x/" + name).c_str(), &cont);
            if (r == DB_OK) r = db_do_set_info(q->h, d, &dir, names, 1, 1, cont, where, 0);
            if (i < 3) in_dop.push_back(d);
        }
        return r;
    });
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t got[3] = {};
    int n = 0;
    // The batch size equals the number of entries in the pool, so the batch is full and the call
    // cannot yet report the end. The second call returns n = 0 and clears the cursor.
    ASSERT_EQ(pool_next_dos(h, pools[2], &cursor, 3, got, &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_NE(cursor, nullptr);
    EXPECT_EQ(std::set<tbs_dbid_t>(got, got + 3),
              std::set<tbs_dbid_t>(in_dop.begin(), in_dop.end()));
    n = 9;
    ASSERT_EQ(pool_next_dos(h, pools[2], &cursor, 3, got, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cursor, nullptr);

    int used = 0;
    capture();
    EXPECT_EQ(pool_check_used(h, pools[2], 0, &used), TBS_ST_ERROR);
    EXPECT_NE(captured().find("There are derived objects stored in pool \"dop\"."),
              std::string::npos);
    EXPECT_EQ(used, 1);
    used = 7;
    capture();
    // pools[1] holds the fourth object, o3, and is still reported as unused, without a message.
    EXPECT_EQ(pool_check_used(h, pools[1], 0, &used), 0);
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(used, 0);
    expect_clean();
}

TEST_P(PoolScan, ContainerFilesInBatches) {
    // 24 files and a link spread over hash directories, and what is never a
    // container: lost+found, the identity files, the directories.
    std::set<std::string> want;
    for (int i = 0; i < 24; ++i) {
        // The path comes from the index: i = 7 gives 2/1/c7. The file is written with i bytes, so
        // its expected size can be read back from its name, and c0 is an empty file.
        const std::string rel = std::to_string(i % 5) + "/" + std::to_string(i % 3) + "/c" +
                                std::to_string(i);
        fs::create_directories(pool_dir(1) + "/" + rel.substr(0, rel.rfind('/')));
        std::ofstream(pool_dir(1) + "/" + rel) << std::string(static_cast<std::size_t>(i), 'x');
        want.insert(rel);
    }
    // The link points at a directory, so a scan that followed it would return paths missing from
    // want. Directory 0/0 exists already from i = 0.
    ASSERT_EQ(::symlink("/etc", (pool_dir(1) + "/0/0/link").c_str()), 0);
    want.insert("0/0/link");
    // Below lost+found the file sits two directories deep, like the real containers, so only the
    // name of the top directory tells it apart.
    fs::create_directories(pool_dir(1) + "/lost+found/1/2");
    std::ofstream(pool_dir(1) + "/lost+found/1/2/old") << "old";
    for (const char* id : {"pool_id", "pool_id.tmp", "pool_id.1"})
        std::ofstream(pool_dir(1) + "/" + id) << "poolkind=s\n";
    pool_cont_cursor* cursor = nullptr;
    std::set<std::string> got;
    std::vector<int> batches;
    do {
        pool_cont_rec_t recs[10];
        int n = -1;
        ASSERT_EQ(pool_next_containers(h, pools[1], &cursor, 10, recs, &n), 0);
        batches.push_back(n);
        for (int i = 0; i < n; ++i) {
            const std::string rel = recs[i].path;
            got.insert(rel);
            // The link's size has no relation to its name and is left out. For the others the
            // digits after the last c are the size: 2/1/c7 gives 7.
            if (rel != "0/0/link") {
                const std::size_t c = rel.rfind('c');
                EXPECT_EQ(recs[i].size, std::stoi(rel.substr(c + 1))) << rel;
            }
            EXPECT_GT(recs[i].mtime, 0);
            // Each returned path belongs to the caller and is released once it has been copied
            // into rel.
            stg_free(recs[i].path);
        }
    } while (cursor != nullptr && batches.size() < 10);
    // 24 files and the link make 25 entries. The batch of 5 is short but still leaves a live
    // cursor, and a fourth, empty batch ends the scan.
    EXPECT_EQ(batches, (std::vector<int>{10, 10, 5, 0}));
    EXPECT_EQ(got, want);
    // Freeing a live cursor; a missing one is no failure.
    pool_cont_rec_t one[1];
    int n = 0;
    // One entry of 25 is taken, which leaves the scan unfinished for the free below.
    ASSERT_EQ(pool_next_containers(h, pools[1], &cursor, 1, one, &n), 0);
    ASSERT_EQ(n, 1);
    stg_free(one[0].path);
    ASSERT_EQ(pool_cursor_free(h, &cursor), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(pool_cursor_free(h, &cursor), 0);
    // Refused inside a transaction; a pool without its directory.
    in_trans([&] {
        capture();
        EXPECT_EQ(pool_next_containers(h, pools[1], &cursor, 1, one, &n), TBS_ST_ERROR);
        captured();
    });
    EXPECT_EQ(cursor, nullptr);
    // The pool still exists in the database and only its directory is gone; the failed scan leaves
    // no cursor behind.
    fs::remove_all(pool_dir(2));
    capture();
    EXPECT_EQ(pool_next_containers(h, pools[2], &cursor, 1, one, &n), TBS_ST_ENOENT);
    EXPECT_NE(captured().find("Problem scanning pool \"" + pool_dir(2) + "\""), std::string::npos);
    EXPECT_EQ(cursor, nullptr);
    expect_clean();
}

// A parameterized suite runs only when instantiated under its own name, so the derived fixture
// needs this line besides the one for PoolScan. It runs its own test, not those written for
// PoolScan.
INSTANTIATE_TEST_SUITE_P(Levels, PoolScanDos,
                         ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}), ob_test::level_name);

INSTANTIATE_TEST_SUITE_P(Levels, PoolScan, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

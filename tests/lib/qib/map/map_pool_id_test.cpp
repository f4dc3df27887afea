// Pool identity files and the storage inventories: "pool_id" read from
// files typed here, written and read back, a planted link under its name
// left alone; the storage directory's entries classified; a pool kind's
// items with their identities.  Pool names come from a stand-in of the pool
// module written from what the inventories rely on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/db_admin.h"
#include "db/db_obj.h"
#include "ob/ob_fixture.h"
#include "qib/map_cache.h"
#include "qib/map_msgs.h"
#include "qib/map_pool_id.h"
#include "qib/pool.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// Pool dbid to its relative directory name.
std::map<tbs_dbid_t, std::string> pool_pnames;

}  // namespace

// Answers only from pool_pnames and only for the relative form: an unknown pool or relative 0
// gives TBS_ST_ERROR. On either failure buf is left as it was.
tbs_status_t pool_get_pname(qibinfo*, tbs_dbid_t pool, int relative, int size, char* buf) {
    const auto it = pool_pnames.find(pool);
    if (it == pool_pnames.end() || !relative) return TBS_ST_ERROR;
    // The + 1 counts the terminating NUL, so "s/p1" needs a size of at least 5. The check has to
    // come before the strcpy, which has no bound of its own.
    if (it->second.size() + 1 > static_cast<std::size_t>(size)) return TBS_ST_ENAMETOOLONG;
    std::strcpy(buf, it->second.c_str());
    return 0;
}

namespace {

using namespace ob_test;

// The pool and qib oids differ only in their first group, so a reader that swapped the two fields
// would fail the comparisons.
const char* const pool_oid_text = "00000abc.11221033.8455.06:05:04:03:02:01";
const char* const replica_text = "4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f";
const char* const qib_oid_text = "00000100.11221033.8455.06:05:04:03:02:01";

// Mode "w" truncates, so a table-driven test can write the same path again for each row without
// leftovers from a longer text.
void write(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    // ASSERT_NE returns from this helper only; the calling test is marked failed but carries on.
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

std::string read(const std::string& path) {
    return db_test::slurp(path);
}

// Fixture that runs once per schema. Pools are made first, through q, and the map functions under
// test then work on h once open_handle() has run.
class PoolId : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        // The map is a global that outlives a test, so names entered for an earlier test's dbids
        // would still be answered if it were not emptied.
        pool_pnames.clear();
    }
    // A pool object of the kind, its directory name known to the stand-in.
    tbs_dbid_t make_pool(int kind, const std::string& rel) {
        const tbs_dbid_t p = make(12, rel.c_str());
        // The record is zeroed apart from its kind. In these tests kind 1 goes with the letter s
        // and "s/..." names, kind 2 with d.
        EXPECT_EQ(q->update([&](auto) {
                      qib_pool_info_t info{};
                      info.kind = kind;
                      return db_pool_set_info(q->h, p, &info);
                  }),
                  DB_OK);
        // The key is the dbid, so the name can only be entered once the object exists.
        pool_pnames[p] = rel;
        return p;
    }
    std::string dir(const std::string& rel) {
        const std::string d = q->storage + "/" + rel;
        // With -p missing parents are made too, and an existing directory is no error; dir("s/b")
        // therefore works whether or not "s" is there.
        EXPECT_EQ(std::system(("mkdir -p '" + d + "'").c_str()), 0);
        return d;
    }
};

// Each row overwrites the same "pool_id" and reads it through the directory. A row without a
// message must succeed; the others must fail with 1001, print their text and clear the record.
TEST_P(PoolId, FilesAsTypedAreReadOrRefusedWithTheirMessage) {
    open_handle();
    const std::string d = dir("s/p1");
    const std::string good = std::string("poolkind=s pool_oid=") + pool_oid_text +
                             " replica_uuid=" + replica_text + " qib_oid=" + qib_oid_text + "\n";
    struct row {
        const char* name;
        std::string text;
        tbs_status_t result;
        const char* message;  // printed, or null
    };
    // A valid oid text is 40 characters, so 64 digits are well past it. Its row matches only the
    // start of the message and does not depend on how the long text is printed.
    const std::string long_oid(64, '1');
    // The kind rows also carry unusable ids (a, b, c) yet expect the poolkind message, which fixes
    // that the kind is checked before the ids. In the id rows all the other fields are valid, so
    // only the named one can be to blame.
    const std::vector<row> rows = {
        {"comments then the line", "# made by hand\n#\n" + good + "trailing junk\n", 0, nullptr},
        {"comments only", "# one\n# two\n", 1001, "Premature EOF in pool id file"},
        {"empty", "", 1001, "Premature EOF in pool id file"},
        {"three fields", "poolkind=s pool_oid=x replica_uuid=y\n", 1001,
         "Insufficient data in pool id file"},
        {"a field misnamed", "poolkind=s pool=x replica_uuid=y qib_oid=z\n", 1001,
         "Insufficient data in pool id file"},
        {"kind letter", "poolkind=x pool_oid=a replica_uuid=b qib_oid=c\n", 1001,
         "Unrecognized poolkind (\"x\") in pool id file"},
        {"kind word", "poolkind=ss pool_oid=a replica_uuid=b qib_oid=c\n", 1001,
         "Unrecognized poolkind (\"ss\") in pool id file"},
        {"pool oid", std::string("poolkind=d pool_oid=zz replica_uuid=") + replica_text +
                         " qib_oid=" + qib_oid_text + "\n",
         1001, "Malformed pool oid (\"zz\") in pool id file"},
        {"pool oid too long", "poolkind=d pool_oid=" + long_oid + " replica_uuid=" + replica_text +
                                  " qib_oid=" + qib_oid_text + "\n",
         1001, "Malformed pool oid"},
        {"replica uuid", std::string("poolkind=c pool_oid=") + pool_oid_text +
                             " replica_uuid=q qib_oid=" + qib_oid_text + "\n",
         1001, "Malformed replica uuid (\"q\") in pool id file"},
        {"qib oid", std::string("poolkind=c pool_oid=") + pool_oid_text + " replica_uuid=" +
                        replica_text + " qib_oid=nope\n",
         1001, "Malformed qib oid (\"nope\") in pool id file"},
    };
    for (const row& r : rows) {
        write(d + "/pool_id", r.text);
        map_pool_stg_id_info_t info{};
        // Filled with a non-zero pattern so that clearing can be seen; a record that began as
        // zeros would pass even if the call never touched it.
        std::memset(&info, 0x5a, sizeof info);
        // 777 is a value no row expects: it must survive a malformed file and become 0 after a
        // good one.
        tbs_status_t fs = 777;
        capture();
        EXPECT_EQ(map_get_pool_stg_id_info(h, d.c_str(), &info, &fs), r.result) << r.name;
        const std::string out = captured();
        if (r.message != nullptr) {
            EXPECT_NE(out.find(r.message), std::string::npos) << r.name << ": " << out;
            EXPECT_EQ(fs, 777) << r.name;  // untouched
            const map_pool_stg_id_info_t cleared{};
            // The comparison covers the whole record, so a single field left at 0x5a fails it.
            EXPECT_EQ(std::memcmp(&info, &cleared, sizeof info), 0) << r.name;
        } else {
            EXPECT_EQ(fs, 0);
            EXPECT_EQ(info.kind, 1);
            // One buffer serves all three ids, which works because each comparison is done before
            // the next conversion overwrites it.
            char text[64];
            EXPECT_STREQ(tbs_oid_to_str(&info.pool_oid, text), pool_oid_text);
            EXPECT_STREQ(tbs_uuid_to_str(&info.replica_uuid, text), replica_text);
            EXPECT_STREQ(tbs_oid_to_str(&info.qib_oid, text), qib_oid_text);
        }
    }
    // No file: 0, the file status 1052, the record cleared.
    ASSERT_EQ(::unlink((d + "/pool_id").c_str()), 0);
    map_pool_stg_id_info_t info{};
    // Both outputs start away from the expected values (9 against 0, 0 against TBS_ST_ENOENT), so
    // the call itself has to set them.
    info.kind = 9;
    tbs_status_t fs = 0;
    ASSERT_EQ(map_get_pool_stg_id_info(h, d.c_str(), &info, &fs), 0);
    EXPECT_EQ(fs, TBS_ST_ENOENT);
    EXPECT_EQ(info.kind, 0);
    // Checked once after all the calls, so a level left raised by one of the failing reads would
    // show here.
    EXPECT_EQ(h->level, 0);
}

// The expected line is put together from the pool's oid and the fixture's replica and qib ids,
// then compared byte for byte with the file.
TEST_P(PoolId, TheWriterWritesOneLineAndNeverThroughALink) {
    const tbs_dbid_t pool = make_pool(2, "d/p2");
    open_handle();
    const std::string d = dir("d/p2");
    tbs_oid_t oid{};
    ASSERT_EQ(map_obj_get_oid(h, pool, &oid), 0);
    char oid_text[64], replica_txt[64], qib_txt[64];
    tbs_oid_to_str(&oid, oid_text);
    tbs_uuid_to_str(&replica, replica_txt);
    tbs_oid_to_str(&qib_oid, qib_txt);
    const std::string want = std::string("poolkind=d pool_oid=") + oid_text +
                             " replica_uuid=" + replica_txt + " qib_oid=" + qib_txt + "\n";
    // A link planted under the name, to a file outside.
    const std::string outside = env->hostdata + "/victim";
    write(outside, "keep me\n");
    ASSERT_EQ(::symlink(outside.c_str(), (d + "/pool_id").c_str()), 0);
    // The writer takes the full file path, while the reader further down takes the directory and
    // finds "pool_id" in it.
    ASSERT_EQ(map_set_pool_stg_id_info(h, pool, (d + "/pool_id").c_str()), 0);
    EXPECT_EQ(read(outside), "keep me\n");
    struct stat st {};
    // lstat and not stat: stat would follow a link and report the regular file behind it, so a
    // surviving link would go unnoticed.
    ASSERT_EQ(::lstat((d + "/pool_id").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read(d + "/pool_id"), want);
    // What is written reads back.
    map_pool_stg_id_info_t info{};
    // Starts at 1 so that the 0 expected below must have been stored by the call.
    tbs_status_t fs = 1;
    ASSERT_EQ(map_get_pool_stg_id_info(h, d.c_str(), &info, &fs), 0);
    EXPECT_EQ(fs, 0);
    EXPECT_EQ(info.kind, 2);
    EXPECT_TRUE(tbs_uuid_eq(&info.pool_oid, &oid));
    EXPECT_TRUE(tbs_uuid_eq(&info.replica_uuid, &replica));
    EXPECT_TRUE(tbs_uuid_eq(&info.qib_oid, &qib_oid));
    // A directory that is not there: the open's message and status, no
    // file left behind.
    capture();
    EXPECT_EQ(map_set_pool_stg_id_info(h, pool, (q->storage + "/nowhere/pool_id").c_str()),
              TBS_ST_ENOENT);
    EXPECT_NE(captured().find("Unable to open file"), std::string::npos);
    EXPECT_EQ(h->level, 0);
}

TEST_P(PoolId, TheStorageDirectoryIsClassified) {
    // "s/src1" is made as a pool object as well as a directory, while "s/stray" is only a
    // directory. That is what separates 8 from 0 below.
    make_pool(1, "s/src1");
    open_handle();
    for (const char* d : {"c", "d", "s", "s/src1", "s/stray", "db.old"}) dir(d);
    write(q->storage + "/setup_log.2", "");
    write(q->storage + "/foo", "");
    char** names = nullptr;
    std::int32_t* kinds = nullptr;
    int count = 0;
    stg_area area = stg_create_area(1024);
    ASSERT_EQ(map_get_stg_info(h, area, &names, &count, &kinds), 0);
    // Copies the names out of the area, so lookups do not depend on the order in which the entries
    // are returned.
    std::map<std::string, int> got;
    for (int i = 0; i < count; ++i) got[names[i]] = kinds[i];
    EXPECT_EQ(got["db"], 1);
    EXPECT_EQ(got["db.old"], 14);
    EXPECT_EQ(got["setup_log.2"], 21);
    EXPECT_EQ(got["foo"], 0);
    EXPECT_EQ(got["replica_uuid"], 13);
    EXPECT_EQ(got["s"], 5);
    EXPECT_EQ(got["c"], 3);
    EXPECT_EQ(got["s/src1"], 8);  // one of the qib's pools
    // Indexing a map inserts 0 for a missing name. The count is checked first, to tell an entry
    // classified as 0 from one that was not listed.
    EXPECT_EQ(got.count("s/stray"), 1u);
    EXPECT_EQ(got["s/stray"], 0);
    stg_delete_area(&area);
    // Without a global storage path: 1001.
    map_fill_in_pnames(h, nullptr, MAP_NO_GPATH, nullptr, nullptr);
    capture();
    // count still holds the first inventory's number here, so the 0 expected below shows that a
    // failing call resets it.
    EXPECT_EQ(map_get_stg_info(h, STG_AREA_HEAP, &names, &count, &kinds), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(count, 0);
    EXPECT_EQ(h->level, 0);
    EXPECT_EQ(h->open_cursors, 0);
}

TEST_P(PoolId, APoolKindsItemsCarryTheirIdentities) {
    const tbs_dbid_t pool = make_pool(1, "s/a");
    open_handle();
    // Only "s/a" is a pool object with an identity file; "s/b" is a bare directory. Both are
    // expected, so the items follow the directories and not the database.
    const std::string a = dir("s/a");
    dir("s/b");
    ASSERT_EQ(map_set_pool_stg_id_info(h, pool, (a + "/pool_id").c_str()), 0);
    stg_area area = stg_create_area(1024);
    int count = 0;
    map_pool_stg_info_t* items = nullptr;
    ASSERT_EQ(map_get_pool_stg_info(h, area, 1, &count, &items), 0);
    ASSERT_EQ(count, 2);
    std::map<std::string, const map_pool_stg_info_t*> by_name;
    // These pointers lead into items, which belongs to the area, so they may be used only until
    // stg_delete_area().
    for (int i = 0; i < count; ++i) by_name[items[i].name] = &items[i];
    ASSERT_EQ(by_name.count("s/a"), 1u);
    ASSERT_EQ(by_name.count("s/b"), 1u);
    EXPECT_EQ(by_name["s/a"]->path, a);
    EXPECT_EQ(by_name["s/a"]->mapped, 0);
    EXPECT_EQ(by_name["s/a"]->status, 0);
    // An assertion that stops the test, because the next line dereferences the record.
    ASSERT_NE(by_name["s/a"]->id, nullptr);
    EXPECT_EQ(by_name["s/a"]->id->kind, 1);
    // No "pool_id": status 0 without a record.
    EXPECT_EQ(by_name["s/b"]->status, 0);
    EXPECT_EQ(by_name["s/b"]->id, nullptr);
    // A malformed one ends the inventory with its status.
    write(q->storage + "/s/b/pool_id", "# nothing\n");
    // A file with comments only is the premature EOF case, hence status 1001; with no file at all
    // the same directory was fine above.
    capture();
    EXPECT_EQ(map_get_pool_stg_info(h, area, 1, &count, &items), TBS_ST_ERROR);
    captured();
    stg_delete_area(&area);
    // The relative names of the qib's pools, all and by kind.
    const tbs_dbid_t dpool = [&] {
        EXPECT_EQ(map_db_close(h), 0);
        EXPECT_EQ(q->open(), DB_OK);
        const tbs_dbid_t p = make_pool(2, "d/x");
        q->close();
        map_all_cache_action(h, QIB_CACHE_FLUSH, 0);
        return p;
    }();
    (void)dpool;
    char** names = nullptr;
    // A kind count of 0 with no list selects all pools. The vector comparison also fixes the
    // order, "s/a" before the later made "d/x".
    ASSERT_EQ(map_get_all_pools_pnames(h, STG_AREA_HEAP, 0, nullptr, &count, &names), 0);
    std::vector<std::string> all(names, names + count);
    EXPECT_EQ(all, (std::vector<std::string>{"s/a", "d/x"}));
    // Heap results have no area to release them together: each name is freed first, then the array
    // that holds it.
    for (int i = 0; i < count; ++i) stg_free(names[i]);
    stg_array_free(names);
    const std::int32_t derived = 2;
    ASSERT_EQ(map_get_all_pools_pnames(h, STG_AREA_HEAP, 1, &derived, &count, &names), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(names[0], "d/x");
    stg_free(names[0]);
    stg_array_free(names);
    EXPECT_EQ(h->open_cursors, 0);
    EXPECT_EQ(h->level, 0);
}

// Runs each test above once per schema, with level_name supplying the suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Schemas, PoolId,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_54, 6}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()

// The refresh of a pool's identity file through the storage-pool test
// server, with the storage reached directly and through the file-transfer
// test server.
#include <regex>

#include "pool_fixture.h"
#include "qib/map_pool_id.h"
#include "qib/map_testing.h"
#include "tbs/uuid.h"
#include "zephfs/zephfs_proto.h"

namespace {

namespace fs = std::filesystem;
using pool_test::PoolTest;
using pool_test::slurp;

std::int32_t frozen_clock() {
    return 1000000;
}

class PoolId : public PoolTest {
protected:
    std::string more_servers() override {
        xctl = q->storage + ".xctl";
        ::mkdir(xctl.c_str(), 0755);
        const std::string server =
            broker_env::bin_dir() + "/zephfs_test_server " + q->storage + " " + xctl;
        return "390527 1 tcp " + server + " 390527\n390528 1 tcp " + server + " 390528\n";
    }
    void TearDown() override {
        map_set_clock_for_test(nullptr);
        PoolTest::TearDown();
    }
    // Container data through the file-transfer service from here on.
    void remote() {
        map_set_clock_for_test(frozen_clock);
        h->locality_known = 1;
        h->is_local = 0;
        h->zephfs_known = 1;
        h->zephfs_available = 1;
        h->zephfs_time = frozen_clock();
    }
    // The identity line of the pool, written out by hand.
    std::string line_of(tbs_dbid_t pool, const char* kind) {
        tbs_oid_t p{};
        EXPECT_EQ(map_obj_get_oid(h, pool, &p), 0);
        char a[64], b[64], c[64];
        return std::string("poolkind=") + kind + " pool_oid=" + tbs_oid_to_str(&p, a) +
               " replica_uuid=" + tbs_uuid_to_str(&replica, b) +
               " qib_oid=" + tbs_oid_to_str(&qib_oid, c) + "\n";
    }
    std::string id_file(int kind) const { return slurp(pool_dir(kind) + "/pool_id"); }
    // Nothing but "pool_id" of the identity files is left.
    void expect_one_id_file(int kind) const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(pool_dir(kind)))
            if (e.path().filename().string().rfind("pool_id", 0) == 0) ++n;
        EXPECT_EQ(n, 1);
    }
    // Requests of the procedure the file-transfer server has seen.
    int xfers(std::uint32_t proc) const {
        std::istringstream in(slurp(xctl + "/calls"));
        unsigned p = 0;
        long uid = 0, prog = 0;
        int n = 0;
        while (in >> p >> uid >> prog) n += p == proc ? 1 : 0;
        return n;
    }
    std::string xctl;
};

TEST_P(PoolId, RefreshCreatesReplacesAndRefusesAnotherPoolsFile) {
    for (bool through_service : {false, true}) {
        SCOPED_TRACE(through_service ? "remote" : "local");
        if (through_service) {
            remote();
            for (int k = 1; k <= 3; ++k) fs::remove(pool_dir(k) + "/pool_id");
        }
        // No file: one is made, one line ending in a newline, no write bits.
        ASSERT_EQ(pool_refresh_id_info(h, pools[1], 0, 0), 0);
        EXPECT_EQ(id_file(1), line_of(pools[1], "s"));
        EXPECT_EQ(mode_of(1, "pool_id") & 0222, 0);
        expect_one_id_file(1);
        // The right file: rewritten the same, nothing left beside it.
        ASSERT_EQ(pool_refresh_id_info(h, pools[1], 0, 0), 0);
        EXPECT_EQ(id_file(1), line_of(pools[1], "s"));
        expect_one_id_file(1);
        // The file of another pool: refused, nothing changed.
        ASSERT_EQ(pool_refresh_id_info(h, pools[3], 0, 0), 0);
        EXPECT_EQ(id_file(3), line_of(pools[3], "c"));
        fs::remove(pool_dir(1) + "/pool_id");
        fs::copy_file(pool_dir(3) + "/pool_id", pool_dir(1) + "/pool_id");
        const std::string other = id_file(1);
        capture();
        EXPECT_EQ(pool_refresh_id_info(h, pools[1], 0, 0), TBS_ST_ERROR);
        EXPECT_NE(captured().find("Pool identity is incorrect in"), std::string::npos);
        EXPECT_EQ(id_file(1), other);
        expect_one_id_file(1);
        // Forced: a warning, and the right file.
        capture();
        ASSERT_EQ(pool_refresh_id_info(h, pools[1], 1, 0), 0);
        EXPECT_NE(captured().find("Warning: Pool identity is incorrect in"), std::string::npos);
        EXPECT_EQ(id_file(1), line_of(pools[1], "s"));
        // Forced and quiet: not a word.
        fs::remove(pool_dir(1) + "/pool_id");
        fs::copy_file(pool_dir(3) + "/pool_id", pool_dir(1) + "/pool_id");
        capture();
        ASSERT_EQ(pool_refresh_id_info(h, pools[1], 1, 1), 0);
        EXPECT_EQ(captured(), "");
        EXPECT_EQ(id_file(1), line_of(pools[1], "s"));
        expect_one_id_file(1);
        // A malformed file ends the refresh with the reader's message.
        fs::remove(pool_dir(1) + "/pool_id");
        std::ofstream(pool_dir(1) + "/pool_id") << "# only a comment\n";
        capture();
        EXPECT_EQ(pool_refresh_id_info(h, pools[1], 1, 1), TBS_ST_ERROR);
        EXPECT_NE(captured().find("Premature EOF in pool id file"), std::string::npos);
        EXPECT_EQ(id_file(1), "# only a comment\n");
        expect_one_id_file(1);
        // Remote: each file read was fetched, each one written sent.
        EXPECT_EQ(xfers(ZEPHFS_PROC_STORE), through_service ? 5 : 0);
        EXPECT_EQ(xfers(ZEPHFS_PROC_RETRIEVE), through_service ? 5 : 0);
    }
    expect_clean();
}

// Renames that fail leave the pool with the file it had, or with none when
// it had none, and nothing beside it; taken names are tried a bounded
// number of times.
TEST_P(PoolId, AFailedRenameLeavesTheFileThatWasThere) {
    ASSERT_EQ(pool_refresh_id_info(h, pools[1], 0, 0), 0);
    const std::string had = id_file(1);
    options("no_rename\n");
    capture();
    EXPECT_EQ(pool_refresh_id_info(h, pools[1], 0, 0), TBS_ST_EPERM);
    EXPECT_NE(captured().find("Unable to rename"), std::string::npos);
    EXPECT_EQ(id_file(1), had);
    expect_one_id_file(1);
    capture();
    EXPECT_EQ(pool_refresh_id_info(h, pools[3], 0, 0), TBS_ST_EPERM);
    captured();
    EXPECT_FALSE(exists(3, "pool_id"));
    EXPECT_FALSE(exists(3, "pool_id.tmp"));

    // The new file refused its name: the old one gets its name back.
    options("no_rename_from pool_id.tmp\n");
    capture();
    EXPECT_EQ(pool_refresh_id_info(h, pools[1], 0, 0), TBS_ST_EPERM);
    EXPECT_EQ(captured().find("Unable to restore"), std::string::npos);
    EXPECT_EQ(id_file(1), had);
    expect_one_id_file(1);

    options("rename_taken\n");
    ::unlink((ctl + "/calls").c_str());
    capture();
    EXPECT_EQ(pool_refresh_id_info(h, pools[1], 0, 0), TBS_ST_EEXIST);
    captured();
    EXPECT_EQ(requests(QIBSVR_PROC_RENAME_CONTAINER), POOL_ID_SAVED_NAMES);
    EXPECT_EQ(id_file(1), had);
    expect_one_id_file(1);
    options("");
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, PoolId, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

// Cleartext construction through the real file-transfer client and the
// file-transfer test server, which the registry's stand-in broker starts on
// the fixture qib's storage directory: the existence test, the fetch of the
// source and the store of what the manager wrote all go over the wire, and
// the pools are checked on disk afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "broker_env.h"
#include "cltxt_fixture.h"
#include "qib/map.h"
#include "zephfs/zephfs_proto.h"

namespace {

class ConstructXfer : public Construct {
protected:
    void before_open() override {
        ctl = q->storage + ".ctl";
        ::mkdir(ctl.c_str(), 0755);
        tbs_uuid_t had{};
        if (map_read_replica_uuid(q->storage.c_str(), 1, &had) != TBS_STATUS_OK) {
            ASSERT_EQ(map_make_replica_uuid_file(q->storage.c_str(), &replica), 0);
        }
        const std::string server =
            broker_env::bin_dir() + "/zephfs_test_server " + q->storage + " " + ctl;
        registry_servers =
            "390527 1 tcp " + server + " 390527\n390528 1 tcp " + server + " 390528\n";
    }
    // Requests of the procedure the file-transfer server has seen.
    int requests(std::uint32_t proc) const {
        std::istringstream in(fake::slurp(ctl + "/calls"));
        unsigned p = 0;
        long uid = 0, prog = 0;
        int n = 0;
        while (in >> p >> uid >> prog) n += p == proc ? 1 : 0;
        return n;
    }
    void expect_no_local_files() const {
        EXPECT_TRUE(fs::is_empty(local_tmp_dir)) << local_tmp_dir;
    }

    std::string ctl;
};

TEST_P(ConstructXfer, RawAndTextModeCleartextsAreBuiltOverTheWireThenFound) {
    remote();
    const std::string raw = raw_name(tv), crlf = raw_name(tv, "insert_cr");
    char buf[1024] = "x";
    ASSERT_EQ(ver_get_data(h, tv, 1, sizeof buf, buf), 0);
    EXPECT_EQ(buf, raw);
    EXPECT_EQ(fake::slurp(stg + "/" + raw), text_bytes);
    // The source fetched, the manager's output stored.
    EXPECT_EQ(requests(ZEPHFS_PROC_RETRIEVE), 1);
    EXPECT_EQ(requests(ZEPHFS_PROC_STORE), 1);
    EXPECT_GE(requests(ZEPHFS_PROC_GET_FSTAT), 1);
    expect_no_local_files();
    // The text mode converts a local copy of the raw one and stores it.
    ASSERT_EQ(ver_get_data_text_mode(h, tv, 0, 1, sizeof buf, buf), 0);
    EXPECT_EQ(buf, stg + "/" + crlf);
    EXPECT_EQ(fake::slurp(stg + "/" + crlf), "one\r\ntwo\r\n");
    EXPECT_EQ(requests(ZEPHFS_PROC_RETRIEVE), 2);
    EXPECT_EQ(requests(ZEPHFS_PROC_STORE), 2);
    EXPECT_EQ(cleartexts(), (std::set<std::string>{raw, crlf}));
    // Both found by the server's file status, nothing moved again.
    ASSERT_EQ(ver_get_data(h, tv, 1, sizeof buf, buf), 0);
    EXPECT_EQ(buf, raw);
    ASSERT_EQ(ver_get_data_text_mode(h, tv, 1, 1, sizeof buf, buf), 0);
    EXPECT_EQ(buf, crlf);
    EXPECT_EQ(requests(ZEPHFS_PROC_RETRIEVE), 2);
    EXPECT_EQ(requests(ZEPHFS_PROC_STORE), 2);
    EXPECT_EQ(fake::invokes(), 1);
    expect_no_local_files();
    expect_clean();
}

TEST_P(ConstructXfer, ASourceServedOrFailedConstructionLeavesThePoolEmpty) {
    remote();
    char buf[1024] = "x";
    fake::set_manager(101);
    ASSERT_EQ(ver_get_data(h, bv, 0, sizeof buf, buf), 0);
    EXPECT_EQ(buf, stg + "/s/src/3/4/bsrc");
    EXPECT_EQ(requests(ZEPHFS_PROC_STORE), 0);
    fake::set_manager(1);
    EXPECT_EQ(ver_get_data_text_mode(h, tv, 1, 1, sizeof buf, buf), TBS_ST_ERROR);
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(cleartexts().empty());
    EXPECT_EQ(requests(ZEPHFS_PROC_STORE), 0);
    expect_no_local_files();
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, ConstructXfer, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

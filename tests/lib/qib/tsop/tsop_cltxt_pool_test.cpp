// Cleartext construction end to end against the storage-pool test server
// (its real container steps, over real sockets) with the working managers:
// the version data of a text_file_delta element built into the cleartext
// pool, the source container of a whole_copy element taken as it is, two
// constructions of one version leaving one container, and a clean-up
// record naming another version's container refused with the pool as it
// was.
#include <tuple>

#include "pool/pool_fixture.h"
#include "qib/tsop.h"
#include "qib/ver.h"
#include "tbs/xdr_records.h"

namespace {

namespace fs = std::filesystem;
using pool_test::slurp;

// The record as a client on another host gets it and hands it back: its
// XDR form, decoded.
qib_cltxt_info_t over_the_wire(const qib_cltxt_info_t& rec) {
    std::vector<char> buf(16384);
    XDR x{};
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    qib_cltxt_info_t copy = rec;
    EXPECT_TRUE(xdr_qib_cltxt_info_t(&x, &copy));
    const u_int used = xdr_getpos(&x);
    xdr_destroy(&x);
    qib_cltxt_info_t out{};
    XDR d{};
    xdrmem_create(&d, buf.data(), used, XDR_DECODE);
    EXPECT_TRUE(xdr_qib_cltxt_info_t(&d, &out));
    xdr_destroy(&d);
    return out;
}

std::string oid_text(const tbs_oid_t& oid) {
    char buf[64] = "";
    tbs_oid_to_str(&oid, buf);
    return buf;
}

class CltxtPool : public pool_test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string mgrs = env->product + "/lib/mgrs";
        for (const char* mgr : {"text_file_delta", "whole_copy"}) {
            fs::create_directories(mgrs + "/" + mgr);
            ASSERT_EQ(::symlink(TYPEMGR_OPS_BIN,
                                (mgrs + "/" + mgr + "/construct_version").c_str()),
                      0);
        }
        tbs_dbid_t tmain = 0, wmain = 0;
        grow([&] {
            const tbs_dbid_t trunk = b().brtype("trunk");
            tfd_t = b().type(13, "tfd_text");
            wc_t = b().type(13, "wc_bin");
            tfd = b().element(trunk, 5, "t.txt", tfd_t, &tmain);
            v1 = b().version(tmain);
            v2 = b().version(tmain);
            wc = b().element(trunk, 5, "w.bin", wc_t, &wmain);
            wv = b().version(wmain);
        });
        change([&] {
            int r = db_type_set_info(q->h, tfd_t, 0, 5, "text_file_delta");
            if (r == DB_OK) r = db_type_set_info(q->h, wc_t, 0, 5, "whole_copy");
            for (tbs_dbid_t e : {tfd, wc})
                if (r == DB_OK) r = db_elem_set_info(q->h, e, pools, 4);
            tbs_fstat_db_t st = file_status(0444).db;
            for (tbs_dbid_t o : {tfd, v1, v2, wc, wv})
                if (r == DB_OK) r = db_obj_set_fstat_db(q->h, o, &st);
            tbs_dbid_t c = 0, w = 0;
            if (r == DB_OK) r = db_container_create(q->h, "1/2/cont", &c);
            if (r == DB_OK) r = db_ver_set_container(q->h, v1, c);
            if (r == DB_OK) r = db_ver_set_container(q->h, v2, c);
            if (r == DB_OK) r = db_container_create(q->h, "3/4/whole", &w);
            if (r == DB_OK) r = db_ver_set_container(q->h, wv, w);
            return r;
        });
        for (const auto& [v, o] : {std::pair{v1, &v1_oid}, {v2, &v2_oid}})
            ASSERT_EQ(map_obj_get_oid(h, v, o), 0);
        fs::create_directories(pool_dir(1) + "/1/2");
        fs::create_directories(pool_dir(1) + "/3/4");
        std::ofstream(pool_dir(1) + "/1/2/cont", std::ios::binary)
            << "text_file_delta 1\nv " << oid_text(v1_oid) << " 4\nold\nv " << oid_text(v2_oid)
            << " 4\nnew\n";
        std::ofstream(pool_dir(1) + "/3/4/whole", std::ios::binary) << "whole data";
    }
    std::string cltxt_name(const tbs_oid_t& oid) {
        char leaf[256] = "";
        EXPECT_EQ(pool_gen_cltxt_container_pname(h, pools[3], &oid, nullptr, sizeof leaf, leaf),
                  0);
        return leaf;
    }
    // The cleartext pool's files.
    std::set<std::string> cltxt_files() const {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(pool_dir(3)))
            if (e.is_regular_file()) out.insert(fs::relative(e.path(), pool_dir(3)).string());
        return out;
    }
    // Steps one and two by hand: the temporary container, filled.
    std::string built(const tbs_oid_t& oid) {
        tbs_fstat_db_t st = file_status(0444).db;
        int wc_flag = 7;
        char mgr[256] = "", tmp[1024] = "";
        EXPECT_EQ(tsop_construct_ver_prep(h, tfd_t, pools[3], &oid, &st, &wc_flag, sizeof mgr, mgr,
                                          sizeof tmp, tmp),
                  0);
        EXPECT_EQ(wc_flag, 0);
        EXPECT_STREQ(mgr, "text_file_delta");
        EXPECT_TRUE(exists(3, tmp)) << tmp;
        int use = 7;
        EXPECT_EQ(tsop_construct_ver_invoke(mgr, pool_dir(1).c_str(), "1/2/cont",
                                            pool_dir(3).c_str(), tmp, &oid, &use),
                  0);
        EXPECT_EQ(use, 0);
        return tmp;
    }

    tbs_dbid_t tfd_t = 0, wc_t = 0, tfd = 0, wc = 0, v1 = 0, v2 = 0, wv = 0;
    tbs_oid_t v1_oid{}, v2_oid{};
};

TEST_P(CltxtPool, TheVersionDataOfBothManagers) {
    for (const auto& [ver, oid, data] :
         {std::tuple{v1, v1_oid, "old\n"}, std::tuple{v2, v2_oid, "new\n"}}) {
        char buf[1024] = "";
        ASSERT_EQ(ver_get_data(h, ver, 0, sizeof buf, buf), 0);
        EXPECT_EQ(std::string(buf), pool_dir(3) + "/" + cltxt_name(oid));
        EXPECT_EQ(slurp(buf), data);
        // Made by the server, with the version's protection.
        EXPECT_EQ(mode_of(3, cltxt_name(oid)), 0444u);
    }
    // Published, the temporary containers gone.
    EXPECT_EQ(cltxt_files(), (std::set<std::string>{cltxt_name(v1_oid), cltxt_name(v2_oid)}));
    // The whole-copy container is its own cleartext: nothing built.
    char buf[1024] = "";
    ASSERT_EQ(ver_get_data(h, wv, 0, sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), pool_dir(1) + "/3/4/whole");
    EXPECT_EQ(cltxt_files().size(), 2u);
    expect_clean();
}

// The road of a client on another host: the prepare step's record, the
// manager run by the client into the temporary container, and the record
// handed back to the clean-up, which publishes it; a record changed on the
// way to name another version's cleartext is refused.
TEST_P(CltxtPool, TheClientsRoadOfPrepareConstructAndCleanUp) {
    char buf[1024] = "junk";
    qib_cltxt_info_t rec{};
    ASSERT_EQ(ver_construct_cltxt_prep(h, v1, nullptr, 0, 1, nullptr, sizeof buf, buf, &rec), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_STREQ(rec.mgr_name, "text_file_delta");
    ASSERT_NE(rec.tmp_cont_pname[0], '\0');
    EXPECT_TRUE(exists(3, rec.tmp_cont_pname));
    qib_cltxt_info_t client = over_the_wire(rec);
    ASSERT_EQ(ver_construct_cltxt_invoke(stg.c_str(), "", "", &client), 0);
    EXPECT_STREQ(client.use_pname, "");
    EXPECT_EQ(slurp(pool_dir(3) + "/" + client.tmp_cont_pname), "old\n");
    // Tampered with: another version's cleartext name.
    qib_cltxt_info_t tampered = over_the_wire(client);
    std::snprintf(tampered.cltxt_cont_pname, sizeof tampered.cltxt_cont_pname, "%s",
                  cltxt_name(v2_oid).c_str());
    const std::set<std::string> before = listing(3);
    capture();
    EXPECT_EQ(ver_construct_cltxt_cleanup(h, &tampered, sizeof buf, buf), TBS_ST_EINVAL);
    captured();
    EXPECT_EQ(listing(3), before);
    ASSERT_EQ(ver_construct_cltxt_cleanup(h, &client, sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), "c/clt/" + cltxt_name(v1_oid));
    EXPECT_EQ(slurp(stg + "/" + buf), "old\n");
    EXPECT_EQ(cltxt_files(), std::set<std::string>{cltxt_name(v1_oid)});
    // The next prepare finds the cleartext and names it at once.
    qib_cltxt_info_t again{};
    ASSERT_EQ(ver_construct_cltxt_prep(h, v1, nullptr, 0, 1, nullptr, sizeof buf, buf, &again), 0);
    EXPECT_EQ(std::string(buf), "c/clt/" + cltxt_name(v1_oid));
    EXPECT_STREQ(again.tmp_cont_pname, "");
    expect_clean();
}

TEST_P(CltxtPool, TwoConstructionsOfOneVersionLeaveOneContainer) {
    const std::string final_name = cltxt_name(v1_oid);
    const std::string t1 = built(v1_oid), t2 = built(v1_oid);
    EXPECT_NE(t1, t2);
    ASSERT_EQ(tsop_construct_ver_cleanup(h, pools[3], &v1_oid, t1.c_str(), final_name.c_str()), 0);
    // The later one finds the cleartext made: no failure, its container
    // deleted.
    ASSERT_EQ(tsop_construct_ver_cleanup(h, pools[3], &v1_oid, t2.c_str(), final_name.c_str()), 0);
    EXPECT_EQ(cltxt_files(), std::set<std::string>{final_name});
    EXPECT_EQ(slurp(pool_dir(3) + "/" + final_name), "old\n");
    // A failed construction: no final name, the temporary container gone.
    const std::string t3 = built(v2_oid);
    ASSERT_EQ(tsop_construct_ver_cleanup(h, pools[3], &v2_oid, t3.c_str(), nullptr), 0);
    EXPECT_EQ(cltxt_files(), std::set<std::string>{final_name});
    expect_clean();
}

TEST_P(CltxtPool, AHostileCleanUpRecordLeavesThePoolAsItWas) {
    const std::string t = built(v1_oid);
    const std::set<std::string> before = listing(3);
    struct row {
        const char* what;
        tbs_dbid_t pool;
        const tbs_oid_t* oid;
        std::string tmp, final_name;
    };
    const std::vector<row> rows = {
        {"another version's name", pools[3], &v1_oid, t, cltxt_name(v2_oid)},
        {"dot-dot final", pools[3], &v1_oid, t, "../../x"},
        {"the source pool", pools[1], &v1_oid, t, cltxt_name(v1_oid)},
        {"absolute temporary", pools[3], &v1_oid, pool_dir(3) + "/" + t, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        capture();
        EXPECT_EQ(tsop_construct_ver_cleanup(h, r.pool, r.oid, r.tmp.c_str(), r.final_name.c_str()),
                  TBS_ST_EINVAL);
        captured();
        EXPECT_EQ(listing(3), before);
    }
    ASSERT_EQ(tsop_construct_ver_cleanup(h, pools[3], &v1_oid, t.c_str(),
                                         cltxt_name(v1_oid).c_str()),
              0);
    EXPECT_EQ(cltxt_files(), std::set<std::string>{cltxt_name(v1_oid)});
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, CltxtPool, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

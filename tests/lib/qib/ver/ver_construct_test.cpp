// Cleartext construction on fixture qibs whose pools are real directories:
// the server's road, directly on the storage and through a file-transfer
// service, and the caller's road (prepare, run the manager, clean up), with
// a type manager and storage-pool steps of the test's own.  What the pools
// hold after each call is checked on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "mgr_names_fake.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_testing.h"
#include "qib/pool.h"
#include "qib/tsop.h"
#include "qib/ver.h"
#include "qib/qib_xfer.h"
#include "poolmap/poolmap.h"
#include "tbs/status.h"

namespace fs = std::filesystem;

// ---- The test's type manager, pool steps and file-transfer service -----------------------------

namespace fake {
// What the manager does: 102 writes the target, 101 declares the source
// the cleartext, 1 and 2 fail.
int manager = 102;
// The status of the manager's result 2.
constexpr tbs_status_t refused = 1034;
bool fix_repairs = true;
int preps = 0, invokes = 0, cleanups = 0, fixes = 0, recvs = 0, sends = 0, annotates = 0;
std::string stg;
std::vector<std::string> local_files;  // the local files the service saw
std::string annotate_args;

void reset() {
    manager = 102;
    fix_repairs = true;
    preps = invokes = cleanups = fixes = recvs = sends = annotates = 0;
    local_files.clear();
    annotate_args.clear();
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return static_cast<bool>(out);
}

std::string pool_dir(qibinfo* qibh, tbs_dbid_t pool) {
    char dir[1024] = "";
    return pool_get_pname(qibh, pool, 0, sizeof dir, dir) == 0 ? dir : "";
}

bool in_trans(qibinfo* qibh) {
    return map_db_trans_in_progress(qibh) != 0;
}
}  // namespace fake

tbs_status_t tsop_construct_ver_prep(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t pool,
                                     const tbs_oid_t* oid, const tbs_fstat_db_t*, int* wc,
                                     int name_size, char* mgr, int pname_size, char* tmp) {
    if (fake::in_trans(qibh)) return TBS_ST_ERROR;
    ++fake::preps;
    tbs_status_t st =
        tsop_find_mgr_name(qibh, eltype, static_cast<std::size_t>(name_size), mgr, wc);
    if (st != TBS_STATUS_OK || *wc) return st;
    char leaf[256] = "";
    if ((st = pool_gen_tmp_container_leafname(sizeof leaf, leaf)) != TBS_STATUS_OK ||
        (st = pool_gen_pname_in_pool(qibh, pool, oid, leaf, 0, pname_size, tmp)) != TBS_STATUS_OK)
        return st;
    const fs::path full = fs::path(fake::pool_dir(qibh, pool)) / tmp;
    fs::create_directories(full.parent_path());
    const int fd = ::open(full.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) return TBS_ST_ERROR;
    ::close(fd);
    return TBS_STATUS_OK;
}

tbs_status_t tsop_get_use_src_cont(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t, int, int* use) {
    if (fake::in_trans(qibh)) return TBS_ST_ERROR;
    char name[64];
    return tsop_find_mgr_name(qibh, eltype, sizeof name, name, use);
}

tbs_status_t tsop_construct_ver_cleanup(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t*,
                                        const char* tmp, const char* final_name) {
    if (fake::in_trans(qibh)) return TBS_ST_ERROR;
    ++fake::cleanups;
    const std::string dir = fake::pool_dir(qibh, pool);
    if (final_name != nullptr && final_name[0] != '\0') {
        // An existing permanent container counts as success.
        if (::link((dir + "/" + tmp).c_str(), (dir + "/" + final_name).c_str()) != 0 &&
            errno != EEXIST)
            return TBS_ST_ERROR;
    }
    if (tmp != nullptr && tmp[0] != '\0') ::unlink((dir + "/" + tmp).c_str());
    return TBS_STATUS_OK;
}

tbs_status_t tsop_construct_ver_invoke(const char*, const char* src_dir, const char* src_name,
                                       const char* tgt_dir, const char* tgt_name, const tbs_oid_t*,
                                       int* use_src) {
    ++fake::invokes;
    *use_src = 0;
    const std::string src = src_name != nullptr ? std::string(src_dir) + "/" + src_name : src_dir;
    const std::string tgt = tgt_name != nullptr ? std::string(tgt_dir) + "/" + tgt_name : tgt_dir;
    switch (fake::manager) {
    case 101: *use_src = 1; return TBS_STATUS_OK;
    case 102:
        // The manager writes into a target that is already there.
        if (!fs::exists(tgt) || !fake::copy(src, tgt)) return TBS_ST_ERROR;
        return TBS_STATUS_OK;
    case 2:
        if (fs::exists(tgt)) std::ofstream(tgt) << "half";
        return fake::refused;
    default:
        if (fs::exists(tgt)) std::ofstream(tgt) << "half";
        return TBS_ST_ERROR;
    }
}

tbs_status_t pool_fix_container_protection(qibinfo* qibh, tbs_dbid_t pool, tbs_dbid_t, int,
                                           const char* pname) {
    ++fake::fixes;
    if (fake::fix_repairs) ::chmod((fake::pool_dir(qibh, pool) + "/" + pname).c_str(), 0644);
    return TBS_STATUS_OK;
}

tbs_status_t qib_xfer_get_fstat(qibinfo*, const char* rel, int, tbs_fstat_db_t*) {
    struct stat sb {};
    if (::stat((fake::stg + "/" + rel).c_str(), &sb) != 0) return TBS_ST_ENOENT;
    return (sb.st_mode & 0444) == 0 ? TBS_ST_EACCES : TBS_STATUS_OK;
}

tbs_status_t qib_xfer_recvfile(qibinfo*, const char* rel, std::size_t, char* local, zephfs_handle**) {
    ++fake::recvs;
    fake::local_files.push_back(local);
    return fake::copy(fake::stg + "/" + rel, local) ? TBS_STATUS_OK : TBS_ST_ENOENT;
}

tbs_status_t qib_xfer_sendfile(qibinfo*, const char* local, const char* rel, zephfs_handle**) {
    ++fake::sends;
    fake::local_files.push_back(local);
    const std::string to = fake::stg + "/" + rel;
    // The service stores into the temporary container made for it.
    return fs::exists(to) && fake::copy(local, to) ? TBS_STATUS_OK : TBS_ST_ERROR;
}

tbs_status_t tsop_annotate(qibinfo* qibh, tbs_dbid_t, const tbs_oid_t*, tbs_dbid_t pool,
                           const char* src, int all, const char* out) {
    if (fake::in_trans(qibh)) return TBS_ST_ERROR;
    ++fake::annotates;
    fake::annotate_args = fake::pool_dir(qibh, pool) + " " + src + " " + std::to_string(all);
    std::ofstream(out) << "annotated";
    return TBS_STATUS_OK;
}

namespace {

using qib_build::InfoTest;

constexpr const char* text_bytes = "one\ntwo\n";
std::int32_t frozen_clock() {
    return 1000000;
}

class Construct : public InfoTest {
protected:
    void SetUp() override {
        InfoTest::SetUp();
        fake::reset();
        const tbs_dbid_t main_t = b().brtype("main");
        const tbs_dbid_t text_t = b().type(13, "text_file");
        const tbs_dbid_t bin_t = b().type(13, "binary_delta");
        const tbs_dbid_t wc_t = b().type(13, "wc_text", text_t);
        b().well_known(8, text_t);
        tbs_dbid_t tmain = 0, bmain = 0, wmain = 0;
        text = b().element(main_t, 5, "t.txt", text_t, &tmain);
        bin = b().element(main_t, 5, "b.bin", bin_t, &bmain);
        wc = b().element(main_t, 5, "w.txt", wc_t, &wmain);
        tv = b().version(tmain);
        bare = b().version(tmain);
        bv = b().version(bmain);
        wv = b().version(wmain);
        pools[1] = b().object(12, "src");
        pools[2] = b().object(12, "dop");
        pools[3] = b().object(12, "clt");
        open_handle();
        change([&] {
            int r = DB_OK;
            for (int kind = 1; kind <= 3 && r == DB_OK; ++kind) {
                qib_pool_info_t info{};
                info.kind = kind;
                info.text = const_cast<char*>("");
                r = db_pool_set_info(q->h, pools[kind], &info);
            }
            for (tbs_dbid_t e : {text, bin, wc})
                if (r == DB_OK) r = db_elem_set_info(q->h, e, pools, 4);
            const std::pair<tbs_dbid_t, const char*> conts[] = {
                {tv, "1/2/tsrc"}, {bv, "3/4/bsrc"}, {wv, "5/6/wsrc"}};
            for (const auto& [v, path] : conts) {
                tbs_dbid_t c = 0;
                if (r == DB_OK) r = db_container_create(q->h, path, &c);
                if (r == DB_OK) r = db_ver_set_container(q->h, v, c);
            }
            return r;
        });
        const char* s = nullptr;
        ASSERT_EQ(map_get_stg_pname(h, &s), 0);
        stg = fake::stg = s;
        for (const char* path : {"1/2/tsrc", "3/4/bsrc", "5/6/wsrc"}) {
            const fs::path p = fs::path(stg) / "s/src" / path;
            fs::create_directories(p.parent_path());
            std::ofstream(p) << text_bytes;
        }
        fs::create_directories(stg + "/c/clt");
    }
    void TearDown() override {
        map_set_clock_for_test(nullptr);
        InfoTest::TearDown();
    }
    // The handle moves container data through the file-transfer service.
    void remote() {
        map_set_clock_for_test(frozen_clock);
        h->locality_known = 1;
        h->is_local = 0;
        h->zephfs_known = 1;
        h->zephfs_available = 1;
        h->zephfs_time = frozen_clock();
    }
    // Through the service from here on, with an empty cleartext pool and
    // the counts at 0.
    void afresh_through_the_service() {
        remote();
        fs::remove_all(stg + "/c/clt");
        fs::create_directories(stg + "/c/clt");
        fake::reset();
    }
    // Every file in the cleartext pool, relative to the storage directory.
    std::set<std::string> cleartexts() const {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(stg + "/c/clt"))
            if (e.is_regular_file()) out.insert(fs::relative(e.path(), stg).string());
        return out;
    }
    std::string raw_name(tbs_dbid_t ver, const char* suffix = nullptr) {
        tbs_oid_t oid{};
        EXPECT_EQ(map_obj_get_oid(h, ver, &oid), 0);
        char leaf[256] = "";
        EXPECT_EQ(pool_gen_cltxt_container_pname(h, pools[3], &oid, suffix, sizeof leaf, leaf), 0);
        return std::string("c/clt/") + leaf;
    }
    void expect_no_local_files() {
        for (const std::string& f : fake::local_files) EXPECT_FALSE(fs::exists(f)) << f;
    }

    std::string stg;
    tbs_dbid_t text = 0, bin = 0, wc = 0, tv = 0, bare = 0, bv = 0, wv = 0;
    tbs_dbid_t pools[4] = {};
};

// ---- Built by the server --------------------------------------------------------------------

TEST_P(Construct, ARawCleartextIsBuiltOnceThenFoundOnBothRoads) {
    for (const bool far : {false, true}) {
        SCOPED_TRACE(far ? "through the service" : "directly");
        if (far) afresh_through_the_service();
        const std::string want = raw_name(bv);
        char buf[1024] = "x";
        ASSERT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), 0);
        EXPECT_EQ(buf, want);
        EXPECT_EQ(fake::slurp(stg + "/" + want), text_bytes);
        EXPECT_EQ(cleartexts(), std::set<std::string>{want});
        EXPECT_EQ(fake::invokes, 1);
        EXPECT_EQ(fake::recvs, far ? 1 : 0);
        EXPECT_EQ(fake::sends, far ? 1 : 0);
        expect_no_local_files();
        // Found the second time, in either form, with no manager run.
        ASSERT_EQ(ver_get_data(h, bv, 0, sizeof buf, buf), 0);
        EXPECT_EQ(buf, stg + "/" + want);
        EXPECT_EQ(fake::invokes, 1);
        EXPECT_EQ(fake::preps, 1);
        expect_clean();
    }
}

TEST_P(Construct, ATextModeBuildsTheRawCleartextAndConvertsIt) {
    for (const bool far : {false, true}) {
        SCOPED_TRACE(far ? "through the service" : "directly");
        if (far) afresh_through_the_service();
        const std::string raw = raw_name(tv), crlf = raw_name(tv, "insert_cr");
        char buf[1024] = "x";
        ASSERT_EQ(ver_get_data_text_mode(h, tv, 1, 1, sizeof buf, buf), 0);
        EXPECT_EQ(buf, crlf);
        EXPECT_EQ(fake::slurp(stg + "/" + crlf), "one\r\ntwo\r\n");
        EXPECT_EQ(fake::slurp(stg + "/" + raw), text_bytes);
        EXPECT_EQ(cleartexts(), (std::set<std::string>{raw, crlf}));
        EXPECT_EQ(fake::invokes, 1);
        expect_no_local_files();
        // With the raw one there, another mode is only converted from it.
        ASSERT_EQ(ver_get_data_text_mode(h, tv, 0, 2, sizeof buf, buf), 0);
        const std::string cr = raw_name(tv, "cr_only");
        EXPECT_EQ(buf, stg + "/" + cr);
        EXPECT_EQ(fake::slurp(stg + "/" + cr), "one\rtwo\r");
        EXPECT_EQ(fake::invokes, 1);
        EXPECT_EQ(cleartexts(), (std::set<std::string>{raw, crlf, cr}));
        expect_no_local_files();
        expect_clean();
    }
}

TEST_P(Construct, AModeOfAnElementThatIsNoTextFileGivesTheRawCleartext) {
    char buf[1024] = "";
    ASSERT_EQ(ver_get_data_text_mode(h, bv, 1, 1, sizeof buf, buf), 0);
    EXPECT_EQ(buf, raw_name(bv));
    EXPECT_EQ(cleartexts(), std::set<std::string>{raw_name(bv)});
    // A mode without a word names no container.
    EXPECT_EQ(ver_get_data_text_mode(h, bv, 1, 4, sizeof buf, buf), TBS_ST_EINVAL);
    EXPECT_STREQ(buf, "");
    expect_clean();
}

TEST_P(Construct, AWholeCopyElementGivesItsSourceContainerOnEveryRoad) {
    char buf[1024] = "";
    ASSERT_EQ(ver_get_data(h, wv, 1, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "s/src/5/6/wsrc");
    ASSERT_EQ(ver_get_data_text_mode(h, wv, 0, 1, sizeof buf, buf), 0);
    EXPECT_EQ(buf, stg + "/s/src/5/6/wsrc");  // a text file, unconverted
    qib_cltxt_info_t rec{};
    rec.cltxt_pool = 77;
    ASSERT_EQ(ver_construct_cltxt_prep(h, wv, nullptr, 0, 1, nullptr, sizeof buf, buf, &rec), 0);
    EXPECT_STREQ(buf, "s/src/5/6/wsrc");
    EXPECT_EQ(rec.cltxt_pool, 0u);
    int exists = 7;
    ASSERT_EQ(ver_construct_cltxt_pname(h, wv, nullptr, 0, 1, sizeof buf, buf, &exists), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_STREQ(buf, "s/src/5/6/wsrc");
    EXPECT_TRUE(cleartexts().empty());
    EXPECT_EQ(fake::invokes, 0);
    expect_clean();
}

TEST_P(Construct, AVersionWithoutDataIs1002AndCreatesNothing) {
    char buf[64] = "x";
    EXPECT_EQ(ver_get_data(h, bare, 1, sizeof buf, buf), TBS_ST_NOT_FOUND);
    EXPECT_STREQ(buf, "");
    qib_cltxt_info_t rec{};
    std::strcpy(buf, "x");
    EXPECT_EQ(ver_construct_cltxt_prep(h, bare, nullptr, 0, 1, nullptr, sizeof buf, buf, &rec),
              TBS_ST_NOT_FOUND);
    EXPECT_STREQ(buf, "");
    EXPECT_STREQ(rec.tmp_cont_pname, "");
    EXPECT_TRUE(cleartexts().empty());
    EXPECT_EQ(fake::preps, 0);
    expect_clean();
}

TEST_P(Construct, AFailingManagerLeavesNoContainerInThePool) {
    struct row {
        int manager;
        tbs_status_t status;
        tbs_text_mode_t mode;
        tbs_dbid_t ver;
    };
    for (const bool far : {false, true}) {
        if (far) remote();
        for (const row& r : {row{1, TBS_ST_ERROR, 0, bv}, row{2, fake::refused, 0, bv},
                             row{1, TBS_ST_ERROR, 1, tv}}) {
            SCOPED_TRACE(std::to_string(r.manager) + (far ? " far" : " near") + " mode " +
                         std::to_string(r.mode));
            fake::reset();
            fake::manager = r.manager;
            char buf[1024] = "x";
            EXPECT_EQ(ver_get_data_text_mode(h, r.ver, 1, r.mode, sizeof buf, buf), r.status);
            EXPECT_STREQ(buf, "");
            EXPECT_TRUE(cleartexts().empty());
            EXPECT_EQ(fake::preps, r.mode != 0 ? 2 : 1);  // the text record's and the raw one's
            expect_no_local_files();
            expect_clean();
        }
    }
}

TEST_P(Construct, AManagerThatDeclaresTheSourceTheCleartextGivesItBack) {
    for (const bool far : {false, true}) {
        SCOPED_TRACE(far ? "through the service" : "directly");
        if (far) remote();
        fake::reset();
        fake::manager = 101;
        char buf[1024] = "";
        ASSERT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), 0);
        EXPECT_STREQ(buf, "s/src/3/4/bsrc");
        ASSERT_EQ(ver_get_data(h, bv, 0, sizeof buf, buf), 0);
        EXPECT_EQ(buf, stg + "/s/src/3/4/bsrc");
        // A text mode converts the source container itself.
        ASSERT_EQ(ver_get_data_text_mode(h, tv, 1, 3, sizeof buf, buf), 0);
        EXPECT_EQ(buf, raw_name(tv, "strip_cr"));
        EXPECT_EQ(fake::slurp(stg + "/" + buf), text_bytes);
        EXPECT_EQ(cleartexts(), std::set<std::string>{raw_name(tv, "strip_cr")});
        expect_no_local_files();
        fs::remove_all(stg + "/c/clt");
        fs::create_directories(stg + "/c/clt");
        expect_clean();
    }
}

TEST_P(Construct, ACallersOpenTransactionIsRefusedByTheManagerSteps) {
    ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
    char buf[1024] = "x";
    EXPECT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), TBS_ST_ERROR);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(ver_get_data_text_mode(h, tv, 1, 1, sizeof buf, buf), TBS_ST_ERROR);
    EXPECT_EQ(ver_get_annotated_data(h, bv, 0, (stg + "/ann").c_str()), TBS_ST_ERROR);
    EXPECT_EQ(map_db_end_trans_ext(h), 0);
    EXPECT_TRUE(cleartexts().empty());
    EXPECT_EQ(fake::invokes, 0);
    expect_clean();
}

TEST_P(Construct, AnUnreadableCleartextIsRepairedOrItsStatusReturned) {
    remote();
    char buf[1024] = "";
    ASSERT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), 0);
    const std::string path = stg + "/" + buf;
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    ASSERT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), 0);
    EXPECT_EQ(buf, raw_name(bv));
    EXPECT_EQ(fake::fixes, 1);
    EXPECT_EQ(fake::invokes, 1);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    fake::fix_repairs = false;
    EXPECT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), TBS_ST_EACCES);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(fake::fixes, 2);
    EXPECT_EQ(fake::invokes, 1);
    expect_clean();
}

TEST_P(Construct, PoolMapsNameWhereTheManagerReadsAndWritesOnTheDirectRoad) {
    // Both pools live elsewhere on this host, as the qib's pool maps say.
    const std::string moved = stg + "/moved";
    fs::create_directories(moved + "/clt");
    fs::create_directories(moved + "/src/3/4");
    fs::copy_file(stg + "/s/src/3/4/bsrc", moved + "/src/3/4/bsrc");
    fs::remove(stg + "/s/src/3/4/bsrc");
    const std::string options = "poolmap=c/clt:" + moved + "/clt,poolmap=s/src:" + moved + "/src";
    stg_area area = stg_create_area(1024);
    ASSERT_NE(area, STG_AREA_NULL);
    map_poolmap_rec_t rec{};
    ASSERT_EQ(poolmap_crack_mntopts(options.c_str(), area, &rec.count, &rec.sources, &rec.targets),
              0);
    ASSERT_EQ(rec.count, 2);
    h->poolmap_area = area;
    h->poolmaps = rec;
    char buf[1024] = "";
    ASSERT_EQ(ver_get_data(h, bv, 0, sizeof buf, buf), 0);
    const std::string leaf = raw_name(bv).substr(std::strlen("c/clt/"));
    EXPECT_EQ(buf, moved + "/clt/" + leaf);
    EXPECT_EQ(fake::slurp(buf), text_bytes);
    EXPECT_TRUE(cleartexts().empty());
    ASSERT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), 0);
    EXPECT_EQ(buf, raw_name(bv));
    EXPECT_EQ(fake::invokes, 1);
    // The source container serves: its own pathname, through the maps.
    fs::remove(moved + "/clt/" + leaf);
    fake::manager = 101;
    ASSERT_EQ(ver_get_data(h, bv, 0, sizeof buf, buf), 0);
    EXPECT_EQ(buf, moved + "/src/3/4/bsrc");
    expect_clean();
}

// The process without the capabilities that let root read any file, for
// the scope's life: root is then denied a file of mode 0 as a server that
// works under the storage owner's ids is.
class no_dac_override {
public:
    no_dac_override() {
        if (::syscall(SYS_capget, &head_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ok_ = ::syscall(SYS_capset, &head_, lowered) == 0;
    }
    ~no_dac_override() {
        if (ok_) ::syscall(SYS_capset, &head_, saved_);
    }
    bool ok() const { return ok_; }

private:
    __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool ok_ = false;
};

TEST_P(Construct, AnUnreadableCleartextIsRepairedOnTheDirectRoadToo) {
    char buf[1024] = "";
    ASSERT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), 0);
    const std::string path = stg + "/" + buf;
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    {
        no_dac_override lowered;
        if (!lowered.ok() || ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0)
            GTEST_SKIP() << "root's read override cannot be dropped here";
        EXPECT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), 0);
        EXPECT_EQ(buf, raw_name(bv));
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        fake::fix_repairs = false;
        EXPECT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), TBS_ST_EACCES);
    }
    EXPECT_EQ(fake::fixes, 2);
    EXPECT_EQ(fake::invokes, 1);
    expect_clean();
}

// ---- Built by the caller --------------------------------------------------------------------

TEST_P(Construct, TheCallersRoadPreparesRunsAndPublishesOneContainer) {
    int exists = 7;
    char buf[1024] = "x";
    ASSERT_EQ(ver_construct_cltxt_pname(h, bv, nullptr, 0, 0, sizeof buf, buf, &exists), 0);
    EXPECT_EQ(exists, 0);
    EXPECT_STREQ(buf, "");
    qib_cltxt_info_t rec{};
    ASSERT_EQ(ver_construct_cltxt_prep(h, bv, nullptr, 0, 1, "", sizeof buf, buf, &rec), 0);
    EXPECT_STREQ(buf, "");
    const std::string leaf = raw_name(bv).substr(std::strlen("c/clt/"));
    tbs_oid_t oid{};
    ASSERT_EQ(map_obj_get_oid(h, bv, &oid), 0);
    EXPECT_EQ(std::memcmp(&rec.ver_oid, &oid, sizeof oid), 0);
    EXPECT_EQ(rec.relative, 1);
    EXPECT_EQ(rec.cltxt_pool, pools[3]);
    EXPECT_STREQ(rec.cltxt_pool_pname, "c/clt");
    EXPECT_EQ(rec.cltxt_cont_pname, leaf);
    EXPECT_STREQ(rec.src_pool_pname, "s/src");
    EXPECT_STREQ(rec.src_cont_pname, "3/4/bsrc");
    EXPECT_STREQ(rec.mgr_name, "text_file_delta");
    EXPECT_STREQ(rec.use_pname, "");
    const std::string tmp = std::string("c/clt/") + rec.tmp_cont_pname;
    EXPECT_EQ(cleartexts(), std::set<std::string>{tmp});
    // Not visible under its permanent name before the clean-up.
    ASSERT_EQ(ver_construct_cltxt_pname(h, bv, nullptr, 0, 0, sizeof buf, buf, &exists), 0);
    EXPECT_EQ(exists, 0);
    // A second caller prepares its own, and both publish: one container.
    qib_cltxt_info_t other{};
    ASSERT_EQ(ver_construct_cltxt_prep(h, bv, nullptr, 0, 0, nullptr, sizeof buf, buf, &other), 0);
    EXPECT_STRNE(other.tmp_cont_pname, rec.tmp_cont_pname);
    EXPECT_EQ(ver_construct_cltxt_invoke(stg.c_str(), "", "", &rec), 0);
    EXPECT_EQ(ver_construct_cltxt_invoke(stg.c_str(), "", "", &other), 0);
    ASSERT_EQ(ver_construct_cltxt_cleanup(h, &rec, sizeof buf, buf), 0);
    EXPECT_EQ(buf, raw_name(bv));
    ASSERT_EQ(ver_construct_cltxt_cleanup(h, &other, sizeof buf, buf), 0);
    EXPECT_EQ(buf, stg + "/" + raw_name(bv));
    EXPECT_EQ(cleartexts(), std::set<std::string>{raw_name(bv)});
    EXPECT_EQ(fake::slurp(stg + "/" + raw_name(bv)), text_bytes);
    ASSERT_EQ(ver_construct_cltxt_pname(h, bv, nullptr, 0, 0, sizeof buf, buf, &exists), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(buf, raw_name(bv));
    // The text mode's cleartext is another container, not there yet.
    ASSERT_EQ(ver_construct_cltxt_pname(h, bv, nullptr, 0, 1, sizeof buf, buf, &exists), 0);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(fake::preps, 2);  // the lookups prepared nothing
    expect_clean();
}

TEST_P(Construct, AFailedOrSourceServedConstructionIsOnlyDeleted) {
    char buf[1024] = "";
    qib_cltxt_info_t rec{};
    ASSERT_EQ(ver_construct_cltxt_prep(h, bv, nullptr, 0, 1, nullptr, sizeof buf, buf, &rec), 0);
    fake::manager = 1;
    EXPECT_EQ(ver_construct_cltxt_invoke(stg.c_str(), "", "", &rec), TBS_ST_ERROR);
    EXPECT_STREQ(rec.cltxt_cont_pname, "");
    ASSERT_EQ(ver_construct_cltxt_cleanup(h, &rec, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "c/clt/");
    EXPECT_TRUE(cleartexts().empty());
    // The manager serves the source container itself.
    ASSERT_EQ(ver_construct_cltxt_prep(h, bv, nullptr, 0, 0, nullptr, sizeof buf, buf, &rec), 0);
    fake::manager = 101;
    EXPECT_EQ(ver_construct_cltxt_invoke(stg.c_str(), "", "", &rec), 0);
    EXPECT_EQ(rec.use_pname, stg + "/s/src/3/4/bsrc");
    ASSERT_EQ(ver_construct_cltxt_cleanup(h, &rec, sizeof buf, buf), 0);
    EXPECT_EQ(buf, stg + "/s/src/3/4/bsrc");
    EXPECT_TRUE(cleartexts().empty());
    expect_clean();
}

TEST_P(Construct, HostileSuffixesAndRecordsAreRefusedWithNothingCreated) {
    char buf[1024] = "x";
    for (const char* suffix : {"../../s/x", "insert_cr/..", "INSERT_CR", "/etc"}) {
        SCOPED_TRACE(suffix);
        qib_cltxt_info_t rec{};
        EXPECT_EQ(ver_construct_cltxt_prep(h, bv, nullptr, 0, 1, suffix, sizeof buf, buf, &rec),
                  TBS_ST_EINVAL);
        EXPECT_STREQ(buf, "");
    }
    int exists = 7;
    EXPECT_EQ(ver_construct_cltxt_pname(h, bv, nullptr, 0, 9, sizeof buf, buf, &exists),
              TBS_ST_EINVAL);
    EXPECT_EQ(exists, 0);
    // A record whose texts do not end inside their fields.
    qib_cltxt_info_t rec{};
    std::memset(rec.cltxt_cont_pname, 'a', sizeof rec.cltxt_cont_pname);
    EXPECT_EQ(ver_construct_cltxt_cleanup(h, &rec, sizeof buf, buf), TBS_ST_EINVAL);
    EXPECT_EQ(ver_construct_cltxt_invoke(stg.c_str(), "", "", &rec), TBS_ST_EINVAL);
    EXPECT_EQ(fake::preps + fake::cleanups + fake::invokes, 0);
    EXPECT_TRUE(cleartexts().empty());
    expect_clean();
}

// ---- Annotation -----------------------------------------------------------------------------

TEST_P(Construct, TheAnnotatedListingRunsTheManagerOnTheSourceContainer) {
    const std::string out = stg + "/listing";
    ASSERT_EQ(ver_get_annotated_data(h, bv, 1, out.c_str()), 0);
    EXPECT_EQ(fake::annotate_args, stg + "/s/src 3/4/bsrc 1");
    EXPECT_EQ(fake::slurp(out), "annotated");
    capture();
    EXPECT_EQ(ver_get_annotated_data(h, bare, 0, out.c_str()), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Version has no data."), std::string::npos);
    EXPECT_EQ(fake::annotates, 1);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, Construct, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

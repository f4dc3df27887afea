// The fixture of the cleartext construction tests: a fixture qib whose
// pools are real directories, with a type manager and storage-pool steps
// of the tests' own.  One test program includes it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "ks/fileutl.h"
#include "mgr_names_fake.h"
#include "poolmap/poolmap.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_testing.h"
#include "qib/pool.h"
#include "qib/tsop.h"
#include "qib/ver.h"
#include "tbs/status.h"

namespace fs = std::filesystem;

// ---- The test's type manager and pool steps -----------------------------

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

tbs_status_t pool_fix_container_protection(qibinfo* qibh, tbs_dbid_t pool, tbs_dbid_t,
                                           const qib_eacl_obj_mappable_t*, const char* pname) {
    ++fake::fixes;
    if (fake::fix_repairs) ::chmod((fake::pool_dir(qibh, pool) + "/" + pname).c_str(), 0644);
    return TBS_STATUS_OK;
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

// The folder of the local temporary files, this program's own: the first
// temporary file made fixes it, and the fixture's folders stay elsewhere.
const std::string local_tmp_dir = [] {
    char tmpl[] = "/tmp/ver_construct_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) return std::string();
    const char* was = ::getenv("TMPDIR");
    const std::string saved = was != nullptr ? was : "";
    ::setenv("TMPDIR", made, 1);
    char first[1024] = "";
    if (std::FILE* fp = fileutl_tmpfile_ext_binary(nullptr, nullptr, nullptr, first, sizeof first))
        std::fclose(fp);
    ::unlink(first);
    if (was != nullptr)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    static std::string dir = made;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(dir, ec);
    });
    return dir;
}();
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
        before_open();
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
    // Called with the qib made, before its handle is registered and opened.
    virtual void before_open() {}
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

}  // namespace

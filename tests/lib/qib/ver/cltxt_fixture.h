// The fixture of the cleartext construction tests: a fixture qib whose
// pools are real directories, with type managers (scripts run by the
// type-manager runner) and storage-pool steps of the tests' own.  One test
// program includes it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "fixture/remote_storage.h"
#include "ks/fileutl.h"
#include "poolmap/poolmap.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_testing.h"
#include "qib/pool.h"
#include "qib/tsop.h"
#include "qib/pool.h"
#include "qib/ver.h"
#include "tbs/status.h"

namespace fs = std::filesystem;

// ---- The test's type managers and pool steps ----------------------------

namespace fake {
// What the manager's "construct_version" does: 102 writes the target, 101
// declares the source the cleartext, 1 and 2 fail.
constexpr int written = 102;
// The status of the manager's result 2.
constexpr tbs_status_t refused = 1034;
bool fix_repairs = true;
int preps = 0, cleanups = 0, fixes = 0, recvs = 0, sends = 0;
std::string stg;
std::string mgrs;                      // the product's type-manager folder
std::vector<std::string> local_files;  // the local files the service saw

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

// The managers of the tests' element types: a type whose name begins with
// "wc" has the whole-copy manager, every other one "text_file_delta", whose
// operations are the scripts below.  Each logs its arguments, one call a
// line, beside itself.
constexpr const char* construct_script = R"(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/construct_version.calls"
case $(cat "$d/mode") in
101) exit 101 ;;
102) [ -f "$2" ] && cat "$1" > "$2" && exit 102; exit 1 ;;
2) [ -f "$2" ] && printf half > "$2"; exit 2 ;;
*) [ -f "$2" ] && printf half > "$2"; exit 1 ;;
esac
)";
constexpr const char* annotate_script = R"(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/annotate.calls"
[ "$1" = -all ] && shift
printf annotated > "$2"
)";

void install(const std::string& dir, const char* op, const char* text) {
    fs::create_directories(dir);
    const std::string path = dir + "/" + op;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

void set_manager(int mode) {
    std::ofstream(mgrs + "/text_file_delta/mode") << mode;
}

int lines(const std::string& path) {
    const std::string text = slurp(path);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}
int invokes() {
    return lines(mgrs + "/text_file_delta/construct_version.calls");
}
int annotates() {
    return lines(mgrs + "/text_file_delta/annotate.calls");
}
// The arguments of the last annotation.
std::string annotate_args() {
    std::string text = slurp(mgrs + "/text_file_delta/annotate.calls");
    if (!text.empty()) text.pop_back();
    const std::size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

void reset() {
    set_manager(written);
    fix_repairs = true;
    preps = cleanups = fixes = recvs = sends = 0;
    for (const char* log : {"construct_version.calls", "annotate.calls"})
        ::unlink((mgrs + "/text_file_delta/" + log).c_str());
    local_files.clear();
}

void install_managers(const std::string& product) {
    mgrs = product + "/lib/mgrs";
    install(mgrs + "/text_file_delta", "construct_version", construct_script);
    install(mgrs + "/text_file_delta", "annotate", annotate_script);
    fs::create_directories(mgrs + "/whole_copy");
}

// The manager of each element type, recorded on the type.
int record_managers(db_handle* dbh, std::initializer_list<std::pair<tbs_dbid_t, bool>> types) {
    int r = DB_OK;
    for (const auto& [type, whole_copy] : types)
        if (r == DB_OK)
            r = db_type_set_info(dbh, type, 0, 5, whole_copy ? "whole_copy" : "text_file_delta");
    return r;
}
}  // namespace fake

tbs_status_t pool_create_tmp_cltxt_container(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* oid,
                                             tbs_fstat_db_t*, int size, char* tmp) {
    ++fake::preps;
    tbs_status_t st = TBS_STATUS_OK;
    char leaf[256] = "";
    if ((st = pool_gen_tmp_container_leafname(sizeof leaf, leaf)) != TBS_STATUS_OK ||
        (st = pool_gen_pname_in_pool(qibh, pool, oid, leaf, 0, size, tmp)) != TBS_STATUS_OK)
        return st;
    const fs::path full = fs::path(fake::pool_dir(qibh, pool)) / tmp;
    fs::create_directories(full.parent_path());
    const int fd = ::open(full.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) return TBS_ST_ERROR;
    ::close(fd);
    return TBS_STATUS_OK;
}

tbs_status_t pool_make_cltxt_container_permanent(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t*,
                                                 const char* tmp, const char* final_name) {
    ++fake::cleanups;
    const std::string dir = fake::pool_dir(qibh, pool);
    if (::link((dir + "/" + tmp).c_str(), (dir + "/" + final_name).c_str()) != 0)
        return errno == EEXIST ? TBS_ST_EEXIST : TBS_ST_ERROR;
    ::unlink((dir + "/" + tmp).c_str());
    return TBS_STATUS_OK;
}

tbs_status_t pool_delete_container(qibinfo* qibh, tbs_dbid_t pool, const char* pname) {
    ++fake::cleanups;
    ::unlink((fake::pool_dir(qibh, pool) + "/" + pname).c_str());
    return TBS_STATUS_OK;
}

tbs_status_t pool_fix_container_protection(qibinfo* qibh, tbs_dbid_t pool, tbs_dbid_t,
                                           const qib_eacl_obj_mappable_t*, const char* pname) {
    ++fake::fixes;
    if (fake::fix_repairs) ::chmod((fake::pool_dir(qibh, pool) + "/" + pname).c_str(), 0644);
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

class Construct : public InfoTest {
protected:
    void SetUp() override {
        InfoTest::SetUp();
        fake::install_managers(env->product);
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
            if (r == DB_OK)
                r = fake::record_managers(q->h, {{text_t, false}, {bin_t, false}, {wc_t, true}});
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
    void remote() { qib_build::use_remote_storage(h); }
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

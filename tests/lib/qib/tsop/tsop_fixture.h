// The type-manager operations' tests: a fixture qib with pools that are
// real directories, element types naming their managers, and recording
// managers installed in the test's product tree.  A recording operation is
// a script that logs its vector ("op|arg|arg...", one call a line) beside
// itself, runs what the test gave it, and exits with the status it is told.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/pool.h"
#include "qib/tsop.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace tsop_test {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string and no error. calls() relies on this: an
// operation that has not run has no log, and so an empty list.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text form as it appears in a manager's answer; buf starts out empty, so it is a valid string
// before the conversion writes to it.
inline std::string oid_text(const tbs_oid_t& oid) {
    char buf[64] = "";
    tbs_oid_to_str(&oid, buf);
    return buf;
}

// SetUp builds the qib, its pools and its types; op() installs a script and calls() reads back
// what it logged, which is how a test sees what the code under test ran.
class TsopTest : public qib_build::InfoTest {
protected:
    // The objects are made first, then their pool, type and element settings in one change, and
    // last the storage path and the ids are read back. Tests and derived fixtures can use the
    // members once this has finished.
    void SetUp() override {
        InfoTest::SetUp();
        mgrs = env->product + "/lib/mgrs";
        const tbs_dbid_t main_t = b().brtype("main");
        rec_t = b().type(13, "rec_text");
        wc_t = b().type(13, "wc_bin");
        zwc_t = b().type(13, "zwc_bin");
        blank_t = b().type(13, "blank_mgr");
        // Made with rec_t as its parent and later given an empty manager name, so its manager has
        // to be found through the parent. none_t has an empty name too but no such parent.
        sub_t = b().type(13, "sub_text", rec_t);
        none_t = b().type(13, "no_mgr");
        dir_t = b().type(13, "dir_type");
        tbs_dbid_t rmain = 0, wmain = 0, omain = 0;
        rec = b().element(main_t, 5, "r.txt", rec_t, &rmain);
        wc = b().element(main_t, 5, "w.bin", wc_t, &wmain);
        other = b().element(main_t, 5, "o.txt", rec_t, &omain);
        rv = b().version(rmain);
        rv2 = b().version(rmain);
        wv = b().version(wmain);
        ov = b().version(omain);
        // The index is the pool's kind, 1 to 3, which the loop below uses for both; index 0 stays
        // 0.
        pools[1] = b().object(12, "src");
        pools[2] = b().object(12, "dop");
        pools[3] = b().object(12, "clt");
        other_clt = b().object(12, "clt2");
        open_handle();
        // Each step runs only while r is DB_OK, so the first failure skips the rest and is the
        // status returned.
        change([&] {
            int r = DB_OK;
            for (int kind = 1; kind <= 3 && r == DB_OK; ++kind) {
                qib_pool_info_t info{};
                info.kind = kind;
                // The field is a plain char pointer, so the literal needs the cast; the text must
                // not be written through it.
                info.text = const_cast<char*>("");
                r = db_pool_set_info(q->h, pools[kind], &info);
            }
            qib_pool_info_t info{};
            info.kind = 3;
            info.text = const_cast<char*>("");
            if (r == DB_OK) r = db_pool_set_info(q->h, other_clt, &info);
            // "my mgr\tx" holds a blank and a tab, the characters that separate arguments
            // elsewhere, to see that a manager's name is taken whole.
            const std::pair<tbs_dbid_t, const char*> managers[] = {{rec_t, "rec"},
                                                                   {wc_t, "whole_copy"},
                                                                   {zwc_t, "z_whole_copy"},
                                                                   {blank_t, "my mgr\tx"},
                                                                   {dir_t, "rec"}};
            for (const auto& [t, m] : managers)
                if (r == DB_OK) r = db_type_set_info(q->h, t, 0, 5, m);
            if (r == DB_OK) r = db_type_set_info(q->h, dir_t, 0, 2, "rec");
            if (r == DB_OK) r = db_type_set_info(q->h, none_t, 0, 5, "");
            if (r == DB_OK) r = db_type_set_info(q->h, sub_t, 0, 5, "");
            // The same source and derived pools but the second cleartext pool, so a test can tell
            // an element's own pool from the usual one.
            tbs_dbid_t opools[4] = {0, pools[1], pools[2], other_clt};
            if (r == DB_OK) r = db_elem_set_info(q->h, rec, pools, 4);
            if (r == DB_OK) r = db_elem_set_info(q->h, wc, pools, 4);
            if (r == DB_OK) r = db_elem_set_info(q->h, other, opools, 4);
            return r;
        });
        const char* s = nullptr;
        // The returned pointer is copied into stg, so the fixture does not depend on how long it
        // stays valid.
        ASSERT_EQ(map_get_stg_pname(h, &s), 0);
        stg = s;
        // The directories have to exist before a container is put in them, and files() walks their
        // parents, which throws when one is missing.
        for (const char* d : {"/s/src", "/c/clt", "/c/clt2", "/d/dop"})
            fs::create_directories(stg + d);
        for (const auto& [v, o] :
             {std::pair{rv, &rv_oid}, {rv2, &rv2_oid}, {wv, &wv_oid}, {ov, &ov_oid}})
            ASSERT_EQ(map_obj_get_oid(h, v, o), 0);
        ASSERT_EQ(map_obj_get_oid(h, rec, &rec_oid), 0);
    }

    // A recording operation of the manager: exit status, and what it runs
    // first (shell text, with the arguments in "$@").
    void op(const std::string& mgr, const std::string& name, int exit_status,
            const std::string& body = "") {
        // Installing an operation again replaces its script and, by the unlink at the end, forgets
        // its earlier calls. A test can therefore start a new count by calling op once more.
        const std::string dir = mgrs + "/" + mgr;
        fs::create_directories(dir);
        const std::string path = dir + "/" + name;
        // The script logs before it runs the body, so a call is seen even if the body fails.
        // Arguments go through printf '%s', which keeps percent signs and backslashes as they are.
        // A newline in an argument would split the log line. The stream is closed at the end of
        // this statement, before the file is made executable.
        std::ofstream(path) << "#!/bin/sh\n"
                               "d=$(dirname \"$0\"); o=$(basename \"$0\")\n"
                               "{ printf '%s' \"$o\"; for a in \"$@\"; do printf '|%s' \"$a\"; "
                               "done; echo; } >> \"$d/$o.calls\"\n"
                            << body << "\nexit " << exit_status << "\n";
        ::chmod(path.c_str(), 0755);
        ::unlink((path + ".calls").c_str());
    }
    // The calls the operation logged.
    std::vector<std::string> calls(const std::string& mgr, const std::string& name) const {
        std::vector<std::string> out;
        // One entry for each logged line, oldest first, so back() is the latest call.
        std::istringstream in(slurp(mgrs + "/" + mgr + "/" + name + ".calls"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Every file in the pools.
    std::set<std::string> files() const {
        // Paths are relative to the storage root and held in a set, so two listings can be
        // compared whatever order the directories are read in.
        std::set<std::string> out;
        for (const char* kind : {"/s", "/d", "/c"})
            for (const auto& e : fs::recursive_directory_iterator(stg + kind))
                if (e.is_regular_file()) out.insert(fs::relative(e.path(), stg).string());
        return out;
    }
    // A pool of 0 stands for the usual cleartext pool. EXPECT is used because ASSERT needs a void
    // function; on failure the test goes on with whatever leaf holds, which starts as an empty
    // string.
    std::string cltxt_name(const tbs_oid_t& oid, const char* suffix = nullptr,
                           tbs_dbid_t pool = 0) {
        char leaf[256] = "";
        EXPECT_EQ(pool_gen_cltxt_container_pname(h, pool != 0 ? pool : pools[3], &oid, suffix,
                                                 sizeof leaf, leaf),
                  0);
        return leaf;
    }

    std::string stg, mgrs;
    tbs_dbid_t rec_t = 0, wc_t = 0, zwc_t = 0, blank_t = 0, sub_t = 0, none_t = 0, dir_t = 0;
    // rv and rv2 are two versions of the one element rec, while wv and ov belong to wc and other.
    tbs_dbid_t rec = 0, wc = 0, other = 0, rv = 0, rv2 = 0, wv = 0, ov = 0, other_clt = 0;
    tbs_dbid_t pools[4] = {};
    tbs_oid_t rv_oid{}, rv2_oid{}, wv_oid{}, ov_oid{}, rec_oid{};
};

}  // namespace tsop_test

// A qib with a source, a derived-object and a cleartext pool whose storage
// server is the storage-pool test server, started by the registry's
// stand-in broker on the qib's storage directory: container operations
// reach the server over real sockets, and the pools are checked on disk.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "broker_env.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "ks/credutl_sid.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/pool.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace pool_test {

namespace fs = std::filesystem;

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class PoolTest : public qib_build::InfoTest {
protected:
    void SetUp() override {
        InfoTest::SetUp();
        if (IsSkipped()) return;
        const tbs_dbid_t main_t = b().brtype("main");
        elem = b().element(main_t, 5, "e.txt", 0, &main);
        ver = b().version(main);
        pools[1] = b().object(12, "src");
        pools[2] = b().object(12, "dop");
        pools[3] = b().object(12, "clt");
        ctl = q->storage + ".ctl";
        ::mkdir(ctl.c_str(), 0755);
        tbs_uuid_t had{};
        if (map_read_replica_uuid(q->storage.c_str(), 1, &had) != TBS_STATUS_OK) {
            ASSERT_EQ(map_make_replica_uuid_file(q->storage.c_str(), &replica), 0);
        }
        const std::string server =
            broker_env::bin_dir() + "/qibsvr_test_server " + q->storage + " " + ctl;
        before_open();
        registry_servers =
            "390514 3 udp " + server + "\n390514 3 tcp " + server + "\n" + more_servers();
        open_handle();
        change([&] {
            int r = DB_OK;
            for (int kind = 1; kind <= 3 && r == DB_OK; ++kind) {
                qib_pool_info_t info{};
                info.kind = kind;
                info.text = const_cast<char*>("");
                r = db_pool_set_info(q->h, pools[kind], &info);
            }
            tbs_fstat_db_t fs{};
            fs.kind = 1;
            fs.mode = 0664;
            fs.owner = credutl_uid_to_sid(static_cast<std::int32_t>(::getuid()));
            fs.group = credutl_gid_to_sid(static_cast<std::int32_t>(::getgid()));
            for (tbs_dbid_t o : {elem, ver})
                if (r == DB_OK) r = db_obj_set_fstat_db(q->h, o, &fs);
            return r;
        });
        const char* s = nullptr;
        ASSERT_EQ(map_get_stg_pname(h, &s), 0);
        stg = s;
        for (const char* d : {"s/src", "d/dop", "c/clt"}) fs::create_directories(stg + "/" + d);
        ASSERT_EQ(map_obj_get_oid(h, elem, &elem_oid), 0);
        ASSERT_EQ(map_obj_get_oid(h, ver, &ver_oid), 0);
    }

    // Called with the qib made, before its handle is registered and opened.
    virtual void before_open() {}
    // Further servers the registry's broker may start.
    virtual std::string more_servers() { return ""; }
    // The server's switches (see the test server).
    void options(const std::string& text) { std::ofstream(ctl + "/options") << text; }
    // Requests of the procedure the server has seen.
    int requests(unsigned proc) const {
        std::istringstream in(slurp(ctl + "/calls"));
        unsigned p = 0, seq = 0;
        long uid = 0;
        int n = 0;
        while (in >> p >> seq >> uid) n += p == proc ? 1 : 0;
        return n;
    }
    std::string pool_dir(int kind) const {
        static const char* const dirs[] = {"", "s/src", "d/dop", "c/clt"};
        return stg + "/" + dirs[kind];
    }
    bool exists(int kind, const std::string& rel) const {
        struct stat st {};
        return ::lstat((pool_dir(kind) + "/" + rel).c_str(), &st) == 0;
    }
    mode_t mode_of(int kind, const std::string& rel) const {
        struct stat st {};
        ::lstat((pool_dir(kind) + "/" + rel).c_str(), &st);
        return st.st_mode & 07777;
    }
    // Every file and directory below the pool, for "nothing changed".
    std::set<std::string> listing(int kind) const {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(pool_dir(kind)))
            out.insert(fs::relative(e.path(), pool_dir(kind)).string());
        return out;
    }
    // A file status owned by the test's user.
    tbs_fstat_full_t file_status(std::uint32_t mode = 0644) const {
        tbs_fstat_full_t f{};
        f.kind = 1;
        f.db.kind = 1;
        f.db.mode = mode;
        f.db.owner = credutl_uid_to_sid(static_cast<std::int32_t>(::getuid()));
        f.db.group = credutl_gid_to_sid(static_cast<std::int32_t>(::getgid()));
        return f;
    }
    // A new temporary source container holding the text.
    std::string tmp_container(int kind, const tbs_oid_t& oid, const std::string& text) {
        tbs_fstat_full_t f = file_status();
        char out[POOL_PNAME_MAX] = "";
        EXPECT_EQ(pool_create_tmp_container(h, pools[kind], &oid, &f, sizeof out, out), 0);
        std::ofstream(pool_dir(kind) + "/" + out) << text;
        return out;
    }
    // A transaction of the handle's own held open around the body.
    void in_trans(const std::function<void()>& body) {
        ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
        body();
        map_db_abort_trans_ext(h);
    }

    std::string ctl, stg;
    tbs_dbid_t pools[4] = {};
    tbs_dbid_t elem = 0, main = 0, ver = 0;
    tbs_oid_t elem_oid{}, ver_oid{};
};

}  // namespace pool_test

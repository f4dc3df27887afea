// Derived objects on fixture qibs: a derived pool and containers, derived
// objects whose data lives in a container or in a view, their names in
// directory elements and their configuration records, all made through
// the object database's calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/db_meta.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "ks/trace.h"
#include "tbs/cr.h"

namespace do_test {

struct name {
    tbs_dbid_t dir;
    std::string text;
};

class DoTest : public qib_build::InfoTest {
protected:
    // The derived pool "dop" (kind 2) and a directory element.
    void make_pool_and_dir() {
        main_t = b().brtype("main");
        dir = b().element(main_t, 2, "obj");
        pool = b().object(12, "dop");
        qib_pool_info_t info{};
        info.kind = 2;
        info.text = const_cast<char*>("");
        ASSERT_EQ(q->update([&](auto) { return db_pool_set_info(q->h, pool, &info); }), DB_OK);
    }
    // A derived object of meta-type 9 with the names, whose data is the
    // container of that path name in the pool (none: no data).
    tbs_dbid_t in_container(const std::vector<name>& names, const std::string& container = "",
                            tbs_dbid_t cr = 0, const tbs_fstat_db_t* fstat = nullptr) {
        const tbs_dbid_t d = make(9, nullptr, fstat);
        const tbs_dbid_t c = container.empty() ? 0 : this->container(container);
        set_info(d, names, 1, c, c != 0 ? pool : 0, cr);
        return d;
    }
    // A container of the path name.
    tbs_dbid_t container(const std::string& path) {
        tbs_dbid_t c = 0;
        EXPECT_EQ(q->update([&](auto) { return db_container_create(q->h, path.c_str(), &c); }),
                  DB_OK);
        return c;
    }
    // One whose data lives in the view.
    tbs_dbid_t in_view(const std::vector<name>& names, tbs_dbid_t view, tbs_dbid_t cr = 0) {
        const tbs_dbid_t d = make(9);
        set_info(d, names, 0, view, 0, cr);
        return d;
    }
    void set_info(tbs_dbid_t d, const std::vector<name>& names, int kind, tbs_dbid_t storage,
                  tbs_dbid_t p, tbs_dbid_t cr) {
        std::vector<tbs_dbid_t> dirs;
        std::vector<const char*> texts;
        for (const name& n : names) {
            dirs.push_back(n.dir);
            texts.push_back(n.text.c_str());
        }
        ASSERT_EQ(q->update([&](auto) {
                      return db_do_set_info(q->h, d, dirs.data(), texts.data(),
                                            static_cast<int>(names.size()), kind, storage, p, cr);
                  }),
                  DB_OK);
    }
    tbs_oid_t oid_of(tbs_dbid_t d) {
        tbs_oid_t o{};
        EXPECT_EQ(q->update([&](auto) { return db_obj_get_oid(q->h, d, &o); }), DB_OK);
        return o;
    }
    // A record with data of its own for the oids.
    tbs_dbid_t record(const std::vector<tbs_oid_t>& oids, std::uint32_t w1 = 0,
                      std::uint32_t w2 = 0, const std::vector<tbs_cr_dep_hash_t>& pairs = {},
                      const std::vector<tbs_dbid_t>& subs = {}, tbs_dbid_t view = 0) {
        static char bytes[] = "build record";
        const tbs_cr_compressed_t data{1, sizeof bytes, bytes};
        tbs_dbid_t cr = 0;
        EXPECT_EQ(q->update([&](auto) {
                      return db_cr_create(q->h, view, view != 0 ? nullptr : &data, oids.data(),
                                          static_cast<int>(oids.size()), subs.data(),
                                          static_cast<int>(subs.size()), w1, w2, pairs.data(),
                                          static_cast<int>(pairs.size()), &cr);
                  }),
                  DB_OK);
        return cr;
    }

    // The outermost transactions the call starts, read in the handle
    // layer's trace of each start; *st the call's status.
    int transactions(const std::function<tbs_status_t()>& call, tbs_status_t* st) {
        imsg_set_trace_verbosity(4);
        imsg_set_trace_subsys("qib/map");
        capture();
        *st = call();
        const std::string trace = captured();
        imsg_set_trace_verbosity(0);
        imsg_set_trace_subsys(nullptr);
        int n = 0;
        for (std::size_t at = 0; (at = trace.find("starting transaction for", at)) !=
                                 std::string::npos;
             ++at)
            ++n;
        return n;
    }

    tbs_dbid_t main_t = 0, dir = 0, pool = 0;
};

}  // namespace do_test

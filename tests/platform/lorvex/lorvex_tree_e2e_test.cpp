// The stand-in view server on a qib of a few hundred files grown for it
// with the fixture builder (a program of its own: the builder's database
// fixture sets the process's product and database state up afresh), with
// the qib's storage-pool and file-transfer servers beside it, all started
// by the stand-in broker in the test's own network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/conf/conf.h"
#include "broker_env.h"
#include "db/db.h"
#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "fstat/fstat_cvt.h"
#include "ks/testing.h"
#include "lorvex_view_util.h"
#include "qib/map_db.h"
#include "qib/map_testing.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_ver.h"
#include "qib/qib_type.h"
#include "qib/qib_vtree.h"
#include "qib/tsop.h"
#include "server_env.h"
#include "tbs/status.h"
#include "view/view_cache.h"
#include "view/view_handle.h"
#include "view/view_ns_ops.h"
#include "view/view_ops.h"
#include "view/view_stg.h"
#include "zephfs/zephfs.h"

BROKER_ENV_MAIN()

namespace {

using lorvex_test::set_spec;
using lorvex_test::slurp;
using lorvex_test::text;
using lorvex_test::the_view;
using lorvex_test::view_entries;

// One entry of the listing with attributes: its extended items, then the
// view stats, the uuid, the word and the text that follow it at an 8-byte
// bound.  A record takes (name length + 66) & ~7 bytes, then (text length
// + 446) & ~7.
struct plus_entry {
    std::string name;
    view_readdir_ext_rec_t ext{};
    view_readdir_plus_rec_t tail{};
    std::string text;
};
std::vector<plus_entry> plus_entries(view_handle vh, const view_fhandle_t& dir) {
    std::vector<plus_entry> out;
    std::uint32_t offset = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        char buf[1500];
        std::uint32_t last = 0, used = 0;
        bool_t end = FALSE;
        const tbs_status_t st =
            view_readdir_plus(vh, &dir, offset, "", 0, sizeof buf, &last, &used, &end, buf);
        EXPECT_EQ(st, 0);
        if (st != 0) break;
        for (std::uint32_t at = 0; at < used;) {
            plus_entry e;
            std::memcpy(&e.ext, buf + at, offsetof(view_readdir_ext_rec_t, name));
            e.name.assign(buf + at + offsetof(view_readdir_ext_rec_t, name), e.ext.namelen);
            const std::uint32_t head = (e.ext.namelen + 66u) & ~7u;
            std::memcpy(&e.tail, buf + at + head, offsetof(view_readdir_plus_rec_t, text));
            e.text.assign(buf + at + head + offsetof(view_readdir_plus_rec_t, text), e.tail.len);
            offset = static_cast<std::uint32_t>(e.ext.offset);
            at += head + ((e.tail.len + 446u) & ~7u);
            out.push_back(e);
        }
        if (end) break;
        EXPECT_GT(used, 0u) << "a listing that neither ends nor moves on";
        if (used == 0) break;
    }
    return out;
}

// A qib of a few hundred files grown for the view: the example laid out
// again, then, through the fixture builder on its database, a root
// directory element with directories of text and binary files, each with
// two versions on /main, every other one a version on the branch
// /main/tree_rel, and the text files' first versions labelled TREE_A;
// in each directory two symbolic links (to a file beside them and to the
// next directory) whose texts are set through the database's calls.
// Every version's data is a source container written through the
// source-container operations and the whole-copy manager.
class LorvexTree : public ::testing::Test {
protected:
    static constexpr int DIRS = 4;
    static constexpr int FILES_PER_DIR = 60;
    static constexpr int LINKS_PER_DIR = 2;

    struct link_t {
        std::string path;  // below the view's root
        tbs_dbid_t dbid = 0;
        std::string text;
    };

    struct file_t {
        std::string path;  // below the view's root
        tbs_dbid_t elem = 0;
        std::vector<tbs_dbid_t> vers;  // /main/0, /main/1, then /main/tree_rel/0 if any
        std::vector<std::string> data;
    };

    static void SetUpTestSuite() {
        if (!broker_env::skip_reason().empty()) return;
        env_ = new db_test::environment;
        db_test::qib::options o;
        o.open = false;
        dq_ = new db_test::qib(*env_, o);
        q_ = new server_test::layout(server_test::lay_out_qib("tree"));
        if (!q_->error.empty()) return;
        // The layout's product and host directories, not the fixture's.
        ks_product_reset_for_test(nullptr, 0);
        db_conf_reset_for_test();
        stg_ = broker_env::root_dir() + "/views/tree";
        ASSERT_NO_FATAL_FAILURE(lorvex_test::serve_view("t", stg_, *q_, &broker_));
        ASSERT_NO_FATAL_FAILURE(grow());
        map_reset_for_test();
        ASSERT_EQ(qib_ob_stg_pname_to_qibh(q_->stg.c_str(), 1, &h_), 0);
        tbs_oid_t oid{};
        ASSERT_EQ(qib_obj_get_oid(h_, root_elem_, &oid), 0);
        broker_env::write_file(stg_ + "/lorvex_qib", q_->stg + "\n" + text(oid) + "\n");
    }
    static void TearDownTestSuite() {
        broker_.stop();
        if (h_ != nullptr) map_db_close_qib(&h_);
        delete dq_;
        dq_ = nullptr;
        delete env_;
        env_ = nullptr;
    }

    static std::string content(int i, int k) {
        std::string d = "file " + std::to_string(i) + " version " + std::to_string(k) + "\n";
        if (i % 3 == 0)
            for (int b = 0; b < 300 + i; ++b) d += static_cast<char>((b * 7 + i + k) & 0xff);
        return d;
    }

    // The objects through the builder, the data through the source-container
    // operations (on the qib's handle), then the containers and directory
    // entries recorded in the database.
    static void grow() {
        ASSERT_EQ(db_open_db_skip_host_check("lorvex_tree", (q_->stg + "/db").c_str(),
                                             DB_INTENT_UPDATE, 9, &dq_->h),
                  DB_OK);
        qib_build::builder b(*dq_, 0x40000);
        // The example's own branch type "main", so "/main" names the main
        // branches of the new elements as well.
        tbs_dbid_t main_t = 0;
        ASSERT_EQ(dq_->update([&](auto) {
            for (tbs_dbid_t d = 1; d < 4000 && main_t == 0; ++d) {
                char name[64] = "";
                qib_mtype_t m = 0;
                if (db_obj_get_mtype(dq_->h, d, &m) == DB_OK && m == 14 &&
                    db_obj_get_name(dq_->h, d, sizeof name, name) == DB_OK &&
                    std::string(name) == "main")
                    main_t = d;
            }
            return DB_OK;
        }),
                  DB_OK);
        ASSERT_NE(main_t, 0u);
        const tbs_dbid_t rel_t = b.brtype("tree_rel");
        label_ = b.lbtype("TREE_A");
        const tbs_dbid_t text_t = b.type(13, "tree_text"), bin_t = b.type(13, "tree_bin"),
                         dir_t = b.type(13, "tree_dir");
        tbs_dbid_t pools[4] = {0, b.pool("tsrc", 1), b.pool("tdop", 2), b.pool("tclt", 3)};
        tbs_dbid_t rmain = 0;
        root_elem_ = b.element(main_t, 2, "", dir_t, &rmain);
        const tbs_dbid_t root_ver = b.dir_version(rmain);
        std::vector<std::pair<tbs_dbid_t, std::pair<std::string, tbs_dbid_t>>> entries;
        std::vector<tbs_dbid_t> elems = {root_elem_};
        files_.clear();
        links_.clear();
        for (int d = 0; d < DIRS; ++d) {
            tbs_dbid_t dmain = 0;
            const tbs_dbid_t dir = b.element(main_t, 2, "", dir_t, &dmain);
            const tbs_dbid_t dir_ver = b.dir_version(dmain);
            elems.push_back(dir);
            const std::string dname = "d" + std::to_string(d);
            entries.push_back({root_ver, {dname, dir}});
            for (int f = 0; f < FILES_PER_DIR; ++f) {
                const int i = d * FILES_PER_DIR + f;
                const bool bin = i % 3 == 0, branched = i % 2 == 0;
                char leaf[32];
                std::snprintf(leaf, sizeof leaf, "f%03d%s.%s", i, branched ? "_b" : "",
                              bin ? "bin" : "txt");
                file_t ft;
                ft.path = dname + "/" + leaf;
                tbs_dbid_t m = 0;
                ft.elem = b.element(main_t, 5, "", bin ? bin_t : text_t, &m);
                ft.vers.push_back(b.version(m));
                ft.vers.push_back(b.version(m));
                if (branched) ft.vers.push_back(b.version(b.branch(ft.vers[0], rel_t)));
                if (!bin) b.label(label_, ft.vers[0]);
                for (std::size_t k = 0; k < ft.vers.size(); ++k)
                    ft.data.push_back(content(i, static_cast<int>(k)));
                elems.push_back(ft.elem);
                entries.push_back({dir_ver, {leaf, ft.elem}});
                files_.push_back(ft);
            }
            for (int k = 0; k < LINKS_PER_DIR; ++k) {
                link_t l;
                const std::string leaf = k == 0 ? "ln_file" : "ln_next";
                l.path = dname + "/" + leaf;
                l.dbid = b.object(7);
                l.text = k == 0 ? files_.back().path.substr(dname.size() + 1)
                                : "../d" + std::to_string((d + 1) % DIRS);
                entries.push_back({dir_ver, {leaf, l.dbid}});
                links_.push_back(l);
            }
        }
        int step = 0;
        ASSERT_EQ(dq_->update([&](auto) {
            int r = DB_OK;
            for (tbs_dbid_t t : {text_t, bin_t})
                if (r == DB_OK) ++step, r = db_type_set_info(dq_->h, t, 0, 5, "whole_copy");
            if (r == DB_OK) ++step, r = db_type_set_info(dq_->h, dir_t, 0, 2, "directory");
            for (tbs_dbid_t e : elems)
                if (r == DB_OK) ++step, r = db_elem_set_info(dq_->h, e, pools, 4);
            for (const link_t& l : links_)
                if (r == DB_OK) ++step, r = db_slink_set_text(dq_->h, l.dbid, l.text.c_str());
            for (const auto& [dv, ne] : entries)
                if (r == DB_OK)
                    ++step, r = db_nsdir_ver_catalog_obj(dq_->h, dv, ne.first.c_str(), ne.second);
            return r;
        }),
                  DB_OK)
            << "at step " << step;
        dq_->close();
        for (const char* d : {"/s/tsrc", "/d/tdop", "/c/tclt"})
            std::filesystem::create_directories(q_->stg + d);
        // Each version's container: a temporary one, the data copied in
        // whole, made permanent under the version's oid.
        // The handles of the example's qib (of the same replica) forgotten,
        // and with them what they read of its database.
        map_reset_for_test();
        db_shut_all_dbs();
        qibinfo* h = nullptr;
        ASSERT_EQ(qib_ob_stg_pname_to_qibh(q_->stg.c_str(), 1, &h), 0);
        std::vector<std::pair<tbs_dbid_t, std::string>> conts;
        const std::string data_file = broker_env::root_dir() + "/tree_data";
        for (const file_t& f : files_) {
            tbs_oid_t elem_oid{};
            ASSERT_EQ(qib_obj_get_oid(h, f.elem, &elem_oid), 0);
            for (std::size_t k = 0; k < f.vers.size(); ++k) {
                std::ofstream(data_file, std::ios::binary | std::ios::trunc) << f.data[k];
                tbs_oid_t ver_oid{};
                ASSERT_EQ(qib_obj_get_oid(h, f.vers[k], &ver_oid), 0);
                tbs_fstat_db_t fs{};
                int err = 0;
                ASSERT_EQ(tbs_get_fstat_db(data_file.c_str(), 1, &fs, &err), 0);
                char tmp_leaf[256] = "", pname[1024] = "", final_leaf[256] = "";
                int remote = 0;
                ASSERT_EQ(tsop_create_source_cont(h, pools[1], &elem_oid, &fs, sizeof tmp_leaf,
                                                  tmp_leaf, sizeof pname, pname, &remote),
                          0)
                    << f.path;
                ASSERT_EQ(wcmgr_create_version(h, pname, remote, data_file.c_str()), 0) << f.path;
                ASSERT_EQ(tsop_cleanup_source_cont_full(h, pools[1], &ver_oid, &elem_oid, &fs,
                                                        "whole_copy", tmp_leaf, sizeof final_leaf,
                                                        final_leaf),
                          0)
                    << f.path;
                conts.push_back({f.vers[k], final_leaf});
            }
        }
        ASSERT_EQ(map_db_close_qib(&h), 0);
        ASSERT_EQ(db_open_db_skip_host_check("lorvex_tree", (q_->stg + "/db").c_str(),
                                             DB_INTENT_UPDATE, 9, &dq_->h),
                  DB_OK);
        ASSERT_EQ(dq_->update([&](auto) {
            int r = DB_OK;
            for (const auto& [v, leaf] : conts) {
                tbs_dbid_t c = 0;
                if (r == DB_OK) r = db_container_create(dq_->h, leaf.c_str(), &c);
                if (r == DB_OK) r = db_ver_set_container(dq_->h, v, c);
            }
            return r;
        }),
                  DB_OK);
        dq_->close();
    }

    void SetUp() override {
        BROKER_ENV_REQUIRE();
        if (!q_->error.empty()) GTEST_SKIP() << q_->error;
        ASSERT_NO_FATAL_FAILURE(lorvex_test::open_view(stg_, &vh_));
    }
    void TearDown() override { lorvex_test::close_view(HasFailure(), *q_, broker_, &vh_); }

    // The view under the specification, every file held against the
    // version the library's own look-ups give for the rule (want: the
    // index into the file's versions, -1 for none): its lookup, its
    // directory's listing and its cleartext's bytes.
    void check(const std::string& spec, const std::function<int(const file_t&)>& want) {
        ASSERT_NO_FATAL_FAILURE(set_spec(stg_, spec));
        zephfs_handle* zh = nullptr;
        ASSERT_EQ(zephfs_get_handle_flags("localhost", &q_->replica, q_->stg.c_str(), 0, 0, &zh),
                  0);
        std::map<std::string, view_fhandle_t> dirs;
        const view_fhandle_t root = LorvexQib_root();
        for (int d = 0; d < DIRS; ++d) {
            const std::string dname = "d" + std::to_string(d);
            view_fhandle_t fh{};
            view_vstat_t vs{};
            ASSERT_EQ(view_lookup(vh_, &root, dname.c_str(), 0, nullptr, &fh, &vs, nullptr,
                                  nullptr, nullptr, nullptr),
                      0)
                << spec;
            dirs[dname] = fh;
            EXPECT_EQ(view_entries(vh_, fh).size(),
                      static_cast<std::size_t>(FILES_PER_DIR + LINKS_PER_DIR));
        }
        int selected = 0;
        int n = 0;
        for (const file_t& f : files_) {
            const std::string here = spec + " " + f.path;
            const int k = want(f);
            const std::size_t slash = f.path.find('/');
            const view_fhandle_t& dir = dirs[f.path.substr(0, slash)];
            view_fhandle_t fh{};
            view_vstat_t vs{};
            const tbs_status_t st =
                view_lookup(vh_, &dir, f.path.c_str() + slash + 1, 0, nullptr, &fh, &vs, nullptr,
                            nullptr, nullptr, nullptr);
            if (k < 0) {
                EXPECT_EQ(st, VIEW_ST_NO_VERSION) << here;
                continue;
            }
            ASSERT_EQ(st, 0) << here;
            EXPECT_EQ(fh.words[0], f.elem) << here;
            ASSERT_EQ(fh.words[1], f.vers[static_cast<std::size_t>(k)]) << here;
            char got[1024] = "";
            std::uint32_t word = 0;
            bool_t repo = FALSE;
            ASSERT_EQ(view_cltxt(vh_, &fh, sizeof got, got, &word, &repo), 0) << here;
            EXPECT_TRUE(repo) << here;
            // Every 23rd file (text and binary alike) over the
            // file-transfer server, each transfer ending in a forced write
            // of the fetched copy; the others' bytes in place.
            const std::string bytes = n++ % 23 == 0 ? lorvex_test::fetch(zh, *q_, got) : slurp(got);
            EXPECT_EQ(bytes, f.data[static_cast<std::size_t>(k)]) << here;
            ++selected;
        }
        zephfs_free_handle(zh);
        EXPECT_GT(selected, 0) << spec;
    }
    static view_fhandle_t LorvexQib_root() {
        view_fhandle_t f{};
        f.uuid = the_view();
        return f;
    }
    // The index of a version among the file's, -1 when it is none of them.
    static int index_of(const file_t& f, tbs_dbid_t v) {
        for (std::size_t k = 0; k < f.vers.size(); ++k)
            if (f.vers[k] == v) return static_cast<int>(k);
        return v == 0 ? -1 : -2;
    }

    static db_test::environment* env_;
    static db_test::qib* dq_;
    static server_test::layout* q_;
    static std::string stg_;
    static broker_env::broker broker_;
    static qibinfo* h_;
    static tbs_dbid_t root_elem_, label_;
    static std::vector<file_t> files_;
    static std::vector<link_t> links_;
    view_handle vh_ = nullptr;
};
db_test::environment* LorvexTree::env_ = nullptr;
db_test::qib* LorvexTree::dq_ = nullptr;
server_test::layout* LorvexTree::q_ = nullptr;
std::string LorvexTree::stg_;
broker_env::broker LorvexTree::broker_;
qibinfo* LorvexTree::h_ = nullptr;
tbs_dbid_t LorvexTree::root_elem_ = 0;
tbs_dbid_t LorvexTree::label_ = 0;
std::vector<LorvexTree::file_t> LorvexTree::files_;
std::vector<LorvexTree::link_t> LorvexTree::links_;

TEST_F(LorvexTree, ALabelABranchAndADefaultRuleSelectWhatTheLibraryLooksUp) {
    ASSERT_EQ(files_.size(), static_cast<std::size_t>(DIRS * FILES_PER_DIR));
    // The label rule: the text files' labelled versions, the binary ones
    // by the default rule.
    ASSERT_NO_FATAL_FAILURE(check("element *.txt label TREE_A\ndefault latest /main\n",
                                  [&](const file_t& f) {
                                      tbs_dbid_t v = 0;
                                      if (f.path.find(".txt") != std::string::npos) {
                                          EXPECT_EQ(qib_elem_get_label_ver(h_, f.elem, label_, &v),
                                                    0);
                                      } else {
                                          tbs_dbid_t m = 0;
                                          EXPECT_EQ(qib_elem_get_main_branch(h_, f.elem, &m), 0);
                                          EXPECT_EQ(qib_branch_get_latest_ver(h_, m, &v), 0);
                                      }
                                      return index_of(f, v);
                                  }));
    // The branch rule: every file, and those without the branch select
    // nothing.
    ASSERT_NO_FATAL_FAILURE(check("element d*/*.* latest /main/tree_rel\ndefault latest /main\n",
                                  [&](const file_t& f) {
                                      tbs_dbid_t br = 0, v = 0;
                                      if (qib_elem_get_branch(h_, f.elem, "/main/tree_rel", &br) !=
                                          0)
                                          return -1;
                                      EXPECT_EQ(qib_branch_get_latest_ver(h_, br, &v), 0);
                                      return index_of(f, v);
                                  }));
    // The default rule alone: /main's first version by its number.
    ASSERT_NO_FATAL_FAILURE(check("default version /main/0\n", [&](const file_t& f) {
        tbs_dbid_t v = 0;
        EXPECT_EQ(qib_elem_idstr_to_version(h_, f.elem, "/main/0", &v), 0);
        return index_of(f, v);
    }));
}

TEST_F(LorvexTree, LinksHiddenNamesAndTheListingWithAttributes) {
    ASSERT_NO_FATAL_FAILURE(set_spec(stg_, "default latest /main\n"));
    const view_fhandle_t root = LorvexQib_root();
    std::map<std::string, view_fhandle_t> dirs;
    auto lookup = [&](const view_fhandle_t& dir, const std::string& name, view_fhandle_t* fh,
                      view_vstat_t* vs) {
        return view_lookup(vh_, &dir, name.c_str(), 0, nullptr, fh, vs, nullptr, nullptr, nullptr,
                           nullptr);
    };
    for (int d = 0; d < DIRS; ++d) {
        const std::string dname = "d" + std::to_string(d);
        view_vstat_t vs{};
        ASSERT_EQ(lookup(root, dname, &dirs[dname], &vs), 0);
    }
    // The links: their handles name them (no version), readlink gives the
    // text the library holds.
    std::map<std::string, const link_t*> link_at;
    for (const link_t& l : links_) {
        const std::size_t slash = l.path.find('/');
        view_fhandle_t fh{};
        view_vstat_t vs{};
        ASSERT_EQ(lookup(dirs[l.path.substr(0, slash)], l.path.substr(slash + 1), &fh, &vs), 0)
            << l.path;
        EXPECT_EQ(fh.words[0], l.dbid) << l.path;
        EXPECT_EQ(fh.words[1], 0u) << l.path;
        char lib[1024] = "", got[1024] = "";
        std::uint32_t word = 0;
        ASSERT_EQ(qib_slink_get_text(h_, l.dbid, sizeof lib, lib), 0);
        EXPECT_EQ(std::string(lib), l.text);
        ASSERT_EQ(view_readlink(vh_, &fh, sizeof got, got, &word), 0) << l.path;
        EXPECT_EQ(std::string(got), l.text) << l.path;
        link_at[l.path] = &l;
    }
    // The listing with attributes of every directory: each name the plain
    // listing gives, with the view stat of what it denotes (the latest
    // version on /main of a file, the link itself), that version's oid,
    // the directory's own view stat and a link's text.
    std::map<std::string, const file_t*> file_at;
    for (const file_t& f : files_) file_at[f.path] = &f;
    for (const auto& [dname, dfh] : dirs) {
        const auto plain = view_entries(vh_, dfh);
        const auto plus = plus_entries(vh_, dfh);
        ASSERT_EQ(plus.size(), plain.size()) << dname;
        ASSERT_EQ(plus.size(), static_cast<std::size_t>(FILES_PER_DIR + LINKS_PER_DIR));
        view_vstat_t dir_vs{};
        ASSERT_EQ(view_getattr(vh_, &dfh, nullptr, &dir_vs, nullptr, nullptr, nullptr, nullptr), 0);
        for (std::size_t i = 0; i < plus.size(); ++i) {
            const plus_entry& e = plus[i];
            const std::string path = dname + "/" + e.name;
            EXPECT_EQ(e.name, plain[i].first) << path;
            EXPECT_EQ(e.ext.fileid, plain[i].second) << path;
            EXPECT_EQ(e.tail.word, 0u) << path;
            EXPECT_EQ(std::memcmp(&e.tail.vstat2.oid, &dir_vs.oid, sizeof dir_vs.oid), 0) << path;
            tbs_oid_t want{};
            if (const auto l = link_at.find(path); l != link_at.end()) {
                EXPECT_EQ(e.ext.fileid, l->second->dbid) << path;
                EXPECT_EQ(e.text, l->second->text) << path;
                ASSERT_EQ(qib_obj_get_oid(h_, l->second->dbid, &want), 0);
                EXPECT_EQ(std::memcmp(&e.tail.vstat1.oid, &want, sizeof want), 0) << path;
                const tbs_oid_t none{};
                EXPECT_EQ(std::memcmp(&e.tail.uuid, &none, sizeof none), 0) << path;
                continue;
            }
            const auto f = file_at.find(path);
            ASSERT_NE(f, file_at.end()) << path;
            EXPECT_EQ(e.ext.fileid, f->second->elem) << path;
            EXPECT_TRUE(e.text.empty()) << path;
            ASSERT_EQ(qib_obj_get_oid(h_, f->second->vers[1], &want), 0);
            EXPECT_EQ(std::memcmp(&e.tail.uuid, &want, sizeof want), 0) << path;
            EXPECT_EQ(std::memcmp(&e.tail.vstat1.oid, &want, sizeof want), 0) << path;
            tbs_fstat_db_t fs{};
            ASSERT_EQ(qib_obj_get_fstat_db(h_, f->second->vers[1], 0, &fs), 0);
            EXPECT_EQ(std::memcmp(&e.tail.vstat1.fstat, &fs, sizeof fs), 0) << path;
        }
    }
    // A hidden name: gone from lookups and listings, still gone after a
    // restart, back when shown again.
    const view_fhandle_t d0 = dirs["d0"];
    const std::string leaf = files_[1].path.substr(3);
    ASSERT_EQ(view_white_out(vh_, &d0, leaf.c_str(), 0), 0);
    EXPECT_EQ(view_white_out(vh_, &d0, leaf.c_str(), 0), 0) << "hidden already";
    auto shown = [&](bool want) {
        view_clnt_cache_reset_for_test();
        view_fhandle_t fh{};
        view_vstat_t vs{};
        const tbs_status_t st = lookup(d0, leaf, &fh, &vs);
        EXPECT_EQ(st, want ? 0 : TBS_ST_ENOENT);
        view_name_state_t ns = 0;
        char got[256] = "";
        EXPECT_EQ(view_lookup_ext(vh_, &root, ("d0/" + leaf).c_str(), &fh, &vs, &ns, nullptr,
                                  nullptr, sizeof got, got, nullptr, nullptr),
                  want ? 0 : TBS_ST_ENOENT);
        std::size_t in_plain = 0, in_plus = 0;
        for (const auto& [n, id] : view_entries(vh_, d0)) in_plain += n == leaf;
        for (const plus_entry& e : plus_entries(vh_, d0)) in_plus += e.name == leaf;
        EXPECT_EQ(in_plain, want ? 1u : 0u);
        EXPECT_EQ(in_plus, want ? 1u : 0u);
    };
    ASSERT_NO_FATAL_FAILURE(shown(false));
    ASSERT_NO_FATAL_FAILURE(lorvex_test::restart_view(stg_, &vh_));
    ASSERT_NO_FATAL_FAILURE(shown(false));
    // Bad requests answer their status and leave the state file alone.
    const std::string before = slurp(stg_ + "/lorvex_state");
    view_fhandle_t file_fh{};
    view_vstat_t vs{};
    ASSERT_EQ(lookup(d0, files_[0].path.substr(3), &file_fh, &vs), 0);
    const struct {
        const view_fhandle_t* dir;
        const char* name;
        tbs_status_t want;
    } bad[] = {{&d0, "..", TBS_ST_EINVAL},     {&d0, "a/b", TBS_ST_EINVAL},
               {&d0, ".", TBS_ST_EINVAL},      {&d0, "no_such", TBS_ST_ENOENT},
               {&file_fh, "x", TBS_ST_ENOTDIR}};
    for (const auto& b : bad) EXPECT_EQ(view_white_out(vh_, b.dir, b.name, 0), b.want) << b.name;
    EXPECT_EQ(view_unwhite_out(vh_, &d0, files_[0].path.substr(3).c_str()), TBS_ST_NOT_FOUND)
        << "not hidden";
    EXPECT_EQ(slurp(stg_ + "/lorvex_state"), before);
    ASSERT_EQ(view_unwhite_out(vh_, &d0, leaf.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(shown(true));
}

// What a snapshot view's update leaves: the freeze state through a
// session, the objects the last session did not load again (in batches,
// under scopes), the loaded directories, the generation and the reload
// information, all alike after a restart; the automatic view's forms by
// switch.
TEST_F(LorvexTree, AnUpdateLeavesItsUnvisitedObjectsFreezeStateAndGeneration) {
    ASSERT_NO_FATAL_FAILURE(set_spec(stg_, "default latest /main\n"));
    // Whatever earlier tests loaded is unloaded first.
    std::uint32_t n = 0;
    ASSERT_EQ(view_frz_get_num_frozen(vh_, &n), 0);
    ASSERT_EQ(n, 0u);
    view_frz_state_t fs = -1;
    ASSERT_EQ(view_frz_get_freeze_state(vh_, &fs), 0);
    EXPECT_EQ(fs, 0) << "no load rules, nothing loaded";
    ASSERT_NO_FATAL_FAILURE(set_spec(stg_, "load /d0 \"d1\"\ndefault latest /main\n"));
    char** rules = nullptr;
    std::uint32_t nrules = 0;
    ASSERT_EQ(view_frz_get_scopes(vh_, &rules, &nrules), 0);
    ASSERT_EQ(nrules, 2u);
    EXPECT_STREQ(rules[0], "/d0");
    EXPECT_STREQ(rules[1], "d1");
    view_frz_free_scopes(vh_, rules, nrules);
    ASSERT_EQ(view_frz_get_freeze_state(vh_, &fs), 0);
    EXPECT_EQ(fs, 2) << "load rules, never updated";

    const view_fhandle_t root = LorvexQib_root();
    std::map<std::string, view_fhandle_t> dirs;
    for (const char* d : {"d0", "d1"}) {
        view_vstat_t vs{};
        ASSERT_EQ(view_lookup(vh_, &root, d, 0, nullptr, &dirs[d], &vs, nullptr, nullptr, nullptr,
                              nullptr),
                  0);
    }
    std::map<std::string, std::string> link_text;
    for (const link_t& l : links_) link_text[l.path] = l.text;
    // Loads every entry of the directories; the actions they report.
    std::map<std::string, tbs_oid_t> loaded;
    auto load = [&](const std::vector<std::string>& names, std::int32_t want_action) {
        for (const std::string& d : names)
            for (const auto& [leaf, id] : view_entries(vh_, dirs[d])) {
                const std::string path = d + "/" + leaf;
                view_ws_wso_upd_info_t upd{};
                view_fhandle_t fh{};
                const auto l = link_text.find(path);
                if (l != link_text.end()) {
                    view_fhandle_t lfh{};
                    view_vstat_t vs{};
                    ASSERT_EQ(view_lookup(vh_, &dirs[d], leaf.c_str(), 0, nullptr, &lfh, &vs,
                                          nullptr, nullptr, nullptr, nullptr),
                              0);
                    ASSERT_EQ(view_ws_load_one_slink(vh_, nullptr, &dirs[d], d.c_str(), leaf.c_str(),
                                                     &lfh, leaf.c_str(), 0, 1700000000, nullptr,
                                                     nullptr, &upd, &fh),
                              0)
                        << path;
                    EXPECT_EQ(std::string(upd.pname), l->second) << path;
                } else {
                    ASSERT_EQ(view_ws_load_one_object(vh_, nullptr, &dirs[d], d.c_str(),
                                                      leaf.c_str(), 0, 1700000000, nullptr, nullptr,
                                                      &upd, &fh),
                              0)
                        << path;
                    // Fetched from its cleartext in the qib's storage.
                    EXPECT_EQ(std::string(upd.pname).rfind(q_->stg + "/", 0), 0u)
                        << path << ": " << upd.pname;
                }
                EXPECT_EQ(upd.action, want_action) << path;
                loaded[path] = upd.new_version;
            }
    };
    const std::int32_t t0 = static_cast<std::int32_t>(std::time(nullptr));
    bool_t unfinished = TRUE;
    ASSERT_EQ(view_ws_begin_load_session(vh_, 0, "upd", "tree", 0, &unfinished, nullptr), 0);
    EXPECT_FALSE(unfinished);
    ASSERT_EQ(view_frz_get_freeze_state(vh_, &fs), 0);
    EXPECT_EQ(fs, 3);
    int ok = 1;
    ASSERT_EQ(view_frz_ok_to_set_spec(vh_, &ok), 0);
    EXPECT_EQ(ok, 0) << "not while updating";
    ASSERT_NO_FATAL_FAILURE(load({"d0", "d1"}, 1));
    const std::size_t per_dir = FILES_PER_DIR + LINKS_PER_DIR;
    ASSERT_EQ(loaded.size(), 2 * per_dir);
    // A file loaded as a link, a link as a file: refused.
    {
        view_ws_wso_upd_info_t upd{};
        view_fhandle_t fh{};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(view_ws_load_one_object(vh_, nullptr, &dirs["d0"], "d0", "ln_file", 0, 1, nullptr,
                                          nullptr, &upd, &fh),
                  TBS_ST_EINVAL);
        const std::string file = files_[0].path.substr(3);
        view_vstat_t vs{};
        view_fhandle_t ffh{};
        ASSERT_EQ(view_lookup(vh_, &dirs["d0"], file.c_str(), 0, nullptr, &ffh, &vs, nullptr,
                              nullptr, nullptr, nullptr),
                  0);
        EXPECT_EQ(view_ws_load_one_slink(vh_, nullptr, &dirs["d0"], "d0", file.c_str(), &ffh,
                                         file.c_str(), 0, 1, nullptr, nullptr, &upd, &fh),
                  TBS_ST_EINVAL);
        // A directory's handle under another directory's pathname: d0's
        // file would be recorded as d1's, so nothing is recorded.
        const std::string state_before = slurp(stg_ + "/lorvex_state");
        EXPECT_EQ(view_ws_load_one_object(vh_, nullptr, &dirs["d0"], "d1", file.c_str(), 0, 1,
                                          nullptr, nullptr, &upd, &fh),
                  TBS_ST_EINVAL);
        EXPECT_EQ(slurp(stg_ + "/lorvex_state"), state_before);
        ::testing::internal::GetCapturedStderr();
    }
    ASSERT_EQ(view_ws_end_load_session(vh_, TRUE), 0);
    ASSERT_EQ(view_frz_get_freeze_state(vh_, &fs), 0);
    EXPECT_EQ(fs, 1);
    ASSERT_EQ(view_frz_ok_to_set_spec(vh_, &ok), 0);
    EXPECT_EQ(ok, 1);

    // The second update loads d0 alone again: the same versions, no action.
    ASSERT_EQ(view_ws_begin_load_session(vh_, 0, "again", "tree2", 0, &unfinished, nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(load({"d0"}, 0));
    ASSERT_EQ(view_ws_end_load_session(vh_, TRUE), 0);
    const std::int32_t t1 = static_cast<std::int32_t>(std::time(nullptr));

    // The unvisited objects, fetched in batches of 10 as the cursor
    // carries on: d1's, in pathname order, with the versions loaded.
    auto unvisited = [&](std::vector<std::string> scopes) {
        std::vector<char*> ptrs;
        for (std::string& sc : scopes) ptrs.push_back(sc.data());
        std::vector<std::pair<std::string, tbs_oid_t>> out;
        std::uint32_t cursor = 0;
        for (int guard = 0; guard < 100; ++guard) {
            view_ws_unvisited_wso_t** w = nullptr;
            std::uint32_t count = 0;
            const tbs_status_t st = view_ws_get_unvisited_wsos(
                vh_, &cursor, ptrs.data(), static_cast<std::uint32_t>(ptrs.size()), 10, &w, &count);
            EXPECT_EQ(st, 0);
            if (st != 0) break;
            EXPECT_LE(count, 10u);
            for (std::uint32_t i = 0; i < count; ++i)
                out.push_back({std::string(w[i]->dir) + "/" + w[i]->name, w[i]->version});
            view_ws_free_unvisited_wsos(vh_, w, count);
            if (cursor == 0) break;
        }
        return out;
    };
    std::vector<std::pair<std::string, tbs_oid_t>> want;
    for (const auto& [path, oid] : loaded)
        if (path.compare(0, 3, "d1/") == 0) want.push_back({path, oid});
    auto same = [](const std::vector<std::pair<std::string, tbs_oid_t>>& a,
                   const std::vector<std::pair<std::string, tbs_oid_t>>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].first != b[i].first ||
                std::memcmp(&a[i].second, &b[i].second, sizeof a[i].second) != 0)
                return false;
        return true;
    };
    EXPECT_EQ(want.size(), per_dir);
    EXPECT_TRUE(same(unvisited({}), want));
    EXPECT_TRUE(same(unvisited({"/d1"}), want));
    EXPECT_TRUE(same(unvisited({"d0", "./d1/"}), want));
    EXPECT_TRUE(unvisited({"d0"}).empty());
    EXPECT_TRUE(unvisited({"d1/f0"}).empty()) << "a scope is whole components";

    // The loaded directory d0, read in pages of 25: its loads in name order.
    std::vector<std::string> listed;
    for (std::uint32_t offset = 0, guard = 0; guard < 20; ++guard) {
        view_dirent_t e[25];
        std::uint32_t next = 0, count = 0;
        std::int32_t end = 0;
        ASSERT_EQ(view_frz_readdir(vh_, &dirs["d0"], offset, 25, 25, &next, &count, &end, e), 0);
        for (std::uint32_t i = 0; i < count; ++i) {
            listed.push_back(e[i].name);
            EXPECT_EQ(e[i].short1, std::strlen(e[i].name));
        }
        offset = next;
        if (end != 0) break;
        ASSERT_GT(count, 0u);
    }
    std::vector<std::string> want_listed;
    for (const auto& [path, oid] : loaded)
        if (path.compare(0, 3, "d0/") == 0) want_listed.push_back(path.substr(3));
    EXPECT_EQ(listed, want_listed);

    // The generation, the count and the reload information, alike after a
    // restart.
    auto check_gen = [&] {
        std::uint32_t ended = 0, begun = 0;
        tbs_timeval_t at{};
        std::int32_t st = -1;
        ASSERT_EQ(view_frz_get_gen(vh_, &ended, &begun, &at, &st), 0);
        EXPECT_EQ(ended, begun);
        EXPECT_GE(ended, 2u);
        EXPECT_EQ(st, 1);
        ASSERT_EQ(view_frz_get_num_frozen(vh_, &n), 0);
        EXPECT_EQ(n, 2 * per_dir);
        view_frz_reload_info_t info{};
        ASSERT_EQ(view_frz_get_reload_info(vh_, &info), 0);
        EXPECT_STREQ(info.name1, "again");
        EXPECT_STREQ(info.name2, "tree2");
        EXPECT_GE(info.time1, t0);
        EXPECT_LE(info.time1, info.time2);
        EXPECT_LE(info.time2, t1);
        EXPECT_EQ(at.tv_sec, info.time2);
        view_frz_free_reload_info(vh_, &info);
    };
    ASSERT_NO_FATAL_FAILURE(check_gen());
    ASSERT_NO_FATAL_FAILURE(lorvex_test::restart_view(stg_, &vh_));
    ASSERT_NO_FATAL_FAILURE(check_gen());
    EXPECT_TRUE(same(unvisited({}), want));

    // Bad scopes are refused and change nothing.
    const std::string before = slurp(stg_ + "/lorvex_state");
    {
        std::string bad = "d1/../..";
        char* p = bad.data();
        std::uint32_t cursor = 0, count = 0;
        view_ws_unvisited_wso_t** w = nullptr;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(view_ws_get_unvisited_wsos(vh_, &cursor, &p, 1, 10, &w, &count), TBS_ST_EINVAL);
        // A link loaded under a name with a "/", outside a session.
        view_fhandle_t lfh{}, fh{};
        view_vstat_t vs{};
        ASSERT_EQ(view_lookup(vh_, &dirs["d0"], "ln_file", 0, nullptr, &lfh, &vs, nullptr, nullptr,
                              nullptr, nullptr),
                  0);
        view_ws_wso_upd_info_t upd{};
        // The new name comes back as the name to make: one component.
        for (const char* bad : {"a/b", "..", ".", "/"})
            EXPECT_EQ(view_ws_load_one_slink(vh_, nullptr, &dirs["d0"], "d0", "ln_file", &lfh, bad,
                                             0, 1, nullptr, nullptr, &upd, &fh),
                      TBS_ST_EINVAL)
                << bad;
        EXPECT_EQ(view_ws_load_one_slink(vh_, nullptr, &dirs["d0"], "d0", "ln_file", &lfh, "", 0, 1,
                                         nullptr, nullptr, &upd, &fh),
                  TBS_ST_ERROR)
            << "no session open";
        // A loaded directory's listing of what is no directory.
        view_dirent_t e[4];
        std::uint32_t next = 0;
        std::int32_t end = 0;
        EXPECT_EQ(view_frz_readdir(vh_, &lfh, 0, 4, 4, &next, &count, &end, e), TBS_ST_ENOTDIR);
        ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(slurp(stg_ + "/lorvex_state"), before);

    // A changed specification wants a full update.
    ASSERT_NO_FATAL_FAILURE(set_spec(stg_, "load d0\ndefault latest /main\n"));
    ASSERT_EQ(view_frz_get_freeze_state(vh_, &fs), 0);
    EXPECT_EQ(fs, 2);

    // An automatic view, by switch: the later forms of the session, the
    // load, the unvisited list and the attributes.
    broker_env::write_file(stg_ + "/lorvex_options", "automatic\n");
    ASSERT_NO_FATAL_FAILURE(lorvex_test::restart_view(stg_, &vh_));
    int automatic = 0;
    ASSERT_EQ(view_ws_is_automatic_view(vh_, &automatic), 0);
    EXPECT_EQ(automatic, 1);
    ::unlink((stg_ + "/lorvex_calls").c_str());
    std::uint32_t session = 0;
    ASSERT_EQ(view_ws_begin_load_session(vh_, 0, "auto", "tree", 5, &unfinished, &session), 0);
    EXPECT_EQ(session, 3u) << "the third session";
    const file_t& f = files_[0];
    const std::string leaf = f.path.substr(3);
    view_ws_wso_upd_info_t upd{};
    view_fhandle_t fh{};
    ASSERT_EQ(view_ws_load_one_object(vh_, nullptr, &dirs["d0"], "d0", leaf.c_str(), 0, 1, nullptr,
                                      nullptr, &upd, &fh),
              0);
    tbs_oid_t ver_oid{};
    ASSERT_EQ(qib_obj_get_oid(h_, f.vers[1], &ver_oid), 0);
    EXPECT_EQ(std::memcmp(&upd.vstat1.oid, &ver_oid, sizeof ver_oid), 0);
    EXPECT_EQ(upd.word, 3u);
    view_vstat_t vs{};
    ASSERT_EQ(view_getattr(vh_, &fh, nullptr, &vs, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::memcmp(&vs.oid, &ver_oid, sizeof ver_oid), 0);
    {
        char cltxt[1024] = "";
        std::uint32_t word = 0;
        bool_t repo = FALSE;
        ASSERT_EQ(view_cltxt(vh_, &fh, sizeof cltxt, cltxt, &word, &repo), 0);
        EXPECT_STREQ(upd.pname, cltxt);
    }
    // The qib's root by the automatic view's procedure; a pathname below it.
    view_fhandle_t top{};
    view_vstat_t top_vs{}, top_vs2{};
    view_name_state_t top_state = 0;
    ASSERT_EQ(view_replica_root_ext(vh_, &q_->replica, nullptr, "", "", "", 0, nullptr, &top,
                                    &top_vs, &top_vs2, &top_state),
              0);
    EXPECT_EQ(std::memcmp(&top, &root, sizeof top), 0);
    char one[1024] = "", two[1024] = "";
    ASSERT_EQ(view_gpath(vh_, &fh, 0, sizeof one, one, sizeof two, two), 0);
    EXPECT_EQ(std::string(one), f.path);
    ASSERT_EQ(view_ws_end_load_session(vh_, TRUE), 0);
    EXPECT_EQ(unvisited({}).size(), 2 * per_dir - 1);
    const std::string calls = "\n" + slurp(stg_ + "/lorvex_calls");
    for (const char* proc : {"127 ", "125 ", "131 ", "133 ", "124 "})
        EXPECT_NE(calls.find(std::string("\n") + proc), std::string::npos) << proc << calls;
    ::unlink((stg_ + "/lorvex_options").c_str());
    ASSERT_NO_FATAL_FAILURE(lorvex_test::restart_view(stg_, &vh_));
    // The loads unloaded again, for the tests after this one.
    for (const auto& [path, oid] : loaded) EXPECT_EQ(view_ws_unload_one_object(vh_, path.c_str()), 0);
    ASSERT_EQ(view_frz_get_num_frozen(vh_, &n), 0);
    EXPECT_EQ(n, 0u);
}

}  // namespace

namespace {

// An element's oid from the qib, to ask the view server by.
tbs_oid_t oid_of(qibinfo* h, tbs_dbid_t dbid) {
    tbs_oid_t oid{};
    EXPECT_EQ(qib_obj_get_oid(h, dbid, &oid), 0);
    return oid;
}

}  // namespace

TEST_F(LorvexTree, AnObjectBelowADirectoryIsFoundByItsOidAsItsLookupFindsIt) {
    ASSERT_NO_FATAL_FAILURE(set_spec(stg_, "default latest /main\n"));
    const view_fhandle_t root = LorvexQib_root();
    for (int d = 0; d < DIRS; ++d) {
        const std::string dname = "d" + std::to_string(d);
        view_fhandle_t dir{}, fh{};
        view_vstat_t dvs{}, vs{};
        ASSERT_EQ(view_lookup(vh_, &root, dname.c_str(), 0, nullptr, &dir, &dvs, nullptr, nullptr,
                              nullptr, nullptr),
                  0);
        const tbs_oid_t doid = oid_of(h_, dir.words[0]);
        ASSERT_EQ(view_find_oid(vh_, &root, &doid, &fh, &vs), 0) << dname;
        EXPECT_EQ(std::memcmp(&fh, &dir, sizeof fh), 0) << dname;
        // Every seventh file of the directory, asked against another
        // directory of the view.
        for (std::size_t i = static_cast<std::size_t>(d) * FILES_PER_DIR;
             i < static_cast<std::size_t>(d + 1) * FILES_PER_DIR; i += 7) {
            const file_t& f = files_[i];
            const tbs_oid_t oid = oid_of(h_, f.elem);
            ASSERT_EQ(view_find_oid(vh_, &dir, &oid, &fh, &vs), 0) << f.path;
            EXPECT_EQ(fh.words[0], f.elem) << f.path;
            EXPECT_EQ(fh.words[1], f.vers[1]) << f.path;  // /main/1, the latest
            view_fhandle_t looked{};
            view_vstat_t lvs{};
            ASSERT_EQ(view_lookup(vh_, &dir, f.path.c_str() + dname.size() + 1, 0, nullptr, &looked,
                                  &lvs, nullptr, nullptr, nullptr, nullptr),
                      0)
                << f.path;
            EXPECT_EQ(std::memcmp(&fh, &looked, sizeof fh), 0) << f.path;
            EXPECT_EQ(std::memcmp(&vs.oid, &lvs.oid, sizeof vs.oid), 0) << f.path;
        }
    }
    // A symbolic link by its oid: a handle with no version.
    const tbs_oid_t loid = oid_of(h_, links_.front().dbid);
    view_fhandle_t fh{};
    view_vstat_t vs{};
    ASSERT_EQ(view_find_oid(vh_, &root, &loid, &fh, &vs), 0);
    EXPECT_EQ(fh.words[0], links_.front().dbid);
    EXPECT_EQ(fh.words[1], 0u);
    // A file the rule selects no version of is found but not in the view.
    ASSERT_NO_FATAL_FAILURE(set_spec(stg_, "element d*/*.* latest /main/tree_rel\n"
                                           "default latest /main\n"));
    bool asked = false;
    for (const file_t& f : files_) {
        tbs_dbid_t br = 0;
        if (qib_elem_get_branch(h_, f.elem, "/main/tree_rel", &br) == 0) continue;
        const tbs_oid_t oid = oid_of(h_, f.elem);
        EXPECT_EQ(view_find_oid(vh_, &root, &oid, &fh, &vs), VIEW_ST_NO_VERSION) << f.path;
        asked = true;
        break;
    }
    EXPECT_TRUE(asked) << "every file has the branch";
}

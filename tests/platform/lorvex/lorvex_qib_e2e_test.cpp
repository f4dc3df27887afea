// The stand-in view server serving the view of a real qib: the example qib
// laid out and loaded with dbingest, a view storage whose "lorvex_qib"
// names it, the stand-in broker listing lorvex for the view on 127.0.0.1 in
// the test's own network.  The name space is walked with the view client's
// operations and held against what the repository library answers in this
// process for the versions the rule selects: the main branch's latest, or
// what the view's specification ("config_spec") selects.
#include <gtest/gtest.h>
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "broker_env.h"
#include "lorvex_qib_fixture.h"
#include "lorvex_view_util.h"
#include "db/db.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "ks/rpc_msg.h"
#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_type.h"
#include "qib/qib_ver.h"
#include "qib/qib_vtree.h"
#include "server_env.h"
#include "tbs/status.h"
#include "view/view_cache.h"
#include "view/view_handle.h"
#include "view/view_ops.h"
#include "view/view_ns_ops.h"
#include "view/view_ops.h"
#include "view/view_stg.h"
#include "view/view_teskless.h"
#include "zephfs/zephfs.h"

BROKER_ENV_MAIN()

namespace {

using lorvex_test::set_spec;
using lorvex_test::slurp;
using lorvex_test::text;
using lorvex_test::the_view;
using lorvex_test::view_entries;

constexpr std::uint32_t FH_MAGIC = 0x6c760001;  // the stand-in's handles, as it documents them




// Every file below the folder with its bytes, the logs of the stand-in's
// calls and the database's lock table (which every reader writes) left out.
void snapshot(const std::string& dir, std::map<std::string, std::string>* out) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "lorvex_calls" || name == "lorvex_requests" ||
            name == "quorl")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            snapshot(path, out);
        else
            (*out)[path] = slurp(path);
    }
    ::closedir(d);
}

// What the library says of an object for the view: the element (or link),
// the version the rule selects, and the oid the view stat carries.
// A request as its header and raw words after it: what a hostile client
// can send that the view client's own encoders never would.
struct raw_words_req {
    view_hdr_req_t hdr;
    std::vector<std::uint32_t> words;
};
bool_t xdr_raw_words_req(XDR* x, raw_words_req* r) {
    if (!xdr_view_hdr_req_t(x, &r->hdr)) return FALSE;
    for (std::uint32_t& w : r->words)
        if (!xdr_u_int(x, &w)) return FALSE;
    return TRUE;
}

struct expected_t {
    tbs_dbid_t dbid = 0;
    tbs_dbid_t ver = 0;
    tbs_oid_t oid{};
    std::uint32_t fkind = 0;
    bool dir = false, link = false;
};

expected_t expect_of(qibinfo* h, tbs_dbid_t dbid) {
    expected_t e;
    e.dbid = dbid;
    int link = 0;
    EXPECT_EQ(qib_obj_is_slink(h, dbid, &link), 0);
    e.link = link != 0;
    if (!e.link) {
        tbs_dbid_t main = 0;
        EXPECT_EQ(qib_elem_get_main_branch(h, dbid, &main), 0);
        EXPECT_EQ(qib_branch_get_latest_ver(h, main, &e.ver), 0);
    }
    const tbs_dbid_t of = e.link ? dbid : e.ver;
    EXPECT_EQ(qib_obj_get_oid(h, of, &e.oid), 0);
    tbs_fstat_db_t fs{};
    EXPECT_EQ(qib_obj_get_fstat_db(h, of, 0, &fs), 0);
    e.fkind = fs.kind;
    e.dir = fs.kind == 2;
    return e;
}

std::vector<std::pair<std::string, tbs_dbid_t>> lib_entries(qibinfo* h, tbs_dbid_t dir_ver) {
    std::vector<std::pair<std::string, tbs_dbid_t>> out;
    std::vector<char> names(65536);
    tbs_dirent_t e[64];
    std::uint32_t start = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        int n = 0, end = 0;
        EXPECT_EQ(qib_nsdir_next_entries(h, dir_ver, start, names.data(),
                                         static_cast<int>(names.size()), e, 64, &n, &end),
                  0);
        for (int i = 0; i < n; ++i) out.emplace_back(e[i].name, e[i].dbid);
        if (end != 0 || n == 0) break;
        start = e[n - 1].offset + 1;
    }
    return out;
}


// The extended listing, whole: per entry its name, file id, the oid of the
// object the name denotes and its meta-type.  An ext record takes
// (name length + 62) & ~3 bytes.
struct ext_entry {
    std::string name;
    std::uint32_t fileid;
    tbs_oid_t oid;
    std::int32_t mtype;
};
std::vector<ext_entry> view_ext_entries(view_handle vh, const view_fhandle_t& dir) {
    std::vector<ext_entry> out;
    std::uint32_t offset = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        char buf[300];
        std::uint32_t last = 0, used = 0;
        bool_t end = FALSE;
        const tbs_status_t st =
            view_readdir_ext(vh, &dir, offset, "", 0, sizeof buf, &last, &used, &end, buf);
        EXPECT_EQ(st, 0);
        if (st != 0) break;
        for (std::uint32_t at = 0; at < used;) {
            view_readdir_ext_rec_t rec{};
            std::memcpy(&rec, buf + at, offsetof(view_readdir_ext_rec_t, name));
            out.push_back({std::string(buf + at + offsetof(view_readdir_ext_rec_t, name),
                                       rec.namelen),
                           rec.fileid, rec.uuid1, rec.enum1});
            offset = static_cast<std::uint32_t>(rec.offset);
            at += (rec.namelen + 62u) & ~3u;
        }
        if (end) break;
        EXPECT_GT(used, 0u) << "a listing that neither ends nor moves on";
        if (used == 0) break;
    }
    return out;
}

// One object as the walk saw it through the view.
struct seen_t {
    view_fhandle_t fh{};
    tbs_oid_t oid{};
    std::uint32_t fkind = 0;
    std::string link, cltxt;
    tbs_status_t cltxt_st = 0;
};

class LorvexQib : public lorvex_test::example_view_suite<LorvexQib> {
protected:
    static void SetUpTestSuite() {
        example_view_suite::SetUpTestSuite();
        if (HasFatalFailure() || !laid_out()) return;
        ASSERT_NO_FATAL_FAILURE(lorvex_test::give_first_file_data(*q_, root_elem_, data(), &qh_));
    }
    static std::string data() { return lorvex_test::example_data(); }
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        if (!laid_out()) GTEST_SKIP() << why_not();
        ASSERT_NO_FATAL_FAILURE(lorvex_test::open_view(stg_, &vh_));
    }
    void TearDown() override { lorvex_test::close_view(HasFailure(), *q_, broker_, &vh_); }
    // Ends the server with the exit request and connects again: once the
    // broker has seen the old server end, the next look-up starts a new one
    // (a bounded wait).
    void restart() { ASSERT_NO_FATAL_FAILURE(lorvex_test::restart_view(stg_, &vh_)); }
    // A cleartext's bytes read through the qib's file-transfer server: the
    // full pathname the view gave must lie below the qib's storage.
    std::string fetch(const std::string& full) {
        zephfs_handle* zh = nullptr;
        const tbs_status_t st =
            zephfs_get_handle_flags("localhost", &q_->replica, q_->stg.c_str(), 0, 0, &zh);
        if (st != 0) {
            ADD_FAILURE() << "no file-transfer server: " << st;
            return {};
        }
        const std::string bytes = lorvex_test::fetch(zh, *q_, full);
        zephfs_free_handle(zh);
        ++fetched_;
        return bytes;
    }
    // The root's main-branch latest version, by the library.
    static tbs_dbid_t root_main_latest() {
        tbs_dbid_t main = 0, v = 0;
        EXPECT_EQ(qib_elem_get_main_branch(qh_, root_elem_, &main), 0);
        EXPECT_EQ(qib_branch_get_latest_ver(qh_, main, &v), 0);
        return v;
    }
    static view_fhandle_t root() {
        view_fhandle_t f{};
        f.uuid = the_view();
        return f;
    }

    // The whole name space through the view, each object held against the
    // library's answer as it is met.
    void walk(const view_fhandle_t& dir, tbs_dbid_t dir_ver, const std::string& path,
              std::map<std::string, seen_t>* seen) {
        const auto lib = lib_entries(qh_, dir_ver);
        const auto listed = view_entries(vh_, dir);
        ASSERT_EQ(listed.size(), lib.size()) << path;
        for (std::size_t i = 0; i < lib.size(); ++i) {
            EXPECT_EQ(listed[i].first, lib[i].first) << path;
            EXPECT_EQ(listed[i].second, lib[i].second) << path;
        }
        const auto ext = view_ext_entries(vh_, dir);
        ASSERT_EQ(ext.size(), lib.size()) << path;
        for (std::size_t i = 0; i < lib.size(); ++i) {
            EXPECT_EQ(ext[i].name, lib[i].first) << path;
            EXPECT_EQ(ext[i].fileid, lib[i].second) << path;
            tbs_oid_t oid{};
            qib_mtype_t mt = 0;
            ASSERT_EQ(qib_obj_get_oid(qh_, lib[i].second, &oid), 0);
            ASSERT_EQ(qib_obj_get_mtype(qh_, lib[i].second, &mt), 0);
            EXPECT_EQ(std::memcmp(&ext[i].oid, &oid, sizeof oid), 0) << path;
            EXPECT_EQ(ext[i].mtype, static_cast<std::int32_t>(mt)) << path;
        }
        for (const auto& [name, dbid] : lib) {
            const std::string here = path + "/" + name;
            const expected_t e = expect_of(qh_, dbid);
            seen_t s;
            view_vstat_t vs{};
            std::uint32_t word = 0, ulong = 0;
            bool_t flag = 0;
            tbs_timeval_t tv{};
            ASSERT_EQ(view_lookup(vh_, &dir, name.c_str(), 0, nullptr, &s.fh, &vs, &word, &ulong,
                                  &flag, &tv),
                      0)
                << here;
            EXPECT_EQ(s.fh.words[0], e.dbid) << here;
            EXPECT_EQ(s.fh.words[1], e.ver) << here;
            EXPECT_EQ(s.fh.words[2], FH_MAGIC) << here;
            EXPECT_EQ(std::memcmp(&vs.oid, &e.oid, sizeof e.oid), 0) << here;
            EXPECT_EQ(vs.fstat.kind, e.fkind) << here;
            s.oid = vs.oid;
            s.fkind = vs.fstat.kind;
            // The attributes of the handle say the same.
            view_vstat_t again{};
            view_fhandle_t fh_back{};
            ASSERT_EQ(view_getattr(vh_, &s.fh, &fh_back, &again, nullptr, nullptr, nullptr,
                                   nullptr),
                      0)
                << here;
            EXPECT_EQ(std::memcmp(&again.oid, &e.oid, sizeof e.oid), 0) << here;
            EXPECT_EQ(std::memcmp(&fh_back, &s.fh, sizeof s.fh), 0) << here;
            // The pathname from the root finds the same object.
            view_fhandle_t by_path{};
            view_vstat_t vs2{};
            view_name_state_t state = 0;
            tbs_oid_t oid{};
            char leaf[256] = "";
            ASSERT_EQ(view_lookup_ext(vh_, &root_, here.c_str() + 1, &by_path, &vs2, &state, &word,
                                      &oid, sizeof leaf, leaf, nullptr, nullptr),
                      0)
                << here;
            EXPECT_EQ(std::memcmp(&by_path, &s.fh, sizeof s.fh), 0) << here;
            EXPECT_EQ(leaf, name);
            if (e.link) {
                char want[1024] = "", got[1024] = "";
                ASSERT_EQ(qib_slink_get_text(qh_, dbid, sizeof want, want), 0);
                ASSERT_EQ(view_readlink(vh_, &s.fh, sizeof got, got, &word), 0) << here;
                EXPECT_STREQ(got, want) << here;
                s.link = got;
            } else if (e.dir) {
                walk(s.fh, e.ver, here, seen);
            } else {
                // The cleartext through the view first, then the library's
                // own: the same bytes.  A version without a source
                // container is one without data (1002).
                char got[1024] = "";
                bool_t repo = FALSE;
                s.cltxt_st = view_cltxt(vh_, &s.fh, sizeof got, got, &word, &repo);
                char src[1024] = "";
                if (qib_ver_get_source_pname(qh_, e.ver, e.dbid, 1, sizeof src, src) != 0 ||
                    src[0] == '\0') {
                    EXPECT_EQ(s.cltxt_st, TBS_ST_NOT_FOUND) << here;
                } else {
                    char want[1024] = "";
                    ASSERT_EQ(qib_ver_get_data(qh_, e.ver, 0, sizeof want, want), 0) << here;
                    ASSERT_EQ(s.cltxt_st, 0) << here;
                    EXPECT_TRUE(repo) << here;
                    // The bytes come over the qib's file-transfer server,
                    // by the pathname below its storage the view named.
                    const std::string bytes = fetch(got);
                    EXPECT_EQ(bytes, slurp(want)) << here;
                    EXPECT_EQ(bytes, data()) << here;
                    s.cltxt = got;
                    ++cltxts_;
                }
            }
            (*seen)[here] = s;
        }
    }

    view_handle vh_ = nullptr;
    view_fhandle_t root_ = root();
    int cltxts_ = 0;
    int fetched_ = 0;
};

bool same(const std::map<std::string, seen_t>& a, const std::map<std::string, seen_t>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [path, s] : a) {
        const auto it = b.find(path);
        if (it == b.end()) return false;
        const seen_t& t = it->second;
        if (std::memcmp(&s.fh, &t.fh, sizeof s.fh) != 0 ||
            std::memcmp(&s.oid, &t.oid, sizeof s.oid) != 0 || s.fkind != t.fkind ||
            s.link != t.link || s.cltxt != t.cltxt || s.cltxt_st != t.cltxt_st)
            return false;
    }
    return true;
}

TEST_F(LorvexQib, TheNameSpaceWalkedThroughTheViewIsTheSelectedVersionsAndARestartAnswersAlike) {
    const tbs_dbid_t root_ver = root_main_latest();
    ASSERT_NE(root_ver, 0u);
    // The root's own attributes: its directory version, the root handle back.
    view_vstat_t vs{};
    view_fhandle_t back{};
    ASSERT_EQ(view_getattr(vh_, &root_, &back, &vs, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::memcmp(&back, &root_, sizeof back), 0);
    EXPECT_EQ(vs.fstat.kind, 2u);
    std::map<std::string, seen_t> first;
    ASSERT_NO_FATAL_FAILURE(walk(root_, root_ver, "", &first));
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(cltxts_, 1) << "the file with data";
    EXPECT_EQ(fetched_, 1) << "its bytes over the file-transfer server";
    // The server ends on the exit request; the broker starts another at the
    // next call, which answers alike.
    ASSERT_NO_FATAL_FAILURE(restart());
    std::map<std::string, seen_t> second;
    ASSERT_NO_FATAL_FAILURE(walk(root_, root_ver, "", &second));
    EXPECT_TRUE(same(first, second));
    // A handle from before the restart still names its object.
    const seen_t& any = first.begin()->second;
    view_vstat_t again{};
    EXPECT_EQ(view_getattr(vh_, &any.fh, nullptr, &again, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(LorvexQib, BadRequestsGetAClearStatusAndChangeNothing) {
    std::map<std::string, seen_t> all;
    const tbs_dbid_t root_ver = root_main_latest();
    ASSERT_NE(root_ver, 0u);
    ASSERT_NO_FATAL_FAILURE(walk(root_, root_ver, "", &all));
    // The root is a directory; a file of the view.
    const view_fhandle_t dir_fh = root_;
    std::string a_file;
    view_fhandle_t file_fh{};
    for (const auto& [path, s] : all)
        if (s.fkind == 1 && a_file.empty()) a_file = path, file_fh = s.fh;
    ASSERT_FALSE(a_file.empty());
    const std::string file_leaf = a_file.substr(a_file.rfind('/') + 1);

    std::map<std::string, std::string> before, after;
    snapshot(q_->stg, &before);
    snapshot(stg_, &before);

    // Lookups by name: one component, nothing above the directory.
    struct name_row {
        const char* name;
        const char* pname;
        tbs_status_t st;
    } names[] = {
        {"..", nullptr, TBS_ST_EINVAL},
        {"a/b", nullptr, TBS_ST_EINVAL},
        {"x", "../up", TBS_ST_EINVAL},
        {"x", "/abs", TBS_ST_EINVAL},
        {"no-such-name", nullptr, TBS_ST_ENOENT},
    };
    for (const name_row& w : names) {
        view_fhandle_t fh{};
        view_vstat_t vs{};
        EXPECT_EQ(view_lookup(vh_, &root_, w.name, 0, w.pname, &fh, &vs, nullptr, nullptr, nullptr,
                              nullptr),
                  w.st)
            << w.name << " " << (w.pname != nullptr ? w.pname : "");
    }
    // Pathnames: relative, no "..", and each component a directory.
    const std::string through_file = a_file.substr(1) + "/x";
    const std::string dotdot = a_file.substr(1) + "/../" + file_leaf;
    struct path_row {
        std::string pname;
        tbs_status_t st;
    } paths[] = {
        {"..", TBS_ST_EINVAL},          {"../etc/passwd", TBS_ST_EINVAL},
        {"/etc/passwd", TBS_ST_EINVAL}, {dotdot, TBS_ST_EINVAL},
        {through_file, TBS_ST_ENOTDIR}, {"no/such/name", TBS_ST_ENOENT},
    };
    for (const path_row& w : paths) {
        view_fhandle_t fh{};
        view_vstat_t vs{};
        view_name_state_t state = 0;
        std::uint32_t word = 0;
        tbs_oid_t oid{};
        char leaf[256] = "";
        EXPECT_EQ(view_lookup_ext(vh_, &root_, w.pname.c_str(), &fh, &vs, &state, &word, &oid,
                                  sizeof leaf, leaf, nullptr, nullptr),
                  w.st)
            << w.pname;
    }
    // Handles this view did not give out, or that name another version.
    struct fh_row {
        const char* what;
        view_fhandle_t fh;
    };
    std::vector<fh_row> stale;
    {
        view_fhandle_t f = file_fh;
        f.words[2] ^= 1;
        stale.push_back({"another magic", f});
        f = file_fh;
        f.words[1] += 1;
        stale.push_back({"another version", f});
        f = file_fh;
        f.uuid.node[0] ^= 0xff;
        stale.push_back({"another view's", f});
        f = file_fh;
        f.words[0] = 0x7ffffff0;
        stale.push_back({"no such object", f});
        f = file_fh;
        f.words[4] = 1;
        stale.push_back({"a word past the handle's", f});
    }
    for (const fh_row& w : stale) {
        view_vstat_t vs{};
        EXPECT_EQ(view_getattr(vh_, &w.fh, nullptr, &vs, nullptr, nullptr, nullptr, nullptr),
                  TBS_ST_ESTALE)
            << w.what;
    }
    // Operations on the wrong kind of object.
    char buf[1024];
    std::uint32_t word = 0, last = 0, used = 0;
    bool_t end = FALSE, repo = FALSE;
    EXPECT_EQ(view_readdir(vh_, &file_fh, 0, sizeof buf, buf, &last, &used, &end), TBS_ST_ENOTDIR);
    EXPECT_EQ(view_readlink(vh_, &dir_fh, sizeof buf, buf, &word), TBS_ST_EINVAL);
    EXPECT_EQ(view_cltxt(vh_, &dir_fh, sizeof buf, buf, &word, &repo), TBS_ST_EISDIR);
    view_fhandle_t fh{};
    view_vstat_t vs{};
    EXPECT_EQ(view_lookup(vh_, &file_fh, "x", 0, nullptr, &fh, &vs, nullptr, nullptr, nullptr,
                          nullptr),
              TBS_ST_ENOTDIR);

    // A request that does not decode (a lookup cut after its header) is
    // refused as such, pathnames and names longer than they may be with
    // 1084, and the server goes on answering.
    {
        view_null_req_t cut{};
        cut.hdr.view = the_view();
        view_null_reply_t r{};
        const struct timeval wait = {5, 0};
        EXPECT_EQ(clnt_call(vh_->vsh->conn.clnt, 107, ks_xdrproc(xdr_view_null_req_t), &cut,
                            ks_xdrproc(xdr_view_null_reply_t), &r, wait),
                  RPC_CANTDECODEARGS);
        view_lookup_ext_req_t longq{};
        longq.hdr.view = the_view();
        std::string long_name(VIEW_PATH_SIZE, 'n');
        longq.name = long_name.data();
        ASSERT_EQ(clnt_call(vh_->vsh->conn.clnt, 121, ks_xdrproc(xdr_view_lookup_ext_req_t), &longq,
                            ks_xdrproc(xdr_view_null_reply_t), &r, wait),
                  RPC_SUCCESS);
        EXPECT_EQ(r.hdr.status, TBS_ST_ENAMETOOLONG);
        // A component one byte longer than a name may be.
        long_name = std::string(VIEW_NAME_SIZE, 'n');
        longq.name = long_name.data();
        ASSERT_EQ(clnt_call(vh_->vsh->conn.clnt, 121, ks_xdrproc(xdr_view_lookup_ext_req_t), &longq,
                            ks_xdrproc(xdr_view_null_reply_t), &r, wait),
                  RPC_SUCCESS);
        EXPECT_EQ(r.hdr.status, TBS_ST_ENAMETOOLONG);
        // Counts that claim far more than the request holds: the unvisited
        // objects' scopes, a load scope's pathname, a canonical pathname's
        // length.  Each is refused as undecodable, without the memory it
        // claims.
        const struct {
            std::uint32_t proc;
            std::vector<std::uint32_t> words;
        } claims[] = {
            {77, {0, 0x7fffffffu}},
            {121, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7ffffff0u}},
            {79, {0x7fffffffu}},
            {36, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfffffff0u}},
        };
        for (const auto& c : claims) {
            raw_words_req raw{};
            raw.hdr.view = the_view();
            raw.words = c.words;
            EXPECT_EQ(clnt_call(vh_->vsh->conn.clnt, c.proc, ks_xdrproc(xdr_raw_words_req), &raw,
                                ks_xdrproc(xdr_view_null_reply_t), &r, wait),
                      RPC_CANTDECODEARGS)
                << c.proc;
        }
        view_vstat_t vs2{};
        EXPECT_EQ(view_getattr(vh_, &root_, nullptr, &vs2, nullptr, nullptr, nullptr, nullptr), 0);
    }

    snapshot(q_->stg, &after);
    snapshot(stg_, &after);
    EXPECT_EQ(before.size(), after.size());
    for (const auto& [path, bytes] : before) {
        const auto it = after.find(path);
        ASSERT_NE(it, after.end()) << path;
        EXPECT_TRUE(it->second == bytes) << path << " changed";
    }
}


TEST_F(LorvexQib, TheSpecificationSelectsAndAChangedOneChangesTheAnswers) {
    const auto lib = lib_entries(qh_, root_main_latest());
    ASSERT_EQ(lib.size(), 1u);
    const std::string file = lib[0].first;
    const tbs_dbid_t elem = lib[0].second;
    auto by_id = [&](tbs_dbid_t e, const char* id) {
        tbs_dbid_t v = 0;
        EXPECT_EQ(qib_elem_idstr_to_version(qh_, e, id, &v), 0) << id;
        return v;
    };
    tbs_dbid_t dev = 0, dev_latest = 0, main_branch = 0, main_latest = 0;
    ASSERT_EQ(qib_elem_get_branch(qh_, elem, "/main/dev", &dev), 0);
    ASSERT_EQ(qib_branch_get_latest_ver(qh_, dev, &dev_latest), 0);
    ASSERT_EQ(qib_elem_get_main_branch(qh_, elem, &main_branch), 0);
    ASSERT_EQ(qib_branch_get_latest_ver(qh_, main_branch, &main_latest), 0);
    struct row {
        const char* spec;
        tbs_dbid_t file_ver;   // 0: not found in the root's listing
        tbs_status_t lookup;   // the file's lookup
    } rows[] = {
        {"element *.c label REL1\ndefault latest /main\n", by_id(elem, "/main/1"), 0},
        {"element *.c latest /main/dev\ndefault latest /main\n", dev_latest, 0},
        {"# the first version of the file\nelement */*.c version /main/0\n"
         "element *.c version /main/0\ndefault label REL1\n",
         by_id(elem, "/main/0"), 0},
        {"default latest /main\n", main_latest, 0},
        // A label the file lacks: its name is listed, no version selected.
        {"element *.c label REL9\ndefault latest /main\n", 0, VIEW_ST_NO_VERSION},
    };
    for (const row& w : rows) {
        ASSERT_NO_FATAL_FAILURE(set_spec(stg_, w.spec));
        view_fhandle_t fh{};
        view_vstat_t vs{};
        EXPECT_EQ(view_lookup(vh_, &root_, file.c_str(), 0, nullptr, &fh, &vs, nullptr, nullptr,
                              nullptr, nullptr),
                  w.lookup)
            << w.spec;
        const auto listed = view_entries(vh_, root_);
        ASSERT_EQ(listed.size(), 1u) << w.spec;
        if (w.lookup != 0) continue;
        EXPECT_EQ(fh.words[1], w.file_ver) << w.spec;
        tbs_oid_t oid{};
        ASSERT_EQ(qib_obj_get_oid(qh_, w.file_ver, &oid), 0);
        EXPECT_EQ(std::memcmp(&vs.oid, &oid, sizeof oid), 0) << w.spec;
        // The handle holds while the specification stands.
        EXPECT_EQ(view_getattr(vh_, &fh, nullptr, &vs, nullptr, nullptr, nullptr, nullptr), 0)
            << w.spec;
    }
    // The root's first version has no entries: the default rule picks it.
    ASSERT_NO_FATAL_FAILURE(set_spec(stg_, "default version /main/0\n"));
    EXPECT_TRUE(view_entries(vh_, root_).empty());
    // A handle given out under one specification is stale under another
    // that selects another version.
    ASSERT_NO_FATAL_FAILURE(set_spec(stg_, "default latest /main\n"));
    view_fhandle_t fh{};
    view_vstat_t vs{};
    ASSERT_EQ(view_lookup(vh_, &root_, file.c_str(), 0, nullptr, &fh, &vs, nullptr, nullptr,
                          nullptr, nullptr),
              0);
    ASSERT_NO_FATAL_FAILURE(set_spec(stg_, "element *.c version /main/0\ndefault latest /main\n"));
    EXPECT_EQ(view_getattr(vh_, &fh, nullptr, &vs, nullptr, nullptr, nullptr, nullptr),
              TBS_ST_ESTALE);
    // A specification that does not compile answers with its status.
    ASSERT_NO_FATAL_FAILURE(set_spec(stg_, "default latest /main\nelement\n"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(view_getattr(vh_, &root_, nullptr, &vs, nullptr, nullptr, nullptr, nullptr), 1025);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(::unlink((stg_ + "/config_spec").c_str()), 0);
    EXPECT_EQ(view_getattr(vh_, &fh, nullptr, &vs, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(LorvexQib, LoadRecordsScopesAndTheSessionOutliveARestart) {
    const auto lib = lib_entries(qh_, root_main_latest());
    ASSERT_EQ(lib.size(), 1u);
    const std::string file = lib[0].first;
    const expected_t e = expect_of(qh_, lib[0].second);
    view_ws_wso_info_t info{};
    info.cksum = 0xabcd;
    view_ws_wso_upd_info_t upd{};
    view_fhandle_t fh{};
    // Nothing loads outside an update session.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(view_ws_load_one_object(vh_, nullptr, &root_, ".", file.c_str(), 0, 1700000123,
                                      &info, nullptr, &upd, &fh),
              TBS_ST_ERROR);
    ::testing::internal::GetCapturedStderr();
    bool_t unfinished = TRUE;
    ASSERT_EQ(view_ws_begin_load_session(vh_, 0, "u1", "u2", 0, &unfinished, nullptr), 0);
    EXPECT_FALSE(unfinished);
    ASSERT_EQ(view_ws_load_one_object(vh_, nullptr, &root_, ".", file.c_str(), 0, 1700000123,
                                      &info, nullptr, &upd, &fh),
              0);
    EXPECT_EQ(std::memcmp(&upd.new_version, &e.oid, sizeof e.oid), 0);
    // The client fetches the file from its cleartext, not by its name in
    // the view.
    {
        char cltxt[1024] = "";
        std::uint32_t word = 0;
        bool_t repo = FALSE;
        ASSERT_EQ(view_cltxt(vh_, &fh, sizeof cltxt, cltxt, &word, &repo), 0);
        EXPECT_STREQ(upd.pname, cltxt);
        EXPECT_EQ(std::string(upd.pname).rfind(q_->stg + "/", 0), 0u) << upd.pname;
        EXPECT_EQ(fetch(upd.pname), data());
    }
    EXPECT_EQ(upd.cksum, 0xabcdu);
    EXPECT_EQ(fh.words[1], e.ver);
    tbs_fstat_db_t fs{};
    ASSERT_EQ(qib_obj_get_fstat_db(qh_, e.ver, 0, &fs), 0);
    // The record as the state file keeps it: pathname, oid, size, time,
    // checksum, kind.
    char oid_text[TBS_UUID_STR_SIZE];
    tbs_uuid_to_str(&e.oid, oid_text);
    const std::string line = "load " + file + " " + oid_text + " " + std::to_string(fs.size) +
                             " 1700000123 43981 " + std::to_string(fs.kind) + " 1\n";
    EXPECT_NE(broker_env::read_file(stg_ + "/lorvex_state").find(line), std::string::npos);
    view_frz_load_scope_info_t scope{};
    scope.uuid1 = the_view();
    scope.word1 = 7;
    scope.word2 = 9;
    ASSERT_EQ(view_frz_set_load_scope(vh_, nullptr, "src/with blank", nullptr, &scope), 0);

    // Bad pathnames are refused and change nothing.
    std::map<std::string, std::string> before, after;
    snapshot(stg_, &before);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(view_ws_load_one_object(vh_, nullptr, &root_, "../up", file.c_str(), 0, 1, &info,
                                      nullptr, &upd, &fh),
              TBS_ST_EINVAL);
    EXPECT_EQ(view_ws_load_one_object(vh_, nullptr, &root_, "/abs", file.c_str(), 0, 1, &info,
                                      nullptr, &upd, &fh),
              TBS_ST_EINVAL);
    EXPECT_EQ(view_ws_load_one_object(vh_, nullptr, &root_, ".", "..", 0, 1, &info, nullptr, &upd,
                                      &fh),
              TBS_ST_EINVAL);
    // A pathname that is not the directory's the handle names.
    EXPECT_EQ(view_ws_load_one_object(vh_, nullptr, &root_, "elsewhere", file.c_str(), 0, 1, &info,
                                      nullptr, &upd, &fh),
              TBS_ST_EINVAL);
    std::int32_t loaded = -1;
    EXPECT_EQ(view_ws_is_frozen_object(vh_, "a/../..", file.c_str(), &loaded), TBS_ST_EINVAL);
    // The name asked about is one component, as a load takes it.
    for (const char* bad : {"..", "../x", "a/b", ""}) {
        loaded = -1;
        EXPECT_EQ(view_ws_is_frozen_object(vh_, ".", bad, &loaded), TBS_ST_EINVAL) << bad;
        EXPECT_EQ(loaded, -1) << bad;
    }
    EXPECT_EQ(view_ws_unload_one_object(vh_, ("../" + file).c_str()), TBS_ST_EINVAL);
    EXPECT_EQ(view_frz_set_load_scope(vh_, nullptr, "../outside", nullptr, &scope), TBS_ST_EINVAL);
    EXPECT_EQ(view_ws_load_one_object(vh_, nullptr, &root_, ".", "no-such-name", 0, 1, &info,
                                      nullptr, &upd, &fh),
              TBS_ST_ENOENT);
    ::testing::internal::GetCapturedStderr();
    snapshot(stg_, &after);
    EXPECT_TRUE(before == after);

    ASSERT_NO_FATAL_FAILURE(restart());
    loaded = -1;
    ASSERT_EQ(view_ws_is_frozen_object(vh_, ".", file.c_str(), &loaded), 0);
    EXPECT_EQ(loaded, 1);
    ASSERT_EQ(view_ws_is_frozen_object(vh_, ".", "other", &loaded), 0);
    EXPECT_EQ(loaded, 0);
    view_frz_load_scope_info_t* scopes = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(view_frz_get_load_scopes(vh_, &scopes, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(scopes[0].name, "src/with blank");
    EXPECT_EQ(scopes[0].word1, 7u);
    EXPECT_EQ(scopes[0].word2, 9u);
    EXPECT_EQ(std::memcmp(&scopes[0].uuid1, &scope.uuid1, sizeof scope.uuid1), 0);
    view_frz_free_load_scopes(vh_, scopes, count);
    // The session is still open: loading again reports the version it
    // replaces; then it ends, once.
    ASSERT_EQ(view_ws_load_one_object(vh_, nullptr, &root_, ".", file.c_str(), 0, 1700000200,
                                      nullptr, nullptr, &upd, &fh),
              0);
    EXPECT_EQ(std::memcmp(&upd.old_version, &e.oid, sizeof e.oid), 0);
    EXPECT_EQ(view_ws_end_load_session(vh_, TRUE), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(view_ws_end_load_session(vh_, TRUE), TBS_ST_NOT_FOUND);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(view_ws_unload_one_object(vh_, file.c_str()), 0);
    ASSERT_EQ(view_ws_is_frozen_object(vh_, ".", file.c_str(), &loaded), 0);
    EXPECT_EQ(loaded, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(view_ws_unload_one_object(vh_, file.c_str()), TBS_ST_NOT_FOUND);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(LorvexQib, ALevel8ServerAnswersTheOlderProceduresAlike) {
    const auto lib = lib_entries(qh_, root_main_latest());
    ASSERT_EQ(lib.size(), 1u);
    const expected_t e = expect_of(qh_, lib[0].second);
    broker_env::write_file(stg_ + "/lorvex_options", "level 8\n");
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_EQ(vh_->vsh->level, 8u);
    view_fhandle_t fh{}, by_path{};
    view_vstat_t vs{}, vs2{}, vs3{};
    ASSERT_EQ(view_lookup(vh_, &root_, lib[0].first.c_str(), 0, nullptr, &fh, &vs, nullptr,
                          nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(fh.words[1], e.ver);
    EXPECT_EQ(std::memcmp(&vs.oid, &e.oid, sizeof e.oid), 0);
    ASSERT_EQ(view_getattr(vh_, &fh, nullptr, &vs2, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::memcmp(&vs2.oid, &e.oid, sizeof e.oid), 0);
    view_name_state_t state = 0;
    std::uint32_t word = 0;
    tbs_oid_t oid{};
    char leaf[256] = "";
    ASSERT_EQ(view_lookup_ext(vh_, &root_, lib[0].first.c_str(), &by_path, &vs3, &state, &word,
                              &oid, sizeof leaf, leaf, nullptr, nullptr),
              0);
    EXPECT_EQ(std::memcmp(&by_path, &fh, sizeof fh), 0);
    // The server's call log names the level-8 procedures.
    std::map<std::uint32_t, int> calls;
    // The qib's root by its level-8 procedure.
    view_fhandle_t top{};
    view_vstat_t vs4{}, vs5{};
    ASSERT_EQ(view_replica_root_ext(vh_, &q_->replica, nullptr, "", "", "", 0, nullptr, &top, &vs4,
                                    &vs5, &state),
              0);
    EXPECT_EQ(std::memcmp(&top, &root_, sizeof top), 0);
    std::istringstream log(broker_env::read_file(stg_ + "/lorvex_calls"));
    std::string line;
    while (std::getline(log, line)) ++calls[static_cast<std::uint32_t>(std::atoi(line.c_str()))];
    EXPECT_GT(calls[100], 0);
    EXPECT_GT(calls[22], 0);
    EXPECT_GT(calls[101], 0);
    EXPECT_GT(calls[23], 0);
    broker_env::write_file(stg_ + "/lorvex_options", "");
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(vh_->vsh->level, 10u);
}


// A second user, as the runtime verified it, gets what the view storage's
// mode gives the others: with 0755 it reads the view but changes nothing
// the view keeps; with 0711 it reads nothing.  Each refusal is 1063 and
// leaves the storage as it was.
TEST_F(LorvexQib, ACallerIsServedAsTheViewsProtectionsSay) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    const auto lib = lib_entries(qh_, root_main_latest());
    ASSERT_FALSE(lib.empty());
    const std::string name = lib[0].first;
    // The checks a second user's process makes; a failed one sets its bit.
    auto as_other = [&](mode_t mode, bool reads) {
        ASSERT_EQ(::chmod(stg_.c_str(), mode), 0);
        std::map<std::string, std::string> before, after;
        snapshot(stg_, &before);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::setresgid(6001, 6001, 6001) != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresuid(5001, 5001, 5001) != 0)
                ::_exit(100);
            view_handle_reset_for_test();
            view_clnt_cache_reset_for_test();
            const tbs_uuid_t u = the_view();
            view_handle vh = nullptr;
            ::testing::internal::CaptureStderr();
            if (view_get_handle_config(stg_.c_str(), "127.0.0.1", stg_.c_str(), &u, 1, &vh) != 0)
                ::_exit(101);
            int failed = 0;
            const view_fhandle_t root = LorvexQib::root();
            view_fhandle_t fh{};
            view_vstat_t vs{};
            const tbs_status_t want_read = reads ? 0 : TBS_ST_EACCES;
            if (view_lookup(vh, &root, name.c_str(), 0, nullptr, &fh, &vs, nullptr, nullptr,
                            nullptr, nullptr) != want_read)
                failed |= 1;
            if (view_getattr(vh, &root, nullptr, &vs, nullptr, nullptr, nullptr, nullptr) !=
                want_read)
                failed |= 2;
            std::uint32_t n = 0;
            if (view_frz_get_num_frozen(vh, &n) != want_read) failed |= 4;
            if (view_white_out(vh, &root, name.c_str(), 0) != TBS_ST_EACCES) failed |= 8;
            bool_t flag = FALSE;
            if (view_ws_begin_load_session(vh, 0, "x", "y", 0, &flag, nullptr) != TBS_ST_EACCES)
                failed |= 16;
            if (view_frz_set_load_scope(vh, nullptr, "src", nullptr, nullptr) != TBS_ST_EACCES)
                failed |= 32;
            // What the bookkeeping keeps is the view's too.
            if (view_setprop(vh, 3, 77) != TBS_ST_EACCES) failed |= 64;
            const tbs_uuid_t qibs[1] = {u};
            std::int32_t value = 0;
            if (view_setwork_set_qibs(vh, qibs, 1, &value) != TBS_ST_EACCES) failed |= 128;
            ::testing::internal::GetCapturedStderr();
            ::_exit(failed);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "mode " << std::oct << mode;
        snapshot(stg_, &after);
        EXPECT_TRUE(before == after) << "mode " << std::oct << mode;
    };
    ASSERT_NO_FATAL_FAILURE(as_other(0755, true));
    ASSERT_NO_FATAL_FAILURE(as_other(0711, false));
    ASSERT_EQ(::chmod(stg_.c_str(), 0755), 0);
    // The owner itself still reads and changes.
    view_vstat_t vs{};
    EXPECT_EQ(view_getattr(vh_, &root_, nullptr, &vs, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(view_white_out(vh_, &root_, name.c_str(), 0), 0);
    ASSERT_EQ(view_unwhite_out(vh_, &root_, name.c_str()), 0);
}

// The root of the qib the view shows, as a lookup that crosses into the qib
// asks for it, and an object's pathname below the qib's root.
TEST_F(LorvexQib, TheQibsRootAndAPathnameBelowItAsTheWalkAsksForThem) {
    const auto lib = lib_entries(qh_, root_main_latest());
    ASSERT_EQ(lib.size(), 1u);
    const std::string file = lib[0].first;
    view_fhandle_t top{};
    view_vstat_t vs{}, vs2{};
    view_name_state_t state = 99;
    ASSERT_EQ(view_replica_root_ext(vh_, &q_->replica, nullptr, "", "", "", 0, nullptr, &top, &vs,
                                    &vs2, &state),
              0);
    EXPECT_EQ(std::memcmp(&top, &root_, sizeof top), 0) << "the view's root handle";
    tbs_oid_t root_oid{};
    ASSERT_EQ(qib_obj_get_oid(qh_, root_main_latest(), &root_oid), 0);
    EXPECT_EQ(std::memcmp(&vs.oid, &root_oid, sizeof root_oid), 0);
    EXPECT_EQ(std::memcmp(&vs.uuid, &q_->replica, sizeof q_->replica), 0);
    EXPECT_EQ(vs.fstat.kind, 2u);
    EXPECT_EQ(state, 0u);
    // The walk's own call answers alike.
    view_fhandle_t top2{};
    view_vstat_t vs3{};
    ASSERT_EQ(view_qib_root_of_replica(vh_, &q_->replica, &top2, &vs3), 0);
    EXPECT_EQ(std::memcmp(&top2, &root_, sizeof top2), 0);
    // Another replica is none of this view's.
    tbs_uuid_t other = q_->replica;
    other.node[5] ^= 0xff;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(view_replica_root_ext(vh_, &other, nullptr, "", "", "", 0, nullptr, &top, &vs, &vs2,
                                    &state),
              TBS_ST_NOT_FOUND);
    ::testing::internal::GetCapturedStderr();

    // Pathnames below the qib's root: "." for the root, the name for the
    // file; the second pathname is empty.
    view_fhandle_t fh{};
    ASSERT_EQ(view_lookup(vh_, &root_, file.c_str(), 0, nullptr, &fh, &vs, nullptr, nullptr,
                          nullptr, nullptr),
              0);
    struct {
        view_fhandle_t fh;
        std::string want;
    } cases[] = {{root_, "."}, {fh, file}};
    for (const auto& c : cases) {
        char one[1024] = "x", two[1024] = "x";
        ASSERT_EQ(view_gpath(vh_, &c.fh, 0, sizeof one, one, sizeof two, two), 0) << c.want;
        EXPECT_EQ(std::string(one), c.want);
        EXPECT_STREQ(two, "");
    }
    // A first buffer one byte short of the pathname and its terminator;
    // a stale handle.
    char one[1024] = "", two[1024] = "";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(view_gpath(vh_, &fh, 0, static_cast<std::uint32_t>(file.size()), one, sizeof two,
                         two),
              TBS_ST_ENAMETOOLONG);
    view_fhandle_t stale = fh;
    stale.words[1] ^= 0x100;
    EXPECT_EQ(view_gpath(vh_, &stale, 0, sizeof one, one, sizeof two, two), TBS_ST_ESTALE);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(view_gpath(vh_, &fh, 0, static_cast<std::uint32_t>(file.size() + 1), one,
                         sizeof two, two),
              0);
    EXPECT_EQ(std::string(one), file);
}

// A hidden name is one the qib has: the lookup that misses it says so in
// its name state, a handle given out before carries it in its attributes;
// a name the qib lacks and a name shown again do not.
TEST_F(LorvexQib, AHiddenNameCarriesItsNameStateBit) {
    constexpr std::uint32_t HIDDEN = 0x20;
    const auto lib = lib_entries(qh_, root_main_latest());
    ASSERT_FALSE(lib.empty());
    const std::string name = lib[0].first;
    view_fhandle_t fh{};
    view_vstat_t vs{};
    ASSERT_EQ(view_lookup(vh_, &root_, name.c_str(), 0, nullptr, &fh, &vs, nullptr, nullptr,
                          nullptr, nullptr),
              0);
    auto lookup_word = [&](const char* n) {
        std::uint32_t word = 0xdead;
        view_fhandle_t f{};
        view_vstat_t v{};
        EXPECT_EQ(view_lookup(vh_, &root_, n, 0, nullptr, &f, &v, &word, nullptr, nullptr, nullptr),
                  TBS_ST_ENOENT)
            << n;
        return word;
    };
    auto attr_state = [&]() {
        view_name_state_t state = 0xdead;
        view_vstat_t v{};
        EXPECT_EQ(view_getattr(vh_, &fh, nullptr, &v, &state, nullptr, nullptr, nullptr), 0);
        return state;
    };
    EXPECT_EQ(attr_state(), 0u);
    EXPECT_EQ(lookup_word("no-such-name"), 0u);
    ASSERT_EQ(view_white_out(vh_, &root_, name.c_str(), 0), 0);
    view_clnt_cache_reset_for_test();
    EXPECT_EQ(lookup_word(name.c_str()), HIDDEN);
    EXPECT_EQ(attr_state(), HIDDEN);
    EXPECT_EQ(lookup_word("no-such-name"), 0u);
    // Hidden alike after a restart.
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(lookup_word(name.c_str()), HIDDEN);
    ASSERT_EQ(view_unwhite_out(vh_, &root_, name.c_str()), 0);
    view_clnt_cache_reset_for_test();
    EXPECT_EQ(attr_state(), 0u);
    EXPECT_EQ(view_lookup(vh_, &root_, name.c_str(), 0, nullptr, &fh, &vs, nullptr, nullptr,
                          nullptr, nullptr),
              0);
}

// Every change to what the view keeps answers 1001 when the state file
// cannot be rewritten (here a folder stands where its new copy is written),
// changes no file, and the old state is served on.
TEST_F(LorvexQib, AStateFileThatCannotBeRewrittenRefusesTheChangeAndKeepsTheOldState) {
    const auto lib = lib_entries(qh_, root_main_latest());
    ASSERT_FALSE(lib.empty());
    const std::string file = lib[0].first;
    bool_t unfinished = FALSE;
    ::testing::internal::CaptureStderr();
    view_ws_unload_one_object(vh_, file.c_str());  // whatever an earlier test left
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(view_ws_begin_load_session(vh_, 0, "s1", "s2", 0, &unfinished, nullptr), 0);
    std::uint32_t prop = 0;
    ASSERT_EQ(view_getprop(vh_, 5, &prop), 0);
    const std::string blocker = stg_ + "/lorvex_state.tmp";
    ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
    std::map<std::string, std::string> before, after;
    snapshot(stg_, &before);
    view_ws_wso_upd_info_t upd{};
    view_fhandle_t fh{};
    view_frz_load_scope_info_t scope{};
    view_build_session_t session = 0;
    const tbs_timeval_t when{1700000000, 0};
    ::testing::internal::CaptureStderr();
    const struct {
        const char* what;
        tbs_status_t st;
    } cases[] = {
        {"begin session", view_ws_begin_load_session(vh_, 0, "t1", "t2", 0, &unfinished, nullptr)},
        {"load", view_ws_load_one_object(vh_, nullptr, &root_, ".", file.c_str(), 0, 1700000000,
                                         nullptr, nullptr, &upd, &fh)},
        {"end session", view_ws_end_load_session(vh_, TRUE)},
        {"white-out", view_white_out(vh_, &root_, file.c_str(), 0)},
        {"load scope", view_frz_set_load_scope(vh_, nullptr, "kept/not", nullptr, &scope)},
        {"property", view_setprop(vh_, 5, prop + 1)},
        {"build session", view_bld_session_flags(vh_, &when, 0, &session)},
    };
    ::testing::internal::GetCapturedStderr();
    for (const auto& c : cases) EXPECT_EQ(c.st, TBS_ST_ERROR) << c.what;
    snapshot(stg_, &after);
    EXPECT_TRUE(before == after);
    ASSERT_EQ(::rmdir(blocker.c_str()), 0);
    // The old state: the session still open, nothing loaded, the name
    // shown, no such scope, the property as it was.
    view_frz_state_t fs = -1;
    ASSERT_EQ(view_frz_get_freeze_state(vh_, &fs), 0);
    EXPECT_EQ(fs, 3);
    std::int32_t loaded = -1;
    ASSERT_EQ(view_ws_is_frozen_object(vh_, ".", file.c_str(), &loaded), 0);
    EXPECT_EQ(loaded, 0);
    view_vstat_t vs{};
    view_clnt_cache_reset_for_test();
    EXPECT_EQ(view_lookup(vh_, &root_, file.c_str(), 0, nullptr, &fh, &vs, nullptr, nullptr,
                          nullptr, nullptr),
              0);
    view_frz_load_scope_info_t* scopes = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(view_frz_get_load_scopes(vh_, &scopes, &count), 0);
    for (std::uint32_t i = 0; i < count; ++i) EXPECT_STRNE(scopes[i].name, "kept/not");
    view_frz_free_load_scopes(vh_, scopes, count);
    std::uint32_t prop_now = 0;
    ASSERT_EQ(view_getprop(vh_, 5, &prop_now), 0);
    EXPECT_EQ(prop_now, prop);
    // Once the file can be written the changes are kept again.
    ASSERT_EQ(view_ws_load_one_object(vh_, nullptr, &root_, ".", file.c_str(), 0, 1700000000,
                                      nullptr, nullptr, &upd, &fh),
              0);
    EXPECT_EQ(view_ws_end_load_session(vh_, TRUE), 0);
    EXPECT_EQ(view_ws_unload_one_object(vh_, file.c_str()), 0);
}

// A server started as root serves as the view storage's owner: what it
// writes in the storage is the owner's, and it reads the qib as the owner
// may: a qib of root's own is refused, one the owner holds is served.
TEST_F(LorvexQib, AServerStartedAsRootTakesTheStorageOwnersIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the storage to another user";
    const auto lib = lib_entries(qh_, root_main_latest());
    ASSERT_FALSE(lib.empty());
    const std::string name = lib[0].first;
    auto give = [&](const std::string& top, uid_t uid, gid_t gid) {
        std::vector<std::string> todo{top};
        while (!todo.empty()) {
            const std::string dir = todo.back();
            todo.pop_back();
            ASSERT_EQ(::lchown(dir.c_str(), uid, gid), 0) << dir;
            DIR* d = ::opendir(dir.c_str());
            ASSERT_NE(d, nullptr) << dir;
            while (struct dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                const std::string path = dir + "/" + n;
                struct stat st {};
                if (::lstat(path.c_str(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode))
                    todo.push_back(path);
                else
                    EXPECT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
            }
            ::closedir(d);
        }
    };
    // The test's folder is the creator's alone; the owner must reach the
    // storage and the host's configuration in it.
    struct stat top {};
    ASSERT_EQ(::stat(broker_env::root_dir().c_str(), &top), 0);
    ASSERT_EQ(::chmod(broker_env::root_dir().c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(give(stg_, 5001, 6001));
    ASSERT_NO_FATAL_FAILURE(restart());
    view_fhandle_t fh{};
    view_vstat_t vs{};
    ::testing::internal::CaptureStderr();
    const tbs_status_t root_qib = view_lookup(vh_, &root_, name.c_str(), 0, nullptr, &fh, &vs,
                                              nullptr, nullptr, nullptr, nullptr);
    std::uint32_t prop = 0;
    const tbs_status_t got = view_getprop(vh_, 6, &prop);
    const tbs_status_t set = view_setprop(vh_, 6, prop + 1);
    struct stat st {};
    const int stated = ::stat((stg_ + "/lorvex_state").c_str(), &st);
    ::testing::internal::GetCapturedStderr();
    // The qib the owner holds.
    give(q_->stg, 5001, 6001);
    restart();
    ::testing::internal::CaptureStderr();
    const tbs_status_t own_qib = view_lookup(vh_, &root_, name.c_str(), 0, nullptr, &fh, &vs,
                                             nullptr, nullptr, nullptr, nullptr);
    ::testing::internal::GetCapturedStderr();
    // Everything goes back to root before anything is judged.
    give(q_->stg, 0, 0);
    give(stg_, 0, 0);
    ASSERT_EQ(::chmod(broker_env::root_dir().c_str(), top.st_mode & 07777), 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_NE(root_qib, 0) << "root's qib read as root";
    EXPECT_EQ(got, 0);
    EXPECT_EQ(set, 0);
    ASSERT_EQ(stated, 0);
    EXPECT_EQ(st.st_uid, 5001u) << "the state file was rewritten by its owner";
    EXPECT_EQ(st.st_gid, 6001u);
    EXPECT_EQ(own_qib, 0);
}

}  // namespace

// Links planted in the storage under the names of the stand-in's own files
// are never followed: the switches, the state and the specification they
// point at are not read.
TEST_F(LorvexQib, LinksPlantedUnderTheStorageFilesNamesAreNotFollowed) {
    const std::string outside = broker_env::root_dir() + "/planted";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755) == 0 || errno == EEXIST, true);
    broker_env::write_file(outside + "/options", "level 8\n");
    broker_env::write_file(outside + "/spec", "default version /main/0\n");
    for (const char* name : {"lorvex_options", "config_spec"}) ::unlink((stg_ + "/" + name).c_str());
    ASSERT_EQ(::symlink((outside + "/options").c_str(), (stg_ + "/lorvex_options").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/spec").c_str(), (stg_ + "/config_spec").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_NE(vh_->vsh->level, 8u);
    // The default rule of no specification: the root's latest version,
    // with its entries, not the first one the planted text selects.
    EXPECT_FALSE(view_entries(vh_, root_).empty());
    const std::string got = outside + "/got";
    EXPECT_EQ(view_get_config_spec(vh_, got.c_str(), nullptr), TBS_ST_NOT_FOUND);
    for (const char* name : {"lorvex_options", "config_spec"}) ::unlink((stg_ + "/" + name).c_str());
    ASSERT_NO_FATAL_FAILURE(restart());
}

// However the pathname is written, with "." components, repeated or
// trailing "/", an object has one load record: loaded under one form, it is
// found, judged, updated and unloaded under the others.
TEST_F(LorvexQib, EveryFormOfAPathnameNamesTheOneLoadRecord) {
    const auto lib = lib_entries(qh_, root_main_latest());
    ASSERT_FALSE(lib.empty());
    const std::string file = lib[0].first;
    ::testing::internal::CaptureStderr();
    view_ws_unload_one_object(vh_, file.c_str());  // whatever an earlier test left
    ::testing::internal::GetCapturedStderr();
    bool_t unfinished = FALSE;
    ASSERT_EQ(view_ws_begin_load_session(vh_, 0, "c1", "c2", 0, &unfinished, nullptr), 0);
    view_ws_wso_upd_info_t upd{};
    view_fhandle_t fh{};
    ASSERT_EQ(view_ws_load_one_object(vh_, nullptr, &root_, ".//", file.c_str(), 0, 1700000000,
                                      nullptr, nullptr, &upd, &fh),
              0);
    EXPECT_EQ(view_ws_end_load_session(vh_, TRUE), 0);
    for (const char* dir : {".", "", "./", ".//.", "./."}) {
        SCOPED_TRACE(dir);
        std::int32_t loaded = -1;
        ASSERT_EQ(view_ws_is_frozen_object(vh_, dir, file.c_str(), &loaded), 0);
        EXPECT_EQ(loaded, 1);
        EXPECT_EQ(view_ws_upd_wso_attrs(vh_, dir, file.c_str(), 0x2, 0, 1700000000), 0);
    }
    view_ws_wso_info_t info{};
    info.fstat.kind = 1;
    for (const std::string& p : {file, "./" + file, ".//" + file + "/", file + "/.", file + "//"}) {
        SCOPED_TRACE(p);
        std::int32_t modified = 0, need_cksum = 0;
        std::uint32_t word = 0, why = 0;
        ASSERT_EQ(view_ws_is_modified_wso_ext(vh_, p.c_str(), &info, &modified, &need_cksum, &word,
                                              &why),
                  0);
        EXPECT_EQ(why & 0x40u, 0u);  // a record found: not "not loaded"
    }
    // One record: the first unload takes it, the next finds none.
    EXPECT_EQ(view_ws_unload_one_object(vh_, ("./" + file + "/").c_str()), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(view_ws_unload_one_object(vh_, file.c_str()), TBS_ST_NOT_FOUND);
    ::testing::internal::GetCapturedStderr();
    std::int32_t loaded = -1;
    ASSERT_EQ(view_ws_is_frozen_object(vh_, ".", file.c_str(), &loaded), 0);
    EXPECT_EQ(loaded, 0);
}

// The pathname of a qib's object in a view (qib_obj_to_pname) in a program
// that links the view client, against the stand-in view server on a view of
// the example qib (laid out and served by qib_server, lorvex started by the
// stand-in broker in the test's own network): the object is found by its
// oid, its handle is what a lookup of its name gives, and the pathname the
// view server names for that handle comes back behind the qib's tag.
//
// The stand-in does not serve the pathname of a handle (procedure 15) here:
// its answer is canned, and the test checks that the handle asked about is
// the one the search by oid found.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "broker_env.h"
#include "lorvex_qib_fixture.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "server_env.h"
#include "tbs/status.h"
#include "view/view_handle.h"
#include "view/view_ns_ops.h"
#include "view/view_ns_proto.h"

BROKER_ENV_MAIN()

namespace {

using lorvex_test::the_view;

constexpr std::uint32_t P_GPATH = 15;
constexpr std::int32_t KIND_FILE = 1, KIND_DIR = 2;

struct found_t {
    std::string name;
    view_fhandle_t fh{};
    view_vstat_t vs{};
};

class ViewObjPname : public lorvex_test::example_view_suite<ViewObjPname> {
protected:
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        ASSERT_TRUE(laid_out()) << why_not();
        ::unlink((stg_ + "/lorvex_replies").c_str());
        ::unlink((stg_ + "/lorvex_requests").c_str());
        ASSERT_NO_FATAL_FAILURE(lorvex_test::open_view(stg_, &vh_));
    }
    void TearDown() override { lorvex_test::close_view(HasFailure(), *q_, broker_, &vh_); }

    // The entries of a directory of the view, each looked up.
    std::vector<found_t> entries(const view_fhandle_t& dir) {
        std::vector<found_t> out;
        for (const auto& e : lorvex_test::view_entries(vh_, dir)) {
            if (e.first == "." || e.first == "..") continue;
            found_t f;
            f.name = e.first;
            std::uint32_t w = 0, u = 0;
            bool_t flag = FALSE;
            tbs_timeval_t t{};
            if (view_lookup(vh_, &dir, e.first.c_str(), 0, nullptr, &f.fh, &f.vs, &w, &u, &flag,
                            &t) == 0)
                out.push_back(f);
        }
        return out;
    }
    // A file of the view's root (the example's root holds files only).
    void pick(found_t* top) {
        for (const found_t& e : entries(view_root())) {
            if (e.vs.fstat.kind == KIND_FILE) {
                *top = e;
                return;
            }
        }
        FAIL() << "no file in the view's root";
    }

    // The view server's pathname answer for any handle, canned.
    static std::string gpath_line(const char* pname) {
        view_gpath_reply_t g{};
        g.pname1 = const_cast<char*>(pname);
        g.pname2 = const_cast<char*>("");
        return lorvex_test::reply_line(P_GPATH, xdr_view_gpath_reply_t, &g);
    }
    // The words of every pathname request the view server took (after the
    // request's header).
    static std::vector<std::vector<std::uint32_t>> gpath_requests() {
        std::vector<std::vector<std::uint32_t>> out;
        std::ifstream f(stg_ + "/lorvex_requests");
        std::string l;
        while (std::getline(f, l)) {
            std::istringstream in(l);
            std::uint32_t proc = 0;
            if (!(in >> proc) || proc != P_GPATH) continue;
            std::vector<std::uint32_t> words;
            std::string w;
            while (in >> w)
                words.push_back(static_cast<std::uint32_t>(std::strtoul(w.c_str(), nullptr, 16)));
            out.push_back(words);
        }
        return out;
    }
    // The element's oid: the object a handle of the stand-in names is its
    // first word.
    static tbs_oid_t elem_oid(const view_fhandle_t& fh) {
        tbs_oid_t oid{};
        EXPECT_EQ(qib_obj_get_oid(qh_, fh.words[0], &oid), 0);
        return oid;
    }
    static std::string tag() {
        char t[1024];
        EXPECT_EQ(qib_ob_get_tag(qh_, 1, sizeof t, t), 0);
        return t;
    }

    view_handle vh_ = nullptr;
};

bool same_fh(const view_fhandle_t& a, const view_fhandle_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(ViewObjPname, AnObjectFoundByItsOidHasTheHandleAndStatItsLookupGives) {
    found_t top;
    ASSERT_NO_FATAL_FAILURE(pick(&top));
    const view_fhandle_t root = view_root();
    const tbs_oid_t file_oid = elem_oid(top.fh);
    // Asked against the root or against the file's own handle: any handle
    // of the view will do.
    for (const view_fhandle_t* from : {&root, static_cast<const view_fhandle_t*>(&top.fh)}) {
        view_fhandle_t fh{};
        view_vstat_t vs{};
        ASSERT_EQ(view_find_oid(vh_, from, &file_oid, &fh, &vs), 0);
        EXPECT_TRUE(same_fh(fh, top.fh));
        EXPECT_EQ(std::memcmp(&vs.oid, &top.vs.oid, sizeof vs.oid), 0);
        EXPECT_EQ(vs.fstat.kind, KIND_FILE);
        EXPECT_EQ(vs.fstat.size, top.vs.fstat.size);
    }
    // The view's root by its own oid: the root's handle (every word 0).
    tbs_oid_t oid{};
    ASSERT_EQ(qib_obj_get_oid(qh_, root_elem_, &oid), 0);
    view_fhandle_t fh{};
    view_vstat_t vs{};
    ASSERT_EQ(view_find_oid(vh_, &root, &oid, &fh, &vs), 0);
    EXPECT_TRUE(same_fh(fh, root));
    EXPECT_EQ(vs.fstat.kind, KIND_DIR);
}

TEST_F(ViewObjPname, WhatIsNoObjectOfTheViewIsNotFoundAndAStaleHandleIsStale) {
    found_t top;
    ASSERT_NO_FATAL_FAILURE(pick(&top));
    const view_fhandle_t root = view_root();
    view_fhandle_t fh{};
    view_vstat_t vs{};
    // An oid the qib does not know; a version's (the stat's oid is the
    // version the view selects); the qib's own object.
    tbs_oid_t unknown{};
    unknown.time_low[0] = 0x5e;
    unknown.node[5] = 0x77;
    tbs_oid_t qib_obj{};
    ASSERT_EQ(qib_obj_get_oid(qh_, 1, &qib_obj), 0);
    for (const tbs_oid_t* oid : {&unknown, &top.vs.oid, &qib_obj}) {
        EXPECT_EQ(view_find_oid(vh_, &root, oid, &fh, &vs), TBS_ST_ENOENT);
    }
    // A handle this view did not give out.
    view_fhandle_t other = top.fh;
    other.words[2] ^= 1;
    const tbs_oid_t oid = elem_oid(top.fh);
    EXPECT_EQ(view_find_oid(vh_, &other, &oid, &fh, &vs), TBS_ST_ESTALE);
}

TEST_F(ViewObjPname, TheObjectsPathnameInTheViewComesBackBehindTheTag) {
    found_t top;
    ASSERT_NO_FATAL_FAILURE(pick(&top));
    // A pathname of a few components, as the view server names one below
    // a directory.
    const std::string rel = "src/lib/" + top.name;
    broker_env::write_file(stg_ + "/lorvex_replies", gpath_line(rel.c_str()));
    const std::string want = tag() + "/" + rel;
    EXPECT_FALSE(tag().empty());
    char buf[1024];
    ASSERT_EQ(qib_obj_to_pname(qh_, top.fh.words[0], vh_, sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), want);
    // The pathname was asked for the handle the search by oid found: after
    // the request's file handle (uuid in four words, then five words), the
    // value 0 and the two sizes.
    const auto asked = gpath_requests();
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_GE(asked[0].size(), 12u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(asked[0][4 + i], top.fh.words[i]) << i;
    EXPECT_EQ(asked[0][9], 0u);
    EXPECT_EQ(asked[0][10], sizeof buf);
    // The buffer's bound: the pathname and its terminator fit, one byte
    // less is 1084 with nothing handed back.
    char exact[1024];
    ASSERT_EQ(qib_obj_to_pname(qh_, top.fh.words[0], vh_,
                               static_cast<std::uint32_t>(want.size() + 1), exact),
              0);
    EXPECT_EQ(std::string(exact), want);
    std::memset(exact, 'x', sizeof exact);
    EXPECT_EQ(qib_obj_to_pname(qh_, top.fh.words[0], vh_,
                               static_cast<std::uint32_t>(want.size()), exact),
              TBS_ST_ENAMETOOLONG);
}

TEST_F(ViewObjPname, TheViewsRootIsTheTagAlone) {
    broker_env::write_file(stg_ + "/lorvex_replies", gpath_line("."));
    char buf[1024];
    ASSERT_EQ(qib_obj_to_pname(qh_, root_elem_, vh_, sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), tag());
}

TEST_F(ViewObjPname, AnObjectOutsideTheViewIsAClearStatusAndNoPathnameIsAsked) {
    found_t top;
    ASSERT_NO_FATAL_FAILURE(pick(&top));
    broker_env::write_file(stg_ + "/lorvex_replies", gpath_line("never"));
    // The version the view selects for the file is no object of its
    // namespace.
    tbs_dbid_t ver = 0;
    ASSERT_EQ(qib_obj_oid_to_dbid(qh_, &top.vs.oid, &ver), 0);
    char buf[1024];
    std::memset(buf, 'x', sizeof buf);
    const tbs_status_t st = qib_obj_to_pname(qh_, ver, vh_, sizeof buf, buf);
    EXPECT_EQ(st, TBS_ST_ENOENT);
    EXPECT_STREQ(buf, "");
    EXPECT_STREQ(tbs_strerror(st), "No such file or directory");
    EXPECT_TRUE(gpath_requests().empty());
}

}  // namespace

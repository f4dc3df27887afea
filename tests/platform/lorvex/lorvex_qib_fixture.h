// The view of the example qib that the stand-in view server's tests serve:
// its root element named in the view storage, and one file given data so
// that its cleartext can be read.
#pragma once

#include <arpa/inet.h>
#include <rpc/xdr.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "db/db.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "lorvex_view_util.h"
#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_type.h"
#include "qib/qib_ver.h"
#include "qib/qib_vtree.h"
#include "server_env.h"
#include "view/view_ns_ops.h"
#include "view/view_ns_proto.h"

namespace lorvex_test {

inline std::string example_data() {
    return std::string("int main() { return 0; }\n\0\1\2", 28);
}

// The qib opened in *h; the example has no root directory of its own: the
// view's root is its first directory element, named by oid in the view
// storage's "lorvex_qib".
inline void view_the_example(const server_test::layout& q, const std::string& stg, qibinfo** h,
                             tbs_dbid_t* root_elem) {
    ASSERT_EQ(qib_ob_stg_pname_to_qibh(q.stg.c_str(), 1, h), 0);
    *root_elem = 0;
    for (tbs_dbid_t d = 1; d < 4000 && *root_elem == 0; ++d) {
        qib_mtype_t m = 0;
        if (qib_obj_get_mtype(*h, d, &m) == 0 && m == 2) *root_elem = d;
    }
    ASSERT_NE(*root_elem, 0u);
    tbs_oid_t oid{};
    ASSERT_EQ(qib_obj_get_oid(*h, *root_elem, &oid), 0);
    broker_env::write_file(stg + "/lorvex_qib", q.stg + "\n" + text(oid) + "\n");
}

// The example's versions have no data: the root's first file's latest
// version gets a source container of its element's pool holding bytes, its
// element type the whole-copy manager (whose source container is the
// cleartext).  The qib is opened again in *h; the file's name in *name.
inline void give_first_file_data(const server_test::layout& q, tbs_dbid_t root_elem,
                                 const std::string& bytes, qibinfo** h,
                                 std::string* name = nullptr) {
    tbs_dbid_t main = 0, root_ver = 0, file = 0, file_main = 0, ver = 0, eltype = 0;
    ASSERT_EQ(qib_elem_get_main_branch(*h, root_elem, &main), 0);
    ASSERT_EQ(qib_branch_get_latest_ver(*h, main, &root_ver), 0);
    char names[512];
    tbs_dirent_t e[4];
    int n = 0, end = 0;
    ASSERT_EQ(qib_nsdir_next_entries(*h, root_ver, 0, names, sizeof names, e, 4, &n, &end), 0);
    ASSERT_GE(n, 1);
    file = e[0].dbid;
    if (name != nullptr) *name = e[0].name;
    ASSERT_EQ(qib_elem_get_main_branch(*h, file, &file_main), 0);
    ASSERT_EQ(qib_branch_get_latest_ver(*h, file_main, &ver), 0);
    ASSERT_EQ(qib_obj_get_type(*h, file, &eltype), 0);
    // The qib's handle lets go of the database for the change.
    ASSERT_EQ(map_db_close_qib(h), 0);
    db_handle* dbh = nullptr;
    ASSERT_EQ(db_open_db("lorvex_test", (q.stg + "/db").c_str(), DB_INTENT_UPDATE, 8, &dbh),
              DB_OK);
    ASSERT_EQ(db_start_trans(dbh, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    int r = DB_OK;
    int step = 0;
    tbs_dbid_t pools[4] = {0, 0, 0, 0};
    const char* pool_names[4] = {"", "src", "dop", "clt"};
    for (int kind = 1; kind <= 3 && r == DB_OK; ++kind) {
        tbs_oid_t po{};
        po.time_low[0] = 0x70;
        po.node[5] = static_cast<std::uint8_t>(kind);
        ++step, r = db_obj_create(dbh, &po, 12, pool_names[kind], 0, 0, nullptr, &pools[kind]);
        qib_pool_info_t info{};
        info.kind = kind;
        info.text = const_cast<char*>("");
        if (r == DB_OK) ++step, r = db_pool_set_info(dbh, pools[kind], &info);
    }
    if (r == DB_OK) ++step, r = db_type_set_info(dbh, eltype, 0, 5, "whole_copy");
    if (r == DB_OK) ++step, r = db_elem_set_info(dbh, file, pools, 4);
    tbs_dbid_t c = 0;
    if (r == DB_OK) ++step, r = db_container_create(dbh, "1/2/h", &c);
    if (r == DB_OK) ++step, r = db_ver_set_container(dbh, ver, c);
    if (r != DB_OK) {
        db_abort_trans(dbh);
        db_close_db(dbh);
        FAIL() << "the data could not be given: " << r << " at step " << step;
    }
    ASSERT_EQ(db_end_trans(dbh), DB_OK);
    ASSERT_EQ(db_close_db(dbh), DB_OK);
    ASSERT_EQ(qib_ob_stg_pname_to_qibh(q.stg.c_str(), 1, h), 0);
    for (const char* d : {"/s", "/s/src", "/s/src/1", "/s/src/1/2", "/c", "/c/clt"})
        ::mkdir((q.stg + d).c_str(), 0755);
    std::ofstream(q.stg + "/s/src/1/2/h", std::ios::binary) << bytes;
}

// The view's root with its stat as the canned answer to every replica-root
// request (procedure 105), the stand-in's whole table of canned replies.
inline void can_replica_root(view_handle vh, const std::string& stg) {
    broker_env::write_file(stg + "/lorvex_replies", replica_root_line(vh));
}

// A suite served a view of the example qib: a qib laid out for it alone,
// the view storage "views/a" registered in the broker's folder "a", the
// broker started with lorvex, qib_server and zephfs_server, and the qib
// opened in qh_ with the view's root element in root_elem_.  Each suite
// names itself as Suite so that it has statics of its own.  A suite that
// cannot be laid out leaves the reason in q_->error for its SetUp.
template <class Suite>
class example_view_suite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!broker_env::skip_reason().empty()) return;
        q_ = new server_test::layout(server_test::lay_out_qib("qib"));
        if (!q_->error.empty()) return;
        stg_ = broker_env::root_dir() + "/views/a";
        ASSERT_NO_FATAL_FAILURE(serve_view("a", stg_, *q_, &broker_));
        ASSERT_NO_FATAL_FAILURE(view_the_example(*q_, stg_, &qh_, &root_elem_));
    }
    static void TearDownTestSuite() {
        broker_.stop();
        if (qh_ != nullptr) map_db_close_qib(&qh_);
        delete q_;
        q_ = nullptr;
    }
    // Whether the suite's qib was laid out (a failure says why).
    static bool laid_out() { return q_ != nullptr && q_->error.empty(); }
    static std::string why_not() { return q_ != nullptr ? q_->error : "no qib laid out"; }

    static view_fhandle_t view_root() {
        view_fhandle_t f{};
        f.uuid = the_view();
        return f;
    }

    inline static server_test::layout* q_ = nullptr;
    inline static std::string stg_;
    inline static broker_env::broker broker_;
    inline static qibinfo* qh_ = nullptr;
    inline static tbs_dbid_t root_elem_ = 0;
};

}  // namespace lorvex_test

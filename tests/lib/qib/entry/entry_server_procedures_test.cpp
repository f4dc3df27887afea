// qibrpc_server as a real process answering the one-value procedures on
// branches, elements, versions, version maps, types, directories, work and
// hyperlinks of the example qib as their public entries do in this
// process: the same status, and the same value when the call succeeds.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "programs/qibrpc_server/server_env.h"
#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_type.h"
#include "qib/qib_ver.h"
#include "qib/qib_vtree.h"
#include "tbs/status.h"

namespace {

using namespace server_test;
using qibrpc_raw::client;

struct row {
    std::uint32_t proc;
    words fields;         // after the handle
    tbs_status_t status;  // the entry's in this process
    std::uint32_t value;  // its out-value, when the status is 0
    const char* what;
};

template <typename T, typename F>
row one(std::uint32_t proc, words fields, const char* what, F entry) {
    T value{};
    const tbs_status_t st = entry(&value);
    return {proc, std::move(fields), st, static_cast<std::uint32_t>(value), what};
}

TEST_F(ServerTest, OneValueProceduresAnswerAsTheirEntries) {
    start_broker(false);
    qibinfo* h = nullptr;
    ASSERT_EQ(qib_ob_register_replica(&q->replica, nullptr, nullptr, nullptr, 1, &h), 0);
    tbs_dbid_t dir = 0, file = 0;
    for (tbs_dbid_t d = 1; d < 4000 && (dir == 0 || file == 0); ++d) {
        qib_mtype_t m = 0;
        if (qib_obj_get_mtype(h, d, &m) != 0) continue;
        if (m == 2 && dir == 0) dir = d;
        if (m == 5 && file == 0) file = d;
    }
    ASSERT_NE(dir, 0u);
    ASSERT_NE(file, 0u);
    tbs_dbid_t dmain = 0, fmain = 0, dver0 = 0, fver0 = 0, brtype = 0, eltype = 0;
    ASSERT_EQ(qib_elem_get_main_branch(h, dir, &dmain), 0);
    ASSERT_EQ(qib_elem_get_main_branch(h, file, &fmain), 0);
    ASSERT_EQ(qib_branch_get_ver(h, dmain, 0, &dver0), 0);
    ASSERT_EQ(qib_branch_get_ver(h, fmain, 0, &fver0), 0);
    ASSERT_EQ(qib_obj_get_type(h, fmain, &brtype), 0);
    ASSERT_EQ(qib_obj_get_type(h, file, &eltype), 0);
    tbs_uuid_t view{};
    std::memset(&view, 0x5a, sizeof view);
    const words uuid = qibrpc_raw::cat({{1}, uuid_words(view)});
    using qibrpc_raw::cat;
    using qibrpc_raw::str8;

    std::vector<row> rows;
    rows.push_back(one<tbs_dbid_t>(4, {fmain}, "parent of a main branch", [&](tbs_dbid_t* o) {
        return qib_branch_get_parent_branch(h, fmain, o);
    }));
    rows.push_back(
        one<tbs_dbid_t>(3, {fmain, eltype}, "label version of no label type", [&](tbs_dbid_t* o) {
            return qib_branch_get_label_ver(h, fmain, eltype, o);
        }));
    rows.push_back(one<tbs_dbid_t>(
        5, {fmain, brtype}, "sub-branch of the branch's own type",
        [&](tbs_dbid_t* o) { return qib_branch_get_sub_branch(h, fmain, brtype, o); }));
    rows.push_back(
        one<tbs_dbid_t>(10, cat({{file}, str8("/main")}), "branch by path name",
                        [&](tbs_dbid_t* o) { return qib_elem_get_branch(h, file, "/main", o); }));
    rows.push_back(one<tbs_dbid_t>(
        16, cat({{dver0}, str8("no such name")}), "name not in it",
        [&](tbs_dbid_t* o) { return qib_nsdir_lookup_obj(h, dver0, "no such name", o); }));
    rows.push_back(
        one<std::int32_t>(41, {eltype}, "occurrence of the element type", [&](std::int32_t* o) {
            qib_occurs_t v{};
            const tbs_status_t st = qib_type_get_occurs(h, eltype, &v);
            *o = static_cast<std::int32_t>(v);
            return st;
        }));
    rows.push_back(one<tbs_dbid_t>(42, {fver0}, "branch of a version",
                                   [&](tbs_dbid_t* o) { return qib_ver_get_branch(h, fver0, o); }));
    for (const tbs_dbid_t v : {fver0, file})
        rows.push_back(
            one<qib_ver_num_t>(44, {v}, "number of a version, or of no version",
                               [&](qib_ver_num_t* o) { return qib_ver_get_ver_num(h, v, o); }));
    rows.push_back(
        one<tbs_dbid_t>(45, cat({{fmain}, uuid}), "checkout in a view of none", [&](tbs_dbid_t* o) {
            return qib_branch_get_ckout_ver(h, fmain, &view, o);
        }));
    for (const tbs_dbid_t e : {file, dir})
        rows.push_back(one<int>(57, {e}, "text file or not",
                                [&](int* o) { return qib_elem_is_text_file(h, e, o); }));
    rows.push_back(one<int>(64, uuid, "work of a view",
                            [&](int* o) { return qib_work_view_has_work(h, &view, o); }));
    rows.push_back(one<int>(65, uuid, "hyperlinks of a view",
                            [&](int* o) { return qib_hlink_view_has_hlink(h, &view, o); }));
    rows.push_back(
        one<tbs_dbid_t>(66, {eltype}, "version map of no label type",
                        [&](tbs_dbid_t* o) { return qib_vermap_get_info(h, eltype, o); }));
    for (const tbs_dbid_t d : {dir, dver0, file})
        rows.push_back(one<int>(79, {d}, "view-writable directory or not",
                                [&](int* o) { return qib_nsdir_is_view_writable(h, d, o); }));
    map_db_close_qib(&h);
    // Both kinds of answer are among them.
    int failed = 0;
    for (const row& r : rows) failed += r.status != TBS_STATUS_OK ? 1 : 0;
    ASSERT_GT(failed, 0);
    ASSERT_LT(failed, static_cast<int>(rows.size()));

    process p;
    start_by_hand(&p, {"-d"});
    struct sockaddr_in addr {};
    ASSERT_TRUE(wait_registered(&addr));
    client c;
    ASSERT_TRUE(c.connect(addr));
    ASSERT_EQ(contact(c, 7), (words{0, 1, 7}));
    ASSERT_EQ(open_qib(c, q->replica, q->stg), (words{0, 1, 0}));
    for (const row& r : rows) {
        words reply;
        ASSERT_EQ(c.call(r.proc, with_handle(0, r.fields), &reply), RPC_SUCCESS) << r.proc;
        ASSERT_EQ(reply.size(), 3u) << r.proc << " " << r.what;
        EXPECT_EQ(reply[0], static_cast<std::uint32_t>(r.status)) << r.proc << " " << r.what;
        EXPECT_EQ(reply[1], 1u) << r.proc << " " << r.what;
        if (r.status == TBS_STATUS_OK) {
            EXPECT_EQ(reply[2], r.value) << r.proc << " " << r.what;
        }
    }
    const std::string log = broker_env::read_file(q->host + "/log/error_log");
    EXPECT_EQ(log.find("is not available in this server"), std::string::npos) << log;
}

}  // namespace

BROKER_ENV_MAIN()

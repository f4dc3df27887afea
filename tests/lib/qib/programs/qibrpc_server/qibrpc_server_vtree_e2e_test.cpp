// qibrpc_server as a real process answering the procedures on elements,
// branches and directories of the example qib as their public entries do
// in this process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_vtree.h"
#include "server_env.h"
#include "tbs/status.h"

namespace {

using namespace server_test;
using qibrpc_raw::client;

std::uint32_t word_of(tbs_status_t st) {
    return static_cast<std::uint32_t>(st);
}

TEST_F(ServerTest, ElementBranchAndDirectoryProceduresAnswerAsTheirEntries) {
    start_broker(false);
    qibinfo* h = nullptr;
    ASSERT_EQ(qib_ob_register_replica(&q->replica, nullptr, nullptr, nullptr, 1, &h), 0);
    const std::vector<tbs_dbid_t> first = first_objects(h, {2, 5});
    const tbs_dbid_t dir = first[0], file = first[1];
    ASSERT_NE(dir, 0u);
    ASSERT_NE(file, 0u);
    tbs_dbid_t main = 0, elem_back = 0, ver0 = 0, by_id = 0, none = 77;
    ASSERT_EQ(qib_elem_get_main_branch(h, dir, &main), 0);
    ASSERT_EQ(qib_branch_get_elem(h, main, &elem_back), 0);
    ASSERT_EQ(elem_back, dir);
    ASSERT_EQ(qib_branch_get_ver(h, main, 0, &ver0), 0);
    ASSERT_EQ(qib_elem_idstr_to_version(h, dir, "/main/0", &by_id), 0);
    EXPECT_EQ(by_id, ver0);
    const tbs_status_t none_st = qib_branch_get_ver(h, main, 100000, &none);
    int dir_searchable = -1, file_searchable = -1;
    ASSERT_EQ(qib_nsdir_is_searchable(h, dir, &dir_searchable), 0);
    const tbs_status_t file_st = qib_nsdir_is_searchable(h, file, &file_searchable);
    ASSERT_EQ(file_st, TBS_ST_ERROR);
    ASSERT_EQ(file_searchable, 0);
    std::vector<tbs_dbid_t> vers;
    qib_cursor_h_t cursor = nullptr;
    for (int guard = 0; guard < 64; ++guard) {
        tbs_dbid_t one = 0;
        int n = 0;
        ASSERT_EQ(qib_branch_next_vers(h, main, &cursor, 1, &one, &n), 0);
        if (n == 1) vers.push_back(one);
        if (cursor == nullptr) break;
    }
    ASSERT_FALSE(vers.empty());
    map_db_close_qib(&h);

    process p;
    client c;
    ASSERT_NO_FATAL_FAILURE(serve_by_hand(&p, &c));
    words reply;
    ASSERT_EQ(c.call(12, with_handle(0, {dir}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, main}));
    ASSERT_EQ(c.call(2, with_handle(0, {main}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, dir}));
    ASSERT_EQ(c.call(6, with_handle(0, {main, 0}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, ver0}));
    ASSERT_EQ(c.call(6, with_handle(0, {main, 100000}), &reply), RPC_SUCCESS);
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0], word_of(none_st));
    ASSERT_EQ(c.call(13, with_handle(0, qibrpc_raw::cat({{dir}, qibrpc_raw::str8("/main/0")})),
                     &reply),
              RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, ver0}));
    ASSERT_EQ(c.call(80, with_handle(0, {dir}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{0, 1, static_cast<std::uint32_t>(dir_searchable)}));
    ASSERT_EQ(c.call(80, with_handle(0, {file}), &reply), RPC_SUCCESS);
    EXPECT_EQ(reply, (words{word_of(file_st), 1, 0}));
    // The versions of the main branch one at a time: n, status, cursor,
    // maximum, count, the items.
    std::vector<tbs_dbid_t> there;
    std::uint32_t cur = 0;
    for (int guard = 0; guard < 64; ++guard) {
        ASSERT_EQ(c.call(8, with_handle(0, {main, 1, cur, 1}), &reply), RPC_SUCCESS);
        ASSERT_GE(reply.size(), 7u);
        ASSERT_EQ(reply[2], 0u);
        for (std::uint32_t i = 0; i < reply[6] && 7 + i < reply.size(); ++i)
            there.push_back(reply[7 + i]);
        cur = reply[4];
        if (cur == 0) break;
    }
    EXPECT_EQ(there, vers);
    // None of them missing.
    const std::string log = broker_env::read_file(q->host + "/log/error_log");
    EXPECT_EQ(log.find("is not available in this server"), std::string::npos) << log;
}

}  // namespace

BROKER_ENV_MAIN()

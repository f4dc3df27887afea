// The dispatcher and its stubs without a transport: what is refused before
// any entry runs, the operation-group codes, the caps on client-sized
// buffers, the open check of procedure 58, the cursor table's slots and
// shares, who may stop the server or skip the read checks, and the calls'
// statistics texts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "qib/limits.h"
#include "qibrpc_fake.h"
#include "rpc/qibrpc_internal.h"

namespace {

using qibrpc_fake::bytes_of;
using qibrpc_fake::cat;
using qibrpc_fake::hex;
using qibrpc_fake::serve;
using qibrpc_fake::str8;
using qibrpc_fake::words;

const words H0 = {0, 0, 0};

std::vector<std::string> logged;
int exits = 0;

class Dispatch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::uint32_t index = 0;
        ASSERT_TRUE(qibrpc_qibh_index(qibrpc_fake::handle(0), &index));
        ASSERT_TRUE(qibrpc_qibh_index(qibrpc_fake::handle(1), &index));
        ASSERT_EQ(qibrpc_n_known_qibhs(), 2u);
    }
    void SetUp() override {
        qibrpc_fake::install();
        logged.clear();
        exits = 0;
        qibrpc_hooks_t h{[](int proc, const char* text, const void*, const void*) {
                             logged.push_back(std::to_string(proc) + " " + text);
                         },
                         [](int proc, const char* text, const void*, const void*) {
                             logged.push_back(std::to_string(proc) + " " + text);
                         },
                         [](int) { ++exits; }};
        qibrpc_set_hooks(&h);
        tbs_uuid_t served{};
        served.time_low[0] = 0xab;
        qibrpc_set_served_replica(&served, "/stg/q.qbs");
        // The null connection (requests without a transport) starts afresh.
        qibrpc_connection_closed(nullptr);
    }
    void TearDown() override { qibrpc_connection_closed(nullptr); }

    static qibrpc_outcome outcome_of(std::uint32_t proc, const words& args) {
        qibrpc_outcome o = QIBRPC_REPLIED;
        serve(proc, args, &o);
        return o;
    }
    static words reply(std::uint32_t proc, const words& args) {
        qibrpc_outcome o = QIBRPC_UNSENDABLE;
        const std::string r = serve(proc, args, &o);
        EXPECT_EQ(o, QIBRPC_REPLIED) << "procedure " << proc;
        return qibrpc_fake::words_of(r);
    }
};

TEST_F(Dispatch, ArgumentsThatAreRefusedBeforeAnyEntryRuns) {
    const std::uint32_t huge = 0x7ffffff0;
    const std::uint32_t n = qibrpc_n_known_qibhs();
    struct {
        const char* what;
        std::uint32_t proc;
        words args;
    } cases[] = {
        {"header with a low bit set", 2, {0x101, 0, 0, 7}},
        {"header 0xff", 2, {0xff, 0, 0, 7}},
        {"handle index = number of handles", 2, {0, n, 0, 7}},
        {"null handle in a mandatory handle", 2, {0, 0x7fffffff, 0, 7}},
        {"short record", 2, {0, 0, 0}},
        {"nothing at all", 24, {}},
        {"negative text size", 32, cat({H0, {7, 0x80000000}})},
        {"negative text size of 49", 49, cat({H0, {7, 0, 8, 1, 0xffffffff}})},
        {"negative batch maximum", 7, cat({H0, {7, 1, 0, 0xffffffff}})},
        {"negative change maximum", 83, cat({H0, {0, 0, 0x80000000}})},
        {"negative name buffer", 17, cat({H0, {7, 0, 0x80000000, 1}})},
        {"negative entry count", 18, cat({H0, {7, 8, 0, 16, 0xffffffff}})},
        {"string8 one past the cap", 10, cat({H0, {7, QIB_TEXT_MAX + 1}, words(16385, 0)})},
        {"string8 longer than what arrives", 39, cat({H0, {2, huge, 0, 0}})},
        {"string8 below -1", 16, cat({H0, {7, 0xfffffffe}})},
        {"path of 58 longer than what arrives", 58, {0, 1, 0xab000000, 0, 0, 0, 0, 0, huge}},
        {"unknown cursor slot", 7, cat({H0, {7, 1, 5, 2}})},
        {"cursor index past the table", 21, cat({H0, {1, 0xffffffff}})},
        {"sid credentials with 33 groups", 84, cat({H0, {0, 0, 33}})},
        {"whole credentials count past what arrives", 86, cat({H0, {0, 0, huge}})},
        {"optional handle of 20 out of range", 20, {0, 1, n, 0}},
    };
    for (const auto& c : cases) {
        qibrpc_fake::clear();
        EXPECT_EQ(outcome_of(c.proc, c.args), QIBRPC_UNDECODABLE) << c.what;
        EXPECT_EQ(qibrpc_fake::joined(), "") << c.what;
    }
    // Nothing was logged for the statistics, nothing left open.
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(qibrpc_open_cursors(), 0u);
    // The text cap itself and the largest non-negative size pass.
    EXPECT_EQ(outcome_of(10, cat({H0, {7}, str8(std::string(QIB_TEXT_MAX, 'n'))})), QIBRPC_REPLIED);
    EXPECT_EQ(outcome_of(32, cat({H0, {7, 0x7fffffff}})), QIBRPC_REPLIED);
    EXPECT_EQ(qibrpc_fake::calls().back(), "qib_obj_get_name(h0,7,65536)");
}

TEST_F(Dispatch, ACleartextSuffixOrModeThatIsNoTextModeWordIsRefusedBeforeTheEntry) {
    // The refusals are logged as internal errors.
    db_test::environment env;
    // The suffix becomes part of a container's name in the cleartext pool.
    struct {
        std::string suffix;
        bool taken;
    } suffixes[] = {
        {"", true},          {"insert_cr", true}, {"cr_only", true},      {"strip_cr", true},
        {"transparent", true}, {"../../s/x", false}, {"insert_cr/..", false}, {"sfx", false},
        {"INSERT_CR", false}, {"insert_cr ", false},
    };
    for (const auto& c : suffixes) {
        qibrpc_fake::clear();
        const words r = reply(55, cat({H0, {7, 0, 8, 1}, str8(c.suffix), {64}}));
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r[0], c.taken ? 0u : 1072u) << c.suffix;
        EXPECT_EQ(qibrpc_fake::calls().empty(), !c.taken) << c.suffix;
    }
    // The mode of procedure 73 names its suffix: 0 to 3 only.
    for (std::uint32_t mode : {0u, 1u, 2u, 3u, 4u, 0xffffffffu}) {
        qibrpc_fake::clear();
        const words r = reply(73, cat({H0, {7, 0, 8, mode, 64}}));
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r[0], mode <= 3 ? 0u : 1072u) << mode;
        EXPECT_EQ(qibrpc_fake::calls().empty(), mode > 3) << mode;
    }
    EXPECT_NE(db_test::slurp(env.error_log()).find("qib_ver_construct_cltxt_prep_suf"),
              std::string::npos);
}

TEST_F(Dispatch, UnservedNumbersAreUnavailable) {
    for (std::uint32_t proc :
         {0u, 11u, 14u, 29u, 30u, 31u, 35u, 36u, 43u, 46u, 50u, 60u, 61u, 62u, 87u, 1000u})
        EXPECT_EQ(outcome_of(proc, H0), QIBRPC_NOPROC) << proc;
    int served = 0;
    for (std::uint32_t proc = 0; proc <= 90; ++proc) served += qibrpc_is_served(proc) ? 1 : 0;
    EXPECT_EQ(served, 74);  // 0 and the 73 that run an entry
    EXPECT_TRUE(logged.empty());

    ks_svc_req rq{};
    rq.rq_proc = 11;
    EXPECT_EQ(qibrpc_2_info(&rq, 0, 1, nullptr, nullptr), 0);
    rq.rq_proc = 6;
    EXPECT_EQ(qibrpc_2_info(&rq, 0, 1, nullptr, nullptr), 1);
    const char* list[4] = {};
    int count = 1;
    EXPECT_EQ(qibrpc_2_info(&rq, 0, 2, &count, list), 1);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(list[1], "QIBRPC");
    EXPECT_EQ(qibrpc_2_info(&rq, 0, 3, &count, list), -1);
    EXPECT_EQ(server_versions(&rq, 0, 3, &count, list), 0);
    EXPECT_EQ(qibrpc_versions(&rq, 0, 2, &count, list), 1);
    EXPECT_EQ(count, 3);
}

TEST_F(Dispatch, OperationGroupCodesAroundTheEntry) {
    struct {
        std::int32_t code;
        tbs_status_t status;
        std::string calls;
    } cases[] = {
        {0, 0, "qib_ob_get_gen_num(h1)"},
        {1, 0, "qib_ob_start_op_group(h1) qib_ob_get_gen_num(h1)"},
        {2, 0, "qib_ob_start_op_group(h1) qib_ob_get_gen_num(h1) qib_ob_stop_op_group(h1)"},
        // Also when the entry fails.
        {2, 1001, "qib_ob_start_op_group(h1) qib_ob_get_gen_num(h1) qib_ob_stop_op_group(h1)"},
        {3, 0, "qib_ob_stop_op_group(h1) qib_ob_get_gen_num(h1)"},
        {4, 0, "qib_ob_get_gen_num(h1)"},
        {-1, 0, "qib_ob_get_gen_num(h1)"},
    };
    for (const auto& c : cases) {
        qibrpc_fake::clear();
        qibrpc_fake::set_status(c.status);
        EXPECT_EQ(reply(24, {0, 1, static_cast<std::uint32_t>(c.code)})[0],
                  static_cast<std::uint32_t>(c.status));
        EXPECT_EQ(qibrpc_fake::joined(), c.calls) << "code " << c.code;
        // The entry saw the handle and the code as the caller's.
        EXPECT_EQ(qibrpc_fake::last_caller().qibh, "h1");
        EXPECT_EQ(qibrpc_fake::last_caller().group, c.code);
    }
    qibrpc_fake::set_status(0);
    // Nothing of a request with code 2 reaches one that names no handle:
    // neither the contact call nor a 20 without its handle acts on h1.
    reply(24, {0, 1, 2});
    qibrpc_fake::clear();
    reply(1, {0, 7});
    reply(20, {0, 0});
    EXPECT_EQ(qibrpc_fake::joined(), "qib_ob_close_resources(null)");
    EXPECT_EQ(qibrpc_fake::last_caller().qibh, "null");
    EXPECT_EQ(qibrpc_caller_qibh, nullptr);
    EXPECT_EQ(qibrpc_caller_group, 0);
    // Procedure 19 turns the file-status cache off after the call, before
    // the group code's stop.
    qibrpc_fake::clear();
    reply(19, {0, 0, 2, 1, 0});
    EXPECT_EQ(qibrpc_fake::joined(), "qib_ob_start_op_group(h0) qib_ob_all_cache_action(h0,1,0) "
                                     "qib_ob_fstat_cache_action(h0,2) qib_ob_stop_op_group(h0)");
}

TEST_F(Dispatch, StatisticsTextsOfEachCall) {
    reply(6, cat({H0, {7, 3}}));
    reply(1, {0, 7});
    reply(81, cat({H0, {0, 0}}));
    reply(82, cat({H0, {7, 0}}));
    reply(58, {0, 0, 0, 0xffffffff, 0xffffffff, 0});
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "6 qib_branch_get_ver() [IN]",
                          "6 qib_branch_get_ver() [OUT]",
                          "1 qibrpc_contact_call() [IN]",
                          "1 qibrpc_contact_call() [OUT]",
                          "81 qib_rolemap_get_effective_acl_info_by_oid_npc() [IN]",
                          "81 qib_rolemap_get_effective_acl_info_by_oid() [OUT]",
                          "82 qib_obj_get_rolemap_oid_npc() [IN]",
                          "82 qib_obj_get_rolemap_oid() [OUT]",
                          "58 qib_ob_register_replica_disable_timeout() [IN]",
                          "58 qib_ob_register_replica() [OUT]",
                      }));
}

TEST_F(Dispatch, FailedEntriesLeaveZeroedOutValues) {
    // An entry left null answers 1001, and its places stay as the arena
    // gave them: zeros.
    qib_entries_t none{};
    qibrpc_set_entries(&none);
    EXPECT_EQ(reply(2, cat({H0, {7}})), (words{1001, 1, 0}));
    EXPECT_EQ(reply(33, cat({H0, {7}})), (words{1001, 1, 0, 0, 0, 0}));
    EXPECT_EQ(reply(32, cat({H0, {7, 9}})), (words{1001, 9, 0}));
    EXPECT_EQ(reply(22, cat({H0, {1}})), (words{0}));
    EXPECT_EQ(reply(7, cat({H0, {7, 1, 0, 3}})), (words{1, 0, 1001, 1, 0, 3, 0}));
    qibrpc_fake::install();
}

// A request naming a handle runs only when the open check admits its
// caller: refused, or the decision failed, the reply carries 1063 in a
// zeroed record and no entry runs.
TEST_F(Dispatch, ACallerWhoMayNotOpenTheQibIsRefusedBeforeTheStub) {
    for (tbs_status_t decision : {0, 1001}) {
        SCOPED_TRACE(decision);
        qibrpc_fake::install();
        qibrpc_fake::set_open_check(decision == 0, decision);
        EXPECT_EQ(reply(2, cat({H0, {7}})), (words{1063, 0}));
        EXPECT_EQ(reply(7, cat({H0, {7, 1, 0, 3}})), (words{0, 1063, 0, 0, 0}));
        EXPECT_EQ(reply(22, cat({H0, {1}})), (words{1063}));
        EXPECT_EQ(qibrpc_fake::joined(), "");
        EXPECT_EQ(qibrpc_fake::open_checks(), (std::vector<std::string>{"h0", "h0", "h0"}));
    }
    qibrpc_fake::install();
    reply(2, cat({H0, {7}}));
    EXPECT_NE(qibrpc_fake::joined(), "");
    EXPECT_EQ(qibrpc_fake::open_checks(), (std::vector<std::string>{"h0"}));
}

TEST_F(Dispatch, BatchesPastTheCapGetTheCapAndEchoTheRequest) {
    qibrpc_fake::set_scan_total(5000);
    const words r = reply(8, cat({H0, {7, 1, 0, 5000}}));
    EXPECT_EQ(qibrpc_fake::calls().back(), "qib_branch_next_vers(h0,7,new,4096)");
    ASSERT_GE(r.size(), 7u);
    EXPECT_EQ(r[1], 4096u);  // n
    EXPECT_EQ(r[5], 5000u);  // the maximum as requested
    EXPECT_EQ(r[6], 4096u);  // the array's count
    EXPECT_EQ(r.size(), 7u + 4096u);
    // Change history and directory entries are capped the same way.
    reply(83, cat({H0, {0, 0, 100000}}));
    EXPECT_EQ(qibrpc_fake::calls().back(), "qib_ob_what_changed(h0,0,0,4096)");
    reply(17, cat({H0, {7, 0, 1 << 20, 9999}}));
    EXPECT_EQ(qibrpc_fake::calls().back(), "qib_nsdir_next_entries(h0,7,0,65536,4096)");
    qibrpc_connection_closed(nullptr);
    EXPECT_EQ(qibrpc_fake::open_scans(), 0);
}

TEST_F(Dispatch, AnEntryThatStoresMoreThanItsRoomIsNotSent) {
    qibrpc_fake::set_overfill(true);
    EXPECT_EQ(outcome_of(7, cat({H0, {7, 1, 0, 2}})), QIBRPC_UNSENDABLE);
    // The scan it started is held in its slot, and goes with the connection.
    EXPECT_EQ(qibrpc_open_cursors(), 1u);
    qibrpc_connection_closed(nullptr);
    EXPECT_EQ(qibrpc_open_cursors(), 0u);
    EXPECT_EQ(qibrpc_fake::open_scans(), 0);
    // Maximum 0 can only be answered with no items.
    EXPECT_EQ(outcome_of(48, cat({H0, {7, 1, 0, 0}})), QIBRPC_UNSENDABLE);
    qibrpc_connection_closed(nullptr);
}

TEST_F(Dispatch, CursorSlotsOfTheTable) {
    qibrpc_fake::set_scan_total(100);
    // The first cursor is slot 1; a request with cursor 0 starts a new scan
    // while others are open and takes the next slot.
    EXPECT_EQ(reply(7, cat({H0, {1, 1, 0, 1}}))[4], 1u);
    EXPECT_EQ(reply(7, cat({H0, {2, 1, 0, 1}}))[4], 2u);
    EXPECT_EQ(reply(7, cat({H0, {3, 1, 0, 1}}))[4], 3u);
    EXPECT_EQ(qibrpc_open_cursors(), 3u);
    // Closing slot 2 frees it for the next new scan.
    EXPECT_EQ(reply(21, cat({H0, {1, 2}})), (words{0, 1, 0}));
    EXPECT_EQ(reply(7, cat({H0, {4, 1, 0, 1}}))[4], 2u);
    // A slot sent with another handle than its scan's is undecodable.
    qibrpc_fake::clear();
    EXPECT_EQ(outcome_of(7, {0, 1, 0, 4, 1, 2, 1}), QIBRPC_UNDECODABLE);
    EXPECT_EQ(qibrpc_fake::joined(), "");
    // A scan that ends in its first reply takes no slot.
    qibrpc_fake::set_scan_total(0);
    EXPECT_EQ(reply(7, cat({H0, {5, 1, 0, 4}})), (words{1, 0, 0, 1, 0, 4, 0}));
    EXPECT_EQ(qibrpc_open_cursors(), 3u);
    // The connection's end closes its scans through the library.
    qibrpc_fake::clear();
    qibrpc_connection_closed(nullptr);
    EXPECT_EQ(qibrpc_fake::joined(), "qib_ob_cursor_close(h0,scan) qib_ob_cursor_close(h0,scan) "
                                     "qib_ob_cursor_close(h0,scan)");
    EXPECT_EQ(qibrpc_open_cursors(), 0u);
    EXPECT_EQ(qibrpc_fake::open_scans(), 0);
}

TEST_F(Dispatch, AConnectionHoldsAtMostItsShareOfScans) {
    qibrpc_fake::set_scan_total(10);
    for (std::uint32_t i = 0; i < QIB_OPEN_SCANS_MAX; ++i)
        ASSERT_EQ(reply(8, cat({H0, {i, 1, 0, 1}}))[4], i + 1);
    qibrpc_fake::clear();
    // The next new scan is refused before the entry runs...
    EXPECT_EQ(outcome_of(8, cat({H0, {0, 1, 0, 1}})), QIBRPC_UNDECODABLE);
    EXPECT_EQ(qibrpc_fake::joined(), "");
    // ...while the open ones go on, and one ended makes room again.
    EXPECT_EQ(reply(8, cat({H0, {0, 1, 7, 1}}))[4], 7u);
    EXPECT_EQ(reply(21, cat({H0, {1, 7}})), (words{0, 1, 0}));
    EXPECT_EQ(reply(8, cat({H0, {0, 1, 0, 1}}))[4], 7u);
    qibrpc_connection_closed(nullptr);
    EXPECT_EQ(qibrpc_open_cursors(), 0u);
    EXPECT_EQ(qibrpc_fake::open_scans(), 0);
}

// The words of a procedure 58 request naming the uuid "ab..." and a path.
words open_request(const std::string& path, bool with_uuid = true) {
    words w = {0};
    if (with_uuid)
        w = cat({w, {1, 0xab000000, 0, 0, 0}});
    else
        w.push_back(0);
    return cat({w, {0}, str8("host"), str8(path), {0}});
}

TEST_F(Dispatch, OpeningTheServedReplicaByContactType) {
    struct {
        std::uint32_t contact;  // 0: no procedure 1
        std::int32_t acl, feature, min_client;
        tbs_status_t reg;
        bool handed;
        tbs_status_t status;
    } cases[] = {
        {0, 0, 8, 0, 0, false, 1007},  // never sent procedure 1
        {7, 3, 9, 99, 0, true, 0},     // type 7 whatever the levels
        {7, 0, 8, 0, 1005, false, 1005},
        {6, 2, 7, 8, 0, true, 0},
        {5, 2, 7, 8, 0, false, 1007},
        {4, 1, 6, 99, 0, true, 0},  // below feature level 7: passes
        {4, 0, 7, 5, 0, true, 0},
        {4, 0, 7, 6, 0, false, 1007},
        {5, 0, 8, 7, 0, true, 0},
        {5, 0, 8, 8, 0, false, 1007},
        {6, 0, 8, 8, 0, true, 0},
        {6, 0, 8, 9, 0, false, 1007},
        {6, 3, 6, 0, 0, false, 1007},
        {6, -1, 6, 0, 0, false, 1007},  // the enforcement level cannot be read
        {4, 0, 6, 0, 1005, false, 1007},
        {3, 0, 6, 0, 0, false, 1007},
    };
    for (const auto& c : cases) {
        qibrpc_connection_closed(nullptr);
        if (c.contact != 0) reply(1, {0, c.contact});
        qibrpc_fake::set_levels(c.acl, c.feature, c.min_client);
        qibrpc_fake::set_register(c.reg, 3);
        qibrpc_fake::clear();
        const words r = reply(58, open_request("/stg/q.qbs"));
        std::uint32_t h3 = 0;
        if (c.handed) {
            ASSERT_TRUE(qibrpc_qibh_index(qibrpc_fake::handle(3), &h3));
        }
        EXPECT_EQ(
            r, (words{static_cast<std::uint32_t>(c.status), 1, c.handed ? h3 : QIBRPC_NULL_QIBH}))
            << "contact " << c.contact << " levels " << c.acl << "/" << c.feature << "/"
            << c.min_client;
        // The process is a server; the handle's file-status cache and idle
        // close are off once it is registered.
        EXPECT_EQ(qibrpc_fake::joined(),
                  std::string("map_set_server() qib_ob_register_replica(uab,nouuid,'host',"
                              "'/stg/q.qbs',0)") +
                      (c.reg == 0 ? " qib_ob_fstat_cache_action(h3,2) "
                                    "qib_ob_enable_idle_timeout(h3,0)"
                                  : ""));
    }
}

TEST_F(Dispatch, OnlyTheServedReplicaIsOpened) {
    reply(1, {0, 7});
    struct {
        const char* what;
        words args;
        tbs_status_t status;
    } refused[] = {
        {"no uuid", open_request("/stg/q.qbs", false), 1072},
        {"another storage path", open_request("/stg/other.qbs"), 1063},
        {"a path inside it", open_request("/stg/q.qbs/db"), 1063},
        {"another replica",
         {0, 1, 0xac000000, 0, 0, 0, 0, 0, 4, 0x686f7374, 10, 0x2f737467, 0x2f712e71, 0x62730000,
          0},
         1063},
    };
    for (const auto& c : refused) {
        qibrpc_fake::clear();
        EXPECT_EQ(reply(58, c.args),
                  (words{static_cast<std::uint32_t>(c.status), 1, QIBRPC_NULL_QIBH}))
            << c.what;
        EXPECT_EQ(qibrpc_fake::joined(), "") << c.what << ": nothing registered";
    }
    // A trailing slash names the same directory.
    qibrpc_fake::clear();
    EXPECT_EQ(reply(58, open_request("/stg/q.qbs/"))[0], 0u);
    // Until the server names its replica, nothing is opened.
    qibrpc_set_served_replica(nullptr, nullptr);
    qibrpc_fake::clear();
    EXPECT_EQ(reply(58, open_request("/stg/q.qbs"))[0], 1063u);
    EXPECT_EQ(qibrpc_fake::joined(), "");
}

// A caller as the dispatcher would have filled it.
qib_caller_t caller(int privileged, int local, std::int32_t kernel_uid, int nobody = 0) {
    qib_caller_t c{};
    c.privileged = privileged;
    c.local = local;
    c.kernel_uid = kernel_uid;
    c.nobody = nobody;
    return c;
}

TEST_F(Dispatch, StoppingTheServerAndSkippingReadChecksNeedATrustedCaller) {
    qibrpc_set_storage_owner(4242);
    struct {
        const char* who;
        qib_caller_t c;
        bool trusted;
    } cases[] = {
        {"root of this host", caller(1, 1, 0), true},
        {"the storage owner on this host", caller(0, 1, 4242), true},
        {"another user on this host", caller(0, 1, 5001), false},
        {"a caller the kernel cannot name", caller(0, 1, -1), false},
        {"the owner's uid from another host", caller(0, 0, 4242), false},
        {"the owner without credentials", caller(0, 1, 4242, 1), false},
    };
    for (auto& c : cases) {
        exits = 0;
        qibrpc_fake::clear();
        {
            qib_caller_scope scope(&c.c);
            EXPECT_EQ(reply(76, {}), (words{c.trusted ? 0u : 1051u})) << c.who;
            // 81 and 82 skip the read check for the trusted only; the others
            // get the checked form (the fake refuses it with 1063).
            EXPECT_EQ(reply(81, cat({H0, {1}, {1, 2, 3, 4}, {0}}))[0], c.trusted ? 0u : 1063u)
                << c.who;
            EXPECT_EQ(reply(82, cat({H0, {7, 1}}))[0], c.trusted ? 0u : 1063u) << c.who;
        }
        EXPECT_EQ(exits, c.trusted ? 1 : 0) << c.who;
        const std::string nocheck = c.trusted ? "1" : "0";
        EXPECT_NE(qibrpc_fake::joined().find(
                      "rolemap_get_effective_acl_info(h0,500,'nocreds',-1,0," + nocheck + ")"),
                  std::string::npos)
            << c.who << ": " << qibrpc_fake::joined();
        EXPECT_NE(qibrpc_fake::joined().find("obj_get_rolemap(h0,7," + nocheck + ",1,1)"),
                  std::string::npos)
            << c.who;
    }
    qibrpc_set_storage_owner(static_cast<std::int32_t>(geteuid()));
}

}  // namespace

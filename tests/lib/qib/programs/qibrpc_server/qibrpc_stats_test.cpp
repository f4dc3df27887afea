// The server's call statistics on a clock the test moves: the per-procedure
// slots and their carries, the longest call and its reset at each request,
// the pairs handed to the statistics service, and the printed table; and
// the load reports to a stand-in broker.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "brenx/brenx_handle.h"
#include "broker_env.h"
#include "db_fixture.h"
#include "qibrpc_server.h"

namespace {

struct timeval fake_now {};
struct tms fake_cpu {};

int fake_time_of_day(struct timeval* now, void*) {
    *now = fake_now;
    return 0;
}
clock_t fake_cpu_times(struct tms* now) {
    *now = fake_cpu;
    return 0;
}

void at(long sec, long usec) {
    fake_now = {sec, usec};
}

// One call of the procedure from the time of day it starts to the one it ends.
void call(int procedure, long s0, long us0, long s1, long us1, long cpu = 0) {
    at(s0, us0);
    qibrpc_c_call_exit_log1(procedure, "p() [IN]", nullptr, nullptr);
    at(s1, us1);
    fake_cpu.tms_utime += cpu;
    qibrpc_c_call_exit_log2(procedure, "p() [OUT]", nullptr, nullptr);
}

// The pairs of a statistics request, by key, and their keys in order.
std::map<std::uint32_t, std::uint32_t> request(std::vector<std::uint32_t>* keys = nullptr) {
    stg_area area = stg_create_area(1024);
    std::uint32_t count = 0;
    std::uint32_t* words = nullptr;
    EXPECT_EQ(qibrpc_stats_cb(area, &count, &words), 0);
    EXPECT_EQ(count, 28u);
    std::map<std::uint32_t, std::uint32_t> pairs;
    for (std::uint32_t i = 0; words != nullptr && i + 1 < count; i += 2) {
        pairs[words[i]] = words[i + 1];
        if (keys != nullptr) keys->push_back(words[i]);
    }
    stg_delete_area(&area);
    return pairs;
}

class CallStatistics : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const qibrpc_stats_clock_t clock{fake_time_of_day, fake_cpu_times};
        qibrpc_stats_set_clock(&clock);
        static char name[] = "srv";
        qibrpc_server_name = name;
    }
};

// One test only: the slots only grow for the life of the process.
TEST_F(CallStatistics, SlotsCarriesTheLongestCallThePairsAndThePrintedTable) {
    std::vector<std::uint32_t> keys;
    const auto empty = request(&keys);
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{0, 0x80000000, 0x80000001, 0x80000004, 0x80000005,
                                                2, 41, 0x80000003, 5, 6, 3, 4, 39, 40}));
    EXPECT_EQ(empty.at(0), 390518u);
    EXPECT_EQ(empty.at(2), 0u);
    EXPECT_EQ(empty.at(6), static_cast<std::uint32_t>(sysconf(_SC_CLK_TCK)));

    // 1.7 seconds then 0.5 seconds: 2 seconds and 200,000 microseconds.
    call(6, 100, 0, 101, 700000, 3);
    call(6, 200, 900000, 201, 400000, 2);
    auto p = request();
    EXPECT_EQ(p.at(2), 2u);
    EXPECT_EQ(p.at(4), 2u);
    EXPECT_EQ(p.at(3), 200000u);
    EXPECT_EQ(p.at(5), 5u);
    EXPECT_EQ(p.at(40), 1u);  // the longest call, 1.7 s
    EXPECT_EQ(p.at(39), 700000u);
    for (std::uint32_t queue : {0x80000000u, 0x80000001u, 0x80000004u, 0x80000005u})
        EXPECT_EQ(p.at(queue), 0u);
    // Reset by the request: the next one shows 0 without a call between.
    p = request();
    EXPECT_EQ(p.at(39), 0u);
    EXPECT_EQ(p.at(40), 0u);
    EXPECT_EQ(p.at(4), 2u);
    // A number past 86 is counted under "Unknown calls".
    call(300, 400, 0, 400, 250000);
    EXPECT_EQ(request().at(2), 3u);

    // No database open: no record, nothing printed.
    {
        db_test::output_capture out;
        stg_area area = stg_create_area(1024);
        std::uint32_t count = 7;
        svrstats_db_stats_t* records = nullptr;
        EXPECT_EQ(qibrpc_stats_db_cb(area, &count, &records), 0);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(records, nullptr);
        stg_delete_area(&area);
        EXPECT_EQ(out.finish(), "");
    }

    // The first print notes the time and shows the load lines only; the
    // second the calls since the first over its 10 seconds.
    {
        db_test::output_capture out;
        at(500, 0);
        debug_print_stats();
        const std::string first = out.finish();
        EXPECT_EQ(first.find("calls--q/call"), std::string::npos) << first;
        EXPECT_NE(first.find("srv: 0 clients, busy   0.00\n(cur_busy 0)\n"), std::string::npos)
            << first;
    }
    call(27, 505, 0, 505, 500000, 1);
    {
        db_test::output_capture out;
        at(510, 0);
        debug_print_stats();
        const std::string second = out.finish();
        EXPECT_NE(
            second.find("srv" + std::string(37, ' ') + "calls--q/call-cpu/call-rt/call--%rt\n"),
            std::string::npos)
            << second;
        // The slot of procedure 6: 2 calls, 2.2 s in all, 1.1 s a call.
        EXPECT_NE(second.find("p() [OUT]                                   2   0.000"),
                  std::string::npos)
            << second;
        EXPECT_NE(second.find("p() [OUT]"), std::string::npos) << second;
        EXPECT_NE(second.find("Unknown calls"), std::string::npos) << second;
        EXPECT_NE(second.find("Totals for                      10.0secs    4"), std::string::npos)
            << second;
    }
}

// Each report halves the smoothed busy time and adds half the time spent
// since the last one: 4 seconds busy in each of two intervals give
// 2,000,000 and then 3,000,000 microseconds; idle zeroes it.
TEST(LoadReports, TheSmoothedBusyTimeAndTheIdleReport) {
    BROKER_ENV_REQUIRE();
    broker_env::broker b;
    ASSERT_TRUE(b.start("load"));
    rt_init();
    ASSERT_EQ(brenx_get_handle_proto(nullptr, BRENX_PROTOCOL_TCP, &server_brenx_handle), 0);
    replica_uuid = tbs_uuid_t{};
    tbs_uuid_set_time_low(&replica_uuid, 0x51ab0002);
    char u[TBS_UUID_STR_SIZE];
    const std::string who = std::to_string(::getpid()) + " " + tbs_uuid_to_str(&replica_uuid, u);
    qibrpc_add_busy_for_test(4000000);
    qibrpc_load_report_for_test();
    EXPECT_EQ(qibrpc_cur_smooth_busy(), 2000000);
    qibrpc_add_busy_for_test(4000000);
    qibrpc_load_report_for_test();
    EXPECT_EQ(qibrpc_cur_smooth_busy(), 3000000);
    EXPECT_EQ(broker_env::read_file(b.folder() + "/sched"),
              who + " 0 2000000\n" + who + " 0 3000000\n");
    qibrpc_server_idle(0);
    EXPECT_EQ(qibrpc_cur_smooth_busy(), 0);
    EXPECT_EQ(broker_env::read_file(b.folder() + "/idle"), std::to_string(::getpid()) + " 0\n");
    brenx_free_handle(server_brenx_handle);
    server_brenx_handle = nullptr;
    b.stop();
}

}  // namespace

BROKER_ENV_MAIN()

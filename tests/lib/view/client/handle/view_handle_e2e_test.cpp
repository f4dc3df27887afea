// View handles and the view server procedures against the stand-in view
// server, started by stand-in brokers in the test's own network.
//
// Sites (each a broker on a loopback address of its own, serving one view
// over TCP and UDP):
//   a  127.0.0.1  this host, the registry server; level 10; a snapshot view
//   b  127.0.0.2  level 8
//   c  127.0.0.3  answers for another view
//   d  127.0.0.4  level 7
//   e  127.0.0.5  level 11
//   f  127.0.0.6  answers nothing
//   g  127.0.0.7  resets the connection on the text-mode call
//   h  127.0.0.8  lacks properties and the owner's sid; derived-object
//                 answers one entry too long, statistics one word
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../brenx/client/broker_env.h"
#include "ks/credutl_sid.h"
#include "ks/pfm.h"
#include "ks/rpc_msg.h"
#include "tbs/status.h"
#include "view/view_handle.h"
#include "view/view_ops.h"
#include "view/view_stg.h"
#include "view_stg_env.h"

// Exercises the client's view handles end to end: how connections are found, shared, parked, aged
// out and refused, and what the view procedures send and hand back. The fixture lays out one view
// storage per site, seeds the registry at site a, starts the brokers, and lets forked children
// make the first look-ups so that the servers are already up. Tests then get handles through the
// fixture's helpers and compare three sources: the handle itself, the cache statistics, and the
// call logs of brokers and servers. Servers and logs outlive a single test, so counts are compared
// with a value taken beforehand, while the client's cache, clock and contact timeout are reset
// before each test.
BROKER_ENV_MAIN()

namespace {

struct site {
    const char* name;
    const char* addr;
    const char* options;
};

// The position in this table matters: it gives the site's uuid, storage path and broker slot.
// Entry 0 is also the one seeded as a snapshot and used as registry, and one test names site f's
// storage as stg_of(5), so new sites belong at the end.
const site sites[] = {
    {"a", "127.0.0.1", ""},
    {"b", "127.0.0.2", "level 8\n"},
    {"c", "127.0.0.3", "uuid 0badbeef000000000000000000000001\n"},
    {"d", "127.0.0.4", "level 7\n"},
    {"e", "127.0.0.5", "level 11\n"},
    {"f", "127.0.0.6", "silent\n"},
    {"g", "127.0.0.7", "reset 47\n"},
    {"h", "127.0.0.8", "missing 54\nmissing 91\ncount_off\n"},
};
constexpr std::size_t SITES = std::size(sites);

// Makes a recognisable uuid whose last byte is n + 1, so site a (n = 0) ends in 1. Numbers from
// SITES up belong to no site and serve as unknown or arbitrary ids. The last byte wraps, so n must
// stay below 255 to keep the ids apart from one another and from a zero ending.
tbs_uuid_t uuid_n(std::size_t n) {
    tbs_uuid_t u{};
    u.time_low[0] = 0x5e;
    u.node[5] = static_cast<std::uint8_t>(n + 1);
    return u;
}

// The fixture passes this one path both as the storage path on the host and as the path used by
// the client, which works because all sites share one file system.
std::string stg_of(std::size_t i) {
    return broker_env::root_dir() + "/views/" + sites[i].name;
}

// An unknown name yields 0, which is site a, so a misspelt name quietly tests a instead of
// failing.
std::size_t index_of(const char* name) {
    for (std::size_t i = 0; i < SITES; ++i)
        if (std::strcmp(sites[i].name, name) == 0) return i;
    return 0;
}

// The calls the view server of the site logged: "<proc> <xid> <bh0> <bh1>".
std::vector<std::vector<std::uint32_t>> server_calls(const char* name) {
    return view_env::server_calls(stg_of(index_of(name)));
}

int count_proc(const char* name, std::uint32_t proc) {
    return view_env::count_calls(stg_of(index_of(name)), proc);
}

// The count once the server has read what was sent to it: unchanged over
// a few polls (a busy server reads its sockets late).
int settled_count(const char* name, std::uint32_t proc) {
    // Five equal readings in a row are needed, about 100 ms of quiet; a changed reading sets the
    // run back to 0. With 200 polls of 20 ms the wait ends after some four seconds even if the
    // count still moves.
    int last = count_proc(name, proc), same = 0;
    for (int i = 0; i < 200 && same < 5; ++i) {
        ::usleep(20000);
        const int now = count_proc(name, proc);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// The count once it reached at least `least` (or a generous time went by:
// a loaded machine lets a server read its sockets seconds late), and then
// settled, so that a count past it shows too.
int count_reaching(const char* name, std::uint32_t proc, int least) {
    // Waits for 3000 polls of 20 ms at most, about a minute. Falling short is not reported here:
    // the caller sees it as a count that is too low.
    for (int i = 0; i < 3000 && count_proc(name, proc) < least; ++i) ::usleep(20000);
    return settled_count(name, proc);
}

// Counts the lines of the broker's call log. A log that can't be opened counts as 0. Tests use the
// difference between two readings to tell whether a look-up went through the broker.
int broker_lines(const char* name) {
    std::ifstream f(broker_env::folder_of(name) + "/calls");
    int n = 0;
    std::string line;
    while (std::getline(f, line)) ++n;
    return n;
}

using view_env::errors_of;

// Time in seconds as the handle code sees it once fake_clock is installed. It moves only when a
// test changes it, so ages come out exact.
std::int64_t fake_now = 0;
std::int64_t fake_clock() {
    return fake_now;
}

// Shares one set of brokers and view servers among the tests, since starting them is slow. What a
// test changes on a server, such as a property, is therefore still there for the next one.
class ViewHandleE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Only the suite's set-up is left out here; SetUp checks the environment again for each
        // test.
        if (!broker_env::skip_reason().empty()) return;
        view_env::prepare_views();
        std::string tags, objects;
        for (std::size_t i = 0; i < SITES; ++i) {
            const std::string stg = stg_of(i);
            // A fatal failure inside a helper ends only the helper, so the wrapper is needed to
            // stop the set-up as well. Only site a gets the flag 1, matching its snapshot entry in
            // the registry below.
            ASSERT_NO_FATAL_FAILURE(view_env::make_storage(stg, uuid_n(i), i == 0 ? 1 : 0));
            // The options have to be in place before the first look-up starts the server on this
            // storage.
            broker_env::write_file(stg + "/lorvex_options", sites[i].options);
            tags += view_env::tag_line(sites[i].name, uuid_n(i), sites[i].addr, stg);
            objects += view_env::object_line(uuid_n(i), sites[i].addr, stg,
                                             i == 0 ? "snapshot,x=1" : "");
        }
        // Both registry tables go to site a alone, and before its broker is started; look-ups of
        // the other sites by tag or uuid depend on them too.
        broker_env::seed("a", "registry/view_tag", tags);
        broker_env::seed("a", "registry/view_object", objects);
        for (std::size_t i = 0; i < SITES; ++i) {
            brokers[i].capture_stderr = true;
            ASSERT_TRUE(view_env::start_lorvex(brokers[i], sites[i].name, sites[i].addr, stg_of(i)))
                << sites[i].name;
        }
        // The servers start at their first look-up, each in a child of its
        // own so that the brokers' start-up waits overlap.
        std::vector<pid_t> children;
        // Eight sites over two transports, less the UDP look-up of f, make 15 children.
        for (std::size_t i = 0; i < SITES; ++i)
            for (int tcp : {1, 0}) {
                // The silent one is asked over TCP only: late datagrams of a
                // warm-up would count as the test's contacts.
                if (tcp == 0 && std::strcmp(sites[i].name, "f") == 0) continue;
                // A child's cache is its own copy, so whatever handle it obtains leaves the
                // parent's tables empty. Only the started server remains.
                const pid_t pid = ::fork();
                if (pid == 0) {
                    // The silent one never answers: its 36 contacts are kept short.
                    view_handle_set_contact_timeout_for_test(std::strcmp(sites[i].name, "f") == 0 ? 5 : 200);
                    view_handle h = nullptr;
                    const tbs_uuid_t u = uuid_n(i);
                    const std::string stg = stg_of(i);
                    // What the refused ones say is not wanted here.  Not a
                    // capture of the test framework's: its file would stay
                    // behind, since the child never ends it.
                    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                    if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
                    // The status is dropped on purpose: c, d, e and f refuse or time out, yet
                    // their servers have been started by then. Leaving through _exit keeps the
                    // child from running the exit handlers and flushing the buffered output it
                    // inherited from the test program.
                    view_get_handle_config(stg.c_str(), sites[i].addr, stg.c_str(), &u, tcp, &h);
                    ::_exit(0);
                }
                children.push_back(pid);
            }
        // Waiting for the whole group keeps warm-up look-ups from running into the tests and
        // adding to the counts they compare.
        for (pid_t pid : children) {
            int st = 0;
            ::waitpid(pid, &st, 0);
        }
        // The silent one's server has read all the warm-up's contacts before
        // a test counts its own.
        count_reaching("f", VIEW_PROC_CONTACT, VIEW_MAX_CONTACTS);
    }
    static void TearDownTestSuite() {
        for (broker_env::broker& b : brokers) b.stop();
    }
    // Puts the client side back to a known state: no cached handles, the ordinary clock and the
    // default contact timeout. Tests that shorten the timeout rely on this, as TearDown does not
    // restore it.
    void SetUp() override {
        BROKER_ENV_REQUIRE();
        view_handle_reset_for_test();
        view_handle_set_clock_for_test(nullptr);
        view_handle_set_contact_timeout_for_test(0);
    }
    void TearDown() override {
        view_handle_reset_for_test();
        view_handle_set_clock_for_test(nullptr);
    }
    // Gets a handle by explicit host, path and uuid, without a registry look-up by the test. A
    // failure is recorded but does not stop the test, so the caller must check for null before
    // using the result. Giving another host for the same site makes the cache see a moved view.
    static view_handle get(const char* name, int tcp = 1, const char* host = nullptr) {
        const std::size_t i = index_of(name);
        const tbs_uuid_t u = uuid_n(i);
        const std::string stg = stg_of(i);
        view_handle h = nullptr;
        EXPECT_EQ(view_get_handle_config(stg.c_str(), host != nullptr ? host : sites[i].addr,
                                         stg.c_str(), &u, tcp, &h),
                  0)
            << name;
        return h;
    }
    // Like get, but the status goes to the caller unchecked, for tests that expect a refusal or
    // want to retry.
    static tbs_status_t try_get(const char* name, view_handle* h, int tcp = 1) {
        const std::size_t i = index_of(name);
        const tbs_uuid_t u = uuid_n(i);
        const std::string stg = stg_of(i);
        return view_get_handle_config(stg.c_str(), sites[i].addr, stg.c_str(), &u, tcp, h);
    }
    static view_handle_cache_stats_t stats() {
        view_handle_cache_stats_t s{};
        view_handle_cache_stats(&s);
        return s;
    }
    static broker_env::broker brokers[SITES];
};
broker_env::broker ViewHandleE2e::brokers[SITES];

// ---- Handles, the cache and the timer ------------------------------------------------------

TEST_F(ViewHandleE2e, AParkedConnectionIsReusedWithoutTheBrokerAndContactedOnce) {
    view_handle h1 = get("a");
    ASSERT_NE(h1, nullptr);
    view_handle h2 = nullptr;
    // A duplicate is a second handle on the same shared connection, hence the count of 2. The
    // connection may be parked only when both have been freed.
    ASSERT_EQ(view_dup_handle(h1, &h2), 0);
    EXPECT_EQ(h2->vsh, h1->vsh);
    EXPECT_EQ(h1->vsh->refcount, 2);
    // A TCP handle waits 305 seconds; the UDP one in the next test has 65.
    EXPECT_EQ(h1->timeout_sec, 305u);
    view_shared_handle* vsh = h1->vsh;
    // One reference is still held by h2, so nothing is parked yet.
    view_free_handle(h1);
    EXPECT_EQ(stats().parked, 0);
    view_free_handle(h2);
    EXPECT_EQ(stats().parked, 1);
    EXPECT_EQ(stats().parked_sockets, 1);
    EXPECT_EQ(stats().timer_pending, 1);
    // Only a parking older than 60 seconds is destroyed, so 61 is the first second at which the
    // check can do anything.
    EXPECT_EQ(stats().last_timer_seconds, 61);
    const int broker_before = broker_lines("a");
    const int contacts = count_proc("a", VIEW_PROC_CONTACT);
    view_handle again = get("a");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->vsh, vsh);
    EXPECT_EQ(broker_lines("a"), broker_before);
    // Taking up a parked connection costs exactly one contact to confirm the server, while the
    // unchanged broker count shows that no port look-up was made.
    EXPECT_EQ(count_proc("a", VIEW_PROC_CONTACT), contacts + 1);
    EXPECT_EQ(stats().parked, 0);
    EXPECT_EQ(again->vsh->level, 10u);
    view_free_handle(again);
}

TEST_F(ViewHandleE2e, UdpAndTcpNeverShareAConnection) {
    view_handle t = get("a", 1);
    view_handle u = get("a", 0);
    view_shared_handle* tv = t->vsh;
    view_shared_handle* uv = u->vsh;
    ASSERT_NE(t, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_NE(t->vsh, u->vsh);
    EXPECT_EQ(u->timeout_sec, 65u);
    view_free_handle(t);
    // The TCP connection of the same view and host is parked at this point and would be the
    // tempting choice. The UDP request must pass it over and share the UDP connection still in
    // use.
    view_handle u2 = get("a", 0);
    EXPECT_EQ(u2->vsh, u->vsh);
    view_free_handle(u);
    view_free_handle(u2);
    // Both connections are parked now, so this shows the choice by transport among parked ones
    // too.
    view_handle t2 = get("a", 1);
    EXPECT_EQ(t2->vsh, tv);
    EXPECT_NE(t2->vsh, uv);
    view_free_handle(t2);
}

TEST_F(ViewHandleE2e, AnotherHostForTheViewDiscardsTheCachedConnection) {
    view_handle h = get("a", 1, "127.0.0.1");
    view_shared_handle* first = h->vsh;
    view_free_handle(h);
    EXPECT_EQ(stats().parked, 1);
    view_handle moved = get("a", 1, "localhost");
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved->vsh, first);
    EXPECT_STREQ(view_get_host(moved), "localhost");
    EXPECT_EQ(stats().parked, 0);
    // Just the new connection is listed; the old one left the uuid table together with its parking
    // place.
    EXPECT_EQ(stats().in_uuid_table, 1);
    view_free_handle(moved);
}

TEST_F(ViewHandleE2e, ParkingEvictsTheOldestAndTrimsSockets) {
    // Three sites over two transports give six separate connections, one more than may be parked.
    // Site g serves as an ordinary site here, as it resets only on the text-mode call.
    const char* names[] = {"a", "a", "b", "b", "g", "g"};
    view_handle hs[6];
    for (int i = 0; i < 6; ++i) {
        hs[i] = get(names[i], i % 2 == 0 ? 1 : 0);
        ASSERT_NE(hs[i], nullptr) << i;
    }
    // These pointers stay valid only while their connections are held or parked. The sixth free
    // below destroys the oldest, after which it must not be read.
    view_shared_handle* oldest = hs[0]->vsh;
    view_shared_handle* second = hs[1]->vsh;
    for (int i = 0; i < 5; ++i) view_free_handle(hs[i]);
    EXPECT_EQ(stats().parked, 5);
    // Two sockets stay open; the oldest parked ones lost theirs.
    EXPECT_EQ(stats().parked_sockets, 2);
    EXPECT_EQ(oldest->conn.clnt, nullptr);
    EXPECT_EQ(second->conn.clnt, nullptr);
    // Five parked connections and the one still held by hs[5]. Losing its socket does not remove a
    // connection from the table.
    EXPECT_EQ(stats().in_uuid_table, 6);
    // The sixth parking exceeds the limit of five, so the oldest, site a over TCP, is destroyed
    // and leaves the uuid table as well.
    view_free_handle(hs[5]);
    EXPECT_EQ(stats().parked, 5);
    EXPECT_EQ(stats().in_uuid_table, 5);
    // A trimmed handle reconnects through the broker when it is used again.
    const int broker_before = broker_lines("b");
    // Site b over TCP was parked third of five, and only the two newest kept a socket, so this one
    // has to open a new one.
    view_handle b = get("b", 1);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b->vsh->conn.clnt, nullptr);
    EXPECT_GT(broker_lines("b"), broker_before);
    view_free_handle(b);
}

TEST_F(ViewHandleE2e, TheCloseCheckDestroysOldParkingsAndRearmsForTheNext) {
    view_handle_set_clock_for_test(fake_clock);
    fake_now = 1000000;
    view_handle h1 = get("a");
    view_handle h2 = get("b");
    // Parked at 1000000; h2 follows at 1000030. The different times let one check destroy the
    // first and keep the second.
    view_free_handle(h1);
    fake_now += 30;
    view_free_handle(h2);
    EXPECT_EQ(stats().parked, 2);
    fake_now += 31;  // the first parked 61 seconds ago, the second 31
    view_handle_close_check_for_test();
    EXPECT_EQ(stats().parked, 1);
    EXPECT_EQ(stats().timer_pending, 1);
    // The second has been parked for 31 seconds and may go at 61, so the timer is armed for the
    // remaining 30.
    EXPECT_EQ(stats().last_timer_seconds, 30);
    // Exactly 60 seconds back is not yet more than 60.
    fake_now += 29;
    // Despite its name, this call keeps to the same age rule: at 60 seconds the handle stays, one
    // second later it goes.
    view_free_cached_handles();
    EXPECT_EQ(stats().parked, 1);
    fake_now += 1;
    view_free_cached_handles();
    EXPECT_EQ(stats().parked, 0);
}

// ---- Contact -----------------------------------------------------------------------------

TEST_F(ViewHandleE2e, LevelsOutsideEightToTenAndTheWrongViewAreRefused) {
    // Levels 7 and 11 lie directly outside the accepted range, so both of its edges are tested.
    for (const char* name : {"d", "e"}) {
        // Starts out non-null, so the check below proves that a refusal clears the out handle.
        view_handle h = reinterpret_cast<view_handle>(1);
        std::string err = errors_of([&] { EXPECT_EQ(try_get(name, &h), 1007) << name; });
        EXPECT_EQ(h, nullptr);
        EXPECT_NE(err.find("Error trying to contact lorvex"), std::string::npos) << err;
    }
    view_handle h = nullptr;
    const std::string err = errors_of([&] { EXPECT_EQ(try_get("c", &h), 1001); });
    EXPECT_NE(err.find("Connected to wrong lorvex '0badbeef"), std::string::npos) << err;
    // A refused connection must not be found by a later look-up, so none of the three may stay in
    // the table.
    EXPECT_EQ(stats().in_uuid_table, 0);
}

// Stands in for a fault in the middle of the client's work: the handle code calls the clock, and
// the raise unwinds through it.
std::int64_t raising_clock() {
    pfm_raise(TBS_ST_ERROR);
    return 0;
}

TEST_F(ViewHandleE2e, ARaiseWhileGettingAHandleLeavesNothingBehind) {
    // The clock raises inside the contact of a new connection: the raise
    // goes on to the caller's frame, the out handle is clear and no table
    // holds the connection (and nothing leaks).
    view_handle h = reinterpret_cast<view_handle>(&h);
    int raised = 0;
    view_handle_set_clock_for_test(raising_clock);
    PFM_TRY {
        try_get("a", &h);
    }
    PFM_CATCH(status) {
        raised = status;
        pfm_enable();
    }
    PFM_END;
    // The ordinary clock has to be back before the next get, which runs outside any PFM_TRY and
    // would otherwise raise with no frame of this test to catch it.
    view_handle_set_clock_for_test(nullptr);
    EXPECT_EQ(raised, TBS_ST_ERROR);
    EXPECT_EQ(h, nullptr);
    const view_handle_cache_stats_t s = stats();
    EXPECT_EQ(s.in_uuid_table, 0);
    EXPECT_EQ(s.parked, 0);
    // A later get works as ever.
    view_handle again = get("a");
    ASSERT_NE(again, nullptr);
    view_free_handle(again);
    // The same while a parked connection is taken up again by uuid: it is
    // no table's any more, and no reference of it is left behind.
    ASSERT_EQ(stats().parked, 1);
    const tbs_uuid_t u = uuid_n(0);
    // Cleared so that the second check can't pass on the status caught the first time.
    raised = 0;
    view_handle_set_clock_for_test(raising_clock);
    PFM_TRY {
        view_get_handle_by_uuid(&u, "", "", 1, &h);
    }
    PFM_CATCH(status) {
        raised = status;
        pfm_enable();
    }
    PFM_END;
    view_handle_set_clock_for_test(nullptr);
    EXPECT_EQ(raised, TBS_ST_ERROR);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(stats().in_uuid_table, 0);
    EXPECT_EQ(stats().parked, 0);
}

TEST_F(ViewHandleE2e, AServerThatNeverAnswersGets36Contacts) {
    // A short wait for each contact keeps 36 unanswered ones from taking long.
    view_handle_set_contact_timeout_for_test(20);
    // Contacts left from the warm-up or an earlier test are part of this starting value, so it is
    // taken only once the count is quiet.
    const int before = settled_count("f", VIEW_PROC_CONTACT);
    view_handle h = nullptr;
    const std::string err = errors_of([&] { EXPECT_EQ(try_get("f", &h), 1001); });
    // The server may read the last contacts after the client has given up, so the test waits for
    // 36 more. The settling that follows would also reveal a 37th.
    EXPECT_EQ(count_reaching("f", VIEW_PROC_CONTACT, before + 36) - before, 36);
    EXPECT_NE(err.find("Timed out trying to start lorvex for view 127.0.0.6:" + stg_of(5)),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("See view server error log and/or look for lorvex problem on host 127.0.0.6"),
              std::string::npos);
    EXPECT_EQ(h, nullptr);
}

TEST_F(ViewHandleE2e, AResetConnectionIsMarkedBadAndTheNextHandleConnectsAgain) {
    view_handle h = get("g");
    ASSERT_NE(h, nullptr);
    // An odd starting value shows that a failed call leaves the caller's variable alone.
    tbs_text_mode_t mode = 77;
    std::string err = errors_of([&] { EXPECT_EQ(view_get_text_mode(h, &mode), 1004); });
    EXPECT_EQ(mode, 77);
    EXPECT_NE(err.find("view_get_text_mode call failed"), std::string::npos) << err;
    EXPECT_EQ(h->vsh->bad, 1);
    // The handle is still held here, yet its connection is already out of the table, so other
    // callers can't be given it.
    EXPECT_EQ(stats().in_uuid_table, 0);
    // Nothing more is sent on it.
    const std::size_t calls = server_calls("g").size();
    std::uint32_t v = 0;
    // The same status comes back, but this time from the client alone: the server's log does not
    // grow.
    EXPECT_EQ(view_getprop(h, 9, &v), 1004);
    EXPECT_EQ(server_calls("g").size(), calls);
    // Taken while the bad handle is still open, so a new connection is the only way to succeed.
    // The property call below then shows that the server itself is still working.
    view_handle fresh = get("g");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh->vsh, h->vsh);
    EXPECT_EQ(view_getprop(fresh, 9, &v), 0);
    view_free_handle(h);
    view_free_handle(fresh);
}

// ---- Finding views -------------------------------------------------------------------------

TEST_F(ViewHandleE2e, ByStoragePathUuidAndTag) {
    const std::string stg = stg_of(0);
    view_handle p = nullptr;
    ASSERT_EQ(view_get_handle(stg.c_str(), 1, &p), 0);
    EXPECT_STREQ(view_get_host(p), "127.0.0.1");
    EXPECT_STREQ(view_get_host_path(p), stg.c_str());
    EXPECT_STREQ(view_get_path(p), stg.c_str());
    EXPECT_FALSE(view_is_restricted_handle(p));
    struct sockaddr_storage addr {};
    ASSERT_EQ(view_get_addr(p, &addr), 0);
    ASSERT_EQ(addr.ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr, htonl(0x7f000001));
    const tbs_uuid_t u = uuid_n(0);
    const tbs_uuid_t got = view_get_uuid(p);
    EXPECT_EQ(std::memcmp(&got, &u, 16), 0);
    view_handle by_uuid = nullptr;
    // The last two strings are the last known host and path. They don't hinder the match by uuid,
    // and in the failing look-up further down they turn up in the message.
    ASSERT_EQ(view_get_handle_by_uuid(&u, "old", "/old", 1, &by_uuid), 0);
    EXPECT_EQ(by_uuid->vsh, p->vsh);
    view_handle by_tag = nullptr;
    ASSERT_EQ(view_get_handle_by_tag("b", 1, &by_tag), 0);
    EXPECT_STREQ(view_get_host(by_tag), "127.0.0.2");
    // Only the look-up by tag made an entry here; those by path and uuid did not.
    EXPECT_EQ(stats().in_tag_table, 1);
    view_free_handle(by_tag);
    // The tag table finds it again.
    const int rgy_before = broker_lines("a");
    ASSERT_EQ(view_get_handle_by_tag("b", 1, &by_tag), 0);
    // Site a is the registry server, so an unchanged count at its broker means that the tag was
    // resolved without asking the registry.
    EXPECT_EQ(broker_lines("a"), rgy_before);
    view_free_handle(by_tag);
    view_free_handle(p);
    view_free_handle(by_uuid);
    // Unknown ones.
    view_handle none = nullptr;
    tbs_uuid_t unknown = uuid_n(77);
    std::string err = errors_of([&] { EXPECT_NE(view_get_handle_by_uuid(&unknown, "hx", "/px", 1, &none), 0); });
    EXPECT_NE(err.find("last known at \"hx:/px\""), std::string::npos) << err;
    err = errors_of([&] { EXPECT_EQ(view_get_handle_by_tag("nosuch", 1, &none), 1001); });
    EXPECT_NE(err.find("View tag \"nosuch\""), std::string::npos) << err;
    EXPECT_EQ(view_get_handle_by_tag(nullptr, 1, &none), 1001);
    // An empty host or an empty path is refused as a bad argument with 1072, unlike the 1001 for a
    // tag that can't be found.
    EXPECT_EQ(view_get_handle_config("/x", "", "/x", &u, 1, &none), 1072);
    EXPECT_EQ(view_get_handle_config("/x", "h", "", &u, 1, &none), 1072);
}

TEST_F(ViewHandleE2e, AnotherUserOnTheSameTagGetsAConnectionOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to take another identity";
    view_handle mine = nullptr;
    ASSERT_EQ(view_get_handle_by_tag("a", 1, &mine), 0);
    view_free_handle(mine);
    // Freed and taken again, so the tag and uuid tables both know a live connection of the first
    // user when the identity changes.
    ASSERT_EQ(view_get_handle_by_tag("a", 1, &mine), 0);
    // The group goes first, since after seteuid the process may no longer change its group. The
    // way back runs in the opposite order for the same reason.
    ASSERT_EQ(::setegid(4321), 0);
    ASSERT_EQ(::seteuid(4321), 0);
    view_handle theirs = nullptr;
    // The statuses are only stored for now. A failing ASSERT would return from the test at once
    // and leave the whole test program running as user 4321.
    const tbs_status_t st = view_get_handle_by_tag("a", 1, &theirs);
    const tbs_uuid_t u = uuid_n(0);
    view_handle theirs_by_uuid = nullptr;
    const tbs_status_t st2 = view_get_handle_by_uuid(&u, "", "", 1, &theirs_by_uuid);
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_EQ(::setegid(0), 0);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(st2, 0);
    EXPECT_NE(theirs->vsh, mine->vsh);
    EXPECT_NE(theirs_by_uuid->vsh, mine->vsh);
    view_free_handle(theirs);
    view_free_handle(theirs_by_uuid);
    view_free_handle(mine);
}

TEST_F(ViewHandleE2e, TheServerRefusesOtherCommandLines) {
    const std::string exe = broker_env::bin_dir() + "/lorvex";
    // No argument, one that looks like an option, and two arguments: only a single storage path is
    // accepted.
    for (const std::string& args : {std::string(""), std::string(" -x"), std::string(" a b")}) {
        // The shell truncates the file on each pass, so the comparison sees the output of one run
        // only.
        const std::string cmd = exe + args + " 2>" + broker_env::root_dir() + "/usage.txt";
        const int rc = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << args;
        EXPECT_EQ(broker_env::read_file(broker_env::root_dir() + "/usage.txt"),
                  "usage: lorvex <view storage>\n");
    }
}

// ---- Procedures ---------------------------------------------------------------------------

TEST_F(ViewHandleE2e, RequestsCountXidsAndCarryTheBuildSession) {
    view_handle h = get("a");
    ASSERT_NE(h, nullptr);
    const tbs_timeval_t t{1, 2};
    view_build_session_t s = 0;
    ASSERT_EQ(view_bld_session_flags(h, &t, 0x1, &s), 0);
    EXPECT_NE(s, 0u);
    // Word 0 is where the build session travels and word 1 is independent of it. The values 5 and
    // 9 let the log show which of them a call replaced.
    const view_bhandle_t bh{{5, 9}};
    view_set_bhandle(h, &bh);
    view_fhandle_t fh{};
    ASSERT_EQ(view_do_promoted(h, &fh), 0);
    ASSERT_EQ(view_bld_session_free(h, s), 0);
    view_bhandle_t back{};
    view_get_bhandle(h, &back);
    // Freeing the session sent its number in word 0 for that one call; the handle's own 5 is back
    // afterwards.
    EXPECT_EQ(back.words[0], 5u);
    const auto calls = server_calls("a");
    ASSERT_GE(calls.size(), 3u);
    // The log is read before any further call, so its last two entries are the promoted call and
    // the freeing of the session.
    const auto& promoted = calls[calls.size() - 2];
    const auto& freed = calls[calls.size() - 1];
    ASSERT_EQ(promoted.size(), 4u);
    ASSERT_EQ(freed.size(), 4u);
    EXPECT_EQ(promoted[0], VIEW_PROC_DO_PROMOTED);
    EXPECT_EQ(promoted[2], 5u);
    EXPECT_EQ(freed[0], VIEW_PROC_BLD_SESSION_FREE);
    // Request numbers rise by one for each call on a connection, so two consecutive calls differ
    // by exactly 1.
    EXPECT_EQ(freed[1], promoted[1] + 1);
    // The session s takes the place of 5 in word 0, while the 9 in word 1 passes through
    // unchanged.
    EXPECT_EQ(freed[2], s);
    EXPECT_EQ(freed[3], 9u);
    // The session is gone now.
    EXPECT_EQ(view_bld_session_free(h, s), 1002);
    tbs_timeval_t ref{};
    ASSERT_EQ(view_bld_get_ref_time(h, &ref), 0);
    EXPECT_EQ(ref.tv_sec, 1700000000);
    view_free_handle(h);
}

TEST_F(ViewHandleE2e, DerivedObjectsKeepToTheCallersArrays) {
    view_handle h = get("a");
    const tbs_uuid_t u = uuid_n(40);
    tbs_uuid_t uuids[2];
    std::uint32_t w1[2], w2[2], count = 9, word = 9;
    std::int32_t value = 9;
    // Asks for two entries with room for two. The other arguments come back in the answer, 44 as
    // the word and 3 as the value, which shows that they arrived in their places.
    ASSERT_EQ(view_get_dos(h, 2, 3, &u, 44, 2, uuids, w1, w2, &count, &word, &value), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(w1[1], 101u);
    EXPECT_EQ(w2[0], 200u);
    EXPECT_EQ(word, 44u);
    EXPECT_EQ(value, 3);
    // More than the caller holds.
    std::memset(w1, 0xee, sizeof w1);
    // Three entries are asked for with room for two. The answer is refused as a whole with 1004,
    // and w1 keeps its fill pattern, so not even the entries that would fit are copied.
    std::string err = errors_of([&] {
        EXPECT_EQ(view_get_dos(h, 3, 3, &u, 44, 2, uuids, w1, w2, &count, &word, &value), 1004);
    });
    EXPECT_NE(err.find("view_get_dos call failed"), std::string::npos) << err;
    EXPECT_EQ(w1[0], 0xeeeeeeeeu);
    // None asked, none held: no arrays needed.
    ASSERT_EQ(view_get_dos(h, 0, 3, &u, 45, 0, nullptr, nullptr, nullptr, &count, &word, &value), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(word, 45u);
    tbs_uuid_t asked[3] = {uuid_n(1), uuid_n(2), uuid_n(3)};
    std::int32_t found[3] = {7, 7, 7};
    ASSERT_EQ(view_dos_found(h, asked, 3, found), 0);
    EXPECT_EQ(found[0], 1);  // last bytes 2, 3, 4: even, odd, even
    EXPECT_EQ(found[1], 0);
    EXPECT_EQ(found[2], 1);
    std::uint32_t words[2] = {1, 2};
    EXPECT_EQ(view_dos_to_unshareable(h, 2, words), 0);
    view_free_handle(h);
    // A server whose answers hold one entry more than asked.
    view_handle bad = get("h");
    // The answer for three uuids carries four entries. It must be refused before anything is
    // stored, so the 7 stays.
    std::int32_t kept[3] = {7, 7, 7};
    err = errors_of([&] { EXPECT_EQ(view_dos_found(bad, asked, 3, kept), 1004); });
    EXPECT_NE(err.find("view_dos_found call failed"), std::string::npos);
    EXPECT_EQ(kept[0], 7);
    // Statistics whose last word has no pair.
    std::uint32_t* words_kept = nullptr;
    std::uint32_t pairs_kept = 9;
    // Statistics are pairs of words, so an odd number of words can't be divided up. Pointer and
    // count keep their old values, and there is nothing to free.
    EXPECT_EQ(view_statistics(bad, &words_kept, &pairs_kept), 1004);
    EXPECT_EQ(words_kept, nullptr);
    EXPECT_EQ(pairs_kept, 9u);
    view_free_handle(bad);
}

TEST_F(ViewHandleE2e, PropertyFourteenIsAskedOncePerConnection) {
    view_handle h = get("a");
    int flag = 7;
    const int before = count_proc("a", VIEW_PROC_GETPROP);
    ASSERT_EQ(view_ws_is_automatic_view(h, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(view_ws_is_automatic_view(h, &flag), 0);
    // The second answer comes from what the connection remembers, which is why the server's count
    // rises by only one over both calls.
    EXPECT_EQ(count_proc("a", VIEW_PROC_GETPROP), before + 1);
    ASSERT_EQ(view_setprop(h, VIEW_PROP_WS_VIEW, 1), 0);
    ASSERT_EQ(view_ws_is_ws_view(h, &flag), 0);
    EXPECT_EQ(flag, 1);
    // The server keeps the property beyond this test, so it is put back to 0.
    ASSERT_EQ(view_setprop(h, VIEW_PROP_WS_VIEW, 0), 0);
    view_free_handle(h);
    // A server without properties: not automatic, status 0, asked once.
    view_handle old = get("h");
    const int asked = count_proc("h", VIEW_PROC_GETPROP);
    ASSERT_EQ(view_ws_is_automatic_view(old, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(view_ws_is_automatic_view(old, &flag), 0);
    // The lack of the property is remembered too; otherwise each question to such a server would
    // cost another call.
    EXPECT_EQ(count_proc("h", VIEW_PROC_GETPROP), asked + 1);
    std::uint32_t value = 5;
    ASSERT_EQ(view_getprop(old, VIEW_PROP_AUTOMATIC, &value), 0);
    EXPECT_EQ(value, 0u);
    // Only the automatic property has a default on a server without properties. For this one the
    // lack is passed on as 1007.
    EXPECT_EQ(view_ws_is_ws_view(old, &flag), 1007);
    credutl_sid_t owner{};
    const std::string err = errors_of([&] { EXPECT_EQ(view_getown_sid(old, &owner), 1007); });
    // A server that can't tell the owner's sid is reported by status alone, with no message.
    EXPECT_EQ(err, "");
    view_free_handle(old);
}

TEST_F(ViewHandleE2e, ViewKindsFromTheRegistry) {
    int flag = 7;
    // No handle is involved: the kind comes from the attributes seeded in the registry,
    // "snapshot,x=1" for a and none for b.
    ASSERT_EQ(view_ws_is_ws_tag("a", &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(view_ws_is_ws_tag("b", &flag), 0);
    EXPECT_EQ(flag, 0);
    const tbs_uuid_t b = uuid_n(1);
    flag = 7;
    ASSERT_EQ(view_ws_is_ws_uuid(&b, &flag), 0);
    EXPECT_EQ(flag, 0);
}

TEST_F(ViewHandleE2e, AdministrationAndBookkeeping) {
    view_handle h = get("a");
    std::uint32_t* words = nullptr;
    std::uint32_t pairs = 0;
    ASSERT_EQ(view_statistics(h, &words, &pairs), 0);
    EXPECT_EQ(pairs, 3u);
    view_free_statistics(h, words, pairs);
    // Two pairs of number and value laid out flat, so the value of the second pair is at index 3.
    const std::uint32_t set[4] = {7, 70, 8, 80};
    ASSERT_EQ(view_set_values(h, set, 2, &words, &pairs), 0);
    EXPECT_EQ(pairs, 2u);
    EXPECT_EQ(words[3], 80u);
    view_free_statistics(h, words, pairs);
    const tbs_uuid_t qibs[2] = {uuid_n(20), uuid_n(21)};
    std::int32_t value = 0;
    ASSERT_EQ(view_setwork_set_qibs(h, qibs, 2, &value), 0);
    EXPECT_EQ(value, 2);
    tbs_uuid_t* got = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(view_setwork_get_qibs(h, &got, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::memcmp(&got[1], &qibs[1], 16), 0);
    view_setwork_free_qibs(h, got, count);
    ASSERT_EQ(view_hlink_get_qibs(h, &got, &count), 0);
    EXPECT_EQ(count, 0u);
    // An empty list is handed to the free call like any other, so callers need no special case for
    // a count of 0.
    view_hlink_free_qibs(h, got, count);
    tbs_text_mode_t mode = 9;
    ASSERT_EQ(view_get_text_mode(h, &mode), 0);
    EXPECT_EQ(mode, 0);
    ASSERT_EQ(view_recover(h, 1), 0);
    ASSERT_EQ(view_protect_stg_check(h), 0);
    credutl_sid_t owner{};
    ASSERT_EQ(view_getown_sid(h, &owner), 0);
    char pname[VIEW_PATH_SIZE];
    ASSERT_EQ(view_qib_recover_object(h, &qibs[0], &qibs[1], "lost", 3, pname), 0);
    EXPECT_EQ(std::string(pname), stg_of(0) + "/lost+found/lost");
    char text[64];
    std::uint32_t len = 0;
    ASSERT_EQ(view_spec_rule_format(h, 4, 0, 0, sizeof text, &len, text), 0);
    EXPECT_STREQ(text, "element * /main/4");
    // The length is that of the text without its terminating zero: "element * /main/4" has 17
    // characters.
    EXPECT_EQ(len, 17u);
    // A text longer than the buffer: a decode failure, the buffer kept.
    char small[8] = "keep";
    std::string err = errors_of([&] { EXPECT_EQ(view_spec_rule_format(h, 4, 0, 0, sizeof small, &len, small), 1004); });
    EXPECT_STREQ(small, "keep");
    EXPECT_NE(err.find("view_spec_rule_format call failed"), std::string::npos);
    // Making a qib its own parent is refused, and the message has to name the host whose view log
    // tells more.
    err = errors_of([&] { EXPECT_EQ(view_reparent_qib(h, &qibs[0], &qibs[0]), 1072); });
    EXPECT_NE(err.find("Unable to reparent view."), std::string::npos) << err;
    EXPECT_NE(err.find("view log on host \"127.0.0.1\""), std::string::npos) << err;
    char host[64] = "h", path[1024] = "p";
    // A qib without a known path gives 1002, and the caller's buffers keep their contents.
    EXPECT_EQ(view_qib_get_path(h, &qibs[0], sizeof host, host, sizeof path, path), 1002);
    EXPECT_STREQ(host, "h");
    view_free_handle(h);
    // On UDP the inventory of qibs asks for at most 546.
    view_handle u = get("a", 0);
    std::vector<tbs_uuid_t> buf(1000);
    std::uint32_t asked = 0;
    // The caller has room for 1000, but the transport sets the lower limit. The number really
    // asked for comes back in its own variable, so a caller can tell a shortened request from the
    // end of the list.
    ASSERT_EQ(view_inventory_qibs(u, 0, 0, 1000, buf.data(), &count, &asked, &value), 0);
    EXPECT_EQ(asked, 546u);
    EXPECT_EQ(count, 2u);
    view_free_handle(u);
}

TEST_F(ViewHandleE2e, ARestartedServerAnswersAlikeOnANewConnection) {
    view_handle h = get("b");
    ASSERT_NE(h, nullptr);
    // This value and the session below are the state that the restarted server is expected to find
    // again.
    ASSERT_EQ(view_setprop(h, VIEW_PROP_WS_HIJACKED_MODE, 3), 0);
    view_build_session_t s = 0;
    const tbs_timeval_t t{1, 0};
    ASSERT_EQ(view_bld_session_flags(h, &t, 0, &s), 0);
    view_null_req_t q{};
    // The exit request goes straight through the RPC client, past the view procedures, so the
    // view's uuid has to be filled in by hand.
    q.hdr.view = uuid_n(1);
    view_null_reply_t r{};
    const struct timeval wait = {5, 0};
    ASSERT_EQ(clnt_call(h->vsh->conn.clnt, VIEW_PROC_LORVEX_EXIT, ks_xdrproc(xdr_view_null_req_t), &q,
                        ks_xdrproc(xdr_view_null_reply_t), &r, wait),
              RPC_SUCCESS);
    // The server behind this connection is gone. Voiding it before the free keeps the next look-up
    // from being offered it again.
    view_void_shared_handle(h->vsh);
    view_free_handle(h);
    // Once the broker has seen the old server end, the next look-up starts
    // a new one, which finds what the view kept (a bounded wait).
    view_handle again = nullptr;
    // Up to 100 tries with 30 ms between them. The messages of tries that come too early are
    // collected by errors_of and dropped.
    for (int i = 0; i < 100 && again == nullptr; ++i) {
        errors_of([&] { try_get("b", &again); });
        if (again == nullptr) ::usleep(30000);
    }
    ASSERT_NE(again, nullptr);
    const auto calls = server_calls("b");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back()[0], VIEW_PROC_CONTACT);
    EXPECT_EQ(calls.back()[1], 0u);  // a new connection counts from 0
    std::uint32_t mode = 0;
    ASSERT_EQ(view_getprop(again, VIEW_PROP_WS_HIJACKED_MODE, &mode), 0);
    EXPECT_EQ(mode, 3u);
    view_build_session_t next = 0;
    ASSERT_EQ(view_bld_session_flags(again, &t, 0, &next), 0);
    // The numbering goes on after the restart, so a new session can't be mistaken for an old one.
    EXPECT_EQ(next, s + 1);
    // The session opened before the restart is still known to the new server and can be freed over
    // the new connection.
    EXPECT_EQ(view_bld_session_free(again, s), 0);
    view_free_handle(again);
}

TEST_F(ViewHandleE2e, LevelEightGetsTheOlderNumbers) {
    view_handle h = get("b");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->vsh->level, 8u);
    std::uint32_t* words = nullptr;
    std::uint32_t pairs = 0;
    ASSERT_EQ(view_statistics(h, &words, &pairs), 0);
    view_free_statistics(h, words, pairs);
    // The same client call goes out under another procedure number, depending on the level learnt
    // at contact: the V8 one for b at level 8, the current one for a at level 10.
    EXPECT_EQ(server_calls("b").back()[0], VIEW_PROC_STATISTICS_V8);
    view_handle a = get("a");
    ASSERT_EQ(view_statistics(a, &words, &pairs), 0);
    view_free_statistics(a, words, pairs);
    EXPECT_EQ(server_calls("a").back()[0], VIEW_PROC_STATISTICS);
    view_free_handle(a);
    view_free_handle(h);
}

}  // namespace

// Registry bindings with fail-over and the entry cache, against stand-in
// brokers in a network of the test's own; the cache's clock is the test's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "brenx/rgy_binding.h"
#include "brenx/rgy_cache.h"
#include "brenx/rgy_prop.h"
#include "broker_env.h"
#include "rgy_step.h"
#include "tbs/status.h"

namespace {

// Procedure number the broker counts string lookups under; server_calls() reads that count, so a
// cache hit shows as a number that did not move.
constexpr unsigned FINDBYSTRING = 14;

// Shared by all tests of the process, so SetUp sets it back to the same start. The microseconds
// stay 0, which makes the ages in the tests whole seconds.
struct timeval fake_now = {100000, 0};
void fake_clock(struct timeval* tv) {
    *tv = fake_now;
}

// Gives each test an empty binding table, empty cache state and the fake clock. The broker is
// declared here but started by the test or by a derived SetUp, since each test picks its own name
// and options.
class Rgy : public ::testing::Test {
protected:
    void SetUp() override {
        // May skip the test. A skip leaves just this function, which is why a derived SetUp has to
        // ask IsSkipped() before it goes on.
        BROKER_ENV_REQUIRE();
        rgy_reset_bindings_for_test();
        rgy_cache_reset_for_test();
        registry_prop_reset_for_test();
        fake_now = {100000, 0};
        rgy_cache_set_clock_for_test(fake_clock);
    }
    void TearDown() override {
        rgy_reset_bindings_for_test();
        // The hook is process-wide state, so the fake clock is taken out before anything outside
        // the fixture can run on it.
        rgy_cache_set_clock_for_test(nullptr);
        brenx_reset_handles_for_test();
    }
    static void advance(long seconds) { fake_now.tv_sec += seconds; }

    broker_env::broker b;
};

// Row use is checked by reading rpc_binding directly: three lookups end up on one row and three
// updates on another, and a flush through either mode has to reach both rows.
TEST_F(Rgy, LookupsShareARowAndAnUpdateGetsItsOwnAfterFlushingBoth) {
    ASSERT_TRUE(b.start("share"));
    rgy_lock_guard lock;
    rgy_rpc_handle_t l1, l2, u1, u2;
    ASSERT_EQ(rgy_bind_handle("localhost", &l1, RGY_MODE_LOOKUP, RGY_DB_QIB_TAG), 0);
    ASSERT_EQ(rgy_bind_handle("localhost", &l2, RGY_MODE_LOOKUP, RGY_DB_QIB_TAG), 0);
    EXPECT_EQ(l1.index, l2.index);
    EXPECT_EQ(rpc_binding[l1.index].refcount, 2);
    // The count is the size of the table, not the number of rows in use: here one row is in use
    // and the count is already that of the first allocation.
    EXPECT_EQ(rpc_binding_count, RGY_BINDING_FIRST_ROWS);
    ASSERT_EQ(rgy_bind_handle("localhost", &u1, RGY_MODE_UPDATE, RGY_DB_QIB_TAG), 0);
    EXPECT_NE(u1.index, l1.index);
    // Caches of two databases on both rows.
    for (const rgy_rpc_handle_t* h : {&l1, &u1})
        for (int db : {RGY_DB_QIB_TAG, RGY_DB_VIEW_TAG}) {
            rgy_id_t id{};
            // What is stored does not matter, with its zero stamps and empty list. The add makes
            // the row's cache pointer for that database non-null, so that a later null proves a
            // flush.
            rgy_rpc_cache_add_string(rgy_rpc_get_cache(h, db), "k", nullptr, RGY_ITEM_TAG, 1, 0, 0,
                                     0, &id, &id, rgy_elist_alloc(1));
        }
    // An update of one database drops that database's caches on both rows.
    ASSERT_EQ(rgy_bind_handle("localhost", &u2, RGY_MODE_UPDATE, RGY_DB_QIB_TAG), 0);
    EXPECT_EQ(u2.index, u1.index);
    for (int row : {l1.index, u1.index}) {
        EXPECT_EQ(rpc_binding[row].caches[RGY_DB_QIB_TAG], nullptr) << row;
        // The other database's cache has to survive, or the flush took more than the database
        // being updated.
        EXPECT_NE(rpc_binding[row].caches[RGY_DB_VIEW_TAG], nullptr) << row;
    }
    // Lookups take the first row of the host, whatever its mode.
    rgy_rpc_handle_t l3;
    ASSERT_EQ(rgy_bind_handle("localhost", &l3, RGY_MODE_LOOKUP, RGY_DB_QIB_TAG), 0);
    EXPECT_EQ(l3.index, l1.index);
    // An update of all databases drops every cache of the host.
    rgy_rpc_handle_t u3;
    ASSERT_EQ(rgy_bind_handle("localhost", &u3, RGY_MODE_UPDATE, RGY_DB_ALL), 0);
    for (int row : {l1.index, u1.index})
        EXPECT_EQ(rpc_binding[row].caches[RGY_DB_VIEW_TAG], nullptr);
    // Each row carries three references by now, l1 to l3 on one and u1 to u3 on the other, so all
    // six must be released for the counts to reach 0.
    for (rgy_rpc_handle_t* h : {&l1, &l2, &l3, &u1, &u2, &u3}) rgy_unbind_handle(h);
    EXPECT_EQ(l1.index, -1);
    EXPECT_EQ(rpc_binding[0].refcount, 0);
    // Unbinding twice never goes below 0.
    rgy_rpc_handle_t again{0};
    // Unbinding set l1.index to -1, so l1 no longer names a row. A handle naming row 0 is made by
    // hand to release that row once more.
    rgy_unbind_handle(&again);
    EXPECT_EQ(rpc_binding[0].refcount, 0);
}

// Two limits are covered in turn, the length of a host name and the number of rows. The second
// part needs ten names that all reach the one broker yet differ as strings.
TEST_F(Rgy, HostNamesAreBoundedAndTheTableGrows) {
    ASSERT_TRUE(b.start("grow"));
    rgy_lock_guard lock;
    rgy_rpc_handle_t h;
    // 63 characters bind (leading zeros of an address part are octal); 64 do not.
    const std::string n63 = std::string(54, '0') + "177.0.0.1";
    const std::string n64 = "0" + n63;
    ASSERT_EQ(n63.size(), 63u);
    EXPECT_EQ(rgy_bind_handle(n64.c_str(), &h, RGY_MODE_LOOKUP, 0), TBS_ST_EINVAL);
    // h was not initialised, so this shows that a refused bind still writes the handle and leaves
    // it naming no row.
    EXPECT_EQ(h.index, -1);
    EXPECT_EQ(rgy_bind_handle("", &h, RGY_MODE_LOOKUP, 0), TBS_ST_EINVAL);
    EXPECT_EQ(rgy_bind_handle(nullptr, &h, RGY_MODE_LOOKUP, 0), TBS_ST_EINVAL);
    ASSERT_EQ(rgy_bind_handle(n63.c_str(), &h, RGY_MODE_LOOKUP, 0), 0);
    rgy_unbind_handle(&h);
    // Drops the row that n63 used, so the eight names below start from a fresh table.
    rgy_reset_bindings_for_test();
    // Each spelling of this host is a host of its own to the table.
    const char* names[] = {"localhost", "127.0.0.1", "LOCALHOST", "Localhost", "lOcalhost",
                           "loCalhost", "locAlhost", "locaLhost", "localHost", "localhOst"};
    rgy_rpc_handle_t hs[10];
    // Eight names held at once fill the first allocation exactly. None is released here, because a
    // row without users would be reused and the table would not need to grow.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(rgy_bind_handle(names[i], &hs[i], 0, 0), 0) << names[i];
    EXPECT_EQ(rpc_binding_count, 8);
    // A row whose users left is taken over before the table grows.
    const int freed = hs[3].index;
    rgy_unbind_handle(&hs[3]);
    ASSERT_EQ(rgy_bind_handle(names[8], &hs[8], 0, 0), 0);
    EXPECT_EQ(hs[8].index, freed);
    EXPECT_EQ(rpc_binding_count, 8);
    // The row taken over must carry the new name; with the old one, a later bind of names[3] would
    // match a row now in use for names[8].
    EXPECT_STREQ(rpc_binding[freed].host, names[8]);
    ASSERT_EQ(rgy_bind_handle(names[9], &hs[9], 0, 0), 0);
    // All 8 rows have users again, so the ninth name doubles the table to 16 and gets index 8, the
    // first of the new rows.
    EXPECT_EQ(rpc_binding_count, 16);
    EXPECT_EQ(hs[9].index, 8);
    // Rows keep their place when the table grows.
    EXPECT_STREQ(rpc_binding[hs[0].index].host, "localhost");
    // A handle holds an index and not a pointer, so it must still lead to the same row's broker
    // handle after the table has grown.
    EXPECT_EQ(rgy_brenx_handle(&hs[0]), rpc_binding[hs[0].index].brenx_handle);
}

// The hosts file is rewritten for each round: its first line names the default host, its second
// the backups, separated by colons or semicolons. The brokers stay up throughout, so their call
// counts add up over the rounds.
TEST_F(Rgy, DefaultHostFailsOverThroughTheBackupList) {
    broker_env::broker b2, b3, b4;
    ASSERT_TRUE(b.start("fo_default", "", "contact_status 1029\n"));
    // Each backup listens on a loopback address of its own, which lets the hosts file name them
    // apart on one machine; b, started without an address, plays localhost.
    ASSERT_TRUE(b2.start("fo_b2", "", "contact_status 1029\n", {}, {"127.0.0.2"}));
    ASSERT_TRUE(b3.start("fo_b3", "", "contact_status 1004\n", {}, {"127.0.0.3"}));
    ASSERT_TRUE(b4.start("fo_b4", "", "", {}, {"127.0.0.4"}));
    rgy_lock_guard lock;
    rgy_rpc_handle_t h;
    // Every host refuses: 1001 and no host.
    ASSERT_TRUE(broker_env::host_config(RGY_HOSTS_CONF, "localhost\n127.0.0.2:127.0.0.3\n"));
    // Needed after every rewrite of the hosts file, or the names read in the round before could
    // still be used.
    rgy_hostname_cache_inval();
    // A null host asks for the default and its backups. It is reset before each such round because
    // a successful bind writes the name of the host it reached.
    const char* host = nullptr;
    EXPECT_EQ(rgy_bind_handle_or_default(&host, &h, RGY_MODE_LOOKUP, 0), TBS_ST_ERROR);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(h.index, -1);
    // One call on each backup shows that a refusal moves on to the next host, and that no host is
    // asked twice.
    EXPECT_EQ(b2.calls(1), 1);
    EXPECT_EQ(b3.calls(1), 1);
    // The first backup that answers is bound and named.
    ASSERT_TRUE(
        broker_env::host_config(RGY_HOSTS_CONF, "localhost\n127.0.0.2;127.0.0.4:127.0.0.3\n"));
    rgy_hostname_cache_inval();
    host = nullptr;
    ASSERT_EQ(rgy_bind_handle_or_default(&host, &h, RGY_MODE_LOOKUP, 0), 0);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host, "127.0.0.4");
    EXPECT_STREQ(rpc_binding[h.index].host, "127.0.0.4");
    // The 1 is left from the first round; a search that went on past the host that answered would
    // make it 2.
    EXPECT_EQ(b3.calls(1), 1);  // not reached
    rgy_unbind_handle(&h);
    // No backups at all.
    ASSERT_TRUE(broker_env::host_config(RGY_HOSTS_CONF, "localhost\n"));
    rgy_hostname_cache_inval();
    host = nullptr;
    EXPECT_EQ(rgy_bind_handle_or_default(&host, &h, RGY_MODE_LOOKUP, 0), TBS_ST_ERROR);
    EXPECT_EQ(host, nullptr);
    // A host given is bound alone, its failure returned.
    host = "127.0.0.2";
    // With a host named by the caller its own status comes back, where the default search above
    // gave the general TBS_ST_ERROR, and the caller's host pointer is left as it was.
    EXPECT_EQ(rgy_bind_handle_or_default(&host, &h, RGY_MODE_LOOKUP, 0),
              RGY_ST_NOT_REGISTRY_SERVER);
    EXPECT_STREQ(host, "127.0.0.2");
}

// ---- The entry cache ---------------------------------------------------------------

class RgyCache : public Rgy {
protected:
    void SetUp() override {
        Rgy::SetUp();
        // A skip in the base SetUp returns from that function alone; without this check a broker
        // would be started for a test that is not to run.
        if (IsSkipped()) return;
        // The test's name goes into the broker's name, so each test seeds and reads data of its
        // own.
        name_ =
            std::string("cache_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // twin appears twice to give a step with two entries, and alpha is the tag of one entry
        // and the title of another, so one key can be asked for under two items. Seeding comes
        // before the start.
        ASSERT_TRUE(broker_env::seed(name_, "registry/qib_tag",
                                     "-tag=alpha;-region=r1;\n"
                                     "-tag=beta;-region=r1;\n"
                                     "-tag=twin;-region=r1;\n"
                                     "-tag=twin;-region=r2;\n"
                                     "-tag=other;-title=alpha;\n"));
        ASSERT_TRUE(b.start(name_));
    }
    int server_calls() const { return b.calls(FINDBYSTRING); }
    // The defaults ask for one entry by tag with a null region. Region, item and batch size are
    // all part of what makes two steps the same, so a test changes one at a time.
    static rgy_step::result lookup(const char* key, const char* region = nullptr,
                                   int item = RGY_ITEM_TAG, int max = 1) {
        return rgy_step::by_string("localhost", RGY_DB_QIB_TAG, region, item, key, max);
    }
    std::string name_;
};

// A step is good up to and including 5 seconds. The first lookup is at 0, the hit at 5 and the
// last at 11, which is past the limit whether counted from the fill or from the hit.
TEST_F(RgyCache, ARepeatWithinFiveSecondsIsAHitAndLaterATimeOut) {
    rgy_step::result r = lookup("alpha");
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(r.texts[0], "-tag=alpha;-region=r1;");
    EXPECT_FALSE(r.from_cache);
    advance(5);
    r = lookup("alpha");
    EXPECT_TRUE(r.from_cache);
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(r.texts[0], "-tag=alpha;-region=r1;");
    EXPECT_EQ(server_calls(), 1);
    EXPECT_EQ(rgy_rpc_stats.strings.hits, 1);
    advance(6);
    r = lookup("alpha");
    EXPECT_FALSE(r.from_cache);
    EXPECT_EQ(server_calls(), 2);
    EXPECT_EQ(rgy_rpc_stats.strings.timo, 1);
    // The reload goes into the slot of the expired step, so it counts as a replacement and fills
    // stays at 1; the expired lookup also counts as a miss, which makes 2.
    EXPECT_EQ(rgy_rpc_stats.strings.repl, 1);
    EXPECT_EQ(rgy_rpc_stats.strings.fills, 1);
    EXPECT_EQ(rgy_rpc_stats.strings.misses, 2);
    // A step that found nothing is remembered too.
    EXPECT_TRUE(lookup("nobody").texts.empty());
    EXPECT_TRUE(lookup("nobody").from_cache);
    EXPECT_EQ(server_calls(), 3);
}

TEST_F(RgyCache, AFreshFillOfTheDatabaseRevivesAnOldStep) {
    ASSERT_FALSE(lookup("alpha").from_cache);
    advance(3);
    ASSERT_FALSE(lookup("beta").from_cache);
    advance(3);  // alpha is 6 seconds old, the cache's last fill 3
    EXPECT_TRUE(lookup("alpha").from_cache);
    // At 6 seconds alpha is past its own limit, but beta's fill 3 seconds ago vouches for the
    // database, so the step is used without asking the server.
    EXPECT_EQ(rgy_rpc_stats.strings.dtmsave, 1);
    EXPECT_EQ(server_calls(), 2);
    // Revived, the step is as old as that fill: 3 seconds later both are stale.
    advance(3);
    // The clock is at 9 and the fill was at 3, so the age is 6. Had the revival stamped alpha with
    // its own time, 6, the age would be 3 and this would be a hit.
    EXPECT_FALSE(lookup("alpha").from_cache);
    EXPECT_EQ(rgy_rpc_stats.strings.timo, 1);
}

// Without a region twin matches the entries of r1 and r2, and the batch size of 2 lets both come
// back. The repeat must reach the server again although no time has passed.
TEST_F(RgyCache, StepsOfTwoEntriesAreNeverCached) {
    rgy_step::result r = lookup("twin", nullptr, RGY_ITEM_TAG, 2);
    ASSERT_EQ(r.texts.size(), 2u);
    r = lookup("twin", nullptr, RGY_ITEM_TAG, 2);
    EXPECT_FALSE(r.from_cache);
    EXPECT_EQ(server_calls(), 2);
    // The same key in one region is one entry, and is cached.
    ASSERT_EQ(lookup("twin", "r2").texts.size(), 1u);
    EXPECT_TRUE(lookup("twin", "r2").from_cache);
}

// The key holds one step at a time: null is fetched, "" replaces it, and null must then be fetched
// again, as must "r1". That makes 4 calls, with the two hits in between.
TEST_F(RgyCache, NullAndEmptyRegionsAreApart) {
    ASSERT_FALSE(lookup("alpha", nullptr).from_cache);
    EXPECT_FALSE(lookup("alpha", "").from_cache);
    EXPECT_TRUE(lookup("alpha", "").from_cache);
    EXPECT_FALSE(lookup("alpha", nullptr).from_cache);
    EXPECT_FALSE(lookup("alpha", "r1").from_cache);
    EXPECT_TRUE(lookup("alpha", "r1").from_cache);
    EXPECT_EQ(server_calls(), 4);
}

// Each part changes one property of a stored step and expects a miss. No time passes, so none of
// the misses can come from age, and the 6 lookups make 6 calls.
TEST_F(RgyCache, TheStepMustBeTheSame) {
    ASSERT_FALSE(lookup("alpha").from_cache);
    // Another item under the same key.
    rgy_step::result r = lookup("alpha", nullptr, RGY_ITEM_TITLE);
    EXPECT_FALSE(r.from_cache);
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(r.texts[0], "-tag=other;-title=alpha;");
    EXPECT_EQ(rgy_rpc_stats.strings.itemcoll, 1);
    // A continuation step (server position not 0) is not a first step.
    rgy_cursor c{};
    // Item, key and batch size match the title step stored just before, so the server position is
    // the one difference that can cause the miss.
    c.svr_cursor = 4;
    EXPECT_FALSE(rgy_step::keyed("localhost", RGY_DB_QIB_TAG, nullptr, RGY_ITEM_TITLE, "alpha",
                                 nullptr, &c, 1)
                     .from_cache);
    // Another database stamp in the cursor.
    rgy_cursor d{};
    // The step for beta is stored under a non-zero database stamp. The plain lookup that follows
    // carries another one and must not be given it, which the dtm counter confirms.
    d.id.dtm.time_low[0] = 1;
    ASSERT_FALSE(
        rgy_step::keyed("localhost", RGY_DB_QIB_TAG, nullptr, RGY_ITEM_TAG, "beta", nullptr, &d, 1)
            .from_cache);
    EXPECT_FALSE(lookup("beta").from_cache);
    EXPECT_EQ(rgy_rpc_stats.strings.dtm, 1);
    // Another batch size.
    EXPECT_FALSE(lookup("beta", nullptr, RGY_ITEM_TAG, 2).from_cache);
    EXPECT_EQ(server_calls(), 6);
}

TEST_F(RgyCache, SwitchingOffDropsWhatIsStored) {
    ASSERT_FALSE(lookup("alpha").from_cache);
    // The call returns the state before the change: 1 here because the cache was on, and 0 below
    // when it is switched on again.
    EXPECT_EQ(rgy_cache_action(0), 1);
    // One second is well inside the 5 second limit, so the miss is due to the switch and not to
    // age.
    advance(1);
    EXPECT_FALSE(lookup("alpha").from_cache);
    EXPECT_FALSE(lookup("alpha").from_cache);  // nothing is stored while off
    EXPECT_EQ(rgy_cache_action(1), 0);
    advance(1);
    EXPECT_FALSE(lookup("alpha").from_cache);
    EXPECT_TRUE(lookup("alpha").from_cache);
    EXPECT_EQ(server_calls(), 4);
}

TEST_F(RgyCache, IdleCachesAndTimestampFlushesAreDropped) {
    ASSERT_FALSE(lookup("alpha").from_cache);
    advance(61);
    EXPECT_FALSE(lookup("alpha").from_cache);
    // After 61 seconds the whole cache is thrown away, not just the step. A step that had merely
    // expired would have counted as a replacement and left fills at 1.
    EXPECT_EQ(rgy_rpc_stats.idleflush, 1);
    EXPECT_EQ(rgy_rpc_stats.strings.fills, 2);  // the new cache knew nothing
    // Taken after the last lookup(), for the direct work on the bindings below.
    rgy_lock_guard lock;
    rgy_rpc_handle_t h, u;
    ASSERT_EQ(rgy_bind_handle("localhost", &h, RGY_MODE_LOOKUP, RGY_DB_QIB_TAG), 0);
    // Bound for another database on purpose: binding an update for RGY_DB_QIB_TAG would already
    // drop the caches that the flush below is to drop.
    ASSERT_EQ(rgy_bind_handle("localhost", &u, RGY_MODE_UPDATE, RGY_DB_VIEW_TAG), 0);
    // Gives the update row a cache too, so that the flush has something to drop on both rows.
    ASSERT_NE(rgy_rpc_get_cache(&u, RGY_DB_QIB_TAG), nullptr);
    ASSERT_NE(rpc_binding[h.index].caches[RGY_DB_QIB_TAG], nullptr);
    rgy_rpc_flush_cache(&u, RGY_DB_QIB_TAG);
    EXPECT_EQ(rpc_binding[h.index].caches[RGY_DB_QIB_TAG], nullptr);
    EXPECT_EQ(rpc_binding[u.index].caches[RGY_DB_QIB_TAG], nullptr);
    // One flush counts once, although it dropped the caches of two rows.
    EXPECT_EQ(rgy_rpc_stats.tsflush, 1);
    // Binding an update with RGY_DB_ALL drops every cache of the host, but this call wants a
    // single database.
    rgy_rpc_flush_cache(&u, RGY_DB_ALL);  // no database: nothing
    EXPECT_EQ(rgy_rpc_stats.tsflush, 1);
    EXPECT_EQ(rgy_rpc_get_cache(&h, RGY_DB_ALL), nullptr);
    rgy_unbind_handle(&h);
    rgy_unbind_handle(&u);
}

TEST_F(RgyCache, ANewServerStampDropsOlderSteps) {
    ASSERT_FALSE(lookup("alpha").from_cache);
    // The broker is stopped before its server stamp is replaced, then started under the same name,
    // so the tags seeded in SetUp are still there.
    b.stop();
    ASSERT_TRUE(broker_env::seed(name_, "registry/server",
                                 "svr_dtm 00000001.0002.0003.04.05:06:07:08:09:0a\n"));
    ASSERT_TRUE(b.start(name_));
    ASSERT_FALSE(lookup("beta").from_cache);  // the cache now knows the new stamp
    // No time has passed, so the miss comes from the stamp: alpha was stored under the old one,
    // and beta's reply has since brought the new one.
    EXPECT_FALSE(lookup("alpha").from_cache);
    EXPECT_EQ(rgy_rpc_stats.strings.svrdtm, 1);
    EXPECT_TRUE(lookup("alpha").from_cache);
}

TEST_F(RgyCache, UuidKeysHaveATableOfTheirOwn) {
    const tbs_uuid_t key = {{0x10, 0x20, 0x30, 0x40}, {1, 2}, {3, 4}, 5, 6, {7, 8, 9, 10, 11, 12}};
    char text[TBS_UUID_STR_SIZE];
    ASSERT_NE(tbs_uuid_to_str(&key, text), nullptr);
    b.stop();
    // The entry is built from the text form of the same key that is looked up, so the two cannot
    // drift apart. SetUp seeded only tags, hence the restart.
    ASSERT_TRUE(broker_env::seed(name_, "registry/qib_object",
                                 std::string("-qib_replica=") + text + ";-hostname=h;\n"));
    ASSERT_TRUE(b.start(name_));
    for (int i = 0; i < 2; ++i) {
        rgy_cursor c{};
        rgy_step::result r = rgy_step::keyed("localhost", RGY_DB_QIB_OBJECT, nullptr,
                                             RGY_ITEM_QIB_REPLICA, nullptr, &key, &c, 1);
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.texts.size(), 1u);
        // The first round must reach the server and the second must not; the cursor is made anew
        // in each round, so both send the same step.
        EXPECT_EQ(r.from_cache, i == 1);
    }
    EXPECT_EQ(rgy_rpc_stats.uuids.hits, 1);
    EXPECT_EQ(rgy_rpc_stats.uuids.fills, 1);
    EXPECT_EQ(rgy_rpc_stats.strings.fills, 0);
    // Lookups by uuid are counted under procedure 15, apart from the string lookups that
    // server_calls() counts.
    EXPECT_EQ(b.calls(15), 1);
}

}  // namespace

BROKER_ENV_MAIN()

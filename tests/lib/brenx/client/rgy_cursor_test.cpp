// Registry cursors, lookups and their shortcuts against the stand-in
// broker's registry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "brenx/rgy_cursor.h"
#include "rgy_fixture.h"
#include "ks/stg.h"
#include "tbs/status.h"

namespace {

using namespace rgy_fixture;

using Cursor = CachedRegistry;

// n entries of the uuid u in qib_object, then three others.
std::string replicas(const tbs_uuid_t& u, int n) {
    // The names r0 to r(n-1) follow the order in the text, so a walk can show that it kept that
    // order. The trailing entries have the uuids 900 to 902 and no name; a lookup that ignored its
    // key would return n + 3 entries.
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "-qib_replica=" + uuid_text(u) + ";-name=r" + std::to_string(i) + ";\n";
    for (int i = 0; i < 3; ++i) text += "-qib_replica=" + uuid_text(uuid_n(900 + i)) + ";\n";
    return text;
}

// Two walks that end differently. With 45 matches the last batch is short (20, 20, 5) and marks
// the cursor finished; with 40 tags the last full batch leaves the end open, and the server has to
// be asked once more.
TEST_F(Cursor, AWalkComesInBatchesAndEndsWithAnEmptyCall) {
    const tbs_uuid_t u = uuid_n(7);
    ASSERT_TRUE(seed("registry/qib_object", replicas(u, 45)));
    std::string tags;
    for (int i = 0; i < 40; ++i) tags += "-tag=t" + std::to_string(i) + ";\n";
    ASSERT_TRUE(seed("registry/view_tag", tags));
    start();
    rgy_cursor* cursor = nullptr;
    std::vector<int> counts;
    std::vector<std::string> names;
    // A null cursor means both "not started" and "ended", so the first step is let in by its
    // number. The limit of 6 steps keeps a cursor that is never cleared from looping forever.
    for (int step = 0; step < 6 && (step == 0 || cursor != nullptr); ++step) {
        entries got(20);
        // Starting from 0 makes the closing step push 0 whether or not that call writes the count.
        // The second walk starts from -1 instead, so there the 0 has to come from the call.
        int count = 0;
        ASSERT_EQ(rgy_findbyuuid_entry(RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_QIB_REPLICA,
                                       &u, &cursor, 20, got.data(), &count),
                  0);
        counts.push_back(count);
        for (int i = 0; i < count; ++i) names.push_back(got.item(i, RGY_ITEM_NAME));
        if (count == 5) {
            // The server said "no more" with these: the cursor waits for one
            // more call that only ends the walk.
            ASSERT_NE(cursor, nullptr);
            EXPECT_EQ(cursor->finished, 1);
            EXPECT_STREQ(cursor->host, "localhost");
        }
    }
    EXPECT_EQ(counts, (std::vector<int>{20, 20, 5, 0}));
    EXPECT_EQ(cursor, nullptr);
    ASSERT_EQ(names.size(), 45u);
    EXPECT_EQ(names.front(), "r0");
    EXPECT_EQ(names.back(), "r44");
    // Four steps but three server calls: the fourth finds the cursor finished and clears it
    // without asking the broker.
    EXPECT_EQ(b.calls(P_FINDBYUUID), 3);
    // A walk whose last batch is empty ends in that call.
    counts.clear();
    // The first walk left the cursor null, so the same variable can begin a new walk on another
    // database without a close in between.
    for (int step = 0; step < 6 && (step == 0 || cursor != nullptr); ++step) {
        entries got(20);
        int count = -1;
        ASSERT_EQ(
            rgy_get_entry(RGY_DB_VIEW_TAG, "localhost", nullptr, &cursor, 20, got.data(), &count),
            0);
        counts.push_back(count);
    }
    EXPECT_EQ(counts, (std::vector<int>{20, 20, 0}));
    // Also three calls, but for three steps: here the empty batch itself came from the server,
    // because 40 is an exact multiple of 20 and the second batch did not say that it was the last.
    EXPECT_EQ(b.calls(P_GET), 3);
}

TEST_F(Cursor, ACursorStaysWithItsHost) {
    ASSERT_TRUE(seed("registry/view_tag", "-tag=a;\n-tag=b;\n-tag=c;\n"));
    start();
    rgy_cursor* cursor = nullptr;
    entries got(1);
    int count = 0;
    ASSERT_EQ(rgy_get_entry(RGY_DB_VIEW_TAG, "localhost", nullptr, &cursor, 1, got.data(), &count),
              0);
    ASSERT_NE(cursor, nullptr);
    // Kept to show that the refused step neither moves the position nor reaches the broker: the
    // call count stays at 1, and the next good step returns "b", the entry right after "a".
    const rgy_svr_cursor_h_t at = cursor->svr_cursor;
    entries more(1);
    EXPECT_EQ(rgy_get_entry(RGY_DB_VIEW_TAG, "127.0.0.1", nullptr, &cursor, 1, more.data(), &count),
              TBS_ST_EINVAL);
    EXPECT_EQ(cursor->svr_cursor, at);
    EXPECT_EQ(b.calls(P_GET), 1);
    // No host given goes on with the cursor's own.
    ASSERT_EQ(rgy_get_entry(RGY_DB_VIEW_TAG, nullptr, nullptr, &cursor, 1, more.data(), &count), 0);
    EXPECT_EQ(more.item(0, RGY_ITEM_TAG), "b");
    // Stopping early: the caller closes the cursor.
    EXPECT_EQ(rgy_close_cursor(&cursor), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(rgy_close_cursor(&cursor), TBS_ST_EINVAL);
    EXPECT_EQ(rgy_close_cursor(nullptr), TBS_ST_EINVAL);
    ::testing::internal::CaptureStderr();
    // Unlike rgy_close_cursor, which answers TBS_ST_EINVAL for a null cursor, the loud variant
    // takes it as nothing to do. Cleanup code can therefore call it without knowing whether the
    // walk has already ended.
    EXPECT_EQ(rgy_close_cursor_loudly(&cursor), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Only a keyed step that asks for a single entry is cached. The same lookup made twice costs one
// server call and one cache hit, while a step asking for two entries goes to the server each time.
TEST_F(Cursor, KeyedStepsOfOneEntryAreAnsweredFromTheCache) {
    ASSERT_TRUE(seed("registry/qib_tag",
                     "-tag=alpha;-hostname=h1;\n-tag=twin;-name=one;\n-tag=twin;-name=two;\n"));
    start();
    for (int i = 0; i < 2; ++i) {
        rgy_cursor* cursor = nullptr;
        entries got(1);
        int count = 0;
        ASSERT_EQ(rgy_findbystring_entry(RGY_DB_QIB_TAG, nullptr, nullptr, RGY_ITEM_TAG, "alpha",
                                         &cursor, 1, got.data(), &count),
                  0);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(got.item(0, RGY_ITEM_HOSTNAME), "h1");
        // A full batch: the server has a position to go on from.
        ASSERT_NE(cursor, nullptr);
        // This holds in the second round too, so an answer from the cache must bring the server
        // position with it and not just the entry.
        EXPECT_NE(cursor->svr_cursor, 0u);
        EXPECT_EQ(rgy_close_cursor(&cursor), 0);
    }
    EXPECT_EQ(b.calls(P_FINDBYSTRING), 1);
    EXPECT_EQ(rgy_rpc_stats.strings.hits, 1);
    // Two entries in one step are never kept.
    for (int i = 0; i < 2; ++i) {
        rgy_cursor* cursor = nullptr;
        entries got(2);
        int count = 0;
        ASSERT_EQ(rgy_findbystring_entry(RGY_DB_QIB_TAG, nullptr, nullptr, RGY_ITEM_TAG, "twin",
                                         &cursor, 2, got.data(), &count),
                  0);
        EXPECT_EQ(count, 2);
        rgy_close_cursor(&cursor);
    }
    // One call from the "alpha" rounds plus two from the "twin" rounds; a cached "twin" step would
    // leave this at 2.
    EXPECT_EQ(b.calls(P_FINDBYSTRING), 3);
}

TEST_F(Cursor, AttributeAndPatternLookups) {
    ASSERT_TRUE(seed("registry/qib_object",
                     "-tag=a;-attributes=mode=sync,ro,owner=bob;\n-tag=b;-attributes=ro;\n"
                     "-tag=c;-region=r2;\n"));
    start();
    struct attr_case {
        const char* name;
        const char* value;
        int count;
    };
    // A null value asks for the attribute name alone, so "ro" matches a and b. With a value both
    // must agree: owner=bob is found in a, owner=eve nowhere. Entry c has no attributes and never
    // counts.
    for (const attr_case& c : {attr_case{"ro", nullptr, 2}, attr_case{"owner", "bob", 1},
                               attr_case{"owner", "eve", 0}}) {
        SCOPED_TRACE(c.name);
        rgy_cursor* cursor = nullptr;
        entries got(5);
        int count = -1;
        ASSERT_EQ(rgy_findbyattr_entry(RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_ATTRIBUTES,
                                       c.name, c.value, &cursor, 5, got.data(), &count),
                  0);
        EXPECT_EQ(count, c.count);
        // Entries with the server's "no more" leave a finished cursor.
        EXPECT_EQ(cursor != nullptr, c.count > 0);
        // The "eve" case ends with a null cursor and the others with a finished one; the loud
        // close copes with both.
        rgy_close_cursor_loudly(&cursor);
    }
    rgy_cursor* cursor = nullptr;
    entries got(5);
    int count = -1;
    // The pattern runs against the entry's text, option name and closing semicolon included. The
    // semicolon ties the value down: "r2;" would not match a region such as r22.
    const char* patterns[] = {"*-region=r2;*"};
    ASSERT_EQ(rgy_get_pattern_entry(RGY_DB_QIB_OBJECT, nullptr, nullptr, &cursor, patterns, 1, 5,
                                    got.data(), &count),
              0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(got.item(0, RGY_ITEM_TAG), "c");
    EXPECT_EQ(rgy_close_cursor(&cursor), 0);
}

TEST_F(Cursor, FailuresOfTheServerAndOfTheBinding) {
    // Both settings stay in force for the whole test, so each call below fails, and what differs
    // is how the failure is reported and what it leaves in the cursor and count.
    start("lack 76\nregistry_status 1029\n");
    rgy_cursor* cursor = nullptr;
    entries got(2);
    int count = -1;
    const char* patterns[] = {"*"};
    // A broker without pattern lookups: 1007 and nothing printed.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rgy_get_pattern_entry(RGY_DB_QIB_TAG, nullptr, nullptr, &cursor, patterns, 1, 2,
                                    got.data(), &count),
              TBS_ST_INCOMPATIBLE);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // A failed step leaves the cursor for the caller to close.
    ASSERT_NE(cursor, nullptr);
    // The cursor exists although the call failed, but it never received a server position. It
    // still has to be closed, which also sets the variable back to null for the next walk.
    EXPECT_EQ(cursor->svr_cursor, 0u);
    EXPECT_EQ(rgy_close_cursor(&cursor), 0);
    // A server failure is reported and becomes 1001.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rgy_get_entry(RGY_DB_QIB_TAG, nullptr, nullptr, &cursor, 2, got.data(), &count),
              TBS_ST_ERROR);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "Trouble contacting registry on host \"localhost\""),
              std::string::npos);
    // The count is not written when the step fails, so a caller must look at the status before
    // using it.
    EXPECT_EQ(count, -1);
    // Needed before the next call names another host: a cursor left over from localhost would be
    // refused with TBS_ST_EINVAL for that reason alone, and the check on the overlong name would
    // prove nothing.
    rgy_close_cursor(&cursor);
    // A binding failure comes back as it is, except from the unexpanded
    // lookup.
    const std::string too_long(64, 'h');
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(
        rgy_get_entry(RGY_DB_QIB_TAG, too_long.c_str(), nullptr, &cursor, 2, got.data(), &count),
        TBS_ST_EINVAL);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    rgy_close_cursor(&cursor);
    rgy_svr_entry_t raw[2] = {};
    ::testing::internal::CaptureStderr();
    // Same host name as in the call before, but this lookup turns the binding failure into
    // TBS_ST_ERROR and prints the contact message, where rgy_get_entry returned TBS_ST_EINVAL
    // silently.
    EXPECT_EQ(rgy_get_entry_unexpanded(RGY_DB_QIB_TAG, too_long.c_str(), nullptr, &cursor, 2, raw,
                                       &count),
              TBS_ST_ERROR);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Trouble contacting registry"),
              std::string::npos);
    rgy_close_cursor(&cursor);
    // Arguments no walk can take.
    EXPECT_EQ(rgy_get_entry(RGY_DB_QIB_TAG, nullptr, nullptr, &cursor, 0, got.data(), &count),
              TBS_ST_EINVAL);
    EXPECT_EQ(rgy_get_entry(RGY_DB_ALL, nullptr, nullptr, &cursor, 1, got.data(), &count),
              TBS_ST_EINVAL);
    // Refused arguments create no cursor, in contrast to the failed server step above, so there is
    // nothing to close here.
    EXPECT_EQ(cursor, nullptr);
}

TEST_F(Cursor, UnexpandedRecordsComeAsTheyWere) {
    ASSERT_TRUE(seed("registry/regions", "-region=r1;\n-region=r2;-title=x=y;\n"));
    start();
    rgy_cursor* cursor = nullptr;
    rgy_svr_entry_t raw[5] = {};
    int count = 0;
    ASSERT_EQ(rgy_get_entry_unexpanded(RGY_DB_REGIONS, nullptr, nullptr, &cursor, 5, raw, &count),
              0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(raw[0].handle, 1u);
    EXPECT_STREQ(raw[0].text, "-region=r1;");
    EXPECT_STREQ(raw[1].text, "-region=r2;-title=x=y;");
    // The caller owns the record texts and frees them with stg_free. The loop covers all five
    // slots and not just the two that were filled, which is why raw has to start out zeroed.
    for (rgy_svr_entry_t& r : raw) stg_free(r.text);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->finished, 1);
    count = -1;
    // On a finished cursor this call only clears the cursor. It returns 0 but leaves the count
    // alone, so a loop that trusts the count must set it before each call or test the cursor
    // first.
    ASSERT_EQ(rgy_get_entry_unexpanded(RGY_DB_REGIONS, nullptr, nullptr, &cursor, 5, raw, &count),
              0);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(b.calls(P_GET), 1);
}

TEST_F(Cursor, EntriesFromRecordsAndTheirDeletion) {
    const rgy_id_t id{};
    // The texts are string literals, so they must not be passed to stg_free like fetched ones. The
    // third has an option without a value or semicolon and is the one that cannot be read.
    rgy_svr_entry_t records[3] = {{4, const_cast<char*>("-tag=a;")},
                                  {5, const_cast<char*>("-tag=b;")},
                                  {6, const_cast<char*>("-tag")}};
    rgy_entry* made[3] = {};
    // A record that does not read as an entry undoes the ones before it.
    EXPECT_EQ(rgy_process_fetch_reply("localhost", 0, &id, records, made, 3), TBS_ST_EINVAL);
    EXPECT_EQ(made[0], nullptr);
    EXPECT_EQ(made[1], nullptr);
    // The same records with a count of 2 leave the bad one out. Each entry takes its handle from
    // its own record and the host from the call: made[1] gets 5 and "localhost".
    ASSERT_EQ(rgy_process_fetch_reply("localhost", 0, &id, records, made, 2), 0);
    EXPECT_EQ(made[1]->svr_handle, 5u);
    EXPECT_STREQ(made[1]->host, "localhost");
    // Without a hosts file nothing is made.
    ASSERT_TRUE(broker_env::host_config(RGY_HOSTS_CONF, ""));
    std::remove((broker_env::root_dir() + "/hostdata/config/" + RGY_HOSTS_CONF).c_str());
    // Host names are cached, so removing the file is not enough; the cache has to be dropped for
    // the next call to notice that it is gone.
    rgy_hostname_cache_inval();
    rgy_entry* none[1] = {};
    EXPECT_EQ(rgy_process_fetch_reply("localhost", 0, &id, records, none, 1), TBS_ST_ERROR);
    EXPECT_EQ(none[0], nullptr);
    // Deleting stops at the first record that is no entry.
    rgy_entry fake{};
    // The pointers are copied, so only slots is cleared by the deletion. Afterwards made[0] still
    // holds the address of a deleted entry and must not be used.
    rgy_entry* slots[3] = {made[0], &fake, made[1]};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rgy_delete_entries_loudly(3, slots), TBS_ST_EINVAL);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Operation \"rgy_delete_entry\" failed"), std::string::npos) << err;
    EXPECT_EQ(slots[0], nullptr);
    // The failing slot and those behind it keep their pointers and stay with the caller. That is
    // why made[1] is deleted separately below; fake lives on the stack and needs no deletion.
    EXPECT_EQ(slots[1], &fake);
    EXPECT_EQ(slots[2], made[1]);
    EXPECT_EQ(rgy_delete_entry(&slots[2]), 0);
}

// ---- Shortcuts ----------------------------------------------------------------------

class Shortcuts : public Cursor {
protected:
    void SetUp() override {
        Cursor::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here
        // before the registry is seeded and the broker started.
        if (IsSkipped()) return;
        // Uuid 1 and tag "one" match a single entry. Uuid 2 and tag "two" match two entries that
        // differ in hostname and family, which shows which of them a lookup returned; neither has
        // a local_path.
        ASSERT_TRUE(seed("registry/qib_object",
                         "-qib_replica=" + uuid_text(uuid_n(1)) +
                             ";-tag=one;-hostname=h1;-local_path=/l1;-global_path=/g1;"
                             "-mount_options=ro;-qib_family=" +
                             uuid_text(uuid_n(11)) +
                             ";\n"
                             "-qib_replica=" +
                             uuid_text(uuid_n(2)) +
                             ";-tag=two;-hostname=h2a;-qib_family=" + uuid_text(uuid_n(21)) +
                             ";\n"
                             "-qib_replica=" +
                             uuid_text(uuid_n(2)) + ";-tag=two;-hostname=h2b;-qib_family=" +
                             uuid_text(uuid_n(22)) + ";\n"));
        start();
    }
};

TEST_F(Shortcuts, InfoOfOneEntry) {
    char host[64], local[64], global[64], options[16];
    ASSERT_EQ(rgy_getinfo_by_string(RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_TAG, "one",
                                    sizeof host, host, sizeof local, local, sizeof global, global),
              0);
    EXPECT_STREQ(host, "h1");
    EXPECT_STREQ(local, "/l1");
    EXPECT_STREQ(global, "/g1");
    const tbs_uuid_t one = uuid_n(1);
    // A size of 0 means the item is not wanted. The marker shows that the buffer is then left
    // alone, and the calls below pass null pointers for such items.
    std::strcpy(global, "untouched");
    ASSERT_EQ(rgy_getinfo_by_uuid(RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_QIB_REPLICA, &one,
                                  sizeof host, host, sizeof local, local, 0, global, sizeof options,
                                  options),
              0);
    EXPECT_STREQ(global, "untouched");
    EXPECT_STREQ(options, "ro");
    // Nothing found: 1002 and nothing printed.
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(rgy_getinfo_by_string(RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_TAG, "nobody",
                                    sizeof host, host, 0, nullptr, 0, nullptr),
              TBS_ST_NOT_FOUND);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // An item the entry lacks is reported by the copy that failed.
    ::testing::internal::CaptureStderr();
    // The entry is found this time, but it has no local_path. The status is the same as for a
    // missing entry, so only the message on stderr tells the two cases apart.
    EXPECT_EQ(rgy_getinfo_by_string(RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_TAG, "two",
                                    sizeof host, host, sizeof local, local, 0, nullptr),
              TBS_ST_NOT_FOUND);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("rgy_getstring_from_entry"),
              std::string::npos);
}

TEST_F(Shortcuts, TheFirstEntryAndTheMultipleFlag) {
    struct row {
        const char* what;
        unsigned key;  // uuid_n of the key; 0: none matches
        tbs_status_t status;
        const char* first;  // hostname of the first entry
        int multiple;
    };
    // Several matches are no error: the status is 0, the first entry supplies the value and the
    // flag becomes 1. When nothing matches the flag is still written, as 0 over the initial -1.
    const row rows[] = {
        {"one match", 1, 0, "h1", 0},
        {"two matches", 2, 0, "h2a", 1},
        {"none", 0, TBS_ST_NOT_FOUND, "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Key 0 turns into uuid 99, which no seeded entry has; the tag "none" plays the same part
        // in the lookups by string.
        const tbs_uuid_t key = uuid_n(r.key != 0 ? r.key : 99);
        const std::string tag = r.key == 1 ? "one" : r.key == 2 ? "two" : "none";
        const char* db_host = nullptr;
        char buf[64] = "";
        int multiple = -1;
        EXPECT_EQ(rgy_getstring_by_uuid(RGY_DB_QIB_OBJECT, db_host, nullptr, RGY_ITEM_QIB_REPLICA,
                                        &key, RGY_ITEM_HOSTNAME, sizeof buf, buf, &multiple),
                  r.status);
        // The buffer counts only after success; on failure an empty string stands in for it, to
        // agree with the row's empty hostname.
        EXPECT_STREQ(r.status == 0 ? buf : "", r.first);
        EXPECT_EQ(multiple, r.multiple);
        buf[0] = '\0';
        multiple = -1;
        EXPECT_EQ(rgy_getstring_by_string(RGY_DB_QIB_OBJECT, db_host, nullptr, RGY_ITEM_TAG,
                                          tag.c_str(), RGY_ITEM_HOSTNAME, sizeof buf, buf,
                                          &multiple),
                  r.status);
        EXPECT_STREQ(r.status == 0 ? buf : "", r.first);
        EXPECT_EQ(multiple, r.multiple);
        // The family uuid of the first entry, looked up both ways.
        const tbs_uuid_t family = uuid_n(r.key == 1 ? 11 : 21);
        // For key 2 the expected family is 21, from the h2a entry, and not 22 from the second
        // match. In the "none" row the expected value is not compared at all.
        tbs_uuid_t got{};
        multiple = -1;
        EXPECT_EQ(rgy_getuuid_by_uuid(RGY_DB_QIB_OBJECT, db_host, nullptr, RGY_ITEM_QIB_REPLICA,
                                      &key, RGY_ITEM_QIB_FAMILY, &got, &multiple),
                  r.status);
        EXPECT_EQ(multiple, r.multiple);
        if (r.status == 0) {
            EXPECT_EQ(std::memcmp(&got, &family, sizeof got), 0);
        }
        // Cleared so that the lookup by string cannot pass on the uuid left by the lookup before
        // it.
        got = tbs_uuid_t{};
        multiple = -1;
        EXPECT_EQ(rgy_getuuid_by_string(RGY_DB_QIB_OBJECT, db_host, nullptr, RGY_ITEM_TAG,
                                        tag.c_str(), RGY_ITEM_QIB_FAMILY, &got, &multiple),
                  r.status);
        EXPECT_EQ(multiple, r.multiple);
        if (r.status == 0) {
            EXPECT_EQ(std::memcmp(&got, &family, sizeof got), 0);
        }
    }
}

TEST_F(Shortcuts, AFailedStepIsReportedUnderTheLookupsName) {
    // SetUp has already started a broker that answers normally; it is stopped first so that the
    // new one runs with the failing status.
    b.stop();
    start("registry_status 1029\n");
    char buf[64];
    int multiple = -1;
    const tbs_uuid_t key = uuid_n(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rgy_getstring_by_uuid(RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_QIB_REPLICA, &key,
                                    RGY_ITEM_HOSTNAME, sizeof buf, buf, &multiple),
              TBS_ST_ERROR);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Trouble contacting registry"), std::string::npos) << err;
    // Two messages appear: the contact trouble from the step itself, then one naming the find call
    // that failed and not the shortcut the caller used.
    EXPECT_NE(err.find("Operation \"rgy_findbyuuid_entry\" failed"), std::string::npos) << err;
    // The flag is set to 0 even when the server fails, so 0 alone does not mean that a single
    // entry was found.
    EXPECT_EQ(multiple, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rgy_getinfo_by_uuid(RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_QIB_REPLICA, &key,
                                  sizeof buf, buf, 0, nullptr, 0, nullptr, 0, nullptr),
              TBS_ST_ERROR);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Operation \"rgy_findbyuuid_entry\" failed"), std::string::npos) << err;
    ::testing::internal::CaptureStderr();
    // The null result pointer makes no difference here: the failed search decides the status, and
    // the message names the search by string.
    EXPECT_EQ(rgy_getuuid_by_string(RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_TAG, "one",
                                    RGY_ITEM_QIB_FAMILY, nullptr, &multiple),
              TBS_ST_ERROR);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Operation \"rgy_findbystring_entry\" failed"), std::string::npos) << err;
}

}  // namespace

BROKER_ENV_MAIN()

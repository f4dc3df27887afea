// Registry timestamps, attribute lists, the database list and the backup
// list, against the stand-in broker's registry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "brenx/brenx_rgy_calls.h"
#include "brenx/rgy_attr.h"
#include "brenx/rgy_timestamp.h"
#include "ks/stg.h"
#include "rgy_fixture.h"
#include "tbs/status.h"

namespace {

using namespace rgy_fixture;

// The timestamp tests check that a change made by another client is noticed and clears the cached
// lookups of that database. The cache clock stands still, so entries leave by a flush and never by
// age, and the broker's call counts show whether a lookup was answered from the cache. A timestamp
// is taken first, and each later check compares it with the broker's and brings it up to date. The
// other tests cover broker failure, the database and backup lists, and the attribute list parser,
// which needs no broker.
class Timestamp : public CachedRegistry {
protected:
    void SetUp() override {
        CachedRegistry::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(seed("registry/qib_tag", "-tag=alpha;-hostname=h1;\n"));
        start();
    }
    // One keyed step of batch size 1 for the tag.
    void lookup(const char* tag) {
        // A new cursor for each call makes repeated lookups the same step, which the cache can
        // then answer.
        rgy_cursor* cursor = nullptr;
        entries got(1);
        int count = 0;
        ASSERT_EQ(rgy_findbystring_entry(RGY_DB_QIB_TAG, nullptr, nullptr, RGY_ITEM_TAG, tag,
                                         &cursor, 1, got.data(), &count),
                  0);
        rgy_close_cursor_loudly(&cursor);
    }
};

TEST_F(Timestamp, AChangeMadeElsewhereFlushesTheCache) {
    rgy_timestamp* ts = nullptr;
    ASSERT_EQ(rgy_create_timestamp(RGY_DB_QIB_TAG, nullptr, &ts), 0);
    ASSERT_NE(ts, nullptr);
    // A null host is resolved when the timestamp is made, so later checks may pass either null or
    // "localhost".
    EXPECT_STREQ(ts->host, "localhost");
    lookup("alpha");
    lookup("alpha");
    // Two lookups but one broker call: the second was answered from the cache.
    EXPECT_EQ(b.calls(P_FINDBYSTRING), 1);
    // Unchanged, twice: nothing is flushed.
    for (int i = 0; i < 2; ++i) {
        // -1 is neither answer, so a check that forgets to set the flag fails.
        int changed = -1;
        ASSERT_EQ(rgy_check_timestamp(RGY_DB_QIB_TAG, "localhost", ts, &changed), 0);
        EXPECT_EQ(changed, 0);
    }
    EXPECT_EQ(rgy_rpc_stats.tsflush, 0);
    lookup("alpha");
    EXPECT_EQ(b.calls(P_FINDBYSTRING), 1);
    // An entry added past this client (a handle of its own, straight to
    // the broker), as another process would.
    brenx_handle* other = nullptr;
    ASSERT_EQ(brenx_get_handle_prim_timeout("localhost", 0, &other, 5, 0), 0);
    rgy_id_t id{};
    // The add below takes the id fetched here, so the two calls must stay in this order.
    ASSERT_EQ(brenx_rgy_get_id(other, RGY_DB_QIB_TAG, 3, &id), 0);
    ASSERT_EQ(brenx_rgy_add_entry(other, RGY_DB_QIB_TAG, 3, &id, "-tag=beta;"), 0);
    brenx_free_handle(other);
    lookup("alpha");
    EXPECT_EQ(b.calls(P_FINDBYSTRING), 1);  // the cache does not know yet
    int changed = -1;
    ASSERT_EQ(rgy_check_timestamp(RGY_DB_QIB_TAG, nullptr, ts, &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(rgy_rpc_stats.tsflush, 1);
    lookup("alpha");
    // The count rises from 1 to 2, which shows that the cached entry is really gone and not just
    // counted as flushed.
    EXPECT_EQ(b.calls(P_FINDBYSTRING), 2);
    // Refreshed: the next check sees no change.
    ASSERT_EQ(rgy_check_timestamp(RGY_DB_QIB_TAG, nullptr, ts, &changed), 0);
    EXPECT_EQ(changed, 0);
    // Another host, or nothing to check: 1072 without a call.
    const int dtm_calls = b.calls(P_GET_DTM);
    EXPECT_EQ(rgy_check_timestamp(RGY_DB_QIB_TAG, "127.0.0.1", ts, &changed), TBS_ST_EINVAL);
    EXPECT_EQ(rgy_check_timestamp(RGY_DB_QIB_TAG, nullptr, ts, nullptr), TBS_ST_EINVAL);
    EXPECT_EQ(rgy_check_timestamp(RGY_DB_QIB_TAG, nullptr, nullptr, &changed), TBS_ST_EINVAL);
    EXPECT_EQ(b.calls(P_GET_DTM), dtm_calls);
    // Destroying clears the caller's pointer, so a second call is refused and does not free the
    // object twice.
    EXPECT_EQ(rgy_destroy_timestamp(&ts), 0);
    EXPECT_EQ(ts, nullptr);
    EXPECT_EQ(rgy_destroy_timestamp(&ts), TBS_ST_EINVAL);
    EXPECT_EQ(rgy_destroy_timestamp(nullptr), TBS_ST_EINVAL);
}

TEST_F(Timestamp, AServerFailureIsReported) {
    // SetUp has already started a working broker; it is replaced by one whose registry calls fail.
    b.stop();
    start("registry_status 1029\n");
    rgy_timestamp* ts = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rgy_create_timestamp(RGY_DB_QIB_TAG, "localhost", &ts), TBS_ST_ERROR);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "Trouble contacting registry on host \"localhost\""),
              std::string::npos);
    // A failed create leaves the pointer null, so there is nothing to destroy.
    EXPECT_EQ(ts, nullptr);
}

TEST_F(Timestamp, DatabaseAndBackupLists) {
    rgy_db_info_t infos[RGY_DB_COUNT] = {};
    int count = 0;
    ASSERT_EQ(rgy_get_db_list(nullptr, 0, infos, &count), 0);
    ASSERT_EQ(count, RGY_DB_COUNT);
    EXPECT_STREQ(infos[RGY_DB_QIB_TAG].name, "qib_tag");
    EXPECT_EQ(infos[RGY_DB_QIB_TAG].b, 1);  // the stand-in's entry count
    // The names in the list belong to the caller and are released one by one.
    for (rgy_db_info_t& i : infos) stg_free(i.name);
    const std::string list(RGY_BACKUP_LIST_MAX, 'b');
    ASSERT_EQ(rgy_set_current_backup(list.c_str()), 0);
    // One character over the limit is refused, and the list stored just before stays, as the reads
    // below show.
    EXPECT_EQ(rgy_set_current_backup((list + "b").c_str()), TBS_ST_EINVAL);
    char buf[RGY_BACKUP_LIST_MAX + 1] = "";
    // The call fills the buffer that p points to and allocates nothing, so a null pointer is
    // refused further down.
    char* p = buf;
    ASSERT_EQ(rgy_get_current_backup(&p), 0);
    EXPECT_EQ(std::string(buf), list);
    EXPECT_EQ(file("backup"), list + "\n");
    char* none = nullptr;
    EXPECT_EQ(rgy_get_current_backup(&none), TBS_ST_EINVAL);
}

// ---- Attribute lists ---------------------------------------------------------------

TEST(AttrVal, MembersNamesAndValues) {
    struct row {
        const char* list;
        const char* name;
        tbs_status_t status;
        const char* value;  // null: none
    };
    // The rows keep bare pointers, so the long texts need names. Names and values work up to 1,023
    // characters; at 1,024 a name or value is not found.
    const std::string long_name(1024, 'n'), name_1023(1023, 'n');
    const std::string long_value = "v=" + std::string(1024, 'x');
    const std::string value_1023 = "v=" + std::string(1023, 'x');
    const std::string long_name_list = long_name + "=1,w=2";
    const std::string name_1023_list = name_1023 + "=1";
    // Blanks are skipped before a name and before a value but kept after them, so "color = red" is
    // found only as "color " and "a=x ;more" gives "x ". A semicolon ends the list, which leaves
    // "a;b=c" with a member a that has no value. Only the first equals sign splits, so "a=b=c"
    // gives "b=c".
    const row rows[] = {
        {"mode=sync,ro,owner=bob", "owner", 0, "bob"},
        {"mode=sync,ro,owner=bob", "ro", 0, nullptr},
        {"mode=sync,ro,owner=bob", "mode", 0, "sync"},
        {"mode=sync,ro,owner=bob", "group", TBS_ST_NOT_FOUND, nullptr},
        {"color = red", "color", TBS_ST_NOT_FOUND, nullptr},
        {"color = red", "color ", 0, "red"},
        {"  lead=x", "lead", 0, "x"},
        {"a=b=c", "a", 0, "b=c"},
        {"a=x ;more", "a", 0, "x "},
        {"a;b=c", "a", 0, nullptr},
        {"a=", "a", 0, nullptr},
        {"a=   ", "a", 0, nullptr},
        {",,a=1,,", "a", 0, "1"},
        {"=1,b", "", TBS_ST_NOT_FOUND, nullptr},
        {"", "a", TBS_ST_NOT_FOUND, nullptr},
        {long_name_list.c_str(), "w", 0, "2"},
        {name_1023_list.c_str(), name_1023.c_str(), 0, "1"},
        {long_value.c_str(), "v", TBS_ST_NOT_FOUND, nullptr},
        {value_1023.c_str(), "v", 0, value_1023.c_str() + 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.list).substr(0, 40) + " / " + std::string(r.name).substr(0, 20));
        // The call cuts the list it is given, so each row works on its own copy.
        std::string text = r.list;
        // A non-null start proves that the call itself sets null for a member without a value; the
        // pointer is never followed.
        char* value = reinterpret_cast<char*>(1);
        EXPECT_EQ(rgy_find_attrval(text.data(), r.name, &value), r.status);
        if (r.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, r.value);
            // The value lies inside the caller's list and is not a copy, so it is usable only as
            // long as that list.
            EXPECT_GE(value, text.data());
            EXPECT_LT(value, text.data() + text.size());
        }
    }
    // A name longer than 1,023 characters never matches, not even its start.
    std::string text = long_name_list;
    char* value = nullptr;
    // The member's name is one letter longer than the name asked for; comparing only the first
    // 1,023 characters would wrongly match it.
    EXPECT_EQ(rgy_find_attrval(text.data(), name_1023.c_str(), &value), TBS_ST_NOT_FOUND);
    // The list is cut in place.
    char list[] = "mode=sync,ro,owner=bob";
    ASSERT_EQ(rgy_find_attrval(list, "ro", &value), 0);
    // The commas at offsets 9 and 12 have become NULs, which is why the length 22 is given
    // explicitly. The cutting follows the search and stops at the match, so "owner=bob" is
    // untouched.
    EXPECT_EQ(std::string(list, sizeof list - 1), std::string("mode=sync\0ro\0owner=bob", 22));
    EXPECT_EQ(rgy_find_attrval(list, nullptr, &value), TBS_ST_EINVAL);
    EXPECT_EQ(rgy_find_attrval(list, "ro", nullptr), TBS_ST_EINVAL);
    // A null list counts as an empty one, while a null name or result pointer is an invalid call.
    EXPECT_EQ(rgy_find_attrval(nullptr, "ro", &value), TBS_ST_NOT_FOUND);
}

}  // namespace

BROKER_ENV_MAIN()

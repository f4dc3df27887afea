// Registry entry creation, addition and removal and the registration of
// views and qibs, against the stand-in broker's registry.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brenx/rgy_cursor.h"
#include "brenx/rgy_update.h"
#include "ks/zephthread.h"
#include "rgy_fixture.h"
#include "tbs/status.h"

namespace {

using namespace rgy_fixture;

class Update : public Registry {
protected:
    // The entry lines of a database's file, without its stamp line.
    std::vector<std::string> lines(const char* db) const {
        // Starting at the first line break skips the stamp line, and a file without any line break
        // gives an empty list. A last line without its line break is still taken whole: next is
        // then npos, so substr runs to the end and the loop stops.
        std::vector<std::string> out;
        const std::string text = file(std::string("registry/") + db);
        std::size_t at = text.find('\n');
        while (at != std::string::npos && at + 1 < text.size()) {
            const std::size_t next = text.find('\n', at + 1);
            std::string line = text.substr(at + 1, next - at - 1);
            out.push_back(line.substr(line.find(' ') + 1));  // without the handle
            at = next;
        }
        return out;
    }
};

// Whether another thread can take registry_cache_lock now.
bool lock_is_free() {
    // A second thread has to ask, since a trylock by the caller could succeed on a lock it holds
    // itself if the mutex is recursive. The join orders the write to free before it is read.
    bool free = false;
    std::thread t([&] {
        if (zephthread_mutex_trylock(&registry_cache_lock) == 0) {
            free = true;
            zephthread_mutex_unlock(&registry_cache_lock);
        }
    });
    t.join();
    return free;
}

TEST_F(Update, CreateAddAndRemoveAnEntry) {
    start();
    rgy_entry* e = nullptr;
    // A null host stands for the local one, and creation costs exactly one request, the one that
    // fetches the stamp.
    ASSERT_EQ(rgy_create_entry(RGY_DB_VIEW_TAG, nullptr, &e), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->host, "localhost");
    EXPECT_EQ(e->svr_handle, 0u);
    EXPECT_EQ(e->items.count, 0);
    EXPECT_EQ(b.calls(P_GET_ID), 1);
    ASSERT_EQ(rgy_setstring_in_entry(e, RGY_ITEM_TAG, "v1"), 0);
    ASSERT_EQ(rgy_add_entry(RGY_DB_VIEW_TAG, e), 0);
    EXPECT_EQ(lines("view_tag"), (std::vector<std::string>{"-tag=v1;"}));
    // The same stamp again is out of date now: 1026, unreported.
    ::testing::internal::CaptureStderr();
    // The first add changed the database, so the stamp stored in e no longer matches and the
    // caller has to create a new entry to try again.
    EXPECT_EQ(rgy_add_entry(RGY_DB_VIEW_TAG, e), RGY_ST_MODIFIED);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    rgy_delete_entry(&e);
    // A value the entry text cannot carry never reaches the server.
    ASSERT_EQ(rgy_create_entry(RGY_DB_VIEW_TAG, "localhost", &e), 0);
    // The items from creation are destroyed before the same record is filled again. Expanding the
    // text directly puts the line break into the title, so the refusal tested here is that of
    // rgy_add_entry.
    rgy_destroy_flex_entry(&e->items);
    ASSERT_EQ(rgy_expand_flex_entry("-tag=x;-title=two\nlines;", &e->items), 0);
    EXPECT_EQ(rgy_add_entry(RGY_DB_VIEW_TAG, e), TBS_ST_ERROR);
    // Two requests in all: the add that worked and the one refused as modified. The entry with the
    // line break added none.
    EXPECT_EQ(b.calls(P_ADD), 2);
    rgy_delete_entry(&e);
    EXPECT_EQ(rgy_add_entry(RGY_DB_VIEW_TAG, nullptr), TBS_ST_EINVAL);
    // Removing what a lookup found leaves the entry with the caller.
    rgy_cursor* cursor = nullptr;
    entries found(2);
    int count = 0;
    ASSERT_EQ(rgy_get_entry(RGY_DB_VIEW_TAG, nullptr, nullptr, &cursor, 2, found.data(), &count),
              0);
    ASSERT_EQ(count, 1);
    rgy_close_cursor(&cursor);
    ASSERT_EQ(rgy_remove_entry(RGY_DB_VIEW_TAG, found.v[0]), 0);
    EXPECT_TRUE(lines("view_tag").empty());
    EXPECT_EQ(found.v[0]->tag, RGY_ENTRY_TAG);
    ::testing::internal::CaptureStderr();
    // The entry has already left the database, so the server cannot remove it again. Unlike the
    // outdated stamp above, this failure is reported on stderr.
    EXPECT_EQ(rgy_remove_entry(RGY_DB_VIEW_TAG, found.v[0]), TBS_ST_ERROR);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Trouble contacting registry"),
              std::string::npos);
}

TEST_F(Update, RemovingByUuidGoesInBatchesOfTwenty) {
    const tbs_uuid_t u = uuid_n(5);
    std::string text;
    // 45 matching entries make two full batches and a partly filled one, so both the repeat and
    // the end of the walk are exercised. The number in -n keeps the lines distinct.
    for (int i = 0; i < 45; ++i)
        text += "-view_uuid=" + uuid_text(u) + ";-n=" + std::to_string(i) + ";\n";
    // This entry differs in its uuid and must be the one left when the others are gone.
    text += "-view_uuid=" + uuid_text(uuid_n(6)) + ";-n=other;\n";
    ASSERT_TRUE(seed("registry/view_object", text));
    // Two identical t1 entries check that one call by string removes every match, not just the
    // first.
    ASSERT_TRUE(seed("registry/view_tag", "-tag=t1;\n-tag=t1;\n-tag=t2;\n"));
    start();
    EXPECT_EQ(rgy_remove_by_uuid(RGY_DB_VIEW_OBJECT, nullptr, nullptr, RGY_ITEM_VIEW_UUID, &u), 0);
    EXPECT_EQ(b.calls(P_FINDBYUUID), 3);  // 20, 20, 5; the walk's end needs no call
    EXPECT_EQ(b.calls(P_REMOVE), 45);
    EXPECT_EQ(lines("view_object"),
              (std::vector<std::string>{"-view_uuid=" + uuid_text(uuid_n(6)) + ";-n=other;"}));
    // Once no entry matches, removal answers TBS_ST_NOT_FOUND instead of 0, so a caller can tell
    // an empty match from a completed one.
    EXPECT_EQ(rgy_remove_by_uuid(RGY_DB_VIEW_OBJECT, nullptr, nullptr, RGY_ITEM_VIEW_UUID, &u),
              TBS_ST_NOT_FOUND);
    EXPECT_EQ(rgy_remove_by_string(RGY_DB_VIEW_TAG, nullptr, nullptr, RGY_ITEM_TAG, "t1"), 0);
    EXPECT_EQ(lines("view_tag"), (std::vector<std::string>{"-tag=t2;"}));
    EXPECT_EQ(rgy_remove_by_string(RGY_DB_VIEW_TAG, nullptr, nullptr, RGY_ITEM_TAG, "t1"),
              TBS_ST_NOT_FOUND);
    EXPECT_TRUE(lock_is_free());
}

TEST_F(Update, RemoveAndDeleteStopsAtTheFirstFailure) {
    ASSERT_TRUE(seed("registry/view_tag", "-tag=a;\n-tag=b;\n"));
    start();
    rgy_cursor* cursor = nullptr;
    entries found(3);
    int count = 0;
    ASSERT_EQ(rgy_get_entry(RGY_DB_VIEW_TAG, nullptr, nullptr, &cursor, 3, found.data(), &count),
              0);
    ASSERT_EQ(count, 2);
    rgy_close_cursor(&cursor);
    // The null slot in the middle is the failure: slot 0 is handled before it, and slot 2 must not
    // be reached.
    rgy_entry* slots[3] = {found.v[0], nullptr, found.v[1]};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rgy_remove_and_delete_entries(3, slots, RGY_DB_VIEW_TAG), TBS_ST_EINVAL);
    EXPECT_NE(
        ::testing::internal::GetCapturedStderr().find("Operation \"rgy_remove_entry\" failed"),
        std::string::npos);
    EXPECT_EQ(slots[0], nullptr);  // removed and deleted
    // The entry after the failing slot is neither removed nor freed, so the caller still owns it
    // and b stays in the database.
    EXPECT_EQ(slots[2], found.v[1]);
    // The call freed this entry but could clear only the pointer in slots. The copy in found would
    // dangle, so it is cleared by hand.
    found.v[0] = nullptr;
    EXPECT_EQ(lines("view_tag"), (std::vector<std::string>{"-tag=b;"}));
    // An empty array is a success, and its pointer may then be null.
    EXPECT_EQ(rgy_remove_and_delete_entries(0, nullptr, RGY_DB_VIEW_TAG), 0);
}

TEST_F(Update, ARegisteredViewIsRefusedAndTheLockLeftFree) {
    start();
    const tbs_uuid_t view = uuid_n(0x51);
    const char* attrs[] = {"mode=sync", "ro"};
    ASSERT_EQ(rgy_add_view_object(nullptr, "alice", &view, "vhost", "/views/v1", 2, attrs), 0);
    // Items follow a fixed order that differs from the argument order, and the two attributes are
    // joined by a comma into one value.
    EXPECT_EQ(lines("view_object"),
              (std::vector<std::string>{"-hostname=vhost;-local_path=/views/v1;-owner=alice;"
                                        "-view_uuid=" +
                                        uuid_text(view) + ";-attributes=mode=sync,ro;"}));
    ::testing::internal::CaptureStderr();
    // Only the uuid repeats here, while owner, host and path all differ, so the uuid alone decides
    // that the view exists already.
    EXPECT_EQ(rgy_add_view_object(nullptr, "bob", &view, "other", "/views/v2", 0, nullptr),
              TBS_ST_EEXIST);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lines("view_object").size(), 1u);
    // The refusal comes before anything is sent: the single add counted is that of the first
    // registration.
    EXPECT_EQ(b.calls(P_ADD), 1);
    EXPECT_TRUE(lock_is_free());
    // A qib replica with its family.
    const tbs_uuid_t replica = uuid_n(0x61), family = uuid_n(0x62);
    ASSERT_EQ(rgy_add_qib_object("localhost", &replica, "qhost", "/qibs/q", &family, 0, nullptr),
              0);
    // With an attribute count of 0 the entry has no -attributes item at all, rather than an empty
    // one.
    EXPECT_EQ(
        lines("qib_object"),
        (std::vector<std::string>{"-hostname=qhost;-local_path=/qibs/q;-qib_replica=" +
                                  uuid_text(replica) + ";-qib_family=" + uuid_text(family) + ";"}));
}

TEST_F(Update, AStaleStampStartsTheRegistrationOver) {
    // The broker refuses the first three adds as outdated, so the fourth round goes through: four
    // stamps, four adds, one entry.
    start("reject_adds 3\n");
    const tbs_uuid_t view = uuid_n(0x71);
    ASSERT_EQ(rgy_add_view_object(nullptr, nullptr, &view, "h", "/v", 0, nullptr), 0);
    EXPECT_EQ(b.calls(P_GET_ID), 4);  // a fresh stamp each time
    EXPECT_EQ(b.calls(P_ADD), 4);
    EXPECT_EQ(lines("view_object").size(), 1u);
}

TEST_F(Update, TenStaleStampsGiveUp) {
    // The number of refusals must not fall below RGY_ADD_ATTEMPTS, or the last attempt would
    // succeed and the test would fail.
    start("reject_adds 10\n");
    const tbs_uuid_t view = uuid_n(0x72);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rgy_add_view_object(nullptr, nullptr, &view, "h", "/v", 0, nullptr), RGY_ST_MODIFIED);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string message = "Operation \"rgy_add_entry\" failed";
    ASSERT_NE(err.find(message), std::string::npos) << err;
    // A second search starting just past the first hit must find nothing: the retries stay silent
    // and only the final failure is reported.
    EXPECT_EQ(err.find(message, err.find(message) + 1), std::string::npos) << err;
    EXPECT_EQ(b.calls(P_ADD), RGY_ADD_ATTEMPTS);
    EXPECT_TRUE(lines("view_object").empty());
    EXPECT_TRUE(lock_is_free());
}

TEST_F(Update, AttributeTextsAreJoinedAndCut) {
    start();
    const char* letters[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
    const tbs_uuid_t v1 = uuid_n(0x81), v2 = uuid_n(0x82), v3 = uuid_n(0x83);
    // Arguments given as null leave their items out of the entry, so only path, region, uuid and
    // attributes appear in the first line checked below.
    ASSERT_EQ(rgy_addinfo(RGY_DB_VIEW_OBJECT, nullptr, "r1", RGY_ITEM_VIEW_UUID, &v1, nullptr,
                          nullptr, "/g", nullptr, 0, 11, letters),
              0);
    // Joined, these need 600 + 1 + 600 = 1,201 characters. The cut at 1,023 keeps all of the
    // first, the comma and 1,023 - 601 = 422 characters of the second.
    const std::string a600(600, 'x'), b600(600, 'y');
    const char* long_ones[] = {a600.c_str(), b600.c_str()};
    ASSERT_EQ(rgy_addinfo(RGY_DB_VIEW_OBJECT, nullptr, nullptr, RGY_ITEM_VIEW_UUID, &v2, nullptr,
                          nullptr, nullptr, nullptr, 0, 2, long_ones),
              0);
    // Exactly 1,023 characters stay whole.
    const std::string a511(511, 'p'), b511(511, 'q');
    const char* edge[] = {a511.c_str(), b511.c_str()};
    ASSERT_EQ(rgy_addinfo(RGY_DB_VIEW_OBJECT, nullptr, nullptr, RGY_ITEM_VIEW_UUID, &v3, nullptr,
                          nullptr, nullptr, nullptr, 0, 2, edge),
              0);
    const std::vector<std::string> got = lines("view_object");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "-global_path=/g;-region=r1;-view_uuid=" + uuid_text(v1) +
                          ";-attributes=a,b,c,d,e,f,g,h,i,j,k;");
    EXPECT_EQ(got[1], "-view_uuid=" + uuid_text(v2) + ";-attributes=" + a600 + "," +
                          b600.substr(0, 1023 - 601) + ";");
    EXPECT_EQ(got[2], "-view_uuid=" + uuid_text(v3) + ";-attributes=" + a511 + "," + b511 + ";");
    // A text the entry cannot hold fails the registration at that step.
    const char* bad[] = {"a;b"};
    const tbs_uuid_t v4 = uuid_n(0x84);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rgy_addinfo(RGY_DB_VIEW_OBJECT, nullptr, nullptr, RGY_ITEM_VIEW_UUID, &v4, nullptr,
                          nullptr, nullptr, nullptr, 0, 1, bad),
              TBS_ST_EINVAL);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("rgy_setstring_in_entry"),
              std::string::npos);
    EXPECT_EQ(lines("view_object").size(), 3u);
}

TEST_F(Update, ARegistryThatCannotBeReached) {
    start("registry_status 1029\n");
    rgy_entry* e = nullptr;
    // The broker answers, but its host is no registry server.
    ::testing::internal::CaptureStderr();
    // The host is null here, yet the message checked below names localhost, so the default is
    // filled in before the failure is reported.
    EXPECT_EQ(rgy_create_entry(RGY_DB_VIEW_TAG, nullptr, &e), TBS_ST_ERROR);
    EXPECT_EQ(e, nullptr);
    const tbs_uuid_t view = uuid_n(0x91);
    EXPECT_EQ(rgy_add_view_object("localhost", nullptr, &view, "h", "/v", 0, nullptr),
              TBS_ST_ERROR);
    // One capture spans both calls, so the checks show that each message appeared, not which call
    // wrote it.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Trouble contacting registry on host \"localhost\""), std::string::npos)
        << err;
    EXPECT_NE(err.find("Operation \"rgy_create_entry\" failed"), std::string::npos) << err;
}

}  // namespace

BROKER_ENV_MAIN()

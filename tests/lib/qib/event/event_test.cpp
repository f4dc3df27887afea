// Event records on fixture qibs at feature levels 6, 7 and 8: reads in both
// layouts freed by their owner, id strings at the exact size and one byte
// less, the id-string lookup, the process default, texts moved between
// owners, and combined comments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixture/pending_fakes.h"
#include "fixture/qib_builder.h"
#include "ks/credutl_sid.h"
#include "map/map_fixture.h"
#include "qib/caller.h"
#include "qib/event.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;

// Each TEST_P on this class runs once per entry of the level list instantiated at the end of the
// file, so an expectation that differs between levels has to branch on fl().
class Events : public InfoTest {};

TEST_P(Events, ReadsInTheQibsLayoutFreedByTheirOwner) {
    const tbs_dbid_t main_t = b().brtype("main");
    tbs_dbid_t m = 0;
    // The builder also writes a second dbid to m; the bare event below hangs on that one and has
    // no element.
    const tbs_dbid_t elem = b().element(main_t, 5, "f.c", 0, &m);
    const tbs_dbid_t ev = b().event(elem, elem, 3, 1234, 567, "jdoe", "dev", "made it", "h1");
    const tbs_dbid_t bare = b().event(m, 0, 4, 99, 1, "", "", "");
    open_handle();
    // Area 1: the database's texts, owner 0, freed through the database.
    qib_event_info_t info{};
    // The owner word does not echo the request: asking for the heap gives STG_AREA_NULL here. The
    // record therefore has to go back to event_info_free with its area field as the read left it.
    ASSERT_EQ(event_get_info(h, ev, STG_AREA_HEAP, &info), 0);
    EXPECT_EQ(info.area, STG_AREA_NULL);
    EXPECT_EQ(info.kind, 3);
    EXPECT_EQ(info.time.tv_sec, 1234);
    // 567 was stored, but below level 7 the microseconds read back as 0; the seconds survive at
    // each level.
    EXPECT_EQ(info.time.tv_usec, fl() >= 7 ? 567 : 0);
    EXPECT_STREQ(info.user, "jdoe");
    EXPECT_STREQ(info.group, "dev");
    EXPECT_STREQ(info.fullname, "J. Doe");
    EXPECT_STREQ(info.host, "h1");
    EXPECT_STREQ(info.comment, "made it");
    ASSERT_EQ(event_info_free(h, &info), 0);
    EXPECT_EQ(info.user, nullptr);
    EXPECT_EQ(info.area, STG_AREA_NULL);  // the owner word stays
    // Another area: copies there, owner the area, nothing freed one by one.
    stg_area area = stg_create_area(1024);
    ASSERT_EQ(event_get_info(h, ev, area, &info), 0);
    EXPECT_EQ(info.area, area);
    EXPECT_STREQ(info.comment, "made it");
    // For an area-owned record the free succeeds and changes nothing. The texts stay readable
    // until stg_delete_area, after which pointers into the area must not be used.
    ASSERT_EQ(event_info_free(h, &info), 0);
    EXPECT_STREQ(info.user, "jdoe");  // the area's, untouched
    // Empty texts point at one shared text that no free releases.
    ASSERT_EQ(event_get_info(h, bare, area, &info), 0);
    ASSERT_NE(info.user, nullptr);
    EXPECT_STREQ(info.user, "");
    const char* shared = info.user;
    // Compares addresses on purpose: two separate empty strings would satisfy EXPECT_STREQ but
    // would not show that the text is shared.
    EXPECT_EQ(info.comment, shared);
    // A plain struct copy, so both records hold the same pointers. The realloc then gives only
    // heap a new owner word and keeps the shared pointer instead of allocating a copy of it.
    qib_event_info_t heap = info;
    ASSERT_EQ(event_realloc(h, &heap, STG_AREA_HEAP, 0), 0);
    EXPECT_EQ(heap.area, STG_AREA_HEAP);
    EXPECT_EQ(heap.user, shared);
    ASSERT_EQ(event_info_free(h, &heap), 0);
    // The free clears the pointer even though the text behind it is not released.
    EXPECT_EQ(heap.user, nullptr);
    stg_delete_area(&area);
    // The object and element of an event.
    tbs_dbid_t obj = 0, el = 77;
    ASSERT_EQ(event_get_obj(h, ev, &obj, &el), 0);
    EXPECT_EQ(obj, elem);
    EXPECT_EQ(el, elem);
    // el holds elem from the call before, so the 0 expected below must have been written by this
    // call.
    ASSERT_EQ(event_get_obj(h, bare, &obj, &el), 0);
    EXPECT_EQ(obj, m);
    EXPECT_EQ(el, 0u);
    // A dbid that is no event is reported and fails, leaving nothing.
    capture();
    // info still holds the bare event's texts and obj still holds m, so the null and the 0 checked
    // below show that the failing calls reset their outputs.
    EXPECT_NE(event_get_info(h, 0x7ffffff0, STG_AREA_HEAP, &info), 0);
    EXPECT_NE(event_get_obj(h, 0x7ffffff0, &obj, &el), 0);
    captured();
    EXPECT_EQ(info.user, nullptr);
    EXPECT_EQ(obj, 0u);
    expect_clean();
}

TEST_P(Events, IdStringsBothWays) {
    const tbs_dbid_t main_t = b().brtype("main");
    const tbs_dbid_t elem = b().element(main_t);
    const tbs_dbid_t ev = b().event(elem, elem, 3, 1, 2);
    open_handle();
    const std::string text = std::to_string(ev);
    // The size counts the terminating null: a dbid printed as 123 needs 4 bytes, and a stated size
    // of 3 is refused.
    std::string buf(text.size() + 1, 'x');
    ASSERT_EQ(event_get_idstr(h, ev, static_cast<int>(text.size() + 1), buf.data()), 0);
    EXPECT_STREQ(buf.c_str(), text.c_str());
    capture();
    // Only the stated size shrinks by one; the buffer keeps its full length.
    EXPECT_EQ(event_get_idstr(h, ev, static_cast<int>(text.size()), buf.data()),
              TBS_ST_ENAMETOOLONG);
    captured();
    EXPECT_NE(error_log().find("String buffer too small"), std::string::npos);
    struct row {
        std::string idstr;
        // 1 turns unreadable text into a plain TBS_ST_NOT_FOUND without a message; 0 makes it
        // TBS_ST_ERROR with one. Text that reads as a number but names no event is
        // TBS_ST_NOT_FOUND without a message even at 0.
        int quiet;
        tbs_status_t status;
        tbs_dbid_t want;
        bool message;
    };
    // The row that adds 4294967296 to ev guards against truncation: cut to 32 bits the number
    // would be ev again, and the lookup would wrongly find the event.
    const row rows[] = {
        {text, 0, 0, ev, false},
        {"  " + text, 0, 0, ev, false},
        {text + "abc", 0, 0, ev, false},  // the digits are the number
        {"0", 0, TBS_ST_NOT_FOUND, 0, false},
        {"123456789", 0, TBS_ST_NOT_FOUND, 0, false},   // no such dbid
        {"4294967296", 0, TBS_ST_NOT_FOUND, 0, false},  // above 32 bits
        {std::to_string(4294967296ULL + ev), 0, TBS_ST_NOT_FOUND, 0, false},
        {"-1", 0, TBS_ST_NOT_FOUND, 0, false},
        {std::to_string(elem), 0, TBS_ST_NOT_FOUND, 0, false},  // an object, no event
        {"abc", 1, TBS_ST_NOT_FOUND, 0, false},
        {"abc", 0, TBS_ST_ERROR, 0, true},
        {"", 0, TBS_ST_ERROR, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.idstr);
        // A value that no row wants, so a lookup that fails without writing 0 is noticed.
        tbs_dbid_t got = 77;
        capture();
        EXPECT_EQ(event_lookup_idstr(h, r.idstr.c_str(), r.quiet, &got), r.status);
        const std::string out = captured();
        EXPECT_EQ(got, r.want);
        // Compared in both directions, so a message that appears where none is wanted fails the
        // row too.
        EXPECT_EQ(out.find("Invalid event identifier: \"" + r.idstr + "\"") != std::string::npos,
                  r.message)
            << out;
        expect_clean();
    }
}

// The default is process-wide state that outlives a test. It has to be cleared before the end, or
// the next level's run would fail its first expectation, that no default is set.
TEST_P(Events, TheDefaultIsTheCallersOnlyWhenTheAccessCheckAllows) {
    open_handle();
    qib_event_info_t info{};
    EXPECT_EQ(event_info_get_default(nullptr, STG_AREA_HEAP, &info), TBS_ST_NOT_FOUND);
    ASSERT_EQ(event_info_set_default("first", "g1", "First", "h1", 100), 0);
    // A second set replaces the whole record and does not merge: the null group reads back as
    // null, not as the earlier "g1".
    ASSERT_EQ(event_info_set_default("second", nullptr, nullptr, "h2", 200), 0);
    ASSERT_EQ(event_info_get_default(nullptr, STG_AREA_HEAP, &info), 0);
    EXPECT_STREQ(info.user, "second");
    EXPECT_EQ(info.group, nullptr);
    EXPECT_STREQ(info.host, "h2");
    EXPECT_EQ(info.time.tv_sec, 200);
    EXPECT_EQ(info.area, STG_AREA_HEAP);
    ASSERT_EQ(event_info_free(h, &info), 0);
    // With a qib handle the access check decides: a caller neither
    // privileged nor the qib's owner is refused and the record is left
    // untouched; a privileged caller gets the default.
    h->owner_sid.user_sid = credutl_uid_to_sid(4711);
    // Owner 4711 and caller 4712 differ in both user and group, so neither can make the caller
    // pass as the owner.
    h->owner_sid.group_sid = credutl_gid_to_sid(4711);
    qib_event_info_t untouched{};
    untouched.kind = 9;
    {
        qib_caller_t other = map_test::caller_of(4712, 4712);
        qib_caller_scope scope(&other);
        capture();
        EXPECT_EQ(event_info_get_default(h, STG_AREA_HEAP, &untouched), TBS_ST_ERROR);
        // A default is set at this point, so a refusal ends the call with an error; it does not
        // fall back to the process's own names.
        EXPECT_EQ(event_info_get_def_or_curr(h, STG_AREA_HEAP, &untouched), TBS_ST_ERROR);
        const std::string out = captured();
        EXPECT_NE(out.find("No permission to update QIB with artificial identity and date."),
                  std::string::npos)
            << out;
    }
    EXPECT_EQ(untouched.kind, 9);
    EXPECT_EQ(untouched.user, nullptr);
    {
        qib_caller_t root = map_test::caller_of(0, 0, 1, 1);
        qib_caller_scope scope(&root);
        ASSERT_EQ(event_info_get_default(h, STG_AREA_HEAP, &info), 0);
        EXPECT_STREQ(info.user, "second");
        ASSERT_EQ(event_info_free(h, &info), 0);
    }
    ASSERT_EQ(event_info_clear_default(), 0);
    // Clearing when nothing is set succeeds as well.
    ASSERT_EQ(event_info_clear_default(), 0);
    // Without a default: the process's own names and this host's time.
    stg_area area = stg_create_area(512);
    ASSERT_EQ(event_info_get_def_or_curr(nullptr, area, &info), 0);
    EXPECT_EQ(info.area, area);
    EXPECT_NE(info.host, nullptr);
    // Far above the stamps 100 and 200 set earlier, so a leftover default cannot pass for the
    // clock.
    EXPECT_GT(info.time.tv_sec, 1000000000);
    EXPECT_EQ(info.comment, nullptr);
    stg_delete_area(&area);
    capture();
    // The user name is required, whereas a null group and full name were accepted above.
    EXPECT_EQ(event_info_set_default(nullptr, "g", "f", "h", 1), TBS_ST_ERROR);
    // Neither the null area nor the decoded owner word is accepted as the target of a move.
    EXPECT_EQ(event_realloc(h, &info, STG_AREA_NULL, 1), TBS_ST_ERROR);
    EXPECT_EQ(event_realloc(h, &info, QIB_EVENT_AREA_DECODED, 1), TBS_ST_ERROR);
    captured();
    expect_clean();
}

TEST_P(Events, ADecodedRecordIsNeverFreedByTheLibrary) {
    open_handle();
    // What the decoder hands over: its own allocations, its owner word.
    char user[] = "u", comment[] = "c";
    qib_event_info_t decoded{};
    decoded.area = QIB_EVENT_AREA_DECODED;
    decoded.user = user;
    decoded.comment = comment;
    ASSERT_EQ(event_info_free(h, &decoded), 0);
    // The pointer is not even cleared, unlike in a record whose texts the library releases.
    EXPECT_EQ(decoded.user, user);
    // The move copies the texts to the heap and changes the owner word, so the next free does
    // release them; the different address below proves the copy.
    ASSERT_EQ(event_realloc(h, &decoded, STG_AREA_HEAP, 1), 0);
    EXPECT_EQ(decoded.area, STG_AREA_HEAP);
    EXPECT_STREQ(decoded.user, "u");
    EXPECT_NE(decoded.user, user);
    ASSERT_EQ(event_info_free(h, &decoded), 0);
    expect_clean();
}

TEST(EventComments, CombinedAsTheTableSays) {
    struct row {
        const char* old_c;
        const char* new_c;
        int mode;
        const char* want;  // null: none
    };
    // Mode 1 puts the new comment after the old, mode 2 before it, and mode 3 keeps only the new
    // one. Each comment first loses at most one trailing newline, and one that is then empty
    // counts as absent. "a\n\n" with "" thus gives "a\n", and "\n" with "" gives no comment at
    // all.
    const row rows[] = {
        {"old", "new", 1, "old\nnew"},
        {"old\n", "new", 1, "old\nnew"},
        {"old", "", 1, "old"},
        {"old\n", nullptr, 1, "old"},
        {nullptr, "new\n", 1, "new"},
        {nullptr, nullptr, 1, nullptr},
        {"old", "new", 2, "new\nold"},
        {"old", "new\n", 2, "new\nold"},
        {"", "new", 2, "new"},
        {"old", "new", 3, "new"},
        {"old", "", 3, nullptr},
        {"old", nullptr, 3, nullptr},
        {"\n", "", 1, nullptr},
        {"", "\n", 2, nullptr},
        {"", "\n", 3, nullptr},
        {"a\n\n", "", 1, "a\n"},
    };
    for (const row& r : rows) {
        // Null comments are replaced here because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(r.old_c ? r.old_c : "(none)") + "|" +
                     (r.new_c ? r.new_c : "(none)") + "|" + std::to_string(r.mode));
        // Starts as a non-null junk pointer, so a null result must really be written. The ASSERT
        // below leaves the test before stg_free could see the junk.
        char* out = reinterpret_cast<char*>(1);
        ASSERT_EQ(event_combine_comments(r.old_c, r.new_c, r.mode, STG_AREA_HEAP, &out), 0);
        if (r.want == nullptr) {
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out, r.want);
        }
        stg_free(out);
    }
    char* out = nullptr;
    db_test::output_capture cap;
    // Modes just outside 1 to 3, then a null area and a null result pointer, are errors.
    EXPECT_EQ(event_combine_comments("a", "b", 0, STG_AREA_HEAP, &out), TBS_ST_ERROR);
    EXPECT_EQ(event_combine_comments("a", "b", 4, STG_AREA_HEAP, &out), TBS_ST_ERROR);
    EXPECT_EQ(event_combine_comments("a", "b", 1, STG_AREA_NULL, &out), TBS_ST_ERROR);
    EXPECT_EQ(event_combine_comments("a", "b", 1, STG_AREA_HEAP, nullptr), TBS_ST_ERROR);
    cap.finish();
}

TEST(EventIds, ReadAsPercentLuReadsThem) {
    struct row {
        const char* text;
        event_idstr_read result;
        tbs_dbid_t dbid;
    };
    // A sign is accepted and the value is then judged as unsigned: "-0" is still 0, while "-1"
    // becomes a huge number and so counts as too big. Whatever follows the digits is ignored, and
    // without digits the result is none.
    const row rows[] = {
        {"12", event_idstr_read::number, 12},
        {" \t12x", event_idstr_read::number, 12},
        {"+7", event_idstr_read::number, 7},
        {"0", event_idstr_read::number, 0},
        {"-0", event_idstr_read::number, 0},
        {"4294967295", event_idstr_read::number, 4294967295u},
        {"4294967296", event_idstr_read::too_big, 0},
        {"99999999999999999999999", event_idstr_read::too_big, 0},
        {"-1", event_idstr_read::too_big, 0},
        {"", event_idstr_read::none, 0},
        {"-", event_idstr_read::none, 0},
        {"x1", event_idstr_read::none, 0},
        {nullptr, event_idstr_read::none, 0},
    };
    for (const row& r : rows) {
        // The reader has to store 0 for each result other than number, which a leftover 77 would
        // reveal.
        tbs_dbid_t d = 77;
        EXPECT_EQ(event_read_idstr(r.text, &d), r.result) << (r.text ? r.text : "(null)");
        EXPECT_EQ(d, r.dbid) << (r.text ? r.text : "(null)");
    }
}

// GoogleTest runs a TEST_P only through an instantiation, so without this line none of the Events
// tests would execute.
INSTANTIATE_TEST_SUITE_P(Levels, Events, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

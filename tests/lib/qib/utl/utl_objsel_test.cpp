// Object selectors, path joins, view identities, unique tags under a clock
// the tests set, view tags and uuids against the stand-in broker's registry,
// and selector kinds in qibs below and from feature level 7.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/db_meta.h"
#include "db/db_obj.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_prop.h"
#include "map/map_fixture.h"
#include "qib/map_db.h"
#include "qib/utl.h"

namespace {

using namespace map_test;

// Tests of the texts alone: a host layout of their own catches the
// internal errors' log.
class UtlText : public ::testing::Test {
protected:
    db_test::environment env;
    // Reads the log file afresh at each call, so a check sees everything logged so far in the
    // test. Since gtest builds a new fixture object for each test, messages from one test don't
    // reach the next.
    std::string error_log() const { return db_test::slurp(env.error_log()); }
};

struct parse_case {
    const char* text;
    // An input, unlike the fields below it, which are expected results. It is the kind reported
    // when the text has no known prefix, and it then also decides whether an "@" splits off a qib.
    std::int32_t default_kind;
    std::int32_t kind;
    const char* name;
    const char* qib;
};

TEST_F(UtlText, ParseSelectors) {
    // A 300-character word before the ":" is no known kind, so it has to stay in the name. The
    // whole text is 307 characters, and without "@q" the expected name is 305. Both strings must
    // outlive the table, which keeps only their c_str() pointers.
    const std::string long_prefix = std::string(300, 'x') + ":rest@q";
    const std::string long_name = long_prefix.substr(0, long_prefix.size() - 2);
    // An unknown prefix stays part of the name, and matching is exact as to case and blanks. Most
    // kinds split at the first "@", so "REL@a@b" gives "REL" and "a@b". Kind 5 keeps its whole
    // text as the name and reports what follows the second "@" as the qib as well.
    const parse_case cases[] = {
        {"brtype:main@/store/src", 9, 8, "main", "/store/src"},
        {"main", 9, 9, "main", ""},
        {"qib:/store/src@x", 9, 4, "/store/src@x", ""},
        {"hlink:merge@123@/store/src", 9, 5, "merge@123@/store/src", "/store/src"},
        {"hlink:merge@123", 9, 5, "merge@123", ""},
        {"hlink:merge", 9, 5, "merge", ""},
        {"merge@123@/s", 5, 5, "merge@123@/s", "/s"},
        {"c:\\dir", 9, 9, "c:\\dir", ""},
        {"c:\\dir@q", 9, 9, "c:\\dir", "q"},
        {"main@q", 0, 0, "main@q", ""},  // no qib suffix for kinds 0, 1 and 4
        {"main@q", 1, 1, "main@q", ""},
        {"main@q", 4, 4, "main@q", ""},
        {"lbtype:REL@a@b", 9, 11, "REL", "a@b"},
        {"lbtype:", 9, 11, "", ""},
        {"lbtype:@q", 9, 11, "", "q"},
        {"main@", 9, 9, "main", ""},
        {":x", 9, 9, ":x", ""},
        {"BRTYPE:main", 9, 9, "BRTYPE:main", ""},
        {"brtype :main", 9, 9, "brtype :main", ""},
        {"brtype:a:b", 9, 8, "a:b", ""},  // the first ":" only
        {"oid:12.34@/q", 9, 2, "12.34", "/q"},
        {"login:jo@/q", 0, 25, "jo", "/q"},
        {"", 9, 9, "", ""},
        {long_prefix.c_str(), 7, 7, long_name.c_str(), "q"},
    };
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::int32_t kind = -1;
        char name[512], qib[64];
        // Must be an ASSERT: the two buffers start uninitialised and a refused parse leaves them
        // so, which would make the string comparisons below read garbage.
        ASSERT_EQ(
            utl_parse_objsel(c.text, c.default_kind, &kind, sizeof name, name, sizeof qib, qib), 0);
        EXPECT_EQ(kind, c.kind);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(qib, c.qib);
    }
}

TEST_F(UtlText, ParseRefusesWhatDoesNotFitAndWritesNothing) {
    struct c {
        const char* text;
        std::size_t name_size, qib_size;
        int status;
    };
    // Sizes count the terminating zero: "main" needs 5 bytes and "q" needs 2. A hyperlink's qib is
    // needed twice, once inside the name "a@b@cd" (6 + 1 = 7) and once alone as "cd" (2 + 1 = 3).
    const c cases[] = {
        {"brtype:main@q", 5, 2, 0},                               // both exactly fit
        {"brtype:main@q", 4, 2, 1084},                            // the name's first size too small
        {"brtype:main@q", 5, 1, 1084}, {"brtype:main", 5, 1, 0},  // an empty qib text fits one byte
        {"brtype:main", 5, 0, 1084},   {"hlink:a@b@cd", 7, 3, 0}, {"hlink:a@b@cd", 6, 3, 1084},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(std::string(k.text) + " " + std::to_string(k.name_size) + "/" +
                     std::to_string(k.qib_size));
        std::int32_t kind = -1;
        char name[16], qib[16];
        // The filler makes a partial write visible. Both buffers are larger than the sizes passed,
        // so the checks below also see bytes beyond the stated size.
        std::memset(name, '#', sizeof name);
        std::memset(qib, '#', sizeof qib);
        EXPECT_EQ(utl_parse_objsel(k.text, 9, &kind, k.name_size, name, k.qib_size, qib), k.status);
        // Only refusals are examined here: neither the kind nor either buffer may change, even
        // when just one of the two texts is too long. What a successful parse writes is the
        // subject of ParseSelectors.
        if (k.status != 0) {
            EXPECT_EQ(kind, -1);
            for (char ch : name) EXPECT_EQ(ch, '#');
            for (char ch : qib) EXPECT_EQ(ch, '#');
        }
    }
    std::int32_t kind = 0;
    char buf[8];
    // A null argument has its own status, 1072, distinct from the 1084 of a buffer that is too
    // small, and it is logged under the function's name.
    EXPECT_EQ(utl_parse_objsel(nullptr, 9, &kind, 8, buf, 8, buf), 1072);
    EXPECT_EQ(utl_parse_objsel("x", 9, &kind, 8, nullptr, 8, buf), 1072);
    EXPECT_NE(error_log().find("Invalid input arguments to \"utl_parse_objsel\"."),
              std::string::npos);
}

TEST_F(UtlText, MakeSelectors) {
    struct c {
        std::int32_t kind;
        const char* name;
        const char* qib;
        std::size_t size;
        const char* text;
    };
    // A null qib leaves out the "@", while an empty one still writes it. Kind 0 has no prefix,
    // kind 4 drops the qib, and a kind without a prefix word is spelled out in the text. With size
    // 8 the result is cut to 7 characters, "brtype:", and with size 1 only the terminator fits.
    const c cases[] = {
        {8, "main", "/store/src", 64, "brtype:main@/store/src"},
        {0, "x", "q", 64, "x@q"},
        {4, "/store/src", "q", 64, "qib:/store/src"},
        {8, "main", nullptr, 64, "brtype:main"},
        {8, "main", "", 64, "brtype:main@"},
        {5, "merge@123@/s", nullptr, 64, "hlink:merge@123@/s"},
        {1, "x", nullptr, 64, "**unknown object selector kind (1)**:x"},
        {8, "main", "/store/src", 8, "brtype:"},
        {8, "main", "/store/src", 1, ""},
        {0, nullptr, nullptr, 64, ""},
    };
    for (const c& k : cases) {
        char buf[64];
        std::memset(buf, '#', sizeof buf);
        utl_create_objsel(k.kind, k.name, k.qib, k.size, buf);
        EXPECT_STREQ(buf, k.text) << k.kind << " " << k.size;
        // Nothing at or past the stated size may be touched: 56 bytes are checked for size 8 and
        // 63 for size 1. For size 64 the loop has nothing to do.
        for (std::size_t i = k.size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#');
    }
    // With size zero there is no room even for a terminator, so the single byte has to survive.
    char untouched = '#';
    utl_create_objsel(8, "main", "q", 0, &untouched);
    EXPECT_EQ(untouched, '#');
}

// A selector made for a kind parses back to the kind, the name and the qib
// (the qib kind has no qib text; a hyperlink's name carries its own "@").
TEST_F(UtlText, MadeSelectorsParseBack) {
    for (std::int32_t kind = 2; kind <= 45; ++kind) {
        // Kinds 4 and 5 can't meet the common expectations below: the first loses its qib text,
        // and the second reports the qib as part of its name.
        if (kind == 4 || kind == 5 || kind == 15 || kind == 16) continue;
        char text[256], name[64], qib[64];
        utl_create_objsel(kind, "some name", "/vobs/q", sizeof text, text);
        std::int32_t back = 0;
        // The default kind 0 lies outside the loop's range, so getting the kind back proves that
        // the prefix was recognised and not merely defaulted.
        ASSERT_EQ(utl_parse_objsel(text, 0, &back, sizeof name, name, sizeof qib, qib), 0) << text;
        EXPECT_EQ(back, kind) << text;
        EXPECT_STREQ(name, "some name") << text;
        EXPECT_STREQ(qib, "/vobs/q") << text;
    }
    char text[256], name[64], qib[64];
    std::int32_t back = 0;
    // Giving the qib both in the name and as an argument writes it twice. The parser takes
    // everything after the second "@" as the qib, so the doubled text comes back in both results.
    utl_create_objsel(5, "merge@17@/vobs/q", "/vobs/q", sizeof text, text);
    ASSERT_EQ(utl_parse_objsel(text, 0, &back, sizeof name, name, sizeof qib, qib), 0);
    EXPECT_EQ(back, 5);
    EXPECT_STREQ(name, "merge@17@/vobs/q@/vobs/q");
    EXPECT_STREQ(qib, "/vobs/q@/vobs/q");
}

TEST_F(UtlText, JoinPaths) {
    char buf[8];
    EXPECT_EQ(utl_concat_pname("/a", "bc", sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "/a/bc");
    EXPECT_EQ(utl_concat_pname("/ab", "cde", sizeof buf, buf), 0);  // 7 bytes and the end
    EXPECT_STREQ(buf, "/ab/cde");
    // The separator is written even after an empty first part.
    EXPECT_EQ(utl_concat_pname("", "x", sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "/x");
    // Has to come before the first failing call, because the log only grows during the test.
    EXPECT_EQ(error_log(), "");
    // "/ab/cdef" needs 9 bytes with its end. The buffer last held "/x", so the 7 characters found
    // afterwards come from this call: unlike the parser, the join writes what fits and still
    // reports 1084.
    EXPECT_EQ(utl_concat_pname("/ab", "cdef", sizeof buf, buf), 1084);
    EXPECT_STREQ(buf, "/ab/cde");  // cut
    EXPECT_NE(error_log().find("String buffer too small."), std::string::npos);
    EXPECT_EQ(utl_concat_pname(nullptr, "x", sizeof buf, buf), 1072);
}

TEST_F(UtlText, ViewIdentities) {
    tbs_uuid_t u{};
    ASSERT_EQ(tbs_str_to_uuid("01020304.05060708.090a.0b:0c:0d:0e:0f:10", &u), 0);
    char u_text[TBS_UUID_STR_SIZE];
    tbs_uuid_to_str(&u, u_text);
    const tbs_uuid_t nil{};
    // Together with the ":" these make 1201 characters, more than the 1023 an identity may have.
    // The expected text is 600 "h", the colon and 422 "p", with status 0, although the 2048-byte
    // buffer could hold it all.
    const std::string long_host(600, 'h'), long_path(600, 'p');
    struct c {
        const char *tag, *host, *path;
        const tbs_uuid_t* uuid;
        std::string id;
    };
    // The first usable source wins: the tag, then host and path, then the path alone, then the
    // uuid. Empty texts count as absent and so does a nil uuid. With nothing usable the identity
    // is empty, which is still a success.
    const c cases[] = {
        {"v1", "h", "/p", &u, "v1"},
        {"", "h", "/p", &u, "h:/p"},
        {nullptr, nullptr, "/p", &u, "/p"},
        {nullptr, "h", "", &u, u_text},  // a host without a path is no identity
        {nullptr, "h", nullptr, nullptr, ""},
        {nullptr, nullptr, nullptr, &nil, ""},
        {"", "", "", nullptr, ""},
        {nullptr, long_host.c_str(), long_path.c_str(), nullptr,
         (long_host + ":" + long_path).substr(0, 1023)},
    };
    for (const c& k : cases) {
        char buf[2048];
        EXPECT_EQ(utl_view_info_to_view_id(k.tag, k.host, k.path, k.uuid, sizeof buf, buf), 0);
        EXPECT_EQ(std::string(buf), k.id);
    }
    // "v123" needs 5 bytes and is cut to "v12" with a failure. The same three characters given as
    // the tag fit exactly and succeed.
    char small[4];
    EXPECT_EQ(utl_view_info_to_view_id("v123", nullptr, nullptr, nullptr, sizeof small, small),
              1084);
    EXPECT_STREQ(small, "v12");
    EXPECT_NE(error_log().find("String buffer too small."), std::string::npos);
    EXPECT_EQ(utl_view_info_to_view_id("v12", nullptr, nullptr, nullptr, sizeof small, small), 0);
}

// ---- Unique tags --------------------------------------------------------------------

struct timeval fake_now {};
// A plain function has no state of its own, so the time travels through fake_now, which a test
// must set before it asks for a tag.
void fake_clock(struct timeval* now) {
    *now = fake_now;
}

class UtlTag : public UtlText {
protected:
    void SetUp() override { utl_set_clock_for_test(fake_clock); }
    // Takes the fake clock out again, so that tests running later in this process don't get a
    // frozen time.
    void TearDown() override { utl_set_clock_for_test(nullptr); }
    // Four bytes are exactly the dash, two digits and the terminator. The status is checked with
    // EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
    std::string tag(long sec, long usec, int offset) {
        fake_now.tv_sec = sec;
        fake_now.tv_usec = usec;
        char buf[4] = {'#', '#', '#', '#'};
        EXPECT_EQ(utl_make_unique_tag(offset, sizeof buf, buf), 0);
        return std::string(buf);
    }
};

TEST_F(UtlTag, DigitsOfTheTimeAndTheOffset) {
    struct c {
        long sec, usec;
        int offset;
        const char* tag;
    };
    // A tag is (16 * seconds + (microseconds >> 16) + offset) mod 1296, written as two base-36
    // digits. An offset of -1 at time zero wraps round to 1295, "zz", and gives no negative digit.
    const c cases[] = {
        {0, 0, 0, "-00"},      {0, 65535, 0, "-00"},  // the same 65536 microseconds
        {0, 65536, 0, "-01"},                         // bits 16 to 19 of the microseconds
        {0, 999999, 0, "-0f"},                        // 999999 >> 16 = 15
        {1, 0, 0, "-0g"},                             // 16 a second
        {2, 131072, 1, "-0z"},                        // 32 + 2 + 1 = 35
        {2, 131072, 2, "-10"}, {1000, 0, 0, "-cg"},   // 16000 mod 1296 = 448 = 12 * 36 + 16
        {81, 0, 0, "-00"},                            // 1296 ticks: the tags come round
        {0, 0, 1295, "-zz"},   {0, 0, 1296, "-00"},  {0, 0, -1, "-zz"},
    };
    for (const c& k : cases)
        EXPECT_EQ(tag(k.sec, k.usec, k.offset), k.tag)
            << k.sec << "s " << k.usec << "us +" << k.offset;
    // Tags repeat after 81 seconds, whatever the time.
    for (long s : {5L, 777L, 1700000000L}) {
        // 81 seconds add 16 * 81 = 1296 ticks, one full round. 80 seconds add 1280, which leaves
        // the tag 16 short of where it began.
        EXPECT_EQ(tag(s, 300000, 7), tag(s + 81, 300000, 7)) << s;
        EXPECT_NE(tag(s, 300000, 7), tag(s + 80, 300000, 7)) << s;
    }
}

TEST_F(UtlTag, OffsetsGiveEveryTagOnce) {
    // The clock stands still throughout, so only the offset varies. The set drops duplicates, so
    // its size shows whether all 36 * 36 = 1296 tags were reached.
    std::set<std::string> tags;
    for (int offset = 0; offset < UTL_UNIQUE_TAGS; ++offset)
        tags.insert(tag(1700000000, 0, offset));
    EXPECT_EQ(tags.size(), 1296u);
    for (const std::string& t : tags) {
        // Must stop the test on a wrong length, since the lines below index into the tag.
        ASSERT_EQ(t.size(), 3u);
        EXPECT_EQ(t[0], '-');
        for (char ch : t.substr(1))
            EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z'));
    }
}

TEST_F(UtlTag, ABufferOfFewerThanFourBytes) {
    // Sets the clock directly, as the tag() helper expects success with a full buffer. The
    // complete tag at this time is "-cg", and three bytes hold "-c" and the terminator.
    fake_now = {1000, 0};
    char buf[3] = {'#', '#', '#'};
    EXPECT_EQ(utl_make_unique_tag(0, sizeof buf, buf), 1084);
    EXPECT_STREQ(buf, "-c");
    EXPECT_NE(error_log().find("String buffer too small."), std::string::npos);
    char none = '#';
    EXPECT_EQ(utl_make_unique_tag(0, 0, &none), 1084);
    EXPECT_EQ(none, '#');
}

// ---- View tags and uuids in the registry ----------------------------------------------

class UtlRegistry : public MapTest {
protected:
    void SetUp() override {
        MapTest::SetUp();
        // A skip in the base class returns only from the base's own SetUp, so it has to be noticed
        // here before anything is seeded.
        if (IsSkipped()) return;
        v1 = uuid_n(0x7001);
        v2 = uuid_n(0x7002);
        // The two tags differ in region: v1 is in r1, where the lookups below find it, and v2 is
        // in r2, where they don't.
        ASSERT_TRUE(broker_env::seed(test_name, "registry/view_tag",
                                     "-tag=v1;-view_uuid=" + text(v1) + ";-region=r1;\n" +
                                         "-tag=v2;-view_uuid=" + text(v2) + ";-region=r2;\n"));
        start_registry({}, {});
    }
    tbs_uuid_t v1{}, v2{};
};

TEST_F(UtlRegistry, TagToUuid) {
    tbs_uuid_t u{};
    EXPECT_EQ(utl_view_tag_to_viewuuid("v1", &u), 0);
    EXPECT_TRUE(tbs_uuid_eq(&u, &v1));
    capture();
    // v2 is registered in another region.
    EXPECT_EQ(utl_view_tag_to_viewuuid("v2", &u), 1001);
    EXPECT_EQ(utl_view_tag_to_viewuuid("nosuch", &u), 1001);
    const std::string out = captured();
    EXPECT_NE(out.find("Error: Unable to determine view uuid for view tag \"v2\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Unable to determine view uuid for view tag \"nosuch\""), std::string::npos);
}

TEST_F(UtlRegistry, UuidToTag) {
    char buf[64];
    EXPECT_EQ(utl_view_uuid_to_tag(&v1, nullptr, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "v1");
    // Not in this region, or nowhere: the text that says so, and success.
    for (const tbs_uuid_t& u : {v2, uuid_n(0x7777)}) {
        // Overwrites the previous answer. Otherwise the second round would pass even if the call
        // wrote nothing.
        std::strcpy(buf, "old");
        EXPECT_EQ(utl_view_uuid_to_tag(&u, nullptr, sizeof buf, buf), 0);
        EXPECT_STREQ(buf, "<no-tag-in-region>");
    }
    // The registry's own failure comes back unchanged.
    char small[2];
    // "v1" needs 3 bytes. The status is the registry's 1072, not the 1084 that the text functions
    // above give for a short buffer.
    EXPECT_EQ(utl_view_uuid_to_tag(&v1, nullptr, sizeof small, small), 1072);
}

TEST_F(UtlRegistry, NoRegion) {
    // The file has to be gone before the bindings are reset, so that the next lookup binds anew
    // and finds no region. Both calls then fail for v1, which the other tests resolve. For the
    // uuid this differs from a missing tag, which is reported as a success with a placeholder
    // text.
    ASSERT_EQ(std::remove((env->hostdata + "/config/" + RGY_REGION_CONF).c_str()), 0);
    rgy_reset_bindings_for_test();
    tbs_uuid_t u{};
    char buf[64];
    capture();
    EXPECT_EQ(utl_view_tag_to_viewuuid("v1", &u), 1001);
    EXPECT_EQ(utl_view_uuid_to_tag(&v1, nullptr, sizeof buf, buf), 1001);
    const std::string out = captured();
    EXPECT_NE(out.find("Error: Unable to determine registry region - "), std::string::npos) << out;
    EXPECT_NE(out.find("Error: Attempt to get host's network region failed: "), std::string::npos)
        << out;
}

// ---- Selector kinds in a qib ---------------------------------------------------------

class UtlInQib : public MapTest, public ::testing::WithParamInterface<int> {
protected:
    // The repository object's flags are read (with the feature level) only
    // when they say they are valid.
    static constexpr std::uint32_t repo_flags_valid = 0x40000;
    void SetUp() override {
        MapTest::SetUp();
        if (IsSkipped()) return;
        const std::int32_t level = GetParam();
        // The qib is first filled through the database layer, then closed and opened again through
        // the registry and the map layer, which gives the handle under test.
        q = std::make_unique<db_test::qib>(*env);
        // The repository object, and its feature level as an attribute.
        ASSERT_EQ(db_start_trans(q->h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
        tbs_oid_t oid = uuid_n(0x900);
        tbs_dbid_t repo = 0;
        ASSERT_EQ(db_obj_create(q->h, &oid, 1, "repo", 0, 0, nullptr, &repo), DB_OK);
        ASSERT_EQ(db_set_wk_obj(q->h, 1, repo), DB_OK);
        ASSERT_EQ(db_obj_set_info(q->h, repo, repo_flags_valid), DB_OK);
        // At level 1 no attribute is created at all, so that instance covers a qib without a
        // recorded feature level.
        if (level > 1) {
            oid = uuid_n(0x901);
            tbs_dbid_t fl = 0;
            ASSERT_EQ(db_obj_create(q->h, &oid, 15, "FeatureLevel", 0, 0, nullptr, &fl), DB_OK);
            ASSERT_EQ(db_attr_type_set_info(q->h, fl, 1, 0), DB_OK);
            ASSERT_EQ(db_set_wk_obj(q->h, 70, fl), DB_OK);
            ASSERT_EQ(db_ob_raise_feature_level(q->h, level), DB_OK);
        }
        ASSERT_EQ(db_end_trans(q->h), DB_OK);
        // The transaction has ended by now, and the database is closed before the map layer opens
        // the same storage.
        q->close();
        tbs_uuid_t replica{};
        ASSERT_EQ(tbs_str_to_uuid(q->uuid_text.c_str(), &replica), 0);
        const tbs_oid_t qib_oid = uuid_n(0x100);
        start_registry({{replica, qib_oid, "localhost", q->storage}}, {});
        ASSERT_EQ(map_long_register_replica(&replica, &qib_oid, nullptr, q->storage.c_str(),
                                            "localhost", q->storage.c_str(), 1, 1, &h),
                  0);
    }
    void TearDown() override {
        // The handle is still null when SetUp was skipped or stopped early. It is closed before
        // the qib object goes, and the base class comes last because the qib was built on its
        // environment.
        if (h != nullptr) map_db_close_qib(&h);
        q.reset();
        MapTest::TearDown();
    }
    std::unique_ptr<db_test::qib> q;
    qibinfo* h = nullptr;
};

TEST_P(UtlInQib, ChangeManagementKindsByFeatureLevel) {
    const std::int32_t level = GetParam();
    struct c {
        std::int32_t kind;
        qib_mtype_t below_7, from_7;
    };
    // From level 7 on, most kinds that shared metatype 28 get one of their own, while 37 keeps it,
    // and 23 and 39 move together from 33 to 41. Kinds 25 and 99 give metatype 0 with a successful
    // status, so a caller has to check the metatype too.
    const c cases[] = {
        {18, 28, 38}, {34, 28, 36}, {35, 28, 37}, {36, 28, 39}, {37, 28, 28},
        {38, 28, 35}, {23, 33, 41}, {39, 33, 41}, {8, 14, 14},  {27, 5, 5},
        {25, 0, 0},   {45, 44, 44}, {99, 0, 0},
    };
    for (const c& k : cases) {
        // Starts at -1 so that an expected 0 proves the call wrote it.
        qib_mtype_t m = -1;
        EXPECT_EQ(utl_objsel_kind_to_mtype_in_qib(h, k.kind, &m), 0) << k.kind;
        EXPECT_EQ(m, level >= 7 ? k.from_7 : k.below_7) << k.kind;
    }
    // The calls above ran without a caller's transaction, so whatever they opened to read the
    // level must be closed again.
    EXPECT_EQ(map_db_trans_in_progress(h), 0);
    // Inside the caller's transaction: nested, and the caller's stays open.
    db_handle* dbh = nullptr;
    ASSERT_EQ(map_db_start_trans(h, DB_AREA_OBJECTS, 1, &dbh), 0);
    qib_mtype_t m = -1;
    // Kind 36 is used because its answer depends on the level, so the right metatype shows that
    // the level could be read inside the open transaction.
    EXPECT_EQ(utl_objsel_kind_to_mtype_in_qib(h, 36, &m), 0);
    EXPECT_EQ(m, level >= 7 ? 39 : 28);
    EXPECT_NE(map_db_trans_in_progress(h), 0);
    EXPECT_EQ(map_db_end_trans(h, &dbh), 0);
}

// 6 and 7 sit on either side of the change, 1 has no level attribute, and 8 shows that the newer
// mapping holds above 7 too.
INSTANTIATE_TEST_SUITE_P(Levels, UtlInQib, ::testing::Values(1, 6, 7, 8));

class UtlNoQib : public MapTest {};

TEST_F(UtlNoQib, ABadHandleFailsWithNoMetatype) {
    qib_mtype_t m = -1;
    EXPECT_EQ(utl_objsel_kind_to_mtype_in_qib(nullptr, 36, &m), 1001);
    // The result is reset to 0 on failure, unlike the parser, which leaves its outputs as they
    // were.
    EXPECT_EQ(m, 0);
    EXPECT_NE(error_log().find("Null QIB handle passed to libqib routine."), std::string::npos);
}

}  // namespace

BROKER_ENV_MAIN()

// The qib of a pathname of the view namespace, from the tags of the stand-in
// broker's registry: the longest tag that is a prefix in whole components,
// the qib's registry names and the rest of the pathname below its tag.
#include <gtest/gtest.h>

#include <string>

#include "map/map_fixture.h"
#include "qib/qib_tools.h"
#include "tbs/status.h"

namespace {

using namespace map_test;

// Two qibs, the second's tag inside the first's and a third whose tag
// starts with the first's by characters only; a fourth tagged in another
// region.
const tbs_uuid_t rep_ab = uuid_n(1);
const tbs_uuid_t rep_abc = uuid_n(2);
const tbs_uuid_t rep_abx = uuid_n(3);
const tbs_uuid_t rep_far = uuid_n(4);
const replica_entry obj_ab = {rep_ab, uuid_n(0x101), "localhost", "/stg/ab"};
const replica_entry obj_abc = {rep_abc, uuid_n(0x102), "hostc", "/stg/abc"};
const replica_entry obj_abx = {rep_abx, uuid_n(0x103), "localhost", "/stg/abx"};
const replica_entry obj_far = {rep_far, uuid_n(0x104), "localhost", "/stg/far"};

class LookupQibPrefix : public MapTest {
protected:
    void start() {
        tag_entry c = tagged(rep_abc, "/a/b/c/d", "/net/stg/abc");
        c.host = "hostc";
        start_registry({obj_ab, obj_abc, obj_abx, obj_far},
                       {tagged(rep_ab, "/a/b", "/net/stg/ab"), c,
                        tagged(rep_abx, "/a/bc", "/net/stg/abx"),
                        tagged(rep_far, "/far", "/net/stg/far", "r2")});
    }

    struct answer {
        tbs_status_t st = -1;
        tbs_uuid_t replica{};
        char host[256] = "x";
        char local[1024] = "x";
        char global[1024] = "x";
        char rest[1024] = "x";
    };
    static answer lookup(const char* path, int rest_size = 1024) {
        answer a;
        a.st = qib_utl_lookup_qib_prefix(path, &a.replica, sizeof a.host, a.host, sizeof a.local,
                                         a.local, sizeof a.global, a.global, rest_size, a.rest);
        return a;
    }
};

TEST_F(LookupQibPrefix, TheLongestTagInWholeComponentsHoldsThePathname) {
    start();
    struct row {
        const char* path;
        const tbs_uuid_t* replica;
        const char* host;
        const char* local;
        const char* global;
        const char* rest;
    };
    const row rows[] = {
        {"/a/b", &rep_ab, "localhost", "/stg/ab", "/net/stg/ab", ""},
        {"/a/b/", &rep_ab, "localhost", "/stg/ab", "/net/stg/ab", ""},
        {"/a/b/c", &rep_ab, "localhost", "/stg/ab", "/net/stg/ab", "c"},
        {"/a/b/c/x/y.c", &rep_ab, "localhost", "/stg/ab", "/net/stg/ab", "c/x/y.c"},
        // The nested qib wins below its own tag.
        {"/a/b/c/d", &rep_abc, "hostc", "/stg/abc", "/net/stg/abc", ""},
        {"/a/b/c/d/e/f", &rep_abc, "hostc", "/stg/abc", "/net/stg/abc", "e/f"},
        {"/a/b/c/dd", &rep_ab, "localhost", "/stg/ab", "/net/stg/ab", "c/dd"},
        // "/a/b" is a prefix of "/a/bc" by characters only.
        {"/a/bc", &rep_abx, "localhost", "/stg/abx", "/net/stg/abx", ""},
        {"/a/bc/z", &rep_abx, "localhost", "/stg/abx", "/net/stg/abx", "z"},
        // The walker hands over its remainder without the leading
        // separator; runs of separators and "." count for nothing.
        {"a/b/c", &rep_ab, "localhost", "/stg/ab", "/net/stg/ab", "c"},
        {"//a///b/./c//", &rep_ab, "localhost", "/stg/ab", "/net/stg/ab", "c"},
        // ".." takes back a component: no remainder climbs out of its qib.
        {"/a/b/c/d/../x", &rep_ab, "localhost", "/stg/ab", "/net/stg/ab", "c/x"},
        {"/a/b/c/d/e/..", &rep_abc, "hostc", "/stg/abc", "/net/stg/abc", ""},
    };
    for (const row& r : rows) {
        const answer a = lookup(r.path);
        ASSERT_EQ(a.st, TBS_STATUS_OK) << r.path;
        EXPECT_EQ(text(a.replica), text(*r.replica)) << r.path;
        EXPECT_STREQ(a.host, r.host) << r.path;
        EXPECT_STREQ(a.local, r.local) << r.path;
        EXPECT_STREQ(a.global, r.global) << r.path;
        EXPECT_STREQ(a.rest, r.rest) << r.path;
    }
}

TEST_F(LookupQibPrefix, OutsideEveryTagOfTheRegionIs1002WithEmptyAnswers) {
    start();
    // "/far" is tagged in another region only; "/a/b/../x" leaves "/a/b".
    for (const char* path : {"/a", "/", "/x/a/b", "/ab", "/a/b/../x", "/far/y"}) {
        const answer a = lookup(path);
        EXPECT_EQ(a.st, TBS_ST_NOT_FOUND) << path;
        EXPECT_EQ(text(a.replica), text(tbs_uuid_t{})) << path;
        EXPECT_STREQ(a.host, "") << path;
        EXPECT_STREQ(a.local, "") << path;
        EXPECT_STREQ(a.global, "") << path;
        EXPECT_STREQ(a.rest, "") << path;
    }
}

TEST_F(LookupQibPrefix, BadInputAndShortBuffers) {
    start();
    EXPECT_EQ(lookup(nullptr).st, TBS_ST_EINVAL);
    EXPECT_EQ(lookup("").st, TBS_ST_EINVAL);
    // 1023 bytes fit a pathname buffer, 1024 do not.
    std::string longest = "/a/b/";
    longest.append(1023 - longest.size(), 'q');
    answer a = lookup(longest.c_str());
    ASSERT_EQ(a.st, TBS_STATUS_OK);
    EXPECT_EQ(std::string(a.rest), longest.substr(5));
    EXPECT_EQ(lookup((longest + "q").c_str()).st, TBS_ST_ENAMETOOLONG);
    // A remainder one byte short of its terminator: 1084 and nothing kept.
    a = lookup("/a/b/c/xyz", 5);
    EXPECT_EQ(a.st, TBS_ST_ENAMETOOLONG);
    EXPECT_STREQ(a.host, "");
    EXPECT_STREQ(a.global, "");
    EXPECT_STREQ(a.rest, "");
    EXPECT_EQ(text(a.replica), text(tbs_uuid_t{}));
    a = lookup("/a/b/c/xyz", 6);
    EXPECT_EQ(a.st, TBS_STATUS_OK);
    EXPECT_STREQ(a.rest, "c/xyz");
    // Every output may be left out.
    EXPECT_EQ(qib_utl_lookup_qib_prefix("/a/b/c", nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                        nullptr),
              TBS_STATUS_OK);
    EXPECT_EQ(qib_utl_lookup_qib_prefix("/q", nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                        nullptr),
              TBS_ST_NOT_FOUND);
}

TEST_F(LookupQibPrefix, ATagWithoutItsObjectEntryGivesTheRegistrysStatus) {
    // A tag whose replica has no object entry: the local path cannot be
    // had, the rest can.
    start_registry({obj_ab}, {tagged(rep_ab, "/a/b", "/net/stg/ab"),
                              tagged(rep_abc, "/a/b/c/d", "/net/stg/abc")});
    capture();
    answer a = lookup("/a/b/c/d/e");
    (void)captured();
    EXPECT_EQ(a.st, TBS_ST_NOT_FOUND);
    tbs_uuid_t replica{};
    char rest[64] = "x";
    ASSERT_EQ(qib_utl_lookup_qib_prefix("/a/b/c/d/e", &replica, 0, nullptr, 0, nullptr, 0,
                                        nullptr, sizeof rest, rest),
              TBS_STATUS_OK);
    EXPECT_EQ(text(replica), text(rep_abc));
    EXPECT_STREQ(rest, "e");
}

}  // namespace

BROKER_ENV_MAIN()

// The pool-map library: option parsing and translations.
#include <gtest/gtest.h>

#include <string>

#include "poolmap/poolmap.h"
#include "tbs/status.h"

namespace {

// Checks how mount options become a source-to-target table and how pool names are rewritten
// through it. Each test makes its own maps, whose crack() fills count, src and dst from an option
// string; pool() then reads them, so crack() has to run first. The area handed to the parser is
// deleted with the struct. pool() folds status and buffer into one string, so a failure that
// leaves text behind shows as " cut".
struct maps {
    stg_area area = stg_create_area(512);
    std::int32_t count = -1;
    poolmap_entry_t* src = nullptr;
    poolmap_entry_t* dst = nullptr;
    ~maps() { stg_delete_area(&area); }
    tbs_status_t crack(const char* opts) {
        return poolmap_crack_mntopts(opts, area, &count, &src, &dst);
    }
    std::string pool(const char* path, std::size_t size = 1024) {
        char buf[1024] = "junk";
        const tbs_status_t st = poolmap_translate_poolname(path, count, src, dst, size, buf);
        return st != 0 ? "status " + std::to_string(st) + (buf[0] ? " cut" : "") : buf;
    }
};

TEST(PoolMap, OptionsGiveTheMapsInOrder) {
    maps m;
    // Options other than poolmap are passed over, and the trailing slashes of "c/cdft/" and
    // "/x/c/" are dropped.
    ASSERT_EQ(m.crack("rw,poolmap=s/sdft:/big/sdft,soft,poolmap=c/cdft/:/x/c/"), 0);
    ASSERT_EQ(m.count, 2);
    EXPECT_STREQ(m.src[0].path, "s/sdft");
    EXPECT_EQ(m.src[0].len, 6u);
    EXPECT_STREQ(m.dst[0].path, "/big/sdft");
    EXPECT_STREQ(m.src[1].path, "c/cdft");
    EXPECT_STREQ(m.dst[1].path, "/x/c");
}

TEST(PoolMap, NoPoolMapOptionGivesNoMaps) {
    maps m;
    EXPECT_EQ(m.crack(""), 0);
    EXPECT_EQ(m.count, 0);
    EXPECT_EQ(m.crack("rw,hard"), 0);
    EXPECT_EQ(m.count, 0);
    EXPECT_EQ(m.src, nullptr);
}

TEST(PoolMap, MalformedOptionsAreRefused) {
    // In order: no colon, an absolute source, a relative target, an empty source, a second colon.
    for (const char* bad :
         {"poolmap=s/sdft", "poolmap=/s:/x", "poolmap=s:x", "poolmap=:/x", "poolmap=s:/x:y"}) {
        maps m;
        EXPECT_EQ(m.crack(bad), TBS_ST_EINVAL) << bad;
        EXPECT_EQ(m.count, 0) << bad;
    }
}

TEST(PoolMap, WholeComponentsMatchAndTheLongestWins) {
    maps m;
    ASSERT_EQ(m.crack("poolmap=s/sdft:/big/sdft,poolmap=s/sdft/sub:/other"), 0);
    EXPECT_EQ(m.pool("s/sdft"), "/big/sdft");
    EXPECT_EQ(m.pool("s/sdft/12/ab"), "/big/sdft/12/ab");
    // Both maps match here; the shorter one would give "/big/sdft/sub/x".
    EXPECT_EQ(m.pool("s/sdft/sub/x"), "/other/x");
    // The shared characters end inside a component, so nothing matches: success with an empty
    // result.
    EXPECT_EQ(m.pool("s/sdft2"), "");
    EXPECT_EQ(m.pool("c/cdft"), "");
    char buf[8];
    EXPECT_EQ(poolmap_translate_pathname("s/sdft/x", m.count, m.src, m.dst, sizeof buf, buf),
              TBS_ST_ENAMETOOLONG);
    EXPECT_STREQ(buf, "");
    // "/big/sdft" and the terminator are ten bytes: nine do not hold it.
    EXPECT_EQ(m.pool("s/sdft", 10), "/big/sdft");
    EXPECT_EQ(m.pool("s/sdft", 9), "status 1084");
}

TEST(PoolMap, TooManyMapsAreRefused) {
    std::string opts;
    // The bound is inclusive, which makes one map too many; cutting at the last comma leaves
    // exactly the limit.
    for (int i = 0; i <= POOLMAP_MAX_ENTRIES; ++i) {
        if (i) opts += ",";
        opts += "poolmap=s/p";
        opts += std::to_string(i);
        opts += ":/t";
    }
    maps m;
    EXPECT_EQ(m.crack(opts.c_str()), TBS_ST_EINVAL);
    opts = opts.substr(0, opts.rfind(','));
    EXPECT_EQ(m.crack(opts.c_str()), 0);
    EXPECT_EQ(m.count, POOLMAP_MAX_ENTRIES);
}

}  // namespace

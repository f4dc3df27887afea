// The directory namespace on fixture qibs at feature levels 6, 7 and 8:
// look-ups by exact name, listings in batches cut by the maximum, the names
// buffer and the end of the version, listings of one object's names, the
// writability of checked-in and checked-out directory versions, the
// write and search rights, and symbolic-link texts at the buffer's edge.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/db_meta.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "qib/nsdir.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;

class Nsdir : public InfoTest {
protected:
    // A directory element with a main branch and a first directory version.
    void make_dir() {
        main_t = b().brtype("main");
        dir = b().element(main_t, 2, "src", 0, &main);
        dirv = dir_version(main);
    }
    tbs_dbid_t dir_version(tbs_dbid_t branch) {
        const tbs_dbid_t v = b().object(3);
        const tbs_timeval_t t{100, 0};
        EXPECT_EQ(q->update([&](auto) { return db_branch_add_ver(q->h, branch, v, &t); }), DB_OK);
        return v;
    }
    void catalog(tbs_dbid_t ver, const std::string& name, tbs_dbid_t obj) {
        ASSERT_EQ(q->update([&](auto) {
            return db_nsdir_ver_catalog_obj(q->h, ver, name.c_str(), obj);
        }),
                  DB_OK)
            << name;
    }
    // Every entry of the version, batch by batch, with the batch sizes.
    std::vector<tbs_dirent_t> list_all(tbs_dbid_t ver, int max, int size,
                                       std::vector<std::string>* names,
                                       std::vector<int>* batches = nullptr) {
        std::vector<tbs_dirent_t> all;
        std::vector<char> buf(static_cast<std::size_t>(size));
        std::vector<tbs_dirent_t> e(static_cast<std::size_t>(max));
        std::uint32_t from = 0;
        for (int guard = 0; guard < 10000; ++guard) {
            int n = -1, end = -1;
            EXPECT_EQ(nsdir_next_entries(h, ver, from, buf.data(), size, e.data(), max, &n, &end),
                      0);
            if (batches != nullptr) batches->push_back(n);
            for (int i = 0; i < n; ++i) {
                all.push_back(e[static_cast<std::size_t>(i)]);
                names->push_back(e[static_cast<std::size_t>(i)].name);
                from = e[static_cast<std::size_t>(i)].offset;
            }
            if (end == 1 || n <= 0) break;
        }
        return all;
    }

    tbs_dbid_t main_t = 0, dir = 0, main = 0, dirv = 0;
};

TEST_P(Nsdir, LookupByExactName) {
    make_dir();
    const tbs_dbid_t f = b().element(main_t, 5, "a.c");
    const tbs_dbid_t g = b().element(main_t, 5, "B.c");
    catalog(dirv, "a.c", f);
    catalog(dirv, "B.c", g);
    open_handle();
    tbs_dbid_t obj = 77;
    ASSERT_EQ(nsdir_lookup_obj(h, dirv, "a.c", &obj), 0);
    EXPECT_EQ(obj, f);
    ASSERT_EQ(nsdir_lookup_obj(h, dirv, "B.c", &obj), 0);
    EXPECT_EQ(obj, g);
    // Case counts; a name not there is the quiet not-found.
    obj = 77;
    EXPECT_EQ(nsdir_lookup_obj(h, dirv, "A.c", &obj), TBS_ST_NOT_FOUND);
    EXPECT_EQ(obj, 0u);
    EXPECT_EQ(nsdir_lookup_obj(h, dirv, "b.c", &obj), TBS_ST_NOT_FOUND);
    EXPECT_EQ(nsdir_lookup_obj(h, dirv, "", &obj), TBS_ST_NOT_FOUND);
    // Bad objects: no database call, 1001, the out value none.
    capture();
    obj = 77;
    EXPECT_EQ(nsdir_lookup_obj(h, dir, "a.c", &obj), TBS_ST_ERROR);  // the element
    EXPECT_EQ(obj, 0u);
    EXPECT_EQ(nsdir_lookup_obj(h, 0, "a.c", &obj), TBS_ST_ERROR);
    EXPECT_EQ(nsdir_lookup_obj(h, dirv, nullptr, &obj), TBS_ST_ERROR);
    captured();
    const std::string log = error_log();
    EXPECT_NE(log.find("Operation \"nsdir_lookup_obj\" not supported for object of type "
                       "\"directory element\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Invalid input arguments to \"nsdir_lookup_obj\""), std::string::npos)
        << log;
    expect_clean();
}

TEST_P(Nsdir, ListingsInBatchesUntilTheEnd) {
    make_dir();
    const tbs_dbid_t empty = dir_version(main);
    std::vector<tbs_dbid_t> objs;
    for (int i = 0; i < 300; ++i) {
        objs.push_back(b().object(7));
        catalog(dirv, "n" + std::to_string(i), objs.back());
    }
    open_handle();
    // An empty version: count 0, end 1.
    char buf[256];
    tbs_dirent_t e[8];
    int n = -1, end = -1;
    ASSERT_EQ(nsdir_next_entries(h, empty, 0, buf, sizeof buf, e, 8, &n, &end), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(end, 1);
    // Offsets from 3 in catalog order, every entry once, resumed to the end.
    std::vector<std::string> names;
    std::vector<int> batches;
    const auto all = list_all(dirv, 64, 4096, &names, &batches);
    ASSERT_EQ(all.size(), 300u);
    EXPECT_EQ(all.front().offset, 3u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(names[i], "n" + std::to_string(i));
        EXPECT_EQ(all[i].dbid, objs[i]);
        if (i > 0) {
            EXPECT_GT(all[i].offset, all[i - 1].offset);
        }
    }
    EXPECT_EQ(batches, (std::vector<int>{64, 64, 64, 64, 44}));
    // A maximum of 0: nothing, end 0.
    n = -1;
    end = -1;
    ASSERT_EQ(nsdir_next_entries(h, dirv, 0, buf, sizeof buf, e, 0, &n, &end), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(end, 0);
    // Past the last offset: nothing, end 1.
    ASSERT_EQ(nsdir_next_entries(h, dirv, all.back().offset, buf, sizeof buf, e, 8, &n, &end), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(end, 1);
    expect_clean();
}

TEST_P(Nsdir, TheNamesBufferCutsABatch) {
    make_dir();
    const tbs_dbid_t f = b().object(7);
    catalog(dirv, "aaaa", f);  // 5 bytes with the terminator
    catalog(dirv, "bbbb", f);
    catalog(dirv, "cccc", f);
    open_handle();
    tbs_dirent_t e[8];
    int n = -1, end = -1;
    // Room for two names and part of the third: two entries, end 0.
    char buf[14];
    ASSERT_EQ(nsdir_next_entries(h, dirv, 0, buf, sizeof buf, e, 8, &n, &end), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(end, 0);
    EXPECT_STREQ(e[0].name, "aaaa");
    EXPECT_STREQ(e[1].name, "bbbb");
    EXPECT_EQ(e[0].name, buf);
    EXPECT_EQ(e[1].name, buf + 5);
    // Exactly three names fill 15 bytes: all three and the end.
    char exact[15];
    ASSERT_EQ(nsdir_next_entries(h, dirv, 0, exact, sizeof exact, e, 8, &n, &end), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(end, 1);
    // Not even the first: 1001 and the message naming the qib.
    capture();
    n = -1;
    EXPECT_EQ(nsdir_next_entries(h, dirv, 0, buf, 4, e, 8, &n, &end), TBS_ST_ERROR);
    const std::string out = captured();
    EXPECT_EQ(n, 0);
    EXPECT_NE(out.find("Name is too long to return in buffer provided"), std::string::npos)
        << out;
    expect_clean();
}

TEST_P(Nsdir, OneObjectUnderTwoNames) {
    make_dir();
    const tbs_dbid_t f = b().object(7);
    const tbs_dbid_t g = b().object(7);
    catalog(dirv, "x", g);
    catalog(dirv, "first", f);
    catalog(dirv, "y", g);
    catalog(dirv, "second", f);
    catalog(dirv, "z", g);
    open_handle();
    char buf[64];
    tbs_dirent_t e[8];
    int n = -1, end = -1;
    ASSERT_EQ(nsdir_obj_next_entries(h, dirv, f, 0, buf, sizeof buf, e, 8, &n, &end), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(end, 1);
    EXPECT_STREQ(e[0].name, "first");
    EXPECT_STREQ(e[1].name, "second");
    EXPECT_EQ(e[0].dbid, f);
    EXPECT_EQ(e[1].dbid, f);
    // One at a time, resumed from the offset of the last.
    ASSERT_EQ(nsdir_obj_next_entries(h, dirv, f, 0, buf, sizeof buf, e, 1, &n, &end), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(end, 0);
    const std::uint32_t at = e[0].offset;
    ASSERT_EQ(nsdir_obj_next_entries(h, dirv, f, at, buf, sizeof buf, e, 1, &n, &end), 0);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(e[0].name, "second");
    // An object the version does not name: nothing, end 1.
    ASSERT_EQ(nsdir_obj_next_entries(h, dirv, dir, 0, buf, sizeof buf, e, 8, &n, &end), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(end, 1);
    expect_clean();
}

TEST_P(Nsdir, WritabilityOfCheckedInAndCheckedOutVersions) {
    make_dir();
    const tbs_dbid_t lf_t = b().brtype("lf");
    tbs_dbid_t lf_main = 0;
    const tbs_dbid_t lost_found = b().element(lf_t, 2, "lost+found", 0, &lf_main);
    b().well_known(17, lost_found);
    const tbs_dbid_t lfv = dir_version(lf_main);
    const tbs_dbid_t view = b().view(0x601);
    const tbs_dbid_t co = b().object(3);
    tbs_dbid_t ck = 0;
    ASSERT_EQ(q->update([&](auto) { return db_ckout_create(q->h, co, main, -1, view, 0, 0, &ck); }),
              DB_OK);
    open_handle();
    int w = -1;
    // The lost+found directory is changed in place.
    ASSERT_EQ(nsdir_check_writable(h, lfv, 0, &w), 0);
    EXPECT_EQ(w, 1);
    // Another checked-in version: quiet 0 with the flag 0, else reported.
    w = -1;
    capture();
    ASSERT_EQ(nsdir_check_writable(h, dirv, 1, &w), 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(captured(), "");
    capture();
    w = -1;
    EXPECT_EQ(nsdir_check_writable(h, dirv, 0, &w), TBS_ST_ERROR);
    EXPECT_EQ(w, 0);
    const std::string out = captured();
    EXPECT_NE(out.find("Can't modify directory because it is not checked out."),
              std::string::npos)
        << out;
    // A checked-out version that the caller may read.
    w = -1;
    ASSERT_EQ(nsdir_check_writable(h, co, 0, &w), 0);
    EXPECT_EQ(w, 1);
    expect_clean();
}

TEST_P(Nsdir, WriteAndSearchRightsWithoutAcls) {
    make_dir();
    open_handle();
    for (const tbs_dbid_t d : {dir, dirv}) {
        int w = -1, s = -1;
        ASSERT_EQ(nsdir_is_view_writable(h, d, 0, &w), 0);
        EXPECT_EQ(w, 1);
        ASSERT_EQ(nsdir_is_searchable(h, d, 0, &s), 0);
        EXPECT_EQ(s, 1);
    }
    expect_clean();
}

TEST_P(Nsdir, LinkTextsAtTheBuffersEdge) {
    const tbs_dbid_t link = b().object(7);
    const tbs_dbid_t file = b().object(5);
    ASSERT_EQ(q->update([&](auto) { return db_slink_set_text(q->h, link, "../lib/x.h"); }),
              DB_OK);
    open_handle();
    const std::size_t len = std::strlen("../lib/x.h");
    std::vector<char> buf(64, '#');
    ASSERT_EQ(slink_get_text(h, link, static_cast<int>(len + 1), buf.data()), 0);
    EXPECT_STREQ(buf.data(), "../lib/x.h");
    // The text alone fills the buffer: no room for the terminator.
    capture();
    std::vector<char> small(len, '#');
    EXPECT_EQ(slink_get_text(h, link, static_cast<int>(len), small.data()), TBS_ST_ERROR);
    EXPECT_EQ(slink_get_text(h, file, 64, buf.data()), TBS_ST_ERROR);
    const std::string out = captured();
    EXPECT_NE(out.find("Error from QIB database"), std::string::npos) << out;
    EXPECT_NE(error_log().find("Operation \"slink_get_text\" not supported for object of type "
                               "\"file element\""),
              std::string::npos);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, Nsdir, qib_build::levels, ob_test::level_name);

}  // namespace
BROKER_ENV_MAIN()

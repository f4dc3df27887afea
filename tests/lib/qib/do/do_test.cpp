// Derived objects on fixture qibs at feature levels 6, 7 and 8: their
// information in both kinds of area, the release of names, id strings and
// the path names that carry them, the data's location and path, the
// containers of many at once, and their configuration-record handles.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "do/do_fixture.h"
#include "ks/credutl_sid.h"
#include "qib/cr.h"
#include "qib/do.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "tbs/status.h"

namespace {

using do_test::DoTest;

// Checks the calls that describe a single derived object or look up many by oid: names, data kind
// and location, id strings and configuration records. Each test builds objects through the
// fixture, keeps the dbids and oids it got, opens the handle h and compares what the calls return
// with them. Out variables often start at values such as -1 or 77 that no correct answer has, so
// an out that was not written shows up. Expected errors are made between capture() and captured(),
// and some tests then look for their text in error_log().
std::string hex(tbs_dbid_t d) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(d));
    return b;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own for the
// instantiation at the end.
class Derived : public DoTest {};

TEST_P(Derived, InformationInTheDatabasesArraysAndInAnArea) {
    make_pool_and_dir();
    const tbs_dbid_t other = b().element(main_t, 2, "lib");
    const tbs_dbid_t d = make(9);
    const tbs_oid_t o = oid_of(d);
    const tbs_dbid_t cr = record({o});
    // Two names in two directory elements, so that the reads below can show that each name stays
    // paired with its directory and that the order given is kept.
    set_info(d, {{dir, "foo.o"}, {other, "sub/foo.o"}}, 1, container("1/2/foo.o.7"), pool, cr);
    const tbs_dbid_t bare = in_container({{dir, "bare.o"}});
    open_handle();
    // The database's arrays, released through the database.
    tbs_dbid_t* dirs = nullptr;
    char** names = nullptr;
    int n = 0, kind = -1, has = -1;
    tbs_oid_t got{};
    tbs_dbid_t crh = 0, p = 0;
    // With STG_AREA_HEAP the two arrays belong to the caller until do_free_name_info takes them
    // back with the same count.
    ASSERT_EQ(do_get_info(h, d, STG_AREA_HEAP, &dirs, &names, &n, &got, &crh, &kind, &has, &p), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(dirs[0], dir);
    EXPECT_STREQ(names[0], "foo.o");
    EXPECT_EQ(dirs[1], other);
    EXPECT_STREQ(names[1], "sub/foo.o");
    EXPECT_EQ(std::memcmp(&got, &o, sizeof o), 0);
    EXPECT_EQ(crh, cr);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(p, pool);
    ASSERT_EQ(do_free_name_info(h, dirs, names, n), 0);
    // Copies in an area, nothing to release one by one.
    stg_area area = stg_create_area(1024);
    // With an area of the caller's the arrays and the texts live in that area, so deleting it
    // releases them together and do_free_name_info is not called.
    ASSERT_EQ(do_get_names(h, d, area, &dirs, &names, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(names[1], "sub/foo.o");
    stg_delete_area(&area);
    // Data in a container of the pool.
    ASSERT_EQ(do_get_info(h, bare, STG_AREA_HEAP, nullptr, nullptr, nullptr, nullptr, &crh, &kind,
                          &has, &p),
              0);
    EXPECT_EQ(crh, 0u);
    EXPECT_EQ(kind, 0);  // no data: no kind recorded
    EXPECT_EQ(has, 0);
    expect_clean();
}

TEST_P(Derived, HasDataOfContainerAndViewHeldObjects) {
    make_pool_and_dir();
    const tbs_dbid_t view = b().view(0x701);
    // c gets a container in the pool and v is held by a view. The first has data from the start,
    // the second only once a link is counted.
    const tbs_dbid_t c = in_container({{dir, "c.o"}}, "1/2/c.o.1");
    const tbs_dbid_t v = in_view({{dir, "v.o"}}, view);
    const tbs_oid_t vo = oid_of(v);
    open_handle();
    int has = -1, kind = -1;
    ASSERT_EQ(do_get_info(h, c, STG_AREA_NULL, nullptr, nullptr, nullptr, nullptr, nullptr, &kind,
                          &has, nullptr),
              0);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(has, 1);
    // A view-held object has data while views link it.
    ASSERT_EQ(do_get_info(h, v, STG_AREA_NULL, nullptr, nullptr, nullptr, nullptr, nullptr, &kind,
                          &has, nullptr),
              0);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(has, 0);
    // The number is the one the view was made with. One link in that view takes the total from no
    // record to 1, and the same read that gave 0 above must now give 1.
    const tbs_uuid_t u = map_test::uuid_n(0x701);
    ASSERT_EQ(do_oid_update_ref(h, &vo, &u, 1), 0);
    ASSERT_EQ(do_get_info(h, v, STG_AREA_NULL, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, &has, nullptr),
              0);
    EXPECT_EQ(has, 1);
    tbs_fstat_db_t fs{};
    // Reset so that the 1 left by the read before cannot pass for an answer of this call.
    has = -1;
    ASSERT_EQ(do_oid_get_fstat_if_data(h, &vo, &has, &fs), 0);
    EXPECT_EQ(has, 1);
    // Inside a caller's transaction the link count cannot be read.
    ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
    capture();
    EXPECT_EQ(do_get_info(h, v, STG_AREA_NULL, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, &has, nullptr),
              TBS_ST_ERROR);
    captured();
    map_db_abort_trans_ext(h);
    expect_clean();
}

TEST_P(Derived, NameInfoReleaseRules) {
    make_pool_and_dir();
    const tbs_dbid_t d = in_container({{dir, "a.o"}});
    open_handle();
    // The three name outs together or not at all, before any transaction.
    tbs_dbid_t* dirs = nullptr;
    char** names = nullptr;
    int n = 0;
    capture();
    // Three ways to be refused: names left out while dirs and n are given, a dbid of 0, and a
    // directory element in place of a derived object.
    EXPECT_EQ(do_get_info(h, d, STG_AREA_HEAP, &dirs, nullptr, &n, nullptr, nullptr, nullptr,
                          nullptr, nullptr),
              TBS_ST_ERROR);
    EXPECT_EQ(do_get_info(h, 0, STG_AREA_HEAP, &dirs, &names, &n, nullptr, nullptr, nullptr,
                          nullptr, nullptr),
              TBS_ST_ERROR);
    EXPECT_EQ(do_get_info(h, dir, STG_AREA_HEAP, &dirs, &names, &n, nullptr, nullptr, nullptr,
                          nullptr, nullptr),
              TBS_ST_ERROR);
    // Arrays without count, one array alone, a negative count.
    tbs_dbid_t one = 1;
    char* text = nullptr;
    EXPECT_EQ(do_free_name_info(h, nullptr, nullptr, 3), TBS_ST_ERROR);
    EXPECT_EQ(do_free_name_info(h, &one, nullptr, 1), TBS_ST_ERROR);
    EXPECT_EQ(do_free_name_info(h, nullptr, &text, 1), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("Invalid input arguments to \"do_get_info\""), std::string::npos);
    EXPECT_NE(error_log().find("Invalid input arguments to \"do_free_name_info\""),
              std::string::npos);
    // The refused reads handed out no array, so there is nothing to give back for them.
    EXPECT_EQ(dirs, nullptr);
    // Nothing to release, and arrays of a derived object without names
    // (count 0, the arrays given) are released too.
    EXPECT_EQ(do_free_name_info(h, nullptr, nullptr, 0), 0);
    // Taken from stg_malloc because do_free_name_info gives them back to that allocator; they must
    // not be used after the call.
    auto* empty_dirs = static_cast<tbs_dbid_t*>(stg_malloc(sizeof(tbs_dbid_t)));
    auto* empty_names = static_cast<char**>(stg_malloc(sizeof(char*)));
    EXPECT_EQ(do_free_name_info(h, empty_dirs, empty_names, 0), 0);
    expect_clean();
}

TEST_P(Derived, IdStringsAndThePathNamesThatCarryThem) {
    make_pool_and_dir();
    tbs_fstat_db_t fs{};
    // A file status of its own for the object, with an owner, a group and a time, is stored when
    // the object is made.
    fs.kind = 1;
    fs.mode = 0644;
    fs.nlink = 1;
    fs.owner = credutl_uid_to_sid(11);
    fs.group = credutl_gid_to_sid(12);
    fs.times[2] = {1700000000, 0};
    const tbs_dbid_t d =
        in_container({{dir, "foo.o"}, {dir, "sub/bar.o"}}, "1/2/foo.o.1", 0, &fs);
    const tbs_dbid_t file = b().element(main_t, 5, "plain.c");
    open_handle();
    char id[256];
    ASSERT_EQ(do_get_idstr(h, d, sizeof id, id), 0);
    // The id string ends in a dot and the dbid in decimal: for a dbid of 300 the tail is ".300".
    // The lookups below depend on that last number.
    const std::string tail = "." + std::to_string(d);
    const std::string ids = id;
    ASSERT_GT(ids.size(), tail.size());
    EXPECT_EQ(ids.substr(ids.size() - tail.size()), tail);
    // The exact size fits; one byte less is 1084 after the internal error.
    std::vector<char> exact(ids.size() + 1);
    EXPECT_EQ(do_get_idstr(h, d, static_cast<int>(exact.size()), exact.data()), 0);
    EXPECT_EQ(std::string(exact.data()), ids);
    capture();
    EXPECT_EQ(do_get_idstr(h, d, static_cast<int>(ids.size()), exact.data()),
              TBS_ST_ENAMETOOLONG);
    captured();
    EXPECT_NE(error_log().find("String buffer too small."), std::string::npos);

    struct row {
        std::string pname;
        tbs_status_t status;
        int name_len;
        tbs_dbid_t dobj;
    };
    const std::string at = "@@" + ids;
    // name_len is the length of what stands before the last "@@", so "x@@y/foo.o" gives 10. It is
    // set even when the lookup then fails, as for "bar.o" with 5, and is -1 only when no valid
    // suffix was found. 4294967296 is one more than a 32-bit dbid can hold.
    const std::vector<row> rows = {
        {"foo.o" + at, 0, 5, d},
        {"sub/bar.o" + at, 0, 9, d},
        {"sub\\bar.o" + at, 0, 9, d},                         // "\" read as "/"
        {"x@@y/foo.o" + at, TBS_ST_NOT_FOUND, 10, 0},          // the last suffix ends the name
        {"bar.o" + at, TBS_ST_NOT_FOUND, 5, 0},                // not its name
        {"foo.o@@" + ids + "/x", TBS_ST_NOT_FOUND, -1, 0},     // "/" after the suffix
        {"foo.o", TBS_ST_NOT_FOUND, -1, 0},                    // no suffix
        {"foo.o@@1.4294967296", TBS_ST_NOT_FOUND, -1, 0},      // past 32 bits
        {"foo.o@@t." + hex(d), 0, 5, d},                         // base 0: hex
        {"plain.c@@t." + std::to_string(file), TBS_ST_NOT_FOUND, 7, 0},    // no derived object
    };
    for (const row& r : rows) {
        // Both outs start at 77, so the rows that fail also prove that the dbid is set to 0 and
        // the length to the value listed.
        tbs_dbid_t got = 77;
        int len = 77;
        EXPECT_EQ(do_lookup_idstr(h, r.pname.c_str(), &got, &len), r.status) << r.pname;
        EXPECT_EQ(len, r.name_len) << r.pname;
        EXPECT_EQ(got, r.dobj) << r.pname;
    }
    // Without a place for the dbid only the decoding is done.
    int len = 0;
    // "anything" has 8 characters. The call succeeds although nothing was made under the number
    // 99999, because no object is looked up.
    EXPECT_EQ(do_lookup_idstr(h, "anything@@x.99999", nullptr, &len), 0);
    EXPECT_EQ(len, 8);
    expect_clean();
}

TEST_P(Derived, DataPathsAndLocations) {
    make_pool_and_dir();
    const tbs_dbid_t view = b().view(0x702);
    const tbs_dbid_t c = in_container({{dir, "c.o"}}, "a/b/c.o.1");
    const tbs_dbid_t v = in_view({{dir, "v.o"}}, view);
    const tbs_dbid_t none = in_container({{dir, "n.o"}});
    const tbs_dbid_t file = b().element(main_t, 5, "plain.c");
    open_handle();
    const char* stg = nullptr;
    ASSERT_EQ(map_get_stg_pname(h, &stg), 0);
    char buf[512];
    // The third argument 1 asks for the path relative to the storage directory, 0 for the same
    // path with that directory in front. The relative form is "d/", the pool's name and the
    // container's path name.
    ASSERT_EQ(do_get_data(h, c, 1, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "d/dop/a/b/c.o.1");
    ASSERT_EQ(do_get_data(h, c, 0, sizeof buf, buf), 0);
    EXPECT_EQ(std::string(buf), std::string(stg) + "/d/dop/a/b/c.o.1");
    // One byte short of the path and its terminator.
    capture();
    // The path has 15 characters and needs 16 bytes; strlen passes 15.
    EXPECT_EQ(do_get_data(h, c, 1, static_cast<int>(std::strlen("d/dop/a/b/c.o.1")), buf),
              TBS_ST_ENAMETOOLONG);
    // Held by a view or without data, a derived object has no container path and is merely not
    // found. A plain file element is the wrong kind of object and gives an error with a message.
    EXPECT_EQ(do_get_data(h, v, 1, sizeof buf, buf), TBS_ST_NOT_FOUND);
    EXPECT_EQ(do_get_data(h, none, 1, sizeof buf, buf), TBS_ST_NOT_FOUND);
    EXPECT_EQ(do_get_data(h, file, 1, sizeof buf, buf), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("Operation \"do_get_data\" not supported"), std::string::npos);
    int kind = -1;
    tbs_dbid_t p = 0, where = 0;
    // The last out depends on the kind: for 0 it is the view, for 1 the container. in_container
    // returns the object and not the container, so for c only a nonzero dbid can be checked.
    ASSERT_EQ(do_get_locn_info(h, v, &kind, &p, &where), 0);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(where, view);
    ASSERT_EQ(do_get_locn_info(h, c, &kind, &p, &where), 0);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(p, pool);
    EXPECT_NE(where, 0u);
    expect_clean();
}

TEST_P(Derived, ContainersOfManyAtOnce) {
    make_pool_and_dir();
    const tbs_dbid_t view = b().view(0x703);
    const tbs_dbid_t c = in_container({{dir, "c.o"}}, "a/b/c.o.1");
    const tbs_dbid_t v = in_view({{dir, "v.o"}}, view);
    // The middle oid belongs to no object. Its record must stay in place so that recs[i] keeps
    // matching oids[i].
    const tbs_oid_t oids[3] = {oid_of(c), map_test::uuid_n(0xdead), oid_of(v)};
    open_handle();
    qib_do_container_info_t recs[3];
    char names[64];
    int n = -1;
    ASSERT_EQ(do_oids_get_containers(h, oids, 3, recs, sizeof names, names, &n), 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(recs[0].dbid1, c);
    EXPECT_EQ(recs[0].flag, 1);
    EXPECT_EQ(recs[0].dbid2, pool);
    EXPECT_EQ(recs[1].dbid1, 0u);
    EXPECT_EQ(recs[2].dbid1, v);
    EXPECT_EQ(recs[2].flag, 0);
    // The path names are packed one after another with their terminators: "a/b/c.o.1" takes 9
    // characters and one terminator, so the next begins at 10. The missing and the view-held
    // object have an empty name of one byte each, at 10 and 11.
    EXPECT_STREQ(names, "a/b/c.o.1");
    EXPECT_STREQ(names + 10, "");
    EXPECT_STREQ(names + 11, "");
    // A buffer that holds the first path only: one record.
    ASSERT_EQ(do_oids_get_containers(h, oids, 3, recs, 10, names, &n), 0);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(do_oids_get_containers(h, oids, 3, recs, 9, names, &n), 0);
    EXPECT_EQ(n, 0);
    expect_clean();
}

TEST_P(Derived, ConfigurationRecordHandles) {
    make_pool_and_dir();
    std::vector<tbs_dbid_t> dos;
    std::vector<tbs_oid_t> oids;
    for (int i = 0; i < 120; ++i) {
        dos.push_back(make(9));
        oids.push_back(oid_of(dos.back()));
    }
    // Every third has no record.
    std::vector<tbs_dbid_t> crs(120, 0);
    // Indexes 0, 3, 6 and so on keep 0 in crs, which leaves 80 of the 120 objects with a record.
    for (int i = 0; i < 120; ++i)
        if (i % 3 != 0) crs[static_cast<std::size_t>(i)] = record({oids[static_cast<std::size_t>(i)]});
    const tbs_dbid_t view = b().view(0x704);
    const tbs_dbid_t viewed = make(9);
    // Given a view, record() passes no data, so this record exists only as a handle that names its
    // view.
    const tbs_dbid_t in_view_cr = record({oid_of(viewed)}, 0, 0, {}, {}, view);
    open_handle();
    tbs_dbid_t crh = 77;
    ASSERT_EQ(do_get_crh(h, dos[1], &crh), 0);
    EXPECT_EQ(crh, crs[1]);
    crh = 77;
    // Asked for one object, a missing record is a status of its own and the out is cleared from 77
    // to 0.
    EXPECT_EQ(do_get_crh(h, dos[0], &crh), TBS_ST_NOT_FOUND);
    EXPECT_EQ(crh, 0u);
    ASSERT_EQ(do_oid_get_crh(h, &oids[2], &crh), 0);
    EXPECT_EQ(crh, crs[2]);
    std::vector<const tbs_oid_t*> ptrs;
    // The pointers lead into oids, which must not grow while they are in use.
    for (const tbs_oid_t& o : oids) ptrs.push_back(&o);
    std::vector<tbs_dbid_t> got(120, 77);
    int done = -1;
    // Three transactions: 50, 50 and 20.
    tbs_status_t st = -1;
    EXPECT_EQ(transactions([&] { return do_oid_get_crhs(h, 120, ptrs.data(), got.data(), &done); },
                           &st),
              3);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(done, 120);
    // In the batch a missing record is no failure: its entry is 0, just as in crs, and the call
    // still reports all 120 as done.
    EXPECT_EQ(got, crs);
    // The record's data, or the view that holds it.
    tbs_dbid_t v = 77;
    tbs_cr_compressed_t* data = nullptr;
    ASSERT_EQ(do_get_cr(h, dos[1], &v, &data), 0);
    EXPECT_EQ(v, 0u);
    ASSERT_NE(data, nullptr);
    // The stored size includes the terminator, so the bytes can be read as a C string.
    EXPECT_EQ(std::string(data->bytes), "build record");
    ASSERT_EQ(cr_free_cr(h, data), 0);
    // The pointer was given back just above. Clearing it lets the check below show that a
    // view-held record hands out no data.
    data = nullptr;
    ASSERT_EQ(do_get_cr(h, viewed, &v, &data), 0);
    EXPECT_EQ(v, view);
    EXPECT_EQ(data, nullptr);
    tbs_dbid_t cr = 0;
    ASSERT_EQ(do_get_crh(h, viewed, &cr), 0);
    EXPECT_EQ(cr, in_view_cr);
    // oids[0] has no record, so the read by oid reports it the same way as the handle lookup
    // above.
    EXPECT_EQ(do_oid_get_cr(h, &oids[0], &v, &data), TBS_ST_NOT_FOUND);
    expect_clean();
}

// Each test above runs once for each entry of qib_build::levels, so whatever it expects has to
// hold at all of them.
INSTANTIATE_TEST_SUITE_P(Levels, Derived, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

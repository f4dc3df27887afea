// The public calls that store a text a dump writes into a field of a fixed
// width (a view's host and storage path, a directory entry's name, read
// into buffers; object names, container paths, type-manager names, link
// texts and hyperlink-type texts, which a dump would cut) refuse one byte
// more than the field holds, writing nothing; at the field's width the
// database goes through dump and load unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db/db_admin.h"
#include "db/db_limits.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "db/db_security.h"
#include "load_all_fixture.h"

namespace {

// A path of n bytes.
std::string path_of(std::size_t n) {
    // n counts the leading slash, so path_of(4) is "/ppp". n must be at least 1: with 0 the
    // unsigned n - 1 would wrap to a huge length.
    return std::string("/").append(n - 1, 'p');
}

// The view record's host and path read through the public call, with
// buffers larger than any field.
std::pair<std::string, std::string> view_texts(db_handle* h, tbs_dbid_t view) {
    // Both buffers start zeroed, so a read that fails without writing gives two empty texts and
    // the caller's comparison fails as well.
    std::vector<char> host(4096), path(4096);
    tbs_uuid_t u{};
    EXPECT_EQ(db_view_get(h, view, &u, static_cast<int>(host.size()), host.data(),
                          static_cast<int>(path.size()), path.data()),
              DB_OK);
    return {host.data(), path.data()};
}

// Does the same for the view-database object. Its host and path are a record apart from the
// view's, so a refusal has to be checked against both.
std::pair<std::string, std::string> view_db_texts(db_handle* h, tbs_dbid_t vdb) {
    std::vector<char> host(4096), path(4096);
    EXPECT_EQ(db_view_db_get_info(h, vdb, static_cast<int>(host.size()), host.data(),
                                  static_cast<int>(path.size()), path.data()),
              DB_OK);
    return {host.data(), path.data()};
}

// The texts of one kind of record read through the public calls, as one
// string: what a refusal must leave as it was.
std::string text_of(const std::function<int(int, char*)>& read) {
    // The buffer starts zeroed and the result code goes in front of the text, so a read that
    // begins to fail changes the string even when no text comes back.
    std::vector<char> buf(4096);
    const int r = read(static_cast<int>(buf.size()), buf.data());
    return std::to_string(r) + ":" + buf.data();
}

// A dbid belongs to one database, while the oid goes along through dump and load. The checks on
// the loaded database therefore find their objects again by oid.
tbs_dbid_t dbid(db_handle* h, const tbs_oid_t& oid) {
    return load_all::dbid_of(h, oid);
}

class DumpBoundCalls : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Schemas, DumpBoundCalls, ::testing::Values(DB_SCHEMA_54, DB_SCHEMA_80),
                         [](const auto& i) { return "schema" + std::to_string(i.param); });

TEST_P(DumpBoundCalls, TextsLongerThanTheDumpWritesAreRefusedAndTheLongestGoRound) {
    const int schema = GetParam();
    db_test::environment env;
    db_test::qib q(env, db_test::qib::options{.schema = schema});
    const load_loaders::fixture f = load_loaders::build(q.h);
    db_handle* h = q.h;
    // This one transaction covers the setup, all the refused calls and the accepted writes after
    // them. A refusal that ended it would break the calls that follow.
    ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // A view-database object with a view record of its own.
    tbs_oid_t vdb_oid{};
    // The oid is kept besides the dbid because the loaded database is asked for this object by oid
    // at the end.
    const tbs_dbid_t vdb = load_all::maker(h)(QIB_MTYPE_VIEW_DB, "vdb", &vdb_oid);
    ASSERT_EQ(db_view_db_set_info(h, vdb, "hostv", "/vdb/one"), DB_OK);
    const tbs_dbid_t dv = dbid(h, f.dirver_oid);
    const tbs_dbid_t elem = dbid(h, f.elem_oid);
    tbs_dbid_t view = 0;
    ASSERT_EQ(db_view_find(h, &load_loaders::VIEW_UUID, &view), DB_OK);

    // The _ok texts fill a field exactly and the _long ones are one byte over, so a limit that is
    // off by one in either direction fails the test. Hosts, object names and the other texts have
    // limits of their own.
    const std::string host_ok(DB_DUMP_HOST_MAX, 'h'), host_long(DB_DUMP_HOST_MAX + 1, 'h');
    const std::string path_ok = path_of(DB_DUMP_TEXT_MAX),
                      path_long = path_of(DB_DUMP_TEXT_MAX + 1);
    const std::string name_ok(DB_DUMP_TEXT_MAX, 'n'), name_long(DB_DUMP_TEXT_MAX + 1, 'n');
    // Containers lie under the pools: their paths are relative.
    const std::string pool_path_ok = "s/" + std::string(DB_DUMP_TEXT_MAX - 2, 'c');
    // The prefix "s/" takes two of the DB_DUMP_TEXT_MAX bytes, so pool_path_ok is exactly at the
    // limit and this one is a single byte beyond it.
    const std::string pool_path_long = pool_path_ok + "c";
    const std::string obj_name_ok(DB_DUMP_NAME_MAX, 'o'), obj_name_long(DB_DUMP_NAME_MAX + 1, 'o');
    // No object may have this oid, before or after the refusals. Several refused creations share
    // it, which works because none of them may leave an object behind.
    const tbs_uuid_t fresh = obj_test::oid_of(0x7e01);
    const tbs_dbid_t btype = dbid(h, f.btype_oid), btype2 = dbid(h, f.btype2_oid);
    const tbs_dbid_t slink = dbid(h, f.slink_oid), ht = dbid(h, f.ht_oid);
    tbs_dbid_t container = 0;
    // The fixture's database already has a container at this path. It is the one the rename cases
    // try to change, and later do change.
    ASSERT_EQ(db_container_lookup(h, "s/12/0a/ver_1", &container), DB_OK);
    // Everything the refused calls could have written.
    auto snapshot = [&] {
        // Joins the current texts and the result codes of two lookups into one string, so a single
        // comparison after a refusal covers all these records.
        std::string all;
        all += text_of([&](int n, char* b) { return db_obj_get_name(h, btype2, n, b); });
        all += text_of([&](int n, char* b) { return db_container_get_pname(h, container, n, b); });
        all += text_of([&](int n, char* b) {
            std::int32_t i1 = 0, i2 = 0;
            return db_type_get_info(h, btype, &i1, &i2, n, b);
        });
        all += text_of([&](int n, char* b) { return db_slink_get_text(h, slink, n, b); });
        all += text_of([&](int n, char* b) {
            std::int32_t w1 = 0, w2 = 0, w3 = 0;
            // One buffer serves both texts: with n = 4096 the first goes to the start and the
            // second to offset 2048.
            const int r = db_hlink_type_get_info(h, ht, &w1, n / 2, b, &w2, n / 2, b + n / 2, &w3);
            // Joins the halves in place as "first|second", the bar keeping the border between the
            // texts visible. Both texts and the bar must fit in the first half, since strcat may
            // not write over the text it is copying from.
            std::strcat(b, "|");
            std::strcat(b, b + n / 2);
            return r;
        });
        // A lookup that finds nothing is the expected answer here, so the code is recorded and the
        // dbid is thrown away. An object made under the fresh oid, or a container under the long
        // path, would change the code.
        tbs_dbid_t none = 0;
        all += std::to_string(db_obj_oid_to_dbid(h, &fresh, &none));
        all += std::to_string(db_container_lookup(h, pool_path_long.c_str(), &none));
        return all;
    };
    const std::string before = snapshot();
    // The lambdas capture the test's locals by reference and run in the loop below, so those
    // locals must outlive the table. The text in what names the case when a check fails.
    struct refusal {
        const char* what;
        std::function<int()> call;
    };
    // In each case just one text is over its limit and the others fit, so the refusal can be put
    // down to that text alone.
    const refusal refusals[] = {
        {"view host, existing view",
         [&] {
             // The uuid belongs to a view that exists, so an accepted call would overwrite its
             // host and path instead of making an object.
             tbs_dbid_t v = 0;
             int created = -1;
             return db_view_create(h, &load_loaders::VIEW_UUID, host_long.c_str(), "/views/one", &v,
                                   &created);
         }},
        {"view path, existing view",
         [&] {
             tbs_dbid_t v = 0;
             int created = -1;
             return db_view_create(h, &load_loaders::VIEW_UUID, "hosta", path_long.c_str(), &v,
                                   &created);
         }},
        {"view host, new view",
         [&] {
             // With an unused uuid an accepted call would make a view, which the db_view_find on
             // fresh after the call would then find.
             tbs_dbid_t v = 0;
             int created = -1;
             return db_view_create(h, &fresh, host_long.c_str(), "/views/two", &v, &created);
         }},
        {"view path, new view",
         [&] {
             tbs_dbid_t v = 0;
             int created = -1;
             return db_view_create(h, &fresh, "hosta", path_long.c_str(), &v, &created);
         }},
        {"view database host",
         [&] { return db_view_db_set_info(h, vdb, host_long.c_str(), "/vdb/one"); }},
        {"view database path",
         [&] { return db_view_db_set_info(h, vdb, "hostv", path_long.c_str()); }},
        {"directory entry name",
         [&] { return db_nsdir_ver_catalog_obj(h, dv, name_long.c_str(), elem); }},
        {"object name, new object",
         [&] {
             tbs_dbid_t d = 0;
             return db_obj_create(h, &fresh, QIB_MTYPE_ATTR_TYPE, obj_name_long.c_str(), 0, 0,
                                  nullptr, &d);
         }},
        {"object name, new object with security",
         [&] {
             // Creation with security is a second way to store an object name, so it needs the
             // same limit as plain creation.
             tbs_dbid_t d = 0;
             return db_obj_create_with_security(h, &fresh, QIB_MTYPE_ATTR_TYPE,
                                                obj_name_long.c_str(), 0, 0, nullptr, 0, &d);
         }},
        {"object name, renamed", [&] { return db_obj_set_name(h, btype2, obj_name_long.c_str()); }},
        {"container path, new container",
         [&] {
             tbs_dbid_t c = 0;
             return db_container_create(h, pool_path_long.c_str(), &c);
         }},
        {"container path, renamed",
         [&] { return db_container_set_pname(h, container, pool_path_long.c_str()); }},
        {"type manager name", [&] { return db_type_set_info(h, btype, 1, 2, name_long.c_str()); }},
        {"symbolic link text", [&] { return db_slink_set_text(h, slink, path_long.c_str()); }},
        {"hyperlink type, first text",
         [&] { return db_hlink_type_set_info(h, ht, 1, name_long.c_str(), 2, "a comment", 3); }},
        {"hyperlink type, second text",
         [&] { return db_hlink_type_set_info(h, ht, 1, "refers to", 2, name_long.c_str(), 3); }},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        // The capture has to start before the call, because the message printed on refusal is part
        // of what is checked.
        db_test::output_capture cap;
        const int rc = r.call();
        // Text still held in the stdio buffers would miss the capture, so both streams are flushed
        // before it is finished.
        std::fflush(stdout);
        std::fflush(stderr);
        const std::string out = cap.finish();
        EXPECT_EQ(rc, DB_FAILED);
        EXPECT_NE(out.find("Invalid RPC sent"), std::string::npos) << out;
        // Nothing written, and the transaction goes on.
        EXPECT_EQ(view_texts(h, view),
                  std::make_pair(std::string("hosta"), std::string("/views/one")));
        EXPECT_EQ(view_db_texts(h, vdb),
                  std::make_pair(std::string("hostv"), std::string("/vdb/one")));
        tbs_dbid_t found = 0;
        EXPECT_EQ(db_view_find(h, &fresh, &found), DB_NOT_FOUND);
        tbs_dbid_t obj = 1;
        // The long name must not have been catalogued, and looking it up is answered as not found,
        // not as an error.
        EXPECT_EQ(db_nsdir_ver_lookup_entry(h, dv, name_long.c_str(), &obj), DB_NOT_FOUND);
        EXPECT_EQ(snapshot(), before);
    }

    // The longest each field holds.
    tbs_dbid_t v = 0;
    // Starts at -1 so that the 0 expected below must come from the call. It tells that the
    // existing view was updated and no new one made.
    int created = -1;
    ASSERT_EQ(
        db_view_create(h, &load_loaders::VIEW_UUID, host_ok.c_str(), path_ok.c_str(), &v, &created),
        DB_OK);
    EXPECT_EQ(created, 0);
    ASSERT_EQ(db_view_db_set_info(h, vdb, host_ok.c_str(), path_ok.c_str()), DB_OK);
    ASSERT_EQ(db_nsdir_ver_catalog_obj(h, dv, name_ok.c_str(), elem), DB_OK);
    ASSERT_EQ(db_obj_set_name(h, btype2, obj_name_ok.c_str()), DB_OK);
    ASSERT_EQ(db_container_set_pname(h, container, pool_path_ok.c_str()), DB_OK);
    ASSERT_EQ(db_type_set_info(h, btype, 1, 2, name_ok.c_str()), DB_OK);
    ASSERT_EQ(db_slink_set_text(h, slink, path_ok.c_str()), DB_OK);
    // The two texts differ, so a dump or load that swapped them would show in the last checks.
    ASSERT_EQ(db_hlink_type_set_info(h, ht, 1, name_ok.c_str(), 2, path_ok.c_str(), 3), DB_OK);
    ASSERT_EQ(db_end_trans(h), DB_OK);

    db_test::scratch_dir d0("dumpbound"), d1("dumpbound");
    load_loaders::dump(h, d0.path);
    // A second database of the same schema in the same environment takes the load, so nothing can
    // be left over from the first one.
    load_loaders::target t(env, schema);
    std::string out;
    ASSERT_EQ(load_loaders::load_all(t.q.h, d0.path, schema, &out), 0) << out;
    load_loaders::dump(t.q.h, d1.path);
    // Equal dumps alone would not prove the texts whole: one cut by the first dump would be loaded
    // short and dumped short again. The field-by-field checks below close that gap.
    EXPECT_EQ(load_loaders::differences(d0.path, d1.path), "");

    db_handle* lh = t.q.h;
    ASSERT_EQ(db_start_trans(lh, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    tbs_dbid_t lv = 0;
    ASSERT_EQ(db_view_find(lh, &load_loaders::VIEW_UUID, &lv), DB_OK);
    EXPECT_EQ(view_texts(lh, lv), std::make_pair(host_ok, path_ok));
    EXPECT_EQ(view_db_texts(lh, dbid(lh, vdb_oid)), std::make_pair(host_ok, path_ok));
    tbs_dbid_t obj = 0;
    EXPECT_EQ(db_nsdir_ver_lookup_entry(lh, dbid(lh, f.dirver_oid), name_ok.c_str(), &obj), DB_OK);
    EXPECT_EQ(obj, dbid(lh, f.elem_oid));
    // The texts a dump would cut came back whole.
    std::vector<char> buf(4096), buf2(4096);
    ASSERT_EQ(db_obj_get_name(lh, dbid(lh, f.btype2_oid), 4096, buf.data()), DB_OK);
    EXPECT_EQ(std::string(buf.data()), obj_name_ok);
    tbs_dbid_t lc = 0;
    // The lookup by the full path is enough here, as a container stored under a shortened path
    // would not be found by it.
    EXPECT_EQ(db_container_lookup(lh, pool_path_ok.c_str(), &lc), DB_OK);
    std::int32_t i1 = 0, i2 = 0, w3 = 0;
    ASSERT_EQ(db_type_get_info(lh, dbid(lh, f.btype_oid), &i1, &i2, 4096, buf.data()), DB_OK);
    EXPECT_EQ(std::string(buf.data()), name_ok);
    ASSERT_EQ(db_slink_get_text(lh, dbid(lh, f.slink_oid), 4096, buf.data()), DB_OK);
    EXPECT_EQ(std::string(buf.data()), path_ok);
    // Each text gets a whole buffer this time, so texts at full width need not share one as they
    // do in the snapshot.
    ASSERT_EQ(db_hlink_type_get_info(lh, dbid(lh, f.ht_oid), &i1, 4096, buf.data(), &i2, 4096,
                                     buf2.data(), &w3),
              DB_OK);
    EXPECT_EQ(std::string(buf.data()), name_ok);
    EXPECT_EQ(std::string(buf2.data()), path_ok);
    EXPECT_EQ(db_end_trans(lh), DB_OK);
}

}  // namespace

// The public calls that store a text a dump reads back into a field of a
// fixed width (a view's host and storage path, a directory entry's name)
// refuse one byte more than the field holds, writing nothing; at the
// field's width the database goes through dump and load unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "db/db_admin.h"
#include "db/db_limits.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "load_loaders_fixture.h"

namespace {

// A path of n bytes.
std::string path_of(std::size_t n) {
    return "/" + std::string(n - 1, 'p');
}

// The view record's host and path read through the public call, with
// buffers larger than any field.
std::pair<std::string, std::string> view_texts(db_handle* h, tbs_dbid_t view) {
    std::vector<char> host(4096), path(4096);
    tbs_uuid_t u{};
    EXPECT_EQ(db_view_get(h, view, &u, static_cast<int>(host.size()), host.data(),
                          static_cast<int>(path.size()), path.data()),
              DB_OK);
    return {host.data(), path.data()};
}

std::pair<std::string, std::string> view_db_texts(db_handle* h, tbs_dbid_t vdb) {
    std::vector<char> host(4096), path(4096);
    EXPECT_EQ(db_view_db_get_info(h, vdb, static_cast<int>(host.size()), host.data(),
                                  static_cast<int>(path.size()), path.data()),
              DB_OK);
    return {host.data(), path.data()};
}

tbs_dbid_t dbid(db_handle* h, const tbs_oid_t& oid) {
    tbs_dbid_t d = 0;
    EXPECT_EQ(db_obj_oid_to_dbid(h, &oid, &d), DB_OK);
    return d;
}

// A view-database object with its creation event (the dump finds objects
// by them) and a view record of its own.
tbs_dbid_t make_view_db(db_handle* h, const tbs_oid_t& oid) {
    tbs_dbid_t d = 0;
    EXPECT_EQ(db_obj_create(h, &oid, QIB_MTYPE_VIEW_DB, "vdb", 0, 0, nullptr, &d), DB_OK);
    qib_event_info_t ev{};
    ev.kind = 1;
    ev.time = {0x60100000, 0};
    ev.user = const_cast<char*>("ann");
    ev.group = const_cast<char*>("dev");
    ev.fullname = const_cast<char*>("Ann Dev");
    ev.host = const_cast<char*>("hosta");
    ev.op = 3;
    tbs_dbid_t e = 0;
    EXPECT_EQ(db_event_create(h, d, 0, &ev, &e), DB_OK);
    EXPECT_EQ(db_view_db_set_info(h, d, "hostv", "/vdb/one"), DB_OK);
    return d;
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
    const tbs_oid_t vdb_oid = obj_test::oid_of(0x7f00);
    ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    const tbs_dbid_t vdb = make_view_db(h, vdb_oid);
    const tbs_dbid_t dv = dbid(h, f.dirver_oid);
    const tbs_dbid_t elem = dbid(h, f.elem_oid);
    tbs_dbid_t view = 0;
    ASSERT_EQ(db_view_find(h, &load_loaders::VIEW_UUID, &view), DB_OK);

    const std::string host_ok(DB_DUMP_HOST_MAX, 'h'), host_long(DB_DUMP_HOST_MAX + 1, 'h');
    const std::string path_ok = path_of(DB_DUMP_TEXT_MAX), path_long = path_of(DB_DUMP_TEXT_MAX + 1);
    const std::string name_ok(DB_DUMP_TEXT_MAX, 'n'), name_long(DB_DUMP_TEXT_MAX + 1, 'n');
    const tbs_uuid_t fresh = obj_test::oid_of(0x7e01);
    struct refusal {
        const char* what;
        std::function<int()> call;
    };
    const refusal refusals[] = {
        {"view host, existing view",
         [&] {
             tbs_dbid_t v = 0;
             int created = -1;
             return db_view_create(h, &load_loaders::VIEW_UUID, host_long.c_str(), "/views/one",
                                   &v, &created);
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
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        db_test::output_capture cap;
        const int rc = r.call();
        std::fflush(stdout);
        std::fflush(stderr);
        const std::string out = cap.finish();
        EXPECT_EQ(rc, DB_FAILED);
        EXPECT_NE(out.find("Invalid RPC sent"), std::string::npos) << out;
        // Nothing written, and the transaction goes on.
        EXPECT_EQ(view_texts(h, view), std::make_pair(std::string("hosta"), std::string("/views/one")));
        EXPECT_EQ(view_db_texts(h, vdb), std::make_pair(std::string("hostv"), std::string("/vdb/one")));
        tbs_dbid_t found = 0;
        EXPECT_EQ(db_view_find(h, &fresh, &found), DB_NOT_FOUND);
        tbs_dbid_t obj = 1;
        EXPECT_EQ(db_nsdir_ver_lookup_entry(h, dv, name_long.c_str(), &obj), DB_NOT_FOUND);
    }

    // The longest each field holds.
    tbs_dbid_t v = 0;
    int created = -1;
    ASSERT_EQ(db_view_create(h, &load_loaders::VIEW_UUID, host_ok.c_str(), path_ok.c_str(), &v,
                             &created),
              DB_OK);
    EXPECT_EQ(created, 0);
    ASSERT_EQ(db_view_db_set_info(h, vdb, host_ok.c_str(), path_ok.c_str()), DB_OK);
    ASSERT_EQ(db_nsdir_ver_catalog_obj(h, dv, name_ok.c_str(), elem), DB_OK);
    ASSERT_EQ(db_end_trans(h), DB_OK);

    db_test::scratch_dir d0("dumpbound"), d1("dumpbound");
    load_loaders::dump(h, d0.path);
    load_loaders::target t(env, schema);
    std::string out;
    ASSERT_EQ(load_loaders::load_all(t.q.h, d0.path, schema, &out), 0) << out;
    load_loaders::dump(t.q.h, d1.path);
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
    EXPECT_EQ(db_end_trans(lh), DB_OK);
}

}  // namespace

// Test support of the object and attribute loaders: one hand-written record
// through a loader's reading half, and a qib database of either
// schema grown through the public calls with objects of many metatypes,
// events, file status, a version tree with containers and checkouts,
// directory entries, a symbolic link, types with supertypes and attribute
// types, attribute types with defaults, enumerations and bounds, values of
// all five kinds, a hyperlink with its arrow, element pools and well-known
// objects; dumped and loaded into a fresh database of the same schema.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db_admin.h"
#include "db/db_dump.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "ks/credutl_sid.h"
#include "db_fixture.h"
#include "dump/run/dump.h"
#include "db/db_dump_compare.h"
#include "load/run/load.h"
#include "load_fixture.h"
#include "objects/obj/obj.h"
#include "obj_fixture.h"

namespace load_loaders {

using load_test::strings;

inline std::string hex(std::uint64_t id) {
    return strings::hex(id);
}

inline tbs_oid_t oid_of_text(const std::string& text) {
    tbs_oid_t o{};
    EXPECT_TRUE(load_parse_oid_text(text.c_str(), &o)) << text;
    return o;
}

// The dbid of the object of a dump oid text in the handle's database.
inline tbs_dbid_t dbid_of_text(db_handle* h, const std::string& text) {
    const tbs_oid_t oid = oid_of_text(text);
    tbs_dbid_t d = 0;
    EXPECT_EQ(db_obj_oid_to_dbid(h, &oid, &d), DB_OK) << text;
    return d;
}

inline bool same(const tbs_oid_t& a, const tbs_oid_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// One record of a hand-written pass 1 (after a header of the format) read
// by a loader's reading half: 0, or 1 after a printed failure.
template <class Rec>
struct one_record {
    std::unique_ptr<load_test::dump_set> set;
    std::unique_ptr<load_test::reader> r;  // keeps the record area alive
    Rec rec{};
    std::string output;
    int result = -1;
    one_record(int format, const std::string& record, const strings& s,
               void (*read)(db_load_state*, Rec&)) {
        set = std::make_unique<load_test::dump_set>(
            "[ 1 " + hex(static_cast<std::uint64_t>(format)) + " 50 ]\n" + record + "\n[ 2 ]\n",
            "[ 2 ]\n", s,
            format >= DB_DUMP_FORMAT_FL8 ? std::optional<std::string>("[ 2 ]\n") : std::nullopt);
        r = std::make_unique<load_test::reader>(*set);
        if (r->open() != 0) {
            ADD_FAILURE() << r->output();
            return;
        }
        result = r->run([&] {
            int kind = 0;
            ASSERT_EQ(read_dump_rec_hdr(r->l, &kind), 1);
            read(r->l, rec);
            read_dump_rec_trlr_only(r->l);
        });
        output = r->output();
    }
};

// The dbids and oids of the fixture's objects that the tests look at.
struct fixture {
    tbs_oid_t qib_oid{}, rep_oid{}, elem_oid{}, dir_oid{}, hlink_oid{}, pool_oid{};
    tbs_oid_t branch_oid{}, ver1_oid{}, ckout_oid{}, slink_oid{}, dirver_oid{};
    tbs_oid_t at_int_oid{}, at_real_oid{}, at_time_oid{}, at_str_oid{}, at_opaque_oid{};
    tbs_oid_t btype_oid{}, btype2_oid{}, ht_oid{};
};

inline const tbs_uuid_t VIEW_UUID = obj_test::oid_of(0x7e00);

// Builds the fixture in one committed update transaction of the handle's
// schema.  Every object gets a creation event (the dump finds objects by
// them), in an order where each object's parents come first.
inline fixture build(db_handle* h) {
    fixture f;
    std::uint32_t next = 1;
    std::int32_t clock = 0x60000000;
    EXPECT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    tbs_dbid_t rep = 0;
    auto event = [&](tbs_dbid_t obj, tbs_dbid_t elem, const char* comment, tbs_dbid_t rel = 0) {
        qib_event_info_t ev{};
        ev.kind = 1;
        ev.time = {clock++, 250};
        ev.user = const_cast<char*>("ann");
        ev.group = const_cast<char*>("dev");
        ev.fullname = const_cast<char*>("Ann Dev");
        ev.host = const_cast<char*>("hosta");
        ev.comment = const_cast<char*>(comment);
        ev.rel_obj = rel;
        ev.op = 3;
        tbs_dbid_t e = 0;
        EXPECT_EQ(db_event_create(h, obj, elem, &ev, &e), DB_OK);
        return e;
    };
    auto make = [&](qib_mtype_t mtype, const char* name, tbs_dbid_t type = 0,
                    tbs_oid_t* oid_out = nullptr, tbs_dbid_t elem = 0,
                    const tbs_fstat_db_t* fs = nullptr) {
        const tbs_oid_t oid = obj_test::oid_of(next++);
        tbs_dbid_t d = 0;
        EXPECT_EQ(db_obj_create(h, &oid, mtype, name, type, rep, fs, &d), DB_OK) << mtype;
        if (oid_out != nullptr) *oid_out = oid;
        event(d, elem, nullptr);
        return d;
    };
    const tbs_dbid_t qib = make(QIB_MTYPE_QIB, "qib", 0, &f.qib_oid);
    EXPECT_EQ(db_set_wk_obj(h, 1, qib), DB_OK);
    rep = make(QIB_MTYPE_REPLICA, "original", 0, &f.rep_oid);
    EXPECT_EQ(db_set_wk_obj(h, 21, rep), DB_OK);

    // Types: two branch types, the second a subtype of the first, and
    // attribute types of all five value kinds.
    const tbs_dbid_t bt = make(13, "main", 0, &f.btype_oid);
    EXPECT_EQ(db_type_set_info(h, bt, 1, 2, "mgr_text"), DB_OK);
    const tbs_dbid_t bt2 = make(13, "dev", 0, &f.btype2_oid);
    EXPECT_EQ(db_type_set_info(h, bt2, -1, 0, nullptr), DB_OK);
    EXPECT_EQ(db_type_set_supertypes(h, bt2, &bt, 1), DB_OK);
    const tbs_dbid_t at_int = make(QIB_MTYPE_ATTR_TYPE, "count", 0, &f.at_int_oid);
    const tbs_dbid_t at_real = make(QIB_MTYPE_ATTR_TYPE, "weight", 0, &f.at_real_oid);
    const tbs_dbid_t at_time = make(QIB_MTYPE_ATTR_TYPE, "when", 0, &f.at_time_oid);
    const tbs_dbid_t at_str = make(QIB_MTYPE_ATTR_TYPE, "colour", 0, &f.at_str_oid);
    const tbs_dbid_t at_opaque = make(QIB_MTYPE_ATTR_TYPE, "blob", 0, &f.at_opaque_oid);
    EXPECT_EQ(db_attr_type_set_info(h, at_int, 1, 0), DB_OK);
    EXPECT_EQ(db_attr_type_set_info(h, at_real, 2, 5), DB_OK);
    EXPECT_EQ(db_attr_type_set_info(h, at_time, 3, 0), DB_OK);
    EXPECT_EQ(db_attr_type_set_info(h, at_str, 4, 0), DB_OK);
    EXPECT_EQ(db_attr_type_set_info(h, at_opaque, 5, 0), DB_OK);
    EXPECT_EQ(db_type_add_attr_type(h, bt, at_int), DB_OK);
    EXPECT_EQ(db_type_add_attr_type(h, bt, at_str), DB_OK);
    auto value_of_bytes = [&](const void* bytes, int n) {
        db_attr_value_t v{};
        EXPECT_EQ(db_attr_create_value(h, bytes, n, &v.bytes), DB_OK);
        return v;
    };
    {
        db_attr_value_t def{};
        def.integer = 42;
        EXPECT_EQ(db_attr_type_set_default(h, at_int, &def), DB_OK);
        db_attr_value_t low{}, high{};
        low.integer = -5;
        high.integer = 1000;
        EXPECT_EQ(db_attr_type_set_bounds(h, at_int, 3, &low, 2, &high), DB_OK);
        // Reals that need the exponent form at both ends, and plain ones.
        db_attr_value_t reals[4]{};
        reals[0].real = 1.5e-300;
        reals[1].real = 2.5;
        reals[2].real = 1.7976931348623157e308;
        reals[3].real = -9.95e105;
        EXPECT_EQ(db_attr_type_set_enum(h, at_real, reals, 4), DB_OK);
        db_attr_value_t tdef{};
        tdef.time[0] = 0x60001234;
        tdef.time[1] = 17;
        EXPECT_EQ(db_attr_type_set_default(h, at_time, &tdef), DB_OK);
        db_attr_value_t thigh{};
        thigh.time[0] = 0x7fffffff;
        thigh.time[1] = 999999;
        EXPECT_EQ(db_attr_type_set_bounds(h, at_time, 1, nullptr, 3, &thigh), DB_OK);
        db_attr_value_t strs[3] = {value_of_bytes("alpha", 6), value_of_bytes("", 1),
                                   value_of_bytes("gamma delta", 12)};
        EXPECT_EQ(db_attr_type_set_enum(h, at_str, strs, 3), DB_OK);
        db_attr_value_t sdef = value_of_bytes("alpha", 6);
        EXPECT_EQ(db_attr_type_set_default(h, at_str, &sdef), DB_OK);
        const unsigned char blob[] = {0x00, 0xfe, 0xff, 0x10};
        db_attr_value_t odef = value_of_bytes(blob, 4);
        EXPECT_EQ(db_attr_type_set_default(h, at_opaque, &odef), DB_OK);
        for (db_attr_value_t* v : {&strs[0], &strs[1], &strs[2], &sdef, &odef}) {
            EXPECT_EQ(db_attr_free_value(h, v->bytes), DB_OK);
        }
    }

    // A file element with a file status and flags, and the element that
    // stands in its pools' first slot; two pools.
    tbs_fstat_db_t fs{};
    fs.kind = 1;
    fs.mode = 0644;
    fs.nlink = 1;
    fs.word4 = 9;
    fs.size = 0x123456789LL;
    fs.times[0] = {0x60000002, 1};
    fs.times[2] = {0x60000003, 2};
    fs.times[3] = {0x60000003, 3};
    fs.owner = credutl_uid_to_sid(100);
    fs.group = credutl_gid_to_sid(200);
    if (h->schema_version == DB_SCHEMA_53) {
        // Schema 53 keeps only what its dumps carry: no fourth word, no
        // first time, a 32-bit size.
        fs.word4 = 0;
        fs.size = 0x23456789;
        fs.times[0] = {0, 0};
    }
    const tbs_dbid_t elem = make(QIB_MTYPE_FILE_ELEM, "file.c", 0, &f.elem_oid, 0, &fs);
    EXPECT_EQ(db_obj_set_info(h, elem, 0x00600001u), DB_OK);
    const tbs_dbid_t crde = make(QIB_MTYPE_FILE_ELEM, "crde");
    const tbs_dbid_t pool1 = make(QIB_MTYPE_POOL, "pool1", 0, &f.pool_oid);
    const tbs_dbid_t pool2 = make(QIB_MTYPE_POOL, "pool2");
    EXPECT_EQ(db_elem_set_crde(h, elem, crde), DB_OK);
    const tbs_dbid_t pools[3] = {0, pool1, pool2};
    EXPECT_EQ(db_elem_set_info(h, elem, pools, 3), DB_OK);

    // Its version tree: a typed main branch, two versions (the second in a
    // container), a sub-branch of the second with a version of its own, and
    // checkouts on both branches in one view.
    const tbs_dbid_t br = make(QIB_MTYPE_BRANCH, "", bt, &f.branch_oid, elem);
    EXPECT_EQ(db_elem_sprout_main_branch(h, elem, br), DB_OK);
    const tbs_dbid_t v0 = make(QIB_MTYPE_VERSION, "", 0, nullptr, elem);
    const tbs_timeval_t t0{0x60000100, 5};
    EXPECT_EQ(db_branch_add_ver(h, br, v0, &t0), DB_OK);
    const tbs_dbid_t v1 = make(QIB_MTYPE_VERSION, "", 0, &f.ver1_oid, elem);
    const tbs_timeval_t t1{0x60000101, 6};
    EXPECT_EQ(db_branch_add_ver(h, br, v1, &t1), DB_OK);
    tbs_dbid_t container = 0;
    EXPECT_EQ(db_container_create(h, "s/12/0a/ver_1", &container), DB_OK);
    EXPECT_EQ(db_ver_set_container(h, v1, container), DB_OK);
    const tbs_dbid_t br2 = make(QIB_MTYPE_BRANCH, "", bt2, nullptr, elem);
    EXPECT_EQ(db_ver_sprout_branch(h, v1, br2), DB_OK);
    const tbs_dbid_t v20 = make(QIB_MTYPE_VERSION, "", 0, nullptr, elem);
    const tbs_timeval_t t20{0x60000102, 7};
    EXPECT_EQ(db_branch_add_ver(h, br2, v20, &t20), DB_OK);
    EXPECT_EQ(db_dl_utl_set_next_ver_num(h, br2, 5), DB_OK);
    tbs_dbid_t view = 0;
    int created = 0;
    EXPECT_EQ(db_view_create(h, &VIEW_UUID, "hosta", "/views/one", &view, &created), DB_OK);
    const tbs_dbid_t ck = make(QIB_MTYPE_VERSION, "", 0, &f.ckout_oid, elem);
    tbs_dbid_t ck_out = 0;
    EXPECT_EQ(db_ckout_create(h, ck, br, 1, view, 1, 0xabc, &ck_out), DB_OK);
    const tbs_dbid_t ck2 = make(QIB_MTYPE_VERSION, "", 0, nullptr, elem);
    EXPECT_EQ(db_ckout_create(h, ck2, br2, -1, view, 0, 0, &ck_out), DB_OK);

    // A directory element with a version cataloguing the file element and
    // a symbolic link.
    const tbs_dbid_t dir = make(QIB_MTYPE_DIR_ELEM, "src", 0, &f.dir_oid);
    const tbs_dbid_t dbr = make(QIB_MTYPE_BRANCH, "", bt, nullptr, dir);
    EXPECT_EQ(db_elem_sprout_main_branch(h, dir, dbr), DB_OK);
    const tbs_dbid_t dv = make(QIB_MTYPE_DIR_VERSION, "", 0, &f.dirver_oid, dir);
    const tbs_timeval_t tdv{0x60000200, 0};
    EXPECT_EQ(db_branch_add_ver(h, dbr, dv, &tdv), DB_OK);
    const tbs_dbid_t slink = make(7, "link", 0, &f.slink_oid);
    EXPECT_EQ(db_slink_set_text(h, slink, "../target/file.c"), DB_OK);
    EXPECT_EQ(db_nsdir_ver_catalog_obj(h, dv, "file.c", elem), DB_OK);
    EXPECT_EQ(db_nsdir_ver_catalog_obj(h, dv, "link", slink), DB_OK);

    // A hyperlink type and a hyperlink from the file element to the
    // directory element; an event naming a third object.
    const tbs_dbid_t ht = make(QIB_MTYPE_HLINK_TYPE, "refers", 0, &f.ht_oid);
    EXPECT_EQ(db_hlink_type_set_info(h, ht, 1, "refers to", 2, "a comment", 3), DB_OK);
    const tbs_dbid_t hl = make(QIB_MTYPE_HLINK, "", ht, &f.hlink_oid);
    tbs_dbid_t arrow = 0;
    EXPECT_EQ(db_arrow_create(h, ht, &f.qib_oid, &f.hlink_oid, &f.qib_oid, &f.elem_oid, &f.qib_oid,
                              &f.dir_oid, &arrow),
              DB_OK);
    (void)hl;
    {
        qib_event_info_t ev{};
        ev.kind = 2;
        ev.time = {clock++, 0};
        ev.comment = const_cast<char*>("annotated");
        ev.rel_obj = dir;
        ev.op = 7;
        tbs_dbid_t e = 0;
        EXPECT_EQ(db_event_create(h, elem, 0, &ev, &e), DB_OK);
    }

    // Attribute values of all five kinds.
    db_attr_value_t v{};
    v.integer = -7;
    EXPECT_EQ(db_obj_set_attr(h, elem, at_int, &v), DB_OK);
    v = {};
    v.real = 4.9406564584124654e-324;
    EXPECT_EQ(db_obj_set_attr(h, elem, at_real, &v), DB_OK);
    v.real = 123.456;
    EXPECT_EQ(db_obj_set_attr(h, dir, at_real, &v), DB_OK);
    v = {};
    v.time[0] = 0x60000300;
    v.time[1] = 123456;
    EXPECT_EQ(db_obj_set_attr(h, v1, at_time, &v), DB_OK);
    v = value_of_bytes("a string value", 15);
    EXPECT_EQ(db_obj_set_attr(h, v1, at_str, &v), DB_OK);
    EXPECT_EQ(db_attr_free_value(h, v.bytes), DB_OK);
    const unsigned char bytes[] = {0xde, 0xad, 0x00, 0xbe, 0xef};
    v = value_of_bytes(bytes, 5);
    EXPECT_EQ(db_obj_set_attr(h, br, at_opaque, &v), DB_OK);
    EXPECT_EQ(db_attr_free_value(h, v.bytes), DB_OK);

    // Objects of kinds with no records of their own, types of two more
    // kinds, and the repository's label-order flag.
    make(QIB_MTYPE_STATE, "open");
    make(QIB_MTYPE_ROLE, "reviewer");
    const tbs_dbid_t et = make(14, "text_file", 0);
    EXPECT_EQ(db_type_set_info(h, et, 3, 4, "text_mgr"), DB_OK);
    EXPECT_EQ(db_type_add_attr_type(h, et, at_opaque), DB_OK);
    const tbs_dbid_t lt = make(20, "REL_1", 0);
    EXPECT_EQ(db_type_set_supertypes(h, lt, &bt2, 1), DB_OK);
    EXPECT_EQ(db_obj_set_info(h, qib, 0x20000000u), DB_OK);

    // Well-known objects beyond the repository and the replica.
    EXPECT_EQ(db_set_wk_obj(h, 69, ht), DB_OK);
    EXPECT_EQ(db_end_trans(h), DB_OK);
    return f;
}

// Dumps the handle's database into dir as the dumper program does.
inline void dump(db_handle* h, const std::string& dir) {
    std::uint32_t token = 0;
    ASSERT_EQ(db_start_trans(h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    ASSERT_EQ(db_dump_open(h, dir.c_str(), 0, &token), DB_OK);
    int done = 0;
    for (int steps = 0; done == 0 && steps < 1000; ++steps) {
        char text[1024];
        int sw = 0;
        ASSERT_EQ(db_dump_more(h, token, sizeof text, text, &sw, &done), DB_OK);
        if (sw != 0) {
            ASSERT_EQ(db_end_trans(h), DB_OK);
        }
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(db_dump_close(h, &token), DB_OK);
    db_end_trans(h);
}

// The first differences of two dump sets under the comparison that
// ignores the dbids and the generation number a load gives anew; "" when
// equal.
inline std::string differences(const std::string& a, const std::string& b) {
    db_dump_compare_options o;
    o.ignore_dbids = true;
    o.ignore_generation = true;
    return db_dump_compare(a, b, o);
}

// What the loaded database answers through the public calls about the
// fixture's objects.
inline void expect_fixture_reads_back(db_handle* h, const fixture& f) {
    auto dbid = [&](const tbs_oid_t& oid) {
        tbs_dbid_t d = 0;
        EXPECT_EQ(db_obj_oid_to_dbid(h, &oid, &d), DB_OK);
        return d;
    };
    const tbs_dbid_t elem = dbid(f.elem_oid);
    tbs_fstat_db_t fs{};
    ASSERT_EQ(db_obj_get_fstat_db(h, elem, &fs), DB_OK);
    EXPECT_EQ(fs.kind, 1u);
    EXPECT_EQ(fs.mode, 0644u);
    EXPECT_EQ(fs.word4, 9u);
    EXPECT_EQ(fs.size, 0x123456789LL);
    const credutl_sid_t owner = credutl_uid_to_sid(100);
    EXPECT_EQ(credutl_sid_eq(&fs.owner, &owner), 1);
    EXPECT_EQ(fs.times[0].tv_sec, 0x60000002);
    EXPECT_EQ(fs.times[3].tv_usec, 3);

    db_attr_value_t v{};
    ASSERT_EQ(db_obj_get_attr(h, elem, dbid(f.at_real_oid), &v), DB_OK);
    EXPECT_EQ(v.real, 4.9406564584124654e-324);
    v = {};
    ASSERT_EQ(db_obj_get_attr(h, dbid(f.branch_oid), dbid(f.at_opaque_oid), &v), DB_OK);
    int size = 0;
    EXPECT_EQ(db_attr_get_value_size(h, v.bytes, &size), DB_OK);
    unsigned char bytes[8] = {};
    int copied = 0;
    EXPECT_EQ(db_attr_next_bytes(h, v.bytes, 0, 8, bytes, &copied), DB_OK);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + copied),
              (std::vector<unsigned char>{0xde, 0xad, 0x00, 0xbe, 0xef}));
    EXPECT_EQ(db_attr_free_value(h, v.bytes), DB_OK);

    tbs_dbid_t wk = 0;
    EXPECT_EQ(db_get_wk_obj(h, 69, &wk), DB_OK);
    EXPECT_EQ(wk, dbid(f.ht_oid));
    EXPECT_EQ(db_get_wk_obj(h, 21, &wk), DB_OK);
    EXPECT_EQ(wk, dbid(f.rep_oid));

    const tbs_dbid_t ck = dbid(f.ckout_oid);
    tbs_dbid_t ck_out = 0, branch = 0, view = 0, pred = 0, master = 0;
    int reserved = 0;
    std::uint32_t info = 0;
    std::int32_t pred_num = 0;
    tbs_uuid_t view_uuid{};
    char host[64] = "", path[64] = "";
    ASSERT_EQ(db_ckout_get_info(h, ck, &ck_out, &branch, &view, &reserved, &info, &pred, &pred_num,
                                &master, &view_uuid, sizeof host, host, sizeof path, path),
              DB_OK);
    EXPECT_EQ(branch, dbid(f.branch_oid));
    EXPECT_EQ(reserved, 1);
    EXPECT_EQ(info, 0xabcu);
    EXPECT_EQ(pred_num, 1);
    EXPECT_TRUE(same(view_uuid, VIEW_UUID));
    EXPECT_STREQ(host, "hosta");
    EXPECT_STREQ(path, "/views/one");

    tbs_dbid_t container = 0;
    ASSERT_EQ(db_ver_get_container(h, dbid(f.ver1_oid), &container), DB_OK);
    char pname[64] = "";
    EXPECT_EQ(db_container_get_pname(h, container, sizeof pname, pname), DB_OK);
    EXPECT_STREQ(pname, "s/12/0a/ver_1");
    char text[64] = "";
    EXPECT_EQ(db_slink_get_text(h, dbid(f.slink_oid), sizeof text, text), DB_OK);
    EXPECT_STREQ(text, "../target/file.c");
    tbs_dbid_t entry = 0;
    EXPECT_EQ(db_nsdir_ver_lookup_entry(h, dbid(f.dirver_oid), "link", &entry), DB_OK);
    EXPECT_EQ(entry, dbid(f.slink_oid));

    tbs_dbid_t arrow = 0, hltype = 0;
    ASSERT_EQ(db_hlink_find_arrow(h, &f.hlink_oid, &arrow), DB_OK);
    tbs_oid_t hq{}, hl{}, fq{}, from{}, tq{}, to{};
    ASSERT_EQ(db_arrow_get(h, arrow, &hltype, &hq, &hl, &fq, &from, &tq, &to), DB_OK);
    EXPECT_EQ(hltype, dbid(f.ht_oid));
    EXPECT_TRUE(same(from, f.elem_oid));
    EXPECT_TRUE(same(to, f.dir_oid));
    EXPECT_TRUE(same(hq, f.qib_oid));
    db_end_trans(h);
}

// A fresh qib of the schema whose handle is opened as the loader program
// opens it.
struct target {
    db_test::qib q;
    target(db_test::environment& env, int schema)
        : q(env, db_test::qib::options{.schema = schema}) {
        EXPECT_EQ(load_test::reopen_for_load(q), DB_OK);
    }
};

// Loads the set in dir into the handle's database as the loader program
// does, through the load calls; with `inspect`, through the engine's own
// steps, handing the load state to inspect before it is closed.  0, or 1
// after a failed step; what was printed meanwhile into *out.
inline int load_all(db_handle* h, const std::string& dir, int schema, std::string* out,
                    const std::function<void(db_load_state*)>& inspect = nullptr) {
    db_test::output_capture cap;
    int rc = 0;
    if (!inspect) {
        int dumped = 0;
        std::uint32_t token = 0;
        rc = db_load_open(h, dir.c_str(), schema, &dumped, &token);
        for (int done = 0, steps = 0; rc == 0 && done == 0 && steps < 10000; ++steps) {
            char text[1024];
            rc = db_load_more(h, token, sizeof text, text, &done);
        }
        if (token != 0) db_load_close(h, &token);
    } else {
        db_load_state* l = nullptr;
        rc = load_test::run_raising([&] {
            int dumped = 0;
            l = db__load_open(h, dir.c_str(), schema, &dumped);
            for (int done = 0, steps = 0; done == 0 && steps < 10000; ++steps) {
                char text[1024];
                db__load_more(h, l, sizeof text, text, &done);
            }
            inspect(l);
        });
        if (l != nullptr) db__load_close(h, &l);
    }
    *out = cap.finish();
    return rc;
}

// The start of a hand-written pass 1 of the format: the header, the local
// replica (oid_text(2)) and its well-known record, the repository object
// (oid_text(1)) and its well-known record.
inline std::string pass1_start(int format, strings& s) {
    return "[ 1 " + hex(static_cast<std::uint32_t>(format)) + " 50 ]\n[ 4 2 " +
           load_test::oid_text(2) + " 18 " + hex(s.add("original")) + " 0 ]\n[ e 15 " +
           load_test::oid_text(2) + " ]\n[ 4 1 " + load_test::oid_text(1) + " 1 " +
           hex(s.add("qib")) + " 0 ]\n[ e 1 " + load_test::oid_text(1) + " ]\n";
}

// The records that give a hand-written set's repository object (the one of
// pass1_start) a feature level, as a dump of such a repository writes them:
// the attribute type "FeatureLevel" (dbid 3f, with its creation event and
// its well-known index 70) for pass 1, and the attribute for pass 2.
inline std::string feature_level_pass1(strings& s) {
    const std::string at = load_test::oid_text(0x3f);
    return "[ 4 3f " + at + " f " + hex(s.add("FeatureLevel")) + " 0 ]\n[ 1e " + at +
           " 1 0 0 ]\n[ 50 0 " + at + " 0.0.0.0000000000000000 1 0 0 0 0 1 0 0 " +
           "0.0.0.0000000000000000 3 ]\n[ e 46 " + at + " ]\n";
}
inline std::string feature_level_pass2(strings& s, int level) {
    return "[ 21 " + load_test::oid_text(1) + " " + load_test::oid_text(0x3f) + " 1 " +
           hex(s.add(std::to_string(level))) + " ]\n";
}

// A hand-written set loaded into the target: as load_all.
inline int load_text(db_handle* h, int schema, const std::string& pass1, const std::string& pass2,
                     const strings& s, std::string* out,
                     const std::function<void(db_load_state*)>& inspect = nullptr) {
    load_test::dump_set set(pass1, pass2, s);
    return load_all(h, set.dir.path, schema, out, inspect);
}

}  // namespace load_loaders

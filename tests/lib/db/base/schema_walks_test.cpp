// The key orders the batched walks of the record modules rely on, on a
// database made from each template: from the fixed value a walk starts at
// (0, -1, 0x7fffffff, 0xffffffff, 0x80000000), stepping through the key meets
// every entry of the walked range, in the order the walk hands them out.
// Hash components get values on both sides of the sign bit, numbers and
// orders values below and above zero.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "db/schema.h"
#include "db_template.h"
#include "engine/dbstatus.h"
#include "engine/engine.h"
#include "engine/key.h"
#include "engine/record.h"

namespace {

using S80 = schema80;
using S54 = schema54;

template <class T>
std::vector<char> raw(const T& v) {
    std::vector<char> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

// A walk: records made in a fresh database (each tagged by a distinct word
// at tag_offset), the optional keys stored with each, the key walked from
// start, forward or backward to the key's end; want is the tags in walk
// order.  An entry equal to the start value is met too.
struct walk_case {
    std::string what;
    int schema;
    int rec;
    int key;
    std::vector<int> store;
    std::vector<std::vector<char>> records;
    std::vector<char> start;
    bool backward;
    int tag_offset;
    std::vector<std::uint32_t> want;
};

// Fills a record struct per row and tags it.
template <class R, class Fill>
std::vector<std::vector<char>> rows(int n, Fill fill) {
    std::vector<std::vector<char>> out;
    for (int i = 0; i < n; ++i) {
        R r{};
        fill(r, i);
        out.push_back(raw(r));
    }
    return out;
}

template <class T>
T as(std::uint32_t v) {
    return static_cast<T>(v);
}

std::vector<walk_case> cases() {
    std::vector<walk_case> c;
    const std::uint32_t hashes[] = {0x10, 0x7fffffff, 0x80000000, 0xfffffff0};

    // The evil-twin listing of one directory element starts at (element, 0, 0).
    using NE = S80::name_entry::record;
    c.push_back({"evil-twin key of one element from folded hash 0",
                 80,
                 S80::name_entry::rec,
                 S80::name_entry::evil_twin_key,
                 {S80::name_entry::evil_twin_key},
                 rows<NE>(4,
                          [&](NE& r, int i) {
                              r.dir_elem = 5;
                              r.folded_hash = as<decltype(r.folded_hash)>(hashes[i]);
                              r.object = 101 + i;
                          }),
                 raw(S80::name_entry::evil_twin_key_value{5, 0, 0}),
                 false,
                 offsetof(NE, object),
                 {101, 102, 103, 104}});

    // The definition scan (the dumper's) starts at (hash 0, string id 0).
    auto procdefs = [&](auto schema_tag, int schema) {
        using S = decltype(schema_tag);
        using PD = typename S::procdef::record;
        c.push_back({"definitions of schema " + std::to_string(schema) + " from uuid hash 0",
                     schema,
                     S::procdef::rec,
                     S::procdef::hash_key,
                     {},
                     rows<PD>(4,
                              [&](PD& r, int i) {
                                  r.uuid_hash = as<decltype(r.uuid_hash)>(hashes[3 - i]);
                                  r.def = 7;
                                  r.first_word = 201 + i;
                              }),
                     raw(typename S::procdef::hash_key_value{0, 0}),
                     false,
                     offsetof(PD, first_word),
                     {204, 203, 202, 201}});
    };
    procdefs(S80{}, 80);
    procdefs(S54{}, 54);

    // Objects with a value of an attribute type: (type, hash 0, object 0).
    using OA = S80::obj_attr::record;
    c.push_back({"attribute values of a type from value hash 0",
                 80,
                 S80::obj_attr::rec,
                 S80::obj_attr::value_key,
                 {S80::obj_attr::value_key},
                 rows<OA>(4,
                          [&](OA& r, int i) {
                              r.attr_type = 7;
                              r.value_hash = hashes[i];
                              r.object = 301 + i;
                          }),
                 raw(S80::obj_attr::value_key_value{7, 0, 0}),
                 false,
                 offsetof(OA, object),
                 {301, 302, 303, 304}});

    // Versions carrying an attribute type on one branch: order 0x7fffffff
    // down, checked-out versions (the negated record dbid) last.
    const std::int32_t orders[] = {0, 5, -1, -0x20000003};
    c.push_back({"attribute values of a branch's versions from order 0x7fffffff",
                 80,
                 S80::obj_attr::rec,
                 S80::obj_attr::ver_key,
                 {S80::obj_attr::ver_key},
                 rows<OA>(4,
                          [&](OA& r, int i) {
                              r.attr_type = 8;
                              r.elem = 9;
                              r.branch = 10;
                              r.order = orders[i];
                              r.object = 401 + i;
                          }),
                 raw(S80::obj_attr::ver_key_value{8, 9, 10, 0x7fffffff}),
                 false,
                 offsetof(OA, object),
                 {402, 401, 403, 404}});

    // Derived-object names: (directory, name, 0, 0, 2, 0x7fffffff) meets
    // every name entry, hashes ascending unsigned, shared ones first, the
    // highest dbid first.
    using DN = S80::do_name::record;
    struct dn_row {
        std::uint32_t hash1;
        std::int32_t shared, dbid;
    };
    const dn_row dn[] = {{0x10, 1, 5}, {0x10, 0, 6}, {0x90000000, 1, 7}, {0x10, 1, 9}};
    c.push_back({"derived-object names of a directory and name",
                 80,
                 S80::do_name::rec,
                 S80::do_name::name_key,
                 {},
                 rows<DN>(4,
                          [&](DN& r, int i) {
                              r.dir_elem = 11;
                              r.name = 0x1234;
                              r.hash1 = dn[i].hash1;
                              r.shared = dn[i].shared;
                              r.dbid = dn[i].dbid;
                          }),
                 raw(S80::do_name::name_key_value{11, 0x1234, 0, 0, 2, 0x7fffffff}),
                 false,
                 offsetof(DN, dbid),
                 {9, 5, 6, 7}});

    // Rules and actions of a definition are read from index 0xffffffff down.
    const std::uint64_t def_addr = make_dba(0, 5);
    using RU = S80::rule::record;
    c.push_back({"rules of a definition from index 0xffffffff down",
                 80,
                 S80::rule::rec,
                 S80::rule::index_key,
                 {},
                 rows<RU>(3,
                          [&](RU& r, int i) {
                              r.procdef = def_addr;
                              r.index = static_cast<std::uint32_t>(i);
                              r.user_filter = 501 + i;
                          }),
                 raw(S80::rule::index_key_value{def_addr, 0xffffffff}),
                 true,
                 offsetof(RU, user_filter),
                 {503, 502, 501}});
    using AC = S80::action::record;
    c.push_back({"actions of a rule from index 0xffffffff down",
                 80,
                 S80::action::rec,
                 S80::action::index_key,
                 {},
                 rows<AC>(3,
                          [&](AC& r, int i) {
                              r.procdef = def_addr;
                              r.rule_index = 3;
                              r.index = static_cast<std::uint32_t>(i);
                              r.user_filter = 511 + i;
                          }),
                 raw(S80::action::index_key_value{def_addr, 3, 0xffffffff}),
                 true,
                 offsetof(AC, user_filter),
                 {513, 512, 511}});

    // Events of an object: newest first from all 0x7fffffff, oldest first
    // backward from all 0.
    using EV = S80::event::record;
    struct ev_row {
        std::uint32_t sec, usec, dbid;
    };
    const ev_row ev[] = {
        {100, 5, 0x20000001}, {100, 7, 0x20000002}, {200, 0, 0x20000003}, {100, 7, 0x20000004}};
    auto events = rows<EV>(4, [&](EV& r, int i) {
        r.object = 21;
        r.sec = ev[i].sec;
        r.usec = ev[i].usec;
        r.dbid = ev[i].dbid;
    });
    c.push_back({"events of an object, newest first",
                 80,
                 S80::event::rec,
                 S80::event::object_time_key,
                 {},
                 events,
                 raw(S80::event::object_time_key_value{21, 0x7fffffff, 0x7fffffff, 0x7fffffff}),
                 false,
                 offsetof(EV, dbid),
                 {0x20000003, 0x20000004, 0x20000002, 0x20000001}});
    c.push_back({"events of an object, oldest first",
                 80,
                 S80::event::rec,
                 S80::event::object_time_key,
                 {},
                 events,
                 raw(S80::event::object_time_key_value{21, 0, 0, 0}),
                 true,
                 offsetof(EV, dbid),
                 {0x20000001, 0x20000002, 0x20000004, 0x20000003}});
    using EV54 = S54::event::record;
    c.push_back({"whole-qib events of schema 54, newest first",
                 54,
                 S54::event::rec,
                 S54::event::time_key,
                 {},
                 rows<EV54>(3,
                            [&](EV54& r, int i) {
                                r.sec = ev[i + 1].sec;
                                r.dbid = ev[i + 1].dbid;
                            }),
                 raw(S54::event::time_key_value{0x7fffffff, 0x7fffffff}),
                 false,
                 offsetof(EV54, dbid),
                 {0x20000003, 0x20000004, 0x20000002}});

    // The latest version of a branch: (branch, 2147483647) backward; the
    // checked-out versions (number -1) come last.
    using VE = S80::version::record;
    const std::int32_t nums[] = {-1, 0, 1, 5};
    c.push_back({"versions of a branch from number 2147483647 down",
                 80,
                 S80::version::rec,
                 S80::version::branch_num_key,
                 {},
                 rows<VE>(4,
                          [&](VE& r, int i) {
                              r.dbid = 601 + i;
                              r.branch = 31;
                              r.num = nums[i];
                          }),
                 raw(S80::version::branch_num_key_value{31, 2147483647, 0}),
                 true,
                 offsetof(VE, dbid),
                 {604, 603, 602, 601}});

    // The labels of a version from order 0x80000000, which is included.
    using LA = S80::label::record;
    const std::int32_t label_orders[] = {-1, -2, 0x7fffffff, INT32_MIN};
    c.push_back({"labels of a version from order 0x80000000",
                 80,
                 S80::label::rec,
                 S80::label::order_key,
                 {},
                 rows<LA>(4,
                          [&](LA& r, int i) {
                              r.label_type = 701 + i;
                              r.elem = 41;
                              r.version = 42;
                              r.order = label_orders[i];
                          }),
                 raw(S80::label::order_key_value{41, 42, INT32_MIN}),
                 false,
                 offsetof(LA, label_type),
                 {704, 702, 701, 703}});

    // Supertypes of a type from position -1.
    using SU = S80::supertype::record;
    c.push_back({"supertypes of a type from position -1",
                 80,
                 S80::supertype::rec,
                 S80::supertype::pos_key,
                 {},
                 rows<SU>(3,
                          [&](SU& r, int i) {
                              r.type = 51;
                              r.super = 801 + i;
                              r.pos = 2 - i;
                          }),
                 raw(S80::supertype::pos_key_value{51, -1}),
                 false,
                 offsetof(SU, super),
                 {803, 802, 801}});

    // The operation log read backward from order 0x7fffffff.
    using OL = S80::oplog::record;
    const std::uint32_t log_orders[] = {1, 0x7ffffffe, 2};
    c.push_back({"operation log backward from order 0x7fffffff",
                 80,
                 S80::oplog::rec,
                 S80::oplog::order,
                 {},
                 rows<OL>(3,
                          [&](OL& r, int i) {
                              r.order = log_orders[i];
                              r.oplog_id = 901 + i;
                          }),
                 raw(std::uint32_t{0x7fffffff}),
                 true,
                 offsetof(OL, oplog_id),
                 {902, 903, 901}});

    // The storage scan of derived objects: {0x7fffffff, 0} backward.
    using DO = S80::derived::record;
    const std::int32_t do_dbids[] = {1, 0x1fffffff, 5};
    c.push_back({"derived objects from dbid 0x7fffffff down",
                 80,
                 S80::derived::rec,
                 S80::derived::do_key,
                 {},
                 rows<DO>(3,
                          [&](DO& r, int i) {
                              r.dbid = do_dbids[i];
                              r.storage_key = 3;
                          }),
                 raw(S80::derived::do_key_value{0x7fffffff, 0}),
                 true,
                 offsetof(DO, dbid),
                 {0x1fffffff, 5, 1}});
    return c;
}

std::uint32_t tag_of(const std::vector<char>& rec, int offset) {
    std::uint32_t v;
    std::memcpy(&v, rec.data() + offset, sizeof v);
    return v;
}

TEST(SchemaWalks, StartingValuesMeetEveryEntryInWalkOrder) {
    for (const walk_case& c : cases()) {
        SCOPED_TRACE(c.what);
        db_test::template_db db(c.schema);
        ASSERT_EQ(db.open("o"), 0);
        TASK* t = &db.task;
        for (const std::vector<char>& r : c.records) {
            ASSERT_EQ(dt_fillnew(c.rec, r.data(), t, CURR_DB), 0);
            for (int k : c.store) ASSERT_EQ(dt_keystore(k, t, CURR_DB), 0);
        }
        std::vector<char> rec(512);
        std::vector<std::uint32_t> got;
        int st = dt_keyfind(c.key, c.start.data(), t, CURR_DB);
        if (st == 0) {
            ASSERT_EQ(dt_recread(rec.data(), t, CURR_DB), 0);
            got.push_back(tag_of(rec, c.tag_offset));
        } else {
            ASSERT_EQ(st, DBS_NOTFOUND);
        }
        while ((st = c.backward ? dt_keyprev(c.key, t, CURR_DB) : dt_keynext(c.key, t, CURR_DB)) ==
               0) {
            ASSERT_EQ(dt_recread(rec.data(), t, CURR_DB), 0);
            got.push_back(tag_of(rec, c.tag_offset));
        }
        EXPECT_EQ(st, DBS_NOTFOUND);
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace

// The records of the attribute, hyperlink, element-pool and well-known
// object loaders as their reading halves fill them (strings and decoded
// bytes in the load's record area, oids still oids).
#pragma once

#include <cstdint>

#include "db/db_attr_value.h"
#include "tbs/uuid.h"

struct db_load_state;

// One attribute value read from a record.  Kinds 1 to 3 fill `value`;
// kinds 4 and 5 name their bytes (a text with its NUL counted).
struct load_attr_value {
    bool present = false;  // the record named a value (string id not 0)
    db_attr_value_t value{};
    const unsigned char* bytes = nullptr;
    std::uint32_t length = 0;
};

// Kind 30: attribute type; value kind; default value; flags.
struct attr_type_rec {
    tbs_oid_t attr_type{};
    std::int32_t kind = 0;
    load_attr_value def;
    std::int32_t flags = 0;
};

// Kind 31: attribute type; value kind; n; n values.
struct attr_type_enum_rec {
    tbs_oid_t attr_type{};
    std::int32_t kind = 0;
    std::uint32_t count = 0;
    load_attr_value* values = nullptr;
};

// Kind 32: attribute type; value kind; low-bound kind; low value; high-bound
// kind; high value (a side of kind 1 has none).
struct attr_type_bounds_rec {
    tbs_oid_t attr_type{};
    std::int32_t kind = 0;
    std::int32_t low_kind = 0;
    load_attr_value low;
    std::int32_t high_kind = 0;
    load_attr_value high;
};

// Kind 33: object; attribute type; value kind; value.
struct obj_attr_rec {
    tbs_oid_t obj{};
    tbs_oid_t attr_type{};
    std::int32_t kind = 0;
    load_attr_value value;
};

// Kind 35: hyperlink type; word; name; word; comment; word.
struct hlink_type_rec {
    tbs_oid_t hltype{};
    std::int32_t word1 = 0;
    const char* name = nullptr;
    std::int32_t word2 = 0;
    const char* comment = nullptr;
    std::int32_t word3 = 0;
};

// Kind 36: hyperlink type; the qibs of the hyperlink, its from end and its
// to end (dump oid texts in the string file); the hyperlink, from-end and
// to-end oids.
struct hlink_arrow_rec {
    tbs_oid_t hltype{};
    tbs_uuid_t qibs[3]{};
    tbs_oid_t oids[3]{};
};

// Kind 38: element; n (at most 4); n pools, the first being the element's
// own value.
struct elem_pools_rec {
    tbs_oid_t elem{};
    std::uint32_t count = 0;
    tbs_oid_t pools[4]{};
};

// Kind 14: well-known index; object.
struct wk_obj_rec {
    std::int32_t index = 0;
    tbs_oid_t obj{};
};

void read_attr_type(db_load_state* l, attr_type_rec& r);
void read_attr_type_enum(db_load_state* l, attr_type_enum_rec& r);
void read_attr_type_bounds(db_load_state* l, attr_type_bounds_rec& r);
void read_obj_attr(db_load_state* l, obj_attr_rec& r);
void read_hlink_type(db_load_state* l, hlink_type_rec& r);
void read_hlink_arrow(db_load_state* l, hlink_arrow_rec& r);
void read_elem_pools(db_load_state* l, elem_pools_rec& r);
void read_wk_obj(db_load_state* l, wk_obj_rec& r);

// The loaders of attribute types with their defaults, enumerations and
// bounds, of attribute values on objects, hyperlink types and arrows,
// element pool lists and the well-known objects.
//
// An attribute value stands in a record as the string id of its text: a
// decimal integer (kind 1), a real number (2), "seconds.microseconds" in
// hexadecimal (3), the text itself (4) or the bytes as pairs of hexadecimal
// digits (5); id 0 means no value.  The reading halves turn the text into
// the value (no database touched); the applying halves make value handles
// for texts and bytes and free them after the call.
#include <charconv>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <vector>

#include "objects/attrtype/attrtype.h"
#include "base/frame/frame.h"
#include "base/core/handle.h"
#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "dump/run/dump.h"
#include "load/run/load.h"
#include "load/loaders/load_attrs.h"
#include "access/settings/settings.h"
#include "tbs/uuid.h"
#include "objects/wkobj/wkobj.h"

namespace {

// Most pools an element lists, the slot of its own value included.
constexpr std::uint32_t MAX_ELEM_POOLS = 4;

// A run of at most `most` hexadecimal digits, the whole span.
template <class T>
bool parse_hex(const char* begin, const char* end, std::ptrdiff_t most, T* out) {
    if (end - begin > most) return false;
    auto r = std::from_chars(begin, end, *out, 16);
    return r.ec == std::errc{} && r.ptr == end && r.ptr != begin;
}

// The value of kind `kind` whose text has the string id `index`; clear for
// index 0.
load_attr_value read_attr_value(db_load_state* l, std::int32_t kind, std::uint64_t index) {
    load_attr_value v;
    if (index == 0) return v;
    if (kind < DB_ATTR_INT || kind > DB_ATTR_OPAQUE) {
        load_fail_record(l, "An attribute value is of a kind outside 1 to 5");
    }
    v.present = true;
    const char* text = read_string(l, index);
    const char* end = text + std::strlen(text);
    switch (kind) {
    case DB_ATTR_INT: {
        auto r = std::from_chars(text, end, v.value.integer);
        if (r.ec != std::errc{} || r.ptr != end || r.ptr == text) LOAD_MALFORMED(l);
        break;
    }
    case DB_ATTR_REAL: v.value.real = load_parse_real(l, text, "db__load", __LINE__); break;
    case DB_ATTR_TIME: {
        // Seconds and microseconds in hexadecimal, joined by a dot.
        const char* dot = std::strchr(text, '.');
        if (dot == nullptr || !parse_hex(text, dot, 8, &v.value.time[0]) ||
            !parse_hex(dot + 1, end, 8, &v.value.time[1])) {
            LOAD_MALFORMED(l);
        }
        break;
    }
    case DB_ATTR_STRING:
        // The stored size counts the terminating NUL.
        v.bytes = reinterpret_cast<const unsigned char*>(text);
        v.length = static_cast<std::uint32_t>(end - text) + 1;
        break;
    default: {
        // Two hexadecimal digits per byte.
        const std::size_t n = static_cast<std::size_t>(end - text);
        if (n % 2 != 0) LOAD_MALFORMED(l);
        auto* bytes = static_cast<unsigned char*>(load_alloc(l, n / 2 + 1));
        for (std::size_t i = 0; i < n / 2; ++i) {
            if (!parse_hex(text + 2 * i, text + 2 * i + 2, 2, &bytes[i])) LOAD_MALFORMED(l);
        }
        v.bytes = bytes;
        v.length = static_cast<std::uint32_t>(n / 2);
        break;
    }
    }
    return v;
}

// A value as the calls take it; texts and bytes get a value handle, which
// the holder frees.
class db_value {
public:
    db_value(db_load_state* l, const load_attr_value& v) : l_(l), value_(v.value) {
        value_.bytes = 0;
        if (v.bytes != nullptr) {
            LOAD_CHECK(
                l, db_attr_create_value(l->h, v.bytes, static_cast<int>(v.length), &value_.bytes));
        }
    }
    db_value(const db_value&) = delete;
    db_value& operator=(const db_value&) = delete;
    db_value(db_value&& o) noexcept : l_(o.l_), value_(o.value_) { o.value_.bytes = 0; }
    ~db_value() {
        // A failed free is checked by free(); here the load is failing already.
        if (value_.bytes != 0) db_attr_free_value(l_->h, value_.bytes);
    }
    void free() {
        std::uint32_t handle = value_.bytes;
        value_.bytes = 0;
        LOAD_CHECK(l_, db_attr_free_value(l_->h, handle));
    }
    const db_attr_value_t* get() const { return &value_; }

private:
    db_load_state* l_;
    db_attr_value_t value_;
};

}  // namespace

// ---- Attribute types (kinds 30, 31 and 32) ----------------------------------------------------

void read_attr_type(db_load_state* l, attr_type_rec& r) {
    RD_OID(l, &r.attr_type);
    r.kind = static_cast<std::int32_t>(RD_X(l));
    std::uint64_t def = RD_LLX(l);
    r.flags = static_cast<std::int32_t>(RD_X(l));
    r.def = read_attr_value(l, r.kind, def);
}

void read_attr_type_enum(db_load_state* l, attr_type_enum_rec& r) {
    RD_OID(l, &r.attr_type);
    r.kind = static_cast<std::int32_t>(RD_X(l));
    r.count = RD_X(l);
    LOAD_COUNT(l, r.count, 0);
    if (r.count == 0) return;
    r.values = static_cast<load_attr_value*>(load_alloc(l, sizeof(load_attr_value) * r.count));
    for (std::uint32_t i = 0; i < r.count; ++i) {
        r.values[i] = read_attr_value(l, r.kind, RD_LLX(l));
    }
}

void read_attr_type_bounds(db_load_state* l, attr_type_bounds_rec& r) {
    RD_OID(l, &r.attr_type);
    r.kind = static_cast<std::int32_t>(RD_X(l));
    r.low_kind = static_cast<std::int32_t>(RD_X(l));
    std::uint64_t low = RD_LLX(l);
    r.high_kind = static_cast<std::int32_t>(RD_X(l));
    std::uint64_t high = RD_LLX(l);
    if (r.low_kind != DB_ATTR_BOUND_NONE) r.low = read_attr_value(l, r.kind, low);
    if (r.high_kind != DB_ATTR_BOUND_NONE) r.high = read_attr_value(l, r.kind, high);
}

namespace {

void apply_attr_type(db_load_state* l, const attr_type_rec& r) {
    tbs_dbid_t at = oid_to_dbid(l, &r.attr_type);
    LOAD_CHECK(l, db_attr_type_set_info(l->h, at, r.kind, r.flags));
    if (!r.def.present) return;
    db_value def(l, r.def);
    LOAD_CHECK(l, db_attr_type_set_default(l->h, at, def.get()));
    def.free();
}

void apply_attr_type_enum(db_load_state* l, const attr_type_enum_rec& r) {
    tbs_dbid_t at = oid_to_dbid(l, &r.attr_type);
    std::vector<db_value> held;
    held.reserve(r.count);
    std::vector<db_attr_value_t> list;
    list.reserve(r.count);
    for (std::uint32_t i = 0; i < r.count; ++i) {
        held.emplace_back(l, r.values[i]);
        list.push_back(*held.back().get());
    }
    LOAD_CHECK(l, db_attr_type_set_enum(l->h, at, list.data(), static_cast<int>(r.count)));
    for (db_value& v : held) v.free();
}

void apply_attr_type_bounds(db_load_state* l, const attr_type_bounds_rec& r) {
    tbs_dbid_t at = oid_to_dbid(l, &r.attr_type);
    db_value low(l, r.low);
    db_value high(l, r.high);
    LOAD_CHECK(l,
               db_attr_type_set_bounds(l->h, at, r.low_kind, low.get(), r.high_kind, high.get()));
    low.free();
    high.free();
}

}  // namespace

// ---- Attribute values on objects (kind 33) --------------------------------------------------------

void read_obj_attr(db_load_state* l, obj_attr_rec& r) {
    RD_OID(l, &r.obj);
    RD_OID(l, &r.attr_type);
    r.kind = static_cast<std::int32_t>(RD_X(l));
    r.value = read_attr_value(l, r.kind, RD_LLX(l));
}

namespace {

void apply_obj_attr(db_load_state* l, const obj_attr_rec& r) {
    db_handle* h = l->h;
    tbs_dbid_t obj = oid_to_dbid(l, &r.obj);
    tbs_dbid_t at = oid_to_dbid(l, &r.attr_type);
    db_value v(l, r.value);
    LOAD_CHECK(l, db_obj_set_attr(h, obj, at, v.get()));
    if (obj != 0 && obj == l->qib_obj && at == l->fl_attr_type) {
        // The completeness check at the end of the load and the calls made
        // later in it see the dumped feature level.
        l->feature_level = r.value.value.integer;
        load_take_family_fl(l, r.value.value.integer);
    }
    v.free();
}

}  // namespace

// ---- Hyperlink types and arrows (kinds 35 and 36) ------------------------------------------------

void read_hlink_type(db_load_state* l, hlink_type_rec& r) {
    RD_OID(l, &r.hltype);
    r.word1 = static_cast<std::int32_t>(RD_X(l));
    r.name = read_string_within(l, RD_LLX(l), DB_DUMP_TEXT_MAX, "hyperlink type name");
    r.word2 = static_cast<std::int32_t>(RD_X(l));
    r.comment = read_string_within(l, RD_LLX(l), DB_DUMP_TEXT_MAX, "hyperlink type comment");
    r.word3 = static_cast<std::int32_t>(RD_X(l));
}

void read_hlink_arrow(db_load_state* l, hlink_arrow_rec& r) {
    RD_OID(l, &r.hltype);
    for (tbs_uuid_t& q : r.qibs) {
        const char* text = read_string(l, RD_LLX(l));
        load_oid_from_text(l, text, &q, "db__load", __LINE__);
    }
    for (tbs_oid_t& o : r.oids) RD_OID(l, &o);
}

namespace {

void apply_hlink_type(db_load_state* l, const hlink_type_rec& r) {
    LOAD_CHECK(l, db_hlink_type_set_info(l->h, oid_to_dbid(l, &r.hltype), r.word1, r.name, r.word2,
                                         r.comment, r.word3));
}

void apply_hlink_arrow(db_load_state* l, const hlink_arrow_rec& r) {
    tbs_dbid_t arrow = 0;
    LOAD_CHECK(l, db_arrow_create(l->h, oid_to_dbid(l, &r.hltype), &r.qibs[0], &r.oids[0],
                                  &r.qibs[1], &r.oids[1], &r.qibs[2], &r.oids[2], &arrow));
    // The hyperlink object the arrow stands for, when this repository
    // holds it.
    tbs_dbid_t hlink = 0;
    if (db_obj_oid_to_dbid(l->h, &r.oids[0], &hlink) == DB_OK)
        load_note_detail(l, hlink, DK_HLINK_ARROW);
}

}  // namespace

// ---- Element pools (kind 38) ------------------------------------------------------------------------

void read_elem_pools(db_load_state* l, elem_pools_rec& r) {
    RD_OID(l, &r.elem);
    r.count = RD_X(l);
    LOAD_COUNT(l, r.count, MAX_ELEM_POOLS);
    for (std::uint32_t i = 0; i < r.count; ++i) RD_OID(l, &r.pools[i]);
}

namespace {

void apply_elem_pools(db_load_state* l, const elem_pools_rec& r) {
    if (r.count == 0) return;
    tbs_dbid_t elem = oid_to_dbid(l, &r.elem);
    tbs_dbid_t list[MAX_ELEM_POOLS] = {};
    for (std::uint32_t i = 0; i < r.count; ++i) list[i] = oid_to_dbid(l, &r.pools[i]);
    // The first slot is the element's own value, kept apart from its pools.
    LOAD_CHECK(l, db_elem_set_crde(l->h, elem, list[0]));
    list[0] = 0;
    LOAD_CHECK(l, db_elem_set_info(l->h, elem, list, static_cast<int>(r.count)));
}

}  // namespace

// ---- Well-known objects (kind 14) ---------------------------------------------------------------------

void read_wk_obj(db_load_state* l, wk_obj_rec& r) {
    r.index = static_cast<std::int32_t>(RD_X(l));
    RD_OID(l, &r.obj);
}

namespace {

void apply_wk_obj(db_load_state* l, const wk_obj_rec& r) {
    db_handle* h = l->h;
    tbs_dbid_t bound = 0;
    int found = db_get_wk_obj(h, r.index, &bound);
    // Activity types are bound as they are created; the first binding stays.
    if (found == DB_OK) return;
    if (found != DB_NOT_FOUND) LOAD_CHECK(l, found);
    tbs_dbid_t obj = 0;
    int known = db_obj_oid_to_dbid(h, &r.obj, &obj);
    if (known == DB_NOT_FOUND) {
        load_fail_record(l, "A well-known object record names an object the dump never created");
    }
    LOAD_CHECK(l, known);
    LOAD_CHECK(l, db_set_wk_obj(h, r.index, obj));
    switch (r.index) {
    case DB_WK_THIS_REPLICA:
        l->local_replica = obj;
        LOAD_CHECK(l, db_obj_get_oid(h, obj, &l->local_replica_oid));
        break;
    case DB_WK_QIB: l->qib_obj = obj; break;
    case DB_WK_FEATURE_LEVEL_ATYPE: l->fl_attr_type = obj; break;
    default: break;
    }
}

}  // namespace

DB_REGISTER_LOADER(DK_ATTR_TYPE, attr_type_rec, read_attr_type, apply_attr_type);
DB_REGISTER_LOADER(DK_ATTR_TYPE_ENUM, attr_type_enum_rec, read_attr_type_enum,
                   apply_attr_type_enum);
DB_REGISTER_LOADER(DK_ATTR_TYPE_BOUNDS, attr_type_bounds_rec, read_attr_type_bounds,
                   apply_attr_type_bounds);
DB_REGISTER_LOADER(DK_OBJ_ATTR, obj_attr_rec, read_obj_attr, apply_obj_attr);
DB_REGISTER_LOADER(DK_HLINK_TYPE, hlink_type_rec, read_hlink_type, apply_hlink_type);
DB_REGISTER_LOADER(DK_HLINK_ARROW, hlink_arrow_rec, read_hlink_arrow, apply_hlink_arrow);
DB_REGISTER_LOADER(DK_ELEM_POOLS, elem_pools_rec, read_elem_pools, apply_elem_pools);
DB_REGISTER_LOADER(DK_WK_OBJ, wk_obj_rec, read_wk_obj, apply_wk_obj);

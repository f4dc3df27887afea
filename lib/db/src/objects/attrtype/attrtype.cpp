// Attribute types, their default, bounds and enumeration records, typed
// values and bytes handles.
//
// Attribute-type record (schema 80: 39, schema 54: 21; 32 bytes): dbid @0
// (unique key), 4 bytes alignment, default @8 (strid of the default's
// stored form, 0 none), value kind @16 (0 until set), restriction @20 (1
// none, 2 enumeration, 3 range), the caller's flags word @24.  A new record
// is {dbid, 0, 0, 1, 0}.
//
// Enumeration-value record (40 / 22; 24 bytes): attribute type @0, strid of
// the value's stored form @8, ordinal @16; key (attribute type, ordinal),
// the ordinal compared signed.  Present only while the restriction is 2.
//
// Bounds record (41 / 23; 32 bytes): attribute type @0 (unique key), low
// bound's stored form @8 and high bound's @16 (strid, 0 for an unbounded
// side), low kind @24, high kind @28 (1 none, 2 exclusive, 3 inclusive).
// Present exactly while the restriction is 3.
//
// Every strid of these records holds one reference to its string.
#include "objects/attrtype/attrtype.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "objects/attr/attr.h"
#include "base/core/key_seek.h"
#include "base/frame/module.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "objects/type/type.h"

namespace {

// Objects (and types) taken per batch while an attribute type is deleted.
constexpr int delete_batch = 64;

// What a bytes handle names: the bytes (heap block of the guarded heap,
// null for none) and their length.
struct bytes_cell {
    void* bytes;
    int length;
};

void release_cell(void* p) {
    auto* cell = static_cast<bytes_cell*>(p);
    stg_free(cell->bytes);
    delete cell;
}

bytes_cell* find_cell(db_handle* h, std::uint32_t handle) {
    db_token_node* node = handle != 0 ? db__token_find_held(h, handle, release_cell) : nullptr;
    if (node == nullptr) db::refuse(h);  // not a bytes handle of this database handle
    return static_cast<bytes_cell*>(node->ptr);
}

// A new handle that takes over the heap block.
std::uint32_t create_bytes_value_no_malloc(db_handle* h, void* bytes, int length) {
    pfm_inhibit();
    auto* cell = new (std::nothrow) bytes_cell{bytes, length};
    pfm_enable();
    if (cell == nullptr) DB_INTERNAL_ERROR();
    return db__token_new_held(h, cell, release_cell);
}

// A heap copy of the bytes (null for none).
void* copy_bytes(const void* bytes, int length) {
    if (length <= 0) return nullptr;
    void* copy = stg_malloc(static_cast<std::uint32_t>(length));
    if (copy == nullptr) DB_INTERNAL_ERROR();
    std::memcpy(copy, bytes, static_cast<std::size_t>(length));
    return copy;
}

template <class S>
using attr_rec = typename S::attr_type::record;

// The attribute type's value kind; refused unless 1..5 (a type whose kind
// was never set, or was set to something else, has no stored forms).
template <class S>
std::int32_t value_kind(db_handle* h, tbs_dbid_t attr_type) {
    db::eng e(h);
    e.find_dbid(S::attr_type::dbid, attr_type);
    std::int32_t kind = 0;
    e.crread(S::attr_type::value_kind, &kind);
    if (kind < DB_ATTR_INT || kind > DB_ATTR_OPAQUE) db::refuse(h);
    return kind;
}

template <class S>
std::int32_t read_restriction(db::eng& e, tbs_dbid_t attr_type) {
    e.find_dbid(S::attr_type::dbid, attr_type);
    std::int32_t r = 0;
    e.crread(S::attr_type::restriction, &r);
    return r;
}

template <class S>
void write_restriction(db::eng& e, tbs_dbid_t attr_type, std::int32_t r) {
    e.find_dbid(S::attr_type::dbid, attr_type);
    e.crwrite(S::attr_type::restriction, &r);
}

// A bound's stored form, 0 for an unbounded side.
template <class S>
db_strid_t store_bound(db_handle* h, tbs_dbid_t attr_type, std::int32_t kind,
                       const db_attr_value_t* value) {
    if (kind == DB_ATTR_BOUND_NONE) return 0;
    if (value == nullptr) db::refuse(h);
    return store_attr_value<S>(h, attr_type, value);
}

struct enum_walk {
    tbs_dbid_t attr_type;
    std::int32_t ordinal;  // the last one handed out, -1 at the start
    DB_ADDR dba;
};

}  // namespace

// ---- Bytes handles ---------------------------------------------------------------------------

template <class S>
std::uint32_t db__attr_create_bytes_value(db_handle* h, const void* bytes, int length) {
    if (length < 0 || (length > 0 && bytes == nullptr)) db::refuse(h);
    return create_bytes_value_no_malloc(h, copy_bytes(bytes, length), length);
}

template <class S>
void db__attr_get_bytes_value(db_handle* h, std::uint32_t handle, const void** bytes, int* length) {
    const bytes_cell* cell = find_cell(h, handle);
    *bytes = cell->bytes;
    *length = cell->length;
}

template <class S>
void db__attr_free_bytes_value(db_handle* h, std::uint32_t* handle) {
    if (*handle == 0) return;
    bytes_cell* cell = find_cell(h, *handle);
    pfm_inhibit();
    release_cell(cell);
    db__token_unlink(h, *handle);
    *handle = 0;
    pfm_enable();
}

// ---- Encoding and decoding -------------------------------------------------------------------

template <class S>
void mux_attr_value(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* value,
                    db_attr_value_t* scratch, const void** bytes, int* length) {
    switch (value_kind<S>(h, attr_type)) {
    case DB_ATTR_INT:
        *bytes = &value->integer;
        *length = 4;
        return;
    case DB_ATTR_REAL:
        *bytes = &value->real;
        *length = 8;
        return;
    case DB_ATTR_TIME:
        *scratch = db_attr_value_t{};
        scratch->time[0] = value->time[0];
        scratch->time[1] = value->time[1];
        *bytes = scratch->time;
        *length = 8;
        return;
    default: db__attr_get_bytes_value<S>(h, value->bytes, bytes, length); return;
    }
}

template <class S>
void demux_attr_value(db_handle* h, tbs_dbid_t attr_type, const void* bytes, int length,
                      db_attr_value_t* value) {
    if (length < 0) DB_INTERNAL_ERROR();
    *value = db_attr_value_t{};
    // A form stored under another kind (the type's kind was changed since)
    // gives what its bytes hold: never more than were stored.
    auto take = [&](void* into, int width) {
        std::memcpy(into, bytes, static_cast<std::size_t>(std::min(width, length)));
    };
    switch (value_kind<S>(h, attr_type)) {
    case DB_ATTR_INT: take(&value->integer, 4); return;
    case DB_ATTR_REAL: take(&value->real, 8); return;
    case DB_ATTR_TIME: take(value->time, 8); return;
    default: value->bytes = create_bytes_value_no_malloc(h, copy_bytes(bytes, length), length);
    }
}

// Refuses, before anything is written, a value the type could not store
// (a string or opaque value whose handle is unknown, a type of no kind).
template <class S>
void require_storable(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* value) {
    if (value_kind<S>(h, attr_type) >= DB_ATTR_STRING) find_cell(h, value->bytes);
}

template <class S>
db_strid_t store_attr_value(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* value) {
    db_attr_value_t scratch{};
    const void* bytes = nullptr;
    int length = 0;
    mux_attr_value<S>(h, attr_type, value, &scratch, &bytes, &length);
    return db__str_store_str<S>(h, bytes, length);
}

template <class S>
void get_attr_value(db_handle* h, tbs_dbid_t attr_type, db_strid_t strid, db_attr_value_t* value) {
    db::str_buffer buf;
    int length = 0;
    db__str_get_str<S>(h, strid, &buf.p, &length);
    demux_attr_value<S>(h, attr_type, buf.p, length, value);
}

// ---- The attribute-type record -----------------------------------------------------------------

template <class S>
void db__attr_create_obj(db_handle* h, tbs_dbid_t attr_type) {
    attr_rec<S> rec{};
    rec.dbid = attr_type;
    rec.restriction = DB_ATTR_RESTRICT_NONE;
    db::eng(h).fillnew(S::attr_type::rec, &rec);
}

template <class S>
void db__attr_set_info(db_handle* h, tbs_dbid_t attr_type, std::int32_t kind, std::int32_t flags) {
    if (kind < 0 || kind > DB_ATTR_OPAQUE) db::refuse(h);
    db::eng e(h);
    e.find_dbid(S::attr_type::dbid, attr_type);
    e.crwrite(S::attr_type::value_kind, &kind);
    e.crwrite(S::attr_type::flags, &flags);
}

template <class S>
void db__attr_get_info(db_handle* h, tbs_dbid_t attr_type, std::int32_t* kind,
                       std::int32_t* restriction, int* has_default, std::int32_t* flags) {
    db::eng e(h);
    const auto rec = db::read_record<attr_rec<S>>(e, S::attr_type::dbid, attr_type);
    if (kind != nullptr) *kind = rec.value_kind;
    if (restriction != nullptr) *restriction = rec.restriction;
    if (has_default != nullptr) *has_default = rec.default_val != 0 ? 1 : 0;
    if (flags != nullptr) *flags = rec.flags;
}

// ---- Default ----------------------------------------------------------------------------------

template <class S>
void db__attr_set_default(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* value) {
    // Stored before the old one is dropped, so an unchanged default keeps
    // its string.
    const db_strid_t now = store_attr_value<S>(h, attr_type, value);
    db::eng e(h);
    e.find_dbid(S::attr_type::dbid, attr_type);
    db_strid_t old = 0;
    e.crread(S::attr_type::default_val, &old);
    e.crwrite(S::attr_type::default_val, &now);
    db__str_delete_str<S>(h, old);
}

template <class S>
void db__attr_get_default(db_handle* h, tbs_dbid_t attr_type, db_attr_value_t* value) {
    db::eng e(h);
    e.find_dbid(S::attr_type::dbid, attr_type);
    db_strid_t strid = 0;
    e.crread(S::attr_type::default_val, &strid);
    if (strid == 0) db::refuse(h);  // the type has no default
    get_attr_value<S>(h, attr_type, strid, value);
}

template <class S>
void db__attr_delete_default(db_handle* h, tbs_dbid_t attr_type) {
    db::eng e(h);
    e.find_dbid(S::attr_type::dbid, attr_type);
    db_strid_t old = 0;
    e.crread(S::attr_type::default_val, &old);
    if (old == 0) return;
    const db_strid_t none = 0;
    e.crwrite(S::attr_type::default_val, &none);
    db__str_delete_str<S>(h, old);
}

// ---- Range -------------------------------------------------------------------------------------

template <class S>
void db__attr_set_bounds(db_handle* h, tbs_dbid_t attr_type, std::int32_t low_kind,
                         const db_attr_value_t* low, std::int32_t high_kind,
                         const db_attr_value_t* high) {
    db::eng e(h);
    if (read_restriction<S>(e, attr_type) == DB_ATTR_RESTRICT_ENUM) db::refuse(h);
    // Both sides are checked before either is stored: a refused high bound
    // must not leave the low one's string behind.
    for (const auto& [kind, value] : {std::pair{low_kind, low}, std::pair{high_kind, high}}) {
        if (kind == DB_ATTR_BOUND_NONE) continue;
        if (value == nullptr) db::refuse(h);
        require_storable<S>(h, attr_type, value);
    }
    // The new bounds are stored before the old ones go, so a bound that
    // stays keeps its string.
    typename S::attr_bounds::record rec{};
    rec.attr_type = attr_type;
    rec.low = store_bound<S>(h, attr_type, low_kind, low);
    rec.high = store_bound<S>(h, attr_type, high_kind, high);
    rec.low_kind = low_kind;
    rec.high_kind = high_kind;
    db__attr_delete_bounds<S>(h, attr_type);
    write_restriction<S>(e, attr_type, DB_ATTR_RESTRICT_RANGE);
    e.fillnew(S::attr_bounds::rec, &rec);
}

template <class S>
void db__attr_get_bounds(db_handle* h, tbs_dbid_t attr_type, std::int32_t* low_kind,
                         db_attr_value_t* low, std::int32_t* high_kind, db_attr_value_t* high) {
    db::eng e(h);
    const auto rec =
        db::read_record<typename S::attr_bounds::record>(e, S::attr_bounds::attr_type, attr_type);
    *low_kind = rec.low_kind;
    *high_kind = rec.high_kind;
    if (rec.low_kind != DB_ATTR_BOUND_NONE) get_attr_value<S>(h, attr_type, rec.low, low);
    if (rec.high_kind != DB_ATTR_BOUND_NONE) get_attr_value<S>(h, attr_type, rec.high, high);
}

template <class S>
void db__attr_delete_bounds(db_handle* h, tbs_dbid_t attr_type) {
    db::eng e(h);
    if (read_restriction<S>(e, attr_type) != DB_ATTR_RESTRICT_RANGE) return;
    e.crwrite(S::attr_type::restriction, &DB_ATTR_RESTRICT_NONE);
    const auto rec =
        db::read_record<typename S::attr_bounds::record>(e, S::attr_bounds::attr_type, attr_type);
    e.disdel();
    db__str_delete_str<S>(h, rec.low);
    db__str_delete_str<S>(h, rec.high);
}

// ---- Enumeration --------------------------------------------------------------------------------

template <class S>
void db__attr_set_enum(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* values,
                       int count) {
    if (count < 0 || (count > 0 && values == nullptr)) db::refuse(h);
    db::eng e(h);
    const std::int32_t r = read_restriction<S>(e, attr_type);
    if (r == DB_ATTR_RESTRICT_RANGE) db::refuse(h);
    // Every value is checked before the present enumeration goes.
    for (int i = 0; i < count; ++i) require_storable<S>(h, attr_type, &values[i]);
    if (r == DB_ATTR_RESTRICT_ENUM) db__attr_delete_enum<S>(h, attr_type);
    write_restriction<S>(e, attr_type, DB_ATTR_RESTRICT_ENUM);
    for (int i = 0; i < count; ++i) {
        const typename S::attr_enum::record rec{attr_type,
                                                store_attr_value<S>(h, attr_type, &values[i]), i};
        e.fillnew(S::attr_enum::rec, &rec);
    }
}

template <class S>
void db__attr_next_enums(db_handle* h, tbs_dbid_t attr_type, db_cursor** cursor, int n,
                         db_attr_value_t* out, int* count) {
    *count = 0;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, QIB_MTYPE_ATTR_TYPE);
        db_cursor_state<enum_walk>(*cursor) = {attr_type, -1, 0};
    }
    enum_walk& w = db_cursor_state<enum_walk>(*cursor);
    db::eng e(h);
    using key = typename S::attr_enum::ordinal_key_value;
    // Decoding reads other records; the walk's key keeps its own position.
    const bool on =
        db::seek_after(e, S::attr_enum::ordinal_key, key{w.attr_type, w.ordinal}, w.dba);
    db::walk_batch(h, e, S::attr_enum::ordinal_key, on, cursor, n, count, [&] {
        typename S::attr_enum::record rec{};
        e.recread(&rec);
        if (rec.attr_type != w.attr_type) return db::visit::stop;
        w.ordinal = rec.ordinal;
        w.dba = e.crget();
        get_attr_value<S>(h, w.attr_type, rec.value, &out[(*count)++]);
        return db::visit::take;
    });
}

template <class S>
void db__attr_delete_enum(db_handle* h, tbs_dbid_t attr_type) {
    db::eng e(h);
    if (read_restriction<S>(e, attr_type) != DB_ATTR_RESTRICT_ENUM) return;
    e.crwrite(S::attr_type::restriction, &DB_ATTR_RESTRICT_NONE);
    const typename S::attr_enum::ordinal_key_value start{attr_type, -1};
    for (;;) {
        if (e.keyfind(S::attr_enum::ordinal_key, &start)) db::engine_error(h);
        if (!e.keynext(S::attr_enum::ordinal_key)) return;
        typename S::attr_enum::record rec{};
        e.recread(&rec);
        if (rec.attr_type != attr_type) return;
        e.disdel();
        db__str_delete_str<S>(h, rec.value);
    }
}

// ---- Deletion and listing ----------------------------------------------------------------------

template <class S>
void db__attr_delete_obj(db_handle* h, tbs_dbid_t attr_type) {
    // Every value of the type: the non-version objects, then all versions
    // (checked-out ones included).
    for (int phase = 0; phase < 2; ++phase) {
        db_scoped_cursor walk(h);
        do {
            tbs_dbid_t objs[delete_batch];
            int count = 0;
            if (phase == 0) {
                attr_next_non_vers<S>(h, attr_type, &walk.c, delete_batch, objs, &count);
            } else {
                attr_next_vers<S>(h, attr_type, 0, 0, &walk.c, delete_batch, objs, &count);
            }
            for (int i = 0; i < count; ++i) {
                if (db__attr_drop_obj_attr<S>(h, objs[i], attr_type) == 0) DB_INTERNAL_ERROR();
            }
        } while (walk.c != nullptr);
    }
    // Every type it is attached to.
    {
        db_scoped_cursor walk(h);
        do {
            tbs_dbid_t types[delete_batch];
            int count = 0;
            db__attr_next_types<S>(h, attr_type, &walk.c, delete_batch, types, &count);
            for (int i = 0; i < count; ++i) {
                if (db__type_drop_atype<S>(h, types[i], attr_type) == 0) DB_INTERNAL_ERROR();
            }
        } while (walk.c != nullptr);
    }
    db__attr_delete_bounds<S>(h, attr_type);
    db__attr_delete_enum<S>(h, attr_type);
    db__attr_delete_default<S>(h, attr_type);
    db::eng e(h);
    e.find_dbid(S::attr_type::dbid, attr_type);
    e.disdel();
}

template <class S>
void db__attr_type_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int n,
                             tbs_dbid_t* out, int* count) {
    db__obj_require_kind(h, cursor, mtype, QIB_MTYPE_ATTR_TYPE);
    db__obj_next_objs_util<S>(h, QIB_MTYPE_ATTR_TYPE, S::attr_type::dbid, 0, cursor, n, out, count);
}

DB_DEFINE_BUILDS(std::uint32_t, db__attr_create_bytes_value,
                 (db_handle * h, const void* bytes, int length), (h, bytes, length))
DB_DEFINE_BUILDS(void, db__attr_get_bytes_value,
                 (db_handle * h, std::uint32_t handle, const void** bytes, int* length),
                 (h, handle, bytes, length))
DB_DEFINE_BUILDS(void, db__attr_free_bytes_value, (db_handle * h, std::uint32_t* handle),
                 (h, handle))
DB_DEFINE_BUILDS(void, mux_attr_value,
                 (db_handle * h, tbs_dbid_t attr_type, const db_attr_value_t* value,
                  db_attr_value_t* scratch, const void** bytes, int* length),
                 (h, attr_type, value, scratch, bytes, length))
DB_DEFINE_BUILDS(void, demux_attr_value,
                 (db_handle * h, tbs_dbid_t attr_type, const void* bytes, int length,
                  db_attr_value_t* value),
                 (h, attr_type, bytes, length, value))
DB_DEFINE_BUILDS(db_strid_t, store_attr_value,
                 (db_handle * h, tbs_dbid_t attr_type, const db_attr_value_t* value),
                 (h, attr_type, value))
DB_DEFINE_BUILDS(void, get_attr_value,
                 (db_handle * h, tbs_dbid_t attr_type, db_strid_t strid, db_attr_value_t* value),
                 (h, attr_type, strid, value))
DB_DEFINE_BUILDS(void, db__attr_create_obj, (db_handle * h, tbs_dbid_t attr_type), (h, attr_type))
DB_DEFINE_BUILDS(void, db__attr_set_info,
                 (db_handle * h, tbs_dbid_t attr_type, std::int32_t kind, std::int32_t flags),
                 (h, attr_type, kind, flags))
DB_DEFINE_BUILDS(void, db__attr_get_info,
                 (db_handle * h, tbs_dbid_t attr_type, std::int32_t* kind,
                  std::int32_t* restriction, int* has_default, std::int32_t* flags),
                 (h, attr_type, kind, restriction, has_default, flags))
DB_DEFINE_BUILDS(void, db__attr_set_default,
                 (db_handle * h, tbs_dbid_t attr_type, const db_attr_value_t* value),
                 (h, attr_type, value))
DB_DEFINE_BUILDS(void, db__attr_get_default,
                 (db_handle * h, tbs_dbid_t attr_type, db_attr_value_t* value),
                 (h, attr_type, value))
DB_DEFINE_BUILDS(void, db__attr_delete_default, (db_handle * h, tbs_dbid_t attr_type),
                 (h, attr_type))
DB_DEFINE_BUILDS(void, db__attr_set_bounds,
                 (db_handle * h, tbs_dbid_t attr_type, std::int32_t low_kind,
                  const db_attr_value_t* low, std::int32_t high_kind, const db_attr_value_t* high),
                 (h, attr_type, low_kind, low, high_kind, high))
DB_DEFINE_BUILDS(void, db__attr_get_bounds,
                 (db_handle * h, tbs_dbid_t attr_type, std::int32_t* low_kind, db_attr_value_t* low,
                  std::int32_t* high_kind, db_attr_value_t* high),
                 (h, attr_type, low_kind, low, high_kind, high))
DB_DEFINE_BUILDS(void, db__attr_delete_bounds, (db_handle * h, tbs_dbid_t attr_type),
                 (h, attr_type))
DB_DEFINE_BUILDS(void, db__attr_set_enum,
                 (db_handle * h, tbs_dbid_t attr_type, const db_attr_value_t* values, int count),
                 (h, attr_type, values, count))
DB_DEFINE_BUILDS(void, db__attr_next_enums,
                 (db_handle * h, tbs_dbid_t attr_type, db_cursor** cursor, int n,
                  db_attr_value_t* out, int* count),
                 (h, attr_type, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__attr_delete_enum, (db_handle * h, tbs_dbid_t attr_type), (h, attr_type))
DB_DEFINE_BUILDS(void, db__attr_delete_obj, (db_handle * h, tbs_dbid_t attr_type), (h, attr_type))
DB_DEFINE_BUILDS(void, db__attr_type_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, n, out, count))

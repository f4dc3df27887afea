// Object-attribute records and the attribute-value queries.
//
// Record (schema 80: 43, schema 54: 25; 128 bytes): own dbid @0 (from the
// non-object series), attribute type @4, object @8, element @12 and branch
// @16 of a version (0 for other objects), order @20 (signed: a version's
// number, minus the record's dbid while the version is checked out, the
// record's dbid for other objects), hash of the stored form @24 (unsigned),
// its length @28, strid of the bytes beyond the first 81 @32 (0 when they
// all fit), the first min(length, 81) bytes @40.
//
// Keys: object key (object, attribute type) on every record; optional keys,
// stored by this module: for versions the version-value key (attribute
// type, hash, element, branch, order descending) and the version key
// (attribute type, element, branch, order descending), for other objects the
// value key (attribute type, hash, object).
#include "objects/attr/attr.h"

#include <climits>
#include <cstring>

#include "objects/branch/branch.h"
#include "base/core/key_seek.h"
#include "base/frame/module.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"
#include "objects/obj/obj_steps.h"
#include "objects/objlist/objlist.h"
#include "objects/version/version.h"

namespace {

template <class S>
using attr_rec = typename S::obj_attr::record;

// Owner tags of the cursors.
constexpr std::uint32_t obj_attrs_tag = 0x43010;
constexpr std::uint32_t carriers_tag = 0x43012;
constexpr std::uint32_t two_phase_tag = 0x43000;

// Values dropped per batch when an object is deleted.
constexpr int drop_batch = 32;

bool is_version(qib_mtype_t m) {
    return m == QIB_MTYPE_DIR_VERSION || m == QIB_MTYPE_DO_VERSION || m == QIB_MTYPE_VERSION;
}

struct obj_attrs_walk {
    tbs_dbid_t obj;
    tbs_dbid_t attr_type;  // the last one handed out, 0 at the start
    DB_ADDR dba;
};

// Scope modes of the version listings.
enum : std::int32_t { all_versions = 0, one_element = 1, one_branch = 2 };

// The listings of the objects that carry an attribute type (with or
// without a given value).  A version listing's element and branch are its
// start point and, in modes 1 and 2, its scope.
struct carrier_walk {
    tbs_dbid_t attr_type;
    std::uint32_t hash;  // value listings: the hash of the copy; non-versions: the last hash
    tbs_dbid_t obj;      // non-versions: the last object
    std::int32_t mode;
    std::int32_t skip;
    tbs_dbid_t elem;
    tbs_dbid_t branch;
    std::int32_t order;
    DB_ADDR dba;
    std::int32_t by_value;  // a value listing: the stored form asked for is the copy
    unsigned char* copy;
    std::int32_t length;
};

struct two_phase_walk {
    std::int32_t phase;  // 0 non-versions, 1 versions
};

// The start point of a version listing for a scope (refused unless 0, an
// element or a branch).
struct scope_start {
    std::int32_t mode;
    tbs_dbid_t elem;
    tbs_dbid_t branch;
};

template <class S>
scope_start start_of(db_handle* h, tbs_dbid_t scope) {
    if (scope == 0) return {all_versions, 0, 0};
    switch (db__obj_get_obj_mtype<S>(h, scope)) {
    case QIB_MTYPE_DIR_ELEM:
    case QIB_MTYPE_FILE_ELEM: return {one_element, scope, 0};
    case QIB_MTYPE_BRANCH: {
        tbs_dbid_t elem = 0;
        db__bra_get_bra<S>(h, scope, &elem, nullptr, nullptr, nullptr);
        return {one_branch, elem, scope};
    }
    default: db::refuse(h);  // a scope is an element or a branch
    }
}

// A record's whole stored form, in a new buffer.
template <class S>
char* stored_form(db_handle* h, const attr_rec<S>& rec) {
    return db__str_get_ovf_str<S>(h, rec.tail, rec.length, rec.head, DB_ATTR_INLINE);
}

template <class S>
void get_obj_attr_value(db_handle* h, tbs_dbid_t attr_type, const attr_rec<S>& rec,
                        db_attr_value_t* value) {
    db::str_buffer form(stored_form<S>(h, rec));
    demux_attr_value<S>(h, attr_type, form.p, rec.length, value);
}

// Whether a record's stored form is the walk's copy.
template <class S>
bool holds_copy(db_handle* h, const attr_rec<S>& rec, const carrier_walk& w) {
    if (rec.length != w.length) return false;
    const int inline_part = w.length < DB_ATTR_INLINE ? w.length : DB_ATTR_INLINE;
    if (std::memcmp(rec.head, w.copy, static_cast<std::size_t>(inline_part)) != 0) return false;
    if (w.length <= DB_ATTR_INLINE) return true;
    db::str_buffer form(stored_form<S>(h, rec));
    return std::memcmp(form.p, w.copy, static_cast<std::size_t>(w.length)) == 0;
}

void close_value_copy(db_handle*, db_cursor** cursor) {
    carrier_walk& w = db_cursor_state<carrier_walk>(*cursor);
    stg_free(w.copy);
    w.copy = nullptr;
}

// A cursor of the value listings, holding a private copy of the value's
// stored form.
template <class S>
db_cursor* new_value_walk(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* value) {
    db_attr_value_t scratch{};
    const void* bytes = nullptr;
    int length = 0;
    mux_attr_value<S>(h, attr_type, value, &scratch, &bytes, &length);
    auto* copy = static_cast<unsigned char*>(stg_malloc(static_cast<std::uint32_t>(length)));
    if (copy == nullptr) DB_INTERNAL_ERROR();
    if (length > 0) std::memcpy(copy, bytes, static_cast<std::size_t>(length));
    db_cursor* c = db__cursor_create(h, carriers_tag);
    c->close = close_value_copy;
    carrier_walk& w = db_cursor_state<carrier_walk>(c);
    w = carrier_walk{};
    w.attr_type = attr_type;
    w.by_value = 1;
    w.copy = copy;
    w.length = length;
    w.hash = db__misc_hash(copy, length);
    return c;
}

void start_versions(carrier_walk& w, const scope_start& s, int skip) {
    w.mode = s.mode;
    w.elem = s.elem;
    w.branch = s.branch;
    w.skip = skip;
    w.order = INT_MAX;
}

// Whether a version entry lies outside the listing's scope.
bool out_of_scope(const carrier_walk& w, tbs_dbid_t elem, tbs_dbid_t branch) {
    return (w.mode == one_element && elem != w.elem) ||
           (w.mode == one_branch && branch != w.branch);
}

// One batch of a non-version listing: the value key from the last (hash,
// object), every entry of the attribute type, or in a value listing those
// of the copy's hash whose stored form is the copy.
template <class S>
void non_version_batch(db_handle* h, db_cursor** cursor, int n, tbs_dbid_t* out, int* count) {
    carrier_walk& w = db_cursor_state<carrier_walk>(*cursor);
    db::eng e(h);
    using key = typename S::obj_attr::value_key_value;
    const bool on =
        db::seek_after(e, S::obj_attr::value_key, key{w.attr_type, w.hash, w.obj}, w.dba);
    db::walk_batch(h, e, S::obj_attr::value_key, on, cursor, n, count, [&] {
        key k{};
        e.keyread(&k);
        if (k.attr_type != w.attr_type || (w.by_value != 0 && k.value_hash != w.hash))
            return db::visit::stop;
        const DB_ADDR here = e.crget();
        if (w.by_value != 0) {
            attr_rec<S> rec{};
            e.recread(&rec);
            if (!holds_copy<S>(h, rec, w)) return db::visit::pass;
        }
        w.hash = k.value_hash;
        w.obj = k.object;
        w.dba = here;
        out[(*count)++] = k.object;
        return db::visit::take;
    });
}

// One batch of a version listing: the version key from the last (element,
// branch, order), or in a value listing the version-value key of the
// copy's hash; the scope and the skip flag apply to both.
template <class S>
void version_batch(db_handle* h, db_cursor** cursor, int n, tbs_dbid_t* out, int* count) {
    carrier_walk& w = db_cursor_state<carrier_walk>(*cursor);
    db::eng e(h);
    auto run = [&](long field, auto start) {
        using key = decltype(start);
        const bool on = db::seek_after(e, field, start, w.dba);
        db::walk_batch(h, e, field, on, cursor, n, count, [&] {
            key k{};
            e.keyread(&k);
            if (k.attr_type != w.attr_type || out_of_scope(w, k.elem, k.branch))
                return db::visit::stop;
            if constexpr (requires { k.value_hash; }) {
                if (k.value_hash != w.hash) return db::visit::stop;
            }
            if (w.skip != 0 && k.order < 0) return db::visit::pass;
            const DB_ADDR here = e.crget();
            attr_rec<S> rec{};
            e.recread(&rec);
            if (w.by_value != 0 && !holds_copy<S>(h, rec, w)) return db::visit::pass;
            w.elem = k.elem;
            w.branch = k.branch;
            w.order = k.order;
            w.dba = here;
            out[(*count)++] = rec.object;
            return db::visit::take;
        });
    };
    if (w.by_value != 0) {
        run(S::obj_attr::ver_value_key, typename S::obj_attr::ver_value_key_value{
                                            w.attr_type, w.hash, w.elem, w.branch, w.order});
    } else {
        run(S::obj_attr::ver_key,
            typename S::obj_attr::ver_key_value{w.attr_type, w.elem, w.branch, w.order});
    }
}

// The outer cursor of the two-phase listings: phase 0 runs the non-version
// listing, phase 1 the version listing, each through the sub-cursor.  A
// fresh listing's outer cursor is handed to the caller only after its first
// phase ran, so that a first call refused for its scope or value leaves
// nothing behind.
template <class Phase>
void run_two_phases(db_handle* h, tbs_dbid_t scope, db_cursor** cursor, Phase&& run_phase) {
    db_scoped_cursor fresh(h);
    if (*cursor == nullptr) {
        fresh.c = db__cursor_create(h, two_phase_tag);
        db_cursor_state<two_phase_walk>(fresh.c).phase = scope == 0 ? 0 : 1;
    }
    db_cursor* outer = *cursor != nullptr ? *cursor : fresh.c;
    two_phase_walk& p = db_cursor_state<two_phase_walk>(outer);
    if (p.phase != 0 && p.phase != 1) DB_INTERNAL_ERROR();
    run_phase(p.phase, &outer->sub);
    if (outer->sub == nullptr) {
        if (p.phase == 0) {
            p.phase = 1;
        } else {
            if (fresh.c == nullptr) db__cursor_close(h, cursor);
            return;
        }
    }
    if (fresh.c != nullptr) {
        *cursor = fresh.c;
        fresh.c = nullptr;
    }
}

}  // namespace

// ---- One value -----------------------------------------------------------------------------------

template <class S>
void db__attr_set_obj_attr(db_handle* h, tbs_dbid_t obj, tbs_dbid_t attr_type,
                           const db_attr_value_t* value) {
    // The caller's object, attribute type and value are checked before
    // anything changes.
    const qib_mtype_t mtype = db__obj_get_obj_mtype<S>(h, obj);
    db_attr_value_t scratch{};
    const void* bytes = nullptr;
    int length = 0;
    mux_attr_value<S>(h, attr_type, value, &scratch, &bytes, &length);

    db__attr_drop_obj_attr<S>(h, obj, attr_type);
    attr_rec<S> rec{};
    rec.dbid = db__misc_gen_dbid<S>(h);
    rec.attr_type = attr_type;
    rec.object = obj;
    rec.value_hash = db__misc_hash(bytes, length);
    rec.length = length;
    rec.tail = db__str_store_ovf_str<S>(h, bytes, length, rec.head, DB_ATTR_INLINE);
    const bool version = is_version(mtype);
    if (version) {
        std::int32_t number = 0;
        int checked_out = 0;
        db__ver_get_ver<S>(h, obj, &rec.elem, &rec.branch, &number, nullptr, &checked_out);
        rec.order = checked_out != 0 ? -static_cast<std::int32_t>(rec.dbid) : number;
    } else {
        rec.order = static_cast<std::int32_t>(rec.dbid);
    }
    db::eng e(h);
    e.fillnew(S::obj_attr::rec, &rec);
    if (version) {
        e.keystore(S::obj_attr::ver_value_key);
        e.keystore(S::obj_attr::ver_key);
    } else {
        e.keystore(S::obj_attr::value_key);
    }
}

template <class S>
int db__attr_get_obj_attr(db_handle* h, tbs_dbid_t obj, tbs_dbid_t attr_type,
                          db_attr_value_t* value) {
    db::eng e(h);
    const typename S::obj_attr::object_key_value at{obj, attr_type};
    if (!e.keyfind(S::obj_attr::object_key, &at)) return 0;
    attr_rec<S> rec{};
    e.recread(&rec);
    get_obj_attr_value<S>(h, attr_type, rec, value);
    return 1;
}

template <class S>
int db__attr_drop_obj_attr(db_handle* h, tbs_dbid_t obj, tbs_dbid_t attr_type) {
    db::eng e(h);
    const typename S::obj_attr::object_key_value at{obj, attr_type};
    if (!e.keyfind(S::obj_attr::object_key, &at)) return 0;
    db_strid_t tail = 0;
    e.crread(S::obj_attr::tail, &tail);
    e.disdel();
    db__str_delete_str<S>(h, tail);
    return 1;
}

template <class S>
void db__attr_next_obj_attrs(db_handle* h, tbs_dbid_t obj, db_cursor** cursor, int n,
                             tbs_dbid_t* attr_types, db_attr_value_t* values, int* count) {
    *count = 0;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, obj_attrs_tag);
        db_cursor_state<obj_attrs_walk>(*cursor) = {obj, 0, 0};
    }
    obj_attrs_walk& w = db_cursor_state<obj_attrs_walk>(*cursor);
    db::eng e(h);
    const typename S::obj_attr::object_key_value at{w.obj, w.attr_type};
    const bool on = db::seek_after(e, S::obj_attr::object_key, at, w.dba);
    db::walk_batch(h, e, S::obj_attr::object_key, on, cursor, n, count, [&] {
        attr_rec<S> rec{};
        e.recread(&rec);
        if (rec.object != w.obj) return db::visit::stop;
        w.attr_type = rec.attr_type;
        w.dba = e.crget();
        attr_types[*count] = rec.attr_type;
        get_obj_attr_value<S>(h, rec.attr_type, rec, &values[*count]);
        ++*count;
        return db::visit::take;
    });
}

// The values are dropped without being decoded: an attribute type whose
// kind was changed since cannot keep its values on a deleted object.
template <class S>
void db__attr_drop_obj_attrs(db_handle* h, tbs_dbid_t obj) {
    db::eng e(h);
    for (;;) {
        tbs_dbid_t types[drop_batch];
        int count = 0;
        const typename S::obj_attr::object_key_value start{obj, 0};
        for (bool on = e.keyfind(S::obj_attr::object_key, &start) ||
                       e.keynext(S::obj_attr::object_key);
             on && count < drop_batch; on = e.keynext(S::obj_attr::object_key)) {
            typename S::obj_attr::object_key_value k{};
            e.keyread(&k);
            if (k.object != obj) break;
            types[count++] = k.attr_type;
        }
        for (int i = 0; i < count; ++i) db__attr_drop_obj_attr<S>(h, obj, types[i]);
        if (count < drop_batch) return;
    }
}

// ---- Objects of an attribute type ------------------------------------------------------------------

template <class S>
void attr_next_non_vers(db_handle* h, tbs_dbid_t attr_type, db_cursor** cursor, int n,
                        tbs_dbid_t* out, int* count) {
    *count = 0;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, carriers_tag);
        carrier_walk& w = db_cursor_state<carrier_walk>(*cursor);
        w = carrier_walk{};
        w.attr_type = attr_type;
    }
    non_version_batch<S>(h, cursor, n, out, count);
}

template <class S>
void attr_next_vers(db_handle* h, tbs_dbid_t attr_type, tbs_dbid_t scope, int skip,
                    db_cursor** cursor, int n, tbs_dbid_t* out, int* count) {
    *count = 0;
    if (*cursor == nullptr) {
        const scope_start s = start_of<S>(h, scope);
        *cursor = db__cursor_create(h, carriers_tag);
        carrier_walk& w = db_cursor_state<carrier_walk>(*cursor);
        w = carrier_walk{};
        w.attr_type = attr_type;
        start_versions(w, s, skip);
    }
    version_batch<S>(h, cursor, n, out, count);
}

template <class S>
void db__attr_next_objs(db_handle* h, tbs_dbid_t attr_type, tbs_dbid_t scope, int skip,
                        db_cursor** cursor, int n, tbs_dbid_t* out, int* count) {
    *count = 0;
    run_two_phases(h, scope, cursor, [&](int phase, db_cursor** sub) {
        if (phase == 0) {
            attr_next_non_vers<S>(h, attr_type, sub, n, out, count);
        } else {
            attr_next_vers<S>(h, attr_type, scope, skip, sub, n, out, count);
        }
    });
}

// ---- Objects with a value ---------------------------------------------------------------------------

template <class S>
void next_attr_value_non_vers(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* value,
                              db_cursor** cursor, int n, tbs_dbid_t* out, int* count) {
    *count = 0;
    if (*cursor == nullptr) *cursor = new_value_walk<S>(h, attr_type, value);
    non_version_batch<S>(h, cursor, n, out, count);
}

template <class S>
void next_attr_value_vers(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* value,
                          tbs_dbid_t scope, int skip, db_cursor** cursor, int n, tbs_dbid_t* out,
                          int* count) {
    *count = 0;
    if (*cursor == nullptr) {
        const scope_start s = start_of<S>(h, scope);
        *cursor = new_value_walk<S>(h, attr_type, value);
        start_versions(db_cursor_state<carrier_walk>(*cursor), s, skip);
    }
    version_batch<S>(h, cursor, n, out, count);
}

template <class S>
void db__attr_next_attr_value_objs(db_handle* h, tbs_dbid_t attr_type, const db_attr_value_t* value,
                                   tbs_dbid_t scope, int skip, db_cursor** cursor, int n,
                                   tbs_dbid_t* out, int* count) {
    *count = 0;
    run_two_phases(h, scope, cursor, [&](int phase, db_cursor** sub) {
        if (phase == 0) {
            next_attr_value_non_vers<S>(h, attr_type, value, sub, n, out, count);
        } else {
            next_attr_value_vers<S>(h, attr_type, value, scope, skip, sub, n, out, count);
        }
    });
}

void close_next_attr_value_objs_cursor_80(db_handle* h, db_cursor** cursor) {
    close_value_copy(h, cursor);
}
void close_next_attr_value_objs_cursor_54(db_handle* h, db_cursor** cursor) {
    close_value_copy(h, cursor);
}

// ---- Re-keying at append -------------------------------------------------------------------------------

namespace {

// Moves the version's values to the element, branch and number its record holds.
template <class S>
void rekey_ver_values(db_handle* h, tbs_dbid_t version, tbs_dbid_t elem, tbs_dbid_t branch,
                      std::int32_t number) {
    db::eng e(h);
    const typename S::obj_attr::object_key_value start{version, 0};
    if (e.keyfind(S::obj_attr::object_key, &start)) db::engine_error(h);
    for (bool on = e.keynext(S::obj_attr::object_key); on;
         on = e.keynext(S::obj_attr::object_key)) {
        attr_rec<S> rec{};
        e.recread(&rec);
        if (rec.object != version) return;
        rec.elem = elem;
        rec.branch = branch;
        rec.order = number;
        e.recwrite(&rec);  // moves the version keys the record carries
        // A value set while the object was no version yet gets its version keys now.
        if (e.keyexist(S::obj_attr::value_key)) {
            e.keydel(S::obj_attr::value_key);
            e.keystore(S::obj_attr::ver_value_key);
            e.keystore(S::obj_attr::ver_key);
        }
    }
}

}  // namespace

template <class S>
void db__attr_append_ver_to_bra(db_handle* h, tbs_dbid_t version) {
    tbs_dbid_t elem = 0, branch = 0;
    std::int32_t number = 0;
    db__ver_get_ver<S>(h, version, &elem, &branch, &number, nullptr, nullptr);
    rekey_ver_values<S>(h, version, elem, branch, number);
}

DB_DEFINE_BUILDS(void, db__attr_set_obj_attr,
                 (db_handle * h, tbs_dbid_t obj, tbs_dbid_t attr_type,
                  const db_attr_value_t* value),
                 (h, obj, attr_type, value))
DB_DEFINE_BUILDS(int, db__attr_get_obj_attr,
                 (db_handle * h, tbs_dbid_t obj, tbs_dbid_t attr_type, db_attr_value_t* value),
                 (h, obj, attr_type, value))
DB_DEFINE_BUILDS(int, db__attr_drop_obj_attr, (db_handle * h, tbs_dbid_t obj, tbs_dbid_t attr_type),
                 (h, obj, attr_type))
DB_DEFINE_BUILDS(void, db__attr_next_obj_attrs,
                 (db_handle * h, tbs_dbid_t obj, db_cursor** cursor, int n, tbs_dbid_t* attr_types,
                  db_attr_value_t* values, int* count),
                 (h, obj, cursor, n, attr_types, values, count))
DB_DEFINE_BUILDS(void, db__attr_drop_obj_attrs, (db_handle * h, tbs_dbid_t obj), (h, obj))
DB_DEFINE_BUILDS(void, attr_next_non_vers,
                 (db_handle * h, tbs_dbid_t attr_type, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, attr_type, cursor, n, out, count))
DB_DEFINE_BUILDS(void, attr_next_vers,
                 (db_handle * h, tbs_dbid_t attr_type, tbs_dbid_t scope, int skip,
                  db_cursor** cursor, int n, tbs_dbid_t* out, int* count),
                 (h, attr_type, scope, skip, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__attr_next_objs,
                 (db_handle * h, tbs_dbid_t attr_type, tbs_dbid_t scope, int skip,
                  db_cursor** cursor, int n, tbs_dbid_t* out, int* count),
                 (h, attr_type, scope, skip, cursor, n, out, count))
DB_DEFINE_BUILDS(void, next_attr_value_non_vers,
                 (db_handle * h, tbs_dbid_t attr_type, const db_attr_value_t* value,
                  db_cursor** cursor, int n, tbs_dbid_t* out, int* count),
                 (h, attr_type, value, cursor, n, out, count))
DB_DEFINE_BUILDS(void, next_attr_value_vers,
                 (db_handle * h, tbs_dbid_t attr_type, const db_attr_value_t* value,
                  tbs_dbid_t scope, int skip, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, attr_type, value, scope, skip, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__attr_next_attr_value_objs,
                 (db_handle * h, tbs_dbid_t attr_type, const db_attr_value_t* value,
                  tbs_dbid_t scope, int skip, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, attr_type, value, scope, skip, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__attr_append_ver_to_bra, (db_handle * h, tbs_dbid_t version),
                 (h, version))

DB_REGISTER_OP(db::obj_step::attr_drop_obj_attrs, db__attr_drop_obj_attrs_80,
               db__attr_drop_obj_attrs_54);
// The versions module hands on what it just wrote: no second read of the version.
DB_REGISTER_OP(db::ver::attr_append_ver_to_bra, rekey_ver_values<db::schema80>,
               rekey_ver_values<db::schema54>);

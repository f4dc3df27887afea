// Directory versions, name entries and parent links, and the kind dispatch
// of the namespace metatypes.
//
// Directory version record (schema 80: 34, schema 54: 16; 8 bytes): dbid
// @0 (unique key), entry counter @4 (the number the next entry gets, from
// 3).
//
// Name entry record (schema 80: 35, 128 bytes): directory version @0,
// entry number @4, name hash @8, object @12, folded-name hash @16 (unsigned),
// directory element @20, name length @24, strid of the name beyond the
// inline part @32 (0 none), the first 81 bytes of the name @40.  Keys, all
// compound and ascending: name-hash key (directory version, name hash),
// entry-number key (directory version, entry number), the optional
// evil-twin key (element, folded hash, object) and the folded-name key
// (element, folded hash).  Schema 54 (record 17, 122 bytes): directory
// version @0, entry number @4, name hash @8, object @12, name length @16,
// tail strid @24, the first 90 bytes @32; the first two keys only.
//
// Parent link record (schema 80: 33, schema 54: 15; 16 bytes): object @0,
// directory element @4, directory version @8, number of entries of that
// directory version naming the object @12; parent key (object, element,
// directory version).  A link whose count reaches 0 is deleted.
#include <cstring>
#include <string>
#include <vector>

#include "base/frame/module.h"
#include "names/derived/derived.h"
#include "objects/elem/elem.h"
#include "engine/dbstatus.h"
#include "engine/engine.h"
#include "ks/mbutl.h"
#include "names/ns/ns.h"
#include "names/ns/ns_internal.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "objects/version/version.h"

namespace db::ns {

std::uint32_t folded_hash(const char* name) {
    char folded[folded_max];
    strutl_cvt_case_string(name, 0, sizeof folded, folded);
    return db__misc_hash(folded, static_cast<int>(std::strlen(folded)));
}

template <class S>
tbs_dbid_t dir_elem_of(db_handle* h, tbs_dbid_t dir_ver) {
    tbs_dbid_t elem = 0;
    db__ver_get_ver<S>(h, dir_ver, &elem, nullptr, nullptr, nullptr, nullptr);
    // A directory version of no element, as the caller made it, catalogs
    // nothing: refused.
    if (elem == 0) db::refuse(h);
    return elem;
}
template tbs_dbid_t dir_elem_of<schema80>(db_handle*, tbs_dbid_t);
template tbs_dbid_t dir_elem_of<schema54>(db_handle*, tbs_dbid_t);

}  // namespace db::ns

namespace {

using db::ns::entry_rec;
using db::ns::inline_size;

// Entries per batch, and the name buffer, with which a directory version
// is copied.
constexpr int copy_batch = 32;
constexpr int copy_buffer = 512;

struct parent_walk {
    tbs_dbid_t object;
    tbs_dbid_t filter;  // directory element, 0 for any
    int elem_mode;
    tbs_dbid_t last_elem;  // the last (element, directory version) examined
    tbs_dbid_t last_ver;
    tbs_dbid_t returned_elem;  // the last element returned in element mode
};

int name_length(const char* name) {
    DB_ASSERT(name != nullptr);
    return static_cast<int>(std::strlen(name));
}

std::int32_t name_hash(const char* name, int len) {
    return static_cast<std::int32_t>(db__misc_hash(name, len));
}

// Finds the entry of the name in the directory version: true with the
// entry read into rec and its record current.
template <class S>
bool find_entry(db::eng& e, tbs_dbid_t dir_ver, const char* name, entry_rec<S>* rec) {
    const int len = name_length(name);
    const std::int32_t hash = name_hash(name, len);
    const typename S::name_entry::name_hash_key_value at{dir_ver, hash};
    // The walk's engine calls under one inhibit; a name past the record's
    // inline part is read from its overflow string outside it.
    return e.grouped([&] {
        for (bool on = e.keyfind(S::name_entry::name_hash_key, &at); on;
             on = e.keynext(S::name_entry::name_hash_key)) {
            e.recread(rec);
            if (rec->dir_ver != dir_ver || rec->name_hash != hash) return false;
            const DB_ADDR here = e.crget();
            bool same = false;
            if (len <= inline_size<S>)
                same = db::ns::entry_name_is<S>(e.handle(), *rec, name, len);
            else
                e.outside_group(
                    [&] { same = db::ns::entry_name_is<S>(e.handle(), *rec, name, len); });
            if (same) {
                // Reading the name moved the currency; removal needs the entry.
                e.crset(here);
                return true;
            }
        }
        return false;
    });
}

// The directory element of an entry's directory version.
template <class S>
tbs_dbid_t entry_elem(db_handle* h, const entry_rec<S>& rec) {
    if constexpr (S::schema == 80) {
        return rec.dir_elem;
    } else {
        return db::ns::dir_elem_of<S>(h, rec.dir_ver);
    }
}

template <class S>
void count_parent(db::eng& e, tbs_dbid_t object, tbs_dbid_t elem, tbs_dbid_t dir_ver) {
    const typename S::parent_link::parent_key_value at{object, elem, dir_ver};
    if (e.keyfind(S::parent_link::parent_key, &at)) {
        std::int32_t n = 0;
        e.crread(S::parent_link::count, &n);
        ++n;
        e.crwrite(S::parent_link::count, &n);
        return;
    }
    const typename S::parent_link::record rec{object, elem, dir_ver, 1};
    e.fillnew(S::parent_link::rec, &rec);
}

// Lowers the parent link of one removed entry.
template <class S>
void drop_dot_dot_ref(db::eng& e, tbs_dbid_t object, tbs_dbid_t elem, tbs_dbid_t dir_ver) {
    const typename S::parent_link::parent_key_value at{object, elem, dir_ver};
    if (!e.keyfind(S::parent_link::parent_key, &at)) {
        db_status = DBS_NOTFOUND;
        db::engine_error(e.handle());
    }
    std::int32_t n = 0;
    e.crread(S::parent_link::count, &n);
    --n;
    if (n < 0) DB_INTERNAL_ERROR();
    if (n == 0) {
        e.disdel();
    } else {
        e.crwrite(S::parent_link::count, &n);
    }
}

// Removes the current entry (read into rec): the entry, its tail string, its
// parent link count, and its evil-twin key goes to another entry that
// still binds the name to the object.
template <class S>
void remove_current_entry(db_handle* h, db::eng& e, const entry_rec<S>& rec) {
    bool twin = false;
    if constexpr (S::schema == 80) twin = e.keyexist(S::name_entry::evil_twin_key);
    e.disdel();
    const tbs_dbid_t elem = entry_elem<S>(h, rec);
    if constexpr (S::schema == 80) {
        if (twin) {
            const std::string name = db::ns::entry_name<S>(h, rec);
            db__ns_create_evil_twin_lookup_80(h, elem, name.c_str(), rec.object);
        }
    }
    db__str_delete_str<S>(h, rec.tail);
    drop_dot_dot_ref<S>(e, rec.object, elem, rec.dir_ver);
}

// Copies the entry's name with its NUL to dst, which has room for it.
template <class S>
void copy_name(db_handle* h, const entry_rec<S>& rec, char* dst, int room) {
    const int in = std::min(rec.name_len, inline_size<S>);
    std::memcpy(dst, rec.head, static_cast<std::size_t>(in));
    if (rec.name_len > inline_size<S>) {
        int got = 0;
        db__str_get_str_no_alloc<S>(h, rec.tail, room - in, dst + in, &got);
        if (got != rec.name_len - in) DB_INTERNAL_ERROR();
    } else if (rec.tail != 0) {
        DB_INTERNAL_ERROR();
    }
    dst[rec.name_len] = '\0';
}

template <class S>
void next_parents(db_handle* h, tbs_dbid_t object, tbs_dbid_t filter, int elem_mode,
                  db_cursor** cursor, int n, tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<parent_walk>(*cursor) = {object, filter, elem_mode, filter, 0, 0};
    }
    parent_walk& w = db_cursor_state<parent_walk>(*cursor);
    *count = 0;
    db::eng e(h);
    const typename S::parent_link::parent_key_value at{w.object, w.last_elem, w.last_ver};
    e.keyfind(S::parent_link::parent_key, &at);  // a miss is normal: the start, or a link gone
    while (*count < n) {
        if (!e.keynext(S::parent_link::parent_key)) break;
        typename S::parent_link::parent_key_value k{};
        e.keyread(&k);
        if (k.object != w.object || (w.filter != 0 && k.dir_elem != w.filter)) break;
        w.last_elem = k.dir_elem;
        w.last_ver = k.dir_ver;
        if (w.elem_mode != 0) {
            if (k.dir_elem == w.returned_elem) continue;
            w.returned_elem = k.dir_elem;
            out[(*count)++] = k.dir_elem;
        } else {
            out[(*count)++] = k.dir_ver;
        }
    }
    if (*count < n) db__cursor_close(h, cursor);
}

// A directory in which a derived object is still cataloged is not empty:
// its deletion is refused as that of any object still referenced (15,
// nothing deleted), since the caller asked for it.
template <class S>
int delete_nsdir_elem_obj(db_handle* h, tbs_dbid_t elem) {
    db_scoped_cursor walk(h);
    tbs_dbid_t named = 0;
    int got = 0;
    db__do_next_named_dos<S>(h, elem, nullptr, &walk.c, 1, &named, &got);
    if (got != 0) return DB_REFERENCED;
    db__elem_delete_obj<S>(h, elem);
    return DB_OK;
}

template <class S>
void delete_nsdir_ver_obj(db_handle* h, tbs_dbid_t dir_ver) {
    db::eng e(h);
    const typename S::name_entry::entry_num_key_value first{dir_ver, 0};
    for (;;) {
        e.keyfind(S::name_entry::entry_num_key, &first);  // never there: numbers start at 3
        if (!e.keynext(S::name_entry::entry_num_key)) break;
        entry_rec<S> rec{};
        e.recread(&rec);
        if (rec.dir_ver != dir_ver) break;
        remove_current_entry<S>(h, e, rec);
    }
    e.find_dbid(S::dir_ver::dbid, dir_ver);
    e.disdel();
    db__ver_delete_obj<S>(h, dir_ver);
}

}  // namespace

// ---- The kind dispatch ---------------------------------------------------------------------------

template <class S>
void db__ns_create_obj(db_handle* h, tbs_dbid_t dbid, qib_mtype_t mtype) {
    switch (mtype) {
    case QIB_MTYPE_DIR_ELEM: db__elem_create_obj<S>(h, dbid); break;
    case QIB_MTYPE_DIR_VERSION: {
        db__ver_create_obj<S>(h, dbid);
        const typename S::dir_ver::record rec{dbid, DB_NS_FIRST_ENTRY};
        db::eng(h).fillnew(S::dir_ver::rec, &rec);
        break;
    }
    case DB_MTYPE_SLINK: db::ns::create_slink<S>(h, dbid); break;
    default: DB_INTERNAL_ERROR();
    }
}

template <class S>
int db__ns_delete_obj(db_handle* h, tbs_dbid_t dbid, qib_mtype_t mtype) {
    switch (mtype) {
    case QIB_MTYPE_DIR_ELEM: return delete_nsdir_elem_obj<S>(h, dbid);
    case QIB_MTYPE_DIR_VERSION: delete_nsdir_ver_obj<S>(h, dbid); break;
    case DB_MTYPE_SLINK: db::ns::delete_slink_obj<S>(h, dbid); break;
    default: DB_INTERNAL_ERROR();
    }
    return DB_OK;
}

template <class S>
void db__ns_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                      int* count) {
    const qib_mtype_t m = *cursor != nullptr ? static_cast<qib_mtype_t>((*cursor)->owner) : mtype;
    switch (m) {
    case QIB_MTYPE_DIR_ELEM: db__elem_next_objs<S>(h, m, cursor, n, out, count); break;
    case QIB_MTYPE_DIR_VERSION:
        db__obj_next_objs_util<S>(h, m, S::dir_ver::dbid, 0, cursor, n, out, count);
        break;
    case DB_MTYPE_SLINK:
        db__obj_next_objs_util<S>(h, m, S::symlink::dbid, 0, cursor, n, out, count);
        break;
    default: DB_INTERNAL_ERROR();
    }
}

// ---- Name entries ----------------------------------------------------------------------------------

template <class S>
void db__ns_add_nsdir_ver_entry(db_handle* h, tbs_dbid_t dir_ver, const char* name,
                                tbs_dbid_t object) {
    const int len = name_length(name);
    db::eng e(h);
    entry_rec<S> rec{};
    // The directory version has the name already.
    if (find_entry<S>(e, dir_ver, name, &rec) && rec.object != 0) db::refuse(h);
    // Before anything is written, so that a refusal leaves nothing.
    const tbs_dbid_t elem = db::ns::dir_elem_of<S>(h, dir_ver);
    e.find_dbid(S::dir_ver::dbid, dir_ver);
    std::int32_t number = 0;
    e.crread(S::dir_ver::next_entry, &number);
    const std::int32_t next = number + 1;
    e.crwrite(S::dir_ver::next_entry, &next);

    rec = entry_rec<S>{};
    rec.dir_ver = dir_ver;
    rec.entry_num = number;
    rec.name_hash = name_hash(name, len);
    rec.object = object;
    rec.name_len = len;
    rec.tail = db__str_store_ovf_str<S>(h, name, len, rec.head, inline_size<S>);
    if constexpr (S::schema == 80) {
        rec.folded_hash = db::ns::folded_hash(name);
        rec.dir_elem = elem;
        db::ns::hand_over_twin_key(h, elem, rec.folded_hash, object, name, len);
    }
    e.fillnew(S::name_entry::rec, &rec);
    if constexpr (S::schema == 80) e.keystore(S::name_entry::evil_twin_key);
    count_parent<S>(e, object, elem, dir_ver);
}

template <class S>
void db__ns_lookup_nsdir_ver_entry(db_handle* h, tbs_dbid_t dir_ver, const char* name,
                                   tbs_dbid_t* object, std::int32_t* entry_num) {
    db::eng e(h);
    entry_rec<S> rec{};
    const bool found = find_entry<S>(e, dir_ver, name, &rec);
    if (object != nullptr) *object = found ? rec.object : 0;
    if (entry_num != nullptr && found) *entry_num = rec.entry_num;
}

template <class S>
void db__ns_delete_nsdir_ver_entry(db_handle* h, tbs_dbid_t dir_ver, const char* name) {
    db::eng e(h);
    entry_rec<S> rec{};
    // A name the directory version does not have.
    if (!find_entry<S>(e, dir_ver, name, &rec) || rec.object == 0) db::refuse(h);
    remove_current_entry<S>(h, e, rec);
}

template <class S>
int db__ns_get_nsdir_ver_entries(db_handle* h, tbs_dbid_t dir_ver, tbs_dbid_t filter,
                                 std::int32_t start, char* buf, int size, int* used,
                                 db_ns_entry* out, int max, int* count, int* done) {
    *done = 0;
    int result = DB_OK;
    int bytes = 0;
    int n = 0;
    db::eng e(h);
    const typename S::name_entry::entry_num_key_value at{dir_ver, start};
    // The batch's engine calls under one inhibit; a name with an overflow
    // string (or a record that is not sound) is copied outside it.
    e.grouped([&] {
        e.keyfind(S::name_entry::entry_num_key, &at);  // the last entry returned, or none
        while (n < max) {
            if (!e.keynext(S::name_entry::entry_num_key)) {
                *done = 1;
                break;
            }
            entry_rec<S> rec{};
            e.recread(&rec);
            if (rec.dir_ver != dir_ver) {
                *done = 1;
                break;
            }
            if (filter != 0 && rec.object != filter) continue;
            if (static_cast<long>(bytes) + rec.name_len + 1 > size) {
                if (n == 0) result = DB_TOO_SMALL;
                break;
            }
            if (rec.name_len > inline_size<S> || rec.tail != 0)
                e.outside_group([&] { copy_name<S>(h, rec, buf + bytes, size - bytes); });
            else
                copy_name<S>(h, rec, buf + bytes, size - bytes);
            out[n] = {rec.entry_num, rec.object, buf + bytes};
            bytes += rec.name_len + 1;
            ++n;
        }
    });
    *used = bytes;
    *count = n;
    return result;
}

template <class S>
void db__ns_copy_nsdir_ver(db_handle* h, tbs_dbid_t from, tbs_dbid_t to) {
    if (from == to) db::refuse(h);
    std::vector<char> names(copy_buffer);
    db_ns_entry batch[copy_batch];
    std::int32_t start = 0;
    for (int done = 0; done == 0;) {
        int used = 0;
        int count = 0;
        int r = db__ns_get_nsdir_ver_entries<S>(h, from, 0, start, names.data(), copy_buffer, &used,
                                                batch, copy_batch, &count, &done);
        std::vector<char> wide;
        while (r == DB_TOO_SMALL) {
            // A name longer than the batch buffer travels alone, through a
            // buffer grown until it fits.
            wide.resize(wide.empty() ? 2 * copy_buffer : 2 * wide.size());
            r = db__ns_get_nsdir_ver_entries<S>(h, from, 0, start, wide.data(),
                                                static_cast<int>(wide.size()), &used, batch, 1,
                                                &count, &done);
        }
        for (int i = 0; i < count; ++i)
            db__ns_add_nsdir_ver_entry<S>(h, to, batch[i].name, batch[i].object);
        if (count > 0) start = batch[count - 1].entry_num;
    }
}

// ---- Parents -------------------------------------------------------------------------------------------

template <class S>
void db__ns_next_parent_nsdirs(db_handle* h, tbs_dbid_t object, int elem_mode, db_cursor** cursor,
                               int n, tbs_dbid_t* out, int* count) {
    next_parents<S>(h, object, 0, elem_mode, cursor, n, out, count);
}

template <class S>
void db__ns_next_parent_nsdir_vers_byelem(db_handle* h, tbs_dbid_t object, tbs_dbid_t elem,
                                          db_cursor** cursor, int n, tbs_dbid_t* out, int* count) {
    next_parents<S>(h, object, elem, 0, cursor, n, out, count);
}

DB_DEFINE_BUILDS(void, db__ns_create_obj, (db_handle * h, tbs_dbid_t dbid, qib_mtype_t mtype),
                 (h, dbid, mtype))
DB_DEFINE_BUILDS(int, db__ns_delete_obj, (db_handle * h, tbs_dbid_t dbid, qib_mtype_t mtype),
                 (h, dbid, mtype))
DB_DEFINE_BUILDS(void, db__ns_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__ns_add_nsdir_ver_entry,
                 (db_handle * h, tbs_dbid_t dir_ver, const char* name, tbs_dbid_t object),
                 (h, dir_ver, name, object))
DB_DEFINE_BUILDS(void, db__ns_lookup_nsdir_ver_entry,
                 (db_handle * h, tbs_dbid_t dir_ver, const char* name, tbs_dbid_t* object,
                  std::int32_t* entry_num),
                 (h, dir_ver, name, object, entry_num))
DB_DEFINE_BUILDS(void, db__ns_delete_nsdir_ver_entry,
                 (db_handle * h, tbs_dbid_t dir_ver, const char* name), (h, dir_ver, name))
DB_DEFINE_BUILDS(int, db__ns_get_nsdir_ver_entries,
                 (db_handle * h, tbs_dbid_t dir_ver, tbs_dbid_t filter, std::int32_t start,
                  char* buf, int size, int* used, db_ns_entry* out, int max, int* count, int* done),
                 (h, dir_ver, filter, start, buf, size, used, out, max, count, done))
DB_DEFINE_BUILDS(void, db__ns_copy_nsdir_ver, (db_handle * h, tbs_dbid_t from, tbs_dbid_t to),
                 (h, from, to))
DB_DEFINE_BUILDS(void, db__ns_next_parent_nsdirs,
                 (db_handle * h, tbs_dbid_t object, int elem_mode, db_cursor** cursor, int n,
                  tbs_dbid_t* out, int* count),
                 (h, object, elem_mode, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__ns_next_parent_nsdir_vers_byelem,
                 (db_handle * h, tbs_dbid_t object, tbs_dbid_t elem, db_cursor** cursor, int n,
                  tbs_dbid_t* out, int* count),
                 (h, object, elem, cursor, n, out, count))

// ---- Into the kind tables ----------------------------------------------------------------------------

namespace {

template <class S>
int ns_kind_delete(db_handle* h, tbs_dbid_t dbid, qib_mtype_t mtype) {
    return db__ns_delete_obj<S>(h, dbid, mtype);
}

}  // namespace

DB_REGISTER_KIND(db::schema80, QIB_MTYPE_DIR_ELEM, db__ns_create_obj_80,
                 ns_kind_delete<db::schema80>, db__ns_next_objs_80);
DB_REGISTER_KIND(db::schema80, QIB_MTYPE_DIR_VERSION, db__ns_create_obj_80,
                 ns_kind_delete<db::schema80>, db__ns_next_objs_80);
DB_REGISTER_KIND(db::schema80, DB_MTYPE_SLINK, db__ns_create_obj_80, ns_kind_delete<db::schema80>,
                 db__ns_next_objs_80);
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_DIR_ELEM, db__ns_create_obj_54,
                 ns_kind_delete<db::schema54>, db__ns_next_objs_54);
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_DIR_VERSION, db__ns_create_obj_54,
                 ns_kind_delete<db::schema54>, db__ns_next_objs_54);
DB_REGISTER_KIND(db::schema54, DB_MTYPE_SLINK, db__ns_create_obj_54, ns_kind_delete<db::schema54>,
                 db__ns_next_objs_54);

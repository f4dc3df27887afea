// Symbolic links and the evil-twin key of name entries.
//
// Symbolic link record (schema 80: 36, schema 54: 18; 16 bytes): dbid @0
// (unique key), strid of the target text @8 (a shared string, 0 none).
//
// The evil-twin key (schema 80 only) is the optional compound key
// (directory element, folded-name hash, object) of the name entries: one
// entry per (element, exact name, object) holds it.  Checking a name walks
// the key values of its folded hash and reads an entry only for another
// object; the listing examines at most 16 key entries per call.
#include <cstring>
#include <string>

#include "base/core/key_seek.h"
#include "base/frame/module.h"
#include "ks/mbutl.h"
#include "names/ns/ns.h"
#include "names/ns/ns_internal.h"
#include "objects/obj/obj.h"

namespace db::ns {

template <class S>
void create_slink(db_handle* h, tbs_dbid_t slink) {
    const typename S::symlink::record rec{slink, 0};
    db::eng(h).fillnew(S::symlink::rec, &rec);
}
template void create_slink<schema80>(db_handle*, tbs_dbid_t);
template void create_slink<schema54>(db_handle*, tbs_dbid_t);

template <class S>
void delete_slink_obj(db_handle* h, tbs_dbid_t slink) {
    db::eng e(h);
    e.find_dbid(S::symlink::dbid, slink);
    db_strid_t text = 0;
    e.crread(S::symlink::target, &text);
    e.disdel();
    db__str_delete_str<S>(h, text);
}
template void delete_slink_obj<schema80>(db_handle*, tbs_dbid_t);
template void delete_slink_obj<schema54>(db_handle*, tbs_dbid_t);

namespace {

using S80 = schema80;
using twin_key = S80::name_entry::evil_twin_key_value;
constexpr long twin_key_field = S80::name_entry::evil_twin_key;

bool same_key(const twin_key& a, const twin_key& b) {
    return a.dir_elem == b.dir_elem && a.folded_hash == b.folded_hash && a.object == b.object;
}

// Whether the entry's name is the name, exactly or ignoring case.
bool names_match(db_handle* h, const entry_rec<S80>& rec, const std::string& name, bool exact) {
    if (exact) return entry_name_is<S80>(h, rec, name.data(), static_cast<int>(name.size()));
    return strutl_stricoll(entry_name<S80>(h, rec).c_str(), name.c_str()) == 0;
}

// The exact-case flag of the qib's evil-twin settings, and the checking mode.
struct twin_settings {
    bool checking;
    bool exact;
};
twin_settings settings(db_handle* h) {
    std::uint32_t info[2] = {0, 0};
    db::ext::qib_evil_twin_get_info(h, info);
    return {info[0] == 1 || info[0] == 2, info[1] != 0};
}

// Scan state of the evil-twin listing: the arguments and the last key
// entry examined, by key value and record address (entries of one key
// value follow one another in address order).
struct twin_walk {
    DB_ADDR addr;
    tbs_dbid_t elem;
    qib_mtype_t mtype;
    int elem_given;
    twin_key last;
};

void end_walk(db_handle* h, db_cursor** cursor) {
    db__cursor_close(h, cursor);
}

}  // namespace

void hand_over_twin_key(db_handle* h, tbs_dbid_t elem, std::uint32_t fhash, tbs_dbid_t object,
                        const char* name, int len) {
    db::eng e(h);
    const twin_key at{elem, fhash, object};
    for (bool on = e.keyfind(twin_key_field, &at); on; on = e.keynext(twin_key_field)) {
        twin_key k{};
        e.keyread(&k);
        if (!same_key(k, at)) return;
        const DB_ADDR holder = e.crget();
        entry_rec<S80> rec{};
        e.recread(&rec);
        if (entry_name_is<S80>(h, rec, name, len)) {
            e.crset(holder);
            e.keydel(twin_key_field);
            return;
        }
    }
}

}  // namespace db::ns

using db::ns::entry_rec;

// ---- Symbolic links -----------------------------------------------------------------------------

template <class S>
db_strid_t db__ns_get_slink_text(db_handle* h, tbs_dbid_t slink) {
    db::eng e(h);
    e.find_dbid(S::symlink::dbid, slink);
    db_strid_t text = 0;
    e.crread(S::symlink::target, &text);
    return text;
}

template <class S>
void db__ns_update_slink_text(db_handle* h, tbs_dbid_t slink, const char* text) {
    // The new text first, so that the same text keeps its string.
    const db_strid_t fresh = db__str_store_ascii_str<S>(h, text);
    db::eng e(h);
    e.find_dbid(S::symlink::dbid, slink);
    db_strid_t old = 0;
    e.crread(S::symlink::target, &old);
    db__str_delete_str<S>(h, old);
    e.find_dbid(S::symlink::dbid, slink);
    e.crwrite(S::symlink::target, &fresh);
}

DB_DEFINE_BUILDS(db_strid_t, db__ns_get_slink_text, (db_handle * h, tbs_dbid_t slink), (h, slink))
DB_DEFINE_BUILDS(void, db__ns_update_slink_text,
                 (db_handle * h, tbs_dbid_t slink, const char* text), (h, slink, text))

// ---- Evil twins ------------------------------------------------------------------------------------

void db__ns_create_evil_twin_lookup_80(db_handle* h, tbs_dbid_t elem, const char* name,
                                       tbs_dbid_t object) {
    using S = db::schema80;
    DB_ASSERT(name != nullptr);
    const int len = static_cast<int>(std::strlen(name));
    const typename S::name_entry::folded_key_value at{elem, db::ns::folded_hash(name)};
    db::eng e(h);
    bool on = e.keyfind(S::name_entry::folded_key, &at) || e.keynext(S::name_entry::folded_key);
    for (; on; on = e.keynext(S::name_entry::folded_key)) {
        entry_rec<S> rec{};
        e.recread(&rec);
        if (rec.dir_elem != at.dir_elem || rec.folded_hash != at.folded_hash) return;
        if (rec.object != object) continue;
        const DB_ADDR here = e.crget();
        if (db::ns::entry_name_is<S>(h, rec, name, len)) {
            e.crset(here);
            e.keystore(S::name_entry::evil_twin_key);
            return;
        }
    }
}
DB_DEFINE_REFUSED_54(void, db__ns_create_evil_twin_lookup,
                     (db_handle * h, tbs_dbid_t, const char*, tbs_dbid_t))

void db__ns_check_nsdir_ver_entry_80(db_handle* h, tbs_dbid_t dir_ver, tbs_dbid_t object,
                                     const char* name, tbs_dbid_t* twin_ver, tbs_dbid_t* twin_obj) {
    using S = db::schema80;
    using namespace db::ns;
    *twin_ver = 0;
    *twin_obj = 0;
    DB_ASSERT(name != nullptr);
    const twin_settings set = settings(h);
    if (!set.checking) return;
    const tbs_dbid_t elem = dir_elem_of<S>(h, dir_ver);
    const std::string wanted(name);
    const twin_key at{elem, folded_hash(name), 0};
    db::eng e(h);
    e.keyfind(twin_key_field, &at);  // no entry names object 0
    while (e.keynext(twin_key_field)) {
        twin_key k{};
        e.keyread(&k);
        if (k.dir_elem != at.dir_elem || k.folded_hash != at.folded_hash) return;
        if (k.object == object) continue;
        entry_rec<S> rec{};
        e.recread(&rec);
        if (names_match(h, rec, wanted, set.exact)) {
            *twin_ver = rec.dir_ver;
            *twin_obj = rec.object;
            return;
        }
    }
}
DB_DEFINE_REFUSED_54(void, db__ns_check_nsdir_ver_entry,
                     (db_handle * h, tbs_dbid_t, tbs_dbid_t, const char*, tbs_dbid_t*, tbs_dbid_t*))

void db__ns_find_evil_twins_80(db_handle* h, tbs_dbid_t elem, qib_mtype_t mtype, db_cursor** cursor,
                               int any_type, tbs_dbid_t* out_elem, tbs_dbid_t* ver_a,
                               tbs_dbid_t* ver_b, tbs_dbid_t* obj_a, tbs_dbid_t* obj_b) {
    using S = db::schema80;
    using namespace db::ns;
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<twin_walk>(*cursor) = {0, elem, mtype, elem != 0, {elem, 0, 0}};
    }
    twin_walk& w = db_cursor_state<twin_walk>(*cursor);
    *out_elem = 0;
    const bool exact = settings(h).exact;
    db::eng e(h);
    bool on = db::seek_after(e, twin_key_field, w.last, w.addr);
    for (int examined = 0; examined < DB_NS_TWIN_STEPS; ++examined) {
        if (!on) return end_walk(h, cursor);  // the key ran out
        twin_key a{};
        e.keyread(&a);
        const DB_ADDR a_addr = e.crget();
        if (w.elem_given != 0 && a.dir_elem != w.elem) return end_walk(h, cursor);  // past it
        w.last = a;
        w.addr = a_addr;
        if (w.mtype != 0 && db__obj_get_obj_mtype_80(h, a.object) != w.mtype) {
            on = db::seek_after(e, twin_key_field, w.last, w.addr);
            continue;
        }
        e.crset(a_addr);
        entry_rec<S> rec_a{};
        e.recread(&rec_a);
        const std::string name_a = entry_name<S>(h, rec_a);
        // B: an entry of a later object of the folded name.
        const twin_key from{a.dir_elem, a.folded_hash, a.object + 1};
        bool b_on = e.keyfind(twin_key_field, &from) || e.keynext(twin_key_field);
        if (!b_on) return end_walk(h, cursor);  // nothing after A can be a twin
        for (; b_on; b_on = e.keynext(twin_key_field)) {
            twin_key b{};
            e.keyread(&b);
            if (b.dir_elem != a.dir_elem || b.folded_hash != a.folded_hash) break;
            entry_rec<S> rec_b{};
            e.recread(&rec_b);
            if (!names_match(h, rec_b, name_a, exact)) continue;
            if (any_type == 0 && db__obj_get_obj_mtype_80(h, b.object) != w.mtype) continue;
            *out_elem = a.dir_elem;
            *ver_a = rec_a.dir_ver;
            *ver_b = rec_b.dir_ver;
            *obj_a = a.object;
            *obj_b = b.object;
            return;
        }
        on = db::seek_after(e, twin_key_field, w.last, w.addr);
    }
    // The budget is spent without a twin: the caller calls again.
}
DB_DEFINE_REFUSED_54(void, db__ns_find_evil_twins,
                     (db_handle * h, tbs_dbid_t, qib_mtype_t, db_cursor**, int, tbs_dbid_t*,
                      tbs_dbid_t*, tbs_dbid_t*, tbs_dbid_t*, tbs_dbid_t*))

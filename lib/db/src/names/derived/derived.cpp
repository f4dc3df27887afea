// Derived-object records, their name records and the scans over them.
//
// Derived-object record (schema 80: 44, schema 54: 26; 24 bytes): dbid @0,
// shared flag @4 (1: the storage object is a container record, 0: a view),
// storage object @8 (0 none; one reference held), pool @12 (0 none),
// storage key @16 (the pool when nonzero, else the storage object),
// configuration record @20 (0 none; one reference held).  Derived-object
// key (dbid, storage key), ascending, duplicates allowed.
//
// Name record (schema 80: 45, schema 54: 27; 40 bytes), member of the
// derived object's name set (80: set 14, 54: set 1): dbid @0, directory
// element @4, shopping hashes 1 and 2 @8 and @12 (unsigned; 0 without a
// configuration record), strid of the configuration record's
// dependency-hash list @16 (not owned), strid of the name @24 (a shared
// string, owned), shared flag @32.  Name key (directory, name strid, hash 1,
// hash 2, shared flag descending, dbid descending); the scans start at
// (directory, name or 0, hash 1 or 0, hash 2 or 0, 2, 0x7fffffff) and step
// forward, so shared entries come before unshared ones and, among equals,
// the highest dbid first.
#include "names/derived/derived.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "objects/container/container.h"
#include "base/frame/module.h"
#include "names/cr/cr.h"
#include "engine/dbstatus.h"
#include "engine/engine.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"
#include "objects/version/version.h"

namespace {

template <class S>
using do_rec = typename S::derived::record;
template <class S>
using name_rec = typename S::do_name::record;
template <class S>
using name_key = typename S::do_name::name_key_value;
template <class S>
using do_key = typename S::derived::do_key_value;

// The scans meet shared entries (flag 1) before unshared ones from here.
constexpr std::int32_t shared_start = 2;
constexpr tbs_dbid_t dbid_start = 0x7fffffff;

template <class S>
struct name_walk {
    name_key<S> key;  // the last entry taken, by key value and record address
    DB_ADDR addr;
    tbs_dbid_t elem;
    int name_given;   // named scan: the name must match
    int hash2_given;  // shopping scan: hash 2 must match
};

template <class S>
struct storage_walk {
    do_key<S> key;  // the last entry examined
    tbs_dbid_t storage_key;
    std::uint32_t word;
};

template <class S>
struct mtype_walk {
    do_key<S> key;
    qib_mtype_t mtype;
};

bool has_version(qib_mtype_t m) {
    return m == QIB_MTYPE_DIR_VERSION || m == QIB_MTYPE_DO_VERSION || m == QIB_MTYPE_VERSION;
}

std::int32_t flag(int shared) {
    return shared != 0 ? 1 : 0;
}

// Finds the derived-object record of the dbid through the derived-object
// key and reads it; a dbid without one ends the call (8 for an input dbid).
template <class S>
do_rec<S> find_do(db::eng& e, tbs_dbid_t dbid, db::srcloc at = db::srcloc::current()) {
    const do_key<S> first{dbid, 0};
    bool found = e.keyfind(S::derived::do_key, &first, at);
    if (!found && e.keynext(S::derived::do_key, at)) {
        do_key<S> k{};
        e.keyread(&k, at);
        found = k.dbid == dbid;
    }
    if (!found) {
        db_status = DBS_NOTFOUND;
        db__err_check_dbid_err(e.handle(), dbid, at.file_name(), static_cast<int>(at.line()));
        DB_INTERNAL_ERROR();  // not reached: the dbid error raises
    }
    do_rec<S> r{};
    e.recread(&r, at);
    return r;
}

template <class S>
bool same_name_key(const name_key<S>& a, const name_key<S>& b) {
    return a.dir_elem == b.dir_elem && a.name == b.name && a.hash1 == b.hash1 &&
           a.hash2 == b.hash2 && a.shared == b.shared && a.dbid == b.dbid;
}

// Positions the name key on the first entry after the last one taken.  A
// derived object given one name twice in a directory has two entries of
// one key value; they follow each other in address order, so the address
// tells them apart.  False at the end of the key.  (db::seek_after of
// base/core/key_seek.h compares values by their bytes; this key's value has a
// padding word, so its fields are compared.)
template <class S>
bool name_position(db::eng& e, const name_walk<S>& w) {
    bool on = e.keyfind(S::do_name::name_key, &w.key) || e.keynext(S::do_name::name_key);
    while (on) {
        name_key<S> k{};
        e.keyread(&k);
        if (!same_name_key<S>(k, w.key) || e.crget() > w.addr) return true;
        on = e.keynext(S::do_name::name_key);
    }
    return false;
}

// Moves a storage reference: containers for shared data, views otherwise.
template <class S>
void add_storage_ref(db_handle* h, std::int32_t shared, tbs_dbid_t storage) {
    if (storage == 0) return;
    if (shared != 0) {
        db__container_add_ref<S>(h, storage);
    } else {
        db::ext::view_add_ref(h, storage);
    }
}
template <class S>
void drop_storage_ref(db_handle* h, std::int32_t shared, tbs_dbid_t storage) {
    if (storage == 0) return;
    if (shared != 0) {
        db__container_drop_ref<S>(h, storage);
    } else {
        db::ext::view_drop_ref(h, storage);
    }
}

// Deletes every name record of the derived object at addr with its name.
template <class S>
void delete_names(db_handle* h, db::eng& e, DB_ADDR addr) {
    for (;;) {
        e.crset(addr);
        e.setor(S::sets::do_names);
        if (!e.findfm(S::sets::do_names)) return;
        db_strid_t name = 0;
        e.crread(S::do_name::name, &name);
        e.disdel();
        db__str_delete_str<S>(h, name);
    }
}

// Rewrites the shared flag of every name record of the derived object at addr.
template <class S>
void update_do_tags(db::eng& e, DB_ADDR addr, std::int32_t shared) {
    e.crset(addr);
    e.setor(S::sets::do_names);
    for (bool on = e.findfm(S::sets::do_names); on; on = e.findnm(S::sets::do_names)) {
        name_rec<S> r{};
        e.recread(&r);
        r.shared = shared;
        e.recwrite(&r);
    }
}

// Whether a candidate's dependency hashes allow the caller's: every caller
// key word the candidate has must come with the caller's value word.
bool deps_allow(const std::vector<tbs_cr_dep_hash_t>& cand, const tbs_cr_dep_hash_t* want,
                int nwant) {
    for (int i = 0; i < nwant; ++i) {
        bool has_key = false;
        bool matched = false;
        for (const tbs_cr_dep_hash_t& c : cand) {
            if (c.hash1 != want[i].hash1) continue;
            has_key = true;
            if (c.hash2 == want[i].hash2) {
                matched = true;
                break;
            }
        }
        if (has_key && !matched) return false;
    }
    return true;
}

// The verdicts of the last few dependency lists a shopping batch tested,
// by string id.
class verdict_cache {
public:
    const bool* find(db_strid_t list) const {
        for (int i = 0; i < used_; ++i) {
            if (lists_[i] == list) return &allow_[i];
        }
        return nullptr;
    }
    bool add(db_strid_t list, bool allow) {
        const int slot = used_ < size ? used_++ : (next_++ % size);
        lists_[slot] = list;
        allow_[slot] = allow;
        return allow;
    }

private:
    static constexpr int size = 8;
    db_strid_t lists_[size] = {};
    bool allow_[size] = {};
    int used_ = 0;
    unsigned next_ = 0;
};

template <class S>
std::vector<tbs_cr_dep_hash_t> read_deps(db_handle* h, db_strid_t list) {
    char* buf = nullptr;
    int len = 0;
    db__str_get_str<S>(h, list, &buf, &len);
    std::vector<tbs_cr_dep_hash_t> deps(static_cast<std::size_t>(len) / sizeof(tbs_cr_dep_hash_t));
    if (!deps.empty()) std::memcpy(deps.data(), buf, deps.size() * sizeof(tbs_cr_dep_hash_t));
    db__str_free_str_80(&buf);
    return deps;
}

// The first call of the named and shopping scans: the name's string id, 0
// when the name is not stored (then no derived object has it).
template <class S>
db_strid_t name_strid(db_handle* h, const char* name) {
    return name != nullptr ? db__str_find_ascii_str<S>(h, name) : 0;
}

// Frees the arrays of a read that did not complete.
struct info_arrays {
    tbs_dbid_t* dirs = nullptr;
    char** names = nullptr;
    int filled = 0;
    ~info_arrays() { db__do_free_do_info_80(dirs, names, filled); }
};

}  // namespace

template <class S>
void db__do_create_obj(db_handle* h, tbs_dbid_t dbid, qib_mtype_t mtype) {
    const do_rec<S> r{dbid, 0, 0, 0, 0, 0};
    db::eng(h).fillnew(S::derived::rec, &r);
    if (has_version(mtype)) db__ver_create_obj<S>(h, dbid);
}

template <class S>
void db__do_set_info(db_handle* h, tbs_dbid_t dbid, const tbs_dbid_t* dirs,
                     const char* const* names, int count, int shared, tbs_dbid_t storage,
                     tbs_dbid_t pool, tbs_dbid_t cr) {
    // The caller's arguments are checked before anything changes.
    if (count < 1 || dirs == nullptr || names == nullptr) db::refuse(h);
    for (int i = 0; i < count; ++i) {
        if (names[i] == nullptr) db::refuse(h);
    }
    if (pool != 0 && (shared == 0 || storage == 0)) db::refuse(h);
    tbs_oid_t oid{};
    db__obj_dbid_to_oid<S>(h, dbid, &oid);
    if (db__cr_find_do_cr<S>(h, &oid) != cr) db::refuse(h);  // not the object's record
    db::eng e(h);
    do_rec<S> r = find_do<S>(e, dbid);
    const DB_ADDR addr = e.crget();
    // The data cannot change its kind of storage where it stays.
    if (storage == r.storage && storage != 0 && flag(shared) != flag(r.shared)) db::refuse(h);
    // The new storage's reference first: a storage that does not exist
    // fails the call before anything has changed.
    if (storage != r.storage) add_storage_ref<S>(h, flag(shared), storage);
    delete_names<S>(h, e, addr);

    std::uint32_t hash1 = 0;
    std::uint32_t hash2 = 0;
    db_strid_t deps = 0;
    int ndeps = 0;
    if (cr != 0) db__cr_get_shopping_info<S>(h, cr, &hash1, &hash2, &deps, &ndeps);
    for (int i = 0; i < count; ++i) {
        const name_rec<S> n{dbid,        dirs[i], hash1,
                            hash2,       deps,    db__str_store_ascii_str<S>(h, names[i]),
                            flag(shared)};
        e.crset(addr);
        e.setor(S::sets::do_names);
        e.fillnew(S::do_name::rec, &n);
        e.connect(S::sets::do_names);
    }

    if (r.cr != cr) {
        if (r.cr != 0) db__cr_drop_ref<S>(h, r.cr);
        if (cr != 0) db__cr_add_ref<S>(h, cr);
        r.cr = cr;
    }
    if (storage != r.storage) {
        drop_storage_ref<S>(h, r.shared, r.storage);
        r.shared = flag(shared);
        r.storage = storage;
    }
    r.pool = pool;
    r.storage_key = pool != 0 ? pool : r.storage;
    e.crset(addr);
    e.recwrite(&r);
}

template <class S>
void db__do_move_do(db_handle* h, tbs_dbid_t dbid, int shared, tbs_dbid_t storage,
                    tbs_dbid_t pool) {
    if (pool != 0 && (shared == 0 || storage == 0)) db::refuse(h);
    db::eng e(h);
    do_rec<S> r = find_do<S>(e, dbid);
    const DB_ADDR addr = e.crget();
    if (storage == r.storage && flag(shared) != flag(r.shared)) db::refuse(h);
    // The new storage's reference first, as in db__do_set_info.
    if (storage != r.storage) add_storage_ref<S>(h, flag(shared), storage);
    const do_rec<S> old = r;
    r.shared = flag(shared);
    r.storage = storage;
    r.pool = pool;
    r.storage_key = pool != 0 ? pool : storage;
    e.crset(addr);
    e.recwrite(&r);
    if (r.shared != flag(old.shared)) update_do_tags<S>(e, addr, r.shared);
    if (storage != old.storage) drop_storage_ref<S>(h, old.shared, old.storage);
}

template <class S>
void db__do_get_info(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t** dirs, char*** names, int* count,
                     int* shared, tbs_dbid_t* storage, tbs_dbid_t* pool, tbs_dbid_t* cr) {
    if ((dirs == nullptr) != (names == nullptr) || (dirs == nullptr) != (count == nullptr))
        db::refuse(h);  // the name outputs come together or not at all
    db::eng e(h);
    const do_rec<S> r = find_do<S>(e, dbid);
    if (shared != nullptr) *shared = r.shared;
    if (storage != nullptr) *storage = r.storage;
    if (pool != nullptr) *pool = r.pool;
    if (cr != nullptr) *cr = r.cr;
    if (dirs == nullptr) return;
    e.setor(S::sets::do_names);
    const std::int32_t members = e.members(S::sets::do_names);
    info_arrays got;
    if (members > 0) {
        const auto n = static_cast<std::uint32_t>(members);
        got.dirs = static_cast<tbs_dbid_t*>(stg_malloc(n * sizeof(tbs_dbid_t)));
        got.names = static_cast<char**>(stg_malloc(n * sizeof(char*)));
        if (got.dirs == nullptr || got.names == nullptr) DB_INTERNAL_ERROR();
    }
    for (bool on = e.findfm(S::sets::do_names); on; on = e.findnm(S::sets::do_names)) {
        if (got.filled == members) DB_INTERNAL_ERROR();
        name_rec<S> n{};
        e.recread(&n);
        got.dirs[got.filled] = n.dir_elem;
        got.names[got.filled] = nullptr;
        db__str_get_ascii_str<S>(h, n.name, &got.names[got.filled]);
        ++got.filled;
    }
    if (got.filled != members) DB_INTERNAL_ERROR();
    *dirs = std::exchange(got.dirs, nullptr);
    *names = std::exchange(got.names, nullptr);
    *count = std::exchange(got.filled, 0);
}

namespace {

void free_do_info(tbs_dbid_t* dirs, char** names, int count) {
    stg_free(dirs);
    if (names == nullptr) return;
    for (int i = 0; i < count; ++i) db__str_free_str_80(&names[i]);
    stg_free(names);
}

}  // namespace

void db__do_free_do_info_80(tbs_dbid_t* dirs, char** names, int count) {
    free_do_info(dirs, names, count);
}
void db__do_free_do_info_54(tbs_dbid_t* dirs, char** names, int count) {
    free_do_info(dirs, names, count);
}

template <class S>
void db__do_delete_obj(db_handle* h, tbs_dbid_t dbid, qib_mtype_t mtype) {
    db::eng e(h);
    const do_rec<S> r = find_do<S>(e, dbid);
    const DB_ADDR addr = e.crget();
    delete_names<S>(h, e, addr);
    e.crset(addr);
    e.disdel();
    drop_storage_ref<S>(h, r.shared, r.storage);
    if (r.cr != 0) db__cr_drop_ref<S>(h, r.cr);
    if (has_version(mtype)) db__ver_delete_obj<S>(h, dbid);
}

// ---- Scans -----------------------------------------------------------------------------------------

template <class S>
void db__do_next_named_dos(db_handle* h, tbs_dbid_t elem, const char* name, db_cursor** cursor,
                           int n, tbs_dbid_t* out, int* count) {
    *count = 0;
    if (*cursor == nullptr) {
        const db_strid_t ns = name_strid<S>(h, name);
        if (name != nullptr && ns == 0) return;
        *cursor = db__cursor_create(h, 0);
        name_walk<S>& w = db_cursor_state<name_walk<S>>(*cursor);
        w = name_walk<S>{};
        w.key = name_key<S>{elem, ns, 0, 0, shared_start, dbid_start};
        w.elem = elem;
        w.name_given = name != nullptr;
    }
    name_walk<S>& w = db_cursor_state<name_walk<S>>(*cursor);
    if (n < 1) return;
    db::eng e(h);
    for (bool on = name_position<S>(e, w); on && *count < n; on = e.keynext(S::do_name::name_key)) {
        name_key<S> k{};
        e.keyread(&k);
        if (k.dir_elem != w.elem || (w.name_given != 0 && k.name != w.key.name)) break;
        w.key = k;
        w.addr = e.crget();
        out[(*count)++] = k.dbid;
    }
    if (*count < n) db__cursor_close(h, cursor);
}

template <class S>
void db__do_next_shopping_dos(db_handle* h, tbs_dbid_t elem, const char* name, std::uint32_t hash1,
                              std::uint32_t hash2, db_cursor** cursor,
                              const tbs_cr_dep_hash_t* deps, int ndeps, int n, tbs_dbid_t* out,
                              int* count) {
    *count = 0;
    if (*cursor == nullptr) {
        if (name == nullptr) db::refuse(h);
        const db_strid_t ns = name_strid<S>(h, name);
        if (ns == 0) return;
        *cursor = db__cursor_create(h, 0);
        name_walk<S>& w = db_cursor_state<name_walk<S>>(*cursor);
        w = name_walk<S>{};
        w.key = name_key<S>{elem, ns, hash1, hash2, shared_start, dbid_start};
        w.elem = elem;
        w.hash2_given = hash2 != 0;
    }
    name_walk<S>& w = db_cursor_state<name_walk<S>>(*cursor);
    if (n < 1) return;
    db::eng e(h);
    // Candidates share their dependency lists (shared strings), and nothing
    // changes during the scan: the verdicts of the last few lists are kept
    // for the batch, so each list is read once rather than per candidate.
    verdict_cache judged;
    for (bool on = name_position<S>(e, w); on && *count < n; on = e.keynext(S::do_name::name_key)) {
        name_key<S> k{};
        e.keyread(&k);
        if (k.dir_elem != w.elem || k.name != w.key.name || k.hash1 != w.key.hash1 ||
            (w.hash2_given != 0 && k.hash2 != w.key.hash2))
            break;
        const DB_ADDR here = e.crget();
        db_strid_t list = 0;
        e.crread(S::do_name::dep_hashes, &list);
        const bool* known = judged.find(list);
        const bool allow = known != nullptr
                               ? *known
                               : judged.add(list, deps_allow(read_deps<S>(h, list), deps, ndeps));
        if (!allow) continue;
        w.key.hash2 = k.hash2;
        w.key.shared = k.shared;
        w.key.dbid = k.dbid;
        w.addr = here;
        out[(*count)++] = k.dbid;
    }
    if (*count < n) db__cursor_close(h, cursor);
}

template <class S>
void db__do_next_storage_dos(db_handle* h, tbs_dbid_t storage_key, std::uint32_t word,
                             db_cursor** cursor, int n, tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<storage_walk<S>>(*cursor) = {{dbid_start, 0}, storage_key, word};
    }
    storage_walk<S>& w = db_cursor_state<storage_walk<S>>(*cursor);
    *count = 0;
    db::eng e(h);
    e.keyfind(S::derived::do_key, &w.key);  // a miss is normal
    if (n < 1) return;
    const int steps = std::max(n, DB_DO_STORAGE_STEPS);
    for (int step = 0; step < steps && *count < n; ++step) {
        if (!e.keyprev(S::derived::do_key)) {
            db__cursor_close(h, cursor);
            return;
        }
        e.keyread(&w.key);
        if (w.key.storage_key == w.storage_key) out[(*count)++] = w.key.dbid;
    }
}

template <class S>
void db__do_next_objs(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                      int* count) {
    if (*cursor == nullptr) {
        if (!qib_mtype_is_do(mtype)) db::refuse(h);
        if (mtype != QIB_MTYPE_DO_VERSION) {
            *cursor = db__cursor_create(h, static_cast<std::uint32_t>(mtype));
            db_cursor_state<mtype_walk<S>>(*cursor) = {{0, 0}, mtype};
        }
    }
    // Derived-object versions are listed by the version records; that
    // scan's cursor carries their metatype.
    if (*cursor == nullptr ||
        (*cursor)->owner == static_cast<std::uint32_t>(QIB_MTYPE_DO_VERSION)) {
        db__ver_next_objs<S>(h, QIB_MTYPE_DO_VERSION, cursor, n, out, count);
        return;
    }
    mtype_walk<S>& w = db_cursor_state<mtype_walk<S>>(*cursor);
    *count = 0;
    db::eng e(h);
    e.keyfind(S::derived::do_key, &w.key);
    if (n < 1) return;
    const int steps = std::max(n, DB_DO_MTYPE_STEPS);
    for (int step = 0; step < steps && *count < n; ++step) {
        if (!e.keynext(S::derived::do_key)) {
            db__cursor_close(h, cursor);
            return;
        }
        e.keyread(&w.key);
        if (db__obj_get_obj_mtype<S>(h, w.key.dbid) == w.mtype) out[(*count)++] = w.key.dbid;
    }
}

template <class S>
void db__do_containers(db_handle* h, const tbs_oid_t* oids, int count, tbs_dbid_t* info, int size,
                       char* buf, int* used, int* done) {
    *used = 0;
    *done = 0;
    db::eng e(h);
    for (int i = 0; i < count; ++i) {
        tbs_dbid_t* entry = info + 3 * i;
        entry[0] = entry[1] = entry[2] = 0;
        std::string path;
        const tbs_dbid_t dbid = db__obj_oid_to_dbid<S>(h, &oids[i]);
        if (dbid != 0 && db__obj_get_obj_mtype<S>(h, dbid) == QIB_MTYPE_DERIVED_OBJ) {
            const do_rec<S> r = find_do<S>(e, dbid);
            entry[0] = dbid;
            entry[2] = r.pool;
            if (r.shared != 0 && r.storage != 0) {
                entry[1] = r.storage;
                char* pname = nullptr;
                db__str_get_ascii_str<S>(h, db__container_get_pname<S>(h, r.storage), &pname);
                path = pname;
                db__str_free_str_80(&pname);
            }
        }
        if (static_cast<long>(*used) + static_cast<long>(path.size()) + 1 > size) return;
        std::memcpy(buf + *used, path.c_str(), path.size() + 1);
        *used += static_cast<int>(path.size()) + 1;
        ++*done;
    }
}

DB_DEFINE_BUILDS(void, db__do_create_obj, (db_handle * h, tbs_dbid_t dbid, qib_mtype_t mtype),
                 (h, dbid, mtype))
DB_DEFINE_BUILDS(void, db__do_set_info,
                 (db_handle * h, tbs_dbid_t dbid, const tbs_dbid_t* dirs, const char* const* names,
                  int count, int shared, tbs_dbid_t storage, tbs_dbid_t pool, tbs_dbid_t cr),
                 (h, dbid, dirs, names, count, shared, storage, pool, cr))
DB_DEFINE_BUILDS(void, db__do_move_do,
                 (db_handle * h, tbs_dbid_t dbid, int shared, tbs_dbid_t storage, tbs_dbid_t pool),
                 (h, dbid, shared, storage, pool))
DB_DEFINE_BUILDS(void, db__do_get_info,
                 (db_handle * h, tbs_dbid_t dbid, tbs_dbid_t** dirs, char*** names, int* count,
                  int* shared, tbs_dbid_t* storage, tbs_dbid_t* pool, tbs_dbid_t* cr),
                 (h, dbid, dirs, names, count, shared, storage, pool, cr))
DB_DEFINE_BUILDS(void, db__do_delete_obj, (db_handle * h, tbs_dbid_t dbid, qib_mtype_t mtype),
                 (h, dbid, mtype))
DB_DEFINE_BUILDS(void, db__do_next_named_dos,
                 (db_handle * h, tbs_dbid_t elem, const char* name, db_cursor** cursor, int n,
                  tbs_dbid_t* out, int* count),
                 (h, elem, name, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__do_next_shopping_dos,
                 (db_handle * h, tbs_dbid_t elem, const char* name, std::uint32_t hash1,
                  std::uint32_t hash2, db_cursor** cursor, const tbs_cr_dep_hash_t* deps, int ndeps,
                  int n, tbs_dbid_t* out, int* count),
                 (h, elem, name, hash1, hash2, cursor, deps, ndeps, n, out, count))
DB_DEFINE_BUILDS(void, db__do_next_storage_dos,
                 (db_handle * h, tbs_dbid_t storage_key, std::uint32_t word, db_cursor** cursor,
                  int n, tbs_dbid_t* out, int* count),
                 (h, storage_key, word, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__do_next_objs,
                 (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int n, tbs_dbid_t* out,
                  int* count),
                 (h, mtype, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__do_containers,
                 (db_handle * h, const tbs_oid_t* oids, int count, tbs_dbid_t* info, int size,
                  char* buf, int* used, int* done),
                 (h, oids, count, info, size, buf, used, done))

// ---- Into the kind tables ----------------------------------------------------------------------------

namespace {

template <class S>
int do_kind_delete(db_handle* h, tbs_dbid_t dbid, qib_mtype_t mtype) {
    db__do_delete_obj<S>(h, dbid, mtype);
    return 0;
}

}  // namespace

DB_REGISTER_KIND(db::schema80, QIB_MTYPE_DO_VERSION, db__do_create_obj_80,
                 do_kind_delete<db::schema80>, db__do_next_objs_80);
DB_REGISTER_KIND(db::schema80, QIB_MTYPE_DERIVED_OBJ, db__do_create_obj_80,
                 do_kind_delete<db::schema80>, db__do_next_objs_80);
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_DO_VERSION, db__do_create_obj_54,
                 do_kind_delete<db::schema54>, db__do_next_objs_54);
DB_REGISTER_KIND(db::schema54, QIB_MTYPE_DERIVED_OBJ, db__do_create_obj_54,
                 do_kind_delete<db::schema54>, db__do_next_objs_54);

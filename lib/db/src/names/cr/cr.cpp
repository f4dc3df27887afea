// Configuration records and their member records.
//
// Configuration record (schema 80: record 48, 80 bytes): dbid @0 (unique
// key), view @4 (0 none; the record holds a view reference on it),
// reference count @8, strings-file offset of the data @16, size of the data
// @24 (0 without data), number of sub-records @28, number of members @32,
// shopping hash 1 @36, shopping hash 2 @40, number of dependency hashes
// @44, strid of the dependency-hash list @48 (private string of 8-byte
// entries), strid of the sub-record list @56 (private string of 4-byte
// dbids), creation time in seconds @64 (0 once stranded), a word written 0
// and cleared with the time @68, format of the data @72 (-1 without data).
// Schema 54 (record 30, 72 bytes) has no word after the time: the format is
// @68.  Member record (schema 80: 49, schema 54: 31; 20 bytes): the oid @0
// and its hash @16 (key, duplicates).  Sets: the stranded set (system-owned,
// 80: 15, 54: 2) and the member set (owner the configuration record, 80:
// 16, 54: 3).
#include "names/cr/cr.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "base/core/dbid_list.h"
#include "base/frame/module.h"
#include "engine/dbstatus.h"
#include "engine/engine.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"
#include "tbs/log.h"

namespace {

template <class S>
using cr_rec = typename S::cr::record;
template <class S>
using member_rec = typename S::cr_member::record;

struct remove_walk {
    tbs_dbid_t position;  // the last dbid examined
};

// A stranded record has lost its time (and in schema 80 the word after
// it) and its second shopping hash.
template <class S>
bool is_stranded(const cr_rec<S>& r) {
    if constexpr (S::schema == 80) {
        return r.ctime == 0 && r.ctime_word == 0 && r.hash2 == 0;
    } else {
        return r.ctime == 0 && r.hash2 == 0;
    }
}

// A stranded record was asked for: the call fails as on a record not found.
[[noreturn]] void fail_stranded(const db_handle* h, bool tell,
                                db::srcloc at = db::srcloc::current()) {
    if (tell) imsg_print(IMSG_ERROR, "%s\n", -1, "Bad config-rec: See bug #27932");
    db_status = DBS_NOTFOUND;
    db::engine_error(h, at);
}

template <class S>
cr_rec<S> read_cr(db::eng& e, tbs_dbid_t cr, db::srcloc at = db::srcloc::current()) {
    return db::read_record<cr_rec<S>>(e, S::cr::dbid, cr, at);
}

// Finds the member record of the oid: true with it current.
template <class S>
bool find_member(db::eng& e, const tbs_oid_t* oid) {
    const auto hash = static_cast<std::int32_t>(tbs_oid_to_hash32(oid));
    for (bool on = e.keyfind(S::cr_member::oid_hash, &hash); on;
         on = e.keynext(S::cr_member::oid_hash)) {
        member_rec<S> m{};
        e.recread(&m);
        if (m.oid_hash != hash) return false;
        if (tbs_oid_eq(&m.oid, oid) != 0) return true;
    }
    return false;
}

// Stores and connects a member record; the record is the member set's owner.
template <class S>
void store_member(db::eng& e, const tbs_oid_t* oid) {
    const member_rec<S> m{*oid, static_cast<std::int32_t>(tbs_oid_to_hash32(oid))};
    e.fillnew(S::cr_member::rec, &m);
    e.connect(S::sets::cr_members);
}

// Deletes every member of the current configuration record.
template <class S>
void delete_members(db::eng& e) {
    e.setor(S::sets::cr_members);
    while (e.findfm(S::sets::cr_members)) e.disdel();
}

// The record's list string read whole: len must be width times n.
template <class S>
char* read_list(db_handle* h, db_strid_t list, int n, int width) {
    char* buf = nullptr;
    int len = 0;
    db__str_get_str<S>(h, list, &buf, &len);
    if (len != n * width) {
        db__str_free_str_80(&buf);
        DB_INTERNAL_ERROR();
    }
    return buf;
}

template <class S>
void strand_cr(db::eng& e, tbs_dbid_t cr) {
    cr_rec<S> r = read_cr<S>(e, cr);
    r.refcount = 0;
    r.hash1 = 0;
    r.hash2 = 0;
    r.ndeps = 0;
    r.ctime = 0;
    if constexpr (S::schema == 80) r.ctime_word = 0;
    e.recwrite(&r);
    e.connect(S::sets::stranded_crs);
    delete_members<S>(e);
}

template <class S>
void delete_cr(db_handle* h, tbs_dbid_t cr) {
    db::eng e(h);
    const cr_rec<S> r = read_cr<S>(e, cr);
    db__str_delete_str<S>(h, r.dep_hashes);
    e.find_dbid(S::cr::dbid, cr);
    delete_members<S>(e);
    e.find_dbid(S::cr::dbid, cr);
    e.disdel();  // out of the stranded set with it
    db__str_delete_str<S>(h, r.subrecs);
    if (r.data_size != 0) {
        db__str_file_rm<S>(h, r.data_offset, static_cast<std::uint32_t>(r.data_size));
    }
    if (r.view != 0) db::ext::view_drop_ref(h, r.view);
}

// Frees the buffers of a read that did not complete.
struct get_buffers {
    tbs_cr_compressed_t* data = nullptr;
    char* deps = nullptr;
    char* subs = nullptr;
    tbs_oid_t* oids = nullptr;
    ~get_buffers() {
        pfm_inhibit();
        tbs_cr_free_compressed_stg(data);
        db__str_free_str_80(&deps);
        db__str_free_str_80(&subs);
        stg_free(oids);
        pfm_enable();
    }
};

// Frees a dbid list on every way out of a scope.
struct dbid_list_guard {
    db_dbid_list* list = db__dbid_list_create_list();
    ~dbid_list_guard() { db__dbid_list_free_list(&list); }
};

}  // namespace

template <class S>
int db__cr_create_cr(db_handle* h, tbs_dbid_t view, std::int32_t ctime,
                     const tbs_cr_compressed_t* data, int noids, const tbs_oid_t* oids, int nsubs,
                     const tbs_dbid_t* subs, std::uint32_t hash1, std::uint32_t hash2, int ndeps,
                     const tbs_cr_dep_hash_t* deps, tbs_dbid_t* dbid) {
    // The caller's arguments are checked before anything changes.
    if (noids < 1 || oids == nullptr || (view != 0 && data != nullptr)) db::refuse(h);
    if (nsubs < 0 || ndeps < 0 || (nsubs > 0 && subs == nullptr) || (ndeps > 0 && deps == nullptr))
        db::refuse(h);
    // The lists' bytes must fit a string's length.
    if (nsubs > INT_MAX / static_cast<int>(sizeof(tbs_dbid_t)) ||
        ndeps > INT_MAX / static_cast<int>(sizeof(tbs_cr_dep_hash_t)))
        db::refuse(h);
    for (int i = 0; i < noids; ++i) {
        if (db__cr_find_do_cr<S>(h, &oids[i]) != 0) {
            *dbid = 0;
            return DB_HAS_CONFIG_REC;
        }
    }
    {
        // The sub-records are read before anything is written: a missing
        // one (8) or one stranded by a dropped reference (1) leaves no
        // half-made record for a caller that goes on.
        db::eng e(h);
        for (int i = 0; i < nsubs; ++i) {
            const cr_rec<S> sub = read_cr<S>(e, subs[i]);
            if (is_stranded<S>(sub)) fail_stranded(h, sub.refcount > 0);
        }
    }
    // The view's reference is the first change: a missing view answers 8
    // before the strings are stored.
    if (view != 0) db::ext::view_add_ref(h, view);
    cr_rec<S> r{};
    r.dbid = db__misc_gen_dbid<S>(h);
    r.dep_hashes =
        db__str_store_unshared_str<S>(h, deps, ndeps * static_cast<int>(sizeof(tbs_cr_dep_hash_t)));
    r.subrecs =
        db__str_store_unshared_str<S>(h, subs, nsubs * static_cast<int>(sizeof(tbs_dbid_t)));
    r.format = -1;
    if (data != nullptr && data->size != 0) {
        r.data_offset = db__str_file_save<S>(h, data->size, data->bytes);
        r.data_size = static_cast<std::int32_t>(data->size);
        r.format = data->format_version;
    }
    r.view = view;
    r.nsubrecs = nsubs;
    r.nmembers = noids;
    r.hash1 = static_cast<std::int32_t>(hash1);
    r.hash2 = static_cast<std::int32_t>(hash2);
    r.ndeps = ndeps;
    r.ctime = ctime;
    db::eng e(h);
    e.fillnew(S::cr::rec, &r);
    e.connect(S::sets::stranded_crs);  // unreferenced until its first reference
    e.setor(S::sets::cr_members);
    for (int i = 0; i < noids; ++i) store_member<S>(e, &oids[i]);
    for (int i = 0; i < nsubs; ++i) db__cr_add_ref<S>(h, subs[i]);
    *dbid = r.dbid;
    return DB_OK;
}

template <class S>
void db__cr_add_do(db_handle* h, tbs_dbid_t cr, const tbs_oid_t* oid) {
    if (db__cr_find_do_cr<S>(h, oid) != 0) db::refuse(h);  // the oid has a record already
    db::eng e(h);
    e.find_dbid(S::cr::dbid, cr);
    e.setor(S::sets::cr_members);
    std::int32_t n = 0;
    e.crread(S::cr::nmembers, &n);
    ++n;
    e.crwrite(S::cr::nmembers, &n);
    store_member<S>(e, oid);
}

template <class S>
void db__cr_set_cr_data(db_handle* h, tbs_dbid_t cr, tbs_dbid_t view,
                        const tbs_cr_compressed_t* data) {
    if ((view != 0) == (data != nullptr)) db::refuse(h);
    if (data != nullptr && data->size == 0) db::refuse(h);
    std::uint64_t offset = 0;
    if (data != nullptr) {
        offset = db__str_file_save<S>(h, data->size, data->bytes);
    } else {
        db::ext::view_add_ref(h, view);
    }
    db::eng e(h);
    cr_rec<S> r = read_cr<S>(e, cr);
    const cr_rec<S> old = r;
    if (data != nullptr) {
        r.data_offset = offset;
        r.data_size = static_cast<std::int32_t>(data->size);
        r.format = data->format_version;
    } else {
        r.data_offset = 0;
        r.data_size = 0;
        r.format = -1;
    }
    r.view = view;
    e.recwrite(&r);
    if (old.data_size != 0) {
        db__str_file_rm<S>(h, old.data_offset, static_cast<std::uint32_t>(old.data_size));
    }
    if (old.view != 0) db::ext::view_drop_ref(h, old.view);
}

template <class S>
void db__cr_get_cr(db_handle* h, tbs_dbid_t cr, tbs_dbid_t* view, tbs_cr_compressed_t** data,
                   tbs_oid_t** oids, int* noids, tbs_dbid_t** subs, int* nsubs,
                   std::uint32_t* hash1, std::uint32_t* hash2, tbs_cr_dep_hash_t** deps,
                   int* ndeps) {
    if ((oids == nullptr) != (noids == nullptr) || (subs == nullptr) != (nsubs == nullptr) ||
        (deps == nullptr) != (ndeps == nullptr))
        db::refuse(h);  // arrays and their numbers come together or not at all
    db::eng e(h);
    const cr_rec<S> r = read_cr<S>(e, cr);
    if (is_stranded<S>(r)) fail_stranded(h, true);
    // A record created with neither data nor a view has nothing to read yet.
    if ((r.view != 0) == (r.data_size != 0)) db::refuse(h);

    get_buffers got;
    if (data != nullptr && r.data_size != 0) {
        got.data = static_cast<tbs_cr_compressed_t*>(stg_malloc(sizeof(tbs_cr_compressed_t)));
        if (got.data == nullptr) DB_INTERNAL_ERROR();
        got.data->format_version = r.format;
        got.data->size = static_cast<std::uint32_t>(r.data_size);
        got.data->bytes = static_cast<char*>(stg_malloc(got.data->size));
        if (got.data->bytes == nullptr) DB_INTERNAL_ERROR();
        db__str_file_get<S>(h, got.data->size, r.data_offset, got.data->bytes);
    }
    if (deps != nullptr) {
        got.deps = read_list<S>(h, r.dep_hashes, r.ndeps, sizeof(tbs_cr_dep_hash_t));
    }
    if (subs != nullptr) {
        got.subs = read_list<S>(h, r.subrecs, r.nsubrecs, sizeof(tbs_dbid_t));
    }
    std::int32_t members = 0;
    if (oids != nullptr) {
        std::vector<tbs_oid_t> found;
        e.find_dbid(S::cr::dbid, cr);
        e.setor(S::sets::cr_members);
        for (bool on = e.findfm(S::sets::cr_members); on; on = e.findnm(S::sets::cr_members)) {
            member_rec<S> m{};
            e.recread(&m);
            found.push_back(m.oid);
        }
        if (static_cast<std::int32_t>(found.size()) != r.nmembers) DB_INTERNAL_ERROR();
        members = r.nmembers;
        if (members > 0) {
            got.oids = static_cast<tbs_oid_t*>(
                stg_malloc(static_cast<std::uint32_t>(sizeof(tbs_oid_t) * found.size())));
            if (got.oids == nullptr) DB_INTERNAL_ERROR();
            std::copy(found.begin(), found.end(), got.oids);
        }
    }

    if (view != nullptr) *view = r.view;
    if (hash1 != nullptr) *hash1 = static_cast<std::uint32_t>(r.hash1);
    if (hash2 != nullptr) *hash2 = static_cast<std::uint32_t>(r.hash2);
    if (data != nullptr) *data = std::exchange(got.data, nullptr);
    if (deps != nullptr) {
        *deps = reinterpret_cast<tbs_cr_dep_hash_t*>(std::exchange(got.deps, nullptr));
        *ndeps = r.ndeps;
    }
    if (subs != nullptr) {
        *subs = reinterpret_cast<tbs_dbid_t*>(std::exchange(got.subs, nullptr));
        *nsubs = r.nsubrecs;
    }
    if (oids != nullptr) {
        *oids = std::exchange(got.oids, nullptr);
        *noids = members;
    }
}

namespace {

void free_cr(tbs_cr_compressed_t* data, tbs_oid_t* oids, tbs_dbid_t* subs,
             tbs_cr_dep_hash_t* deps) {
    pfm_inhibit();
    tbs_cr_free_compressed_stg(data);
    char* s = reinterpret_cast<char*>(subs);
    char* d = reinterpret_cast<char*>(deps);
    db__str_free_str_80(&s);
    db__str_free_str_80(&d);
    stg_free(oids);
    pfm_enable();
}

}  // namespace

void db__cr_free_cr_80(tbs_cr_compressed_t* data, tbs_oid_t* oids, tbs_dbid_t* subs,
                       tbs_cr_dep_hash_t* deps) {
    free_cr(data, oids, subs, deps);
}
void db__cr_free_cr_54(tbs_cr_compressed_t* data, tbs_oid_t* oids, tbs_dbid_t* subs,
                       tbs_cr_dep_hash_t* deps) {
    free_cr(data, oids, subs, deps);
}

template <class S>
tbs_dbid_t db__cr_find_do_cr(db_handle* h, const tbs_oid_t* oid) {
    db::eng e(h);
    if (!find_member<S>(e, oid)) return 0;
    e.findco(S::sets::cr_members);
    tbs_dbid_t cr = 0;
    e.crread(S::cr::dbid, &cr);
    return cr;
}

template <class S>
int db__cr_find_dos_crs(db_handle* h, int noids, const tbs_oid_t* const* oids, tbs_dbid_t* out,
                        int* counter) {
    for (int i = 0; i < noids; ++i) {
        out[i] = db__cr_find_do_cr<S>(h, oids[i]);
        ++*counter;
    }
    return 0;
}

template <class S>
void db__cr_get_shopping_info(db_handle* h, tbs_dbid_t cr, std::uint32_t* hash1,
                              std::uint32_t* hash2, db_strid_t* deps, int* ndeps) {
    db::eng e(h);
    const cr_rec<S> r = read_cr<S>(e, cr);
    *hash1 = static_cast<std::uint32_t>(r.hash1);
    *hash2 = static_cast<std::uint32_t>(r.hash2);
    *deps = r.dep_hashes;
    *ndeps = r.ndeps;
}

template <class S>
void db__cr_add_ref(db_handle* h, tbs_dbid_t cr) {
    db::eng e(h);
    const cr_rec<S> r = read_cr<S>(e, cr);
    // A stranded record is never referenced again.
    if (is_stranded<S>(r)) fail_stranded(h, r.refcount > 0);
    const std::int32_t n = r.refcount + 1;
    e.crwrite(S::cr::refcount, &n);
    if (n == 1) {
        if (!e.ismember(S::sets::stranded_crs)) {
            db_status = DBS_EOS;
            db::engine_error(h);
        }
        e.setmr(S::sets::stranded_crs);
        e.discon(S::sets::stranded_crs);
    }
}

template <class S>
void db__cr_drop_ref(db_handle* h, tbs_dbid_t cr) {
    db::eng e(h);
    e.find_dbid(S::cr::dbid, cr);
    std::int32_t n = 0;
    e.crread(S::cr::refcount, &n);
    --n;
    if (n < 0) DB_INTERNAL_ERROR();
    if (n > 0) {
        e.crwrite(S::cr::refcount, &n);
    } else {
        strand_cr<S>(e, cr);
    }
}

template <class S>
void db__cr_delete_stranded_crs(db_handle* h, tbs_dbid_t view, std::int32_t age, int max,
                                int* deleted, int* left) {
    *deleted = 0;
    db::eng e(h);
    if (max > 0) {
        const std::time_t now = std::time(nullptr);
        dbid_list_guard doomed;
        // The walk keeps its own place: stranding a sub-record connects it
        // to the set and makes it the set's current member.
        for (bool on = e.findfm(S::sets::stranded_crs); on;) {
            const DB_ADDR here = e.crget();
            cr_rec<S> r{};
            e.recread(&r);
            const std::time_t t = r.ctime;
            const std::time_t old = t < now ? now - t : 0;
            const bool keep = (age > 0 && old < age) || (view != 0 && r.view != view);
            if (!keep) {
                db__dbid_list_add_dbid(doomed.list, r.dbid);
                char* list = read_list<S>(h, r.subrecs, r.nsubrecs, sizeof(tbs_dbid_t));
                std::vector<tbs_dbid_t> subs(static_cast<std::size_t>(r.nsubrecs));
                if (!subs.empty()) std::memcpy(subs.data(), list, subs.size() * sizeof(tbs_dbid_t));
                db__str_free_str_80(&list);
                for (tbs_dbid_t sub : subs) db__cr_drop_ref<S>(h, sub);
                if (++*deleted >= max) break;
            }
            e.crset(here);
            e.setmr(S::sets::stranded_crs);
            on = e.findnm(S::sets::stranded_crs);
        }
        db_dbid_list* pos = nullptr;
        while (const tbs_dbid_t cr = db__dbid_list_next_dbid(doomed.list, &pos)) {
            delete_cr<S>(h, cr);
        }
    }
    *left = e.members(S::sets::stranded_crs);
}

template <class S>
void db__cr_remove_by_view(db_handle* h, tbs_dbid_t view, db_cursor** cursor, int* deleted) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<remove_walk>(*cursor) = {0};
    }
    remove_walk& w = db_cursor_state<remove_walk>(*cursor);
    *deleted = 0;
    db::eng e(h);
    for (;;) {
        // Deleting moves the key: find the place again each time.
        e.keyfind(S::cr::dbid, &w.position);
        if (!e.keynext(S::cr::dbid)) {
            db__cursor_close(h, cursor);
            return;
        }
        e.keyread(&w.position);
        tbs_dbid_t of = 0;
        e.crread(S::cr::view, &of);
        if (of != view) continue;
        delete_cr<S>(h, w.position);
        if (++*deleted == DB_CR_REMOVE_BATCH) return;
    }
}

DB_DEFINE_BUILDS(int, db__cr_create_cr,
                 (db_handle * h, tbs_dbid_t view, std::int32_t ctime,
                  const tbs_cr_compressed_t* data, int noids, const tbs_oid_t* oids, int nsubs,
                  const tbs_dbid_t* subs, std::uint32_t hash1, std::uint32_t hash2, int ndeps,
                  const tbs_cr_dep_hash_t* deps, tbs_dbid_t* dbid),
                 (h, view, ctime, data, noids, oids, nsubs, subs, hash1, hash2, ndeps, deps, dbid))
DB_DEFINE_BUILDS(void, db__cr_add_do, (db_handle * h, tbs_dbid_t cr, const tbs_oid_t* oid),
                 (h, cr, oid))
DB_DEFINE_BUILDS(void, db__cr_set_cr_data,
                 (db_handle * h, tbs_dbid_t cr, tbs_dbid_t view, const tbs_cr_compressed_t* data),
                 (h, cr, view, data))
DB_DEFINE_BUILDS(void, db__cr_get_cr,
                 (db_handle * h, tbs_dbid_t cr, tbs_dbid_t* view, tbs_cr_compressed_t** data,
                  tbs_oid_t** oids, int* noids, tbs_dbid_t** subs, int* nsubs, std::uint32_t* hash1,
                  std::uint32_t* hash2, tbs_cr_dep_hash_t** deps, int* ndeps),
                 (h, cr, view, data, oids, noids, subs, nsubs, hash1, hash2, deps, ndeps))
DB_DEFINE_BUILDS(tbs_dbid_t, db__cr_find_do_cr, (db_handle * h, const tbs_oid_t* oid), (h, oid))
DB_DEFINE_BUILDS(int, db__cr_find_dos_crs,
                 (db_handle * h, int noids, const tbs_oid_t* const* oids, tbs_dbid_t* out,
                  int* counter),
                 (h, noids, oids, out, counter))
DB_DEFINE_BUILDS(void, db__cr_get_shopping_info,
                 (db_handle * h, tbs_dbid_t cr, std::uint32_t* hash1, std::uint32_t* hash2,
                  db_strid_t* deps, int* ndeps),
                 (h, cr, hash1, hash2, deps, ndeps))
DB_DEFINE_BUILDS(void, db__cr_add_ref, (db_handle * h, tbs_dbid_t cr), (h, cr))
DB_DEFINE_BUILDS(void, db__cr_drop_ref, (db_handle * h, tbs_dbid_t cr), (h, cr))
DB_DEFINE_BUILDS(void, db__cr_delete_stranded_crs,
                 (db_handle * h, tbs_dbid_t view, std::int32_t age, int max, int* deleted,
                  int* left),
                 (h, view, age, max, deleted, left))
DB_DEFINE_BUILDS(void, db__cr_remove_by_view,
                 (db_handle * h, tbs_dbid_t view, db_cursor** cursor, int* deleted),
                 (h, view, cursor, deleted))

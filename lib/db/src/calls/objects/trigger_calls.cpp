// Public calls on trigger types in both layouts, their links to objects and
// the candidate scan; and on object locks.
#include <algorithm>
#include <cstring>
#include <vector>

#include "calls/common/list.h"
#include "base/core/engine_call.h"
#include "base/frame/frame.h"
#include "base/core/misc.h"
#include "db/db_admin.h"
#include "objects/obj/obj.h"
#include "base/sys/objlock.h"
#include "objects/trigger/trigger.h"

namespace {

// The legacy records carry the first four of the eight operation words, so every copy between the
// two layouts stops at or starts from this index.
constexpr int LEGACY_WORDS = 4;

// The well-known ids whose restriction takes its split kind from the named
// object itself when the first flag and the create or checkin operation
// bits are set.
bool names_wk_activity_type(tbs_dbid_t d) {
    // Compares against a fixed list, not a range: 58 and 61 match, while 59 and 60 between them do
    // not.
    for (tbs_dbid_t wk : {34u, 55u, 56u, 57u, 58u, 61u, 62u, 63u})
        if (d == wk) return true;
    return false;
}

// Works in both directions between the legacy and the wide record. The three lists are shared by
// pointer, not copied, so both records then refer to the same memory. The operation words are left
// out because their number differs; the callers copy them where needed.
template <class Dst, class Src>
void copy_lists(Dst* dst, const Src* src) {
    dst->flag1 = src->flag1;
    dst->flag2 = src->flag2;
    dst->kind = src->kind;
    dst->obj_kind = src->obj_kind;
    dst->n_actions = src->n_actions;
    dst->actions = src->actions;
    dst->n_names = src->n_names;
    dst->names = src->names;
    dst->n_restrictions = src->n_restrictions;
    dst->restrictions = src->restrictions;
}

// A list may be null only when its count is 0, and a negative count is refused. This has to run
// before any loop or copy that trusts the counts.
void refuse_bad_lists(const db_handle* h, const qib_trtype_info_t& i) {
    if ((i.n_actions > 0 && i.actions == nullptr) || (i.n_names > 0 && i.names == nullptr) ||
        (i.n_restrictions > 0 && i.restrictions == nullptr) || i.n_actions < 0 || i.n_names < 0 ||
        i.n_restrictions < 0) {
        db::refuse(h);
    }
}

// The schema picks the release function, so the record is released by the counterpart of the
// layout in use when the call is made.
template <class S>
void free_trtype(qib_trtype_info_t* info) {
    if constexpr (S::schema == 80) {
        db__trigger_free_info_80(info);
    } else {
        db__trigger_free_info_54(info);
    }
}

}  // namespace

int db_trtype_set_info(db_handle* h, tbs_dbid_t trtype, const qib_trtype_info_t* info) {
    return db::call(h, db::update_call("db_trtype_set_info"), {trtype}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        // The lists are tested here because the store that follows walks them by their counts.
        refuse_bad_lists(h, *info);
        db__trigger_set_info<decltype(s)>(h, trtype, info);
        return DB_OK;
    });
}

// Reads into a local record first, so the caller's is replaced only after a successful read. The
// lists in it then belong to the caller, who returns them through db_trtype_free_info.
int db_trtype_get_info(db_handle* h, tbs_dbid_t trtype, qib_trtype_info_t* info) {
    return db::call(h, db::read_call("db_trtype_get_info"), {trtype}, [&](auto s) {
        using S = decltype(s);
        if (info == nullptr) db::refuse(h);
        qib_trtype_info_t got{};
        // Schema 54 reads four words: the caller's other four stay.
        got.ops = info->ops;
        db__trigger_get_info<S>(h, trtype, &got);
        if constexpr (S::schema == DB_SCHEMA_LEGACY) {
            // Puts the caller's words 4 to 7 back after the read, whatever the read did to them.
            // Words 0 to 3 are the ones just read.
            std::copy(info->ops.w + LEGACY_WORDS, info->ops.w + 8, got.ops.w + LEGACY_WORDS);
        }
        *info = got;
        // Must follow the assignment, which would otherwise bring over the flag2 that was read;
        // the caller is given 0.
        info->flag2 = 0;
        return DB_OK;
    });
}

int db_trtype_free_info(db_handle* h, qib_trtype_info_t* info) {
    return db::call(h, db::free_call("db_trtype_free_info"), {}, [&](auto s) {
        if (info != nullptr) free_trtype<decltype(s)>(info);
        return DB_OK;
    });
}

// Stores a trigger type given in the legacy layout by building a wide record from it. Restriction
// kinds are converted on the way, and the converted kinds are returned to the caller once the
// store has gone through.
int db_trtype_legacy_set_info(db_handle* h, tbs_dbid_t trtype, qib_trtype_legacy_info_t* info) {
    return db::call(h, db::update_call("db_trtype_legacy_set_info"), {trtype}, [&](auto s) {
        using S = decltype(s);
        if (info == nullptr) db::refuse(h);
        qib_trtype_info_t cur{};
        copy_lists(&cur, info);
        // Must come before the loop and the copy below, since both use n_restrictions and the
        // pointer as they stand.
        refuse_bad_lists(h, cur);
        for (int i = 0; i < info->n_restrictions; ++i) {
            db__err_input_dbids({info->restrictions[i].dbid});
        }
        // Convert into a copy first: a conversion refused halfway leaves the
        // caller's record as it was.
        std::vector<qib_trtype_restriction_t> conv(info->restrictions,
                                                   info->restrictions + info->n_restrictions);
        // Kinds are converted for this obj_kind only; for others the restrictions are stored as
        // they were given.
        if (info->obj_kind == 3) {
            // Either bit of the mask is enough: a first word of 0x080 or 0x100 passes, while 0x200
            // gives 0. The first flag must be set as well.
            const bool by_wk = info->flag1 != 0 && (info->ops.w[0] & 0x180u) != 0;
            for (auto& r : conv) {
                // In this case the named object itself is passed as the type that selects the
                // kind. Otherwise the type is read from the object's record, and a restriction
                // with dbid 0 keeps its kind, having no object to ask.
                if (by_wk && names_wk_activity_type(r.dbid)) {
                    r.mtype = db__obj_compat_mtype_on_create(h, r.mtype, r.dbid, 0);
                } else if (r.dbid != 0) {
                    r.mtype = db__obj_compat_mtype_on_create(h, r.mtype,
                                                             db__obj_get_obj_type<S>(h, r.dbid), 0);
                }
            }
        }
        // Only the first four words come from the caller; words 4 to 7 keep the zeros that cur was
        // created with.
        std::copy(info->ops.w, info->ops.w + LEGACY_WORDS, cur.ops.w);
        // Until now cur shared the caller's restriction list. It is pointed at the converted copy,
        // which lives until the end of this body and so outlasts the store.
        cur.restrictions = conv.data();
        db__trigger_set_info<S>(h, trtype, &cur);
        // Comes after the store, so a failed store leaves the caller's kinds unconverted. The copy
        // has as many entries as the caller's list, so it fits.
        std::copy(conv.begin(), conv.end(), info->restrictions);
        return DB_OK;
    });
}

// Reads the wide record and narrows it. The lists pass to the caller by pointer and are returned
// through db_trtype_legacy_free_info.
int db_trtype_legacy_get_info(db_handle* h, tbs_dbid_t trtype, qib_trtype_legacy_info_t* info) {
    return db::call(h, db::read_call("db_trtype_legacy_get_info"), {trtype}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        qib_trtype_info_t cur{};
        db__trigger_get_info<decltype(s)>(h, trtype, &cur);
        for (int i = 0; i < cur.n_restrictions; ++i) {
            // Converted in place, in the same list that the caller receives below, so no second
            // list has to be allocated or released.
            cur.restrictions[i].mtype = db__obj_compat_mtype_on_get(h, cur.restrictions[i].mtype);
        }
        copy_lists(info, &cur);
        // Has to follow copy_lists, which has just copied the stored flag2 over.
        info->flag2 = 0;
        // The legacy record has no room for words 4 to 7, so whatever the read put there is not
        // reported.
        std::copy(cur.ops.w, cur.ops.w + LEGACY_WORDS, info->ops.w);
        return DB_OK;
    });
}

// The release functions take the wide layout, so the list pointers are moved into a wide record,
// released there, and the result is copied back.
int db_trtype_legacy_free_info(db_handle* h, qib_trtype_legacy_info_t* info) {
    return db::call(h, db::free_call("db_trtype_legacy_free_info"), {}, [&](auto s) {
        if (info == nullptr) return DB_OK;
        qib_trtype_info_t cur{};
        copy_lists(&cur, info);
        free_trtype<decltype(s)>(&cur);
        // Brings back the pointers and counts as the release left them, so that the caller's
        // record agrees with the one that was released.
        copy_lists(info, &cur);
        return DB_OK;
    });
}

int db_obj_add_trtype(db_handle* h, tbs_dbid_t obj, tbs_dbid_t trtype, std::int32_t flag) {
    return db::call(h, db::update_call("db_obj_add_trtype"), {obj, trtype}, [&](auto s) {
        using S = decltype(s);
        // The link is stored without reading either end: both are looked
        // up first, so that a missing one answers 8 and leaves no link.
        db::require_objects<S>(h, &obj, 0, 1);
        // The other end is looked up by the dbid column of the trigger types, not among objects in
        // general, so the dbid of an ordinary object does not pass for a trigger type.
        db::eng(h).find_dbid(S::trtype::dbid, trtype);
        db__trigger_add_obj_trtype<S>(h, obj, trtype, flag);
        return DB_OK;
    });
}

// Unlike db_obj_add_trtype, neither end is looked up here; the pair and the flag go directly to
// the removal.
int db_obj_drop_trtype(db_handle* h, tbs_dbid_t obj, tbs_dbid_t trtype, std::int32_t flag) {
    return db::call(h, db::update_call("db_obj_drop_trtype"), {obj, trtype}, [&](auto s) {
        db__trigger_drop_obj_trtype<decltype(s)>(h, obj, trtype, flag);
        return DB_OK;
    });
}

int db_obj_next_trtypes(db_handle* h, tbs_dbid_t obj, std::int32_t flag, std::uint32_t* token,
                        int batch, tbs_dbid_t* dbids, int* count) {
    return db::scan_call(h, db::read_call("db_obj_next_trtypes"), token, batch, count, {obj},
                         [&](auto s, db_cursor** c) {
                             db__trigger_next_obj_trtypes<decltype(s)>(h, obj, flag, c, batch,
                                                                       dbids, count);
                         });
}

// The reverse of db_obj_next_trtypes: the same links and flag, but followed from the trigger type
// to its objects.
int db_trtype_next_objs(db_handle* h, tbs_dbid_t trtype, std::int32_t flag, std::uint32_t* token,
                        int batch, tbs_dbid_t* dbids, int* count) {
    return db::scan_call(h, db::read_call("db_trtype_next_objs"), token, batch, count, {trtype},
                         [&](auto s, db_cursor** c) {
                             db__trigger_next_trtype_objs<decltype(s)>(h, trtype, flag, c, batch,
                                                                       dbids, count);
                         });
}

namespace {

// Shared by the wide and the legacy form, which differ only in how they supply the eight words and
// in the call name reported.
int next_candidates(db_handle* h, const char* name, tbs_dbid_t obj, const std::uint32_t* words,
                    std::uint32_t* token, int batch, tbs_dbid_t* dbids, int* count) {
    return db::scan_call(
        h, db::read_call(name), token, batch, count, {obj}, [&](auto s, db_cursor** c) {
            // A null cursor means that the scan is starting, and then the words are required.
            // Later batches go on from the cursor and may leave them out.
            if (*c == nullptr && words == nullptr) db::refuse(h);
            db__trigger_next_candidates<decltype(s)>(h, obj, words, c, batch, dbids, count);
        });
}

}  // namespace

int db_obj_next_trtype_candidates(db_handle* h, tbs_dbid_t obj, const qib_opvec_t* ops,
                                  std::uint32_t* token, int batch, tbs_dbid_t* dbids, int* count) {
    return next_candidates(h, "db_obj_next_trtype_candidates", obj,
                           ops != nullptr ? ops->w : nullptr, token, batch, dbids, count);
}

int db_obj_next_trtype_legacy_candidates(db_handle* h, tbs_dbid_t obj,
                                         const qib_opvec_legacy_t* ops, std::uint32_t* token,
                                         int batch, tbs_dbid_t* dbids, int* count) {
    // Widens four words to eight: the legacy words fill the first half and the zeros of the
    // initialisation stay in the second.
    qib_opvec_t wide{};
    if (ops != nullptr) std::copy(ops->w, ops->w + LEGACY_WORDS, wide.w);
    // A missing vector is passed on as null, not as the zeroed local one; otherwise a first batch
    // without operations would pass the check in next_candidates and search with empty words.
    return next_candidates(h, "db_obj_next_trtype_legacy_candidates", obj,
                           ops != nullptr ? wide.w : nullptr, token, batch, dbids, count);
}

// ---- Locks -------------------------------------------------------------------------------------

int db_obj_set_lock(db_handle* h, tbs_dbid_t obj, const qib_lock_info_t* info,
                    std::uint32_t flags) {
    // Refuses bad input, a missing object and an existing lock, in that order, before the one
    // store.
    return db::call(h, db::update_call("db_obj_set_lock"), {obj}, [&](auto s) {
        using S = decltype(s);
        // A lock without names is accepted: n of 0 with a null array passes, while a negative n
        // does not.
        if (info == nullptr || info->n < 0 || (info->n > 0 && info->names == nullptr)) {
            db::refuse(h);
        }
        // Needs the check above to have passed, since it reads the array by its count.
        for (int i = 0; i < info->n; ++i)
            if (info->names[i] == nullptr) db::refuse(h);
        // The lock record names the object without reading it.
        db::require_objects<S>(h, &obj, 0, 1);
        // A second lock is the caller's mistake, not a broken database.
        if (db__lock_check_locks<S>(h, &obj, 1) != 0) db::refuse(h);
        // Borrows the caller's array of names for the length of the store; nothing is copied or
        // released here.
        const db_lock_info_t rec{info->n, info->names};
        db__lock_set_lock<S>(h, obj, &rec, flags);
        return DB_OK;
    });
}

// Reports on a list of objects with a single flag. Whatever nonzero result the check gives is
// turned into 1, so callers can rely on 0 or 1.
int db_obj_check_locks(db_handle* h, const tbs_dbid_t* objs, int count, int* locked) {
    const int n = db::list_count(count);
    return db::call(h, db::read_call("db_obj_check_locks"), {}, [&](auto s) {
        // An empty list may be null; the answer still needs somewhere to go.
        if (locked == nullptr || (n > 0 && objs == nullptr)) db::refuse(h);
        db__err_input_dbid_array(objs, n);
        *locked = db__lock_check_locks<decltype(s)>(h, objs, n) != 0 ? 1 : 0;
        return DB_OK;
    });
}

// Reads into locals and hands out the count, names and flags only when a lock was found. The names
// then belong to the caller, who returns them through db_free_lock_info.
int db_obj_get_lock_info(db_handle* h, tbs_dbid_t obj, qib_lock_info_t* info,
                         std::uint32_t* flags) {
    return db::call(h, db::read_call("db_obj_get_lock_info"), {obj}, [&](auto s) {
        if (info == nullptr || flags == nullptr) db::refuse(h);
        db_lock_info_t rec{};
        std::uint32_t f = 0;
        if (db__lock_get_lock_info<decltype(s)>(h, obj, &rec, &f) == 0) {
            // Clearing the names lets the caller run db_free_lock_info on the record even after
            // DB_NOT_FOUND, as that call does nothing for a null array. The count and the flags
            // keep their old values.
            info->names = nullptr;
            return DB_NOT_FOUND;
        }
        info->n = rec.count;
        info->names = rec.names;
        *flags = f;
        return DB_OK;
    });
}

int db_free_lock_info(db_handle* h, qib_lock_info_t* info) {
    return db::call(h, db::free_call("db_free_lock_info"), {}, [&](auto s) {
        // Null names mean that nothing is held, either because no lock was found or because the
        // record was released before.
        if (info == nullptr || info->names == nullptr) return DB_OK;
        db_lock_info_t rec{info->n, info->names};
        db__lock_free_lock_info<decltype(s)>(h, &rec);
        // This is what makes a second release of the same record do nothing.
        info->names = nullptr;
        return DB_OK;
    });
}

int db_obj_delete_lock(db_handle* h, tbs_dbid_t obj) {
    return db::call(h, db::update_call("db_obj_delete_lock"), {obj}, [&](auto s) {
        using S = decltype(s);
        // The mirror of db_obj_set_lock: there an existing lock is refused, here a missing one, so
        // the delete runs only when there is a lock to remove.
        if (db__lock_check_locks<S>(h, &obj, 1) == 0) db::refuse(h);
        db__lock_delete_lock<S>(h, obj);
        return DB_OK;
    });
}

int db_next_locked_objs(db_handle* h, std::uint32_t* token, int batch, tbs_dbid_t* dbids,
                        int* count) {
    return db::scan_call(h, db::read_call("db_next_locked_objs"), token, batch, count, {},
                         [&](auto s, db_cursor** c) {
                             // No object limits this scan, so it covers the locks as a whole and
                             // gives the dbids of the locked objects batch by batch.
                             db__lock_next_locks<decltype(s)>(h, c, batch, dbids, count);
                         });
}

// Object locks and the locking of lock areas.
#include "base/sys/objlock.h"

#include <cstring>
#include <memory>
#include <vector>

#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/core/handle.h"
#include "base/core/msgs.h"
#include "engine/engine.h"
#include "engine/dbstatus.h"
#include "engine/lock.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/stg.h"
#include "strings/str/str.h"

namespace {

// Releases the first count names, then the array, so count must never run ahead of the names
// filled in. It leaves the list empty, which makes a second call do nothing.
void free_names(db_lock_info_t* info) {
    if (info->names != nullptr) {
        for (int i = 0; i < info->count; ++i) stg_free(info->names[i]);
        stg_free(info->names);
    }
    info->names = nullptr;
    info->count = 0;
}

// The string ids of an exclusion list string.
template <class S>
std::vector<db_strid_t> list_ids(db_handle* h, db_strid_t list) {
    std::vector<db_strid_t> ids;
    // Id 0 stands for an empty list, so there is no string to fetch or free.
    if (list == 0) return ids;
    char* bytes = nullptr;
    int length = 0;
    db__str_get_str<S>(h, list, &bytes, &length);
    // The length is in bytes: a stored list of 24 bytes yields 3 ids of 8 bytes.
    ids.resize(static_cast<std::size_t>(length) / sizeof(db_strid_t));
    // A byte copy makes no demand on the alignment of the buffer, and the ids outlive its release
    // below.
    if (!ids.empty()) std::memcpy(ids.data(), bytes, ids.size() * sizeof(db_strid_t));
    db__str_free_str_80(&bytes);
    return ids;
}

// The listing's state between two calls of db__lock_next_locks. It keeps a key rather than an
// engine position, so other engine calls may run on the handle in between.
struct lock_walk {
    tbs_dbid_t position;  // the last dbid returned
};

}  // namespace

// Stores the names first, then their ids as one string, and the lock record last, since each step
// needs the ids of the one before. Three names give a list string of 24 bytes; a null info or a
// count of 0 or less gives list id 0.
template <class S>
void db__lock_set_lock(db_handle* h, tbs_dbid_t dbid, const db_lock_info_t* info,
                       std::uint32_t flags) {
    db::eng e(h);
    if (e.keyfind(S::lock::object, &dbid)) DB_INTERNAL_ERROR();  // locked already
    const int count = info != nullptr ? info->count : 0;
    std::vector<db_strid_t> ids(static_cast<std::size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i)
        ids[static_cast<std::size_t>(i)] = db__str_store_ascii_str<S>(h, info->names[i]);
    const db_strid_t list =
        ids.empty() ? 0
                    : db__str_store_str<S>(h, ids.data(),
                                           static_cast<int>(ids.size() * sizeof(db_strid_t)));
    const typename S::lock::record rec{dbid, list, flags};
    e.fillnew(S::lock::rec, &rec);
}

// Stops at the first locked object. A count of 0 answers 0 without a lookup.
template <class S>
int db__lock_check_locks(db_handle* h, const tbs_dbid_t* dbids, int count) {
    db::eng e(h);
    for (int i = 0; i < count; ++i) {
        if (e.keyfind(S::lock::object, &dbids[i])) return 1;
    }
    return 0;
}

template <class S>
int db__lock_get_lock_info(db_handle* h, tbs_dbid_t dbid, db_lock_info_t* info,
                           std::uint32_t* flags) {
    // The result is emptied before the lookup, so the caller may release it even when the object
    // is not locked.
    info->count = 0;
    info->names = nullptr;
    db::eng e(h);
    if (!e.keyfind(S::lock::object, &dbid)) return 0;
    typename S::lock::record rec{};
    // Reads the record that the key lookup has just made current.
    e.recread(&rec);
    const std::vector<db_strid_t> ids = list_ids<S>(h, rec.excl_list);
    // A name that does not read frees those read before it.
    struct partial {
        // Set while the list is still being built. Leaving the function with it set releases the
        // partial list.
        db_lock_info_t* info;
        ~partial() {
            if (info != nullptr) free_names(info);
        }
    } names{info};
    if (!ids.empty()) {
        info->names = static_cast<char**>(stg_malloc(ids.size() * sizeof(char*)));
        if (info->names == nullptr) DB_INTERNAL_ERROR();
        for (db_strid_t id : ids) {
            db__str_get_ascii_str<S>(h, id, &info->names[info->count]);
            // The count rises only once a name has been read. If the third of four names fails, it
            // stands at 2 and the cleanup frees exactly those two.
            ++info->count;
        }
    }
    // The list is complete and now belongs to the caller, so the cleanup is switched off.
    names.info = nullptr;
    *flags = rec.flags;
    return 1;
}

template <class S>
void db__lock_free_lock_info(db_handle* /*h*/, db_lock_info_t* info) {
    free_names(info);
}

template <class S>
void db__lock_delete_lock(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    if (!e.keyfind(S::lock::object, &dbid)) DB_INTERNAL_ERROR();  // not locked
    typename S::lock::record rec{};
    // The list id must be fetched before the record goes, because the strings are deleted through
    // it afterwards.
    e.recread(&rec);
    e.disdel();
    // Deletes one string per list entry, matching the one store per name in db__lock_set_lock. The
    // ids are copied out before the loop starts, and the list string itself goes last.
    for (db_strid_t id : list_ids<S>(h, rec.excl_list)) db__str_delete_str<S>(h, id);
    db__str_delete_str<S>(h, rec.excl_list);
}

template <class S>
void db__lock_next_locks(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        db_cursor_state<lock_walk>(*cursor).position = 0;
    }
    lock_walk& walk = db_cursor_state<lock_walk>(*cursor);
    db::eng e(h);
    // Each call finds its place again by key, and the loop below moves on from there. A listing
    // therefore continues even if the last lock returned has since been deleted.
    e.keyfind(S::lock::object, &walk.position);  // a miss is normal
    *count = 0;
    // The cursor stays open here and the position does not move.
    if (batch <= 0) return;
    bool at_end = false;
    while (*count < batch) {
        if (!e.keynext(S::lock::object)) {
            at_end = true;
            break;
        }
        e.keyread(&walk.position);
        out[(*count)++] = walk.position;
    }
    // Only running out of keys closes the cursor, not a full batch. With 4 locks and a batch of 2
    // the calls return 2, 2 and 0 entries, and the third one closes it.
    if (at_end) db__cursor_close(h, cursor);
}

template <class S>
int db__lock_area(db_handle* h, int area, char kind, int attempts) {
    std::vector<LOCK_REQUEST> requests;
    if (area == DB_AREA_OBJECTS) {
        // One request per engine file of the area, all handed to the engine in a single call
        // below.
        for (int rec : S::lock_area1) requests.push_back({rec, kind});
    } else if (area == DB_AREA_DO_LINKS) {
        for (int rec : S::lock_area2) requests.push_back({rec, kind});
    } else {
        DB_INTERNAL_ERROR();
    }
    db::eng e(h);
    // Raises stay inhibited while the requests wait; between attempts a raise
    // pending for the thread is let through.
    pfm_inhibit();
    // With no attempts allowed nothing is requested, and the answer depends only on the status
    // left by earlier engine calls.
    int granted = attempts <= 0 && db_status == 0 ? 1 : 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // The unavailable status is named as expected, so a timeout comes back as a value and
        // leads to the next attempt.
        const int st = e.run(
            [&] {
                return dt_lock(static_cast<int>(requests.size()), requests.data(), &h->task,
                               CURR_DB);
            },
            {DBS_UNAVAIL});
        if (st != DBS_UNAVAIL) {
            granted = 1;
            break;
        }
        if (!h->db_dir.empty())
            imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_LOCK_TIMEOUT, h->db_dir.c_str());
        pfm_enable();
        pfm_inhibit();
    }
    pfm_enable();
    return granted;
}

// Callers use the names made here with a build suffix: db__trans_lock_area picks db__lock_area_54
// or db__lock_area_80 by the handle's schema version.
DB_DEFINE_BUILDS(void, db__lock_set_lock,
                 (db_handle * h, tbs_dbid_t dbid, const db_lock_info_t* info, std::uint32_t flags),
                 (h, dbid, info, flags))
DB_DEFINE_BUILDS(int, db__lock_check_locks, (db_handle * h, const tbs_dbid_t* dbids, int count),
                 (h, dbids, count))
DB_DEFINE_BUILDS(int, db__lock_get_lock_info,
                 (db_handle * h, tbs_dbid_t dbid, db_lock_info_t* info, std::uint32_t* flags),
                 (h, dbid, info, flags))
DB_DEFINE_BUILDS(void, db__lock_free_lock_info, (db_handle * h, db_lock_info_t* info), (h, info))
DB_DEFINE_BUILDS(void, db__lock_delete_lock, (db_handle * h, tbs_dbid_t dbid), (h, dbid))
DB_DEFINE_BUILDS(void, db__lock_next_locks,
                 (db_handle * h, db_cursor** cursor, int batch, tbs_dbid_t* out, int* count),
                 (h, cursor, batch, out, count))
DB_DEFINE_BUILDS(int, db__lock_area, (db_handle * h, int area, char kind, int attempts),
                 (h, area, kind, attempts))

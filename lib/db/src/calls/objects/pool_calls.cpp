// Public calls on views, view-database objects, pools and the pool lists
// of elements, with the two pool scans.
#include <algorithm>
#include <vector>

#include "calls/common/list.h"
#include "calls/common/object_input.h"
#include "base/frame/frame.h"
#include "db/db_admin.h"
#include "names/derived/derived.h"
#include "objects/elem/elem.h"
#include "objects/pool/pool.h"
#include "activities/view/view.h"

// Finds the view by its uuid or creates it, so repeating the call with the same arguments gives
// the same view. created tells the two apart: 1 for a new record, 0 for one that was already
// there, even if its strings had to be rewritten.
int db_view_create(db_handle* h, const tbs_uuid_t* uuid, const char* host, const char* path,
                   tbs_dbid_t* view, int* created) {
    return db::call(h, db::update_call("db_view_create"), {}, [&](auto s) {
        using S = decltype(s);
        // Only these three pointers are required. A null host or path is let through and is
        // treated as an empty string when it is compared further down.
        if (uuid == nullptr || view == nullptr || created == nullptr) db::refuse(h);
        // Both lengths are tested before the look-up, so an overlong string is refused for an
        // existing view as well as for a new one.
        db::require_text_within(h, host, DB_DUMP_HOST_MAX);
        db::require_text_within(h, path, DB_DUMP_TEXT_MAX);
        const tbs_dbid_t found = db__view_find_view<S>(h, uuid);
        if (found == 0) {
            *view = db__view_create_view<S>(h, uuid, host, path);
            *created = 1;
            return DB_OK;
        }
        *view = found;
        *created = 0;
        // Buffers exactly as large as the given strings: a longer stored
        // string does not fit (14) and is rewritten like a different one.
        const std::string want_host = host != nullptr ? host : "";
        const std::string want_path = path != nullptr ? path : "";
        // One byte more than the text, for its terminating null. A wanted host of "abc" gives 4
        // bytes: a stored "abc" fits and is compared, while a stored "abcd" does not fit and so
        // counts as different.
        std::vector<char> got_host(want_host.size() + 1, '\0');
        std::vector<char> got_path(want_path.size() + 1, '\0');
        // Receives the uuid that the read hands back. It is not compared, because the view was
        // found by that uuid.
        tbs_uuid_t u{};
        const int r =
            db__view_get_view<S>(h, found, &u, static_cast<int>(got_host.size()), got_host.data(),
                                 static_cast<int>(got_path.size()), got_path.data());
        // The status is tested first, so the buffers are compared only after a full read. When
        // both strings match, nothing is written. Any status other than DB_OK leads to the update.
        if (r != DB_OK || want_host != got_host.data() || want_path != got_path.data()) {
            // The caller's own pointers are passed, not the local copies, so a null stays null
            // here instead of turning into an empty string.
            db__view_update_view<S>(h, found, host, path);
        }
        return DB_OK;
    });
}

// Both buffers and the uuid are checked before the read, which fills them directly. Its status is
// returned unchanged, so a string that does not fit is reported to the caller here, whereas
// db_view_create takes it as a difference.
int db_view_get(db_handle* h, tbs_dbid_t view, tbs_uuid_t* uuid, int host_size, char* host,
                int path_size, char* path) {
    return db::call(h, db::read_call("db_view_get"), {view}, [&](auto s) {
        db::require_buffer(h, host, host_size);
        db::require_buffer(h, path, path_size);
        if (uuid == nullptr) db::refuse(h);
        return db__view_get_view<decltype(s)>(h, view, uuid, host_size, host, path_size, path);
    });
}

int db_view_find(db_handle* h, const tbs_uuid_t* uuid, tbs_dbid_t* view) {
    return db::call(h, db::read_call("db_view_find"), {}, [&](auto s) {
        if (uuid == nullptr || view == nullptr) db::refuse(h);
        *view = db__view_find_view<decltype(s)>(h, uuid);
        // A uuid without a view has already set the caller's view to 0 at this point.
        return *view != 0 ? DB_OK : DB_NOT_FOUND;
    });
}

// Takes host and path as a pair: both given, or both null. The test compares the two null checks,
// so one string alone makes them differ.
int db_next_views(db_handle* h, const char* host, const char* path, std::uint32_t* token, int batch,
                  tbs_dbid_t* views, int* count) {
    // One string of the two is a caller's error, refused before any scan.
    if ((host == nullptr) != (path == nullptr)) {
        // The refusal is made inside a call, so it is reported like that of other calls. The
        // return type is spelled out because the body has no return statement from which int could
        // be deduced.
        return db::call(h, db::read_call("db_next_views"), {}, [&](auto) -> int {
            // The count is cleared before the refusal, so the caller does not take an old value
            // for a batch. A null count is tolerated on this path.
            if (count != nullptr) *count = 0;
            db::refuse(h);
        });
    }
    return db::scan_call(
        h, db::read_call("db_next_views"), token, batch, count, {}, [&](auto s, db_cursor** c) {
            db__view_next_views<decltype(s)>(h, host, path, c, batch, views, count);
        });
}

int db_view_db_set_info(db_handle* h, tbs_dbid_t dbid, const char* host, const char* path) {
    return db::call(h, db::update_call("db_view_db_set_info"), {dbid}, [&](auto s) {
        db::require_text_within(h, host, DB_DUMP_HOST_MAX);
        db::require_text_within(h, path, DB_DUMP_TEXT_MAX);
        db__view_db_set_info<decltype(s)>(h, dbid, host, path);
        return DB_OK;
    });
}

int db_view_db_get_info(db_handle* h, tbs_dbid_t dbid, int host_size, char* host, int path_size,
                        char* path) {
    return db::call(h, db::read_call("db_view_db_get_info"), {dbid}, [&](auto s) {
        db::require_buffer(h, host, host_size);
        db::require_buffer(h, path, path_size);
        return db__view_db_get_info<decltype(s)>(h, dbid, host_size, host, path_size, path);
    });
}

int db_pool_set_info(db_handle* h, tbs_dbid_t pool, const qib_pool_info_t* info) {
    return db::call(h, db::update_call("db_pool_set_info"), {pool}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        // The record is filled by position, so the order of its fields matters. Read against
        // db_pool_get_info, value1, value2 and value3 are max_kb, reclaim_kb and age_hours, and
        // text is alert_cmd. The text is passed as a pointer and not copied here.
        const db_pool_info_t rec{static_cast<std::int32_t>(info->kind), info->value1, info->value2,
                                 info->value3, info->text};
        db__pool_set_info<decltype(s)>(h, pool, &rec);
        return DB_OK;
    });
}

// Reads into a local record and fills the caller's only afterwards, field by field in the reverse
// of db_pool_set_info. The text pointer passes to the caller, who returns it through
// db_pool_free_info.
int db_pool_get_info(db_handle* h, tbs_dbid_t pool, qib_pool_info_t* info) {
    return db::call(h, db::read_call("db_pool_get_info"), {pool}, [&](auto s) {
        if (info == nullptr) db::refuse(h);
        db_pool_info_t rec{};
        db__pool_get_info<decltype(s)>(h, pool, &rec);
        info->kind = static_cast<qib_poolkind_t>(rec.kind);
        info->value1 = rec.max_kb;
        info->value2 = rec.reclaim_kb;
        info->value3 = rec.age_hours;
        info->text = rec.alert_cmd;
        return DB_OK;
    });
}

// Releases the text that db_pool_get_info handed out. A null info is accepted and does nothing.
int db_pool_free_info(db_handle* h, qib_pool_info_t* info) {
    return db::call(h, db::free_call("db_pool_free_info"), {}, [&](auto s) {
        if (info == nullptr) return DB_OK;
        db_pool_info_t rec{};
        // Only the text needs releasing, so a blank record carrying just that pointer is enough;
        // the numbers of the caller's record play no part.
        rec.alert_cmd = info->text;
        db__pool_free_info<decltype(s)>(h, &rec);
        // The release worked on the local record, so the caller's pointer has to be cleared
        // separately or it would still point at released memory.
        info->text = nullptr;
        return DB_OK;
    });
}

// Stores an element's pool list. Slot 0 is kept for the crde and must be 0 here, with the pools
// following it: {0, 7, 9} with a count of 3 names the pools 7 and 9. The crde itself is set
// through db_elem_set_crde.
int db_elem_set_info(db_handle* h, tbs_dbid_t elem, const tbs_dbid_t* pools, int count) {
    const int n = db::list_count(count);
    return db::call(h, db::update_call("db_elem_set_info"), {elem}, [&](auto s) {
        // The list's bounds are the caller's: a fifth entry, a list missing
        // or a first entry naming the crde slot is refused before anything
        // is read.
        if (n > DB_ELEM_LIST_MAX || (n > 0 && (pools == nullptr || pools[0] != 0))) {
            db::refuse(h);
        }
        // Steps over slot 0, whose value is 0 by rule, and checks the rest: for {0, 7, 9} it gets
        // the address of the 7 and a count of 2. An empty list passes the pointer unmoved with a
        // count of 0, so a null list is not read.
        db__err_input_dbid_array(pools + (n > 0 ? 1 : 0), n > 0 ? n - 1 : 0);
        db::require_objects<decltype(s)>(h, pools, 1, n);
        // The size test above keeps n within this array, so the copy cannot run past it. Slots
        // beyond n stay 0.
        std::int32_t list[DB_ELEM_LIST_MAX] = {};
        for (int i = 0; i < n; ++i) list[i] = static_cast<std::int32_t>(pools[i]);
        db__elem_set_info<decltype(s)>(h, elem, list, n);
        return DB_OK;
    });
}

// Here n is the room in the caller's array, while count is what the read reports. The two can
// differ, so the copy is bounded by both.
int db_elem_get_info(db_handle* h, tbs_dbid_t elem, int n, tbs_dbid_t* pools, int* count) {
    return db::call(h, db::read_call("db_elem_get_info"), {elem}, [&](auto s) {
        // An array is needed only when there is room to fill; a null list with n of 0 just asks
        // for the count.
        if (count == nullptr || (n > 0 && pools == nullptr)) db::refuse(h);
        // Limits the room to the local list's size, so a caller with a larger array does not make
        // the read go beyond it.
        const int size = std::min(db::list_count(n), DB_ELEM_LIST_MAX);
        std::int32_t list[DB_ELEM_LIST_MAX] = {};
        db__elem_get_info<decltype(s)>(h, elem, size, list, count);
        const int filled = std::min(size, *count);
        // Slot 0 is written whenever there is room, even for an empty list: with n 4 and count 0,
        // pools[0] becomes 0. With n 2 and count 3, two entries are copied and count stays 3, so
        // the caller can see that the list was cut.
        for (int i = 0; i < std::max(filled, size > 0 ? 1 : 0); ++i) {
            pools[i] = static_cast<tbs_dbid_t>(list[i]);
        }
        return DB_OK;
    });
}

int db_elem_set_crde(db_handle* h, tbs_dbid_t elem, tbs_dbid_t crde) {
    return db::call(h, db::update_call("db_elem_set_crde"), {elem, crde}, [&](auto s) {
        // Stored without being read: a crde that does not exist answers 8.
        if (crde != 0) db::require_objects<decltype(s)>(h, &crde, 0, 1);
        // A crde of 0 has skipped the look-up and is stored as 0.
        db__elem_set_crde<decltype(s)>(h, elem, static_cast<std::int32_t>(crde));
        return DB_OK;
    });
}

// Follows the crde link twice. If element 10 names 20 and 20 names 30, the answers are 20 and 30.
int db_elem_get_crde(db_handle* h, tbs_dbid_t elem, tbs_dbid_t* crde, tbs_dbid_t* crde2) {
    return db::call(h, db::read_call("db_elem_get_crde"), {elem}, [&](auto s) {
        using S = decltype(s);
        if (crde == nullptr || crde2 == nullptr) db::refuse(h);
        std::int32_t first = 0, second = 0;
        db__elem_get_crde<S>(h, elem, &first);
        // The second step is made only when the first found something; otherwise second keeps its
        // 0. Both outputs are written after the two reads, so a failed second read leaves the
        // caller's values alone.
        if (first != 0) db__elem_get_crde<S>(h, static_cast<tbs_dbid_t>(first), &second);
        *crde = static_cast<tbs_dbid_t>(first);
        *crde2 = static_cast<tbs_dbid_t>(second);
        return DB_OK;
    });
}

int db_pool_next_dos(db_handle* h, tbs_dbid_t pool, std::uint32_t* token, int batch,
                     tbs_dbid_t* dbids, int* count) {
    return db::scan_call(h, db::read_call("db_pool_next_dos"), token, batch, count, {pool},
                         [&](auto s, db_cursor** c) {
                             db__do_next_storage_dos<decltype(s)>(h, pool, 1, c, batch, dbids,
                                                                  count);
                         });
}

// The pool is the only filter, and a batch of element dbids goes straight into the caller's array.
int db_pool_next_elems(db_handle* h, tbs_dbid_t pool, std::uint32_t* token, int batch,
                       tbs_dbid_t* dbids, int* count) {
    return db::scan_call(h, db::read_call("db_pool_next_elems"), token, batch, count, {pool},
                         [&](auto s, db_cursor** c) {
                             db__elem_next_pool_elems<decltype(s)>(h, pool, c, batch, dbids, count);
                         });
}

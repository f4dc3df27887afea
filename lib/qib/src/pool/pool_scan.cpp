// Scans over what a pool holds: its elements and derived objects from the
// database (the library's cursor protocol), whether it is still used, and
// the container files found in its directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/query_frame.h"
#include "db/db_admin.h"
#include "fstat/fstat.h"
#include "ks/stg.h"
#include "pool/pool_internal.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/ob.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"

using namespace pool_int;

namespace {

// Walks a pool in two ways: through database cursors for its elements and derived objects, and
// through a directory scan for its container files. The database scans share one helper and differ
// in the query passed to it; the check for use runs them one entry at a time and stops at the
// first hit. The directory scan keeps its place in a cursor that the first call opens and the call
// after the last batch frees. In both, a caller repeats the call until the cursor is null.
constexpr const char* LAF_PREFIX = "lost+found";
constexpr const char* ID_PREFIX = "pool_id";

using db_scan = int (*)(db_handle*, tbs_dbid_t, std::uint32_t*, int, tbs_dbid_t*, int*);

// Runs one batch of a database scan, with token carrying the position between batches. count is
// zeroed before the arguments are tested, and out may be null only when max is not positive.
tbs_status_t next_of(qibinfo* qibh, const char* query, db_scan scan, tbs_dbid_t pool,
                     qib_cursor_h_t* cursor, int max, tbs_dbid_t* out, int* count) {
    if (count != nullptr) *count = 0;
    if (cursor == nullptr || count == nullptr || (max > 0 && out == nullptr))
        return bad_args(query, __LINE__, TBS_ST_EINVAL);
    return ob_batch_in(qibh, subsys, "lib/qib/pool", query, DB_AREA_OBJECTS, cursor, count,
                       [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                           return scan(dbh, pool, token, max, out, n);
                       });
}

// Whether the scan finds one entry; the cursor closed either way.
tbs_status_t any_of(qibinfo* qibh, tbs_dbid_t pool, bool dos, bool* found) {
    *found = false;
    qib_cursor_h_t cursor = nullptr;
    tbs_status_t st = TBS_STATUS_OK;
    // A batch may be empty while the cursor is still open, so the loop goes on until an entry
    // turns up or the cursor is null. An entry counts only if the cursor is open after the call.
    do {
        tbs_dbid_t one = 0;
        int n = 0;
        st = dos ? pool_next_dos(qibh, pool, &cursor, 1, &one, &n)
                 : pool_next_elems(qibh, pool, &cursor, 1, &one, &n);
        if (st != TBS_STATUS_OK) break;
        if (cursor != nullptr && n > 0) *found = true;
    } while (cursor != nullptr && !*found);
    if (cursor != nullptr) {
        const tbs_status_t closed = ob_cursor_close(qibh, &cursor);
        // A scan failure outranks a failure to close.
        if (st == TBS_STATUS_OK) st = closed;
    }
    return st;
}

}  // namespace

// State of a directory scan between calls. For dir "/p/ab" prefix is 5 + 1 = 6, so "/p/ab/c/d"
// yields "c/d". done is set at the scan's end, and the next call then frees the cursor.
struct pool_cont_cursor {
    std::string dir;
    std::size_t prefix = 0;  // the directory's length and its "/"
    bool done = false;
    fileutl_scan* scan = nullptr;
};

tbs_status_t pool_next_elems(qibinfo* qibh, tbs_dbid_t pool, qib_cursor_h_t* cursor, int max,
                             tbs_dbid_t* elems, int* count) {
    return next_of(qibh, "pool_next_elems", db_pool_next_elems, pool, cursor, max, elems, count);
}

tbs_status_t pool_next_dos(qibinfo* qibh, tbs_dbid_t pool, qib_cursor_h_t* cursor, int max,
                           tbs_dbid_t* dos, int* count) {
    return next_of(qibh, "pool_next_dos", db_pool_next_dos, pool, cursor, max, dos, count);
}

// Looks for elements first, and for derived objects only if there are none and the pool is of kind
// POOL_KIND_DO. With quiet set, a used pool gives TBS_STATUS_OK and *used = 1; otherwise *used is
// also 1, but a message is printed and TBS_ST_ERROR returned.
tbs_status_t pool_check_used(qibinfo* qibh, tbs_dbid_t pool, int quiet, int* used) {
    if (used == nullptr) return bad_args("pool_check_used", __LINE__, TBS_ST_EINVAL);
    *used = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qib_query::frame f(qibh, subsys, "pool_check_used", "lib/qib/pool");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    bool found = false;
    int msg = POOL_MSG_ELEMS_USING;
    if ((st = any_of(qibh, pool, false, &found)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (!found) {
        std::int32_t kind = 0;
        if ((st = map_pool_get_poolkind(qibh, pool, &kind)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        if (kind == POOL_KIND_DO) {
            if ((st = any_of(qibh, pool, true, &found)) != TBS_STATUS_OK)
                return f.fail(st, __LINE__);
            msg = POOL_MSG_DOS_STORED;
        }
    }
    char name[POOL_LEAF_MAX + 1] = "";
    if (found && quiet == 0 && (st = map_obj_get_name(qibh, pool, sizeof name, name)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *used = found ? 1 : 0;
    if (found && quiet == 0) {
        imsg_print(IMSG_ERROR, &_pool_qib_msg_table, msg, name);
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

tbs_status_t pool_cursor_alloc(const char* pool_dir, pool_cont_cursor** cursor) {
    if (pool_dir == nullptr || cursor == nullptr)
        return bad_args("pool_cursor_alloc", __LINE__, TBS_ST_EINVAL);
    *cursor = nullptr;
    auto* c = new pool_cont_cursor;
    c->dir = pool_dir;
    c->prefix = c->dir.size() + 1;
    const tbs_status_t st = fileutl_scan_tree_begin(pool_dir, 0, &c->scan);
    // A null scan with an OK status is turned into an error, so a cursor handed out has a scan to
    // read and to end.
    if (st != TBS_STATUS_OK || c->scan == nullptr) {
        delete c;
        if (st == TBS_STATUS_OK) {
            op_failed("fileutl_scan_tree_begin", TBS_ST_ERROR);
            return TBS_ST_ERROR;
        }
        imsg_print(IMSG_ERROR, &_pool_qib_msg_table, POOL_MSG_SCAN_PROBLEM, pool_dir,
                   tbs_strerror(st));
        return st;
    }
    *cursor = c;
    return TBS_STATUS_OK;
}

tbs_status_t pool_cursor_free(qibinfo* qibh, pool_cont_cursor** cursor) {
    // Refused inside a transaction even for a null cursor; the cursor is then untouched and still
    // has to be freed.
    if (in_transaction(qibh, "pool_cursor_free", __LINE__)) return TBS_ST_ERROR;
    if (cursor == nullptr || *cursor == nullptr) return TBS_STATUS_OK;
    pool_cont_cursor* c = *cursor;
    *cursor = nullptr;
    fileutl_scan_tree_end(c->scan);
    delete c;
    return TBS_STATUS_OK;
}

// Fills up to max records with paths relative to the pool, each a copy the caller must free with
// stg_free. The last batch may be short and leaves the cursor open; the next call returns count 0
// and a null cursor, which marks the end.
tbs_status_t pool_next_containers(qibinfo* qibh, tbs_dbid_t pool, pool_cont_cursor** cursor,
                                  int max, pool_cont_rec_t* recs, int* count) {
    if (count != nullptr) *count = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (in_transaction(qibh, "pool_next_containers", __LINE__)) return TBS_ST_ERROR;
    if (cursor == nullptr || count == nullptr || (max > 0 && recs == nullptr))
        return bad_args("pool_next_containers", __LINE__, TBS_ST_EINVAL);
    if (*cursor == nullptr) {
        char dir[POOL_PNAME_MAX];
        if ((st = pool_get_pname(qibh, pool, 0, sizeof dir, dir)) != TBS_STATUS_OK) return st;
        if ((st = pool_cursor_alloc(dir, cursor)) != TBS_STATUS_OK) return st;
    }
    pool_cont_cursor* c = *cursor;
    if (c->done) return pool_cursor_free(qibh, cursor);
    int n = 0;
    char path[POOL_PNAME_MAX + POOL_LEAF_MAX];
    while (n < max) {
        int done = 0;
        st = fileutl_scan_tree_next(c->scan, sizeof path, path, &done);
        if (st == TBS_ST_ENAMETOOLONG) continue;  // passed by the scan
        if (st != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_pool_qib_msg_table, POOL_MSG_SCAN_PROBLEM, c->dir.c_str(),
                       tbs_strerror(st));
            // count is still 0, so the caller would not know of these copies; they are freed here,
            // and the cursor with them.
            for (int i = 0; i < n; ++i) {
                stg_free(recs[i].path);
                recs[i].path = nullptr;
            }
            pool_cursor_free(qibh, cursor);
            return st;
        }
        if (done != 0) {
            c->done = true;
            break;
        }
        struct stat sb {};
        // lstat describes a link itself, not its target. A file removed since the scan saw it is
        // skipped, not an error.
        if (::lstat(path, &sb) != 0 || S_ISDIR(sb.st_mode)) continue;
        const std::size_t len = std::strlen(path);
        if (len <= c->prefix) continue;
        const char* rel = path + c->prefix;
        // Matches names that begin this way at the top of the pool: "pool_id" and "lost+found/x"
        // are left out, "c/pool_id" is kept.
        if (std::strncmp(rel, LAF_PREFIX, std::strlen(LAF_PREFIX)) == 0 ||
            std::strncmp(rel, ID_PREFIX, std::strlen(ID_PREFIX)) == 0)
            continue;
        char* copy = stg_strdup(rel);
        if (copy == nullptr) {
            // Unlike a scan failure, this leaves the cursor open, and the caller must still free
            // it.
            for (int i = 0; i < n; ++i) {
                stg_free(recs[i].path);
                recs[i].path = nullptr;
            }
            return TBS_ST_ENOMEM;
        }
        recs[n].path = copy;
        recs[n].size = static_cast<std::int64_t>(sb.st_size);
        recs[n].mtime = static_cast<std::int64_t>(sb.st_mtime);
        ++n;
    }
    *count = n;
    return TBS_STATUS_OK;
}

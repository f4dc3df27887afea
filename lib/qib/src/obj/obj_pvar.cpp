// Process variables, tasks, merge type, oids to dbids and the selector kind
// of an object.
#include <cstring>
#include <new>
#include <functional>
#include <vector>

#include "db/db_admin.h"
#include "db/db_obj.h"
#include "db/db_process.h"
#include "ks/imsg.h"
#include "ks/ks_msgs.h"
#include "ks/stg.h"
#include "obj_internal.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/map_msgs.h"
#include "qib/map_perm.h"
#include "qib/utl.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

using namespace obj_internal;

namespace {

// A variable of type 2 names an object: it is shown as its selector.
constexpr std::int32_t PVAR_OBJECT = 2;

void no_storage() {
    imsg_print_shared(IMSG_ERROR, OBJ_SUBSYS, &_ks_ks_msg_table, KS_MSG_NO_STORAGE);
}

// Heap copies come from stg_strdup and can be given back with stg_free; copies in another area are
// left to that area. Callers must check for null, which means no storage.
char* copy_to(stg_area area, const char* text) {
    return area == STG_AREA_HEAP ? stg_strdup(text) : stg_area_strdup(area, text);
}

// The text a variable shows: its value, or for an object the selector of
// the metatype's kind without a qib.
const char* shown(std::int32_t kind, qib_mtype_t mtype, const char* value, char (&sel)[OBJ_PVAR_TEXT_MAX]) {
    // The result points into value or into sel, so it must be copied before either goes away.
    if (kind != PVAR_OBJECT) return value;
    utl_create_objsel(utl_mtype_to_objsel_kind(mtype), value, nullptr, sizeof sel, sel);
    return sel;
}

// The database's value of one variable, released at the end of the scope.
struct db_var {
    // Must be set before value is filled, since the destructor releases through it. Code that
    // releases the value by another call has to null value afterwards, or it would be released
    // twice.
    db_handle* dbh = nullptr;
    char* value = nullptr;
    ~db_var() {
        if (value != nullptr) db_process_free_var(dbh, value);
    }
};

// Reads the variable in the frame's transaction and copies what it shows
// into the area: 0 with the copy, 1002 when it is not set, or the tail.
tbs_status_t read_var(frame& f, tbs_dbid_t obj, const char* name, stg_area area, char** out) {
    db_var v;
    v.dbh = f.dbh();
    std::int32_t kind = 0, mtype = 0;
    const int r = db_process_get_var(f.dbh(), obj, name, &kind, &mtype, &v.value);
    // Leaves the transaction open, as success does, so the caller still has to end the frame. The
    // other errors have already gone through f.fail or f.fail_db.
    if (r == DB_NOT_FOUND) return TBS_ST_NOT_FOUND;
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    char sel[OBJ_PVAR_TEXT_MAX];
    // A null value from the database is copied as an empty string. The copy is needed because v
    // releases the original on return.
    char* copy = copy_to(area, shown(kind, mtype, v.value != nullptr ? v.value : "", sel));
    if (copy == nullptr) {
        no_storage();
        return f.fail(TBS_ST_ERROR, __LINE__);
    }
    *out = copy;
    return TBS_STATUS_OK;
}

// The activity records' selector kinds in a process qib, by the well-known
// index of the record's type.
std::int32_t activity_record_kind(int wk, std::int32_t kind) {
    // Types not listed keep the kind passed in: index 62 gives 37, while index 40 gives kind back
    // unchanged.
    switch (wk) {
    case 34: return 18;
    case 55: return 34;
    case 56: return 35;
    case 57: return 36;
    case 58:
    case 62:
    case 63: return 37;
    case 61: return 38;
    default: return kind;
    }
}

// Gates obj_get_selector_kind. Both ranges include their ends, so 13, 18, 27 and 44 pass while 11,
// 19 and 26 do not.
bool has_selector(qib_mtype_t m) {
    return m == 1 || m == 10 || m == 12 || (m >= 13 && m <= 18) || m == 20 || m == 24 ||
           (m >= 27 && m <= 44);
}

}  // namespace

// ---- Process variables -----------------------------------------------------------------------

tbs_status_t obj_get_process_var(qibinfo* qibh, tbs_dbid_t obj, const char* name, stg_area area,
                                 char** value) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_process_var");
    if (obj == 0 || area == nullptr || name == nullptr || value == nullptr)
        return bad_args("obj_get_process_var", __LINE__);
    *value = nullptr;
    frame f(qibh, "obj_get_process_var");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    st = read_var(f, obj, name, area, value);
    // Any other status means read_var has already failed the frame, so it must not be ended again
    // here.
    if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) return st;
    const tbs_status_t end = f.end(__LINE__);
    if (end != TBS_STATUS_OK) {
        // When the transaction cannot be ended the caller gets no value, so a heap copy is freed
        // here; one made in another area stays with that area.
        if (*value != nullptr && area == STG_AREA_HEAP) stg_free(*value);
        *value = nullptr;
        return end;
    }
    // Either success with a copy, or TBS_ST_NOT_FOUND with *value null.
    return st;
}

tbs_status_t obj_free_process_var(qibinfo* qibh, char* value) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (value == nullptr) return bad_args("obj_free_process_var", __LINE__);
    // Fits values read with STG_AREA_HEAP; the queries here do not free copies made in other areas
    // one by one.
    stg_free(value);
    return TBS_STATUS_OK;
}

tbs_status_t obj_next_process_var(qibinfo* qibh, tbs_dbid_t obj, qib_cursor_h_t* cursor,
                                  stg_area area, char** name, char** value) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_next_process_var");
    if (obj == 0 || cursor == nullptr || area == nullptr || name == nullptr || value == nullptr)
        return bad_args("obj_next_process_var", __LINE__);
    *name = nullptr;
    *value = nullptr;
    int count = 0;
    char* got_name = nullptr;
    char* got_value = nullptr;
    // One variable is read per call. The callback reports 0 or 1 through n and keeps the copies in
    // got_name and got_value until the batch has succeeded.
    st = batch(qibh, "obj_next_process_var", cursor, &count,
               [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) {
                   char* db_name = nullptr;
                   db_var v;
                   v.dbh = dbh;
                   std::int32_t kind = 0, mtype = 0;
                   const int r =
                       db_process_next_vars(dbh, obj, token, &db_name, &kind, &mtype, &v.value);
                   // A value already set on this path is released by the destructor of v.
                   if (r != DB_OK) return r;
                   *n = 0;
                   if (*token == 0) {
                       // Nothing more: release what a last call may hand back.
                       if (db_name != nullptr || v.value != nullptr)
                           db_process_free_next_vars(dbh, db_name, v.value);
                       // Keeps the destructor of v from releasing the value again.
                       v.value = nullptr;
                       return DB_OK;
                   }
                   char sel[OBJ_PVAR_TEXT_MAX];
                   // Both copies must be made before db_process_free_next_vars below, which
                   // releases the originals.
                   got_value = copy_to(area, shown(kind, mtype, v.value != nullptr ? v.value : "", sel));
                   // The name is copied only if the value was, so a null got_name covers failure
                   // of either copy.
                   got_name = got_value != nullptr ? copy_to(area, db_name != nullptr ? db_name : "") : nullptr;
                   db_process_free_next_vars(dbh, db_name, v.value);
                   v.value = nullptr;
                   if (got_name == nullptr) {
                       // The value may have been copied before the name failed; a heap copy would
                       // otherwise be lost.
                       if (got_value != nullptr && area == STG_AREA_HEAP) stg_free(got_value);
                       got_value = nullptr;
                       no_storage();
                       *own = TBS_ST_ERROR;
                       return -1;
                   }
                   *n = 1;
                   return DB_OK;
               });
    if (st != TBS_STATUS_OK) return st;
    // The batch ends a scan whose token came back 0 with an entry by
    // marking it done; a variable read leaves the token set, so the record
    // is dropped only when nothing was read.
    if (count == 1) {
        *name = got_name;
        *value = got_value;
    }
    // At the end of the scan this is still success, with *name and *value both null, which is how
    // the caller tells that nothing was read.
    return TBS_STATUS_OK;
}

tbs_status_t obj_free_next_process_var(qibinfo* qibh, char* name, char* value) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Both pointers are required, matching obj_next_process_var, which hands out name and value
    // together or neither.
    if (name == nullptr || value == nullptr) return bad_args("obj_free_next_process_var", __LINE__);
    stg_free(name);
    stg_free(value);
    return TBS_STATUS_OK;
}

tbs_status_t obj_test_process_var(qibinfo* qibh, tbs_dbid_t obj, const char* name,
                                  const char* expected) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_test_process_var");
    if (obj == 0 || name == nullptr) return bad_args("obj_test_process_var", __LINE__);
    frame f(qibh, "obj_test_process_var");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    char* value = nullptr;
    st = read_var(f, obj, name, STG_AREA_HEAP, &value);
    if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) return st;
    // A null expected asks for the variable to be unset, yet that match is reported as
    // TBS_ST_NOT_FOUND, not as success. Unset against "a" is a mismatch, as is a set variable
    // against null; "a" against "a" gives TBS_STATUS_OK. The comparison is exact and
    // case-sensitive.
    tbs_status_t result;
    if (st == TBS_ST_NOT_FOUND)
        result = expected == nullptr ? TBS_ST_NOT_FOUND : OBJ_PVAR_MISMATCH;
    else
        result = expected != nullptr && std::strcmp(value, expected) == 0 ? TBS_STATUS_OK
                                                                            : OBJ_PVAR_MISMATCH;
    stg_free(value);
    // A failure to end the transaction takes precedence over the result of the comparison.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    return result;
}

// ---- Tasks -----------------------------------------------------------------------------------

namespace obj_internal {

tbs_status_t task_batch(qibinfo* qibh, const char* query, tbs_dbid_t obj, qib_cursor_h_t* cursor,
                        int max, const void* out, int* count,
                        const std::function<void(int, const qib_task_info_t&)>& take) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called(query);
    if (obj == 0 || cursor == nullptr || out == nullptr || count == nullptr || max < 0)
        return bad_args(query, __LINE__);
    // Read before the batch, so the callback can decide from it without another lookup.
    std::int32_t level = 0;
    if ((st = map_get_feature_level(qibh, &level)) != TBS_STATUS_OK) {
        *count = 0;
        return st;
    }
    // A max of 0 passes the argument check and makes n 0, which the callback answers with an empty
    // batch.
    const int n = capped(max);
    std::vector<qib_task_info_t> infos;
    return batch(qibh, query, cursor, count,
                 [&](db_handle* dbh, std::uint32_t* token, int* got, tbs_status_t*) {
                     *got = 0;
                     // Below feature level 7 objects have no tasks.
                     if (level < OBJ_TASKS_FEATURE_LEVEL || n == 0) {
                         *token = 0;
                         // The zero token with no records ends the scan without asking the
                         // database.
                         return DB_OK;
                     }
                     // Sized and zeroed anew on each run of the callback, so no record carries
                     // over from an earlier one.
                     infos.assign(static_cast<std::size_t>(n), qib_task_info_t{});
                     const int r = db_obj_get_tasks(dbh, obj, OBJ_TASK_TYPE, token, n,
                                                    infos.data(), got);
                     if (r != DB_OK) {
                         *got = 0;
                         // With the count at 0, nothing is handed to take and no records are
                         // released.
                         return r;
                     }
                     // take must copy any text it wants to keep, as the records are released right
                     // after this loop. That release also supplies the callback's status, so the
                     // batch can fail after take has run.
                     for (int i = 0; i < *got; ++i) take(i, infos[static_cast<std::size_t>(i)]);
                     // The records' texts are the database's: released at once.
                     return db_obj_free_tasks(dbh, *got, infos.data());
                 });
}

}  // namespace obj_internal

tbs_status_t obj_get_tasks(qibinfo* qibh, tbs_dbid_t obj, qib_cursor_h_t* cursor, int max,
                           tbs_dbid_t* tasks, int* count) {
    // Copies just the dbid, so the caller's array holds nothing that points into the released
    // records. The capped batch size keeps i below max.
    return task_batch(qibh, "obj_get_tasks", obj, cursor, max, tasks, count,
                      [&](int i, const qib_task_info_t& t) { tasks[i] = t.dbid; });
}

tbs_status_t obj_free_tasks(qibinfo* qibh, int count, tbs_dbid_t* tasks) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (tasks == nullptr || count < 0) return bad_args("obj_free_tasks", __LINE__);
    db_handle* dbh = nullptr;
    // There is no frame here: the database handle is fetched directly, and a failure is reported
    // through map_db_report_error instead of f.fail_db.
    if ((st = map_get_dbh(qibh, 1, 0, &dbh)) != TBS_STATUS_OK) return st;
    // The array holds dbids only and stays the caller's: the database has
    // nothing of it left to release.
    const int r = db_obj_free_tasks(dbh, 0, nullptr);
    return r == DB_OK ? TBS_STATUS_OK : map_db_report_error(qibh, r);
}

// ---- Oids, selector kind ---------------------------------------------------------

tbs_status_t obj_oids_to_dbids(qibinfo* qibh, const tbs_oid_t* oids, int count, tbs_dbid_t* dbids) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_oids_to_dbids");
    // Null arrays are accepted when count is 0.
    if (count < 0 || (count > 0 && (oids == nullptr || dbids == nullptr)))
        return bad_args("obj_oids_to_dbids", __LINE__);
    frame f(qibh, "obj_oids_to_dbids");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    int got = 0;
    // Writes straight into the caller's array, so dbids may already have changed when this query
    // returns a failure.
    const int r = db_obj_oids_to_dbids(f.dbh(), oids, count, dbids, &got);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    return f.end(__LINE__);
}

tbs_status_t obj_get_selector_kind(qibinfo* qibh, tbs_dbid_t obj, std::int32_t* kind) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_selector_kind");
    if (obj == 0 || kind == nullptr) return bad_args("obj_get_selector_kind", __LINE__);
    frame f(qibh, "obj_get_selector_kind");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &m)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // Other meta-types are refused before any kind is looked up, so the process qib cases below
    // see accepted ones only.
    if (!has_selector(m))
        return f.fail(qib_query::not_supported(OBJ_SUBSYS, "obj_get_selector_kind", m, source,
                                               __LINE__),
                      __LINE__);
    std::int32_t k = utl_mtype_to_objsel_kind(m);
    // A meta-type accepted above but without a kind is an internal error, never a kind of 0 for
    // the caller.
    if (k == 0) {
        tbs_log_int_error(OBJ_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, source,
                          __LINE__, nullptr);
        return f.fail(TBS_ST_ERROR, __LINE__);
    }
    int qib_kind = 0;
    if ((st = map_get_qib_type(qibh, &qib_kind)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // Replaces the general kind for some meta-types: 41 gives 39 here, but in another sort of qib
    // keeps what utl_mtype_to_objsel_kind returned.
    if (qib_kind == 2) {
        // In a process qib the change-management objects have kinds of
        // their own.
        switch (m) {
        // This meta-type alone does not settle the kind; the well-known index of the object's type
        // does. A type with index 55 gives 34, and an index not in the mapping leaves k as it was.
        case 28: {
            tbs_dbid_t type = 0;
            int wk = 0;
            if ((st = map_obj_get_type(qibh, obj, &type)) != TBS_STATUS_OK ||
                (st = obj_find_wkobj(qibh, type, &wk)) != TBS_STATUS_OK)
                return f.fail(st, __LINE__);
            k = activity_record_kind(wk, k);
            break;
        }
        case 38: k = 18; break;
        case 33:
        case 41: k = 39; break;
        case 35: k = 38; break;
        case 36: k = 34; break;
        case 37: k = 35; break;
        case 39: k = 36; break;
        case 40:
        case 42: k = 37; break;
        // Remaining meta-types, such as 34, keep their general kind.
        default: break;
        }
    }
    // *kind is written only after this succeeds, so a failing call leaves it untouched.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *kind = k;
    return TBS_STATUS_OK;
}

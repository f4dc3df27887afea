// The scans of an attribute type (the objects that carry it, those with a
// given value, the types it is attached to), the existence test over the
// first, and the attribute type that records feature levels.
#include "attype/attype_internal.h"
#include "common/info_frame.h"
#include "common/type_scan.h"
#include "db/db_meta.h"
#include "qib/map_cache.h"
#include "qib/val.h"
#include "tbs/status.h"

namespace {

// Runs the batched scans over an attribute type by handing qib_info::cursor_batch a database
// callback and the object kinds to accept; the callback passes the scan token on to the database
// and fills the caller's array directly. The existence test is the first scan again, driven by
// qib_info::any_in_scan. The feature-level lookup uses no cursor and resolves one object through
// the map functions.
constexpr const char* source = "lib/qib/src/attype/attype_scan.cpp";

// The name lookup in attype_lookup_feature_level_attype passes the same kind number, 15, as a
// literal; the two have to agree.
constexpr qib_info::mtypes ATTYPE{15};
// The scope of the object scans: an element or a branch.
constexpr qib_info::mtypes SCOPE{2, 5, 11};

}  // namespace

tbs_status_t attype_next_objs(qibinfo* qibh, tbs_dbid_t attype, tbs_dbid_t scope,
                              qib_cursor_h_t* cursor, int max, tbs_dbid_t* objs, int* count) {
    return qib_info::cursor_batch(
        qibh, ATTYPE_SUBSYS, "attype_next_objs", source, attype, &ATTYPE, cursor, max, objs, count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            return db_attr_type_next_objs(dbh, attype, scope, 0, token, max, objs, n);
        },
        scope, &SCOPE);
}

tbs_status_t attype_val_next_objs(qibinfo* qibh, tbs_dbid_t attype, const qib_value_t* value,
                                  tbs_dbid_t scope, int flag, qib_cursor_h_t* cursor, int max,
                                  tbs_dbid_t* objs, int* count) {
    constexpr const char* op = "attype_val_next_objs";
    // cursor_batch is not given the value, so the null test has to come before it. As the batch
    // code is not reached on this path, the called() entry and the zeroed count are made here.
    if (value == nullptr) {
        qib_info::called(ATTYPE_SUBSYS, op);
        if (count != nullptr) *count = 0;
        return qib_query::bad_args(ATTYPE_SUBSYS, op, source, __LINE__, TBS_ST_EINVAL);
    }
    return qib_info::cursor_batch(
        qibh, ATTYPE_SUBSYS, op, source, attype, &ATTYPE, cursor, max, objs, count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) {
            // The database form lives for this batch only, freed however
            // the scan ends.
            db_attr_value_t dbv{};
            // A failed conversion is no database code, so its status travels in *own beside the
            // -1.
            if ((*own = val_value_to_dbvalue(qibh, value, &dbv)) != TBS_STATUS_OK) return -1;
            const int r = db_next_attr_value_objs(dbh, attype, &dbv, scope, flag, token, max,
                                                  objs, n);
            const tbs_status_t freed = val_free_dbvalue(qibh, &dbv);
            // A failed free matters only after a scan that returned DB_OK; otherwise the scan's
            // own code is returned and the status of the free is dropped, so the earlier error
            // wins.
            if (r == DB_OK && freed != TBS_STATUS_OK) {
                *own = freed;
                return -1;
            }
            return r;
        },
        scope, &SCOPE);
}

tbs_status_t attype_next_types(qibinfo* qibh, tbs_dbid_t attype, qib_cursor_h_t* cursor, int max,
                               tbs_dbid_t* types, int* count) {
    return qib_info::cursor_batch(
        qibh, ATTYPE_SUBSYS, "attype_next_types", source, attype, &ATTYPE, cursor, max, types,
        count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            return db_attr_type_next_types(dbh, attype, token, max, types, n);
        });
}

tbs_status_t attype_attrs_exist(qibinfo* qibh, tbs_dbid_t attype, int* flag) {
    // Asks for one object at a time, since a single hit settles the answer, and passes scope 0,
    // which names no element or branch.
    return qib_info::any_in_scan(qibh, ATTYPE_SUBSYS, "attype_attrs_exist", source, flag,
                                 [&](qib_cursor_h_t* cursor, tbs_dbid_t* obj, int* n) {
                                     return attype_next_objs(qibh, attype, 0, cursor, 1, obj, n);
                                 });
}

tbs_status_t attype_lookup_feature_level_attype(qibinfo* qibh, tbs_dbid_t* attype) {
    constexpr const char* op = "attype_lookup_feature_level_attype";
    qib_info::called(ATTYPE_SUBSYS, op);
    if (attype == nullptr) return qib_query::bad_args(ATTYPE_SUBSYS, op, source, __LINE__, TBS_ST_EINVAL);
    *attype = 0;
    qib_query::frame f(qibh, ATTYPE_SUBSYS, op, source);
    tbs_dbid_t found = 0;
    tbs_status_t st = map_get_wk_obj(qibh, ATTYPE_WK_FEATURE_LEVEL, &found);
    // The well-known lookup can succeed and still yield 0; only then is the type looked up by
    // name. A result of 412, say, is used as it is.
    if (st == TBS_STATUS_OK && found == 0)
        st = map_obj_resolve_name(qibh, 15, ATTYPE_FEATURE_LEVEL_NAME, &found);
    // A database without this type is an ordinary answer: the status goes back without f.fail, and
    // *attype stays 0.
    if (st == TBS_ST_NOT_FOUND) return st;
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    *attype = found;
    return TBS_STATUS_OK;
}

// The repository-wide scans over activities, derived-object link counts,
// hyperlink arrows of every type and evil twins, and the lists of policies
// and role maps that name a principal.
#include <cstring>

#include "db/db_activity.h"
#include "db/db_meta.h"
#include "db/db_security.h"
#include "map/map_internal.h"
#include "ob_internal.h"
#include "qib/act.h"
#include "qib/map_cache.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "tbs/acl.h"
#include "tbs/status.h"

using namespace ob_internal;

namespace {

// A max of 0 is allowed and then needs no output array; a negative max is refused. The cursor and
// count pointers are required in every case, as the callers write through count even when they
// fail later.
bool bad_scan_args(const qib_cursor_h_t* cursor, int max, const void* out, const int* count) {
    return cursor == nullptr || max < 0 || (max > 0 && out == nullptr) || count == nullptr;
}

// Takes the line of the caller, so that the report names the check that failed.
tbs_status_t refuse(const char* query, int line) {
    return qib_query::bad_args(OB_SUBSYS, query, __FILE__, line, TBS_ST_EINVAL);
}

// A type of 0 with an object: the object's type takes its place.
tbs_status_t type_of_object(qibinfo* qibh, tbs_dbid_t* type, tbs_dbid_t object) {
    // A type given by the caller wins over the object's own type. With both 0 the type stays 0.
    if (*type != 0 || object == 0) return TBS_STATUS_OK;
    return map_obj_get_type(qibh, object, type);
}

// Keeps the activities of the batch that nobody is assigned to (the one
// assigned user is the well-known "no user" object 41) and whose assigned
// role the user holds; they close up at the front.
tbs_status_t keep_role_holders(qibinfo* qibh, tbs_dbid_t user, tbs_dbid_t* acts, int* count) {
    // The dbid of the "no user" object is looked up in this qib, as the index is what is well
    // known and not the dbid.
    tbs_dbid_t nobody = 0;
    tbs_status_t st = map_get_wk_obj(qibh, OB_WK_NO_USER, &nobody);
    if (st != TBS_STATUS_OK) return st;
    // The batch is filtered in place: kept never exceeds i, so no entry is overwritten before it
    // is read. If the first and third of {7, 8, 9} pass, the array starts with 7, 9 and the count
    // becomes 2. On failure *count stays as it was, though the front may already be rewritten.
    int kept = 0;
    for (int i = 0; i < *count; ++i) {
        qib_activity_info_t info{};
        st = act_get_info(qibh, acts[i], ACT_FETCH_ROLE | ACT_FETCH_USERS, STG_AREA_HEAP, &info,
                          nullptr, nullptr);
        if (st != TBS_STATUS_OK) return st;
        int holds = 0;
        // An activity with several assigned users, or with one real user, fails this test; holds
        // then stays 0 and the activity is dropped.
        if (info.n == 1 && info.dbids != nullptr && info.dbids[0] == nobody)
            st = act_user_has_role(qibh, acts[i], user, info.dbid3, 1, &holds);
        // The info is freed before the status is looked at, so a failed role test does not leak
        // its heap lists.
        act_free_info(qibh, &info);
        if (st != TBS_STATUS_OK) return st;
        if (holds) acts[kept++] = acts[i];
    }
    *count = kept;
    return TBS_STATUS_OK;
}

}  // namespace

// Fetches one batch of an ordered activity scan. The handle and the arguments are checked first,
// then ob_batch runs the callback with a database handle, the scan token and a count to fill in.
tbs_status_t ob_next_activities_by_dtsm(qibinfo* qibh, std::int32_t reverse, std::int32_t start,
                                        tbs_dbid_t state_type, tbs_dbid_t user, tbs_dbid_t state,
                                        tbs_dbid_t role, tbs_dbid_t object_type,
                                        tbs_dbid_t ancestor, std::int32_t work,
                                        qib_cursor_h_t* cursor, int max, tbs_dbid_t* acts,
                                        int* count) {
    static constexpr const char* q = "ob_next_activities_by_dtsm";
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called(q);
    if (bad_scan_args(cursor, max, acts, count)) return refuse(q, __LINE__);
    // object_type is a by-value parameter, so the type found is not passed back to the caller and
    // is looked up again on each call of the scan.
    if ((st = type_of_object(qibh, &object_type, ancestor)) != TBS_STATUS_OK) {
        *count = 0;
        return st;
    }
    return ob_batch(qibh, q, DB_AREA_OBJECTS, cursor, count,
                    [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                        return db_next_order_activities(dbh, reverse, start, state_type, user,
                                                        state, role, object_type, ancestor, work,
                                                        token, max, acts, n);
                    });
}

// Works like ob_next_activities_by_dtsm, but a nonzero role_holder adds a filter after the
// database read, which keeps the unassigned activities whose role that user holds.
tbs_status_t ob_next_activities(qibinfo* qibh, tbs_dbid_t state_type, tbs_dbid_t user,
                                tbs_dbid_t state, tbs_dbid_t role, tbs_dbid_t activity_type,
                                tbs_dbid_t container, std::int32_t work, tbs_dbid_t role_holder,
                                qib_cursor_h_t* cursor, int max, tbs_dbid_t* acts, int* count) {
    static constexpr const char* q = "ob_next_activities";
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called(q);
    if (bad_scan_args(cursor, max, acts, count)) return refuse(q, __LINE__);
    if ((st = type_of_object(qibh, &activity_type, container)) != TBS_STATUS_OK) {
        *count = 0;
        return st;
    }
    return ob_batch(qibh, q, DB_AREA_OBJECTS, cursor, count,
                    [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) {
                        const int r = db_activity_next_entries(dbh, state_type, user, state, role,
                                                               activity_type, container, work,
                                                               token, max, acts, n);
                        // The filter lowers n but leaves the token alone, so a batch may come back
                        // short, or empty, although the scan has more entries to read.
                        if (r != DB_OK || role_holder == 0) return r;
                        // The activity reads nest in this transaction.
                        *own = keep_role_holders(qibh, role_holder, acts, n);
                        // The filter's failure is a status and not a database result: the status
                        // goes out through own, and -1 tells ob_batch that the callback did not
                        // succeed.
                        return *own == TBS_STATUS_OK ? DB_OK : -1;
                    });
}

tbs_status_t ob_next_do_views(qibinfo* qibh, qib_cursor_h_t* cursor, int max, tbs_uuid_t* views,
                              int* count) {
    static constexpr const char* q = "ob_next_do_views";
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called(q);
    if (bad_scan_args(cursor, max, views, count)) return refuse(q, __LINE__);
    // The link counts lie in a database area of their own, so this scan and the next one name
    // DB_AREA_DO_LINKS where the others name DB_AREA_OBJECTS.
    return ob_batch(qibh, q, DB_AREA_DO_LINKS, cursor, count,
                    [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                        return db_do_lc_all_next_views(dbh, token, max, views, n);
                    });
}

tbs_status_t ob_next_do_oid_refs(qibinfo* qibh, std::int32_t largest, qib_cursor_h_t* cursor,
                                 int max, tbs_oid_t* dobjs, std::int32_t* totals, int* count) {
    static constexpr const char* q = "ob_next_do_oid_refs";
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called(q);
    // totals runs in parallel with dobjs, so it is required under the same condition: as soon as
    // max is above 0.
    if (bad_scan_args(cursor, max, dobjs, count) || (max > 0 && totals == nullptr))
        return refuse(q, __LINE__);
    return ob_batch(qibh, q, DB_AREA_DO_LINKS, cursor, count,
                    [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                        return db_do_lc_next_link_counts(dbh, largest, token, max, dobjs, totals,
                                                         n);
                    });
}

tbs_status_t ob_next_hlinks_of_any_hltype(qibinfo* qibh, qib_cursor_h_t* cursor, int max,
                                          tbs_dbid_t* arrows, int* count) {
    static constexpr const char* q = "ob_next_hlinks_of_any_hltype";
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called(q);
    if (bad_scan_args(cursor, max, arrows, count)) return refuse(q, __LINE__);
    return ob_batch(qibh, q, DB_AREA_OBJECTS, cursor, count,
                    [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                        // The 0 stands for the hyperlink type and asks for the arrows of every
                        // type.
                        return db_hlink_type_next_arrows(dbh, 0, token, max, arrows, n);
                    });
}

// Gives one pair of versions a call, and the caller repeats the call with the same cursor.
// *out_elem tells whether a pair came: 0 means none. This holds once the scan itself has run; a
// refusal before that leaves the outputs untouched.
tbs_status_t ob_find_evil_twins(qibinfo* qibh, tbs_dbid_t elem, qib_mtype_t mtype,
                                qib_cursor_h_t* cursor, tbs_boolean_t any_mtype,
                                tbs_dbid_t* out_elem, tbs_dbid_t* ver_a, tbs_dbid_t* ver_b,
                                tbs_dbid_t* obj_a, tbs_dbid_t* obj_b) {
    static constexpr const char* q = "ob_find_evil_twins";
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called(q);
    if (cursor == nullptr || out_elem == nullptr || ver_a == nullptr || ver_b == nullptr ||
        obj_a == nullptr || obj_b == nullptr)
        return refuse(q, __LINE__);
    std::int32_t fl = 0;
    if ((st = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) return st;
    // The level is checked before the scan starts, so a qib below it gets a message with its own
    // level and the required one, and no cursor is opened.
    if (fl < OB_EVIL_TWIN_FEATURE_LEVEL) {
        imsg_print_shared(IMSG_ERROR, OB_SUBSYS, &_ob_qib_msg_table, OB_MSG_NO_EVIL_TWIN_SEARCH,
                          static_cast<int>(fl), static_cast<int>(OB_EVIL_TWIN_FEATURE_LEVEL));
        return TBS_ST_ERROR;
    }
    // One pair at most a call: the batch holds an entry when a pair came.
    // The batch frame's count is the pair count; the caller has none.
    int pairs = 0;
    return ob_batch(qibh, q, DB_AREA_OBJECTS, cursor, &pairs,
                    [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                        *out_elem = 0;
                        // *out_elem is cleared just before this call, so a value left from the
                        // caller's previous pair cannot be taken for a new one.
                        const int r = db_ns_find_evil_twins(dbh, elem, mtype, token, any_mtype,
                                                            out_elem, ver_a, ver_b, obj_a, obj_b);
                        *n = r == DB_OK && *out_elem != 0 ? 1 : 0;
                        return r;
                    });
}

// Returns the whole list in one call, without a cursor. *list and *count are cleared early and set
// only after the frame has ended well, so a later failure leaves null and 0.
tbs_status_t ob_next_acl_objs_prin_visible(qibinfo* qibh, qib_mtype_t mtype,
                                           const char* principal, stg_area area,
                                           tbs_dbid_t** list, int* count) {
    static constexpr const char* q = "ob_next_acl_objs_prin_visible";
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called(q);
    if (principal == nullptr || list == nullptr || count == nullptr) return refuse(q, __LINE__);
    *list = nullptr;
    *count = 0;
    std::int32_t fl = 0;
    // The meta-type and the caller's credentials are settled before the frame starts, so these
    // failures can return directly. Once f.start has succeeded, a way out has to go through
    // f.fail, f.fail_db or f.end.
    if ((st = check_mtype(qibh, mtype, &fl)) != TBS_STATUS_OK) return st;
    credutl_whole_credentials_t whole{};
    if ((st = map_internal::caller_whole(&whole)) != TBS_STATUS_OK) return st;
    frame f(qibh, q);
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    // The privileged local user in recovery mode sees every object.
    const std::uint32_t check = map_is_privileged_local_in_recovery(qibh) ? 0 : 1;
    tbs_sid_acl_id_t id{};
    if ((st = tbs_sid_acl_utl_id_from_str(principal, &id)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // Other meta-types are not an error: the call succeeds with a null list and a count of 0.
    if (mtype != OB_MTYPE_POLICY && mtype != OB_MTYPE_ROLEMAP) return f.end(__LINE__);
    const bool policies = mtype == OB_MTYPE_POLICY;
    tbs_dbid_t* got = nullptr;
    std::uint32_t n = 0;
    // Two readers are passed, one for whole credentials and one for SID credentials. They must ask
    // the same question and fill the same got and n, so a change to one belongs in the other as
    // well.
    const int r = map_internal::cred_read(
        qibh, &whole,
        [&](const credutl_whole_credentials_t* w) {
            return policies ? db_security_principal_get_policies_whole(f.dbh(), id, w,
                                                                       OB_PERM_VISIBLE, check,
                                                                       &got, &n)
                            : db_security_principal_get_rolemaps_whole(f.dbh(), id, w,
                                                                       OB_PERM_VISIBLE, check,
                                                                       &got, &n);
        },
        [&](const credutl_sid_credentials_t* c) {
            return policies ? db_security_principal_get_policies(f.dbh(), id, c, OB_PERM_VISIBLE,
                                                                 check, &got, &n)
                            : db_security_principal_get_rolemaps(f.dbh(), id, c, OB_PERM_VISIBLE,
                                                                 check, &got, &n);
        });
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // The database layer's list is handed out as it is for the heap. For another area its n dbids
    // are copied there, for example 3 * sizeof(tbs_dbid_t) bytes for three, and the first list is
    // freed.
    if (area != STG_AREA_HEAP && n > 0) {
        const auto bytes = static_cast<std::uint32_t>(n * sizeof(tbs_dbid_t));
        auto* copy = static_cast<tbs_dbid_t*>(stg_alloc(area, bytes));
        if (copy == nullptr) {
            // The list is freed while the frame is still open, as the call needs its database
            // handle; f.fail comes after it.
            db_security_principal_free_list(f.dbh(), got);
            return f.fail(TBS_ST_ENOMEM, __LINE__);
        }
        std::memcpy(copy, got, bytes);
        db_security_principal_free_list(f.dbh(), got);
        got = copy;
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        // The caller will not see the list, so a heap one is freed here. A copy in another area is
        // left to that area.
        if (area == STG_AREA_HEAP) stg_free(got);
        return st;
    }
    *list = got;
    *count = static_cast<int>(n);
    return TBS_STATUS_OK;
}

tbs_status_t ob_free_acl_objs_prin(qibinfo* qibh, tbs_dbid_t* list) {
    // A null list is refused and not ignored. Since a successful query can give a null list, the
    // caller should test it before calling this.
    if (qibh == nullptr || list == nullptr) return refuse("ob_free_acl_objs_prin", __LINE__);
    stg_free(list);
    return TBS_STATUS_OK;
}

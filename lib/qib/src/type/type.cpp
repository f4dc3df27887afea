// Read queries on type objects: occurs, manager name, instances,
// supertypes, subtypes, root, trigger-type references, attribute types,
// lookup by name, master kind and globalness.
#include "qib/type.h"

#include <cstring>

#include "db/db_meta.h"
#include "db/db_obj.h"
#include "qib/limits.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_msgs.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/typeinfo.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "type_internal.h"

using namespace type_internal;

// Meta-types of type objects.
bool type_is_type_mtype(qib_mtype_t m) {
    // Meta-types outside this set, such as 19 or 28, make check_type and type_lookup answer
    // not_supported, so a new kind of type has to be added here before those queries accept it.
    return (m >= 13 && m <= 18) || m == 20 || m == 27 || m == 29 || m == 43 || m == 44;
}

// A subset of type_is_type_mtype. type_get_master_kind reads the shared flag just for these; for
// other meta-types it reports TYPE_MASTER_NA.
bool type_is_master_kind_mtype(qib_mtype_t m) {
    return m == 15 || m == 16 || m == 20 || m == 27 || m == 29;
}

namespace type_internal {

// Logs the message and hands back TBS_ST_ERROR, so a caller can log and abort its frame in one
// expression, as in f.fail(unexpected(__LINE__), __LINE__). The line is passed in so that the log
// names the caller's position.
tbs_status_t unexpected(int line) {
    tbs_log_int_error(TYPE_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, source, line,
                      nullptr);
    return TBS_ST_ERROR;
}

// Validates that an id names a type. Unless always is set, the check runs only while the subsystem
// is traced at level 1; otherwise it returns OK without reading anything, and a wrong id surfaces
// from the caller's own database read. Callers that go on to use the meta-type to steer a scan
// pass always.
tbs_status_t check_type(qibinfo* qibh, tbs_dbid_t type, const char* query, int line, bool always) {
    if (!always && !qib_query::tracing(TYPE_SUBSYS, 1)) return TBS_STATUS_OK;
    if (type == 0) return bad_args(query, line, TBS_ST_ERROR);
    qib_mtype_t m = 0;
    const tbs_status_t st = map_obj_get_mtype(qibh, type, &m);
    if (st != TBS_STATUS_OK) return st;
    if (!type_is_type_mtype(m))
        return qib_query::not_supported(TYPE_SUBSYS, query, m, source, line);
    return TBS_STATUS_OK;
}

}  // namespace type_internal

namespace {

// Objects a scan of the subtypes and the trigger types reads per batch.
constexpr int scan_batch = 8;

// Looks at the cursor's address, not its value: a null *cursor is legal and is how type_objs_exist
// begins a scan.
bool bad_scan(qib_cursor_h_t* cursor, int max, const void* out, const int* count) {
    return cursor == nullptr || max < 1 || out == nullptr || count == nullptr;
}

// The meta-types whose objects a trigger type may name.
bool trtype_target(qib_mtype_t m) {
    // Wider than type_is_type_mtype: it takes in each meta-type accepted there and adds 2, 5, 28,
    // 33, 35 to 39, 41 and 42. 19, 34 and 40 are among those refused.
    return m == 2 || m == 5 || (m >= 13 && m <= 18) || m == 20 || (m >= 27 && m <= 29) || m == 33 ||
           (m >= 35 && m <= 39) || (m >= 41 && m <= 44);
}

// A batch scan of the type's lists under the cursor protocol in this
// module's frame, the type checked (traced) inside the batch's transaction.
template <class Next>
tbs_status_t type_scan(qibinfo* qibh, const char* query, tbs_dbid_t type, qib_cursor_h_t* cursor,
                       int max, tbs_dbid_t* out, int* count, Next next) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called(query);
    // Arguments are tested before ob_batch_in is entered, so a bad call returns with no batch
    // begun.
    if (bad_scan(cursor, max, out, count)) return bad_args(query, __LINE__);
    return ob_batch_in(qibh, TYPE_SUBSYS, source, query, DB_AREA_OBJECTS, cursor, count,
                       [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t* own) {
                           // A zero token means the first batch, so the type is checked once per
                           // scan and not again when a later call resumes it. On failure the
                           // status travels in *own, and -1 is returned in place of a database
                           // result.
                           if (*token == 0 &&
                               (*own = check_type(qibh, type, query, __LINE__)) != TBS_STATUS_OK)
                               return -1;
                           return next(dbh, token, max, out, n);
                       });
}

// The callback gets an object id and a stop flag and returns a status. It raises the flag once its
// answer is settled, as type_has_subtype does; type_get_subtypes leaves the flag alone because it
// needs the whole list.
template <class One>
tbs_status_t scan_mtype(qibinfo* qibh, qib_mtype_t mtype, One one) {
    return scan_objs<scan_batch>(qibh, mtype, one);
}

}  // namespace

// ---- One type ------------------------------------------------------------------------

tbs_status_t type_get_occurs(qibinfo* qibh, tbs_dbid_t type, qib_occurs_t* occurs) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("type_get_occurs");
    if (occurs == nullptr) return bad_args("type_get_occurs", __LINE__);
    *occurs = 0;
    // Once start succeeds, errors leave through fail or fail_db and success through end, so the
    // transaction is closed on each path.
    frame f(qibh, "type_get_occurs");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    if ((st = check_type(qibh, type, "type_get_occurs", __LINE__)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    std::int32_t info1 = 0, info2 = 0;
    char name[TYPE_NAME_MAX];
    // The name comes back from the same call as the occurs value and is dropped here; the buffer
    // exists just to satisfy the call.
    const int r = db_type_get_info(f.dbh(), type, &info1, &info2, sizeof name, name);
    // A manager name cut to the buffer does not touch the occurs value.
    if (r != DB_OK && r != 14) return f.fail_db(r, __LINE__);
    // The result is stored only after the frame has ended well, so a caller that gets an error
    // still sees 0.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *occurs = info1;
    return TBS_STATUS_OK;
}

tbs_status_t type_get_mgr_name(qibinfo* qibh, tbs_dbid_t type, int size, char* buf) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("type_get_mgr_name");
    if (size < 1 || buf == nullptr) return bad_args("type_get_mgr_name", __LINE__);
    buf[0] = '\0';
    frame f(qibh, "type_get_mgr_name");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    std::int32_t info1 = 0, info2 = 0;
    const int r = db_type_get_info(f.dbh(), type, &info1, &info2, size, buf);
    // Unlike in type_get_occurs, result 14 is a failure here, since the name is the answer. The
    // buffer is emptied first so that a cut name can't be taken for a whole one.
    if (r == 14) {
        buf[0] = '\0';
        tbs_log_int_error(TYPE_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, source,
                          __LINE__, nullptr);
        return f.fail(TBS_ST_ENAMETOOLONG, __LINE__);
    }
    if (r != DB_OK) {
        buf[0] = '\0';
        return f.fail_db(r, __LINE__);
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    // A type without a manager name is no database error: the frame has already ended normally,
    // and the empty string is turned into TBS_ST_NOT_FOUND at this point.
    return buf[0] == '\0' ? TBS_ST_NOT_FOUND : TBS_STATUS_OK;
}

tbs_status_t type_next_objs(qibinfo* qibh, tbs_dbid_t type, qib_cursor_h_t* cursor, int max,
                            tbs_dbid_t* objs, int* count) {
    return type_scan(qibh, "type_next_objs", type, cursor, max, objs, count,
                     [&](db_handle* dbh, std::uint32_t* token, int m, tbs_dbid_t* out, int* n) {
                         return db_type_next_objs(dbh, type, token, m, out, n);
                     });
}

tbs_status_t type_objs_exist(qibinfo* qibh, tbs_dbid_t type, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("type_objs_exist");
    if (flag == nullptr) return bad_args("type_objs_exist", __LINE__);
    *flag = 0;
    frame f(qibh, "type_objs_exist");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_cursor_h_t cursor = nullptr;
    do {
        // One object per batch is enough, because the question is only whether there is one.
        tbs_dbid_t one = 0;
        int n = 0;
        // The batches run inside this query's frame. On failure the cursor is closed before the
        // frame is failed, as no later call will resume the scan.
        if ((st = type_next_objs(qibh, type, &cursor, 1, &one, &n)) != TBS_STATUS_OK) {
            ob_cursor_close(qibh, &cursor);
            return f.fail(st, __LINE__);
        }
        if (cursor != nullptr && n > 0) {
            *flag = 1;
            // The loop condition tests the cursor, so leaving after a hit depends on this close
            // resetting it to null.
            ob_cursor_close(qibh, &cursor);
        }
    } while (cursor != nullptr);
    return f.end(__LINE__);
}

tbs_status_t type_next_supertypes(qibinfo* qibh, tbs_dbid_t type, qib_cursor_h_t* cursor, int max,
                                  tbs_dbid_t* supertypes, int* count) {
    return type_scan(qibh, "type_next_supertypes", type, cursor, max, supertypes, count,
                     [&](db_handle* dbh, std::uint32_t* token, int m, tbs_dbid_t* out, int* n) {
                         return db_type_next_supertypes(dbh, type, token, m, out, n);
                     });
}

tbs_status_t type_next_attr_types(qibinfo* qibh, tbs_dbid_t type, qib_cursor_h_t* cursor, int max,
                                  tbs_dbid_t* attr_types, int* count) {
    return type_scan(qibh, "type_next_attr_types", type, cursor, max, attr_types, count,
                     [&](db_handle* dbh, std::uint32_t* token, int m, tbs_dbid_t* out, int* n) {
                         return db_type_next_attr_types(dbh, type, token, m, out, n);
                     });
}

tbs_status_t type_get_subtypes(qibinfo* qibh, tbs_dbid_t type, stg_area area, int* count,
                               tbs_dbid_t** array) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("type_get_subtypes");
    if (count == nullptr || array == nullptr || area == STG_AREA_NULL)
        return bad_args("type_get_subtypes", __LINE__);
    *count = 0;
    *array = nullptr;
    frame f(qibh, "type_get_subtypes");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    // The check is forced even without tracing, because the meta-type read next decides which
    // objects are scanned.
    if ((st = check_type(qibh, type, "type_get_subtypes", __LINE__, true)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    qib_mtype_t mtype = 0;
    if ((st = map_obj_get_mtype(qibh, type, &mtype)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    void* elems = stg_array_create(area, sizeof(tbs_dbid_t), 3);
    if (elems == nullptr) return f.fail(TBS_ST_ENOMEM, __LINE__);
    int n = 0;
    // There is no downward lookup here: each object of the same meta-type is a candidate, and its
    // supertypes are walked upward in search of the type. The cost therefore grows with the number
    // of such objects times the depth of their chains.
    st = scan_mtype(qibh, mtype, [&](tbs_dbid_t obj, bool*) {
        // The type is not listed among its own subtypes.
        if (obj == type) return TBS_STATUS_OK;
        bool below = false;
        // Returning true ends the walk at the match. With C below B below A, asking for A finds B
        // in one step and C in two, so indirect subtypes are listed too.
        tbs_status_t s = walk_up(qibh, obj, [&](tbs_dbid_t up) { return below = (up == type); });
        // For an object that is not below the type, s is OK here, and returning it simply moves
        // the scan on.
        if (s != TBS_STATUS_OK || !below) return s;
        // The array is passed by address because storing may move it as it grows; elems must be
        // used afresh after each store.
        if (stg_array_store(&elems, static_cast<std::uint32_t>(n), &obj) != 0) return TBS_ST_ENOMEM;
        ++n;
        return TBS_STATUS_OK;
    });
    if (st != TBS_STATUS_OK) {
        // Only a heap array is released here; in another area the memory stays with that area.
        if (area == STG_AREA_HEAP) stg_array_free(elems);
        return f.fail(st, __LINE__);
    }
    // The caller receives the array only on success, so a failed end must release it too, or a
    // heap array would leak.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        if (area == STG_AREA_HEAP) stg_array_free(elems);
        return st;
    }
    *count = n;
    *array = static_cast<tbs_dbid_t*>(elems);
    return TBS_STATUS_OK;
}

tbs_status_t type_has_subtype(qibinfo* qibh, tbs_dbid_t type, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("type_has_subtype");
    if (flag == nullptr) return bad_args("type_has_subtype", __LINE__);
    *flag = 0;
    frame f(qibh, "type_has_subtype");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_mtype_t mtype = 0;
    if ((st = check_type(qibh, type, "type_has_subtype", __LINE__, true)) != TBS_STATUS_OK ||
        (st = map_obj_get_mtype(qibh, type, &mtype)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    bool hit = false;
    st = scan_mtype(qibh, mtype, [&](tbs_dbid_t obj, bool* stop) {
        tbs_dbid_t up = 0;
        // One step up is enough here, unlike in type_get_subtypes: if C is below B and B below A,
        // then B already names A directly.
        const tbs_status_t s = type_get_supertype(qibh, obj, &up);
        if (s == TBS_STATUS_OK && up == type) hit = *stop = true;
        return s;
    });
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = hit ? 1 : 0;
    return TBS_STATUS_OK;
}

tbs_status_t type_refd_by_trtype(qibinfo* qibh, tbs_dbid_t obj, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("type_refd_by_trtype");
    if (flag == nullptr) return bad_args("type_refd_by_trtype", __LINE__);
    *flag = 0;
    frame f(qibh, "type_refd_by_trtype");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    // This test sits inside the frame, so the status has to pass through fail rather than be
    // returned directly.
    if (obj == 0) return f.fail(bad_args("type_refd_by_trtype", __LINE__, TBS_ST_ERROR), __LINE__);
    qib_mtype_t mtype = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &mtype)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (!trtype_target(mtype))
        return f.fail(
            qib_query::not_supported(TYPE_SUBSYS, "type_refd_by_trtype", mtype, source, __LINE__),
            __LINE__);
    bool hit = false;
    // The search runs from the other side: each object of meta-type 17 is read and its
    // restrictions are compared with obj, until one matches.
    st = scan_mtype(qibh, 17, [&](tbs_dbid_t trtype, bool* stop) {
        qib_trtype_info_t info{};
        const tbs_status_t s = trtype_get_info(qibh, trtype, STG_AREA_HEAP, &info);
        if (s != TBS_STATUS_OK) return s;
        // The loop has no break after a match, so control always reaches the free below. A null
        // restrictions array counts as no restrictions.
        for (std::int32_t i = 0; i < info.n_restrictions && info.restrictions != nullptr; ++i)
            if (info.restrictions[i].dbid == obj) *stop = true;
        trtype_free_info(&info);
        // The stop flag belongs to the scan, so the answer is copied to hit, which outlives it.
        hit = hit || *stop;
        return TBS_STATUS_OK;
    });
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = hit ? 1 : 0;
    return TBS_STATUS_OK;
}

tbs_status_t type_get_master_kind(qibinfo* qibh, tbs_dbid_t type, std::uint32_t* kind) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("type_get_master_kind");
    if (kind == nullptr) return bad_args("type_get_master_kind", __LINE__);
    *kind = TYPE_MASTER_NA;
    frame f(qibh, "type_get_master_kind");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_mtype_t mtype = 0;
    if ((st = map_obj_get_mtype(qibh, type, &mtype)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    std::uint32_t got = TYPE_MASTER_NA;
    // Other meta-types are not an error: 17, for example, gives OK with TYPE_MASTER_NA. For 15, a
    // clear shared flag gives TYPE_MASTER_UNSHARED and a set one TYPE_MASTER_SHARED.
    if (type_is_master_kind_mtype(mtype)) {
        int shared = 0;
        if ((st = obj_get_flag(qibh, type, TYPE_FLAG_SHARED, &shared)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        got = shared ? TYPE_MASTER_SHARED : TYPE_MASTER_UNSHARED;
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *kind = got;
    return TBS_STATUS_OK;
}

tbs_status_t type_get_globalness(qibinfo* qibh, tbs_dbid_t type, std::uint32_t* globalness) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("type_get_globalness");
    if (globalness == nullptr) return bad_args("type_get_globalness", __LINE__);
    *globalness = TYPE_ORDINARY;
    frame f(qibh, "type_get_globalness");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    if ((st = check_type(qibh, type, "type_get_globalness", __LINE__)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    std::uint32_t flags = 0;
    // Globalness is not stored as a value of its own but derived by globalness_of from the
    // object's flag word, once the frame has ended. On failure the caller keeps TYPE_ORDINARY, so
    // the status must be tested before the value is used.
    if ((st = map_obj_get_flags(qibh, type, &flags)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *globalness = globalness_of(flags);
    return TBS_STATUS_OK;
}

// The supertype chain of a type (its one supertype, its root, whether a
// candidate lies above it) and the lookup of a type by name: the queries
// the object-information modules call, on their own so that what calls
// them can stand them in.
#include "db/db_obj.h"
#include "qib/limits.h"
#include "qib/map_cache.h"
#include "qib/obj.h"
#include "qib/type.h"
#include "tbs/status.h"
#include "type_internal.h"

using namespace type_internal;

namespace {

// The one supertype of the type (0 for none) in the frame's transaction, in
// batches of at most 2 with the traced type check per batch.  A failure
// goes through the frame's tail (the frame then aborted) and is returned;
// a second supertype is "Unexpected error." and 1001.
tbs_status_t one_supertype(qibinfo* qibh, frame& f, const char* query, tbs_dbid_t type,
                           tbs_dbid_t* supertype) {
    *supertype = 0;
    std::uint32_t token = 0;
    tbs_dbid_t got[2] = {0, 0};
    int total = 0;
    do {
        const tbs_status_t st = check_type(qibh, type, query, __LINE__);
        if (st != TBS_STATUS_OK) {
            db_cursor_close(f.dbh(), &token);
            return f.fail(st, __LINE__);
        }
        tbs_dbid_t batch[2];
        int n = 0;
        const int r = db_type_next_supertypes(f.dbh(), type, &token, 2, batch, &n);
        if (r != DB_OK) {
            db_cursor_close(f.dbh(), &token);
            return f.fail_db(r, __LINE__);
        }
        for (int i = 0; i < n && total < 2; ++i) got[total++] = batch[i];
        if (total == 2 || n > 2) {
            // A type has one supertype at most.
            db_cursor_close(f.dbh(), &token);
            return f.fail(unexpected(__LINE__), __LINE__);
        }
    } while (token != 0);
    *supertype = got[0];
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t type_get_supertype(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t* supertype) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("type_get_supertype");
    if (supertype == nullptr) return bad_args("type_get_supertype", __LINE__);
    *supertype = 0;
    frame f(qibh, "type_get_supertype");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    tbs_dbid_t up = 0;
    if ((st = one_supertype(qibh, f, "type_get_supertype", type, &up)) != TBS_STATUS_OK) return st;
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *supertype = up;
    return TBS_STATUS_OK;
}

// The walk reads each step in this query's own transaction, and stops
// after QIB_LINK_WALK_MAX steps as every supertype walk does.
tbs_status_t type_get_root_type(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t* root) {
    if (qibh == nullptr || type == 0 || root == nullptr) {
        if (root != nullptr) *root = 0;
        return bad_args("type_get_root_type", __LINE__);
    }
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("type_get_root_type");
    *root = 0;
    frame f(qibh, "type_get_root_type");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    tbs_dbid_t top = type;
    for (std::uint32_t step = 0;; ++step) {
        tbs_dbid_t up = 0;
        if ((st = one_supertype(qibh, f, "type_get_root_type", top, &up)) != TBS_STATUS_OK)
            return st;
        if (up == 0) break;
        if (step == QIB_LINK_WALK_MAX) return f.fail(unexpected(__LINE__), __LINE__);
        top = up;
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *root = top;
    return TBS_STATUS_OK;
}

tbs_status_t type_has_supertype(qibinfo* qibh, tbs_dbid_t type, tbs_dbid_t candidate, int* flag) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (flag == nullptr) return bad_args("type_has_supertype", __LINE__);
    *flag = 0;
    return walk_up(qibh, type, [&](tbs_dbid_t up) {
        if (up == candidate) *flag = 1;
        return up == candidate;
    });
}

tbs_status_t type_lookup(qibinfo* qibh, qib_mtype_t mtype, const char* name, int refuse_obsolete,
                         tbs_dbid_t* type) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("type_lookup");
    if (name == nullptr || type == nullptr) return bad_args("type_lookup", __LINE__);
    *type = 0;
    frame f(qibh, "type_lookup");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    if (!type_is_type_mtype(mtype))
        return f.fail(qib_query::not_supported(TYPE_SUBSYS, "type_lookup", mtype, source, __LINE__),
                      __LINE__);
    tbs_dbid_t found = 0;
    st = map_obj_resolve_name(qibh, mtype, name, &found);
    if (st == TBS_ST_NOT_FOUND) {
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        return TBS_ST_NOT_FOUND;
    }
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (refuse_obsolete) {
        int obsolete = 0;
        if ((st = obj_get_obsolete(qibh, found, &obsolete)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        if (obsolete) {
            imsg_print_shared(IMSG_ERROR, TYPE_SUBSYS, &_type_qib_msg_table, TYPE_MSG_OBSOLETE,
                              name);
            return f.fail(TBS_ST_ERROR, __LINE__);
        }
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *type = found;
    return TBS_STATUS_OK;
}

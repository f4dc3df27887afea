// Collecting the objects whose locks matter for an operation on an object,
// and those of the role map that controls it.
#include "qib/elem.h"
#include "qib/map_cache.h"
#include "qib/map_perm.h"
#include "qib/obj.h"
#include "qib/obj_access.h"
#include "qib/utl_lock.h"
#include "qib/ver.h"
#include "tbs/status.h"

namespace {

// Fills the process-wide lock-object list by way of acc_add_lock_obj. One entry point puts in the
// qib object, then goes from the given object to the types, element, branch and pool tied to it,
// and adds the object itself last if its kind counts. The other picks a role map and hands it to
// that same walk as the object. Neither empties the list first, so entries add up until
// acc_empty_lock_objs is called, and a failing look-up returns at once with the earlier entries
// still in the list.
constexpr int WK_QIB_OBJECT = 1;
constexpr int WK_DEFAULT_ROLEMAP = 81;
constexpr std::int32_t ROLEMAP_FEATURE_LEVEL = 8;
constexpr qib_mtype_t MT_DIR_ELEM = 2;
constexpr int POOL_SOURCE = 1;

bool is_version(qib_mtype_t m) {
    return m == 3 || m == 6 || m == 8;
}

// Kinds whose objects are typed by a type whose lock counts.
bool lock_typed(qib_mtype_t m) {
    return m == 2 || m == 5 || m == 10 || m == 11 || m == 24 || m == 28 || m == 30;
}

// Kinds whose own lock counts: not tree elements, symbolic links, derived
// objects, hyperlinks, view-private and view-database objects, replicas and
// timelines.
bool lockable(qib_mtype_t m) {
    return m == 1 || m == 2 || m == 3 || m == 5 || m == 6 || m == 8 || (m >= 11 && m <= 18) ||
           m == 20 || (m >= 27 && m <= 39) || (m >= 41 && m <= 44);
}

// Kinds that carry a role map of their own.
bool has_rolemap(qib_mtype_t m) {
    return m == 1 || m == 2 || m == 5 || m == 43 || m == 44;
}

tbs_status_t add_type_of(qibinfo* qibh, tbs_dbid_t obj) {
    tbs_dbid_t type = 0;
    const tbs_status_t st = map_obj_get_type(qibh, obj, &type);
    if (st != TBS_STATUS_OK) return st;
    // A type of 0 stands for no type and adds nothing; a type already in the list is dropped
    // there.
    return type != 0 ? acc_add_lock_obj(type) : TBS_STATUS_OK;
}

}  // namespace

tbs_status_t acc_collect_lock_objs(qibinfo* qibh, tbs_dbid_t obj, int include_pool) {
    tbs_dbid_t qib_obj = 0;
    tbs_status_t st = map_get_wk_obj(qibh, WK_QIB_OBJECT, &qib_obj);
    if (st != TBS_STATUS_OK || (st = acc_add_lock_obj(qib_obj)) != TBS_STATUS_OK) return st;
    // With no object, the qib object alone is collected; acc_collect_controlling_rolemap_locks
    // relies on this when it passes 0.
    if (obj == 0) return TBS_STATUS_OK;
    qib_mtype_t mtype = 0;
    tbs_dbid_t elem = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &mtype)) != TBS_STATUS_OK ||
        (st = obj_get_elem(qibh, obj, &elem)) != TBS_STATUS_OK)
        return st;
    // For kind 8 the order is element type, branch type, element, branch. Kind 11 skips the branch
    // steps, and its own type follows below because lock_typed also holds for 11.
    if (is_version(mtype) || mtype == 11) {
        if (elem != 0 && (st = add_type_of(qibh, elem)) != TBS_STATUS_OK) return st;
        if (is_version(mtype)) {
            tbs_dbid_t branch = 0;
            if ((st = ver_get_branch(qibh, obj, &branch)) != TBS_STATUS_OK ||
                (st = add_type_of(qibh, branch)) != TBS_STATUS_OK)
                return st;
            if (elem != 0 && (st = acc_add_lock_obj(elem)) != TBS_STATUS_OK) return st;
            if ((st = acc_add_lock_obj(branch)) != TBS_STATUS_OK) return st;
        } else if (elem != 0 && (st = acc_add_lock_obj(elem)) != TBS_STATUS_OK) {
            return st;
        }
    }
    if (lock_typed(mtype) && (st = add_type_of(qibh, obj)) != TBS_STATUS_OK) return st;
    if (include_pool && elem != 0) {
        qib_mtype_t emtype = 0;
        if ((st = map_obj_get_mtype(qibh, elem, &emtype)) != TBS_STATUS_OK) return st;
        // elem_get_pool is asked only about elements of kinds other than 2.
        if (emtype != MT_DIR_ELEM) {
            tbs_dbid_t pool = 0;
            if ((st = elem_get_pool(qibh, elem, POOL_SOURCE, &pool)) != TBS_STATUS_OK) return st;
            if (pool != 0 && (st = acc_add_lock_obj(pool)) != TBS_STATUS_OK) return st;
        }
    }
    if (lockable(mtype)) return acc_add_lock_obj(obj);
    return TBS_STATUS_OK;
}

tbs_status_t acc_collect_controlling_rolemap_locks(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype,
                                                   tbs_dbid_t rolemap, int include_pool) {
    std::int32_t level = 0;
    tbs_status_t st = map_get_feature_level(qibh, &level);
    if (st != TBS_STATUS_OK) return st;
    if (level < ROLEMAP_FEATURE_LEVEL) return acc_collect_lock_objs(qibh, 0, include_pool);
    // The rolemap argument counts only when obj is 0. An object of kind 5 is asked for its own
    // map; for kind 3, rm stays 0 and the default map is taken below.
    tbs_dbid_t rm = obj == 0 ? rolemap : 0;
    if (obj != 0 && has_rolemap(mtype) &&
        (st = obj_get_rolemap(qibh, obj, 1, 0, 0, &rm)) != TBS_STATUS_OK)
        return st;
    if (rm == 0 && (st = map_get_wk_obj(qibh, WK_DEFAULT_ROLEMAP, &rm)) != TBS_STATUS_OK) return st;
    return acc_collect_lock_objs(qibh, rm, include_pool);
}

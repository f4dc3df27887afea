// Mastership of objects in a replicated qib, the change of mastership, and
// the refusals that depend on what an object is: local instances of global
// types, predefined objects, and renaming a baseline whose label type is
// mastered elsewhere.
#include "map/map_internal.h"
#include <cstdio>

#include "ks/imsg.h"
#include "qib/acc.h"
#include "qib/acc_master.h"
#include "qib/acc_msgs.h"
#include "qib/hlink.h"
#include "qib/lbtype.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/obj_hlink.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/obj_master.h"
#include "qib/type.h"
#include "qib/utl.h"
#include "qib/utl_lock.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "qib/map_msgs.h"
#include "tbs/status.h"

namespace {

// Decides whether this replica may change an object, whether its mastership may move, and whether
// the object's kind forbids the operation. acc_check_master is the core: it compares the object's
// master with this replica and on a mismatch prints an explanation. acc_check_chmaster_int builds
// on it, adding locks and then either the ACL or caller classes. The remaining checks look at
// globalness, at predefined objects and at label types mastered elsewhere. Refusals come back as a
// status, in many cases after a message to the caller.
constexpr qib_op_t OP_CHMASTER = 49, OP_RENAME = 66;
constexpr int WK_THIS_REPLICA = 21;
constexpr int WK_BASELINE_HLTYPE = 69;
constexpr qib_mtype_t MT_REPLICA = 24;
constexpr std::uint32_t GLOBALNESS_LOCAL = 2;

// Meta-types for which acc_check_chmaster_int asks the object's own ACL.
bool own_acl(qib_mtype_t m) {
    return m == 1 || m == 2 || m == 5 || m == 43 || m == 44;
}
// Meta-types for which the qib's ACL is asked in place of the object's.
bool qib_acl(qib_mtype_t m) {
    return m == 3 || m == 6 || m == 8 || m == MT_REPLICA;
}

// Falls back to "?" so that the messages are not given a null string.
const char* mtype_text(qib_mtype_t m) {
    const char* t = utl_mtype_to_str(m);
    return t != nullptr ? t : "?";
}

tbs_status_t replica_flag(qibinfo* qibh, tbs_dbid_t replica, std::uint32_t bit, int* set) {
    return obj_get_flag(qibh, replica, bit, set);
}

// The explanation of a refusal for want of mastership; 1001.
tbs_status_t explain(qibinfo* qibh, tbs_dbid_t obj, qib_op_t op, tbs_dbid_t self,
                     tbs_dbid_t master) {
    char self_name[ACC_REPLICA_NAME_MAX] = "";
    char master_name[ACC_REPLICA_NAME_MAX] = "";
    qib_mtype_t mtype = 0;
    tbs_status_t st = TBS_STATUS_OK;
    // If one of these lookups fails, its status is returned and no explanation is printed.
    if ((st = map_obj_get_name(qibh, self, sizeof self_name, self_name)) != TBS_STATUS_OK ||
        (st = map_obj_get_name(qibh, master, sizeof master_name, master_name)) != TBS_STATUS_OK ||
        (st = map_obj_get_mtype(qibh, obj, &mtype)) != TBS_STATUS_OK)
        return st;
    char name[ACC_LOCK_NAME_MAX] = "";
    // A name that cannot be had does not stop the explanation; "?" stands in for it.
    if (acc_obj_refusal_name(qibh, obj, mtype, sizeof name, name) != TBS_STATUS_OK)
        std::snprintf(name, sizeof name, "?");
    const char* qib = map_get_any_qib_name(qibh);
    imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_MASTER_UNABLE, acc_op_long_text(op),
               self_name, qib != nullptr ? qib : "?");
    // An empty name selects the message that gives only the meta-type and the master.
    if (name[0] != '\0')
        imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_MASTER_OF_NAMED, mtype_text(mtype),
                   name, master_name);
    else
        imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_MASTER_OF, mtype_text(mtype),
                   master_name);
    return TBS_ST_ERROR;
}

}  // namespace

// A master of 0 asks for the object's master to be looked up; a caller that already knows it
// passes it and saves the lookup. Success means that this replica is the master, that the qib is
// replaying, or that the master is being deleted while mastership is changed.
tbs_status_t acc_check_master(qibinfo* qibh, tbs_dbid_t obj, qib_op_t op, tbs_dbid_t master) {
    if (obj == 0) {
        tbs_log_int_error(ACC_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, __FILE__,
                          __LINE__, nullptr);
        return TBS_ST_EINVAL;
    }
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (map_is_replaying(qibh)) return TBS_STATUS_OK;
    if (master == 0 && (st = obj_get_master(qibh, obj, 0, &master)) != TBS_STATUS_OK) return st;
    tbs_dbid_t self = 0;
    if ((st = map_get_wk_obj(qibh, WK_THIS_REPLICA, &self)) != TBS_STATUS_OK) return st;
    if (master == self) return TBS_STATUS_OK;
    // Mastership can be taken from a replica that is being deleted, although it is not this one.
    // Under any other operation the same object is refused.
    if (op == OP_CHMASTER) {
        int deleting = 0;
        if ((st = replica_flag(qibh, master, ACC_REPLICA_DELETING, &deleting)) != TBS_STATUS_OK)
            return st;
        if (deleting) return TBS_STATUS_OK;
    }
    return explain(qibh, obj, op, self, master);
}

tbs_status_t acc_check_chmaster(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t new_master) {
    return acc_check_chmaster_int(qibh, obj, new_master, 0);
}

tbs_status_t acc_check_chmaster_int(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t new_master,
                                    int skip_in_process) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    credutl_whole_credentials_t creds{};
    // The credentials are fetched before the object is looked at, and whatever the failure, it is
    // reported as TBS_ST_ERROR.
    if (map_internal::caller_whole(&creds) != TBS_STATUS_OK) return TBS_ST_ERROR;
    qib_mtype_t mtype = 0;
    tbs_dbid_t elem = 0, master = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &mtype)) != TBS_STATUS_OK ||
        (st = obj_get_elem(qibh, obj, &elem)) != TBS_STATUS_OK ||
        (st = obj_get_master(qibh, obj, 0, &master)) != TBS_STATUS_OK)
        return st;
    int deleting = 0;
    if ((st = replica_flag(qibh, master, ACC_REPLICA_DELETING, &deleting)) != TBS_STATUS_OK)
        return st;
    // When the present master is being deleted, both mastership and locks are skipped, but the
    // permission tests below still apply.
    if (!deleting) {
        if ((st = acc_check_master(qibh, obj, OP_CHMASTER, master)) != TBS_STATUS_OK) return st;
        acc_empty_lock_objs();
        // The new master's lock objects count as well as the object's, so a lock on either can
        // block the change.
        if ((st = acc_collect_lock_objs(qibh, new_master, 0)) != TBS_STATUS_OK ||
            (st = acc_collect_lock_objs(qibh, obj, 0)) != TBS_STATUS_OK ||
            (st = acc_check_locks(qibh, OP_CHMASTER, &creds)) != TBS_STATUS_OK)
            return st;
    }
    // Skips only the permission tests, and only for a qib type of 2; mastership and locks have
    // been dealt with by now.
    if (skip_in_process) {
        int kind = 0;
        if ((st = map_get_qib_type(qibh, &kind)) != TBS_STATUS_OK) return st;
        if (kind == 2) return TBS_STATUS_OK;
    }
    int enforced = 0;
    if ((st = acc_check_acls_enforced(qibh, mtype, &enforced)) != TBS_STATUS_OK) return st;
    // With ACLs enforced the ACL decides alone, and the caller classes further down are not
    // consulted.
    if (enforced) {
        int source = 0;
        if (own_acl(mtype)) {
            source = ACC_ACL_SRC_OBJ;
        } else if (qib_acl(mtype)) {
            source = ACC_ACL_SRC_QIB;
        } else {
            // A meta-type in neither group has no ACL to ask, so it ends in an internal error, not
            // in a grant.
            tbs_log_int_error(ACC_SUBSYS, &_qib_qib_msg_table, QIB_MSG_OP_NOT_SUPPORTED, __FILE__,
                              __LINE__, nullptr, "acc_check_chmaster", mtype_text(mtype));
            return TBS_ST_ERROR;
        }
        int granted = 0;
        if ((st = acc_check_permission_acl(qibh, OP_CHMASTER, obj, mtype, 0, 0, source,
                                           ACC_PERM_CHMASTER, 0, 0, &granted)) != TBS_STATUS_OK)
            return st;
        // The ACL check can succeed and still not grant, so its answer is turned into a status
        // here.
        return granted ? TBS_STATUS_OK : TBS_ST_EACCES;
    }
    int remote_owner = 1;
    // A replica has no owner class in its mask: only the qib owner or a privileged caller may
    // pass.
    if (mtype == MT_REPLICA)
        return acc_check_permission_full_int(qibh, obj, 0, 0,
                                             ACC_WHO_QIB_OWNER | ACC_WHO_PRIVILEGED, OP_CHMASTER,
                                             &creds, 0, &remote_owner);
    // For an object of an element, the element's owner and the object's creator take the place of
    // the object's owner.
    if (elem != 0)
        return acc_check_permission_full_int(qibh, obj, elem, 0,
                                             ACC_WHO_ELEM_OWNER | ACC_WHO_OBJ_CREATOR |
                                                 ACC_WHO_QIB_OWNER | ACC_WHO_PRIVILEGED,
                                             OP_CHMASTER, &creds, 0, &remote_owner);
    return acc_check_permission_full_int(qibh, obj, 0, 0,
                                         ACC_WHO_OBJ_OWNER | ACC_WHO_QIB_OWNER | ACC_WHO_PRIVILEGED,
                                         OP_CHMASTER, &creds, 0, &remote_owner);
}

tbs_status_t acc_check_modmaster_blocked(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype,
                                         qib_op_t op) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (map_is_replaying(qibh)) return TBS_STATUS_OK;
    // The cheap tests first: the answer does not depend on the order.
    if ((mtype != 33 && mtype != 41) || op != OP_RENAME) return TBS_STATUS_OK;
    int enabled = 0, replicated = 0;
    // Each of these tests can end the check with success, so the baseline's hyperlinks are read
    // only in a replicated qib with mod-master enabled.
    if ((st = ob_is_mod_master_enabled(qibh, &enabled)) != TBS_STATUS_OK) return st;
    if (!enabled) return TBS_STATUS_OK;
    if ((st = map_is_replicated(qibh, &replicated)) != TBS_STATUS_OK) return st;
    if (!replicated) return TBS_STATUS_OK;
    tbs_dbid_t hltype = 0;
    if ((st = map_get_wk_obj(qibh, WK_BASELINE_HLTYPE, &hltype)) != TBS_STATUS_OK) return st;
    qib_cursor_h_t cursor = nullptr;
    tbs_dbid_t arrows[ACC_BASELINE_HLINKS_MAX] = {};
    int n = 0;
    st = obj_next_hlinks(qibh, obj, hltype, 1, &cursor, ACC_BASELINE_HLINKS_MAX, arrows, &n);
    // Closed before the status is examined, so that the cursor is released on failure too.
    ob_cursor_close(qibh, &cursor);
    if (st != TBS_STATUS_OK) return st;
    // No link means no label type that could block the rename. More than one link is an error,
    // since the check follows exactly one.
    if (n == 0) return TBS_STATUS_OK;
    if (n > 1) return TBS_ST_ERROR;
    qibinfo* lqibh = nullptr;
    tbs_dbid_t lbtype = 0;
    int unavailable = 0;
    // The label type may live in another qib, so lbtype has meaning only together with lqibh, and
    // the blocking test has to use that handle.
    if ((st = hlink_hlinkh_get_one_obj(qibh, arrows[0], 1, 0, 0, &lqibh, &lbtype, &unavailable)) !=
        TBS_STATUS_OK)
        return st;
    if (lqibh == nullptr || lbtype == 0) return TBS_ST_ERROR;
    int blocked = 0;
    if ((st = lbtype_check_modmaster(lqibh, lbtype, &blocked)) != TBS_STATUS_OK) return st;
    return blocked ? TBS_ST_ERROR : TBS_STATUS_OK;
}

// Compares whether the type is local with whether a local one is required. A local type passes
// only if required is GLOBALNESS_LOCAL, and a type that is not local passes only if it is
// something else.
tbs_status_t acc_check_globalness(qib_op_t op, qibinfo* qibh, tbs_dbid_t type,
                                  std::uint32_t required) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // No type means nothing to compare, so 0 is admitted.
    if (map_is_replaying(qibh) || type == 0) return TBS_STATUS_OK;
    std::uint32_t globalness = 0;
    if ((st = type_get_globalness(qibh, type, &globalness)) != TBS_STATUS_OK) return st;
    // For example a globalness of 2 with a required value of 0 is refused here, while 2 with 2
    // passes both tests.
    if (globalness == GLOBALNESS_LOCAL && required != GLOBALNESS_LOCAL) {
        qib_mtype_t mtype = 0;
        if ((st = map_obj_get_mtype(qibh, type, &mtype)) != TBS_STATUS_OK) return st;
        imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_LOCAL_INSTANCE, acc_op_long_text(op),
                   mtype_text(mtype));
        return TBS_ST_ERROR;
    }
    if (globalness != GLOBALNESS_LOCAL && required == GLOBALNESS_LOCAL) {
        imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_NOT_LOCAL_INSTANCE);
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

tbs_status_t acc_check_predefined(qibinfo* qibh, tbs_dbid_t obj, qib_op_t op) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    int index = 0;
    if ((st = obj_find_wkobj(qibh, obj, &index)) != TBS_STATUS_OK) return st;
    // An index of 0 and these three well-known objects are admitted; any other index is refused
    // with a message naming the operation and the meta-type.
    if (index == 0 || index == 77 || index == 80 || index == 81) return TBS_STATUS_OK;
    qib_mtype_t mtype = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &mtype)) != TBS_STATUS_OK) return st;
    imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_PREDEFINED, acc_op_long_text(op),
               mtype_text(mtype));
    return TBS_ST_ERROR;
}

// Credentials must be obtainable, but their content plays no part: the mastership of obj decides,
// with the master looked up because 0 is passed.
tbs_status_t acc_check_elem_set_crde(qibinfo* qibh, tbs_dbid_t obj) {
    credutl_whole_credentials_t creds{};
    if (map_internal::caller_whole(&creds) != TBS_STATUS_OK) return TBS_ST_ERROR;
    return acc_check_master(qibh, obj, 0, 0);
}

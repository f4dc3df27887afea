// The caller-class decision: whether the caller is in one of the classes
// an operation names (event user, object or element group member, object
// creator, object or element owner, qib owner, privileged on the server).
//
// Names never grant by themselves: an event's user name is mapped to an id
// on this host and compared with the caller's verified credentials.  A
// nobody caller is in no class, and an owner or group stored as nobody
// matches no caller (the hyperlink and label-type fallbacks excepted).
#include <array>

#include "ks/credutl_cred.h"
#include "ks/imsg.h"
#include "ks/sysutl_user.h"
#include "qib/acc.h"
#include "qib/acc_msgs.h"
#include "qib/act.h"
#include "qib/caller.h"
#include "qib/event.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/map_priv.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/utl.h"
#include "acc/acc_internal.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// Kinds with rules of their own: a hyperlink with a nobody owner and group can still be granted
// through the object classes, and the two below are those acc_ok_to_perm_check can exempt.
constexpr qib_mtype_t MT_HLINK = 10;
constexpr qib_mtype_t MT_ACTIVITY = 28;
constexpr qib_mtype_t MT_CHECKPOINT = 33;
constexpr qib_op_t OP_UNCHECKOUT = 27;

// The text of each class, by class number 1 .. 8.
constexpr std::array<int, 9> class_text = {-1,
                                           ACC_MSG_EVENT_USER,
                                           ACC_MSG_OBJ_GROUP,
                                           ACC_MSG_ELEM_GROUP,
                                           ACC_MSG_OBJ_CREATOR,
                                           ACC_MSG_OBJ_OWNER,
                                           ACC_MSG_ELEM_OWNER,
                                           ACC_MSG_QIB_OWNER,
                                           -1};

bool sid_is_nobody(const credutl_sid_t& s) { return s.type == CREDUTL_SID_TYPE_NOBODY; }

// Objects whose stored owner of type nobody stays nobody: elements,
// versions, branches and the like.  Other kinds fall back to the creator.
bool owner_has_no_creator_fallback(qib_mtype_t m) {
    switch (m) {
    case 2: case 3: case 5: case 6: case 7: case 8: case 9: case 11: case 26:
        return true;
    default:
        return false;
    }
}

// The owner and group of one object, read at most once per decision.
struct owner_group {
    tbs_dbid_t dbid = 0;
    // Set only by a successful look-up, so a failed one is tried again and creator() can tell real
    // nobody values from fields that were never filled.
    bool read = false;
    credutl_sid_t owner{};
    credutl_sid_t group{};

    // Answers from the stored copy after the first success, so a mask naming both object group and
    // object owner costs one look-up. The dbid must not be 0; in_class screens that before it
    // calls.
    tbs_status_t get(qibinfo* qibh) {
        if (read) return TBS_STATUS_OK;
        const tbs_status_t st = obj_get_owner_group(qibh, dbid, &owner, &group);
        if (st == TBS_STATUS_OK) read = true;
        return st;
    }
};

// The state of one decision, built on the stack by acc_check_permission_full_int and asked class
// by class. It is filled by position, so the order of the fields must match the braces there. The
// pointers are borrowed and must outlive the decision.
struct decision {
    qibinfo* qibh;
    tbs_dbid_t obj;
    tbs_dbid_t elem;
    tbs_dbid_t event;
    qib_op_t op;
    const credutl_whole_credentials_t* creds;
    int* remote_owner;
    owner_group obj_og;
    owner_group elem_og;
    // Set when the qib owner class answers TBS_ST_ERROR. The loop then stops at once: the
    // privileged class is not tried and no list of classes is printed.
    bool refused_remote_owner = false;

    // The creator check; *met tells the answer.
    tbs_status_t creator(int* met) {
        *met = 0;
        credutl_sid_t user{}, group{};
        // Uncheckout is the one operation that passes 1 here; the others pass 0.
        const tbs_status_t st = obj_get_creator_group(qibh, obj, op == OP_UNCHECKOUT ? 1 : 0,
                                                      &user, &group);
        if (st == TBS_STATUS_OK) {
            *met = credutl_has_user(&user, creds) ? 1 : 0;
            return TBS_STATUS_OK;
        }
        // Only a missing creator goes on to the kind look-up. Any other failure leaves *met at 0,
        // and the classes after this one can still grant.
        if (st != TBS_ST_NOT_FOUND) return TBS_STATUS_OK;  // class not met
        qib_mtype_t m = 0;
        tbs_status_t mst = map_obj_get_mtype(qibh, obj, &m);
        if (mst != TBS_STATUS_OK) return mst;
        // The owner and group are not fetched here. If no earlier class read them, read is false
        // and the hyperlink's creator class is not met.
        if (m == MT_HLINK) {
            *met = obj_og.read && sid_is_nobody(obj_og.owner) && sid_is_nobody(obj_og.group);
            return TBS_STATUS_OK;
        }
        // Any other kind without a creator is treated as an internal error, and the status ends
        // the whole decision instead of moving on to the next class.
        tbs_log_int_error(ACC_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, __FILE__,
                          __LINE__, nullptr);
        return TBS_ST_ERROR;
    }

    // Whether the caller is in class k; a failed look-up is the status.
    tbs_status_t in_class(int k, int* met) {
        *met = 0;
        tbs_status_t st = TBS_STATUS_OK;
        // A class whose object or event was not given (dbid 0) is just not met, and so is a number
        // outside 1 .. 8. A status other than OK ends the caller's loop.
        switch (k) {
        case 1: {  // event user
            if (event == 0) return TBS_STATUS_OK;
            qib_event_info_t info{};
            if ((st = event_get_info(qibh, event, STG_AREA_HEAP, &info)) != TBS_STATUS_OK)
                return st;
            // An event without a user name, or with one this host cannot map, leaves the class
            // unmet without failing the decision.
            credutl_sid_t sid{};
            if (info.user != nullptr && sysutl_user_to_usid(info.user, 1, &sid) == 0)
                *met = credutl_has_user(&sid, creds) ? 1 : 0;
            // Must come after the last use of info.user, which belongs to info.
            event_info_free(qibh, &info);
            return TBS_STATUS_OK;
        }
        case 2: {  // object group member
            if (obj == 0) return TBS_STATUS_OK;
            if ((st = obj_og.get(qibh)) != TBS_STATUS_OK) return st;
            if (credutl_has_group_whole(&obj_og.group, creds)) {
                *met = 1;
                return TBS_STATUS_OK;
            }
            // The hyperlink fallback: with both owner and group nobody, a caller that got this far
            // counts as a group member. Nobody callers are screened out before the loop.
            if (sid_is_nobody(obj_og.owner) && sid_is_nobody(obj_og.group)) {
                qib_mtype_t m = 0;
                if ((st = map_obj_get_mtype(qibh, obj, &m)) != TBS_STATUS_OK) return st;
                *met = m == MT_HLINK ? 1 : 0;
            }
            return TBS_STATUS_OK;
        }
        case 3:  // element group member
            if (elem == 0) return TBS_STATUS_OK;
            if ((st = elem_og.get(qibh)) != TBS_STATUS_OK) return st;
            *met = credutl_has_group_whole(&elem_og.group, creds) ? 1 : 0;
            return TBS_STATUS_OK;
        case 4:  // object creator
            if (obj == 0) return TBS_STATUS_OK;
            return creator(met);
        case 5: {  // object owner
            if (obj == 0) return TBS_STATUS_OK;
            if ((st = obj_og.get(qibh)) != TBS_STATUS_OK) return st;
            // A real owner settles the class alone; the creator is not consulted even when that
            // owner is someone else.
            if (!sid_is_nobody(obj_og.owner)) {
                *met = credutl_has_user(&obj_og.owner, creds) ? 1 : 0;
                return TBS_STATUS_OK;
            }
            qib_mtype_t m = 0;
            if ((st = map_obj_get_mtype(qibh, obj, &m)) != TBS_STATUS_OK) return st;
            // For example, a version (kind 8) with a nobody owner ends here unmet, while a pool
            // (kind 12) goes on to its creator.
            if (owner_has_no_creator_fallback(m)) return TBS_STATUS_OK;
            return creator(met);
        }
        case 6:  // element owner
            if (elem == 0) return TBS_STATUS_OK;
            if ((st = elem_og.get(qibh)) != TBS_STATUS_OK) return st;
            *met = credutl_has_user(&elem_og.owner, creds) ? 1 : 0;
            return TBS_STATUS_OK;
        case 7: {  // qib owner
            // With strict 0 the rule for remote owners applies only if *remote_owner is not 0 and
            // the operation is guarded. When the owner is accepted, the call clears *remote_owner.
            st = acc_check_qib_owner(qibh, creds, op, 0, 0, remote_owner, met);
            if (st == TBS_ST_ERROR) refused_remote_owner = true;
            return st;
        }
        case 8:  // privileged on the server
            *met = map_has_priv_creds_on_server(qibh) ? 1 : 0;
            return TBS_STATUS_OK;
        default:
            return TBS_STATUS_OK;
        }
    }
};

// Builds one message from pieces: IMSG_ERROR opens a part and IMSG_ERROR_NP continues it. A mask
// of classes 7 and 8 lists the qib owner, a comma and the privileged text.
void print_refusal(qibinfo* qibh, int who_may, qib_op_t op) {
    const char* what = op == 0 ? nullptr : utl_op_to_long_str(op);
    // Operation 0, or one without a text, is reported with the default "modify qib" text.
    if (what == nullptr) {
        imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_NO_PERMISSION,
                   _acc_qib_msg_table.default_texts[ACC_MSG_MODIFY_QIB]);
    } else {
        imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_NO_PERMISSION, what);
    }
    imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_MUST_BE_ONE_OF);
    bool first = true;
    for (int k = 1; k <= 8; ++k) {
        if ((who_may & (1 << k)) == 0) continue;
        if (!first) imsg_print(IMSG_ERROR_NP, &_tbs_cmsg_tbs_msg_table, TBS_MSG_FMT_COMMA_BLANK);
        first = false;
        // class_text holds -1 for this class, because its wording depends on whether the qib
        // admits privileged callers from remote hosts.
        if (k == 8) {
            print_msg_who_root(IMSG_ERROR_NP, qibh);
        } else {
            imsg_print(IMSG_ERROR_NP, &_acc_qib_msg_table, class_text[k]);
        }
    }
    imsg_print(IMSG_ERROR_NP, &_tbs_cmsg_tbs_msg_table, TBS_MSG_FMT_NEWLINE);
}

}  // namespace

// Grants on the first class, from 1 up to 8, that the mask names and the caller meets. Bit k
// stands for class k, so 0x180 names classes 7 and 8. The order matters: class 2 reads the owner
// and group that the hyperlink case of class 4 relies on, and a refusal by class 7 comes before
// class 8.
tbs_status_t acc_check_permission_full_int(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t elem,
                                           tbs_dbid_t event, int who_may, qib_op_t op,
                                           const credutl_whole_credentials_t* creds, int quiet,
                                           int* remote_owner) {
    // A replay is admitted before the caller is looked at.
    if (map_is_replaying(qibh)) return TBS_STATUS_OK;
    if (!acc_internal::caller_is_nobody(creds)) {
        // Only the dbids of the two owner_group members are set, so nothing is read until a class
        // needs it.
        decision d{qibh, obj, elem, event, op, creds, remote_owner, {obj}, {elem}};
        for (int k = 1; k <= 8; ++k) {
            if ((who_may & (1 << k)) == 0) continue;
            int met = 0;
            const tbs_status_t st = d.in_class(k, &met);
            if (d.refused_remote_owner) return TBS_ST_ERROR;
            if (st != TBS_STATUS_OK) return st;
            if (met) return TBS_STATUS_OK;
        }
    }
    // Reached by a nobody caller, by a caller in none of the named classes, and for a mask that
    // names no class.
    if (!quiet) print_refusal(qibh, who_may, op);
    return TBS_ST_ERROR;
}

tbs_status_t acc_check_permission_full(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t elem,
                                       tbs_dbid_t event, int who_may, qib_op_t op,
                                       const credutl_whole_credentials_t* creds,
                                       int* remote_owner) {
    return acc_check_permission_full_int(qibh, obj, elem, event, who_may, op, creds, 0,
                                         remote_owner);
}

// With no event, class 1 cannot be met even if the mask names it.
tbs_status_t acc_check_permission_elem(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t elem, int who_may,
                                       qib_op_t op, const credutl_whole_credentials_t* creds,
                                       int* remote_owner) {
    return acc_check_permission_full_int(qibh, obj, elem, 0, who_may, op, creds, 0, remote_owner);
}

// With element and event 0, classes 1, 3 and 6 cannot be met, so a mask that relies on them needs
// one of the fuller forms.
tbs_status_t acc_check_permission(qibinfo* qibh, tbs_dbid_t obj, int who_may, qib_op_t op,
                                  const credutl_whole_credentials_t* creds, int* remote_owner) {
    return acc_check_permission_full_int(qibh, obj, 0, 0, who_may, op, creds, 0, remote_owner);
}

// Tells whether the class check applies to the object; callers that get *yes 0 admit without one.
// *yes is already 1 when a look-up fails, so the status must be tested first.
tbs_status_t acc_ok_to_perm_check(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype, int* yes) {
    *yes = 1;
    if (mtype != MT_ACTIVITY && mtype != MT_CHECKPOINT) return TBS_STATUS_OK;
    int kind = 0;
    tbs_status_t st = map_get_qib_type(qibh, &kind);
    if (st != TBS_STATUS_OK) return st;
    // Outside a qib of type 2, activities and checkpoints are exempt. Within one, only activities
    // whose type has index 62 or 63 are.
    if (kind != 2) {
        *yes = 0;
        return TBS_STATUS_OK;
    }
    if (mtype == MT_ACTIVITY) {
        int index = 0;
        if ((st = act_get_sttype_wkobj(qibh, obj, &index)) != TBS_STATUS_OK) return st;
        if (index == 62 || index == 63) *yes = 0;
    }
    return TBS_STATUS_OK;
}

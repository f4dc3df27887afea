// The qib owner's class (with its rule for owners working remotely), the
// operations that rule guards, and the privileged class's text: the parts of
// the caller-class decision that checks outside it share.
#include "acc/acc_internal.h"
#include "ks/credutl_cred.h"
#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "qib/acc.h"
#include "qib/acc_msgs.h"
#include "qib/caller.h"
#include "qib/map.h"
#include "qib/map_priv.h"
#include "qib/ob.h"
#include "tbs/status.h"

namespace {

bool sid_is_nobody(const credutl_sid_t& s) { return s.type == CREDUTL_SID_TYPE_NOBODY; }

}  // namespace

// The caller's verified identity in creds: a nobody caller (AUTH_NONE,
// credentials that could not be cracked) or a nobody user sid is in no
// class.
bool acc_internal::caller_is_nobody(const credutl_whole_credentials_t* creds) {
    if (creds == nullptr || sid_is_nobody(creds->user_sid) ||
        creds->user_sid.type == CREDUTL_SID_TYPE_DONTCARE)
        return true;
    const qib_caller_t* c = qib_caller_current();
    return c->nobody != 0 && &c->whole == creds;
}

bool acc_op_is_remote_guarded(qib_op_t op) {
    if (op == 5 || op == 6 || op == 8 || op == 9 || op == 10) return true;
    if (op >= 12 && op <= 32) return true;
    switch (op) {
    case 35: case 36: case 37: case 38: case 40: case 41: case 44: case 45: case 46: case 47:
    case 49: case 55: case 63: case 66: case 70: case 72: case 75: case 76:
        return true;
    default:
        return op >= 123 && op <= 127;
    }
}

void print_msg_who_root(int msg_type, qibinfo* qibh) {
    imsg_print(msg_type, &_acc_qib_msg_table,
               ob_remote_privileged_allowed(qibh) ? ACC_MSG_ROOT : ACC_MSG_ROOT_ON_SERVER);
}

tbs_status_t acc_check_qib_owner(qibinfo* qibh, const credutl_whole_credentials_t* creds,
                                 qib_op_t op, int quiet, int strict, int* remote_owner,
                                 int* is_owner) {
    if (is_owner != nullptr) *is_owner = 0;
    credutl_sid_credentials_t owner{};
    tbs_status_t st = map_get_qib_owner(qibh, &owner);
    if (st != TBS_STATUS_OK) return st;
    if (acc_internal::caller_is_nobody(creds) || sid_is_nobody(owner.user_sid) ||
        !credutl_has_user(&owner.user_sid, creds))
        return TBS_STATUS_OK;
    const bool may_remote = ob_remote_privileged_allowed(qibh) || map_is_local_qib(qibh);
    const bool guarded = strict || (remote_owner != nullptr && *remote_owner != 0 &&
                                    acc_op_is_remote_guarded(op));
    if (guarded && !may_remote) {
        if (!quiet) imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_NO_REMOTE_OWNER);
        return TBS_ST_ERROR;
    }
    if (remote_owner != nullptr) *remote_owner = 0;
    if (is_owner != nullptr) *is_owner = 1;
    return TBS_STATUS_OK;
}


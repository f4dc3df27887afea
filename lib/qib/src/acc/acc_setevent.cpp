// Stamping events with a chosen identity and date, and overriding process
// rules: the qib owner or a privileged caller, privilege as verified for the
// request's caller (a client's claim of uid 0 is none).
#include "ks/imsg.h"
#include "map/map_internal.h"
#include "qib/acc.h"
#include "qib/acc_msgs.h"
#include "qib/caller.h"
#include "qib/map.h"
#include "qib/map_perm.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"

namespace {

constexpr qib_op_t OP_MODIFY_QIB = 0;

// Whether the caller is the qib's owner (never for a nobody caller).
tbs_status_t caller_is_qib_owner(qibinfo* qibh, int* yes) {
    *yes = 0;
    credutl_whole_credentials_t whole{};
    if (map_internal::caller_whole(&whole) != TBS_STATUS_OK) return TBS_ST_ERROR;
    int remote_owner = 0;
    return acc_check_qib_owner(qibh, &whole, OP_MODIFY_QIB, 1, 0, &remote_owner, yes);
}

// "Must be one of: QIB owner, <privileged>" and a newline, of the type.
void owner_or_privileged(int type, int continuation, qibinfo* qibh) {
    imsg_print(type, &_acc_qib_msg_table, ACC_MSG_MUST_BE_ONE_OF);
    imsg_print(continuation, &_acc_qib_msg_table, ACC_MSG_QIB_OWNER);
    imsg_print(continuation, &_tbs_cmsg_tbs_msg_table, TBS_MSG_FMT_COMMA_BLANK);
    print_msg_who_root(continuation, qibh);
    imsg_print(continuation, &_tbs_cmsg_tbs_msg_table, TBS_MSG_FMT_NEWLINE);
}

}  // namespace

tbs_status_t acc_check_setevent(qibinfo* qibh) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Privilege is the caller's as verified: a client's claim of uid 0 is
    // no privilege.
    if (qib_caller_current()->privileged) return TBS_STATUS_OK;
    int owner = 0;
    if ((st = caller_is_qib_owner(qibh, &owner)) != TBS_STATUS_OK && st != TBS_ST_ERROR) return st;
    if (st == TBS_STATUS_OK && owner) return TBS_STATUS_OK;
    imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_NO_ARTIFICIAL_EVENT);
    owner_or_privileged(IMSG_ERROR, IMSG_ERROR_NP, qibh);
    return TBS_ST_ERROR;
}

tbs_status_t acc_check_proceng_override(qibinfo* qibh) {
    if (qib_caller_current()->privileged) return TBS_STATUS_OK;
    if (qibh == nullptr) {
        imsg_print(IMSG_WARNING, &_acc_qib_msg_table, ACC_MSG_NO_PROCENG_OVERRIDE);
        imsg_print(IMSG_WARNING, &_acc_qib_msg_table, ACC_MSG_MUST_BE_ROOT);
        imsg_print(IMSG_WARNING_NP, &_tbs_cmsg_tbs_msg_table, TBS_MSG_FMT_NEWLINE);
        return TBS_ST_NOT_FOUND;
    }
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    int owner = 0;
    if ((st = caller_is_qib_owner(qibh, &owner)) != TBS_STATUS_OK && st != TBS_ST_ERROR) return st;
    if (st == TBS_STATUS_OK && owner) return TBS_STATUS_OK;
    imsg_print(IMSG_WARNING, &_acc_qib_msg_table, ACC_MSG_NO_PROCENG_OVERRIDE_IN,
               map_get_any_qib_name(qibh));
    owner_or_privileged(IMSG_WARNING, IMSG_WARNING_NP, qibh);
    return TBS_ST_NOT_FOUND;
}

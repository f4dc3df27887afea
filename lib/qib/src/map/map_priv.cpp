// The qib's owner, the privilege tests for the current caller, and ACL
// recovery mode.
#include <strings.h>

#include <cstdlib>

#include "map_internal.h"
#include "qib/caller.h"
#include "qib/map.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "qib/ob.h"
#include "qib/qibsvr.h"
#include "tbs/status.h"

using namespace map_internal;

namespace {

// Answers whether the current caller may act as the qib's owner or as a privileged user, and from
// where. The owner is asked of the storage server once and kept in the handle, where the nobody
// sid means it is not known yet. The privilege variants differ in the scope they pass to
// map_is_privileged_int, which needs the owner first, then the caller's credentials, then the
// locality. ACL recovery mode is a separate cached answer, which
// map_is_privileged_local_in_recovery combines with the local privilege test.
bool owner_unknown(const qibinfo* qibh) {
    return credutl_sid_eq(&qibh->owner_sid.user_sid, &CREDUTL_SID_NOBODY) != 0;
}

void operation_failed(const char* call, tbs_status_t st) {
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, call,
               tbs_strerror(st));
}

// Whether the caller is privileged or holds the owner; 1001 when the
// process's own credentials could not be had.
tbs_status_t qualifies(const credutl_sid_credentials_t& owner, bool* yes) {
    *yes = false;
    credutl_whole_credentials_t whole{};
    const tbs_status_t st = caller_whole(&whole);
    if (st != TBS_STATUS_OK) return st;
    *yes = qib_caller_current()->privileged || credutl_has_user(&owner.user_sid, &whole) != 0;
    return TBS_STATUS_OK;
}

}  // namespace

// ---- The owner ----------------------------------------------------------------------------

tbs_status_t map_get_qib_owner(qibinfo* qibh, credutl_sid_credentials_t* owner) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_get_qib_owner");
    // Only an unknown owner costs a call to the server. A later call finds the stored sid and goes
    // straight to the copy below.
    if (owner_unknown(qibh)) {
        qibsvr_handle* client = nullptr;
        if ((st = map_get_qibsvrh_proto(qibh, QIBSVR_PROTO_ANY, 0, &client)) != TBS_STATUS_OK)
            return st;
        credutl_sid_credentials_t got{};
        if ((st = qibsvr_get_qib_owner(client, &got)) != TBS_STATUS_OK) {
            operation_failed("qibsvr_get_qib_owner", st);
            return st;
        }
        // The answer is collected in a local and stored only after the call succeeded, so a
        // failure leaves the owner marked as unknown.
        inhibit held;
        qibh->owner_sid = got;
    }
    // A null owner is allowed and just fills the handle's copy.
    if (owner != nullptr) *owner = qibh->owner_sid;
    return TBS_STATUS_OK;
}

tbs_status_t map_get_qib_owner_compat(qibinfo* qibh, credutl_credentials_t* owner) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // The numeric form has its own marker, a uid of -1, and is converted from the sid form on
    // first use.
    if (qibh->owner_creds.uid == -1) {
        credutl_sid_credentials_t sid{};
        if ((st = map_get_qib_owner(qibh, &sid)) != TBS_STATUS_OK) return st;
        credutl_credentials_t converted{};
        credutl_sid_credentials_to_credentials(&sid, &converted);
        inhibit held;
        qibh->owner_creds = converted;
    }
    if (owner != nullptr) *owner = qibh->owner_creds;
    return TBS_STATUS_OK;
}

tbs_status_t map_clear_qib_owner(qibinfo* qibh) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Both forms are reset together. If only the sids were cleared, map_get_qib_owner_compat would
    // go on returning the old numeric ids.
    inhibit held;
    qibh->owner_sid = credutl_sid_credentials_t{};
    qibh->owner_sid.user_sid = CREDUTL_SID_NOBODY;
    qibh->owner_sid.group_sid = CREDUTL_SID_NOBODY;
    qibh->owner_creds = credutl_credentials_t{};
    qibh->owner_creds.uid = -1;
    qibh->owner_creds.gid = -1;
    return TBS_STATUS_OK;
}

// ---- Privilege ----------------------------------------------------------------------------

tbs_status_t map_is_privileged_int(qibinfo* qibh, int quiet, int scope) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_is_privileged_int");
    credutl_sid_credentials_t owner{};
    if ((st = map_get_qib_owner(qibh, &owner)) != TBS_STATUS_OK) return st;
    bool yes = false;
    // Credentials that cannot be had give their own status here, not TBS_ST_EPERM, so callers can
    // tell "could not find out" from "no".
    if ((st = qualifies(owner, &yes)) != TBS_STATUS_OK) return st;
    if (!yes) {
        if (!quiet) error(MAP_MSG_NOT_OWNER_OR_PRIV);
        return TBS_ST_EPERM;
    }
    // From here the caller is known to qualify, and only the place matters. An owner on another
    // host passes with MAP_PRIV_ANYWHERE, passes with MAP_PRIV_REMOTE_IF_ALLOWED if the remote
    // setting permits it, and gets TBS_ST_EPERM with MAP_PRIV_LOCAL.
    if (scope == MAP_PRIV_ANYWHERE) return TBS_STATUS_OK;
    if (scope == MAP_PRIV_REMOTE_IF_ALLOWED && ob_remote_privileged_allowed(qibh))
        return TBS_STATUS_OK;
    if ((scope == MAP_PRIV_REMOTE_IF_ALLOWED || scope == MAP_PRIV_LOCAL) &&
        caller_and_qib_local(qibh))
        return TBS_STATUS_OK;
    if (!quiet) error(MAP_MSG_PRIV_NOT_LOCAL);
    return TBS_ST_EPERM;
}

tbs_status_t map_is_privileged(qibinfo* qibh, int quiet) {
    if (map_qibh_ok(qibh)) called("map_is_privileged");
    return map_is_privileged_int(qibh, quiet, MAP_PRIV_REMOTE_IF_ALLOWED);
}

tbs_status_t map_is_privileged_and_local(qibinfo* qibh, int quiet) {
    return map_is_privileged_int(qibh, quiet, MAP_PRIV_LOCAL);
}

tbs_status_t map_is_privileged_anywhere(qibinfo* qibh, int quiet) {
    return map_is_privileged_int(qibh, quiet, MAP_PRIV_ANYWHERE);
}

// Only the caller's privileged flag counts here. Owning the qib is not enough, so the owner is
// never fetched.
int map_has_priv_creds_on_server(qibinfo* qibh) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return 0;
    if (!qib_caller_current()->privileged) return 0;
    return ob_remote_privileged_allowed(qibh) || caller_and_qib_local(qibh) ? 1 : 0;
}

// Works without a qibinfo: the owner is asked through a temporary server handle and nothing is
// cached. If the owner cannot be read, the failure is printed and the result is TBS_STATUS_OK with
// *privileged at 0, while a failure to get the handle or the caller's credentials is returned.
tbs_status_t map_is_privileged_closed(const char* host, const char* local_path,
                                      const tbs_uuid_t* replica_uuid, int* privileged) {
    *privileged = 0;
    qibsvr_handle* client = nullptr;
    tbs_status_t st = qibsvr_get_handle(host, local_path, replica_uuid, 0, &client);
    if (st != TBS_STATUS_OK) return st;
    credutl_sid_credentials_t owner{};
    if ((st = qibsvr_get_qib_owner(client, &owner)) != TBS_STATUS_OK) {
        operation_failed("qibsvr_get_qib_owner", st);
        st = TBS_STATUS_OK;
    } else {
        bool yes = false;
        st = qualifies(owner, &yes);
        *privileged = yes ? 1 : 0;
    }
    // Both branches above meet here so that the handle is freed whether or not the owner was read.
    qibsvr_free_handle(client);
    return st;
}

// ---- ACL recovery mode --------------------------------------------------------------------

int map_get_acl_recovery_mode(qibinfo* qibh) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return 0;
    inhibit held;
    // The environment is read again only after MAP_ACL_RECOVERY_RECHECK_SECONDS have passed.
    // Between those times the stored mode is used, so a changed variable takes effect with a
    // delay.
    if (now() - qibh->acl_recovery_time > MAP_ACL_RECOVERY_RECHECK_SECONDS) {
        const char* v = std::getenv("TOVIN_ACL_RECOVERY_MODE");
        qibh->acl_recovery_quiet = 0;
        if (v != nullptr && strcasecmp(v, "TRUE") == 0) {
            qibh->acl_recovery_mode = 1;
        } else if (v != nullptr && strcasecmp(v, "QUIET") == 0) {
            qibh->acl_recovery_mode = 1;
            qibh->acl_recovery_quiet = 1;
        } else {
            // An unset variable or any value other than TRUE or QUIET, in upper or lower case,
            // lets acls_off decide.
            qibh->acl_recovery_mode = qibh->acls_off;
        }
        qibh->acl_recovery_time = now();
    }
    // Tested outside the recheck, so that switching the ACLs off takes effect on the next call
    // rather than after the interval.
    if (qibh->acls_off) qibh->acl_recovery_mode = 1;
    return qibh->acl_recovery_mode;
}

tbs_status_t map_reset_acl_recovery_mode_check_time(qibinfo* qibh) {
    const tbs_status_t st = map_check_qibh(qibh);
    // With a stored time of 0 the age computed by map_get_acl_recovery_mode is now() itself, which
    // makes the next call read the environment again.
    if (st == TBS_STATUS_OK) qibh->acl_recovery_time = 0;
    return st;
}

int map_is_quiet_acl_recovery(qibinfo* qibh) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return 0;
    // Reports the flags as map_get_acl_recovery_mode last stored them, without a recheck of its
    // own.
    return qibh->acl_recovery_mode && qibh->acl_recovery_quiet ? 1 : 0;
}

qibinfo* map_acls_off(qibinfo* qibh) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return qibh;
    called("map_acls_off");
    qibh->acls_off = 1;
    return qibh;
}

qibinfo* map_acls_on(qibinfo* qibh) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return qibh;
    called("map_acls_on");
    qibh->acls_off = 0;
    return qibh;
}

int map_is_privileged_local_in_recovery(qibinfo* qibh) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return 0;
    // The cheap questions first: the privilege test asks the storage server.
    if (!map_get_acl_recovery_mode(qibh)) return 0;
    std::int32_t fl = 0;
    if (map_get_feature_level(qibh, &fl) != TBS_STATUS_OK || fl < 8) return 0;
    // Asked quietly, because a "no" is an ordinary answer here and not an error to print.
    return map_is_privileged_int(qibh, 1, MAP_PRIV_LOCAL) == TBS_STATUS_OK ? 1 : 0;
}

// The ACL checks: whether the caller holds a permission bit on an object
// under the effective ACLs of its role map, which ACLs an operation
// consults, the refusal report, and the standard checks built on them
// (reading, seeing, directory writing and searching, reading a role map,
// type operations, access to and opening of the qib).
//
// The caller is the request's (qib_caller_current(); outside a request
// the process).  A process marked as a server is not let through: it
// serves its clients, and work outside a request is decided for the
// server's own identity.  The handle's permission cache is only a hint:
// what it grants is granted, what it refuses is asked of the database
// afresh, and nothing is retried with other credentials.
#include <cstdio>

#include "db/db_obj.h"
#include "db/db_security.h"
#include "ks/credutl_sid.h"
#include "map/map_internal.h"
#include "qib/acc.h"
#include "qib/acc_msgs.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "qib/policy.h"
#include "qib/utl.h"
#include "tbs/acl.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

constexpr int WK_QIB_OBJECT = 1;
constexpr int WK_DEFAULT_ROLEMAP = 81;
constexpr qib_mtype_t MT_QIB = 1;

// The permission words of a refusal are built in this many bytes.
constexpr int ACC_PERM_TEXT_SIZE = 1024;
// A role map's name in a refusal.
constexpr int ACC_ROLEMAP_NAME_SIZE = 1024;

constexpr std::uint32_t PERM_DELETE = 0x10000;
constexpr std::uint32_t PERM_ACL_READ = 0x20000;
constexpr std::uint32_t PERM_MOD_PROPS = 0x8000;
constexpr std::uint32_t PERM_READ_INFO = 0x4000;

bool is_type_mtype(qib_mtype_t m) {
    return (m >= 13 && m <= 18) || m == 20 || m == 27 || m == 29 || m == 43 || m == 44;
}

tbs_status_t mtype_of(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t* m) {
    if (*m != 0) return TBS_STATUS_OK;
    return map_obj_get_mtype(qibh, obj, m);
}

void bad_args(const char* call) {
    tbs_log_int_error(ACC_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, __FILE__,
                      __LINE__, nullptr, call);
}

// Whether the database grants the caller the bit on the object, asked
// afresh; the caller's credentials come from its verified record.
tbs_status_t db_grants(qibinfo* qibh, qib_op_t access, tbs_dbid_t obj, std::uint32_t bit,
                       const credutl_whole_credentials_t* given, const char* call, int* granted) {
    *granted = 0;
    credutl_whole_credentials_t whole{};
    if (given != nullptr) {
        whole = *given;
    } else if (map_internal::caller_whole(&whole) != TBS_STATUS_OK) {
        return TBS_ST_ERROR;
    }
    map_internal::read_txn t(qibh, call, __FILE__);
    tbs_status_t st = t.start(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    std::uint32_t allowed = 0;
    const auto op = static_cast<std::uint32_t>(access);
    const int r = map_internal::cred_read(
        qibh, &whole,
        [&](const credutl_whole_credentials_t* w) {
            return db_obj_check_permission_whole(t.dbh(), obj, op, w, bit, &allowed);
        },
        [&](const credutl_sid_credentials_t* c) {
            return db_obj_check_permission(t.dbh(), obj, op, c, bit, &allowed);
        });
    if (r != 0) return t.tail(TBS_ST_ERROR, r, __LINE__);
    if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    *granted = allowed != 0 ? 1 : 0;
    return TBS_STATUS_OK;
}

// The role map that governs the object (the default one when it carries
// none), when the caller may read it; 0 otherwise.
tbs_status_t object_rolemap(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t* rolemap) {
    *rolemap = 0;
    tbs_dbid_t got = 0;
    {
        map_internal::read_txn t(qibh, "acc_report_acl_action", __FILE__);
        tbs_status_t st = t.start(__LINE__);
        if (st != TBS_STATUS_OK) return st;
        const int r = db_obj_get_rolemap(t.dbh(), obj, &got);
        if (r != 0) return t.tail(TBS_ST_ERROR, r, __LINE__);
        if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    }
    tbs_status_t st = TBS_STATUS_OK;
    if (got == 0 && (st = map_get_wk_obj(qibh, WK_DEFAULT_ROLEMAP, &got)) != TBS_STATUS_OK)
        return st;
    int readable = 0;
    if ((st = acc_check_get_rolemap(qibh, obj, 0, 1, &readable)) != TBS_STATUS_OK) return st;
    if (readable) *rolemap = got;
    return TBS_STATUS_OK;
}

// Whether the credentials are the request's caller's: its user and primary
// group, and groups it holds; a nobody caller owns none.
bool callers_own(const credutl_whole_credentials_t* creds) {
    const qib_caller_t* c = qib_caller_current();
    if (c->nobody) return false;
    if (!credutl_has_user(&creds->user_sid, &c->whole) ||
        !credutl_sid_eq(&creds->group_sid, &c->whole.group_sid))
        return false;
    for (std::int32_t i = 0; i < creds->count; ++i)
        if (!credutl_has_group_whole(&creds->groups[i], &c->whole)) return false;
    return true;
}

}  // namespace

tbs_status_t acc_check_obj_subr(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype, int quiet,
                            qib_op_t access, std::uint32_t bit, int* allowed) {
    if (allowed == nullptr) {
        bad_args("acc_check_obj_subr");
        return TBS_ST_ERROR;
    }
    *allowed = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (map_is_replaying(qibh)) {
        *allowed = 1;
        return TBS_STATUS_OK;
    }
    if ((st = mtype_of(qibh, obj, &mtype)) != TBS_STATUS_OK) return st;
    int enforced = 0;
    switch (mtype) {
    case 2:
    case 5:
        if ((st = acc_check_acls_enforced(qibh, mtype, &enforced)) != TBS_STATUS_OK) return st;
        if (!enforced) break;
        return acc_check_permission_acl(qibh, access, obj, mtype, 0, 0, ACC_ACL_SRC_OBJ, bit, 0,
                                        quiet, allowed);
    case 3:
    case 6:
    case 8: {
        if ((st = acc_check_acls_enforced(qibh, mtype, &enforced)) != TBS_STATUS_OK) return st;
        if (!enforced) break;
        tbs_dbid_t elem = 0;
        {
            // The version's element, read as the database has it.
            map_internal::read_txn t(qibh, "acc_check_obj_subr", __FILE__);
            if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
            const int r = db_ver_get_elem(t.dbh(), obj, &elem);
            if (r != 0) return t.tail(TBS_ST_ERROR, r, __LINE__);
            if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
        }
        return acc_check_permission_acl(qibh, access, obj, mtype, elem, 0, ACC_ACL_SRC_ELEM, 0,
                                        bit, quiet, allowed);
    }
    case 43:
    case 44:
        return acc_check_permission_acl(qibh, access, obj, mtype, 0, 0, ACC_ACL_SRC_OBJ, bit, 0,
                                        quiet, allowed);
    default:
        break;
    }
    *allowed = 1;
    return TBS_STATUS_OK;
}


tbs_status_t acc_check_db_acl(qibinfo* qibh, qib_op_t access, tbs_dbid_t obj, qib_mtype_t mtype,
                              std::uint32_t bit, int quiet, int* granted) {
    if (granted == nullptr) {
        bad_args("acc_check_db_acl");
        return TBS_ST_ERROR;
    }
    *granted = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    std::uint32_t cached = 0;
    if ((st = map_obj_get_permission(qibh, obj, &cached)) != TBS_STATUS_OK) return st;
    tbs_acl_permission_set_t held = 0;
    if (tbs_acl_add_and_check_perms(bit, cached, &held)) {
        *granted = 1;
        return TBS_STATUS_OK;
    }
    if ((st = db_grants(qibh, access, obj, bit, nullptr, "acc_check_db_acl", granted)) !=
        TBS_STATUS_OK)
        return st;
    if (*granted) {
        // The cache refused what the database grants: its next answer must
        // be fresh.
        map_objperm_cache_action(qibh, 3);
    } else if (!quiet) {
        acc_report_acl_action(qibh, access, obj, mtype, bit);
    }
    return TBS_STATUS_OK;
}

tbs_status_t acc_check_permission_acl(qibinfo* qibh, qib_op_t access, tbs_dbid_t obj,
                                      qib_mtype_t obj_mtype, tbs_dbid_t elem,
                                      qib_mtype_t elem_mtype, int sources, std::uint32_t obj_bit,
                                      std::uint32_t elem_bit, int quiet, int* granted) {
    if (granted == nullptr) {
        bad_args("acc_check_permission_acl");
        return TBS_ST_ERROR;
    }
    *granted = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (map_is_privileged_local_in_recovery(qibh) || map_is_replaying(qibh)) {
        *granted = 1;
        return TBS_STATUS_OK;
    }
    int got = 0;
    if ((sources & ACC_ACL_SRC_OBJ) != 0 && obj != 0) {
        if ((st = mtype_of(qibh, obj, &obj_mtype)) != TBS_STATUS_OK) return st;
        if ((st = acc_check_db_acl(qibh, access, obj, obj_mtype, obj_bit, quiet, &got)) !=
            TBS_STATUS_OK)
            return st;
        if (got) return *granted = 1, TBS_STATUS_OK;
    }
    if ((sources & ACC_ACL_SRC_ELEM) != 0 && elem != 0) {
        if ((st = mtype_of(qibh, elem, &elem_mtype)) != TBS_STATUS_OK) return st;
        if ((st = acc_check_db_acl(qibh, access, elem, elem_mtype, elem_bit, quiet, &got)) !=
            TBS_STATUS_OK)
            return st;
        if (got) return *granted = 1, TBS_STATUS_OK;
    }
    if ((sources & ACC_ACL_SRC_QIB) != 0) {
        tbs_dbid_t qobj = 0;
        if ((st = map_get_wk_obj(qibh, WK_QIB_OBJECT, &qobj)) != TBS_STATUS_OK) return st;
        if ((st = acc_check_db_acl(qibh, access, qobj, MT_QIB, obj_bit, quiet, &got)) !=
            TBS_STATUS_OK)
            return st;
        if (got) return *granted = 1, TBS_STATUS_OK;
    }
    if ((sources & ACC_ACL_SRC_RESERVED) != 0) {
        tbs_log_int_error(ACC_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, __FILE__,
                          __LINE__, nullptr);
        return TBS_ST_ERROR;
    }
    if ((sources & ACC_ACL_SRC_PRIVILEGED) != 0 && map_has_priv_creds_on_server(qibh)) {
        *granted = 1;
    }
    return TBS_STATUS_OK;
}

void acc_report_acl_action(qibinfo* qibh, qib_op_t access, tbs_dbid_t obj, qib_mtype_t mtype,
                           std::uint32_t bit) {
    char rolemap_name[ACC_ROLEMAP_NAME_SIZE] = "";
    bool have_name = false;
    tbs_dbid_t rolemap = 0;
    if (object_rolemap(qibh, obj, &rolemap) == TBS_STATUS_OK && rolemap != 0 &&
        map_obj_get_name(qibh, rolemap, sizeof rolemap_name, rolemap_name) == TBS_STATUS_OK)
        have_name = true;
    if (mtype == 0) map_obj_get_mtype(qibh, obj, &mtype);
    // The permission words follow the kind's permission-set names; a kind
    // without tables shows the bits in hexadecimal.
    char words[ACC_PERM_TEXT_SIZE];
    int count = 0;
    const tbs_acl_perm_set_flag_t* table = nullptr;
    const tbs_acl_generic_map_t* map = nullptr;
    const char* named = nullptr;
    if (policy_get_app_perms(mtype, &count, &table, &map) == TBS_STATUS_OK)
        named = tbs_acl_utl_perm_set_to_str(bit, table, count, map);
    const int n = named != nullptr
                      ? std::snprintf(words, sizeof words, "%s", named)
                      : std::snprintf(words, sizeof words, "<<can't convert bits %#.8x to string>>",
                                      static_cast<unsigned>(bit));
    if (n < 0 || n >= ACC_PERM_TEXT_SIZE)
        std::snprintf(words, sizeof words, "%s", "<<can't convert bits to string>>");
    const char* what = access == 0 ? nullptr : utl_op_to_long_str(access);
    imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_NO_PERMISSION,
               what != nullptr ? what : _acc_qib_msg_table.default_texts[ACC_MSG_MODIFY_QIB]);
    const char* kind = utl_policy_acl_type_to_str(mtype);
    if (kind == nullptr) kind = "";
    if (have_name) {
        imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_ACL_NO_GRANT_ROLEMAP, kind,
                   rolemap_name, words);
    } else {
        imsg_print(IMSG_ERROR, &_acc_qib_msg_table, ACC_MSG_ACL_NO_GRANT, kind, words);
    }
}

tbs_status_t acc_check_nsdir_writability(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype,
                                         int quiet, int* writable) {
    return acc_check_obj_subr(qibh, obj, mtype, quiet, 132, 0x40, writable);
}

tbs_status_t acc_check_nsdir_searchability(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype,
                                           int quiet, int* searchable) {
    return acc_check_obj_subr(qibh, obj, mtype, quiet, 133, 0x80, searchable);
}

tbs_status_t acc_check_type_operation_acl(qibinfo* qibh, qib_op_t op, tbs_dbid_t type,
                                          qib_mtype_t mtype, int* allowed) {
    if (allowed == nullptr) {
        bad_args("acc_check_type_operation_acl");
        return TBS_ST_ERROR;
    }
    *allowed = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Argument faults are reported and the check goes on.
    if (op == 5) {
        if (type != 0 || !is_type_mtype(mtype)) bad_args("acc_check_type_operation_acl");
    } else if (type == 0) {
        bad_args("acc_check_type_operation_acl");
    } else {
        if ((st = mtype_of(qibh, type, &mtype)) != TBS_STATUS_OK) return st;
        if (!is_type_mtype(mtype)) bad_args("acc_check_type_operation_acl");
    }
    switch (op) {
    case 5:
    case 123:
    case 125: {
        std::uint32_t bit = 0;
        if (mtype == 43) {
            bit = 0x1;
        } else if (mtype == 44) {
            bit = 0x2;
        } else {
            bad_args("acc_check_type_operation_acl");
            return TBS_ST_ERROR;
        }
        return acc_check_permission_acl(qibh, op, 0, 0, 0, 0, ACC_ACL_SRC_QIB, bit, 0, 0,
                                        allowed);
    }
    case 6:
    case 124:
    case 126:
        return acc_check_permission_acl(qibh, op, type, mtype, 0, 0, ACC_ACL_SRC_OBJ, PERM_DELETE,
                                        0, 0, allowed);
    case 35:
    case 130:
    case 131:
        return acc_check_permission_acl(qibh, op, type, mtype, 0, 0, ACC_ACL_SRC_OBJ,
                                        PERM_MOD_PROPS, 0, 0, allowed);
    default:
        return TBS_ST_ERROR;
    }
}

tbs_status_t acc_check_qib_access(qibinfo* qibh, const credutl_whole_credentials_t* creds,
                                  int quiet, int* allowed) {
    if (allowed == nullptr || creds == nullptr) {
        if (allowed != nullptr) *allowed = 0;
        bad_args("acc_check_qib_access");
        return TBS_ST_ERROR;
    }
    *allowed = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Another's rights are not the caller's to learn: the credentials asked
    // about must be the caller's own (no group it does not hold), unless
    // the caller is privileged.
    if (!qib_caller_current()->privileged && !callers_own(creds)) return TBS_ST_EACCES;
    tbs_dbid_t qobj = 0;
    if ((st = map_get_wk_obj(qibh, WK_QIB_OBJECT, &qobj)) != TBS_STATUS_OK) return st;
    if ((st = db_grants(qibh, 129, qobj, PERM_READ_INFO, creds, "acc_check_qib_access",
                        allowed)) != TBS_STATUS_OK)
        return st;
    if (!*allowed && !quiet) acc_report_acl_action(qibh, 129, qobj, MT_QIB, PERM_READ_INFO);
    return TBS_STATUS_OK;
}

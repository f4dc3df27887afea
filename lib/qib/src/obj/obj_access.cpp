// Access facts of one object: role map, policy, visibility, permission set
// and creation rights.
#include "qib/obj_access.h"

#include "db/db_security.h"
#include "map/map_internal.h"
#include "obj_internal.h"
#include "qib/acc.h"
#include "qib/map_cache.h"
#include "qib/map_msgs.h"
#include "qib/map_perm.h"
#include "qib/type.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

using namespace obj_internal;

namespace {

// ACLs, role maps and permission sets exist from this feature level on.
constexpr std::int32_t acl_level = 8;

// The level is zeroed first, so it is defined even when the query fails; callers still test the
// status before comparing.
tbs_status_t feature_level(qibinfo* qibh, std::int32_t* fl) {
    *fl = 0;
    return map_get_feature_level(qibh, fl);
}

}  // namespace

bool obj_carries_rolemap(qib_mtype_t m) {
    // The metatypes obj_get_rolemap accepts. Any other is refused there with TBS_ST_EINVAL before
    // access is checked or the role map is read.
    return m == 1 || m == 2 || m == 5 || m == 43 || m == 44;
}

tbs_status_t obj_get_rolemap(qibinfo* qibh, tbs_dbid_t obj, int nocheck, int flag,
                             int use_default, tbs_dbid_t* rolemap) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_rolemap");
    if (rolemap == nullptr || obj == 0) return bad_args("obj_get_rolemap", __LINE__);
    *rolemap = 0;
    frame f(qibh, "obj_get_rolemap");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    std::int32_t fl = 0;
    if ((st = feature_level(qibh, &fl)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // At level 7, for example, the query is refused as invalid, but the transaction still ends
    // normally. obj_get_policy answers the same situation with success and 0.
    if (fl < acl_level) {
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        return TBS_ST_EINVAL;
    }
    qib_mtype_t mtype = 0;
    if ((st = map_obj_get_mtype(qibh, obj, &mtype)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (!obj_carries_rolemap(mtype)) return f.fail(TBS_ST_EINVAL, __LINE__);
    // A non-zero nocheck skips the access check, and flag then goes unused, since only that check
    // receives it.
    if (!nocheck) {
        int allowed = 0;
        if ((st = acc_check_get_rolemap(qibh, obj, mtype, flag, &allowed)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        // A denial is a regular outcome: the transaction ends well first, and only then is EACCES
        // returned. A check that could not be made fails the transaction instead.
        if (!allowed) {
            if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
            return TBS_ST_EACCES;
        }
    }
    tbs_dbid_t got = 0;
    const int r = db_obj_get_rolemap(f.dbh(), obj, &got);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // The default replaces an absent role map only for a use_default of exactly 1. With 0 or 2 the
    // caller gets 0 back and success.
    if (got == 0 && use_default == 1 &&
        (st = map_get_wk_obj(qibh, OBJ_WK_DEFAULT_ROLEMAP, &got)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *rolemap = got;
    return TBS_STATUS_OK;
}

tbs_status_t obj_get_policy(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t* policy) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_policy");
    if (policy == nullptr || obj == 0) return bad_args("obj_get_policy", __LINE__);
    *policy = 0;
    frame f(qibh, "obj_get_policy");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    std::int32_t fl = 0;
    if ((st = feature_level(qibh, &fl)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // With no role maps at this level there is no policy either: the call succeeds and *policy
    // stays 0.
    if (fl < acl_level) return f.end(__LINE__);
    tbs_dbid_t rolemap = 0;
    int r = db_obj_get_rolemap(f.dbh(), obj, &rolemap);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // No role map on the object means policy 0. The well-known default is not put in its place,
    // unlike in obj_get_rolemap with use_default.
    if (rolemap == 0) return f.end(__LINE__);
    std::uint32_t token = 0;
    qib_rolemap_info_t info{};
    r = db_rolemap_get_info(f.dbh(), rolemap, &token, &info, 0);
    // The read can leave a database cursor behind in token. It is closed before r is examined, so
    // that the failing way out releases it as well.
    if (token != 0) db_cursor_close(f.dbh(), &token);
    if (r != DB_OK) {
        if (r == 8)
            imsg_print_shared(IMSG_ERROR, "qib", &_qib_qib_msg_table, QIB_MSG_LIST_MISSING_DATA);
        return f.fail_db(r, __LINE__);
    }
    // The policy is copied out before the info's data is freed; info must not be read after that.
    const tbs_dbid_t got = info.policy;
    db_rolemap_free_data(nullptr, &info);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *policy = got;
    return TBS_STATUS_OK;
}

tbs_status_t obj_is_visible(qibinfo* qibh, tbs_dbid_t obj, std::int32_t kind, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_is_visible");
    if (flag == nullptr) return bad_args("obj_is_visible", __LINE__);
    *flag = 0;
    frame f(qibh, "obj_is_visible");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    // The outcome of the check is kept aside so that the transaction ends the same way whether the
    // object is visible, hidden or the check failed. A failing end takes precedence over it.
    const tbs_status_t check = acc_check_obj_visibility(qibh, obj, kind, 1, flag);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    return check;
}

tbs_status_t obj_get_permission(qibinfo* qibh, tbs_dbid_t obj, std::uint32_t* perms) {
    // A null handle is reported here as a bad argument, ahead of the general handle test.
    if (qibh == nullptr || perms == nullptr) return bad_args("obj_get_permission", __LINE__);
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_permission");
    *perms = 0;
    frame f(qibh, "obj_get_permission");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    std::int32_t fl = 0;
    if ((st = feature_level(qibh, &fl)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // A low level is an error here, logged and failed, where obj_get_policy simply answers 0:
    // there is no permission set to report.
    if (fl < acl_level) {
        tbs_log_int_error(OBJ_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, source,
                          __LINE__, nullptr);
        return f.fail(TBS_ST_ERROR, __LINE__);
    }
    int readable = 0;
    if ((st = acc_check_obj_readability(qibh, obj, 0, 1, &readable)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // Permissions are told only to a caller who may read the object. The refusal goes through
    // fail, not through a normal end as in obj_get_rolemap.
    if (!readable) return f.fail(TBS_ST_EACCES, __LINE__);
    // The request's caller's credentials, borrowed from its record.
    credutl_whole_credentials_t whole{};
    // Any failure to get the credentials becomes TBS_ST_ERROR; the original status is not passed
    // on.
    if (map_internal::caller_whole(&whole) != TBS_STATUS_OK) return f.fail(TBS_ST_ERROR, __LINE__);
    std::uint32_t got = 0;
    // Two readers are handed over, one for whole credentials and one for the SID form. Both run on
    // this frame's database handle and write the same local, so the code after them need not know
    // which was used.
    const int r = map_internal::cred_read(
        qibh, &whole,
        [&](const credutl_whole_credentials_t* w) {
            return db_obj_get_permission_whole(f.dbh(), obj, w, &got);
        },
        [&](const credutl_sid_credentials_t* c) {
            return db_obj_get_permission(f.dbh(), obj, c, &got);
        });
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *perms = got;
    return TBS_STATUS_OK;
}

tbs_status_t obj_allowed_to_create_obj(qibinfo* qibh, qib_mtype_t mtype, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_allowed_to_create_obj");
    if (flag == nullptr) return bad_args("obj_allowed_to_create_obj", __LINE__);
    *flag = 0;
    // Metatype 44 has a check of its own, which writes the flag itself. The flag is cleared again
    // on failure because the check may have touched it.
    if (mtype == 44) {
        if (acc_check_mkrolemap(qibh, 0, 0, 1, flag) != TBS_STATUS_OK) {
            *flag = 0;
            return TBS_ST_ERROR;
        }
        return TBS_STATUS_OK;
    }
    // From here on a refusal shows as a status, not as a flag: the check returns no separate
    // answer, so whatever it fails with becomes TBS_ST_ERROR with flag 0. Only metatype 44 can
    // give success with flag 0.
    if (!type_is_type_mtype(mtype)) return TBS_ST_EINVAL;
    if (acc_check_mktype(qibh, mtype, 0) != TBS_STATUS_OK) return TBS_ST_ERROR;
    *flag = 1;
    return TBS_STATUS_OK;
}

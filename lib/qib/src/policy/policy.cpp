// Reading a policy: its ACLs of the kinds this layer knows, in stored
// order, copied into a record the caller frees.
#include "qib/policy.h"

#include "common/query_frame.h"
#include "db/db_security.h"
#include "qib/acc.h"
#include "qib/map_cache.h"
#include "qib/map_msgs.h"
#include "qib/map_perm.h"
#include "tbs/acl.h"
#include "tbs/status.h"

namespace {

// Reads a policy's ACLs from the database within a query frame and returns copies of those of
// known kinds. The object's kind is verified first, then readability if the caller asks for it,
// and only then are the stored entries fetched. The copies belong to the caller, who releases them
// with policy_free_info; *info is filled only after the frame has ended well.
constexpr const char* source = "lib/qib/policy";
constexpr qib_mtype_t MT_POLICY = 43;

bool known_kind(qib_mtype_t k) { return k == 1 || k == 5 || k == 43 || k == 44; }

}  // namespace

tbs_status_t policy_get_info(qibinfo* qibh, tbs_dbid_t policy, int check, qib_policy_info_t* info) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qib_query::called(POLICY_SUBSYS, "policy_get_info");
    if (info == nullptr)
        return qib_query::bad_args(POLICY_SUBSYS, "policy_get_info", source, __LINE__,
                                   TBS_ST_ERROR);
    *info = qib_policy_info_t{};
    qib_query::frame f(qibh, POLICY_SUBSYS, "policy_get_info", source);
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    // The kind is always checked: the ACLs of another object would be read
    // as a policy's.
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, policy, &m)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (m != MT_POLICY)
        return f.fail(qib_query::not_supported(POLICY_SUBSYS, "policy_get_info", m, source,
                                               __LINE__),
                      __LINE__);
    if (check) {
        int readable = 0;
        if ((st = acc_check_obj_readability(qibh, policy, MT_POLICY, 1, &readable)) !=
            TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        // A refusal is not a failure of the query: the frame is ended normally, and an error from
        // ending it takes precedence over TBS_ST_EACCES.
        if (!readable) {
            if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
            return TBS_ST_EACCES;
        }
    }
    std::uint32_t token = 0;
    db_policy_info_t got{};
    const int r = db_policy_get_info(f.dbh(), policy, &token, &got, -1);
    // Closed before the result is examined, so the failure path leaves no cursor open either.
    if (token != 0) db_cursor_close(f.dbh(), &token);
    if (r != DB_OK) {
        if (r == 8)
            imsg_print_shared(IMSG_ERROR, "qib", &_qib_qib_msg_table, QIB_MSG_LIST_MISSING_DATA);
        db_policy_free_data(f.dbh(), &got);
        return f.fail_db(r, __LINE__);
    }
    qib_policy_info_t out{};
    // The limit applies to entries kept, not entries read: stored kinds 1, 2 and 43 give n = 2,
    // and the skipped 2 uses no slot.
    for (std::uint32_t i = 0; i < got.count && out.n < QIB_POLICY_ACLS; ++i) {
        const qib_policy_obj_acl_t& e = got.entries[i];
        if (!known_kind(e.mtype)) continue;
        qib_policy_obj_acl_t& slot = out.acls[out.n];
        slot.mtype = e.mtype;
        // An entry without an ACL still takes a slot, with a null acl.
        if (e.acl != nullptr && (st = tbs_sid_acl_copy(e.acl, &slot.acl)) != TBS_STATUS_OK) {
            policy_free_info(&out);
            db_policy_free_data(f.dbh(), &got);
            return f.fail(st, __LINE__);
        }
        ++out.n;
    }
    db_policy_free_data(f.dbh(), &got);
    // Nobody receives the copies if the frame fails to end, so they are freed here.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        policy_free_info(&out);
        return st;
    }
    *info = out;
    return TBS_STATUS_OK;
}

// Visits every slot rather than the first n, which also covers one whose copy failed before n was
// raised. Null ACLs are skipped and the record is reset, so a repeated call is harmless.
void policy_free_info(qib_policy_info_t* info) {
    if (info == nullptr) return;
    for (qib_policy_obj_acl_t& a : info->acls)
        if (a.acl != nullptr) tbs_sid_acl_free(&a.acl);
    *info = qib_policy_info_t{};
}

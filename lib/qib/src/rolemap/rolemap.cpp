// Role maps: contents, policy, effective ACLs, effective-ACL identifier and
// the objects under it, comparison, and the warnings about the qib
// object's ACL in identity-preserving replicas.
#include "qib/rolemap.h"

#include "common/query_frame.h"
#include "db/db_security.h"
#include "qib/acc.h"
#include "qib/map_cache.h"
#include "qib/map_msgs.h"
#include "qib/map_perm.h"
#include "qib/ob.h"
#include "qib/obj_access.h"
#include "qib/policy.h"
#include "rolemap_internal.h"
#include "tbs/acl.h"
#include "tbs/rolemap.h"
#include "tbs/status.h"

namespace {

// Reads role maps and what follows from them: their contents, the policy they name, the effective
// ACLs, and the objects recorded under an effective-ACL identifier. Calls that take a handle check
// it before anything else, and the public calls build on one another, so frames nest. Outputs are
// emptied first, and whatever a failing step has already obtained must be released before
// returning. The two warning calls combine these reads and print a message for owner entries in
// the qib object's ACL, but only where this replica preserves identities and permissions.
constexpr const char* source = "lib/qib/rolemap";

// Effective-ACL identifiers exist from this feature level on.
constexpr std::int32_t eacl_level = 8;
// Well-known objects: the qib object and this replica.
constexpr int wk_qib = 1;
constexpr int wk_this_replica = 21;

// Binds the query frame to this subsystem and source name, so a caller gives just the handle and
// its operation. After a good start, a path leaves through fail or end.
class frame : public qib_query::frame {
public:
    frame(qibinfo* qibh, const char* query)
        : qib_query::frame(qibh, ROLEMAP_SUBSYS, query, source) {}
};

void called(const char* query) {
    qib_query::called(ROLEMAP_SUBSYS, query);
}

tbs_status_t bad_args(const char* query, int line) {
    return qib_query::bad_args(ROLEMAP_SUBSYS, query, source, line, TBS_ST_EINVAL);
}

// The traced check: the object is given and is a role map.
tbs_status_t check_rolemap(qibinfo* qibh, tbs_dbid_t rolemap, const char* query, int line) {
    // Without tracing this returns success unchecked, so code after it cannot assume that the
    // object is nonzero or a role map.
    if (!qib_query::tracing(ROLEMAP_SUBSYS, 1)) return TBS_STATUS_OK;
    if (rolemap == 0) return qib_query::bad_args(ROLEMAP_SUBSYS, query, source, line, TBS_ST_ERROR);
    qib_mtype_t m = 0;
    const tbs_status_t st = map_obj_get_mtype(qibh, rolemap, &m);
    if (st != TBS_STATUS_OK) return st;
    if (m != 44) return qib_query::not_supported(ROLEMAP_SUBSYS, query, m, source, line);
    return TBS_STATUS_OK;
}

// The read check of the caller on a role map (44) or a policy (43).
tbs_status_t readable(qibinfo* qibh, tbs_dbid_t obj, qib_mtype_t mtype, bool* ok) {
    // A refusal and a failure come back differently: a refusal is TBS_STATUS_OK with ok false, a
    // failure is another status. Callers have to test both.
    int flag = 0;
    const tbs_status_t st = acc_check_obj_readability(qibh, obj, mtype, 1, &flag);
    *ok = st == TBS_STATUS_OK && flag != 0;
    return st;
}

// The role map's contents (max -1) or policy alone (max 0), with the read
// check when check is set.
tbs_status_t read_info(qibinfo* qibh, const char* query, tbs_dbid_t rolemap, bool check,
                       std::int32_t max, qib_rolemap_info_t* info) {
    *info = qib_rolemap_info_t{};
    // The caller's info is already empty here and is filled only in the last step, so a failed
    // read leaves it with nothing to free.
    frame f(qibh, query);
    tbs_status_t st = f.start();
    if (st != TBS_STATUS_OK) return st;
    if ((st = check_rolemap(qibh, rolemap, query, __LINE__)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if (check) {
        bool ok = false;
        if ((st = readable(qibh, rolemap, 44, &ok)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
        // Being refused is an answer, not a failed query: the frame is ended normally and
        // TBS_ST_EACCES returned afterwards. If the end itself fails, that status wins.
        if (!ok) {
            if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
            return TBS_ST_EACCES;
        }
    }
    std::uint32_t token = 0;
    qib_rolemap_info_t got{};
    const int r = db_rolemap_get_info(f.dbh(), rolemap, &token, &got, max);
    // The cursor is closed before the result is looked at, so that the error path does not leave
    // it open.
    if (token != 0) db_cursor_close(f.dbh(), &token);
    if (r != DB_OK) {
        // Result 8 gets a message of its own and then fails like any other database error.
        if (r == 8)
            imsg_print_shared(IMSG_ERROR, "qib", &_qib_qib_msg_table, QIB_MSG_LIST_MISSING_DATA);
        return f.fail_db(r, __LINE__);
    }
    // The data was read but not yet handed over, so a failing end has to free it here.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        db_rolemap_free_data(nullptr, &got);
        return st;
    }
    *info = got;
    return TBS_STATUS_OK;
}

// The identity kinds the warnings look for, with empty domain and name.
tbs_sid_acl_id_t owner_id(tbs_acl_id_kind_t kind) {
    // The returned identity points at this buffer after the function has returned, hence static.
    // Domain and name of every identity made here share it, so nothing may write through them.
    static char empty[] = "";
    tbs_sid_acl_id_t id{};
    id.kind = kind;
    id.domain = empty;
    id.name = empty;
    return id;
}


// Whether this replica preserves identities and permissions.
tbs_status_t preserving(qibinfo* qibh, bool* yes) {
    *yes = false;
    // Any mode other than MAP_PRESERVE_IDS_AND_PERMS answers false, and a failed lookup leaves
    // false as well.
    tbs_dbid_t replica = 0;
    tbs_status_t st = map_get_wk_obj(qibh, wk_this_replica, &replica);
    if (st != TBS_STATUS_OK) return st;
    std::int32_t mode = 0;
    if ((st = map_replica_get_wndx_preserve(qibh, replica, &mode)) != TBS_STATUS_OK) return st;
    *yes = mode == MAP_PRESERVE_IDS_AND_PERMS;
    return TBS_STATUS_OK;
}

}  // namespace

// The warning for each owner identity the ACL has an entry for.
void rolemap_warn_owner_entries(tbs_sid_acl_h_t acl) {
    // The kinds are looked up one by one, so an ACL with both entries draws two warnings. The ACL
    // is only read; the caller still has to free it.
    const struct {
        tbs_acl_id_kind_t kind;
        const char* word;
    } owners[] = {{TBS_ACL_ID_KIND_OWNER_USER, "Owner-User"},
                  {TBS_ACL_ID_KIND_OWNER_GROUP, "Owner-Group"}};
    for (const auto& o : owners) {
        const tbs_sid_acl_id_t id = owner_id(o.kind);
        if (tbs_sid_acl_find_entry(acl, &id) != nullptr)
            imsg_print_shared(IMSG_WARNING, ROLEMAP_SUBSYS, &_rolemap_qib_msg_table,
                              ROLEMAP_MSG_OWNER_IN_QIB_ACL, o.word);
    }
}

// ---- Contents and policy ------------------------------------------------------------------

tbs_status_t rolemap_get_info(qibinfo* qibh, tbs_dbid_t rolemap, int check,
                              qib_rolemap_info_t* info) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("rolemap_get_info");
    if (info == nullptr) return bad_args("rolemap_get_info", __LINE__);
    return read_info(qibh, "rolemap_get_info", rolemap, check != 0, -1, info);
}

void rolemap_free_info(qib_rolemap_info_t* info) {
    // Only what info holds is released; the structure itself stays with the caller. Null is
    // accepted.
    if (info != nullptr) db_rolemap_free_data(nullptr, info);
}

tbs_status_t rolemap_get_policy(qibinfo* qibh, tbs_dbid_t rolemap, int nocheck,
                                tbs_dbid_t* policy) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("rolemap_get_policy");
    if (policy == nullptr) return bad_args("rolemap_get_policy", __LINE__);
    *policy = 0;
    qib_rolemap_info_t info{};
    // The sense is the reverse of rolemap_get_info's check argument: nocheck 0 asks for the read
    // check, and any other value skips it.
    if ((st = read_info(qibh, "rolemap_get_policy", rolemap, nocheck == 0, 0, &info)) !=
        TBS_STATUS_OK)
        return st;
    *policy = info.policy;
    // The policy is copied out first, because the rest of what was read is not needed and goes
    // here.
    db_rolemap_free_data(nullptr, &info);
    return TBS_STATUS_OK;
}

// ---- Effective ACLs -----------------------------------------------------------------------

tbs_status_t rolemap_get_effective_acl_info(qibinfo* qibh, tbs_dbid_t rolemap,
                                            const credutl_whole_credentials_t* creds,
                                            const qib_mtype_t* selector, std::int32_t option,
                                            std::int32_t nocheck, qib_eacl_info_t* info,
                                            tbs_timeval_t*, tbs_oid_t* policy_oid) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("rolemap_get_effective_acl_info");
    if (info == nullptr) return bad_args("rolemap_get_effective_acl_info", __LINE__);
    *info = qib_eacl_info_t{};
    frame f(qibh, "rolemap_get_effective_acl_info");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    if ((st = check_rolemap(qibh, rolemap, "rolemap_get_effective_acl_info", __LINE__)) !=
        TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    tbs_dbid_t policy = 0;
    st = rolemap_get_policy(qibh, rolemap, nocheck, &policy);
    // A refusal by the inner call is passed on as one, with this frame ended normally; other
    // statuses fail the frame.
    if (st == TBS_ST_EACCES) {
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        return TBS_ST_EACCES;
    }
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // The caller must be able to read the policy as well as the role map, since the ACLs draw on
    // both. The role map was checked inside rolemap_get_policy.
    if (nocheck == 0) {
        bool ok = false;
        if ((st = readable(qibh, policy, 43, &ok)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
        if (!ok) {
            if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
            return TBS_ST_EACCES;
        }
    }
    // A null selector is passed on as null, and so is an option of 0: a mask of zero bits cannot
    // be asked for explicitly.
    qib_mtype_t sel = selector != nullptr ? *selector : 0;
    std::uint32_t mask = static_cast<std::uint32_t>(option);
    if ((st = map_get_effective_acl_info(qibh, rolemap, creds, selector != nullptr ? &sel : nullptr,
                                         option != 0 ? &mask : nullptr, info)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // From here on info may hold ACLs, so a failure of this lookup or of the frame's end has to
    // free them before returning.
    if (policy_oid != nullptr &&
        (st = map_obj_get_oid(qibh, policy, policy_oid)) != TBS_STATUS_OK) {
        rolemap_effective_acl_free_info(info);
        return f.fail(st, __LINE__);
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        rolemap_effective_acl_free_info(info);
        return st;
    }
    return TBS_STATUS_OK;
}

void rolemap_effective_acl_free_info(qib_eacl_info_t* info) {
    if (info == nullptr) return;
    // This walks the whole array and not just the first n slots, so unused slots must hold null.
    // The zeroing at the start of rolemap_get_effective_acl_info provides that; a caller with its
    // own structure must do the same.
    for (qib_policy_obj_acl_t& a : info->acls)
        if (a.acl != nullptr) tbs_sid_acl_free(&a.acl);
}

// ---- Identifier and governed objects --------------------------------------------------------

tbs_status_t rolemap_get_eacl(qibinfo* qibh, tbs_dbid_t rolemap, tbs_dbid_t* eacl) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("rolemap_get_eacl");
    if (eacl == nullptr) return bad_args("rolemap_get_eacl", __LINE__);
    *eacl = 0;
    frame f(qibh, "rolemap_get_eacl");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    std::int32_t fl = 0;
    if ((st = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // Below the required level the database is not asked and the call succeeds with 0: level 7
    // gives 0, level 8 reads the identifier. rolemap_objs_exist takes 0 to mean there is nothing
    // to search.
    tbs_dbid_t got = 0;
    // Any failure of the read is the database's general failure.
    if (fl >= eacl_level && db_rolemap_get_eacl(f.dbh(), rolemap, &got) != DB_OK)
        return f.fail_db(1, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *eacl = got;
    return TBS_STATUS_OK;
}

tbs_status_t rolemap_next_objs(qibinfo* qibh, tbs_dbid_t eacl, qib_mtype_t selection,
                               qib_cursor_h_t* cursor, int max, tbs_dbid_t* objs, int* count) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("rolemap_next_objs");
    if (cursor == nullptr || max < 1 || objs == nullptr || count == nullptr)
        return bad_args("rolemap_next_objs", __LINE__);
    // The lambda does just the database step and returns the raw database result; the cursor and
    // the caller's count are left to ob_batch_in.
    return ob_batch_in(qibh, ROLEMAP_SUBSYS, source, "rolemap_next_objs", DB_AREA_OBJECTS, cursor,
                       count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
                           std::uint32_t got = 0;
                           const int r =
                               db_rolemap_next_objs(dbh, eacl, selection, token, max, objs, &got);
                           *n = static_cast<int>(got);
                           return r;
                       });
}

tbs_status_t rolemap_objs_exist(qibinfo* qibh, tbs_dbid_t rolemap, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("rolemap_objs_exist");
    if (flag == nullptr) return bad_args("rolemap_objs_exist", __LINE__);
    *flag = 0;
    frame f(qibh, "rolemap_objs_exist");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    tbs_dbid_t eacl = 0;
    if ((st = rolemap_get_eacl(qibh, rolemap, &eacl)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // Without an identifier no object is recorded under one.
    qib_cursor_h_t cursor = nullptr;
    // One object is enough, so the search asks for one at a time. An empty batch with an open
    // cursor does not end it: the loop goes on until an object turns up or the cursor comes back
    // null. The condition only skips the search for identifier 0, as eacl does not change inside.
    while (eacl != 0) {
        tbs_dbid_t one = 0;
        int n = 0;
        if ((st = rolemap_next_objs(qibh, eacl, 0, &cursor, 1, &one, &n)) != TBS_STATUS_OK) {
            ob_cursor_close(qibh, &cursor);
            return f.fail(st, __LINE__);
        }
        if (cursor == nullptr) break;
        if (n > 0) {
            *flag = 1;
            // Stopping at the first hit leaves the cursor open, so it is closed before the frame
            // ends.
            ob_cursor_close(qibh, &cursor);
            break;
        }
    }
    return f.end(__LINE__);
}

bool rolemap_cmp_info(const qib_rolemap_info_t* a, const qib_rolemap_info_t* b) {
    // Two null pointers compare equal, and one null differs from anything else. The same rule
    // applies to the role map handles below.
    if (a == nullptr || b == nullptr) return a == b;
    if (a->policy != b->policy) return false;
    if (a->rolemap == nullptr || b->rolemap == nullptr) return a->rolemap == b->rolemap;
    // Nonzero from this comparison means equal, the opposite of memcmp.
    return tbs_rolemap_acl_cmp(&a->rolemap, &b->rolemap) != 0;
}

// ---- Warnings about the qib object's ACL ----------------------------------------------------

tbs_status_t rolemap_warn_if_modifying_qib_acl(qibinfo* qibh, tbs_dbid_t rolemap,
                                               const qib_rolemap_info_t* info, tbs_dbid_t policy) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("rolemap_warn_if_modifying_qib_acl");
    if (info == nullptr) return bad_args("rolemap_warn_if_modifying_qib_acl", __LINE__);
    frame f(qibh, "rolemap_warn_if_modifying_qib_acl");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    bool yes = false;
    if ((st = preserving(qibh, &yes)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // When the warning does not apply, the call ends its frame and reports success; this holds for
    // the later early exits too.
    if (!yes) return f.end(__LINE__);
    tbs_dbid_t qib_obj = 0, current = 0;
    if ((st = map_get_wk_obj(qibh, wk_qib, &qib_obj)) != TBS_STATUS_OK ||
        (st = obj_get_rolemap(qibh, qib_obj, 0, 1, 1, &current)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // Only a change to the role map that protects the qib object now is of interest.
    if (current != rolemap) return f.end(__LINE__);
    const tbs_sid_acl_id_t user = owner_id(TBS_ACL_ID_KIND_OWNER_USER);
    const tbs_sid_acl_id_t group = owner_id(TBS_ACL_ID_KIND_OWNER_GROUP);
    // With neither owner identity in the new contents, the call ends before it reads the policy or
    // generates an ACL.
    if (!tbs_rolemap_contains_id(info->rolemap, &user) &&
        !tbs_rolemap_contains_id(info->rolemap, &group))
        return f.end(__LINE__);
    qib_policy_info_t pinfo{};
    if ((st = policy_get_info(qibh, policy, 1, &pinfo)) != TBS_STATUS_OK) {
        policy_free_info(&pinfo);
        return f.fail(st, __LINE__);
    }
    tbs_sid_acl_h_t effective = nullptr;
    // The loop is bounded by the array size as well as by n, so a larger n cannot run past the
    // end. Only the first entry of type 1 is used. The ACL is generated from the contents passed
    // in, not from those stored for the role map.
    for (int i = 0; i < pinfo.n && i < QIB_POLICY_ACLS; ++i) {
        if (pinfo.acls[i].mtype != 1) continue;
        st = tbs_rolemap_acl_generate_effective_acl(pinfo.acls[i].acl, info->rolemap, &effective);
        break;
    }
    // A failed generation is not returned at once: the ACL and the policy data are released first,
    // and st is tested after that. If no entry had type 1, effective is still null and nothing is
    // printed.
    if (st == TBS_STATUS_OK && effective != nullptr) rolemap_warn_owner_entries(effective);
    if (effective != nullptr) tbs_sid_acl_free(&effective);
    policy_free_info(&pinfo);
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    return f.end(__LINE__);
}

tbs_status_t rolemap_warn_if_protecting_qib_acl(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t rolemap) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("rolemap_warn_if_protecting_qib_acl");
    frame f(qibh, "rolemap_warn_if_protecting_qib_acl");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    bool yes = false;
    tbs_dbid_t qib_obj = 0;
    if ((st = preserving(qibh, &yes)) != TBS_STATUS_OK ||
        (st = map_get_wk_obj(qibh, wk_qib, &qib_obj)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // Both lookups come first, so a failure in either is reported even when no warning would be
    // due.
    if (!yes || obj != qib_obj) return f.end(__LINE__);
    const qib_mtype_t sel = 1;
    qib_eacl_info_t info{};
    // The read check is turned off with nocheck 1, so the warning does not depend on what the
    // caller may read. The selector asks for type 1, the type the loop below looks for.
    if ((st = rolemap_get_effective_acl_info(qibh, rolemap, nullptr, &sel, 0, 1, &info, nullptr,
                                             nullptr)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    for (int i = 0; i < info.n && i < QIB_POLICY_ACLS; ++i) {
        if (info.acls[i].mtype != 1) continue;
        if (info.acls[i].acl != nullptr) rolemap_warn_owner_entries(info.acls[i].acl);
        break;
    }
    // The ACL given to the warning still belongs to info, so it can be freed only after the loop.
    rolemap_effective_acl_free_info(&info);
    return f.end(__LINE__);
}

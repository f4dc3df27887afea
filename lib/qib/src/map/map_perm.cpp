// The caller's permission bits, file status behind the caller's read
// permission, effective ACLs of role maps, and the settings the handle
// keeps once read: ACL enforcement level, feature level, replica
// preservation modes, whole-credential support.
#include <cstring>
#include <string>

#include "db/db_obj.h"
#include "db/db_qib.h"
#include "db/db_security.h"
#include "map_internal.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/utl.h"
#include "tbs/acl.h"
#include "tbs/status.h"

using namespace map_internal;

namespace {

// Repository-object and replica flag bits read here.
constexpr std::uint32_t replica_preserves_ids = 0x100;
constexpr std::uint32_t replica_preserves_perms = 0x10000;

// Effective-ACL entries kept: the qib object, file elements, policies and
// role maps.
bool kept_eacl_mtype(qib_mtype_t m) {
    return m == 1 || m == 5 || m == 43 || m == 44;
}

void clear_eacl(qib_eacl_info_t* info) {
    *info = qib_eacl_info_t{};
}

// Frees the ACLs of the entries and clears the record.
void free_eacl(qib_eacl_info_t* info) {
    for (qib_policy_obj_acl_t& a : info->acls)
        if (a.acl != nullptr) tbs_sid_acl_free(&a.acl);
    clear_eacl(info);
}

// Keeps only the entries of the meta-type, moved to the front in their
// order; the others' ACLs are freed.
void select_eacl(qib_eacl_info_t* info, qib_mtype_t mtype) {
    qib_eacl_info_t out{};
    for (int i = 0; i < info->n && i < QIB_POLICY_ACLS; ++i) {
        qib_policy_obj_acl_t& a = info->acls[i];
        if (a.mtype == mtype) {
            out.acls[out.n++] = a;
        } else if (a.acl != nullptr) {
            tbs_sid_acl_free(&a.acl);
        }
    }
    *info = out;
}

// Copies the entries of a record (all, or those of the selector's
// meta-type) with a fresh copy of each ACL; false (nothing handed out) when
// a copy failed.
bool copy_eacl(const qib_eacl_info_t* from, const qib_mtype_t* selector, qib_eacl_info_t* to) {
    clear_eacl(to);
    for (int i = 0; i < from->n && i < QIB_POLICY_ACLS; ++i) {
        const qib_policy_obj_acl_t& a = from->acls[i];
        if (selector != nullptr && a.mtype != *selector) continue;
        qib_policy_obj_acl_t& b = to->acls[to->n];
        b.mtype = a.mtype;
        if (a.acl != nullptr && tbs_sid_acl_copy(a.acl, &b.acl) != TBS_STATUS_OK) {
            free_eacl(to);
            return false;
        }
        ++to->n;
    }
    return true;
}

}  // namespace

// ---- Whole credentials ------------------------------------------------------------------

tbs_status_t map_obj_supports_wcreds(qibinfo* qibh, int* flag) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *flag = qibh->wcred_support;
    return TBS_STATUS_OK;
}

tbs_status_t map_obj_set_wcred_support(qibinfo* qibh, int flag) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qibh->wcred_support = flag ? 1 : 0;
    return TBS_STATUS_OK;
}

// ---- Permissions ------------------------------------------------------------------------

tbs_status_t map_obj_get_permission(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* bits) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_obj_get_permission");
    if (dbid == 0 || bits == nullptr) return bad_args("map_obj_get_permission");
    *bits = 0;
    credutl_whole_credentials_t whole{};
    if ((st = caller_whole(&whole)) != TBS_STATUS_OK) return st;
    // The cache belongs to the one caller whose credentials it recorded.
    // A caller without credentials is never recorded: "no one recorded" is
    // kept as the nobody identity, so its bits would pass to the next caller.
    bool recorded = false;
    if (credutl_sid_eq(&whole.user_sid, &CREDUTL_SID_NOBODY)) {
        // read for itself each time
    } else if (credutl_sid_eq(&qibh->objperm_creds.user_sid, &CREDUTL_SID_NOBODY)) {
        inhibit held;
        credutl_whole_credentials_t copy{};
        if (credutl_copy_whole_credentials(&whole, &copy) == 0) {
            credutl_free_whole_credentials(&qibh->objperm_creds);
            qibh->objperm_creds = copy;
            recorded = true;
        }
    } else if (credutl_compare_whole_credentials(&whole, &qibh->objperm_creds)) {
        recorded = true;
        if (map_objperm_cache_lookup(qibh, dbid, bits)) return TBS_STATUS_OK;
    }
    read_txn t(qibh, "map_obj_get_permission", __FILE__);
    if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
    std::uint32_t got = 0;
    const int r = cred_read(
        qibh, &whole,
        [&](const credutl_whole_credentials_t* w) {
            return db_obj_get_permission_whole(t.dbh(), dbid, w, &got);
        },
        [&](const credutl_sid_credentials_t* c) {
            return db_obj_get_permission(t.dbh(), dbid, c, &got);
        });
    if (r != DB_OK) {
        int_error(__FILE__, __LINE__, MAP_MSG_PERM_FETCH, static_cast<int>(dbid));
        return t.tail(TBS_ST_ERROR, r, __LINE__);
    }
    if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    if (recorded) map_objperm_cache_save(qibh, dbid, got);
    *bits = got;
    return TBS_STATUS_OK;
}

// ---- File status ------------------------------------------------------------------------

tbs_status_t map_obj_get_fstat_db_internal(qibinfo* qibh, tbs_dbid_t dbid, int check,
                                           tbs_fstat_db_t* fstat) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    const char* getter = check ? "map_obj_get_fstat_db" : "map_obj_get_fstat_db_no_perm";
    called(getter);
    if (dbid == 0 || fstat == nullptr) return bad_args(getter);
    *fstat = tbs_fstat_db_t{};
    if (!check && map_fstat_cache_lookup(qibh, dbid, fstat)) return TBS_STATUS_OK;
    // The meta-type and the ACL question first, each through its own
    // caches: a caller to whom ACLs do not apply is then answered from the
    // file-status cache without a transaction.
    qib_mtype_t mtype = 0;
    bool apply = false;
    tbs_dbid_t perm_object = 0;
    if (check) {
        if ((st = map_obj_get_mtype(qibh, dbid, &mtype)) != TBS_STATUS_OK ||
            (st = acls_apply(qibh, mtype, &apply)) != TBS_STATUS_OK)
            return st;
        if (!apply && map_fstat_cache_lookup(qibh, dbid, fstat)) return TBS_STATUS_OK;
    }
    read_txn t(qibh, getter, __FILE__);
    if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
    if (apply && (mtype == 3 || mtype == 6 || mtype == 8) &&
        (st = map_ver_get_elem(qibh, dbid, &perm_object)) != TBS_STATUS_OK)
        return t.tail(st, -1, __LINE__);
    tbs_fstat_db_t got{};
    int r = DB_OK;
    if (!apply) {
        r = db_obj_get_fstat_db(t.dbh(), dbid, &got);
    } else {
        credutl_whole_credentials_t whole{};
        if ((st = caller_whole(&whole)) != TBS_STATUS_OK) return t.tail(st, -1, __LINE__);
        r = cred_read(
            qibh, &whole,
            [&](const credutl_whole_credentials_t* w) {
                return db_obj_get_fstat_db_whole_cred(t.dbh(), dbid, perm_object, w,
                                                      MAP_PERM_READ_INFO, &got);
            },
            [&](const credutl_sid_credentials_t* c) {
                return db_obj_get_fstat_db_cred(t.dbh(), dbid, perm_object, c, MAP_PERM_READ_INFO,
                                                &got);
            });
        // A status the caller may not read is one it cannot see.
        if (r == DB_PERMISSION_DENIED) r = DB_NOT_FOUND;
    }
    if (r == DB_NOT_FOUND) {
        if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
        return TBS_ST_NOT_FOUND;
    }
    if (r != DB_OK) return t.tail(TBS_ST_ERROR, r, __LINE__);
    if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    // The stored status is the same for every caller; the check only
    // decided whether this one may see it.
    map_fstat_cache_save(qibh, dbid, &got);
    *fstat = got;
    return TBS_STATUS_OK;
}

tbs_status_t map_obj_get_fstat_db(qibinfo* qibh, tbs_dbid_t dbid, tbs_fstat_db_t* fstat) {
    return map_obj_get_fstat_db_internal(qibh, dbid, 1, fstat);
}

tbs_status_t map_obj_get_fstat_db_no_perm(qibinfo* qibh, tbs_dbid_t dbid, tbs_fstat_db_t* fstat) {
    return map_obj_get_fstat_db_internal(qibh, dbid, 0, fstat);
}

// ---- Repository settings ------------------------------------------------------------------

tbs_status_t map_get_feature_level(qibinfo* qibh, std::int32_t* level) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (level == nullptr) return bad_args("map_get_feature_level");
    bool fresh = false;
    if (qibh->dbh != nullptr) {
        if (now() - qibh->flags_read_time > MAP_FLAGS_STALE_SECONDS)
            qibh->refresh_needed = 1;
        else if (!qibh->refresh_needed)
            fresh = true;
    }
    if (!fresh) {
        // A read that starts the outermost transaction refreshes the kept
        // level with the other repository-object facts.
        tbs_dbid_t repository = 0;
        if ((st = map_get_wk_obj(qibh, 1, &repository)) != TBS_STATUS_OK) return st;
        if (repository != 0) {
            std::uint32_t flags = 0;
            if ((st = map_obj_get_flags(qibh, repository, &flags)) != TBS_STATUS_OK) return st;
        }
    }
    *level = qibh->feature_level;
    trace(3, "feature level is %d\n", static_cast<int>(*level));
    return TBS_STATUS_OK;
}

tbs_status_t map_get_acl_enforcement(qibinfo* qibh, std::int32_t* level) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_get_acl_enforcement");
    if (level == nullptr) return bad_args("map_get_acl_enforcement");
    *level = 0;
    std::int32_t fl = 0;
    if ((st = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) return st;
    if (fl < 8) return TBS_STATUS_OK;
    if (qibh->acl_enforcement != 0) {
        *level = qibh->acl_enforcement;
        return TBS_STATUS_OK;
    }
    read_txn t(qibh, "map_get_acl_enforcement", __FILE__);
    if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
    std::int32_t stored = 0;
    const int r = db_qib_get_acl_enforcement(t.dbh(), &stored);
    if (r != DB_OK) return t.tail(TBS_ST_ERROR, r, __LINE__);
    // Levels are 0 .. 3; anything else stored is refused, not kept.
    if (stored < 0 || stored > 3) {
        t.abort();
        return TBS_ST_ERROR;
    }
    if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    // A stored 0 is not kept, so the next call reads it again.
    if (stored != 0) qibh->acl_enforcement = stored;
    *level = stored;
    return TBS_STATUS_OK;
}

tbs_status_t map_replica_get_wndx_preserve(qibinfo* qibh, tbs_dbid_t replica,
                                           std::int32_t* mode) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_replica_get_wndx_preserve");
    if (mode == nullptr) return bad_args("map_replica_get_wndx_preserve");
    *mode = 0;
    if (tracing(1)) {
        if (replica == 0) return bad_args("map_replica_get_wndx_preserve");
        qib_mtype_t m = 0;
        if ((st = map_obj_get_mtype(qibh, replica, &m)) != TBS_STATUS_OK) return st;
        if (m != 24) {
            tbs_log_int_error(MAP_SUBSYS, &_qib_qib_msg_table, QIB_MSG_OP_NOT_SUPPORTED, __FILE__,
                              __LINE__, nullptr, "map_replica_get_wndx_preserve",
                              utl_mtype_to_str(m));
            return TBS_ST_ERROR;
        }
    }
    if (map_preserve_mode_lookup(qibh, replica, mode)) return TBS_STATUS_OK;
    read_txn t(qibh, "map_replica_get_wndx_preserve", __FILE__);
    if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
    std::uint32_t flags = 0;
    std::int32_t fl = 0;
    if ((st = map_obj_get_flags(qibh, replica, &flags)) != TBS_STATUS_OK ||
        (st = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK)
        return t.tail(st, -1, __LINE__);
    std::int32_t got = MAP_PRESERVE_NONE;
    if (flags & replica_preserves_ids)
        got = MAP_PRESERVE_IDS_AND_PERMS;
    else if (fl >= 4 && (flags & replica_preserves_perms))
        got = MAP_PRESERVE_PERMS;
    map_preserve_mode_save(qibh, replica, got);
    if ((st = t.end(__LINE__)) != TBS_STATUS_OK) return st;
    *mode = got;
    return TBS_STATUS_OK;
}

// ---- Effective ACLs ----------------------------------------------------------------------

tbs_status_t map_get_effective_acl_info(qibinfo* qibh, tbs_dbid_t rolemap,
                                        const credutl_whole_credentials_t* creds,
                                        qib_mtype_t* selector, std::uint32_t* option,
                                        qib_eacl_info_t* info) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("map_get_effective_acl_info");
    if (info == nullptr) return bad_args("map_get_effective_acl_info");
    clear_eacl(info);
    // Without credentials and option the answer is every caller's.
    const bool cacheable = creds == nullptr && option == nullptr;
    if (cacheable) {
        if (const qib_eacl_info_t* cached = map_eacl_cache_lookup(qibh, rolemap)) {
            if (!copy_eacl(cached, selector, info)) return TBS_ST_ENOMEM;
            return TBS_STATUS_OK;
        }
    }
    read_txn t(qibh, "map_get_effective_acl_info", __FILE__);
    if ((st = t.start(__LINE__)) != TBS_STATUS_OK) return st;
    // A cacheable request reads the whole information, to cache it.
    qib_mtype_t* asked = cacheable ? nullptr : selector;
    db_policy_info_t data{};
    std::uint32_t token = 0;
    const int r = cred_read(
        qibh, creds,
        [&](const credutl_whole_credentials_t* w) {
            const db_eacl_query_whole_t q{w, asked, option};
            return db_effective_acl_get_info_whole(t.dbh(), rolemap, &token, &data, -1, &q);
        },
        [&](const credutl_sid_credentials_t* c) {
            const db_eacl_query_t q{c, asked, option};
            return db_effective_acl_get_info(t.dbh(), rolemap, &token, &data, -1, &q);
        });
    if (r != DB_OK) return t.tail(TBS_ST_ERROR, r, __LINE__);
    st = t.end(__LINE__);
    if (st == TBS_STATUS_OK) {
        for (std::uint32_t i = 0; i < data.count && info->n < QIB_POLICY_ACLS; ++i) {
            const qib_policy_obj_acl_t& e = data.entries[i];
            if (!kept_eacl_mtype(e.mtype)) continue;
            qib_policy_obj_acl_t& k = info->acls[info->n];
            k.mtype = e.mtype;
            if (e.acl != nullptr && tbs_sid_acl_copy(e.acl, &k.acl) != TBS_STATUS_OK) {
                free_eacl(info);
                st = TBS_ST_ENOMEM;
                break;
            }
            ++info->n;
        }
    }
    if (st == TBS_STATUS_OK && cacheable) {
        map_effective_acl_info_cache_save(qibh, rolemap, info);
        if (selector != nullptr) select_eacl(info, *selector);
    }
    db_handle* dbh = nullptr;
    map_get_dbh(qibh, 0, 0, &dbh);
    const int freed = db_effective_acl_free_data(dbh, &data);
    if (st != TBS_STATUS_OK) return st;
    if (freed != DB_OK) {
        free_eacl(info);
        return map_db_report_error(qibh, freed);
    }
    return TBS_STATUS_OK;
}

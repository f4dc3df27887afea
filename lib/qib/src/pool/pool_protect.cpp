// Container protections: the effective ACL of an object's containers, the
// protection of one container or of many (directly, as lists of at most 50
// on the server, or in deferred batches), the check of one, and the log of
// the element oids whose containers could not be protected.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/query_frame.h"
#include "ks/credutl_sid.h"
#include "ks/fileutl.h"
#include "ks/pfm.h"
#include "pool/pool_internal.h"
#include "qib/acc.h"
#include "qib/branch.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/obj_access.h"
#include "qib/policy.h"
#include "qib/rolemap.h"
#include "qib/utl.h"
#include "qib/ver.h"
#include "tbs/acl.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

using namespace pool_int;

namespace {

// Turns an object's stored owner, mode and rolemap into credentials, a mode and an ACL, and has
// the qibsvr server apply or check them on container files. The defer call gathers containers of
// equal protection into a batch; a full batch, a differing container or an execute call sends it
// to the array call. That call resolves the pathnames inside a query frame, closes the frame, then
// talks to the server and steps past a container that fails. Whoever defers must finish with
// execute or abort, or the last batch is neither applied nor freed.
constexpr const char* ELEM_LOG_LEAF = "err_elem_oid_log";
constexpr qib_mtype_t FILE_ELEM = 5;

void trace(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void trace(int level, const char* fmt, ...) {
    if (!qib_query::tracing(subsys, level)) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fputs(line, stderr);
}

// The failure of protecting a container reported and its element logged.
void eacl_failed(const char* rel, tbs_status_t st) {
    imsg_print(IMSG_ERROR, &_pool_qib_msg_table, POOL_MSG_NO_EACL, rel, tbs_strerror(st));
    pool_log_problematic_container(rel);
}

// The comparison answers nonzero when every right of the first is in the
// second: equal takes it both ways.
bool same_acl(tbs_sid_acl_h_t a, tbs_sid_acl_h_t b) {
    // Null handles never reach the comparison: two nulls are equal, while a null and an ACL differ
    // even if the ACL is empty.
    if (a == nullptr || b == nullptr) return a == b;
    return tbs_sid_acl_cmp_acl(&a, &b) != 0 && tbs_sid_acl_cmp_acl(&b, &a) != 0;
}

// Log state of the process: the first line starts the file anew.
std::atomic<bool> log_started{false};

}  // namespace

namespace pool_int {

// Owns the ACL handle. Code that moves the handle elsewhere must set e back to the null value, or
// the ACL is freed twice.
owned_eacl::~owned_eacl() {
    if (e.obj_acl.acl != nullptr) tbs_sid_acl_free(&e.obj_acl.acl);
}

protection_inputs::~protection_inputs() {
    if (computed.obj_acl.acl != nullptr) tbs_sid_acl_free(&computed.obj_acl.acl);
}

// Gathers what the server needs to protect a container of obj. With ACLs on and none given, the
// ACL is computed into the struct and eacl points at that member, so the struct must stay in place
// while eacl is used. With ACLs off and none given, eacl stays null and callers put the null ACL
// in its place.
tbs_status_t protection_inputs_of(qibinfo* qibh, tbs_dbid_t obj,
                                  const qib_eacl_obj_mappable_t* given, const char* rel,
                                  protection_inputs* in) {
    tbs_status_t st = map_obj_get_fstat_db_no_perm(qibh, obj, &in->fstat);
    if (st != TBS_STATUS_OK) return st;
    in->creds = owner_creds(in->fstat.owner, in->fstat.group);
    if ((st = acl_flag(qibh, &in->level, &in->flag)) != TBS_STATUS_OK) return st;
    in->eacl = given;
    if (in->flag != 0 && given == nullptr) {
        if ((st = pool_eacl_from_obj(qibh, obj, nullptr, 0, &in->computed)) != TBS_STATUS_OK) {
            eacl_failed(rel, st);
            return st;
        }
        in->eacl = &in->computed;
    }
    return TBS_STATUS_OK;
}

}  // namespace pool_int

// Containers that share one protection. Entries below count are filled, and paths[i] goes with
// pools[i]. Once defer has set it, eacl points at own.e, at the caller's ACL or at the null
// constant; just the first is freed with the batch, so a caller's ACL must outlive it.
struct pool_protect_batch {
    int count = 0;
    std::string paths[POOL_PROTECT_BATCH];
    tbs_dbid_t pools[POOL_PROTECT_BATCH] = {};
    qibinfo* qibh = nullptr;
    credutl_sid_credentials_t creds{};
    std::uint32_t mode = 0;
    int acl_flag = 0;
    std::int32_t level = 0;
    const qib_eacl_obj_mappable_t* eacl = nullptr;
    owned_eacl own;
};

// Hands out a copy of a rolemap's effective ACL, which the caller must free. A nonzero rolemap is
// used as it is and obj and oid are ignored; otherwise obj leads to it, or oid when obj is 0. The
// result is filled after the last step that can fail, so a failed call leaves nothing to free.
tbs_status_t pool_eacl_from_obj(qibinfo* qibh, tbs_dbid_t obj, const tbs_oid_t* oid,
                                tbs_dbid_t rolemap, qib_eacl_obj_mappable_t* eacl) {
    if (eacl == nullptr) return bad_args("pool_eacl_from_obj", __LINE__, TBS_ST_EINVAL);
    *eacl = qib_eacl_obj_mappable_t_NULL;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    qib_query::frame f(qibh, subsys, "pool_eacl_from_obj", "lib/qib/pool");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    if (rolemap == 0) {
        if (obj == 0) {
            if (oid == nullptr) return bad_args("pool_eacl_from_obj", __LINE__, TBS_ST_EINVAL);
            if ((st = map_obj_oid_to_dbid(qibh, oid, &obj)) != TBS_STATUS_OK) return st;
        }
        qib_mtype_t m = 0;
        if ((st = map_obj_get_mtype(qibh, obj, &m)) != TBS_STATUS_OK) return st;
        tbs_dbid_t elem = obj;
        // Types 8 and 11 are taken to their element, whose rolemap then decides. Another type but
        // FILE_ELEM ends with success and the null value, so callers must be ready for a null ACL
        // handle.
        if (m == 8) {
            st = ver_get_elem(qibh, obj, &elem);
        } else if (m == 11) {
            st = branch_get_elem(qibh, obj, &elem);
        } else if (m != FILE_ELEM) {
            return f.end(__LINE__);
        }
        if (st != TBS_STATUS_OK) return st;
        if ((st = obj_get_rolemap(qibh, elem, 1, 1, 1, &rolemap)) != TBS_STATUS_OK) return st;
    }
    qib_mtype_t kind = FILE_ELEM;
    qib_eacl_info_t info{};
    // Frees the info on each return below, also when the query fails. This is why the ACL found in
    // it is copied, not handed out.
    struct info_guard {
        qib_eacl_info_t* i;
        ~info_guard() { rolemap_effective_acl_free_info(i); }
    } guard{&info};
    if ((st = rolemap_get_effective_acl_info(qibh, rolemap, nullptr, nullptr, 0, 1, &info, nullptr,
                                             nullptr)) != TBS_STATUS_OK)
        return st;
    tbs_acl_permission_set_t map = 0;
    if ((st = policy_get_sysutl_acl_read_mapping(kind, &map)) != TBS_STATUS_OK) return st;
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    const qib_policy_obj_acl_t* entry = nullptr;
    // A missing entry is no error: TBS_ST_NOT_FOUND leads to a newly created ACL, not to the null
    // handle that other object types get.
    st = utl_get_obj_acl_from_policy_info(FILE_ELEM, &info, &entry);
    if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) return st;
    tbs_sid_acl_h_t acl = nullptr;
    st = st == TBS_STATUS_OK && entry != nullptr && entry->acl != nullptr
             ? tbs_sid_acl_copy(entry->acl, &acl)
             : tbs_sid_acl_create(&acl);
    if (st != TBS_STATUS_OK) return st;
    eacl->obj_acl.kind = kind;
    eacl->obj_acl.acl = acl;
    eacl->read_map = map;
    return TBS_STATUS_OK;
}

// Protects containers one by one and stops at the first failure, whose index counts from paths[0];
// -1 means all were done. fatal is set when no TCP handle could be had and tells the caller to
// give up the rest. After a switch, client and tcp_taken stay changed, so later calls use TCP and
// the caller frees the handle.
tbs_status_t pool_protect_container_list(qibinfo* qibh, qibsvr_handle** client, int count,
                                         const char* const* paths,
                                         const credutl_sid_credentials_t* creds,
                                         std::uint32_t mode, int acl_flag,
                                         const qib_eacl_obj_mappable_t* eacl, int* failed,
                                         int* tcp_taken, int* fatal) {
    *failed = -1;
    *fatal = 0;
    for (int i = 0; i < count; ++i) {
        tbs_status_t st =
            qibsvr_protect_container(*client, paths[i], creds, static_cast<int>(mode), eacl);
        // The switch to TCP is made once. With tcp_taken set, the same status becomes an ordinary
        // failure, which keeps the retry from looping.
        if (st == QIBSVR_ST_TOO_BIG_FOR_UDP && acl_flag != 0 && *tcp_taken == 0 &&
            qibsvr_get_protocol(*client) == QIBSVR_PROTO_UDP) {
            qibsvr_handle* tcp = nullptr;
            if ((st = map_get_qibsvrh_proto(qibh, QIBSVR_PROTO_TCP, 0, &tcp)) != TBS_STATUS_OK) {
                *fatal = 1;
                *failed = i;
                return st;
            }
            *tcp_taken = 1;
            *client = tcp;
            // Undoes the loop's step so that the same path is sent again: at i = 3 this gives 2,
            // and ++i brings back 3.
            --i;
            continue;
        }
        if (st != TBS_STATUS_OK) {
            *failed = i;
            return st;
        }
    }
    return TBS_STATUS_OK;
}

// Applies one protection to count containers, rels[i] lying in pools[i]. A container that fails is
// reported and the rest are still tried. The result is the status the failures share, or
// TBS_ST_ERROR when they differ. A path that leaves its pool or is too long refuses the whole call
// before the server is asked to protect anything.
tbs_status_t pool_fix_container_protection_array(qibinfo* qibh, stg_area /*area*/, int count,
                                                 const tbs_dbid_t* pools,
                                                 const credutl_sid_credentials_t* creds,
                                                 std::uint32_t mode, int acl_flag,
                                                 std::int32_t feature_level,
                                                 const qib_eacl_obj_mappable_t* eacl,
                                                 const char* const* rels) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (in_transaction(qibh, "pool_fix_container_protection_array", __LINE__))
        return TBS_ST_ERROR;
    if (count <= 0 || pools == nullptr || rels == nullptr || creds == nullptr)
        return bad_args("pool_fix_container_protection_array", __LINE__, TBS_ST_EINVAL);
    std::vector<std::string> paths(static_cast<std::size_t>(count));
    {
        qib_query::frame f(qibh, subsys, "pool_fix_container_protection_array", "lib/qib/pool");
        if ((st = f.start()) != TBS_STATUS_OK) return st;
        // The pool's directory is read once for a run of containers in it.
        char dir[POOL_PNAME_MAX] = "";
        for (int i = 0; i < count; ++i) {
            // Order matters for cost: pools 7, 7, 9, 7 read a directory three times, 7, 7, 7, 9
            // only twice.
            if (i == 0 || pools[i] != pools[i - 1]) {
                if ((st = acc_check_modpool_data(qibh, pools[i])) != TBS_STATUS_OK ||
                    (st = pool_get_pname(qibh, pools[i], 1, sizeof dir, dir)) != TBS_STATUS_OK)
                    return st;
            }
            if (!inside_pool(rels[i]))
                return bad_args("pool_fix_container_protection_array", __LINE__, TBS_ST_EINVAL);
            paths[i] = join(dir, rels[i]);
            if (paths[i].size() >= POOL_PNAME_MAX) return too_small(__LINE__);
        }
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    }
    std::vector<const char*> ptrs;
    for (const std::string& p : paths) ptrs.push_back(p.c_str());
    qibsvr_handle* client = nullptr;
    if ((st = map_get_qibsvrh(qibh, &client)) != TBS_STATUS_OK) return st;
    int tcp_taken = 0;
    // Lists need two containers and feature level 8. They are not sent over UDP, so such a client
    // is swapped before the first request.
    bool list_mode = count >= 2 && feature_level >= 8;
    if (list_mode && qibsvr_get_protocol(client) == QIBSVR_PROTO_UDP) {
        if ((st = map_get_qibsvrh_proto(qibh, QIBSVR_PROTO_TCP, 0, &client)) != TBS_STATUS_OK)
            return st;
        tcp_taken = 1;
    }
    const std::uint32_t pmode = protection_mode(mode);
    const qib_eacl_obj_mappable_t* acl =
        acl_flag != 0 && eacl != nullptr ? eacl : &qib_eacl_obj_mappable_t_NULL;
    tbs_status_t recorded = TBS_STATUS_OK;
    int done = 0;
    // done counts containers dealt with, protected or not. With 120 containers and a failure at
    // index 7 of the second list, k is 50 + 7 = 57, done becomes 58 and the next list covers 58 to
    // 107.
    while (done < count) {
        const int left = count - done;
        int n = left, failed = -1, fatal = 0;
        if (list_mode) {
            n = std::min(left, POOL_PROTECT_BATCH);
            st = qibsvr_protect_container_list(client, n, ptrs.data() + done, creds,
                                               static_cast<int>(pmode), acl, &failed);
            // Nothing counts as done here: the same range is sent again one container at a time,
            // and list mode stays off for the rest of the call.
            if (st == TBS_ST_INCOMPATIBLE) {
                list_mode = false;
                continue;
            }
        } else {
            st = pool_protect_container_list(qibh, &client, left, ptrs.data() + done, creds, pmode,
                                             acl_flag, acl, &failed, &tcp_taken, &fatal);
            // Without a TCP handle the remaining containers are left untried, and this status
            // replaces one recorded earlier.
            if (fatal != 0) {
                recorded = st;
                break;
            }
        }
        if (st == TBS_STATUS_OK) {
            done += n;
            continue;
        }
        // An index outside the range sent, such as the initial -1, puts the failure on the last of
        // the n. done therefore grows by at least one and the loop ends.
        const int k = done + (failed < 0 || failed >= n ? n - 1 : failed);
        tbs_status_t why = st;
        bool owner_only = false;
        // During a replay, a container whose ACL is refused or too big gets mode 0400 and the null
        // ACL instead, readable by its owner alone. If that works there is a warning, but neither
        // recorded nor the log changes; if not, the second status is the one reported.
        if ((st == QIBSVR_ST_ACL_REFUSED || st == QIBSVR_ST_TOO_BIG_FOR_UDP) && acl_flag != 0 &&
            map_is_replaying(qibh)) {
            why = qibsvr_protect_container(client, ptrs[static_cast<std::size_t>(k)], creds, 0400,
                                           &qib_eacl_obj_mappable_t_NULL);
            owner_only = why == TBS_STATUS_OK;
        }
        if (owner_only) {
            imsg_print(IMSG_WARNING, &_pool_qib_msg_table, POOL_MSG_REPLAY_OWNER_ONLY,
                       ptrs[static_cast<std::size_t>(k)]);
            trace(3, "restarting after too long error at index %d\n", k + 1);
        } else {
            if (acl_flag != 0)
                imsg_print(IMSG_ERROR, &_pool_qib_msg_table, POOL_MSG_CANNOT_PROTECT,
                           ptrs[static_cast<std::size_t>(k)], tbs_strerror(why));
            else
                imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CHMOD,
                           ptrs[static_cast<std::size_t>(k)], tbs_strerror(why));
            pool_log_problematic_container(rels[k]);
            trace(3, "restarting after error at index %d\n", k + 1);
            // Two failures with EIO give EIO; EIO followed by ENOENT gives TBS_ST_ERROR, which
            // further container failures leave as it is.
            recorded = recorded == TBS_STATUS_OK || recorded == why ? why : TBS_ST_ERROR;
        }
        done = k + 1;
    }
    // Reached after a break too, so a TCP handle taken here or in the one-by-one call is given
    // back.
    if (tcp_taken != 0) map_qibsvr_free_handle(qibh);
    return recorded;
}

// Adds a container to the batch, opening one when *batch is null. If the protection differs, the
// old batch is run first. The status can then belong to earlier containers: a failure of that run
// is returned although rel itself was queued.
tbs_status_t pool_fix_container_protection_defer(qibinfo* qibh, tbs_dbid_t pool, tbs_dbid_t obj,
                                                 const qib_eacl_obj_mappable_t* eacl,
                                                 const char* rel, pool_protect_batch** batch) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // A path that leaves its pool is refused here, before it joins a batch
    // whose run it would refuse for every container in it.
    if (!inside_pool(rel) || batch == nullptr)
        return bad_args("pool_fix_container_protection_defer", __LINE__, TBS_ST_EINVAL);
    protection_inputs in;
    if ((st = protection_inputs_of(qibh, obj, eacl, rel, &in)) != TBS_STATUS_OK) return st;
    // Only a computed ACL may move into a new batch. If rel joins an existing one, the computed
    // ACL is freed on return and the batch's equal one serves.
    const bool own = in.eacl == &in.computed;
    eacl = in.eacl;
    const tbs_fstat_db_t& fstat = in.fstat;
    const credutl_sid_credentials_t& creds = in.creds;
    const std::int32_t level = in.level;
    const int flag = in.flag;
    if (eacl == nullptr) eacl = &qib_eacl_obj_mappable_t_NULL;
    tbs_status_t ran = TBS_STATUS_OK;
    // The batch is changed with pfm inhibited and run with it enabled. Each path from here on must
    // keep the two calls paired.
    pfm_inhibit();
    pool_protect_batch* b = *batch;
    if (b != nullptr) {
        // A run has one mode, one set of credentials and one ACL, so all must match. ACLs are
        // compared by their rights, since each call may have computed its own copy.
        const bool same = b->qibh == qibh && b->mode == fstat.mode && b->acl_flag == flag &&
                          b->level == level &&
                          credutl_sid_eq(&b->creds.user_sid, &creds.user_sid) != 0 &&
                          credutl_sid_eq(&b->creds.group_sid, &creds.group_sid) != 0 &&
                          same_acl(b->eacl->obj_acl.acl, eacl->obj_acl.acl);
        if (!same) {
            pfm_enable();
            ran = pool_fix_container_protection_execute(batch);
            pfm_inhibit();
            b = nullptr;
        }
    }
    if (b == nullptr) {
        b = new pool_protect_batch;
        b->qibh = qibh;
        b->creds = creds;
        b->mode = fstat.mode;
        b->acl_flag = flag;
        b->level = level;
        if (own) {
            b->own.e = in.computed;
            // Without this reset the destructor of in would free the ACL the batch still uses.
            in.computed = qib_eacl_obj_mappable_t_NULL;
            b->eacl = &b->own.e;
        } else {
            b->eacl = eacl;
        }
        *batch = b;
    }
    trace(4, "deferring container: mode %o acls %d flevel %d elem %d pool %d path %s\n",
          static_cast<unsigned>(b->mode), b->acl_flag, static_cast<int>(b->level),
          static_cast<int>(obj), static_cast<int>(pool), rel);
    // There is room: a batch is run as soon as it fills, so count is below POOL_PROTECT_BATCH
    // here.
    b->pools[b->count] = pool;
    b->paths[b->count] = rel;
    ++b->count;
    const bool full = b->count == POOL_PROTECT_BATCH;
    pfm_enable();
    if (full) return pool_fix_container_protection_execute(batch);
    return ran;
}

// Runs the batch and frees it. *batch is cleared first, so the batch is gone whatever the result
// and failed containers are not kept for another try.
tbs_status_t pool_fix_container_protection_execute(pool_protect_batch** batch) {
    if (batch == nullptr || *batch == nullptr) return TBS_STATUS_OK;
    pool_protect_batch* b = *batch;
    *batch = nullptr;
    trace(3, "protecting array of %d containers: mode %o acls %d flevel %d\n", b->count,
          static_cast<unsigned>(b->mode), b->acl_flag, static_cast<int>(b->level));
    std::vector<const char*> rels;
    for (int i = 0; i < b->count; ++i) {
        trace(5, "pool %d pname %s\n", static_cast<int>(b->pools[i]), b->paths[i].c_str());
        rels.push_back(b->paths[i].c_str());
    }
    // An empty batch is skipped because the array call refuses a count of 0. The batch must live
    // through that call, as rels points into its strings.
    const tbs_status_t st =
        b->count == 0 ? TBS_STATUS_OK
                      : pool_fix_container_protection_array(b->qibh, STG_AREA_HEAP, b->count,
                                                            b->pools, &b->creds, b->mode,
                                                            b->acl_flag, b->level, b->eacl,
                                                            rels.data());
    delete b;
    return st;
}

void pool_fix_container_protection_abort(pool_protect_batch** batch) {
    if (batch == nullptr) return;
    delete *batch;
    *batch = nullptr;
}

// Has the server compare a container with the owner, mode and ACL that obj calls for. Both outputs
// are reset before the first test, so no old values survive a failure. report may be null,
// misprotected may not.
tbs_status_t pool_check_container_protections(qibinfo* qibh, tbs_dbid_t pool, const char* rel,
                                              tbs_dbid_t obj, std::uint32_t* misprotected,
                                              char** report) {
    if (misprotected != nullptr) *misprotected = 0;
    if (report != nullptr) *report = nullptr;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (in_transaction(qibh, "pool_check_container_protections", __LINE__)) return TBS_ST_ERROR;
    if (rel == nullptr || misprotected == nullptr)
        return bad_args("pool_check_container_protections", __LINE__, TBS_ST_EINVAL);
    protection_inputs in;
    if ((st = protection_inputs_of(qibh, obj, nullptr, rel, &in)) != TBS_STATUS_OK) return st;
    const int flag = in.flag;
    std::string path;
    if ((st = stg_path(qibh, pool, rel, &path)) != TBS_STATUS_OK) return st;
    qibsvr_handle* client = nullptr;
    // TCP is asked for at once when an ACL is sent: it can be too big for UDP, and there is no
    // retry here.
    st = flag != 0 ? map_get_qibsvrh_proto(qibh, QIBSVR_PROTO_TCP, 0, &client)
                   : map_get_qibsvrh(qibh, &client);
    if (st != TBS_STATUS_OK) return st;
    st = qibsvr_check_container_protections(client, path.c_str(), &in.creds,
                                            static_cast<int>(protection_mode(in.fstat.mode)),
                                            flag != 0 ? in.eacl : &qib_eacl_obj_mappable_t_NULL,
                                            misprotected, report);
    if (st != TBS_STATUS_OK) op_failed("qibsvr_check_container_protections", st);
    return st;
}

// Takes up to 32 characters after the first '-' in rel as the oid: "s/0/c-12ab" logs "12ab", and a
// path without a dash logs nothing.
void pool_log_problematic_container(const char* rel) {
    if (rel == nullptr) return;
    const char* dash = std::strchr(rel, '-');
    if (dash == nullptr) return;
    pool_log_problematic_oids(std::string(dash + 1).substr(0, 32).c_str());
}

tbs_status_t pool_log_problematic_oids(const char* oid_text) {
    char dir[1024];
    std::size_t len = 0;
    if (fileutl_get_tmpdir(nullptr, dir, sizeof dir, &len) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "fileutl_get_tmpdir", std::strerror(e));
        return tbs_errno2status(e);
    }
    const std::string path = join(dir, ELEM_LOG_LEAF);
    if (path.size() >= sizeof dir) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "strutl_concat", std::strerror(ENAMETOOLONG));
        return TBS_ST_ENAMETOOLONG;
    }
    // Each process starts its own log; the folder is shared, so the file is
    // made exclusively and never reached through a link planted there.
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    // The exchange gives false to one thread alone, which removes the old file and creates the new
    // one. Later calls open without O_CREAT and fail if the file has gone.
    if (!log_started.exchange(true)) {
        ::unlink(path.c_str());
        flags |= O_CREAT | O_EXCL;
    }
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return tbs_errno2status(errno);
    const std::string line =
        std::string("Problematic element oid: ") + (oid_text != nullptr ? oid_text : "") + "\n";
    // The line goes out in one appending write, so that lines of different threads stay apart; a
    // short write counts as TBS_ST_EIO.
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok ? TBS_STATUS_OK : TBS_ST_EIO;
}

void pool_reset_problematic_log_for_test() {
    log_started = false;
}

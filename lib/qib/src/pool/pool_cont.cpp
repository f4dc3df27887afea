// The container life cycle: create, make permanent, replace, remove,
// rename, flush, reprotect, adopt into "lost+found", and the directories of
// a path.  Each step is one request to the qib's storage server; a process
// touches a pool file itself only for the copy that adoption falls back to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ks/credutl_sid.h"
#include "ks/fileutl.h"
#include "ks/sysutl_user.h"
#include "pool/pool_internal.h"
#include "qib/acc.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "qib/type.h"
#include "qib/utl.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

using namespace pool_int;

namespace {

// Top directory, inside each pool, for adopted containers. pool_laf_adopt_container puts it in
// front of a name and later cuts it off by its length.
constexpr const char* LAF_DIR = "lost+found";

void warn(int index, const std::string& a, tbs_status_t st) {
    imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, index, a.c_str(), tbs_strerror(st));
}
void warn2(int index, const std::string& a, const std::string& b, tbs_status_t st) {
    imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, index, a.c_str(), b.c_str(),
               tbs_strerror(st));
}

// The common steps of an operation that changes a pool: no transaction,
// the access check, the storage server's handle.
tbs_status_t enter(qibinfo* qibh, tbs_dbid_t pool, const char* op, bool check,
                   qibsvr_handle** client, int line) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Refused before the access check and before any request is sent, so a call made inside a
    // transaction has changed nothing in the pool.
    if (in_transaction(qibh, op, line)) return TBS_ST_ERROR;
    // The callers that pass false here are rename, fsync and the deferred-deletion query; for them
    // no modify-pool check is made on this side.
    if (check && (st = acc_check_modpool_data(qibh, pool)) != TBS_STATUS_OK) return st;
    // The callers below pass a null client and fetch the handle themselves once their paths have
    // been built, so a bad path fails without asking for a handle.
    return client != nullptr ? map_get_qibsvrh(qibh, client) : TBS_STATUS_OK;
}

// Keeps what stands before the last slash: "1a/7/tmp_5.1" gives "1a/7", and a bare leaf gives an
// empty string. This is how a permanent container stays in the directory of its temporary one.
std::string dir_of(const char* rel) {
    const char* slash = std::strrchr(rel, '/');
    return slash == nullptr ? std::string() : std::string(rel, slash);
}

// An unknown manager shows up as a null or empty id. Both are refused, because the id becomes the
// first part of a container's leaf name.
tbs_status_t manager_id(const char* mgr, std::string* id) {
    const char* got = utl_mgr_to_mgrid(mgr, 0);
    if (got == nullptr || *got == '\0') return unexpected(__LINE__);
    *id = got;
    return TBS_STATUS_OK;
}

// Byte copy for adoption: the source opened without following a link and
// taken only when it is a regular file; the target (just created by the
// server) opened without following a link either.
tbs_status_t copy_regular(const std::string& from, const std::string& to, int* err) {
    *err = 0;
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        *err = errno;
        return tbs_errno2status(*err);
    }
    struct stat sb {};
    // The type is checked on the open descriptor, not on the path, so the file that was checked is
    // the same one that is read below.
    if (::fstat(in, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        *err = S_ISREG(sb.st_mode) ? errno : EINVAL;
        ::close(in);
        return tbs_errno2status(*err);
    }
    // There is no O_CREAT: the target must already have been created through the storage server.
    // Whatever it holds is cut to zero length before the copy starts.
    const int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0) {
        *err = errno;
        ::close(in);
        return tbs_errno2status(*err);
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            break;
        }
        // A write may take less than it was given. If 40000 of 65536 bytes go out, done becomes
        // 40000 and the next turn offers the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                *err = errno;
                break;
            }
            done += w;
        }
        // The break after a write error leaves only the inner loop; without this test the outer
        // one would go on reading and leave a hole in the copy.
        if (*err != 0) break;
    }
    ::close(in);
    // Closing can bring up a write error that was held back until then, so it counts as a failed
    // copy, but it does not replace an earlier error. A partly written target stays in place for
    // the caller to remove.
    if (::close(out) != 0 && *err == 0) *err = errno;
    return *err == 0 ? TBS_STATUS_OK : tbs_errno2status(*err);
}

}  // namespace

// Checks transaction and access, turns the relative name into a storage path and asks the server
// to create the container with the owner, group and kind from full. On success out receives the
// pool-relative name.
tbs_status_t pool_create_container(qibinfo* qibh, tbs_dbid_t pool, const char* rel, int unique,
                                   const tbs_fstat_full_t* full, int size, char* out) {
    if (out != nullptr && size > 0) out[0] = '\0';
    if (full == nullptr) return bad_args("pool_create_container", __LINE__, TBS_ST_EINVAL);
    std::int32_t level = 0;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (in_transaction(qibh, "pool_create_container", __LINE__)) return TBS_ST_ERROR;
    if ((st = map_get_feature_level(qibh, &level)) != TBS_STATUS_OK) return st;
    if ((st = acc_check_modpool_data(qibh, pool)) != TBS_STATUS_OK) return st;
    std::string path;
    if ((st = stg_path(qibh, pool, rel, &path)) != TBS_STATUS_OK) return st;
    const credutl_sid_credentials_t creds = owner_creds(full->db.owner, full->db.group);
    qibsvr_handle* client = nullptr;
    if ((st = map_get_qibsvrh(qibh, &client)) != TBS_STATUS_OK) return st;
    char made[POOL_PNAME_MAX] = "";
    // The mode is widened with 0622 so that the new container can be filled: the 0444 used by
    // adoption becomes 0666. pool_reprotect_container takes the write bits away again afterwards.
    st = qibsvr_create_container(client, path.c_str(), unique, &creds,
                                 static_cast<int>(full->kind),
                                 static_cast<int>(full->db.mode | 0622), sizeof made, made);
    // The name comes from the server's answer and not from rel, so callers must go on with out, as
    // the adoption code does.
    if (st == TBS_STATUS_OK) return copy_out(pool_relative(qibh, pool, made), size, out);
    credutl_sid_credentials_t owner{};
    // A refusal gets its own message when the qib's owner does not belong to the file's group,
    // since that names the cause. If the owner cannot be read, or does have the group, the general
    // message is used.
    if (st == TBS_ST_EPERM && map_get_qib_owner(qibh, &owner) == TBS_STATUS_OK &&
        credutl_has_group_sid(&full->db.group, &owner) == 0) {
        imsg_print(IMSG_ERROR, &_pool_qib_msg_table, POOL_MSG_GROUP_NOT_IN_QIB,
                   map_get_any_qib_name(qibh), sysutl_gsid_to_group(&full->db.group, 0, nullptr));
    } else {
        op_failed("qibsvr_create_container", st);
    }
    return st;
}

// Wraps pool_create_container for callers that hold the database form of the file status. The
// caller's fstat is converted back, and so written, only after the container has been created.
tbs_status_t pool_create_container_db(qibinfo* qibh, tbs_dbid_t pool, const char* rel, int unique,
                                      tbs_fstat_db_t* fstat, int size, char* out) {
    if (out != nullptr && size > 0) out[0] = '\0';
    tbs_fstat_full_t full{};
    tbs_status_t st = tbs_fstat_cvt_to_full(fstat, &full);
    if (st != TBS_STATUS_OK) return st;
    if ((st = pool_create_container(qibh, pool, rel, unique, &full, size, out)) != TBS_STATUS_OK)
        return st;
    return tbs_fstat_cvt_from_full(&full, fstat, 0);
}

// Combines a fresh temporary leaf with the hash directories of oid, creates those directories and
// then the container. It asks for unique because the counter behind the leaf wraps, so a leaf can
// come up a second time.
tbs_status_t pool_create_tmp_container(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* oid,
                                       const tbs_fstat_full_t* full, int size, char* out) {
    if (out != nullptr && size > 0) out[0] = '\0';
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Tested here as well as in pool_create_container, because the hash directories are made
    // before that call and must not be created for a request that will be refused.
    if (in_transaction(qibh, "pool_create_tmp_container", __LINE__)) return TBS_ST_ERROR;
    char leaf[POOL_LEAF_MAX];
    if ((st = pool_gen_tmp_container_leafname(sizeof leaf, leaf)) != TBS_STATUS_OK) return st;
    char rel[POOL_PNAME_MAX];
    if ((st = pool_gen_pname_in_pool(qibh, pool, oid, leaf, 1, sizeof rel, rel)) != TBS_STATUS_OK)
        return st;
    return pool_create_container(qibh, pool, rel, 1, full, size, out);
}

// The database-form twin of pool_create_tmp_container; as in pool_create_container_db, fstat is
// written back only on success.
tbs_status_t pool_create_tmp_container_db(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* oid,
                                          tbs_fstat_db_t* fstat, int size, char* out) {
    if (out != nullptr && size > 0) out[0] = '\0';
    tbs_fstat_full_t full{};
    tbs_status_t st = tbs_fstat_cvt_to_full(fstat, &full);
    if (st != TBS_STATUS_OK) return st;
    if ((st = pool_create_tmp_container(qibh, pool, oid, &full, size, out)) != TBS_STATUS_OK)
        return st;
    return tbs_fstat_cvt_from_full(&full, fstat, 0);
}

tbs_status_t pool_create_tmp_source_container(qibinfo* qibh, tbs_dbid_t pool,
                                              const tbs_oid_t* oid, tbs_fstat_db_t* fstat,
                                              int size, char* out) {
    return pool_create_tmp_container_db(qibh, pool, oid, fstat, size, out);
}

tbs_status_t pool_create_tmp_source_container_full(qibinfo* qibh, tbs_dbid_t pool,
                                                   const tbs_oid_t* oid,
                                                   const tbs_fstat_full_t* full, int size,
                                                   char* out) {
    return pool_create_tmp_container(qibh, pool, oid, full, size, out);
}

tbs_status_t pool_create_tmp_derived_container(qibinfo* qibh, tbs_dbid_t pool,
                                               const tbs_oid_t* oid, tbs_fstat_db_t* fstat,
                                               int size, char* out) {
    if (out != nullptr && size > 0) out[0] = '\0';
    // pool_create_tmp_container makes the same test, but under its own name; testing first means
    // that in_transaction is given the name of the operation that was really called.
    if (in_transaction(qibh, "pool_create_tmp_derived_container", __LINE__)) return TBS_ST_ERROR;
    return pool_create_tmp_container_db(qibh, pool, oid, fstat, size, out);
}

tbs_status_t pool_create_tmp_cltxt_container(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* oid,
                                             tbs_fstat_db_t* fstat, int size, char* out) {
    if (out != nullptr && size > 0) out[0] = '\0';
    if (in_transaction(qibh, "pool_create_tmp_cltxt_container", __LINE__)) return TBS_ST_ERROR;
    return pool_create_tmp_container_db(qibh, pool, oid, fstat, size, out);
}

// Turns a temporary container into a permanent one through a single server request, whose form
// depends on the feature level and the ACL enforcement of the qib. Null creds or eacl stand for
// "don't care" and for no ACL. The final name is copied to out when that is given.
tbs_status_t pool_make_container_permanent(qibinfo* qibh, tbs_dbid_t pool, const char* tmp,
                                           const char* new_rel, int unique,
                                           const credutl_sid_credentials_t* creds,
                                           std::uint32_t mode,
                                           const qib_eacl_obj_mappable_t* eacl, int size,
                                           char* out, std::uint64_t* out_size,
                                           struct timeval* out_time) {
    if (out != nullptr && size > 0) out[0] = '\0';
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (in_transaction(qibh, "pool_make_container_permanent", __LINE__)) return TBS_ST_ERROR;
    std::int32_t level = 0;
    if ((st = map_get_feature_level(qibh, &level)) != TBS_STATUS_OK) return st;
    if ((st = acc_check_modpool_data(qibh, pool)) != TBS_STATUS_OK) return st;
    std::string from, to;
    if ((st = stg_path(qibh, pool, tmp, &from)) != TBS_STATUS_OK) return st;
    if ((st = stg_path(qibh, pool, new_rel, &to)) != TBS_STATUS_OK) return st;
    qibsvr_handle* client = nullptr;
    if ((st = map_get_qibsvrh(qibh, &client)) != TBS_STATUS_OK) return st;
    const credutl_sid_credentials_t none = dontcare_creds();
    const credutl_sid_credentials_t* who = creds != nullptr ? creds : &none;
    const qib_eacl_obj_mappable_t* acl = eacl != nullptr ? eacl : &qib_eacl_obj_mappable_t_NULL;
    char made[POOL_PNAME_MAX] = "";
    // Source path, target path and unique are the same in each attempt. Only the handle, the apply
    // flag, the credentials, the mode and the ACL change, so a retry cannot end up at another
    // target.
    auto call = [&](qibsvr_handle* c, int apply, const credutl_sid_credentials_t* w,
                    std::uint32_t m, const qib_eacl_obj_mappable_t* a) {
        return qibsvr_make_container_permanent(c, from.c_str(), to.c_str(), unique, sizeof made,
                                               made, apply, w, static_cast<int>(m), a, out_size,
                                               out_time);
    };
    bool tcp_taken = false;
    // Below feature level 8 the caller's ACL is dropped and the null ACL is sent, with apply 0.
    // From level 8 on, the enforcement setting decides.
    if (level < 8) {
        st = call(client, 0, who, mode, &qib_eacl_obj_mappable_t_NULL);
    } else {
        std::int32_t enforcement = 0;
        if ((st = map_get_acl_enforcement(qibh, &enforcement)) != TBS_STATUS_OK) return st;
        // At enforcement 0 or 1 the ACL goes along with apply 0. Only higher settings send apply
        // 1, and only on that branch can the retries below happen.
        if (enforcement <= 1) {
            st = call(client, 0, who, mode, acl);
        } else {
            st = call(client, 1, who, mode, acl);
            // An ACL can make the request too large for a datagram. The identical request is then
            // sent once more over TCP, but only if the first one really went over UDP, since
            // otherwise a repeat would gain nothing.
            if (st == QIBSVR_ST_TOO_BIG_FOR_UDP && qibsvr_get_protocol(client) == QIBSVR_PROTO_UDP) {
                qibsvr_handle* tcp = nullptr;
                if ((st = map_get_qibsvrh_proto(qibh, QIBSVR_PROTO_TCP, 0, &tcp)) !=
                    TBS_STATUS_OK)
                    return st;
                // Remembered so that the extra handle is released exactly once, after the last
                // request that may use it.
                tcp_taken = true;
                client = tcp;
                st = call(client, 1, who, mode, acl);
            }
            // Outside a replay a refused ACL is simply an error. During one, the ACL is given up
            // so that the replay can go on with a container that is more tightly closed.
            if ((st == QIBSVR_ST_ACL_REFUSED || st == QIBSVR_ST_TOO_BIG_FOR_UDP) &&
                map_is_replaying(qibh)) {
                // The owner alone may read it, rather than no container at all.
                st = qibsvr_protect_container(client, from.c_str(), who, 0600,
                                              &qib_eacl_obj_mappable_t_NULL);
                // The temporary container has been narrowed to 0600 before this point, so it does
                // not appear under its permanent name with wider rights. The second request then
                // leaves it at 0400 without an ACL, and if the narrowing fails nothing is renamed.
                if (st == TBS_STATUS_OK) st = call(client, 0, who, 0400, &qib_eacl_obj_mappable_t_NULL);
                if (st == TBS_STATUS_OK)
                    imsg_print(IMSG_WARNING, &_pool_qib_msg_table, POOL_MSG_REPLAY_OWNER_ONLY,
                               made);
            }
        }
    }
    // This has to come after the replay fallback, which still uses client, and that may be the TCP
    // handle by then.
    if (tcp_taken) map_qibsvr_free_handle(qibh);
    if (st == TBS_STATUS_OK)
        return out != nullptr ? copy_out(pool_relative(qibh, pool, made), size, out)
                              : TBS_STATUS_OK;
    // Without unique, an existing target is an answer the caller may expect, so it is returned
    // without a message. With unique set, or for any other failure, the message is printed.
    if (!(st == TBS_ST_EEXIST && unique == 0)) op_failed("qibsvr_make_container_permanent", st);
    return st;
}

// Names the container after the manager and the naming oid, in the directory of tmp: with manager
// id "12", "1a/7/tmp_5.1" becomes "1a/7/12-" and the oid's digits. The leaf comes from naming_oid,
// while the ACL comes from elem_oid and rolemap.
tbs_status_t pool_make_source_container_permanent(qibinfo* qibh, tbs_dbid_t pool,
                                                  const tbs_oid_t* naming_oid,
                                                  const tbs_oid_t* elem_oid, tbs_dbid_t rolemap,
                                                  const tbs_fstat_db_t* fstat, const char* mgr,
                                                  const char* tmp, int size, char* out) {
    if (out != nullptr && size > 0) out[0] = '\0';
    if (naming_oid == nullptr || tmp == nullptr)
        return bad_args("pool_make_source_container_permanent", __LINE__, TBS_ST_EINVAL);
    std::string id;
    tbs_status_t st = manager_id(mgr, &id);
    if (st != TBS_STATUS_OK) return st;
    char leaf[POOL_LEAF_MAX];
    if ((st = pool_gen_perm_container_leafname((id + "-").c_str(), naming_oid, nullptr,
                                               sizeof leaf, leaf)) != TBS_STATUS_OK)
        return st;
    const std::string new_rel = join(dir_of(tmp), leaf);
    credutl_sid_credentials_t creds = dontcare_creds();
    std::uint32_t mode = 0;
    owned_eacl eacl;
    std::int32_t level = 0;
    int flag = 0;
    if ((st = acl_flag(qibh, &level, &flag)) != TBS_STATUS_OK) return st;
    // Without the flag, or without an fstat, the request carries don't-care credentials, mode 0
    // and the untouched eacl.
    if (flag != 0 && fstat != nullptr) {
        creds = owner_creds(fstat->owner, fstat->group);
        mode = protection_mode(fstat->mode);
        // If the ACL cannot be built, the container is left under its temporary name, so it never
        // becomes permanent without the protection it should have. The oid is logged to help find
        // the element.
        if ((st = pool_eacl_from_obj(qibh, 0, elem_oid, rolemap, &eacl.e)) != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_pool_qib_msg_table, POOL_MSG_NO_EACL, new_rel.c_str(),
                       tbs_strerror(st));
            char dense[64];
            pool_log_problematic_oids(tbs_oid_to_dstr(naming_oid, dense));
            return st;
        }
    }
    return pool_make_container_permanent(qibh, pool, tmp, new_rel.c_str(), 1, &creds, mode,
                                         &eacl.e, size, out, nullptr, nullptr);
}

// The leaf is just the oid's digits, with no manager in front, and it stays in the directory of
// tmp. No owner, mode or ACL is set here. Size and time are filled in by the server request and
// passed through to the caller.
tbs_status_t pool_make_derived_container_permanent(qibinfo* qibh, tbs_dbid_t pool,
                                                   const tbs_oid_t* do_oid, const char* tmp,
                                                   int size, char* out, std::uint64_t* out_size,
                                                   struct timeval* out_time) {
    if (out != nullptr && size > 0) out[0] = '\0';
    if (in_transaction(qibh, "pool_make_derived_container_permanent", __LINE__))
        return TBS_ST_ERROR;
    if (do_oid == nullptr || tmp == nullptr)
        return bad_args("pool_make_derived_container_permanent", __LINE__, TBS_ST_EINVAL);
    char leaf[POOL_LEAF_MAX];
    tbs_status_t st = pool_gen_perm_container_leafname(nullptr, do_oid, nullptr, sizeof leaf, leaf);
    if (st != TBS_STATUS_OK) return st;
    const credutl_sid_credentials_t creds = dontcare_creds();
    return pool_make_container_permanent(qibh, pool, tmp, join(dir_of(tmp), leaf).c_str(), 1,
                                         &creds, 0, &qib_eacl_obj_mappable_t_NULL, size, out,
                                         out_size, out_time);
}

// Unlike the source variant, it is given no fstat and so reads owner, group and mode from the
// version itself. The target name is the caller's, and no name is returned.
tbs_status_t pool_make_cltxt_container_permanent(qibinfo* qibh, tbs_dbid_t pool,
                                                 const tbs_oid_t* version, const char* tmp,
                                                 const char* final_rel) {
    if (in_transaction(qibh, "pool_make_cltxt_container_permanent", __LINE__)) return TBS_ST_ERROR;
    if (version == nullptr)
        return bad_args("pool_make_cltxt_container_permanent", __LINE__, TBS_ST_EINVAL);
    credutl_sid_credentials_t creds = dontcare_creds();
    std::uint32_t mode = 0;
    owned_eacl eacl;
    std::int32_t level = 0;
    int flag = 0;
    tbs_status_t st = acl_flag(qibh, &level, &flag);
    if (st != TBS_STATUS_OK) return st;
    if (flag != 0) {
        tbs_dbid_t ver = 0;
        tbs_fstat_db_t fstat{};
        // Each step runs only if the one before it succeeded, so a failed id lookup, status read
        // or ACL build all end in the one report below with the status of the first failure.
        if ((st = map_obj_oid_to_dbid(qibh, version, &ver)) == TBS_STATUS_OK)
            st = obj_get_fstat_db(qibh, ver, TBS_TEXT_MODE_RAW, &fstat);
        if (st == TBS_STATUS_OK) {
            creds = owner_creds(fstat.owner, fstat.group);
            mode = protection_mode(fstat.mode);
            st = pool_eacl_from_obj(qibh, 0, version, 0, &eacl.e);
        }
        if (st != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, &_pool_qib_msg_table, POOL_MSG_NO_EACL,
                       final_rel != nullptr ? final_rel : "", tbs_strerror(st));
            char dense[64];
            pool_log_problematic_oids(tbs_oid_to_dstr(version, dense));
            return st;
        }
    }
    // With unique 0 the name must stay exactly final_rel. If that container is already there,
    // TBS_ST_EEXIST comes back without a message and the caller decides what it means.
    return pool_make_container_permanent(qibh, pool, tmp, final_rel, 0, &creds, mode, &eacl.e, 0,
                                         nullptr, nullptr, nullptr);
}

// A null or empty old name means there is nothing to replace and succeeds before anything is
// checked, even the handle. A null or empty new name is allowed as well and reaches the server as
// an empty target path.
tbs_status_t pool_replace_container(qibinfo* qibh, tbs_dbid_t pool, const char* old_rel,
                                    const char* new_rel) {
    if (old_rel == nullptr || *old_rel == '\0') return TBS_STATUS_OK;
    qibsvr_handle* client = nullptr;
    tbs_status_t st = enter(qibh, pool, "pool_replace_container", true, nullptr, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    std::string from, to;
    if ((st = stg_path(qibh, pool, old_rel, &from)) != TBS_STATUS_OK) return st;
    if (new_rel != nullptr && *new_rel != '\0' &&
        (st = stg_path(qibh, pool, new_rel, &to)) != TBS_STATUS_OK)
        return st;
    if ((st = map_get_qibsvrh(qibh, &client)) != TBS_STATUS_OK) return st;
    if ((st = qibsvr_replace_container(client, from.c_str(), to.c_str())) != TBS_STATUS_OK)
        warn2(TBS_MSG_UNABLE_TO_REPLACE, from, to, st);
    return st;
}

// A null or empty name succeeds at once, so callers can pass on a name they may never have got.
// Otherwise the access check comes before the path is built, and a failed removal is both warned
// about and returned.
tbs_status_t pool_delete_container(qibinfo* qibh, tbs_dbid_t pool, const char* rel) {
    if (rel == nullptr || *rel == '\0') return TBS_STATUS_OK;
    tbs_status_t st = enter(qibh, pool, "pool_delete_container", true, nullptr, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    std::string path;
    if ((st = stg_path(qibh, pool, rel, &path)) != TBS_STATUS_OK) return st;
    qibsvr_handle* client = nullptr;
    if ((st = map_get_qibsvrh(qibh, &client)) != TBS_STATUS_OK) return st;
    if ((st = qibsvr_remove_container(client, path.c_str())) != TBS_STATUS_OK)
        warn(TBS_MSG_UNABLE_TO_REMOVE, path, st);
    return st;
}

tbs_status_t pool_rename_container(qibinfo* qibh, tbs_dbid_t pool, const char* old_rel,
                                   const char* new_rel) {
    tbs_status_t st = enter(qibh, pool, "pool_rename_container", false, nullptr, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    std::string from, to;
    if ((st = stg_path(qibh, pool, old_rel, &from)) != TBS_STATUS_OK) return st;
    if ((st = stg_path(qibh, pool, new_rel, &to)) != TBS_STATUS_OK) return st;
    qibsvr_handle* client = nullptr;
    if ((st = map_get_qibsvrh(qibh, &client)) != TBS_STATUS_OK) return st;
    st = qibsvr_rename_container(client, from.c_str(), to.c_str());
    // An existing target is returned without a warning, since a caller may want to try another
    // name; other failures are warned about here.
    if (st != TBS_STATUS_OK && st != TBS_ST_EEXIST) warn2(TBS_MSG_UNABLE_TO_RENAME, from, to, st);
    return st;
}

// Moves a container to a new source name made of manager id, naming_oid and a tag. The directory
// comes from dir_oid and the leaf from naming_oid, so the two may differ. The name that was
// finally taken is returned in out.
tbs_status_t pool_rename_source_container(qibinfo* qibh, tbs_dbid_t pool,
                                          const tbs_oid_t* dir_oid, const tbs_oid_t* naming_oid,
                                          const char* mgr, const char* old_rel, int size,
                                          char* out) {
    if (out != nullptr && size > 0) out[0] = '\0';
    tbs_status_t st = enter(qibh, pool, "pool_rename_source_container", true, nullptr, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    if (dir_oid == nullptr || naming_oid == nullptr)
        return bad_args("pool_rename_source_container", __LINE__, TBS_ST_EINVAL);
    std::string id;
    if ((st = manager_id(mgr, &id)) != TBS_STATUS_OK) return st;
    std::string from;
    if ((st = stg_path(qibh, pool, old_rel, &from)) != TBS_STATUS_OK) return st;
    qibsvr_handle* client = nullptr;
    if ((st = map_get_qibsvrh(qibh, &client)) != TBS_STATUS_OK) return st;
    std::string to, rel;
    // Each turn makes a new tag from the attempt number and so a new leaf. Only TBS_ST_EEXIST
    // leads to another turn; success and all other errors leave the loop. When the attempts run
    // out, the last collision is what gets reported.
    for (int attempt = 0; attempt < POOL_RENAME_ATTEMPTS; ++attempt) {
        char tag[8];
        if ((st = utl_make_unique_tag(attempt, 4, tag)) != TBS_STATUS_OK) return st;
        char leaf[POOL_LEAF_MAX];
        if ((st = pool_gen_perm_container_leafname((id + "-").c_str(), naming_oid, tag,
                                                   sizeof leaf, leaf)) != TBS_STATUS_OK)
            return st;
        char made[POOL_PNAME_MAX];
        // Passing 1 creates the hash directories before the rename, which would otherwise have no
        // directory to move into. They depend on dir_oid alone, so a second turn asks for the same
        // ones.
        if ((st = pool_gen_pname_in_pool(qibh, pool, dir_oid, leaf, 1, sizeof made, made)) !=
            TBS_STATUS_OK)
            return st;
        rel = made;
        if ((st = stg_path(qibh, pool, made, &to)) != TBS_STATUS_OK) return st;
        st = qibsvr_rename_container(client, from.c_str(), to.c_str());
        if (st != TBS_ST_EEXIST) break;
    }
    if (st != TBS_STATUS_OK) {
        warn2(TBS_MSG_UNABLE_TO_RENAME, from, to, st);
        return st;
    }
    return copy_out(rel, size, out);
}

// Asks the server to flush the container to disk. Adoption relies on this before it deletes the
// original.
tbs_status_t pool_fsync_container(qibinfo* qibh, tbs_dbid_t pool, const char* rel) {
    tbs_status_t st = enter(qibh, pool, "pool_fsync_container", false, nullptr, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    std::string path;
    if ((st = stg_path(qibh, pool, rel, &path)) != TBS_STATUS_OK) return st;
    qibsvr_handle* client = nullptr;
    if ((st = map_get_qibsvrh(qibh, &client)) != TBS_STATUS_OK) return st;
    if ((st = qibsvr_fsync_container(client, path.c_str())) != TBS_STATUS_OK)
        op_failed("qibsvr_fsync_container", st);
    return st;
}

tbs_status_t pool_reprotect_container(qibinfo* qibh, tbs_dbid_t pool, const char* rel) {
    tbs_status_t st = enter(qibh, pool, "pool_reprotect_container", true, nullptr, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    std::string path;
    if ((st = stg_path(qibh, pool, rel, &path)) != TBS_STATUS_OK) return st;
    qibsvr_handle* client = nullptr;
    if ((st = map_get_qibsvrh(qibh, &client)) != TBS_STATUS_OK) return st;
    // Takes the write bits away from owner, group and others and leaves the rest alone: 0666
    // becomes 0444, the mode that adoption asked for in the first place.
    if ((st = qibsvr_remove_container_rights(client, path.c_str(), 0222)) != TBS_STATUS_OK)
        op_failed("qibsvr_remove_container_rights", st);
    return st;
}

// Creates the directories that lead to rel but not its last part. For "lost+found/1a/7/x" these
// are "lost+found", "lost+found/1a" and "lost+found/1a/7", in that order, because each one needs
// its parent.
tbs_status_t pool_mkdirs(qibinfo* qibh, tbs_dbid_t pool, const char* rel) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    if (in_transaction(qibh, "pool_mkdirs", __LINE__)) return TBS_ST_ERROR;
    if (!inside_pool(rel)) return bad_args("pool_mkdirs", __LINE__, TBS_ST_EINVAL);
    const char* stg = nullptr;
    if ((st = map_get_stg_pname(qibh, &stg)) != TBS_STATUS_OK) return st;
    // Tested up front so that an unreachable storage root gives one clear message with the
    // system's reason. The error number is saved first, as printing could change it.
    if (::access(stg, F_OK) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, stg,
                   std::strerror(e));
        return TBS_ST_ERROR;
    }
    char prel[POOL_PNAME_MAX], pfull[POOL_PNAME_MAX];
    if ((st = pool_get_pname(qibh, pool, 1, sizeof prel, prel)) != TBS_STATUS_OK) return st;
    if ((st = pool_get_pname(qibh, pool, 0, sizeof pfull, pfull)) != TBS_STATUS_OK) return st;
    const std::string path = rel;
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        // A leading slash or a doubled one would give an empty part or the same directory again,
        // so those positions are passed over.
        if (slash == 0 || path[slash - 1] == '/') continue;
        const std::string prefix = path.substr(0, slash);
        const std::string at_stg = join(join(stg, prel), prefix);
        if (at_stg.size() >= POOL_PNAME_MAX) return too_small(__LINE__);
        if ((st = ob_stg_mkdir(qibh, join(pfull, prefix).c_str(), at_stg.c_str(), 1)) !=
            TBS_STATUS_OK)
            return st;
    }
    return TBS_STATUS_OK;
}

// Moves a container below "lost+found" in the same pool and keeps its relative path there. If the
// server cannot rename it, the content is copied into a new container and the original is deleted
// last.
tbs_status_t pool_laf_adopt_container(qibinfo* qibh, tbs_dbid_t pool, const char* rel, int unique,
                                      int size, char* out) {
    if (out != nullptr && size > 0) out[0] = '\0';
    tbs_status_t st = enter(qibh, pool, "pool_laf_adopt_container", true, nullptr, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    if (!inside_pool(rel)) return bad_args("pool_laf_adopt_container", __LINE__, TBS_ST_EINVAL);
    const std::string target = join(LAF_DIR, rel);
    // Must come before the rename: the path below "lost+found" may not exist yet, and both the
    // move and the copy need its directories.
    if ((st = pool_mkdirs(qibh, pool, target.c_str())) != TBS_STATUS_OK) return st;
    std::string from, to;
    if ((st = stg_path(qibh, pool, rel, &from)) != TBS_STATUS_OK) return st;
    if ((st = stg_path(qibh, pool, target.c_str(), &to)) != TBS_STATUS_OK) return st;
    qibsvr_handle* client = nullptr;
    if ((st = map_get_qibsvrh(qibh, &client)) != TBS_STATUS_OK) return st;
    std::string adopted = target;
    if (qibsvr_rename_container(client, from.c_str(), to.c_str()) != TBS_STATUS_OK) {
        // The move failed: a copy owned by the qib's owner, readable only.
        credutl_sid_credentials_t owner{};
        if ((st = map_get_qib_owner(qibh, &owner)) != TBS_STATUS_OK) return st;
        tbs_fstat_db_t fstat{};
        fstat.kind = TBS_FSTAT_KIND_FILE;
        // This is the mode wanted in the end. pool_create_container widens it to 0666 for the
        // copy, and the reprotect step below brings it back to 0444.
        fstat.mode = 0444;
        fstat.owner = owner.user_sid;
        fstat.group = owner.group_sid;
        char made[POOL_PNAME_MAX];
        if ((st = pool_create_container_db(qibh, pool, target.c_str(), unique, &fstat,
                                           sizeof made, made)) != TBS_STATUS_OK)
            return st;
        adopted = made;
        std::string src_full, dst_full;
        int err = 0;
        // The copy is the one step where this process opens the files itself, so it needs full
        // paths instead of storage paths. The target path is built from made, the name the server
        // actually gave.
        if ((st = full_path(qibh, pool, rel, &src_full)) == TBS_STATUS_OK &&
            (st = full_path(qibh, pool, made, &dst_full)) == TBS_STATUS_OK) {
            st = copy_regular(src_full, dst_full, &err);
            if (st != TBS_STATUS_OK)
                imsg_print(IMSG_ERROR, &_pool_qib_msg_table, POOL_MSG_CANNOT_COPY,
                           src_full.c_str(), dst_full.c_str(), std::strerror(err));
        }
        // The order protects the content: the copy is flushed and made read-only before the
        // original is deleted. Each step runs only after success, so a failure before the deletion
        // leaves the original where it was.
        if (st == TBS_STATUS_OK) st = pool_fsync_container(qibh, pool, made);
        if (st == TBS_STATUS_OK) st = pool_reprotect_container(qibh, pool, made);
        if (st == TBS_STATUS_OK) st = pool_delete_container(qibh, pool, rel);
        if (st != TBS_STATUS_OK) {
            // Takes back the unfinished copy, so that a later attempt does not find it in the way.
            // Its own status is dropped, and the caller sees the failure that led here.
            pool_delete_container(qibh, pool, made);
            return st;
        }
    }
    // Cuts off "lost+found/", which is 11 characters, so "lost+found/1a/7/x" is returned as
    // "1a/7/x". The caller therefore gets a name relative to that directory, not to the pool.
    const std::size_t skip = std::strlen(LAF_DIR) + 1;
    return copy_out(adopted.size() > skip ? adopted.substr(skip) : adopted, size, out);
}

// Asks the storage server whether it is still preserving the container. It changes nothing, so the
// access check is left out.
tbs_status_t pool_is_deferred_deletion_container(qibinfo* qibh, tbs_dbid_t pool, const char* rel,
                                                 int* deferred) {
    if (deferred == nullptr)
        return bad_args("pool_is_deferred_deletion_container", __LINE__, TBS_ST_EINVAL);
    *deferred = 0;
    tbs_status_t st =
        enter(qibh, pool, "pool_is_deferred_deletion_container", false, nullptr, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    std::string path;
    if ((st = stg_path(qibh, pool, rel, &path)) != TBS_STATUS_OK) return st;
    qibsvr_handle* client = nullptr;
    if ((st = map_get_qibsvrh(qibh, &client)) != TBS_STATUS_OK) return st;
    // The flag is cleared again on failure, since the server call may have touched it; 0 then
    // means unknown, and the status has to be looked at first.
    if ((st = qibsvr_preserving_container(client, path.c_str(), deferred)) != TBS_STATUS_OK) {
        *deferred = 0;
        imsg_print(IMSG_ERROR, &_pool_qib_msg_table, POOL_MSG_CANNOT_CHECK_PRESERVING,
                   path.c_str(), tbs_strerror(st));
    }
    return st;
}

// Programs 390527 and 390528 version 1: the dispatcher and its procedures.
//
// A request's path is relative to the storage directory.  It is resolved
// once, beneath the storage directory (no absolute path, no "..", no link
// leading out), into a descriptor; the access check, the file status and
// the transfer all go through that descriptor (as /proc/self/fd/N), so that
// a link planted or swapped after the check reaches nothing else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "fstat/fstat_cvt.h"
#include "ks/credutl_client.h"
#include "ks/credutl_cred.h"
#include "ks/credutl_sid.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "ks/srvprot.h"
#include "ks/sysutl_acl.h"
#include "qib/qib_ob.h"
#include "tbs/status.h"
#include "zephfs/zephfs_msgs.h"
#include "zephfs/zephfs_proto.h"
#include "zephfs_server.h"

namespace {

struct row {
    const char* name;
};
// The procedure names of the table, by number.
const row zephfs_dir_disp_table[9] = {
    {"NULL"}, {"contact"}, {"server exit"}, {"NULL"}, {"NULL"}, {"NULL"},
    {"send file to client"}, {"retrieve file from client"}, {"get file status"}};

// A resolution that would leave the storage directory is a bad path.
tbs_status_t open_status(int err) {
    return err == EXDEV || err == ELOOP ? TBS_ST_EINVAL : tbs_errno2status(err);
}

std::string fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Step 2 of the path checks: absolute paths and ".." components.
tbs_status_t check_path(const char* path) {
    if (path == nullptr || *path == '\0' || path[0] == '/') return TBS_ST_EINVAL;
    for (const char* p = path; *p != '\0';) {
        const char* slash = std::strchr(p, '/');
        const std::size_t n = slash != nullptr ? static_cast<std::size_t>(slash - p) : std::strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return TBS_ST_EINVAL;
        if (slash == nullptr) break;
        p = slash + 1;
    }
    if (zephfs_server.server_stgdir.size() + 1 + std::strlen(path) >= ZEPHFS_PATH_BUFSIZE)
        return TBS_ST_ENAMETOOLONG;
    return TBS_STATUS_OK;
}

// The access check of the caller on the open object.
tbs_status_t check_access(int fd, const credutl_whole_credentials_t* whole, int read) {
    const std::string p = fd_path(fd);
    std::int32_t level = 0;
    if (zephfs_server.server_stgdir_type == ZEPHFS_STGDIR_QIB &&
        qib_ob_get_acl_enforcement(zephfs_server.qibh, &level) != TBS_STATUS_OK)
        return TBS_ST_EACCES;
    int allowed = 0;
    int err = 0;
    if (level < 2) {
        err = server_check_fsobj_access(p.c_str(), whole, read, &allowed);
    } else if (read != 0) {
        err = server_check_fsobj_access_acl(p.c_str(), whole, read, &allowed);
    } else {
        err = server_check_fsobj_access(p.c_str(), whole, read, &allowed);
        if (err == EACCES) return TBS_ST_EACCES;
        if (err != 0 || allowed == 0) {
            allowed = 0;
            err = server_check_fsobj_access_acl(p.c_str(), whole, read, &allowed);
        }
    }
    zephfs_trace("zephfs/rpc", "Access of %s by %d to %s: %d, %s.\n", p.c_str(),
                 credutl_sid_to_uid(&whole->user_sid), read != 0 ? "read" : "write", err,
                 allowed != 0 ? "allowed" : "refused");
    if (err != 0) return tbs_errno2status(err);
    return allowed != 0 ? TBS_STATUS_OK : TBS_ST_EACCES;
}

tbs_status_t fstat_of(int fd, tbs_fstat_db_t* fs) {
    int err = 0;
    // The descriptor is the object itself (a final link was or was not
    // followed when it was opened).
    if (tbs_get_fstat_db(fd_path(fd).c_str(), TBS_FSTAT_FOLLOW, fs, &err) != 0)
        return tbs_errno2status(err);
    return TBS_STATUS_OK;
}

struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// The caller's search right on every folder the path passes through below
// the storage directory, by owner, group and mode bits as the kernel would
// give it (root searches any folder): the server resolves the path with its
// own identity, so a folder closed to the caller must stay closed.
tbs_status_t check_search(const char* path, const credutl_whole_credentials_t* whole) {
    const std::int32_t uid = credutl_sid_to_uid(&whole->user_sid);
    const std::string p = path;
    for (std::size_t slash = p.find('/'); slash != std::string::npos;
         slash = p.find('/', slash + 1)) {
        if (slash == 0 || p[slash - 1] == '/') continue;
        const std::string prefix = p.substr(0, slash);
        fd_guard d;
        d.fd = zephfs_openat2_beneath(zephfs_server.stgdir_fd, prefix.c_str(),
                                      O_PATH | O_DIRECTORY, 0);
        if (d.fd < 0) return open_status(errno);
        struct stat st {};
        if (::fstat(d.fd, &st) != 0) return tbs_errno2status(errno);
        if (uid == 0) continue;
        const credutl_sid_t gsid = credutl_gid_to_sid(static_cast<std::int32_t>(st.st_gid));
        mode_t bit = S_IXOTH;
        if (static_cast<std::int32_t>(st.st_uid) == uid)
            bit = S_IXUSR;
        else if (credutl_sid_eq(&gsid, &whole->group_sid) != 0 ||
                 credutl_has_group_whole(&gsid, whole) != 0)
            bit = S_IXGRP;
        if ((st.st_mode & bit) == 0) return TBS_ST_EACCES;
    }
    return TBS_STATUS_OK;
}

bool service_refused(zephfs_hdr_reply_t* hdr, bool transfer) {
    if (zephfs_server.zephfs_disabled) {
        hdr->status = TBS_ST_NOT_FOUND;
        return true;
    }
    if (transfer && zephfs_server.num_xfers >= zephfs_server.max_xfers) {
        hdr->status = ZEPHFS_ST_BUSY;
        return true;
    }
    return false;
}

// The group bits an ACL's owning-group entry grants through its mask (the
// mode's group bits are the mask when the ACL has named entries); -1 when
// the entries cannot be read.
int acl_group_bits(sysutl_acl_t acl) {
    int group = -1, mask = 07;
    for (int which = 0;; which = 1) {
        sysutl_acl_entry_t e = nullptr;
        if (sysutl_acl_get_entry(acl, which, &e) != 0) return -1;
        if (e == nullptr) break;
        int tag = 0, bits = 0, has = 0;
        sysutl_acl_permset_t perms = nullptr;
        int rc = sysutl_acl_get_tag_type(e, &tag);
        if (rc == 0) rc = sysutl_acl_get_permset(e, &perms);
        for (const int b : {SYSUTL_ACL_READ, SYSUTL_ACL_WRITE, SYSUTL_ACL_EXECUTE})
            if (rc == 0 && (rc = sysutl_acl_check_perm(perms, b, &has)) == 0 && has != 0) bits |= b;
        sysutl_acl_free(&perms);
        sysutl_acl_free(&e);
        if (rc != 0) return -1;
        if (tag == SYSUTL_ACL_GROUP_OBJ) group = bits;
        if (tag == SYSUTL_ACL_MASK) mask = bits;
    }
    return group < 0 ? -1 : group & mask;
}

// Schedules the transfer after the reply; 0, or the status of the reply.
tbs_status_t start_transfer(ks_svcxprt* xprt, int direction, const tbs_fstat_db_t& fs, int fd,
                            const std::string& name, const std::string& shown,
                            const struct stat* existing = nullptr,
                            const char* acl_of = nullptr) {
    auto* rec = new (std::nothrow) zephfs_xfer_rec;
    if (rec == nullptr) {
        ::close(fd);
        return TBS_ST_ENOMEM;
    }
    std::snprintf(rec->path, sizeof rec->path, "%s", shown.c_str());
    rec->direction = direction;
    rec->xprt = xprt;
    rec->fstat = fs;
    rec->fd = fd;
    rec->name = name;
    if (existing != nullptr) {
        rec->replaces = true;
        rec->owner = existing->st_uid;
        rec->group = existing->st_gid;
        if (acl_of != nullptr) {
            const int rc = sysutl_acl_get_file(acl_of, SYSUTL_ACL_TYPE_ACCESS, &rec->acl.acl);
            if (rc != 0) {
                rec->acl.acl = nullptr;
                zephfs_trace("zephfs", "The ACL of '%s' cannot be read: %s.\n", rec->path,
                             std::strerror(rc));
            } else {
                // Until the ACL is copied, the new file gives its group no
                // more than the old one's group entry did (not its mask).
                const int g = acl_group_bits(rec->acl.acl);
                rec->fstat.mode = (rec->fstat.mode & ~070u) |
                                  static_cast<std::uint32_t>(g < 0 ? 0 : g << 3);
            }
        }
    }
    const struct timeval now {0, 0};
    if (rt_sched_abs(zephfs_transfer_begin, rec, &now) == nullptr) {
        ::close(fd);
        delete rec;
        return TBS_ST_ERROR;
    }
    // Nothing more is read from the connection as a request: the bytes that
    // follow the reply belong to the transfer.
    ks_xprt_disable(xprt);
    zephfs_server.num_xfers += 1;
    zephfs_trace("zephfs/rpc", "Initiating transfer of '%s'.  %d transfers now in progress.\n",
                 rec->path, zephfs_server.num_xfers);
    return TBS_STATUS_OK;
}

void contact(const zephfs_contact_req_t* q, zephfs_contact_reply_t* r) {
    r->version = ZEPHFS_PROTOCOL;
    r->mode = zephfs_server.server_prog == ZEPHFS_PROGRAM_UNSHARED ? ZEPHFS_MODE_UNSHARED
                                                                   : ZEPHFS_MODE_SHARED;
    if (!tbs_uuid_eq(&q->uuid, &zephfs_server.server_uuid))
        r->hdr.status = zephfs_server.server_stgdir_type == ZEPHFS_STGDIR_QIB    ? ZEPHFS_ST_WRONG_QIB
                        : zephfs_server.server_stgdir_type == ZEPHFS_STGDIR_VIEW ? ZEPHFS_ST_WRONG_VIEW
                                                                                 : TBS_ST_ERROR;
    else if (zephfs_server.zephfs_disabled)
        r->hdr.status = TBS_ST_NOT_FOUND;
    else if (q->version != ZEPHFS_PROTOCOL)
        r->hdr.status = TBS_ST_INCOMPATIBLE;
    else
        r->hdr.status = TBS_STATUS_OK;
}

// The exit procedure answers root or the storage owner, as the kernel shows
// the caller on this host (a claim of root from another host has already
// become nobody).
void server_exit(const credutl_whole_credentials_t* whole, bool verified,
                 zephfs_null_reply_t* r) {
    const std::int32_t uid = credutl_sid_to_uid(&whole->user_sid);
    if (!verified || (uid != 0 && uid != zephfs_server.owner_uid)) {
        r->hdr.status = TBS_ST_EACCES;
        return;
    }
    rt_shutdown();
    r->hdr.status = TBS_STATUS_OK;
}

// A caller on this host whose claim the kernel contradicts is nobody.
// verified: the kernel confirmed the claim.
void verify_local_claim(ks_svcxprt* xprt, credutl_whole_credentials_t* whole, bool* verified) {
    std::int32_t peer = -1;
    const int who = credutl_peer_uid(xprt, &peer);
    const std::int32_t claimed = credutl_sid_to_uid(&whole->user_sid);
    *verified = who == KS_PEER_KNOWN && peer == claimed;
    if (who == KS_PEER_REMOTE || *verified) return;
    credutl_free_whole_credentials(whole);
    credutl_sid_credentials_t nobody{};
    char domain[64], host[64];
    credutl_get_client_nobody(&nobody, sizeof domain, domain, sizeof host, host);
    *whole = credutl_whole_credentials_t{};
    whole->user_sid = nobody.user_sid;
    whole->group_sid = nobody.group_sid;
}

void get_fstat(const zephfs_get_fstat_req_t* q, const credutl_whole_credentials_t* whole,
               zephfs_get_fstat_reply_t* r) {
    if (service_refused(&r->hdr, false)) return;
    if ((r->hdr.status = check_path(q->path)) != TBS_STATUS_OK) return;
    if ((r->hdr.status = check_search(q->path, whole)) != TBS_STATUS_OK) return;
    fd_guard g;
    g.fd = zephfs_openat2_beneath(zephfs_server.stgdir_fd, q->path,
                           O_PATH | ((q->flag & 1) != 0 ? 0 : O_NOFOLLOW), 0);
    if (g.fd < 0) {
        r->hdr.status = open_status(errno);
        return;
    }
    if ((r->hdr.status = check_access(g.fd, whole, 1)) != TBS_STATUS_OK) return;
    r->hdr.status = fstat_of(g.fd, &r->fstat);
}

void retrieve(const zephfs_retrieve_req_t* q, const credutl_whole_credentials_t* whole,
              ks_svcxprt* xprt, zephfs_retrieve_reply_t* r) {
    if (service_refused(&r->hdr, true)) return;
    if ((r->hdr.status = check_path(q->path)) != TBS_STATUS_OK) return;
    if ((r->hdr.status = check_search(q->path, whole)) != TBS_STATUS_OK) return;
    fd_guard g;
    g.fd = zephfs_openat2_beneath(zephfs_server.stgdir_fd, q->path, O_RDONLY | O_NONBLOCK, 0);
    if (g.fd < 0) {
        r->hdr.status = open_status(errno);
        return;
    }
    struct stat st {};
    if (::fstat(g.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        r->hdr.status = S_ISDIR(st.st_mode) ? tbs_errno2status(EISDIR) : TBS_ST_EINVAL;
        return;
    }
    if ((r->hdr.status = check_access(g.fd, whole, 1)) != TBS_STATUS_OK) return;
    if ((r->hdr.status = fstat_of(g.fd, &r->fstat)) != TBS_STATUS_OK) return;
    r->hdr.status = start_transfer(xprt, 1, r->fstat, g.release(), "",
                                   zephfs_server.server_stgdir + "/" + q->path);
}

void store(const zephfs_store_req_t* q, const credutl_whole_credentials_t* whole,
           ks_svcxprt* xprt, zephfs_store_reply_t* r) {
    if (service_refused(&r->hdr, true)) return;
    if ((r->hdr.status = check_path(q->path)) != TBS_STATUS_OK) return;
    if ((r->hdr.status = check_search(q->path, whole)) != TBS_STATUS_OK) return;
    const std::string path = q->path;
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || parent.empty()) {
        r->hdr.status = TBS_ST_EINVAL;
        return;
    }
    fd_guard dir;
    dir.fd = zephfs_openat2_beneath(zephfs_server.stgdir_fd, parent.c_str(), O_PATH | O_DIRECTORY, 0);
    if (dir.fd < 0) {
        r->hdr.status = open_status(errno);
        return;
    }
    fd_guard target;
    target.fd = zephfs_openat2_beneath(dir.fd, name.c_str(), O_PATH | O_NOFOLLOW, 0);
    struct stat st {};
    if (target.fd >= 0) {
        // A store replaces a regular file only, never a link or a directory.
        if (::fstat(target.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            r->hdr.status = TBS_ST_EINVAL;
            return;
        }
        if ((r->hdr.status = check_access(target.fd, whole, 0)) != TBS_STATUS_OK) return;
    } else if (errno == ENOENT) {
        // A new file: the caller must be able to write the directory.
        if ((r->hdr.status = check_access(dir.fd, whole, 0)) != TBS_STATUS_OK) return;
    } else {
        r->hdr.status = open_status(errno);
        return;
    }
    tbs_fstat_db_t fs = q->fstat;
    // A file replaced keeps its protection; a client's mode never sets
    // set-id or sticky bits on the server.
    fs.mode = target.fd >= 0 ? static_cast<std::uint32_t>(st.st_mode & 0777) : fs.mode & 0777;
    const std::string existing = target.fd >= 0 ? fd_path(target.fd) : "";
    r->hdr.status = start_transfer(xprt, 0, fs, dir.release(), name,
                                   zephfs_server.server_stgdir + "/" + path,
                                   target.fd >= 0 ? &st : nullptr,
                                   target.fd >= 0 ? existing.c_str() : nullptr);
}

template <class Req>
bool get_args(ks_svcxprt* xprt, bool_t (*xreq)(XDR*, Req*), Req* req) {
    std::memset(static_cast<void*>(req), 0, sizeof *req);
    if (KS_SVC_GETARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(req))) return true;
    ks_svcerr_decode(xprt);
    // What a failed decode allocated goes as well.
    if (!KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(req)))
        imsg_print_shared(IMSG_ERROR, "zephfs/rpc", &_zephfs_zephfs_msg_table,
                          ZEPHFS_MSG_FREE_ARGS);
    return false;
}

template <class Req>
void free_args(ks_svcxprt* xprt, bool_t (*xreq)(XDR*, Req*), Req* req) {
    if (!KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(req)))
        imsg_print_shared(IMSG_ERROR, "zephfs/rpc", &_zephfs_zephfs_msg_table,
                          ZEPHFS_MSG_FREE_ARGS);
}

template <class Reply>
void preset(Reply* r, std::uint32_t id) {
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    r->hdr.xfer_id = id;
    r->hdr.status = TBS_ST_ERROR;
}

template <class Reply>
void send(ks_svcxprt* xprt, bool_t (*xrep)(XDR*, Reply*), Reply* r) {
    if (!ks_svc_sendreply(xprt, ks_xdrproc(xrep), r)) ks_svcerr_systemerr(xprt);
}

void received(std::uint32_t proc, std::uint32_t id) {
    if (zephfs_server.debug == 0) return;
    imsg_print_shared(IMSG_TRACE, "zephfs/rpc", &_zephfs_zephfs_msg_table,
                      ZEPHFS_MSG_RECEIVED_RPC, static_cast<int>(proc),
                      zephfs_dir_disp_table[proc].name, static_cast<int>(id));
}

// One procedure: decode, trace, preset, handle, reply, release.
template <class Req, class Reply, class F>
void serve(std::uint32_t proc, ks_svcxprt* xprt, bool_t (*xreq)(XDR*, Req*),
           bool_t (*xrep)(XDR*, Reply*), F handler) {
    Req q;
    if (!get_args(xprt, xreq, &q)) return;
    received(proc, q.hdr.xfer_id);
    Reply r;
    preset(&r, q.hdr.xfer_id);
    handler(&q, &r);
    send(xprt, xrep, &r);
    free_args(xprt, xreq, &q);
}

}  // namespace

int zephfs_openat2_beneath(int dirfd, const char* path, std::uint64_t flags, std::uint64_t resolve) {
    return fileutl_open_beneath(dirfd, path, flags, 0, resolve);
}

void zephfs_disp(ks_svc_req* rq, ks_svcxprt* xprt) {
    const std::uint32_t proc = rq->rq_proc;
    if (proc == ZEPHFS_PROC_NULL) {
        // The null call answers its header, as the client reads it.
        serve(proc, xprt, xdr_zephfs_null_req_t, xdr_zephfs_null_reply_t,
              [](zephfs_null_req_t*, zephfs_null_reply_t* r) { r->hdr.status = 0; });
        return;
    }
    if (proc > ZEPHFS_PROC_GET_FSTAT || (proc >= 3 && proc <= 5)) {
        ks_svcerr_noproc(xprt);
        return;
    }
    credutl_whole_credentials_t whole{};
    char domain[64], host[64];
    if (credutl_crack_whole_rpc_auth(rq, &whole, sizeof domain, domain, sizeof host, host) != 0) {
        credutl_free_whole_credentials(&whole);
        ks_svcerr_weakauth(xprt);
        return;
    }
    bool verified = false;
    verify_local_claim(xprt, &whole, &verified);
    switch (proc) {
    case ZEPHFS_PROC_CONTACT:
        serve(proc, xprt, xdr_zephfs_contact_req_t, xdr_zephfs_contact_reply_t,
              [](zephfs_contact_req_t* q, zephfs_contact_reply_t* r) { contact(q, r); });
        break;
    case ZEPHFS_PROC_EXIT:
        serve(proc, xprt, xdr_zephfs_null_req_t, xdr_zephfs_null_reply_t,
              [&](zephfs_null_req_t*, zephfs_null_reply_t* r) { server_exit(&whole, verified, r); });
        break;
    case ZEPHFS_PROC_RETRIEVE:
        serve(proc, xprt, xdr_zephfs_retrieve_req_t, xdr_zephfs_retrieve_reply_t,
              [&](zephfs_retrieve_req_t* q, zephfs_retrieve_reply_t* r) {
                  retrieve(q, &whole, xprt, r);
              });
        break;
    case ZEPHFS_PROC_STORE:
        serve(proc, xprt, xdr_zephfs_store_req_t, xdr_zephfs_store_reply_t,
              [&](zephfs_store_req_t* q, zephfs_store_reply_t* r) { store(q, &whole, xprt, r); });
        break;
    case ZEPHFS_PROC_GET_FSTAT:
        serve(proc, xprt, xdr_zephfs_get_fstat_req_t, xdr_zephfs_get_fstat_reply_t,
              [&](zephfs_get_fstat_req_t* q, zephfs_get_fstat_reply_t* r) {
                  get_fstat(q, &whole, r);
              });
        break;
    default: break;
    }
    credutl_free_whole_credentials(&whole);
}

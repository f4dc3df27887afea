// A small storage-pool server (program 390514 version 3) for the client's
// tests, on the project's RPC runtime and the library's own records.
//
//   qibsvr_test_server <storage> <control> [-S<lifeline>:<fd>,<transport>...]
//
// A location broker starts it with its sockets (the last argument); it
// serves the replica whose "replica_uuid" file lies in <storage>, with
// every path of a request confined to <storage>: the path checks of the
// real server first (message 27 and 1063), then each name opened beneath
// the storage directory without crossing a link out of it.
//
// <control> configures it, read again at every request:
//   options   switches, one a line:
//               version 4   speaks protocol 4 (a contact offering 5 gets
//                           1007 with version 4)
//               silent      answers nothing
//               no41        procedure 41 is unavailable
//               fail <text> a protection (procedures 37, 38, 41) of a path
//                           holding the text fails with 1063
//               refuse_acl  a protection or make-permanent call that asks
//                           for an ACL is answered 1112
//               no_rename   renames (procedure 10) fail with 1051
//               rename_taken renames (procedure 10) answer 1067
//               no_rename_from <text> renames (procedure 10) of a path
//                           holding the text fail with 1051
//               deny_create creations (procedure 28) answer 1051
//   busy      a count: while above 0, a lock request is answered 1088 (the
//             count taken down by one) and the connection closed after the
//             answer, as a server does with its waiting clients when the lock
//             holder lets go
//   calls     written: "<proc> <sequence number> <caller uid>" per request
//   acls      written: "<proc> <path> <kind> <entries> <read map>" per path
//             of a protection or make-permanent request that carries an ACL
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "brenx/brenx_server_calls.h"
#include "brenx/brenx_server_init.h"
#include "ks/credutl_client.h"
#include "ks/credutl_sid.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "qib/map.h"
#include "qib/qibsvr_msgs.h"
#include "qib/xdr_qibsvr.h"
#include "tbs/acl.h"
#include "tbs/status.h"

namespace {

// Set once in main before the first request is taken, then only read. Each request runs from
// serve_set to dispatch, which reads the options afresh and hands a small answer function to
// serve; that decodes, logs, checks the replica, answers and frees. Answers reach the disk through
// stg_fd, not through the text of the storage path, and control is the prefix of the files that
// steer and record the run.
std::string storage, control;
int stg_fd = -1;
tbs_uuid_t replica{};

// The options as they stood when one request arrived; everything is off unless its line was found.
struct switches {
    bool v4 = false, silent = false, no41 = false;
    bool refuse_acl = false, no_rename = false, rename_taken = false, deny_create = false;
    std::vector<std::string> fail, no_rename_from;
};

// A missing options file opens as a failed stream, so the loop never runs and all switches stay
// off. Plain switches must match the whole line, so a trailing blank leaves one off.
switches read_switches() {
    switches s;
    std::ifstream f(control + "/options");
    std::string line;
    while (std::getline(f, line)) {
        if (line == "version 4") s.v4 = true;
        if (line == "silent") s.silent = true;
        if (line == "no41") s.no41 = true;
        if (line == "refuse_acl") s.refuse_acl = true;
        if (line == "no_rename") s.no_rename = true;
        if (line == "rename_taken") s.rename_taken = true;
        if (line == "deny_create") s.deny_create = true;
        // The text begins after the blank: "fail s/a" gives "s/a". An empty text would match every
        // path, as strstr finds it anywhere.
        if (line.rfind("fail ", 0) == 0) s.fail.push_back(line.substr(5));
        if (line.rfind("no_rename_from ", 0) == 0) s.no_rename_from.push_back(line.substr(15));
    }
    return s;
}

// Takes one off the busy count; true while it was above 0.
bool take_busy() {
    int n = 0;
    {
        // The inner block closes the reader before the same file is truncated and written below. A
        // file that is missing or holds no number counts as not busy.
        std::ifstream f(control + "/busy");
        if (!(f >> n) || n <= 0) return false;
    }
    // With 2 in the file, two calls return true and leave 1 and then 0; the third returns false
    // and writes nothing.
    std::ofstream(control + "/busy", std::ios::trunc) << n - 1 << "\n";
    return true;
}

// The temporary stream is closed at the end of the statement, so the line is in the file before
// serve goes on to send the answer.
void log_call(std::uint32_t proc, std::uint32_t seq, std::int32_t uid) {
    std::ofstream(control + "/calls", std::ios::app) << proc << " " << seq << " " << uid << "\n";
}

// The caller's uid from its AUTH_UNIX claim, -2 without one.
std::int32_t caller_uid(ks_svc_req* rq) {
    credutl_sid_credentials_t c{};
    char domain[256], host[256];
    if (credutl_crack_rpc_auth(rq, &c, sizeof domain, domain, sizeof host, host) != 0) return -2;
    return credutl_sid_to_uid(&c.user_sid);
}

// ---- Paths ---------------------------------------------------------------------------

// The real server's checks, in its order.
bool valid_pname(const char* p) {
    // The test is on the text alone: "../x", "./x", "a/../b" and "a/.." are refused, while "a/..b"
    // and "a/./b" pass. Links are left to open_beneath.
    if (p == nullptr || *p == '\0' || p[0] == '/') return false;
    const std::string s = p;
    if (s == ".." || s.rfind("../", 0) == 0 || s.rfind("./", 0) == 0 ||
        s.find("/../") != std::string::npos)
        return false;
    return !(s.size() > 3 && s.compare(s.size() - 3, 3, "/..") == 0);
}

// Callers turn errno into a status after a failure, so nothing may come between this call and
// their reading of it. Files are not created here but by name in a directory that parent has
// opened.
int open_beneath(const std::string& rel, int flags, mode_t mode = 0) {
    return fileutl_open_beneath(stg_fd, rel.c_str(), static_cast<std::uint64_t>(flags), mode);
}

// The parent directory of a path, opened beneath the storage directory,
// and its leaf; -1 with errno set.
int parent(const char* path, std::string* leaf) {
    const std::string s = path;
    // "a/b/c" gives the directory "a/b" and the leaf "c"; a plain "c" gives the storage directory
    // itself, opened as ".".
    const std::size_t slash = s.rfind('/');
    *leaf = slash == std::string::npos ? s : s.substr(slash + 1);
    // The leaf goes to the *at calls without a further check beneath the storage directory, so it
    // must be a real name. "a/b/" has an empty leaf and fails here.
    if (leaf->empty() || *leaf == "." || *leaf == "..") {
        errno = EINVAL;
        return -1;
    }
    // O_PATH is enough for a descriptor that only serves as the starting point of the *at calls.
    return open_beneath(slash == std::string::npos ? "." : s.substr(0, slash),
                        O_PATH | O_DIRECTORY);
}

// Owns one directory descriptor for a scope. In a return of from_errno(errno) the status is worked
// out before the destructor closes the descriptor, so the close cannot disturb errno. Copying one
// would close the descriptor twice.
struct dir_fd {
    int fd = -1;
    ~dir_fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Prints the message and yields the status, so a caller refuses in one statement. A null path,
// which valid_pname also turns down, is printed as an empty text.
tbs_status_t refused(const char* path) {
    imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_NOT_IN_QIB, path ? path : "");
    return TBS_ST_EACCES;
}

// EEXIST is mapped here by hand because the search for a unique name in the make-permanent call
// goes on only for exactly TBS_ST_EEXIST.
tbs_status_t from_errno(int e) {
    return e == EEXIST ? TBS_ST_EEXIST : tbs_errno2status(e);
}

// ---- Serving -------------------------------------------------------------------------

template <class Req>
bool get_args(ks_svcxprt* xprt, bool_t (*xreq)(XDR*, Req*), Req* req) {
    // XDR decoders allocate where they find a null pointer, so the record must start zeroed; stray
    // bytes would be taken for buffers to write into, and later to free.
    std::memset(static_cast<void*>(req), 0, sizeof *req);
    if (KS_SVC_GETARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(req))) return true;
    // A decode that fails halfway may already have allocated earlier fields, so they are released
    // before the error is reported.
    KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(req));
    ks_svcerr_decode(xprt);
    return false;
}

// Common course of the calls that carry a header. The answer function sees a decoded request and a
// zeroed reply, and has only to fill in what differs from plain success. What it points the reply
// at must live until serve has sent it, which is after the answer function has returned.
template <class Req, class Reply, class Answer>
void serve(ks_svc_req* rq, ks_svcxprt* xprt, bool_t (*xreq)(XDR*, Req*),
           bool_t (*xreply)(XDR*, Reply*), Answer answer) {
    Req req;
    if (!get_args(xprt, xreq, &req)) return;
    // Logged before the replica is compared, so a request for another replica shows up too; one
    // that cannot be decoded does not.
    log_call(rq->rq_proc, req.hdr.seq, caller_uid(rq));
    Reply reply;
    std::memset(static_cast<void*>(&reply), 0, sizeof reply);
    reply.hdr.seq = req.hdr.seq;
    // A contact is let through with any uuid, as its reply is what tells the caller which replica
    // is served here.
    if (!tbs_uuid_eq(&req.hdr.uuid, &replica) && rq->rq_proc != QIBSVR_PROC_CONTACT)
        reply.hdr.status = TBS_ST_ERROR;
    else
        answer(req, reply);
    // The send comes before the freeing because a reply may point at strings of the request. The
    // reply itself is not freed: its pointers lead to storage that the answer functions keep.
    ks_svc_sendreply(xprt, ks_xdrproc(xreply), &reply);
    KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(&req));
}

// For calls whose reply is a header alone: the value returned by the answer function becomes the
// status.
template <class Req, class Answer>
void serve_null(ks_svc_req* rq, ks_svcxprt* xprt, bool_t (*xreq)(XDR*, Req*), Answer answer) {
    serve(rq, xprt, xreq, xdr_qibsvr_null_reply_t,
          [&](const Req& q, qibsvr_null_reply_t& r) { r.hdr.status = answer(q); });
}

// Creates an empty file or a directory and leaves its name in made, which stays untouched on
// failure. With unique set, a taken "s/x" leads to "s/x.1", then "s/x.2", up to "s/x.999"; without
// it, the first taken name ends the call.
tbs_status_t create(const char* path, bool dir, std::uint32_t mode, int unique, std::string* made) {
    if (!valid_pname(path)) return refused(path);
    for (int n = 0; n < 1000; ++n) {
        const std::string name = n == 0 ? path : std::string(path) + "." + std::to_string(n);
        std::string leaf;
        dir_fd d{parent(name.c_str(), &leaf)};
        if (d.fd < 0) return from_errno(errno);
        int r;
        if (dir) {
            r = ::mkdirat(d.fd, leaf.c_str(), mode & 07777);
        } else {
            // O_EXCL makes the test for the name and its creation one step, so two creators cannot
            // both get it, and a link already at the name counts as taken.
            const int fd = ::openat(d.fd, leaf.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    mode & 0777);
            r = fd < 0 ? -1 : ::close(fd);
        }
        if (r == 0) {
            *made = name;
            return TBS_STATUS_OK;
        }
        // Only a taken name is worth another try; a missing parent, for example, would fail the
        // same way for each number.
        if (errno != EEXIST || unique == 0) return from_errno(errno);
    }
    return TBS_ST_EEXIST;
}

tbs_status_t protect(const char* path, std::uint32_t mode) {
    if (!valid_pname(path)) return refused(path);
    // Opened for reading because fchmod does not accept an O_PATH descriptor. O_NOFOLLOW makes a
    // path that ends in a link fail instead of changing its target.
    const int fd = open_beneath(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return from_errno(errno);
    const int r = ::fchmod(fd, mode & 07777);
    // Kept before the close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return r == 0 ? TBS_STATUS_OK : from_errno(e);
}

// What the options make of a protection request.
tbs_status_t injected(const switches& sw, const char* path, bool acl) {
    // The refusal of an ACL comes first, so a path that also matches a fail text is answered 1112.
    if (acl && sw.refuse_acl) return 1112;
    for (const std::string& t : sw.fail)
        if (path != nullptr && std::strstr(path, t.c_str()) != nullptr) return TBS_ST_EACCES;
    return TBS_STATUS_OK;
}

bool has_acl(const qib_eacl_obj_mappable_t& e) {
    return !qib_eacl_obj_is_null(&e);
}

// Called before any failure is injected, so a request that is then refused is recorded as well. A
// null path leaves its field empty, and a missing list counts 0 entries.
void record_acl(std::uint32_t proc, const char* path, const qib_eacl_obj_mappable_t& e) {
    if (!has_acl(e)) return;
    std::ofstream(control + "/acls", std::ios::app)
        << proc << " " << (path != nullptr ? path : "") << " " << e.obj_acl.kind << " "
        << (e.obj_acl.acl != nullptr ? tbs_sid_acl_num_entries(e.obj_acl.acl) : 0) << " "
        << e.read_map << "\n";
}

tbs_status_t remove_one(const char* path) {
    if (!valid_pname(path)) return refused(path);
    std::string leaf;
    dir_fd d{parent(path, &leaf)};
    if (d.fd < 0) return from_errno(errno);
    // Removes a link itself, never its target. Linux answers EISDIR for a directory, which is then
    // tried again as one and goes only if it is empty; otherwise the errno of the second try is
    // reported.
    if (::unlinkat(d.fd, leaf.c_str(), 0) == 0) return TBS_STATUS_OK;
    if (errno == EISDIR && ::unlinkat(d.fd, leaf.c_str(), AT_REMOVEDIR) == 0) return TBS_STATUS_OK;
    return from_errno(errno);
}

// Both paths are checked before either is opened. With keep_existing a taken target gives
// TBS_ST_EEXIST and nothing moves; without it the target is replaced in one step.
tbs_status_t rename_to(const char* from, const char* to, bool keep_existing) {
    if (!valid_pname(from)) return refused(from);
    if (!valid_pname(to)) return refused(to);
    std::string lf, lt;
    dir_fd f{parent(from, &lf)};
    if (f.fd < 0) return from_errno(errno);
    dir_fd t{parent(to, &lt)};
    if (t.fd < 0) return from_errno(errno);
    const unsigned flags = keep_existing ? RENAME_NOREPLACE : 0;
    if (::renameat2(f.fd, lf.c_str(), t.fd, lt.c_str(), flags) != 0) return from_errno(errno);
    return TBS_STATUS_OK;
}

// Cases that have answered return; a break leads to the "no such procedure" answer at the end,
// which is how the options make a procedure unavailable.
void dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    const switches sw = read_switches();
    // Tested ahead of the switch, so even procedure 0 gets no answer, and the request is not
    // logged.
    if (sw.silent) {
        // Read and dropped, so that the request does not come again.
        qibsvr_null_req_t skip;
        // xdr_void decodes nothing, so skip is never written and there is nothing to free.
        KS_SVC_GETARGS(xprt, ks_xdrproc(xdr_void), reinterpret_cast<char*>(&skip));
        return;
    }
    switch (rq->rq_proc) {
    case 0: ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr); return;
    case QIBSVR_PROC_CONTACT:
        serve(rq, xprt, xdr_qibsvr_contact_req_t, xdr_qibsvr_contact_reply_t,
              [&](const qibsvr_contact_req_t& q, qibsvr_contact_reply_t& r) {
                  r.version = sw.v4 ? QIBSVR_PROTOCOL_V4 : QIBSVR_PROTOCOL_V5;
                  r.replica_uuid = replica;
                  // The versions must be equal. Without the version switch a contact offering 4 is
                  // turned down as well, and the reply still names the version spoken here.
                  if (q.version != r.version) r.hdr.status = TBS_ST_INCOMPATIBLE;
              });
        return;
    case QIBSVR_PROC_EXIT:
        // The reply is sent before the process ends, so the caller is not left waiting.
        serve_null<qibsvr_null_req_t>(rq, xprt, xdr_qibsvr_null_req_t,
                                      [](const qibsvr_null_req_t&) { return 0; });
        std::exit(0);
    case QIBSVR_PROC_GET_TIME:
        serve(rq, xprt, xdr_qibsvr_null_req_t, xdr_qibsvr_get_time_reply_t,
              [](const qibsvr_null_req_t&, qibsvr_get_time_reply_t& r) {
                  struct timeval tv {};
                  ::gettimeofday(&tv, nullptr);
                  r.time = {static_cast<std::int32_t>(tv.tv_sec),
                            static_cast<std::int32_t>(tv.tv_usec)};
              });
        return;
    case QIBSVR_PROC_RENAME_CONTAINER:
        serve_null<qibsvr_rename_container_req_t>(
            rq, xprt, xdr_qibsvr_rename_container_req_t,
            [&](const qibsvr_rename_container_req_t& q) {
                // The options are tried from the most to the least specific answer: taken, then a
                // matching text, then the general refusal. None of them touches the disk.
                if (sw.rename_taken) return TBS_ST_EEXIST;
                for (const std::string& t : sw.no_rename_from)
                    if (q.from != nullptr && std::strstr(q.from, t.c_str()) != nullptr)
                        return TBS_ST_EPERM;
                return sw.no_rename ? TBS_ST_EPERM : rename_to(q.from, q.to, true);
            });
        return;
    case QIBSVR_PROC_FSYNC_CONTAINER:
        serve_null<qibsvr_fsync_container_req_t>(
            rq, xprt, xdr_qibsvr_fsync_container_req_t, [](const qibsvr_fsync_container_req_t& q) {
                if (!valid_pname(q.path)) return refused(q.path);
                const int fd = open_beneath(q.path, O_RDONLY | O_NOFOLLOW);
                if (fd < 0) return from_errno(errno);
                const int r = ::fsync(fd);
                ::close(fd);
                // Any failure of fsync is reported as TBS_ST_EIO, so errno need not be kept across
                // the close.
                return r == 0 ? TBS_STATUS_OK : TBS_ST_EIO;
            });
        return;
    case QIBSVR_PROC_SYMLINK:
        serve_null<qibsvr_symlink_req_t>(
            rq, xprt, xdr_qibsvr_symlink_req_t, [](const qibsvr_symlink_req_t& q) {
                // Only the place of the link is checked. Its text is stored as sent and may point
                // anywhere, since later opens go through open_beneath. A null text becomes an
                // empty one, which symlinkat refuses.
                if (!valid_pname(q.path)) return refused(q.path);
                std::string leaf;
                dir_fd d{parent(q.path, &leaf)};
                if (d.fd < 0) return from_errno(errno);
                return ::symlinkat(q.text != nullptr ? q.text : "", d.fd, leaf.c_str()) == 0
                           ? TBS_STATUS_OK
                           : from_errno(errno);
            });
        return;
    case QIBSVR_PROC_FEATURE_CHECK:
        serve(rq, xprt, xdr_qibsvr_feature_check_req_t, xdr_qibsvr_feature_check_reply_t,
              [](const qibsvr_feature_check_req_t& q, qibsvr_feature_check_reply_t& r) {
                  // The answer depends on the request: version 5 gives 6. The text is static
                  // because it is sent after this function has returned.
                  r.answer = q.version + 1;
                  static char yes[] = "known";
                  r.text = q.name != nullptr ? yes : nullptr;
              });
        return;
    case QIBSVR_PROC_REMOVE_CONTAINER:
        serve_null<qibsvr_remove_container_req_t>(
            rq, xprt, xdr_qibsvr_remove_container_req_t,
            [](const qibsvr_remove_container_req_t& q) { return remove_one(q.path); });
        return;
    case QIBSVR_PROC_REPLACE_CONTAINER:
        serve_null<qibsvr_replace_container_req_t>(
            rq, xprt, xdr_qibsvr_replace_container_req_t,
            [](const qibsvr_replace_container_req_t& q) {
                // Without a replacement the call is a plain removal; with one, the replacement is
                // renamed over the replaced path.
                if (q.replacement == nullptr || *q.replacement == '\0') return remove_one(q.replaced);
                return rename_to(q.replacement, q.replaced, false);
            });
        return;
    case QIBSVR_PROC_PRESERVING_CONTAINER:
        serve(rq, xprt, xdr_qibsvr_preserving_container_req_t,
              xdr_qibsvr_preserving_container_reply_t,
              [](const qibsvr_preserving_container_req_t& q,
                 qibsvr_preserving_container_reply_t& r) {
                  // Only the form of the path is judged. Whether it exists is not looked at, and
                  // nothing on disk changes.
                  if (!valid_pname(q.path)) r.hdr.status = refused(q.path);
              });
        return;
    case QIBSVR_PROC_SETUP:
        serve_null<qibsvr_setup_req_t>(rq, xprt, xdr_qibsvr_setup_req_t,
                                       [](const qibsvr_setup_req_t&) { return 0; });
        return;
    case QIBSVR_PROC_CREATE_CONTAINER: {
        // Declared outside the answer function because the reply points into it and is sent after
        // that function ends.
        std::string made;
        serve(rq, xprt, xdr_qibsvr_create_container_req_t, xdr_qibsvr_create_container_reply_t,
              [&](const qibsvr_create_container_req_t& q, qibsvr_create_container_reply_t& r) {
                  if (sw.deny_create) {
                      r.hdr.status = TBS_ST_EPERM;
                      return;
                  }
                  if (q.kind != QIBSVR_CONTAINER_FILE && q.kind != QIBSVR_CONTAINER_DIR) {
                      r.hdr.status = TBS_ST_EINVAL;
                      return;
                  }
                  r.hdr.status = create(q.path, q.kind == QIBSVR_CONTAINER_DIR, q.mode, q.unique,
                                        &made);
                  // The caller's size must also hold the closing null: a name of 10 bytes needs
                  // 11. When it does not fit, the new object is removed again, so the failure
                  // leaves nothing behind.
                  if (r.hdr.status == 0 && made.size() + 1 > q.size) {
                      remove_one(made.c_str());
                      r.hdr.status = TBS_ST_ENAMETOOLONG;
                  }
                  r.length = static_cast<std::uint32_t>(made.size());
                  r.path = made.data();
              });
        return;
    }
    // Stays available with protocol 4, and neither the injected failures nor the ACL record apply
    // to it.
    case QIBSVR_PROC_PROTECT_CONTAINER_V8:
        serve_null<qibsvr_protect_container_v8_req_t>(
            rq, xprt, xdr_qibsvr_protect_container_v8_req_t,
            [](const qibsvr_protect_container_v8_req_t& q) { return protect(q.path, q.mode); });
        return;
    case QIBSVR_PROC_PROTECT_CONTAINER:
        if (sw.v4) break;
        serve_null<qibsvr_protect_container_req_t>(
            rq, xprt, xdr_qibsvr_protect_container_req_t,
            [&](const qibsvr_protect_container_req_t& q) {
                record_acl(QIBSVR_PROC_PROTECT_CONTAINER, q.path, q.eacl);
                const tbs_status_t st = injected(sw, q.path, has_acl(q.eacl));
                // An injected failure returns before protect, so the mode on disk is unchanged.
                return st != TBS_STATUS_OK ? st : protect(q.path, q.mode);
            });
        return;
    case QIBSVR_PROC_CHECK_CONTAINER_PROTECTIONS:
        if (sw.v4) break;
        serve(rq, xprt, xdr_qibsvr_check_container_protections_req_t,
              xdr_qibsvr_check_container_protections_reply_t,
              [](const qibsvr_check_container_protections_req_t& q,
                 qibsvr_check_container_protections_reply_t& r) {
                  if (!valid_pname(q.path)) {
                      r.hdr.status = refused(q.path);
                      return;
                  }
                  struct stat st {};
                  // O_PATH needs no read permission on the file, and with O_NOFOLLOW a link is
                  // examined itself. Whatever keeps the path from being opened is reported as
                  // missing, in the flags, with the status left at success.
                  const int fd = open_beneath(q.path, O_PATH | O_NOFOLLOW);
                  if (fd < 0 || ::fstat(fd, &st) != 0) {
                      r.flags = QIBSVR_CHECK_MISSING;
                  } else if ((st.st_mode & 07777) != (q.mode & 07777)) {
                      // Only the twelve permission bits are compared: a file at 0644 checked
                      // against 0444 is reported, whatever its type.
                      r.flags = QIBSVR_CHECK_MISPROTECTED;
                      static char report[] = "mode differs";
                      r.report = report;
                      r.truncated = 1;
                  }
                  if (fd >= 0) ::close(fd);
              });
        return;
    case QIBSVR_PROC_GET_QIB_OWNER:
        serve(rq, xprt, xdr_qibsvr_null_req_t, xdr_qibsvr_get_qib_owner_reply_t,
              [](const qibsvr_null_req_t&, qibsvr_get_qib_owner_reply_t& r) {
                  struct stat st {};
                  ::fstat(stg_fd, &st);
                  // The owner reported is that of the storage directory itself, as user and group
                  // ids turned into sids.
                  r.owner.user_sid = credutl_uid_to_sid(static_cast<std::int32_t>(st.st_uid));
                  r.owner.group_sid = credutl_gid_to_sid(static_cast<std::int32_t>(st.st_gid));
              });
        return;
    case QIBSVR_PROC_MAKE_CONTAINER_PERMANENT:
        if (sw.v4) break;
        serve(rq, xprt, xdr_qibsvr_make_container_permanent_req_t,
              xdr_qibsvr_make_container_permanent_reply_t,
              [&](const qibsvr_make_container_permanent_req_t& q,
                 qibsvr_make_container_permanent_reply_t& r) {
                  // Static so that the final name outlives the answer function; the reply points
                  // into it. It is set anew on each call, so nothing carries over.
                  static std::string made;
                  made = q.new_path != nullptr ? q.new_path : "";
                  if (q.apply_acl != 0)
                      record_acl(QIBSVR_PROC_MAKE_CONTAINER_PERMANENT, q.tmp_path, q.eacl);
                  // The fail texts are looked for in the temporary path, not in the new one.
                  r.hdr.status = injected(sw, q.tmp_path, q.apply_acl != 0 && has_acl(q.eacl));
                  if (r.hdr.status != 0) return;
                  // The mode asked for (0444 without one); a unique name
                  // completed by a tag of "-" and two characters.
                  r.hdr.status = protect(q.tmp_path, q.mode != 0 ? q.mode : 0444);
                  if (r.hdr.status == 0 && q.unique != 0) {
                      const std::string base = made;
                      for (int n = 0; n < 1296; ++n) {
                          const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
                          // The two characters count in base 36: n = 0 gives "-00", 10 gives
                          // "-0a", 37 gives "-11" and 1295, the last, gives "-zz".
                          made = base + "-" + digits[n / 36] + digits[n % 36];
                          r.hdr.status = rename_to(q.tmp_path, made.c_str(), true);
                          // A taken name leads to the next tag; success or another error ends the
                          // search. If all 1296 are taken, the status stays TBS_ST_EEXIST and the
                          // file keeps its temporary name, though with its new mode.
                          if (r.hdr.status != TBS_ST_EEXIST) break;
                      }
                  } else if (r.hdr.status == 0) {
                      r.hdr.status = rename_to(q.tmp_path, q.new_path, true);
                  }
                  if (r.hdr.status != 0) return;
                  struct stat st {};
                  // By now made holds the final name, tagged or not. If it cannot be examined,
                  // size and time stay 0 and the call still succeeds, as the rename is done.
                  const int fd = open_beneath(made, O_PATH | O_NOFOLLOW);
                  if (fd >= 0 && ::fstat(fd, &st) == 0) {
                      r.size = static_cast<std::uint64_t>(st.st_size);
                      r.time = {static_cast<std::int32_t>(st.st_mtime), 0};
                  }
                  if (fd >= 0) ::close(fd);
                  r.length = static_cast<std::uint32_t>(made.size());
                  r.path = made.data();
              });
        return;
    case QIBSVR_PROC_PROTECT_CONTAINER_LIST:
        if (sw.v4 || sw.no41) break;
        serve(rq, xprt, xdr_qibsvr_protect_container_list_req_t,
              xdr_qibsvr_protect_container_list_reply_t,
              [&](const qibsvr_protect_container_list_req_t& q,
                 qibsvr_protect_container_list_reply_t& r) {
                  // -1 stands for no failing path, and is also the answer to an empty list.
                  r.index = -1;
                  // A loop of its own, so that paths behind a failing one are recorded too.
                  for (std::uint32_t i = 0; i < q.count; ++i)
                      record_acl(QIBSVR_PROC_PROTECT_CONTAINER_LIST, q.paths[i], q.eacl);
                  // Stops at the first failure without undoing earlier changes: if the second of
                  // three paths fails, index is 1, the first keeps its new mode and the third is
                  // not touched.
                  for (std::uint32_t i = 0; i < q.count; ++i)
                      if ((r.hdr.status = injected(sw, q.paths[i], has_acl(q.eacl))) != 0 ||
                          (r.hdr.status = protect(q.paths[i], q.mode)) != 0) {
                          r.index = static_cast<std::int32_t>(i);
                          return;
                      }
              });
        return;
    case QIBSVR_PROC_REMOVE_CONTAINER_RIGHTS:
        serve_null<qibsvr_remove_container_rights_req_t>(
            rq, xprt, xdr_qibsvr_remove_container_rights_req_t,
            [](const qibsvr_remove_container_rights_req_t& q) {
                if (!valid_pname(q.path)) return refused(q.path);
                const int fd = open_beneath(q.path, O_RDONLY | O_NOFOLLOW);
                if (fd < 0) return from_errno(errno);
                struct stat st {};
                // Takes bits away and never adds any: mode 0664 with rights 0222 becomes 0444. A
                // failed fstat gives -1 as well, so both failures share the errno saved below.
                const int r = ::fstat(fd, &st) == 0
                                  ? ::fchmod(fd, st.st_mode & 07777 & ~(q.rights & 07777))
                                  : -1;
                const int e = errno;
                ::close(fd);
                return r == 0 ? TBS_STATUS_OK : from_errno(e);
            });
        return;
    case QIBSVR_PROC_LOCK_SERVER: {
        if (sw.v4) break;
        bool closing = false;
        serve(rq, xprt, xdr_qibsvr_null_req_t, xdr_qibsvr_null_reply_t,
              [&](const qibsvr_null_req_t&, qibsvr_null_reply_t& r) {
                  // No lock is kept: once the count is at 0, each request is simply granted. A
                  // request for another replica does not get here and leaves the count alone.
                  if (take_busy()) {
                      r.hdr.status = TBS_ST_EBUSY;
                      closing = true;
                  }
              });
        // After serve, so that the answer goes out before the connection ends. The descriptor is
        // shut down rather than closed because it still belongs to the transport.
        if (closing) ::shutdown(xprt->xp_fd, SHUT_RDWR);
        return;
    }
    default: break;
    }
    ks_svcerr_noproc(xprt);
}

// Called by the event loop with the descriptors that are ready; the RPC runtime reads the requests
// from them and calls dispatch.
void serve_set(rt_fd_set* ready, void*) {
    ks_svc_getreqset(reinterpret_cast<ks_fd_set*>(ready));
}

}  // namespace

int main(int argc, char** argv) {
    brenx_common_server_init(argc, argv, nullptr);
    brenx_socket_desc descs[4];
    int count = 0;
    // Takes the socket argument off the command line, which is why argc is compared with 3 only
    // afterwards. Without sockets from a broker the program ends here.
    const tbs_status_t st = brenx_server_get_sockets(&argc, argv, descs, 4, &count);
    if (st != TBS_STATUS_OK || argc != 3) {
        std::fputs("usage: qibsvr_test_server <storage> <control>\n", stderr);
        return 1;
    }
    storage = argv[1];
    control = argv[2];
    stg_fd = ::open(storage.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The directory and the uuid must both be in place before dispatch is registered, since every
    // answer relies on them. Each start-up step that fails has its own exit status, 1 to 4.
    if (stg_fd < 0 || map_read_replica_uuid(storage.c_str(), 1, &replica) != TBS_STATUS_OK)
        return 2;
    // One transport for each socket handed over, all leading to the same dispatch, so UDP and TCP
    // callers get the same answers.
    for (int i = 0; i < count; ++i) {
        ks_svcxprt* x = descs[i].protocol == BRENX_PROTOCOL_UDP
                            ? ks_svcudp_create(descs[i].fd)
                            : ks_svctcp_create(descs[i].fd, 0, 0);
        if (x == nullptr || ks_svc_register(x, QIBSVR_PROGRAM, QIBSVR_VERSION, dispatch, 0) != 1)
            return 3;
    }
    rt_init();
    if (rt_handle_fd_set(RT_FD_READ, serve_set, reinterpret_cast<rt_fd_set*>(&ks_svc_fdset),
                         nullptr) != 1)
        return 4;
    // Requests are served from inside this call, one after another, so the static buffers of the
    // answers are not shared between two requests at once.
    rt_run();
    return 0;
}

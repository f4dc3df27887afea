// Connection (TCP) RPC client over the record-marking stream.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "ks/rpc_bind.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_xdrrec.h"
#include "ks/wildcard.h"
#include "rpc/rpc_internal.h"

namespace {

// Makes RPC clients that send calls as records over a connected stream and read the replies from
// the same stream. Creation connects the socket if needed, encodes the call header once into a
// small buffer and sets up a record stream that calls back into the read and write routines here.
// A call copies the header into the stream, adds procedure, credentials and arguments, ends the
// record, and then reads records until one carries its identifier. The read and write routines
// report failures through the shared ct_error, so the call clears its status first and keeps
// whatever they put there. The handle's mutex covers calls and control requests.
constexpr u_int mcall_size = 24;

struct ct_data {
    int ct_fd;
    bool ct_closeit;
    // Longest wait for a reply. A call replaces it with its own timeout until ct_waitset is true.
    struct timeval ct_wait;
    bool ct_waitset;
    // While a call waits for its reply: when the wait ends.  The wait time
    // bounds the whole reply, not each read, so that a peer sending a byte
    // now and then cannot hold the caller past it.
    bool ct_deadline_set;
    std::chrono::steady_clock::time_point ct_deadline;
    // The client's own copy of the server address; buf is heap memory, released with the handle.
    struct netbuf ct_addr;
    // Written by the read and write routines as well as by the call, which tells an I/O failure
    // from a decoding failure by whether re_status is still RPC_SUCCESS.
    struct rpc_err ct_error;
    char ct_mcallc[mcall_size];
    // Number of header bytes used in ct_mcallc.
    u_int ct_mpos;
    XDR ct_xdrs;
};

ct_data* ct_of(CLIENT* cl) {
    return static_cast<ct_data*>(cl->cl_private);
}

// Guards disrupt, which is shared by all clients in the process.
zephthread_mutex clnt_fd_lock = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
// Mixed into the first identifier of each client. Zero means not yet seeded.
std::uint32_t disrupt = 0;

enum clnt_stat ks_clnt_vc_call(CLIENT* cl, rpcproc_t proc, xdrproc_t xdr_args, void* args_ptr,
                               xdrproc_t xdr_results, void* results_ptr, struct timeval timeout);
void ks_clnt_vc_abort(CLIENT*) {}
void ks_clnt_vc_geterr(CLIENT* cl, struct rpc_err* errp) {
    *errp = ct_of(cl)->ct_error;
}
bool_t ks_clnt_vc_freeres(CLIENT* cl, xdrproc_t xdr_res, void* res_ptr);
void ks_clnt_vc_destroy(CLIENT* cl);
bool_t ks_clnt_vc_control(CLIENT* cl, u_int request, void* info);

const CLIENT::clnt_ops vc_ops = {ks_clnt_vc_call,    ks_clnt_vc_abort,   ks_clnt_vc_geterr,
                                 ks_clnt_vc_freeres, ks_clnt_vc_destroy, ks_clnt_vc_control};

// The connection's read routine: waits for input up to the wait time.
int ks_read_vc(void* handle, void* buf, int len) {
    auto* cl = static_cast<CLIENT*>(handle);
    ct_data* ct = ct_of(cl);
    // Returns before poll, so an empty request neither waits nor looks like a closed connection.
    if (len == 0) return 0;
    struct pollfd fd {
        ct->ct_fd, POLLIN, 0
    };
    const auto wait_ms = static_cast<int>(ct->ct_wait.tv_sec * 1000 + ct->ct_wait.tv_usec / 1000);
    for (;;) {
        int ms = wait_ms;
        if (ct->ct_deadline_set) {
            // Rounded up, so that 0.3 ms left gives a 1 ms poll and not an early timeout. With a 5
            // s wait time and 1200.3 ms left, poll gets 1201. Once the deadline has passed, poll
            // gets 0 and just picks up data that is already there.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                ct->ct_deadline - std::chrono::steady_clock::now());
            ms = left.count() > 0 ? static_cast<int>(std::min<std::int64_t>(left.count(), wait_ms))
                                  : 0;
        }
        const int r = poll(&fd, 1, ms);
        if (r == 0) {
            ct->ct_error.re_status = RPC_TIMEDOUT;
            return -1;
        }
        if (r < 0) {
            // Going round again works out the time left anew, so signals do not stretch a wait
            // that has a deadline.
            if (errno == EINTR) continue;
            ct->ct_error.re_status = RPC_CANTRECV;
            ct->ct_error.re_errno = errno;
            return -1;
        }
        break;
    }
    const ssize_t n = read(ct->ct_fd, buf, static_cast<std::size_t>(len));
    // End of stream is turned into an error, because the call cannot complete without its reply.
    if (n == 0) {
        ct->ct_error.re_errno = ECONNRESET;
        ct->ct_error.re_status = RPC_CANTRECV;
        return -1;
    }
    if (n < 0) {
        ct->ct_error.re_errno = errno;
        ct->ct_error.re_status = RPC_CANTRECV;
        return -1;
    }
    return static_cast<int>(n);
}

int ks_write_vc(void* handle, void* buf, int len) {
    auto* cl = static_cast<CLIENT*>(handle);
    ct_data* ct = ct_of(cl);
    const char* p = static_cast<const char*>(buf);
    // A stream may take part of the data: if 600 of 1000 bytes are written, p moves on by 600 and
    // 400 are left. Success is reported once the whole buffer has gone out.
    for (int left = len; left > 0;) {
        const ssize_t n = ks_rpc_write(ct->ct_fd, p, static_cast<std::size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            ct->ct_error.re_errno = errno;
            ct->ct_error.re_status = RPC_CANTSEND;
            return -1;
        }
        p += n;
        left -= static_cast<int>(n);
    }
    return len;
}

// Frees a verifier body that decoding allocated; only an accepted reply has
// one (a denied reply's fields share its place).
void free_verf(struct rpc_msg* msg) {
    struct opaque_auth* verf = &msg->acpted_rply.ar_verf;
    if (ks_enum_raw(msg->rm_reply.rp_stat) == MSG_ACCEPTED && verf->oa_base != nullptr) {
        XDR x;
        x.x_op = XDR_FREE;
        (void)xdr_ks_opaque_auth(&x, verf);
        // Leaves no dangling pointer in the message, which the call still passes to AUTH_REFRESH
        // afterwards.
        verf->oa_base = nullptr;
    }
}

enum clnt_stat ks_clnt_vc_call(CLIENT* cl, rpcproc_t proc, xdrproc_t xdr_args, void* args_ptr,
                               xdrproc_t xdr_results, void* results_ptr, struct timeval timeout) {
    ks_client_handle* h = ks_handle_of(cl);
    ct_data* ct = ct_of(cl);
    XDR* xdrs = &ct->ct_xdrs;
    zephthread_mutex_lock(&h->mutex);
    // A timeout out of range is ignored here, and the previous wait time stays in force.
    if (!ct->ct_waitset && !ks_time_not_ok(&timeout)) ct->ct_wait = timeout;
    // False just for a batched call: no result decoder and a zero timeout. Its record may stay in
    // the stream's buffer until a later call pushes it out. The caller's timeout decides this,
    // even when a fixed wait time has been set.
    const bool shipnow = !(xdr_results == nullptr && timeout.tv_sec == 0 && timeout.tv_usec == 0);
    int refreshes = 2;
    enum clnt_stat status;
    std::uint32_t x_id;
    for (;;) {
        xdrs->x_op = XDR_ENCODE;
        ct->ct_error.re_status = RPC_SUCCESS;
        // Identifiers count down here. The new value is written back into the saved header before
        // that is copied into the stream.
        x_id = ks_get_be32(ct->ct_mcallc + KS_HEAD_XID) - 1;
        ks_put_be32(ct->ct_mcallc + KS_HEAD_XID, x_id);
        int32_t p = static_cast<int32_t>(proc);
        if (!XDR_PUTBYTES(xdrs, ct->ct_mcallc, ct->ct_mpos) || !XDR_PUTINT32(xdrs, &p) ||
            !AUTH_MARSHALL(cl->cl_auth, xdrs) ||
            !(xdr_args == nullptr || (*xdr_args)(xdrs, args_ptr))) {
            // Encoding can fail because a full buffer could not be written; the write routine's
            // RPC_CANTSEND is then kept.
            if (ct->ct_error.re_status == RPC_SUCCESS) ct->ct_error.re_status = RPC_CANTENCODEARGS;
            (void)ks_xdrrec_endofrecord(xdrs, TRUE);
            status = ct->ct_error.re_status;
            break;
        }
        if (!ks_xdrrec_endofrecord(xdrs, shipnow)) {
            status = ct->ct_error.re_status = RPC_CANTSEND;
            break;
        }
        if (!shipnow) {
            status = RPC_SUCCESS;
            break;
        }
        // The request has been sent, but the caller will not wait. If its reply turns up later, a
        // following call skips it by its identifier.
        if (timeout.tv_sec == 0 && timeout.tv_usec == 0) {
            status = ct->ct_error.re_status = RPC_TIMEDOUT;
            break;
        }
        // Replies: skip those of other calls, all within the wait time.
        xdrs->x_op = XDR_DECODE;
        // Fixed once per pass, before the first read. The read routine measures against it, so
        // skipped replies use up the same time.
        ct->ct_deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(ct->ct_wait.tv_sec) +
            std::chrono::microseconds(ct->ct_wait.tv_usec);
        ct->ct_deadline_set = true;
        struct rpc_msg reply_msg;
        bool got = false;
        for (;;) {
            // Reset for each record, so nothing from a skipped reply is taken for part of the next
            // one.
            std::memset(&reply_msg, 0, sizeof reply_msg);
            reply_msg.acpted_rply.ar_verf = _ks_null_auth;
            reply_msg.acpted_rply.ar_results.where = nullptr;
            // The results stay undecoded in the stream for now: the identifier and the verifier
            // must be checked before anything is written to results_ptr.
            reply_msg.acpted_rply.ar_results.proc = ks_xdrproc(xdr_void);
            // Moves to the start of the next record and drops what is left of the current one,
            // such as the results of a reply that was skipped.
            if (!ks_xdrrec_skiprecord(xdrs)) {
                if (ct->ct_error.re_status == RPC_SUCCESS)
                    ct->ct_error.re_status = RPC_CANTDECODERES;
                break;
            }
            if (!xdr_ks_replymsg(xdrs, &reply_msg)) {
                free_verf(&reply_msg);
                // A read failure ends the wait. A record that arrived but does not decode is
                // passed over like a reply to another call.
                if (ct->ct_error.re_status != RPC_SUCCESS) break;
                continue;
            }
            // For example, call 100 timed out and this one is 99: the late reply to 100 is
            // dropped, and the loop reads on until 99 arrives.
            if (reply_msg.rm_xid == x_id) {
                got = true;
                break;
            }
            free_verf(&reply_msg);
        }
        if (!got) {
            status = ct->ct_error.re_status;
            break;
        }
        _ks_seterr_reply(&reply_msg, &ct->ct_error);
        if (ct->ct_error.re_status == RPC_SUCCESS) {
            if (!AUTH_VALIDATE(cl->cl_auth, &reply_msg.acpted_rply.ar_verf)) {
                ct->ct_error.re_status = RPC_AUTHERROR;
                ct->ct_error.re_why = AUTH_INVALIDRESP;
            } else if (xdr_results != nullptr && !(*xdr_results)(xdrs, results_ptr)) {
                if (ct->ct_error.re_status == RPC_SUCCESS)
                    ct->ct_error.re_status = RPC_CANTDECODERES;
            }
            free_verf(&reply_msg);
        } else {
            free_verf(&reply_msg);
            // At most two refreshes, so three passes. The retry encodes the whole call again, with
            // a new identifier and a new deadline.
            if (refreshes-- > 0 && AUTH_REFRESH(cl->cl_auth, &reply_msg)) continue;
        }
        status = ct->ct_error.re_status;
        break;
    }
    // Every way out of the loop comes through here, so the next call does not start with an old
    // deadline.
    ct->ct_deadline_set = false;
    zephthread_mutex_unlock(&h->mutex);
    return status;
}

bool_t ks_clnt_vc_freeres(CLIENT* cl, xdrproc_t xdr_res, void* res_ptr) {
    return ks_clnt_freeres_in(cl, &ct_of(cl)->ct_xdrs, xdr_res, res_ptr);
}

void ks_clnt_vc_destroy(CLIENT* cl) {
    ct_data* ct = ct_of(cl);
    // Passes the address copy along as well, since it is a separate allocation.
    ks_clnt_destroy_handle(cl, ct->ct_fd, ct->ct_closeit, &ct->ct_xdrs, ct->ct_addr.buf);
}

bool_t ks_clnt_vc_control(CLIENT* cl, u_int request, void* info) {
    ks_client_handle* h = ks_handle_of(cl);
    ct_data* ct = ct_of(cl);
    zephthread_mutex_lock(&h->mutex);
    bool_t ok = TRUE;
    if (request == KS_CLSET_FD_CLOSE) {
        ct->ct_closeit = true;
    } else if (request == KS_CLSET_FD_NCLOSE) {
        ct->ct_closeit = false;
    } else if (request == KS_CLSET_WIPE_BUFFERS) {
        // The saved call header lies outside the stream's buffers, so calls still work after this.
        ks_xdrrec_wipe(&ct->ct_xdrs);
    } else if (info == nullptr) {
        ok = FALSE;
    } else {
        auto* tv = static_cast<struct timeval*>(info);
        auto* word = static_cast<std::uint32_t*>(info);
        switch (request) {
        case KS_CLSET_TIMEOUT:
            if (ks_time_not_ok(tv))
                ok = FALSE;
            else {
                ct->ct_wait = *tv;
                // No request clears this again: from now on the timeout passed to a call no longer
                // changes the wait time. It still matters there whether that timeout is zero.
                ct->ct_waitset = true;
            }
            break;
        case KS_CLGET_TIMEOUT: *tv = ct->ct_wait; break;
        case KS_CLGET_SERVER_ADDR: std::memcpy(info, ct->ct_addr.buf, ct->ct_addr.len); break;
        case KS_CLGET_FD: *static_cast<int*>(info) = ct->ct_fd; break;
        // Copies the struct but not the bytes: buf still points to the client's memory, so the
        // caller must not free it or use it after the client is destroyed.
        case KS_CLGET_SVC_ADDR: *static_cast<struct netbuf*>(info) = ct->ct_addr; break;
        case KS_CLGET_XID: *word = ks_get_be32(ct->ct_mcallc + KS_HEAD_XID); break;
        // One higher, because the call subtracts one before sending: setting 100 stores 101, and
        // the next call goes out as 100.
        case KS_CLSET_XID: ks_put_be32(ct->ct_mcallc + KS_HEAD_XID, *word + 1); break;
        case KS_CLGET_VERS: *word = ks_get_be32(ct->ct_mcallc + KS_HEAD_VERS); break;
        case KS_CLSET_VERS: ks_put_be32(ct->ct_mcallc + KS_HEAD_VERS, *word); break;
        case KS_CLGET_PROG: *word = ks_get_be32(ct->ct_mcallc + KS_HEAD_PROG); break;
        case KS_CLSET_PROG: ks_put_be32(ct->ct_mcallc + KS_HEAD_PROG, *word); break;
        default: ok = FALSE; break;
        }
    }
    zephthread_mutex_unlock(&h->mutex);
    return ok;
}

}  // namespace

// Returns true for a value out of range; t must not be null. A -1 passes in either field, which
// lets the datagram client's total be set back to unset.
bool ks_time_not_ok(const struct timeval* t) {
    return t->tv_sec < -1 || t->tv_sec > 100000000 || t->tv_usec < -1 || t->tv_usec > 1000000;
}

CLIENT* ks_clnt_vc_create(int fd, const struct netbuf* raddr, rpcprog_t prog, rpcvers_t vers,
                          u_int sendsz, u_int recvsz) {
    struct timeval now;
    zephthread_mutex_lock(&clnt_fd_lock);
    // Seeded once per process. The low bit is forced on, so the seed cannot be zero and be
    // mistaken for unseeded.
    if (disrupt == 0) {
        gettimeofday(&now, nullptr);
        disrupt = (static_cast<std::uint32_t>(getpid()) ^ static_cast<std::uint32_t>(now.tv_usec) ^
                   static_cast<std::uint32_t>(now.tv_sec)) |
                  1u;
    }
    zephthread_mutex_unlock(&clnt_fd_lock);

    auto* h = static_cast<ks_client_handle*>(std::calloc(1, sizeof(ks_client_handle)));
    auto* ct = static_cast<ct_data*>(std::calloc(1, sizeof(ct_data)));
    if (h == nullptr || ct == nullptr) {
        ks_warnx("ks_clnt_vc_create: out of memory");
        ks_rpc_set_createerr(RPC_SYSTEMERROR, errno);
        std::free(h);
        std::free(ct);
        return nullptr;
    }
    // Usable from any point below, because calloc left ct_addr.buf null until it is allocated. The
    // descriptor is not closed, so it remains the caller's after a failure.
    auto fail = [&]() -> CLIENT* {
        std::free(ct->ct_addr.buf);
        std::free(ct);
        std::free(h);
        return nullptr;
    };
    if (raddr == nullptr || raddr->buf == nullptr) {
        ks_rpc_set_createerr(RPC_UNKNOWNADDR, 0);
        return fail();
    }
    struct sockaddr_storage ss;
    socklen_t slen = sizeof ss;
    // Finds out whether the socket is connected already. If so, raddr is not used to connect and
    // just becomes the address that control requests report.
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &slen) < 0) {
        if (errno != ENOTCONN) {
            ks_rpc_set_createerr(RPC_SYSTEMERROR, errno);
            return fail();
        }
        int r;
        do {
            r = connect(fd, static_cast<const struct sockaddr*>(raddr->buf), raddr->len);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            ks_rpc_set_createerr(RPC_SYSTEMERROR, errno);
            return fail();
        }
    }
    ks_sockinfo si;
    if (!__ks_rpc_fd2sockinfo(fd, &si)) return fail();

    ct->ct_fd = fd;
    ct->ct_closeit = false;
    ct->ct_wait = {0, 0};
    ct->ct_waitset = false;
    ct->ct_deadline_set = false;
    // A copy of its own, so the caller may release raddr once this returns.
    ct->ct_addr.buf = std::malloc(raddr->len);
    if (ct->ct_addr.buf == nullptr) {
        ks_rpc_set_createerr(RPC_SYSTEMERROR, ENOMEM);
        return fail();
    }
    std::memcpy(ct->ct_addr.buf, raddr->buf, raddr->len);
    ct->ct_addr.len = ct->ct_addr.maxlen = raddr->len;

    struct rpc_msg call_msg {};
    zephthread_mutex_lock(&clnt_fd_lock);
    gettimeofday(&now, nullptr);
    // The increment under the lock gives two clients created in the same microsecond different
    // identifiers, though process id and time are equal.
    call_msg.rm_xid = ++disrupt ^ static_cast<std::uint32_t>(getpid()) ^
                      static_cast<std::uint32_t>(now.tv_sec) ^
                      static_cast<std::uint32_t>(now.tv_usec);
    zephthread_mutex_unlock(&clnt_fd_lock);
    call_msg.rm_call.cb_prog = static_cast<std::uint32_t>(prog);
    call_msg.rm_call.cb_vers = static_cast<std::uint32_t>(vers);
    XDR x;
    // A temporary stream over ct_mcallc. The encoded bytes stay in the buffer after the stream is
    // destroyed, and each call copies them into its record.
    xdrmem_create(&x, ct->ct_mcallc, mcall_size, XDR_ENCODE);
    if (!xdr_ks_callhdr(&x, &call_msg)) {
        XDR_DESTROY(&x);
        return fail();
    }
    ct->ct_mpos = XDR_GETPOS(&x);
    XDR_DESTROY(&x);

    CLIENT* cl = &h->cl;
    cl->cl_ops = const_cast<CLIENT::clnt_ops*>(&vc_ops);
    cl->cl_private = ct;
    cl->cl_auth = ks_authnone_create();
    cl->cl_netid = ks_rpc_empty_string;
    cl->cl_tp = ks_rpc_empty_string;
    sendsz = __ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(sendsz));
    recvsz = __ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(recvsz));
    // The stream hands cl to the read and write routines, which find the state through cl_private,
    // so that has to be set by the time the stream is used.
    ks_xdrrec_create(&ct->ct_xdrs, sendsz, recvsz, cl, ks_read_vc, ks_write_vc);
    // The stream's creation returns no status; a null x_private shows that it failed.
    if (ct->ct_xdrs.x_private == nullptr) {
        ks_rpc_set_createerr(RPC_SYSTEMERROR, ENOMEM);
        return fail();
    }
    zephthread_mutex_init_noraise(&h->mutex);
    return cl;
}

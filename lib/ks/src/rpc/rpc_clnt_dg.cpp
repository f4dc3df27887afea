// Datagram (UDP) RPC client with retransmission.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ks/rpc_bind.h"
#include "ks/rpc_clnt.h"
#include "ks/rpc_msg.h"
#include "ks/wildcard.h"
#include "rpc/rpc_internal.h"

namespace {

// Makes RPC clients that send a call as one datagram and send it again, at growing intervals,
// until a matching reply comes or the time runs out. The create function puts both buffers into
// one block with the client's state and encodes the fixed call header once; the operations table
// then leads generic client calls to the functions here. A call appends procedure, credentials and
// arguments to that header, sends the result and decodes the reply from the input buffer. Calls
// and control requests hold the handle's mutex, because they share the buffers, the timeouts and
// the transaction identifier stored in the header.
constexpr u_int raddr_size = 256;

struct cu_data {
    int cu_fd;
    bool cu_closeit;
    alignas(struct sockaddr_storage) char cu_raddr[raddr_size];
    // Length in use of cu_raddr. It must stay within raddr_size, which both creation and
    // KS_CLSET_SVC_ADDR check before they copy an address in.
    socklen_t cu_rlen;
    struct timeval cu_wait;
    // Total time for a call. A tv_usec of -1 marks it as unset, and the timeout passed to the call
    // then applies.
    struct timeval cu_total;
    // Outcome of the latest call. The call sets re_status to the value it returns on each of its
    // exits, so geterr agrees with it.
    struct rpc_err cu_error;
    XDR cu_outxdrs;
    // Offset just past the encoded header. A call rewinds to this point, and a wipe clears the
    // output buffer from here on.
    u_int cu_xdrpos;
    u_int cu_sendsz;
    char* cu_outbuf;
    u_int cu_recvsz;
    struct pollfd cu_pfd;
    char cu_inbuf[1];  // receive size (rounded), then the output buffer
};

cu_data* cu_of(CLIENT* cl) {
    return static_cast<cu_data*>(cl->cl_private);
}

// Rounds up to a multiple of four: 8801 becomes 8804 and 8800 stays. A value within three of the
// top of the range wraps to 0, which creation rejects.
constexpr u_int round4(u_int n) {
    return (n + 3u) & ~3u;
}

enum clnt_stat ks_clnt_dg_call(CLIENT* cl, rpcproc_t proc, xdrproc_t xargs, void* argsp,
                               xdrproc_t xresults, void* resultsp, struct timeval utimeout);
void ks_clnt_dg_abort(CLIENT*) {}
void ks_clnt_dg_geterr(CLIENT* cl, struct rpc_err* errp) {
    *errp = cu_of(cl)->cu_error;
}
bool_t ks_clnt_dg_freeres(CLIENT* cl, xdrproc_t xdr_res, void* res_ptr);
void ks_clnt_dg_destroy(CLIENT* cl);
bool_t ks_clnt_dg_control(CLIENT* cl, u_int request, void* info);

// The initializers go by position, so they must keep the member order of clnt_ops.
const CLIENT::clnt_ops dg_ops = {ks_clnt_dg_call,    ks_clnt_dg_abort,   ks_clnt_dg_geterr,
                                 ks_clnt_dg_freeres, ks_clnt_dg_destroy, ks_clnt_dg_control};

enum clnt_stat ks_clnt_dg_call(CLIENT* cl, rpcproc_t proc, xdrproc_t xargs, void* argsp,
                               xdrproc_t xresults, void* resultsp, struct timeval utimeout) {
    ks_client_handle* h = ks_handle_of(cl);
    cu_data* cu = cu_of(cl);
    zephthread_mutex_lock(&h->mutex);
    // A total set through KS_CLSET_TIMEOUT overrides the caller's timeout until it is set again
    // with a tv_usec of -1.
    const struct timeval total = cu->cu_total.tv_usec == -1 ? utimeout : cu->cu_total;
    const std::int64_t total_ms = ks_timeval_ms(total);
    // At most two credential refreshes, so a call makes at most three passes, each with its own
    // identifier.
    int nrefreshes = 2;
    enum clnt_stat status;
    for (;;) {  // one pass per transaction identifier
        XDR* xdrs = &cu->cu_outxdrs;
        xdrs->x_op = XDR_ENCODE;
        // Back to the end of the header, so the previous call's procedure, credentials and
        // arguments are overwritten while the header is reused.
        XDR_SETPOS(xdrs, cu->cu_xdrpos);
        // The identifier is advanced inside the encoded header itself. Retransmissions in this
        // pass send the same bytes, so a reply to any of them matches xid, while late replies to
        // earlier passes or calls do not.
        ks_put_be32(cu->cu_outbuf + KS_HEAD_XID, ks_get_be32(cu->cu_outbuf + KS_HEAD_XID) + 1);
        const std::uint32_t xid = ks_get_be32(cu->cu_outbuf + KS_HEAD_XID);
        int32_t p = static_cast<int32_t>(proc);
        if (!XDR_PUTINT32(xdrs, &p) || !AUTH_MARSHALL(cl->cl_auth, xdrs) ||
            !(xargs == nullptr || (*xargs)(xdrs, argsp))) {
            status = cu->cu_error.re_status = RPC_CANTENCODEARGS;
            break;
        }
        const auto outlen = static_cast<std::size_t>(XDR_GETPOS(xdrs));
        // Each wait for a reply is cut to what remains of the total time, so
        // the call never outlasts it.
        struct timeval retrans = cu->cu_wait;
        const std::int64_t start = ks_rpc_now_ms();
        bool resend = true;
        bool again = false;
        std::int64_t next_send = start;
        status = RPC_SUCCESS;
        for (;;) {
            if (resend) {
                ssize_t n;
                do {
                    n = sendto(cu->cu_fd, cu->cu_outbuf, outlen, 0,
                               reinterpret_cast<struct sockaddr*>(cu->cu_raddr), cu->cu_rlen);
                } while (n < 0 && errno == EINTR);
                // A datagram goes out whole or not at all, so any other count ends the call
                // instead of sending the rest.
                if (n != static_cast<ssize_t>(outlen)) {
                    cu->cu_error.re_errno = errno;
                    status = cu->cu_error.re_status = RPC_CANTSEND;
                    break;
                }
                // With no time to wait, the request has still been sent once; the caller gets
                // RPC_TIMEDOUT without a look for a reply.
                if (total_ms <= 0) {
                    status = cu->cu_error.re_status = RPC_TIMEDOUT;
                    break;
                }
                next_send = ks_rpc_now_ms() + ks_timeval_ms(retrans);
                resend = false;
            }
            const std::int64_t now = ks_rpc_now_ms();
            const std::int64_t deadline = start + total_ms;
            if (now >= deadline) {
                status = cu->cu_error.re_status = RPC_TIMEDOUT;
                break;
            }
            // The interval doubles until its seconds reach 30. With the default of 15 s, sends
            // fall at 0, 15, 45 and 75 s, and then every 30 s. Microseconds carry over: 1.6 s
            // doubles to 2 s and 1200000 us, which becomes 3.2 s.
            if (now >= next_send) {
                if (retrans.tv_sec < 30) {
                    retrans.tv_sec *= 2;
                    retrans.tv_usec *= 2;
                    if (retrans.tv_usec >= 1000000) {
                        retrans.tv_sec += retrans.tv_usec / 1000000;
                        retrans.tv_usec %= 1000000;
                    }
                }
                resend = true;
                continue;
            }
            // Sleep until the nearer of the next send and the deadline. Both lie after now at this
            // point, so the poll time is positive; a negative one would make poll wait without
            // limit.
            const std::int64_t until = next_send < deadline ? next_send : deadline;
            const int r = poll(&cu->cu_pfd, 1, static_cast<int>(until - now));
            // The top of the loop decides whether this was the deadline or time to send again.
            if (r == 0) continue;
            if (r < 0) {
                if (errno == EINTR) continue;
                cu->cu_error.re_errno = errno;
                status = cu->cu_error.re_status = RPC_CANTRECV;
                break;
            }
            // POLLERR is let through, because the recv below then returns the pending socket error
            // with its errno.
            if ((cu->cu_pfd.revents & POLLNVAL) != 0 || cu->cu_pfd.revents == 0) {
                cu->cu_error.re_errno = EBADF;
                status = cu->cu_error.re_status = RPC_CANTRECV;
                break;
            }
            ssize_t inlen;
            do {
                inlen = recv(cu->cu_fd, cu->cu_inbuf, cu->cu_recvsz, 0);
            } while (inlen < 0 && errno == EINTR);
            if (inlen < 0) {
                // The socket is nonblocking, so a wakeup with nothing to read ends here and the
                // wait resumes, instead of blocking past the deadline.
                if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
                cu->cu_error.re_errno = errno;
                status = cu->cu_error.re_status = RPC_CANTRECV;
                break;
            }
            // Too short to hold an identifier, or a reply to something else. next_send and start
            // are left alone, so stray datagrams delay neither the next send nor the timeout.
            if (inlen < 4 || ks_get_be32(cu->cu_inbuf) != xid) continue;
            // The reply of this call.
            XDR reply_xdrs;
            struct rpc_msg reply_msg {};
            reply_msg.acpted_rply.ar_verf = _ks_null_auth;
            // The caller's result decoder is handed to the reply decoder, so results are decoded
            // together with the reply header, before the verifier is checked. resultsp may
            // therefore hold data even when the call returns an error.
            reply_msg.acpted_rply.ar_results.where = static_cast<caddr_t>(resultsp);
            reply_msg.acpted_rply.ar_results.proc =
                xresults != nullptr ? xresults : ks_xdrproc(xdr_void);
            xdrmem_create(&reply_xdrs, cu->cu_inbuf, static_cast<u_int>(inlen), XDR_DECODE);
            const bool_t ok = xdr_ks_replymsg(&reply_xdrs, &reply_msg);
            XDR_DESTROY(&reply_xdrs);
            struct opaque_auth* verf = &reply_msg.acpted_rply.ar_verf;
            if (!ok) {
                status = cu->cu_error.re_status = RPC_CANTDECODERES;
            } else {
                // A plain success needs just the status; other replies go through
                // _ks_seterr_reply, which fills in the error details.
                if (ks_enum_raw(reply_msg.rm_reply.rp_stat) == MSG_ACCEPTED &&
                    ks_enum_raw(reply_msg.acpted_rply.ar_stat) == SUCCESS)
                    cu->cu_error.re_status = RPC_SUCCESS;
                else
                    _ks_seterr_reply(&reply_msg, &cu->cu_error);
                if (cu->cu_error.re_status == RPC_SUCCESS) {
                    if (!AUTH_VALIDATE(cl->cl_auth, verf)) {
                        cu->cu_error.re_status = RPC_AUTHERROR;
                        cu->cu_error.re_why = AUTH_INVALIDRESP;
                    }
                } else if (cu->cu_error.re_status == RPC_AUTHERROR && nrefreshes > 0 &&
                           AUTH_REFRESH(cl->cl_auth, &reply_msg)) {
                    nrefreshes--;
                    // The status is still RPC_AUTHERROR here; again makes the outer loop encode
                    // the call anew with the refreshed credentials and replace it.
                    again = true;
                }
                status = cu->cu_error.re_status;
            }
            // Done after AUTH_VALIDATE and AUTH_REFRESH, which still read the reply, and after a
            // failed decode too, which may have allocated the verifier body.
            if (ks_enum_raw(reply_msg.rm_reply.rp_stat) == MSG_ACCEPTED &&
                verf->oa_base != nullptr) {
                XDR fx;
                fx.x_op = XDR_FREE;
                (void)xdr_ks_opaque_auth(&fx, verf);
            }
            break;
        }
        if (!again) break;
    }
    zephthread_mutex_unlock(&h->mutex);
    return status;
}

bool_t ks_clnt_dg_freeres(CLIENT* cl, xdrproc_t xdr_res, void* res_ptr) {
    return ks_clnt_freeres_in(cl, &cu_of(cl)->cu_outxdrs, xdr_res, res_ptr);
}

void ks_clnt_dg_destroy(CLIENT* cl) {
    cu_data* cu = cu_of(cl);
    // The last argument is null because the server address lies inside cu_data, so there is no
    // separate buffer to release.
    ks_clnt_destroy_handle(cl, cu->cu_fd, cu->cu_closeit, &cu->cu_outxdrs, nullptr);
}

bool_t ks_clnt_dg_control(CLIENT* cl, u_int request, void* info) {
    ks_client_handle* h = ks_handle_of(cl);
    cu_data* cu = cu_of(cl);
    zephthread_mutex_lock(&h->mutex);
    bool_t ok = TRUE;
    // These three requests take no argument, so they come before the null check on info.
    if (request == KS_CLSET_FD_CLOSE) {
        cu->cu_closeit = true;
    } else if (request == KS_CLSET_FD_NCLOSE) {
        cu->cu_closeit = false;
    } else if (request == KS_CLSET_WIPE_BUFFERS) {
        // The call header stays: it is made once, at creation.
        explicit_bzero(cu->cu_outbuf + cu->cu_xdrpos, cu->cu_sendsz - cu->cu_xdrpos);
        explicit_bzero(cu->cu_inbuf, cu->cu_recvsz);
    } else if (info == nullptr) {
        ok = FALSE;
    } else {
        auto* tv = static_cast<struct timeval*>(info);
        auto* word = static_cast<std::uint32_t*>(info);
        switch (request) {
        case KS_CLSET_TIMEOUT:
            if (ks_time_not_ok(tv))
                ok = FALSE;
            else
                cu->cu_total = *tv;
            break;
        case KS_CLGET_TIMEOUT: *tv = cu->cu_total; break;
        // The caller's buffer must have room for cu_rlen bytes; no size is passed in to check.
        case KS_CLGET_SERVER_ADDR: std::memcpy(info, cu->cu_raddr, cu->cu_rlen); break;
        case KS_CLSET_RETRY_TIMEOUT:
            if (ks_time_not_ok(tv))
                ok = FALSE;
            else
                cu->cu_wait = *tv;
            break;
        case KS_CLGET_RETRY_TIMEOUT: *tv = cu->cu_wait; break;
        case KS_CLGET_FD: *static_cast<int*>(info) = cu->cu_fd; break;
        case KS_CLGET_SVC_ADDR: {
            auto* nb = static_cast<struct netbuf*>(info);
            // Hands out a pointer into the handle, not a copy: it is valid while the client exists
            // and shows later address changes.
            nb->buf = cu->cu_raddr;
            nb->len = cu->cu_rlen;
            nb->maxlen = raddr_size;
            break;
        }
        case KS_CLGET_XID: *word = ks_get_be32(cu->cu_outbuf + KS_HEAD_XID); break;
        // Stored one lower because the call adds one before sending: setting 100 stores 99, and
        // the next call goes out as 100. KS_CLGET_XID thus gives the identifier last sent.
        case KS_CLSET_XID: ks_put_be32(cu->cu_outbuf + KS_HEAD_XID, *word - 1); break;
        case KS_CLGET_VERS: *word = ks_get_be32(cu->cu_outbuf + KS_HEAD_VERS); break;
        // Changes the encoded header in place, so later calls carry the new version without
        // building the header again.
        case KS_CLSET_VERS: ks_put_be32(cu->cu_outbuf + KS_HEAD_VERS, *word); break;
        case KS_CLGET_PROG: *word = ks_get_be32(cu->cu_outbuf + KS_HEAD_PROG); break;
        case KS_CLSET_PROG: ks_put_be32(cu->cu_outbuf + KS_HEAD_PROG, *word); break;
        case KS_CLSET_SVC_ADDR: {
            auto* nb = static_cast<const struct netbuf*>(info);
            if (nb->len > raddr_size || nb->buf == nullptr) {
                ok = FALSE;
            } else {
                // Takes effect with the next send, since sendto is given the address each time.
                std::memcpy(cu->cu_raddr, nb->buf, nb->len);
                cu->cu_rlen = nb->len;
            }
            break;
        }
        default: ok = FALSE; break;
        }
    }
    zephthread_mutex_unlock(&h->mutex);
    return ok;
}

}  // namespace

CLIENT* ks_clnt_dg_create(int fd, const struct netbuf* svcaddr, rpcprog_t program,
                          rpcvers_t version, u_int sendsz, u_int recvsz) {
    if (svcaddr == nullptr || svcaddr->buf == nullptr || svcaddr->len > raddr_size) {
        ks_rpc_set_createerr(RPC_UNKNOWNADDR, 0);
        return nullptr;
    }
    ks_sockinfo si;
    if (!__ks_rpc_fd2sockinfo(fd, &si)) {
        ks_rpc_set_createerr(RPC_TLIERROR, 0);
        return nullptr;
    }
    sendsz = round4(__ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(sendsz)));
    recvsz = round4(__ks_rpc_get_t_size(si.si_af, si.si_proto, static_cast<int>(recvsz)));
    // Tested after rounding, so a size that wrapped to zero is refused as well.
    if (sendsz == 0 || recvsz == 0) {
        ks_rpc_set_createerr(RPC_TLIERROR, 0);
        return nullptr;
    }
    auto* h = static_cast<ks_client_handle*>(std::calloc(1, sizeof(ks_client_handle)));
    // One block holds the state, then the receive buffer, then the send buffer. Freeing cu
    // releases all three.
    auto* cu = static_cast<cu_data*>(std::calloc(1, sizeof(cu_data) + recvsz + sendsz));
    if (h == nullptr || cu == nullptr) {
        ks_warnx("ks_clnt_dg_create: out of memory");
        ks_rpc_set_createerr(RPC_SYSTEMERROR, errno);
        std::free(h);
        std::free(cu);
        return nullptr;
    }
    std::memcpy(cu->cu_raddr, svcaddr->buf, svcaddr->len);
    cu->cu_rlen = svcaddr->len;
    cu->cu_wait = {15, 0};
    // Marks the total as unset, so the timeout passed with each call is used.
    cu->cu_total = {-1, -1};
    cu->cu_sendsz = sendsz;
    cu->cu_recvsz = recvsz;
    // recvsz is a multiple of four, so the output buffer keeps the four-byte alignment of
    // cu_inbuf.
    cu->cu_outbuf = cu->cu_inbuf + recvsz;
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct rpc_msg call_msg {};
    // Process id and time are mixed so that two clients are unlikely to start from the same
    // identifier.
    call_msg.rm_xid = static_cast<std::uint32_t>(getpid()) ^
                      static_cast<std::uint32_t>(now.tv_sec) ^
                      static_cast<std::uint32_t>(now.tv_usec);
    call_msg.rm_call.cb_prog = static_cast<std::uint32_t>(program);
    call_msg.rm_call.cb_vers = static_cast<std::uint32_t>(version);
    xdrmem_create(&cu->cu_outxdrs, cu->cu_outbuf, sendsz, XDR_ENCODE);
    if (!xdr_ks_callhdr(&cu->cu_outxdrs, &call_msg)) {
        ks_rpc_set_createerr(RPC_CANTENCODEARGS, 0);
        XDR_DESTROY(&cu->cu_outxdrs);
        std::free(h);
        std::free(cu);
        return nullptr;
    }
    cu->cu_xdrpos = XDR_GETPOS(&cu->cu_outxdrs);
    cu->cu_fd = fd;
    // The descriptor stays the caller's until KS_CLSET_FD_CLOSE hands it over; the failure exits
    // above leave it open too.
    cu->cu_closeit = false;
    ks_rpc_set_nonblock(fd, true);
    cu->cu_pfd.fd = fd;
    cu->cu_pfd.events = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
    CLIENT* cl = &h->cl;
    cl->cl_ops = const_cast<CLIENT::clnt_ops*>(&dg_ops);
    cl->cl_private = cu;
    cl->cl_auth = ks_authnone_create();
    cl->cl_netid = ks_rpc_empty_string;
    cl->cl_tp = ks_rpc_empty_string;
    // Done last, so the failure exits above have no mutex to destroy.
    zephthread_mutex_init_noraise(&h->mutex);
    return cl;
}

// RPC call and reply messages and the conversion of replies to statuses.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "rpc/rpc_internal.h"
#include "ks/rpc_msg.h"

// Encodes, decodes and frees RPC call and reply messages over XDR streams, and turns a decoded
// reply into a client error record. The stream's x_op picks the direction, so most routines serve
// all three operations with one body, while the call message has separate encode and decode
// branches. A reply passes through xdr_ks_replymsg into its accepted or rejected half;
// _ks_seterr_reply then reads the statuses stored there, so it expects a reply that is already
// decoded. Credential and verifier bodies are held to KS_MAX_AUTH_BYTES both ways.
struct opaque_auth _ks_null_auth = {AUTH_NONE, nullptr, 0};

namespace {

// Rounds up to the four-byte XDR unit: 5 gives 8, 8 stays 8 (11 with its low two bits cleared) and
// 0 stays 0. A length near the top of u_int would wrap, so xdr_ks_callmsg checks the bound before
// calling this.
constexpr u_int padded(u_int n) {
    return (n + 3u) & ~3u;
}

// Decodes a body of at most KS_MAX_AUTH_BYTES into oa_base, allocating a
// block when the message has none.
bool_t decode_body(XDR* xdrs, struct opaque_auth* oa) {
    // The length comes straight from the message, so it is checked before anything is read into
    // the block, which holds KS_MAX_AUTH_BYTES. A block lent by the caller needs that much room
    // too.
    if (oa->oa_length > KS_MAX_AUTH_BYTES) return FALSE;
    if (oa->oa_length == 0) return TRUE;
    if (oa->oa_base == nullptr) {
        oa->oa_base = static_cast<caddr_t>(std::malloc(KS_MAX_AUTH_BYTES));
        if (oa->oa_base == nullptr) return FALSE;
    }
    return xdr_opaque(xdrs, oa->oa_base, oa->oa_length);
}

// Fallback for streams without an inline buffer. An empty body skips xdr_opaque, so oa_base may be
// null when the length is zero.
bool_t encode_auth(XDR* xdrs, struct opaque_auth* oa) {
    if (oa->oa_length > KS_MAX_AUTH_BYTES) return FALSE;
    enum_t flavor = oa->oa_flavor;
    u_int len = oa->oa_length;
    return xdr_enum(xdrs, &flavor) && xdr_u_int(xdrs, &len) &&
           (len == 0 || xdr_opaque(xdrs, oa->oa_base, len));
}

// Reads flavor and length without checking the length; decode_body must follow, since it applies
// the bound.
bool_t decode_auth_head(XDR* xdrs, struct opaque_auth* oa) {
    return xdr_enum(xdrs, &oa->oa_flavor) && xdr_u_int(xdrs, &oa->oa_length);
}

}  // namespace

// On decode xdr_bytes allocates the body when oa_base is null and otherwise writes into the block
// it points at, so oa_base must never be left uninitialized. XDR_FREE releases the body.
bool_t xdr_ks_opaque_auth(XDR* xdrs, struct opaque_auth* ap) {
    if (!xdr_enum(xdrs, &ap->oa_flavor)) return FALSE;
    return xdr_bytes(xdrs, &ap->oa_base, &ap->oa_length, KS_MAX_AUTH_BYTES);
}

bool_t xdr_ks_des_block(XDR* xdrs, des_block* blkp) {
    return xdr_opaque(xdrs, reinterpret_cast<caddr_t>(blkp), sizeof(des_block));
}

namespace {
// Element routine for xdr_array; it handles the id as an int, which relies on gid_t having the
// same size.
bool_t xdr_gid_elem(XDR* xdrs, gid_t* g) {
    return xdr_int(xdrs, reinterpret_cast<int*>(g));
}
}  // namespace

bool_t xdr_ks_authunix_parms(XDR* xdrs, struct authunix_parms* p) {
    // xdr_u_long needs a u_long to work on: the copy supplies the time when encoding and receives
    // it when decoding.
    u_long stamp = p->aup_time;
    if (!xdr_u_long(xdrs, &stamp)) return FALSE;
    p->aup_time = stamp;
    // With the name "host" and two groups the whole record takes 32 bytes: 4 for the time, 4 + 4
    // for the name, 4 each for uid, gid and group count, and 8 for the groups. On decode, non-null
    // name and group pointers are filled in place, as ks_authunix_refresh relies on.
    return xdr_string(xdrs, &p->aup_machname, KS_MAX_MACHINE_NAME) &&
           xdr_int(xdrs, reinterpret_cast<int*>(&p->aup_uid)) &&
           xdr_int(xdrs, reinterpret_cast<int*>(&p->aup_gid)) &&
           xdr_array(xdrs, reinterpret_cast<char**>(&p->aup_gids), &p->aup_len, KS_NGRPS,
                     sizeof(gid_t), ks_xdrproc(xdr_gid_elem));
}

bool_t xdr_ks_accepted_reply(XDR* xdrs, struct accepted_reply* ar) {
    if (!xdr_ks_opaque_auth(xdrs, &ar->ar_verf)) return FALSE;
    if (!xdr_enum(xdrs, reinterpret_cast<enum_t*>(&ar->ar_stat))) return FALSE;
    switch (ks_enum_raw(ar->ar_stat)) {
    // The caller must set the result routine and its target before decoding, because the results
    // follow the status directly in the stream.
    case SUCCESS: return (*ar->ar_results.proc)(xdrs, ar->ar_results.where);
    case PROG_MISMATCH:
        return xdr_u_int32_t(xdrs, &ar->ar_vers.low) && xdr_u_int32_t(xdrs, &ar->ar_vers.high);
    // The remaining statuses carry no body, and an unknown one is accepted here too;
    // _ks_seterr_reply reports it as RPC_FAILED.
    default: return TRUE;
    }
}

bool_t xdr_ks_rejected_reply(XDR* xdrs, struct rejected_reply* rr) {
    if (!xdr_enum(xdrs, reinterpret_cast<enum_t*>(&rr->rj_stat))) return FALSE;
    switch (ks_enum_raw(rr->rj_stat)) {
    case RPC_MISMATCH:
        return xdr_u_int32_t(xdrs, &rr->rj_vers.low) && xdr_u_int32_t(xdrs, &rr->rj_vers.high);
    case AUTH_ERROR: return xdr_enum(xdrs, reinterpret_cast<enum_t*>(&rr->rj_why));
    // Unlike an unknown accept status, an unknown reject status fails the message.
    default: return FALSE;
    }
}

bool_t xdr_ks_callmsg(XDR* xdrs, struct rpc_msg* msg) {
    struct opaque_auth* cred = &msg->rm_call.cb_cred;
    struct opaque_auth* verf = &msg->rm_call.cb_verf;
    if (xdrs->x_op == XDR_ENCODE) {
        if (cred->oa_length > KS_MAX_AUTH_BYTES || verf->oa_length > KS_MAX_AUTH_BYTES)
            return FALSE;
        // Ten fixed words: six for the call and two each for the credential and verifier heads. A
        // 45-byte credential with an empty verifier needs 40 + 48 + 0 = 88 bytes.
        const u_int len =
            10 * BYTES_PER_XDR_UNIT + padded(cred->oa_length) + padded(verf->oa_length);
        int32_t* buf = XDR_INLINE(xdrs, len);
        if (buf != nullptr) {
            IXDR_PUT_INT32(buf, msg->rm_xid);
            IXDR_PUT_ENUM(buf, msg->rm_direction);
            IXDR_PUT_INT32(buf, msg->rm_call.cb_rpcvers);
            IXDR_PUT_INT32(buf, msg->rm_call.cb_prog);
            IXDR_PUT_INT32(buf, msg->rm_call.cb_vers);
            IXDR_PUT_INT32(buf, msg->rm_call.cb_proc);
            for (struct opaque_auth* oa : {cred, verf}) {
                IXDR_PUT_ENUM(buf, oa->oa_flavor);
                IXDR_PUT_INT32(buf, oa->oa_length);
                if (oa->oa_length != 0) {
                    std::memcpy(buf, oa->oa_base, oa->oa_length);
                    const u_int pad = padded(oa->oa_length);
                    // Clears the padding, so the bytes after an odd-sized body are zero as XDR
                    // demands and no old buffer content is sent.
                    std::memset(reinterpret_cast<char*>(buf) + oa->oa_length, 0,
                                pad - oa->oa_length);
                    buf += pad / BYTES_PER_XDR_UNIT;
                }
            }
            return TRUE;
        }
        return xdr_u_int32_t(xdrs, &msg->rm_xid) &&
               xdr_enum(xdrs, reinterpret_cast<enum_t*>(&msg->rm_direction)) &&
               xdr_u_int32_t(xdrs, &msg->rm_call.cb_rpcvers) &&
               xdr_u_int32_t(xdrs, &msg->rm_call.cb_prog) &&
               xdr_u_int32_t(xdrs, &msg->rm_call.cb_vers) &&
               xdr_u_int32_t(xdrs, &msg->rm_call.cb_proc) && encode_auth(xdrs, cred) &&
               encode_auth(xdrs, verf);
    }
    if (xdrs->x_op == XDR_DECODE) {
        // Eight words reach up to the credential's length. The verifier's head cannot be included,
        // since its position depends on the size of the credential body.
        int32_t* buf = XDR_INLINE(xdrs, 8 * BYTES_PER_XDR_UNIT);
        if (buf != nullptr) {
            msg->rm_xid = IXDR_GET_U_INT32(buf);
            msg->rm_direction = IXDR_GET_ENUM(buf, enum msg_type);
            if (ks_enum_raw(msg->rm_direction) != CALL) return FALSE;
            msg->rm_call.cb_rpcvers = IXDR_GET_U_INT32(buf);
            if (msg->rm_call.cb_rpcvers != KS_RPC_MSG_VERSION) return FALSE;
            msg->rm_call.cb_prog = IXDR_GET_U_INT32(buf);
            msg->rm_call.cb_vers = IXDR_GET_U_INT32(buf);
            msg->rm_call.cb_proc = IXDR_GET_U_INT32(buf);
            cred->oa_flavor = IXDR_GET_ENUM(buf, enum_t);
            cred->oa_length = IXDR_GET_U_INT32(buf);
        } else {
            if (!xdr_u_int32_t(xdrs, &msg->rm_xid) ||
                !xdr_enum(xdrs, reinterpret_cast<enum_t*>(&msg->rm_direction)) ||
                ks_enum_raw(msg->rm_direction) != CALL ||
                !xdr_u_int32_t(xdrs, &msg->rm_call.cb_rpcvers) ||
                msg->rm_call.cb_rpcvers != KS_RPC_MSG_VERSION ||
                !xdr_u_int32_t(xdrs, &msg->rm_call.cb_prog) ||
                !xdr_u_int32_t(xdrs, &msg->rm_call.cb_vers) ||
                !xdr_u_int32_t(xdrs, &msg->rm_call.cb_proc) || !decode_auth_head(xdrs, cred))
                return FALSE;
        }
        return decode_body(xdrs, cred) && decode_auth_head(xdrs, verf) && decode_body(xdrs, verf);
    }
    // Free: the bodies stay with the caller, who lent or received them.
    return TRUE;
}

// Writes just the first five words, up to the version, which puts the fields at the KS_HEAD_
// offsets: xid at 0, program at 12, version at 16. Procedure, credential and verifier are left for
// later.
bool_t xdr_ks_callhdr(XDR* xdrs, struct rpc_msg* msg) {
    msg->rm_direction = CALL;
    msg->rm_call.cb_rpcvers = KS_RPC_MSG_VERSION;
    if (xdrs->x_op != XDR_ENCODE) return FALSE;
    return xdr_u_int32_t(xdrs, &msg->rm_xid) &&
           xdr_enum(xdrs, reinterpret_cast<enum_t*>(&msg->rm_direction)) &&
           xdr_u_int32_t(xdrs, &msg->rm_call.cb_rpcvers) &&
           xdr_u_int32_t(xdrs, &msg->rm_call.cb_prog) && xdr_u_int32_t(xdrs, &msg->rm_call.cb_vers);
}

// Freeing takes the same path, so the direction and statuses from the decode must still be in msg
// for the verifier and results to be reached.
bool_t xdr_ks_replymsg(XDR* xdrs, struct rpc_msg* msg) {
    if (!xdr_u_int32_t(xdrs, &msg->rm_xid) ||
        !xdr_enum(xdrs, reinterpret_cast<enum_t*>(&msg->rm_direction)) ||
        ks_enum_raw(msg->rm_direction) != REPLY)
        return FALSE;
    if (!xdr_enum(xdrs, reinterpret_cast<enum_t*>(&msg->rm_reply.rp_stat))) return FALSE;
    switch (ks_enum_raw(msg->rm_reply.rp_stat)) {
    case MSG_ACCEPTED: return xdr_ks_accepted_reply(xdrs, &msg->acpted_rply);
    case MSG_DENIED: return xdr_ks_rejected_reply(xdrs, &msg->rjcted_rply);
    default: return FALSE;
    }
}

void _ks_seterr_reply(struct rpc_msg* msg, struct rpc_err* error) {
    switch (ks_enum_raw(msg->rm_reply.rp_stat)) {
    case MSG_ACCEPTED: {
        const struct accepted_reply& ar = msg->acpted_rply;
        switch (ks_enum_raw(ar.ar_stat)) {
        case SUCCESS: error->re_status = RPC_SUCCESS; return;
        case PROG_UNAVAIL: error->re_status = RPC_PROGUNAVAIL; return;
        case PROG_MISMATCH:
            error->re_status = RPC_PROGVERSMISMATCH;
            error->re_vers.low = ar.ar_vers.low;
            error->re_vers.high = ar.ar_vers.high;
            return;
        case PROC_UNAVAIL: error->re_status = RPC_PROCUNAVAIL; return;
        case GARBAGE_ARGS: error->re_status = RPC_CANTDECODEARGS; return;
        case SYSTEM_ERR: error->re_status = RPC_SYSTEMERROR; return;
        // Keeps the raw values for an unlisted status: an accepted reply with status 9 yields s1 =
        // MSG_ACCEPTED and s2 = 9.
        default:
            error->re_status = RPC_FAILED;
            error->re_lb.s1 = static_cast<int32_t>(MSG_ACCEPTED);
            error->re_lb.s2 = ks_enum_raw(ar.ar_stat);
            return;
        }
    }
    case MSG_DENIED: {
        const struct rejected_reply& rr = msg->rjcted_rply;
        switch (ks_enum_raw(rr.rj_stat)) {
        case RPC_MISMATCH:
            error->re_status = RPC_VERSMISMATCH;
            error->re_vers.low = rr.rj_vers.low;
            error->re_vers.high = rr.rj_vers.high;
            return;
        case AUTH_ERROR:
            error->re_status = RPC_AUTHERROR;
            // Copied as bytes, so a reason outside the enum's named values arrives unchanged.
            std::memcpy(&error->re_why, &rr.rj_why, sizeof error->re_why);
            return;
        default:
            error->re_status = RPC_FAILED;
            error->re_lb.s1 = static_cast<int32_t>(MSG_DENIED);
            error->re_lb.s2 = ks_enum_raw(rr.rj_stat);
            return;
        }
    }
    default:
        error->re_status = RPC_FAILED;
        error->re_lb.s1 = ks_enum_raw(msg->rm_reply.rp_stat);
        error->re_lb.s2 = 0;
        return;
    }
}

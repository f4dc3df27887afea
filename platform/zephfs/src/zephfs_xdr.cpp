// XDR routines of the file-transfer records (layouts in zephfs_proto.h).
#include "ks/ez_xdr.h"
#include "tbs/xdr_common.h"
#include "zephfs/zephfs_proto.h"

namespace {

// Each routine passes the fields of one record through an XDR stream, and the stream's operation
// decides whether they are encoded, decoded or freed. Request and reply routines start with their
// shared header routine, then add their own fields. The && chains fix the wire order and stop at
// the first failure, so reordering operands changes the protocol.
bool_t u32(XDR* xdrs, std::uint32_t* v) {
    return xdr_u_int(xdrs, v);
}

// The retrieve, store and get_fstat requests all take their path limit from here.
bool_t pname(XDR* xdrs, char** path) {
    return xdr_ez_string8(xdrs, path, ZEPHFS_PNAME_MAX);
}

}  // namespace

bool_t xdr_zephfs_hdr_req_t(XDR* xdrs, zephfs_hdr_req_t* hdr) {
    return xdr_time_t(xdrs, &hdr->stamp) && u32(xdrs, &hdr->xfer_id);
}

bool_t xdr_zephfs_hdr_reply_t(XDR* xdrs, zephfs_hdr_reply_t* hdr) {
    return u32(xdrs, &hdr->xfer_id) && xdr_tbs_status_t(xdrs, &hdr->status);
}

bool_t xdr_zephfs_null_req_t(XDR* xdrs, zephfs_null_req_t* req) {
    return xdr_zephfs_hdr_req_t(xdrs, &req->hdr);
}

bool_t xdr_zephfs_null_reply_t(XDR* xdrs, zephfs_null_reply_t* reply) {
    return xdr_zephfs_hdr_reply_t(xdrs, &reply->hdr);
}

bool_t xdr_zephfs_contact_req_t(XDR* xdrs, zephfs_contact_req_t* req) {
    return xdr_zephfs_hdr_req_t(xdrs, &req->hdr) && u32(xdrs, &req->version) &&
           xdr_tbs_uuid_t(xdrs, &req->uuid);
}

// The version travels whatever the status; the mode only after a version
// other than 1.
bool_t xdr_zephfs_contact_reply_t(XDR* xdrs, zephfs_contact_reply_t* reply) {
    if (!xdr_zephfs_hdr_reply_t(xdrs, &reply->hdr) || !u32(xdrs, &reply->version)) return FALSE;
    // A version 1 reply ends here with success, and decoding leaves mode as the caller had it;
    // version 2 adds one more 32-bit word.
    return reply->version == 1 || u32(xdrs, &reply->mode);
}

bool_t xdr_zephfs_retrieve_req_t(XDR* xdrs, zephfs_retrieve_req_t* req) {
    return xdr_zephfs_hdr_req_t(xdrs, &req->hdr) && pname(xdrs, &req->path);
}

bool_t xdr_zephfs_retrieve_reply_t(XDR* xdrs, zephfs_retrieve_reply_t* reply) {
    if (!xdr_zephfs_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    // When decoding, the status tested is the one just read, so the header must come first. A
    // nonzero status still returns TRUE, with fstat untouched.
    return reply->hdr.status != 0 || xdr_tbs_fstat_db_t(xdrs, &reply->fstat);
}

bool_t xdr_zephfs_store_req_t(XDR* xdrs, zephfs_store_req_t* req) {
    return xdr_zephfs_hdr_req_t(xdrs, &req->hdr) && pname(xdrs, &req->path) &&
           xdr_tbs_fstat_db_t(xdrs, &req->fstat);
}

bool_t xdr_zephfs_store_reply_t(XDR* xdrs, zephfs_store_reply_t* reply) {
    // Compiles only while a store reply is, or derives from, a null reply.
    return xdr_zephfs_null_reply_t(xdrs, reply);
}

bool_t xdr_zephfs_get_fstat_req_t(XDR* xdrs, zephfs_get_fstat_req_t* req) {
    return xdr_zephfs_hdr_req_t(xdrs, &req->hdr) && xdr_int(xdrs, &req->flag) &&
           pname(xdrs, &req->path);
}

bool_t xdr_zephfs_get_fstat_reply_t(XDR* xdrs, zephfs_get_fstat_reply_t* reply) {
    if (!xdr_zephfs_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return reply->hdr.status != 0 || xdr_tbs_fstat_db_t(xdrs, &reply->fstat);
}

// XDR of the credential-mapping program's messages.  The layout of each
// message is written above its routine; the table of all of them is in
// credmap_proto.h.
#include "credmap/credmap_proto.h"

#include <cstdlib>
#include <cstring>

#include "brenx/brenx_xdr_util.h"
#include "ks/credutl_xdr.h"
#include "ks/xdrstg.h"
#include "tbs/xdr_common.h"

namespace {

// A reply's body after status 0 only; the free direction always frees what
// there is (what was not decoded is null).
bool has_body(const XDR* x, const credmap_hdr_reply_t& h) {
    return x->x_op == XDR_FREE || h.status == 0;
}

bool_t xdr_u32(XDR* x, std::uint32_t* v) {
    return xdr_u_int(x, v);
}

bool_t xdr_stamp(XDR* x, std::uint32_t* stamp) {
    std::int32_t t = static_cast<std::int32_t>(*stamp);
    if (!xdr_time_t(x, &t)) return FALSE;
    *stamp = static_cast<std::uint32_t>(t);
    return TRUE;
}

// The smallest group entry on the wire: an empty name, the id and a sid of
// nothing but its length unit.
constexpr long MIN_GROUP_ENTRY_BYTES = 12;

bool_t group_entries(XDR* x, std::uint32_t* count, credutl_group_sid_t** groups) {
    if (!xdr_u32(x, count)) return FALSE;
    switch (x->x_op) {
    case XDR_ENCODE:
        if (*count != 0 && *groups == nullptr) return FALSE;
        for (std::uint32_t i = 0; i < *count; ++i)
            if (!xdr_credutl_group_sid_t(x, &(*groups)[i])) return FALSE;
        return TRUE;
    case XDR_FREE:
        if (*groups != nullptr)
            for (std::uint32_t i = 0; i < *count; ++i) xdr_credutl_group_sid_t(x, &(*groups)[i]);
        std::free(*groups);
        *groups = nullptr;
        return TRUE;
    case XDR_DECODE: break;
    }
    // The count is bounded by what the record can still hold.
    const long left = credmap_xdr_bytes_left(x);
    if (left >= 0 && *count > static_cast<unsigned long>(left / MIN_GROUP_ENTRY_BYTES))
        return FALSE;
    *groups = nullptr;
    std::uint32_t room = 0, n = 0;
    credutl_group_sid_t* arr = nullptr;
    bool_t ok = TRUE;
    while (ok && n < *count) {
        if (n == room) {
            // Grows with what really arrives, for streams that cannot tell
            // their length.
            const std::uint32_t want = room == 0 ? 4 : (room > *count / 2 ? *count : room * 2);
            auto* bigger = static_cast<credutl_group_sid_t*>(
                std::realloc(arr, static_cast<std::size_t>(want) * sizeof *arr));
            if (bigger == nullptr) {
                ok = FALSE;
                break;
            }
            std::memset(static_cast<void*>(bigger + room), 0, (want - room) * sizeof *arr);
            arr = bigger;
            room = want;
        }
        ok = xdr_credutl_group_sid_t(x, &arr[n]);
        ++n;
    }
    if (!ok) {
        XDR f{};
        f.x_op = XDR_FREE;
        for (std::uint32_t i = 0; i < n; ++i) xdr_credutl_group_sid_t(&f, &arr[i]);
        std::free(arr);
        *count = 0;
        return FALSE;
    }
    *groups = arr;
    return TRUE;
}

// The smallest sid on the wire: its length unit of 0.
constexpr long MIN_SID_BYTES = 4;

}  // namespace

long credmap_xdr_bytes_left(XDR* xdrs) {
    return xdrstg_bytes_left(xdrs);
}

// time_t stamp; u_long sequence number.
bool_t xdr_credmap_hdr_req_t(XDR* xdrs, credmap_hdr_req_t* hdr) {
    return xdr_stamp(xdrs, &hdr->stamp) && xdr_u32(xdrs, &hdr->seq);
}

// u_long (not interpreted); int status.
bool_t xdr_credmap_hdr_reply_t(XDR* xdrs, credmap_hdr_reply_t* hdr) {
    return xdr_u32(xdrs, &hdr->reserved) && xdr_int(xdrs, &hdr->status);
}

// header; u_long client version.
bool_t xdr_credmap_contact_req_t(XDR* xdrs, credmap_contact_req_t* req) {
    return xdr_credmap_hdr_req_t(xdrs, &req->hdr) && xdr_u32(xdrs, &req->version);
}

// header; u_long value; u_int server attributes.  Always sent; a reply of
// another status may end after its header.
bool_t xdr_credmap_contact_reply_t(XDR* xdrs, credmap_contact_reply_t* reply) {
    if (!xdr_credmap_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    const bool_t body = xdr_u32(xdrs, &reply->value) && xdr_u32(xdrs, &reply->attributes);
    return body || (xdrs->x_op == XDR_DECODE && reply->hdr.status != 0);
}

// header.
bool_t xdr_credmap_null_req_t(XDR* xdrs, credmap_null_req_t* req) {
    return xdr_credmap_hdr_req_t(xdrs, &req->hdr);
}

// header.
bool_t xdr_credmap_null_reply_t(XDR* xdrs, credmap_null_reply_t* reply) {
    return xdr_credmap_hdr_reply_t(xdrs, &reply->hdr);
}

// header; string 1023 name.
bool_t xdr_credmap_svr_get_credentials_req_t(XDR* xdrs, credmap_name_req_t* req) {
    return xdr_credmap_hdr_req_t(xdrs, &req->hdr) &&
           brenx_xdr_string(xdrs, &req->name, CREDMAP_NAME_MAX);
}

// header; string name (any length).
bool_t xdr_credmap_name_req_t(XDR* xdrs, credmap_name_req_t* req) {
    return xdr_credmap_hdr_req_t(xdrs, &req->hdr) &&
           brenx_xdr_string(xdrs, &req->name, BRENX_XDR_NO_MAX);
}

// header; credentials (always).
bool_t xdr_credmap_credentials_reply_t(XDR* xdrs, credmap_credentials_reply_t* reply) {
    return xdr_credmap_hdr_reply_t(xdrs, &reply->hdr) &&
           xdr_credutl_credentials_t(xdrs, &reply->creds);
}

// header; string credentials.
bool_t xdr_credmap_lookup_string_credentials_req_t(XDR* xdrs,
                                                   credmap_lookup_string_credentials_req_t* req) {
    return xdr_credmap_hdr_req_t(xdrs, &req->hdr) &&
           xdr_credutl_string_credentials_t(xdrs, &req->creds);
}

// header; string 1023 name; int.
bool_t xdr_credmap_lookup_user_sid_req_t(XDR* xdrs, credmap_lookup_user_sid_req_t* req) {
    return xdr_credmap_hdr_req_t(xdrs, &req->hdr) &&
           brenx_xdr_string(xdrs, &req->name, CREDMAP_NAME_MAX) && xdr_int(xdrs, &req->flag);
}

// header; string 1023 (always).
bool_t xdr_credmap_lookup_user_sid_reply_t(XDR* xdrs, credmap_lookup_user_sid_reply_t* reply) {
    return xdr_credmap_hdr_reply_t(xdrs, &reply->hdr) &&
           brenx_xdr_string(xdrs, &reply->text, CREDMAP_NAME_MAX);
}

// header; status 0: user entry; group entry; u_int count; count x group entry.
bool_t xdr_credmap_lookup_user_sid_credentials_reply_t(
    XDR* xdrs, credmap_lookup_user_sid_credentials_reply_t* reply) {
    if (!xdr_credmap_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    if (!has_body(xdrs, reply->hdr)) return TRUE;
    return xdr_credutl_user_sid_t(xdrs, &reply->user) &&
           xdr_credutl_group_sid_t(xdrs, &reply->group) &&
           group_entries(xdrs, &reply->count, &reply->groups);
}

// header; u_long id.
bool_t xdr_credmap_id_req_t(XDR* xdrs, credmap_id_req_t* req) {
    std::uint32_t id = static_cast<std::uint32_t>(req->id);
    if (!xdr_credmap_hdr_req_t(xdrs, &req->hdr) || !xdr_u32(xdrs, &id)) return FALSE;
    req->id = static_cast<std::int32_t>(id);
    return TRUE;
}

// header; sid.
bool_t xdr_credmap_sid_req_t(XDR* xdrs, credmap_sid_req_t* req) {
    return xdr_credmap_hdr_req_t(xdrs, &req->hdr) && xdr_credutl_sid_t(xdrs, &req->sid);
}

// header; status 0: password entry.
bool_t xdr_credmap_svr_getpw_reply_t(XDR* xdrs, credmap_svr_getpw_reply_t* reply) {
    if (!xdr_credmap_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !has_body(xdrs, reply->hdr) || xdr_credutl_passwd_sid_t(xdrs, &reply->pw);
}

// header; status 0: group entry.
bool_t xdr_credmap_svr_getgr_reply_t(XDR* xdrs, credmap_svr_getgr_reply_t* reply) {
    if (!xdr_credmap_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !has_body(xdrs, reply->hdr) || xdr_credutl_group_sid_t(xdrs, &reply->gr);
}

// header; u_int client attributes; credentials.
bool_t xdr_credmap_lookup_credentials_req_t(XDR* xdrs, credmap_lookup_credentials_req_t* req) {
    return xdr_credmap_hdr_req_t(xdrs, &req->hdr) && xdr_u32(xdrs, &req->attributes) &&
           xdr_credutl_credentials_t(xdrs, &req->creds);
}

// header; string credentials (always).
bool_t xdr_credmap_string_credentials_reply_t(XDR* xdrs,
                                              credmap_string_credentials_reply_t* reply) {
    return xdr_credmap_hdr_reply_t(xdrs, &reply->hdr) &&
           xdr_credutl_string_credentials_t(xdrs, &reply->creds);
}

// header; u_int client attributes; string credentials.
bool_t
xdr_credmap_lookup_string_credentials_sid_req_t(XDR* xdrs,
                                                credmap_lookup_string_credentials_sid_req_t* req) {
    return xdr_credmap_hdr_req_t(xdrs, &req->hdr) && xdr_u32(xdrs, &req->attributes) &&
           xdr_credutl_string_credentials_t(xdrs, &req->creds);
}

// header; status 0: sid credentials.
bool_t xdr_credmap_lookup_string_credentials_sid_reply_t(
    XDR* xdrs, credmap_lookup_string_credentials_sid_reply_t* reply) {
    if (!xdr_credmap_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !has_body(xdrs, reply->hdr) || xdr_credutl_sid_credentials_t(xdrs, &reply->creds);
}

// header; u_int client attributes; sid credentials.
bool_t xdr_credmap_lookup_sid_credentials_req_t(XDR* xdrs,
                                                credmap_lookup_sid_credentials_req_t* req) {
    return xdr_credmap_hdr_req_t(xdrs, &req->hdr) && xdr_u32(xdrs, &req->attributes) &&
           xdr_credutl_sid_credentials_t(xdrs, &req->creds);
}

// header; u_int client attributes; whole string credentials.
bool_t xdr_credmap_lookup_whole_string_credentials_req_t(
    XDR* xdrs, credmap_lookup_whole_string_credentials_req_t* req) {
    return xdr_credmap_hdr_req_t(xdrs, &req->hdr) && xdr_u32(xdrs, &req->attributes) &&
           xdr_credutl_whole_string_credentials_t(xdrs, &req->creds);
}

namespace {

// Looks ahead at the group count of whole credentials (after their two
// sids) without moving the stream: false when the record cannot hold that
// many sids, so that a count a peer claims costs no more than it sends.
bool_t whole_groups_fit(XDR* x) {
    if (credmap_xdr_bytes_left(x) < 0) return TRUE;
    const u_int start = XDR_GETPOS(x);
    credutl_sid_t user{}, group{};
    std::uint32_t count = 0;
    const bool read =
        xdr_credutl_sid_t(x, &user) && xdr_credutl_sid_t(x, &group) && xdr_u32(x, &count);
    const long left = credmap_xdr_bytes_left(x);
    const bool fits = !read || count <= static_cast<unsigned long>(left / MIN_SID_BYTES);
    return XDR_SETPOS(x, start) && fits;
}

}  // namespace

// header; status 0: whole credentials, whose group count is bounded by the
// bytes left.
bool_t xdr_credmap_lookup_whole_string_credentials_reply_t(
    XDR* xdrs, credmap_lookup_whole_string_credentials_reply_t* reply) {
    if (!xdr_credmap_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    if (!has_body(xdrs, reply->hdr)) return TRUE;
    if (xdrs->x_op == XDR_DECODE && !whole_groups_fit(xdrs)) return FALSE;
    return xdr_credutl_whole_credentials_t(xdrs, &reply->creds);
}

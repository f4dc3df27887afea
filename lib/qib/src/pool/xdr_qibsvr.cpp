// XDR of the storage-pool RPC program's records: the wire forms stand above
// each routine's group in qib/xdr_qibsvr.h.
#include "qib/xdr_qibsvr.h"

#include <cstdlib>
#include <cstring>

#include "ks/credutl_xdr.h"
#include "ks/ez_xdr.h"
#include "tbs/xdr_common.h"

namespace {

// Strings that are not paths, such as a feature name or a check report, go through here and are
// bounded by QIBSVR_TEXT_MAX; paths have their own bound in xdr_qibsvr_pname. Changing one limit
// leaves the other alone.
bool_t text(XDR* xdrs, char** sp) {
    return xdr_string_pointer(xdrs, sp, QIBSVR_TEXT_MAX);
}

// The pointer goes to xdr_u_int without a cast, so this builds only where std::uint32_t and u_int
// are the same type. Fields coded here take one four-byte XDR unit.
bool_t u32(XDR* xdrs, std::uint32_t* v) {
    return xdr_u_int(xdrs, v);
}

// Signed counterpart of u32. Both occupy four bytes on the wire, so swapping one for the other
// keeps the layout but changes how a value with the top bit set is read.
bool_t i32(XDR* xdrs, std::int32_t* v) {
    return xdr_int(xdrs, v);
}

// The status was coded (or decoded) last: the fields behind it travel only
// when it is 0.
bool tail_follows(const qibsvr_hdr_reply_t& hdr) {
    // In the free direction nothing is read from a stream, so the test uses the status left in the
    // record by the decode. A caller must not change the status between decoding a reply and
    // freeing it, or the tail would be skipped or visited wrongly.
    return hdr.status == 0;
}

}  // namespace

// Shared by requests and replies for all path fields, so QIBSVR_PNAME_MAX bounds a path in both
// directions of a call. It takes the address of the pointer because decoding has to set it.
bool_t xdr_qibsvr_pname(XDR* xdrs, char** path) {
    return xdr_ez_string8(xdrs, path, QIBSVR_PNAME_MAX);
}

bool_t xdr_qibsvr_hdr_req_t(XDR* xdrs, qibsvr_hdr_req_t* hdr) {
    // The order of the && chain is the wire order, here and in the other routines, and the first
    // failure stops the rest. xdr_qibsvr_create_do_container_req_t codes these same three fields
    // by hand, so a change here has to be repeated there.
    return xdr_time_t(xdrs, &hdr->stamp) && u32(xdrs, &hdr->seq) &&
           xdr_tbs_uuid_t(xdrs, &hdr->uuid);
}

bool_t xdr_qibsvr_hdr_reply_t(XDR* xdrs, qibsvr_hdr_reply_t* hdr) {
    // The status has to be coded before a caller asks tail_follows; when decoding, the record
    // holds no valid status until this returns TRUE.
    return u32(xdrs, &hdr->seq) && xdr_tbs_status_t(xdrs, &hdr->status);
}

bool_t xdr_qib_eacl_obj_acl_t(XDR* xdrs, qib_eacl_obj_acl_t* acl) {
    return xdr_qib_mtype_t(xdrs, &acl->kind) && xdr_tbs_sid_acl_h_t(xdrs, &acl->acl);
}

bool_t xdr_qib_eacl_obj_mappable_t(XDR* xdrs, qib_eacl_obj_mappable_t* eacl) {
    // The object ACL comes first and the permission set second. Several requests end with this
    // pair, so a field added here changes the wire form of all of them.
    return xdr_qib_eacl_obj_acl_t(xdrs, &eacl->obj_acl) &&
           xdr_tbs_acl_permission_set_t(xdrs, &eacl->read_map);
}

// ---- Null, contact, time ----------------------------------------------------------------

bool_t xdr_qibsvr_null_req_t(XDR* xdrs, qibsvr_null_req_t* req) {
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr);
}

bool_t xdr_qibsvr_null_reply_t(XDR* xdrs, qibsvr_null_reply_t* reply) {
    return xdr_qibsvr_hdr_reply_t(xdrs, &reply->hdr);
}

bool_t xdr_qibsvr_contact_req_t(XDR* xdrs, qibsvr_contact_req_t* req) {
    // The version is unsigned here and in the contact reply, while the version in the feature
    // check request is signed.
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && u32(xdrs, &req->version);
}

// The version and uuid travel whatever the status: a client of a version the
// server does not speak learns the one it does.
bool_t xdr_qibsvr_contact_reply_t(XDR* xdrs, qibsvr_contact_reply_t* reply) {
    return xdr_qibsvr_hdr_reply_t(xdrs, &reply->hdr) && u32(xdrs, &reply->version) &&
           xdr_tbs_uuid_t(xdrs, &reply->replica_uuid);
}

bool_t xdr_qibsvr_get_time_reply_t(XDR* xdrs, qibsvr_get_time_reply_t* reply) {
    if (!xdr_qibsvr_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    // With a nonzero status this returns TRUE without touching the time: the reply is complete
    // with its header alone, and a decoder's time field keeps whatever it held before. The other
    // replies that test tail_follows behave the same way, so callers must look at the status
    // before using the tail.
    return !tail_follows(reply->hdr) || xdr_timeval(xdrs, &reply->time);
}

// ---- Paths -----------------------------------------------------------------------------

bool_t xdr_qibsvr_rename_container_req_t(XDR* xdrs, qibsvr_rename_container_req_t* req) {
    // Source first, destination second. Both are plain paths of the same type, so exchanging them
    // would still build and decode, but would reverse the rename.
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_qibsvr_pname(xdrs, &req->from) &&
           xdr_qibsvr_pname(xdrs, &req->to);
}

bool_t xdr_qibsvr_fsync_container_req_t(XDR* xdrs, qibsvr_fsync_container_req_t* req) {
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_qibsvr_pname(xdrs, &req->path);
}

bool_t xdr_qibsvr_symlink_req_t(XDR* xdrs, qibsvr_symlink_req_t* req) {
    // The link text is coded with the path routine, not with text(), so it has the path limit. It
    // precedes the path of the link itself.
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_qibsvr_pname(xdrs, &req->text) &&
           xdr_qibsvr_pname(xdrs, &req->path);
}

bool_t xdr_qibsvr_feature_check_req_t(XDR* xdrs, qibsvr_feature_check_req_t* req) {
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && text(xdrs, &req->name) &&
           i32(xdrs, &req->version);
}

bool_t xdr_qibsvr_feature_check_reply_t(XDR* xdrs, qibsvr_feature_check_reply_t* reply) {
    if (!xdr_qibsvr_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    // The parentheses keep answer and text together as one tail: both travel with status 0, and
    // neither does otherwise.
    return !tail_follows(reply->hdr) || (i32(xdrs, &reply->answer) && text(xdrs, &reply->text));
}

bool_t xdr_qibsvr_remove_container_req_t(XDR* xdrs, qibsvr_remove_container_req_t* req) {
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_qibsvr_pname(xdrs, &req->path);
}

bool_t xdr_qibsvr_replace_container_req_t(XDR* xdrs, qibsvr_replace_container_req_t* req) {
    // The container being replaced travels before its replacement; the two have the same type, so
    // a swapped order would go unnoticed by the decoder.
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_qibsvr_pname(xdrs, &req->replaced) &&
           xdr_qibsvr_pname(xdrs, &req->replacement);
}

bool_t xdr_qibsvr_preserving_container_req_t(XDR* xdrs, qibsvr_preserving_container_req_t* req) {
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_qibsvr_pname(xdrs, &req->path);
}

bool_t xdr_qibsvr_preserving_container_reply_t(XDR* xdrs,
                                               qibsvr_preserving_container_reply_t* reply) {
    if (!xdr_qibsvr_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !tail_follows(reply->hdr) || i32(xdrs, &reply->preserving);
}

bool_t xdr_qibsvr_setup_req_t(XDR* xdrs, qibsvr_setup_req_t* req) {
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && i32(xdrs, &req->arg);
}

// ---- Create, protect, check --------------------------------------------------------------

bool_t xdr_qibsvr_create_container_req_t(XDR* xdrs, qibsvr_create_container_req_t* req) {
    // The owner sits between the flag and the three trailing integers, and its routine decides how
    // many bytes it takes. The integers therefore have no fixed offset and can only be reached by
    // decoding in order.
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_qibsvr_pname(xdrs, &req->path) &&
           xdr_bool(xdrs, &req->unique) && xdr_credutl_sid_credentials_t(xdrs, &req->owner) &&
           u32(xdrs, &req->kind) && u32(xdrs, &req->mode) && u32(xdrs, &req->size);
}

bool_t xdr_qibsvr_create_container_reply_t(XDR* xdrs, qibsvr_create_container_reply_t* reply) {
    if (!xdr_qibsvr_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    // The length is a separate integer ahead of the path; this routine does not compare it with
    // the decoded string.
    return !tail_follows(reply->hdr) ||
           (u32(xdrs, &reply->length) && xdr_qibsvr_pname(xdrs, &reply->path));
}

bool_t xdr_qibsvr_protect_container_v8_req_t(XDR* xdrs, qibsvr_protect_container_v8_req_t* req) {
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_qibsvr_pname(xdrs, &req->path) &&
           xdr_credutl_sid_credentials_t(xdrs, &req->owner) && u32(xdrs, &req->mode);
}

bool_t xdr_qibsvr_check_container_protections_v8_req_t(
    XDR* xdrs, qibsvr_check_container_protections_v8_req_t* req) {
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_qibsvr_pname(xdrs, &req->path) &&
           xdr_credutl_sid_credentials_t(xdrs, &req->owner) && u32(xdrs, &req->mode);
}

bool_t xdr_qibsvr_check_container_protections_v8_reply_t(
    XDR* xdrs, qibsvr_check_container_protections_v8_reply_t* reply) {
    if (!xdr_qibsvr_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    // This v8 tail is flags then report. The later reply form puts a truncated field between them,
    // so the two decoders cannot stand in for each other.
    return !tail_follows(reply->hdr) || (u32(xdrs, &reply->flags) && text(xdrs, &reply->report));
}

bool_t xdr_qibsvr_get_qib_owner_reply_t(XDR* xdrs, qibsvr_get_qib_owner_reply_t* reply) {
    if (!xdr_qibsvr_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !tail_follows(reply->hdr) || xdr_credutl_sid_credentials_t(xdrs, &reply->owner);
}

bool_t xdr_qibsvr_remove_container_rights_req_t(XDR* xdrs,
                                                qibsvr_remove_container_rights_req_t* req) {
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_qibsvr_pname(xdrs, &req->path) &&
           u32(xdrs, &req->rights);
}

namespace {

// Codes the leading fields shared by the v8 and the current make-permanent requests. It works on
// any record with these member names, so both wire forms start alike; a field added here would
// also alter the v8 form and break peers that speak it.
template <typename Req>
bool_t make_permanent_v8_fields(XDR* xdrs, Req* req) {
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_qibsvr_pname(xdrs, &req->tmp_path) &&
           xdr_qibsvr_pname(xdrs, &req->new_path) && xdr_bool(xdrs, &req->unique) &&
           u32(xdrs, &req->reserved) && u32(xdrs, &req->size);
}

}  // namespace

bool_t xdr_qibsvr_make_container_permanent_v8_req_t(
    XDR* xdrs, qibsvr_make_container_permanent_v8_req_t* req) {
    return make_permanent_v8_fields(xdrs, req);
}

bool_t xdr_qibsvr_make_container_permanent_req_t(XDR* xdrs,
                                                 qibsvr_make_container_permanent_req_t* req) {
    // The current form is the v8 fields followed by four more. The apply_acl flag does not gate
    // what comes after it: owner, mode and eacl are coded even when it is false, so an encoder
    // must have them in an encodable state.
    return make_permanent_v8_fields(xdrs, req) && xdr_bool(xdrs, &req->apply_acl) &&
           xdr_credutl_sid_credentials_t(xdrs, &req->owner) && u32(xdrs, &req->mode) &&
           xdr_qib_eacl_obj_mappable_t(xdrs, &req->eacl);
}

bool_t xdr_qibsvr_make_container_permanent_reply_t(
    XDR* xdrs, qibsvr_make_container_permanent_reply_t* reply) {
    if (!xdr_qibsvr_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    // Four fields follow a status of 0. The size is 64 bits wide here, while the size in the
    // request is 32.
    return !tail_follows(reply->hdr) ||
           (u32(xdrs, &reply->length) && xdr_qibsvr_pname(xdrs, &reply->path) &&
            xdr_uint64_t(xdrs, &reply->size) && xdr_timeval(xdrs, &reply->time));
}

bool_t xdr_qibsvr_protect_container_req_t(XDR* xdrs, qibsvr_protect_container_req_t* req) {
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_qibsvr_pname(xdrs, &req->path) &&
           xdr_credutl_sid_credentials_t(xdrs, &req->owner) && u32(xdrs, &req->mode) &&
           xdr_qib_eacl_obj_mappable_t(xdrs, &req->eacl);
}

bool_t xdr_qibsvr_check_container_protections_req_t(
    XDR* xdrs, qibsvr_check_container_protections_req_t* req) {
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_qibsvr_pname(xdrs, &req->path) &&
           xdr_credutl_sid_credentials_t(xdrs, &req->owner) && u32(xdrs, &req->mode) &&
           xdr_qib_eacl_obj_mappable_t(xdrs, &req->eacl);
}

bool_t xdr_qibsvr_check_container_protections_reply_t(
    XDR* xdrs, qibsvr_check_container_protections_reply_t* reply) {
    if (!xdr_qibsvr_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    // The truncated field is coded between flags and report, which is what separates this tail
    // from the v8 one.
    return !tail_follows(reply->hdr) || (u32(xdrs, &reply->flags) &&
                                         i32(xdrs, &reply->truncated) &&
                                         text(xdrs, &reply->report));
}

bool_t xdr_qibsvr_check_fs_acls_req_t(XDR* xdrs, qibsvr_check_fs_acls_req_t* req) {
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_qibsvr_pname(xdrs, &req->path) &&
           xdr_qib_eacl_obj_mappable_t(xdrs, &req->eacl);
}

bool_t xdr_qibsvr_check_fs_acls_reply_t(XDR* xdrs, qibsvr_check_fs_acls_reply_t* reply) {
    if (!xdr_qibsvr_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !tail_follows(reply->hdr) || i32(xdrs, &reply->answer);
}

// The count is checked before anything is taken for the paths; decoding
// allocates the zeroed array of path pointers first, the free direction
// releases it after the paths.
bool_t xdr_qibsvr_protect_container_list_req_t(XDR* xdrs,
                                               qibsvr_protect_container_list_req_t* req) {
    // These fields are handled the same way in all three directions. When freeing, the owner and
    // eacl routines run here, before the paths are released below.
    if (!xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) ||
        !xdr_credutl_sid_credentials_t(xdrs, &req->owner) || !u32(xdrs, &req->mode) ||
        !xdr_qib_eacl_obj_mappable_t(xdrs, &req->eacl))
        return FALSE;
    // The free direction leaves before the count is coded and relies on the count and paths in the
    // record. A record must be zeroed before it is decoded, since a decode that fails early leaves
    // paths as it was and this branch would then pass it to free.
    if (xdrs->x_op == XDR_FREE) {
        if (req->paths != nullptr) {
            // The decode branch resets an oversized count to 0, so the clamp matters for records
            // filled by other means; it bounds the walk over the array.
            const u_int n = req->count > QIBSVR_PROTECT_LIST_MAX ? QIBSVR_PROTECT_LIST_MAX
                                                                  : req->count;
            for (u_int i = 0; i < n; ++i) xdr_qibsvr_pname(xdrs, &req->paths[i]);
            // Pairs with the calloc of the decode branch. Clearing the pointer makes a second free
            // pass skip this block.
            std::free(req->paths);
            req->paths = nullptr;
        }
        return TRUE;
    }
    if (!u32(xdrs, &req->count)) return FALSE;
    // When encoding, the count has already gone to the stream by now, so a FALSE here leaves a
    // partly written request that the caller must discard.
    if (req->count > QIBSVR_PROTECT_LIST_MAX) {
        // Only a decoded count is reset, so no later use of the record trusts a number with no
        // array behind it; an encoder's own record is left unchanged.
        if (xdrs->x_op == XDR_DECODE) req->count = 0;
        return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        req->paths = nullptr;
        // An empty list is valid and leaves paths null. Encoding agrees, since it demands an array
        // only when the count is above 0.
        if (req->count == 0) return TRUE;
        // Zeroing matters when a path fails part way. With a count of 3 and a failure at index 1,
        // paths[2] is still null, so the free pass can walk all three entries without meeting an
        // indeterminate pointer.
        req->paths = static_cast<char**>(std::calloc(req->count, sizeof(char*)));
        if (req->paths == nullptr) return FALSE;
    } else if (req->count > 0 && req->paths == nullptr) {
        return FALSE;
    }
    // A failure here does not release what was already decoded; the caller has to run the routine
    // again with XDR_FREE to get the paths and the array back.
    for (u_int i = 0; i < req->count; ++i)
        if (!xdr_qibsvr_pname(xdrs, &req->paths[i])) return FALSE;
    return TRUE;
}

bool_t xdr_qibsvr_protect_container_list_reply_t(XDR* xdrs,
                                                 qibsvr_protect_container_list_reply_t* reply) {
    // The index travels whatever the status, so unlike the replies with a tail, a failed call
    // still delivers it.
    return xdr_qibsvr_hdr_reply_t(xdrs, &reply->hdr) && i32(xdrs, &reply->index);
}

// ---- Records no procedure carries ----------------------------------------------------------

bool_t xdr_qibsvr_protect_stg_as_client_req_t(XDR* xdrs, qibsvr_protect_stg_as_client_req_t* req) {
    return xdr_qibsvr_hdr_req_t(xdrs, &req->hdr) && xdr_credutl_sid_t(xdrs, &req->user) &&
           xdr_credutl_sid_t(xdrs, &req->group) && u32(xdrs, &req->flags);
}

bool_t xdr_qibsvr_protect_stg_as_client_reply_t(XDR* xdrs,
                                                qibsvr_protect_stg_as_client_reply_t* reply) {
    if (!xdr_qibsvr_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    return !tail_follows(reply->hdr) || xdr_tbs_name_t(xdrs, reply->text);
}

bool_t xdr_qibsvr_unprotect_stg_as_client_req_t(XDR* xdrs,
                                                qibsvr_unprotect_stg_as_client_req_t* req) {
    // The request record is passed on unchanged, so the protect and unprotect forms are the same
    // on the wire and a field added to one appears in both.
    return xdr_qibsvr_protect_stg_as_client_req_t(xdrs, req);
}

bool_t xdr_qibsvr_unprotect_stg_as_client_reply_t(XDR* xdrs,
                                                  qibsvr_unprotect_stg_as_client_reply_t* reply) {
    return xdr_qibsvr_protect_stg_as_client_reply_t(xdrs, reply);
}

bool_t xdr_qibsvr_create_do_container_req_t(XDR* xdrs, qibsvr_create_do_container_req_t* req) {
    // This record keeps the header fields directly instead of in an hdr member. They are coded in
    // the order used by xdr_qibsvr_hdr_req_t, so the opening bytes match the other requests.
    return xdr_time_t(xdrs, &req->stamp) && u32(xdrs, &req->seq) &&
           xdr_tbs_uuid_t(xdrs, &req->uuid) && xdr_tbs_uuid_t(xdrs, &req->do_uuid) &&
           u32(xdrs, &req->flags) && xdr_qibsvr_pname(xdrs, &req->path) &&
           u32(xdrs, &req->mode);
}

bool_t xdr_qibsvr_create_do_container_reply_t(XDR* xdrs,
                                              qibsvr_create_do_container_reply_t* reply) {
    if (!xdr_qibsvr_hdr_reply_t(xdrs, &reply->hdr)) return FALSE;
    // The path comes before the file status, and this reply has no separate length field.
    return !tail_follows(reply->hdr) ||
           (xdr_qibsvr_pname(xdrs, &reply->path) && xdr_tbs_fstat_t(xdrs, &reply->fstat));
}

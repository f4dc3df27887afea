// Decoders of the storage-pool program's records, both ends: the requests
// the server decodes and the replies the client decodes.  The first byte
// picks the record (its high bits) and the stream (its low bit); a record
// that decodes must encode, decode again and encode to the same bytes.
// fuzz-libs: qib
#include <cstddef>
#include <cstdint>

#include "fuzz_xdr_util.h"
#include "qib/xdr_qibsvr.h"

namespace {

template <class T>
void one(const fuzz::input& in, bool_t (*routine)(XDR*, T*)) {
    fuzz::round_trip<T>(in, routine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in;
    if (!fuzz::split(data, size, &in)) return 0;
    switch (in.choice % 38) {
    // Requests.
    case 0: one(in, xdr_qibsvr_null_req_t); break;
    case 1: one(in, xdr_qibsvr_contact_req_t); break;
    case 2: one(in, xdr_qibsvr_rename_container_req_t); break;
    case 3: one(in, xdr_qibsvr_fsync_container_req_t); break;
    case 4: one(in, xdr_qibsvr_symlink_req_t); break;
    case 5: one(in, xdr_qibsvr_feature_check_req_t); break;
    case 6: one(in, xdr_qibsvr_remove_container_req_t); break;
    case 7: one(in, xdr_qibsvr_replace_container_req_t); break;
    case 8: one(in, xdr_qibsvr_preserving_container_req_t); break;
    case 9: one(in, xdr_qibsvr_setup_req_t); break;
    case 10: one(in, xdr_qibsvr_create_container_req_t); break;
    case 11: one(in, xdr_qibsvr_protect_container_v8_req_t); break;
    case 12: one(in, xdr_qibsvr_check_container_protections_v8_req_t); break;
    case 13: one(in, xdr_qibsvr_remove_container_rights_req_t); break;
    case 14: one(in, xdr_qibsvr_make_container_permanent_v8_req_t); break;
    case 15: one(in, xdr_qibsvr_make_container_permanent_req_t); break;
    case 16: one(in, xdr_qibsvr_protect_container_req_t); break;
    case 17: one(in, xdr_qibsvr_check_container_protections_req_t); break;
    case 18: one(in, xdr_qibsvr_check_fs_acls_req_t); break;
    case 19: one(in, xdr_qibsvr_protect_container_list_req_t); break;
    case 20: one(in, xdr_qibsvr_protect_stg_as_client_req_t); break;
    case 21: one(in, xdr_qibsvr_create_do_container_req_t); break;
    // Replies.
    case 22: one(in, xdr_qibsvr_null_reply_t); break;
    case 23: one(in, xdr_qibsvr_contact_reply_t); break;
    case 24: one(in, xdr_qibsvr_get_time_reply_t); break;
    case 25: one(in, xdr_qibsvr_feature_check_reply_t); break;
    case 26: one(in, xdr_qibsvr_preserving_container_reply_t); break;
    case 27: one(in, xdr_qibsvr_create_container_reply_t); break;
    case 28: one(in, xdr_qibsvr_check_container_protections_v8_reply_t); break;
    case 29: one(in, xdr_qibsvr_get_qib_owner_reply_t); break;
    case 30: one(in, xdr_qibsvr_make_container_permanent_reply_t); break;
    case 31: one(in, xdr_qibsvr_check_container_protections_reply_t); break;
    case 32: one(in, xdr_qibsvr_check_fs_acls_reply_t); break;
    case 33: one(in, xdr_qibsvr_protect_container_list_reply_t); break;
    case 34: one(in, xdr_qibsvr_protect_stg_as_client_reply_t); break;
    case 35: one(in, xdr_qibsvr_create_do_container_reply_t); break;
    case 36: one(in, xdr_qib_eacl_obj_mappable_t); break;
    case 37: one(in, xdr_qibsvr_hdr_req_t); break;
    default: break;
    }
    return 0;
}

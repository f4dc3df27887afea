// Decoders of the storage-pool program's records, both ends: the requests
// the server decodes and the replies the client decodes.  The first byte
// picks the record (its high bits) and the stream (its low bit); a record
// that decodes must encode, decode again and encode to the same bytes.
// fuzz-libs: qib
#include <cstddef>
#include <cstdint>

#include "fuzz_xdr_util.h"
#include "qib/xdr_qibsvr.h"

// Checks one XDR routine per input: fuzz::split separates the selection from the record's bytes,
// and the switch passes both to fuzz::check with the chosen routine. No record type is written out
// here, so fuzz::check has to take it from the routine's own signature. The cases share no state,
// and an input that fuzz::split refuses ends before the switch.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in;
    if (!fuzz::split(data, size, &in)) return 0;
    // The modulus must equal the number of cases: choice 37 reaches the last one, 38 wraps to case
    // 0 and 100 lands on case 24. A new case 38 would stay unreachable until the modulus became
    // 39. Inserting a case in the middle would renumber the later ones, so saved inputs would then
    // exercise other records.
    switch (in.choice % 38) {
    // Requests.
    case 0: fuzz::check(in, xdr_qibsvr_null_req_t); break;
    case 1: fuzz::check(in, xdr_qibsvr_contact_req_t); break;
    case 2: fuzz::check(in, xdr_qibsvr_rename_container_req_t); break;
    case 3: fuzz::check(in, xdr_qibsvr_fsync_container_req_t); break;
    case 4: fuzz::check(in, xdr_qibsvr_symlink_req_t); break;
    case 5: fuzz::check(in, xdr_qibsvr_feature_check_req_t); break;
    case 6: fuzz::check(in, xdr_qibsvr_remove_container_req_t); break;
    case 7: fuzz::check(in, xdr_qibsvr_replace_container_req_t); break;
    case 8: fuzz::check(in, xdr_qibsvr_preserving_container_req_t); break;
    case 9: fuzz::check(in, xdr_qibsvr_setup_req_t); break;
    case 10: fuzz::check(in, xdr_qibsvr_create_container_req_t); break;
    // The v8 routines have cases of their own beside the ones without the suffix, so a change to
    // one form is not covered by the other's case.
    case 11: fuzz::check(in, xdr_qibsvr_protect_container_v8_req_t); break;
    case 12: fuzz::check(in, xdr_qibsvr_check_container_protections_v8_req_t); break;
    case 13: fuzz::check(in, xdr_qibsvr_remove_container_rights_req_t); break;
    case 14: fuzz::check(in, xdr_qibsvr_make_container_permanent_v8_req_t); break;
    case 15: fuzz::check(in, xdr_qibsvr_make_container_permanent_req_t); break;
    case 16: fuzz::check(in, xdr_qibsvr_protect_container_req_t); break;
    case 17: fuzz::check(in, xdr_qibsvr_check_container_protections_req_t); break;
    case 18: fuzz::check(in, xdr_qibsvr_check_fs_acls_req_t); break;
    case 19: fuzz::check(in, xdr_qibsvr_protect_container_list_req_t); break;
    case 20: fuzz::check(in, xdr_qibsvr_protect_stg_as_client_req_t); break;
    case 21: fuzz::check(in, xdr_qibsvr_create_do_container_req_t); break;
    // Replies.
    case 22: fuzz::check(in, xdr_qibsvr_null_reply_t); break;
    case 23: fuzz::check(in, xdr_qibsvr_contact_reply_t); break;
    // This reply and the one in case 29 have no request of the same name among the cases above.
    case 24: fuzz::check(in, xdr_qibsvr_get_time_reply_t); break;
    case 25: fuzz::check(in, xdr_qibsvr_feature_check_reply_t); break;
    case 26: fuzz::check(in, xdr_qibsvr_preserving_container_reply_t); break;
    case 27: fuzz::check(in, xdr_qibsvr_create_container_reply_t); break;
    case 28: fuzz::check(in, xdr_qibsvr_check_container_protections_v8_reply_t); break;
    case 29: fuzz::check(in, xdr_qibsvr_get_qib_owner_reply_t); break;
    case 30: fuzz::check(in, xdr_qibsvr_make_container_permanent_reply_t); break;
    case 31: fuzz::check(in, xdr_qibsvr_check_container_protections_reply_t); break;
    case 32: fuzz::check(in, xdr_qibsvr_check_fs_acls_reply_t); break;
    case 33: fuzz::check(in, xdr_qibsvr_protect_container_list_reply_t); break;
    case 34: fuzz::check(in, xdr_qibsvr_protect_stg_as_client_reply_t); break;
    case 35: fuzz::check(in, xdr_qibsvr_create_do_container_reply_t); break;
    // The last two cases are not replies by their routines; each is decoded here as a whole input
    // of its own.
    case 36: fuzz::check(in, xdr_qib_eacl_obj_mappable_t); break;
    case 37: fuzz::check(in, xdr_qibsvr_hdr_req_t); break;
    // The cases cover every remainder from 0 to 37, so a non-negative choice does not get here.
    default: break;
    }
    return 0;
}

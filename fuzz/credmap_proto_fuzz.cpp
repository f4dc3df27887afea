// Decoders of the credential-mapping program's messages: every reply the
// client decodes from a server of another host, and the requests the
// stand-in server decodes.
// fuzz-libs: credmap
#include <cstddef>
#include <cstdint>

#include "credmap/credmap_proto.h"
#include "fuzz_xdr_util.h"

// Each case pairs a message struct with the XDR routine of that message, and fuzz::round_trip runs
// the routine in all three directions: decode, encode and free. A routine that refuses the bytes
// is a normal end. The process aborts only when a decoded value fails to encode, or its encoding
// does not decode again to a value with the same encoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in;
    // Only an empty input stops here. A single byte still picks a case and runs its routine on a
    // stream of no bytes.
    if (!fuzz::split(data, size, &in)) return 0;
    // The choice is the first byte without its low bit, so 0 to 127. Byte 23 gives choice 11 and
    // the growable stream, byte 22 the same case on the memory stream, and byte 43 gives 21, which
    // wraps to case 0. The modulus must equal the number of cases: a case numbered 21 or more
    // would never run. Changing it also sends saved inputs to other routines.
    switch (in.choice % 21) {
    // Replies.
    case 0: fuzz::round_trip<credmap_contact_reply_t>(in, xdr_credmap_contact_reply_t); break;
    case 1: fuzz::round_trip<credmap_null_reply_t>(in, xdr_credmap_null_reply_t); break;
    case 2:
        fuzz::round_trip<credmap_credentials_reply_t>(in, xdr_credmap_credentials_reply_t);
        break;
    case 3:
        fuzz::round_trip<credmap_lookup_user_sid_reply_t>(in, xdr_credmap_lookup_user_sid_reply_t);
        break;
    case 4:
        fuzz::round_trip<credmap_lookup_user_sid_credentials_reply_t>(
            in, xdr_credmap_lookup_user_sid_credentials_reply_t);
        break;
    case 5: fuzz::round_trip<credmap_svr_getpw_reply_t>(in, xdr_credmap_svr_getpw_reply_t); break;
    case 6: fuzz::round_trip<credmap_svr_getgr_reply_t>(in, xdr_credmap_svr_getgr_reply_t); break;
    case 7:
        fuzz::round_trip<credmap_string_credentials_reply_t>(
            in, xdr_credmap_string_credentials_reply_t);
        break;
    case 8:
        fuzz::round_trip<credmap_lookup_string_credentials_sid_reply_t>(
            in, xdr_credmap_lookup_string_credentials_sid_reply_t);
        break;
    case 9:
        fuzz::round_trip<credmap_lookup_whole_string_credentials_reply_t>(
            in, xdr_credmap_lookup_whole_string_credentials_reply_t);
        break;
    // Requests.
    case 10: fuzz::round_trip<credmap_contact_req_t>(in, xdr_credmap_contact_req_t); break;
    // This case and the next fill the same struct through different routines, so neither stands in
    // for the other.
    case 11: fuzz::round_trip<credmap_name_req_t>(in, xdr_credmap_svr_get_credentials_req_t); break;
    case 12: fuzz::round_trip<credmap_name_req_t>(in, xdr_credmap_name_req_t); break;
    case 13:
        fuzz::round_trip<credmap_lookup_string_credentials_req_t>(
            in, xdr_credmap_lookup_string_credentials_req_t);
        break;
    case 14:
        fuzz::round_trip<credmap_lookup_user_sid_req_t>(in, xdr_credmap_lookup_user_sid_req_t);
        break;
    case 15: fuzz::round_trip<credmap_id_req_t>(in, xdr_credmap_id_req_t); break;
    case 16: fuzz::round_trip<credmap_sid_req_t>(in, xdr_credmap_sid_req_t); break;
    case 17:
        fuzz::round_trip<credmap_lookup_credentials_req_t>(in,
                                                           xdr_credmap_lookup_credentials_req_t);
        break;
    case 18:
        fuzz::round_trip<credmap_lookup_sid_credentials_req_t>(
            in, xdr_credmap_lookup_sid_credentials_req_t);
        break;
    case 19:
        fuzz::round_trip<credmap_lookup_whole_string_credentials_req_t>(
            in, xdr_credmap_lookup_whole_string_credentials_req_t);
        break;
    case 20:
        fuzz::round_trip<credmap_lookup_string_credentials_sid_req_t>(
            in, xdr_credmap_lookup_string_credentials_sid_req_t);
        break;
    }
    return 0;
}

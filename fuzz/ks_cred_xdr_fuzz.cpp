// Decoders of the shared credential, caller-record and address types.
// fuzz-libs: ks
#include <cstddef>
#include <cstdint>

#include "fuzz_xdr_util.h"
#include "ks/credutl_xdr.h"

namespace {

// Gives the bounded string routine of case 10 a single value to work on. round_trip
// value-initialises it, so s is null before each decode.
struct string_ptr {
    char* s;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in;
    if (!fuzz::split(data, size, &in)) return 0;
    // Choices run from 0 to 127 and wrap at 12: first byte 27 gives choice 13, hence case 1, on
    // the growable stream.
    switch (in.choice % 12) {
    case 0: fuzz::round_trip<credutl_credentials_t>(in, xdr_credutl_credentials_t); break;
    case 1: fuzz::round_trip<credutl_sid_credentials_t>(in, xdr_credutl_sid_credentials_t); break;
    case 2:
        fuzz::round_trip<credutl_whole_credentials_t>(in, xdr_credutl_whole_credentials_t);
        break;
    case 3:
        fuzz::round_trip<credutl_string_credentials_t>(in, xdr_credutl_string_credentials_t);
        break;
    case 4:
        fuzz::round_trip<credutl_whole_string_credentials_t>(
            in, xdr_credutl_whole_string_credentials_t);
        break;
    case 5: fuzz::round_trip<credutl_passwd_sid_t>(in, xdr_credutl_passwd_sid_t); break;
    case 6:
        // The wrapper adds work in the free direction only. round_trip makes that pass after a
        // refused decode too, so strings from a half-read record are also released.
        fuzz::round_trip<credutl_auth_corvandel_t>(in, [](XDR* x, credutl_auth_corvandel_t* a) {
            // The record is the caller's: free its strings the way its
            // owner does, whatever the kind says.
            const bool_t ok = xdr_credutl_auth_corvandel_t(x, a);
            if (x->x_op == XDR_FREE) credutl_free_string_credentials(&a->strcreds);
            return ok;
        });
        break;
    // The value here is itself a pointer, null before each decode. No extra step follows as in
    // case 6, so the routine's own free direction must release the record and its strings.
    case 7: fuzz::round_trip<credutl_auth_corvandel_t*>(in, xdr_credutl_auth_corvandel_p_t); break;
    case 8: fuzz::round_trip<credutl_client_t>(in, xdr_credutl_client_t); break;
    case 9: fuzz::round_trip<struct sockaddr_storage>(in, xdr_ks_sockaddr_storage_t); break;
    case 10:
        // The lambda fixes the limit of 64 for decoding and encoding alike.
        fuzz::round_trip<string_ptr>(
            in, [](XDR* x, string_ptr* p) { return xdr_string_pointer(x, &p->s, 64); });
        break;
    case 11: fuzz::round_trip<credutl_user_sid_t>(in, xdr_credutl_user_sid_t); break;
    }
    return 0;
}

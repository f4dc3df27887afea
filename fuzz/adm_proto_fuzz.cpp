// Decoders of the administration program's messages: every reply the
// client decodes from another host's administration server (with and
// without the caller's caps on counted texts), and the requests the
// stand-in server decodes.
// fuzz-libs: adm
#include <cstddef>
#include <cstdint>

#include "adm/adm_proto.h"
#include "fuzz_xdr_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in;
    if (!fuzz::split(data, size, &in)) return 0;
    // Replies whose decoders hold counted texts to the caller's sizes take
    // them from the choice byte, so that both paths are reached.
    const std::int64_t cap =
        (in.choice & 0x40) != 0 ? -1 : static_cast<std::int64_t>(in.choice & 0x3f);
    switch (in.choice % 26) {
    // Replies.
    case 0: fuzz::check(in, xdr_admin_contact_call_V1_back); break;
    case 1: fuzz::check(in, xdr_adm_log_open_session_if_V1_back); break;
    case 2: fuzz::check(in, xdr_adm_log_get_if_V1_back); break;
    case 3: fuzz::check(in, xdr_adm_log_list_if_V1_back); break;
    case 4: fuzz::check(in, xdr_adm_view_get_info_V1_back); break;
    case 5: fuzz::check(in, xdr_adm_view_vrfy_stg_path_V1_back); break;
    case 6: fuzz::check(in, xdr_adm_qib_ob_vrfy_stg_path_V1_back); break;
    case 7: fuzz::check(in, xdr_adm_vrfy_hostname_r_V1_back); break;
    case 8: fuzz::check(in, xdr_adm_rinfo_list_V1_back); break;
    case 9: fuzz::check(in, xdr_adm_rinfo_open_V1_back); break;
    case 10: fuzz::check(in, xdr_adm_rinfo_get_V1_back); break;
    case 11:
        fuzz::check(in, xdr_adm_prop_get_region_names_if_V1_back,
                    [cap](adm_prop_get_two_reply_t* r) {
                        r->cap1 = cap;
                        r->cap2 = cap;
                    });
        break;
    case 12:
        fuzz::check(in, xdr_adm_prop_get_executables_directory_if_V1_back,
                    [cap](adm_prop_get_one_reply_t* r) { r->cap = cap; });
        break;
    case 13:
        fuzz::check(in, xdr_adm_stg_view_create_if_V1_back,
                    [cap](adm_stg_view_create_reply_t* r) { r->cap = cap; });
        break;
    case 14: fuzz::check(in, xdr_adm_prop_get_tesk_settings_if_V1_back); break;
    case 15: fuzz::check(in, xdr_adm_rinfo_close_V1_back); break;
    // Requests.
    case 16: fuzz::check(in, xdr_admin_contact_call_V1_over); break;
    case 17: fuzz::check(in, xdr_adm_log_get_if_V1_over); break;
    case 18: fuzz::check(in, xdr_adm_view_get_info_V1_over); break;
    case 19: fuzz::check(in, xdr_adm_view_vrfy_stg_path_V1_over); break;
    case 20: fuzz::check(in, xdr_adm_qib_ob_vrfy_stg_path_V1_over); break;
    case 21: fuzz::check(in, xdr_adm_rinfo_open_V1_over); break;
    case 22: fuzz::check(in, xdr_adm_prop_set_region_names_if_V1_over); break;
    case 23: fuzz::check(in, xdr_adm_stg_view_create_if_V1_over); break;
    case 24: fuzz::check(in, xdr_adm_stg_view_delete_if_V1_over); break;
    case 25: fuzz::check(in, xdr_adm_prop_set_tesk_settings_if_V1_over); break;
    default: break;
    }
    return 0;
}

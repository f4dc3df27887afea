// Decoders of the view server program's messages: every reply the view
// client decodes (with and without the caller's room for counts, texts
// and listings), the common records, and the requests the stand-in view
// server decodes.
// fuzz-libs: view_client
#include <cstddef>
#include <cstdint>

#include "fuzz_xdr_util.h"
#include "view/view_proto.h"

namespace {

// Sends each accepted input to one decoder, picked by the choice modulo 34. Most go through check,
// with a setup lambda where the record needs a cap or a caller's buffer before decoding; the ACL
// fragment is only decoded and released. The bits of the choice that pick the case also set the
// cap and the room, and turn alternates between the two copies of each static buffer.
alignas(8) char listing[2][4096];
char path_buf[2][VIEW_PATH_SIZE];
char host_buf[2][VIEW_HOST_SIZE];
// Each setup that uses a buffer advances this by one, so two in a row get different copies.
int turn = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in;
    if (!fuzz::split(data, size, &in)) return 0;
    // Bit 0x40 lifts the cap. Choices 3 and 71 both pick case 3: the first with a cap of 3, the
    // second with VIEW_NO_CAP.
    const std::uint32_t cap = (in.choice & 0x40) != 0 ? VIEW_NO_CAP : (in.choice & 0x3f);
    // Runs from 8 to 1016; each user below limits it to the size of its own buffer.
    const std::uint32_t room = 8 + (in.choice & 0x3f) * 16;
    switch (in.choice % 34) {
    // Replies.
    case 0: fuzz::check(in, xdr_view_contact_reply_t); break;
    case 1: fuzz::check(in, xdr_view_bld_session_reply_t); break;
    case 2: fuzz::check(in, xdr_view_bld_get_ref_time_reply_t); break;
    case 3:
        fuzz::check(in, xdr_view_get_dos_reply_t, [cap](view_get_dos_reply_t* r) { r->cap = cap; });
        break;
    case 4:
        fuzz::check(in, xdr_view_dos_found_reply_t,
                    [cap](view_dos_found_reply_t* r) { r->cap = cap; });
        break;
    case 5: fuzz::check(in, xdr_view_u_int_any_reply_t); break;
    case 6: fuzz::check(in, xdr_view_int_any_reply_t); break;
    case 7: fuzz::check(in, xdr_view_statistics_reply_t); break;
    case 8: fuzz::check(in, xdr_view_getown_sid_reply_t); break;
    case 9:
        fuzz::check(in, xdr_view_inventory_reply_t, [room](view_inventory_reply_t* r) {
            r->buf = listing[turn++ & 1];
            r->size = room < sizeof listing[0] ? room : sizeof listing[0];
        });
        break;
    case 10:
        fuzz::check(in, xdr_view_inventory_qibs_reply_t,
                    [cap](view_inventory_qibs_reply_t* r) { r->cap = cap; });
        break;
    case 11:
        fuzz::check(in, xdr_view_qib_get_path_reply_t, [room](view_qib_get_path_reply_t* r) {
            // Taken once for both buffers. Advancing turn twice per setup would give every setup
            // the same pair.
            const int t = turn++ & 1;
            r->host = host_buf[t];
            r->host_size = room < VIEW_HOST_SIZE ? room : VIEW_HOST_SIZE;
            r->path = path_buf[t];
            r->path_size = room < VIEW_PATH_SIZE ? room : VIEW_PATH_SIZE;
        });
        break;
    case 12:
        fuzz::check(in, xdr_view_events_get_qib_reply_t,
                    [cap](view_events_get_qib_reply_t* r) { r->cap = cap; });
        break;
    case 13: fuzz::check(in, xdr_view_uuids_reply_t); break;
    case 14: {
        // An ACL fragment joins a transfer: decoded and released only.
        view_eacl_rolemap_reply_t r{};
        // The zeroed record matters here: release runs whatever decode answered, and must find
        // empty fields where decoding stopped early.
        fuzz::decode(in.data, in.size, in.own_stream, xdr_view_eacl_rolemap_reply_t, &r);
        fuzz::release(xdr_view_eacl_rolemap_reply_t, &r);
        break;
    }
    case 15:
        fuzz::check(in, xdr_view_readlink_reply_t, [room, &in](view_readlink_reply_t* r) {
            // Leaves the record without a caller's buffer. A choice of 15 decodes into path_buf,
            // while 151, the same case with bit 0x80 set, returns here.
            if ((in.choice & 0x80) != 0) return;  // an allocated pathname
            r->pname = path_buf[turn++ & 1];
            r->size = room < VIEW_PATH_SIZE ? room : VIEW_PATH_SIZE;
        });
        break;
    case 16: fuzz::check(in, xdr_view_get_config_spec_reply_t); break;
    case 17: fuzz::check(in, xdr_view_fstat_container_reply_t); break;
    case 18: fuzz::check(in, xdr_view_name_reply_t); break;
    case 19: fuzz::check(in, xdr_view_cr_get_reply_t); break;
    // Common records.
    case 20: fuzz::check(in, xdr_view_vstat_t); break;
    case 21: fuzz::check(in, xdr_view_vstat_v8_t); break;
    case 22: fuzz::check(in, xdr_view_set_attr_t); break;
    case 23: fuzz::check(in, xdr_view_ws_wso_upd_info_t); break;
    case 24: fuzz::check(in, xdr_view_ws_unvisited_wso_p_t); break;
    case 25: fuzz::check(in, xdr_view_frz_reload_info_t); break;
    case 26: fuzz::check(in, xdr_view_ws_wso_info_p_t); break;
    // Requests.
    case 27: fuzz::check(in, xdr_view_contact_req_t); break;
    case 28: fuzz::check(in, xdr_view_cr_save_req_t); break;
    case 29: fuzz::check(in, xdr_view_dos_to_unshareable_req_t); break;
    case 30: fuzz::check(in, xdr_view_dos_found_req_t); break;
    case 31: fuzz::check(in, xdr_view_bld_session_free_req_t); break;
    case 32: fuzz::check(in, xdr_view_set_values_req_t); break;
    case 33: fuzz::check(in, xdr_view_create_container_req_t); break;
    // The cases above cover remainders 0 to 33, so a new case needs a larger modulus to be
    // reached.
    default: break;
    }
    return 0;
}

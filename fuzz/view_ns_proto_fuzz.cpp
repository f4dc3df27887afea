// Decoders of the view server program's namespace, snapshot-load and
// freeze-state replies (with and without the caller's room for listings,
// pathnames and entries), and the requests of those procedures.
// fuzz-libs: view_client
#include <cstddef>
#include <cstdint>

#include "fuzz_xdr_util.h"
#include "view/view_ns_proto.h"

namespace {

// Sends each accepted input to one decoder, picked by the choice modulo 40. The low six bits of
// the same choice also set the sizes offered to the decoder, so case and size are tied together.
// Where a reply is to be written into the caller's storage, a setup lambda passed to check puts a
// static buffer and its size into the record before decoding. These buffers are handed out in
// rotation through turn.
alignas(8) char listing[2][4096];
// Four buffers, because the gpath setup takes two at a time: two such setups in a row still get
// four different ones.
char path_buf[4][VIEW_PATH_SIZE];
// Advanced by each setup that hands out a buffer, so that neighbouring setups do not share
// storage. It is not reset between inputs.
int turn = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in;
    if (!fuzz::split(data, size, &in)) return 0;
    const std::uint32_t cap = in.choice & 0x3f;
    // Runs from 8 to 1016 in steps of 16.
    const std::uint32_t room = 8 + (in.choice & 0x3f) * 16;
    // Runs from 1 to 1009, so VIEW_PATH_SIZE must not be below that. A choice of 45 picks case 5
    // with 1 + 45 * 16 = 721 bytes.
    const std::uint32_t psize = 1 + (in.choice & 0x3f) * 16;
    const auto list = [room](std::uint32_t kind) {
        // Captures by value, since this lambda is used after the call to list that made it has
        // returned.
        return [room, kind](view_readdir_reply_t* r) {
            r->buf = listing[turn++ & 1];
            // Keeps the size within one listing even if the formula for room grows; today's
            // largest value is 1016 of 4096.
            r->size = room < sizeof listing[0] ? room : sizeof listing[0];
            r->kind = kind;
        };
    };
    switch (in.choice % 40) {
    case 0: fuzz::check(in, xdr_view_dir_reply_t); break;
    case 1: fuzz::check(in, xdr_view_dir_v8_reply_t); break;
    case 2: fuzz::check(in, xdr_view_dir_mod_reply_t); break;
    case 3: fuzz::check(in, xdr_view_dir_mod_v8_reply_t); break;
    case 4: fuzz::check(in, xdr_view_create_reply_t); break;
    case 5:
        fuzz::check(in, xdr_view_create_v8_reply_t, [psize](view_create_reply_t* r) {
            r->pname = path_buf[turn++ & 3];
            r->size = psize;
        });
        break;
    case 6: fuzz::check(in, xdr_view_symlink_reply_t); break;
    case 7: fuzz::check(in, xdr_view_lookup_reply_t); break;
    case 8: fuzz::check(in, xdr_view_lookup_v8_reply_t); break;
    case 9: fuzz::check(in, xdr_view_lookup_ext_reply_t); break;
    case 10: fuzz::check(in, xdr_view_lookup_ext_v8_reply_t); break;
    case 11: fuzz::check(in, xdr_view_lookup_ext_v9plus_reply_t); break;
    case 12: fuzz::check(in, xdr_view_getattr_reply_t); break;
    case 13: fuzz::check(in, xdr_view_getattr_v8_reply_t); break;
    case 14: fuzz::check(in, xdr_view_getattr_v9plus_reply_t); break;
    case 15: fuzz::check(in, xdr_view_root_reply_t); break;
    case 16: fuzz::check(in, xdr_view_find_oid_v8_reply_t); break;
    case 17:
        fuzz::check(in, xdr_view_cltxt_reply_t, [psize](view_cltxt_reply_t* r) {
            r->pname = path_buf[turn++ & 3];
            r->size = psize;
        });
        break;
    case 18:
        fuzz::check(in, xdr_view_gpath_reply_t, [psize](view_gpath_reply_t* r) {
            r->pname1 = path_buf[turn++ & 3];
            r->size1 = psize;
            r->pname2 = path_buf[turn++ & 3];
            // Only the first pathname gets the varying size; the second is offered its whole
            // buffer.
            r->size2 = VIEW_PATH_SIZE;
        });
        break;
    // One decoder serves three kinds of listing, so the kind has to be in the record before
    // decoding starts.
    case 19: fuzz::check(in, xdr_view_readdir_reply_t, list(VIEW_READDIR_KIND)); break;
    case 20: fuzz::check(in, xdr_view_readdir_reply_t, list(VIEW_READDIR_EXT_KIND)); break;
    case 21: fuzz::check(in, xdr_view_readdir_reply_t, list(VIEW_READDIR_PLUS_KIND)); break;
    case 22: fuzz::check(in, xdr_view_ws_begin_load_session_v9plus_reply_t); break;
    case 23: fuzz::check(in, xdr_view_int_reply_t); break;
    case 24: fuzz::check(in, xdr_view_ws_load_one_object_reply_t); break;
    case 25: fuzz::check(in, xdr_view_ws_load_one_object_v9plus_reply_t); break;
    case 26: fuzz::check(in, xdr_view_ws_is_modified_wso_ext_reply_t); break;
    case 27: fuzz::check(in, xdr_view_pnames_reply_t); break;
    case 28: fuzz::check(in, xdr_view_ws_get_unvisited_wsos_reply_t); break;
    case 29: fuzz::check(in, xdr_view_ws_get_unvisited_wsos_v9plus_reply_t); break;
    case 30: fuzz::check(in, xdr_view_frz_get_reload_info_reply_t); break;
    case 31: fuzz::check(in, xdr_view_frz_get_gen_reply_t); break;
    case 32:
        // The cap, from 0 to 63, is set before decoding, so small limits meet replies of any
        // count.
        fuzz::check(in, xdr_view_frz_readdir_reply_t,
                    [cap](view_frz_readdir_reply_t* r) { r->cap = cap; });
        break;
    case 33: fuzz::check(in, xdr_view_frz_get_load_scopes_reply_t); break;
    // Requests.
    case 34: fuzz::check(in, xdr_view_lookup_req_t); break;
    case 35: fuzz::check(in, xdr_view_symlink_req_t); break;
    case 36: fuzz::check(in, xdr_view_replica_root_v9plus_req_t); break;
    case 37: fuzz::check(in, xdr_view_ws_load_one_slink_v9plus_req_t); break;
    case 38: fuzz::check(in, xdr_view_ws_get_unvisited_wsos_req_t); break;
    // Reached by remainder 39 alone. A new case needs the modulus raised, or it takes a remainder
    // from this one.
    default: fuzz::check(in, xdr_view_frz_set_load_scope_req_t); break;
    }
    return 0;
}

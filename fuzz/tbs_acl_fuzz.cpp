// Decoders of ACLs, role maps and their storage forms.
// fuzz-libs: tbs
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_xdr_util.h"
#include "ks/imsg.h"
#include "ks/stg.h"
#include "tbs/acl.h"
#include "tbs/rolemap.h"

// Exercises the ACL code by three routes, picked by the choice modulo 7: XDR round trips, the
// storage decoders on raw bytes, and the text readers. The message procedures are silenced once at
// startup, before the first input. Each case frees what it decoded, so nothing carries over to the
// next input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The copies behind the decoders report refused identities; keep the
    // fuzzer's output readable.
    imsg_append_proc_t procs[IMSG_TYPE_COUNT];
    for (auto& p : procs) p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in;
    if (!fuzz::split(data, size, &in)) return 0;
    switch (in.choice % 7) {
    case 0: fuzz::round_trip<tbs_sid_acl_h_t>(in, xdr_tbs_sid_acl_h_t); break;
    case 1: fuzz::round_trip<tbs_acl_h_t>(in, xdr_tbs_acl_h_t); break;
    case 2: fuzz::round_trip<tbs_rolemap_acl_h_t>(in, xdr_tbs_rolemap_acl_h_t); break;
    case 3:
        fuzz::round_trip<tbs_acl_generic_child_map_t>(in, xdr_tbs_acl_generic_child_map_t);
        break;
    case 4: {
        // One fragment into a fresh transfer.
        tbs_sid_acl_fragment_t frag{};
        // The entry count is read only from a fragment that decoded, while the release below runs
        // either way; frag starts zeroed so that a partial decode can be released too.
        if (fuzz::decode(in.data, in.size, in.own_stream, xdr_tbs_sid_acl_fragment_t, &frag))
            (void)tbs_sid_acl_num_entries(frag.acl);
        fuzz::release(xdr_tbs_sid_acl_fragment_t, &frag);
        break;
    }
    case 5: {
        // The storage forms, through their public decoders.
        tbs_acl_h_t acl = nullptr;
        // Both decoders get the same bytes, and each handle is freed only when its decoder
        // returned 0.
        if (tbs_acl_decode(static_cast<std::uint32_t>(in.size),
                           reinterpret_cast<const char*>(in.data), &acl) == 0)
            tbs_acl_free(&acl);
        tbs_sid_acl_h_t sacl = nullptr;
        if (tbs_sid_acl_decode(static_cast<std::uint32_t>(in.size),
                               reinterpret_cast<const char*>(in.data), &sacl) == 0)
            tbs_sid_acl_free(&sacl);
        break;
    }
    case 6: {
        // The text readers of identities and permission sets.
        const std::string text(reinterpret_cast<const char*>(in.data), in.size);
        tbs_acl_id_t id{};
        (void)tbs_acl_utl_id_from_str(text.c_str(), &id);
        tbs_acl_free_id(&id);
        // The map's last value, 0x3, is the union of the two row bits.
        static const tbs_acl_perm_set_flag_t rows[] = {{"Look", 0x1}, {"Touch", 0x2}};
        static const tbs_acl_generic_map_t map{0x1, 0x2, 0x0, 0x3};
        // The second string is the tail of the first: 10 bytes of text put it at offset 5. For an
        // empty text both are empty.
        tbs_acl_permission_set_t mask = 0;
        (void)tbs_acl_utl_perm_set_from_combined_strings(
            text.c_str(), text.c_str() + text.size() / 2, rows, 2, &map, &mask);
        break;
    }
    }
    return 0;
}

// Decoders of the repository records, the configuration record and its
// envelope, and the expander of the compressed data stream.
// fuzz-libs: tbs
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_xdr_util.h"
#include "ks/compress.h"
#include "ks/imsg.h"
#include "ks/stg.h"
#include "tbs/cr.h"
#include "tbs/xdr_procdef.h"
#include "tbs/xdr_records.h"

// Tests the record decoders by XDR round trips, and the compressed forms by hand-written checks.
// The choice modulo 24 selects expand, envelope or a round trip of one record type. The two
// helpers work directly on the input's bytes and ignore its stream flag, and startup silences the
// message procedures before any input arrives.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The expander reports refused streams; keep the fuzzer's output readable.
    imsg_append_proc_t procs[IMSG_TYPE_COUNT];
    for (auto& p : procs) p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, nullptr);
    return 0;
}

namespace {

// A stream that expands must expand to what its content compresses back to.
void expand(const fuzz::input& in) {
    std::uint32_t len = 0;
    void* out = compress_uncompress(static_cast<std::uint32_t>(in.size), in.data, &len);
    // A refused stream is an ordinary outcome and leaves nothing to free.
    if (out == nullptr) return;
    std::uint32_t clen = 0;
    // The recompressed bytes are not compared with the input, since different streams can expand
    // to the same content. Only the content has to survive the trip.
    void* again = compress_compress(len, out, &clen);
    if (again == nullptr) fuzz::fail("expanded data does not compress");
    std::uint32_t len2 = 0;
    void* back = compress_uncompress(clen, again, &len2);
    // The null and length tests come first, so memcmp runs only when both buffers hold len bytes.
    if (back == nullptr || len2 != len || std::memcmp(back, out, len) != 0) {
        fuzz::fail("compressed data does not expand to itself");
    }
    stg_free(back);
    stg_free(again);
    stg_free(out);
}

// The envelope's bytes, when they expand and decode as a record.
void envelope(const fuzz::input& in) {
    // env borrows the fuzzer's own buffer through the const_cast, so it must not be freed; only
    // the envelope built below is.
    tbs_cr_compressed_t env{1, static_cast<std::uint32_t>(in.size),
                            const_cast<char*>(reinterpret_cast<const char*>(in.data))};
    // Starts zeroed because the free at the end runs even when the envelope was refused.
    tbs_cr_t cr{};
    if (tbs_cr_compressed_to_cr(&env, &cr) == 0) {
        tbs_cr_compressed_t* out = nullptr;
        // The re-encoded envelope is only required to exist; its bytes are not compared with the
        // input's.
        if (tbs_cr_to_compressed(&cr, &out) != 0) fuzz::fail("a decoded record does not encode");
        tbs_cr_free_compressed_stg(out);
    }
    tbs_cr_free_cr_xdr(&cr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in;
    if (!fuzz::split(data, size, &in)) return 0;
    using fuzz::round_trip;
    // The modulus matches cases 0 to 23, so choice 24 wraps to case 0 and 100 reaches case 4. A
    // new case needs a larger modulus as well.
    switch (in.choice % 24) {
    case 0: expand(in); break;
    case 1: envelope(in); break;
    case 2: round_trip<tbs_cr_t>(in, xdr_tbs_cr_t); break;
    // Covers the envelope as a record in itself; case 1 opens it and case 2 takes the record
    // without one.
    case 3: round_trip<tbs_cr_compressed_t>(in, xdr_tbs_cr_compressed_t); break;
    case 4: round_trip<qib_event_info_t>(in, xdr_qib_event_info_t); break;
    case 5: round_trip<qib_event_legacy_long_info_t>(in, xdr_qib_event_legacy_long_info_t); break;
    case 6: round_trip<qib_ckout_info_t>(in, xdr_qib_ckout_info_t); break;
    case 7: round_trip<qib_cltxt_info_t>(in, xdr_qib_cltxt_info_t); break;
    case 8: round_trip<qib_value_t>(in, xdr_qib_value_t); break;
    case 9: round_trip<qib_attype_vinfo_t>(in, xdr_qib_attype_vinfo_t); break;
    case 10: round_trip<qib_trtype_info_t>(in, xdr_qib_trtype_info_t); break;
    // The legacy form is a separate type with its own routine, so it needs a case beside the
    // current form, as with the event records in cases 4 and 5.
    case 11: round_trip<qib_trtype_legacy_info_t>(in, xdr_qib_trtype_legacy_info_t); break;
    case 12: round_trip<qib_policy_info_t>(in, xdr_qib_policy_info_t); break;
    case 13: round_trip<qib_rolemap_info_t>(in, xdr_qib_rolemap_info_t); break;
    case 14: round_trip<qib_lock_info_t>(in, xdr_qib_lock_info_t); break;
    case 15: round_trip<qib_activity_info_t>(in, xdr_qib_activity_info_t); break;
    case 16: round_trip<qib_user_info_t>(in, xdr_qib_user_info_t); break;
    case 17: round_trip<qib_rptype_info_t>(in, xdr_qib_rptype_info_t); break;
    case 18: round_trip<qib_oplog_ent_t>(in, xdr_qib_oplog_ent_t); break;
    case 19: round_trip<qib_oplog_cr_t>(in, xdr_qib_oplog_cr_t); break;
    case 20: round_trip<qib_obj_rfm_blockers_t>(in, xdr_qib_obj_rfm_blockers_t); break;
    case 21: round_trip<qib_procdef_rec_t>(in, xdr_qib_procdef_rec_t); break;
    case 22: round_trip<qib_procdef_rule_desc_t>(in, xdr_qib_procdef_rule_desc_t); break;
    case 23: round_trip<qib_actype_info_t>(in, xdr_qib_actype_info_t); break;
    }
    return 0;
}

// Decoders of the common types: uuids, file status, texts, directory entries.
// fuzz-libs: tbs
#include <cstddef>
#include <cstdint>

#include "fuzz_xdr_util.h"
#include "ks/ez_xdr.h"
#include "tbs/xdr_common.h"

namespace {

// Turns one fuzz input into one decoder run. The choice that split takes from the input, modulo
// 11, picks a decoder, and round_trip gets a value type with a lambda that adapts the decoder to
// one value pointer. The structs here gather a buffer, or several outputs, into that one value.
struct name_buf {
    char buf[TBS_PNAME_SIZE];
};

// entry.name must point at the name array beside it, which the setup lambda of case 8 arranges. A
// plain copy of the struct would still point into the original.
struct dirent_val {
    tbs_dirent_t entry;
    char name[TBS_NAME_SIZE];
};

// A names buffer shared by the decoded listings.
char g_names[64];

struct dirents {
    tbs_dirent_t* arr;
    u_int count;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in;
    if (!fuzz::split(data, size, &in)) return 0;
    // A choice of 19 gives 19 % 11 = 8, the directory entry. A new case needs the modulus raised
    // with it.
    switch (in.choice % 11) {
    case 0:
        fuzz::round_trip<tbs_uuid_t>(in,
                                     [](XDR* x, tbs_uuid_t* u) { return xdr_tbs_uuid_t(x, u); });
        break;
    case 1:
        fuzz::round_trip<tbs_fstat_t>(in,
                                      [](XDR* x, tbs_fstat_t* f) { return xdr_tbs_fstat_t(x, f); });
        break;
    case 2:
        fuzz::round_trip<tbs_fstat_db_t>(
            in, [](XDR* x, tbs_fstat_db_t* f) { return xdr_tbs_fstat_db_t(x, f); });
        break;
    case 3:
        fuzz::round_trip<name_buf>(
            in, [](XDR* x, name_buf* n) { return xdr_tbs_hostname_t(x, n->buf); });
        break;
    case 4:
        fuzz::round_trip<name_buf>(in,
                                   [](XDR* x, name_buf* n) { return xdr_tbs_name_t(x, n->buf); });
        break;
    case 5:
        fuzz::round_trip<name_buf>(in,
                                   [](XDR* x, name_buf* n) { return xdr_tbs_pname_t(x, n->buf); });
        break;
    case 6:
        // The limit of 100 is given apart from the buffer, so TBS_PNAME_SIZE must leave room for
        // it.
        fuzz::round_trip<name_buf>(
            in, [](XDR* x, name_buf* n) { return xdr_tbs_string_t(x, n->buf, 100); });
        break;
    case 7:
        fuzz::round_trip<char*>(in, [](XDR* x, char** s) { return xdr_tbs_string_p_t(x, s); });
        break;
    case 8:
        fuzz::round_trip<dirent_val>(
            in, [](XDR* x, dirent_val* d) { return xdr_tbs_dirent_t(x, &d->entry); },
            [](dirent_val* d) { d->entry.name = d->name; });
        break;
    case 9:
        // The entry count has no cap here, while the names share the 64 bytes of g_names.
        fuzz::round_trip<dirents>(in, [](XDR* x, dirents* d) {
            return xdr_tbs_dirent_array(x, &d->arr, g_names, sizeof g_names, &d->count,
                                        EZ_XDR_NO_MAX_COUNT);
        });
        break;
    case 10:
        fuzz::round_trip<std::int32_t>(
            in, [](XDR* x, std::int32_t* v) { return xdr_tbs_program_null_V1_over(x, v); });
        break;
    }
    return 0;
}

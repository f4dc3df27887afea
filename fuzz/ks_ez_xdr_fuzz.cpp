// Decoders of the EZ-RPC encodings and of security identifiers.
// fuzz-libs: ks
#include <cstddef>
#include <cstdint>

#include "fuzz_xdr_util.h"
#include "ks/credutl_sid.h"
#include "ks/ez_xdr.h"

namespace {

// Element callbacks get an untyped pointer to one element, and the element size given at the call
// must match the type they cast to. The last argument is unused; every call here passes null for
// it.
bool_t int_elem(XDR* x, void* p, void*) {
    return xdr_int(x, static_cast<int*>(p));
}
// The element is the char* slot itself, not the text, which is why case 4 gives sizeof(char*) as
// the size.
bool_t string_elem(XDR* x, void* p, void*) {
    return xdr_ez_wrapstring8(x, static_cast<char**>(p));
}

// An element that owns two separate strings, so freeing an array of them must go through each
// element as well as the array's own storage.
struct item {
    int n;
    char* name;
    std::uint16_t* wide;
};
// The chain stops at the first field that fails, leaving the later ones untouched. The free
// direction runs through it as well, and xdr_int succeeds there without doing anything, so both
// strings are reached.
bool_t item_elem(XDR* x, void* p, void*) {
    auto* it = static_cast<item*>(p);
    return xdr_int(x, &it->n) && xdr_ez_string8(x, &it->name, 64) &&
           xdr_ez_wrapstring16(x, &it->wide);
}

// Elements stored by value behind an untyped pointer; cases 4 and 5 use it with different element
// types.
struct counted {
    void* arr;
    u_int count;
};
// Here arr points to pointers, yet case 6 still passes the size of an item, not of a pointer.
struct pcounted {
    void** arr;
    u_int count;
};
struct pcell {
    void** cell;
    u_int count;
};
struct bytes_cell {
    char** cell;
    u_int len;
};
struct bytes_val {
    char* p;
    u_int len;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input in;
    if (!fuzz::split(data, size, &in)) return 0;
    // First byte 9 gives choice 4 and the growable stream; choice 16, from byte 32 or 33, wraps to
    // the same case.
    switch (in.choice % 12) {
    case 0:
        fuzz::round_trip<char*>(in, [](XDR* x, char** s) { return xdr_ez_wrapstring8(x, s); });
        break;
    case 1:
        fuzz::round_trip<char*>(in, [](XDR* x, char** s) { return xdr_ez_string8(x, s, 16); });
        break;
    case 2:
        fuzz::round_trip<std::uint16_t*>(
            in, [](XDR* x, std::uint16_t** s) { return xdr_ez_string16(x, s, 40); });
        break;
    case 3:
        fuzz::round_trip<std::uint32_t*>(
            in, [](XDR* x, std::uint32_t** s) { return xdr_ez_wrapstring32(x, s); });
        break;
    case 4:
        // No maximum is passed, so only the routine's own checks stand between a huge count in the
        // input and the allocation. Case 5 sets a limit of 100 instead.
        fuzz::round_trip<counted>(in, [](XDR* x, counted* c) {
            return xdr_ez_array(x, &c->arr, &c->count, EZ_XDR_NO_MAX_COUNT, sizeof(char*),
                                string_elem, nullptr);
        });
        break;
    case 5:
        fuzz::round_trip<counted>(in, [](XDR* x, counted* c) {
            return xdr_ez_array(x, &c->arr, &c->count, 100, sizeof(item), item_elem, nullptr);
        });
        break;
    case 6:
        fuzz::round_trip<pcounted>(in, [](XDR* x, pcounted* c) {
            return xdr_ez_parray(x, &c->arr, &c->count, EZ_XDR_NO_MAX_COUNT, sizeof(item),
                                 item_elem, nullptr);
        });
        break;
    case 7:
        // No count travels with this value: it is one item behind two levels of pointer, starting
        // from null.
        fuzz::round_trip<void**>(in, [](XDR* x, void*** p) {
            return xdr_ez_ppointer(x, p, sizeof(item), item_elem, nullptr);
        });
        break;
    case 8:
        fuzz::round_trip<pcell>(in, [](XDR* x, pcell* c) {
            return xdr_ez_p2array(x, &c->cell, &c->count, 1000, sizeof(int), int_elem, nullptr);
        });
        break;
    case 9:
        fuzz::round_trip<bytes_val>(in, [](XDR* x, bytes_val* b) {
            return xdr_ez_bytes(x, &b->p, &b->len, EZ_XDR_NO_MAX_COUNT);
        });
        break;
    case 10:
        fuzz::round_trip<bytes_cell>(
            in, [](XDR* x, bytes_cell* b) { return xdr_ez_p2bytes(x, &b->cell, &b->len, 512); });
        break;
    case 11:
        fuzz::round_trip<credutl_sid_t>(
            in, [](XDR* x, credutl_sid_t* s) { return xdr_credutl_sid_t(x, s); });
        break;
    }
    return 0;
}

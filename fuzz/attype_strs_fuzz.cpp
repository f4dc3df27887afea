// Value information from texts: no conversion reads or writes outside what
// it is given; a conversion that succeeds fills exactly what was asked (the
// kind, a value for each text given, bounds only for the ordered kinds, the
// enumeration count and order) and the same texts in another storage area
// describe the same type (times aside: a relative date may move between
// the two); a refused one leaves the output untouched; on the
// heap nothing stays allocated once the information is freed (the leak
// checker sees the rest).
//
// Input: byte 0 says which texts are given (bit 0 the kind, 1 the default,
// 2 the lower bound, 3 the upper bound; bits 4 and 5 the exclusive flags);
// then NUL-separated texts: the kind, the default, the bounds (each only
// when given), then the enumeration texts (at most 64).
// fuzz-libs: qib
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "ks/stg.h"
#include "qib/attype.h"
#include "qib/val.h"

namespace {

constexpr std::size_t MAX_ENUMS = 64;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "contract broken: %s\n", what);
    std::abort();
}

bool has_nan(const qib_attype_vinfo_t& v) {
    if (v.kind != QIB_VTYPE_REAL) return false;
    const auto nan = [](const qib_value_t* x) { return x != nullptr && x->v.r != x->v.r; };
    if (nan(v.value) || nan(v.low) || nan(v.high)) return true;
    for (std::int32_t i = 0; i < v.n; ++i)
        if (nan(&v.values[i])) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refused texts print their errors; keep the fuzzer's output readable.
    imsg_append_proc_t procs[IMSG_TYPE_COUNT];
    for (auto& p : procs) p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 8192) return 0;
    const unsigned bits = data[0];
    std::vector<std::string> fields;
    std::string cur;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            fields.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    fields.push_back(cur);
    std::size_t next = 0;
    const auto take = [&](unsigned bit) -> const char* {
        if ((bits & bit) == 0 || next >= fields.size()) return nullptr;
        return fields[next++].c_str();
    };
    const char* kind = take(1);
    const char* dflt = take(2);
    const char* lower = take(4);
    const char* upper = take(8);
    const int lower_excl = (bits >> 4) & 1, upper_excl = (bits >> 5) & 1;
    std::vector<const char*> enums;
    for (; next < fields.size() && enums.size() < MAX_ENUMS; ++next)
        enums.push_back(fields[next].c_str());
    const int count = static_cast<int>(enums.size());

    qib_attype_vinfo_t v{};
    v.n = -77;
    if (attype_strs_to_vinfo(kind, dflt, lower, lower_excl, upper, upper_excl, enums.data(), count,
                             STG_AREA_HEAP, &v) != 0) {
        if (v.n != -77 || v.value != nullptr || v.values != nullptr)
            fail("a refused conversion wrote its output");
        return 0;
    }
    if (v.kind < QIB_VTYPE_INT || v.kind > QIB_VTYPE_OPAQUE) fail("the kind");
    if ((dflt != nullptr) != (v.value != nullptr)) fail("the default");
    if ((lower != nullptr) != (v.low != nullptr) || (upper != nullptr) != (v.high != nullptr))
        fail("the bounds");
    const bool ordered = v.kind <= QIB_VTYPE_TIME;
    if (!ordered && (v.low != nullptr || v.high != nullptr)) fail("bounds of an unordered kind");
    if (v.low != nullptr && v.low_flag != lower_excl) fail("the lower flag");
    if (v.high != nullptr && v.high_flag != upper_excl) fail("the upper flag");
    if (v.n != count || (count > 0 && v.values == nullptr)) fail("the enumeration count");
    for (std::int32_t i = 0; i < v.n; ++i)
        if (v.values[i].kind != v.kind) fail("an enumerated value's kind");

    // The same texts in an area describe the same type.
    stg_area area = stg_create_area(256);
    qib_attype_vinfo_t w{};
    if (attype_strs_to_vinfo(kind, dflt, lower, lower_excl, upper, upper_excl, enums.data(), count,
                             area, &w) != 0)
        fail("the texts convert on the heap only");
    // (A NaN equals nothing, and a relative time may move between the two.)
    if (!has_nan(v) && v.kind != QIB_VTYPE_TIME &&
        (!attype_cmp_info(&v, &w) || !attype_cmp_info(&w, &v)))
        fail("the area's information differs");
    stg_delete_area(&area);

    if (attype_free_vinfo(&v) != 0) fail("the free");
    if (v.value != nullptr || v.low != nullptr || v.high != nullptr || v.values != nullptr)
        fail("the free left a pointer");
    return 0;
}

// The attribute-value texts: no parser reads or writes outside what it is
// given; a value that parses prints a text that parses back to an equal
// value (integers and opaque values exactly, strings without the quote and
// escape characters the printer keeps as they are); the hex reader never
// fills more than its room and agrees with the value parser.
//
// Input: byte 0 the value kind (1 to 5, modulo), the rest the text.
// (Other kinds are internal errors, which need an installation to log.)
// fuzz-libs: qib
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "ks/stg.h"
#include "qib/val.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "contract broken: %s: \"%s\"\n", what, text.c_str());
    std::abort();
}

bool plain_string(const char* s) {
    for (; *s != '\0'; ++s)
        if (*s == '"' || *s == '\\' || static_cast<unsigned char>(*s) < 0x20) return false;
    return true;
}

void check_value(qib_vtype_t kind, const std::string& text) {
    stg_area area = stg_create_area(256);
    qib_value_t v{};
    if (val_str_to_value(kind, text.c_str(), area, &v) != 0) {
        stg_delete_area(&area);
        return;
    }
    if (v.kind != kind) fail("the parsed kind", text);
    char* printed = nullptr;
    if (val_value_to_str(&v, 1, STG_AREA_HEAP, &printed) != 0 || printed == nullptr)
        fail("a parsed value does not print", text);
    // No bytes (a text of newlines only) print as the empty text, which
    // is refused.
    const bool exact = kind == QIB_VTYPE_INT || (kind == QIB_VTYPE_OPAQUE && v.v.o.count > 0) ||
                       (kind == QIB_VTYPE_STRING && plain_string(v.v.s));
    if (exact) {
        // The printer quotes strings only; opaque and integer texts are
        // the same with or without.
        qib_value_t back{};
        if (val_str_to_value(kind, printed, STG_AREA_HEAP, &back) != 0)
            fail("a printed value does not parse", text);
        int equal = 0;
        if (val_eq_value(&v, &back, &equal) != 0 || equal != 1)
            fail("a printed value parses to another", text);
        val_free_value(&back);
    }
    qib_value_t copied{};
    if (val_copy_value(&v, STG_AREA_HEAP, &copied) != 0) fail("copy", text);
    // A copy is equal to its source (a NaN equals nothing).
    if (val_quickcmp_value(&v, &copied) != 1 && kind != QIB_VTYPE_REAL)
        fail("a copy differs", text);
    val_free_value(&copied);
    stg_free(printed);
    // A parsed string is a heap block whatever the area.
    if (kind == QIB_VTYPE_STRING) val_free_value(&v);
    stg_delete_area(&area);
}

void check_hex(const std::string& text) {
    const int length = static_cast<int>(text.size());
    // Exactly the room the reader is promised, on the heap: the sanitizer
    // sees a byte past it.
    std::vector<tbs_byte_t> bytes(static_cast<std::size_t>((length + 1) / 2));
    std::uint32_t count = 0xdeadbeef;
    const tbs_status_t st = val_convert_opaque(text.c_str(), length, bytes.data(), &count);
    if (st != 0) return;
    if (count > bytes.size()) fail("more bytes than room", text);
    // The value parser reads the same text to the same bytes.
    qib_value_t v{};
    if (val_str_to_value(QIB_VTYPE_OPAQUE, text.c_str(), STG_AREA_HEAP, &v) != 0) return;
    if (v.v.o.count != count || (count > 0 && std::memcmp(v.v.o.bytes, bytes.data(), count) != 0))
        fail("the hex reader and the value parser disagree", text);
    val_free_value(&v);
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
    if (size < 1 || size > 4096) return 0;
    const qib_vtype_t kind = 1 + data[0] % 5;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    check_value(kind, text);
    check_hex(text);
    return 0;
}

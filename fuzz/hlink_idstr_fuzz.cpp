// The short hyperlink id reader, which reads what clients send without a
// database.  It never reads past the text's end nor writes past the type
// name's buffer, and keeps its contract:
//   - a text that reads has a type name of 1 to 255 bytes without "@",
//     equal to the text before its first "@";
//   - the dbid is the unsigned 32-bit number the digits after that "@"
//     spell, and a longer number does not read.
//
// Input: the text (up to its first NUL).
// fuzz-libs: qib
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qib/hlink.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "contract broken: %s: \"%s\"\n", what, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string s = text.c_str();  // up to the first NUL
    // The name's buffer exactly as large as the reader may use.
    char* name = static_cast<char*>(std::malloc(HLINK_TYPE_NAME_MAX + 1));
    tbs_dbid_t dbid = 0;
    const bool ok = hlink_parse_short_idstr(s.c_str(), name, &dbid);
    const std::size_t at = s.find('@');
    if (ok) {
        if (at == std::string::npos || at == 0 || at > HLINK_TYPE_NAME_MAX)
            fail("name outside 1..255 bytes", s);
        if (s.compare(0, at, name) != 0 || std::strlen(name) != at) fail("name differs", s);
        std::uint64_t v = 0;
        std::size_t i = at + 1;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
            if (v > 0xffffffffULL) fail("a number past 32 bits read", s);
        }
        if (i == at + 1) fail("no digits read", s);
        if (v != dbid) fail("dbid differs from its digits", s);
    } else if (at != std::string::npos && at > 0 && at <= HLINK_TYPE_NAME_MAX) {
        // Refused with a good name: the number must be missing or too long.
        std::uint64_t v = 0;
        std::size_t i = at + 1;
        bool over = false;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
            if (v > 0xffffffffULL) over = true;
        }
        if (i != at + 1 && !over) fail("a good id refused", s);
    }
    std::free(name);
    return 0;
}

// The derived-object path-name decoder, which reads what clients send
// before any database call.  It never reads past the text's end and keeps
// its contract:
//   - a text that decodes has the suffix "@@" at the name length, and no
//     later "@@" starts;
//   - after that suffix the text holds no "/", and its part after the last
//     "." is a number from 1 to 4294967295;
//   - a text of that form made of a plain decimal number is never refused.
//
// Input: the text (up to its first NUL).
// fuzz-libs: qib
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ks/imsg.h"
#include "own_hostdata.h"
#include "qib/do.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "contract broken: %s: \"%s\"\n", what, text.c_str());
    std::abort();
}

// A plain decimal number from 1 to 4294967295.
bool decimal_dbid(const std::string& digits) {
    if (digits.empty() || digits.size() > 10 || digits[0] == '0') return false;
    std::uint64_t v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v <= 0xffffffffULL;
}

}  // namespace

// The suffix is asked of the workstation, which looks for the host data
// directory: one of the target's own, the messages printed nowhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    imsg_append_proc_t procs[IMSG_TYPE_COUNT];
    for (auto& p : procs) p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, nullptr);
    fuzz_support::use_own_hostdata("do_pname_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string s = text.c_str();  // up to the first NUL
    int len = 77;
    const tbs_status_t st = do_lookup_idstr(nullptr, s.c_str(), nullptr, &len);
    const std::size_t last = s.rfind("@@");
    if (st == 0) {
        if (last == std::string::npos || len < 0 || static_cast<std::size_t>(len) != last)
            fail("name length is not the last suffix", s);
        const std::string rest = s.substr(last + 2);
        if (rest.find('/') != std::string::npos) fail("a \"/\" after the suffix", s);
        if (rest.rfind('.') == std::string::npos) fail("no dot after the suffix", s);
    } else {
        if (len != -1) fail("refused with a name length", s);
        if (last != std::string::npos) {
            const std::string rest = s.substr(last + 2);
            const std::size_t dot = rest.rfind('.');
            if (rest.find('/') == std::string::npos && dot != std::string::npos &&
                decimal_dbid(rest.substr(dot + 1)))
                fail("a good path name refused", s);
        }
    }
    return 0;
}

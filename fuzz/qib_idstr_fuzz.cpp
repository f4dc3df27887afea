// The text steps of version id strings, branch path names and event ids,
// which read what clients send without a database: the split of a version
// id string into branch part and leaf, the reading of a leaf as a version
// number, the walk over a branch path's components and the reading of an
// event id string.  None reads or writes outside what it is given, and
// each keeps its contract:
//   - a split that succeeds gives a non-empty leaf and parts that fit their
//     buffers; a leaf split at a plain "/" holds no "/";
//   - a leaf of one to nine plain digits is the number it spells;
//   - the walker moves forward, ends, and hands out components without "/"
//     that fit its buffer;
//   - an event id that reads names a 32-bit dbid equal to its digits.
//
// Input: byte 0 the size of the walker's component buffer (1 to 256), the
// rest the text.
// fuzz-libs: qib
// fuzz-src: lib/qib
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "elem/elem_internal.h"
#include "own_hostdata.h"
#include "ks/imsg.h"
#include "qib/branch.h"
#include "qib/event.h"
#include "tbs/status.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "contract broken: %s: \"%s\"\n", what, text.c_str());
    std::abort();
}

void check_split(const std::string& text) {
    using namespace elem_internal;
    if (text.empty()) return;  // refused before the split
    std::vector<char> branch(IDSTR_PART_SIZE), leaf(IDSTR_PART_SIZE);
    const split_result r = split_idstr(text.c_str(), branch.data(), leaf.data());
    if (r != split_result::ok) return;
    const std::size_t bn = strnlen(branch.data(), branch.size());
    const std::size_t ln = strnlen(leaf.data(), leaf.size());
    if (bn >= branch.size() || ln >= leaf.size()) fail("split part unterminated", text);
    if (ln == 0) fail("split gave an empty leaf", text);
    if (text.back() != '}' && std::memchr(leaf.data(), '/', ln) != nullptr)
        fail("plain split left a / in the leaf", text);

    std::uint32_t number = 0;
    const bool is_number = leaf_version_number(leaf.data(), &number);
    if (ln <= 9 && std::strspn(leaf.data(), "0123456789") == ln) {
        if (!is_number || number != std::strtoul(leaf.data(), nullptr, 10))
            fail("plain digits are not their number", text);
    }
}

void check_walk(const std::string& text, int size) {
    std::vector<char> comp(static_cast<std::size_t>(size));
    int pos = 0;
    // Each step consumes at least one byte or ends the text.
    for (std::size_t steps = 0; steps <= text.size() + 1; ++steps) {
        const int before = pos;
        const tbs_status_t st = branch_pname_next_brname(text.c_str(), &pos, size, comp.data());
        if (st != TBS_STATUS_OK) return;
        const std::size_t n = strnlen(comp.data(), comp.size());
        if (n >= comp.size()) fail("component unterminated", text);
        if (std::memchr(comp.data(), '/', n) != nullptr) fail("component holds a /", text);
        if (pos < before || static_cast<std::size_t>(pos) > text.size())
            fail("walker position out of the text", text);
        if (n == 0) return;  // the text is exhausted
        if (pos == before) fail("walker stood still", text);
    }
    fail("walker did not end", text);
}

void check_event_id(const std::string& text) {
    tbs_dbid_t dbid = 7;
    const event_idstr_read r = event_read_idstr(text.c_str(), &dbid);
    if (r != event_idstr_read::number) {
        if (dbid != 0) fail("an event id that does not read left a dbid", text);
        return;
    }
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '+' || *p == '-') ++p;
    std::uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        if (v > 0xffffffffULL) fail("an event id above 32 bits read as a dbid", text);
    }
    if (v != dbid) fail("an event id read as another dbid", text);
}

}  // namespace

// The steps report too-long parts as internal errors: printed nowhere, and
// logged into a host data directory of the target's own (a fuzzing host
// need not have one).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    imsg_append_proc_t procs[IMSG_TYPE_COUNT];
    for (auto& p : procs) p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, nullptr);
    fuzz_support::use_own_hostdata("qib_idstr_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int buf = 1 + data[0];
    // The texts arrive NUL-terminated: cut at the first NUL.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, std::strlen(text.c_str()));
    check_split(text);
    check_walk(text, buf);
    check_event_id(text);
    return 0;
}

// The query parser and the split of a version id string on arbitrary text,
// in the C.UTF-8 and the C locale (byte 0 chooses).  Neither reads or
// writes outside what it is given, nothing leaks, and the contract holds:
//   - a parse that succeeds gives a tree whose every node names a row of
//     the operator table with an argument count within the row's bounds,
//     child nodes under the logical rows and texts under the others, no
//     deeper than the nesting bound; a failed parse leaves no record;
//   - a split that succeeds gives two terminated parts that fit their
//     buffers and together are no longer than the text.
//
// Input: byte 0 the locale (even: C.UTF-8, odd: C), the rest the text.
// fuzz-libs: qib
// fuzz-src: lib/qib
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "own_hostdata.h"
#include "query/query_internal.h"
#include "tbs/status.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "contract broken: %s: \"%s\"\n", what, text.c_str());
    std::abort();
}

// The node's depth in logical levels; checks its row and arguments.
int check_node(const query_node* n, const std::string& text) {
    if (n == nullptr) fail("null node", text);
    if (n->op < 1 || n->op >= QUERY_OP_COUNT) fail("node row out of the table", text);
    const query_op_row& row = query_op_info[n->op];
    if (n->argc < row.min_args || n->argc > row.max_args) fail("argument count out of bounds", text);
    int depth = 0;
    for (int i = 0; i < row.max_args; ++i) {
        if (i >= n->argc) {
            if (n->args[i] != nullptr) fail("slot past the arguments is set", text);
            continue;
        }
        if (n->args[i] == nullptr) fail("missing argument", text);
        if (row.logical != 0) {
            const int d = check_node(static_cast<const query_node*>(n->args[i]), text);
            if (d > depth) depth = d;
        } else if (std::strlen(static_cast<const char*>(n->args[i])) > text.size()) {
            fail("argument longer than the text", text);
        }
    }
    return row.logical != 0 ? depth + 1 : 0;
}

void check_parse(const std::string& text) {
    query_pinfo* p = nullptr;
    const tbs_status_t st = query_parse(text.c_str(), &p);
    if (st != TBS_STATUS_OK) {
        if (p != nullptr) fail("failed parse left a record", text);
        if (st != TBS_ST_ERROR && st != TBS_ST_ENOMEM) fail("unexpected status", text);
        return;
    }
    if (p == nullptr || p->root == nullptr) fail("parse gave no tree", text);
    if (p->error != 0) fail("parse succeeded with its error flag set", text);
    if (check_node(p->root, text) > QUERY_MAX_NESTING) fail("tree deeper than the bound", text);
    if (query_free(&p) != TBS_STATUS_OK || p != nullptr) fail("free did not clear", text);
}

void check_split(const std::string& text) {
    const std::size_t size = text.size() + 1;
    std::vector<char> branch(size), leaf(size);
    const tbs_status_t st = query_strip_query(text.c_str(), static_cast<int>(size), branch.data(),
                                              static_cast<int>(size), leaf.data());
    if (st != TBS_STATUS_OK) {
        if (!text.empty()) fail("split of a text into buffers its size failed", text);
        return;
    }
    const std::size_t bn = strnlen(branch.data(), size), ln = strnlen(leaf.data(), size);
    if (bn >= size || ln >= size) fail("split part unterminated", text);
    if (bn + ln > text.size()) fail("split parts longer than the text", text);
    // Buffers one byte short of the parts must be refused.
    if (ln > 0) {
        std::vector<char> small(ln);
        if (query_strip_query(text.c_str(), static_cast<int>(size), branch.data(),
                              static_cast<int>(ln), small.data()) != TBS_ST_ENAMETOOLONG)
            fail("leaf buffer too small accepted", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    imsg_append_proc_t procs[IMSG_TYPE_COUNT];
    for (auto& p : procs) p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_TYPE_COUNT, nullptr);
    fuzz_support::use_own_hostdata("query_parse_fuzz");
    // The scanner writes stray characters to standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::setlocale(LC_ALL, (data[0] & 1) != 0 ? "C" : "C.UTF-8");
    // The texts arrive NUL-terminated: cut at the first NUL.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, std::strlen(text.c_str()));
    check_parse(text);
    check_split(text);
    return 0;
}

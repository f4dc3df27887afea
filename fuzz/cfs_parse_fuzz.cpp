// The configuration-specification compiler: no source text crashes the
// parser or makes it read outside what it is given; what parses compiles to
// bytes that load back to the same rules and the same bytes; and no
// compiled file crashes the loader, whose every accepted file is exactly
// what the compiler would write for its rules.
//
// Input: byte 0 even, the rest is a source text (its first line, when it is
// a comment, also serves as a pathname to select a rule for); byte 0 odd,
// the rest is a compiled file.
// fuzz-libs: cfs
// fuzz-src: platform/cfs
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "cfs/cfs.h"
#include "cfs_spec.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "contract broken: %s\n", what);
    std::abort();
}

// Each rule's fields, with its texts and pathnames, one string per rule.
std::vector<std::string> rules_of(cfs_spec_h h, bool scopes) {
    std::vector<std::string> out;
    cfs_cursor_h c = nullptr;
    const cfs_rule_t* r = nullptr;
    while ((scopes ? cfs_next_scope_rule(h, &c, &r) : cfs_next_rule(h, &c, &r)) == 0 &&
           r != nullptr) {
        std::string s = std::to_string(r->kind) + "/" + std::to_string(r->position) + "/" +
                        std::to_string(r->line) + "/" + std::to_string(r->sel_kind) + "/" +
                        std::to_string(r->version);
        for (const char* t : {r->pattern, r->branch, r->label})
            s += std::string("|") + (t ? t : "");
        void* data = nullptr;
        for (list_node* n = list_next(r->pnames, nullptr, &data); n != nullptr;
             n = list_next(r->pnames, n, &data))
            s += std::string("<") + static_cast<const char*>(data);
        if (scopes && r->kind != CFS_RULE_LOAD) fail("a scope walk gave another rule");
        out.push_back(std::move(s));
    }
    cfs_cursor_close(&c);
    return out;
}

void check_source(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    cfs_error_t err;
    cfs_spec_h h = nullptr;
    const tbs_status_t st = cfs_parse_text(text, size, nullptr, nullptr, &h, &err);
    if (st != 0) {
        if (h != nullptr || st != CFS_ST_SPEC_ERROR) fail("a refused source");
        if (err.line < 1 || std::memchr(err.reason, '\0', sizeof err.reason) == nullptr ||
            err.reason[0] == '\0')
            fail("an error without its line or reason");
        return;
    }
    const std::vector<std::uint8_t> bytes = cfs_detail::encode(*cfs_detail::data_of(h));
    cfs_detail::spec_data back;
    std::string why;
    if (cfs_detail::decode(bytes.data(), bytes.size(), back, &why) != 0) fail(why.c_str());
    if (cfs_detail::encode(back) != bytes) fail("compiled bytes differ after a load");
    cfs_spec_h again =
        cfs_detail::make_handle(std::make_shared<cfs_detail::spec_data>(std::move(back)));
    if (rules_of(again, false) != rules_of(h, false)) fail("rules differ after a load");
    (void)rules_of(h, true);
    if (size > 1 && text[0] == '#') {
        const char* nl = static_cast<const char*>(std::memchr(text, '\n', size));
        const std::string pname(text + 1, nl != nullptr ? nl : text + size);
        if (pname.find('\0') == std::string::npos) {
            const cfs_rule_t* r = cfs_select_rule(h, pname.c_str());
            if (r != nullptr && r->kind == CFS_RULE_LOAD) fail("a load rule selected");
        }
    }
    cfs_free(&again);
    cfs_free(&h);
}

void check_compiled(const std::uint8_t* data, std::size_t size, bool reseal) {
    std::vector<std::uint8_t> sealed;
    if (reseal && size >= 4) {
        sealed.assign(data, data + size);
        const auto crc = static_cast<std::uint32_t>(::crc32(0L, data, static_cast<uInt>(size - 4)));
        for (int i = 0; i < 4; ++i)
            sealed[size - 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        data = sealed.data();
    }
    cfs_detail::spec_data s;
    std::string why;
    if (cfs_detail::decode(data, size, s, &why) != 0) {
        if (why.empty()) fail("a refusal without its reason");
        return;
    }
    if (cfs_detail::encode(s) != std::vector<std::uint8_t>(data, data + size))
        fail("an accepted file is not what its rules compile to");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if ((data[0] & 1) == 0)
        check_source(data + 1, size - 1);
    else
        check_compiled(data + 1, size - 1, (data[0] & 2) != 0);
    return 0;
}

// Inside the compiler: the rules of a specification, their checks (shared
// by the parser and the loader, so a loaded file holds only what a source
// could have said) and the compiled file's bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cfs/cfs.h"

namespace cfs_detail {

struct rule_data {
    cfs_rule_t pub{};
    std::string pattern;  // element rules
    std::string word;     // branch (latest, version) or label
    std::vector<std::string> pnames;
    std::string compiled;  // the pattern as wild_match takes it
    rule_data() = default;
    rule_data(const rule_data&) = delete;
    rule_data& operator=(const rule_data&) = delete;
    ~rule_data() { list_destroy(pub.pnames); }
};

struct spec_data {
    tbs_uuid_t uuid{};
    std::vector<std::unique_ptr<rule_data>> rules;
};

// Checks a rule's texts and, when sound, fills its public record (the
// position is the rule's index).  An empty result; else the reason.
std::string seal_rule(rule_data& r, std::int32_t position);
// The reason a second default rule is refused, or empty.
std::string check_one_default(const spec_data& s);

// The checks of single texts: an empty result, else the reason.
std::string check_pattern(const std::string& text, std::string* compiled);
std::string check_branch(const std::string& text);
std::string check_label(const std::string& text);
std::string check_pname(const std::string& text);

// The compiled file's bytes and their reading back.  decode gives 0 with
// the rules, or a status with the reason.
std::vector<std::uint8_t> encode(const spec_data& s);
tbs_status_t decode(const std::uint8_t* bytes, std::size_t size, spec_data& s, std::string* reason);

// The bytes of a regular file, at most limit + 1 of them (so a file over
// the limit shows), opened without waiting on a pipe: 0, else an errno.
int read_whole(const char* pname, std::size_t limit, std::string* out);

// A handle over rules built elsewhere (takes them).
cfs_spec_h make_handle(std::shared_ptr<spec_data> data);
const spec_data* data_of(cfs_spec_h spec);

}  // namespace cfs_detail

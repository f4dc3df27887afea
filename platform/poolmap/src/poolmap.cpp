// The pool-map library.
#include "poolmap/poolmap.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tbs/status.h"

namespace {

// Parses comma-separated mount options into two parallel tables and rewrites paths by them:
// sources[i] always pairs with targets[i]. Parsing checks and collects all mappings as views into
// the option string, then copies them into the caller's area, so the tables last as long as that
// area. Translation picks the longest matching source and puts its target in place of that prefix.
// Nothing is kept between calls.
constexpr std::string_view option_name = "poolmap=";

// Stops at one character, so "/" stays "/" while "tank//" becomes "tank".
std::string_view trim_slashes(std::string_view s) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return s;
}

bool copy_into(stg_area area, std::string_view text, poolmap_entry_t* e) {
    const auto n = static_cast<std::uint32_t>(text.size());
    auto* p = static_cast<char*>(stg_alloc(area, n + 1));
    if (p == nullptr) return false;
    std::memcpy(p, text.data(), n);
    // The text is a slice of the option string with no terminator of its own, and translation
    // later runs strlen on the copy.
    p[n] = '\0';
    *e = {p, n, n + 1};
    return true;
}

// The index of the longest source that equals path or is a whole-component
// prefix of it; -1 when none applies.
int best_match(std::string_view path, std::int32_t count, const poolmap_entry_t* sources) {
    int best = -1;
    std::size_t best_len = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        if (sources[i].path == nullptr) continue;
        const std::string_view src(sources[i].path, std::strlen(sources[i].path));
        if (src.empty() || src.size() > path.size() || path.compare(0, src.size(), src) != 0)
            continue;
        // Matches end at a component boundary: "tank/a" applies to "tank/a/b" but not to
        // "tank/ab".
        if (path.size() != src.size() && path[src.size()] != '/') continue;
        // The strict comparison lets the first of two equal sources win.
        if (best < 0 || src.size() > best_len) {
            best = i;
            best_len = src.size();
        }
    }
    return best;
}

tbs_status_t translate(const char* path, std::int32_t count, const poolmap_entry_t* sources,
                       const poolmap_entry_t* targets, std::size_t size, char* buf) {
    if (path == nullptr || buf == nullptr || size == 0) return TBS_ST_EINVAL;
    // An empty buffer with an OK status tells the caller that no mapping applied; a result that is
    // too long leaves it empty too.
    buf[0] = '\0';
    if (count <= 0 || sources == nullptr || targets == nullptr) return TBS_STATUS_OK;
    const std::string_view p(path);
    const int i = best_match(p, count, sources);
    if (i < 0 || targets[i].path == nullptr) return TBS_STATUS_OK;
    const std::size_t src_len = std::strlen(sources[i].path);
    std::string out(targets[i].path);
    // With source "tank/a" and target "/mnt/x", "tank/a/b" keeps "/b" and becomes "/mnt/x/b"; an
    // exact match appends nothing.
    out.append(p.substr(src_len));
    // The terminator counts: a result of 8 characters needs a size of 9.
    if (out.size() + 1 > size) return TBS_ST_ENAMETOOLONG;
    std::memcpy(buf, out.c_str(), out.size() + 1);
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t poolmap_crack_mntopts(const char* options, stg_area area, std::int32_t* count,
                                   poolmap_entry_t** sources, poolmap_entry_t** targets) {
    *count = 0;
    *sources = nullptr;
    *targets = nullptr;
    if (options == nullptr) return TBS_STATUS_OK;
    std::vector<std::pair<std::string_view, std::string_view>> maps;
    std::string_view rest(options);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view opt = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (opt.compare(0, option_name.size(), option_name) != 0) continue;
        opt.remove_prefix(option_name.size());
        // The first colon splits the pair, so a source cannot contain one; a second colon lands in
        // the target and is refused below.
        const std::size_t colon = opt.find(':');
        if (colon == std::string_view::npos) return TBS_ST_EINVAL;
        const std::string_view src = trim_slashes(opt.substr(0, colon));
        const std::string_view dst = trim_slashes(opt.substr(colon + 1));
        // Sources are relative and targets absolute: "tank/a:/mnt/a" passes, "/tank:/mnt" does
        // not.
        if (src.empty() || src.front() == '/' || dst.empty() || dst.front() != '/' ||
            dst.find(':') != std::string_view::npos)
            return TBS_ST_EINVAL;
        if (static_cast<std::int32_t>(maps.size()) >= POOLMAP_MAX_ENTRIES) return TBS_ST_EINVAL;
        maps.emplace_back(src, dst);
    }
    if (maps.empty()) return TBS_STATUS_OK;
    const auto n = static_cast<std::uint32_t>(maps.size());
    auto* src_tab = static_cast<poolmap_entry_t*>(stg_alloc(area, n * sizeof(poolmap_entry_t)));
    auto* dst_tab = static_cast<poolmap_entry_t*>(stg_alloc(area, n * sizeof(poolmap_entry_t)));
    // The outputs are set only after every copy succeeds, so a failure leaves them at zero and
    // null; what was already allocated stays with the area.
    if (src_tab == nullptr || dst_tab == nullptr) return TBS_ST_ENOMEM;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!copy_into(area, maps[i].first, &src_tab[i]) ||
            !copy_into(area, maps[i].second, &dst_tab[i]))
            return TBS_ST_ENOMEM;
    }
    *count = static_cast<std::int32_t>(n);
    *sources = src_tab;
    *targets = dst_tab;
    return TBS_STATUS_OK;
}

tbs_status_t poolmap_translate_poolname(const char* pool_path, std::int32_t count,
                                        const poolmap_entry_t* sources,
                                        const poolmap_entry_t* targets, std::size_t size,
                                        char* buf) {
    return translate(pool_path, count, sources, targets, size, buf);
}

tbs_status_t poolmap_translate_pathname(const char* path, std::int32_t count,
                                        const poolmap_entry_t* sources,
                                        const poolmap_entry_t* targets, std::size_t size,
                                        char* buf) {
    return translate(path, count, sources, targets, size, buf);
}

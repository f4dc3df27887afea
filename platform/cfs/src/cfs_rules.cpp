// The rules of a specification: their checks, the handles, the walks and
// the selection of an element's rule.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "cfs_spec.h"
#include "ks/wildcard.h"
#include "tbs/status.h"

// Checks the texts of rules, seals them into their public records, and answers questions about a
// finished specification. The handle and its cursors share ownership of one spec_data, so an open
// cursor keeps the rules alive after the handle is freed. Sealing must come before selection or a
// walk, because it compiles the pattern and sets the pointers that callers read. Selection strips
// the pathname, picks the leaf or the whole of it, and leaves the comparison to wild_match. The
// checks return an empty string for a good text and the reason for a bad one.
struct cfs_spec {
    std::shared_ptr<cfs_detail::spec_data> data;
};

struct cfs_cursor {
    std::shared_ptr<cfs_detail::spec_data> data;
    bool scopes_only;
    std::size_t next;
};

namespace cfs_detail {

namespace {

// Plain ASCII ranges, so the answer does not change with the locale.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// Bytes no text of a rule holds: NUL, line ends and the other controls but
// the tab (a quoted pathname may hold one).
bool has_control(const std::string& text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) return true;
    }
    return false;
}

// Looks at whole components between slashes: "a/../b" is caught at its second one, while "a..b"
// passes.
bool has_dotdot(const std::string& text) {
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, end - at, "..") == 0) return true;
        at = end + 1;
    }
    return false;
}

// A source writes a text bare (no blank or tab, not begun by a quote or
// "#") or between quotes of a kind it does not hold.
bool writable_in_a_source(const std::string& text) {
    // A bare text may hold both kinds of quote further in, since the parser gives them a meaning
    // only at the start of a word. Once a text needs quoting, it must lack at least one kind.
    const bool bare = text.find_first_of(" \t") == std::string::npos && !text.empty() &&
                      text[0] != '"' && text[0] != '\'' && text[0] != '#';
    return bare || text.find('"') == std::string::npos || text.find('\'') == std::string::npos;
}

std::string quoted(const std::string& text) {
    return "\"" + (text.size() > 40 ? text.substr(0, 40) + "..." : text) + "\"";
}

}  // namespace

std::string check_pattern(const std::string& text, std::string* compiled) {
    if (text.empty()) return "empty pattern";
    if (text.size() > CFS_PNAME_MAX) return "pattern longer than 1023 bytes";
    if (has_control(text)) return "control character in the pattern";
    if (has_dotdot(text)) return "\"..\" in the pattern " + quoted(text);
    if (!writable_in_a_source(text)) return "a pattern no source line can hold";
    // wild_compile_pattern is given the buffer's size and its result is taken as a byte count that
    // includes the terminator, hence the n - 1 when the text is copied out below.
    std::string buf(2 * text.size() + 8, '\0');
    const int n = wild_compile_pattern(text.c_str(), buf.size(), buf.data(), nullptr);
    if (n <= 0) return "bad pattern " + quoted(text);
    // Each wildcard multiplies the places a match may try.
    int wild = 0;
    // A wildcard is counted as a byte 1 followed by a byte from 2 to 5. The bound i + 1 < n keeps
    // the look at the second byte inside the compiled text.
    for (int i = 0; i + 1 < n; ++i)
        if (buf[i] == '\x01' && buf[i + 1] >= '\x02' && buf[i + 1] <= '\x05') ++wild;
    if (wild > CFS_PATTERN_WILD_MAX)
        return "more than " + std::to_string(CFS_PATTERN_WILD_MAX) + " wildcards in the pattern";
    // Written only after the checks have passed, so a refused pattern leaves the caller's string
    // as it was. A null pointer asks for the check alone.
    if (compiled != nullptr) *compiled = buf.substr(0, static_cast<std::size_t>(n) - 1);
    return {};
}

std::string check_branch(const std::string& text) {
    if (text.size() > CFS_PNAME_MAX) return "branch longer than 1023 bytes";
    if (text.size() < 2 || text[0] != '/') return "bad branch " + quoted(text) + " (not /name...)";
    std::size_t at = 1;
    // The bound includes the end of the text, so a trailing slash yields an empty last part and is
    // refused. "/main/rel1" is read as main at 1 and rel1 at 6.
    while (at <= text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return "bad branch " + quoted(text);
        for (const char c : part)
            if (!is_name_char(c)) return "bad branch " + quoted(text);
        at = end + 1;
    }
    return {};
}

std::string check_label(const std::string& text) {
    if (text.size() > CFS_LABEL_MAX) return "label longer than 255 bytes";
    // The NUL stands in for the first letter of an empty label and makes it fail, as the loop
    // below has nothing to look at. Digits, "-" and "." are good only after the first character.
    const char first = text.empty() ? '\0' : text[0];
    bool ok = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_';
    for (const char c : text) ok = ok && is_name_char(c);
    return ok ? std::string() : "bad label " + quoted(text);
}

std::string check_pname(const std::string& text) {
    if (text.empty()) return "empty pathname";
    if (text.size() > CFS_PNAME_MAX) return "pathname longer than 1023 bytes";
    if (has_control(text)) return "control character in the pathname";
    if (has_dotdot(text)) return "\"..\" in the pathname " + quoted(text);
    if (!writable_in_a_source(text)) return "a pathname no source line can hold";
    return {};
}

// Works in two stages: the checks come first and return early, then the public record is filled.
// After success the strings of r must not be changed, since the record points into them.
std::string seal_rule(rule_data& r, std::int32_t position) {
    cfs_rule_t& p = r.pub;
    std::string why;
    const bool element = p.kind == CFS_RULE_ELEMENT;
    if (p.kind == CFS_RULE_LOAD) {
        // Fields that mean nothing for the kind must be empty, here and in the selection branch,
        // so a rule cannot carry data that its kind would hide.
        if (p.sel_kind != CFS_SEL_NONE || !r.pattern.empty() || !r.word.empty() || p.version != 0)
            return "load rule with a selector";
        if (r.pnames.empty()) return "load rule without a pathname";
        for (const std::string& pn : r.pnames)
            if (!(why = check_pname(pn)).empty()) return why;
    } else if (element || p.kind == CFS_RULE_DEFAULT) {
        if (!r.pnames.empty()) return "selection rule with pathnames";
        // Also fills r.compiled, which cfs_select_rule matches with later.
        if (element && !(why = check_pattern(r.pattern, &r.compiled)).empty()) return why;
        if (!element && !r.pattern.empty()) return "default rule with a pattern";
        switch (p.sel_kind) {
        case CFS_SEL_LATEST:
        case CFS_SEL_VERSION:
            why = check_branch(r.word);
            if (why.empty() && p.sel_kind == CFS_SEL_LATEST && p.version != 0)
                why = "latest selector with a number";
            // The parser has tested this range already; the test here covers rules that did not
            // come through it.
            if (why.empty() && p.version > 0x7FFFFFFFu) why = "version number too large";
            break;
        case CFS_SEL_LABEL:
            why = check_label(r.word);
            if (why.empty() && p.version != 0) why = "label selector with a number";
            break;
        default: why = "unknown selector";
        }
        if (!why.empty()) return why;
    } else {
        return "unknown rule kind " + std::to_string(p.kind);
    }
    p.position = position;
    // Borrowed pointers: fields that do not apply to the kind are null, the others live as long as
    // the rule.
    p.pattern = element ? r.pattern.c_str() : nullptr;
    p.branch =
        p.sel_kind == CFS_SEL_LATEST || p.sel_kind == CFS_SEL_VERSION ? r.word.c_str() : nullptr;
    p.label = p.sel_kind == CFS_SEL_LABEL ? r.word.c_str() : nullptr;
    // The old list is released first, so sealing a rule again does not leak it.
    list_destroy(p.pnames);
    p.pnames = nullptr;
    if (p.kind == CFS_RULE_LOAD) {
        p.pnames = list_create(STG_AREA_HEAP, 0);
        for (std::string& pn : r.pnames) list_append(p.pnames, pn.data());
    }
    return {};
}

std::string check_one_default(const spec_data& s) {
    // The line number doubles as the mark that a default rule was found, which relies on lines
    // counted from 1, as the parser does.
    std::int32_t first = 0;
    for (const auto& r : s.rules) {
        if (r->pub.kind != CFS_RULE_DEFAULT) continue;
        if (first != 0)
            return "a second default rule (the first is on line " + std::to_string(first) + ")";
        first = r->pub.line;
    }
    return {};
}

cfs_spec_h make_handle(std::shared_ptr<spec_data> data) {
    // The caller owns the handle and gives it back through cfs_free.
    return new cfs_spec{std::move(data)};
}

const spec_data* data_of(cfs_spec_h spec) {
    return spec != nullptr ? spec->data.get() : nullptr;
}

}  // namespace cfs_detail

namespace {

tbs_status_t next(cfs_spec_h spec, cfs_cursor_h* cursor, const cfs_rule_t** rule,
                  bool scopes_only) {
    // A null *cursor starts a walk and the call creates the cursor. The end is not an error: the
    // status is OK with *rule null, and further calls say the same until the cursor is closed.
    if (rule != nullptr) *rule = nullptr;
    if (spec == nullptr || cursor == nullptr || rule == nullptr) return TBS_ST_EINVAL;
    if (*cursor == nullptr) {
        *cursor = new cfs_cursor{spec->data, scopes_only, 0};
    } else if ((*cursor)->data != spec->data || (*cursor)->scopes_only != scopes_only) {
        return TBS_ST_EINVAL;  // another walk's cursor
    }
    cfs_cursor& c = **cursor;
    const auto& rules = c.data->rules;
    while (c.next < rules.size()) {
        // The index moves on before the kind is tested, so rules passed over in a scope walk are
        // not looked at again.
        const cfs_rule_t& r = rules[c.next++]->pub;
        if (!scopes_only || r.kind == CFS_RULE_LOAD) {
            *rule = &r;
            break;
        }
    }
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t cfs_next_rule(cfs_spec_h spec, cfs_cursor_h* cursor, const cfs_rule_t** rule) {
    return next(spec, cursor, rule, false);
}

tbs_status_t cfs_next_scope_rule(cfs_spec_h spec, cfs_cursor_h* cursor, const cfs_rule_t** rule) {
    return next(spec, cursor, rule, true);
}

void cfs_cursor_close(cfs_cursor_h* cursor) {
    if (cursor == nullptr) return;
    delete *cursor;
    *cursor = nullptr;
}

void cfs_free(cfs_spec_h* spec) {
    if (spec == nullptr) return;
    // Drops this handle's share only; rules that an open cursor still holds remain.
    delete *spec;
    *spec = nullptr;
}

const tbs_uuid_t* cfs_view_uuid(cfs_spec_h spec) {
    return spec != nullptr ? &spec->data->uuid : nullptr;
}

std::int32_t cfs_rule_count(cfs_spec_h spec) {
    return spec != nullptr ? static_cast<std::int32_t>(spec->data->rules.size()) : 0;
}

namespace {

// wild_match takes a final "..." for directories only; here it stands for
// the directory and everything below it.
int match_subject(std::string_view compiled, const std::string& subject) {
    constexpr std::string_view dots = "\x01\x05";
    // Without a final "..." one whole match decides.
    if (compiled.size() < dots.size() || compiled.substr(compiled.size() - dots.size()) != dots)
        return wild_match(std::string(compiled).c_str(), subject.c_str(), 1);
    compiled.remove_suffix(dots.size());
    while (!compiled.empty() && compiled.back() == '/') compiled.remove_suffix(1);
    // Nothing is left when the pattern was just "..." or "/...", which matches any subject.
    if (compiled.empty()) return 1;
    // The directory itself, or anything below it: one match each, where a
    // try of every leading part of the pathname would cost its length times
    // a match.
    const std::string head(compiled);
    if (wild_match(head.c_str(), subject.c_str(), 1)) return 1;
    const std::string below = head + "/" + std::string(dots) + "/\x01\x02";
    return wild_match(below.c_str(), subject.c_str(), 1);
}

int match_compiled(const std::string& pattern, const char* compiled, const char* pname) {
    while (*pname == '/') ++pname;
    // A pattern without a slash is held against the last component alone: a.c matches src/lib/a.c,
    // but lib/a.c does not, as it is compared with the whole pathname.
    if (pattern.find('/') == std::string::npos) {
        const char* leaf = std::strrchr(pname, '/');
        return match_subject(compiled, leaf != nullptr ? leaf + 1 : pname);
    }
    // The pattern's own leading "/" goes the way of the pathname's.
    while (*compiled == '/') ++compiled;
    return match_subject(compiled, pname);
}

}  // namespace

int cfs_pattern_match(const char* pattern, const char* pname) {
    // A bad argument or pattern gives 0, the same as no match; check_pattern tells the two apart.
    if (pattern == nullptr || pname == nullptr || std::strlen(pname) > CFS_PNAME_MAX) return 0;
    std::string compiled;
    if (!cfs_detail::check_pattern(pattern, &compiled).empty()) return 0;
    return match_compiled(pattern, compiled.c_str(), pname);
}

const cfs_rule_t* cfs_select_rule(cfs_spec_h spec, const char* pname) {
    if (spec == nullptr || pname == nullptr || std::strlen(pname) > CFS_PNAME_MAX) return nullptr;
    const cfs_rule_t* fallback = nullptr;
    for (const auto& r : spec->data->rules) {
        if (r->pub.kind == CFS_RULE_DEFAULT) fallback = &r->pub;
        if (r->pub.kind == CFS_RULE_ELEMENT &&
            match_compiled(r->pattern, r->compiled.c_str(), pname))
            return &r->pub;
    }
    return fallback;
}

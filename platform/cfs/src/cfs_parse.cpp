// The parser of the specification language (platform/cfs/README.md): one
// rule per line, words split at blanks and tabs, quoted words, comments.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cfs_spec.h"
#include "tbs/status.h"

namespace {

using cfs_detail::rule_data;
using cfs_detail::spec_data;

// Turns the text of a specification into sealed rules behind a handle, or into one failure with
// its line. cfs_parse reads the file and hands its bytes to cfs_parse_text, which runs parse_lines
// over a fresh spec_data. Each line is split into words, rule_of builds an unsealed rule from
// them, and cfs_detail::seal_rule checks its texts before it joins the list. The first failure
// ends the parse: the half-filled data is dropped, the caller's handle stays null, and tell
// reports the reason. An empty reason string means success throughout.
struct failure {
    std::int32_t line;
    std::string reason;
};

// Splits a line into words; false with the reason for an unclosed quote or
// text run on after a closing one.  A word that begins with "#" begins the
// comment that ends the line.
bool split(std::string_view line, std::vector<std::string>& words, std::string& why) {
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size() || line[i] == '#') return true;
        const char q = line[i];
        if (q == '"' || q == '\'') {
            // There are no escapes: the word runs to the next quote of the same kind, so the other
            // kind may stand inside it. For "a b" at i = 0, end is 4, the word is a b and the scan
            // goes on at 5. A pair of quotes with nothing between gives an empty word.
            const std::size_t end = line.find(q, i + 1);
            if (end == std::string_view::npos) {
                why = std::string("no closing ") + (q == '"' ? "double" : "single") + " quote";
                return false;
            }
            if (end + 1 < line.size() && line[end + 1] != ' ' && line[end + 1] != '\t') {
                why = "text after a closing quote";
                return false;
            }
            words.emplace_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            // Quotes and "#" have a meaning only at the start of a word, so a#b is one word.
            std::size_t end = i;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
            words.emplace_back(line.substr(i, end - i));
            i = end;
        }
    }
}

// Cuts at 40 bytes, so a long word cannot crowd the rest of the reason out of the message.
std::string shown(const std::string& word) {
    return "\"" + (word.size() > 40 ? word.substr(0, 40) + "..." : word) + "\"";
}

// The selector of words[at...] into the rule; empty, or the reason.
std::string selector(const std::vector<std::string>& words, std::size_t at, rule_data& r) {
    if (words.size() < at + 2) return "missing selector (latest, label or version and its word)";
    if (words.size() > at + 2) return "unexpected " + shown(words[at + 2]) + " after the selector";
    const std::string& kw = words[at];
    const std::string& arg = words[at + 1];
    if (kw == "latest") {
        r.pub.sel_kind = CFS_SEL_LATEST;
        r.word = arg;
    } else if (kw == "label") {
        r.pub.sel_kind = CFS_SEL_LABEL;
        r.word = arg;
    } else if (kw == "version") {
        r.pub.sel_kind = CFS_SEL_VERSION;
        // The last slash parts branch from number, as a branch may hold slashes itself:
        // /main/rel/7 gives the branch /main/rel and version 7.
        const std::size_t slash = arg.rfind('/');
        const std::string num = slash == std::string::npos ? "" : arg.substr(slash + 1);
        // At most ten digits reach stoull, so it can neither throw nor overflow. A leading zero is
        // refused but "0" itself is not, which leaves one spelling for each number.
        if (num.empty() || num.size() > 10 || (num.size() > 1 && num[0] == '0') ||
            num.find_first_not_of("0123456789") != std::string::npos)
            return "bad version id " + shown(arg) + " (not <branch>/<number>)";
        const unsigned long long n = std::stoull(num);
        // Ten digits can still exceed the limit: 2147483647 passes and 2147483648 stops here.
        if (n > 0x7FFFFFFFull) return "version number too large in " + shown(arg);
        r.pub.version = static_cast<std::uint32_t>(n);
        // The branch is not checked here. From "/7" it comes out empty, and check_branch refuses
        // it when the rule is sealed.
        r.word = arg.substr(0, slash);
    } else {
        return "unknown selector " + shown(kw) + " (latest, label or version)";
    }
    return {};
}

// The rule of one line's words (none for a blank or comment line).
std::string rule_of(const std::vector<std::string>& words, std::unique_ptr<rule_data>& out) {
    auto r = std::make_unique<rule_data>();
    // The caller must pass at least one word; parse_lines skips lines without one.
    const std::string& kw = words[0];
    std::string why;
    if (kw == "element") {
        r->pub.kind = CFS_RULE_ELEMENT;
        if (words.size() < 2) return "element rule without a pattern";
        r->pattern = words[1];
        why = selector(words, 2, *r);
    } else if (kw == "default") {
        r->pub.kind = CFS_RULE_DEFAULT;
        why = selector(words, 1, *r);
    } else if (kw == "load") {
        r->pub.kind = CFS_RULE_LOAD;
        if (words.size() < 2) return "load rule without a pathname";
        r->pnames.assign(words.begin() + 1, words.end());
    } else {
        return "unknown rule " + shown(kw) + " (element, default or load)";
    }
    // The rule is handed over only when its selector was good, so out stays null on failure.
    if (why.empty()) out = std::move(r);
    return why;
}

bool parse_lines(std::string_view text, spec_data& s, failure& f) {
    std::int32_t line_no = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        ++line_no;
        std::size_t end = text.find('\n', at);
        // A last line without a newline is taken whole, and at then lands past the end and stops
        // the loop. A final newline does not open another, empty line.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Set before the checks, so that whichever of them fails reports this line.
        f.line = line_no;
        if (line.size() > CFS_LINE_MAX) {
            f.reason = "line longer than " + std::to_string(CFS_LINE_MAX) + " bytes";
            return false;
        }
        for (const char c : line) {
            // Where char is signed, bytes from 0x80 up are negative and would pass for controls
            // without the cast. A carriage return that does not end the line is refused here.
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7F) {
                f.reason = u == 0 ? "NUL byte" : "control character " + std::to_string(u);
                return false;
            }
        }
        std::vector<std::string> words;
        if (!split(line, words, f.reason)) return false;
        if (words.empty()) continue;
        std::unique_ptr<rule_data> r;
        f.reason = rule_of(words, r);
        if (!f.reason.empty()) return false;
        // Checked before the push, so the list never outgrows the limit; blank and comment lines
        // do not count.
        if (s.rules.size() >= static_cast<std::size_t>(CFS_RULES_MAX)) {
            f.reason = "more than " + std::to_string(CFS_RULES_MAX) + " rules";
            return false;
        }
        r->pub.line = line_no;
        // The position is the index the rule is about to get. Sealing stores pointers into the
        // rule's own strings, which stay good because the push below moves only the unique_ptr,
        // not the rule.
        f.reason = cfs_detail::seal_rule(*r, static_cast<std::int32_t>(s.rules.size()));
        if (!f.reason.empty()) return false;
        // Read now, since r is null once it has been moved into the list.
        const bool is_default = r->pub.kind == CFS_RULE_DEFAULT;
        s.rules.push_back(std::move(r));
        // The check walks the list, so the new rule must be in it already; it is run only when a
        // default rule was added.
        if (is_default && !(f.reason = cfs_detail::check_one_default(s)).empty()) return false;
    }
    return true;
}

void tell(const char* name, const failure& f, cfs_error_t* err) {
    if (err != nullptr) {
        err->line = f.line;
        std::snprintf(err->reason, sizeof err->reason, "%s", f.reason.c_str());
        return;
    }
    const char* who = name != nullptr ? name : "configuration specification";
    if (f.line > 0)
        std::fprintf(stderr, "%s:%d: %s\n", who, static_cast<int>(f.line), f.reason.c_str());
    else
        std::fprintf(stderr, "%s: %s\n", who, f.reason.c_str());
}

}  // namespace

tbs_status_t cfs_parse_text(const char* text, std::size_t len, const char* name,
                            const tbs_uuid_t* view_uuid, cfs_spec_h* spec, cfs_error_t* err) {
    if (spec != nullptr) *spec = nullptr;
    if (err != nullptr) *err = cfs_error_t{};
    // Null text is accepted with length 0 and gives a specification without rules. The outputs are
    // cleared first, so they hold nothing stale after this return either.
    if (spec == nullptr || (text == nullptr && len != 0)) return TBS_ST_EINVAL;
    failure f{0, {}};
    if (len > CFS_SOURCE_MAX) {
        f.reason = "source larger than " + std::to_string(CFS_SOURCE_MAX) + " bytes";
        tell(name, f, err);
        return CFS_ST_SPEC_ERROR;
    }
    auto data = std::make_shared<spec_data>();
    if (view_uuid != nullptr) data->uuid = *view_uuid;
    if (!parse_lines(std::string_view(text != nullptr ? text : "", len), *data, f)) {
        tell(name, f, err);
        return CFS_ST_SPEC_ERROR;
    }
    *spec = cfs_detail::make_handle(std::move(data));
    return TBS_STATUS_OK;
}

tbs_status_t cfs_parse(const char* pname, const tbs_uuid_t* view_uuid, cfs_spec_h* spec,
                       cfs_error_t* err) {
    if (spec != nullptr) *spec = nullptr;
    if (err != nullptr) *err = cfs_error_t{};
    if (pname == nullptr || spec == nullptr) return TBS_ST_EINVAL;
    std::string text;
    // The read may return one byte more than the limit, and that byte makes cfs_parse_text refuse
    // the source as too large instead of parsing a cut one.
    const int e = cfs_detail::read_whole(pname, CFS_SOURCE_MAX, &text);
    if (e != 0) {
        tell(pname, failure{0, "cannot read: " + std::string(std::strerror(e))}, err);
        return tbs_errno2status(e);
    }
    return cfs_parse_text(text.data(), text.size(), pname, view_uuid, spec, err);
}

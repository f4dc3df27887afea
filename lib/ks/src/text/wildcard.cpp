// Wildcard patterns: the compiler and the matcher.
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <unordered_set>
#include <vector>

#include "text/fileutl_chars.h"
#include "ks/wildcard.h"

namespace {

using fileutl_detail::stepper;

// Turns wildcard text into a compact byte string and matches names against it.
// wild_compile_pattern copies plain characters and writes each wildcard as the byte 0x01 and a
// kind byte, so "*.c" becomes 01 02 '.' 'c' 00. wild_match gives that string to a matcher made for
// the one call, whose match walks pattern and name side by side. At a "*" or "..." it hands over
// to star or dots, which try the rest of the pattern at several places in the name by calling
// match again.
constexpr char EL = '\x01';
constexpr char EL_LITERAL = '\x01';
constexpr char EL_STAR = '\x02';
constexpr char EL_QUESTION = '\x03';
constexpr char EL_SET = '\x04';
constexpr char EL_DOTS = '\x05';

bool dots_component(const char* p) {
    // The tests run left to right and stop at the first mismatch, so a short text is not read past
    // its null. "...." fails on its fourth byte and stays literal.
    return p[0] == '.' && p[1] == '.' && p[2] == '.' && (p[3] == '/' || p[3] == '\0');
}

}  // namespace

// Returns the compiled length including the null, 5 for "*.c", or a WILD_ code on failure.
// *is_pattern becomes 1 only on success and only if a wildcard was written; escapes alone leave it
// 0.
int wild_compile_pattern(const char* pattern, std::size_t size, char* buf, int* is_pattern) {
    stepper st;
    if (is_pattern != nullptr) *is_pattern = 0;
    // Content may use the buffer up to its last five bytes: the terminator
    // and four bytes that stay free.
    const std::size_t cap = size >= 5 ? size - 5 : 0;
    const bool no_room_at_all = size < 5;
    std::size_t o = 0;
    bool flag = false;
    auto emit = [&](const char* bytes, std::size_t n) {
        // With size 16, cap is 11: content fills at most bytes 0 to 10, the null goes to 11 at the
        // latest, and 12 to 15 stay free.
        if (no_room_at_all || o + n > cap) return false;
        std::memcpy(buf + o, bytes, n);
        o += n;
        return true;
    };
    auto emit_el = [&](char kind) {
        const char b[2] = {EL, kind};
        return emit(b, 2);
    };
    // One character as literal bytes; 0x01 doubled.
    auto emit_char = [&](const char* p, int n) {
        if (*p == EL) return emit_el(EL_LITERAL);
        return emit(p, static_cast<std::size_t>(n));
    };

    const char* p = pattern;
    bool component_start = true;
    bool in_set = false;
    while (*p != '\0') {
        if (in_set) {
            if (*p == '[') return WILD_SYNTAX_ERROR;
            if (*p == ']') {
                if (!emit(&EL, 1)) return WILD_NO_ROOM;
                in_set = false;
                ++p;
                continue;
            }
            // Within a set "*", "?" and the backslash are ordinary members, so a backslash cannot
            // escape a "]" there.
            int n = st.char_len(p);
            if (!emit_char(p, n)) return WILD_NO_ROOM;
            p += n;
            continue;
        }
        if (component_start && dots_component(p)) {
            if (!emit_el(EL_DOTS)) return WILD_NO_ROOM;
            flag = true;
            // Leaves p on the "/" or the null that dots_component saw; a "/" then starts the next
            // component.
            p += 3;
            component_start = false;
            continue;
        }
        bool ok = true;
        int n = 1;
        switch (*p) {
        case '\\':
            // The escaped character is copied as a literal, so "\*" compiles to a plain "*". A
            // backslash at the very end stands for itself.
            if (p[1] != '\0') {
                int m = st.char_len(p + 1);
                ok = emit_char(p + 1, m);
                n = 1 + m;
            } else {
                ok = emit(p, 1);
            }
            break;
        case '*':
            ok = emit_el(EL_STAR);
            flag = true;
            break;
        case '?':
            ok = emit_el(EL_QUESTION);
            flag = true;
            break;
        case '[':
            ok = emit_el(EL_SET);
            in_set = true;
            flag = true;
            break;
        case ']': return WILD_SYNTAX_ERROR;
        case '/':
            if (!emit(p, 1)) return WILD_NO_ROOM;
            ++p;
            // Only here is a "..." allowed to begin again; in "a..." the dots are literal.
            component_start = true;
            continue;
        default:
            n = st.char_len(p);
            ok = emit_char(p, n);
            break;
        }
        if (!ok) return WILD_NO_ROOM;
        p += n;
        component_start = false;
    }
    if (in_set) return WILD_SYNTAX_ERROR;
    // Reached with a tiny buffer only when the pattern is empty, as otherwise the first emit has
    // already failed.
    if (no_room_at_all) return WILD_NO_ROOM;
    buf[o++] = '\0';
    if (is_pattern != nullptr) *is_pattern = flag ? 1 : 0;
    return static_cast<int>(o);
}

namespace {

class matcher {
public:
    matcher(bool path_mode, const char* compiled, const char* name)
        : path_(path_mode), p0_(compiled), n0_(name) {
        // With two or more "*" or "..." the tries multiply; the failed ones
        // are remembered so each (pattern, name) place is tried once, and a
        // pattern such as "*a*a*a*a*b" takes time bounded by its length
        // times the name's rather than exponential in its stars.
        int branches = 0;
        // Bytes are checked pair by pair without decoding, so a literal 0x01 followed by a 0x02 is
        // counted too. That can only switch the memory on early, which does not change the result.
        for (const char* q = compiled; q[0] != '\0'; ++q)
            if (q[0] == EL && (q[1] == EL_STAR || q[1] == EL_DOTS)) ++branches;
        memo_ = branches > 1;
    }

    // p and n must point into the strings given to the constructor, since key measures offsets
    // from their starts.
    bool match(const char* p, const char* n) const {
        for (;;) {
            if (*p == '\0') return *n == '\0';
            // With the name used up, "a*" still matches "a", because what is left can match
            // nothing.
            if (*n == '\0') return rest_is_empty(p);
            if (*p == EL) {
                switch (p[1]) {
                case EL_LITERAL:
                    if (*n != EL) return false;
                    p += 2;
                    ++n;
                    continue;
                case EL_STAR: return star(p + 2, n);
                case EL_QUESTION:
                    n += st_.char_len(n);
                    p += 2;
                    continue;
                case EL_SET: {
                    const char* after = nullptr;
                    int len = st_.char_len(n);
                    if (!in_set(p + 2, n, len, &after)) return false;
                    p = after;
                    n += len;
                    continue;
                }
                case EL_DOTS: return dots(p + 2, n);
                default: return false;  // not a compiled pattern
                }
            }
            int m = st_.char_len(p);
            // strncmp stops at the name's null, so a multibyte character in the pattern is not
            // compared past the end of a shorter name.
            if (std::strncmp(p, n, static_cast<std::size_t>(m)) != 0) return false;
            const bool sep = *p == '/';
            p += m;
            n += m;
            if (path_ && sep) {
                while (*p == '/') ++p;
                while (*n == '/') ++n;
                if (*n == '\0' && p[0] == EL && p[1] == EL_STAR) return false;
            }
        }
    }

private:
    // At the end of the name: only "*" and "..." (and "/" in path mode) may
    // remain.
    bool rest_is_empty(const char* p) const {
        while (*p != '\0') {
            if (p[0] == EL && (p[1] == EL_STAR || p[1] == EL_DOTS))
                p += 2;
            else if (path_ && *p == '/')
                ++p;
            else
                return false;
        }
        return true;
    }

    // Failed tries are keyed by their places in the pattern and the name.
    // A run of a "*" or "..." that fails has failed from every place it
    // reached, so each of those places is kept: a later run that reaches
    // one would try only what was tried, and stops there.
    static constexpr std::uint64_t STAR_RUN = std::uint64_t{1} << 63;
    // The two kinds are kept apart because their runs try different places: star moves on by one
    // character and may stop at a slash, dots moves on to the place after a slash.
    static constexpr std::uint64_t DOTS_RUN = std::uint64_t{1} << 62;

    std::uint64_t key(const char* rest, const char* t, std::uint64_t kind = 0) const {
        // Offset 2 in the pattern and 3 in the name give 0x200000003. The kind takes the top two
        // bits, which leaves 30 bits for the pattern's offset and 32 for the name's.
        return kind | (static_cast<std::uint64_t>(rest - p0_) << 32) |
               static_cast<std::uint64_t>(t - n0_);
    }

    bool known_failed(std::uint64_t k) const { return memo_ && failed_.count(k) != 0; }

    bool rest_matches(const char* rest, const char* t) const {
        if (!memo_) return match(rest, t);
        if (known_failed(key(rest, t))) return false;
        if (match(rest, t)) return true;
        // Only failures need keeping, since a success ends the whole match at once.
        failed_.insert(key(rest, t));
        return false;
    }

    // A failed run: every place it reached fails as a start.
    bool run_failed(const char* rest, const std::vector<const char*>& reached,
                    std::uint64_t kind) const {
        if (memo_)
            for (const char* t : reached) failed_.insert(key(rest, t, kind));
        return false;
    }

    bool star(const char* rest, const char* n) const {
        std::vector<const char*> reached;
        for (const char* t = n;; t += st_.char_len(t)) {
            if (known_failed(key(rest, t, STAR_RUN))) break;
            if (memo_) reached.push_back(t);
            if (rest_matches(rest, t)) return true;
            if (*t == '\0') break;
            if (path_ && *t == '/') break;
        }
        return run_failed(rest, reached, STAR_RUN);
    }

    bool dots(const char* rest, const char* n) const {
        while (*rest == '/') ++rest;
        std::vector<const char*> reached;
        if (known_failed(key(rest, n, DOTS_RUN))) return false;
        if (memo_) reached.push_back(n);
        // The zero-level case: ".../b" matches plain "b". On "a/b" this try fails, and the loop
        // succeeds with the text after the slash.
        if (rest_matches(rest, n)) return true;
        for (const char* t = n; *t != '\0'; t += st_.char_len(t)) {
            if (*t != '/') continue;
            if (known_failed(key(rest, t + 1, DOTS_RUN))) break;
            if (memo_) reached.push_back(t + 1);
            if (rest_matches(rest, t + 1)) return true;
        }
        return run_failed(rest, reached, DOTS_RUN);
    }

    // One set item: a character (or the literal 0x01).
    struct item {
        const char* bytes;
        int len;
    };

    bool same(const item& a, const char* c, int len) const {
        return a.len == len && std::memcmp(a.bytes, c, static_cast<std::size_t>(len)) == 0;
    }

    bool in_range(const item& lo, const item& hi, const char* c, int len) const {
        // In a single-byte locale the range is plain byte order, compared unsigned so that bytes
        // above 0x7f sort after the ASCII ones.
        if (!st_.multibyte()) {
            auto v = static_cast<unsigned char>(*c);
            return len == 1 && static_cast<unsigned char>(*lo.bytes) <= v &&
                   v <= static_cast<unsigned char>(*hi.bytes);
        }
        // Zero-filled, so each character is followed by a null and forms the one-character string
        // wcscoll expects. The order is therefore the locale's and not that of the character
        // codes.
        wchar_t w[3][2] = {};
        const item src[3] = {lo, hi, {c, len}};
        for (int i = 0; i < 3; ++i) {
            std::mbstate_t ms{};
            std::size_t r =
                std::mbrtowc(&w[i][0], src[i].bytes, static_cast<std::size_t>(src[i].len), &ms);
            if (r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2))
                w[i][0] = static_cast<unsigned char>(*src[i].bytes);
        }
        return std::wcscoll(w[0], w[2]) <= 0 && std::wcscoll(w[2], w[1]) <= 0;
    }

    // Whether the character c (len bytes) is in the set whose characters
    // start at s; *after is set behind the set's terminator.
    bool in_set(const char* s, const char* c, int len, const char** after) const {
        std::vector<item> items;
        const char* q = s;
        for (;;) {
            if (*q == '\0') break;  // malformed: no terminator
            if (q[0] == EL && q[1] == EL_LITERAL) {
                items.push_back({q, 1});
                q += 2;
                continue;
            }
            if (*q == EL) {
                ++q;
                break;
            }
            int m = st_.char_len(q);
            items.push_back({q, m});
            q += m;
        }
        *after = q;
        for (std::size_t i = 0; i < items.size();) {
            // A "-" makes a range only with a member on both sides. "[a-]" and "[-a]" hold a
            // literal "-", and "[a-c-e]" is the range a to c, then "-" and "e".
            const bool range =
                i + 2 < items.size() && items[i + 1].len == 1 && *items[i + 1].bytes == '-';
            if (range) {
                if (in_range(items[i], items[i + 2], c, len)) return true;
                i += 3;
            } else {
                if (same(items[i], c, len)) return true;
                ++i;
            }
        }
        return false;
    }

    bool path_;
    // Start of the compiled pattern, and below it of the name. Neither is copied, so both must
    // outlive the matcher.
    const char* p0_;
    const char* n0_;
    bool memo_ = false;
    // Mutable because the matching methods are const yet record failures as they go.
    mutable std::unordered_set<std::uint64_t> failed_;
    stepper st_;
};

}  // namespace

int wild_match(const char* compiled, const char* name, int path_mode) {
    // A null pattern or name counts as no match.
    if (compiled == nullptr || name == nullptr) return 0;
    return matcher(path_mode != 0, compiled, name).match(compiled, name) ? 1 : 0;
}

int wild_is_any_pat(const char* compiled) {
    // True for exactly one "*"; a compiled "**" matches the same names but is not recognised.
    return compiled != nullptr && compiled[0] == EL && compiled[1] == EL_STAR &&
           compiled[2] == '\0';
}

// A broader test than compiling: it also reports "~", an escaped "*", and dots within a word as in
// "a...b", which wild_compile_pattern treats as literals.
int wild_contains_wildcard_symbols(const char* text) {
    if (text == nullptr) return 0;
    stepper st;
    for (const char* p = text; *p != '\0'; p += st.len(p)) {
        switch (*p) {
        case '[':
        case '?':
        case '*':
        case '~': return 1;
        case '.':
            if (p[1] == '.' && p[2] == '.') return 1;
            break;
        default: break;
        }
    }
    return 0;
}

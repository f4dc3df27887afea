// Numbers, sizes with units, bases, flag names, tokens, C literals, printf
// directives and the 32-bit string hash.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ks/strutl.h"
#include "text/strutl_chars.h"
#include "text/strutl_tls.h"

using strutl_detail::char_len;
using strutl_detail::mb_max;

// ---------------------------------------------------------------- number parsing

namespace {

// Shared shape of the extended parsers: 1 when errno was set or nothing was
// converted; otherwise the value is stored.
template <typename T, typename Conv>
int parse_extended(const char* s, T* out, char** out_end, Conv conv) {
    *out = 0;
    // end starts out at s, so that end == s afterwards shows that no characters were used.
    char* end = const_cast<char*>(s);
    if (s == nullptr) {
        if (out_end != nullptr) *out_end = nullptr;
        return 1;
    }
    // The strto functions set errno on failure but don't clear it on success, so an old value
    // would look like an error of this call.
    errno = 0;
    T v = conv(s, &end);
    if (out_end != nullptr) *out_end = end;
    // A zero is doubtful only if nothing was consumed: "0" moves end and is accepted, "abc" is
    // not. On failure out keeps the 0 stored at the start, while out_end is set either way.
    if (errno != 0 || (v == 0 && end == s)) return 1;
    *out = v;
    return 0;
}

// Accepts s only if the number reaches the end of the string. For "12abc" the result is 1 although
// out already holds 12, so callers must go by the return value.
template <typename T, typename Conv>
int parse_whole(const char* s, T* out, Conv conv) {
    char* end = nullptr;
    if (parse_extended(s, out, &end, conv) != 0) return 1;
    return *end != '\0' ? 1 : 0;
}

}  // namespace

int strutl_strtol_extended(const char* s, int base, long* out, char** out_end) {
    return parse_extended(s, out, out_end,
                          [base](const char* p, char** e) { return std::strtol(p, e, base); });
}

// strtoul accepts a minus sign and negates in the unsigned type, so "-1" yields ULONG_MAX without
// an error.
int strutl_strtoul_extended(const char* s, int base, unsigned long* out, char** out_end) {
    return parse_extended(s, out, out_end,
                          [base](const char* p, char** e) { return std::strtoul(p, e, base); });
}

int strutl_strtod_extended(const char* s, double* out, char** out_end) {
    return parse_extended(s, out, out_end,
                          [](const char* p, char** e) { return std::strtod(p, e); });
}

int strutl_strtol(const char* s, int base, long* out) {
    return parse_whole(s, out, [base](const char* p, char** e) { return std::strtol(p, e, base); });
}

int strutl_strtoul(const char* s, int base, unsigned long* out) {
    return parse_whole(s, out,
                       [base](const char* p, char** e) { return std::strtoul(p, e, base); });
}

int strutl_strtod(const char* s, double* out) {
    return parse_whole(s, out, [](const char* p, char** e) { return std::strtod(p, e); });
}

// Text that is null, malformed or out of range for long gives dflt, which is not checked against
// the bounds. A valid number is clamped: with bounds 1 and 100, "500" gives 100 and "5x" gives
// dflt.
long strutl_process_long_param(const char* s, long dflt, long min, long max) {
    long v = 0;
    if (s == nullptr || strutl_strtol(s, 10, &v) != 0) return dflt;
    if (v < min) return min;
    if (v > max) return max;
    return v;
}

namespace {

// Reads a number with an optional one-letter unit and scales it. The four factors apply to no
// unit, K, M and G, and so decide which unit the result is in.
int size_with_unit(const char* s, long* out, double none, double k, double m, double g) {
    *out = 0;
    if (s == nullptr) return 1;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (errno != 0 || end == s) return 1;
    double mult = none;
    if (*end != '\0') {
        // The unit must be the last character, so "10KB" and "10 K" are both refused.
        if (end[1] != '\0') return 1;
        switch (*end) {
        case 'K':
        case 'k': mult = k; break;
        case 'M':
        case 'm': mult = m; break;
        case 'G':
        case 'g': mult = g; break;
        default: return 1;
        }
    }
    double product = v * mult;
    // strtod also takes "inf" and "nan", and a large number times a unit may
    // leave the range of long: converting such a value is undefined, so it is
    // refused as malformed.
    if (!std::isfinite(product) || product >= 9223372036854775808.0 ||
        product < -9223372036854775808.0)
        return 1;
    long r = static_cast<long>(product);
    // The cast drops the fraction. A small size that would become 0 is raised to 1, so that it can
    // be told from a real zero.
    if (r == 0 && product != 0.0) r = 1;
    *out = r;
    return 0;
}

}  // namespace

// The result is in units of 1024 and a bare number is taken as bytes: "2048" gives 2, "2M" gives
// 2048 and "512" gives 1 instead of 0.
int strutl_kstr_to_long(const char* s, long* out) {
    return size_with_unit(s, out, 1.0 / 1024.0, 1.0, 1024.0, 1048576.0);
}

// Here a bare number stands for itself and the units scale up from it, so "2k" gives 2048.
int strutl_kstr_or_str_to_long(const char* s, long* out) {
    return size_with_unit(s, out, 1.0, 1024.0, 1048576.0, 1073741824.0);
}

// The text lies in the u32_buf obtained from strutl_tls::get(), so the caller must not free it and
// should copy it before another call reuses that buffer. A base outside 2 to 36 gives null.
const char* strutl_u32tostr(std::uint32_t value, int base, int width) {
    if (base < 2 || base > 36) return nullptr;
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char* buf = strutl_tls::get().u32_buf;
    // Digits are written from the right over a field of zeros, which then serve as padding. 32
    // places are enough for the longest case, a 32-bit value in base 2.
    std::memset(buf, '0', 32);
    buf[32] = '\0';
    int pos = 32;
    std::uint32_t v = value;
    // The body runs at least once, so a value of 0 still yields one digit.
    do {
        buf[--pos] = digits[v % static_cast<std::uint32_t>(base)];
        v /= static_cast<std::uint32_t>(base);
    } while (v != 0);
    if (width < 0) return buf + pos;
    if (width > 32) width = 32;
    // Returns the last width places: 255 in base 16 is "00ff" for width 4 and "f" for width 1, so
    // too small a width drops leading digits. A negative width was handled above and gives just
    // the digits.
    return buf + 32 - width;
}

// ---------------------------------------------------------------- flags

namespace {

constexpr std::size_t flags_buf_size = 1024;

// Appends text to the flags buffer, cutting at 1,023 characters.
void flags_append(char* buf, std::size_t& pos, const char* text) {
    std::size_t len = std::strlen(text);
    // pos stays at or below 1,023, so this can't wrap. Once the buffer is full room is 0, and
    // further text is dropped without notice.
    std::size_t room = flags_buf_size - 1 - pos;
    if (len > room) len = room;
    std::memcpy(buf + pos, text, len);
    pos += len;
    buf[pos] = '\0';
}

}  // namespace

const char* strutl_flags_to_str(std::uint32_t mask, const char* sep,
                                const strutl_flag_item_t* table, int count) {
    if (sep == nullptr || sep[0] == '\0') sep = " ";
    char* buf = strutl_tls::get().flags_buf;
    std::size_t pos = 0;
    buf[0] = '\0';
    bool first = true;
    for (int i = 0; i < count; ++i) {
        // One shared bit is enough for an entry to be named here, whereas strutl_flags_to_str_list
        // asks for all of the entry's bits.
        if ((table[i].bits & mask) != 0) {
            if (!first) flags_append(buf, pos, sep);
            flags_append(buf, pos, table[i].name != nullptr ? table[i].name : "");
            first = false;
        }
        // Bits already named are taken out, so table order matters when entries overlap. What is
        // left at the end has no name: mask 7 with A = 1, B = 2 and separator "|" gives "A|B
        // UNKNOWN(0x4)".
        mask &= ~table[i].bits;
    }
    if (mask != 0) {
        char unknown[32];
        std::snprintf(unknown, sizeof unknown, " UNKNOWN(0x%x)", mask);
        flags_append(buf, pos, unknown);
    }
    return buf;
}

std::uint32_t strutl_flags_to_str_list(std::uint32_t mask, const strutl_flag_item_t* table,
                                       int count, char*** out_array, int* out_count) {
    *out_array = nullptr;
    *out_count = 0;
    void* arr = stg_array_create(STG_AREA_HEAP, sizeof(char*), 1);
    // Both outputs are already null and zero here, and the full mask is returned as not named.
    if (arr == nullptr) return mask;
    int n = 0;
    // Running out of memory stops the list where it is; the bits not yet
    // named are handed back, so the caller can tell the names are incomplete.
    auto append = [&](const char* text) -> bool {
        // Each name is copied, so the caller owns the strings as well as the array and does not
        // depend on the table.
        char* copy = stg_strdup(text);
        if (copy == nullptr) return false;
        // The array is passed by address and may be replaced as it grows, so arr is handed out
        // only after the last append. A copy that could not be stored has no owner yet and is
        // freed here.
        if (stg_array_store(&arr, static_cast<std::uint32_t>(n), &copy) != 0) {
            stg_free(copy);
            return false;
        }
        ++n;
        return true;
    };
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        if ((table[i].bits & mask) == table[i].bits) {
            if (!append(table[i].name != nullptr ? table[i].name : "")) {
                ok = false;
                // Leaves before the entry's bits are cleared, so they are still in the mask that
                // is returned.
                break;
            }
        }
        mask &= ~table[i].bits;
    }
    if (ok && mask != 0) {
        char unknown[32];
        std::snprintf(unknown, sizeof unknown, " UNKNOWN(0x%x)", mask);
        append(unknown);
    }
    *out_array = static_cast<char**>(arr);
    *out_count = n;
    // A nonzero result can also mean bits the table does not know, even when memory did not run
    // out.
    return mask;
}

std::uint32_t strutl_flags_from_str(const char* s, int case_sensitive, const char* sep,
                                    const strutl_flag_item_t* table, int count,
                                    const char** out_bad) {
    *out_bad = nullptr;
    if (s == nullptr) return 0;
    if (sep == nullptr || sep[0] == '\0') sep = " ";
    // Names are ended in place with a null, which must not be done to the caller's string. Text
    // beyond 1,022 bytes is not looked at.
    char work[1023];
    strutl_cpy_buf(work, s, sizeof work);
    const std::size_t seplen = std::strlen(sep);
    std::uint32_t result = 0;
    int pos = 0;
    while (work[pos] != '\0') {
        int end = 0;
        // On a miss end is the offset of the terminating null, so the last name is handled like
        // the others and the write below changes nothing.
        bool more = strutl_find_str(work, pos, sep, &end) != 0;
        char saved = work[end];
        work[end] = '\0';
        const char* name = work + pos;
        int hit = -1;
        // The first entry with an equal name wins, and a null name in the table is compared as
        // empty.
        for (int i = 0; i < count && hit < 0; ++i) {
            const char* tn = table[i].name != nullptr ? table[i].name : "";
            bool eq = case_sensitive ? std::strcmp(tn, name) == 0 : strutl_stricoll(tn, name) == 0;
            if (eq) hit = i;
        }
        work[end] = saved;
        // work and s have the same offsets, so out_bad can point at the unknown name in the
        // caller's own string. Bits found so far are dropped. A result of 0 is an error only if
        // out_bad is set.
        if (hit < 0) {
            *out_bad = s + pos;
            return 0;
        }
        result |= table[hit].bits;
        if (!more) break;
        // After a trailing separator pos is at the null and the loop ends quietly. Two separators
        // in a row produce an empty name, which must be in the table to be accepted.
        pos = end + static_cast<int>(seplen);
    }
    return result;
}

// ---------------------------------------------------------------- tokens

char* strutl_tokenize(char* s, const char* delims) {
    // Taken by reference, so the assignments below save the position for the next call. A non-null
    // s starts a new scan and drops the old position; a null s goes on from it.
    char*& kept = strutl_tls::get().token_pos;
    if (delims == nullptr) delims = "";
    char* p = s != nullptr ? s : kept;
    if (p == nullptr) return nullptr;
    while (*p != '\0' && std::strchr(delims, *p) != nullptr) ++p;
    // Just delimiters were left. Clearing the saved position makes further calls with a null s
    // return null too.
    if (*p == '\0') {
        kept = nullptr;
        return nullptr;
    }
    char* token = p;
    // The token is walked by whole characters, so a trailing byte that equals a delimiter does not
    // end it.
    const std::size_t mbmax = mb_max();
    while (*p != '\0' && std::strchr(delims, *p) == nullptr) p += char_len(p, mbmax);
    // The token ran to the end of the string, so there is nothing after it to save; p + 1 would
    // lie past the null. For "a,,b" and "," the calls return "a", "b" and then null.
    if (*p == '\0') {
        kept = nullptr;
    } else {
        *p = '\0';
        kept = p + 1;
    }
    return token;
}

// ---------------------------------------------------------------- C literals

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes [p, end) into out; false for a malformed literal.
bool decode_literal(const char* p, const char* end, bool quoted, char* out) {
    // Each escape takes at least two bytes and yields one, and other text is copied unchanged. The
    // output is thus no longer than the input, and out needs end - p + 1 bytes.
    const std::size_t mbmax = mb_max();
    std::size_t o = 0;
    while (p < end) {
        char c = *p;
        if (c == '\\') {
            if (p + 1 >= end) return false;
            char e = p[1];
            p += 2;
            // The one-character escapes, each followed by the byte it stands for.
            static constexpr char simple[] = "t\tv\vf\fn\nr\r\\\\a\ab\b??\"\"''";
            const char* hit = nullptr;
            // The table holds pairs of letter and value, so the search moves two at a time and
            // can't mistake a value for a letter.
            for (const char* q = simple; *q != '\0' && hit == nullptr; q += 2)
                if (*q == e) hit = q;
            if (hit != nullptr) {
                out[o++] = hit[1];
                continue;
            }
            switch (e) {
            case '0': out[o++] = '\0'; break;
            case 'x': {
                int v = 0;
                int digits = 0;
                // Stops after two digits so that the value fits in one byte: "\x414" yields "A"
                // followed by "4".
                while (digits < 2 && p < end && hex_value(*p) >= 0) {
                    v = v * 16 + hex_value(*p);
                    ++p;
                    ++digits;
                }
                if (digits == 0) return false;
                out[o++] = static_cast<char>(v);
                break;
            }
            default: {
                // 8 and 9 pass this test but are refused by strutl_strtol below, which must use up
                // all the digits in base 8. "\101" gives 65, and "\400" is 256 and too large.
                if (e < '1' || e > '9') return false;
                char oct[4] = {e, '\0', '\0', '\0'};
                int n = 1;
                while (n < 3 && p < end && *p >= '0' && *p <= '9') oct[n++] = *p++;
                long v = 0;
                if (strutl_strtol(oct, 8, &v) != 0 || v > 255) return false;
                out[o++] = static_cast<char>(v);
                break;
            }
            }
            continue;
        }
        if (c == '"') {
            // Two quotes in a row join adjacent quoted pieces; a lone one is
            // malformed.
            if (p + 1 >= end || p[1] != '"') return false;
            p += 2;
            continue;
        }
        // Copying whole characters keeps a trailing byte that equals a backslash or quote from
        // being read as syntax on the next round.
        int n = char_len(p, mbmax);
        // char_len measures up to the string's null, which in quoted text lies beyond end, so a
        // broken character could take in the closing quote.
        if (p + n > end) {
            if (quoted) return false;
            n = static_cast<int>(end - p);
        }
        std::memcpy(out + o, p, static_cast<std::size_t>(n));
        o += static_cast<std::size_t>(n);
        p += n;
    }
    out[o] = '\0';
    return true;
}

}  // namespace

// Returns 0 and a new string the caller must release with stg_free, or 1 with out left unwritten.
int strutl_cstr_to_str(const char* s, int quoted, char** out) {
    if (s == nullptr) return 1;
    std::size_t len = std::strlen(s);
    const char* begin = s;
    const char* end = s + len;
    if (quoted) {
        // The length test makes sure that the first and last quote are two different characters.
        if (len < 2 || s[0] != '"' || s[len - 1] != '"') return 1;
        ++begin;
        --end;
    }
    char* buf = static_cast<char*>(stg_malloc(len + 1));
    if (buf == nullptr) return 1;
    if (!decode_literal(begin, end, quoted != 0, buf)) {
        stg_free(buf);
        return 1;
    }
    *out = buf;
    return 0;
}

// ---------------------------------------------------------------- printf directives

int strutl_find_printf_directive(const char* fmt, int start, std::size_t size, char* buf,
                                 int* out_next, int* out_kind, int* out_width_star,
                                 int* out_prec_star) {
    *out_kind = strutl_printf_kind_null;
    *out_width_star = 0;
    *out_prec_star = 0;
    // Returns 1 with the directive's text in buf, or 0 with a null kind. On 0, out_next tells why:
    // it is the end of the string if there is no percent sign, and the sign itself if what follows
    // is not recognised.
    const std::size_t mbmax = mb_max();
    int pos = start;
    while (fmt[pos] != '\0' && fmt[pos] != '%') pos += char_len(fmt + pos, mbmax);
    if (fmt[pos] == '\0') {
        *out_next = pos;
        return 0;
    }
    const int pct = pos;
    int p = pct + 1;
    // A star may have been noted before the directive proved unusable, so both star results are
    // reset.
    auto none = [&]() {
        *out_kind = strutl_printf_kind_null;
        *out_width_star = 0;
        *out_prec_star = 0;
        *out_next = pct;
        return 0;
    };
    if (fmt[p] != '\0' && std::strchr(" #'+-0", fmt[p]) != nullptr) ++p;
    if (fmt[p] == '*') {
        *out_width_star = 1;
        ++p;
    } else {
        while (fmt[p] >= '0' && fmt[p] <= '9') ++p;
    }
    if (fmt[p] == '.') {
        ++p;
        // A dot must be followed by a star or at least one digit, or the directive is not
        // recognised.
        if (fmt[p] == '*') {
            *out_prec_star = 1;
            ++p;
        } else if (fmt[p] >= '0' && fmt[p] <= '9') {
            while (fmt[p] >= '0' && fmt[p] <= '9') ++p;
        } else {
            return none();
        }
    }
    int length = 0;  // 0 none, 1 l, 2 ll
    // "ll" is tested before "l", or its second letter would be taken for the conversion. "h"
    // leaves length at 0, because a short argument is promoted to int when passed.
    if (fmt[p] == 'l' && fmt[p + 1] == 'l') {
        length = 2;
        p += 2;
    } else if (fmt[p] == 'l') {
        length = 1;
        ++p;
    } else if (fmt[p] == 'h') {
        ++p;
    }
    int kind = strutl_printf_kind_null;
    switch (fmt[p]) {
    case '%': kind = strutl_printf_kind_percent; break;
    case 'p': kind = strutl_printf_kind_pointer; break;
    case 's': kind = strutl_printf_kind_string; break;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G': kind = strutl_printf_kind_double; break;
    case 'd':
    case 'i':
        kind = length == 2   ? strutl_printf_kind_longlong
               : length == 1 ? strutl_printf_kind_long
                             : strutl_printf_kind_int;
        break;
    case 'c':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        kind = length == 2   ? strutl_printf_kind_ulonglong
               : length == 1 ? strutl_printf_kind_ulong
                             : strutl_printf_kind_uint;
        break;
    default: return none();
    }
    ++p;
    // In "x%-5.*ld y" the sign is at 1 and p ends at 8, so buf gets "%-5.*ld", the precision star
    // is set and the kind is long. A small buf cuts the text, but the return value is still 1.
    strutl_ncpy_buf(buf, fmt + pct, static_cast<std::size_t>(p - pct), size);
    *out_kind = kind;
    *out_next = p;
    return 1;
}

// ---------------------------------------------------------------- hash

std::uint32_t strutl_str_to_hash32(std::uint32_t seed, const char* s) {
    std::uint32_t h = seed;
    // Each step rotates the hash left by five bits and adds the byte, wrapping at 32 bits. With
    // seed 0, "ab" gives 97, then 97 * 32 + 98 = 3202. Passing one result as the next seed equals
    // hashing the joined strings. Reading unsigned bytes keeps the result the same whether char is
    // signed or not.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != '\0'; ++p)
        h = ((h << 5) | (h >> 27)) + *p;
    return h;
}

// Multibyte and wide characters, classes, case and collation, Shift-JIS.
#include "ks/mbutl.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>

#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/strutl.h"
#include "text/strutl_chars.h"
#include "text/strutl_tls.h"

using strutl_detail::char_len;
using strutl_detail::mb_max;

namespace {

// Measures, converts, classifies and compares text in the current locale's multibyte encoding,
// with a separate arithmetic conversion from Shift-JIS to EUC. The standard conversion functions
// do the decoding, each time from a fresh shift state, so no state carries over between calls.
// Functions that step through text treat an invalid or incomplete sequence as a single byte, so
// that scans keep moving. Converted strings are allocated in the caller's stg_area.
constexpr std::size_t bad_conv = static_cast<std::size_t>(-1);
// The conversion functions return this for a character that is cut off, and the value above for an
// invalid one. Both are huge as sizes, so they must be tested before a result is used as a length.
constexpr std::size_t cut_conv = static_cast<std::size_t>(-2);

void report(int index) {
    imsg_print(IMSG_ERROR, &_strutl_ks_msg_table, index);
}
void report(int index, const char* arg) {
    imsg_print(IMSG_ERROR, &_strutl_ks_msg_table, index, arg);
}

}  // namespace

int strutl_mblen(const char* p, int max) {
    if (p == nullptr || *p == '\0') return 0;
    // With no bytes allowed a non-empty string still counts as 1, so a caller that advances by the
    // result does not stall.
    if (max <= 0) return 1;
    // strnlen keeps the conversion from looking past the terminator when max is larger than the
    // string.
    std::size_t lim = strnlen(p, static_cast<std::size_t>(max));
    std::mbstate_t st{};
    std::size_t r = std::mbrlen(p, lim, &st);
    if (r == bad_conv || r == cut_conv || r == 0) return 1;
    return static_cast<int>(r);
}

// The result lies in a buffer from strutl_tls that later calls reuse, so copy it if it must last.
// A null or empty string returns "" and leaves *s_tail unset; callers must initialize it or test
// the result first.
const char* strutl_mb_char_from_str(const char* s, const char** s_tail) {
    PFM_ASSERT(s_tail != NULL);
    char* buf = strutl_tls::get().mb_char_buf;
    buf[0] = '\0';
    if (s == nullptr || *s == '\0') return buf;
    int n = char_len(s, mb_max());
    // The buffer holds at most 5 bytes of a character; no encoding of the
    // supported locales has longer ones.
    int keep = n > 5 ? 5 : n;
    std::memcpy(buf, s, static_cast<std::size_t>(keep));
    buf[keep] = '\0';
    *s_tail = s + n;
    return buf;
}

int strutl_mb_strlen(const char* s) {
    PFM_ASSERT(s != NULL);
    const std::size_t mbmax = mb_max();
    // With one byte per character the byte count is the answer and no decoding is needed.
    if (mbmax <= 1) return static_cast<int>(std::strlen(s));
    int count = 0;
    for (const char* p = s; *p != '\0'; p += char_len(p, mbmax)) ++count;
    return count;
}

wchar_t strutl_wide_char_from_str(const char* s, const char** out_tail) {
    // Like strutl_mb_char_from_str, a null or empty string leaves the tail
    // as it was.
    const char* tail = nullptr;
    const char* c = strutl_mb_char_from_str(s, &tail);
    if (*c == '\0') return 0;
    // Set before the conversion, so a caller can step over a character that turns out to be
    // invalid and returns 0.
    if (out_tail != nullptr) *out_tail = tail;
    std::mbstate_t st{};
    wchar_t wc = 0;
    std::size_t r = std::mbrtowc(&wc, c, std::strlen(c), &st);
    if (r == bad_conv || r == cut_conv) {
        report(STRUTL_MSG_INVALID_MBCHAR, c);
        return 0;
    }
    return wc;
}

int strutl_wide_strlen(const wchar_t* ws) {
    PFM_ASSERT(ws != NULL);
    return static_cast<int>(std::wcslen(ws));
}

// Null comes back only for a null string or lack of storage. A failed conversion is reported and
// gives an empty string, so a non-null result does not prove success.
wchar_t* strutl_cvt_str_to_wide_str(const char* s, stg_area area) {
    PFM_ASSERT(area != STG_AREA_NULL);
    if (s == nullptr) {
        report(STRUTL_MSG_NULL_STRING);
        return nullptr;
    }
    std::size_t n = static_cast<std::size_t>(strutl_mb_strlen(s));
    auto* ws = static_cast<wchar_t*>(stg_alloc(area, (n + 1) * sizeof(wchar_t)));
    if (ws == nullptr) {
        report(STRUTL_MSG_NO_MEMORY);
        return nullptr;
    }
    const char* src = s;
    std::mbstate_t st{};
    std::size_t r = std::mbsrtowcs(ws, &src, n + 1, &st);
    // mbsrtowcs counts without the terminator, so success is exactly n. An invalid sequence gives
    // the error value, which differs from n as well.
    if (r != n) {
        report(STRUTL_MSG_CVT_TO_WIDE, s);
        ws[0] = L'\0';
        return ws;
    }
    ws[n] = L'\0';
    return ws;
}

char* strutl_cvt_wide_str_to_str(const wchar_t* ws, stg_area area) {
    PFM_ASSERT(area != STG_AREA_NULL);
    if (ws == nullptr) {
        report(STRUTL_MSG_NULL_STRING);
        return nullptr;
    }
    const wchar_t* src = ws;
    std::mbstate_t st{};
    // A null destination makes this a measuring pass: n is the number of bytes needed, without the
    // terminator.
    std::size_t n = std::wcsrtombs(nullptr, &src, 0, &st);
    if (n == bad_conv) {
        report(STRUTL_MSG_CVT_FROM_WIDE);
        auto* empty = static_cast<char*>(stg_alloc(area, 1));
        if (empty == nullptr) {
            report(STRUTL_MSG_NO_MEMORY);
            return nullptr;
        }
        empty[0] = '\0';
        return empty;
    }
    auto* out = static_cast<char*>(stg_alloc(area, n + 1));
    if (out == nullptr) {
        report(STRUTL_MSG_NO_MEMORY);
        return nullptr;
    }
    // The writing pass starts again at the first character with a fresh state, so that it yields
    // the same bytes that were measured.
    src = ws;
    st = std::mbstate_t{};
    std::size_t r = std::wcsrtombs(out, &src, n + 1, &st);
    if (r != n) {
        report(STRUTL_MSG_CVT_FROM_WIDE);
        out[0] = '\0';
        return out;
    }
    out[n] = '\0';
    return out;
}

namespace {

bool wide_class(wint_t wc, int bit) {
    switch (bit) {
    case STRUTL_CHAR_ALPHA: return std::iswalpha(wc) != 0;
    case STRUTL_CHAR_UPPER: return std::iswupper(wc) != 0;
    case STRUTL_CHAR_LOWER: return std::iswlower(wc) != 0;
    case STRUTL_CHAR_DIGIT: return std::iswdigit(wc) != 0;
    case STRUTL_CHAR_XDIGIT: return std::iswxdigit(wc) != 0;
    case STRUTL_CHAR_ALNUM: return std::iswalnum(wc) != 0;
    case STRUTL_CHAR_SPACE: return std::iswspace(wc) != 0;
    case STRUTL_CHAR_PUNCT: return std::iswpunct(wc) != 0;
    case STRUTL_CHAR_PRINT: return std::iswprint(wc) != 0;
    case STRUTL_CHAR_GRAPH: return std::iswgraph(wc) != 0;
    // An unknown bit holds for every character, so it never makes strutl_test_char fail.
    default: return true;
    }
}

// The single-byte table, for the first byte of an invalid sequence.
bool byte_class(unsigned char c, int bit) {
    bool up = std::isupper(c) != 0, lo = std::islower(c) != 0, dg = std::isdigit(c) != 0;
    bool pu = std::ispunct(c) != 0;
    switch (bit) {
    case STRUTL_CHAR_ALPHA: return up || lo;
    case STRUTL_CHAR_UPPER: return up;
    case STRUTL_CHAR_LOWER: return lo;
    case STRUTL_CHAR_DIGIT: return dg;
    case STRUTL_CHAR_XDIGIT: return std::isxdigit(c) != 0;
    case STRUTL_CHAR_ALNUM: return up || lo || dg;
    case STRUTL_CHAR_SPACE: return std::isspace(c) != 0;
    case STRUTL_CHAR_PUNCT: return pu;
    case STRUTL_CHAR_PRINT: return up || lo || dg || pu || c == ' ';
    case STRUTL_CHAR_GRAPH: return up || lo || dg || pu;
    default: return true;
    }
}

}  // namespace

// The character must belong to every class in the mask, so ALPHA with UPPER accepts only
// upper-case letters; an empty mask accepts anything. *out_len receives the bytes to advance: 0 at
// the end of the string, 1 for an invalid sequence.
int strutl_test_char(const char* p, int max, int mask, int* out_len) {
    if (p == nullptr || max <= 0) {
        if (out_len != nullptr) *out_len = 0;
        return mask == 0 ? 1 : 0;
    }
    wchar_t wc = 0;
    bool valid = true;
    int len = 0;
    if (*p != '\0') {
        std::mbstate_t st{};
        std::size_t r = std::mbrtowc(&wc, p, strnlen(p, static_cast<std::size_t>(max)), &st);
        if (r == bad_conv || r == cut_conv || r == 0) {
            valid = false;
            len = 1;
        } else {
            len = static_cast<int>(r);
        }
    }
    if (out_len != nullptr) *out_len = len;
    // Relies on the class constants being single bits with STRUTL_CHAR_GRAPH the highest; higher
    // bits in the mask are ignored.
    for (int bit = 1; bit <= STRUTL_CHAR_GRAPH; bit <<= 1) {
        if ((mask & bit) == 0) continue;
        bool in = valid ? wide_class(static_cast<wint_t>(wc), bit)
                        : byte_class(static_cast<unsigned char>(*p), bit);
        if (!in) return 0;
    }
    return 1;
}

// Returns the bytes written, which may differ from len, so dst needs room for MB_LEN_MAX bytes. A
// character that cannot be converted is copied unchanged.
int strutl_cvt_case_char(const char* c, int len, int upper, char* dst) {
    if (len <= 0) return 0;
    if (len == 1) {
        // toupper and tolower are defined only for unsigned char values and EOF, so a negative
        // char must be cast first.
        auto b = static_cast<unsigned char>(c[0]);
        dst[0] = static_cast<char>(upper ? std::toupper(b) : std::tolower(b));
        return 1;
    }
    if (strutl_get_sys_char_type() == 0) {
        std::mbstate_t st{};
        wchar_t wc = 0;
        std::size_t r = std::mbrtowc(&wc, c, static_cast<std::size_t>(len), &st);
        if (r != bad_conv && r != cut_conv && r != 0) {
            wint_t conv = upper ? std::towupper(static_cast<wint_t>(wc))
                                : std::towlower(static_cast<wint_t>(wc));
            char tmp[MB_LEN_MAX];
            st = std::mbstate_t{};
            std::size_t w = std::wcrtomb(tmp, static_cast<wchar_t>(conv), &st);
            if (w != bad_conv && w > 0) {
                std::memcpy(dst, tmp, w);
                return static_cast<int>(w);
            }
        }
    }
    std::memcpy(dst, c, static_cast<std::size_t>(len));
    return len;
}

// Returns 1 when the whole string fitted, otherwise 0. size includes the terminator; with size 0
// dst is not touched.
int strutl_cvt_case_string(const char* s, int upper, std::size_t size, char* dst) {
    if (size == 0) return 0;
    const std::size_t mbmax = mb_max();
    std::size_t out = 0;
    for (const char* p = s; *p != '\0';) {
        char tmp[MB_LEN_MAX];
        int n = 1;
        int w = 1;
        if (mbmax <= 1) {
            auto b = static_cast<unsigned char>(*p);
            tmp[0] = static_cast<char>(upper ? std::toupper(b) : std::tolower(b));
        } else {
            std::mbstate_t st{};
            std::size_t r = std::mbrlen(p, strnlen(p, mbmax), &st);
            if (r == bad_conv || r == cut_conv || r == 0) {
                tmp[0] = *p;  // an invalid sequence is copied as one byte
            } else {
                n = static_cast<int>(r);
                w = strutl_cvt_case_char(p, n, upper, tmp);
            }
        }
        // Checked for the whole character, so the output is never cut inside one. With size 4 and
        // 2 bytes written, a 2-byte character needs 5 and the result ends after the first 2.
        if (out + static_cast<std::size_t>(w) + 1 > size) {
            dst[out] = '\0';
            return 0;
        }
        std::memcpy(dst + out, tmp, static_cast<std::size_t>(w));
        out += static_cast<std::size_t>(w);
        p += n;
    }
    dst[out] = '\0';
    return 1;
}

int strutl_stricoll(const char* a, const char* b) {
    std::size_t la = std::strlen(a) + 1;
    std::size_t lb = std::strlen(b) + 1;
    char* ca = static_cast<char*>(stg_malloc(la));
    char* cb = static_cast<char*>(stg_malloc(lb));
    int r;
    // The buffers match the original lengths, but lower case can be longer: in UTF-8 U+023A takes
    // 2 bytes and its lower-case form 3. The conversion then returns 0 and both strings are
    // compared as they are, never one converted and one not.
    if (ca != nullptr && cb != nullptr && strutl_cvt_case_string(a, 0, la, ca) == 1 &&
        strutl_cvt_case_string(b, 0, lb, cb) == 1) {
        r = std::strcoll(ca, cb);
    } else {
        r = std::strcoll(a, b);
    }
    stg_free(ca);
    stg_free(cb);
    return r;
}

int strutl_get_sys_char_type() {
    // 0 means multibyte and 1 single-byte. MB_CUR_MAX follows the current locale, so the answer
    // can change after setlocale.
    return MB_CUR_MAX > 1 ? 0 : 1;
}

int strutl_cvt_sjis_to_euc(int s1, int s2, unsigned char* out_hi, unsigned char* out_lo) {
    // Masking lets callers pass plain char values, which may be negative.
    int b1 = s1 & 0xFF;
    int b2 = s2 & 0xFF;
    int row;
    // Each lead byte covers two rows, and a trail byte from 0x9F up selects the second. Leads from
    // 0xE0 continue the rows after 0x9F, hence the other offset. For 0x82 0xA0 the row is 0x104 -
    // 0xE0 = 0x24.
    if (b1 <= 0x9F)
        row = b2 >= 0x9F ? 2 * b1 - 0xE0 : 2 * b1 - 0xE1;
    else
        row = b2 >= 0x9F ? 2 * b1 - 0x160 : 2 * b1 - 0x161;
    int col;
    // Trail bytes skip 0x7F, so the offset changes there: 0x7E gives column 0x5F and 0x80 gives
    // 0x60. For 0xA0 the column is 0x22.
    if (b2 >= 0x9F)
        col = b2 - 0x7E;
    else if (b2 >= 0x7F)
        col = b2 - 0x20;
    else
        col = b2 - 0x1F;
    // EUC sets the high bit of both bytes: row 0x24 and column 0x22 become 0xA4A2.
    int code = (row * 256 + col) | 0x8080;
    if (out_hi != nullptr) *out_hi = static_cast<unsigned char>((code >> 8) & 0xFF);
    if (out_lo != nullptr) *out_lo = static_cast<unsigned char>(code & 0xFF);
    return code;
}

// Display width of text: measuring, cutting, filling and tab expansion.
#include "ks/imsg_width.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "ks/envutl.h"
#include "ks/zephthread.h"
#include "base/ks_hold.h"
#include "text/strutl_chars.h"

namespace {

using strutl_detail::char_len;
using strutl_detail::mb_max;

// Measures text in display columns and builds cut, padded or tab-expanded copies of it. The
// functions walk the text a character at a time, with clen giving the bytes and imsg_disp_width
// the columns, and keep the two counts apart because they differ in multibyte locales. When mb_max
// gives at most 1, measuring and filling take each byte as one column. The only shared state is
// the tab size, which is read from the environment on first need and then kept.
constexpr int default_tab_size = 8;

zephthread_mutex tab_size_crit = ZEPHTHREAD_MUTEX_INITIALIZER;
// Zero means not read yet, so a stored size must be positive. Read and written under
// tab_size_crit.
int tab_size = 0;

int process_tab_size() {
    ks_detail::hold lock(&tab_size_crit);
    if (tab_size == 0) {
        char buf[64];
        int n = 0;
        // Text that atoi turns into 0, such as "abc", ends in the default of 8, just as an unset
        // variable does.
        if (getenv_safe("CORVANDEL_TAB_SIZE", buf, sizeof buf, nullptr) != nullptr)
            n = std::atoi(buf);
        // A negative size would make the tab stops run backwards.
        tab_size = n > 0 ? n : default_tab_size;
    }
    return tab_size;
}

// Byte length of the character at p in the current locale (1 in
// single-byte locales and for invalid sequences).
int clen(const char* p, std::size_t mbmax) {
    return char_len(p, mbmax);
}

}  // namespace

// Columns of the single character at text, reading at most len bytes. An invalid or incomplete
// sequence counts one column for each of its len bytes; a character for which wcwidth gives -1,
// such as a control character, counts 0.
int imsg_disp_width(const char* text, int len) {
    if (len <= 0 || text == nullptr || text[0] == '\0') return 0;
    wchar_t wc = 0;
    std::mbstate_t st{};
    std::size_t r = std::mbrtowc(&wc, text, static_cast<std::size_t>(len), &st);
    if (r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2)) return len;
    int w = wcwidth(wc);
    return w < 0 ? 0 : w;
}

int imsg_strwidth(const char* text) {
    if (text == nullptr) return 0;
    std::size_t mbmax = mb_max();
    if (mbmax <= 1) return static_cast<int>(std::strlen(text));
    int cols = 0;
    for (const char* p = text; *p != '\0';) {
        int n = clen(p, mbmax);
        cols += imsg_disp_width(p, n);
        p += n;
    }
    return cols;
}

int imsg_charcount(const char* text) {
    if (text == nullptr) return 0;
    std::size_t mbmax = mb_max();
    if (mbmax <= 1) return static_cast<int>(std::strlen(text));
    int count = 0;
    for (const char* p = text; *p != '\0'; p += clen(p, mbmax)) ++count;
    return count;
}

// The limit counts bytes, not columns, and the cut falls between characters. With two-byte
// characters and a limit of 5, pos goes 0, 2, 4 and stops because 4 + 2 > 5, so 4 bytes stay.
// Returns 1 only when something was cut off.
int imsg_truncate(char* text, int limit) {
    if (text == nullptr) return 0;
    std::size_t len = std::strlen(text);
    if (limit < 0) limit = 0;
    if (len <= static_cast<std::size_t>(limit)) return 0;
    std::size_t mbmax = mb_max();
    int pos = 0;
    while (text[pos] != '\0') {
        int n = clen(text + pos, mbmax);
        if (pos + n > limit) break;
        pos += n;
    }
    text[pos] = '\0';
    return 1;
}

// Width and limit are in columns, and a limit of -1 means no limit. In a single-byte locale
// "abcdef" with width 8, limit 4 and keep_tail gives kept 4, start at "cdef" and fill 4. A return
// of 0 leaves buf and result_width untouched.
int imsg_make_width(const char* text, int width, int limit, int keep_tail, int right_justify,
                    std::size_t buf_size, char* buf, int* result_width) {
    if (text == nullptr) text = "";
    std::size_t len = std::strlen(text);
    std::size_t mbmax = mb_max();
    const char* start = text;
    std::size_t kept = len;
    int cols = 0;
    if (limit == -1) {
        cols = imsg_strwidth(text);
    } else if (limit < 0) {
        kept = 0;  // a negative limit keeps nothing, from either end
    } else if (mbmax <= 1) {
        if (len > static_cast<std::size_t>(limit)) {
            kept = static_cast<std::size_t>(limit);
            if (keep_tail) start = text + (len - kept);
        }
        cols = static_cast<int>(kept);
    } else if (!keep_tail) {
        std::size_t pos = 0;
        while (text[pos] != '\0') {
            int n = clen(text + pos, mbmax);
            int w = imsg_disp_width(text + pos, n);
            if (cols + w > limit) break;
            cols += w;
            pos += static_cast<std::size_t>(n);
        }
        kept = pos;
    } else {
        cols = imsg_strwidth(text);
        const char* p = text;
        // Characters go from the front until the rest fits. A wide one can overshoot: 5 columns
        // with limit 4 and a two-column first character leave 3.
        while (*p != '\0' && cols > limit) {
            int n = clen(p, mbmax);
            cols -= imsg_disp_width(p, n);
            p += n;
        }
        start = p;
        kept = len - static_cast<std::size_t>(p - text);
    }
    int fill = width - cols > 0 ? width - cols : 0;
    // The >= keeps a byte for the terminator: 4 kept and 4 filled bytes need a buf_size of 9.
    if (kept + static_cast<std::size_t>(fill) >= buf_size) return 0;
    char* out = buf;
    if (right_justify) {
        std::memset(out, ' ', static_cast<std::size_t>(fill));
        out += fill;
    }
    std::memcpy(out, start, kept);
    out += kept;
    if (!right_justify) {
        std::memset(out, ' ', static_cast<std::size_t>(fill));
        out += fill;
    }
    *out = '\0';
    if (result_width != nullptr) *result_width = cols + fill;
    return 1;
}

int imsg_detabify(const char* text, int limit, std::size_t buf_size, char* buf, int* cols,
                  int* bytes) {
    return imsg_detabify_general(0, 0, text, limit, buf_size, buf, cols, bytes);
}

// Returns 1 when the text was used up to its end or through its first newline, 0 when the limit or
// the buffer stopped it. What was expanded before the stop stays in buf, and bytes counts output,
// not input.
int imsg_detabify_general(int tab, int start_col, const char* text, int limit, std::size_t buf_size,
                          char* buf, int* cols, int* bytes) {
    if (tab <= 0) tab = process_tab_size();
    if (text == nullptr) text = "";
    int c = 0;
    std::size_t b = 0;
    // Every return goes through here so that terminator and counts agree. Each append leaves b
    // below buf_size, which keeps buf[b] inside the buffer.
    auto report = [&](int consumed) {
        if (buf_size > 0) buf[b] = '\0';
        if (cols != nullptr) *cols = c;
        if (bytes != nullptr) *bytes = static_cast<int>(b);
        return consumed;
    };
    if (buf_size == 0) return report(0);
    if (text[0] == '\0' || text[0] == '\n' || limit < -1) {
        bool consumed = text[0] == '\0';
        if (text[0] == '\n' && buf_size > 1) {
            buf[b++] = '\n';
            consumed = true;
        }
        return report(consumed ? 1 : 0);
    }
    std::size_t mbmax = mb_max();
    const char* p = text;
    while (*p != '\0') {
        if (*p == '\n') {
            if (b + 1 >= buf_size) return report(0);
            buf[b++] = '\n';
            return report(1);
        }
        if (*p == '\t') {
            // Tab stops count from start_col, not from the start of buf. With tab 8, start_col 3
            // and c 2, the position is 5 and n is 3; right on a stop, n is a full 8.
            int n = tab - ((start_col + c) % tab);
            if (limit != -1 && c + n > limit) return report(0);
            if (b + static_cast<std::size_t>(n) >= buf_size) return report(0);
            std::memset(buf + b, ' ', static_cast<std::size_t>(n));
            b += static_cast<std::size_t>(n);
            c += n;
            ++p;
            continue;
        }
        int n = clen(p, mbmax);
        int w = imsg_disp_width(p, n);
        if (limit != -1 && c + w > limit) return report(0);
        if (b + static_cast<std::size_t>(n) >= buf_size) return report(0);
        std::memcpy(buf + b, p, static_cast<std::size_t>(n));
        b += static_cast<std::size_t>(n);
        c += w;
        p += n;
    }
    return report(1);
}

// Returns the address of the terminator in dst. Output never gets ahead of input, so dst may be
// text itself.
char* imsg_strip_style_chars(char* dst, const char* text) {
    char* out = dst;
    for (const char* p = text; *p != '\0';) {
        // The tests run left to right and fail on a zero byte, so a marker broken off at the end
        // of the text is not read past its terminator.
        if (p[0] == '\x01' && p[1] == '\x01' && (p[2] == '0' || p[2] == '1') &&
            (p[3] == 'B' || p[3] == 'I' || p[3] == 'U')) {
            p += 4;
            continue;
        }
        *out++ = *p++;
    }
    *out = '\0';
    return out;
}

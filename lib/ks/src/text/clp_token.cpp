// Command-line parser: splitting a command string into tokens and joining
// arguments back into one.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "text/clp_internal.h"
#include "ks/mbutl.h"
#include "ks/zephthread.h"

namespace {

// Cuts a command string into a null-terminated array of tokens and joins an argument array back
// into one string. Parsing first counts blank-separated words to size the array, then repeatedly
// takes one token into the thread's buffer and copies it into the caller's area before the buffer
// is reused. Both directions clear their outputs first and return 0 on success and 1 on failure.
// STG_AREA_NULL selects the heap, where a failed call must free piece by piece what it took.
bool is_blank(const char* p) {
    return std::isspace(static_cast<unsigned char>(*p)) != 0;
}
bool is_escapable(char c) {
    return c == '\'' || c == '"' || c == '\\';
}

// Quotes are ignored, so "a b" c counts 3 although next_token finds 2 tokens. clp_parse_string
// takes the count both as the array size and as its loop limit.
int count_words(const char* text) {
    int n = 0;
    bool in_word = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (is_blank(p)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++n;
        }
    }
    return n;
}

enum class tok { token, none, error };

// Takes one token from *pos into buf (CLP_TOKEN_BUF bytes).
tok next_token(const char** pos, char* buf, int* len_out) {
    const char* p = *pos;
    while (*p != '\0' && is_blank(p)) ++p;
    int len = 0;
    char quote = 0;
    auto add = [&](const char* from, int n) {
        // One byte stays back for the terminating NUL; a piece that does not fit is refused whole.
        if (len + n > CLP_TOKEN_BUF - 1) return false;
        std::memcpy(buf + len, from, static_cast<std::size_t>(n));
        len += n;
        return true;
    };
    auto overflow = [&]() {
        imsg_print(IMSG_ERROR, &_clp_ks_msg_table, CLP_MSG_TOKEN_OVERFLOW, CLP_TOKEN_BUF);
        return tok::error;
    };
    while (*p != '\0') {
        if (quote == 0) {
            if (is_blank(p)) break;
            if (*p == '\'' || *p == '"') {
                quote = *p++;
                continue;
            }
            if (*p == '\\' && is_escapable(p[1])) {
                if (!add(p + 1, 1)) return overflow();
                p += 2;
                continue;
            }
        } else {
            // The closing quote ends the token at once, even when nothing was collected, so ''
            // yields a token of length 0.
            if (*p == quote) {
                ++p;
                buf[len] = '\0';
                *len_out = len;
                *pos = p;
                return tok::token;
            }
            // Inside quotes the backslash is kept with the character it escapes, whereas outside
            // it is dropped; taking both at once keeps an escaped quote from closing the token.
            if (*p == '\\' && is_escapable(p[1])) {
                if (!add(p, 2)) return overflow();
                p += 2;
                continue;
            }
        }
        int n = strutl_mblen(p, MB_CUR_MAX > 0 ? static_cast<int>(MB_CUR_MAX) : 1);
        // An invalid sequence still moves on by one byte, and the clamp below keeps a truncated
        // one from carrying p past the NUL.
        if (n <= 0) n = 1;
        int avail = static_cast<int>(std::strlen(p));
        if (n > avail) n = avail;
        if (!add(p, n)) return overflow();
        p += n;
    }
    *pos = p;
    if (len == 0) return tok::none;
    if (quote != 0) {
        imsg_print(IMSG_ERROR, &_clp_ks_msg_table, CLP_MSG_UNTERMINATED);
        return tok::error;
    }
    buf[len] = '\0';
    *len_out = len;
    return tok::token;
}

}  // namespace

int clp_parse_string(const char* text, stg_area area, int* count, char*** tokens) {
    *count = 0;
    *tokens = nullptr;
    if (area == STG_AREA_NULL) area = STG_AREA_HEAP;
    if (text == nullptr) return 0;
    const int words = count_words(text);
    if (words == 0) return 0;
    clp_tls* t = clp_tls_get();
    if (t == nullptr) return 1;
    if (t->token_buf == nullptr) {
        ks_tls* block = ks_tls_get();
        t->token_buf = static_cast<char*>(stg_alloc(block->area, CLP_TOKEN_BUF));
        if (t->token_buf == nullptr) return 1;
    }
    // The extra slot holds the closing null pointer.
    auto* out = static_cast<char**>(stg_alloc(
        area, static_cast<std::uint32_t>(sizeof(char*) * (static_cast<std::size_t>(words) + 1))));
    if (out == nullptr) return 1;
    int n = 0;
    // What was taken goes back when nothing is handed out; an area's blocks
    // go with the area, heap blocks would be lost.
    auto drop = [&](int rc) {
        if (area == STG_AREA_HEAP) {
            for (int i = 0; i < n; ++i) stg_free(out[i]);
            stg_free(out);
        }
        return rc;
    };
    const char* p = text;
    while (n < words) {
        int len = 0;
        tok r = next_token(&p, t->token_buf, &len);
        if (r == tok::error) return drop(1);
        if (r == tok::none) break;
        out[n] = stg_area_strdup(area, t->token_buf);
        if (out[n] == nullptr) return drop(1);
        ++n;
    }
    out[n] = nullptr;
    if (n == 0) return drop(0);
    *count = n;
    *tokens = out;
    return 0;
}

int clp_argv_to_string(int argc, char* const* argv, stg_area area, char escape, char** out) {
    *out = nullptr;
    if (area == STG_AREA_NULL) area = STG_AREA_HEAP;
    std::size_t room = 1;
    // The 3 covers a separator and two added characters, either quotes or escapes; the initial 1
    // is for the NUL.
    for (int i = 0; i < argc; ++i) room += std::strlen(argv[i]) + 3;
    auto* s = static_cast<char*>(stg_alloc(area, static_cast<std::uint32_t>(room)));
    if (s == nullptr) return 1;
    char* w = s;
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        const std::size_t len = std::strlen(a);
        if (i > 0) *w++ = ' ';
        if (a[0] == '\'' || a[0] == '"') {
            if (a[len - 1] != a[0]) {
                imsg_print(IMSG_ERROR, &_clp_ks_msg_table, CLP_MSG_UNTERMINATED);
                if (area == STG_AREA_HEAP) stg_free(s);
                return 1;
            }
            // With a backslash as escape, 'x y' is written as \'x y\', one escape before each
            // outer quote.
            if (escape != 0) *w++ = escape;
            std::memcpy(w, a, len - 1);
            w += len - 1;
            if (escape != 0) *w++ = escape;
            *w++ = a[0];
        } else if (std::strpbrk(a, " \t\r\n?*~[]") != nullptr) {
            *w++ = '"';
            std::memcpy(w, a, len);
            w += len;
            *w++ = '"';
        } else {
            std::memcpy(w, a, len);
            w += len;
        }
    }
    *w = '\0';
    *out = s;
    return 0;
}

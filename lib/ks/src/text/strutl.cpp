// String search, comparison, copy, concatenation and in-place editing.
#include "ks/strutl.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "ks/ks_msgs.h"
#include "text/strutl_chars.h"

using strutl_detail::byte_search_is_exact;
using strutl_detail::char_len;
using strutl_detail::mb_max;
using strutl_detail::set_index;

namespace {

// Texts and strutl_numbers run in parallel. A new message needs an entry in both, in the same
// place, and a higher count in _strutl_ks_msg_table.
const char* const strutl_texts[] = {
    "Bad format in control string at or near \"%s\".\n",
    "Supplied buffer too small.\n",
    "No memory available for storage allocation.\n",
    "The string to be converted is null.\n",
    "Invalid multibyte character: %s\n",
    "Error converting string to wide char string: %s\n",
    "Error converting wide char string to string.\n",
};
const short strutl_numbers[] = {1, 2, 3, 4, 5, 6, 7};

inline bool is_blank_or_tab(char c) {
    return c == ' ' || c == '\t';
}
inline bool is_space(char c) {
    // isspace is undefined for negative values other than EOF, so a byte of 0x80 or more must be
    // made unsigned first.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

const imsg_msg_table _strutl_ks_msg_table = {
    "ks_lib", "ks/strutl", 8, 7, strutl_texts, strutl_numbers,
};

// ---------------------------------------------------------------- searching

int strutl_find_char(const char* s, int start, int c, int* out_off) {
    // Returns 1 with the offset of the hit, or 0 with the offset of the terminating null, which
    // lets callers treat the rest of the string as one piece.
    const std::size_t mbmax = mb_max();
    const char b = static_cast<char>(c);
    int pos = start;
    if (byte_search_is_exact(mbmax, static_cast<unsigned char>(b))) {
        // strchr would find the terminator when asked for a null, so a search for the null byte is
        // made a miss here, as it is in the walk below.
        const char* hit = b == '\0' ? nullptr : std::strchr(s + start, b);
        if (hit != nullptr) {
            *out_off = static_cast<int>(hit - s);
            return 1;
        }
        *out_off = start + static_cast<int>(std::strlen(s + start));
        return 0;
    }
    // In encodings where a trailing byte can equal an ASCII character, a byte search could hit the
    // inside of a character. Stepping by char_len compares lead bytes only.
    while (s[pos] != '\0') {
        if (s[pos] == b) {
            *out_off = pos;
            return 1;
        }
        pos += char_len(s + pos, mbmax);
    }
    *out_off = pos;
    return 0;
}

// Finds the first character of s that is also in set. Both strings are read as whole characters,
// so sharing one byte with a set member is not a match. On a miss out_off is the end of the string
// and out_set_off is left unwritten.
int strutl_find_char_from(const char* s, int start, const char* set, int* out_off,
                          int* out_set_off) {
    const std::size_t mbmax = mb_max();
    int pos = start;
    while (s[pos] != '\0') {
        int n = char_len(s + pos, mbmax);
        int idx = set_index(set, s + pos, n, mbmax);
        if (idx >= 0) {
            *out_off = pos;
            *out_set_off = idx;
            return 1;
        }
        pos += n;
    }
    *out_off = pos;
    return 0;
}

namespace {

// Walks character starts from `start`, trying the substring at each, while
// the start is before `limit` (limit < 0: no limit).
int find_str_from(const char* s, int start, int limit, const char* sub, int* out_off) {
    int pos = start;
    // This test comes before the one for an empty substring, so even an empty sub is not found at
    // the end of the string or at the limit.
    if (s[pos] == '\0' || (limit >= 0 && pos >= limit)) {
        *out_off = pos;
        return 0;
    }
    if (sub[0] == '\0') {
        *out_off = pos;
        return 1;
    }
    const std::size_t mbmax = mb_max();
    const std::size_t sublen = std::strlen(sub);
    // strstr knows no limit, so it serves unlimited searches. It is enough to test the first byte
    // of sub: if that byte can start a character, each hit begins on one.
    if (limit < 0 && byte_search_is_exact(mbmax, static_cast<unsigned char>(sub[0]))) {
        const char* hit = std::strstr(s + pos, sub);
        *out_off = hit != nullptr ? static_cast<int>(hit - s)
                                  : pos + static_cast<int>(std::strlen(s + pos));
        return hit != nullptr ? 1 : 0;
    }
    // The limit bounds where a match starts, not where it ends: in "abcabc" with start 1 and limit
    // 3, "ca" is found at 2 although it runs past 3.
    while (s[pos] != '\0' && (limit < 0 || pos < limit)) {
        if (s[pos] == sub[0] && std::strncmp(s + pos, sub, sublen) == 0) {
            *out_off = pos;
            return 1;
        }
        pos += char_len(s + pos, mbmax);
    }
    *out_off = pos;
    return 0;
}

}  // namespace

int strutl_find_str(const char* s, int start, const char* sub, int* out_off) {
    return find_str_from(s, start, -1, sub, out_off);
}

// A limit of 0 means no limit here, whereas find_str_from uses a negative value for that, hence
// the mapping.
int strutl_find_str_range(const char* s, int start, int limit, const char* sub, int* out_off) {
    return find_str_from(s, start, limit == 0 ? -1 : limit, sub, out_off);
}

// Finds the last c among the characters that start within the first n bytes, or before the null if
// that comes sooner. It walks forward and remembers the latest hit, because character starts can't
// be told reliably when going backward. On a miss out_off is left unwritten.
int strutl_right_char(const char* s, int n, int c, int* out_off) {
    const std::size_t mbmax = mb_max();
    const char b = static_cast<char>(c);
    int found = -1;
    for (int pos = 0; pos < n && s[pos] != '\0'; pos += char_len(s + pos, mbmax)) {
        if (s[pos] == b) found = pos;
    }
    if (found < 0) return 0;
    *out_off = found;
    return 1;
}

// Finds the close that balances an open lying before start, so start must be past that open. For
// "(a(b)c)" and start 1, the open at 2 raises depth to 1, the close at 4 brings it back to 0, and
// the close at 6 is the result.
int strutl_find_end_delim(const char* s, int start, int open, int close, int* out_off) {
    const std::size_t mbmax = mb_max();
    const char ob = static_cast<char>(open);
    const char cb = static_cast<char>(close);
    int depth = 0;
    int pos = start;
    while (s[pos] != '\0') {
        // The close is tested before the open, so when both are the same character the first one
        // met ends the search and nothing nests.
        if (s[pos] == cb) {
            if (depth == 0) {
                *out_off = pos;
                return 1;
            }
            --depth;
        } else if (s[pos] == ob) {
            ++depth;
        }
        pos += char_len(s + pos, mbmax);
    }
    *out_off = pos;
    return 0;
}

// Gives the start of the last character that begins at or before end. end is inclusive, and a
// negative end means the whole string. An empty range returns 0 with an offset of 0.
int strutl_find_last_char(const char* s, int start, int end, int* out_off) {
    *out_off = 0;
    if (s[start] == '\0' || (end >= 0 && end < start)) return 0;
    const std::size_t mbmax = mb_max();
    int last = start;
    for (int pos = start; s[pos] != '\0' && (end < 0 || pos <= end);
         pos += char_len(s + pos, mbmax)) {
        last = pos;
    }
    *out_off = last;
    return 1;
}

int strutl_match_last_char(const char* s, int c) {
    if (s[0] == '\0') return 0;
    const std::size_t mbmax = mb_max();
    // With one-byte characters the last byte is the last character. Otherwise that byte may be the
    // tail of a longer character, so the walk below finds where the last one starts.
    if (mbmax <= 1) return s[std::strlen(s) - 1] == static_cast<char>(c) ? 1 : 0;
    int last = 0;
    for (int pos = 0; s[pos] != '\0'; pos += char_len(s + pos, mbmax)) last = pos;
    return s[last] == static_cast<char>(c) ? 1 : 0;
}

// Returns a pointer into s, or null when no character of set occurs. Single-byte text can be
// scanned from the back. Multibyte text is walked from the front, keeping the latest hit.
char* strutl_strrpbrk(const char* s, const char* set) {
    const std::size_t mbmax = mb_max();
    if (mbmax <= 1) {
        for (std::size_t i = std::strlen(s); i > 0; --i) {
            if (std::strchr(set, s[i - 1]) != nullptr) return const_cast<char*>(s + i - 1);
        }
        return nullptr;
    }
    const char* last = nullptr;
    for (int pos = 0; s[pos] != '\0';) {
        int n = char_len(s + pos, mbmax);
        if (set_index(set, s + pos, n, mbmax) >= 0) last = s + pos;
        pos += n;
    }
    return const_cast<char*>(last);
}

int strutl_str_in_list(list_t* l, const char* s) {
    if (l == nullptr) return 0;
    void* data = nullptr;
    for (list_node* node = list_next(l, nullptr, &data); node != nullptr;
         node = list_next(l, node, &data)) {
        // Nodes without data are skipped, since strcmp must not be given a null pointer.
        if (data != nullptr && std::strcmp(static_cast<const char*>(data), s) == 0) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- comparing

int strutl_match_prefix(const char* s, const char* t, int* out_len) {
    // Returns 0 when the strings are equal and 1 otherwise. out_len gets the length in bytes of
    // the common prefix: "abc" and "abd" give 1 and 2.
    const std::size_t mbmax = mb_max();
    int pos = 0;
    for (;;) {
        if (s[pos] == '\0' || t[pos] == '\0') break;
        int n = char_len(s + pos, mbmax);
        int m = char_len(t + pos, mbmax);
        // Characters are compared whole. Two UTF-8 letters that share a lead byte but differ in
        // the second add nothing to the prefix, so out_len does not fall inside a character.
        if (n != m || std::memcmp(s + pos, t + pos, n) != 0) break;
        pos += n;
    }
    *out_len = pos;
    return s[pos] == '\0' && t[pos] == '\0' ? 0 : 1;
}

// Tells equal (0) from different (1) and gives no ordering. Whitespace at either end is ignored
// and the length of an inner run does not count, but its presence does: "a  b" equals "a b", while
// "ab" does not.
int strutl_cmp_ignore_whitespace(const char* a, const char* b) {
    while (is_space(*a)) ++a;
    while (is_space(*b)) ++b;
    for (;;) {
        if (*a == '\0' && *b == '\0') return 0;
        bool sa = is_space(*a);
        bool sb = is_space(*b);
        if (sa || sb) {
            while (is_space(*a)) ++a;
            while (is_space(*b)) ++b;
            // A run in one string matches a run in the other, or the end.
            if (sa && sb) continue;
            // Just one string had whitespace here. That is harmless if it was trailing and both
            // strings are now at their end; otherwise a gap faces a letter.
            return *a == '\0' && *b == '\0' ? 0 : 1;
        }
        if (*a != *b) return 1;
        ++a;
        ++b;
    }
}

// ---------------------------------------------------------------- copying

int strutl_cpy_buf(char* dst, const char* src, std::size_t size) {
    // Returns 1 when the text was cut. With size 0 there is no room even for the null, so dst is
    // not touched.
    if (size == 0) return 1;
    // strnlen looks at no more than size bytes, so src needs no null beyond them. With size 4,
    // "abc" fits with its null, and "abcd" is cut to "abc".
    std::size_t len = strnlen(src, size);
    if (len < size) {
        std::memcpy(dst, src, len + 1);
        return 0;
    }
    std::memcpy(dst, src, size - 1);
    dst[size - 1] = '\0';
    return 1;
}

// Copies a slice given by length and does not look for a null in it, so src must have len readable
// bytes when they fit. strutl_find_printf_directive uses it to lift one directive out of a format.
int strutl_ncpy_buf(char* dst, const char* src, std::size_t len, std::size_t size) {
    if (size == 0) return 1;
    if (len < size) {
        std::memcpy(dst, src, len);
        dst[len] = '\0';
        return 0;
    }
    std::memcpy(dst, src, size - 1);
    dst[size - 1] = '\0';
    return 1;
}

// There is no size to check against: dst must hold n + 1 bytes and src at least n.
char* strutl_ncpy(char* dst, const char* src, std::size_t n) {
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

// Copies up to the first character found in stops, or to the end. With "key=val" and "=", dst gets
// "key" and out_rest points at "=val". Returns 1 only when space ran out.
int strutl_ccpy_buf(char* dst, const char* src, std::size_t size, const char* stops,
                    const char** out_rest) {
    if (size == 0) {
        if (out_rest != nullptr) *out_rest = src;
        return 1;
    }
    if (stops == nullptr) stops = "";
    const std::size_t mbmax = mb_max();
    std::size_t out = 0;
    const char* p = src;
    while (*p != '\0') {
        if (std::strchr(stops, *p) != nullptr) break;
        int n = char_len(p, mbmax);
        for (int i = 0; i < n; ++i) {
            // One byte is held back for the null. The check is made per byte, so out_rest can
            // point inside a multibyte character; it marks the first byte not copied.
            if (out + 1 >= size) {
                dst[out] = '\0';
                if (out_rest != nullptr) *out_rest = p + i;
                return 1;
            }
            dst[out++] = p[i];
        }
        p += n;
    }
    dst[out] = '\0';
    if (out_rest != nullptr) *out_rest = p;
    return 0;
}

void strutl_cpy_and_advance(char** dstp, const char* src, std::size_t n) {
    // strncpy fills up with nulls when src is shorter than n and adds no null when it is not. The
    // pointer moves by n in both cases, so this suits fixed-width fields, and a caller wanting a
    // string must end it.
    std::strncpy(*dstp, src, n);
    *dstp += n;
}

// Builds a string from the back of a buffer: s is put right before offset and its new start is
// returned for the next call. No null is written, so the caller places that first.
int strutl_prepend(char* buf, int offset, const char* s) {
    int len = static_cast<int>(std::strlen(s));
    if (len == 0) return offset;
    int start = offset - len;
    // A negative result is the number of bytes lacking, with nothing written: offset 3 and a
    // length of 5 give -2. It must be checked before being passed back in as an offset.
    if (start < 0) return start;
    std::memmove(buf + start, s, static_cast<std::size_t>(len));
    return start;
}

// ---------------------------------------------------------------- editing

void strutl_strip_whitespace(char* s, int leading, int trailing) {
    // Blanks and tabs are never a trailing byte of a multibyte character in
    // the locales' encodings, so a byte-wise cut is safe.
    if (trailing) {
        std::size_t len = std::strlen(s);
        while (len > 0 && is_blank_or_tab(s[len - 1])) --len;
        s[len] = '\0';
    }
    if (leading) {
        std::size_t skip = 0;
        while (is_blank_or_tab(s[skip])) ++skip;
        // The count takes in the null, and the ranges overlap, which memmove allows and memcpy
        // does not.
        if (skip > 0) std::memmove(s, s + skip, std::strlen(s + skip) + 1);
    }
}

// Moves the tail that starts at offset, null included. A positive shift opens a gap and a negative
// one closes over text: "abcdef" with offset 4 and shift -2 becomes "abef". The caller must make
// sure that the buffer has the room and that offset + shift is not negative.
void strutl_slide_tail(char* s, int offset, int shift) {
    if (shift == 0) return;
    std::memmove(s + offset + shift, s + offset, std::strlen(s + offset) + 1);
}

int strutl_replace_substr(char* s, int offset, std::size_t size, int n, const char* new_s) {
    const std::size_t len = std::strlen(s);
    // An offset or count reaching past the string would move bytes that are
    // not the string's: refuse the offset, clamp the count.
    if (offset < 0 || static_cast<std::size_t>(offset) > len || n < 0) return 1;
    if (static_cast<std::size_t>(offset) + static_cast<std::size_t>(n) > len)
        n = static_cast<int>(len - static_cast<std::size_t>(offset));
    const std::size_t newlen = std::strlen(new_s);
    // n is at most len by now, so the unsigned subtraction can't wrap. The test comes before any
    // move, so a refused call leaves s unchanged.
    if (len - static_cast<std::size_t>(n) + newlen + 1 > size) {
        imsg_print(IMSG_ERROR, &_strutl_ks_msg_table, STRUTL_MSG_BUF_TOO_SMALL);
        return 1;
    }
    // The tail must move before the new text goes in, or a longer new_s would overwrite it. For
    // "abcdef", offset 2, n 2 and "XYZ", "ef" moves from 4 to 5 and the result is "abXYZef".
    strutl_slide_tail(s, offset + n, static_cast<int>(newlen) - n);
    std::memmove(s + offset, new_s, newlen);
    return 0;
}

// Replaces the first occurrence only and returns 1 if it did. A result of 0 means not found or,
// after the message from strutl_replace_substr, too little room. An empty old_s matches at offset
// 0, so new_s is inserted at the front.
int strutl_find_replace_substr(char* s, std::size_t size, const char* old_s, const char* new_s) {
    if (s[0] == '\0') return 0;
    int off = 0;
    if (!strutl_find_str(s, 0, old_s, &off)) return 0;
    if (strutl_replace_substr(s, off, size, static_cast<int>(std::strlen(old_s)), new_s) != 0)
        return 0;
    return 1;
}

// ---------------------------------------------------------------- concatenating

int strutl_concat(char* buf, std::size_t size, int count, ...) {
    // Returns 1 when something was cut, 0 when all of it fit.
    if (size == 0) return 1;
    if (count <= 0) {
        buf[0] = '\0';
        return 0;
    }
    va_list ap;
    va_start(ap, count);
    std::size_t pos = 0;
    int cut = 0;
    for (int i = 0; i < count; ++i) {
        const char* p = va_arg(ap, const char*);
        // Passing buf itself as the first string means append: its text stays in place and pos
        // starts at its end. This is recognised for the first argument alone.
        if (i == 0 && p == buf) {
            pos = strnlen(buf, size);
            // No null was found within size bytes, so the last byte is given up for one and the
            // result counts as cut.
            if (pos == size) {
                pos = size - 1;
                cut = 1;
            }
            continue;
        }
        if (p == nullptr) continue;
        std::size_t len = std::strlen(p);
        // pos does not exceed size - 1, so room can't wrap. With size 8 and "abcdef" in place,
        // room is 1: adding "ghi" stores "g" and reports a cut.
        std::size_t room = size - 1 - pos;
        if (len > room) {
            len = room;
            cut = 1;
        }
        std::memmove(buf + pos, p, len);
        pos += len;
    }
    va_end(ap);
    buf[pos] = '\0';
    return cut;
}

namespace {

constexpr int concat_max_strings = 32;

char* concat_alloc(stg_area area, int count, va_list ap) {
    // The arrays below have a fixed size, so a longer list is refused as a whole, with the same
    // null result as a failed allocation.
    if (count > concat_max_strings) return nullptr;
    const char* parts[concat_max_strings];
    std::size_t lens[concat_max_strings];
    // The arguments are read once, and pointers and lengths are kept, so the exact size is known
    // before allocating and the copy needs no second pass over ap.
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        parts[i] = va_arg(ap, const char*);
        lens[i] = parts[i] != nullptr ? std::strlen(parts[i]) : 0;
        total += lens[i];
    }
    char* out = area == STG_AREA_NULL ? static_cast<char*>(stg_malloc(total + 1))
                                      : static_cast<char*>(stg_alloc(area, total + 1));
    if (out == nullptr) return nullptr;
    std::size_t pos = 0;
    for (int i = 0; i < count; ++i) {
        // memcpy may not be given a null pointer even for zero bytes, so a null part is replaced
        // by an empty string.
        std::memcpy(out + pos, parts[i] != nullptr ? parts[i] : "", lens[i]);
        pos += lens[i];
    }
    out[pos] = '\0';
    return out;
}

}  // namespace

// The result comes from stg_malloc and belongs to the caller. Null strings among the arguments
// count as empty.
char* strutl_concat_heap(int count, ...) {
    va_list ap;
    va_start(ap, count);
    char* r = concat_alloc(STG_AREA_NULL, count, ap);
    va_end(ap);
    return r;
}

char* strutl_concat_area(stg_area area, int count, ...) {
    // concat_alloc takes the null area as a request for heap memory, so it is turned away here;
    // otherwise the caller would get a block that belongs to no area.
    if (area == STG_AREA_NULL) return nullptr;
    va_list ap;
    va_start(ap, count);
    char* r = concat_alloc(area, count, ap);
    va_end(ap);
    return r;
}

// ---------------------------------------------------------------- printing

int strutl_vsnprintf(char* buf, std::size_t size, const char* fmt, va_list ap) {
    // The result is the length the full text needs, so r >= size tells the caller that it was cut.
    // A negative value reports a failed conversion and is passed on. ap is used up by the call,
    // and ending it is left to the caller.
    int r = std::vsnprintf(buf, size, fmt, ap);
    if (size > 0 && r >= 0 && static_cast<std::size_t>(r) >= size) buf[size - 1] = '\0';
    return r;
}

int strutl_snprintf(char* buf, std::size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = strutl_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return r;
}

namespace {

// Prints one message per node, an empty line for a node without data, and a closing newline. A
// null list prints nothing at all, while an empty one still gets the newline.
void list_print_as(list_t* l, int type) {
    if (l == nullptr) return;
    void* data = nullptr;
    for (list_node* node = list_next(l, nullptr, &data); node != nullptr;
         node = list_next(l, node, &data)) {
        imsg_print(type, &_ks_ks_msg_table, KS_MSG_STRING_LINE,
                   data != nullptr ? static_cast<const char*>(data) : "");
    }
    imsg_print(type, &_ks_ks_msg_table, KS_MSG_NEWLINE);
}

}  // namespace

void strutl_list_print(list_t* l) {
    list_print_as(l, IMSG_OK_NP);
}

void strutl_list_trace_print(list_t* l) {
    list_print_as(l, IMSG_TRACE_NP);
}

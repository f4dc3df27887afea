// Character model shared by the string utilities.
//
// Multibyte mode is in force when the locale's longest character is longer
// than one byte.  In that mode the length of the character at a position is
// what mbrlen says over at most MB_CUR_MAX bytes (never past the string's
// terminating null); a null, a one-byte character and an invalid or
// incomplete sequence all count as one byte.  Walks step by these lengths, so
// they only ever stop at character starts.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <langinfo.h>

namespace strutl_detail {

// The locale's longest character, read once per call site that walks.
inline std::size_t mb_max() {
    return MB_CUR_MAX;
}

inline bool multibyte() {
    return MB_CUR_MAX > 1;
}

// True when a byte-wise search for b finds only character starts: in
// single-byte mode always; in a UTF-8 locale for every byte that cannot be
// a continuation byte (0x80 to 0xBF), since the inside of a valid character
// holds continuation bytes only.  Other multibyte encodings must be walked.
inline bool byte_search_is_exact(std::size_t mbmax, unsigned char b) {
    if (mbmax <= 1) return true;
    if (b >= 0x80 && b <= 0xBF) return false;
    const char* cs = nl_langinfo(CODESET);
    return cs != nullptr && std::strcmp(cs, "UTF-8") == 0;
}

// Length of the character at p (at least 1).  mbmax is mb_max().
inline int char_len(const char* p, std::size_t mbmax) {
    if (mbmax <= 1 || static_cast<unsigned char>(*p) < 0x80) return 1;
    std::size_t lim = strnlen(p, mbmax);
    std::mbstate_t st{};
    std::size_t r = std::mbrlen(p, lim, &st);
    if (r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2) || r <= 1) return 1;
    return static_cast<int>(r);
}

// Offset in `set` of a character equal (same length, same bytes) to the n
// bytes at p; -1 when the set holds none.
inline int set_index(const char* set, const char* p, int n, std::size_t mbmax) {
    for (int i = 0; set[i] != '\0';) {
        int m = char_len(set + i, mbmax);
        if (m == n && set[i] == p[0] && (n == 1 || std::memcmp(set + i + 1, p + 1, n - 1) == 0))
            return i;
        i += m;
    }
    return -1;
}

}  // namespace strutl_detail

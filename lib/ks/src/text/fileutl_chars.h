// Character stepping of the file layer.
//
// Path names are multibyte text, and a separator byte counts only at a
// character start.  In single-byte locales and in UTF-8 (where the ASCII
// bytes the file layer looks for never occur inside a character) stepping by
// bytes finds exactly the same positions, so those walk byte by byte; other
// multibyte encodings step by character lengths.
#pragma once

#include <cstddef>
#include <cstring>

#include "text/strutl_chars.h"

namespace fileutl_detail {

class stepper {
public:
    stepper()
        : mbmax_(strutl_detail::mb_max()),
          bytes_(strutl_detail::byte_search_is_exact(mbmax_, '/')) {}
    // Byte length of the character at p (1 at the terminator).
    int len(const char* p) const {
        if (bytes_ || static_cast<unsigned char>(*p) < 0x80) return 1;
        return strutl_detail::char_len(p, mbmax_);
    }
    // Length of a whole character even in UTF-8 (for copies that must not
    // split a character and for character comparisons).
    int char_len(const char* p) const {
        if (mbmax_ <= 1 || static_cast<unsigned char>(*p) < 0x80) return 1;
        return strutl_detail::char_len(p, mbmax_);
    }
    bool multibyte() const { return mbmax_ > 1; }
    std::size_t mbmax() const { return mbmax_; }

private:
    std::size_t mbmax_;
    bool bytes_;
};

// Offset of the first character equal to c at a character start, or -1.
inline long find_byte(const stepper& st, const char* s, char c) {
    for (const char* p = s; *p != '\0'; p += st.len(p))
        if (*p == c) return p - s;
    return -1;
}

// Offset of the last character equal to c before end, or -1.
inline long find_last_byte(const stepper& st, const char* s, std::size_t end, char c) {
    long last = -1;
    for (std::size_t i = 0; i < end && s[i] != '\0'; i += static_cast<std::size_t>(st.len(s + i)))
        if (s[i] == c) last = static_cast<long>(i);
    return last;
}

// Copies n bytes of src into dst of size bytes; 1 with ENAMETOOLONG when they
// do not fit with the terminator.
int put(char* dst, std::size_t size, const char* src, std::size_t n);

}  // namespace fileutl_detail

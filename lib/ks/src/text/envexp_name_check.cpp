// The check that a user-chosen name is acceptable.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "ks/envexp.h"
#include "text/strutl_chars.h"

namespace {

// A bad character is a control character, white space, not printable, or
// ASCII punctuation; other scripts' punctuation is allowed.
bool bad_wide(wchar_t w, bool ascii) {
    if (std::iswcntrl(static_cast<wint_t>(w)) || std::iswspace(static_cast<wint_t>(w)) ||
        !std::iswprint(static_cast<wint_t>(w)))
        return true;
    return ascii && std::iswpunct(static_cast<wint_t>(w));
}

bool bad_byte(unsigned char c) {
    // In a multibyte locale bad_wide judges the characters instead; this test sees one byte at a
    // time and serves single-byte locales only.
    if (std::iscntrl(c) || std::isspace(c)) return true;
    if (!(std::isalpha(c) || std::isdigit(c) || std::ispunct(c) || std::isblank(c))) return true;
    // Punctuation from 0x80 up passes, so only the ASCII marks count as bad here.
    return c < 0x80 && std::ispunct(c);
}

}  // namespace

// Returns 1 when every character passes and 0 at the first that does not. barred_first is tested
// against the first character alone and wins over also_allowed: "-a" fails with barred_first "-"
// even if also_allowed holds "-" too.
int strutl_is_ok_name(const char* name, const char* barred_first, const char* also_allowed) {
    if (name == nullptr || name[0] == '\0') return 0;
    const std::size_t mbmax = strutl_detail::mb_max();
    const bool multi = mbmax > 1;
    std::mbstate_t ms{};
    for (const char* p = name; *p != '\0';) {
        int n = 1;
        bool bad;
        if (multi) {
            wchar_t w = 0;
            std::size_t r = std::mbrtowc(&w, p, strnlen(p, mbmax), &ms);
            // An invalid sequence (-1) or one cut off by the end of the name (-2) refuses the
            // whole name, and also_allowed cannot excuse it.
            if (r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2) || r == 0)
                return 0;
            n = static_cast<int>(r);
            bad = bad_wide(w, n == 1 && static_cast<unsigned char>(*p) < 0x80);
        } else {
            bad = bad_byte(static_cast<unsigned char>(*p));
        }
        if (p == name && barred_first != nullptr &&
            strutl_detail::set_index(barred_first, p, n, mbmax) >= 0)
            return 0;
        if (bad &&
            (also_allowed == nullptr || strutl_detail::set_index(also_allowed, p, n, mbmax) < 0))
            return 0;
        p += n;
    }
    return 1;
}

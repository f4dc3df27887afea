// A plain name check for callers that need it before the full locale-aware
// one is linked in; the full one (a strong definition) takes precedence.
#include <cctype>
#include <cstring>

__attribute__((weak)) int strutl_is_ok_name(const char* name, const char* barred_first,
                                            const char* also_allowed) {
    if (name == nullptr || name[0] == '\0') return 0;
    if (barred_first != nullptr && std::strchr(barred_first, name[0]) != nullptr) return 0;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80 || std::isalnum(c)) continue;
        if (also_allowed != nullptr && std::strchr(also_allowed, c) != nullptr) continue;
        return 0;
    }
    return 1;
}

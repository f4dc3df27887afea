// Attribute lists of the "-attributes" item, read in place.
#include "brenx/rgy_attr.h"

#include <cctype>
#include <cstring>

#include "tbs/status.h"

namespace {

char* skip_blanks(char* p) {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// One member (its "," already cut): whether it is the one named; then the
// text is cut after its value, or after its name when it has none.
bool member_matches(char* member, const char* name, char** value) {
    char* start = skip_blanks(member);
    char* name_end = start + std::strcspn(start, "=;,");
    if (name_end == start) return false;  // no name at all
    const std::size_t name_len = static_cast<std::size_t>(name_end - start);
    char* val = nullptr;
    char* val_end = nullptr;
    char* p = skip_blanks(name_end);
    if (*p == '=') {
        p = skip_blanks(p + 1);
        char* end = p + std::strcspn(p, ";,");
        if (end > p) {
            val = p;
            val_end = end;
        }
    }
    if (name_len > RGY_ATTR_PART_MAX ||
        (val != nullptr && static_cast<std::size_t>(val_end - val) > RGY_ATTR_PART_MAX))
        return false;
    if (name_len != std::strlen(name) || std::memcmp(start, name, name_len) != 0) return false;
    if (val != nullptr) {
        *val_end = '\0';
        *value = val;
    } else {
        *name_end = '\0';
    }
    return true;
}

}  // namespace

tbs_status_t rgy_find_attrval(char* list, const char* name, char** value) {
    if (name == nullptr || value == nullptr) return TBS_ST_EINVAL;
    *value = nullptr;
    if (list == nullptr) return TBS_ST_NOT_FOUND;
    // Split as a tokenizer would (empty members skipped, each member cut at
    // the "," that ends it), without touching the thread's tokenizer.
    char* p = list;
    for (;;) {
        while (*p == ',') ++p;
        if (*p == '\0') return TBS_ST_NOT_FOUND;
        char* member = p;
        char* end = member + std::strcspn(member, ",");
        p = end;
        if (*end == ',') {
            *end = '\0';
            p = end + 1;
        }
        if (member_matches(member, name, value)) return TBS_STATUS_OK;
    }
}

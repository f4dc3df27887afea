// The text modes' words.
#include "tbs/text_mode_words.h"

#include <cstring>
#include <iterator>

#include "tbs/status.h"

namespace {

// Converts between text modes and their words through one table, where a word's position is its
// mode number, so reordering entries changes the mapping both ways.
constexpr const char* words[] = {"transparent", "insert_cr", "cr_only", "strip_cr"};

}  // namespace

const char* tbs_text_mode_to_str(tbs_text_mode_t mode) {
    // The range check precedes the lookup: mode 3 gives "strip_cr", 4 gives null.
    return mode >= 0 && mode < static_cast<tbs_text_mode_t>(std::size(words)) ? words[mode]
                                                                              : nullptr;
}

tbs_status_t tbs_str_to_text_mode(const char* text, tbs_text_mode_t* mode) {
    if (text == nullptr || mode == nullptr) return TBS_ST_ERROR;
    for (std::size_t i = 0; i < std::size(words); ++i)
        if (std::strcmp(words[i], text) == 0) {
            *mode = static_cast<tbs_text_mode_t>(i);
            return TBS_STATUS_OK;
        }
    return TBS_ST_ERROR;
}

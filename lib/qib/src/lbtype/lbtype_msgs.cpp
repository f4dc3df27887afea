// The message table of the label types ("qib_lib", subsystem "qib/lbtype",
// set 21).
#include <array>
#include <cstdint>

#include "common/msg_numbers.h"
#include "qib/lbtype.h"

namespace {

// Builds the label type message table: a text for each index below LBTYPE_MSG_COUNT, exported
// along with its number array through _lbtype_qib_msg_table.
std::array<const char*, LBTYPE_MSG_COUNT> texts() {
    std::array<const char*, LBTYPE_MSG_COUNT> t{};
    // Replaces the null pointers left by the value initialization, so an index without a text
    // still yields a valid string.
    t.fill("");
    t[LBTYPE_MSG_REMOTE_MODMASTER] =
        "Label type \"%s\" is of type modmaster and mastered by a remote replica.\n";
    return t;
}

const std::array<const char*, LBTYPE_MSG_COUNT> lbtype_texts = texts();
const std::array<std::int16_t, LBTYPE_MSG_COUNT> lbtype_numbers =
    qib_query::catalog_numbers<LBTYPE_MSG_COUNT>();

}  // namespace

// Holds pointers into the two arrays above, which must therefore keep static lifetime.
const imsg_msg_table _lbtype_qib_msg_table = {"qib_lib",        LBTYPE_SUBSYS,       21,
                                              LBTYPE_MSG_COUNT, lbtype_texts.data(),
                                              lbtype_numbers.data()};

// The operation words, short and long, and an operation from its word.
// They stand apart from the event descriptions, which read objects, so that
// a caller of the words links none of the object queries.
#include <cstdint>
#include <cstring>

#include "qib/utl.h"
#include "qib/utl_msgs.h"
#include "utl/utl_internal.h"

namespace {

constexpr std::int32_t op_count = UTL_MSG_OP_LONG - UTL_MSG_OP;

// The operations without words hold the fallback text in both blocks.
bool op_listed(std::int32_t op) {
    return op >= 0 && op < op_count && op != 54 && op != 65;
}

const char* op_word(char* buf, std::size_t size, int first, std::int32_t op) {
    utl_format(buf, size, op_listed(op) ? first + op : UTL_MSG_OP_UNKNOWN, static_cast<long>(op));
    return buf;
}

}  // namespace

const char* utl_op_to_str(qib_op_t op) {
    static char buf[UTL_WORD_BUF_SIZE];
    return op_word(buf, sizeof buf, UTL_MSG_OP, op);
}

const char* utl_op_to_long_str(qib_op_t op) {
    static char buf[UTL_WORD_BUF_SIZE];
    return op_word(buf, sizeof buf, UTL_MSG_OP_LONG, op);
}

qib_op_t utl_str_to_op(const char* text) {
    if (text == nullptr) return 0;
    char word[UTL_PARSE_BUF_SIZE];
    // "modactivity" is the older word of the change of an activity.
    if (std::strcmp(text, "modactivity") == 0) return 63;
    for (std::int32_t op = 1; op <= 131; ++op) {
        if (!op_listed(op) || op == 121 || op == 122) continue;
        utl_format(word, sizeof word, UTL_MSG_OP + op, static_cast<long>(op));
        if (std::strcmp(word, text) == 0) return op;
    }
    return 0;
}


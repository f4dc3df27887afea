// What the element module's sources share: the message table of "qib/elem"
// and the pure steps of a version id string's resolution (the split into
// branch part and leaf, the reading of a version number), which the fuzz
// target drives too.
#pragma once

#include <cstdint>

#include "ks/imsg.h"
#include "tbs/types.h"

// Messages of "qib/elem" (0-based indexes; catalog numbers are the indexes
// plus one).
extern const imsg_msg_table _elem_qib_msg_table;
enum : int {
    ELEM_MSG_TWO_CKOUTS_IN_VIEW = 0,
    ELEM_MSG_NO_CKOUT_IN_VIEW = 1,
    ELEM_MSG_HAS_SUB_BRANCH = 2,
    ELEM_MSG_HAS_BRANCH_OF_TYPE = 3,
    ELEM_MSG_INVALID_VERSION_ID = 4,
    ELEM_MSG_AMBIGUOUS_VERSION_ID = 5,
    ELEM_MSG_MORE_THAN_ONE_LABELLED = 6,
    ELEM_MSG_AMBIGUOUS_BRANCH = 8,
    ELEM_MSG_VIEW_REPLACED = 10,
    ELEM_MSG_LOST_FOUND_BRANCH = 26,
    ELEM_MSG_MALFORMED_BRANCH = 29,
    ELEM_MSG_COUNT = 30,
};

namespace elem_internal {

// Both parts of a version id string, and the whole string, in buffers of
// this size.
inline constexpr int IDSTR_PART_SIZE = 1024;

// How a split ended.
enum class split_result {
    ok,
    ends_in_slash,  // no leaf: "Invalid version id"
    too_long,       // a part longer than its buffer (1084)
    unexpected,     // the path split failed otherwise
};

// Splits a non-empty version id string into its branch part and its leaf:
// at the last "/" outside quotes and braces when it ends in "}", at its
// last "/" otherwise.
split_result split_idstr(const char* idstr, char* branch, char* leaf);

// Whether the leaf is a version number as a 32-bit host reads it: the
// whole leaf converted in base 10 without error (blanks and a sign as
// strtoul takes them), the value fitting 32 bits.  A value that would
// not is no number, so the leaf names a label.
bool leaf_version_number(const char* leaf, std::uint32_t* number);

}  // namespace elem_internal

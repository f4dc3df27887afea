// The message table of the attribute types ("qib_lib", subsystem
// "qib/attype", set 7).
#include <array>
#include <cstdint>

#include "common/msg_numbers.h"
#include "qib/attype.h"

namespace {

// Supplies the message table of the attribute types: texts and numbers are parallel arrays of
// ATTYPE_MSG_COUNT entries, and a slot without a text of its own holds an empty string, not a null
// pointer.
std::array<const char*, ATTYPE_MSG_COUNT> texts() {
    std::array<const char*, ATTYPE_MSG_COUNT> t{};
    t.fill("");
    t[ATTYPE_MSG_RANGE_NOT_ALLOWED] = "Range not allowed for value type %s.\n";
    return t;
}

// Both arrays live at namespace scope because the table below keeps only raw pointers into them.
const std::array<const char*, ATTYPE_MSG_COUNT> attype_texts = texts();
const std::array<std::int16_t, ATTYPE_MSG_COUNT> attype_numbers =
    qib_query::catalog_numbers<ATTYPE_MSG_COUNT>();

}  // namespace

const imsg_msg_table _attype_qib_msg_table = {"qib_lib",        ATTYPE_SUBSYS,       7,
                                              ATTYPE_MSG_COUNT, attype_texts.data(),
                                              attype_numbers.data()};

// The message table of the attribute values ("qib_lib", subsystem
// "qib/val", set 36).
#include <array>
#include <cstdint>

#include "common/msg_numbers.h"
#include "qib/val.h"

namespace {

// Supplies the message texts for attribute values: type names, range wording and conversion
// errors. Texts and numbers are parallel arrays that the table at the end ties together, so
// inserting a text in the middle shifts every later pairing. With fewer texts than VAL_MSG_COUNT,
// the remaining entries would be null pointers.
const char* const val_texts[VAL_MSG_COUNT] = {
    "**null value type**",
    "integer",
    "real",
    "time",
    "string",
    "opaque",
    "Unrecognized value type: \"%s\".\n",
    "**unknown vtype value (%ld)**",
    "Invalid integer value: \"%s\".\n",
    "Invalid real value: \"%s\".\n",
    "Invalid time value: \"%s\".\n",
    "Invalid string value: \"%s\".\n",
    "> %s",
    ">= %s",
    "< %s",
    "<= %s",
    " and ",
    "Value \"%s\" is not in range (%s).\n",
    "Value \"%s\" is not a legal enumerated value.\n",
    "Invalid opaque value: \"%s\".\n",
    "Can't compare opaque values.\n",
    "Can't get buffer of size %d \n",
};

// Defined at namespace scope and ahead of the table, which is given a pointer into this array.
const std::array<std::int16_t, VAL_MSG_COUNT> val_numbers =
    qib_query::catalog_numbers<VAL_MSG_COUNT>();

}  // namespace

const imsg_msg_table _val_qib_msg_table = {"qib_lib",     VAL_SUBSYS, 36,
                                           VAL_MSG_COUNT, val_texts,  val_numbers.data()};

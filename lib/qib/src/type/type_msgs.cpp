// The message table of the type module ("qib_lib", subsystem "qib/type",
// set 27).
#include <array>
#include <cstdint>

#include "type_internal.h"

namespace {

// Builds the texts by index, so an entry cannot slip out of place when another is added.
std::array<const char*, TYPE_MSG_COUNT> texts() {
    std::array<const char*, TYPE_MSG_COUNT> t{};
    // Indexes without a text of their own hold an empty string, not a null pointer.
    t.fill("");
    t[TYPE_MSG_OBSOLETE] = "Type is obsolete: \"%s\".\n";
    t[TYPE_MSG_TROUBLE_GLOBAL] = "Trouble finding the global definition for local type \"%s\".\n";
    t[TYPE_MSG_TOO_MANY_GLOBAL] = "Too many global definitions for local type \"%s\".\n";
    t[TYPE_MSG_UNSUPPORTED_MTYPE] =
        "INTERNAL ERROR: type_compare_type_data called with unsupported meta-type\n";
    t[TYPE_MSG_DUPLICATE_GLOBAL] =
        "Local type \"%s\" has duplicate hyperlinks to its global definition.\n";
    return t;
}

const std::array<const char*, TYPE_MSG_COUNT> type_texts = texts();

std::array<std::int16_t, TYPE_MSG_COUNT> numbers() {
    std::array<std::int16_t, TYPE_MSG_COUNT> a{};
    // Catalog numbers start at 1: index 9, the trouble message, gets number 10.
    for (int i = 0; i < TYPE_MSG_COUNT; ++i) a[i] = static_cast<std::int16_t>(i + 1);
    return a;
}
const std::array<std::int16_t, TYPE_MSG_COUNT> type_numbers = numbers();

}  // namespace

// The table keeps pointers into both arrays, so they have to exist as long as it does. Both have
// TYPE_MSG_COUNT entries, the count given here.
const imsg_msg_table _type_qib_msg_table = {"qib_lib",      TYPE_SUBSYS,       27,
                                            TYPE_MSG_COUNT, type_texts.data(), type_numbers.data()};

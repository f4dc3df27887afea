// The message table of the role-map module ("qib_lib", subsystem
// "qib/rolemap", set 26).
#include <array>
#include <cstdint>

#include "rolemap_internal.h"

namespace {

// Builds the module's message texts and their numbers in two constant arrays of ROLEMAP_MSG_COUNT
// slots and publishes both through one table; the slots without a message hold an empty string, so
// none is a null pointer.
std::array<const char*, ROLEMAP_MSG_COUNT> texts() {
    std::array<const char*, ROLEMAP_MSG_COUNT> t{};
    t.fill("");
    t[ROLEMAP_MSG_OWNER_IN_QIB_ACL] =
        "The effective ACL contains the \"%s\" account for the QIB ACL. Be aware that this ID "
        "could be interpreted differently at other preserving replicas.\n";
    return t;
}

const std::array<const char*, ROLEMAP_MSG_COUNT> rolemap_texts = texts();

std::array<std::int16_t, ROLEMAP_MSG_COUNT> numbers() {
    std::array<std::int16_t, ROLEMAP_MSG_COUNT> a{};
    // Numbers run one ahead of the index: slot 0 gets 1 and slot 8 gets 9.
    for (int i = 0; i < ROLEMAP_MSG_COUNT; ++i) a[i] = static_cast<std::int16_t>(i + 1);
    return a;
}
const std::array<std::int16_t, ROLEMAP_MSG_COUNT> rolemap_numbers = numbers();

}  // namespace

// The table keeps bare pointers into the two arrays, so they must have static lifetime.
const imsg_msg_table _rolemap_qib_msg_table = {
    "qib_lib", ROLEMAP_SUBSYS, 26, ROLEMAP_MSG_COUNT, rolemap_texts.data(), rolemap_numbers.data()};

// The message table of the activity operations ("qib_lib", subsystem
// "qib/act", set 54).
#include <array>
#include <cstdint>

#include "act_internal.h"
#include "common/msg_numbers.h"

namespace {

// Builds the text array the activity operations print from and pairs it, in one table, with an
// equally long array of catalog numbers. Slots without a named message hold an empty string
// instead of a null pointer, so an index below ACT_MSG_COUNT yields a valid C string. The texts
// are printf-style, so a caller passes its names in the order of the %s marks.
std::array<const char*, ACT_MSG_COUNT> texts() {
    std::array<const char*, ACT_MSG_COUNT> t{};
    t.fill("");
    t[ACT_MSG_NO_MAPPING] = "Can't assign role \"%s\" because it has no mapping.\n";
    t[ACT_MSG_NO_ASSIGNED_ROLE] = "Assigned user \"%s\" does not have assigned role \"%s\".\n";
    t[ACT_MSG_NO_PROCDEF] = "Unable to fetch activity process definition from QIB \"%s\".\n";
    t[ACT_MSG_NOT_AVAILABLE] = "<object not available>";
    t[ACT_MSG_HAS_CHILDREN] = "Activity \"%s\" has remaining child activities.\n";
    t[ACT_MSG_SETWORK_NO_USER] =
        "Unable to set work for activity \"%s\": no user has been assigned.\n";
    t[ACT_MSG_SETWORK_NOT_ASSIGNED] =
        "Unable to set work for activity \"%s\": \"%s\" is not an assigned user.\n";
    t[ACT_MSG_SETWORK_NOT_ACTIVE] =
        "Unable to set work for activity \"%s\": activity must be in active state (current "
        "state is \"%s\").\n";
    t[ACT_MSG_SETWORK_PARENT_NOT_ACTIVE] =
        "Unable to set work for activity \"%s\": Parent activity \"%s\" must be in active state "
        "(current state is \"%s\").\n";
    return t;
}

// Both arrays have static storage because the table below keeps only pointers into them.
const std::array<const char*, ACT_MSG_COUNT> act_texts = texts();
const std::array<std::int16_t, ACT_MSG_COUNT> act_numbers =
    qib_query::catalog_numbers<ACT_MSG_COUNT>();

}  // namespace

const imsg_msg_table _act_qib_msg_table = {"qib_lib",     ACT_SUBSYS,       54,
                                           ACT_MSG_COUNT, act_texts.data(), act_numbers.data()};

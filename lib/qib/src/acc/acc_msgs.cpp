// The access checks' message table.  Indexes without a text belong to
// checks that do not print them yet.
#include "qib/acc_msgs.h"

#include <array>
#include <cstdint>

namespace {

// Supplies the texts and catalog numbers of the access checks' messages and ties them together in
// one exported table. A message is found by its position, so the order of the texts must match the
// indexes callers use, and a new text belongs at the end. All placeholders are strings, and
// callers must pass them in the order of the text: index 8 takes a kind and an operation, while
// index 9 takes a name between the two.
const char* const acc_texts[ACC_MSG_COUNT] = {
    /* 0 */ "No permission to perform operation \"%s\".\n",
    /* 1 */ "Must be one of: ",
    /* 2 */ "member of element group",
    /* 3 */ "element owner",
    /* 4 */ "object owner",
    /* 5 */ "object creator",
    /* 6 */ "QIB owner",
    /* 7 */ "root",
    /* 8 */ "Lock on %s prevents operation \"%s\".\n",
    /* 9 */ "Lock on %s \"%s\" prevents operation \"%s\".\n",
    /* 10 */ "Lock (obsolete) on %s prevents operation \"%s\".\n",
    /* 11 */ "Lock (obsolete) on %s \"%s\" prevents operation \"%s\".\n",
    /* 12 */ "Object locked except for users:%s.\n",
    /* 13 */ "Must be a member of new group.\n",
    /* 14 */ "modify qib",
    /* 15 */ "member of object group",
    /* 16 */ "No permission to update QIB with artificial identity and date.\n",
    /* 17 */ "Permissions are more restricted because of set-ID on element.\n",
    /* 18 */ "Unable to perform operation \"%s\" in replica \"%s\" of QIB \"%s\".\n",
    /* 19 */ "user associated with event",
    /* 20 */ "Master replica of %s is \"%s\".\n",
    /* 21 */ "Master replica of %s \"%s\" is \"%s\".\n",
    /* 22 */ "",
    /* 23 */ "A type cannot be made directly into a local instance.\n",
    /* 24 */ "Operation \"%s\" not allowed on the local instance of a global %s.\n",
    /* 25 */ "",
    /* 26 */ "Lock on global %s \"%s\" (in QIB %s) prevents operation \"%s\".\n",
    /* 27 */ "Lock (obsolete) on global %s (in QIB %s) prevents operation \"%s\".\n",
    /* 28 */ "Lock (obsolete) on global %s \"%s\" (in QIB %s) prevents operation \"%s\".\n",
    /* 29 */ "Lock on global %s (in QIB %s) prevents operation \"%s\".\n",
    /* 30 */ "Can't perform operation \"%s\" on a predefined %s.\n",
    /* 31 */ "No permission to override process execution\n",
    /* 32 */ "No permission to override process execution in QIB \"%s\"\n",
    /* 33 */ "Must be root\n",
    /* 34 */ "Replica has been deleted.\n",
    /* 35 */ "Can't change to a group (%s) that is not in the QIB's group list.\n",
    /* 36 */ "Can't create object with group (%s) that is not in the QIB's group list.\n",
    /* 37 */ "Restore replica lock prevents operation \"%s\".\n",
    /* 38 */ "",
    /* 39 */ "Only QIB owner or privileged user may remove a version labeled with an instance of a "
             "locked type.\n",
    /* 40 */ "QIB does not allow modification by remote QIB owner.\n",
    /* 41 */ "root on server",
    /* 42 */ "",
    /* 43 */ "ACL on \"%s\" kind does not grant you \"%s\" permission.\n",
    /* 44 */ "",
    /* 45 */ "",
    /* 46 */ "QIB ACL recovery is enabled. You have full access to elements, policies and "
             "rolemaps.\n",
    /* 47 */ "ACL on \"%s\" kind (rolemap: \"%s\") does not grant you \"%s\" permission.\n",
};

// Gives each text the number one above its index, so index 0 becomes 1 and index 47 becomes 48.
// Unused indexes get a number too, which keeps the two arrays aligned.
constexpr std::array<std::int16_t, ACC_MSG_COUNT> catalog_numbers() {
    std::array<std::int16_t, ACC_MSG_COUNT> a{};
    for (int i = 0; i < ACC_MSG_COUNT; ++i) a[i] = static_cast<std::int16_t>(i + 1);
    return a;
}
// Being constexpr, the numbers are worked out at compile time and are ready before any code runs.
constexpr auto acc_numbers = catalog_numbers();

}  // namespace

// Holds pointers to both arrays, not copies. They have static storage, so the pointers stay valid
// for the whole run; ACC_MSG_COUNT sizes both arrays and is the count given here, so the three
// agree.
const imsg_msg_table _acc_qib_msg_table = {"qib_lib", ACC_SUBSYS, 22, ACC_MSG_COUNT, acc_texts,
                                           acc_numbers.data()};

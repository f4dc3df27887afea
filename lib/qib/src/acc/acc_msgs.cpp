// The access checks' message table.  Indexes without a text belong to
// checks that do not print them yet.
#include "qib/acc_msgs.h"

#include <array>
#include <cstdint>

namespace {

const char* const acc_texts[ACC_MSG_COUNT] = {
    /* 0 */ "No permission to perform operation \"%s\".\n",
    /* 1 */ "Must be one of: ",
    /* 2 */ "member of element group",
    /* 3 */ "element owner",
    /* 4 */ "object owner",
    /* 5 */ "object creator",
    /* 6 */ "QIB owner",
    /* 7 */ "root",
    /* 8 */ "",
    /* 9 */ "",
    /* 10 */ "",
    /* 11 */ "",
    /* 12 */ "",
    /* 13 */ "",
    /* 14 */ "modify qib",
    /* 15 */ "member of object group",
    /* 16 */ "No permission to update QIB with artificial identity and date.\n",
    /* 17 */ "",
    /* 18 */ "",
    /* 19 */ "user associated with event",
    /* 20 */ "",
    /* 21 */ "",
    /* 22 */ "",
    /* 23 */ "",
    /* 24 */ "",
    /* 25 */ "",
    /* 26 */ "",
    /* 27 */ "",
    /* 28 */ "",
    /* 29 */ "",
    /* 30 */ "",
    /* 31 */ "No permission to override process execution\n",
    /* 32 */ "No permission to override process execution in QIB \"%s\"\n",
    /* 33 */ "Must be root\n",
    /* 34 */ "",
    /* 35 */ "",
    /* 36 */ "",
    /* 37 */ "",
    /* 38 */ "",
    /* 39 */ "",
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

constexpr std::array<std::int16_t, ACC_MSG_COUNT> catalog_numbers() {
    std::array<std::int16_t, ACC_MSG_COUNT> a{};
    for (int i = 0; i < ACC_MSG_COUNT; ++i) a[i] = static_cast<std::int16_t>(i + 1);
    return a;
}
constexpr auto acc_numbers = catalog_numbers();

}  // namespace

const imsg_msg_table _acc_qib_msg_table = {"qib_lib", ACC_SUBSYS, 22, ACC_MSG_COUNT, acc_texts,
                                           acc_numbers.data()};

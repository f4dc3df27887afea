// The message table of the version module ("qib_lib", subsystem "qib/ver",
// set 37).  Indexes without a text here belong to operations of the module
// that do not print them yet.
#include <array>
#include <cstdint>

#include "common/msg_numbers.h"
#include "qib/ver.h"

namespace {

const char* const ver_texts[VER_MSG_COUNT] = {
    /* 0 */ "",
    /* 1 */ "",
    /* 2 */ "",
    /* 3 */ "",
    /* 4 */ "",
    /* 5 */ "",
    /* 6 */ "",
    /* 7 */ "",
    /* 8 */ "",
    /* 9 */ "",
    /* 10 */ "Version has no data.\n",
    /* 11 */ "",
    /* 12 */ "",
    /* 13 */ "",
    /* 14 */ "(%s) Unable to create temporary file: %s.\n",
    /* 15 */ "",
    /* 16 */ "",
    /* 17 */ "",
    /* 18 */ "",
    /* 19 */ "",
    /* 20 */ "",
    /* 21 */ "",
};

const std::array<std::int16_t, VER_MSG_COUNT> ver_numbers =
    qib_query::catalog_numbers<VER_MSG_COUNT>();

}  // namespace

const imsg_msg_table _ver_qib_msg_table = {"qib_lib",     VER_SUBSYS, 37,
                                           VER_MSG_COUNT, ver_texts,  ver_numbers.data()};

// The message table of the element types ("qib_lib", subsystem
// "qib/eltype", set 14).
#include <array>
#include <cstdint>

#include "common/msg_numbers.h"
#include "qib/eltype.h"

namespace {

// Fills the whole array first and then sets the one real text by its number, so that no slot is
// left a null pointer.
std::array<const char*, ELTYPE_MSG_COUNT> texts() {
    std::array<const char*, ELTYPE_MSG_COUNT> t{};
    t.fill("");
    t[ELTYPE_MSG_ATTR_NOT_ALLOWED] =
        "Attribute of type \"%s\" is not allowed on element of type \"%s\".\n";
    return t;
}

const std::array<const char*, ELTYPE_MSG_COUNT> eltype_texts = texts();
const std::array<std::int16_t, ELTYPE_MSG_COUNT> eltype_numbers =
    qib_query::catalog_numbers<ELTYPE_MSG_COUNT>();

}  // namespace

// Holds pointers into the two arrays above, whose static storage keeps them valid as long as the
// program runs.
const imsg_msg_table _eltype_qib_msg_table = {"qib_lib",        ELTYPE_SUBSYS,       14,
                                              ELTYPE_MSG_COUNT, eltype_texts.data(),
                                              eltype_numbers.data()};

// The message table of the element operations ("qib_lib", subsystem
// "qib/elem", set 13).
#include <array>
#include <cstdint>

#include "elem_internal.h"
#include "qib/elem.h"

namespace {

// Builds the message table as two parallel arrays, the format strings from texts and the catalog
// numbers from numbers, which the exported table joins by pointer. The enum value is the index
// into both. Indexes without a text, such as 7, get an empty string so that no slot holds a null
// pointer. Callers must pass arguments in the order of each text's placeholders.
std::array<const char*, ELEM_MSG_COUNT> texts() {
    std::array<const char*, ELEM_MSG_COUNT> t{};
    t.fill("");
    t[ELEM_MSG_TWO_CKOUTS_IN_VIEW] =
        "More than one branch of element is checked out to view \"%s:%s\"\n";
    t[ELEM_MSG_NO_CKOUT_IN_VIEW] = "No branch of element is checked out to view \"%s:%s\".\n";
    t[ELEM_MSG_HAS_SUB_BRANCH] = "Branch \"%s\" already has sub-branch \"%s\".\n";
    t[ELEM_MSG_HAS_BRANCH_OF_TYPE] = "Element already has a branch of type \"%s\" (\"%s\").\n";
    t[ELEM_MSG_INVALID_VERSION_ID] = "Invalid version id: \"%s\".\n";
    t[ELEM_MSG_AMBIGUOUS_VERSION_ID] = "Ambiguous version id: \"%s\".\n";
    t[ELEM_MSG_MORE_THAN_ONE_LABELLED] = "More than one version with label of type \"%s\".\n";
    t[ELEM_MSG_AMBIGUOUS_BRANCH] = "Ambiguous branch pathname: \"%s\".\n";
    t[ELEM_MSG_VIEW_REPLACED] =
        "A branch of the element was checked out to a view with pathname\n\"%s:%s\" [uuid %s],\n"
        "but the view at that pathname has been replaced since then.\n";
    t[ELEM_MSG_LOST_FOUND_BRANCH] = "Can't create branch on lost+found directory element.\n";
    t[ELEM_MSG_MALFORMED_BRANCH] = "Malformed branch pathname: \"%s\".\n";
    return t;
}

const std::array<const char*, ELEM_MSG_COUNT> elem_texts = texts();

// The lost+found message at index 26, for example, gets number 27.
std::array<std::int16_t, ELEM_MSG_COUNT> numbers() {
    std::array<std::int16_t, ELEM_MSG_COUNT> a{};
    for (int i = 0; i < ELEM_MSG_COUNT; ++i) a[i] = static_cast<std::int16_t>(i + 1);
    return a;
}
const std::array<std::int16_t, ELEM_MSG_COUNT> elem_numbers = numbers();

}  // namespace

// Holds only pointers into the two arrays above, so they must live as long as the table.
const imsg_msg_table _elem_qib_msg_table = {"qib_lib",      ELEM_SUBSYS,        13,
                                            ELEM_MSG_COUNT, elem_texts.data(), elem_numbers.data()};

// The message table of the operation-log module ("qib_lib", subsystem
// "qib/oplog", set 50).
#include <array>
#include <cstdint>

#include "oplog_internal.h"

namespace {

// Builds the message table once, at static initialization: one array holds the texts by message
// code, the other the numbers, and the exported table keeps raw pointers into both, which is why
// they have static lifetime.
std::array<const char*, OPLOG_MSG_COUNT> texts() {
    std::array<const char*, OPLOG_MSG_COUNT> t{};
    // Codes without a text here, such as 0 to 24, read as an empty string rather than a null
    // pointer.
    t.fill("");
    t[OPLOG_MSG_NEW_ENTRY_IN_REPLAY] =
        "Can not store a _new_ oplog entry during replay.\nNew operation is \"%s\".\n";
    t[OPLOG_MSG_CANNOT_FIND] = "Can not find oplog from replica \"%s\" with id %lu\n";
    t[OPLOG_MSG_FIRST_ENTRY_IS] = "First oplog entry from replica \"%s\" is %lu\n";
    t[OPLOG_MSG_GAP] = "Gap in oplog entries may indicate missing oplog entries.\n";
    t[OPLOG_MSG_SCRUBBED] =
        "oplog entry (replica_dbid %lu, oplog_id %lu) appears to have been scrubbed\n";
    return t;
}

const std::array<const char*, OPLOG_MSG_COUNT> oplog_texts = texts();

std::array<std::int16_t, OPLOG_MSG_COUNT> numbers() {
    std::array<std::int16_t, OPLOG_MSG_COUNT> a{};
    // Numbers run one ahead of the index: OPLOG_MSG_GAP, 28, gets 29.
    for (int i = 0; i < OPLOG_MSG_COUNT; ++i) a[i] = static_cast<std::int16_t>(i + 1);
    return a;
}
const std::array<std::int16_t, OPLOG_MSG_COUNT> oplog_numbers = numbers();

}  // namespace

const imsg_msg_table _oplog_qib_msg_table = {
    "qib_lib", OPLOG_SUBSYS, 50, OPLOG_MSG_COUNT, oplog_texts.data(), oplog_numbers.data()};

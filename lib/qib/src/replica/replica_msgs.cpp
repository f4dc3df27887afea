// The message table of the replica module ("qib_lib", subsystem
// "qib/replica", set 49).
#include <array>
#include <cstdint>

#include "replica_internal.h"

namespace {

// Builds two parallel arrays, texts and numbers, and a table that points into both. The arrays are
// file-level constants defined ahead of the table, because it keeps their raw data pointers.
std::array<const char*, REPLICA_MSG_COUNT> texts() {
    std::array<const char*, REPLICA_MSG_COUNT> t{};
    // Slot 0 has no constant; the fill keeps it from being a null pointer.
    t.fill("");
    t[REPLICA_MSG_DELETED] = "Replica has been deleted.\n";
    t[REPLICA_MSG_REPLAY_DELETED] = "Replaying operation from deleted replica \"%s\"";
    t[REPLICA_MSG_NO_IMPORT_DELETED] =
        "Importing oplog(s) from a deleted replica \"%s\" is not allowed.\n";
    return t;
}

const std::array<const char*, REPLICA_MSG_COUNT> replica_texts = texts();

std::array<std::int16_t, REPLICA_MSG_COUNT> numbers() {
    std::array<std::int16_t, REPLICA_MSG_COUNT> a{};
    // Each number is its index plus one: REPLICA_MSG_DELETED, index 1, gets 2.
    for (int i = 0; i < REPLICA_MSG_COUNT; ++i) a[i] = static_cast<std::int16_t>(i + 1);
    return a;
}
const std::array<std::int16_t, REPLICA_MSG_COUNT> replica_numbers = numbers();

}  // namespace

const imsg_msg_table _replica_qib_msg_table = {
    "qib_lib", REPLICA_SUBSYS, 49, REPLICA_MSG_COUNT, replica_texts.data(), replica_numbers.data()};

// The message table of the object queries ("qib_lib", subsystem "qib/obj",
// set 25).
#include <array>
#include <cstdint>

#include "common/msg_numbers.h"
#include "obj_internal.h"

namespace {

// Builds the message texts by index and ties them, with their catalog numbers, into the table that
// the object queries print from.
std::array<const char*, OBJ_MSG_COUNT> texts() {
    std::array<const char*, OBJ_MSG_COUNT> t{};
    // Indexes without a text of their own hold an empty string instead of a null pointer.
    t.fill("");
    t[OBJ_MSG_BATCH_HLINKS_START] =
        "    obj_next_batch_hlinks: start trans for next %d db records.\n";
    t[OBJ_MSG_BATCH_HLINKS_FALLBACK] =
        "    obj_next_batch_hlinks: server does not support new RPC, falling back to single "
        "transaction RPC.\n";
    t[OBJ_MSG_UNKNOWN_MERGETYPE] = "Unknown mergetype - possibly set by newer client.\n";
    return t;
}

const std::array<const char*, OBJ_MSG_COUNT> obj_texts = texts();

// Runs parallel to the texts: both arrays have OBJ_MSG_COUNT entries and share one index.
const std::array<std::int16_t, OBJ_MSG_COUNT> obj_numbers =
    qib_query::catalog_numbers<OBJ_MSG_COUNT>();

}  // namespace

const imsg_msg_table _obj_qib_msg_table = {"qib_lib",     OBJ_SUBSYS,       25,
                                           OBJ_MSG_COUNT, obj_texts.data(), obj_numbers.data()};

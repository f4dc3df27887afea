// The credentials layer's message table.
#include <cstdint>

#include "ks/credutl_cred.h"

namespace {

// Pairs the credentials layer's message texts with their numbers by position and publishes both in
// one table record, so a new message needs its text, its number and a higher CREDUTL_MSG_COUNT
// together.
const char* const credutl_texts[] = {
    "setgroups failed: %s\n",
    "setgid %d failed: %s\n",
    "setuid %d failed: %s\n",
    "getgroups failed: %s\n",
    "UID: %d GID: %d ",
    "Groups: ",
    "%d ",
    ("Combined domain name \"%s\" and host name \"%s\" exceed %d bytes.  Using bogus string "
     "\"%s\".\n"),
    "UID: %s GID: %s ",
    "%s ",
    "No group list for uid %ld, using gid=NOBODY and empty group list\n",
};
static_assert(sizeof credutl_texts / sizeof credutl_texts[0] == CREDUTL_MSG_COUNT);

// The size is fixed, so a forgotten number compiles and reads as 0.
const std::int16_t credutl_numbers[CREDUTL_MSG_COUNT] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

}  // namespace

const imsg_msg_table _credutl_ks_msg_table = {
    "ks_lib", "credutl", 18, CREDUTL_MSG_COUNT, credutl_texts, credutl_numbers,
};

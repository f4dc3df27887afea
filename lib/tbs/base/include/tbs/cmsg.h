// The common message table of the common types ("tbs_lib", subsystem "tbs",
// set 1, 178 messages): the status texts, formatting fragments and the
// common command-line, file, storage and internal-error messages.  Catalog
// numbers are the 0-based indexes plus one.
#pragma once

#include "ks/imsg.h"

extern const imsg_msg_table _tbs_cmsg_tbs_msg_table;

// Indexes of the messages printed by several libraries.
enum {
    TBS_MSG_FMT_STRING = 0,       // "%s"
    TBS_MSG_FMT_NEWLINE = 1,      // "\n"
    TBS_MSG_FMT_STRING_LINE = 2,  // "%s\n"
    TBS_MSG_FMT_QUOTED = 3,       // "\"%s\""
    TBS_MSG_FMT_BLANK = 4,        // " "
    TBS_MSG_FMT_COMMA = 5,        // ","
    TBS_MSG_FMT_COMMA_BLANK = 6,  // ", "
    TBS_MSG_FMT_TAB = 7,          // "\t"
    TBS_MSG_FMT_OPEN_PAREN = 8,   // "("
    TBS_MSG_FMT_CLOSE_PAREN = 9,  // ")"
    TBS_MSG_UNABLE_TO_OPEN_FILE = 18,
    TBS_MSG_UNABLE_TO_CLOSE_FILE = 19,
    TBS_MSG_UNABLE_TO_READ_FILE = 20,
    TBS_MSG_UNABLE_TO_WRITE_FILE = 21,
    TBS_MSG_UNABLE_TO_REMOVE = 23,
    TBS_MSG_UNABLE_TO_COPY = 24,
    TBS_MSG_UNABLE_TO_ACCESS = 25,
    TBS_MSG_UNABLE_TO_CREATE_DIR = 26,
    TBS_MSG_UNABLE_TO_SYMLINK = 27,
    TBS_MSG_INTERNAL_ERROR_LOGGED = 33,
    TBS_MSG_INTERNAL_ERROR_AT = 34,
    TBS_MSG_UNEXPECTED = 35,
    TBS_MSG_UNEXPECTED_AT = 36,
    TBS_MSG_NOT_IMPLEMENTED = 37,
    TBS_MSG_INVALID_ARGS = 38,
    TBS_MSG_NO_STORAGE = 39,
    TBS_MSG_NO_HASH_TABLE = 42,
    TBS_MSG_BUFFER_TOO_SMALL = 45,
    TBS_MSG_OPERATION_FAILED = 46,
    TBS_MSG_OPERATION_FAILED_ARG = 47,
    TBS_MSG_MISSING_ARGUMENT = 68,
    TBS_MSG_CONFLICTING_ARGUMENTS = 69,
    TBS_MSG_UNABLE_TO_OPEN_DIR = 73,
    TBS_MSG_UNABLE_TO_RENAME = 49,
    TBS_MSG_UNABLE_TO_CHMOD = 50,
    TBS_MSG_UNABLE_TO_CREATE_FILE = 93,
    TBS_MSG_UNRECOGNIZED_STATUS = 109,
    TBS_MSG_UNABLE_TO_REPLACE = 116,
    TBS_MSG_WRONG_SERVER_HOST = 134,
    TBS_MSG_SOFT_MOUNT = 135,
    TBS_MSG_COUNT = 178,
};

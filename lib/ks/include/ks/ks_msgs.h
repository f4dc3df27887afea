// The base table of the runtime ("ks_lib", subsystem "ks", set 9, 44
// messages), shared by the hash tables, the string utilities and the system
// and file utilities.  Indexes of the messages used so far:
#pragma once

#include "ks/imsg.h"

enum {
    KS_MSG_STRING_LINE = 0,         // "%s\n"
    KS_MSG_NEWLINE = 1,             // "\n"
    KS_MSG_OPERATION = 2,           // "Operation %s: %s\n"
    KS_MSG_OPERATION_PATH = 3,      // "Operation %s, %s: %s\n"
    KS_MSG_UNABLE_TO_OPEN = 4,      // "Unable to open %s: %s\n"
    KS_MSG_NAME_ERROR = 5,          // "%s: %s\n"
    KS_MSG_UNEXPECTED = 6,          // "Unexpected error.\n"
    KS_MSG_NOT_INSTALLED = 8,       // bold "This product is not installed correctly." and "\n"
    KS_MSG_NO_HOSTDATA_DIR = 9,     // "Can't find host data directory, tried: \"%s\".\n"
    KS_MSG_PROTECTING = 12,         // "Protecting \"%s\"...\n"
    KS_MSG_BAD_FORMAT_NUMBER = 13,  // "Bad format number for \"%s\"\n"
    KS_MSG_NO_ABSPN = 14,           // "Could not get an absolute pathname for \"%s\".\n"
    KS_MSG_NO_STORAGE = 15,         // "Unable to allocate storage.\n"
    KS_MSG_UNABLE_TO_READ = 18,     // "Unable to read file \"%s\": %s.\n"
    KS_MSG_OUT_OF_MEMORY = 23,      // "Out of memory"
    KS_MSG_HASH_UNEXPECTED = 24,    // "Unexpected error in hash package.\n"
    KS_MSG_HASH_COPIED_KEYS =
        25,  // "hash_str_free on a hash table with copied keys. Memory leak.\n"
    KS_MSG_BAD_SUFFIX =
        26,  // "Internal error: fileutl_make_unique_pn: bad suffix control value '%d'\n"
    KS_MSG_APP_WILL_EXIT = 27,  // "The application will exit.\n"
    KS_MSG_CHANGED_SIZE = 33,   // "File \"%s\" changed size during read.\n"
    KS_MSG_LARGER_THAN_2GB =
        42,  // "File \"%s\" is larger than 2GB and cannot be handled by Corvandel.\n"
};

extern const imsg_msg_table _ks_ks_msg_table;

// The view client's message table ("view_lib", set 48), by index.
#pragma once

#include "ks/imsg.h"

enum {
    VIEW_MSG_UNEXPECTED_OPTION = 7,   // warning: "Unexpected option '%s' in the config file, ignored.\n"
    VIEW_MSG_INVALID_DEFINITION = 19,  // "invalid view definition file %s: %s\n"
    VIEW_MSG_NOT_A_VIEW = 20,          // "%s isn't a view: %s\n"
    VIEW_MSG_NO_MEMORY = 53,           // internal error: "Unable to malloc storage.\n"
    VIEW_MSG_WRONG_LORVEX = 89,        // "Connected to wrong lorvex '%s'\n"
    VIEW_MSG_SEE_LORVEX_LOG = 92,      // "See view server error log and/or look for lorvex ..."
    VIEW_MSG_LORVEX_TIMEOUT = 93,      // "Timed out trying to start lorvex for view %s:%s\n"
    VIEW_MSG_NO_VIEW_OBJECT = 124,     // "Unable to get view object registry information ..."
    VIEW_MSG_NO_VIEW_TAG = 126,        // "Unable to get view tag registry information ..."
    VIEW_MSG_NO_VIEW_BY_UUID = 167,    // "Unable to find view by uuid:%s, last known at ..."
    VIEW_MSG_SEE_VIEW_LOG = 198,       // "Additional information may be available in the view log ..."
    VIEW_MSG_FRZ_STATE = 199,          // "Unable to get view state: %s.\n"
    VIEW_MSG_FRZ_RELOAD_INFO = 200,    // "Unable to get view update info: %s.\n"
    VIEW_MSG_WS_NO_SUPPORT = 201,      // "View \"%s:%s\" doesn't support snapshot views ..."
    VIEW_MSG_WS_CREATE_DB = 202,       // "Unable to create snapshot view database ..."
    VIEW_MSG_WS_LOAD = 203,            // "Unable to load \"%s\": %s.\n"
    VIEW_MSG_WS_RENAME = 204,
    VIEW_MSG_WS_IS_FROZEN = 205,
    VIEW_MSG_WS_UPD_ATTRS = 206,
    VIEW_MSG_WS_IS_MODIFIED = 207,
    VIEW_MSG_WS_BEGIN_SESSION = 208,
    VIEW_MSG_WS_END_SESSION = 209,
    VIEW_MSG_FRZ_NUM_FROZEN = 210,
    VIEW_MSG_FRZ_SCOPES = 211,
    VIEW_MSG_WS_OBJ_SCOPES = 212,
    VIEW_MSG_WS_SCOPE_ALIASES = 213,
    VIEW_MSG_WS_UNVISITED = 214,
    VIEW_MSG_WS_INVALIDATE = 215,
    VIEW_MSG_WS_UNLOAD = 216,
    VIEW_MSG_WS_OPEN = 243,            // warning: "Unable to open snapshot view \"%s\".\n"
    VIEW_MSG_WS_CONNECT = 245,         // "Unable to establish connection to snapshot view ..."
    VIEW_MSG_WS_CORRUPT_INFO = 247,    // "Corrupt snapshot view info file \"%s\".\n"
    VIEW_MSG_WS_REGISTER = 248,        // warning: "Unable to register new snapshot view: %s\n"
    VIEW_MSG_WS_MAY_NOT_RECOGNIZE = 249,  // "snapshot view may not be recognized by some commands.\n"
    VIEW_MSG_WS_CREATE = 250,          // "Unable to create snapshot view \"%s\".\n"
    VIEW_MSG_WS_UNREGISTER = 251,      // warning: "Unable to properly unregister snapshot view: %s\n"
    VIEW_MSG_WS_REMOVE_DIR = 252,      // "Unable to remove the snapshot view directory.\n"
    VIEW_MSG_WS_SET_MTIME = 256,       // "Can't set modification time of \"%s\": %s.\n"
    VIEW_MSG_WS_RENAME_ASIDE = 258,    // "Unable to rename \"%s\": %s.\n"
    VIEW_MSG_WS_TMP_PNAME = 259,       // "Unable to create unique tmp pathname for \"%s\".\n"
    VIEW_MSG_WS_CKSUM = 261,           // "Unable to compute checksum for \"%s\".\n"
    VIEW_MSG_WS_BAD_OP = 283,          // internal: "bad update op \"%d\".\n"
    VIEW_MSG_WS_BAD_REMOVE = 291,      // internal: "Unhandled remove action.\n"
    VIEW_MSG_WS_SLINK_CYCLE = 311,     // "Symbolic Link cycle detected for \"%s\".\n"
    VIEW_MSG_WS_SIZE = 316,            // "size of \"%s\" is %llu, expected %llu.\n"
    VIEW_MSG_WS_IN_USE = 387,          // "Unable to remove \"%s\" because it is in use.\n"
    VIEW_MSG_WS_ABS_PNAME = 321,       // "Unable to get the absolute pathname of \"%s\": %s.\n"
    VIEW_MSG_WS_NO_HOME = 380,         // "Unable to locate user's home directory\n"
    VIEW_MSG_WS_RGY_OPEN = 407,        // "Unable to open corvandel snapshot view registry: %s.\n"
    VIEW_MSG_DEFINITION_EOF = 331,     // "invalid view definition file %s: unexpected end-of-file.\n"
    VIEW_MSG_VIEW_TAG = 335,           // "View tag \"%s\": %s\n"
    VIEW_MSG_CONTACT_ERROR = 336,      // "Error trying to contact lorvex for view %s:%s: %s\n"
    VIEW_MSG_ACCESS_VERSION = 340,     // "Unrecognized access info file format version (%d) in \"%s\".\n"
    VIEW_MSG_ACCESS_RECORD_TYPE = 341, // "Unrecognized access info record type \"%s\".\n"
    VIEW_MSG_ACCESS_INVALID = 342,     // "Invalid access info data in \"%s\".\n"
    VIEW_MSG_SEE_ADMIN_LOG = 346,      // "Additional information may be available in the admin server log ..."
    VIEW_MSG_REMOTE_INFO = 347,        // "Unable to get info for view \"%s\" on host \"%s\": %s\n"
    VIEW_MSG_REMOTE_VRFY = 348,        // "Unable to verify view storage path \"%s\" on host \"%s\": %s\n"
    VIEW_MSG_LOCAL_VRFY = 349,         // "Unable to verify view storage path \"%s\" on local host: %s\n"
    VIEW_MSG_LOCAL_INFO = 350,         // "Unable to get info for view \"%s\" on local host: %s\n"
    VIEW_MSG_STG_ITEM_UNKNOWN = 354,   // "Unknown item"; items follow (view_stg.h)
    VIEW_MSG_STG_ITEM_UNLISTED = 367,  // "**unknown view storage item (%ld)**"
    VIEW_MSG_ADMIN_ITEM_PATH = 368,    // "Could not get pathname for storage item %d (%s).\n"
    VIEW_MSG_ADMIN_NOT_DIR = 369,      // "\"%s\" is not a directory, cannot use it for admin data.\n"
    VIEW_MSG_ADMIN_NO_UNIQUE = 370,    // "Unable to allocate a unique pathname for admin datafile. ..."
    VIEW_MSG_RINFO_KIND = 371,         // "Unexpected error, remote info system called with unknown data type ..."
    VIEW_MSG_NO_CREDENTIALS = 377,     // "Unable to get credentials for view \"%s\": %s.\n"
    VIEW_MSG_NO_STRING_CREDS = 378,    // "Unable to get string credentials for view \"%s\": %s.\n"
    VIEW_MSG_CHECK_PROTECTIONS = 379,  // warning: "Unable to check ownership and protections ..."
    VIEW_MSG_REPARENT = 385,           // "Unable to reparent view. (%s).\n"
    VIEW_MSG_CACHE_TABLE = 393,        // trace: "view client name cache hash table creation failed ..."
    VIEW_MSG_TEMPFILE = 396,           // "Unable to create tempfile: %s.\n"
    VIEW_MSG_SOCKET = 421,             // "socket: %s (%d)\n"
    VIEW_MSG_WS_QIB_CONNECT = 254,     // "Unable to connect to QIB \"%s\": %s.\n"
    VIEW_MSG_WS_UNHANDLED_FTYPE = 260, // internal: "unhandled ftype (%d) for \"%s\".\n"
    VIEW_MSG_FRZ_STATE_NO_RULES = 306, // "no load rules", then 307 to 309
    VIEW_MSG_FRZ_STATE_UNKNOWN = 310,  // "<unrecognized> (%d)"
    VIEW_MSG_WS_NO_CLTXT = 390,        // internal: "Server provided no cleartext when required ..."
    VIEW_MSG_COUNT = 422,
};

extern const imsg_msg_table _view_view_msg_table;
inline constexpr const char* VIEW_SUBSYS = "view";

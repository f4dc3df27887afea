// The message table of the utl module ("qib_lib", subsystem "qib/utl", set
// 33, 1131 messages): the words that stand for the repository library's
// codes, and the messages of the modules that print through it.  Messages
// are addressed by their 0-based index; catalog numbers are the indexes plus
// one.
//
// Each code-to-word conversion owns one block: the fallback text of an
// unlisted code first, then one text per code from 0 up, so that the text
// of code c is the block's first word plus c.  A code inside a block that
// the conversion does not list holds the fallback text itself (selector
// kinds 1, 15 and 16, event kind 4, storage item 26).  The indexes from
// UTL_MSG_FIRST_FREE on are the room of the words and messages still to come.
#pragma once

#include "ks/imsg.h"

extern const imsg_msg_table _utl_qib_msg_table;

inline constexpr const char* UTL_SUBSYS = "qib/utl";
inline constexpr int UTL_MSG_SET = 33;
inline constexpr int UTL_MSG_COUNT = 1131;

enum : int {
    UTL_MSG_MTYPE_UNKNOWN = 0,  // "**unknown meta type (%ld)**"
    UTL_MSG_MTYPE = 1,          // metatypes 0 to 44
    UTL_MSG_OBJSEL_UNKNOWN = 46,
    UTL_MSG_OBJSEL = 47,  // selector kinds 0 to 45
    UTL_MSG_ITEM_NULL = 93,
    UTL_MSG_ITEM_CONTROL_OBJECT = 94,
    UTL_MSG_ITEM_PVAR = 95,
    UTL_MSG_ITEM_PROPERTY = 96,
    UTL_MSG_ITEM_FROM_STATE = 97,
    UTL_MSG_ITEM_TO_STATE = 98,
    UTL_MSG_ITEM_FROM_STTYPE = 99,
    UTL_MSG_ITEM_TO_STTYPE = 100,
    UTL_MSG_ITEM_INVOKED_BY_PROCESS = 101,
    UTL_MSG_ITEM_MISC = 102,
    UTL_MSG_ITEM_UNKNOWN = 103,
    UTL_MSG_PROPERTY_UNKNOWN = 104,
    UTL_MSG_PROPERTY = 105,  // properties 0 to 99
    UTL_MSG_STG_ITEM_UNKNOWN = 205,
    UTL_MSG_STG_ITEM = 206,  // storage items 0 to 27
    UTL_MSG_EVKIND_UNKNOWN = 234,
    UTL_MSG_EVKIND = 235,  // event kinds 0 to 9
    UTL_MSG_POOLKIND_UNKNOWN = 245,
    UTL_MSG_POOLKIND = 246,  // pool kinds 0 to 3
    UTL_MSG_POOLNAME_UNKNOWN = 250,
    UTL_MSG_POOLNAME = 251,  // pool kinds 0 to 3
    UTL_MSG_OCCURS_UNKNOWN = 255,
    UTL_MSG_OCCURS = 256,  // 0 to 3
    UTL_MSG_GLOBALNESS_UNKNOWN = 260,
    UTL_MSG_GLOBALNESS = 261,  // 0 to 3
    UTL_MSG_MERGETYPE_UNKNOWN = 265,
    UTL_MSG_MERGETYPE = 266,  // 0 to 3
    UTL_MSG_TRKIND_UNKNOWN = 270,
    UTL_MSG_TRKIND = 271,  // 0 to 2
    UTL_MSG_TRACTION_UNKNOWN = 274,
    UTL_MSG_TRACTION = 275,  // 0 to 6
    UTL_MSG_MASTER_KIND_UNKNOWN = 282,
    UTL_MSG_MASTER_KIND = 283,  // 0 to 2
    UTL_MSG_PRESERVE = 286,     // preserve modes 0 (also every unlisted mode) to 3
    UTL_MSG_PROCESS_UNKNOWN = 290,
    UTL_MSG_PROCESS = 291,  // process-rule results 0 to 20
    UTL_MSG_PROCDEF_OP_UNKNOWN = 312,
    UTL_MSG_PROCDEF_OP = 313,  // process-definition operations 0 to 26
    UTL_MSG_MTYPE_CLASS_UNKNOWN = 340,
    UTL_MSG_MTYPE_CLASS_NULL = 341,  // then the bits 1, 2, 4, 16, 32, 64
    UTL_MSG_NAMEGEN_UNKNOWN = 348,
    UTL_MSG_NAMEGEN = 349,  // 0 to 3
    UTL_MSG_PRIORITY_UNKNOWN = 353,
    UTL_MSG_PRIORITY = 354,      // priorities 0, 10, 20, ... 100 (code / 10)
    UTL_MSG_ACL_ENFORCED = 365,  // levels 0 (also every unlisted level) to 3
    UTL_MSG_POLICY_ACL_QIB = 369,
    UTL_MSG_POLICY_ACL_ELEMENT = 370,
    UTL_MSG_POLICY_ACL_POLICY = 371,
    UTL_MSG_POLICY_ACL_ROLEMAP = 372,
    UTL_MSG_PROCDEF_ACTION_PREOP = 373,
    UTL_MSG_PROCDEF_ACTION_POSTOP_OK = 374,
    UTL_MSG_PROCDEF_ACTION_POSTOP_FAIL = 375,
    UTL_MSG_PROCDEF_EXEC_BASIC = 376,
    UTL_MSG_PROCDEF_EXEC_PERL = 377,
    UTL_MSG_PVAR_NONE = 378,
    UTL_MSG_NO_RGY_REGION = 379,      // "Unable to determine registry region - %s\n"
    UTL_MSG_NO_VIEW_UUID = 380,       // "Unable to determine view uuid for view tag ..."
    UTL_MSG_NO_NETWORK_REGION = 381,  // "Attempt to get host's network region failed: ..."
    UTL_MSG_NO_TAG_IN_REGION = 382,   // "<no-tag-in-region>"
    // Operations 0 to 134: the fallback text, the short words, the long
    // words (codes 54 and 65 hold the fallback text in both).
    UTL_MSG_OP_UNKNOWN = 383,
    UTL_MSG_OP = 384,
    UTL_MSG_OP_LONG = 519,
    // Operation-log entry kinds 0 to 218, then the version marks
    // " (V2)", " (V3)", " (V3BL4)", " (V4)", " (V5)", " (V6)", " (V7)".
    UTL_MSG_OPLOG_UNKNOWN = 654,
    UTL_MSG_OPLOG = 655,
    UTL_MSG_OPLOG_MARK = 874,
    // The forms of the event descriptions (utl_ops.cpp names them).
    UTL_MSG_EVENT = 881,
    // Name checks, generated names and type eclipse.
    UTL_MSG_NAME_MISSING = 955,      // "Name must be specified.\n"
    UTL_MSG_NAME_TOO_LONG = 956,     // "Name too long (maximum %d): \"%s\".\n"
    UTL_MSG_NAME_INVALID = 957,      // "Invalid name: \"%s\".\n"
    UTL_MSG_NAME_INTEGER = 958,      // "Name cannot be an integer: \"%s\".\n"
    UTL_MSG_NAME_EXISTS = 959,       // "Name \"%s\" already exists.\n"
    UTL_MSG_BRTYPE_IS_LBTYPE = 960,  // "Cannot define branch type with the same name ..."
    UTL_MSG_LBTYPE_IS_BRTYPE = 961,  // "Cannot define label type with the same name ..."
    UTL_MSG_NAME_GENERATED = 962,    // "To avoid name conflict, generated name ..."
    UTL_MSG_BAD_NAME_SEP = 963,      // "An illegal name conflict seperator ..."
    UTL_MSG_ECLIPSE_IN_TRANS = 964,  // "Can't perform eclipse checking while ..."
    UTL_MSG_WOULD_ECLIPSE = 965,
    UTL_MSG_ECLIPSES = 966,
    UTL_MSG_ECLIPSE_GLOBAL = 967,  // "global definition of %s \"%s\" in %s.\n"
    UTL_MSG_WOULD_CONFLICT = 968,
    UTL_MSG_CONFLICTS = 969,
    UTL_MSG_CONFLICT_GLOBAL = 970,  // "with global definition of %s \"%s\" in %s.\n"
    UTL_MSG_WOULD_BE_ECLIPSED = 971,
    UTL_MSG_IS_ECLIPSED = 972,
    UTL_MSG_ECLIPSED_BY = 973,  // "\t%s \"%s\" in %s\n"
    // Object utilities.
    UTL_MSG_OP_IN_TRANS = 974,    // "Can't perform operation \"%s\" while transaction ..."
    UTL_MSG_EPOCH_ENTRY = 975,    // " oid:%s=%-11lu (%s)\n"
    UTL_MSG_FIRST_FREE = 976,
};

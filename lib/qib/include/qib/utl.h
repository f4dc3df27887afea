// The repository library's vocabulary and small text utilities.
//
// Code to word: each conversion formats the word of a code from the utl
// message table (qib/utl_msgs.h; a message catalog may translate it) into a
// buffer of its own and returns that buffer, which the next call of the same
// conversion overwrites: copy a word before calling the same conversion
// again.  A code no table lists gives the conversion's fallback text with
// the number in it.  Formatting is bounded by the buffer: a longer text
// (only a condition item's name can make one) is cut.
//
// Word to code: the candidate words are formatted the same way and compared
// with the text exactly (case, blanks, no abbreviation); the first equal
// candidate in the parser's fixed order gives its code, none gives 0.
//
// Selectors: "[keyword:]name[@qib]", the keyword of an object-selector kind,
// the name, and the qib's tag or path.  For hyperlinks (kind 5), whose names
// hold "@" themselves, the qib is what follows the second "@" and the name
// keeps the whole text.
//
// Main thread only: the result buffers and the property lookup table are
// process-wide.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

// Result buffers of the conversions; the property words and the pool-kind
// names have the short one, the event descriptions the long one.
inline constexpr std::size_t UTL_WORD_BUF_SIZE = 1024;
inline constexpr std::size_t UTL_EVENT_BUF_SIZE = 2048;
// Names of objects read for messages and descriptions, with their NUL.
inline constexpr std::size_t UTL_NAME_BUF_SIZE = 256;
inline constexpr std::size_t UTL_SHORT_WORD_BUF_SIZE = 256;
// Each candidate of a parser is formatted into a buffer of this size.
inline constexpr std::size_t UTL_PARSE_BUF_SIZE = 256;
// Longest kind prefix of a selector that is read as a keyword.
inline constexpr std::size_t UTL_OBJSEL_KIND_MAX = 255;
// Bucket hint of the property lookup table.
inline constexpr std::uint32_t UTL_PROPERTY_TABLE_SIZE = 100;
// A duration day is a working day.
inline constexpr std::uint32_t UTL_SECONDS_PER_DAY = 28800;
// A view identity "host:path" is cut to this many bytes.
inline constexpr std::size_t UTL_VIEW_ID_HOST_PATH_MAX = 1023;
// Unique tags: two base-36 digits, so this many distinct tags.
inline constexpr int UTL_UNIQUE_TAGS = 36 * 36;

// Registry of views: database 1, item 10 the tag, item 14 the uuid.
inline constexpr int UTL_RGY_VIEW_DB = 1;
inline constexpr int UTL_RGY_VIEW_TAG_ITEM = 10;
inline constexpr int UTL_RGY_VIEW_UUID_ITEM = 14;

// Object-selector kinds named by the code.
enum : std::int32_t {
    UTL_OBJSEL_NONE = 0,
    UTL_OBJSEL_QIB = 4,
    UTL_OBJSEL_HLINK = 5,
};

// The operand of a process rule, shown by utl_item_sel_to_str.
struct utl_item_sel_t {
    std::int32_t kind;  // 0 null, 1 control object, 2 to 7 operation arguments, 8 misc
    qib_mtype_t mtype;  // kind 1: the control object's metatype
    const char* name;   // null is shown as the empty name
};

// ---- Code to word ----------------------------------------------------------------

const char* utl_mtype_to_str(qib_mtype_t mtype);
const char* utl_objsel_kind_to_str(std::int32_t kind);
// A null item shows as an unknown kind.
const char* utl_item_sel_to_str(const utl_item_sel_t* item);
const char* utl_property_to_str(std::int32_t property);
const char* utl_stg_item_to_str(std::int32_t item);
const char* utl_evkind_to_str(std::int32_t kind);
const char* utl_poolkind_to_str(std::int32_t kind);
const char* utl_poolkind_to_name(std::int32_t kind);
const char* utl_occurs_to_str(std::int32_t occurs);
const char* utl_globalness_to_str(std::int32_t globalness);
const char* utl_mergetype_to_str(std::int32_t mergetype);
const char* utl_trkind_to_str(std::int32_t kind);
const char* utl_traction_kind_to_str(std::int32_t kind);
const char* utl_master_kind_to_str(std::int32_t kind);
const char* utl_replica_preserve_to_str(std::int32_t mode);
const char* utl_process_strerror(std::int32_t status);
const char* utl_procdef_op_to_str(std::int32_t op);
const char* utl_mtype_class_to_str(std::int32_t mtype_class);
const char* utl_namegen_rule_to_str(std::int32_t rule);
const char* utl_sched_priority_to_str(std::int32_t priority);
const char* utl_acl_enforced_to_str(std::int32_t level);
// Metatypes 1, 2, 3, 5, 6, 8, 43 and 44 only; any other prints the error
// "**unknown meta type (%ld)**" and gives null.
const char* utl_policy_acl_type_to_str(qib_mtype_t mtype);

// The short and the long word of an operation (codes 0 to 134; 54 and 65
// have none and print the fallback like an unlisted code).
const char* utl_op_to_str(qib_op_t op);
const char* utl_op_to_long_str(qib_op_t op);
// The word of an operation-log entry kind, followed by its version mark
// (" (V2)" and the like) where the kind has one.
const char* utl_oplog_op_to_str(qib_oplog_op_t kind);
// One line describing the event of the object (dbid, 0 for none) of the
// metatype: the operation in words, the second object the event names in
// double quotes where the form shows it, the object's kind; cut at the
// 2048-byte buffer.  Never fails: a second object that cannot be named
// gives the unnamed form.
const char* utl_event_to_str(qibinfo* qibh, const qib_event_info_t* event, tbs_dbid_t obj,
                             qib_mtype_t mtype);

// ---- Word to code (0: no such word; a null text is no word) ----------------------

// The short words of the operations 1 to 131 other than 54, 65, 121 and
// 122 ("modactivity" also gives 63); long words give 0.
qib_op_t utl_str_to_op(const char* text);

qib_mtype_t utl_str_to_mtype(const char* text);
std::int32_t utl_str_to_objsel_kind(const char* text);
std::int32_t utl_str_to_property(const char* text);
std::int32_t utl_str_to_procdef_action_type(const char* text);
std::int32_t utl_str_to_procdef_exec_type(const char* text);
std::int32_t utl_str_to_procdef_op(const char* text);
std::int32_t utl_str_to_mtype_class(const char* text);
std::int32_t utl_str_to_sched_priority(const char* text);
qib_mtype_t utl_str_to_policy_acl_type(const char* text);
// 1 for "none" (metatype 0), 2 for a selector keyword that names a metatype
// (that metatype), else 0 (metatype 0).  mtype may be null.
int utl_str_to_pvar_type(const char* text, qib_mtype_t* mtype);

// ---- Code to code ----------------------------------------------------------------

std::int32_t utl_mtype_to_objsel_kind(qib_mtype_t mtype);
qib_mtype_t utl_objsel_kind_to_mtype(std::int32_t kind);
// The metatype of the kind as the qib's feature level has it (the
// change-management kinds have metatypes of their own from feature level 7
// on), read in a read transaction of its own.  On failure the status, with
// *mtype 0.
tbs_status_t utl_objsel_kind_to_mtype_in_qib(qibinfo* qibh, std::int32_t kind, qib_mtype_t* mtype);
// 1 when any of the bits 0x1, 0x10, 0x20, 0x40, 0x80, 0x100 is set (null: 0).
int utl_is_type_op_type(const std::uint32_t* set);
// days * 28800 truncated toward zero, held to 0 .. 4294967295 (not a
// number: 0).
std::uint32_t utl_days_to_duration(double days);
double utl_duration_to_days(std::uint32_t duration);
// The first entry of the list for the metatype (2 is looked up as 5), with
// 0; 1002 with *entry untouched when there is none.  At most the list's
// QIB_POLICY_ACLS slots are read, whatever its count says.
tbs_status_t utl_get_obj_acl_from_policy_info(qib_mtype_t mtype, const qib_policy_info_t* list,
                                              const qib_policy_obj_acl_t** entry);

// ---- Selectors, joins, view identities, unique tags -----------------------------

// Parses a selector (see above) into the kind, the name and the qib text
// (empty when none).  A prefix that is no keyword leaves the whole text as
// the name, with the default kind.  1084 when a part does not fit its
// buffer, 1072 for a null text or buffer; on failure nothing is written.
tbs_status_t utl_parse_objsel(const char* text, std::int32_t default_kind, std::int32_t* kind,
                              std::size_t name_size, char* name, std::size_t qib_size, char* qib);
// "keyword:name@qib": no prefix for kind 0, no suffix for kind 4 or a null
// qib; cut to the buffer.
void utl_create_objsel(std::int32_t kind, const char* name, const char* qib, std::size_t size,
                       char* buf);
// "dir/leaf"; 1084 (an internal error) when it does not fit, the text cut.
tbs_status_t utl_concat_pname(const char* dir, const char* leaf, std::size_t size, char* buf);
// The first of: the tag, "host:path", the path, the uuid's text, "".  Any
// argument may be null (or empty, or the null uuid) for none.  1084 (an
// internal error) when it does not fit, the text cut.
tbs_status_t utl_view_info_to_view_id(const char* tag, const char* host, const char* path,
                                      const tbs_uuid_t* uuid, std::size_t size, char* buf);
// The uuid of the view registered under the tag in the default region; 1001
// after an error when the region or the view cannot be found.
tbs_status_t utl_view_tag_to_viewuuid(const char* tag, tbs_uuid_t* uuid);
// The tag of the view in the default region; "<no-tag-in-region>" and 0
// when the region has none; the registry's status on other failures (1001
// after an error when the region cannot be found).
tbs_status_t utl_view_uuid_to_tag(const tbs_uuid_t* uuid, void* ignored, std::size_t size,
                                  char* buf);
// "-" and two base-36 digits from the time of day and the offset, so that
// offsets 0 to 1295 give every tag once; 1084 (an internal error) when the
// buffer holds fewer than 4 bytes, the text cut.
tbs_status_t utl_make_unique_tag(int offset, std::size_t size, char* buf);

// ---- Tests -----------------------------------------------------------------------

// The clock of the unique tags (null: the time of day).
using utl_clock_fn = void (*)(struct timeval* now);
void utl_set_clock_for_test(utl_clock_fn clock);
// Forgets the property lookup table (it is made again from the catalog in
// use at the next lookup).
void utl_reset_for_test();

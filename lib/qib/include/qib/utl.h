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

#include "ks/credutl_cred.h"
#include "ks/stg.h"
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

// ---- Name checks, generated names, type eclipse -----------------------------------
//
// Messages go to the user (errors and warnings of the utl table); the
// internal errors of bad arguments to the error log.  The checks read
// through the handle's caches and are not atomic with the creation that
// follows: the creating operation must still refuse a duplicate.

// Longest object name.
inline constexpr std::size_t UTL_NAME_MAX = 255;
// The name separator of generated names (TOVIN_NAME_SEP), with its NUL.
inline constexpr std::size_t UTL_NAME_SEP_SIZE = 16;
// Check flag: examine the name's characters.
inline constexpr std::uint32_t UTL_CHECK_NAME_CHARS = 0x1;

// The name a new object of the metatype may take: its text checked
// (without a naming object), then its clash with the qib's objects (and
// between branch and label types).  With generation allowed (a naming
// object, or the generate flag) a clash gives a free name: name.1, name.2,
// ... or, with a naming object, <its name>[.N]<separator><name> announced
// by a warning.  The name to use goes into the buffer when one is given.
tbs_status_t utl_check_obj_name(qibinfo* qibh, qib_mtype_t mtype, const char* name,
                                tbs_dbid_t naming_obj, int generate, std::uint32_t check_flags,
                                std::size_t size, char* buf);
// *clash 1 when the name is taken; not quiet, a clash is also an error
// message and 1001.
tbs_status_t utl_check_obj_name_conflict(qibinfo* qibh, qib_mtype_t mtype, const char* name,
                                         int quiet, int* clash);

// Eclipse flags.
inline constexpr std::uint32_t UTL_ECLIPSE_GLOBAL = 0x2;
inline constexpr std::uint32_t UTL_ECLIPSE_LOCAL = 0x4;
inline constexpr std::uint32_t UTL_ECLIPSE_SKIP_LINKED = 0x8;
inline constexpr std::uint32_t UTL_ECLIPSE_SKIP_SELF = 0x10;
inline constexpr std::uint32_t UTL_ECLIPSE_PRESENT = 0x20;
inline constexpr std::uint32_t UTL_ECLIPSE_INCLUDE_TARGET = 0x40;
inline constexpr std::uint32_t UTL_ECLIPSE_SKIP_LINKED_GLOBAL = 0x80;

struct qib_type_desc_t;

// Whether a definition of the type of the metatype and name in the target
// qib (null: qibh) would eclipse a global definition of its administrative
// qibs, or be eclipsed by local definitions of the qibs that use it; the
// findings printed unless quiet (1001 then).  Refused (1001) inside a
// transaction of qibh.
tbs_status_t utl_check_type_eclipse(qibinfo* qibh, qib_mtype_t mtype, const char* name,
                                    qibinfo* target, std::uint32_t flags, tbs_dbid_t type,
                                    int quiet, int* eclipsed);
// The same, never quiet, handing out on the heap (stg_array_free) the
// definitions identical to the description: the global definition first
// when it is one, then the local ones.
tbs_status_t utl_check_type_eclipse_acquire(qibinfo* qibh, qib_mtype_t mtype, const char* name,
                                            qibinfo* target, std::uint32_t flags,
                                            tbs_dbid_t type, const qib_type_desc_t* desc,
                                            int* eclipsed, int* count, qibinfo*** qibhs,
                                            tbs_dbid_t** types);
// The global definition of the name among the administrative qibs (the qib
// itself first with include_self); 1002 when none.
tbs_status_t utl_find_global_type(const char* name, qib_mtype_t mtype, qibinfo* qibh,
                                  int include_self, qibinfo** gqibh, tbs_dbid_t* gtype);
// Every definition of the name in the qib and the qibs that use it, as
// arrays in the area; 1002 when none.
tbs_status_t utl_find_local_types(const char* name, qib_mtype_t mtype, qibinfo* qibh,
                                  stg_area area, int* count, qibinfo*** qibhs,
                                  tbs_dbid_t** types);

// ---- Object utilities ----------------------------------------------------------

// Owner then group of a new object.
struct utl_sid_pair_t {
    credutl_sid_t owner;
    credutl_sid_t group;
};
// The file status of a new object with one word more after the mode,
// which this module only stores.
struct utl_fstat_full_t {
    std::uint32_t kind;
    std::uint32_t mode;
    std::uint32_t extra;
    std::uint32_t nlink;
    std::uint32_t word4;
    credutl_sid_t owner;
    credutl_sid_t group;
    std::int64_t size;
    std::uint32_t node;
    tbs_timeval_t times[4];
};
// Pools read per batch, and the room of a pool's storage path.
inline constexpr int UTL_POOL_BATCH = 16;
inline constexpr std::size_t UTL_POOL_PATH_SIZE = 256;
// A group chosen among several acceptable ones: success, with exception.
inline constexpr tbs_status_t UTL_ST_GROUP_CHOSEN = 1033;

// The first file status of a new object of the metatype: its kind by the
// metatype (directories for directory elements and versions and for
// branches, a link kind for symbolic links), mode from the caller, owner
// and group from the pair (nobody without one; elements and links need
// one: 1072), the qib's time in the first, third and fourth time.
tbs_status_t utl_fstat_init(qibinfo* qibh, qib_mtype_t mtype, const utl_sid_pair_t* sids,
                            std::uint32_t mode, tbs_fstat_db_t* fstat);
tbs_status_t utl_fstat_full_init(qibinfo* qibh, qib_mtype_t mtype, const utl_sid_pair_t* sids,
                                 std::uint32_t mode, std::uint32_t extra, utl_fstat_full_t* fstat);
// The qib's pools of the kind as a growable array (stg_array) in the area,
// and with paths their storage paths relative to the storage directory.
tbs_status_t utl_get_all_pools(qibinfo* qibh, stg_area area, std::int32_t kind, int* count,
                               tbs_dbid_t** pools, char*** paths);
// The copy of the object in the replica that masters it (the object itself
// when this replica does); on any failure the object itself and 1001.
tbs_status_t utl_get_mastered_obj(qibinfo* qibh, tbs_dbid_t obj, qibinfo** master_qibh,
                                  tbs_dbid_t* master_obj);
// Lists the replica's epoch row, one line a replica sorted by name in the
// locale's collation (a removed replica named "?"); 1001 inside a
// transaction of the handle.
tbs_status_t utl_print_epoch_row(qibinfo* qibh, tbs_dbid_t replica);
int utl_cmp_row_entries_for_sort(const char* a, const char* b);
// The group of a new element: the caller's primary group, or (with
// CORVANDEL_MKELEM_USE_GRPLIST set to "True", any case) one of the
// caller's groups that the other credentials hold; 1033 when several
// would do, 1002 when none.  A null caller is the request's caller.
tbs_status_t utl_pick_group_for_object(const credutl_whole_credentials_t* caller,
                                       const credutl_sid_credentials_t* against,
                                       credutl_sid_t* group);
// 1 when one of the names is the user of the credentials (null: the
// request's caller, outside a request the process); names that are no
// users are passed over.
int utl_user_in_nuser_list(const credutl_sid_credentials_t* creds, const char* const* names,
                           int count);

// ---- Tests -----------------------------------------------------------------------

// The clock of the unique tags (null: the time of day).
using utl_clock_fn = void (*)(struct timeval* now);
void utl_set_clock_for_test(utl_clock_fn clock);
// Forgets the property lookup table (it is made again from the catalog in
// use at the next lookup), the name separator and the group-list switch
// (read again at their next use).
void utl_reset_for_test();

// The repository RPC program: its identity, procedure numbers, the records
// of every argument and result, and their XDR routines.
//
// Program 390518 version 2 over TCP.  Messages are XDR: big-endian 4-byte
// units; every u_long, size and index is one unit.  An argument record
// opens with the header word (a signed unit whose low 8 bits must be 0),
// then as a rule the qib handle, then the procedure's own fields; a result
// record opens with the status (cursor batches and change history open with
// their count, directory scans with the buffer size).  Items:
//
//   qib handle, argument form   u_long index, int operation-group code
//   qib handle, result form     u_long index (0x7FFFFFFF: the null handle)
//   cursor handle               u_long index (0: no cursor)
//   optional X                  boolean unit, X when it is 1
//   doubly optional X           boolean unit, then when 1 an optional X
//   string8                     int length (-1: none), bytes, padding
//   array of X, maximum m       u_int count (refused above m), the items
//   oid, uuid                   four u_int
//   timeval                     int seconds, int microseconds
//
// The records are the same on both sides.  A handle field carries the
// handle itself where the server knows it (qibh) and its index on the wire;
// a cursor field carries the scan's record and its index.  Encoding sends
// a handle's table index (entering a new handle in the server's table) and,
// without a handle, the index as it stands; a cursor field sends its index.
// Decoding an argument record looks the handle and cursor up in the
// server's tables (see qib/qibrpc.h): an index out of range, a free cursor
// slot, or a cursor of another connection or handle fails.  Decoding a
// result record only reads the indexes.
//
// String and path fields are bounded by QIB_TEXT_MAX in both directions;
// arrays by their record's maximum.  Client-sized fields (text sizes,
// batch maxima, directory buffer sizes and entry counts) with the top bit
// set are negative and fail to decode.  Optional fields decode into new
// malloc blocks that the free direction releases.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "ks/credutl_cred.h"
#include "qib/entries.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

inline constexpr std::uint32_t QIBRPC_PROGRAM = 390518;
inline constexpr std::uint32_t QIBRPC_VERSION = 2;
// Procedure numbers run from 0 (the null procedure) to this one.
inline constexpr std::uint32_t QIBRPC_LAST_PROC = 86;

// The index that stands for the null handle.
inline constexpr std::uint32_t QIBRPC_NULL_QIBH = 0x7FFFFFFF;

// The caller's operation-group code, sent with the handle: 1 and 2 start an
// operation group before the call, 2 also stops it after the call, 3 stops
// it before the call; other values do nothing.
using qib_op_group_t = std::int32_t;
inline constexpr qib_op_group_t QIB_OP_GROUP_START = 1;
inline constexpr qib_op_group_t QIB_OP_GROUP_ONE_CALL = 2;
inline constexpr qib_op_group_t QIB_OP_GROUP_STOP = 3;

// Contact types a client declares with procedure 1.
inline constexpr std::uint32_t QIBRPC_CONTACT_OLDEST = 4;
inline constexpr std::uint32_t QIBRPC_CONTACT_CURRENT = 7;

struct qib_qib_h_t {
    std::uint32_t index;   // on the wire
    qib_op_group_t group;  // argument form only
    qibinfo* qibh;         // the handle itself where the server knows it
};

struct qibrpc_cursor_t {
    std::uint32_t index;    // on the wire; 0 for none
    qib_cursor_h_t cursor;  // the scan's record where the server knows it
};

// ============================================================== argument records

struct qibrpc_a_none_t {
    std::int32_t unused;
};
struct qibrpc_a_h_t {
    std::int32_t header;
    qib_qib_h_t qibh;
};
struct qibrpc_a_dbid_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
};
struct qibrpc_a_dbid2_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    tbs_dbid_t dbid2;
};
// A dbid and a u_long version number.
struct qibrpc_a_dbid_u32_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    std::uint32_t value;
};
// A dbid and the size of the text buffer the caller accepts.
struct qibrpc_a_dbid_size_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    std::uint32_t size;
};
// A dbid and an int: a text mode or a boolean.
struct qibrpc_a_dbid_int_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    std::int32_t value;
};
struct qibrpc_a_dbid_str_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    char* text;
};
struct qibrpc_a_dbid_uuid_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    tbs_uuid_t* uuid;  // optional
};
struct qibrpc_a_int_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    std::int32_t value;
};
struct qibrpc_a_int2_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    std::int32_t value;
    std::int32_t value2;
};
// An optional uuid or oid.
struct qibrpc_a_uuid_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_uuid_t* uuid;
};
struct qibrpc_a_int_str_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    std::int32_t value;
    char* text;
};
struct qibrpc_a_sidcreds_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    credutl_sid_credentials_t creds;
};
struct qibrpc_a_whole_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    credutl_whole_credentials_t creds;
};
// Procedures 49 and 73: dbid, optional oid, dbid, an int (boolean or text
// mode), size.
struct qibrpc_a_data_pname_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    tbs_oid_t* oid;
    tbs_dbid_t dbid2;
    std::int32_t value;
    std::uint32_t size;
};
struct qibrpc_a_cltxt_prep_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    tbs_oid_t* oid;
    tbs_dbid_t dbid2;
    std::int32_t flag;
    char* suffix;
    std::uint32_t size;
};
struct qibrpc_a_cltxt_cleanup_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    qib_cltxt_info_t* info;  // optional
    std::uint32_t size;
};
struct qibrpc_a_contact_t {
    std::int32_t header;
    std::uint32_t type;
};
struct qibrpc_a_update_ref_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_oid_t* oid;
    tbs_uuid_t* view;
    std::int32_t value;
};
struct qibrpc_a_opt_h_t {
    std::int32_t header;
    qib_qib_h_t* qibh;  // optional
};
struct qibrpc_a_cursor_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    qibrpc_cursor_t* cursor;  // optional
};
struct qibrpc_a_idstr_time_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    char* idstr;
    tbs_timeval_t* when;  // optional
};
struct qibrpc_a_register_t {
    std::int32_t header;
    tbs_uuid_t* replica;  // optional
    tbs_oid_t* oid;       // optional
    char* host;
    char* path;
    std::int32_t quiet;
};
struct qibrpc_a_view_info_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    std::int32_t flag;
    qib_view_info_h_t view;
    std::int32_t mode;
};
struct qibrpc_a_view_info_oid_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_oid_t* oid;
    std::int32_t flag;
    qib_view_info_h_t view;
    std::int32_t mode;
};
struct qibrpc_a_eacl_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_oid_t* oid;
    qib_mtype_t* mtype;  // optional
};
// Cursor batches: dbid, optional cursor, int maximum (37 has a boolean and
// 85 a second dbid before the cursor).
struct qibrpc_a_batch_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    qibrpc_cursor_t* cursor;
    std::int32_t max;
};
struct qibrpc_a_batch_flag_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    std::int32_t flag;
    qibrpc_cursor_t* cursor;
    std::int32_t max;
};
struct qibrpc_a_batch_dbid2_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    tbs_dbid_t dbid2;
    qibrpc_cursor_t* cursor;
    std::int32_t max;
};
struct qibrpc_a_dirents_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    std::uint32_t position;
    std::uint32_t names_size;
    std::int32_t max;
};
struct qibrpc_a_obj_dirents_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    tbs_dbid_t dbid;
    tbs_dbid_t obj;
    std::uint32_t position;
    std::uint32_t names_size;
    std::int32_t max;
};
struct qibrpc_a_changed_t {
    std::int32_t header;
    qib_qib_h_t qibh;
    std::int32_t backward;
    qib_event_order_key_t start;
    std::int32_t max;
};

// ============================================================== result records

struct qibrpc_r_status_t {
    tbs_status_t status;
};
// One int and nothing else (procedures 22 and 76).
struct qibrpc_r_int_t {
    std::int32_t value;
};
// Status and one optional value.
template <typename T>
struct qibrpc_r_opt {
    tbs_status_t status;
    T* value;
};
using qibrpc_r_dbid_t = qibrpc_r_opt<tbs_dbid_t>;
using qibrpc_r_oid_t = qibrpc_r_opt<tbs_oid_t>;
using qibrpc_r_u32_t = qibrpc_r_opt<std::uint32_t>;  // u_long values
using qibrpc_r_word_t = qibrpc_r_opt<std::int32_t>;  // booleans, enumerations
using qibrpc_r_ckout_t = qibrpc_r_opt<qib_ckout_info_t>;
using qibrpc_r_fstat_t = qibrpc_r_opt<tbs_fstat_db_t>;
using qibrpc_r_time_t = qibrpc_r_opt<tbs_timeval_t>;
using qibrpc_r_qibh_t = qibrpc_r_opt<qib_qib_h_t>;
using qibrpc_r_cursor_t = qibrpc_r_opt<qibrpc_cursor_t>;

// Procedure 74: the outer boolean, then the owner's record when known.
struct qibrpc_r_owner_t {
    tbs_status_t status;
    credutl_sid_credentials_t** owner;
};
// Caller-sized text: the size as requested, then the text.
struct qibrpc_r_text_t {
    tbs_status_t status;
    std::uint32_t size;
    char* text;
};
struct qibrpc_r_cltxt_pname_t {
    tbs_status_t status;
    std::uint32_t size;
    char* text;
    tbs_boolean_t* exists;
};
struct qibrpc_r_cltxt_prep_t {
    tbs_status_t status;
    std::uint32_t size;
    char* text;
    qib_cltxt_info_t* info;
};
struct qibrpc_r_idstr_time_t {
    tbs_status_t status;
    tbs_dbid_t* ver;
    tbs_boolean_t* flag;
};
struct qibrpc_r_view_info_t {
    tbs_status_t status;
    tbs_oid_t* oid;
    qib_mtype_t* mtype;
    tbs_dbid_t* dbid;
    tbs_fstat_db_t* fstat;
    tbs_boolean_t* flag;
};
struct qibrpc_r_view_info_oid_t {
    tbs_status_t status;
    tbs_dbid_t* obj;
    qib_mtype_t* mtype;
    tbs_dbid_t* dbid;
    tbs_fstat_db_t* fstat;
    tbs_boolean_t* flag;
};
struct qibrpc_r_eacl_t {
    tbs_status_t status;
    qib_eacl_info_t* eacl;
    tbs_timeval_t* time;
    tbs_oid_t* oid;
};
// Cursor batches: the count n first, the status, the cursor, the maximum
// as requested, n items (count: the array's own count as decoded).
template <typename T>
struct qibrpc_r_batch {
    std::int32_t* n;
    tbs_status_t status;
    qibrpc_cursor_t* cursor;
    std::int32_t max;
    T* items;
    std::uint32_t count;
};
using qibrpc_r_batch_dbid_t = qibrpc_r_batch<tbs_dbid_t>;
using qibrpc_r_batch_ckout_t = qibrpc_r_batch<qib_ckout_info_t>;
// Procedure 15: two arrays of the same count.
struct qibrpc_r_batch2_t {
    std::int32_t* n;
    tbs_status_t status;
    qibrpc_cursor_t* cursor;
    std::int32_t max;
    tbs_dbid_t* items;
    tbs_dbid_t* items2;
    std::uint32_t count;
};
// Directory scans: the buffer size as requested, n, the maximum as
// requested, the status, the name buffer (names_len bytes: for procedure
// 17 its used part, for 18 the whole buffer), the entries, the last
// out-value.  Decoding keeps one zero byte after the names.
struct qibrpc_r_dirents_t {
    std::uint32_t names_size;
    std::int32_t* n;
    std::int32_t max;
    tbs_status_t status;
    char* names;
    std::uint32_t names_len;
    tbs_dirent_t* entries;
    std::uint32_t count;
    std::int32_t* last;
};
// Procedure 18 sends the whole buffer as characters, one unit each.
struct qibrpc_r_obj_dirents_t : qibrpc_r_dirents_t {};
// Change history: n, the status, the maximum as requested, n events.
template <typename T>
struct qibrpc_r_changed {
    std::int32_t* n;
    tbs_status_t status;
    std::int32_t max;
    T* events;
    std::uint32_t count;
};
using qibrpc_r_changed_t = qibrpc_r_changed<qib_event_long_info_t>;
using qibrpc_r_changed_legacy_t = qibrpc_r_changed<qib_event_legacy_long_info_t>;

// ============================================================== the procedures
//
// X(number, procedure, name of its encoders, argument record, result record)
#define QIBRPC_PROCEDURES(X)                                                                       \
    X(1, qibrpc_contact_call, qibrpc_contact_call, qibrpc_a_contact_t, qibrpc_r_u32_t)             \
    X(2, qib_branch_get_elem, qib_branch_get_elem, qibrpc_a_dbid_t, qibrpc_r_dbid_t)               \
    X(3, qib_branch_get_label_ver, qib_branch_get_label_ver, qibrpc_a_dbid2_t, qibrpc_r_dbid_t)    \
    X(4, qib_branch_get_parent_branch, qib_branch_get_parent_branch, qibrpc_a_dbid_t,              \
      qibrpc_r_dbid_t)                                                                             \
    X(5, qib_branch_get_sub_branch, qib_branch_get_sub_branch, qibrpc_a_dbid2_t, qibrpc_r_dbid_t)  \
    X(6, qib_branch_get_ver, qib_branch_get_ver, qibrpc_a_dbid_u32_t, qibrpc_r_dbid_t)             \
    X(7, qib_branch_next_sub_branches, qib_branch_next_sub_branches, qibrpc_a_batch_t,             \
      qibrpc_r_batch_dbid_t)                                                                       \
    X(8, qib_branch_next_vers, qib_branch_next_vers, qibrpc_a_batch_t, qibrpc_r_batch_dbid_t)      \
    X(9, qib_do_oid_update_ref, qib_do_oid_update_ref, qibrpc_a_update_ref_t, qibrpc_r_status_t)   \
    X(10, qib_elem_get_branch, qib_elem_get_branch, qibrpc_a_dbid_str_t, qibrpc_r_dbid_t)          \
    X(12, qib_elem_get_main_branch, qib_elem_get_main_branch, qibrpc_a_dbid_t, qibrpc_r_dbid_t)    \
    X(13, qib_elem_idstr_to_version, qib_elem_idstr_to_version, qibrpc_a_dbid_str_t,               \
      qibrpc_r_dbid_t)                                                                             \
    X(15, qib_elem_next_label_vers, qib_elem_next_label_vers, qibrpc_a_batch_t, qibrpc_r_batch2_t) \
    X(16, qib_nsdir_lookup_obj, qib_nsdir_lookup_obj, qibrpc_a_dbid_str_t, qibrpc_r_dbid_t)        \
    X(17, qib_nsdir_next_entries, qib_nsdir_next_entries, qibrpc_a_dirents_t, qibrpc_r_dirents_t)  \
    X(18, qib_nsdir_obj_next_entries, qib_nsdir_obj_next_entries, qibrpc_a_obj_dirents_t,          \
      qibrpc_r_obj_dirents_t)                                                                      \
    X(19, qib_ob_all_cache_action, qib_ob_all_cache_action, qibrpc_a_int2_t, qibrpc_r_status_t)    \
    X(20, qib_ob_destroy_handle, qib_ob_destroy_handle, qibrpc_a_opt_h_t, qibrpc_r_status_t)       \
    X(21, qib_ob_cursor_close, qib_ob_cursor_close, qibrpc_a_cursor_t, qibrpc_r_cursor_t)          \
    X(22, qib_ob_enable_idle_timeout, qib_ob_enable_idle_timeout, qibrpc_a_int_t, qibrpc_r_int_t)  \
    X(23, qib_ob_gen_oid, qib_ob_gen_oid, qibrpc_a_h_t, qibrpc_r_oid_t)                            \
    X(24, qib_ob_get_gen_num, qib_ob_get_gen_num, qibrpc_a_h_t, qibrpc_r_u32_t)                    \
    X(25, qib_ob_get_root_nsdir_elem, qib_ob_get_root_nsdir_elem, qibrpc_a_h_t, qibrpc_r_dbid_t)   \
    X(26, qib_ob_get_time, qib_ob_get_time, qibrpc_a_h_t, qibrpc_r_time_t)                         \
    X(27, qib_ob_get_wk_obj, qib_ob_get_wk_obj, qibrpc_a_int_t, qibrpc_r_dbid_t)                   \
    X(28, qib_ob_view_uuid_to_view, qib_ob_view_uuid_to_view, qibrpc_a_uuid_t, qibrpc_r_dbid_t)    \
    X(32, qib_obj_get_name, qib_obj_get_name, qibrpc_a_dbid_size_t, qibrpc_r_text_t)               \
    X(33, qib_obj_get_oid, qib_obj_get_oid, qibrpc_a_dbid_t, qibrpc_r_oid_t)                       \
    X(34, qib_obj_get_type, qib_obj_get_type, qibrpc_a_dbid_t, qibrpc_r_dbid_t)                    \
    X(37, qib_obj_next_parent_nsdirs, qib_obj_next_parent_nsdirs, qibrpc_a_batch_flag_t,           \
      qibrpc_r_batch_dbid_t)                                                                       \
    X(38, qib_obj_oid_to_dbid, qib_obj_oid_to_dbid, qibrpc_a_uuid_t, qibrpc_r_dbid_t)              \
    X(39, qib_obj_resolve, qib_obj_resolve, qibrpc_a_int_str_t, qibrpc_r_dbid_t)                   \
    X(40, qib_slink_get_text, qib_slink_get_text, qibrpc_a_dbid_size_t, qibrpc_r_text_t)           \
    X(41, qib_type_get_occurs, qib_type_get_occurs, qibrpc_a_dbid_t, qibrpc_r_word_t)              \
    X(42, qib_ver_get_branch, qib_ver_get_branch, qibrpc_a_dbid_t, qibrpc_r_dbid_t)                \
    X(44, qib_ver_get_ver_num, qib_ver_get_ver_num, qibrpc_a_dbid_t, qibrpc_r_u32_t)               \
    X(45, qib_branch_get_ckout_ver, qib_branch_get_ckout_ver, qibrpc_a_dbid_uuid_t,                \
      qibrpc_r_dbid_t)                                                                             \
    X(47, qib_elem_idstr_time_to_version, qib_elem_idstr_time_to_version, qibrpc_a_idstr_time_t,   \
      qibrpc_r_idstr_time_t)                                                                       \
    X(48, qib_ver_next_labels, qib_ver_next_labels, qibrpc_a_batch_t, qibrpc_r_batch_dbid_t)       \
    X(49, qib_obj_get_data_pname, qib_obj_get_data_pname, qibrpc_a_data_pname_t, qibrpc_r_text_t)  \
    X(51, qib_ob_start_op_group, qib_ob_start_op_group, qibrpc_a_h_t, qibrpc_r_status_t)           \
    X(52, qib_ob_stop_op_group, qib_ob_stop_op_group, qibrpc_a_h_t, qibrpc_r_status_t)             \
    X(53, qib_ob_stop_op_group_next, qib_ob_stop_op_group_next, qibrpc_a_h_t, qibrpc_r_status_t)   \
    X(54, qib_ver_construct_cltxt_cleanup, qib_ver_construct_cltxt_cleanup,                        \
      qibrpc_a_cltxt_cleanup_t, qibrpc_r_text_t)                                                   \
    X(55, qib_ver_construct_cltxt_prep_suf, qib_ver_construct_cltxt_prep_suf,                      \
      qibrpc_a_cltxt_prep_t, qibrpc_r_cltxt_prep_t)                                                \
    X(56, qib_ob_what_changed_legacy, qib_ob_what_changed_legacy, qibrpc_a_changed_t,              \
      qibrpc_r_changed_legacy_t)                                                                   \
    X(57, qib_elem_is_text_file, qib_elem_is_text_file, qibrpc_a_dbid_t, qibrpc_r_word_t)          \
    X(58, qib_ob_register_replica_disable_timeout, qib_ob_register_replica, qibrpc_a_register_t,   \
      qibrpc_r_qibh_t)                                                                             \
    X(59, qib_ob_is_replicated, qib_ob_is_replicated, qibrpc_a_h_t, qibrpc_r_word_t)               \
    X(63, qib_ob_is_pc_line_count, qib_ob_is_pc_line_count, qibrpc_a_h_t, qibrpc_r_word_t)         \
    X(64, qib_work_view_has_work, qib_work_view_has_work, qibrpc_a_uuid_t, qibrpc_r_word_t)        \
    X(65, qib_hlink_view_has_hlink, qib_hlink_view_has_hlink, qibrpc_a_uuid_t, qibrpc_r_word_t)    \
    X(66, qib_vermap_get_info, qib_vermap_get_info, qibrpc_a_dbid_t, qibrpc_r_dbid_t)              \
    X(67, qib_elem_get_ckout, qib_elem_get_ckout, qibrpc_a_dbid_uuid_t, qibrpc_r_ckout_t)          \
    X(68, qib_elem_next_ckouts, qib_elem_next_ckouts, qibrpc_a_batch_t, qibrpc_r_batch_ckout_t)    \
    X(69, qib_ver_get_ckout_info, qib_ver_get_ckout_info, qibrpc_a_dbid_t, qibrpc_r_ckout_t)       \
    X(70, qib_obj_get_fstat_db, qib_obj_get_fstat_db, qibrpc_a_dbid_int_t, qibrpc_r_fstat_t)       \
    X(71, qib_obj_get_view_info, qib_obj_get_view_info, qibrpc_a_view_info_t,                      \
      qibrpc_r_view_info_t)                                                                        \
    X(72, qib_obj_get_view_info_by_oid, qib_obj_get_view_info_by_oid, qibrpc_a_view_info_oid_t,    \
      qibrpc_r_view_info_oid_t)                                                                    \
    X(73, qib_ver_construct_cltxt_pname, qib_ver_construct_cltxt_pname, qibrpc_a_data_pname_t,     \
      qibrpc_r_cltxt_pname_t)                                                                      \
    X(74, qib_ob_get_qib_owner_sid, qib_ob_get_qib_owner_sid, qibrpc_a_h_t, qibrpc_r_owner_t)      \
    X(75, qib_ob_close_resources, qib_ob_close_resources, qibrpc_a_opt_h_t, qibrpc_r_status_t)     \
    X(76, qibrpc_exit, qibrpc_exit, qibrpc_a_none_t, qibrpc_r_int_t)                               \
    X(77, qib_obj_is_readable, qib_obj_is_readable, qibrpc_a_dbid_t, qibrpc_r_word_t)              \
    X(78, qib_ob_is_enforcing_acls, qib_ob_is_enforcing_acls, qibrpc_a_int_t, qibrpc_r_word_t)     \
    X(79, qib_nsdir_is_view_writable, qib_nsdir_is_view_writable, qibrpc_a_dbid_t,                 \
      qibrpc_r_word_t)                                                                             \
    X(80, qib_nsdir_is_searchable, qib_nsdir_is_searchable, qibrpc_a_dbid_t, qibrpc_r_word_t)      \
    X(81, qib_rolemap_get_effective_acl_info_by_oid_npc,                                           \
      qib_rolemap_get_effective_acl_info_by_oid, qibrpc_a_eacl_t, qibrpc_r_eacl_t)                 \
    X(82, qib_obj_get_rolemap_oid_npc, qib_obj_get_rolemap_oid, qibrpc_a_dbid_int_t,               \
      qibrpc_r_oid_t)                                                                              \
    X(83, qib_ob_what_changed, qib_ob_what_changed, qibrpc_a_changed_t, qibrpc_r_changed_t)        \
    X(84, qib_ob_check_qib_access, qib_ob_check_qib_access, qibrpc_a_sidcreds_t, qibrpc_r_word_t)  \
    X(85, qib_obj_next_parent_nsdir_vers_byelem, qib_obj_next_parent_nsdir_vers_byelem,            \
      qibrpc_a_batch_dbid2_t, qibrpc_r_batch_dbid_t)                                               \
    X(86, qib_ob_check_qib_access_whole, qib_ob_check_qib_access_whole, qibrpc_a_whole_t,          \
      qibrpc_r_word_t)

// xdr_<name>_V2_over for the argument record, xdr_<name>_V2_back for the
// result record of every procedure.
#define QIBRPC_DECLARE_XDR(num, proc, xname, args_t, res_t)                                        \
    bool_t xdr_##xname##_V2_over(XDR* xdrs, args_t* args);                                         \
    bool_t xdr_##xname##_V2_back(XDR* xdrs, res_t* res);
QIBRPC_PROCEDURES(QIBRPC_DECLARE_XDR)
#undef QIBRPC_DECLARE_XDR

// ============================================================== items

// The argument form (index, group); decoding looks the handle up and sets
// the request's caller handle and group (qibrpc_caller_qibh/_group).
bool_t xdr_qib_qib_h_t(XDR* xdrs, qib_qib_h_t* h);
// The result form (index alone); decoding reads the index only.
bool_t xdr_qib_qib_h_back(XDR* xdrs, qib_qib_h_t* h);
// The argument form: decoding looks the index up in the cursor table (the
// request's connection and handle must match) and remembers it for the
// reply; 0 is a new scan, refused when the connection holds
// QIB_OPEN_SCANS_MAX scans already.  Freeing forgets the remembered index.
bool_t xdr_qib_cursor_h_t(XDR* xdrs, qibrpc_cursor_t* c);
// The result form: the index both ways.  Encoding refuses a live cursor
// that holds no index.
bool_t xdr_qib_cursor_h_back(XDR* xdrs, qibrpc_cursor_t* c);
bool_t xdr_qib_op_group_t(XDR* xdrs, qib_op_group_t* group);

// Hooks of the RPC stub conventions: they return their argument.
void* qibrpc_xdr_makeprocs(void* arg);
void* qibrpc_xdr_freeprocs(void* arg);

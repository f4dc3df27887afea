// The administration program (390523, version 1): procedure numbers, the
// request and reply of every procedure and their XDR, shared by the client
// and the stand-in administration server.  Every routine serves encode,
// decode and free.
//
// Wire forms (XDR, 4-byte big-endian units):
//   long, u_long, int, enum, bool   4 bytes; time_t as a long, size_t as a
//                                   u_long, a status as an int
//   uuid, oid                       16 bytes
//   string8                         int length (-1 null), bytes, padding
//   opt X                           bool, X when 1
//   p2array of X                    bool, then when 1: u_int count, count x X;
//                                   the count may not exceed the list count
//                                   (opt int n) sent just before it
//   chars                           u_int count, count x 4-byte char; the
//                                   count may not exceed the record's bound
//
// Request head: long flags (0; a decoder refuses a non-zero low byte), then,
// for every procedure but 1, the admin handle as a bool alone (1 when the
// caller had one).  Reply head: int status.
//
//   proc   request after the head                 reply after the status
//    1     (no handle) u_long value               opt u_long
//    2     string8 log                            opt enum type, opt long session
//    3     long session                           -
//    4     long session, int count, enum dir      opt int n, p2array of n log entry
//    5     -                                      opt int n, p2array of n log
//    6     long session, enum location, time_t    -
//   0x14   string8, string8                       -
//   0x15   u_int                                  -
//   0x16   string8 host, string8 path             opt uuid, opt string creds,
//                                                 opt fmode, opt access vector,
//                                                 opt text mode, opt u_long flags
//   0x17   string8 host, string8 path, opt uuid   opt enum verdict, opt uuid
//   0x18   string8 host, string8 path, opt oid,   opt enum, opt oid, opt uuid
//          opt uuid
//   0x19   string8, string8                       opt enum
//   0x1a   string8, uuid, uuid                    opt int n, p2array of n time_t
//   0x1b   string8, uuid, uuid, time_t            opt rinfo handle
//   0x1c   rinfo handle, int count                opt int n, p2array of n record
//   0x1d   rinfo handle                           -
//   0x1e   size_t size1, size_t size2             size_t bound1, size_t bound2,
//   0x20                                          opt size_t len1, opt size_t len2,
//                                                 chars (<= bound1), chars (<= bound2)
//   0x1f   size_t len1, size_t len2, chars, chars -
//   0x21
//   0x22   size_t size                            size_t bound, opt size_t len,
//   0x25..0x28                                    chars (<= bound)
//   0x2b   u_long                                 -
//   0x2c   opt uuid, string8, opt sid creds,      size_t, string8
//          opt uuid, string8, fmode, string8,
//          size_t size
//   0x2d   opt sid creds, opt uuid, string8       -
//   0x2f   -                                      opt u_long, opt tesk settings
//   0x30   u_long, opt tesk settings              -
//   0x33   string8, string8                       -
//
// Records: log entry = int pid, time_t, string8, int, string8; log =
// string8, string8, enum; rinfo handle = int index, time_t stamp; rinfo
// record = string8 key, string8 value; access info = enum mode, enum kind,
// u_long flags, time_t, string8 x 3; access vector = u_int count, u_int n
// (<= count), n x access info; tesk settings = 17 x u_long.
//
// Decoding allocates strings, arrays and optional records with malloc and
// the free direction releases them.  Nothing is allocated for more than the
// data that really arrives: arrays and texts grow while their elements are
// read, so a count a peer merely claims costs nothing.
//
// Besides what a reply's bounds allow, a client may cap what it accepts
// (the fields marked "not on the wire"): a counted text longer than the
// size the caller sent, or a string of 0x2c longer than the caller's
// buffer, fails to decode.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "ks/credutl_cred.h"
#include "ks/credutl_name.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

inline constexpr std::uint32_t ADMIN_PROG = 390523;
inline constexpr std::uint32_t ADMIN_VERS = 1;
inline constexpr int ADM_TESK_SETTINGS_WORDS = 17;

enum adm_proc_t : std::uint32_t {
    ADM_PROC_CONTACT = 1,
    ADM_PROC_LOG_OPEN_SESSION = 2,
    ADM_PROC_LOG_CLOSE_SESSION = 3,
    ADM_PROC_LOG_GET = 4,
    ADM_PROC_LOG_LIST = 5,
    ADM_PROC_LOG_POSITION = 6,
    ADM_PROC_RGY_PREP_BACKUP = 0x14,
    ADM_PROC_RGY_UNDO_PREP = 0x15,
    ADM_PROC_VIEW_GET_INFO = 0x16,
    ADM_PROC_VIEW_VRFY_STG_PATH = 0x17,
    ADM_PROC_QIB_OB_VRFY_STG_PATH = 0x18,
    ADM_PROC_VRFY_HOSTNAME_R = 0x19,
    ADM_PROC_RINFO_LIST = 0x1a,
    ADM_PROC_RINFO_OPEN = 0x1b,
    ADM_PROC_RINFO_GET = 0x1c,
    ADM_PROC_RINFO_CLOSE = 0x1d,
    ADM_PROC_PROP_GET_REGION_NAMES = 0x1e,
    ADM_PROC_PROP_SET_REGION_NAMES = 0x1f,
    ADM_PROC_PROP_GET_REGISTRY_HOSTNAMES = 0x20,
    ADM_PROC_PROP_SET_REGISTRY_HOSTNAMES = 0x21,
    ADM_PROC_PROP_GET_EXECUTABLES_DIRECTORY = 0x22,
    ADM_PROC_PROP_GET_AUTOMOUNT_PREFIX = 0x25,
    ADM_PROC_PROP_GET_ALTERNATE_HOSTNAMES = 0x26,
    ADM_PROC_PROP_GET_PRODUCT_VERSIONS = 0x27,
    ADM_PROC_PROP_GET_PRODUCT_COMPONENTS = 0x28,
    ADM_PROC_PROP_CHECK_ADMIN_ACCESS = 0x2b,
    ADM_PROC_STG_VIEW_CREATE = 0x2c,
    ADM_PROC_STG_VIEW_DELETE = 0x2d,
    ADM_PROC_PROP_GET_TESK_SETTINGS = 0x2f,
    ADM_PROC_PROP_SET_TESK_SETTINGS = 0x30,
    ADM_PROC_STG_HOSTNAME_CREATE = 0x33,
};

// The verdicts of a view storage path check.
enum view_stg_path_status_t : std::int32_t {
    VIEW_STG_PATH_OK = 0,
    VIEW_STG_PATH_NOT_VIEW = 1,
    VIEW_STG_PATH_OTHER_VIEW = 2,
};

using adm_log_type_t = std::int32_t;
using adm_log_location_t = std::int32_t;
using adm_log_direction_t = std::int32_t;
using adm_log_session_handle_t = std::int32_t;
using adm_svch_bind_status_t = long;
using view_access_mode_t = std::int32_t;
using view_access_kind_t = std::int32_t;
using view_access_flags_t = std::uint32_t;
using view_info_flags_t = std::uint32_t;
using qib_stg_path_status_t = std::int32_t;
using adm_hostname_status_t = std::int32_t;

// A wire time: the 32 bits of a time_t.
using adm_time32_t = std::int32_t;

// An optional item held in place: present, then the value.
template <class T>
struct adm_opt {
    bool_t present;
    T value;
};

struct adm_log_entry_t {
    std::int32_t pid;
    adm_time32_t time;
    char* text1;
    std::int32_t number;
    char* text2;
};
struct adm_log_t {
    char* name;
    char* path;
    adm_log_type_t type;
};
struct adm_rinfo_remote_h_t {
    std::int32_t index;
    adm_time32_t stamp;
};
struct adm_rinfo_record_t {
    char* key;
    char* value;
};
struct view_access_info_t {
    view_access_mode_t mode;
    view_access_kind_t kind;
    view_access_flags_t flags;
    adm_time32_t time;
    char* user;
    char* group;
    char* text;
};
struct view_access_info_vec_t {
    std::uint32_t count;  // the vector's count
    std::uint32_t len;    // entries of the array (<= count)
    view_access_info_t* infos;
};
struct adm_prop_tesk_settings_t {
    std::uint32_t words[ADM_TESK_SETTINGS_WORDS];
};

// A counted text: the characters and their count (a terminator follows the
// count in decoded texts).
struct adm_chars_t {
    std::uint32_t count;
    char* text;
};

// A list the server counts before it sends it.
template <class T>
struct adm_list {
    adm_opt<std::int32_t> n;
    bool_t present;
    std::uint32_t count;
    T* items;
};

// ---- Requests -----------------------------------------------------------------------

struct adm_req_head_t {
    std::int32_t flags;
    bool_t handle;  // 1 when the caller had an admin handle
};

struct adm_contact_req_t {
    std::int32_t flags;
    std::uint32_t value;
};
struct adm_head_req_t {  // procedures with nothing after the head
    adm_req_head_t head;
};
struct adm_log_open_session_req_t {
    adm_req_head_t head;
    char* log;
};
struct adm_long_req_t {  // 3
    adm_req_head_t head;
    std::int32_t value;
};
struct adm_log_get_req_t {
    adm_req_head_t head;
    std::int32_t session;
    std::int32_t count;
    adm_log_direction_t direction;
};
struct adm_log_position_req_t {
    adm_req_head_t head;
    std::int32_t session;
    adm_log_location_t location;
    adm_time32_t time;
};
struct adm_two_strings_req_t {  // 0x14, 0x19, 0x33
    adm_req_head_t head;
    char* text1;
    char* text2;
};
struct adm_u_long_req_t {  // 0x15, 0x2b
    adm_req_head_t head;
    std::uint32_t value;
};
struct adm_view_get_info_req_t {
    adm_req_head_t head;
    char* host;
    char* path;
};
struct adm_view_vrfy_stg_path_req_t {
    adm_req_head_t head;
    char* host;
    char* path;
    adm_opt<tbs_uuid_t> uuid;
};
struct adm_qib_ob_vrfy_stg_path_req_t {
    adm_req_head_t head;
    char* host;
    char* path;
    adm_opt<tbs_oid_t> oid;
    adm_opt<tbs_uuid_t> uuid;
};
struct adm_rinfo_list_req_t {
    adm_req_head_t head;
    char* path;
    tbs_uuid_t kind;
    tbs_uuid_t view;
};
struct adm_rinfo_open_req_t {
    adm_req_head_t head;
    char* path;
    tbs_uuid_t kind;
    tbs_uuid_t view;
    adm_time32_t time;
};
struct adm_rinfo_get_req_t {
    adm_req_head_t head;
    adm_rinfo_remote_h_t handle;
    std::int32_t count;
};
struct adm_rinfo_close_req_t {
    adm_req_head_t head;
    adm_rinfo_remote_h_t handle;
};
struct adm_prop_get_two_req_t {  // 0x1e, 0x20
    adm_req_head_t head;
    std::uint32_t size1;
    std::uint32_t size2;
};
struct adm_prop_set_two_req_t {  // 0x1f, 0x21
    adm_req_head_t head;
    std::uint32_t length1;
    std::uint32_t length2;
    adm_chars_t text1;
    adm_chars_t text2;
};
struct adm_prop_get_one_req_t {  // 0x22, 0x25 .. 0x28
    adm_req_head_t head;
    std::uint32_t size;
};
struct adm_stg_view_create_req_t {
    adm_req_head_t head;
    adm_opt<tbs_uuid_t> uuid1;
    char* text1;
    credutl_sid_credentials_t* creds;  // optional
    adm_opt<tbs_uuid_t> uuid2;
    char* text2;
    tbs_fmode_t mode;
    char* text3;
    std::uint32_t size;
};
struct adm_stg_view_delete_req_t {
    adm_req_head_t head;
    credutl_sid_credentials_t* creds;  // optional
    adm_opt<tbs_uuid_t> uuid;
    char* path;
};
struct adm_prop_set_tesk_settings_req_t {
    adm_req_head_t head;
    std::uint32_t word;
    adm_opt<adm_prop_tesk_settings_t> settings;
};

// ---- Replies ------------------------------------------------------------------------

struct adm_status_reply_t {
    tbs_status_t status;
};
struct adm_contact_reply_t {
    tbs_status_t status;
    adm_opt<std::uint32_t> value;
};
struct adm_log_open_session_reply_t {
    tbs_status_t status;
    adm_opt<adm_log_type_t> type;
    adm_opt<adm_log_session_handle_t> session;
};
struct adm_log_get_reply_t {
    tbs_status_t status;
    adm_list<adm_log_entry_t> entries;
};
struct adm_log_list_reply_t {
    tbs_status_t status;
    adm_list<adm_log_t> logs;
};
struct adm_view_get_info_reply_t {
    tbs_status_t status;
    adm_opt<tbs_uuid_t> uuid;
    adm_opt<credutl_string_credentials_t> creds;
    adm_opt<tbs_fmode_t> mode;
    adm_opt<view_access_info_vec_t> access;
    adm_opt<tbs_text_mode_t> text_mode;
    adm_opt<view_info_flags_t> flags;
};
struct adm_view_vrfy_stg_path_reply_t {
    tbs_status_t status;
    adm_opt<std::int32_t> verdict;
    adm_opt<tbs_uuid_t> uuid;
};
struct adm_qib_ob_vrfy_stg_path_reply_t {
    tbs_status_t status;
    adm_opt<qib_stg_path_status_t> verdict;
    adm_opt<tbs_oid_t> oid;
    adm_opt<tbs_uuid_t> uuid;
};
struct adm_vrfy_hostname_r_reply_t {
    tbs_status_t status;
    adm_opt<adm_hostname_status_t> verdict;
};
struct adm_rinfo_list_reply_t {
    tbs_status_t status;
    adm_list<adm_time32_t> times;
};
struct adm_rinfo_open_reply_t {
    tbs_status_t status;
    adm_opt<adm_rinfo_remote_h_t> handle;
};
struct adm_rinfo_get_reply_t {
    tbs_status_t status;
    adm_list<adm_rinfo_record_t> records;
};
struct adm_prop_get_two_reply_t {
    tbs_status_t status;
    std::uint32_t bound1;
    std::uint32_t bound2;
    adm_opt<std::uint32_t> length1;
    adm_opt<std::uint32_t> length2;
    adm_chars_t text1;
    adm_chars_t text2;
    std::int64_t cap1;  // not on the wire: -1, or the most text1 may hold
    std::int64_t cap2;  // not on the wire: the same for text2
};
struct adm_prop_get_one_reply_t {
    tbs_status_t status;
    std::uint32_t bound;
    adm_opt<std::uint32_t> length;
    adm_chars_t text;
    std::int64_t cap;  // not on the wire: -1, or the most text may hold
};
struct adm_stg_view_create_reply_t {
    tbs_status_t status;
    std::uint32_t size;
    char* text;
    std::int64_t cap;  // not on the wire: -1, or the caller's buffer (text and terminator)
};
struct adm_prop_get_tesk_settings_reply_t {
    tbs_status_t status;
    adm_opt<std::uint32_t> word;
    adm_opt<adm_prop_tesk_settings_t> settings;
};

// ---- XDR ------------------------------------------------------------------------------

bool_t xdr_adm_req_head_t(XDR* xdrs, adm_req_head_t* head);
bool_t xdr_adm_log_entry_t(XDR* xdrs, adm_log_entry_t* entry);
bool_t xdr_adm_log_t(XDR* xdrs, adm_log_t* log);
bool_t xdr_adm_rinfo_remote_h_t(XDR* xdrs, adm_rinfo_remote_h_t* handle);
bool_t xdr_adm_rinfo_record_t(XDR* xdrs, adm_rinfo_record_t* record);
bool_t xdr_view_access_info_t(XDR* xdrs, view_access_info_t* info);
bool_t xdr_view_access_info_vec_t(XDR* xdrs, view_access_info_vec_t* vec);
bool_t xdr_adm_prop_tesk_settings_t(XDR* xdrs, adm_prop_tesk_settings_t* settings);
// Counted text with the most characters it may hold.
bool_t xdr_adm_chars(XDR* xdrs, adm_chars_t* chars, std::uint32_t bound);

#define ADM_XDR_PAIR(proc, req_t, reply_t)                                                         \
    bool_t xdr_##proc##_V1_over(XDR* xdrs, req_t* req);                                            \
    bool_t xdr_##proc##_V1_back(XDR* xdrs, reply_t* reply);

ADM_XDR_PAIR(admin_contact_call, adm_contact_req_t, adm_contact_reply_t)
ADM_XDR_PAIR(adm_log_open_session_if, adm_log_open_session_req_t, adm_log_open_session_reply_t)
ADM_XDR_PAIR(adm_log_close_session_if, adm_long_req_t, adm_status_reply_t)
ADM_XDR_PAIR(adm_log_get_if, adm_log_get_req_t, adm_log_get_reply_t)
ADM_XDR_PAIR(adm_log_list_if, adm_head_req_t, adm_log_list_reply_t)
ADM_XDR_PAIR(adm_log_position_if, adm_log_position_req_t, adm_status_reply_t)
ADM_XDR_PAIR(adm_rgy_prep_backup, adm_two_strings_req_t, adm_status_reply_t)
ADM_XDR_PAIR(adm_rgy_undo_prep, adm_u_long_req_t, adm_status_reply_t)
ADM_XDR_PAIR(adm_view_get_info, adm_view_get_info_req_t, adm_view_get_info_reply_t)
ADM_XDR_PAIR(adm_view_vrfy_stg_path, adm_view_vrfy_stg_path_req_t, adm_view_vrfy_stg_path_reply_t)
ADM_XDR_PAIR(adm_qib_ob_vrfy_stg_path, adm_qib_ob_vrfy_stg_path_req_t,
             adm_qib_ob_vrfy_stg_path_reply_t)
ADM_XDR_PAIR(adm_vrfy_hostname_r, adm_two_strings_req_t, adm_vrfy_hostname_r_reply_t)
ADM_XDR_PAIR(adm_rinfo_list, adm_rinfo_list_req_t, adm_rinfo_list_reply_t)
ADM_XDR_PAIR(adm_rinfo_open, adm_rinfo_open_req_t, adm_rinfo_open_reply_t)
ADM_XDR_PAIR(adm_rinfo_get, adm_rinfo_get_req_t, adm_rinfo_get_reply_t)
ADM_XDR_PAIR(adm_rinfo_close, adm_rinfo_close_req_t, adm_status_reply_t)
ADM_XDR_PAIR(adm_prop_get_region_names_if, adm_prop_get_two_req_t, adm_prop_get_two_reply_t)
ADM_XDR_PAIR(adm_prop_set_region_names_if, adm_prop_set_two_req_t, adm_status_reply_t)
ADM_XDR_PAIR(adm_prop_get_registry_hostnames_if, adm_prop_get_two_req_t, adm_prop_get_two_reply_t)
ADM_XDR_PAIR(adm_prop_set_registry_hostnames_if, adm_prop_set_two_req_t, adm_status_reply_t)
ADM_XDR_PAIR(adm_prop_get_executables_directory_if, adm_prop_get_one_req_t,
             adm_prop_get_one_reply_t)
ADM_XDR_PAIR(adm_prop_get_automount_prefix_if, adm_prop_get_one_req_t, adm_prop_get_one_reply_t)
ADM_XDR_PAIR(adm_prop_get_alternate_hostnames_if, adm_prop_get_one_req_t,
             adm_prop_get_one_reply_t)
ADM_XDR_PAIR(adm_prop_get_product_versions_if, adm_prop_get_one_req_t, adm_prop_get_one_reply_t)
ADM_XDR_PAIR(adm_prop_get_product_components_if, adm_prop_get_one_req_t,
             adm_prop_get_one_reply_t)
ADM_XDR_PAIR(adm_prop_check_admin_access_if, adm_u_long_req_t, adm_status_reply_t)
ADM_XDR_PAIR(adm_stg_view_create_if, adm_stg_view_create_req_t, adm_stg_view_create_reply_t)
ADM_XDR_PAIR(adm_stg_view_delete_if, adm_stg_view_delete_req_t, adm_status_reply_t)
ADM_XDR_PAIR(adm_prop_get_tesk_settings_if, adm_head_req_t, adm_prop_get_tesk_settings_reply_t)
ADM_XDR_PAIR(adm_prop_set_tesk_settings_if, adm_prop_set_tesk_settings_req_t, adm_status_reply_t)
ADM_XDR_PAIR(adm_stg_hostname_create_if, adm_two_strings_req_t, adm_status_reply_t)

#undef ADM_XDR_PAIR

// The view server program (390513, version 4): procedure numbers, the
// request and reply headers, the records several procedures share, and the
// requests and replies of the derived-object, build-session,
// administration and bookkeeping procedures, with their XDR.  Shared by the
// view client and the stand-in view server.  Every routine serves encode,
// decode and free.
//
// Wire forms (XDR, 4-byte big-endian units; every word 4 bytes, shorts
// too; a time_t is a long, a timeval two longs, seconds first):
//
//   request header (32)  time word, u_int xid, uuid view (16), u_int x 2
//                        build-session handle
//   reply header (8)     u_int xid, int status
//   file handle (36)     uuid, u_long, u_long, u_int, u_int, u_int
//   view stat            fstat_db, enum kind, oid, uuid, timeval, then from
//                        level 9 on: oid, timeval (the level-8 form stops
//                        after the first timeval; decoding it leaves the
//                        later fields null)
//   set-attributes       u_int mask, u_int, u_int, sid owner (the don't-care
//                        sid unless mask has 0x4), sid group (likewise 0x8),
//                        u_int size low word, u_int size high word, timeval,
//                        timeval
//   canonical pathname   int length (-1 null), bytes, padding; decoded into
//                        a buffer of the record's or the caller's size, a
//                        longer one failing
//   name, pathname       u_int length (<= 255, <= 1023), bytes, padding
//   EZ array             u_int count, the elements; where a record sends a
//                        count more than once every copy must agree
//
// Reply bodies follow the header only when its status is 0, save where a
// record says "whatever the status" (contact, property, text mode, the
// work-list reply).
//
//   proc  request after the header            reply after the header
//    1    u_long client level (10)            (any status) u_long level, uuid view
//    31   u_int session                       -
//    32   uuid qib, u_long, u_int             u_int, array of event
//    35   u_int, int, int, u_long size        u_long, canonical pathname
//    38   -                                   timeval
//   39-41 int                                 -
//   43-45 file handle                         -
//    46   timeval, u_long flags               u_int session
//    47   -                                   (any status) u_int text mode
//    50   uuid, u_long, u_long                name (<= 63), pathname
//    51   uuid                                -
//    52   uuid, uuid, name, u_long            u_long, canonical pathname
//    54   enum property                       (any status) u_int value
//    55   enum property, u_long value         -
//    57   u_int, uuid, uuid, u_long, u_long   packed inventory (below)
//    58   -                                   array of uuid
//   60/122 -                                  array of u_int (pairs)
//    61   array of u_int (pairs)              array of u_int (pairs)
//    62   u_int, u_int, u_int maximum         array of uuid, u_int, int
//   63/65 array of uuid                       (any status) int
//   64/66 int                                 -
//    67   -                                   array of uuid
//   87/89 -                                   -
//    90   uuid, uuid                          -
//    91   -                                   sid credentials
//   102   u_int n, EZ array of n u_long       -
//   103   u_int, enum, uuid, u_int            u_int n, EZ n uuid, EZ n u_long,
//                                             EZ n u_long, u_int, int
//   104   u_int n, EZ array of n uuid         u_int n, EZ array of n int
//   119   uuid, uuid, eacl cursor             acl fragment, eacl cursor,
//                                             timeval, uuid
//
// Packed inventory: per entry u_int name length (not 0), the name's bytes
// padded, u_int, uuid, uuid, u_int name state, uuid; a u_int 0 ends the
// list, a bool end-of-list follows.  In the caller's buffer each entry is
// a record of the five items (56 bytes), the u_int name length and the
// name with its terminator, taking (length + 64) & ~3 bytes; decoding stops
// (end false) at the first entry that does not fit.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "ks/credutl_cred.h"
#include "ks/credutl_sid.h"
#include "tbs/acl.h"
#include "tbs/cr.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

inline constexpr std::uint32_t VIEW_PROG = 390513;
inline constexpr std::uint32_t VIEW_VERS = 4;
inline constexpr std::uint32_t VIEW_CLIENT_LEVEL = 10;
inline constexpr std::uint32_t VIEW_LEVEL_MIN = 8;
inline constexpr std::uint32_t VIEW_LEVEL_MAX = 10;

inline constexpr int VIEW_NAME_SIZE = 256;      // names: at most 255 bytes
inline constexpr int VIEW_PATH_SIZE = 1024;     // pathnames: at most 1023 bytes
inline constexpr int VIEW_HOST_SIZE = 64;       // a qib's recorded host: at most 63
inline constexpr std::uint32_t VIEW_UDP_MAX_BYTES = 8744;  // packed listings on UDP
inline constexpr std::uint32_t VIEW_UDP_MAX_UUIDS = 546;   // view_inventory_qibs on UDP
inline constexpr std::uint32_t VIEW_INVENTORY_RECORD = 56;  // an entry's fixed items in memory

enum view_proc_t : std::uint32_t {
    VIEW_PROC_CONTACT = 1,
    VIEW_PROC_LORVEX_EXIT = 2,
    VIEW_PROC_BLD_SESSION_FREE = 31,
    VIEW_PROC_EVENTS_GET_QIB = 32,
    VIEW_PROC_SPEC_RULE_FORMAT = 35,
    VIEW_PROC_BLD_GET_REF_TIME = 38,
    VIEW_PROC_RECOVER = 39,
    VIEW_PROC_DUMP = 40,
    VIEW_PROC_LOAD = 41,
    VIEW_PROC_DO_PROMOTED = 43,
    VIEW_PROC_DO_PURGE_CLTXT = 44,
    VIEW_PROC_QIB_SAVE_PATH = 45,
    VIEW_PROC_BLD_SESSION = 46,
    VIEW_PROC_GET_TEXT_MODE = 47,
    VIEW_PROC_QIB_GET_PATH = 50,
    VIEW_PROC_QIB_RM_PATH = 51,
    VIEW_PROC_QIB_RECOVER_OBJECT = 52,
    VIEW_PROC_GETPROP = 54,
    VIEW_PROC_SETPROP = 55,
    VIEW_PROC_INVENTORY = 57,
    VIEW_PROC_SETWORK_GET_QIBS = 58,
    VIEW_PROC_LORVEX_EXIT_RMTAG = 59,
    VIEW_PROC_STATISTICS_V8 = 60,
    VIEW_PROC_SET_VALUES = 61,
    VIEW_PROC_INVENTORY_QIBS = 62,
    VIEW_PROC_SETWORK_SET_QIBS = 63,
    VIEW_PROC_SETWORK_CLEANUP = 64,
    VIEW_PROC_HLINK_SET_QIBS = 65,
    VIEW_PROC_HLINK_CLEANUP = 66,
    VIEW_PROC_HLINK_GET_QIBS = 67,
    VIEW_PROC_PROTECT_STG_CHECK = 87,
    VIEW_PROC_UNPROTECT_STG_CHECK = 89,
    VIEW_PROC_REPARENT_QIB = 90,
    VIEW_PROC_GETOWN_SID = 91,
    VIEW_PROC_FIX_DOS = 102,
    VIEW_PROC_GET_DOS = 103,
    VIEW_PROC_DOS_FOUND = 104,
    VIEW_PROC_EACL_ROLEMAP = 119,
    VIEW_PROC_STATISTICS = 122,
};

// View properties with a role of their own.
inline constexpr std::int32_t VIEW_PROP_WS_VIEW = 2;
inline constexpr std::int32_t VIEW_PROP_WS_PTIME = 3;
inline constexpr std::int32_t VIEW_PROP_WS_USES_SLINKS = 5;
inline constexpr std::int32_t VIEW_PROP_WS_HIJACKED_MODE = 9;
inline constexpr std::int32_t VIEW_PROP_WEBVIEW = 11;
inline constexpr std::int32_t VIEW_PROP_AUTOMATIC = 14;

// ---- Headers ----------------------------------------------------------------------------

struct view_bhandle_t {
    std::uint32_t words[2];
};

struct view_hdr_req_t {
    std::int32_t time;  // the connection stamp
    xid_t xid;
    tbs_uuid_t view;
    view_bhandle_t bhandle;
};

struct view_hdr_reply_t {
    xid_t xid;
    tbs_status_t status;
};

struct view_null_req_t {
    view_hdr_req_t hdr;
};
struct view_null_reply_t {
    view_hdr_reply_t hdr;
};

struct view_contact_req_t {
    view_hdr_req_t hdr;
    std::uint32_t level;
};
struct view_contact_reply_t {
    view_hdr_reply_t hdr;
    std::uint32_t level;
    tbs_uuid_t view;
};

bool_t xdr_view_bhandle_t(XDR* xdrs, view_bhandle_t* b);
bool_t xdr_view_hdr_req_t(XDR* xdrs, view_hdr_req_t* h);
bool_t xdr_view_hdr_reply_t(XDR* xdrs, view_hdr_reply_t* h);
bool_t xdr_view_null_req_t(XDR* xdrs, view_null_req_t* r);
bool_t xdr_view_null_reply_t(XDR* xdrs, view_null_reply_t* r);
bool_t xdr_view_contact_req_t(XDR* xdrs, view_contact_req_t* r);
bool_t xdr_view_contact_reply_t(XDR* xdrs, view_contact_reply_t* r);

// ---- Common records -----------------------------------------------------------------------

using view_name_state_t = std::uint32_t;
using view_build_session_t = std::uint32_t;
using view_ws_cksum_t = std::uint32_t;
using view_frz_state_t = std::int32_t;

struct view_fhandle_t {
    tbs_uuid_t uuid;
    std::uint32_t words[5];
};

struct view_vstat_t {
    tbs_fstat_db_t fstat;
    std::int32_t kind;
    tbs_oid_t oid;
    tbs_uuid_t uuid;
    tbs_timeval_t time;
    tbs_oid_t oid2;        // level 9 and later
    tbs_timeval_t time2;   // level 9 and later
};

struct view_dir_arg_t {
    view_fhandle_t dir;
    char name[VIEW_NAME_SIZE];
};

struct view_dir_mod_t {
    view_vstat_t vstat;
    bool_t flag;
};

struct view_set_attr_t {
    std::uint32_t mask;
    std::uint32_t word2;
    std::uint32_t word3;
    credutl_sid_t owner;  // sent when mask has VIEW_SET_ATTR_OWNER
    credutl_sid_t group;  // sent when mask has VIEW_SET_ATTR_GROUP
    std::uint64_t size;   // low word first on the wire
    tbs_timeval_t time1;
    tbs_timeval_t time2;
};
inline constexpr std::uint32_t VIEW_SET_ATTR_OWNER = 0x4;
inline constexpr std::uint32_t VIEW_SET_ATTR_GROUP = 0x8;

struct view_ws_wso_info_t {
    tbs_fstat_db_t fstat;
    view_ws_cksum_t cksum;
    std::uint32_t flags;
};

// Update information of a loaded object; the compat (level 8) form is
// items 1 to 13.
struct view_ws_wso_upd_info_t {
    std::uint32_t flags;
    std::int32_t action;
    tbs_fstat_db_t fstat;
    view_ws_cksum_t cksum;
    std::int32_t name_state;
    tbs_uuid_t replica;
    char pname[VIEW_PATH_SIZE];
    tbs_uuid_t old_replica;
    tbs_oid_t old_version;
    tbs_uuid_t new_replica;
    tbs_oid_t new_version;
    char new_name[VIEW_NAME_SIZE];
    std::int32_t load_status;
    view_vstat_t vstat1;  // automatic views
    view_vstat_t vstat2;
    tbs_uuid_t uuid;
    std::uint32_t word;
};

struct view_ws_unvisited_wso_t {
    char* dir;   // canonical pathname (allocated)
    char* name;  // at most 255 bytes (allocated)
    tbs_uuid_t replica;
    tbs_oid_t version;
    tbs_uuid_t uuid;  // not in the compat form
};

struct view_frz_load_scope_info_t {
    tbs_uuid_t uuid1;
    char name[VIEW_PATH_SIZE];  // at most 255 bytes
    std::uint32_t word1;
    std::uint32_t word2;
    tbs_uuid_t uuid2;
};

struct view_frz_reload_info_t {
    std::int32_t time1;
    std::int32_t time2;
    char* name1;  // at most 255 bytes (allocated)
    char* name2;
};

struct view_dirent_t {
    std::uint32_t word;
    std::int32_t offset;
    std::uint32_t short1;
    std::uint32_t short2;
    char name[VIEW_NAME_SIZE];
};

struct view_event_t {
    std::uint32_t word;
    tbs_uuid_t uuid1;
    tbs_uuid_t uuid2;
    std::int32_t enum1;
    std::int32_t enum2;
};

struct view_eacl_cursor_t {
    tbs_timeval_t time;
    std::uint32_t word;
};

bool_t xdr_view_fhandle_t(XDR* xdrs, view_fhandle_t* f);
bool_t xdr_view_vstat_t(XDR* xdrs, view_vstat_t* v);
bool_t xdr_view_vstat_v8_t(XDR* xdrs, view_vstat_t* v);
bool_t xdr_view_dir_arg_t(XDR* xdrs, view_dir_arg_t* d);
bool_t xdr_view_dir_mod_t(XDR* xdrs, view_dir_mod_t* d);
bool_t xdr_view_dir_mod_v8_t(XDR* xdrs, view_dir_mod_t* d);
bool_t xdr_view_set_attr_t(XDR* xdrs, view_set_attr_t* a);
bool_t xdr_view_ws_wso_info_t(XDR* xdrs, view_ws_wso_info_t* i);
// A u_long 1 and the record, or 0; decode allocates a zeroed record.
bool_t xdr_view_ws_wso_info_p_t(XDR* xdrs, view_ws_wso_info_t** p);
bool_t xdr_view_ws_wso_upd_info_t(XDR* xdrs, view_ws_wso_upd_info_t* u);
bool_t xdr_view_ws_wso_upd_info_compat_t(XDR* xdrs, view_ws_wso_upd_info_t* u);
bool_t xdr_view_ws_unvisited_wso_t(XDR* xdrs, view_ws_unvisited_wso_t* u);
bool_t xdr_view_ws_unvisited_wso_t_compat(XDR* xdrs, view_ws_unvisited_wso_t* u);
bool_t xdr_view_ws_unvisited_wso_p_t(XDR* xdrs, view_ws_unvisited_wso_t** p);
bool_t xdr_view_ws_unvisited_wso_p_t_compat(XDR* xdrs, view_ws_unvisited_wso_t** p);
bool_t xdr_view_frz_load_scope_info_t(XDR* xdrs, view_frz_load_scope_info_t* s);
bool_t xdr_view_frz_reload_info_t(XDR* xdrs, view_frz_reload_info_t* r);
bool_t xdr_view_dirent_t(XDR* xdrs, view_dirent_t* d);
bool_t xdr_view_event_t(XDR* xdrs, view_event_t* e);
bool_t xdr_view_eacl_cursor_t(XDR* xdrs, view_eacl_cursor_t* c);
// A canonical pathname into a buffer of size bytes (decoding one longer
// than size - 1 fails, the buffer untouched); size 0 means an allocated
// string held in *p.
bool_t xdr_view_canon_pname(XDR* xdrs, char** p, std::uint32_t size);

// ---- Derived objects, configuration records, build sessions ------------------------

// A count not on the wire: no bound of the caller's.
inline constexpr std::uint32_t VIEW_NO_CAP = 0xffffffffu;

struct view_getattr_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t fh;
};

struct view_cr_save_req_t {
    view_hdr_req_t hdr;
    std::uint32_t count_a;  // sent before each of the first two arrays
    tbs_uuid_t* uuids_a1;
    tbs_uuid_t* uuids_a2;
    std::uint32_t count_b;
    tbs_uuid_t* uuids_b;
    tbs_cr_compressed_t* cr;  // referenced, no presence flag
};
struct view_cr_get_req_t {
    view_hdr_req_t hdr;
    std::uint32_t count;
    tbs_uuid_t* uuids;
};
struct view_cr_rm_qib_ref_req_t {
    view_hdr_req_t hdr;
    std::uint32_t count;
    tbs_uuid_t* uuids;
    tbs_uuid_t replica;
};
struct view_dos_to_unshareable_req_t {
    view_hdr_req_t hdr;
    std::uint32_t n;  // sent twice
    std::uint32_t* words;
};
struct view_get_dos_req_t {
    view_hdr_req_t hdr;
    std::uint32_t word1;
    std::int32_t kind;
    tbs_uuid_t uuid;
    std::uint32_t word2;
};
struct view_dos_found_req_t {
    view_hdr_req_t hdr;
    std::uint32_t n;  // sent twice
    tbs_uuid_t* uuids;
};
struct view_bld_session_flags_req_t {
    view_hdr_req_t hdr;
    tbs_timeval_t time;
    std::uint32_t flags;
};
struct view_bld_session_req_t {
    view_hdr_req_t hdr;
    tbs_timeval_t time;
};
struct view_bld_session_free_req_t {
    view_hdr_req_t hdr;
    view_build_session_t session;
};

struct view_cr_get_reply_t {
    view_hdr_reply_t hdr;
    tbs_cr_compressed_t* cr;
};
struct view_get_dos_reply_t {
    view_hdr_reply_t hdr;
    std::uint32_t n;  // sent before each of the three arrays; every copy the same
    tbs_uuid_t* uuids;
    std::uint32_t* words1;
    std::uint32_t* words2;
    std::uint32_t word;
    std::int32_t value;
    std::uint32_t cap;  // not on the wire: the most entries a decode takes
};
struct view_dos_found_reply_t {
    view_hdr_reply_t hdr;
    std::uint32_t n;  // sent twice
    std::int32_t* found;
    std::uint32_t cap;  // not on the wire: the count the decode must find
};
struct view_bld_session_reply_t {
    view_hdr_reply_t hdr;
    view_build_session_t session;
};
struct view_bld_get_ref_time_reply_t {
    view_hdr_reply_t hdr;
    tbs_timeval_t time;
};

bool_t xdr_view_getattr_req_t(XDR* xdrs, view_getattr_req_t* r);
bool_t xdr_view_cr_save_req_t(XDR* xdrs, view_cr_save_req_t* r);
bool_t xdr_view_cr_get_req_t(XDR* xdrs, view_cr_get_req_t* r);
bool_t xdr_view_cr_rm_qib_ref_req_t(XDR* xdrs, view_cr_rm_qib_ref_req_t* r);
bool_t xdr_view_dos_to_unshareable_req_t(XDR* xdrs, view_dos_to_unshareable_req_t* r);
bool_t xdr_view_get_dos_req_t(XDR* xdrs, view_get_dos_req_t* r);
bool_t xdr_view_dos_found_req_t(XDR* xdrs, view_dos_found_req_t* r);
bool_t xdr_view_bld_session_flags_req_t(XDR* xdrs, view_bld_session_flags_req_t* r);
bool_t xdr_view_bld_session_req_t(XDR* xdrs, view_bld_session_req_t* r);
bool_t xdr_view_bld_session_free_req_t(XDR* xdrs, view_bld_session_free_req_t* r);
bool_t xdr_view_cr_get_reply_t(XDR* xdrs, view_cr_get_reply_t* r);
bool_t xdr_view_get_dos_reply_t(XDR* xdrs, view_get_dos_reply_t* r);
bool_t xdr_view_dos_found_reply_t(XDR* xdrs, view_dos_found_reply_t* r);
bool_t xdr_view_bld_session_reply_t(XDR* xdrs, view_bld_session_reply_t* r);
bool_t xdr_view_bld_get_ref_time_reply_t(XDR* xdrs, view_bld_get_ref_time_reply_t* r);

// ---- Administration and bookkeeping --------------------------------------------------

struct view_int_req_t {  // recover, dump, load, the two cleanups, get config spec
    view_hdr_req_t hdr;
    std::int32_t value;
};
struct view_u_long_req_t {  // reload with flags, protect as client
    view_hdr_req_t hdr;
    std::uint32_t value;
};
struct view_getprop_req_t {
    view_hdr_req_t hdr;
    std::int32_t prop;
};
struct view_setprop_req_t {
    view_hdr_req_t hdr;
    std::int32_t prop;
    std::uint32_t value;
};
// A counted array of u_int: count, then the words.
struct view_words_t {
    std::uint32_t count;
    std::uint32_t* words;
};
struct view_set_values_req_t {
    view_hdr_req_t hdr;
    view_words_t values;
};
struct view_inventory_req_t {
    view_hdr_req_t hdr;
    std::uint32_t word;
    tbs_uuid_t uuid1;
    tbs_uuid_t uuid2;
    std::uint32_t word2;
    std::uint32_t bytes;
};
struct view_inventory_qibs_req_t {
    view_hdr_req_t hdr;
    std::uint32_t word1;
    std::uint32_t word2;
    std::uint32_t max;
};
struct view_qib_get_path_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t qib;
    std::uint32_t host_size;
    std::uint32_t path_size;
};
struct view_uuid_req_t {  // forget a qib's pathname
    view_hdr_req_t hdr;
    tbs_uuid_t uuid;
};
struct view_qib_recover_object_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t uuid1;
    tbs_uuid_t uuid2;
    char name[VIEW_NAME_SIZE];
    std::uint32_t word;
};
struct view_qib_create_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t uuid;
    char name[VIEW_NAME_SIZE];
    char path[VIEW_PATH_SIZE];
};
struct view_reparent_qib_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t uuid1;
    tbs_uuid_t uuid2;
};
struct view_events_get_qib_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t qib;
    std::uint32_t word1;
    std::uint32_t word2;
};
// A counted array of uuids.
struct view_uuids_t {
    std::uint32_t count;
    tbs_uuid_t* uuids;
};
struct view_setwork_set_qibs_req_t {
    view_hdr_req_t hdr;
    view_uuids_t qibs;
};
struct view_eacl_rolemap_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t uuid1;
    tbs_uuid_t uuid2;
    view_eacl_cursor_t cursor;
};
struct view_spec_rule_format_req_t {
    view_hdr_req_t hdr;
    std::uint32_t word;
    std::int32_t value1;
    std::int32_t value2;
    std::uint32_t size;
};
struct view_set_config_spec_req_t {
    view_hdr_req_t hdr;
    char* text1;
    char* text2;
    std::uint32_t word;
};
struct view_create_container_req_t {
    view_hdr_req_t hdr;
    char* pname;
    bool_t flag;
    credutl_sid_credentials_t creds;
    std::uint32_t word1;
    std::uint32_t word2;
};
struct view_remove_container_req_t {  // also fstat
    view_hdr_req_t hdr;
    char* pname;
};
struct view_rename_container_req_t {  // also replace
    view_hdr_req_t hdr;
    char* from;
    char* to;
};
struct view_protect_container_req_t {
    view_hdr_req_t hdr;
    char* pname;
    credutl_sid_credentials_t creds;
    std::uint32_t word;
};

struct view_u_int_any_reply_t {  // text mode, property: the word whatever the status
    view_hdr_reply_t hdr;
    std::uint32_t value;
};
struct view_int_any_reply_t {  // the work lists' set: the int whatever the status
    view_hdr_reply_t hdr;
    std::int32_t value;
};
struct view_statistics_reply_t {
    view_hdr_reply_t hdr;
    view_words_t values;
};
struct view_getown_sid_reply_t {
    view_hdr_reply_t hdr;
    credutl_sid_credentials_t creds;
};
struct view_inventory_reply_t {
    view_hdr_reply_t hdr;
    std::uint32_t last_offset;  // the framing record, not on the wire
    std::uint32_t used;
    bool_t end;
    std::uint32_t size;
    char* buf;
};
struct view_inventory_qibs_reply_t {
    view_hdr_reply_t hdr;
    view_uuids_t qibs;
    std::uint32_t word;
    std::int32_t value;
    std::uint32_t cap;  // not on the wire: the most uuids a decode takes
};
struct view_qib_get_path_reply_t {
    view_hdr_reply_t hdr;
    char* host;  // decoded into a buffer of host_size bytes when set
    char* path;
    std::uint32_t host_size;  // not on the wire
    std::uint32_t path_size;
};
struct view_events_get_qib_reply_t {
    view_hdr_reply_t hdr;
    std::uint32_t word;
    std::uint32_t count;
    view_event_t* events;
    std::uint32_t cap;  // not on the wire
};
struct view_uuids_reply_t {  // the work lists' get
    view_hdr_reply_t hdr;
    view_uuids_t qibs;
};
struct view_eacl_rolemap_reply_t {
    view_hdr_reply_t hdr;
    tbs_sid_acl_fragment_t* frag;  // decoded into the body it names, else allocated
    view_eacl_cursor_t cursor;
    tbs_timeval_t time;
    tbs_uuid_t uuid;
};
struct view_readlink_reply_t {
    view_hdr_reply_t hdr;
    std::uint32_t word;
    char* pname;
    std::uint32_t size;  // not on the wire: the buffer pname points to (0: allocate)
};
struct view_get_config_spec_reply_t {
    view_hdr_reply_t hdr;
    char* text1;
    char* text2;
};
struct view_create_container_reply_t {
    view_hdr_reply_t hdr;
    char* pname;
    std::uint32_t size;  // not on the wire
};
struct view_fstat_container_reply_t {
    view_hdr_reply_t hdr;
    tbs_fstat_db_t fstat;
};
struct view_name_reply_t {  // protect and unprotect as client
    view_hdr_reply_t hdr;
    char name[VIEW_NAME_SIZE];
};

bool_t xdr_view_int_req_t(XDR* xdrs, view_int_req_t* r);
bool_t xdr_view_u_long_req_t(XDR* xdrs, view_u_long_req_t* r);
bool_t xdr_view_getprop_req_t(XDR* xdrs, view_getprop_req_t* r);
bool_t xdr_view_setprop_req_t(XDR* xdrs, view_setprop_req_t* r);
bool_t xdr_view_words_t(XDR* xdrs, view_words_t* w);
bool_t xdr_view_set_values_req_t(XDR* xdrs, view_set_values_req_t* r);
bool_t xdr_view_inventory_req_t(XDR* xdrs, view_inventory_req_t* r);
bool_t xdr_view_inventory_qibs_req_t(XDR* xdrs, view_inventory_qibs_req_t* r);
bool_t xdr_view_qib_get_path_req_t(XDR* xdrs, view_qib_get_path_req_t* r);
bool_t xdr_view_uuid_req_t(XDR* xdrs, view_uuid_req_t* r);
bool_t xdr_view_qib_recover_object_req_t(XDR* xdrs, view_qib_recover_object_req_t* r);
bool_t xdr_view_qib_create_req_t(XDR* xdrs, view_qib_create_req_t* r);
bool_t xdr_view_reparent_qib_req_t(XDR* xdrs, view_reparent_qib_req_t* r);
bool_t xdr_view_events_get_qib_req_t(XDR* xdrs, view_events_get_qib_req_t* r);
bool_t xdr_view_uuids_t(XDR* xdrs, view_uuids_t* u);
bool_t xdr_view_setwork_set_qibs_req_t(XDR* xdrs, view_setwork_set_qibs_req_t* r);
bool_t xdr_view_eacl_rolemap_req_t(XDR* xdrs, view_eacl_rolemap_req_t* r);
bool_t xdr_view_spec_rule_format_req_t(XDR* xdrs, view_spec_rule_format_req_t* r);
bool_t xdr_view_set_config_spec_req_t(XDR* xdrs, view_set_config_spec_req_t* r);
bool_t xdr_view_create_container_req_t(XDR* xdrs, view_create_container_req_t* r);
bool_t xdr_view_remove_container_req_t(XDR* xdrs, view_remove_container_req_t* r);
bool_t xdr_view_rename_container_req_t(XDR* xdrs, view_rename_container_req_t* r);
bool_t xdr_view_protect_container_req_t(XDR* xdrs, view_protect_container_req_t* r);
bool_t xdr_view_u_int_any_reply_t(XDR* xdrs, view_u_int_any_reply_t* r);
bool_t xdr_view_int_any_reply_t(XDR* xdrs, view_int_any_reply_t* r);
bool_t xdr_view_statistics_reply_t(XDR* xdrs, view_statistics_reply_t* r);
bool_t xdr_view_getown_sid_reply_t(XDR* xdrs, view_getown_sid_reply_t* r);
bool_t xdr_view_inventory_reply_t(XDR* xdrs, view_inventory_reply_t* r);
bool_t xdr_view_inventory_qibs_reply_t(XDR* xdrs, view_inventory_qibs_reply_t* r);
bool_t xdr_view_qib_get_path_reply_t(XDR* xdrs, view_qib_get_path_reply_t* r);
bool_t xdr_view_events_get_qib_reply_t(XDR* xdrs, view_events_get_qib_reply_t* r);
bool_t xdr_view_uuids_reply_t(XDR* xdrs, view_uuids_reply_t* r);
bool_t xdr_view_eacl_rolemap_reply_t(XDR* xdrs, view_eacl_rolemap_reply_t* r);
bool_t xdr_view_readlink_reply_t(XDR* xdrs, view_readlink_reply_t* r);
bool_t xdr_view_get_config_spec_reply_t(XDR* xdrs, view_get_config_spec_reply_t* r);
bool_t xdr_view_create_container_reply_t(XDR* xdrs, view_create_container_reply_t* r);
bool_t xdr_view_fstat_container_reply_t(XDR* xdrs, view_fstat_container_reply_t* r);
bool_t xdr_view_name_reply_t(XDR* xdrs, view_name_reply_t* r);

// An inventory entry as it lies in the caller's buffer.
struct view_inventory_entry_t {
    std::uint32_t word;
    tbs_uuid_t uuid1;
    tbs_uuid_t uuid2;
    view_name_state_t state;
    tbs_uuid_t uuid3;
    std::uint32_t name_len;
    char name[1];  // name_len bytes and a terminator
};
static_assert(sizeof(tbs_uuid_t) * 3 + 8 == VIEW_INVENTORY_RECORD);

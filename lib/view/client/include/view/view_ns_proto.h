// The view server program's namespace, snapshot-load and freeze-state
// procedures: their requests and replies with their XDR, shared by the
// view client and the stand-in view server.  Every routine serves encode,
// decode and free; the wire units are those of view/view_proto.h.
//
// Requests, after the request header:
//
//   setattr          file handle, set-attributes
//   dir              file handle, name, timeval (remove, rmdir)
//   create           file handle, name, set-attributes, u_long, timeval
//   mkdir            file handle, name, set-attributes, timeval
//   symlink          file handle, name, canonical pathname, set-attributes,
//                    timeval
//   rename           file handle, name, file handle, name, timeval
//   link             file handle, file handle, name, timeval (link, wink)
//   lookup           file handle, name, enum, canonical pathname
//   lookup ext       file handle, canonical pathname, u_long, int
//   readlink         file handle, u_long (readlink, cltxt, cltxt_pname)
//   readdir          file handle, u_int offset, int 0, u_long bytes
//   readdir ext      file handle, u_int offset, int 0, name, u_int,
//                    u_long bytes (readdir_ext, readdir_plus)
//   gpath            file handle, int, u_long, u_long
//   find oid         file handle, oid
//   change oid       file handle, enum (change_oid, change_mtype)
//   white out        file handle, name, int
//   unwhite out      file handle, name
//   invalidate       enum, uuid, uuid, name
//   replica root     uuid, uuid, name, pathname, [pathname: V9PLUS], enum,
//                    canonical pathname
//
// Replies, after the reply header, when the status is 0 unless said:
//
//   dir              view stat (V8: the level-8 view stat)
//   dir mod          view stat, bool (V8 likewise)
//   create           file handle, view stat, view stat, bool, u_long,
//                    canonical pathname
//   symlink          file handle, view stat, view stat, bool (also mkdir)
//   lookup           u_int (whatever the status), file handle, view stat,
//                    u_long, bool, timeval
//   lookup ext       file handle, view stat, u_int name state, u_int, oid,
//                    name, [V9PLUS: uuid, u_int]
//   getattr          1063: u_int name state; 0: view stat, u_int name state,
//                    file handle, timeval, bool, [V9PLUS: uuid, u_int]; the
//                    level-8 form has no name state and no 1063 word
//   root             view stat, file handle, bool
//   find oid         file handle, view stat, u_long, bool
//   cltxt            u_long, canonical pathname, bool
//   gpath            u_long, canonical pathname, u_long, canonical pathname
//
// Packed listings (readdir, readdir ext, readdir plus): per entry a u_int
// name length (not 0, at most 255), the name padded, the entry's items; a
// u_int 0 ends the list, a bool end-of-directory follows.  Entry items:
//
//   readdir          u_int file id, int offset, int (0)
//   readdir ext      the readdir items, u_int name state, u_int, uuid,
//                    enum, uuid, enum
//   readdir plus     the ext items, u_int length of a second string, view
//                    stat, view stat, uuid, u_int, the string's bytes padded
//
// In the caller's buffer (native order) each entry is a packed record:
//
//   readdir          file id (4), offset (4), record length (u_short),
//                    name length (u_short), name and NUL; the record takes
//                    (name length + 16) & ~3 bytes
//   readdir ext      file id, offset, name state, u_int, uuid, enum, uuid,
//                    enum (56 bytes), name length (u_short), name and NUL;
//                    (name length + 62) & ~3 bytes
//   readdir plus     the ext record taking (name length + 66) & ~7 bytes,
//                    then view stat, view stat, uuid, u_int, the string's
//                    length (u_short), its bytes and NUL, rounded up to 8
//
// Decoding stops (end false) at the first entry that does not fit what is
// left of the buffer; it decodes aside and copies in only a whole reply.
// Encoding stops (end false) before the entry that would take the list
// past VIEW_UDP_MAX_BYTES.
//
// Snapshot-load requests:
//
//   begin session    u_long flags, name, name, [V9PLUS: u_int]
//   end session      bool
//   load object      [V9PLUS: uuid replica], file handle, canonical pathname,
//                    name, u_long flags, time_t, optional workspace-object
//                    information (u_long 1 and the record, or 0), oid
//   load slink       [V9PLUS: uuid], file handle, canonical pathname, name,
//                    file handle, name, u_long, time_t, optional wso info,
//                    oid
//   rename object    canonical pathname, name, canonical pathname, name
//   is frozen        canonical pathname, name
//   upd attrs        canonical pathname, name, u_long, u_int, time_t
//   is modified      canonical pathname, optional wso info
//   obj scopes       uuid, oid, u_int
//   scope aliases    u_int count, canonical pathnames
//   unvisited        u_long cursor, u_int count, canonical pathnames, u_int
//   invalidate obj   canonical pathname, u_long
//   unload           canonical pathname
//   unload ext       u_long flags, u_int build session, canonical pathname
//
// Snapshot-load replies: begin session bool, [V9PLUS: u_int]; load object
// and slink the update information (items 1-13, V9PLUS 1-17) and a file
// handle; is frozen int; is modified int, int, u_int, u_long; scopes and
// aliases u_int count and canonical pathnames; unvisited u_long cursor and
// u_int count, then per entry a u_long 1 and the record.
//
// Freeze-state requests: frz readdir file handle, u_int offset, u_int size;
// set load scope uuid, pathname, uuid, load-scope information.  Replies:
// state enum; ok-to-set bool; num frozen u_int; scopes u_int count and
// canonical pathnames; reload info time_t, time_t, name, name; gen u_int,
// u_int, timeval, enum; frz readdir u_int offset, u_int n, int, then n
// entries (u_int, int, u_short, u_short, name); load scopes u_int count and
// the records.
#pragma once

#include <cstddef>

#include "view/view_proto.h"

// Listing kinds.
inline constexpr std::uint32_t VIEW_READDIR_KIND = 0;
inline constexpr std::uint32_t VIEW_READDIR_EXT_KIND = 1;
inline constexpr std::uint32_t VIEW_READDIR_PLUS_KIND = 2;
inline constexpr std::uint32_t VIEW_READDIR_EXT_RECORD = 56;  // an ext entry's fixed items
inline constexpr std::uint32_t VIEW_UDP_LISTING_BYTES = VIEW_UDP_MAX_BYTES;

// A load that finds no version selected for the object.
inline constexpr tbs_status_t VIEW_ST_NO_VERSION = 1014;

// ---- Namespace requests ----------------------------------------------------------------

struct view_setattr_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t fh;
    view_set_attr_t attr;
};
struct view_dir_req_t {
    view_hdr_req_t hdr;
    view_dir_arg_t dir;
    tbs_timeval_t time;
};
struct view_create_req_t {
    view_hdr_req_t hdr;
    view_dir_arg_t dir;
    view_set_attr_t attr;
    std::uint32_t word;
    tbs_timeval_t time;
};
struct view_mkdir_req_t {  // also symlink, whose target is the pathname
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char name[VIEW_NAME_SIZE];
    char* target;  // symlink only
    view_set_attr_t attr;
    tbs_timeval_t time;
};
struct view_rename_req_t {
    view_hdr_req_t hdr;
    view_dir_arg_t from;
    view_dir_arg_t to;
    tbs_timeval_t time;
};
struct view_link_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t obj;
    view_dir_arg_t dir;
    tbs_timeval_t time;
};
struct view_lookup_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char name[VIEW_NAME_SIZE];
    std::int32_t kind;
    char* pname;  // optional: null sends the null pathname
};
struct view_lookup_ext_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    char* name;
    std::uint32_t word;
    std::int32_t want_oid;
};
struct view_readlink_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t fh;
    std::uint32_t size;
};
struct view_readdir_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    std::uint32_t offset;
    std::int32_t zero;
    std::uint32_t bytes;
};
struct view_readdir_ext_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    std::uint32_t offset;
    std::int32_t zero;
    char name[VIEW_NAME_SIZE];
    std::uint32_t word;
    std::uint32_t bytes;
};
struct view_gpath_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t fh;
    std::int32_t value;
    std::uint32_t size1;
    std::uint32_t size2;
};
struct view_find_oid_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t fh;
    tbs_oid_t oid;
};
struct view_change_oid_req_t {  // also change_mtype
    view_hdr_req_t hdr;
    view_fhandle_t fh;
    std::int32_t value;
};
struct view_white_out_req_t {  // unwhite_out sends no int
    view_hdr_req_t hdr;
    view_dir_arg_t dir;
    std::int32_t value;
};
struct view_invalidate_req_t {
    view_hdr_req_t hdr;
    std::int32_t kind;
    tbs_uuid_t uuid1;
    tbs_uuid_t uuid2;
    char name[VIEW_NAME_SIZE];
};
struct view_replica_root_req_t {  // also the V9PLUS form, with path2
    view_hdr_req_t hdr;
    tbs_uuid_t replica;
    tbs_uuid_t uuid2;
    char name[VIEW_NAME_SIZE];
    char path[VIEW_PATH_SIZE];
    char path2[VIEW_PATH_SIZE];  // V9PLUS only
    char* pname;                 // sent last
    std::int32_t kind;
};

bool_t xdr_view_setattr_req_t(XDR* xdrs, view_setattr_req_t* r);
bool_t xdr_view_dir_req_t(XDR* xdrs, view_dir_req_t* r);
bool_t xdr_view_create_req_t(XDR* xdrs, view_create_req_t* r);
bool_t xdr_view_mkdir_req_t(XDR* xdrs, view_mkdir_req_t* r);
bool_t xdr_view_symlink_req_t(XDR* xdrs, view_mkdir_req_t* r);
bool_t xdr_view_rename_req_t(XDR* xdrs, view_rename_req_t* r);
bool_t xdr_view_link_req_t(XDR* xdrs, view_link_req_t* r);
bool_t xdr_view_lookup_req_t(XDR* xdrs, view_lookup_req_t* r);
bool_t xdr_view_lookup_ext_req_t(XDR* xdrs, view_lookup_ext_req_t* r);
bool_t xdr_view_readlink_req_t(XDR* xdrs, view_readlink_req_t* r);
bool_t xdr_view_readdir_req_t(XDR* xdrs, view_readdir_req_t* r);
bool_t xdr_view_readdir_ext_req_t(XDR* xdrs, view_readdir_ext_req_t* r);
bool_t xdr_view_gpath_req_t(XDR* xdrs, view_gpath_req_t* r);
bool_t xdr_view_find_oid_req_t(XDR* xdrs, view_find_oid_req_t* r);
bool_t xdr_view_change_oid_req_t(XDR* xdrs, view_change_oid_req_t* r);
bool_t xdr_view_white_out_req_t(XDR* xdrs, view_white_out_req_t* r);
bool_t xdr_view_valid_time_get_req_t(XDR* xdrs, view_white_out_req_t* r);
bool_t xdr_view_invalidate_req_t(XDR* xdrs, view_invalidate_req_t* r);
bool_t xdr_view_replica_root_req_t(XDR* xdrs, view_replica_root_req_t* r);
bool_t xdr_view_replica_root_v9plus_req_t(XDR* xdrs, view_replica_root_req_t* r);

// ---- Namespace replies (one record for the level-8 and later forms) -----------------

struct view_dir_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_t vstat;
};
struct view_dir_mod_reply_t {
    view_hdr_reply_t hdr;
    view_dir_mod_t mod;
};
struct view_create_reply_t {  // symlink and mkdir: no word, no pathname
    view_hdr_reply_t hdr;
    view_fhandle_t fh;
    view_vstat_t vstat;
    view_dir_mod_t mod;
    std::uint32_t word;
    char* pname;
    std::uint32_t size;  // not on the wire: the buffer pname points to (0: allocate)
};
struct view_lookup_reply_t {
    view_hdr_reply_t hdr;
    std::uint32_t word;  // whatever the status
    view_fhandle_t fh;
    view_vstat_t vstat;
    std::uint32_t ulong;
    bool_t flag;
    tbs_timeval_t time;
};
struct view_lookup_ext_reply_t {  // also V8 and V9PLUS
    view_hdr_reply_t hdr;
    view_fhandle_t fh;
    view_vstat_t vstat;
    view_name_state_t state;
    std::uint32_t word;
    tbs_oid_t oid;
    char name[VIEW_NAME_SIZE];
    tbs_uuid_t uuid;          // V9PLUS only
    std::uint32_t word2;      // V9PLUS only
    std::uint32_t name_size;  // not on the wire: the caller's name buffer (0: no bound)
};
struct view_getattr_reply_t {  // also V8 and V9PLUS
    view_hdr_reply_t hdr;
    view_vstat_t vstat;
    view_name_state_t state;  // the only item with status 1063 (not in V8)
    view_fhandle_t fh;
    tbs_timeval_t time;
    bool_t flag;
    tbs_uuid_t uuid;     // V9PLUS only
    std::uint32_t word;  // V9PLUS only
};
struct view_root_reply_t {
    view_hdr_reply_t hdr;
    view_vstat_t vstat;
    view_fhandle_t fh;
    bool_t flag;
};
struct view_find_oid_reply_t {
    view_hdr_reply_t hdr;
    view_fhandle_t fh;
    view_vstat_t vstat;
    std::uint32_t word;
    bool_t flag;
};
struct view_cltxt_reply_t {
    view_hdr_reply_t hdr;
    std::uint32_t word;
    char* pname;
    bool_t flag;
    std::uint32_t size;  // not on the wire
};
struct view_gpath_reply_t {
    view_hdr_reply_t hdr;
    std::uint32_t word1;
    char* pname1;
    std::uint32_t word2;
    char* pname2;
    std::uint32_t size1;  // not on the wire: the two buffers' sizes (0: allocate)
    std::uint32_t size2;
};
// The framing of a packed listing.
struct view_readdir_reply_t {
    view_hdr_reply_t hdr;
    std::uint32_t last_offset;  // not on the wire
    std::uint32_t used;
    bool_t end;
    std::uint32_t size;
    char* buf;
    std::uint32_t kind;  // VIEW_READDIR_*_KIND
};

bool_t xdr_view_dir_reply_t(XDR* xdrs, view_dir_reply_t* r);
bool_t xdr_view_dir_v8_reply_t(XDR* xdrs, view_dir_reply_t* r);
bool_t xdr_view_dir_mod_reply_t(XDR* xdrs, view_dir_mod_reply_t* r);
bool_t xdr_view_dir_mod_v8_reply_t(XDR* xdrs, view_dir_mod_reply_t* r);
bool_t xdr_view_create_reply_t(XDR* xdrs, view_create_reply_t* r);
bool_t xdr_view_create_v8_reply_t(XDR* xdrs, view_create_reply_t* r);
bool_t xdr_view_symlink_reply_t(XDR* xdrs, view_create_reply_t* r);
bool_t xdr_view_symlink_v8_reply_t(XDR* xdrs, view_create_reply_t* r);
bool_t xdr_view_lookup_reply_t(XDR* xdrs, view_lookup_reply_t* r);
bool_t xdr_view_lookup_v8_reply_t(XDR* xdrs, view_lookup_reply_t* r);
bool_t xdr_view_lookup_ext_reply_t(XDR* xdrs, view_lookup_ext_reply_t* r);
bool_t xdr_view_lookup_ext_v8_reply_t(XDR* xdrs, view_lookup_ext_reply_t* r);
bool_t xdr_view_lookup_ext_v9plus_reply_t(XDR* xdrs, view_lookup_ext_reply_t* r);
bool_t xdr_view_getattr_reply_t(XDR* xdrs, view_getattr_reply_t* r);
bool_t xdr_view_getattr_v8_reply_t(XDR* xdrs, view_getattr_reply_t* r);
bool_t xdr_view_getattr_v9plus_reply_t(XDR* xdrs, view_getattr_reply_t* r);
bool_t xdr_view_root_reply_t(XDR* xdrs, view_root_reply_t* r);
bool_t xdr_view_root_v8_reply_t(XDR* xdrs, view_root_reply_t* r);
bool_t xdr_view_find_oid_reply_t(XDR* xdrs, view_find_oid_reply_t* r);
bool_t xdr_view_find_oid_v8_reply_t(XDR* xdrs, view_find_oid_reply_t* r);
bool_t xdr_view_cltxt_reply_t(XDR* xdrs, view_cltxt_reply_t* r);
bool_t xdr_view_gpath_reply_t(XDR* xdrs, view_gpath_reply_t* r);
bool_t xdr_view_readdir_reply_t(XDR* xdrs, view_readdir_reply_t* r);

// Packed records in the caller's buffer.
struct view_readdir_rec_t {
    std::uint32_t fileid;
    std::int32_t offset;
    std::uint16_t reclen;
    std::uint16_t namelen;
    char name[1];  // namelen bytes and a NUL
};
struct view_readdir_ext_rec_t {
    std::uint32_t fileid;
    std::int32_t offset;
    view_name_state_t state;
    std::uint32_t word;
    tbs_uuid_t uuid1;
    std::int32_t enum1;
    tbs_uuid_t uuid2;
    std::int32_t enum2;
    std::uint16_t namelen;
    char name[1];
};
struct view_readdir_plus_rec_t {  // follows the ext record, at an 8-byte bound
    view_vstat_t vstat1;
    view_vstat_t vstat2;
    tbs_uuid_t uuid;
    std::uint32_t word;
    std::uint16_t len;
    char text[1];
};
static_assert(offsetof(view_readdir_ext_rec_t, namelen) == VIEW_READDIR_EXT_RECORD);

// The bytes a packed record takes in the caller's buffer.
std::uint32_t view_readdir_rec_size(std::uint32_t kind, std::uint32_t namelen,
                                    std::uint32_t textlen);

// ---- Snapshot-load requests and replies --------------------------------------------------

struct view_ws_begin_load_session_req_t {  // also V9PLUS, with word
    view_hdr_req_t hdr;
    std::uint32_t flags;
    char name1[VIEW_NAME_SIZE];
    char name2[VIEW_NAME_SIZE];
    std::uint32_t word;  // V9PLUS only
};
struct view_ws_end_load_session_req_t {
    view_hdr_req_t hdr;
    bool_t flag;
};
struct view_ws_load_one_object_req_t {  // also the slink and V9PLUS forms
    view_hdr_req_t hdr;
    tbs_uuid_t replica;  // V9PLUS only, sent first
    view_fhandle_t dir;
    char* pname;
    char name[VIEW_NAME_SIZE];
    view_fhandle_t link;         // slink only
    char name2[VIEW_NAME_SIZE];  // slink only
    std::uint32_t flags;
    std::int32_t time;
    view_ws_wso_info_t* info;  // optional
    tbs_oid_t oid;
};
struct view_ws_rename_object_req_t {
    view_hdr_req_t hdr;
    char* from_dir;
    char from_leaf[VIEW_NAME_SIZE];
    char* to_dir;
    char to_leaf[VIEW_NAME_SIZE];
};
struct view_ws_is_frozen_object_req_t {  // also upd_wso_attrs, with the words
    view_hdr_req_t hdr;
    char* pname;
    char name[VIEW_NAME_SIZE];
    std::uint32_t ulong;  // upd_wso_attrs only
    std::uint32_t word;
    std::int32_t time;
};
struct view_ws_is_modified_wso_ext_req_t {
    view_hdr_req_t hdr;
    char* pname;
    view_ws_wso_info_t* info;  // optional
};
struct view_ws_get_obj_scopes_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t replica;
    tbs_oid_t oid;
    std::uint32_t word;
};
// A counted array of canonical pathnames.
struct view_pnames_t {
    std::uint32_t count;
    char** pnames;
};
struct view_ws_get_scope_aliases_req_t {
    view_hdr_req_t hdr;
    view_pnames_t scopes;
};
struct view_ws_get_unvisited_wsos_req_t {
    view_hdr_req_t hdr;
    std::uint32_t cursor;
    view_pnames_t scopes;
    std::uint32_t word;
};
struct view_ws_invalidate_object_req_t {  // also unload (no events) and unload ext
    view_hdr_req_t hdr;
    std::uint32_t flags;           // unload ext only
    view_build_session_t session;  // unload ext only
    char* pname;
    std::uint32_t events;  // invalidate only
};

struct view_bool_reply_t {  // begin session (V9PLUS: and a word), ok to set spec
    view_hdr_reply_t hdr;
    bool_t flag;
    std::uint32_t word;
};
struct view_int_reply_t {  // is frozen, freeze state, num frozen
    view_hdr_reply_t hdr;
    std::int32_t value;
};
struct view_ws_load_one_object_reply_t {  // also V9PLUS, slink
    view_hdr_reply_t hdr;
    view_ws_wso_upd_info_t info;
    view_fhandle_t fh;
};
struct view_ws_is_modified_wso_ext_reply_t {
    view_hdr_reply_t hdr;
    std::int32_t value1;
    std::int32_t value2;
    std::uint32_t word;
    std::uint32_t ulong;
};
struct view_pnames_reply_t {  // object scopes, scope aliases, frz scopes
    view_hdr_reply_t hdr;
    view_pnames_t pnames;
};
struct view_ws_get_unvisited_wsos_reply_t {  // also V9PLUS
    view_hdr_reply_t hdr;
    std::uint32_t cursor;
    std::uint32_t count;
    view_ws_unvisited_wso_t** wsos;
};

bool_t xdr_view_pnames_t(XDR* xdrs, view_pnames_t* p);
bool_t xdr_view_ws_begin_load_session_req_t(XDR* xdrs, view_ws_begin_load_session_req_t* r);
bool_t xdr_view_ws_begin_load_session_v9plus_req_t(XDR* xdrs, view_ws_begin_load_session_req_t* r);
bool_t xdr_view_ws_end_load_session_req_t(XDR* xdrs, view_ws_end_load_session_req_t* r);
bool_t xdr_view_ws_load_one_object_req_t(XDR* xdrs, view_ws_load_one_object_req_t* r);
bool_t xdr_view_ws_load_one_object_v9plus_req_t(XDR* xdrs, view_ws_load_one_object_req_t* r);
bool_t xdr_view_ws_load_one_slink_req_t(XDR* xdrs, view_ws_load_one_object_req_t* r);
bool_t xdr_view_ws_load_one_slink_v9plus_req_t(XDR* xdrs, view_ws_load_one_object_req_t* r);
bool_t xdr_view_ws_rename_object_req_t(XDR* xdrs, view_ws_rename_object_req_t* r);
bool_t xdr_view_ws_is_frozen_object_req_t(XDR* xdrs, view_ws_is_frozen_object_req_t* r);
bool_t xdr_view_ws_upd_wso_attrs_req_t(XDR* xdrs, view_ws_is_frozen_object_req_t* r);
bool_t xdr_view_ws_is_modified_wso_ext_req_t(XDR* xdrs, view_ws_is_modified_wso_ext_req_t* r);
bool_t xdr_view_ws_get_obj_scopes_req_t(XDR* xdrs, view_ws_get_obj_scopes_req_t* r);
bool_t xdr_view_ws_get_scope_aliases_req_t(XDR* xdrs, view_ws_get_scope_aliases_req_t* r);
bool_t xdr_view_ws_get_unvisited_wsos_req_t(XDR* xdrs, view_ws_get_unvisited_wsos_req_t* r);
bool_t xdr_view_ws_invalidate_object_req_t(XDR* xdrs, view_ws_invalidate_object_req_t* r);
bool_t xdr_view_ws_unload_one_object_req_t(XDR* xdrs, view_ws_invalidate_object_req_t* r);
bool_t xdr_view_ws_unload_one_object_ext_req_t(XDR* xdrs, view_ws_invalidate_object_req_t* r);
bool_t xdr_view_ws_begin_load_session_reply_t(XDR* xdrs, view_bool_reply_t* r);
bool_t xdr_view_ws_begin_load_session_v9plus_reply_t(XDR* xdrs, view_bool_reply_t* r);
bool_t xdr_view_int_reply_t(XDR* xdrs, view_int_reply_t* r);
bool_t xdr_view_ws_load_one_object_reply_t(XDR* xdrs, view_ws_load_one_object_reply_t* r);
bool_t xdr_view_ws_load_one_object_v9plus_reply_t(XDR* xdrs, view_ws_load_one_object_reply_t* r);
bool_t xdr_view_ws_is_modified_wso_ext_reply_t(XDR* xdrs, view_ws_is_modified_wso_ext_reply_t* r);
bool_t xdr_view_pnames_reply_t(XDR* xdrs, view_pnames_reply_t* r);
bool_t xdr_view_ws_get_unvisited_wsos_reply_t(XDR* xdrs, view_ws_get_unvisited_wsos_reply_t* r);
bool_t xdr_view_ws_get_unvisited_wsos_v9plus_reply_t(XDR* xdrs,
                                                     view_ws_get_unvisited_wsos_reply_t* r);

// ---- Freeze-state requests and replies ----------------------------------------------------

struct view_frz_readdir_req_t {
    view_hdr_req_t hdr;
    view_fhandle_t dir;
    std::uint32_t offset;
    std::uint32_t size;
};
struct view_frz_set_load_scope_req_t {
    view_hdr_req_t hdr;
    tbs_uuid_t replica;
    char pname[VIEW_PATH_SIZE];
    tbs_uuid_t uuid;
    view_frz_load_scope_info_t info;
};
struct view_frz_get_reload_info_reply_t {
    view_hdr_reply_t hdr;
    view_frz_reload_info_t info;
};
struct view_frz_get_gen_reply_t {
    view_hdr_reply_t hdr;
    std::uint32_t word1;
    std::uint32_t word2;
    tbs_timeval_t time;
    std::int32_t value;
};
struct view_frz_readdir_reply_t {
    view_hdr_reply_t hdr;
    std::uint32_t offset;
    std::uint32_t count;
    std::int32_t value;
    view_dirent_t* entries;
    std::uint32_t cap;  // not on the wire: the most entries a decode takes
};
struct view_frz_get_load_scopes_reply_t {
    view_hdr_reply_t hdr;
    std::uint32_t count;
    view_frz_load_scope_info_t* scopes;
};

bool_t xdr_view_frz_readdir_req_t(XDR* xdrs, view_frz_readdir_req_t* r);
bool_t xdr_view_frz_set_load_scope_req_t(XDR* xdrs, view_frz_set_load_scope_req_t* r);
bool_t xdr_view_frz_ok_to_set_spec_reply_t(XDR* xdrs, view_bool_reply_t* r);
bool_t xdr_view_frz_get_reload_info_reply_t(XDR* xdrs, view_frz_get_reload_info_reply_t* r);
bool_t xdr_view_frz_get_gen_reply_t(XDR* xdrs, view_frz_get_gen_reply_t* r);
bool_t xdr_view_frz_readdir_reply_t(XDR* xdrs, view_frz_readdir_reply_t* r);
bool_t xdr_view_frz_get_load_scopes_reply_t(XDR* xdrs, view_frz_get_load_scopes_reply_t* r);

// Operations of the view server program on a view handle: derived objects
// and build sessions, administration and bookkeeping, and the view-kind
// tests.  Each returns 0 or a status; outputs are written on status 0 only
// unless said otherwise.  An RPC failure prints "<label> call failed" with
// the RPC error and gives 1004 (1007 for procedure unavailable where said);
// a reply that does not decode, or holds more than the caller has room
// for, is such a failure too.
#pragma once

#include <cstdint>

#include "ks/credutl_cred.h"
#include "tbs/acl.h"
#include "view/view_handle.h"
#include "view/view_proto.h"

// ---- Derived objects and build sessions --------------------------------------------------

tbs_status_t view_bld_session_flags(view_handle h, const tbs_timeval_t* time, std::uint32_t flags,
                                    view_build_session_t* session);
tbs_status_t view_bld_session_free(view_handle h, view_build_session_t session);
tbs_status_t view_bld_get_ref_time(view_handle h, tbs_timeval_t* time);
tbs_status_t view_do_promoted(view_handle h, const view_fhandle_t* fh);
tbs_status_t view_do_purge_cltxt(view_handle h, const view_fhandle_t* fh);
// Procedure unavailable: 1007.
tbs_status_t view_dos_to_unshareable(view_handle h, std::uint32_t n, const std::uint32_t* words);
// The three arrays hold cap entries each; a reply with more is a decode
// failure.  Once the call succeeds count, word and value are handed back
// (0 when the status is not 0).  Procedure unavailable: 1007.
tbs_status_t view_get_dos(view_handle h, std::uint32_t word1, std::int32_t kind,
                          const tbs_uuid_t* uuid, std::uint32_t word2, std::uint32_t cap,
                          tbs_uuid_t* uuids, std::uint32_t* words1, std::uint32_t* words2,
                          std::uint32_t* count, std::uint32_t* word, std::int32_t* value);
// found holds n entries; a reply with another count is a decode failure.
// Procedure unavailable: 1007.
tbs_status_t view_dos_found(view_handle h, const tbs_uuid_t* uuids, std::uint32_t n,
                            std::int32_t* found);

// ---- Administration and bookkeeping --------------------------------------------------------

// These wait up to a day whatever the handle's time-out.
tbs_status_t view_recover(view_handle h, std::int32_t value);
tbs_status_t view_dump(view_handle h, std::int32_t value);
tbs_status_t view_load(view_handle h, std::int32_t value);
tbs_status_t view_get_text_mode(view_handle h, tbs_text_mode_t* mode);
// Property 14 (automatic view) is asked once per connection and kept;
// procedure unavailable gives 1007 (for property 14: the answer 0 kept).
tbs_status_t view_getprop(view_handle h, std::int32_t prop, std::uint32_t* value);
tbs_status_t view_setprop(view_handle h, std::int32_t prop, std::uint32_t value);
tbs_status_t view_protect_stg_check(view_handle h);
tbs_status_t view_unprotect_stg_check(view_handle h);
// The view owner's sid, mapped from the server host's domain; procedure
// unavailable gives 1007 with no message.
tbs_status_t view_getown_sid(view_handle h, credutl_sid_t* owner);
// The reply's words and their pairs; released with view_free_statistics.
tbs_status_t view_statistics(view_handle h, std::uint32_t** words, std::uint32_t* pairs);
tbs_status_t view_set_values(view_handle h, const std::uint32_t* words, std::uint32_t pairs,
                             std::uint32_t** out, std::uint32_t* out_pairs);
void view_free_statistics(view_handle h, std::uint32_t* words, std::uint32_t pairs);
// Entries decoded into buf (size bytes); at most 8,744 asked for on UDP.
tbs_status_t view_inventory(view_handle h, std::uint32_t word, const tbs_uuid_t* uuid1,
                            const tbs_uuid_t* uuid2, std::uint32_t word2, std::uint32_t size,
                            char* buf, std::uint32_t* last_offset, std::uint32_t* used,
                            bool_t* end);
// At most max uuids into buf (546 on UDP).
tbs_status_t view_inventory_qibs(view_handle h, std::uint32_t word1, std::uint32_t word2,
                                 std::uint32_t max, tbs_uuid_t* buf, std::uint32_t* count,
                                 std::uint32_t* word, std::int32_t* value);
tbs_status_t view_qib_save_path(view_handle h, const view_fhandle_t* fh);
tbs_status_t view_qib_get_path(view_handle h, const tbs_uuid_t* qib, std::uint32_t host_size,
                               char* host, std::uint32_t path_size, char* path);
tbs_status_t view_qib_rm_path(view_handle h, const tbs_uuid_t* qib);
// The pathname into a buffer of VIEW_PATH_SIZE bytes.
tbs_status_t view_qib_recover_object(view_handle h, const tbs_uuid_t* uuid1,
                                     const tbs_uuid_t* uuid2, const char* name,
                                     std::uint32_t word, char* pname);
tbs_status_t view_reparent_qib(view_handle h, const tbs_uuid_t* uuid1, const tbs_uuid_t* uuid2);
// *count holds the room of events on entry, the events received after.
tbs_status_t view_events_get_qib(view_handle h, const tbs_uuid_t* qib, std::uint32_t word1,
                                 std::uint32_t word2, std::uint32_t* word, std::uint32_t* count,
                                 view_event_t* events);
// value is handed back whatever the status once the call succeeds.
tbs_status_t view_setwork_set_qibs(view_handle h, const tbs_uuid_t* qibs, std::uint32_t count,
                                   std::int32_t* value);
tbs_status_t view_hlink_set_qibs(view_handle h, const tbs_uuid_t* qibs, std::uint32_t count,
                                 std::int32_t* value);
tbs_status_t view_setwork_get_qibs(view_handle h, tbs_uuid_t** qibs, std::uint32_t* count);
tbs_status_t view_hlink_get_qibs(view_handle h, tbs_uuid_t** qibs, std::uint32_t* count);
void view_setwork_free_qibs(view_handle h, tbs_uuid_t* qibs, std::uint32_t count);
void view_hlink_free_qibs(view_handle h, tbs_uuid_t* qibs, std::uint32_t count);
tbs_status_t view_setwork_cleanup(view_handle h, std::int32_t value);
tbs_status_t view_hlink_cleanup(view_handle h, std::int32_t value);
// *frag names the body to decode into, or is null for one allocated.
tbs_status_t view_eacl_rolemap(view_handle h, const tbs_uuid_t* uuid1, const tbs_uuid_t* uuid2,
                               view_eacl_cursor_t* cursor, tbs_sid_acl_fragment_t** frag,
                               tbs_timeval_t* time, tbs_uuid_t* uuid);
tbs_status_t view_spec_rule_format(view_handle h, std::uint32_t word, std::int32_t value1,
                                   std::int32_t value2, std::uint32_t size, std::uint32_t* length,
                                   char* text);

// The procedure number for the handle's server: the automatic-view form
// (0: none) for an automatic view, else the later form from level 9 on,
// else the level-8 form.
std::uint32_t view_choose_proc(view_handle h, std::uint32_t automatic, std::uint32_t later,
                               std::uint32_t v8);

// The operations whose procedure depends on the server's level or on the
// view being automatic.
enum view_level_op_t {
    VIEW_OP_GETATTR,
    VIEW_OP_REPLICA_ROOT_EXT,
    VIEW_OP_LOOKUP_EXT,
    VIEW_OP_WS_LOAD_ONE_OBJECT_EXT,
    VIEW_OP_WS_LOAD_ONE_SLINK,
    VIEW_OP_WS_BEGIN_LOAD_SESSION,
    VIEW_OP_WS_GET_UNVISITED_WSOS,
    VIEW_OP_SETATTR,
    VIEW_OP_CREATE,
    VIEW_OP_REMOVE,
    VIEW_OP_RENAME,
    VIEW_OP_SYMLINK,
    VIEW_OP_MKDIR,
    VIEW_OP_RMDIR,
    VIEW_OP_LOOKUP,
    VIEW_OP_CHANGE_OID,
    VIEW_OP_CHANGE_MTYPE,
    VIEW_OP_LINK,
    VIEW_OP_FIND_OID,
    VIEW_OP_WINK,
    VIEW_OP_REVALIDATE,
    VIEW_OP_STATISTICS,
    VIEW_OP_READDIR_PLUS,
    VIEW_OP_COUNT,
};
// The procedure and its label (the text before " call failed") for the
// operation on the handle's server; 0, or 1007 for entries with attributes
// below level 10 and 1089 for them on UDP (nothing is to be sent).
tbs_status_t view_proc_for(view_handle h, view_level_op_t op, std::uint32_t* proc,
                           const char** label);

// ---- View kinds ------------------------------------------------------------------------------

tbs_status_t view_ws_is_automatic_view(view_handle h, int* flag);
tbs_status_t view_ws_is_ws_view(view_handle h, int* flag);
tbs_status_t view_ws_is_ws_tag(const char* tag, int* flag);
tbs_status_t view_ws_is_ws_uuid(const tbs_uuid_t* uuid, int* flag);

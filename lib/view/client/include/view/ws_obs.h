// The load observer of a snapshot-view workspace, its default, and the
// hijack decision with the finishing of the view server's update decision.
//
// Every load session reports its progress to a table of callbacks: a
// context word, then 20 slots.  The handle keeps a pointer to the context
// word; each callback receives that pointer first and an answer word that
// the caller presets to 0 (1 means "stop": the session ends with 1001).  A
// null slot is skipped.  A callback's nonzero status ends the operation
// with that status.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tbs/status.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "view/view_proto.h"
#include "view/view_ws.h"

inline constexpr const char* WS_TRACE_SUBSYS = "view/ws";

// A loaded object that an update did not visit, as the unload phase keeps it.
struct ws_unvisited_wso_t {
    char* dir;   // directory pathname
    char* leaf;
    view_ws_unvisited_wso_t server;  // the view server's record, as received
    int eval_state;                  // WS_UNVISITED_*
    int remove_action;               // WS_REMOVE_*
    char renamed[WS_PNAME_SIZE];     // the pathname it was moved aside to, or empty
    int checkedout;
    int has_fstat;
    tbs_fstat_db_t fstat;  // of the workspace object, when has_fstat
};
inline constexpr int WS_UNVISITED_NONE = 0;
inline constexpr int WS_UNVISITED_OOS = 1;      // out of scope: unload it
inline constexpr int WS_UNVISITED_UNKNOWN = 2;  // its directory failed to load
inline constexpr int WS_UNVISITED_IGNORE = 3;

// What slot 12 receives in place of slot 6.
struct ws_obj_end_recs_t {
    const char* dir;
    const char* leaf;
    const view_ws_wso_upd_info_t* upd;
    const view_fhandle_t* dir_fh;
    const view_fhandle_t* obj_fh;
    const view_fhandle_t* link_fh;
    const char* link_text;
};

struct ws_load_observer {
    void* ctx;  // the pointer every callback receives (through &ctx)
    // 1
    tbs_status_t (*load_scope_begin)(void** ctx, const view_frz_load_scope_info_t* scope,
                                     int* answer);
    // 2
    tbs_status_t (*load_obj_begin)(void** ctx, const char* pname, int* answer);
    // 3: the two trailing words are 0
    tbs_status_t (*load_obj_adding_wso)(void** ctx, const char* pname,
                                        const view_ws_wso_upd_info_t* upd, int* answer, void*,
                                        void*);
    // 4: (pname, answer, 0, directory file handle, 0)
    tbs_status_t (*load_dir_ents_begin)(void** ctx, const char* pname, int* answer, void*,
                                        const view_fhandle_t* fh, void*);
    // 5
    tbs_status_t (*load_dir_ents_end)(void** ctx, const char* pname, int* answer);
    // 6
    tbs_status_t (*load_obj_end)(void** ctx, const char* pname, const view_ws_wso_upd_info_t* upd,
                                 int* answer);
    // 7
    tbs_status_t (*load_scope_end)(void** ctx, const view_frz_load_scope_info_t* scope,
                                   int skipped, int* answer);
    // 8
    tbs_status_t (*removed_scopes)(void** ctx, char* const* rules, int count, int* answer);
    // 9
    tbs_status_t (*begin_unvisited_wsos)(void** ctx, int* answer);
    // 10
    tbs_status_t (*unvisited_wso)(void** ctx, const ws_unvisited_wso_t* wso, int* answer);
    // 11
    tbs_status_t (*end_unvisited_wsos)(void** ctx, int* answer);
    // 12: replaces slot 6 when present; the trailing word is 0
    tbs_status_t (*load_obj_end_ext)(void** ctx, const char* pname, const ws_obj_end_recs_t* recs,
                                     int* answer, void*);
    // 13
    tbs_status_t (*begin_session)(void** ctx, const view_bhandle_t* session, int* answer);
    // 14
    tbs_status_t (*end_session)(void** ctx, const char* log_pname, int web_view, int* answer);
    // 15
    tbs_status_t (*rename_begin)(void** ctx, const char* src_dir, const char* src_leaf,
                                 const char* dst_dir, const char* dst_leaf, int* answer);
    // 16
    tbs_status_t (*rename_end)(void** ctx, const char* src_dir, const char* src_leaf,
                               const char* dst_dir, const char* dst_leaf, tbs_status_t st,
                               int* answer);
    // 17
    tbs_status_t (*begin_session_auto)(void** ctx, const view_bhandle_t* session,
                                       std::uint32_t generation, int* answer);
    // 18
    tbs_status_t (*load_scope_begin_auto)(void** ctx, const char* scope_pname,
                                          const view_frz_load_scope_info_t* current,
                                          const tbs_oid_t* family, int* answer);
    // 19
    tbs_status_t (*qib_begin)(void** ctx, const tbs_uuid_t* replica, const tbs_oid_t* family,
                              int* answer);
    // 20
    tbs_status_t (*qib_end)(void** ctx, int* answer);
};

// The default observer's record: its counters, then an observer whose
// context word points at the record itself.  Callers give a buffer of this
// size (aligned as max_align_t) to ws_init_default_observer.
inline constexpr std::size_t WS_DFLT_LOAD_OBSVR_SIZE = 208;

// Copies the default record into buffer, points its context word at the
// copy, and returns the observer (the address of that context word) for
// ws_set_load_observer.
ws_load_observer* ws_init_default_observer(void* buffer);

// Nonzero while TOVIN_WS_SQUELCH_OBSERVER is exactly "TRUE" (read once per
// process): the load code then calls no observer.
int ws_observer_squelched();

// Kilobytes rounded to nearest.
std::uint64_t ws_bytes_to_kb(std::uint64_t bytes);

// ---- Hijack checks and update evaluation ----------------------------------------------

// Hijack reason flags.
inline constexpr std::uint32_t WS_IS_MOD_CHECKEDOUT = 0x1;
inline constexpr std::uint32_t WS_IS_MOD_SIZE = 0x2;
inline constexpr std::uint32_t WS_IS_MOD_MTIME = 0x4;
inline constexpr std::uint32_t WS_IS_MOD_FTYPE = 0x8;
inline constexpr std::uint32_t WS_IS_MOD_CKSUM = 0x10;
inline constexpr std::uint32_t WS_IS_MOD_VALID_FRZ_FLAG = 0x20;
inline constexpr std::uint32_t WS_IS_MOD_NOT_FROZEN = 0x40;

// The wso update flags read here.
inline constexpr std::uint32_t WS_WSO_NEED_CKSUM_CHK = 0x1;
inline constexpr std::uint32_t WS_WSO_MODIFIED_WSO = 0x4;
inline constexpr std::uint32_t WS_WSO_CHECKEDOUT = 0x20;
inline constexpr std::uint32_t WS_WSO_BVZ_KEEP_MTIME = 0x100;
inline constexpr std::uint32_t WS_WSO_INVAL_IF_KEEP_MOD_WSO = 0x200;
inline constexpr std::uint32_t WS_WSO_NOCHECKOUT_MOD_WSO = 0x400;
inline constexpr std::uint32_t WS_WSO_PREV_NOCHECKOUT_MOD_WSO = 0x1000;

// Name states of the update record.
inline constexpr std::int32_t WS_NS_UNKNOWN = 0;
inline constexpr std::int32_t WS_NS_DISALLOWED_OBJ = 1;
inline constexpr std::int32_t WS_NS_EMPTY = 2;
inline constexpr std::int32_t WS_NS_PRIVATE = 3;
inline constexpr std::int32_t WS_NS_NO_WSO = 4;
inline constexpr std::int32_t WS_NS_SAME_VERSION = 5;
inline constexpr std::int32_t WS_NS_VER_MODIFIED = 6;
inline constexpr std::int32_t WS_NS_OLD_VERSION = 7;
inline constexpr std::int32_t WS_NS_MODIFIED = 8;
inline constexpr std::int32_t WS_NS_CHECKEDOUT = 9;
inline constexpr std::int32_t WS_NS_REALLY_UNKNOWN = 10;

// The attribute kinds of view_ws_upd_wso_attrs, and the invalidation event.
inline constexpr std::uint32_t WS_ATTR_CKSUM = 0x1;
inline constexpr std::uint32_t WS_ATTR_MTIME = 0x2;
inline constexpr std::uint32_t WS_INVALIDATE_KEEP_MOD = 2;

inline constexpr const char* WS_KEEP_SUFFIX = ".keep";

// A loaded object as it is on disk: its status, then its checksum (0 until
// computed).
struct ws_wso_info_t {
    tbs_fstat_db_t fstat;
    std::uint32_t cksum;
};

// What the repository knows of the object; only the meta-type is read.
struct ws_obj_info_t {
    std::int32_t mtype;
};

// The words of a hijack reason mask, blank-separated (per-thread buffer).
const char* ws_is_mod_flags_to_str(std::uint32_t flags);

// Whether the loaded object at rel (relative to the root) is hijacked;
// *reason gets the reason flags.  info->cksum is computed when the server
// asks for a comparison.
tbs_status_t ws_is_modified_wso_ext(ws_handle h, int unused, const char* rel, ws_wso_info_t* info,
                                    const ws_obj_info_t* obj, int* modified,
                                    std::uint32_t* reason);
tbs_status_t ws_is_modified_wso(ws_handle h, int unused, const char* rel, ws_wso_info_t* info,
                                const ws_obj_info_t* obj, int* modified);
// For a symbolic link in a view that uses links, the link's target is
// judged in its place.
tbs_status_t ws_is_modified_wso_slink(ws_handle h, int is_link, const char* rel,
                                      ws_wso_info_t* info, const ws_obj_info_t* obj,
                                      const view_fhandle_t* fh, int* modified);

// Adjusts the view server's update record for the object at rel: hijacked
// files kept, renamed aside (under rel + ".keep", made unique) or
// overwritten by the load preferences; a new branch's version zero equal to
// the loaded version only gets its time; a hijacked file kept is forgotten
// by the server when it asks.
tbs_status_t ws_finish_wso_upd_eval(ws_handle h, const char* rel, ws_wso_info_t* info,
                                    view_ws_wso_upd_info_t* upd);

// Forgets that TOVIN_WS_SQUELCH_OBSERVER was read.
void ws_reset_observer_squelch_for_test();

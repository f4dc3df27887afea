// The snapshot-view workspace: handles and roots, and the per-user registry.
//
// A workspace is an ordinary directory tree whose top directory (the root)
// holds the marker file ".view.dat" naming the workspace and its view.  A
// pathname is mapped to its root by a search upwards (never across a mount
// point), helped by a process-wide root cache; a `ws_handle` carries the
// root, the identities read from the marker and, on demand, a connection to
// the view server.
//
// The registry ("$HOME/.tovin_svreg") lists the user's workspaces on this
// host, one "uuid root" line each.  Every change to it takes an exclusive
// flock on the file; a full rewrite goes through a temporary copy that is
// synced and renamed over it, so neither a crash nor a second process
// registering at the same time loses a line.
//
// One thread at a time: the caches assume it and change under raise inhibits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tbs/status.h"
#include "tbs/uuid.h"
#include "view/view_handle.h"

inline constexpr std::size_t WS_PNAME_SIZE = 1024;          // every pathname buffer
inline constexpr const char* WS_INFO_NAME = ".view.dat";    // the marker file
inline constexpr const char* WS_RGY_LEAF = ".tovin_svreg";  // the registry, in HOME
inline constexpr int WS_ROOT_CACHE_DEFAULT_LIFETIME = 3;    // seconds
inline constexpr int WS_ROOT_CACHE_MAX_LIFETIME = 3600;
inline constexpr int WS_RGY_INITIAL_ENTRIES = 20;
inline constexpr int WS_VIEW_TAG_SIZE = 256;

// Load preference flags.
inline constexpr std::uint32_t WS_PREF_SLINK_NFOLLOW = 0x1;
inline constexpr std::uint32_t WS_PREF_WALK_DIRONLY = 0x2;
inline constexpr std::uint32_t WS_PREF_WALK_NRECURSE = 0x4;
inline constexpr std::uint32_t WS_PREF_WSFILE_NVER_UPD = 0x8;
inline constexpr std::uint32_t WS_PREF_NO_UPD_COPY_ALIASES = 0x10;
inline constexpr std::uint32_t WS_PREF_WSFILE_UPD_MOD = 0x20;
inline constexpr std::uint32_t WS_PREF_WSFILE_NRENAME_MOD = 0x40;
inline constexpr std::uint32_t WS_PREF_WSFILE_NFTP_XPORT = 0x80;
inline constexpr std::uint32_t WS_PREF_WSFILE_MAX_NOUPD_MOD_CHK = 0x100;
inline constexpr std::uint32_t WS_PREF_WSFILE_MAX_UPD_MOD_CHK = 0x200;
inline constexpr std::uint32_t WS_PREF_WSFILE_EVAL_ONLY = 0x400;
inline constexpr std::uint32_t WS_PREF_SESS_FORCE_LOAD = 0x1000;
inline constexpr std::uint32_t WS_PREF_SET_CSPEC_NO_UPDATE = 0x2000;
inline constexpr std::uint32_t WS_PREF_DUMP_INFO = 0x4000;
inline constexpr std::uint32_t WS_PREF_AUTO_SCOPE_RULE_GEN = 0x8000;
inline constexpr std::uint32_t WS_PREF_SET_CSPEC_UNCHANGED = 0x10000;
inline constexpr std::uint32_t WS_PREF_APPEND_LOG = 0x20000;
inline constexpr std::uint32_t WS_PREF_AUTOCOMMIT_RULE_ONLY_CHANGES = 0x40000;
inline constexpr std::uint32_t WS_PREF_WALK_POSTORDER = 0x80000;
inline constexpr std::uint32_t WS_PREF_WSFILE_ALLOW_NON_LOADED_SCOPES = 0x100000;
inline constexpr std::uint32_t WS_PREF_CLTXT_PNAME_ONLY = 0x200000;
inline constexpr std::uint32_t WS_PREF_CLTXT_ONLY_IF_CHANGED = 0x400000;
inline constexpr std::uint32_t WS_PREF_CLTXT_WANTED = 0x800000;
inline constexpr std::uint32_t WS_PREF_WSFILE_NO_EXPAND_SCOPES = 0x1000000;
inline constexpr std::uint32_t WS_PREF_AUTOMATIC_RESUME_UPDATE = 0x2000000;
inline constexpr std::uint32_t WS_PREF_AUTOMATIC_FORCE_UPDATE = 0x4000000;
inline constexpr std::uint32_t WS_PREF_AUTOMATIC_UPDATE_AUTO_SCOPE = 0x8000000;
inline constexpr std::uint32_t WS_PREF_AUTOMATIC_SURGICAL_UPDATE = 0x10000000;
inline constexpr std::uint32_t WS_PREF_UPDATE_FOR_MKELEM = 0x20000000;

struct ws_cached_prop {
    int known;
    int value;
};

struct ws_handle_rec {
    char root[WS_PNAME_SIZE];  // without a trailing "/"
    view_handle vh;            // null until opened (or without a connection)
    tbs_uuid_t view_uuid;
    tbs_oid_t ws_oid;
    int client_makes_slinks;   // always 1
    int case_sensitive;        // always 1
    ws_cached_prop uses_slinks;
    ws_cached_prop text_mode;
    ws_cached_prop hijacked_mode;
    ws_cached_prop web_view;
    ws_cached_prop automatic;
    std::uint32_t load_prefs;
    void* load_observer;       // the context word of the observer
    char log_pname[WS_PNAME_SIZE];
    char** slink_stack;        // active-directory symbolic links (owned copies)
    int slink_depth;
    int slink_capacity;
};
using ws_handle = ws_handle_rec*;

// ---- Roots and handles --------------------------------------------------------------

void ws_enable_workspaces(int on);
int ws_workspaces_enabled();
const char* ws_get_info_name();

// 1 with the root when path lies in a workspace, else 0; *from_cache tells
// whether the root cache answered (may be null).
int ws_find_ws_root(const char* path, char* root, std::size_t root_size, int* from_cache);
int ws_find_ws_root_external(const char* path);

tbs_status_t ws_get_abs_pname(const char* path, char* out, std::size_t size);

tbs_status_t ws_get_handle(const char* path, int no_view_connection, ws_handle* out);
tbs_status_t ws_copy_handle(ws_handle h, int no_view_connection, ws_handle* out);
void ws_free_handle(ws_handle* h);

const tbs_uuid_t* ws_get_view_uuid(ws_handle h);
const tbs_oid_t* ws_get_ws_oid(ws_handle h);
const char* ws_get_pname(ws_handle h);
view_handle ws_get_view_handle(ws_handle h, int take);
tbs_status_t ws_open_view(const tbs_uuid_t* view_uuid, view_handle* out);
void ws_free_view_handle(view_handle vh);
// Nonzero with the status when the handle has no view handle and none opens.
int ws_ensure_view_handle(ws_handle h, tbs_status_t* st);

// The view properties, asked of the view server once per handle.
tbs_status_t ws_get_uses_slinks(ws_handle h, int* out);
tbs_status_t ws_get_hijacked_mode(ws_handle h, int* out);
tbs_status_t ws_get_is_web_view(ws_handle h, int* out);
tbs_status_t ws_get_text_mode(ws_handle h, int* out);

// Creates root (allow_existing: an existing directory is taken) and, with a
// view handle, its marker file; registers it.  `unused` is not read.
tbs_status_t ws_create(const char* root, view_handle vh, int allow_existing, int unused,
                       ws_handle* out);
tbs_status_t ws_destroy(const char* root);

void ws_set_load_preferences(ws_handle h, std::uint32_t bits, int set);
std::uint32_t ws_get_load_preferences(ws_handle h);
// The load preferences' words, as the trace of ws_set_load_preferences
// prints them: "ws prefs: <words>" or "default ws preferences set." for none.
void ws_print_prefs(ws_handle h);
void* ws_set_load_observer(ws_handle h, void* observer);
tbs_status_t ws_set_load_logfile(ws_handle h, const char* path);

// ---- The per-user registry ----------------------------------------------------------

struct ws_registered_list_t {
    int count;
    char** tags;        // owned strings or null
    tbs_uuid_t* uuids;  // null uuid when unknown
    char** roots;       // owned strings
};

tbs_status_t ws_register(const char* root);
tbs_status_t ws_register2(const char* root, int skip);
tbs_status_t ws_register_ngpath(const char* path, int kind);
tbs_status_t ws_register_int(const char* first, const char* path);
tbs_status_t ws_rgy_create_value(const char* first, const char* second);
tbs_status_t ws_unregister(const char* path);
tbs_status_t ws_quick_check(const char* path, int* found, std::size_t size, char* root);
tbs_status_t ws_is_in_ws(const char* path, int mode, int* in_ws, ws_handle* h,
                         std::size_t size, char* root);
tbs_status_t ws_is_ws_root(const char* dir, int* flag);
int ws_get_view_by_uuid(const tbs_uuid_t* uuid, std::size_t size, char* root,
                        std::size_t tag_size, char* tag);
tbs_status_t ws_get_registered_list(ws_registered_list_t* out);
void ws_free_registered_list(ws_registered_list_t* list);
tbs_status_t ws_make_canonical(const char* path, std::size_t size, char* out);

// ---- Objects on disk ----------------------------------------------------------------
//
// Every workspace pathname is resolved beneath the root (no "..", no link
// leading out of it); names that the view server hands over are checked
// first: a leaf never holds "/" and is never "." or "..", a directory never
// has a ".." component and is never absolute.

inline constexpr int WS_SLINK_STACK_INITIAL = 16;
inline constexpr const char* WS_LOADING_SUFFIX = ".loading";
inline constexpr const char* WS_UNLOADED_SUFFIX = ".unloaded";
inline constexpr const char* WS_RENAMED_SUFFIX = ".renamed";

// Update actions of the update record.
inline constexpr std::int32_t WS_UPD_NONE = 0;
inline constexpr std::int32_t WS_UPD_OVERWRITE = 1;
inline constexpr std::int32_t WS_UPD_RENAME = 2;
inline constexpr std::int32_t WS_UPD_SET_MTIME = 3;

// Remove actions.
inline constexpr int WS_REMOVE_NONE = 0;
inline constexpr int WS_REMOVE_RENAME = 1;
inline constexpr int WS_REMOVE_REMOVE = 2;
inline constexpr int WS_REMOVE_ALREADY = 3;

// The wso update flags this module reads.
inline constexpr std::uint32_t WS_WSO_NEED_CKSUM_ATTR_UPD = 0x10;
inline constexpr std::uint32_t WS_WSO_BVZ_SELECTED = 0x80;

struct view_ws_wso_upd_info_t;

// 0 for a name a directory may hold; 1072 with an error naming it else.
tbs_status_t ws_check_leaf(const char* leaf);
// 0 for a relative directory pathname without ".." components.
tbs_status_t ws_check_rel_dir(const char* dir);

// Makes the directories of a root-relative directory pathname, each beneath
// the root.  In a view whose links are reproduced in the workspace, each
// component is looked up in the view and its links made too.
tbs_status_t ws_mk_wso_path(ws_handle h, const char* rel_dir);

// The CRC (zlib's crc32) of a file's bytes; 0 or the errno.
int fileutl_crc(const char* path, std::uint32_t* crc);
tbs_status_t ws_compute_abs_wso_cksum(ws_handle h, const char* path, std::uint32_t* out);
tbs_status_t ws_compute_wso_cksum(const char* root, const char* rel, std::uint32_t* out);

tbs_status_t ws_wso_set_mtime(const char* path, std::int64_t time);
tbs_status_t ws_wso_set_readonly(const char* path);
tbs_status_t ws_wso_check_loaded_size(ws_handle h, const char* path, std::int64_t expected);
const char* ws_remove_wso_action_to_str(int action);

// rel is relative to the root; its directory must exist.  The contents come
// from the cleartext pathname, else the record's canonical pathname (a
// relative one taken beneath the replica's storage; else alt_source with
// BVZ_SELECTED); they are written to a ".loading" file
// beside the target and renamed over it only once complete.
tbs_status_t ws_add_wso_file(ws_handle h, const char* rel, const view_ws_wso_upd_info_t* upd,
                             const char* cltxt, const char* alt_source, std::uint32_t* cksum);
tbs_status_t ws_add_wso_dir(ws_handle h, const char* rel, const view_ws_wso_upd_info_t* upd,
                            std::uint32_t current_kind);
tbs_status_t ws_add_wso_slink(ws_handle h, const char* rel, const view_ws_wso_upd_info_t* upd);
tbs_status_t ws_rename_wso(const char* root, const char* src_dir, const char* src_leaf,
                           const char* dst_dir, const char* dst_leaf);
tbs_status_t ws_remove_wso(const char* root, const char* rel, int action, std::size_t size,
                           char* renamed);

void ws_push_active_dir_slink(ws_handle h, const char* path);
tbs_status_t ws_pop_active_dir_slink(ws_handle h);
void ws_reset_active_dir_slinks(ws_handle h);
// 1 when the directory a link points to (target, a global pathname) equals or
// contains the link's own pathname or any on the active-directory stack.
int ws_slink_is_cycle(ws_handle h, const char* link_path, const char* target);

// ---- For tests and benchmarks -------------------------------------------------------

// Called with every pathname the root search probes or the cache validates.
void ws_set_probe_hook_for_test(void (*hook)(const char* path));
// The module's clock in microseconds (null: the time of day).
void ws_set_clock_for_test(std::int64_t (*now_usec)());
// Forgets the root and identity caches, the lifetime read and the registry
// pathname worked out, as in a new process.
void ws_reset_caches_for_test();

// More of the workspace handle and of its objects: handles for a view
// handle, the web-view constraint, the automatic-view property; directory
// paths reproducing the view's links, symbolic links to directories, and
// the look-ups that turn workspace pathnames and repository identities into
// view objects, global pathnames and identification strings (the latter
// asked of the repository library).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tbs/status.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "view/view_handle.h"
#include "view/view_ns_proto.h"
#include "view/view_proto.h"
#include "view/view_ws.h"

// The name state a snapshot lookup hands back silently with 1063.
inline constexpr std::uint32_t WS_NAME_STATE_SILENT_EACCES = 0x100000;


// ---- Handles for a view handle ------------------------------------------------------

// A workspace this process opened before, for a view handle of its snapshot
// view (the view handle is duplicated for it).
tbs_status_t ws_get_handle_by_viewh(view_handle vh, ws_handle* out);
tbs_status_t ws_get_handle_by_viewh_silent(view_handle vh, ws_handle* out);

// 0 unless the handle's view is a web view and web views are refused here.
tbs_status_t ws_check_web_view_constraint(ws_handle h);
// The view is an automatic view; *out is left as the caller set it unless
// the view server answers.  Returns 0 in every case.
tbs_status_t ws_get_is_automatic_view(ws_handle h, int* out);

// ---- Objects and their look-ups ------------------------------------------------------

// 0 for the meta-types a workspace loads (3, 6, 7, 8), else 1001.
tbs_status_t ws_check_obj_mtype_for_load(ws_handle h, const char* path, std::int32_t mtype);

// The object's file status on disk (beneath the root); *absent set for a
// missing object and for every object of a web view.
tbs_status_t ws_get_wso_info(ws_handle h, const char* rel, int* absent, tbs_fstat_db_t* fstat);

// A root-relative pathname looked up in the view: a directory's handle
// with the pathname as directory and an empty leaf, else the parent
// directory ("." when none) and the leaf.
tbs_status_t ws_pname_to_dir_item_ext(ws_handle h, const char* rel, view_fhandle_t* fh,
                                      std::uint32_t* state, std::size_t dir_size, char* dir,
                                      std::size_t leaf_size, char* leaf);
tbs_status_t ws_pname_to_dir_item(ws_handle h, const char* rel, view_fhandle_t* fh,
                                  std::size_t dir_size, char* dir, std::size_t leaf_size,
                                  char* leaf);
// The repository root in the view of a relative scope pathname.
tbs_status_t ws_qib_root_from_scope_pname(ws_handle h, const char* rel, tbs_uuid_t* replica,
                                          view_fhandle_t* root);

// An object's identification string (empty for a null oid).
tbs_status_t ws_get_idstr(const tbs_uuid_t* replica, const tbs_oid_t* oid, std::size_t size,
                          char* out);
// The global pathname of a loaded object: the repository's tag and the
// object's pathname in it; with vx the version-extended form.
tbs_status_t ws_gpath(ws_handle h, const view_fhandle_t* fh, int vx, std::size_t size, char* out);

// A symbolic link met while loading, resolved in the view.
struct ws_slink_res_t {
    int isa_slink;   // the link names nothing in the view: loaded as a link
    int is_dir;      // its target is a directory version
    int is_cycle;    // the target holds the link or a link being walked
    view_fhandle_t fh;
    view_vstat_t vstat;
    char target[WS_PNAME_SIZE];  // the target's global pathname (or the link text)
};
// dir_fh and dir_gpath: the link's directory in the view and its global
// pathname; name: the link's name there.
tbs_status_t ws_resolve_slink(ws_handle h, const tbs_uuid_t* replica, const view_fhandle_t* dir_fh,
                              const char* dir_gpath, const char* name, ws_slink_res_t* out);

// ---- For tests -------------------------------------------------------------------

struct ws_qib_hooks {
    // The meta-type of the object oid in the replica's repository.
    tbs_status_t (*obj_mtype)(const tbs_uuid_t* replica, const tbs_oid_t* oid,
                              std::int32_t* mtype);
    // The version id string of the version (or directory or derived-object
    // version) oid.
    tbs_status_t (*ver_idstr)(const tbs_uuid_t* replica, const tbs_oid_t* oid, std::size_t size,
                              char* out);
    // The display text of a meta-type (null: unknown).
    const char* (*mtype_to_str)(std::int32_t mtype);
};
// The repository calls of ws_get_idstr (null: the repository library's).
void ws_set_qib_for_test(const ws_qib_hooks* hooks);

// Pathnames in views resolved in user space, where no versioning file
// system resolves them in the kernel.
//
// A pathname is walked one component at a time through the view server's
// lookups (with the client name cache), following symbolic links inside
// the view and crossing from one repository into the next where ".." leaves
// a repository's root.  In a snapshot view the walk starts from the
// workspace on disk, and a file the view does not know is answered as
// view-private.  The workspaces this process opened are remembered by view
// uuid (the saved-workspace list).
//
// The walk asks the repository library which repository holds a pathname
// (at a crossing and for a snapshot lookup) and, for a name the view hides,
// which element the repository catalogs under it.
//
// One thread at a time: the saved-workspace list changes with raises held
// back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tbs/status.h"
#include "tbs/uuid.h"
#include "view/view_handle.h"
#include "view/view_ns_proto.h"
#include "view/view_proto.h"
#include "view/view_ws.h"

// Components walked in one lookup, link expansions included; repositories
// walked in one lookup.
inline constexpr int VIEW_LOOKUP_MAX_COMPONENTS = 100;
inline constexpr int VIEW_LOOKUP_MAX_QIBS = 20;
inline constexpr std::size_t VIEW_LOOKUP_PNAME_SIZE = 1024;
// The flags of the build session a lookup may run in.
inline constexpr std::uint32_t VIEW_LOOKUP_BLD_SESSION_FLAGS = 6;

// Object kinds of the view stat that the walk tells apart.
inline constexpr std::int32_t VIEW_KIND_DIR_VERSION = 3;
inline constexpr std::int32_t VIEW_KIND_DO_VERSION = 6;
inline constexpr std::int32_t VIEW_KIND_SLINK = 7;
inline constexpr std::int32_t VIEW_KIND_VERSION = 8;
inline constexpr std::int32_t VIEW_KIND_VIEW_PVT = 19;

// The name state bit of a name the repository has and the view does not
// select.
inline constexpr std::uint32_t VIEW_NAME_NOT_SELECTED = 0x20;

// The version oid of a view-private answer: 8612bfd0423d11d0b75effffffffffff.
extern const tbs_oid_t WS_OID_WS_PVT;

// What a walk reports besides the object (view_lookup_pn's flags).
inline constexpr std::uint32_t VIEW_LPN_FH_BIT0 = 0x1;      // bit 0 of the handle's second word
inline constexpr std::uint32_t VIEW_LPN_QIB_ROOT = 0x2;     // the object is the repository root
inline constexpr std::uint32_t VIEW_LPN_FOLLOWED = 0x4;     // the last component was a link followed
inline constexpr std::uint32_t VIEW_LPN_VIEW_PVT = 0x8;     // answered as view-private (snapshot)

// The snapshot lookup's flags.
inline constexpr std::uint32_t WS_LOOKUP_FOLLOW = 0x1;      // follow a final symbolic link
inline constexpr std::uint32_t WS_LOOKUP_VIEW_ONLY = 0x2;   // view objects only: no view-private

// ---- Walks in a view ---------------------------------------------------------------

// The outputs of a walk; any pointer may be null.
struct view_lookup_out_t {
    view_fhandle_t* fh;
    view_vstat_t* vstat;
    tbs_uuid_t* replica;        // the repository the walk ended in
    std::uint32_t* flags;       // VIEW_LPN_*
    // The extended outputs, asked of the last component when any is given.
    view_name_state_t* state;
    tbs_oid_t* oid;
    std::uint32_t name_size;
    char* name;                 // the name the server gives the last component
    // The pathname walked, links followed, below the root of the repository
    // the walk ended in (or below the start, when it never left it).
    std::size_t real_size;
    char* real;
};

// Walks pname from the directory start inside the repository whose root in
// the view is qib_root and whose replica is replica, across repositories.
tbs_status_t view_lookup_pn(view_handle h, const tbs_uuid_t* replica,
                            const view_fhandle_t* qib_root, const view_fhandle_t* start,
                            const char* pname, int follow, view_fhandle_t* fh,
                            view_vstat_t* vstat, tbs_uuid_t* replica_out, std::uint32_t* flags);
tbs_status_t view_lookup_pn_ext(view_handle h, const tbs_uuid_t* replica,
                                const view_fhandle_t* qib_root, const view_fhandle_t* start,
                                const char* pname, int follow, const view_lookup_out_t* out);

// The mount pathname (tag) of a repository from the registry, and the
// repository's root in the view.
tbs_status_t view_qib_tag_of_replica(const tbs_uuid_t* replica, std::size_t size, char* tag);
tbs_status_t view_qib_root_of_replica(view_handle h, const tbs_uuid_t* replica,
                                      view_fhandle_t* fh, view_vstat_t* vstat);

// ---- The saved-workspace list ------------------------------------------------------

void ws_save_view(ws_handle h);
// 1002 when the view was not saved; 1084 when the root does not fit size.
tbs_status_t ws_get_pname_by_view_uuid(const tbs_uuid_t* view_uuid, std::size_t size, char* root,
                                       tbs_oid_t* ws_oid);

// ---- Pathnames in snapshot views ---------------------------------------------------

// The workspace holding path, opened (open_flags 1: without a view
// connection) with the view's registry answers copied into the buffers
// given (any may be null) and the part of path below the root in rem.
tbs_status_t ws_get_view_ext(const char* path, int open_flags, ws_handle* out,
                             std::size_t tag_size, char* tag, std::size_t host_size, char* host,
                             std::size_t gpath_size, char* gpath, std::size_t lpath_size,
                             char* lpath, std::size_t rem_size, char* rem);
tbs_status_t ws_get_view(const char* path, tbs_uuid_t* view_uuid, std::size_t tag_size,
                         char* tag, std::size_t host_size, char* host, std::size_t gpath_size,
                         char* gpath, std::size_t lpath_size, char* lpath, std::size_t rem_size,
                         char* rem);

// rel is relative to the workspace root; flags WS_LOOKUP_*.
tbs_status_t ws_lookup_pn(ws_handle h, const char* rel, std::uint32_t flags, view_fhandle_t* fh,
                          view_vstat_t* vstat, tbs_uuid_t* replica, std::uint32_t* out_flags);
tbs_status_t ws_lookup_pn_ext(ws_handle h, const char* rel, std::uint32_t flags,
                              const view_lookup_out_t* out);
// The same with the object's real pathname in the workspace (links
// followed; for a view-private answer, the pathname given).
tbs_status_t ws_lookup_pn_realpath(ws_handle h, const char* rel, std::uint32_t flags,
                                   const view_lookup_out_t* out, std::size_t size, char* real);
tbs_status_t ws_lookup_realpath(ws_handle h, const char* rel, int follow, std::size_t size,
                                char* real);
// With bld_session nonzero the lookup runs in a build session of its own.
tbs_status_t ws_lookup_ext(ws_handle h, const char* rel, std::uint32_t flags, int bld_session,
                           const view_lookup_out_t* out);
// An absolute pathname in a snapshot view: its workspace opened for the
// lookup and closed; *vh_out (when given) a second reference to the view
// handle, released by the caller.  1003 for the workspace root itself.
tbs_status_t view_ws_lookup_pn(const char* path, int follow, view_handle* vh_out,
                               view_fhandle_t* fh, view_vstat_t* vstat, tbs_uuid_t* replica,
                               tbs_uuid_t* view_uuid);

// ---- For tests -------------------------------------------------------------------

// The view server's readlink, replica root and getattr the walk asks and
// the registry's repository tags (null: the view client's own calls).
using view_teskless_readlink_fn = tbs_status_t (*)(view_handle, const view_fhandle_t*,
                                                   std::uint32_t, char*, std::uint32_t*);
using view_teskless_root_fn = tbs_status_t (*)(view_handle, const tbs_uuid_t*, view_fhandle_t*,
                                               view_vstat_t*);
using view_teskless_tag_fn = tbs_status_t (*)(const tbs_uuid_t*, std::size_t, char*);
using view_teskless_getattr_fn = tbs_status_t (*)(view_handle, const view_fhandle_t*,
                                                  view_vstat_t*);
void view_teskless_set_server_for_test(view_teskless_readlink_fn readlink,
                                       view_teskless_root_fn root, view_teskless_tag_fn tag,
                                       view_teskless_getattr_fn getattr);
// Forgets the saved workspaces.
void ws_teskless_reset_for_test();
// The repository calls the walk makes (null: the repository library's):
// the repository holding a pathname and the rest below its mount pathname
// (as qib_utl_lookup_qib_prefix), and for a name the view does not select
// the oid of the element the directory version dir_oid catalogs under it.
using view_teskless_prefix_fn = tbs_status_t (*)(const char* pname, tbs_uuid_t* replica,
                                                 int host_size, char* host, int local_size,
                                                 char* local_path, int global_size,
                                                 char* global_path, int rem_size,
                                                 char* remainder);
using view_teskless_hidden_fn = tbs_status_t (*)(const tbs_uuid_t* replica,
                                                 const tbs_oid_t* dir_oid, const char* name,
                                                 tbs_oid_t* oid);
void view_teskless_set_qib_for_test(view_teskless_prefix_fn prefix,
                                    view_teskless_hidden_fn hidden);

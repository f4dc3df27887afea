// View tags: the registered names of views.  A tag's entry lives in the
// registry's "view_tag" database (keyed by "-tag"), with the view's server
// host, global path, region, uuid and, when one is assigned, an export id
// that is unique among the tags of one server host.  Activating a tag
// registers it with the versioning file system so that the view appears
// under the view root.
//
// Export ids are 1 .. VIEW_EXPORT_ID_MAX; an entry is added again, with
// a fresh registry stamp, while the registry changes under it, at most
// VIEW_TAG_ADD_ATTEMPTS times in all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tbs/types.h"
#include "tbs/uuid.h"
#include "view/view_proto.h"

inline constexpr int VIEW_EXPORT_ID_MAX = 4095;
inline constexpr int VIEW_TAG_ADD_ATTEMPTS = 10;
inline constexpr int VIEW_TAG_CURSOR_BATCH = 50;  // entries asked per registry call
inline constexpr std::int32_t VIEW_KIND_DERIVED_OBJECT = 26;
inline constexpr unsigned long VIEW_NSHAREABLE_DO_MIN = 0x80000000ul;

// Creates the tag's registry entry.  region null: the default region; a
// null (or absent) uuid is read from the storage's ".view".  With replace
// an existing entry of the tag is deactivated and removed first (else
// 1067); with assign_exid an export id is chosen (the tag's own kept).
tbs_status_t view_create_view_tag_uuid(const char* tag, const char* stg, const char* comment,
                                       const char* host, const char* global_path,
                                       const char* region, const char* rgy_host, int replace,
                                       int option, int assign_exid, const tbs_uuid_t* uuid);
tbs_status_t view_create_view_tag(const char* tag, const char* stg, const char* comment,
                                  const char* host, const char* global_path, const char* region,
                                  const char* rgy_host, int replace, int option, int assign_exid);
// Deactivates the tag and removes its entry (also when tesk does not know
// it or is absent).
tbs_status_t view_rm_view_tag(const char* tag, const char* region, const char* rgy_host,
                              int option);
// The tag's global path (default region).
tbs_status_t view_tag_get_path(const char* tag, int size, char* buf);
// The tag's entry: uuid, host, the view object's host path, the global path
// picked for this host and the local path picked from it; null buffers
// (or a null uuid) are skipped.  1002 when there is no entry.
tbs_status_t view_rgy_getinfo_ex(const char* tag, const char* region, const char* rgy_host,
                                 tbs_uuid_t* uuid, int host_size, char* host, int host_path_size,
                                 char* host_path, int global_size, char* global, int local_size,
                                 char* local);
// Activation in tesk; a snapshot view is refused (1001, message 171) by
// the first, reported through *snapshot (1001, nothing printed) by the
// second.
tbs_status_t view_register_view_tag(const char* tag, int option);
tbs_status_t view_register_view_tag_ws(const char* tag, int option, int* snapshot);
// 1 when the tag's directory under the view root exists.
int view_is_active(const char* tag);

// Non-shareable derived objects: 1 with the base name copied out when the
// name is an extended derived-object name whose number is at or above
// VIEW_NSHAREABLE_DO_MIN.
int view_looks_like_nshareable_do_ext_name(const char* name, std::size_t size, char* out);
// 1 when attrs is a derived object whose object number is the name's.
int view_nshareable_do_ext_name_is_this_file(const char* name, const view_vstat_t* attrs);

struct qibinfo;
// The pathname of a derived object, resolved through its repository: a
// plain name must name a derived object (its own status, links not
// followed); an extended non-shareable name must name, by its base, the
// derived object of its number (links followed when follow is set).  The
// answer (the name or its base) is copied into out; the repository's
// handle goes to *qibh and the status to *attrs when they are given.
// 1002 when the object is not such a derived object; 1001 (message 45)
// when out is too small.
tbs_status_t view_resolve_nshareable_do(const char* name, int follow, std::size_t size, char* out,
                                        qibinfo** qibh, view_vstat_t* attrs);

// The view of a real qib: the qib named in the storage's "lorvex_qib" (its
// storage path on the first line; on the second, if any, the oid of the
// directory element that is the view's root, else the qib's root directory
// element), opened in this process through the
// repository library's public entries and read as the view's selection
// rule picks versions.
//
// File handles (uuid, five words):
//   the view's root      the view's uuid, every word 0
//   an object            the view's uuid, word 0 the element (or symbolic
//                        link), word 1 the version selected for it (0 for a
//                        link), word 2 LORVEX_FH_MAGIC, words 3 and 4 zero
// An object's pathname is not in its handle: it is found again from the
// qib (path_of), so that a restarted server takes the handles it gave out.
// A handle of another view, of another magic, of an object gone or of a
// version no longer the selected one is stale (1087).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ks/rpc_svc.h"
#include "tbs/types.h"
#include "view/view_proto.h"

struct qibinfo;

namespace lorvex {

inline constexpr std::uint32_t LORVEX_FH_MAGIC = 0x6c760001;
// What one listing reply takes at most, whatever the caller asks.
inline constexpr std::uint32_t LORVEX_LISTING_MAX = 8744;
// Pathname components a lookup walks at most.
inline constexpr int LORVEX_PATH_DEPTH_MAX = 128;
// Unvisited objects one reply carries at most (the workspace asks for 64).
inline constexpr std::uint32_t LORVEX_UNVISITED_MAX = 64;
// Entries of a loaded directory one reply carries at most.
inline constexpr std::uint32_t LORVEX_FRZ_READDIR_MAX = 64;

// The qib's storage path from "lorvex_qib", empty when the view has none.
std::string qib_stg_path();
// The open qib (opened at the first call); null with *st set on failure.
qibinfo* the_qib(tbs_status_t* st);

// The version the view selects for the element at the pathname (relative to
// the view's root, empty for the root): see select.cpp.  1014 when the
// rule selects none; 1025 when the specification does not compile.
tbs_status_t select_version_at(qibinfo* qibh, tbs_dbid_t elem, const std::string& path,
                               tbs_dbid_t* ver);
// The object's pathname below the root directory element, found upward
// through the directories that catalog it in their selected versions; 1087
// when none does.
tbs_status_t path_of(qibinfo* qibh, tbs_dbid_t root, tbs_dbid_t obj, int depth,
                     std::string* path);

// The object the name denotes in the view's directory: its handle and view
// stat (the view stat's file status is the selected version's).
tbs_status_t lookup_in(const view_fhandle_t& dir, const char* name, view_fhandle_t* fh,
                       view_vstat_t* vstat);

// A pathname below the place it is taken from: relative, without "..".
bool path_below(const char* pname);
// A name a load record is kept under: one component, not empty, neither
// "." nor "..".
bool leaf_name(const char* name);

// The text of the symbolic link the file handle names (1072 for what is
// no link).
tbs_status_t link_text_of(const view_fhandle_t& fh, std::string* text);

// The full pathname a file's cleartext is fetched from, built in the qib's
// cleartext pool when missing; empty for a version without data and for
// what is no file.
tbs_status_t cltxt_path_of(const view_fhandle_t& fh, std::string* path);

// The object a file handle of this view names: its pathname below the
// view's root, its file-status kind and its view stat (each may be null).
tbs_status_t object_at(const view_fhandle_t& fh, std::string* path, std::uint32_t* kind,
                       view_vstat_t* vstat);

// The object whose oid is given (an element or a symbolic link that a
// directory of the view catalogs), asked against a directory of this view:
// its handle and view stat; 1052 (not in the view) for another oid.
tbs_status_t object_of_oid(const view_fhandle_t& dir, const tbs_oid_t& oid, view_fhandle_t* fh,
                           view_vstat_t* vstat);

// The load rules of the view's specification, their pathnames in order
// (none without a specification); 1025 when it does not compile.
tbs_status_t load_rules(std::vector<std::string>* pnames);
// A digest of the specification's text ("none" without one), so that an
// update can tell whether the specification changed since.
std::string spec_digest();

// The freeze-state procedures; false for a procedure they do not take, or
// when the view has no qib.
bool serve_frz(std::uint32_t proc, ks_svcxprt* xprt);

// The snapshot-view load and freeze-state procedures; false for a
// procedure they do not take, or when the view has no qib.
bool serve_ws(std::uint32_t proc, ks_svcxprt* xprt);

// The namespace procedures on the qib's view; false for a procedure they do
// not take, or when the view has no qib.
bool serve_ns(std::uint32_t proc, ks_svcxprt* xprt);

}  // namespace lorvex

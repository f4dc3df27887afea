// Version maps: what a label type means through its place in the type
// hierarchy.
//
// A version map is a label type with a supertype: the version it selects
// for an element is the one that carries its label, else (one step only)
// the one that carries its supertype's label, unless that supertype is the
// well-known label type 75.
//
// The frame is that of qib/branch.h, in "qib/vermap".
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"

inline constexpr const char* VERMAP_SUBSYS = "qib/vermap";

// Hyperlinks of well-known type 69 read to decide a removal.
inline constexpr int VERMAP_REMOVE_HLINK_BATCH = 10;

// 1 when the label type has a supertype.
tbs_status_t vermap_is_vermap(qibinfo* qibh, tbs_dbid_t lbtype, int* flag);
// The supertype, 0 when it has none.
tbs_status_t vermap_get_info(qibinfo* qibh, tbs_dbid_t lbtype, tbs_dbid_t* supertype);
// The version the map selects for the element; 1002 when none.  *ver is
// written only when found.
tbs_status_t vermap_lookup_ver(qibinfo* qibh, tbs_dbid_t lbtype, tbs_dbid_t elem,
                               tbs_dbid_t* ver);
// 1 when no hyperlink of well-known type 69 arrives at the label type.
tbs_status_t vermap_ok_to_remove_lbtype(qibinfo* qibh, tbs_dbid_t lbtype, int* flag);

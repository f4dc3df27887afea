// Inherited hyperlinks and the merge test: two searches that walk the
// version tree and read hyperlink arrows on the way.
//
// Inherited hyperlinks of a version: the arrows (from and to) of the
// version and of its predecessors down to a stop version or the root, each
// with the version it was found on and its distance in predecessor steps.
// With the nearest-only flag and no type, each hyperlink type is reported
// from the nearest version that carries one (all its arrows of that type
// there); with the flag and a type, the search stops at the nearest version
// carrying arrows of that type.  The list is built by putting each new node
// in front: the oldest version's last arrow comes first.
//
// Merge test: whether the latest version of branch B has been merged into
// target branch T, through a merge-type arrow from that version to a
// version on T, or because T grew out of that very version.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct db_handle;

// Arrows per read of the inherited search and of the merge test.
inline constexpr int DB_INHERIT_BATCH = 64;
inline constexpr int DB_MERGE_BATCH = 16;

// A node of the inherited-hyperlink list (heap blocks, one per node).
struct db_inherited_hlink_t {
    tbs_dbid_t version;  // where the arrow was found
    tbs_dbid_t hltype;
    tbs_oid_t hlink;
    std::int32_t depth;  // predecessor steps from the starting version
    db_inherited_hlink_t* next;
};

// stop: 0 none; hltype: 0 any.  Null when nothing was found.  Release with
// db__hlink_free_inherited_hlinks.
DB_DECLARE_BUILDS(db_inherited_hlink_t*, db__hlink_get_inherited_hlinks,
                  (db_handle * h, tbs_dbid_t version, tbs_dbid_t stop, tbs_dbid_t hltype,
                   int nearest_only))
// Frees every node; the head becomes null.
DB_DECLARE_BUILDS(void, db__hlink_free_inherited_hlinks,
                  (db_handle * h, db_inherited_hlink_t** head))
// 1 when the latest version of the branch is merged into the target, else
// 0; *arrow is the chosen merge arrow, 0 when the answer comes from the
// tree itself (or is 0).
DB_DECLARE_BUILDS(int, db__hlink_find_merge,
                  (db_handle * h, tbs_dbid_t merge_type, tbs_dbid_t branch, tbs_dbid_t target,
                   tbs_dbid_t* arrow))

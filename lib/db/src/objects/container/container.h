// Containers: one record per container pathname of a storage pool, on
// which every version and shared derived object that keeps its data there
// holds one reference.  The record and its pathname string go when the
// last reference is dropped; a record that never had a reference stays.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "strings/str/str.h"
#include "tbs/types.h"

struct db_handle;

// True when a container pathname stays under the pools: not empty, not
// absolute, no ".." component.  Pathnames are kept relative to the pools so
// that a dump names the same file on the host that loads it; the load refuses
// any other as a name this database never gave, so the calls that store one
// refuse it too (an export must load again).
bool db__container_pname_is_pool_relative(const char* pname);

// A new record for the pathname with no reference (no look-up is made first).
DB_DECLARE_BUILDS(tbs_dbid_t, db__container_store_container, (db_handle * h, const char* pname))
// The pathname's string id.
DB_DECLARE_BUILDS(db_strid_t, db__container_get_pname, (db_handle * h, tbs_dbid_t container))
DB_DECLARE_BUILDS(void, db__container_update_pname,
                  (db_handle * h, tbs_dbid_t container, const char* pname))
// The container of a pathname, 0 when none.
DB_DECLARE_BUILDS(tbs_dbid_t, db__container_lookup_container, (db_handle * h, const char* pname))
DB_DECLARE_BUILDS(void, db__container_add_ref, (db_handle * h, tbs_dbid_t container))
// At 0 the record and its pathname string are deleted; below 0 is an
// internal error.
DB_DECLARE_BUILDS(void, db__container_drop_ref, (db_handle * h, tbs_dbid_t container))

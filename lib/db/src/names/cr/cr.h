// Configuration records: what a build step did, stored opaquely as its
// compressed form in the strings file (or, instead of data, the view it
// belongs to), with what the database must search and count beside it:
// the oids of the derived objects it produced (member records of its
// member set), the configuration records it refers to (sub-records), two
// shopping hashes and the dependency hashes, a creation time and a
// reference count.
//
// References come from derived-object records, from other configuration
// records (as sub-records) and from operation-log entries.  A record is
// unreferenced (count 0, in the stranded set, with its creation time) from
// its creation until its first reference; dropping its last reference
// strands it: its members go, its hashes and time are cleared, it joins the
// stranded set again, and it can no longer be read or referenced ("Bad
// config-rec" and a failed call).  Stranded records are deleted at once by
// the deletion of stranded records, unreferenced ones when older than the
// age asked; the removal by view deletes a view's records in any state.
//
// Broken invariants of the callers are internal errors.  Everything runs in
// the caller's transaction on lock area 1.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "strings/str/str.h"
#include "tbs/cr.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

// Records deleted per call of the removal by view.
inline constexpr int DB_CR_REMOVE_BATCH = 32;

// DB_OK and the new record's dbid, or DB_HAS_CONFIG_REC (dbid 0, nothing
// written) when one of the oids belongs to a configuration record already.
// At least one oid; view and data are not both given.
DB_DECLARE_BUILDS(int, db__cr_create_cr,
                  (db_handle * h, tbs_dbid_t view, std::int32_t ctime,
                   const tbs_cr_compressed_t* data, int noids, const tbs_oid_t* oids, int nsubs,
                   const tbs_dbid_t* subs, std::uint32_t hash1, std::uint32_t hash2, int ndeps,
                   const tbs_cr_dep_hash_t* deps, tbs_dbid_t* dbid))
// One more derived object of the record (its oid has none yet).
DB_DECLARE_BUILDS(void, db__cr_add_do, (db_handle * h, tbs_dbid_t cr, const tbs_oid_t* oid))
// Exactly one of view and data: the record's data or view becomes that.
DB_DECLARE_BUILDS(void, db__cr_set_cr_data,
                  (db_handle * h, tbs_dbid_t cr, tbs_dbid_t view, const tbs_cr_compressed_t* data))
// Every output may be null; arrays come with their numbers or not at all.
// Released with db__cr_free_cr.
DB_DECLARE_BUILDS(void, db__cr_get_cr,
                  (db_handle * h, tbs_dbid_t cr, tbs_dbid_t* view, tbs_cr_compressed_t** data,
                   tbs_oid_t** oids, int* noids, tbs_dbid_t** subs, int* nsubs,
                   std::uint32_t* hash1, std::uint32_t* hash2, tbs_cr_dep_hash_t** deps,
                   int* ndeps))
void db__cr_free_cr_80(tbs_cr_compressed_t* data, tbs_oid_t* oids, tbs_dbid_t* subs,
                       tbs_cr_dep_hash_t* deps);
void db__cr_free_cr_54(tbs_cr_compressed_t* data, tbs_oid_t* oids, tbs_dbid_t* subs,
                       tbs_cr_dep_hash_t* deps);
// The configuration record of the oid, 0 when none.
DB_DECLARE_BUILDS(tbs_dbid_t, db__cr_find_do_cr, (db_handle * h, const tbs_oid_t* oid))
// The same for each oid, into out in order; *counter goes up by one per oid.
DB_DECLARE_BUILDS(int, db__cr_find_dos_crs,
                  (db_handle * h, int noids, const tbs_oid_t* const* oids, tbs_dbid_t* out,
                   int* counter))
// The shopping hashes, the dependency-hash string (not a copy) and its
// number of entries.
DB_DECLARE_BUILDS(void, db__cr_get_shopping_info,
                  (db_handle * h, tbs_dbid_t cr, std::uint32_t* hash1, std::uint32_t* hash2,
                   db_strid_t* deps, int* ndeps))
DB_DECLARE_BUILDS(void, db__cr_add_ref, (db_handle * h, tbs_dbid_t cr))
DB_DECLARE_BUILDS(void, db__cr_drop_ref, (db_handle * h, tbs_dbid_t cr))
// Deletes up to max stranded records (and unreferenced ones at least age
// seconds old when age > 0; of the view only when view is not 0), dropping
// their references on their sub-records; *left: the members of the
// stranded set afterwards.
DB_DECLARE_BUILDS(void, db__cr_delete_stranded_crs,
                  (db_handle * h, tbs_dbid_t view, std::int32_t age, int max, int* deleted,
                   int* left))
// Deletes the view's records, 32 per call, whatever their reference count;
// the cursor is null once none is left.
DB_DECLARE_BUILDS(void, db__cr_remove_by_view,
                  (db_handle * h, tbs_dbid_t view, db_cursor** cursor, int* deleted))

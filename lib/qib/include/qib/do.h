// Derived objects: their information and names, id strings and the path
// names that carry them, where their data lives, their configuration
// records, the scans that find them by where they are catalogued, and the
// per-view link counts kept in lock area 2.
#pragma once

#include <cstdint>

#include "ks/stg.h"
#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/cr.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

inline constexpr const char* DO_SUBSYS = "qib/do";

// Length of the id-string and path buffers the module works in.
inline constexpr int DO_TEXT_SIZE = 1024;
// Derived objects per configuration-record look-up transaction.
inline constexpr int DO_CRH_BATCH = 50;
// Derived objects read per junk-directory pass.
inline constexpr int DO_JUNK_BATCH = 64;
// Largest change of one link-count update: each unit is a database step
// inside one area-2 transaction, so a client's change is bounded before
// it can hold the area for hours.
inline constexpr std::int32_t DO_LC_CHANGE_MAX = 65536;

// ---- Information ------------------------------------------------------------------

// Any out may be null; the three name outs come together or not at all
// (else 1001 before any transaction).  Area STG_AREA_HEAP hands out the
// database's arrays (release them with do_free_name_info); another area
// gets copies.  The has-data flag of a derived object whose data lives in a
// view reads its link count in lock area 2, so a caller holding a
// transaction cannot ask for it there (1001).
tbs_status_t do_get_info(qibinfo* qibh, tbs_dbid_t dobj, stg_area area, tbs_dbid_t** dirs,
                         char*** names, int* count, tbs_oid_t* oid, tbs_dbid_t* crh, int* kind,
                         int* has_data, tbs_dbid_t* pool);
tbs_status_t do_get_names(qibinfo* qibh, tbs_dbid_t dobj, stg_area area, tbs_dbid_t** dirs,
                          char*** names, int* count);
// Both arrays given, or both null with count 0; a derived object without
// names may hand out count 0 with its arrays, which are released too.
tbs_status_t do_free_name_info(qibinfo* qibh, tbs_dbid_t* dirs, char** names, int count);
// The id string "<date-time token>.<dbid>"; 1084 when it does not fit.
tbs_status_t do_get_idstr(qibinfo* qibh, tbs_dbid_t dobj, int size, char* buf);
// The derived object a path name "<name>@@<id string>" names: *name_len the
// length of the name part (-1 when it is no such path name: 1002); with dobj
// null only the decoding is done.  1002 when no recorded name of the
// derived object equals the name part ("\" read as "/").
tbs_status_t do_lookup_idstr(qibinfo* qibh, const char* pname, tbs_dbid_t* dobj, int* name_len);
// Data kind (1 container, 0 view), pool and data location.
tbs_status_t do_get_locn_info(qibinfo* qibh, tbs_dbid_t dobj, int* kind, tbs_dbid_t* pool,
                              tbs_dbid_t* location);
// The path name of the data: a derived object version's is its version's;
// others' the pool's path and the container's.  1002 when the data is in a
// view or absent.
tbs_status_t do_get_data(qibinfo* qibh, tbs_dbid_t dobj, int relative, int size, char* buf);

// One record per oid in order (qib_do_container_info_t: the derived object,
// 0 unless of meta-type 9; whether its data lives in a container; its
// pool) and the container's path name (or an empty text) packed into the
// names buffer; stops before the first text that does not fit, *count the
// records filled.
tbs_status_t do_oids_get_containers(qibinfo* qibh, const tbs_oid_t* oids, int n,
                                    qib_do_container_info_t* records, int size, char* names,
                                    int* count);
tbs_status_t do_oid_get_fstat_if_data(qibinfo* qibh, const tbs_oid_t* oid, int* has_data,
                                      tbs_fstat_db_t* fstat);

// ---- Configuration records ----------------------------------------------------------

// 1002 and *crh 0 when the derived object has no record.
tbs_status_t do_get_crh(qibinfo* qibh, tbs_dbid_t dobj, tbs_dbid_t* crh);
tbs_status_t do_oid_get_crh(qibinfo* qibh, const tbs_oid_t* oid, tbs_dbid_t* crh);
// One handle per derived object (0 where it has none), DO_CRH_BATCH per
// transaction; *done the handles filled before any failure.
tbs_status_t do_oid_get_crhs(qibinfo* qibh, int n, const tbs_oid_t* const* oids, tbs_dbid_t* crhs,
                             int* done);
tbs_status_t do_get_cr(qibinfo* qibh, tbs_dbid_t dobj, tbs_dbid_t* view,
                       tbs_cr_compressed_t** data);
tbs_status_t do_oid_get_cr(qibinfo* qibh, const tbs_oid_t* oid, tbs_dbid_t* view,
                           tbs_cr_compressed_t** data);

// ---- Scans (the cursor frame, lock area 1) --------------------------------------------

tbs_status_t do_next_named_dos(qibinfo* qibh, tbs_dbid_t dir_elem, const char* name,
                               qib_cursor_h_t* cursor, int max, tbs_dbid_t* dos, int* count);
tbs_status_t do_next_dos_in_dir(qibinfo* qibh, tbs_dbid_t dir_elem, qib_cursor_h_t* cursor,
                                int max, tbs_dbid_t* dos, int* count);
// One reuse candidate per call; the cursor comes back null when none is
// left (*dobj then not written).
tbs_status_t do_next_named_hash_do(qibinfo* qibh, tbs_dbid_t dir_elem, const char* name,
                                   std::uint32_t word1, std::uint32_t word2,
                                   const tbs_cr_dep_hash_t* pairs, int npairs,
                                   qib_cursor_h_t* cursor, tbs_dbid_t* dobj);
// The derived objects named directly under the sub-path (empty: at the top)
// of the directory element.
tbs_status_t do_next_dos_in_junk_dir(qibinfo* qibh, tbs_dbid_t dir_elem, const char* sub_path,
                                     qib_cursor_h_t* cursor, int max, tbs_dbid_t* dos,
                                     int* count);

// ---- Link counts (lock area 2) -------------------------------------------------------

// change single steps in one update transaction; a derived object without
// a count record stops the steps (those made stay) and is 0.  0 opens no
// transaction; INT32_MIN and a change past DO_LC_CHANGE_MAX either way
// are 1072, nothing changed.
tbs_status_t do_oid_update_ref(qibinfo* qibh, const tbs_oid_t* oid, const tbs_uuid_t* view,
                               std::int32_t change);
// Each change +1 or -1 (else 1072, nothing changed); one without a record
// is skipped.
tbs_status_t do_oid_update_ref_batch(qibinfo* qibh, const tbs_oid_t* oids, const tbs_uuid_t* view,
                                     const std::int32_t* changes, int n);
// 1002 and -1 without a count record.
tbs_status_t do_get_ref(qibinfo* qibh, tbs_dbid_t dobj, std::int32_t* total);
tbs_status_t do_oid_get_ref(qibinfo* qibh, const tbs_oid_t* oid, std::int32_t* total);
// The derived object's count in the view (0 where there is none) into each
// of the n counts.
tbs_status_t do_get_view_link_counts(qibinfo* qibh, const tbs_uuid_t* view, const tbs_oid_t* oid,
                                     int n, std::int32_t* counts);
tbs_status_t do_oid_next_ref_views(qibinfo* qibh, const tbs_oid_t* oid, qib_cursor_h_t* cursor,
                                   int max, tbs_uuid_t* views, std::int32_t* counts, int* count);
tbs_status_t do_lc_next_view_link_counts(qibinfo* qibh, const tbs_uuid_t* view,
                                         qib_cursor_h_t* cursor, int max, tbs_oid_t* oids,
                                         std::int32_t* counts, int* count);

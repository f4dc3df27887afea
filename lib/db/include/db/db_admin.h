// The object database: public calls on views, view databases, pools and
// element pool lists, replicas and their rows, and the operation log.
//
// Results, classes, scans, lists and text buffers follow db/db_obj.h.
// Get calls that allocate hand back what the matching free call of the
// same family releases; the free calls work on both schemas.
#pragma once

#include <cstdint>

#include "db/db.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

// ---- Views and view databases ----------------------------------------------------------------
// Creates the view record of the uuid, or rewrites its host and path when
// either differs from the stored one; *created 1 when a record was made.
int db_view_create(db_handle* h, const tbs_uuid_t* uuid, const char* host, const char* path,
                   tbs_dbid_t* view, int* created);
// 14 when the host or the path was cut (after a host that was cut the path
// buffer is left alone).
int db_view_get(db_handle* h, tbs_dbid_t view, tbs_uuid_t* uuid, int host_size, char* host,
                int path_size, char* path);
// 2 and *view 0 when no view has the uuid.
int db_view_find(db_handle* h, const tbs_uuid_t* uuid, tbs_dbid_t* view);
// Every view (host and path null) or those registered with both; exactly
// one of the two is refused.
int db_next_views(db_handle* h, const char* host, const char* path, std::uint32_t* token, int batch,
                  tbs_dbid_t* views, int* count);
int db_view_db_set_info(db_handle* h, tbs_dbid_t dbid, const char* host, const char* path);
// 0 with both buffers untouched while the object has no view record.
int db_view_db_get_info(db_handle* h, tbs_dbid_t dbid, int host_size, char* host, int path_size,
                        char* path);

// ---- Pools and element pool lists --------------------------------------------------------------
int db_pool_set_info(db_handle* h, tbs_dbid_t pool, const qib_pool_info_t* info);
// The alert command is a new string: release it with db_pool_free_info.
int db_pool_get_info(db_handle* h, tbs_dbid_t pool, qib_pool_info_t* info);
int db_pool_free_info(db_handle* h, qib_pool_info_t* info);
// pools[0] stands for the crde slot and must be 0; at most 4 entries.
int db_elem_set_info(db_handle* h, tbs_dbid_t elem, const tbs_dbid_t* pools, int count);
// pools[0] is 0; *count is the stored count, also when above n.
int db_elem_get_info(db_handle* h, tbs_dbid_t elem, int n, tbs_dbid_t* pools, int* count);
int db_elem_set_crde(db_handle* h, tbs_dbid_t elem, tbs_dbid_t crde);
// The element's crde (0 while its count is 0) and the crde recorded for
// that dbid in turn (0 when the first is 0).
int db_elem_get_crde(db_handle* h, tbs_dbid_t elem, tbs_dbid_t* crde, tbs_dbid_t* crde2);
// Scans that examine a bounded number of records per call: a batch may
// come back short, even empty, while the token stays nonzero.
int db_pool_next_dos(db_handle* h, tbs_dbid_t pool, std::uint32_t* token, int batch,
                     tbs_dbid_t* dbids, int* count);
int db_pool_next_elems(db_handle* h, tbs_dbid_t pool, std::uint32_t* token, int batch,
                       tbs_dbid_t* dbids, int* count);

// Replicas (metatype 24) and replica types (metatype 18).
//
// Each replica object has one replica record beside its object record: a
// descriptive string and a time.  Each replica type has one replica-type
// record: a referenced object and a list of filter entries (8 bytes each:
// entry kind, object dbid), kept as one shared string.  Both records hold
// one reference on their nonzero string; new records are zero but their
// dbid.  A replica also owns an epoch row and export rows (reprows/), which
// go with it, together with every entry of other replicas' rows naming it.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

DB_DECLARE_BUILDS(void, db__replica_create_obj, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__replica_set_info,
                  (db_handle * h, tbs_dbid_t dbid, const qib_replica_info_t* info))
// The string in a new buffer ("" for none); release with db__replica_free_info.
DB_DECLARE_BUILDS(void, db__replica_get_info,
                  (db_handle * h, tbs_dbid_t dbid, qib_replica_info_t* info))
DB_DECLARE_BUILDS(void, db__replica_free_info, (db_handle * h, qib_replica_info_t* info))
DB_DECLARE_BUILDS(void, db__replica_delete_obj, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__replica_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))

// Replica types.  The info's dbid member is the referenced object.
DB_DECLARE_BUILDS(void, db__replica_type_create_obj, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__replica_type_set_info,
                  (db_handle * h, tbs_dbid_t dbid, const qib_rptype_info_t* info))
// The entries in a new buffer; release with db__replica_type_free_info.
DB_DECLARE_BUILDS(void, db__replica_type_get_info,
                  (db_handle * h, tbs_dbid_t dbid, qib_rptype_info_t* info))
DB_DECLARE_BUILDS(void, db__replica_type_free_info, (db_handle * h, qib_rptype_info_t* info))
DB_DECLARE_BUILDS(void, db__replica_type_delete_obj, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__replica_type_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))

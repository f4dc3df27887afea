// Storage pools (metatype 12): one pool record per pool object with its kind
// (1 source, 2 derived object, 3 cleartext) and its scrub settings.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

inline constexpr std::int32_t DB_POOL_SOURCE = 1;
inline constexpr std::int32_t DB_POOL_DERIVED = 2;
inline constexpr std::int32_t DB_POOL_CLEARTEXT = 3;

// Pool info as the caller sees it.
struct db_pool_info_t {
    std::int32_t kind;
    std::int32_t max_kb;      // 0: no maximum
    std::int32_t reclaim_kb;  // the size scrubbing brings the pool down to
    std::int32_t age_hours;   // containers older than this may be scrubbed
    char* alert_cmd;          // run when scrubbing cannot get below the maximum; NUL-terminated
};

DB_DECLARE_BUILDS(void, db__pool_create_obj, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__pool_set_info,
                  (db_handle * h, tbs_dbid_t dbid, const db_pool_info_t* info))
// The command in a new buffer (empty for none); release with db__pool_free_info.
DB_DECLARE_BUILDS(void, db__pool_get_info, (db_handle * h, tbs_dbid_t dbid, db_pool_info_t* info))
DB_DECLARE_BUILDS(void, db__pool_free_info, (db_handle * h, db_pool_info_t* info))
// Whether elements or derived objects still use the pool is the caller's
// business.
DB_DECLARE_BUILDS(void, db__pool_delete_obj, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__pool_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))

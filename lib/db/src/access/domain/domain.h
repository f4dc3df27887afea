// Domains (metatype 34): the identity domains the qib's user and group
// records belong to.  Each domain object has one domain record with its name
// and the count of user and group records that name it; a domain that is
// referred to is not deleted (15).  In schema 80 a domain that was ever
// referred to keeps a count of at least 1; in schema 54 the count goes back
// to 0 and the domain can be deleted again.
#pragma once

#include "base/core/schema.h"
#include "tbs/types.h"

struct db_handle;
struct db_cursor;

// Domain info as the caller sees it.
struct db_domain_info_t {
    char* name;  // NUL-terminated
};

DB_DECLARE_BUILDS(void, db__domain_create_obj, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__domain_set_info,
                  (db_handle * h, tbs_dbid_t dbid, const db_domain_info_t* info))
// The name in a new buffer (empty for none); release with db__domain_free_info.
DB_DECLARE_BUILDS(void, db__domain_get_info,
                  (db_handle * h, tbs_dbid_t dbid, db_domain_info_t* info))
DB_DECLARE_BUILDS(void, db__domain_free_info, (db_handle * h, db_domain_info_t* info))
// 0 when deleted, 15 while the domain is referred to (nothing deleted).
DB_DECLARE_BUILDS(int, db__domain_delete_obj, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__domain_add_ref, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__domain_drop_ref, (db_handle * h, tbs_dbid_t dbid))
DB_DECLARE_BUILDS(void, db__domain_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))

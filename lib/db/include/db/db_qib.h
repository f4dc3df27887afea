// The object database: public calls on the repository's settings (schema
// 80 only; refused with result 1 on a schema-54 database): the ACL
// enforcement level, the minimum client feature level, the repository
// owner, the evil-twin settings and the project-repository record.
//
// Without a repository object (well-known object 1) the reads answer the
// values of a repository without settings (enforcement 0, minimum client
// level 5, evil-twin settings {3, 1}, the owner record untouched) and the
// writes fail with 1, nothing written.  No call takes input dbids.
#pragma once

#include <cstdint>

#include "db/db.h"
#include "ks/credutl_cred.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

// The project-repository record as callers see it.
struct db_qib_jov_pqib_info_t {
    tbs_dbid_t legacy[2];  // the jov legacy object slots, 0 empty
    tbs_uuid_t uuids[8];   // process-instance uuids, in record order
};

int db_qib_get_acl_enforcement(db_handle* h, std::int32_t* level);
// Stored as given.
int db_qib_set_acl_enforcement(db_handle* h, std::int32_t level);
int db_qib_get_min_client_fl(db_handle* h, std::int32_t* level);
int db_qib_set_min_client_fl(db_handle* h, std::int32_t level);
// A string never stored leaves its identity as the caller had it; the group
// count is that of the stored groups (0 without).
int db_qib_get_qib_owner(db_handle* h, credutl_sid_credentials_t* owner);
// A group count outside 0..32 is refused.
int db_qib_set_qib_owner(db_handle* h, const credutl_sid_credentials_t* owner);
int db_qib_delete_qib_owner(db_handle* h);
// 2 (info untouched) when the database has no such record.
int db_qib_get_jov_pqib_info(db_handle* h, db_qib_jov_pqib_info_t* info);
// Creates the record from info when there is none; an existing one stays.
int db_qib_set_jov_pqib_info(db_handle* h, const db_qib_jov_pqib_info_t* info);
int db_qib_evil_twin_get_info(db_handle* h, qib_evil_twin_info_t* settings);
int db_qib_evil_twin_set_info(db_handle* h, const qib_evil_twin_info_t* settings);

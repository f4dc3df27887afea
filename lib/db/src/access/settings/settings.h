// The repository's own settings: the settings record of the repository
// object (schema-80 record 24: ACL enforcement level, minimum client feature
// level, the repository owner's identities and the two evil-twin words), the
// family feature level (an integer attribute "FeatureLevel" of the
// repository object) and the project-repository instance record (record
// 23: the two jov legacy object slots and eight process-instance uuids).
//
// The repository object is well-known object 1.  Without one the getters
// answer the values of a repository without settings (enforcement 0,
// minimum client level 5, evil-twin words 3 and 1) and the owner is left as
// the caller had it; the setters fail on the missing settings record.
//
// Schema 54 has neither record: every operation but the family feature
// level is refused there (message 87, result 1).
#pragma once

#include <cstdint>

#include "base/core/ops.h"
#include "base/core/schema.h"
#include "db/db_qib.h"
#include "ks/credutl_cred.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

// Settings of a new repository object.
inline constexpr std::int32_t DB_QIB_DEFAULT_ACL_LEVEL = 1;
inline constexpr std::int32_t DB_QIB_DEFAULT_MIN_CLIENT_FL = 5;
inline constexpr std::int32_t DB_QIB_DEFAULT_EVIL_TWIN_MODE = 3;
inline constexpr std::int32_t DB_QIB_DEFAULT_EVIL_TWIN_CASE = 1;
// The family feature level of a repository without the attribute.
inline constexpr std::int32_t DB_QIB_DEFAULT_FAMILY_FL = 1;
// Well-known index of the "FeatureLevel" attribute type.
inline constexpr int DB_WK_FEATURE_LEVEL_ATYPE = 70;
inline constexpr const char* DB_FEATURE_LEVEL_ATTR = "FeatureLevel";

// db_qib_jov_pqib_info_t, the project-repository instance record as callers
// see it: db/db_qib.h.

// ---- Settings record (schema 80) ---------------------------------------------------------------
void db__qib_set_default_info_80(db_handle* h, tbs_dbid_t qib);
void db__qib_set_default_info_54(db_handle* h, tbs_dbid_t qib);
void db__qib_get_acl_enforcement_80(db_handle* h, std::int32_t* level);
void db__qib_get_acl_enforcement_54(db_handle* h, std::int32_t* level);
void db__qib_set_acl_enforcement_80(db_handle* h, std::int32_t level);
void db__qib_set_acl_enforcement_54(db_handle* h, std::int32_t level);
// 1 when the stored level is at least the level asked for (a repository
// without an object counts as level 0), else 0.
int db__qib_acl_enforced_80(db_handle* h, int level);
int db__qib_acl_enforced_54(db_handle* h, int level);
void db__qib_get_min_client_fl_80(db_handle* h, std::int32_t* level);
void db__qib_get_min_client_fl_54(db_handle* h, std::int32_t* level);
void db__qib_set_min_client_fl_80(db_handle* h, std::int32_t level);
void db__qib_set_min_client_fl_54(db_handle* h, std::int32_t level);
// User identity, group identity and up to 32 group identities; the owner
// is left alone without a repository object.
void db__qib_get_qib_owner_80(db_handle* h, credutl_sid_credentials_t* owner);
void db__qib_get_qib_owner_54(db_handle* h, credutl_sid_credentials_t* owner);
// A group count outside 0..32, or a repository without an object, is
// refused before anything is written.
void db__qib_set_qib_owner_80(db_handle* h, const credutl_sid_credentials_t* owner);
void db__qib_set_qib_owner_54(db_handle* h, const credutl_sid_credentials_t* owner);
void db__qib_delete_qib_owner_80(db_handle* h);
void db__qib_delete_qib_owner_54(db_handle* h);
void db__qib_evil_twin_get_info_80(db_handle* h, qib_evil_twin_info_t* info);
void db__qib_evil_twin_get_info_54(db_handle* h, qib_evil_twin_info_t* info);
void db__qib_evil_twin_set_info_80(db_handle* h, const qib_evil_twin_info_t* info);
void db__qib_evil_twin_set_info_54(db_handle* h, const qib_evil_twin_info_t* info);

// ---- Family feature level (both schemas) --------------------------------------------------------
// The repository object's "FeatureLevel" value, 1 without one; the two
// dbids it needs are kept in the handle.  Returns 1.
DB_DECLARE_BUILDS(int, db__qib_get_family_fl, (db_handle * h, std::int32_t* level))

// ---- Project-repository instance record (schema 80) ----------------------------------------------
// Creates the record (empty slots, null uuids) when there is none.
void db__qib_find_pqib_instance_80(db_handle* h);
void db__qib_find_pqib_instance_54(db_handle* h);
// 0 and the record's contents, or 2 with the info untouched when there is none.
int db__qib_get_jov_pqib_info_80(db_handle* h, db_qib_jov_pqib_info_t* info);
int db__qib_get_jov_pqib_info_54(db_handle* h, db_qib_jov_pqib_info_t* info);
// Creates the record from the info when there is none; an existing record
// is left as it is.
void db__qib_set_jov_pqib_info_80(db_handle* h, const db_qib_jov_pqib_info_t* info);
void db__qib_set_jov_pqib_info_54(db_handle* h, const db_qib_jov_pqib_info_t* info);
// The record as info gives it, whatever one the database holds (the load of
// a dump, whose record is the whole truth: reads and process definitions
// loaded before it may have made one with slots of their own).
void db__qib_replace_jov_pqib_info_80(db_handle* h, const db_qib_jov_pqib_info_t* info);
// The kind records of jov legacy objects (metatype 42): a slot of the
// instance record.  A third object finds both slots taken and is not
// recorded; deleting the last one deletes the record with its uuids.
void db__qib_create_jov_legacy_obj_80(db_handle* h, tbs_dbid_t dbid);
void db__qib_create_jov_legacy_obj_54(db_handle* h, tbs_dbid_t dbid);
void db__qib_delete_jov_legacy_obj_80(db_handle* h, tbs_dbid_t dbid);
void db__qib_delete_jov_legacy_obj_54(db_handle* h, tbs_dbid_t dbid);
// The two slots, empty ones included: both in one call for a batch of 2 or
// more, one per call for a batch of 1; nothing without an instance record.
void db__qib_next_jov_legacy_objs_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                     tbs_dbid_t* out, int* count);
void db__qib_next_jov_legacy_objs_54(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                     tbs_dbid_t* out, int* count);

namespace db::qib_step {

// The integer value of an object's attribute: 1 and the value when the
// object carries one of the attribute type, else 0 (through the attribute
// records; a slot, so that tests can put values in its place).
extern schema_op<int(db_handle*, tbs_dbid_t obj, tbs_dbid_t attr_type, std::int32_t* value)>
    attr_get_obj_int;

}  // namespace db::qib_step

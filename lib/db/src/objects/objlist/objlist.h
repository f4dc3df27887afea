// Object listings and permission-checked reads.
//
// A listing takes a cursor (null to start) and a batch size and hands back
// up to that many dbids per call; it has ended only when the cursor comes
// back null.  A call may return fewer dbids than asked, even none, with the
// cursor still open: the generic walk takes at most max(batch, 128) key
// steps per call.
//
// Every kind's listing is the generic walk of one dbid key
// (db__obj_next_objs_util); the listing by metatype dispatches to the kind's
// listing through the kind tables (objects/dispatch/kinds.h) and keeps the metatype
// in the cursor's owner word, so that later calls need not be told again.
// A metatype whose module has entered no listing is listed by the walk of
// the object records with a metatype check.
//
// Caller input that cannot be listed (a metatype no qib database stores, or
// a kind listing asked for another kind on its first call) is refused:
// message 87, result 1.
#pragma once

#include <cstdint>

#include "base/core/cursor.h"
#include "base/core/schema.h"
#include "ks/credutl_cred.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct db_handle;

// Scan state of the generic walk (and of the listings built on it).
struct db_obj_walk {
    tbs_dbid_t position;  // last dbid returned, 0 at the start
    qib_mtype_t mtype;
    std::int32_t key_field;
    std::int32_t check;   // read each entry's object record and compare its metatype
    std::uint32_t extra;  // type dbid of a typed listing
};

// Closes a cursor left open on every way out of a scope (a raise included).
class db_scoped_cursor {
public:
    explicit db_scoped_cursor(db_handle* h) : h_(h) {}
    ~db_scoped_cursor() { db__cursor_close(h_, &c); }
    db_scoped_cursor(const db_scoped_cursor&) = delete;
    db_scoped_cursor& operator=(const db_scoped_cursor&) = delete;
    db_cursor* c = nullptr;

private:
    db_handle* h_;
};

// The batch of the generic walk when the caller asks for fewer.
inline constexpr int DB_WALK_MIN_STEPS = 128;

// ---- Walks ---------------------------------------------------------------------------------------
DB_DECLARE_BUILDS(void, db__obj_next_objs_util,
                  (db_handle * h, qib_mtype_t mtype, long key_field, int check, db_cursor** cursor,
                   int batch, tbs_dbid_t* out, int* count))
// The objects whose type is the type dbid (kept from the first call).
DB_DECLARE_BUILDS(void, db__obj_next_typed_objs,
                  (db_handle * h, tbs_dbid_t type, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
// The object records of one metatype, walked in dbid order.
DB_DECLARE_BUILDS(void, db__obj_really_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
// All objects of a metatype through the kind's own listing.
DB_DECLARE_BUILDS(void, db__obj_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
// The listing a client asks for by metatype: schema 80 lists the older
// common kinds as what it stores them as (activities, 28, as the jov kinds;
// checkpoints, 33, as baselines); a scan under way follows its cursor.
DB_DECLARE_BUILDS(void, db__obj_next_objs_compat,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
// The qib object (metatype 1).
DB_DECLARE_BUILDS(void, qib_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))

// ---- Schema-80 listings (the schema-54 builds refuse) ---------------------------------------------
// The change-management objects in the order components, folders, projects,
// activities, streams, timelines, legacy objects (baselines are not listed).
void db__obj_next_objs_jov_80(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out,
                              int* count);
void db__obj_next_objs_jov_54(db_handle* h, db_cursor** cursor, int batch, tbs_dbid_t* out,
                              int* count);
// The listing by metatype; policies (43) and role maps (44) are kept only
// where the permission check allows, at every ACL-enforcement level.
void db__obj_next_objs_visible_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                  const credutl_sid_credentials_t* creds, int permission,
                                  tbs_dbid_t* out, int* count);
void db__obj_next_objs_visible_54(db_handle* h, qib_mtype_t mtype, db_cursor** cursor, int batch,
                                  const credutl_sid_credentials_t* creds, int permission,
                                  tbs_dbid_t* out, int* count);
void db__obj_next_objs_visible_whole_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor,
                                        int batch, const credutl_whole_credentials_t* creds,
                                        int permission, tbs_dbid_t* out, int* count);
void db__obj_next_objs_visible_whole_54(db_handle* h, qib_mtype_t mtype, db_cursor** cursor,
                                        int batch, const credutl_whole_credentials_t* creds,
                                        int permission, tbs_dbid_t* out, int* count);

// ---- Permission-checked reads (schema 80; the schema-54 builds refuse) ------------------------------
// The permission is checked on perm_obj (0: the object itself).  Name: 0,
// or 17 with the empty name.  Resolve: 0 (dbid 0 when no object has the
// name, whatever the permission), or 17 with dbid 0.  File status: 0 when
// one is stored, 2 when none is, 17 when denied.
int db__obj_get_obj_name_cred_80(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t perm_obj,
                                 const credutl_sid_credentials_t* creds, int permission,
                                 char* buffer, int size, int* length);
int db__obj_get_obj_name_cred_54(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t perm_obj,
                                 const credutl_sid_credentials_t* creds, int permission,
                                 char* buffer, int size, int* length);
int db__obj_get_obj_name_whole_cred_80(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t perm_obj,
                                       const credutl_whole_credentials_t* creds, int permission,
                                       char* buffer, int size, int* length);
int db__obj_get_obj_name_whole_cred_54(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t perm_obj,
                                       const credutl_whole_credentials_t* creds, int permission,
                                       char* buffer, int size, int* length);
int db__obj_resolve_obj_name_cred_80(db_handle* h, qib_mtype_t mtype, const char* name,
                                     const credutl_sid_credentials_t* creds, int permission,
                                     int compat, tbs_dbid_t* dbid);
int db__obj_resolve_obj_name_cred_54(db_handle* h, qib_mtype_t mtype, const char* name,
                                     const credutl_sid_credentials_t* creds, int permission,
                                     int compat, tbs_dbid_t* dbid);
int db__obj_resolve_obj_name_whole_cred_80(db_handle* h, qib_mtype_t mtype, const char* name,
                                           const credutl_whole_credentials_t* creds, int permission,
                                           int compat, tbs_dbid_t* dbid);
int db__obj_resolve_obj_name_whole_cred_54(db_handle* h, qib_mtype_t mtype, const char* name,
                                           const credutl_whole_credentials_t* creds, int permission,
                                           int compat, tbs_dbid_t* dbid);
int db__obj_get_fstat_db_cred_80(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t perm_obj,
                                 const credutl_sid_credentials_t* creds, int permission,
                                 tbs_fstat_db_t* fstat);
int db__obj_get_fstat_db_cred_54(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t perm_obj,
                                 const credutl_sid_credentials_t* creds, int permission,
                                 tbs_fstat_db_t* fstat);
int db__obj_get_fstat_db_whole_cred_80(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t perm_obj,
                                       const credutl_whole_credentials_t* creds, int permission,
                                       tbs_fstat_db_t* fstat);
int db__obj_get_fstat_db_whole_cred_54(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t perm_obj,
                                       const credutl_whole_credentials_t* creds, int permission,
                                       tbs_fstat_db_t* fstat);

// ---- Master test, default role map, object types ------------------------------------------------------
// *flag 1 when the replica masters any object of the metatype.
DB_DECLARE_BUILDS(void, db__obj_mastered_by_replica,
                  (db_handle * h, qib_mtype_t mtype, tbs_dbid_t replica, int* flag))
// One batch of 50 objects of the metatype per call: those without a role
// map get the default one (well-known object 81).  *count is the number of
// objects listed, not of those changed.  Schema 80.
void db__obj_set_default_rolemap_80(db_handle* h, qib_mtype_t mtype, db_cursor** cursor,
                                    int* count);
void db__obj_set_default_rolemap_54(db_handle* h, qib_mtype_t mtype, db_cursor** cursor,
                                    int* count);
// The type recorded for an oid before its object exists (the loader's
// object-type pass); taking it removes the record.  Schema 80.
void db__obj_type_set_type_80(db_handle* h, const tbs_oid_t* oid, const tbs_oid_t* type_oid);
void db__obj_type_set_type_54(db_handle* h, const tbs_oid_t* oid, const tbs_oid_t* type_oid);
// The nil oid when none is recorded.
void db__obj_type_get_and_rm_type_80(db_handle* h, const tbs_oid_t* oid, tbs_oid_t* type_oid);
void db__obj_type_get_and_rm_type_54(db_handle* h, const tbs_oid_t* oid, tbs_oid_t* type_oid);

// For the kind listings: refuses a first call (null cursor) that asks for
// another metatype than the kind's own.
void db__obj_require_kind(db_handle* h, db_cursor* const* cursor, qib_mtype_t asked,
                          qib_mtype_t kind);

// The object database: public calls on a qib database's life and its
// transactions.
//
// A program reaches a qib database in its own process through a database
// handle: the open record that every public call takes first.  Every public
// call answers one of the results below; a failure has been reported by
// the time the call answers 1.  The record calls of the object kinds have
// headers of their own; this one holds opening and closing, transactions
// and lock areas, creation and the schema versions, the utility entries of
// the dump and load programs, the repository owner's identity and the
// statistics switches.
//
// The library keeps process-wide state without locks: one thread at a time
// uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ks/credutl_client.h"
#include "tbs/types.h"

struct db_handle;
using db_handle_t = db_handle;

// ---- Results of the public calls ---------------------------------------------------
inline constexpr int DB_OK = 0;
inline constexpr int DB_FAILED = 1;          // reported already (also after the deadman fired)
inline constexpr int DB_NOT_FOUND = 2;       // the call looked something up and found nothing
inline constexpr int DB_LOCK_TIMEOUT = 4;    // a lock wait timed out
inline constexpr int DB_SCHEMA_TOO_OLD = 5;  // open, creation: schema older than supported
inline constexpr int DB_SCHEMA_TOO_NEW = 6;  // open, creation: schema newer than supported
inline constexpr int DB_NO_SUCH_DBID = 8;    // a dbid given as input does not exist
inline constexpr int DB_AREA_LOCKED = 11;    // the lock area is locked, or already locked
inline constexpr int DB_FL_TOO_LOW = 12;     // the client's feature level is too low
inline constexpr int DB_REFUSED = 12;        // the change was refused, nothing changed
inline constexpr int DB_TOO_SMALL = 14;      // a text did not fit the caller's buffer
inline constexpr int DB_REFERENCED = 15;     // the object is still referenced, not deleted
inline constexpr int DB_HAS_CONFIG_REC = 16;
inline constexpr int DB_PERMISSION_DENIED = 17;

// ---- Intents, transaction kinds and lock areas ----------------------------------------
inline constexpr int DB_INTENT_READ = 1;
inline constexpr int DB_INTENT_UPDATE = 2;

inline constexpr int DB_TRANS_READ = 1;
inline constexpr int DB_TRANS_UPDATE = 2;
inline constexpr int DB_TRANS_UPDATE_FORCE = 3;  // update that ignores the persistent area lock

inline constexpr int DB_AREA_OBJECTS = 1;   // objects and every other record
inline constexpr int DB_AREA_DO_LINKS = 2;  // per-view link counts of derived objects

// Schema numbers.  DB_SCHEMA_NEWEST asks creation for the newest supported.
inline constexpr int DB_SCHEMA_53 = 53;
inline constexpr int DB_SCHEMA_54 = 54;
inline constexpr int DB_SCHEMA_80 = 80;
// The older schema this build keeps beside 80, built from the same sources:
// 54, or 53 in the schema-53 build (DB_SCHEMA53_BUILD), which is schema 54
// over the 32-bit engine and works on schema-53 databases only.
#ifdef DB_SCHEMA53_BUILD
inline constexpr int DB_SCHEMA_LEGACY = DB_SCHEMA_53;
#else
inline constexpr int DB_SCHEMA_LEGACY = DB_SCHEMA_54;
#endif
inline constexpr int DB_SCHEMA_NEWEST = 0x7fffffff;

// ---- Opening and closing ---------------------------------------------------------------
// dir is the database directory (a qib's storage directory + "/db" by
// convention); client names the caller in messages (null: the empty text).
int db_open_db(const char* client, const char* dir, int intent, int client_fl, db_handle** out);
int db_open_db_skip_host_check(const char* client, const char* dir, int intent, int client_fl,
                               db_handle** out);
// Without transactions (one user, no lock manager), client feature level 9.
int db_open_db_no_trans(const char* client, const char* dir, int intent, int cache_pages,
                        int host_check, db_handle** out);
int db_close_db(db_handle* h);
int db_shut_all_dbs();
// Aborts and closes every handle on the qib whose storage directory is
// storage_dir, as the registry records it: 0; 1 failure; 2 not registered.
int db_detach_from_qib(const void* unused, const char* storage_dir);
int db_client_version(db_handle* h, int version);
int db_set_intent(db_handle* h, int intent);

// ---- Transactions and lock areas -----------------------------------------------------------
int db_start_trans(db_handle* h, int kind, int area);
int db_end_trans(db_handle* h);
int db_abort_trans(db_handle* h);
int db_area_lock(db_handle* h);
int db_area_unlock(db_handle* h);
int db_area_get_lock(db_handle* h, int area, int* flag);

// ---- Batched scans -----------------------------------------------------------------------
// The scan calls take a cursor token: 0 starts a scan, a nonzero token
// comes back while it goes on, 0 when it ended.  db_cursor_close abandons a
// scan before its end: 0 (also for token 0), 1 for a token the handle does
// not know; the token becomes 0.
int db_cursor_close(db_handle* h, std::uint32_t* token);

// ---- Repository owner identity -------------------------------------------------------------
void db_enable_dynamic_effective_ids_switch();
int db_set_effective_ids_from_db_dir(const char* dir);

// ---- Verified privileged caller --------------------------------------------------------------
// Runs the privilege test on the caller of the current transaction and
// records its verdict on the handle until the transaction ends (each start
// clears it).  The "sync" waivers of the record calls require it.  0 with
// *privileged set; 1 when the test itself failed (the flag stays off).
int db_verify_privileged_client(db_handle* h, const credutl_client_t* client, int* privileged);
// The same for a program that works on the database in its own process.
int db_verify_privileged_process(db_handle* h, int* privileged);

// ---- Statistics lines of db.conf ---------------------------------------------------------------
void db_enable_statistics();
void db_disable_statistics();

// ---- Creation, schema versions and removal -------------------------------------------------------
int db_create_db(const void* unused, const char* dir);
int db_create_db_schema(const void* unused, const char* dir, const void* unused2, int schema);
int db_get_schema_version(const void* unused, const char* dir, int* version, int* this_build);
int db_get_schema_versions(const void* unused, int wanted, int* supported, int capacity,
                           int* versions, int* count, int* total);
int db_delete_db(const void* unused, const void* unused2);
int db_delete_db_log(const void* unused, const char* dir, const char* who);

// ---- Utility entries of the dump and load programs -------------------------------------------------
int db_get_db_gen_num(db_handle* h, std::uint32_t* number);
int db_get_wk_obj(db_handle* h, int index, tbs_dbid_t* dbid);
int db_set_wk_obj(db_handle* h, int index, tbs_dbid_t dbid);
// One binding per call; *cursor comes back null after the last.
struct db_cursor;
int db_dl_utl_next_wk_obj(db_handle* h, db_cursor** cursor, int* index, tbs_dbid_t* dbid);
int db_dl_utl_get_ver_ctime(db_handle* h, tbs_dbid_t version, tbs_timeval_t* ctime);
int db_dl_utl_set_ver_ctime(db_handle* h, tbs_dbid_t version, const tbs_timeval_t* ctime);
// Counters 2 and 4 with their values; *count is always 2, only `capacity`
// entries are written.
int db_dl_utl_get_seq_state(db_handle* h, int capacity, int* counters, std::int32_t* values,
                            int* count);
int db_dl_utl_set_seq_state(db_handle* h, const int* counters, const std::int32_t* values,
                            int count);
int db_dl_utl_set_db_gen_num(db_handle* h, std::uint32_t number);
int db_dl_utl_ckout_create(db_handle* h, tbs_dbid_t version, tbs_dbid_t branch,
                           std::int32_t pred_num, tbs_dbid_t view, int reserved,
                           std::uint32_t word);
int db_dl_utl_set_next_ver_num(db_handle* h, tbs_dbid_t branch, std::uint32_t number);
int db_dl_utl_set_force_write(db_handle* h, int on);
int db_vtr_utl_reset_next_gen_num(db_handle* h, tbs_dbid_t branch);

// ---- RPC timing hooks of the repository server ---------------------------------------------------------
void db_start_handle_rpc();
void db_end_handle_rpc(int procedure, const void* client);
// Keeps the first bytes (at most 128) of the request's decoded argument
// record of `size` bytes for the slow-request report.
void db_stats_rpc_copy_Sover(int procedure, const void* request, std::size_t size);

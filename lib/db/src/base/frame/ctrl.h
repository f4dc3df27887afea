// The control layer under the public open, close and creation calls: the
// engine task of a handle with its lock-manager parameters, the engine open,
// the schema-version file, the replica identity and the registry lookups.
#pragma once

#include <string>

#include "tbs/uuid.h"

struct db_handle;

inline constexpr const char* DB_ENGINE_DB_NAME = "qib_db";
inline constexpr const char* DB_DICTIONARY_NAME = "qib_db.dbd";
inline constexpr const char* DB_SCHEMA_VERSION_FILE = "qib_db_schema_version";
inline constexpr const char* DB_QUORL_PARAMS_FILE = "qib_quorl_params";
inline constexpr const char* DB_REPLICA_UUID_FILE = "replica_uuid";
// The schema this build writes.
#ifdef DB_SCHEMA53_BUILD
inline constexpr int DB_SCHEMA_THIS_BUILD = 53;
#else
inline constexpr int DB_SCHEMA_THIS_BUILD = 80;
#endif

// Lock-manager parameters: defaults, and the value a key must pass.
struct db_quorl_params {
    int users = 256;
    int files = 7;
    int queue = 1024;
};
// Reads one parameter file into p (values before a bad key stay).
void db__ctrl_read_quorl_params(const char* path, db_quorl_params* p);

// Opens the database of the directory on the handle: 0; 1 failure; 5 or 6
// unsupported schema (older, newer); or the owner-identity result.
// schema_file: the name of the schema version file to read (a database
// being loaded keeps it under another name).
int db__ctrl_open_db(const char* dir, int cache_pages, int no_trans, db_handle* h,
                     const char* schema_file = DB_SCHEMA_VERSION_FILE);
// Closes strings file, engine database and task (engine errors raise).
int db__ctrl_close_db(db_handle* h);
// The engine open of the control layer in a mode ("s", "o" or "c"): 1 open,
// 0 failed (reported; no task left).
int db__ctrl_engine_open(const char* dir, const char* mode, int cache_pages, db_handle* h);
void db__ctrl_init_task(db_handle* h, const char* dir, int cache_pages);
void db__ctrl_term_task(db_handle* h);

// The schema version in the directory's version file, 0 when unreadable
// (after messages 45, 18, 20 or 19 of the common table).
int db__ctrl_get_schema_version(const char* dir, const char* file = DB_SCHEMA_VERSION_FILE);

// The replica uuid of a storage directory, from its "replica_uuid" file
// (cached until the file's modification time changes): 0 or 1.
int db__ctrl_get_replica_uuid_file(const char* storage_dir, tbs_uuid_t* uuid);
// The registry's host name and local storage path of the qib whose storage
// directory is given: 0 found, 1 error (reported), 2 not registered.
int db_get_local_host_rgy_info(const char* storage_dir, char host[64], char local_path[1024]);
// Checks the host-name file of "<db path>/..": 1 this host, -1 another host
// (after message 134 of the common table), 0 no usable file; the host the
// file names into host (64 bytes).  -1 when the path does not fit.
int db_validate_hostname(const char* db_path, const char* client, char host[64]);
// The registry's host (64 bytes) and local path (1024 bytes) of a replica:
// 0 found, 1 error (after message 81 or 82), 2 not registered.
int db__rgy_lookup_replica(const tbs_uuid_t& uuid, char host[64], char local_path[1024]);

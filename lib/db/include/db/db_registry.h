// What the object database asks of the registry: which host and which local
// storage path the registry records for a qib replica (found by the replica's
// uuid).  The database library asks through this narrow client so that the
// registry client proper can be put behind it; until one is installed every
// qib counts as not registered.
//
// A file-backed client stands in for the registry where a test or a program
// wants registrations without a registry: one replica per line,
//
//     <replica uuid> <host name> <local storage path>
//
// the uuid in either text form, fields separated by blanks or tabs, the path
// running to the end of the line; blank lines and lines whose first
// non-blank character is "#" are ignored.  The file is read at each lookup.
#pragma once

#include <cstddef>

#include "tbs/status.h"
#include "tbs/uuid.h"

// Entry kinds and string fields as the registry numbers them.
inline constexpr int DB_RGY_KIND_QIB = 2;
inline constexpr int DB_RGY_FIELD_HOST = 3;
inline constexpr int DB_RGY_FIELD_LOCAL_PATH = 5;

struct db_rgy_entry;  // opaque to the database library

struct db_registry_client {
    // Looks the replica up: 0 with *found set (and *entry when found), or a
    // status code.
    tbs_status_t (*find_replica)(const tbs_uuid_t* replica, db_rgy_entry** entry, int* found);
    // Copies string field `field` of the entry, cut to size - 1 characters:
    // 0 or a status code.
    tbs_status_t (*get_string)(db_rgy_entry* entry, int field, std::size_t size, char* buf);
    // Releases an entry that find_replica handed out.
    void (*release)(db_rgy_entry* entry);
};

// Installs the client (null: nothing is registered, the default).  The
// client must outlive its use.
void db_set_registry_client(const db_registry_client* client);
const db_registry_client* db_get_registry_client();

// The client over the location broker's registry: the replica's entry of
// the object registry (database 2, found by the replica uuid in item 16),
// its host (item 3) and local storage path (item 5).  The repository
// layer's handles read the same entries.
const db_registry_client* db_registry_broker_client();
// Whether the installed client is the default (nothing registered).
bool db_registry_client_is_default();

// The file-backed client, reading the file last named by
// db_registry_file_set_path (null or never named: nothing is registered).
const db_registry_client* db_registry_file_client();
void db_registry_file_set_path(const char* path);

// Registry timestamps, the registry password check, and the lists of the
// registry as a whole: its databases and its server's backup hosts.
//
// A timestamp holds what the server says of one database's state (its
// stamp and two further uuids, 64 bytes in all) and the host that said it;
// checking it tells whether the database changed since, and when it did
// drops the entry caches of that database on every binding of the host, so
// that the next keyed lookup asks the server.
//
// The registry password guards privileged changes of tags.  It travels to
// the server in the access request (its wire form is the peer's) and is
// never traced, logged or printed; what this code copies of it (the typed
// answer, the encoded request in the RPC client's buffers) is wiped as soon
// as the check returns.  The caller's buffer stays the caller's.
//
// Every server call holds registry_cache_lock; failures of the server or
// broker are reported with registry message 29 and become 1001.
#pragma once

#include "brenx/rgy_entry.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

inline constexpr int RGY_PASSWORD_SIZE = 4096;  // 4,095 characters and the terminator
inline constexpr int RGY_BACKUP_LIST_MAX = 512;

struct rgy_timestamp {
    rgy_id_t id;  // the database's stamp
    tbs_uuid_t u3;
    tbs_uuid_t u4;
    char* host;  // heap copy of the registry host that answered
};

// 0 and a new timestamp of the database (host null: the registry host with
// fail-over); 1001 after message 29; 1062 when no memory.
tbs_status_t rgy_create_timestamp(int db, const char* host, rgy_timestamp** ts);
// 0, *changed 1 when the database changed since (the caches of the
// database on the timestamp's host then dropped) else 0, and the timestamp
// refreshed; 1072 for a null timestamp or flag or a host other than the
// timestamp's (no call); 1001 after message 29.
tbs_status_t rgy_check_timestamp(int db, const char* host, rgy_timestamp* ts, int* changed);
// Frees the timestamp and clears the pointer; 1072 for none.
tbs_status_t rgy_destroy_timestamp(rgy_timestamp** ts);

// Whether the server grants a privileged change of the database with the
// password (host null: the registry host with fail-over): 0 granted, 1002
// no password configured, 1063 refused (all unreported), bind statuses
// unchanged, 1072 for a password over 4,095 characters (no call), else 1001
// after message 29.
tbs_status_t rgy_chk_access(int db, const char* host, const char* password);
// The check for "qib_tag".  A password buffer (RGY_PASSWORD_SIZE bytes)
// holding "" is filled by a prompt without echo first; a prompt that fails,
// answers nothing or answers more than 4,095 characters gives 1001 without
// a call.  A refusal prints messages 41 and 42, and 43 when no password is
// configured.
tbs_status_t rgy_chk_tag_priv(const char* host, char* password);

// One record per database the server lists into infos (room for
// RGY_DB_COUNT records; names are heap copies, stg_free): the status of the
// call; a bind failure gives 1001 after message 29.
tbs_status_t rgy_get_db_list(const char* host, int selector, rgy_db_info_t* infos, int* count);
// The server's backup list into *buf (RGY_BACKUP_LIST_MAX + 1 bytes at
// least); bind statuses unchanged.
tbs_status_t rgy_get_current_backup(char** buf);
// Sets the server's backup list (at most 512 characters, else 1072).
tbs_status_t rgy_set_current_backup(const char* list);

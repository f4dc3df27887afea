// Reading the registry: batched walks of one registry database with a cursor
// the caller keeps between calls, and the shortcuts on top of them.
//
// A walk sends the cursor's server position and database stamp with every
// batch; the server hands back the new position (0: no more) and stamp.  A
// cursor stays bound to the registry host of its first batch (the host
// given, else the registry host of rgy_hosts.conf); a later batch naming
// another host gets 1072.  A walk ends with a call that returns no entries
// and clears the caller's cursor pointer: after the server's position came
// back 0 with entries, the next call only frees the cursor.  A caller that
// stops early closes the cursor itself (rgy_close_cursor); the server is not
// told.
//
// Every lookup takes the database (0 .. 11), the registry host (null: the
// registry host), the region (null is sent as ""), its selection, the
// cursor pointer (null to start), the batch size max, an array of at least
// max entry pointers and the count out.  It returns 0 with up to max new
// entries (the caller's, deleted with rgy_delete_entry) and their number;
// the count is not written by a call that only ends a finished walk, so
// callers start it at 0.  Binding failures (1072, the broker handle's
// errors) come back unchanged and unreported; a server failure is reported
// with registry message 29 and becomes 1001; a failed step leaves the
// cursor where it was.  The keyed lookups (by string, by uuid) go through
// the binding's entry cache: a step that returned at most one entry is kept
// and a repeat answered from it.
//
// Every step holds registry_cache_lock (rgy_binding.h).
#pragma once

#include <cstdint>

#include "brenx/rgy_entry.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

inline constexpr std::uint32_t RGY_CURSOR_TAG = 0xfeedfeedu;

struct rgy_cursor {
    rgy_svr_cursor_h_t svr_cursor;  // 0 before the first batch and after the last
    rgy_id_t id;                    // the database stamp, sent and updated with each batch
    std::uint32_t tag;              // RGY_CURSOR_TAG
    std::int32_t finished;          // the position came back 0 after a batch with entries
    char* host;                     // heap copy of the registry host of every batch
};

// ---- Cursor lookups ---------------------------------------------------------------

// Entries whose item (an index) holds the key text.
tbs_status_t rgy_findbystring_entry(int db, const char* host, const char* region, int item,
                                    const char* key, rgy_cursor** cursor, int max,
                                    rgy_entry** entries, int* count);
// Entries whose item reads as the key uuid.
tbs_status_t rgy_findbyuuid_entry(int db, const char* host, const char* region, int item,
                                  const tbs_uuid_t* key, rgy_cursor** cursor, int max,
                                  rgy_entry** entries, int* count);
// Entries matching the item and two texts (null sent as ""), as the server
// matches them.
tbs_status_t rgy_findbyattr_entry(int db, const char* host, const char* region, int item,
                                  const char* text1, const char* text2, rgy_cursor** cursor,
                                  int max, rgy_entry** entries, int* count);
// Every entry of the database and region.
tbs_status_t rgy_get_entry(int db, const char* host, const char* region, rgy_cursor** cursor,
                           int max, rgy_entry** entries, int* count);
// Entries matching the patterns; 1007, unreported, from a server without
// pattern lookups.
tbs_status_t rgy_get_pattern_entry(int db, const char* host, const char* region,
                                   rgy_cursor** cursor, const char* const* patterns,
                                   int pattern_count, int max, rgy_entry** entries, int* count);
// The server's records as they came: handle and a heap copy of the text
// (stg_free) in records[0 .. count-1].  Binding failures too are reported
// with message 29 and become 1001.
tbs_status_t rgy_get_entry_unexpanded(int db, const char* host, const char* region,
                                      rgy_cursor** cursor, int max, rgy_svr_entry_t* records,
                                      int* count);

// ---- Cursors and entries ----------------------------------------------------------

// Frees the cursor and its host copy and clears the pointer; 1072 for no
// cursor (or a record that is not one).
tbs_status_t rgy_close_cursor(rgy_cursor** cursor);
// As rgy_close_cursor for a cursor that is there (none: 0); a failure is
// reported (common message 46, "rgy_close_cursor").
tbs_status_t rgy_close_cursor_loudly(rgy_cursor** cursor);
// Deletes each entry there is and clears its slot; stops at the first record
// that is no entry, reports it (message 46, "rgy_delete_entry") and returns
// 1072, leaving that slot and the later ones alone.
tbs_status_t rgy_delete_entries_loudly(int count, rgy_entry** entries);
// One entry per record for the host, stamped with the stamp; on a failure
// the entries made so far are deleted and the status returned.  The hosts
// file must be readable (its status otherwise, and nothing is made).
tbs_status_t rgy_process_fetch_reply(const char* host, int db, const rgy_id_t* id,
                                     const rgy_svr_entry_t* records, rgy_entry** entries,
                                     int count);
// "-hostname", "-local_path" and "-global_path", in that order, into the
// (size, buffer) pairs whose size is not 0 and buffer not null; the first
// failure is reported (message 46, "rgy_getstring_from_entry") and returned.
tbs_status_t rgy_extract_info(const rgy_entry* entry, int host_size, char* host, int local_size,
                              char* local_path, int global_size, char* global_path);

// ---- Shortcuts --------------------------------------------------------------------
//
// Each takes the database, host, region and the key's item and key, makes
// its own walk, closes its cursor and deletes what it collected.  A failed
// step is reported (message 46 naming the lookup); nothing found gives 1002.
// The multiple flag (may be null) is 1 when more than one entry matched,
// else 0, on every path.

// The three paths of the one entry with the key text; a failed step: 1001.
tbs_status_t rgy_getinfo_by_string(int db, const char* host, const char* region, int item,
                                   const char* key, int host_size, char* hostname, int local_size,
                                   char* local_path, int global_size, char* global_path);
// As above by uuid, then "-mount_options" into the fourth buffer when it is
// not null; a failed step gives its own status.
tbs_status_t rgy_getinfo_by_uuid(int db, const char* host, const char* region, int item,
                                 const tbs_uuid_t* key, int host_size, char* hostname,
                                 int local_size, char* local_path, int global_size,
                                 char* global_path, int options_size, char* mount_options);
// The wanted item of the first matching entry into the buffer; a failed
// step: 1001.
tbs_status_t rgy_getstring_by_string(int db, const char* host, const char* region, int item,
                                     const char* key, int wanted, int size, char* buf,
                                     int* multiple);
tbs_status_t rgy_getstring_by_uuid(int db, const char* host, const char* region, int item,
                                   const tbs_uuid_t* key, int wanted, int size, char* buf,
                                   int* multiple);
// The wanted item of the first matching entry read as a uuid.
tbs_status_t rgy_getuuid_by_uuid(int db, const char* host, const char* region, int item,
                                 const tbs_uuid_t* key, int wanted, tbs_uuid_t* out, int* multiple);
tbs_status_t rgy_getuuid_by_string(int db, const char* host, const char* region, int item,
                                   const char* key, int wanted, tbs_uuid_t* out, int* multiple);

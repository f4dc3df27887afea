// Registry calls through a host's location broker: one broker call each,
// the caller's arguments in the request and the reply turned into outputs
// and a status.
//
// Every call holds brenx_call_lock for its whole run (the registry client
// calls with registry_cache_lock held, which comes first).  The database is
// 0 .. 11 (12 for the calls on the whole registry); `three` is the fixed
// value 3 every caller sends.  A failed call prints "<call> call failed"
// with the RPC error and returns 1004 (the pattern lookup of a broker
// without it returns 1007 and prints nothing); a reply status other than 0
// is returned with the outputs untouched.
//
// Lookups register this host in the broker's client list first, then send
// the database stamp and server position (both updated from the reply) and
// fill the caller's elist, which has room for `max` records: a reply with
// more records than that is refused with 1001 and writes nothing.  Each
// record gets its handle and a heap copy of its text (stg_strdup, freed
// with rgy_elist_free); when a copy cannot be made the call stops with 1062
// (the stamp, position and count are written, the records copied so far
// stay and the failed one keeps its handle without text).
#pragma once

#include <cstdint>

#include "brenx/brenx_handle.h"
#include "brenx/rgy_entry.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

inline constexpr int RGY_BACKUP_BUF_SIZE = 513;  // 512 characters and the terminator

tbs_status_t brenx_rgy_get_id(brenx_handle* h, int db, int three, rgy_id_t* id);
tbs_status_t brenx_rgy_get_dtm(brenx_handle* h, int db, int three, rgy_id_t* id, tbs_uuid_t* u3,
                               tbs_uuid_t* u4);

tbs_status_t brenx_rgy_get_entry(brenx_handle* h, int db, int three, const char* region,
                                 rgy_id_t* id, rgy_svr_cursor_h_t* cursor, int max,
                                 rgy_svr_entry_t* elist, int* count);
tbs_status_t brenx_rgy_get_pattern_entry(brenx_handle* h, int db, int three, const char* region,
                                         rgy_id_t* id, rgy_svr_cursor_h_t* cursor,
                                         const char* const* patterns, int pattern_count, int max,
                                         rgy_svr_entry_t* elist, int* count);
tbs_status_t brenx_rgy_findbystring_entry(brenx_handle* h, int db, int three, const char* region,
                                          const char* item, const char* key, rgy_id_t* id,
                                          rgy_svr_cursor_h_t* cursor, int max,
                                          rgy_svr_entry_t* elist, int* count);
tbs_status_t brenx_rgy_findbyuuid_entry(brenx_handle* h, int db, int three, const char* region,
                                        const char* item, const tbs_uuid_t* key, rgy_id_t* id,
                                        rgy_svr_cursor_h_t* cursor, int max, rgy_svr_entry_t* elist,
                                        int* count);
tbs_status_t brenx_rgy_findbyattr_entry(brenx_handle* h, int db, int three, const char* region,
                                        const char* item, const char* text1, const char* text2,
                                        rgy_id_t* id, rgy_svr_cursor_h_t* cursor, int max,
                                        rgy_svr_entry_t* elist, int* count);

// Updates: the stamp must be the database's current one (else 1026).
tbs_status_t brenx_rgy_add_entry(brenx_handle* h, int db, int three, const rgy_id_t* id,
                                 const char* text);
tbs_status_t brenx_rgy_remove_entry(brenx_handle* h, int db, int three, const rgy_id_t* id,
                                    std::uint32_t entry_handle);
// The status is the answer: 0 granted, 1002 no password configured, 1063
// refused.
tbs_status_t brenx_rgy_chk_access(brenx_handle* h, int db, int three, std::int32_t uid,
                                  const char* password);

// One record per database the server lists into infos (room for capacity
// records; a reply listing more is refused with 1001 and writes nothing),
// each name a heap copy (stg_free; null when it could not be made).
tbs_status_t brenx_rgy_get_db_list(brenx_handle* h, int three, int selector, rgy_db_info_t* infos,
                                   int capacity, int* count);
tbs_status_t brenx_rgy_clnt_conf_change(brenx_handle* h, int three, int code, const char* text);
tbs_status_t brenx_rgy_svr_conf_change(brenx_handle* h, int three, int code, const char* text);
// The backup list into *buf (RGY_BACKUP_BUF_SIZE bytes at least).
tbs_status_t brenx_rgy_get_backup(brenx_handle* h, int three, char** buf);
tbs_status_t brenx_rgy_set_backup(brenx_handle* h, int three, const char* text);

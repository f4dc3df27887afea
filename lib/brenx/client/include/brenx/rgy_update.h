// Changing the registry: new entries with a fresh database stamp, their
// addition and removal, and the registration of an object (a view or a qib
// replica) under its uuid.
//
// Every server call holds registry_cache_lock and binds for updates, which
// carries the caller's credentials and first drops the entry caches of the
// database on that host.  A server failure is reported with registry
// message 29 and becomes 1001; refused changes (1063) and stale stamps
// (1026, "registry has been modified") reach the caller unchanged.
//
// A registration refuses a uuid that is registered already (1067) and
// starts over with a fresh stamp while the registry changes under it, at
// most 10 times; its duplicate check and its addition go to the registry
// host that gave the entry its stamp, and no other registry call of the
// process comes between them (other processes may, which the stamp
// catches).
#pragma once

#include "brenx/rgy_entry.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

inline constexpr int RGY_ADD_ATTEMPTS = 10;
inline constexpr int RGY_REMOVE_BATCH = 20;
inline constexpr int RGY_ATTRIBUTES_SIZE = 1024;  // the joined attribute texts and terminator

// 0 and a new empty entry for the host that answered (null: the registry
// host with fail-over), stamped with the database's current stamp; bind
// failures unchanged; 1001 after message 29; 1062 when no memory.
tbs_status_t rgy_create_entry(int db, const char* host, rgy_entry** entry);
// Sends the entry to its host.  1072 for a null entry, one that is none or
// has no host; 1001 when its text cannot be made; 1063 after message 46.
tbs_status_t rgy_add_entry(int db, const rgy_entry* entry);
// Removes the entry (by its server handle) from its host's registry; the
// entry itself stays.
tbs_status_t rgy_remove_entry(int db, const rgy_entry* entry);
// Removes and deletes each entry in order, clearing its slot; the first
// failure is reported (message 46) and returned, the later entries left.
tbs_status_t rgy_remove_and_delete_entries(int count, rgy_entry** entries, int db);
// Removes every entry whose item holds the key, walking them in batches of
// 20; 1002 when none matched.
tbs_status_t rgy_remove_by_string(int db, const char* host, const char* region, int item,
                                  const char* key);
tbs_status_t rgy_remove_by_uuid(int db, const char* host, const char* region, int item,
                                const tbs_uuid_t* key);

// Registers an entry under the key uuid (in the key item) with the items
// given (null: left out): "-hostname", "-local_path", "-global_path",
// "-region", "-owner", the second uuid in its item, and the attribute texts
// joined with "," (cut at 1,023 characters) in "-attributes".  0 when added;
// 1067 when an entry with the key uuid exists; a failed step's status after
// message 46 naming it.
tbs_status_t rgy_addinfo_with_owner(int db, const char* host, const char* region, const char* owner,
                                    int key_item, const tbs_uuid_t* key, const char* hostname,
                                    const char* local_path, const char* global_path,
                                    const tbs_uuid_t* uuid2, int uuid2_item, int attr_count,
                                    const char* const* attrs);
tbs_status_t rgy_addinfo(int db, const char* host, const char* region, int key_item,
                         const tbs_uuid_t* key, const char* hostname, const char* local_path,
                         const char* global_path, const tbs_uuid_t* uuid2, int uuid2_item,
                         int attr_count, const char* const* attrs);
// A view in "view_object" under "-view_uuid".
tbs_status_t rgy_add_view_object(const char* host, const char* owner, const tbs_uuid_t* view_uuid,
                                 const char* hostname, const char* local_path, int attr_count,
                                 const char* const* attrs);
// A qib replica in "qib_object" under "-qib_replica", its family in
// "-qib_family".
tbs_status_t rgy_add_qib_object(const char* host, const tbs_uuid_t* replica, const char* hostname,
                                const char* local_path, const tbs_uuid_t* family, int attr_count,
                                const char* const* attrs);

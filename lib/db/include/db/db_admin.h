// The object database: public calls on views, view databases, pools and
// element pool lists, replicas and their rows, and the operation log.
//
// Results, classes, scans, lists and text buffers follow db/db_obj.h.
// Get calls that allocate hand back what the matching free call of the
// same family releases; the free calls work on both schemas.
#pragma once

#include <cstdint>

#include "db/db.h"
#include "db/db_limits.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

// ---- Views and view databases ----------------------------------------------------------------
// Creates the view record of the uuid, or rewrites its host and path when
// either differs from the stored one; *created 1 when a record was made.
// A host longer than DB_DUMP_HOST_MAX or a path longer than
// DB_DUMP_TEXT_MAX (db/db_limits.h) is refused (result 1), here and in
// db_view_db_set_info.
int db_view_create(db_handle* h, const tbs_uuid_t* uuid, const char* host, const char* path,
                   tbs_dbid_t* view, int* created);
// 14 when the host or the path was cut (after a host that was cut the path
// buffer is left alone).
int db_view_get(db_handle* h, tbs_dbid_t view, tbs_uuid_t* uuid, int host_size, char* host,
                int path_size, char* path);
// 2 and *view 0 when no view has the uuid.
int db_view_find(db_handle* h, const tbs_uuid_t* uuid, tbs_dbid_t* view);
// Every view (host and path null) or those registered with both; exactly
// one of the two is refused.
int db_next_views(db_handle* h, const char* host, const char* path, std::uint32_t* token, int batch,
                  tbs_dbid_t* views, int* count);
int db_view_db_set_info(db_handle* h, tbs_dbid_t dbid, const char* host, const char* path);
// 0 with both buffers untouched while the object has no view record.
int db_view_db_get_info(db_handle* h, tbs_dbid_t dbid, int host_size, char* host, int path_size,
                        char* path);

// ---- Pools and element pool lists --------------------------------------------------------------
int db_pool_set_info(db_handle* h, tbs_dbid_t pool, const qib_pool_info_t* info);
// The alert command is a new string: release it with db_pool_free_info.
int db_pool_get_info(db_handle* h, tbs_dbid_t pool, qib_pool_info_t* info);
int db_pool_free_info(db_handle* h, qib_pool_info_t* info);
// pools[0] stands for the crde slot and must be 0; at most 4 entries.
int db_elem_set_info(db_handle* h, tbs_dbid_t elem, const tbs_dbid_t* pools, int count);
// pools[0] is 0; *count is the stored count, also when above n.
int db_elem_get_info(db_handle* h, tbs_dbid_t elem, int n, tbs_dbid_t* pools, int* count);
int db_elem_set_crde(db_handle* h, tbs_dbid_t elem, tbs_dbid_t crde);
// The element's crde (0 while its count is 0) and the crde recorded for
// that dbid in turn (0 when the first is 0).
int db_elem_get_crde(db_handle* h, tbs_dbid_t elem, tbs_dbid_t* crde, tbs_dbid_t* crde2);
// Scans that examine a bounded number of records per call: a batch may
// come back short, even empty, while the token stays nonzero.
int db_pool_next_dos(db_handle* h, tbs_dbid_t pool, std::uint32_t* token, int batch,
                     tbs_dbid_t* dbids, int* count);
int db_pool_next_elems(db_handle* h, tbs_dbid_t pool, std::uint32_t* token, int batch,
                       tbs_dbid_t* dbids, int* count);

// ---- Trigger types and their links ------------------------------------------------------------
// The current layout: flag2 is not stored and reads back 0.  A schema-54
// qib keeps words 0 to 3 of the operation vector: a get there leaves words
// 4 to 7 of the caller's record as they were.
int db_trtype_set_info(db_handle* h, tbs_dbid_t trtype, const qib_trtype_info_t* info);
int db_trtype_get_info(db_handle* h, tbs_dbid_t trtype, qib_trtype_info_t* info);
int db_trtype_free_info(db_handle* h, qib_trtype_info_t* info);
// The legacy layout, with four vector words and the older common metatypes
// in the restrictions.  The set converts the restriction metatypes in place
// (object kind 3 only); a restriction whose conversion finds no split kind
// is refused (result 1, nothing stored).
int db_trtype_legacy_set_info(db_handle* h, tbs_dbid_t trtype, qib_trtype_legacy_info_t* info);
int db_trtype_legacy_get_info(db_handle* h, tbs_dbid_t trtype, qib_trtype_legacy_info_t* info);
int db_trtype_legacy_free_info(db_handle* h, qib_trtype_legacy_info_t* info);
// Link flag 0 or 1; another value, or dropping a link that does not exist,
// is refused.
int db_obj_add_trtype(db_handle* h, tbs_dbid_t obj, tbs_dbid_t trtype, std::int32_t flag);
int db_obj_drop_trtype(db_handle* h, tbs_dbid_t obj, tbs_dbid_t trtype, std::int32_t flag);
int db_obj_next_trtypes(db_handle* h, tbs_dbid_t obj, std::int32_t flag, std::uint32_t* token,
                        int batch, tbs_dbid_t* dbids, int* count);
int db_trtype_next_objs(db_handle* h, tbs_dbid_t trtype, std::int32_t flag, std::uint32_t* token,
                        int batch, tbs_dbid_t* dbids, int* count);
// The trigger types linked to the object with flag 1, then those that apply
// without a link, each sharing a bit with the vector; one that is both
// comes twice.
int db_obj_next_trtype_candidates(db_handle* h, tbs_dbid_t obj, const qib_opvec_t* ops,
                                  std::uint32_t* token, int batch, tbs_dbid_t* dbids, int* count);
int db_obj_next_trtype_legacy_candidates(db_handle* h, tbs_dbid_t obj,
                                         const qib_opvec_legacy_t* ops, std::uint32_t* token,
                                         int batch, tbs_dbid_t* dbids, int* count);

// ---- Object locks ------------------------------------------------------------------------------
// A lock on a locked object is refused (delete it first); so is deleting
// the lock of an object that has none.
int db_obj_set_lock(db_handle* h, tbs_dbid_t obj, const qib_lock_info_t* info, std::uint32_t flags);
// *locked 1 when any of the objects has a lock.
int db_obj_check_locks(db_handle* h, const tbs_dbid_t* objs, int count, int* locked);
// 2 when the object has no lock: info->names null, the count and flags
// left alone.
int db_obj_get_lock_info(db_handle* h, tbs_dbid_t obj, qib_lock_info_t* info, std::uint32_t* flags);
int db_free_lock_info(db_handle* h, qib_lock_info_t* info);
int db_obj_delete_lock(db_handle* h, tbs_dbid_t obj);
int db_next_locked_objs(db_handle* h, std::uint32_t* token, int batch, tbs_dbid_t* dbids,
                        int* count);

// ---- Replica types, replicas, epoch and export rows ------------------------------------------
// Filter entries of kind 1 only; another kind is refused.
int db_rptype_set_info(db_handle* h, tbs_dbid_t rptype, const qib_rptype_info_t* info);
int db_rptype_get_info(db_handle* h, tbs_dbid_t rptype, qib_rptype_info_t* info);
int db_rptype_free_info(db_handle* h, qib_rptype_info_t* info);
int db_replica_set_info(db_handle* h, tbs_dbid_t replica, const qib_replica_info_t* info);
int db_replica_get_info(db_handle* h, tbs_dbid_t replica, qib_replica_info_t* info);
int db_replica_free_info(db_handle* h, qib_replica_info_t* info);
int db_replica_set_epoch_row_entry(db_handle* h, tbs_dbid_t replica,
                                   const qib_epoch_row_entry_t* entry);
// 2 when there was no entry.
int db_replica_delete_epoch_row_entry(db_handle* h, tbs_dbid_t replica, tbs_dbid_t other);
// In order of the other replicas' dbids; an empty row is null with count 0.
int db_replica_get_epoch_row(db_handle* h, tbs_dbid_t replica, int* count,
                             qib_epoch_row_entry_t** row);
int db_replica_free_epoch_row(db_handle* h, qib_epoch_row_entry_t* row, int count);
int db_replica_set_exprt_row(db_handle* h, tbs_dbid_t replica, std::int32_t time, int count,
                             const qib_epoch_row_entry_t* entries);
int db_replica_get_exprt_row(db_handle* h, tbs_dbid_t replica, std::int32_t time, int* count,
                             qib_epoch_row_entry_t** row);
// The distinct export times, ascending.
int db_replica_next_exprt_times(db_handle* h, tbs_dbid_t replica, std::uint32_t* token, int batch,
                                std::int32_t* times, int* count);
// 2 when the replica had no entry at that time.
int db_replica_delete_exprt_row(db_handle* h, tbs_dbid_t replica, std::int32_t time);
int db_replica_free_export_row(db_handle* h, qib_epoch_row_entry_t* row, int count);

// ---- Operation log -------------------------------------------------------------------------------
// An entry as the callers see it.
struct db_oplog_entry_t {
    tbs_dbid_t replica;       // whose operation
    qib_oplog_id_t oplog_id;  // in that replica's sequence; 0 at append: the next own id
    std::int32_t event_time;  // 0 at append: the entry time
    tbs_dbid_t cr;            // configuration record, 0 none
    std::int32_t nevents;
    tbs_dbid_t* events;  // nevents dbids; null when there are none
    std::uint32_t payload_len;
    char* payload;            // payload_len bytes (a read adds a NUL)
    std::int32_t entry_time;  // 0 at append: now
    qib_oplog_order_t order;  // 0 at append
};

// Appends the entry; its entry time and order number must be 0.  The id,
// when 0, is the next of this replica's id counter; the operation time,
// when 0, the entry time.
int db_oplog_append_entry(db_handle* h, const db_oplog_entry_t* entry, qib_oplog_order_t* order);
// The same, keeping a given entry time (the load's append).
int db_dl_utl_oplog_append_entry(db_handle* h, const db_oplog_entry_t* entry,
                                 qib_oplog_order_t* order);
// Up to n entries after (backward nonzero: before) the start order number
// (0: from the start of that direction).  Release with db_oplog_free_entries.
int db_oplog_next_entries(db_handle* h, int backward, qib_oplog_order_t start, int n,
                          db_oplog_entry_t* entries, int* count);
int db_oplog_free_entries(db_handle* h, db_oplog_entry_t* entries, int count);
// The forward start of the replica's entries after the id; 0x7FFFFFFF when
// it has none.
int db_oplog_id_to_order(db_handle* h, tbs_dbid_t replica, qib_oplog_id_t id,
                         qib_oplog_order_t* order);
// 2 when no entry has the id.
int db_oplog_find_entry(db_handle* h, tbs_dbid_t replica, qib_oplog_id_t id,
                        qib_oplog_order_t* order, qib_oplog_order_t* start);
// 2 at the first order number with no entry (those before it are deleted).
int db_oplog_delete_entries(db_handle* h, const qib_oplog_order_t* orders, int count);
// The last id handed out.
int db_oplog_get_info(db_handle* h, qib_oplog_id_t* id);
// A negative id, or one below an id this replica has logged, is refused.
int db_oplog_reset_oplog_id(db_handle* h, std::int32_t id);

// ---- Checkpoints ---------------------------------------------------------------------------------
// Schema 80 keeps no configuration kind: it reads back 0.
int db_checkpoint_set_info(db_handle* h, tbs_dbid_t checkpoint, const qib_checkpoint_info_t* info);
// The two texts are new strings: release them with db_checkpoint_free_info.
int db_checkpoint_get_info(db_handle* h, tbs_dbid_t checkpoint, qib_checkpoint_info_t* info);
int db_checkpoint_free_info(db_handle* h, qib_checkpoint_info_t* info);
int db_checkpoint_set_cset_list(db_handle* h, tbs_dbid_t checkpoint, std::uint32_t count,
                                const qib_checkpoint_cset_list_t* entries);
int db_checkpoint_get_cset_list(db_handle* h, tbs_dbid_t checkpoint, std::uint32_t* count,
                                qib_checkpoint_cset_list_t** entries);
int db_checkpoint_free_cset_list(db_handle* h, std::uint32_t count,
                                 qib_checkpoint_cset_list_t* entries);

// ---- Transaction start with the repository object, release, mastership, twins ----------------
// The optional debug record of db_start_trans_get_info: kind 1 with a text
// sets the process's debug text (cut to 1,023 characters).
struct db_trans_debug_t {
    std::uint32_t kind;
    const char* text;
};
inline constexpr std::uint32_t DB_TRANS_DEBUG_TEXT = 1;

// Starts the transaction and reads the repository object (well-known
// object 1): its dbid, info flags, oid, metatype and type, and the family
// feature level when the flags carry 0x40000 (else 0).  On area 2, or when
// the qib has no repository object, 0 with every output cleared and the
// transaction open.  12, the transaction aborted, for an update by a client
// below feature level 3 on a repository of kind 2 at family level 3 or
// more; any other failure aborts the transaction and answers the failing
// step's result.
int db_start_trans_get_info(db_handle* h, int kind, int area, const db_trans_debug_t* debug,
                            tbs_dbid_t* repository, std::uint32_t* flags, tbs_oid_t* oid,
                            qib_mtype_t* mtype, tbs_dbid_t* type, std::uint32_t* family_fl);
// The client's feature level, release 1 and the schema the client sees (54
// for a client at level 6 or below, else 80).
int db_get_release_info(db_handle* h, std::uint32_t* feature_level, std::uint32_t* release,
                        std::uint32_t* schema);
// *answer 1 when some object of the metatype is mastered by the replica.
// Metatypes outside 1 to 44 answer 0; 21, 22, 23 and 26 are refused.
int db_obj_mastered_by_replica(db_handle* h, qib_mtype_t mtype, tbs_dbid_t replica,
                               std::uint32_t* answer);
// An evil twin of the name in the directory version's element, bound to
// another object: its directory version and object, both 0 when there is
// none.  Schema 80 only.
int db_ns_check_nsdir_ver_entry(db_handle* h, tbs_dbid_t dir_ver, tbs_dbid_t object,
                                const char* name, tbs_dbid_t* twin_ver, tbs_dbid_t* twin_obj);

// ---- Feature levels --------------------------------------------------------------------------
// The "FeatureLevel" attribute type is the well-known object 70, else the
// attribute type of that name.  Raising stores the level without comparing
// it with the stored one; from level 2 on the attribute type is also made
// well-known and its info word gets bit 0x1.  2 when there is no such
// attribute type or no repository object.
int db_ob_raise_feature_level(db_handle* h, std::int32_t level);
// replica 0: this replica (well-known object 21).  1 without the attribute
// type; 2, *level untouched, when the replica has no value.
int db_replica_get_feature_level(db_handle* h, tbs_dbid_t replica, std::int32_t* level);
int db_replica_raise_feature_level(db_handle* h, tbs_dbid_t replica, std::int32_t level);

// ---- Statistics ----------------------------------------------------------------------------------
struct db_handle_stats_t;
struct stg_area_rec;
// One copy of the statistics record of every database the process opened,
// allocated from the area; count 0 and *records untouched when there is none.
int db_stats_get_all_stats(stg_area_rec* area, std::uint32_t* count, db_handle_stats_t** records);
// The debug text ("No Debug String" while empty) and the name of the
// public call running or last run ("No Call Info" while none), from the area.
struct db_debug_pair_t {
    char* debug;
    char* call;
};
int db_stats_get_debug(stg_area_rec* area, std::uint32_t* count, db_debug_pair_t** pair);

// ---- Pending object types and tasks (schema 80; the free calls both) ------------------------
int db_obj_type_set_type(db_handle* h, const tbs_oid_t* object, const tbs_oid_t* type);
// The type of the first record for the object, which is removed; the nil
// oid when there is none.
int db_obj_type_get_and_rm_type(db_handle* h, const tbs_oid_t* object, tbs_oid_t* type);
// Links the object to every task of the array (an entry with dbid 0 is
// found by name and type, created when missing, and its dbid written back);
// remove_first nonzero unlinks all its tasks first.
int db_obj_tasks_associate(db_handle* h, tbs_dbid_t obj, int remove_first, int count,
                           qib_task_info_t* tasks);
// all nonzero: every task; else the task of the info (found by name and
// type while its dbid is 0, the answer written back).  A link that does not
// exist changes nothing.
int db_obj_task_remove(db_handle* h, tbs_dbid_t obj, int all, qib_task_info_t* task);
// Scans; the infos' names are new strings, freed with db_obj_free_tasks
// (db_task_free_tasks).
int db_obj_get_tasks(db_handle* h, tbs_dbid_t obj, qib_task_type_t type, std::uint32_t* token,
                     int batch, qib_task_info_t* tasks, int* count);
int db_obj_free_tasks(db_handle* h, int count, qib_task_info_t* tasks);
int db_task_get_objs(db_handle* h, qib_task_info_t* task, std::uint32_t* token, int batch,
                     tbs_dbid_t* objs, int* count);
int db_task_find_vers_by_elem(db_handle* h, tbs_dbid_t elem, std::uint32_t* token, int batch,
                              tbs_dbid_t* versions, int* count);
int db_task_next_tasks(db_handle* h, qib_task_type_t type, const char* pattern,
                       std::uint32_t* token, int batch, qib_task_info_t* tasks, int* count);
int db_task_free_tasks(db_handle* h, int count, qib_task_info_t* tasks);

// The operation log's payloads and entries: a payload (qib/oplog_data.h)
// turned into bytes and back, the version size and the event an entry
// carries, the order of an entry known by its replica and id, file
// statuses and ACLs put into the form payload records carry, and the check
// that guards storing a new entry while replicated operations are replayed.
//
// Entries (qib_oplog_ent_t, tbs/xdr_records.h) are read in batches through
// a cursor: oplog_next_entries until it hands out fewer entries than asked,
// oplog_free_entries for each call's entries, oplog_close_cursor at the
// end.  An entry's data points into its batch; its event record and
// configuration-record tree are its own; all stay valid until the entries
// are freed.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "qib/handle.h"
#include "qib/oplog_data.h"
#include "tbs/rolemap.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

inline constexpr const char* OPLOG_SUBSYS = "qib/oplog";
// The initial size of an encoding stream.
inline constexpr std::uint32_t OPLOG_ENCODE_SIZE = 1024;

// ---- Payloads ---------------------------------------------------------------------------------

// On success the bytes start at the stream's buffer and the stream is the
// caller's until oplog_encode_free.
tbs_status_t oplog_encode_data(qib_oplog_data_t* data, char** bytes, std::uint32_t* len,
                               XDR** stream);
tbs_status_t oplog_encode_free(XDR** stream);
// Decodes into the caller's record buffer; *out is the buffer on success,
// null on failure.  oplog_decode_free releases what the decoding allocated.
tbs_status_t oplog_decode_data(const char* bytes, std::uint32_t len, qib_oplog_data_t* buf,
                               qib_oplog_data_t** out);
tbs_status_t oplog_decode_free(qib_oplog_data_t** rec);

// The size of the version an entry carries (branch creations and
// checkins); flag 0 for every other operation.
tbs_status_t oplog_get_ver_size(const qib_oplog_ent_t* ent, std::uint64_t* size, int* flag);
// The entry's event, or for an entry without one the calling process's
// (with the entry's time): a process-wide record valid until the next call.
tbs_status_t oplog_get_event(qibinfo* qibh, const qib_oplog_ent_t* ent, qib_event_info_t** event);
// The order of the replica's entry with the id; 1002 when it is no longer
// in the log.
tbs_status_t oplog_id_to_order(qibinfo* qibh, tbs_dbid_t replica, qib_oplog_id_t id,
                               qib_oplog_order_t* order);

// A stored file status for a payload: owner and group in the form for other
// replicas (to_remote), or both nobody.
tbs_status_t oplog_set_fstat_db(qibinfo* qibh, const tbs_fstat_db_t* in, int to_remote,
                                tbs_fstat_db_t* out);
tbs_status_t oplog_set_fstat(qibinfo* qibh, const tbs_fstat_db_t* in, int to_remote,
                             tbs_fstat_t* out);
// ACLs in the form for other replicas; the out ACL is a new record.
tbs_status_t oplog_set_obj_acl(qibinfo* qibh, const qib_oplog_obj_acl_t* in,
                               qib_oplog_obj_acl_t* out);
tbs_status_t oplog_set_rolemap_acl(qibinfo* qibh, tbs_rolemap_acl_h_t in,
                                   tbs_rolemap_acl_h_t* out);

// While the handle replays and with no entry in hand: whether an operation
// may log a new entry of its own (repairs may; otherwise only the
// acknowledgement of a restored replica, unless this replica still awaits
// recovery).  *this_replica, when 0, is filled.  1001 after the internal
// error for a refusal.
tbs_status_t oplog_ok_to_store_new_entry(qibinfo* qibh, qib_oplog_op_t op,
                                         const qib_oplog_ent_t* ent, tbs_dbid_t* this_replica);

// ---- Entries ----------------------------------------------------------------------------------

// Entries are read from the database this many at a time.
inline constexpr int OPLOG_BATCH = 128;
// Batch slots of a new cursor (doubled when a batch finds none free).
inline constexpr int OPLOG_CURSOR_SLOTS = 16;
// The order past every entry: the start of the gap check's minimum.
inline constexpr qib_oplog_order_t OPLOG_ORDER_END = 0x7FFFFFFF;

struct qib_oplog_cursor_t;

// Hands out up to max entries (and the n-th its event in events[n]) from
// the cursor, made by the first call (*cursor null): from start (0: the
// first entry of the direction, or with a filter the first a filter pair
// lacks, after the check that the log has no gap for the pairs), not past
// bound (0: none), only entries a filter pair's replica has an id below;
// peek: the first such entry with its event, nothing attached, and stop;
// brief: no events, nothing attached.  *count is set also on failure (the
// entries then not to be used).
tbs_status_t oplog_next_entries(qibinfo* qibh, int backward, qib_oplog_order_t start,
                                qib_oplog_order_t bound, int n_filter,
                                const qib_epoch_row_entry_t* filter, int max, int peek, int brief,
                                qib_event_legacy_info_t* events, qib_oplog_cursor_t** cursor,
                                qib_oplog_ent_t* entries, int* count);
// Frees what the first count entries hold and gives their batches back.
tbs_status_t oplog_free_entries(qibinfo* qibh, qib_oplog_cursor_t** cursor, int count,
                                qib_oplog_ent_t* entries);
// Frees the cursor with all its batches; *cursor null after.
tbs_status_t oplog_close_cursor(qibinfo* qibh, qib_oplog_cursor_t** cursor);

// ---- Configuration-record trees ---------------------------------------------------------------

struct hash_table;
struct db_handle;
struct utl_trans_restart_t;

// The tree of the configuration record into *out (kept: nested records of
// their own, sub-records already in the table of known records referred to
// by oid), or with out null only the record and all below it entered in
// the table (dbid to the oid of the record's first derived object; made by
// the first record entered, the caller's to delete with hash_delete_ht).
// With a restart record the read transaction (*dbh) is restarted between
// records as its quantum passes.  On failure the tree and the table are
// gone (*table null): 1062 out of memory, 1001 for a record that refers
// back to itself, or the status of a record's read.
tbs_status_t oplog_maybe_build_cr_info_punctuated(qibinfo* qibh, hash_table** table,
                                                  tbs_dbid_t cr, qib_oplog_cr_t* out,
                                                  db_handle** dbh, utl_trans_restart_t* restart);
// The same with an out record required (1072 without).
tbs_status_t oplog_build_cr_info_punctuated(qibinfo* qibh, hash_table** table, tbs_dbid_t cr,
                                            qib_oplog_cr_t* out, db_handle** dbh,
                                            utl_trans_restart_t* restart);
tbs_status_t oplog_build_cr_info(qibinfo* qibh, hash_table** table, tbs_dbid_t cr,
                                 qib_oplog_cr_t* out);
// Frees what the tree holds and clears it; its own block stays the caller's.
tbs_status_t oplog_free_cr_info(qibinfo* qibh, qib_oplog_cr_t* rec);

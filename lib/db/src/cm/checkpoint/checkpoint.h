// Checkpoints (metatype 33), the older form of baselines.  Schema 54 keeps
// a checkpoint in a record of its own (record 63); schema 80 keeps it in a
// baseline record (record 17, cm/baseline/baseline.h) and translates the info
// on every call: the checkpoint's dbid is the baseline's owner, text1 (its
// first text) is the baseline's text2 and text2 the baseline's text1, and
// the configuration kind is not kept (it reads back 0).  Schema 80 still
// lists checkpoints over its record 81, which it never creates.
//
// Info (qib_checkpoint_info_t): dbid, text1, kind (the configuration kind),
// text2.  The change-set list holds qib_checkpoint_cset_list_t entries, 8
// bytes {dbid, word}, back to back in host order.
//
// Mastership.  A checkpoint is blocked when the handle checks mastership in
// this transaction and the checkpoint's one arrow of the well-known
// hyperlink type 69 ties it to a label type (metatype 20) that is
// mastership-locked (info bit 0x2000000) and mastered by another replica.
// Schema 80 stores new checkpoints as metatype 41, so the test takes stored
// 33 and 41 alike.  Deleting (here) or renaming (the object layer) a blocked
// checkpoint prints message 89 and is refused: the frame aborts the
// transaction and the call answers DB_REFUSED, the checkpoint unchanged.
// Only a client whose name contains "sync" and that the transaction has
// verified as privileged is let through.
#pragma once

#include "base/core/schema.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

DB_DECLARE_BUILDS(void, db__checkpoint_create_obj, (db_handle * h, tbs_dbid_t checkpoint))
DB_DECLARE_BUILDS(void, db__checkpoint_set_info,
                  (db_handle * h, tbs_dbid_t checkpoint, const qib_checkpoint_info_t* info))
// The texts are new strings, released by free info.
DB_DECLARE_BUILDS(void, db__checkpoint_get_info,
                  (db_handle * h, tbs_dbid_t checkpoint, qib_checkpoint_info_t* info))
void db__checkpoint_free_info_80(qib_checkpoint_info_t* info);
void db__checkpoint_free_info_54(qib_checkpoint_info_t* info);
DB_DECLARE_BUILDS(void, db__checkpoint_set_cset_list,
                  (db_handle * h, tbs_dbid_t checkpoint, int n,
                   const qib_checkpoint_cset_list_t* entries))
// A new copy of the list, freed with db__checkpoint_free_cset_list.
DB_DECLARE_BUILDS(void, db__checkpoint_get_cset_list,
                  (db_handle * h, tbs_dbid_t checkpoint, int* n,
                   qib_checkpoint_cset_list_t** entries))
void db__checkpoint_free_cset_list_80(qib_checkpoint_cset_list_t* entries);
void db__checkpoint_free_cset_list_54(qib_checkpoint_cset_list_t* entries);
// The mastership check, then the record, its strings and the checkpoint's
// process variables go.
DB_DECLARE_BUILDS(void, db__checkpoint_delete_obj, (db_handle * h, tbs_dbid_t checkpoint))
// The checkpoint records (81 in schema 80, 63 in schema 54) by ascending
// dbid; a first call for another metatype than 33 is refused.
DB_DECLARE_BUILDS(void, db__checkpoint_next_objs,
                  (db_handle * h, qib_mtype_t mtype, db_cursor** cursor, int batch, tbs_dbid_t* out,
                   int* count))
// 1 when the checkpoint is blocked (above), else 0.  Stored links the check
// cannot read as one tie to one label type (two arrows of type 69, a tie to
// another kind of object) are refused (message 87, result 1).
DB_DECLARE_BUILDS(int, db__checkpoint_is_mod_master_blocked, (db_handle * h, tbs_dbid_t checkpoint))
// Message 89 and the refusal when the object is blocked and the caller is
// not a verified privileged synchronisation client (the delete and rename
// paths).
DB_DECLARE_BUILDS(void, db__checkpoint_require_not_blocked, (db_handle * h, tbs_dbid_t object))

// Process definitions: a change-management process (variables, states,
// subroutine libraries, rules with their conditions, access restrictions
// and actions) stored under its uuid, and the searches for the rules and
// actions that apply to an operation on jov objects.
//
// A definition (qib_procdef_rec_t) is stored partly as XDR strings of the
// string store (the definition without its libraries and rules, each rule
// without its actions, each action) and partly as records the rule search
// scans: one definition record (schema 80: 75, schema 54: 57) keyed by a
// hash of its uuid, one library record (76 / 58) per library in the
// definition's set, one rule record (77 / 59) per rule, keyed by (definition,
// rule index), owning one operation accelerator (78 / 60) per operation
// pair, and one action record (79 / 61) per action, keyed by (definition,
// rule index, action index).
//
// The uuid hash is part of the stored format: tbs_uuid_to_hash32.
//
// Listed users and roles (the principal lists of user filters) hold a
// reference on their records while listed; the states a definition
// declares hold a state reference.  Oids that name nothing, principals of
// another kind and a uuid stored twice are refused (message 87, result 1)
// before anything is written.
#pragma once

#include <cstdint>

#include "base/core/schema.h"
#include "db/db_process.h"
#include "strings/str/str.h"
#include "tbs/types.h"
#include "tbs/xdr_procdef.h"

struct db_handle;
struct db_cursor;

// ---- Definitions ---------------------------------------------------------------------------------
// Stores a new definition under the uuid (the record's own uuid is not
// looked at) for the version (0: none; a version gives reference count 1).
// A uuid already stored, or a version that already has a definition, is
// refused (message 87, result 1) before anything is written.
DB_DECLARE_BUILDS(void, db__process_set_procdef,
                  (db_handle * h, const tbs_uuid_t* uuid, tbs_dbid_t version,
                   const qib_procdef_rec_t* def))
// 0 and a new definition with its libraries and rules (each with its
// actions), released with db__process_free_procdef; 2 when none has the uuid.
DB_DECLARE_BUILDS(int, db__process_get_procdef,
                  (db_handle * h, const tbs_uuid_t* uuid, tbs_dbid_t* version,
                   qib_procdef_rec_t** def))
void db__process_free_procdef_80(qib_procdef_rec_t* def);
void db__process_free_procdef_54(qib_procdef_rec_t* def);
// 0 after deleting (also for the null uuid), 2 when not found.
DB_DECLARE_BUILDS(int, db__process_delete_procdef, (db_handle * h, const tbs_uuid_t* uuid))
DB_DECLARE_BUILDS(int, db__process_add_procdef_ref, (db_handle * h, const tbs_uuid_t* uuid))
// Schema 80: a count above 1 goes down by one, else becomes 1; schema 54:
// a count above 0 goes down by one.  With clear_version the
// definition is no longer found by its version.  The null uuid gives 0, 0.
DB_DECLARE_BUILDS(int, db__process_rm_procdef_ref,
                  (db_handle * h, const tbs_uuid_t* uuid, int clear_version, std::int32_t* count))
DB_DECLARE_BUILDS(int, db__process_get_procdef_ref_cnt,
                  (db_handle * h, const tbs_uuid_t* uuid, std::int32_t* count))
DB_DECLARE_BUILDS(int, db__process_set_procdef_ref_cnt,
                  (db_handle * h, const tbs_uuid_t* uuid, std::int32_t count))
// The uuid of the definition stored for the version; a version without one
// takes the dbid-miss path (8 for an input dbid).
DB_DECLARE_BUILDS(void, db__process_get_procdef_ver_uuid,
                  (db_handle * h, tbs_dbid_t version, tbs_uuid_t* uuid))
// 0 and the definition's libraries of the kind (names new), 2 when not found.
DB_DECLARE_BUILDS(int, db__process_find_subr_libs,
                  (db_handle * h, const tbs_uuid_t* uuid, std::int32_t kind, int* count,
                   qib_procdef_subr_library_t** libs))
void db__process_free_subr_libs_80(int count, qib_procdef_subr_library_t* libs);
void db__process_free_subr_libs_54(int count, qib_procdef_subr_library_t* libs);
// One batch of definitions in hash order; the cursor closes on a short batch.
DB_DECLARE_BUILDS(void, db__process_next_procdef,
                  (db_handle * h, db_cursor** cursor, int batch, tbs_uuid_t* uuids,
                   tbs_dbid_t* versions, int* count))

// ---- String encodings ----------------------------------------------------------------------------
DB_DECLARE_BUILDS(db_strid_t, db__proc_rule_to_strid,
                  (db_handle * h, const qib_procdef_rule_desc_t* rule))
DB_DECLARE_BUILDS(db_strid_t, db__proc_action_to_strid,
                  (db_handle * h, const qib_procdef_action_t* action))
DB_DECLARE_BUILDS(db_strid_t, db__proc_procdef_to_strid,
                  (db_handle * h, const qib_procdef_rec_t* def))
// Decode into the caller's record (zeroed first); free its contents with
// the matching free.
DB_DECLARE_BUILDS(void, db__proc_strid_to_rule,
                  (db_handle * h, db_strid_t id, qib_procdef_rule_desc_t* rule))
DB_DECLARE_BUILDS(void, db__proc_strid_to_action,
                  (db_handle * h, db_strid_t id, qib_procdef_action_t* action))
// A new definition record, freed whole by db__proc_strid_to_procdef_free.
DB_DECLARE_BUILDS(void, db__proc_strid_to_procdef,
                  (db_handle * h, db_strid_t id, qib_procdef_rec_t** def))
void db__proc_strid_to_rule_free(qib_procdef_rule_desc_t* rule);
void db__proc_strid_to_action_free(qib_procdef_action_t* action);
void db__proc_strid_to_procdef_free(qib_procdef_rec_t* def);

// ---- Rule applicability --------------------------------------------------------------------------
// Result codes of the entries.
enum : std::int32_t {
    DB_RULE_APPLIES = 0,
    DB_RULE_USER_EXCLUDED = 1,
    DB_RULE_END_OF_CHAIN = 2,
    DB_RULE_NONE_FOR_OBJECT = 3,
    DB_RULE_VISITED = 4,
    DB_RULE_NO_OP_PAIR = 5,
    DB_RULE_ITEMS_FALSE = 6,
    DB_RULE_STATE_NOT_LISTED = 7,
    DB_RULE_NOT_MEMBER = 8,
    DB_RULE_ROLE_UNRESOLVED = 9,
    DB_RULE_MALFORMED_ITEMS = 11,
    DB_RULE_UNKNOWN_OPERATOR = 12,
    DB_RULE_UNKNOWN_CELL = 13,
    DB_RULE_UNKNOWN_STATE_FILTER = 14,
    DB_RULE_UNKNOWN_USER_FILTER = 15,
    DB_RULE_BAD_VARIABLE = 16,
    DB_RULE_NO_DEFINITION = 17,
    DB_RULE_BAD_MTYPE_CELL = 20,
};
// Operations from this value up are guide operations.
inline constexpr qib_procdef_op_t DB_PROC_GUIDE_OP = 0x40000000;
inline constexpr qib_procdef_op_t DB_PROC_ANY_OP = 1;

// The entries of the searches: db_app_rule_t and db_app_action_t
// (db/db_process.h).

// The rule entries of every object on the parent chains of the activities
// (flag word per activity), for the operation on an object of the metatype
// and class bits with the items, by the user; report_all also reports the
// rules that do not apply and why.
DB_DECLARE_BUILDS(void, db__process_find_app_rules,
                  (db_handle * h, int n_acts, const tbs_dbid_t* acts, const std::uint32_t* flags,
                   qib_procdef_op_t op, qib_mtype_t mtype, qib_mtype_class_t mclass, int n_items,
                   const qib_procdef_item_sel_t* items, tbs_dbid_t user, int report_all, int* count,
                   db_app_rule_t** entries))
// The guide rules of the object's own process.
DB_DECLARE_BUILDS(void, db__process_find_app_guide_rules,
                  (db_handle * h, tbs_dbid_t object, tbs_dbid_t user, tbs_dbid_t state,
                   int report_all, int* count, db_app_rule_t** entries))
// The actions of every rule entry of result 0.
DB_DECLARE_BUILDS(void, db__process_find_app_actions,
                  (db_handle * h, int n_rules, const db_app_rule_t* rules, tbs_dbid_t user,
                   int report_all, int* count, db_app_action_t** entries))
void db__process_free_app_rules_80(int count, db_app_rule_t* entries);
void db__process_free_app_rules_54(int count, db_app_rule_t* entries);
void db__process_free_app_guide_rules_80(int count, db_app_rule_t* entries);
void db__process_free_app_guide_rules_54(int count, db_app_rule_t* entries);
void db__process_free_app_actions_80(int count, db_app_action_t* entries);
void db__process_free_app_actions_54(int count, db_app_action_t* entries);

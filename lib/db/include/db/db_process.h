// The object database: public calls on process definitions, the searches
// for the rules and actions that apply to an operation, and process
// variables.
//
// Results, classes and scans as in db/db_obj.h; every call works on both
// schemas.  A definition is stored once under its version uuid, bound to at
// most one owner object, with a reference count its users keep; its content
// never changes.  Calls given a version uuid answer 2 when no definition has
// it.  Requests a client can get wrong (a uuid stored twice, an oid in a
// definition that names nothing or a principal of another kind, counts no
// array can have) are refused: message 87, result 1, nothing written.
//
// What the get and find calls hand back belongs to the caller until the
// matching free call.
#pragma once

#include <cstdint>

#include "db/db.h"
#include "tbs/types.h"
#include "tbs/xdr_procdef.h"

// One entry of a rule search: the activity whose definition was searched
// (0 at the end of a chain), that definition's version uuid, the rule's
// index and the entry's code (0 applies, 1 applies but the user is
// excluded, 2 end of chain, 3 nothing listed for the activity, 4 already
// visited, 5 to 7 a filter that does not match, 9 and up errors of the
// rule).
struct db_app_rule_t {
    tbs_dbid_t object;
    tbs_uuid_t uuid;
    std::int32_t rule;
    std::int32_t result;
};
// One action of an applicable rule; code 0 the action's user filter admits
// the user, 8 it excludes the user, 15 an unknown filter type.
struct db_app_action_t {
    tbs_dbid_t object;
    tbs_uuid_t uuid;
    std::int32_t rule;
    std::int32_t action_index;
    qib_procdef_action_t action;
    std::int32_t result;
};

// ---- Definitions ---------------------------------------------------------------------------------
// Stores the definition under the uuid, bound to the owner (0: none) with
// reference count 1 (0 without an owner).  An owner has at most one
// definition: a uuid already stored, or an owner that already has a
// definition, is refused (result 1) with nothing written.
int db_process_set_procdef(db_handle* h, const tbs_uuid_t* uuid, tbs_dbid_t owner,
                           const qib_procdef_rec_t* def);
// *def a new definition with its libraries and rules, released by
// db_process_free_procdef; 2 (owner 0, def null) when none has the uuid.
int db_process_get_procdef(db_handle* h, const tbs_uuid_t* uuid, tbs_dbid_t* owner,
                           qib_procdef_rec_t** def);
int db_process_free_procdef(db_handle* h, qib_procdef_rec_t* def);
// The null uuid deletes nothing and answers 0.
int db_process_delete_procdef(db_handle* h, const tbs_uuid_t* uuid);
int db_process_add_procdef_ref(db_handle* h, const tbs_uuid_t* uuid);
int db_process_get_procdef_ref_cnt(db_handle* h, const tbs_uuid_t* uuid, std::uint32_t* count);
int db_process_set_procdef_ref_cnt(db_handle* h, const tbs_uuid_t* uuid, std::uint32_t count);
// One reference less (schema 80: never below 1; schema 54: never below 0);
// with detach the owner no longer finds the definition.  The null uuid
// answers 0 with count 0.
int db_process_rm_procdef_ref(db_handle* h, const tbs_uuid_t* uuid, tbs_boolean_t detach,
                              std::uint32_t* count);
// The uuid of the definition bound to the owner; 8 when none is.
int db_process_get_procdef_ver_uuid(db_handle* h, tbs_dbid_t owner, tbs_uuid_t* uuid);
// The definition's libraries of the kind, in its order (texts new); null
// and 0 when it has none.  Released by db_process_free_subr_libs.
int db_process_find_subr_libs(db_handle* h, const tbs_uuid_t* uuid, std::int32_t kind,
                              std::uint32_t* count, qib_procdef_subr_library_t** libs);
int db_process_free_subr_libs(db_handle* h, std::uint32_t count, qib_procdef_subr_library_t* libs);
// Batches of the stored definitions: uuids[i] and owners[i] describe one.
int db_process_next_procdef(db_handle* h, std::uint32_t* token, int batch, tbs_uuid_t* uuids,
                            tbs_dbid_t* owners, int* count);

// ---- Rule searches -------------------------------------------------------------------------------
// The rules that apply to operation op on an item of the metatype and class
// bits, with the items, by the user, on the parent chains of the activities
// (a flag word each); with all_rules every rule of the considered kind is
// listed with its code.  The user and the activities are input dbids.
int db_process_find_app_rules(db_handle* h, std::uint32_t n_acts, const tbs_dbid_t* acts,
                              const std::uint32_t* flags, qib_procdef_op_t op, qib_mtype_t mtype,
                              qib_mtype_class_t mclass, std::uint32_t n_items,
                              const qib_procdef_item_sel_t* items, tbs_dbid_t user,
                              tbs_boolean_t all_rules, std::uint32_t* count,
                              db_app_rule_t** entries);
int db_process_free_app_rules(db_handle* h, std::uint32_t count, db_app_rule_t* entries);
// The guide rules of the activity's own definition, for the user in the
// state.
int db_process_find_app_guide_rules(db_handle* h, tbs_dbid_t activity, tbs_dbid_t user,
                                    tbs_dbid_t state, tbs_boolean_t all_rules, std::uint32_t* count,
                                    db_app_rule_t** entries);
int db_process_free_app_guide_rules(db_handle* h, std::uint32_t count, db_app_rule_t* entries);
// The actions of the rule entries of code 0 (all_actions: also those that
// exclude the user).
int db_process_find_app_actions(db_handle* h, std::uint32_t n_rules, const db_app_rule_t* rules,
                                tbs_dbid_t user, tbs_boolean_t all_actions, std::uint32_t* count,
                                db_app_action_t** entries);
int db_process_free_app_actions(db_handle* h, std::uint32_t count, db_app_action_t* entries);

// ---- Process variables ---------------------------------------------------------------------------
// Replaces the object's variable of the name; a null or empty value only
// deletes it.
int db_process_set_var(db_handle* h, tbs_dbid_t object, const char* name, std::int32_t kind,
                       qib_mtype_t mtype, const char* value);
// 0 with the fields and a new value (db_process_free_var); 2 when there is
// none (*value null, *mtype 0, *kind left alone).
int db_process_get_var(db_handle* h, tbs_dbid_t object, const char* name, std::int32_t* kind,
                       std::int32_t* mtype, char** value);
int db_process_free_var(db_handle* h, char* value);
// One variable per call, in the order of their names' string ids; after the
// last, null outputs and token 0.  Released by db_process_free_next_vars.
int db_process_next_vars(db_handle* h, tbs_dbid_t object, std::uint32_t* token, char** name,
                         std::int32_t* kind, std::int32_t* mtype, char** value);
int db_process_free_next_vars(db_handle* h, char* name, char* value);
int db_process_delete_var(db_handle* h, tbs_dbid_t object, const char* name);
int db_process_delete_var_all(db_handle* h, tbs_dbid_t object);

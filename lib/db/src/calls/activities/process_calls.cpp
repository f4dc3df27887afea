// Public calls on process definitions, the rule, guide-rule and action
// searches, and process variables.
#include "calls/cm/jov.h"
#include "calls/common/list.h"
#include "calls/common/token_call.h"
#include "base/frame/frame.h"
#include "db/db_process.h"
#include "activities/proc/proc.h"
#include "activities/pvar/pvar.h"

namespace {

// A call on the definition of a version uuid: body(schema tag) -> result.
template <class F>
int uuid_call(db_handle* h, const db::call_spec& spec, const tbs_uuid_t* uuid, F&& body) {
    // The key is a uuid, so the dbid list is empty and the null test is made here, before body
    // runs; bodies may use uuid without testing it. Unlike a body that ends in DB_OK, each must
    // return a result, and the fixed int return type makes that the call's answer.
    return db::call(h, spec, {}, [&](auto s) -> int {
        if (uuid == nullptr) db::refuse(h);
        return body(s);
    });
}

}  // namespace

// Goes through db::call and not uuid_call because it also has an owner dbid to put in the list.
// For that reason it has to test uuid itself.
int db_process_set_procdef(db_handle* h, const tbs_uuid_t* uuid, tbs_dbid_t owner,
                           const qib_procdef_rec_t* def) {
    return db::call(h, db::update_call("db_process_set_procdef"), {owner}, [&](auto s) {
        if (uuid == nullptr || def == nullptr) db::refuse(h);
        // The owner becomes the definition's key: it must exist.
        db::require_present<decltype(s)>(h, {owner});
        db__process_set_procdef<decltype(s)>(h, uuid, owner, def);
        return DB_OK;
    });
}

int db_process_get_procdef(db_handle* h, const tbs_uuid_t* uuid, tbs_dbid_t* owner,
                           qib_procdef_rec_t** def) {
    return uuid_call(h, db::read_call("db_process_get_procdef"), uuid, [&](auto s) {
        // Tested before the two assignments below, which clear the results so that a lookup that
        // finds nothing leaves 0 and null instead of old values.
        if (owner == nullptr || def == nullptr) db::refuse(h);
        *owner = 0;
        *def = nullptr;
        // The record code's result is passed on unchanged, so the caller can tell a missing
        // definition from a found one. A definition handed out here goes back through
        // db_process_free_procdef.
        return db__process_get_procdef<decltype(s)>(h, uuid, owner, def);
    });
}

int db_process_free_procdef(db_handle* h, qib_procdef_rec_t* def) {
    return db::call(h, db::free_call("db_process_free_procdef"), {}, [&](auto s) {
        if (def != nullptr) DB_JOV_BUILD(s, db__process_free_procdef)(def);
        return DB_OK;
    });
}

// The record code decides the answer, including the one for a uuid with no definition; nothing is
// looked up here beforehand.
int db_process_delete_procdef(db_handle* h, const tbs_uuid_t* uuid) {
    return uuid_call(h, db::update_call("db_process_delete_procdef"), uuid,
                     [&](auto s) { return db__process_delete_procdef<decltype(s)>(h, uuid); });
}

int db_process_add_procdef_ref(db_handle* h, const tbs_uuid_t* uuid) {
    return uuid_call(h, db::update_call("db_process_add_procdef_ref"), uuid,
                     [&](auto s) { return db__process_add_procdef_ref<decltype(s)>(h, uuid); });
}

// Reads the reference count into a signed local and converts it for the caller. The local is
// needed because the record code works with a signed word while the public call uses an unsigned
// one.
int db_process_get_procdef_ref_cnt(db_handle* h, const tbs_uuid_t* uuid, std::uint32_t* count) {
    return uuid_call(h, db::read_call("db_process_get_procdef_ref_cnt"), uuid, [&](auto s) {
        if (count == nullptr) db::refuse(h);
        std::int32_t n = 0;
        const int r = db__process_get_procdef_ref_cnt<decltype(s)>(h, uuid, &n);
        // *count is left as it was when the read fails, so callers must look at the result before
        // using it.
        if (r == DB_OK) *count = static_cast<std::uint32_t>(n);
        return r;
    });
}

// The cast keeps the 32 bits and changes just their reading: 4294967295 is stored as -1, and
// db_process_get_procdef_ref_cnt casts it back to 4294967295.
int db_process_set_procdef_ref_cnt(db_handle* h, const tbs_uuid_t* uuid, std::uint32_t count) {
    return uuid_call(h, db::update_call("db_process_set_procdef_ref_cnt"), uuid, [&](auto s) {
        // The stored word as the caller gave it.
        return db__process_set_procdef_ref_cnt<decltype(s)>(h, uuid,
                                                            static_cast<std::int32_t>(count));
    });
}

int db_process_rm_procdef_ref(db_handle* h, const tbs_uuid_t* uuid, tbs_boolean_t detach,
                              std::uint32_t* count) {
    return uuid_call(h, db::update_call("db_process_rm_procdef_ref"), uuid, [&](auto s) {
        // Comes before the record call so that no reference is removed when the remaining count
        // cannot be reported.
        if (count == nullptr) db::refuse(h);
        std::int32_t n = 0;
        // detach may be any nonzero value; the comparison turns it into a plain true or false, so
        // 2 and 1 mean the same to the record code.
        const int r = db__process_rm_procdef_ref<decltype(s)>(h, uuid, detach != 0, &n);
        if (r == DB_OK) *count = static_cast<std::uint32_t>(n);
        return r;
    });
}

// Goes from owner to uuid, the reverse of db_process_get_procdef, which finds the owner from the
// uuid. Its key is a dbid, so uuid is a result here and is tested as one.
int db_process_get_procdef_ver_uuid(db_handle* h, tbs_dbid_t owner, tbs_uuid_t* uuid) {
    return db::call(h, db::read_call("db_process_get_procdef_ver_uuid"), {owner}, [&](auto s) {
        if (uuid == nullptr) db::refuse(h);
        db__process_get_procdef_ver_uuid<decltype(s)>(h, owner, uuid);
        return DB_OK;
    });
}

int db_process_find_subr_libs(db_handle* h, const tbs_uuid_t* uuid, std::int32_t kind,
                              std::uint32_t* count, qib_procdef_subr_library_t** libs) {
    return uuid_call(h, db::read_call("db_process_find_subr_libs"), uuid, [&](auto s) {
        if (count == nullptr || libs == nullptr) db::refuse(h);
        *count = 0;
        *libs = nullptr;
        // Starts at 0 because it is copied to *count whatever the result is. After a failure that
        // left n alone, the caller sees a count of 0.
        int n = 0;
        // libs is passed on directly, already cleared to null, so the array and n are set by the
        // same call and belong together.
        const int r = db__process_find_subr_libs<decltype(s)>(h, uuid, kind, &n, libs);
        *count = static_cast<std::uint32_t>(n);
        return r;
    });
}

int db_process_free_subr_libs(db_handle* h, std::uint32_t count, qib_procdef_subr_library_t* libs) {
    return db::call(h, db::free_call("db_process_free_subr_libs"), {}, [&](auto s) {
        // With a null libs even entry_count is skipped, so a leftover count beside a null pointer
        // is not judged and the call answers DB_OK.
        if (libs != nullptr)
            DB_JOV_BUILD(s, db__process_free_subr_libs)(db::entry_count(h, count, libs), libs);
        return DB_OK;
    });
}

int db_process_next_procdef(db_handle* h, std::uint32_t* token, int batch, tbs_uuid_t* uuids,
                            tbs_dbid_t* owners, int* count) {
    return db::scan_call(h, db::read_call("db_process_next_procdef"), token, batch, count, {},
                         [&](auto s, db_cursor** c) {
                             // scan_call is given count and batch but not these arrays, so they
                             // are tested here. Both are filled in one scan and need room for
                             // batch entries each.
                             if (uuids == nullptr || owners == nullptr) db::refuse(h);
                             db__process_next_procdef<decltype(s)>(h, c, batch, uuids, owners,
                                                                   count);
                         });
}

// ---- Rule searches -------------------------------------------------------------------------------

int db_process_find_app_rules(db_handle* h, std::uint32_t n_acts, const tbs_dbid_t* acts,
                              const std::uint32_t* flags, qib_procdef_op_t op, qib_mtype_t mtype,
                              qib_mtype_class_t mclass, std::uint32_t n_items,
                              const qib_procdef_item_sel_t* items, tbs_dbid_t user,
                              tbs_boolean_t all_rules, std::uint32_t* count,
                              db_app_rule_t** entries) {
    // Only user is a single dbid, so it alone is in the list; the activities come as an array and
    // are checked further down. The two count and pointer pairs are settled first, then the result
    // pointers, then the array's contents.
    return db::call(h, db::read_call("db_process_find_app_rules"), {user}, [&](auto s) {
        const int n = db::entry_count(h, n_acts, acts);
        // flags has no count of its own and goes by that of acts. Three activities with null flags
        // are refused; with no activities null flags are accepted.
        if (n != 0 && flags == nullptr) db::refuse(h);
        const int m = db::entry_count(h, n_items, items);
        if (count == nullptr || entries == nullptr) db::refuse(h);
        // Must follow entry_count, which has by then judged the array and its length n.
        db__err_input_dbid_array(acts, n);
        int got = 0;
        // all_rules becomes a plain bool by comparison with 0. got receives the number of entries
        // as an int and is copied to the caller's count after the search comes back.
        db__process_find_app_rules<decltype(s)>(h, n, acts, flags, op, mtype, mclass, m, items,
                                                user, all_rules != 0, &got, entries);
        *count = static_cast<std::uint32_t>(got);
        return DB_OK;
    });
}

// Takes a single activity, so all three dbids fit the call's list and no array check is needed.
// The results have the same type as those of db_process_find_app_rules but have their own free
// call.
int db_process_find_app_guide_rules(db_handle* h, tbs_dbid_t activity, tbs_dbid_t user,
                                    tbs_dbid_t state, tbs_boolean_t all_rules, std::uint32_t* count,
                                    db_app_rule_t** entries) {
    return db::call(h, db::read_call("db_process_find_app_guide_rules"), {activity, user, state},
                    [&](auto s) {
                        if (count == nullptr || entries == nullptr) db::refuse(h);
                        int got = 0;
                        db__process_find_app_guide_rules<decltype(s)>(
                            h, activity, user, state, all_rules != 0, &got, entries);
                        *count = static_cast<std::uint32_t>(got);
                        return DB_OK;
                    });
}

// Takes an array of db_app_rule_t, the type both rule searches hand out, so their results can be
// passed in with their count. The rules are read and not freed here; they stay with the caller.
int db_process_find_app_actions(db_handle* h, std::uint32_t n_rules, const db_app_rule_t* rules,
                                tbs_dbid_t user, tbs_boolean_t all_actions, std::uint32_t* count,
                                db_app_action_t** entries) {
    return db::call(h, db::read_call("db_process_find_app_actions"), {user}, [&](auto s) {
        // Judges the rule array and its count before the search reads any rule.
        const int n = db::entry_count(h, n_rules, rules);
        if (count == nullptr || entries == nullptr) db::refuse(h);
        int got = 0;
        db__process_find_app_actions<decltype(s)>(h, n, rules, user, all_actions != 0, &got,
                                                  entries);
        *count = static_cast<std::uint32_t>(got);
        return DB_OK;
    });
}

// The free calls of the searches: the count is the caller's and only the
// actions use it.
#define DB_PROCESS_FREE_CALL(name, entry_t)                                                        \
    int db_##name(db_handle* h, std::uint32_t count, entry_t* entries) {                           \
        return db::call(h, db::free_call("db_" #name), {}, [&](auto s) {                           \
            if (entries != nullptr)                                                                \
                DB_JOV_BUILD(s, db__##name)(db::entry_count(h, count, entries), entries);          \
            return DB_OK;                                                                          \
        });                                                                                        \
    }
// One name yields three: process_free_app_rules gives the public db_process_free_app_rules, the
// same text as the call's name, and the record function db__process_free_app_rules. In the macro,
// null entries skip both the count check and the free.
DB_PROCESS_FREE_CALL(process_free_app_rules, db_app_rule_t)
DB_PROCESS_FREE_CALL(process_free_app_guide_rules, db_app_rule_t)
DB_PROCESS_FREE_CALL(process_free_app_actions, db_app_action_t)
#undef DB_PROCESS_FREE_CALL

// ---- Process variables ---------------------------------------------------------------------------
// The object is looked up first: a missing one answers 8 and no variable is
// written for it.

int db_process_set_var(db_handle* h, tbs_dbid_t object, const char* name, std::int32_t kind,
                       qib_mtype_t mtype, const char* value) {
    return db::call(h, db::update_call("db_process_set_var"), {object}, [&](auto s) {
        // Placed before the write on purpose, so a missing object ends the call with no variable
        // left behind. The dbid list of the call does not replace this lookup.
        db::require_present<decltype(s)>(h, {object});
        // mtype is kept as a signed 32-bit word, the same type db_process_get_var hands back. name
        // and value go to the record code without a test here.
        db__process_set_var<decltype(s)>(h, object, name, kind, static_cast<std::int32_t>(mtype),
                                         value);
        return DB_OK;
    });
}

// Looks up the object first and the variable second, so a missing object is reported before the
// variable is searched for.
int db_process_get_var(db_handle* h, tbs_dbid_t object, const char* name, std::int32_t* kind,
                       std::int32_t* mtype, char** value) {
    return db::call(h, db::read_call("db_process_get_var"), {object}, [&](auto s) {
        // The three result pointers are tested together, before *value is cleared. kind and mtype
        // are not cleared, so they are meaningful only when the call answers DB_OK.
        if (kind == nullptr || mtype == nullptr || value == nullptr) db::refuse(h);
        *value = nullptr;
        db::require_present<decltype(s)>(h, {object});
        // The record code returns a truth value, not a result code: nonzero for found becomes
        // DB_OK and 0 becomes DB_NOT_FOUND. Returning it directly would mix up the two meanings.
        return db__process_get_var<decltype(s)>(h, object, name, kind, mtype, value) != 0
                   ? DB_OK
                   : DB_NOT_FOUND;
    });
}

int db_process_free_var(db_handle* h, char* value) {
    return db::call(h, db::free_call("db_process_free_var"), {}, [&](auto s) {
        // The address is that of this function's parameter, so the caller's own pointer keeps its
        // old value and must not be used after the call.
        db__process_free_var<decltype(s)>(&value);
        return DB_OK;
    });
}

// Steps through an object's variables, one per call, with the place kept by token between calls.
// The two strings handed out go back through db_process_free_next_vars.
int db_process_next_vars(db_handle* h, tbs_dbid_t object, std::uint32_t* token, char** name,
                         std::int32_t* kind, std::int32_t* mtype, char** value) {
    return db::token_call(
        h, db::read_call("db_process_next_vars"), token, {object}, [&](auto s, db_cursor** c) {
            // All four are needed on every step. The test stands before the line that clears both
            // strings, so a step that yields nothing leaves them null.
            if (name == nullptr || kind == nullptr || mtype == nullptr || value == nullptr)
                db::refuse(h);
            *name = *value = nullptr;
            // A null cursor marks the first step, and the object is looked up just then. Later
            // steps carry a cursor and skip the repeated lookup.
            if (*c == nullptr) db::require_present<decltype(s)>(h, {object});
            db__process_next_vars<decltype(s)>(h, object, c, name, kind, mtype, value);
            return DB_OK;
        });
}

// Frees the pair from one step of db_process_next_vars. As in db_process_free_var, the addresses
// are those of local copies, so the caller's two pointers are not changed.
int db_process_free_next_vars(db_handle* h, char* name, char* value) {
    return db::call(h, db::free_call("db_process_free_next_vars"), {}, [&](auto s) {
        db__process_free_next_vars<decltype(s)>(&name, &value);
        return DB_OK;
    });
}

int db_process_delete_var(db_handle* h, tbs_dbid_t object, const char* name) {
    return db::call(h, db::update_call("db_process_delete_var"), {object}, [&](auto s) {
        // Makes a missing object an error of its own, so it is not taken for a deletion that went
        // through.
        db::require_present<decltype(s)>(h, {object});
        db__process_delete_var<decltype(s)>(h, object, name);
        return DB_OK;
    });
}

// Removes the variables of one object in a single update call, so the caller need not list them
// and delete them by name. The object itself is looked up first and is not what gets deleted.
int db_process_delete_var_all(db_handle* h, tbs_dbid_t object) {
    return db::call(h, db::update_call("db_process_delete_var_all"), {object}, [&](auto s) {
        db::require_present<decltype(s)>(h, {object});
        db__process_delete_var_all<decltype(s)>(h, object);
        return DB_OK;
    });
}

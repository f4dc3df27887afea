// The record writers of the dump for process definitions, process variables and view databases: the
// kinds that load/loaders/load_proc.cpp reads back. Each comment gives the record's fields in order
// after "[ kind".
#include "dump/recs/dump_recs.h"

#include "base/core/err.h"
#include "dump/recs/recs_common.h"

using namespace db_dump_recs;

namespace {

// A user filter of a process definition: kind; n x oid.
void write_user_filter(db_dump_state* d, const qib_procdef_user_filter_t& f) {
    write_int(d, f.type);
    write_uint(d, f.n);
    for (std::uint32_t i = 0; i < f.n; ++i) write_oid(d, &f.oids[i]);
}

// An operation pair: operation; 0 and a metatype class or 1 and a metatype.
void write_op_pair(db_dump_state* d, const qib_procdef_op_pair_t& p) {
    if (p.mtype.is_mtype != 0 && p.mtype.is_mtype != 1) DB_INTERNAL_ERROR();
    write_int(d, p.op);
    write_int(d, p.mtype.is_mtype);
    if (p.mtype.is_mtype == 1) {
        write_int(d, p.mtype.u.mtype);
    } else {
        write_uint(d, p.mtype.u.mclass);
    }
}

// An expression cell: its kind, then the fields of that kind.
void write_expr_cell(db_dump_state* d, const qib_procdef_item_expr_cell_t& c) {
    write_int(d, c.type);
    switch (c.type) {
    case QIB_PROCDEF_CELL_ITEM:
        write_int(d, c.u.item.type);
        write_int(d, c.u.item.mtype);
        write_string(d, c.u.item.name);
        break;
    case QIB_PROCDEF_CELL_BOOL_OP: write_int(d, c.u.bool_op); break;
    case QIB_PROCDEF_CELL_STRING: write_string(d, c.u.text); break;
    case QIB_PROCDEF_CELL_MTYPE: write_int(d, c.u.mtype); break;
    case QIB_PROCDEF_CELL_STRINGS:
        write_string(d, c.u.strings.text1);
        write_string(d, c.u.strings.text2);
        break;
    case QIB_PROCDEF_CELL_ORIG_ACT:
        write_int(d, c.u.orig_act.op);
        write_uint(d, c.u.orig_act.flags);
        break;
    default: DB_INTERNAL_ERROR();
    }
}

// An action: name; text; action kind; execution kind; command; user filter.
void write_procdef_action(db_dump_state* d, const qib_procdef_action_t& a) {
    write_string(d, a.name);
    write_string(d, a.text);
    write_int(d, a.type);
    write_int(d, a.exec);
    write_string(d, a.command);
    write_user_filter(d, a.users);
}

// A rule: name; second text (the third is not dumped); action count; the
// word of its conditions; counts of operation pairs and cells; the pairs;
// the cells; the state filter; the access restriction; the actions.
void write_procdef_rule(db_dump_state* d, const qib_procdef_rule_desc_t& r) {
    const qib_procdef_op_filter_t& ops = r.wac.ops;
    write_string(d, r.name);
    write_string(d, r.text1);
    write_uint(d, r.n_actions);
    write_uint(d, r.wac.value);
    write_uint(d, ops.n_ops);
    write_uint(d, ops.n_cells);
    for (std::uint32_t i = 0; i < ops.n_ops; ++i) write_op_pair(d, ops.ops[i]);
    for (std::uint32_t i = 0; i < ops.n_cells; ++i) write_expr_cell(d, ops.cells[i]);
    write_int(d, r.wac.states.type);
    write_uint(d, r.wac.states.n);
    for (std::uint32_t i = 0; i < r.wac.states.n; ++i) write_oid(d, &r.wac.states.oids[i]);
    write_string(d, r.access.name);
    write_user_filter(d, r.access.users);
    for (std::uint32_t i = 0; i < r.n_actions; ++i) write_procdef_action(d, r.actions[i]);
}

}  // namespace

// Kind 63: object; name; two numbers; value.
void write_process_var(db_dump_state* d, const tbs_oid_t& obj, const char* name, std::int32_t kind,
                       std::int32_t word, const char* value) {
    start_dump_rec(d, DK_PROCESS_VAR);
    write_oid(d, &obj);
    write_string(d, name);
    write_int(d, kind);
    write_int(d, word);
    write_string(d, value);
    end_dump_rec(d);
}

// Kind 64: view database; host; storage path.
void write_view_db(db_dump_state* d, tbs_dbid_t vdb, const char* host, const char* path) {
    start_dump_rec(d, DK_VIEW_DB);
    write_oid_for_dbid(d, vdb);
    write_string(d, host);
    write_string(d, path);
    end_dump_rec(d);
}

// Kind 62: uuid; object (null when none or gone); reference count; the
// record's version word, name, text, counts and own uuid; then its
// variables (name; type; metatype; two texts; value), states (object;
// name; two words; m x oid), libraries (kind; text) and rules.
void write_procdef(db_dump_state* d, const tbs_uuid_t* uuid, const tbs_oid_t& object,
                   std::int32_t ref_count, const qib_procdef_rec_t* def) {
    start_dump_rec(d, DK_PROCDEF);
    write_uuid(d, uuid);
    write_oid(d, &object);
    write_int(d, ref_count);
    write_uint(d, def->value1);
    write_string(d, def->name);
    write_string(d, def->text);
    write_uint(d, def->n_pvars);
    write_uint(d, def->n_states);
    write_uint(d, def->value2);
    write_uint(d, def->n_libraries);
    write_uint(d, def->n_rules);
    write_uuid(d, &def->uuid);
    for (std::uint32_t i = 0; i < def->n_pvars; ++i) {
        const qib_procdef_pvar_decl_t& v = def->pvars[i];
        write_string(d, v.name);
        write_int(d, v.type);
        write_int(d, v.mtype);
        write_string(d, v.text1);
        write_string(d, v.text2);
        write_uint(d, v.value);
    }
    for (std::uint32_t i = 0; i < def->n_states; ++i) {
        const qib_procdef_state_decl_t& st = def->states[i];
        write_oid(d, &st.oid);
        write_string(d, st.name);
        write_uint(d, st.value1);
        write_uint(d, st.value2);
        write_uint(d, st.n);
        for (std::uint32_t k = 0; k < st.n; ++k) write_oid(d, &st.oids[k]);
    }
    for (std::uint32_t i = 0; i < def->n_libraries; ++i) {
        write_int(d, def->libraries[i].kind);
        write_string(d, def->libraries[i].name);
    }
    for (std::uint32_t i = 0; i < def->n_rules; ++i) write_procdef_rule(d, def->rules[i]);
    end_dump_rec(d);
}

// Loaders of process definitions (kind 62), process variables (63) and view
// databases (64), all in pass 1.
//
// A process definition is the deepest record of a dump: one record carries
// the whole definition with every nested list.  Its reading half rebuilds
// the tree in the record area, every array cleared so that what the record
// does not carry is 0 or null; the oids inside the tree (state objects,
// principals of user filters) stay oids, for the call that stores the
// definition resolves them.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "db/db_admin.h"
#include "db/db_process.h"
#include "load/run/load.h"
#include "tbs/xdr_procdef.h"

namespace {

// n cleared entries from the record area; null for 0.
template <class T>
T* alloc_zero(db_load_state* l, std::uint32_t n) {
    if (n == 0) return nullptr;
    T* p = load_alloc_array<T>(l, n);
    std::memset(static_cast<void*>(p), 0, sizeof(T) * n);
    return p;
}

std::uint32_t read_count(db_load_state* l) {
    return LOAD_COUNT(l, RD_X(l), 0);
}

tbs_oid_t* read_oids(db_load_state* l, std::uint32_t n) {
    tbs_oid_t* oids = alloc_zero<tbs_oid_t>(l, n);
    for (std::uint32_t i = 0; i < n; ++i) RD_OID(l, &oids[i]);
    return oids;
}

[[noreturn]] void bad_field(db_load_state* l, const char* what, std::int32_t value) {
    char text[128];
    std::snprintf(text, sizeof text, "Unexpected %s %d in a process definition.", what,
                  static_cast<int>(value));
    load_fail_record(l, text);
}

// A user filter: kind; n x oid.
void read_user_filter(db_load_state* l, qib_procdef_user_filter_t& f) {
    f.type = static_cast<qib_procdef_user_filter_type_t>(RD_X(l));
    f.n = read_count(l);
    f.oids = read_oids(l, f.n);
}

// An operation pair: operation; 1 and a metatype, or 0 and a metatype class.
void read_op_pair(db_load_state* l, qib_procdef_op_pair_t& p) {
    p.op = static_cast<qib_procdef_op_t>(RD_X(l));
    p.mtype.is_mtype = static_cast<tbs_boolean_t>(RD_X(l));
    if (p.mtype.is_mtype == 1) {
        p.mtype.u.mtype = static_cast<qib_mtype_t>(RD_X(l));
    } else if (p.mtype.is_mtype == 0) {
        p.mtype.u.mclass = RD_X(l);
    } else {
        bad_field(l, "operation selector", p.mtype.is_mtype);
    }
}

// An expression cell: its type, then that type's fields.
void read_expr_cell(db_load_state* l, qib_procdef_item_expr_cell_t& c) {
    c.type = static_cast<qib_procdef_item_cell_type_t>(RD_X(l));
    switch (c.type) {
    case QIB_PROCDEF_CELL_ITEM:
        c.u.item.type = static_cast<qib_procdef_item_type_t>(RD_X(l));
        c.u.item.mtype = static_cast<qib_mtype_t>(RD_X(l));
        c.u.item.name = const_cast<char*>(read_string(l, RD_LLX(l)));
        break;
    case QIB_PROCDEF_CELL_BOOL_OP: c.u.bool_op = static_cast<qib_procdef_bool_op_t>(RD_X(l)); break;
    case QIB_PROCDEF_CELL_STRING: c.u.text = const_cast<char*>(read_string(l, RD_LLX(l))); break;
    case QIB_PROCDEF_CELL_MTYPE: c.u.mtype = static_cast<qib_mtype_t>(RD_X(l)); break;
    case QIB_PROCDEF_CELL_STRINGS:
        c.u.strings.text1 = const_cast<char*>(read_string(l, RD_LLX(l)));
        c.u.strings.text2 = const_cast<char*>(read_string(l, RD_LLX(l)));
        break;
    case QIB_PROCDEF_CELL_ORIG_ACT:
        c.u.orig_act.op = static_cast<qib_procdef_orig_act_op_t>(RD_X(l));
        c.u.orig_act.flags = RD_X(l);
        break;
    default: bad_field(l, "expression cell type", c.type);
    }
}

// A rule: name; second text; action count; the conditions' word; counts of
// operation pairs and cells; the pairs; the cells; the state filter; the
// access restriction; the actions.  The rule's third text is not dumped.
void read_rule(db_load_state* l, qib_procdef_rule_desc_t& r) {
    r.name = const_cast<char*>(read_string(l, RD_LLX(l)));
    r.text1 = const_cast<char*>(read_string(l, RD_LLX(l)));
    r.n_actions = read_count(l);
    r.wac.value = RD_X(l);
    qib_procdef_op_filter_t& ops = r.wac.ops;
    ops.n_ops = read_count(l);
    ops.n_cells = read_count(l);
    ops.ops = alloc_zero<qib_procdef_op_pair_t>(l, ops.n_ops);
    for (std::uint32_t i = 0; i < ops.n_ops; ++i) read_op_pair(l, ops.ops[i]);
    ops.cells = alloc_zero<qib_procdef_item_expr_cell_t>(l, ops.n_cells);
    for (std::uint32_t i = 0; i < ops.n_cells; ++i) read_expr_cell(l, ops.cells[i]);
    r.wac.states.type = static_cast<qib_procdef_state_filter_type_t>(RD_X(l));
    r.wac.states.n = read_count(l);
    r.wac.states.oids = read_oids(l, r.wac.states.n);
    r.access.name = const_cast<char*>(read_string(l, RD_LLX(l)));
    read_user_filter(l, r.access.users);
    r.actions = alloc_zero<qib_procdef_action_t>(l, r.n_actions);
    for (std::uint32_t i = 0; i < r.n_actions; ++i) {
        qib_procdef_action_t& a = r.actions[i];
        a.name = const_cast<char*>(read_string(l, RD_LLX(l)));
        a.text = const_cast<char*>(read_string(l, RD_LLX(l)));
        a.type = static_cast<qib_procdef_action_type_t>(RD_X(l));
        a.exec = static_cast<qib_procdef_exec_type_t>(RD_X(l));
        a.command = const_cast<char*>(read_string(l, RD_LLX(l)));
        read_user_filter(l, a.users);
    }
}

// ---- Kind 62: version uuid; owner; reference count; the definition ----------------------------

struct procdef_rec {
    tbs_uuid_t uuid{};
    tbs_oid_t owner{};
    std::uint32_t ref_count = 0;
    qib_procdef_rec_t def{};
};

void read_procdef(db_load_state* l, procdef_rec& r) {
    qib_procdef_rec_t& def = r.def;
    RD_UUID(l, &r.uuid);
    RD_OID(l, &r.owner);
    r.ref_count = RD_X(l);
    def.value1 = RD_X(l);
    def.name = const_cast<char*>(read_string(l, RD_LLX(l)));
    def.text = const_cast<char*>(read_string(l, RD_LLX(l)));
    def.n_pvars = read_count(l);
    def.n_states = read_count(l);
    def.value2 = RD_X(l);
    def.n_libraries = read_count(l);
    def.n_rules = read_count(l);
    RD_UUID(l, &def.uuid);
    def.pvars = alloc_zero<qib_procdef_pvar_decl_t>(l, def.n_pvars);
    for (std::uint32_t i = 0; i < def.n_pvars; ++i) {
        qib_procdef_pvar_decl_t& v = def.pvars[i];
        v.name = const_cast<char*>(read_string(l, RD_LLX(l)));
        v.type = static_cast<qib_procdef_pvar_type_t>(RD_X(l));
        v.mtype = static_cast<qib_mtype_t>(RD_X(l));
        v.text1 = const_cast<char*>(read_string(l, RD_LLX(l)));
        v.text2 = const_cast<char*>(read_string(l, RD_LLX(l)));
        v.value = RD_X(l);
    }
    def.states = alloc_zero<qib_procdef_state_decl_t>(l, def.n_states);
    for (std::uint32_t i = 0; i < def.n_states; ++i) {
        qib_procdef_state_decl_t& st = def.states[i];
        RD_OID(l, &st.oid);
        st.name = const_cast<char*>(read_string(l, RD_LLX(l)));
        st.value1 = RD_X(l);
        st.value2 = RD_X(l);
        st.n = read_count(l);
        st.oids = read_oids(l, st.n);
    }
    def.libraries = alloc_zero<qib_procdef_subr_library_t>(l, def.n_libraries);
    for (std::uint32_t i = 0; i < def.n_libraries; ++i) {
        def.libraries[i].kind = static_cast<std::int32_t>(RD_X(l));
        def.libraries[i].name = const_cast<char*>(read_string(l, RD_LLX(l)));
    }
    def.rules = alloc_zero<qib_procdef_rule_desc_t>(l, def.n_rules);
    for (std::uint32_t i = 0; i < def.n_rules; ++i) read_rule(l, def.rules[i]);
}

void apply_procdef(db_load_state* l, const procdef_rec& r) {
    const tbs_dbid_t owner = oid_to_dbid(l, &r.owner);
    LOAD_CHECK(l, db_process_set_procdef(l->h, &r.uuid, owner, &r.def));
    // The stored count is the dumped one, whatever the store set.
    LOAD_CHECK(l, db_process_set_procdef_ref_cnt(l->h, &r.uuid, r.ref_count));
}

DB_REGISTER_LOADER(DK_PROCDEF, procdef_rec, read_procdef, apply_procdef);

// ---- Kind 63: object; name; kind; metatype; value ------------------------------------------------

struct process_var_rec {
    tbs_oid_t obj{};
    const char* name = nullptr;
    std::int32_t kind = 0;
    qib_mtype_t mtype = 0;
    const char* value = nullptr;
};

void read_process_var(db_load_state* l, process_var_rec& r) {
    RD_OID(l, &r.obj);
    r.name = read_string(l, RD_LLX(l));
    r.kind = static_cast<std::int32_t>(RD_X(l));
    r.mtype = static_cast<qib_mtype_t>(RD_X(l));
    r.value = read_string(l, RD_LLX(l));
}

void apply_process_var(db_load_state* l, const process_var_rec& r) {
    LOAD_CHECK(l,
               db_process_set_var(l->h, oid_to_dbid(l, &r.obj), r.name, r.kind, r.mtype, r.value));
}

DB_REGISTER_LOADER(DK_PROCESS_VAR, process_var_rec, read_process_var, apply_process_var);

// ---- Kind 64: view database; host; path -----------------------------------------------------------

struct view_db_rec {
    tbs_oid_t vdb{};
    const char* host = nullptr;
    const char* path = nullptr;
};

void read_view_db(db_load_state* l, view_db_rec& r) {
    RD_OID(l, &r.vdb);
    r.host = read_string_within(l, RD_LLX(l), DB_DUMP_HOST_MAX, "view host");
    r.path = read_string_within(l, RD_LLX(l), DB_DUMP_TEXT_MAX, "view storage path");
}

void apply_view_db(db_load_state* l, const view_db_rec& r) {
    LOAD_CHECK(l, db_view_db_set_info(l->h, oid_to_dbid(l, &r.vdb), r.host, r.path));
}

DB_REGISTER_LOADER(DK_VIEW_DB, view_db_rec, read_view_db, apply_view_db);

}  // namespace

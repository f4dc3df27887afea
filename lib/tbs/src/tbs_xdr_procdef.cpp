// XDR of process definitions.
#include "tbs/xdr_common.h"
#include "tbs/xdr_procdef.h"
#include "tbs_xdr_records_internal.h"

using tbs_xdr::counted;
using tbs_xdr::enum32;
using tbs_xdr::string8;

// The enumeration filters from here on add no range check of their own. Where a value selects a
// union arm, the switch in that union is what refuses an unknown one.
bool_t xdr_qib_procdef_op_t(XDR* xdrs, qib_procdef_op_t* v) {
    return enum32(xdrs, v);
}
// The two names for this type, with and without the _t ending, do the same coding and have to stay
// in step.
bool_t xdr_qib_procdef_orig_act_op(XDR* xdrs, qib_procdef_orig_act_op_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_procdef_orig_act_op_t(XDR* xdrs, qib_procdef_orig_act_op_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_procdef_item_type_t(XDR* xdrs, qib_procdef_item_type_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_procdef_bool_op_t(XDR* xdrs, qib_procdef_bool_op_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_procdef_item_cell_type_t(XDR* xdrs, qib_procdef_item_cell_type_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_procdef_user_filter_type_t(XDR* xdrs, qib_procdef_user_filter_type_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_procdef_action_type_t(XDR* xdrs, qib_procdef_action_type_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_procdef_exec_type_t(XDR* xdrs, qib_procdef_exec_type_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_procdef_pvar_type_t(XDR* xdrs, qib_procdef_pvar_type_t* v) {
    return enum32(xdrs, v);
}
bool_t xdr_qib_procdef_state_filter_type_t(XDR* xdrs, qib_procdef_state_filter_type_t* v) {
    return enum32(xdrs, v);
}
// Unlike the enumerations above, the class and the flags below are coded as plain unsigned words,
// so any bit pattern passes.
bool_t xdr_qib_mtype_class_t(XDR* xdrs, qib_mtype_class_t* v) {
    return xdr_u_int(xdrs, v);
}
bool_t xdr_qib_procdef_orig_act_flags_t(XDR* xdrs, qib_procdef_orig_act_flags_t* v) {
    return xdr_u_int(xdrs, v);
}

// ---- Unions ----------------------------------------------------------------

bool_t xdr_qib_procdef_base_h_1(XDR* xdrs, qib_procdef_mtype_u* v, tbs_boolean_t selector) {
    // The selector is the is_mtype member of the enclosing record and is not coded here. It must
    // already hold its final value, on decode as well, because it alone decides which arm is read.
    switch (selector) {
    case 1: return xdr_qib_mtype_t(xdrs, &v->mtype);
    case 0: return xdr_qib_mtype_class_t(xdrs, &v->mclass);
    // Only 0 and 1 select an arm. A boolean with any other nonzero value, such as 2, is refused
    // rather than treated as true.
    default: return FALSE;
    }
}

// This pair of strings is the STRINGS arm of the cell union. Both are coded even if only one is in
// use, since nothing on the wire says which is present.
bool_t xdr_qib_procdef_base_h_2(XDR* xdrs, qib_procdef_strings_t* v) {
    return string8(xdrs, &v->text1) && string8(xdrs, &v->text2);
}

bool_t xdr_qib_procdef_base_h_3(XDR* xdrs, qib_procdef_orig_act_t* v) {
    return xdr_qib_procdef_orig_act_op_t(xdrs, &v->op) &&
           xdr_qib_procdef_orig_act_flags_t(xdrs, &v->flags);
}

// Codes one cell of an item expression. No arm holds another cell, so an expression is not a tree
// of pointers: operators and operands are separate cells in the flat array of the operation
// filter.
bool_t xdr_qib_procdef_base_h_4(XDR* xdrs, qib_procdef_cell_u* v,
                                qib_procdef_item_cell_type_t selector) {
    // The arms share storage, and some of them own strings. The free pass picks the arm by the
    // same selector, so changing a cell's type without releasing the old arm first would make it
    // read the wrong member as a pointer.
    switch (selector) {
    case QIB_PROCDEF_CELL_ITEM: return xdr_qib_procdef_item_sel_t(xdrs, &v->item);
    case QIB_PROCDEF_CELL_BOOL_OP: return xdr_qib_procdef_bool_op_t(xdrs, &v->bool_op);
    case QIB_PROCDEF_CELL_STRING: return string8(xdrs, &v->text);
    case QIB_PROCDEF_CELL_MTYPE: return xdr_qib_mtype_t(xdrs, &v->mtype);
    case QIB_PROCDEF_CELL_STRINGS: return xdr_qib_procdef_base_h_2(xdrs, &v->strings);
    case QIB_PROCDEF_CELL_ORIG_ACT: return xdr_qib_procdef_base_h_3(xdrs, &v->orig_act);
    // A new cell type needs an arm here, or every record containing such a cell fails as a whole.
    default: return FALSE;
    }
}

// ---- Records ---------------------------------------------------------------

bool_t xdr_qib_procdef_mtype_desc_t(XDR* xdrs, qib_procdef_mtype_desc_t* v) {
    // The selector has to be coded before the union. && evaluates from left to right, so
    // v->is_mtype is read for the second call only after the first has stored it. A decoded 1
    // leads to u.mtype and a 0 to u.mclass.
    return xdr_tbs_boolean_t(xdrs, &v->is_mtype) &&
           xdr_qib_procdef_base_h_1(xdrs, &v->u, v->is_mtype);
}
TBS_XDR_ALIAS(xdr__qib_procdef_mtype_desc_t, xdr_qib_procdef_mtype_desc_t, qib_procdef_mtype_desc_t)

bool_t xdr_qib_procdef_op_pair_t(XDR* xdrs, qib_procdef_op_pair_t* v) {
    return xdr_qib_procdef_op_t(xdrs, &v->op) && xdr_qib_procdef_mtype_desc_t(xdrs, &v->mtype);
}
TBS_XDR_ALIAS(xdr__qib_procdef_op_pair_t, xdr_qib_procdef_op_pair_t, qib_procdef_op_pair_t)

bool_t xdr_qib_procdef_item_sel_t(XDR* xdrs, qib_procdef_item_sel_t* v) {
    return xdr_qib_procdef_item_type_t(xdrs, &v->type) && xdr_qib_mtype_t(xdrs, &v->mtype) &&
           string8(xdrs, &v->name);
}
TBS_XDR_ALIAS(xdr__qib_procdef_item_sel_t, xdr_qib_procdef_item_sel_t, qib_procdef_item_sel_t)

bool_t xdr_qib_procdef_item_expr_cell_t(XDR* xdrs, qib_procdef_item_expr_cell_t* v) {
    // The same order rule holds here: the type is decoded first and then passed by value as the
    // selector of the cell union.
    return xdr_qib_procdef_item_cell_type_t(xdrs, &v->type) &&
           xdr_qib_procdef_base_h_4(xdrs, &v->u, v->type);
}
TBS_XDR_ALIAS(xdr__qib_procdef_item_expr_cell_t, xdr_qib_procdef_item_expr_cell_t,
              qib_procdef_item_expr_cell_t)

bool_t xdr_qib_procdef_op_filter_t(XDR* xdrs, qib_procdef_op_filter_t* v) {
    // Two independent arrays follow each other, each with its own count in front. There is no
    // check that the cells match the operations or that they form a complete expression; code that
    // evaluates them has to deal with that.
    return counted<qib_procdef_op_pair_t, xdr_qib_procdef_op_pair_t>(xdrs, &v->n_ops, &v->ops) &&
           counted<qib_procdef_item_expr_cell_t, xdr_qib_procdef_item_expr_cell_t>(
               xdrs, &v->n_cells, &v->cells);
}
TBS_XDR_ALIAS(xdr__qib_procdef_op_filter_t, xdr_qib_procdef_op_filter_t, qib_procdef_op_filter_t)

bool_t xdr_qib_procdef_user_filter_t(XDR* xdrs, qib_procdef_user_filter_t* v) {
    // The list is coded whatever the filter type is, so n and oids must be valid for every type,
    // with n at 0 when there are no entries.
    return xdr_qib_procdef_user_filter_type_t(xdrs, &v->type) &&
           counted<tbs_oid_t, xdr_tbs_oid_t>(xdrs, &v->n, &v->oids);
}
TBS_XDR_ALIAS(xdr__qib_procdef_user_filter_t, xdr_qib_procdef_user_filter_t,
              qib_procdef_user_filter_t)

bool_t xdr_qib_procdef_acc_rest_t(XDR* xdrs, qib_procdef_acc_rest_t* v) {
    // The user filter is embedded by value, not through a pointer, so it is always present on the
    // wire and its list is released together with this record.
    return string8(xdrs, &v->name) && xdr_qib_procdef_user_filter_t(xdrs, &v->users);
}
TBS_XDR_ALIAS(xdr__qib_procdef_acc_rest_t, xdr_qib_procdef_acc_rest_t, qib_procdef_acc_rest_t)

bool_t xdr_qib_procdef_action_t(XDR* xdrs, qib_procdef_action_t* v) {
    return string8(xdrs, &v->name) && string8(xdrs, &v->text) &&
           xdr_qib_procdef_action_type_t(xdrs, &v->type) &&
           xdr_qib_procdef_user_filter_t(xdrs, &v->users) &&
           xdr_qib_procdef_exec_type_t(xdrs, &v->exec) && string8(xdrs, &v->command);
}
TBS_XDR_ALIAS(xdr__qib_procdef_action_t, xdr_qib_procdef_action_t, qib_procdef_action_t)

bool_t xdr_qib_procdef_subr_library_t(XDR* xdrs, qib_procdef_subr_library_t* v) {
    // The kind has no named filter of its own and goes straight to enum32.
    return enum32(xdrs, &v->kind) && string8(xdrs, &v->name);
}
TBS_XDR_ALIAS(xdr__qib_procdef_subr_library_t, xdr_qib_procdef_subr_library_t,
              qib_procdef_subr_library_t)

bool_t xdr_qib_procdef_pvar_decl_t(XDR* xdrs, qib_procdef_pvar_decl_t* v) {
    return string8(xdrs, &v->name) && xdr_qib_procdef_pvar_type_t(xdrs, &v->type) &&
           xdr_qib_mtype_t(xdrs, &v->mtype) && string8(xdrs, &v->text1) &&
           string8(xdrs, &v->text2) && xdr_u_int(xdrs, &v->value);
}
TBS_XDR_ALIAS(xdr__qib_procdef_pvar_decl_t, xdr_qib_procdef_pvar_decl_t, qib_procdef_pvar_decl_t)

bool_t xdr_qib_procdef_state_decl_t(XDR* xdrs, qib_procdef_state_decl_t* v) {
    // Both numbers travel before the list of identifiers, so the list's count is the fifth item on
    // the wire, after name, oid, value1 and value2.
    return string8(xdrs, &v->name) && xdr_tbs_oid_t(xdrs, &v->oid) && xdr_u_int(xdrs, &v->value1) &&
           xdr_u_int(xdrs, &v->value2) && counted<tbs_oid_t, xdr_tbs_oid_t>(xdrs, &v->n, &v->oids);
}
TBS_XDR_ALIAS(xdr__qib_procdef_state_decl_t, xdr_qib_procdef_state_decl_t, qib_procdef_state_decl_t)

bool_t xdr_qib_procdef_state_filter_t(XDR* xdrs, qib_procdef_state_filter_t* v) {
    // The form matches the user filter: the type, then a list that is present for every type, if
    // only with a count of 0.
    return xdr_qib_procdef_state_filter_type_t(xdrs, &v->type) &&
           counted<tbs_oid_t, xdr_tbs_oid_t>(xdrs, &v->n, &v->oids);
}
TBS_XDR_ALIAS(xdr__qib_procdef_state_filter_t, xdr_qib_procdef_state_filter_t,
              qib_procdef_state_filter_t)

bool_t xdr_qib_procdef_wac_t(XDR* xdrs, qib_procdef_wac_t* v) {
    // Both filters are embedded by value, so one call codes or frees the whole condition,
    // including the operation, cell and state arrays beneath it.
    return xdr_u_int(xdrs, &v->value) && xdr_qib_procdef_op_filter_t(xdrs, &v->ops) &&
           xdr_qib_procdef_state_filter_t(xdrs, &v->states);
}
TBS_XDR_ALIAS(xdr__qib_procdef_wac_t, xdr_qib_procdef_wac_t, qib_procdef_wac_t)

bool_t xdr_qib_procdef_rule_desc_t(XDR* xdrs, qib_procdef_rule_desc_t* v) {
    // A rule owns everything below it: its strings, the condition, the access restriction and the
    // action array. Since each level returns its callee's result, a bad cell deep in the condition
    // makes the whole rule fail.
    return string8(xdrs, &v->name) && string8(xdrs, &v->text1) && string8(xdrs, &v->text2) &&
           xdr_qib_procdef_wac_t(xdrs, &v->wac) && xdr_qib_procdef_acc_rest_t(xdrs, &v->access) &&
           counted<qib_procdef_action_t, xdr_qib_procdef_action_t>(xdrs, &v->n_actions,
                                                                   &v->actions);
}
TBS_XDR_ALIAS(xdr__qib_procdef_rule_desc_t, xdr_qib_procdef_rule_desc_t, qib_procdef_rule_desc_t)

bool_t xdr_qib_procdef_rec_t(XDR* xdrs, qib_procdef_rec_t* v) {
    // This is the root of the tree. For an operation in a rule, control passes through the rule,
    // its wac, the operation filter, the pair and the type descriptor down to the union. The
    // member order is the wire order, so value2 has to stay between the states and the libraries,
    // and a new member would change the format for every reader. After a failed decode, earlier
    // members may already hold memory that a pass with XDR_FREE has to release.
    return xdr_u_int(xdrs, &v->value1) && xdr_tbs_uuid_t(xdrs, &v->uuid) &&
           string8(xdrs, &v->name) && string8(xdrs, &v->text) &&
           counted<qib_procdef_pvar_decl_t, xdr_qib_procdef_pvar_decl_t>(xdrs, &v->n_pvars,
                                                                         &v->pvars) &&
           counted<qib_procdef_state_decl_t, xdr_qib_procdef_state_decl_t>(xdrs, &v->n_states,
                                                                           &v->states) &&
           xdr_u_int(xdrs, &v->value2) &&
           counted<qib_procdef_subr_library_t, xdr_qib_procdef_subr_library_t>(
               xdrs, &v->n_libraries, &v->libraries) &&
           counted<qib_procdef_rule_desc_t, xdr_qib_procdef_rule_desc_t>(xdrs, &v->n_rules,
                                                                         &v->rules);
}
TBS_XDR_ALIAS(xdr__qib_procdef_rec_t, xdr_qib_procdef_rec_t, qib_procdef_rec_t)

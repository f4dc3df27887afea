// Process definitions of the change-management layer and their XDR.
//
// A process definition is a stored program of rules: each rule says, for
// some operations on some kinds of objects and for some states, who may act
// and which actions run.  It travels as one record, qib_procdef_rec_t, built
// from the nested records below.  Conventions as in tbs/xdr_records.h: every
// routine serves encode, decode and free and returns 1 or 0; "n + array"
// members write the count twice; xdr__X and xdr_X write the same bytes.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "tbs/types.h"
#include "tbs/uuid.h"

using qib_procdef_op_t = std::int32_t;
using qib_procdef_orig_act_op_t = std::int32_t;
using qib_procdef_item_type_t = std::int32_t;
using qib_procdef_bool_op_t = std::int32_t;
using qib_procdef_item_cell_type_t = std::int32_t;
using qib_procdef_user_filter_type_t = std::int32_t;
using qib_procdef_action_type_t = std::int32_t;
using qib_procdef_exec_type_t = std::int32_t;
using qib_procdef_pvar_type_t = std::int32_t;
using qib_procdef_state_filter_type_t = std::int32_t;
using qib_mtype_class_t = std::uint32_t;
using qib_procdef_orig_act_flags_t = std::uint32_t;

// Expression-cell types.
inline constexpr qib_procdef_item_cell_type_t QIB_PROCDEF_CELL_ITEM = 0;
// Pairs with the bool_op arm of the cell union. The numbers 0 to 5 are also the selectors that
// xdr_qib_procdef_base_h_4 accepts, so a new cell type needs an arm there as well as a constant
// here.
inline constexpr qib_procdef_item_cell_type_t QIB_PROCDEF_CELL_BOOL_OP = 1;
// One text, held in the union's text arm; the two-text form is QIB_PROCDEF_CELL_STRINGS.
inline constexpr qib_procdef_item_cell_type_t QIB_PROCDEF_CELL_STRING = 2;
inline constexpr qib_procdef_item_cell_type_t QIB_PROCDEF_CELL_MTYPE = 3;
inline constexpr qib_procdef_item_cell_type_t QIB_PROCDEF_CELL_STRINGS = 4;
inline constexpr qib_procdef_item_cell_type_t QIB_PROCDEF_CELL_ORIG_ACT = 5;

// A meta-type (is_mtype 1) or a meta-type class (0).
union qib_procdef_mtype_u {
    qib_mtype_t mtype;
    qib_mtype_class_t mclass;
};
// is_mtype is the tag of u and goes to xdr_qib_procdef_base_h_1 as its selector. It must be
// exactly 0 or 1: a value such as 2, though true in a C test, makes the conversion fail.
struct qib_procdef_mtype_desc_t {
    tbs_boolean_t is_mtype;
    qib_procdef_mtype_u u;
};
struct qib_procdef_op_pair_t {
    qib_procdef_op_t op;
    qib_procdef_mtype_desc_t mtype;
};
struct qib_procdef_item_sel_t {
    qib_procdef_item_type_t type;
    qib_mtype_t mtype;
    char* name;
};
// The pair carried by an expression cell of type 4.
struct qib_procdef_strings_t {
    char* text1;
    char* text2;
};
struct qib_procdef_orig_act_t {
    qib_procdef_orig_act_op_t op;
    qib_procdef_orig_act_flags_t flags;
};
// The union does not record which arm is live; only the type beside it in the cell does. The arms
// overlap with different layouts: text puts a pointer in the first bytes where item puts its type
// number, so reading or freeing through the wrong arm takes a number for an address.
union qib_procdef_cell_u {
    qib_procdef_item_sel_t item;
    qib_procdef_bool_op_t bool_op;
    char* text;
    qib_mtype_t mtype;
    qib_procdef_strings_t strings;
    qib_procdef_orig_act_t orig_act;
};
// Set type and the matching arm together. Changing type alone leaves u to be read as another arm,
// and drops the only trace of any string the old arm pointed at.
struct qib_procdef_item_expr_cell_t {
    qib_procdef_item_cell_type_t type;
    qib_procdef_cell_u u;
};
// Two independent counted arrays. A cell holds no link to other cells, so an expression's
// structure rests on the order of cells; sorting or dropping cells changes its meaning.
struct qib_procdef_op_filter_t {
    std::uint32_t n_ops;
    qib_procdef_op_pair_t* ops;
    std::uint32_t n_cells;
    qib_procdef_item_expr_cell_t* cells;
};
// With n = 2 the counted part takes ten words on the wire: the count 2 twice, then two oids of
// four words each.
struct qib_procdef_user_filter_t {
    qib_procdef_user_filter_type_t type;
    std::uint32_t n;
    tbs_oid_t* oids;
};
struct qib_procdef_acc_rest_t {
    char* name;
    qib_procdef_user_filter_t users;
};
// users here belongs to this one action and is separate from the filter in the rule's access
// member.
struct qib_procdef_action_t {
    char* name;
    char* text;
    qib_procdef_action_type_t type;
    qib_procdef_user_filter_t users;
    qib_procdef_exec_type_t exec;
    char* command;
};
struct qib_procdef_subr_library_t {
    std::int32_t kind;
    char* name;
};
// A plain struct, not a union: mtype, both texts and value exist whatever type says.
struct qib_procdef_pvar_decl_t {
    char* name;
    qib_procdef_pvar_type_t type;
    qib_mtype_t mtype;
    char* text1;
    char* text2;
    std::uint32_t value;
};
// oid is the state's own id; the n entries of oids are a separate list.
struct qib_procdef_state_decl_t {
    char* name;
    tbs_oid_t oid;
    std::uint32_t value1;
    std::uint32_t value2;
    std::uint32_t n;
    tbs_oid_t* oids;
};
struct qib_procdef_state_filter_t {
    qib_procdef_state_filter_type_t type;
    std::uint32_t n;
    tbs_oid_t* oids;
};
// Joins the two conditions of a rule: ops for the operations and objects, states for the states.
struct qib_procdef_wac_t {
    std::uint32_t value;
    qib_procdef_op_filter_t ops;
    qib_procdef_state_filter_t states;
};
// The filters are embedded by value, while the texts and actions hang off pointers. A struct
// assignment therefore yields two rules sharing the same strings and arrays, and only one of them
// may be released.
struct qib_procdef_rule_desc_t {
    char* name;
    char* text1;
    char* text2;
    qib_procdef_wac_t wac;
    qib_procdef_acc_rest_t access;
    std::uint32_t n_actions;
    qib_procdef_action_t* actions;
};
// The root of the tree. Each count must match its array, since the count is the only record of the
// array's length: one set too high makes an encode read past the end, and one set too low leaves
// out the last elements.
struct qib_procdef_rec_t {
    std::uint32_t value1;
    tbs_uuid_t uuid;
    char* name;
    char* text;
    std::uint32_t n_pvars;
    qib_procdef_pvar_decl_t* pvars;
    std::uint32_t n_states;
    qib_procdef_state_decl_t* states;
    std::uint32_t value2;
    std::uint32_t n_libraries;
    qib_procdef_subr_library_t* libraries;
    std::uint32_t n_rules;
    qib_procdef_rule_desc_t* rules;
};

// The enumeration types from here to the state filter type are all aliases of one signed 32-bit
// type, so the compiler accepts a pointer to the wrong one without a warning.
bool_t xdr_qib_procdef_op_t(XDR* xdrs, qib_procdef_op_t* v);
// Takes the same type as the _op_t routine that follows; the two differ in name only as far as
// their signatures go.
bool_t xdr_qib_procdef_orig_act_op(XDR* xdrs, qib_procdef_orig_act_op_t* v);
bool_t xdr_qib_procdef_orig_act_op_t(XDR* xdrs, qib_procdef_orig_act_op_t* v);
bool_t xdr_qib_procdef_item_type_t(XDR* xdrs, qib_procdef_item_type_t* v);
bool_t xdr_qib_procdef_bool_op_t(XDR* xdrs, qib_procdef_bool_op_t* v);
bool_t xdr_qib_procdef_item_cell_type_t(XDR* xdrs, qib_procdef_item_cell_type_t* v);
bool_t xdr_qib_procdef_user_filter_type_t(XDR* xdrs, qib_procdef_user_filter_type_t* v);
bool_t xdr_qib_procdef_action_type_t(XDR* xdrs, qib_procdef_action_type_t* v);
bool_t xdr_qib_procdef_exec_type_t(XDR* xdrs, qib_procdef_exec_type_t* v);
bool_t xdr_qib_procdef_pvar_type_t(XDR* xdrs, qib_procdef_pvar_type_t* v);
bool_t xdr_qib_procdef_state_filter_type_t(XDR* xdrs, qib_procdef_state_filter_type_t* v);
// This type and the flags type below are unsigned, unlike the enumerations above.
bool_t xdr_qib_mtype_class_t(XDR* xdrs, qib_mtype_class_t* v);
bool_t xdr_qib_procdef_orig_act_flags_t(XDR* xdrs, qib_procdef_orig_act_flags_t* v);

// Selector 1: a meta-type; 0: a meta-type class; anything else fails.
bool_t xdr_qib_procdef_base_h_1(XDR* xdrs, qib_procdef_mtype_u* v, tbs_boolean_t selector);
// Takes no selector, since both texts are always present; it fits the strings arm of a cell.
bool_t xdr_qib_procdef_base_h_2(XDR* xdrs, qib_procdef_strings_t* v);
// Fits the orig_act arm of a cell: an operation and its flags, with no pointers to release.
bool_t xdr_qib_procdef_base_h_3(XDR* xdrs, qib_procdef_orig_act_t* v);
// The arm of an expression-cell type 0 to 5; anything else fails.
bool_t xdr_qib_procdef_base_h_4(XDR* xdrs, qib_procdef_cell_u* v,
                                qib_procdef_item_cell_type_t selector);

bool_t xdr__qib_procdef_mtype_desc_t(XDR* xdrs, qib_procdef_mtype_desc_t* v);
bool_t xdr_qib_procdef_mtype_desc_t(XDR* xdrs, qib_procdef_mtype_desc_t* v);
bool_t xdr__qib_procdef_op_pair_t(XDR* xdrs, qib_procdef_op_pair_t* v);
bool_t xdr_qib_procdef_op_pair_t(XDR* xdrs, qib_procdef_op_pair_t* v);
bool_t xdr__qib_procdef_item_sel_t(XDR* xdrs, qib_procdef_item_sel_t* v);
bool_t xdr_qib_procdef_item_sel_t(XDR* xdrs, qib_procdef_item_sel_t* v);
// The type has to be known before the union can be converted, because xdr_qib_procdef_base_h_4
// takes it by value as the selector. On decode it must therefore come off the stream first.
bool_t xdr__qib_procdef_item_expr_cell_t(XDR* xdrs, qib_procdef_item_expr_cell_t* v);
bool_t xdr_qib_procdef_item_expr_cell_t(XDR* xdrs, qib_procdef_item_expr_cell_t* v);
bool_t xdr__qib_procdef_op_filter_t(XDR* xdrs, qib_procdef_op_filter_t* v);
bool_t xdr_qib_procdef_op_filter_t(XDR* xdrs, qib_procdef_op_filter_t* v);
bool_t xdr__qib_procdef_user_filter_t(XDR* xdrs, qib_procdef_user_filter_t* v);
bool_t xdr_qib_procdef_user_filter_t(XDR* xdrs, qib_procdef_user_filter_t* v);
bool_t xdr__qib_procdef_acc_rest_t(XDR* xdrs, qib_procdef_acc_rest_t* v);
bool_t xdr_qib_procdef_acc_rest_t(XDR* xdrs, qib_procdef_acc_rest_t* v);
bool_t xdr__qib_procdef_action_t(XDR* xdrs, qib_procdef_action_t* v);
bool_t xdr_qib_procdef_action_t(XDR* xdrs, qib_procdef_action_t* v);
bool_t xdr__qib_procdef_subr_library_t(XDR* xdrs, qib_procdef_subr_library_t* v);
bool_t xdr_qib_procdef_subr_library_t(XDR* xdrs, qib_procdef_subr_library_t* v);
bool_t xdr__qib_procdef_pvar_decl_t(XDR* xdrs, qib_procdef_pvar_decl_t* v);
bool_t xdr_qib_procdef_pvar_decl_t(XDR* xdrs, qib_procdef_pvar_decl_t* v);
bool_t xdr__qib_procdef_state_decl_t(XDR* xdrs, qib_procdef_state_decl_t* v);
bool_t xdr_qib_procdef_state_decl_t(XDR* xdrs, qib_procdef_state_decl_t* v);
bool_t xdr__qib_procdef_state_filter_t(XDR* xdrs, qib_procdef_state_filter_t* v);
bool_t xdr_qib_procdef_state_filter_t(XDR* xdrs, qib_procdef_state_filter_t* v);
bool_t xdr__qib_procdef_wac_t(XDR* xdrs, qib_procdef_wac_t* v);
bool_t xdr_qib_procdef_wac_t(XDR* xdrs, qib_procdef_wac_t* v);
bool_t xdr__qib_procdef_rule_desc_t(XDR* xdrs, qib_procdef_rule_desc_t* v);
bool_t xdr_qib_procdef_rule_desc_t(XDR* xdrs, qib_procdef_rule_desc_t* v);
// One call covers the whole nested record, down through rules, their filters and the cells inside.
// A 0 from a nested routine means the record is incomplete, so its contents must not be used as a
// full definition.
bool_t xdr__qib_procdef_rec_t(XDR* xdrs, qib_procdef_rec_t* v);
bool_t xdr_qib_procdef_rec_t(XDR* xdrs, qib_procdef_rec_t* v);

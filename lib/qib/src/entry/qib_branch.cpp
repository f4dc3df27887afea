// The public entries on branches, module qib_branch.

#include "entry/qib_entry.h"
#include "qib/qib_vtree.h"

// The macro takes __func__ outside its lambda, so the trace shows this public name and not the
// inner operation's. The call itself runs within the raise frame.
tbs_status_t qib_branch_get_pname(qibinfo* qibh, tbs_dbid_t branch, int size, char* buf) {
    return QIB_ENTRY_GUARDED(qibh, branch_get_pname(qibh, branch, size, buf));
}

tbs_status_t qib_branch_get_elem(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* elem) {
    return QIB_ENTRY_GUARDED(qibh, branch_get_elem(qibh, branch, elem));
}

// One frame holds the whole batch, so a raise on a late branch ends the call for all of them.
// crde_flag and count are both int and keep this order in the inner call; swapped, they would
// still compile.
tbs_status_t qib_branch_get_elems_crdes(qibinfo* qibh, int crde_flag, int count,
                                        const tbs_dbid_t* branches, tbs_dbid_t* elems,
                                        tbs_dbid_t* crdes) {
    return QIB_ENTRY_GUARDED(qibh,
                             branch_get_elems_crdes(qibh, crde_flag, count, branches, elems, crdes));
}

tbs_status_t qib_branch_get_pred_ver(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* ver) {
    return QIB_ENTRY_GUARDED(qibh, branch_get_pred_ver(qibh, branch, ver));
}

tbs_status_t qib_branch_get_parent_branch(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* parent) {
    return QIB_ENTRY_GUARDED(qibh, branch_get_parent_branch(qibh, branch, parent));
}

// branch and brtype share the type tbs_dbid_t, so the compiler would not catch them swapped.
tbs_status_t qib_branch_get_sub_branch(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t brtype,
                                       tbs_dbid_t* sub) {
    return QIB_ENTRY_GUARDED(qibh, branch_get_sub_branch(qibh, branch, brtype, sub));
}

tbs_status_t qib_branch_get_ver(qibinfo* qibh, tbs_dbid_t branch, std::int32_t number,
                                tbs_dbid_t* ver) {
    return QIB_ENTRY_GUARDED(qibh, branch_get_ver(qibh, branch, number, ver));
}

tbs_status_t qib_branch_get_latest_ver(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* ver) {
    return QIB_ENTRY_GUARDED(qibh, branch_get_latest_ver(qibh, branch, ver));
}

tbs_status_t qib_branch_get_ckout_ver(qibinfo* qibh, tbs_dbid_t branch, const tbs_uuid_t* view,
                                      tbs_dbid_t* ver) {
    return QIB_ENTRY_GUARDED(qibh, branch_get_ckout_ver(qibh, branch, view, ver));
}

tbs_status_t qib_branch_get_label_ver(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t lbtype,
                                      tbs_dbid_t* ver) {
    return QIB_ENTRY_GUARDED(qibh, branch_get_label_ver(qibh, branch, lbtype, ver));
}

// The scan's state is in the caller's cursor and the entry keeps nothing between calls. A caller
// that stops early closes the cursor with qib_ob_cursor_close.
tbs_status_t qib_branch_next_sub_branches(qibinfo* qibh, tbs_dbid_t branch, qib_cursor_h_t* cursor,
                                          int max, tbs_dbid_t* branches, int* count) {
    return QIB_ENTRY_GUARDED(qibh,
                             branch_next_sub_branches(qibh, branch, cursor, max, branches, count));
}

tbs_status_t qib_branch_next_vers(qibinfo* qibh, tbs_dbid_t branch, qib_cursor_h_t* cursor,
                                  int max, tbs_dbid_t* vers, int* count) {
    return QIB_ENTRY_GUARDED(qibh, branch_next_vers(qibh, branch, cursor, max, vers, count));
}

// The number goes through a local that is copied out whatever the status, so after a plain failure
// the caller reads what the operation left there, 0 if it wrote nothing. A raise that travels on
// to the caller's frame skips the copy and leaves *number as it was.
tbs_status_t qib_branch_get_next_ver_num(qibinfo* qibh, tbs_dbid_t branch, std::int32_t* number) {
    std::int32_t own = 0;
    const tbs_status_t st = QIB_ENTRY_GUARDED(qibh, branch_get_next_ver_num(qibh, branch, &own));
    *number = own;
    return st;
}

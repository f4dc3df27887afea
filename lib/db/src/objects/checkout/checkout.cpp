// Checkout records.
//
// Record (schema 80: 30, schema 54: 12; 28 bytes): version @0 (unique key),
// element @4, branch @8, predecessor number @12 (signed, -1 none), view @16,
// reserved flag @20 (0 or 1), caller's word @24.  Compound keys, ascending:
// branch-view key (branch, view) and element-view key (element, view,
// version).
#include "objects/checkout/checkout.h"

#include "objects/branch/branch.h"
#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/core/ext.h"
#include "objects/version/version.h"

namespace {

// Keeps the checkout records that tie a checked-out version to its branch, element and view.
// Storing takes a reference on the view, writes the record and flags the version; deleting removes
// the record, clears the flag and drops the reference, so the two must stay in step. Branch
// queries use the branch-view key, single records are found by version, and the listing walks the
// element-view key. This struct holds that listing's filters and last key between calls.
struct ckout_walk {
    tbs_dbid_t elem;
    tbs_dbid_t view;
    int elem_given;
    int view_given;
    tbs_dbid_t last_elem;  // the last key value returned
    tbs_dbid_t last_view;
    tbs_dbid_t last_version;
};

// The first reserved checkout of the branch, 0 if none.
template <class S>
tbs_dbid_t first_reserved(db::eng& e, tbs_dbid_t branch) {
    // With keys (7,3), (7,5) and (9,2), a search for branch 7 starts at (7,0), reads (7,3) and
    // (7,5) and stops at (9,2). The result of keyfind is ignored because the call only sets the
    // starting place.
    typename S::checkout::branch_view_key_value at{branch, 0};
    e.keyfind(S::checkout::branch_view_key, &at);  // view 0 is no view
    while (e.keynext(S::checkout::branch_view_key)) {
        typename S::checkout::branch_view_key_value k{};
        e.keyread(&k);
        if (k.branch != branch) break;
        typename S::checkout::record rec{};
        e.recread(&rec);
        if (rec.reserved != 0) return rec.version;
    }
    return 0;
}

}  // namespace

template <class S>
void db__ckout_store_ckout(db_handle* h, tbs_dbid_t version, tbs_dbid_t branch,
                           std::int32_t pred_num, tbs_dbid_t view, int reserved,
                           std::uint32_t word) {
    db::eng e(h);
    // A branch has one reserved checkout at most.
    if (reserved != 0 && first_reserved<S>(e, branch) != 0) DB_INTERNAL_ERROR();
    tbs_dbid_t elem = 0;
    // The element comes from the branch, not from the caller, so the two cannot disagree in the
    // record; the element-view key needs it there.
    db__bra_get_bra<S>(h, branch, &elem, nullptr, nullptr, nullptr);
    // The version is read and the view's reference taken before the record
    // is made: a missing one fails the call with nothing written.
    db__ver_get_ver<S>(h, version, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (e.keyfind(S::checkout::version, &version)) db::refuse(h);  // checked out already
    // Taken only after the duplicate test, so a refused call leaves the view's references alone;
    // db__ckout_delete_ckout drops this one again.
    db::ext::view_add_ref(h, view);
    typename S::checkout::record rec{};
    rec.version = version;
    rec.elem = elem;
    rec.branch = branch;
    rec.pred_num = pred_num;
    rec.view = view;
    rec.reserved = reserved != 0 ? 1 : 0;
    rec.word = static_cast<std::int32_t>(word);
    e.fillnew(S::checkout::rec, &rec);
    db__ver_flag_ckout_ver<S>(h, version, branch, 1);
}

template <class S>
tbs_dbid_t db__ckout_find_locking_ckout(db_handle* h, tbs_dbid_t branch) {
    db::eng e(h);
    return first_reserved<S>(e, branch);
}

template <class S>
tbs_dbid_t db__ckout_find_view_ckout(db_handle* h, tbs_dbid_t branch, tbs_dbid_t view) {
    db::eng e(h);
    typename S::checkout::branch_view_key_value at{branch, view};
    // Tested before the read, because crread takes the version from the record keyfind landed on.
    if (!e.keyfind(S::checkout::branch_view_key, &at)) return 0;
    tbs_dbid_t version = 0;
    e.crread(S::checkout::version, &version);
    return version;
}

template <class S>
void db__ckout_get_ckout(db_handle* h, tbs_dbid_t version, tbs_dbid_t* branch, tbs_dbid_t* pred,
                         std::int32_t* pred_num, tbs_dbid_t* view, int* reserved,
                         std::uint32_t* word) {
    db::eng e(h);
    e.find_dbid(S::checkout::version, version);
    typename S::checkout::record rec{};
    e.recread(&rec);
    if (branch != nullptr) *branch = rec.branch;
    if (pred_num != nullptr) *pred_num = rec.pred_num;
    if (view != nullptr) *view = rec.view;
    if (reserved != nullptr) *reserved = rec.reserved != 0 ? 1 : 0;
    if (word != nullptr) *word = static_cast<std::uint32_t>(rec.word);
    // Resolved only on request, since it takes a further look-up by branch and number. -1 is
    // tested first because it marks no predecessor and is not a number to look up.
    if (pred != nullptr) {
        // The predecessor is kept as a number; the version may have gone.
        *pred = rec.pred_num == -1 ? 0 : db__ver_gen_num_to_dbid<S>(h, rec.branch, rec.pred_num);
    }
}

// Reads the whole record, changes two fields and writes it back whole, so the others survive.
// Neither field is part of a key, so the checkout keeps its place in a listing under way.
template <class S>
void db__ckout_set_info(db_handle* h, tbs_dbid_t version, int reserved, std::uint32_t word) {
    db::eng e(h);
    e.find_dbid(S::checkout::version, version);
    typename S::checkout::record rec{};
    e.recread(&rec);
    rec.reserved = reserved != 0 ? 1 : 0;
    rec.word = static_cast<std::int32_t>(word);
    e.recwrite(&rec);
}

template <class S>
void db__ckout_next_ckouts(db_handle* h, tbs_dbid_t elem, tbs_dbid_t view, db_cursor** cursor,
                           int n, tbs_dbid_t* out, int* count) {
    if (*cursor == nullptr) {
        *cursor = db__cursor_create(h, 0);
        // The filters double as the first start key, with version 0: element 7 and view 0 start at
        // (7,0,0), ahead of that element's first checkout.
        db_cursor_state<ckout_walk>(*cursor) = {
            elem, view, elem != 0 ? 1 : 0, view != 0 ? 1 : 0, elem, view, 0};
    }
    ckout_walk& walk = db_cursor_state<ckout_walk>(*cursor);
    *count = 0;
    if (n <= 0) return;
    db::eng e(h);
    typename S::checkout::elem_view_key_value at{walk.last_elem, walk.last_view, walk.last_version};
    // Each call finds its place again from the last key returned. On the first call that key names
    // no record, so the result is ignored and keynext supplies the first candidate.
    e.keyfind(S::checkout::elem_view_key, &at);
    while (*count < n) {
        if (!e.keynext(S::checkout::elem_view_key)) break;
        typename S::checkout::elem_view_key_value k{};
        e.keyread(&k);
        if (walk.elem_given && k.elem != walk.elem) break;
        if (walk.view_given && k.view != walk.view) {
            // With an element given the walk began at the wanted view, so a different view is a
            // higher one and no match can follow.
            if (walk.elem_given) break;
            continue;  // another element's checkouts in other views
        }
        walk.last_elem = k.elem;
        walk.last_view = k.view;
        walk.last_version = k.version;
        out[(*count)++] = k.version;
    }
    // An exact fill leaves the cursor open: with 4 checkouts and n 2, the second call returns 2,
    // and a third returns 0 and closes it.
    if (*count < n) db__cursor_close(h, cursor);
}

template <class S>
void db__ckout_delete_ckout(db_handle* h, tbs_dbid_t version) {
    db::eng e(h);
    e.find_dbid(S::checkout::version, version);
    // Read while the record still exists, as the view's reference is dropped after the deletion.
    tbs_dbid_t view = 0;
    e.crread(S::checkout::view, &view);
    e.disdel();
    db__ver_flag_ckout_ver<S>(h, version, 0, 0);
    db::ext::view_drop_ref(h, view);
}

DB_DEFINE_BUILDS(void, db__ckout_store_ckout,
                 (db_handle * h, tbs_dbid_t version, tbs_dbid_t branch, std::int32_t pred_num,
                  tbs_dbid_t view, int reserved, std::uint32_t word),
                 (h, version, branch, pred_num, view, reserved, word))
DB_DEFINE_BUILDS(tbs_dbid_t, db__ckout_find_locking_ckout, (db_handle * h, tbs_dbid_t branch),
                 (h, branch))
DB_DEFINE_BUILDS(tbs_dbid_t, db__ckout_find_view_ckout,
                 (db_handle * h, tbs_dbid_t branch, tbs_dbid_t view), (h, branch, view))
DB_DEFINE_BUILDS(void, db__ckout_get_ckout,
                 (db_handle * h, tbs_dbid_t version, tbs_dbid_t* branch, tbs_dbid_t* pred,
                  std::int32_t* pred_num, tbs_dbid_t* view, int* reserved, std::uint32_t* word),
                 (h, version, branch, pred, pred_num, view, reserved, word))
DB_DEFINE_BUILDS(void, db__ckout_set_info,
                 (db_handle * h, tbs_dbid_t version, int reserved, std::uint32_t word),
                 (h, version, reserved, word))
DB_DEFINE_BUILDS(void, db__ckout_next_ckouts,
                 (db_handle * h, tbs_dbid_t elem, tbs_dbid_t view, db_cursor** cursor, int n,
                  tbs_dbid_t* out, int* count),
                 (h, elem, view, cursor, n, out, count))
DB_DEFINE_BUILDS(void, db__ckout_delete_ckout, (db_handle * h, tbs_dbid_t version), (h, version))

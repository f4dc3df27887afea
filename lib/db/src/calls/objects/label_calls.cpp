// Public calls on labels: applying and removing them, finding the version
// that carries a label type on an element or branch, and the label scans.
#include "calls/common/list.h"
#include "base/frame/frame.h"
#include "db/db_obj.h"
#include "objects/label/label.h"
#include "objects/objlist/objlist.h"
#include "objects/version/version.h"

namespace {

// Elements looked up per db_label_lookups call.
constexpr int DB_LABEL_LOOKUPS_MAX = 100;

// The first version carrying the label type in the scope (0 when none) and
// whether there is a second.
template <class S>
tbs_dbid_t first_labelled(db_handle* h, tbs_dbid_t label_type, tbs_dbid_t scope, int skip,
                          int* more_than_one) {
    // The walk stops after at most two versions, often before the scan has ended, so the cursor is
    // held by a scoped object that cleans up on every way out.
    db_scoped_cursor walk(h);
    tbs_dbid_t found[2] = {0, 0};
    int n = 0;
    // Two is the smallest batch that can tell one match from several. One match gives n of 1 and
    // *more_than_one 0; with five, n is 2 and the flag is 1, and the other three are not read.
    db__label_next_vers<S>(h, label_type, scope, skip, &walk.c, 2, found, &n);
    *more_than_one = n == 2 ? 1 : 0;
    return n != 0 ? found[0] : 0;
}

}  // namespace

int db_label_apply(db_handle* h, tbs_dbid_t label_type, tbs_dbid_t version) {
    return db::call(h, db::update_call("db_label_apply"), {label_type, version}, [&](auto s) {
        using S = decltype(s);
        db::require_objects<S>(h, &label_type, 0, 1);  // no label of a type not there
        db__label_apply_label<S>(h, label_type, version);
        return DB_OK;
    });
}

// Checks everything first and stores afterwards, so the list is walked twice. The label type is
// looked up once for the whole list.
int db_label_apply_vers(db_handle* h, tbs_dbid_t label_type, const tbs_dbid_t* versions, int n) {
    return db::call(h, db::update_call("db_label_apply_vers"), {label_type}, [&](auto s) {
        using S = decltype(s);
        const int total = db::list_count(n);
        db__err_input_dbid_array(versions, total);
        // Every version is there, on a branch, before the first label is
        // stored, so that a miss (8) or a refusal leaves no labels behind in
        // the open transaction.
        db::require_objects<S>(h, &label_type, 0, 1);
        for (int i = 0; i < total; ++i) {
            tbs_dbid_t elem = 0, branch = 0;
            // Only the element and branch are wanted, so the other outputs are null.
            db__ver_get_ver<S>(h, versions[i], &elem, &branch, nullptr, nullptr, nullptr);
            // A zero in either place means the version cannot take a label, and the whole list is
            // refused, not just this entry.
            if (elem == 0 || branch == 0) db::refuse(h);
        }
        for (int i = 0; i < total; ++i) db__label_apply_label<S>(h, label_type, versions[i]);
        return DB_OK;
    });
}

int db_label_remove(db_handle* h, tbs_dbid_t label_type, tbs_dbid_t version) {
    return db::call(h, db::update_call("db_label_remove"), {label_type, version}, [&](auto s) {
        db__label_remove_label<decltype(s)>(h, label_type, version);
        return DB_OK;
    });
}

// Gives one version and a flag, where db_label_next_vers would list them all. Both outputs are
// written only when a version was found.
int db_label_lookup(db_handle* h, tbs_dbid_t label_type, tbs_dbid_t scope, int skip_checked_out,
                    tbs_dbid_t* version, int* more_than_one) {
    return db::call(h, db::read_call("db_label_lookup"), {label_type, scope}, [&](auto s) {
        int more = 0;
        const tbs_dbid_t found =
            first_labelled<decltype(s)>(h, label_type, scope, skip_checked_out, &more);
        if (found == 0) return DB_NOT_FOUND;
        *version = found;
        *more_than_one = more;
        return DB_OK;
    });
}

// Does the work of db_label_lookup for a list of elements, with each element as the scope. At most
// DB_LABEL_LOOKUPS_MAX are handled in a call, so for a longer list the caller goes on from *count.
int db_label_lookups(db_handle* h, tbs_dbid_t label_type, const tbs_dbid_t* elems, int n,
                     int skip_checked_out, tbs_dbid_t* versions, int* any_more, int* more,
                     int* count) {
    return db::list_call(h, db::read_call("db_label_lookups"), {label_type}, elems, n,
                         DB_LABEL_LOOKUPS_MAX, count, [&](auto s, int handled) {
                             for (int i = 0; i < handled; ++i) {
                                 int two = 0;
                                 versions[i] = first_labelled<decltype(s)>(h, label_type, elems[i],
                                                                           skip_checked_out, &two);
                                 // An element without a match gets version 0 and its more[i] is
                                 // not written, so callers must look at versions[i] first. A miss
                                 // does not end the loop or fail the call.
                                 if (versions[i] == 0) continue;
                                 more[i] = two;
                                 // This loop only raises the flag. One element with a second match
                                 // is enough to set it for the whole list.
                                 if (two != 0) *any_more = 1;
                             }
                         });
}

int db_ver_next_labels(db_handle* h, tbs_dbid_t version, std::uint32_t* token, int batch,
                       tbs_dbid_t* label_types, int* count) {
    return db::scan_call(h, db::read_call("db_ver_next_labels"), token, batch, count, {version},
                         [&](auto s, db_cursor** c) {
                             db__label_next_ver_labels<decltype(s)>(h, version, c, batch,
                                                                    label_types, count);
                         });
}

// Runs the same scan as first_labelled, but the cursor lives on through the token, so the caller
// can walk every match.
int db_label_next_vers(db_handle* h, tbs_dbid_t label_type, tbs_dbid_t scope, int skip_checked_out,
                       std::uint32_t* token, int batch, tbs_dbid_t* versions, int* count) {
    return db::scan_call(h, db::read_call("db_label_next_vers"), token, batch, count,
                         {label_type, scope}, [&](auto s, db_cursor** c) {
                             db__label_next_vers<decltype(s)>(
                                 h, label_type, scope, skip_checked_out, c, batch, versions, count);
                         });
}

// versions[i] and label_types[i] form a pair, so a version with two labels takes two entries.
int db_elem_next_labelled_vers(db_handle* h, tbs_dbid_t elem, std::uint32_t* token, int batch,
                               tbs_dbid_t* versions, tbs_dbid_t* label_types, int* count) {
    return db::scan_call(h, db::read_call("db_elem_next_labelled_vers"), token, batch, count,
                         {elem}, [&](auto s, db_cursor** c) {
                             db__label_next_elem_vers<decltype(s)>(h, elem, c, batch, versions,
                                                                   label_types, count);
                         });
}

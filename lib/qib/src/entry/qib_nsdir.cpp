// The public entries on directory versions, module qib_nsdir.

#include "entry/qib_entry.h"
#include "qib/map_cache.h"
#include "qib/qib_vtree.h"
#include "qib/utl.h"
#include "tbs/log.h"

namespace {

constexpr qib_mtype_t MTYPE_DIR_ELEM = 2;
constexpr qib_mtype_t MTYPE_DIR_VER = 3;

using dir_check_t = tbs_status_t (*)(qibinfo*, tbs_dbid_t, qib_mtype_t, int*);

// The result word starts at 0; an object that is no directory element or
// version is refused with the entry's name and the object's meta-type.
tbs_status_t dir_check(qibinfo* qibh, tbs_dbid_t dir, int* result, const char* entry,
                       dir_check_t check) {
    *result = 0;
    // The meta-type is looked up here once and handed to the check as an argument. A failed lookup
    // returns its own status with the result still 0.
    qib_mtype_t mtype = 0;
    const tbs_status_t st = map_obj_get_mtype(qibh, dir, &mtype);
    if (st != TBS_STATUS_OK) return st;
    // Meta-type 3 runs the check; meta-type 13, an element type, falls through to the error, which
    // is given the entry's name and the meta-type as a word.
    if (mtype == MTYPE_DIR_ELEM || mtype == MTYPE_DIR_VER) return check(qibh, dir, mtype, result);
    tbs_log_int_error(QIB_ENTRY_SUBSYS, &_qib_qib_msg_table, QIB_MSG_OP_NOT_SUPPORTED, __FILE__,
                      __LINE__, nullptr, entry, utl_mtype_to_str(mtype));
    return TBS_ST_ERROR;
}

}  // namespace

tbs_status_t qib_nsdir_lookup_obj(qibinfo* qibh, tbs_dbid_t dir_ver, const char* name,
                                  tbs_dbid_t* obj) {
    return QIB_ENTRY_GUARDED(qibh, nsdir_lookup_obj(qibh, dir_ver, name, obj));
}

// start is a number passed by value and not a cursor: the entry cannot move it on, so the caller
// gives the next position itself, and there is nothing to close after stopping early.
tbs_status_t qib_nsdir_next_entries(qibinfo* qibh, tbs_dbid_t dir_ver, std::uint32_t start,
                                    char* names, int size, tbs_dirent_t* entries, int max,
                                    int* count, int* end) {
    return QIB_ENTRY_GUARDED(
        qibh, nsdir_next_entries(qibh, dir_ver, start, names, size, entries, max, count, end));
}

tbs_status_t qib_nsdir_obj_next_entries(qibinfo* qibh, tbs_dbid_t dir_ver, tbs_dbid_t obj,
                                        std::uint32_t start, char* names, int size,
                                        tbs_dirent_t* entries, int max, int* count, int* end) {
    return QIB_ENTRY_GUARDED(qibh, nsdir_obj_next_entries(qibh, dir_ver, obj, start, names, size,
                                                          entries, max, count, end));
}

tbs_status_t qib_nsdir_check_writable(qibinfo* qibh, tbs_dbid_t dir_ver, int quiet,
                                      int* writable) {
    return QIB_ENTRY_GUARDED(qibh, nsdir_check_writable(qibh, dir_ver, quiet, writable));
}

tbs_status_t qib_nsdir_is_view_writable(qibinfo* qibh, tbs_dbid_t dir, int* writable) {
    // Taken outside the macro's lambda, since __func__ inside it would name the lambda's call
    // operator, and the refusal would carry that name in place of the entry's.
    const char* const name = __func__;
    return QIB_ENTRY_GUARDED(qibh, dir_check(qibh, dir, writable, name, &nsdir_is_view_writable));
}

tbs_status_t qib_nsdir_is_searchable(qibinfo* qibh, tbs_dbid_t dir, int* searchable) {
    // As in the entry above, the name has to be fixed before the lambda starts.
    const char* const name = __func__;
    return QIB_ENTRY_GUARDED(qibh, dir_check(qibh, dir, searchable, name, &nsdir_is_searchable));
}

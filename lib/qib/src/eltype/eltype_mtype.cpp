// The element meta-type of an element type's elements, and the check that
// an attribute type is allowed on them.
#include <cstdint>

#include "db/db_obj.h"
#include "eltype/eltype_internal.h"
#include "qib/map_cache.h"
#include "qib/ob.h"
#include "qib/type.h"
#include "tbs/status.h"

namespace {

constexpr const char* source = "lib/qib/src/eltype/eltype_mtype.cpp";

}  // namespace

namespace eltype_internal {

tbs_status_t read_mtype(qib_info::read_frame& f, tbs_dbid_t eltype, std::int32_t* mtype) {
    // The type manager's name comes with the record; only its fields count.
    char name[TYPE_NAME_MAX];
    std::int32_t first = 0;
    int r = db_type_get_info(f.dbh(), eltype, &first, mtype, sizeof name, name);
    // A name longer than the buffer is no failure here: the fields are wanted, and name is dropped
    // on return.
    if (r == DB_TOO_SMALL) r = DB_OK;
    return r == DB_OK ? TBS_STATUS_OK : f.fail_db(r, __LINE__);
}

}  // namespace eltype_internal

// The output is set to 0 at the start, and the value read goes into a local that is copied out
// after the frame has ended. A failure on the way, the end of the frame included, so leaves 0 with
// the caller.
tbs_status_t eltype_get_elem_mtype(qibinfo* qibh, tbs_dbid_t eltype, std::int32_t* mtype) {
    qib_info::read_frame f(qibh, ELTYPE_SUBSYS, "eltype_get_elem_mtype", source);
    if (mtype == nullptr) {
        qib_info::called(ELTYPE_SUBSYS, "eltype_get_elem_mtype");
        return f.bad_args(__LINE__);
    }
    *mtype = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(eltype, eltype_internal::ELTYPE, __LINE__)) != TBS_STATUS_OK) return st;
    std::int32_t got = 0;
    if ((st = eltype_internal::read_mtype(f, eltype, &got)) != TBS_STATUS_OK) return st;
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *mtype = got;
    return TBS_STATUS_OK;
}

tbs_status_t eltype_check_attype(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t attype) {
    qib_info::read_frame f(qibh, ELTYPE_SUBSYS, "eltype_check_attype", source);
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(eltype, eltype_internal::ELTYPE, __LINE__)) != TBS_STATUS_OK ||
        (st = f.check(attype, qib_info::mtypes{15}, __LINE__)) != TBS_STATUS_OK)
        return st;
    qib_cursor_h_t cursor = nullptr;
    // A null cursor both starts the scan and marks its end, so the body has to run once before the
    // test.
    do {
        tbs_dbid_t got[ELTYPE_ATTYPE_BATCH] = {};
        int n = 0;
        if ((st = type_next_attr_types(qibh, eltype, &cursor, ELTYPE_ATTYPE_BATCH, got, &n)) !=
            TBS_STATUS_OK) {
            // The status of this close is dropped, so that the caller hears of the scan's own
            // failure.
            ob_cursor_close(qibh, &cursor);
            return f.fail(st, __LINE__);
        }
        for (int i = 0; i < n; ++i) {
            if (got[i] != attype) continue;
            // A match can come while batches are still left, so the cursor is closed before the
            // frame ends.
            if ((st = ob_cursor_close(qibh, &cursor)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
            return f.end(__LINE__);
        }
    } while (cursor != nullptr);
    // Reached when the scan has run out without a match. Both names are fetched before printing,
    // so a failed lookup gives its own status and no message.
    char atname[TYPE_NAME_MAX] = "", elname[TYPE_NAME_MAX] = "";
    if ((st = map_obj_get_name(qibh, attype, sizeof atname, atname)) != TBS_STATUS_OK ||
        (st = map_obj_get_name(qibh, eltype, sizeof elname, elname)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    imsg_print_shared(IMSG_ERROR, ELTYPE_SUBSYS, &_eltype_qib_msg_table,
                      ELTYPE_MSG_ATTR_NOT_ALLOWED, atname, elname);
    return f.fail(TBS_ST_ERROR, __LINE__);
}

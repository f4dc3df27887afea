// Branch types: the branches of a type.
#include "qib/brtype.h"

#include "common/info_frame.h"
#include "db/db_obj.h"
#include "tbs/status.h"

namespace {

// Lists the branches of a branch type, one batch per call, by running a single database scan
// inside the shared cursor frame.
constexpr const char* source = "lib/qib/src/brtype/brtype.cpp";

}  // namespace

tbs_status_t brtype_next_objs(qibinfo* qibh, tbs_dbid_t brtype, tbs_dbid_t elem,
                              qib_cursor_h_t* cursor, int max, tbs_dbid_t* branches, int* count) {
    return qib_info::cursor_batch(
        qibh, BRTYPE_SUBSYS, "brtype_next_objs", source, brtype, &qib_info::BRANCH_TYPE, cursor,
        max, branches, count,
        [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            // An elem of 0 is not checked by the frame and reaches the scan as it is.
            return db_branch_next_named_branches(dbh, brtype, elem, token, max, branches, n);
        },
        elem, &qib_info::ELEMENT);
}

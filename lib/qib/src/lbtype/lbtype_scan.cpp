// The versions that carry a label of a label type.
#include "common/info_frame.h"
#include "common/type_scan.h"
#include "db/db_obj.h"
#include "qib/lbtype.h"

namespace {

// Lists the versions that carry a label of a given type in cursor batches, and answers whether any
// exist by running that same scan through any_in_scan.
constexpr const char* source = "lib/qib/src/lbtype/lbtype_scan.cpp";

}  // namespace

tbs_status_t lbtype_next_objs(qibinfo* qibh, tbs_dbid_t lbtype, tbs_dbid_t scope, int flag,
                              qib_cursor_h_t* cursor, int max, tbs_dbid_t* versions, int* count) {
    return qib_info::cursor_batch(
        qibh, LBTYPE_SUBSYS, "lbtype_next_objs", source, lbtype, &qib_info::LABEL_TYPE, cursor,
        max, versions, count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            // Scope and flag go unchanged to the database, so they should stay the same for all
            // batches of one cursor.
            return db_label_next_vers(dbh, lbtype, scope, flag, token, max, versions, n);
        });
}

tbs_status_t lbtype_labels_exist(qibinfo* qibh, tbs_dbid_t lbtype, int* flag) {
    return qib_info::any_in_scan(qibh, LBTYPE_SUBSYS, "lbtype_labels_exist", source, flag,
                                 [&](qib_cursor_h_t* cursor, tbs_dbid_t* version, int* n) {
                                     // Asks with scope and flag both 0 and a batch size of 1,
                                     // because a single version settles the question and the slot
                                     // holds just one.
                                     return lbtype_next_objs(qibh, lbtype, 0, 0, cursor, 1,
                                                             version, n);
                                 });
}

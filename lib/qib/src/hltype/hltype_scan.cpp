// The hyperlinks of a hyperlink type.
#include "common/info_frame.h"
#include "common/type_scan.h"
#include "db/db_meta.h"
#include "qib/hltype.h"

namespace {

// Lists the arrows of a hyperlink type in cursor batches and tells whether there are any, the
// second by running the first through any_in_scan.
constexpr const char* source = "lib/qib/src/hltype/hltype_scan.cpp";
constexpr qib_info::mtypes HLTYPE{16};

}  // namespace

tbs_status_t hltype_next_hlinks(qibinfo* qibh, tbs_dbid_t hltype, qib_cursor_h_t* cursor, int max,
                                tbs_dbid_t* hlinks, int* count) {
    return qib_info::cursor_batch(
        qibh, HLTYPE_SUBSYS, "hltype_next_hlinks", source, hltype, &HLTYPE, cursor, max, hlinks,
        count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            // The lambda supplies only the database step; the token carries the position from one
            // batch to the next, and max bounds what is written to hlinks.
            return db_hlink_type_next_arrows(dbh, hltype, token, max, hlinks, n);
        });
}

tbs_status_t hltype_hlinks_exist(qibinfo* qibh, tbs_dbid_t hltype, int* flag) {
    return qib_info::any_in_scan(qibh, HLTYPE_SUBSYS, "hltype_hlinks_exist", source, flag,
                                 [&](qib_cursor_h_t* cursor, tbs_dbid_t* hlink, int* n) {
                                     // A batch size of 1 is enough, as one entry proves existence,
                                     // and it fits the single slot given.
                                     return hltype_next_hlinks(qibh, hltype, cursor, 1, hlink, n);
                                 });
}

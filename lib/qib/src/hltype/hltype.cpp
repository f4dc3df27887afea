// The occurrence settings of a hyperlink type.  A source of its own: tests
// of the type comparison stand it in.
#include "common/info_frame.h"
#include "db/db_meta.h"
#include "qib/hltype.h"
#include "qib/type.h"
#include "tbs/status.h"

tbs_status_t hltype_get_occurs(qibinfo* qibh, tbs_dbid_t hltype, qib_occurs_t* first,
                               qib_occurs_t* second) {
    // Traced and reported under the name of the record's read.
    qib_info::read_frame f(qibh, HLTYPE_SUBSYS, "hltype_get_info", "lib/qib/src/hltype/hltype.cpp");
    if (first == nullptr || second == nullptr) {
        qib_info::called(HLTYPE_SUBSYS, "hltype_get_info");
        return f.bad_args(__LINE__);
    }
    *first = 0;
    *second = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(hltype, qib_info::mtypes{16}, __LINE__)) != TBS_STATUS_OK) return st;
    // The texts come with the record; only the words count.
    char text1[TYPE_NAME_MAX], text2[TYPE_NAME_MAX];
    std::int32_t w1 = 0, w2 = 0, w3 = 0;
    int r = db_hlink_type_get_info(f.dbh(), hltype, &w1, sizeof text1, text1, &w2, sizeof text2,
                                   text2, &w3);
    if (r == DB_TOO_SMALL) r = DB_OK;
    if ((st = f.reported(r, __LINE__)) != TBS_STATUS_OK) return st;
    *first = w2;
    *second = w3;
    return TBS_STATUS_OK;
}

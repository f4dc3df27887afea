// The text of a symbolic link.
#include "common/info_frame.h"
#include "db/db_meta.h"
#include "qib/limits.h"
#include "qib/nsdir.h"
#include "tbs/status.h"

using qib_info::read_frame;

namespace {

// Reads the text of a symbolic link into the caller's buffer inside a read_frame, after checking
// that the object has the link type.
constexpr const char* source = "lib/qib/src/nsdir/slink.cpp";
constexpr qib_info::mtypes SYMBOLIC_LINK{7};

}  // namespace

tbs_status_t slink_get_text(qibinfo* qibh, tbs_dbid_t slink, int size, char* buf) {
    read_frame f(qibh, SLINK_SUBSYS, "slink_get_text", source);
    if (buf == nullptr || size <= 0) {
        qib_info::called(SLINK_SUBSYS, "slink_get_text");
        return f.bad_args(__LINE__);
    }
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(slink, SYMBOLIC_LINK, __LINE__)) != TBS_STATUS_OK) return st;
    // A larger buffer is accepted, but the database is told of at most QIB_TEXT_MAX bytes of it.
    const int n = size < static_cast<int>(QIB_TEXT_MAX) ? size : static_cast<int>(QIB_TEXT_MAX);
    return f.reported(db_slink_get_text(f.dbh(), slink, n, buf), __LINE__);
}

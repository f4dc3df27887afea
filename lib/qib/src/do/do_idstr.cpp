// The id string of a derived object (its own source, so that a program
// may stand in for it without the rest of the module).
#include "do_internal.h"
#include "ks/strutl.h"
#include "qib/obj.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "tbs/teskm.h"

using do_internal::DERIVED;
using qib_info::read_frame;

namespace {

// Builds the id string of a derived object from its dbid and its raw file status, all within one
// read frame, and copies it to the caller's buffer.
constexpr const char* source = "lib/qib/src/do/do_idstr.cpp";

}  // namespace

tbs_status_t do_get_idstr(qibinfo* qibh, tbs_dbid_t dobj, int size, char* buf) {
    read_frame f(qibh, DO_SUBSYS, "do_get_idstr", source);
    if (buf == nullptr || size <= 0) {
        qib_info::called(DO_SUBSYS, "do_get_idstr");
        return f.bad_args(__LINE__);
    }
    buf[0] = '\0';
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(dobj, DERIVED, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_fstat_db_t fstat{};
    if ((st = obj_get_fstat_db(qibh, dobj, TBS_TEXT_MODE_RAW, &fstat)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // The string is formatted in a local buffer first, so its full length is known before anything
    // reaches the caller.
    char idstr[DO_TEXT_SIZE];
    if (tbs_format_do_idstr(idstr, 0, &fstat, dobj) != TBS_STATUS_OK)
        return f.fail(TBS_ST_ERROR, __LINE__);
    // A string that does not fit is never handed out cut short, since a shortened id could name
    // another object: the buffer is emptied and TBS_ST_ENAMETOOLONG returned.
    if (strutl_cpy_buf(buf, idstr, static_cast<std::size_t>(size)) != 0) {
        buf[0] = '\0';
        tbs_log_int_error(DO_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, source,
                          __LINE__, nullptr);
        return f.fail(TBS_ST_ENAMETOOLONG, __LINE__);
    }
    return f.end(__LINE__);
}


// The checks of cleartext construction: the wire's suffix and the
// existence test of a cleartext.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "qib/ver.h"
#include "tbs/text_mode_words.h"
#include "ver/ver_internal.h"

using namespace ver_internal;

namespace {

constexpr const char* source = "lib/qib/src/ver/ver_cltxt.cpp";

}  // namespace

tbs_status_t ver_cltxt_check_suffix(const char* query, const char* suffix) {
    if (suffix == nullptr || suffix[0] == '\0') return TBS_STATUS_OK;
    tbs_text_mode_t mode = 0;
    if (tbs_str_to_text_mode(suffix, &mode) == TBS_STATUS_OK) return TBS_STATUS_OK;
    return qib_query::bad_args(VER_SUBSYS, query, source, __LINE__, TBS_ST_EINVAL);
}

tbs_status_t ver_cltxt_check_mode(const char* query, tbs_text_mode_t mode) {
    if (mode == 0 || tbs_text_mode_to_str(mode) != nullptr) return TBS_STATUS_OK;
    return qib_query::bad_args(VER_SUBSYS, query, source, __LINE__, TBS_ST_EINVAL);
}

tbs_status_t ver_cltxt_access(const char* pathname) {
    if (pathname == nullptr || pathname[0] == '\0')
        return qib_query::bad_args(VER_SUBSYS, "ver_cltxt_access", source, __LINE__,
                                   TBS_ST_EINVAL);
    // The effective ids decide, as they decide the open that follows.
    if (::faccessat(AT_FDCWD, pathname, R_OK, AT_EACCESS) == 0) return TBS_STATUS_OK;
    return tbs_errno2status(errno);
}

#include "entry/qib_entry.h"

#include "ks/strutl.h"
#include "qib/qib_tools.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"

namespace {
// "String buffer too small.\n" in the common table.
constexpr int CMSG_STRING_TOO_SMALL = 45;
}  // namespace

tbs_status_t qib_entry_copy_out(const char* text, std::uint32_t size, char* buf, const char* file,
                                int line) {
    if (strutl_cpy_buf(buf, text != nullptr ? text : "", size) == 0) return TBS_STATUS_OK;
    tbs_log_int_error(QIB_ENTRY_SUBSYS, &_tbs_cmsg_tbs_msg_table, CMSG_STRING_TOO_SMALL, file, line,
                      nullptr);
    return TBS_ST_ENAMETOOLONG;
}

// The view client's calls for programs that do not link it (a repository
// server keeps no view connections): doing nothing is their whole work.
__attribute__((weak)) void view_free_cached_handles() {}
__attribute__((weak)) tbs_status_t view_clnt_cache_all_action(int) {
    return TBS_STATUS_OK;
}
// Without the view client there is no view to ask.
__attribute__((weak)) tbs_status_t view_oid_to_rel_pname(view_handle_rec*, const tbs_oid_t*,
                                                         std::uint32_t, char*) {
    return TBS_ST_INCOMPATIBLE;
}

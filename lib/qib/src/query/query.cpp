// The split of a version id string into branch path and leaf.
#include "qib/query.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/imsg.h"
#include "ks/mbutl.h"
#include "query/query_internal.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

constexpr const char* subsys = "qib/query";

}  // namespace

// Finds the last separating slash in one pass over the text, then copies what stands before and
// after it. "/main/rel1/3" has that slash at offset 10 and gives "/main/rel1" and "3"; text
// without one gives an empty branch and the whole text as leaf.
tbs_status_t query_strip_query(const char* idstr, int branch_size, char* branch, int leaf_size,
                               char* leaf) {
    if (idstr == nullptr || branch == nullptr || leaf == nullptr || branch_size <= 0 ||
        leaf_size <= 0) {
        tbs_log_int_error(subsys, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, __FILE__,
                          __LINE__, nullptr, "query_strip_query");
        return TBS_ST_ERROR;
    }
    const int max = MB_CUR_MAX > 0 ? static_cast<int>(MB_CUR_MAX) : 1;
    bool quoted = false;
    int depth = 0;
    std::size_t sep = std::string::npos;  // the last separator
    std::size_t run = 0;                  // where its run of slashes began
    bool in_run = false;
    std::size_t i = 0;
    const std::size_t n = std::strlen(idstr);
    while (i < n) {
        const char c = idstr[i];
        // A byte inside a multibyte character can equal a delimiter, so the tests below also ask
        // for a length of one.
        std::size_t len = static_cast<std::size_t>(strutl_mblen(idstr + i, max));
        if (len == 0) len = 1;
        // The character after a backslash is stepped over whole, so an escaped quote, brace or
        // slash changes no state.
        if (len == 1 && c == '\\') {
            in_run = false;
            i += 1;
            if (i < n) {
                std::size_t next = static_cast<std::size_t>(strutl_mblen(idstr + i, max));
                i += next == 0 ? 1 : next;
            }
            continue;
        }
        if (len == 1 && c == '"') {
            quoted = !quoted;
        } else if (len == 1 && !quoted && c == '{') {
            ++depth;
        } else if (len == 1 && !quoted && c == '}') {
            --depth;
        } else if (len == 1 && !quoted && depth == 0 && c == '/') {
            // The branch ends where the run begins: "a//b" has run 1 and sep 2, giving "a" and
            // "b".
            if (!in_run) run = i;
            in_run = true;
            sep = i;
            i += 1;
            continue;
        }
        in_run = false;
        i += len;
    }
    std::size_t blen = 0;
    const char* lp = idstr;
    if (sep != std::string::npos) {
        // A run at offset 0 keeps one slash, so "/3" gives "/" and "3".
        blen = run > 0 ? run : 1;
        lp = idstr + sep + 1;
    }
    const std::size_t llen = std::strlen(lp);
    // Both lengths, terminator included, are checked before either copy, so a failure leaves both
    // buffers untouched.
    if (blen + 1 > static_cast<std::size_t>(branch_size) ||
        llen + 1 > static_cast<std::size_t>(leaf_size)) {
        tbs_log_int_error(subsys, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, __FILE__,
                          __LINE__, nullptr);
        return TBS_ST_ENAMETOOLONG;
    }
    std::memcpy(branch, idstr, blen);
    branch[blen] = '\0';
    std::memcpy(leaf, lp, llen + 1);
    return TBS_STATUS_OK;
}

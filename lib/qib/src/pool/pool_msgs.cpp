// The pool module's message table and the helpers its sources share.
#include <cstring>

#include "common/query_frame.h"
#include "ks/credutl_sid.h"
#include "ks/ks_msgs.h"
#include "pool/pool_internal.h"
#include "qib/map.h"
#include "qib/map_db.h"
#include "qib/map_msgs.h"
#include "qib/map_perm.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "utl/utl_internal.h"

namespace {

// An entry's position is its POOL_MSG_ value, so the empty ones must stay: dropping one would
// shift every later text. The arguments at each imsg_print call must match the conversions here;
// POOL_MSG_ID_INCORRECT, 21, takes one string.
const char* const texts[POOL_MSG_COUNT] = {
    /*  0 */ "Pool is obsolete: \"%s\".\n",
    /*  1 */ "",
    /*  2 */ "",
    /*  3 */ "",
    /*  4 */ "",
    /*  5 */ "",
    /*  6 */ "",
    /*  7 */ "",
    /*  8 */ "There are elements using pool \"%s\".\n",
    /*  9 */ "There are derived objects stored in pool \"%s\".\n",
    /* 10 */ "",
    /* 11 */ "",
    /* 12 */ "",
    /* 13 */ "",
    /* 14 */ "",
    /* 15 */ "",
    /* 16 */ "Unable to copy container \"%s\" to \"%s\": %s.\n",
    /* 17 */ "Problem scanning pool \"%s\": %s.\n",
    /* 18 */
    "The most likely cause for being unable to determine a \ntype manager name is that a new "
    "type manager is not installed \nin the this machine's type manager directory.\n",
    /* 19 */ "Unable to restore the original pool id info file.\n",
    /* 20 */ "",
    /* 21 */ "Pool identity is incorrect in \"%s\".\n",
    /* 22 */ "",
    /* 23 */ "Unable to check if preserving \"%s\": %s\n",
    /* 24 */ "",
    /* 25 */
    "Unable to create a container in qib \"%s\", because group \"%s\" not in qib's group list.\n",
    /* 26 */ "",
    /* 27 */ "Unable to retrieve effective ACL for object, container path=%s: %s\n",
    /* 28 */
    "Unable to apply ACL during oplog replay; container \"%s\" will only be accessible to QIB "
    "owner.\n",
    /* 29 */ "Unable to change protection on container \"%s\": %s.\n",
};
// Filled at compile time with index plus one, so that POOL_MSG_ID_INCORRECT, 21, gets catalog
// number 22. It grows with POOL_MSG_COUNT by itself.
constexpr auto cat_nums = [] {
    struct nums {
        std::int16_t v[POOL_MSG_COUNT];
    } n{};
    for (int i = 0; i < POOL_MSG_COUNT; ++i) n.v[i] = static_cast<std::int16_t>(i + 1);
    return n;
}();

}  // namespace

const imsg_msg_table _pool_qib_msg_table = {"qib_lib", pool_int::subsys, 12, POOL_MSG_COUNT,
                                            texts, cat_nums.v};

namespace pool_int {

// Only logs and answers; the caller has to turn true into a status of its own, as
// pool_refresh_id_info does with TBS_ST_ERROR.
bool in_transaction(qibinfo* qibh, const char* op, int line) {
    if (!map_db_trans_in_progress(qibh)) return false;
    tbs_log_int_error(subsys, &_qib_qib_msg_table, QIB_MSG_OP_IN_TRANS, __FILE__, line, nullptr,
                      op);
    return true;
}

void op_failed(const char* call, tbs_status_t st, int type) {
    imsg_print(type, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, call, tbs_strerror(st));
}

tbs_status_t too_small(int line) {
    return utl_too_small(subsys, __FILE__, line);
}

tbs_status_t unexpected(int line) {
    tbs_log_int_error(subsys, &_ks_ks_msg_table, KS_MSG_UNEXPECTED, __FILE__, line, nullptr);
    return TBS_ST_ERROR;
}

tbs_status_t bad_args(const char* op, int line, tbs_status_t st) {
    return qib_query::bad_args(subsys, op, __FILE__, line, st);
}

// size counts the terminating null: "pool_id" has 7 characters and needs a size of 8. A null
// buffer or a size of zero or less is reported as too small too, and nothing is written then.
tbs_status_t copy_out(const std::string& s, int size, char* buf) {
    if (buf == nullptr || size <= 0 || s.size() + 1 > static_cast<std::size_t>(size))
        return too_small(__LINE__);
    std::memcpy(buf, s.c_str(), s.size() + 1);
    return TBS_STATUS_OK;
}

// An empty side gives the other unchanged, which also keeps back() and front() off empty strings.
// "a" with "b", "a/" with "b", "a" with "/b" and "a/" with "/b" all give "a/b".
std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (a.back() == '/') return b.front() == '/' ? a + b.substr(1) : a + b;
    return b.front() == '/' ? a + b : a + "/" + b;
}

// Looks at the text alone, one component at a time, and does not consult the file system. "a/../b"
// is refused, while "..a/b" passes because its first component is three characters long.
bool inside_pool(const char* rel) {
    if (rel == nullptr || *rel == '\0' || *rel == '/') return false;
    const char* p = rel;
    while (*p != '\0') {
        const char* slash = std::strchr(p, '/');
        const std::size_t n = slash != nullptr ? static_cast<std::size_t>(slash - p) : std::strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        if (slash == nullptr) break;
        // After a trailing slash p stands on the terminating null and the loop ends, so "a/" is
        // accepted.
        p = slash + 1;
    }
    return true;
}

// rel is checked before any path is built from it; out is set only on success.
tbs_status_t stg_path(qibinfo* qibh, tbs_dbid_t pool, const char* rel, std::string* out) {
    if (!inside_pool(rel)) return bad_args("pool_get_container_pname", __LINE__, TBS_ST_EINVAL);
    char buf[POOL_PNAME_MAX];
    const tbs_status_t st = pool_get_container_pname(qibh, pool, rel, sizeof buf, buf);
    if (st != TBS_STATUS_OK) return st;
    *out = buf;
    return TBS_STATUS_OK;
}

tbs_status_t full_path(qibinfo* qibh, tbs_dbid_t pool, const char* rel, std::string* out) {
    if (!inside_pool(rel)) return bad_args("pool_get_pname", __LINE__, TBS_ST_EINVAL);
    char buf[POOL_PNAME_MAX];
    // The 0 asks for the full directory name, where pool_relative passes 1 for the
    // storage-relative one.
    const tbs_status_t st = pool_get_pname(qibh, pool, 0, sizeof buf, buf);
    if (st != TBS_STATUS_OK) return st;
    *out = join(buf, rel);
    // The joined path must fit a buffer of POOL_PNAME_MAX with its terminating null, hence less
    // than and not equal. On this failure out already holds the long path, so callers must go by
    // the status.
    return out->size() < POOL_PNAME_MAX ? TBS_STATUS_OK : too_small(__LINE__);
}

// With the directory "d/12", "d/12/x.o" becomes "x.o". A path outside the directory comes back
// unchanged, and so does any path when the directory name cannot be had.
std::string pool_relative(qibinfo* qibh, tbs_dbid_t pool, const std::string& stg_rel) {
    char dir[POOL_PNAME_MAX];
    if (pool_get_pname(qibh, pool, 1, sizeof dir, dir) != TBS_STATUS_OK) return stg_rel;
    const std::size_t n = std::strlen(dir);
    // The slash test keeps a longer sibling name from matching: "d/123/x.o" begins with "d/12" but
    // has "3" at index 4. The size test comes first so that this index exists.
    if (stg_rel.size() > n && stg_rel.compare(0, n, dir) == 0 && stg_rel[n] == '/')
        return stg_rel.substr(n + 1);
    return stg_rel;
}

credutl_sid_credentials_t owner_creds(const credutl_sid_t& owner, const credutl_sid_t& group) {
    credutl_sid_credentials_t c{};
    credutl_init_sid_credentials(&owner, &group, 0, nullptr, &c);
    return c;
}

credutl_sid_credentials_t dontcare_creds() {
    return owner_creds(CREDUTL_SID_DONTCARE, CREDUTL_SID_DONTCARE);
}

// The flag is cleared first, so it reads 0 after any failure. Below level 8 the enforcement is not
// asked for at all; at level 8, enforcement 1 leaves the flag 0 and 2 sets it.
tbs_status_t acl_flag(qibinfo* qibh, std::int32_t* level, int* flag) {
    *flag = 0;
    tbs_status_t st = map_get_feature_level(qibh, level);
    if (st != TBS_STATUS_OK) return st;
    if (*level < 8) return TBS_STATUS_OK;
    std::int32_t enforcement = 0;
    if ((st = map_get_acl_enforcement(qibh, &enforcement)) != TBS_STATUS_OK) return st;
    *flag = enforcement > 1 ? 1 : 0;
    return TBS_STATUS_OK;
}

}  // namespace pool_int

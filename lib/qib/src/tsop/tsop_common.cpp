// The type-manager operations' message table and shared steps.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/query_frame.h"
#include "qib/map_db.h"
#include "qib/map_msgs.h"
#include "qib/tsop.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "tbs/typemgr.h"
#include "tsop/tsop_internal.h"

namespace {

// Holds the message table of the type-manager operations and the small steps they share. An
// operation announces itself, checks its arguments and the transaction state, collects arguments
// in an argv_t and passes them to run(). The failure helpers print or log and then return a
// status, so a caller can return their result directly.
const char* const texts[] = {
    "No type manager for type \"%s\".\n",
    "Unexpected value (%d) returned by type manager \"%s\"\n",
    "Unable to store new version.\n",
    "Unable to construct version.\n",
    "Unable to delete branches and/or versions.\n",
    "Can't create container \"%s\" for new version,\n or can't access data \"%s\": %s.\n",
    "Unable to annotate version.\n",
    "Type manager \"%s\" failed %s operation.\n",
    "By default, won't create version with data identical to predecessor.\n",
    "Unable to get container information.\n",
    "(%s) No version info records.\n",
    "(%s) Unable to create temporary file: %s.\n",
    "Malformed \"%s\" container info record on line %d\n",
    "Files are identical\n",
    "Trivial merge: \"%s\" is same as base \"%s\".\n",
    "Trivial merge: only \"%s\" differs from base \"%s\".\n",
    "Copying \"%s\" to output file.\n",
    "Unable to transfer a file: %s.\n",
    "Unable to store new version due to unavailable cleartext.\n",
};
const std::int16_t cat_nums[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
// The two arrays are parallel, so a message added to only one of them stops the build.
static_assert(sizeof texts / sizeof texts[0] == tsop_internal::MSG_COUNT);
static_assert(sizeof cat_nums / sizeof cat_nums[0] == tsop_internal::MSG_COUNT);

}  // namespace

const imsg_msg_table _tsop_qib_msg_table = {
    "qib_lib", tsop_internal::TSOP_SUBSYS, 31, tsop_internal::MSG_COUNT, texts, cat_nums};

namespace tsop_internal {

void called(const char* op) {
    qib_query::called(TSOP_SUBSYS, op);
}

// True means the error is already logged and the caller should return. A null handle counts as no
// transaction.
bool in_trans(qibinfo* qibh, const char* op, const char* file, int line) {
    if (qibh == nullptr || map_db_trans_in_progress(qibh) == 0) return false;
    tbs_log_int_error(TSOP_SUBSYS, &_qib_qib_msg_table, QIB_MSG_OP_IN_TRANS, file, line, nullptr,
                      op);
    return true;
}

// The status passes through unchanged; only the trace line depends on the tracing level.
tbs_status_t failure(const char* op, int line, tbs_status_t st) {
    if (qib_query::tracing(TSOP_SUBSYS, 1))
        imsg_print_shared(IMSG_TRACE, TSOP_SUBSYS, &_qib_qib_msg_table, QIB_MSG_FAILURE_IN, op,
                          TSOP_SOURCE, line);
    return st;
}

tbs_status_t mgr_failed(const char* mgr, const char* op) {
    imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_MGR_FAILED, mgr, op);
    return TBS_ST_ERROR;
}

tbs_status_t unexpected_exit(int exit_status, const char* mgr) {
    imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_UNEXPECTED_VALUE, exit_status, mgr);
    return TBS_ST_ERROR;
}

tbs_status_t bad_args(const char* op, const char* file, int line, tbs_status_t st) {
    return qib_query::bad_args(TSOP_SUBSYS, op, file, line, st);
}

tbs_status_t too_small(const char* file, int line) {
    tbs_log_int_error(TSOP_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, file, line,
                      nullptr);
    return TBS_ST_ENAMETOOLONG;
}

// A null dir counts as empty, and an empty leaf adds no slash: "/a" with "" stays "/a". The size
// test leaves room for the terminator, so a path of exactly TSOP_PNAME_SIZE characters is refused,
// and *out is then left as it was.
tbs_status_t join(const char* dir, const char* leaf, std::string* out, const char* file, int line) {
    std::string s = dir != nullptr ? dir : "";
    if (leaf != nullptr && leaf[0] != '\0') {
        s += '/';
        s += leaf;
    }
    if (s.size() >= TSOP_PNAME_SIZE) return too_small(file, line);
    *out = std::move(s);
    return TBS_STATUS_OK;
}

// A null oid is written as the text of a zeroed one.
std::string oid_text(const tbs_oid_t* oid) {
    char buf[64] = "";
    tbs_oid_t nil{};
    tbs_oid_to_str(oid != nullptr ? oid : &nil, buf);
    return buf;
}

std::string hex(unsigned long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lx", v);
    return buf;
}

std::string dec(unsigned long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lu", v);
    return buf;
}

// Slot 0 is the stored text, or null when has0_ is false; the arguments follow, then the closing
// null. The pointers lead into the strings held by this object, so the result must not be used
// after the object changes or goes away.
char** argv_t::get() {
    vec_.clear();
    vec_.push_back(has0_ ? slot0_.data() : nullptr);
    for (std::string& a : args_) vec_.push_back(a.data());
    vec_.push_back(nullptr);
    return vec_.data();
}

tbs_status_t run(const char* mgr, const char* op, argv_t& argv, int* exit_status) {
    *exit_status = 0;
    // The returned status and the manager's exit status are separate results, and a caller has to
    // check both.
    return tbs_mgr_invoke_op(mgr, op, argv.get(), exit_status);
}

// An empty path is freed but not unlinked. Clearing the pointer makes a second call do nothing.
// The path must come from malloc or its kin, since it goes to free.
void drop_tmpfile(char** path) {
    if (*path == nullptr) return;
    if ((*path)[0] != '\0') ::unlink(*path);
    std::free(*path);
    *path = nullptr;
}

}  // namespace tsop_internal

// What the type-manager operations share: their message table, the refusal
// inside a transaction, the readings of a manager's exit status, and the
// argument vectors they build.
#pragma once

#include <string>
#include <vector>

#include "ks/imsg.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

extern const imsg_msg_table _tsop_qib_msg_table;

namespace tsop_internal {

inline constexpr const char* TSOP_SUBSYS = "qib/tsop";
inline constexpr const char* TSOP_SOURCE = "lib/qib/tsop";
inline constexpr const char* WHOLE_COPY = "whole_copy";
inline constexpr const char* DEFAULT_MGR = "text_file_delta";

// Indexes of _tsop_qib_msg_table.
enum : int {
    MSG_NO_MGR = 0,
    MSG_UNEXPECTED_VALUE = 1,
    MSG_CANT_STORE = 2,
    MSG_CANT_CONSTRUCT = 3,
    MSG_CANT_DELETE = 4,
    MSG_CANT_CREATE_CONT = 5,
    MSG_CANT_ANNOTATE = 6,
    MSG_MGR_FAILED = 7,
    MSG_IDENTICAL = 8,
    MSG_CANT_GET_INFO = 9,
    MSG_NO_VERSION_INFO = 10,
    MSG_TMP_FILE = 11,
    MSG_MALFORMED_INFO = 12,
    MSG_FILES_IDENTICAL = 13,
    MSG_TRIVIAL_SAME = 14,
    MSG_TRIVIAL_ONLY = 15,
    MSG_COPYING = 16,
    MSG_CANT_TRANSFER = 17,
    MSG_NO_CLEARTEXT = 18,
    MSG_COUNT = 19,
};

// The entry trace "%s called".
void called(const char* op);
// true after the internal error "Can't perform operation "%s" while
// transaction in progress." when a transaction is open on the handle.
bool in_trans(qibinfo* qibh, const char* op, const char* file, int line);
// "Failure in libqib/%s ("%s":%d)" when traced; the status passes on.
tbs_status_t failure(const char* op, int line, tbs_status_t st);
// Exit status 1: "Type manager "%s" failed %s operation."; 1001.
tbs_status_t mgr_failed(const char* mgr, const char* op);
// An exit status the operation does not define; 1001.
tbs_status_t unexpected_exit(int exit_status, const char* mgr);
// The internal error "Invalid input arguments to "%s"."; the status given.
tbs_status_t bad_args(const char* op, const char* file, int line, tbs_status_t st);
// The internal error "String buffer too small."; 1084.
tbs_status_t too_small(const char* file, int line);
// dir, "/" and leaf into a TSOP_PNAME_SIZE buffer; a null or empty leaf is
// dir alone.  1084 when it does not fit.
tbs_status_t join(const char* dir, const char* leaf, std::string* out, const char* file, int line);

// An oid's dotted text.
std::string oid_text(const tbs_oid_t* oid);
// A number or flag word as the managers read it.
std::string hex(unsigned long v);
std::string dec(unsigned long v);

// An argument vector of texts it owns, slot 0 given or left null.
class argv_t {
public:
    explicit argv_t(const char* slot0 = nullptr) : slot0_(slot0 != nullptr ? slot0 : "") {
        has0_ = slot0 != nullptr;
    }
    void add(std::string s) { args_.push_back(std::move(s)); }
    std::size_t slots() const { return args_.size() + 2; }
    // Null-ended; valid while the vector lives and is not added to.
    char** get();

private:
    std::string slot0_;
    bool has0_ = false;
    std::vector<std::string> args_;
    std::vector<char*> vec_;
};

// Runs the manager's operation.  0 with *exit_status; the runner's status
// otherwise.
tbs_status_t run(const char* mgr, const char* op, argv_t& argv, int* exit_status);

// Removes a local temporary file and frees its block.
void drop_tmpfile(char** path);

}  // namespace tsop_internal

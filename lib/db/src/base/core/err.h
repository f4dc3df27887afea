// Failures inside the object database.
//
// Inside the library a failure travels as one raise, the database exception
// (status 666).  The public call frame (base/frame/frame.h) catches it and answers
// 8 when a lookup failed on a dbid the call received as input, else 1.
//
// - Engine errors: the engine status is printed (message 19 with the caller's
//   source and line, then message 59 or 3 and message 4 or 44) and the
//   database exception raised.  Engine calls whose status is examined run
//   with raises inhibited: use db::eng (base/core/engine_call.h), which does all
//   of this.
// - Broken invariants of the library itself (a caller bug, exhausted memory):
//   DB_INTERNAL_ERROR / DB_ASSERT print message 24, log an internal error in
//   the host's error log and abort the process.
// - Refused caller input (a schema-54 database asked for what it lacks, a bad
//   argument that came from a client): db::refuse prints message 87 and fails
//   the call with 1; the process goes on.
// - Refused changes (a mastership lock, a move that would make a container
//   its own descendant): db::refuse_change raises the database exception
//   with the result the call answers instead (12), and may have the frame
//   abort the caller's transaction first.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>

#include "tbs/types.h"

struct db_handle;

inline constexpr int DB_EXCEPTION = 666;

// Not-found information of the current call.
struct db_err_info_t {
    int not_found;
    tbs_dbid_t dbid;
};
extern db_err_info_t db__err_info;

// The refusal of the current call, set by db::refuse_change: the result the
// frame answers (0: none) and whether it aborts the transaction first.
struct db_err_refusal_t {
    int result;
    int abort_transaction;
};
extern db_err_refusal_t db__err_refusal;

// Starts a public call: clears the not-found flag and the input dbids, errno 0.
void db__err_init_call();
// Records the call's input dbids (zeros are skipped).
void db__err_input_dbids(std::initializer_list<tbs_dbid_t> dbids);
// The same for the entries of a caller's list (n below 1: none).
void db__err_input_dbid_array(const tbs_dbid_t* dbids, int n);
bool db__err_is_input_dbid(tbs_dbid_t dbid);
// Puts a list in place of the current call's input dbids and hands the
// former list back (a call nested in another one's body keeps the outer's).
struct db_dbid_list;
db_dbid_list* db__err_swap_input_dbids(db_dbid_list* list);
// Raises the database exception (the call answers 1, or 8 after a dbid miss).
[[noreturn]] void db__err_abort_call();
void db__err_inhibit(db_handle* h);
void db__err_enable(db_handle* h);
// Prints the current engine error: message 59 with the handle's directory
// (3 without a handle), then 4 or 44 with the engine status.
void db__err_print_err_info(const db_handle* h);
[[noreturn]] void db__err_really_handle_err(const db_handle* h);
// When the engine status is not 0: message 19 at file:line, the engine error,
// the database exception.
void db__err_check_err(const db_handle* h, const char* file, int line);
// After a failed lookup of dbid at file:line: status 2 of an input dbid
// raises silently (the call answers 8); of another dbid prints message 103
// and raises; another nonzero status is an engine error; 0 returns.
void db__err_check_dbid_err(const db_handle* h, tbs_dbid_t dbid, const char* file, int line);
// Logs an internal error at file:line and aborts the process.
[[noreturn]] void db__err_really_internal_err(const char* file, int line);

namespace db {
// Where a call was made.  std::source_location where the library has it;
// else the same members from the compiler's builtins (clang before 15 with
// this standard library, as the fuzz build uses).
#if defined(__cpp_lib_source_location)
using srcloc = std::source_location;
#else
struct srcloc {
    static constexpr srcloc current(const char* file = __builtin_FILE(),
                                    int line = __builtin_LINE(),
                                    const char* function = __builtin_FUNCTION()) noexcept {
        srcloc s;
        s.file_ = file;
        s.line_ = line;
        s.function_ = function;
        return s;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr std::uint_least32_t line() const noexcept {
        return static_cast<std::uint_least32_t>(line_);
    }
    constexpr std::uint_least32_t column() const noexcept { return 0; }
    constexpr const char* function_name() const noexcept { return function_; }
    const char* file_ = "";
    int line_ = 0;
    const char* function_ = "";
};
#endif
}  // namespace db

namespace db {

// The source name printed with messages 19, 24 and 103: the path from
// "lib/db/" on.
const char* src_name(const char* file);

// Message 24 at the location, then the internal-error path.
[[noreturn]] void internal_error(srcloc at = srcloc::current());
inline void check(bool ok, srcloc at = srcloc::current()) {
    if (!ok) internal_error(at);
}

// Message 87 with the handle's client name and database directory, then
// the database exception: the call answers 1 and the process goes on.
[[noreturn]] void refuse(const db_handle* h);

// A change the caller may not make: nothing more is done, the call answers
// `result` (DB_REFUSED), after the frame aborted the transaction when
// abort_transaction is set.  Prints nothing itself.
[[noreturn]] void refuse_change(int result, bool abort_transaction);

// Engine error at the location (message 19, the engine error, the raise).
[[noreturn]] void engine_error(const db_handle* h, srcloc at = srcloc::current());

}  // namespace db

#define DB_INTERNAL_ERROR() ::db::internal_error()
#define DB_ASSERT(cond) ::db::check(static_cast<bool>(cond))

// Branches: path names, versions by number, latest and label, iterations,
// the mastership scan and the getters.
#include "qib/branch.h"

#include <cstring>
#include <vector>

#include "common/info_frame.h"
#include "common/read_cursors.h"
#include "db/db_obj.h"
#include "qib/limits.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/ob.h"
#include "qib/obj_hlink.h"
#include "qib/ver.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

using qib_info::read_frame;

namespace {

// Answers lookups about branches, mostly inside a read_frame. The single lookups share one shape:
// clear the output, enter the frame, check the object's kind, ask the database into a local, and
// store the result only once the frame has closed without error. The scans leave that work to
// qib_info::cursor_batch and supply just the database call. The path name is built by climbing
// predecessor versions, and the bulk lookup of elements runs a transaction of its own for each
// batch.
constexpr const char* source = "lib/qib/src/branch/branch.cpp";

// Well-known objects.
constexpr int wk_root_dir = 2;
// branch_get_time_label_ver compares its label type with this one and then answers from the
// latest-version lookup.
constexpr int wk_latest_lbtype = 9;
// The hyperlink type that branch_get_elems_crdes looks for on the root directory.
constexpr int wk_crde_hltype = 66;

// Logs the short buffer and hands back the status its caller chose: TBS_ST_ERROR for a whole path
// name, TBS_ST_ENAMETOOLONG for a single component. The line is the caller's, so the log points at
// the failing test and not at this helper.
tbs_status_t too_small(int line, tbs_status_t status) {
    tbs_log_int_error(BRANCH_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, source,
                      line, nullptr);
    return status;
}

tbs_status_t unexpected(int line) {
    tbs_log_int_error(BRANCH_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, source, line,
                      nullptr);
    return TBS_ST_ERROR;
}

// Appends "/" and the name of the branch's type; an empty name appends
// nothing.
tbs_status_t append_component(qibinfo* qibh, tbs_dbid_t branch, int size, char* buf) {
    tbs_dbid_t type = 0;
    tbs_status_t st = map_obj_get_type(qibh, branch, &type);
    if (st != TBS_STATUS_OK) return st;
    char name[256] = "";
    if ((st = map_obj_get_name(qibh, type, sizeof name, name)) != TBS_STATUS_OK) return st;
    const std::size_t have = std::strlen(buf);
    const std::size_t len = std::strlen(name);
    if (len == 0) return TBS_STATUS_OK;
    // The 2 covers the slash and the terminator. With "/main" in buf (5) and the name "rel1" (4),
    // 11 bytes are needed: a size of 10 is refused, 11 just fits.
    if (have + len + 2 > static_cast<std::size_t>(size)) return too_small(__LINE__, TBS_ST_ERROR);
    buf[have] = '/';
    // len + 1 takes the terminator along, which keeps buf a string for the strlen of the next
    // call.
    std::memcpy(buf + have + 1, name, len + 1);
    return TBS_STATUS_OK;
}

}  // namespace

// ---- Path names ---------------------------------------------------------------------------

tbs_status_t branch_get_pname_r(qibinfo* qibh, db_handle* dbh, tbs_dbid_t branch, int size,
                                char* buf) {
    // The chain up to the main branch, walked upward and written downward;
    // a damaged tree whose predecessors loop is cut off as an error rather
    // than climbed for ever.
    std::vector<tbs_dbid_t> chain{branch};
    // Each turn goes from a branch to the version it sprouts from, and from there to that
    // version's branch; a predecessor of 0 marks the main branch. If branch 30 sprouts from a
    // version on 20, and 20 from one on main branch 10, the chain is 30, 20, 10.
    for (tbs_dbid_t b = branch;;) {
        tbs_dbid_t pred = 0;
        const int r = db_branch_get_pred_ver(dbh, b, &pred);
        // No frame is closed here: this function only returns a status, and branch_get_pname,
        // which owns the frame, passes it to f.fail.
        if (r != DB_OK) return map_db_report_error(qibh, r);
        if (pred == 0) break;
        const tbs_status_t st = map_ver_get_branch(qibh, pred, &b);
        if (st != TBS_STATUS_OK) return st;
        // Tested before the push, so the chain cannot grow past QIB_LINK_WALK_MAX entries.
        if (chain.size() >= QIB_LINK_WALK_MAX) return unexpected(__LINE__);
        chain.push_back(b);
    }
    // Runs from the main branch down. Each component is added behind what buf already holds, so
    // buf must be a terminated string on entry, and a failure midway leaves the components written
    // so far.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const tbs_status_t st = append_component(qibh, *it, size, buf);
        if (st != TBS_STATUS_OK) return st;
    }
    return TBS_STATUS_OK;
}

tbs_status_t branch_get_pname(qibinfo* qibh, tbs_dbid_t branch, int size, char* buf) {
    read_frame f(qibh, BRANCH_SUBSYS, "branch_get_pname", source);
    // The arguments are refused before f.enter, so this path makes its called() entry by hand; the
    // other lookups here do the same.
    if (size < 0 || (size > 0 && buf == nullptr)) {
        qib_info::called(BRANCH_SUBSYS, "branch_get_pname");
        return f.bad_args(__LINE__);
    }
    if (size > 0) buf[0] = '\0';
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(branch, qib_info::BRANCH, __LINE__)) != TBS_STATUS_OK) return st;
    // Size 0 passes the argument test, even with a null buf, and is refused only now, so that a
    // wrong branch is reported ahead of the short buffer. It must not reach the code below, which
    // writes buf[0].
    if (size == 0) return f.fail(too_small(__LINE__, TBS_ST_ERROR), __LINE__);
    if ((st = branch_get_pname_r(qibh, f.dbh(), branch, size, buf)) != TBS_STATUS_OK) {
        // Drops a half-built path, so the caller gets the whole name or an empty string.
        buf[0] = '\0';
        return f.fail(st, __LINE__);
    }
    return f.end(__LINE__);
}

// Hands out a path one component per call, with *pos as the caller's place in it. For
// "/main/rel1", a *pos of 0 gives "main" and moves it to 5; the next call gives "rel1" and moves
// it to 10; the third returns an empty buf with TBS_STATUS_OK, which marks the end. Start with
// *pos at 0 and pass it back unchanged.
tbs_status_t branch_pname_next_brname(const char* path, int* pos, int size, char* buf) {
    if (pos == nullptr || *pos < 0 || size <= 0 || buf == nullptr) {
        tbs_log_int_error(BRANCH_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_INVALID_ARGS, source,
                          __LINE__, nullptr, "branch_pname_next_brname");
        return TBS_ST_ERROR;
    }
    buf[0] = '\0';
    if (path == nullptr) return TBS_STATUS_OK;
    const std::size_t n = std::strlen(path);
    std::size_t p = static_cast<std::size_t>(*pos);
    if (p >= n) return TBS_STATUS_OK;
    while (p < n && path[p] == '/') ++p;
    // When only slashes were left, e stays equal to p and the component comes out empty, the same
    // answer as at the end of the path.
    std::size_t e = p;
    while (e < n && path[e] != '/') ++e;
    // The 1 is for the terminator: "main" needs a size of 5. *pos has not moved yet, so the caller
    // can ask for the same component again with a larger buffer.
    if (e - p + 1 > static_cast<std::size_t>(size)) return too_small(__LINE__, TBS_ST_ENAMETOOLONG);
    std::memcpy(buf, path + p, e - p);
    buf[e - p] = '\0';
    *pos = static_cast<int>(e);
    return TBS_STATUS_OK;
}

// ---- Versions on a branch ------------------------------------------------------------------

tbs_status_t branch_get_ver(qibinfo* qibh, tbs_dbid_t branch, std::int32_t number,
                            tbs_dbid_t* ver) {
    read_frame f(qibh, BRANCH_SUBSYS, "branch_get_ver", source);
    if (ver == nullptr) {
        qib_info::called(BRANCH_SUBSYS, "branch_get_ver");
        return f.bad_args(__LINE__);
    }
    *ver = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(branch, qib_info::BRANCH, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t got = 0;
    const int r = db_branch_get_ver(f.dbh(), branch, number, &got);
    // A version number the branch does not have is an expected answer, so the code goes through
    // f.quiet and not through f.reported.
    if ((st = f.quiet(r, __LINE__)) == TBS_STATUS_OK) *ver = got;
    return st;
}

namespace {

// The latest-version lookup inside an open frame (the branch checked).
tbs_status_t latest_in(read_frame& f, tbs_dbid_t branch, const tbs_timeval_t* as_of,
                       tbs_dbid_t* ver, int* time_flag) {
    tbs_dbid_t got = 0;
    int is_latest = 1;
    // Stands in for a null as_of, so the database call gets a valid pointer either way; an
    // all-zero time means that no time was given.
    const tbs_timeval_t none{};
    const int r = db_branch_get_latest_ver(f.dbh(), branch, as_of != nullptr ? as_of : &none, &got,
                                           &is_latest);
    // An answer of DB_OK with version 0 counts as not found too. Neither is a failure of the read,
    // so the frame is ended normally, and an error from ending it takes precedence over
    // TBS_ST_NOT_FOUND.
    if (r == DB_NOT_FOUND || (r == DB_OK && got == 0)) {
        *time_flag = 1;
        const tbs_status_t st = f.end(__LINE__);
        return st != TBS_STATUS_OK ? st : TBS_ST_NOT_FOUND;
    }
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // The frame is ended before the outputs are set, so an error here leaves *ver at the 0 its
    // caller stored. The flag written below is the inverse of is_latest: 1 becomes 0, and 0
    // becomes 1, the same value as when no version was found.
    const tbs_status_t st = f.end(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    *ver = got;
    *time_flag = is_latest != 0 ? 0 : 1;
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t branch_get_time_latest_ver(qibinfo* qibh, tbs_dbid_t branch,
                                        const tbs_timeval_t* as_of, tbs_dbid_t* ver,
                                        int* time_flag) {
    read_frame f(qibh, BRANCH_SUBSYS, "branch_get_time_latest_ver", source);
    if (ver == nullptr) {
        qib_info::called(BRANCH_SUBSYS, "branch_get_time_latest_ver");
        return f.bad_args(__LINE__);
    }
    *ver = 0;
    // latest_in writes its flag without a null test, while time_flag may be null, so it gets a
    // local.
    int flag = 0;
    if (time_flag != nullptr) *time_flag = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(branch, qib_info::BRANCH, __LINE__)) != TBS_STATUS_OK) return st;
    st = latest_in(f, branch, as_of, ver, &flag);
    // Not-found publishes the flag as well, since latest_in has set it to 1 there; after other
    // failures *time_flag keeps the 0 from above.
    if (time_flag != nullptr && (st == TBS_STATUS_OK || st == TBS_ST_NOT_FOUND))
        *time_flag = flag;
    return st;
}

tbs_status_t branch_get_latest_ver(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* ver) {
    return branch_get_time_latest_ver(qibh, branch, nullptr, ver, nullptr);
}

tbs_status_t branch_get_time_label_ver(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t lbtype,
                                       const tbs_timeval_t* as_of, tbs_dbid_t* ver,
                                       int* time_flag) {
    read_frame f(qibh, BRANCH_SUBSYS, "branch_get_time_label_ver", source);
    if (ver == nullptr) {
        qib_info::called(BRANCH_SUBSYS, "branch_get_time_label_ver");
        return f.bad_args(__LINE__);
    }
    *ver = 0;
    if (time_flag != nullptr) *time_flag = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(branch, qib_info::BRANCH, __LINE__)) != TBS_STATUS_OK) return st;
    if ((st = f.check(lbtype, qib_info::LABEL_TYPE, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t latest = 0;
    if ((st = map_get_wk_obj(qibh, wk_latest_lbtype, &latest)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // The latest label type is answered from the branch itself. Only this path uses as_of and can
    // set *time_flag to 1; for other label types as_of has no effect and the flag stays 0.
    if (lbtype == latest) {
        int flag = 0;
        st = latest_in(f, branch, as_of, ver, &flag);
        if (time_flag != nullptr && (st == TBS_STATUS_OK || st == TBS_ST_NOT_FOUND))
            *time_flag = flag;
        return st;
    }
    tbs_dbid_t got = 0;
    int more = 0;
    const int r = db_label_lookup(f.dbh(), lbtype, branch, 1, &got, &more);
    if ((st = f.quiet(r, __LINE__)) == TBS_STATUS_OK) *ver = got;
    return st;
}

tbs_status_t branch_get_label_ver(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t lbtype,
                                  tbs_dbid_t* ver) {
    return branch_get_time_label_ver(qibh, branch, lbtype, nullptr, ver, nullptr);
}

// ---- Iterations -----------------------------------------------------------------------------

namespace {

// accepted null: the branch came from the database (common/read_cursors.h).
tbs_status_t next_sub_branches(qibinfo* qibh, tbs_dbid_t branch, const qib_info::mtypes* accepted,
                               qib_cursor_h_t* cursor, int max, tbs_dbid_t* branches,
                               int* count) {
    // The plain and the listed entry point share this body and differ only in accepted. Both run
    // under the same operation name, so messages do not tell them apart.
    return qib_info::cursor_batch(
        qibh, BRANCH_SUBSYS, "branch_next_sub_branches", source, branch, accepted, cursor, max,
        branches, count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            return db_branch_next_sub_branches(dbh, branch, token, max, branches, n);
        });
}

// accepted null: the branch came from the database (common/read_cursors.h).
tbs_status_t next_vers(qibinfo* qibh, tbs_dbid_t branch, const qib_info::mtypes* accepted,
                       qib_cursor_h_t* cursor, int max, tbs_dbid_t* vers, int* count) {
    return qib_info::cursor_batch(
        qibh, BRANCH_SUBSYS, "branch_next_vers", source, branch, accepted, cursor, max, vers,
        count, [&](db_handle* dbh, std::uint32_t* token, int* n, tbs_status_t*) {
            return db_branch_next_vers(dbh, branch, token, max, vers, n);
        });
}

}  // namespace

tbs_status_t branch_next_sub_branches(qibinfo* qibh, tbs_dbid_t branch, qib_cursor_h_t* cursor,
                                      int max, tbs_dbid_t* branches, int* count) {
    return next_sub_branches(qibh, branch, &qib_info::BRANCH, cursor, max, branches, count);
}

tbs_status_t qib_info::branch_next_sub_branches_listed(qibinfo* qibh, tbs_dbid_t branch,
                                                       qib_cursor_h_t* cursor, int max,
                                                       tbs_dbid_t* branches, int* count) {
    return next_sub_branches(qibh, branch, nullptr, cursor, max, branches, count);
}

tbs_status_t branch_next_vers(qibinfo* qibh, tbs_dbid_t branch, qib_cursor_h_t* cursor, int max,
                              tbs_dbid_t* vers, int* count) {
    return next_vers(qibh, branch, &qib_info::BRANCH, cursor, max, vers, count);
}

tbs_status_t qib_info::branch_next_vers_listed(qibinfo* qibh, tbs_dbid_t branch,
                                               qib_cursor_h_t* cursor, int max, tbs_dbid_t* vers,
                                               int* count) {
    return next_vers(qibh, branch, nullptr, cursor, max, vers, count);
}

tbs_status_t branch_check_modmaster(qibinfo* qibh, tbs_dbid_t branch, int* flag) {
    // Shared by the two callbacks: the first fills it with a batch of versions, the second reads
    // entry i of that batch. Its length and the template argument below have to stay the same
    // constant, since the scan chooses max.
    tbs_dbid_t vers[BRANCH_MODMASTER_BATCH];
    return qib_info::modmaster_scan<BRANCH_MODMASTER_BATCH>(
        qibh, BRANCH_SUBSYS, "branch_check_modmaster", source, branch, qib_info::BRANCH, flag,
        [&](qib_cursor_h_t* cursor, int max, int* n) {
            return branch_next_vers(qibh, branch, cursor, max, vers, n);
        },
        [&](int i, int* refused) { return ver_check_modmaster(qibh, vers[i], refused); });
}

// ---- Getters --------------------------------------------------------------------------------

namespace {

// A getter of one dbid of a branch whose not-found is reported.
template <class Call>
tbs_status_t branch_getter(qibinfo* qibh, const char* op, tbs_dbid_t branch, tbs_dbid_t* out,
                           Call call) {
    read_frame f(qibh, BRANCH_SUBSYS, op, source);
    if (out == nullptr) {
        qib_info::called(BRANCH_SUBSYS, op);
        return f.bad_args(__LINE__);
    }
    *out = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(branch, qib_info::BRANCH, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t got = 0;
    // call runs while the frame is open and writes to got; f.reported turns its database code into
    // the status. *out therefore stays 0 unless that status is TBS_STATUS_OK.
    if ((st = f.reported(call(f.dbh(), &got), __LINE__)) == TBS_STATUS_OK) *out = got;
    return st;
}

}  // namespace

tbs_status_t branch_get_elem(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* elem) {
    return branch_getter(qibh, "branch_get_elem", branch, elem,
                         [&](db_handle* dbh, tbs_dbid_t* got) {
                             return db_branch_get_elem(dbh, branch, got);
                         });
}

tbs_status_t branch_get_pred_ver(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* ver) {
    // For the main branch the database answers 0, which branch_get_pname_r uses to stop its climb,
    // so success with *ver at 0 is a valid result.
    return branch_getter(qibh, "branch_get_pred_ver", branch, ver,
                         [&](db_handle* dbh, tbs_dbid_t* got) {
                             return db_branch_get_pred_ver(dbh, branch, got);
                         });
}

tbs_status_t branch_get_parent_branch(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t* parent) {
    read_frame f(qibh, BRANCH_SUBSYS, "branch_get_parent_branch", source);
    if (parent == nullptr) {
        qib_info::called(BRANCH_SUBSYS, "branch_get_parent_branch");
        return f.bad_args(__LINE__);
    }
    *parent = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(branch, qib_info::BRANCH, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t pred = 0;
    const int r = db_branch_get_pred_ver(f.dbh(), branch, &pred);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    tbs_dbid_t got = 0;
    // Without a predecessor version the lookup is skipped and got stays 0: the main branch
    // succeeds with no parent. Otherwise the parent is the branch that holds the predecessor.
    if (pred != 0 && (st = map_ver_get_branch(qibh, pred, &got)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *parent = got;
    return TBS_STATUS_OK;
}

tbs_status_t branch_get_sub_branch(qibinfo* qibh, tbs_dbid_t branch, tbs_dbid_t brtype,
                                   tbs_dbid_t* sub) {
    read_frame f(qibh, BRANCH_SUBSYS, "branch_get_sub_branch", source);
    if (sub == nullptr) {
        qib_info::called(BRANCH_SUBSYS, "branch_get_sub_branch");
        return f.bad_args(__LINE__);
    }
    *sub = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(branch, qib_info::BRANCH, __LINE__)) != TBS_STATUS_OK) return st;
    if ((st = f.check(brtype, qib_info::BRANCH_TYPE, __LINE__)) != TBS_STATUS_OK) return st;
    tbs_dbid_t got = 0;
    const int r = db_branch_lookup_sub_branch(f.dbh(), branch, brtype, &got);
    // A branch with no sub-branch of this type is an expected answer, hence f.quiet.
    if ((st = f.quiet(r, __LINE__)) == TBS_STATUS_OK) *sub = got;
    return st;
}

tbs_status_t branch_get_next_ver_num(qibinfo* qibh, tbs_dbid_t branch, std::int32_t* number) {
    read_frame f(qibh, BRANCH_SUBSYS, "branch_get_next_ver_num", source);
    if (number == nullptr) {
        qib_info::called(BRANCH_SUBSYS, "branch_get_next_ver_num");
        return f.bad_args(__LINE__);
    }
    *number = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(branch, qib_info::BRANCH, __LINE__)) != TBS_STATUS_OK) return st;
    // The same steps as branch_getter, written out because that helper delivers a tbs_dbid_t and
    // this is a version number.
    std::int32_t got = 0;
    if ((st = f.reported(db_branch_get_next_ver_num(f.dbh(), branch, &got), __LINE__)) ==
        TBS_STATUS_OK)
        *number = got;
    return st;
}

tbs_status_t branch_get_elems_crdes(qibinfo* qibh, int crde_flag, int count,
                                    const tbs_dbid_t* branches, tbs_dbid_t* elems,
                                    tbs_dbid_t* crdes) {
    read_frame f(qibh, BRANCH_SUBSYS, "branch_get_elems_crdes", source);
    // Made here for good and bad arguments alike, because the batches below open the frame with
    // f.start and not with f.enter.
    qib_info::called(BRANCH_SUBSYS, "branch_get_elems_crdes");
    // crdes may be null as long as crde_flag is 0. A count of 0 is accepted with null arrays and
    // succeeds without a database call, as no loop below runs.
    if (count < 0 || (count > 0 && (branches == nullptr || elems == nullptr ||
                                    (crde_flag != 0 && crdes == nullptr))))
        return f.bad_args(__LINE__);
    // Every entry is none until the whole array is done, and again after a
    // failure in any batch.
    auto clear = [&] {
        for (int i = 0; i < count; ++i) {
            elems[i] = 0;
            if (crde_flag != 0) crdes[i] = 0;
        }
    };
    clear();
    // The work sits in a lambda so that each early return inside it comes out at one place, where
    // a failure clears the arrays again.
    const tbs_status_t result = [&]() -> tbs_status_t {
        const int batch = crde_flag != 0 ? BRANCH_CRDES_BATCH : BRANCH_ELEMS_BATCH;
        std::vector<std::int32_t> roots(static_cast<std::size_t>(batch));
        tbs_status_t st = TBS_STATUS_OK;
        for (int done = 0; done < count;) {
            // The last turn takes what is left: were the batch 100 and count 250, the turns would
            // ask for 100, 100 and 50.
            const int n = count - done < batch ? count - done : batch;
            // Each batch is a transaction of its own, started here and ended before its results
            // are used, so entries of different batches may reflect different states of the
            // database.
            if ((st = f.start()) != TBS_STATUS_OK) return f.fail(st, __LINE__);
            for (int i = 0; i < n; ++i)
                if ((st = f.check(branches[done + i], qib_info::BRANCH, __LINE__)) != TBS_STATUS_OK)
                    return st;
            int handled = 0;
            const int r = db_branch_get_elems_crdes(f.dbh(), crde_flag, branches + done, n,
                                                    elems + done, roots.data(), &handled);
            if (r != DB_OK) return f.fail_db(r, __LINE__);
            if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
            // A database that handles nothing would hold the walk in place.
            if (handled <= 0 || handled > n) return unexpected(__LINE__);
            // The roots come back as 32-bit numbers in a buffer of their own and are widened one
            // by one; entries past handled are left over from earlier and must not be copied.
            if (crde_flag != 0)
                for (int i = 0; i < handled; ++i)
                    crdes[done + i] = static_cast<tbs_dbid_t>(roots[static_cast<std::size_t>(i)]);
            // Advances by what was handled, which may be less than asked: with n at 100 and
            // handled at 60, the next turn starts 60 further on and checks the other 40 again.
            done += handled;
        }
        // The first entry alone decides whether the root directory is tried as a fallback; when it
        // is, and carries a hyperlink of the well-known type, its dbid goes into every entry. The
        // last batch has ended its transaction by now, so failures here are returned directly and
        // not through f.fail.
        if (crde_flag != 0 && count > 0 && crdes[0] == 0) {
            tbs_dbid_t root = 0, hltype = 0;
            int has = 0;
            if ((st = map_get_wk_obj(qibh, wk_root_dir, &root)) != TBS_STATUS_OK ||
                (st = map_get_wk_obj(qibh, wk_crde_hltype, &hltype)) != TBS_STATUS_OK)
                return st;
            // A well-known object that comes back as 0 skips the hyperlink test; has then stays 0
            // and crdes is left as it is.
            if (root != 0 && hltype != 0 &&
                (st = obj_has_hlink(qibh, root, hltype, 0, &has)) != TBS_STATUS_OK)
                return st;
            if (has)
                for (int i = 0; i < count; ++i) crdes[i] = root;
        }
        return TBS_STATUS_OK;
    }();
    if (result != TBS_STATUS_OK) clear();
    return result;
}

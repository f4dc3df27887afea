// The directory namespace: look-ups and listings of directory versions,
// and the checks of whether a directory may be changed, written or
// searched.
#include "qib/nsdir.h"

#include <algorithm>
#include <vector>

#include "common/info_frame.h"
#include "common/msg_numbers.h"
#include "db/db_meta.h"
#include "qib/acc.h"
#include "qib/limits.h"
#include "qib/map_cache.h"
#include "qib/ver.h"
#include "tbs/status.h"

using qib_info::read_frame;

namespace {

// Looks up and lists the entries of directory versions and decides whether a directory may be
// changed, written or searched. The work runs inside a read_frame: arguments are checked, the
// frame is entered, the database or an access check is asked, and the frame is ended. The two
// listings share next_entries, told apart by the filter, and the view-writable and searchable
// checks share dir_access, which takes the check as a function. nsdir_check_writable combines the
// checkout state with access rights.
constexpr const char* source = "lib/qib/src/nsdir/nsdir.cpp";
// The look-up and both listings pass this to the frame's check, so other kinds of object are
// refused before the database is asked for entries.
constexpr qib_info::mtypes DIR_VERSION{3};
constexpr int WK_LOST_FOUND = 17;

// The position in this array is the message index, so the unused first two places must stay for
// the text to keep its index.
const char* const nsdir_texts[NSDIR_MSG_COUNT] = {
    "", "", "Can't modify directory because it is not checked out.\n"};
const std::array<std::int16_t, NSDIR_MSG_COUNT> nsdir_numbers =
    qib_query::catalog_numbers<NSDIR_MSG_COUNT>();

// One batch of either listing: the database's entries read into a scratch
// array and handed out in the directory-entry layout.
tbs_status_t next_entries(const char* op, qibinfo* qibh, tbs_dbid_t dir_ver, tbs_dbid_t filter,
                          std::uint32_t start, char* names, int size, tbs_dirent_t* entries,
                          int max, int* count, int* end) {
    read_frame f(qibh, NSDIR_SUBSYS, op, source);
    // Null arrays are accepted when max is 0 or less, since nothing would be written to them.
    if (count == nullptr || end == nullptr || (max > 0 && (names == nullptr || entries == nullptr))) {
        qib_info::called(NSDIR_SUBSYS, op);
        if (count != nullptr) *count = 0;
        return f.bad_args(__LINE__);
    }
    *count = 0;
    *end = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(dir_ver, DIR_VERSION, __LINE__)) != TBS_STATUS_OK) return st;
    // Such a call still checks the object's type. It succeeds with *count 0 and *end 0, so it says
    // nothing about whether entries remain.
    if (max <= 0) return f.end(__LINE__);
    // A caller may get fewer entries than it asked for because of this cap, so it must go by *end
    // and not by *count < max to know that the listing is finished.
    const int n_max = std::min(max, static_cast<int>(QIB_BATCH_MAX));
    const int n_size = std::min(size < 0 ? 0 : size, static_cast<int>(QIB_TEXT_MAX));
    // Offsets are unsigned on the wire and counted from 3 by the database:
    // one above its signed range starts past every entry.
    if (start > static_cast<std::uint32_t>(INT32_MAX)) {
        *end = 1;
        return f.end(__LINE__);
    }
    std::vector<db_nsdir_entry_t> got(static_cast<std::size_t>(n_max));
    int used = 0, n = 0, done = 0;
    // The names go straight into the caller's buffer, while the entries pass through got because
    // their layout differs.
    const int r = db_nsdir_ver_next_entries(f.dbh(), dir_ver, filter,
                                            static_cast<std::int32_t>(start), names, n_size,
                                            &used, got.data(), n_max, &n, &done);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // The frame is ended before the entries are converted. If that fails, *count is still 0,
    // although names may already have been written to.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    for (int i = 0; i < n; ++i) {
        const db_nsdir_entry_t& e = got[static_cast<std::size_t>(i)];
        entries[i] = tbs_dirent_t{static_cast<std::uint32_t>(e.entry_num), e.object, e.name};
    }
    *count = n;
    *end = done;
    return TBS_STATUS_OK;
}

}  // namespace

const imsg_msg_table _nsdir_qib_msg_table = {"qib_lib",   NSDIR_SUBSYS, 29, NSDIR_MSG_COUNT,
                                             nsdir_texts, nsdir_numbers.data()};

tbs_status_t nsdir_lookup_obj(qibinfo* qibh, tbs_dbid_t dir_ver, const char* name,
                              tbs_dbid_t* obj) {
    read_frame f(qibh, NSDIR_SUBSYS, "nsdir_lookup_obj", source);
    if (obj == nullptr || name == nullptr) {
        qib_info::called(NSDIR_SUBSYS, "nsdir_lookup_obj");
        if (obj != nullptr) *obj = 0;
        return f.bad_args(__LINE__);
    }
    *obj = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(dir_ver, DIR_VERSION, __LINE__)) != TBS_STATUS_OK) return st;
    // The result is kept in a local until the database's answer has been accepted, so *obj stays 0
    // on failure.
    tbs_dbid_t found = 0;
    const int r = db_nsdir_ver_lookup_entry(f.dbh(), dir_ver, name, &found);
    if ((st = f.quiet(r, __LINE__)) != TBS_STATUS_OK) return st;
    *obj = found;
    return TBS_STATUS_OK;
}

tbs_status_t nsdir_next_entries(qibinfo* qibh, tbs_dbid_t dir_ver, std::uint32_t start,
                                char* names, int size, tbs_dirent_t* entries, int max,
                                int* count, int* end) {
    // Filter 0 lists the entries of all objects.
    return next_entries("nsdir_next_entries", qibh, dir_ver, 0, start, names, size, entries, max,
                        count, end);
}

tbs_status_t nsdir_obj_next_entries(qibinfo* qibh, tbs_dbid_t dir_ver, tbs_dbid_t obj,
                                    std::uint32_t start, char* names, int size,
                                    tbs_dirent_t* entries, int max, int* count, int* end) {
    // A null filter would list every entry: the object is required.
    if (obj == 0) {
        qib_info::called(NSDIR_SUBSYS, "nsdir_obj_next_entries");
        if (count != nullptr) *count = 0;
        return qib_query::bad_args(NSDIR_SUBSYS, "nsdir_obj_next_entries", source, __LINE__,
                                   TBS_ST_ERROR);
    }
    return next_entries("nsdir_obj_next_entries", qibh, dir_ver, obj, start, names, size, entries,
                        max, count, end);
}

// A refusal comes back in one of two ways. With quiet set, the call returns OK and *writable is 0;
// without it, a message is printed and the call returns TBS_ST_ERROR. Callers that pass quiet must
// therefore read *writable.
tbs_status_t nsdir_check_writable(qibinfo* qibh, tbs_dbid_t dir_ver, int quiet, int* writable) {
    read_frame f(qibh, NSDIR_SUBSYS, "nsdir_check_writable", source);
    if (writable == nullptr || dir_ver == 0) {
        qib_info::called(NSDIR_SUBSYS, "nsdir_check_writable");
        return f.bad_args(__LINE__);
    }
    *writable = 1;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    int ckout = 0;
    if ((st = ver_is_checked_out(qibh, dir_ver, &ckout)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // For a checked-out version the access check alone decides, and it overwrites the 1 set above.
    if (ckout) {
        if ((st = acc_check_obj_readability(qibh, dir_ver, 0, quiet, writable)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        if (*writable || quiet) return f.end(__LINE__);
        // The check has reported the refusal.
        f.abort();
        return TBS_ST_ERROR;
    }
    tbs_dbid_t lost_found = 0, elem = 0;
    // The well-known object is compared with an element, so the version is first mapped to its
    // element. The test against 0 below keeps a missing lost+found from matching.
    if ((st = map_get_wk_obj(qibh, WK_LOST_FOUND, &lost_found)) != TBS_STATUS_OK ||
        (st = map_ver_get_elem(qibh, dir_ver, &elem)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // The lost+found directory is changed in place, without a checkout.
    if (lost_found != 0 && lost_found == elem) return f.end(__LINE__);
    *writable = 0;
    if (quiet) return f.end(__LINE__);
    imsg_print(IMSG_ERROR, &_nsdir_qib_msg_table, NSDIR_MSG_NOT_CHECKED_OUT);
    f.abort();
    return TBS_ST_ERROR;
}

namespace {

using dir_check = tbs_status_t (*)(qibinfo*, tbs_dbid_t, qib_mtype_t, int, int*);

// Runs one access check inside a frame. The frame is ended even when the check fails, and a
// failure to end it takes precedence over the check's own status, which is returned last.
tbs_status_t dir_access(const char* op, dir_check check, int quiet, qibinfo* qibh, tbs_dbid_t dir,
                        qib_mtype_t mtype, int* granted) {
    read_frame f(qibh, NSDIR_SUBSYS, op, source);
    if (granted == nullptr) {
        qib_info::called(NSDIR_SUBSYS, op);
        return f.bad_args(__LINE__);
    }
    *granted = 0;
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    const tbs_status_t checked = check(qibh, dir, mtype, quiet, granted);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    return checked;
}

}  // namespace

tbs_status_t nsdir_is_view_writable(qibinfo* qibh, tbs_dbid_t dir, qib_mtype_t mtype,
                                    int* writable) {
    // Quiet is 1 here and 0 for the searchable check, so this question is asked silently while
    // that one lets the access check report a refusal.
    return dir_access("nsdir_is_view_writable", acc_check_nsdir_writability, 1, qibh, dir, mtype,
                      writable);
}

tbs_status_t nsdir_is_searchable(qibinfo* qibh, tbs_dbid_t dir, qib_mtype_t mtype,
                                 int* searchable) {
    return dir_access("nsdir_is_searchable", acc_check_nsdir_searchability, 0, qibh, dir, mtype,
                      searchable);
}

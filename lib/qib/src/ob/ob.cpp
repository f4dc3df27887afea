// Repository-wide facts of a qib: generation number, the storage server's
// clock, views, lock state, the repository object's switches, settings
// recorded in the database, schema and feature levels, registry attributes,
// database size and the storage-directory operations.
#include "qib/ob.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "db/db_admin.h"
#include "db/db_qib.h"
#include "fstat/fstat.h"
#include "ob_internal.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_modes.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "qib/qibsvr.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "uuidgen/uuidgen.h"

using namespace ob_internal;

namespace {

// Registry items read here.
constexpr int rgy_item_replica = 16;
constexpr int rgy_item_attributes = 18;
// ob_getstring_from_entry takes no buffer size and passes this one on, so its callers, and those
// of ob_get_qib_obj_rgy_attrs, must supply at least this many bytes.
constexpr std::size_t rgy_attr_size = 1024;

// Buffers the view record is read into.
constexpr int view_host_size = 256;
constexpr int view_path_size = 1024;

// Sizes of the final path of a created directory and of the mode it gets.
constexpr int container_path_size = 1024;
constexpr int container_dir_kind = 2;
constexpr int container_dir_mode = 0755;

// Schema version whose databases allow feature levels up to 5.
constexpr int legacy_schema = 54;

// The repository object's flag word; a status when it cannot be had.
tbs_status_t repository_flags(qibinfo* qibh, std::uint32_t* flags) {
    *flags = 0;
    tbs_dbid_t repository = 0;
    tbs_status_t st = map_get_wk_obj(qibh, 1, &repository);
    if (st != TBS_STATUS_OK) return st;
    // The look-up can succeed and still give dbid 0, which means there is no such object. It is
    // turned into a status here so that flags are not asked of a null dbid.
    if (repository == 0) return TBS_ST_NOT_FOUND;
    return map_obj_get_flags(qibh, repository, flags);
}

// Gives 1 or 0 for one bit of the flag word. A bad handle or a failed read also gives 0, so
// callers cannot tell a switch that is off from one that could not be read.
int repository_bit(qibinfo* qibh, std::uint32_t bit) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return 0;
    std::uint32_t flags = 0;
    if (repository_flags(qibh, &flags) != TBS_STATUS_OK) return 0;
    return (flags & bit) != 0 ? 1 : 0;
}

// Prints one warning of this subsystem's table. The lock report below is built from several of
// these in a row.
void warn(int index) {
    imsg_print_shared(IMSG_WARNING, OB_SUBSYS, &_ob_qib_msg_table, index);
}

// A setting the database records from feature level 7 on.
template <class T, class Read>
tbs_status_t recorded_setting(qibinfo* qibh, const char* query, T* out, Read read) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called(query);
    if (out == nullptr) return qib_query::bad_args(OB_SUBSYS, query, __FILE__, __LINE__, TBS_ST_EINVAL);
    std::int32_t fl = 0;
    if ((st = map_get_feature_level(qibh, &fl)) != TBS_STATUS_OK) return st;
    // Below level 7 the call succeeds without asking the database and leaves *out as it was.
    // Callers must therefore set their default before the call, because OK does not prove that a
    // value was read.
    if (fl < 7) return TBS_STATUS_OK;
    frame f(qibh, query);
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    // The value is read into a local and copied out after the transaction has ended well, so a
    // failure at either step leaves *out unchanged.
    T got{};
    const int r = read(f.dbh(), &got);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *out = got;
    return TBS_STATUS_OK;
}

// The host name, the host-local storage path and the host-local path of
// the database directory.
tbs_status_t db_location(qibinfo* qibh, const char** host, std::string* dir) {
    // This path comes with the host name but is not used. The directory is taken from the storage
    // item instead, and *dir becomes a copy of it.
    const char* local = nullptr;
    tbs_status_t st = map_get_fsname(qibh, host, &local);
    if (st != TBS_STATUS_OK) return st;
    const char* path = nullptr;
    if ((st = map_get_stg_item_name(qibh, MAP_STG_DB, 0, 1, &path)) != TBS_STATUS_OK) return st;
    *dir = path;
    return TBS_STATUS_OK;
}

}  // namespace

// Accepts types from 0 up to, but not including, the bound of the qib's feature level. At level 7
// the bound is 43, so 42 passes while 43 is refused with a message. *fl is filled in before the
// test and is valid even after a refusal.
tbs_status_t ob_internal::check_mtype(qibinfo* qibh, qib_mtype_t mtype, std::int32_t* fl) {
    tbs_status_t st = map_get_feature_level(qibh, fl);
    if (st != TBS_STATUS_OK) return st;
    if (mtype < 0 || mtype >= ob_mtype_bound(*fl)) {
        imsg_print_shared(IMSG_ERROR, OB_SUBSYS, &_ob_qib_msg_table, OB_MSG_MTYPE_NOT_AVAILABLE,
                          qib_query::mtype_word(mtype), static_cast<int>(*fl));
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

// ---- Generation, clock, views --------------------------------------------------------------

tbs_status_t ob_get_gen_num(qibinfo* qibh, std::uint32_t* number) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_get_gen_num");
    if (number == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_get_gen_num", __FILE__, __LINE__, TBS_ST_EINVAL);
    frame f(qibh, "ob_get_gen_num");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    // The number stays in a local until the transaction has ended, so *number is written only on
    // success.
    std::uint32_t got = 0;
    const int r = db_get_db_gen_num(f.dbh(), &got);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *number = got;
    return TBS_STATUS_OK;
}

// Asks the storage server's process for its clock. No database transaction is opened, so the call
// depends on the server client being available and not on the database handle.
tbs_status_t ob_get_time(qibinfo* qibh, struct timeval* now) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_get_time");
    if (now == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_get_time", __FILE__, __LINE__, TBS_ST_EINVAL);
    qibsvr_handle* client = nullptr;
    if ((st = map_get_qibsvrh(qibh, &client)) != TBS_STATUS_OK) return st;
    return qibsvr_get_time(client, now);
}

// Each output is optional: a size of 0 or a null buffer skips that text, and a null uuid skips the
// uuid. A buffer that is given but too short fails the whole call, and the text is not cut.
tbs_status_t ob_view_get_info(qibinfo* qibh, tbs_dbid_t view, int host_size, char* host,
                              int path_size, char* path, tbs_uuid_t* uuid) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_view_get_info");
    frame f(qibh, "ob_view_get_info");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    tbs_uuid_t got{};
    char h[view_host_size] = {};
    char p[view_path_size] = {};
    const int r = db_view_get(f.dbh(), view, &got, sizeof h, h, sizeof p, p);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // Returns false when the text does not fit. The terminator counts, so a name of 5 characters
    // needs a size of 6; with 5, the buffer is made an empty string and the error is logged.
    const auto copy = [&](int size, char* buf, const char* from) {
        if (size == 0 || buf == nullptr) return true;
        const std::size_t n = std::strlen(from);
        // The negative size is tested first, since after the cast it would look like a very large
        // buffer.
        if (size < 0 || n + 1 > static_cast<std::size_t>(size)) {
            if (size > 0) buf[0] = '\0';
            tbs_log_int_error(OB_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL,
                              __FILE__, __LINE__, nullptr);
            return false;
        }
        std::memcpy(buf, from, n + 1);
        return true;
    };
    // The host is copied first. If it does not fit, the path is not touched; if the path does not
    // fit, the host has already been written.
    if (!copy(host_size, host, h) || !copy(path_size, path, p))
        return f.fail(TBS_ST_ENAMETOOLONG, __LINE__);
    if (uuid != nullptr) *uuid = got;
    // The outputs are filled before the transaction ends, so they count only when this returns OK.
    return f.end(__LINE__);
}

tbs_status_t ob_view_uuid_to_view(qibinfo* qibh, const tbs_uuid_t* uuid, tbs_dbid_t* view) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_view_uuid_to_view");
    if (uuid == nullptr || view == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_view_uuid_to_view", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    frame f(qibh, "ob_view_uuid_to_view");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    tbs_dbid_t got = 0;
    const int r = db_view_find(f.dbh(), uuid, &got);
    if (r != DB_OK && r != DB_NOT_FOUND) return f.fail_db(r, __LINE__);
    // No view has the uuid: 1002, yet the dbid is written and the
    // transaction ends normally.
    *view = got;
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    return r == DB_NOT_FOUND ? TBS_ST_NOT_FOUND : TBS_STATUS_OK;
}

// ---- Lock state ----------------------------------------------------------------------------

tbs_status_t ob_is_locked(qibinfo* qibh, int print, int* inconsistent, int* locked) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_is_locked");
    if (inconsistent == nullptr || locked == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_is_locked", __FILE__, __LINE__, TBS_ST_EINVAL);
    *inconsistent = 0;
    *locked = 0;
    tbs_dbid_t repository = 0;
    if ((st = map_get_wk_obj(qibh, 1, &repository)) != TBS_STATUS_OK) return st;
    // The state the lock record claims: none when there is no record, some when it lists at least
    // one entry, all when its list is empty. It is compared below with the locks actually found on
    // the two database areas.
    enum { none, some, all } record = none;
    int main_locked = 0, do_locked = 0;
    {
        // The block ends this frame before the next one opens, as each frame is started on a
        // different area of the database.
        frame f(qibh, "ob_is_locked");
        if ((st = f.start(DB_AREA_OBJECTS)) != TBS_STATUS_OK) return st;
        qib_lock_info_t info{};
        std::uint32_t flags = 0;
        int r = db_obj_get_lock_info(f.dbh(), repository, &info, &flags);
        if (r == DB_OK) {
            record = info.n > 0 ? some : all;
            // The list is released as soon as its count has been used, before the calls below that
            // may return early.
            db_free_lock_info(f.dbh(), &info);
        } else if (r != DB_NOT_FOUND) {
            return f.fail_db(r, __LINE__);
        }
        if ((r = db_area_get_lock(f.dbh(), DB_AREA_OBJECTS, &main_locked)) != DB_OK)
            return f.fail_db(r, __LINE__);
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    }
    {
        frame f(qibh, "ob_is_locked");
        if ((st = f.start(DB_AREA_DO_LINKS)) != TBS_STATUS_OK) return st;
        const int r = db_area_get_lock(f.dbh(), DB_AREA_DO_LINKS, &do_locked);
        if (r != DB_OK) return f.fail_db(r, __LINE__);
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    }
    // Both values are brought to 0 or 1, because they are compared with each other below and two
    // different nonzero values must count as equal.
    main_locked = main_locked ? 1 : 0;
    do_locked = do_locked ? 1 : 0;
    bool bad = false;
    // Without a record both areas must be unlocked, and with an empty list both must be locked.
    // With a list of entries they need only agree. For example, all with the main area at 1 and
    // the other at 0 is inconsistent: *inconsistent becomes 1 and *locked 0. A *locked of 0
    // therefore means unlocked only when *inconsistent is 0 too.
    switch (record) {
        case none: bad = main_locked || do_locked; break;
        case all: bad = !main_locked || !do_locked; break;
        case some: bad = main_locked != do_locked; break;
    }
    *inconsistent = bad ? 1 : 0;
    *locked = record != none && !bad ? 1 : 0;
    // The report is printed only for an inconsistent state: first the record's claim, then the
    // state of each area. The call still returns OK, so callers learn of the inconsistency from
    // the flag.
    if (print && bad) {
        warn(OB_MSG_NOT_LOCKED_CONSISTENTLY);
        warn(record == some ? OB_MSG_QIB_LOCKED_SOME
                            : record == all ? OB_MSG_QIB_LOCKED : OB_MSG_QIB_UNLOCKED);
        warn(main_locked ? OB_MSG_MAIN_AREA_LOCKED : OB_MSG_MAIN_AREA_UNLOCKED);
        warn(do_locked ? OB_MSG_DO_AREA_LOCKED : OB_MSG_DO_AREA_UNLOCKED);
        warn(OB_MSG_UNLOCK_ADVICE);
    }
    return TBS_STATUS_OK;
}

// Sets *flag when the repository object has a lock record, whether or not that record lists
// entries. The locks of the database areas, which ob_is_locked compares, are not read here.
tbs_status_t ob_is_partially_locked(qibinfo* qibh, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_is_partially_locked");
    if (flag == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_is_partially_locked", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    *flag = 0;
    tbs_dbid_t repository = 0;
    if ((st = map_get_wk_obj(qibh, 1, &repository)) != TBS_STATUS_OK) return st;
    frame f(qibh, "ob_is_partially_locked");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_lock_info_t info{};
    std::uint32_t flags = 0;
    const int r = db_obj_get_lock_info(f.dbh(), repository, &info, &flags);
    if (r == DB_OK) {
        *flag = 1;
        // Only the existence of the record matters, so its list is released at once.
        db_free_lock_info(f.dbh(), &info);
    } else if (r != DB_NOT_FOUND) {
        return f.fail_db(r, __LINE__);
    }
    // *flag may already be 1 when ending the transaction fails, so it is valid only with OK.
    return f.end(__LINE__);
}

// Releases what a lock-info query allocated. The database layer does the freeing, so a handle is
// needed, but no transaction is started.
tbs_status_t ob_free_lock_info(qibinfo* qibh, qib_lock_info_t* info) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_free_lock_info");
    if (info == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_free_lock_info", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    db_handle* dbh = nullptr;
    if ((st = map_get_dbh(qibh, 1, 0, &dbh)) != TBS_STATUS_OK) return st;
    const int r = db_free_lock_info(dbh, info);
    return r == DB_OK ? TBS_STATUS_OK : map_db_report_error(qibh, r);
}

// ---- The repository object's switches --------------------------------------------------------

int ob_remote_privileged_allowed(qibinfo* qibh) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return 0;
    // While the qib is replaying, the answer is yes and the recorded flag is not read.
    if (map_is_replaying(qibh)) return 1;
    std::uint32_t flags = 0;
    // The flag records a prohibition, so a flag word that cannot be read gives 1, the same answer
    // as a clear bit. This is the reverse of repository_bit, where a failed read gives 0; a bad
    // handle gives 0 in both.
    if (repository_flags(qibh, &flags) != TBS_STATUS_OK) return 1;
    return (flags & OB_FLAG_NO_REMOTE_PRIVILEGED) != 0 ? 0 : 1;
}

int ob_atomic_checkin_enabled(qibinfo* qibh) {
    return repository_bit(qibh, OB_FLAG_ATOMIC_CHECKIN);
}

int ob_srfm_enabled(qibinfo* qibh) {
    return repository_bit(qibh, OB_FLAG_SRFM);
}

tbs_status_t ob_is_mod_master_enabled(qibinfo* qibh, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_is_mod_master_enabled");
    if (flag == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_is_mod_master_enabled", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    *flag = 0;
    frame f(qibh, "ob_is_mod_master_enabled");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    std::uint32_t flags = 0;
    // Unlike the switches read through repository_bit, a failed read reaches the caller as a
    // status, so a *flag of 0 with OK really means that the bit is clear.
    if ((st = repository_flags(qibh, &flags)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = (flags & OB_FLAG_MOD_MASTER) != 0 ? 1 : 0;
    return TBS_STATUS_OK;
}

// ---- Settings recorded in the database ----------------------------------------------------

tbs_status_t ob_get_qib_owner_db(qibinfo* qibh, credutl_sid_credentials_t* owner) {
    return recorded_setting(qibh, "ob_get_qib_owner_db", owner,
                            [](db_handle* h, credutl_sid_credentials_t* o) {
                                return db_qib_get_qib_owner(h, o);
                            });
}

tbs_status_t ob_get_min_client_flevel(qibinfo* qibh, std::int32_t* level) {
    return recorded_setting(qibh, "ob_get_min_client_flevel", level,
                            [](db_handle* h, std::int32_t* l) {
                                return db_qib_get_min_client_fl(h, l);
                            });
}

tbs_status_t ob_evil_twin_get_info(qibinfo* qibh, qib_evil_twin_info_t* settings) {
    return recorded_setting(qibh, "ob_evil_twin_get_info", settings,
                            [](db_handle* h, qib_evil_twin_info_t* s) {
                                return db_qib_evil_twin_get_info(h, s);
                            });
}

// ---- Schema and feature levels --------------------------------------------------------------

std::int32_t ob_mtype_bound(std::int32_t feature_level) {
    // The bound is exclusive: types 0 to 34 up to level 6, 0 to 42 at level 7 and 0 to 44 above
    // that. check_mtype and ob_get_num_mtypes both rely on it, so a new level needs a change only
    // here.
    return feature_level <= 6 ? 35 : feature_level == 7 ? 43 : 45;
}

tbs_status_t ob_get_schema_version(qibinfo* qibh, int* version, int* second) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_get_schema_version");
    if (version == nullptr || second == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_get_schema_version", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    const char* host = nullptr;
    std::string dir;
    if ((st = db_location(qibh, &host, &dir)) != TBS_STATUS_OK) return st;
    // The version is read by host and directory, not through the qib's database handle, so no
    // frame is used. Errors still go through the qib's reporting.
    const int r = db_get_schema_version(host, dir.c_str(), version, second);
    return r == DB_OK ? TBS_STATUS_OK : map_db_report_error(qibh, r);
}

// Derives the level from the schema version: 54 gives 5, and other versions give 9. The schema is
// read before level is checked, so a bad handle or an unreadable schema is reported ahead of a
// null argument.
tbs_status_t ob_get_max_feature_level(qibinfo* qibh, std::int32_t* level) {
    int version = 0, second = 0;
    const tbs_status_t st = ob_get_schema_version(qibh, &version, &second);
    if (st != TBS_STATUS_OK) return st;
    if (level == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_get_max_feature_level", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    *level = version == legacy_schema ? 5 : 9;
    return TBS_STATUS_OK;
}

tbs_status_t ob_get_num_mtypes(qibinfo* qibh, std::int32_t* count) {
    std::int32_t fl = 0;
    // The null test comes first, so nothing is looked up without a place for the result. The
    // reason for a failed look-up is not passed on: callers see only the general error.
    if (count == nullptr || map_get_feature_level(qibh, &fl) != TBS_STATUS_OK) return TBS_ST_ERROR;
    *count = ob_mtype_bound(fl);
    return TBS_STATUS_OK;
}

// ---- Registry attributes ------------------------------------------------------------------

tbs_status_t ob_getstring_from_entry(const rgy_entry* entry, char* buf) {
    return rgy_getstring_from_entry(entry, rgy_item_attributes, rgy_attr_size, buf);
}

tbs_status_t ob_get_qib_obj_rgy_attrs(const tbs_uuid_t* replica, char* buf) {
    called("ob_get_qib_obj_rgy_attrs");
    if (replica == nullptr || buf == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_get_qib_obj_rgy_attrs", __FILE__, __LINE__,
                                   TBS_ST_EINVAL);
    // A null cursor starts the search. The registry keeps its position in it from one call to the
    // next, and whoever leaves the loop must close it if it is still set.
    rgy_cursor* cursor = nullptr;
    rgy_entry* entry = nullptr;
    int count = 0;
    tbs_status_t st = TBS_STATUS_OK;
    // One entry a call, until one comes or the lookup ends.
    do {
        // A call may bring no entry and yet leave the cursor open, which means that the search can
        // go on. Hence the loop repeats while count is 0 and ends once the cursor is null.
        st = rgy_findbyuuid_entry(RGY_DB_QIB_OBJECT, nullptr, nullptr, rgy_item_replica, replica,
                                  &cursor, 1, &entry, &count);
        if (st != TBS_STATUS_OK) {
            if (cursor != nullptr) rgy_close_cursor(&cursor);
            return st;
        }
    } while (count == 0 && cursor != nullptr);
    // The cursor is still open when an entry was found before the search was exhausted.
    if (cursor != nullptr) rgy_close_cursor(&cursor);
    if (count == 0) return TBS_ST_NOT_FOUND;
    st = ob_getstring_from_entry(entry, buf);
    // An entry without attributes is returned as not found without a message, since that is an
    // ordinary answer. Other failures are printed as well as returned.
    if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND)
        imsg_print_shared(IMSG_ERROR, "qib/utl",
                          "Cannot retrieve attributes from registry entry: %s\n", -1,
                          tbs_strerror(st));
    // The entry is released here whether or not its string could be read; by now the text is in
    // the caller's buffer.
    rgy_delete_entry(&entry);
    return st;
}

// ---- Database size ----------------------------------------------------------------------------

namespace {

// The error number is passed in and not read from errno here, because the calls made for the
// message could change errno first.
void unable_to_access(const std::string& path, int err) {
    imsg_print_shared(IMSG_ERROR, OB_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS,
                      path.c_str(), imsg_strerror(err));
}

}  // namespace

// Measures the database directory without its shadow subdirectory. When the database directory
// does not exist, the reformat directory is measured instead. *size stays 0 on failure, so the
// status has to be checked to tell that from an empty database.
tbs_status_t ob_get_db_size(qibinfo* qibh, double* size) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_get_db_size");
    if (size == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_get_db_size", __FILE__, __LINE__, TBS_ST_EINVAL);
    *size = 0;
    const char* p = nullptr;
    if ((st = map_get_stg_item_name(qibh, MAP_STG_DB, 0, 1, &p)) != TBS_STATUS_OK) return st;
    // The path is copied because p is used again for the reformat path and the text is extended to
    // the shadow path below.
    const std::string db = p;
    struct stat sb {};
    if (::lstat(db.c_str(), &sb) != 0) {
        const int err = errno;
        // Only a missing directory leads to the reformat path. Another error, such as EACCES, is
        // reported under the database's own path.
        if (err != ENOENT) {
            unable_to_access(db, err);
            return TBS_ST_ERROR;
        }
        // No database: one being reformatted counts as its new form.
        if ((st = map_get_stg_item_name(qibh, MAP_STG_DB_REFORMAT, 0, 1, &p)) != TBS_STATUS_OK)
            return st;
        const std::string reformat = p;
        if (::lstat(reformat.c_str(), &sb) != 0) {
            // When both directories are missing the call fails without printing anything; a
            // message appears only for other errors.
            if (errno != ENOENT) unable_to_access(reformat, errno);
            return TBS_ST_ERROR;
        }
        // The reformat directory counts in full, with no shadow part taken off.
        double bytes = 0;
        if (fileutl_du(reformat.c_str(), FILEUTL_DU_RECURSE | FILEUTL_DU_ONE_FS, &bytes) !=
            TBS_STATUS_OK)
            return TBS_ST_ERROR;
        *size = bytes;
        return TBS_STATUS_OK;
    }
    // This total covers the whole tree, including the shadow directory if there is one, which is
    // why that part is subtracted at the end.
    double bytes = 0;
    if (fileutl_du(db.c_str(), FILEUTL_DU_RECURSE | FILEUTL_DU_ONE_FS, &bytes) != TBS_STATUS_OK)
        return TBS_ST_ERROR;
    const std::string shadow = db + "/shadow";
    if (::lstat(shadow.c_str(), &sb) != 0) {
        const int err = errno;
        // Without a shadow directory the total is already the answer. Other errors fail the call,
        // as the part to subtract would be unknown.
        if (err != ENOENT) {
            unable_to_access(shadow, err);
            return TBS_ST_ERROR;
        }
        *size = bytes;
        return TBS_STATUS_OK;
    }
    double shadow_bytes = 0;
    // With 500 bytes in the whole tree and 120 under shadow, the result is 380.
    if (fileutl_du(shadow.c_str(), FILEUTL_DU_RECURSE, &shadow_bytes) != TBS_STATUS_OK)
        return TBS_ST_ERROR;
    *size = bytes - shadow_bytes;
    return TBS_STATUS_OK;
}

// ---- Storage-directory operations ---------------------------------------------------------

namespace {

// The path relative to the storage directory when path lies inside it: the
// storage path, "/", then components none of which is empty, "." or "..".
bool relative_inside(const char* stg, const char* path, std::string* rel) {
    if (stg == nullptr || path == nullptr) return false;
    const std::size_t n = std::strlen(stg);
    // The character after the prefix must be a slash, or a sibling with a longer name would pass:
    // with storage path /v/q, the path /v/qx/a matches the first four characters but has x next. A
    // matching prefix also proves that path has at least n characters, so path[n] can be read.
    if (std::strncmp(path, stg, n) != 0 || path[n] != '/') return false;
    const std::string_view r(path + n + 1);
    // The storage directory itself, written with a trailing slash, has nothing after it and is
    // refused.
    if (r.empty()) return false;
    std::size_t start = 0;
    // The comparison includes the end position so that a trailing slash is noticed: in "a/" the
    // slash is at 1, start becomes 2, the size, and the empty last part is refused.
    while (start <= r.size()) {
        const std::size_t slash = r.find('/', start);
        const std::string_view part =
            r.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // A part such as ".." could lead out of the storage directory although the prefix matched,
        // so it is refused wherever it stands.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    *rel = std::string(r);
    return true;
}

// The storage-server client and the path relative to the storage
// directory; a path outside it is the caller's mistake (1072).
tbs_status_t storage_call(qibinfo* qibh, const char* query, const char* path,
                          qibsvr_handle** client, std::string* rel) {
    // The path is checked before the server is asked for anything.
    const char* stg = nullptr;
    // Shared by the three operations below. On success *rel holds the path as the server wants it,
    // without the storage prefix, and *client the connection to use.
    tbs_status_t st = map_get_stg_pname(qibh, &stg);
    if (st != TBS_STATUS_OK) return st;
    if (!relative_inside(stg, path, rel))
        return qib_query::bad_args(OB_SUBSYS, query, __FILE__, __LINE__, TBS_ST_EINVAL);
    return map_get_qibsvrh(qibh, client);
}

}  // namespace

// The name is used only in the error message, where path stands in for a null one. With
// accept_existing set, a path that already exists counts as success, and what is there is neither
// examined nor changed here.
tbs_status_t ob_stg_mkdir(qibinfo* qibh, const char* name, const char* path, int accept_existing) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_stg_mkdir");
    qibsvr_handle* client = nullptr;
    std::string rel;
    if ((st = storage_call(qibh, "ob_stg_mkdir", path, &client, &rel)) != TBS_STATUS_OK) return st;
    // The new directory is given to the qib's owner, so that owner must be known before the server
    // is asked to create anything.
    credutl_sid_credentials_t owner{};
    if ((st = map_get_qib_owner(qibh, &owner)) != TBS_STATUS_OK) return st;
    // The server call fills in the final path, but it is not handed on to the caller.
    char final_path[container_path_size] = {};
    st = qibsvr_create_container(client, rel.c_str(), 0, &owner, container_dir_kind,
                                 container_dir_mode, sizeof final_path, final_path);
    if (st == TBS_STATUS_OK || (st == TBS_ST_EEXIST && accept_existing)) return TBS_STATUS_OK;
    imsg_print_shared(IMSG_ERROR, OB_SUBSYS, &_tbs_cmsg_tbs_msg_table,
                      TBS_MSG_UNABLE_TO_CREATE_DIR, name != nullptr ? name : path,
                      tbs_strerror(st));
    return st;
}

// Only path, the place where the link is made, has to lie inside the storage directory. The text
// is passed to the server as given.
tbs_status_t ob_stg_symlink(qibinfo* qibh, const char* text, const char* path) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_stg_symlink");
    if (text == nullptr)
        return qib_query::bad_args(OB_SUBSYS, "ob_stg_symlink", __FILE__, __LINE__, TBS_ST_EINVAL);
    qibsvr_handle* client = nullptr;
    std::string rel;
    if ((st = storage_call(qibh, "ob_stg_symlink", path, &client, &rel)) != TBS_STATUS_OK)
        return st;
    if ((st = qibsvr_symlink(client, text, rel.c_str())) != TBS_STATUS_OK) {
        // The message shows the path relative to the storage directory, while the mkdir and rmdir
        // messages show the caller's own name or path.
        imsg_print_shared(IMSG_ERROR, OB_SUBSYS, &_tbs_cmsg_tbs_msg_table,
                          TBS_MSG_UNABLE_TO_SYMLINK, text, rel.c_str(), tbs_strerror(st));
        return st;
    }
    return TBS_STATUS_OK;
}

tbs_status_t ob_stg_rmdir(qibinfo* qibh, const char* path) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("ob_stg_rmdir");
    qibsvr_handle* client = nullptr;
    std::string rel;
    if ((st = storage_call(qibh, "ob_stg_rmdir", path, &client, &rel)) != TBS_STATUS_OK) return st;
    if ((st = qibsvr_remove_container(client, rel.c_str())) != TBS_STATUS_OK) {
        imsg_print_shared(IMSG_ERROR, OB_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_REMOVE,
                          path, tbs_strerror(st));
        // The server's reason appears in the message, but callers get the general error, unlike
        // mkdir and symlink, which return the server's status.
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

// ---- Oids ------------------------------------------------------------------------------

tbs_status_t ob_gen_oid(qibinfo* /*qibh*/, tbs_oid_t* oid) {
    // The handle is not used, so an oid can be made without an open qib. The output pointer must
    // not be null.
    const tbs_status_t st = tbs_uuid_gen(oid);
    // On failure the oid is set to zero, so the caller is not left with a half-made or older
    // value.
    if (st != TBS_STATUS_OK) *oid = tbs_oid_t{};
    return st;
}

// The file-system face of an object: file status and its fix-up, owner and
// group, creator, lock, flag bits.
#include <cstring>
#include <string>

#include "db/db_admin.h"
#include "db/db_obj.h"
#include "ks/stg.h"
#include "obj_internal.h"
#include "ks/sysutl_user.h"
#include "qib/event.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_perm.h"
#include "qib/ob.h"
#include "qib/obj.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

using namespace obj_internal;

namespace {

// Reads and writes the file status kept for an object, and answers for its owner, creator, lock
// and flag bits. obj_get_stored_fstat_db supplies the record, falling back on the names in the
// creation event; obj_get_fstat_db adds the record of the object's element and has
// obj_fix_fstat_db merge the two. The status readers work on local copies inside a frame and hand
// them out only once the frame has ended well. obj_set_fstat_db runs an update transaction of its
// own and then flushes the status cache.
constexpr qib_evkind_t creation_event = 1;
// Bit of the database's lock flags that marks an obsolete lock.
constexpr std::uint32_t lock_obsolete = 0x2;

// Objects whose identities come from their creation event when they have
// no stored record: hyperlinks, pools, types, replicas and the
// change-management and access-control objects.
bool creator_kind(qib_mtype_t m) {
    // The gaps count: types 11, 19, 21 to 23, 25 and 26 are not in the set, so without a stored
    // record they keep nobody as owner and group.
    return m == 10 || m == 12 || (m >= 13 && m <= 18) || m == 20 || m == 24 ||
           (m >= 27 && m <= 44);
}

// Lets obj_get_creator_group tell a usable stored identity from a placeholder; "don't care" counts
// as missing just as "nobody" does.
bool real_identity(const credutl_sid_t& s) {
    return s.type != CREDUTL_SID_TYPE_NOBODY && s.type != CREDUTL_SID_TYPE_DONTCARE;
}

// A name's identity; a name without one (answer 2) leaves nobody.
credutl_sid_t identity_of(const char* name, bool group) {
    credutl_sid_t sid = CREDUTL_SID_NOBODY;
    if (name == nullptr) return sid;
    credutl_sid_t got{};
    // The lookup writes to got, and sid changes only on answer 0. Any other answer leaves nobody
    // and is not reported as an error.
    const int r = group ? sysutl_group_to_gsid(name, 1, &got) : sysutl_user_to_usid(name, 1, &got);
    if (r == 0) sid = got;
    return sid;
}

// The creation event's user and group names; false without one (1002),
// another status a failure.
tbs_status_t creator_names(qibinfo* qibh, tbs_dbid_t dbid, std::string* user, std::string* group,
                           bool* found) {
    *found = false;
    qib_event_info_t info{};
    tbs_dbid_t event = 0;
    const tbs_status_t st = obj_find_event(qibh, dbid, creation_event, STG_AREA_HEAP, &event, &info);
    // Success with found still false and the names untouched. obj_find_event gives this status for
    // an unreadable object too, so that case also ends up without names.
    if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
    if (st != TBS_STATUS_OK) return st;
    *found = true;
    *user = info.user != nullptr ? info.user : "";
    *group = info.group != nullptr ? info.group : "";
    // The texts may be the database's own, in one buffer: freed by their
    // owner word, never text by text.
    return event_info_free(qibh, &info);
}

// Short form used by the readers below; it brings the fallback on the creation event with it.
tbs_status_t stored(qibinfo* qibh, tbs_dbid_t dbid, tbs_fstat_db_t* fs) {
    return obj_get_stored_fstat_db(qibh, dbid, fs);
}

}  // namespace

// ---- The fix-up ---------------------------------------------------------------------------

tbs_status_t obj_fix_fstat_db(tbs_dbid_t dbid, qib_mtype_t mtype, tbs_dbid_t elem,
                              const tbs_fstat_db_t* elem_fstat, tbs_text_mode_t mode,
                              tbs_fstat_db_t* fstat) {
    if (fstat == nullptr) return bad_args("obj_fix_fstat_db", __LINE__);
    // Done for every type: times[1] is derived on reading, which is why obj_set_fstat_db refuses a
    // value in it.
    fstat->times[1] = fstat->times[2];
    // Versions and type 11 take fields from their element, so they cannot be fixed up without its
    // record. Other types may pass null.
    if (is_version(mtype) || mtype == 11) {
        if (elem_fstat == nullptr) {
            tbs_log_int_error(OBJ_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, source,
                              __LINE__, nullptr);
            return TBS_ST_ERROR;
        }
    }
    if (is_version(mtype)) {
        // For these two types nlink and mode do not hold a link count and mode bits but the two
        // halves of one 64-bit number.
        if (mtype == 6 || mtype == 8) {
            // The stored line count plus one, high word in the link count.
            const std::uint64_t n =
                (static_cast<std::uint64_t>(fstat->nlink) << 32) | fstat->mode;
            // Zero means that no line count is stored, and the size then stays as it is.
            if (n != 0) {
                // With nlink 0 and mode 101, n is 101 and lines is 100. A size of 5000 becomes
                // 5100 for LF to CRLF and 4900 for CRLF to LF, one byte for each line; any other
                // mode leaves it at 5000.
                const std::int64_t lines = static_cast<std::int64_t>(n - 1);
                if (mode == TBS_TEXT_MODE_LF_TO_CRLF)
                    fstat->size += lines;
                else if (mode == TBS_TEXT_MODE_CRLF_TO_LF)
                    fstat->size -= lines;
            }
            // Replaced rather than added to, because the old value was the high word of the line
            // count.
            fstat->nlink = elem_fstat->nlink;
        } else {
            // Here nlink is a real count of the version's own, so the element's is added to it.
            fstat->nlink += elem_fstat->nlink;
        }
        // Must come after n is built, since for types 6 and 8 this overwrites its low word.
        fstat->mode = elem_fstat->mode;
        fstat->owner = elem_fstat->owner;
        fstat->group = elem_fstat->group;
        // All versions of an element show the element's id as their node, not their own.
        fstat->node = elem;
        // Keeps the later of the two times. Only seconds are compared, so within the same second
        // the version's own time stays.
        if (elem_fstat->times[3].tv_sec > fstat->times[3].tv_sec)
            fstat->times[3] = elem_fstat->times[3];
        return TBS_STATUS_OK;
    }
    // Type 11 borrows mode, owner and group but keeps its own size and link count, and below gets
    // its own id as node.
    if (mtype == 11) {
        fstat->mode = elem_fstat->mode;
        fstat->owner = elem_fstat->owner;
        fstat->group = elem_fstat->group;
    }
    fstat->node = dbid;
    return TBS_STATUS_OK;
}

// ---- File status -----------------------------------------------------------------------------

tbs_status_t obj_get_stored_fstat_db(qibinfo* qibh, tbs_dbid_t dbid, tbs_fstat_db_t* fstat) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_stored_fstat_db");
    if (fstat == nullptr) return bad_args("obj_get_stored_fstat_db", __LINE__);
    frame f(qibh, "obj_get_stored_fstat_db");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    tbs_fstat_db_t fs{};
    st = map_obj_get_fstat_db(qibh, dbid, &fs);
    // A missing record is no failure: the caller gets a zeroed status owned by nobody, with owner
    // and group filled in where a creation event can supply them.
    if (st == TBS_ST_NOT_FOUND) {
        fs = tbs_fstat_db_t{};
        fs.owner = CREDUTL_SID_NOBODY;
        fs.group = CREDUTL_SID_NOBODY;
        qib_mtype_t m = 0;
        if ((st = map_obj_get_mtype(qibh, dbid, &m)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
        // Other types stop here with nobody as owner and group; no event is searched for them.
        if (creator_kind(m)) {
            std::string user, group;
            bool found = false;
            if ((st = creator_names(qibh, dbid, &user, &group, &found)) != TBS_STATUS_OK)
                return f.fail(st, __LINE__);
            // Each name is mapped by itself, so an unknown group still leaves a known owner in
            // place.
            if (found) {
                fs.owner = identity_of(user.c_str(), false);
                fs.group = identity_of(group.c_str(), true);
            }
        }
    } else if (st != TBS_STATUS_OK) {
        return f.fail(st, __LINE__);
    }
    // The frame ends before the result is copied out, so fstat is untouched by any failure.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *fstat = fs;
    return TBS_STATUS_OK;
}

tbs_status_t obj_get_fstat_db(qibinfo* qibh, tbs_dbid_t dbid, tbs_text_mode_t mode,
                              tbs_fstat_db_t* fstat) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_fstat_db");
    if (fstat == nullptr) return bad_args("obj_get_fstat_db", __LINE__);
    frame f(qibh, "obj_get_fstat_db");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    tbs_fstat_db_t fs{};
    // Opens a frame of its own inside this one, and may return a status built from the creation
    // event.
    if ((st = stored(qibh, dbid, &fs)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // The element as obj_get_elem finds it, in this transaction; an
    // element's own record is the one just read.
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, dbid, &m)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // Stays 0 for types without an element here. The fix-up then gets a null record, which it
    // accepts for anything but versions and type 11.
    tbs_dbid_t elem = 0;
    if (is_element(m)) {
        elem = dbid;
    } else if (is_version(m)) {
        if ((st = map_ver_get_elem(qibh, dbid, &elem)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    } else if (m == 11) {
        // A direct database call returns a database code, so its failure goes through fail_db
        // instead of fail.
        const int r = db_branch_get_elem(f.dbh(), dbid, &elem);
        if (r != DB_OK) return f.fail_db(r, __LINE__);
    }
    tbs_fstat_db_t elem_fs{};
    const tbs_fstat_db_t* elem_record = nullptr;
    if (elem == dbid) {
        // A copy, because the fix-up changes fs in place while elem_record has to stay as it was
        // read.
        elem_fs = fs;
        elem_record = &elem_fs;
    } else if (elem != 0) {
        if ((st = stored(qibh, elem, &elem_fs)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
        elem_record = &elem_fs;
    }
    // Passes the object's own type and id along with the element's, since the fix-up picks the
    // node from one or the other.
    if ((st = obj_fix_fstat_db(dbid, m, elem, elem_record, mode, &fs)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *fstat = fs;
    return TBS_STATUS_OK;
}

namespace {

// Accepts lengths from 2 up to CREDUTL_SID_SIZE, both included; 0, 1 and anything longer are
// refused.
bool storable_sid(const credutl_sid_t& sid) {
    return sid.length >= 2 && sid.length <= CREDUTL_SID_SIZE;
}

}  // namespace

// Takes the status in its stored form. One that came from obj_get_fstat_db has node filled in and
// times[1] copied from times[2], so it cannot be passed back unless both are cleared.
tbs_status_t obj_set_fstat_db(qibinfo* qibh, tbs_dbid_t dbid, const tbs_fstat_db_t* fstat) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_set_fstat_db");
    // The database takes a field its record cannot keep for an internal
    // error; the caller hears of it here instead, with nothing asked.
    if (dbid == 0 || fstat == nullptr || fstat->node != 0 || fstat->times[1].tv_sec != 0 ||
        fstat->times[1].tv_usec != 0 || !storable_sid(fstat->owner) || !storable_sid(fstat->group))
        return bad_args("obj_set_fstat_db", __LINE__);
    db_handle* dbh = nullptr;
    // A failed start returns at once, before anything could have changed, so this path skips the
    // cache flush.
    if ((st = map_db_start_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_UPDATE, &dbh)) != TBS_STATUS_OK)
        return st;
    const int r = db_obj_set_fstat_db(dbh, dbid, fstat);
    if (r != DB_OK) {
        // The database code is turned into a status before the abort, and that status is what the
        // caller gets.
        st = map_db_report_error(qibh, r);
        map_db_abort_trans(qibh, &dbh);
    } else {
        // The end can fail as well, and its status becomes the result.
        st = map_db_end_trans(qibh, &dbh);
    }
    // Whatever became of the transaction, no cached status of the object
    // may outlive the call.
    map_fstat_cache_action(qibh, QIB_CACHE_FLUSH);
    return st;
}

tbs_status_t obj_get_owner_group(qibinfo* qibh, tbs_dbid_t dbid, credutl_sid_t* owner,
                                 credutl_sid_t* group) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_owner_group");
    if (owner == nullptr || group == nullptr) return bad_args("obj_get_owner_group", __LINE__);
    frame f(qibh, "obj_get_owner_group");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    tbs_dbid_t elem = 0;
    // Owner and group belong to the element, just as the fix-up takes them from there, so a
    // version's own record is not consulted.
    if ((st = obj_get_elem(qibh, dbid, &elem)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    tbs_fstat_db_t fs{};
    // An elem of 0 means there is no element to ask, and the object's own record is used.
    if ((st = stored(qibh, elem != 0 ? elem : dbid, &fs)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *owner = fs.owner;
    *group = fs.group;
    return TBS_STATUS_OK;
}

tbs_status_t obj_get_creator_group(qibinfo* qibh, tbs_dbid_t dbid, int no_perm_check,
                                   credutl_sid_t* user, credutl_sid_t* group) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_creator_group");
    if (user == nullptr || group == nullptr) return bad_args("obj_get_creator_group", __LINE__);
    frame f(qibh, "obj_get_creator_group");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    tbs_fstat_db_t fs{};
    // The flag affects only this read of the stored record. The search for the creation event
    // further down makes its own readability test either way.
    st = no_perm_check ? map_obj_get_fstat_db_no_perm(qibh, dbid, &fs)
                       : map_obj_get_fstat_db(qibh, dbid, &fs);
    // Both identities have to be real. If just one is nobody, the stored pair is dropped as a
    // whole and both come from the creation event, so the two are not mixed.
    if (st == TBS_STATUS_OK && real_identity(fs.owner) && real_identity(fs.group)) {
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        *user = fs.owner;
        *group = fs.group;
        return TBS_STATUS_OK;
    }
    // Past this line the record is either missing or lacks a real identity, and both cases go on
    // to the creation event.
    if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) return f.fail(st, __LINE__);
    std::string user_name, group_name;
    bool found = false;
    if ((st = creator_names(qibh, dbid, &user_name, &group_name, &found)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // Ended before the outputs are written, so user and group stay untouched if this fails.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    // The names are mapped once the transaction has ended.
    *user = found ? identity_of(user_name.c_str(), false) : CREDUTL_SID_NOBODY;
    *group = found ? identity_of(group_name.c_str(), true) : CREDUTL_SID_NOBODY;
    return TBS_STATUS_OK;
}

// ---- Locks --------------------------------------------------------------------------------

tbs_status_t obj_get_lock(qibinfo* qibh, tbs_dbid_t dbid, stg_area area, qib_lock_info_t* lock) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_lock");
    if (lock == nullptr || area == STG_AREA_NULL) return bad_args("obj_get_lock", __LINE__);
    *lock = qib_lock_info_t{};
    frame f(qibh, "obj_get_lock");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_lock_info_t info{};
    std::uint32_t flags = 0;
    const int r = db_obj_get_lock_info(f.dbh(), dbid, &info, &flags);
    // An object without a lock is an ordinary answer with its own status; obj_get_obsolete depends
    // on telling it from a failure.
    if (r == DB_NOT_FOUND) return f.fail(TBS_ST_NOT_FOUND, __LINE__);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    qib_lock_info_t out{};
    out.n = info.n;
    // For the heap this hands the database's array to the caller without a copy, to be released
    // with ob_free_lock_info.
    out.names = info.names;
    // Reduces the bits to 0 or 1: flags of 0x3 give 1, flags of 0x1 give 0.
    out.flag = (flags & lock_obsolete) != 0 ? 1 : 0;
    // With no names there is nothing to copy, so the area is not touched.
    if (area != STG_AREA_HEAP && info.n > 0) {
        // Copies in the caller's area; the database's arrays are freed.
        auto** names = static_cast<char**>(
            stg_alloc(area, static_cast<std::uint32_t>(sizeof(char*) * static_cast<std::size_t>(info.n))));
        bool ok = names != nullptr;
        // Stops at the first copy that fails. A null name becomes an empty string, so null can
        // stand for a failed allocation.
        for (std::int32_t i = 0; ok && i < info.n; ++i)
            ok = (names[i] = stg_area_strdup(area, info.names[i] != nullptr ? info.names[i] : "")) !=
                 nullptr;
        // Freed before ok is tested, so both outcomes release the arrays. out.names points at
        // freed memory until it is replaced below.
        db_free_lock_info(f.dbh(), &info);
        // Copies made before the failure stay in the caller's area and go when that area does.
        if (!ok) return f.fail(TBS_ST_ENOMEM, __LINE__);
        out.names = names;
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        // The caller will not receive the heap arrays, so they are released here; copies in an
        // area are left to it.
        if (area == STG_AREA_HEAP) ob_free_lock_info(qibh, &out);
        return st;
    }
    *lock = out;
    return TBS_STATUS_OK;
}

tbs_status_t obj_get_obsolete(qibinfo* qibh, tbs_dbid_t dbid, int* obsolete) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_obsolete");
    if (obsolete == nullptr) return bad_args("obj_get_obsolete", __LINE__);
    *obsolete = 0;
    frame f(qibh, "obj_get_obsolete");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_lock_info_t lock{};
    // Asked for on the heap so that the names, which are not needed, can be freed straight away.
    st = obj_get_lock(qibh, dbid, STG_AREA_HEAP, &lock);
    if (st == TBS_STATUS_OK) {
        *obsolete = lock.flag ? 1 : 0;
        // The flag has to be read before this call, as the lock's contents are released here.
        ob_free_lock_info(qibh, &lock);
    } else if (st != TBS_ST_NOT_FOUND) {
        // Having no lock falls past this branch and leaves the answer at 0 with success; any other
        // status is a real failure.
        return f.fail(st, __LINE__);
    }
    return f.end(__LINE__);
}

// ---- Node id and flags ----------------------------------------------------------------------

tbs_status_t obj_get_nodeid(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* node) {
    // No database is asked: the node id is the object's own id. For a version this differs from
    // obj_get_fstat_db, which reports the element's id as node.
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_nodeid");
    if (node == nullptr) return bad_args("obj_get_nodeid", __LINE__);
    *node = dbid;
    return TBS_STATUS_OK;
}

tbs_status_t obj_get_flag(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t mask, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_flag");
    if (flag == nullptr) return bad_args("obj_get_flag", __LINE__);
    *flag = 0;
    std::uint32_t flags = 0;
    // A single lookup, so no frame is opened. On failure the caller sees the 0 set above;
    // otherwise one common bit is enough: flags 0x4 with mask 0x6 give 1, and a mask of 0 gives 0.
    if ((st = map_obj_get_flags(qibh, dbid, &flags)) != TBS_STATUS_OK) return st;
    *flag = (flags & mask) != 0 ? 1 : 0;
    return TBS_STATUS_OK;
}

tbs_status_t obj_get_guard_flag(qibinfo* qibh, tbs_dbid_t dbid, int* flag) {
    // The call is noted only for a good handle. A bad one goes on to obj_get_flag, whose own check
    // returns the error.
    if (map_qibh_ok(qibh)) called("obj_get_guard_flag");
    return obj_get_flag(qibh, dbid, OBJ_FLAG_GUARD, flag);
}

tbs_status_t obj_get_msdos_flag(qibinfo* qibh, tbs_dbid_t dbid, int* flag) {
    // Same pattern as obj_get_guard_flag: the handle test here only guards the note, and
    // obj_get_flag checks the arguments.
    if (map_qibh_ok(qibh)) called("obj_get_msdos_flag");
    return obj_get_flag(qibh, dbid, OBJ_FLAG_MSDOS, flag);
}

// Object identity, names and kinds, element and branch, data path and what
// a view sees of an object.
#include "qib/obj.h"

#include <cstring>

#include "db/db_obj.h"
#include "obj_internal.h"
#include "qib/branch.h"
#include "qib/do.h"
#include "qib/elem.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "qib/ver.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

using namespace obj_internal;

namespace {

// The kinds obj_get_name_sil names.
bool named_kind(qib_mtype_t m) {
    // Kinds 19, 21 to 23, 25 and 26 fall in the gaps and get no name. For them obj_get_name_sil
    // answers an empty string and succeeds.
    return m == 12 || (m >= 13 && m <= 18) || m == 20 || m == 24 || (m >= 27 && m <= 44);
}

// A file status read as obj_get_fstat_db does, without a text mode, in a
// nested transaction: its kind.
tbs_status_t fstat_kind(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* kind) {
    tbs_fstat_db_t fs{};
    // On failure the kind is set to 0, so the caller must look at the status before it reads the
    // kind.
    const tbs_status_t st = obj_get_fstat_db(qibh, dbid, TBS_TEXT_MODE_RAW, &fs);
    *kind = st == TBS_STATUS_OK ? fs.kind : 0;
    return st;
}

// Metatype, element and branch through the caches, in the caller's
// transaction.
tbs_status_t elem_of(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype, tbs_dbid_t* elem) {
    *elem = 0;
    // An element is its own element and a version is looked up. Any other metatype succeeds with
    // 0, which callers must read as "has no element"; a branch is not handled here, so
    // obj_get_elem treats it apart.
    if (is_element(mtype)) {
        *elem = dbid;
        return TBS_STATUS_OK;
    }
    if (is_version(mtype)) return map_ver_get_elem(qibh, dbid, elem);
    return TBS_STATUS_OK;
}

}  // namespace

// ---- Existence and kinds -------------------------------------------------------------------

tbs_status_t obj_exists(qibinfo* qibh, tbs_dbid_t dbid, int* exists) {
    // The handle is tested before the call is traced and before any argument is looked at. The
    // other entry points of this file keep the same order.
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_exists");
    if (exists == nullptr) return bad_args("obj_exists", __LINE__);
    *exists = 0;
    frame f(qibh, "obj_exists");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    // Read from the database and not through map_obj_get_mtype, because the missing dbid has to be
    // told apart from a real failure: DB_NO_SUCH_DBID is a valid answer here.
    const int r = db_obj_get_mtype(f.dbh(), dbid, &m);
    if (r != DB_OK && r != DB_NO_SUCH_DBID) return f.fail_db(r, __LINE__);
    // The answer is written only once the transaction has ended well; if the end fails, *exists
    // stays 0.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *exists = r == DB_OK ? 1 : 0;
    return TBS_STATUS_OK;
}

tbs_status_t obj_get_mtypes(qibinfo* qibh, const tbs_dbid_t* dbids, int count,
                            qib_mtype_t* mtypes) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_mtypes");
    // Null arrays are accepted when count is 0, since nothing is then read or written.
    if (count < 0 || (count > 0 && (dbids == nullptr || mtypes == nullptr)))
        return bad_args("obj_get_mtypes", __LINE__);
    // Every entry starts at 0, so one whose lookup fails, or which the walk never reaches, reads
    // as 0 and not as stale memory.
    for (int i = 0; i < count; ++i) mtypes[i] = 0;
    frame f(qibh, "obj_get_mtypes");
    // The walk calls back with one index at a time. False reports that the lookup of this index
    // failed, and mtypes[i] is written only on success.
    return renewing_walk(f, dbids, count, [&](int i) {
        qib_mtype_t m = 0;
        if (map_obj_get_mtype(qibh, dbids[i], &m) != TBS_STATUS_OK) return false;
        mtypes[i] = m;
        return true;
    });
}

tbs_status_t obj_is_slink(qibinfo* qibh, tbs_dbid_t dbid, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_is_slink");
    if (flag == nullptr) return bad_args("obj_is_slink", __LINE__);
    *flag = 0;
    qib_mtype_t m = 0;
    // A single lookup decides, so no frame is opened here. The flag follows from the metatype
    // alone, without a file status, unlike obj_is_file and obj_is_dir.
    if ((st = map_obj_get_mtype(qibh, dbid, &m)) != TBS_STATUS_OK) return st;
    *flag = m == 7 ? 1 : 0;
    return TBS_STATUS_OK;
}

tbs_status_t obj_is_file(qibinfo* qibh, tbs_dbid_t dbid, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_is_file");
    if (flag == nullptr) return bad_args("obj_is_file", __LINE__);
    *flag = 0;
    frame f(qibh, "obj_is_file");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, dbid, &m)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // Only versions and metatype 9 have their file status read. Every other metatype ends well
    // with the flag still 0, and costs no status read.
    if (is_version(m) || m == 9) {
        std::uint32_t kind = 0;
        if ((st = fstat_kind(qibh, dbid, &kind)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
        *flag = kind == OBJ_FSTAT_FILE ? 1 : 0;
    }
    return f.end(__LINE__);
}

tbs_status_t obj_is_dir(qibinfo* qibh, tbs_dbid_t dbid, int* flag) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_is_dir");
    if (flag == nullptr) return bad_args("obj_is_dir", __LINE__);
    *flag = 0;
    frame f(qibh, "obj_is_dir");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, dbid, &m)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // Metatypes 2, 3, 5 and 11 are directories whatever their contents, so they need no file
    // status. For 6, 8 and 9 the metatype does not settle it and the stored kind decides; the rest
    // answer 0.
    if (m == 2 || m == 3 || m == 5 || m == 11) {
        *flag = 1;
    } else if (m == 6 || m == 8 || m == 9) {
        std::uint32_t kind = 0;
        if ((st = fstat_kind(qibh, dbid, &kind)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
        *flag = kind == OBJ_FSTAT_DIR ? 1 : 0;
    }
    return f.end(__LINE__);
}

tbs_status_t obj_find_wkobj(qibinfo* qibh, tbs_dbid_t dbid, int* index) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_find_wkobj");
    if (dbid == 0 || index == nullptr) return bad_args("obj_find_wkobj", __LINE__);
    *index = 0;
    int well_known = 0;
    // The flag is asked first so that an ordinary object leaves with index 0 and success, without
    // the search through the well-known objects.
    if ((st = obj_get_flag(qibh, dbid, OBJ_FLAG_WELL_KNOWN, &well_known)) != TBS_STATUS_OK)
        return st;
    if (!well_known) return TBS_STATUS_OK;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, dbid, &m)) != TBS_STATUS_OK) return st;
    int found = 0;
    // The metatype goes along with the dbid to the search. The result lands in a local first, so a
    // failed search leaves *index at 0.
    if ((st = map_find_wk_obj(qibh, dbid, m, &found)) != TBS_STATUS_OK) return st;
    *index = found;
    return TBS_STATUS_OK;
}

// ---- Names ------------------------------------------------------------------------------

tbs_status_t obj_get_name_ext(qibinfo* qibh, tbs_dbid_t dbid, int size, char* buf) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_name_ext");
    // Size 0 with a null buffer passes this test. What it leads to depends on the metatype, as the
    // branches below show.
    if (size < 0 || (size > 0 && buf == nullptr)) return bad_args("obj_get_name_ext", __LINE__);
    frame f(qibh, "obj_get_name_ext");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, dbid, &m)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // Versions, metatype 9 and branches each have their own writer, which gets the caller's buffer
    // and size unchanged. All branches leave their outcome in st, which is tested once below.
    if (is_version(m)) {
        st = ver_get_idstr(qibh, dbid, size, buf);
    } else if (m == 9) {
        st = do_get_idstr(qibh, dbid, size, buf);
    } else if (m == 11) {
        st = branch_get_pname(qibh, dbid, size, buf);
    } else if (size == 0) {
        // Kinds without such a name yield an empty string, and even that needs one byte for its
        // terminator. Size 0 is therefore logged and refused as too long.
        tbs_log_int_error(OBJ_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL, source,
                          __LINE__, nullptr);
        st = TBS_ST_ENAMETOOLONG;
    } else {
        // Reached only with size of at least 1 and, by the argument test above, a buffer that is
        // not null.
        buf[0] = '\0';
    }
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    return f.end(__LINE__);
}

tbs_status_t obj_get_name_exts(qibinfo* qibh, const tbs_dbid_t* dbids, int count, stg_area area,
                               char** names) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_name_exts");
    if (count < 0 || (count > 0 && (dbids == nullptr || names == nullptr)))
        return bad_args("obj_get_name_exts", __LINE__);
    // All slots are cleared before the walk, so a name that could not be fetched stays null and is
    // distinct from an empty name.
    for (int i = 0; i < count; ++i) names[i] = nullptr;
    frame f(qibh, "obj_get_name_exts");
    return renewing_walk(f, dbids, count, [&](int i) {
        // The name is built on the stack and then duplicated into the caller's area. The strings
        // therefore belong to that area, while the names array stays the caller's.
        char buf[TBS_PNAME_SIZE];
        if (obj_get_name_ext(qibh, dbids[i], sizeof buf, buf) != TBS_STATUS_OK) return false;
        names[i] = stg_area_strdup(area, buf);
        return true;
    });
}

tbs_status_t obj_get_name_sil(qibinfo* qibh, tbs_dbid_t dbid, int size, char* buf) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_name_sil");
    if (size < 0 || (size > 0 && buf == nullptr)) return bad_args("obj_get_name_sil", __LINE__);
    frame f(qibh, "obj_get_name_sil");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    // Emptied up front because several of the successful ways out below write no name at all. With
    // size 0 there is no byte to write, and buf may be null.
    if (size != 0) buf[0] = '\0';
    // Dbid 0 is no error here: the result is the empty name.
    if (dbid == 0) return f.end(__LINE__);
    int exists = 0;
    // Existence is asked separately because a metatype lookup alone would turn a missing object
    // into a failure. This way a vanished dbid gives an empty name and success.
    if ((st = obj_exists(qibh, dbid, &exists)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (!exists) return f.end(__LINE__);
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, dbid, &m)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // Silence covers only missing objects and kinds without a name. When the kind has one and
    // fetching it fails, the call fails too.
    if (named_kind(m) && (st = map_obj_get_name(qibh, dbid, size, buf)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    return f.end(__LINE__);
}

// ---- Element, branch, data path -------------------------------------------------------------

tbs_status_t obj_get_elem(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t* elem) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_elem");
    if (elem == nullptr) return bad_args("obj_get_elem", __LINE__);
    *elem = 0;
    frame f(qibh, "obj_get_elem");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, dbid, &m)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    tbs_dbid_t got = 0;
    // A branch's element is read straight from the database, since elem_of would answer 0 for
    // metatype 11.
    if (m == 11) {
        const int r = db_branch_get_elem(f.dbh(), dbid, &got);
        if (r != DB_OK) return f.fail_db(r, __LINE__);
    } else if ((st = elem_of(qibh, dbid, m, &got)) != TBS_STATUS_OK) {
        return f.fail(st, __LINE__);
    }
    // The element is handed out only after a good end. An object without one succeeds with 0.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *elem = got;
    return TBS_STATUS_OK;
}

tbs_status_t obj_get_branch(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t* branch) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_branch");
    if (branch == nullptr) return bad_args("obj_get_branch", __LINE__);
    *branch = 0;
    frame f(qibh, "obj_get_branch");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, dbid, &m)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    tbs_dbid_t got = 0;
    // A version's branch is looked up and a branch is its own. Other kinds, elements among them,
    // succeed with 0, so the caller must test the result as well as the status.
    if (is_version(m)) {
        if ((st = map_ver_get_branch(qibh, dbid, &got)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
    } else if (m == 11) {
        got = dbid;
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *branch = got;
    return TBS_STATUS_OK;
}

tbs_status_t obj_get_data_pname(qibinfo* qibh, tbs_dbid_t dbid, const tbs_oid_t* oid,
                                tbs_dbid_t elem, int flag, int size, char* buf) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_data_pname");
    if (size < 0 || (size > 0 && buf == nullptr)) return bad_args("obj_get_data_pname", __LINE__);
    qib_mtype_t m = 0;
    if ((st = map_obj_get_mtype(qibh, dbid, &m)) != TBS_STATUS_OK) return st;
    // Only versions make use of oid and elem. The other branch passes on just flag and the buffer,
    // so for those kinds the two arguments have no effect.
    if (is_version(m)) return ver_get_data_pname(qibh, dbid, oid, elem, flag, size, buf);
    if (m == 9 || m == 22 || m == 26) return do_get_data(qibh, dbid, flag, size, buf);
    // Also the answer for an object that exists but whose kind has no data path, so it does not
    // prove the dbid missing.
    return TBS_ST_NOT_FOUND;
}

// ---- What a view sees -----------------------------------------------------------------------

tbs_status_t obj_get_view_info(qibinfo* qibh, tbs_dbid_t dbid, int fix, qib_view_info_h_t view,
                               tbs_text_mode_t mode, tbs_oid_t* oid, qib_mtype_t* mtype,
                               tbs_dbid_t* elem, tbs_fstat_db_t* fstat, int* checked_out) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_view_info");
    // All five outputs are required; a caller not interested in one must still pass room for it,
    // as obj_get_view_info_by_oid does with the oid.
    if (oid == nullptr || mtype == nullptr || elem == nullptr || fstat == nullptr ||
        checked_out == nullptr)
        return bad_args("obj_get_view_info", __LINE__);
    frame f(qibh, "obj_get_view_info");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    // Everything is gathered in locals and copied out after the transaction ends, so on any
    // failure the caller's variables keep their old contents.
    tbs_oid_t o{};
    qib_mtype_t m = 0;
    tbs_dbid_t e = 0;
    tbs_fstat_db_t fs{}, elem_fs{};
    int co = 0;
    // Two file statuses come back: the object's own in fs and the element's in elem_fs. The second
    // is never handed out and serves only the fix step below.
    const int r = db_obj_get_view_info(f.dbh(), dbid, fix, view, &o, &m, &e, &fs, &elem_fs, &co);
    // A missing object ends the transaction normally and is then reported. It does not go through
    // fail, because it is an answer and not a breakdown.
    if (r == DB_NO_SUCH_DBID) {
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        return TBS_ST_NOT_FOUND;
    }
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if (co) {
        // Checked out for the view only when the element's checkout is in
        // that view.
        tbs_uuid_t view_uuid{};
        char host[255];
        char path[1023];
        // Only the uuid is wanted, for the checkout query that follows; host and path are received
        // and dropped.
        if ((st = ob_view_get_info(qibh, view, sizeof host, host, sizeof path, path,
                                   &view_uuid)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        qib_ckout_info_t info{};
        // Asks for a checkout of element e in exactly this view. NOT_FOUND clears the mark the
        // database gave, and any other failure fails the whole call.
        st = elem_get_ckout(qibh, e, &view_uuid, &info);
        if (st == TBS_ST_NOT_FOUND)
            co = 0;
        else if (st != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
    }
    // Without fix, fs goes out as the database gave it and mode is not used. This must come before
    // the end, since its failure still has to fail the transaction.
    if (fix && (st = obj_fix_fstat_db(dbid, m, e, &elem_fs, mode, &fs)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *oid = o;
    *mtype = m;
    *elem = e;
    *fstat = fs;
    *checked_out = co;
    return TBS_STATUS_OK;
}

tbs_status_t obj_get_view_info_by_oid(qibinfo* qibh, const tbs_oid_t* oid, int fix,
                                      qib_view_info_h_t view, tbs_text_mode_t mode,
                                      tbs_dbid_t* dbid, qib_mtype_t* mtype, tbs_dbid_t* elem,
                                      tbs_fstat_db_t* fstat, int* checked_out) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    called("obj_get_view_info_by_oid");
    // Only the two pointers used here are tested. The other outputs are tested by
    // obj_get_view_info, which is reached after the oid has been resolved.
    if (oid == nullptr || dbid == nullptr) return bad_args("obj_get_view_info_by_oid", __LINE__);
    *dbid = 0;
    frame f(qibh, "obj_get_view_info_by_oid");
    if ((st = f.start()) != TBS_STATUS_OK) return st;
    tbs_dbid_t d = 0;
    st = map_obj_oid_to_dbid(qibh, oid, &d);
    if (st == TBS_ST_NOT_FOUND) {
        // An unknown oid is an ordinary answer: the transaction ends well and NOT_FOUND follows,
        // unless the end itself fails, whose status then wins.
        const tbs_status_t ended = f.end(__LINE__);
        return ended != TBS_STATUS_OK ? ended : TBS_ST_NOT_FOUND;
    }
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    *dbid = d;
    // The nested query insists on room for an oid. The caller already has it, so the value is
    // thrown away.
    tbs_oid_t ignored{};
    st = obj_get_view_info(qibh, d, fix, view, mode, &ignored, mtype, elem, fstat, checked_out);
    // NOT_FOUND is let through to a normal end and returned below. By then *dbid is set, so a
    // caller can get NOT_FOUND together with the dbid the oid resolved to.
    if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) return f.fail(st, __LINE__);
    const tbs_status_t ended = f.end(__LINE__);
    return ended != TBS_STATUS_OK ? ended : st;
}

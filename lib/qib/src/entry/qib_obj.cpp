// The public entries on objects, module qib_obj.

#include "qib/qib_obj.h"

#include "entry/qib_entry.h"
#include "tbs/status.h"

// ---- Entries that run their operation as it stands ------------------------------------

tbs_status_t qib_obj_exists(qibinfo* qibh, tbs_dbid_t dbid, int* exists) {
    // The guard is given the handle apart from the call because its transaction check and abort
    // act on that handle. The handle named first must therefore be the one the operation works on.
    return QIB_ENTRY_GUARDED(qibh, obj_exists(qibh, dbid, exists));
}

tbs_status_t qib_obj_oid_to_dbid(qibinfo* qibh, const tbs_oid_t* oid, tbs_dbid_t* dbid) {
    return QIB_ENTRY_GUARDED(qibh, map_obj_oid_to_dbid(qibh, oid, dbid));
}

tbs_status_t qib_obj_get_oid(qibinfo* qibh, tbs_dbid_t dbid, tbs_oid_t* oid) {
    return QIB_ENTRY_GUARDED(qibh, map_obj_get_oid(qibh, dbid, oid));
}

tbs_status_t qib_obj_get_name(qibinfo* qibh, tbs_dbid_t dbid, int size, char* buf) {
    return QIB_ENTRY_GUARDED(qibh, map_obj_get_name(qibh, dbid, size, buf));
}

tbs_status_t qib_obj_get_name_ext(qibinfo* qibh, tbs_dbid_t dbid, int size, char* buf) {
    return QIB_ENTRY_GUARDED(qibh, obj_get_name_ext(qibh, dbid, size, buf));
}

tbs_status_t qib_obj_get_name_exts(qibinfo* qibh, const tbs_dbid_t* dbids, int count, stg_area area,
                                   char** names) {
    // One count describes both arrays, so names needs room for as many pointers as there are
    // dbids. No buffer size is passed, unlike the single-name entries above.
    return QIB_ENTRY_GUARDED(qibh, obj_get_name_exts(qibh, dbids, count, area, names));
}

tbs_status_t qib_obj_get_mtype(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t* mtype) {
    return QIB_ENTRY_GUARDED(qibh, map_obj_get_mtype(qibh, dbid, mtype));
}

tbs_status_t qib_obj_get_mtypes(qibinfo* qibh, const tbs_dbid_t* dbids, int count,
                                qib_mtype_t* mtypes) {
    return QIB_ENTRY_GUARDED(qibh, obj_get_mtypes(qibh, dbids, count, mtypes));
}

tbs_status_t qib_obj_get_type(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t* type) {
    return QIB_ENTRY_GUARDED(qibh, map_obj_get_type(qibh, dbid, type));
}

tbs_status_t qib_obj_get_fstat_db(qibinfo* qibh, tbs_dbid_t dbid, tbs_text_mode_t mode,
                                  tbs_fstat_db_t* fstat) {
    return QIB_ENTRY_GUARDED(qibh, obj_get_fstat_db(qibh, dbid, mode, fstat));
}

tbs_status_t qib_obj_get_stored_fstat_db(qibinfo* qibh, tbs_dbid_t dbid, tbs_fstat_db_t* fstat) {
    return QIB_ENTRY_GUARDED(qibh, obj_get_stored_fstat_db(qibh, dbid, fstat));
}

tbs_status_t qib_obj_get_attr(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t attype, stg_area area,
                              qib_value_t* value) {
    return QIB_ENTRY_GUARDED(qibh, obj_get_attr(qibh, dbid, attype, area, value));
}

tbs_status_t qib_obj_get_view_info(qibinfo* qibh, tbs_dbid_t dbid, int fix, qib_view_info_h_t view,
                                   tbs_text_mode_t mode, tbs_oid_t* oid, qib_mtype_t* mtype,
                                   tbs_dbid_t* elem, tbs_fstat_db_t* fstat, int* checked_out) {
    // Here the dbid is the input and the oid an output. In qib_obj_get_view_info_by_oid the two
    // change places, and the rest of the arguments keep their order.
    return QIB_ENTRY_GUARDED(
        qibh, obj_get_view_info(qibh, dbid, fix, view, mode, oid, mtype, elem, fstat, checked_out));
}

tbs_status_t qib_obj_get_view_info_by_oid(qibinfo* qibh, const tbs_oid_t* oid, int fix,
                                          qib_view_info_h_t view, tbs_text_mode_t mode,
                                          tbs_dbid_t* dbid, qib_mtype_t* mtype, tbs_dbid_t* elem,
                                          tbs_fstat_db_t* fstat, int* checked_out) {
    return QIB_ENTRY_GUARDED(qibh, obj_get_view_info_by_oid(qibh, oid, fix, view, mode, dbid, mtype,
                                                            elem, fstat, checked_out));
}

tbs_status_t qib_obj_get_data_pname(qibinfo* qibh, tbs_dbid_t dbid, const tbs_oid_t* oid,
                                    tbs_dbid_t elem, int flag, int size, char* buf) {
    return QIB_ENTRY_GUARDED(qibh, obj_get_data_pname(qibh, dbid, oid, elem, flag, size, buf));
}

tbs_status_t qib_obj_has_attr(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t attype, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, obj_has_attr(qibh, dbid, attype, flag));
}

tbs_status_t qib_obj_has_attr_value(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t attype,
                                    const qib_value_t* value, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, obj_has_attr_value(qibh, dbid, attype, value, flag));
}

tbs_status_t qib_obj_has_hlink(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype, int direction,
                               int* flag) {
    return QIB_ENTRY_GUARDED(qibh, obj_has_hlink(qibh, dbid, hltype, direction, flag));
}

tbs_status_t qib_obj_find_hlink(qibinfo* qibh, tbs_dbid_t from, qibinfo* to_qibh, tbs_dbid_t to,
                                tbs_dbid_t hltype, qibinfo** hlink_qibh, tbs_dbid_t* hlink) {
    // Two handles take part but the guard covers qibh, the side of the from object; to_qibh is
    // passed as plain data. The link found comes back as a handle and a dbid, and the dbid must be
    // used with that handle.
    return QIB_ENTRY_GUARDED(qibh,
                             obj_find_hlink(qibh, from, to_qibh, to, hltype, hlink_qibh, hlink));
}

tbs_status_t qib_obj_find_wk_hlink(qibinfo* from_qibh, tbs_dbid_t from, qibinfo* to_qibh,
                                   tbs_dbid_t to, qib_wkobj_t index, qibinfo** hlink_qibh,
                                   tbs_dbid_t* hlink) {
    // Guards the from side, as qib_obj_find_hlink does, but picks the link type by a qib_wkobj_t
    // index instead of a type's dbid.
    return QIB_ENTRY_GUARDED(
        from_qibh, obj_find_wk_hlink(from_qibh, from, to_qibh, to, index, hlink_qibh, hlink));
}

tbs_status_t qib_obj_has_trigger(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t trtype, int list_kind,
                                 int* flag) {
    return QIB_ENTRY_GUARDED(qibh, obj_has_trigger(qibh, dbid, trtype, list_kind, flag));
}

tbs_status_t qib_obj_resolve(qibinfo* qibh, qib_mtype_t mtype, const char* name, tbs_dbid_t* dbid) {
    return QIB_ENTRY_GUARDED(qibh, map_obj_resolve_name(qibh, mtype, name, dbid));
}

tbs_status_t qib_obj_next_attrs(qibinfo* qibh, tbs_dbid_t dbid, stg_area area,
                                qib_cursor_h_t* cursor, int max, tbs_dbid_t* attypes,
                                qib_value_t* values, int* count) {
    // attypes and values are filled under one max and one count, so the caller must size both for
    // max entries. The cursor has to be kept between calls for the scan to continue.
    return QIB_ENTRY_GUARDED(qibh,
                             obj_next_attrs(qibh, dbid, area, cursor, max, attypes, values, count));
}

tbs_status_t qib_obj_next_hlinks(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype, int direction,
                                 qib_cursor_h_t* cursor, int max, tbs_dbid_t* arrows, int* count) {
    return QIB_ENTRY_GUARDED(
        qibh, obj_next_hlinks(qibh, dbid, hltype, direction, cursor, max, arrows, count));
}

tbs_status_t qib_obj_next_batch_hlinks(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype,
                                       int direction, int record_bound, qib_cursor_h_t* cursor,
                                       int max, tbs_dbid_t* arrows, int* count) {
    // Takes record_bound as well as max. Both are plain ints separated by the cursor, so check
    // which is which when editing the call.
    return QIB_ENTRY_GUARDED(qibh, obj_next_batch_hlinks(qibh, dbid, hltype, direction,
                                                         record_bound, cursor, max, arrows, count));
}

tbs_status_t qib_obj_next_hlink_objs(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype,
                                     int direction, qib_cursor_h_t* cursor, int max,
                                     qibinfo** qibhs, tbs_dbid_t* dbids, int* not_found,
                                     int* count) {
    // Objects come back as a handle and a dbid in two arrays, because the far end of a link may
    // lie in another qib. Use entry i of dbids with entry i of qibhs, not with the handle passed
    // in.
    return QIB_ENTRY_GUARDED(qibh, obj_next_hlink_objs(qibh, dbid, hltype, direction, cursor, max,
                                                       qibhs, dbids, not_found, count));
}

tbs_status_t qib_obj_next_triggers(qibinfo* qibh, tbs_dbid_t dbid, int list_kind,
                                   qib_cursor_h_t* cursor, int max, tbs_dbid_t* trtypes,
                                   int* count) {
    return QIB_ENTRY_GUARDED(qibh,
                             obj_next_triggers(qibh, dbid, list_kind, cursor, max, trtypes, count));
}

tbs_status_t qib_obj_next_parent_nsdirs(qibinfo* qibh, tbs_dbid_t dbid, int flag,
                                        qib_cursor_h_t* cursor, int max, tbs_dbid_t* dirs,
                                        int* count) {
    // Like the other scans here, it leaves the meaning of an exhausted cursor to the lower
    // function and returns that function's status through the guard.
    return QIB_ENTRY_GUARDED(qibh,
                             obj_next_parent_nsdirs(qibh, dbid, flag, cursor, max, dirs, count));
}

tbs_status_t qib_obj_next_parent_nsdir_vers_byelem(qibinfo* qibh, tbs_dbid_t dbid,
                                                   tbs_dbid_t dir_elem, qib_cursor_h_t* cursor,
                                                   int max, tbs_dbid_t* dir_vers, int* count) {
    return QIB_ENTRY_GUARDED(qibh, obj_next_parent_nsdir_vers_byelem(qibh, dbid, dir_elem, cursor,
                                                                     max, dir_vers, count));
}

tbs_status_t qib_obj_next_evenths(qibinfo* qibh, tbs_dbid_t dbid, int order, qib_cursor_h_t* cursor,
                                  int max, tbs_dbid_t* events, int* count) {
    // Yields the dbids of events and takes no area, whereas qib_obj_next_events fills whole info
    // records and needs an area for them.
    return QIB_ENTRY_GUARDED(qibh, obj_next_evenths(qibh, dbid, order, cursor, max, events, count));
}

tbs_status_t qib_obj_next_events(qibinfo* qibh, tbs_dbid_t dbid, int order, stg_area area,
                                 qib_cursor_h_t* cursor, int max, qib_event_info_t* infos,
                                 int* count) {
    return QIB_ENTRY_GUARDED(qibh,
                             obj_next_events(qibh, dbid, order, area, cursor, max, infos, count));
}

tbs_status_t qib_obj_next_long_events(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype,
                                      std::uint32_t start, std::uint32_t stop, int elem_flag,
                                      qib_cursor_h_t* cursor, int max,
                                      qib_event_long_info_t* events, int* count) {
    // start and stop are both unsigned 32-bit values side by side, so exchanging them would
    // compile without complaint.
    return QIB_ENTRY_GUARDED(qibh, obj_next_long_events(qibh, dbid, mtype, start, stop, elem_flag,
                                                        cursor, max, events, count));
}

tbs_status_t qib_obj_is_file(qibinfo* qibh, tbs_dbid_t dbid, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, obj_is_file(qibh, dbid, flag));
}

tbs_status_t qib_obj_is_dir(qibinfo* qibh, tbs_dbid_t dbid, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, obj_is_dir(qibh, dbid, flag));
}

tbs_status_t qib_obj_is_slink(qibinfo* qibh, tbs_dbid_t dbid, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, obj_is_slink(qibh, dbid, flag));
}

tbs_status_t qib_obj_find_wkobj(qibinfo* qibh, tbs_dbid_t dbid, int* index) {
    return QIB_ENTRY_GUARDED(qibh, obj_find_wkobj(qibh, dbid, index));
}

tbs_status_t qib_obj_get_master(qibinfo* qibh, tbs_dbid_t dbid, int raw, tbs_dbid_t* master) {
    return QIB_ENTRY_GUARDED(qibh, obj_get_master(qibh, dbid, raw, master));
}

tbs_status_t qib_obj_get_guard_flag(qibinfo* qibh, tbs_dbid_t dbid, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, obj_get_guard_flag(qibh, dbid, flag));
}

tbs_status_t qib_obj_get_msdos_flag(qibinfo* qibh, tbs_dbid_t dbid, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, obj_get_msdos_flag(qibh, dbid, flag));
}

tbs_status_t qib_obj_refd_by_trtype(qibinfo* qibh, tbs_dbid_t obj, int* flag) {
    // Calls a function of the type_ family, unlike its neighbours, so obj is meant to be the dbid
    // of a type.
    return QIB_ENTRY_GUARDED(qibh, type_refd_by_trtype(qibh, obj, flag));
}

tbs_status_t qib_obj_get_mod_master(qibinfo* qibh, tbs_dbid_t dbid, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, obj_get_mod_master(qibh, dbid, flag));
}

tbs_status_t qib_obj_get_policy(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t* policy) {
    return QIB_ENTRY_GUARDED(qibh, obj_get_policy(qibh, obj, policy));
}

tbs_status_t qib_obj_get_permission(qibinfo* qibh, tbs_dbid_t obj, std::uint32_t* perms) {
    return QIB_ENTRY_GUARDED(qibh, obj_get_permission(qibh, obj, perms));
}

tbs_status_t qib_obj_oids_to_dbids(qibinfo* qibh, const tbs_oid_t* oids, int count,
                                   tbs_dbid_t* dbids) {
    // The outputs share count with the inputs: dbids must have room for as many entries as oids
    // holds.
    return QIB_ENTRY_GUARDED(qibh, obj_oids_to_dbids(qibh, oids, count, dbids));
}

tbs_status_t qib_obj_get_process_var(qibinfo* qibh, tbs_dbid_t obj, const char* name, stg_area area,
                                     char** value) {
    // The value comes back through a char pointer with no buffer or size from the caller. It is
    // given back with qib_obj_free_process_var on the same handle.
    return QIB_ENTRY_GUARDED(qibh, obj_get_process_var(qibh, obj, name, area, value));
}

tbs_status_t qib_obj_free_process_var(qibinfo* qibh, char* value) {
    return QIB_ENTRY_GUARDED(qibh, obj_free_process_var(qibh, value));
}

tbs_status_t qib_obj_next_process_var(qibinfo* qibh, tbs_dbid_t obj, qib_cursor_h_t* cursor,
                                      stg_area area, char** name, char** value) {
    return QIB_ENTRY_GUARDED(qibh, obj_next_process_var(qibh, obj, cursor, area, name, value));
}

tbs_status_t qib_obj_free_next_process_var(qibinfo* qibh, char* name, char* value) {
    // Takes the name and value together, as qib_obj_next_process_var hands them out. A value from
    // qib_obj_get_process_var goes to the other free entry.
    return QIB_ENTRY_GUARDED(qibh, obj_free_next_process_var(qibh, name, value));
}

tbs_status_t qib_obj_test_process_var(qibinfo* qibh, tbs_dbid_t obj, const char* name,
                                      const char* expected) {
    // There is no output parameter, so the outcome of the comparison reaches the caller in the
    // status alone.
    return QIB_ENTRY_GUARDED(qibh, obj_test_process_var(qibh, obj, name, expected));
}

// ---- Entries with bodies of their own --------------------------------------------------

namespace {

// The metatypes of types that may be local copies of global types.
constexpr qib_mtype_t MTYPE_ELTYPE = 13;
constexpr qib_mtype_t MTYPE_BRTYPE = 14;
constexpr qib_mtype_t MTYPE_ATTYPE = 15;
constexpr qib_mtype_t MTYPE_HLTYPE = 16;
constexpr qib_mtype_t MTYPE_LBTYPE = 20;
// A type's globalness: 2 for a local copy of a global type.
constexpr std::uint32_t GLOBALNESS_LOCAL_COPY = 2;

// Flag-word bits.
constexpr std::uint32_t FLAG_PREDEFINED = 0x1;
constexpr std::uint32_t FLAG_REQMASTER_DENIED_OBJECT = 0x200000;
constexpr std::uint32_t FLAG_REQMASTER_DENIED_INSTANCES = 0x400000;  // on a replica: enabled
// Bits 27 and 28 of the flag word. qib_obj_has_pending_res_ckout reads them one at a time, and
// looks at the second after finding the first set.
constexpr std::uint32_t FLAG_PENDING_RES_CKOUT = 0x8000000;
constexpr std::uint32_t FLAG_PENDING_RES_CKOUT_2 = 0x10000000;

// The values are compared one by one because they do not form a range: 13 to 16 and 20 give true,
// while 17, 18 and 19 give false. A range test from 13 to 20 would let those three through to the
// globalness question in to_global_type.
bool may_be_global_copy(qib_mtype_t mtype) {
    return mtype == MTYPE_ELTYPE || mtype == MTYPE_BRTYPE || mtype == MTYPE_ATTYPE ||
           mtype == MTYPE_HLTYPE || mtype == MTYPE_LBTYPE;
}

// The type questions run as entries of their own inside the caller's.
tbs_status_t type_globalness_entry(qibinfo* qibh, tbs_dbid_t type, std::uint32_t* globalness) {
    // The entry name is written out because __func__ would give the name of this helper, or of the
    // lambda. The frame opened here sits inside the one the public entry has already opened.
    return qib_entry_guarded(qibh, "qib_type_get_globalness", __FILE__, __LINE__,
                             [&] { return type_get_globalness(qibh, type, globalness); });
}
tbs_status_t type_find_gtype_entry(qibinfo* qibh, tbs_dbid_t type, qibinfo** gqibh,
                                   tbs_dbid_t* gtype) {
    // Yields a handle and a dbid together, since the global type may live in a qib other than the
    // one asked.
    return qib_entry_guarded(qibh, "qib_type_find_gtype", __FILE__, __LINE__,
                             [&] { return type_find_gtype(qibh, type, gqibh, gtype); });
}

// Moves (*qibh, *dbid) to the global type when the object is a local copy
// of one and local is 0.
tbs_status_t to_global_type(qibinfo** qibh, tbs_dbid_t* dbid, int local) {
    // A nonzero local means the caller wants the object as it is held here, so the pair is left
    // unchanged and no lookup is made.
    if (local != 0) return TBS_STATUS_OK;
    qib_mtype_t mtype = 0;
    if (const tbs_status_t st = map_obj_get_mtype(*qibh, *dbid, &mtype); st != TBS_STATUS_OK)
        return st;
    // Other objects count as success with no move. The test comes before the globalness question
    // so that the question is put just to the five metatypes listed above.
    if (!may_be_global_copy(mtype)) return TBS_STATUS_OK;
    std::uint32_t globalness = 0;
    if (const tbs_status_t st = type_globalness_entry(*qibh, *dbid, &globalness);
        st != TBS_STATUS_OK)
        return st;
    // Globalness values other than 2 leave the pair alone. A type of metatype 13 with globalness 2
    // goes on to the lookup; the same type with globalness 0 stays where it is.
    if (globalness != GLOBALNESS_LOCAL_COPY) return TBS_STATUS_OK;
    // The answer is taken into locals so that a failed lookup leaves the caller's pair as it was.
    // On success both halves are replaced together, because a dbid from one qib does not name the
    // same object in another.
    qibinfo* gqibh = nullptr;
    tbs_dbid_t gtype = 0;
    if (const tbs_status_t st = type_find_gtype_entry(*qibh, *dbid, &gqibh, &gtype);
        st != TBS_STATUS_OK)
        return st;
    *qibh = gqibh;
    *dbid = gtype;
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t qib_obj_get_owner_group(qibinfo* qibh, tbs_dbid_t dbid, std::int32_t* uid,
                                     std::int32_t* gid) {
    // The block form of the guard takes the address of the handle and allows several steps. Owner
    // and group are read as sids into locals, then converted, so uid and gid are written just when
    // the read succeeded.
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        credutl_sid_t owner{};
        credutl_sid_t group{};
        const tbs_status_t st = obj_get_owner_group(qibh, dbid, &owner, &group);
        if (st != TBS_STATUS_OK) return st;
        *uid = credutl_sid_to_uid(&owner);
        *gid = credutl_sid_to_gid(&group);
        return st;
    });
}

// The frame's handle is the one the call ends on: after a move to the
// administrative qib, its transaction check and abort act there.
tbs_status_t qib_obj_get_lock(qibinfo* qibh, tbs_dbid_t dbid, int local, stg_area area,
                              qib_lock_info_t* lock) {
    // qibh and dbid are this function's own copies, so a move to the global type does not change
    // the caller's handle. With local 0 and a local copy of a global type, the lock is read from
    // the global type; with local 1 it is read from the copy.
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        if (const tbs_status_t st = to_global_type(&qibh, &dbid, local); st != TBS_STATUS_OK)
            return st;
        return obj_get_lock(qibh, dbid, area, lock);
    });
}

tbs_status_t qib_obj_get_obsolete(qibinfo* qibh, tbs_dbid_t dbid, int local, int* obsolete) {
    // Follows the same two steps as qib_obj_get_lock. The guard gets the address of qibh, not its
    // value, because to_global_type may replace the handle before the obsolete state is read.
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        if (const tbs_status_t st = to_global_type(&qibh, &dbid, local); st != TBS_STATUS_OK)
            return st;
        return obj_get_obsolete(qibh, dbid, obsolete);
    });
}

tbs_status_t qib_obj_get_nodeid(qibinfo*, tbs_dbid_t dbid, std::uint32_t* node) {
    // The node id is the dbid itself, so the handle is unused and the call is traced without a
    // guard. Nothing checks that the object exists: a dbid of 0 gives node 0 and an OK status.
    qib_entry_trace_call(__func__);
    *node = dbid;
    return TBS_STATUS_OK;
}

tbs_status_t qib_obj_next_hlink_objs_always_true(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype,
                                                 int direction, qib_cursor_h_t* cursor, int max,
                                                 qibinfo** qibhs, tbs_dbid_t* dbids, int* not_found,
                                                 int* count) {
    // Goes to the general form of the linked-object scan with 1 and 0 as fixed arguments after the
    // direction. The results are read as in qib_obj_next_hlink_objs, pairing qibhs and dbids by
    // index.
    return QIB_ENTRY_GUARDED(qibh,
                             obj_next_hlink_objs_genl(qibh, dbid, hltype, direction, 1, 0, cursor,
                                                      max, qibhs, dbids, not_found, count));
}

tbs_status_t qib_obj_find_event(qibinfo* qibh, tbs_dbid_t dbid, qib_evkind_t kind, stg_area area,
                                qib_event_info_t* info) {
    // obj_find_event can answer with an event's dbid or with an info record. Null is passed for
    // the dbid here; qib_obj_find_eventh makes the opposite choice.
    return QIB_ENTRY_GUARDED(qibh, obj_find_event(qibh, dbid, kind, area, nullptr, info));
}

tbs_status_t qib_obj_find_md_event(qibinfo* qibh, tbs_dbid_t dbid, qib_op_t op, tbs_dbid_t rel,
                                   stg_area area, qib_event_info_t* info) {
    // Narrows the search by operation and by rel instead of by event kind, and also passes null in
    // the place before info.
    return QIB_ENTRY_GUARDED(qibh, obj_find_md_event(qibh, dbid, op, rel, area, nullptr, info));
}

tbs_status_t qib_obj_find_eventh(qibinfo* qibh, tbs_dbid_t dbid, qib_evkind_t kind,
                                 tbs_dbid_t* event) {
    // Asks for the event's dbid and passes null for info. The area is given as 0, so callers of
    // this entry have no say in it.
    return QIB_ENTRY_GUARDED(qibh, obj_find_event(qibh, dbid, kind, 0, event, nullptr));
}

tbs_status_t qib_obj_is_predefined(qibinfo* qibh, tbs_dbid_t dbid, int* yes) {
    // The flag entries from here on share obj_get_flag and differ in the mask they pass, so a new
    // one needs a mask constant and no lookup code.
    return QIB_ENTRY_GUARDED(qibh, obj_get_flag(qibh, dbid, FLAG_PREDEFINED, yes));
}

tbs_status_t qib_obj_reqmaster_is_denied_instances(qibinfo* qibh, tbs_dbid_t dbid, int* yes) {
    // Tests 0x400000, the same bit that qib_obj_reqmaster_is_enabled_replica reads.
    return QIB_ENTRY_GUARDED(qibh, obj_get_flag(qibh, dbid, FLAG_REQMASTER_DENIED_INSTANCES, yes));
}

tbs_status_t qib_obj_reqmaster_is_denied_object(qibinfo* qibh, tbs_dbid_t dbid, int* yes) {
    // Tests 0x200000, one bit below the mask for instances, so an object can have either flag
    // without the other.
    return QIB_ENTRY_GUARDED(qibh, obj_get_flag(qibh, dbid, FLAG_REQMASTER_DENIED_OBJECT, yes));
}

tbs_status_t qib_obj_reqmaster_is_enabled_replica(qibinfo* qibh, tbs_dbid_t dbid, int* yes) {
    // On a replica the shared bit means enabled, the reverse of its sense on other objects. The
    // kind of dbid is not checked here, so the caller must pass a replica for the answer to read
    // that way.
    return QIB_ENTRY_GUARDED(qibh, obj_get_flag(qibh, dbid, FLAG_REQMASTER_DENIED_INSTANCES, yes));
}

tbs_status_t qib_obj_has_pending_res_ckout(qibinfo* qibh, tbs_dbid_t dbid, int* pending,
                                           int* second) {
    // second is cleared first, so it has a defined value when the first lookup fails or finds
    // nothing pending. Flags 0x18000000 have both bits set and lead to both lookups; with
    // 0x10000000 alone the first bit is clear, so the call returns early and second stays 0.
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        *second = 0;
        const tbs_status_t st = obj_get_flag(qibh, dbid, FLAG_PENDING_RES_CKOUT, pending);
        if (st != TBS_STATUS_OK || *pending != 1) return st;
        return obj_get_flag(qibh, dbid, FLAG_PENDING_RES_CKOUT_2, second);
    });
}

tbs_status_t qib_obj_is_readable(qibinfo* qibh, tbs_dbid_t dbid, int* yes) {
    // yes is cleared before the metatype lookup, so a failure there leaves the answer at not
    // readable. The metatype is fetched here because obj_is_readable takes it as an argument.
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        *yes = 0;
        qib_mtype_t mtype = 0;
        if (const tbs_status_t st = map_obj_get_mtype(qibh, dbid, &mtype); st != TBS_STATUS_OK)
            return st;
        return obj_is_readable(qibh, dbid, mtype, yes);
    });
}

tbs_status_t qib_obj_get_rolemap(qibinfo* qibh, tbs_dbid_t dbid, int check_mode, int use_default,
                                 tbs_dbid_t* rolemap) {
    // The argument after dbid is fixed at 0, while check_mode and use_default are the caller's to
    // set.
    return QIB_ENTRY_GUARDED(qibh,
                             obj_get_rolemap(qibh, dbid, 0, check_mode, use_default, rolemap));
}

tbs_status_t qib_obj_get_rolemap_oid(qibinfo* qibh, tbs_dbid_t dbid, int check_mode,
                                     tbs_oid_t* oid) {
    // Finds the rolemap as a dbid first and then asks for its oid on the same handle. use_default
    // is fixed at 1 here, unlike in qib_obj_get_rolemap. If the first step fails, its status is
    // returned and oid is not touched.
    return QIB_ENTRY_GUARDED_IN(&qibh, {
        tbs_dbid_t rolemap = 0;
        if (const tbs_status_t st = obj_get_rolemap(qibh, dbid, 0, check_mode, 1, &rolemap);
            st != TBS_STATUS_OK)
            return st;
        return map_obj_get_oid(qibh, rolemap, oid);
    });
}

// ---- Mastership and requests for it -------------------------------------------------------

tbs_status_t qib_obj_has_local_mastership(qibinfo* qibh, tbs_dbid_t obj, int* flag) {
    return QIB_ENTRY_GUARDED(qibh, obj_has_local_mastership(qibh, obj, flag));
}

tbs_status_t qib_obj_chk_req_master(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t replica) {
    // The verdict is the status itself, as there is no output parameter. Callers that need details
    // use qib_obj_chk_req_master_genl.
    return QIB_ENTRY_GUARDED(qibh, obj_chk_req_master(qibh, obj, replica));
}

tbs_status_t qib_obj_chk_req_master_genl(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t replica,
                                         int report, qib_reqmaster_report_t* rec) {
    // Adds a report switch and a record to the arguments of qib_obj_chk_req_master; the status is
    // still returned through the guard.
    return QIB_ENTRY_GUARDED(qibh, obj_chk_req_master_genl(qibh, obj, replica, report, rec));
}

tbs_status_t qib_obj_reqmaster_is_denied(qibinfo* qibh, tbs_dbid_t obj, int* denied) {
    // Leaves the decision to obj_reqmaster_is_denied, where the entries for the object and its
    // instances each read one flag bit.
    return QIB_ENTRY_GUARDED(qibh, obj_reqmaster_is_denied(qibh, obj, denied));
}

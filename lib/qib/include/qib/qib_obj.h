// The public entries on objects: existence, identity and names, types,
// file status, owner, locks, attributes, hyperlinks, triggers, parent
// directories, events, mastership, readability, role maps, policies and
// permissions of one object (or a list) by its database id.  Each runs one
// operation of the repository layer in the entry frame (see qib_ob.h).
#pragma once

#include <cstdint>

#include "ks/credutl_cred.h"
#include "ks/credutl_sid.h"
#include "ks/stg.h"
#include "qib/handle.h"
#include "qib/map_cache.h"
#include "qib/obj.h"
#include "qib/obj_access.h"
#include "qib/obj_hlink.h"
#include "qib/obj_master.h"
#include "qib/obj_reqmaster.h"
#include "qib/type.h"
#include "tbs/types.h"

// The calls share one shape: the handle comes first, the answers go out through pointers, and the
// returned tbs_status_t tells whether the call itself worked, so a flag means something only after
// a good status. A few calls have no answer pointer and speak through the status alone, such as
// the process-variable test and the permission checks. Listings take a cursor that the caller
// keeps between calls and passes back by address to go on. Calls that produce data of unknown
// length take a storage area or have a free call of their own.
tbs_status_t qib_obj_exists(qibinfo* qibh, tbs_dbid_t dbid, int* exists);
tbs_status_t qib_obj_oid_to_dbid(qibinfo* qibh, const tbs_oid_t* oid, tbs_dbid_t* dbid);
tbs_status_t qib_obj_get_oid(qibinfo* qibh, tbs_dbid_t dbid, tbs_oid_t* oid);
tbs_status_t qib_obj_get_name(qibinfo* qibh, tbs_dbid_t dbid, int size, char* buf);
tbs_status_t qib_obj_get_name_ext(qibinfo* qibh, tbs_dbid_t dbid, int size, char* buf);
// Unlike the single-object forms, this takes no buffer size: names is an array of pointers with a
// slot per dbid, and the strings belong to the area, not to buffers of the caller.
tbs_status_t qib_obj_get_name_exts(qibinfo* qibh, const tbs_dbid_t* dbids, int count, stg_area area,
                                   char** names);
tbs_status_t qib_obj_get_mtype(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t* mtype);
// The two arrays run in parallel under one count: with count 3 the caller supplies dbids[0..2] and
// room for mtypes[0..2].
tbs_status_t qib_obj_get_mtypes(qibinfo* qibh, const tbs_dbid_t* dbids, int count,
                                qib_mtype_t* mtypes);
tbs_status_t qib_obj_get_type(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t* type);
tbs_status_t qib_obj_get_fstat_db(qibinfo* qibh, tbs_dbid_t dbid, tbs_text_mode_t mode,
                                  tbs_fstat_db_t* fstat);
// No text mode is passed here, so the answer cannot vary with one as that of qib_obj_get_fstat_db
// can.
tbs_status_t qib_obj_get_stored_fstat_db(qibinfo* qibh, tbs_dbid_t dbid, tbs_fstat_db_t* fstat);
tbs_status_t qib_obj_get_attr(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t attype, stg_area area,
                              qib_value_t* value);
// Gathers in one call what would otherwise take separate calls for the oid, meta-type and file
// status. The oid and elem it gives are also what qib_obj_get_data_pname wants as input.
tbs_status_t qib_obj_get_view_info(qibinfo* qibh, tbs_dbid_t dbid, int fix, qib_view_info_h_t view,
                                   tbs_text_mode_t mode, tbs_oid_t* oid, qib_mtype_t* mtype,
                                   tbs_dbid_t* elem, tbs_fstat_db_t* fstat, int* checked_out);
// The mirror of qib_obj_get_view_info: here the oid is the input and the dbid an answer, while the
// remaining parameters are the same.
tbs_status_t qib_obj_get_view_info_by_oid(qibinfo* qibh, const tbs_oid_t* oid, int fix,
                                          qib_view_info_h_t view, tbs_text_mode_t mode,
                                          tbs_dbid_t* dbid, qib_mtype_t* mtype, tbs_dbid_t* elem,
                                          tbs_fstat_db_t* fstat, int* checked_out);
// The dbid, oid and elem are all inputs, so the caller must have them beforehand; the view-info
// calls above provide them.
tbs_status_t qib_obj_get_data_pname(qibinfo* qibh, tbs_dbid_t dbid, const tbs_oid_t* oid,
                                    tbs_dbid_t elem, int flag, int size, char* buf);
tbs_status_t qib_obj_has_attr(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t attype, int* flag);
// The object and the attribute type are both plain tbs_dbid_t, so exchanging them still compiles;
// the object comes first.
tbs_status_t qib_obj_has_attr_value(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t attype,
                                    const qib_value_t* value, int* flag);
tbs_status_t qib_obj_has_hlink(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype, int direction,
                               int* flag);
// The two ends may be named through different handles, and the hyperlink comes back with a handle
// of its own. Use *hlink together with *hlink_qibh, not with whichever end's handle is at hand.
tbs_status_t qib_obj_find_hlink(qibinfo* qibh, tbs_dbid_t from, qibinfo* to_qibh, tbs_dbid_t to,
                                tbs_dbid_t hltype, qibinfo** hlink_qibh, tbs_dbid_t* hlink);
// As qib_obj_find_hlink, but the type is picked by a qib_wkobj_t index, so the caller needs no
// dbid for it.
tbs_status_t qib_obj_find_wk_hlink(qibinfo* from_qibh, tbs_dbid_t from, qibinfo* to_qibh,
                                   tbs_dbid_t to, qib_wkobj_t index, qibinfo** hlink_qibh,
                                   tbs_dbid_t* hlink);
tbs_status_t qib_obj_has_trigger(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t trtype, int list_kind,
                                 int* flag);
tbs_status_t qib_obj_resolve(qibinfo* qibh, qib_mtype_t mtype, const char* name, tbs_dbid_t* dbid);
// max is the room in both attypes and values, and count tells how much of it was filled: with max
// 16 and a count of 5, entries 0 to 4 of the two arrays belong together and the rest must not be
// read.
tbs_status_t qib_obj_next_attrs(qibinfo* qibh, tbs_dbid_t dbid, stg_area area,
                                qib_cursor_h_t* cursor, int max, tbs_dbid_t* attypes,
                                qib_value_t* values, int* count);
tbs_status_t qib_obj_next_hlinks(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype, int direction,
                                 qib_cursor_h_t* cursor, int max, tbs_dbid_t* arrows, int* count);
// record_bound is a second limit beside max; max alone describes the size of the arrows array.
tbs_status_t qib_obj_next_batch_hlinks(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype,
                                       int direction, int record_bound, qib_cursor_h_t* cursor,
                                       int max, tbs_dbid_t* arrows, int* count);
// Gives the objects rather than the hyperlinks that qib_obj_next_hlinks gives. qibhs and dbids are
// parallel, because an object may have to be reached through a handle other than qibh.
tbs_status_t qib_obj_next_hlink_objs(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype,
                                     int direction, qib_cursor_h_t* cursor, int max,
                                     qibinfo** qibhs, tbs_dbid_t* dbids, int* not_found,
                                     int* count);
tbs_status_t qib_obj_next_triggers(qibinfo* qibh, tbs_dbid_t dbid, int list_kind,
                                   qib_cursor_h_t* cursor, int max, tbs_dbid_t* trtypes,
                                   int* count);
tbs_status_t qib_obj_next_parent_nsdirs(qibinfo* qibh, tbs_dbid_t dbid, int flag,
                                        qib_cursor_h_t* cursor, int max, tbs_dbid_t* dirs,
                                        int* count);
tbs_status_t qib_obj_next_parent_nsdir_vers_byelem(qibinfo* qibh, tbs_dbid_t dbid,
                                                   tbs_dbid_t dir_elem, qib_cursor_h_t* cursor,
                                                   int max, tbs_dbid_t* dir_vers, int* count);
tbs_status_t qib_obj_next_evenths(qibinfo* qibh, tbs_dbid_t dbid, int order, qib_cursor_h_t* cursor,
                                  int max, tbs_dbid_t* events, int* count);
// Fills whole event records, hence the area; qib_obj_next_evenths gives just the dbids of the
// events and needs none.
tbs_status_t qib_obj_next_events(qibinfo* qibh, tbs_dbid_t dbid, int order, stg_area area,
                                 qib_cursor_h_t* cursor, int max, qib_event_info_t* infos,
                                 int* count);
tbs_status_t qib_obj_next_long_events(qibinfo* qibh, tbs_dbid_t dbid, qib_mtype_t mtype,
                                      std::uint32_t start, std::uint32_t stop, int elem_flag,
                                      qib_cursor_h_t* cursor, int max,
                                      qib_event_long_info_t* events, int* count);
tbs_status_t qib_obj_is_file(qibinfo* qibh, tbs_dbid_t dbid, int* flag);
tbs_status_t qib_obj_is_dir(qibinfo* qibh, tbs_dbid_t dbid, int* flag);
tbs_status_t qib_obj_is_slink(qibinfo* qibh, tbs_dbid_t dbid, int* flag);
tbs_status_t qib_obj_find_wkobj(qibinfo* qibh, tbs_dbid_t dbid, int* index);
tbs_status_t qib_obj_get_master(qibinfo* qibh, tbs_dbid_t dbid, int raw, tbs_dbid_t* master);
tbs_status_t qib_obj_get_guard_flag(qibinfo* qibh, tbs_dbid_t dbid, int* flag);
tbs_status_t qib_obj_get_msdos_flag(qibinfo* qibh, tbs_dbid_t dbid, int* flag);
tbs_status_t qib_obj_refd_by_trtype(qibinfo* qibh, tbs_dbid_t obj, int* flag);
tbs_status_t qib_obj_get_mod_master(qibinfo* qibh, tbs_dbid_t dbid, int* flag);
// The dbid given here is the kind that qib_policy_get_info takes to read the policy's contents.
tbs_status_t qib_obj_get_policy(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t* policy);
tbs_status_t qib_obj_get_permission(qibinfo* qibh, tbs_dbid_t obj, std::uint32_t* perms);
// The batch form of qib_obj_oid_to_dbid; dbids needs room for count entries, in the order of oids.
tbs_status_t qib_obj_oids_to_dbids(qibinfo* qibh, const tbs_oid_t* oids, int count,
                                   tbs_dbid_t* dbids);
// The value is handed back as a pointer and is released with qib_obj_free_process_var.
tbs_status_t qib_obj_get_process_var(qibinfo* qibh, tbs_dbid_t obj, const char* name,
                                     stg_area area, char** value);
tbs_status_t qib_obj_free_process_var(qibinfo* qibh, char* value);
// Steps one name and value at a time, so there is no max or count, and the end of the list can
// show only in the status or the outputs. Release the pair with qib_obj_free_next_process_var,
// which takes both strings.
tbs_status_t qib_obj_next_process_var(qibinfo* qibh, tbs_dbid_t obj, qib_cursor_h_t* cursor,
                                      stg_area area, char** name, char** value);
tbs_status_t qib_obj_free_next_process_var(qibinfo* qibh, char* name, char* value);
// Has no output parameter: the result of the comparison with expected is the status itself, so a
// nonzero status here need not mean a broken call.
tbs_status_t qib_obj_test_process_var(qibinfo* qibh, tbs_dbid_t obj, const char* name,
                                      const char* expected);

// Entries with bodies of their own.
// Owner and group as numeric ids (-2 for an identifier outside UNIX's).
tbs_status_t qib_obj_get_owner_group(qibinfo* qibh, tbs_dbid_t dbid, std::int32_t* uid,
                                     std::int32_t* gid);
// With local 0, a local copy of a global type answers with the global
// type's state in the administrative qib.
tbs_status_t qib_obj_get_lock(qibinfo* qibh, tbs_dbid_t dbid, int local, stg_area area,
                              qib_lock_info_t* lock);
// Answers a bare flag, so it needs no area, unlike qib_obj_get_lock, which fills a record.
tbs_status_t qib_obj_get_obsolete(qibinfo* qibh, tbs_dbid_t dbid, int local, int* obsolete);
// The dbid is the node id; the handle is not looked at.
tbs_status_t qib_obj_get_nodeid(qibinfo* qibh, tbs_dbid_t dbid, std::uint32_t* node);
// Has the same parameters in the same order as qib_obj_next_hlink_objs, so a caller can change
// between the two without touching its arguments.
tbs_status_t qib_obj_next_hlink_objs_always_true(qibinfo* qibh, tbs_dbid_t dbid, tbs_dbid_t hltype,
                                                 int direction, qib_cursor_h_t* cursor, int max,
                                                 qibinfo** qibhs, tbs_dbid_t* dbids, int* not_found,
                                                 int* count);
tbs_status_t qib_obj_find_event(qibinfo* qibh, tbs_dbid_t dbid, qib_evkind_t kind, stg_area area,
                                qib_event_info_t* info);
tbs_status_t qib_obj_find_md_event(qibinfo* qibh, tbs_dbid_t dbid, qib_op_t op, tbs_dbid_t rel,
                                   stg_area area, qib_event_info_t* info);
// Gives the event's dbid alone; qib_obj_find_event takes the same kind but fills the full record,
// and so needs an area.
tbs_status_t qib_obj_find_eventh(qibinfo* qibh, tbs_dbid_t dbid, qib_evkind_t kind,
                                 tbs_dbid_t* event);
// Flag-word questions: the answer is 1 or 0.
tbs_status_t qib_obj_is_predefined(qibinfo* qibh, tbs_dbid_t dbid, int* yes);
tbs_status_t qib_obj_reqmaster_is_denied_instances(qibinfo* qibh, tbs_dbid_t dbid, int* yes);
tbs_status_t qib_obj_reqmaster_is_denied_object(qibinfo* qibh, tbs_dbid_t dbid, int* yes);
tbs_status_t qib_obj_reqmaster_is_enabled_replica(qibinfo* qibh, tbs_dbid_t dbid, int* yes);
tbs_status_t qib_obj_has_pending_res_ckout(qibinfo* qibh, tbs_dbid_t dbid, int* pending,
                                           int* second);
tbs_status_t qib_obj_is_readable(qibinfo* qibh, tbs_dbid_t dbid, int* yes);
// check_mode and use_default are neighbouring ints, so the compiler will not notice them
// exchanged.
tbs_status_t qib_obj_get_rolemap(qibinfo* qibh, tbs_dbid_t dbid, int check_mode, int use_default,
                                 tbs_dbid_t* rolemap);
// Answers with an oid in place of a dbid, and offers no use_default choice.
tbs_status_t qib_obj_get_rolemap_oid(qibinfo* qibh, tbs_dbid_t dbid, int check_mode,
                                     tbs_oid_t* oid);
// Mastership and requests for it (qib/obj_reqmaster.h).
tbs_status_t qib_obj_has_local_mastership(qibinfo* qibh, tbs_dbid_t obj, int* flag);
tbs_status_t qib_obj_chk_req_master(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t replica);
// Adds to qib_obj_chk_req_master a report switch and a record to hold the report. In both, obj
// comes before replica, and the shared type tbs_dbid_t hides a mix-up.
tbs_status_t qib_obj_chk_req_master_genl(qibinfo* qibh, tbs_dbid_t obj, tbs_dbid_t replica,
                                         int report, qib_reqmaster_report_t* rec);
tbs_status_t qib_obj_reqmaster_is_denied(qibinfo* qibh, tbs_dbid_t obj, int* denied);
// Whether the caller may act on one of the change-management objects
// (acc_check_sum_permission).
tbs_status_t qib_obj_jov_check_permission(qibinfo* qibh, int count, const tbs_dbid_t* objs);

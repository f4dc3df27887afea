// The object database: public calls on objects, version trees, file status,
// containers, types and labels.
//
// Every call takes the database handle first and answers a result of
// db/db.h (0 unless noted; 1 after a reported failure; 8 when a dbid given
// as input does not exist).  Classes: the update calls need an update
// transaction on lock area 1; the read calls open a read transaction when
// none is open and leave it open for the caller to end; the _quick calls
// answer 1 inside a transaction and otherwise run in one of their own.
//
// Scans (the _next_ calls) take a cursor token (0 starts a scan; 0 comes
// back when it ended), a batch size (below 1: no entries, the token kept),
// an output array of at least that many entries and the count returned.
// A call may return fewer entries than the batch, even none, while the
// token stays nonzero.  List calls set their count to 0 first; a negative
// list length counts as 0.  Texts are copied into the caller's buffer cut
// to size - 1 characters and terminated; a size below 1 is refused
// (result 1, nothing written).
//
// Metatypes: on a schema-80 database an object created as 28 takes the
// change-management kind its type's well-known index names (35..40, 42) and
// 33 becomes 41; the reads give the split kinds back as 28 and 33 unless the
// qib's and the client's feature levels are both 7 or more; a lookup by name
// for 28 or 33 also finds the split kinds.
#pragma once

#include <cstdint>

#include "db/db.h"
#include "db/db_limits.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

// ---- Metatypes: what each object of a qib is ---------------------------------------------
inline constexpr qib_mtype_t QIB_MTYPE_QIB = 1;
inline constexpr qib_mtype_t QIB_MTYPE_DIR_ELEM = 2;
inline constexpr qib_mtype_t QIB_MTYPE_DIR_VERSION = 3;
inline constexpr qib_mtype_t QIB_MTYPE_FILE_ELEM = 5;
inline constexpr qib_mtype_t QIB_MTYPE_DO_VERSION = 6;
inline constexpr qib_mtype_t QIB_MTYPE_VERSION = 8;
inline constexpr qib_mtype_t QIB_MTYPE_DERIVED_OBJ = 9;
inline constexpr qib_mtype_t QIB_MTYPE_HLINK = 10;
inline constexpr qib_mtype_t QIB_MTYPE_BRANCH = 11;
inline constexpr qib_mtype_t QIB_MTYPE_POOL = 12;
inline constexpr qib_mtype_t QIB_MTYPE_ATTR_TYPE = 15;
inline constexpr qib_mtype_t QIB_MTYPE_HLINK_TYPE = 16;
inline constexpr qib_mtype_t QIB_MTYPE_TRIGGER_TYPE = 17;
inline constexpr qib_mtype_t QIB_MTYPE_REPLICA_TYPE = 18;
inline constexpr qib_mtype_t QIB_MTYPE_VIEW_PRIVATE = 19;
inline constexpr qib_mtype_t QIB_MTYPE_REPLICA = 24;
inline constexpr qib_mtype_t QIB_MTYPE_VIEW_DB = 25;
inline constexpr qib_mtype_t QIB_MTYPE_ACTIVITY_TYPE = 27;
inline constexpr qib_mtype_t QIB_MTYPE_CG_ACTIVITY = 28;
inline constexpr qib_mtype_t QIB_MTYPE_STATE = 30;
inline constexpr qib_mtype_t QIB_MTYPE_ROLE = 31;
inline constexpr qib_mtype_t QIB_MTYPE_USER = 32;
inline constexpr qib_mtype_t QIB_MTYPE_CHECKPOINT = 33;
inline constexpr qib_mtype_t QIB_MTYPE_DOMAIN = 34;
inline constexpr qib_mtype_t QIB_MTYPE_JOV_COMPONENT = 35;
inline constexpr qib_mtype_t QIB_MTYPE_JOV_FOLDER = 36;
inline constexpr qib_mtype_t QIB_MTYPE_JOV_PROJECT = 37;
inline constexpr qib_mtype_t QIB_MTYPE_JOV_ACTIVITY = 38;
inline constexpr qib_mtype_t QIB_MTYPE_JOV_STREAM = 39;
inline constexpr qib_mtype_t QIB_MTYPE_JOV_TIMELINE = 40;
inline constexpr qib_mtype_t QIB_MTYPE_JOV_BASELINE = 41;
inline constexpr qib_mtype_t QIB_MTYPE_JOV_LEGACY_OBJ = 42;
inline constexpr qib_mtype_t QIB_MTYPE_POLICY = 43;
inline constexpr qib_mtype_t QIB_MTYPE_ROLEMAP = 44;
inline constexpr qib_mtype_t QIB_MTYPE_MAX = 44;

// ---- Objects ---------------------------------------------------------------------------------
// The texts a dump writes into fields of a fixed width are refused (result
// 1, nothing written) past those widths (db/db_limits.h): object names
// past DB_DUMP_NAME_MAX, container paths and type-manager names past
// DB_DUMP_TEXT_MAX.
//
// name may be empty; fstat may be null (no file status stored).
int db_obj_create(db_handle* h, const tbs_oid_t* oid, qib_mtype_t mtype, const char* name,
                  tbs_dbid_t type, tbs_dbid_t master, const tbs_fstat_db_t* fstat,
                  tbs_dbid_t* dbid);
// 15 when a state, role, user or domain is still referenced (nothing
// deleted); 12 as db_obj_set_name for a mod-master locked checkpoint.
int db_obj_delete(db_handle* h, tbs_dbid_t dbid);
// 12 when the rename of a mod-master locked checkpoint is refused: message
// 89, the transaction is aborted and the name stays.
int db_obj_set_name(db_handle* h, tbs_dbid_t dbid, const char* name);
int db_obj_set_type(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t type);
int db_type_next_objs(db_handle* h, tbs_dbid_t type, std::uint32_t* token, int batch,
                      tbs_dbid_t* dbids, int* count);
int db_obj_set_oid(db_handle* h, tbs_dbid_t dbid, const tbs_oid_t* oid);
// 2 and *dbid 0 when no object has the oid.
int db_obj_oid_to_dbid(db_handle* h, const tbs_oid_t* oid, tbs_dbid_t* dbid);
// *count becomes n; an unknown oid's entry is 0.
int db_obj_oids_to_dbids(db_handle* h, const tbs_oid_t* oids, int n, tbs_dbid_t* dbids, int* count);
// 2 and *dbid 0 (nothing else written) when no object has the oid.
int db_obj_oid_get_info(db_handle* h, const tbs_oid_t* oid, tbs_dbid_t* dbid, std::uint32_t* info,
                        qib_mtype_t* mtype, tbs_dbid_t* type);
int db_obj_get_oid(db_handle* h, tbs_dbid_t dbid, tbs_oid_t* oid);
// 2 and *dbid 0 when not found.
int db_obj_resolve_name(db_handle* h, qib_mtype_t mtype, const char* name, tbs_dbid_t* dbid);
// 1 when the name was cut to size - 1 characters (the buffer holds it).
int db_obj_get_name(db_handle* h, tbs_dbid_t dbid, int size, char* buffer);
int db_obj_get_name_quick(db_handle* h, tbs_dbid_t dbid, int size, char* buffer);
int db_obj_get_mtype(db_handle* h, tbs_dbid_t dbid, qib_mtype_t* mtype);
int db_obj_set_mtype(db_handle* h, tbs_dbid_t dbid, qib_mtype_t mtype);
int db_obj_get_type(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t* type);
// 12 (nothing written) when the word enables modification by mastership on
// the qib object while this replica's object allows neither.
int db_obj_set_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t info);
int db_obj_get_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t* info, qib_mtype_t* mtype,
                    tbs_dbid_t* type, tbs_oid_t* oid);
int db_obj_get_info_quick(db_handle* h, tbs_dbid_t dbid, std::uint32_t* info, qib_mtype_t* mtype,
                          tbs_dbid_t* type, tbs_oid_t* oid);
int db_obj_set_master(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t master);
int db_obj_get_master(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t* master);

// ---- Elements, branches and versions -------------------------------------------------------------
int db_ver_sprout_branch(db_handle* h, tbs_dbid_t version, tbs_dbid_t branch);
int db_elem_sprout_main_branch(db_handle* h, tbs_dbid_t elem, tbs_dbid_t branch);
int db_elem_get_main_branch(db_handle* h, tbs_dbid_t elem, tbs_dbid_t* branch);
int db_branch_add_ver(db_handle* h, tbs_dbid_t branch, tbs_dbid_t version,
                      const tbs_timeval_t* ctime);
int db_ver_set_ver_num(db_handle* h, tbs_dbid_t version, std::int32_t number);
// 2 and *version 0 when the branch has no such version or it is checked out.
int db_branch_get_ver(db_handle* h, tbs_dbid_t branch, std::int32_t number, tbs_dbid_t* version);
int db_branch_next_vers(db_handle* h, tbs_dbid_t branch, std::uint32_t* token, int batch,
                        tbs_dbid_t* versions, int* count);
int db_ver_next_sub_branches(db_handle* h, tbs_dbid_t version, std::uint32_t* token, int batch,
                             tbs_dbid_t* branches, int* count);
int db_branch_get_elem(db_handle* h, tbs_dbid_t branch, tbs_dbid_t* elem);
// At most 50 branches with the crde flag, 100 without.
int db_branch_get_elems_crdes(db_handle* h, int crde_flag, const tbs_dbid_t* branches, int n,
                              tbs_dbid_t* elems, std::int32_t* crdes, int* count);
// ctime null or both words 0: no limit.  is_latest may be null.
int db_branch_get_latest_ver(db_handle* h, tbs_dbid_t branch, const tbs_timeval_t* ctime,
                             tbs_dbid_t* version, int* is_latest);
int db_branch_get_pred_ver(db_handle* h, tbs_dbid_t branch, tbs_dbid_t* version);
int db_branch_get_next_ver_num(db_handle* h, tbs_dbid_t branch, std::int32_t* number);
int db_branch_next_sub_branches(db_handle* h, tbs_dbid_t branch, std::uint32_t* token, int batch,
                                tbs_dbid_t* branches, int* count);
// 2 and *sub 0 when none.
int db_branch_lookup_sub_branch(db_handle* h, tbs_dbid_t branch, tbs_dbid_t type, tbs_dbid_t* sub);
// type 0: every type.
int db_branch_next_named_branches(db_handle* h, tbs_dbid_t type, tbs_dbid_t elem,
                                  std::uint32_t* token, int batch, tbs_dbid_t* branches,
                                  int* count);
// 0 when the from-branch's latest version is merged into the to-branch, 2 when not.
int db_branch_find_merge(db_handle* h, tbs_dbid_t hltype, tbs_dbid_t from, tbs_dbid_t to,
                         tbs_dbid_t* arrow);
int db_ver_get_elem(db_handle* h, tbs_dbid_t version, tbs_dbid_t* elem);
// At most 100 versions.
int db_ver_get_elems(db_handle* h, const tbs_dbid_t* versions, int n, tbs_dbid_t* elems,
                     int* count);
// At most 50 versions.
int db_ver_get_elems_crdes(db_handle* h, const tbs_dbid_t* versions, int n, tbs_dbid_t* elems,
                           std::int32_t* crdes, std::int32_t* crdes2, int* count);
int db_ver_get_branch(db_handle* h, tbs_dbid_t version, tbs_dbid_t* branch);
// At most 50 versions.
int db_ver_get_branch_types(db_handle* h, const tbs_dbid_t* versions, int n, tbs_dbid_t* types,
                            int* count);
int db_ver_get_ver_num(db_handle* h, tbs_dbid_t version, std::int32_t* number);
// At most 100 versions.
int db_ver_get_details(db_handle* h, const tbs_dbid_t* versions, int n, tbs_dbid_t* elems,
                       tbs_dbid_t* branches, std::int32_t* numbers, int* count);
int db_ver_get_pred_ver(db_handle* h, tbs_dbid_t version, tbs_dbid_t* pred, int* checked_out,
                        int* same_branch);

// ---- File status, object scan, view information ----------------------------------------------------
int db_obj_set_fstat_db(db_handle* h, tbs_dbid_t dbid, const tbs_fstat_db_t* fstat);
// 2 when none is stored: the block of zeros with nobody owner and group.
int db_obj_get_fstat_db(db_handle* h, tbs_dbid_t dbid, tbs_fstat_db_t* fstat);
int db_next_objs(db_handle* h, qib_mtype_t mtype, std::uint32_t* token, int batch,
                 tbs_dbid_t* dbids, int* count);
// With fstat_flag the file status of the object and of its element; view 0:
// the checked-out flag stays 0.
int db_obj_get_view_info(db_handle* h, tbs_dbid_t dbid, int fstat_flag, tbs_dbid_t view,
                         tbs_oid_t* oid, qib_mtype_t* mtype, tbs_dbid_t* elem,
                         tbs_fstat_db_t* fstat, tbs_fstat_db_t* elem_fstat, int* checked_out);

// ---- Containers and types ----------------------------------------------------------------------------
int db_container_create(db_handle* h, const char* pname, tbs_dbid_t* container);
int db_container_set_pname(db_handle* h, tbs_dbid_t container, const char* pname);
// 14 when the pathname was cut to fit.
int db_container_get_pname(db_handle* h, tbs_dbid_t container, int size, char* buffer);
// 2 and *container 0 when no container has the pathname.
int db_container_lookup(db_handle* h, const char* pname, tbs_dbid_t* container);
int db_ver_set_container(db_handle* h, tbs_dbid_t version, tbs_dbid_t container);
// 2 and 0 when the version names no container.
int db_ver_get_container(db_handle* h, tbs_dbid_t version, tbs_dbid_t* container);
int db_type_set_info(db_handle* h, tbs_dbid_t type, std::int32_t info1, std::int32_t info2,
                     const char* mgr_name);
// 14 when the manager name was cut to fit.
int db_type_get_info(db_handle* h, tbs_dbid_t type, std::int32_t* info1, std::int32_t* info2,
                     int size, char* buffer);
int db_type_set_supertypes(db_handle* h, tbs_dbid_t type, const tbs_dbid_t* supertypes, int n);
int db_type_next_supertypes(db_handle* h, tbs_dbid_t type, std::uint32_t* token, int batch,
                            tbs_dbid_t* supertypes, int* count);
int db_type_add_attr_type(db_handle* h, tbs_dbid_t type, tbs_dbid_t attr_type);
int db_type_drop_attr_type(db_handle* h, tbs_dbid_t type, tbs_dbid_t attr_type);

// ---- Labels --------------------------------------------------------------------------------------------
int db_label_apply(db_handle* h, tbs_dbid_t label_type, tbs_dbid_t version);
int db_label_apply_vers(db_handle* h, tbs_dbid_t label_type, const tbs_dbid_t* versions, int n);
int db_label_remove(db_handle* h, tbs_dbid_t label_type, tbs_dbid_t version);
// scope: an element, a branch or 0.  2 when no version carries the label.
int db_label_lookup(db_handle* h, tbs_dbid_t label_type, tbs_dbid_t scope, int skip_checked_out,
                    tbs_dbid_t* version, int* more_than_one);
// At most 100 elements per call (*count says how many); an element without
// the label gets version 0 and its flag slot untouched; *any_more is set to
// 1 when some element has two labelled versions, else kept.
int db_label_lookups(db_handle* h, tbs_dbid_t label_type, const tbs_dbid_t* elems, int n,
                     int skip_checked_out, tbs_dbid_t* versions, int* any_more, int* more,
                     int* count);
int db_ver_next_labels(db_handle* h, tbs_dbid_t version, std::uint32_t* token, int batch,
                       tbs_dbid_t* label_types, int* count);
int db_label_next_vers(db_handle* h, tbs_dbid_t label_type, tbs_dbid_t scope, int skip_checked_out,
                       std::uint32_t* token, int batch, tbs_dbid_t* versions, int* count);
int db_elem_next_labelled_vers(db_handle* h, tbs_dbid_t elem, std::uint32_t* token, int batch,
                               tbs_dbid_t* versions, tbs_dbid_t* label_types, int* count);

// The record writers of the dump, one per record kind: each takes what the
// dumper of its object or walk has read and writes the record's fields in
// order.  A writer of a pass-2 or pass-3 kind makes that pass current for
// the record and the previous file current again afterwards.  The layout of
// every record stands in a comment above its writer.  The writers stand in
// one source per family of the loaders, beside its reader by name:
// recs_objs.cpp writes what load/loaders/load_objs.cpp reads, and so on for
// attrs, labels, triggers, ident, jov, proc and security; recs_engine.cpp
// writes the header and the zero link counts that load/run/load_engine.cpp
// reads.
#pragma once

#include <cstdint>
#include <vector>

#include "db/db_admin.h"
#include "db/db_qib.h"
#include "db/db_security.h"
#include "dump/run/dump.h"
#include "ks/credutl_cred.h"
#include "tbs/cr.h"
#include "tbs/rolemap.h"
#include "tbs/xdr_procdef.h"
#include "tbs/xdr_records.h"

struct db_arrow_info_t;
struct db_attr_value_t;
struct db_lock_info_t;
struct db_pool_info_t;
struct db_domain_info_t;

// Kind 1.
void write_first(db_dump_state* d);
// Kind 15: the generation and the (counter, value) pairs.
void write_seq(db_dump_state* d, std::uint32_t gen, int n, const std::int32_t (*pairs)[2]);
// Kinds 3 and 80: the event's dumped dbid (0 unless an operation-log entry
// names it), its objects, its info and the oid of the object it names.
void write_event_legacy(db_dump_state* d, tbs_dbid_t dumped, tbs_dbid_t obj, tbs_dbid_t elem,
                        const qib_event_info_t& info, const tbs_oid_t& named);
void write_event(db_dump_state* d, tbs_dbid_t dumped, tbs_dbid_t obj, tbs_dbid_t elem,
                 const qib_event_info_t& info, const tbs_oid_t& named);

// What kind 4 and its companions carry of an object.
struct dump_obj_rec {
    tbs_dbid_t dbid;
    tbs_oid_t oid;
    qib_mtype_t mtype;  // as dumped
    const char* name;
    std::uint32_t flags;
    tbs_dbid_t type;     // 0: no kind 26
    tbs_oid_t master;    // null for none
    tbs_dbid_t rolemap;  // 0: no kind 69
};
// Kinds 4, 26, 50 and 69.
void write_obj(db_dump_state* d, const dump_obj_rec& o);
// Kind 63.
void write_process_var(db_dump_state* d, const tbs_oid_t& obj, const char* name, std::int32_t kind,
                       std::int32_t word, const char* value);
// Kind 79.
void write_task(db_dump_state* d, const tbs_oid_t& obj, std::int32_t kind, const char* name);
// Kind 5.
void write_fstat(db_dump_state* d, const tbs_oid_t& obj, const tbs_fstat_db_t& fs);
// Kind 38: nothing for a count of 0.
void write_elem(db_dump_state* d, const tbs_oid_t& elem, int count, const std::int32_t* pools);
// Kinds 6 and 46.
void write_bra(db_dump_state* d, const tbs_oid_t& branch, int main_branch, tbs_dbid_t from,
               tbs_dbid_t latest, std::int32_t next_num);
// Kind 7: container path null for none.
void write_ver(db_dump_state* d, const tbs_oid_t& ver, tbs_dbid_t branch, std::int32_t number,
               const char* pname, int checked_out, const tbs_timeval_t& ctime);
// Kind 8.
void write_ckout(db_dump_state* d, tbs_dbid_t ckout, const tbs_oid_t& ver, tbs_dbid_t branch,
                 std::int32_t pred_num, const char* host, const char* path,
                 const tbs_uuid_t& view_uuid, int reserved, std::uint32_t word);
// Kind 17.
void write_label_link(db_dump_state* d, tbs_dbid_t label, const tbs_oid_t& ver);
// Kind 9.
void write_nsdir_entry(db_dump_state* d, const tbs_oid_t& dir, const char* name, tbs_dbid_t obj);
// Kind 10.
void write_slink(db_dump_state* d, tbs_dbid_t slink, const char* text);
// Kind 11.
void write_type(db_dump_state* d, const tbs_oid_t& type, qib_mtype_t mtype, std::int32_t v1,
                std::int32_t v2, const char* name);
// Kind 28 or 29 (the kind is an argument).
void write_type_related_oids(db_dump_state* d, int kind, const tbs_oid_t& type,
                             const std::vector<tbs_dbid_t>& list);
// The val field of a value of the kind (null: no value); frees its bytes.
void write_db_attr_value(db_dump_state* d, std::int32_t kind, db_attr_value_t* v);
// Kinds 30, 31, 32.
void write_attr_type(db_dump_state* d, const tbs_oid_t& at, std::int32_t kind, db_attr_value_t* def,
                     std::int32_t flags);
void write_attr_type_enum(db_dump_state* d, const tbs_oid_t& at, std::int32_t kind,
                          std::vector<db_attr_value_t>& values);
void write_attr_type_bounds(db_dump_state* d, const tbs_oid_t& at, std::int32_t kind,
                            std::int32_t low_kind, db_attr_value_t* low, std::int32_t high_kind,
                            db_attr_value_t* high);
// Kind 33; nothing with -mkreplica for a derived object.
void write_obj_attr(db_dump_state* d, tbs_dbid_t obj, const tbs_oid_t& at, std::int32_t kind,
                    db_attr_value_t* value);
// Kind 14.
void write_wk_obj(db_dump_state* d, int index, const tbs_oid_t& obj);
// Kind 18: location kind (nonzero: a container of the path name, 0: the
// view storage), pool and the (directory, name) list.
void write_do(db_dump_state* d, const tbs_oid_t& dobj, int shared, tbs_dbid_t storage,
              const char* pname, tbs_dbid_t pool, int count, const tbs_dbid_t* dirs,
              char* const* names);
// Kind 19.
void write_cr(db_dump_state* d, tbs_dbid_t cr, tbs_dbid_t view, const tbs_cr_compressed_t* data,
              int noids, const tbs_oid_t* oids, const std::vector<tbs_oid_t>& sub_oids,
              std::uint32_t hash1, std::uint32_t hash2, int ndeps, const tbs_cr_dep_hash_t* deps);
// Kind 44.
void write_do_link_count_zero(db_dump_state* d, const tbs_oid_t& dobj);
// Kind 35.
void write_hlink_type(db_dump_state* d, tbs_dbid_t ht, std::int32_t v1, const char* t1,
                      std::int32_t v2, const char* t2, std::int32_t v3);
// Kind 36.
void write_hlink_arrow(db_dump_state* d, const db_arrow_info_t& a);
// Kind 40.
void write_pool(db_dump_state* d, tbs_dbid_t pool, const db_pool_info_t& info);
// Kinds 41 and 78.
void write_trtype_legacy(db_dump_state* d, const tbs_oid_t& tt, const qib_trtype_info_t& info);
void write_trtype(db_dump_state* d, const tbs_oid_t& tt, const qib_trtype_info_t& info);
// Kind 47.
void write_rptype(db_dump_state* d, tbs_dbid_t rt, const qib_rptype_info_t& info);
// Kind 53.
void write_actype(db_dump_state* d, const tbs_oid_t& at, const qib_actype_info_t& info);
// Kind 42.
void write_obj_trtype_link(db_dump_state* d, tbs_dbid_t obj, const tbs_oid_t& tt,
                           std::int32_t selector);
// Kind 43.
void write_lock(db_dump_state* d, tbs_dbid_t obj, std::uint32_t flags, const db_lock_info_t& info);
// Kind 48 and kind 60.
void write_replica(db_dump_state* d, const tbs_oid_t& rep, const qib_replica_info_t& info,
                   const qib_epoch_row_entry_t* row, int n);
void write_export_row(db_dump_state* d, const tbs_oid_t& rep, std::int32_t time,
                      const qib_epoch_row_entry_t* row, int n);
// Kind 49 with the oid of its configuration record and its kept events.
void write_oplog_entry(db_dump_state* d, const db_oplog_entry_t& e, const tbs_oid_t& cr,
                       const std::vector<tbs_dbid_t>& events);
// Kind 54.
void write_activity(db_dump_state* d, const tbs_oid_t& act, const qib_activity_info_t& info,
                    std::int32_t dtsm, std::uint32_t cset_count, int n_timeline,
                    const qib_timeline_t* timeline);
// Kind 55.
void write_user(db_dump_state* d, tbs_dbid_t user, const qib_user_info_t& info,
                std::int32_t image_kind, const char* image, std::uint32_t image_len);
// Kind 56.
void write_work_table_entry(db_dump_state* d, tbs_dbid_t first, tbs_dbid_t second, tbs_dbid_t view);
// Kind 77.
void write_jov_view_assoc(db_dump_state* d, tbs_dbid_t view, const tbs_oid_t& stream,
                          const tbs_oid_t& activity);
// Kind 58.
void write_role_map_entry(db_dump_state* d, tbs_dbid_t first, tbs_dbid_t second,
                          const tbs_dbid_t* members, int m);
// Kind 59.
void write_domain(db_dump_state* d, tbs_dbid_t dom, const db_domain_info_t& info);
// Kind 61: the entries' objects as read (null when 0 or gone).
void write_checkpoint(db_dump_state* d, const tbs_oid_t& cp, const qib_checkpoint_info_t& info,
                      int n, const tbs_oid_t* objects, const qib_checkpoint_cset_list_t* list);
// Kind 64.
void write_view_db(db_dump_state* d, tbs_dbid_t vdb, const char* host, const char* path);
// Kind 65.
void write_policy(db_dump_state* d, const tbs_oid_t& policy, const db_policy_info_t& info);
// Kind 66: bindings null for none.
void write_rolemap(db_dump_state* d, const tbs_oid_t& rolemap, tbs_dbid_t policy,
                   const tbs_rolemap_acl_bindings_t* bindings);
// Kinds 67 and 70 to 75.
void write_jov_folder(db_dump_state* d, const tbs_oid_t& folder, const qib_jov_folder_info_t& info);
void write_jov_component(db_dump_state* d, const tbs_oid_t& comp, int n,
                         const qib_baseline_t* list);
void write_jov_activity(db_dump_state* d, const tbs_oid_t& act, const qib_jov_activity_info_t& info,
                        int n, const qib_cset_ent_t* cs);
void write_jov_baseline(db_dump_state* d, const tbs_oid_t& bl, const qib_jov_baseline_info_t& info,
                        int n, const qib_jov_baseline_cset_list_t* cs);
void write_jov_timeline(db_dump_state* d, const tbs_oid_t& tl, const qib_jov_timeline_info_t& info,
                        int n, const qib_timeline_t* entries);
void write_jov_stream(db_dump_state* d, const tbs_oid_t& stream, const qib_jov_stream_info_t& info,
                      const tbs_dbid_t (&folders)[3]);
void write_jov_project(db_dump_state* d, const tbs_oid_t& proj, const qib_jov_project_info_t& info);
// Kind 68.
void write_qib_info(db_dump_state* d, std::int32_t acl, std::int32_t min_fl,
                    const credutl_sid_credentials_t& owner, const qib_evil_twin_info_t& twin);
// Kind 76.
void write_jov_pqib_info(db_dump_state* d, const db_qib_jov_pqib_info_t& pq);
// Kind 62.
void write_procdef(db_dump_state* d, const tbs_uuid_t* uuid, const tbs_oid_t& object,
                   std::int32_t ref_count, const qib_procdef_rec_t* def);
// The uuid (as dump oid text), host and storage path of a view as three str
// fields.
void write_view_strings(db_dump_state* d, tbs_dbid_t view);

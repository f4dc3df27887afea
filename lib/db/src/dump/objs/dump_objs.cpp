// The dumpers of objects by metatype: the object records every object has
// and the records particular to its metatype, read through the record
// modules of the handle's schema.
#include "dump/objs/dump_objs.h"

#include "dump/recs/dump_recs.h"

#include <cstring>
#include <vector>

#include "objects/attr/attr.h"
#include "activities/activity/activity.h"
#include "activities/activity/actype.h"
#include "hlinks/arrow/arrow.h"
#include "objects/attrtype/attrtype.h"
#include "cm/baseline/baseline.h"
#include "cm/component/component.h"
#include "cm/folder/folder.h"
#include "cm/jovact/jovact.h"
#include "cm/project/project.h"
#include "cm/stream/stream.h"
#include "cm/timeline/timeline.h"
#include "cm/checkpoint/checkpoint.h"
#include "base/core/cursor.h"
#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/core/handle.h"
#include "base/core/misc.h"
#include "base/core/schema.h"
#include "names/cr/cr.h"
#include "activities/view/view.h"
#include "objects/branch/branch.h"
#include "objects/checkout/checkout.h"
#include "objects/container/container.h"
#include "names/derived/derived.h"
#include "access/domain/domain.h"
#include "objects/elem/elem.h"
#include "objects/hltype/hltype.h"
#include "objects/pool/pool.h"
#include "hlinks/replica/replica.h"
#include "hlinks/reprows/reprows.h"
#include "objects/trigger/trigger.h"
#include "access/user/user.h"
#include "objects/label/label.h"
#include "names/ns/ns.h"
#include "objects/version/version.h"
#include "objects/obj/obj.h"
#include "objects/objlist/objlist.h"
#include "activities/proc/proc.h"
#include "activities/pvar/pvar.h"
#include "access/settings/settings.h"
#include "access/security/security.h"
#include "strings/str/str.h"
#include "base/sys/seq.h"
#include "base/sys/sysrec.h"
#include "objects/task/task.h"
#include "objects/type/type.h"
#include "objects/wkobj/wkobj.h"
#include "tbs/rolemap.h"

namespace {

// Flag bits an object loses in a dump for a new replica.
inline constexpr std::uint32_t MKREPLICA_CLEARED = 0x00200000u | 0x00400000u;

// Every dbid a batched listing gives for one object.
template <class F>
std::vector<tbs_dbid_t> get_dbids(F&& next) {
    // next gets a null cursor for the first batch and must leave it null after the last. The
    // cursor ends the loop, not the count, so an empty batch with a live cursor is followed by
    // another request. A listing of 70 ids could come as 32, 32 and 6.
    std::vector<tbs_dbid_t> all;
    db_cursor* cursor = nullptr;
    do {
        tbs_dbid_t batch[32];
        int n = 0;
        next(&cursor, 32, batch, &n);
        all.insert(all.end(), batch, batch + n);
    } while (cursor != nullptr);
    return all;
}

template <class S>
std::string text_of(db_handle* h, db_strid_t strid) {
    // No string and an empty string both come back empty. Callers that must tell them apart test
    // the id themselves, as dump_type does for its manager.
    if (strid == 0) return {};
    char* buf = nullptr;
    int len = 0;
    db__str_get_str<S>(h, strid, &buf, &len);
    // Copied before the library's buffer is freed, so callers own plain strings with nothing to
    // release.
    std::string s(buf, static_cast<std::size_t>(len));
    db__str_free_str_80(&buf);
    return s;
}

}  // namespace

namespace {

// Whether any record stands in the key: asked of the engine once per step.
bool any_in_key(db_dump_state* d, int* known, long key) {
    // A negative value means the question has not been asked; afterwards 0 or 1 is kept. When the
    // key has no records at all, the per-object look-ups in dump_obj are thus skipped for every
    // object after a single probe.
    if (*known < 0) *known = db::eng(d->h).keyfrst(key) ? 1 : 0;
    return *known != 0;
}

}  // namespace

// Tells whether the object exists and gives its oid. On false the oid is all zeros, and callers
// such as dump_checkpoint use that value as it stands.
template <class S>
bool dump_obj_oid(db_dump_state* d, tbs_dbid_t dbid, tbs_oid_t* oid) {
    *oid = tbs_oid_t{};
    if (dbid == 0) return false;
    if (d->oids.find(dbid, oid)) return true;
    db::eng e(d->h);
    // Existence is tested first, so a dangling dbid gives false here instead of reaching the oid
    // look-up.
    if (!e.keyfind(S::object::dbid, &dbid)) return false;
    db__obj_dbid_to_oid<S>(d->h, dbid, oid);
    // Only objects that were found are remembered; a missing one is searched for again each time.
    d->oids.put(dbid, *oid);
    return true;
}

// Writes the general record of one object, then its process variables, then its tasks. Everything
// after the first record is optional and depends on what the database holds and on the format.
template <class S>
void dump_obj(db_dump_state* d, tbs_dbid_t obj) {
    db_handle* h = d->h;
    tbs_oid_t oid{};
    qib_mtype_t mtype = 0;
    db_strid_t name_id = 0;
    tbs_dbid_t type = 0;
    std::uint32_t info = 0;
    db__obj_get_obj<S>(h, obj, &oid, &mtype, &name_id, &type, &info);
    // Remembered here, so later references to this object through dump_obj_oid need no further
    // read.
    d->oids.put(obj, oid);
    // The name from the record just read, not by a second look-up of the
    // object; at most 255 bytes of it.
    std::string name = text_of<S>(h, name_id);
    if (name.size() > DB_DUMP_NAME_MAX) name.resize(DB_DUMP_NAME_MAX);
    tbs_dbid_t master = db__obj_get_obj_master<S>(h, obj);
    // Stays 0 in formats below 39.
    tbs_dbid_t rolemap = 0;
    if constexpr (S::schema == 80) {
        if (d->format >= DB_DUMP_FORMAT_FL8) rolemap = db__obj_get_rolemap_80(h, obj);
    }
    // A master that no longer exists: the repository's own replica.
    tbs_oid_t master_oid{};
    // Only a nonzero master that is not found falls back; a master of 0 keeps the all-zero oid.
    if (master != 0 && !dump_obj_oid<S>(d, master, &master_oid)) {
        dump_obj_oid<S>(d, d->own_replica, &master_oid);
    }
    // Changes the copy that is written, not the database: flags of 0x00600003 go out as 3.
    if (d->mkreplica != 0) info &= ~MKREPLICA_CLEARED;
    write_obj(d, {obj, oid, db_mtype_to_dump_mtype(d, mtype), name.c_str(), info, type, master_oid,
                  rolemap});
    // Kind 63 per process variable: object; name; two numbers; value.
    db_cursor* cursor = nullptr;
    const bool vars = any_in_key(d, &d->any_pvars, S::pvar::name_key);
    // vars does not change inside the loop, so the two breaks are its only ends: a null name means
    // nothing was read, and a null cursor means the variable just written was the last.
    while (vars) {
        char* vname = nullptr;
        char* value = nullptr;
        std::int32_t kind = 0, word = 0;
        db__process_next_vars<S>(h, obj, &cursor, &vname, &kind, &word, &value);
        if (vname == nullptr) break;
        // Built anew in each round, so the two strings are freed before the next read and also
        // when the write ends the step.
        struct release {
            char** name;
            char** value;
            ~release() { db__process_free_next_vars<S>(name, value); }
        } rel{&vname, &value};
        write_process_var(d, oid, vname, kind, word, value);
        if (cursor == nullptr) break;
    }
    // Needed when the loop ended on a null name while the cursor was still open.
    if (cursor != nullptr) db__cursor_close(h, &cursor);
    // Kind 79 per task (pass 2): object; task type; task name.
    if constexpr (S::schema == 80) {
        // This and the next test leave the whole method, so a record added below the block would
        // be missed for these dumps.
        if (d->format < DB_DUMP_FORMAT_FL7) return;
        if (!any_in_key(d, &d->any_task_links, S::task_link::object_key)) return;
        // The ids are gathered in full before the first task is read, so no listing cursor is open
        // while the tasks are read and written.
        std::vector<tbs_dbid_t> tasks =
            get_dbids([&](db_cursor** c, int n, tbs_dbid_t* out, int* got) {
                db__task_find_tasks_by_obj<S>(h, obj, 0, c, n, out, got);
            });
        for (tbs_dbid_t t : tasks) {
            db_task_info_t ti{};
            db__task_get_task<S>(h, t, &ti);
            struct release {
                db_task_info_t* ti;
                ~release() { db__task_free_task<S>(ti); }
            } rel{&ti};
            write_task(d, oid, ti.kind, ti.name);
        }
    }
}

// An object without file status data gets no record, not an empty one; the zero result of the read
// says so.
template <class S>
void dump_fstat(db_dump_state* d, tbs_dbid_t obj) {
    tbs_fstat_db_t fs{};
    if (db__obj_get_fstat_db<S>(d->h, obj, &fs) == 0) return;
    tbs_oid_t oid{};
    oid = dump_oid_for_dbid(d, obj);
    write_fstat(d, oid, fs);
}

// Writes the generation number of the database and the current state of the two carried sequences
// as pairs of sequence id and state.
template <class S>
void dump_seq(db_dump_state* d) {
    std::uint32_t gen = db__misc_get_db_gen_num<S>(d->h);
    const int carried[] = {DB_SEQ_OPLOG_ID, DB_SEQ_SPARE};
    // Has one row for each entry of carried; adding a sequence there needs a row here, or the loop
    // writes past the end.
    std::int32_t pairs[2][2];
    int n = 0;
    for (int c : carried) {
        pairs[n][0] = c;
        pairs[n][1] = db__seq_get_seq_state<S>(d->h, c);
        ++n;
    }
    write_seq(d, gen, n, pairs);
}

namespace {

// Kind 38: element; n (at least 1); pools, the first slot being the
// element's own value.
template <class S>
void dump_elem(db_dump_state* d, tbs_dbid_t elem) {
    std::int32_t list[4] = {0, 0, 0, 0};
    int count = 0;
    db__elem_get_info<S>(d->h, elem, 4, list, &count);
    // The list has room for four, so a higher count would mean pools that did not fit. The first
    // slot must come back as 0 because the element's own value is put there next.
    if (count > 4 || list[0] != 0) DB_INTERNAL_ERROR();
    db__elem_get_crde<S>(d->h, elem, &list[0]);
    // The first slot is written even if no pool is listed: a count of 0 becomes 1 and the record
    // holds just that slot, while a count of 2 sends the own value and one pool.
    if (count < 1) count = 1;
    tbs_oid_t oid{};
    oid = dump_oid_for_dbid(d, elem);
    write_elem(d, oid, count, list);
}

// Kinds 11, 28 and 29 of a type.
template <class S>
void dump_type(db_dump_state* d, tbs_dbid_t type, qib_mtype_t mtype) {
    db_handle* h = d->h;
    std::int32_t occurs = 0, elem_mtype = 0;
    db_strid_t mgr = 0;
    db__type_get_info<S>(h, type, &occurs, &elem_mtype, &mgr);
    tbs_oid_t oid{};
    // The dbid's oid is resolved once and names the type in all three records below.
    oid = dump_oid_for_dbid(d, type);
    std::string mgr_name = text_of<S>(h, mgr);
    if (mgr_name.size() > DB_DUMP_TEXT_MAX) mgr_name.resize(DB_DUMP_TEXT_MAX);
    // A type without a manager passes null, which stays distinct from an empty name.
    write_type(d, oid, db_mtype_to_dump_mtype(d, mtype), occurs, elem_mtype,
               mgr == 0 ? nullptr : mgr_name.c_str());
    auto related = [&](int kind, const std::vector<tbs_dbid_t>& list) {
        // An empty list writes nothing, so a type without supertypes or attribute types has no
        // such record.
        if (!list.empty()) write_type_related_oids(d, kind, oid, list);
    };
    related(DK_TYPE_SUPERTYPES, get_dbids([&](db_cursor** c, int n, tbs_dbid_t* out, int* got) {
                db__type_next_supertypes<S>(h, type, c, n, out, got);
            }));
    related(DK_TYPE_ATTR_TYPES, get_dbids([&](db_cursor** c, int n, tbs_dbid_t* out, int* got) {
                db__type_next_atypes<S>(h, type, c, n, out, got);
            }));
}

// Kinds 30, 31 or 32, then 33 for every object that carries the attribute.
template <class S>
void dump_attr_type(db_dump_state* d, tbs_dbid_t at) {
    db_handle* h = d->h;
    std::int32_t kind = 0, restriction = 0, flags = 0;
    int has_default = 0;
    db__attr_get_info<S>(h, at, &kind, &restriction, &has_default, &flags);
    tbs_oid_t oid{};
    oid = dump_oid_for_dbid(d, at);
    db_attr_value_t def{};
    // The default is read only when the type has one; otherwise null goes to the writer, so the
    // zeroed def is not taken for a value.
    if (has_default != 0) db__attr_get_default<S>(h, at, &def);
    write_attr_type(d, oid, kind, has_default != 0 ? &def : nullptr, flags);
    // The restriction picks at most one extra record: the list of allowed values, or the two
    // bounds. Both 0 and the NONE constant mean no restriction, and any other number stops the
    // dump.
    if (restriction == DB_ATTR_RESTRICT_ENUM) {
        std::vector<db_attr_value_t> values;
        db_cursor* c = nullptr;
        // The same batching as get_dbids, written out because these are values, not dbids.
        do {
            db_attr_value_t batch[32];
            int n = 0;
            db__attr_next_enums<S>(h, at, &c, 32, batch, &n);
            values.insert(values.end(), batch, batch + n);
        } while (c != nullptr);
        write_attr_type_enum(d, oid, kind, values);
    } else if (restriction == DB_ATTR_RESTRICT_RANGE) {
        std::int32_t low_kind = 0, high_kind = 0;
        db_attr_value_t low{}, high{};
        db__attr_get_bounds<S>(h, at, &low_kind, &low, &high_kind, &high);
        // A side without a limit is passed as null beside its kind, so a range open at the top
        // does not appear to end at the zeroed value in high.
        write_attr_type_bounds(d, oid, kind, low_kind,
                               low_kind != DB_ATTR_BOUND_NONE ? &low : nullptr, high_kind,
                               high_kind != DB_ATTR_BOUND_NONE ? &high : nullptr);
    } else if (restriction != DB_ATTR_RESTRICT_NONE && restriction != 0) {
        DB_INTERNAL_ERROR();
    }
    // Comes after the records of the type itself, so a reader meets the kind and restrictions
    // before the values of the objects.
    std::vector<tbs_dbid_t> objs = get_dbids([&](db_cursor** c, int n, tbs_dbid_t* out, int* got) {
        db__attr_next_objs<S>(h, at, 0, 0, c, n, out, got);
    });
    for (tbs_dbid_t obj : objs) {
        db_attr_value_t v{};
        // An object in the listing for which no value is read gets no record.
        if (db__attr_get_obj_attr<S>(h, obj, at, &v) == 0) continue;
        write_obj_attr(d, obj, oid, kind, &v);
    }
}

// The path name of a container with "/" separators (empty for none).
template <class S>
std::string container_pname(db_dump_state* d, tbs_dbid_t container) {
    std::string p = text_of<S>(d->h, db__container_get_pname<S>(d->h, container));
    // A longer path is cut here, while dump_do ends the step for one. dump_ver uses this for the
    // container path of a version.
    if (p.size() > DB_DUMP_TEXT_MAX) p.resize(DB_DUMP_TEXT_MAX);
    canon_pname(p.data());
    return p;
}

// Kinds 6 and 46 of a branch.
template <class S>
void dump_bra(db_dump_state* d, tbs_dbid_t branch) {
    db_handle* h = d->h;
    tbs_dbid_t elem = 0, parent = 0, sprout = 0;
    std::int32_t next_num = 0;
    db__bra_get_bra<S>(h, branch, &elem, &parent, &sprout, &next_num);
    int is_latest = 0;
    tbs_dbid_t latest = db__ver_get_latest_bra_ver<S>(h, branch, nullptr, &is_latest);
    // Each branch must have a latest version, because the record names it.
    if (latest == 0) DB_INTERNAL_ERROR();
    tbs_oid_t oid{};
    oid = dump_oid_for_dbid(d, branch);
    // The flag tells what the next field refers to: a branch with sprout 0 writes 1 and its
    // element, another writes 0 and the version it sprouts from. The parent branch is read but not
    // written.
    write_bra(d, oid, sprout == 0 ? 1 : 0, sprout == 0 ? elem : sprout, latest, next_num);
}

// Kind 9 for each entry of a directory version, in entry order.
template <class S>
void dump_nsdir_entries(db_dump_state* d, tbs_dbid_t dir_ver, const tbs_oid_t& oid) {
    std::int32_t start = 0;
    int done = 0;
    // Entries come in groups of up to 64, limited also by the room for names. start carries the
    // number of the last entry written into the next request, which continues from there. Both
    // buffers are reused, so a group has to be written before the next one is read.
    while (done == 0) {
        char names[DB_DUMP_TEXT_MAX + 1];
        db_ns_entry entries[64];
        int used = 0, count = 0;
        DUMP_CHECK(db__ns_get_nsdir_ver_entries<S>(d->h, dir_ver, 0, start, names, sizeof names,
                                                   &used, entries, 64, &count, &done));
        for (int i = 0; i < count; ++i) {
            start = entries[i].entry_num;
            write_nsdir_entry(d, oid, entries[i].name, entries[i].object);
        }
        // An answer with no entries leaves start where it was, so without this test a listing that
        // is not marked done would repeat forever.
        if (count == 0) break;
    }
}

// Kinds 7, 8, 17 (labels reversed), 9 and 18 of a version.
template <class S>
void dump_ver(db_dump_state* d, tbs_dbid_t ver, qib_mtype_t mtype) {
    db_handle* h = d->h;
    tbs_dbid_t elem = 0, branch = 0, container = 0;
    std::int32_t number = 0;
    int checked_out = 0;
    db__ver_get_ver<S>(h, ver, &elem, &branch, &number, &container, &checked_out);
    tbs_oid_t oid{};
    oid = dump_oid_for_dbid(d, ver);
    // Container 0 means no stored data: the path stays empty and the record gets null instead of
    // it.
    std::string pname = container != 0 ? container_pname<S>(d, container) : std::string();
    // Kind 7: version; branch; number; container path; checked-out flag;
    // creation time (0 0 while checked out).
    tbs_timeval_t ctime{0, 0};
    // Skipped for a checked-out version, for which ctime keeps its zeros.
    if (checked_out == 0) db__ver_get_ctime<S>(h, ver, &ctime);
    write_ver(d, oid, branch, number, container != 0 ? pname.c_str() : nullptr, checked_out, ctime);
    if (checked_out != 0) {
        tbs_dbid_t ck_branch = 0, pred = 0, view = 0;
        std::int32_t pred_num = -1;
        int reserved = 0;
        std::uint32_t word = 0;
        db__ckout_get_ckout<S>(h, ver, &ck_branch, &pred, &pred_num, &view, &reserved, &word);
        // The version and its checkout record must agree on the branch; a mismatch stops the dump
        // before the checkout is written.
        if (ck_branch != branch) DB_INTERNAL_ERROR();
        tbs_uuid_t uuid{};
        char host[DB_DUMP_HOST_MAX + 1] = "";
        char path[DB_DUMP_TEXT_MAX + 1] = "";
        // A checkout without a view is still written, with empty host and path and an all-zero
        // uuid.
        if (view != 0) {
            DUMP_CHECK(db__view_get_view<S>(h, view, &uuid, sizeof host, host, sizeof path, path));
        }
        write_ckout(d, ver, oid, branch, pred_num, host, path, uuid, reserved, word);
    }
    std::vector<tbs_dbid_t> labels =
        get_dbids([&](db_cursor** c, int n, tbs_dbid_t* out, int* got) {
            db__label_next_ver_labels<S>(h, ver, c, n, out, got);
        });
    // Walks the list from its end: labels listed as 5, 9, 12 are written 12, 9, 5. The whole list
    // has to be in memory for this.
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) write_label_link(d, *it, oid);
    if (mtype == 3) dump_nsdir_entries<S>(d, ver, oid);
    // The 1 makes dump_do take the container and pool from the version and its element instead of
    // from the derived-object record.
    if (mtype == 6) dump_do<S>(d, ver, 1);
}

// Kind 10 of a symbolic link.
template <class S>
void dump_slink(db_dump_state* d, tbs_dbid_t slink) {
    std::string text = text_of<S>(d->h, db__ns_get_slink_text<S>(d->h, slink));
    // Cut to the longest text a record carries, without an error.
    if (text.size() > DB_DUMP_TEXT_MAX) text.resize(DB_DUMP_TEXT_MAX);
    write_slink(d, slink, text.c_str());
}

// Kind 48 with its epoch row, then kind 60 per export time.
template <class S>
void dump_replica(db_dump_state* d, tbs_dbid_t rep) {
    db_handle* h = d->h;
    qib_replica_info_t info{};
    db__replica_get_info<S>(h, rep, &info);
    qib_epoch_row_entry_t* row = nullptr;
    int n = 0;
    db__replica_get_epoch_row<S>(h, rep, &row, &n);
    // Released also when a write ends the step.
    struct release {
        db_handle* h;
        qib_replica_info_t* info;
        qib_epoch_row_entry_t* row;
        ~release() {
            db__replica_free_epoch_row<S>(h, row);
            db__replica_free_info<S>(h, info);
        }
    } rel{h, &info, row};
    // Resolved after the guard above is built, so a failure in the look-up also releases the info
    // and the row.
    const tbs_oid_t oid = dump_oid_for_dbid(d, rep);
    write_replica(d, oid, info, row, n);
    db_cursor* c = nullptr;
    // Export times come up to 50 at a time. For each one its row is read, written and freed before
    // the next, so only one export row is held at a time however long the history is.
    do {
        std::int32_t times[50];
        int nt = 0;
        db__replica_next_export_times<S>(h, rep, &c, 50, times, &nt);
        for (int i = 0; i < nt; ++i) {
            qib_epoch_row_entry_t* er = nullptr;
            int ne = 0;
            db__replica_get_export_row<S>(h, rep, times[i], &er, &ne);
            struct release_row {
                db_handle* h;
                qib_epoch_row_entry_t* row;
                ~release_row() { db__replica_free_epoch_row<S>(h, row); }
            } rel_row{h, er};
            write_export_row(d, oid, times[i], er, ne);
        }
    } while (c != nullptr);
}

// Kind 47 of a replica type.
template <class S>
void dump_rptype(db_dump_state* d, tbs_dbid_t rt) {
    qib_rptype_info_t info{};
    // dump_action_create calls this after dump_type, so the common type records of a replica type
    // are written before this one.
    db__replica_type_get_info<S>(d->h, rt, &info);
    struct release {
        db_handle* h;
        qib_rptype_info_t* info;
        ~release() { db__replica_type_free_info<S>(h, info); }
    } rel{d->h, &info};
    write_rptype(d, rt, info);
}

// Kind 40 of a pool.
template <class S>
void dump_pool(db_dump_state* d, tbs_dbid_t pool) {
    db_pool_info_t info{};
    db__pool_get_info<S>(d->h, pool, &info);
    // The guard releases what the read placed in info, whether write_pool returns or ends the
    // step.
    struct release {
        db_handle* h;
        db_pool_info_t* info;
        ~release() { db__pool_free_info<S>(h, info); }
    } rel{d->h, &info};
    write_pool(d, pool, info);
}

// Kind 59 of a domain.
template <class S>
void dump_domain(db_dump_state* d, tbs_dbid_t dom) {
    db_domain_info_t info{};
    db__domain_get_info<S>(d->h, dom, &info);
    // Same ownership as in dump_pool: info belongs to this step and is released on each way out.
    struct release {
        db_handle* h;
        db_domain_info_t* info;
        ~release() { db__domain_free_info<S>(h, info); }
    } rel{d->h, &info};
    write_domain(d, dom, info);
}

// Kind 55 of a user or group.
template <class S>
void dump_user(db_dump_state* d, tbs_dbid_t user) {
    qib_user_info_t info{};
    db__user_get_info<S>(d->h, user, &info);
    // The image is separate from info, with its own read and its own free; kind and length start
    // at zero and go into the record together with it.
    qib_image_kind_t kind{};
    char* image = nullptr;
    std::int32_t len = 0;
    db__user_get_image<S>(d->h, user, &kind, &image, &len);
    // Released also when a write ends the step.
    struct release {
        qib_user_info_t* info;
        char* image;
        ~release() {
            db__user_free_image_80(image);
            db__user_free_info_80(info);
        }
    } rel{&info, image};
    write_user(d, user, info, static_cast<std::int32_t>(kind), image,
               static_cast<std::uint32_t>(len));
}

// Kind 35 of a hyperlink type.
template <class S>
void dump_hlink_type(db_dump_state* d, tbs_dbid_t ht) {
    std::int32_t v1 = 0, v2 = 0, v3 = 0;
    db_strid_t s1 = 0, s2 = 0;
    db__hlink_type_get_info<S>(d->h, ht, &v1, &s1, &v2, &s2, &v3);
    std::string t1 = text_of<S>(d->h, s1), t2 = text_of<S>(d->h, s2);
    if (t1.size() > DB_DUMP_TEXT_MAX) t1.resize(DB_DUMP_TEXT_MAX);
    if (t2.size() > DB_DUMP_TEXT_MAX) t2.resize(DB_DUMP_TEXT_MAX);
    // Each text is paired with a number, and a third number closes the record. String id 0 gives
    // null, so a missing text is not written as an empty one.
    write_hlink_type(d, ht, v1, s1 != 0 ? t1.c_str() : nullptr, v2, s2 != 0 ? t2.c_str() : nullptr,
                     v3);
}

// Kind 64 of a view database.
template <class S>
void dump_view_db(db_dump_state* d, tbs_dbid_t vdb) {
    char host[DB_DUMP_HOST_MAX + 1] = "";
    char path[DB_DUMP_TEXT_MAX + 1] = "";
    // The buffers have one byte more than the longest host and path, for the NUL. A nonzero result
    // goes to the check instead of into a record.
    DUMP_CHECK(db__view_db_get_info<S>(d->h, vdb, sizeof host, host, sizeof path, path));
    canon_pname(path);
    write_view_db(d, vdb, host, path);
}

// Kind 78 (41 with the first four operation words in the old formats),
// then kind 42 for the objects of the first and then the second list.
template <class S>
void dump_trtype(db_dump_state* d, tbs_dbid_t tt) {
    db_handle* h = d->h;
    qib_trtype_info_t info{};
    db__trigger_get_info<S>(h, tt, &info);
    struct release {
        qib_trtype_info_t* info;
        ~release() { db__trigger_free_info_80(info); }
    } rel{&info};
    // Formats below 38 have no room for the full record, so write_trtype_legacy writes the short
    // one there; the link records that follow are the same either way.
    bool legacy = d->format < DB_DUMP_FORMAT_FL7;
    tbs_oid_t oid{};
    oid = dump_oid_for_dbid(d, tt);
    if (legacy) {
        write_trtype_legacy(d, oid, info);
    } else {
        write_trtype(d, oid, info);
    }
    // Selector 0 is finished before 1 starts, and the selector is written in each link. An object
    // in both lists therefore gets two records.
    for (std::int32_t selector : {0, 1}) {
        std::vector<tbs_dbid_t> objs =
            get_dbids([&](db_cursor** c, int n, tbs_dbid_t* out, int* got) {
                db__trigger_next_trtype_objs<S>(h, tt, selector, c, n, out, got);
            });
        for (tbs_dbid_t obj : objs) {
            write_obj_trtype_link(d, obj, oid, selector);
        }
    }
}

// Kind 53 of an activity type; in formats 38 and up the well-known binding
// of the type follows it.
template <class S>
void dump_actype(db_dump_state* d, tbs_dbid_t at) {
    qib_actype_info_t info{};
    db__activity_type_get_info<S>(d->h, at, &info);
    struct release {
        qib_actype_info_t* info;
        ~release() {
            // The free call must match the schema whose read filled info. if constexpr settles
            // this at compile time, so only one branch exists in each build.
            if constexpr (S::schema == 80) {
                db__activity_type_free_info_80(info);
            } else {
                db__activity_type_free_info_54(info);
            }
        }
    } rel{&info};
    tbs_oid_t oid{};
    oid = dump_oid_for_dbid(d, at);
    write_actype(d, oid, info);
    if (d->format < DB_DUMP_FORMAT_FL7) return;
    // Each activity type must have an entry in wk_objs, even one whose index is not written; a
    // missing entry stops the dump.
    auto wk = d->wk_objs.find(at);
    if (wk == d->wk_objs.end()) DB_INTERNAL_ERROR();
    int index = wk->second;
    // Only indexes 55 to 58 and 61 to 63 are written. A type with index 59 or 60, for example,
    // ends with its own record.
    if ((index >= 55 && index <= 58) || (index >= 61 && index <= 63)) {
        write_wk_obj(d, index, oid);
    }
}

// Kind 54 of an activity (a legacy activity, or in a format-35 dump of a
// schema-80 database a jov object other than a baseline).
template <class S>
void dump_activity(db_dump_state* d, tbs_dbid_t act) {
    db_handle* h = d->h;
    qib_activity_info_t info{};
    std::int32_t dtsm = 0;
    std::uint32_t cset_count = 0;
    // The mask chooses what the read fills in. A field newly needed by write_activity must have
    // its flag added here, or it is written as the zero it starts with.
    constexpr std::uint32_t all = DB_ACT_NAME | DB_ACT_ROLE | DB_ACT_USERS | DB_ACT_SCHEDULE |
                                  DB_ACT_AUX_TEXT_1 | DB_ACT_AUX_TEXT_2 | DB_ACT_PARENT |
                                  DB_ACT_PROC_UUID | DB_ACT_STATE | DB_ACT_FLAGS | DB_ACT_DTSM |
                                  DB_ACT_CSET_COUNT;
    db__activity_get_info<S>(h, act, all, &info, &dtsm, &cset_count);
    int n_timeline = 0;
    qib_timeline_t* timeline = nullptr;
    db__activity_get_timeline<S>(h, act, &n_timeline, &timeline);
    // Built after both reads, with the timeline pointer already set, so it can hold a copy of that
    // pointer.
    struct release {
        qib_activity_info_t* info;
        qib_timeline_t* timeline;
        ~release() {
            if constexpr (S::schema == 80) {
                db__activity_free_info_80(info);
                db__activity_free_timeline_80(timeline);
            } else {
                db__activity_free_info_54(info);
                db__activity_free_timeline_54(timeline);
            }
        }
    } rel{&info, timeline};
    tbs_oid_t oid = dump_oid_for_dbid(d, act);
    write_activity(d, oid, info, dtsm, cset_count, n_timeline, timeline);
}

// Kind 61 of a checkpoint (in a format-35 dump of a schema-80 database
// also of a jov baseline).
template <class S>
void dump_checkpoint(db_dump_state* d, tbs_dbid_t cp) {
    db_handle* h = d->h;
    qib_checkpoint_info_t info{};
    db__checkpoint_get_info<S>(h, cp, &info);
    int n = 0;
    qib_checkpoint_cset_list_t* list = nullptr;
    db__checkpoint_get_cset_list<S>(h, cp, &n, &list);
    struct release {
        qib_checkpoint_info_t* info;
        qib_checkpoint_cset_list_t* list;
        ~release() {
            if constexpr (S::schema == 80) {
                db__checkpoint_free_info_80(info);
                db__checkpoint_free_cset_list_80(list);
            } else {
                db__checkpoint_free_info_54(info);
                db__checkpoint_free_cset_list_54(list);
            }
        }
    } rel{&info, list};
    tbs_oid_t oid{};
    oid = dump_oid_for_dbid(d, cp);
    // A negative count would turn into a huge size in the cast, so it is taken as 0.
    std::vector<tbs_oid_t> objects(static_cast<std::size_t>(std::max(n, 0)));
    // The result is ignored on purpose of the layout: slot i must match list[i]. If the second of
    // three objects is gone, slot 1 keeps the all-zero oid and the third stays in slot 2.
    for (int i = 0; i < n; ++i) dump_obj_oid<S>(d, list[i].dbid, &objects[i]);
    write_checkpoint(d, oid, info, n, objects.data(), list);
}

// Releases a block handed out by a jov record call when it goes out of scope.
template <class T, void (*Free)(T*)>
struct freed {
    // Starts null and is filled through its address by a record call. The destructor passes it on
    // without a test, so a function used as Free has to accept null.
    T* p = nullptr;
    freed() = default;
    // Copying is forbidden because two copies would release the same block twice.
    freed(const freed&) = delete;
    freed& operator=(const freed&) = delete;
    ~freed() { Free(p); }
};

// The jov records of a schema-80 database (formats 38 and up), all in pass
// 2.  Only schema 80 stores these metatypes, and a format-35 dump writes
// them as activities and checkpoints instead.
void dump_jov(db_dump_state* d, tbs_dbid_t obj, qib_mtype_t mtype) {
    // dump_action_create switches on the mapped metatype, which sends these objects elsewhere in
    // old formats, so reaching this line in one is an internal error.
    if (d->format < DB_DUMP_FORMAT_FL7) DB_INTERNAL_ERROR();
    db_handle* h = d->h;
    const tbs_oid_t oid = dump_oid_for_dbid(d, obj);
    // The cases share a pattern: read the info, read the list if the metatype has one, then write
    // both as one record. The guards release what was read when the case ends, also if the write
    // ends the step.
    switch (mtype) {
    case 35: {
        // Kind 70: component; n x (time; baseline).
        int n = 0;
        freed<qib_baseline_t, db__jov_component_free_baseline_80> list;
        db__jov_component_get_baseline_80(h, obj, &n, &list.p);
        write_jov_component(d, oid, n, list.p);
        break;
    }
    case 36: {
        // Kind 67: folder; parent folder.
        qib_jov_folder_info_t info{};
        db__jov_folder_get_info_80(h, obj, &info);
        write_jov_folder(d, oid, info);
        break;
    }
    case 37: {
        // Kind 75: project; parent; first flag.
        qib_jov_project_info_t info{};
        db__jov_project_get_info_80(h, obj, &info);
        write_jov_project(d, oid, info);
        break;
    }
    case 38: {
        // Kind 71: activity; name; second and fourth words; third word;
        // n change-set entries.
        freed<qib_jov_activity_info_t, db__jov_activity_free_info_80> info;
        qib_jov_activity_info_t ai{};
        info.p = &ai;
        db__jov_activity_get_info_80(h, obj, &ai);
        int n = 0;
        freed<qib_cset_ent_t, db__jov_activity_free_changeset_80> cs;
        db__jov_activity_get_changeset_80(h, obj, &n, &cs.p);
        write_jov_activity(d, oid, ai, n, cs.p);
        break;
    }
    case 39: {
        // Kind 74: stream; parent; parent kind; name; template flag; the
        // three internal folders.  A stream in no place writes the null
        // parent and kind 0, which loads back as a stream in no place.
        freed<qib_jov_stream_info_t, db__jov_stream_free_info_80> info;
        qib_jov_stream_info_t si{};
        info.p = &si;
        db__jov_stream_get_info_or_unplaced_80(h, obj, &si);
        tbs_dbid_t folders[3] = {0, 0, 0};
        db__jov_stream_get_legacy_info_80(h, obj, &folders[0], &folders[1], &folders[2]);
        write_jov_stream(d, oid, si, folders);
        break;
    }
    case 40: {
        // Kind 73: timeline; owner; n timeline entries.
        qib_jov_timeline_info_t info{};
        db__jov_timeline_get_info_80(h, obj, &info);
        int n = 0;
        freed<qib_timeline_t, db__jov_timeline_free_baseline_80> tl;
        db__jov_timeline_get_baseline_80(h, obj, &n, &tl.p);
        write_jov_timeline(d, oid, info, n, tl.p);
        break;
    }
    case 41: {
        // Kind 72: baseline; owner; owner kind; two texts; n x (object;
        // word).
        freed<qib_jov_baseline_info_t, db__jov_baseline_free_info_80> info;
        qib_jov_baseline_info_t bi{};
        info.p = &bi;
        db__jov_baseline_get_info_80(h, obj, &bi);
        int n = 0;
        freed<qib_jov_baseline_cset_list_t, db__jov_baseline_free_changeset_80> cs;
        db__jov_baseline_get_changeset_80(h, obj, &n, &cs.p);
        write_jov_baseline(d, oid, bi, n, cs.p);
        break;
    }
    // A metatype added to the caller's list needs a case here too, or the dump stops.
    default: DB_INTERNAL_ERROR();
    }
}

// Policies and rolemaps have records only in format 39, which feature level
// 8 chooses: a database below that level that holds them (a load of a set
// that gave the repository no level, say) cannot be dumped whole.  The
// dump stops with a message, not with an internal error.
[[noreturn]] void refuse_security_objects(db_dump_state* d, const char* what) {
    imsg_print(IMSG_ERROR,
               "The database holds a %s, which only a dump of format 39 (feature level 8 or "
               "above) can carry, but its feature level chooses format %d: raise the "
               "repository's feature level to 8 or above before it is dumped.\n",
               -1, what, static_cast<int>(d->format));
    // Does not return, so dump_policy and dump_rolemap carry on only with a format that has their
    // records.
    db__err_abort_call();
}

// Kind 65 of a policy (formats 39 and up).
void dump_policy(db_dump_state* d, tbs_dbid_t policy) {
    if (d->format < DB_DUMP_FORMAT_FL8) refuse_security_objects(d, "security policy");
    db_handle* h = d->h;
    db_policy_info_t info{};
    db_cursor* cursor = nullptr;
    struct release {
        db_handle* h;
        db_policy_info_t* info;
        // Held by address, since the cursor is still null when the guard is built and is set by
        // the read below.
        db_cursor** cursor;
        ~release() {
            db__security_policy_free_data_80(info);
            if (*cursor != nullptr) db__cursor_close(h, cursor);
        }
    } rel{h, &info, &cursor};
    // One read gives every ACL: a policy holds at most one per object kind.
    DUMP_CHECK(db__security_policy_get_info_80(h, policy, &cursor, &info, -1));
    tbs_oid_t oid{};
    oid = dump_oid_for_dbid(d, policy);
    write_policy(d, oid, info);
}

// Kind 66 of a role map (formats 39 and up).
void dump_rolemap(db_dump_state* d, tbs_dbid_t rolemap) {
    if (d->format < DB_DUMP_FORMAT_FL8) refuse_security_objects(d, "rolemap");
    using S = db::schema80;
    db_handle* h = d->h;
    qib_rolemap_info_t info{};
    tbs_rolemap_acl_bindings_t* bindings = nullptr;
    struct release {
        qib_rolemap_info_t* info;
        // Also held by address: the bindings are fetched only after the guard exists, and they are
        // freed before the role map info.
        tbs_rolemap_acl_bindings_t** bindings;
        ~release() {
            tbs_rolemap_acl_bindings_free(bindings);
            db__security_rolemap_free_data_80(info);
        }
    } rel{&info, &bindings};
    // A role map object whose bindings were never stored has no record: it
    // is dumped with its policy and no bindings.
    tbs_dbid_t key = rolemap;
    if (db::eng(h).keyfind(S::rolemap::dbid, &key)) {
        db_cursor* cursor = nullptr;
        DUMP_CHECK(db__security_rolemap_get_info_80(h, rolemap, &cursor, &info, -1));
        if (cursor != nullptr) db__cursor_close(h, &cursor);
        // Bindings are fetched only if the record gave a role map; otherwise the pointer stays
        // null and the record is written without them.
        if (info.rolemap != nullptr && tbs_rolemap_acl_get_bindings(info.rolemap, &bindings) != 0)
            DB_INTERNAL_ERROR();
    } else {
        db_cursor* cursor = nullptr;
        // Passes 0 where the other branch passes -1, and fetches no bindings, so write_rolemap
        // gets the policy and a null list.
        DUMP_CHECK(db__security_rolemap_get_info_80(h, rolemap, &cursor, &info, 0));
    }
    tbs_oid_t oid{};
    oid = dump_oid_for_dbid(d, rolemap);
    write_rolemap(d, oid, info.policy, bindings);
}

}  // namespace

template <class S>
void dump_action_create(db_dump_state* d, tbs_dbid_t obj, qib_mtype_t mtype) {
    // The general record of the own replica is left out here, but its file status and its replica
    // record are still written below.
    if (obj != d->own_replica) dump_obj<S>(d, obj);
    dump_fstat<S>(d, obj);
    // The mapped metatype chooses the dumper, while the stored one is passed on. In a format-35
    // dump of a schema-80 database a stream (39) is thus dumped by dump_activity and a baseline
    // (41) by dump_checkpoint.
    switch (db_mtype_to_dump_mtype(d, mtype)) {
    case 2:
    case 5: dump_elem<S>(d, obj); break;
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 20:
    case 27:
    case 29:
        // The common type records come first, then at most one particular dumper adds its own.
        // Metatypes 13, 14, 20 and 29 have only the common ones.
        dump_type<S>(d, obj, mtype);
        if (mtype == 27) dump_actype<S>(d, obj);
        if (mtype == 15) dump_attr_type<S>(d, obj);
        if (mtype == 16) dump_hlink_type<S>(d, obj);
        if (mtype == 17) dump_trtype<S>(d, obj);
        if (mtype == 18) dump_rptype<S>(d, obj);
        break;
    case 12: dump_pool<S>(d, obj); break;
    case 24: dump_replica<S>(d, obj); break;
    case 25: dump_view_db<S>(d, obj); break;
    case 32: dump_user<S>(d, obj); break;
    case 34: dump_domain<S>(d, obj); break;
    case 3:
    case 6:
    case 8: dump_ver<S>(d, obj, mtype); break;
    case 7: dump_slink<S>(d, obj); break;
    case 11: dump_bra<S>(d, obj); break;
    case 1:
    case 30:
    case 31:
    // These metatypes are complete with the object record and the file status; they are listed so
    // that they do not reach the default.
    case 42: break;
    case 28: dump_activity<S>(d, obj); break;
    case 33: dump_checkpoint<S>(d, obj); break;
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
    case 40:
    case 41:
        // dump_jov calls only schema-80 functions, so the schema-54 build leaves the call out and
        // treats such a metatype as an internal error.
        if constexpr (S::schema == 80) {
            dump_jov(d, obj, mtype);
        } else {
            DB_INTERNAL_ERROR();
        }
        break;
    case 43:
    case 44:
        if constexpr (S::schema == 80) {
            if (mtype == 43) {
                dump_policy(d, obj);
            } else {
                dump_rolemap(d, obj);
            }
        } else {
            DB_INTERNAL_ERROR();
        }
        break;
    // An unknown metatype stops the dump, so no object is left out of the set unnoticed.
    default: DB_INTERNAL_ERROR();
    }
}

// Writes a record once, after the records it refers to, and gives its first oid. Later calls for
// the same dbid take the oid from cr_table and write nothing.
template <class S>
tbs_oid_t dump_cr(db_dump_state* d, tbs_dbid_t cr) {
    if (!d->cr_table) d->cr_table = std::make_unique<std::unordered_map<tbs_dbid_t, tbs_oid_t>>();
    auto found = d->cr_table->find(cr);
    // Also hit by a record still in progress: if A refers to B and B back to A, the inner call
    // gets the all-zero oid for A, and B is written with that.
    if (found != d->cr_table->end()) return found->second;
    // Entered before its references are dumped, so a cycle cannot recurse.
    (*d->cr_table)[cr] = tbs_oid_t{};
    tbs_dbid_t view = 0;
    tbs_cr_compressed_t* data = nullptr;
    tbs_oid_t* oids = nullptr;
    int noids = 0, nsubs = 0, ndeps = 0;
    tbs_dbid_t* subs = nullptr;
    std::uint32_t hash1 = 0, hash2 = 0;
    tbs_cr_dep_hash_t* deps = nullptr;
    db__cr_get_cr<S>(d->h, cr, &view, &data, &oids, &noids, &subs, &nsubs, &hash1, &hash2, &deps,
                     &ndeps);
    struct release {
        tbs_cr_compressed_t* data;
        tbs_oid_t* oids;
        tbs_dbid_t* subs;
        tbs_cr_dep_hash_t* deps;
        ~release() { db__cr_free_cr_80(data, oids, subs, deps); }
    } rel{data, oids, subs, deps};
    // The first oid is what callers and the table get, so a record without one cannot be referred
    // to.
    if (noids < 1) DB_INTERNAL_ERROR();
    std::vector<tbs_oid_t> sub_oids;
    // Goes depth first, so the records referred to are in the set before this one, and sub_oids
    // keeps the order of subs. The data of each level stays held until its references are done.
    for (int i = 0; i < nsubs; ++i) sub_oids.push_back(dump_cr<S>(d, subs[i]));
    write_cr(d, cr, view, data, noids, oids, sub_oids, hash1, hash2, ndeps, deps);
    (*d->cr_table)[cr] = oids[0];
    // Both counters move only for records really written, not for answers from the table.
    ++d->crs_dumped;
    ++d->crs_delta;
    return oids[0];
}

// Writes the record of a derived object. With from_version set, the object is a version, and its
// storage and pool are taken from the version's container and its element.
template <class S>
void dump_do(db_dump_state* d, tbs_dbid_t obj, int from_version) {
    db_handle* h = d->h;
    tbs_dbid_t* dirs = nullptr;
    char** names = nullptr;
    int count = 0, shared = 0;
    tbs_dbid_t storage = 0, pool = 0, cr = 0;
    db__do_get_info<S>(h, obj, &dirs, &names, &count, &shared, &storage, &pool, &cr);
    // The count belongs to the guard because names is an array of strings, and the free call is
    // given its length.
    struct release {
        tbs_dbid_t* dirs;
        char** names;
        int count;
        ~release() { db__do_free_do_info_80(dirs, names, count); }
    } rel{dirs, names, count};
    // Done first so that the record cr names precedes the derived object in the set; the oid
    // returned is not needed here.
    if (cr != 0) dump_cr<S>(d, cr);
    if (from_version != 0 && storage != 0) {
        // A derived-object version lives in its version's container, in the
        // second pool of its element.
        tbs_dbid_t elem = 0, branch = 0, container = 0;
        std::int32_t number = 0;
        int checked_out = 0;
        db__ver_get_ver<S>(h, obj, &elem, &branch, &number, &container, &checked_out);
        storage = container;
        // Set so that the test below looks up the container's path and the record marks the data
        // as shared.
        shared = 1;
        std::int32_t list[4] = {0, 0, 0, 0};
        int n = 0;
        db__elem_get_info<S>(h, elem, 4, list, &n);
        if (n > 4) DB_INTERNAL_ERROR();
        // Slot 1 is the second pool. An element that lists fewer leaves the 0 from the
        // initialiser, and the record then carries pool 0.
        pool = static_cast<tbs_dbid_t>(list[1]);
    }
    tbs_oid_t oid{};
    oid = dump_oid_for_dbid(d, obj);
    std::string pname;
    // Without shared storage there is no look-up, and the record gets an empty path, not null.
    if (shared != 0 && storage != 0) {
        // The location is read as through a buffer of DB_DUMP_TEXT_MAX + 1
        // bytes: a longer path (which the public calls no longer store)
        // fails the step rather than leave a cut one in the set.
        pname = text_of<S>(h, db__container_get_pname<S>(h, storage));
        if (pname.size() > DB_DUMP_TEXT_MAX) really_check(DB_TOO_SMALL, "db__dump", __LINE__);
        canon_pname(pname.data());
    }
    write_do(d, oid, shared, storage, pname.c_str(), pool, count, dirs, names);
}

// The template bodies are in this file alone, so callers elsewhere can link only to the builds
// named here. A new dumper used from outside needs its own line, and a new schema a line in the
// macro.
#define DUMP_BUILDS(ret, name, params)                                                             \
    template ret name<::db::schema80> params;                                                      \
    template ret name<::db::schema54> params;
DUMP_BUILDS(void, dump_action_create, (db_dump_state*, tbs_dbid_t, qib_mtype_t))
DUMP_BUILDS(void, dump_obj, (db_dump_state*, tbs_dbid_t))
DUMP_BUILDS(void, dump_fstat, (db_dump_state*, tbs_dbid_t))
DUMP_BUILDS(void, dump_seq, (db_dump_state*))
DUMP_BUILDS(void, dump_do, (db_dump_state*, tbs_dbid_t, int))
DUMP_BUILDS(tbs_oid_t, dump_cr, (db_dump_state*, tbs_dbid_t))
DUMP_BUILDS(bool, dump_obj_oid, (db_dump_state*, tbs_dbid_t, tbs_oid_t*))

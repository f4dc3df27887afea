// The load state: its record area, its tables and lookups, and the
// pseudo-transactions in which the loaders write.
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/core/handle.h"
#include "base/core/schema.h"
#include "base/frame/frame.h"
#include "db/db.h"
#include "db/db_admin.h"
#include "load/run/load.h"
#include "objects/obj/obj.h"
#include "objects/wkobj/wkobj.h"
#include "strings/str/str.h"
#include "base/trans/trans.h"

void (*db__load_trans_seam)(const db_load_state* l, int start, int area) = nullptr;

// ---- Record area ---------------------------------------------------------------------------

void* db_load_area::alloc(std::size_t n) {
    n = (n + 7) & ~std::size_t{7};
    if (n == 0) n = 8;
    if (blocks_.empty() || size_ - used_ < n) {
        std::size_t size = n > BLOCK ? n : BLOCK;
        auto* p = new (std::nothrow) unsigned char[size];
        if (p == nullptr) DB_INTERNAL_ERROR();
        blocks_.emplace_back(p);
        size_ = size;
        used_ = 0;
    }
    void* p = blocks_.back().get() + used_;
    used_ += n;
    return p;
}

void db_load_area::empty() {
    if (blocks_.size() > 1 || (blocks_.size() == 1 && size_ != BLOCK)) {
        blocks_.clear();
        size_ = 0;
    }
    used_ = 0;
}

void* load_alloc(db_load_state* l, std::size_t n) {
    return l->record_area.alloc(n);
}

// ---- Tables --------------------------------------------------------------------------------

std::size_t db_load_oid_hash::operator()(const tbs_oid_t& o) const {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, &o, 8);
    std::memcpy(&b, reinterpret_cast<const unsigned char*>(&o) + 8, 8);
    return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
}

bool db_load_oid_eq::operator()(const tbs_oid_t& a, const tbs_oid_t& b) const {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

namespace {

// The top bits of a multiplicative hash of both halves: oids made one
// after the other differ in a few bits of any byte.
std::size_t dbid_slot(const tbs_oid_t& oid, int bits) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, &oid, 8);
    std::memcpy(&b, reinterpret_cast<const unsigned char*>(&oid) + 8, 8);
    const std::uint64_t h = (a ^ (b * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> (64 - bits));
}

}  // namespace

bool db_load_dbid_cache::find(const tbs_oid_t& oid, tbs_dbid_t* dbid) const {
    if (slots_ == nullptr) return false;
    const slot& s = slots_[dbid_slot(oid, SLOT_BITS)];
    if (s.dbid == 0 || std::memcmp(&s.oid, &oid, sizeof oid) != 0) return false;
    *dbid = s.dbid;
    return true;
}

void db_load_dbid_cache::put(const tbs_oid_t& oid, tbs_dbid_t dbid) {
    if (dbid == 0) return;
    if (slots_ == nullptr) {
        slots_.reset(new (std::nothrow) slot[SLOTS]());
        if (slots_ == nullptr) DB_INTERNAL_ERROR();
    }
    slots_[dbid_slot(oid, SLOT_BITS)] = slot{oid, dbid};
}

db_load_state::~db_load_state() {
    if (string_cache != nullptr) db__cache_free(&string_cache);
}

namespace {

bool is_null_oid(const tbs_oid_t* oid) {
    static const tbs_oid_t null_oid{};
    return std::memcmp(oid, &null_oid, sizeof null_oid) == 0;
}

// The dbid of an oid in the new database, 0 when it has none.  The lookup
// is no public call: the loaders of the area-2 records need it too.
tbs_dbid_t dbid_of(db_load_state* l, const tbs_oid_t* oid) {
    if (l->h == nullptr) DB_INTERNAL_ERROR();
    return db::by_schema(l->h->schema_version,
                         [&](auto s) { return db__obj_oid_to_dbid<decltype(s)>(l->h, oid); });
}

}  // namespace

tbs_dbid_t oid_to_dbid(db_load_state* l, const tbs_oid_t* oid) {
    if (is_null_oid(oid)) return 0;
    tbs_dbid_t dbid = 0;
    if (l->dbids.find(*oid, &dbid)) return dbid;
    dbid = dbid_of(l, oid);
    if (dbid == 0) really_check(l, DB_NOT_FOUND, "db__load", __LINE__);
    l->dbids.put(*oid, dbid);
    return dbid;
}

void load_note_dbid(db_load_state* l, const tbs_oid_t* oid, tbs_dbid_t dbid) {
    l->dbids.put(*oid, dbid);
}

void wkobj_alloc_entry(db_load_state* l, const tbs_oid_t* oid, int index) {
    if (l->wk_table.count(*oid) != 0) return;
    l->wk_entries.push_back(db_load_wk_entry{*oid, 0, index});
    l->wk_table.emplace(*oid, l->wk_entries.size() - 1);
}

void lookup_wkobj(db_load_state* l, const tbs_oid_t* oid, tbs_dbid_t* dbid, int* index) {
    *dbid = 0;
    *index = 0;
    auto it = l->wk_table.find(*oid);
    if (it == l->wk_table.end()) return;
    db_load_wk_entry& e = l->wk_entries[it->second];
    if (e.dbid == 0) {
        e.dbid = dbid_of(l, oid);
        if (e.dbid == 0) {
            load_fail_record(l, "A well-known object record names an object that the dump does "
                                "not create.");
        }
    }
    *dbid = e.dbid;
    *index = e.index;
}

int lookup_wkobj_by_dbid(db_load_state* l, tbs_dbid_t dbid) {
    for (const db_load_wk_entry& e : l->wk_entries) {
        if (e.dbid == dbid) return e.index;
    }
    return 0;
}

void lookup_obj_type(db_load_state* l, const tbs_oid_t* obj, tbs_oid_t* type) {
    *type = tbs_oid_t{};
    if (l->obj_type_table != nullptr) {
        auto it = l->obj_type_table->find(*obj);
        if (it != l->obj_type_table->end()) *type = it->second;
        return;
    }
    // Kept in memory but none recorded: a dump without object types.
    if (!l->obj_types_in_db) return;
    LOAD_CHECK(l, db_obj_type_get_and_rm_type(l->h, obj, type));
}

// ---- Pseudo-transactions -------------------------------------------------------------------

void load_start_pseudo_trans(db_load_state* l, int area) {
    db_handle* h = l->h;
    if (h != nullptr) {
        if (h->trans_kind != DB_TK_NONE) DB_INTERNAL_ERROR();
        // What a transaction start resets for the calls inside it.
        h->replica_known = 0;
        h->replica_dbid = 0;
        h->qib_oid = tbs_oid_t{};
        h->checkpoint_wait = 0;
        h->trans_kind = DB_TK_UPDATE;
        h->trans_area = area;
        h->lock_mode = 'i';
        h->engine_lock_timeout = 240;
        h->trans_id = 1;
        h->deadman_active = 1;
        h->deadman_countdown = 59;
    }
    l->trans_area = area;
    if (db__load_trans_seam != nullptr) db__load_trans_seam(l, 1, area);
}

void load_end_pseudo_trans(db_load_state* l) {
    if (l->trans_area == 0) return;
    const int area = l->trans_area;
    db_handle* h = l->h;
    if (h != nullptr) {
        // What a commit does besides the engine: the strings-file regions
        // released inside become free, and an area lock's checkpoint wait.
        db::by_schema(h->schema_version, [&](auto s) {
            db__str_file_really_free<decltype(s)>(h, 0);
            db__str_file_fsync<decltype(s)>(h, 0);
        });
        h->trans_kind = DB_TK_NONE;
        h->trans_area = 0;
        h->lock_mode = 'w';
        h->engine_lock_timeout = 240;
        h->trans_id = 0;
        h->deadman_active = 1;
        h->privileged_caller = 0;
        db__trans_checkpoint_wait(h);
    }
    l->trans_area = 0;
    if (db__load_trans_seam != nullptr) db__load_trans_seam(l, 0, area);
}

// ---- What a loaded set must hold to be dumped again --------------------------------------------

namespace {

// The record a dump writes for every object of a metatype (as the set gives
// it) and that the object cannot do without: without it the database either
// cannot be dumped or dumps what the set did not say.
struct needed_record {
    std::int32_t mtype;
    std::int32_t kind;
    const char* missing;  // the message when it did not come
};

constexpr needed_record NEEDED_RECORDS[] = {
    {QIB_MTYPE_DIR_VERSION, DK_VERSION,
     "The version of this record has no version record (kind 7): it stands on no branch."},
    {QIB_MTYPE_DO_VERSION, DK_VERSION,
     "The version of this record has no version record (kind 7): it stands on no branch."},
    {QIB_MTYPE_VERSION, DK_VERSION,
     "The version of this record has no version record (kind 7): it stands on no branch."},
    {QIB_MTYPE_HLINK, DK_HLINK_ARROW,
     "The hyperlink of this record has no hyperlink arrow record (kind 36)."},
    {QIB_MTYPE_CG_ACTIVITY, DK_ACTIVITY,
     "The activity of this record has no activity record (kind 54)."},
    {QIB_MTYPE_CHECKPOINT, DK_CHECKPOINT,
     "The checkpoint of this record has no checkpoint record (kind 61)."},
    {QIB_MTYPE_JOV_COMPONENT, DK_JOV_COMPONENT,
     "The component of this record has no component record (kind 70)."},
    {QIB_MTYPE_JOV_FOLDER, DK_JOV_FOLDER,
     "The folder of this record has no folder record (kind 67)."},
    {QIB_MTYPE_JOV_PROJECT, DK_JOV_PROJECT,
     "The project of this record has no project record (kind 75)."},
    {QIB_MTYPE_JOV_ACTIVITY, DK_JOV_ACTIVITY,
     "The activity of this record has no activity record (kind 71)."},
    {QIB_MTYPE_JOV_STREAM, DK_JOV_STREAM,
     "The stream of this record has no stream record (kind 74)."},
    {QIB_MTYPE_JOV_TIMELINE, DK_JOV_TIMELINE,
     "The timeline of this record has no timeline record (kind 73)."},
    {QIB_MTYPE_JOV_BASELINE, DK_JOV_BASELINE,
     "The baseline of this record has no baseline record (kind 72)."},
};

const needed_record* needed_for(int set_mtype) {
    for (const needed_record& n : NEEDED_RECORDS)
        if (n.mtype == set_mtype) return &n;
    return nullptr;
}

// A dump reads the owner of a project (its folder), a change-management
// activity and a timeline (their stream) and a baseline (its timeline or
// component), and cannot read one that has none: what to say of one
// without, or nullptr when it has one or needs none.
const char* missing_owner(db_handle* h, tbs_dbid_t obj, int mtype) {
    using S = db::schema80;
    struct owner_sets {
        int mtype;
        long key;
        int set1, set2;
        const char* missing;
    };
    static constexpr owner_sets OWNERS[] = {
        {QIB_MTYPE_JOV_PROJECT, S::jov_project::dbid, S::sets::folder_projects,
         S::sets::folder_project_templates, "The project of this record stands in no folder."},
        {QIB_MTYPE_JOV_ACTIVITY, S::jov_activity::dbid, S::sets::stream_activities,
         S::sets::stream_activities, "The activity of this record belongs to no stream."},
        {QIB_MTYPE_JOV_TIMELINE, S::jov_timeline::dbid, S::sets::stream_timelines,
         S::sets::stream_timelines, "The timeline of this record belongs to no stream."},
        {QIB_MTYPE_JOV_BASELINE, S::jov_baseline::dbid, S::sets::timeline_baselines,
         S::sets::component_baselines,
         "The baseline of this record belongs to no timeline or component."},
    };
    for (const owner_sets& o : OWNERS) {
        if (o.mtype != mtype) continue;
        db::eng e(h);
        e.find_dbid(o.key, obj);
        return e.ismember(o.set1) || e.ismember(o.set2) ? nullptr : o.missing;
    }
    return nullptr;
}

}  // namespace

void load_note_obj(db_load_state* l, tbs_dbid_t dbid, int mtype, int set_mtype) {
    const needed_record* needed = needed_for(set_mtype);
    l->obj_note_at[dbid] = static_cast<std::uint32_t>(l->obj_notes.size());
    l->obj_notes.push_back(
        {dbid, l->record_number, mtype, 0, needed != nullptr ? needed->kind : 0, false});
}

void load_note_creation(db_load_state* l, tbs_dbid_t obj) {
    auto it = l->obj_note_at.find(obj);
    if (it == l->obj_note_at.end()) return;
    db_load_state::obj_note& n = l->obj_notes[it->second];
    if (++n.creations > 1) {
        // A dump writes an object with its creation event: a second one
        // would write it twice.
        char what[160];
        std::snprintf(what, sizeof what,
                      "A second creation event of the object of record #%ld in \"%s\".",
                      static_cast<long>(n.record), "pass1_dump_file");
        load_fail_record(l, what);
    }
}

void load_note_detail(db_load_state* l, tbs_dbid_t obj, int kind) {
    auto it = l->obj_note_at.find(obj);
    if (it == l->obj_note_at.end()) return;
    db_load_state::obj_note& n = l->obj_notes[it->second];
    if (n.needed == kind) n.detail = true;
}

void load_check_complete(db_load_state* l) {
    // A load of the reading halves alone (no database) has nothing to check.
    if (l->h == nullptr) return;
    const tbs_dbid_t replica = l->local_replica;
    // The objects the database binds to well-known indexes, read when first
    // asked for.
    std::unordered_set<tbs_dbid_t> bound;
    bool bound_read = false;
    auto well_known = [&](tbs_dbid_t dbid) {
        if (!bound_read) {
            db_cursor* cursor = nullptr;
            do {
                int index = 0;
                tbs_dbid_t wk = 0;
                db__obj_next_wk_obj<db::schema80>(l->h, &cursor, &index, &wk);
                if (wk != 0) bound.insert(wk);
            } while (cursor != nullptr);
            bound_read = true;
        }
        return bound.count(dbid) != 0;
    };
    for (const db_load_state::obj_note& n : l->obj_notes) {
        const bool outside_walk = n.mtype == QIB_MTYPE_DERIVED_OBJ || n.mtype == QIB_MTYPE_HLINK ||
                                  (replica != 0 && n.dbid == replica);
        const char* what = nullptr;
        if (n.creations == 0 && !outside_walk) {
            what = "The object of this record has no creation event: a dump of the database "
                   "would leave it out.";
        } else if (n.needed != 0 && !n.detail) {
            for (const needed_record& r : NEEDED_RECORDS)
                if (r.kind == n.needed) what = r.missing;
        } else if (l->h->schema_version >= 80) {
            what = missing_owner(l->h, n.dbid, n.mtype);
            if (what == nullptr && n.mtype == QIB_MTYPE_ACTIVITY_TYPE && l->feature_level >= 7 &&
                !well_known(n.dbid))
                what = "The activity type of this record is no well-known object: a dump of "
                       "format 38 or above (a repository at feature level 7 or above) writes "
                       "each with its well-known index.";
        }
        if (what != nullptr) load_fail_record_at(l, what, n.record, "pass1_dump_file");
    }
    // The dump format follows the feature level: a set of a format that
    // only a feature level chooses must give the repository that level.
    const std::int32_t needed = l->dump_format >= DB_DUMP_FORMAT_FL8   ? 8
                                : l->dump_format >= DB_DUMP_FORMAT_FL7 ? 7
                                                                       : 0;
    // (A set of no object at all gives a database that dumps empty at any
    // format.)
    if (needed != 0 && l->feature_level < needed && !l->obj_notes.empty()) {
        char what[200];
        if (l->feature_level < 0)
            std::snprintf(what, sizeof what,
                          "The set is of dump format %d, which a repository at feature level %d "
                          "or above writes, but it gives the repository no feature level.",
                          l->dump_format, needed);
        else
            std::snprintf(what, sizeof what,
                          "The set is of dump format %d, which a repository at feature level %d "
                          "or above writes, but it gives the repository feature level %d.",
                          l->dump_format, needed, l->feature_level);
        // Named by the header record, which carries the format.
        load_fail_record_at(l, what, 1, "pass1_dump_file");
    }
}

void load_take_family_fl(db_load_state* l, std::int32_t level) {
    db_handle* h = l->h;
    LOAD_CHECK(l, db::call(h, db::free_call("db_load_more"), {}, [&](auto) {
                   h->family_fl = level;
                   return DB_OK;
               }));
}

void load_take_label_order(db_load_state* l) {
    l->h->deadman_active = 1;
    l->h->label_switch = 1;
}

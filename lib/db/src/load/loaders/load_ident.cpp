// Loaders of users and groups (kind 55, passes 1 and 2), work-table entries
// (56), domains (59) and jov view associations (77) in pass 1, and of
// activity types (53), activities (54), role map entries (58) and
// checkpoints (61) in pass 2.
//
// Older dumps (format 35) carry work-table entries, activities and
// checkpoints also for a schema-80 database: the schema-80 forms of the
// same calls store them as view associations, jov activities and baselines,
// so these loaders convert nothing themselves.
#include <cstdint>
#include <cstdio>

#include "db/db_activity.h"
#include "db/db_admin.h"
#include "db/db_ident.h"
#include "db/db_meta.h"
#include "load/run/load.h"
#include "load/run/load_cset.h"
#include "load/loaders/load_objs.h"
#include "tbs/xdr_records.h"

namespace {

// Every field of an activity's information but the unused third one.
constexpr qib_act_update_t ACTIVITY_LOAD_MASK = 0x3F70FD;

// The view strings of kinds 56 and 77: uuid text, host, path.
struct view_ref {
    tbs_uuid_t uuid{};
    const char* host = nullptr;
    const char* path = nullptr;
};

// Consumes three string ids in record order, so the caller must already have read whatever stands
// before them: kind 56 calls this after its two objects, kind 77 as its first step. The host and
// path stay pointers into the load's record area, which the engine empties once the record's
// loader has run.
void read_view_ref(db_load_state* l, view_ref& v) {
    const char* text = read_string(l, RD_LLX(l));
    // The text is parsed into a uuid next, so an id that yields no text ends here as a malformed
    // record instead of passing a null pointer to the parser.
    if (text == nullptr) LOAD_MALFORMED(l);
    load_oid_from_text(l, text, &v.uuid, "db__load", __LINE__);
    // The dump reads a view's host and path into fields of these widths.
    v.host = read_string_within(l, RD_LLX(l), DB_DUMP_HOST_MAX, "view host");
    v.path = read_string_within(l, RD_LLX(l), DB_DUMP_TEXT_MAX, "view storage path");
}

// ---- Kind 55: user; name; text; image kind, length, bytes; n x (object; two texts) ------------

struct user_rec {
    // Objects stay oids in the record structs of these loaders. The applying halves look up the
    // dbids, so reading a record needs no lookup in the database.
    tbs_oid_t user{};
    const char* name = nullptr;
    const char* text = nullptr;
    qib_image_kind_t image_kind{};
    const unsigned char* image = nullptr;
    std::uint32_t image_len = 0;
    std::uint32_t n = 0;
    // Three parallel arrays of n elements: index i in each of them belongs to the same entry.
    tbs_oid_t* objs = nullptr;
    const char** text1 = nullptr;
    const char** text2 = nullptr;
};

// The RD_ calls take the fields one after another from the record, so the statements must stay in
// dump order. Swapping two of them would give both the wrong field, and so would a field left
// unread. The same holds for the other reading halves.
void read_user(db_load_state* l, user_rec& r) {
    RD_OID(l, &r.user);
    r.name = read_string(l, RD_LLX(l));
    r.text = read_string(l, RD_LLX(l));
    r.image_kind = static_cast<qib_image_kind_t>(RD_X(l));
    const auto len = static_cast<std::uint32_t>(RD_LX(l));
    // The string id is read even when the length is 0: it stands in the record either way, and the
    // entry count comes after it.
    const std::uint64_t image = RD_LLX(l);
    std::uint32_t got = 0;
    // A length of 0 is an empty image, whatever text stands for it.
    if (len != 0) r.image = read_binary_string(l, image, len, &got);
    r.image_len = len;
    // The limit is 0 because no fixed array has to hold the entries: the three arrays are
    // allocated from the count. Loaders that fill a fixed array pass its size instead, as the
    // element pools do with 4.
    r.n = LOAD_COUNT(l, RD_X(l), 0);
    r.objs = load_alloc_array<tbs_oid_t>(l, r.n);
    r.text1 = load_alloc_array<const char*>(l, r.n);
    r.text2 = load_alloc_array<const char*>(l, r.n);
    // The dump interleaves what the arrays keep apart. With n 2 the record holds object 0, its two
    // texts, then object 1 and its two texts, so one loop has to fill all three arrays.
    for (std::uint32_t i = 0; i < r.n; ++i) {
        RD_OID(l, &r.objs[i]);
        r.text1[i] = read_string(l, RD_LLX(l));
        r.text2[i] = read_string(l, RD_LLX(l));
    }
}

void apply_user(db_load_state* l, const user_rec& r) {
    const tbs_dbid_t user = oid_to_dbid(l, &r.user);
    qib_user_info_t info{};
    // The casts only fit the record's const strings to the non-const members of the call's struct;
    // nothing here writes through them.
    info.name = const_cast<char*>(r.name);
    info.text = const_cast<char*>(r.text);
    info.n = static_cast<std::int32_t>(r.n);
    // With no entries info.local stays null from the initialisation above, and info.n is 0.
    if (r.n != 0) {
        info.local = load_alloc_array<qib_local_user_data_t>(l, r.n);
        for (std::uint32_t i = 0; i < r.n; ++i) {
            info.local[i].dbid = oid_to_dbid(l, &r.objs[i]);
            info.local[i].text1 = const_cast<char*>(r.text1[i]);
            info.local[i].text2 = const_cast<char*>(r.text2[i]);
        }
    }
    LOAD_CHECK(l, db_user_set_info(l->h, user, &info));
    // The call is made for an empty image too, with null bytes and length 0, so the recorded image
    // kind is still stored.
    LOAD_CHECK(l, db_user_set_image(l->h, user, r.image_kind, r.image,
                                    static_cast<std::int32_t>(r.image_len)));
}

// Enters both halves under one kind; the record struct that the reading half fills is what the
// applying half receives.
DB_REGISTER_LOADER(DK_USER, user_rec, read_user, apply_user);

// ---- Kind 56: first object; second object; view strings ---------------------------------------

struct work_rec {
    tbs_oid_t first{};
    tbs_oid_t second{};
    view_ref view;
};

void read_work(db_load_state* l, work_rec& r) {
    RD_OID(l, &r.first);
    RD_OID(l, &r.second);
    read_view_ref(l, r.view);
}

// The view comes before the entry because the entry is created from the view's dbid, which
// load_create_view returns for the uuid, host and path.
void apply_work(db_load_state* l, const work_rec& r) {
    const tbs_dbid_t first = oid_to_dbid(l, &r.first);
    const tbs_dbid_t second = oid_to_dbid(l, &r.second);
    const tbs_dbid_t view = load_create_view(l, r.view.uuid, r.view.host, r.view.path);
    // Filled by the call with the new entry's id, which nothing later in this loader needs.
    tbs_dbid_t entry = 0;
    LOAD_CHECK(l, db_work_create_entry(l->h, first, second, view, &entry));
}

DB_REGISTER_LOADER(DK_WORK_ENTRY, work_rec, read_work, apply_work);

// ---- Kind 59: domain; name ---------------------------------------------------------------------

struct domain_rec {
    tbs_oid_t domain{};
    const char* name = nullptr;
};

void read_domain(db_load_state* l, domain_rec& r) {
    RD_OID(l, &r.domain);
    r.name = read_string(l, RD_LLX(l));
}

void apply_domain(db_load_state* l, const domain_rec& r) {
    qib_domain_info_t info{};
    info.name = const_cast<char*>(r.name);
    LOAD_CHECK(l, db_domain_set_info(l->h, oid_to_dbid(l, &r.domain), &info));
}

DB_REGISTER_LOADER(DK_DOMAIN, domain_rec, read_domain, apply_domain);

// ---- Kind 77: view strings; stream; activity ---------------------------------------------------

struct view_assoc_rec {
    view_ref view;
    tbs_oid_t stream{};
    tbs_oid_t activity{};
};

// The view strings come first here, while kind 56 has them after its objects.
void read_view_assoc(db_load_state* l, view_assoc_rec& r) {
    read_view_ref(l, r.view);
    RD_OID(l, &r.stream);
    RD_OID(l, &r.activity);
}

// The view is created even when the record names neither a stream nor an activity; each of the two
// is then attached on its own.
void apply_view_assoc(db_load_state* l, const view_assoc_rec& r) {
    const tbs_dbid_t view = load_create_view(l, r.view.uuid, r.view.host, r.view.path);
    // A null oid resolves to dbid 0 and means that the view has no stream, so the call is skipped.
    // A record with an activity alone makes just the second call.
    if (const tbs_dbid_t stream = oid_to_dbid(l, &r.stream); stream != 0) {
        LOAD_CHECK(l, db_jov_view_set_stream(l->h, view, stream));
    }
    if (const tbs_dbid_t activity = oid_to_dbid(l, &r.activity); activity != 0) {
        LOAD_CHECK(l, db_jov_view_set_activity(l->h, view, activity));
    }
}

DB_REGISTER_LOADER(DK_JOV_VIEW_ASSOC, view_assoc_rec, read_view_assoc, apply_view_assoc);

// ---- Kind 53: activity type; rule; text; sequence; object; second text -------------------------

struct actype_rec {
    tbs_oid_t type{};
    qib_namegen_rule_t rule{};
    const char* text = nullptr;
    qib_namegen_seq_t seq{};
    tbs_oid_t obj{};
    const char* text2 = nullptr;
};

void read_actype(db_load_state* l, actype_rec& r) {
    RD_OID(l, &r.type);
    r.rule = static_cast<qib_namegen_rule_t>(RD_X(l));
    r.text = read_string(l, RD_LLX(l));
    r.seq = static_cast<qib_namegen_seq_t>(RD_X(l));
    RD_OID(l, &r.obj);
    r.text2 = read_string(l, RD_LLX(l));
}

// Two oids are resolved for different uses: r.type selects the activity type to change, while
// r.obj becomes a field of its information.
void apply_actype(db_load_state* l, const actype_rec& r) {
    qib_actype_info_t info{};
    info.rule = r.rule;
    info.text = const_cast<char*>(r.text);
    info.seq = r.seq;
    info.dbid = oid_to_dbid(l, &r.obj);
    info.text2 = const_cast<char*>(r.text2);
    LOAD_CHECK(l, db_actype_set_info(l->h, oid_to_dbid(l, &r.type), &info));
}

DB_REGISTER_LOADER(DK_ACTYPE, actype_rec, read_actype, apply_actype);

// ---- Kind 54: activity ---------------------------------------------------------------------------
// activity; name; an oid not used; process uuid; seven schedule words; n
// users; role; state; two texts; parent; time stamp; change-set count;
// flags; m timeline entries (time; kind; the arrow's hyperlink for kinds 1
// and 2, an object for kind 3).

struct activity_rec {
    tbs_oid_t activity{};
    const char* name = nullptr;
    tbs_uuid_t proc_uuid{};
    qib_sched_info_t sched{};
    std::uint32_t n_users = 0;
    tbs_oid_t* users = nullptr;
    tbs_oid_t role{};
    tbs_oid_t state{};
    const char* text1 = nullptr;
    const char* text2 = nullptr;
    tbs_oid_t parent{};
    // The time stamp and the change-set count are not members of the activity's information; the
    // applying half stores each through a call of its own.
    std::int32_t dtsm = 0;
    std::uint32_t cset_count = 0;
    qib_activity_info_flag_t flags{};
    std::uint32_t n_timeline = 0;
    load_cset_entry* timeline = nullptr;
};

void read_activity(db_load_state* l, activity_rec& r) {
    RD_OID(l, &r.activity);
    r.name = read_string(l, RD_LLX(l));
    // Read only to step over it: without this the process uuid would be taken from the wrong place
    // in the record.
    tbs_oid_t unused{};
    RD_OID(l, &unused);
    RD_UUID(l, &r.proc_uuid);
    // The seven schedule words are not grouped by type: a value, two times, a value, two times,
    // then the priority.
    r.sched.value1 = RD_X(l);
    r.sched.time1 = RD_LX(l);
    r.sched.time2 = RD_LX(l);
    r.sched.value2 = RD_X(l);
    r.sched.time3 = RD_LX(l);
    r.sched.time4 = RD_LX(l);
    r.sched.priority = static_cast<qib_sched_priority_t>(RD_X(l));
    r.n_users = LOAD_COUNT(l, RD_X(l), 0);
    r.users = load_alloc_array<tbs_oid_t>(l, r.n_users);
    for (std::uint32_t i = 0; i < r.n_users; ++i) RD_OID(l, &r.users[i]);
    RD_OID(l, &r.role);
    RD_OID(l, &r.state);
    r.text1 = read_string(l, RD_LLX(l));
    r.text2 = read_string(l, RD_LLX(l));
    RD_OID(l, &r.parent);
    r.dtsm = RD_LX(l);
    r.cset_count = RD_X(l);
    r.flags = static_cast<qib_activity_info_flag_t>(RD_X(l));
    r.n_timeline = LOAD_COUNT(l, RD_X(l), 0);
    // The entries are read by the helper shared with change sets, because how much an entry holds
    // depends on its kind.
    r.timeline = load_read_cset_entries(l, r.n_timeline);
}

// Stores the activity through up to four calls: timeline, information, time stamp and change-set
// count. All of them use the dbid resolved first.
void apply_activity(db_load_state* l, const activity_rec& r) {
    db_handle* h = l->h;
    const tbs_dbid_t activity = oid_to_dbid(l, &r.activity);
    // An activity without timeline entries makes no timeline call. Otherwise the entries are first
    // converted from their record form to the type the call takes.
    if (r.n_timeline != 0) {
        auto* entries = load_cset_entries_for_call<qib_timeline_t>(l, r.timeline, r.n_timeline);
        LOAD_CHECK(l, db_activity_set_timeline(h, activity, r.n_timeline, entries));
    }
    qib_activity_info_t info{};
    info.name = const_cast<char*>(r.name);
    info.dbid1 = oid_to_dbid(l, &r.parent);
    // No field of the record struct feeds this member, so it goes in as 0.
    info.dbid2 = 0;
    info.uuid = r.proc_uuid;
    info.sched = r.sched;
    info.n = static_cast<std::int32_t>(r.n_users);
    if (r.n_users != 0) {
        info.dbids = load_alloc_array<tbs_dbid_t>(l, r.n_users);
        for (std::uint32_t i = 0; i < r.n_users; ++i) info.dbids[i] = oid_to_dbid(l, &r.users[i]);
    }
    info.dbid3 = oid_to_dbid(l, &r.role);
    info.dbid4 = oid_to_dbid(l, &r.state);
    info.text1 = const_cast<char*>(r.text1);
    info.text2 = const_cast<char*>(r.text2);
    info.flags = r.flags;
    // The mask tells the call which members of info to take, so a member newly filled above also
    // needs its bit in the mask.
    LOAD_CHECK(l, db_activity_set_info(h, activity, ACTIVITY_LOAD_MASK, &info));
    LOAD_CHECK(l, db_activity_set_dtsm(h, activity, r.dtsm));
    LOAD_CHECK(l, db_activity_cset_set_count(h, activity, r.cset_count));
    // Noted last, after the calls above have passed their checks.
    load_note_detail(l, activity, DK_ACTIVITY);
}

DB_REGISTER_LOADER(DK_ACTIVITY, activity_rec, read_activity, apply_activity);

// ---- Kind 58: object; role; n members ------------------------------------------------------------

struct role_map_rec {
    tbs_oid_t obj{};
    tbs_oid_t role{};
    std::uint32_t n = 0;
    tbs_oid_t* members = nullptr;
};

void read_role_map(db_load_state* l, role_map_rec& r) {
    RD_OID(l, &r.obj);
    RD_OID(l, &r.role);
    r.n = LOAD_COUNT(l, RD_X(l), 0);
    r.members = load_alloc_array<tbs_oid_t>(l, r.n);
    for (std::uint32_t i = 0; i < r.n; ++i) RD_OID(l, &r.members[i]);
}

// The call is made even when the record lists no members, with a count of 0, unlike the timeline
// and checkpoint lists, which are skipped when empty.
void apply_role_map(db_load_state* l, const role_map_rec& r) {
    auto* members = load_alloc_array<tbs_dbid_t>(l, r.n);
    for (std::uint32_t i = 0; i < r.n; ++i) members[i] = oid_to_dbid(l, &r.members[i]);
    LOAD_CHECK(l, db_role_set_map(l->h, oid_to_dbid(l, &r.obj), oid_to_dbid(l, &r.role),
                                  static_cast<std::int32_t>(r.n), members));
}

DB_REGISTER_LOADER(DK_ROLE_MAP_ENTRY, role_map_rec, read_role_map, apply_role_map);

// ---- Kind 61: checkpoint; owner; text; configuration kind; text; n x (object; word) --------------

struct checkpoint_rec {
    tbs_oid_t checkpoint{};
    tbs_oid_t owner{};
    const char* text1 = nullptr;
    qib_config_kind_t kind{};
    const char* text2 = nullptr;
    std::uint32_t n = 0;
    // Parallel to values: objs[i] and values[i] form one entry of the checkpoint's list.
    tbs_oid_t* objs = nullptr;
    std::uint32_t* values = nullptr;
};

void read_checkpoint(db_load_state* l, checkpoint_rec& r) {
    RD_OID(l, &r.checkpoint);
    RD_OID(l, &r.owner);
    r.text1 = read_string(l, RD_LLX(l));
    r.kind = static_cast<qib_config_kind_t>(RD_X(l));
    r.text2 = read_string(l, RD_LLX(l));
    r.n = LOAD_COUNT(l, RD_X(l), 0);
    r.objs = load_alloc_array<tbs_oid_t>(l, r.n);
    r.values = load_alloc_array<std::uint32_t>(l, r.n);
    // Object and word alternate in the record, so both arrays are filled in the same pass.
    for (std::uint32_t i = 0; i < r.n; ++i) {
        RD_OID(l, &r.objs[i]);
        r.values[i] = RD_X(l);
    }
}

void apply_checkpoint(db_load_state* l, const checkpoint_rec& r) {
    const tbs_dbid_t cp = oid_to_dbid(l, &r.checkpoint);
    qib_checkpoint_info_t info{};
    info.dbid = oid_to_dbid(l, &r.owner);
    info.text1 = const_cast<char*>(r.text1);
    info.kind = r.kind;
    info.text2 = const_cast<char*>(r.text2);
    LOAD_CHECK(l, db_checkpoint_set_info(l->h, cp, &info));
    // Noted before the return for an empty list, so that a checkpoint without entries is noted as
    // well.
    load_note_detail(l, cp, DK_CHECKPOINT);
    if (r.n == 0) return;
    // The list keeps the record's length and order. With n 3 and a null second oid the call still
    // gets three pairs, the middle one being 0 with its recorded word.
    auto* list = load_alloc_array<qib_checkpoint_cset_list_t>(l, r.n);
    // An entry whose object was gone when the dump was made stands as the
    // null oid and is kept with dbid 0.
    for (std::uint32_t i = 0; i < r.n; ++i) list[i] = {oid_to_dbid(l, &r.objs[i]), r.values[i]};
    LOAD_CHECK(l, db_checkpoint_set_cset_list(l->h, cp, r.n, list));
}

DB_REGISTER_LOADER(DK_CHECKPOINT, checkpoint_rec, read_checkpoint, apply_checkpoint);

}  // namespace

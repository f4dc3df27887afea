// Legacy activity records: activity (schema 54: 47, schema 80: 65), schedule
// (48 / 66) and user records (49 / 67) in the user set (4 / 17).
#include "activities/activity/legacy.h"

#include <cstring>
#include <ctime>

#include "activities/activity/activity.h"
#include "activities/activity/util.h"
#include "base/frame/module.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"
#include "activities/role/role.h"
#include "activities/state/state.h"
#include "access/user/user.h"

namespace db::legacy {

namespace {

// Layout of the activity record (schema 54: 112 bytes): activity dbid
// (unique key), a word always 0, parent activity, role, state type and
// state dbids, the process-instance uuid (16 bytes), dtsm (32-bit seconds),
// string ids of the name, the two further texts (shared) and the timeline
// (private, 12-byte entries), the change-set count, the flags (0x10
// isolated) and the database address of the schedule record; compound keys
// (parent, dbid) and (dtsm, state type, dbid).
template <class S>
using activity_rec = typename S::activity::record;
// Layout of the schedule record (32 bytes): activity dbid, then the seven
// schedule words in the stored order 2, 3, 5, 6 (times), 1, 4 (unsigned)
// and 7 (priority).
template <class S>
using schedule_rec = typename S::schedule::record;
// Layout of a user record (12 bytes): activity dbid, user dbid (holding a
// user reference), a copy of the activity's state type; compound key
// (state type, user, activity).
template <class S>
using user_rec = typename S::activity_user::record;

// Fields the record write touches (everything but the user list and the
// schedule words).
constexpr std::uint32_t record_items = DB_ACT_NAME | DB_ACT_ROLE | DB_ACT_AUX_TEXT_1 |
                                       DB_ACT_AUX_TEXT_2 | DB_ACT_PARENT | DB_ACT_PROC_UUID |
                                       DB_ACT_STATE | DB_ACT_FLAGS;
// Items whose reading needs the record.
constexpr std::uint32_t read_items = 0xFF70F5;

template <class S>
activity_rec<S> read_activity(db::eng& e, tbs_dbid_t dbid) {
    return db::read_record<activity_rec<S>>(e, S::activity::dbid, dbid);
}

std::int32_t now() {
    return static_cast<std::int32_t>(std::time(nullptr));
}

template <class S>
schedule_rec<S> read_schedule(db::eng& e, const activity_rec<S>& act) {
    e.crset(act.schedule);
    schedule_rec<S> s{};
    e.recread(&s);
    return s;
}

void sched_to_info(const auto& s, qib_sched_info_t* out, std::uint32_t mask) {
    if (mask & DB_ACT_SCHED1) out->value1 = s.word1;
    if (mask & DB_ACT_SCHED2) out->time1 = s.word2;
    if (mask & DB_ACT_SCHED3) out->time2 = s.word3;
    if (mask & DB_ACT_SCHED4) out->value2 = s.word4;
    if (mask & DB_ACT_SCHED5) out->time3 = s.word5;
    if (mask & DB_ACT_SCHED6) out->time4 = s.word6;
    if (mask & DB_ACT_SCHED7) out->priority = s.word7;
}

void info_to_sched(const qib_sched_info_t& in, auto* s, std::uint32_t mask) {
    if (mask & DB_ACT_SCHED1) s->word1 = in.value1;
    if (mask & DB_ACT_SCHED2) s->word2 = in.time1;
    if (mask & DB_ACT_SCHED3) s->word3 = in.time2;
    if (mask & DB_ACT_SCHED4) s->word4 = in.value2;
    if (mask & DB_ACT_SCHED5) s->word5 = in.time3;
    if (mask & DB_ACT_SCHED6) s->word6 = in.time4;
    if (mask & DB_ACT_SCHED7) s->word7 = in.priority;
}

// Makes the activity current and the owner of its user set.
template <class S>
void own_users(db::eng& e, tbs_dbid_t dbid) {
    e.find_dbid(S::activity::dbid, dbid);
    e.setor(S::sets::activity_users);
}

// Deletes every user record of the activity, dropping its user reference.
template <class S>
void delete_users(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    for (;;) {
        own_users<S>(e, dbid);
        if (!e.findfm(S::sets::activity_users)) return;
        user_rec<S> u{};
        e.recread(&u);
        e.disdel();
        db__user_drop_ref<S>(h, u.user);
    }
}

// A parent whose chain leads back to the activity would send every later
// climb of the chain round to its bound, which ends the process: refused,
// and so is a chain too long for those climbs.  A parent without a record
// ends the check (later reads report it).
template <class S>
void check_parent(db_handle* h, db::eng& e, tbs_dbid_t activity, tbs_dbid_t parent) {
    tbs_dbid_t cur = parent;
    for (int steps = 0; cur != 0; ++steps) {
        if (cur == activity || steps >= DB_ACT_MAX_CHAIN) db::refuse(h);
        if (!e.keyfind(S::activity::dbid, &cur)) return;
        e.crread(S::activity::parent, &cur);
    }
}

// The activity info under construction, released on every way out unless
// handed over.
struct info_guard {
    qib_activity_info_t* info;
    ~info_guard() {
        if (info != nullptr) db__activity_free_info_80(info);
    }
};

}  // namespace

template <class S>
void create(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    schedule_rec<S> s{};
    s.activity = dbid;
    s.word1 = 0xffffffffu;
    s.word4 = 0xffffffffu;
    e.fillnew(S::schedule::rec, &s);
    activity_rec<S> a{};
    a.dbid = dbid;
    a.dtsm = now();
    a.schedule = e.crget();
    e.fillnew(S::activity::rec, &a);
}

template <class S>
void remove(db_handle* h, tbs_dbid_t dbid) {
    db::eng e(h);
    const activity_rec<S> a = read_activity<S>(e, dbid);
    if (a.state != 0) db__state_drop_ref<S>(h, a.state);
    if (a.role != 0) db__role_drop_ref<S>(h, a.role);
    delete_users<S>(h, dbid);
    e.find_dbid(S::activity::dbid, dbid);
    e.disdel();
    e.crset(a.schedule);
    e.disdel();
    db__str_delete_str<S>(h, a.name);
    db__str_delete_str<S>(h, a.aux_text1);
    db__str_delete_str<S>(h, a.aux_text2);
    db__str_delete_str<S>(h, a.timeline);
}

template <class S>
void get_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t mask, qib_activity_info_t* info,
              std::int32_t* dtsm, std::uint32_t* cset_count) {
    qib_activity_info_t got{};
    info_guard guard{&got};
    db::eng e(h);
    if (mask & read_items) {
        const activity_rec<S> a = read_activity<S>(e, dbid);
        if (mask & DB_ACT_NAME) got.name = db::activity::copy_text<S>(h, a.name);
        if (mask & DB_ACT_AUX_TEXT_1) got.text1 = db::activity::copy_text<S>(h, a.aux_text1);
        if (mask & DB_ACT_AUX_TEXT_2) got.text2 = db::activity::copy_text<S>(h, a.aux_text2);
        if (mask & DB_ACT_ROLE) got.dbid3 = a.role;
        if (mask & DB_ACT_PARENT) got.dbid1 = a.parent;
        if (mask & DB_ACT_PROC_UUID) got.uuid = a.proc_uuid;
        if (mask & DB_ACT_STATE) got.dbid4 = a.state;
        if (mask & DB_ACT_FLAGS) got.flags = a.flags;
        if ((mask & DB_ACT_DTSM) && dtsm != nullptr) *dtsm = a.dtsm;
        if ((mask & DB_ACT_CSET_COUNT) && cset_count != nullptr) *cset_count = a.cset_count;
        if (mask & DB_ACT_SCHEDULE) sched_to_info(read_schedule<S>(e, a), &got.sched, mask);
    }
    if (mask & DB_ACT_USERS) {
        own_users<S>(e, dbid);
        const std::int32_t n = e.members(S::sets::activity_users);
        if (n > 0) {
            got.dbids = static_cast<tbs_dbid_t*>(stg_malloc(
                static_cast<std::uint32_t>(sizeof(tbs_dbid_t)) * static_cast<std::uint32_t>(n)));
            if (got.dbids == nullptr) DB_INTERNAL_ERROR();
        }
        std::int32_t i = 0;
        for (bool on = e.findfm(S::sets::activity_users); on;
             on = e.findnm(S::sets::activity_users)) {
            DB_ASSERT(i < n);
            user_rec<S> u{};
            e.recread(&u);
            got.dbids[i++] = u.user;
        }
        DB_ASSERT(i == n);
        got.n = n;
    }
    if (info != nullptr) {
        *info = got;
        guard.info = nullptr;
    }
}

template <class S>
void set_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t mask, const qib_activity_info_t* info) {
    if (info == nullptr || ((mask & DB_ACT_USERS) && info->n < 0) ||
        ((mask & DB_ACT_USERS) && info->n > 0 && info->dbids == nullptr))
        db::refuse(h);
    db::eng e(h);
    // Everything the info names must exist before anything changes.
    read_activity<S>(e, dbid);
    tbs_dbid_t new_state_type = 0;
    if ((mask & DB_ACT_STATE) && info->dbid4 != 0) {
        e.find_dbid(S::state::dbid, info->dbid4);  // the record takes a reference on it
        new_state_type = db__obj_get_obj_type<S>(h, info->dbid4);
    }
    if ((mask & DB_ACT_PARENT) && info->dbid1 != 0) check_parent<S>(h, e, dbid, info->dbid1);
    if ((mask & DB_ACT_ROLE) && info->dbid3 != 0) e.find_dbid(S::role::dbid, info->dbid3);
    if (mask & DB_ACT_USERS)
        for (std::int32_t i = 0; i < info->n; ++i) e.find_dbid(S::user::dbid, info->dbids[i]);

    const db_strid_t name = (mask & DB_ACT_NAME) ? db__str_store_ascii_str<S>(h, info->name) : 0;
    const db_strid_t aux1 =
        (mask & DB_ACT_AUX_TEXT_1) ? db__str_store_ascii_str<S>(h, info->text1) : 0;
    const db_strid_t aux2 =
        (mask & DB_ACT_AUX_TEXT_2) ? db__str_store_ascii_str<S>(h, info->text2) : 0;

    own_users<S>(e, dbid);
    activity_rec<S> a{};
    e.recread(&a);
    const activity_rec<S> old = a;
    if (mask & record_items) {
        a.reserved = 0;
        if (mask & DB_ACT_PROC_UUID) a.proc_uuid = info->uuid;
        if (mask & DB_ACT_PARENT) a.parent = info->dbid1;
        if (mask & DB_ACT_ROLE) a.role = info->dbid3;
        if (mask & DB_ACT_STATE) {
            a.state_type = new_state_type;
            a.state = info->dbid4;
        }
        if (mask & DB_ACT_FLAGS) a.flags = info->flags;
        if (mask & DB_ACT_NAME) a.name = name;
        if (mask & DB_ACT_AUX_TEXT_1) a.aux_text1 = aux1;
        if (mask & DB_ACT_AUX_TEXT_2) a.aux_text2 = aux2;
        e.recwrite(&a);
        if (mask & DB_ACT_STATE) {
            if (a.state != 0) db__state_add_ref<S>(h, a.state);
            if (old.state != 0) db__state_drop_ref<S>(h, old.state);
        }
        if (mask & DB_ACT_ROLE) {
            if (a.role != 0) db__role_add_ref<S>(h, a.role);
            if (old.role != 0) db__role_drop_ref<S>(h, old.role);
        }
        if (mask & DB_ACT_NAME) db__str_delete_str<S>(h, old.name);
        if (mask & DB_ACT_AUX_TEXT_1) db__str_delete_str<S>(h, old.aux_text1);
        if (mask & DB_ACT_AUX_TEXT_2) db__str_delete_str<S>(h, old.aux_text2);
    }
    if (mask & DB_ACT_SCHEDULE) {
        schedule_rec<S> s = read_schedule<S>(e, a);
        info_to_sched(info->sched, &s, mask);
        e.recwrite(&s);
    }
    if (mask & DB_ACT_USERS) {
        delete_users<S>(h, dbid);
        for (std::int32_t i = 0; i < info->n; ++i) {
            own_users<S>(e, dbid);
            const user_rec<S> u{dbid, info->dbids[i], a.state_type};
            e.fillnew(S::activity_user::rec, &u);
            e.connect(S::sets::activity_users);
            db__user_add_ref<S>(h, info->dbids[i]);
        }
    } else if (a.state_type != old.state_type) {
        // The user records carry the state type in their key: rewrite them whole.
        own_users<S>(e, dbid);
        for (bool on = e.findfm(S::sets::activity_users); on;
             on = e.findnm(S::sets::activity_users)) {
            user_rec<S> u{};
            e.recread(&u);
            u.state_type = a.state_type;
            e.recwrite(&u);
        }
    }
}

template <class S>
void touch(db_handle* h, tbs_dbid_t dbid, std::int32_t* out) {
    db::eng e(h);
    activity_rec<S> a = read_activity<S>(e, dbid);
    a.dtsm = now();
    e.recwrite(&a);
    if (out != nullptr) *out = a.dtsm;
}

template <class S>
void set_dtsm(db_handle* h, tbs_dbid_t dbid, std::int32_t time) {
    db::eng e(h);
    activity_rec<S> a = read_activity<S>(e, dbid);
    a.dtsm = time;
    e.recwrite(&a);
}

template <class S>
void access_cset_count(db_handle* h, tbs_dbid_t dbid, int write, std::uint32_t* count) {
    db::eng e(h);
    e.find_dbid(S::activity::dbid, dbid);
    std::uint32_t stored = 0;
    e.crread(S::activity::cset_count, &stored);
    if (write == 0) {
        *count = stored;
        return;
    }
    // The count only grows: a lower one (a wrapped increment included) is
    // the caller's mistake, and the stored one stays.
    if (*count < stored) db::refuse(h);
    e.crwrite(S::activity::cset_count, count);
}

template <class S>
int is_anc(db_handle* h, tbs_dbid_t ancestor, tbs_dbid_t activity, int mode) {
    tbs_dbid_t cur = activity;
    for (int steps = 0; cur != 0; ++steps) {
        if (steps > DB_ACT_MAX_CHAIN) DB_INTERNAL_ERROR();
        if (cur == ancestor) return 1;
        tbs_dbid_t parent = 0;
        qib_activity_info_flag_t flags = 0;
        parent_and_flags<S>(h, cur, &parent, &flags);
        if (mode == 1 && (flags & DB_ACT_FLAG_ISOLATED)) return 0;
        cur = parent;
    }
    return 0;
}

template <class S>
void parent_and_flags(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t* parent,
                      qib_activity_info_flag_t* flags) {
    db::eng e(h);
    const activity_rec<S> a = read_activity<S>(e, dbid);
    *parent = a.parent;
    *flags = a.flags;
}

template <class S>
db_strid_t store_entries(db_handle* h, int count, const qib_timeline_t* entries) {
    static_assert(sizeof(qib_timeline_t) == 12, "12-byte stored entries");
    if (count < 0 || (count > 0 && entries == nullptr)) db::refuse(h);
    if (count == 0) return 0;
    return db__str_store_unshared_str<S>(h, entries, count * 12);
}

template <class S>
void read_entries(db_handle* h, db_strid_t id, int* count, qib_timeline_t** entries) {
    *count = 0;
    *entries = nullptr;
    if (id == 0) return;
    db_str_buf buf;
    int length = 0;
    db__str_get_str<S>(h, id, &buf.p, &length);
    const int n = length / 12;
    if (n == 0) return;
    auto* block = static_cast<qib_timeline_t*>(stg_malloc(static_cast<std::uint32_t>(n) * 12u));
    if (block == nullptr) DB_INTERNAL_ERROR();
    std::memcpy(block, buf.p, static_cast<std::size_t>(n) * 12u);
    *entries = block;
    *count = n;
}

template <class S>
void set_timeline(db_handle* h, tbs_dbid_t dbid, int count, const qib_timeline_t* entries) {
    const db_strid_t id = store_entries<S>(h, count, entries);
    db::eng e(h);
    activity_rec<S> a = read_activity<S>(e, dbid);
    const db_strid_t old = a.timeline;
    a.timeline = id;
    e.recwrite(&a);
    db__str_delete_str<S>(h, old);
}

template <class S>
void get_timeline(db_handle* h, tbs_dbid_t dbid, int* count, qib_timeline_t** entries) {
    db::eng e(h);
    const activity_rec<S> a = read_activity<S>(e, dbid);
    read_entries<S>(h, a.timeline, count, entries);
}

#define DB_LEGACY_INSTANTIATE(S)                                                                   \
    template void create<S>(db_handle*, tbs_dbid_t);                                               \
    template void remove<S>(db_handle*, tbs_dbid_t);                                               \
    template void get_info<S>(db_handle*, tbs_dbid_t, std::uint32_t, qib_activity_info_t*,         \
                              std::int32_t*, std::uint32_t*);                                      \
    template void set_info<S>(db_handle*, tbs_dbid_t, std::uint32_t, const qib_activity_info_t*);  \
    template void touch<S>(db_handle*, tbs_dbid_t, std::int32_t*);                                 \
    template void set_dtsm<S>(db_handle*, tbs_dbid_t, std::int32_t);                               \
    template void access_cset_count<S>(db_handle*, tbs_dbid_t, int, std::uint32_t*);               \
    template int is_anc<S>(db_handle*, tbs_dbid_t, tbs_dbid_t, int);                               \
    template void set_timeline<S>(db_handle*, tbs_dbid_t, int, const qib_timeline_t*);             \
    template void get_timeline<S>(db_handle*, tbs_dbid_t, int*, qib_timeline_t**);                 \
    template void parent_and_flags<S>(db_handle*, tbs_dbid_t, tbs_dbid_t*,                         \
                                      qib_activity_info_flag_t*);                                  \
    template void read_entries<S>(db_handle*, db_strid_t, int*, qib_timeline_t**);                 \
    template db_strid_t store_entries<S>(db_handle*, int, const qib_timeline_t*);

DB_LEGACY_INSTANTIATE(db::schema80)
DB_LEGACY_INSTANTIATE(db::schema54)

}  // namespace db::legacy

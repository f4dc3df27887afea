// The trigger type's info record in both stored layouts, and its free.  A
// source of their own: tests of the type queries stand them in.
#include <cstdint>
#include <cstring>

#include "common/info_frame.h"
#include "db/db_admin.h"
#include "qib/map_perm.h"
#include "qib/obj.h"
#include "qib/trtype.h"
#include "tbs/status.h"

namespace {

constexpr const char* source = "lib/qib/src/trtype/trtype.cpp";

// The database's record of either layout, released through the database
// however the read ends.
template <class Rec>
class db_record {
public:
    using free_fn = int (*)(db_handle*, Rec*);
    db_record(db_handle* dbh, free_fn release) : dbh_(dbh), release_(release) {}
    ~db_record() { drop(); }
    db_record(const db_record&) = delete;
    db_record& operator=(const db_record&) = delete;
    Rec rec{};
    bool read = false;
    int drop() {
        if (!read) return DB_OK;
        read = false;
        return release_(dbh_, &rec);
    }

private:
    db_handle* dbh_;
    free_fn release_;
};

// The current layout from the legacy one, field by field: the four words
// of its operation vector first, the other four 0, the lists moved over.
qib_trtype_info_t from_legacy(const qib_trtype_legacy_info_t& l) {
    qib_trtype_info_t c{};
    c.flag1 = l.flag1;
    c.flag2 = l.flag2;
    c.kind = l.kind;
    c.obj_kind = l.obj_kind;
    for (int i = 0; i < 4; ++i) c.ops.w[i] = l.ops.w[i];
    c.n_actions = l.n_actions;
    c.actions = l.actions;
    c.n_names = l.n_names;
    c.names = l.names;
    c.n_restrictions = l.n_restrictions;
    c.restrictions = l.restrictions;
    return c;
}

// Copies the lists of the database's record into the area; the result's
// lists are the copies made so far (their counts those of the record).
tbs_status_t copy_lists(const qib_trtype_info_t& from, stg_area area, qib_trtype_info_t* to) {
    *to = from;
    to->actions = nullptr;
    to->names = nullptr;
    to->restrictions = nullptr;
    // A list too long for one block is an allocation that fails.
    const auto alloc = [&](std::int32_t n, std::size_t each) -> void* {
        const std::uint64_t bytes = static_cast<std::uint64_t>(n) * each;
        if (n <= 0 || bytes > UINT32_MAX) return nullptr;
        return stg_alloc(area, static_cast<std::uint32_t>(bytes));
    };
    if (from.n_restrictions > 0 && from.restrictions != nullptr) {
        auto* r = static_cast<qib_trtype_restriction_t*>(
            alloc(from.n_restrictions, sizeof(qib_trtype_restriction_t)));
        if (r == nullptr) return TBS_ST_ENOMEM;
        std::memcpy(r, from.restrictions,
                    static_cast<std::size_t>(from.n_restrictions) * sizeof *r);
        to->restrictions = r;
    }
    if (from.n_actions > 0 && from.actions != nullptr) {
        auto* a = static_cast<qib_trtype_action_t*>(
            alloc(from.n_actions, sizeof(qib_trtype_action_t)));
        if (a == nullptr) return TBS_ST_ENOMEM;
        for (std::int32_t i = 0; i < from.n_actions; ++i) a[i] = {from.actions[i].kind, nullptr};
        to->actions = a;
        for (std::int32_t i = 0; i < from.n_actions; ++i) {
            if (from.actions[i].text == nullptr) continue;
            if ((a[i].text = stg_area_strdup(area, from.actions[i].text)) == nullptr)
                return TBS_ST_ENOMEM;
        }
    }
    if (from.n_names > 0 && from.names != nullptr) {
        auto* s = static_cast<char**>(alloc(from.n_names, sizeof(char*)));
        if (s == nullptr) return TBS_ST_ENOMEM;
        for (std::int32_t i = 0; i < from.n_names; ++i) s[i] = nullptr;
        to->names = s;
        for (std::int32_t i = 0; i < from.n_names; ++i) {
            if (from.names[i] == nullptr) continue;
            if ((s[i] = stg_area_strdup(area, from.names[i])) == nullptr) return TBS_ST_ENOMEM;
        }
    }
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t trtype_get_info(qibinfo* qibh, tbs_dbid_t trtype, stg_area area,
                             qib_trtype_info_t* info) {
    qib_info::read_frame f(qibh, TRTYPE_SUBSYS, "trtype_get_info", source);
    if (info == nullptr || area == STG_AREA_NULL) {
        qib_info::called(TRTYPE_SUBSYS, "trtype_get_info");
        return f.bad_args(__LINE__);
    }
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(trtype, qib_info::mtypes{17}, __LINE__)) != TBS_STATUS_OK) return st;
    std::int32_t level = 0;
    if ((st = map_get_feature_level(qibh, &level)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    db_record<qib_trtype_info_t> cur(f.dbh(), db_trtype_free_info);
    db_record<qib_trtype_legacy_info_t> legacy(f.dbh(), db_trtype_legacy_free_info);
    const bool current = level >= TRTYPE_CURRENT_LAYOUT_LEVEL;
    const int r = current ? db_trtype_get_info(f.dbh(), trtype, &cur.rec)
                          : db_trtype_legacy_get_info(f.dbh(), trtype, &legacy.rec);
    if (r != DB_OK) return f.quiet(r, __LINE__);
    (current ? cur.read : legacy.read) = true;
    int second = 0;
    if ((st = obj_get_flag(qibh, trtype, TRTYPE_FLAG_SECOND, &second)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    qib_trtype_info_t whole = current ? cur.rec : from_legacy(legacy.rec);
    whole.flag2 = second;
    qib_trtype_info_t out{};
    st = copy_lists(whole, area, &out);
    const int released = current ? cur.drop() : legacy.drop();
    if (st == TBS_STATUS_OK && released != DB_OK) {
        if (area == STG_AREA_HEAP) trtype_free_info(&out);
        return f.fail_db(released, __LINE__);
    }
    if (st == TBS_STATUS_OK) st = f.end(__LINE__);
    if (st != TBS_STATUS_OK) {
        if (area == STG_AREA_HEAP) trtype_free_info(&out);
        return f.open() ? f.fail(st, __LINE__) : st;
    }
    *info = out;
    return TBS_STATUS_OK;
}

tbs_status_t trtype_free_info(qib_trtype_info_t* info) {
    if (info == nullptr) return TBS_STATUS_OK;
    stg_free(info->restrictions);
    info->restrictions = nullptr;
    if (info->actions != nullptr)
        for (std::int32_t i = 0; i < info->n_actions; ++i) stg_free(info->actions[i].text);
    stg_free(info->actions);
    info->actions = nullptr;
    if (info->names != nullptr)
        for (std::int32_t i = 0; i < info->n_names; ++i) stg_free(info->names[i]);
    stg_free(info->names);
    info->names = nullptr;
    return TBS_STATUS_OK;
}

// The value information of an attribute type: its read from the database
// (kind, default, bounds, allowed values), its free and its comparison.
#include <cstdint>
#include <vector>

#include "attype/attype_internal.h"
#include "common/info_frame.h"
#include "db/db_meta.h"
#include "qib/val.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// Reads an attribute type's value information into one record, and frees and compares such
// records. Both attype_get_info and the value check go through read_vinfo, which runs inside the
// caller's already entered frame and leaves ending it to the caller. Each database value is
// converted to a qib value and its database form released, while the record collects the results.
// On failure the frame has already been failed and a partly filled heap record is freed, so
// callers just return the status.
constexpr const char* source = "lib/qib/src/attype/attype_info.cpp";

// Database constraint and bound kinds.
constexpr std::int32_t RESTRICT_NONE = 1, RESTRICT_ENUM = 2, RESTRICT_RANGE = 3;
constexpr std::int32_t BOUND_NONE = 1, BOUND_EXCLUSIVE = 2, BOUND_INCLUSIVE = 3;

// Only logs and supplies the status; the caller still has to pass it to f.fail. The line is the
// caller's, so the log points at the case that was met.
tbs_status_t unexpected(int line) {
    tbs_log_int_error(ATTYPE_SUBSYS, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNEXPECTED, source, line,
                      nullptr);
    return TBS_ST_ERROR;
}

// Database values read and not yet freed: freed through the database when
// the read ends, however it ends.
class dbvalues {
public:
    explicit dbvalues(qibinfo* qibh) : qibh_(qibh) {}
    ~dbvalues() {
        // This also visits values that take has already freed, so val_free_dbvalue must leave a
        // value in a state where freeing it again does no harm.
        for (db_attr_value_t& v : held_) val_free_dbvalue(qibh_, &v);
    }
    dbvalues(const dbvalues&) = delete;
    dbvalues& operator=(const dbvalues&) = delete;
    std::vector<db_attr_value_t>& held() { return held_; }
    // Converts and frees the database value at i.
    tbs_status_t take(std::size_t i, qib_vtype_t kind, stg_area area, qib_value_t* out) {
        qib_value_t v{};
        tbs_status_t st = val_dbvalue_to_value(qibh_, kind, &held_[i], &v);
        // The database form is freed whether or not the conversion worked. A conversion error
        // takes precedence over a freeing error, and if only the freeing failed the converted
        // value is dropped, so *out is written on success alone.
        const tbs_status_t freed = val_free_dbvalue(qibh_, &held_[i]);
        if (st != TBS_STATUS_OK) return st;
        if (freed != TBS_STATUS_OK) {
            val_free_value(&v);
            return freed;
        }
        if ((st = attype_internal::settle(&v, area, true)) != TBS_STATUS_OK) return st;
        *out = v;
        return TBS_STATUS_OK;
    }

private:
    qibinfo* qibh_;
    std::vector<db_attr_value_t> held_;
};

// One database value (the default or a bound) into a value record of the
// area.
tbs_status_t one_value(qibinfo* qibh, qib_vtype_t kind, const db_attr_value_t& dbv,
                       stg_area area, qib_value_t** out) {
    dbvalues held(qibh);
    held.held().push_back(dbv);
    qib_value_t v{};
    tbs_status_t st = held.take(0, kind, area, &v);
    if (st != TBS_STATUS_OK) return st;
    // The record takes over what v holds. If it cannot be made, v has no other owner and a heap
    // value must be freed here.
    if ((*out = attype_internal::new_value(area, v)) == nullptr) {
        if (area == STG_AREA_HEAP) val_free_value(&v);
        return TBS_ST_ENOMEM;
    }
    return TBS_STATUS_OK;
}

// The body of the read, in the frame's transaction; the values made so far
// stay in *v for the caller to free.
tbs_status_t read_info(qibinfo* qibh, qib_info::read_frame& f, tbs_dbid_t attype, stg_area area,
                       qib_attype_vinfo_t* v) {
    db_handle* dbh = f.dbh();
    std::int32_t kind = 0, restriction = 0, extra = 0;
    int has_default = 0;
    int r = db_attr_type_get_info(dbh, attype, &kind, &restriction, &has_default, &extra);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    v->kind = kind;
    tbs_status_t st = TBS_STATUS_OK;
    // The default is stored in *v before the constraint is read, so a later failure leaves it
    // there for read_vinfo to free.
    if (has_default) {
        db_attr_value_t dbv{};
        if ((r = db_attr_type_get_default(dbh, attype, &dbv)) != DB_OK)
            return f.fail_db(r, __LINE__);
        if ((st = one_value(qibh, kind, dbv, area, &v->value)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
    }
    switch (restriction) {
    case RESTRICT_NONE: break;
    case RESTRICT_RANGE: {
        std::int32_t low_kind = 0, high_kind = 0;
        db_attr_value_t low{}, high{};
        if ((r = db_attr_type_get_bounds(dbh, attype, &low_kind, &low, &high_kind, &high)) !=
            DB_OK)
            return f.fail_db(r, __LINE__);
        // Turns one bound into a record and its exclusive flag: kind 2 sets the flag to 1, kind 3
        // sets it to 0. With kind 1 nothing is written, so the pointer stays null and the flag 0
        // from the zeroed record, which is how an open end is told.
        const auto bound = [&](std::int32_t bkind, const db_attr_value_t& dbv, qib_value_t** out,
                               tbs_boolean_t* excl, int line) -> tbs_status_t {
            if (bkind == BOUND_NONE) return TBS_STATUS_OK;
            if (bkind != BOUND_EXCLUSIVE && bkind != BOUND_INCLUSIVE) {
                // The other bound's value must not outlive the read.
                dbvalues drop(qibh);
                drop.held().push_back(dbv);
                return unexpected(line);
            }
            *excl = bkind == BOUND_EXCLUSIVE ? 1 : 0;
            return one_value(qibh, kind, dbv, area, out);
        };
        st = bound(low_kind, low, &v->low, &v->low_flag, __LINE__);
        // Both bounds were fetched by one call, but high is handed to an owner only when its own
        // conversion starts. If low fails first, high has to be freed here.
        if (st != TBS_STATUS_OK) {
            if (high_kind == BOUND_EXCLUSIVE || high_kind == BOUND_INCLUSIVE)
                val_free_dbvalue(qibh, &high);
            return f.fail(st, __LINE__);
        }
        if ((st = bound(high_kind, high, &v->high, &v->high_flag, __LINE__)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        break;
    }
    case RESTRICT_ENUM: {
        dbvalues held(qibh);
        std::vector<db_attr_value_t>& got = held.held();
        got.reserve(ATTYPE_ENUM_BATCH);
        std::uint32_t token = 0;
        do {
            // Room for one more batch, doubling.
            const std::size_t n0 = got.size();
            // Doubling is enough: capacity starts at a batch or more and n0 never exceeds it, so
            // twice the capacity covers n0 plus a batch. With batch size B, the requests run B,
            // 2B, 4B.
            if (got.capacity() < n0 + ATTYPE_ENUM_BATCH) got.reserve(2 * got.capacity());
            got.resize(n0 + ATTYPE_ENUM_BATCH);
            int n = 0;
            r = db_attr_type_next_enums(dbh, attype, &token, ATTYPE_ENUM_BATCH, got.data() + n0,
                                        &n);
            // Cut back to what was really delivered: the destructor frees each element, and the
            // unused tail of the batch holds no value. After a failed call only the earlier
            // batches remain.
            got.resize(r == DB_OK ? n0 + static_cast<std::size_t>(n) : n0);
            if (r != DB_OK) {
                if (token != 0) db_cursor_close(dbh, &token);
                return f.fail_db(r, __LINE__);
            }
            // A stored enumeration past the cap is not held in memory.
            if (got.size() > static_cast<std::size_t>(ATTYPE_ENUMS_MAX)) {
                if (token != 0) db_cursor_close(dbh, &token);
                return f.fail(unexpected(__LINE__), __LINE__);
            }
        } while (token != 0);
        // An enumeration without values leaves values null and n at 0, the same as no constraint,
        // and avoids an allocation of zero bytes.
        if (got.empty()) break;
        const std::size_t bytes = got.size() * sizeof(qib_value_t);
        auto* values = static_cast<qib_value_t*>(stg_alloc(area, static_cast<std::uint32_t>(bytes)));
        if (values == nullptr) return f.fail(TBS_ST_ENOMEM, __LINE__);
        // Attached to the record before it is filled, so a failure half way still lets the caller
        // free the array.
        v->values = values;
        for (std::size_t i = 0; i < got.size(); ++i) {
            values[i] = qib_value_t{kind, {}};
            if ((st = held.take(i, kind, area, &values[i])) != TBS_STATUS_OK) {
                // The record's count covers what was converted.
                return f.fail(st, __LINE__);
            }
            // Raised only after element i is complete. If converting element 2 fails, n is 2:
            // elements 0 and 1 are freed, and the uninitialised rest of the array is not touched.
            v->n = static_cast<std::int32_t>(i + 1);
        }
        break;
    }
    default: return f.fail(unexpected(__LINE__), __LINE__);
    }
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t attype_get_info(qibinfo* qibh, tbs_dbid_t attype, stg_area area,
                             qib_attype_vinfo_t* info) {
    qib_info::read_frame f(qibh, ATTYPE_SUBSYS, "attype_get_info", source);
    if (info == nullptr || area == STG_AREA_NULL) {
        qib_info::called(ATTYPE_SUBSYS, "attype_get_info");
        return f.bad_args(__LINE__);
    }
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(attype, qib_info::mtypes{15}, __LINE__)) != TBS_STATUS_OK) return st;
    // Built in a local record and copied out at the very end, so *info is unchanged on failure. On
    // success the caller owns what the record points to.
    qib_attype_vinfo_t v{};
    if ((st = attype_internal::read_vinfo(qibh, f, attype, area, &v)) != TBS_STATUS_OK) return st;
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        if (area == STG_AREA_HEAP) attype_free_vinfo(&v);
        return st;
    }
    *info = v;
    return TBS_STATUS_OK;
}

namespace attype_internal {

tbs_status_t read_vinfo(qibinfo* qibh, qib_info::read_frame& f, tbs_dbid_t attype,
                        stg_area area, qib_attype_vinfo_t* info) {
    qib_attype_vinfo_t v{};
    const tbs_status_t st = read_info(qibh, f, attype, area, &v);
    if (st != TBS_STATUS_OK) {
        // Only heap storage is given back piece by piece; for another area the partial values stay
        // where they were allocated.
        if (area == STG_AREA_HEAP) attype_free_vinfo(&v);
        return st;
    }
    *info = v;
    return TBS_STATUS_OK;
}

}  // namespace attype_internal

// Meant for records read into the heap area. It stops at the first value that cannot be freed and
// returns that status, leaving the remaining parts in place.
tbs_status_t attype_free_vinfo(qib_attype_vinfo_t* info) {
    if (info == nullptr) return TBS_STATUS_OK;
    tbs_status_t st = TBS_STATUS_OK;
    for (qib_value_t** p : {&info->value, &info->low, &info->high})
        if ((st = attype_internal::free_value_rec(p)) != TBS_STATUS_OK) return st;
    if (info->values != nullptr) {
        for (std::int32_t i = 0; i < info->n; ++i)
            if ((st = val_free_value(&info->values[i])) != TBS_STATUS_OK) return st;
        stg_free(info->values);
        // Cleared so that a second call on the same record does not free the array again.
        info->values = nullptr;
    }
    return TBS_STATUS_OK;
}

namespace {

bool same_value(const qib_value_t* a, const qib_value_t* b) {
    // Nonzero means equal here, the reverse of strcmp. Default and bounds are null when the type
    // has none, so null pointers do reach this comparison.
    return val_quickcmp_value(a, b) != 0;
}

}  // namespace

bool attype_cmp_info(const qib_attype_vinfo_t* a, const qib_attype_vinfo_t* b) {
    // Two missing records are equal; a missing one never equals a present one.
    if (a == nullptr || b == nullptr) return a == b;
    if (a->kind != b->kind || !same_value(a->value, b->value)) return false;
    // Bounds match only if the exclusive flags do too: a low end of 5 that is excluded differs
    // from a low end of 5 that is included.
    if (!same_value(a->low, b->low) || a->low_flag != b->low_flag) return false;
    if (!same_value(a->high, b->high) || a->high_flag != b->high_flag) return false;
    if (a->n != b->n) return false;
    // Guards the loop below from a null array: equal counts with both arrays absent compare as
    // equal, with just one absent as different.
    if (a->n > 0 && (a->values == nullptr || b->values == nullptr)) return a->values == b->values;
    // Compared position by position, so the same allowed values in another order count as a
    // difference.
    for (std::int32_t i = 0; i < a->n; ++i)
        if (!same_value(&a->values[i], &b->values[i])) return false;
    return true;
}

// Value information from texts: the kind's name, the default, the bounds
// and the allowed values, each converted as the value texts of the
// attribute values are.
#include <cstdint>

#include "attype/attype_internal.h"
#include "common/info_frame.h"
#include "qib/val.h"
#include "tbs/status.h"

namespace {

// Turns the texts that describe an attribute type's values into a qib_attype_vinfo_t.
// attype_strs_to_vinfo checks the arguments, build fills a local record step by step, and convert
// makes the records of the default and the bounds. The caller's info is written only after
// everything succeeded, so build must leave a record that can be freed at each point where it may
// fail.
constexpr const char* source = "lib/qib/src/attype/attype_strs.cpp";

// One text into a value record of the area.
tbs_status_t convert(qib_vtype_t kind, const char* text, stg_area area, qib_value_t** out) {
    qib_value_t v{};
    tbs_status_t st = val_str_to_value(kind, text, area, &v);
    if (st != TBS_STATUS_OK) return st;
    // With bytes_on_heap false only a string is moved; opaque bytes are taken to be in the area
    // already.
    if ((st = attype_internal::settle(&v, area, false)) != TBS_STATUS_OK) return st;
    if ((*out = attype_internal::new_value(area, v)) == nullptr) {
        // Past settle, only a value of the heap area still owns a heap block, so only that one is
        // freed here.
        if (area == STG_AREA_HEAP) val_free_value(&v);
        return TBS_ST_ENOMEM;
    }
    return TBS_STATUS_OK;
}

tbs_status_t build(const char* vtype, const char* dflt, const char* lower, int lower_excl,
                   const char* upper, int upper_excl, const char* const* enums, int count,
                   stg_area area, qib_attype_vinfo_t* v) {
    tbs_status_t st = val_str_to_vtype(vtype, &v->kind);
    if (st != TBS_STATUS_OK) return st;
    const bool ordered =
        v->kind == QIB_VTYPE_INT || v->kind == QIB_VTYPE_REAL || v->kind == QIB_VTYPE_TIME;
    // Only integers, reals and times take bounds. The test stands before the first convert, so a
    // refused range leaves no value behind.
    if (!ordered && (lower != nullptr || upper != nullptr)) {
        char name[64] = "";
        val_vtype_to_str(v->kind, sizeof name, name);
        imsg_print_shared(IMSG_ERROR, ATTYPE_SUBSYS, &_attype_qib_msg_table,
                          ATTYPE_MSG_RANGE_NOT_ALLOWED, name);
        return TBS_ST_ERROR;
    }
    if (dflt != nullptr && (st = convert(v->kind, dflt, area, &v->value)) != TBS_STATUS_OK)
        return st;
    if (lower != nullptr) {
        if ((st = convert(v->kind, lower, area, &v->low)) != TBS_STATUS_OK) return st;
        // Any nonzero lower_excl is stored as 1, so 5 becomes 1; without a lower bound the flag
        // stays 0.
        v->low_flag = lower_excl != 0 ? 1 : 0;
    }
    if (upper != nullptr) {
        if ((st = convert(v->kind, upper, area, &v->high)) != TBS_STATUS_OK) return st;
        v->high_flag = upper_excl != 0 ? 1 : 0;
    }
    if (count == 0) return TBS_STATUS_OK;
    const auto bytes = static_cast<std::uint32_t>(count) * sizeof(qib_value_t);
    auto* values = static_cast<qib_value_t*>(stg_alloc(area, static_cast<std::uint32_t>(bytes)));
    if (values == nullptr) return TBS_ST_ENOMEM;
    // Attached to the record before it is filled, so that the cleanup after a failure can reach
    // the block.
    v->values = values;
    for (int i = 0; i < count; ++i) {
        qib_value_t one{};
        if ((st = val_str_to_value(v->kind, enums[i], area, &one)) != TBS_STATUS_OK ||
            (st = attype_internal::settle(&one, area, false)) != TBS_STATUS_OK)
            return st;
        values[i] = one;
        // n counts finished entries only: if enums[2] fails to convert, n is 2 and the untouched
        // rest of the block stays outside the count.
        v->n = i + 1;
    }
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t attype_strs_to_vinfo(const char* vtype, const char* dflt, const char* lower,
                                  int lower_excl, const char* upper, int upper_excl,
                                  const char* const* enums, int count, stg_area area,
                                  qib_attype_vinfo_t* info) {
    constexpr const char* op = "attype_strs_to_vinfo";
    qib_info::called(ATTYPE_SUBSYS, op);
    bool bad = info == nullptr || area == STG_AREA_NULL || count < 0 ||
               count > ATTYPE_ENUMS_MAX || (count > 0 && enums == nullptr);
    // The !bad test keeps the loop from reading enums when it is null or count is out of range.
    for (int i = 0; !bad && i < count; ++i) bad = enums[i] == nullptr;
    if (bad)
        return qib_query::bad_args(ATTYPE_SUBSYS, op, source, __LINE__,
                                   TBS_ST_EINVAL);
    qib_attype_vinfo_t v{};
    const tbs_status_t st =
        build(vtype, dflt, lower, lower_excl, upper, upper_excl, enums, count, area, &v);
    if (st != TBS_STATUS_OK) {
        // Only heap parts are freed one by one; in another area they are left to the area.
        if (area == STG_AREA_HEAP) attype_free_vinfo(&v);
        return st;
    }
    *info = v;
    return TBS_STATUS_OK;
}

// The value records of value information.
#include <new>

#include "attype/attype_internal.h"
#include "qib/val.h"
#include "tbs/status.h"

namespace attype_internal {

// Moves, makes and frees single value records. Outside the heap area, settle frees the heap block
// whether or not the copy worked, so after a failure the caller has nothing left to free;
// new_value copies just the structure.
tbs_status_t settle(qib_value_t* value, stg_area area, bool bytes_on_heap) {
    if (area == STG_AREA_HEAP) return TBS_STATUS_OK;
    const bool heap_part = value->kind == QIB_VTYPE_STRING ||
                           (bytes_on_heap && value->kind == QIB_VTYPE_OPAQUE);
    if (!heap_part) return TBS_STATUS_OK;
    qib_value_t moved{};
    const tbs_status_t st = val_copy_value(value, area, &moved);
    val_free_value(value);
    if (st != TBS_STATUS_OK) return st;
    *value = moved;
    return TBS_STATUS_OK;
}

qib_value_t* new_value(stg_area area, const qib_value_t& value) {
    void* block = stg_alloc(area, sizeof(qib_value_t));
    if (block == nullptr) return nullptr;
    return new (block) qib_value_t(value);
}

tbs_status_t free_value_rec(qib_value_t** value) {
    if (*value == nullptr) return TBS_STATUS_OK;
    const tbs_status_t st = val_free_value(*value);
    // On a failed free the record and the pointer stay, so its parts remain reachable.
    if (st != TBS_STATUS_OK) return st;
    stg_free(*value);
    *value = nullptr;
    return TBS_STATUS_OK;
}

}  // namespace attype_internal

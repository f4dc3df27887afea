// The pool maps of a handle: rebuilt from the mount options of the
// replica's tag registry entry, handed to the path translations.
#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "map_internal.h"
#include "poolmap/poolmap.h"
#include "qib/map.h"
#include "tbs/status.h"

using namespace map_internal;

namespace {

// Keeps one record of pool maps in each handle, together with the storage area that was passed to
// the parser that filled it. A fill empties the handle first and stores a new record only after
// parsing gave at least one mapping, so a failed fill leaves no maps rather than the previous
// ones. map_get_poolmaps copies the record out, and the two translation functions then work on
// such a record without needing the handle.
constexpr std::uint32_t poolmap_area_size = 8192;

void empty_maps(qibinfo* qibh) {
    // The record is reset before its area goes, so the handle does not describe maps whose area
    // has been deleted.
    qibh->poolmaps = map_poolmap_rec_t{};
    if (qibh->poolmap_area != STG_AREA_NULL) stg_delete_area(&qibh->poolmap_area);
}

}  // namespace

qibinfo* map_init_poolmaps(qibinfo* qibh) {
    if (map_check_qibh(qibh) != TBS_STATUS_OK) return qibh;
    inhibit held;
    empty_maps(qibh);
    return qibh;
}

tbs_status_t map_fill_in_poolmaps_from_rgy(qibinfo* qibh, const char* rgy_host,
                                           const char* region) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    inhibit held;
    empty_maps(qibh);
    const char* def_region = nullptr;
    st = rgy_get_default_region(&def_region);
    if (st != TBS_STATUS_OK) {
        error(MAP_MSG_RGY_NO_REGION, tbs_strerror(st));
        return st;
    }
    (void)region;  // the maps are those of the default region's tag entry
    tbs_pname_t options = "";
    st = rgy_getinfo_by_uuid(RGY_DB_QIB_TAG, rgy_host, def_region, RGY_ITEM_QIB_REPLICA,
                             &qibh->replica_uuid, 0, nullptr, 0, nullptr, 0, nullptr,
                             sizeof options, options);
    // A replica without a tag entry is no failure: the handle simply ends with zero maps.
    if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
    if (st != TBS_STATUS_OK) {
        map_show_error_and_uuid(&_map_qib_msg_table, MAP_MSG_RGY_TAG_REPLICA,
                                &qibh->replica_uuid, st);
        return st;
    }
    if (options[0] == '\0') return TBS_STATUS_OK;
    stg_area area = stg_create_area(poolmap_area_size);
    if (area == STG_AREA_NULL) return TBS_ST_ENOMEM;
    map_poolmap_rec_t rec{};
    st = poolmap_crack_mntopts(options, area, &rec.count, &rec.sources, &rec.targets);
    // The area belongs to this function until it is stored in the handle. Options that parse but
    // hold no mapping take this exit too, with TBS_STATUS_OK, so an area is kept only along with a
    // count above zero.
    if (st != TBS_STATUS_OK || rec.count == 0) {
        stg_delete_area(&area);
        return st;
    }
    qibh->poolmap_area = area;
    qibh->poolmaps = rec;
    return TBS_STATUS_OK;
}

tbs_status_t map_fill_in_poolmaps(qibinfo* qibh, const char* rgy_host, const char* region) {
    return map_fill_in_poolmaps_from_rgy(qibh, rgy_host, region);
}

// This is a struct copy. The area stays with the handle, and the next init or fill deletes it.
tbs_status_t map_get_poolmaps(qibinfo* qibh, map_poolmap_rec_t* rec) {
    const tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    *rec = qibh->poolmaps;
    return TBS_STATUS_OK;
}

tbs_status_t map_get_pool_mapping(const map_poolmap_rec_t* rec, const char* pool_path,
                                  std::size_t length, char* buf) {
    return poolmap_translate_poolname(pool_path, rec->count, rec->sources, rec->targets, length,
                                      buf);
}

tbs_status_t map_translate_qrel_pathname(const map_poolmap_rec_t* rec, const char* path,
                                         std::size_t length, char* buf) {
    return poolmap_translate_pathname(path, rec->count, rec->sources, rec->targets, length, buf);
}

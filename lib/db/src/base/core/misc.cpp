// Hash, oid order, the journalling switch and the metatype mapping.
#include "base/core/misc.h"

#include <cstring>

#include "base/core/engine_call.h"
#include "base/core/err.h"
#include "base/core/handle.h"
#include "base/core/hooks.h"
#include "engine/engine.h"
#include "engine/dbstatus.h"
#include "engine/engine.h"

// Provides the byte hash, oid and uuid copying, oid ordering, a handle's journalling switch, and
// the metatype mapping. The mapping functions belong together: creation turns a common kind into
// the split kind to store, while handing out and searching fold split kinds back through
// common_kind. A new split kind therefore needs both a case on creation and a place in the folding
// test.
std::uint32_t db__misc_hash(const void* bytes, int length) {
    std::uint32_t h = 0;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (int i = 0; i < length; ++i) h = ((h << 5) | (h >> 27)) + p[i];
    return h;
}

tbs_oid_t* db__misc_assign_oid(tbs_oid_t* dst, const tbs_oid_t* src) {
    std::memcpy(dst, src, sizeof *dst);
    return dst;
}

tbs_uuid_t* db__misc_assign_uuid(tbs_uuid_t* dst, const tbs_uuid_t* src) {
    std::memcpy(dst, src, sizeof *dst);
    return dst;
}

int db__misc_compare_db_oids(const tbs_oid_t* a, const tbs_oid_t* b) {
    // Word by word in the oid's big-endian order is byte order.
    int c = std::memcmp(a, b, sizeof *a);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int db__misc_set_force_write(db_handle* h, int on) {
    db::eng e(h);
    e.run(
        [&] { return on ? dt_on_opt(DBO_JOURNAL, &h->task) : dt_off_opt(DBO_JOURNAL, &h->task); });
    // Set only after run returns, so the flag follows an engine call that has completed.
    h->journalling = on ? 1 : 0;
    return 0;
}

namespace {

// The range test depends on the numeric order of the enum: every value from the component kind to
// the timeline kind counts as a split activity.
bool is_split_activity_kind(qib_mtype_t m) {
    return (m >= QIB_MTYPE_JOV_COMPONENT && m <= QIB_MTYPE_JOV_TIMELINE) ||
           m == QIB_MTYPE_JOV_LEGACY_OBJ;
}

// The older common kind of a split kind; others unchanged.
qib_mtype_t common_kind(qib_mtype_t m) {
    if (m == QIB_MTYPE_JOV_BASELINE) return QIB_MTYPE_CHECKPOINT;
    if (is_split_activity_kind(m)) return QIB_MTYPE_CG_ACTIVITY;
    return m;
}

}  // namespace

qib_mtype_t db__obj_compat_mtype_on_get(const db_handle* h, qib_mtype_t stored) {
    // An unread family level is DB_FL_UNKNOWN, a very large number, so it passes this test and the
    // client's level alone decides.
    if (h->family_fl >= 7 && h->client_fl >= 7) return stored;
    return common_kind(stored);
}

qib_mtype_t db__obj_compat_mtype_on_create(db_handle* h, qib_mtype_t mtype, tbs_dbid_t type,
                                           int type_index) {
    if (h->schema_version == DB_SCHEMA_LEGACY) return mtype;
    if (mtype == QIB_MTYPE_CHECKPOINT) return QIB_MTYPE_JOV_BASELINE;
    if (mtype != QIB_MTYPE_CG_ACTIVITY) return mtype;
    // The hook is asked only for an activity without an index; the other kinds have returned by
    // now.
    if (type_index == 0) type_index = db::hook::obj_get_wk_obj_id(h, type);
    switch (type_index) {
    case 34: return QIB_MTYPE_JOV_ACTIVITY;
    case 55: return QIB_MTYPE_JOV_FOLDER;
    case 56: return QIB_MTYPE_JOV_PROJECT;
    case 57: return QIB_MTYPE_JOV_STREAM;
    case 61: return QIB_MTYPE_JOV_COMPONENT;
    case 62: return QIB_MTYPE_JOV_TIMELINE;
    case 63: return QIB_MTYPE_JOV_LEGACY_OBJ;
    default: break;
    }
    // The type came from the client: refuse the call, keep the process.
    db::refuse(h);
}

qib_mtype_t db__obj_compat_mtype_on_resolve(const db_handle* h, qib_mtype_t mtype) {
    if (h->schema_version == DB_SCHEMA_LEGACY) return mtype;
    return common_kind(mtype);
}

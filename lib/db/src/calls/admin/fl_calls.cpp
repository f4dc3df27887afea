// Public calls on the feature levels of the repository and of replicas: the
// integer attribute "FeatureLevel" of the repository object or the replica.
#include "objects/attr/attr.h"
#include "objects/attrtype/attrtype.h"
#include "base/frame/frame.h"
#include "db/db_admin.h"
#include "objects/obj/obj.h"
#include "access/settings/settings.h"
#include "objects/wkobj/wkobj.h"

namespace {

constexpr int WK_THIS_REPLICA = 21;
// Bit set in the info word of the attribute type object once a repository level of 2 or more is
// written.
constexpr std::uint32_t ATYPE_FEATURE_LEVEL_MARK = 0x1u;
// Level reported for a replica when the repository has no feature level attribute type at all.
constexpr std::int32_t DEFAULT_REPLICA_FL = 1;

// The attribute type: well-known, else by name; 0 when there is none.
template <class S>
tbs_dbid_t feature_level_atype(db_handle* h, bool* well_known) {
    // The well-known entry wins over the name lookup. `*well_known` tells
    // db_ob_raise_feature_level whether that entry still has to be added.
    const tbs_dbid_t wk = db__obj_lookup_wk_obj<S>(h, DB_WK_FEATURE_LEVEL_ATYPE);
    *well_known = wk != 0;
    if (wk != 0) return wk;
    return db__obj_resolve_obj_name<S>(h, QIB_MTYPE_ATTR_TYPE, DB_FEATURE_LEVEL_ATTR, 0);
}

template <class S>
void set_level(db_handle* h, tbs_dbid_t obj, tbs_dbid_t atype, std::int32_t level) {
    // The value is zeroed first, so nothing but the integer member carries data into the
    // attribute.
    db_attr_value_t v{};
    v.integer = level;
    db__attr_set_obj_attr<S>(h, obj, atype, &v);
}

}  // namespace

// Writes the level to the repository object and, from level 2 on, also registers and marks the
// attribute type. Level 1 writes the attribute alone.
int db_ob_raise_feature_level(db_handle* h, std::int32_t level) {
    return db::call(h, db::update_call("db_ob_raise_feature_level"), {}, [&](auto s) {
        using S = decltype(s);
        bool well_known = false;
        const tbs_dbid_t atype = feature_level_atype<S>(h, &well_known);
        const tbs_dbid_t qib = db__obj_lookup_wk_obj<S>(h, DB_WK_QIB);
        // Both objects must be known before the first write, so DB_NOT_FOUND leaves the repository
        // unchanged.
        if (atype == 0 || qib == 0) return DB_NOT_FOUND;
        set_level<S>(h, qib, atype, level);
        if (level >= 2) {
            // A type found by name gets its well-known entry here, and later lookups then find it
            // without the name. The test keeps an existing entry from being added twice.
            if (!well_known) db__obj_add_wk_obj<S>(h, DB_WK_FEATURE_LEVEL_ATYPE, atype);
            std::uint32_t info = 0;
            // The info word is read first so that its other bits survive: 0x4 becomes 0x5, and a
            // second raise leaves it at 0x5.
            db__obj_get_obj<S>(h, atype, nullptr, nullptr, nullptr, nullptr, &info);
            db__obj_set_obj_info<S>(h, atype, info | ATYPE_FEATURE_LEVEL_MARK);
        }
        // The handle's cached level follows at the next transaction start.
        return DB_OK;
    });
}

int db_replica_get_feature_level(db_handle* h, tbs_dbid_t replica, std::int32_t* level) {
    return db::call(h, db::read_call("db_replica_get_feature_level"), {replica}, [&](auto s) {
        using S = decltype(s);
        if (level == nullptr) db::refuse(h);
        // Replica 0 stands for this replica, found through its well-known entry. DB_NOT_FOUND
        // follows if that entry is missing too.
        if (replica == 0) replica = db__obj_lookup_wk_obj<S>(h, WK_THIS_REPLICA);
        if (replica == 0) return DB_NOT_FOUND;
        bool well_known = false;
        const tbs_dbid_t atype = feature_level_atype<S>(h, &well_known);
        // The two missing cases differ: without the attribute type the answer is level 1 with
        // DB_OK, but with the type present and no value on this replica it is DB_NOT_FOUND.
        if (atype == 0) {
            *level = DEFAULT_REPLICA_FL;
            return DB_OK;
        }
        db_attr_value_t v{};
        if (db__attr_get_obj_attr<S>(h, replica, atype, &v) == 0) return DB_NOT_FOUND;
        *level = v.integer;
        return DB_OK;
    });
}

int db_replica_raise_feature_level(db_handle* h, tbs_dbid_t replica, std::int32_t level) {
    return db::call(h, db::update_call("db_replica_raise_feature_level"), {replica}, [&](auto s) {
        using S = decltype(s);
        // This replica's entry must exist even when the caller names another replica; without it
        // nothing is written.
        const tbs_dbid_t self = db__obj_lookup_wk_obj<S>(h, WK_THIS_REPLICA);
        if (self == 0) return DB_NOT_FOUND;
        bool well_known = false;
        const tbs_dbid_t atype = feature_level_atype<S>(h, &well_known);
        if (atype == 0) return DB_NOT_FOUND;
        set_level<S>(h, replica != 0 ? replica : self, atype, level);
        return DB_OK;
    });
}

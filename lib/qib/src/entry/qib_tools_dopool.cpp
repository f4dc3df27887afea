// The public entries through which the storage-pool scrubber deletes
// derived objects and the references of those that are gone, module
// qib_tools.

#include <string>
#include <vector>

#include "db/db.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "entry/qib_entry.h"
#include "entry/qib_entry_update.h"
#include "qib/do.h"
#include "qib/pool.h"
#include "qib/qib_tools.h"

namespace {

tbs_status_t delete_refs(qibinfo* qibh, int count, const tbs_oid_t* oids) {
    if (count == 0) return TBS_STATUS_OK;
    // The counts have a lock area of their own: a locked qib is the
    // objects' lock area locked, which a transaction on the counts does
    // not see.
    const tbs_status_t st = qib_entry_refuse_if_locked(qibh);
    if (st != TBS_STATUS_OK) return st;
    return qib_entry_in_update(qibh, DB_AREA_DO_LINKS, [&](db_handle* dbh) {
        for (int i = 0; i < count; ++i) {
            const int r = db_do_lc_delete(dbh, &oids[i]);
            // 2: no count record, nothing to delete.
            if (r != DB_OK && r != 2) return r;
        }
        return DB_OK;
    });
}

// What a deletion needs of a derived object, read before it goes.
struct doomed {
    tbs_dbid_t dobj = 0;
    tbs_oid_t oid{};
    int kind = 0;  // 1: data in a container of the pool
    tbs_dbid_t pool = 0;
    tbs_dbid_t container = 0;
    std::string leaf;  // the container's pool-relative pathname
    bool referenced = false;
};

// The containers go first, then the objects whose containers went: a run
// stopped between the two leaves derived objects without containers,
// which the next scrub finds and deletes, never containers nothing names.
tbs_status_t delete_dos(qibinfo* qibh, int count, const tbs_dbid_t* dos) {
    std::vector<doomed> all(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        doomed& d = all[static_cast<std::size_t>(i)];
        d.dobj = dos[i];
        int has_data = 0;
        tbs_status_t st = do_get_info(qibh, d.dobj, STG_AREA_HEAP, nullptr, nullptr, nullptr, &d.oid,
                                      nullptr, nullptr, &has_data, nullptr);
        if (st != TBS_STATUS_OK) return st;
        if ((st = do_get_locn_info(qibh, d.dobj, &d.kind, &d.pool, &d.container)) !=
            TBS_STATUS_OK)
            return st;
    }
    if (count == 0) return TBS_STATUS_OK;
    tbs_status_t st = qib_entry_refuse_if_locked(qibh);
    if (st != TBS_STATUS_OK) return st;
    // The caller weighed the counts some time ago: a derived object that a
    // build has taken in since is needed again, and it keeps its container.
    st = qib_entry_in_trans(qibh, DB_AREA_DO_LINKS, DB_INTENT_READ, [&](db_handle* dbh) {
        for (doomed& d : all) {
            std::int32_t total = 0;
            const int r = db_do_lc_get(dbh, &d.oid, &total);
            // 2: no count record, referenced by nothing.
            if (r != DB_OK && r != 2) return r;
            d.referenced = r == DB_OK && total > 0;
        }
        return DB_OK;
    });
    if (st != TBS_STATUS_OK) return st;
    st = qib_entry_in_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_READ, [&](db_handle* dbh) {
        for (doomed& d : all) {
            if (d.referenced || d.kind != 1 || d.container == 0) continue;
            char leaf[DO_TEXT_SIZE];
            const int r = db_container_get_pname(dbh, d.container, sizeof leaf, leaf);
            if (r != DB_OK) return r;
            d.leaf = leaf;
        }
        return DB_OK;
    });
    if (st != TBS_STATUS_OK) return st;
    // A container that stays keeps its derived object; the first such
    // failure is told once the others are done.
    tbs_status_t kept = TBS_STATUS_OK;
    std::vector<const doomed*> going;
    for (const doomed& d : all) {
        if (d.referenced) continue;
        const tbs_status_t rm =
            d.leaf.empty() ? TBS_STATUS_OK : pool_delete_container(qibh, d.pool, d.leaf.c_str());
        // A container already gone is what the deletion wanted.
        if (rm == TBS_STATUS_OK || rm == TBS_ST_ENOENT)
            going.push_back(&d);
        else if (kept == TBS_STATUS_OK)
            kept = rm;
    }
    if (going.empty()) return kept;
    st = qib_entry_in_update(qibh, DB_AREA_OBJECTS, [&](db_handle* dbh) {
        for (const doomed* d : going) {
            const int r = db_obj_delete(dbh, d->dobj);
            if (r != DB_OK) return r;
        }
        return DB_OK;
    });
    if (st != TBS_STATUS_OK) return st;
    std::vector<tbs_oid_t> oids;
    oids.reserve(going.size());
    for (const doomed* d : going) oids.push_back(d->oid);
    st = delete_refs(qibh, static_cast<int>(oids.size()), oids.data());
    return st != TBS_STATUS_OK ? st : kept;
}

}  // namespace

tbs_status_t qib_do_oid_delete_refs(qibinfo* qibh, int count, const tbs_oid_t* oids) {
    if (count < 0 || (count > 0 && oids == nullptr)) return TBS_ST_EINVAL;
    return QIB_ENTRY_GUARDED(qibh, delete_refs(qibh, count, oids));
}

tbs_status_t qib_do_delete_dos(qibinfo* qibh, int count, const tbs_dbid_t* dos) {
    if (count < 0 || (count > 0 && dos == nullptr)) return TBS_ST_EINVAL;
    return QIB_ENTRY_GUARDED(qibh, delete_dos(qibh, count, dos));
}

// The public entries of the maintenance tools and the identity walker,
// module qib_tools.

#include <cstring>

#include "db/db_admin.h"
#include "db/db_meta.h"
#include "entry/qib_entry.h"
#include "entry/qib_update.h"
#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_tools.h"
#include "qib/utl.h"

tbs_status_t qib_events_delete(qibinfo* qibh, const tbs_dbid_t* events, int n) {
    // A null array is accepted only with n == 0; that case is not cut short but goes on through
    // the update with nothing to delete. The test stands ahead of the guard, so bad arguments
    // start no update.
    if (n < 0 || (n > 0 && events == nullptr)) return TBS_ST_EINVAL;
    return QIB_ENTRY_GUARDED(
        qibh, qib_in_update(qibh, [&](db_handle* dbh) { return db_events_delete(dbh, events, n); }));
}

tbs_status_t qib_oplog_trim_entries(qibinfo* qibh, const qib_oplog_order_t* orders, int count) {
    // Same rule as for events: a negative count, or a null array with a positive count, is refused
    // before any update begins.
    if (count < 0 || (count > 0 && orders == nullptr)) return TBS_ST_EINVAL;
    return QIB_ENTRY_GUARDED(qibh, qib_in_update(qibh, [&](db_handle* dbh) {
                                 return db_oplog_delete_entries(dbh, orders, count);
                             }));
}

tbs_status_t qib_cr_delete_stranded_crs(qibinfo* qibh, tbs_dbid_t view, std::int32_t smallest_age,
                                        int largest, int* deleted, int* left) {
    // Both counters are required because they are cleared at once and then written directly from
    // inside the update. Clearing them first means a call that fails before the deletion runs
    // leaves 0 and 0; after any other failure they may hold partial figures, so they count only
    // with TBS_STATUS_OK.
    if (deleted == nullptr || left == nullptr) return TBS_ST_EINVAL;
    *deleted = 0;
    *left = 0;
    return QIB_ENTRY_GUARDED(qibh, qib_in_update(qibh, [&](db_handle* dbh) {
                                 return db_cr_delete_strands(dbh, view, smallest_age, largest,
                                                             deleted, left);
                             }));
}

tbs_status_t qib_pool_get_info(qibinfo* qibh, tbs_dbid_t pool, stg_area area,
                               qib_pool_info_t* info) {
    return QIB_ENTRY_GUARDED(qibh, pool_get_info(qibh, pool, area, info));
}

tbs_status_t qib_pool_free_info(qibinfo* qibh, qib_pool_info_t* info) {
    return QIB_ENTRY_GUARDED(qibh, pool_free_info(qibh, info));
}

tbs_status_t qib_pool_get_pname(qibinfo* qibh, tbs_dbid_t pool, int relative, int size,
                                char* buf) {
    return QIB_ENTRY_GUARDED(qibh, pool_get_pname(qibh, pool, relative, size, buf));
}

tbs_status_t qib_pool_get_poolkind(qibinfo* qibh, tbs_dbid_t pool, std::int32_t* kind) {
    return QIB_ENTRY_GUARDED(qibh, pool_get_poolkind(qibh, pool, kind));
}

tbs_status_t qib_do_get_data(qibinfo* qibh, tbs_dbid_t dobj, int relative, int size, char* buf) {
    return QIB_ENTRY_GUARDED(qibh, do_get_data(qibh, dobj, relative, size, buf));
}

tbs_status_t qib_do_get_crh(qibinfo* qibh, tbs_dbid_t dobj, tbs_dbid_t* crh) {
    return QIB_ENTRY_GUARDED(qibh, do_get_crh(qibh, dobj, crh));
}

tbs_status_t qib_do_oids_get_containers(qibinfo* qibh, const tbs_oid_t* oids, int n,
                                        qib_do_container_info_t* records, int size, char* names,
                                        int* count) {
    return QIB_ENTRY_GUARDED(qibh,
                             do_oids_get_containers(qibh, oids, n, records, size, names, count));
}

// Besides the view and the two words, this hands back data and three arrays, each array with its
// own count. The caller has to keep the counts, since qib_cr_free_cr_info asks for them again.
tbs_status_t qib_cr_get_cr_info(qibinfo* qibh, tbs_dbid_t cr, tbs_dbid_t* view,
                                tbs_cr_compressed_t** data, tbs_oid_t** oids, int* noids,
                                tbs_dbid_t** subs, int* nsubs, std::uint32_t* word1,
                                std::uint32_t* word2, tbs_cr_dep_hash_t** pairs, int* npairs) {
    return QIB_ENTRY_GUARDED(qibh, cr_get_cr_info(qibh, cr, view, data, oids, noids, subs, nsubs,
                                                  word1, word2, pairs, npairs));
}

// Takes the pointers and counts one by one as qib_cr_get_cr_info gave them; noids, nsubs and
// npairs must still match their arrays.
tbs_status_t qib_cr_free_cr_info(qibinfo* qibh, tbs_cr_compressed_t* data, tbs_oid_t* oids,
                                 int noids, tbs_dbid_t* subs, int nsubs, tbs_cr_dep_hash_t* pairs,
                                 int npairs) {
    return QIB_ENTRY_GUARDED(qibh,
                             cr_free_cr_info(qibh, data, oids, noids, subs, nsubs, pairs, npairs));
}

tbs_status_t qib_replica_get_info(qibinfo* qibh, tbs_dbid_t replica, stg_area area,
                                  qib_replica_info_t* info, qib_wndx_preserve_t* preserve) {
    return QIB_ENTRY_GUARDED(qibh, replica_get_info(qibh, replica, area, info, preserve));
}

// Takes only the info record; the preserve argument of qib_replica_get_info has no part in the
// release.
tbs_status_t qib_replica_free_info(qibinfo* qibh, qib_replica_info_t* info) {
    return QIB_ENTRY_GUARDED(qibh, replica_free_info(qibh, info));
}

tbs_status_t qib_replica_next_export_times(qibinfo* qibh, tbs_dbid_t replica,
                                           qib_cursor_h_t* cursor, int max, std::int32_t* times,
                                           int* count) {
    return QIB_ENTRY_GUARDED(qibh,
                             replica_next_export_times(qibh, replica, cursor, max, times, count));
}

tbs_status_t qib_policy_get_info(qibinfo* qibh, tbs_dbid_t policy, int check,
                                 qib_policy_info_t* info) {
    return QIB_ENTRY_GUARDED(qibh, policy_get_info(qibh, policy, check, info));
}

// Works on policy info the caller already holds, so it needs no qibh and runs outside the entry
// guard.
tbs_status_t qib_utl_get_obj_acl_from_policy_info(qib_mtype_t mtype, const qib_policy_info_t* list,
                                                  const qib_policy_obj_acl_t** entry) {
    return utl_get_obj_acl_from_policy_info(mtype, list, entry);
}

// The result can be null as far as this file is concerned: qib_utl_str_to_mtype tests for that
// before comparing words.
const char* qib_utl_mtype_to_str(qib_mtype_t mtype) {
    return utl_mtype_to_str(mtype);
}

const char* qib_utl_op_to_str(qib_op_t op) {
    return utl_op_to_str(op);
}

const char* qib_utl_evkind_to_str(std::int32_t kind) {
    return utl_evkind_to_str(kind);
}

// There is no separate status here, so an unrecognised word can show only in the returned value.
qib_op_t qib_utl_str_to_op(const char* text) {
    return utl_str_to_op(text);
}

namespace {
// The meta-types of the shared words: before feature level 7, and from it.
struct twin {
    // Both members have the same type and the table fills them by position, old first; a swapped
    // pair would compile and reverse the choice made by level.
    qib_mtype_t old_mtype, own_mtype;
};
constexpr twin twins[] = {{28, 38}, {33, 41}};  // activity, baseline
// The bound is inclusive: level 7 itself already selects own_mtype.
constexpr std::int32_t OWN_MTYPES_LEVEL = 7;
}  // namespace

// Turns a word into a meta-type, where a few words stand for two of them and the repository's
// feature level decides. For the word shared by 28 and 38, level 6 gives 28 and level 7 gives 38.
// A word outside the table gets the vocabulary's answer, and qibh is not used for it.
tbs_status_t qib_utl_str_to_mtype(qibinfo* qibh, const char* text, qib_mtype_t* mtype) {
    if (mtype == nullptr) return TBS_ST_EINVAL;
    *mtype = 0;
    // Kept in a local until the loop has found no twin, so if the feature level cannot be read the
    // caller sees 0 and the error, not a meta-type chosen without the level.
    const qib_mtype_t m = utl_str_to_mtype(text);
    for (const twin& t : twins) {
        // Only the word both meta-types show; the vocabulary's other words
        // (those it reads as the old meta-type) stay as it gives them.
        const char* old_word = utl_mtype_to_str(t.old_mtype);
        const char* own_word = utl_mtype_to_str(t.own_mtype);
        // The text must equal both words, so a row whose two meta-types print differently never
        // applies. The null tests come first because strcmp may not be given a null pointer; a
        // null text skips both rows and ends with the vocabulary's answer.
        if (text == nullptr || old_word == nullptr || own_word == nullptr ||
            std::strcmp(text, old_word) != 0 || std::strcmp(text, own_word) != 0)
            continue;
        // Read only after a row has matched, so a failure to get the level can affect the shared
        // words alone.
        std::int32_t level = 0;
        const tbs_status_t st = qib_ob_get_feature_level(qibh, &level);
        if (st != TBS_STATUS_OK) return st;
        *mtype = level >= OWN_MTYPES_LEVEL ? t.own_mtype : t.old_mtype;
        return TBS_STATUS_OK;
    }
    *mtype = m;
    // The status is OK whatever the vocabulary made of the word, so a caller has to look at *mtype
    // itself to learn whether the word was known.
    return TBS_STATUS_OK;
}

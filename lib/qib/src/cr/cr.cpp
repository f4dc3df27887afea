// Configuration records read and released.
#include "qib/cr.h"

#include <utility>

#include "common/info_frame.h"
#include "db/db_meta.h"
#include "qib/map_db.h"
#include "tbs/status.h"

using qib_info::read_frame;

namespace {

// Reads configuration records and releases what the reads handed out. The getters share one read
// that takes null for the parts not wanted, and the release calls share one free. Arrays and data
// from a getter belong to the caller, who gives them back with the same counts. An empty list is a
// null array with count 0 in both directions.
constexpr const char* source = "lib/qib/src/cr/cr.cpp";

// An array out and its count are asked together or not at all.
template <class T>
bool paired(T** array, const int* count) {
    // Both null or both given passes. An array without its count is refused, because the code
    // after the read looks at the count whenever the array is asked for.
    return (array == nullptr) == (count == nullptr);
}

// The read behind the three getters, under the name "cr_get_cr_info".
tbs_status_t get_info(qibinfo* qibh, tbs_dbid_t cr, tbs_dbid_t* view, tbs_cr_compressed_t** data,
                      tbs_oid_t** oids, int* noids, tbs_dbid_t** subs, int* nsubs,
                      std::uint32_t* word1, std::uint32_t* word2, tbs_cr_dep_hash_t** pairs,
                      int* npairs) {
    read_frame f(qibh, CR_SUBSYS, "cr_get_cr_info", source);
    // Tested before enter, so a refusal opens no transaction. The data can only be asked for
    // together with the view, while the view may be asked for alone.
    if (!paired(oids, noids) || !paired(subs, nsubs) || !paired(pairs, npairs) ||
        (data != nullptr && view == nullptr) || cr == 0) {
        // enter normally writes this trace, but it is not reached on this path.
        qib_info::called(CR_SUBSYS, "cr_get_cr_info");
        return f.bad_args(__LINE__);
    }
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    int r =
        db_cr_get(f.dbh(), cr, view, data, oids, noids, subs, nsubs, word1, word2, pairs, npairs);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    // The database hands out small blocks for empty lists; an empty list
    // goes out as no array, as cr_free_cr_info takes it back.
    tbs_oid_t* empty_oids = oids != nullptr && *noids == 0 ? std::exchange(*oids, nullptr) : nullptr;
    // The exchange nulls the caller's pointer and keeps the block for freeing. With a count of 0
    // the block moves to empty_subs; with a count of 3 the array stays with the caller and
    // empty_subs is null.
    tbs_dbid_t* empty_subs =
        subs != nullptr && *nsubs == 0 ? std::exchange(*subs, nullptr) : nullptr;
    tbs_cr_dep_hash_t* empty_pairs =
        pairs != nullptr && *npairs == 0 ? std::exchange(*pairs, nullptr) : nullptr;
    if (empty_oids != nullptr || empty_subs != nullptr || empty_pairs != nullptr) {
        // This must run before the end, which clears the handle that f.dbh() gives. Lists with
        // entries are passed as null here, so they stay with the caller.
        r = db_cr_free(f.dbh(), nullptr, empty_oids, 0, empty_subs, 0, empty_pairs, 0);
        if (r != DB_OK) return f.fail_db(r, __LINE__);
    }
    return f.end(__LINE__);
}

}  // namespace

tbs_status_t cr_get_cr_info(qibinfo* qibh, tbs_dbid_t cr, tbs_dbid_t* view,
                            tbs_cr_compressed_t** data, tbs_oid_t** oids, int* noids,
                            tbs_dbid_t** subs, int* nsubs, std::uint32_t* word1,
                            std::uint32_t* word2, tbs_cr_dep_hash_t** pairs, int* npairs) {
    return get_info(qibh, cr, view, data, oids, noids, subs, nsubs, word1, word2, pairs, npairs);
}

tbs_status_t cr_get_cr(qibinfo* qibh, tbs_dbid_t cr, tbs_dbid_t* view, tbs_cr_compressed_t** data) {
    // get_info writes its own entry trace as well, so one call shows up under both names.
    qib_info::called(CR_SUBSYS, "cr_get_cr");
    return get_info(qibh, cr, view, data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr);
}

tbs_status_t cr_get_view(qibinfo* qibh, tbs_dbid_t cr, tbs_dbid_t* view) {
    qib_info::called(CR_SUBSYS, "cr_get_view");
    // Only the view is asked for, so the caller has nothing to release afterwards.
    return get_info(qibh, cr, view, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr);
}

namespace {

tbs_status_t free_info(qibinfo* qibh, tbs_cr_compressed_t* data, tbs_oid_t* oids, int noids,
                       tbs_dbid_t* subs, int nsubs, tbs_cr_dep_hash_t* pairs, int npairs) {
    db_handle* dbh = nullptr;
    // No frame and no transaction is used here, so a failed free is reported directly and there is
    // nothing to abort.
    tbs_status_t st = map_get_dbh(qibh, 1, 0, &dbh);
    if (st != TBS_STATUS_OK) return st;
    const int r = db_cr_free(dbh, data, oids, noids, subs, nsubs, pairs, npairs);
    return r == DB_OK ? TBS_STATUS_OK : map_db_report_error(qibh, r);
}

// An array is given exactly when its count is not 0.
template <class T>
bool matches(const T* array, int count) {
    // Count 0 with null and count 3 with an array pass; count 3 with null, count 0 with an array,
    // and a negative count are refused.
    return count >= 0 && (array != nullptr) == (count != 0);
}

}  // namespace

tbs_status_t cr_free_cr_info(qibinfo* qibh, tbs_cr_compressed_t* data, tbs_oid_t* oids, int noids,
                             tbs_dbid_t* subs, int nsubs, tbs_cr_dep_hash_t* pairs, int npairs) {
    qib_info::called(CR_SUBSYS, "cr_free_cr_info");
    // The data block has no count and is not part of this test; it goes on to the free as given.
    if (!matches(oids, noids) || !matches(subs, nsubs) || !matches(pairs, npairs))
        return qib_query::bad_args(CR_SUBSYS, "cr_free_cr_info", source, __LINE__, TBS_ST_ERROR);
    return free_info(qibh, data, oids, noids, subs, nsubs, pairs, npairs);
}

tbs_status_t cr_free_cr(qibinfo* qibh, tbs_cr_compressed_t* data) {
    qib_info::called(CR_SUBSYS, "cr_free_cr");
    // The three lists go as null with count 0, the same form that cr_free_cr_info accepts for an
    // empty list.
    return free_info(qibh, data, nullptr, 0, nullptr, 0, nullptr, 0);
}

// Versions: structure queries and batches, checkouts, predecessors, merges
// and the mastership check of their labels.
#include "qib/ver.h"

#include <algorithm>
#include <initializer_list>

#include <cstring>

#include "ver/ver_internal.h"
#include "common/query_frame.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "ks/strutl.h"
#include "qib/branch.h"
#include "qib/lbtype.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/map_perm.h"
#include "qib/obj.h"
#include "qib/obj_master.h"
#include "qib/ver_testing.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// Looks up facts about versions by id: element, branch, number, checkout, predecessor and merge
// links. Single lookups enter a frame, ask the map cache or the database, and end the frame before
// they report success. Array lookups go through batches, which opens one frame per database call;
// when the database refuses such a call, ver_get_elems and ver_get_details start over with
// one_by_one. The functions share no state of their own except the batch_ops pointer.
constexpr const char* source = "lib/qib/src/ver/ver.cpp";

using namespace ver_internal;

// Well-known objects.
constexpr int wk_root_dir = 2;
constexpr int wk_merge_hltype = 13;
// Like the other wk_ values this is a key, not an object id: ver_get_elems_crdes has
// map_get_wk_obj turn it into the id used in the given qib.
constexpr int wk_crde_hltype = 66;

// The batch calls: the database's, unless a test put others in place.
const ver_batch_ops db_batch_ops = {db_ver_get_elems, db_ver_get_details};
// A plain pointer, read again at each batch call, so it should change only while no batch lookup
// is running on another thread.
const ver_batch_ops* batch_ops = &db_batch_ops;

// A single lookup through a version cache.
tbs_status_t cached(qibinfo* qibh, const char* query, tbs_dbid_t ver, tbs_dbid_t* out,
                    tbs_status_t (*lookup)(qibinfo*, tbs_dbid_t, tbs_dbid_t*)) {
    if (out == nullptr) return bad_args(source, query, __LINE__);
    *out = 0;
    // The output is already 0 here, so each failure from this point on leaves the caller with 0
    // rather than an old id.
    frame f(qibh, query, source);
    tbs_status_t st = f.enter(ver, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    // The lookup fills a local, because the frame can still fail to end after the lookup has
    // succeeded.
    tbs_dbid_t got = 0;
    if ((st = lookup(qibh, ver, &got)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *out = got;
    return TBS_STATUS_OK;
}

// The batch walk shared by the batch lookups: call(dbh, at, n, &done)
// makes the database call for versions [at, at + n) in the batch's own
// transaction.  Result 12 with a fallback answers 12 to the caller.
template <class Call>
tbs_status_t batches(qibinfo* qibh, const char* query, int count, const tbs_dbid_t* vers,
                     int batch, bool has_fallback, bool* refused, Call&& call) {
    *refused = false;
    // The step is what the database reports as done, not the size asked for. With count 250 and
    // batch 100, calls that do 100, 60 and 90 versions start at 0, 100 and 160. A count of 0
    // returns success without opening a frame.
    for (int at = 0; at < count;) {
        const int n = std::min(batch, count - at);
        // The frame lives for one round, so no transaction spans two batches. A failure in a later
        // round leaves the results of earlier rounds in the caller's arrays.
        frame f(qibh, query, source);
        tbs_status_t st = f.enter();
        if (st != TBS_STATUS_OK) return st;
        // Every id of the round is checked before the database sees any of them. Ids that the call
        // then leaves undone are checked again in the next round.
        if ((st = f.check_all(n, vers + at, __LINE__)) != TBS_STATUS_OK) return st;
        int done = 0;
        const int r = call(f.dbh(), at, n, &done);
        // The result is looked at once the batch's transaction is over.
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        if (r == DB_REFUSED && has_fallback) {
            *refused = true;
            // The refusal travels in *refused while the status stays OK, so a caller with a
            // fallback has to test both.
            return TBS_STATUS_OK;
        }
        // A refusal without a fallback ends up here too and is reported like any other database
        // error.
        if (r != DB_OK) return f.fail_db(r, __LINE__);
        // Success with nothing done would leave the position unchanged and repeat the same call
        // forever.
        if (done <= 0) return f.fail(TBS_ST_ERROR, __LINE__);
        at += done;
    }
    return TBS_STATUS_OK;
}

// The fallback: every version one by one, VER_ELEMS_BATCH to a read
// transaction.
template <class One>
tbs_status_t one_by_one(qibinfo* qibh, const char* query, int count, const tbs_dbid_t* vers,
                        One&& one) {
    for (int at = 0; at < count; at += VER_ELEMS_BATCH) {
        const int n = std::min(VER_ELEMS_BATCH, count - at);
        frame f(qibh, query, source);
        tbs_status_t st = f.enter();
        if (st != TBS_STATUS_OK) return st;
        for (int i = at; i < at + n; ++i) {
            if ((st = f.check(vers[i], __LINE__)) != TBS_STATUS_OK) return st;
            int r = DB_OK;
            // The callback reports errors in two ways. If it sets r, the database code is reported
            // and its status is dropped; if r is still DB_OK, the status itself is reported.
            if ((st = one(f, i, &r)) != TBS_STATUS_OK)
                return r != DB_OK ? f.fail_db(r, __LINE__) : f.fail(st, __LINE__);
        }
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    }
    return TBS_STATUS_OK;
}

// A negative count, or a null array behind a positive one.
bool bad_arrays(int count, std::initializer_list<const void*> arrays) {
    if (count < 0) return true;
    // An empty request is valid even with null arrays, so nothing after this check may touch an
    // array before looking at the count.
    if (count == 0) return false;
    for (const void* a : arrays)
        if (a == nullptr) return true;
    return false;
}

}  // namespace

void ver_set_batch_ops_for_test(const ver_batch_ops* ops) {
    // Null restores the database's own calls. The pointer is kept rather than the struct copied,
    // so the caller's struct must outlive its use here.
    batch_ops = ops != nullptr ? ops : &db_batch_ops;
}

// ---- Structure ------------------------------------------------------------------------------

tbs_status_t ver_get_elem(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t* elem) {
    return cached(qibh, "ver_get_elem", ver, elem, map_ver_get_elem);
}

tbs_status_t ver_get_branch(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t* branch) {
    return cached(qibh, "ver_get_branch", ver, branch, map_ver_get_branch);
}

tbs_status_t ver_get_ver_num(qibinfo* qibh, tbs_dbid_t ver, qib_ver_num_t* num) {
    if (num == nullptr) return bad_args(source, "ver_get_ver_num", __LINE__);
    frame f(qibh, "ver_get_ver_num", source);
    tbs_status_t st = f.enter(ver, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    qib_ver_num_t n = VER_NUM_NONE;
    int r = DB_OK;
    st = ver_num_in(f, ver, &n, &r);
    // A status of -1 says that the database call failed and left its code in r, so the error is
    // built from r.
    if (st == -1) return f.fail_db(r, __LINE__);
    if (st == TBS_ST_NOT_FOUND) {
        // Checked out: an answer, the level ends normally.
        *num = VER_NUM_NONE;
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        return TBS_ST_NOT_FOUND;
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *num = n;
    return TBS_STATUS_OK;
}

// ---- Batches --------------------------------------------------------------------------------

tbs_status_t ver_get_elems(qibinfo* qibh, int count, const tbs_dbid_t* vers, tbs_dbid_t* elems) {
    constexpr const char* q = "ver_get_elems";
    if (bad_arrays(count, {vers, elems})) return bad_args(source, q, __LINE__);
    bool refused = false;
    // Results land directly in the caller's array at the batch's offset, with no copy in between.
    tbs_status_t st = batches(qibh, q, count, vers, VER_ELEMS_BATCH, true, &refused,
                              [&](db_handle* dbh, int at, int n, int* done) {
                                  return batch_ops->get_elems(dbh, vers + at, n, elems + at,
                                                              done);
                              });
    // After a refusal the fallback begins again at index 0 and overwrites whatever earlier batches
    // had stored.
    if (st != TBS_STATUS_OK || !refused) return st;
    return one_by_one(qibh, q, count, vers, [&](frame&, int i, int*) {
        return map_ver_get_elem(qibh, vers[i], &elems[i]);
    });
}

tbs_status_t ver_get_details(qibinfo* qibh, int count, const tbs_dbid_t* vers, tbs_dbid_t* elems,
                             tbs_dbid_t* branches, qib_ver_num_t* nums) {
    constexpr const char* q = "ver_get_details";
    if (bad_arrays(count, {vers, elems, branches, nums})) return bad_args(source, q, __LINE__);
    // The database call fills nums through an int32 pointer, so both types must have the same size
    // for the elements to line up.
    static_assert(sizeof(qib_ver_num_t) == sizeof(std::int32_t));
    bool refused = false;
    tbs_status_t st =
        batches(qibh, q, count, vers, VER_DETAILS_BATCH, true, &refused,
                [&](db_handle* dbh, int at, int n, int* done) {
                    return batch_ops->get_details(dbh, vers + at, n, elems + at, branches + at,
                                                  reinterpret_cast<std::int32_t*>(nums + at),
                                                  done);
                });
    if (st != TBS_STATUS_OK || !refused) return st;
    return one_by_one(qibh, q, count, vers, [&](frame& f, int i, int* r) {
        tbs_status_t s = map_ver_get_elem(qibh, vers[i], &elems[i]);
        if (s == TBS_STATUS_OK) s = map_ver_get_branch(qibh, vers[i], &branches[i]);
        if (s != TBS_STATUS_OK) return s;
        std::int32_t n = 0;
        // TBS_ST_ERROR only stops the walk here: one_by_one sees the database code in *r and
        // reports that instead.
        if ((*r = db_ver_get_ver_num(f.dbh(), vers[i], &n)) != DB_OK) return TBS_ST_ERROR;
        nums[i] = static_cast<qib_ver_num_t>(n);
        return TBS_STATUS_OK;
    });
}

tbs_status_t ver_get_elems_crdes(qibinfo* qibh, int count, const tbs_dbid_t* vers,
                                 tbs_dbid_t* elems, tbs_dbid_t* crdes) {
    constexpr const char* q = "ver_get_elems_crdes";
    if (bad_arrays(count, {vers, elems, crdes})) return bad_args(source, q, __LINE__);
    bool refused = false;
    // Scratch space for one batch, filled from index 0 on each call, while the caller's arrays are
    // addressed from at.
    std::int32_t c1[VER_CRDES_BATCH], c2[VER_CRDES_BATCH];
    tbs_status_t st =
        batches(qibh, q, count, vers, VER_CRDES_BATCH, false, &refused,
                [&](db_handle* dbh, int at, int n, int* done) {
                    const int r = db_ver_get_elems_crdes(dbh, vers + at, n, elems + at, c1, c2,
                                                         done);
                    // Only the first *done entries hold results. An id counts only when both
                    // columns agree: with at 100 and i 3, the pair 57 and 57 stores 57 in
                    // crdes[103], while 57 and 60 store 0.
                    if (r == DB_OK)
                        for (int i = 0; i < *done; ++i)
                            crdes[at + i] =
                                c1[i] == c2[i] ? static_cast<tbs_dbid_t>(c1[i]) : 0;
                    return r;
                });
    // The first entry decides for the whole array: if it is not 0, the results stand as they are.
    // The count is tested before crdes[0] is read, because an empty request may come with a null
    // array.
    if (st != TBS_STATUS_OK || count == 0 || crdes[0] != 0) return st;
    // Versions under the root directory of a qib that is itself part of a
    // component: the root directory stands for the crde.
    tbs_dbid_t root = 0, hltype = 0;
    int has = 0;
    if ((st = map_get_wk_obj(qibh, wk_root_dir, &root)) != TBS_STATUS_OK ||
        (st = map_get_wk_obj(qibh, wk_crde_hltype, &hltype)) != TBS_STATUS_OK)
        return st;
    // Without either well-known object there is no link to look for, and the batch results stand.
    if (root == 0 || hltype == 0) return TBS_STATUS_OK;
    if ((st = obj_has_hlink(qibh, root, hltype, 0, &has)) != TBS_STATUS_OK) return st;
    // The root directory replaces every entry, including those that were not 0.
    if (has)
        for (int i = 0; i < count; ++i) crdes[i] = root;
    return TBS_STATUS_OK;
}

tbs_status_t ver_get_branch_types(qibinfo* qibh, int count, const tbs_dbid_t* vers,
                                  tbs_dbid_t* brtypes) {
    constexpr const char* q = "ver_get_branch_types";
    if (bad_arrays(count, {vers, brtypes})) return bad_args(source, q, __LINE__);
    // Needed by the signature of batches only; with no fallback it stays false and a refusal comes
    // back as an error.
    bool refused = false;
    return batches(qibh, q, count, vers, VER_BRTYPES_BATCH, false, &refused,
                   [&](db_handle* dbh, int at, int n, int* done) {
                       return db_ver_get_branch_types(dbh, vers + at, n, brtypes + at, done);
                   });
}

// ---- Checkouts ------------------------------------------------------------------------------

namespace {

// The version's checkout object in the frame's transaction: *found false
// when it is not checked out.
tbs_status_t ckout_of(frame& f, tbs_dbid_t ver, tbs_dbid_t* ckout, bool* found) {
    const int r = db_ver_get_ckout(f.dbh(), ver, ckout);
    // Only DB_NOT_FOUND becomes an answer. Other errors have already gone through the frame here,
    // so callers return the status as it is and do not fail the frame a second time.
    if (r != DB_OK && r != DB_NOT_FOUND) return f.fail_db(r, __LINE__);
    *found = r == DB_OK;
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t ver_get_ckout_info(qibinfo* qibh, tbs_dbid_t ver, qib_ckout_info_t* info) {
    if (info == nullptr) return bad_args(source, "ver_get_ckout_info", __LINE__);
    frame f(qibh, "ver_get_ckout_info", source);
    tbs_status_t st = f.enter(ver, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t ckout = 0;
    bool found = false;
    if ((st = ckout_of(f, ver, &ckout, &found)) != TBS_STATUS_OK) return st;
    // Not checked out is an answer, not a failure: the level ends normally
    // so that a caller's transaction goes on.
    if (!found) {
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        return TBS_ST_NOT_FOUND;
    }
    // The record is read while this frame is still open, and done closes the frame with the status
    // of that read.
    return f.done(ver_ckout_get_info(qibh, ckout, info), __LINE__);
}

tbs_status_t ver_is_checked_out(qibinfo* qibh, tbs_dbid_t ver, int* flag) {
    if (flag == nullptr) return bad_args(source, "ver_is_checked_out", __LINE__);
    frame f(qibh, "ver_is_checked_out", source);
    tbs_status_t st = f.enter(ver, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t ckout = 0;
    bool found = false;
    if ((st = ckout_of(f, ver, &ckout, &found)) != TBS_STATUS_OK) return st;
    // Being checked out or not are both success here, unlike in ver_get_ckout_info, which returns
    // TBS_ST_NOT_FOUND for a version that is not checked out. On failure *flag keeps its old
    // value.
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *flag = found ? 1 : 0;
    return TBS_STATUS_OK;
}

tbs_status_t ver_ckout_get_master(qibinfo* qibh, const qib_ckout_info_t* info,
                                  tbs_dbid_t* master) {
    if (info == nullptr || master == nullptr) return bad_args(source, "ver_ckout_get_master", __LINE__);
    qib_query::called(VER_SUBSYS, "ver_ckout_get_master");
    std::int32_t level = 0;
    tbs_status_t st = map_get_feature_level(qibh, &level);
    if (st != TBS_STATUS_OK) return st;
    // The checkout's own master counts only from feature level 2 on and only when it is set. Level
    // 1 with master 88, or level 2 with master 0, both fall through to the master of the
    // checkout's branch.
    if (level >= 2 && info->master != 0) {
        *master = info->master;
        return TBS_STATUS_OK;
    }
    return obj_get_master(qibh, info->branch, 0, master);
}

tbs_status_t ver_get_pred_ver(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t* pred) {
    if (pred == nullptr) return bad_args(source, "ver_get_pred_ver", __LINE__);
    *pred = 0;
    frame f(qibh, "ver_get_pred_ver", source);
    tbs_status_t st = f.enter(ver, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t got = 0;
    int checked_out = 0, same_branch = 0;
    // The call also delivers the two flags, which are not passed on; only the predecessor id is.
    const int r = db_ver_get_pred_ver(f.dbh(), ver, &got, &checked_out, &same_branch);
    // DB_NOT_FOUND gets no special treatment here, so it fails the frame like other database
    // errors, and *pred stays 0.
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
    *pred = got;
    return TBS_STATUS_OK;
}

tbs_status_t ver_find_merge(qibinfo* qibh, tbs_dbid_t from, tbs_dbid_t to, qibinfo** hlink_qibh,
                            tbs_dbid_t* hlink) {
    // Both ends are looked up in the same qib, and the order of from and to is passed on as given.
    return obj_find_wk_hlink(qibh, from, qibh, to, wk_merge_hltype, hlink_qibh, hlink);
}


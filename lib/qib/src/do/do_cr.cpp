// The configuration records of derived objects.
#include <algorithm>

#include "db/db_meta.h"
#include "do_internal.h"
#include "qib/cr.h"
#include "qib/map_cache.h"
#include "tbs/status.h"

using do_internal::DERIVED;
using qib_info::read_frame;

namespace {

// Finds the configuration record of a derived object, either as its handle or as the record's
// contents, starting from an oid or a dbid. The dbid forms turn the dbid into an oid with
// enter_obj, and from there both forms share lookup or get_cr. Each of these calls works inside a
// single read frame that the helpers take over from their caller. The batch form, do_oid_get_crhs,
// opens a new frame for each batch instead.
constexpr const char* source = "lib/qib/src/do/do_cr.cpp";

// The look-up inside a frame already open: 1002 passes through quietly.
tbs_status_t lookup(read_frame& f, const tbs_oid_t* oid, tbs_dbid_t* crh, int line) {
    tbs_dbid_t found = 0;
    // The caller's handle is written only on success, so after a failure it keeps the 0 that the
    // public functions put there.
    const tbs_status_t st = f.quiet(db_cr_lookup_by_do(f.dbh(), oid, &found), line);
    if (st == TBS_STATUS_OK) *crh = found;
    return st;
}

// The record of the oid, inside the frame: its handle, then cr_get_cr.
tbs_status_t get_cr(read_frame& f, const tbs_oid_t* oid, tbs_dbid_t* view,
                    tbs_cr_compressed_t** data, int line) {
    tbs_dbid_t found = 0;
    const int r = db_cr_lookup_by_do(f.dbh(), oid, &found);
    // Only a failed look-up leaves through quiet. On success the frame stays open, because
    // cr_get_cr still has to run before end.
    if (r != DB_OK) return f.quiet(r, line);
    const tbs_status_t st = cr_get_cr(f.qibh(), found, view, data);
    if (st != TBS_STATUS_OK) return f.fail(st, line);
    return f.end(line);
}

// The oid of a derived object, checked, in the frame.
tbs_status_t enter_obj(read_frame& f, tbs_dbid_t dobj, tbs_oid_t* oid) {
    // On success the frame is left open for the caller to go on with lookup or get_cr; on failure
    // the caller just returns the status.
    tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = f.check(dobj, DERIVED, __LINE__)) != TBS_STATUS_OK) return st;
    if ((st = map_obj_get_oid(f.qibh(), dobj, oid)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t do_oid_get_crh(qibinfo* qibh, const tbs_oid_t* oid, tbs_dbid_t* crh) {
    read_frame f(qibh, DO_SUBSYS, "do_oid_get_crh", source);
    if (oid == nullptr || crh == nullptr) {
        qib_info::called(DO_SUBSYS, "do_oid_get_crh");
        return f.bad_args(__LINE__);
    }
    *crh = 0;
    const tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    return lookup(f, oid, crh, __LINE__);
}

tbs_status_t do_get_crh(qibinfo* qibh, tbs_dbid_t dobj, tbs_dbid_t* crh) {
    read_frame f(qibh, DO_SUBSYS, "do_get_crh", source);
    if (crh == nullptr) {
        qib_info::called(DO_SUBSYS, "do_get_crh");
        return f.bad_args(__LINE__);
    }
    *crh = 0;
    tbs_oid_t oid{};
    const tbs_status_t st = enter_obj(f, dobj, &oid);
    if (st != TBS_STATUS_OK) return st;
    return lookup(f, &oid, crh, __LINE__);
}

tbs_status_t do_oid_get_cr(qibinfo* qibh, const tbs_oid_t* oid, tbs_dbid_t* view,
                           tbs_cr_compressed_t** data) {
    read_frame f(qibh, DO_SUBSYS, "do_oid_get_cr", source);
    if (oid == nullptr) {
        qib_info::called(DO_SUBSYS, "do_oid_get_cr");
        return f.bad_args(__LINE__);
    }
    const tbs_status_t st = f.enter(__LINE__);
    if (st != TBS_STATUS_OK) return st;
    return get_cr(f, oid, view, data, __LINE__);
}

tbs_status_t do_get_cr(qibinfo* qibh, tbs_dbid_t dobj, tbs_dbid_t* view,
                       tbs_cr_compressed_t** data) {
    read_frame f(qibh, DO_SUBSYS, "do_get_cr", source);
    tbs_oid_t oid{};
    const tbs_status_t st = enter_obj(f, dobj, &oid);
    if (st != TBS_STATUS_OK) return st;
    return get_cr(f, &oid, view, data, __LINE__);
}

// Works through the oids in order, and crhs[i] belongs to oids[i]. *done counts the leading
// entries that are complete, and it holds after a failure in a later batch too, so the handles
// before it can still be used.
tbs_status_t do_oid_get_crhs(qibinfo* qibh, int n, const tbs_oid_t* const* oids, tbs_dbid_t* crhs,
                             int* done) {
    qib_info::called(DO_SUBSYS, "do_oid_get_crhs");
    if (done == nullptr || n < 0 || (n > 0 && (oids == nullptr || crhs == nullptr)))
        return qib_query::bad_args(DO_SUBSYS, "do_oid_get_crhs", source, __LINE__, TBS_ST_ERROR);
    *done = 0;
    while (*done < n) {
        // If DO_CRH_BATCH were 100 and n 250, the batches would be 100, 100 and 50, provided the
        // database handles each in full. When it handles fewer, the next batch starts right after
        // the last oid handled.
        const int batch = std::min(n - *done, DO_CRH_BATCH);
        read_frame f(qibh, DO_SUBSYS, "do_oid_get_crhs", source);
        tbs_status_t st = f.start();
        if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
        int got = 0;
        const int r = db_cr_lookup_by_dos(f.dbh(), batch, oids + *done, crhs + *done, &got);
        if (r != DB_OK) return f.fail_db(r, __LINE__);
        // *done moves on only after the frame has ended well, so a batch whose frame fails is not
        // counted.
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        // A database that handled none would loop for ever.
        if (got <= 0) return TBS_ST_ERROR;
        *done += std::min(got, batch);
    }
    return TBS_STATUS_OK;
}

// Where a version's data lives: its container's pathname, inside its pool
// or joined to the pool's directory, the nearest version along the
// predecessors that has a container, and the facts that go with one.
#include <cstring>

#include "ks/strutl.h"
#include "qib/elem.h"
#include "qib/map_cache.h"
#include "qib/pool.h"
#include "qib/utl.h"
#include "qib/ver.h"
#include "ver/ver_internal.h"

using namespace ver_internal;

namespace {

// Finds where a version's data is stored and builds pathnames for it. The database gives a
// version's container and the container's pathname inside its pool; the element gives the pool,
// whose directory is put in front. The queries work inside a frame, which has to be finished once
// on each path: end for a normal result, including a version without a container, and fail for an
// error. Output buffers are emptied before the lookups start, and a pathname that does not fit is
// wiped instead of being left cut short.
constexpr const char* source = "lib/qib/src/ver/ver_data.cpp";
// The pool kinds passed to elem_get_pool: source containers are looked for in the first, built
// cleartext in the second.
constexpr int source_pool_kind = 1;
constexpr int cltxt_pool_kind = 3;

// The container's pathname inside its pool, in the frame's transaction:
// 1002 (the level ended normally) when the version has none.
tbs_status_t container_in_pool(frame& f, tbs_dbid_t ver, char (&path)[VER_PNAME_SIZE]) {
    tbs_dbid_t cont = 0;
    int r = db_ver_get_container(f.dbh(), ver, &cont);
    // Having no container is a normal answer, so the frame is ended, not failed. The frame is
    // finished on each path here that does not return OK, so the caller passes such a status
    // straight on without another end or fail.
    if (r == DB_NOT_FOUND) {
        const tbs_status_t st = f.end(__LINE__);
        return st != TBS_STATUS_OK ? st : TBS_ST_NOT_FOUND;
    }
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if ((r = db_container_get_pname(f.dbh(), cont, VER_PNAME_SIZE, path)) != DB_OK)
        return f.fail_db(r, __LINE__);
    return TBS_STATUS_OK;
}

// The element's source pool's directory, relative or full, joined with the
// pathname into the buffer.
tbs_status_t join_source_pool(qibinfo* qibh, tbs_dbid_t elem, int relative, const char* path,
                              int size, char* buf) {
    tbs_dbid_t pool = 0;
    tbs_status_t st = elem_get_pool(qibh, elem, source_pool_kind, &pool);
    if (st != TBS_STATUS_OK) return st;
    char dir[VER_PNAME_SIZE] = "";
    // relative picks the form of the pool's directory; any nonzero value is turned into 1.
    if ((st = pool_get_pname(qibh, pool, relative ? 1 : 0, sizeof dir, dir)) != TBS_STATUS_OK)
        return st;
    // size must be at least 1, because a failed join writes the terminator at buf[0]. Both callers
    // turn a zero size away before they get here.
    st = utl_concat_pname(dir, path, static_cast<std::size_t>(size), buf);
    if (st != TBS_STATUS_OK) buf[0] = '\0';
    return st;
}

// A size of 0 with a null buffer is accepted and means no buffer: (0, null) passes, while (10,
// null) and any negative size are bad.
bool bad_buffer(int size, const char* buf) {
    return size < 0 || (size > 0 && buf == nullptr);
}

}  // namespace

// With relative set, the result is the pathname inside the pool with no directory at all;
// otherwise the source pool's full directory is put in front. A version without a container gives
// TBS_ST_NOT_FOUND, even when size is 0, because the size is judged only after the lookup.
tbs_status_t ver_get_container_pname(qibinfo* qibh, tbs_dbid_t ver, int relative, int size,
                                     char* buf) {
    constexpr const char* q = "ver_get_container_pname";
    if (bad_buffer(size, buf)) return bad_args(source, q, __LINE__, TBS_ST_EINVAL);
    if (size > 0) buf[0] = '\0';
    frame f(qibh, q, source);
    tbs_status_t st = f.enter(ver, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    char path[VER_PNAME_SIZE] = "";
    if ((st = container_in_pool(f, ver, path)) != TBS_STATUS_OK) return st;
    if (relative) {
        // Size 0 has no room even for the terminator and counts as too small. A copy that did not
        // fit is wiped.
        if (size == 0 || strutl_cpy_buf(buf, path, static_cast<std::size_t>(size)) != 0) {
            if (size > 0) buf[0] = '\0';
            return f.fail(too_small(source, __LINE__), __LINE__);
        }
        return f.end(__LINE__);
    }
    tbs_dbid_t elem = 0;
    if ((st = map_ver_get_elem(qibh, ver, &elem)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    // This has to come before the join, which may write to buf[0].
    if (size == 0) return f.fail(too_small(source, __LINE__), __LINE__);
    if ((st = join_source_pool(qibh, elem, 0, path, size, buf)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    return f.end(__LINE__);
}

// Here relative chooses between the relative and full forms of the pool's directory, and the
// directory is joined on in both cases, unlike in ver_get_container_pname. An elem of 0 means the
// version's own element is looked up.
tbs_status_t ver_get_source_pname(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t elem, int relative,
                                  int size, char* buf) {
    constexpr const char* q = "ver_get_source_pname";
    if (bad_buffer(size, buf) || size == 0) return bad_args(source, q, __LINE__, TBS_ST_EINVAL);
    buf[0] = '\0';
    frame f(qibh, q, source);
    tbs_status_t st = f.enter(ver, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    char path[VER_PNAME_SIZE] = "";
    // The inside-pool form is asked for because join_source_pool adds the directory itself.
    st = ver_get_container_pname(qibh, ver, 1, sizeof path, path);
    // The inner call has finished only its own frame, so this one still has to be ended before the
    // status is passed on.
    if (st == TBS_ST_NOT_FOUND) {
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        return TBS_ST_NOT_FOUND;
    }
    if (st != TBS_STATUS_OK) return f.fail(st, __LINE__);
    if (elem == 0 && (st = map_ver_get_elem(qibh, ver, &elem)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    if ((st = join_source_pool(qibh, elem, relative, path, size, buf)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    return f.end(__LINE__);
}

// The search starts at ver itself, so a version with its own container is its own answer. If the
// walk runs out of predecessors, the call succeeds with both outputs 0, and callers must test for
// that.
tbs_status_t ver_get_data_pred_ver(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t* data_ver,
                                   tbs_dbid_t* container) {
    constexpr const char* q = "ver_get_data_pred_ver";
    if (data_ver == nullptr || container == nullptr) return bad_args(source, q, __LINE__);
    *data_ver = 0;
    *container = 0;
    frame f(qibh, q, source);
    tbs_status_t st = f.enter(ver, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t cand = ver;
    // A damaged tree whose predecessors loop ends as an error as soon as a
    // version comes round again (the candidate is compared with one kept
    // at each power of two of the steps), and a walk past the bound ends
    // the same way.
    tbs_dbid_t kept = ver;
    // The kept version is replaced at steps 0, 2, 6, 14 and so on, as power doubles. With A and B
    // each the other's predecessor, A is kept at step 0, B differs at step 1, and A matches at
    // step 2.
    std::uint32_t power = 1, since_kept = 0;
    for (std::uint32_t steps = 0; cand != 0; ++steps) {
        // Step 0 is exempt because kept starts out as ver. The comparison has to come before kept
        // is replaced, or a version just kept would match itself.
        if (steps >= VER_PRED_WALK_MAX || (steps > 0 && cand == kept))
            return f.fail(unexpected(source, __LINE__), __LINE__);
        if (++since_kept == power) {
            kept = cand;
            power *= 2;
            since_kept = 0;
        }
        tbs_dbid_t cont = 0;
        const int r = db_ver_get_container(f.dbh(), cand, &cont);
        if (r == DB_OK) {
            // The outputs are filled only after the frame has ended well, so on an error they stay
            // 0.
            if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
            *data_ver = cand;
            *container = cont;
            return TBS_STATUS_OK;
        }
        // Only a missing container moves the walk on; any other database result stops it.
        if (r != DB_NOT_FOUND) return f.fail_db(r, __LINE__);
        if ((st = ver_get_pred_ver(qibh, cand, &cand)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
    }
    return f.end(__LINE__);
}

// Collects the version's oid and number, its branch's oid and the container's pathname inside its
// pool. The container is the caller's choice and is not compared with the one recorded for ver.
tbs_status_t ver_get_cont_upd_info(qibinfo* qibh, tbs_dbid_t ver, tbs_dbid_t container,
                                   tbs_oid_t* ver_oid, qib_ver_num_t* num, tbs_oid_t* branch_oid,
                                   int size, char* buf) {
    constexpr const char* q = "ver_get_cont_upd_info";
    // A zero id is reported as an internal error, apart from the bad-argument case below, and is
    // still counted as a call of this query.
    if (ver == 0 || container == 0) {
        qib_query::called(VER_SUBSYS, q);
        return unexpected(source, __LINE__);
    }
    if (ver_oid == nullptr || num == nullptr || branch_oid == nullptr || size <= 0 ||
        buf == nullptr)
        return bad_args(source, q, __LINE__);
    *ver_oid = tbs_oid_t{};
    *num = 0;
    *branch_oid = tbs_oid_t{};
    buf[0] = '\0';
    frame f(qibh, q, source);
    tbs_status_t st = f.enter(ver, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    // Results gather in locals and are copied out after the frame ends, so a late failure leaves
    // the oids and number zeroed.
    tbs_oid_t oid{}, boid{};
    std::int32_t n = 0;
    tbs_dbid_t branch = 0;
    if ((st = map_obj_get_oid(qibh, ver, &oid)) != TBS_STATUS_OK) return f.fail(st, __LINE__);
    int r = db_ver_get_ver_num(f.dbh(), ver, &n);
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    if ((st = map_ver_get_branch(qibh, ver, &branch)) != TBS_STATUS_OK ||
        (st = map_obj_get_oid(qibh, branch, &boid)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    // The pathname goes straight into the caller's buffer, unlike the other results, so the
    // failure paths from here on have to empty it.
    if ((r = db_container_get_pname(f.dbh(), container, size, buf)) != DB_OK) {
        buf[0] = '\0';
        return f.fail_db(r, __LINE__);
    }
    if ((st = f.end(__LINE__)) != TBS_STATUS_OK) {
        buf[0] = '\0';
        return st;
    }
    *ver_oid = oid;
    *num = static_cast<qib_ver_num_t>(n);
    *branch_oid = boid;
    return TBS_STATUS_OK;
}

// Builds the data pathname in relative form, full form or both; a size of 0 leaves that form out,
// but one must be positive. If the element type's manager keeps whole copies, the data is the
// source container itself. Otherwise it is a cleartext file, named from an oid, in the cleartext
// pool.
tbs_status_t ver_get_data_pname_ext(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                    tbs_dbid_t elem, int rel_size, char* rel_buf, int full_size,
                                    char* full_buf) {
    constexpr const char* q = "ver_get_data_pname_ext";
    if ((rel_size <= 0 && full_size <= 0) || bad_buffer(rel_size, rel_buf) ||
        bad_buffer(full_size, full_buf))
        return bad_args(source, q, __LINE__, TBS_ST_EINVAL);
    if (rel_size > 0) rel_buf[0] = '\0';
    if (full_size > 0) full_buf[0] = '\0';
    frame f(qibh, q, source);
    tbs_status_t st = f.enter(ver, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    tbs_dbid_t cont = 0;
    // Only the container's existence matters here: without one the answer is TBS_ST_NOT_FOUND, for
    // cleartext names too.
    const int r = db_ver_get_container(f.dbh(), ver, &cont);
    if (r == DB_NOT_FOUND) {
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        return TBS_ST_NOT_FOUND;
    }
    if (r != DB_OK) return f.fail_db(r, __LINE__);
    tbs_dbid_t eltype = 0, pool = 0;
    int whole_copy = 0;
    // Each lookup feeds the next, from element to element type to whole_copy to pool, and the
    // first failure stops the chain.
    if ((elem == 0 && (st = map_ver_get_elem(qibh, ver, &elem)) != TBS_STATUS_OK) ||
        (st = map_obj_get_type(qibh, elem, &eltype)) != TBS_STATUS_OK ||
        (st = map_eltype_get_tsop_wc_mgr(qibh, eltype, &whole_copy)) != TBS_STATUS_OK ||
        (st = elem_get_pool(qibh, elem, whole_copy ? source_pool_kind : cltxt_pool_kind,
                            &pool)) != TBS_STATUS_OK)
        return f.fail(st, __LINE__);
    char rel_dir[VER_PNAME_SIZE] = "", full_dir[VER_PNAME_SIZE] = "", name[VER_PNAME_SIZE] = "";
    if ((rel_size > 0 && (st = pool_get_pname(qibh, pool, 1, sizeof rel_dir, rel_dir)) !=
                             TBS_STATUS_OK) ||
        (full_size > 0 && (st = pool_get_pname(qibh, pool, 0, sizeof full_dir, full_dir)) !=
                              TBS_STATUS_OK))
        return f.fail(st, __LINE__);
    if (whole_copy) {
        // The source container is the cleartext.
        if ((st = ver_get_container_pname(qibh, ver, 1, sizeof name, name)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
    } else {
        // The raw cleartext's name, whether or not it has been built.
        tbs_oid_t own{};
        const tbs_oid_t null_oid{};
        // A null pointer and an oid of zero bytes both count as not given, and the version's own
        // oid is used instead.
        const bool given = oid != nullptr && std::memcmp(oid, &null_oid, sizeof null_oid) != 0;
        if (!given && (st = map_obj_get_oid(qibh, ver, &own)) != TBS_STATUS_OK)
            return f.fail(st, __LINE__);
        // The frame ends before the name is generated, so a failure after this returns its status
        // directly, and the code below has to ask f.open() first.
        if ((st = f.end(__LINE__)) != TBS_STATUS_OK) return st;
        if ((st = pool_gen_cltxt_container_pname(qibh, pool, given ? oid : &own, nullptr,
                                                 sizeof name, name)) != TBS_STATUS_OK)
            return st;
    }
    if (rel_size > 0 &&
        (st = utl_concat_pname(rel_dir, name, static_cast<std::size_t>(rel_size), rel_buf)) !=
            TBS_STATUS_OK)
        rel_buf[0] = '\0';
    if (st == TBS_STATUS_OK && full_size > 0 &&
        (st = utl_concat_pname(full_dir, name, static_cast<std::size_t>(full_size), full_buf)) !=
            TBS_STATUS_OK)
        full_buf[0] = '\0';
    // A failed join empties both buffers: if the relative form fits but the full form does not,
    // the relative one is wiped as well.
    if (st != TBS_STATUS_OK) {
        if (rel_size > 0) rel_buf[0] = '\0';
        // The frame is still open after the whole-copy branch and already ended after the
        // cleartext one, where failing it again would be wrong.
        return f.open() ? f.fail(st, __LINE__) : st;
    }
    return f.open() ? f.end(__LINE__) : TBS_STATUS_OK;
}

// The form not wanted is passed as size 0 with a null buffer, so a size of 0 or less here leaves
// no positive size and is refused as a bad argument.
tbs_status_t ver_get_data_pname(qibinfo* qibh, tbs_dbid_t ver, const tbs_oid_t* oid,
                                tbs_dbid_t elem, int relative, int size, char* buf) {
    if (relative) return ver_get_data_pname_ext(qibh, ver, oid, elem, size, buf, 0, nullptr);
    return ver_get_data_pname_ext(qibh, ver, oid, elem, 0, nullptr, size, buf);
}

// The source containers of new elements, branches and versions, and of
// removed branches and versions: a new temporary container in the
// element's source pool written by the manager, then made permanent.
// When the pool is reached through the file-transfer service the manager
// works on local temporary files that are fetched and stored around it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fstat/fstat_cvt.h"
#include "ks/fileutl.h"
#include "qib/qib_xfer.h"
#include "qib/tsop.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "tbs/typemgr.h"
#include "tsop/tsop_internal.h"
#include "qib/pool.h"
#include "zephfs/zephfs.h"

using namespace tsop_internal;

namespace {

// Carries out changes to source containers by running a type manager on a temporary container. One
// source_op per operation holds the manager's name, the container, the local files and the
// transfer handle. The manager is found first, then the container is made, its paths are settled,
// the manager runs, and its exit status decides the outcome. New data is stored before the
// container is made permanent; a container that does not get that far is deleted when the
// source_op ends. Whole-copy types skip the manager run: data is copied directly, an element's
// container stays empty, and branches and deletions return early.
constexpr int exit_failed = 1;
// Each operation accepts only some of these. Creating an element takes 103 and 104, settled()
// takes 102 to 104, and a deletion takes 101 to 103. Status 2 has a meaning only for
// tsop_create_version(). Anything else ends in unexpected_exit().
constexpr int exit_changed = 2;
constexpr int exit_unchanged = 101;
constexpr int exit_none = 102;
constexpr int exit_replaced = 103;
constexpr int exit_added = 104;
// Set in create_version's exit status when the data is the predecessor's.
constexpr int exit_identical_bit = 0x80;
// The largest data create_version takes; more needs create_version64.
constexpr std::int64_t small_version_max = 2147483647;
// The whole-copy manager's copy of the data: update, quiet, following the
// source, failing fast.
constexpr int wc_copy_flags =
    FILEUTL_CP_UPDATE | FILEUTL_QUIET | FILEUTL_FOLLOW_ROOT | FILEUTL_RECURSIVE | FILEUTL_FAIL_FAST;

// One operation's containers and local files, ended on every path: the
// local files removed, the transfer handle released, and a temporary
// container not made permanent deleted.
class source_op {
public:
    // Acquires nothing; the steps below fill the members as they go, so an early return cleans up
    // only what was reached.
    source_op(qibinfo* qibh, tbs_dbid_t pool) : qibh_(qibh), pool_(pool) {}
    ~source_op() {
        drop_tmpfile(&pred_file_);
        drop_tmpfile(&out_file_);
        if (xfer_ != nullptr) zephfs_free_handle(xfer_);
        // Does nothing once make_permanent() or make_permanent_stored() has succeeded, because
        // both then empty tmp_.
        discard();
    }
    // A copy would remove the same files, free the same handle and delete the same container a
    // second time.
    source_op(const source_op&) = delete;
    source_op& operator=(const source_op&) = delete;

    char mgr[TSOP_MGR_NAME_SIZE] = "";
    int whole_copy = 0;

    // Must come before predecessor() and the make-permanent steps, which read mgr.
    tbs_status_t find_mgr(tbs_dbid_t eltype) {
        return tsop_find_mgr_name(qibh_, eltype, sizeof mgr, mgr, &whole_copy);
    }
    // Sets tmp_, path_ and remote_ together. On failure tsop_create_source_cont() leaves the leaf
    // empty, so the destructor has no container to delete.
    tbs_status_t new_container(const tbs_oid_t* elem_oid, tbs_fstat_db_t* fstat) {
        return tsop_create_source_cont(qibh_, pool_, elem_oid, fstat, sizeof tmp_, tmp_,
                                       sizeof path_, path_, &remote_);
    }
    // The predecessor's container as the manager reads it.
    tbs_status_t predecessor(const char* leaf) {
        char path[TSOP_PNAME_SIZE] = "";
        int remote = 0;
        tbs_status_t st =
            tsop_get_source_cont_pname(qibh_, pool_, leaf, sizeof path, path, &remote);
        if (st != TBS_STATUS_OK) return st;
        if (!remote) {
            pred_arg = path;
            return TBS_STATUS_OK;
        }
        // The local file is made even for a manager that does not read its predecessor, since the
        // argument list still has a place for a pathname. In that case the fetch is skipped and
        // the file stays as created.
        if ((pred_file_ = tsop_make_tmpfile()) == nullptr) return TBS_ST_ERROR;
        if (tsop_uses_pred(mgr) != 0 &&
            (st = qib_xfer_recvfile(qibh_, path, TSOP_PNAME_SIZE, pred_file_, &xfer_)) !=
                TBS_STATUS_OK)
            return st;
        pred_arg = pred_file_;
        return TBS_STATUS_OK;
    }
    // Where the manager writes the new container.
    tbs_status_t output() {
        // Relies on new_container() having set path_ and remote_. For a local pool the manager
        // writes straight into the temporary container.
        if (!remote_) {
            out_arg = path_;
            return TBS_STATUS_OK;
        }
        if ((out_file_ = tsop_make_tmpfile()) == nullptr) return TBS_ST_ERROR;
        out_arg = out_file_;
        return TBS_STATUS_OK;
    }
    // Brings the manager's output into the temporary container. It has to run before the container
    // is made permanent, while path_ still names it, and passes the same xfer_ that a fetch may
    // have used.
    tbs_status_t store() {
        if (!remote_) return TBS_STATUS_OK;
        return qib_xfer_sendfile(qibh_, out_file_, path_, &xfer_);
    }
    tbs_status_t make_permanent(const tbs_oid_t* naming, const tbs_oid_t* elem,
                                tbs_fstat_db_t* fstat, int leaf_size, char* final_leaf) {
        const tbs_status_t st = tsop_cleanup_source_cont_full(qibh_, pool_, naming, elem, fstat,
                                                              mgr, tmp_, leaf_size, final_leaf);
        // Emptying tmp_ gives up ownership; otherwise discard() would try to delete a container
        // that has already been made permanent.
        if (st == TBS_STATUS_OK) tmp_[0] = '\0';
        return st;
    }
    // For a status that is already in its stored form, as a deletion has it. It skips the
    // conversions of tsop_cleanup_source_cont_full() and passes 0 as the role map.
    tbs_status_t make_permanent_stored(const tbs_oid_t* naming, const tbs_oid_t* elem,
                                       tbs_fstat_db_t* stored, int leaf_size, char* final_leaf) {
        const tbs_status_t st = tsop_cleanup_source_cont(qibh_, pool_, naming, elem, 0, stored, mgr,
                                                         tmp_, leaf_size, final_leaf);
        if (st == TBS_STATUS_OK) tmp_[0] = '\0';
        return st;
    }
    // Emptying tmp_ whatever the result means that the deletion is tried once. The result is
    // dropped because the operation's own status matters more to the caller.
    void discard() {
        if (tmp_[0] != '\0') (void)pool_delete_container(qibh_, pool_, tmp_);
        tmp_[0] = '\0';
    }
    const char* path() const { return path_; }
    int remote() const { return remote_; }

    // The paths that go into the manager's argument list: the container's own path, or the local
    // file standing for it when the pool is remote.
    std::string pred_arg, out_arg;

private:
    qibinfo* qibh_;
    tbs_dbid_t pool_;
    char tmp_[TSOP_PNAME_SIZE] = "";
    char path_[TSOP_PNAME_SIZE] = "";
    int remote_ = 0;
    // Both are blocks from tsop_make_tmpfile() and are owned here. They stay null when the
    // container is reached directly.
    char* pred_file_ = nullptr;
    char* out_file_ = nullptr;
    zephfs_handle* xfer_ = nullptr;
};

// Operations call this before they have checked their arguments, so it must cope with a null
// buffer or a size of 0.
void clear(int size, char* buf) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
}

// The runner could not run the operation.
tbs_status_t not_run(int msg, tbs_status_t st) {
    // msg names the kind of operation that could not be run. The runner's status is passed on
    // unchanged, unlike mgr_failed(), which is for a manager that ran and reported failure.
    imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, msg);
    return st;
}

// Exit statuses 102, 103 and 104 of a new branch or version: no new
// container (it is deleted), or the new container stored and made
// permanent.  false for any other status.
bool settled(source_op& s, int exit_status, const tbs_oid_t* naming, const tbs_oid_t* elem,
             tbs_fstat_db_t* fstat, int leaf_size, char* final_leaf, int* disposition,
             tbs_status_t* st) {
    // A return of true means that the exit status was dealt with, not that all went well; *st
    // holds the result. *disposition changes only when both storing and making permanent succeed,
    // so until then it keeps the TSOP_DISP_NONE that the callers set.
    int disp = TSOP_DISP_NONE;
    switch (exit_status) {
    // No new container is wanted. tmp_ is still set, so the source_op deletes the temporary
    // container when the caller returns.
    case exit_none:
        clear(leaf_size, final_leaf);
        *st = TBS_STATUS_OK;
        return true;
    case exit_replaced: disp = TSOP_DISP_REPLACED; break;
    case exit_added: disp = TSOP_DISP_ADDED; break;
    default: return false;
    }
    // The order matters: the data must be in the temporary container before that container becomes
    // permanent. If storing fails, the second step is not tried.
    if ((*st = s.store()) == TBS_STATUS_OK &&
        (*st = s.make_permanent(naming, elem, fstat, leaf_size, final_leaf)) == TBS_STATUS_OK)
        *disposition = disp;
    return true;
}

}  // namespace

// fstat goes both ways: it gives the wanted status and on success comes back as the status of the
// container. On success the caller owns the temporary container named by leaf and must delete it
// or make it permanent.
tbs_status_t tsop_create_source_cont(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* elem_oid,
                                     tbs_fstat_db_t* fstat, int leaf_size, char* leaf,
                                     int pname_size, char* pname, int* remote) {
    constexpr const char* op = "tsop_create_source_cont";
    clear(leaf_size, leaf);
    clear(pname_size, pname);
    if (elem_oid == nullptr || fstat == nullptr || leaf == nullptr || leaf_size <= 0 ||
        pname == nullptr || pname_size <= 0 || remote == nullptr)
        return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    *remote = 0;
    // The pool call takes the full form of the status, so the database form is wrapped as that of
    // a plain file.
    tbs_fstat_full_t full{};
    full.kind = TBS_FSTAT_KIND_FILE;
    full.word2 = 0;
    full.db = *fstat;
    tbs_status_t st =
        pool_create_tmp_source_container_full(qibh, pool, elem_oid, &full, leaf_size, leaf);
    if (st != TBS_STATUS_OK) {
        leaf[0] = '\0';
        return st;
    }
    // A container whose pathname cannot be worked out is of no use to the manager. It is deleted
    // here, and the empty leaf tells source_op that it owns nothing.
    if ((st = tsop_get_source_cont_pname(qibh, pool, leaf, pname_size, pname, remote)) !=
        TBS_STATUS_OK) {
        (void)pool_delete_container(qibh, pool, leaf);
        leaf[0] = '\0';
        return st;
    }
    // The status the pool gave the container.
    *fstat = full.db;
    return TBS_STATUS_OK;
}

// Passes fstat on as it is, so the caller must already have it in stored form;
// tsop_cleanup_source_cont_full() converts it first.
tbs_status_t tsop_cleanup_source_cont(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* naming_oid,
                                      const tbs_oid_t* elem_oid, tbs_dbid_t rolemap,
                                      tbs_fstat_db_t* fstat, const char* mgr, const char* tmp_leaf,
                                      int leaf_size, char* final_leaf) {
    return pool_make_source_container_permanent(qibh, pool, naming_oid, elem_oid, rolemap, fstat,
                                                mgr, tmp_leaf, leaf_size, final_leaf);
}

// Wraps tsop_cleanup_source_cont() for callers that hold a full status: it converts to the stored
// form, makes the container permanent, and converts the result back.
tbs_status_t tsop_cleanup_source_cont_full(qibinfo* qibh, tbs_dbid_t pool,
                                           const tbs_oid_t* naming_oid, const tbs_oid_t* elem_oid,
                                           tbs_fstat_db_t* fstat, const char* mgr,
                                           const char* tmp_leaf, int leaf_size, char* final_leaf) {
    if (fstat == nullptr)
        return bad_args("tsop_cleanup_source_cont_full", __FILE__, __LINE__, TBS_ST_EINVAL);
    tbs_fstat_full_t full{};
    full.kind = TBS_FSTAT_KIND_FILE;
    full.db = *fstat;
    tbs_fstat_db_t stored{};
    tbs_status_t st = tbs_fstat_cvt_from_full(&full, &stored, 0);
    if (st != TBS_STATUS_OK) return st;
    // The role map is taken from the caller's fstat before that is overwritten below. If this call
    // fails the caller's status stays as it was.
    if ((st = tsop_cleanup_source_cont(qibh, pool, naming_oid, elem_oid, tsop_fstat_rolemap(*fstat),
                                       &stored, mgr, tmp_leaf, leaf_size, final_leaf)) !=
        TBS_STATUS_OK)
        return st;
    if ((st = tbs_fstat_cvt_to_full(&stored, &full)) != TBS_STATUS_OK) return st;
    // The role map stays the caller's.
    const std::uint32_t rolemap = fstat->nlink;
    *fstat = full.db;
    // The assignment before this replaced the whole structure, nlink included, so the saved value
    // is put back.
    fstat->nlink = rolemap;
    return TBS_STATUS_OK;
}

tbs_status_t tsop_create_element(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t pool,
                                 std::uint32_t flags, const tbs_oid_t* elem_oid,
                                 const tbs_oid_t* oid2, const tbs_oid_t* naming_oid,
                                 tbs_fstat_db_t* fstat, int leaf_size, char* final_leaf) {
    constexpr const char* op = "tsop_create_element";
    constexpr const char* mgr_op = "create_element";
    called(op);
    clear(leaf_size, final_leaf);
    source_op s(qibh, pool);
    tbs_status_t st = s.find_mgr(eltype);
    if (st != TBS_STATUS_OK) return st;
    // After this step a return without make_permanent() deletes the new container through the
    // destructor of s.
    if ((st = s.new_container(elem_oid, fstat)) != TBS_STATUS_OK) return st;
    // A new whole-copy element's container stays empty.
    if (s.whole_copy) return s.make_permanent(naming_oid, elem_oid, fstat, leaf_size, final_leaf);
    if ((st = s.output()) != TBS_STATUS_OK) return st;
    // The manager reads its arguments by position, so their order is part of the interface. An
    // element has no predecessor, so the output path comes last.
    argv_t argv;
    argv.add(hex(flags));
    argv.add(oid_text(elem_oid));
    argv.add(oid_text(oid2));
    argv.add(oid_text(naming_oid));
    argv.add(s.out_arg);
    int exit_status = 0;
    if ((st = run(s.mgr, mgr_op, argv, &exit_status)) != TBS_STATUS_OK)
        return not_run(MSG_CANT_STORE, st);
    switch (exit_status) {
    // Both statuses mean that the container was written. This operation has no disposition to
    // report, so they are handled alike.
    case exit_replaced:
    case exit_added:
        if ((st = s.store()) != TBS_STATUS_OK) return st;
        return s.make_permanent(naming_oid, elem_oid, fstat, leaf_size, final_leaf);
    case exit_failed: return mgr_failed(s.mgr, mgr_op);
    default: return unexpected_exit(exit_status, s.mgr);
    }
}

tbs_status_t tsop_create_branch(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t pool,
                                std::uint32_t flags, const tbs_oid_t* elem_oid,
                                const tbs_oid_t* oid1, const tbs_oid_t* oid2, const tbs_oid_t* oid3,
                                const tbs_oid_t* oid4, std::uint32_t num, const char* pred_leaf,
                                tbs_fstat_db_t* fstat, int leaf_size, char* final_leaf,
                                int* disposition) {
    constexpr const char* op = "tsop_create_branch";
    constexpr const char* mgr_op = "create_branch";
    called(op);
    clear(leaf_size, final_leaf);
    // final_leaf has been cleared by now, so even this refusal leaves the caller an empty name.
    if (disposition == nullptr) return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    *disposition = TSOP_DISP_NONE;
    if (in_trans(qibh, op, __FILE__, __LINE__)) return TBS_ST_ERROR;
    source_op s(qibh, pool);
    tbs_status_t st = s.find_mgr(eltype);
    // A whole-copy type has nothing to record for a branch. It returns success with no container
    // made, an empty final_leaf and TSOP_DISP_NONE.
    if (st != TBS_STATUS_OK || s.whole_copy) return st;
    if ((st = s.new_container(elem_oid, fstat)) != TBS_STATUS_OK ||
        (st = s.predecessor(pred_leaf)) != TBS_STATUS_OK || (st = s.output()) != TBS_STATUS_OK)
        return st;
    // The output path sits between the two pairs of oids, and the predecessor's path comes last,
    // after the number in decimal.
    argv_t argv;
    argv.add(hex(flags));
    argv.add(oid_text(oid1));
    argv.add(oid_text(oid2));
    argv.add(s.out_arg);
    argv.add(oid_text(oid3));
    argv.add(oid_text(oid4));
    argv.add(dec(num));
    argv.add(s.pred_arg);
    int exit_status = 0;
    if ((st = run(s.mgr, mgr_op, argv, &exit_status)) != TBS_STATUS_OK)
        return not_run(MSG_CANT_STORE, st);
    // The new container is named after oid2. Statuses that settled() does not know, including 1,
    // fall through to the checks below.
    if (settled(s, exit_status, oid2, elem_oid, fstat, leaf_size, final_leaf, disposition, &st))
        return st;
    if (exit_status == exit_failed) return mgr_failed(s.mgr, mgr_op);
    return unexpected_exit(exit_status, s.mgr);
}

tbs_status_t wcmgr_create_version(qibinfo* qibh, const char* cont_pname, int remote,
                                  const char* data_pname) {
    if (cont_pname == nullptr || data_pname == nullptr)
        return bad_args("wcmgr_create_version", __FILE__, __LINE__, TBS_ST_EINVAL);
    // path_ is then a storage pathname, which only the transfer service can write. The null in
    // place of a handle pointer means that no handle is kept for later.
    if (remote) {
        const tbs_status_t st = qib_xfer_sendfile(qibh, data_pname, cont_pname, nullptr);
        if (st != TBS_STATUS_OK)
            imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_CANT_CREATE_CONT, cont_pname,
                       data_pname, tbs_strerror(st));
        return st;
    }
    // Cleared so that an old value is not reported. If the copy fails without setting errno, the
    // message falls back to EIO.
    errno = 0;
    if (fileutl_cp(data_pname, cont_pname, wc_copy_flags) != 0) {
        const int err = errno != 0 ? errno : EIO;
        imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_CANT_CREATE_CONT, cont_pname, data_pname,
                   std::strerror(err));
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

tbs_status_t tsop_create_version(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t pool,
                                 std::uint32_t flags, const tbs_oid_t* elem_oid,
                                 const tbs_oid_t* oid1, const tbs_oid_t* oid2, std::uint32_t num1,
                                 const tbs_oid_t* oid3, const tbs_oid_t* oid4, std::uint32_t num2,
                                 const char* pred_leaf, const char* data_pname,
                                 tbs_fstat_db_t* fstat, int identical_ok, int leaf_size,
                                 char* final_leaf, int* disposition) {
    constexpr const char* op = "tsop_create_version";
    called(op);
    clear(leaf_size, final_leaf);
    if (disposition == nullptr || data_pname == nullptr)
        return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    *disposition = TSOP_DISP_NONE;
    if (in_trans(qibh, op, __FILE__, __LINE__)) return TBS_ST_ERROR;
    source_op s(qibh, pool);
    tbs_status_t st = s.find_mgr(eltype);
    if (st != TBS_STATUS_OK || (st = s.new_container(elem_oid, fstat)) != TBS_STATUS_OK) return st;
    // The copy writes straight into the temporary container, remote or not, so output() and
    // store() are not used on this path.
    if (s.whole_copy) {
        if ((st = wcmgr_create_version(qibh, s.path(), s.remote(), data_pname)) != TBS_STATUS_OK)
            return not_run(MSG_CANT_STORE, st);
        if ((st = s.make_permanent(oid2, elem_oid, fstat, leaf_size, final_leaf)) != TBS_STATUS_OK)
            return st;
        *disposition = TSOP_DISP_ADDED;
        return TBS_STATUS_OK;
    }
    tbs_fstat_db_t data{};
    int err = 0;
    // The size decides which operation the manager is asked for, so data that cannot be examined
    // stops here, before the predecessor is fetched.
    if (tbs_get_fstat_db(data_pname, TBS_FSTAT_FOLLOW, &data, &err) != 0) {
        imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_NO_CLEARTEXT);
        return TBS_ST_ERROR;
    }
    const char* mgr_op = "create_version";
    // Data of 2147483647 bytes still goes to create_version; one byte more needs create_version64.
    if (data.size > small_version_max) {
        int large = 0;
        // A failed query counts as no support, and the operation is reported as failed without the
        // manager being run.
        if (tbs_mgr_supports_large_versions(s.mgr, &large) != TBS_STATUS_OK || large == 0)
            return mgr_failed(s.mgr, "create_version64");
        mgr_op = "create_version64";
    }
    if ((st = s.predecessor(pred_leaf)) != TBS_STATUS_OK || (st = s.output()) != TBS_STATUS_OK)
        return st;
    // As for a branch the arguments go by position, but the data's pathname follows the
    // predecessor's at the end.
    argv_t argv;
    argv.add(hex(flags));
    argv.add(oid_text(oid1));
    argv.add(oid_text(oid2));
    argv.add(dec(num1));
    argv.add(s.out_arg);
    argv.add(oid_text(oid3));
    argv.add(oid_text(oid4));
    argv.add(dec(num2));
    argv.add(s.pred_arg);
    argv.add(data_pname);
    // The predecessor's container gone: another process changed it.
    if (fileutl_exists(s.pred_arg.c_str(), 1) == 0) return TSOP_ST_CONT_CHANGED;
    int exit_status = 0;
    if ((st = run(s.mgr, mgr_op, argv, &exit_status)) != TBS_STATUS_OK)
        return not_run(MSG_CANT_STORE, st);
    if (exit_status == exit_failed) return mgr_failed(s.mgr, mgr_op);
    // The bit comes on top of an ordinary status. For example 231 is 128 + 103: with identical_ok
    // it is reduced to 103 and handled as a replaced container, without it the version is refused.
    if ((exit_status & exit_identical_bit) != 0) {
        if (!identical_ok) {
            imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_IDENTICAL);
            return TBS_ST_ERROR;
        }
        exit_status &= ~exit_identical_bit;
    }
    // Checked only after the bit has been taken off, and before settled(), which does not know
    // this status. The new container is deleted on return.
    if (exit_status == exit_changed) return TSOP_ST_CONT_CHANGED;
    if (settled(s, exit_status, oid2, elem_oid, fstat, leaf_size, final_leaf, disposition, &st))
        return st;
    return unexpected_exit(exit_status, s.mgr);
}

tbs_status_t tsop_delete_branches_versions(qibinfo* qibh, tbs_dbid_t eltype, tbs_dbid_t pool,
                                           const tbs_oid_t* elem_oid, const tbs_oid_t* branches,
                                           int nbranches, const tbs_oid_t* versions, int nversions,
                                           const char* cont_leaf, tbs_fstat_db_t* fstat,
                                           int leaf_size, char* final_leaf, int* disposition) {
    constexpr const char* op = "tsop_delete_branches_versions";
    constexpr const char* mgr_op = "delete_branches_versions";
    called(op);
    // Set before the checks, so an early error return reports a failed deletion; the outcomes
    // further down overwrite it.
    if (disposition != nullptr) *disposition = TSOP_DISP_DELETE_FAILED;
    if (in_trans(qibh, op, __FILE__, __LINE__)) return TBS_ST_ERROR;
    // At least one branch or version must be named, and a positive count needs its array. The
    // status here is TBS_ST_ERROR, where the other operations give TBS_ST_EINVAL.
    if ((nbranches < 1 && nversions < 1) || disposition == nullptr || fstat == nullptr ||
        (nbranches > 0 && branches == nullptr) || (nversions > 0 && versions == nullptr))
        return bad_args(op, __FILE__, __LINE__, TBS_ST_ERROR);
    clear(leaf_size, final_leaf);
    source_op s(qibh, pool);
    tbs_status_t st = s.find_mgr(eltype);
    if (st != TBS_STATUS_OK) return st;
    if (s.whole_copy) {
        // The caller removes the versions' own containers.
        *disposition = TSOP_DISP_UNCHANGED;
        return TBS_STATUS_OK;
    }
    // fstat arrives in stored form, but new_container() works on a full one. It is converted for
    // that call and the result is converted back, so the caller's fstat may have changed even if a
    // later step fails.
    tbs_fstat_full_t full{};
    if ((st = tbs_fstat_cvt_to_full(fstat, &full)) != TBS_STATUS_OK) return st;
    tbs_fstat_db_t status = full.db;
    if ((st = s.new_container(elem_oid, &status)) != TBS_STATUS_OK) return st;
    full.db = status;
    if ((st = tbs_fstat_cvt_from_full(&full, fstat, 0)) != TBS_STATUS_OK ||
        (st = s.predecessor(cont_leaf)) != TBS_STATUS_OK || (st = s.output()) != TBS_STATUS_OK)
        return st;
    // Both markers are added even when their list is empty, so the manager can tell the lists
    // apart. Two versions and no branches give the two paths, "-branches", "-versions" and the two
    // oids.
    argv_t argv;
    argv.add(s.pred_arg);
    argv.add(s.out_arg);
    argv.add("-branches");
    for (int i = 0; i < nbranches; ++i) argv.add(oid_text(&branches[i]));
    argv.add("-versions");
    for (int i = 0; i < nversions; ++i) argv.add(oid_text(&versions[i]));
    int exit_status = 0;
    if ((st = run(s.mgr, mgr_op, argv, &exit_status)) != TBS_STATUS_OK)
        return not_run(MSG_CANT_DELETE, st);
    switch (exit_status) {
    // In both cases the new container is not used, and the destructor of s deletes it. The
    // disposition tells the caller which of the two it was.
    case exit_unchanged:
    case exit_none:
        *disposition = exit_status == exit_unchanged ? TSOP_DISP_UNCHANGED : TSOP_DISP_NONE;
        clear(leaf_size, final_leaf);
        return TBS_STATUS_OK;
    case exit_replaced: break;
    case exit_failed: return mgr_failed(s.mgr, mgr_op);
    default: return unexpected_exit(exit_status, s.mgr);
    }
    // The container is named after the first removed version, or after the element when only
    // branches are removed.
    const tbs_oid_t* naming = nversions > 0 ? &versions[0] : elem_oid;
    // fstat is already in stored form here, hence make_permanent_stored(). The disposition changes
    // to TSOP_DISP_REPLACED only after both steps succeed.
    if ((st = s.store()) != TBS_STATUS_OK ||
        (st = s.make_permanent_stored(naming, elem_oid, fstat, leaf_size, final_leaf)) !=
            TBS_STATUS_OK)
        return st;
    *disposition = TSOP_DISP_REPLACED;
    return TBS_STATUS_OK;
}

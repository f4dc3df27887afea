// Cleartext construction, second step: the manager's "construct_version"
// from the source container into the temporary container.  No qib handle,
// no transaction.
#include "qib/tsop.h"

#include <string>

#include "ks/sysutl_host.h"
#include "tbs/status.h"
#include "tsop/tsop_internal.h"

using namespace tsop_internal;

namespace {

// Joins the source and target paths, runs the manager's "construct_version" on them with the
// version's oid, and translates the exit status into a result. Success has two forms, told apart
// by *use_src, so a caller must read it before looking for the cleartext. A manager that could not
// be run is reported separately from one that ran and failed.
constexpr const char* op = "tsop_construct_ver_invoke";
constexpr const char* mgr_op = "construct_version";

// Only these exit statuses have a meaning here; others, 0 included, are reported as unexpected.
constexpr int exit_failed = 1;
constexpr int exit_changed = 2;
constexpr int exit_use_source = 101;
constexpr int exit_written = 102;

}  // namespace

tbs_status_t tsop_construct_ver_invoke(const char* mgr_name, const char* src_dir,
                                       const char* src_name, const char* tgt_dir,
                                       const char* tgt_name, const tbs_oid_t* ver_oid,
                                       int* use_src) {
    called(op);
    if (use_src != nullptr) *use_src = 0;
    if (mgr_name == nullptr || src_dir == nullptr || tgt_dir == nullptr || ver_oid == nullptr ||
        use_src == nullptr)
        return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    std::string src, tgt;
    // A null or empty name is allowed, and the directory text alone is then the path.
    tbs_status_t st = join(src_dir, src_name, &src, __FILE__, __LINE__);
    if (st != TBS_STATUS_OK) return st;
    if ((st = join(tgt_dir, tgt_name, &tgt, __FILE__, __LINE__)) != TBS_STATUS_OK) return st;
    argv_t argv;
    argv.add(src);
    argv.add(tgt);
    argv.add(oid_text(ver_oid));
    // A container the storage-pool server just made on its host is seen here.
    sysutl_nfs_flush(tgt.c_str());
    int exit_status = 0;
    if ((st = run(mgr_name, mgr_op, argv, &exit_status)) != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_CANT_CONSTRUCT);
        return st;
    }
    switch (exit_status) {
    case exit_failed: return mgr_failed(mgr_name, mgr_op);
    // Returned without a message, so the caller can tell this case from a failed manager.
    case exit_changed: return TSOP_ST_CONT_CHANGED;
    case exit_use_source: *use_src = 1; return TBS_STATUS_OK;
    case exit_written: *use_src = 0; return TBS_STATUS_OK;
    default: return unexpected_exit(exit_status, mgr_name);
    }
}

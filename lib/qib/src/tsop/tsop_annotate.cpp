// The manager's annotated listing of a version from its source container,
// fetched through the file-transfer service when the pool is on another
// host.
#include <string>

#include "qib/qib_xfer.h"
#include "qib/tsop.h"
#include "tbs/status.h"
#include "tsop/tsop_internal.h"

using namespace tsop_internal;

// Runs the manager's "annotate" operation on a source container and has it write to out_pname. The
// manager's name and the container's path are looked up first, and each failure ends the call with
// its status. For a remote container a temporary file takes the container's place in the
// arguments, and it is fetched when tsop_uses_pred is nonzero for the manager. A nonzero exit
// status becomes a failure message and an error.
tbs_status_t tsop_annotate(qibinfo* qibh, tbs_dbid_t eltype, const tbs_oid_t* ver_oid,
                           tbs_dbid_t src_pool, const char* src_pname, int all,
                           const char* out_pname) {
    constexpr const char* op = "tsop_annotate";
    constexpr const char* mgr_op = "annotate";
    called(op);
    if (in_trans(qibh, op, __FILE__, __LINE__)) return TBS_ST_ERROR;
    if (ver_oid == nullptr || src_pname == nullptr || out_pname == nullptr || out_pname[0] == '\0')
        return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    char mgr[TSOP_MGR_NAME_SIZE] = "";
    int wc = 0;
    tbs_status_t st = tsop_find_mgr_name(qibh, eltype, sizeof mgr, mgr, &wc);
    if (st != TBS_STATUS_OK) return st;
    char cont[TSOP_PNAME_SIZE] = "";
    int remote = 0;
    if ((st = tsop_get_source_cont_pname(qibh, src_pool, src_pname, sizeof cont, cont, &remote)) !=
        TBS_STATUS_OK)
        return st;
    char* local = nullptr;
    // Declared after local, so it is destroyed first and can still read the pointer on each return
    // below. A null pointer is ignored.
    struct cleanup {
        char** p;
        ~cleanup() { drop_tmpfile(p); }
    } drop{&local};
    std::string container = cont;
    if (remote) {
        if ((local = tsop_make_tmpfile()) == nullptr) return TBS_ST_ERROR;
        if (tsop_uses_pred(mgr) != 0 &&
            (st = qib_xfer_recvfile(qibh, cont, TSOP_PNAME_SIZE, local, nullptr)) != TBS_STATUS_OK)
            return st;
        container = local;
    }
    argv_t argv;
    if (all != 0) argv.add("-all");
    argv.add(container);
    argv.add(out_pname);
    argv.add(oid_text(ver_oid));
    int exit_status = 0;
    if ((st = run(mgr, mgr_op, argv, &exit_status)) != TBS_STATUS_OK) return st;
    if (exit_status != 0) return mgr_failed(mgr, mgr_op);
    return TBS_STATUS_OK;
}

// Mount directories and pool maps of mounted qibs, asked of the versioning
// file system's control device (qib/map_teskm.h has the request layouts).
#include <cerrno>
#include <cstring>

#include "map_internal.h"
#include "qib/map_teskm.h"
#include "tbs/status.h"
#include "tbs/teskm.h"

using namespace map_internal;

namespace {

// Each query opens the view root device, sends one command through issue(), closes the device and
// turns what came back into a tbs status. A command can fail in two ways, by an errno or by a
// status of the device, and the errno is looked at first. The two mount directory look-ups share
// ask_mount_dir and differ in the selector and in how they report a device status. The pool map
// query fills string arrays that the caller supplies.
constexpr int interrupted = EINTR;

void trace_called(const char* routine) {
    if (tracing(3, TESKM_SUBSYS))
        imsg_print_shared(IMSG_TRACE, TESKM_SUBSYS, &_qib_qib_msg_table, QIB_MSG_CALLED, routine);
}

// Issues the command until it is not interrupted; *error the last errno.
void issue(tesk_handle_t* dev, std::uint32_t cmd, void* req, std::uint32_t len, int* error,
           std::int32_t* status) {
    // The pathname stays empty, because the requests sent from here name their target by oid or
    // uuid.
    tesk_pname_t pname{};
    // Both results are cleared before each try, so a value left by an interrupted try cannot pass
    // for the outcome of the next one.
    do {
        *error = 0;
        *status = 0;
        tesk_cmd(dev, error, status, cmd, 0, &pname, req, len);
    } while (*error == interrupted);
}

}  // namespace

namespace {

// Command 10 for the id: 0 with *error and *status of the device, or the
// open's status when the device does not open.
tbs_status_t ask_mount_dir(std::uint32_t selector, const void* id, int buf_len, char* buf,
                           int* error, std::int32_t* status, std::uint32_t* flag) {
    tbs_status_t st = 0;
    tesk_handle_t* dev = tesk_view_root_open_sil(&st, 1);
    // An open that fails without giving a reason still has to come back as a failure, hence the
    // general error when st is 0.
    if (dev == nullptr) return st != 0 ? st : TBS_ST_ERROR;
    teskm_mount_dir_req_t req{};
    req.selector = selector;
    req.id = id;
    req.buf = buf;
    req.buf_len = static_cast<std::uint32_t>(buf_len);
    issue(dev, TESK_CMD_GET_QIBINFO, &req, sizeof req, error, status);
    tesk_view_root_close(dev);
    // The flag is copied even when the command failed. The request starts zeroed, so callers
    // should look at *error and *status before they use it.
    if (flag != nullptr) *flag = req.flag;
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t teskm_qib_oid_to_mount_dir_pname(const tbs_oid_t* qib_oid, int buf_len, char* buf,
                                              std::uint32_t* flag) {
    trace_called("teskm_qib_oid_to_mount_dir_pname");
    int err = 0;
    std::int32_t status = 0;
    const tbs_status_t st =
        ask_mount_dir(TESKM_BY_QIB_OID, qib_oid, buf_len, buf, &err, &status, flag);
    if (st != TBS_STATUS_OK) return st;
    if (err != 0) return tbs_errno2status(err);
    return status != 0 ? tbs_errno2status(status) : TBS_STATUS_OK;
}

tbs_status_t teskm_replica_uuid_to_mount_dir_pname(const tbs_uuid_t* replica_uuid, int buf_len,
                                                   char* buf) {
    trace_called("teskm_replica_uuid_to_mount_dir_pname");
    int err = 0;
    std::int32_t status = 0;
    const tbs_status_t st =
        ask_mount_dir(TESKM_BY_REPLICA_UUID, replica_uuid, buf_len, buf, &err, &status, nullptr);
    if (st != TBS_STATUS_OK) return st;
    if (err != 0) return tbs_errno2status(err);
    // Unlike the look-up by oid, a nonzero device status is not translated here: callers get the
    // general error whatever its value.
    return status != 0 ? TBS_ST_ERROR : TBS_STATUS_OK;
}

tbs_status_t teskm_replica_uuid_to_poolmaps(const tbs_uuid_t* replica_uuid, std::uint32_t* count,
                                            tesk_str_t* sources, tesk_str_t* targets) {
    trace_called("teskm_replica_uuid_to_poolmaps");
    if ((tbs_tesk_ws_flags() & TBS_WS_NO_VIEW_ROOT) != 0) return TBS_ST_NOT_FOUND;
    tbs_status_t st = 0;
    tesk_handle_t* dev = tesk_view_root_open_sil(&st, 1);
    if (dev == nullptr) return st != 0 ? st : TBS_ST_ERROR;
    teskm_poolmap_req_t req{};
    req.replica_uuid = *replica_uuid;
    // *count goes in as the room in both arrays and comes out as the number of entries filled. It
    // keeps its value on failure.
    req.count = *count;
    req.sources = sources;
    req.targets = targets;
    int err = 0;
    std::int32_t status = 0;
    issue(dev, TESK_CMD_GET_POOLMAPS, &req, sizeof req, &err, &status);
    if (err != 0) {
        st = tbs_errno2status(err);
    } else {
        // The device's count may exceed the room given: with room for 4 and a count of 6, four
        // entries are finished and *count becomes 4.
        const std::uint32_t n = req.count < *count ? req.count : *count;
        for (std::uint32_t i = 0; i < n; ++i) {
            // The length is measured here, bounded by the buffer size, so text without a
            // terminator gets len equal to size. A null buffer gets 0.
            sources[i].len = sources[i].buf != nullptr
                                 ? static_cast<std::uint32_t>(strnlen(sources[i].buf, sources[i].size))
                                 : 0;
            targets[i].len = targets[i].buf != nullptr
                                 ? static_cast<std::uint32_t>(strnlen(targets[i].buf, targets[i].size))
                                 : 0;
        }
        *count = n;
        st = TBS_STATUS_OK;
    }
    tesk_view_root_close(dev);
    return st;
}

// Weak: a server's own definition takes its place (qib/map_teskm.h).
__attribute__((weak)) tbs_status_t teskm_mount_pname_to_qib_info(
    const char* /*mount_dir*/, tbs_uuid_t* replica_uuid, tbs_oid_t* qib_oid, int /*gpath_len*/,
    char* gpath, int /*host_len*/, char* host, int /*local_len*/, char* local_path) {
    trace_called("teskm_mount_pname_to_qib_info");
    *replica_uuid = tbs_uuid_t{};
    *qib_oid = tbs_oid_t{};
    // The three text outputs may be null, while the uuid and the oid are written unconditionally.
    // The lengths are ignored, so a buffer that is given needs room for one byte.
    if (gpath != nullptr) gpath[0] = '\0';
    if (host != nullptr) host[0] = '\0';
    if (local_path != nullptr) local_path[0] = '\0';
    return TBS_ST_NOT_OBJECT;
}

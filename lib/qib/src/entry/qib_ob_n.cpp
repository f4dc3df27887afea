// The public entries on handles, identity, names and paths, module qib_ob_n.

#include <cstdio>
#include <cstring>

#include "adm/adm_client.h"
#include "entry/qib_entry.h"
#include "ks/hostutl_where.h"
#include "ks/imsg.h"
#include "qib/map_msgs.h"
#include "qib/qib_ob.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "tbs/uuid.h"

// Answers questions about a handle's oids, uuids, names and paths, and goes the other way by
// finding or registering a handle from an oid, a uuid or a path. Most of the work is done in the
// map layer. Where that layer yields a pointer to text, the entry passes it through
// QIB_ENTRY_COPY_OUT with the caller's size and buffer, and the status of that copy becomes the
// result. A failed map call returns before the copy, so the caller must test the status before
// reading the buffer.
tbs_status_t qib_ob_get_qib_oid(const qibinfo* qibh, tbs_oid_t* oid) {
    qib_entry_trace_call(__func__);
    return map_get_qib_oid(qibh, oid);
}

tbs_status_t qib_ob_get_replica_oid(const qibinfo* qibh, tbs_oid_t* oid) {
    qib_entry_trace_call(__func__);
    return map_get_replica_oid(qibh, oid);
}

tbs_status_t qib_ob_get_replica_uuid(const qibinfo* qibh, tbs_uuid_t* uuid) {
    qib_entry_trace_call(__func__);
    return map_get_replica_uuid(qibh, uuid);
}

tbs_status_t qib_ob_get_poolmaps(qibinfo* qibh, map_poolmap_rec_t* rec) {
    qib_entry_trace_call(__func__);
    return map_get_poolmaps(qibh, rec);
}

// Needs no handle, since the name depends on the item number alone, and does not trace the call as
// most of its neighbours do.
tbs_status_t qib_ob_stg_item_leaf_name(int item, const char** name) {
    return map_get_stg_item_leaf_name(item, name);
}

namespace {

// Pathnames are kept in buffers of this size.
constexpr std::size_t PATH_BUF_SIZE = 1024;
// "[<32 hex digits>=<mount directory>]"
constexpr std::size_t UQIB_PNAME_SIZE = 1080;
// Administration service kinds: in this process, or on the host named
// (kind 1 asks the local host's server).
constexpr int ADM_KIND_INPROC = 0;
constexpr int ADM_KIND_LOCAL_SERVER = 1;

}  // namespace

// The unnamed oid is accepted but plays no part: the replica is looked up by uuid, host and path,
// so two calls that differ just in the oid do the same thing.
tbs_status_t qib_ob_register_replica(const tbs_uuid_t* replica, const tbs_oid_t*, const char* host,
                                     const char* path, int quiet, qibinfo** qibh) {
    qib_entry_trace_call(__func__);
    return map_register_replica_from_rgy(replica, host, path, quiet, qibh);
}

tbs_status_t qib_ob_register_replica_long(const tbs_uuid_t* replica, const tbs_uuid_t* family,
                                          const char* host, const char* local_path,
                                          const char* global_path, int quiet, qibinfo** qibh) {
    qib_entry_trace_call(__func__);
    tbs_oid_t oid{};
    // The caller identifies the family by uuid but the registration below takes an oid, so it is
    // converted first.
    tbs_uuid_to_oid(family, &oid);
    char buf[PATH_BUF_SIZE];
    const char* use = global_path;
    const auto given = [](const char* s) { return s != nullptr && s[0] != '\0'; };
    // A path is picked just when host, local path and global path are all non-null and non-empty.
    // Otherwise global_path goes on as it stands, even if null. The buffer must hold the global
    // path before fileutl_pick_path runs, because that call receives it together with the host and
    // local path.
    if (given(host) && given(local_path) && given(global_path)) {
        if (const tbs_status_t st = QIB_ENTRY_COPY_OUT(global_path, PATH_BUF_SIZE, buf);
            st != TBS_STATUS_OK)
            return st;
        // A nonzero result is reported as a name that is too long, whatever value came back.
        if (fileutl_pick_path(host, local_path, buf, PATH_BUF_SIZE) != 0)
            return TBS_ST_ENAMETOOLONG;
        use = buf;
    }
    return map_long_register_replica(replica, &oid, nullptr, use, host, local_path, quiet, 0, qibh);
}

tbs_status_t qib_ob_register_replica_from_rgy(const tbs_uuid_t* replica, const char* rgy_host,
                                              const char* region, int mode, int quiet,
                                              qibinfo** qibh) {
    qib_entry_trace_call(__func__);
    return map_register_replica_from_rgy_host(replica, rgy_host, region, mode, nullptr, nullptr,
                                              quiet, qibh);
}

tbs_status_t qib_ob_get_tag(qibinfo* qibh, int quiet, std::uint32_t size, char* buf) {
    qib_entry_trace_call(__func__);
    const char* tag = nullptr;
    if (const tbs_status_t st = map_get_tag(qibh, quiet, &tag); st != TBS_STATUS_OK) return st;
    return QIB_ENTRY_COPY_OUT(tag, size, buf);
}

tbs_status_t qib_ob_get_mount_dir_pname(qibinfo* qibh, int quiet, int accept_tag,
                                        std::uint32_t size, char* buf) {
    qib_entry_trace_call(__func__);
    const char* path = nullptr;
    if (const tbs_status_t st = map_get_mount_dir_pname(qibh, quiet, accept_tag, &path);
        st != TBS_STATUS_OK)
        return st;
    return QIB_ENTRY_COPY_OUT(path, size, buf);
}

tbs_status_t qib_ob_get_uqib_pname(qibinfo* qibh, int quiet, std::uint32_t size, char* buf) {
    qib_entry_trace_call(__func__);
    const char* mount_dir = nullptr;
    // Passes 1 for accept_tag, a choice that qib_ob_get_mount_dir_pname leaves to its caller.
    if (const tbs_status_t st = map_get_mount_dir_pname(qibh, quiet, 1, &mount_dir);
        st != TBS_STATUS_OK)
        return st;
    tbs_oid_t oid{};
    if (const tbs_status_t st = map_get_qib_oid(qibh, &oid); st != TBS_STATUS_OK) return st;
    tbs_uuid_t uuid{};
    tbs_oid_to_uuid(&oid, &uuid);
    char hex[TBS_UUID_DSTR_SIZE];
    tbs_uuid_to_dstr(&uuid, hex);
    char text[UQIB_PNAME_SIZE];
    // The brackets, equals sign, 32 digits and terminator take 36 of the 1080 bytes, which leaves
    // 1044 for the mount directory, more than PATH_BUF_SIZE. snprintf cuts longer text instead of
    // overrunning. A null directory becomes an empty string, giving "[<hex>=]".
    std::snprintf(text, sizeof text, "[%s=%s]", hex, mount_dir != nullptr ? mount_dir : "");
    return QIB_ENTRY_COPY_OUT(text, size, buf);
}

tbs_status_t qib_ob_get_stg_pname(qibinfo* qibh, std::uint32_t size, char* buf) {
    qib_entry_trace_call(__func__);
    const char* path = nullptr;
    if (const tbs_status_t st = map_get_stg_pname(qibh, &path); st != TBS_STATUS_OK) return st;
    return QIB_ENTRY_COPY_OUT(path, size, buf);
}

tbs_status_t qib_ob_translate_poolname(qibinfo* qibh, const char* pool, std::uint32_t size,
                                       char* buf) {
    qib_entry_trace_call(__func__);
    map_poolmap_rec_t maps{};
    if (const tbs_status_t st = map_get_poolmaps(qibh, &maps); st != TBS_STATUS_OK) return st;
    // The pool maps are fetched anew on each call into a local record, and the mapping function
    // gets the caller's size and buffer directly, without the copy macro.
    return map_get_pool_mapping(&maps, pool, size, buf);
}

tbs_status_t qib_ob_get_fsname(qibinfo* qibh, std::uint32_t host_size, char* host,
                               std::uint32_t path_size, char* path) {
    qib_entry_trace_call(__func__);
    const char* h = nullptr;
    const char* p = nullptr;
    if (const tbs_status_t st = map_get_fsname(qibh, &h, &p); st != TBS_STATUS_OK) return st;
    // The host is copied first. If that fails the path buffer is left alone, while a failure on
    // the path comes after the host has been copied, so neither buffer should be used unless the
    // status is OK.
    if (const tbs_status_t st = QIB_ENTRY_COPY_OUT(h, host_size, host); st != TBS_STATUS_OK)
        return st;
    return QIB_ENTRY_COPY_OUT(p, path_size, path);
}

tbs_status_t qib_ob_qib_oid_to_qibh(const tbs_oid_t* qib_oid, qibinfo** qibh, int* unique) {
    qib_entry_trace_call(__func__);
    return map_qib_oid_to_qibh(qib_oid, 0, qibh, unique);
}

tbs_status_t qib_ob_replica_oid_to_qibh(const tbs_oid_t* replica_oid, qibinfo** qibh) {
    qib_entry_trace_call(__func__);
    tbs_uuid_t uuid{};
    tbs_oid_to_uuid(replica_oid, &uuid);
    // The lookup goes through registration, which wants a uuid, so the oid is converted first.
    // Host and path are null and quiet is 0, leaving the uuid as the sole key.
    return map_register_replica_from_rgy(&uuid, nullptr, nullptr, 0, qibh);
}

tbs_status_t qib_ob_mounted_qib_oid_to_qibh(const tbs_oid_t* qib_oid, qibinfo** qibh, int* unique) {
    qib_entry_trace_call(__func__);
    // The general lookup reports this value through a pointer; it is received here and not handed
    // to the caller.
    int via_rgy = 0;
    return map_qib_oid_to_qibh_genl(qib_oid, 0, 0, qibh, &via_rgy, unique);
}

tbs_status_t qib_ob_stg_pname_to_qibh(const char* stg_pname, int quiet, qibinfo** qibh) {
    return map_stg_pname_to_qibh(stg_pname, quiet, 0, qibh);
}

tbs_status_t qib_ob_vrfy_stg_path(adm_svch* svch, const char* path, const tbs_oid_t* expected_oid,
                                  const tbs_uuid_t* expected_uuid, int* verdict, tbs_oid_t* qib_oid,
                                  tbs_uuid_t* replica_uuid) {
    int kind = 0;
    admin_server_handle_t handle{};
    const char* host = nullptr;
    if (const tbs_status_t st = adm_get_svch_info(svch, &kind, &handle, &host); st != TBS_STATUS_OK)
        return st;
    // In this process the check is called directly, and a status other than OK prints one message,
    // TBS_ST_INCOMPATIBLE included.
    if (kind == ADM_KIND_INPROC) {
        const tbs_status_t st =
            map_vrfy_stg_path(path, expected_oid, expected_uuid, verdict, qib_oid, replica_uuid);
        if (st != TBS_STATUS_OK)
            imsg_print(IMSG_ERROR, &_qib_qib_msg_table, QIB_MSG_VRFY_LOCAL, path, tbs_strerror(st));
        return st;
    }
    // Kind 1 sends a null host to ask the local server; other kinds send the host name from the
    // service handle.
    const char* remote = kind == ADM_KIND_LOCAL_SERVER ? nullptr : host;
    const tbs_status_t st = adm_qib_ob_vrfy_stg_path(handle, remote, path, expected_oid,
                                                     expected_uuid, verdict, qib_oid, replica_uuid);
    // TBS_ST_INCOMPATIBLE from a server goes back without a message, so the caller has to report
    // it.
    if (st == TBS_STATUS_OK || st == TBS_ST_INCOMPATIBLE) return st;
    // The messages need a real string, so a null host is shown as empty text.
    const char* named = host != nullptr ? host : "";
    imsg_print(IMSG_ERROR, &_qib_qib_msg_table, QIB_MSG_VRFY_REMOTE, path, named, tbs_strerror(st));
    imsg_print(IMSG_ERROR, &_qib_qib_msg_table, QIB_MSG_VRFY_ADMIN_LOG, named);
    return st;
}

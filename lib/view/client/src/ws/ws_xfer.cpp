// Workspace file transfers through the repository's file-transfer server,
// with the one-connection transfer cache.
#include "view/ws_xfer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "qib/qib_ob.h"
#include "qib/qib_xfer.h"
#include "tbs/cmsg.h"
#include "view/view_msgs.h"
#include "view/view_ws.h"
#include "zephfs/zephfs.h"
#include "ws_internal.h"

namespace {

// Copies one file between a local path and a replica's storage, in either direction.
// ws_xfer_recvfile and ws_xfer_sendfile only choose the direction; ws_xfer_file finds the
// replica's qib, turns the remote name into a storage-relative one and runs the transfer. An open
// connection moves from the caller's cache record into a local variable, through the transfer, and
// back into the record on success. When a transfer fails, the record is freed and the caller's
// pointer is nulled, so a cache pointer is either null or describes the last good source.
constexpr const char* XFER_SUBSYS = "view/ws";

// The storage-relative form of remote (the server would refuse any other).
tbs_status_t storage_relative(qibinfo* qibh, const char* remote, std::string* out) {
    // Stays empty for a relative name, which needs no query because stg_relative looks at the top
    // only for absolute names.
    char stg[WS_PNAME_SIZE] = "";
    if (remote[0] == '/') {
        const tbs_status_t st = qib_ob_get_stg_pname(qibh, sizeof stg, stg);
        if (st != TBS_STATUS_OK) return st;
    }
    return ws_detail::stg_relative(stg, remote, out);
}

void drop(ws_xfer_cache_t** cache) {
    if (cache == nullptr) return;
    ws_xfer_free_cache(*cache);
    *cache = nullptr;
}

}  // namespace

// Strips top from an absolute pname: top "/s/a/" and pname "/s/a/c/f" give "c/f". A relative pname
// skips that step but gets the same checks below. *out is written only on success.
tbs_status_t ws_detail::stg_relative(const char* top, const char* pname, std::string* out) {
    std::string rel = pname;
    if (pname[0] == '/') {
        std::string t = top != nullptr ? top : "";
        while (t.size() > 1 && t.back() == '/') t.pop_back();
        if (t.empty() || t[0] != '/') return TBS_ST_EINVAL;
        // The added slash makes the prefix match whole components; without it "/s/ab/f" would pass
        // as lying under "/s/a".
        if (t != "/") t += '/';
        if (rel.compare(0, t.size(), t) != 0) return TBS_ST_EINVAL;
        rel.erase(0, t.size());
    }
    if (rel.empty()) return TBS_ST_EINVAL;
    // Compares whole components, so "a/../b" is refused while "a..b" passes.
    for (std::size_t pos = 0; pos <= rel.size();) {
        std::size_t end = rel.find('/', pos);
        if (end == std::string::npos) end = rel.size();
        if (rel.compare(pos, end - pos, "..") == 0) return TBS_ST_EINVAL;
        pos = end + 1;
    }
    *out = rel;
    return TBS_STATUS_OK;
}

// silent suppresses only the message; the status is returned either way.
tbs_status_t ws_get_qib(const tbs_uuid_t* replica, int silent, qibinfo** qibh) {
    const tbs_oid_t null_oid{};
    const tbs_status_t st = qib_ob_register_replica(replica, &null_oid, "", "", 1, qibh);
    if (st != TBS_STATUS_OK && silent == 0) {
        char text[TBS_UUID_STR_SIZE];
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_QIB_CONNECT,
                   tbs_uuid_to_str(replica, text), tbs_strerror(st));
    }
    return st;
}

void ws_xfer_free_cache(ws_xfer_cache_t* cache) {
    if (cache == nullptr) return;
    if (cache->zh != nullptr) zephfs_free_handle(cache->zh);
    delete cache;
}

tbs_status_t ws_xfer_file(int src_kind, const tbs_uuid_t* replica, const char* local,
                          const char* remote, int send, ws_xfer_cache_t** cache) {
    if (replica == nullptr || local == nullptr || remote == nullptr || local[0] == '\0' ||
        remote[0] == '\0') {
        drop(cache);
        return TBS_ST_EINVAL;
    }
    // Step 1: the cache record, its connection kept only for the same source.
    zephfs_handle* zh = nullptr;
    if (cache != nullptr) {
        if (*cache == nullptr) {
            *cache = new (std::nothrow) ws_xfer_cache_t{};
            if (*cache == nullptr) return TBS_ST_ENOMEM;
        } else if ((*cache)->src_kind == src_kind &&
                   tbs_uuid_eq(&(*cache)->replica, replica) != 0) {
            // Same kind and same replica, so the open connection is used again. Otherwise it is
            // freed and the record reset, since it belongs to another source.
            zh = (*cache)->zh;
        } else {
            if ((*cache)->zh != nullptr) zephfs_free_handle((*cache)->zh);
            **cache = ws_xfer_cache_t{};
        }
        (*cache)->zh = nullptr;  // held in zh for the transfer
    }
    // Frees the connection through zh alone: the record's own pointer was nulled above, so drop
    // cannot free it a second time.
    const auto fail_quietly = [&](tbs_status_t st) {
        if (zh != nullptr) zephfs_free_handle(zh);
        drop(cache);
        return st;
    };
    if (src_kind == WS_XFER_SRC_VIEW_PRIVATE) {
        imsg_print_shared(IMSG_ERROR, XFER_SUBSYS, "NYI: xfering view private objects.\n", -1);
        return fail_quietly(TBS_ST_ERROR);
    }
    qibinfo* qibh = nullptr;
    tbs_status_t st = ws_get_qib(replica, 0, &qibh);
    if (st != TBS_STATUS_OK) return fail_quietly(st);
    int use = 0;
    st = qib_ob_use_zephfs(qibh, &use);
    // NOT_FOUND without a message tells the caller that this replica does not use zephfs. The same
    // status from the later steps is turned into TBS_ST_ERROR so that it cannot be mistaken for
    // this case.
    if (st == TBS_STATUS_OK && use == 0) return fail_quietly(TBS_ST_NOT_FOUND);
    if (st == TBS_ST_NOT_FOUND) st = TBS_ST_ERROR;
    std::string rel;
    if (st == TBS_STATUS_OK) st = storage_relative(qibh, remote, &rel);
    if (st == TBS_STATUS_OK) {
        // The transfer keeps a good connection in zh and frees a failed one.
        zephfs_handle** slot = &zh;
        if (send != 0) {
            st = cache != nullptr ? qib_xfer_sendfile_unshared(qibh, local, rel.c_str(), slot)
                                  : qib_xfer_sendfile(qibh, local, rel.c_str(), slot);
        } else {
            // The receive calls take a writable buffer and its size, so local is copied with its
            // terminator: "/tmp/f" is passed as 7 bytes.
            std::vector<char> buf(local, local + std::strlen(local));
            buf.push_back('\0');
            st = cache != nullptr
                     ? qib_xfer_recvfile_unshared(qibh, rel.c_str(), buf.size(), buf.data(), slot)
                     : qib_xfer_recvfile(qibh, rel.c_str(), buf.size(), buf.data(), slot);
        }
        if (st == TBS_ST_NOT_FOUND) st = TBS_ST_ERROR;
    }
    // The record is filled only here, so its source and its connection are set together. With no
    // cache there is nobody to keep the connection, and it is freed.
    if (st == TBS_STATUS_OK) {
        if (cache != nullptr) {
            (*cache)->src_kind = src_kind;
            (*cache)->replica = *replica;
            (*cache)->zh = zh;
        } else if (zh != nullptr) {
            zephfs_free_handle(zh);
        }
        return TBS_STATUS_OK;
    }
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_COPY,
               send != 0 ? local : remote, send != 0 ? remote : local, tbs_strerror(st));
    return fail_quietly(st);
}

tbs_status_t ws_xfer_recvfile(int src_kind, const tbs_uuid_t* replica, const char* remote,
                              const char* local, ws_xfer_cache_t** cache) {
    // The remote name comes first in this signature, so the two names change places in the call.
    return ws_xfer_file(src_kind, replica, local, remote, 0, cache);
}

tbs_status_t ws_xfer_sendfile(int src_kind, const tbs_uuid_t* replica, const char* local,
                              const char* remote, ws_xfer_cache_t** cache) {
    return ws_xfer_file(src_kind, replica, local, remote, 1, cache);
}

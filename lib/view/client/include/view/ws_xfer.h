// Workspace file transfers: one file copied between this host and the
// storage of a repository replica through the replica's file-transfer
// server.
//
// A caller that moves several files may pass a cache pointer: the first
// transfer makes a cache record holding its connection, and later ones for
// the same replica reuse it; one for another replica closes the old
// connection first, so a cache holds at most one.  A failed transfer frees
// the record and clears the pointer: no connection is left behind.
//
// Statuses: 0; 1002 when the repository does not move its files through the
// file-transfer service (nothing printed: the caller copies another way);
// 1001 for a view-private source or a refused path; else the status of the
// failed step, after a message naming the copy.
#pragma once

#include "tbs/status.h"
#include "tbs/uuid.h"

struct zephfs_handle;

// Source kinds: a view-private object cannot be transferred.
inline constexpr int WS_XFER_SRC_VIEW_PRIVATE = 0;
inline constexpr int WS_XFER_SRC_QIB = 1;

struct ws_xfer_cache_t {
    int src_kind;
    tbs_uuid_t replica;   // the null uuid until a transfer succeeded
    zephfs_handle* zh;    // the kept connection, or null
};

// remote is the file's pathname in the replica's storage: relative to the
// storage directory, or absolute beneath it.
tbs_status_t ws_xfer_recvfile(int src_kind, const tbs_uuid_t* replica, const char* remote,
                              const char* local, ws_xfer_cache_t** cache);
tbs_status_t ws_xfer_sendfile(int src_kind, const tbs_uuid_t* replica, const char* local,
                              const char* remote, ws_xfer_cache_t** cache);
tbs_status_t ws_xfer_file(int src_kind, const tbs_uuid_t* replica, const char* local,
                          const char* remote, int send, ws_xfer_cache_t** cache);
// Frees the kept connection and the record; null is accepted.
void ws_xfer_free_cache(ws_xfer_cache_t* cache);

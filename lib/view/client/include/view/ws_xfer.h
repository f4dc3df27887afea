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
// 1001 for a view-private source; 1072 for a pathname outside the replica's
// storage (absolute elsewhere, or with a ".." component); else the status
// of the failed step, after a message naming the copy.
#pragma once

#include <cstddef>
#include <cstdint>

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
// The replica registered (or found); unless silent, a failure says which
// replica could not be reached.
struct qibinfo;
tbs_status_t ws_get_qib(const tbs_uuid_t* replica, int silent, qibinfo** qibh);
// Frees the kept connection and the record; null is accepted.
void ws_xfer_free_cache(ws_xfer_cache_t* cache);

// ---- Fetching cleartexts into the workspace -----------------------------------------

struct ws_handle_rec;
struct view_ws_wso_upd_info_t;
struct view_fhandle_t;

// The wso update flag that asks the client to have the cleartext made.
inline constexpr std::uint32_t WS_WSO_CLTXT_NOT_FETCHED = 0x2000;
inline constexpr std::uint32_t WS_WSO_NEED_MTIME_ATTR_UPD = 0x8;
// File kinds of the update record's file status.
inline constexpr std::uint32_t WS_FKIND_FILE = 1;
inline constexpr std::uint32_t WS_FKIND_DIR = 2;
inline constexpr std::uint32_t WS_FKIND_SLINK = 5;

// A repository cleartext pathname as this host opens it, beneath the
// replica's storage (its pool maps first): a relative one, or an absolute
// one beneath the storage.  One that would reach outside (absolute
// elsewhere, a ".." component) is refused with 1072.  Without the
// cleartext flag (a view-private copy-in) 1001.
tbs_status_t ws_xlate_cltxt_pname(int cltxt, const tbs_uuid_t* replica, const char* pname,
                                  std::size_t size, char* out);

// The contents of source fetched to local (a pathname the caller made):
// through the file-transfer server of the record's replica (of the view,
// as a view-private object, when the record names none), unless the
// handle's preferences forbid it; when the repository does not transfer
// (1002), *copy_from is the pathname to copy from instead.  *fetched tells
// whether local now holds the contents.
tbs_status_t ws_fetch_cltxt(ws_handle_rec* h, const view_ws_wso_upd_info_t* upd,
                            const char* source, const char* local, ws_xfer_cache_t** xfer,
                            int* fetched, std::size_t size, char* copy_from);

// Adds (or overwrites, renames aside, re-times) the object rel =
// rel_dir/leaf as the update record says: its directory path first, then
// by file kind; a file whose cleartext is not yet made is asked of the
// view server (cltxt_fh) and fetched from the replica.  The attributes the
// record asks for go back to the view server.
tbs_status_t ws_add_wso(ws_handle_rec* h, const char* rel, const char* rel_dir,
                        const char* leaf, const view_ws_wso_upd_info_t* upd,
                        std::uint32_t current_kind, const view_fhandle_t* cltxt_fh,
                        const char* cltxt, ws_xfer_cache_t** xfer);

// ws_add_wso_file with the transfer: without a cleartext pathname the
// record's source is fetched through ws_fetch_cltxt into the ".loading"
// file.
tbs_status_t ws_add_wso_file_xfer(ws_handle_rec* h, const char* rel,
                                  const view_ws_wso_upd_info_t* upd, const char* cltxt,
                                  const char* alt_source, ws_xfer_cache_t** xfer,
                                  std::uint32_t* cksum);

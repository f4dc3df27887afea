// Cleartext handles: a local file holding an object's contents, given by
// pathname or by view and file handle.  A file that lies on disk is named
// as it is; otherwise the view server names the cleartext, which a snapshot
// view fetches into a temporary file that the release removes unless the
// caller retains it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "fstat/fstat_cvt.h"
#include "ks/fileutl.h"
#include "ks/hostutl_where.h"
#include "ks/imsg.h"
#include "ks/strutl.h"
#include "tbs/cmsg.h"
#include "tesk_internal.h"
#include "view/view_ns_ops.h"
#include "view/view_ops.h"
#include "view/view_tesk.h"
#include "view/view_ws.h"
#include "view/ws_xfer.h"
#include "zephfs/zephfs.h"

namespace {

constexpr std::size_t path_size = 1024;
constexpr std::uint32_t host_size = 64;
constexpr std::uint32_t kind_dir = 2;

// The local ws_get_view_ext: the workspace that holds the pathname opened,
// and the asked items from the registry.  Buffers (tag, host, global path,
// local path, relative path: 1024, 64, 1024, 1024, 1024 bytes) may be null.
tbs_status_t ws_get_view_ext(const char* pname, ws_handle* out, char* tag, char* host,
                             char* global_path, char* local_path, char* rel) {
    char abs[path_size];
    if (ws_get_abs_pname(pname, abs, sizeof abs) != TBS_STATUS_OK) return TBS_ST_ERROR;
    ws_handle wh = nullptr;
    tbs_status_t st = ws_get_handle(abs, 1, &wh);
    if (st != TBS_STATUS_OK) return st;
    const char* root = ws_get_pname(wh);
    const std::size_t root_len = std::strlen(root);
    if (rel != nullptr) {
        if (root_len + 1 < std::strlen(abs)) {
            const char* tail = abs + root_len + 1;
            if (std::strlen(tail) >= path_size) {
                ws_free_handle(&wh);
                return TBS_ST_ENAMETOOLONG;
            }
            strutl_cpy_buf(rel, tail, path_size);
        } else {
            rel[0] = '\0';
        }
    }
    const tbs_uuid_t* uuid = ws_get_view_uuid(wh);
    int several = 0;
    if (local_path != nullptr) {
        st = rgy_getstring_by_uuid(RGY_DB_VIEW_OBJECT, nullptr, nullptr, RGY_ITEM_VIEW_UUID, uuid,
                                   RGY_ITEM_LOCAL_PATH, path_size, local_path, &several);
    }
    if (st == TBS_STATUS_OK && (tag != nullptr || host != nullptr || global_path != nullptr)) {
        const char* region = nullptr;
        if (rgy_get_default_region(&region) != TBS_STATUS_OK) region = nullptr;
        const struct {
            char* buf;
            int item;
            int size;
        } items[] = {{global_path, RGY_ITEM_GLOBAL_PATH, static_cast<int>(path_size)},
                     {host, RGY_ITEM_HOSTNAME, static_cast<int>(host_size)},
                     {tag, RGY_ITEM_TAG, static_cast<int>(path_size)}};
        for (const auto& it : items) {
            if (it.buf == nullptr) continue;
            st = rgy_getstring_by_uuid(RGY_DB_VIEW_TAG, nullptr, region, RGY_ITEM_VIEW_UUID, uuid,
                                       it.item, it.size, it.buf, &several);
            if (st != TBS_STATUS_OK) break;
        }
    }
    if (st != TBS_STATUS_OK) {
        ws_free_handle(&wh);
        return st;
    }
    *out = wh;
    return TBS_STATUS_OK;
}

tbs_status_t new_handle(const char* pname, int from_view, int remove, view_cltxt_handle_t* out) {
    auto* h = static_cast<view_cltxt_handle_rec*>(std::malloc(sizeof(view_cltxt_handle_rec)));
    char* copy = h != nullptr ? strdup(pname) : nullptr;
    if (copy == nullptr) {
        std::free(h);
        return TBS_ST_ENOMEM;
    }
    h->pname = copy;
    h->from_view = from_view;
    h->remove = remove;
    *out = h;
    return TBS_STATUS_OK;
}

// The qib storage that holds a cleartext the view server named by its full
// pathname: the registry's qib object of the source replica, else (a view
// whose file handles carry the view's own uuid) the qib object whose local
// storage holds the pathname.
struct qib_storage {
    tbs_uuid_t replica{};
    char host[host_size] = "";
    char stg[path_size] = "";
};

bool holds(const char* stg, const char* pname) {
    const std::size_t n = std::strlen(stg);
    return n != 0 && std::strncmp(pname, stg, n) == 0 && pname[n] == '/';
}

tbs_status_t qib_storage_of(const tbs_uuid_t* source, const char* pname, qib_storage* out) {
    int several = 0;
    if (rgy_getstring_by_uuid(RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_QIB_REPLICA, source,
                              RGY_ITEM_LOCAL_PATH, path_size, out->stg, &several) ==
            TBS_STATUS_OK &&
        rgy_getstring_by_uuid(RGY_DB_QIB_OBJECT, nullptr, nullptr, RGY_ITEM_QIB_REPLICA, source,
                              RGY_ITEM_HOSTNAME, host_size, out->host, &several) ==
            TBS_STATUS_OK) {
        out->replica = *source;
        return holds(out->stg, pname) ? TBS_STATUS_OK : TBS_ST_NOT_FOUND;
    }
    rgy_cursor* cursor = nullptr;
    bool found = false;
    tbs_status_t st = TBS_STATUS_OK;
    while (!found) {
        constexpr int batch = 16;
        rgy_entry* entries[batch] = {};
        int count = 0;
        st = rgy_get_entry(RGY_DB_QIB_OBJECT, nullptr, nullptr, &cursor, batch, entries, &count);
        if (st != TBS_STATUS_OK || count == 0) break;
        for (int i = 0; i < count && !found; ++i) {
            qib_storage c;
            if (rgy_getstring_from_entry(entries[i], RGY_ITEM_LOCAL_PATH, path_size, c.stg) ==
                    TBS_STATUS_OK &&
                holds(c.stg, pname) &&
                rgy_getstring_from_entry(entries[i], RGY_ITEM_HOSTNAME, host_size, c.host) ==
                    TBS_STATUS_OK &&
                rgy_getuuid_from_entry(entries[i], RGY_ITEM_QIB_REPLICA, &c.replica) ==
                    TBS_STATUS_OK) {
                *out = c;
                found = true;
            }
        }
        rgy_delete_entries_loudly(count, entries);
    }
    if (cursor != nullptr) rgy_close_cursor(&cursor);
    if (found) return TBS_STATUS_OK;
    return st == TBS_STATUS_OK ? TBS_ST_NOT_FOUND : st;
}

// The cleartext the view server named, received into the local file by the
// workspace transfer from its replica's storage.  The file handle names the
// replica; a view whose file handles carry the view's own uuid names none
// this host knows, and the replica is then the one whose registered
// storage holds the pathname.  1002 when the cleartext lies in no qib's
// storage or its repository moves no files through the transfer service:
// the caller then uses it in place.
tbs_status_t recv_cltxt(int in_qib, const tbs_uuid_t* source, const char* server_pname,
                        const char* local) {
    if (in_qib == 0) return TBS_ST_NOT_FOUND;
    tbs_uuid_t replica = *source;
    qibinfo* known = nullptr;
    if (ws_get_qib(source, 1, &known) != TBS_STATUS_OK) {
        qib_storage q;
        const tbs_status_t st = qib_storage_of(source, server_pname, &q);
        if (st != TBS_STATUS_OK) return st;
        replica = q.replica;
    }
    return ws_xfer_recvfile(WS_XFER_SRC_QIB, &replica, server_pname, local, nullptr);
}

}  // namespace

namespace view_tesk_detail {

tbs_status_t read_fstat(const char* pname, int follow, tbs_fstat_db_t* out) {
    int err = 0;
    if (tbs_get_fstat_db(pname, follow != 0 ? 1 : 0, out, &err) == 0) return TBS_STATUS_OK;
    return tbs_errno2status(err);
}

}  // namespace view_tesk_detail

tbs_status_t view_cltxt_get_handle_from_fh_int(view_handle h, const view_fhandle_t* fh,
                                               view_cltxt_handle_t* out) {
    if (h == nullptr || fh == nullptr || out == nullptr) return TBS_ST_EINVAL;
    char server_pname[path_size] = "";
    std::uint32_t word = 0;
    bool_t in_qib = FALSE;
    tbs_status_t st = view_cltxt(h, fh, sizeof server_pname, server_pname, &word, &in_qib);
    if (st != TBS_STATUS_OK) return st;
    int ws = 0;
    if ((st = view_ws_is_ws_view(h, &ws)) != TBS_STATUS_OK) return st;
    const tbs_uuid_t source = in_qib ? fh->uuid : view_get_uuid(h);
    if (ws != 0) {
        char tmp[path_size];
        std::FILE* f = fileutl_tmpfile_ext_binary(nullptr, VIEW_CLTXT_TMP_PREFIX, nullptr, tmp,
                                                  sizeof tmp);
        if (f == nullptr) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                       "fileutl_tmpfile_ext_binary", tbs_strerror(tbs_errno2status(errno)));
            return TBS_ST_ERROR;
        }
        std::fclose(f);
        st = recv_cltxt(in_qib, &source, server_pname, tmp);
        if (st == TBS_STATUS_OK) {
            st = new_handle(tmp, 1, 1, out);
            if (st != TBS_STATUS_OK) ::unlink(tmp);
            return st;
        }
        ::unlink(tmp);
        if (st != TBS_ST_NOT_FOUND) return st;
    }
    // The server's pathname is usable on this host as it stands (this
    // platform has one form for local and global pathnames); a relative
    // one of a repository object lies beneath its replica's storage.
    char local[path_size];
    int is_local = 0;
    strutl_cpy_buf(local, server_pname, sizeof local);
    if (in_qib && server_pname[0] != '/' &&
        (st = ws_xlate_cltxt_pname(1, &source, server_pname, sizeof local, local)) !=
            TBS_STATUS_OK)
        return st;
    char mapped[path_size];
    if (fileutl_get_local_path(local, &is_local, mapped, sizeof mapped) == 0 && is_local != 0)
        strutl_cpy_buf(local, mapped, sizeof local);
    return new_handle(local, 1, 0, out);
}

tbs_status_t view_cltxt_get_handle(const char* pname, view_cltxt_handle_t* out) {
    if (pname == nullptr || out == nullptr) return TBS_ST_EINVAL;
    *out = nullptr;
    tbs_fstat_db_t fs{};
    int err = 0;
    if (tbs_get_fstat_db(pname, 1, &fs, &err) == 0) {
        if (fs.kind == kind_dir) return TBS_ST_EISDIR;
        return new_handle(pname, 0, 0, out);
    }
    if (err != ENOENT) return tbs_errno2status(err);
    ws_handle wh = nullptr;
    char tag[path_size], host[host_size], gpath[path_size], lpath[path_size], rel[path_size];
    tbs_status_t st = ws_get_view_ext(pname, &wh, tag, host, gpath, lpath, rel);
    if (st == TBS_ST_ERROR) return TBS_ST_ENOENT;
    if (st != TBS_STATUS_OK) return st;
    if (rel[0] == '\0') {
        ws_free_handle(&wh);
        return TBS_ST_NOT_OBJECT;
    }
    // The walk of the remainder in the workspace's view is the snapshot-view
    // lookup's; the file handle comes from it.
    view_fhandle_t fh{};
    view_vstat_t vstat{};
    char abs[path_size];
    strutl_concat(abs, sizeof abs, 3, ws_get_pname(wh), "/", rel);
    tbs_uuid_t replica{}, view_uuid{};
    st = view_tesk_detail::ws_lookup_abs(abs, 1, &fh, &vstat, &replica, &view_uuid);
    if (st == TBS_STATUS_OK) ws_ensure_view_handle(wh, &st);
    view_handle vh = st == TBS_STATUS_OK ? ws_get_view_handle(wh, 1) : nullptr;
    ws_free_handle(&wh);
    if (st == TBS_ST_ERROR) return TBS_ST_ENOENT;
    if (st != TBS_STATUS_OK) return st;
    if (vh == nullptr) return TBS_ST_ERROR;
    if (vstat.fstat.kind == kind_dir)
        st = TBS_ST_EISDIR;
    else
        st = view_cltxt_get_handle_from_fh_int(vh, &fh, out);
    view_free_handle(vh);
    return st;
}

tbs_status_t view_cltxt_get_handle_from_fh(view_handle h, const view_fhandle_t* fh,
                                           view_cltxt_handle_t* out) {
    if (h == nullptr || fh == nullptr || out == nullptr) return TBS_ST_EINVAL;
    view_fhandle_t fh_out{};
    view_vstat_t vstat{};
    view_name_state_t state{};
    bool_t flag = FALSE;
    const tbs_status_t st =
        view_getattr(h, fh, &fh_out, &vstat, &state, &flag, nullptr, nullptr);
    if (st != TBS_STATUS_OK) return st;
    if (vstat.fstat.kind == kind_dir) return TBS_ST_EISDIR;
    return view_cltxt_get_handle_from_fh_int(h, fh, out);
}

tbs_status_t view_cltxt_get_pname(view_cltxt_handle_t h, int* from_view, const char** pname) {
    if (h == nullptr) return TBS_ST_ERROR;
    if (from_view != nullptr) *from_view = h->from_view;
    if (pname != nullptr) *pname = h->pname;
    return TBS_STATUS_OK;
}

void view_cltxt_free_handle(view_cltxt_handle_t* h) {
    if (h == nullptr || *h == nullptr) return;
    if ((*h)->remove != 0) fileutl_rm((*h)->pname, 0);
    std::free((*h)->pname);
    std::free(*h);
    *h = nullptr;
}

void view_cltxt_retain_cltxt(view_cltxt_handle_t* h) {
    if (h != nullptr && *h != nullptr) (*h)->remove = 0;
}

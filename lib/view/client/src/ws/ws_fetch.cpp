// Cleartexts fetched into the workspace: the view server is asked to make a
// file's cleartext when the update record says it is not yet made, and the
// contents come from the replica's file-transfer server (or, where the
// repository does not transfer, from its storage as this host reaches it).
#include <cstdio>
#include <cstring>
#include <string>

#include "ks/imsg.h"
#include "qib/qib_ob.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "view/view_msgs.h"
#include "view/view_ns_ops.h"
#include "view/view_proto.h"
#include "view/view_ws.h"
#include "view/ws_cs_comm.h"
#include "view/ws_xfer.h"
#include "ws_internal.h"

namespace {

// Applies one update record to a workspace object and obtains the cleartext a file needs.
// ws_add_wso makes the parent path, hands the object to the helper for its kind, then sends
// changed attributes to the view server. ws_fetch_cltxt tries the transfer first and otherwise has
// ws_xlate_cltxt_pname work out a pathname to copy from. Errors travel back as status values, and
// a step that fails ends the work, except that a transfer answering TBS_ST_NOT_FOUND leads on to
// the pathname.
constexpr const char* WS_SUBSYS = "view/ws";

tbs_status_t too_small() {
    ws_detail::buffer_too_small(__LINE__);
    return TBS_ST_ENAMETOOLONG;
}

}  // namespace

tbs_status_t ws_xlate_cltxt_pname(int cltxt, const tbs_uuid_t* replica, const char* pname,
                                  std::size_t size, char* out) {
    // Emptied before anything can fail, so the early error returns leave no stale pathname behind.
    if (size > 0) out[0] = '\0';
    if (cltxt == 0) {
        imsg_print_shared(IMSG_ERROR, WS_SUBSYS, "NYI: copyin view private objects.\n", -1);
        return TBS_ST_ERROR;
    }
    qibinfo* qibh = nullptr;
    tbs_status_t st = ws_get_qib(replica, 0, &qibh);
    if (st != TBS_STATUS_OK) return st;
    // The storage as this host names it: a local repository's own
    // pathname, another host's global one.
    char stg[WS_PNAME_SIZE] = "";
    // Looked up only on demand: for an absolute pname, or when the translation below comes back
    // empty. It fills stg as a side effect.
    const auto storage = [&]() -> tbs_status_t {
        int local = 0;
        tbs_status_t got = qib_ob_is_local_qib(qibh, &local);
        if (got != TBS_STATUS_OK) return got;
        if (local != 0) {
            char host[WS_PNAME_SIZE];
            got = qib_ob_get_fsname(qibh, sizeof host, host, sizeof stg, stg);
        } else {
            got = qib_ob_get_stg_pname(qibh, sizeof stg, stg);
        }
        if (got != TBS_STATUS_OK) return got;
        // The text "<no-gpath>" counts as a failure just like an empty answer; otherwise it would
        // be joined below as if it were a directory.
        return stg[0] == '\0' || std::strcmp(stg, "<no-gpath>") == 0 ? TBS_ST_ERROR
                                                                     : TBS_STATUS_OK;
    };
    // Whatever the view server names stays beneath the storage.
    if (pname[0] == '/' && (st = storage()) != TBS_STATUS_OK) return st;
    // For a relative pname stg is still empty at this point. From here on only rel is used, so a
    // name refused by stg_relative never reaches the translation or the join.
    std::string rel;
    if ((st = ws_detail::stg_relative(stg, pname, &rel)) != TBS_STATUS_OK) {
        ws_detail::refuse(pname);
        return st;
    }
    char buf[WS_PNAME_SIZE];
    if ((st = qib_ob_translate_pathname(qibh, rel.c_str(), sizeof buf, buf)) != TBS_STATUS_OK)
        return st;
    // An empty translation with a good status means the pathname is built here instead: storage
    // "/s/r" and rel "c/1" give "/s/r/c/1". The test on stg avoids a second lookup when an
    // absolute pname already caused one.
    if (buf[0] == '\0') {
        if (stg[0] == '\0' && (st = storage()) != TBS_STATUS_OK) return st;
        if (ws_concat_pname_sz(buf, sizeof buf, stg, rel.c_str()) != 0) return too_small();
    }
    // Two limits apply: the result must fit buf first and then the caller's size.
    return ws_detail::fits(buf, size, out) ? TBS_STATUS_OK : too_small();
}

// A good status has two meanings, told apart by *fetched: 1 says the transfer has delivered the
// contents to local, 0 says copy_from names a file the caller still has to copy.
tbs_status_t ws_fetch_cltxt(ws_handle h, const view_ws_wso_upd_info_t* upd, const char* source,
                            const char* local, ws_xfer_cache_t** xfer, int* fetched,
                            std::size_t size, char* copy_from) {
    *fetched = 0;
    if (size > 0) copy_from[0] = '\0';
    // A record without a replica names a view-private object of the view.
    const bool from_view = ws_detail::is_null(upd->replica);
    const tbs_uuid_t& replica = from_view ? h->view_uuid : upd->replica;
    // This value picks both the transfer source and the translation. With 0 the translation
    // returns an error, so a view-private object can arrive only by transfer.
    const int cltxt = from_view ? 0 : 1;
    // Starting from TBS_ST_NOT_FOUND lets a switched-off transfer take the same fallback as one
    // that finds nothing.
    tbs_status_t st = TBS_ST_NOT_FOUND;
    if ((h->load_prefs & WS_PREF_WSFILE_NFTP_XPORT) == 0) {
        imsg_print_shared(IMSG_TRACE, WS_SUBSYS, "fetching \"%s\" through the transfer\n", -1,
                          source);
        st = ws_xfer_recvfile(cltxt != 0 ? WS_XFER_SRC_QIB : WS_XFER_SRC_VIEW_PRIVATE, &replica,
                              source, local, xfer);
        if (st == TBS_STATUS_OK) {
            *fetched = 1;
            return st;
        }
    }
    // Any other transfer error is final and goes to the caller without trying the storage.
    if (st != TBS_ST_NOT_FOUND) return st;
    st = ws_xlate_cltxt_pname(cltxt, &replica, source, size, copy_from);
    if (st == TBS_STATUS_OK)
        imsg_print_shared(IMSG_TRACE, WS_SUBSYS, "copying \"%s\"\n", -1, copy_from);
    return st;
}

tbs_status_t ws_add_wso(ws_handle h, const char* rel, const char* rel_dir, const char* leaf,
                        const view_ws_wso_upd_info_t* upd, std::uint32_t current_kind,
                        const view_fhandle_t* cltxt_fh, const char* cltxt,
                        ws_xfer_cache_t** xfer) {
    // Leaves before the parent path is made, so a record with no action changes nothing.
    if (upd->action == WS_UPD_NONE) return TBS_STATUS_OK;
    char text[TBS_UUID_STR_SIZE];
    imsg_print_shared(IMSG_TRACE, WS_SUBSYS, "ws_wso_pname \"%s\"\n", -1, rel);
    imsg_print_shared(IMSG_TRACE, WS_SUBSYS, "cltxt \"%s\" from \"%s\"\n", -1, upd->pname,
                      tbs_uuid_to_str(&upd->replica, text));
    tbs_status_t st = ws_mk_wso_path(h, rel_dir);
    if (st != TBS_STATUS_OK) return st;
    // Only the file branches pass this on to be filled; zero afterwards means there is no checksum
    // to report.
    std::uint32_t cksum = 0;
    switch (upd->fstat.kind) {
        case WS_FKIND_SLINK:
            st = ws_add_wso_slink(h, rel, upd);
            break;
        case WS_FKIND_FILE: {
            // With the flag clear, upd->pname already names the cleartext and no call to the view
            // server is needed first.
            if ((upd->flags & WS_WSO_CLTXT_NOT_FETCHED) == 0) {
                st = ws_add_wso_file_xfer(h, rel, upd, cltxt, nullptr, xfer, &cksum);
                break;
            }
            if (cltxt_fh == nullptr) {
                imsg_print_shared(IMSG_ERROR, WS_SUBSYS, &_view_view_msg_table,
                                  VIEW_MSG_WS_NO_CLTXT, rel);
                return TBS_ST_ERROR;
            }
            if (ws_ensure_view_handle(h, &st) != 0) return st;
            // The server makes the cleartext in the replica's storage and
            // names it: that is what is fetched.
            view_ws_wso_upd_info_t made = *upd;
            std::uint32_t word = 0;
            bool_t flag = FALSE;
            // The pathname is written into the copy because upd is const; the action, flags and
            // file status stay those of the record. The word and flag results are required by the
            // call but not read.
            st = view_cltxt(h->vh, cltxt_fh, sizeof made.pname, made.pname, &word, &flag);
            if (st != TBS_STATUS_OK) {
                imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED_ARG,
                           "view_cltxt", rel, tbs_strerror(st));
                return st;
            }
            st = ws_add_wso_file_xfer(h, rel, &made, cltxt, nullptr, xfer, &cksum);
            break;
        }
        case WS_FKIND_DIR:
            st = ws_add_wso_dir(h, rel, upd, current_kind);
            break;
        default:
            imsg_print_shared(IMSG_ERROR, WS_SUBSYS, &_view_view_msg_table,
                              VIEW_MSG_WS_UNHANDLED_FTYPE, static_cast<int>(upd->fstat.kind), rel);
            return TBS_ST_ERROR;
    }
    if (st != TBS_STATUS_OK) return st;
    // Bit 2 asks for the modification time and bit 1 for the checksum. With both flags set, a
    // checksum of 77 and an action other than WS_UPD_SET_MTIME, kind is 3; a checksum of 0 makes
    // it 2.
    std::uint32_t kind = 0;
    if ((upd->flags & WS_WSO_NEED_MTIME_ATTR_UPD) != 0 && upd->action != WS_UPD_SET_MTIME)
        kind |= 2;
    if ((upd->flags & WS_WSO_NEED_CKSUM_ATTR_UPD) != 0 && cksum != 0) kind |= 1;
    // Nothing to report, so the view handle is not needed.
    if (kind == 0) return TBS_STATUS_OK;
    if (ws_ensure_view_handle(h, &st) != 0) return st;
    // Runs only after the object itself is in place, so an error returned from here does not mean
    // that the workspace was left unchanged. A null rel_dir is sent as an empty string.
    st = view_ws_upd_wso_attrs(h->vh, rel_dir != nullptr ? rel_dir : "", leaf, kind, cksum,
                               static_cast<std::int32_t>(upd->fstat.times[2].tv_sec));
    if (st != TBS_STATUS_OK)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_UPD_ATTRS, rel,
                   tbs_strerror(st));
    return st;
}

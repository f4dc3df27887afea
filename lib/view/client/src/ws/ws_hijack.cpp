// Hijack checks and the finishing of the view server's update decision.
//
// The view server judges a loaded file against what it loaded (size, time,
// file type, checksum, freeze state); when only a checksum can tell, the
// client computes it here.  A file whose contents are unchanged but whose
// time moved has its time "healed": the server learns the new time, so the
// next check needs no checksum.  The update record is then adjusted:
// hijacked files are kept, renamed aside or overwritten by the load
// preferences, and a new branch's version zero that equals the loaded
// version only gets its time set.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/strutl.h"
#include "ks/trace.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_ver.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "tbs/uuid.h"
#include "view/view_msgs.h"
#include "view/view_ns_ops.h"
#include "view/ws_cs_comm.h"
#include "view/ws_objects.h"
#include "view/ws_obs.h"
#include "view/ws_xfer.h"
#include "ws_internal.h"

namespace {

using ws_detail::is_null;
using ws_detail::traced;

// The reason words, in the order traces print them.
const strutl_flag_item_t is_mod_wso_flag_set[] = {
    {"CHECKEDOUT", WS_IS_MOD_CHECKEDOUT}, {"SIZE", WS_IS_MOD_SIZE},
    {"MTIME", WS_IS_MOD_MTIME},           {"FTYPE", WS_IS_MOD_FTYPE},
    {"CKSUM", WS_IS_MOD_CKSUM},           {"VALID_FRZ_FLAG", WS_IS_MOD_VALID_FRZ_FLAG},
    {"NOT_FROZEN", WS_IS_MOD_NOT_FROZEN},
};

// Meta-types a workspace object can have.
constexpr std::int32_t kViewPrivate = 19, kVersion = 8, kDoVersion = 6, kDirVersion = 3,
                       kSlink = 7;

// The update records are printed either at trace level 2 or when the load preferences ask for it,
// so a single load can be dumped with tracing off.
bool dump(ws_handle h) {
    return traced(2) || (h->load_prefs & WS_PREF_DUMP_INFO) != 0;
}

// The file's present modification time sent to the view server, for the
// directory and leaf the view knows the pathname by.
tbs_status_t heal_mtime(ws_handle h, const char* rel, const ws_wso_info_t* info) {
    // The server call below takes the directory and leaf as separate texts, so the pathname is
    // split first. The split also fills fh, which is not used further here.
    char dir[WS_PNAME_SIZE], leaf[WS_PNAME_SIZE];
    view_fhandle_t fh{};
    const tbs_status_t st = ws_pname_to_dir_item(h, rel, &fh, sizeof dir, dir, sizeof leaf, leaf);
    if (st != TBS_STATUS_OK) return st;
    // WS_ATTR_MTIME alone is named, and only the whole seconds of times[2], the modification time,
    // are sent.
    return view_ws_upd_wso_attrs(h->vh, dir, leaf, WS_ATTR_MTIME, 0,
                                 info->fstat.times[2].tv_sec);
}

// Computes the checksum at most once per info record: a nonzero cksum counts as already worked
// out, so the file is not read again. A result still zero after success means there is no checksum
// to compare, and callers must test for that before they judge the contents.
tbs_status_t checksum(ws_handle h, const char* rel, ws_wso_info_t* info) {
    if (info->cksum != 0) return TBS_STATUS_OK;
    return ws_compute_wso_cksum(h->root, rel, &info->cksum);
}

// Turns the load preferences into an action for a hijacked file. WS_PREF_WSFILE_UPD_MOD alone
// gives a rename, and together with WS_PREF_WSFILE_NRENAME_MOD an overwrite. The second without
// the first changes nothing, and a checked-out file keeps the action it came with.
void apply_mod_rule(ws_handle h, view_ws_wso_upd_info_t* upd) {
    const std::uint32_t p = h->load_prefs;
    if ((p & WS_PREF_WSFILE_UPD_MOD) != 0 && (upd->flags & WS_WSO_CHECKEDOUT) == 0)
        upd->action = (p & WS_PREF_WSFILE_NRENAME_MOD) != 0 ? WS_UPD_OVERWRITE : WS_UPD_RENAME;
}

// Whether the selected version's predecessor is the loaded one; a failure
// only costs the optimisation.
bool bvz_is_loaded(const view_ws_wso_upd_info_t* upd) {
    // The chain goes from the selected version's oid to its database id, to the predecessor's id
    // and back to an oid, because the update record identifies versions by oid. The first failing
    // step leaves its status in st and the later steps are skipped.
    qibinfo* q = nullptr;
    tbs_dbid_t ver = 0, pred = 0;
    tbs_oid_t pred_oid{};
    tbs_status_t st = ws_get_qib(&upd->new_replica, 1, &q);
    if (st == TBS_STATUS_OK) st = qib_obj_oid_to_dbid(q, &upd->new_version, &ver);
    if (st == TBS_STATUS_OK) st = qib_ver_get_pred_ver(q, ver, &pred);
    if (st == TBS_STATUS_OK) st = qib_obj_get_oid(q, pred, &pred_oid);
    if (st != TBS_STATUS_OK) {
        if (traced(1))
            imsg_print(IMSG_TRACE, "Unable to perform Branch Version Zero optimization: %s\n", -1,
                       tbs_strerror(st));
        // Answering false leaves the update action as it was, so a lookup failure means an
        // ordinary load and not an error.
        return false;
    }
    return tbs_uuid_eq(&pred_oid, &upd->old_version) != 0;
}

// Picks the name a hijacked file is set aside under. The name is made unique from the full
// workspace pathname, but only its last component goes into new_name, since the file stays in its
// directory.
tbs_status_t choose_keep_name(ws_handle h, const char* rel, view_ws_wso_upd_info_t* upd) {
    const std::string base = ws_detail::join(h->root, rel);
    char out[WS_PNAME_SIZE];
    // The length is tested before the call, so a pathname too long for the buffer is reported
    // without a search for a unique name.
    if (base.size() >= sizeof out ||
        fileutl_make_unique_pn(base.c_str(), WS_KEEP_SUFFIX, 1, sizeof out, out) != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_UNIQUE_RENAME, base.c_str());
        return TBS_ST_ERROR;
    }
    const char* slash = std::strrchr(out, '/');
    const std::string leaf = slash != nullptr ? slash + 1 : out;
    // A leaf too long for new_name is an error and is not cut, because a shortened name might no
    // longer be unique.
    if (!ws_detail::fits(leaf, sizeof upd->new_name, upd->new_name)) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_UNIQUE_RENAME, base.c_str());
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

// "action=%s flags=0x%x=%s state=%s" after its label.
void trace_record(const char* label, const view_ws_wso_upd_info_t& u) {
    imsg_print(IMSG_TRACE, "%saction=%s flags=0x%x=%s state=%s\n", -1, label,
               view_ws_wso_upd_action_to_str(u.action), u.flags,
               view_ws_wso_upd_flags_to_str(u.flags), view_ws_name_state_to_str(u.name_state));
}

// Prints one evaluation: the file's own attributes if known, the identities, and the record before
// and after. Parts that would say the same thing twice are left out.
void trace_eval(ws_handle h, const char* rel, const ws_wso_info_t* info,
                const view_ws_wso_upd_info_t& in, const view_ws_wso_upd_info_t* upd) {
    imsg_print(IMSG_TRACE, "========== \"%s\"\n", -1, rel);
    if (info != nullptr) {
        char when[32];
        std::snprintf(when, sizeof when, "%d", info->fstat.times[2].tv_sec);
        imsg_print(IMSG_TRACE, "wso size=%llu mtime=%s cksum=0x%x\n", -1,
                   static_cast<unsigned long long>(info->fstat.size), when, info->cksum);
    }
    // The two identities are printed only if the version or the replica differs between the loaded
    // and the selected object.
    if (!tbs_uuid_eq(&upd->old_version, &upd->new_version) ||
        !tbs_uuid_eq(&upd->old_replica, &upd->new_replica)) {
        imsg_print(IMSG_TRACE, "prev: \"%s\"\n", -1,
                   ws_detail::idstr(upd->old_replica, upd->old_version).c_str());
        imsg_print(IMSG_TRACE, "cur: \"%s\".\n", -1,
                   ws_detail::idstr(upd->new_replica, upd->new_version).c_str());
    }
    // The record as it came in is shown only if the evaluation changed its action, flags or name
    // state; otherwise the OUT line tells everything.
    if (in.action != upd->action || in.flags != upd->flags || in.name_state != upd->name_state)
        trace_record("IN:  ", in);
    trace_record("OUT: ", *upd);
    imsg_print(IMSG_TRACE, "upd_info: size=%llu use-mtime=%d\n", -1,
               static_cast<unsigned long long>(upd->fstat.size), upd->fstat.times[2].tv_sec);
    (void)h;
}

}  // namespace

const char* ws_is_mod_flags_to_str(std::uint32_t flags) {
    return ws_flags_to_str(flags, is_mod_wso_flag_set,
                           static_cast<int>(std::size(is_mod_wso_flag_set)));
}

// Asks the view server whether a file was changed, settles open cases with a checksum, and applies
// the web-view rule. Both results are zeroed at the start and set again only at the very end, so
// after a failure they read "not modified"; callers must look at the status first.
tbs_status_t ws_is_modified_wso_ext(ws_handle h, int /*unused*/, const char* rel,
                                    ws_wso_info_t* info, const ws_obj_info_t* obj, int* modified,
                                    std::uint32_t* reason) {
    *modified = 0;
    *reason = 0;
    // An object of another meta-type is reported as unmodified without asking the server. A null
    // obj means the type is unknown, and the server is asked.
    if (obj != nullptr && obj->mtype != kViewPrivate && obj->mtype != kVersion &&
        obj->mtype != kDoVersion && obj->mtype != kDirVersion && obj->mtype != kSlink)
        return TBS_STATUS_OK;
    tbs_status_t st = TBS_STATUS_OK;
    if (ws_ensure_view_handle(h, &st) != 0) return st;
    view_ws_wso_info_t sent{};
    sent.fstat = info->fstat;
    std::int32_t mod = 1, need_cksum = 0;
    std::uint32_t recorded = 0, word = 0;
    st = view_ws_is_modified_wso_ext(h->vh, rel, &sent, &mod, &need_cksum, &recorded, &word);
    if (st != TBS_STATUS_OK) return st;
    // The low six bits of the server's word are reason flags as they stand. NOT_FROZEN is derived:
    // it is added only when bits 0x20 and 0x40 are both set. A word of 0x60 therefore gives 0x20
    // plus NOT_FROZEN, while 0x40 alone gives no reason.
    std::uint32_t flags = word & 0x3f;
    if ((word & 0x60) == 0x60) flags |= WS_IS_MOD_NOT_FROZEN;
    // When the server asks for a checksum its own verdict in mod is provisional, and each branch
    // below replaces it.
    if (need_cksum != 0) {
        if ((st = checksum(h, rel, info)) != TBS_STATUS_OK) return st;
        if (info->cksum == 0) {
            // A directory or link: the time alone decides.
            mod = (word & WS_IS_MOD_MTIME) != 0 ? 1 : 0;
        } else if (info->cksum != recorded) {
            mod = 1;
            flags |= WS_IS_MOD_CKSUM;
        } else {
            // Same contents, so not modified, although the MTIME bit may stay in the reason.
            // Callers must decide by modified and not by a nonzero reason.
            mod = 0;
            if ((word & WS_IS_MOD_MTIME) != 0) {
                if (traced(2)) imsg_print(IMSG_TRACE, "is_modified: healing mtime.\n", -1);
                if ((st = heal_mtime(h, rel, info)) != TBS_STATUS_OK) return st;
            }
        }
    }
    if (mod != 0 && traced(2))
        imsg_print(IMSG_TRACE, "is modified \"%s\" (0x%x): %s\n", -1, rel, flags,
                   ws_is_mod_flags_to_str(flags));
    // Only here, after the checksum has had its say, is mod final, so a web view does not lose a
    // file whose time alone moved. Checked-out files are exempt from the removal below.
    if (mod != 0 && (flags & WS_IS_MOD_CHECKEDOUT) == 0 && h->vh != nullptr) {
        int web = 0;
        if ((st = ws_get_is_web_view(h, &web)) != TBS_STATUS_OK) return st;
        if (web != 0) {
            // The server's state of a web view is the truth: the local
            // change goes.
            if (traced(1))
                imsg_print(IMSG_TRACE,
                           "is modified: forcing FALSE for a web view and deleting the offending "
                           "object.\n",
                           -1);
            char renamed[WS_PNAME_SIZE];
            ws_remove_wso(h->root, rel, WS_REMOVE_REMOVE, sizeof renamed, renamed);
            // Verdict and reason are cleared together, so the caller goes on as if the local
            // change had not been there.
            mod = 0;
            flags = 0;
        }
    }
    *modified = mod;
    *reason = flags;
    return TBS_STATUS_OK;
}

tbs_status_t ws_is_modified_wso(ws_handle h, int unused, const char* rel, ws_wso_info_t* info,
                                const ws_obj_info_t* obj, int* modified) {
    std::uint32_t reason = 0;
    return ws_is_modified_wso_ext(h, unused, rel, info, obj, modified, &reason);
}

tbs_status_t ws_is_modified_wso_slink(ws_handle h, int is_link, const char* rel,
                                      ws_wso_info_t* info, const ws_obj_info_t* obj,
                                      const view_fhandle_t* fh, int* modified) {
    // A link in a view that uses links stands for its target: the target's
    // workspace pathname is its global pathname without the leading "/".
    int uses = 0;
    tbs_status_t st = TBS_STATUS_OK;
    // The view is asked about its use of links only when the object is a link with a known handle;
    // otherwise uses stays 0 and the plain check below runs.
    if (is_link != 0 && fh != nullptr && (st = ws_get_uses_slinks(h, &uses)) != TBS_STATUS_OK)
        return st;
    if (is_link == 0 || fh == nullptr || uses == 0)
        return ws_is_modified_wso(h, 0, rel, info, obj, modified);
    if (ws_ensure_view_handle(h, &st) != 0) return st;
    char target[WS_PNAME_SIZE];
    if ((st = ws_gpath(h, fh, 0, sizeof target, target)) != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_GPATH, tbs_strerror(st));
        return st;
    }
    // With the target's pathname passed on, a checksum that turns out to be needed is computed for
    // the target and not for the link. For example "/a/b" is checked as "a/b".
    const char* inside = target[0] == '/' ? target + 1 : target;
    return ws_is_modified_wso(h, 0, inside, info, obj, modified);
}

tbs_status_t ws_finish_wso_upd_eval(ws_handle h, const char* rel, ws_wso_info_t* info,
                                    view_ws_wso_upd_info_t* upd) {
    // Kept so that the trace at the end can show what this evaluation changed.
    const view_ws_wso_upd_info_t in = *upd;
    const std::uint32_t p = h->load_prefs;
    tbs_status_t st = TBS_STATUS_OK;
    // The server has already found the file hijacked, so no checksum is needed and only the
    // preferences are applied.
    if ((upd->flags & WS_WSO_MODIFIED_WSO) != 0) {
        apply_mod_rule(h, upd);
    } else if ((upd->flags & WS_WSO_NEED_CKSUM_CHK) != 0 && info != nullptr) {
        // The state a hijack would lead to is worked out before the checksum, so a record with an
        // unexpected name state fails without the file being read.
        std::int32_t hijacked_state = 0;
        if (upd->name_state == WS_NS_SAME_VERSION)
            hijacked_state = WS_NS_VER_MODIFIED;
        else if (upd->name_state == WS_NS_OLD_VERSION)
            hijacked_state = WS_NS_MODIFIED;
        else {
            tbs_log_int_error("view/ws", &_view_view_msg_table, VIEW_MSG_WS_BAD_NAME_STATE,
                              "lib/view/client/ws", __LINE__, nullptr, upd->name_state);
            return TBS_ST_ERROR;
        }
        if ((st = checksum(h, rel, info)) != TBS_STATUS_OK) return st;
        // A checksum of zero gives no verdict and leaves the record alone. With a real difference
        // the action first drops to WS_UPD_NONE, which keeps the file, and apply_mod_rule may then
        // raise it to a rename or an overwrite.
        if (info->cksum != upd->cksum && info->cksum != 0) {
            upd->name_state = hijacked_state;
            upd->flags |= WS_WSO_MODIFIED_WSO;
            upd->action = WS_UPD_NONE;
            apply_mod_rule(h, upd);
        } else if (info->cksum == upd->cksum && info->cksum != 0 &&
                   upd->name_state == WS_NS_SAME_VERSION) {
            int mode = 0;
            if ((st = ws_get_hijacked_mode(h, &mode)) != TBS_STATUS_OK) return st;
            // Only a file of the same version is healed, and only in hijacked mode 1. A file of an
            // old version with matching contents keeps the action the server chose.
            if (mode == 1) {
                if (traced(2)) imsg_print(IMSG_TRACE, "ws_finish_eval: healing mtime.\n", -1);
                if ((st = heal_mtime(h, rel, info)) != TBS_STATUS_OK) return st;
            }
        }
    }
    // Runs after the checksum step because that step may have just set WS_WSO_MODIFIED_WSO, and a
    // hijacked file must not be taken for the loaded version. The replicas must match, and the
    // repository lookup comes last so that it is made only when the cheaper tests pass.
    if ((upd->flags & WS_WSO_BVZ_SELECTED) != 0 && (upd->flags & WS_WSO_MODIFIED_WSO) == 0 &&
        !is_null(upd->old_version) && tbs_uuid_eq(&upd->old_replica, &upd->new_replica) != 0 &&
        bvz_is_loaded(upd)) {
        if (dump(h)) imsg_print(IMSG_TRACE, "Optimized Branch Version Zero wso.\n", -1);
        upd->action = (upd->flags & WS_WSO_BVZ_KEEP_MTIME) != 0 || info == nullptr
                          ? WS_UPD_NONE
                          : WS_UPD_SET_MTIME;
    }
    // An evaluation that is only a preview neither invalidates the object at the server nor picks
    // a new name.
    if ((p & WS_PREF_WSFILE_EVAL_ONLY) == 0) {
        if (upd->action == WS_UPD_NONE && (upd->flags & WS_WSO_INVAL_IF_KEEP_MOD_WSO) != 0) {
            tbs_status_t inval = TBS_STATUS_OK;
            // If the server cannot be told that the modified file stays, the file is not kept in
            // place: the user is warned and the action becomes a rename.
            if (ws_ensure_view_handle(h, &inval) == 0)
                inval = view_ws_invalidate_object(h->vh, rel, WS_INVALIDATE_KEEP_MOD);
            if (inval != TBS_STATUS_OK) {
                imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_WS_KEEP_HIJACKED_LOSS,
                           rel);
                upd->action = WS_UPD_RENAME;
            }
        }
        // Must follow the block above, which can itself turn the action into a rename that then
        // needs a name.
        if (upd->action == WS_UPD_RENAME && (st = choose_keep_name(h, rel, upd)) != TBS_STATUS_OK)
            return st;
    }
    if (dump(h)) trace_eval(h, rel, info, in, upd);
    return TBS_STATUS_OK;
}

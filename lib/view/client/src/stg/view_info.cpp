// View information and the check of a view storage path, for local
// storage from the file system and for another host's through its
// administration server.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/credutl_name.h"
#include "ks/sysutl_user.h"
#include "ks/imsg.h"
#include "ks/srvident.h"
#include "ks/srvprot.h"
#include "ks/stg.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "view/view_access.h"
#include "view/view_msgs.h"
#include "view_internal.h"
#include "view/view_stg.h"

namespace {

using view_detail::errtext;

// The remote handle of a direct service handle, else null.
admin_server_handle_t remote_of(const adm_svch* svch, const char** host) {
    // Starts as the in-process kind, so anything but a successful answer of the direct kind leads
    // to null, which callers take as the sign to work on local storage.
    int kind = ADM_SVCH_INPROC;
    admin_server_handle_t h = nullptr;
    *host = nullptr;
    if (svch == nullptr || adm_get_svch_info(svch, &kind, &h, host) != TBS_STATUS_OK ||
        kind != ADM_SVCH_DIRECT)
        return nullptr;
    // Callers put the host into their messages as a string, so it must not stay null next to a
    // valid handle.
    if (*host == nullptr) *host = "";
    return h;
}

// Whether the storage directory and its ".view" can be reached: 0, 1063
// (access denied), 1002 (missing).
tbs_status_t reach(const char* stg, bool message) {
    struct stat st {};
    if (::stat(stg, &st) != 0) {
        // Only EACCES is kept apart; other errors, such as ENOTDIR for a path through a plain
        // file, count as missing. The message flag covers the directory alone, so a failure on
        // ".view" below prints nothing.
        if (errno == EACCES) {
            if (message)
                imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, stg,
                           errtext(EACCES));
            return TBS_ST_EACCES;
        }
        return TBS_ST_NOT_FOUND;
    }
    const std::string view = std::string(stg) + "/.view";
    if (::stat(view.c_str(), &st) != 0) return errno == EACCES ? TBS_ST_EACCES : TBS_ST_NOT_FOUND;
    return TBS_STATUS_OK;
}

// Copies with malloc to match the free calls in free_local_access; a copy from another allocator
// must not be put into these records. Returns null when memory runs out, and s must not be null.
char* heap_copy(const char* s) {
    const std::size_t n = std::strlen(s) + 1;
    char* c = static_cast<char*>(std::malloc(n));
    if (c != nullptr) std::memcpy(c, s, n);
    return c;
}

// Only for vectors built by load_access. Records without details hold null pointers from calloc,
// which free accepts. The vector is cleared at the end, so freeing it again does nothing.
void free_local_access(view_access_info_vec_t* v) {
    for (std::uint32_t i = 0; i < v->len; ++i) {
        std::free(v->infos[i].user);
        std::free(v->infos[i].group);
        std::free(v->infos[i].text);
    }
    std::free(v->infos);
    *v = view_access_info_vec_t{};
}

// The access records as callers see them: details only for records that
// have them.
tbs_status_t load_access(const char* stg, view_access_info_vec_t* out) {
    // The raw records are only an intermediate step: everything kept from them is copied, so they
    // can be released below before the result is handed over.
    view_raw_access_info_vec_t raw{};
    tbs_status_t st = view_load_raw_access_info_vec(stg, &raw, nullptr);
    if (st != TBS_STATUS_OK) return st;
    view_access_info_vec_t v{};
    // With no records the array stays null and the result is an empty vector, which is a success.
    if (raw.count > 0) {
        v.infos = static_cast<view_access_info_t*>(std::calloc(raw.count, sizeof(view_access_info_t)));
        if (v.infos == nullptr) st = TBS_ST_ERROR;
    }
    for (std::uint32_t i = 0; st == TBS_STATUS_OK && i < raw.count; ++i) {
        const view_raw_access_info_t& r = raw.records[i];
        view_access_info_t& a = v.infos[i];
        a.mode = r.first;
        a.kind = r.key;
        a.flags = r.flags;
        // The length grows before the strings are copied. If a copy fails halfway,
        // free_local_access then also releases the strings this record already has.
        v.len = v.count = i + 1;
        // Mode, kind and flags are set by now; the time stays 0 and the strings null, so callers
        // must test this flag before they use them.
        if ((r.flags & VIEW_ACCESS_NO_DETAILS) != 0) continue;
        a.time = static_cast<adm_time32_t>(r.second);
        a.user = heap_copy(sysutl_usid_to_user(&r.user, 1, nullptr));
        a.group = heap_copy(sysutl_gsid_to_group(&r.group, 1, nullptr));
        a.text = heap_copy(r.text != nullptr ? r.text : "");
        // Ends the loop through its condition, so that the raw vector is still released on the way
        // out.
        if (a.user == nullptr || a.group == nullptr || a.text == nullptr) st = TBS_ST_ERROR;
    }
    view_free_raw_access_info_vec(&raw);
    if (st != TBS_STATUS_OK) {
        free_local_access(&v);
        return st;
    }
    *out = v;
    return TBS_STATUS_OK;
}

tbs_status_t local_info(const char* stg, tbs_uuid_t* uuid, credutl_string_credentials_t* creds,
                        tbs_fmode_t* mode, view_access_info_vec_t* access,
                        tbs_text_mode_t* text_mode, view_info_flags_t* flags) {
    // Gathers everything into local variables and fills the caller's outputs only at the end, so a
    // failure leaves them all untouched. The early check also gives a missing storage the
    // not-found status without a message from the definition reader.
    tbs_status_t st = reach(stg, true);
    if (st != TBS_STATUS_OK) return st;
    std::uint32_t vmode = 0;
    st = view_get_view_mode(stg, 0, &vmode, nullptr);
    if (st != TBS_STATUS_OK) return st;
    view_definition_info_t def{};
    st = view_get_definition_info(stg, &def);
    if (st != TBS_STATUS_OK) return st;
    // A mode in the definition wins over the directory's. With "-vmode 0775" on a directory of
    // mode 0755 the result is 0775, and that is also the mode the protection check uses.
    if (def.vmode_present) vmode = def.vmode;
    view_info_flags_t f = 0;
    if (def.snapshot) f |= VIEW_INFO_SNAPSHOT;
    if (def.readonly) f |= VIEW_INFO_READONLY;
    if (def.nshareable_dos) f |= VIEW_INFO_NSHAREABLE_DOS;
    if (def.sumview) f |= VIEW_INFO_SUMVIEW;
    if (def.webview) f |= VIEW_INFO_WEBVIEW;
    if (def.automatic) f |= VIEW_INFO_AUTOMATIC;
    const tbs_uuid_t view_uuid = def.uuid;
    const tbs_text_mode_t tm = def.text_mode;
    view_free_definition_info(&def);

    credutl_sid_credentials_t ids{};
    if (const int err = server_get_ids(stg, &ids); err != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_NO_CREDENTIALS, stg, errtext(err));
        return tbs_errno2status(err);
    }
    credutl_string_credentials_t names{};
    if (credutl_sid_credentials_to_string_credentials(&ids, &names) != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_NO_STRING_CREDS, stg,
                   errtext(errno));
        return TBS_ST_ERROR;
    }
    int ok = 0;
    credutl_sid_credentials_t owner = ids;
    owner.count = 0;
    // A check that cannot be made is only a warning. VIEW_INFO_PROTECTIONS_OK then stays clear, so
    // a clear flag means either that the check failed or that it was not made.
    if (const int err = server_check_fsobj_protections(stg, &owner, static_cast<std::int32_t>(vmode),
                                                       &ok, nullptr);
        err != 0)
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_CHECK_PROTECTIONS, stg,
                   errtext(err));
    else if (ok)
        f |= VIEW_INFO_PROTECTIONS_OK;
    view_access_info_vec_t vec{};
    st = load_access(stg, &vec);
    if (st != TBS_STATUS_OK) {
        // The names are the only thing still held at this point; load_access has already cleaned
        // up after itself.
        credutl_free_string_credentials(&names);
        return st;
    }
    if (uuid != nullptr) *uuid = view_uuid;
    if (mode != nullptr) *mode = vmode;
    if (text_mode != nullptr) *text_mode = tm;
    if (flags != nullptr) *flags = f;
    // What the caller asked for is handed over, to be released later through view_get_info_free;
    // the rest is freed here.
    if (creds != nullptr)
        *creds = names;
    else
        credutl_free_string_credentials(&names);
    if (access != nullptr)
        *access = vec;
    else
        free_local_access(&vec);
    return TBS_STATUS_OK;
}

}  // namespace

// Asks the administration server when svch is a direct handle and reads the file system otherwise.
// Outputs may be null on the local path. Release credentials and access records with
// view_get_info_free and the same handle, because the two paths allocate differently.
tbs_status_t view_get_info(const adm_svch* svch, const char* stg, tbs_uuid_t* uuid,
                           credutl_string_credentials_t* creds, tbs_fmode_t* mode,
                           view_access_info_vec_t* access, tbs_text_mode_t* text_mode,
                           view_info_flags_t* flags) {
    if (stg == nullptr) return TBS_ST_EINVAL;
    const char* host = nullptr;
    if (admin_server_handle_t h = remote_of(svch, &host); h != nullptr) {
        const tbs_status_t st =
            adm_view_get_info(h, nullptr, stg, uuid, creds, mode, access, text_mode, flags);
        // A missing view and an incompatible server are returned without these messages, leaving
        // it to the caller whether they matter. The local path does the same for a missing view.
        if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND && st != TBS_ST_INCOMPATIBLE) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_REMOTE_INFO, stg, host,
                       tbs_strerror(st));
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_SEE_ADMIN_LOG, host);
        }
        return st;
    }
    const tbs_status_t st = local_info(stg, uuid, creds, mode, access, text_mode, flags);
    if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_LOCAL_INFO, stg, tbs_strerror(st));
    return st;
}

// Picks the path with the same test as view_get_info, so the handle must be the one the data came
// from. A null handle given for remote data would send it to the local free functions.
tbs_status_t view_get_info_free(const adm_svch* svch, credutl_string_credentials_t* creds,
                                view_access_info_vec_t* access) {
    const char* host = nullptr;
    if (admin_server_handle_t h = remote_of(svch, &host); h != nullptr)
        return adm_view_get_info_free(h, creds, access);
    if (creds != nullptr) credutl_free_string_credentials(creds);
    if (access != nullptr) free_local_access(access);
    return TBS_STATUS_OK;
}

// Tells through *verdict whether stg holds the expected view, another view or none. The status
// says only whether the question could be answered, so read the verdict only after a success.
tbs_status_t view_vrfy_stg_path(const adm_svch* svch, const char* stg, const tbs_uuid_t* expected,
                                view_stg_path_status_t* verdict, tbs_uuid_t* found) {
    if (stg == nullptr) return TBS_ST_EINVAL;
    const char* host = nullptr;
    if (admin_server_handle_t h = remote_of(svch, &host); h != nullptr) {
        const tbs_status_t st = adm_view_vrfy_stg_path(h, nullptr, stg, expected, verdict, found);
        // Unlike view_get_info, a not-found status is printed here, since on this call a path
        // without a view is expected as a verdict.
        if (st != TBS_STATUS_OK && st != TBS_ST_INCOMPATIBLE) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_REMOTE_VRFY, stg, host,
                       tbs_strerror(st));
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_SEE_ADMIN_LOG, host);
        }
        return st;
    }
    // Cleared first, so that a path without a view leaves a zero uuid and not the caller's old
    // value.
    if (found != nullptr) *found = tbs_uuid_t{};
    tbs_status_t st = reach(stg, true);
    if (st == TBS_ST_EACCES) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_LOCAL_VRFY, stg, tbs_strerror(st));
        return st;
    }
    // A missing directory or ".view" is a valid answer, so the call succeeds. Denied access above
    // is a failure, because it does not show whether a view is there.
    if (st == TBS_ST_NOT_FOUND) {
        if (verdict != nullptr) *verdict = VIEW_STG_PATH_NOT_VIEW;
        return TBS_STATUS_OK;
    }
    view_definition_info_t def{};
    st = view_get_definition_info(stg, &def);
    // A ".view" that exists but cannot be read or parsed fails the call and is not reported as no
    // view.
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_LOCAL_VRFY, stg, tbs_strerror(st));
        return st;
    }
    const tbs_uuid_t uuid = def.uuid;
    view_free_definition_info(&def);
    // Set for another view too, so the caller can tell which one is there. With no expected uuid,
    // a readable definition of any view gives VIEW_STG_PATH_OK.
    if (found != nullptr) *found = uuid;
    if (verdict != nullptr)
        *verdict = expected != nullptr && tbs_uuid_eq(expected, &uuid) == 0 ? VIEW_STG_PATH_OTHER_VIEW
                                                                             : VIEW_STG_PATH_OK;
    return TBS_STATUS_OK;
}

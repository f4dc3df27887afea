// The snapshot-view load procedures and the freeze-state and load-scope
// procedures of the view server program.  A refusal of the server prints
// its message and the view-log hint, save for the quiet statuses.
#include <cstring>

#include "ks/imsg.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "tbs/uuid.h"
#include "view/view_ns_ops.h"
#include "view/view_ops.h"
#include "view_ops_call.h"

using view_detail::call_opts;
using view_detail::copy_text;
using view_detail::fits;
using view_detail::no_reply_call;
using view_detail::print_view_log_hint;
using view_detail::release;
using view_detail::rpc;

namespace {

// Gives the empty text when the handle has no host name, so that a message argument taken from
// here is never a null pointer.
const char* host_of(view_handle h) {
    const char* host = view_get_host(h);
    return host != nullptr ? host : "";
}

// The operation's message with the status text as its last argument, then
// the view-log hint.
template <class... A>
void refused(view_handle h, int msg, tbs_status_t st, A... args) {
    // The status stands before the pack in the parameter list but after it in the message.
    // refused(h, VIEW_MSG_WS_RENAME, st, from_dir, from_leaf) prints with from_dir, from_leaf and
    // then the status text, so the catalogue entry for msg has to take its arguments in that order
    // and number.
    imsg_print(IMSG_ERROR, &_view_view_msg_table, msg, args..., tbs_strerror(st));
    print_view_log_hint(h);
}

// Used where a refusal is reported with the general text of the tbs table instead of an
// operation's own message; the operation is then named by op.
void op_failed(view_handle h, const char* op, tbs_status_t st) {
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, op,
               tbs_strerror(st));
    print_view_log_hint(h);
}

// The server's refusal prints msg and the view-log hint.
tbs_status_t null_int(view_handle h, std::uint32_t proc, const char* label, int msg,
                      std::int32_t* out) {
    view_null_req_t q{};
    view_int_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    // A false return means the call itself failed and st holds that failure; a true one means the
    // server answered and st holds its status. The two are kept apart so that only an answer is
    // reported as a refusal. *out stays untouched in both failing cases.
    if (!rpc(h, proc, xdr_view_null_req_t, &q, xdr_view_int_reply_t, &r, call_opts{label}, &st))
        return st;
    if (st == TBS_STATUS_OK)
        *out = r.value;
    else
        refused(h, msg, st);
    return st;
}

// Passes the decoded list to the caller without copying it, so the reply must not be released
// afterwards; array and texts live until free_pnames() gets them back. The status is returned so
// that a function can end with this call on its success path.
tbs_status_t pnames_out(view_handle h, view_pnames_reply_t* r, char*** out, std::uint32_t* count) {
    *out = r->pnames.pnames;  // the caller's now, handed back by the free call
    *count = r->pnames.count;
    (void)h;
    return TBS_STATUS_OK;
}

// Frees a list by wrapping it in a fresh reply record and giving that to release() with the
// reply's own XDR routine. The routine walks count elements, so count must be the number that came
// with the list. It reaches the list only if body() accepts the zeroed header.
void free_pnames(view_handle h, char** pnames, std::uint32_t count) {
    if (pnames == nullptr) return;
    view_pnames_reply_t r{};
    r.pnames.pnames = pnames;
    r.pnames.count = count;
    release(h, xdr_view_pnames_reply_t, &r);
}

}  // namespace

// ---- Snapshot-view load procedures ------------------------------------------------------

tbs_status_t view_ws_create_db(view_handle h) {
    if (h == nullptr) return TBS_ST_EINVAL;
    view_null_req_t q{};
    view_null_reply_t r{};
    call_opts o{"view_ws_create_db"};
    o.quiet_unavailable = true;
    tbs_status_t st = TBS_STATUS_OK;
    const char* path = view_get_host_path(h) != nullptr ? view_get_host_path(h) : "";
    if (!rpc(h, 68, xdr_view_null_req_t, &q, xdr_view_null_reply_t, &r, o, &st)) {
        if (st != TBS_ST_INCOMPATIBLE) return st;
        // An older server: said plainly instead of the RPC error.
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_NO_SUPPORT, host_of(h), path);
        // Comes after the message, whose host and path texts are taken from the handle.
        view_handle_failure_cleanup(h);
        // The caller sees a timeout, not TBS_ST_INCOMPATIBLE, so an older server cannot be told
        // from a real timeout by the status alone.
        return TBS_ST_TIMEOUT;
    }
    if (st != TBS_STATUS_OK) {
        // This message takes host and path but no status text, which is why it does not go through
        // refused().
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_CREATE_DB, host_of(h), path);
        print_view_log_hint(h);
    }
    return st;
}

// Picks the procedure by view kind and keeps to that choice for both XDR routines. An automatic
// view gets the v9plus forms, which add word to the request and a second word to the reply; for
// other views word is not sent and *word_out is left as it was, so a caller should set it
// beforehand.
tbs_status_t view_ws_begin_load_session(view_handle h, std::uint32_t flags, const char* name1,
                                        const char* name2, std::uint32_t word, bool_t* flag,
                                        std::uint32_t* word_out) {
    // The names are copied into fixed fields with their terminator, so the longest accepted name
    // has VIEW_NAME_SIZE - 1 characters. A null name passes fits() and travels as the empty text.
    if (h == nullptr || !fits(name1, VIEW_NAME_SIZE) || !fits(name2, VIEW_NAME_SIZE))
        return TBS_ST_EINVAL;
    bool autom = false;
    std::uint32_t proc = 0;
    const char* label = nullptr;
    tbs_status_t st =
        view_detail::choose_proc(h, VIEW_OP_WS_BEGIN_LOAD_SESSION, &proc, &label, &autom);
    if (st != TBS_STATUS_OK) return st;
    view_ws_begin_load_session_req_t q{};
    q.flags = flags;
    copy_text(q.name1, name1);
    copy_text(q.name2, name2);
    q.word = word;
    view_bool_reply_t r{};
    // Request form, reply form and procedure number belong together. All three follow from the one
    // answer of choose_proc(), and mixing them would make one side read items the other never
    // sent.
    if (!rpc(h, proc,
             autom ? xdr_view_ws_begin_load_session_v9plus_req_t
                   : xdr_view_ws_begin_load_session_req_t,
             &q,
             autom ? xdr_view_ws_begin_load_session_v9plus_reply_t
                   : xdr_view_ws_begin_load_session_reply_t,
             &r, call_opts{label}, &st))
        return st;
    if (st != TBS_STATUS_OK) {
        refused(h, VIEW_MSG_WS_BEGIN_SESSION, st);
        return st;
    }
    if (flag != nullptr) *flag = r.flag;
    if (autom && word_out != nullptr) *word_out = r.word;
    return st;
}

tbs_status_t view_ws_end_load_session(view_handle h, bool_t flag) {
    view_ws_end_load_session_req_t q{};
    q.flag = flag;
    // Stays false if the call fails before an answer arrives, in which case the status goes back
    // without the refusal message; no_reply_call() sets it from the result of rpc().
    bool answered = false;
    const tbs_status_t st = no_reply_call(h, 73, xdr_view_ws_end_load_session_req_t, &q,
                                          call_opts{"view_ws_end_load_session"}, &answered);
    if (answered && st != TBS_STATUS_OK) refused(h, VIEW_MSG_WS_END_SESSION, st);
    return st;
}

namespace {

// Common body of the three load entry points. slink chooses the operation, the request layout and
// the name shown in a refusal; the view kind, asked on each load, chooses between the level-8 and
// v9plus layouts. replica, info, oid, upd and fh may be null, while dir, pname and name are
// required.
tbs_status_t load(view_handle h, bool slink, const tbs_uuid_t* replica, const view_fhandle_t* dir,
                  const char* pname, const char* name, const view_fhandle_t* link,
                  const char* name2, std::uint32_t flags, std::int32_t time,
                  const view_ws_wso_info_t* info, const tbs_oid_t* oid, bool quiet_1063,
                  view_ws_wso_upd_info_t* upd, view_fhandle_t* fh) {
    // link is demanded only when slink is set. name2 may be null, since fits() accepts it and
    // copy_text() then stores the empty text.
    if (h == nullptr || dir == nullptr || pname == nullptr || name == nullptr ||
        !fits(name, VIEW_NAME_SIZE) || !fits(name2, VIEW_NAME_SIZE) || (slink && link == nullptr))
        return TBS_ST_EINVAL;
    bool autom = false;
    std::uint32_t proc = 0;
    const char* label = nullptr;
    tbs_status_t st = view_detail::choose_proc(
        h, slink ? VIEW_OP_WS_LOAD_ONE_SLINK : VIEW_OP_WS_LOAD_ONE_OBJECT_EXT, &proc, &label,
        &autom);
    if (st != TBS_STATUS_OK) return st;
    view_ws_load_one_object_req_t q{};
    // Without a replica the field stays zeroed. It reaches the wire only in the v9plus requests;
    // the other two layouts leave it out.
    if (replica != nullptr) q.replica = *replica;
    q.dir = *dir;
    q.pname = const_cast<char*>(pname);
    copy_text(q.name, name);
    if (slink) {
        q.link = *link;
        copy_text(q.name2, name2);
    }
    q.flags = flags;
    q.time = time;
    q.info = const_cast<view_ws_wso_info_t*>(info);
    if (oid != nullptr) q.oid = *oid;
    // The update information arrives in a record of its own; the caller's
    // items 14 to 17 stay as they were after a level-8 form.
    view_ws_load_one_object_reply_t r{};
    // Two choices give four request layouts: a slink in an automatic view, for example, uses
    // xdr_view_ws_load_one_slink_v9plus_req_t. All four work on the same record type, so the
    // fields filled above serve whichever is picked and the layout decides what is sent. The reply
    // layout depends on the view kind alone.
    const auto xq =
        slink ? (autom ? xdr_view_ws_load_one_slink_v9plus_req_t : xdr_view_ws_load_one_slink_req_t)
              : (autom ? xdr_view_ws_load_one_object_v9plus_req_t
                       : xdr_view_ws_load_one_object_req_t);
    if (!rpc(h, proc, xq, &q,
             autom ? xdr_view_ws_load_one_object_v9plus_reply_t
                   : xdr_view_ws_load_one_object_reply_t,
             &r, call_opts{label}, &st))
        return st;
    if (st == TBS_STATUS_OK) {
        if (upd != nullptr) {
            if (autom) {
                *upd = r.info;
            } else {
                // Assigning r.info whole would overwrite these four items with values from the
                // local record, so they are saved first and put back afterwards.
                const view_vstat_t v1 = upd->vstat1, v2 = upd->vstat2;
                const tbs_uuid_t u = upd->uuid;
                const std::uint32_t w = upd->word;
                *upd = r.info;
                upd->vstat1 = v1;
                upd->vstat2 = v2;
                upd->uuid = u;
                upd->word = w;
            }
        }
        if (fh != nullptr) *fh = r.fh;
        return st;
    }
    // These statuses are returned like the rest but print nothing. A missing object gives
    // TBS_ST_ENOENT silently, while TBS_ST_EACCES is reported unless the caller passed quiet_1063.
    const bool quiet =
        st == TBS_ST_ENOENT || st == VIEW_ST_NO_VERSION || (quiet_1063 && st == TBS_ST_EACCES);
    if (!quiet) refused(h, VIEW_MSG_WS_LOAD, st, slink ? name2 : name);
    return st;
}

}  // namespace

// The one entry point that lets the caller silence TBS_ST_EACCES; any nonzero quiet_1063 does so.
tbs_status_t view_ws_load_one_object_ext(view_handle h, const tbs_uuid_t* replica,
                                         const view_fhandle_t* dir, const char* pname,
                                         const char* name, std::uint32_t flags, std::int32_t time,
                                         const view_ws_wso_info_t* info, const tbs_oid_t* oid,
                                         int quiet_1063, view_ws_wso_upd_info_t* upd,
                                         view_fhandle_t* fh) {
    return load(h, false, replica, dir, pname, name, nullptr, nullptr, flags, time, info, oid,
                quiet_1063 != 0, upd, fh);
}

tbs_status_t view_ws_load_one_object(view_handle h, const tbs_uuid_t* replica,
                                     const view_fhandle_t* dir, const char* pname, const char* name,
                                     std::uint32_t flags, std::int32_t time,
                                     const view_ws_wso_info_t* info, const tbs_oid_t* oid,
                                     view_ws_wso_upd_info_t* upd, view_fhandle_t* fh) {
    return load(h, false, replica, dir, pname, name, nullptr, nullptr, flags, time, info, oid,
                false, upd, fh);
}

tbs_status_t view_ws_load_one_slink(view_handle h, const tbs_uuid_t* replica,
                                    const view_fhandle_t* dir, const char* pname, const char* name,
                                    const view_fhandle_t* link, const char* name2,
                                    std::uint32_t flags, std::int32_t time,
                                    const view_ws_wso_info_t* info, const tbs_oid_t* oid,
                                    view_ws_wso_upd_info_t* upd, view_fhandle_t* fh) {
    return load(h, true, replica, dir, pname, name, link, name2, flags, time, info, oid, false, upd,
                fh);
}

tbs_status_t view_ws_rename_object(view_handle h, const char* from_dir, const char* from_leaf,
                                   const char* to_dir, const char* to_leaf) {
    // The null tests are needed besides fits(), which accepts null and would let a missing leaf
    // travel as an empty name. Only the leaves have a length limit here, as they go into fixed
    // fields; the directories are passed by pointer.
    if (h == nullptr || from_dir == nullptr || from_leaf == nullptr || to_dir == nullptr ||
        to_leaf == nullptr || !fits(from_leaf, VIEW_NAME_SIZE) || !fits(to_leaf, VIEW_NAME_SIZE))
        return TBS_ST_EINVAL;
    view_ws_rename_object_req_t q{};
    q.from_dir = const_cast<char*>(from_dir);
    copy_text(q.from_leaf, from_leaf);
    q.to_dir = const_cast<char*>(to_dir);
    copy_text(q.to_leaf, to_leaf);
    bool answered = false;
    const tbs_status_t st = no_reply_call(h, 82, xdr_view_ws_rename_object_req_t, &q,
                                          call_opts{"view_ws_rename_object"}, &answered);
    if (answered && st != TBS_STATUS_OK) refused(h, VIEW_MSG_WS_RENAME, st, from_dir, from_leaf);
    return st;
}

tbs_status_t view_ws_is_frozen_object(view_handle h, const char* dir, const char* leaf,
                                      std::int32_t* loaded) {
    if (h == nullptr || dir == nullptr || leaf == nullptr || loaded == nullptr ||
        !fits(leaf, VIEW_NAME_SIZE))
        return TBS_ST_EINVAL;
    view_ws_is_frozen_object_req_t q{};
    q.pname = const_cast<char*>(dir);
    copy_text(q.name, leaf);
    view_int_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, 83, xdr_view_ws_is_frozen_object_req_t, &q, xdr_view_int_reply_t, &r,
             call_opts{"view_ws_is_frozen_object"}, &st))
        return st;
    if (st == TBS_STATUS_OK)
        *loaded = r.value;
    else
        refused(h, VIEW_MSG_WS_IS_FROZEN, st, dir, leaf);
    return st;
}

tbs_status_t view_ws_upd_wso_attrs(view_handle h, const char* pname, const char* name,
                                   std::uint32_t ulong, std::uint32_t word, std::int32_t time) {
    if (h == nullptr || pname == nullptr || name == nullptr || !fits(name, VIEW_NAME_SIZE))
        return TBS_ST_EINVAL;
    // Borrows the request record of view_ws_is_frozen_object(). The record alone does not show
    // what is sent: the encoder chosen below adds ulong, word and time after the name, which the
    // frozen-object encoder leaves out.
    view_ws_is_frozen_object_req_t q{};
    q.pname = const_cast<char*>(pname);
    copy_text(q.name, name);
    q.ulong = ulong;
    q.word = word;
    q.time = time;
    bool answered = false;
    const tbs_status_t st = no_reply_call(h, 75, xdr_view_ws_upd_wso_attrs_req_t, &q,
                                          call_opts{"view_ws_upd_wso_attrs"}, &answered);
    if (answered && st != TBS_STATUS_OK) refused(h, VIEW_MSG_WS_UPD_ATTRS, st, name);
    return st;
}

tbs_status_t view_ws_is_modified_wso_ext(view_handle h, const char* pname,
                                         const view_ws_wso_info_t* info, std::int32_t* value1,
                                         std::int32_t* value2, std::uint32_t* word,
                                         std::uint32_t* ulong) {
    if (h == nullptr || pname == nullptr || value1 == nullptr || value2 == nullptr ||
        word == nullptr || ulong == nullptr)
        return TBS_ST_EINVAL;
    view_ws_is_modified_wso_ext_req_t q{};
    q.pname = const_cast<char*>(pname);
    q.info = const_cast<view_ws_wso_info_t*>(info);
    view_ws_is_modified_wso_ext_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, 85, xdr_view_ws_is_modified_wso_ext_req_t, &q,
             xdr_view_ws_is_modified_wso_ext_reply_t, &r, call_opts{"view_ws_is_modified_wso_ext"},
             &st))
        return st;
    // Returns before the outputs are touched, so the caller gets four new values or none.
    if (st != TBS_STATUS_OK) {
        refused(h, VIEW_MSG_WS_IS_MODIFIED, st, pname);
        return st;
    }
    *value1 = r.value1;
    *value2 = r.value2;
    *word = r.word;
    *ulong = r.ulong;
    return st;
}

tbs_status_t view_ws_get_obj_scopes(view_handle h, const tbs_uuid_t* replica, const tbs_oid_t* oid,
                                    std::uint32_t word, char*** scopes, std::uint32_t* count) {
    if (h == nullptr || replica == nullptr || oid == nullptr || scopes == nullptr ||
        count == nullptr)
        return TBS_ST_EINVAL;
    view_ws_get_obj_scopes_req_t q{};
    q.replica = *replica;
    q.oid = *oid;
    q.word = word;
    view_pnames_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, 81, xdr_view_ws_get_obj_scopes_req_t, &q, xdr_view_pnames_reply_t, &r,
             call_opts{"view_ws_get_obj_scopes"}, &st))
        return st;
    if (st == TBS_STATUS_OK) return pnames_out(h, &r, scopes, count);
    // One buffer per identifier, because both texts have to exist at once as arguments of the same
    // message.
    char u1[TBS_UUID_STR_SIZE], u2[TBS_UUID_STR_SIZE];
    refused(h, VIEW_MSG_WS_OBJ_SCOPES, st, tbs_uuid_to_str(replica, u1), tbs_uuid_to_str(oid, u2));
    return st;
}

tbs_status_t view_ws_get_scope_aliases(view_handle h, char* const* scopes, std::uint32_t count,
                                       char*** aliases, std::uint32_t* alias_count) {
    if (h == nullptr || (count != 0 && scopes == nullptr) || aliases == nullptr ||
        alias_count == nullptr)
        return TBS_ST_EINVAL;
    view_ws_get_scope_aliases_req_t q{};
    q.scopes.count = count;
    // The caller's own array is lent to the request for the call; the aliases come back in a
    // separate list that is freed with view_ws_free_scope_aliases().
    q.scopes.pnames = const_cast<char**>(scopes);
    view_pnames_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, 76, xdr_view_ws_get_scope_aliases_req_t, &q, xdr_view_pnames_reply_t, &r,
             call_opts{"view_ws_get_scope_aliases"}, &st))
        return st;
    if (st == TBS_STATUS_OK) return pnames_out(h, &r, aliases, alias_count);
    refused(h, VIEW_MSG_WS_SCOPE_ALIASES, st);
    return st;
}

// Fetches the list in steps: *cursor goes out with the request and is replaced by the server's
// cursor after a good reply. A failed or refused call leaves it alone, so the same step can be
// asked for again. The returned array belongs to the caller until view_ws_free_unvisited_wsos().
tbs_status_t view_ws_get_unvisited_wsos(view_handle h, std::uint32_t* cursor, char* const* scopes,
                                        std::uint32_t count, std::uint32_t word,
                                        view_ws_unvisited_wso_t*** wsos, std::uint32_t* wso_count) {
    if (h == nullptr || cursor == nullptr || (count != 0 && scopes == nullptr) || wsos == nullptr ||
        wso_count == nullptr)
        return TBS_ST_EINVAL;
    bool autom = false;
    std::uint32_t proc = 0;
    const char* label = nullptr;
    tbs_status_t st =
        view_detail::choose_proc(h, VIEW_OP_WS_GET_UNVISITED_WSOS, &proc, &label, &autom);
    if (st != TBS_STATUS_OK) return st;
    view_ws_get_unvisited_wsos_req_t q{};
    q.cursor = *cursor;
    q.scopes.count = count;
    q.scopes.pnames = const_cast<char**>(scopes);
    q.word = word;
    view_ws_get_unvisited_wsos_reply_t r{};
    // Both view kinds use the same request layout; only the procedure, its label and the layout of
    // the reply differ.
    if (!rpc(h, proc, xdr_view_ws_get_unvisited_wsos_req_t, &q,
             autom ? xdr_view_ws_get_unvisited_wsos_v9plus_reply_t
                   : xdr_view_ws_get_unvisited_wsos_reply_t,
             &r, call_opts{label}, &st))
        return st;
    if (st != TBS_STATUS_OK) {
        refused(h, VIEW_MSG_WS_UNVISITED, st);
        return st;
    }
    *cursor = r.cursor;
    *wsos = r.wsos;
    *wso_count = r.count;
    return st;
}

tbs_status_t view_ws_invalidate_object(view_handle h, const char* pname, std::uint32_t events) {
    if (h == nullptr || pname == nullptr) return TBS_ST_EINVAL;
    view_ws_invalidate_object_req_t q{};
    q.pname = const_cast<char*>(pname);
    q.events = events;
    bool answered = false;
    const tbs_status_t st = no_reply_call(h, 78, xdr_view_ws_invalidate_object_req_t, &q,
                                          call_opts{"view_ws_invalidate_object"}, &answered);
    if (answered && st != TBS_STATUS_OK) refused(h, VIEW_MSG_WS_INVALIDATE, st, pname);
    return st;
}

tbs_status_t view_ws_unload_one_object(view_handle h, const char* pname) {
    if (h == nullptr || pname == nullptr) return TBS_ST_EINVAL;
    // Shares the invalidate record, with events left at zero; the unload encoder sends just the
    // header and the pathname.
    view_ws_invalidate_object_req_t q{};
    q.pname = const_cast<char*>(pname);
    bool answered = false;
    const tbs_status_t st = no_reply_call(h, 79, xdr_view_ws_unload_one_object_req_t, &q,
                                          call_opts{"view_ws_unload_one_object"}, &answered);
    if (answered && st != TBS_STATUS_OK) refused(h, VIEW_MSG_WS_UNLOAD, st, pname);
    return st;
}

tbs_status_t view_ws_unload_one_object_ext(view_handle h, std::uint32_t flags,
                                           view_build_session_t session, const char* pname) {
    if (h == nullptr || pname == nullptr) return TBS_ST_EINVAL;
    view_ws_invalidate_object_req_t q{};
    q.flags = flags;
    q.session = session;
    q.pname = const_cast<char*>(pname);
    bool answered = false;
    const tbs_status_t st = no_reply_call(h, 99, xdr_view_ws_unload_one_object_ext_req_t, &q,
                                          call_opts{"view_ws_unload_one_object_ext"}, &answered);
    if (answered && st != TBS_STATUS_OK) refused(h, VIEW_MSG_WS_UNLOAD, st, pname);
    return st;
}

void view_ws_free_scopes(view_handle h, char** scopes, std::uint32_t count) {
    free_pnames(h, scopes, count);
}

void view_ws_free_scope_aliases(view_handle h, char** aliases, std::uint32_t count) {
    free_pnames(h, aliases, count);
}

void view_ws_free_unvisited_wsos(view_handle h, view_ws_unvisited_wso_t** wsos,
                                 std::uint32_t count) {
    if (wsos == nullptr) return;
    // Nothing records which reply form decoded the list, so lists from automatic views are freed
    // by the plain routine too. Its element routine therefore has to free whatever the v9plus one
    // allocates.
    view_ws_get_unvisited_wsos_reply_t r{};
    r.wsos = wsos;
    r.count = count;
    release(h, xdr_view_ws_get_unvisited_wsos_reply_t, &r);
}

// ---- Freeze-state and load-scope procedures ---------------------------------------------

tbs_status_t view_frz_get_freeze_state(view_handle h, view_frz_state_t* state) {
    if (h == nullptr || state == nullptr) return TBS_ST_EINVAL;
    // state is passed on as null_int()'s std::int32_t output, which ties view_frz_state_t to that
    // type.
    return null_int(h, 70, "view_frz_get_freeze_state", VIEW_MSG_FRZ_STATE, state);
}

tbs_status_t view_frz_ok_to_set_spec(view_handle h, int* ok) {
    if (h == nullptr || ok == nullptr) return TBS_ST_EINVAL;
    view_null_req_t q{};
    view_bool_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, 74, xdr_view_null_req_t, &q, xdr_view_frz_ok_to_set_spec_reply_t, &r,
             call_opts{"view_frz_ok_to_set_spec"}, &st))
        return st;
    // The server's answer has three outcomes. Success is reduced to 0 or 1; TBS_ST_EACCES gives
    // the log hint with no message before it; other refusals get the general failure text. *ok is
    // set only on success.
    if (st == TBS_STATUS_OK) {
        *ok = r.flag != 0 ? 1 : 0;
    } else if (st == TBS_ST_EACCES) {
        print_view_log_hint(h);
    } else {
        op_failed(h, "view_frz_ok_to_set_spec", st);
    }
    return st;
}

tbs_status_t view_frz_get_reload_info(view_handle h, view_frz_reload_info_t* info) {
    if (h == nullptr || info == nullptr) return TBS_ST_EINVAL;
    view_null_req_t q{};
    view_frz_get_reload_info_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, 71, xdr_view_null_req_t, &q, xdr_view_frz_get_reload_info_reply_t, &r,
             call_opts{"view_frz_get_reload_info"}, &st))
        return st;
    // The copy takes over the record's name pointers as well, so the reply is not released here
    // and the caller finishes with view_frz_free_reload_info().
    if (st == TBS_STATUS_OK)
        *info = r.info;
    else
        refused(h, VIEW_MSG_FRZ_RELOAD_INFO, st);
    return st;
}

tbs_status_t view_frz_free_reload_info(view_handle h, view_frz_reload_info_t* info) {
    if (info == nullptr) return TBS_ST_ERROR;
    view_frz_get_reload_info_reply_t r{};
    // The release works on a copy of the record, so whatever it does to the pointers there does
    // not show in *info. Clearing the two names below keeps a second call from freeing the same
    // memory.
    r.info = *info;
    release(h, xdr_view_frz_get_reload_info_reply_t, &r);
    info->name1 = nullptr;
    info->name2 = nullptr;
    return TBS_STATUS_OK;
}

tbs_status_t view_frz_get_num_frozen(view_handle h, std::uint32_t* count) {
    if (h == nullptr || count == nullptr) return TBS_ST_EINVAL;
    std::int32_t n = 0;
    const tbs_status_t st = null_int(h, 80, "view_frz_get_num_frozen", VIEW_MSG_FRZ_NUM_FROZEN, &n);
    if (st == TBS_STATUS_OK) *count = static_cast<std::uint32_t>(n);
    return st;
}

tbs_status_t view_frz_get_scopes(view_handle h, char*** scopes, std::uint32_t* count) {
    if (h == nullptr || scopes == nullptr || count == nullptr) return TBS_ST_EINVAL;
    view_null_req_t q{};
    view_pnames_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, 69, xdr_view_null_req_t, &q, xdr_view_pnames_reply_t, &r,
             call_opts{"view_frz_get_scopes"}, &st))
        return st;
    if (st == TBS_STATUS_OK) return pnames_out(h, &r, scopes, count);
    refused(h, VIEW_MSG_FRZ_SCOPES, st);
    return st;
}

void view_frz_free_scopes(view_handle h, char** scopes, std::uint32_t count) {
    free_pnames(h, scopes, count);
}

tbs_status_t view_frz_get_gen(view_handle h, std::uint32_t* word1, std::uint32_t* word2,
                              tbs_timeval_t* time, std::int32_t* value) {
    if (h == nullptr) return TBS_ST_EINVAL;
    view_null_req_t q{};
    view_frz_get_gen_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, 134, xdr_view_null_req_t, &q, xdr_view_frz_get_gen_reply_t, &r,
             call_opts{"view_FRZ_GET_GEN"}, &st))
        return st;
    if (st != TBS_STATUS_OK) {
        op_failed(h, "view_frz_get_gen", st);
        return st;
    }
    if (word1 != nullptr) *word1 = r.word1;
    if (word2 != nullptr) *word2 = r.word2;
    if (time != nullptr) *time = r.time;
    if (value != nullptr) *value = r.value;
    return st;
}

tbs_status_t view_frz_readdir(view_handle h, const view_fhandle_t* dir, std::uint32_t offset,
                              std::uint32_t size, std::uint32_t cap, std::uint32_t* offset_out,
                              std::uint32_t* count, std::int32_t* value, view_dirent_t* entries) {
    if (h == nullptr || dir == nullptr || offset_out == nullptr || count == nullptr ||
        value == nullptr || (cap != 0 && entries == nullptr))
        return TBS_ST_EINVAL;
    view_frz_readdir_req_t q{};
    q.dir = *dir;
    q.offset = offset;
    q.size = size;
    view_frz_readdir_reply_t r{};
    // Set before the call because the decoder reads it: a reply whose count exceeds cap fails to
    // decode, so the copy below cannot run past the cap entries the caller has room for. With cap
    // 10, ten entries pass and eleven end in a failed call.
    r.cap = cap;
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, 128, xdr_view_frz_readdir_req_t, &q, xdr_view_frz_readdir_reply_t, &r,
             call_opts{"view_FRZ_READDIR"}, &st))
        return st;
    if (st == TBS_STATUS_OK) {
        *offset_out = r.offset;
        *count = r.count;
        *value = r.value;
        // Skipped for an empty reply, where both pointers may be null.
        if (r.count != 0) std::memcpy(entries, r.entries, sizeof(view_dirent_t) * r.count);
    }
    // The decoder allocated its own array, whose contents have now been copied out. A refused
    // reply also comes through here and has no array to free.
    release(h, xdr_view_frz_readdir_reply_t, &r);
    return st;
}

tbs_status_t view_frz_set_load_scope(view_handle h, const tbs_uuid_t* replica, const char* pname,
                                     const tbs_uuid_t* uuid,
                                     const view_frz_load_scope_info_t* info) {
    if (h == nullptr || pname == nullptr) return TBS_ST_EINVAL;
    view_frz_set_load_scope_req_t q{};
    // The limit is taken from the field itself, so the record has to be declared before this
    // argument check.
    if (!fits(pname, sizeof q.pname)) return TBS_ST_EINVAL;
    if (replica != nullptr) q.replica = *replica;
    copy_text(q.pname, pname);
    if (uuid != nullptr) q.uuid = *uuid;
    if (info != nullptr) q.info = *info;
    // No answered flag is asked for and nothing is printed here, so the caller gets one status for
    // a failed call and a refusal alike.
    return no_reply_call(h, 129, xdr_view_frz_set_load_scope_req_t, &q,
                         call_opts{"view_FRZ_SET_LOAD_SCOPE"});
}

tbs_status_t view_frz_get_load_scopes(view_handle h, view_frz_load_scope_info_t** scopes,
                                      std::uint32_t* count) {
    if (h == nullptr || scopes == nullptr || count == nullptr) return TBS_ST_EINVAL;
    view_null_req_t q{};
    view_frz_get_load_scopes_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, 130, xdr_view_null_req_t, &q, xdr_view_frz_get_load_scopes_reply_t, &r,
             call_opts{"view_FRZ_GET_LOAD_SCOPES"}, &st))
        return st;
    // A refusal sets no output and prints nothing here. On success the array goes to the caller,
    // who frees it with view_frz_free_load_scopes().
    if (st == TBS_STATUS_OK) {
        *scopes = r.scopes;
        *count = r.count;
    }
    return st;
}

void view_frz_free_load_scopes(view_handle h, view_frz_load_scope_info_t* scopes,
                               std::uint32_t count) {
    if (scopes == nullptr) return;
    view_frz_get_load_scopes_reply_t r{};
    r.scopes = scopes;
    r.count = count;
    release(h, xdr_view_frz_get_load_scopes_reply_t, &r);
}

// Load sessions: beginning and ending them on the view server, clearing a
// stale one, reporting a view in the wrong state; and the expansion and
// order of load scopes.
#include "view/ws_sess.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ks/date_token.h"
#include "ks/envexp.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/text_mode_words.h"
#include "tbs/uuid.h"
#include "view/view_handle.h"
#include "view/view_msgs.h"
#include "view/view_ns_ops.h"
#include "view/view_ops.h"
#include "view/view_spec.h"
#include "view/ws_cs_comm.h"
#include "view/ws_log.h"
#include "view/view_teskless.h"
#include "view/ws_objects.h"
#include "qib/qib_tools.h"
#include "ws_internal.h"

namespace {

// Returns the status it was given, so a caller can report and return in one statement.
tbs_status_t op_failed(const char* op, tbs_status_t st) {
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, op,
               tbs_strerror(st));
    return st;
}

// Gives "login@host". A user without a password entry is named by number, and a host that cannot
// be read leaves the part after "@" empty.
std::string user_text() {
    std::string login;
    // pw_name points into this buffer, so it has to live until the name is copied.
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* res = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr)
        login = res->pw_name;
    else
        login = std::to_string(::getuid());
    char host[256] = "";
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    // gethostname need not end a shortened name with a null.
    host[sizeof host - 1] = '\0';
    return login + "@" + host;
}

// Frees a session whose update session is not (or no longer) open.
void discard(ws_session s) {
    // The log is ended while the handle still exists, with the stopped flag that an observer's
    // answer may have set. The build session must be freed before this call, because that needs
    // the handle's connection.
    if (s->log != nullptr) ws_log_end(s->log, s->stopped);
    s->log = nullptr;
    ws_free_handle(&s->h);
    delete s;
}

}  // namespace

// Returns 0 only for a view that is being updated while the handle forces the load. In any other
// case it returns 1 after a message, also when the state cannot be asked.
int ws_wrong_view_state(ws_handle h) {
    tbs_status_t st = TBS_STATUS_OK;
    if (ws_ensure_view_handle(h, &st) != 0) return 1;
    view_frz_state_t state = 0;
    if ((st = view_frz_get_freeze_state(h->vh, &state)) != TBS_STATUS_OK) {
        op_failed("view_frz_get_freeze_state", st);
        return 1;
    }
    if (state == WS_FRZ_UPDATING) {
        // A forced session may take over an update left open, so this is not an error for it.
        if ((h->load_prefs & WS_PREF_SESS_FORCE_LOAD) != 0) return 0;
        view_frz_reload_info_t info{};
        if ((st = view_frz_get_reload_info(h->vh, &info)) != TBS_STATUS_OK) {
            op_failed("view_frz_get_reload_info", st);
            return 1;
        }
        const char* when = date_fmt_short_date_time(static_cast<time_t>(info.time1));
        // A null or empty name is printed as WS_UNKNOWN_TEXT.
        auto text = [](const char* s) { return s != nullptr && *s != '\0' ? s : WS_UNKNOWN_TEXT; };
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_UPDATE_IN_PROGRESS,
                   when != nullptr ? when : "", text(info.name1), text(info.name2));
        // Freed only after the message, which prints names held in info.
        view_frz_free_reload_info(h->vh, &info);
        return 1;
    }
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_WRONG_STATE,
               view_frz_state_to_str(state));
    return 1;
}

// Opens, in this order, a copy of the handle, the log, the build session and the session on the
// view server, then asks the observer. A failure undoes what was opened so far, and *out stays
// null. The copy carries the session's changes of observer and connection, so h can be used or
// freed independently.
tbs_status_t ws_begin_load_session(ws_handle h, int full_update, std::uint32_t sess_num,
                                   void* dflt_buf, ws_session* out) {
    ws_detail::trace_called(__func__);
    *out = nullptr;
    auto* s = new (std::nothrow) ws_session_rec{};
    if (s == nullptr) return TBS_ST_ENOMEM;
    // Asking for a connection here guarantees that c->vh is set for all the calls below.
    tbs_status_t st = ws_copy_handle(h, 0, &s->h);
    if (st != TBS_STATUS_OK) {
        delete s;
        return st;
    }
    ws_handle c = s->h;
    int automatic = 0, slinks = 0;
    // The slinks value is not used here; asking for it fills the cached property of the copy and
    // ends the session early if the view cannot answer.
    if ((st = ws_get_is_automatic_view(c, &automatic)) != TBS_STATUS_OK ||
        (st = ws_get_uses_slinks(c, &slinks)) != TBS_STATUS_OK) {
        discard(s);
        return st;
    }
    // The caller's buffer is used only when the handle brings no observer of its own.
    if (c->load_observer == nullptr && dflt_buf != nullptr)
        ws_set_load_observer(c, ws_init_default_observer(dflt_buf));

    const std::string proc = std::to_string(static_cast<int>(::getpid()));
    const std::string user = user_text();

    if (c->log_pname[0] != '\0') {
        // The log is given the observer now in place, possibly null, and then takes its place on
        // the copy. The default observer must therefore be set before this step.
        s->log = ws_log_init_observer(c->log_pname, c->load_prefs,
                                      static_cast<ws_load_observer*>(c->load_observer));
        if (s->log == nullptr) {
            discard(s);
            return TBS_ST_ERROR;
        }
        ws_set_load_observer(c, s->log);
        std::uint32_t ptime = 0;
        // A failure to read this property is not worth ending the session; it counts as 0.
        if (view_getprop(c->vh, VIEW_PROP_WS_PTIME, &ptime) != TBS_STATUS_OK) ptime = 0;
        // Whether the run sets a configuration specification is the caller's
        // to say once that run exists; a plain session sets none.
        ws_log_start(s->log, c, user.c_str(), proc.c_str(), 0, ptime != 0 ? 1 : 0);
    }
    s->full_update = full_update;

    // The flags start as 6, or as 4 with WS_PREF_WSFILE_NVER_UPD. An automatic view with
    // WS_PREF_UPDATE_FOR_MKELEM adds 8, so the possible values are 4, 6, 12 and 14.
    std::uint32_t bflags = (c->load_prefs & WS_PREF_WSFILE_NVER_UPD) != 0 ? 4u : 6u;
    if (automatic != 0 && (c->load_prefs & WS_PREF_UPDATE_FOR_MKELEM) != 0) bflags |= 8u;
    const tbs_timeval_t zero{};
    if ((st = view_bld_session_flags(c->vh, &zero, bflags, &s->bsess)) != TBS_STATUS_OK) {
        op_failed("view_bld_session_flags", st);
        discard(s);
        return st;
    }
    view_bhandle_t bh{};
    // Ties the connection to the build session just made. It has to be replaced by an empty one
    // before that build session is freed, both below and in ws_end_load_session.
    bh.words[0] = s->bsess;
    view_set_bhandle(c->vh, &bh);

    std::uint32_t sflags = 0;
    if ((c->load_prefs & WS_PREF_SESS_FORCE_LOAD) != 0) sflags |= WS_SESS_FORCE;
    if ((c->load_prefs & WS_PREF_AUTOMATIC_RESUME_UPDATE) != 0) sflags |= WS_SESS_RESUME;
    if (full_update != 0) sflags |= WS_SESS_FULL;
    bool_t wrong_state = FALSE;
    // An OK status does not yet mean the session may go on: wrong_state is a separate answer, and
    // ws_wrong_view_state decides whether the force preference excuses it and prints the reason if
    // not.
    st = view_ws_begin_load_session(c->vh, sflags, user.c_str(), proc.c_str(), sess_num,
                                    &wrong_state, &s->generation);
    if (st != TBS_STATUS_OK) {
        op_failed("view_ws_begin_load_session", st);
    } else if (wrong_state != FALSE && ws_wrong_view_state(c) != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_BEGIN_LOAD);
        st = TBS_ST_ERROR;
    }
    // No load session is open, so ws_end_load_session must not be called; the steps are undone
    // here by hand, the build session while its connection still exists.
    if (st != TBS_STATUS_OK) {
        bh = view_bhandle_t{};
        view_set_bhandle(c->vh, &bh);
        view_bld_session_free(c->vh, s->bsess);
        discard(s);  // the log ended with "not cancelled"
        return st;
    }

    auto* obs = static_cast<ws_load_observer*>(c->load_observer);
    if (obs != nullptr && ws_observer_squelched() == 0) {
        int answer = 0;
        view_bhandle_t cur{};
        view_get_bhandle(c->vh, &cur);
        // Automatic views have a callback of their own, which also receives the generation. A
        // missing callback leaves st OK and answer 0, and the session goes on.
        if (automatic != 0 && obs->begin_session_auto != nullptr)
            st = obs->begin_session_auto(&obs->ctx, &cur, s->generation, &answer);
        else if (automatic == 0 && obs->begin_session != nullptr)
            st = obs->begin_session(&obs->ctx, &cur, &answer);
        // An answer of 1 asks to stop. It becomes an error for the caller, and the flag reaches
        // the log through discard.
        if (st == TBS_STATUS_OK && answer == 1) {
            s->stopped = 1;
            st = TBS_ST_ERROR;
        }
        if (st != TBS_STATUS_OK) {
            // The session is open on the server by now, so it needs the full ending. The status
            // returned is the one that caused the stop, not that of the ending.
            ws_session gone = s;
            ws_end_load_session(&gone);
            return st;
        }
    }
    *out = s;
    return TBS_STATUS_OK;
}

// Does all its steps even if one fails and returns the first failure. The caller's pointer is
// cleared at the start and the session is gone afterwards, whatever the result, so it cannot be
// ended twice.
tbs_status_t ws_end_load_session(ws_session* sess) {
    ws_detail::trace_called(__func__);
    if (sess == nullptr || *sess == nullptr) return TBS_STATUS_OK;
    ws_session s = *sess;
    *sess = nullptr;
    ws_handle c = s->h;
    // update_complete tells the server whether the update was carried through or only closed.
    tbs_status_t result = view_ws_end_load_session(c->vh, s->update_complete != 0 ? TRUE : FALSE);
    if (result != TBS_STATUS_OK) op_failed("view_ws_end_load_session", result);

    auto* obs = static_cast<ws_load_observer*>(c->load_observer);
    if (obs != nullptr && obs->end_session != nullptr && ws_observer_squelched() == 0) {
        int web = 0;
        // The observer is still called when this cannot be found out; it is then told 0.
        if (ws_get_is_web_view(c, &web) != TBS_STATUS_OK) web = 0;
        int answer = 0;
        const tbs_status_t st = obs->end_session(&obs->ctx, c->log_pname, web, &answer);
        // Recorded even when an earlier step failed, because discard passes it to the log.
        if (st == TBS_STATUS_OK && answer == 1) s->stopped = 1;
        // An earlier failure of the server is kept; the observer's status or its stop answer
        // counts only without one.
        if (result == TBS_STATUS_OK)
            result = st != TBS_STATUS_OK ? st : answer == 1 ? TBS_ST_ERROR : result;
    }

    view_bhandle_t bh{};
    // The connection must stop referring to the build session before that is freed.
    view_set_bhandle(c->vh, &bh);
    const tbs_status_t st = view_bld_session_free(c->vh, s->bsess);
    if (st != TBS_STATUS_OK) {
        op_failed("view_bld_session_free", st);
        if (result == TBS_STATUS_OK) result = st;
    }
    // Last, because it frees the handle whose connection the steps above use.
    discard(s);
    return result;
}

// Clears a stale session by opening a forced one over it and ending that at once.
// ws_begin_load_session copies the handle, so the force bit, the empty log name and the missing
// observer are put on h for the time of the call and restored on success and failure alike.
tbs_status_t ws_terminate_load_session(ws_handle h) {
    ws_detail::trace_called(__func__);
    const std::uint32_t prefs = h->load_prefs;
    char saved_log[WS_PNAME_SIZE];
    std::memcpy(saved_log, h->log_pname, sizeof saved_log);
    void* saved_obs = h->load_observer;
    h->load_prefs |= WS_PREF_SESS_FORCE_LOAD;
    h->log_pname[0] = '\0';
    // With no observer on the handle, the session uses the default one made from buf instead of
    // calling the caller's.
    h->load_observer = nullptr;
    // An observer is set up in these raw bytes, hence the strictest alignment. They live until the
    // session has ended.
    alignas(std::max_align_t) unsigned char buf[WS_DFLT_LOAD_OBSVR_SIZE];
    ws_session s = nullptr;
    tbs_status_t st = ws_begin_load_session(h, 0, 0, buf, &s);
    if (st == TBS_STATUS_OK) st = ws_end_load_session(&s);
    h->load_prefs = prefs;
    h->load_observer = saved_obs;
    std::memcpy(h->log_pname, saved_log, sizeof saved_log);
    if (st != TBS_STATUS_OK) imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_TERMINATE);
    return st;
}

// Returns OK when the view takes a new specification, if need be after ending an update left open.
// That happens only if the handle has the force preference; otherwise ws_wrong_view_state prints
// the reason and this fails.
tbs_status_t ws_ok_to_set_spec(ws_handle h) {
    ws_detail::trace_called(__func__);
    tbs_status_t st = TBS_STATUS_OK;
    if (ws_ensure_view_handle(h, &st) != 0) return st;
    int ok = 0;
    if ((st = view_frz_ok_to_set_spec(h->vh, &ok)) != TBS_STATUS_OK)
        return op_failed("view_frz_ok_to_set_spec", st);
    if (ok != 0) return TBS_STATUS_OK;
    if (ws_wrong_view_state(h) != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_SET_SPEC);
        return TBS_ST_ERROR;
    }
    return ws_terminate_load_session(h);
}

// The list comes from the view library and must go back through ws_free_scopes. On failure *scopes
// is null and *count is 0.
tbs_status_t ws_get_scopes(ws_handle h, char*** scopes, int* count) {
    ws_detail::trace_called(__func__);
    *scopes = nullptr;
    *count = 0;
    tbs_status_t st = TBS_STATUS_OK;
    if (ws_ensure_view_handle(h, &st) != 0) return st;
    char** list = nullptr;
    std::uint32_t n = 0;
    if ((st = view_frz_get_scopes(h->vh, &list, &n)) != TBS_STATUS_OK)
        return op_failed("view_frz_get_scopes", st);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::size_t len = list[i] != nullptr ? std::strlen(list[i]) : 0;
        // One trailing slash is removed, so "/src/" becomes "/src"; a text of one or two
        // characters, such as "/", stays as it is.
        if (len > 2 && list[i][len - 1] == '/') list[i][len - 1] = '\0';
    }
    *scopes = list;
    *count = static_cast<int>(n);
    return TBS_STATUS_OK;
}

// A null list is ignored, and h may be null as well.
void ws_free_scopes(ws_handle h, char** scopes, int count) {
    if (scopes == nullptr) return;
    view_frz_free_scopes(h != nullptr ? h->vh : nullptr, scopes, static_cast<std::uint32_t>(count));
}

namespace {

// A bit in the word filled by ws_lookup_pn. Together with TBS_ST_EACCES it makes
// ws_check_scope_pnames pass over a name without a message.
constexpr std::uint32_t kNoPermission = 0x100000;

// Whether rel (below the root) or a directory above it is loaded.
bool loaded_here_or_above(ws_handle h, std::string rel) {
    // For "a/b/c" it asks about c in "a/b", b in "a" and a in ".". A question that fails counts as
    // not loaded, and the climb goes on.
    while (!rel.empty()) {
        const std::size_t slash = rel.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : rel.substr(0, slash);
        const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
        std::int32_t loaded = 0;
        if (view_ws_is_frozen_object(h->vh, dir.c_str(), leaf.c_str(), &loaded) == TBS_STATUS_OK &&
            loaded != 0)
            return true;
        rel = slash == std::string::npos ? "" : rel.substr(0, slash);
    }
    return false;
}

// Says where the look-up of a missing name failed: in which directory of
// which repository, or that no repository root was found at all.
void explain_missing(ws_handle h, const std::string& rel, const tbs_uuid_t& replica,
                     const char* pname, tbs_status_t st) {
    const std::size_t slash = rel.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    view_fhandle_t dfh{};
    view_vstat_t dvs{};
    tbs_uuid_t drep{};
    std::uint32_t word = 0;
    // A name without a slash has no directory to look up, so it counts as not found.
    const bool dir_found =
        !dir.empty() &&
        ws_lookup_pn(h, dir.c_str(), WS_LOOKUP_FOLLOW, &dfh, &dvs, &drep, &word) == TBS_STATUS_OK;
    // With no replica known for either the name or its directory, no repository was reached, and a
    // message about a directory would mislead.
    if (ws_detail::is_null(replica) && !(dir_found && !ws_detail::is_null(drep))) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_ROOT_VERSION);
        return;
    }
    char gpath[WS_PNAME_SIZE] = "";
    // The message with the directory needs both the look-up and its path; otherwise the whole name
    // is reported.
    if (dir_found && ws_gpath(h, &dfh, 0, sizeof gpath, gpath) == TBS_STATUS_OK)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_LOOKUP_IN, leaf.c_str(), gpath,
                   tbs_strerror(st));
    else
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_LOOKUP_NAME, pname,
                   tbs_strerror(st));
}

}  // namespace

// Checks every name and reports all the problems before failing, instead of stopping at the first.
// Passing the same array as rules and pnames checks the rules themselves; otherwise each name must
// also lie under a rule or be loaded already.
tbs_status_t ws_check_scope_pnames(ws_handle h, char* const* rules, int nrules, char* const* pnames,
                                   int npnames) {
    ws_detail::trace_called(__func__);
    tbs_status_t st = TBS_STATUS_OK;
    if (ws_ensure_view_handle(h, &st) != 0) return st;
    // This compares the pointers, not the texts: an equal list in another array is checked as
    // ordinary names.
    const bool own = pnames == rules;
    int problems = 0, rule_problems = 0;
    for (int i = 0; i < npnames; ++i) {
        const char* p = pnames[i] != nullptr ? pnames[i] : "";
        // A name must start with a slash and go on after it, so "/" alone is refused too.
        if (p[0] != '/' || p[1] == '\0') {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_NOT_FULL_PNAME, p, '/');
            ++problems;
            if (own) ++rule_problems;
            continue;
        }
        // The look-up takes names relative to the root: "/src/a" becomes "src/a".
        const std::string rel = p + 1;
        view_fhandle_t fh{};
        view_vstat_t vs{};
        tbs_uuid_t replica{};
        std::uint32_t word = 0;
        st = ws_lookup_pn(h, rel.c_str(), WS_LOOKUP_FOLLOW, &fh, &vs, &replica, &word);
        if (st == TBS_ST_EACCES && (word & kNoPermission) != 0) continue;  // skipped
        // ENOENT with an object identity filled in is let through, and the type test below is
        // skipped for it. ENOENT without one is a real miss.
        if (st != TBS_STATUS_OK && !(st == TBS_ST_ENOENT && !ws_detail::is_null(vs.oid))) {
            if (st == TBS_ST_ENOENT) explain_missing(h, rel, replica, p, st);
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, p,
                       tbs_strerror(st));
            ++problems;
            if (own) ++rule_problems;
            continue;
        }
        if (st == TBS_STATUS_OK && vs.kind != VIEW_KIND_DIR_VERSION &&
            vs.kind != VIEW_KIND_DO_VERSION && vs.kind != VIEW_KIND_SLINK &&
            vs.kind != VIEW_KIND_VERSION) {
            const char* mt = qib_utl_mtype_to_str(vs.kind);
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_MTYPE,
                       mt != nullptr ? mt : "", p);
            ++problems;
            continue;
        }
        // Rules are not measured against themselves; what follows concerns names given beside the
        // rules.
        if (own) continue;
        if ((h->load_prefs & WS_PREF_WSFILE_ALLOW_NON_LOADED_SCOPES) != 0) continue;
        std::vector<const char*> list(rules, rules + nrules);
        // The result is the index of the covering rule, or negative if there is none. Asking the
        // view about loaded directories comes second, because it costs a call for each level.
        if (fileutl_pname_scoped_by_list(list.data(), nrules, p) < 0 &&
            !loaded_here_or_above(h, rel)) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_NO_LOAD_RULE, p);
            ++problems;
        }
    }
    if (problems == 0) return TBS_STATUS_OK;
    if (rule_problems != 0)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_RULE_PROBLEMS, rule_problems);
    return TBS_ST_ERROR;
}

// A raw view passes at once. Otherwise the object's repository must keep line counts in the PC
// manner, and a pass is remembered by replica. The cache does not record the view's mode, so it
// must serve one view only.
tbs_status_t ws_check_qib_text_mode(ws_handle h, qibinfo* qibh, const char* pname,
                                    ws_text_mode_cache* cache) {
    ws_detail::trace_called(__func__);
    int mode = 0;
    tbs_status_t st = ws_get_text_mode(h, &mode);
    if (st != TBS_STATUS_OK) return st;
    if (mode == TBS_TEXT_MODE_RAW) return TBS_STATUS_OK;
    tbs_uuid_t replica{};
    // A replica that cannot be read is treated as the null uuid, also as a cache key.
    if (qib_ob_get_replica_uuid(qibh, &replica) != TBS_STATUS_OK) replica = tbs_uuid_t{};
    if (cache != nullptr && cache->passed != 0 && tbs_uuid_cmp(&cache->replica, &replica) == 0)
        return TBS_STATUS_OK;
    const char* word = tbs_text_mode_to_str(static_cast<tbs_text_mode_t>(mode));
    const std::string mode_text = word != nullptr ? word : std::to_string(mode);
    if (mode != TBS_TEXT_MODE_LF_TO_CRLF && mode != TBS_TEXT_MODE_CRLF_TO_LF) {
        imsg_print(IMSG_ERROR, "Unhandled view text mode \"%s\".\n", -1, mode_text.c_str());
        return TBS_ST_ERROR;
    }
    char name[TBS_PNAME_SIZE] = "";
    // The name serves the messages only, so failing to get it is no error.
    if (qib_ob_get_stg_pname(qibh, sizeof name, name) != TBS_STATUS_OK) name[0] = '\0';
    int pc = 0;
    if ((st = qib_ob_is_pc_line_count(qibh, &pc)) != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_GET_TEXT_MODE, name,
                   tbs_strerror(st));
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_UNABLE_TO_LOAD, pname);
        return st;
    }
    if (pc == 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_QIB_TEXT_MODE, pname, name,
                   mode_text.c_str());
        return TBS_ST_ERROR;
    }
    // Only a pass is remembered; after a failure the next object is checked and reported again.
    if (cache != nullptr) {
        cache->replica = replica;
        cache->passed = 1;
    }
    return TBS_STATUS_OK;
}

namespace {

// Printed by its text: the view table's number for it holds another message.
constexpr const char* kScopeCoveredText =
    "Skipped adding a load rule for \"%s\": it is covered by the existing load rule for "
    "\"%s\".\n";

// What adding and replacing load rules share: the connection, no session
// left open, and the new rules checked as rules unless the caller did.
tbs_status_t ready_to_change_scopes(ws_handle h, char* const* pnames, int count, int skip_check) {
    tbs_status_t st = TBS_STATUS_OK;
    if (ws_ensure_view_handle(h, &st) != 0) return st;
    // Comes before the rules are checked, since a view in the wrong state could not take them
    // anyway. It may end a stale session.
    if ((st = ws_ok_to_set_spec(h)) != TBS_STATUS_OK) return st;
    // The same array is passed twice, which makes ws_check_scope_pnames treat the names as rules.
    if (skip_check == 0 && (st = ws_check_scope_pnames(h, pnames, count, pnames, count)) !=
                               TBS_STATUS_OK)
        return st;
    return TBS_STATUS_OK;
}

}  // namespace

// Adds only the names that no existing rule covers; each other one gets a warning and is not an
// error. The new names are not compared with one another, so "/a" and "/a/b" given together are
// both added.
tbs_status_t ws_add_scopes(ws_handle h, char* const* pnames, int count, int skip_check) {
    ws_detail::trace_called(__func__);
    tbs_status_t st = ready_to_change_scopes(h, pnames, count, skip_check);
    if (st != TBS_STATUS_OK) return st;
    char** rules = nullptr;
    int nrules = 0;
    if ((st = ws_get_scopes(h, &rules, &nrules)) != TBS_STATUS_OK) return st;
    // The vectors hold pointers into rules and pnames, so rules may be freed only after the view
    // has been given the list.
    std::vector<const char*> have(rules, rules + nrules);
    std::vector<const char*> added;
    for (int i = 0; i < count; ++i) {
        const int by = fileutl_pname_scoped_by_list(have.data(), nrules, pnames[i]);
        if (by >= 0)
            imsg_print(IMSG_WARNING, kScopeCoveredText, -1, pnames[i], have[by]);
        else
            added.push_back(pnames[i]);
    }
    // If every name was covered the view is not called and the result is OK.
    if (!added.empty() &&
        (st = view_add_scopes(h->vh, static_cast<int>(added.size()), added.data())) !=
            TBS_STATUS_OK)
        op_failed("view_add_scopes", st);
    ws_free_scopes(h, rules, nrules);
    return st;
}

// The given list takes the place of all the present rules, so nothing is compared with them first.
tbs_status_t ws_replace_scopes(ws_handle h, char* const* pnames, int count, int skip_check) {
    ws_detail::trace_called(__func__);
    tbs_status_t st = ready_to_change_scopes(h, pnames, count, skip_check);
    if (st != TBS_STATUS_OK) return st;
    std::vector<const char*> all(pnames, pnames + count);
    if ((st = view_replace_scopes(h->vh, count, all.data())) != TBS_STATUS_OK)
        op_failed("view_replace_scopes", st);
    return st;
}

// Replaces each name by the load rules at or below it and keeps a name without any. With rules
// "/a/b" and "/a/c", the names "/a" and "/d" give "/a/b", "/a/c" and "/d", and *expanded becomes
// 1. A rule reached from two names appears twice.
tbs_status_t ws_expand_scopes(char* const* rules, int nrules, char* const* pnames, int npnames,
                              char*** out, int* nout, int* expanded) {
    *out = nullptr;
    *nout = 0;
    *expanded = 0;
    std::vector<const char*> picked;
    for (int i = 0; i < npnames; ++i) {
        bool covered = false;
        for (int r = 0; r < nrules; ++r) {
            if (fileutl_pname_equal_or_parent(pnames[i], rules[r]) == 0) continue;
            picked.push_back(rules[r]);
            covered = true;
            *expanded = 1;
        }
        if (!covered) picked.push_back(pnames[i]);
    }
    // No names give a null list and a count of 0, which ws_free_expand_scopes accepts.
    if (picked.empty()) return TBS_STATUS_OK;
    auto** list = static_cast<char**>(std::calloc(picked.size(), sizeof(char*)));
    if (list == nullptr) return TBS_ST_ENOMEM;
    for (std::size_t i = 0; i < picked.size(); ++i) {
        // The texts are copied so that the result outlives rules; ws_get_invisible_child_scopes
        // frees those before it uses the list.
        if ((list[i] = ::strdup(picked[i])) == nullptr) {
            // Only the first i entries hold a copy so far.
            ws_free_expand_scopes(list, static_cast<int>(i));
            *expanded = 0;
            return TBS_ST_ENOMEM;
        }
    }
    *out = list;
    *nout = static_cast<int>(picked.size());
    return TBS_STATUS_OK;
}

void ws_free_expand_scopes(char** list, int count) {
    if (list == nullptr) return;
    for (int i = 0; i < count; ++i) std::free(list[i]);
    std::free(list);
}

// Finds the load rules at or below the names that the view does not show at present. The caller
// frees the list with ws_free_expand_scopes; it is null when there is nothing to report.
tbs_status_t ws_get_invisible_child_scopes(ws_handle h, char* const* pnames, int count,
                                           char*** out, int* nout) {
    ws_detail::trace_called(__func__);
    *out = nullptr;
    *nout = 0;
    char** rules = nullptr;
    int nrules = 0;
    tbs_status_t st = ws_get_scopes(h, &rules, &nrules);
    if (st != TBS_STATUS_OK) return st;
    char** expanded = nullptr;
    int nexpanded = 0, added = 0;
    st = ws_expand_scopes(rules, nrules, pnames, count, &expanded, &nexpanded, &added);
    ws_free_scopes(h, rules, nrules);
    // If no name led to a rule the list holds only the names themselves, so there is nothing to
    // look up.
    if (st != TBS_STATUS_OK || added == 0) {
        ws_free_expand_scopes(expanded, nexpanded);
        return st;
    }
    // The expanded list is kept in place: the rules the view cannot show
    // move to its front.
    int hidden = 0;
    // Entries before hidden are the missing ones. If the second and fourth of v, x, w, y are
    // missing, the list becomes x, v, w, y and then x, y, w, v. The entry swapped to place i has
    // been looked up already, so none is skipped. Any failure other than ENOENT ends the loop.
    for (int i = 0; i < nexpanded && st == TBS_STATUS_OK; ++i) {
        const char* p = expanded[i];
        view_fhandle_t fh{};
        view_vstat_t vs{};
        tbs_uuid_t replica{};
        std::uint32_t word = 0;
        const tbs_status_t look =
            ws_lookup_pn(h, p[0] == '/' ? p + 1 : p, WS_LOOKUP_FOLLOW, &fh, &vs, &replica, &word);
        if (look == TBS_ST_ENOENT)
            std::swap(expanded[hidden++], expanded[i]);
        else if (look != TBS_STATUS_OK)
            st = look;
    }
    if (st != TBS_STATUS_OK || hidden == 0) {
        ws_free_expand_scopes(expanded, nexpanded);
        return st;
    }
    // The visible entries are freed here, because the count returned covers only the front part
    // and the caller's free would not reach them.
    for (int i = hidden; i < nexpanded; ++i) std::free(expanded[i]);
    *out = expanded;
    *nout = hidden;
    return TBS_STATUS_OK;
}

// Orders by name and then by uuid1, with both separators taken as equal, so "a\b" and "a/b" differ
// only by their uuid. The records stay unchanged; the translation goes into local copies.
int ws_load_scope_info_cmp(const view_frz_load_scope_info_t* a,
                           const view_frz_load_scope_info_t* b) {
    char na[sizeof a->name], nb[sizeof b->name];
    int changed = 0;
    std::memcpy(na, a->name, sizeof na);
    std::memcpy(nb, b->name, sizeof nb);
    na[sizeof na - 1] = nb[sizeof nb - 1] = '\0';
    strutl_xlate_pname_sep(a->name, "\\", '/', na, sizeof na, &changed);
    strutl_xlate_pname_sep(b->name, "\\", '/', nb, sizeof nb, &changed);
    const int c = std::strcmp(na, nb);
    if (c != 0) return c;
    return tbs_oid_cmp(&a->uuid1, &b->uuid1);
}

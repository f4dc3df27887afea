// Load sessions of a snapshot-view workspace.
//
// Every change to a workspace runs inside a load session: a private copy of
// the workspace handle, with a connection of its own, that holds a build
// session and the update session on the view server, the load observer and,
// when the handle names one, the update log.  While a session is open the
// view server keeps the view in its updating state; a session a crashed
// process left open refuses the next one (naming when, by whom and in which
// process it began) until a forced session or a termination clears it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qib/qib_ob.h"
#include "tbs/status.h"
#include "view/view_proto.h"
#include "view/view_ws.h"
#include "view/ws_obs.h"

struct ws_session_rec {
    ws_handle h;                 // the private copy
    view_build_session_t bsess;  // the build session on the view server
    int stopped;                 // an observer answered "stop"
    int update_complete;         // handed to the view server when the session ends
    int full_update;
    std::uint32_t generation;  // automatic views: the session's generation number
    ws_load_observer* log;     // the update log's observer while it is open
};
using ws_session = ws_session_rec*;

inline constexpr std::uint32_t WS_SESS_FORCE = 0x1;  // update-session flags
inline constexpr std::uint32_t WS_SESS_FULL = 0x2;
inline constexpr std::uint32_t WS_SESS_RESUME = 0x10;
inline constexpr std::int32_t WS_FRZ_UPDATING = 3;  // freeze state of an open session
inline constexpr const char* WS_UNKNOWN_TEXT = "<unknown>";

// Opens a session on a copy of h.  dflt_buf (WS_DFLT_LOAD_OBSVR_SIZE bytes)
// receives the default observer when h has none.  1001 when the view is
// not in a state for it or an observer stops it; nothing stays open then.
tbs_status_t ws_begin_load_session(ws_handle h, int full_update, std::uint32_t sess_num,
                                   void* dflt_buf, ws_session* out);
// Closes the session and clears *sess; a null session is success.  The
// session is freed and its log ended even when a step fails.
tbs_status_t ws_end_load_session(ws_session* sess);
// Clears a session another run left open on the view server.
tbs_status_t ws_terminate_load_session(ws_handle h);
// Reports why the view is not in a state for the operation: 0 only while an
// update is in progress and WS_PREF_SESS_FORCE_LOAD is set, else 1.
int ws_wrong_view_state(ws_handle h);

// 0 when the load rules may change now: a session left open is reported
// (1001), or terminated when WS_PREF_SESS_FORCE_LOAD is set.
tbs_status_t ws_ok_to_set_spec(ws_handle h);
// The view's load rules, a trailing "/" taken off (at least two characters
// kept); freed with ws_free_scopes.
tbs_status_t ws_get_scopes(ws_handle h, char*** scopes, int* count);
void ws_free_scopes(ws_handle h, char** scopes, int count);

// Checks full repository pathnames before loading: each must begin with
// "/", name an object of the view of a kind that loads, and, unless
// WS_PREF_WSFILE_ALLOW_NON_LOADED_SCOPES is set, lie below a load rule or be
// loaded already.  With pnames the load-rule list itself the rules are
// checked as such.  0, or 1001 after a message per problem.
tbs_status_t ws_check_scope_pnames(ws_handle h, char* const* rules, int nrules, char* const* pnames,
                                   int npnames);

// Changes the view's load rules: no session may be open (a forced run
// terminates a stale one) and, unless skip_check is set, the pathnames are
// checked as load rules first.  Adding drops, with a warning, each pathname
// an existing rule covers already; replacing makes the pathnames the rules.
tbs_status_t ws_add_scopes(ws_handle h, char* const* pnames, int count, int skip_check);
tbs_status_t ws_replace_scopes(ws_handle h, char* const* pnames, int count, int skip_check);

// The last repository a scope check found fit for the view's text mode.
struct ws_text_mode_cache {
    tbs_uuid_t replica;
    int passed;
};
// 0 when the repository of pname can serve the view's text mode: any with
// mode 0, only one counting lines in PC mode with modes 1 and 3; 1001 after
// a message otherwise.  A pass is remembered in cache (may be null).
tbs_status_t ws_check_qib_text_mode(ws_handle h, qibinfo* qibh, const char* pname,
                                    ws_text_mode_cache* cache);

// Expands pathnames against the load rules: each pathname in order gives
// the rules equal to it or below it, or itself when it covers none.  *out
// is null with 0 entries when nothing was added; *expanded tells whether a
// rule was added.
tbs_status_t ws_expand_scopes(char* const* rules, int nrules, char* const* pnames, int npnames,
                              char*** out, int* nout, int* expanded);
void ws_free_expand_scopes(char** list, int count);

// The load rules the pathnames expand to that the view cannot show (not
// found in the workspace), in the order expanded; freed with
// ws_free_expand_scopes.  Null with 0 entries when none or when the
// pathnames cover no rule; another lookup failure is returned.
tbs_status_t ws_get_invisible_child_scopes(ws_handle h, char* const* pnames, int count,
                                           char*** out, int* nout);

// The order of load-scope records: pathnames (separators made "/"), then oids.
int ws_load_scope_info_cmp(const view_frz_load_scope_info_t* a,
                           const view_frz_load_scope_info_t* b);

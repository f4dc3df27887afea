// The update log of a snapshot-view load session.
//
// A text file of keyword lines naming every object an update created,
// updated, preserved, renamed or unloaded, every failure, and the session's
// parameters and totals.  It is written by a load observer of its own that
// sits in front of the handle's observer and passes every notification on,
// and by message output routines that copy warnings and errors into the log
// before handing them to the routines installed before.  One log is open per
// process at a time, on one thread.
//
// A keyword line is the keyword left-justified in 24 characters, then each
// value after one blank; names and identification strings are written as
// they are, or in double quotes when they hold a blank or a tab.  Comment
// lines are "#", a blank and the text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tbs/status.h"
#include "view/view_ws.h"
#include "view/ws_obs.h"

inline constexpr int WS_LOG_KEYWORD_WIDTH = 24;
inline constexpr int WS_LOG_FORMAT_VERSION = 4;
inline constexpr std::size_t WS_LOG_TOKEN_SIZE = 1024;      // pathnames, identification strings
inline constexpr std::size_t WS_LOG_LEAF_TOKEN_SIZE = 256;  // a renamed leaf name
inline constexpr const char* WS_LOG_SUFFIX = ".updt";

// Appends to the directory in buffer (may be empty) a "/" when needed, the
// prefix (may be null), the current time as a pathname token and ".updt".
// 0, or TBS_ST_ENAMETOOLONG when the result does not fit size bytes.
tbs_status_t ws_log_make_def_pname(const char* prefix, std::size_t size, char* buffer);

// Opens the log (emptied, or appended to with WS_PREF_APPEND_LOG), installs
// the log's message routines and returns the log's observer, whose
// notifications go on to next (may be null).  Null after an error message
// when the log cannot be opened.
ws_load_observer* ws_log_init_observer(const char* log_pname, std::uint32_t load_prefs,
                                       ws_load_observer* next);

// The header of a new log, or the comment block of an appended one.
tbs_status_t ws_log_start(ws_load_observer* obs, ws_handle h, const char* user_text,
                          const char* process_text, int cspec_set, int preserve_times);
// One "UpdatePname:" line per scope (none for an appended log).
tbs_status_t ws_log_add_scopes(ws_load_observer* obs, char* const* scopes, int count);
// One comment line (null counts as empty).
tbs_status_t ws_log_add_comment(ws_load_observer* obs, const char* text);
// The end block (not for an appended log), then closes the log and puts the
// message routines back.  A log that could not be written whole is warned
// about once, by name; the session goes on.
tbs_status_t ws_log_end(ws_load_observer* obs, int cancelled);

// A view's configuration specification: the source "config_spec" and its
// compiled form ".compiled_spec" in the view's storage, set anew or
// recompiled, with the load rules of a snapshot view added or replaced.
//
// A change keeps the previous pair as "config_spec.bak" and
// ".compiled_spec.bak" until the new pair is in.  Each new file is written
// under a temporary name beside its target, forced and renamed into place,
// so a file is always whole.  A change that stopped half-way (the process
// died) is told by its backups: with both backups there, the old pair is
// put back before the next change; with one left, the change had finished
// and that backup goes.
//
// Storage that this host cannot reach ("<no-gpath>") is read and written
// through the view server instead; no backups are made there.
#pragma once

#include <cstddef>

#include "tbs/types.h"
#include "view/view_handle.h"

inline constexpr std::size_t VIEW_SPEC_LOAD_LINE_MAX = 1073;  // "load <pathname>\n"
inline constexpr std::size_t VIEW_SPEC_PNAME_MAX = 1024;      // a pathname once quoted

// pname: a new source, or null to recompile the current one.
tbs_status_t view_set_spec(view_handle h, const char* pname);
tbs_status_t view_set_spec_unchanged(view_handle h, const char* pname);
// One load rule "load <pathname>" per pathname (quoted when it holds a
// blank or a tab); replace first removes every load rule.
tbs_status_t view_add_scopes(view_handle h, int count, const char* const* pnames);
tbs_status_t view_replace_scopes(view_handle h, int count, const char* const* pnames);
// The storage's "config_spec" into buf (VIEW_PNAME_SIZE bytes).
tbs_status_t view_get_spec_pname(view_handle h, char* buf);

// ---- For tests ----------------------------------------------------------------------------
// Called before each step of a change with the step's name; a nonzero
// answer fails the step with that status.
using view_spec_step_hook_t = tbs_status_t (*)(const char* step);
void view_spec_set_step_hook_for_test(view_spec_step_hook_t hook);

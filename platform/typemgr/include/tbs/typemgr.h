// The type managers installed on this host: the names of the folders under
// the product's type-manager folder ("<product>/lib/mgrs"), one folder per
// manager, in name order.
#pragma once

#include "tbs/types.h"

// Most managers one list holds.
inline constexpr int TBS_MGR_LIST_MAX = 4096;

// flag 1 (the only one there is): the installed managers.  0 with *count
// and *names filled (a heap array of heap strings); 1052 when the folder is
// missing, 1001 when it cannot be read (both after an error naming it),
// 1072 for a null argument or another flag.
tbs_status_t tbs_mgr_get_mgr_list(int flag, int* count, char*** names);
// Frees what tbs_mgr_get_mgr_list handed out; *count 0 and *names null
// after.  A null list is ignored.
void tbs_mgr_free_mgr_list(int* count, char*** names);

// The file in a manager's folder whose presence says that the manager
// handles versions of 2^31 bytes or more.
inline constexpr const char* TBS_MGR_LARGE_VERSIONS_FLAG = "large_versions";

// Runs the operation op of the manager mgr: the executable
// "<product>/lib/mgrs/<mgr>/<op>", started directly (no shell) with the
// vector argv (null-ended from slot 1; a null slot 0 gets op), and waits
// for it.  0 with its exit status in *exit_status; a manager killed by a
// signal gives the exit status -1, which no operation defines.  Nothing runs
// and the status is 1072 for a null argument or a manager or operation name
// that is empty, holds "/" or "..", or starts with "."; 1052 for a missing
// manager or operation, 1084 for a path of 1024 bytes or more, 1063 for
// one that may not be run, 1001 (or the
// system's reason) when it cannot be started.
tbs_status_t tbs_mgr_invoke_op(const char* mgr, const char* op, char** argv, int* exit_status);
// *large 1 when the manager's folder holds the large-versions flag file, else
// 0: status 0; 1072 for a null argument or a refused name (as above), 1052
// for a missing manager.
tbs_status_t tbs_mgr_supports_large_versions(const char* mgr, int* large);

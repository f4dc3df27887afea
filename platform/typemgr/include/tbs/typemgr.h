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

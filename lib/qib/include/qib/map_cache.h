// The per-handle caches of facts the repository operations read again and
// again, and the cache actions that switch them on and off, flush them and
// print their statistics, for one handle or for every handle together with
// the process default.
#pragma once

#include "qib/handle.h"

// Cache actions.
enum qib_cache_actn_t : int {
    QIB_CACHE_ENABLE = 1,
    QIB_CACHE_DISABLE = 2,
    QIB_CACHE_FLUSH = 3,
    QIB_CACHE_PRINT_STATS = 4,
    QIB_CACHE_PUSH_ENABLE = 5,
    QIB_CACHE_PUSH_DISABLE = 6,
    QIB_CACHE_POP = 7,
};

// Applies the action to the handle's caches, or with a null handle to every
// handle of the process (and, as the action and set_default say, to the
// process default and the stack of pushed states).
tbs_status_t map_all_cache_action(qibinfo* qibh, int action, int set_default);

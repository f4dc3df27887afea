// Group lists: the calling process's supplementary groups and the group list
// of any user.
//
// The fixed credentials carry at most 32 groups, the whole ones all of them.
// A user's list comes from the system's getgrouplist, looked up at run time
// since not every platform offers it.
#pragma once

#include <sys/types.h>

#include "ks/stg.h"

// The process's supplementary groups: with max 0, *count is their number
// and the result 1 (nothing copied); otherwise the first min(max, 32, number)
// gids are copied into gids and the result is 0.  A failed read stores -1 in
// *count and returns errno; ENOMEM when no room can be had.
int sysutl_getgroups(int max, int* count, gid_t* gids);
// All supplementary groups in a new heap array (stg_free); 0, ENOMEM or the
// failed call's errno.
int sysutl_getgroups_wexa(int* count, gid_t** gids);

// A user's whole group list (base gid included, as the system reports it) in
// an array taken from area (STG_AREA_HEAP for a heap block the caller frees
// with stg_free).  0, or 1 after a message when getgrouplist is missing or
// fails.
int sysutl_getgrouplist(stg_area area, const char* user, gid_t base_gid, int* count, gid_t** gids);
// The same for a uid through the uid cache; *primary_gid is the user's
// primary gid (0 when the uid has no entry, which gives 1).
int sysutl_getgrouplist_byuid(stg_area area, uid_t uid, gid_t* primary_gid, int* count,
                              gid_t** gids);
// The same for a user name (or a sid's text form); ENOENT after the "Unknown
// user name" message when the user has no entry.
int sysutl_getgrouplist_byname(stg_area area, const char* user, gid_t* primary_gid, int* count,
                               gid_t** gids);

// 0 when the system's initgroups succeeds, 1 otherwise.
int sysutl_initgroups(const char* user, gid_t gid);
// Nothing to set up on this platform; 0.
int sysutl_init_security();

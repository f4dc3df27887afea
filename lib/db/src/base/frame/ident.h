// The repository owner's identity.
//
// A qib's database files belong to the qib's owner.  A root process that
// enabled switching does its database work under the owner's effective ids
// (read from the identity files of the storage directory, the database
// directory's parent) and returns to root between calls; a process that is
// not privileged must itself be the owner.
#pragma once

#include <sys/types.h>

struct db_handle;

extern int db_dynamic_effective_ids_switch_enabled;
extern gid_t db_saved_root_gid;

// Finds the owner of the database directory's qib and, when privileged,
// takes the owner's effective ids; the ids through the pointers that are not
// null.  0, or 1 after a message.
int db__ctrl_set_effective_ids_from_db_dir(const char* dir, int* uid, int* gid);
// Owner ids for a call on a switching handle (nothing for owner uid 0).
int db__ctrl_become_qib_owner(db_handle* h);
// Root again after the call.
int db__ctrl_become_root(db_handle* h);
// Root again after an open or creation that took the owner's ids: effective
// uid 0, then the saved root gid; 0, or 1 after message 46 (uid first).
int db__ctrl_return_to_root();

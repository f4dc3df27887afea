// Switching to the repository owner's effective ids and back.
//
// A qib's database files belong to the qib's owner.  A root process that
// enabled switching does its database work under the owner's effective ids
// and returns to root between calls.  The switches are the ground floor's:
// the call frame takes the owner's ids around every call, and the deadman
// of an idle transaction aborts it as the owner.  Finding the owner of a
// database directory is the frame floor's (base/frame/ident.h).
#pragma once

#include <sys/types.h>

struct db_handle;

extern int db_dynamic_effective_ids_switch_enabled;
extern gid_t db_saved_root_gid;

// The calling thread's effective gid, then uid; 0, or 1 after message 46
// (never left half switched).
int db__ctrl_take_owner_ids(int uid, int gid);
// Owner ids for a call on a switching handle (nothing for owner uid 0).
int db__ctrl_become_qib_owner(db_handle* h);
// Root again after the call.
int db__ctrl_become_root(db_handle* h);
// Root again after an open or creation that took the owner's ids: effective
// uid 0, then the saved root gid; 0, or 1 after message 46 (uid first).
int db__ctrl_return_to_root();

// The repository owner's identity.
//
// A qib's database files belong to the qib's owner.  A root process that
// enabled switching does its database work under the owner's effective ids
// (read from the identity files of the storage directory, the database
// directory's parent) and returns to root between calls; a process that is
// not privileged must itself be the owner.  The switches themselves are
// the ground floor's (base/core/owner.h).
#pragma once

#include "base/core/owner.h"

// Finds the owner of the database directory's qib and, when privileged,
// takes the owner's effective ids; the ids through the pointers that are not
// null.  0, or 1 after a message.
int db__ctrl_set_effective_ids_from_db_dir(const char* dir, int* uid, int* gid);

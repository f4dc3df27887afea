// Ownership of a file or directory that a view's storage gets.
#pragma once

#include <sys/types.h>

// Gives the object at path (never a symbolic link there: it is refused,
// ELOOP) the owner and group through a descriptor of the object itself, so
// that nothing swapped in between the look-up and the change is changed.
// 0, or the errno of the step that failed.
int fileutl_protect(const char* path, uid_t uid, gid_t gid);

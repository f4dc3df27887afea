// Walking a tree without following what others may plant in it.
//
// The walk resolves the path it is given once (its parent directory) and
// from there works only relative to directory descriptors: each directory
// is opened with O_NOFOLLOW | O_DIRECTORY relative to the descriptor of the
// one that holds it, and every object is handed to the caller as a name in
// its holder's descriptor (a directory also with a descriptor of its own).
// A directory swapped for a symbolic link while the walk runs is then seen
// as the link it has become; the walk never leaves the tree, and a caller
// that works only through these descriptors never does either.
#pragma once

#include <sys/stat.h>

#include <string>

// One object: name in the directory dirfd (path names it for messages); st
// its status, examined without following a link (unless the walk's flags
// ask for that); fd, for a directory, a descriptor open on it (read-only,
// opened without following a link), or -1 for anything else, for a
// directory that could not be opened and for a root not walked into.  Called for a directory after its
// contents.  Returns 0, FILEUTL_WALK_FAIL or FILEUTL_WALK_PARTIAL.
using fileutl_at_fn = int (*)(void* user, int dirfd, const char* name, const char* path,
                              const struct stat* st, int fd);

// Walks the tree at path (flags FILEUTL_RECURSIVE, FILEUTL_FAIL_FAST,
// FILEUTL_FOLLOW_ROOT, FILEUTL_FOLLOW_LINKS, FILEUTL_QUIET for the walk's
// own messages), calling visit for every object, a directory after its
// contents.  Returns the or-ed results, FILEUTL_WALK_FAIL for an entry that
// could not be examined or read.
int fileutl_walk_tree_at(const char* path, int flags, fileutl_at_fn visit, void* user);

// Opens the directory that holds path's last component (resolving path
// once) and stores that component in leaf; AT_FDCWD for a path without a
// directory part (leaf is then the whole path).  -1 with errno on failure.
int fileutl_open_parent(const char* path, std::string* leaf);

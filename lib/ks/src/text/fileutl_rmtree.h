// Removing a tree without following what others may plant in it.
//
// The walk resolves the path it is given once (its parent directory) and
// from there works only relative to directory descriptors: each directory
// is opened with O_NOFOLLOW | O_DIRECTORY relative to the descriptor of the
// one that holds it, and every object is removed relative to that holder.
// A directory swapped for a symbolic link while the walk runs is then
// removed as the link it has become; the walk never leaves the tree.
#pragma once

// Removes one object: name in the directory dirfd (path names it for
// messages); is_dir says whether it was examined as a directory.  Returns 0
// or FILEUTL_WALK_FAIL.
using fileutl_rm_fn = int (*)(void* user, int dirfd, const char* name, const char* path,
                              bool is_dir);

// Walks the tree at path as the remove of the file layer does (flags
// FILEUTL_RECURSIVE, FILEUTL_FAIL_FAST, FILEUTL_FOLLOW_ROOT,
// FILEUTL_FOLLOW_LINKS, FILEUTL_QUIET for the walk's own messages), calling
// remove for every object, a directory after its contents.  Returns the
// or-ed results, FILEUTL_WALK_FAIL for an entry that could not be examined
// or read.
int fileutl_rm_tree_at(const char* path, int flags, fileutl_rm_fn remove, void* user);

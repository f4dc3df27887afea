// The file layer: path names as text, file status and directories, the
// depth-first tree walk with copy and remove built on it, small shared file
// operations, unique names and temporary files, and absolute path names.
//
// Conventions: operations return 0 for success, 1 (or -1) with errno for
// failure and 2 for "not found".  Walk, copy and remove print their own
// errors (message 5 of the "ks" table, "%s: %s\n") unless called with
// FILEUTL_QUIET.  Path buffers hold at most FILEUTL_PNAME_MAX bytes with the
// terminator; every operation that writes into a caller's buffer takes its
// size and fails with ENAMETOOLONG rather than overflow it.
//
// Path names are multibyte text in the process locale; the only separator is
// the byte "/", recognised at character starts only, and a run of
// separators counts as one wherever components are compared or split.
//
// The mount table is in ks/fileutl_mnt.h.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ks/list.h"
#include "ks/stg.h"
#include "ks/zephthread.h"

inline constexpr std::size_t FILEUTL_PNAME_MAX = 1024;

// ============================================================== path names
//
// Split operations return 0, or 1 with ENAMETOOLONG when a part does not fit
// its buffer; search operations return 0 when found, 2 when not found and 1
// on an error; builders return the caller's buffer, or null when the result
// does not fit.

// Folds "/." and "/<parent>/.." components.  size is the number of bytes the
// result may hold; the buffer holds size + 1.  ".." is folded only when its
// parent component is preceded by a separator, so "/../a" and "a/.." stay.
// An empty result becomes "/".
char* fileutl_remove_embedded_dots(const char* src, char* out, std::size_t size);

// The path relative to base: the remainder when base is a component prefix
// of path; otherwise up to climb_limit ".." levels.  A path equal to its
// base gives "." only with equal_dot set.  When nothing fits the rules the
// result is the path itself (without its trailing separators when
// clean_fallback is set).  The output is always filled (cut to out_size).
char* fileutl_make_rel_pn(char* out, std::size_t out_size, const char* path, const char* base,
                          int equal_dot, int clean_fallback, int climb_limit);

// rel applied to dir ("." and empty components skipped, ".." never above the
// root of an absolute dir); an absolute rel is copied.  dir is required
// unless rel is absolute; a null rel gives dir itself.  Null when ".." runs
// out of components or the result does not fit.
char* fileutl_make_abs_pn(char* out, std::size_t out_size, const char* rel, const char* dir);

// "/" into root and the path without its first character into rest.  A root
// buffer below 2 bytes or a rest buffer below the path's length is an
// assertion failure.
void fileutl_root_split(const char* path, char* root, std::size_t root_size, char* rest,
                        std::size_t rest_size);

// Directory and leaf: /a/b/ gives /a and b, a//b gives a and b, //a gives /
// and a, a gives "" and a, / gives / and "".
int fileutl_strip_leaf(const char* path, std::size_t dir_size, char* dir, std::size_t leaf_size,
                       char* leaf);
// Base and suffix (from the leaf's last "."): a.tar.gz gives a.tar and .gz,
// /a/.profile gives /a/ and .profile, a.b/c gives a.b/c and "".
int fileutl_strip_suffix(const char* path, std::size_t base_size, char* base,
                         std::size_t suffix_size, char* suffix);
// host:path when the colon is not first and no "/" precedes it; otherwise an
// empty host and the whole text.
int fileutl_strip_hostname(const char* path, std::size_t host_size, char* host,
                           std::size_t path_size, char* path_out);

// The first separator, or null.
char* fileutl_find_pname_sep_left(const char* path);
// Cuts the final run of separators in place; a path of separators only is
// left as it is.
void fileutl_strip_pname_sep(char* path);
// The last character when it is a separator, else null.
char* fileutl_match_trailing_sep(const char* path);
// 1 when the path ends with "/." and is longer than two bytes.  len < 0:
// measure the path.
int fileutl_ends_with_slash_dot(const char* path, int len);
int fileutl_pname_equal(const char* a, const char* b);
// 1 when parent equals path or path continues after it with "/" (a parent
// that itself ends with "/", such as "/", is the parent of every path that
// begins with it).
int fileutl_pname_equal_or_parent(const char* parent, const char* path);
// Index of the first entry that equals or is a parent of path, or -1.
int fileutl_pname_scoped_by_list(const char* const* list, int count, const char* path);

// Component-wise prefix test: the part of path after prefix (separators
// skipped), or null when prefix is not a whole-component prefix of path.
const char* is_pn_prefix(const char* prefix, const char* path);

// The target of a symbolic link, joined after the link's directory when it
// is relative; an empty output and 0 when path is no link; 1 on failure.
int fileutl_resolve_symlink(const char* path, std::size_t out_size, char* out);

// Search lists are ":"-separated directory names; an empty entry stands for
// the current directory (the candidate is then the bare name).  Extension
// lists are ":"-separated suffixes appended unchanged.  Candidates longer
// than FILEUTL_PNAME_MAX - 1 bytes are not tried (errno ENAMETOOLONG).
int fileutl_resolve_pathname(const char* search_list, const char* name, int mode,
                             std::size_t out_size, char* out);
int fileutl_resolve_pathname_by_ext(const char* path, int mode, const char* ext_list,
                                    std::size_t out_size, char* out);
int fileutl_resolve_pathname_index(const char* search_list, const char* name, int first, int mode,
                                   std::size_t out_size, char* out, int* index_out);
int fileutl_resolve_pathname_index_with_ext(const char* search_list, const char* name, int first,
                                            int mode, const char* ext_list, std::size_t out_size,
                                            char* out, int* index_out);
// Access mode that skips the access test of the pattern search.
inline constexpr int FILEUTL_ACCESS_NONE = -8;
// The matches of a wildcard pattern in the first entry that has any: a
// NULL-terminated array of paths allocated in area (STG_AREA_HEAP: free with
// fileutl_resolve_pattern_free), sorted by strcoll when sort is set.
int fileutl_resolve_pattern_index(const char* search_list, const char* pattern, int first, int mode,
                                  stg_area area, int sort, char*** result, int* index_out);
void fileutl_resolve_pattern_free(char** result);

// Suffix pattern lists: a list whose data are pattern strings, each a path
// tail whose last component may hold one "%" standing for any text.
int fileutl_patt_list_match(list_t* patterns, const char* name, int* exact);
int fileutl_patt_list_matched_cell(list_t* patterns, const char* name, list_node** cell,
                                   int* exact);

// ============================================================== file status

// fileutl_stat clears st_nlink when the status call fails: a record with a
// zero link count stands for a failed status call.
int fileutl_stat(const char* path, int follow_links, struct stat* st);
int fileutl_exists(const char* path, int follow_links);

// File-system statistics, 48 bytes.
struct fileutl_statfs_t {
    std::uint32_t block_size;
    std::uint32_t fragment_size;
    std::uint64_t total_blocks;
    std::uint64_t free_blocks;
    std::uint64_t avail_blocks;  // available to unprivileged users
    std::uint64_t total_files;
    std::uint64_t free_files;
};
static_assert(sizeof(fileutl_statfs_t) == 48);
// Fills at most len bytes of out; 0, or -1 when the statistics call fails.
int fileutl_statfs(const char* path, void* out, std::size_t len);

// Target length plus one (the buffer terminated), or -1 with errno;
// ENAMETOOLONG when the target does not fit with its terminator.
int fileutl_readlink(const char* path, char* buf, std::size_t size);

// ============================================================== directories

struct fileutl_dirent {
    std::uint64_t d_ino;
    std::uint16_t d_reclen;  // name length plus 18
    std::uint16_t d_namlen;
    char d_name[256];
};

struct fileutl_dir;  // opaque directory handle

// Null with the errno of the failing call.
fileutl_dir* fileutl_opendir(const char* path);
// Names are returned as stored (the case flag is kept for callers).  The
// handle's own entry record, or null at the end or when a name does not fit.
fileutl_dirent* fileutl_readdir(fileutl_dir* dir, int case_flag);
// 0 with *out set to entry (null at the end); the system error number; or -8
// when a name does not fit.
int fileutl_readdir_r(fileutl_dir* dir, int case_flag, fileutl_dirent* entry, fileutl_dirent** out);
// 0 (handle freed), or 1 when closing fails (the handle is kept; a second
// call frees it).
int fileutl_closedir(fileutl_dir* dir);
// Every name, "." and ".." included, in directory order, into a growable
// array of the area (handed out at once and after each growth); the count,
// or -1.
int fileutl_read_whole_dir(const char* path, stg_area area, char*** names);

// ============================================================== tree walk

// Flags shared by walk, copy and remove.
inline constexpr int FILEUTL_FAIL_FAST = 0x1;
inline constexpr int FILEUTL_RECURSIVE = 0x2;
inline constexpr int FILEUTL_FOLLOW_ROOT = 0x4;
inline constexpr int FILEUTL_FOLLOW_LINKS = 0x8;
inline constexpr int FILEUTL_QUIET = 0x10;
inline constexpr int FILEUTL_VERBOSE = 0x20;
inline constexpr int FILEUTL_CP_MODE = 0x100;
inline constexpr int FILEUTL_CP_TIMES = 0x200;
inline constexpr int FILEUTL_CP_OWNER = 0x400;
inline constexpr int FILEUTL_CP_SPECIAL = 0x800;
inline constexpr int FILEUTL_CP_MODE_MASK = 0x3000;
inline constexpr int FILEUTL_CP_CREATE = 0x0;
inline constexpr int FILEUTL_CP_UPDATE = 0x1000;
inline constexpr int FILEUTL_CP_REPLACE = 0x2000;
inline constexpr int FILEUTL_CP_OWNER_WRITE = 0x8000;
inline constexpr int FILEUTL_CP_NOSYNC = 0x40000;

// Callback results: bit 1 stops the whole walk, bit 0 skips the rest of the
// entry; the value with both bits cleared is or-ed into the walk's result.
inline constexpr int FILEUTL_WALK_SKIP = 0x1;
inline constexpr int FILEUTL_WALK_STOP = 0x2;
inline constexpr int FILEUTL_WALK_FAIL = -4;       // failure
inline constexpr int FILEUTL_WALK_PARTIAL = -8;    // an attribute could not be set
inline constexpr int FILEUTL_WALK_FAIL_STOP = -2;  // failure that stops the walk

// Visit kinds.
inline constexpr int FILEUTL_VISIT_PRE = 1;   // before a directory's contents, or a non-directory
inline constexpr int FILEUTL_VISIT_POST = 2;  // after a directory's contents

// Node flags.
inline constexpr int FILEUTL_NODE_PRE = 0x1;
inline constexpr int FILEUTL_NODE_POST = 0x2;

// (user data, full path, root of the walk, directory relative to the root or
// null at the root, entry name or null at the root, status, visit kind,
// depth: 0 for the root).
using fileutl_walk_cb_t = int (*)(void* user, const char* path, const char* root,
                                  const char* rel_dir, const char* name, const struct stat* st,
                                  int kind, int depth);

struct fileutl_walk_node {
    fileutl_walk_node* next;  // null ends the list
    int flags;                // FILEUTL_NODE_PRE / FILEUTL_NODE_POST
    fileutl_walk_cb_t callback;
    void* user;
};

struct fileutl_walk_ops {
    int (*stat)(const char* path, int follow_links, struct stat* st);
    fileutl_dir* (*opendir)(const char* path);
    int (*readdir)(fileutl_dir* dir, int case_flag, fileutl_dirent* entry, fileutl_dirent** out);
    int (*closedir)(fileutl_dir* dir);
};

// Held for the whole of every walk, copy and remove; callbacks may start
// walks of their own on the same thread.
extern zephthread_mutex fileutl_crit;

// Or-ed callback results, or -4 when the root cannot be examined.  An entry
// whose path would not fit FILEUTL_PNAME_MAX bytes is reported
// (ENAMETOOLONG) and counts as a failure; it is never cut short.
int fileutl_walk_tree(const char* root, fileutl_walk_node* list, int flags);
int fileutl_walk_tree_any(const char* root, fileutl_walk_node* list, const fileutl_walk_ops* ops,
                          int flags);
// Recursive copy (with FILEUTL_RECURSIVE) of src to dst; -4 when they are
// the same text.
int fileutl_cp(const char* src, const char* dst, int flags);
// Remove: files when visited, directories after their contents.
int fileutl_rm(const char* path, int flags);

// Pooled 1025-byte path blocks used by the walk.
char* fileutl_path_malloc();
void fileutl_path_free_all();

// ============================================================== small file operations

// Creates the missing parents of path (and path itself with leaf set).
int fileutl_mkpath(const char* path, mode_t mode, int leaf);
// Non-waiting write lock / unlock of a byte range; 0 or the errno.
int fileutl_lockfd(int fd, std::int64_t start, std::int64_t length);
int fileutl_unlockfd(int fd, std::int64_t start, std::int64_t length);
// One line, or end of file, or a time-out (told by the flags): 0; 1 on
// failure.  A null timeout waits without limit.
int fileutl_fgets_or_timeout(std::FILE* fp, const struct timeval* timeout, std::size_t size,
                             char* buf, int* eof, int* timed_out);
// 1 (with message 42 when a non-empty path is given) when size does not fit
// in 31 bits.
int fileutl_chk_large_file_overflow(std::int64_t size, const char* path);
int fileutl_rename(const char* old_path, const char* new_path);

// Tries of an open beneath a directory that a concurrent rename or mount
// anywhere on the host made the kernel give up ("EAGAIN").
inline constexpr int FILEUTL_BENEATH_TRIES = 1000;

// Opens path beneath dirfd: never through an absolute link, a ".." above
// dirfd or a /proc magic link (EXDEV or ELOOP), with resolve's further
// flags and O_CLOEXEC added to flags.  A ".." walked while anything on the
// host is renamed makes the kernel refuse with EAGAIN; the open is tried
// again up to FILEUTL_BENEATH_TRIES times.  The descriptor, or -1 with errno.
int fileutl_open_beneath(int dirfd, const char* path, std::uint64_t flags, mode_t mode = 0,
                         std::uint64_t resolve = 0);

// ============================================================== unique names and temporary files

extern zephthread_mutex fileutl_name_crit;

// Moves path to path+suffix, or to path+suffix+sep+n for the first n that is
// free (sep 0 means "."); no existing file is ever replaced.  0 with the new
// name and errno 0, or 1.
int fileutl_rename_unique(const char* path, const char* suffix, std::size_t out_size, char* out);
int fileutl_rename_unique_ext(const char* path, const char* suffix, char sep, std::size_t out_size,
                              char* out);
// control 0: base+suffix+"."+date-time token; 1: the first free of
// base+suffix, base+suffix+".1" ... ".998".  The name is not reserved.
int fileutl_make_unique_pn(const char* base, const char* suffix, int control, std::size_t out_size,
                           char* out);
// The temporary directory for a call: preferred when usable, else the
// process default (TMPDIR, /var/tmp, /tmp, ".", chosen once).  0, or 2 with
// ENAMETOOLONG.
int fileutl_get_tmpdir(const char* preferred, char* out, std::size_t out_size,
                       std::size_t* len_out);
// A new file dir/<prefix><5 digits>[.ext] created exclusively; without a
// name buffer the file has no name once the call returns.  mode -1 is 0666.
std::FILE* fileutl_tmpfile_ext_opt(const char* dir, const char* prefix, const char* ext, char* name,
                                   std::size_t name_size, int binary, int mode);
std::FILE* fileutl_tmpfile_ext(const char* dir, const char* prefix, const char* ext, char* name,
                               std::size_t name_size);
std::FILE* fileutl_tmpfile_ext_binary(const char* dir, const char* prefix, const char* ext,
                                      char* name, std::size_t name_size);
// A new directory; mode -1 is 0777.  0 with its name, or 1.
int fileutl_tmpdir(const char* dir, const char* prefix, char* name, std::size_t name_size,
                   int mode);

// ============================================================== absolute path names

extern zephthread_mutex fileutl_autoprefix_crit;
// Loaded once from the first line of the host configuration file
// "automount_prefix"; "/tmp_mnt" when the file cannot be opened.
extern char automount_prefix[1025];
// Loads the prefix (once) and returns it.
const char* fileutl_load_automount_prefix();

// The absolute path of the object path names, every symbolic link resolved;
// a path naming nothing is returned unchanged (absolute) or after the
// current directory (relative).  0, or -1 with errno (ELOOP after 20 links).
int fileutl_abspn(const char* path, char* out, std::size_t size);
// The physical absolute path of a directory, found by walking up through
// "..".  0, or -1 with errno (0 when a directory was not found in its parent).
int dir_abspn(const char* dir, char* out, std::size_t size);
// Puts the name of the entry of dir that is child in front of the result at
// *pos.  mode 0 compares inode numbers, mode 1 the status of each entry.
int lookup_obj_by_readdir(const char* dir, const struct stat* child, char* out, int* pos, int mode);
// Puts the mount point of the mounted directory st in front; 0, else -1.
int lookup_mount_point(const struct stat* st, char* out, int* pos);
// The component and a "/" before it (none before an absolute component) in
// front of pos; the new position, or -1 with ERANGE when it does not fit.
int prepend(char* out, int pos, const char* component);
// getcwd, or the upward walk of "." when getcwd fails.
int fileutl_getcwd(char* buf, std::size_t size);
// The upward walk of "." without the automount prefix.
int fileutl_getcwd_noauto(char* buf, std::size_t size);

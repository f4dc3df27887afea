// File status, directories, the tree walk and the copy and remove built on
// it, and the small file operations the layers share.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "text/fileutl_chars.h"
#include "text/fileutl_walk_at.h"
#include "text/fileutl_seam.h"
#include "ks/fileutl.h"
#include "ks/ks_msgs.h"
#include "ks/pfm.h"
#include "ks/pfm_signal.h"
#include "base/ks_hold.h"

// Held for the whole of both kinds of tree walk and for each change to the path pool. A walk takes
// it again on the same thread: fileutl_path_malloc locks it inside a running walk, and cp_pre
// starts fileutl_rm while fileutl_cp's walk still holds it. The mutex therefore has to be one that
// its owner can lock again.
zephthread_mutex fileutl_crit = ZEPHTHREAD_MUTEX_INITIALIZER;

namespace {

// One byte more than FILEUTL_PNAME_MAX. set_block and the root checks refuse a length of
// PATH_BLOCK - 1 or more, which is the same limit that join applies, so a path join accepts also
// fits a block with its terminator.
constexpr std::size_t PATH_BLOCK = FILEUTL_PNAME_MAX + 1;

// Message 5 ("%s: %s\n") with the path and the error text, unless quiet;
// errno is kept.
void report(int flags, const char* path, int err) {
    if ((flags & FILEUTL_QUIET) != 0) {
        errno = err;
        return;
    }
    imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_NAME_ERROR, path, imsg_strerror(err));
    errno = err;
}

// A link count of 0 is the mark fileutl_stat leaves after a failed call, so a struct from a failed
// examination never counts as a directory, whatever its mode bits hold.
bool is_dir(const struct stat& st) {
    return st.st_nlink != 0 && S_ISDIR(st.st_mode);
}

// a + "/" + b into out (no "/" added when a ends with one or is empty);
// false when it does not fit FILEUTL_PNAME_MAX bytes.
bool join(std::string& out, const char* a, const char* b) {
    // The first argument may point into out itself, as dest_of does, because a string can be
    // assigned from its own buffer. The second must not, since out has already been overwritten
    // when b is appended.
    out.assign(a);
    if (!out.empty() && out.back() != '/') out += '/';
    out += b;
    // On failure out still holds the full overlong path, and the walks print it in their error
    // message.
    return out.size() < FILEUTL_PNAME_MAX;
}

}  // namespace

// ================================================================ status

int fileutl_stat(const char* path, int follow_links, struct stat* st) {
    int rc = follow_links ? stat(path, st) : lstat(path, st);
    if (rc != 0) {
        // The other fields are not set on failure. Clearing the link count lets is_dir turn the
        // struct down even if a caller passes it on without looking at the return value.
        st->st_nlink = 0;
        return -1;
    }
    return 0;
}

int fileutl_exists(const char* path, int follow_links) {
    struct stat st {};
    return fileutl_stat(path, follow_links, &st) == 0 ? 1 : 0;
}

int fileutl_statfs(const char* path, void* out, std::size_t len) {
    struct statvfs sv {};
    if (statvfs(path, &sv) != 0) return -1;
    fileutl_statfs_t r{};
    r.block_size = static_cast<std::uint32_t>(sv.f_bsize);
    r.fragment_size = static_cast<std::uint32_t>(sv.f_frsize);
    r.total_blocks = sv.f_blocks;
    r.free_blocks = sv.f_bfree;
    r.avail_blocks = sv.f_bavail;
    r.total_files = sv.f_files;
    r.free_files = sv.f_ffree;
    // The caller states how large its struct is and gets at most that many bytes, so a shorter
    // struct receives a leading part of the fields and nothing is written past it. On failure the
    // function has already returned and out is untouched.
    std::memcpy(out, &r, len < sizeof r ? len : sizeof r);
    return 0;
}

// Returns the length including the terminator, or -1 with errno set. For the target "abc" a buffer
// of 4 gives 4; a buffer of 3 gives -1 with ENAMETOOLONG and leaves "ab" in the buffer.
int fileutl_readlink(const char* path, char* buf, std::size_t size) {
    if (size == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    ssize_t n = readlink(path, buf, size);
    if (n < 0) return -1;
    // readlink cuts a long target silently and adds no terminator. A result that fills the buffer
    // may be cut and leaves no room for the zero byte, so it counts as too long.
    if (static_cast<std::size_t>(n) >= size) {
        buf[size - 1] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    buf[n] = '\0';
    return static_cast<int>(n) + 1;
}

// ================================================================ directories

struct fileutl_dir {
    int case_flag;  // always 1: names as stored
    DIR* dirp;
    fileutl_dirent entry;
};

fileutl_dir* fileutl_opendir(const char* path) {
    DIR* d = opendir(path);
    if (d == nullptr) return nullptr;
    auto* h = static_cast<fileutl_dir*>(stg_malloc(sizeof(fileutl_dir)));
    if (h == nullptr) {
        // closedir may change errno, and the caller needs the reason the allocation failed.
        int e = errno;
        closedir(d);
        errno = e;
        return nullptr;
    }
    h->case_flag = 1;
    h->dirp = d;
    std::memset(&h->entry, 0, sizeof h->entry);
    return h;
}

// Three outcomes: 0 with *out set for an entry, 0 with *out null at the end of the directory, and
// nonzero for an error. The error is a positive errno value, or -8 when the name does not fit
// d_name; walk_contents reports the negative case as ENAMETOOLONG.
int fileutl_readdir_r(fileutl_dir* dir, int /*case_flag*/, fileutl_dirent* entry,
                      fileutl_dirent** out) {
    *out = nullptr;
    // readdir returns null both at the end and on an error and leaves errno alone at the end, so
    // only a cleared errno tells the two apart.
    errno = 0;
    struct dirent* de = readdir(dir->dirp);
    if (de == nullptr) return errno;
    std::size_t n = std::strlen(de->d_name);
    if (n >= sizeof entry->d_name) return -8;
    entry->d_ino = de->d_ino;
    entry->d_namlen = static_cast<std::uint16_t>(n);
    entry->d_reclen = static_cast<std::uint16_t>(n + 18);
    std::memcpy(entry->d_name, de->d_name, n + 1);
    *out = entry;
    return 0;
}

// The entry lives in the handle, so the next call overwrites it and fileutl_closedir frees it.
// Null stands for the end and for an error alike; a caller that must tell them apart uses
// fileutl_readdir_r.
fileutl_dirent* fileutl_readdir(fileutl_dir* dir, int case_flag) {
    fileutl_dirent* out = nullptr;
    if (fileutl_readdir_r(dir, case_flag, &dir->entry, &out) != 0) return nullptr;
    return out;
}

int fileutl_closedir(fileutl_dir* dir) {
    if (dir->dirp != nullptr) {
        DIR* d = dir->dirp;
        // The stream is released even when closing reports an error; a
        // second call then only frees the handle.
        dir->dirp = nullptr;
        if (closedir(d) != 0) return 1;
    }
    stg_free(dir);
    return 0;
}

// Returns the number of names, with "." and ".." among them because nothing filters them out. The
// array and the copied names are allocated from area, so the caller does not free them one by one.
int fileutl_read_whole_dir(const char* path, stg_area area, char*** names) {
    fileutl_dir* d = fileutl_opendir(path);
    if (d == nullptr) return -1;
    auto* arr = static_cast<char**>(stg_array_create(area, sizeof(char*), 512));
    if (arr == nullptr) {
        fileutl_closedir(d);
        return -1;
    }
    *names = arr;
    int count = 0;
    while (fileutl_dirent* e = fileutl_readdir(d, 1)) {
        // The name has to be copied, because e points at the one entry inside the handle, which
        // the next read overwrites.
        char* copy = stg_area_strdup(area, e->d_name);
        if (copy == nullptr) break;
        void* elems = arr;
        if (stg_array_store(&elems, static_cast<std::uint32_t>(count), &copy) != 0) break;
        // Storing an element can replace the array with another one, so both the local pointer and
        // the caller's have to follow it.
        if (elems != arr) {
            arr = static_cast<char**>(elems);
            *names = arr;
        }
        ++count;
    }
    if (fileutl_closedir(d) != 0) return -1;
    return count;
}

// ================================================================ path pool

namespace {

char* Path_list = nullptr;  // free 1025-byte blocks, linked through their first bytes

char* next_of(char* block) {
    char* n;
    // The link is copied bytewise because a block is plain character storage that holds a path
    // while in use and a pointer only while it is free.
    std::memcpy(&n, block, sizeof n);
    return n;
}

void path_release(char* block) {
    // level_paths hands back all three slots without looking, and a slot is null when its
    // allocation failed.
    if (block == nullptr) return;
    ks_detail::hold h(&fileutl_crit);
    std::memcpy(block, &Path_list, sizeof Path_list);
    Path_list = block;
}

// Three path blocks of one walk level, back to the pool when the level ends.
class level_paths {
public:
    level_paths() {
        for (auto& b : blocks_) b = fileutl_path_malloc();
    }
    ~level_paths() {
        for (auto* b : blocks_) path_release(b);
    }
    level_paths(const level_paths&) = delete;
    level_paths& operator=(const level_paths&) = delete;
    bool ok() const { return blocks_[0] && blocks_[1] && blocks_[2]; }
    char* operator[](int i) { return blocks_[i]; }

private:
    char* blocks_[3];
};

bool set_block(char* block, const std::string& s) {
    // Leaves the block unchanged when the text does not fit, so the caller must not use the block
    // after a false result.
    if (s.size() >= PATH_BLOCK - 1) return false;
    std::memcpy(block, s.c_str(), s.size() + 1);
    return true;
}

}  // namespace

// Takes the first free block, or allocates a new one when the pool is empty. The contents are not
// cleared: a reused block still starts with its old link and the rest of an earlier path. Null
// means the allocation failed.
char* fileutl_path_malloc() {
    ks_detail::hold h(&fileutl_crit);
    if (Path_list != nullptr) {
        char* b = Path_list;
        Path_list = next_of(b);
        return b;
    }
    return static_cast<char*>(stg_malloc(PATH_BLOCK));
}

// Frees the blocks on the free list and no others. Blocks held by a walk level that is still
// running are not on the list, so a walk nested in a callback can call this without harming the
// outer one.
void fileutl_path_free_all() {
    ks_detail::hold h(&fileutl_crit);
    while (Path_list != nullptr) {
        char* b = Path_list;
        Path_list = next_of(b);
        stg_free(b);
    }
}

// ================================================================ walk

namespace {

// Shared by all levels of one walk. root points at the buffer in fileutl_walk_tree_any, which
// outlives the recursion, and stop, once set, makes every level close its directory and return.
struct walk_ctx {
    const char* root;
    fileutl_walk_node* list;
    const fileutl_walk_ops* ops;
    int flags;
    bool stop = false;
};

// Calls the nodes for one visit: for a directory the pre-visit or the
// post-visit nodes, for anything else every node.  Returns the or-ed values;
// sets ctx.stop, and *skip when a node asked to skip the rest of the entry.
int call_nodes(walk_ctx& ctx, bool dir, int kind, const char* path, const char* rel,
               const char* name, const struct stat* st, int depth, bool* skip) {
    int acc = 0;
    const int want = kind == FILEUTL_VISIT_POST ? FILEUTL_NODE_POST : FILEUTL_NODE_PRE;
    for (fileutl_walk_node* n = ctx.list; n != nullptr; n = n->next) {
        // Applies to directories alone. Any other object gets a single visit, with the pre kind,
        // and that visit reaches the post nodes too; this is why cp_post checks the kind itself.
        if (dir && (n->flags & want) == 0) continue;
        int r = n->callback(n->user, path, ctx.root, rel, name, st, kind, depth);
        // The two lowest bits are kept out of the result, so a return value of 7 adds 4. Requests
        // to stop or skip travel through ctx.stop and *skip instead, and callers can compare the
        // result with FILEUTL_WALK_FAIL.
        acc |= r & ~3;
        if ((r & FILEUTL_WALK_STOP) != 0 ||
            ((ctx.flags & FILEUTL_FAIL_FAST) != 0 && (r & ~3) == FILEUTL_WALK_FAIL)) {
            ctx.stop = true;
            break;
        }
        if ((r & FILEUTL_WALK_SKIP) != 0) {
            // A skip also ends the node list for this visit: nodes further down do not see the
            // entry. In a post-visit skip is null, as nothing is left to pass over.
            if (skip != nullptr) *skip = true;
            break;
        }
    }
    return acc;
}

// Walks one directory and calls itself for each subdirectory. rel is the directory's path below
// the root, or null for the root itself. With root "/s", rel "a" and an entry "b", the entry's
// path is "/s/a/b" and the next level gets rel "a/b".
int walk_contents(walk_ctx& ctx, const char* rel, int depth) {
    level_paths bufs;
    if (!bufs.ok()) {
        report(ctx.flags, ctx.root, ENOMEM);
        return FILEUTL_WALK_FAIL;
    }
    char* dirpath = bufs[0];
    char* path = bufs[1];
    char* subrel = bufs[2];
    std::string s;
    if (rel == nullptr)
        s = ctx.root;
    else if (!join(s, ctx.root, rel)) {
        report(ctx.flags, s.c_str(), ENAMETOOLONG);
        return FILEUTL_WALK_FAIL;
    }
    if (!set_block(dirpath, s)) {
        report(ctx.flags, s.c_str(), ENAMETOOLONG);
        return FILEUTL_WALK_FAIL;
    }
    fileutl_dir* dir = ctx.ops->opendir(dirpath);
    if (dir == nullptr) {
        report(ctx.flags, dirpath, errno);
        return FILEUTL_WALK_FAIL;
    }
    int result = 0;
    // Each level has its own entry, so name is still valid for the post-visit after the recursion
    // has read other directories.
    fileutl_dirent ent{};
    fileutl_dirent* out = nullptr;
    int rc = ctx.ops->readdir(dir, 1, &ent, &out);
    while (rc == 0 && out != nullptr) {
        const char* name = out->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
            struct stat st {};
            if (!join(s, dirpath, name) || !set_block(path, s)) {
                report(ctx.flags, s.c_str(), ENAMETOOLONG);
                result |= FILEUTL_WALK_FAIL;
            } else if (ctx.ops->stat(path, ctx.flags & FILEUTL_FOLLOW_LINKS, &st) != 0) {
                report(ctx.flags, path, errno);
                result |= FILEUTL_WALK_FAIL;
            } else {
                const bool d = is_dir(st);
                bool skip = false;
                result |= call_nodes(ctx, d, FILEUTL_VISIT_PRE, path, rel, name, &st, depth, &skip);
                // Leaving by break, not by return, still reaches the closedir below.
                if (ctx.stop) break;
                if (d && !skip) {
                    std::string r = rel == nullptr ? std::string(name) : std::string();
                    if ((rel != nullptr && !join(r, rel, name)) || !set_block(subrel, r)) {
                        report(ctx.flags, path, ENAMETOOLONG);
                        result |= FILEUTL_WALK_FAIL;
                    } else {
                        int sub = walk_contents(ctx, subrel, depth + 1);
                        result |= sub;
                        // Errors met by a level itself, such as a failed stat, do not set stop
                        // there; the level reads on to its end. Under FILEUTL_FAIL_FAST the walk
                        // then ends here, one level up, when the result is exactly
                        // FILEUTL_WALK_FAIL. The directory gets no post-visit in that case.
                        if (ctx.stop ||
                            ((ctx.flags & FILEUTL_FAIL_FAST) != 0 && sub == FILEUTL_WALK_FAIL)) {
                            ctx.stop = true;
                            break;
                        }
                        result |= call_nodes(ctx, true, FILEUTL_VISIT_POST, path, rel, name, &st,
                                             depth, nullptr);
                        if (ctx.stop) break;
                    }
                }
            }
        }
        rc = ctx.ops->readdir(dir, 1, &ent, &out);
    }
    // A directory that could not be read to its end was not walked whole.
    if (!ctx.stop && rc != 0) {
        report(ctx.flags, dirpath, rc > 0 ? rc : ENAMETOOLONG);
        result |= FILEUTL_WALK_FAIL;
    }
    ctx.ops->closedir(dir);
    return result;
}

const fileutl_walk_ops default_ops = {fileutl_stat, fileutl_opendir, fileutl_readdir_r,
                                      fileutl_closedir};

}  // namespace

int fileutl_walk_tree_any(const char* root, fileutl_walk_node* list, const fileutl_walk_ops* ops,
                          int flags) {
    ks_detail::hold h(&fileutl_crit);
    // The nodes see this copy as path and root, so they do not depend on the caller's string
    // during the walk.
    char rootbuf[PATH_BLOCK];
    if (std::strlen(root) >= PATH_BLOCK - 1) {
        report(flags, root, ENAMETOOLONG);
        return FILEUTL_WALK_FAIL;
    }
    std::strcpy(rootbuf, root);
    // The root is not flushed: the flush creates and removes a file in it,
    // which would give the walked tree's root a new modification time before
    // the walk reads it (a copy would pass that time on, a read-only walk
    // would change what it only looks at).
    struct stat st {};
    // Either flag makes the root's link followed, while entries below the root are followed under
    // FILEUTL_FOLLOW_LINKS alone.
    if (ops->stat(rootbuf, flags & (FILEUTL_FOLLOW_ROOT | FILEUTL_FOLLOW_LINKS), &st) != 0) {
        report(flags, rootbuf, errno);
        return FILEUTL_WALK_FAIL;
    }
    walk_ctx ctx{rootbuf, list, ops, flags};
    const bool d = is_dir(st);
    bool skip = false;
    int result = call_nodes(ctx, d, FILEUTL_VISIT_PRE, rootbuf, nullptr, nullptr, &st, 0, &skip);
    // A root that is no directory has had its one visit, and a skipped root gets neither its
    // contents walked nor a post-visit.
    if (ctx.stop || skip || !d) return result;
    if ((flags & FILEUTL_RECURSIVE) != 0) {
        int sub = walk_contents(ctx, nullptr, 1);
        // All levels have returned their blocks by now, so this empties the pool and the memory is
        // not kept between walks.
        fileutl_path_free_all();
        result |= sub;
        if (ctx.stop || ((flags & FILEUTL_FAIL_FAST) != 0 && sub == FILEUTL_WALK_FAIL))
            return result;
    }
    // Reached without FILEUTL_RECURSIVE as well: a directory root then gets its pre-visit and
    // post-visit with nothing in between.
    result |= call_nodes(ctx, true, FILEUTL_VISIT_POST, rootbuf, nullptr, nullptr, &st, 0, nullptr);
    return result;
}

int fileutl_walk_tree(const char* root, fileutl_walk_node* list, int flags) {
    return fileutl_walk_tree_any(root, list, &default_ops, flags);
}

// ================================================================ copy

namespace {

// State of one fileutl_cp call, handed to both cp_pre and cp_post as their user pointer.
// pending_modes works as a stack: cp_pre pushes when it makes a directory, and cp_post pops when
// the walk leaves it.
struct cp_req {
    const char* dest_root;
    int flags;
    // Directories made with owner access added so that their contents could
    // be copied in, and the mode each gets once its contents are in place.
    std::vector<std::pair<std::string, mode_t>> pending_modes;
};

bool verbose(int flags) {
    return (flags & FILEUTL_VERBOSE) != 0;
}

// The destination of an entry; false (ENAMETOOLONG) when too long.
bool dest_of(std::string& out, const cp_req& req, const char* rel, const char* name) {
    out = req.dest_root;
    if (rel != nullptr && !join(out, out.c_str(), rel)) return false;
    if (name != nullptr && !join(out, out.c_str(), name)) return false;
    return out.size() < FILEUTL_PNAME_MAX;
}

// Used when a copy removes what stands at the destination. Without the follow flags a link there
// is removed as a link, and the tree it points to is left alone.
constexpr int no_links(int flags) {
    return flags & ~(FILEUTL_FOLLOW_ROOT | FILEUTL_FOLLOW_LINKS);
}

void close_keep_errno(int fd) {
    int e = errno;
    close(fd);
    errno = e;
}

// Copies the bytes of one regular file and returns 0 or FILEUTL_WALK_FAIL after reporting. Owner,
// times and exact mode are left to cp_pre; the mode given here counts only when open creates the
// file, and the umask still cuts it.
int copy_file(const char* src, const char* dest, const struct stat& st, int flags) {
    const int cpmode = flags & FILEUTL_CP_MODE_MASK;
    mode_t perm = st.st_mode & 07777;
    // A source of mode 0444 is created as 0644.
    if ((flags & FILEUTL_CP_OWNER_WRITE) != 0) perm |= S_IWUSR;
    if (verbose(flags))
        imsg_print(IMSG_INFO_NP, "cp_file( %s, %s, %o )\n", -1, src, dest,
                   static_cast<unsigned>(perm));
    int in = open(src, O_RDONLY);
    if (in < 0) {
        report(flags, src, errno);
        return FILEUTL_WALK_FAIL;
    }
    int out;
    if (cpmode == FILEUTL_CP_CREATE) {
        // O_EXCL makes the open fail if anything has appeared under the name, a link included,
        // since cp_pre looked.
        out = open(dest, O_WRONLY | O_CREAT | O_EXCL, perm);
    } else {
        if ((flags & FILEUTL_CP_NOSYNC) == 0) {
            char dir[FILEUTL_PNAME_MAX];
            char leaf[FILEUTL_PNAME_MAX];
            // A path that cannot be split just goes without the flush, and the open below then
            // decides. An empty directory part means the current directory.
            if (fileutl_strip_leaf(dest, sizeof dir, dir, sizeof leaf, leaf) == 0)
                fileutl_seam::nfs_flush(dir[0] != '\0' ? dir : ".");
        }
        out = open(dest, O_WRONLY | O_CREAT | O_TRUNC, perm);
    }
    if (out < 0) {
        close_keep_errno(in);
        report(flags, dest, errno);
        return FILEUTL_WALK_FAIL;
    }
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(in);
            close(out);
            report(flags, src, e);
            return FILEUTL_WALK_FAIL;
        }
        if (n == 0) break;
        // write may take less than it was offered. If 4096 of 65536 bytes are written, the next
        // pass offers the remaining 61440 from that position.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A write that returns 0 sets no errno and would keep this loop going forever, so
                // it is reported as a full disk.
                int e = w == 0 ? ENOSPC : errno;
                close(in);
                close(out);
                report(flags, dest, e);
                return FILEUTL_WALK_FAIL;
            }
            done += w;
        }
    }
    close(in);
    // Written data may still fail on its way to the disk. Without FILEUTL_CP_NOSYNC the copy does
    // not count as done until fsync has succeeded.
    if ((flags & FILEUTL_CP_NOSYNC) == 0 && fsync(out) != 0) {
        close_keep_errno(out);
        report(flags, dest, errno);
        return FILEUTL_WALK_FAIL;
    }
    // Some file systems, NFS among them, report a delayed write error at close, so this result
    // counts as well.
    if (close(out) != 0) {
        report(flags, dest, errno);
        return FILEUTL_WALK_FAIL;
    }
    return 0;
}

// The first element is the access time and the second the modification time. The call follows
// links, so callers keep links made by the copy away from it.
int set_times(const char* dest, const struct stat& st) {
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    return utimensat(AT_FDCWD, dest, ts, 0);
}

// Makes the destination object for one source entry before the walk goes into it. It settles what
// already stands at the destination, creates the object by type, then applies owner, times and
// mode. Failures of that last step give FILEUTL_WALK_PARTIAL, as the object itself exists.
int cp_pre(void* user, const char* path, const char* /*root*/, const char* rel, const char* name,
           const struct stat* st, int /*kind*/, int depth) {
    auto& req = *static_cast<cp_req*>(user);
    const int flags = req.flags;
    const int cpmode = flags & FILEUTL_CP_MODE_MASK;
    std::string dest_s;
    if (!dest_of(dest_s, req, rel, name)) {
        report(flags, path, ENAMETOOLONG);
        return FILEUTL_WALK_FAIL_STOP;
    }
    const char* dest = dest_s.c_str();
    if (cpmode == FILEUTL_CP_MODE_MASK) {
        report(flags, dest, EINVAL);
        return FILEUTL_WALK_FAIL;
    }
    struct stat dst {};
    bool dst_exists = false;
    // Create and replace need to look at the destination only for the root: once nothing is left
    // there, everything below it is new. An update can meet existing objects at any depth, so it
    // looks at each entry.
    if (depth == 0) {
        if (cpmode == FILEUTL_CP_CREATE) {
            if (fileutl_exists(dest, 0)) {
                report(flags, dest, EEXIST);
                return FILEUTL_WALK_FAIL_STOP;
            }
        } else if (cpmode == FILEUTL_CP_REPLACE) {
            if (fileutl_exists(dest, 0) && fileutl_rm(dest, no_links(flags)) != 0)
                return FILEUTL_WALK_FAIL_STOP;
        } else {
            dst_exists =
                fileutl_stat(dest, flags & (FILEUTL_FOLLOW_ROOT | FILEUTL_FOLLOW_LINKS), &dst) == 0;
        }
    } else if (cpmode == FILEUTL_CP_UPDATE) {
        dst_exists = fileutl_stat(dest, flags & FILEUTL_FOLLOW_LINKS, &dst) == 0;
    }

    const bool src_dir = is_dir(*st);
    if (dst_exists) {
        // A directory cannot be written over a file, nor a file over a directory, so the old
        // object goes first. If it cannot be removed, the whole copy stops.
        if (src_dir != is_dir(dst)) {
            if (fileutl_rm(dest, no_links(flags)) != 0) return FILEUTL_WALK_FAIL_STOP;
        } else if (src_dir) {
            // The walk still goes on into the directory, and cp_post still sets its times under
            // FILEUTL_CP_TIMES.
            return 0;  // an existing directory keeps its mode and owner
        }
    }

    const mode_t perm = st->st_mode & 07777;
    bool mode_deferred = false;
    if (S_ISREG(st->st_mode)) {
        int r = copy_file(path, dest, *st, flags);
        if (r != 0) return r;
    } else if (S_ISDIR(st->st_mode)) {
        // The contents go in before the directory gets a mode that would
        // keep its owner out.
        mode_t make = perm;
        // A source directory of mode 0555 is made as 0755, because its owner needs write and
        // search access to create entries in it. The difference is taken back in cp_post.
        if ((perm & S_IRWXU) != S_IRWXU) {
            make |= S_IRWXU;
            mode_deferred = true;
        }
        if (verbose(flags))
            imsg_print(IMSG_INFO_NP, "mkdir( %s, %o ) from %s\n", -1, dest,
                       static_cast<unsigned>(perm), path);
        if (mkdir(dest, make) != 0) {
            report(flags, dest, errno);
            return FILEUTL_WALK_FAIL;
        }
        if (mode_deferred) {
            mode_t final_mode = perm;
            struct stat made {};
            if ((flags & FILEUTL_CP_MODE) == 0 && stat(dest, &made) == 0)
                final_mode = (made.st_mode & 07777) & ~(S_IRWXU & ~perm);
            req.pending_modes.emplace_back(dest_s, final_mode);
        }
    } else if (S_ISLNK(st->st_mode)) {
        char target[PATH_BLOCK];
        if (fileutl_readlink(path, target, sizeof target) < 0) {
            report(flags, path, errno);
            return FILEUTL_WALK_FAIL;
        }
        if (verbose(flags))
            imsg_print(IMSG_INFO_NP, "symlink( %s, %s ) from %s\n", -1, target, dest, path);
        if (symlink(target, dest) != 0) {
            report(flags, dest, errno);
            return FILEUTL_WALK_FAIL;
        }
        // Links leave here because the chown, utimensat and chmod below follow links and would
        // change the target instead of the new link.
        return 0;
    } else if (S_ISFIFO(st->st_mode) || S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode)) {
        int rc;
        // Without FILEUTL_CP_SPECIAL a FIFO or device is an error that gets reported as EINVAL,
        // not a silent skip.
        if ((flags & FILEUTL_CP_SPECIAL) == 0) {
            errno = EINVAL;
            rc = -1;
        } else if (S_ISFIFO(st->st_mode)) {
            if (verbose(flags))
                imsg_print(IMSG_INFO_NP, "mkfifo( %s, %o ) from %s\n", -1, dest,
                           static_cast<unsigned>(perm), path);
            rc = mkfifo(dest, perm);
        } else {
            if (verbose(flags))
                imsg_print(IMSG_INFO_NP, "mknod( %s, %o, 0x%lx ) from %s\n", -1, dest,
                           static_cast<unsigned>(st->st_mode),
                           static_cast<unsigned long>(st->st_rdev), path);
            // The full st_mode goes in, since its type bits tell mknod whether to make a character
            // or a block device.
            rc = mknod(dest, st->st_mode, st->st_rdev);
        }
        if (rc != 0) {
            report(flags, dest, errno);
            return FILEUTL_WALK_FAIL;
        }
    } else {
        return 0;  // sockets and the like are not copied
    }

    int rc = 0;
    // The owner is changed before the mode, because chown can clear the set-user-ID and
    // set-group-ID bits, which the chmod further down then puts back.
    if ((flags & FILEUTL_CP_OWNER) != 0 && chown(dest, st->st_uid, st->st_gid) != 0) {
        report(flags, dest, errno);
        rc = FILEUTL_WALK_PARTIAL;
    }
    // Directories wait for cp_post: creating entries in them afterwards would change their
    // modification time again.
    if ((flags & FILEUTL_CP_TIMES) != 0 && !src_dir && set_times(dest, *st) != 0) {
        report(flags, dest, errno);
        rc = FILEUTL_WALK_PARTIAL;
    }
    if ((flags & FILEUTL_CP_MODE) != 0 && !mode_deferred && chmod(dest, perm) != 0) {
        report(flags, dest, errno);
        rc = FILEUTL_WALK_PARTIAL;
    }
    return rc;
}

// Finishes a directory once its contents are in place: first the deferred mode, then the times.
int cp_post(void* user, const char* /*path*/, const char* /*root*/, const char* rel,
            const char* name, const struct stat* st, int kind, int /*depth*/) {
    auto& req = *static_cast<cp_req*>(user);
    // Objects that are no directories reach this node too, with the pre kind, and cp_pre has
    // already dealt with them.
    if (kind != FILEUTL_VISIT_POST) return 0;
    std::string dest;
    if (!dest_of(dest, req, rel, name)) {
        errno = ENAMETOOLONG;
        return FILEUTL_WALK_FAIL_STOP;
    }
    int rc = 0;
    // Directories are left in the reverse order of entering, so a waiting mode for this one must
    // be the last pushed. With "/d/a" and then "/d/a/b" waiting, b is popped first. No match means
    // the directory was made with its final mode or existed before.
    if (!req.pending_modes.empty() && req.pending_modes.back().first == dest) {
        mode_t m = req.pending_modes.back().second;
        req.pending_modes.pop_back();
        if (chmod(dest.c_str(), m) != 0) {
            report(req.flags, dest.c_str(), errno);
            rc = FILEUTL_WALK_PARTIAL;
        }
    }
    if ((req.flags & FILEUTL_CP_TIMES) != 0 && set_times(dest.c_str(), *st) != 0) {
        report(req.flags, dest.c_str(), errno);
        rc = FILEUTL_WALK_PARTIAL;
    }
    return rc;
}

// Removes one object through its parent's descriptor; path serves for messages only. The walk
// visits a directory after its contents, so it should be empty by then. Without FILEUTL_RECURSIVE,
// or after a failure inside, a directory that still has entries makes unlinkat fail, and that is
// reported.
int rm_node(void* user, int dirfd, const char* name, const char* path, const struct stat* st, int) {
    const int flags = *static_cast<int*>(user);
    if (verbose(flags)) imsg_print(IMSG_INFO_NP, "unlink( %s )\n", -1, path);
    if (unlinkat(dirfd, name, S_ISDIR(st->st_mode) ? AT_REMOVEDIR : 0) != 0) {
        report(flags, path, errno);
        return FILEUTL_WALK_FAIL;
    }
    return 0;
}

// ---- Walks relative to directory descriptors ----

struct at_ctx {
    int flags;
    fileutl_at_fn visit;
    void* user;
    bool stop = false;
};

bool fail_fast(const at_ctx& c, int r) {
    return (c.flags & FILEUTL_FAIL_FAST) != 0 && r == FILEUTL_WALK_FAIL;
}

// A failure of the walk itself (message 5 unless quiet).
int walk_failed(at_ctx& c, const char* path, int err) {
    report(c.flags, path, err);
    if (fail_fast(c, FILEUTL_WALK_FAIL)) c.stop = true;
    return FILEUTL_WALK_FAIL;
}

// fd is the open descriptor of a directory whose contents were walked, and -1 otherwise. It is
// valid only during the visit, as walk_object closes it right afterwards.
int visit_object(at_ctx& c, int dirfd, const char* name, const char* path, const struct stat& st,
                 int fd) {
    const int r = c.visit(c.user, dirfd, name, path, &st, fd);
    if (fail_fast(c, r)) c.stop = true;
    return r;
}

int walk_contents(at_ctx& c, DIR* d, const std::string& dirpath);

// One object named name in dirfd, examined as st.  With recurse, a
// directory is opened without following a link (unless follow says so),
// its contents are walked, and then it is visited with its own descriptor.
int walk_object(at_ctx& c, int dirfd, const char* name, const std::string& path, struct stat st,
                bool follow, bool recurse) {
    if (!S_ISDIR(st.st_mode) || !recurse) return visit_object(c, dirfd, name, path.c_str(), st, -1);
    const int fd =
        openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const int e = errno;
        // Swapped for a link or a file since it was examined: it is what it
        // is now, and nothing it points to is touched.
        if ((e == ELOOP || e == ENOTDIR) && fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(st.st_mode))
            return visit_object(c, dirfd, name, path.c_str(), st, -1);
        // A directory that cannot be opened is reported but still visited: rm_node can remove an
        // empty directory that it has no right to read.
        int result = walk_failed(c, path.c_str(), e);
        if (!c.stop) result |= visit_object(c, dirfd, name, path.c_str(), st, -1);
        return result;
    }
    DIR* d = fdopendir(fd);
    // fstat replaces what was learnt by name with the data of the directory really opened, so the
    // visit describes the same object whose contents were walked.
    if (d == nullptr || fstat(fd, &st) != 0) {
        const int e = errno;
        if (d != nullptr) {
            // After a successful fdopendir the stream owns fd, and closedir closes it. Closing fd
            // directly is right only when there is no stream.
            closedir(d);
        } else {
            close(fd);
        }
        return walk_failed(c, path.c_str(), e);
    }
    int result = walk_contents(c, d, path);
    if (!c.stop) result |= visit_object(c, dirfd, name, path.c_str(), st, fd);
    closedir(d);
    return result;
}

// Everything in the directory read through d.
int walk_contents(at_ctx& c, DIR* d, const std::string& dirpath) {
    const int dfd = dirfd(d);
    const bool follow = (c.flags & FILEUTL_FOLLOW_LINKS) != 0;
    int result = 0;
    std::string path;
    for (;;) {
        // Needed in every pass, because the visits and deeper levels in between may leave errno
        // set, and the end of the directory would then look like a read error.
        errno = 0;
        struct dirent* de = readdir(d);
        if (de == nullptr) {
            if (errno != 0) {
                report(c.flags, dirpath.c_str(), errno);
                result |= FILEUTL_WALK_FAIL;
            }
            break;
        }
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        struct stat st {};
        if (!join(path, dirpath.c_str(), de->d_name)) {
            result |= walk_failed(c, path.c_str(), ENAMETOOLONG);
        } else if (fstatat(dfd, de->d_name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            result |= walk_failed(c, path.c_str(), errno);
        } else {
            result |= walk_object(c, dfd, de->d_name, path, st, follow, true);
        }
        if (c.stop) break;
    }
    return result;
}

}  // namespace

// Splits path and opens the directory that holds its last part. "a/b//" gives "a" and leaf "b",
// "/x" gives "/" and "x", and a plain "x" gives AT_FDCWD and "x". For "/" or "a/.." the whole path
// becomes the leaf. The caller closes the result unless it is AT_FDCWD.
int fileutl_open_parent(const char* path, std::string* leaf) {
    std::string root(path);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::size_t slash = root.rfind('/');
    const std::string parent =
        slash == std::string::npos ? "." : root.substr(0, slash == 0 ? 1 : slash);
    *leaf = slash == std::string::npos ? root : root.substr(slash + 1);
    if (leaf->empty() || *leaf == "." || *leaf == "..") {
        *leaf = root;  // nothing to split off: the name is taken whole
        return AT_FDCWD;
    }
    if (slash == std::string::npos) return AT_FDCWD;
    return open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int fileutl_walk_tree_at(const char* path, int flags, fileutl_at_fn visit, void* user) {
    ks_detail::hold h(&fileutl_crit);
    if (std::strlen(path) >= PATH_BLOCK - 1) {
        report(flags, path, ENAMETOOLONG);
        return FILEUTL_WALK_FAIL;
    }
    // The root is the one name resolved as given: its parent is opened
    // once, and the root examined, opened and visited relative to it.
    std::string leaf;
    const int pfd = fileutl_open_parent(path, &leaf);
    // AT_FDCWD is negative as well, so the test has to be for exactly -1.
    if (pfd == -1) {
        report(flags, path, errno);
        return FILEUTL_WALK_FAIL;
    }
    at_ctx c{flags, visit, user};
    const bool follow_root = (flags & (FILEUTL_FOLLOW_ROOT | FILEUTL_FOLLOW_LINKS)) != 0;
    int result;
    struct stat st {};
    if (fstatat(pfd, leaf.c_str(), &st, follow_root ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        report(flags, path, errno);
        result = FILEUTL_WALK_FAIL;
    } else {
        // Without FILEUTL_RECURSIVE a directory root is visited unopened, with fd -1.
        result = walk_object(c, pfd, leaf.c_str(), path, st, follow_root,
                             (flags & FILEUTL_RECURSIVE) != 0);
    }
    if (pfd != AT_FDCWD) close(pfd);
    return result;
}

int fileutl_cp(const char* src, const char* dst, int flags) {
    // Compared as text, before anything is touched: in replace mode cp_pre would otherwise remove
    // the source as the old destination.
    if (std::strcmp(src, dst) == 0) {
        report(flags, dst, EEXIST);
        return FILEUTL_WALK_FAIL;
    }
    cp_req req{dst, flags, {}};
    // The post node is built first because the pre node, which heads the list, links to it. Both
    // share req, and all of it lives on this stack frame until the walk returns.
    fileutl_walk_node post{nullptr, FILEUTL_NODE_POST, cp_post, &req};
    fileutl_walk_node pre{&post, FILEUTL_NODE_PRE, cp_pre, &req};
    return fileutl_walk_tree(src, &pre, flags);
}

int fileutl_rm(const char* path, int flags) {
    // The visitor's user pointer is not const, so it gets a local copy of the flags.
    int f = flags;
    return fileutl_walk_tree_at(path, flags, rm_node, &f);
}

// ================================================================ mkpath

namespace {

bool split_dir(const char* path, std::string& dir) {
    char d[FILEUTL_PNAME_MAX];
    char leaf[FILEUTL_PNAME_MAX];
    if (fileutl_strip_leaf(path, sizeof d, d, sizeof leaf, leaf) != 0) return false;
    dir = d[0] != '\0' ? d : ".";
    return true;
}

// mkdir that counts a directory made meanwhile by someone else as made.
int make_dir(const char* path, mode_t mode, bool existing_ok) {
    if (mkdir(path, mode) == 0) return 0;
    int e = errno;
    struct stat st {};
    if (existing_ok && e == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    errno = e;
    return 1;
}

// Makes the missing directories above path and then, if leaf is set, path itself. Each call
// handles two levels and recurses for the rest. For "/a/b/c" with only "/" present, the inner call
// makes "/a", then this one makes "/a/b" and "/a/b/c".
int mkpath(const char* path, mode_t mode, bool leaf, bool leaf_existing_ok) {
    std::string dir;
    if (!split_dir(path, dir)) return 1;
    if (!fileutl_exists(dir.c_str(), 1)) {
        // The root has nothing above it, so the climb ends here with an error instead of recursing
        // on.
        if (dir == "/") {
            errno = ENOENT;
            return 1;
        }
        std::string parent;
        if (!split_dir(dir.c_str(), parent)) return 1;
        if (!fileutl_exists(parent.c_str(), 1)) {
            if (parent == "/") {
                errno = ENOENT;
                return 1;
            }
            if (mkpath(parent.c_str(), mode, true, true) != 0) return 1;
        }
        if (make_dir(dir.c_str(), mode, true) != 0) return 1;
    }
    if (leaf && make_dir(path, mode, leaf_existing_ok) != 0) return 1;
    return 0;
}

}  // namespace

int fileutl_mkpath(const char* path, mode_t mode, int leaf) {
    // The last argument makes an existing leaf an error (EEXIST), while directories above it may
    // exist already.
    return mkpath(path, mode, leaf != 0, false);
}

// ================================================================ locks, lines, sizes

namespace {

// Returns 0 or the errno value itself, not -1. F_SETLK does not wait: a range locked by another
// process fails at once with EACCES or EAGAIN. A length of 0 reaches to the end of the file,
// however far it grows.
int range_lock(int fd, short type, std::int64_t start, std::int64_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(length);
    return fcntl(fd, F_SETLK, &fl) == 0 ? 0 : errno;
}

// Bytes the stream holds already read from its descriptor.
bool has_buffered_input(std::FILE* fp) {
#if defined(__GLIBC__)
    return fp->_IO_read_ptr < fp->_IO_read_end;
#else
    (void)fp;
    return false;
#endif
}

}  // namespace

int fileutl_lockfd(int fd, std::int64_t start, std::int64_t length) {
    return range_lock(fd, F_WRLCK, start, length);
}

int fileutl_unlockfd(int fd, std::int64_t start, std::int64_t length) {
    return range_lock(fd, F_UNLCK, start, length);
}

// Opens path with the kernel keeping the whole lookup under dirfd. Returns the descriptor, or -1
// with errno set; an absolute path, or one that climbs out through "..", fails.
int fileutl_open_beneath(int dirfd, const char* path, std::uint64_t flags, mode_t mode,
                         std::uint64_t resolve) {
    struct open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    // The caller can add restrictions, but these two are set whatever it passes.
    how.resolve = resolve | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    for (int i = 0; i < FILEUTL_BENEATH_TRIES; ++i) {
        fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        // The kernel answers EAGAIN when a rename or mount elsewhere during the lookup keeps it
        // from being sure that ".." stayed inside. Trying again usually helps, and the count keeps
        // a busy system from holding the caller here forever.
        if (fd >= 0 || errno != EAGAIN) break;
    }
    return static_cast<int>(fd);
}

// Returns 0 for a line, for the end of input (*eof set) and for a timeout (*timed_out set), and 1
// for an error. A null timeout waits without limit.
int fileutl_fgets_or_timeout(std::FILE* fp, const struct timeval* timeout, std::size_t size,
                             char* buf, int* eof, int* timed_out) {
    if (size > 0) buf[0] = '\0';
    *eof = 0;
    *timed_out = 0;
    const int fd = fileno(fp);
    if (fd < 0) return 1;
    // A set big enough for any descriptor.
    constexpr std::size_t word_bits = 8 * sizeof(fd_mask);
    // A plain fd_set ends at descriptor 1023. With 64-bit words, descriptor 1030 needs 1030 / 64 +
    // 1 = 17 words and uses bit 6 of the last one.
    std::vector<fd_mask> set(static_cast<std::size_t>(fd) / word_bits + 1);
    int interrupted = 0;
    for (;;) {
        // A line may already wait in the stream's buffer, where select
        // cannot see it.
        if (!has_buffered_input(fp)) {
            // select overwrites the set, and on Linux the timeout too, so both are filled in anew
            // for each pass. After an interruption the wait starts again with the full timeout.
            std::fill(set.begin(), set.end(), 0);
            set[static_cast<std::size_t>(fd) / word_bits] |=
                fd_mask{1} << (static_cast<std::size_t>(fd) % word_bits);
            struct timeval tv {};
            struct timeval* tvp = nullptr;
            if (timeout != nullptr) {
                tv = *timeout;
                tvp = &tv;
            }
            auto* fds = reinterpret_cast<fd_set*>(set.data());
            int n;
            if (pfm_tls_get()->pfm_inh_count == 0) {
                pfm_inhibit();
                n = pfm_select_inhibited(fd + 1, fds, nullptr, nullptr, tvp);
                // pfm_enable may change errno, and the test for EINTR below needs the value select
                // left.
                int e = errno;
                pfm_enable();
                errno = e;
            } else {
                n = select(fd + 1, fds, nullptr, nullptr, tvp);
            }
            if (n == 0) {
                *timed_out = 1;
                return 0;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                return 1;
            }
            if ((set[static_cast<std::size_t>(fd) / word_bits] &
                 (fd_mask{1} << (static_cast<std::size_t>(fd) % word_bits))) == 0) {
                imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_UNEXPECTED);
                return 1;
            }
        }
        if (std::fgets(buf, static_cast<int>(size), fp) != nullptr) return 0;
        if (std::ferror(fp)) {
            // An interrupted read is tried again up to 99 times; the hundredth interruption is
            // returned as an error. The stream's error mark has to be cleared first, or it would
            // still be set when ferror is next asked.
            if (errno == EINTR && ++interrupted < 100) {
                std::clearerr(fp);
                continue;
            }
            return 1;
        }
        *eof = 1;
        return 0;
    }
}

// A size of 2147483647 passes and 2147483648 gives 1. A null or empty path drops the message but
// not the result.
int fileutl_chk_large_file_overflow(std::int64_t size, const char* path) {
    if (size <= 2147483647) return 0;
    if (path != nullptr && path[0] != '\0')
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_LARGER_THAN_2GB, path);
    return 1;
}

// Turns the -1 of rename into 1 and leaves errno for the caller. An existing file at new_path is
// replaced in one step, and a move to another file system fails with EXDEV.
int fileutl_rename(const char* old_path, const char* new_path) {
    return rename(old_path, new_path) == 0 ? 0 : 1;
}

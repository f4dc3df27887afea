// Absolute path names found the way the file system sees them, and the
// current directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "text/fileutl_chars.h"
#include "text/fileutl_seam.h"
#include "ks/fileutl.h"
#include "ks/fileutl_mnt.h"
#include "ks/ks_msgs.h"
#include "ks/strutl.h"
#include "ks/testing.h"
#include "base/ks_hold.h"

// Finds a directory's absolute name by climbing through ".." and looking up each child in its
// parent, so the answer comes from the file system and not from the text given. The name is built
// from the end of the caller's buffer towards its front, and where the device changes the mount
// table may supply the whole rest of it. fileutl_abspn follows links first and then uses the same
// walk. The automount prefix is read under the mutex below, kept for later calls, and cut off the
// current directory by fileutl_getcwd_noauto.
zephthread_mutex fileutl_autoprefix_crit = ZEPHTHREAD_MUTEX_INITIALIZER;
char automount_prefix[1025];

namespace {

constexpr std::size_t WORK_MAX = 2048;  // the upward walk's ".." chain
constexpr std::size_t LINK_MAX = 1025;  // a path with links being followed
constexpr int MAX_LINKS = 20;

// Set only after automount_prefix is complete, so a caller that sees true may read the text
// without taking the mutex.
std::atomic<bool> prefix_loaded{false};
std::string prefix_file;  // test override; empty: the host configuration file

void report_op(const char* op, const char* path, int err) {
    imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OPERATION_PATH, op, path, imsg_strerror(err));
    // The message call may change errno, so it is put back last for callers that decide by it.
    errno = err;
}

// Inode numbers repeat from one device to another, so the device has to agree as well.
bool same_object(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool nfs_or_tesk(const char* type) {
    return std::strcmp(type, "tesk") == 0 || std::strcmp(type, "nfs") == 0 ||
           std::strcmp(type, "nfs3") == 0 || std::strcmp(type, "nfs4") == 0;
}

// The upward walk; at mount points the mount table is asked first (with
// lookup_mount_point) and the parent's entries are compared by status after.
int upward_walk(const char* dir, char* out, std::size_t size) {
    if (size == 0) {
        errno = ERANGE;
        return -1;
    }
    // pos is the index of the first used byte and starts on the terminator. With size 10 it starts
    // at 9, and prepending "c" puts "/c" at 7 and 8.
    out[size - 1] = '\0';
    int pos = static_cast<int>(size) - 1;
    std::string work = dir;
    if (work.size() >= WORK_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat child {};
    if (stat(work.c_str(), &child) != 0) {
        report_op("stat", work.c_str(), errno);
        return -1;
    }
    if (!S_ISDIR(child.st_mode)) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_NAME_ERROR, work.c_str(),
                   imsg_strerror(ENOTDIR));
        errno = ENOTDIR;
        return -1;
    }
    for (;;) {
        // Each round adds three bytes, so "." becomes "./.." and then "./../..". child holds the
        // status of the directory one level below work.
        work += "/..";
        if (work.size() >= WORK_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        struct stat parent {};
        if (stat(work.c_str(), &parent) != 0) {
            report_op("stat", work.c_str(), errno);
            return -1;
        }
        if (parent.st_dev == child.st_dev) {
            // Only the root is its own parent, so equal device and inode end the climb. If nothing
            // has been prepended yet, the starting directory was the root itself and the name is
            // just "/".
            if (parent.st_ino == child.st_ino) {
                if (out[pos] == '\0') {
                    pos = prepend(out, pos, "/");
                    if (pos < 0) return -1;
                }
                break;
            }
            // By inode number; where the directory's own listing does not
            // tell the inode the status does (a file system mounted over a
            // directory of the same device), so that is tried next.
            if (lookup_obj_by_readdir(work.c_str(), &child, out, &pos, 0) != 0) {
                // errno 0 means the listing ended without a match and without a failure; only then
                // is the slower comparison by status worth trying.
                if (errno != 0 || lookup_obj_by_readdir(work.c_str(), &child, out, &pos, 1) != 0)
                    return -1;
            }
        } else {
            // The lookup gets a copy, so pos moves only when a mount point was found.
            int p = pos;
            // A mount point's name is already absolute, so prepending it completes the path and
            // the climb stops.
            if (lookup_mount_point(&child, out, &p) == 0) {
                pos = p;
                break;
            }
            // At a mount point the parent's listing may give the inode of the covered directory,
            // so the entries are compared by status at once.
            if (lookup_obj_by_readdir(work.c_str(), &child, out, &pos, 1) != 0) return -1;
        }
        child = parent;
    }
    // Moves the text with its terminator to the front of the buffer. The two ranges may overlap,
    // hence memmove.
    std::memmove(out, out + pos, size - static_cast<std::size_t>(pos));
    return 0;
}

}  // namespace

// Puts component in front of the text that starts at pos and returns the new start, or -1 with
// ERANGE. A component that begins with "/" gets no extra separator, so "/usr" needs 4 bytes and
// "usr" needs 4 too.
int prepend(char* out, int pos, const char* component) {
    const int len = static_cast<int>(std::strlen(component));
    const int need = len + (component[0] == '/' ? 0 : 1);
    if (need > pos) {
        errno = ERANGE;
        return -1;
    }
    int p = strutl_prepend(out, pos, component);
    if (component[0] != '/') out[--p] = '/';
    return p;
}

// Looks for child among the entries of dir and prepends the name it finds. Mode 0 compares the
// inode numbers in the listing, and any other mode calls lstat on each entry. A return of -1 with
// errno 0 means "not there, and nothing failed", which upward_walk and fileutl_abspn both rely on
// to decide about another try.
int lookup_obj_by_readdir(const char* dir, const struct stat* child, char* out, int* pos,
                          int mode) {
    DIR* d = opendir(dir);
    if (d == nullptr) {
        report_op("fileutl_opendir", dir, errno);
        return -1;
    }
    struct closer {
        DIR* d;
        ~closer() { closedir(d); }
    } c{d};
    std::string failed_path;
    int failed_errno = 0;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be 0 before the loop and is cleared again after a failed lstat.
    errno = 0;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        bool match = false;
        if (mode == 0) {
            match = e->d_ino == child->st_ino;
        } else {
            std::string p = std::string(dir) + "/" + e->d_name;
            if (p.size() > FILEUTL_PNAME_MAX) {
                errno = ENAMETOOLONG;
                return -1;
            }
            // lstat keeps a symbolic link that points to the child from being taken for the child.
            struct stat sb {};
            if (lstat(p.c_str(), &sb) != 0) {
                // An entry that cannot be examined does not stop the search, since a later one may
                // match. The first failure is kept and reported only if none does.
                if (failed_path.empty()) {
                    failed_path = p;
                    failed_errno = errno;
                }
                errno = 0;
                continue;
            }
            match = same_object(sb, *child);
        }
        if (match) {
            int p = prepend(out, *pos, e->d_name);
            if (p < 0) return -1;
            *pos = p;
            return 0;
        }
    }
    if (errno != 0) {
        report_op("readdir", dir, errno);
        return -1;
    }
    if (!failed_path.empty()) {
        report_op("stat", failed_path.c_str(), failed_errno);
        return -1;
    }
    errno = 0;
    return -1;
}

// Searches the mount table for the NFS or tesk mount whose root is the directory st describes, and
// prepends its mount point. On failure errno holds the last error met, or EINVAL when there was
// none.
int lookup_mount_point(const struct stat* st, char* out, int* pos) {
    fileutl_mnt_handle* h = fileutl_setmntent();
    if (h == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int last_err = EINVAL;
    int rc = -1;
    while (const fileutl_mntent* e = fileutl_getmntent(h)) {
        if (!nfs_or_tesk(e->mnt_fstype)) continue;
        // Entries of another device are dropped before lstat is called on them. Without a known
        // device a tesk entry is dropped, while an NFS entry goes on to the comparison by status.
        if (e->mnt_dev == -1 ? std::strcmp(e->mnt_fstype, "tesk") == 0
                             : static_cast<dev_t>(e->mnt_dev) != st->st_dev)
            continue;
        struct stat mp {};
        if (lstat(e->mnt_mountp, &mp) != 0) {
            last_err = errno;
            continue;
        }
        if (!same_object(mp, *st)) continue;
        // The text already begins with the separator, so "/home" is complete as it stands and
        // prepending "/" would make it "//home".
        if (std::strcmp(e->mnt_mountp, "/") == 0 && out[*pos] == '/') {
            rc = 0;
            break;
        }
        int p = prepend(out, *pos, e->mnt_mountp);
        if (p < 0) {
            last_err = errno;
            break;
        }
        *pos = p;
        rc = 0;
        break;
    }
    fileutl_endmntent(h);
    // Set after the walk is closed, so that the cleanup cannot overwrite it.
    if (rc != 0) errno = last_err;
    return rc;
}

int dir_abspn(const char* dir, char* out, std::size_t size) {
    return upward_walk(dir, out, size);
}

// Each round either finishes or replaces work by what a link points to. A name that cannot be
// examined, a directory and any other file finish; the target of a link is looked at again from
// the top. A dangling link therefore succeeds, with the absolute name of its missing target.
int fileutl_abspn(const char* path, char* out, std::size_t size) {
    std::string work = path;
    if (work.size() >= LINK_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int links = 0;
    for (;;) {
        struct stat sb {};
        if (lstat(work.c_str(), &sb) != 0) {
            // Nothing by that name: the text itself, made absolute.
            if (work[0] != '/') {
                char cwd[FILEUTL_PNAME_MAX];
                if (fileutl_getcwd(cwd, sizeof cwd) != 0) return -1;
                std::string joined = cwd;
                if (joined.back() != '/') joined += '/';
                work = joined + work;
            }
            return fileutl_detail::put(out, size, work.data(), work.size()) == 0 ? 0 : -1;
        }
        if (S_ISDIR(sb.st_mode)) {
            if (dir_abspn(work.c_str(), out, size) == 0) return 0;
            // errno 0 means that some parent's listing did not show its child, as can happen when
            // a directory is renamed during the climb, so the walk is made once more from the
            // start.
            if (errno != 0) return -1;
            return dir_abspn(work.c_str(), out, size);
        }
        const std::size_t slash = work.rfind('/');
        std::string leaf = slash == std::string::npos ? work : work.substr(slash + 1);
        // "f" splits into "." and "f", "/f" into "/" and "f", and "a/f" into "a" and "f".
        std::string dirpart = slash == std::string::npos ? "."
                              : slash == 0               ? "/"
                                                         : work.substr(0, slash);
        const bool link = S_ISLNK(sb.st_mode);
        if (link) {
            // Twenty links are followed; the next one is taken for a loop.
            if (links >= MAX_LINKS) {
                errno = ELOOP;
                return -1;
            }
            char target[LINK_MAX];
            ssize_t n = readlink(work.c_str(), target, sizeof target);
            if (n < 0) {
                report_op("readlink", work.c_str(), errno);
                return -1;
            }
            // readlink cuts silently and adds no terminator, so a completely filled buffer counts
            // as too long. This also leaves room for the terminator below.
            if (static_cast<std::size_t>(n) >= sizeof target) {
                errno = ENAMETOOLONG;
                return -1;
            }
            target[n] = '\0';
            ++links;
            if (target[0] == '/') {
                work = target;
                continue;
            }
            // A relative target counts from the link's own directory: "/a/l" pointing to "../b"
            // becomes "/a/../b", and the next round resolves the "..".
            leaf = target;
        }
        char absdir[FILEUTL_PNAME_MAX];
        if (upward_walk(dirpart.c_str(), absdir, sizeof absdir) != 0) return -1;
        std::string next = absdir;
        if (next != "/") next += '/';
        next += leaf;
        if (next.size() >= LINK_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        work = next;
        // The directory part came from the walk and the leaf is no link, so the name is final.
        if (!link) return fileutl_detail::put(out, size, work.data(), work.size()) == 0 ? 0 : -1;
    }
}

int fileutl_getcwd(char* buf, std::size_t size) {
    if (getcwd(buf, size) != nullptr) return 0;
    return dir_abspn(".", buf, size);
}

// The flag is tested again under the mutex, because another thread may have loaded the prefix
// while this one waited.
const char* fileutl_load_automount_prefix() {
    if (prefix_loaded.load()) return automount_prefix;
    ks_detail::hold h(&fileutl_autoprefix_crit);
    if (prefix_loaded.load()) return automount_prefix;
    char path[FILEUTL_PNAME_MAX];
    const char* file = !prefix_file.empty()
                           ? prefix_file.c_str()
                           : fileutl_seam::host_config_file(path, sizeof path, "automount_prefix");
    std::FILE* fp = file != nullptr ? std::fopen(file, "r") : nullptr;
    if (fp == nullptr) {
        // The default applies only when no file can be opened. An empty file gives an empty
        // prefix, and fileutl_getcwd_noauto then strips nothing.
        std::strcpy(automount_prefix, "/tmp_mnt");
    } else {
        automount_prefix[0] = '\0';
        if (std::fgets(automount_prefix, sizeof automount_prefix, fp) == nullptr)
            automount_prefix[0] = '\0';
        automount_prefix[std::strcspn(automount_prefix, "\n")] = '\0';
        std::fclose(fp);
    }
    prefix_loaded.store(true);
    return automount_prefix;
}

void fileutl_autoprefix_reset_for_test(const char* file) {
    ks_detail::hold h(&fileutl_autoprefix_crit);
    prefix_file = file != nullptr ? file : "";
    prefix_loaded.store(false);
}

int fileutl_getcwd_noauto(char* buf, std::size_t size) {
    if (dir_abspn(".", buf, size) != 0) return -1;
    const char* prefix = fileutl_load_automount_prefix();
    const std::size_t n = std::strlen(prefix);
    // The byte after the prefix must end a component. With "/tmp_mnt", "/tmp_mnt/home/u" becomes
    // "/home/u" while "/tmp_mnt2/u" stays.
    if (n > 0 && std::strncmp(buf, prefix, n) == 0 && (buf[n] == '/' || buf[n] == '\0')) {
        if (buf[n] == '\0') {
            // The prefix directory itself.
            std::strcpy(buf, "/");
        } else {
            std::memmove(buf, buf + n, std::strlen(buf + n) + 1);
        }
    }
    return 0;
}

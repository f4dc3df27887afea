// The pool walk, the scrub policy, the cleartext and source kinds, the
// alert command and the pool statistics.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "ks/imsg.h"
#include "ks/progress.h"
#include "scrub/scrub.h"
#include "tbs/status.h"

// Scrubs one pool at a time: scrub_pool_run opens the pool directory, walks it into a list of
// files, calls the setup of the pool's kind, and lets the policy remove files from the least
// recently read onwards. The scrub_ops tables tell the policy which files a kind gives up and how.
// The steps share the scrub_pool, whose dir_fd must be open from the walk to the last removal,
// because files are reached from it by relative name. Each file is compared with what the walk saw
// before it is removed. The settings defined here apply to the whole run, and first_nonfatal in
// them collects trouble that does not stop a pool.
scrub_settings scrub_set;

// An override other than 0 replaces the clock for the age limits and the times in messages. The
// timings in the statistics come from now_tv and are not affected.
long scrub_now() {
    return scrub_set.now_override != 0 ? scrub_set.now_override : static_cast<long>(std::time(nullptr));
}

// Keeps only the first status; later ones are dropped. run turns a value other than 0 into exit
// status 2 when nothing worse happened.
void scrub_nonfatal(tbs_status_t st) {
    if (scrub_set.first_nonfatal == 0) scrub_set.first_nonfatal = st;
}

namespace {

// O_NOFOLLOW makes the open fail if the last component is a symbolic link, and O_CLOEXEC keeps the
// descriptor out of the alert command.
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

scrub_timeval now_tv() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return {static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec)};
}

// The time from a to b, with b the later one. Microseconds below zero borrow a second: from {10,
// 900000} to {12, 100000} gives 2 and -800000 at first, then {1, 200000}.
scrub_timeval diff(const scrub_timeval& a, const scrub_timeval& b) {
    long s = b.sec - a.sec, u = b.usec - a.usec;
    if (u < 0) u += 1000000, --s;
    return {s, u};
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The same file, unchanged but for its access time: a file put in the
// place of another (which may get the freed inode) has a change time of
// its own.
bool same_seen(const struct stat& a, const struct stat& b) {
    // Reading a file changes its access time but not its change time, so a file that was merely
    // read still matches. Writing it, renaming it or changing its mode sets the change time, and
    // the file then counts as a different one.
    return S_ISREG(a.st_mode) && same_file(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A descriptor that closes itself.
struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice, and the second close could hit one opened
    // since under that number.
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
};

// The directory holding rel beneath the pool directory, each component
// opened without following a link: its descriptor (or -1, errno set) and
// the leaf name.
int open_parent(const scrub_pool* pool, const std::string& rel, std::string* leaf) {
    // Works on a duplicate so that the loop can close each descriptor as it moves down without
    // ever closing the pool's own dir_fd. For "a/b/f" it opens "a", then "b" from there, and
    // leaves "f" as the leaf.
    int fd = ::dup(pool->dir_fd);
    if (fd < 0) return -1;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', from);
        if (slash == std::string::npos) break;
        const std::string part = rel.substr(from, slash - from);
        from = slash + 1;
        // Names built by the walk have no such components. Refusing them here keeps the descent
        // beneath the pool directory whatever name is passed in.
        if (part.empty() || part == "." || part == "..") {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        const int next = ::openat(fd, part.c_str(), DIR_FLAGS);
        // Saved before the close, which may change errno; callers report the value this function
        // leaves there.
        const int err = errno;
        ::close(fd);
        if (next < 0) {
            errno = err;
            return -1;
        }
        fd = next;
    }
    *leaf = rel.substr(from);
    return fd;
}

std::string full(const scrub_pool* pool, const std::string& rel) {
    return rel.empty() ? pool->pname : pool->pname + "/" + rel;
}

// Keeps what stat showed while the directory was read, so that walk_dir can tell later whether the
// name still leads to the same directory.
struct subdir {
    std::string name;
    struct stat st;
};

// Reads one directory completely, adding its regular files to the pool, and goes into the
// subdirectories only after closing the stream. A subdirectory found empty is removed by the level
// above it, so the pool directory itself stays. Any error but a failed removal ends the walk of
// the pool. The caller keeps ownership of fd.
tbs_status_t walk_dir(scrub_pool* pool, int fd, const std::string& rel, int depth, bool* empty) {
    *empty = true;
    // rel is "" for the pool directory, else "sub/dir/".
    const std::string here = full(pool, rel.empty() ? rel : rel.substr(0, rel.size() - 1));
    // Each level holds a descriptor and a frame: a tree made deeper than
    // any pool's ends its pool's walk, not the run.
    if (depth > SCRUB_WALK_DEPTH_MAX) {
        scrub_msg(IMSG_ERROR, SCRUB_MSG_POOL_DIR, here.c_str(), imsg_strerror(ENAMETOOLONG));
        return TBS_ST_ERROR;
    }
    // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
    // fd stays usable for the calls below. The two share one read position: fd must be freshly
    // opened, or the listing would start where an earlier one stopped.
    const int own = ::dup(fd);
    DIR* d = own >= 0 ? ::fdopendir(own) : nullptr;
    if (d == nullptr) {
        if (own >= 0) ::close(own);
        scrub_msg(IMSG_ERROR, SCRUB_MSG_OPENDIR, here.c_str(), imsg_strerror(errno));
        return TBS_ST_ERROR;
    }
    std::vector<subdir> subs;
    tbs_status_t st = TBS_STATUS_OK;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                scrub_msg(IMSG_ERROR, SCRUB_MSG_READDIR, here.c_str(), imsg_strerror(errno));
                st = TBS_ST_ERROR;
            }
            break;
        }
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        *empty = false;
        // Names that begin with a dot are neither listed nor counted in cur_kb, but they were
        // noted above, so a directory that holds only such names is not removed.
        if (name[0] == '.') continue;
        struct stat sb{};
        if (::fstatat(fd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
            scrub_msg(IMSG_ERROR, SCRUB_MSG_STAT, here.c_str(), name, imsg_strerror(errno));
            st = TBS_ST_ERROR;
            break;
        }
        if (S_ISREG(sb.st_mode)) {
            // The pool_id file is never listed, so the scrub cannot remove it and its size is not
            // counted.
            if (std::strcmp(name, "pool_id") == 0) continue;
            // The stat taken here is the reference for the rest of the run: the policy sorts by
            // its access time, and same_seen compares its change time before a removal.
            pool->files.push_back({rel + name, sb, nullptr});
            pool->cur_kb += scrub_kb(sb.st_size);
            if (pool->files.size() % 1024 == 0)
                ks_progress_show("%s: %zu files walked", pool->name.c_str(), pool->files.size());
        } else if (S_ISDIR(sb.st_mode) && std::strcmp(name, "lost+found") != 0) {
            subs.push_back({name, sb});
        }
    }
    ::closedir(d);
    if (st != TBS_STATUS_OK) return st;
    for (const subdir& s : subs) {
        const std::string sub_rel = rel + s.name;
        const int sfd = ::openat(fd, s.name.c_str(), DIR_FLAGS);
        struct stat now{};
        if (sfd < 0 || ::fstat(sfd, &now) != 0 || !same_file(now, s.st)) {
            // Gone, or no longer the directory seen: a link or another
            // directory put in its place is not walked.
            const int err = sfd < 0 ? errno : ESTALE;
            if (sfd >= 0) ::close(sfd);
            scrub_msg(IMSG_ERROR, SCRUB_MSG_POOL_DIR, full(pool, sub_rel).c_str(),
                      imsg_strerror(err));
            return TBS_ST_ERROR;
        }
        bool sub_empty = false;
        {
            // The guard closes sfd at the end of this block, on the error return as well, so the
            // directory is no longer held open when it is removed below.
            fd_guard g(sfd);
            if ((st = walk_dir(pool, sfd, sub_rel + "/", depth + 1, &sub_empty)) != TBS_STATUS_OK) return st;
        }
        // Emptiness is judged from the names read. A directory whose only entry was an empty
        // subdirectory, removed in this same walk, still counts as not empty and goes in a later
        // run.
        if (!sub_empty) continue;
        // The name is examined again because it may have been given to something else during the
        // walk; only the directory that was walked is removed. If it has been filled meanwhile,
        // unlinkat refuses it, and this ends in a warning, not in failure of the pool.
        struct stat again{};
        int err = 0;
        if (::fstatat(fd, s.name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0)
            err = errno;
        else if (!S_ISDIR(again.st_mode) || !same_file(again, s.st))
            err = ESTALE;
        else if (::unlinkat(fd, s.name.c_str(), AT_REMOVEDIR) != 0)
            err = errno;
        if (err != 0) {
            scrub_msg(IMSG_WARNING, SCRUB_MSG_RMDIR, full(pool, sub_rel).c_str(),
                      imsg_strerror(err));
            scrub_nonfatal(TBS_ST_ERROR);
        } else {
            ++pool->subdir_dels;
        }
    }
    return TBS_STATUS_OK;
}

// The comparison is strict and in whole seconds, so a file last read exactly at the cutoff is
// still old enough to go.
bool atime_after(const struct stat& st, long cutoff) {
    return st.st_atim.tv_sec > cutoff;
}

tbs_status_t source_setup(scrub_pool*) {
    return TBS_STATUS_OK;
}
// Turns down every file, so the policy never gets as far as source_scrub. A source pool is still
// walked and measured, loses its empty subdirectories, and can give the size warnings and the
// alert.
bool source_ok(scrub_pool*, scrub_file*) {
    return false;
}
tbs_status_t source_scrub(scrub_pool*, scrub_file*) {
    return TBS_ST_ERROR;
}
tbs_status_t nothing(scrub_pool*) {
    return TBS_STATUS_OK;
}

tbs_status_t cltxt_setup(scrub_pool* pool) {
    struct stat sb{};
    if (::fstat(pool->dir_fd, &sb) != 0) {
        scrub_msg(IMSG_ERROR, SCRUB_MSG_POOL_DIR, pool->pname.c_str(), imsg_strerror(errno));
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}
bool cltxt_ok(scrub_pool*, scrub_file*) {
    return true;
}
// The message names the cause from errno, while the caller gets only the general status and adds
// its own warning. The file was already compared by the policy, and scrub_remove_seen compares it
// once more directly before the removal.
tbs_status_t cltxt_scrub(scrub_pool* pool, scrub_file* file) {
    const int err = scrub_remove_seen(pool, file);
    if (err == 0) return TBS_STATUS_OK;
    scrub_msg(IMSG_WARNING, SCRUB_MSG_REMOVE_FILE, file->rel.c_str(), imsg_strerror(err));
    return TBS_ST_ERROR;
}

// The qib's owner: the ids its identity markers name (the set-uid
// marker's owner, the set-gid marker's group; each a regular file of one
// link, read in .identity opened without following a link, the uid
// marker owned as .identity is), else the owner of its storage directory.
// Without a qib, the pool directory's owner.
bool qib_owner(const scrub_pool* pool, uid_t* uid, gid_t* gid) {
    const std::string top = pool->qib != nullptr ? pool->qib->pname : pool->pname;
    const int id = ::open((top + "/.identity").c_str(), DIR_FLAGS);
    if (id >= 0) {
        fd_guard g(id);
        struct stat d{}, u{}, gr{};
        const auto marker = [&](const char* name, struct stat* st) {
            return ::fstatat(id, name, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode) &&
                   st->st_nlink == 1;
        };
        if (::fstat(id, &d) == 0 && marker("uid", &u) && marker("gid", &gr) &&
            u.st_uid == d.st_uid) {
            *uid = u.st_uid;
            *gid = gr.st_gid;
            return true;
        }
    }
    // Reached if .identity cannot be opened or if a single marker fails its test; the ids are then
    // both taken from the directory, never one from a marker and one from here. Unlike the marker
    // tests, stat follows links.
    struct stat sb{};
    if (::stat(top.c_str(), &sb) != 0) return false;
    *uid = sb.st_uid;
    *gid = sb.st_gid;
    return true;
}

const scrub_ops source_ops = {source_setup, source_ok, source_scrub, nothing};
const scrub_ops cltxt_ops = {cltxt_setup, cltxt_ok, cltxt_scrub, nothing};

}  // namespace

// The null for other kinds is part of the contract: list_pools relies on it to leave out pools it
// cannot scrub.
const scrub_ops* scrub_kind_ops(int kind) {
    switch (kind) {
    case SCRUB_KIND_SOURCE: return &source_ops;
    case SCRUB_KIND_DO: return &scrub_do_ops;
    case SCRUB_KIND_CLTXT: return &cltxt_ops;
    default: return nullptr;
    }
}

tbs_status_t scrub_open_pool(scrub_pool* pool) {
    // Closing first lets a pool be opened again without leaking a descriptor. It requires dir_fd
    // to be either -1 or a descriptor the pool owns.
    scrub_close_pool(pool);
    pool->dir_fd = ::open(pool->pname.c_str(), DIR_FLAGS);
    if (pool->dir_fd < 0) {
        scrub_msg(IMSG_ERROR, SCRUB_MSG_POOL_DIR, pool->pname.c_str(), imsg_strerror(errno));
        return TBS_ST_ERROR;
    }
    // The qib's owner chooses where its pools lie (a pool may be mapped
    // anywhere): a privileged scrubber takes only a directory that owner
    // owns, so that no pool can name another user's tree.
    if (::geteuid() == 0) {
        uid_t uid = 0;
        gid_t gid = 0;
        struct stat sb{};
        int err = 0;
        if (!qib_owner(pool, &uid, &gid))
            err = errno != 0 ? errno : EPERM;
        else if (::fstat(pool->dir_fd, &sb) != 0)
            err = errno;
        else if (uid != 0 && sb.st_uid != uid)
            err = EPERM;
        if (err != 0) {
            scrub_msg(IMSG_ERROR, SCRUB_MSG_POOL_DIR, pool->pname.c_str(), imsg_strerror(err));
            scrub_close_pool(pool);
            return TBS_ST_ERROR;
        }
    }
    return TBS_STATUS_OK;
}

void scrub_close_pool(scrub_pool* pool) {
    if (pool->dir_fd >= 0) ::close(pool->dir_fd);
    // Setting -1 makes a second call harmless; scrub_open_pool may already have closed the pool
    // before scrub_pool_run does so.
    pool->dir_fd = -1;
}

// Needs a successful scrub_open_pool just before it. The results of an earlier walk are dropped
// first, so pointers into pool->files do not outlive a new walk. After an error the list and the
// size cover only the part that was read.
tbs_status_t scrub_walk(scrub_pool* pool) {
    pool->files.clear();
    pool->files.reserve(SCRUB_FILES_FIRST);
    pool->cur_kb = 0;
    pool->subdir_dels = 0;
    bool empty = false;
    const tbs_status_t st = walk_dir(pool, pool->dir_fd, "", 0, &empty);
    ks_progress_clear();
    return st;
}

// Returns 0 or an errno value, not a tbs_status_t. A link as the last component is described
// itself and not followed.
int scrub_restat(const scrub_pool* pool, const std::string& rel, struct stat* st) {
    std::string leaf;
    const int fd = open_parent(pool, rel, &leaf);
    if (fd < 0) return errno;
    fd_guard g(fd);
    return ::fstatat(fd, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Finds the parent directory again, then does the comparison and the removal through the same
// descriptor, so a parent renamed in between does not lead elsewhere. A file changed since
// file->st was taken gives ESTALE and stays.
int scrub_remove_seen(const scrub_pool* pool, const scrub_file* file) {
    std::string leaf;
    const int fd = open_parent(pool, file->rel, &leaf);
    if (fd < 0) return errno;
    fd_guard g(fd);
    struct stat now{};
    if (::fstatat(fd, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!same_seen(now, file->st)) return ESTALE;
    return ::unlinkat(fd, leaf.c_str(), 0) == 0 ? 0 : errno;
}

// Chooses a cutoff time, then removes files, oldest access first, until the pool is down to
// reclaim_kb or the next file is too recent. Trouble with one file is noted as nonfatal and the
// loop goes on, so the function returns TBS_STATUS_OK even if files could not be removed.
tbs_status_t scrub_policy_mgr(scrub_pool* pool) {
    long cutoff;
    if (scrub_set.everything) {
        cutoff = scrub_now() - SCRUB_EVERYTHING_AGE;
    } else if (pool->max_kb != 0 && pool->cur_kb <= static_cast<std::uint64_t>(pool->max_kb)) {
        imsg_print_shared(IMSG_INFO, "scrubber", &_scrub_scrubber_msg_table, SCRUB_MSG_UNDER_SIZE,
                          pool->name.c_str());
        return TBS_STATUS_OK;
    } else {
        // With age_hours 24 and a present time of 1000000 the cutoff is 1000000 - 86400 = 913600:
        // a file last read at 913600 may go, one read at 913601 stays.
        cutoff = scrub_now() - static_cast<long>(pool->age_hours) * 3600;
    }
    // Sorts pointers, so the file records keep their places. They stay valid because pool->files
    // does not grow once the walk is over.
    std::vector<scrub_file*> order;
    order.reserve(pool->files.size());
    for (scrub_file& f : pool->files) order.push_back(&f);
    std::stable_sort(order.begin(), order.end(), [](const scrub_file* a, const scrub_file* b) {
        if (a->st.st_atim.tv_sec != b->st.st_atim.tv_sec)
            return a->st.st_atim.tv_sec < b->st.st_atim.tv_sec;
        // Access times are compared in microseconds. Files equal at that resolution keep the order
        // of the walk, thanks to the stable sort.
        return a->st.st_atim.tv_nsec / 1000 < b->st.st_atim.tv_nsec / 1000;
    });
    std::size_t done = 0;
    for (scrub_file* f : order) {
        if (!(scrub_set.everything || pool->max_kb == 0 ||
              pool->cur_kb > static_cast<std::uint64_t>(pool->reclaim_kb)))
            break;
        // The files are in order of access time, so once one is too recent all those after it are
        // too, and the loop can end instead of skipping.
        if (atime_after(f->st, cutoff)) break;
        if (++done % 256 == 0)
            ks_progress_show("%s: %zu of %zu files looked at, %d removed", pool->name.c_str(), done,
                             order.size(), pool->deleted_files);
        struct stat now{};
        if (const int err = scrub_restat(pool, f->rel, &now); err != 0) {
            scrub_msg(IMSG_WARNING, SCRUB_MSG_STAT, pool->pname.c_str(), f->rel.c_str(),
                      imsg_strerror(err));
            // A file that has vanished is what the scrub wanted anyway, so it gets a warning but
            // does not affect the exit status.
            if (err != ENOENT) scrub_nonfatal(TBS_ST_ERROR);
            continue;
        }
        // Another file under the name now: not the one weighed.
        if (!same_seen(now, f->st)) continue;
        // The order rests on the access time from the walk. A file read since then is in use again
        // and is kept, though the loop goes on, because the next ones may still be old.
        if (atime_after(now, cutoff)) continue;
        // Gives the kind's functions the fresh record, against which scrub_remove_seen makes its
        // own comparison.
        f->st = now;
        if (!pool->ops->ok_to_scrub(pool, f)) continue;
        const tbs_status_t st = pool->ops->scrub(pool, f);
        if (st != TBS_STATUS_OK) {
            scrub_msg(IMSG_WARNING, SCRUB_MSG_SCRUB_FILE, f->rel.c_str(), pool->name.c_str(),
                      tbs_strerror(st));
            scrub_nonfatal(st);
            continue;
        }
        const std::uint64_t kb = scrub_kb(now.st_size);
        ++pool->deleted_files;
        pool->deleted_kb += kb;
        // Stops at 0, since the unsigned count would otherwise wrap to a huge size and keep the
        // loop removing files. The same rounding by scrub_kb as in the walk keeps the sums
        // consistent.
        pool->cur_kb = pool->cur_kb > kb ? pool->cur_kb - kb : 0;
    }
    ks_progress_clear();
    // With max_kb 1000 and reclaim_kb 800, a pool left at 1050 gets the first warning and its
    // alert, one left at 900 only the second warning, and one at 800 neither. Both warnings count
    // as nonfatal.
    if (pool->max_kb != 0 && pool->cur_kb > static_cast<std::uint64_t>(pool->reclaim_kb)) {
        if (pool->cur_kb > static_cast<std::uint64_t>(pool->max_kb)) {
            scrub_msg(IMSG_WARNING, SCRUB_MSG_ABOVE_MAX, pool->name.c_str(),
                      static_cast<unsigned long long>(pool->cur_kb), pool->max_kb);
            if (!pool->alert.empty()) scrub_run_alert(pool);
        } else {
            scrub_msg(IMSG_WARNING, SCRUB_MSG_ABOVE_RECLAIM, pool->name.c_str(),
                      static_cast<unsigned long long>(pool->cur_kb), pool->reclaim_kb);
        }
        scrub_nonfatal(TBS_ST_ERROR);
    }
    return TBS_STATUS_OK;
}

void scrub_run_alert(const scrub_pool* pool) {
    // The command is the qib administrators': it runs with the rights of
    // the qib's owner, never with the scrubber's own.
    uid_t uid = 0;
    gid_t gid = 0;
    if (!qib_owner(pool, &uid, &gid)) return;
    // Buffered output is written before the fork, so the child does not hold a second copy of it.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
        // The order matters: the groups and the gid are set while the process still has the right
        // to do so, and setuid comes last because it gives that right up. If any step fails or the
        // ids are not the expected ones, the child exits before the command is started. No change
        // is needed if the process already runs as the owner without root rights.
        if (::geteuid() == 0 || ::getuid() != uid) {
            const passwd* pw = ::getpwuid(uid);
            const bool groups_ok = pw != nullptr
                                       ? ::initgroups(pw->pw_name, gid) == 0
                                       : ::setgroups(1, &gid) == 0;
            if (!groups_ok || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
                ::geteuid() != uid || ::getegid() != gid)
                ::_exit(127);
        }
        ::execl("/bin/sh", "sh", "-c", pool->alert.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits for the command to end, repeating the wait when a signal interrupts it, so the scrub
    // stands still meanwhile. The command's exit status is not used.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void scrub_print_stats(scrub_pool* pool) {
    const auto info = [](int index, auto... args) {
        imsg_print_shared(IMSG_INFO_NP, nullptr, &_scrub_scrubber_msg_table, index, args...);
    };
    info(SCRUB_MSG_STATS, pool->qib != nullptr ? pool->qib->name.c_str() : "", pool->name.c_str());
    // The four times mark the start, the end of the walk, the end of the setup and the end of the
    // removals, as set in scrub_pool_run, so the first three differences add up to the total. The
    // walk's share includes opening the directory.
    const scrub_timeval w = diff(pool->tm[0], pool->tm[1]), s = diff(pool->tm[1], pool->tm[2]),
                        c = diff(pool->tm[2], pool->tm[3]), t = diff(pool->tm[0], pool->tm[3]);
    info(SCRUB_MSG_TM_WALK, static_cast<int>(w.sec), static_cast<int>(w.usec));
    info(SCRUB_MSG_TM_SETUP, static_cast<int>(s.sec), static_cast<int>(s.usec));
    info(SCRUB_MSG_TM_SCRUB, static_cast<int>(c.sec), static_cast<int>(c.usec));
    info(SCRUB_MSG_TM_TOTAL, static_cast<int>(t.sec), static_cast<int>(t.usec));
    info(SCRUB_MSG_STAT_SIZE, static_cast<unsigned long long>(pool->start_kb),
         static_cast<unsigned long long>(pool->deleted_kb), static_cast<unsigned>(pool->max_kb));
    info(SCRUB_MSG_STAT_FILES, pool->start_files, pool->deleted_files, pool->subdir_dels);
}

// Runs the steps in order, each only if the ones before it succeeded, and returns the first error.
// The times are taken on every path, but statistics appear only for a pool that got through. A
// nonfatal problem inside the policy does not show in the status returned.
tbs_status_t scrub_pool_run(scrub_pool* pool) {
    scrub_msg(IMSG_INFO, SCRUB_MSG_START_POOL,
              pool->qib != nullptr ? pool->qib->name.c_str() : "", pool->name.c_str());
    pool->tm[0] = now_tv();
    pool->deleted_files = 0;
    pool->deleted_kb = 0;
    tbs_status_t st = scrub_open_pool(pool);
    if (st == TBS_STATUS_OK) st = scrub_walk(pool);
    pool->tm[1] = now_tv();
    // Taken before the policy runs, since that lowers cur_kb with each removal; the statistics
    // need the size and file count the pool had at the start.
    pool->start_files = static_cast<int>(pool->files.size());
    pool->start_kb = pool->cur_kb;
    if (st == TBS_STATUS_OK) st = pool->ops->setup(pool);
    pool->tm[2] = now_tv();
    if (st == TBS_STATUS_OK) st = scrub_policy_mgr(pool);
    pool->tm[3] = now_tv();
    if (st == TBS_STATUS_OK) {
        scrub_print_stats(pool);
        st = pool->ops->print(pool);
    }
    // Reached after success and failure alike, so no descriptor stays open from one pool to the
    // next.
    scrub_close_pool(pool);
    return st;
}

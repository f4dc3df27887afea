// The identity walker's changes: the storage's recorded identity and the
// ownership of its tree, the identities in policies and role maps, the
// owner and group stored for every object, and the protections of the
// containers; without -execute only the change log is written.
//
// The storage tree belongs to the qib's owner, who may swap any directory
// of it for a link while the walker runs as root.  So every change below
// the storage directory is made through directory descriptors opened one
// component at a time without following a link, and at the last step a
// link is changed itself (its own owner) or left alone, never followed.

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "ks/srvident.h"
#include "ks/srvprot.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "qib/qib_type.h"
#include "qib/qib_ver.h"
#include "qib/xdr_qibsvr.h"
#include "sidwalk.h"
#include "tbs/acl_file.h"
#include "tbs/rolemap.h"
#include "tbs/status.h"

namespace {

// Applies a resolved mapping to the storage and the database. sw_apply runs the stages in order:
// the storage's tree and recorded identity, then policies and role maps when ACLs are in use, then
// stored owners and groups, then container files. Without execute the normal stages still run, but
// they only write log lines. The stages share state through sidwalk_run: an unreadable file met in
// the tree walk widens what the container stage handles, and the derived objects that stage marks
// as found feed sw_recover_groups. In recover mode sw_recover_tree resets the tree first, and
// sw_apply then runs the container stage alone.
constexpr tbs_status_t ST_CHANGED = 1005;  // changed in the database since the walk
constexpr tbs_status_t ST_REPLAY = 1010;   // its batch's replay failed
constexpr std::uint32_t ELEMENT_READ_MAP = 0x4000;
// walk_tree looks this entry up in the directory it starts from and remembers its device and
// inode. walk_dir then passes that directory by, so the tree walk changes nothing in it.
constexpr const char* IDENTITY_LEAF = ".identity";
// In a pool's walk this file gets mode 0444 where other files get 0644, and it is the one file
// still changed there when tree_rule::pool_acls leaves the rest to stage 5.
constexpr const char* POOL_ID_LEAF = "pool_id";

// ---- The change log -----------------------------------------------------------------------------

std::string kind_name(const sidwalk_run& r, qib_mtype_t m, tbs_dbid_t dbid) {
    // A nonzero dbid means a database object, named by its type's word. With dbid 0 the line is
    // about something on disk or the qib itself, which has words of its own: SW_MT_TREE with 0
    // gives TREE.
    if (dbid != 0) return sw_mtype_word(m);
    switch (m) {
    case SW_MT_QIB: return "ROOT";
    case SW_MT_DIR_ELEM: return "DIRECTORY";
    case SW_MT_TREE: return "TREE";
    case SW_MT_FILE_ELEM: return "FILE";
    default: {
        const char* w = qib_utl_act_mtype_to_str(r.qibh, 0, m);
        // Building a std::string from a null pointer is undefined, so a type without a word
        // becomes an empty field.
        return w != nullptr ? w : "";
    }
    }
}

// "<kind>,<dbid>,<container>,<old>,0000,<new>,0000", only into a log file.
void log_change(sidwalk_run& r, const std::string& kind, tbs_dbid_t dbid, const char* path,
                const credutl_sid_t& old_sid, const credutl_sid_t& new_sid) {
    // Without a log file a change leaves no line at all, unlike a failure, which log_fail then
    // sends to stderr.
    if (r.log == nullptr) return;
    char a[CREDUTL_SID_STR_SIZE], b[CREDUTL_SID_STR_SIZE];
    sw_sid_text(old_sid, a);
    sw_sid_text(new_sid, b);
    std::fprintf(r.log, "%s,%lu,%s,%s,0%03lo,%s,0%03lo\n", kind.c_str(),
                 static_cast<unsigned long>(dbid), path, a, 0UL, b, 0UL);
    // Flushed line by line, so that if the run stops halfway the log already names the changes
    // made up to that point.
    std::fflush(r.log);
}

// Reports one failure without stopping anything; whether the run goes on is up to the caller. The
// path may be empty, or the word Unknown where a container's name is not given.
void log_fail(sidwalk_run& r, const std::string& kind, tbs_dbid_t dbid, const char* path,
              const char* text) {
    std::FILE* out = r.log != nullptr ? r.log : stderr;
    std::fprintf(out, "%s,%lu,%s,FAILED,%s\n", kind.c_str(), static_cast<unsigned long>(dbid),
                 path, text);
    std::fflush(out);
}

// Writes up to two lines, one for the owner and one for the group, and nothing when neither is
// mapped. Callers can therefore call it for any object handled. The recover walk relies on this
// too: its entries are never mapped, so it logs no changes.
void log_owner_group(sidwalk_run& r, const std::string& kind, tbs_dbid_t dbid, const char* path,
                     const sid_entry& owner, const sid_entry& group) {
    if (owner.mapped) log_change(r, kind, dbid, path, owner.old_sid, owner.new_sid);
    if (group.mapped) log_change(r, kind, dbid, path, group.old_sid, group.new_sid);
}

// Prints at most one dot per call and drops the excess. With batches of 128, the 80th brings the
// count to exactly 10240 and prints nothing; the 81st makes it 10368, prints the dot and starts
// again from 0.
void progress(sidwalk_run& r, unsigned long handled) {
    r.since_dot += handled;
    if (r.since_dot > SIDWALK_DOT_EVERY) {
        std::fputc('.', stdout);
        std::fflush(stdout);
        r.since_dot = 0;
    }
}

// ---- Changing files through descriptors ---------------------------------------------------------

// A descriptor that closes itself.
struct fd_t {
    // Here -1 stands for no descriptor; the destructor and the move assignment close only values
    // of 0 and above.
    int fd = -1;
    fd_t() = default;
    explicit fd_t(int f) : fd(f) {}
    fd_t(const fd_t&) = delete;
    fd_t& operator=(const fd_t&) = delete;
    // The source is left at -1, so that one descriptor is closed once, by its last holder. Copying
    // is deleted for the same reason.
    fd_t(fd_t&& o) noexcept : fd(o.fd) { o.fd = -1; }
    fd_t& operator=(fd_t&& o) noexcept {
        if (this != &o) {
            // The descriptor held until now is closed before the new one is taken. open_parent
            // depends on this when it steps down a path: each parent is closed as its child
            // replaces it.
            if (fd >= 0) ::close(fd);
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~fd_t() {
        if (fd >= 0) ::close(fd);
    }
};

// The name must be a single component, because O_NOFOLLOW guards just the last one; a link in the
// middle of a longer path would still be followed. A link or a plain file under this name makes
// the open fail.
int open_dir_at(int at, const char* name) {
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The directory of a path below the storage, opened a component at a time
// (none may be a link); the leaf into *leaf.  -1 with errno.
int open_parent(const sidwalk_run& r, const std::string& path, std::string* leaf) {
    std::string rel = path;
    // The slash is part of the prefix, so with the storage at /a/stg a path under /a/stg2 does not
    // match and is refused as an absolute path elsewhere. A path without a leading slash is taken
    // as relative to the storage.
    const std::string root = std::string(r.stg) + "/";
    if (rel.compare(0, root.size(), root) == 0) {
        rel.erase(0, root.size());
    } else if (!rel.empty() && rel[0] == '/') {
        errno = EXDEV;  // not below the storage
        return -1;
    }
    fd_t dir(::open(r.stg, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return -1;
    std::size_t start = 0;
    // Opens each directory through the one before it. For /a/stg/s/1f/x* this opens /a/stg, then
    // s, then 1f, and leaves x* as the leaf, which is not opened or checked for existence here.
    for (;;) {
        const std::size_t slash = rel.find('/', start);
        if (slash == std::string::npos) break;
        const std::string part = rel.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        // Going up a level could leave the storage, so it is refused rather than resolved.
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
        fd_t next(open_dir_at(dir.fd, part.c_str()));
        if (next.fd < 0) return -1;
        dir = std::move(next);
    }
    *leaf = rel.substr(start);
    if (leaf->empty() || *leaf == "..") {
        errno = EINVAL;
        return -1;
    }
    // The descriptor is taken out of its holder so that the destructor does not close it; the
    // caller owns it from here and has to close it.
    const int out = dir.fd;
    dir.fd = -1;
    return out;
}

// The name of an entry of an open directory for the calls that take paths:
// the directory is reached through its descriptor, the leaf is not followed.
std::string fd_path(int dirfd, const std::string& leaf) {
    return "/proc/self/fd/" + std::to_string(dirfd) + "/" + leaf;
}

// The result may be CREDUTL_ID_NOBODY. change_fd and walk_tree test for that value and refuse it
// before they change anything.
int uid_of(const credutl_sid_t& s) {
    return credutl_sid_to_uid(&s);
}
int gid_of(const credutl_sid_t& s) {
    return credutl_sid_to_gid(&s);
}

// A file the walk may change: never a link, and never a file with more
// than one name -- a hard link planted in the storage may name a file
// anywhere else on its file system.
int changeable(const struct stat& st) {
    // Directories are exempt from the link count, as theirs may exceed one through their
    // subdirectories. The two error numbers matter to callers: protect_entry logs EMLINK but does
    // not count it as a failed walk.
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) return EMLINK;
    return 0;
}

// Owner, group (-1 leaves one alone) and mode of the object open on fd (a
// directory opened for reading, or any object opened O_PATH): 0 or errno.
int change_fd(int fd, int uid, int gid, mode_t mode, bool set_mode) {
    // Both ids are tested before the first system call, so a refused identity leaves the object
    // untouched instead of half changed.
    if (uid == CREDUTL_ID_NOBODY || gid == CREDUTL_ID_NOBODY) return EINVAL;
    // The empty name with AT_EMPTY_PATH makes the call act on the descriptor itself, which also
    // works for one opened with O_PATH, where plain fchown fails with EBADF.
    if (::fchownat(fd, "", static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_EMPTY_PATH) != 0)
        return errno;
    // An O_PATH descriptor takes no fchmod: its own name in /proc is the
    // object itself.
    if (set_mode && ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode) != 0)
        return errno;
    return 0;
}

// The same for an entry of dirfd, the very object whose status was read
// (st, when it could be read): opened without following a link and checked to be it before it is
// changed, whatever is swapped in under its name meanwhile.
int change_at(int dirfd, const char* name, const struct stat* st, int uid, int gid, mode_t mode,
              bool set_mode) {
    // O_PATH gives a handle on the entry without opening it for reading, so a fifo or device is
    // not set off. From here on the checks and the change go through this handle and the name is
    // not used again.
    fd_t obj(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (obj.fd < 0 || ::fstat(obj.fd, &now) != 0) return errno;
    // With a known status, device and inode must both match or the answer is ESTALE. Without one
    // there is nothing to compare, so only a directory is turned down, since the caller took the
    // entry for a file.
    if (st != nullptr ? now.st_dev != st->st_dev || now.st_ino != st->st_ino
                      : S_ISDIR(now.st_mode))
        return ESTALE;
    // Checked on the status just read from the handle, because a second name may have been added
    // since the caller looked at the entry.
    if (const int e = changeable(now); e != 0) return e;
    return change_fd(obj.fd, uid, gid, mode, set_mode);
}

// ---- The storage tree ---------------------------------------------------------------------------

struct tree_rule {
    // Borrowed pointers: the entries must outlive the walk. sw_current picks the identity to set,
    // while group's old_sid is what a file's present group is compared with.
    const sid_entry* owner = nullptr;
    const sid_entry* group = nullptr;
    bool forced = false;  // recover: no file is read first
    // Recover: the pools' directories, walked on their own.
    std::vector<std::pair<dev_t, ino_t>> skip_dirs;
    bool pool = false;         // walking a pool's directory
    bool pool_acls = false;    // its files other than pool_id are left to the containers
    // The directory itself is left to the recording of the identity, which
    // protects it last: it must still be the old owner's while the old
    // identity is removed as the storage's owner.
    bool skip_root = false;
    // Set by walk_tree for the directory it starts from. If that has no such entry the values stay
    // as they were, which for a rule copied from another walk means those of that walk.
    dev_t identity_dev = 0;
    ino_t identity_ino = 0;
    // Once set it stays set while the walk goes on to the remaining entries, so one bad entry does
    // not leave the rest undone; walk_tree turns it into its result at the end.
    bool failed = false;
};

// One entry of the tree: a directory through its open descriptor objfd,
// any other entry (objfd -1) by its name in dirfd.
void protect_entry(sidwalk_run& r, tree_rule& t, int dirfd, int objfd, const std::string& path,
                   const char* name, bool is_dir, const struct stat* st) {
    // Start from the full change, owner, group and mode; the tests below can only narrow it for
    // files. Directories get it whatever owner or group they have now.
    int uid = uid_of(sw_current(*t.owner)), gid = gid_of(sw_current(*t.group));
    mode_t mode = is_dir ? 0755 : 0644;
    bool set_mode = true;
    if (!is_dir && t.pool && std::strcmp(name, POOL_ID_LEAF) == 0) mode = 0444;
    if (!is_dir && t.pool && t.pool_acls && std::strcmp(name, POOL_ID_LEAF) != 0) {
        if (r.verbose) std::printf("*** Skip to set ownership to: %s\n", path.c_str());
        return;
    }
    // Outside recover a file keeps its mode, and its group is replaced only if it is the storage's
    // old group. Say the group maps from 100 to 200: a file of group 100 gets 200, while a file of
    // group 300 keeps 300 and gets just the new owner, or is skipped when the owner is not mapped.
    // Stage 5 sees to the containers of such other groups.
    if (!is_dir && !t.forced) {
        if (st != nullptr) {
            credutl_sid_t g = credutl_gid_to_sid(static_cast<std::int32_t>(st->st_gid));
            set_mode = false;
            if (!credutl_sid_eq(&g, &t.group->old_sid)) {
                if (!t.owner->mapped) {
                    if (r.verbose) std::printf("*** Skip to set ownership to: %s\n", path.c_str());
                    return;
                }
                gid = -1;
            }
        } else {
            // Its present group is unknown, so the file is given the storage's owner, group and
            // mode as they are. That may overwrite a container's own group, and the flag makes
            // handled accept all groups so that stage 5 sets the containers again.
            r.unreadable_file = true;
        }
    }
    if (r.verbose) std::printf("*** Setting ownership to: %s\n", path.c_str());
    const int e = objfd >= 0 ? change_fd(objfd, uid, gid, mode, set_mode)
                             : change_at(dirfd, name, st, uid, gid, mode, set_mode);
    const std::string kind = kind_name(r, is_dir ? SW_MT_DIR_ELEM : SW_MT_FILE_ELEM, 0);
    if (e != 0) {
        log_fail(r, kind, 0, path.c_str(), imsg_strerror(e));
        // A file with a second name is refused, not a failure of the walk.
        if (e != EMLINK) t.failed = true;
        return;
    }
    log_owner_group(r, kind, 0, path.c_str(), *t.owner, *t.group);
}

// The entries of an open directory, depth first; links are left alone.
void walk_dir(sidwalk_run& r, tree_rule& t, int dirfd, const std::string& path) {
    // closedir also closes the descriptor it was given, while dirfd is still needed for the
    // entries below; hence the copy. The two share one read position, so reading leaves dirfd at
    // the end and a second listing through it would find nothing without a rewind.
    const int copy = ::dup(dirfd);
    DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
    if (d == nullptr) {
        if (copy >= 0) ::close(copy);
        log_fail(r, kind_name(r, SW_MT_DIR_ELEM, 0), 0, path.c_str(), imsg_strerror(errno));
        t.failed = true;
        return;
    }
    std::vector<std::string> names;
    for (struct dirent* e; (e = ::readdir(d)) != nullptr;) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    // The names are collected and the stream closed before anything is changed. The recursion then
    // holds one descriptor per level, changes do not disturb the listing, and the order of the log
    // does not depend on the file system.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        const std::string child = path + "/" + n;
        struct stat st {};
        // If the status can't be read the entry is still handed on as a file with a null status,
        // and protect_entry and change_at deal with that case.
        const bool have = ::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (have && S_ISLNK(st.st_mode)) continue;
        if (have && S_ISDIR(st.st_mode)) {
            fd_t sub(open_dir_at(dirfd, n.c_str()));
            // The status is read again from the opened directory, because the one found by name
            // may belong to something replaced in between. The tests below and the change then
            // concern the same directory.
            if (sub.fd < 0 || ::fstat(sub.fd, &st) != 0) {
                // Swapped for something else since it was read: left alone.
                log_fail(r, kind_name(r, SW_MT_DIR_ELEM, 0), 0, child.c_str(), imsg_strerror(errno));
                t.failed = true;
                continue;
            }
            // The skipped directories are known by what was opened.
            if (st.st_dev == t.identity_dev && st.st_ino == t.identity_ino) continue;
            bool skip = false;
            for (const auto& p : t.skip_dirs)
                if (p.first == st.st_dev && p.second == st.st_ino) skip = true;
            if (skip) continue;
            // The directory is changed before its contents are walked; the descriptor already open
            // serves both steps, whatever happens to the name.
            protect_entry(r, t, dirfd, sub.fd, child, n.c_str(), true, &st);
            walk_dir(r, t, sub.fd, child);
            continue;
        }
        protect_entry(r, t, dirfd, -1, child, n.c_str(), false, have ? &st : nullptr);
    }
}

// The tree below an open directory, the directory itself included.
bool walk_tree(sidwalk_run& r, tree_rule& t, int rootfd, const std::string& path) {
    struct stat st {};
    if (::fstatat(rootfd, IDENTITY_LEAF, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        t.identity_dev = st.st_dev;
        t.identity_ino = st.st_ino;
    }
    // The root stays as it is and is not logged here; stage_root logs it once the identity has
    // been recorded.
    if (t.skip_root) {
        walk_dir(r, t, rootfd, path);
        return !t.failed;
    }
    // The directory itself, through its own descriptor.
    if (r.verbose) std::printf("*** Setting ownership to: %s\n", path.c_str());
    const int uid = uid_of(sw_current(*t.owner)), gid = gid_of(sw_current(*t.group));
    int e = 0;
    if (uid == CREDUTL_ID_NOBODY || gid == CREDUTL_ID_NOBODY)
        e = EINVAL;
    else if (::fchown(rootfd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0 ||
             ::fchmod(rootfd, 0755) != 0)
        e = errno;
    if (e != 0) {
        log_fail(r, kind_name(r, SW_MT_DIR_ELEM, 0), 0, path.c_str(), imsg_strerror(e));
        t.failed = true;
    } else {
        log_owner_group(r, kind_name(r, SW_MT_DIR_ELEM, 0), 0, path.c_str(), *t.owner, *t.group);
    }
    walk_dir(r, t, rootfd, path);
    return !t.failed;
}

// ---- Stage 1 ------------------------------------------------------------------------------------

void add_group(std::vector<credutl_sid_t>& list, const credutl_sid_t& s) {
    // A linear search that keeps the first place of each identity. The order matters to
    // sw_recover_groups, which cuts the list at its end.
    for (const credutl_sid_t& g : list)
        if (credutl_sid_eq(&g, &s)) return;
    list.push_back(s);
}

// Entry 2 of both tables is the storage's own owner and group. The new group list is built and
// checked first, then the tree is changed, then server_set_ids records the identity, so a list
// that is too long stops the run before the storage is touched. An error returned here keeps
// sw_apply from starting the later stages.
tbs_status_t stage_root(sidwalk_run& r) {
    const sid_entry& owner = r.users[2];
    const sid_entry& group = r.groups[2];
    credutl_sid_credentials_t ids{};
    ids.user_sid = sw_current(owner);
    ids.group_sid = sw_current(group);
    std::vector<credutl_sid_t> list;
    // Old groups stay in the list beside the new ones unless delete_groups is set. With the
    // storage's group mapped from A to B and a list of C, mapped to D, and E, the result is A, D,
    // C, E; with delete_groups it is D, E.
    if (group.mapped && !r.delete_groups) add_group(list, group.old_sid);
    bool any_group = false;
    for (const int g : r.stgid.groups) {
        const sid_entry& e = r.groups[g];
        add_group(list, sw_current(e));
        if (e.mapped) {
            any_group = true;
            if (!r.delete_groups) add_group(list, e.old_sid);
        }
    }
    if (list.size() > static_cast<std::size_t>(SIDWALK_MAX_GROUPS)) {
        imsg_print(IMSG_ERROR, "Too many groups in the QIB group list for \"%s\"\n", -1, r.stg);
        return TBS_ST_ERROR;
    }
    ids.count = static_cast<std::int32_t>(list.size());
    std::copy(list.begin(), list.end(), ids.groups);

    // A change that concerns just the group list needs no walk of the tree, as no file's owner or
    // main group follows from it; the recording below is then enough.
    if (owner.mapped || group.mapped) {
        if (r.execute) {
            tree_rule t;
            t.owner = &owner;
            t.group = &group;
            t.skip_root = true;
            fd_t root(::open(r.stg, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (root.fd < 0 || !walk_tree(r, t, root.fd, r.stg)) {
                log_fail(r, kind_name(r, SW_MT_TREE, 0), 0, r.stg, "protect tree");
                return TBS_ST_ERROR;
            }
        }
        log_owner_group(r, kind_name(r, SW_MT_TREE, 0), 0, r.stg, owner, group);
    }
    if (owner.mapped || group.mapped || any_group) {
        if (r.execute) {
            // Comes after the tree walk, which left the storage directory itself alone. If the
            // walk fails this call is not reached, and the recorded identity remains the old one.
            const int e = server_set_ids(r.stg, &ids);
            if (e != 0) {
                imsg_print(IMSG_ERROR, "Unable to fix protections of \"%s\": %s\n", -1, r.stg,
                           imsg_strerror(e));
                log_fail(r, kind_name(r, SW_MT_QIB, 0), 0, r.stg, "set ids");
                return tbs_errno2status(e);
            }
        }
        if (owner.mapped || group.mapped)
            log_owner_group(r, kind_name(r, SW_MT_DIR_ELEM, 0), 0, r.stg, owner, group);
        log_owner_group(r, kind_name(r, SW_MT_QIB, 0), 0, r.stg, owner, group);
        for (const int g : r.stgid.groups)
            if (r.groups[g].mapped)
                log_change(r, kind_name(r, SW_MT_QIB, 0), 0, r.stg, r.groups[g].old_sid, r.groups[g].new_sid);
    }
    return TBS_STATUS_OK;
}

// ---- Stages 2 and 3 -----------------------------------------------------------------------------

tbs_sid_acl_id_t new_id(const sid_ref& ref, const sid_entry& e) {
    // The other fields of the entry's identity are carried over. The texts belong to the old
    // identity, so they are cleared and the new one is given by its sid alone.
    tbs_sid_acl_id_t id = ref.id;
    id.domain = id.name = nullptr;
    id.sid = e.new_sid;
    return id;
}

// Kind 1 is looked up among the users and anything else among the groups; the index is not
// checked, so it has to come from the walk that filled these tables.
const sid_entry& ref_entry(const sidwalk_run& r, const sid_ref& ref) {
    return ref.kind == 1 ? r.users[ref.index] : r.groups[ref.index];
}

// Replaces the identities in the copy of each policy read by the walk and writes the copy back
// under execute. The copy is edited even without execute, so a dry run meets the same errors in
// it. A policy whose information was not read counts as an error even if it names no mapped
// identity, and the first error ends the whole run.
tbs_status_t stage_policies(sidwalk_run& r) {
    for (obj_rec& o : r.objs[SW_MT_POLICY]) {
        tbs_status_t st = o.has_info ? TBS_STATUS_OK : TBS_ST_ERROR;
        for (const sid_ref& ref : o.refs) {
            if (st != TBS_STATUS_OK) break;
            const sid_entry& e = ref_entry(r, ref);
            if (!e.mapped) continue;
            tbs_sid_acl_h_t acl = static_cast<int>(ref.acl) < o.policy.n
                                      ? o.policy.acls[ref.acl].acl
                                      : nullptr;
            if (acl == nullptr) {
                st = TBS_ST_ERROR;
                break;
            }
            const tbs_sid_acl_id_t to = new_id(ref, e);
            st = tbs_sid_acl_replace_id(acl, &ref.id, &to);
            // The identity is no longer in this ACL, so there is nothing left to replace; the
            // policy is still written for its other entries.
            if (st == TBS_ST_NOT_FOUND) st = TBS_STATUS_OK;
        }
        if (st == TBS_STATUS_OK && r.execute)
            st = qib_policy_set_acl_info(r.qibh, o.dbid, &o.policy);
        if (st != TBS_STATUS_OK) {
            imsg_print(IMSG_ERROR, "Can not update policy\n", -1);
            return st;
        }
        log_owner_group(r, sw_mtype_word(SW_MT_POLICY), o.dbid, "", r.users[o.owner],
                        r.groups[o.group]);
        progress(r, 1);
    }
    return TBS_STATUS_OK;
}

// Works like stage_policies, except that an identity is replaced in one binding at a time, found
// by its role, and that a failure is also written to the log with the role map's dbid.
tbs_status_t stage_rolemaps(sidwalk_run& r) {
    const std::string kind = sw_mtype_word(SW_MT_ROLEMAP);
    for (obj_rec& o : r.objs[SW_MT_ROLEMAP]) {
        tbs_status_t st = o.has_info && o.rmap.rolemap != nullptr ? TBS_STATUS_OK : TBS_ST_ERROR;
        for (const sid_ref& ref : o.refs) {
            if (st != TBS_STATUS_OK) break;
            const sid_entry& e = ref_entry(r, ref);
            if (!e.mapped) continue;
            if (ref.binding >= o.rmap.rolemap->count) {
                st = TBS_ST_ERROR;
                break;
            }
            // A copy of the role, so that the call is not handed a pointer into the bindings it is
            // changing.
            const tbs_sid_acl_id_t role = o.rmap.rolemap->bindings[ref.binding].role;
            const tbs_sid_acl_id_t to = new_id(ref, e);
            st = tbs_rolemap_acl_replace_role_binding(o.rmap.rolemap, &role, &ref.id, &to);
            if (st == TBS_ST_NOT_FOUND) st = TBS_STATUS_OK;
        }
        if (st == TBS_STATUS_OK && r.execute) st = qib_rolemap_set_info(r.qibh, o.dbid, &o.rmap);
        if (st != TBS_STATUS_OK) {
            log_fail(r, kind, o.dbid, "", tbs_strerror(st));
            imsg_print(IMSG_ERROR, "Can not update rolemap\n", -1);
            return st;
        }
        log_owner_group(r, kind, o.dbid, "", r.users[o.owner], r.groups[o.group]);
        progress(r, 1);
    }
    return TBS_STATUS_OK;
}

// ---- Stage 4 ------------------------------------------------------------------------------------

bool obj_mapped(const sidwalk_run& r, const obj_rec& o) {
    return r.users[o.owner].mapped || r.groups[o.group].mapped;
}

// One object's owner and group, checked against the walk and changed.
tbs_status_t change_owner(sidwalk_run& r, const obj_rec& o) {
    tbs_fstat_db_t fs{};
    // Reads the stored record afresh instead of writing what the walk saw, so its other fields go
    // back as they are now. Owner and group must both still be the walk's, even when just one is
    // mapped; otherwise the result is ST_CHANGED and nothing is written.
    tbs_status_t st = qib_obj_get_stored_fstat_db(r.qibh, o.dbid, &fs);
    if (st != TBS_STATUS_OK) return st;
    const sid_entry& owner = r.users[o.owner];
    const sid_entry& group = r.groups[o.group];
    if (!credutl_sid_eq(&fs.owner, &owner.old_sid) || !credutl_sid_eq(&fs.group, &group.old_sid))
        return ST_CHANGED;
    if (owner.mapped) fs.owner = owner.new_sid;
    if (group.mapped) fs.group = group.new_sid;
    return qib_obj_set_fstat_db(r.qibh, o.dbid, &fs);
}

// The objects changed again in one new write transaction; 1010 for each
// when that fails.
void replay(sidwalk_run& r, const std::vector<obj_rec>& list, const std::vector<std::size_t>& idx,
            std::vector<tbs_status_t>& status) {
    // Needed because aborting the batch's transaction also undid the objects that had already
    // succeeded in it. Without a second attempt they would be logged as changed while the database
    // still held the old identities.
    if (idx.empty()) return;
    if (r.debug)
        std::fprintf(stderr, "Replaying %d %s transaction(s)\n", static_cast<int>(idx.size()),
                     "write");
    bool ok = qib_ob_start_trans(r.qibh, 1) == TBS_STATUS_OK;
    // There are no inner transactions here: the objects succeed or fail together, and the first
    // failure gives up the lot. Each goes through change_owner again, so one changed by another
    // client in the meantime is noticed.
    for (std::size_t k = 0; ok && k < idx.size(); ++k)
        ok = change_owner(r, list[idx[k]]) == TBS_STATUS_OK;
    if (ok)
        ok = qib_ob_end_trans(r.qibh) == TBS_STATUS_OK;
    else
        qib_ob_abort_trans(r.qibh);
    if (!ok)
        for (const std::size_t k : idx) status[k] = ST_REPLAY;
}

// Works through each type in batches of max_objs, each batch a transaction with an inner one per
// object. With 300 objects and a limit of 128 the batches are 0 to 127, 128 to 255 and 256 to 299.
// A limit of 1 opens no transaction here. Failures are logged by object and do not stop the stage.
void stage_owners(sidwalk_run& r) {
    const std::size_t per = static_cast<std::size_t>(std::max(1, r.max_objs));
    for (qib_mtype_t m = 1; m <= SIDWALK_MTYPES; ++m) {
        const std::vector<obj_rec>& list = r.objs[m];
        const std::string kind = sw_mtype_word(m);
        std::vector<tbs_status_t> status(list.size(), TBS_STATUS_OK);
        std::size_t i = 0;
        while (i < list.size()) {
            std::size_t end = std::min(list.size(), i + per);
            const bool full = end - i == per;
            if (r.execute && per > 1) {
                const tbs_status_t ts = qib_ob_start_trans(r.qibh, 1);
                if (ts != TBS_STATUS_OK) {
                    log_fail(r, kind, list[i].dbid, "", tbs_strerror(ts));
                    ++i;
                    continue;
                }
                std::vector<std::size_t> done;
                bool failed = false;
                for (std::size_t j = i; j < end; ++j) {
                    // Unmapped objects are left out of the transaction and of the replay list, but
                    // they still count towards the batch size and the progress dots.
                    if (!obj_mapped(r, list[j])) continue;
                    tbs_status_t st = qib_ob_start_trans(r.qibh, 1);
                    if (st == TBS_STATUS_OK) {
                        st = change_owner(r, list[j]);
                        if (st == TBS_STATUS_OK)
                            st = qib_ob_end_trans(r.qibh);
                        else
                            qib_ob_abort_trans(r.qibh);
                    }
                    if (st != TBS_STATUS_OK) {
                        status[j] = st;
                        qib_ob_abort_trans(r.qibh);
                        replay(r, list, done, status);
                        // The batch is cut just after the failed object and the next one starts
                        // there. If object 40 fails in a batch from 0, the mapped ones among 0 to
                        // 39 are replayed and the next batch begins at 41, so a bad object is not
                        // tried again.
                        end = j + 1;
                        failed = true;
                        break;
                    }
                    done.push_back(j);
                }
                if (!failed) {
                    // The inner transactions last only if this outer one ends well; if it does
                    // not, the whole batch is given to replay.
                    const tbs_status_t cs = qib_ob_end_trans(r.qibh);
                    if (cs != TBS_STATUS_OK) {
                        if (full && status[end - 1] == TBS_STATUS_OK) status[end - 1] = cs;
                        replay(r, list, done, status);
                    }
                }
            } else if (r.execute) {
                for (std::size_t j = i; j < end; ++j)
                    if (obj_mapped(r, list[j])) status[j] = change_owner(r, list[j]);
            }
            for (std::size_t j = i; j < end; ++j) {
                // Logging waits until the batch is settled, because a replay can still turn an
                // object's status into ST_REPLAY. TBS_ST_NOT_FOUND is not logged as a failure
                // here, though during the batch it aborts and replays like other errors.
                if (status[j] != TBS_STATUS_OK && status[j] != TBS_ST_NOT_FOUND)
                    log_fail(r, kind, list[j].dbid, "", tbs_strerror(status[j]));
                else if (obj_mapped(r, list[j]))
                    log_owner_group(r, kind, list[j].dbid, "", r.users[list[j].owner],
                                    r.groups[list[j].group]);
            }
            progress(r, end - i);
            i = end;
        }
    }
}

// ---- Stage 5 ------------------------------------------------------------------------------------

struct eacl_entry {
    // Owned by the cache. Callers get the bare pointer and must not free it; sw_apply frees the
    // ACLs after stage 5.
    tbs_sid_acl_h_t acl = nullptr;
    bool have = false;
};

// Keyed by the role map's dbid, so elements sharing a role map cost one query. Failed lookups are
// not stored and are tried again for the next element. Only stage_containers fills it, which is
// why the earlier returns in sw_apply have nothing to free.
std::map<tbs_dbid_t, eacl_entry> eacl_cache;

// The element's effective ACL from its role map, cached; null without one.
tbs_status_t effective_acl(sidwalk_run& r, tbs_dbid_t rolemap, tbs_sid_acl_h_t* out) {
    *out = nullptr;
    auto it = eacl_cache.find(rolemap);
    if (it != eacl_cache.end()) {
        *out = it->second.acl;
        return TBS_STATUS_OK;
    }
    if (r.feature_level <= 7) return TBS_ST_INCOMPATIBLE;
    qib_eacl_info_t info{};
    const qib_mtype_t kind = SW_MT_FILE_ELEM;
    tbs_status_t st =
        qib_rolemap_get_effective_acl_info(r.qibh, rolemap, nullptr, &kind, 0, &info);
    if (st != TBS_STATUS_OK) return st;
    const qib_policy_obj_acl_t* entry = nullptr;
    eacl_entry e;
    // A policy without an entry for file elements gives a newly created ACL rather than null,
    // since null tells protect_pending to use no ACL at all. The found entry points into info, so
    // it is copied before info is freed below.
    st = qib_utl_get_obj_acl_from_policy_info(kind, &info, &entry);
    if (st == TBS_ST_NOT_FOUND)
        st = tbs_sid_acl_create(&e.acl);
    else if (st == TBS_STATUS_OK)
        st = tbs_sid_acl_copy(entry->acl, &e.acl);
    qib_rolemap_effective_acl_free_info(&info);
    if (st != TBS_STATUS_OK) return st;
    e.have = true;
    eacl_cache[rolemap] = e;
    *out = e.acl;
    return TBS_STATUS_OK;
}

// One container path (a trailing "*": every match in its directory)
// protected through its directory's descriptor.
tbs_status_t protect_container(sidwalk_run& r, const std::string& path,
                               const credutl_sid_credentials_t& creds, mode_t mode,
                               sysutl_acl_t acl) {
    if (r.verbose) std::printf("*** Protecting: %s\n", path.c_str());
    std::string leaf;
    fd_t dir(open_parent(r, path, &leaf));
    // A path outside the storage, or with a link among its directories, ends here with an error;
    // the container is then logged as failed and left unchanged.
    if (dir.fd < 0) return tbs_errno2status(errno);
    std::vector<std::string> names;
    // The whole leaf is the pattern, and the star also matches nothing: 5f1b* takes both 5f1b and
    // 5f1b.gz. No match counts as success, whereas a plain name that does not exist is an error.
    if (!leaf.empty() && leaf.back() == '*') {
        const int copy = ::dup(dir.fd);
        DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
        if (d == nullptr) {
            if (copy >= 0) ::close(copy);
            return TBS_ST_ENOMEM;
        }
        for (struct dirent* e; (e = ::readdir(d)) != nullptr;)
            if (e->d_name[0] != '.' && ::fnmatch(leaf.c_str(), e->d_name, FNM_PERIOD) == 0)
                names.emplace_back(e->d_name);
        ::closedir(d);
        if (names.empty()) return TBS_STATUS_OK;
    } else {
        names.push_back(leaf);
    }
    // All names are tried even after a failure; the first error is what the caller gets to log.
    tbs_status_t first = TBS_STATUS_OK;
    for (const std::string& n : names) {
        struct stat st {};
        if (::fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (first == TBS_STATUS_OK) first = tbs_errno2status(errno);
            continue;
        }
        if (S_ISLNK(st.st_mode)) continue;  // never a link's target
        if (const int e = changeable(st); e != 0) {
            if (first == TBS_STATUS_OK) first = tbs_errno2status(e);
            continue;
        }
        // The name goes through the open directory's descriptor, so swapping a directory higher up
        // in the path can't lead the call elsewhere.
        const int e = server_protect_fsobj_acl(fd_path(dir.fd, n).c_str(), &creds, -1,
                                               static_cast<std::int32_t>(mode), acl != nullptr,
                                               acl);
        if (e != 0 && first == TBS_STATUS_OK) first = tbs_errno2status(e);
    }
    return first;
}

// Turns an element's stored mode into that of its containers: readable by the owner, writable by
// nobody, no set-user-id or sticky bit. Thus 0664 becomes 0444 and 0750 becomes 0550. The
// set-group-id bit survives only without group execute: 02644 gives 02444, but 02755 gives 0555.
mode_t container_mode(std::uint32_t stored) {
    mode_t m = (stored | 0400) & ~static_cast<mode_t>(04000 | 01000 | 0200 | 020 | 02);
    if (stored & 010) m &= ~static_cast<mode_t>(02000);
    return m & 07777;
}

// One object's containers, looked up in the transaction and protected after it. Slot 0 is the
// source container and slot 1 the data container. The initial TBS_ST_NOT_FOUND with an empty path
// marks a slot not asked for; a lookup that ends with that status looks the same, and both are
// passed over without a log line.
struct pending {
    // Points into the object tables of sidwalk_run, which must not grow or move while a batch is
    // waiting.
    obj_rec* o = nullptr;
    int gidx = 0;
    std::uint32_t mode = 0;
    std::string path[2];
    tbs_status_t st[2] = {TBS_ST_NOT_FOUND, TBS_ST_NOT_FOUND};
    tbs_sid_acl_h_t acl = nullptr;
};

void protect_pending(sidwalk_run& r, std::vector<pending>& batch) {
    const std::string_view none;
    for (pending& p : batch) {
        const std::string kind = sw_mtype_word(p.o->mtype);
        credutl_sid_credentials_t creds{};
        // Containers belong to the storage's owner, not to the owner of the element or derived
        // object; only the group is taken from the object.
        creds.user_sid = sw_current(r.users[2]);
        creds.group_sid = sw_current(r.groups[p.gidx]);
        const mode_t mode = container_mode(p.mode);
        sysutl_acl_t acl = nullptr;
        if (p.acl != nullptr) {
            const credutl_sid_t owner[2] = {creds.user_sid, creds.group_sid};
            const tbs_status_t cs =
                tbs_sid_acl_convert_to_sysutl_acl(p.acl, owner, mode, ELEMENT_READ_MAP, &acl);
            // Status 1033 is accepted along with success, and the converted ACL is used. Other
            // errors skip both containers of this object.
            if (cs != TBS_STATUS_OK && cs != 1033) {
                log_fail(r, kind, p.o->dbid, "Unknown", tbs_strerror(cs));
                continue;
            }
        }
        for (int k = 0; k < 2; ++k) {
            if (p.st[k] == TBS_ST_NOT_FOUND && p.path[k].empty()) continue;
            if (p.st[k] != TBS_STATUS_OK) {
                log_fail(r, kind, p.o->dbid, "Unknown", tbs_strerror(p.st[k]));
                continue;
            }
            tbs_status_t st = TBS_STATUS_OK;
            // Recover works without execute. In a plain dry run the status stays good, so the path
            // is logged as if it had been changed.
            if (r.execute || r.recover) st = protect_container(r, p.path[k], creds, mode, acl);
            if (st != TBS_STATUS_OK)
                log_fail(r, kind, p.o->dbid, "Unknown", tbs_strerror(st));
            else
                log_owner_group(r, kind, p.o->dbid, p.path[k].c_str(), r.users[2],
                                r.groups[p.gidx]);
        }
        // The converted ACL belongs to this one object, unlike p.acl, which belongs to the cache.
        if (acl != nullptr) sysutl_acl_free(&acl);
    }
    (void)none;
    progress(r, batch.size());
    batch.clear();
}

// Tells whether stage 5 must touch containers of this group. Those of the storage's old group were
// already changed by the tree walk in stage 1, and those of an unmapped group keep theirs.
// Recover, or a file the walk could not read, makes it true for all groups.
bool handled(const sidwalk_run& r, int gidx) {
    if (r.recover || r.unreadable_file) return true;
    const sid_entry& g = r.groups[gidx];
    return g.mapped && !credutl_sid_eq(&g.old_sid, &r.groups[2].old_sid);
}

void stage_containers(sidwalk_run& r) {
    const std::size_t per = static_cast<std::size_t>(std::max(1, r.max_objs));
    std::vector<obj_rec>& elems = r.objs[SW_MT_FILE_ELEM];
    for (const qib_mtype_t m : {SW_MT_DO_VER, SW_MT_VERSION, SW_MT_DO}) {
        std::vector<obj_rec>& list = r.objs[m];
        const std::string kind = sw_mtype_word(m);
        std::size_t i = 0;
        while (i < list.size()) {
            bool trans = false;
            // A transaction for the lookups only, and none with a limit of 1. If it can't be
            // started, this object is logged and given up and the next one is tried.
            if (r.max_objs > 1) {
                const tbs_status_t ts = qib_ob_start_trans(r.qibh, 0);
                if (ts != TBS_STATUS_OK) {
                    log_fail(r, kind, list[i].dbid, "", tbs_strerror(ts));
                    ++i;
                    continue;
                }
                trans = true;
            }
            std::vector<pending> batch;
            const std::size_t end = std::min(list.size(), i + per);
            bool early = false;
            std::size_t j = i;
            // A failed lookup sets early, but the object still joins the batch so that
            // protect_pending logs its status. The loop has then already moved past it, so the
            // next batch starts with the following object.
            for (; j < end && !early; ++j) {
                obj_rec& o = list[j];
                pending p;
                p.o = &o;
                char buf[SIDWALK_PATH_SIZE];
                if (m == SW_MT_DO) {
                    if (!handled(r, o.group)) continue;
                    p.gidx = o.group;
                    p.mode = o.mode;
                    p.st[1] = qib_do_get_data(r.qibh, o.dbid, 1, sizeof buf, buf);
                    if (p.st[1] == TBS_STATUS_OK) {
                        p.path[1] = buf;
                        // Read later by sw_recover_groups, which counts a derived object's group
                        // only if its container was found here.
                        o.flags |= SW_DO_FOUND;
                    } else {
                        early = true;
                    }
                } else {
                    // Group, mode and role map come from the version's file element, so a version
                    // without a known one has nothing to be protected by.
                    if (o.elem < 0) continue;
                    obj_rec& e = elems[o.elem];
                    if (!handled(r, e.group)) continue;
                    p.gidx = e.group;
                    p.mode = e.mode;
                    const bool shared = (e.flags & SW_SHARED_SOURCE) != 0;
                    // Versions that share one source have it looked up once: three versions of
                    // such an element give one source path and three data paths. The mark is set
                    // when the path is found, before the file is protected.
                    if (!(shared && (e.flags & SW_SOURCE_DONE))) {
                        p.st[0] = qib_ver_get_source_pname(r.qibh, o.dbid, e.dbid, 0,
                                                           SIDWALK_PATH_SIZE, buf);
                        if (p.st[0] == TBS_STATUS_OK) {
                            p.path[0] = buf;
                            if (shared) e.flags |= SW_SOURCE_DONE;
                        } else {
                            early = true;
                        }
                    }
                    if (!early) {
                        const tbs_oid_t null_oid{};
                        p.st[1] = qib_ver_get_data_pname(r.qibh, o.dbid, &null_oid, e.dbid, 0,
                                                         SIDWALK_PATH_SIZE - 1, buf);
                        // The star makes protect_container take every file in the directory whose
                        // name begins with the returned path's last part, not just the exact name.
                        if (p.st[1] == TBS_STATUS_OK)
                            p.path[1] = std::string(buf) + "*";
                        else
                            early = true;
                    }
                    if (!early && r.acls && e.rolemap != 0) {
                        const tbs_status_t as = effective_acl(r, e.rolemap, &p.acl);
                        if (as != TBS_STATUS_OK) {
                            imsg_print(IMSG_ERROR, "Can't get effective ACL from rolemap dbid:%d - %s\n",
                                       -1, static_cast<int>(e.rolemap), tbs_strerror(as));
                            p.acl = nullptr;
                            early = true;
                        }
                    }
                }
                batch.push_back(std::move(p));
            }
            // Closed before protect_pending touches the storage, so no database transaction stays
            // open while files are being changed.
            if (trans) {
                if (early)
                    qib_ob_abort_trans(r.qibh);
                else
                    qib_ob_end_trans(r.qibh);
            }
            protect_pending(r, batch);
            i = j;
        }
    }
}

}  // namespace

// Errors of the first three stages are returned and stop the rest. Owners and containers report by
// object in the log instead, so a zero result does not mean that every object was changed.
tbs_status_t sw_apply(sidwalk_run& r) {
    tbs_status_t st = TBS_STATUS_OK;
    if (!r.recover) {
        if ((st = stage_root(r)) != TBS_STATUS_OK) return st;
        if (r.acls) {
            if ((st = stage_policies(r)) != TBS_STATUS_OK) return st;
            if ((st = stage_rolemaps(r)) != TBS_STATUS_OK) return st;
        }
        // Runs after the storage, policies and role maps are done, and before the containers,
        // which take their new groups from the tables rather than from the records written here.
        stage_owners(r);
    }
    stage_containers(r);
    for (auto& [dbid, e] : eacl_cache)
        if (e.acl != nullptr) tbs_sid_acl_free(&e.acl);
    eacl_cache.clear();
    return TBS_STATUS_OK;
}

// Gives the whole tree the identity recorded in the storage. The two entries hold it as old_sid
// and are not mapped, so sw_current returns it unchanged. With forced set, files get owner, group
// and mode whatever they had. It changes the storage without looking at execute.
tbs_status_t sw_recover_tree(sidwalk_run& r) {
    credutl_sid_credentials_t ids{};
    const int e = server_get_ids(r.stg, &ids);
    if (e != 0) {
        imsg_print(IMSG_ERROR, "Unable to get QIB ownership of \"%s\": %s\n", -1, r.stg,
                   imsg_strerror(e));
        return tbs_errno2status(e);
    }
    sid_entry owner, group;
    owner.old_sid = ids.user_sid;
    group.old_sid = ids.group_sid;
    tree_rule t;
    t.owner = &owner;
    t.group = &group;
    t.forced = true;
    std::vector<fd_t> pool_fds;
    // The pools are opened before the main walk, which needs their device and inode to pass them
    // by. A pool that can't be opened, or lies outside the storage, is not added to the skipped
    // directories.
    for (const pool_rec& p : r.pools) {
        std::string leaf;
        fd_t parent(open_parent(r, p.abs, &leaf));
        if (parent.fd < 0) continue;
        fd_t pool(open_dir_at(parent.fd, leaf.c_str()));
        struct stat st {};
        if (pool.fd < 0 || ::fstat(pool.fd, &st) != 0) continue;
        t.skip_dirs.emplace_back(st.st_dev, st.st_ino);
        pool_fds.push_back(std::move(pool));
    }
    fd_t root(::open(r.stg, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0 || !walk_tree(r, t, root.fd, r.stg)) {
        log_fail(r, kind_name(r, SW_MT_TREE, 0), 0, r.stg, "protect tree");
        imsg_print(IMSG_ERROR, "Unable to fix the protections of \"%s\": %s\n", -1, r.stg,
                   tbs_strerror(TBS_ST_ERROR));
        return TBS_ST_ERROR;
    }
    std::size_t k = 0;
    for (const pool_rec& p : r.pools) {
        if (k >= pool_fds.size()) break;
        tree_rule pt = t;
        pt.failed = false;
        pt.skip_dirs.clear();
        pt.pool = true;
        // With ACLs in use, files in pools of kind 1 or 3 are left to stage 5, which can apply the
        // ACL; here just the directories and pool_id are set.
        pt.pool_acls = r.acls && (p.kind == 1 || p.kind == 3);
        if (!walk_tree(r, pt, pool_fds[k++].fd, p.abs)) {
            log_fail(r, kind_name(r, SW_MT_TREE, 0), 0, r.stg, "protect pool");
            imsg_print(IMSG_ERROR, "Unable to fix the protections of \"%s\": %s\n", -1, r.stg,
                       tbs_strerror(TBS_ST_ERROR));
            return TBS_ST_ERROR;
        }
    }
    return TBS_STATUS_OK;
}

// Rebuilds the storage's group list from the recorded groups and those in use by file elements and
// found derived objects. It must run after stage 5, which marks the latter. With 10 recorded, 5 as
// the main group, and elements of groups 20, 10 and 5, the list becomes 10, 20.
tbs_status_t sw_recover_groups(sidwalk_run& r) {
    credutl_sid_credentials_t ids = r.ids;
    std::vector<credutl_sid_t> list;
    for (int i = 0; i < r.ids.count && i < CREDUTL_MAX_GROUPS; ++i) add_group(list, r.ids.groups[i]);
    const auto consider = [&](const credutl_sid_t& g) {
        // The main group is recorded in its own field, so it is not added to the list; identities
        // of a type below CREDUTL_SID_TYPE_UNIX are passed over too.
        if (g.type >= CREDUTL_SID_TYPE_UNIX && !credutl_sid_eq(&g, &ids.group_sid))
            add_group(list, g);
    };
    for (const obj_rec& o : r.objs[SW_MT_FILE_ELEM]) consider(r.groups[o.group].old_sid);
    for (const obj_rec& o : r.objs[SW_MT_DO])
        if (o.flags & SW_DO_FOUND) consider(r.groups[o.group].old_sid);
    if (list.size() > static_cast<std::size_t>(SIDWALK_MAX_GROUPS)) {
        imsg_print(IMSG_WARNING,
                   "Too many groups were found in \"%s\"\n.The QIB's group list will be "
                   "truncated!\n",
                   -1, r.stg);
        // Too many groups stop stage_root but are only cut off here. The recorded ones were added
        // first, so those found in the tables are the first to go.
        list.resize(SIDWALK_MAX_GROUPS);
    }
    ids.count = static_cast<std::int32_t>(list.size());
    std::copy(list.begin(), list.end(), ids.groups);
    const int e = server_set_ids(r.stg, &ids);
    if (e != 0) {
        imsg_print(IMSG_ERROR, "Unable to recover the QIB group list of \"%s\": %s\n", -1, r.stg,
                   imsg_strerror(e));
        return tbs_errno2status(e);
    }
    return TBS_STATUS_OK;
}

// Server identity kept in the ".identity" marker files of a storage
// directory.
#include "ks/srvident.h"

#include <fcntl.h>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ks/credutl_client.h"
#include "ks/fileutl.h"
#include "ks/srvprot.h"
#include "ks/stg.h"
#include "ks/sysutl_user.h"

namespace {

// Indexed by the SERVER_ID_MSG_ constants, so the order must follow them. The arguments at each
// imsg_print call must match the formats of the text they select.
const char* const server_id_texts[] = {
    "unable to access file %s: %s\n",
    "file %s is not a regular file\n",
    "file %s has more than one hard link\n",
    "file %s is not set-id\n",
    "unable to open directory %s: %s\n",
    "too many groups in group list\n",
    "unable to create directory %s: %s\n",
    "unable to create file %s: %s\n",
    "unable to set set-id on file %s: %s\n",
    "unable to set ownership of file %s: %s\n",
    "unable to chmod %s to %o: %s\n",
    "unable to remove %s: %s\n",
    "unable to rename %s to %s: %s\n",
    "Group \"%s\"(%d) already added\n",
    "Group \"%s\"(%d) does not exist.\n",
    "file or directory \"%s\" does not exist.\n",
    "*WRONG*",
    "Expected protections:\n",
    "Actual protections:\n",
    "    owner: %s  %s\n    group: %s  %s\n    mode:  0%.3o  %s\n",
    "Expected ownership:\n",
    "Actual ownership:\n",
    "    owner: %s  %s\n    group: %s  %s\n",
    "unable to setegid to %d: %s\n",
    "unable to seteuid to %d: %s\n",
    "unable to access directory %s: %s\n",
    "object %s is not a directory.\n",
    "unable to retrieve file system ACL for path '%s': %s\n",
    "unable to set file system ACL for path '%s': %s\n",
    "unable to show ACL: %s\n",
    "Failure converting storage creds to whole creds\n",
};
// Catches a text added or dropped without its constant. It compares the count alone, so two
// swapped texts would go unnoticed.
static_assert(sizeof server_id_texts / sizeof server_id_texts[0] == SERVER_ID_MSG_COUNT);

// The message number for each text, by the same index. The numbers are not consecutive at the end:
// index 26 has 27 and index 27 has 47, so an index can't be turned into a number by adding one.
const std::int16_t server_id_numbers[SERVER_ID_MSG_COUNT] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 47, 48, 49, 52,
};

// Equal to the credential group limit, so the list read_ids collects never exceeds what a
// credential record is meant to hold.
constexpr int max_group_files = CREDUTL_MAX_GROUPS;

// Adds a slash only where one is missing: "a" and "a/" both give "a/uid". An empty directory gives
// the bare name, relative to the working directory.
std::string join(const char* dir, const char* name) {
    std::string p(dir);
    if (!p.empty() && p.back() != '/') p += '/';
    return p + name;
}

std::string id_dir(const char* dir) {
    return join(dir, SERVER_ID_DIR);
}
std::string old_dir(const char* dir) {
    return join(dir, SERVER_ID_OLD_DIR);
}
// The full path is for messages. The marker checks and changes themselves use the open directory
// and the bare name, so they can't be led elsewhere by a path that changes meanwhile.
std::string marker(const char* dir, const char* name) {
    return join(id_dir(dir).c_str(), name);
}
// Adding and removing must build the same name, so both come here. The id is printed as signed
// decimal: 20 gives "group.20" and -2 gives "group.-2".
std::string group_name(std::int32_t gid) {
    return "group." + std::to_string(gid);
}

const char* group_text(std::int32_t gid) {
    const credutl_sid_t sid = credutl_gid_to_sid(gid);
    return sysutl_gsid_to_group(&sid, SYSUTL_SID_NAME, nullptr);
}

// lstat makes a dangling link count as present. Any failure counts as absent, including one for
// lack of permission.
bool lexists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Opens dir/.identity without following a link; -1 with errno.
int open_id_dir(const char* dir) {
    return open(id_dir(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Result of checking one marker.
struct marker_stat {
    // 0 means the marker passed, 1 that it is malformed, and another value is the error from
    // fstatat. st is filled in except in that last case.
    int status;  // 0, 1 or an errno value
    struct stat st;
};

// The checks every marker goes through, relative to the open .identity.
marker_stat check_marker(int dfd, const std::string& path, const char* name, mode_t setid_bit) {
    // The identity is stored as file ownership, so a marker counts only if its inode can be relied
    // on. Whoever calls this still has to check the owner; this looks at type, links and the
    // set-id bit.
    marker_stat r{};
    // Not following links means a symbolic link is seen as itself and then refused as not regular.
    if (fstatat(dfd, name, &r.st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        // Lack of permission is returned without a message; the caller sees it in the status.
        if (e != EACCES)
            imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_ACCESS_FILE,
                       path.c_str(), imsg_strerror(e));
        r.status = e;
        return r;
    }
    int index = -1;
    if (!S_ISREG(r.st.st_mode)) {
        index = SERVER_ID_MSG_NOT_REGULAR;
    } else if (r.st.st_nlink > 1) {
        // A set-id file from elsewhere, linked in under a marker's name, would otherwise lend its
        // owner to the identity.
        index = SERVER_ID_MSG_HARD_LINKS;
    } else if ((r.st.st_mode & setid_bit) == 0) {
        // An unprivileged chown clears the set-id bits, so the bit shows that the mode was set
        // after the file got its present owner.
        index = SERVER_ID_MSG_NOT_SETID;
    }
    if (index >= 0) {
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, index, path.c_str());
        r.status = 1;
    }
    return r;
}

// A marker whose owner is not the one it must have was planted by someone
// else: refused like a malformed one.
int refuse_owner(const std::string& path) {
    imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_ACCESS_FILE, path.c_str(),
               imsg_strerror(EPERM));
    return 1;
}

// The uid marker, checked; its owner is the identity uid.
int read_uid_marker(const char* dir, int dfd, uid_t* uid) {
    const std::string path = marker(dir, "uid");
    // dfd may be the failed result of open_id_dir, whose errno is still needed here. Call this
    // directly after the open.
    if (dfd < 0) {
        const int e = errno;
        if (e != EACCES)
            imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_ACCESS_FILE,
                       path.c_str(), imsg_strerror(e));
        return e;
    }
    marker_stat m = check_marker(dfd, path, "uid", S_ISUID);
    if (m.status != 0) return m.status;
    struct stat dst;
    // The marker and the directory around it must have the same owner. A uid marker put there by
    // another user fails this even if it is well formed.
    if (fstat(dfd, &dst) != 0 || dst.st_uid != m.st.st_uid) return refuse_owner(path);
    *uid = m.st.st_uid;
    return 0;
}

// While a root process works on a storage directory's identity files, it
// acts as the storage owner (the directory's owner and group, as reading the
// identity does): whatever others manage to plant, the work can reach only
// what the owner could.
class as_storage_owner {
public:
    // Does nothing unless the process is effectively root and dir can be examined as a directory.
    // The effective ids belong to the whole process, so other threads act under them too while the
    // object lives.
    explicit as_storage_owner(const char* dir) {
        struct stat st;
        if (geteuid() != 0 || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return;
        // Remembers whether the switch took place, so the destructor does not restore ids that
        // were never changed.
        switched_ = server_set_effective_ids(static_cast<std::int32_t>(st.st_uid),
                                             static_cast<std::int32_t>(st.st_gid), &old_uid_,
                                             &old_gid_) == 0;
    }
    ~as_storage_owner() {
        if (switched_) server_restore_effective_ids(old_uid_, old_gid_);
    }
    // A copy would restore the ids a second time, perhaps in the middle of other work.
    as_storage_owner(const as_storage_owner&) = delete;
    as_storage_owner& operator=(const as_storage_owner&) = delete;

private:
    bool switched_ = false;
    std::int32_t old_uid_ = -1;
    std::int32_t old_gid_ = -1;
};

// Whether dir/.identity.old is what a change leaves behind: a real
// directory (not a link planted in its name) owned as .identity must be,
// by the owner of its own uid marker, and that owner is the storage owner
// (or the storage directory is root's).
bool genuine_old(const char* dir) {
    const std::string old = old_dir(dir);
    // The descriptor is kept through the checks, so the owner and the marker are both read from
    // the same directory even if the name is changed meanwhile.
    const int fd = open(old.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Nothing there is an ordinary answer and gets no message.
        if (errno != ENOENT)
            imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_ACCESS_FILE, old.c_str(),
                       imsg_strerror(errno == ELOOP ? EPERM : errno));
        return false;
    }
    struct stat ost, dst;
    // The first half of the test: the kept directory belongs to the storage owner, or the storage
    // directory is root's and the owner may be another.
    bool ok = fstat(fd, &ost) == 0 && stat(dir, &dst) == 0 &&
              (ost.st_uid == dst.st_uid || dst.st_uid == 0);
    if (ok) {
        const std::string uid_path = join(old.c_str(), "uid");
        marker_stat m = check_marker(fd, uid_path, "uid", S_ISUID);
        // The second half: the uid marker inside is well formed and has the same owner as the kept
        // directory.
        ok = m.status == 0 && m.st.st_uid == ost.st_uid;
    }
    close(fd);
    if (!ok) refuse_owner(old);
    return ok;
}

// Puts a kept .identity.old back in place of .identity.  A missing .identity
// counts as removed: a change that stopped after the rename must not leave
// the directory without its identity.  Only a genuine .identity.old is put
// back: anything else there is left alone, and so is .identity.
void repair(const char* dir) {
    const std::string old = old_dir(dir);
    const std::string cur = id_dir(dir);
    // The usual case: no change was interrupted, so there is nothing to do and no reason to switch
    // ids.
    if (!lexists(old)) return;
    // Stays in force until the return, so the checks, the removal and the rename all run under it.
    as_storage_owner owner(dir);
    if (!genuine_old(dir)) return;
    // rename can't replace a directory that still has files in it, so the current one has to go
    // first. If that fails, the kept one stays where it is for a later repair.
    if (lexists(cur) && fileutl_rm(cur.c_str(), FILEUTL_RECURSIVE) != 0) return;
    (void)rename(old.c_str(), cur.c_str());
}

// gid and group markers: only the identity uid or root may have made them.
int read_group_marker(int dfd, const std::string& path, const char* name, uid_t uid, gid_t* gid) {
    // The value is the group that owns the file; the file's name is not consulted. Root is
    // accepted as owner because group_owner_mode may give group markers to root.
    marker_stat m = check_marker(dfd, path, name, S_ISGID);
    if (m.status != 0) return m.status;
    if (m.st.st_uid != uid && m.st.st_uid != 0) return refuse_owner(path);
    *gid = m.st.st_gid;
    return 0;
}

// Collects uid, gid and groups from the owners of the marker files and converts them to SIDs.
// Returns 0, 1 for a refused marker or too many groups, or an error value. sidcreds is not written
// unless the markers were all accepted.
int read_ids(const char* dir, credutl_sid_credentials_t* sidcreds) {
    std::int32_t old_uid = -1, old_gid = -1;
    bool switched = false;
    // Root reads as the storage owner, so the markers must be reachable with the owner's rights.
    // Other callers read with their own.
    if (geteuid() == 0) {
        struct stat st;
        if (stat(dir, &st) != 0) {
            const int e = errno;
            imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_ACCESS_DIR, dir,
                       imsg_strerror(e));
            return e;
        }
        if (!S_ISDIR(st.st_mode)) {
            imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_NOT_DIR, dir);
            return ENOTDIR;
        }
        // Records whether there is anything to restore further down.
        switched =
            server_set_effective_ids(static_cast<std::int32_t>(st.st_uid),
                                     static_cast<std::int32_t>(st.st_gid), &old_uid, &old_gid) == 0;
    }

    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::int32_t> groups;
    const int dfd = open_id_dir(dir);
    // The uid comes first, because the owner checks of the gid and group markers compare against
    // it.
    int status = read_uid_marker(dir, dfd, &uid);
    if (status == 0) status = read_group_marker(dfd, marker(dir, "gid"), "gid", uid, &gid);
    if (status == 0) {
        // closedir closes the descriptor it was given, while dfd is still needed for the marker
        // checks, so the listing works on a duplicate.
        const int lfd = dup(dfd);
        DIR* d = lfd >= 0 ? fdopendir(lfd) : nullptr;
        if (d == nullptr) {
            const int e = errno;
            if (lfd >= 0) close(lfd);
            imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_OPEN_DIR,
                       id_dir(dir).c_str(), imsg_strerror(e));
            status = e;
        } else {
            // A duplicate shares its read position with the original, so the listing is set to the
            // start explicitly.
            rewinddir(d);
            while (status == 0) {
                errno = 0;
                struct dirent* ent = readdir(d);
                if (ent == nullptr) break;  // the end, or a read failure: the list ends
                // Skips empty slots and names without the "group." prefix, which also passes over
                // the uid and gid markers.
                if (ent->d_ino == 0 || std::strncmp(ent->d_name, "group.", 6) != 0) continue;
                gid_t g = 0;
                const int rc =
                    read_group_marker(dfd, marker(dir, ent->d_name), ent->d_name, uid, &g);
                // One bad group marker fails the whole read, with status 1 whatever the cause, so
                // a shortened group list is never returned as complete.
                if (rc != 0) {
                    status = 1;
                } else if (groups.size() >= static_cast<std::size_t>(max_group_files)) {
                    imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_TOO_MANY_GROUPS);
                    status = 1;
                } else {
                    groups.push_back(static_cast<std::int32_t>(g));
                }
            }
            closedir(d);
        }
    }
    if (dfd >= 0) close(dfd);
    // Comes before the status test, so the caller's ids are restored on failure as well.
    if (switched) server_restore_effective_ids(old_uid, old_gid);
    if (status != 0) return status;

    credutl_credentials_t creds;
    credutl_init_credentials(static_cast<std::int32_t>(uid), static_cast<std::int32_t>(gid),
                             static_cast<int>(groups.size()), groups.data(), &creds);
    return credutl_credentials_to_sid_credentials(&creds, sidcreds);
}

// One marker file in the open .identity.
int create_marker(int dfd, const std::string& path, const char* name, uid_t owner, gid_t group,
                  mode_t mode, bool is_group_file, std::int32_t gid_for_text) {
    if (is_group_file) {
        struct stat st;
        // A group that is already recorded gets a message but counts as success, so adding it
        // twice does no harm.
        if (fstatat(dfd, name, &st, 0) == 0) {
            imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_GROUP_ADDED,
                       group_text(gid_for_text), static_cast<int>(gid_for_text));
            return 0;
        }
        // Only a clear "not there" leads on to creation.
        if (errno != ENOENT) {
            const int e = errno;
            imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_ACCESS_FILE,
                       path.c_str(), imsg_strerror(e));
            return e;
        }
    }
    // O_EXCL makes an existing name an error instead of reusing a file someone else made. Mode
    // 0600 carries no set-id bit, so a marker left half done fails check_marker.
    const int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_CREATE_FILE, path.c_str(),
                   imsg_strerror(e));
        return e;
    }
    int status = 0;
    struct stat st;
    // The owner must be set before the mode, because a chown may clear the set-id bits that fchmod
    // is about to add.
    if (fchown(fd, owner, group) != 0) {
        status = errno;
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_SET_OWNER, path.c_str(),
                   imsg_strerror(status));
    } else if (fchmod(fd, mode) != 0) {
        status = errno;
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_SET_SETID, path.c_str(),
                   imsg_strerror(status));
    } else if (fstat(fd, &st) != 0) {
        status = errno;
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_ACCESS_FILE, path.c_str(),
                   imsg_strerror(status));
    } else if ((st.st_mode & 07777) != mode) {
        // fchmod can report success and still drop the set-gid bit when an unprivileged caller is
        // not in the file's group. Such a marker would be refused on reading, so it is caught
        // here.
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_SET_SETID, path.c_str(),
                   imsg_strerror(errno));
        status = 1;
    }
    close(fd);
    if (status != 0) unlinkat(dfd, name, 0);
    return status;
}

// Chooses owner and mode for gid and group markers. 02050 is set-gid with read and execute for the
// group; 02410 is set-gid with read for the owner and execute for the group. The flag is copied
// under the mutex, so owner and mode come from the same value.
void group_owner_mode(uid_t uid, uid_t* owner, mode_t* mode) {
    zephthread_mutex_lock(&server_id_mutex);
    const bool root_owned = root_own_group_file != 0;
    zephthread_mutex_unlock(&server_id_mutex);
    *owner = root_owned ? 0 : uid;
    *mode = root_owned ? 02050 : 02410;
}

// Records the gid twice: in the name, for finding the marker again, and as the file's group, which
// is what read_ids uses.
int create_group_marker(const char* dir, int dfd, uid_t uid, std::int32_t gid) {
    uid_t owner;
    mode_t mode;
    group_owner_mode(uid, &owner, &mode);
    const std::string name = group_name(gid);
    return create_marker(dfd, marker(dir, name.c_str()), name.c_str(), owner,
                         static_cast<gid_t>(gid), mode, true, gid);
}

int remove_id_tree(const char* dir) {
    const std::string p = id_dir(dir);
    if (fileutl_rm(p.c_str(), FILEUTL_RECURSIVE | FILEUTL_QUIET) != 0) {
        // A failure that left errno at 0 must not come back as success, so it is returned as EIO.
        const int e = errno != 0 ? errno : EIO;
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_REMOVE, p.c_str(),
                   imsg_strerror(e));
        return e;
    }
    return 0;
}

// Makes dir/.identity with its markers.
int create_id_dir(const char* dir, const credutl_credentials_t& creds) {
    // There must be no .identity yet, since mkdir fails on an existing one. A failure after that
    // removes the whole directory, so an identity with markers missing is not left behind.
    const std::string p = id_dir(dir);
    if (mkdir(p.c_str(), 0700) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_CREATE_DIR, p.c_str(),
                   imsg_strerror(e));
        return e;
    }
    const uid_t uid = static_cast<uid_t>(creds.uid);
    const gid_t gid = static_cast<gid_t>(creds.gid);
    const int dfd = open_id_dir(dir);
    // Done through the descriptor, so the owner is set on the directory that was opened, not on
    // whatever bears the name by now. The owner must be the identity uid, because read_uid_marker
    // compares it with the uid marker's.
    if (dfd < 0 || fchown(dfd, uid, gid) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_SET_OWNER, p.c_str(),
                   imsg_strerror(e));
        if (dfd >= 0) close(dfd);
        remove_id_tree(dir);
        return e;
    }
    uid_t gowner;
    mode_t gmode;
    group_owner_mode(uid, &gowner, &gmode);
    // 04400 is set-uid with read for the owner. With is_group_file false, an existing file is an
    // error and not an "already added" notice.
    int status = create_marker(dfd, marker(dir, "uid"), "uid", uid, gid, 04400, false, 0);
    if (status == 0)
        status = create_marker(dfd, marker(dir, "gid"), "gid", gowner, gid, gmode, false, 0);
    // Clamps the count to the array: -1 becomes 0, and a count above CREDUTL_MAX_GROUPS becomes
    // that limit.
    const int n =
        creds.count < 0 ? 0 : (creds.count > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : creds.count);
    // Stops at the first marker that can't be made; the cleanup below then removes those already
    // made.
    for (int i = 0; status == 0 && i < n; ++i)
        status = create_group_marker(dir, dfd, uid, creds.groups[i]);
    close(dfd);
    if (status != 0) {
        remove_id_tree(dir);
        return status;
    }
    return 0;
}

// Removes dir/.identity.old after a new .identity is complete; left behind
// it would be put back over the new one by the next repair.
int drop_old(const char* dir) {
    const std::string old = old_dir(dir);
    if (!lexists(old)) return 0;
    as_storage_owner owner(dir);
    // Cleared so that the ENOENT test below sees an error from this removal and not an older one.
    // ENOENT means the directory is already gone, which is the wanted result.
    errno = 0;
    if (fileutl_rm(old.c_str(), FILEUTL_RECURSIVE | FILEUTL_QUIET) != 0 && errno != ENOENT) {
        const int e = errno != 0 ? errno : EIO;
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_REMOVE, old.c_str(),
                   imsg_strerror(e));
        return e;
    }
    return 0;
}

}  // namespace

const imsg_msg_table _server_id_ks_msg_table = {
    "ks_lib", "server_id", 17, SERVER_ID_MSG_COUNT, server_id_texts, server_id_numbers,
};

// When it is not 0, new gid and group markers belong to root. The code here reads and sets it
// under server_id_mutex.
std::int32_t root_own_group_file = 0;
zephthread_mutex server_id_mutex = ZEPHTHREAD_MUTEX_INITIALIZER;

// Reads without a repair, so asking for the identity changes nothing in the directory.
int server_get_ids(const char* dir, credutl_sid_credentials_t* sidcreds) {
    return read_ids(dir, sidcreds);
}

// Makes the process take on the identity stored in dir. A change that was cut short is undone
// first, so the ids read are those of a complete set. They then pass through the whole and full
// forms before being set.
int server_establish_identity_substituted(const char* dir) {
    repair(dir);
    credutl_sid_credentials_t sidcreds;
    const int rc = read_ids(dir, &sidcreds);
    if (rc != 0) return rc;
    credutl_whole_credentials_t whole{};
    if (credutl_interpret_local_sid_credentials(&sidcreds, &whole) != 0) {
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_CONVERT);
        return 1;
    }
    // Zeroed because the release below runs even if the conversion into it failed.
    credutl_full_credentials_t full{};
    int status = credutl_whole_credentials_to_wexa(&whole, &full);
    credutl_free_whole_credentials(&whole);
    if (status == 0) status = credutl_set_credentials_wexa(&full);
    credutl_free_credentials_wexa(&full);
    // Failures of the last two steps come back as 1, while a failed read above returns the status
    // of read_ids.
    return status == 0 ? 0 : 1;
}

// Replaces the identity so that an interruption can be undone: the old directory is set aside, the
// new one is built, and only then is the old one dropped. The storage directory itself is
// protected last, once the new identity stands.
int server_set_ids(const char* dir, const credutl_sid_credentials_t* sidcreds) {
    credutl_credentials_t creds;
    credutl_sid_credentials_to_credentials(sidcreds, &creds);
    // A leftover .identity.old has to be dealt with first. The rename below can't replace it while
    // it has files in it, and it may hold the identity that should count.
    repair(dir);
    const std::string cur = id_dir(dir);
    const std::string old = old_dir(dir);
    // ENOENT means there was no identity before, so there is nothing to set aside.
    if (rename(cur.c_str(), old.c_str()) != 0 && errno != ENOENT) {
        const int e = errno;
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_RENAME, cur.c_str(),
                   old.c_str(), imsg_strerror(e));
        return e;
    }
    // If this fails, .identity.old stays behind and the repair in a later call can put it back.
    int rc = create_id_dir(dir, creds);
    if (rc == 0) rc = drop_old(dir);
    if (rc != 0) return rc;
    return server_protect_fsobj(dir, sidcreds, 0, 0);
}

int server_set_ids_flag(const char* dir, const credutl_sid_credentials_t* sidcreds) {
    return server_set_ids(dir, sidcreds);
}

// Stores the credentials of the calling process. Nothing is set aside here, so an existing
// .identity makes the call fail in mkdir and stays as it was.
int server_save_ids(const char* dir) {
    credutl_credentials_t creds;
    if (credutl_get_credentials(&creds) != 0) return 1;
    const int rc = create_id_dir(dir, creds);
    return rc != 0 ? rc : drop_old(dir);
}

int server_save_ids_flag(const char* dir) {
    return server_save_ids(dir);
}

int server_add_group_id(const char* dir, const credutl_sid_t* group_sid) {
    const std::int32_t gid = credutl_sid_to_gid(group_sid);
    // Done first, so the marker goes into the identity that will stay. Added to one that a later
    // repair replaces, it would be lost.
    repair(dir);
    const int dfd = open_id_dir(dir);
    uid_t uid = 0;
    // The new marker may have to belong to the identity uid, so that is read and checked first. A
    // failed open is handled in there too.
    if (read_uid_marker(dir, dfd, &uid) != 0) {
        if (dfd >= 0) close(dfd);
        return 1;
    }
    const int rc = create_group_marker(dir, dfd, uid, gid);
    close(dfd);
    return rc;
}

int server_remove_group_id(const char* dir, const credutl_sid_t* group_sid) {
    const std::int32_t gid = credutl_sid_to_gid(group_sid);
    repair(dir);
    const std::string name = group_name(gid);
    const std::string path = marker(dir, name.c_str());
    // Relative to .identity opened without following a link: a directory
    // put in its place cannot have a file elsewhere removed.
    const int dfd = open_id_dir(dir);
    struct stat st;
    if (dfd < 0 || fstatat(dfd, name.c_str(), &st, 0) != 0) {
        const int e = errno;
        if (dfd >= 0) close(dfd);
        // A group that is not recorded gets a message and counts as removed. A missing .identity
        // ends up here as well.
        if (e == ENOENT) {
            imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_GROUP_MISSING,
                       group_text(gid), static_cast<int>(gid));
            return 0;
        }
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_ACCESS_FILE, path.c_str(),
                   imsg_strerror(e));
        return e;
    }
    const int rc = unlinkat(dfd, name.c_str(), 0);
    // Saved before close, which may change errno.
    const int e = errno;
    close(dfd);
    if (rc != 0) {
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_REMOVE, path.c_str(),
                   imsg_strerror(e));
        return e;
    }
    return 0;
}

int server_allow_add_group_id(const char* dir, int allow) {
    // Sticky while open to all, so that nobody can replace a marker that is
    // not their own.
    const mode_t mode = allow != 0 ? 01777 : 0700;
    const int dfd = open_id_dir(dir);
    // The mode is changed through the descriptor, so a link in place of .identity can't direct the
    // change to another directory.
    if (dfd < 0 || fchmod(dfd, mode) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_CHMOD, id_dir(dir).c_str(),
                   static_cast<unsigned>(mode), imsg_strerror(e));
        if (dfd >= 0) close(dfd);
        return 1;
    }
    close(dfd);
    return 0;
}

int server_remove_id_dir(const char* dir) {
    // Lives until after the return value is computed, so the removal runs under the owner's ids
    // and the caller's are restored afterwards.
    as_storage_owner owner(dir);
    return remove_id_tree(dir);
}

namespace {

// One effective id; 0, or the system error after its message.
int set_egid(std::int32_t gid) {
    if (setegid(static_cast<gid_t>(gid)) == 0) return 0;
    const int e = errno;
    imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_SETEGID, static_cast<int>(gid),
               imsg_strerror(e));
    return e;
}

int set_euid(std::int32_t uid) {
    if (seteuid(static_cast<uid_t>(uid)) == 0) return 0;
    const int e = errno;
    imsg_print(IMSG_ERROR, &_server_id_ks_msg_table, SERVER_ID_MSG_SETEUID, static_cast<int>(uid),
               imsg_strerror(e));
    return e;
}

}  // namespace

// Stores the previous ids before changing anything, so the caller has them even when the call
// fails. On success both ids are changed.
int server_set_effective_ids(std::int32_t uid, std::int32_t gid, std::int32_t* old_uid,
                             std::int32_t* old_gid) {
    const auto ouid = static_cast<std::int32_t>(geteuid());
    const auto ogid = static_cast<std::int32_t>(getegid());
    if (old_uid != nullptr) *old_uid = ouid;
    if (old_gid != nullptr) *old_gid = ogid;
    // The group goes first: once the effective uid is no longer root's, the process may not switch
    // to an arbitrary gid.
    int rc = set_egid(gid);
    if (rc != 0) return rc;
    rc = set_euid(uid);
    // Takes the group change back, so a failure does not leave the new gid combined with the old
    // uid.
    if (rc != 0) (void)setegid(static_cast<gid_t>(ogid));
    return rc;
}

int server_restore_effective_ids(std::int32_t old_uid, std::int32_t old_gid) {
    // Going back to root: while the process is still the storage owner it
    // may only take its real or saved gid, so the gid waits for the uid.
    const int rc = set_euid(old_uid);
    // If the uid can't be restored the gid is not tried, and the uid's error is returned.
    return rc != 0 ? rc : set_egid(old_gid);
}

// Changes the process to the user and group "nobody". A failed step does not stop the ones after
// it, and last keeps the latest error: if setgid fails and setuid works, the setgid error is still
// returned.
int server_establish_nonpriv_identity() {
    int last = 0;
    struct group grp;
    struct group* gr = nullptr;
    char* gbuf = nullptr;
    const int grc = sysutl_getgrnam_r("nobody", &grp, &gbuf, &gr);
    struct passwd pwd;
    struct passwd* pw = nullptr;
    char* pbuf = nullptr;
    const int prc = sysutl_getpwnam_r("nobody", &pwd, &pbuf, &pw);
    if (grc != 0 || gr == nullptr) {
        last = EINVAL;
    } else {
        const gid_t g = gr->gr_gid;
        // Reduces the supplementary groups to this one, so that none of the former groups stays
        // with the process. Groups and gid must come before setuid, which gives up the right to
        // change them.
        if (setgroups(1, &g) != 0) last = errno;
        if (setgid(g) != 0) last = errno;
    }
    if (prc != 0 || pw == nullptr) {
        // For root, setuid changes the real, effective and saved uid together, so the process
        // can't go back afterwards.
        last = EINVAL;
    } else if (setuid(pw->pw_uid) != 0) {
        last = errno;
    }
    stg_free(gbuf);
    stg_free(pbuf);
    return last;
}

// From here on new gid and group markers are made as root's. This takes effect only for an
// effective root, which can give files to root, and nothing here switches it off again.
void server_advice_impersonation(void*, void*) {
    if (geteuid() != 0) return;
    zephthread_mutex_lock(&server_id_mutex);
    root_own_group_file = 1;
    zephthread_mutex_unlock(&server_id_mutex);
}

int server_enable_network_write() {
    return 1;
}

int server_take_ownership(void*, int* result) {
    // The caller may pass null if it does not want the result.
    if (result != nullptr) *result = 0;
    return 1;
}

int server_replace_server_process_group() {
    return 0;
}

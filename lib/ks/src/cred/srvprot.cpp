// Files and directories of server storage: creation, protection, checks,
// access tests, tree walks and the ".hostname" marker.
#include "ks/srvprot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ks/fileutl.h"
#include "ks/hostutl_where.h"
#include "ks/imsg_format.h"
#include "ks/ks_msgs.h"
#include "ks/srvident.h"
#include "ks/stg.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_user.h"
#include "ks/trace.h"
#include "text/fileutl_walk_at.h"

namespace {

// Default table for the messages here; the calls that pass _ks_ks_msg_table instead take the
// general KS_MSG_ texts, so an index must go with the table it belongs to.
const imsg_msg_table* const T = &_server_id_ks_msg_table;

// Says whether an ACL call failed only because ACLs are not available. Callers then carry on with
// the mode bits alone instead of reporting an error.
bool not_supported(int e) {
    return e == ENOTSUP || e == ENOSYS;
}

// Numeric owner and group. In protect_at a value of -1 means that this half of the ownership stays
// as it is.
struct ids {
    std::int32_t uid;
    std::int32_t gid;
};

ids ids_of(const credutl_sid_credentials_t* sidcreds) {
    credutl_credentials_t c;
    credutl_sid_credentials_to_credentials(sidcreds, &c);
    return {c.uid, c.gid};
}

// Closes a descriptor of its own when it goes.
class own_fd {
public:
    explicit own_fd(int fd = -1) : fd_(fd) {}
    ~own_fd() {
        if (fd_ >= 0) close(fd_);
    }
    // Not copyable: two owners would close the same number twice, and the second close could hit
    // an unrelated descriptor opened in between.
    own_fd(const own_fd&) = delete;
    own_fd& operator=(const own_fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A name for the very object open on fd, for the calls that take only a
// path: the process's own link to its descriptor, which resolves to that
// object and no other, whatever happens to the names around it.
std::string object_name(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// If fcntl fails this answers false, so the caller goes on to the plain descriptor call, which
// then reports the bad descriptor itself.
bool opened_as_path(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    return fl != -1 && (fl & O_PATH) != 0;
}

// fchmod refuses a descriptor opened with O_PATH (EBADF), so such objects are reached through
// their /proc link, which needs /proc to be mounted. The error is left in errno, whereas the two
// ACL helpers below hand the error number back as their result.
int chmod_object(int fd, mode_t mode) {
    return opened_as_path(fd) ? chmod(object_name(fd).c_str(), mode) : fchmod(fd, mode);
}
int acl_get_object(int fd, sysutl_acl_t* acl) {
    return opened_as_path(fd)
               ? sysutl_acl_get_file(object_name(fd).c_str(), SYSUTL_ACL_TYPE_ACCESS, acl)
               : sysutl_acl_get_fd(fd, acl);
}
int acl_set_object(int fd, sysutl_acl_t acl) {
    return opened_as_path(fd)
               ? sysutl_acl_set_file(object_name(fd).c_str(), SYSUTL_ACL_TYPE_ACCESS, acl)
               : sysutl_acl_set_fd(fd, acl);
}

// Appends one message of the table to a report.
void append(std::string* out, int index, ...) {
    // One message is formatted within this fixed buffer. ACL listings, which can be long, are
    // added directly by append_acl and do not pass through it.
    char buf[4096];
    va_list ap;
    va_start(ap, index);
    imsg_vsnprintf(buf, sizeof buf, T, index, ap);
    va_end(ap);
    *out += buf;
}

// Adds the ACL as text, or a message giving the reason when it cannot be rendered, so a report has
// something under its heading either way. EINVAL stands in when the call succeeds but yields no
// text.
void append_acl(std::string* out, sysutl_acl_t acl) {
    ssize_t len = 0;
    char* text = nullptr;
    const int rc = sysutl_acl_to_text(acl, &len, &text);
    if (rc != 0 || text == nullptr) {
        append(out, SERVER_ID_MSG_SHOW_ACL, imsg_strerror(rc != 0 ? rc : EINVAL));
        return;
    }
    *out += text;
    // Ends the listing with a newline so that the next message of the report starts on its own
    // line.
    if (!out->empty() && out->back() != '\n') *out += '\n';
    sysutl_acl_free(&text);
}

// Copies the text with its terminating NUL into stg_malloc memory, which then belongs to the
// caller. The result is null when the allocation fails.
char* heap_text(const std::string& s) {
    auto* p = static_cast<char*>(stg_malloc(static_cast<std::uint32_t>(s.size() + 1)));
    if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// The returned name is valid only until a later lookup reuses the buffer, so callers copy it at
// once. The same holds for group_name.
const char* user_name(std::int32_t uid) {
    const credutl_sid_t s = credutl_uid_to_sid(uid);
    return sysutl_usid_to_user(&s, SYSUTL_SID_NAME, nullptr);
}
const char* group_name(std::int32_t gid) {
    const credutl_sid_t s = credutl_gid_to_sid(gid);
    return sysutl_gsid_to_group(&s, SYSUTL_SID_NAME, nullptr);
}

// The new mode of a protection: 07777 bits of old, without clear, plus set.
mode_t masked_mode(mode_t old, std::int32_t clear_mask, std::int32_t set_mask) {
    // A clear mask of -1 drops every old bit, so the set mask alone gives the mode; a set mask of
    // -1 adds nothing. Example: old 0100664, clear 022, set 0100 gives 0664, then 0644, then 0744.
    // The file type bits never reach the result.
    mode_t m = clear_mask == -1 ? 0 : (old & 07777 & ~static_cast<mode_t>(clear_mask));
    if (set_mask != -1) m |= static_cast<mode_t>(set_mask) & 07777;
    return m;
}

// Protects one object, never through a link to it: the object open on fd,
// or with fd -1 the object name in dirfd, opened for the purpose (O_PATH,
// not following a link).  Every change then goes to that object, whatever
// is renamed or swapped around it meanwhile; path names it in messages.
int protect_at(int dirfd, const char* name, int fd, const char* path, const ids& id,
               std::int32_t clear_mask, std::int32_t set_mask, int use_acl, sysutl_acl_t acl) {
    // Only a descriptor opened here is owned and closed here; one passed in by the caller stays
    // open. O_PATH needs no read or write permission on the object, so one with mode 0 can be
    // protected too.
    own_fd opened(fd < 0 ? openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (fd < 0) fd = opened.get();
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, T, SERVER_ID_MSG_ACCESS_FILE, path, imsg_strerror(e));
        return e;
    }
    // The owner is set only if a requested id differs from the present one. An id of -1 is passed
    // through to fchownat, which leaves that half alone. The empty name with AT_EMPTY_PATH makes
    // the call act on the descriptor itself, even when that is a link.
    if (id.uid != -1 || id.gid != -1) {
        const bool change = (id.uid != -1 && static_cast<uid_t>(id.uid) != st.st_uid) ||
                            (id.gid != -1 && static_cast<gid_t>(id.gid) != st.st_gid);
        if (change && fchownat(fd, "", static_cast<uid_t>(id.uid), static_cast<gid_t>(id.gid),
                               AT_EMPTY_PATH) != 0) {
            const int e = errno;
            imsg_print(IMSG_ERROR, T, SERVER_ID_MSG_SET_OWNER, path, imsg_strerror(e));
            return e;
        }
    }
    // Masks that change nothing make this an ownership-only call. The return comes before the ACL
    // step as well, so an ACL passed along with such masks is not applied.
    if (clear_mask == 0 && (set_mask == 0 || set_mask == -1)) return 0;
    if (S_ISLNK(st.st_mode)) return 0;  // a link has no mode or ACL of its own

    const mode_t mode = masked_mode(st.st_mode, clear_mask, set_mask);
    // No chmod is issued when the bits already match, for example old 0644 with clear 022 and set
    // 0400, which gives 0644 again.
    if (mode != (st.st_mode & 07777) && chmod_object(fd, mode) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, T, SERVER_ID_MSG_CHMOD, path, static_cast<unsigned>(mode),
                   imsg_strerror(e));
        return e;
    }
    if (use_acl == 0) return 0;
    int result = 0;
    // An ACL given by the caller replaces the access ACL of the object. Where ACLs are not
    // supported the mode set above is enough and the call still succeeds.
    if (acl != nullptr) {
        const int rc = acl_set_object(fd, acl);
        if (rc != 0 && !not_supported(rc)) {
            imsg_print(IMSG_ERROR, T, SERVER_ID_MSG_SET_ACL, path, imsg_strerror(rc));
            result = rc;
        }
    } else if (!((clear_mask == 0 || clear_mask == -1) && (set_mask == 0 || set_mask == -1))) {
        // Without a given ACL the present one is adjusted by the same masks, which takes a read, a
        // change and a write back. This branch is skipped when neither mask names real bits.
        sysutl_acl_t cur = nullptr;
        const int rc = acl_get_object(fd, &cur);
        if (rc != 0) {
            // Failing to read the ACL is at most a warning: the mode has already been changed, and
            // the result stays 0.
            if (!not_supported(rc))
                imsg_print(IMSG_WARNING, T, SERVER_ID_MSG_GET_ACL, path, imsg_strerror(rc));
        } else {
            // Here -1 means no bits in either mask. A clear mask of -1 therefore removes nothing
            // from the ACL entries, although it empties the old mode in masked_mode.
            const mode_t rm = clear_mask == -1 ? 0 : static_cast<mode_t>(clear_mask);
            const mode_t add = set_mask == -1 ? 0 : static_cast<mode_t>(set_mask);
            int mrc = sysutl_acl_modify_perms(&cur, rm, add);
            if (mrc != 0) {
                imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OPERATION_PATH,
                           "sysutl_acl_trim_bits", path, imsg_strerror(mrc));
                result = mrc;
            } else if ((mrc = acl_set_object(fd, cur)) != 0) {
                imsg_print(IMSG_ERROR, T, SERVER_ID_MSG_SET_ACL, path, imsg_strerror(mrc));
                result = mrc;
            }
            sysutl_acl_free(&cur);
        }
    }
    return result;
}

// ---- Trees -----------------------------------------------------------------

struct protect_ctx {
    // What server_protect_tree hands to each protect_node call: one set of credentials and masks
    // for directories and one for everything else. quiet silences only the progress lines, not the
    // errors. first_failure holds the first error number, 0 while there is none.
    const credutl_sid_credentials_t* dir_creds;
    const credutl_sid_credentials_t* file_creds;
    std::int32_t dir_clear, dir_set, file_clear, file_set;
    int quiet;
    int first_failure;
};

// Joins a relative path to the working directory as plain text: "db/x" in /data becomes
// /data/db/x, and "." or ".." parts stay in. On failure errno is set, which protect_node relies
// on.
bool absolute_of(const char* path, char* out, std::size_t size) {
    std::string p;
    if (path[0] != '/') {
        char cwd[FILEUTL_PNAME_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return false;
        p = cwd;
        p += '/';
    }
    p += path;
    // Using >= keeps room for the terminating NUL: a buffer of 10 bytes takes a path of at most 9
    // characters.
    if (p.size() >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(out, p.c_str(), p.size() + 1);
    return true;
}

// Walk callback that protects one object. The work goes through dirfd, name and fd, while the
// absolute path is used only in messages. Anything that is not a directory, links and devices
// included, gets the file credentials and masks; for a link protect_at stops after the ownership.
int protect_node(void* user, int dirfd, const char* name, const char* path, const struct stat* st,
                 int fd) {
    auto* c = static_cast<protect_ctx*>(user);
    // Absolute without resolving links: a link must stay the object named.
    char abs[FILEUTL_PNAME_MAX];
    if (!absolute_of(path, abs, sizeof abs)) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_NO_ABSPN, path);
        if (c->first_failure == 0) c->first_failure = errno != 0 ? errno : EINVAL;
        return FILEUTL_WALK_FAIL;
    }
    int rc;
    if (S_ISDIR(st->st_mode)) {
        if (c->quiet == 0) imsg_print(IMSG_INFO_NP, &_ks_ks_msg_table, KS_MSG_PROTECTING, abs);
        rc = protect_at(dirfd, name, fd, abs, ids_of(c->dir_creds), c->dir_clear, c->dir_set, 0,
                        nullptr);
    } else {
        rc = protect_at(dirfd, name, fd, abs, ids_of(c->file_creds), c->file_clear, c->file_set, 0,
                        nullptr);
    }
    if (rc != 0) {
        // Only the first error is kept, so that later failures do not hide the one
        // server_protect_tree puts into errno.
        if (c->first_failure == 0) c->first_failure = rc;
        return FILEUTL_WALK_FAIL;
    }
    return 0;
}

// Examines name in dirfd without following a link and removes it: rmdir
// for a directory, unlink otherwise (path names it in messages).
int remove_fsobj_at(int dirfd, const char* name, const char* path, bool quiet) {
    // The type decides between rmdir and unlink. Should the object be replaced by one of the other
    // kind before the removal, unlinkat fails and does not remove the wrong kind.
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        // An object that is already gone gives no message, but ENOENT is still returned, so the
        // caller decides whether that counts as a failure.
        if (e != ENOENT && !quiet)
            imsg_print(IMSG_ERROR, T, SERVER_ID_MSG_ACCESS_FILE, path, imsg_strerror(e));
        return e;
    }
    // AT_REMOVEDIR removes only an empty directory, so its contents have to go first.
    if (unlinkat(dirfd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        const int e = errno;
        if (!quiet) imsg_print(IMSG_ERROR, T, SERVER_ID_MSG_REMOVE, path, imsg_strerror(e));
        return e;
    }
    return 0;
}

int remove_fsobj(const char* path, bool quiet) {
    return remove_fsobj_at(AT_FDCWD, path, path, quiet);
}

// State of one server_remove_tree call: the caller's flags, and the first error number met, 0
// while there is none.
struct remove_ctx {
    int flags;
    int first_failure;
};

// Walk callback that removes one object. Any nonzero result counts as a failure, including ENOENT
// for something that vanished during the walk. Unless quiet, the failed path is reported here in
// addition to the message from remove_fsobj_at.
int remove_node(void* user, int dirfd, const char* name, const char* path, const struct stat*,
                int) {
    auto* c = static_cast<remove_ctx*>(user);
    if ((c->flags & SERVER_TREE_TRACE) != 0) {
        std::printf("server_remove_fsobj(%s)\n", path);
        // Flushed at once so that the trace line appears before any message about the removal that
        // follows.
        std::fflush(stdout);
    }
    const int rc = remove_fsobj_at(dirfd, name, path, (c->flags & SERVER_TREE_QUIET) != 0);
    if (rc != 0) {
        if ((c->flags & SERVER_TREE_QUIET) == 0)
            imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_NAME_ERROR, path, imsg_strerror(rc));
        if (c->first_failure == 0) c->first_failure = rc;
        return FILEUTL_WALK_FAIL;
    }
    return 0;
}

// Adds a slash only where one is needed: "/srv/a" and "/srv/a/" both give "/srv/a/.hostname". An
// empty dir gives the bare ".hostname", which is relative to the working directory.
std::string hostname_path(const char* dir) {
    std::string p(dir);
    if (!p.empty() && p.back() != '/') p += '/';
    return p + ".hostname";
}

}  // namespace

// ---- Single objects ------------------------------------------------------------

int server_create_fsobj(const char* path, const credutl_sid_credentials_t* sidcreds, mode_t mode,
                        int is_dir) {
    return server_create_fsobj_acl(path, sidcreds, mode, nullptr, is_dir);
}

// Creates a new file or directory with the exact mode, an optional ACL and the given owner. It
// returns 0 or an error number. If setting the mode or the owner fails, the new object is removed
// again, so that none is left half set up; a failure to set the ACL does not fail the call.
int server_create_fsobj_acl(const char* path, const credutl_sid_credentials_t* sidcreds,
                            mode_t mode, sysutl_acl_t acl, int is_dir) {
    const ids id = ids_of(sidcreds);
    // The name is resolved once: the object is made relative to its
    // directory's descriptor and set up through a descriptor of its own, so
    // a directory renamed or swapped for a link meanwhile changes nothing
    // else.
    std::string leaf;
    own_fd parent(fileutl_open_parent(path, &leaf));
    // A parent value of -1 is a failure and is caught in the next statement. Any other negative
    // value is not a real descriptor, and the name is then taken relative to the working
    // directory.
    const int pfd = parent.get() >= 0 ? parent.get() : AT_FDCWD;
    // Both calls refuse a name that already exists, so an existing object is never reused or
    // emptied. For a file the result is its open descriptor, which obj takes over below; for a
    // directory it is just 0, and a descriptor has to be opened separately.
    const int made =
        parent.get() == -1 ? -1
        : is_dir != 0
            ? mkdirat(pfd, leaf.c_str(), mode)
            : openat(pfd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (made < 0) {
        const int e = errno;
        // EEXIST is returned without a message, which lets a caller treat an object that is
        // already there as normal.
        if (e != EEXIST)
            imsg_print(IMSG_ERROR, T,
                       is_dir != 0 ? SERVER_ID_MSG_CREATE_DIR : SERVER_ID_MSG_CREATE_FILE, path,
                       imsg_strerror(e));
        return e;
    }
    // A directory is opened without asking for read permission, which the
    // mode may not give.
    own_fd obj(is_dir != 0
                   ? openat(pfd, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                   : made);
    const int unlink_flag = is_dir != 0 ? AT_REMOVEDIR : 0;
    // The mode once more, explicitly: the process's file-creation mask must
    // not reduce it.
    if (obj.get() < 0 || chmod_object(obj.get(), mode) != 0) {
        // errno is saved first because the unlinkat that follows may overwrite it.
        const int e = errno;
        unlinkat(pfd, leaf.c_str(), unlink_flag);
        imsg_print(IMSG_ERROR, T, SERVER_ID_MSG_CHMOD, path, static_cast<unsigned>(mode),
                   imsg_strerror(e));
        return e;
    }
    if (acl != nullptr) {
        const int rc = acl_set_object(obj.get(), acl);
        if (rc != 0 && imsg_get_desired_verbosity() >= 1 && imsg_should_trace("ks", 1))
            imsg_print(IMSG_TRACE, "server_create_fsobj_acl: sysutl_acl_set_file \"%s\" - %d\n", -1,
                       path, rc);
    }
    // Ownership is given away last: while the object still belongs to the creating process,
    // setting its mode and ACL needs no extra privilege. An id of -1 leaves that half as created.
    if (fchownat(obj.get(), "", static_cast<uid_t>(id.uid), static_cast<gid_t>(id.gid),
                 AT_EMPTY_PATH) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, T, SERVER_ID_MSG_SET_OWNER, path, imsg_strerror(e));
        unlinkat(pfd, leaf.c_str(), unlink_flag);
        return e;
    }
    return 0;
}

// Sets ownership and mode but leaves the ACL step out. A mask of -1 has the meaning given in
// masked_mode, so clear -1 with set 0444 results in exactly 0444. Returns 0 or an error number.
int server_protect_fsobj(const char* path, const credutl_sid_credentials_t* sidcreds,
                         std::int32_t clear_mask, std::int32_t set_mask) {
    return server_protect_fsobj_acl(path, sidcreds, clear_mask, set_mask, 0, nullptr);
}

// With use_acl nonzero, a non-null acl replaces the object's ACL, and a null one has the present
// ACL adjusted by the masks. With use_acl 0 the acl argument is ignored.
int server_protect_fsobj_acl(const char* path, const credutl_sid_credentials_t* sidcreds,
                             std::int32_t clear_mask, std::int32_t set_mask, int use_acl,
                             sysutl_acl_t acl) {
    return protect_at(AT_FDCWD, path, -1, path, ids_of(sidcreds), clear_mask, set_mask, use_acl,
                      acl);
}

int server_remove_fsobj(const char* path) {
    return remove_fsobj(path, false);
}

// Reads owner, group and mode with stat, so a link is followed and its target described, unlike in
// the protect and remove calls. On failure the error number is returned and the outputs are left
// untouched.
int server_get_fsobj_protections(const char* path, int quiet, credutl_sid_credentials_t* sidcreds,
                                 mode_t* mode) {
    struct stat st;
    if (stat(path, &st) != 0) {
        const int e = errno;
        if (quiet == 0)
            imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_UNABLE_TO_OPEN, path,
                       imsg_strerror(e));
        return e;
    }
    // Clears the whole structure first, so that fields other than the two SIDs filled in below are
    // zero. The mode returned with it still contains the file type bits.
    std::memset(sidcreds, 0, sizeof *sidcreds);
    sidcreds->user_sid = credutl_uid_to_sid(static_cast<std::int32_t>(st.st_uid));
    sidcreds->group_sid = credutl_gid_to_sid(static_cast<std::int32_t>(st.st_gid));
    *mode = st.st_mode;
    return 0;
}

int server_check_fsobj_protections(const char* path, const credutl_sid_credentials_t* sidcreds,
                                   std::int32_t mode, int* ok, char** text) {
    return server_check_fsobj_protections_acl(path, sidcreds, mode, nullptr, ok, text);
}

// The return value says whether the check could be made, *ok whether the protection matches. Since
// *ok starts as 1 and stays so when stat fails, callers must look at the return value first. *text
// is set only on a mismatch, belongs to the caller, and stays null if its allocation fails.
int server_check_fsobj_protections_acl(const char* path, const credutl_sid_credentials_t* sidcreds,
                                       std::int32_t mode, sysutl_acl_t acl, int* ok, char** text) {
    if (path == nullptr || sidcreds == nullptr || ok == nullptr) return EINVAL;
    *ok = 1;
    if (text != nullptr) *text = nullptr;
    const ids id = ids_of(sidcreds);
    struct stat st;
    if (stat(path, &st) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, T, SERVER_ID_MSG_ACCESS_FILE, path, imsg_strerror(e));
        return e;
    }
    const bool owner_wrong = static_cast<uid_t>(id.uid) != st.st_uid;
    const bool group_wrong = static_cast<gid_t>(id.gid) != st.st_gid;
    if (owner_wrong || group_wrong) *ok = 0;

    std::string report;
    int result = 0;
    bool acl_compared = false;
    if (acl != nullptr) {
        sysutl_acl_t cur = nullptr;
        const int rc = sysutl_acl_get_file(path, SYSUTL_ACL_TYPE_ACCESS, &cur);
        // Without ACL support acl_compared stays false, so the mode check further down runs in
        // place of the ACL comparison.
        if (rc != 0 && not_supported(rc)) {
            if (mode == -1) mode = 07777;
        } else if (rc != 0) {
            // An ACL that cannot be read counts as a mismatch and not as a failed check: the
            // result stays 0, and the report gives the reason in place of the actual ACL.
            imsg_print(IMSG_WARNING, T, SERVER_ID_MSG_GET_ACL, path, imsg_strerror(rc));
            *ok = 0;
            acl_compared = true;
        } else {
            acl_compared = true;
            int equal = 0;
            // An error of the comparison itself goes into the return value and leaves *ok alone,
            // because nothing is known about equality then.
            const int erc = sysutl_acl_eq(acl, cur, &equal);
            if (erc != 0 && !not_supported(erc)) {
                imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OPERATION_PATH, "sysutl_acl_eq",
                           path, imsg_strerror(erc));
                result = erc;
            } else if (erc == 0 && equal == 0) {
                *ok = 0;
            }
        }
        if (acl_compared && *ok == 0 && text != nullptr) {
            append(&report, SERVER_ID_MSG_EXPECTED_PROT);
            append_acl(&report, acl);
            append(&report, SERVER_ID_MSG_ACTUAL_PROT);
            if (cur != nullptr) {
                append_acl(&report, cur);
            } else {
                append(&report, SERVER_ID_MSG_SHOW_ACL, imsg_strerror(rc));
            }
        }
        sysutl_acl_free(&cur);
    }
    // Reached without an ACL to compare, or where ACLs are not supported. A mode of -1 limits the
    // check to owner and group, and the report then uses the messages without a mode.
    if (!acl_compared) {
        std::string wrong_text;
        append(&wrong_text, SERVER_ID_MSG_WRONG);
        const char* wrong = wrong_text.c_str();
        // The names live in per-thread buffers of their lookups: copy them.
        const std::string eu = user_name(id.uid), eg = group_name(id.gid);
        const std::string au = user_name(static_cast<std::int32_t>(st.st_uid));
        const std::string ag = group_name(static_cast<std::int32_t>(st.st_gid));
        if (mode != -1) {
            // Only the permission bits are compared. An st_mode of 0100644 against an expected
            // 0600 compares 0644 with 0600 and is wrong; the type bits play no part.
            const bool mode_wrong = (static_cast<mode_t>(mode) & 07777) != (st.st_mode & 07777);
            if (mode_wrong) *ok = 0;
            if (*ok == 0 && text != nullptr) {
                append(&report, SERVER_ID_MSG_EXPECTED_PROT);
                append(&report, SERVER_ID_MSG_PROT_LINES, eu.c_str(), "", eg.c_str(), "",
                       static_cast<unsigned>(mode & 07777), "");
                append(&report, SERVER_ID_MSG_ACTUAL_PROT);
                append(&report, SERVER_ID_MSG_PROT_LINES, au.c_str(), owner_wrong ? wrong : "",
                       ag.c_str(), group_wrong ? wrong : "",
                       static_cast<unsigned>(st.st_mode & 07777), mode_wrong ? wrong : "");
            }
        } else if (*ok == 0 && text != nullptr) {
            append(&report, SERVER_ID_MSG_EXPECTED_OWN);
            append(&report, SERVER_ID_MSG_OWN_LINES, eu.c_str(), "", eg.c_str(), "");
            append(&report, SERVER_ID_MSG_ACTUAL_OWN);
            append(&report, SERVER_ID_MSG_OWN_LINES, au.c_str(), owner_wrong ? wrong : "",
                   ag.c_str(), group_wrong ? wrong : "");
        }
    }
    if (*ok == 0 && text != nullptr && !report.empty()) *text = heap_text(report);
    return result;
}

// Decides from the mode bits alone. The first class that fits decides, owner before group before
// others, with no fall-through: an owner facing mode 0040 is refused reading even if the group
// would allow it. The lookup is quiet, so a failure shows only in the return value, with *allowed
// at 0.
int server_check_fsobj_access(const char* path, const credutl_whole_credentials_t* whole, int read,
                              int* allowed) {
    credutl_sid_credentials_t owner;
    mode_t mode = 0;
    *allowed = 0;
    const int rc = server_get_fsobj_protections(path, 1, &owner, &mode);
    if (rc != 0) return rc;
    if (credutl_sid_eq(&owner.user_sid, &whole->user_sid) != 0) {
        *allowed = (mode & (read != 0 ? 0400 : 0200)) != 0 ? 1 : 0;
    } else if (credutl_sid_eq(&owner.group_sid, &whole->group_sid) != 0 ||
               credutl_has_group_whole(&owner.group_sid, whole) != 0) {
        *allowed = (mode & (read != 0 ? 040 : 020)) != 0 ? 1 : 0;
    } else {
        *allowed = (mode & (read != 0 ? 04 : 02)) != 0 ? 1 : 0;
    }
    return 0;
}

// Answers the same question from the entries of the access ACL. *allowed is 0 unless some entry
// grants the permission. If the ACL cannot be read, the error number is returned without a
// message, so the caller can tell this from a refusal.
int server_check_fsobj_access_acl(const char* path, const credutl_whole_credentials_t* whole,
                                  int read, int* allowed) {
    *allowed = 0;
    struct stat st;
    if (stat(path, &st) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, T, SERVER_ID_MSG_ACCESS_FILE, path, imsg_strerror(e));
        return e;
    }
    sysutl_acl_t acl = nullptr;
    int rc = sysutl_acl_get_file(path, SYSUTL_ACL_TYPE_ACCESS, &acl);
    if (rc != 0) return rc;
    const credutl_sid_t osid = credutl_uid_to_sid(static_cast<std::int32_t>(st.st_uid));
    const credutl_sid_t gsid = credutl_gid_to_sid(static_cast<std::int32_t>(st.st_gid));
    // A group fits if it is the caller's own group or one of the further groups in its
    // credentials.
    auto in_groups = [&](const credutl_sid_t* s) {
        return credutl_sid_eq(s, &whole->group_sid) != 0 || credutl_has_group_whole(s, whole) != 0;
    };
    const int want = read != 0 ? SYSUTL_ACL_READ : SYSUTL_ACL_WRITE;
    // One entry: 1 when it grants the caller the permission.
    auto grants = [&](sysutl_acl_entry_t e, int* out) {
        int tag = 0, has = 0;
        sysutl_acl_permset_t perms = nullptr;
        int r = sysutl_acl_get_tag_type(e, &tag);
        if (r == 0) r = sysutl_acl_get_permset(e, &perms);
        if (r == 0) r = sysutl_acl_check_perm(perms, want, &has);
        // Freed before the result is looked at, so that the early return below does not leak it.
        sysutl_acl_free(&perms);
        *out = 0;
        // An entry that lacks the wanted permission grants nothing, whoever it is for, so its tag
        // and qualifier need no look.
        if (r != 0 || has == 0) return r;
        credutl_sid_t q{};
        switch (tag) {
        case SYSUTL_ACL_USER_OBJ:
            *out = credutl_sid_eq(&osid, &whole->user_sid) != 0 ? 1 : 0;
            break;
        case SYSUTL_ACL_USER:
            if ((r = sysutl_acl_get_qualifier(e, &q)) == 0)
                *out = credutl_sid_eq(&q, &whole->user_sid) != 0 ? 1 : 0;
            break;
        case SYSUTL_ACL_GROUP_OBJ: *out = in_groups(&gsid) ? 1 : 0; break;
        case SYSUTL_ACL_GROUP:
            if ((r = sysutl_acl_get_qualifier(e, &q)) == 0) *out = in_groups(&q) ? 1 : 0;
            break;
        case SYSUTL_ACL_OTHER: *out = 1; break;
        default: break;
        }
        return r;
    };
    // which is 0 for the first entry and 1 for each following one. The loop ends at the first
    // entry that grants, at the first error, or when no entry is left, which shows as a null
    // entry.
    for (int which = 0; rc == 0 && *allowed == 0; which = 1) {
        sysutl_acl_entry_t e = nullptr;
        rc = sysutl_acl_get_entry(acl, which, &e);
        if (rc != 0 || e == nullptr) break;
        rc = grants(e, allowed);
        sysutl_acl_free(&e);
    }
    sysutl_acl_free(&acl);
    return rc;
}

// ---- Trees ---------------------------------------------------------------------

int server_protect_tree(const char* path, const credutl_sid_credentials_t* dir_creds,
                        const credutl_sid_credentials_t* file_creds, std::int32_t dir_clear,
                        std::int32_t dir_set, std::int32_t file_clear, std::int32_t file_set,
                        int quiet) {
    // The order of the values must follow the fields of protect_ctx; the final 0 means no failure
    // so far.
    protect_ctx c{dir_creds, file_creds, dir_clear, dir_set, file_clear, file_set, quiet, 0};
    // Contents first, then their directory, relative to directory
    // descriptors and never following a link: root protects trees whose
    // owners can change them meanwhile, and a link planted in the tree (or
    // a directory swapped for one) never leads the walk or a change out.
    const int rc = fileutl_walk_tree_at(path, FILEUTL_RECURSIVE, protect_node, &c);
    // Unlike the calls for single objects, this one returns 1 for success and 0 for failure, with
    // the reason in errno.
    if (rc == 0 && c.first_failure == 0) return 1;
    // The first error noted by protect_node wins, then whatever the walk left in errno, and EIO as
    // a last resort, so errno is never 0 after a failure.
    errno = c.first_failure != 0 ? c.first_failure : (errno != 0 ? errno : EIO);
    return 0;
}

// Removes the tree through remove_node and returns the result of the walk. When that is nonzero
// and a removal failed, errno holds the first such error and not a later one.
int server_remove_tree(const char* path, int flags) {
    sysutl_nfs_flush(path);
    remove_ctx c{flags, 0};
    // Relative to directory descriptors, never following a link planted in
    // the tree: root removes trees that their owners can change meanwhile.
    const int walk_flags = flags & ~(SERVER_TREE_TRACE);
    const int rc = fileutl_walk_tree_at(path, walk_flags, remove_node, &c);
    if (rc != 0 && c.first_failure != 0) errno = c.first_failure;
    return rc;
}

// ---- Host marker ---------------------------------------------------------------

int server_validate_hostname(const char* dir, char* host) {
    // Returns 1 if the marker names this machine, -1 if it names another, and 0 if there is no
    // usable name. host must have room for SERVER_HOSTNAME_SIZE bytes and is an empty string
    // whenever 0 is returned.
    host[0] = '\0';
    const std::string p = hostname_path(dir);
    if (p.size() > 1023) return 0;
    std::FILE* f = std::fopen(p.c_str(), "r");
    if (f == nullptr) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_UNABLE_TO_OPEN, p.c_str(),
                   imsg_strerror(errno));
        return 0;
    }
    if (std::fgets(host, static_cast<int>(SERVER_HOSTNAME_SIZE), f) == nullptr) {
        // fgets also returns null for an empty file. Only a real read error gets a message, and
        // its errno is taken before fclose can change it.
        const int e = std::ferror(f) != 0 ? errno : 0;
        std::fclose(f);
        host[0] = '\0';
        if (e != 0) {
            imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_UNABLE_TO_READ, p.c_str(),
                       imsg_strerror(e));
        }
        return 0;
    }
    std::fclose(f);
    const std::size_t n = std::strlen(host);
    // Drops the newline that server_create_hostname_file writes after the name. A marker whose
    // first line is blank becomes empty and counts as having no name.
    if (n > 0 && host[n - 1] == '\n') host[n - 1] = '\0';
    if (host[0] == '\0') return 0;
    return fileutl_is_localhost(host) != 0 ? 1 : -1;
}

// Writes the marker and leaves it read-only with mode 0444. Returns 0 on success and 1 on any
// failure. A process running as root first takes on the ids of sidcreds, so that the file work is
// done as that user, and switches back at the end.
int server_create_hostname_file(const char* dir, const char* host,
                                const credutl_sid_credentials_t* sidcreds) {
    std::int32_t old_uid = -1, old_gid = -1;
    bool switched = false;
    if (geteuid() == 0) {
        const ids id = ids_of(sidcreds);
        switched = server_set_effective_ids(id.uid, id.gid, &old_uid, &old_gid) == 0;
    }
    int result = 1;
    const std::string p = hostname_path(dir);
    bool existed = false;
    if (p.size() <= 1023) {
        struct stat st;
        // lstat, so that a link under this name counts as existing and is not followed.
        existed = lstat(p.c_str(), &st) == 0;
        // A finished marker has mode 0444, which its owner cannot open for writing. Clear 0 with
        // set 0200 turns that into 0644 for the rewrite.
        bool ok = !existed || server_protect_fsobj(p.c_str(), sidcreds, 0, 0200) == 0;
        if (ok) {
            // With O_NOFOLLOW the open fails if the name is a link, so the target of a link is not
            // truncated.
            const int fd =
                open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
            std::FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
            if (f == nullptr) {
                const int e = errno;
                // Needed when fdopen fails, since the descriptor then still belongs to this
                // function; once fdopen succeeds, fclose closes it.
                if (fd >= 0) close(fd);
                imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_UNABLE_TO_OPEN, p.c_str(),
                           imsg_strerror(e));
            } else {
                const bool written = std::fprintf(f, "%s\n", host) >= 0;
                // The close is checked too, because the text may still be buffered and a full disk
                // may show up only when fclose writes it out.
                const bool closed = std::fclose(f) == 0;
                if (written && closed && server_protect_fsobj(p.c_str(), sidcreds, -1, 0444) == 0)
                    result = 0;
            }
            // When the rewrite fails, an older marker is set back to 0444, so that the write
            // permission added above does not remain.
            if (result != 0 && existed) server_protect_fsobj(p.c_str(), sidcreds, -1, 0444);
        }
    }
    // Done after all file work and reached on every path, since the function has no earlier return
    // that would leave the process with the changed ids.
    if (switched) server_restore_effective_ids(old_uid, old_gid);
    return result;
}

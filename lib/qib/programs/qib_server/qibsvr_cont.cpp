// The container operations: creating containers under the storage owner's
// identity, making temporary ones permanent, renaming, protecting and
// checking them, removing and replacing them (through deferred deletion),
// forcing them to disk and making symbolic links.  Every container is
// reached through a directory resolved beneath the storage directory (or a
// pool map's target), never by its path name alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fstat/fstat_cvt.h"
#include "ks/credutl_sid.h"
#include "ks/imsg.h"
#include "ks/srvprot.h"
#include "ks/stg.h"
#include "ks/sysutl_acl.h"
#include "qib/qibsvr_msgs.h"
#include "qib/utl.h"
#include "qib_server.h"
#include "qibsvr_cont.h"
#include "tbs/acl.h"
#include "tbs/acl_file.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"

namespace {

// Names a unique create tries before it gives up (1067).
constexpr int QIBSVR_UNIQUE_CREATE_MAX = 65536;
// Candidates of a unique make-permanent.
constexpr int QIBSVR_UNIQUE_TAG_TRIES = 200;
// Characters of a protection report a UDP reply carries.
constexpr std::size_t QIBSVR_UDP_REPORT_MAX = 8700;

// A converted file ACL, released with the operation.
struct file_acl {
    // Null means that no ACL was converted. The operations test this pointer to choose between
    // changing the mode alone and setting an ACL, so it must stay null when the request carries
    // none.
    sysutl_acl_t acl = nullptr;
    file_acl() = default;
    file_acl(const file_acl&) = delete;
    file_acl& operator=(const file_acl&) = delete;
    ~file_acl() {
        // Runs on every way out of an operation, including the early returns after a failed step.
        // Copying is deleted because two owners would free the same ACL twice.
        if (acl != nullptr) sysutl_acl_free(&acl);
    }
};

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// The set-id and sticky bits a request may not set: all three with group
// execute, else set-user-id and sticky (a set-group-id bit alone is a
// mandatory-lock mark and stays).
std::uint32_t adjust_mode(std::uint32_t mode) {
    // 06755 has group execute and becomes 0755. 06644 has none and becomes 02644, keeping the
    // set-group-id bit.
    if ((mode & 0010) != 0) return mode & ~std::uint32_t{07000};
    return mode & ~std::uint32_t{05000};
}

// The storage owner with the request's group, and no further groups.
credutl_sid_credentials_t new_credentials(const credutl_sid_credentials_t* req) {
    // The user always comes from the server's own credentials, so a request can choose the group
    // of a container but not its user. The count of 0 keeps the requester's other groups out.
    credutl_sid_credentials_t c{};
    c.user_sid = qib_server.credentials.user_sid;
    c.group_sid = req->group_sid;
    c.count = 0;
    return c;
}

// Passed to server_protect_fsobj_acl when a request changes mode bits and names no new user or
// group.
credutl_sid_credentials_t dontcare() {
    credutl_sid_credentials_t c{};
    c.user_sid = CREDUTL_SID_DONTCARE;
    c.group_sid = CREDUTL_SID_DONTCARE;
    return c;
}

// Turns the errno of a failed ACL change into a reply code. Three causes that say something about
// the path or the permission keep their own code. Any other, such as EINVAL or ENOSPC, is reported
// as the ACL being refused.
tbs_status_t acl_failure_code(int e) {
    switch (e) {
    case EPERM: return TBS_ST_EPERM;
    case ENOENT: return TBS_ST_ENOENT;
    case ENOTDIR: return TBS_ST_ENOTDIR;
    default: return QIBSVR_ST_ACL_REFUSED;
    }
}

tbs_status_t convert_acl(const qib_eacl_obj_mappable_t* eacl, const credutl_sid_credentials_t& c,
                         std::uint32_t mode, file_acl* out) {
    // A null ACL object is success with out->acl left null, so callers need no separate case for
    // requests without an ACL.
    if (qib_eacl_obj_is_null(eacl)) return TBS_STATUS_OK;
    const tbs_status_t st = tbs_sid_acl_convert_to_sysutl_acl(
        eacl->obj_acl.acl, &c.user_sid, static_cast<mode_t>(mode), eacl->read_map, &out->acl);
    // A conversion that succeeded with an exception still gave a usable ACL and counts as success
    // here. Other statuses go back unchanged and stop the operation.
    return st == QIBSVR_ST_SUCCESS_WITH_EXCEPTION ? TBS_STATUS_OK : st;
}

// Tells whether the place is occupied, without following a link: a dangling symbolic link counts
// as present, since its name is taken. The return value says whether the question could be
// answered, so *yes has a meaning only with TBS_STATUS_OK.
tbs_status_t exists(const qibsvr_place& p, bool* yes) {
    struct stat st {};
    *yes = false;
    if (::fstatat(p.dirfd, p.leaf.empty() ? "." : p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *yes = true;
        return TBS_STATUS_OK;
    }
    // ENOENT is the plain answer "no". Other errors, such as EACCES, leave it unknown and must not
    // be read as a free name.
    return errno == ENOENT ? TBS_STATUS_OK : tbs_errno2status(errno);
}

// Copies the reply's path into a new heap string of the caller's size; 1084
// after message 46 when it does not fit.
tbs_status_t copy_reply(const std::string& path, std::size_t room, char** out) {
    // The room includes the terminating null. With a room of 11, a path of 10 characters fits and
    // one of 11 is refused. Nothing is cut short, because a shortened path would name another
    // container.
    if (path.size() + 1 > room) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "strutl_cpy_buf", tbs_strerror(TBS_ST_ENAMETOOLONG));
        return TBS_ST_ENAMETOOLONG;
    }
    *out = static_cast<char*>(std::malloc(path.size() + 1));
    // On success the string belongs to the caller, who releases it with free.
    if (*out == nullptr) return TBS_ST_ENOMEM;
    std::memcpy(*out, path.c_str(), path.size() + 1);
    return TBS_STATUS_OK;
}

// The size given by the client excludes the terminating null, hence the 1 added. The sum is made
// in 64 bits because 0xFFFFFFFF + 1 would wrap to 0 in 32. A size of 10 gives 11, and a size of
// 5000 is held to QIBSVR_PATH_MAX, 1024.
std::size_t reply_room(std::uint32_t size) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size) + 1, QIBSVR_PATH_MAX));
}

// Reports a failed protection change and gives the reply code. The error number is a parameter
// because the printing calls may overwrite errno. With an ACL, EACCES ends as
// QIBSVR_ST_ACL_REFUSED; without one it goes through the ordinary errno conversion.
tbs_status_t protect_failed(const std::string& xlated, int e, bool with_acl) {
    if (with_acl) {
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_REPROTECT_FAILED,
                   qibsvr_abspath(xlated.c_str()).c_str(), imsg_strerror(e));
        return acl_failure_code(e);
    }
    imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_CHMOD_FAILED,
               qibsvr_abspath(xlated.c_str()).c_str(), imsg_strerror(e));
    return tbs_errno2status(e);
}

// Forces one container to disk. The dont_fsync setting turns this into an immediate success, in
// which case the container is not even opened and a missing one goes unnoticed here.
tbs_status_t fsync_place(const std::string& xlated, const qibsvr_place& p) {
    if (qib_server.dont_fsync != 0) return TBS_STATUS_OK;
    // Opened relative to the resolved directory, and O_NOFOLLOW makes a symbolic link as the last
    // name fail instead of being followed.
    const int fd = ::openat(p.dirfd, p.leaf.empty() ? "." : p.leaf.c_str(),
                            O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS,
                   qibsvr_abspath(xlated.c_str()).c_str(), imsg_strerror(e));
        const tbs_status_t st = tbs_errno2status(e);
        // A directory cannot be opened for writing, so the open fails with EISDIR. The caller gets
        // this as an invalid argument: the operation is for files.
        return st == TBS_ST_EISDIR ? TBS_ST_EINVAL : st;
    }
    fd_closer c{fd};
    if (::fsync(fd) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_FSYNC_FAILED,
                   qibsvr_abspath(xlated.c_str()).c_str(), imsg_strerror(e));
        return tbs_errno2status(e);
    }
    return TBS_STATUS_OK;
}

// Moves a container to a name that must not exist yet: never over a
// container that came into being since the test.
int rename_noreplace(const qibsvr_place& from, const qibsvr_place& to, const std::string& leaf) {
    // The target name is passed apart from the target place, because a unique make-permanent tries
    // several names in the same directory.
    const int r =
        ::renameat2(from.dirfd, from.leaf.c_str(), to.dirfd, leaf.c_str(), RENAME_NOREPLACE);
    // EINVAL is how the kernel answers when the file system does not support RENAME_NOREPLACE.
    // Other errors, EEXIST among them, go back to the caller in errno. The plain rename below
    // replaces an existing target, so callers must have tested the name before they come here.
    if (r == 0 || errno != EINVAL) return r;
    // A file system without the flag: the test just made stands.
    return ::renameat(from.dirfd, from.leaf.c_str(), to.dirfd, leaf.c_str());
}

// A source and a target: both checked, then both translated and resolved.
tbs_status_t locate_pair(const char* from, const char* to, std::string* from_x,
                         qibsvr_place* from_p, std::string* to_x, qibsvr_place* to_p) {
    // Both paths are validated before either is resolved, so a malformed target is refused before
    // any directory is opened for the source. The false passed to qibsvr_locate refuses pool roots
    // on both sides: a rename moves an entry inside a root, not the root.
    tbs_status_t st = validate_pname(from);
    if (st == TBS_STATUS_OK) st = validate_pname(to);
    if (st == TBS_STATUS_OK) st = qibsvr_locate(from, false, from_x, from_p);
    if (st == TBS_STATUS_OK) st = qibsvr_locate(to, false, to_x, to_p);
    return st;
}

}  // namespace

// Narrows a status to the codes a caller is prepared to pass on. With EEXIST and ENOENT listed,
// ENOENT stays as it is and EACCES becomes TBS_ST_ERROR. Success passes whether it is listed or
// not.
tbs_status_t qibsvr_filter_status(tbs_status_t st, std::initializer_list<tbs_status_t> passed) {
    if (st == TBS_STATUS_OK) return st;
    return std::find(passed.begin(), passed.end(), st) != passed.end() ? st : TBS_ST_ERROR;
}

// Lets a request use a group only if the storage owner has it, as the main group or as one of the
// listed ones. A request without credentials is refused, so callers run this before
// new_credentials, which reads the pointer.
tbs_status_t qibsvr_check_group(const credutl_sid_credentials_t* req) {
    if (req == nullptr) return TBS_ST_EACCES;
    const credutl_sid_credentials_t& q = qib_server.credentials;
    if (credutl_sid_eq(&req->group_sid, &q.group_sid) != 0) return TBS_STATUS_OK;
    // Two bounds apply: the stored count, and CREDUTL_MAX_GROUPS in case the count is larger.
    for (std::int32_t i = 0; i < q.count && i < CREDUTL_MAX_GROUPS; ++i)
        if (credutl_sid_eq(&req->group_sid, &q.groups[i]) != 0) return TBS_STATUS_OK;
    // A negative result means the group has no numeric id to print, so the message shows the text
    // form of the SID instead.
    const std::int32_t gid = credutl_sid_to_gid(&req->group_sid);
    if (gid >= 0) {
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_GROUP_NOT_LISTED, gid);
    } else {
        char text[CREDUTL_SID_STR_SIZE];
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_GROUP_NAME_NOT_LISTED,
                   credutl_sid_to_str(&req->group_sid, text));
    }
    return TBS_ST_EACCES;
}

// Creates a file or directory under the storage owner's user and the request's group. The path is
// resolved and the group and kind are checked before anything is made. The name really used is
// returned in *result, which stays null on failure.
tbs_status_t qibsvr_create_container(const char* path, bool unique,
                                     const credutl_sid_credentials_t* owner, std::uint32_t kind,
                                     std::uint32_t mode, std::uint32_t size, char** result) {
    *result = nullptr;
    const std::size_t room = reply_room(size);
    std::string xlated;
    qibsvr_place place;
    // Pool roots are let through here so that the test for an empty leaf below can answer that
    // such a directory exists already.
    tbs_status_t st = qibsvr_locate(path, true, &xlated, &place);
    if (st != TBS_STATUS_OK) return st;
    if ((st = qibsvr_check_group(owner)) != TBS_STATUS_OK) return st;
    const credutl_sid_credentials_t creds = new_credentials(owner);
    if (kind != QIBSVR_CONTAINER_FILE && kind != QIBSVR_CONTAINER_DIR) {
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_UNKNOWN_KIND,
                   static_cast<int>(kind), qibsvr_abspath(xlated.c_str()).c_str());
        return TBS_ST_EINVAL;
    }
    // A pool map's target itself is there already.
    if (place.leaf.empty()) return TBS_ST_EEXIST;
    const bool dir = kind == QIBSVR_CONTAINER_DIR;
    std::string suffix;
    // The first try uses the name as given, and after a collision the suffix is the number of
    // tries so far. For "a/b" the names are "a/b", "a/b.1", "a/b.2" and so on. Try 65536 uses
    // ".65535", and if that is taken too the request ends with EEXIST.
    for (int n = 1;; ++n) {
        const std::string at = place.at + suffix;
        // Tested again for each suffix, since the name grows with the number. The limit includes
        // the terminating null, so 1023 characters are the most.
        if (xlated.size() + suffix.size() >= QIBSVR_PATH_MAX) return TBS_ST_ENAMETOOLONG;
        // The result is itself the error number, not a flag with errno. A file gets the nine
        // permission bits alone, while a directory's mode is passed on as it came.
        const int e = server_create_fsobj_acl(at.c_str(), &creds,
                                              static_cast<mode_t>(dir ? mode : mode & 0777),
                                              nullptr, dir ? 1 : 0);
        if (e == 0) break;
        if (e == EEXIST && unique && n < QIBSVR_UNIQUE_CREATE_MAX) {
            suffix.assign(1, '.').append(std::to_string(n));
            continue;
        }
        // An occupied name is an ordinary answer to the client and prints no message, unlike the
        // failures below.
        if (e == EEXIST) return TBS_ST_EEXIST;
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_CREATE_FAILED,
                   qibsvr_abspath((xlated + suffix).c_str()).c_str(), imsg_strerror(e));
        return tbs_errno2status(e);
    }
    if (qib_server.verbose != 0)
        imsg_print(IMSG_OK, "Created container \"%s\" (QIB=%s)\n", -1, (xlated + suffix).c_str(),
                   qib_server.qib_path);
    // The reply is built from the path the client sent, not the translated one, so the client can
    // use it in later requests, where it goes through the pool maps again.
    st = copy_reply(std::string(path) + suffix, room, result);
    if (st != TBS_STATUS_OK) {
        // A container whose name the caller cannot learn is not left behind.
        ::unlinkat(place.dirfd, (place.leaf + suffix).c_str(), dir ? AT_REMOVEDIR : 0);
        return st;
    }
    return TBS_STATUS_OK;
}

tbs_status_t qibsvr_remove_container_rights(const char* path, std::uint32_t rights) {
    std::string xlated;
    qibsvr_place place;
    const tbs_status_t st = qibsvr_locate(path, true, &xlated, &place);
    if (st != TBS_STATUS_OK) return st;
    const credutl_sid_credentials_t dc = dontcare();
    // The third argument holds the bits to take away and the fourth a full mode to set, with -1
    // for the one not used. Here bits are removed and the rest of the mode stays;
    // qibsvr_protect_container_list does the opposite.
    if (server_protect_fsobj_acl(place.at.c_str(), &dc, static_cast<std::int32_t>(rights), -1, 0,
                                 nullptr) != 0)
        return protect_failed(xlated, errno, false);
    return TBS_STATUS_OK;
}

// Turns a temporary container into a permanent one: it is forced to disk, made read-only,
// measured, and renamed last. Until the rename succeeds the container keeps its temporary name, so
// a failure on the way leaves nothing under the permanent one.
tbs_status_t qibsvr_make_container_permanent(const char* tmp_path, const char* new_path,
                                             bool unique, std::uint32_t size, bool with_acl,
                                             bool apply_acl,
                                             const credutl_sid_credentials_t* owner,
                                             std::uint32_t mode,
                                             const qib_eacl_obj_mappable_t* eacl, char** result,
                                             std::uint64_t* out_size, tbs_timeval_t* out_time) {
    *result = nullptr;
    const std::size_t room = reply_room(size);
    std::string src_x, dst_x;
    qibsvr_place src, dst;
    tbs_status_t st = locate_pair(tmp_path, new_path, &src_x, &src, &dst_x, &dst);
    if (st != TBS_STATUS_OK) return st;
    file_acl acl;
    // The owner is looked at only when there is an ACL to convert. Group check and conversion come
    // before the first change to the source, so a bad ACL leaves it untouched.
    const bool has_acl = with_acl && !qib_eacl_obj_is_null(eacl);
    if (has_acl) {
        if ((st = qibsvr_check_group(owner)) != TBS_STATUS_OK) return st;
        const credutl_sid_credentials_t creds = new_credentials(owner);
        if ((st = convert_acl(eacl, creds, adjust_mode(mode), &acl)) != TBS_STATUS_OK) return st;
    }
    // Must come before the write bits are removed, because fsync_place opens the file for writing
    // and that could then be refused.
    if ((st = fsync_place(src_x, src)) != TBS_STATUS_OK) return st;
    // Read-only first: a failure below leaves the source read-only.
    const credutl_sid_credentials_t dc = dontcare();
    // With apply_acl false, the ACL has still been converted, and so checked, but only the mode
    // changes. The 0222 below takes away the three write bits: 0664 becomes 0444.
    const bool set_acl = with_acl && apply_acl && acl.acl != nullptr;
    if (server_protect_fsobj_acl(src.at.c_str(), &dc, 0222, -1, set_acl ? 1 : 0, acl.acl) != 0)
        return protect_failed(src_x, errno, set_acl);
    // Read after the protection change and before the rename, while src still names the container.
    // The caller's size and time are therefore set even if the rename fails.
    tbs_fstat_db_t db{};
    int err = 0;
    if (tbs_get_fstat_db(src.at.c_str(), 0, &db, &err) != 0) {
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_STAT_FAILED,
                   qibsvr_abspath(src_x.c_str()).c_str(), imsg_strerror(err));
        return tbs_errno2status(err);
    }
    *out_size = static_cast<std::uint64_t>(db.size);
    *out_time = db.times[3];
    // Shared by both kinds of rename. A target that exists is an expected answer and is returned
    // without a message; other errors are printed first.
    auto failed = [&](const std::string& target, int e) {
        const tbs_status_t s = tbs_errno2status(e);
        if (s != TBS_ST_EEXIST)
            imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_RENAME_FAILED,
                       src_x.c_str(), target.c_str(), imsg_strerror(e));
        return s;
    };
    std::string name = new_path;
    if (!unique) {
        bool there = false;
        // The test gives a status while the shared failure path takes an error number, so the
        // status is converted back.
        if ((st = exists(dst, &there)) != TBS_STATUS_OK) return failed(dst_x, tbs_status2errno(st));
        if (there) return TBS_ST_EEXIST;
        if (rename_noreplace(src, dst, dst.leaf) != 0) return failed(dst_x, errno);
    } else {
        bool done = false;
        std::string candidate;
        // Tries tags 0 to 199 on the target name. Each must fit in seven characters and the null.
        for (int n = 0; n < QIBSVR_UNIQUE_TAG_TRIES && !done; ++n) {
            char tag[8] = "";
            if ((st = utl_make_unique_tag(n, sizeof tag, tag)) != TBS_STATUS_OK) return st;
            candidate = dst_x + tag;
            if (candidate.size() >= QIBSVR_PATH_MAX) return TBS_ST_ENAMETOOLONG;
            const std::string leaf = dst.leaf + tag;
            struct stat sb {};
            // Skips a name that is visibly taken. Any other outcome goes on to the rename, which
            // reports a real error itself. If the name is taken between the two calls, the rename
            // gives EEXIST and the loop moves on to the next tag.
            if (::fstatat(dst.dirfd, leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) continue;
            if (rename_noreplace(src, dst, leaf) == 0) {
                name = std::string(new_path) + tag;
                done = true;
            } else if (errno != EEXIST) {
                return failed(candidate, errno);
            }
        }
        if (!done) {
            imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_RENAME_FAILED,
                       src_x.c_str(), candidate.c_str(), tbs_strerror(TBS_ST_EEXIST));
            return TBS_ST_EEXIST;
        }
    }
    return copy_reply(name, room, result);
}

// Renames a container to a name that must be free. Unlike qibsvr_make_container_permanent, it
// neither forces the data to disk nor changes the protection.
tbs_status_t qibsvr_rename_container(const char* from, const char* to) {
    std::string src_x, dst_x;
    qibsvr_place src, dst;
    tbs_status_t st = locate_pair(from, to, &src_x, &src, &dst_x, &dst);
    if (st != TBS_STATUS_OK) return st;
    bool there = false;
    if ((st = exists(dst, &there)) != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, dst_x.c_str(),
                   tbs_strerror(st));
        return st;
    }
    if (there) return TBS_ST_EEXIST;
    // The null times set access and modification time to now, on a link itself rather than its
    // target. It is done while the source name is still valid. A failure is printed and the rename
    // goes on.
    if (::utimensat(src.dirfd, src.leaf.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0)
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED_ARG, "utime",
                   src_x.c_str(), imsg_strerror(errno));
    if (rename_noreplace(src, dst, dst.leaf) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_RENAME_FAILED, src_x.c_str(),
                   dst_x.c_str(), imsg_strerror(e));
        return tbs_errno2status(e);
    }
    if (qib_server.verbose != 0)
        imsg_print(IMSG_OK, "Renamed container \"%s\" => \"%s\" (QIB=%s)\n", -1, src_x.c_str(),
                   dst_x.c_str(), qib_server.qib_path);
    return TBS_STATUS_OK;
}

tbs_status_t qibsvr_remove_container(const char* path) {
    std::string xlated;
    qibsvr_place place;
    const tbs_status_t st = qibsvr_locate(path, false, &xlated, &place);
    if (st != TBS_STATUS_OK) return st;
    // The null replacement means a plain removal. Passing the resolved place saves deferred
    // deletion from resolving the path a second time.
    return qibsvr_defdel_replace(xlated.c_str(), nullptr, &place);
}

tbs_status_t qibsvr_replace_container(const char* replaced, const char* replacing) {
    std::string old_x, new_x;
    qibsvr_place old_p, new_p;
    tbs_status_t st = qibsvr_locate(replaced, false, &old_x, &old_p);
    if (st != TBS_STATUS_OK) return st;
    // A null and an empty replacement mean the same: the old container goes without a successor.
    const bool has_new = replacing != nullptr && replacing[0] != '\0';
    if (has_new && (st = qibsvr_locate(replacing, false, &new_x, &new_p)) != TBS_STATUS_OK)
        return st;
    // The replacement's place serves only to check that its path resolves. Deferred deletion
    // receives its translated path, but the place of the old container alone.
    st = qibsvr_defdel_replace(old_x.c_str(), has_new ? new_x.c_str() : nullptr, &old_p);
    if (st != TBS_STATUS_OK)
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_REMOVE_FAILED,
                   qibsvr_abspath(old_x.c_str()).c_str(), tbs_strerror(st));
    return st;
}

tbs_status_t qibsvr_preserving_container(const char* path, std::int32_t* preserving) {
    std::string xlated;
    qibsvr_place place;
    const tbs_status_t st = qibsvr_locate(path, false, &xlated, &place);
    if (st != TBS_STATUS_OK) return st;
    *preserving = qibsvr_defdel_is_preserving(xlated.c_str());
    return TBS_STATUS_OK;
}

// Gives a list of containers the same group, mode and ACL, stopping at the first failure without
// undoing earlier ones. If the second of three paths fails, *index is 1, the first has its new
// protection and the third is untouched. An *index of 0 may also mean a failure before the list
// was begun, or success, so the status must be read first.
tbs_status_t qibsvr_protect_container_list(std::uint32_t count, const char* const* paths,
                                           const credutl_sid_credentials_t* owner,
                                           std::uint32_t mode,
                                           const qib_eacl_obj_mappable_t* eacl,
                                           std::int32_t* index) {
    *index = 0;
    tbs_status_t st = qibsvr_check_group(owner);
    if (st != TBS_STATUS_OK) return st;
    mode = adjust_mode(mode);
    const credutl_sid_credentials_t creds = new_credentials(owner);
    file_acl acl;
    // Converted once for the whole list, since the credentials and the mode are the same for each
    // path.
    if ((st = convert_acl(eacl, creds, mode, &acl)) != TBS_STATUS_OK) return st;
    for (std::uint32_t i = 0; i < count; ++i) {
        *index = static_cast<std::int32_t>(i);
        std::string xlated;
        qibsvr_place place;
        if ((st = qibsvr_locate(paths[i], true, &xlated, &place)) != TBS_STATUS_OK) return st;
        if (server_protect_fsobj_acl(place.at.c_str(), &creds, -1, static_cast<std::int32_t>(mode),
                                     acl.acl != nullptr ? 1 : 0, acl.acl) != 0)
            return protect_failed(xlated, errno, acl.acl != nullptr);
    }
    *index = 0;
    return TBS_STATUS_OK;
}

tbs_status_t qibsvr_protect_container(const char* path, const credutl_sid_credentials_t* owner,
                                      std::uint32_t mode, const qib_eacl_obj_mappable_t* eacl) {
    std::int32_t index = 0;
    // Goes through the list form with one path, so both requests follow the same rules. The index
    // could only be 0 and is dropped.
    return qibsvr_protect_container_list(1, &path, owner, mode, eacl, &index);
}

// Compares a container with the protection it should have and changes nothing. A missing or
// misprotected container is a finding, returned in *flags with TBS_STATUS_OK; an error status
// means the comparison could not be made.
tbs_status_t qibsvr_check_container_protections(const char* path,
                                                const credutl_sid_credentials_t* owner,
                                                std::uint32_t mode,
                                                const qib_eacl_obj_mappable_t* eacl, bool udp,
                                                std::uint32_t* flags, std::int32_t* truncated,
                                                char** report) {
    *flags = 0;
    *truncated = 0;
    *report = nullptr;
    // Adjusted as in qibsvr_protect_container_list. Otherwise a container protected with 06755,
    // and so set to 0755, would be reported as misprotected when checked with the same mode.
    mode = adjust_mode(mode);
    std::string xlated;
    qibsvr_place place;
    tbs_status_t st = qibsvr_locate(path, true, &xlated, &place);
    // A folder on the way that is not there: the container is missing.
    if (st == TBS_ST_ENOENT) {
        *flags = QIBSVR_CHECK_MISSING;
        return TBS_STATUS_OK;
    }
    if (st != TBS_STATUS_OK) return st;
    bool there = false;
    if ((st = exists(place, &there)) != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS,
                   qibsvr_abspath(xlated.c_str()).c_str(), tbs_strerror(st));
        return st;
    }
    if (!there) {
        *flags = QIBSVR_CHECK_MISSING;
        return TBS_STATUS_OK;
    }
    const credutl_sid_credentials_t creds = new_credentials(owner);
    file_acl acl;
    if ((st = convert_acl(eacl, creds, mode, &acl)) != TBS_STATUS_OK) return st;
    int ok = 1;
    char* text = nullptr;
    // Returns an error number for a check that could not be done. The finding itself comes back in
    // ok, which is 0 for a mismatch, and the text.
    if (const int e = server_check_fsobj_protections_acl(
            place.at.c_str(), &creds, static_cast<std::int32_t>(mode), acl.acl, &ok, &text);
        e != 0) {
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_CHECK_FAILED, xlated.c_str(),
                   imsg_strerror(e));
        return tbs_errno2status(e);
    }
    if (ok == 0) *flags = QIBSVR_CHECK_MISPROTECTED;
    if (text != nullptr) {
        std::string r = text;
        // The text comes from the stg allocator and the reply from malloc, so it is copied and
        // released here. The caller frees *report with free.
        stg_free(text);
        // A UDP report of 9000 characters is cut to 8700 and marked as truncated. The whole text
        // is printed first, so the server's messages still hold what the client does not get.
        if (udp && r.size() > QIBSVR_UDP_REPORT_MAX) {
            imsg_print(IMSG_WARNING, &_qibsvr_qib_msg_table, QIBSVR_MSG_REPORT_TOO_LARGE, path,
                       r.c_str());
            r.resize(QIBSVR_UDP_REPORT_MAX);
            *truncated = 1;
        }
        *report = static_cast<char*>(std::malloc(r.size() + 1));
        if (*report == nullptr) return TBS_ST_ENOMEM;
        std::memcpy(*report, r.c_str(), r.size() + 1);
    }
    return TBS_STATUS_OK;
}

// Finds out whether the file system takes an ACL by setting one on a scratch file in the given
// directory. The result is in *answer, 0 or QIBSVR_ST_ACL_REFUSED; the status tells whether the
// trial could be run.
tbs_status_t qibsvr_check_fs_acls(const char* path, const qib_eacl_obj_mappable_t* eacl,
                                  std::int32_t* answer) {
    *answer = QIBSVR_ST_ACL_REFUSED;
    std::string xlated;
    qibsvr_place place;
    tbs_status_t st = qibsvr_locate(path, true, &xlated, &place);
    if (st != TBS_STATUS_OK) return st;
    // The test ACL: the owner, the owning group, and the storage owner's
    // user and group by name.
    tbs_sid_acl_h_t test = nullptr;
    tbs_sid_acl_h_t use = nullptr;
    tbs_acl_permission_set_t perms = 0x4000;
    if (qib_eacl_obj_is_null(eacl)) {
        if ((st = tbs_sid_acl_create(&test)) != TBS_STATUS_OK) return st;
        struct entry {
            tbs_acl_id_kind_t kind;
            const credutl_sid_t* sid;
        };
        const entry entries[] = {{TBS_ACL_ID_KIND_OWNER_USER, nullptr},
                                 {TBS_ACL_ID_KIND_OWNER_GROUP, nullptr},
                                 {TBS_ACL_ID_KIND_USER, &qib_server.credentials.user_sid},
                                 {TBS_ACL_ID_KIND_GROUP, &qib_server.credentials.group_sid}};
        for (const entry& e : entries) {
            tbs_sid_acl_id_t id{};
            id.kind = e.kind;
            if (e.sid != nullptr) id.sid = *e.sid;
            if ((st = tbs_sid_acl_set_entry(test, &id, 0x4000)) != TBS_STATUS_OK) {
                // The handle is freed by hand, here and after the conversion, so a new return
                // between the two must free it as well.
                tbs_sid_acl_free(&test);
                return st;
            }
        }
        use = test;
    } else {
        use = eacl->obj_acl.acl;
        perms = eacl->read_map;
    }
    file_acl acl;
    st = tbs_sid_acl_convert_to_sysutl_acl(use, &qib_server.credentials.user_sid, 0644, perms,
                                           &acl.acl);
    // Frees only an ACL made here. One taken from the request still belongs to the caller.
    if (test != nullptr) tbs_sid_acl_free(&test);
    // An ACL that cannot be converted cannot be set either, so the refusal stored at the start
    // stands as the answer and no file is made.
    if ((st != TBS_STATUS_OK && st != QIBSVR_ST_SUCCESS_WITH_EXCEPTION) || acl.acl == nullptr)
        return TBS_STATUS_OK;
    // O_PATH is enough for a descriptor used only as the base of openat and unlinkat. O_DIRECTORY
    // makes a path that names a file fail here.
    const int dir = ::openat(place.dirfd, place.leaf.empty() ? "." : place.leaf.c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return tbs_errno2status(errno);
    fd_closer dc{dir};
    const char* name = "tmp_fs_acls_test";
    // O_EXCL ensures that the file is a new one: if the name exists, the open fails and the
    // existing file keeps its contents and ACL.
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return tbs_errno2status(errno);
    // Set through the file just made, never by its name: the directory's
    // other writers could put a link there meanwhile.
    const int set = sysutl_acl_set_fd(fd, acl.acl);
    // A close may report an error held back from earlier. The number is saved because the unlink
    // could change errno, and the scratch file is removed either way.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlinkat(dir, name, 0);
        return tbs_errno2status(e);
    }
    ::unlinkat(dir, name, 0);
    *answer = set == 0 ? 0 : QIBSVR_ST_ACL_REFUSED;
    return TBS_STATUS_OK;
}

tbs_status_t qibsvr_fsync_container(const char* path) {
    std::string xlated;
    qibsvr_place place;
    const tbs_status_t st = qibsvr_locate(path, true, &xlated, &place);
    if (st != TBS_STATUS_OK) return st;
    // Pool roots resolve here, but fsync_place refuses directories, so naming one gives
    // TBS_ST_EINVAL unless dont_fsync is set.
    return fsync_place(xlated, place);
}

tbs_status_t qibsvr_symlink(const char* text, const char* path) {
    tbs_status_t st = validate_pname(path);
    if (st != TBS_STATUS_OK) return st;
    qibsvr_place place;
    // The link's own path is the storage directory's, never a map's.
    if ((st = qibsvr_resolve(path, true, &place)) != TBS_STATUS_OK) return st;
    // The text may not lead out of the link's pool kind directory (where
    // paths are resolved): not absolute, and no more ".." than the link's
    // directory lies deep below it.  A pool kind directory is no link.
    bool bad = text == nullptr || text[0] == '\0' || text[0] == '/';
    if (!bad) {
        // Neither the pool kind directory nor the link's own name is a
        // level the text may climb.
        long depth = -2;
        // Adds one level for a name and takes one off for "..", while empty parts and "." count
        // nothing. For "k/d/link" the depth is -2 + 3 = 1, so the text "../x" passes through 0 and
        // is accepted, but "../../x" reaches -1 and is refused.
        auto walk = [&](const std::string& t, bool text_part) {
            std::size_t i = 0;
            while (i <= t.size() && !bad) {
                std::size_t j = t.find('/', i);
                if (j == std::string::npos) j = t.size();
                const std::string c = t.substr(i, j - i);
                // Tested at each "..", not at the end, so a text that climbs out and comes back
                // down is refused as well.
                if (c == "..")
                    bad = --depth < 0;
                else if (!c.empty() && c != ".")
                    ++depth;
                i = j + 1;
            }
            // The path starts below zero, so its depth can be judged only when all of it is
            // counted. A path of one name ends at -1 and is refused.
            if (!text_part && depth < 0) bad = true;
        };
        walk(path, false);
        // Continues from the depth the path left behind, so the order of the two walks matters.
        walk(text, true);
    }
    if (bad) {
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_NOT_IN_QIB,
                   text != nullptr ? text : "(NULL)");
        return TBS_ST_EACCES;
    }
    // The text is stored as given and its target need not exist. An existing name is not replaced:
    // the call fails with EEXIST.
    if (::symlinkat(text, place.dirfd, place.leaf.c_str()) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_SYMLINK_FAILED, path, text,
                   imsg_strerror(e));
        return tbs_errno2status(e);
    }
    return TBS_STATUS_OK;
}

// A qib's storage directory: the names of its items, the pool directories
// and pool paths, the check that a path holds an expected qib, and the
// identity files "qib_oid" and "replica_uuid".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ks/credutl_cred.h"
#include "ks/fileutl.h"
#include "ks/strutl.h"
#include "map_internal.h"
#include "qib/map.h"
#include "tbs/status.h"

using namespace map_internal;

namespace {

struct item_name {
    int item;
    const char* leaf;
};

// Leaves are relative to the storage directory and may hold a slash, as in "db/logs". The lookup
// stops at the first match, so each item needs one entry.
constexpr item_name stg_items[] = {
    {MAP_STG_DB, "db"},
    {MAP_STG_DB_LOGS, "db/logs"},
    {MAP_STG_CLEARTEXT_POOLS, "c"},
    {MAP_STG_DO_POOLS, "d"},
    {MAP_STG_SOURCE_POOLS, "s"},
    {MAP_STG_DB_REFORMAT, "db.reformat"},
    {MAP_STG_DUMP_DONE, "dump.done"},
    {MAP_STG_DUMP_INPROG, "dump.inprog"},
    {MAP_STG_QIB_OID, "qib_oid"},
    {MAP_STG_REPLICA_UUID, "replica_uuid"},
    {MAP_STG_PID, ".pid"},
    {MAP_STG_PID_ADMIN, ".pid_admin"},
    {MAP_STG_IDENTITY, ".identity"},
    {MAP_STG_SCRUBBER_PARAMS, "qib_scrubber_params"},
    {MAP_STG_SERVER_CONF, "qib_server.conf"},
    {MAP_STG_ROOT, ""},
    {MAP_STG_SETUP_LOG, "setup_log"},
    {MAP_STG_ADMIN, "admin"},
    {MAP_STG_QIB_SPACE, "admin/qib_space"},
    {MAP_STG_DO_SPACE, "admin/do_space"},
    {MAP_STG_WNDX_ACLS, ".wndxadm_acls"},
    {MAP_STG_HOSTNAME, ".hostname"},
    {MAP_STG_SMSETTINGS, "admin/smsettings.conf"},
};

// Pool kinds and their names, in the order of the lookup table.
struct kind_name {
    const char* name;
    int kind;
};
// Both conversion functions search this table, one by name and one by kind. kind_dir below spells
// the same letters separately, so a new kind has to be added in both places.
constexpr kind_name pool_kinds[] = {{"s", MAP_POOLKIND_SOURCE},
                                    {"c", MAP_POOLKIND_CLEARTEXT},
                                    {"d", MAP_POOLKIND_DO}};

// Shared by all handles: each full-path call overwrites it, so a caller must copy a path it wants
// to keep past the next call.
tbs_pname_t item_path;  // map_get_stg_item_name's buffer

// The mode less the process's file-creation mask.
mode_t tbs_umask_fmode(mode_t mode) {
    // umask() tells the old mask only while setting a new one, so the mask is zeroed for a moment
    // and then put back. With a mask of 022, a mode of 0664 comes out as 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~mask;
}

// The error number is a parameter because a close or unlink made before the report could change
// errno.
void file_error(int index, const std::string& path, int err) {
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, index, path.c_str(), imsg_strerror(err));
}

// Writing an identity file.
//
// Layout: one line, the id in its dotted text form (40 characters, as
// tbs_uuid_to_str writes it), then a newline:
//     4a1f03c2.7b1e11d4.8c21.00:01:80:6b:2e:9f\n
//
// The file is made with mode 0664 less the umask, owned by the caller's
// identity, written and then protected to 0444, all through the one
// descriptor of its creation: a name never followed when it is a link.  An
// existing regular file of that name is rewritten through its own
// descriptor.  A failed write removes a file this call made.
tbs_status_t make_id_file(const char* stg_pname, const char* leaf, const tbs_uuid_t* id,
                          bool replica) {
    const mode_t mode = tbs_umask_fmode(0664);
    credutl_sid_credentials_t creds{};
    // Fetched before any file is touched, so a failure here leaves the directory as it was.
    if (credutl_get_sid_credentials(&creds) != 0) return TBS_ST_ERROR;
    if (stg_pname == nullptr || id == nullptr) return TBS_ST_ERROR;
    const std::string path = std::string(stg_pname) + "/" + leaf;
    auto open_failed = [&](int err) {
        if (replica) error(MAP_MSG_REPLICA_FILE_OWNER);
        file_error(TBS_MSG_UNABLE_TO_OPEN_FILE, path, err);
        return TBS_ST_ERROR;
    };
    bool made = true;
    // O_EXCL makes success proof that this call created the file, which is what undo relies on. It
    // also refuses a link of that name with EEXIST, even a dangling one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        // A link that got past the first open as EEXIST is refused here by O_NOFOLLOW, and
        // O_NONBLOCK keeps a pipe without a reader from blocking the open. Truncation waits until
        // the descriptor is known to be a regular file.
        fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) return open_failed(errno);
    struct stat st {};
    // The check is made on the descriptor and not on the name, so what is checked is what gets
    // written, even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = errno != 0 ? errno : EINVAL;
        ::close(fd);
        return open_failed(S_ISREG(st.st_mode) ? e : EINVAL);
    }
    // Removes only a file created by this call. One that existed before keeps its name, though it
    // may already have been emptied.
    auto undo = [&] {
        if (made) ::unlink(path.c_str());
    };
    // A negative result counts as no matching Unix id. Unless both ids are found, the ownership
    // step is skipped and the file keeps its present owner.
    const std::int32_t uid = credutl_sid_to_uid(&creds.user_sid);
    const std::int32_t gid = credutl_sid_to_gid(&creds.group_sid);
    // Only a file that was there before needs emptying, since a longer old text would otherwise
    // leave its tail behind the new line. The owner is changed only when user or group differs, so
    // a file that already has the right owner needs no right to change it.
    if ((!made && ::ftruncate(fd, 0) != 0) ||
        (uid >= 0 && gid >= 0 &&
         (st.st_uid != static_cast<uid_t>(uid) || st.st_gid != static_cast<gid_t>(gid)) &&
         ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)) {
        // Saved first, because close and unlink may overwrite errno.
        const int e = errno;
        ::close(fd);
        undo();
        return open_failed(e);
    }
    // The extra byte holds the newline appended below. With the 40-character id, 41 bytes are
    // written.
    char text[TBS_UUID_STR_SIZE + 1];
    tbs_uuid_to_str(id, text);
    std::strcat(text, "\n");
    const std::size_t len = std::strlen(text);
    const ssize_t n = ::write(fd, text, len);
    // A short write counts as a failure too. It does not set errno, so EIO stands in for it.
    if (n < 0 || static_cast<std::size_t>(n) != len) {
        file_error(TBS_MSG_UNABLE_TO_WRITE_FILE, path, n < 0 ? errno : EIO);
        ::close(fd);
        undo();
        return TBS_ST_ERROR;
    }
    // The protection's outcome is not looked at.
    (void)::fchmod(fd, 0444);
    // Some file systems report a failed write only at close, so the result matters here. The
    // descriptor is not closed again after a failure.
    if (::close(fd) != 0) {
        file_error(TBS_MSG_UNABLE_TO_CLOSE_FILE, path, errno);
        undo();
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

// Reading an identity file; every failure names the directory with message
// 2 at the end.  The id stays untouched on failure.
tbs_status_t read_id_file(const char* stg_pname, int quiet, bool replica, tbs_uuid_t* id) {
    // A null name becomes an empty one, which access() rejects with ENOENT, so it takes the
    // ordinary failure path.
    const std::string dir = stg_pname != nullptr ? stg_pname : "";
    // Adds the closing message, unless quiet, and hands the status through so each failure can
    // return in one step.
    auto fail = [&](tbs_status_t st) {
        if (!quiet) error(MAP_MSG_QIB_NOT_FOUND, dir.c_str());
        return st;
    };
    // The directory is tested before the file so that a missing or unreachable directory is
    // reported as such and not as a directory without a qib.
    if (::access(dir.c_str(), F_OK) != 0) {
        const int e = errno;
        if (!quiet) file_error(TBS_MSG_UNABLE_TO_ACCESS, dir, e);
        return fail(tbs_errno2status(e));
    }
    const std::string path = dir + "/" + (replica ? "replica_uuid" : "qib_oid");
    // The two kinds fail differently: a missing replica file returns the status mapped from errno,
    // while a missing oid file returns the general TBS_ST_ERROR.
    if (::access(path.c_str(), F_OK) != 0) {
        const int e = errno;
        if (replica) {
            if (!quiet) error(MAP_MSG_NO_REPLICA_ID, dir.c_str());
            return fail(tbs_errno2status(e));
        }
        if (!quiet) error(MAP_MSG_NOT_A_QIB, dir.c_str());
        return fail(TBS_ST_ERROR);
    }
    // A privileged reader takes only the file itself: a link planted in its
    // place (to a file of someone else's) is not read, nor is its text
    // shown; nor is anything but a regular file opened (a pipe would hang).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Kept in a variable because the close below could change errno before the message is printed.
    int open_err = fd < 0 ? errno : 0;
    std::FILE* f = nullptr;
    if (fd >= 0) {
        struct stat sb {};
        if (::fstat(fd, &sb) != 0)
            open_err = errno;
        else if (!S_ISREG(sb.st_mode))
            open_err = EINVAL;
        else if ((f = ::fdopen(fd, "r")) == nullptr)
            open_err = errno;
        // fdopen takes over the descriptor only when it succeeds. Otherwise it still has to be
        // closed here; afterwards fclose does it.
        if (f == nullptr) ::close(fd);
    }
    if (f == nullptr) {
        if (!quiet) file_error(TBS_MSG_UNABLE_TO_OPEN_FILE, path, open_err);
        return fail(tbs_errno2status(open_err));
    }
    char text[64] = "";
    // Cleared so that an old value is not taken for the cause of a read error. If the stream
    // reports an error but errno is still 0, EIO is used.
    errno = 0;
    const int got = tbs_fscanf_uuid(f, sizeof text, 0, text);
    // The stream's error state must be read before fclose, which ends the stream. If both the read
    // and the close failed, the close error is the one reported.
    const int read_errno = std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
    if (std::fclose(f) != 0) {
        const int e = errno;
        if (!quiet) file_error(TBS_MSG_UNABLE_TO_CLOSE_FILE, path, e);
        return fail(tbs_errno2status(e));
    }
    if (read_errno != 0) {
        if (!quiet) file_error(TBS_MSG_UNABLE_TO_READ_FILE, path, read_errno);
        return fail(tbs_errno2status(read_errno));
    }
    // Parsed into a local so that the caller's id changes only once the whole text has been
    // accepted.
    tbs_uuid_t parsed{};
    if (got != 1 || tbs_str_to_uuid(text, &parsed) != TBS_STATUS_OK) {
        if (!quiet) error(MAP_MSG_BAD_QIB_FILE, text);
        return fail(TBS_ST_ERROR);
    }
    *id = parsed;
    return TBS_STATUS_OK;
}

}  // namespace

// ---- Storage items ------------------------------------------------------------------

tbs_status_t map_get_stg_item_leaf_name(int item, const char** name) {
    for (const item_name& i : stg_items) {
        if (i.item == item) {
            *name = i.leaf;
            return TBS_STATUS_OK;
        }
    }
    error(MAP_MSG_NO_ITEM_NAME, item);
    *name = "";
    return TBS_ST_NOT_FOUND;
}

// Joins the root and the leaf: a root of "/r" with MAP_STG_DB_LOGS gives "/r/db/logs". With
// leaf_only set, the result points into the name table and host_local has no effect. On failure
// *path is null.
tbs_status_t map_get_stg_item_name(qibinfo* qibh, int item, int leaf_only, int host_local,
                                   const char** path) {
    *path = nullptr;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    const char* leaf = nullptr;
    st = map_get_stg_item_leaf_name(item, &leaf);
    if (st != TBS_STATUS_OK) return st;
    if (leaf_only) {
        *path = leaf;
        return TBS_STATUS_OK;
    }
    const char* root = nullptr;
    // The host-local form takes the root from the path part of map_get_fsname; the host name is
    // not used.
    if (host_local) {
        const char* host = nullptr;
        st = map_get_fsname(qibh, &host, &root);
        if (st != TBS_STATUS_OK) return st;
    } else {
        st = map_get_stg_pname(qibh, &root);
        if (st != TBS_STATUS_OK) return st;
    }
    const int n = strutl_snprintf(item_path, sizeof item_path, "%s%c%s", root, '/', leaf);
    // A length equal to the buffer size is already too long, as the terminating null needs a byte.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof item_path) return TBS_ST_ENAMETOOLONG;
    *path = item_path;
    return TBS_STATUS_OK;
}

// The verdict is 0 for a match, 1 when no qib was found and 2 when a different one is there. It
// starts at 1 and stays so on every error return, so a caller has to look at the status first.
tbs_status_t map_vrfy_stg_path(const char* path, const tbs_oid_t* expected_oid,
                               const tbs_uuid_t* expected_uuid, int* verdict, tbs_oid_t* qib_oid,
                               tbs_uuid_t* replica_uuid) {
    *qib_oid = tbs_oid_t{};
    *replica_uuid = tbs_uuid_t{};
    *verdict = 1;
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) {
        const int e = path == nullptr ? ENOENT : errno;
        trace(1, "map_vrfy_stg_dir: Unable to stat qib-stg-dir \"%s\": %s.\n",
              path != nullptr ? path : "", imsg_strerror(e));
        // Only a refused access is an error. Other stat failures mean that no qib is there, which
        // is a valid answer: status OK with verdict 1. A null path counts as ENOENT, so path is
        // not null inside this branch.
        if (e == EACCES) {
            file_error(TBS_MSG_UNABLE_TO_ACCESS, path, e);
            return TBS_ST_EACCES;
        }
        return TBS_STATUS_OK;
    }
    const std::string oid_file = std::string(path) + "/qib_oid";
    if (::stat(oid_file.c_str(), &st) != 0) {
        const int e = errno;
        trace(1, "map_vrfy_stg_dir: Unable to access qib definition file \"%s\": %s.\n",
              oid_file.c_str(), imsg_strerror(e));
        return e == EACCES ? TBS_ST_EACCES : TBS_STATUS_OK;
    }
    // Both reads run with messages on. If the second fails, the oid read by the first stays in
    // *qib_oid.
    tbs_status_t s = map_stg_pname_to_qib_uuid(path, qib_oid);
    if (s == TBS_STATUS_OK) s = map_stg_pname_to_replica_uuid(path, replica_uuid);
    if (s != TBS_STATUS_OK) return s;
    const tbs_uuid_t null_id{};
    // An expected id that is absent or null is not compared. With neither id given, a directory
    // whose two files can be read gets verdict 0.
    const bool other_qib = expected_oid != nullptr && !tbs_uuid_eq(expected_oid, &null_id) &&
                           !tbs_uuid_eq(expected_oid, qib_oid);
    const bool other_replica = expected_uuid != nullptr &&
                               !tbs_uuid_eq(expected_uuid, &null_id) &&
                               !tbs_uuid_eq(expected_uuid, replica_uuid);
    *verdict = other_qib || other_replica ? 2 : 0;
    return TBS_STATUS_OK;
}

// A null name matches nothing. On failure *kind is left alone and no message is printed.
tbs_status_t map_pool_id_poolkind_from_str(const char* name, int* kind) {
    for (const kind_name& k : pool_kinds) {
        if (name != nullptr && std::strcmp(name, k.name) == 0) {
            *kind = k.kind;
            return TBS_STATUS_OK;
        }
    }
    return TBS_ST_ERROR;
}

tbs_status_t map_pool_id_poolkind_to_str(int kind, const char** name) {
    for (const kind_name& k : pool_kinds) {
        if (k.kind == kind) {
            *name = k.name;
            return TBS_STATUS_OK;
        }
    }
    return TBS_ST_ERROR;
}

namespace {

const char* kind_dir(int kind) {
    switch (kind) {
    case MAP_POOLKIND_SOURCE:
        return "s";
    case MAP_POOLKIND_DO:
        return "d";
    case MAP_POOLKIND_CLEARTEXT:
        return "c";
    default:
        return nullptr;
    }
}

}  // namespace

tbs_status_t map_get_pool_dir_pname(qibinfo* qibh, int kind, int relative, const char** path) {
    *path = nullptr;
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // This also guards the pool_dir index below: a kind outside the three known ones is turned
    // away before it is used as a subscript.
    const char* dir = kind_dir(kind);
    if (dir == nullptr) {
        tbs_int_error(__FILE__, __LINE__, TBS_MSG_UNEXPECTED);
        return TBS_ST_ERROR;
    }
    if (relative) {
        *path = dir;
        return TBS_STATUS_OK;
    }
    // The full path is built on first use and kept in the handle, which owns the string; later
    // calls return the same pointer. Raises are held off while the field is set.
    if (qibh->pool_dir[kind] == nullptr) {
        const char* root = nullptr;
        st = map_get_stg_pname(qibh, &root);
        if (st != TBS_STATUS_OK) return st;
        const std::string joined = std::string(root) + "/" + dir;
        inhibit held;
        if (!set_string(&qibh->pool_dir[kind], joined.c_str())) return TBS_ST_ENOMEM;
    }
    *path = qibh->pool_dir[kind];
    return TBS_STATUS_OK;
}

// Builds the relative name first, since the pool maps are looked up by it. Pool "p1" of the source
// kind becomes "s/p1"; a mapping for that name wins, and without one the result is the storage
// directory followed by "/s/p1".
tbs_status_t map_get_pool_pname(qibinfo* qibh, int kind, const char* pool_name, int relative,
                                std::size_t length, char* buf) {
    tbs_status_t st = map_check_qibh(qibh);
    if (st != TBS_STATUS_OK) return st;
    // Emptied up front, because an empty buffer after the lookup is read as "no mapping".
    if (length > 0) buf[0] = '\0';
    const char* dir = nullptr;
    st = map_get_pool_dir_pname(qibh, kind, 1, &dir);
    if (st != TBS_STATUS_OK) return st;
    tbs_pname_t rel;
    if (strutl_concat(rel, sizeof rel, 3, dir, "/", pool_name) != 0)
        return TBS_ST_ENAMETOOLONG;
    if (relative) return strutl_cpy_buf(buf, rel, length) != 0 ? TBS_ST_ENAMETOOLONG
                                                                : TBS_STATUS_OK;
    map_poolmap_rec_t rec{};
    st = map_get_poolmaps(qibh, &rec);
    if (st != TBS_STATUS_OK) return st;
    st = map_get_pool_mapping(&rec, rel, length, buf);
    if (st != TBS_STATUS_OK) return st;
    if (length > 0 && buf[0] != '\0') return TBS_STATUS_OK;
    const char* abs_dir = nullptr;
    st = map_get_pool_dir_pname(qibh, kind, 0, &abs_dir);
    if (st != TBS_STATUS_OK) return st;
    return strutl_concat(buf, length, 3, abs_dir, "/", pool_name) != 0 ? TBS_ST_ENAMETOOLONG
                                                                      : TBS_STATUS_OK;
}

// ---- Identity files ---------------------------------------------------------------

tbs_status_t map_make_qib_oid_file(const char* stg_pname, const tbs_oid_t* qib_oid) {
    return make_id_file(stg_pname, "qib_oid", qib_oid, false);
}

// The true argument makes a failed open print the replica owner message ahead of the file error.
tbs_status_t map_make_replica_uuid_file(const char* stg_pname, const tbs_uuid_t* replica_uuid) {
    return make_id_file(stg_pname, "replica_uuid", replica_uuid, true);
}

// Unlike the shared reader, this form clears the caller's id on failure, so an old value cannot
// pass for one just read.
tbs_status_t map_read_qib_oid(const char* stg_pname, int quiet, tbs_oid_t* qib_oid) {
    const tbs_status_t st = read_id_file(stg_pname, quiet, false, qib_oid);
    if (st != TBS_STATUS_OK) *qib_oid = tbs_oid_t{};
    return st;
}

tbs_status_t map_read_replica_uuid(const char* stg_pname, int quiet, tbs_uuid_t* replica_uuid) {
    const tbs_status_t st = read_id_file(stg_pname, quiet, true, replica_uuid);
    if (st != TBS_STATUS_OK) *replica_uuid = tbs_uuid_t{};
    return st;
}

// Always prints its messages and, on failure, leaves the caller's id as it was.
tbs_status_t map_stg_pname_to_qib_uuid(const char* stg_pname, tbs_oid_t* qib_oid) {
    return read_id_file(stg_pname, 0, false, qib_oid);
}

tbs_status_t map_stg_pname_to_replica_uuid(const char* stg_pname, tbs_uuid_t* replica_uuid) {
    return read_id_file(stg_pname, 0, true, replica_uuid);
}

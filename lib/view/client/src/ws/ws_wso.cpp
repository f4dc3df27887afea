// Workspace objects on disk: adding, renaming aside and removing files,
// directories and symbolic links, their times, modes, sizes and checksums,
// and the stack of symbolic links to directories being walked.
//
// Names come from the view server.  Each is checked before use, and every
// workspace pathname is opened beneath the root (RESOLVE_BENEATH), so a
// hostile name or a link planted in the workspace never reaches outside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "tbs/text_mode_words.h"
#include "view/view_msgs.h"
#include "view/view_proto.h"
#include "view/view_ws.h"
#include "view/ws_xfer.h"
#include "ws_internal.h"

using ws_detail::errtext;
using ws_detail::refuse;

namespace {

constexpr int kLoadingTries = 1000;  // unique ".loading" names tried

// Callers come here only after a failure. Should the errno map to TBS_STATUS_OK, TBS_ST_ERROR
// takes its place, so a failure cannot be returned as success.
tbs_status_t st_of(int err) {
    const tbs_status_t st = tbs_errno2status(err);
    return st != TBS_STATUS_OK ? st : TBS_ST_ERROR;
}

// The parent directory of a root-relative pathname, opened beneath the root,
// and the leaf in it.  The descriptor is closed with the record.
struct parent_t {
    int fd = -1;
    std::string leaf;
    std::string abs;  // root/rel, for messages
    parent_t() = default;
    // A copy would hold the same descriptor number, and the second destructor would close it
    // again, perhaps after the number had been given to another file.
    parent_t(const parent_t&) = delete;
    parent_t& operator=(const parent_t&) = delete;
    ~parent_t() {
        if (fd >= 0) ::close(fd);
    }
    // The pathname of another name in the same directory, for messages.
    std::string beside(const std::string& name) const {
        // With abs "/w/src/f" and leaf "f", cutting one character leaves "/w/src/", to which the
        // other name is joined. This relies on abs ending in leaf, as open_parent builds it.
        return name == leaf ? abs : ws_detail::join(abs.substr(0, abs.size() - leaf.size()),
                                                    name.c_str());
    }
    // A pathname through the descriptor, for the calls that take pathnames.
    std::string via_fd(const std::string& name) const {
        // The directory is reached through the open descriptor, so renaming one of its parents
        // meanwhile does not lead the call elsewhere. The result works only in this process and
        // only while fd is open.
        return "/proc/self/fd/" + std::to_string(fd) + "/" + name;
    }
};

// On success the caller owns *out and must close it; on failure it is -1. An empty dir or "."
// yields the descriptor of the root itself, which is why rootfd is closed only in the other
// branch.
tbs_status_t open_dir_beneath(const char* root, const std::string& dir, int* out) {
    *out = -1;
    const int rootfd = ::open(root, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (rootfd < 0) return st_of(errno);
    int fd = -1;
    if (dir.empty() || dir == ".")
        fd = rootfd;
    else {
        fd = fileutl_open_beneath(rootfd, dir.c_str(), O_DIRECTORY | O_RDONLY);
        // Saved before the close, which may change errno.
        const int err = errno;
        ::close(rootfd);
        if (fd < 0) return st_of(err);
    }
    *out = fd;
    return TBS_STATUS_OK;
}

// Splits at the last slash: "src/lib/f.c" gives the directory "src/lib" and the leaf "f.c", while
// "f.c" alone gives an empty directory, meaning the root. A trailing slash leaves an empty leaf,
// which ws_check_leaf refuses. leaf and abs are filled in before the checks, but fd is opened only
// after both have passed.
tbs_status_t open_parent(const char* root, const std::string& rel, parent_t* p) {
    const std::size_t slash = rel.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
    p->leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    p->abs = ws_detail::join(root, rel.c_str());
    tbs_status_t st = ws_check_rel_dir(dir.c_str());
    if (st == TBS_STATUS_OK) st = ws_check_leaf(p->leaf.c_str());
    if (st != TBS_STATUS_OK) return st;
    // The limit counts the terminating null, so a pathname that passes fits a buffer of
    // WS_PNAME_SIZE bytes.
    if (p->abs.size() >= WS_PNAME_SIZE) {
        ws_detail::buffer_too_small(__LINE__);
        return TBS_ST_ENAMETOOLONG;
    }
    st = open_dir_beneath(root, dir, &p->fd);
    if (st != TBS_STATUS_OK)
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS,
                   p->abs.c_str(), tbs_strerror(st));
    return st;
}

// Links are not followed, so a dangling link counts as existing. When fstatat fails the result is
// false, *st is all zero and errno is left for callers that report it, such as cksum_at.
bool exists_at(const parent_t& p, const std::string& name, struct stat* st = nullptr) {
    struct stat sb {};
    const bool ok = ::fstatat(p.fd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0;
    if (st != nullptr) *st = sb;
    return ok;
}

// An object that is already absent counts as removed. A directory goes with its whole tree, and a
// symbolic link goes itself, not what it points to.
tbs_status_t remove_at(const parent_t& p, const std::string& name) {
    struct stat sb {};
    if (!exists_at(p, name, &sb)) return TBS_STATUS_OK;
    int err = 0;
    if (S_ISDIR(sb.st_mode)) {
        // fileutl_rm takes a pathname, not a descriptor and a name, hence via_fd. EIO stands in
        // when it fails without setting errno, since an err of 0 would read as success below.
        if (fileutl_rm(p.via_fd(name).c_str(), FILEUTL_RECURSIVE | FILEUTL_QUIET) != 0)
            err = errno != 0 ? errno : EIO;
    } else if (::unlinkat(p.fd, name.c_str(), 0) != 0) {
        err = errno;
    }
    // ENOENT means that something else removed the object after the test above, which is the
    // wanted result.
    if (err == 0 || err == ENOENT) return TBS_STATUS_OK;
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_REMOVE,
               p.beside(name).c_str(), errtext(err));
    return st_of(err);
}

// Moves the object aside to the renamed leaf of the record (RENAME): never
// over an existing object.
tbs_status_t rename_aside(const parent_t& p, const view_ws_wso_upd_info_t* upd) {
    // With nothing in place there is nothing to keep, so new_name is not even looked at.
    if (!exists_at(p, p.leaf)) return TBS_STATUS_OK;
    const std::string to = upd->new_name;
    if (to.empty()) {
        imsg_print(IMSG_ERROR, "null renamed wso leafname.\n", -1);
        return TBS_ST_ERROR;
    }
    tbs_status_t st = ws_check_leaf(to.c_str());
    if (st != TBS_STATUS_OK) return st;
    const std::string to_abs = ws_detail::join(p.abs.substr(0, p.abs.size() - p.leaf.size()),
                                               to.c_str());
    if (exists_at(p, to)) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_RENAME, p.abs.c_str(),
                   to_abs.c_str(), tbs_strerror(TBS_ST_EEXIST));
        return TBS_ST_EEXIST;
    }
    // RENAME_NOREPLACE covers the time between the test above and this call: an object that
    // appears there makes the rename fail with EEXIST instead of being lost.
    if (::renameat2(p.fd, p.leaf.c_str(), p.fd, to.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_RENAME, p.abs.c_str(),
                   to_abs.c_str(), errtext(err));
        return st_of(err);
    }
    return TBS_STATUS_OK;
}

std::int64_t record_mtime(const view_ws_wso_upd_info_t* upd) {
    return upd->fstat.times[2].tv_sec;
}

// Sets the access and modification times alike, on a link itself and not on its target. A time of
// 0 means the present moment, not 1970.
tbs_status_t set_mtime_at(const parent_t& p, const std::string& name, std::int64_t t) {
    timespec ts[2];
    if (t == 0) {
        ts[0].tv_nsec = ts[1].tv_nsec = UTIME_NOW;
        ts[0].tv_sec = ts[1].tv_sec = 0;
    } else {
        ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
    }
    // A name that has vanished has no time to set, so ENOENT is success.
    if (::utimensat(p.fd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 || errno == ENOENT)
        return TBS_STATUS_OK;
    const int err = errno;
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_SET_MTIME, p.abs.c_str(),
               errtext(err));
    return st_of(err);
}

// zlib's CRC-32, computed by libdeflate (the same values, with the
// processor's carry-less multiply where it has one).
int crc_fd(int fd, std::uint32_t* crc) {
    // Each block continues from the CRC of the blocks before it, so the result equals one pass
    // over the whole file. An empty file leaves it at 0.
    std::uint32_t c = 0;
    unsigned char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal has consumed no data and is simply repeated.
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        c = libdeflate_crc32(c, buf, static_cast<std::size_t>(n));
    }
    *crc = c;
    return 0;
}

// The stored checksum of a regular file: 0 means "none", so a CRC of 0 is 1.
tbs_status_t cksum_at(const parent_t& p, const std::string& name, std::uint32_t* out) {
    *out = 0;
    struct stat sb {};
    if (!exists_at(p, name, &sb)) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, p.abs.c_str(),
                   errtext(err));
        return st_of(err);
    }
    // Directories and links have no checksum: *out keeps its 0, which means "none", and the call
    // succeeds.
    if (S_ISDIR(sb.st_mode) || S_ISLNK(sb.st_mode)) return TBS_STATUS_OK;
    if (!S_ISREG(sb.st_mode)) {
        imsg_print(IMSG_ERROR, "unhandled ftype (%d) for \"%s\".\n", -1,
                   static_cast<int>(sb.st_mode & S_IFMT), p.abs.c_str());
        return TBS_ST_ERROR;
    }
    // O_NOFOLLOW holds the open to what was just examined: if a link has replaced the file since,
    // the open fails instead of summing the link's target.
    const int fd = ::openat(p.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    std::uint32_t crc = 0;
    const int err = fd < 0 ? errno : crc_fd(fd, &crc);
    if (fd >= 0) ::close(fd);
    if (err != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_CKSUM, p.abs.c_str());
        return st_of(err);
    }
    *out = crc == 0 ? 1 : crc;
    return TBS_STATUS_OK;
}

// Measures the descriptor and not the pathname, so the file checked is the one the caller has
// open; path serves only for messages. A size that differs gives TBS_ST_ERROR, whether or not the
// text mode can be added to the report. h may be null.
tbs_status_t check_size_fd(ws_handle h, int fd, const std::string& path, std::int64_t want) {
    struct stat sb {};
    if (::fstat(fd, &sb) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, path.c_str(),
                   errtext(err));
        return st_of(err);
    }
    if (sb.st_size == want) return TBS_STATUS_OK;
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_SIZE, path.c_str(),
               static_cast<unsigned long long>(sb.st_size),
               static_cast<unsigned long long>(want));
    // The view's text mode as known, or asked when the handle is connected.
    int mode = 0;
    if (h != nullptr && (h->text_mode.known != 0 || h->vh != nullptr) &&
        ws_get_text_mode(h, &mode) == TBS_STATUS_OK && mode != 0) {
        // A mode without a word is shown as its number, so the message has text in either case.
        const char* word = tbs_text_mode_to_str(static_cast<tbs_text_mode_t>(mode));
        const std::string text = word != nullptr ? word : std::to_string(mode);
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_WS_TEXT_MODE, text.c_str());
    }
    return TBS_ST_ERROR;
}

// Copies from the current position of one descriptor to that of the other until end of file, and
// closes neither. On failure the part already written stays, which is why the loading goes to a
// temporary file.
tbs_status_t copy_fd(int from, int to) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return st_of(errno);
        }
        if (n == 0) return TBS_STATUS_OK;
        ssize_t done = 0;
        // A write may take less than it was given. If 40000 of 65536 bytes go out, the next round
        // starts at buf + 40000 with the remaining 25536.
        while (done < n) {
            const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return st_of(errno);
            }
            done += w;
        }
    }
}

// Makes a unique ".loading" name beside the target with make (an exclusive
// create that sets errno EEXIST when the name is taken).  False with errno
// when none could be made.
template <class Make>
bool make_loading(const parent_t& p, std::string* tmp, Make make) {
    // For the leaf "f" the names tried are "f.loading", "f.loading.1" and so on up to
    // "f.loading.999".
    for (int i = 0; i < kLoadingTries; ++i) {
        *tmp = p.leaf + WS_LOADING_SUFFIX + (i == 0 ? "" : "." + std::to_string(i));
        // Later names are at least as long, so once one does not fit there is no point in going
        // on. This and running out of tries both end in ENAMETOOLONG.
        if (tmp->size() >= static_cast<std::size_t>(VIEW_NAME_SIZE)) break;
        if (make(*tmp)) return true;
        // Errors other than a taken name, such as a full disk or a missing permission, would meet
        // the next name too. Their errno is left for the caller.
        if (errno != EEXIST) return false;
    }
    errno = ENAMETOOLONG;
    return false;
}

// Renames the whole new object tmp over the target: a directory in the way
// is removed only now.  0, else the errno.
int replace_with(const parent_t& p, const std::string& tmp) {
    // A file or link in the way is replaced in one step, so the name refers to the old object or
    // the new one at any moment. Only the fallback below leaves a short time without either.
    if (::renameat(p.fd, tmp.c_str(), p.fd, p.leaf.c_str()) == 0) return 0;
    // These are the errors a rename gives when a directory stands in the way. Other errors leave
    // the target untouched.
    if ((errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
        remove_at(p, p.leaf) == TBS_STATUS_OK &&
        ::renameat(p.fd, tmp.c_str(), p.fd, p.leaf.c_str()) == 0)
        return 0;
    // Reached only after a failure, so an errno of 0 becomes EIO; 0 would tell the caller that the
    // rename was done.
    return errno != 0 ? errno : EIO;
}

// The contents of the file from into the open file fd (target names it in
// messages).
tbs_status_t copy_in(const std::string& from, int fd, const std::string& target) {
    // Only a regular file is a source: a pipe or a device named by the view
    // server would block the load or never end.
    int src = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK above lets the open of a pipe without a writer return at once, so that its type
    // can be tested here. Zeroed, the record also reads as "not regular" when fstat fails, which
    // then gives EINVAL.
    struct stat src_sb {};
    if (src >= 0 && (::fstat(src, &src_sb) != 0 || !S_ISREG(src_sb.st_mode))) {
        const int err = S_ISDIR(src_sb.st_mode) ? EISDIR : EINVAL;
        ::close(src);
        src = -1;
        // Set after the close, which could overwrite it; the block below then reports a refused
        // source just like a failed open.
        errno = err;
    }
    if (src < 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_COPY, from.c_str(),
                   target.c_str(), errtext(err));
        return st_of(err);
    }
    const tbs_status_t st = copy_fd(src, fd);
    ::close(src);
    if (st != TBS_STATUS_OK)
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_COPY, from.c_str(),
                   target.c_str(), tbs_strerror(st));
    return st;
}

}  // namespace

// Only prints; each caller returns TBS_ST_EINVAL itself.
void ws_detail::refuse(const char* name) {
    imsg_print(IMSG_ERROR, "Refusing the name \"%s\" from the view server.\n", -1, name);
}

// Accepts exactly one pathname component, short enough to fit VIEW_NAME_SIZE with its null. Names
// that merely contain dots, such as "..." or ".profile", pass.
tbs_status_t ws_check_leaf(const char* leaf) {
    if (leaf == nullptr || leaf[0] == '\0' || std::strchr(leaf, '/') != nullptr ||
        std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0 ||
        std::strlen(leaf) >= static_cast<std::size_t>(VIEW_NAME_SIZE)) {
        refuse(leaf != nullptr ? leaf : "");
        return TBS_ST_EINVAL;
    }
    return TBS_STATUS_OK;
}

// A null or empty dir means the root and passes. Empty and "." components pass too, so code that
// walks the pathname must skip them, as ws_mk_wso_path does.
tbs_status_t ws_check_rel_dir(const char* dir) {
    if (dir == nullptr || dir[0] == '\0') return TBS_STATUS_OK;
    if (dir[0] == '/') {
        refuse(dir);
        return TBS_ST_EINVAL;
    }
    const std::string d = dir;
    std::size_t pos = 0;
    while (pos <= d.size()) {
        std::size_t end = d.find('/', pos);
        if (end == std::string::npos) end = d.size();
        // Compares whole components. In "a/../b" the second one spans positions 2 to 4 and is
        // refused, while "a..b" is a single component and passes.
        if (d.compare(pos, end - pos, "..") == 0 && end - pos == 2) {
            refuse(dir);
            return TBS_ST_EINVAL;
        }
        pos = end + 1;
    }
    return TBS_STATUS_OK;
}

// Makes the missing directories from the root downwards. A directory that can be opened already
// ends the call early, and a workspace that uses symbolic links is handed to mk_wso_path_slinks,
// so the loop below serves only plain workspaces.
tbs_status_t ws_mk_wso_path(ws_handle h, const char* rel_dir) {
    tbs_status_t st = ws_check_rel_dir(rel_dir);
    if (st != TBS_STATUS_OK) return st;
    const std::string dir = rel_dir != nullptr ? rel_dir : "";
    int fd = -1;
    if (open_dir_beneath(h->root, dir, &fd) == TBS_STATUS_OK) {
        ::close(fd);
        return TBS_STATUS_OK;
    }
    int slinks = 0;
    if ((st = ws_get_uses_slinks(h, &slinks)) != TBS_STATUS_OK) return st;
    if (slinks != 0) return ws_detail::mk_wso_path_slinks(h, dir);
    if ((st = open_dir_beneath(h->root, "", &fd)) != TBS_STATUS_OK) return st;
    // fd is the directory reached so far and moves down one component a round. For "a//b/./c" the
    // rounds make a, a/b and a/b/c.
    std::size_t pos = 0;
    while (st == TBS_STATUS_OK && pos < dir.size()) {
        std::size_t end = dir.find('/', pos);
        if (end == std::string::npos) end = dir.size();
        const std::string part = dir.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        // EEXIST is no error here: the open that follows finds out whether the existing object is
        // a directory. On other errors fd is still open and is closed after the loop.
        if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
            st = st_of(errno);
            break;
        }
        const int next = fileutl_open_beneath(fd, part.c_str(), O_DIRECTORY | O_RDONLY);
        if (next < 0) st = st_of(errno);
        ::close(fd);
        // When the open failed this is -1 and st is set, so the loop ends and the close below is
        // skipped.
        fd = next;
    }
    if (fd >= 0) ::close(fd);
    if (st != TBS_STATUS_OK) {
        const std::string abs = ws_detail::join(h->root, dir.c_str());
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CREATE_DIR,
                   abs.c_str(), tbs_strerror(st));
    }
    return st;
}

// Returns an errno, not a status, and gives the CRC as computed: an empty file yields 0 here,
// where cksum_at would store 1. Unlike there, a link at the end of path is followed.
int fileutl_crc(const char* path, std::uint32_t* crc) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = crc_fd(fd, crc);
    ::close(fd);
    return err;
}

// *out is 0 after a failure and also for a directory or link, so the status is needed to tell
// these apart.
tbs_status_t ws_compute_wso_cksum(const char* root, const char* rel, std::uint32_t* out) {
    *out = 0;
    parent_t p;
    const tbs_status_t st = open_parent(root, rel, &p);
    return st != TBS_STATUS_OK ? st : cksum_at(p, p.leaf, out);
}

tbs_status_t ws_compute_abs_wso_cksum(ws_handle h, const char* path, std::uint32_t* out) {
    *out = 0;
    const std::string root = h->root;
    const std::string abs = path;
    // The slash is part of the comparison: with the root "/w/a", "/w/a/f" passes and leaves "f",
    // while "/w/ab/f" is refused. The test is on text alone, so path must spell the root exactly
    // as h does.
    if (abs.compare(0, root.size() + 1, root + "/") != 0) {
        refuse(path);
        return TBS_ST_EINVAL;
    }
    return ws_compute_wso_cksum(h->root, abs.c_str() + root.size() + 1, out);
}

// The counterpart of set_mtime_at for a plain pathname, with the same meaning of 0 and ENOENT,
// except that a link at the end of path is followed and its target is stamped.
tbs_status_t ws_wso_set_mtime(const char* path, std::int64_t time) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(time);
    ts[0].tv_nsec = ts[1].tv_nsec = time == 0 ? UTIME_NOW : 0;
    if (::utimensat(AT_FDCWD, path, ts, 0) == 0 || errno == ENOENT) return TBS_STATUS_OK;
    const int err = errno;
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_SET_MTIME, path, errtext(err));
    return st_of(err);
}

tbs_status_t ws_wso_set_readonly(const char* path) {
    struct stat sb {};
    if (::stat(path, &sb) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, path,
                   errtext(err));
        return st_of(err);
    }
    // A file without write bits is left alone, which spares a chmod that would fail for anyone but
    // its owner.
    if ((sb.st_mode & 0222) == 0) return TBS_STATUS_OK;
    // Clears the three write bits and keeps the rest: 0644 becomes 0444 and 0755 becomes 0555.
    if (::chmod(path, sb.st_mode & 07555) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, "Unable to change permissions of \"%s\": %s.\n", -1, path,
                   errtext(err));
        return st_of(err);
    }
    return TBS_STATUS_OK;
}

// h only helps check_size_fd to name the text mode when the sizes differ, so it may be null.
tbs_status_t ws_wso_check_loaded_size(ws_handle h, const char* path, std::int64_t expected) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, path,
                   errtext(err));
        return st_of(err);
    }
    const tbs_status_t st = check_size_fd(h, fd, path, expected);
    ::close(fd);
    return st;
}

const char* ws_remove_wso_action_to_str(int action) {
    switch (action) {
        case WS_REMOVE_NONE: return "<none>";
        case WS_REMOVE_RENAME: return "<rename>";
        case WS_REMOVE_REMOVE: return "<remove>";
        case WS_REMOVE_ALREADY: return "<already removed>";
        // The backslashes keep the compiler from reading the last two question marks and the ">"
        // as a trigraph, which would turn them into "}".
        default: return "<\?\?\?>";
    }
}

// With transfer, a file without a cleartext pathname is fetched from its
// replica instead of copied from its source.
static tbs_status_t add_file(ws_handle h, const char* rel, const view_ws_wso_upd_info_t* upd,
                             const char* cltxt, const char* alt_source, bool transfer,
                             ws_xfer_cache_t** xfer, std::uint32_t* cksum) {
    *cksum = 0;
    // The record's action selects the work: NONE touches nothing, SET_MTIME stamps the present
    // object, and OVERWRITE and RENAME load new contents. *cksum is 0 unless the record's flags
    // ask for a checksum.
    if (upd->action == WS_UPD_NONE) return TBS_STATUS_OK;
    parent_t p;
    tbs_status_t st = open_parent(h->root, rel, &p);
    if (st != TBS_STATUS_OK) return st;
    if (upd->action == WS_UPD_SET_MTIME) return set_mtime_at(p, p.leaf, record_mtime(upd));
    const bool want_cksum = (upd->flags & WS_WSO_NEED_CKSUM_ATTR_UPD) != 0;
    // The contents are already at the target, so copying would read and replace the same file.
    // Only the attributes, the checksum and the size are dealt with here, and fd pins the file for
    // the mode and size steps.
    if (cltxt != nullptr && p.abs == cltxt) {
        // Already in place: the file itself, never what a link there names.
        const int fd = ::openat(p.fd, p.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat sb {};
        if (fd < 0 || ::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
            const int err = fd < 0 ? errno : EINVAL;
            if (fd >= 0) ::close(fd);
            // With O_NOFOLLOW a link fails as ELOOP. The message shows the text for EINVAL, since
            // "too many links" would mislead, but the returned status still comes from ELOOP.
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS,
                       p.abs.c_str(), errtext(err == ELOOP ? EINVAL : err));
            return st_of(err);
        }
        if (want_cksum) st = cksum_at(p, p.leaf, cksum);
        if (st == TBS_STATUS_OK) st = set_mtime_at(p, p.leaf, record_mtime(upd));
        // Only write bits are taken away and the other bits of the file stay, whereas a file
        // loaded further down gets its mode from the record.
        if (st == TBS_STATUS_OK && (sb.st_mode & 0222) != 0 &&
            ::fchmod(fd, sb.st_mode & 07555) != 0) {
            const int err = errno;
            imsg_print(IMSG_ERROR, "Unable to change permissions of \"%s\": %s.\n", -1,
                       p.abs.c_str(), errtext(err));
            st = st_of(err);
        }
        if (st == TBS_STATUS_OK) st = check_size_fd(h, fd, p.abs, upd->fstat.size);
        ::close(fd);
        return st;
    }
    std::string source;
    // The record's own pathname comes first. alt_source counts only when the record carries
    // WS_WSO_BVZ_SELECTED; otherwise source stays empty.
    if (upd->pname[0] != '\0')
        source = upd->pname;
    else if (alt_source != nullptr && alt_source[0] != '\0' &&
             (upd->flags & WS_WSO_BVZ_SELECTED) != 0)
        source = alt_source;
    if (upd->action == WS_UPD_RENAME) {
        // The old object moves before the load starts, so if the load fails it is found under its
        // new name and not at the target. With OVERWRITE it stays at the target meanwhile.
        if ((st = rename_aside(p, upd)) != TBS_STATUS_OK) return st;
    } else if (upd->action != WS_UPD_OVERWRITE) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_BAD_OP, upd->action);
        return TBS_ST_ERROR;
    }
    // Without a source, an overwritten file goes away.
    if (source.empty()) return upd->action == WS_UPD_OVERWRITE ? remove_at(p, p.leaf) : 0;
    // A nonempty cltxt is what gets copied, yet it does not make up for an empty source, which has
    // already returned above.
    const std::string from = cltxt != nullptr && cltxt[0] != '\0' ? cltxt : source;

    // The new contents go to a ".loading" file beside the target; the loaded
    // file stays in place until the rename replaces it.
    std::string tmp;
    int fd = -1;
    // The result can be ignored because fd tells the same: it is nonnegative only when a name was
    // created. Mode 0600 keeps the contents from other users until the final mode is set.
    make_loading(p, &tmp, [&](const std::string& name) {
        fd = ::openat(p.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        return fd >= 0;
    });
    if (fd < 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_TMP_PNAME, p.abs.c_str());
        return TBS_ST_ERROR;
    }
    bool fetched = false;
    std::string from_copy = from;
    if (transfer && (cltxt == nullptr || cltxt[0] == '\0')) {
        char copy_from[WS_PNAME_SIZE];
        int got = 0;
        // Ends in one of two ways: got nonzero means the contents are already under the temporary
        // name, got 0 means copy_from names a file that copy_in still has to read.
        st = ws_fetch_cltxt(h, upd, source.c_str(), p.via_fd(tmp).c_str(), xfer, &got,
                            sizeof copy_from, copy_from);
        fetched = got != 0;
        if (st == TBS_STATUS_OK && !fetched) from_copy = copy_from;
        // The transfer put a new file under the ".loading" name.
        if (fetched) {
            ::close(fd);
            // The old descriptor belongs to the file that was replaced, and checking it would test
            // the wrong one. Reading access is enough for the size, mode and sync steps that
            // follow.
            fd = ::openat(p.fd, tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) st = st_of(errno);
        }
    } else if (!transfer && (cltxt == nullptr || cltxt[0] == '\0') && source[0] != '/') {
        // The record's relative pathname lies in the repository's storage,
        // not beside the process's working folder.
        char copy_from[WS_PNAME_SIZE];
        // A null replica is announced by the 0 in the first argument. Absolute sources do not come
        // here and are copied from the pathname as given.
        st = ws_xlate_cltxt_pname(ws_detail::is_null(upd->replica) ? 0 : 1, &upd->replica,
                                  source.c_str(), sizeof copy_from, copy_from);
        if (st == TBS_STATUS_OK) from_copy = copy_from;
    }
    if (st == TBS_STATUS_OK && !fetched) st = copy_in(from_copy, fd, p.abs);
    // Checked while the file still has its temporary name, so contents of the wrong size do not
    // replace a good file.
    if (st == TBS_STATUS_OK) st = check_size_fd(h, fd, p.abs, upd->fstat.size);
    // The permission bits only: set-id and sticky bits from the server would
    // let others run the copy as its owner.
    if (st == TBS_STATUS_OK && ::fchmod(fd, upd->fstat.mode & 0777) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, "Unable to change permissions of \"%s\": %s.\n", -1,
                   p.abs.c_str(), errtext(err));
        st = st_of(err);
    }
    // Forces the contents to disk before the rename. Otherwise a crash could leave the target name
    // on a file whose data had not been written.
    if (st == TBS_STATUS_OK && ::fsync(fd) != 0) st = st_of(errno);
    ::close(fd);
    // Must follow the last write, which would move the time again, and precede the rename, so that
    // the file shows up at the target with its proper time.
    if (st == TBS_STATUS_OK) st = set_mtime_at(p, tmp, record_mtime(upd));
    if (st == TBS_STATUS_OK) {
        // A directory in the way goes only now that the new file is whole.
        const int err = replace_with(p, tmp);
        if (err != 0) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_RENAME,
                       (p.abs + WS_LOADING_SUFFIX).c_str(), p.abs.c_str(), errtext(err));
            st = st_of(err);
        }
    }
    // Failures since the temporary file was made all meet here, so it is removed in one place.
    if (st != TBS_STATUS_OK) {
        ::unlinkat(p.fd, tmp.c_str(), 0);
        return st;
    }
    // Computed from the file at its final name. If this fails the call fails, although the new
    // file is in place.
    return want_cksum ? cksum_at(p, p.leaf, cksum) : TBS_STATUS_OK;
}

tbs_status_t ws_add_wso_file(ws_handle h, const char* rel, const view_ws_wso_upd_info_t* upd,
                             const char* cltxt, const char* alt_source, std::uint32_t* cksum) {
    // Without transfer the cache pointer is not used, so null will do.
    return add_file(h, rel, upd, cltxt, alt_source, false, nullptr, cksum);
}

tbs_status_t ws_add_wso_file_xfer(ws_handle h, const char* rel, const view_ws_wso_upd_info_t* upd,
                                  const char* cltxt, const char* alt_source,
                                  ws_xfer_cache_t** xfer, std::uint32_t* cksum) {
    return add_file(h, rel, upd, cltxt, alt_source, true, xfer, cksum);
}

// current_kind is compared with the record's kind to decide about an object already in the way:
// equal kinds leave it as it is, different kinds have it renamed or replaced by the new directory.
tbs_status_t ws_add_wso_dir(ws_handle h, const char* rel, const view_ws_wso_upd_info_t* upd,
                            std::uint32_t current_kind) {
    if (upd->action == WS_UPD_NONE || upd->action == WS_UPD_SET_MTIME) return TBS_STATUS_OK;
    parent_t p;
    tbs_status_t st = open_parent(h->root, rel, &p);
    if (st != TBS_STATUS_OK) return st;
    // Tried first without looking, so the usual case needs one call; EEXIST is what reveals an
    // object in the way.
    if (::mkdirat(p.fd, p.leaf.c_str(), 0777) == 0) return TBS_STATUS_OK;
    int err = errno;
    if (err == EEXIST && current_kind != upd->fstat.kind) {
        if (upd->action == WS_UPD_RENAME) {
            if ((st = rename_aside(p, upd)) != TBS_STATUS_OK) return st;
            if (::mkdirat(p.fd, p.leaf.c_str(), 0777) == 0) return TBS_STATUS_OK;
            err = errno;
        } else {
            // The object in the way moves to a unique name beside it and goes
            // only once the directory is made; a failed creation puts it back.
            std::string aside;
            // A rename with RENAME_NOREPLACE serves as the exclusive create that make_loading
            // expects: it fails with EEXIST when the name is taken, and the next one is tried.
            if (!make_loading(p, &aside, [&](const std::string& name) {
                    return ::renameat2(p.fd, p.leaf.c_str(), p.fd, name.c_str(),
                                       RENAME_NOREPLACE) == 0;
                })) {
                err = errno;
                imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_RENAME_ASIDE,
                           p.abs.c_str(), errtext(err));
                return st_of(err);
            }
            // The directory exists by now, but the result is that of removing the old object, so a
            // failure there is still reported.
            if (::mkdirat(p.fd, p.leaf.c_str(), 0777) == 0) return remove_at(p, aside);
            err = errno;
            // err keeps the reason why mkdirat failed, and that is what the caller gets; trouble
            // with putting the object back is only printed. RENAME_NOREPLACE protects whatever has
            // taken the name meanwhile.
            if (::renameat2(p.fd, aside.c_str(), p.fd, p.leaf.c_str(), RENAME_NOREPLACE) != 0)
                imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_RENAME,
                           p.beside(aside).c_str(), p.abs.c_str(), errtext(errno));
        }
    }
    // Left at EEXIST when the kinds agree, or when the name was taken again after the old object
    // moved away. Both count as done.
    if (err == EEXIST) return TBS_STATUS_OK;
    imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CREATE_DIR, p.abs.c_str(),
               errtext(err));
    return st_of(err);
}

// Here the record's pname is the text stored in the link, not a file to read. The link's own time
// is not set, so SET_MTIME has nothing to do.
tbs_status_t ws_add_wso_slink(ws_handle h, const char* rel, const view_ws_wso_upd_info_t* upd) {
    if (upd->action == WS_UPD_NONE || upd->action == WS_UPD_SET_MTIME) return TBS_STATUS_OK;
    if (upd->action != WS_UPD_OVERWRITE && upd->action != WS_UPD_RENAME) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_BAD_OP, upd->action);
        return TBS_ST_ERROR;
    }
    parent_t p;
    tbs_status_t st = open_parent(h->root, rel, &p);
    if (st != TBS_STATUS_OK) return st;
    // With RENAME the old object is already gone from the target when the link is made, so
    // replace_with normally finds the name free.
    if (upd->action == WS_UPD_RENAME && (st = rename_aside(p, upd)) != TBS_STATUS_OK) return st;
    // The link is made beside the target and renamed over it, so an object
    // in its place is lost only to a link that exists.
    std::string tmp;
    if (!make_loading(p, &tmp, [&](const std::string& name) {
            return ::symlinkat(upd->pname, p.fd, name.c_str()) == 0;
        })) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_SYMLINK, upd->pname,
                   p.abs.c_str(), errtext(err));
        return st_of(err);
    }
    const int err = replace_with(p, tmp);
    if (err != 0) {
        ::unlinkat(p.fd, tmp.c_str(), 0);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_SYMLINK, upd->pname,
                   p.abs.c_str(), errtext(err));
        return st_of(err);
    }
    return TBS_STATUS_OK;
}

tbs_status_t ws_rename_wso(const char* root, const char* src_dir, const char* src_leaf,
                           const char* dst_dir, const char* dst_leaf) {
    const auto rel = [](const char* dir, const char* leaf) {
        return dir == nullptr || dir[0] == '\0' ? std::string(leaf)
                                                : ws_detail::join(dir, leaf);
    };
    // Checked before joining, because open_parent splits at the last slash: a leaf "a/b" would
    // pass there as the leaf "b" in another directory.
    if (ws_check_leaf(src_leaf) != TBS_STATUS_OK || ws_check_leaf(dst_leaf) != TBS_STATUS_OK)
        return TBS_ST_EINVAL;
    parent_t src, dst;
    tbs_status_t st = open_parent(root, rel(src_dir, src_leaf), &src);
    if (st == TBS_STATUS_OK) st = open_parent(root, rel(dst_dir, dst_leaf), &dst);
    if (st != TBS_STATUS_OK) return st;
    // An object at the destination is kept under a unique name, not overwritten. This happens
    // before the source is looked for, so the destination name is freed even when the source turns
    // out to be missing, which counts as success.
    if (exists_at(dst, dst.leaf)) {
        char moved[WS_PNAME_SIZE];
        if (fileutl_rename_unique(dst.via_fd(dst.leaf).c_str(), WS_RENAMED_SUFFIX, sizeof moved,
                                  moved) != 0) {
            const int err = errno;
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_RENAME_ASIDE,
                       dst.abs.c_str(), errtext(err));
            return st_of(err);
        }
    }
    if (!exists_at(src, src.leaf)) return TBS_STATUS_OK;
    // Source and destination may lie in different directories, hence the two descriptors.
    if (::renameat(src.fd, src.leaf.c_str(), dst.fd, dst.leaf.c_str()) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_RENAME, src.abs.c_str(),
                   dst.abs.c_str(), errtext(err));
        return st_of(err);
    }
    return TBS_STATUS_OK;
}

// Removes the object or renames it aside. A removal that fails turns into a rename, and if that
// works the call succeeds. A caller that must know which happened looks at renamed: it is empty
// unless the object was moved aside.
tbs_status_t ws_remove_wso(const char* root, const char* rel, int action, std::size_t size,
                           char* renamed) {
    if (renamed != nullptr && size > 0) renamed[0] = '\0';
    if (action == WS_REMOVE_NONE || action == WS_REMOVE_ALREADY) return TBS_STATUS_OK;
    if (action != WS_REMOVE_RENAME && action != WS_REMOVE_REMOVE) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_BAD_REMOVE);
        return TBS_ST_ERROR;
    }
    parent_t p;
    tbs_status_t st = open_parent(root, rel, &p);
    if (st != TBS_STATUS_OK) return st;
    struct stat sb {};
    if (!exists_at(p, p.leaf, &sb)) return TBS_STATUS_OK;
    tbs_status_t remove_st = TBS_STATUS_OK;
    if (action == WS_REMOVE_REMOVE) {
        int err = 0;
        if (S_ISDIR(sb.st_mode)) {
            if (fileutl_rm(p.via_fd(p.leaf).c_str(), FILEUTL_RECURSIVE | FILEUTL_QUIET) != 0)
                err = errno != 0 ? errno : EIO;
        } else if (::unlinkat(p.fd, p.leaf.c_str(), 0) != 0) {
            err = errno;
        }
        if (err == 0 || err == ENOENT) return TBS_STATUS_OK;
        remove_st = st_of(err);
        // EBUSY and EINVAL are both reported as an object in use. EEXIST and ENOTEMPTY, which a
        // directory that is not empty gives, pass without a message; in all these cases the rename
        // below is tried next.
        if (err == EBUSY || err == EINVAL)
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_IN_USE, p.abs.c_str(),
                       tbs_strerror(TBS_ST_EBUSY));
        else if (err != EEXIST && err != ENOTEMPTY)
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_REMOVE,
                       p.abs.c_str(), errtext(err));
    }
    // Renamed aside (asked for, or a removal that failed).
    char moved[WS_PNAME_SIZE];
    if (fileutl_rename_unique(p.via_fd(p.leaf).c_str(), WS_UNLOADED_SUFFIX, sizeof moved,
                              moved) != 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_RENAME_ASIDE, p.abs.c_str(),
                   errtext(err));
        // After a failed removal its status is returned, being the first cause, and not that of
        // the rename.
        return remove_st != TBS_STATUS_OK ? remove_st : st_of(err);
    }
    // The rename went through a /proc/self/fd pathname, which means nothing to the caller. Only
    // the last component of moved is kept and put behind the real directory, the part of abs
    // before the leaf.
    const char* base = std::strrchr(moved, '/');
    const std::string out =
        p.abs.substr(0, p.abs.size() - p.leaf.size()) + (base != nullptr ? base + 1 : moved);
    // The object has already been renamed at this point, so TBS_ST_ENAMETOOLONG means that its new
    // name could not be passed back, not that it stayed in place.
    if (renamed != nullptr && !ws_detail::fits(out, size, renamed)) return TBS_ST_ENAMETOOLONG;
    return TBS_STATUS_OK;
}

// The array doubles when full, so pushes stay cheap on a deep walk. Each push needs its own
// ws_pop_active_dir_slink, or a final reset.
void ws_push_active_dir_slink(ws_handle h, const char* path) {
    if (h->slink_depth == h->slink_capacity) {
        const int cap = h->slink_capacity == 0 ? WS_SLINK_STACK_INITIAL : h->slink_capacity * 2;
        auto** grown = static_cast<char**>(std::realloc(h->slink_stack, cap * sizeof(char*)));
        if (grown == nullptr) return;
        h->slink_stack = grown;
        h->slink_capacity = cap;
    }
    // The stack owns this copy, so the caller may reuse path at once; the copy is freed by the pop
    // or the reset.
    h->slink_stack[h->slink_depth++] = ::strdup(path);
}

tbs_status_t ws_pop_active_dir_slink(ws_handle h) {
    // Guards the index below, which would otherwise become -1.
    if (h->slink_depth == 0) {
        imsg_print(IMSG_ERROR, "active dir slink stack underflow.\n", -1);
        return TBS_ST_ERROR;
    }
    std::free(h->slink_stack[--h->slink_depth]);
    return TBS_STATUS_OK;
}

// Frees the strings but keeps the array and its capacity, so the next walk can push without
// allocating it again.
void ws_reset_active_dir_slinks(ws_handle h) {
    while (h->slink_depth > 0) std::free(h->slink_stack[--h->slink_depth]);
}

// Following a link loops if its target is a directory that holds the link itself, or one that
// holds a link already being walked. The comparison is on text, so target must be written in the
// same absolute form as the pushed pathnames.
int ws_slink_is_cycle(ws_handle h, const char* link_path, const char* target) {
    // target "equals or contains" p: p is target or lies below it.
    const auto contains = [target](const char* p) {
        // The character after the match must end a component: with the target "/w/a", "/w/a/l" is
        // inside and "/w/ab" is not. A target ending in a slash, such as "/", has matched that
        // boundary already. A null entry is skipped.
        const std::size_t n = std::strlen(target);
        return p != nullptr && std::strncmp(p, target, n) == 0 &&
               (p[n] == '\0' || p[n] == '/' || (n > 0 && target[n - 1] == '/'));
    };
    if (contains(link_path)) return 1;
    for (int i = 0; i < h->slink_depth; ++i)
        if (contains(h->slink_stack[i])) return 1;
    return 0;
}

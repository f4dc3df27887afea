// Container paths of the requests: the lexical check, the pool maps, and
// the resolution beneath the storage directory (or a pool map's target)
// through which every container operation acts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fstat/fstat_cvt.h"
#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/srvprot.h"
#include "poolmap/poolmap.h"
#include "qib/qibsvr_msgs.h"
#include "qib_server.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"

namespace {

// Turns a container path from a request into an open parent directory and a leaf name, and removes
// the object found there. qibsvr_locate runs the steps in order: a lexical check, translation
// through the pool maps, then qibsvr_resolve, which opens the parent beneath a fixed base and
// builds a path through /proc/self/fd. Relative paths start at the working directory, which must
// therefore be the storage directory. While a qibsvr_kind_dirs object is alive, resolutions share
// its descriptors for the pool kind directories.
tbs_status_t not_in_qib(const char* path) {
    imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_NOT_IN_QIB,
               path != nullptr ? path : "(NULL)");
    return TBS_ST_EACCES;
}

// Empty and "." parts are dropped, so "s//a/./b/" gives s, a and b. A ".." part would be kept.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string c = path.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(std::move(c));
        i = j + 1;
    }
    return out;
}

// qibsvr_kind_dirs::get has exactly one slot for each of these three names, so a further kind
// needs a further slot.
bool is_pool_kind(const std::string& c) {
    return c == "s" || c == "d" || c == "c";
}

// An empty path opens the base itself again, so the caller gets a new descriptor and may close the
// base.
int open_beneath(int base, const std::string& rel) {
    return fileutl_open_beneath(base, rel.empty() ? "." : rel.c_str(), O_PATH | O_DIRECTORY);
}

qibsvr_kind_dirs* active_kind_dirs = nullptr;

}  // namespace

// Objects nest: the newest becomes the active one and its destructor restores the one before, so
// they must be destroyed in reverse order of creation.
qibsvr_kind_dirs::qibsvr_kind_dirs() : outer_(active_kind_dirs) {
    active_kind_dirs = this;
}

qibsvr_kind_dirs::~qibsvr_kind_dirs() {
    active_kind_dirs = outer_;
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

int qibsvr_kind_dirs::get(const std::string& kind) {
    for (int i = 0; i < 3; ++i) {
        if (names_[i] == kind) return fds_[i];
        if (names_[i].empty()) {
            const int fd = open_beneath(AT_FDCWD, kind);
            // A failed open leaves the slot empty, so the next request for that kind tries again,
            // and errno is left for qibsvr_resolve. Descriptors that do open belong to this
            // object.
            if (fd < 0) return -1;
            names_[i] = kind;
            fds_[i] = fd;
            return fd;
        }
    }
    errno = EINVAL;  // not reached: the three kinds are checked first
    return -1;
}

// The text in at names this descriptor by number, so it is valid only while the place lives.
qibsvr_place::~qibsvr_place() {
    if (dirfd >= 0) ::close(dirfd);
}

// Works on the text alone. An empty path passes here and is refused by qibsvr_resolve.
tbs_status_t validate_pname(const char* path) {
    if (path == nullptr || path[0] == '/' || std::strcmp(path, "..") == 0 ||
        std::strncmp(path, "../", 3) == 0 || std::strncmp(path, "./", 2) == 0 ||
        std::strstr(path, "/../") != nullptr)
        return not_in_qib(path);
    const std::size_t n = std::strlen(path);
    if (n > 3 && std::strcmp(path + n - 3, "/..") == 0) return not_in_qib(path);
    return TBS_STATUS_OK;
}

tbs_status_t translate_pname(const char* path, std::size_t size, char* buf) {
    const map_poolmap_rec_t& m = qib_server.poolmaps;
    const tbs_status_t st =
        poolmap_translate_pathname(path, m.count, m.sources, m.targets, size, buf);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED,
                   "poolmap_translate_pathname", tbs_strerror(st));
        return st;
    }
    // An empty buffer means no map applied, and the path is then copied unchanged. The terminator
    // counts: a path of 10 characters needs a size of 11.
    if (buf[0] != '\0') return TBS_STATUS_OK;
    if (std::strlen(path) + 1 > size) return TBS_ST_ENAMETOOLONG;
    std::strcpy(buf, path);
    return TBS_STATUS_OK;
}

// In this file the result goes only into messages, so cutting an overlong path does not change
// which object is acted on.
std::string qibsvr_abspath(const char* path) {
    std::string a = std::string(qib_server.qib_path != nullptr ? qib_server.qib_path : ".") + "/" +
                    (path != nullptr ? path : "");
    if (a.size() >= QIBSVR_PATH_MAX) a.resize(QIBSVR_PATH_MAX - 1);
    return a;
}

tbs_status_t qibsvr_resolve(const char* xlated, bool pool_root_ok, qibsvr_place* place) {
    if (xlated == nullptr || xlated[0] == '\0') return not_in_qib(xlated);
    std::string rest = xlated;
    int base = AT_FDCWD;
    int own_base = -1;
    bool mapped = false;
    if (xlated[0] == '/') {
        // An absolute path is a pool map's target and what follows it: the
        // longest target that is a whole-component prefix.
        const map_poolmap_rec_t& m = qib_server.poolmaps;
        std::size_t best = 0;
        for (std::int32_t i = 0; i < m.count; ++i) {
            const poolmap_entry_t& t = m.targets[i];
            // With targets /p/a and /p/a/b, the path /p/a/b/c takes the longer one, while /p/ab
            // does not match /p/a because the next character is neither a slash nor the end.
            if (t.len > best && std::strncmp(xlated, t.path, t.len) == 0 &&
                (xlated[t.len] == '\0' || xlated[t.len] == '/'))
                best = t.len;
        }
        if (best == 0) return not_in_qib(xlated);
        own_base = ::open(std::string(xlated, best).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (own_base < 0) return tbs_errno2status(errno);
        base = own_base;
        rest = std::string(xlated + best);
        mapped = true;
    }
    std::vector<std::string> parts = components(rest);
    // The storage root, a pool kind directory or a pool directory (or the
    // target a pool's map names).  Outside the pool kind directories lie
    // the storage directory's own files (the database, the identity, lock
    // and settings files), which are no containers.
    bool pool_root = false;
    if (mapped)
        pool_root = parts.empty();
    else if (parts.empty() || !is_pool_kind(parts[0])) {
        if (own_base >= 0) ::close(own_base);
        return not_in_qib(xlated);
    } else
        pool_root = parts.size() <= 2;
    if (pool_root && !pool_root_ok) {
        if (own_base >= 0) ::close(own_base);
        return not_in_qib(xlated);
    }
    // Below a pool kind directory the path is resolved beneath that
    // directory, so that no link in a pool leads back up to those files.
    if (!mapped && parts.size() > 1) {
        // A descriptor from the active object stays that object's and is not closed here; one
        // opened for this call is kept in own_base and closed below.
        if (active_kind_dirs != nullptr)
            base = active_kind_dirs->get(parts[0]);
        else
            base = own_base = open_beneath(AT_FDCWD, parts[0]);
        if (base < 0) {
            const int e = errno;
            if (e == EXDEV || e == ELOOP) return not_in_qib(xlated);
            return tbs_errno2status(e);
        }
        // For "s/pool/x" the base is now the directory s, the parent becomes "pool" and the leaf
        // "x".
        parts.erase(parts.begin());
    }
    std::string parent;
    std::string leaf;
    // Only the parent is opened, so a leaf that does not exist yet still resolves. The leaf is
    // empty when the path is exactly a map's target.
    if (!parts.empty()) {
        leaf = parts.back();
        parts.pop_back();
        for (const std::string& c : parts) parent += (parent.empty() ? "" : "/") + c;
    }
    const int fd = open_beneath(base, parent);
    // Saved at once, because the close that follows may change errno.
    const int e = errno;
    if (own_base >= 0) ::close(own_base);
    if (fd < 0) {
        // Out of the root through a link, or through a link the kernel
        // will not follow here.
        if (e == EXDEV || e == ELOOP) return not_in_qib(xlated);
        return tbs_errno2status(e);
    }
    // The place must be fresh, since a descriptor already in it would be overwritten without being
    // closed. On failure it is left untouched.
    place->dirfd = fd;
    place->leaf = leaf;
    place->at = "/proc/self/fd/" + std::to_string(fd) + (leaf.empty() ? "" : "/" + leaf);
    return TBS_STATUS_OK;
}

tbs_status_t qibsvr_locate(const char* path, bool pool_root_ok, std::string* xlated,
                           qibsvr_place* place) {
    // The check comes before translation, so a request cannot supply an absolute path itself; one
    // that reaches qibsvr_resolve from here comes from a map.
    tbs_status_t st = validate_pname(path);
    if (st != TBS_STATUS_OK) return st;
    char buf[QIBSVR_PATH_MAX];
    if ((st = translate_pname(path, sizeof buf, buf)) != TBS_STATUS_OK) return st;
    if (xlated != nullptr) *xlated = buf;
    return qibsvr_resolve(buf, pool_root_ok, place);
}

tbs_status_t qibsvr_remove_place(const char* xlated, qibsvr_place& place) {
    tbs_fstat_db_t db{};
    int err = 0;
    if (tbs_get_fstat_db(place.at.c_str(), 0, &db, &err) != 0) {
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_STAT_FAILED,
                   qibsvr_abspath(xlated).c_str(), imsg_strerror(err));
        return tbs_errno2status(err);
    }
    int e = 0;
    switch (db.kind) {
    case TBS_FSTAT_KIND_FILE:
    case TBS_FSTAT_KIND_SLINK: e = server_remove_fsobj(place.at.c_str()); break;
    case TBS_FSTAT_KIND_DIR:
        // An empty leaf stands for the opened directory itself, here a map's target, and that is
        // not removed.
        if (place.leaf.empty()) return not_in_qib(xlated);
        // Any failure to remove the tree becomes EEXIST, which the last line reports as
        // TBS_ST_ENOTEMPTY.
        e = server_remove_tree(place.at.c_str(), 3) != 0 ? EEXIST : 0;
        break;
    default:
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_UNKNOWN_KIND,
                   static_cast<int>(db.kind), qibsvr_abspath(xlated).c_str());
        return TBS_ST_EINVAL;
    }
    if (e == 0) return TBS_STATUS_OK;
    imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_REMOVE_FAILED,
               qibsvr_abspath(xlated).c_str(), imsg_strerror(e));
    return e == EEXIST ? TBS_ST_ENOTEMPTY : tbs_errno2status(e);
}

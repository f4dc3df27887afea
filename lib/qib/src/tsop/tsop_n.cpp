// The pathnames through which this process reaches a source container, the
// local temporary files of the operations, and which managers read a
// predecessor's container.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/fileutl.h"
#include "qib/map.h"
#include "qib/map_modes.h"
#include "qib/pool.h"
#include "qib/tsop.h"
#include "tbs/status.h"
#include "tsop/tsop_internal.h"

using namespace tsop_internal;

namespace {

// Works out where a pool's container is reached and makes local temporary files. For a source
// container there are three routes: a storage-relative name for the file-transfer service, a
// host-local path, or the pool's full directory joined with the leaf. The service route is taken
// only by tsop_get_source_cont_pname(), which reports it through its remote flag. Leaves are
// checked before a path is built, and the result reaches the caller's buffer only if it fits.
tbs_status_t copy_out(const std::string& path, int size, char* buf) {
    // size counts the ending zero, so a path of 10 characters needs a buffer of 11. When it does
    // not fit the buffer is left empty, not cut short.
    if (path.size() >= static_cast<std::size_t>(size)) {
        buf[0] = '\0';
        return too_small(__FILE__, __LINE__);
    }
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return TBS_STATUS_OK;
}

// A leaf the pool's directory is joined with: relative, and with no ".."
// component, so that it names a file inside the pool.
bool leaf_inside(const char* leaf) {
    if (leaf == nullptr || leaf[0] == '\0' || leaf[0] == '/') return false;
    for (const char* p = leaf; *p != '\0';) {
        const char* end = std::strchr(p, '/');
        const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        // Only a component that is exactly ".." is refused: "a/../b" fails at its second
        // component, while "a..b" is one component of four characters and passes.
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        if (end == nullptr) break;
        p = end + 1;
    }
    return true;
}

// The pathname on this host, for storage on this host: the pool maps'
// translation, else the host-local storage path, the pool's storage-relative
// path and the leaf.
tbs_status_t full_pname(qibinfo* qibh, tbs_dbid_t pool, const char* leaf, std::string* out);

// Tries the pool map first, then the host-local storage path, and falls back to full_pname() when
// neither gives a directory.
tbs_status_t local_pname(qibinfo* qibh, tbs_dbid_t pool, const char* pool_rel, const char* leaf,
                         std::string* out) {
    map_poolmap_rec_t maps{};
    tbs_status_t st = map_get_poolmaps(qibh, &maps);
    if (st != TBS_STATUS_OK) return st;
    char mapped[TSOP_PNAME_SIZE] = "";
    if ((st = map_get_pool_mapping(&maps, pool_rel, sizeof mapped, mapped)) != TBS_STATUS_OK)
        return st;
    // An empty result means that the maps have no entry for this pool, which is not an error. A
    // mapping replaces the whole pool directory, so only the leaf is added.
    if (mapped[0] != '\0') return join(mapped, leaf, out, __FILE__, __LINE__);
    const char* host = nullptr;
    const char* local = nullptr;
    if ((st = map_get_fsname(qibh, &host, &local)) != TBS_STATUS_OK) return st;
    // Without a host-local storage path, pool_rel has nothing to be joined to.
    if (local == nullptr || local[0] == '\0') return full_pname(qibh, pool, leaf, out);
    std::string dir;
    if ((st = join(local, pool_rel, &dir, __FILE__, __LINE__)) != TBS_STATUS_OK) return st;
    return join(dir.c_str(), leaf, out, __FILE__, __LINE__);
}

tbs_status_t full_pname(qibinfo* qibh, tbs_dbid_t pool, const char* leaf, std::string* out) {
    char dir[TSOP_PNAME_SIZE] = "";
    // The 0 asks for the full directory; the other calls pass 1 to get the storage-relative one.
    const tbs_status_t st = pool_get_pname(qibh, pool, 0, sizeof dir, dir);
    if (st != TBS_STATUS_OK) return st;
    return join(dir, leaf, out, __FILE__, __LINE__);
}

}  // namespace

// Returns a malloc()ed path to a file that already exists and is closed, or null after a message.
// The caller owns both the block and the file; source_op hands them to drop_tmpfile().
char* tsop_make_tmpfile() {
    char* path = static_cast<char*>(std::malloc(TSOP_PNAME_SIZE));
    if (path == nullptr) return nullptr;
    path[0] = '\0';
    std::FILE* fp = fileutl_tmpfile_ext_binary(nullptr, "tsop", nullptr, path, TSOP_PNAME_SIZE);
    if (fp == nullptr) {
        // Saved before free(), which may change errno.
        const int err = errno;
        std::free(path);
        imsg_print(IMSG_ERROR, &_tsop_qib_msg_table, MSG_TMP_FILE, "tsop_make_tmpfile",
                   std::strerror(err));
        return nullptr;
    }
    std::fclose(fp);
    return path;
}

// Managers not in the list, and a null name, count as readers of the predecessor.
// source_op::predecessor() skips the fetch when this returns 0.
int tsop_uses_pred(const char* mgr) {
    if (mgr == nullptr) return 1;
    for (const char* none : {"whole_copy", "z_whole_copy", "_ms_word"})
        if (std::strcmp(mgr, none) == 0) return 0;
    return 1;
}

tbs_status_t tsop_get_source_cont_pname(qibinfo* qibh, tbs_dbid_t pool, const char* leaf, int size,
                                        char* buf, int* remote) {
    constexpr const char* op = "tsop_get_source_cont_pname";
    // Cleared ahead of the argument check, so a failed call does not leave an old value behind.
    if (remote != nullptr) *remote = 0;
    if (buf == nullptr || size <= 0 || remote == nullptr)
        return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    buf[0] = '\0';
    if (!leaf_inside(leaf)) return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    char pool_rel[TSOP_PNAME_SIZE] = "";
    // The storage-relative directory serves both the service route and the local route.
    tbs_status_t st = pool_get_pname(qibh, pool, 1, sizeof pool_rel, pool_rel);
    if (st != TBS_STATUS_OK) return st;
    int use_service = 0;
    if ((st = map_use_zephfs(qibh, &use_service)) != TBS_STATUS_OK) return st;
    std::string path;
    if (use_service) {
        // The storage pathname the file-transfer service expects.
        if ((st = join(pool_rel, leaf, &path, __FILE__, __LINE__)) != TBS_STATUS_OK) return st;
        // The flag is set only after the copy has worked, so *remote is 1 only together with a
        // complete pathname.
        if ((st = copy_out(path, size, buf)) != TBS_STATUS_OK) return st;
        *remote = 1;
        return TBS_STATUS_OK;
    }
    st = map_is_local_qib(qibh) != 0 ? local_pname(qibh, pool, pool_rel, leaf, &path)
                                     : full_pname(qibh, pool, leaf, &path);
    if (st != TBS_STATUS_OK) return st;
    return copy_out(path, size, buf);
}

// Like tsop_get_source_cont_pname() but without the service route, so it has no remote flag.
// tsop_get_cont_info() uses it for the path it gives the manager.
tbs_status_t tsop_get_full_cont_pname(qibinfo* qibh, tbs_dbid_t pool, const char* leaf, int size,
                                      char* buf) {
    constexpr const char* op = "tsop_get_full_cont_pname";
    if (buf == nullptr || size <= 0) return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    buf[0] = '\0';
    if (!leaf_inside(leaf)) return bad_args(op, __FILE__, __LINE__, TBS_ST_EINVAL);
    // Read in place, never through the file-transfer service.
    std::string path;
    tbs_status_t st = TBS_STATUS_OK;
    // The storage-relative name is needed only on the local route, so it is looked up only there.
    if (map_is_local_qib(qibh) != 0) {
        char pool_rel[TSOP_PNAME_SIZE] = "";
        if ((st = pool_get_pname(qibh, pool, 1, sizeof pool_rel, pool_rel)) != TBS_STATUS_OK)
            return st;
        st = local_pname(qibh, pool, pool_rel, leaf, &path);
    } else {
        st = full_pname(qibh, pool, leaf, &path);
    }
    if (st != TBS_STATUS_OK) return st;
    return copy_out(path, size, buf);
}

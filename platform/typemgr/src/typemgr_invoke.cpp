// The type-manager runner: one executable per operation in the manager's
// folder, run without a shell.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ks/sysutl_subproc.h"
#include "tbs/product.h"
#include "tbs/status.h"
#include "tbs/typemgr.h"

namespace {

// A manager or operation name comes from the database: it may name one
// entry of one folder and nothing else.
bool name_ok(const char* name) {
    return name != nullptr && name[0] != '\0' && name[0] != '.' &&
           std::strchr(name, '/') == nullptr && std::strstr(name, "..") == nullptr;
}

// "<product>/lib/mgrs/<mgr>", joined here: the product's layout call cuts
// a long name short, which could name another manager.
std::string mgr_dir(const char* mgr) {
    char dir[TBS_PNAME_SIZE];
    tbs_product_mgrs_dir(dir, nullptr);
    return std::string(dir) + "/" + mgr;
}

tbs_status_t dir_status(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return tbs_errno2status(errno);
    return S_ISDIR(st.st_mode) ? TBS_STATUS_OK : TBS_ST_ENOENT;
}

}  // namespace

tbs_status_t tbs_mgr_invoke_op(const char* mgr, const char* op, char** argv, int* exit_status) {
    if (exit_status == nullptr || argv == nullptr || !name_ok(mgr) || !name_ok(op))
        return TBS_ST_EINVAL;
    *exit_status = 0;
    const std::string dir = mgr_dir(mgr);
    const std::string path = dir + "/" + op;
    if (path.size() >= TBS_PNAME_SIZE) return TBS_ST_ENAMETOOLONG;
    tbs_status_t st = dir_status(dir);
    if (st != TBS_STATUS_OK) return st;
    struct stat fs {};
    if (::stat(path.c_str(), &fs) != 0) return tbs_errno2status(errno);
    if (!S_ISREG(fs.st_mode) || ::access(path.c_str(), X_OK) != 0) return TBS_ST_EACCES;
    std::vector<char*> vec;
    vec.push_back(argv[0] != nullptr ? argv[0] : const_cast<char*>(op));
    for (char** a = argv + 1; *a != nullptr; ++a) vec.push_back(*a);
    vec.push_back(nullptr);
    int err = 0;
    const int rc = sysutl_invokev_redirect(path.c_str(), vec.data(), &err);
    if (rc < 0) return err > 0 ? tbs_errno2status(err) : TBS_ST_ERROR;
    // The subprocess layer answers 0 with error -1 for a child ended by a
    // signal: that is no success.
    *exit_status = rc == 0 && err == -1 ? -1 : rc;
    return TBS_STATUS_OK;
}

tbs_status_t tbs_mgr_supports_large_versions(const char* mgr, int* large) {
    if (large == nullptr || !name_ok(mgr)) return TBS_ST_EINVAL;
    *large = 0;
    const std::string dir = mgr_dir(mgr);
    if (dir.size() + 1 + std::strlen(TBS_MGR_LARGE_VERSIONS_FLAG) >= TBS_PNAME_SIZE)
        return TBS_ST_ENAMETOOLONG;
    const tbs_status_t st = dir_status(dir);
    if (st != TBS_STATUS_OK) return st;
    struct stat fs {};
    *large = ::lstat((dir + "/" + TBS_MGR_LARGE_VERSIONS_FLAG).c_str(), &fs) == 0 ? 1 : 0;
    return TBS_STATUS_OK;
}

// The installed type managers: the folders under the product's type-manager
// folder.
#include "tbs/typemgr.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/imsg.h"
#include "tbs/cmsg.h"
#include "tbs/product.h"
#include "tbs/status.h"

// Builds a sorted array of the names of the folders under the managers folder, and frees such an
// array. The array ends in a null pointer, and freeing walks to that end rather than trusting the
// count. The caller owns a returned list until it passes it to the freeing function.
tbs_status_t tbs_mgr_get_mgr_list(int flag, int* count, char*** names) {
    if (count == nullptr || names == nullptr || flag != 1) return TBS_ST_EINVAL;
    *count = 0;
    *names = nullptr;
    char dir[1024];
    tbs_product_mgrs_dir(dir, nullptr);
    DIR* d = opendir(dir);
    if (d == nullptr) {
        // Saved first, because the message call may change errno before the status is chosen from
        // it.
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_DIR, dir,
                   std::strerror(err));
        return err == ENOENT ? TBS_ST_ENOENT : TBS_ST_ERROR;
    }
    std::vector<std::string> found;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string(dir) + "/" + e->d_name;
        // lstat does not follow links, so a symbolic link to a folder is left out too.
        struct stat st {};
        // A manager is a folder; anything else there is not one.
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        found.emplace_back(e->d_name);
        if (found.size() == static_cast<std::size_t>(TBS_MGR_LIST_MAX)) break;
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    // The extra zeroed slot is the end mark, so an empty folder gives a non-null list holding just
    // that null.
    char** list = static_cast<char**>(std::calloc(found.size() + 1, sizeof(char*)));
    if (list == nullptr) return TBS_ST_ENOMEM;
    for (std::size_t i = 0; i < found.size(); ++i) {
        list[i] = strdup(found[i].c_str());
        if (list[i] == nullptr) {
            int n = static_cast<int>(i);
            // calloc left slot i and those after it null, so this frees exactly the i names
            // already copied.
            tbs_mgr_free_mgr_list(&n, &list);
            return TBS_ST_ENOMEM;
        }
    }
    *count = static_cast<int>(found.size());
    *names = list;
    return TBS_STATUS_OK;
}

void tbs_mgr_free_mgr_list(int* count, char*** names) {
    if (names != nullptr && *names != nullptr) {
        for (char** p = *names; *p != nullptr; ++p) std::free(*p);
        std::free(*names);
        *names = nullptr;
    }
    if (count != nullptr) *count = 0;
}

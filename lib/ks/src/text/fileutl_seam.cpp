// The file layer's calls into the modules above it (see fileutl_seam.h).
#include "text/fileutl_seam.h"

#include "ks/date_token.h"
#include "ks/ks_product.h"
#include "ks/strutl.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_user.h"

namespace fileutl_seam {

void nfs_flush(const char* path) {
    sysutl_nfs_flush(path);
}

char* host_config_file(char* buf, std::size_t size, const char* name) {
    char path[KS_HOSTDATA_BUF];
    if (ks_try_host_config_dir(path, name) == nullptr) return nullptr;
    // A cut path would name some other file.
    if (strutl_cpy_buf(buf, path, size) != 0) return nullptr;
    return buf;
}

std::string date_time_pname_token(std::time_t when) {
    const char* t = date_fmt_token_date_time_pname(when);
    return t != nullptr ? t : "";
}

int home_dir(const char* user, std::string& out) {
    if (user == nullptr) user = sysutl_myloginname();
    if (user == nullptr) return 1;
    char buf[1024];
    if (sysutl_get_homedir(user, sizeof buf, buf) == 0) return 1;
    out = buf;
    return 0;
}

}  // namespace fileutl_seam

// Defaults of the file layer's calls into later modules (see fileutl_seam.h).
#include "text/fileutl_seam.h"

#include "ks/date_token.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_user.h"

namespace fileutl_seam {

void nfs_flush(const char* path) {
    sysutl_nfs_flush(path);
}

char* host_config_file(char* /*buf*/, std::size_t /*size*/, const char* /*name*/) {
    return nullptr;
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

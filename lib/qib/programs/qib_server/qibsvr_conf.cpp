// "qib_server.conf" in the storage directory: made by setup, read by
// bounded lines.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "ks/imsg.h"
#include "qib/qibsvr_msgs.h"
#include "qib_server.h"
#include "tbs/status.h"

namespace {

constexpr const char* conf_name = "qib_server.conf";
// Bytes of a configuration line a reader takes: 511 characters and the
// newline.
constexpr std::size_t CONF_LINE_MAX = 512;

}  // namespace

// A setting line is "<key>=<value>": the key every character before the
// first "=" (spaces included), the value the first blank-separated word
// after it, both bounded by the line; a line longer than the reader takes
// is ignored whole.
bool qibsvr_conf_get(const char* path, const char* key, char* value, std::size_t size) {
    if (value == nullptr || size == 0) return false;
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    // Room for a line of the most characters, its newline and the end.
    char line[CONF_LINE_MAX + 1];
    bool found = false;
    bool skipping = false;
    // The last line of a key wins.
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const std::size_t n = std::strlen(line);
        const bool ends = n > 0 && line[n - 1] == '\n';
        // The last line of a file may lack its newline.
        const bool last = !ends && std::feof(f) != 0;
        if (skipping) {
            // The rest of an over-long line: ignored.
            skipping = !ends && !last;
            continue;
        }
        if (!ends && !last) {
            skipping = true;
            continue;
        }
        char* eq = std::strchr(line, '=');
        if (eq == nullptr || eq == line) continue;
        *eq = '\0';
        if (strcasecmp(line, key) != 0) continue;
        const char* v = eq + 1;
        while (*v == ' ' || *v == '\t') ++v;
        std::size_t len = std::strcspn(v, " \t\r\n");
        if (len == 0) continue;
        if (len + 1 > size) len = size - 1;
        std::memcpy(value, v, len);
        value[len] = '\0';
        found = true;
    }
    std::fclose(f);
    return found;
}

tbs_status_t qibsvr_setup() {
    struct stat st {};
    if (::lstat(conf_name, &st) == 0) return TBS_STATUS_OK;
    // The first template found, else the internal default; written under a
    // temporary name, forced and renamed, never through a planted link.
    std::string text;
    const char* dirs[] = {std::getenv("TOVIN_HOSTDATA_DIR"), std::getenv("CORVANDELHOME")};
    const char* subdirs[] = {"/config/qib/qib_server.template", "/config/qib/qib_server.template"};
    for (int i = 0; i < 2 && text.empty(); ++i) {
        if (dirs[i] == nullptr) continue;
        const std::string p = std::string(dirs[i]) + subdirs[i];
        if (p.size() > 1024) return TBS_ST_ENAMETOOLONG;
        std::ifstream t(p);
        std::string line;
        while (std::getline(t, line)) text += line.substr(0, 1023) + "\n";
    }
    if (text.empty()) text = "DeferredSourceContainerDeletion=no\n";
    const std::string tmp = std::string(conf_name) + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_CONFIG_CREATE_FAILED, conf_name,
                   imsg_strerror(errno));
        return TBS_ST_EIO;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::link(tmp.c_str(), conf_name) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        if (e == EEXIST) return TBS_STATUS_OK;
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_CONFIG_CREATE_FAILED, conf_name,
                   imsg_strerror(e));
        return TBS_ST_EIO;
    }
    ::unlink(tmp.c_str());
    imsg_print(IMSG_OK, &_qibsvr_qib_msg_table, QIBSVR_MSG_CONFIG_CREATED, conf_name);
    return TBS_STATUS_OK;
}


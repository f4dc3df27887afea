// The file-system record "scrubber_fs_info": a first line with the format
// number (1), then per file system "<mount point> <free kilobytes> <time>"
// ("%1023s %llu %lu"), the free space less the smallest headroom of its
// pools and the time of the run that wrote it.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "scrub/scrub.h"

scrub_fs_list::~scrub_fs_list() {
    for (scrub_fs* fs : all) delete fs;
}

scrub_fs* scrub_fs_list::find_or_add(const std::string& mount) {
    for (scrub_fs* fs : all)
        if (fs->mount == mount) return fs;
    // A file system the record does not name has no stored free space:
    // it needs a scrub.
    auto* fs = new scrub_fs;
    fs->mount = mount;
    fs->flags = SCRUB_FS_NEEDS_SCRUB;
    scrub_fs_free_kb(mount, &fs->free_kb);
    all.push_back(fs);
    return fs;
}

int scrub_fs_free_kb(const std::string& path, std::uint64_t* kb) {
    fileutl_statfs_t s{};
    if (fileutl_statfs(path.c_str(), &s, sizeof s) != 0) return -1;
    *kb = static_cast<std::uint64_t>(s.block_size) * s.free_blocks / 1024;
    return 0;
}

void scrub_fs_init(const std::string& path, scrub_fs_list* list) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        if (errno == ENOENT)
            scrub_msg(IMSG_INFO, SCRUB_MSG_FS_MISSING, path.c_str());
        else
            scrub_msg(IMSG_WARNING, SCRUB_MSG_FS_OPEN, path.c_str(), imsg_strerror(errno));
        list->full = true;
        return;
    }
    int format = 0;
    bool bad = std::fscanf(f, "%d", &format) != 1 || format != SCRUB_FS_INFO_FORMAT;
    char mount[SCRUB_PNAME_SIZE];
    unsigned long long free_kb = 0;
    unsigned long when = 0;
    while (!bad) {
        const int n = std::fscanf(f, "%1023s %llu %lu", mount, &free_kb, &when);
        if (n == EOF) break;
        if (n != 3) {
            bad = true;
            break;
        }
        scrub_fs* fs = list->find_or_add(mount);
        fs->flags = 0;
        fs->stored_free_kb = free_kb;
        fs->stored_time = static_cast<long>(when);
        if (scrub_fs_free_kb(mount, &fs->free_kb) != 0) {
            scrub_msg(IMSG_ERROR, SCRUB_MSG_STATFS, mount);
            list->full = true;
        }
    }
    std::fclose(f);
    if (bad) {
        scrub_msg(IMSG_WARNING, SCRUB_MSG_FS_BAD);
        list->full = true;
    }
}

bool scrub_fs_needed(scrub_fs_list* list) {
    // A record naming no file system says nothing of the pools' file
    // systems: trusting it would skip them for good.
    bool any = list->full || scrub_set.forced || list->all.empty();
    const long now = scrub_now();
    for (scrub_fs* fs : list->all) {
        const bool fresh = fs->stored_free_kb != 0 && fs->stored_free_kb < fs->free_kb &&
                           now - fs->stored_time < SCRUB_FS_INFO_LIFETIME;
        if (list->full || scrub_set.forced || !fresh) {
            fs->flags |= SCRUB_FS_NEEDS_SCRUB;
            any = true;
        }
    }
    return any;
}

void scrub_fs_save_info(const std::string& path, scrub_fs_list* list) {
    // Written beside the record under a name of its own, then renamed over
    // it: a reader never meets half a record.
    const std::string tmp = path + ".tmp";
    // The cache folder of a new host.
    if (const std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0)
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    std::FILE* f = std::fopen(tmp.c_str(), "wx");
    if (f == nullptr && errno == EEXIST) {
        std::remove(tmp.c_str());
        f = std::fopen(tmp.c_str(), "wx");
    }
    if (f == nullptr) {
        scrub_msg(IMSG_WARNING, SCRUB_MSG_FS_SAVE, path.c_str(), imsg_strerror(errno));
        return;
    }
    std::fprintf(f, "%d\n", SCRUB_FS_INFO_FORMAT);
    const long now = scrub_now();
    for (const scrub_fs* fs : list->all) {
        if ((fs->flags & SCRUB_FS_NEEDS_SCRUB) == 0) {
            std::fprintf(f, "%s %llu %lu\n", fs->mount.c_str(),
                         static_cast<unsigned long long>(fs->stored_free_kb),
                         static_cast<unsigned long>(fs->stored_time));
            continue;
        }
        std::uint64_t free_kb = 0;
        if (scrub_fs_free_kb(fs->mount, &free_kb) != 0) {
            scrub_msg(IMSG_ERROR, SCRUB_MSG_STATFS, fs->mount.c_str());
            continue;
        }
        std::uint64_t headroom = std::numeric_limits<std::uint64_t>::max();
        for (const scrub_pool* p : fs->pools) {
            if (p->max_kb == 0) continue;
            const std::uint64_t max = static_cast<std::uint64_t>(p->max_kb);
            const std::uint64_t room = max > p->cur_kb ? max - p->cur_kb : 0;
            if (room != 0) headroom = std::min(headroom, room);
        }
        if (headroom == std::numeric_limits<std::uint64_t>::max()) headroom = 0;
        std::fprintf(f, "%s %llu %lu\n", fs->mount.c_str(),
                     static_cast<unsigned long long>(free_kb > headroom ? free_kb - headroom : 0),
                     static_cast<unsigned long>(now));
    }
    const bool ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    const int err = errno;
    std::fclose(f);
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        scrub_msg(IMSG_WARNING, SCRUB_MSG_FS_SAVE, path.c_str(), imsg_strerror(ok ? errno : err));
        std::remove(tmp.c_str());
    }
}

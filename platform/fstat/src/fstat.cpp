// File walks over the directory calls, with lstat so that links stay links.
#include "fstat/fstat.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tbs/status.h"

namespace {

// The names in a directory, sorted, without "." and "..".
int list_dir(const std::string& dir, std::vector<std::string>* names) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errno;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to start at 0.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names->emplace_back(e->d_name);
    }
    // Saved before closedir, which may change errno. Names read before an error are still handed
    // back.
    const int err = errno;
    ::closedir(d);
    std::sort(names->begin(), names->end());
    return err;
}

struct du_walk {
    int flags = 0;
    dev_t root_dev = 0;
    // Device and inode together, since inode numbers repeat across file systems.
    std::set<std::pair<dev_t, ino_t>> seen;
    double bytes = 0;

    void add(const struct stat& st) {
        // A file with several links takes its blocks once.
        if (st.st_nlink > 1 && !S_ISDIR(st.st_mode) && !seen.insert({st.st_dev, st.st_ino}).second)
            return;
        bytes += static_cast<double>(st.st_blocks) * 512.0;
    }

    void walk(const std::string& dir) {
        std::vector<std::string> names;
        list_dir(dir, &names);  // an unreadable directory counts as itself alone
        for (const std::string& n : names) {
            const std::string p = dir + "/" + n;
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) continue;  // vanished meanwhile
            // Tested before add(), so a mount point's own blocks are left out along with what lies
            // below it.
            if ((flags & FILEUTL_DU_ONE_FS) && st.st_dev != root_dev) continue;
            add(st);
            if (S_ISDIR(st.st_mode)) walk(p);
        }
    }
};

}  // namespace

tbs_status_t fileutl_du(const char* path, int flags, double* bytes) {
    *bytes = 0;
    if (path == nullptr) return TBS_ST_EINVAL;
    struct stat st {};
    if (::lstat(path, &st) != 0) return tbs_errno2status(errno);
    du_walk w;
    w.flags = flags;
    w.root_dev = st.st_dev;
    w.add(st);
    if (S_ISDIR(st.st_mode) && (flags & FILEUTL_DU_RECURSE)) w.walk(path);
    *bytes = w.bytes;
    return TBS_STATUS_OK;
}

struct fileutl_scan {
    int options;
    // Directories still to read, each with the names left in it.
    struct level {
        std::string dir;
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    // The back is the directory being read; its parents wait beneath it, each with next at the
    // name to resume from.
    std::vector<level> stack;
};

namespace {

int push_level(fileutl_scan* s, const std::string& dir) {
    fileutl_scan::level l;
    l.dir = dir;
    // The level is pushed only after its names were read, so a failure leaves the stack as it was
    // and the scan can go on.
    const int err = list_dir(dir, &l.names);
    if (err != 0) return err;
    s->stack.push_back(std::move(l));
    return 0;
}

}  // namespace

tbs_status_t fileutl_scan_tree_begin(const char* dir, int options, fileutl_scan** scan) {
    *scan = nullptr;
    if (dir == nullptr) return TBS_ST_EINVAL;
    auto* s = new fileutl_scan{options, {}};
    std::string root = dir;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (const int err = push_level(s, root); err != 0) {
        delete s;
        return tbs_errno2status(err);
    }
    *scan = s;
    return TBS_STATUS_OK;
}

tbs_status_t fileutl_scan_tree_next(fileutl_scan* s, std::size_t size, char* buf, int* done) {
    *done = 0;
    if (size > 0) buf[0] = '\0';
    while (!s->stack.empty()) {
        fileutl_scan::level& top = s->stack.back();
        if (top.next >= top.names.size()) {
            s->stack.pop_back();
            continue;
        }
        // next moves on before anything can fail, so an error passes this entry and the next call
        // resumes after it. path is a string of its own because push_level may move the levels and
        // leave top dangling.
        const std::string path = top.dir + "/" + top.names[top.next++];
        if (!(s->options & FILEUTL_SCAN_BELOW)) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                // Pushed before the directory's own path is returned, so its contents come next:
                // a, a/b, then c.
                if (const int err = push_level(s, path); err != 0) return tbs_errno2status(err);
            }
        }
        // Counts the closing null: a path of 9 characters needs size 10. A directory whose path
        // does not fit is already on the stack, so its entries are still visited.
        if (path.size() + 1 > size) return TBS_ST_ENAMETOOLONG;
        std::memcpy(buf, path.c_str(), path.size() + 1);
        return TBS_STATUS_OK;
    }
    *done = 1;
    return TBS_STATUS_OK;
}

void fileutl_scan_tree_end(fileutl_scan* scan) {
    delete scan;
}

// Unique names and temporary files and directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "text/fileutl_chars.h"
#include "text/fileutl_seam.h"
#include "ks/envutl.h"
#include "ks/fileutl.h"
#include "ks/ks_msgs.h"
#include "ks/testing.h"
#include "base/ks_hold.h"

zephthread_mutex fileutl_name_crit = ZEPHTHREAD_MUTEX_INITIALIZER;

namespace {

// Room a directory needs beside it in a temporary name: separator, prefix,
// five digits, extension.
constexpr std::size_t NAME_ROOM = 15;
constexpr int COUNTER_MOD = 100000;

// Heap copy without trailing separators; set once, tested before and after
// taking the lock.
std::atomic<char*> default_dir{nullptr};
std::size_t default_len = 0;
int file_counter = -1;
int dir_counter = -1;

bool writable_dir(const char* d) {
    return access(d, W_OK) == 0;
}

// d without trailing separators, when it is usable with limit bytes.
bool usable(const char* d, std::size_t limit, std::string& out) {
    if (d == nullptr || d[0] == '\0') return false;
    char buf[FILEUTL_PNAME_MAX];
    if (std::strlen(d) >= sizeof buf) return false;
    std::strcpy(buf, d);
    fileutl_strip_pname_sep(buf);
    if (std::strlen(buf) + NAME_ROOM >= limit || !writable_dir(buf)) return false;
    out = buf;
    return true;
}

void choose_default() {
    if (default_dir != nullptr) return;
    ks_detail::hold h(&fileutl_name_crit);
    if (default_dir != nullptr) return;
    char env[FILEUTL_PNAME_MAX];
    std::string d;
    const char* tmpdir = getenv_safe("TMPDIR", env, sizeof env, nullptr);
    if (!usable(tmpdir, FILEUTL_PNAME_MAX - 1, d) &&
        !usable("/var/tmp/", FILEUTL_PNAME_MAX - 1, d) && !usable("/tmp", FILEUTL_PNAME_MAX - 1, d))
        d.assign(1, '.');
    char* copy = stg_strdup(d.c_str());
    if (copy == nullptr) return;  // tried again next time; "." meanwhile
    default_len = d.size();
    default_dir.store(copy);
}

std::string default_or_dot() {
    const char* d = default_dir.load();
    return d != nullptr ? d : ".";
}

// The counter seeded from the process id; call under fileutl_name_crit.
void seed(int& counter) {
    if (counter >= 0) return;
    auto s = static_cast<unsigned>(getpid());
    counter = rand_r(&s) % COUNTER_MOD;
}

int next(int& counter) {
    counter = counter + 1 >= COUNTER_MOD ? 0 : counter + 1;
    return counter;
}

// The fixed part of a temporary name: directory, separator and the prefix
// cut to the room the limit leaves; false (ENAMETOOLONG) when nothing fits.
bool name_head(const std::string& dir, const char* prefix, const char* ext, std::size_t limit,
               std::string& head) {
    head = dir;
    if (!head.empty() && head.back() != '/') head += '/';
    const std::size_t ext_len = ext != nullptr && ext[0] != '\0' ? std::strlen(ext) + 1 : 0;
    const std::size_t fixed = head.size() + 5 + ext_len + 1;
    if (fixed > limit) {
        errno = ENAMETOOLONG;
        return false;
    }
    const char* pre = prefix != nullptr ? prefix : "tmp";
    const std::size_t room = limit - fixed;
    fileutl_detail::stepper st;
    std::size_t cut = 0;
    while (pre[cut] != '\0') {
        auto n = static_cast<std::size_t>(st.char_len(pre + cut));
        if (cut + n > room) break;
        cut += n;
    }
    head.append(pre, cut);
    return true;
}

std::string numbered(const std::string& head, int n, const char* ext) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%5.5d", n);
    std::string r = head + digits;
    if (ext != nullptr && ext[0] != '\0') {
        r += '.';
        r += ext;
    }
    return r;
}

// Creates the first free name of the counter with make (0, or -1 with
// errno); one full cycle of the counter at most.
template <typename Make>
bool create_numbered(int& counter, const std::string& head, const char* ext, std::string& name,
                     Make make) {
    ks_detail::hold h(&fileutl_name_crit);
    seed(counter);
    const int start = counter;
    for (;;) {
        int n = next(counter);
        name = numbered(head, n, ext);
        int rc;
        do {
            rc = make(name.c_str());
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) return true;
        if (errno != EEXIST) return false;
        if (n == start) return false;  // every number is taken
    }
}

bool exists_f(const std::string& p) {
    return access(p.c_str(), F_OK) == 0;
}

// Moves old_path to new_path unless new_path exists.  0, or -1 with errno
// (EEXIST when the name is taken).
int rename_noreplace(const char* old_path, const char* new_path) {
    if (renameat2(AT_FDCWD, old_path, AT_FDCWD, new_path, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return -1;
    // A file system without the no-replace rename: a hard link claims the
    // name just as exclusively; a directory falls back to a plain rename,
    // which cannot replace anything but an empty directory.
    struct stat sb {};
    if (lstat(old_path, &sb) != 0) return -1;
    if (S_ISDIR(sb.st_mode)) {
        if (exists_f(new_path)) {
            errno = EEXIST;
            return -1;
        }
        return rename(old_path, new_path) == 0 ? 0 : -1;
    }
    if (link(old_path, new_path) != 0) return -1;
    if (unlink(old_path) != 0) {
        int e = errno;
        unlink(new_path);
        errno = e;
        return -1;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- unique names

int fileutl_rename_unique_ext(const char* path, const char* suffix, char sep, std::size_t out_size,
                              char* out) {
    if (sep == '\0') sep = '.';
    std::string base = path;
    if (suffix != nullptr) base += suffix;
    for (long n = 0; n < 0x7fffffffL; ++n) {
        std::string cand = base;
        if (n > 0) {
            char tail[24];
            std::snprintf(tail, sizeof tail, "%c%ld", sep, n);
            cand += tail;
        }
        // Checked before anything moves, so a name that cannot be handed
        // out never leaves the file renamed.
        if (cand.size() >= FILEUTL_PNAME_MAX || cand.size() + 1 > out_size) {
            errno = ENAMETOOLONG;
            return 1;
        }
        if (exists_f(cand)) continue;
        if (rename_noreplace(path, cand.c_str()) != 0) {
            if (errno == EEXIST) continue;  // taken since the probe
            return 1;
        }
        fileutl_detail::put(out, out_size, cand.data(), cand.size());
        errno = 0;
        return 0;
    }
    errno = EEXIST;
    return 1;
}

int fileutl_rename_unique(const char* path, const char* suffix, std::size_t out_size, char* out) {
    return fileutl_rename_unique_ext(path, suffix, '.', out_size, out);
}

int fileutl_make_unique_pn(const char* base, const char* suffix, int control, std::size_t out_size,
                           char* out) {
    std::string cand = base;
    if (suffix != nullptr) cand += suffix;
    if (cand.size() > FILEUTL_PNAME_MAX) {
        errno = ENAMETOOLONG;
        return 1;
    }
    if (control == 0) {
        cand += '.';
        cand += fileutl_seam::date_time_pname_token(std::time(nullptr));
    } else if (control == 1) {
        const std::string stem = cand;
        for (int n = 1; exists_f(cand); ++n) {
            cand = stem + "." + std::to_string(n);
            if (n == 999) return 1;  // built, never probed: all 998 are taken
        }
    } else {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_BAD_SUFFIX, control);
        return 1;
    }
    return fileutl_detail::put(out, out_size, cand.data(), cand.size());
}

// ---------------------------------------------------------------- temporary files

int fileutl_get_tmpdir(const char* preferred, char* out, std::size_t out_size,
                       std::size_t* len_out) {
    choose_default();
    std::string d;
    if (!usable(preferred, out_size, d)) {
        d = default_or_dot();
        if (d.size() + NAME_ROOM >= out_size) {
            errno = ENAMETOOLONG;
            return 2;
        }
    }
    std::memcpy(out, d.c_str(), d.size() + 1);
    if (len_out != nullptr) *len_out = d.size();
    return 0;
}

std::FILE* fileutl_tmpfile_ext_opt(const char* dir, const char* prefix, const char* ext, char* name,
                                   std::size_t name_size, int /*binary*/, int mode) {
    choose_default();
    std::string d;
    if (!usable(dir, FILEUTL_PNAME_MAX - 1, d)) d = default_or_dot();
    std::size_t limit = FILEUTL_PNAME_MAX;
    if (name != nullptr && name_size < limit) limit = name_size;
    std::string head;
    if (!name_head(d, prefix, ext, limit, head)) return nullptr;
    const mode_t m = mode == -1 ? 0666 : static_cast<mode_t>(mode);
    std::string path;
    int fd = -1;
    if (!create_numbered(file_counter, head, ext, path, [&](const char* p) {
            fd = open(p, O_RDWR | O_CREAT | O_EXCL, m);
            return fd >= 0 ? 0 : -1;
        }))
        return nullptr;
    std::FILE* fp = fdopen(fd, "w+");
    if (fp == nullptr) {
        int e = errno;
        close(fd);
        unlink(path.c_str());
        errno = e;
        return nullptr;
    }
    if (name != nullptr)
        std::memcpy(name, path.c_str(), path.size() + 1);
    else
        unlink(path.c_str());  // anonymous: gone when the stream is closed
    return fp;
}

std::FILE* fileutl_tmpfile_ext(const char* dir, const char* prefix, const char* ext, char* name,
                               std::size_t name_size) {
    return fileutl_tmpfile_ext_opt(dir, prefix, ext, name, name_size, 0, -1);
}

std::FILE* fileutl_tmpfile_ext_binary(const char* dir, const char* prefix, const char* ext,
                                      char* name, std::size_t name_size) {
    return fileutl_tmpfile_ext_opt(dir, prefix, ext, name, name_size, 1, -1);
}

int fileutl_tmpdir(const char* dir, const char* prefix, char* name, std::size_t name_size,
                   int mode) {
    if (name == nullptr) {
        errno = EINVAL;
        return 1;
    }
    char d[FILEUTL_PNAME_MAX];
    if (fileutl_get_tmpdir(dir, d, FILEUTL_PNAME_MAX - 1, nullptr) != 0) return 1;
    std::size_t limit = name_size < FILEUTL_PNAME_MAX ? name_size : FILEUTL_PNAME_MAX;
    std::string head;
    if (!name_head(d, prefix, nullptr, limit, head)) return 1;
    const mode_t m = mode == -1 ? 0777 : static_cast<mode_t>(mode);
    std::string path;
    if (!create_numbered(dir_counter, head, nullptr, path,
                         [&](const char* p) { return mkdir(p, m); }))
        return 1;
    std::memcpy(name, path.c_str(), path.size() + 1);
    return 0;
}

void fileutl_tmp_reset_for_test() {
    ks_detail::hold h(&fileutl_name_crit);
    stg_free(default_dir.exchange(nullptr));
    default_len = 0;
    file_counter = -1;
    dir_counter = -1;
}

void fileutl_tmp_set_counters_for_test(int file, int dir) {
    ks_detail::hold h(&fileutl_name_crit);
    file_counter = file;
    dir_counter = dir;
}

// The files of a dump file set while a dump writes them: temporaries made
// exclusively in the dump directory, renamed into place once the set is
// whole (dump/run/dump_files.h).
#include "dump/run/dump_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "dump/run/dump.h"
#include "ks/imsg.h"
#include "tbs/cmsg.h"

namespace {

const char* const file_names[DB_DUMP_FILE_COUNT] = {"pass1_dump_file", "pass2_dump_file",
                                                    "pass3_dump_file", "string_dump_file"};

// How many taken names a temporary tries before the creation gives up.
constexpr int TEMP_NAME_TRIES = 100;

void file_message(int index, const std::string& path, int err) {
    imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, index, path.c_str(),
                      imsg_strerror(err != 0 ? err : EIO));
}

// Six letters or digits that no other process is likely to pick.
std::string random_suffix() {
    static std::mt19937 gen{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
    std::string s(6, ' ');
    for (char& c : s) c = alphabet[pick(gen)];
    return s;
}

void sync_dir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// 0 when a file of the set may replace (or remove) what stands under the
// path, else the reason the system would refuse it for certain: a
// directory there, or, in a sticky folder, a file of another user's that
// only its owner, the folder's owner or root may replace.
int replace_refused(const std::string& path, const struct stat& dir_st) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    const uid_t me = ::geteuid();
    if ((dir_st.st_mode & S_ISVTX) != 0 && me != 0 && st.st_uid != me && dir_st.st_uid != me)
        return EPERM;
    return 0;
}

// Whether every temporary can take its file's name (and a pass 3 of an
// older set can go): a refusal known before the first rename keeps the
// older set whole, where one met half-way would leave it mixed with the
// new.  False after the message of the first refusal.
bool renames_possible(const db_dump_state* d) {
    struct stat dir_st {};
    if (::stat(d->dir.c_str(), &dir_st) != 0) return true;  // the renames will say why
    for (int which = 0; which < DB_DUMP_FILE_COUNT; ++which) {
        const std::string path = db__dump_file_path(d, which);
        const std::string& temp = d->temp_path[which];
        if (temp.empty() && (which != DB_DUMP_PASS3 || d->format >= DB_DUMP_FORMAT_FL8)) continue;
        const int err = replace_refused(path, dir_st);
        if (err == 0 || (temp.empty() && err == EISDIR)) continue;
        if (temp.empty()) {
            file_message(TBS_MSG_UNABLE_TO_REMOVE, path, err);
        } else {
            imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table,
                              TBS_MSG_UNABLE_TO_RENAME, temp.c_str(), path.c_str(),
                              imsg_strerror(err));
        }
        return false;
    }
    return true;
}

}  // namespace

const char* db__dump_file_name(int which) {
    return file_names[which];
}

std::string db__dump_file_path(const db_dump_state* d, int which) {
    return d->dir + "/" + file_names[which];
}

bool db__dump_check_names(const db_dump_state* d) {
    for (int which = 0; which < DB_DUMP_FILE_COUNT; ++which) {
        if (which == DB_DUMP_PASS3 && d->format < DB_DUMP_FORMAT_FL8) continue;
        const std::string path = db__dump_file_path(d, which);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            file_message(TBS_MSG_UNABLE_TO_OPEN_FILE, path, EISDIR);
            return false;
        }
    }
    return true;
}

std::FILE* db__dump_create_file(db_dump_state* d, int which, const char* mode) {
    const std::string path = db__dump_file_path(d, which);
    int fd = -1;
    std::string temp;
    for (int tries = 0; fd < 0 && tries < TEMP_NAME_TRIES; ++tries) {
        temp = path + ".new-" + random_suffix();
        fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int err = errno;
        file_message(TBS_MSG_UNABLE_TO_OPEN_FILE, path, err);
        if (err == EACCES || err == EPERM) {
            // The file itself may well be writable: what was refused is a
            // new name in its folder.
            imsg_print_shared(IMSG_ERROR, "libdb",
                              "A dump writes each file under a temporary name in its folder "
                              "(\"%s\") and renames it when the set is whole: the folder "
                              "\"%s\" must be writable.\n",
                              -1, temp.c_str(), d->dir.c_str());
        }
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        file_message(TBS_MSG_UNABLE_TO_OPEN_FILE, path, err);
        return nullptr;
    }
    d->temp_path[which] = temp;
    return f;
}

int db__dump_finish_files(db_dump_state* d, bool keep) {
    int failed = 0;
    if (keep && !renames_possible(d)) {
        keep = false;
        failed = 1;
    }
    for (int which = 0; which < DB_DUMP_FILE_COUNT; ++which) {
        std::string& temp = d->temp_path[which];
        if (temp.empty()) continue;
        if (keep) {
            const std::string path = db__dump_file_path(d, which);
            if (::rename(temp.c_str(), path.c_str()) != 0) {
                imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table,
                                  TBS_MSG_UNABLE_TO_RENAME, temp.c_str(), path.c_str(),
                                  imsg_strerror(errno));
                failed = 1;
                // The files after it are not renamed: they are removed below
                // with the rest.
                keep = false;
                ::unlink(temp.c_str());
            }
        } else if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
            file_message(TBS_MSG_UNABLE_TO_REMOVE, temp, errno);
            failed = 1;
        }
        temp.clear();
    }
    if (keep && d->format < DB_DUMP_FORMAT_FL8) {
        // An older set's pass 3 beside a set of a format without one would
        // make the folder hold two sets.
        const std::string pass3 = db__dump_file_path(d, DB_DUMP_PASS3);
        struct stat st {};
        if (::lstat(pass3.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
            ::unlink(pass3.c_str()) != 0) {
            file_message(TBS_MSG_UNABLE_TO_REMOVE, pass3, errno);
            failed = 1;
        }
    }
    sync_dir(d->dir);
    return failed;
}

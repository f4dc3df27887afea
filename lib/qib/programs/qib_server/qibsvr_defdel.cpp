// Deferred deletion of replaced source containers: a replaced container of
// the source pool is held for the configured time before it is deleted, so
// that a client still reading it finishes.  The held containers are kept in
// a list (oldest first) with an index by the path of the container that
// replaced each, saved to "db/delete_list.db" by every pass and at exit and
// read back when the feature is switched on.
//
// List file: one text line per entry, oldest first,
//
//   <entered> <delete_at> <name> <replacement>\n
//
// the two times in seconds since the epoch as lower-case hexadecimal, the
// paths storage-relative.  A path of more than QIBSVR_DEFDEL_PATH_MAX bytes
// or with white space is never held, so every line splits into four fields
// at its spaces.  An empty file means no entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <unordered_map>

#include "ks/imsg.h"
#include "ks/rt.h"
#include "qib/qibsvr_msgs.h"
#include "qib_server.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"

namespace {

// Bytes of a path a list line holds.
constexpr std::size_t QIBSVR_DEFDEL_PATH_MAX = 511;
// Seconds between two passes.
constexpr int QIBSVR_DEFDEL_PASS_SECONDS = 300;
constexpr int QIBSVR_DEFDEL_DEFAULT_AGE = 1800;

constexpr const char* conf_name = "qib_server.conf";
constexpr const char* db_file_name = "db/delete_list.db";
constexpr const char* T = "qibsvr_defdel";

struct defdel_entry {
    std::string name;         // the held container
    std::string replacement;  // the container that replaced it
    std::int64_t delete_at;
    std::int64_t entered;
    std::uint64_t size;
};
using entry_list = std::list<defdel_entry>;

entry_list defdel_list;  // front: the oldest (head)
std::unordered_map<std::string, entry_list::iterator> defdel_ht;
std::int64_t defdel_num_deferred = 0;
std::uint64_t defdel_space_held = 0;
int defdel_activated = 0;
int defdel_age = QIBSVR_DEFDEL_DEFAULT_AGE;
bool conf_read = false;
struct timespec conf_mtime {};
bool warned_missing = false;
bool set_up = false;
rt_event* defdel_write_event = nullptr;
std::int64_t (*clock_fn)() = nullptr;

std::int64_t now() {
    return clock_fn != nullptr ? clock_fn() : static_cast<std::int64_t>(std::time(nullptr));
}

bool tracing() {
    return qib_server.verbose != 0 || qib_server.debug != 0;
}

template <typename... A>
void trace(const char* format, A... a) {
    if (tracing()) imsg_print_shared(IMSG_TRACE, T, format, -1, a...);
}

std::string when_text(std::int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    char buf[64] = "";
    if (::localtime_r(&tt, &tm) != nullptr) std::strftime(buf, sizeof buf, "%d-%b-%y %H:%M", &tm);
    return buf;
}

std::uint64_t kbytes_held() {
    return (defdel_space_held + 1023) / 1024;
}

// A path a list line can hold and give back unchanged.
bool storable(const char* path) {
    if (path == nullptr) return false;
    const std::size_t n = std::strlen(path);
    if (n == 0 || n > QIBSVR_DEFDEL_PATH_MAX) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isspace(static_cast<unsigned char>(path[i])) != 0 ||
            std::iscntrl(static_cast<unsigned char>(path[i])) != 0)
            return false;
    return true;
}

bool is_source(const char* path) {
    return std::strncmp(path, "s/", 2) == 0;
}

// The size of a container that is there (false when it is not).
bool place_size(const qibsvr_place& place, std::uint64_t* size) {
    struct stat st {};
    if (::fstatat(place.dirfd, place.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool container_size(const char* path, std::uint64_t* size) {
    qibsvr_place place;
    return qibsvr_resolve(path, false, &place) == TBS_STATUS_OK && place_size(place, size);
}

void defdel_remove_entry(entry_list::iterator it) {
    defdel_ht.erase(it->replacement);
    --defdel_num_deferred;
    defdel_space_held -= it->size;
    defdel_list.erase(it);
}

// An entry for a container of the size given.
void add_sized(const char* name, const char* replacement, std::int64_t entered,
               std::int64_t delete_at, std::uint64_t size);

void defdel_add_entry(const char* name, const char* replacement, std::int64_t entered,
                      std::int64_t delete_at) {
    std::uint64_t size = 0;
    if (!container_size(name, &size)) {
        imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_DEFDEL_MISSING, name);
        return;
    }
    add_sized(name, replacement, entered, delete_at, size);
}

void add_sized(const char* name, const char* replacement, std::int64_t entered,
               std::int64_t delete_at, std::uint64_t size) {
    if (defdel_ht.count(replacement) != 0) {
        // One replacement holds one container: another one goes at once.
        qibsvr_defdel_remove_now(name);
        return;
    }
    defdel_entry e;
    e.name = name;
    e.replacement = replacement;
    e.entered = entered != 0 ? entered : now();
    e.delete_at = delete_at != 0 ? delete_at : e.entered + defdel_age;
    e.size = size;
    defdel_list.push_back(std::move(e));
    auto it = std::prev(defdel_list.end());
    defdel_ht.emplace(it->replacement, it);
    ++defdel_num_deferred;
    defdel_space_held += size;
    trace("\"%s\" will be deleted at %s\n", name, when_text(it->delete_at).c_str());
}

void defdel_bump_entry(entry_list::iterator it, std::int64_t t) {
    it->delete_at = t + defdel_age;
    defdel_list.splice(defdel_list.end(), defdel_list, it);
    trace("bumped \"%s\" resched to %s\n", it->name.c_str(), when_text(it->delete_at).c_str());
}

void defdel_process_lists() {
    qibsvr_kind_dirs kinds;
    const std::int64_t t = now();
    while (!defdel_list.empty() && defdel_list.front().delete_at < t) {
        const std::string name = defdel_list.front().name;
        qibsvr_defdel_remove_now(name.c_str());
        defdel_remove_entry(defdel_list.begin());
    }
}

// Splits a list line into its four fields; false for anything else.
bool parse_line(const char* line, std::int64_t* entered, std::int64_t* delete_at,
                std::string* name, std::string* replacement) {
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) return false;
    std::string fields[4];
    const char* p = line;
    for (int i = 0; i < 4; ++i) {
        const char* sp = i < 3 ? std::strchr(p, ' ') : end;
        if (sp == nullptr || sp > end || sp == p) return false;
        fields[i].assign(p, sp);
        p = sp + 1;
    }
    for (int i = 0; i < 2; ++i) {
        if (fields[i].size() > 16) return false;
        for (char c : fields[i])
            if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    *entered = static_cast<std::int64_t>(std::strtoull(fields[0].c_str(), nullptr, 16));
    *delete_at = static_cast<std::int64_t>(std::strtoull(fields[1].c_str(), nullptr, 16));
    *name = fields[2];
    *replacement = fields[3];
    return true;
}

// A line read back is checked as a request's path is: a source container
// beneath the storage directory, never the root or a pool; place is where
// it is.
bool line_paths_ok(const std::string& name, const std::string& replacement,
                   qibsvr_place* place) {
    if (!storable(name.c_str()) || !storable(replacement.c_str()) || !is_source(name.c_str()) ||
        validate_pname(name.c_str()) != TBS_STATUS_OK ||
        validate_pname(replacement.c_str()) != TBS_STATUS_OK)
        return false;
    return qibsvr_resolve(name.c_str(), false, place) == TBS_STATUS_OK;
}

// Whether the replacement is there: through the held container's directory
// when both lie in the same one (a source element's containers do), else
// resolved on its own.
bool replacement_there(const std::string& name, const std::string& replacement,
                       const qibsvr_place& held) {
    const std::size_t a = name.rfind('/'), b = replacement.rfind('/');
    if (a != std::string::npos && a == b && name.compare(0, a, replacement, 0, b) == 0 &&
        b + 1 < replacement.size()) {
        const std::string leaf = replacement.substr(b + 1);
        if (leaf != "." && leaf != "..") {
            struct stat st {};
            return ::fstatat(held.dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        }
    }
    return container_size(replacement.c_str(), nullptr);
}

tbs_status_t defdel_load() {
    std::FILE* f = std::fopen(db_file_name, "re");
    if (f == nullptr) {
        if (errno == ENOENT) return TBS_STATUS_OK;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_FILE, db_file_name,
                   imsg_strerror(errno));
        return TBS_ST_EIO;
    }
    qibsvr_kind_dirs kinds;
    // Room for the longest line: two times, two paths, the spaces, the
    // newline and the end.
    char line[2 * 16 + 2 * QIBSVR_DEFDEL_PATH_MAX + 8];
    int count = 0;
    const std::int64_t t = now();
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::int64_t entered = 0, delete_at = 0;
        std::string name, replacement;
        if (!parse_line(line, &entered, &delete_at, &name, &replacement)) break;
        trace("Restoring \"%s\" replaces \"%s\"\n", name.c_str(), replacement.c_str());
        qibsvr_place place;
        if (!line_paths_ok(name, replacement, &place)) {
            imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_NOT_IN_QIB, name.c_str());
            continue;
        }
        std::uint64_t size = 0;
        if (place_size(place, &size) && replacement_there(name, replacement, place)) {
            if (delete_at < t) {
                trace("Time expired, processing now\n");
                trace("Removing file \"%s\"\n", name.c_str());
                qibsvr_remove_place(name.c_str(), place);
            } else {
                add_sized(name.c_str(), replacement.c_str(), entered, delete_at, size);
                ++count;
            }
        } else {
            trace("\"%s\" replaces \"%s\" no longer valid\n", replacement.c_str(), name.c_str());
        }
    }
    if (std::fclose(f) != 0) {
        const int e = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CLOSE_FILE,
                   db_file_name, imsg_strerror(e));
        return tbs_errno2status(e);
    }
    trace("Read %d entries from disk\n", count);
    return TBS_STATUS_OK;
}

void clear_list() {
    defdel_list.clear();
    defdel_ht.clear();
    defdel_num_deferred = 0;
    defdel_space_held = 0;
}

void periodic_event(void*) {
    qibsvr_defdel_periodic();
}

void schedule() {
    if (defdel_write_event == nullptr)
        defdel_write_event = rt_sched(periodic_event, nullptr, QIBSVR_DEFDEL_PASS_SECONDS);
}

}  // namespace

tbs_status_t qibsvr_defdel_init() {
    int wanted = defdel_activated;
    struct stat st {};
    if (::stat(conf_name, &st) != 0) {
        if (!warned_missing)
            imsg_print(IMSG_WARNING, &_qibsvr_qib_msg_table, QIBSVR_MSG_CONFIG_MISSING, conf_name);
        warned_missing = true;
        conf_read = false;
        wanted = 0;
    } else if (conf_read && st.st_mtim.tv_sec == conf_mtime.tv_sec &&
               st.st_mtim.tv_nsec == conf_mtime.tv_nsec) {
        schedule();
        set_up = true;
        return TBS_STATUS_OK;
    } else {
        conf_mtime = st.st_mtim;
        conf_read = true;
        std::FILE* f = std::fopen(conf_name, "re");
        if (f == nullptr) {
            imsg_print(IMSG_ERROR, &_qibsvr_qib_msg_table, QIBSVR_MSG_CONFIG_UNREADABLE, conf_name,
                       imsg_strerror(errno));
            return TBS_ST_EIO;
        }
        std::fclose(f);
        char v[QIBSVR_DEFDEL_PATH_MAX + 1];
        if (qibsvr_conf_get(conf_name, "DeferredSourceContainerDeletion", v, sizeof v))
            wanted = std::strcmp(v, "yes") == 0 ? 1 : 0;
        if (qibsvr_conf_get(conf_name, "DeferredSourceContainerDeletionTimeout", v, sizeof v)) {
            char* end = nullptr;
            errno = 0;
            const long minutes = std::strtol(v, &end, 10);
            // Not a number, 0, a negative count or more minutes than the
            // seconds hold: the default.
            if (end == v || errno != 0 || minutes <= 0 || minutes > INT_MAX / 60) {
                imsg_print(IMSG_WARNING, &_qibsvr_qib_msg_table, QIBSVR_MSG_DEFDEL_BAD_AGE, v,
                           QIBSVR_DEFDEL_DEFAULT_AGE / 60);
                defdel_age = QIBSVR_DEFDEL_DEFAULT_AGE;
            } else {
                defdel_age = static_cast<int>(minutes * 60);
            }
        }
    }
    tbs_status_t result = TBS_STATUS_OK;
    if (defdel_activated == 0 && wanted != 0) {
        defdel_activated = 1;
        clear_list();
        imsg_print(IMSG_OK, &_qibsvr_qib_msg_table, QIBSVR_MSG_DEFDEL_ACTIVATED, defdel_age / 60);
        result = defdel_load();
    } else if (defdel_activated != 0 && wanted == 0) {
        defdel_activated = 0;
        qibsvr_defdel_delete_preserved(nullptr, nullptr);
        clear_list();
        imsg_print(IMSG_OK, &_qibsvr_qib_msg_table, QIBSVR_MSG_DEFDEL_DEACTIVATED);
    } else if (defdel_activated != 0) {
        imsg_print(IMSG_OK, &_qibsvr_qib_msg_table, QIBSVR_MSG_DEFDEL_ACTIVE, defdel_age / 60);
    }
    schedule();
    // Only a list set up without failure is ever saved: an unreadable
    // setting or list file at start-up leaves the list file as it is.
    if (result == TBS_STATUS_OK) set_up = true;
    return result;
}

tbs_status_t qibsvr_defdel_remove_now(const char* path) {
    trace("Removing file \"%s\"\n", path);
    qibsvr_place place;
    const tbs_status_t st = qibsvr_resolve(path, false, &place);
    if (st != TBS_STATUS_OK) return st;
    return qibsvr_remove_place(path, place);
}

tbs_status_t qibsvr_defdel_replace(const char* replaced, const char* replacing,
                                   qibsvr_place* resolved) {
    auto remove_replaced = [&] {
        if (resolved == nullptr) return qibsvr_defdel_remove_now(replaced);
        trace("Removing file \"%s\"\n", replaced);
        return qibsvr_remove_place(replaced, *resolved);
    };
    const bool has_new = replacing != nullptr && replacing[0] != '\0';
    trace("\"%s\" replaced \"%s\"\n", has_new ? replacing : "(NULL)", replaced);
    // Paths a list line cannot give back unchanged are never held.
    if (defdel_activated == 0 || !is_source(replaced) || !storable(replaced) ||
        (has_new && !storable(replacing)))
        return remove_replaced();
    if (has_new) {
        const std::int64_t t = now();
        auto found = defdel_ht.find(replaced);
        if (found != defdel_ht.end()) {
            const entry_list::iterator it = found->second;
            defdel_bump_entry(it, t);
            if (it->entered + defdel_age > t && defdel_ht.count(replacing) == 0) {
                defdel_ht.erase(found);
                it->replacement = replacing;
                defdel_ht.emplace(it->replacement, it);
                remove_replaced();
                trace("New relationship \"%s\" replaces \"%s\"\n", replacing, it->name.c_str());
                return TBS_STATUS_OK;
            }
        }
        defdel_add_entry(replaced, replacing, t, 0);
        return TBS_STATUS_OK;
    }
    // A removal takes the chain of held predecessors with it.
    std::string current = replaced;
    for (auto found = defdel_ht.find(current); found != defdel_ht.end();
         found = defdel_ht.find(current)) {
        const std::string name = found->second->name;
        qibsvr_defdel_remove_now(name.c_str());
        defdel_remove_entry(found->second);
        current = name;
    }
    return remove_replaced();
}

int qibsvr_defdel_is_preserving(const char* path) {
    for (const defdel_entry& e : defdel_list)
        if (e.name == path) return 1;
    return 0;
}

tbs_status_t qibsvr_defdel_delete_preserved(std::int64_t* count, std::uint64_t* kbytes) {
    if (count != nullptr) *count = defdel_num_deferred;
    if (kbytes != nullptr) *kbytes = kbytes_held();
    qibsvr_kind_dirs kinds;
    for (const defdel_entry& e : defdel_list) qibsvr_defdel_remove_now(e.name.c_str());
    clear_list();
    return TBS_STATUS_OK;
}

tbs_status_t qibsvr_defdel_save() {
    if (!set_up) return TBS_STATUS_OK;
    if (defdel_activated == 0 || defdel_list.empty()) {
        const int fd = ::open(db_file_name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return TBS_STATUS_OK;
    }
    // Written under a temporary name, forced and renamed: a crash leaves
    // the list before or after, never half of it.
    const std::string tmp = std::string(db_file_name) + ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_FILE, db_file_name,
                   imsg_strerror(e));
        return tbs_errno2status(e);
    }
    int count = 0;
    for (const defdel_entry& e : defdel_list) {
        std::fprintf(f, "%" PRIx64 " %" PRIx64 " %s %s\n", static_cast<std::uint64_t>(e.entered),
                     static_cast<std::uint64_t>(e.delete_at), e.name.c_str(),
                     e.replacement.c_str());
        ++count;
    }
    const bool written = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
    const int e = errno;
    if (std::fclose(f) != 0 || !written) {
        const int ce = written ? errno : e;
        ::unlink(tmp.c_str());
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CLOSE_FILE,
                   db_file_name, imsg_strerror(ce));
        return tbs_errno2status(ce);
    }
    if (::rename(tmp.c_str(), db_file_name) != 0) {
        const int re = errno;
        ::unlink(tmp.c_str());
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CLOSE_FILE,
                   db_file_name, imsg_strerror(re));
        return tbs_errno2status(re);
    }
    trace("Wrote %d entries to disk\n", count);
    return TBS_STATUS_OK;
}

tbs_status_t qibsvr_defdel_get_stats(std::vector<std::pair<std::int64_t, std::int64_t>>* stats) {
    stats->emplace_back(0, defdel_activated);
    if (defdel_activated != 0) {
        stats->emplace_back(1, defdel_age / 60);
        stats->emplace_back(2, defdel_num_deferred);
        stats->emplace_back(3, static_cast<std::int64_t>(kbytes_held()));
    }
    return TBS_STATUS_OK;
}

void qibsvr_defdel_print_stats() {
    std::vector<std::pair<std::int64_t, std::int64_t>> stats;
    qibsvr_defdel_get_stats(&stats);
    for (const auto& [key, value] : stats) {
        const long long v = value;
        switch (key) {
        case 0:
            imsg_print(IMSG_OK, v != 0 ? "Deferred deletion activated.\n"
                                       : "Deferred deletion not activated.\n",
                       -1);
            break;
        case 1: imsg_print(IMSG_OK, "Deferral time is %lld minutes\n", -1, v); break;
        case 2: imsg_print(IMSG_OK, "Number of files on list = %lld\n", -1, v); break;
        case 3:
            imsg_print(IMSG_OK, "Total size of files on list = %lluk\n", -1,
                       static_cast<unsigned long long>(v));
            break;
        default:
            imsg_print(IMSG_OK, "Unknown statistic with value of %llu\n", -1,
                       static_cast<unsigned long long>(v));
        }
    }
}

void qibsvr_defdel_periodic() {
    defdel_write_event = nullptr;
    qibsvr_defdel_init();
    // An unreadable settings file stops no pass: the next one comes.
    schedule();
    if (defdel_activated != 0) defdel_process_lists();
    qibsvr_defdel_save();
    trace("%d files in deletion queue holding %lluk disk space\n",
          static_cast<int>(defdel_num_deferred), static_cast<unsigned long long>(kbytes_held()));
}

void qibsvr_defdel_set_clock_for_test(std::int64_t (*clock)()) {
    clock_fn = clock;
}

void qibsvr_defdel_reset_for_test() {
    clear_list();
    defdel_activated = 0;
    defdel_age = QIBSVR_DEFDEL_DEFAULT_AGE;
    conf_read = false;
    conf_mtime = {};
    warned_missing = false;
    set_up = false;
    defdel_write_event = nullptr;
}

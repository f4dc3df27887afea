// The mount table cache.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "ks/fileutl_mnt.h"
#include "ks/ks_msgs.h"
#include "ks/list.h"
#include "ks/pfm.h"
#include "ks/stg.h"
#include "ks/testing.h"
#include "base/ks_hold.h"

// Keeps one parsed copy of the mount table and hands out walks over it. fileutl_setmntent reuses
// the copy while the file's time and the kernel's change notice show nothing new, and otherwise
// reads the file again. Each walk counts as a holder of its table, so a replaced table lives on
// until fileutl_endmntent closes its last walk. The mutex guards the current table, the holder
// counts, the path and the watching descriptor.
zephthread_mutex fileutl_mnt_crit = ZEPHTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr const char* system_table = "/proc/self/mountinfo";

// One allocation holds the struct and its four texts, so a single stg_free releases everything and
// the pointers in e are good only as long as the block.
struct mnt_entry {
    llist_d link;
    fileutl_mntent e;
    // the entry's texts follow in the same block
};

struct mnt_table {
    std::time_t fill_time;  // when the file was read
    std::time_t file_time;  // the file's modification time then
    llist_d entries;        // in the file's order
    int mc_refcount;        // open walks
};

}  // namespace

struct fileutl_mnt_handle {
    mnt_table* fm_cache;
    llist_d* next;  // the next entry's link, or the list head at the end
};

namespace {

// The cache's own hold is not counted in mc_refcount: a count of 0 on this table means idle, not
// unused.
mnt_table* current = nullptr;
std::string table_path = system_table;

// A descriptor on the system table: the kernel marks it (POLLPRI) after
// every mount or unmount, which the file's times do not show.
int watch_fd = -1;
// The process that opened watch_fd. A forked child sees another pid and opens a descriptor of its
// own.
pid_t watch_pid = 0;

[[noreturn]] void out_of_memory() {
    imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_STRING_LINE, "malloc failed");
    PFM_PANIC();
}

void free_table(mnt_table* t) {
    // The list is circular, so it is empty when the head points to itself.
    while (t->entries.next != &t->entries) {
        void* e = llist_d_remove(t->entries.next);
        stg_free(e);
    }
    stg_free(t);
}

// A table set with fileutl_mnt_set_table_path is an ordinary file, judged by its modification time
// alone.
bool watching() {
    return table_path == system_table;
}

// True when a mount change was reported since the last look.
bool mounts_changed() {
    if (!watching()) return false;
    if (watch_fd >= 0 && watch_pid != getpid()) {
        // A forked child must not consume its parent's notifications.
        close(watch_fd);
        watch_fd = -1;
    }
    if (watch_fd < 0) {
        // If the open fails, watch_fd stays negative and the next call tries again and reports a
        // change, so the table is read anew each time.
        watch_fd = open(system_table, O_RDONLY | O_CLOEXEC);
        watch_pid = getpid();
        return true;  // nothing watched the table before: read it
    }
    struct pollfd p {
        watch_fd, POLLPRI, 0
    };
    // The zero timeout makes this a question and not a wait. A failed poll counts as a change,
    // which costs one extra reading but never keeps an old table.
    if (poll(&p, 1, 0) < 0) return true;
    return (p.revents & (POLLPRI | POLLERR)) != 0;
}

// Decodes the octal escapes (\040 and the like) of a mountinfo field.
std::string unescape(std::string_view s) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    std::string r;
    r.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only a backslash with three octal digits after it is decoded; anything else is copied as
        // it is. "\040" gives 4 * 8 = 32, a space, which could not stand in a field otherwise.
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            r += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        r += s[i];
    }
    return r;
}

// The fields are views into line and must not outlive it. Runs of blanks separate once, so no
// field is empty.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> f;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) f.push_back(line.substr(i, j - i));
        i = j;
    }
    return f;
}

// The value of a whole "dev=" option (not the tail of "nodev" or the like).
bool dev_option(const std::string& opts, std::int64_t* dev) {
    for (std::size_t pos = opts.find("dev="); pos != std::string::npos;
         pos = opts.find("dev=", pos + 1)) {
        if (pos != 0 && opts[pos - 1] != ',') continue;
        unsigned long v = 0;
        // The scan skips up to the "=" and reads the number as hexadecimal, so "dev=2a" gives 42.
        if (std::sscanf(opts.c_str() + pos, "%*[^=]=%lx", &v) == 1) {
            *dev = static_cast<std::int64_t>(v);
            return true;
        }
        return false;
    }
    return false;
}

struct parsed {
    std::string special, mountp, fstype, opts;
    std::int64_t dev = -1;
};

// One mountinfo line: id parent major:minor root mount-point options
// [optional fields] - type source super-options.
bool parse_line(std::string_view line, parsed& out) {
    std::vector<std::string_view> f = split_fields(line);
    std::size_t dash = 0;
    // The first six fields are fixed and any number of optional ones may follow, so the "-" is
    // searched from index 6. In "25 1 8:1 / /data rw shared:1 - ext4 /dev/sda1 rw" it is field 7,
    // with the type in field 8 and the source in field 9.
    for (std::size_t i = 6; i < f.size(); ++i)
        if (f[i] == "-") {
            dash = i;
            break;
        }
    // The type and the source must follow the dash; the super-options may be missing.
    if (dash == 0 || f.size() < dash + 3) return false;
    out.mountp = unescape(f[4]);
    out.fstype = unescape(f[dash + 1]);
    out.special = unescape(f[dash + 2]);
    if (out.special.compare(0, 5, "tesk=") == 0) out.special.erase(0, 5);
    out.opts = std::string(f[5]);
    if (dash + 3 < f.size() && !f[dash + 3].empty()) {
        // The comma keeps the two option lists apart, and dev_option needs it to recognize a
        // "dev=" that opens the second list.
        out.opts += ',';
        out.opts.append(f[dash + 3]);
    }
    out.dev = -1;
    // A "dev=" option wins over the major:minor field; if neither can be read the device stays -1.
    if (!dev_option(out.opts, &out.dev)) {
        unsigned maj = 0, mnr = 0;
        char tail = 0;
        std::string mm(f[2]);
        // The extra %c catches trailing text: "8:1" converts two items, but "8:1x" converts three
        // and is refused.
        if (std::sscanf(mm.c_str(), "%u:%u%c", &maj, &mnr, &tail) == 2)
            out.dev = static_cast<std::int64_t>(makedev(maj, mnr));
    }
    return true;
}

mnt_entry* make_entry(const parsed& p) {
    // The 4 is for the terminators of the four texts.
    std::size_t texts = p.special.size() + p.mountp.size() + p.fstype.size() + p.opts.size() + 4;
    auto* e =
        static_cast<mnt_entry*>(stg_malloc(static_cast<std::uint32_t>(sizeof(mnt_entry) + texts)));
    if (e == nullptr) out_of_memory();
    char* t = reinterpret_cast<char*>(e + 1);
    auto place = [&](const std::string& s) {
        // Each text goes where the last one ended, terminator included, and its address is what
        // the entry keeps.
        const char* at = t;
        std::memcpy(t, s.c_str(), s.size() + 1);
        t += s.size() + 1;
        return at;
    };
    e->link = llist_d{nullptr, nullptr, nullptr};
    e->e.mnt_special = place(p.special);
    e->e.mnt_mountp = place(p.mountp);
    e->e.mnt_fstype = place(p.fstype);
    e->e.mnt_mntopts = place(p.opts);
    e->e.mnt_dev = p.dev;
    return e;
}

mnt_table* read_table() {
    std::FILE* fp = std::fopen(table_path.c_str(), "re");
    if (fp == nullptr) return nullptr;
    auto* t = static_cast<mnt_table*>(stg_malloc(sizeof(mnt_table)));
    if (t == nullptr) out_of_memory();
    t->fill_time = 0;
    t->file_time = 0;
    t->entries = llist_d{&t->entries, &t->entries, nullptr};
    t->mc_refcount = 0;
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    parsed p;
    while ((n = getline(&line, &cap, fp)) >= 0) {
        std::string_view sv(line, static_cast<std::size_t>(n));
        while (!sv.empty() && (sv.back() == '\n' || sv.back() == '\r')) sv.remove_suffix(1);
        if (!parse_line(sv, p)) continue;
        if (p.fstype == "ignore" || p.opts.find("ignore") != std::string::npos) continue;
        mnt_entry* e = make_entry(p);
        llist_d_insert(&t->entries, e, &e->link, LLIST_D_AT_END);
    }
    std::free(line);
    t->fill_time = std::time(nullptr);
    struct stat sb {};
    // The time is taken from the open file, so it belongs to the file that was just read even if
    // the path has since been replaced.
    if (fstat(fileno(fp), &sb) != 0) {
        std::fclose(fp);
        free_table(t);
        return nullptr;
    }
    t->file_time = sb.st_mtime;
    std::fclose(fp);
    return t;
}

bool reusable(const mnt_table* t) {
    // Times count whole seconds, so a later change within the same second would leave the
    // modification time as it is.
    if (t->fill_time == t->file_time) return false;  // filled in the second of a change
    struct stat sb {};
    if (stat(table_path.c_str(), &sb) != 0 || sb.st_mtime != t->file_time) return false;
    return !mounts_changed();
}

// Drops the current table: freed when no walk holds it, else left to them.
void drop_current() {
    if (current != nullptr && current->mc_refcount == 0) free_table(current);
    current = nullptr;
}

}  // namespace

// Opens a walk at the first entry, or returns null when the table cannot be read. The caller ends
// it with fileutl_endmntent, as otherwise the table stays held and fileutl_flushmntent keeps
// returning -1.
fileutl_mnt_handle* fileutl_setmntent() {
    ks_detail::hold h(&fileutl_mnt_crit);
    if (current == nullptr || !reusable(current)) {
        drop_current();
        // Taken first, so that a mount made during the reading raises a new notice and the next
        // call reads again.
        if (watching()) (void)mounts_changed();  // take any pending notice before reading
        current = read_table();
        if (current == nullptr) return nullptr;
    }
    auto* walk = static_cast<fileutl_mnt_handle*>(stg_malloc(sizeof(fileutl_mnt_handle)));
    if (walk == nullptr) out_of_memory();
    walk->fm_cache = current;
    walk->next = current->entries.next;
    ++current->mc_refcount;
    return walk;
}

// Needs no lock: a table's entries do not change once it is read, and the walk's hold keeps them
// in memory. The entry returned belongs to the table and may be gone after fileutl_endmntent.
const fileutl_mntent* fileutl_getmntent(fileutl_mnt_handle* walk) {
    if (walk == nullptr || walk->next == &walk->fm_cache->entries) return nullptr;
    auto* e = static_cast<mnt_entry*>(walk->next->data);
    walk->next = walk->next->next;
    return &e->e;
}

const char* fileutl_hasmntopt(const fileutl_mntent* entry, const char* option) {
    if (entry == nullptr || option == nullptr) return nullptr;
    // The result points into the entry's own text and lives as long as the entry.
    return std::strstr(entry->mnt_mntopts, option);
}

void fileutl_endmntent(fileutl_mnt_handle* handle) {
    if (handle == nullptr) return;
    ks_detail::hold h(&fileutl_mnt_crit);
    PFM_ASSERT(handle->fm_cache->mc_refcount > 0);
    // The last walk frees a table that has been replaced; the current one stays for the next
    // fileutl_setmntent.
    if (--handle->fm_cache->mc_refcount == 0 && handle->fm_cache != current)
        free_table(handle->fm_cache);
    stg_free(handle);
}

// Returns 0 when no cached table is left and -1 when open walks still hold it, in which case it
// stays in place.
int fileutl_flushmntent() {
    ks_detail::hold h(&fileutl_mnt_crit);
    if (current == nullptr) return 0;
    if (current->mc_refcount > 0) return -1;
    drop_current();
    return 0;
}

void fileutl_mnt_set_table_path(const char* path) {
    ks_detail::hold h(&fileutl_mnt_crit);
    table_path = path != nullptr ? path : system_table;
    drop_current();
    // The notice concerns the system table only, so its descriptor is closed when another file
    // takes over.
    if (!watching() && watch_fd >= 0) {
        close(watch_fd);
        watch_fd = -1;
    }
}

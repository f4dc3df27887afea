// Host path mapping: where a path is stored, how a host:path is reached from
// here, and the host questions that go with it.
#include "ks/hostutl_where.h"

#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "text/fileutl_seam.h"
#include "ks/envutl.h"
#include "ks/fileutl.h"
#include "ks/fileutl_mnt.h"
#include "ks/imsg.h"
#include "ks/ks_msgs.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/sysutl_host.h"
#include "ks/sysutl_user.h"
#include "ks/testing.h"

namespace {

// Translates between a path on this host and the host:path under which it is stored, and answers
// questions about mount points and host names. fileutl_where_int does the forward step: it
// resolves the path, finds its mount with best_mount and puts the mounted resource in place of the
// mount point. The unwhere functions go back: they search the mount table first, then build
// candidate paths and test them by running the forward step on them. State shared between calls is
// limited to the alternate names file: a flag that it is worth opening and, under a mutex, the
// path set for tests.
constexpr std::size_t pname_max = 1024;
constexpr std::size_t host_max = 1025;
constexpr std::size_t hint_value_max = 4096;
constexpr std::uint32_t first_hint_slots = 20;
// Tried in this order, and the first one that maps back wins, so a path reachable under both /net
// and /nfs is answered with /net.
const char* const lead_names[] = {"/net", "/hosts", "/nfs"};

// ---- Small text helpers ----------------------------------------------------

std::string_view host_part(std::string_view t) {
    // Without a colon the whole text counts as the host, so callers may pass a plain host name as
    // well as a host:path.
    const std::size_t c = t.find(':');
    return c == std::string_view::npos ? t : t.substr(0, c);
}

std::string_view path_part(std::string_view t) {
    // The colon stays in the result: "srv:/data" gives ":/data", while "/data" comes back
    // unchanged. The comparisons with ":/" and the prefix lengths in mtab_unwhere count on it.
    const std::size_t c = t.find(':');
    return c == std::string_view::npos ? t : t.substr(c);
}

bool has_host(std::string_view t) {
    return t.find(':') != std::string_view::npos;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Copies a result into the caller's buffer; ENAMETOOLONG when it does not fit.
int put(const std::string& text, char* out, std::size_t size) {
    // The terminator needs a byte too, so a buffer of 5 takes at most 4 characters. A text that
    // does not fit leaves the buffer untouched; nothing is cut short.
    if (size == 0 || text.size() >= size) {
        errno = size == 0 ? EINVAL : ENAMETOOLONG;
        return -1;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

void empty(char* buf, std::size_t size) {
    if (buf != nullptr && size > 0) buf[0] = '\0';
}

void mount_table_error() {
    imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_UNABLE_TO_OPEN, "mount table",
               imsg_strerror(errno));
}

// This host's name as the system gives it now; false after the message.
bool current_hostname(std::string* out) {
    char buf[pname_max];
    if (gethostname(buf, sizeof buf) != 0) {
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_OPERATION, "gethostname",
                   imsg_strerror(errno));
        return false;
    }
    // gethostname need not terminate a name it had to cut, so the last byte is set here before the
    // buffer is read as a string.
    buf[sizeof buf - 1] = '\0';
    *out = buf;
    return true;
}

// The absolute form of a path (symbolic links resolved).
bool absolute(const char* path, std::string* out) {
    char buf[pname_max];
    // A null path fails here, which lets the public functions pass their argument on unchecked.
    if (path == nullptr || fileutl_abspn(path, buf, sizeof buf) != 0) return false;
    *out = buf;
    return true;
}

// ---- Mount table -----------------------------------------------------------

struct mount_entry {
    std::string special, mountp, fstype, opts;
};

// A mount point matches a path that begins with it and continues there with
// "/" or ends.
bool mount_matches(std::string_view mountp, std::string_view path) {
    if (!starts_with(path, mountp)) return false;
    // The check after the prefix keeps "/home" from claiming "/homestead": the character at index
    // 5 is "s", not "/". The sizes are compared first so that the index is in range.
    return path.size() == mountp.size() || path[mountp.size()] == '/';
}

// Callers must tell the last two apart: none means the path is treated as local, while unreadable
// means the table could not be opened and the message has already been printed.
enum class table_result { found, none, unreadable };

// The entry with the longest mount point matching path.
table_result best_mount(const std::string& path, mount_entry* best) {
    fileutl_mnt_handle* h = fileutl_setmntent();
    if (h == nullptr) {
        mount_table_error();
        return table_result::unreadable;
    }
    bool found = false;
    while (const fileutl_mntent* e = fileutl_getmntent(h)) {
        if (e->mnt_mountp == nullptr || !mount_matches(e->mnt_mountp, path)) continue;
        // Of two entries with the same mount point the earlier one is kept; only a strictly longer
        // mount point replaces it.
        if (found && std::strlen(e->mnt_mountp) <= best->mountp.size()) continue;
        found = true;
        // The fields are copied as strings, so the result does not depend on the entry or on the
        // handle closed below. Null fields become empty strings, which the later searches can
        // take.
        best->special = e->mnt_special != nullptr ? e->mnt_special : "";
        best->mountp = e->mnt_mountp;
        best->fstype = e->mnt_fstype != nullptr ? e->mnt_fstype : "";
        best->opts = e->mnt_mntopts != nullptr ? e->mnt_mntopts : "";
    }
    fileutl_endmntent(h);
    return found ? table_result::found : table_result::none;
}

bool is_loopback(const mount_entry& e) {
    // These mounts show another local directory, so fileutl_where_int replaces the mount point by
    // the resource. The substring search accepts "rbind" as well as "bind".
    return e.fstype == "lofs" || e.fstype == "namefs" || e.opts.find("bind") != std::string::npos;
}

// Whether the comma-separated options hold one of the names as a whole
// option.
bool has_option(std::string_view opts, std::initializer_list<std::string_view> names) {
    while (!opts.empty()) {
        const std::size_t comma = opts.find(',');
        // With no comma left, substr takes the whole remainder, so the last option is compared
        // before the loop ends. Comparing entire pieces keeps "soft" from matching "softerr".
        const std::string_view opt = opts.substr(0, comma);
        for (std::string_view n : names)
            if (opt == n) return true;
        if (comma == std::string_view::npos) break;
        opts.remove_prefix(comma + 1);
    }
    return false;
}

// ---- Alternate host names --------------------------------------------------

std::atomic<bool> alternate_hostfile_exists{true};
// Guards the two variables below. The flag above is atomic and is read without this lock.
std::mutex alt_file_mu;
bool alt_file_for_test = false;
std::string alt_file_path;

// Calls fn with each name of the alternate names file until it answers true;
// a file that cannot be opened is not tried again.
template <class Fn>
bool any_alternate_name(Fn fn) {
    // The flag spares later calls the attempt to open a file that failed once. It stays false for
    // the rest of the process unless fileutl_set_alt_hostname_file_for_test sets it again.
    if (!alternate_hostfile_exists.load()) return false;
    std::FILE* f = fileutl_set_alt_hostname();
    if (f == nullptr) {
        alternate_hostfile_exists.store(false);
        return false;
    }
    char name[pname_max];
    bool hit = false;
    while (!hit && fileutl_get_alt_hostname(f, name, sizeof name) != nullptr)
        if (name[0] != '\0') hit = fn(name);
    // Reached after a hit as well as at the end of the file, so the stream is closed on both ways
    // out.
    fileutl_end_alt_hostname(f);
    return hit;
}

// ---- Unwhere ---------------------------------------------------------------

// Whether the local candidate path maps back to the given host:path.
bool maps_back(const std::string& candidate, const char* host_path) {
    char mapped[pname_max];
    // The check that keeps the heuristics honest: a candidate counts only if fileutl_where_int,
    // run on it, gives the same path on an equal host. A candidate that cannot be resolved fails
    // too.
    return fileutl_where_int(candidate.c_str(), mapped, sizeof mapped, 0) == 0 &&
           where_pn_equal(mapped, host_path) != 0;
}

// prefix/host/path, the path left out when it is "/".
std::string under_prefix(std::string_view prefix, std::string_view host, std::string_view path) {
    std::string c(prefix);
    c += '/';
    c += host;
    // "/net", "srv" and "/data" give "/net/srv/data"; with "/" as the path the result is
    // "/net/srv", without a trailing slash.
    if (path != "/") c += path;
    return c;
}

bool searchable(const char* dir) {
    // For a directory X_OK asks for search permission, which is what a lookup below it needs.
    return access(dir, X_OK) == 0;
}

// Answers from what is known without guessing: a path of this host, under its own or an alternate
// name, is its own answer; otherwise the mount with the longest matching resource path is used.
// For "srv:/export/a" and "srv:/export" mounted on "/mnt/e", the result is "/mnt/e/a". A result of
// -1 lets the callers go on to the heuristics.
int mtab_unwhere(const char* host_path, std::string* out) {
    const std::string prefix = fileutl_load_automount_prefix();
    std::string me;
    if (!current_hostname(&me)) return -1;
    const std::string_view given(host_path);
    auto local_to = [&](std::string_view name) {
        std::string head(name);
        // The colon is part of the compared text, so host "srv" does not claim "srv2:/x". The
        // comparison is exact, with no case folding and no address lookup.
        head += ':';
        if (!starts_with(given, head)) return false;
        *out = std::string(given.substr(head.size()));
        return true;
    };
    if (local_to(me)) return 0;
    if (any_alternate_name([&](const char* name) { return local_to(name); })) return 0;

    fileutl_mnt_handle* h = fileutl_setmntent();
    if (h == nullptr) {
        mount_table_error();
        return -1;
    }
    const std::string_view given_path = path_part(given);
    std::size_t best_len = 0;
    bool found = false;
    while (const fileutl_mntent* e = fileutl_getmntent(h)) {
        if (e->mnt_mountp == nullptr || e->mnt_special == nullptr) continue;
        // An empty prefix names no automount directory; read as a prefix it
        // would rule out every entry.
        if (!prefix.empty() && starts_with(e->mnt_mountp, prefix)) continue;
        const std::string_view res(e->mnt_special);
        const std::string_view res_path = path_part(res);
        // Text is compared before hosts, because where_hostnames_equal may have to look up
        // addresses for names that differ.
        if (!starts_with(given_path, res_path)) continue;
        // A resource that exports the root ("server:/") holds every path of
        // its host; any other must be followed by a separator or the end.
        const bool root_export = res_path == ":/";
        // Keeps "srv:/export" from claiming "srv:/export2". The prefix test has passed, so unequal
        // sizes mean the given path is longer and the index is valid.
        if (!root_export && given_path.size() != res_path.size() &&
            given_path[res_path.size()] != '/')
            continue;
        // The longest resource path wins, as it names the closest mount; among equals the first
        // entry stays.
        if (found && res_path.size() <= best_len) continue;
        if (has_host(res) != has_host(given)) continue;
        if (has_host(res) && where_hostnames_equal(e->mnt_special, host_path) == 0) continue;
        found = true;
        best_len = res_path.size();
        std::string rest(given_path.substr(res_path.size()));
        std::string result(e->mnt_mountp);
        // Here the resource path ":/" has already taken the slash: for "srv:/data" the rest is
        // "data", so a mount on "/mnt" needs a separator to give "/mnt/data". For other resources
        // the rest begins with its own slash or is empty.
        if (root_export && !rest.empty()) {
            if (result.back() != '/') result += '/';
        }
        result += rest;
        *out = std::move(result);
    }
    fileutl_endmntent(h);
    return found ? 0 : -1;
}

// Checks the text of a host:path given to the heuristics; false with errno.
bool heuristic_input(const char* host_path) {
    // The colon is required because both heuristics step past it with strchr right after this
    // check.
    if (std::strchr(host_path, ':') == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (host_part(host_path).size() >= host_max) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// The home directory followed by the rest of the host:path, when the home
// directory maps to a prefix of it.
int home_unwhere(const char* host_path, std::string* out) {
    const char* login = sysutl_myloginname();
    if (login == nullptr) return -1;
    char home[pname_max];
    // A result of 0 from sysutl_get_homedir is the failure here, unlike most calls in this file.
    if (sysutl_get_homedir(login, sizeof home, home) == 0) return -1;
    char mapped[pname_max];
    if (fileutl_where_int(home, mapped, sizeof mapped, 0) != 0) return -1;
    // The rest points into host_path. With a home "/home/u" stored as "srv:/vol/u", the text
    // "srv:/vol/u/doc" leaves "/doc" and gives "/home/u/doc".
    const char* rest = where_pn_prefix(host_path, mapped);
    if (rest == nullptr) return -1;
    *out = std::string(home) + rest;
    return 0;
}

// Goes from the simplest guess to the least direct: the same path on this host, then the path
// under each automounter directory, then the home directory. The first two are verified with
// maps_back.
int heuristic_unwhere(const char* host_path, std::string* out) {
    if (!heuristic_input(host_path)) return -1;
    const std::string_view host = host_part(host_path);
    const std::string path(std::strchr(host_path, ':') + 1);
    if (maps_back(path, host_path)) {
        *out = path;
        return 0;
    }
    for (const char* lead : lead_names) {
        if (!searchable(lead)) continue;
        std::string candidate = under_prefix(lead, host, path);
        if (maps_back(candidate, host_path)) {
            *out = std::move(candidate);
            return 0;
        }
    }
    return home_unwhere(host_path, out);
}

// The hint prefixes of TOVIN_GPATH_HINTS followed by the automounter
// directories, in an area of their own.  False after the storage message.
bool hint_prefixes(stg_area* area, char*** prefixes, std::uint32_t* count) {
    *area = stg_create_area(1024);
    char** list =
        *area != STG_AREA_NULL
            ? static_cast<char**>(stg_array_create(*area, sizeof(char*), first_hint_slots))
            : nullptr;
    bool ok = list != nullptr;
    std::uint32_t n = 0;
    auto add = [&](std::string_view text) {
        // After the first failure the remaining calls do nothing, so one check and one message
        // after the loops cover them all.
        if (!ok) return;
        const std::string copy_src(text);
        // The pieces point into a local buffer that ends with this function, so each one is copied
        // into the area.
        char* copy = stg_area_strdup(*area, copy_src.c_str());
        void* elems = list;
        ok = copy != nullptr && stg_array_store(&elems, n, &copy) == 0;
        // The store gets the address of the pointer, so the list is read back from it in case the
        // array was moved.
        list = static_cast<char**>(elems);
        if (ok) ++n;
    };
    char value[hint_value_max];
    if (getenv_safe("TOVIN_GPATH_HINTS", value, sizeof value, nullptr) != nullptr) {
        std::string_view rest(value);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view one = rest.substr(0, colon);
            // Empty pieces are dropped: "/a::/b" yields just "/a" and "/b".
            if (!one.empty()) add(one);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // Added last, so that the prefixes from the environment are tried before them.
    for (const char* lead : lead_names) add(lead);
    if (!ok) {
        if (*area != STG_AREA_NULL) stg_delete_area(area);
        imsg_print(IMSG_ERROR, &_ks_ks_msg_table, KS_MSG_NO_STORAGE);
        return false;
    }
    *prefixes = list;
    *count = n;
    return true;
}

// Looks for a name that is meant to hold beyond this host. It differs from heuristic_unwhere in
// trying the environment's prefixes too and in not taking the plain path when the host is this
// one.
int global_heuristic_unwhere(const char* host_path, std::string* out) {
    if (!heuristic_input(host_path)) return -1;
    const std::string host(host_part(host_path));
    const std::string path(std::strchr(host_path, ':') + 1);
    // A path of this host would map back to itself trivially, so it is accepted unchanged only for
    // another host.
    if (maps_back(path, host_path) && fileutl_is_localhost(host.c_str()) == 0) {
        *out = path;
        return 0;
    }
    stg_area area = STG_AREA_NULL;
    char** prefixes = nullptr;
    std::uint32_t count = 0;
    if (!hint_prefixes(&area, &prefixes, &count)) return -1;
    int rc = -1;
    for (std::uint32_t i = 0; i < count && rc != 0; ++i) {
        if (!searchable(prefixes[i])) continue;
        std::string candidate = under_prefix(prefixes[i], host, path);
        char mapped[pname_max];
        if (fileutl_where_int(candidate.c_str(), mapped, sizeof mapped, 0) != 0) continue;
        // The second accepted form: the candidate is stored under its own name on the given host.
        // For "srv:/data" and "/net" that is "srv:/net/srv/data".
        const std::string same_name = host + ":" + candidate;
        if (where_pn_equal(mapped, host_path) != 0 ||
            where_pn_equal(mapped, same_name.c_str()) != 0) {
            *out = std::move(candidate);
            rc = 0;
        }
    }
    // The chosen candidate is a string of its own, so it outlives the prefixes released here.
    stg_delete_area(&area);
    if (rc == 0) return 0;
    return home_unwhere(host_path, out);
}

}  // namespace

// ---- Where -----------------------------------------------------------------

int fileutl_where_int(const char* path, char* out, std::size_t size, int host_only) {
    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    std::string abs;
    if (!absolute(path, &abs)) return -1;
    mount_entry e;
    const table_result t = best_mount(abs, &e);
    if (t == table_result::unreadable) return -1;
    if (t == table_result::found && e.special.size() >= pname_max) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::string result;
    if (t == table_result::found && has_host(e.special)) {
        if (host_only != 0) {
            result = std::string(host_part(e.special));
        } else {
            const std::string rest = abs.substr(e.mountp.size());
            result = e.special;
            if (!rest.empty() && rest[0] == '/' && path_part(e.special) == ":/") result.pop_back();
            result += rest;
        }
        return put(result, out, size);
    }
    std::string me;
    if (!current_hostname(&me)) return -1;
    if (host_only != 0) return put(me, out, size);
    std::string local = abs;
    if (t == table_result::found && is_loopback(e)) {
        std::size_t cut = e.mountp.size();
        // With "/" shown at "/b", the path "/b/x" must become "/x". Skipping one more character
        // leaves "x" to follow the resource's own slash; a resource such as "/vol" keeps the slash
        // of the rest.
        if (e.special == "/" && cut < abs.size() && abs[cut] == '/') ++cut;
        local = e.special + abs.substr(cut);
    }
    return put(me + ":" + local, out, size);
}

int fileutl_where(const char* path, char* out, std::size_t size) {
    return fileutl_where_int(path, out, size, 0);
}

int fileutl_path_host(const char* path, char* out, std::size_t size) {
    return fileutl_where_int(path, out, size, 1);
}

// The answer is in *result, 1 for the same host and 0 otherwise; the return value only tells
// whether the path could be mapped. A null host stands for this one.
int fileutl_path_host_cmp(const char* path, const char* host, int* result) {
    *result = 0;
    char stored[pname_max];
    if (fileutl_where_int(path, stored, sizeof stored, 1) != 0) return -1;
    const std::string a = std::string(stored) + ":";
    const std::string b = std::string(host != nullptr ? host : sysutl_myhostname()) + ":";
    *result = where_hostnames_equal(a.c_str(), b.c_str());
    return 0;
}

// ---- Unwhere ---------------------------------------------------------------

int fileutl_unwhere(const char* host_path, char* out, std::size_t size) {
    if (host_path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string result;
    // The heuristics run whenever the table gives no answer, including when it could not be read.
    if (mtab_unwhere(host_path, &result) != 0 && heuristic_unwhere(host_path, &result) != 0)
        return -1;
    return put(result, out, size);
}

int fileutl_global_unwhere(const char* host_path, char* out, std::size_t size) {
    if (host_path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string mounted;
    const bool have_mounted = mtab_unwhere(host_path, &mounted) == 0;
    const std::string host(host_part(host_path));
    // A mount from another host is answered at once. For a path of this host the local name is
    // held back as a last resort while a global one is looked for.
    if (have_mounted && fileutl_hosts_equal(host.c_str(), sysutl_myhostname()) == 0)
        return put(mounted, out, size);
    std::string global;
    if (global_heuristic_unwhere(host_path, &global) == 0) return put(global, out, size);
    if (have_mounted) return put(mounted, out, size);
    return -1;
}

// Returns 0 with the outputs filled, -1 on failure, or 1 when the mapped text has no colon. The
// outputs are cleared first and again on failure, so no partial answer is left. A size of 0 skips
// host or host_path, but global_path needs room.
int fileutl_path_locate(const char* path, char* host, std::size_t host_size, char* host_path,
                        std::size_t host_path_size, char* global_path,
                        std::size_t global_path_size) {
    empty(host, host_size);
    empty(host_path, host_path_size);
    empty(global_path, global_path_size);
    char mapped[pname_max];
    if (fileutl_where_int(path, mapped, sizeof mapped, 0) != 0) return -1;
    const char* colon = std::strchr(mapped, ':');
    if (colon == nullptr) return 1;
    if (host_size > 0)
        strutl_ncpy_buf(host, mapped, static_cast<std::size_t>(colon - mapped), host_size);
    if (host_path_size > 0) strutl_cpy_buf(host_path, colon + 1, host_path_size);
    char hints[hint_value_max];
    const char* value = getenv_safe("TOVIN_GPATH_HINTS", hints, sizeof hints, nullptr);
    int rc;
    // A variable that is set but empty switches the search off: the path as given is the global
    // path.
    if (value != nullptr && value[0] == '\0') {
        rc = global_path_size > 0 && std::strlen(path) < global_path_size ? 0 : -1;
        if (rc == 0)
            std::memcpy(global_path, path, std::strlen(path) + 1);
        else
            errno = ENAMETOOLONG;
    } else {
        rc = fileutl_global_unwhere(mapped, global_path, global_path_size);
    }
    if (rc != 0) {
        empty(host, host_size);
        empty(host_path, host_path_size);
        empty(global_path, global_path_size);
    }
    return rc;
}

// Only a path that cannot be resolved gives -1. An empty host means the location is local or could
// not be mapped, and location is then a mount point; for another host it is the path of the
// mounted resource there.
int fileutl_get_location(const char* path, char* host, std::size_t host_size, char* location,
                         std::size_t location_size) {
    std::string abs;
    if (!absolute(path, &abs)) return -1;
    empty(location, location_size);
    char host_side[pname_max];
    char global[pname_max];
    if (fileutl_path_locate(abs.c_str(), host, host_size, host_side, sizeof host_side, global,
                            sizeof global) != 0) {
        empty(host, host_size);
        if (location_size > 0) fileutl_mount_pname(abs.c_str(), location, location_size);
        return 0;
    }
    if (fileutl_is_localhost(host) != 0) {
        empty(host, host_size);
        // host_side is used rather than the given path, so for a loopback mount the location is
        // the mount that holds the underlying directory.
        if (location_size > 0) fileutl_mount_pname(host_side, location, location_size);
        return 0;
    }
    if (location_size == 0) {
        errno = EINVAL;
        return 0;
    }
    mount_entry e;
    const table_result t = best_mount(abs, &e);
    if (t == table_result::unreadable) {
        fileutl_mount_pname(global, location, location_size);
        return 0;
    }
    if (t == table_result::none) return 0;
    const std::string_view res_path =
        has_host(e.special) ? std::string_view(e.special).substr(e.special.find(':') + 1)
                            : std::string_view(e.special);
    // For a resource "srv:/export" this stores "/export". If it does not fit, the mount point of
    // the global name is tried instead.
    if (put(std::string(res_path), location, location_size) != 0)
        fileutl_mount_pname(global, location, location_size);
    return 0;
}

int fileutl_pick_path(const char* /*host*/, const char* local_path, char* out, std::size_t size) {
    if (local_path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return put(local_path, out, size);
}

int fileutl_get_local_path(const char* path, int* local, char* out, std::size_t size) {
    *local = 0;
    if (out != nullptr && size > 0) strutl_cpy_buf(out, path != nullptr ? path : "", size);
    return 0;
}

// ---- Mount points ----------------------------------------------------------

int fileutl_mount_pname(const char* path, char* out, std::size_t size) {
    std::string abs;
    if (!absolute(path, &abs)) return -1;
    mount_entry e;
    const table_result t = best_mount(abs, &e);
    if (t == table_result::unreadable) return -1;
    // No matching entry is answered with "/", the mount every absolute path lies under at the
    // least.
    return put(t == table_result::found ? e.mountp : std::string("/"), out, size);
}

// The path is resolved first, so a symbolic link to a mount point counts as one. An error gives 0,
// the same as a plain directory.
int fileutl_is_mount_point(const char* path) {
    std::string abs;
    if (!absolute(path, &abs)) return 0;
    fileutl_mnt_handle* h = fileutl_setmntent();
    if (h == nullptr) return 0;
    bool found = false;
    while (const fileutl_mntent* e = fileutl_getmntent(h))
        if (e->mnt_mountp != nullptr && abs == e->mnt_mountp) {
            found = true;
            break;
        }
    fileutl_endmntent(h);
    return found ? 1 : 0;
}

int fileutl_is_softmnt(const char* path) {
    std::string abs;
    if (!absolute(path, &abs)) return 0;
    mount_entry e;
    if (best_mount(abs, &e) != table_result::found) return 0;
    // Needs both a resource that names a host and one of the two options; a local mount gives 0
    // whatever its options say.
    return has_host(e.special) && has_option(e.opts, {"soft", "softerr"}) ? 1 : 0;
}

// ---- Host names ------------------------------------------------------------

int fileutl_hostnames_equal(const char* a, const char* b) {
    // Two null names are equal; a null and a real name are not.
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    return strcasecmp(a, b) == 0 ? 1 : 0;
}

// Names that differ may still be one host, so both are looked up and one shared address is enough.
// A failed lookup means not equal.
int fileutl_hosts_equal(const char* a, const char* b) {
    if (fileutl_hostnames_equal(a, b) != 0) return 1;
    if (a == nullptr || b == nullptr) return 0;
    struct addrinfo* la = nullptr;
    struct addrinfo* lb = nullptr;
    int equal = 0;
    if (sysutl_host_addr(a, nullptr, 0, &la) == 0 && sysutl_host_addr(b, nullptr, 0, &lb) == 0) {
        for (const struct addrinfo* x = la; x != nullptr && equal == 0; x = x->ai_next)
            for (const struct addrinfo* y = lb; y != nullptr && equal == 0; y = y->ai_next)
                if (x->ai_addr != nullptr && y->ai_addr != nullptr && x->ai_family == y->ai_family)
                    equal = sysutl_sockaddr_host_equal(x->ai_addr, y->ai_addr);
    }
    // Freed on every way out: the first list may exist although the second lookup failed.
    if (la != nullptr) freeaddrinfo(la);
    if (lb != nullptr) freeaddrinfo(lb);
    return equal;
}

int fileutl_is_localhost(const char* host) {
    if (host == nullptr || host[0] == '\0') return 0;
    // This host's own name is tried before the alternate names, which cost a file read and
    // possibly a lookup for each name.
    if (fileutl_hosts_equal(host, sysutl_myhostname()) != 0) return 1;
    return any_alternate_name(
               [host](const char* name) { return fileutl_hosts_equal(host, name) != 0; })
               ? 1
               : 0;
}

std::FILE* fileutl_set_alt_hostname() {
    std::string path;
    {
        // Held only while the path is chosen and copied; the file is opened after the lock is
        // released.
        std::lock_guard<std::mutex> l(alt_file_mu);
        if (alt_file_for_test) {
            path = alt_file_path;
        } else {
            char buf[pname_max];
            if (fileutl_seam::host_config_file(buf, sizeof buf, "alternate_hostnames") != nullptr)
                path = buf;
        }
    }
    if (path.empty()) return nullptr;
    return std::fopen(path.c_str(), "r");
}

char* fileutl_get_alt_hostname(std::FILE* f, char* buf, std::size_t size) {
    // A buffer of one byte could hold the terminator and nothing of a name.
    if (f == nullptr || buf == nullptr || size < 2) return nullptr;
    // fgets takes its size as an int, so a larger size is clamped rather than wrapped.
    const int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (std::fgets(buf, n, f) == nullptr) return nullptr;
    const std::size_t len = std::strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') {
        buf[len - 1] = '\0';
    } else {
        // A line longer than the buffer: its rest is not a name of its own.
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
        }
    }
    return buf;
}

void fileutl_end_alt_hostname(std::FILE* f) {
    if (f != nullptr) std::fclose(f);
}

void fileutl_set_alt_hostname_file_for_test(const char* path) {
    std::lock_guard<std::mutex> l(alt_file_mu);
    alt_file_for_test = path != nullptr;
    alt_file_path = path != nullptr ? path : "";
    // Lets the new file be tried even if an earlier one could not be opened.
    alternate_hostfile_exists.store(true);
}

// ---- host:path texts -------------------------------------------------------

int where_hostnames_equal(const char* a, const char* b) {
    // Takes host:path texts or plain host names, and compares at most the first 1023 characters of
    // each host.
    const std::string ha(host_part(a).substr(0, pname_max - 1));
    const std::string hb(host_part(b).substr(0, pname_max - 1));
    return fileutl_hosts_equal(ha.c_str(), hb.c_str());
}

int where_pn_equal(const char* a, const char* b) {
    // Paths are compared first and exactly, so a difference there avoids any host lookup.
    if (path_part(a) != path_part(b)) return 0;
    const bool ha = has_host(a);
    const bool hb = has_host(b);
    if (!ha && !hb) return 1;
    if (!ha && host_part(b).empty()) return 1;
    if (ha && hb) return where_hostnames_equal(a, b);
    return 0;
}

// Returns the part of a that follows b's path, or null. The pointer leads into a, so it is valid
// only as long as a is; equal paths give an empty string, not null.
const char* where_pn_prefix(const char* a, const char* b) {
    const std::string_view pa = path_part(a);
    const std::string_view pb = path_part(b);
    if (!starts_with(pa, pb)) return nullptr;
    const bool ha = has_host(a);
    const bool hb = has_host(b);
    if (ha != hb) return nullptr;
    if (ha && where_hostnames_equal(a, b) == 0) return nullptr;
    return pa.data() + pb.size();
}

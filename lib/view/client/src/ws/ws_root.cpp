// Workspace roots and handles: the root search with its caches, the marker
// file ".view.dat", opening, copying and freeing handles, create and destroy.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "ks/fileutl.h"
#include "ks/fileutl_mnt.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "uuidgen/uuidgen.h"
#include "view/view_msgs.h"
#include "view/view_ops.h"
#include "view/view_teskless.h"
#include "view/ws_cs_comm.h"
#include "view/ws_objects.h"
#include "view/view_ws.h"
#include "view/ws_obs.h"
#include "ws_internal.h"

using ws_detail::errtext;
using ws_detail::fits;

namespace {

// Only ws_get_handle looks at this switch: with 0 it answers TBS_ST_NOT_OBJECT before touching the
// path. The root search itself goes on working.
int enabled = 1;

// The root cache: the key a search was made for, the root it found, the
// marker's modification time then and when the entry was last validated.
struct root_cache_t {
    // Either the path searched for, when the marker lay in it, or that path's direct parent once
    // the search had to climb. With a marker in /v/w, a search for /v/w/a/f stores key "/v/w/a"
    // and root "/v/w".
    std::string key;
    std::string root;
    // Set by a successful search alone; a failed one leaves the earlier entry as it was.
    bool have = false;
    // Whole seconds. 0 means the marker could not be examined, and such an entry is never renewed
    // once its lifetime is over.
    std::int64_t marker_mtime = 0;
    std::int64_t validated_usec = 0;
    // In seconds; 0 turns the cache off in cache_lookup.
    int lifetime = WS_ROOT_CACHE_DEFAULT_LIFETIME;
    // Keeps the environment from being read more than once, until ws_reset_caches_for_test clears
    // it.
    bool lifetime_read = false;
};
root_cache_t root_cache;

// The identities of the marker file read last, and the root it lies in: a
// cached root takes them only when it is that root (another search may have
// replaced the root cache since).
struct ident_cache_t {
    // Cleared before a marker is read and set after the read succeeds, so a failed read leaves no
    // identity behind.
    bool valid = false;
    std::string root;
    tbs_oid_t ws_oid{};
    tbs_uuid_t view_uuid{};
};
ident_cache_t ident_cache;

// When set, it is called with each pathname just before the root search or the cache examines it
// with stat.
void (*probe_hook)(const char*) = nullptr;
// When set, it replaces the system clock in now_usec and must answer in microseconds.
std::int64_t (*clock_hook)() = nullptr;

// This is the wall clock, so two readings can run backwards when the system time is set;
// cache_lookup allows for that.
std::int64_t now_usec() {
    if (clock_hook != nullptr) return clock_hook();
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Whatever stat can reach counts, whatever its type. A failure of any kind, a refused permission
// included, reads as absent, so the search goes on upwards.
bool probe_exists(const std::string& path) {
    if (probe_hook != nullptr) probe_hook(path.c_str());
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Answers 0 when stat fails, which cache_lookup takes as no proof that the marker is still there.
std::int64_t marker_mtime(const std::string& root) {
    const std::string marker = ws_detail::join(root, WS_INFO_NAME);
    if (probe_hook != nullptr) probe_hook(marker.c_str());
    struct stat st {};
    return ::stat(marker.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
}

// Takes the cache lifetime from the environment. The text must be digits to its end: "30" gives
// 30, while "30s" or an empty text leaves the default. Too large a number is cut to
// WS_ROOT_CACHE_MAX_LIFETIME.
void read_lifetime() {
    if (root_cache.lifetime_read) return;
    root_cache.lifetime_read = true;
    const std::string name = std::string("CORVANDEL_") + "WS_ROOT_CACHE_LIFETIME";
    long value = WS_ROOT_CACHE_DEFAULT_LIFETIME;
    const char* text = std::getenv(name.c_str());
    // The first character must be a digit because strtoul also takes blanks and signs, and would
    // turn "-1" into a huge unsigned number.
    if (text != nullptr && *text >= '0' && *text <= '9') {
        char* end = nullptr;
        // strtoul reports overflow through errno and does not reset it on success, so an old value
        // would spoil the test below.
        errno = 0;
        const unsigned long v = std::strtoul(text, &end, 10);
        if (errno == 0 && *end == '\0') value = static_cast<long>(v);
    }
    if (value > WS_ROOT_CACHE_MAX_LIFETIME) value = WS_ROOT_CACHE_MAX_LIFETIME;
    // An unsigned number too big for long can turn negative in the cast above; it falls back to
    // the default.
    if (value < 0) value = WS_ROOT_CACHE_DEFAULT_LIFETIME;
    root_cache.lifetime = static_cast<int>(value);
}

// The parent of a pathname (less its last component), or "" when it has none.
std::string parent_of(const std::string& path) {
    if (path == "/" || path.size() < 2) return "";
    const std::size_t slash = path.find_last_of('/');
    // A name directly below the root, such as "/a", has the parent "" here and not "/".
    if (slash == std::string::npos || slash == 0) return "";
    return path.substr(0, slash);
}

// A hit is the cached key itself or a name directly in it. With key "/v/w/a", both "/v/w/a" and
// "/v/w/a/g" hit, while "/v/w/a/d/g" misses because its parent is "/v/w/a/d".
bool cache_lookup(const std::string& path, std::string* root) {
    if (!root_cache.have || root_cache.lifetime == 0) return false;
    bool hit = path == root_cache.key;
    // The second slash is required because "/a" has the parent "", which would match a key stored
    // for an empty path.
    if (!hit && path != "/" && path.find('/', 1) != std::string::npos)
        hit = parent_of(path) == root_cache.key;
    if (!hit) return false;
    const std::int64_t now = now_usec();
    // Division drops the fraction: with a lifetime of 5, an entry validated 5.9 seconds ago is
    // still served without a stat, and one of 6 seconds is checked.
    std::int64_t passed = (now - root_cache.validated_usec) / 1000000;
    // After the clock was set back the age would be negative; the entry then counts as just
    // validated.
    if (passed < 0) passed = 0;
    if (passed > root_cache.lifetime) {
        // An entry past its lifetime is not thrown away at once. If the marker still has the
        // recorded modification time the entry is renewed, which costs one stat instead of a whole
        // search; otherwise the caller searches afresh and replaces it.
        if (marker_mtime(root_cache.root) != root_cache.marker_mtime ||
            root_cache.marker_mtime == 0)
            return false;
        // Renewal starts a full new lifetime from now.
        root_cache.validated_usec = now;
    }
    *root = root_cache.root;
    return true;
}

// The mount points of the host, read once per search.
std::set<std::string> mount_points() {
    // If the mount table cannot be opened the set stays empty, and the search then climbs without
    // stopping at mount points.
    std::set<std::string> out;
    fileutl_mnt_handle* walk = fileutl_setmntent();
    if (walk == nullptr) return out;
    // A string cannot be built from a null pointer, so entries without a mount point are left out.
    while (const fileutl_mntent* e = fileutl_getmntent(walk))
        if (e->mnt_mountp != nullptr) out.insert(e->mnt_mountp);
    fileutl_endmntent(walk);
    return out;
}

// "/net/host/x" gives "net": the slash is found at 4 and three characters are taken from position
// 1. The path must not be empty, since substr(1) would throw; the caller tests for a leading slash
// first.
std::string first_component(const std::string& path) {
    const std::size_t end = path.find('/', 1);
    return path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

// WS_PNAME_SIZE includes the terminating null, so a string of exactly that size is already too
// long. The refusal is logged here, and callers need only return.
bool too_long(const std::string& s) {
    if (s.size() < WS_PNAME_SIZE) return false;
    ws_detail::buffer_too_small(__LINE__);
    return true;
}

// Reads the marker of root: the workspace oid and the view uuid.
tbs_status_t read_marker(const std::string& root, tbs_oid_t* oid, tbs_uuid_t* uuid) {
    const std::string marker = ws_detail::join(root, WS_INFO_NAME);
    // The "e" asks for close-on-exec, so a program started meanwhile does not inherit the
    // descriptor.
    std::FILE* f = std::fopen(marker.c_str(), "re");
    if (f == nullptr) {
        // Kept at once, because printing the message may change errno.
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_FILE,
                   marker.c_str(), errtext(err));
        return tbs_errno2status(err);
    }
    char line[WS_PNAME_SIZE];
    const char* got = std::fgets(line, sizeof line, f);
    // The error must be taken before fclose, which ends the stream and may set errno itself. EIO
    // makes sure that a read error without an errno still counts as one.
    const int read_err = std::ferror(f) != 0 ? (errno != 0 ? errno : EIO) : 0;
    std::fclose(f);
    if (read_err != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_READ_FILE,
                   marker.c_str(), errtext(read_err));
        return tbs_errno2status(read_err);
    }
    // No text and no read error means the marker is empty.
    if (got == nullptr) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_DEFINITION_EOF, marker.c_str());
        return TBS_ST_ERROR;
    }
    char oid_text[WS_PNAME_SIZE];
    char uuid_text[WS_PNAME_SIZE];
    // Both fields must be present; text after them is ignored. The widths bound each copy to 1023
    // characters and a null, so WS_PNAME_SIZE must not fall below 1024.
    if (std::sscanf(line, "ws_oid:%1023s view_uuid:%1023s", oid_text, uuid_text) < 2) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_CORRUPT_INFO, marker.c_str());
        return TBS_ST_ERROR;
    }
    tbs_status_t st = tbs_str_to_uuid(oid_text, oid);
    // A bad first identity skips the second. The outputs are to be used only when the result is
    // TBS_STATUS_OK.
    if (st == TBS_STATUS_OK) st = tbs_str_to_uuid(uuid_text, uuid);
    return st;
}

}  // namespace

namespace ws_detail {

// Avoids a double slash: "/" gives "/.view.dat", and "/v/w" gives "/v/w/.view.dat". An empty dir
// also gives "/.view.dat".
std::string join(const std::string& dir, const char* leaf) {
    if (!dir.empty() && dir.back() == '/') return dir + leaf;
    return dir + "/" + leaf;
}

// It only writes the log entry, with the caller's line number; the caller still has to return its
// own failure.
void buffer_too_small(int line) {
    tbs_log_int_error("view/ws", &_tbs_cmsg_tbs_msg_table, TBS_MSG_BUFFER_TOO_SMALL,
                      "lib/view/client/ws", line, nullptr);
}

// Copies s with its null or nothing at all: a size of 4 takes "abc" and refuses "abcd", leaving
// out untouched.
bool fits(const std::string& s, std::size_t size, char* out) {
    if (s.size() >= size) return false;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

}  // namespace ws_detail

void ws_enable_workspaces(int on) {
    ws_detail::trace_called(__func__);
    enabled = on;
}

int ws_workspaces_enabled() {
    ws_detail::trace_called(__func__);
    return enabled;
}

const char* ws_get_info_name() {
    ws_detail::trace_called(__func__);
    return WS_INFO_NAME;
}

// Climbs from path towards "/" by cutting the text at its last slash, without resolving links,
// until a directory holds the marker. Returns 1 with the directory in root, or 0 with root
// untouched. from_cache may be null; it becomes 1 only when the cache answered, which
// ws_get_handle needs to know before it reuses an identity.
int ws_find_ws_root(const char* path, char* root, std::size_t root_size, int* from_cache) {
    ws_detail::trace_called(__func__);
    if (from_cache != nullptr) *from_cache = 0;
    read_lifetime();
    // A null path is searched as an empty one, for which "/.view.dat" is the single place tried.
    const std::string given = path != nullptr ? path : "";
    if (too_long(given)) return 0;
    std::string found;
    if (cache_lookup(given, &found)) {
        if (!fits(found, root_size, root)) {
            ws_detail::buffer_too_small(__LINE__);
            return 0;
        }
        if (from_cache != nullptr) *from_cache = 1;
        return 1;
    }
    std::string work = given;
    std::string key = given;
    const bool automount = !work.empty() && work[0] == '/' &&
                           (first_component(work) == "net" || first_component(work) == "tmp_mnt");
    // Read after the cache was tried, so a hit does not pay for walking the mount table.
    const std::set<std::string> mounts = mount_points();
    bool cut = false;
    bool ok = false;
    for (;;) {
        // Below /net and /tmp_mnt the search ends before the first component itself is tried: for
        // /net/host/x it tries /net/host/x and /net/host, but not /net, where an automounter could
        // take the marker's name for a host.
        if (automount && work.find('/', 1) == std::string::npos) break;
        // Asked before the path is cut, so a mount point is itself still tried and the climb ends
        // after it. With /vol/w mounted, a search for /vol/w/a tries /vol/w/a and /vol/w, but not
        // /vol.
        const bool is_mount = mounts.count(work) != 0;
        const std::string marker = ws_detail::join(work, WS_INFO_NAME);
        if (too_long(marker)) return 0;
        if (probe_exists(marker)) {
            ok = true;
            break;
        }
        if (work.empty() || work == "/") break;
        const std::size_t slash = work.find_last_of('/');
        // "/" is not tried when climbing from a name such as "/a"; it is tried only when it was
        // the path given.
        if (slash == std::string::npos || slash == 0) break;
        work.resize(slash);
        if (!cut) {
            cut = true;
            // The key is set at the first cut only, from the given path and not from work. However
            // far the root lies above, the key stays the direct parent, so siblings of the path
            // hit the cache.
            key = parent_of(given);
        }
        if (is_mount) break;
    }
    if (!ok) return 0;
    // A path given as "/v/w/" finds its marker without being cut; the slash is dropped so that the
    // root has the same spelling as from other searches.
    if (work.size() > 1 && work.back() == '/') work.pop_back();
    if (!fits(work, root_size, root)) {
        ws_detail::buffer_too_small(__LINE__);
        return 0;
    }
    const std::int64_t mtime = marker_mtime(work);
    // The fields describe one entry and are replaced together between the two pfm calls; the stat
    // of the marker is done before them.
    pfm_inhibit();
    root_cache.key = key;
    root_cache.root = work;
    root_cache.have = true;
    root_cache.marker_mtime = mtime;
    root_cache.validated_usec = now_usec();
    pfm_enable();
    return 1;
}

// Answers only whether path lies in a workspace. The root is dropped, but the search still fills
// the cache for the next call.
int ws_find_ws_root_external(const char* path) {
    ws_detail::trace_called(__func__);
    char root[WS_PNAME_SIZE];
    return ws_find_ws_root(path, root, sizeof root, nullptr);
}

// An absolute path loses its leading slashes and is joined to "/"; any other is joined to the
// working directory. path must not be null.
tbs_status_t ws_get_abs_pname(const char* path, char* out, std::size_t size) {
    ws_detail::trace_called(__func__);
    char dir[WS_PNAME_SIZE];
    const char* rel = path;
    if (path[0] == '/') {
        while (*rel == '/') ++rel;
        std::strcpy(dir, "/");
    } else if (fileutl_getcwd(dir, sizeof dir) != 0) {
        // Without an errno the failure is given as EIO, so that the caller cannot receive an OK
        // status here.
        const tbs_status_t st = tbs_errno2status(errno != 0 ? errno : EIO);
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_ABS_PNAME, path,
                   tbs_strerror(st));
        return st;
    }
    if (fileutl_make_abs_pn(out, size, rel, dir) == nullptr) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_ABS_PNAME, path,
                   tbs_strerror(TBS_ST_ENAMETOOLONG));
        return TBS_ST_ENAMETOOLONG;
    }
    return TBS_STATUS_OK;
}

// The handle belongs to the caller, who releases it with ws_free_view_handle or passes it on to a
// workspace handle.
tbs_status_t ws_open_view(const tbs_uuid_t* view_uuid, view_handle* out) {
    ws_detail::trace_called(__func__);
    return view_get_handle_by_uuid(view_uuid, "<viewhost>", "<stg_path>", 1, out);
}

// Null is accepted, so ws_get_handle can clean up without asking whether a connection was made.
void ws_free_view_handle(view_handle vh) {
    ws_detail::trace_called(__func__);
    if (vh != nullptr) view_free_handle(vh);
}

tbs_status_t ws_detail::get_handle_int(const tbs_oid_t& oid, const tbs_uuid_t& uuid,
                                       view_handle vh, const char* root, int silent,
                                       ws_handle* out) {
    ws_observer_squelched();  // the switch is read when the first handle is built
    // From here until success h holds the caller's vh without owning it. Only when *out is set
    // does the ownership pass; on failure the caller must still free vh.
    auto* h = new (std::nothrow) ws_handle_rec{};
    if (h == nullptr) return TBS_ST_ENOMEM;
    h->vh = vh;
    h->view_uuid = uuid;
    h->ws_oid = oid;
    const std::string r = root != nullptr ? root : "";
    if (!fits(r, sizeof h->root, h->root)) {
        ws_detail::buffer_too_small(__LINE__);
        delete h;
        if (silent == 0)
            imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_WS_OPEN, r.c_str());
        return TBS_ST_ERROR;
    }
    h->client_makes_slinks = 1;
    h->case_sensitive = 1;
    if (ws_check_web_view_constraint(h) != TBS_STATUS_OK) {
        h->vh = nullptr;  // the caller's still
        delete h;
        if (silent == 0)
            imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_WS_OPEN, r.c_str());
        return TBS_ST_ERROR;
    }
    // Done last, when nothing can fail any more, so no refused handle is saved.
    ws_save_view(h);
    *out = h;
    return TBS_STATUS_OK;
}

// Makes path absolute, finds its root, gets the identities from the cache or the marker, connects
// and builds the handle. With no_view_connection set the handle has no view handle yet, and
// ws_ensure_view_handle connects it when needed. On failure *out is null.
tbs_status_t ws_get_handle(const char* path, int no_view_connection, ws_handle* out) {
    ws_detail::trace_called(__func__);
    *out = nullptr;
    if (enabled == 0) return TBS_ST_NOT_OBJECT;
    char abs[WS_PNAME_SIZE];
    tbs_status_t st = ws_get_abs_pname(path, abs, sizeof abs);
    if (st != TBS_STATUS_OK) return st;
    char root[WS_PNAME_SIZE];
    int from_cache = 0;
    // A path outside every workspace is an ordinary answer, so no message is printed here.
    if (ws_find_ws_root(abs, root, sizeof root, &from_cache) == 0) return TBS_ST_NOT_OBJECT;
    tbs_oid_t oid{};
    tbs_uuid_t uuid{};
    // The identities are reused only when the root came from the cache as well. A fresh search may
    // have found a marker written since, so it is read again.
    if (from_cache != 0 && ident_cache.valid && ident_cache.root == root) {
        oid = ident_cache.ws_oid;
        uuid = ident_cache.view_uuid;
    } else {
        ident_cache.valid = false;
        st = read_marker(root, &oid, &uuid);
        if (st != TBS_STATUS_OK) {
            imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_WS_OPEN, root);
            return st;
        }
        ident_cache.ws_oid = oid;
        ident_cache.view_uuid = uuid;
        ident_cache.root = root;
        ident_cache.valid = true;
    }
    view_handle vh = nullptr;
    if (no_view_connection == 0) {
        st = ws_open_view(&uuid, &vh);
        if (st != TBS_STATUS_OK) {
            imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_WS_OPEN, root);
            return st;
        }
    }
    st = ws_detail::get_handle_int(oid, uuid, vh, root, 0, out);
    // The failed call left the connection with this method, which has to release it.
    if (st != TBS_STATUS_OK) ws_free_view_handle(vh);
    return st;
}

// The copy has a connection and a symlink stack of its own, while the load observer pointer is
// shared with h. Cached properties, preferences and the log name come along, so they need not be
// asked for or set again.
tbs_status_t ws_copy_handle(ws_handle h, int no_view_connection, ws_handle* out) {
    ws_detail::trace_called(__func__);
    *out = nullptr;
    auto* c = new (std::nothrow) ws_handle_rec(*h);
    if (c == nullptr) return TBS_ST_ENOMEM;
    // The member-wise copy has taken pointers that h owns. They are cleared before anything can
    // fail, or freeing both handles would release them twice.
    c->vh = nullptr;
    c->slink_stack = nullptr;
    c->slink_depth = 0;
    c->slink_capacity = 0;
    if (no_view_connection == 0) {
        // A connected handle has its connection duplicated; an unconnected one is opened by uuid,
        // and h itself stays unconnected.
        const tbs_status_t st = h->vh != nullptr ? view_dup_handle(h->vh, &c->vh)
                                                 : ws_open_view(&h->view_uuid, &c->vh);
        if (st != TBS_STATUS_OK) {
            char text[TBS_UUID_STR_SIZE];
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_CONNECT,
                       tbs_uuid_to_str(&h->view_uuid, text), tbs_strerror(st));
            delete c;
            return st;
        }
    }
    *out = c;
    return TBS_STATUS_OK;
}

// Takes the address of the caller's variable and clears it, so a second call does nothing. The
// load observer is not freed; it belongs to whoever set it.
void ws_free_handle(ws_handle* h) {
    ws_detail::trace_called(__func__);
    if (h == nullptr || *h == nullptr) return;
    ws_handle rec = *h;
    *h = nullptr;
    ws_free_view_handle(rec->vh);
    // Works on the record, so it must come before the stack and the record are released.
    ws_reset_active_dir_slinks(rec);
    std::free(rec->slink_stack);
    delete rec;
}

// Like the oid and the pathname below, the result points into the handle and is valid only until
// that is freed.
const tbs_uuid_t* ws_get_view_uuid(ws_handle h) {
    ws_detail::trace_called(__func__);
    return &h->view_uuid;
}

const tbs_oid_t* ws_get_ws_oid(ws_handle h) {
    ws_detail::trace_called(__func__);
    return &h->ws_oid;
}

const char* ws_get_pname(ws_handle h) {
    ws_detail::trace_called(__func__);
    return h->root;
}

// With take set the caller becomes the owner and must free the view handle; h is left unconnected
// and opens a new one when ws_ensure_view_handle is next called.
view_handle ws_get_view_handle(ws_handle h, int take) {
    ws_detail::trace_called(__func__);
    view_handle vh = h->vh;
    if (take != 0) h->vh = nullptr;
    return vh;
}

// Returns 0 when the handle has a connection to use, or 1 with the reason in *st. An existing
// connection is not tested again.
int ws_ensure_view_handle(ws_handle h, tbs_status_t* st) {
    ws_detail::trace_called(__func__);
    *st = TBS_STATUS_OK;
    if (h->vh != nullptr) return 0;
    *st = ws_open_view(&h->view_uuid, &h->vh);
    if (*st == TBS_STATUS_OK) {
        *st = ws_check_web_view_constraint(h);
        return *st == TBS_STATUS_OK ? 0 : 1;
    }
    char text[TBS_UUID_STR_SIZE];
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_CONNECT,
               tbs_uuid_to_str(&h->view_uuid, text), tbs_strerror(*st));
    // Left null, so the next call tries to connect again.
    h->vh = nullptr;
    return 1;
}

namespace {

// A cached property: the cached value, else the view server's answer.
template <class Ask>
tbs_status_t cached_prop(ws_handle h, ws_cached_prop* prop, const char* op, Ask ask, int* out) {
    // A known value needs no connection at all, which lets a handle made without one still answer.
    if (prop->known != 0) {
        *out = prop->value;
        return TBS_STATUS_OK;
    }
    tbs_status_t st = TBS_STATUS_OK;
    if (ws_ensure_view_handle(h, &st) != 0) return st;
    int value = 0;
    st = ask(h->vh, &value);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_OPERATION_FAILED, op,
                   tbs_strerror(st));
        return st;
    }
    // Marked known only after a successful answer; a failure is not remembered and the next call
    // asks again.
    prop->known = 1;
    prop->value = value;
    *out = value;
    return TBS_STATUS_OK;
}

// Adapts view_getprop, which fills an unsigned word, to the int that cached_prop stores. which is
// captured by value because the lambda outlives this call.
auto getprop(std::int32_t which) {
    return [which](view_handle vh, int* value) {
        std::uint32_t v = 0;
        const tbs_status_t st = view_getprop(vh, which, &v);
        *value = static_cast<int>(v);
        return st;
    };
}

}  // namespace

tbs_status_t ws_get_uses_slinks(ws_handle h, int* out) {
    ws_detail::trace_called(__func__);
    return cached_prop(h, &h->uses_slinks, "view_getprop(VIEW_PROP_WS_USES_SLINKS)",
                       getprop(VIEW_PROP_WS_USES_SLINKS), out);
}

tbs_status_t ws_get_hijacked_mode(ws_handle h, int* out) {
    ws_detail::trace_called(__func__);
    return cached_prop(h, &h->hijacked_mode, "view_getprop(VIEW_PROP_WS_HIJACKED_MODE)",
                       getprop(VIEW_PROP_WS_HIJACKED_MODE), out);
}

tbs_status_t ws_get_is_web_view(ws_handle h, int* out) {
    ws_detail::trace_called(__func__);
    return cached_prop(h, &h->web_view, "view_get_prop(VIEW_PROP_WEBVIEW)",
                       getprop(VIEW_PROP_WEBVIEW), out);
}

// Needs its own lambda, because view_get_text_mode fills an enum instead of a property word.
tbs_status_t ws_get_text_mode(ws_handle h, int* out) {
    ws_detail::trace_called(__func__);
    return cached_prop(
        h, &h->text_mode, "view_get_text_mode",
        [](view_handle vh, int* value) {
            tbs_text_mode_t mode{};
            const tbs_status_t st = view_get_text_mode(vh, &mode);
            *value = static_cast<int>(mode);
            return st;
        },
        out);
}

namespace {

// Layout of ".view.dat": one line, no newline,
//     "ws_oid:" <32 hex digits> " view_uuid:" <32 hex digits>
// both in the dense lower-case form.  Written under a temporary name in the
// root, made read-only, synced and renamed, so a crash leaves no half marker.
tbs_status_t write_marker(const std::string& root, const tbs_oid_t& oid,
                          const tbs_uuid_t& uuid) {
    const std::string marker = ws_detail::join(root, WS_INFO_NAME);
    // A read-only marker there already is another workspace's identity: it
    // is refused as opening it for writing would be, never renamed over.
    struct stat old {};
    // lstat does not follow a link, so a link in the marker's place is refused as not being a
    // regular file. The mode bits are tested besides access, because access lets the superuser
    // write to a 0444 file.
    if (::lstat(marker.c_str(), &old) == 0 &&
        (!S_ISREG(old.st_mode) || (old.st_mode & 0222) == 0 ||
         ::access(marker.c_str(), W_OK) != 0)) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_FILE,
                   marker.c_str(), errtext(EACCES));
        return tbs_errno2status(EACCES);
    }
    // The temporary file lies in the same directory, since rename replaces a name in one step only
    // within one file system.
    std::string tmp = marker + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        const int err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_OPEN_FILE,
                   marker.c_str(), errtext(err));
        return tbs_errno2status(err);
    }
    char oid_text[TBS_UUID_DSTR_SIZE];
    char uuid_text[TBS_UUID_DSTR_SIZE];
    // The line is 82 bytes long: 7 for "ws_oid:", 32 digits, 11 for " view_uuid:" and 32 digits.
    const std::string line = std::string("ws_oid:") + tbs_uuid_to_dstr(&oid, oid_text) +
                             " view_uuid:" + tbs_uuid_to_dstr(&uuid, uuid_text);
    int err = 0;
    // A short write counts as a failure too, and it need not set errno; EIO then keeps err from
    // staying 0.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        err = errno != 0 ? errno : EIO;
    // Read-only, as the copies of loaded files are.
    if (err == 0 && ::fchmod(fd, 0444) != 0) err = errno;
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (err != 0) {
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_WRITE_FILE,
                   marker.c_str(), errtext(err));
        ::close(fd);
        ::unlink(tmp.c_str());
        return tbs_errno2status(err);
    }
    // A failed close skips the rename, so the old marker, if there is one, stays in place.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), marker.c_str()) != 0) {
        err = errno;
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CLOSE_FILE,
                   marker.c_str(), errtext(err));
        ::unlink(tmp.c_str());
        return tbs_errno2status(err);
    }
    return TBS_STATUS_OK;
}

}  // namespace

// Makes the directory, writes the marker, opens the result as any caller would and registers it.
// made and wrote record what this call added, so a failure removes no more than that. out may be
// null.
tbs_status_t ws_create(const char* root, view_handle vh, int allow_existing, int /*unused*/,
                       ws_handle* out) {
    ws_detail::trace_called(__func__);
    if (out != nullptr) *out = nullptr;
    tbs_oid_t oid{};
    tbs_status_t st = tbs_uuid_gen(&oid);
    bool made = false;
    // A root whose marker pathname does not fit could never be opened (nor
    // removed again): refused before anything is made.
    if (st == TBS_STATUS_OK && too_long(ws_detail::join(root, WS_INFO_NAME)))
        st = TBS_ST_ENAMETOOLONG;
    if (st == TBS_STATUS_OK) {
        struct stat sb {};
        // lstat makes any existing name count, even a link that leads nowhere.
        if (::lstat(root, &sb) == 0) {
            if (allow_existing == 0) {
                st = TBS_ST_EEXIST;
                imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CREATE_DIR,
                           root, tbs_strerror(st));
            }
        } else if (::mkdir(root, 0777) != 0) {
            const int err = errno;
            st = tbs_errno2status(err);
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_CREATE_DIR, root,
                       errtext(err));
        } else {
            // Only a directory made by this call may be removed with its contents on failure.
            made = true;
        }
    }
    // Without a view only the directory is wanted: no marker is written, and *out stays null.
    if (st == TBS_STATUS_OK && vh == nullptr) return TBS_STATUS_OK;
    bool wrote = false;
    if (st == TBS_STATUS_OK) {
        st = write_marker(root, oid, view_get_uuid(vh));
        wrote = st == TBS_STATUS_OK;
    }
    // The new workspace must open: a caller is never given success without
    // its handle.
    ws_handle h = nullptr;
    if (st == TBS_STATUS_OK) st = ws_get_handle(root, 0, &h);
    if (st == TBS_STATUS_OK) {
        int web = 0;
        tbs_status_t rst = ws_get_is_web_view(h, &web);
        if (rst == TBS_STATUS_OK) rst = ws_register2(h->root, web);
        // The registry gets the absolute root found by the search and not the argument, which may
        // be relative. A failure here only warns, because the workspace itself is usable.
        if (rst != TBS_STATUS_OK) {
            imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_WS_REGISTER,
                       tbs_strerror(rst));
            imsg_print(IMSG_WARNING_NP, &_view_view_msg_table,
                       VIEW_MSG_WS_MAY_NOT_RECOGNIZE);
        }
        if (out != nullptr)
            *out = h;
        else
            ws_free_handle(&h);
        return TBS_STATUS_OK;
    }
    // A directory that was there before keeps its contents; only the marker written above is taken
    // away.
    if (made)
        fileutl_rm(root, FILEUTL_RECURSIVE | FILEUTL_QUIET);
    else if (wrote)
        ::unlink(ws_detail::join(root, WS_INFO_NAME).c_str());
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_CREATE, root);
    return st;
}

// The registry entry goes first, and a failure there only warns. If the directory then cannot be
// removed, the workspace may already be unregistered.
tbs_status_t ws_destroy(const char* root) {
    ws_detail::trace_called(__func__);
    const tbs_status_t ust = ws_unregister(root);
    if (ust != TBS_STATUS_OK)
        imsg_print(IMSG_WARNING, &_view_view_msg_table, VIEW_MSG_WS_UNREGISTER,
                   tbs_strerror(ust));
    if (fileutl_rm(root, FILEUTL_RECURSIVE) != 0) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_REMOVE_DIR);
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

// bits 0 clears every preference, whatever set says. Otherwise the bits are added or taken away:
// 0x5 with bits 0x4 and set 0 leaves 0x1.
void ws_set_load_preferences(ws_handle h, std::uint32_t bits, int set) {
    ws_detail::trace_called(__func__);
    if (bits == 0)
        h->load_prefs = 0;
    else if (set != 0)
        h->load_prefs |= bits;
    else
        h->load_prefs &= ~bits;
    if (ws_detail::traced(2) || (h->load_prefs & WS_PREF_DUMP_INFO) != 0) ws_print_prefs(h);
}

void ws_print_prefs(ws_handle h) {
    if (h->load_prefs == 0)
        imsg_print(IMSG_TRACE, "default ws preferences set.\n", -1);
    else
        imsg_print(IMSG_TRACE, "ws prefs: %s\n", -1, ws_prefs_to_str(h->load_prefs));
}

std::uint32_t ws_get_load_preferences(ws_handle h) {
    ws_detail::trace_called(__func__);
    return h->load_prefs;
}

// Returns the observer it replaces, so that a caller can put it back. The pointer must be null or
// lead to a ws_load_observer, since the load session casts it to that.
void* ws_set_load_observer(ws_handle h, void* observer) {
    ws_detail::trace_called(__func__);
    void* prev = h->load_observer;
    h->load_observer = observer;
    return prev;
}

// Null or "" clears the name, and a session then keeps no log. A name that is too long is refused
// and the old one stays.
tbs_status_t ws_set_load_logfile(ws_handle h, const char* path) {
    ws_detail::trace_called(__func__);
    if (!fits(path != nullptr ? path : "", sizeof h->log_pname, h->log_pname)) {
        ws_detail::buffer_too_small(__LINE__);
        return TBS_ST_ENAMETOOLONG;
    }
    return TBS_STATUS_OK;
}

void ws_set_probe_hook_for_test(void (*hook)(const char*)) {
    probe_hook = hook;
}

void ws_set_clock_for_test(std::int64_t (*now)()) {
    clock_hook = now;
}

// The two test hooks stay as set. The lifetime is read from the environment again at the next
// search.
void ws_reset_caches_for_test() {
    root_cache = root_cache_t{};
    ident_cache = ident_cache_t{};
    ws_detail::rgy_reset_for_test();
}

// The per-user registry of snapshot views: "$HOME/.tovin_svreg".
//
// Layout: text lines, each
//     <view uuid, dotted form> " " <workspace root pathname> "\n"
// the pathname running to the end of the line (blanks included).  A reader
// also takes the dense 32-digit form of the uuid; lines that begin with no
// uuid, or have no blank, are skipped (and dropped at the next rewrite).
//
// Every change holds an exclusive flock on the file from its load to its
// store.  A full rewrite writes a temporary copy beside the file, syncs it
// and renames it over the file; an append writes the one new line at the
// end and syncs.  A process that waited for the lock on a file another one
// has since replaced sees the new inode and takes the lock again on it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brenx/rgy_cursor.h"
#include "ks/hostutl_where.h"
#include "ks/imsg.h"
#include "ks/sysutl_user.h"
#include "tbs/status.h"
#include "view/view_msgs.h"
#include "view/view_ws.h"
#include "ws_internal.h"

using ws_detail::fits;

namespace {

// Empty means not worked out yet. Once set, a later change of HOME has no effect until
// rgy_reset_for_test clears it.
std::string rgy_path;  // worked out once per process

struct entry_t {
    tbs_uuid_t uuid{};
    std::string root;
    // Cleared by ws_unregister to mark the entry for removal; rgy_store_full leaves such entries
    // out of the new file.
    bool has_root = true;
};

// The registry as loaded: its entries and, while a change runs, the locked
// descriptor of the file.
struct rgy_t {
    std::vector<entry_t> entries;
    // Stays -1 for a plain read. A locked load leaves the descriptor here, so the lock lasts as
    // long as this object.
    int fd = -1;
    rgy_t() { entries.reserve(WS_RGY_INITIAL_ENTRIES); }
    // Copying is barred because two copies would close the same descriptor number.
    rgy_t(const rgy_t&) = delete;
    rgy_t& operator=(const rgy_t&) = delete;
    ~rgy_t() {
        if (fd >= 0) ::close(fd);  // drops the lock
    }
};

tbs_status_t locate_file() {
    if (!rgy_path.empty()) return TBS_STATUS_OK;
    std::string home;
    const char* env = std::getenv("HOME");
    // A HOME too long for a pathname buffer is ignored, and the login name's home folder is used
    // instead.
    if (env != nullptr && std::strlen(env) < WS_PNAME_SIZE) {
        home = env;
    } else {
        char buf[WS_PNAME_SIZE];
        const char* login = sysutl_myloginname();
        if (login == nullptr || sysutl_get_homedir(login, sizeof buf, buf) == 0) {
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_NO_HOME);
            return TBS_ST_ERROR;
        }
        home = buf;
    }
    // Set only on success, so after a failure the next call tries again.
    rgy_path = home + "/" + WS_RGY_LEAF;
    return TBS_STATUS_OK;
}

// One line: the uuid word (dotted or dense) before the first blank.
bool parse_line(const std::string& line, entry_t* e) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) return false;
    // The sizes include the terminating null, so size minus one is the length of the text. For the
    // dense form the first blank must stand at index 32.
    if (blank != TBS_UUID_STR_SIZE - 1 && blank != TBS_UUID_DSTR_SIZE - 1) return false;
    if (tbs_str_to_uuid(line.substr(0, blank).c_str(), &e->uuid) != TBS_STATUS_OK) return false;
    // Cuts only at the first blank: a root of "/home/a b" comes back whole. A line that ends at
    // the blank gives an empty root, which covers never matches.
    e->root = line.substr(blank + 1);
    return true;
}

// Reads to the end of the file before splitting, so a line that straddles two reads of 8192 bytes
// is not torn.
tbs_status_t parse_fd(int fd, rgy_t* r) {
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return TBS_ST_ERROR;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without its newline is still parsed.
        if (end == std::string::npos) end = text.size();
        // A fresh entry for each line, because parse_line may fail after it has begun to fill one.
        entry_t e;
        if (parse_line(text.substr(pos, end - pos), &e)) r->entries.push_back(std::move(e));
        pos = end + 1;
    }
    return TBS_STATUS_OK;
}

// Takes the error number as an argument, as errno may have changed by the time of the call.
tbs_status_t open_failed(int err) {
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_RGY_OPEN, ws_detail::errtext(err));
    return TBS_ST_ERROR;
}

// Loads the registry.  With lock, the file is opened for the change that
// follows (created when create is set) and held under an exclusive flock.
tbs_status_t rgy_load(rgy_t* r, bool lock, bool create) {
    tbs_status_t st = locate_file();
    if (st != TBS_STATUS_OK) return st;
    r->entries.clear();
    for (;;) {
        // O_NOFOLLOW makes the open fail if the file itself is a symbolic link. O_CLOEXEC keeps
        // the descriptor out of programs this process starts; an inherited one would hold the
        // flock after this process had let go.
        const int flags = (lock ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW |
                          (lock && create ? O_CREAT : 0);
        const int fd = ::open(rgy_path.c_str(), flags, 0644);
        // A missing file is not an error for a reader or for ws_unregister: the list is empty, fd
        // stays -1 and there is nothing to store.
        if (fd < 0) {
            // Missing, the registry is empty; a file that cannot be made
            // (no home folder) fails the change with that reason.
            if (errno == ENOENT) return lock && create ? TBS_ST_ENOENT : TBS_STATUS_OK;
            return open_failed(errno);
        }
        if (lock) {
            while (::flock(fd, LOCK_EX) != 0) {
                if (errno == EINTR) continue;
                // Saved first, because close may overwrite errno.
                const int err = errno;
                ::close(fd);
                return open_failed(err);
            }
            // Replaced while we waited: lock the file that stands there now.
            struct stat held {}, now {};
            // Example: we wait on inode 10 while the holder renames inode 11 over the name. Our
            // lock on 10 then guards a file that has lost its name, and a change written there
            // would be lost. Device and inode are compared, and on a mismatch, or if the name is
            // gone, the file is opened afresh.
            if (::fstat(fd, &held) != 0 || ::stat(rgy_path.c_str(), &now) != 0 ||
                held.st_ino != now.st_ino || held.st_dev != now.st_dev) {
                ::close(fd);
                continue;
            }
        }
        // In a locked load the descriptor is kept even if parsing fails; the destructor of rgy_t
        // closes it.
        st = parse_fd(fd, r);
        if (lock)
            r->fd = fd;
        else
            ::close(fd);
        return st;
    }
}

// Writes the dotted form, so an entry read in the dense form becomes dotted at the next full
// rewrite.
std::string line_of(const entry_t& e) {
    char text[TBS_UUID_STR_SIZE];
    return std::string(tbs_uuid_to_str(&e.uuid, text)) + " " + e.root + "\n";
}

tbs_status_t write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // write may take less than it was given; done marks where the next round goes on.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tbs_errno2status(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return TBS_STATUS_OK;
}

// The full rewrite, through a synced temporary copy renamed over the file.
tbs_status_t rgy_store_full(rgy_t* r) {
    std::string data;
    for (const entry_t& e : r->entries)
        if (e.has_root) data += line_of(e);
    // The temporary copy lies in the same folder, since rename cannot replace a file across file
    // systems. mkostemp fills in the six X's in place, so afterwards tmp holds the real name.
    std::string tmp = rgy_path + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return tbs_errno2status(errno);
    struct stat sb {};
    mode_t mode = 0644;
    // mkostemp creates the file readable by its owner alone. The permission bits of the file being
    // replaced are carried over, with 0644 when they cannot be read.
    if (r->fd >= 0 && ::fstat(r->fd, &sb) == 0) mode = sb.st_mode & 07777;
    tbs_status_t st = write_all(fd, data);
    if (st == TBS_STATUS_OK && ::fchmod(fd, mode) != 0) st = tbs_errno2status(errno);
    // Synced before the rename, so that the registry's name does not come to stand for data that
    // has not reached the disk.
    if (st == TBS_STATUS_OK && ::fsync(fd) != 0) st = tbs_errno2status(errno);
    // The descriptor is closed whatever happened before, but an earlier error is the one reported.
    if (::close(fd) != 0 && st == TBS_STATUS_OK) st = tbs_errno2status(errno);
    if (st == TBS_STATUS_OK && ::rename(tmp.c_str(), rgy_path.c_str()) != 0)
        st = tbs_errno2status(errno);
    // After a failure the old registry still stands under its name, and only the temporary copy is
    // removed.
    if (st != TBS_STATUS_OK) ::unlink(tmp.c_str());
    // Emptied on success and failure alike: the object is used up after a store and must be loaded
    // again.
    r->entries.clear();
    return st;
}

// The append of the last entry to the locked file.  A last line without its
// newline (a write cut short) gets one first, so the new line stands alone.
tbs_status_t rgy_store_append(rgy_t* r) {
    if (r->entries.empty() || !r->entries.back().has_root) return TBS_STATUS_OK;
    std::string data = line_of(r->entries.back());
    // Besides giving the length, this moves the file offset to the end, which write_all depends on
    // because the file is not opened with O_APPEND.
    const off_t end = ::lseek(r->fd, 0, SEEK_END);
    if (end < 0) return tbs_errno2status(errno);
    if (end > 0) {
        char last = '\n';
        // pread leaves that offset alone. If the read fails, last keeps its newline and nothing is
        // inserted.
        if (::pread(r->fd, &last, 1, end - 1) == 1 && last != '\n') data.insert(0, "\n");
    }
    tbs_status_t st = write_all(r->fd, data);
    // Runs even after a failed write, whose error is kept.
    if (::fsync(r->fd) != 0 && st == TBS_STATUS_OK) st = tbs_errno2status(errno);
    r->entries.clear();
    return st;
}

// The host-side form of a pathname, or the pathname itself when the
// locator cannot place it.
std::string host_form(const char* path) {
    char host[WS_PNAME_SIZE];
    char host_path[WS_PNAME_SIZE];
    char global[WS_PNAME_SIZE];
    // The locator fills three buffers, but only the host-side pathname is used. An empty one
    // counts as a failure to place the path.
    if (fileutl_path_locate(path, host, sizeof host, host_path, sizeof host_path, global,
                            sizeof global) < 0 ||
        host_path[0] == '\0')
        return path;
    return host_path;
}

// "/a/b//" becomes "/a/b", while "/" stays as it is because the last character is never taken off.
std::string strip_slashes(const char* path) {
    std::string s = path;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool covers(const std::string& root, const std::string& path) {
    if (root.empty() || path.compare(0, root.size(), root) != 0) return false;
    // A common prefix is not enough: root "/a/ws" covers "/a/ws" and "/a/ws/x" but not "/a/ws2",
    // where the next character is '2'. A root that itself ends in a slash, such as "/", needs no
    // further test.
    return path.size() == root.size() || path[root.size()] == '/' || root.back() == '/';
}

}  // namespace

namespace ws_detail {

void rgy_reset_for_test() {
    rgy_path.clear();
}

}  // namespace ws_detail

// Registers one workspace known by two spellings of its root. The lock taken by rgy_load is held
// until r goes out of scope, so the search for an existing entry and the store form one change.
tbs_status_t ws_rgy_create_value(const char* first, const char* second) {
    ws_detail::trace_called(__func__);
    rgy_t r;
    tbs_status_t st = rgy_load(&r, true, true);
    if (st != TBS_STATUS_OK) return st;
    entry_t* match = nullptr;
    for (entry_t& e : r.entries)
        if (e.root == first || e.root == second) {
            // The pointer stays good because the list is not changed until the store.
            match = &e;
            break;
        }
    ws_handle h = nullptr;
    const char* opened = first;
    // The first spelling is tried before the second. If neither opens, the caller gets the error
    // of the first.
    const tbs_status_t first_st = ws_get_handle(first, 1, &h);
    if (first_st != TBS_STATUS_OK) {
        opened = second;
        if (ws_get_handle(second, 1, &h) != TBS_STATUS_OK) h = nullptr;
    }
    // The root is already registered, so its uuid is refreshed in place instead of adding a second
    // line. If no handle could be opened the entry keeps its old uuid, and the failure is returned
    // although the file was rewritten.
    if (match != nullptr) {
        // Noted before the handle is freed, as it decides the return value below.
        const bool any = h != nullptr;
        if (any) match->uuid = h->view_uuid;
        ws_free_handle(&h);
        st = rgy_store_full(&r);
        return any ? st : first_st;
    }
    if (h == nullptr) return first_st;
    entry_t e;
    e.uuid = h->view_uuid;
    // Stores the spelling that did open, not necessarily the first.
    e.root = opened;
    ws_free_handle(&h);
    // Must be the last entry, since rgy_store_append writes only that one.
    r.entries.push_back(std::move(e));
    return rgy_store_append(&r);
}

tbs_status_t ws_register_int(const char* first, const char* path) {
    ws_detail::trace_called(__func__);
    const std::string second = strip_slashes(path);
    // The size includes the terminating null, so the longest pathname accepted is WS_PNAME_SIZE -
    // 1 characters.
    if (std::strlen(first) >= WS_PNAME_SIZE || second.size() >= WS_PNAME_SIZE)
        return TBS_ST_EINVAL;
    return ws_rgy_create_value(first, second.c_str());
}

tbs_status_t ws_register(const char* root) {
    ws_detail::trace_called(__func__);
    if (std::strlen(root) >= WS_PNAME_SIZE) return TBS_ST_EINVAL;
    const std::string first = host_form(root);
    if (first.size() >= WS_PNAME_SIZE) return TBS_ST_EINVAL;
    // The host-side form goes first and is thus the one preferred for the entry; the pathname as
    // given is the second choice.
    return ws_register_int(first.c_str(), root);
}

tbs_status_t ws_register2(const char* root, int skip) {
    ws_detail::trace_called(__func__);
    // With skip set, the call succeeds without touching the registry.
    return skip != 0 ? TBS_STATUS_OK : ws_register(root);
}

tbs_status_t ws_register_ngpath(const char* path, int kind) {
    ws_detail::trace_called(__func__);
    // Kind 1 registers the pathname as given, apart from trailing slashes, without asking the
    // locator for a host-side form. Other kinds take the usual way.
    if (kind != 1) return ws_register(path);
    if (std::strlen(path) >= WS_PNAME_SIZE) return TBS_ST_EINVAL;
    const std::string both = strip_slashes(path);
    return ws_rgy_create_value(both.c_str(), both.c_str());
}

tbs_status_t ws_unregister(const char* path) {
    ws_detail::trace_called(__func__);
    if (std::strlen(path) >= WS_PNAME_SIZE) return TBS_ST_EINVAL;
    const std::string host = host_form(path);
    if (host.size() >= WS_PNAME_SIZE) return TBS_ST_EINVAL;
    rgy_t r;
    // Locked but not created: removing a root from a registry that does not exist succeeds and
    // leaves no file behind.
    tbs_status_t st = rgy_load(&r, true, false);
    if (st != TBS_STATUS_OK) return st;
    bool gone = false;
    // Goes on after a match, so duplicate lines for the same root are removed together.
    for (entry_t& e : r.entries)
        if (e.root == host || e.root == path) {
            e.has_root = false;
            gone = true;
        }
    // The file is rewritten only if an entry was marked.
    return gone ? rgy_store_full(&r) : TBS_STATUS_OK;
}

// Answers from the registry alone and does not look at the workspace itself, so an entry can
// outlive its view. ws_is_in_ws adds that check in mode 2.
tbs_status_t ws_quick_check(const char* path, int* found, std::size_t size, char* root) {
    ws_detail::trace_called(__func__);
    *found = 0;
    rgy_t r;
    // No lock is needed to read: a full rewrite replaces the file by a rename, so an open
    // descriptor goes on reading the old contents.
    const tbs_status_t st = rgy_load(&r, false, false);
    if (st != TBS_STATUS_OK) return st;
    const std::string host = host_form(path);
    // The first covering line in file order wins. With "/a" listed before "/a/b", the path
    // "/a/b/c" yields "/a".
    for (const entry_t& e : r.entries)
        if (covers(e.root, path) || covers(e.root, host)) {
            *found = 1;
            if (root != nullptr && !fits(e.root, size, root)) return TBS_ST_ENAMETOOLONG;
            return TBS_STATUS_OK;
        }
    // With no match, root receives the host-side form, but only where it differs from path.
    // Otherwise it is left untouched, so the caller should set it beforehand.
    if (root != nullptr && host != path && !fits(host, size, root)) return TBS_ST_ENAMETOOLONG;
    return TBS_STATUS_OK;
}

// The test is whether the marker file can be reached by stat. Any failure of stat, a refused
// access included, gives 0 with an OK status.
tbs_status_t ws_is_ws_root(const char* dir, int* flag) {
    ws_detail::trace_called(__func__);
    *flag = 0;
    const std::string marker = ws_detail::join(dir, WS_INFO_NAME);
    if (marker.size() >= WS_PNAME_SIZE) {
        ws_detail::buffer_too_small(__LINE__);
        return TBS_ST_ENAMETOOLONG;
    }
    struct stat sb {};
    *flag = ::stat(marker.c_str(), &sb) == 0 ? 1 : 0;
    return TBS_STATUS_OK;
}

// Mode 1 takes the registry's word, mode 2 also checks that the registered root still has its
// marker, and mode 3 skips the registry and relies on opening a handle.
tbs_status_t ws_is_in_ws(const char* path, int mode, int* in_ws, ws_handle* h, std::size_t size,
                         char* root) {
    ws_detail::trace_called(__func__);
    *in_ws = 0;
    if (h != nullptr) *h = nullptr;
    // Comes before the check of mode, so with workspaces disabled even a mode out of range returns
    // OK and "not in a workspace".
    if (ws_workspaces_enabled() == 0) return TBS_STATUS_OK;
    if (mode < 1 || mode > 3) return TBS_ST_EINVAL;
    if (mode != 3) {
        char found_root[WS_PNAME_SIZE];
        // ws_quick_check may leave the buffer untouched, so it must start as an empty string.
        found_root[0] = '\0';
        int found = 0;
        tbs_status_t st = ws_quick_check(path, &found, sizeof found_root, found_root);
        if (st != TBS_STATUS_OK) return st;
        *in_ws = found;
        // Not registered: the root is searched for on disk, and 0 from the search means there is
        // none.
        if (found == 0) {
            const std::string host = host_form(path);
            if (ws_find_ws_root(host.c_str(), found_root, sizeof found_root, nullptr) == 0)
                return TBS_STATUS_OK;
            *in_ws = 1;
            // Remembers the root so that the next call finds it in the registry. The status is not
            // used, since a failed registration does not change the answer.
            ws_register_int(found_root, found_root);
        } else if (mode == 2) {
            int is_root = 0;
            if (ws_is_ws_root(found_root, &is_root) != TBS_STATUS_OK || is_root == 0) {
                *in_ws = 0;
                return TBS_STATUS_OK;
            }
        }
        if (root != nullptr && !fits(found_root, size, root)) return TBS_ST_ENAMETOOLONG;
        // Without a request for a handle the answer stands as it is and nothing is opened.
        if (h == nullptr) return TBS_STATUS_OK;
    }
    ws_handle opened = nullptr;
    // The handle has the last word: if it cannot be opened, in_ws goes back to 0 even after a
    // match in the registry, and the status stays OK.
    if (ws_get_handle(path, 0, &opened) != TBS_STATUS_OK) {
        *in_ws = 0;
        return TBS_STATUS_OK;
    }
    *in_ws = 1;
    // Mode 3 has no root from the registry, so it takes the one in the handle, which must be freed
    // before the error return.
    if (mode == 3 && root != nullptr && !fits(opened->root, size, root)) {
        ws_free_handle(&opened);
        return TBS_ST_ENAMETOOLONG;
    }
    if (h != nullptr)
        *h = opened;
    else
        ws_free_handle(&opened);
    return TBS_STATUS_OK;
}

namespace {

// The view tag of a view uuid from the registry service.
bool view_tag_of(const tbs_uuid_t& uuid, std::size_t size, char* tag) {
    char buf[WS_VIEW_TAG_SIZE];
    int multiple = 0;
    if (rgy_getstring_by_uuid(1, nullptr, nullptr, 14, &uuid, 10, sizeof buf, buf, &multiple) !=
        TBS_STATUS_OK)
        return false;
    return fits(buf, size, tag);
}

}  // namespace

// Returns 1 or 0, not a status: an unreadable registry, an unknown uuid, a short buffer and a
// missing tag all give 0. Use root and tag only after a 1.
int ws_get_view_by_uuid(const tbs_uuid_t* uuid, std::size_t size, char* root,
                        std::size_t tag_size, char* tag) {
    ws_detail::trace_called(__func__);
    rgy_t r;
    if (rgy_load(&r, false, false) != TBS_STATUS_OK) return 0;
    for (const entry_t& e : r.entries) {
        // Only the first entry with this uuid is considered; if its root or tag cannot be
        // delivered, later ones are not tried.
        if (!tbs_uuid_eq(&e.uuid, uuid)) continue;
        if (!fits(e.root, size, root)) return 0;
        if (tag != nullptr && !view_tag_of(e.uuid, tag_size, tag)) return 0;
        return 1;
    }
    return 0;
}

tbs_status_t ws_get_registered_list(ws_registered_list_t* out) {
    ws_detail::trace_called(__func__);
    *out = ws_registered_list_t{};
    rgy_t r;
    const tbs_status_t st = rgy_load(&r, false, false);
    if (st != TBS_STATUS_OK) return st;
    const int n = static_cast<int>(r.entries.size());
    // One element more than needed: calloc of zero elements may return null, which would look like
    // lack of memory for an empty registry.
    out->tags = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
    out->uuids = static_cast<tbs_uuid_t*>(std::calloc(n + 1, sizeof(tbs_uuid_t)));
    out->roots = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
    if (out->tags == nullptr || out->uuids == nullptr || out->roots == nullptr) {
        // count is still 0 here, so the cleanup frees just those arrays that were allocated.
        ws_free_registered_list(out);
        return TBS_ST_ENOMEM;
    }
    for (int i = 0; i < n; ++i) {
        const entry_t& e = r.entries[i];
        out->roots[i] = ::strdup(e.root.c_str());
        if (out->roots[i] == nullptr) {
            out->count = i;
            ws_free_registered_list(out);
            return TBS_ST_ENOMEM;
        }
        // Raised as soon as the root is stored, so that ws_free_registered_list covers this entry
        // from now on.
        out->count = i + 1;
        int is_root = 0;
        ws_handle h = nullptr;
        char tag[WS_VIEW_TAG_SIZE];
        // Entries whose view has gone stay in the list with a null tag and a zero uuid, so callers
        // must test the tag. For the others the uuid comes from the opened view, not from the
        // registry line.
        if (ws_is_ws_root(e.root.c_str(), &is_root) == TBS_STATUS_OK && is_root != 0 &&
            ws_get_handle(e.root.c_str(), 1, &h) == TBS_STATUS_OK &&
            view_tag_of(h->view_uuid, sizeof tag, tag)) {
            out->uuids[i] = h->view_uuid;
            out->tags[i] = ::strdup(tag);
        }
        ws_free_handle(&h);
    }
    return TBS_STATUS_OK;
}

// Also serves for a half-built list, hence the null tests. The list is zeroed at the end, so a
// second call on it does no harm.
void ws_free_registered_list(ws_registered_list_t* list) {
    ws_detail::trace_called(__func__);
    for (int i = 0; i < list->count; ++i) {
        if (list->tags != nullptr) std::free(list->tags[i]);
        if (list->roots != nullptr) std::free(list->roots[i]);
    }
    std::free(list->tags);
    std::free(list->uuids);
    std::free(list->roots);
    *list = ws_registered_list_t{};
}

// Returns the same host-side pathname that host_form uses, but a failed lookup is an error here
// and does not fall back to the input.
tbs_status_t ws_make_canonical(const char* path, std::size_t size, char* out) {
    ws_detail::trace_called(__func__);
    char host[WS_PNAME_SIZE];
    char global[WS_PNAME_SIZE];
    if (fileutl_path_locate(path, host, sizeof host, out, size, global, sizeof global) < 0)
        return TBS_ST_ERROR;
    return TBS_STATUS_OK;
}

// Pathnames in views resolved without the versioning file system: the walk
// through the view server's lookups, symbolic links, the crossings between
// repositories, the saved-workspace list and the lookup in snapshot views.
//
// Nothing the view server answers reaches the file system here: the walk
// only asks the server, and the snapshot lookup reads the status of the
// caller's own pathname beneath the workspace root (RESOLVE_BENEATH, or
// RESOLVE_IN_ROOT for a link whose absolute target names a place in the
// workspace), so no answer and no planted link leads outside the root.
#include "view/view_teskless.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "ks/fileutl.h"
#include "ks/pfm.h"
#include "ks/imsg.h"
#include "ks/trace.h"
#include "qib/nsdir.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "tbs/status.h"
#include "tbs/teskm.h"
#include "view/view_cache.h"
#include "view/view_ns_ops.h"
#include "view/view_ops.h"
#include "view/ws_xfer.h"
#include "ws_internal.h"

const tbs_oid_t WS_OID_WS_PVT = {{0x86, 0x12, 0xbf, 0xd0}, {0x42, 0x3d}, {0x11, 0xd0}, 0xb7, 0x5e,
                                 {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};

namespace {

constexpr const char* kTrace = "teskless";

bool tracing(int level) {
    return imsg_get_desired_verbosity() >= level && imsg_should_trace(kTrace, level) != 0;
}
#define TESKLESS_TRACE(level, ...) \
    do {                                                   \
        if (tracing(level)) imsg_print(IMSG_TRACE, __VA_ARGS__); \
    } while (0)

// The element a hidden name stands for: only an element (meta-type 5) or
// a directory element (2) is told to the caller.
tbs_status_t hidden_name_oid(const tbs_uuid_t* replica, const tbs_oid_t* dir_oid,
                             const char* name, tbs_oid_t* oid) {
    qibinfo* q = nullptr;
    tbs_status_t st = ws_get_qib(replica, 1, &q);
    tbs_dbid_t dir = 0, obj = 0;
    qib_mtype_t mtype = 0;
    if (st == TBS_STATUS_OK) st = qib_obj_oid_to_dbid(q, dir_oid, &dir);
    if (st == TBS_STATUS_OK) st = nsdir_lookup_obj(q, dir, name, &obj);
    if (st == TBS_STATUS_OK) st = qib_obj_get_mtype(q, obj, &mtype);
    if (st == TBS_STATUS_OK && mtype != 5 && mtype != 2) st = TBS_ST_NOT_FOUND;
    if (st == TBS_STATUS_OK) st = qib_obj_get_oid(q, obj, oid);
    return st;
}

view_teskless_prefix_fn prefix_of = qib_utl_lookup_qib_prefix;
view_teskless_hidden_fn hidden_of = hidden_name_oid;
view_teskless_readlink_fn readlink_seam = nullptr;
view_teskless_root_fn root_seam = nullptr;
view_teskless_tag_fn tag_seam = nullptr;
view_teskless_getattr_fn getattr_seam = nullptr;

// The saved-workspace list.
struct saved_t {
    tbs_uuid_t view_uuid;
    tbs_oid_t ws_oid;
    std::string root;
};
std::vector<saved_t> ws_views;

struct held {
    held() { pfm_inhibit(); }
    ~held() { pfm_enable(); }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
};

bool same_fh(const view_fhandle_t& a, const view_fhandle_t& b) {
    return std::memcmp(&a.uuid, &b.uuid, sizeof a.uuid) == 0 &&
           std::memcmp(a.words, b.words, sizeof a.words) == 0;
}

}  // namespace

bool ws_detail::path_parts(const std::string& path, std::vector<std::string>* out) {
    out->clear();
    bool inside = true;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (out->empty())
                inside = false;
            else
                out->pop_back();
            continue;
        }
        out->push_back(part);
    }
    return inside;
}

tbs_status_t ws_detail::readlink_in_view(view_handle h, const view_fhandle_t* fh,
                                         std::uint32_t size, char* buf) {
    std::uint32_t word = 0;
    return readlink_seam != nullptr ? readlink_seam(h, fh, size, buf, &word)
                                    : view_readlink(h, fh, size, buf, &word);
}

namespace {

tbs_status_t getattr_of(view_handle h, const view_fhandle_t* fh, view_vstat_t* vs) {
    if (getattr_seam != nullptr) return getattr_seam(h, fh, vs);
    view_fhandle_t out{};
    view_name_state_t state = 0;
    bool_t flag = FALSE;
    return view_getattr(h, fh, &out, vs, &state, &flag, nullptr, nullptr);
}

// The pathname with "." and ".." taken away, absolute ("/" for the top).
std::string normalize(const std::string& path) {
    std::vector<std::string> parts;
    ws_detail::path_parts(path, &parts);
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// One directory on the walk: its handle and view stat.
struct dir_t {
    view_fhandle_t fh;
    view_vstat_t vstat;
    bool known;  // the stat was answered (not so for the caller's start)
    std::string name;  // its name in its parent on the walk
};

// The state of one walk across repositories.
struct walk_t {
    view_handle h;
    int follow;
    const view_lookup_out_t* out;
    bool want_ext;           // the extended outputs are asked
    int components = 0;      // walked so far, link expansions included
    bool followed = false;   // the last component was a link followed
    // The repository walked now.
    tbs_uuid_t replica{};
    view_fhandle_t root{};
    std::vector<dir_t> dirs;  // from the starting directory to the current one
    // The end of the walk.
    view_fhandle_t fh{};
    view_vstat_t vstat{};
    view_name_state_t state = 0;
    tbs_oid_t oid{};
    std::string name;
    std::string remainder;   // a crossing: the pathname to walk on, absolute
    std::string leaf;        // the last name walked when it is no directory
    // The pathname walked, from the repository root (or the start).
    std::string walked() const {
        std::string p;
        for (std::size_t i = 1; i < dirs.size(); ++i) p += (p.empty() ? "" : "/") + dirs[i].name;
        if (!leaf.empty()) p += (p.empty() ? "" : "/") + leaf;
        return p;
    }
};

constexpr tbs_status_t kCross = -1;
constexpr std::uint32_t TBS_FSTAT_KIND_DIR = 2;  // the walk left the repository at its root

// The crossing at the root of the repository walked: the rest of the
// pathname made absolute against the directory that holds the
// repository's mount pathname.
tbs_status_t cross(walk_t* w, const std::string& rest) {
    char tag[VIEW_LOOKUP_PNAME_SIZE];
    const tbs_status_t st = view_qib_tag_of_replica(&w->replica, sizeof tag, tag);
    if (st != TBS_STATUS_OK) return st;
    std::string parent = normalize(tag);
    const std::size_t slash = parent.find_last_of('/');
    parent = slash == 0 ? "/" : parent.substr(0, slash);
    const std::string whole = normalize(parent + "/" + rest);
    if (whole.size() >= VIEW_LOOKUP_PNAME_SIZE) {
        ws_detail::buffer_too_small(__LINE__);
        return TBS_ST_ENAMETOOLONG;
    }
    w->remainder = whole;
    TESKLESS_TRACE(2, "crossing from \"%s\" to \"%s\"\n", -1, tag, whole.c_str());
    return kCross;
}

// The name looked up in the directory at the top of the walk.
tbs_status_t lookup_one(walk_t* w, const std::string& comp, std::int32_t kind, bool ext,
                        view_fhandle_t* fh, view_vstat_t* vs) {
    dir_t& dir = w->dirs.back();
    *vs = view_vstat_t{};
    tbs_status_t st = TBS_STATUS_OK;
    std::uint32_t word = 0;
    if (ext) {
        std::vector<char> name(w->out->name_size != 0 ? w->out->name_size : 1, '\0');
        view_name_state_t state = 0;
        std::uint32_t extra = 0;
        tbs_oid_t oid{};
        st = view_clnt_cache_name_lookup_ext(w->h, &dir.fh, comp.c_str(), fh, vs, &state, &extra,
                                             &oid, w->out->name_size, name.data());
        word = state;
        // A failure's name state goes out too ("no permission" is told so).
        w->state = state;
        if (st == TBS_STATUS_OK) {
            w->oid = oid;
            name.back() = '\0';
            w->name = name.data();
            // The server's spelling of the name is a leaf of the directory
            // asked: never a pathname, nor a step up or in place unless
            // that was what was asked.
            if (w->name.find('/') != std::string::npos ||
                ((w->name == "." || w->name == "..") && w->name != comp)) {
                imsg_print(IMSG_ERROR, "Refusing the name \"%s\" from the view server.\n", -1,
                           w->name.c_str());
                w->name.clear();
                st = TBS_ST_EINVAL;
            }
        }
    } else {
        std::uint32_t ulong = 0;
        bool_t flag = FALSE;
        tbs_timeval_t time{};
        st = view_clnt_cache_name_lookup(w->h, &dir.fh, comp.c_str(), kind, nullptr, fh, vs,
                                         &word, &ulong, &flag, &time);
    }
    TESKLESS_TRACE(3, "lookup \"%s\": %d\n", -1, comp.c_str(), st);
    if (st == TBS_ST_ENOENT) {
        *vs = view_vstat_t{};
        // The repository has the name although the view does not select
        // it: the caller learns the element.
        if ((word & VIEW_NAME_NOT_SELECTED) != 0) {
            // The caller's starting directory comes without its stat: the
            // repository is asked by the directory version's oid.
            if (!dir.known && getattr_of(w->h, &dir.fh, &dir.vstat) == TBS_STATUS_OK)
                dir.known = true;
            tbs_oid_t oid{};
            if (hidden_of(&w->replica, &dir.vstat.oid, comp.c_str(), &oid) ==
                TBS_STATUS_OK)
                vs->oid = oid;
        }
    }
    return st;
}

// The walk within the repository at w->root from the directory at the top
// of w->dirs: 0 with the object in w, kCross with w->remainder, or a
// failure (1052 with w->vstat holding what the repository knows).
tbs_status_t walk_one_qib(walk_t* w, const std::string& pname) {
    std::string rest = pname;
    const std::string vx = tbs_get_vxsuffix(1);
    bool vx_seen = false;
    for (;;) {
        const std::size_t begin = rest.find_first_not_of('/');
        if (begin == std::string::npos) break;
        std::size_t end = rest.find('/', begin);
        if (end == std::string::npos) end = rest.size();
        std::string comp = rest.substr(begin, end - begin);
        rest.erase(0, end);
        const bool last = rest.find_first_not_of('/') == std::string::npos;
        if (++w->components > VIEW_LOOKUP_MAX_COMPONENTS) return TBS_ST_ELOOP;
        if (comp.size() >= static_cast<std::size_t>(VIEW_NAME_SIZE)) return TBS_ST_ENAMETOOLONG;
        bool vx_this = false;
        if (!vx.empty() && comp.size() > vx.size() &&
            comp.compare(comp.size() - vx.size(), vx.size(), vx) == 0) {
            comp.erase(comp.size() - vx.size());
            vx_this = true;
        }
        if (comp == ".") continue;
        if (comp == "..") {
            // At the root first: the root may have been reached by a ".."
            // the server answered, above the caller's start.
            if (same_fh(w->dirs.back().fh, w->root)) return cross(w, rest);
            if (w->dirs.size() > 1) {
                w->dirs.pop_back();
                continue;
            }
        }
        std::int32_t kind = 0;
        if (vx_this) {
            vx_seen = true;
            kind = 1;
        }
        view_fhandle_t fh{};
        view_vstat_t vs{};
        const bool ext = last && w->want_ext && !vx_seen;
        if (vx_seen && !ext) {
            w->state = 0;
            w->oid = tbs_oid_t{};
            w->name.clear();
        }
        const tbs_status_t st = lookup_one(w, comp, kind, ext, &fh, &vs);
        if (st != TBS_STATUS_OK) {
            w->vstat = vs;
            return st;
        }
        if (vs.kind == VIEW_KIND_SLINK && (!last || w->follow != 0)) {
            char target[VIEW_LOOKUP_PNAME_SIZE];
            const tbs_status_t rst = ws_detail::readlink_in_view(w->h, &fh, sizeof target, target);
            if (rst != TBS_STATUS_OK) return rst;
            target[sizeof target - 1] = '\0';
            TESKLESS_TRACE(3, "link \"%s\" -> \"%s\"\n", -1, comp.c_str(), target);
            // A link leading out of the view's name space is not followed;
            // an empty text names nothing (not the link's directory).
            if (target[0] == '/' || target[0] == '\0') return TBS_ST_ENOENT;
            if (last) w->followed = true;
            std::string next = target;
            if (!last) next += rest;
            if (next.size() >= VIEW_LOOKUP_PNAME_SIZE) {
                ws_detail::buffer_too_small(__LINE__);
                return TBS_ST_ENAMETOOLONG;
            }
            rest = next;
            continue;
        }
        if (last) {
            w->fh = fh;
            w->vstat = vs;
            w->leaf = comp;
            return TBS_STATUS_OK;
        }
        // Only a directory has names below it (".." included); past the
        // suffix the server's extended names (branches, versions) are.
        if (!vx_seen && vs.fstat.kind != TBS_FSTAT_KIND_DIR) return TBS_ST_ENOTDIR;
        w->dirs.push_back(dir_t{fh, vs, true, comp});
    }
    // Nothing (more) to walk: the directory reached is the answer.
    dir_t& top = w->dirs.back();
    if (!top.known && w->out->vstat != nullptr) {
        const tbs_status_t st = getattr_of(w->h, &top.fh, &top.vstat);
        if (st != TBS_STATUS_OK) return st;
        top.known = true;
    }
    w->fh = top.fh;
    w->vstat = top.vstat;
    w->leaf.clear();
    return TBS_STATUS_OK;
}

// The outputs of the plain forms of the lookups.
view_lookup_out_t plain_out(view_fhandle_t* fh, view_vstat_t* vstat, tbs_uuid_t* replica,
                            std::uint32_t* flags) {
    view_lookup_out_t out{};
    out.fh = fh;
    out.vstat = vstat;
    out.replica = replica;
    out.flags = flags;
    return out;
}

void clear_outputs(const view_lookup_out_t* out) {
    if (out->fh != nullptr) *out->fh = view_fhandle_t{};
    if (out->vstat != nullptr) *out->vstat = view_vstat_t{};
    if (out->flags != nullptr) *out->flags = 0;
    if (out->state != nullptr) *out->state = 0;
    if (out->oid != nullptr) *out->oid = tbs_oid_t{};
    if (out->name != nullptr && out->name_size != 0) out->name[0] = '\0';
    if (out->real != nullptr && out->real_size != 0) out->real[0] = '\0';
}

}  // namespace

void view_teskless_set_qib_for_test(view_teskless_prefix_fn prefix,
                                    view_teskless_hidden_fn hidden) {
    prefix_of = prefix != nullptr ? prefix : qib_utl_lookup_qib_prefix;
    hidden_of = hidden != nullptr ? hidden : hidden_name_oid;
}

void view_teskless_set_server_for_test(view_teskless_readlink_fn readlink,
                                       view_teskless_root_fn root, view_teskless_tag_fn tag,
                                       view_teskless_getattr_fn getattr) {
    readlink_seam = readlink;
    root_seam = root;
    tag_seam = tag;
    getattr_seam = getattr;
}

tbs_status_t view_qib_tag_of_replica(const tbs_uuid_t* replica, std::size_t size, char* tag) {
    if (tag_seam != nullptr) return tag_seam(replica, size, tag);
    const char* region = nullptr;
    tbs_status_t st = rgy_get_default_region(&region);
    if (st != TBS_STATUS_OK) return st;
    int several = 0;
    return rgy_getstring_by_uuid(RGY_DB_QIB_TAG, nullptr, region, RGY_ITEM_QIB_REPLICA, replica,
                                 RGY_ITEM_TAG, static_cast<int>(size), tag, &several);
}

tbs_status_t view_qib_root_of_replica(view_handle h, const tbs_uuid_t* replica,
                                      view_fhandle_t* fh, view_vstat_t* vstat) {
    if (root_seam != nullptr) return root_seam(h, replica, fh, vstat);
    view_vstat_t vs2{};
    view_name_state_t state = 0;
    return view_replica_root_ext(h, replica, nullptr, "", "", "", 0, nullptr, fh, vstat, &vs2,
                                 &state);
}

tbs_status_t view_lookup_pn_ext(view_handle h, const tbs_uuid_t* replica,
                                const view_fhandle_t* qib_root, const view_fhandle_t* start,
                                const char* pname, int follow, const view_lookup_out_t* out) {
    if (h == nullptr || replica == nullptr || qib_root == nullptr || start == nullptr ||
        pname == nullptr || out == nullptr)
        return TBS_ST_EINVAL;
    clear_outputs(out);
    if (std::strlen(pname) >= VIEW_LOOKUP_PNAME_SIZE) {
        ws_detail::buffer_too_small(__LINE__);
        return TBS_ST_ENAMETOOLONG;
    }
    walk_t w{};
    w.h = h;
    w.follow = follow;
    w.out = out;
    w.want_ext = out->state != nullptr || out->oid != nullptr || out->name != nullptr;
    w.replica = *replica;
    w.root = *qib_root;
    w.dirs.push_back(dir_t{*start, view_vstat_t{}, false, ""});
    std::string path = pname;
    tbs_status_t st = TBS_STATUS_OK;
    for (int walked = 0;; ++walked) {
        st = walk_one_qib(&w, path);
        if (st != kCross) break;
        if (walked + 1 >= VIEW_LOOKUP_MAX_QIBS) {
            st = TBS_ST_ELOOP;
            break;
        }
        // The repository that holds the rest, and its root in the view.
        w.vstat = view_vstat_t{};
        char rem[VIEW_LOOKUP_PNAME_SIZE];
        tbs_uuid_t next{};
        st = prefix_of(w.remainder.c_str(), &next, 0, nullptr, 0, nullptr, 0,
                                         nullptr, sizeof rem, rem);
        view_fhandle_t root{};
        view_vstat_t root_vs{};
        if (st == TBS_STATUS_OK) st = view_qib_root_of_replica(h, &next, &root, &root_vs);
        if (st != TBS_STATUS_OK) break;
        w.replica = next;
        w.root = root;
        w.dirs.assign(1, dir_t{root, root_vs, true, ""});
        path = rem[0] != '\0' ? rem : ".";
    }
    if (st == TBS_STATUS_OK || st == TBS_ST_ENOENT) {
        if (out->vstat != nullptr) *out->vstat = w.vstat;
    }
    if (out->state != nullptr) *out->state = w.state;
    if (st != TBS_STATUS_OK) return st;
    if (out->fh != nullptr) *out->fh = w.fh;
    if (out->replica != nullptr) *out->replica = w.replica;
    if (out->flags != nullptr) {
        std::uint32_t f = 0;
        if ((w.fh.words[1] & 1u) != 0) f |= VIEW_LPN_FH_BIT0;
        if (same_fh(w.fh, w.root)) f |= VIEW_LPN_QIB_ROOT;
        if (w.followed) f |= VIEW_LPN_FOLLOWED;
        *out->flags = f;
    }
    if (out->state != nullptr) *out->state = w.state;
    if (out->oid != nullptr) *out->oid = w.oid;
    if (out->name != nullptr && out->name_size != 0) {
        if (w.name.size() >= out->name_size) return TBS_ST_ENAMETOOLONG;
        std::memcpy(out->name, w.name.c_str(), w.name.size() + 1);
    }
    if (out->real != nullptr && !ws_detail::fits(w.walked(), out->real_size, out->real))
        return TBS_ST_ENAMETOOLONG;
    return TBS_STATUS_OK;
}

tbs_status_t view_lookup_pn(view_handle h, const tbs_uuid_t* replica,
                            const view_fhandle_t* qib_root, const view_fhandle_t* start,
                            const char* pname, int follow, view_fhandle_t* fh,
                            view_vstat_t* vstat, tbs_uuid_t* replica_out, std::uint32_t* flags) {
    const view_lookup_out_t out = plain_out(fh, vstat, replica_out, flags);
    return view_lookup_pn_ext(h, replica, qib_root, start, pname, follow, &out);
}

// ---- The saved-workspace list ------------------------------------------------------

void ws_save_view(ws_handle h) {
    if (h == nullptr) return;
    held hold;
    for (const saved_t& s : ws_views)
        if (tbs_uuid_eq(&s.view_uuid, &h->view_uuid) != 0) return;
    try {
        ws_views.push_back(saved_t{h->view_uuid, h->ws_oid, h->root});
    } catch (const std::bad_alloc&) {
        // The list is a help for later openings by view handle; a process
        // short of memory goes on without it.
    }
}

tbs_status_t ws_get_pname_by_view_uuid(const tbs_uuid_t* view_uuid, std::size_t size, char* root,
                                       tbs_oid_t* ws_oid) {
    for (const saved_t& s : ws_views) {
        if (tbs_uuid_eq(&s.view_uuid, view_uuid) == 0) continue;
        if (!ws_detail::fits(s.root, size, root)) {
            ws_detail::buffer_too_small(__LINE__);
            return TBS_ST_ENAMETOOLONG;
        }
        if (ws_oid != nullptr) *ws_oid = s.ws_oid;
        return TBS_STATUS_OK;
    }
    return TBS_ST_NOT_FOUND;
}

void ws_teskless_reset_for_test() {
    ws_views.clear();
}

// ---- Pathnames in snapshot views ---------------------------------------------------

// The status of root/rel on disk, every component resolved beneath the
// root; with follow a final link is followed (resolve: RESOLVE_BENEATH or
// RESOLVE_IN_ROOT).  0, or the errno.
int ws_detail::stat_beneath(const char* root, const std::string& rel, bool follow, std::uint64_t resolve,
                 struct stat* sb) {
    const int rootfd = ::open(root, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (rootfd < 0) return errno;
    const std::string path = rel.empty() ? "." : rel;
    const std::uint64_t flags = O_PATH | (follow ? 0 : O_NOFOLLOW);
    int fd = -1;
    if (resolve == RESOLVE_IN_ROOT) {
        // The root taken as "/": absolute links and ".." stop at it.
        struct open_how how {};
        how.flags = flags | O_CLOEXEC;
        how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
        for (int i = 0; i < FILEUTL_BENEATH_TRIES; ++i) {
            fd = static_cast<int>(::syscall(SYS_openat2, rootfd, path.c_str(), &how, sizeof how));
            if (fd >= 0 || errno != EAGAIN) break;
        }
    } else {
        fd = fileutl_open_beneath(rootfd, path.c_str(), flags, 0, resolve);
    }
    int err = fd < 0 ? errno : 0;
    ::close(rootfd);
    if (fd < 0) return err;
    if (::fstat(fd, sb) != 0) err = errno;
    ::close(fd);
    return err;
}

void ws_detail::fstat_db_of(const struct stat& sb, tbs_fstat_db_t* out) {
    *out = tbs_fstat_db_t{};
    out->kind = S_ISREG(sb.st_mode) ? 1 : S_ISDIR(sb.st_mode) ? 2 : S_ISLNK(sb.st_mode) ? 5 : 0;
    out->mode = static_cast<std::uint32_t>(sb.st_mode & 07777);
    out->nlink = static_cast<std::uint32_t>(sb.st_nlink);
    out->size = static_cast<std::int64_t>(sb.st_size);
    out->times[0].tv_sec = static_cast<std::int32_t>(sb.st_mtime);
}

namespace {

bool copy_out(const std::string& s, std::size_t size, char* out) {
    if (out == nullptr) return true;
    return ws_detail::fits(s, size, out);
}

// A view-private answer: the disk's status, kind 19, the workspace-private
// oid, a zero handle and zero times.
void view_private(const struct stat& sb, const view_lookup_out_t* out) {
    if (out->fh != nullptr) *out->fh = view_fhandle_t{};
    if (out->vstat != nullptr) {
        view_vstat_t v{};
        ws_detail::fstat_db_of(sb, &v.fstat);
        v.kind = VIEW_KIND_VIEW_PVT;
        v.oid = WS_OID_WS_PVT;
        *out->vstat = v;
    }
    if (out->flags != nullptr) *out->flags = VIEW_LPN_VIEW_PVT;
}

// The loaded object on disk is a symbolic link the user made where the
// view has another kind, or a link the view has turned into something
// else.
bool is_modified_slink(ws_handle h, const std::string& rel, std::int32_t kind,
                       struct stat* sb) {
    if (ws_detail::stat_beneath(h->root, rel, false, 0, sb) != 0) return false;
    const bool disk_link = S_ISLNK(sb->st_mode);
    return disk_link != (kind == VIEW_KIND_SLINK);
}

tbs_status_t lookup_internal(ws_handle h, const char* rel, std::uint32_t flags,
                             const view_lookup_out_t* out) {
    if (h == nullptr || rel == nullptr || out == nullptr) return TBS_ST_EINVAL;
    tbs_status_t st = TBS_STATUS_OK;
    if (ws_ensure_view_handle(h, &st) != 0) return st;
    clear_outputs(out);
    const std::string full = ws_detail::join(h->root, rel);
    if (full.size() >= WS_PNAME_SIZE) {
        ws_detail::buffer_too_small(__LINE__);
        return TBS_ST_ENAMETOOLONG;
    }
    // On disk the caller's pathname is resolved beneath the root, "..",
    // links and all; in the view, below the repository's mount pathname.
    const std::string inside = std::string("/") + rel;
    const std::string rel_disk = rel;
    const bool follow = (flags & WS_LOOKUP_FOLLOW) != 0;
    TESKLESS_TRACE(2, "ws lookup \"%s\"\n", -1, full.c_str());

    // The repository holding the pathname and its root in the view.
    tbs_uuid_t replica{};
    char rem[VIEW_LOOKUP_PNAME_SIZE];
    rem[0] = '\0';
    view_fhandle_t root{};
    view_vstat_t root_vs{};
    st = prefix_of(inside.c_str(), &replica, 0, nullptr, 0, nullptr, 0, nullptr, sizeof rem, rem);
    if (st == TBS_STATUS_OK) st = view_qib_root_of_replica(h->vh, &replica, &root, &root_vs);
    if (st != TBS_STATUS_OK) {
        struct stat sb {};
        if (st == TBS_ST_ENOENT && ws_detail::stat_beneath(h->root, rel_disk, false, 0, &sb) == 0)
            return TBS_ST_NOT_OBJECT;
        return st;
    }
    // The remainder lies within the pathname the repository was asked for.
    if (std::strlen(rem) >= inside.size()) return TBS_ST_EINVAL;

    view_lookup_out_t walk = *out;
    std::uint32_t wflags = 0;
    view_vstat_t vs{};
    walk.flags = &wflags;
    walk.vstat = &vs;
    st = view_lookup_pn_ext(h->vh, &replica, &root, &root, rem[0] != '\0' ? rem : ".",
                            follow ? 1 : 0, &walk);
    bool pvt = false;
    if (st == TBS_STATUS_OK) {
        const std::int32_t k = vs.kind;
        struct stat sb {};
        if ((k == VIEW_KIND_DIR_VERSION || k == VIEW_KIND_DO_VERSION || k == VIEW_KIND_SLINK ||
             k == VIEW_KIND_VERSION) &&
            (wflags & VIEW_LPN_FOLLOWED) == 0 && !follow && is_modified_slink(h, rel_disk, k, &sb)) {
            if ((flags & WS_LOOKUP_VIEW_ONLY) != 0) return TBS_ST_ENOENT;
            view_private(sb, out);
            return TBS_STATUS_OK;
        }
        if (k == VIEW_KIND_VIEW_PVT) {
            pvt = true;
        } else {
            if (out->vstat != nullptr) *out->vstat = vs;
            if (out->flags != nullptr) *out->flags = wflags;
            return TBS_STATUS_OK;
        }
    }
    if (st != TBS_ST_ENOENT && !pvt) return st;
    if (st == TBS_ST_ENOENT && out->vstat != nullptr) *out->vstat = vs;
    if ((flags & WS_LOOKUP_VIEW_ONLY) != 0) return TBS_ST_ENOENT;
    struct stat sb {};
    int err = ws_detail::stat_beneath(h->root, rel_disk, follow, 0, &sb);
    // Once more with the root as "/", for a link whose absolute text names
    // a place in the workspace; not for a pathname that itself climbs above
    // the root, which names no place in it.
    std::vector<std::string> parts;
    if (err != 0 && follow && ws_detail::path_parts(rel_disk, &parts))
        err = ws_detail::stat_beneath(h->root, rel_disk, true, RESOLVE_IN_ROOT, &sb);
    if (err != 0) return TBS_ST_ENOENT;
    view_private(sb, out);
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t ws_lookup_pn_ext(ws_handle h, const char* rel, std::uint32_t flags,
                              const view_lookup_out_t* out) {
    return lookup_internal(h, rel, flags, out);
}

tbs_status_t ws_lookup_pn(ws_handle h, const char* rel, std::uint32_t flags, view_fhandle_t* fh,
                          view_vstat_t* vstat, tbs_uuid_t* replica, std::uint32_t* out_flags) {
    const view_lookup_out_t out = plain_out(fh, vstat, replica, out_flags);
    return lookup_internal(h, rel, flags, &out);
}

tbs_status_t ws_lookup_pn_realpath(ws_handle h, const char* rel, std::uint32_t flags,
                                   const view_lookup_out_t* out, std::size_t size, char* real) {
    if (real == nullptr || size == 0) return TBS_ST_EINVAL;
    real[0] = '\0';
    char below[VIEW_LOOKUP_PNAME_SIZE];
    view_lookup_out_t o = *out;
    tbs_uuid_t replica{};
    if (o.replica == nullptr) o.replica = &replica;
    o.real_size = sizeof below;
    o.real = below;
    tbs_status_t st = lookup_internal(h, rel, flags, &o);
    if (st != TBS_STATUS_OK) return st;
    std::uint32_t f = o.flags != nullptr ? *o.flags : 0;
    std::string path;
    if ((f & VIEW_LPN_VIEW_PVT) != 0) {
        // Not the view's: the pathname as the caller gave it.
        path = ws_detail::join(h->root, rel);
    } else {
        char tag[VIEW_LOOKUP_PNAME_SIZE];
        if ((st = view_qib_tag_of_replica(o.replica, sizeof tag, tag)) != TBS_STATUS_OK) return st;
        path = ws_detail::join(h->root, tag[0] == '/' ? tag + 1 : tag);
        if (below[0] != '\0') path = ws_detail::join(path, below);
    }
    if (!ws_detail::fits(path, size, real)) {
        ws_detail::buffer_too_small(__LINE__);
        return TBS_ST_ENAMETOOLONG;
    }
    return TBS_STATUS_OK;
}

tbs_status_t ws_lookup_realpath(ws_handle h, const char* rel, int follow, std::size_t size,
                                char* real) {
    view_lookup_out_t out{};
    std::uint32_t flags = 0;
    out.flags = &flags;
    return ws_lookup_pn_realpath(h, rel, follow != 0 ? WS_LOOKUP_FOLLOW : 0, &out, size, real);
}

tbs_status_t ws_lookup_ext(ws_handle h, const char* rel, std::uint32_t flags, int bld_session,
                           const view_lookup_out_t* out) {
    if (bld_session == 0) return lookup_internal(h, rel, flags, out);
    tbs_status_t st = TBS_STATUS_OK;
    if (ws_ensure_view_handle(h, &st) != 0) return st;
    view_build_session_t session = 0;
    // The session's reference time: now.
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    const tbs_timeval_t ref{static_cast<std::int32_t>(now.tv_sec),
                            static_cast<std::int32_t>(now.tv_usec)};
    st = view_bld_session_flags(h->vh, &ref, VIEW_LOOKUP_BLD_SESSION_FLAGS, &session);
    if (st != TBS_STATUS_OK) return st;
    view_bhandle_t saved{};
    view_get_bhandle(h->vh, &saved);
    view_bhandle_t mine{};
    mine.words[0] = session;
    view_set_bhandle(h->vh, &mine);
    st = lookup_internal(h, rel, flags, out);
    view_set_bhandle(h->vh, &saved);
    view_bld_session_free(h->vh, session);
    return st;
}

tbs_status_t ws_get_view_ext(const char* path, int open_flags, ws_handle* out,
                             std::size_t tag_size, char* tag, std::size_t host_size, char* host,
                             std::size_t gpath_size, char* gpath, std::size_t lpath_size,
                             char* lpath, std::size_t rem_size, char* rem) {
    *out = nullptr;
    char abs[WS_PNAME_SIZE];
    if (ws_get_abs_pname(path, abs, sizeof abs) != TBS_STATUS_OK) return TBS_ST_ERROR;
    ws_handle h = nullptr;
    tbs_status_t st = ws_get_handle(abs, (open_flags & 1) != 0 ? 1 : 0, &h);
    if (st != TBS_STATUS_OK) return st;
    const std::size_t rootlen = std::strlen(h->root);
    const std::size_t len = std::strlen(abs);
    const std::string below = len > rootlen + 1 ? std::string(abs + rootlen + 1) : "";
    if (!copy_out(below, rem_size, rem)) st = TBS_ST_ENAMETOOLONG;
    const char* region = nullptr;
    int several = 0;
    if (st == TBS_STATUS_OK && lpath != nullptr)
        st = rgy_getstring_by_uuid(RGY_DB_VIEW_OBJECT, nullptr, nullptr, RGY_ITEM_VIEW_UUID,
                                   &h->view_uuid, RGY_ITEM_LOCAL_PATH,
                                   static_cast<int>(lpath_size), lpath, &several);
    if (st == TBS_STATUS_OK && (tag != nullptr || host != nullptr || gpath != nullptr)) {
        st = rgy_get_default_region(&region);
        const struct {
            int item;
            std::size_t size;
            char* buf;
        } wanted[] = {{RGY_ITEM_GLOBAL_PATH, gpath_size, gpath},
                      {RGY_ITEM_HOSTNAME, host_size, host},
                      {RGY_ITEM_TAG, tag_size, tag}};
        for (const auto& w : wanted) {
            if (st != TBS_STATUS_OK) break;
            if (w.buf == nullptr) continue;
            st = rgy_getstring_by_uuid(RGY_DB_VIEW_TAG, nullptr, region, RGY_ITEM_VIEW_UUID,
                                       &h->view_uuid, w.item, static_cast<int>(w.size), w.buf,
                                       &several);
        }
    }
    if (st != TBS_STATUS_OK) {
        ws_free_handle(&h);
        return st;
    }
    *out = h;
    return TBS_STATUS_OK;
}

tbs_status_t ws_get_view(const char* path, tbs_uuid_t* view_uuid, std::size_t tag_size,
                         char* tag, std::size_t host_size, char* host, std::size_t gpath_size,
                         char* gpath, std::size_t lpath_size, char* lpath, std::size_t rem_size,
                         char* rem) {
    ws_handle h = nullptr;
    const tbs_status_t st = ws_get_view_ext(path, 1, &h, tag_size, tag, host_size, host,
                                            gpath_size, gpath, lpath_size, lpath, rem_size, rem);
    if (st != TBS_STATUS_OK) return st;
    if (view_uuid != nullptr) *view_uuid = *ws_get_view_uuid(h);
    ws_free_handle(&h);
    return TBS_STATUS_OK;
}

tbs_status_t view_ws_lookup_pn(const char* path, int follow, view_handle* vh_out,
                               view_fhandle_t* fh, view_vstat_t* vstat, tbs_uuid_t* replica,
                               tbs_uuid_t* view_uuid) {
    if (vh_out != nullptr) *vh_out = nullptr;
    char rem[WS_PNAME_SIZE];
    ws_handle h = nullptr;
    tbs_status_t st = ws_get_view_ext(path, 0, &h, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                      sizeof rem, rem);
    if (st != TBS_STATUS_OK) return st;
    if (rem[0] == '\0') {
        ws_free_handle(&h);
        return TBS_ST_NOT_OBJECT;
    }
    st = ws_lookup_pn(h, rem, follow != 0 ? WS_LOOKUP_FOLLOW : 0, fh, vstat, replica, nullptr);
    if (st == TBS_STATUS_OK && vh_out != nullptr) st = view_dup_handle(h->vh, vh_out);
    if (st == TBS_STATUS_OK && view_uuid != nullptr) *view_uuid = h->view_uuid;
    ws_free_handle(&h);
    return st;
}

// The cleartext of a version as a local file (view_cltxt_get_handle_from_fh_int)
// comes with the cleartext handles, which fetch it into a temporary file
// through ws_xfer_recvfile for a snapshot view.

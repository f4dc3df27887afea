// Loaded objects looked up in the view: directory paths that reproduce the
// view's symbolic links, links to directories resolved (with the cycle
// check), the current status of an object on disk, the directory and leaf
// of a pathname, repository roots of scope pathnames, identification
// strings and global pathnames.
//
// A link text from the view server only ever names a place inside the
// workspace: a text that is absolute or climbs above the root is refused
// before anything is made, and every directory and link is made through
// descriptors opened beneath the root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/imsg_hooks.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "qib/qib_ver.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"
#include "tbs/status.h"
#include "tbs/teskm.h"
#include "view/view_cache.h"
#include "view/view_msgs.h"
#include "view/view_ns_ops.h"
#include "view/view_teskless.h"
#include "view/ws_objects.h"
#include "view/ws_xfer.h"
#include "ws_internal.h"

namespace {

// The repository's answers for ws_get_idstr, each opening (or reusing) the
// replica's handle without a message.
tbs_status_t qib_mtype_of(const tbs_uuid_t* replica, const tbs_oid_t* oid, std::int32_t* mtype) {
    // Each step runs only while st is still OK, so the first failure is what the caller gets, and
    // *mtype is written only when all three calls succeed.
    qibinfo* q = nullptr;
    tbs_dbid_t dbid = 0;
    qib_mtype_t m = 0;
    tbs_status_t st = ws_get_qib(replica, 1, &q);
    if (st == TBS_STATUS_OK) st = qib_obj_oid_to_dbid(q, oid, &dbid);
    if (st == TBS_STATUS_OK) st = qib_obj_get_mtype(q, dbid, &m);
    if (st == TBS_STATUS_OK) *mtype = m;
    return st;
}

tbs_status_t qib_idstr_of(const tbs_uuid_t* replica, const tbs_oid_t* oid, std::size_t size,
                          char* out) {
    qibinfo* q = nullptr;
    tbs_dbid_t dbid = 0;
    tbs_status_t st = ws_get_qib(replica, 1, &q);
    if (st == TBS_STATUS_OK) st = qib_obj_oid_to_dbid(q, oid, &dbid);
    // The size is narrowed to int for this call, so it must fit one; ws_get_idstr passes the size
    // of its own local buffer.
    if (st == TBS_STATUS_OK) st = qib_ver_get_idstr(q, dbid, static_cast<int>(size), out);
    return st;
}

const char* qib_mtype_text(std::int32_t mtype) {
    return qib_utl_mtype_to_str(mtype);
}

// The real repository calls stay constant here while hooks is the copy in use, so a replaced table
// can be put back. mtype_text and ws_get_idstr go through hooks, not through these functions
// directly.
const ws_qib_hooks qib_calls{qib_mtype_of, qib_idstr_of, qib_mtype_text};
ws_qib_hooks hooks = qib_calls;

// The do/while form makes the macro a single statement, usable under an if without braces. The
// arguments are evaluated only when tracing(2) holds, so they must have no side effects the code
// relies on.
#define WS_TRACE(...)                                                          \
    do {                                                                       \
        if (ws_detail::tracing(2)) imsg_print(IMSG_TRACE, __VA_ARGS__);        \
    } while (0)

// Used after a system call has failed: an errno value that would map to TBS_STATUS_OK becomes
// TBS_ST_ERROR, so a failure cannot be returned as success.
tbs_status_t st_of(int err) {
    const tbs_status_t st = tbs_errno2status(err);
    return st != TBS_STATUS_OK ? st : TBS_ST_ERROR;
}

// A null pointer and an identifier of all zero bytes both count as null. ws_get_idstr uses this
// for object identifiers as well as for replicas.
bool is_null(const tbs_uuid_t* u) {
    const tbs_uuid_t z{};
    return u == nullptr || std::memcmp(u, &z, sizeof z) == 0;
}

// Falls back to the decimal number when the hook is unset or knows no name, so a message about an
// unknown kind still shows which one it was.
std::string mtype_text(std::int32_t m) {
    const char* t = hooks.mtype_to_str != nullptr ? hooks.mtype_to_str(m) : nullptr;
    return t != nullptr ? t : std::to_string(m);
}

// The components of a relative pathname; false for one that is absolute
// or climbs above its start.
bool components(const std::string& path, std::vector<std::string>* out) {
    // The split comes first, so out may hold parts even when the answer is false; callers must
    // test the result before using them. An empty path is not refused as absolute.
    const bool inside = ws_detail::path_parts(path, out);
    return inside && (path.empty() || path[0] != '/');
}

// Joins the first n parts: {"a", "b", "c"} with n = 2 gives "a/b", and n = 0 gives the empty
// string. An n beyond the end takes all the parts.
std::string joined(const std::vector<std::string>& parts, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n && i < parts.size(); ++i) s += (i == 0 ? "" : "/") + parts[i];
    return s;
}

// Makes every directory of rel (components, none ".."), beneath the root.
tbs_status_t mkpath_beneath(const char* root, const std::vector<std::string>& parts) {
    // Goes down one level at a time, holding a descriptor for the directory reached so far, so
    // each name is made and opened relative to it and not through a full pathname. With no parts
    // it only checks that the root opens.
    int fd = ::open(root, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return st_of(errno);
    tbs_status_t st = TBS_STATUS_OK;
    for (const std::string& part : parts) {
        // EEXIST is accepted so that the call can be repeated over a path that is partly made. It
        // does not prove that the entry is a directory; the open with O_DIRECTORY below settles
        // that.
        if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
            st = st_of(errno);
            break;
        }
        const int next = fileutl_open_beneath(fd, part.c_str(), O_DIRECTORY | O_RDONLY);
        // Saved before close, which may change errno.
        const int err = errno;
        ::close(fd);
        // Takes a failed open's negative value too, so the close after the loop does not close the
        // parent a second time.
        fd = next;
        if (fd < 0) {
            st = st_of(err);
            break;
        }
    }
    if (fd >= 0) ::close(fd);
    return st;
}

// The link leaf in its directory (made before), with the text given.
tbs_status_t symlink_beneath(const char* root, const std::vector<std::string>& parts,
                             const std::string& text) {
    const int rootfd = ::open(root, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (rootfd < 0) return st_of(errno);
    // parts must hold at least the leaf, since both the size less one and back() need an element.
    // For {"a", "b", "l"} the directory is "a/b" and the leaf "l".
    const std::string dir = joined(parts, parts.size() - 1);
    int fd = rootfd;
    // An empty directory means the link lies in the root itself: fd is then rootfd and is closed
    // at the end. Otherwise rootfd is closed as soon as the deeper directory has been opened.
    if (!dir.empty()) {
        fd = fileutl_open_beneath(rootfd, dir.c_str(), O_DIRECTORY | O_RDONLY);
        const int err = errno;
        ::close(rootfd);
        if (fd < 0) return st_of(err);
    }
    tbs_status_t st = TBS_STATUS_OK;
    // An entry already there under this name counts as success and is left as it is; its kind and
    // text are not compared.
    if (::symlinkat(text.c_str(), fd, parts.back().c_str()) != 0 && errno != EEXIST)
        st = st_of(errno);
    ::close(fd);
    return st;
}

// A link text of the view server that would lead out of the workspace.
tbs_status_t refuse_link_text(const char* text) {
    imsg_print(IMSG_ERROR, "Refusing the link text \"%s\" from the view server.\n", -1, text);
    return TBS_ST_EINVAL;
}

}  // namespace

// The table is copied, so the caller's need not outlive the call. Single hooks may be null, as the
// users test for that; a null table restores the repository's calls.
void ws_set_qib_for_test(const ws_qib_hooks* h) {
    hooks = h != nullptr ? *h : qib_calls;
}

// Takes the prefixes of rel_dir from the shortest on: for "a/b/c" it looks up "a", "a/b" and
// "a/b/c", and makes a directory or a link for each as the view has it. The order matters because
// symlink_beneath expects the link's directory to exist. The first error ends the walk and is
// reported once for the whole of rel_dir.
tbs_status_t ws_detail::mk_wso_path_slinks(ws_handle h, const std::string& rel_dir) {
    std::vector<std::string> parts;
    tbs_status_t st = components(rel_dir, &parts) ? TBS_STATUS_OK : TBS_ST_EINVAL;
    for (std::size_t n = 1; st == TBS_STATUS_OK && n <= parts.size(); ++n) {
        const std::string prefix = joined(parts, n);
        view_fhandle_t fh{};
        view_vstat_t vs{};
        // Kept apart from st, so that a status the loop passes over does not become the function's
        // result.
        const tbs_status_t lst =
            ws_lookup_pn(h, prefix.c_str(), WS_LOOKUP_VIEW_ONLY, &fh, &vs, nullptr, nullptr);
        // Not in the view, no repository object, or above every repository.
        if (lst == TBS_ST_ENOENT || lst == TBS_ST_NOT_OBJECT || lst == TBS_ST_NOT_FOUND) continue;
        if (lst != TBS_STATUS_OK) {
            st = lst;
            break;
        }
        const std::string abs = ws_detail::join(h->root, prefix.c_str());
        if (vs.kind == VIEW_KIND_DIR_VERSION) {
            WS_TRACE("mk_wso_path: making dir \"%s\"\n", -1, abs.c_str());
            st = mkpath_beneath(h->root, std::vector<std::string>(parts.begin(),
                                                                  parts.begin() + n));
        } else if (vs.kind == VIEW_KIND_SLINK) {
            char text[WS_PNAME_SIZE];
            st = ws_detail::readlink_in_view(h->vh, &fh, sizeof text, text);
            if (st != TBS_STATUS_OK) break;
            // The text is used as a C string from here on, so it is ended whatever the read left
            // in the last byte.
            text[sizeof text - 1] = '\0';
            // The directory the link points to, taken from the link's own
            // directory; it must lie inside the workspace.
            std::vector<std::string> target;
            if (text[0] == '/' || !components(joined(parts, n - 1) + "/" + text, &target) ||
                target.empty()) {
                st = refuse_link_text(text);
                break;
            }
            const std::string tabs = ws_detail::join(h->root, joined(target, target.size()).c_str());
            WS_TRACE("mk_wso_path: making symlink dir \"%s\"\n", -1, tabs.c_str());
            // The target directory is made before the link, so that the link does not dangle and
            // the check below has something to resolve.
            st = mkpath_beneath(h->root, target);
            if (st != TBS_STATUS_OK) break;
            // Taken through the links already made, the text may still
            // climb out ("up/../.." where up is ".."): the kernel's answer
            // beneath the root decides.
            struct stat sb {};
            // Only EXDEV refuses the text; other errors do not stop the link from being made. The
            // check stands before symlink_beneath so that a text refused here leaves no link.
            if (ws_detail::stat_beneath(h->root, joined(parts, n - 1) + "/" + text, true, 0,
                                        &sb) == EXDEV) {
                st = refuse_link_text(text);
                break;
            }
            WS_TRACE("mk_wso_path: making symlink \"%s\" -> \"%s\"\n", -1,
                       abs.c_str(), text);
            // The link gets the view's text unchanged, not the resolved target, so that it reads
            // the same on disk as in the view.
            st = symlink_beneath(h->root,
                                 std::vector<std::string>(parts.begin(), parts.begin() + n), text);
        } else {
            // A prefix that is neither a directory nor a link, such as a file version, cannot lead
            // on to the rest of the path, so the walk fails here.
            imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_UNHANDLED_MTYPE,
                       mtype_text(vs.kind).c_str(), prefix.c_str());
            st = TBS_ST_ERROR;
        }
    }
    if (st != TBS_STATUS_OK)
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_SLINK_TEMPLATE, rel_dir.c_str(),
                   tbs_strerror(st));
    return st;
}

// Accepts the four kinds that can be loaded and prints a message for others. The handle is not
// used, and a null path is printed as an empty one.
tbs_status_t ws_check_obj_mtype_for_load(ws_handle, const char* path, std::int32_t mtype) {
    ws_detail::trace_called(__func__);
    if (mtype == VIEW_KIND_DIR_VERSION || mtype == VIEW_KIND_DO_VERSION ||
        mtype == VIEW_KIND_SLINK || mtype == VIEW_KIND_VERSION)
        return TBS_STATUS_OK;
    imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_MTYPE, mtype_text(mtype).c_str(),
               path != nullptr ? path : "");
    return TBS_ST_ERROR;
}

// A missing object is an answer and not an error: the status is OK with *absent set to 1 and
// *fstat zeroed. Both outputs are reset first, so they hold defined values on the error returns
// too. A null rel stands for the root.
tbs_status_t ws_get_wso_info(ws_handle h, const char* rel, int* absent, tbs_fstat_db_t* fstat) {
    ws_detail::trace_called(__func__);
    *absent = 0;
    *fstat = tbs_fstat_db_t{};
    int web = 0;
    const tbs_status_t wst = ws_get_is_web_view(h, &web);
    if (wst != TBS_STATUS_OK) return wst;
    // In a web view the object is reported absent without looking at the disk.
    if (web != 0) {
        *absent = 1;
        return TBS_STATUS_OK;
    }
    struct stat sb {};
    const int err = ws_detail::stat_beneath(h->root, rel != nullptr ? rel : "", false, 0, &sb);
    // ENOTDIR means that something above the object is not a directory, so the object cannot exist
    // there either.
    if (err == ENOENT || err == ENOTDIR) {
        *absent = 1;
        return TBS_STATUS_OK;
    }
    if (err != 0) {
        const std::string abs = ws_detail::join(h->root, rel != nullptr ? rel : "");
        imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS, abs.c_str(),
                   tbs_strerror(st_of(err)));
        return st_of(err);
    }
    ws_detail::fstat_db_of(sb, fstat);
    return TBS_STATUS_OK;
}

// Looks rel up in the view and splits it into the directory to load from and the leaf in it. A
// directory is its own dir with an empty leaf; for other kinds "a/b/f" gives "a/b" and "f". The
// pointers fh, state, dir and leaf may each be null when the caller does not want that result.
tbs_status_t ws_pname_to_dir_item_ext(ws_handle h, const char* rel, view_fhandle_t* fh,
                                      std::uint32_t* state, std::size_t dir_size, char* dir,
                                      std::size_t leaf_size, char* leaf) {
    ws_detail::trace_called(__func__);
    if (rel == nullptr || rel[0] == '/') {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_NOT_RELATIVE,
                   rel != nullptr ? rel : "");
        return TBS_ST_ERROR;
    }
    view_fhandle_t found{};
    view_vstat_t vs{};
    view_name_state_t ns = 0;
    view_lookup_out_t out{};
    out.fh = &found;
    out.vstat = &vs;
    out.state = &ns;
    tbs_status_t st = ws_lookup_pn_ext(h, rel, WS_LOOKUP_VIEW_ONLY, &out);
    // Set before the status is examined, so the caller can read the name state even when the
    // lookup failed.
    if (state != nullptr) *state = ns;
    // The name state asks for silence on this refusal, so it is returned without the message other
    // failures get.
    if (st == TBS_ST_EACCES && (ns & WS_NAME_STATE_SILENT_EACCES) != 0) return st;
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_LOOKUP, rel, tbs_strerror(st));
        return st;
    }
    if ((st = ws_check_obj_mtype_for_load(h, rel, vs.kind)) != TBS_STATUS_OK) return st;
    std::string d, l;
    if (vs.kind == VIEW_KIND_DIR_VERSION) {
        d = rel;
    } else {
        // The walk takes "f/" as f: its leaf is f, not the empty name.
        std::string r = rel;
        while (r.size() > 1 && r.back() == '/') r.pop_back();
        // A name without a slash lies in ".": "f" gives "." and "f". For "a//f" the cut leaves
        // "a/", and the loop below trims it to "a".
        const std::size_t slash = r.find_last_of('/');
        d = slash == std::string::npos ? "." : r.substr(0, slash);
        l = slash == std::string::npos ? r : r.substr(slash + 1);
        while (d.size() > 1 && d.back() == '/') d.pop_back();
    }
    // The handle is handed out only after both names fit. On failure dir may already be filled, so
    // the outputs count only when the status is OK.
    if ((dir != nullptr && !ws_detail::fits(d, dir_size, dir)) ||
        (leaf != nullptr && !ws_detail::fits(l, leaf_size, leaf))) {
        ws_detail::buffer_too_small(__LINE__);
        return TBS_ST_ENAMETOOLONG;
    }
    if (fh != nullptr) *fh = found;
    return TBS_STATUS_OK;
}

// The same without the name state: an access refusal marked silent still comes back with no
// message, and this caller cannot tell that it was.
tbs_status_t ws_pname_to_dir_item(ws_handle h, const char* rel, view_fhandle_t* fh,
                                  std::size_t dir_size, char* dir, std::size_t leaf_size,
                                  char* leaf) {
    return ws_pname_to_dir_item_ext(h, rel, fh, nullptr, dir_size, dir, leaf_size, leaf);
}

// Goes from the pathname to the replica that holds it, then to that replica's root. Any pathname
// inside a repository therefore gives the same root as the repository's top.
tbs_status_t ws_qib_root_from_scope_pname(ws_handle h, const char* rel, tbs_uuid_t* replica,
                                          view_fhandle_t* root) {
    ws_detail::trace_called(__func__);
    if (rel == nullptr || rel[0] == '/') {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_NOT_RELATIVE,
                   rel != nullptr ? rel : "");
        return TBS_ST_ERROR;
    }
    view_fhandle_t fh{};
    view_vstat_t vs{};
    tbs_uuid_t r{};
    tbs_status_t st = ws_lookup_pn(h, rel, WS_LOOKUP_VIEW_ONLY, &fh, &vs, &r, nullptr);
    if (st != TBS_STATUS_OK) return st;
    view_vstat_t root_vs{};
    st = view_qib_root_of_replica(h->vh, &r, root, &root_vs);
    // Written only when the root was found too, so a failure leaves the caller's replica as it
    // was.
    if (st == TBS_STATUS_OK && replica != nullptr) *replica = r;
    return st;
}

// Gives the best text available. A null oid yields an empty string with OK, and a repository that
// does not answer is no error: the plain identifier is used instead. Only a buffer that is missing
// or too small fails.
tbs_status_t ws_get_idstr(const tbs_uuid_t* replica, const tbs_oid_t* oid, std::size_t size,
                          char* out) {
    ws_detail::trace_called(__func__);
    if (size == 0 || out == nullptr) return TBS_ST_ENAMETOOLONG;
    out[0] = '\0';
    if (is_null(oid)) return TBS_STATUS_OK;
    char oid_text[TBS_UUID_STR_SIZE];
    tbs_uuid_to_str(oid, oid_text);
    // The fallback, replaced below only when the repository supplies something better.
    std::string text = oid_text;
    std::int32_t m = 0;
    if (!is_null(replica) && hooks.obj_mtype != nullptr &&
        hooks.obj_mtype(replica, oid, &m) == TBS_STATUS_OK) {
        // Versions have an identification string of their own; other kinds are shown by kind name
        // and identifier together.
        if (m == VIEW_KIND_VERSION || m == VIEW_KIND_DIR_VERSION || m == VIEW_KIND_DO_VERSION) {
            char id[WS_PNAME_SIZE];
            if (hooks.ver_idstr != nullptr &&
                hooks.ver_idstr(replica, oid, sizeof id, id) == TBS_STATUS_OK) {
                id[sizeof id - 1] = '\0';
                text = id;
            }
        } else if (hooks.mtype_to_str != nullptr && hooks.mtype_to_str(m) != nullptr) {
            char both[WS_PNAME_SIZE];
            std::snprintf(both, sizeof both,
                          imsg_cat_extractmsg(&_view_view_msg_table, VIEW_MSG_WS_IDSTR),
                          hooks.mtype_to_str(m), oid_text);
            text = both;
        }
    }
    if (!ws_detail::fits(text, size, out)) {
        ws_detail::buffer_too_small(__LINE__);
        return TBS_ST_ENAMETOOLONG;
    }
    return TBS_STATUS_OK;
}

// Builds the pathname from the repository's tag, the server's pathname below it and, when vx is
// not zero, the version identification. The attributes are fetched because their uuid selects the
// tag and their oid the version.
tbs_status_t ws_gpath(ws_handle h, const view_fhandle_t* fh, int vx, std::size_t size, char* out) {
    ws_detail::trace_called(__func__);
    tbs_status_t st = TBS_STATUS_OK;
    if (ws_ensure_view_handle(h, &st) != 0) return st;
    char rel[WS_PNAME_SIZE];
    char other[WS_PNAME_SIZE];
    rel[0] = other[0] = '\0';
    st = view_gpath(h->vh, fh, 0, sizeof rel, rel, sizeof other, other);
    view_vstat_t vs{};
    if (st == TBS_STATUS_OK) {
        view_fhandle_t fh2{};
        view_name_state_t state = 0;
        bool_t flag = FALSE;
        st = view_getattr(h->vh, fh, &fh2, &vs, &state, &flag, nullptr, nullptr);
    }
    // The server's pathname lies below the repository's tag: one that is
    // absolute or climbs would name a place outside the repository (and,
    // taken in the workspace, outside it).
    rel[sizeof rel - 1] = '\0';
    std::vector<std::string> parts;
    // This shares the message below with the two server calls, so st may come from any of the
    // three.
    if (st == TBS_STATUS_OK && !components(rel, &parts)) st = TBS_ST_EINVAL;
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_GPATH, tbs_strerror(st));
        return st;
    }
    char tag[WS_PNAME_SIZE];
    st = view_qib_tag_of_replica(&vs.uuid, sizeof tag, tag);
    if (st != TBS_STATUS_OK) return st;
    std::string path = tag;
    // Put together again from the checked components and not from the server's raw text. The
    // repository's root has no components and stays the bare tag.
    if (!parts.empty()) path = ws_detail::join(path, joined(parts, parts.size()).c_str());
    if (vx != 0) {
        char id[WS_PNAME_SIZE];
        if ((st = ws_get_idstr(&vs.uuid, &vs.oid, sizeof id, id)) != TBS_STATUS_OK) return st;
        // tbs_version_ext_pname is given no size for ext, so the length is bounded beforehand: a
        // path of 10 characters and an id of 5 count as 18, which must be below WS_PNAME_SIZE.
        if (path.size() + std::strlen(id) + 3 >= WS_PNAME_SIZE) {
            ws_detail::buffer_too_small(__LINE__);
            return TBS_ST_ENAMETOOLONG;
        }
        char ext[WS_PNAME_SIZE];
        if ((st = tbs_version_ext_pname(ext, path.c_str(), id)) != TBS_STATUS_OK) return st;
        path = ext;
    }
    if (!ws_detail::fits(path, size, out)) {
        ws_detail::buffer_too_small(__LINE__);
        return TBS_ST_ENAMETOOLONG;
    }
    return TBS_STATUS_OK;
}

// Looks up the link, reads its text and then walks through it. An OK status has three forms:
// isa_slink when the target is not in the view, is_cycle for a directory link that loops, and
// otherwise the target's handle, attributes and pathname, with is_dir telling its kind.
tbs_status_t ws_resolve_slink(ws_handle h, const tbs_uuid_t* replica, const view_fhandle_t* dir_fh,
                              const char* dir_gpath, const char* name, ws_slink_res_t* out) {
    ws_detail::trace_called(__func__);
    *out = ws_slink_res_t{};
    tbs_status_t st = TBS_STATUS_OK;
    if (ws_ensure_view_handle(h, &st) != 0) return st;
    char rtext[TBS_UUID_STR_SIZE];
    tbs_uuid_to_str(replica, rtext);
    view_fhandle_t root{};
    view_vstat_t root_vs{};
    st = view_qib_root_of_replica(h->vh, replica, &root, &root_vs);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_QIB_ROOT, rtext,
                   tbs_strerror(st));
        return st;
    }
    // The link itself, then its text.
    view_fhandle_t lfh{};
    view_vstat_t lvs{};
    std::uint32_t word = 0, ulong = 0;
    bool_t flag = FALSE;
    tbs_timeval_t t{};
    st = view_clnt_cache_name_lookup(h->vh, dir_fh, name, 0, nullptr, &lfh, &lvs, &word, &ulong,
                                     &flag, &t);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_SLINK_LOOKUP, tbs_strerror(st));
        return st;
    }
    if (lvs.kind != VIEW_KIND_SLINK) {
        tbs_log_int_error("view/ws", &_view_view_msg_table, VIEW_MSG_WS_NOT_SLINK,
                          "lib/view/client/ws", __LINE__, nullptr, name);
        return TBS_ST_ERROR;
    }
    char text[WS_PNAME_SIZE];
    st = ws_detail::readlink_in_view(h->vh, &lfh, sizeof text, text);
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_SLINK_READ, tbs_strerror(st));
        return st;
    }
    text[sizeof text - 1] = '\0';
    const std::string link_path = ws_detail::join(dir_gpath != nullptr ? dir_gpath : "", name);
    // Walked from the repository's root when the link's directory lies
    // below its mount pathname, so that ".." in the text is the view's.
    std::string walk = name;
    // The starting point when dir_gpath is null or does not lie below the tag: the bare name,
    // walked from the link's own directory.
    const view_fhandle_t* from = dir_fh;
    char tag[WS_PNAME_SIZE];
    if (dir_gpath != nullptr && view_qib_tag_of_replica(replica, sizeof tag, tag) == TBS_STATUS_OK) {
        const std::size_t n = std::strlen(tag);
        // The character after the tag must end it or be a slash: tag "/r" matches "/r" and "/r/a"
        // but not "/rx". For "/r/a" and name "l" the walk becomes "a/l" from the root.
        if (std::strncmp(dir_gpath, tag, n) == 0 && (dir_gpath[n] == '\0' || dir_gpath[n] == '/')) {
            const char* below = dir_gpath + n;
            while (*below == '/') ++below;
            walk = *below != '\0' ? std::string(below) + "/" + name : std::string(name);
            from = &root;
        }
    }
    tbs_uuid_t where{};
    char real[WS_PNAME_SIZE];
    view_lookup_out_t lo{};
    // The walk writes straight into the caller's result, so the branch for a dangling link must
    // put the link's own handle and attributes back.
    lo.fh = &out->fh;
    lo.vstat = &out->vstat;
    lo.replica = &where;
    lo.real_size = sizeof real;
    lo.real = real;
    st = view_lookup_pn_ext(h->vh, replica, &root, from, walk.c_str(), 1, &lo);
    if (st == TBS_ST_ENOENT) {
        // The link names nothing the view selects: it is loaded as a link.
        out->isa_slink = 1;
        out->fh = lfh;
        out->vstat = lvs;
        if (!ws_detail::fits(text, sizeof out->target, out->target)) return TBS_ST_ENAMETOOLONG;
        return TBS_STATUS_OK;
    }
    if (st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_SLINK_RESOLVE, name,
                   tbs_strerror(st));
        return st;
    }
    // Ending on the link's own handle means that the walk did not follow it, which is an internal
    // error and not a state of the view.
    if (std::memcmp(&out->fh, &lfh, sizeof lfh) == 0) {
        tbs_log_int_error("view/ws", &_view_view_msg_table, VIEW_MSG_WS_SLINK_SAME,
                          "lib/view/client/ws", __LINE__, nullptr, static_cast<int>(lfh.words[0]), name,
                          0);
        return TBS_ST_ERROR;
    }
    // A finished walk must not end on another link either, since callers would take it for a
    // resolved target.
    if (out->vstat.kind == VIEW_KIND_SLINK) {
        tbs_log_int_error("view/ws", &_view_view_msg_table, VIEW_MSG_WS_SLINK_OTHER,
                          "lib/view/client/ws", __LINE__, nullptr, static_cast<int>(lfh.words[0]),
                          name, static_cast<int>(out->fh.words[0]), text);
        return TBS_ST_ERROR;
    }
    // The target's global pathname: where the walk from the repository's
    // root ended (the links on the way followed, as the text alone does not
    // tell); else the link's text taken from its directory.
    std::string target = text;
    // Comparing the pointer tells whether the walk began at the root, where real can be used. The
    // tag is fetched again for where, the replica the walk ended in, and overwrites the link's own
    // tag. An empty real means that repository's root.
    if (from == &root &&
        view_qib_tag_of_replica(&where, sizeof tag, tag) == TBS_STATUS_OK) {
        target = real[0] != '\0' ? ws_detail::join(tag, real) : std::string(tag);
    } else if (text[0] != '/') {
        std::vector<std::string> parts;
        std::string base = dir_gpath != nullptr ? dir_gpath : "";
        // components refuses an absolute path, so the leading slash is taken off and put back
        // afterwards: "/r/a" with the text "../b" is worked out as "r/a/../b" and becomes "/r/b".
        const bool abs = !base.empty() && base[0] == '/';
        while (!base.empty() && base[0] == '/') base.erase(0, 1);
        if (!components(base + "/" + text, &parts)) parts.clear();
        target = (abs ? "/" : "") + joined(parts, parts.size());
    }
    if (!ws_detail::fits(target, sizeof out->target, out->target)) return TBS_ST_ENAMETOOLONG;
    out->is_dir = out->vstat.kind == VIEW_KIND_DIR_VERSION ? 1 : 0;
    // Only directories can be descended into without end, so files skip the check. It reads
    // out->target, which must therefore be filled first.
    if (out->is_dir != 0 && ws_slink_is_cycle(h, link_path.c_str(), out->target) != 0) {
        int slinks = 0;
        if ((st = ws_get_uses_slinks(h, &slinks)) != TBS_STATUS_OK) return st;
        // Where the view uses symbolic links, the cycle can be loaded as a link, so it is flagged
        // and not failed. Without them the directory would have to be copied into itself, hence
        // the error.
        if (slinks != 0) {
            out->is_cycle = 1;
            return TBS_STATUS_OK;
        }
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_WS_SLINK_CYCLE, link_path.c_str());
        return TBS_ST_ELOOP;
    }
    return TBS_STATUS_OK;
}

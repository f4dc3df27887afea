// The view client's commands to the versioning file system: one command
// block each through the control device, with the fallbacks to the
// snapshot-view code, the view server and the client name cache where the
// file system is absent or refuses.
#include "view/view_tesk.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "credmap/credmap_convert.h"
#include "ks/envutl.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/strutl.h"
#include "tbs/cmsg.h"
#include "tbs/teskm.h"
#include "tesk_internal.h"
#include "view/view_cache.h"
#include "view/view_msgs.h"
#include "view/view_ns_ops.h"
#include "view/view_ops.h"
#include "view/view_teskless.h"
#include "view/view_ws.h"

namespace {

// Counts the terminator, so the longest pathname taken is 1023 characters. tbs_view_root is handed
// buffers of this size without being told the size, so a change here must keep in step with what
// that function may write.
constexpr std::size_t path_size = 1024;
// Used where no view root can be found for a tag, where the control device cannot be opened as a
// view root, and where the device answers ENOTTY. In get_xstat it counts as a failure that still
// sends the question on to the snapshot view.
constexpr tbs_status_t ST_NO_VIEW_ROOT = 1011;  // no view root, or a request not understood

// View messages.
enum : int {
    // These numbers select texts of _view_view_msg_table and those of the next enum texts of
    // _tbs_cmsg_tbs_msg_table. A number must be printed with its own table and with the arguments
    // its format takes.
    MSG_SET_CWD = 5,        // "Setting current working directory to \"%s\".\n"
    MSG_SET_TAG = 56,       // "Couldn't set view tag %s: %s\n"
    MSG_KEEP_CWD = 127,     // "Unable to preserve working dir \"%s\" from old view ..."
    MSG_UNSET_VIEW = 172,   // "Couldn't unset view: %s\n"
    MSG_NOT_LOADED = 330,   // "The TESK file system is not installed or not loaded, ..."
};
// Common messages.
enum : int {
    CMSG_NO_CWD = 83,     // "Unable to get current directory: %s.\n"
    CMSG_NO_CHDIR = 92,   // "Unable to change directory to \"%s\": %s.\n"
};

// Ties pfm_inhibit to pfm_enable by scope, so early returns also end the inhibition. Declared
// before the device is opened, it is destroyed after the device is closed.
class inhibit_section {
public:
    inhibit_section() { pfm_inhibit(); }
    ~inhibit_section() { pfm_enable(); }
    // A copy would call pfm_enable a second time for a single pfm_inhibit.
    inhibit_section(const inhibit_section&) = delete;
    inhibit_section& operator=(const inhibit_section&) = delete;
};

// Asked anew at each call and not remembered here. When it holds, the lookups skip the control
// device and go straight to the snapshot-view code.
bool tesk_absent() {
    return (tbs_tesk_ws_flags() & TBS_WS_NO_VIEW_ROOT) != 0;
}
// Where it holds, get_fhandle, view_info and invalidate return the file system's refusal as it is.
// It does not bind everywhere: get_xstat still asks the snapshot view after a failure, and
// get_fhandle and view_info do so when the file system is absent.
bool fallbacks_forbidden() {
    return (tbs_tesk_ws_flags() & TBS_WS_NO_WS) != 0;
}

// Only the value 1 sets the flag, while lookup_flags takes any value but 0. An option of 2
// therefore gives 0 here and VIEW_TESK_OPTION there.
std::uint32_t option_flag(int option) {
    return option == 1 ? VIEW_TESK_OPTION : 0;
}
// The follow bit is inverted on the way: following is the command's default, and follow == 0 adds
// VIEW_TESK_NOFOLLOW.
std::uint32_t lookup_flags(int option, int follow) {
    return (option != 0 ? VIEW_TESK_OPTION : 0) | (follow != 0 ? 0 : VIEW_TESK_NOFOLLOW);
}

// A block for a command on one pathname (sent as both pathnames) or none.
tesk_mcb_t make_block(std::uint32_t cmd, std::uint32_t flags, const char* pname, void* info,
                      std::uint32_t info_len) {
    // Starts zeroed, so a command without a pathname carries null pointers and zero lengths in
    // both pathname slots. The block stores pointers only: pname and info must stay alive until
    // the command has been sent.
    tesk_mcb_t mcb{};
    mcb.cmd = cmd;
    mcb.flags = flags;
    if (pname != nullptr) {
        // The length leaves the terminator out and the size counts it: "/a" gives 2 and 3.
        const auto len = static_cast<std::uint32_t>(std::strlen(pname));
        mcb.pname = tesk_pname_t{pname, len, len + 1, pname, len, len + 1};
    }
    mcb.info_len = info_len;
    mcb.info = info;
    mcb.status = 0;
    return mcb;
}

// Answers come back through info, written into the caller's record, while the return value carries
// only the status. Callers that must not expose a half-written answer pass a local record and copy
// it after success.
tbs_status_t send(std::uint32_t cmd, std::uint32_t flags, const char* pname, void* info,
                  std::uint32_t info_len) {
    tesk_mcb_t mcb = make_block(cmd, flags, pname, info, info_len);
    return view_teskm_ioctl(&mcb);
}

// A null text becomes the empty string, length 0 and size 1, never a null pointer. The cast is
// there because the same type also describes buffers to be filled; the result points at the
// caller's text and must not outlive it.
tesk_str_t in_str(const char* text) {
    const auto len = text != nullptr ? static_cast<std::uint32_t>(std::strlen(text)) : 0u;
    return tesk_str_t{const_cast<char*>(text != nullptr ? text : ""), len, len + 1};
}
// Buffer and size are dropped together: a null buffer gives size 0 and a size of 0 gives a null
// buffer. The file system thus never sees a pointer without room, or room without a pointer.
tesk_str_t out_str(char* buf, std::uint32_t size) {
    return tesk_str_t{size != 0 ? buf : nullptr, 0, buf != nullptr ? size : 0};
}

// The file system fills a text buffer as it likes: the last byte of each
// given buffer is made a terminator, so no caller reads past its buffer.
void terminate(char* buf, std::uint32_t size) {
    // The size test matters because size is unsigned: 0 - 1 would wrap to 4294967295 and write far
    // outside the buffer. An answer that fills the whole buffer loses its last character.
    if (buf != nullptr && size != 0) buf[size - 1] = '\0';
}
void terminate_view_texts(char* tag, std::uint32_t tag_size, char* gpath, std::uint32_t gsize,
                          char* host, std::uint32_t hsize, char* lpath, std::uint32_t lsize) {
    terminate(tag, tag_size);
    terminate(gpath, gsize);
    terminate(host, hsize);
    terminate(lpath, lsize);
}

// The tag commands name no file, so ENOENT from them means that the tag is unknown. Other statuses
// pass unchanged.
tbs_status_t not_found_as_missing(tbs_status_t st) {
    return st == TBS_ST_ENOENT ? TBS_ST_NOT_FOUND : st;
}

// ---- The snapshot-view lookup ----------------------------------------------------------

tbs_status_t ws_lookup_teskless(const char* pname, int follow, view_fhandle_t* fh,
                                view_vstat_t* vstat, tbs_uuid_t* replica, tbs_uuid_t* view_uuid) {
    return view_ws_lookup_pn(pname, follow, nullptr, fh, vstat, replica, view_uuid);
}

// ws_answer, ws_fhandle and ws_lookup_abs call through this pointer, so a test can replace the
// lookup for all three. It is never null, since the setter puts the default back when given null.
view_tesk_ws_lookup_fn ws_lookup = ws_lookup_teskless;

// ---- Extended status -------------------------------------------------------------------

struct xstat_answer {
    // The zero defaults carry meaning: vstat.kind == 0 stands for an answer that names no view
    // object, and a zero view_uuid keeps the identity mapping from running.
    view_vstat_t vstat{};
    tbs_oid_t oid{};
    tbs_uuid_t view_uuid{};
    std::uint32_t word = 0;
    tbs_uuid_t replica{};
};

// The identity mapping's remembered view and its host.
tbs_uuid_t mapped_view{};
// One view is remembered at a time, and an empty host means none is. Calls that alternate between
// two views therefore ask for the host each time, while repeated calls within one view ask once.
char mapped_host[VIEW_TESK_HOST_SIZE] = "";

bool null_uuid(const tbs_uuid_t& u) {
    static const tbs_uuid_t zero{};
    return std::memcmp(&u, &zero, sizeof u) == 0;
}

// The lookup fills a local record that is copied only on success, so a refusal leaves the caller's
// answer as it was.
tbs_status_t ws_answer(const char* pname, int follow, xstat_answer* a) {
    view_fhandle_t fh{};
    xstat_answer got;
    const tbs_status_t st =
        ws_lookup(pname, follow, &fh, &got.vstat, &got.replica, &got.view_uuid);
    if (st == TBS_STATUS_OK) {
        // The lookup returns no separate object id, so it is taken from the vstat; word keeps its
        // 0.
        got.oid = got.vstat.oid;
        *a = got;
    }
    return st;
}

// The answer is cleared first, so nothing of an earlier attempt survives beside the new file
// status. Only vstat.fstat is filled: kind stays 0 and view_uuid stays null, by which get_xstat
// knows a plain disk answer.
tbs_status_t disk_answer(const char* pname, int follow, xstat_answer* a) {
    *a = xstat_answer{};
    return view_tesk_detail::read_fstat(pname, follow, &a->vstat.fstat);
}

// Runs in stages: the file system's answer, or the snapshot view's and the disk's; then one more
// question to the snapshot view if that answer will not do; then the identity mapping if asked
// for. The caller's outputs are written at the very end, so the early returns leave them
// untouched.
tbs_status_t get_xstat(const char* pname, int follow, int option, int credmap,
                       view_vstat_t* vstat, tbs_oid_t* oid, tbs_uuid_t* view_uuid,
                       std::uint32_t* word, tbs_uuid_t* replica) {
    if (pname == nullptr) return TBS_ST_EINVAL;
    const bool allowed = !fallbacks_forbidden();
    xstat_answer a;
    tbs_status_t st = TBS_STATUS_OK;
    bool asked_ws = false, ws_done = false, fstat_failed = false, tesk_failed = false;
    tbs_status_t ws_st = TBS_STATUS_OK;  // the snapshot-view lookup's refusal when asked
    // With the file system absent, the snapshot view goes first and the disk is read only if it
    // gave nothing or fallbacks are forbidden. The other branch asks the control device first.
    if (tesk_absent()) {
        if (allowed) {
            // Remembered along with ws_st so that the later stage reuses this refusal and does not
            // repeat the lookup.
            asked_ws = true;
            ws_st = ws_answer(pname, follow, &a);
            ws_done = ws_st == TBS_STATUS_OK;
        }
        if (!ws_done) {
            st = disk_answer(pname, follow, &a);
            fstat_failed = st != TBS_STATUS_OK;
        }
    } else {
        tbs_status_t open_st = 0;
        tesk_handle_t* th = tesk_view_root_open_sil(&open_st, 1);
        if (th == nullptr) {
            // Only "not an object" lets the call go on without the device; another failure to open
            // is returned at once, with no fallback tried.
            if (open_st != TBS_ST_NOT_OBJECT) return open_st;
            tesk_failed = true;
            st = disk_answer(pname, follow, &a);
            fstat_failed = st != TBS_STATUS_OK;
            // A file found on disk is not success here. The status becomes 1011 so that the
            // snapshot view is asked, and 1011 is what the caller gets unless that lookup succeeds
            // or says ENOENT.
            if (!fstat_failed) st = ST_NO_VIEW_ROOT;
        } else {
            view_tesk_xstat_t rec{};
            // The command writes the vstat straight into the answer. After a failure it may be
            // partly filled, but it is then replaced by the snapshot view's answer or never handed
            // out.
            rec.vstat = &a.vstat;
            tesk_mcb_t mcb =
                make_block(VIEW_TESK_XSTAT, lookup_flags(option, follow), pname, &rec, sizeof rec);
            int err = 0;
            {
                // The inner block keeps the inhibition to the sending and the closing; the results
                // are judged after it has ended.
                inhibit_section held;
                // An interrupted command is sent again, with the status cleared each time so that
                // nothing written by the broken attempt is taken for the answer.
                do {
                    mcb.status = 0;
                    tesk_mcb_cmd(th, &mcb, &err);
                } while (err == EINTR);
                tesk_view_root_close(th);
            }
            // A transport error outranks the status in the block. ENOTTY means that the device
            // does not know the request and becomes 1011. A status of 0 with the NOT_VIEW flag
            // becomes "not an object", which counts as a failure and so brings in the snapshot
            // view.
            if (err == ENOTTY)
                st = ST_NO_VIEW_ROOT;
            else if (err != 0)
                st = tbs_errno2status(err);
            else if (mcb.status == 0 && (rec.flags & VIEW_TESK_XSTAT_NOT_VIEW) != 0)
                st = TBS_ST_NOT_OBJECT;
            else
                st = mcb.status;
            tesk_failed = st != TBS_STATUS_OK;
            // The other fields are copied only on success; after a failure they keep their zeros.
            if (!tesk_failed) {
                a.oid = rec.oid;
                a.view_uuid = rec.view_uuid;
                a.word = rec.word;
                a.replica = rec.replica;
            }
        }
    }
    // The snapshot view is asked (once) for an answer that names no view
    // object, and whether fallbacks are allowed or not when the file system
    // or the file status failed.
    if (!ws_done && ((st == TBS_STATUS_OK && a.vstat.kind == 0 && allowed && !asked_ws) ||
                     fstat_failed || tesk_failed)) {
        // Stays empty when the snapshot view was asked before, because then only its status ws_st
        // is looked at.
        xstat_answer w;
        const tbs_status_t got = asked_ws ? ws_st : ws_answer(pname, follow, &w);
        // The snapshot view's ENOENT overrides whatever came before, even a success with kind 0.
        // For example, a 1011 from an unopened device turns into ENOENT.
        if (got == TBS_ST_ENOENT) return TBS_ST_ENOENT;
        // Any other refusal leaves the earlier outcome standing: a plain disk file stays a success
        // with kind 0, and a failed command keeps its own status.
        if (got == TBS_STATUS_OK && !asked_ws) {
            a = w;
            st = TBS_STATUS_OK;
        }
    }
    if (st != TBS_STATUS_OK) return st;
    // Mapping needs a view, because the owner's identities are translated from the view's host.
    // Plain disk answers have a null view_uuid and pass unmapped, as does a call that does not
    // want the vstat.
    if (credmap != 0 && vstat != nullptr && !null_uuid(a.view_uuid)) {
        if (std::memcmp(&mapped_view, &a.view_uuid, sizeof mapped_view) != 0 ||
            mapped_host[0] == '\0') {
            char host[VIEW_TESK_HOST_SIZE] = "";
            tbs_uuid_t u{};
            // Only the host name is needed from this call; the remembered entry is keyed by the
            // uuid already in the answer.
            const tbs_status_t vst = view_get_view_info(pname, 0, nullptr, 0, nullptr, 0, host,
                                                        sizeof host, nullptr, 0, &u);
            if (vst != TBS_STATUS_OK) {
                // The old entry is dropped on failure, so the next call asks again. The caller's
                // outputs have not been written at this point.
                mapped_view = tbs_uuid_t{};
                mapped_host[0] = '\0';
                return vst;
            }
            mapped_view = a.view_uuid;
            strutl_cpy_buf(mapped_host, host, sizeof mapped_host);
        }
        // The file status is changed in place before it is copied out. The outputs below are
        // filled whatever this returns, so a caller must look at the status before using them.
        st = credmap_fstat_db_remote_to_local(mapped_host, &a.vstat.fstat);
    }
    if (vstat != nullptr) *vstat = a.vstat;
    if (oid != nullptr) *oid = a.oid;
    if (view_uuid != nullptr) *view_uuid = a.view_uuid;
    if (word != nullptr) *word = a.word;
    if (replica != nullptr) *replica = a.replica;
    return st;
}

// Both ids and the kind are read from the vstat, not from the separate oid output, so a single
// request serves all three and any of them may be null.
tbs_status_t get_oids(const char* pname, int follow, int option, tbs_oid_t* oid, tbs_oid_t* oid2,
                      std::int32_t* kind) {
    view_vstat_t v{};
    const tbs_status_t st = get_xstat(pname, follow, option, 0, &v, nullptr, nullptr, nullptr,
                                      nullptr);
    if (st != TBS_STATUS_OK) return st;
    if (oid != nullptr) *oid = v.oid;
    if (oid2 != nullptr) *oid2 = v.oid2;
    if (kind != nullptr) *kind = v.kind;
    return st;
}

// ---- File handle -----------------------------------------------------------------------

bool empty_fhandle(const view_fhandle_t& fh) {
    // One nonzero word is enough to make the handle count as real.
    for (std::uint32_t w : fh.words)
        if (w != 0) return false;
    return true;
}

// The lookup can succeed for something that has no file handle, which shows as all-zero words.
// That is reported as "not an object", and the caller's handle is written only for a usable one.
tbs_status_t ws_fhandle(const char* pname, int follow, view_fhandle_t* fh) {
    view_fhandle_t got{};
    view_vstat_t v{};
    tbs_uuid_t r{}, u{};
    const tbs_status_t st = ws_lookup(pname, follow, &got, &v, &r, &u);
    if (st != TBS_STATUS_OK) return st;
    if (empty_fhandle(got)) return TBS_ST_NOT_OBJECT;
    *fh = got;
    return TBS_STATUS_OK;
}

tbs_status_t get_fhandle(const char* pname, int follow, int option, view_fhandle_t* fh) {
    if (pname == nullptr || fh == nullptr) return TBS_ST_EINVAL;
    if (tesk_absent()) return ws_fhandle(pname, follow, fh);
    // Received locally, so a refused command cannot leave a partial handle with the caller.
    view_fhandle_t got{};
    const tbs_status_t st =
        send(VIEW_TESK_GET_VFH, lookup_flags(option, follow), pname, &got, sizeof got);
    if (st == TBS_STATUS_OK) {
        *fh = got;
        return st;
    }
    if (fallbacks_forbidden()) return st;
    const tbs_status_t wst = ws_fhandle(pname, follow, fh);
    // The fallback's word counts only when it found the object or knows that it is none. If the
    // file system said ENOENT and the lookup fails with a general error, the caller still gets
    // ENOENT.
    return wst == TBS_STATUS_OK || wst == TBS_ST_NOT_OBJECT ? wst : st;
}

// ---- Views -------------------------------------------------------------------------------


// The snapshot-view answer: the workspace holding the pathname and its
// view's registry entries.
tbs_status_t ws_view_answer(const char* pname, tbs_uuid_t* uuid, char* tag, std::uint32_t tag_size,
                            char* gpath, std::uint32_t gsize, char* host, std::uint32_t hsize,
                            char* lpath, std::uint32_t lsize) {
    // ws_get_view takes the host before the global path and each size before its buffer, unlike
    // the parameters here. A null buffer is passed with size 0, whatever size the caller gave.
    return ws_get_view(pname, uuid, tag != nullptr ? tag_size : 0, tag,
                       host != nullptr ? hsize : 0, host, gpath != nullptr ? gsize : 0, gpath,
                       lpath != nullptr ? lsize : 0, lpath, 0, nullptr);
}

// The same buffers serve both sources: the file system writes them through the record, the
// snapshot-view code directly. Their contents count only after success, since a refused attempt
// may have written into them.
tbs_status_t view_info(const char* pname, int option, char* tag, std::uint32_t tag_size,
                       char* gpath, std::uint32_t gsize, char* host, std::uint32_t hsize,
                       char* lpath, std::uint32_t lsize, tbs_uuid_t* uuid, int* ws_flag) {
    // Cleared before any check, so the flag is defined even on a failure; it becomes 1 only when
    // the snapshot-view code supplied the answer.
    if (ws_flag != nullptr) *ws_flag = 0;
    if (pname == nullptr) return TBS_ST_EINVAL;
    tbs_uuid_t u{};
    tbs_status_t st = TBS_STATUS_OK;
    if (tesk_absent()) {
        st = ws_view_answer(pname, &u, tag, tag_size, gpath, gsize, host, hsize, lpath, lsize);
        if (st != TBS_STATUS_OK) return st;
        if (ws_flag != nullptr) *ws_flag = 1;
    } else {
        view_tesk_view_info_t rec{};
        // The record carries pointers to the caller's own buffers, so the texts arrive in place
        // and only the uuid has to be copied afterwards.
        rec.tag = out_str(tag, tag_size);
        rec.global_path = out_str(gpath, gsize);
        rec.host = out_str(host, hsize);
        rec.local_path = out_str(lpath, lsize);
        st = send(VIEW_TESK_GET_VIEWINFO, option_flag(option), pname, &rec, sizeof rec);
        if (st == TBS_STATUS_OK) {
            u = rec.uuid;
        } else {
            if (fallbacks_forbidden()) return st;
            // The fallback's own status is dropped, so the caller learns why the file system
            // refused and not why the second try failed as well.
            if (ws_view_answer(pname, &u, tag, tag_size, gpath, gsize, host, hsize, lpath,
                               lsize) != TBS_STATUS_OK)
                return st;
            if (ws_flag != nullptr) *ws_flag = 1;
        }
    }
    // Must come before the tag is stripped, because the stripping walks the tag as a terminated
    // string.
    terminate_view_texts(tag, tag_size, gpath, gsize, host, hsize, lpath, lsize);
    if (tag != nullptr && tag_size != 0) tbs_strip_ver_ext_chars(tag);
    if (uuid != nullptr) *uuid = u;
    return TBS_STATUS_OK;
}

// Command 33 into the caller's buffers.
tbs_status_t proc_view_info(char* tag, std::uint32_t tag_size, char* gpath, std::uint32_t gsize,
                            char* host, std::uint32_t hsize, char* lpath, std::uint32_t lsize,
                            tbs_uuid_t* uuid) {
    // Asks about the process's view, so no pathname is sent. There is no snapshot-view fallback
    // and the tag is not stripped, both unlike view_info; turning ENOENT into something milder is
    // left to the callers.
    view_tesk_view_info_t rec{};
    rec.tag = out_str(tag, tag_size);
    rec.global_path = out_str(gpath, gsize);
    rec.host = out_str(host, hsize);
    rec.local_path = out_str(lpath, lsize);
    const tbs_status_t st =
        send(VIEW_TESK_GET_PROCVIEWINFO, 0, nullptr, &rec, sizeof rec);
    if (st != TBS_STATUS_OK) return st;
    terminate_view_texts(tag, tag_size, gpath, gsize, host, hsize, lpath, lsize);
    if (uuid != nullptr) *uuid = rec.uuid;
    return st;
}

// ---- Invalidations -----------------------------------------------------------------------

struct inval_req {
    // Describes one invalidation for three receivers with different numberings: kind goes to the
    // file system, cache_kind to the client name cache and server_kind to the view server. The
    // pointers are borrowed for the length of the call, and null means not given.
    std::uint32_t selector;
    std::uint32_t kind;      // command 5's
    int cache_kind;          // the client name cache's
    std::int32_t server_kind;
    const tbs_uuid_t* qib;
    const tbs_oid_t* oid;
    const char* name;
};

// The file system is tried first and its success ends the work. Otherwise the client name cache
// and then the view server are told directly. When that fails too, the caller gets the first
// failure, not the later one.
tbs_status_t invalidate(const char* tag, const inval_req& r, int* ws_flag) {
    if (ws_flag != nullptr) *ws_flag = 0;
    if (tag == nullptr) return TBS_ST_EINVAL;
    char root[path_size];
    tbs_status_t st = TBS_STATUS_OK;
    if (tbs_view_root(root, tag) != TBS_STATUS_OK) {
        // Without a root the command cannot be addressed, but the fallback needs only the tag, so
        // the call goes on.
        st = ST_NO_VIEW_ROOT;
    } else {
        view_tesk_inval_t rec{};
        rec.selector = r.selector;
        if (r.qib != nullptr) rec.qib = *r.qib;
        rec.kind = r.kind;
        if (r.oid != nullptr) rec.oid = *r.oid;
        // A missing name is sent as a null string of size 0 and not through in_str, which would
        // turn it into an empty name of size 1.
        rec.name = r.name != nullptr ? in_str(r.name) : tesk_str_t{nullptr, 0, 0};
        st = send(VIEW_TESK_IOINVAL, 0, root, &rec, sizeof rec);
        if (st == TBS_STATUS_OK) return st;
    }
    if (fallbacks_forbidden()) return st;
    view_handle h = nullptr;
    if (view_get_handle_by_tag(tag, 0, &h) != TBS_STATUS_OK) return st;
    int ws = 0;
    // If the server cannot say, the view is reported as not a snapshot view and the invalidation
    // goes on.
    if (view_ws_is_ws_view(h, &ws) != TBS_STATUS_OK) ws = 0;
    if (ws_flag != nullptr) *ws_flag = ws;
    // The client's own cache is emptied whatever the server answers next; the result of this call
    // is not looked at.
    view_clnt_cache_all_inval(h, r.cache_kind, r.qib, r.oid, r.name);
    const tbs_status_t vst = view_invalidate(h, r.server_kind, r.qib, r.oid, r.name);
    view_free_handle(h);
    return vst == TBS_STATUS_OK ? TBS_STATUS_OK : st;
}

// ---- Tags ----------------------------------------------------------------------------------

// An IPv4 address as the IPv4-mapped IPv6 one, port kept.
bool mapped_v6(const unsigned char* addr, unsigned char out[VIEW_TESK_SOCKADDR_SIZE]) {
    // Copied out and not cast, since the address list is a plain byte array with no promise of
    // alignment.
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    if (in.sin_family != AF_INET) return false;
    sockaddr_in6 six{};
    // Bytes 10 and 11 become 0xff and bytes 12 to 15 take the IPv4 address, with the first ten
    // left zero. The port is already in network order in both forms and is copied without
    // conversion.
    six.sin6_family = AF_INET6;
    six.sin6_port = in.sin_port;
    six.sin6_addr.s6_addr[10] = 0xff;
    six.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&six.sin6_addr.s6_addr[12], &in.sin_addr, 4);
    static_assert(sizeof six <= VIEW_TESK_SOCKADDR_SIZE);
    // The slot may be larger than a sockaddr_in6, so the bytes behind it are zeroed and not left
    // from an earlier address.
    std::memset(out, 0, VIEW_TESK_SOCKADDR_SIZE);
    std::memcpy(out, &six, sizeof six);
    return true;
}

// Copies the whole slot and not just the length of the family's address, so each entry of the
// caller's list must be a full VIEW_TESK_SOCKADDR_SIZE bytes. Another family is refused before out
// is touched.
bool copy_addr(const unsigned char* addr, unsigned char out[VIEW_TESK_SOCKADDR_SIZE]) {
    sa_family_t family = 0;
    std::memcpy(&family, addr + offsetof(sockaddr, sa_family), sizeof family);
    if (family != AF_INET && family != AF_INET6) return false;
    std::memcpy(out, addr, VIEW_TESK_SOCKADDR_SIZE);
    return true;
}

// Works for both tag records because each has a flag and an addr field. The first address the file
// system accepts ends the loop, and if none is accepted the last refusal is returned.
template <class R>
tbs_status_t register_with(R* rec, std::uint32_t cmd, std::uint32_t count,
                           const unsigned char* addrs, int option) {
    // No address to offer: nothing is sent.
    if (count == 0 || addrs == nullptr) return TBS_ST_EINVAL;
    rec->flag &= 0x7f;
    const std::uint32_t flags = option_flag(option);
    tbs_status_t last = TBS_ST_ERROR;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries lie back to back at a fixed stride; the index is widened first so that the
        // product is not computed in 32 bits.
        const unsigned char* a = addrs + std::size_t{i} * VIEW_TESK_SOCKADDR_SIZE;
        // An IPv4 address is offered twice, first as mapped IPv6 and then in its own form; an IPv6
        // one is offered once. A list with one of each therefore costs at most three commands.
        if (mapped_v6(a, rec->addr)) {
            last = send(cmd, flags, nullptr, rec, sizeof *rec);
            if (last == TBS_STATUS_OK) return last;
        }
        std::memset(rec->addr, 0, sizeof rec->addr);
        // An entry of an unknown family ends the registration with a general error; later
        // addresses are not tried and an earlier refusal is not reported.
        if (!copy_addr(a, rec->addr)) return TBS_ST_ERROR;
        last = send(cmd, flags, nullptr, rec, sizeof *rec);
        if (last == TBS_STATUS_OK) return last;
    }
    return last;
}

// The tag travels as the command's record, not as its pathname, so the block's pathname slots stay
// empty.
tbs_status_t tag_cmd(std::uint32_t cmd, const char* tag, int option) {
    if (tag == nullptr) return TBS_ST_EINVAL;
    tesk_str_t rec = in_str(tag);
    return not_found_as_missing(send(cmd, option_flag(option), nullptr, &rec, sizeof rec));
}

}  // namespace

// Gives the cleartext handles the same replaceable lookup; the pointer is read at each call, so a
// replacement takes effect there too.
tbs_status_t view_tesk_detail::ws_lookup_abs(const char* pname, int follow, view_fhandle_t* fh,
                                             view_vstat_t* vstat, tbs_uuid_t* replica,
                                             tbs_uuid_t* view_uuid) {
    return ws_lookup(pname, follow, fh, vstat, replica, view_uuid);
}

// ---- Sending -------------------------------------------------------------------------------

tbs_status_t view_teskm_ioctl(tesk_mcb_t* mcb) {
    // Declared before the handle is opened, so the inhibition spans opening, sending and closing,
    // and ends on the early return as well.
    inhibit_section held;
    tbs_status_t st = 0;
    tesk_handle_t* th = tesk_view_root_open(&st);
    // A null handle must not look like success, so a status of 0 is turned into "not an object".
    if (th == nullptr) return st != 0 ? st : TBS_ST_NOT_OBJECT;
    int err = 0;
    // An interrupted attempt may have changed the status, so each retry starts from the value the
    // caller put there.
    const std::int32_t entry_status = mcb->status;
    do {
        mcb->status = entry_status;
        tesk_mcb_cmd(th, mcb, &err);
    } while (err == EINTR);
    tesk_view_root_close(th);
    // Transport errors come before the block's status. ENOTTY gets the ordinary translation here;
    // only get_xstat turns it into 1011.
    if (err != 0) return tbs_errno2status(err);
    return mcb->status;
}

// ---- Statistics and caches -----------------------------------------------------------------

tbs_status_t view_teskm_get_statistics(int zero_after, view_tesk_stats_t* stats,
                                       view_tesk_cache_usage_t* usage) {
    // The order matters: counters are read before they are zeroed, and a failed read stops the
    // call so that nothing is lost unread. The cache usage comes last, so its failure may follow a
    // zeroing that has already taken place.
    tbs_status_t st = TBS_STATUS_OK;
    if (stats != nullptr &&
        (st = send(VIEW_TESK_GET_STATS, 0, nullptr, stats, sizeof *stats)) != TBS_STATUS_OK)
        return st;
    if (zero_after != 0 && (st = send(VIEW_TESK_ZERO_STATS, 0, nullptr, nullptr, 0)) != 0)
        return st;
    if (usage != nullptr)
        st = send(VIEW_TESK_GET_CACHE_USAGE, 0, nullptr, usage, sizeof *usage);
    return st;
}

tbs_status_t view_tesk_get_view_statistics(const char* tag, view_tesk_view_stats_t* rec) {
    if (tag == nullptr || rec == nullptr) return TBS_ST_EINVAL;
    // The caller's record is changed: its tag field points at the caller's tag afterwards too, and
    // must not be used once that text is gone.
    rec->tag = in_str(tag);
    return send(VIEW_TESK_GET_VIEW_STATS, 0, nullptr, rec, sizeof *rec);
}

tbs_status_t view_teskm_set_cache_sizes(view_tesk_cache_sizes_t* sizes) {
    if (sizes == nullptr) return TBS_ST_EINVAL;
    // Any of bits 1 to 3 in words[1] calls for a flush before the new sizes are set. A value of 5
    // has bit 2 and flushes; 0x11 has none of them and does not. If the flush fails, the sizes
    // stay as they were.
    if ((sizes->words[1] & 0xEu) != 0) {
        std::uint32_t flush = 2;
        const tbs_status_t st = send(VIEW_TESK_FLUSH_CACHE, 0, nullptr, &flush, sizeof flush);
        if (st != TBS_STATUS_OK) return st;
    }
    // words[0] goes out as the caller left it, whereas the functions that read or compute sizes
    // fill in the version themselves.
    return send(VIEW_TESK_SET_CACHE_SIZES, 0, nullptr, sizes, sizeof *sizes);
}

tbs_status_t view_teskm_get_cache_sizes(view_tesk_cache_sizes_t* sizes) {
    if (sizes == nullptr) return TBS_ST_EINVAL;
    // The record is both question and answer, so the version has to be in place before it is sent.
    sizes->words[0] = VIEW_TESK_CACHE_SIZES_VERSION;
    return send(VIEW_TESK_GET_CACHE_SIZES, 0, nullptr, sizes, sizeof *sizes);
}

tbs_status_t view_teskm_get_cache_defaults(view_tesk_cache_sizes_t* sizes) {
    if (sizes == nullptr) return TBS_ST_EINVAL;
    sizes->words[0] = VIEW_TESK_CACHE_SIZES_VERSION;
    // This uses the same command as view_teskm_compute_cache_sizes. The difference lies in the
    // input: here words[1] and words[18] are overwritten, there the caller's values are sent.
    sizes->words[1] = 0;
    sizes->words[18] = 0xFFFFFFFFu;
    return send(VIEW_TESK_COMPUTE_CACHE_DEFAULTS, 0, nullptr, sizes, sizeof *sizes);
}

tbs_status_t view_teskm_compute_cache_sizes(view_tesk_cache_sizes_t* sizes) {
    if (sizes == nullptr) return TBS_ST_EINVAL;
    sizes->words[0] = VIEW_TESK_CACHE_SIZES_VERSION;
    return send(VIEW_TESK_COMPUTE_CACHE_DEFAULTS, 0, nullptr, sizes, sizeof *sizes);
}

tbs_status_t view_teskm_get_cache_states(std::uint32_t states[6]) {
    if (states == nullptr) return TBS_ST_EINVAL;
    std::uint32_t enable = 0;
    const tbs_status_t st = send(VIEW_TESK_GET_CACHE_ENB, 0, nullptr, &enable, sizeof enable);
    if (st != TBS_STATUS_OK) return st;
    // Position i of the caller's array belongs to VIEW_TESK_CACHE_BITS[i], the order that
    // view_teskm_set_cache_states uses too. The array is written only after the command succeeded.
    for (int i = 0; i < 6; ++i)
        states[i] = (enable & VIEW_TESK_CACHE_BITS[i]) != 0 ? VIEW_TESK_CACHE_ON : VIEW_TESK_CACHE_OFF;
    return st;
}

tbs_status_t view_teskm_set_cache_states(const std::uint32_t states[6]) {
    if (states == nullptr) return TBS_ST_EINVAL;
    // The present mask is read first and changed bit by bit, so bits outside the six caches go
    // back as they came. If the read fails, nothing is set.
    std::uint32_t enable = 0;
    tbs_status_t st = send(VIEW_TESK_GET_CACHE_ENB, 0, nullptr, &enable, sizeof enable);
    if (st != TBS_STATUS_OK) return st;
    for (int i = 0; i < 6; ++i) {
        // A value that is neither on nor off leaves that cache as it is, which lets a caller
        // change one cache without knowing the others.
        if (states[i] == VIEW_TESK_CACHE_ON)
            enable |= VIEW_TESK_CACHE_BITS[i];
        else if (states[i] == VIEW_TESK_CACHE_OFF)
            enable &= ~VIEW_TESK_CACHE_BITS[i];
    }
    return send(VIEW_TESK_SET_CACHE_ENB, 0, nullptr, &enable, sizeof enable);
}

// ---- Objects by pathname -------------------------------------------------------------------

tbs_status_t view_teskm_change_mtype(const char* pname, std::int32_t mtype, int option) {
    if (pname == nullptr) return TBS_ST_EINVAL;
    std::int32_t rec = mtype;
    return send(VIEW_TESK_CHANGE_MTYPE, option_flag(option), pname, &rec, sizeof rec);
}

tbs_status_t view_teskm_set_audited_obj(const char* pname, int option) {
    if (pname == nullptr) return TBS_ST_EINVAL;
    std::uint32_t rec[2] = {2, 0x80000000u};
    // The flags are given as plain numbers here and do not pass through option_flag; as there,
    // only an option of exactly 1 makes the difference.
    return send(VIEW_TESK_SET_XATTR, option == 1 ? 3u : 1u, pname, rec, sizeof rec);
}

tbs_status_t view_get_fhandle(const char* pname, int option, view_fhandle_t* fh) {
    return get_fhandle(pname, 1, option, fh);
}
tbs_status_t view_lget_fhandle(const char* pname, int option, view_fhandle_t* fh) {
    return get_fhandle(pname, 0, option, fh);
}
tbs_status_t view_get_oids(const char* pname, int option, tbs_oid_t* oid, tbs_oid_t* oid2,
                           std::int32_t* kind) {
    return get_oids(pname, 1, option, oid, oid2, kind);
}
tbs_status_t view_lget_oids(const char* pname, int option, tbs_oid_t* oid, tbs_oid_t* oid2,
                            std::int32_t* kind) {
    return get_oids(pname, 0, option, oid, oid2, kind);
}
tbs_status_t view_get_xstat(const char* pname, int option, view_vstat_t* vstat, tbs_oid_t* oid,
                            tbs_uuid_t* view_uuid, std::uint32_t* word, tbs_uuid_t* replica) {
    return get_xstat(pname, 1, option, 0, vstat, oid, view_uuid, word, replica);
}
tbs_status_t view_lget_xstat(const char* pname, int option, view_vstat_t* vstat, tbs_oid_t* oid,
                             tbs_uuid_t* view_uuid, std::uint32_t* word, tbs_uuid_t* replica) {
    return get_xstat(pname, 0, option, 0, vstat, oid, view_uuid, word, replica);
}
// The mapping works on the file status inside the vstat, so with a null vstat this behaves as
// view_get_xstat does.
tbs_status_t view_get_xstat_credmap(const char* pname, int option, view_vstat_t* vstat,
                                    tbs_oid_t* oid, tbs_uuid_t* view_uuid, std::uint32_t* word,
                                    tbs_uuid_t* replica) {
    return get_xstat(pname, 1, option, 1, vstat, oid, view_uuid, word, replica);
}
tbs_status_t view_lget_xstat_credmap(const char* pname, int option, view_vstat_t* vstat,
                                     tbs_oid_t* oid, tbs_uuid_t* view_uuid, std::uint32_t* word,
                                     tbs_uuid_t* replica) {
    return get_xstat(pname, 0, option, 1, vstat, oid, view_uuid, word, replica);
}

// The out buffer must hold path_size bytes, since no size is passed. It receives the unchanged
// pathname first, and that copy is the answer whenever there is nothing to prefix.
tbs_status_t view_get_vwextpn_from_qibextpn(const char* pname, char* out) {
    if (pname == nullptr || out == nullptr) return TBS_ST_EINVAL;
    if (std::strlen(pname) >= path_size) return TBS_ST_ENAMETOOLONG;
    strutl_cpy_buf(out, pname, path_size);
    // A relative pathname is already resolved from the working directory, and without the file
    // system there is no view root to put in front.
    if (pname[0] != '/' || tesk_absent()) return TBS_STATUS_OK;
    char tag[path_size] = "";
    const tbs_status_t st =
        proc_view_info(tag, sizeof tag, nullptr, 0, nullptr, 0, nullptr, 0, nullptr);
    // A process without a current view is no error: the pathname stands as given.
    if (st == TBS_ST_ENOENT || st == TBS_ST_NOT_OBJECT) return TBS_STATUS_OK;
    if (st != TBS_STATUS_OK) return st;
    tag[sizeof tag - 1] = '\0';
    char root[path_size];
    const tbs_status_t rst = tbs_view_root(root, tag);
    if (rst != TBS_STATUS_OK) return rst;
    // Both lengths leave out the terminator, so their sum may reach 1023. A root of 20 characters
    // allows a pathname of 1003; one more is refused, and out then still holds the unprefixed
    // pathname.
    if (std::strlen(root) + std::strlen(pname) >= path_size) return TBS_ST_ENAMETOOLONG;
    // No separator is added because the pathname begins with a slash: "/view/v1" and "/src/a" give
    // "/view/v1/src/a".
    strutl_concat(out, path_size, 2, root, pname);
    return TBS_STATUS_OK;
}

// Expands to a complete function body with its own returns. It expects a parameter named pname,
// and the call passed to it must use vw, the translated pathname, in its place.
#define VIEW_TESK_QIBEXTPN(call)                                                 \
    char vw[path_size];                                                          \
    const tbs_status_t cst = view_get_vwextpn_from_qibextpn(pname, vw);          \
    if (cst != TBS_STATUS_OK) return cst;                                        \
    return call;

tbs_status_t view_teskm_change_mtype_qibextpn(const char* pname, std::int32_t mtype, int option) {
    VIEW_TESK_QIBEXTPN(view_teskm_change_mtype(vw, mtype, option))
}
tbs_status_t view_teskm_set_audited_obj_qibextpn(const char* pname, int option) {
    VIEW_TESK_QIBEXTPN(view_teskm_set_audited_obj(vw, option))
}
tbs_status_t view_get_fhandle_qibextpn(const char* pname, int option, view_fhandle_t* fh) {
    VIEW_TESK_QIBEXTPN(view_get_fhandle(vw, option, fh))
}
tbs_status_t view_lget_fhandle_qibextpn(const char* pname, int option, view_fhandle_t* fh) {
    VIEW_TESK_QIBEXTPN(view_lget_fhandle(vw, option, fh))
}
tbs_status_t view_get_xstat_qibextpn(const char* pname, int option, view_vstat_t* vstat,
                                     tbs_oid_t* oid, tbs_uuid_t* view_uuid, std::uint32_t* word,
                                     tbs_uuid_t* replica) {
    VIEW_TESK_QIBEXTPN(view_get_xstat(vw, option, vstat, oid, view_uuid, word, replica))
}
tbs_status_t view_lget_xstat_qibextpn(const char* pname, int option, view_vstat_t* vstat,
                                      tbs_oid_t* oid, tbs_uuid_t* view_uuid, std::uint32_t* word,
                                      tbs_uuid_t* replica) {
    VIEW_TESK_QIBEXTPN(view_lget_xstat_credmap(vw, option, vstat, oid, view_uuid, word, replica))
}
#undef VIEW_TESK_QIBEXTPN

// ---- Views -------------------------------------------------------------------------------

tbs_status_t view_get_view_info(const char* pname, int option, char* tag, std::uint32_t tag_size,
                                char* global_path, std::uint32_t global_size, char* host,
                                std::uint32_t host_size, char* local_path,
                                std::uint32_t local_size, tbs_uuid_t* uuid) {
    return view_info(pname, option, tag, tag_size, global_path, global_size, host, host_size,
                     local_path, local_size, uuid, nullptr);
}

tbs_status_t view_get_view_info_ws(const char* pname, int option, char* tag,
                                   std::uint32_t tag_size, char* global_path,
                                   std::uint32_t global_size, char* host, std::uint32_t host_size,
                                   char* local_path, std::uint32_t local_size, tbs_uuid_t* uuid,
                                   int* ws_flag) {
    return view_info(pname, option, tag, tag_size, global_path, global_size, host, host_size,
                     local_path, local_size, uuid, ws_flag);
}

// Asks by the pathname ".", so the working directory decides, and a snapshot view can answer.
// view_current_view_info asks for the view set on the process and has no such fallback.
tbs_status_t view_cdview_view_info(char* tag, std::uint32_t tag_size, char* global_path,
                                   std::uint32_t global_size, char* host, std::uint32_t host_size,
                                   char* local_path, std::uint32_t local_size, tbs_uuid_t* uuid) {
    return view_info(".", 0, tag, tag_size, global_path, global_size, host, host_size, local_path,
                     local_size, uuid, nullptr);
}

tbs_status_t view_current_view_info(char* tag, std::uint32_t tag_size, char* global_path,
                                    std::uint32_t global_size, char* host, std::uint32_t host_size,
                                    char* local_path, std::uint32_t local_size, tbs_uuid_t* uuid) {
    // A process view exists only with the file system, so its absence is reported in the same way
    // as having no view set.
    if (tesk_absent()) return TBS_ST_NOT_OBJECT;
    const tbs_status_t st = proc_view_info(tag, tag_size, global_path, global_size, host,
                                           host_size, local_path, local_size, uuid);
    return st == TBS_ST_ENOENT ? TBS_ST_NOT_OBJECT : st;
}

tbs_status_t view_teskm_set_current_view(const char* tag) {
    // A null and an empty tag mean the same: the process is to have no view. The command takes the
    // empty string for that.
    const bool none = tag == nullptr || tag[0] == '\0';
    tesk_str_t rec = in_str(none ? "" : tag);
    const tbs_status_t st =
        not_found_as_missing(send(VIEW_TESK_SETPROCVIEW, 0, nullptr, &rec, sizeof rec));
    if (st != TBS_STATUS_OK) {
        // Failures are printed here as well as returned, so callers need not report them again.
        // The environment is left alone; set_current_view looks after that.
        if (none)
            imsg_print(IMSG_ERROR, &_view_view_msg_table, MSG_UNSET_VIEW, tbs_strerror(st));
        else
            imsg_print(IMSG_ERROR, &_view_view_msg_table, MSG_SET_TAG, tag, tbs_strerror(st));
    }
    return st;
}

namespace {

// The current view set, CORVANDEL_ROOT with it; say_root: a view root that
// cannot be found is told as the command's own failure is.
tbs_status_t set_current_view(const char* tag, bool say_root) {
    const bool none = tag == nullptr || tag[0] == '\0';
    char root[path_size] = "";
    if (!none) {
        // The root is found before anything is changed, so an unusable tag leaves both the
        // process's view and the environment as they were. The caller gets a general error, not
        // the reason.
        const tbs_status_t rst = tbs_view_root(root, tag);
        if (rst != TBS_STATUS_OK) {
            if (say_root)
                imsg_print(IMSG_ERROR, &_view_view_msg_table, MSG_SET_TAG, tag, tbs_strerror(rst));
            return TBS_ST_ERROR;
        }
    }
    const tbs_status_t st = view_teskm_set_current_view(tag);
    if (st != TBS_STATUS_OK) return st;
    // setenv and unsetenv may move the environment while another thread reads it, hence the lock.
    // The variable is changed only after the view was set, so the two do not disagree after a
    // refusal. setenv copies root, which is a local buffer.
    evutl_lock_environ();
    if (none)
        ::unsetenv("CORVANDEL_ROOT");
    else
        ::setenv("CORVANDEL_ROOT", root, 1);
    evutl_unlock_environ();
    return st;
}

}  // namespace

tbs_status_t view_set_current_view(const char* tag) {
    return set_current_view(tag, false);
}

tbs_status_t view_set_current_view_chdir(const char* tag) {
    char cwd[path_size];
    // The name must be taken before the view changes, because it is looked up again afterwards
    // under the new view.
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, CMSG_NO_CWD,
                   tbs_strerror(tbs_errno2status(errno)));
        imsg_print(IMSG_INFO, &_view_view_msg_table, MSG_SET_CWD, "/");
        // The change of view goes ahead without a known directory; the chdir below then leads to
        // the root.
        strutl_cpy_buf(cwd, "/", sizeof cwd);
    }
    const tbs_status_t st = set_current_view(tag, true);
    if (st != TBS_STATUS_OK) return st;
    // The same name may lead to a different directory in the new view, or to none. Failing to
    // return there is only a warning: the view has been set, so the call still succeeds.
    if (::chdir(cwd) != 0) {
        imsg_print(IMSG_WARNING, &_view_view_msg_table, MSG_KEEP_CWD, cwd,
                   tbs_strerror(tbs_errno2status(errno)));
        imsg_print(IMSG_INFO, &_view_view_msg_table, MSG_SET_CWD, "/");
        if (::chdir("/") != 0)
            imsg_print(IMSG_WARNING, &_tbs_cmsg_tbs_msg_table, CMSG_NO_CHDIR, "/",
                       tbs_strerror(tbs_errno2status(errno)));
    }
    return TBS_STATUS_OK;
}

// ---- View tags ----------------------------------------------------------------------------

tbs_status_t view_teskm_register_tag(const char* tag, const char* global_path, const char* host,
                                     const char* host_path, const tbs_uuid_t* uuid,
                                     std::uint32_t count, const unsigned char* addrs, int option) {
    return view_teskm_register_tag_ex(tag, global_path, host, host_path, nullptr, uuid, count,
                                      addrs, option);
}

tbs_status_t view_teskm_register_tag_ex(const char* tag, const char* global_path,
                                        const char* host, const char* host_path,
                                        const char* extra_path, const tbs_uuid_t* uuid,
                                        std::uint32_t count, const unsigned char* addrs,
                                        int option) {
    if (tag == nullptr || global_path == nullptr || host == nullptr || host_path == nullptr ||
        uuid == nullptr)
        return TBS_ST_EINVAL;
    // Without an extra path the shorter record goes out under its own command. An empty extra path
    // is not null and takes the extended one.
    if (extra_path == nullptr) {
        view_tesk_mkviewtag_t rec{};
        rec.tag = in_str(tag);
        rec.global_path = in_str(global_path);
        // Both global path fields receive the same text, since the callers supply only one. The
        // strings are borrowed and stay valid while register_with tries the addresses.
        rec.global_path2 = in_str(global_path);
        rec.host = in_str(host);
        rec.host_path = in_str(host_path);
        rec.uuid = *uuid;
        return register_with(&rec, VIEW_TESK_MKVIEWTAG, count, addrs, option);
    }
    view_tesk_mkviewtag_ext_t rec{};
    rec.tag = in_str(tag);
    rec.global_path = in_str(global_path);
    rec.global_path2 = in_str(global_path);
    rec.host = in_str(host);
    rec.host_path = in_str(host_path);
    rec.extra_path = in_str(extra_path);
    rec.uuid = *uuid;
    return register_with(&rec, VIEW_TESK_MKVIEWTAG_EXT, count, addrs, option);
}

tbs_status_t view_teskm_unregister_tag(const char* tag, int option) {
    return tag_cmd(VIEW_TESK_RMVIEWTAG, tag, option);
}

tbs_status_t view_teskm_unregister_alltags() {
    return not_found_as_missing(send(VIEW_TESK_RMALLVIEWTAGS, 0, nullptr, nullptr, 0));
}

tbs_status_t view_teskm_export_tag(const char* tag, std::int32_t id, int option) {
    if (tag == nullptr) return TBS_ST_EINVAL;
    view_tesk_tag_id_t rec{in_str(tag), id};
    return not_found_as_missing(
        send(VIEW_TESK_EXPORTVIEWTAG, option_flag(option), nullptr, &rec, sizeof rec));
}

tbs_status_t view_teskm_unexport_tag(const char* tag, int option) {
    return tag_cmd(VIEW_TESK_UNEXPORTVIEWTAG, tag, option);
}

tbs_status_t view_teskm_get_tag_exportid(const char* tag, int option, std::int32_t* id) {
    if (tag == nullptr || id == nullptr) return TBS_ST_EINVAL;
    // The -1 is set beforehand as a mark: if it is still there after a successful command, the tag
    // has no export id, and the caller gets "not found" with its own id untouched.
    view_tesk_tag_id_t rec{in_str(tag), -1};
    const tbs_status_t st = not_found_as_missing(
        send(VIEW_TESK_GET_VIEWTAG_EXPORT, option_flag(option), nullptr, &rec, sizeof rec));
    if (st != TBS_STATUS_OK) return st;
    if (rec.id == -1) return TBS_ST_NOT_FOUND;
    *id = rec.id;
    return st;
}

namespace {
view_tesk_readdir_fn scan_readdir = ::readdir;
}  // namespace

void view_tesk_set_readdir_hook_for_test(view_tesk_readdir_fn fn) {
    scan_readdir = fn != nullptr ? fn : ::readdir;
}

// Walks the folder that holds the view roots and hands each directory's full pathname to fn. A
// nonzero result from fn stops the walk and becomes the return value.
tbs_status_t view_tesk_scan_registered_views(view_tesk_scan_fn fn, void* data) {
    if (fn == nullptr) return TBS_ST_EINVAL;
    char root[path_size] = "";
    // An empty tag yields the folder above the single views' roots.
    if (tbs_view_root(root, "") != TBS_STATUS_OK) return ST_NO_VIEW_ROOT;
    // Trailing slashes are cut so that joining adds exactly one: "/view/" becomes "/view". A root
    // of "/" keeps its slash, because the loop stops at length 1.
    std::size_t len = std::strlen(root);
    while (len > 1 && root[len - 1] == '/') root[--len] = '\0';
    if (len == 0) return ST_NO_VIEW_ROOT;
    DIR* d = ::opendir(root);
    if (d == nullptr) {
        const tbs_status_t st = tbs_errno2status(errno);
        imsg_print(IMSG_ERROR, &_view_view_msg_table, MSG_NOT_LOADED, tbs_strerror(st));
        return st;
    }
    tbs_status_t result = 0;
    while (result == 0) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared in each round because fn or lstat may have left a value in it.
        errno = 0;
        struct dirent* e = scan_readdir(d);
        if (e == nullptr) {
            // The end of the folder leaves errno alone; a failed read is
            // not the end of the views.
            if (errno != 0) result = tbs_errno2status(errno);
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        char path[path_size];
        // A name that would not fit with its terminator is passed over without ending the walk.
        if (std::strlen(root) + 1 + std::strlen(e->d_name) >= sizeof path) continue;
        // When the root is "/" no second slash is put in.
        strutl_concat(path, sizeof path, 3, root, std::strcmp(root, "/") == 0 ? "" : "/",
                      e->d_name);
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link to a directory is not reported. An
        // entry that vanished since it was read is skipped as well.
        if (::lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // The pathname lives in this round's buffer; fn must copy it to keep it.
        result = fn(path, data);
    }
    ::closedir(d);
    return result;
}

// ---- Invalidations ------------------------------------------------------------------------

std::uint32_t view_tesk_obj_inval_kind(std::int32_t mtype) {
    // Chooses the file system's kind for an object, while view_tesk_obj_server_kind chooses the
    // view server's for the same mtype; a change to one needs a look at the other. For example,
    // 124 gives VIEW_TESK_INVAL_OBJ7 here and 6 there.
    switch (mtype) {
    case 14:
    case 27:
        return VIEW_TESK_INVAL_OBJ5;
    case 124:
    case 130:
        return VIEW_TESK_INVAL_OBJ7;
    case 126:
    case 131:
        return VIEW_TESK_INVAL_OBJ6;
    default:
        return VIEW_TESK_INVAL_OBJ;
    }
}

std::int32_t view_tesk_obj_server_kind(std::int32_t mtype) {
    // The grouping is coarser than the file system's: 14 and 27 have a kind of their own there but
    // fall under the default 3 here.
    switch (mtype) {
    case 124:
    case 130:
        return 6;
    case 126:
    case 131:
        return 5;
    default:
        return 3;
    }
}

tbs_status_t view_inval_name_oid(const char* tag, const tbs_uuid_t* qib, const tbs_oid_t* dir,
                                 const char* name, int* ws_flag) {
    // Differs from view_inval_name only in the selector sent to the file system; the fallback
    // through the name cache and the view server is the same for both.
    return invalidate(tag,
                      {VIEW_TESK_INVAL_BY_OID, VIEW_TESK_INVAL_NAME, VCC_INVAL_NAME, 4, qib, dir,
                       name},
                      ws_flag);
}

tbs_status_t view_inval_name(const char* tag, const tbs_uuid_t* qib, const tbs_oid_t* dir,
                             const char* name, int* ws_flag) {
    return invalidate(tag,
                      {VIEW_TESK_INVAL_OTHER, VIEW_TESK_INVAL_NAME, VCC_INVAL_NAME, 4, qib, dir,
                       name},
                      ws_flag);
}

tbs_status_t view_inval_view(const char* tag, int* ws_flag) {
    // The tag alone says what is invalid, so no replica, object or name goes along.
    return invalidate(
        tag, {VIEW_TESK_INVAL_OTHER, VIEW_TESK_INVAL_VIEW, VCC_INVAL_VIEW, 1, nullptr, nullptr, nullptr},
        ws_flag);
}

tbs_status_t view_teskm_inval_qib(const char* tag, const tbs_uuid_t* qib, int* ws_flag) {
    return invalidate(
        tag, {VIEW_TESK_INVAL_OTHER, VIEW_TESK_INVAL_QIB, VCC_INVAL_QIB, 2, qib, nullptr, nullptr},
        ws_flag);
}

tbs_status_t view_teskm_inval_obj_oid(const char* tag, const tbs_uuid_t* qib, const tbs_oid_t* obj,
                                      int* ws_flag) {
    // No mtype is known here, so the general object kind is sent; view_inval_obj can choose a
    // narrower one.
    return invalidate(
        tag, {VIEW_TESK_INVAL_BY_OID, VIEW_TESK_INVAL_OBJ, VCC_INVAL_OBJ, 2, qib, obj, nullptr},
        ws_flag);
}

tbs_status_t view_inval_obj(const char* tag, const tbs_uuid_t* qib, const tbs_oid_t* obj,
                            std::int32_t mtype, int* ws_flag) {
    // The mtype affects the file system's and the server's kinds, while the client name cache gets
    // VCC_INVAL_OBJ whatever the mtype.
    return invalidate(tag,
                      {VIEW_TESK_INVAL_OTHER, view_tesk_obj_inval_kind(mtype), VCC_INVAL_OBJ,
                       view_tesk_obj_server_kind(mtype), qib, obj, nullptr},
                      ws_flag);
}

tbs_status_t view_inval_set_ws_version(view_handle h, const tbs_oid_t* qib, const tbs_oid_t* obj) {
    // Touches only the client name cache of the given handle; neither the file system nor the view
    // server is told. The handle stays the caller's.
    return view_clnt_cache_all_inval(h, VCC_INVAL_OBJ, qib, obj, nullptr);
}

// ---- For tests -------------------------------------------------------------------------------

void view_tesk_set_ws_lookup_for_test(view_tesk_ws_lookup_fn fn) {
    ws_lookup = fn != nullptr ? fn : ws_lookup_teskless;
}

void view_tesk_reset_for_test() {
    // Forgetting the view and its host makes the next mapped status ask for the host again, so no
    // test sees an earlier test's answer. The readdir hook is not reset here and has its own
    // setter.
    mapped_view = tbs_uuid_t{};
    mapped_host[0] = '\0';
    ws_lookup = ws_lookup_teskless;
}

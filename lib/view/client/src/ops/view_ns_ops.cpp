// The view server's core and namespace operations: names, attributes,
// links, directories, cleartext, configuration records and specification,
// containers and the server's life.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "credmap/credmap_convert.h"
#include "credmap/credmap_map.h"
#include "ks/imsg.h"
#include "tbs/cmsg.h"
#include "tbs/status.h"
#include "view/view_ns_ops.h"
#include "view/view_ops.h"
#include "view_ops_call.h"
#include "../stg/view_internal.h"

using view_detail::call_opts;
using view_detail::copy_text;
using view_detail::fits;
using view_detail::no_reply_call;
using view_detail::null_call;
using view_detail::release;
using view_detail::rpc;

namespace {

// The owner and group of a view stat from the server host's domain.
tbs_status_t map_ids(view_handle h, view_vstat_t* v) {
    // The ids are converted in place, in the decoded reply. Callers therefore map first and copy
    // out afterwards, so a failed mapping leaves the caller's own vstat untouched.
    return credmap_fstat_db_remote_to_local(view_get_host(h), &v->fstat);
}

using getattr_xdr = bool_t (*)(XDR*, view_getattr_reply_t*);

// Picks the procedure number and message label that suit the view's level. It suits operations
// whose request and reply do not depend on whether the view is automatic; those that need that
// answer call view_detail::choose_proc directly.
tbs_status_t choose(view_handle h, view_level_op_t op, std::uint32_t* proc, const char** label) {
    return view_proc_for(h, op, proc, label);
}

// Selects the older reply decoders: level 8 takes the v8 form, level 9 and up the current one. The
// handle is dereferenced without a check, so the null test on h has to come first.
bool v8(view_handle h) {
    return h->vsh->level < 9;
}

// Shared path for operations whose whole result is one directory modification record. The template
// ties the encoder to its request type, so a mismatched pair does not compile.
template <class Req>
tbs_status_t dir_mod_call(view_handle h, view_level_op_t op, bool_t (*xq)(XDR*, Req*), Req* q,
                          view_dir_mod_t* mod) {
    // Both are filled in by choose. An operation it refuses returns here before anything is sent.
    std::uint32_t proc = 0;
    const char* label = nullptr;
    tbs_status_t st = choose(h, op, &proc, &label);
    if (st != TBS_STATUS_OK) return st;
    view_dir_mod_reply_t r{};
    // A false return means there is no reply to read and st already holds the reason. A true
    // return still leaves the server's own status in st, which is why it is tested again below.
    if (!rpc(h, proc, xq, q, v8(h) ? xdr_view_dir_mod_v8_reply_t : xdr_view_dir_mod_reply_t, &r,
             call_opts{label}, &st))
        return st;
    // The caller's record is written on success alone; after a failure it keeps whatever it held
    // before.
    if (st == TBS_STATUS_OK && mod != nullptr) *mod = r.mod;
    return st;
}

// Fetches one piece of text for a file handle, together with a word and, for some procedures, a
// flag. A null flag is not just an unwanted output: it selects the readlink reply layout, while a
// non-null one selects the cleartext layout. The wrong choice would decode the reply with the
// wrong routine.
tbs_status_t pname_call(view_handle h, std::uint32_t proc, const char* label,
                        const view_fhandle_t* fh, std::uint32_t size, char* buf,
                        std::uint32_t* word, bool_t* flag, int timeout) {
    // A zero size is refused along with the null pointers, since the reply needs room for at least
    // the text's terminator.
    if (h == nullptr || fh == nullptr || buf == nullptr || size == 0) return TBS_ST_EINVAL;
    view_readlink_req_t q{};
    q.fh = *fh;
    q.size = size;
    call_opts o{label};
    // view_cltxt passes the value from view_cltxt_timeout; view_readlink and view_cltxt_pname pass
    // -1.
    o.timeout = timeout;
    tbs_status_t st = TBS_STATUS_OK;
    if (flag == nullptr) {
        // The reply is pointed at the caller's buffer, with its size, before the call, so no copy
        // of the text is made afterwards.
        view_readlink_reply_t r{};
        r.pname = buf;
        r.size = size;
        if (rpc(h, proc, xdr_view_readlink_req_t, &q, xdr_view_readlink_reply_t, &r, o, &st) &&
            st == TBS_STATUS_OK && word != nullptr)
            *word = r.word;
        return st;
    }
    // The same request as above, but this reply also has a flag, which is known to be wanted here
    // and so is stored without a null test.
    view_cltxt_reply_t r{};
    r.pname = buf;
    r.size = size;
    if (rpc(h, proc, xdr_view_readlink_req_t, &q, xdr_view_cltxt_reply_t, &r, o, &st) &&
        st == TBS_STATUS_OK) {
        if (word != nullptr) *word = r.word;
        *flag = r.flag;
    }
    return st;
}

}  // namespace

// Reads the cleartext timeout from the environment each time it is called, so a change to the
// variable takes effect on the next view_cltxt. The result lies between 1 and
// VIEW_CLTXT_TIMEOUT_MAX unless the default is returned.
int view_cltxt_timeout() {
    const char* v = std::getenv("CORVANDEL_VIEW_CLTXT_TIMEOUT");
    if (v == nullptr || *v == '\0') return VIEW_CLTXT_TIMEOUT_DEFAULT;
    char* end = nullptr;
    // strtol reports overflow through errno and never clears it, so a value left by an earlier
    // call would make a good number look bad.
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    // The whole string has to be a positive number. "30" is accepted, while "30s" stops at the s,
    // "abc" has no digits and "0" is below 1, and these three give the default. A number too large
    // for a long also gives the default, not the maximum.
    if (end == v || *end != '\0' || errno != 0 || n < 1) return VIEW_CLTXT_TIMEOUT_DEFAULT;
    // A number that fits a long but exceeds the limit is cut to the limit. The comparison is made
    // before the cast, so the narrowing to int is applied to values already within range.
    return n > VIEW_CLTXT_TIMEOUT_MAX ? VIEW_CLTXT_TIMEOUT_MAX : static_cast<int>(n);
}

// ---- Core operations ----------------------------------------------------------------------

tbs_status_t view_getattr(view_handle h, const view_fhandle_t* fh, view_fhandle_t* fh_out,
                          view_vstat_t* vstat, view_name_state_t* state, bool_t* flag,
                          tbs_uuid_t* uuid, std::uint32_t* word) {
    // Only the handle and the file are required; each output may be null if the caller has no use
    // for it.
    if (h == nullptr || fh == nullptr) return TBS_ST_EINVAL;
    std::uint32_t proc = 0;
    const char* label = nullptr;
    // This operation needs the automatic answer as well as the procedure, because it changes the
    // layout of the reply.
    bool automatic = false;
    tbs_status_t st = view_detail::choose_proc(h, VIEW_OP_GETATTR, &proc, &label, &automatic);
    if (st != TBS_STATUS_OK) return st;
    // The automatic test comes first, ahead of the level test, because that reply carries a uuid
    // and a word the other two lack.
    const getattr_xdr xr = automatic ? xdr_view_getattr_v9plus_reply_t
                           : v8(h)   ? xdr_view_getattr_v8_reply_t
                                     : xdr_view_getattr_reply_t;
    view_getattr_req_t q{};
    q.fh = *fh;
    view_getattr_reply_t r{};
    if (!rpc(h, proc, xdr_view_getattr_req_t, &q, xr, &r, call_opts{label}, &st)) return st;
    if (st != TBS_STATUS_OK) return st;
    // Outputs are written after the request has been copied and the reply decoded, so fh_out may
    // point at the same handle as fh.
    if (fh_out != nullptr) *fh_out = r.fh;
    if (vstat != nullptr) *vstat = r.vstat;
    if (state != nullptr) *state = r.state;
    if (flag != nullptr) *flag = r.flag;
    // For a view that is not automatic, uuid and word are left as they were, even though the call
    // succeeds. A caller that reads them regardless must set them beforehand.
    if (automatic) {
        if (uuid != nullptr) *uuid = r.uuid;
        if (word != nullptr) *word = r.word;
    }
    return st;
}

// Sends a set of attribute changes and returns the resulting attributes from the reply, so no
// separate view_getattr is needed to see them.
tbs_status_t view_setattr(view_handle h, const view_fhandle_t* fh, const view_set_attr_t* attr,
                          view_vstat_t* vstat) {
    if (h == nullptr || fh == nullptr || attr == nullptr) return TBS_ST_EINVAL;
    std::uint32_t proc = 0;
    const char* label = nullptr;
    tbs_status_t st = choose(h, VIEW_OP_SETATTR, &proc, &label);
    if (st != TBS_STATUS_OK) return st;
    view_setattr_req_t q{};
    q.fh = *fh;
    q.attr = *attr;
    view_dir_reply_t r{};
    // The attributes are copied out when the call went through, the server agreed and the caller
    // asked for them; in the other cases st alone tells what happened.
    if (rpc(h, proc, xdr_view_setattr_req_t, &q,
            v8(h) ? xdr_view_dir_v8_reply_t : xdr_view_dir_reply_t, &r, call_opts{label}, &st) &&
        st == TBS_STATUS_OK && vstat != nullptr)
        *vstat = r.vstat;
    return st;
}

// Asks for the root handle of a replica in this view, with path2 supplied by the caller.
// view_replica_root is the variant that works out path2 itself and then calls this one.
tbs_status_t view_replica_root_ext(view_handle h, const tbs_uuid_t* replica,
                                   const tbs_uuid_t* uuid2, const char* name, const char* path,
                                   const char* path2, std::int32_t kind, const char* pname,
                                   view_fhandle_t* fh, view_vstat_t* vstat, view_vstat_t* vstat2,
                                   view_name_state_t* state) {
    // The three texts go into fixed arrays in the request, so their lengths are checked before
    // copy_text runs. pname is passed by pointer and has no such limit here.
    if (h == nullptr || replica == nullptr || !fits(name, VIEW_NAME_SIZE) ||
        !fits(path, VIEW_PATH_SIZE) || !fits(path2, VIEW_PATH_SIZE))
        return TBS_ST_EINVAL;
    std::uint32_t proc = 0;
    const char* label = nullptr;
    bool automatic = false;
    tbs_status_t st =
        view_detail::choose_proc(h, VIEW_OP_REPLICA_ROOT_EXT, &proc, &label, &automatic);
    if (st != TBS_STATUS_OK) return st;
    view_replica_root_req_t q{};
    q.replica = *replica;
    // An absent uuid2 travels as all zeros, because the request was cleared when it was declared.
    if (uuid2 != nullptr) q.uuid2 = *uuid2;
    copy_text(q.name, name);
    copy_text(q.path, path);
    copy_text(q.path2, path2);
    q.kind = kind;
    // The XDR routines serve both encoding and decoding and so take non-const fields. This one is
    // encoded from, and the cast is there to fit the type.
    q.pname = const_cast<char*>(pname);
    view_getattr_reply_t r{};
    // Two independent choices: the request layout follows the automatic answer, the reply layout
    // follows the view's level.
    if (!rpc(h, proc, automatic ? xdr_view_replica_root_v9plus_req_t : xdr_view_replica_root_req_t,
             &q, v8(h) ? xdr_view_getattr_v8_reply_t : xdr_view_getattr_reply_t, &r,
             call_opts{label}, &st))
        return st;
    // A caller refused the root still learns its name state.
    if ((st == TBS_STATUS_OK || st == TBS_ST_EACCES) && state != nullptr) *state = r.state;
    if (st != TBS_STATUS_OK) return st;
    if (fh != nullptr) *fh = r.fh;
    if (vstat != nullptr) *vstat = r.vstat;
    if (vstat2 != nullptr) *vstat2 = r.vstat;
    return st;
}

namespace {

// Process-wide state, shared by all views. Both hooks stay null until view_set_replica_hooks is
// called, and view_replica_root needs both when the view is automatic.
view_register_replica_fn register_replica_hook = nullptr;
view_replica_tag_fn replica_tag_hook = nullptr;

}  // namespace

// Replaces both hooks together, so passing null for one removes it rather than keeping the earlier
// one. The functions are called back from view_replica_root.
void view_set_replica_hooks(view_register_replica_fn register_replica,
                            view_replica_tag_fn get_tag) {
    register_replica_hook = register_replica;
    replica_tag_hook = get_tag;
}

// Finds the path2 argument for view_replica_root_ext: the replica's tag for an automatic view, and
// an empty string for any other. The remaining arguments pass through unchanged and are checked
// there.
tbs_status_t view_replica_root(view_handle h, const tbs_uuid_t* replica, const tbs_uuid_t* uuid2,
                               const char* name, const char* path, std::int32_t kind,
                               const char* pname, view_fhandle_t* fh, view_vstat_t* vstat,
                               view_vstat_t* vstat2, view_name_state_t* state) {
    if (h == nullptr || replica == nullptr) return TBS_ST_EINVAL;
    int automatic = 0;
    tbs_status_t st = view_ws_is_automatic_view(h, &automatic);
    if (st != TBS_STATUS_OK) return st;
    // Starts empty so that a view which is not automatic sends an empty path2 without touching the
    // hooks.
    char tag[VIEW_PATH_SIZE] = "";
    if (automatic != 0) {
        // Without both hooks no tag can be found, so an automatic view fails here with nothing
        // sent for the root.
        if (register_replica_hook == nullptr || replica_tag_hook == nullptr) return TBS_ST_ERROR;
        // The replica is registered before its tag is asked for, and a failed registration skips
        // the tag and becomes the result.
        st = register_replica_hook(replica);
        if (st == TBS_STATUS_OK) st = replica_tag_hook(replica, sizeof tag, tag);
        if (st != TBS_STATUS_OK) return st;
        // Ends the text whatever the hook wrote, because view_replica_root_ext goes on to measure
        // and copy it as a string.
        tag[sizeof tag - 1] = '\0';
    }
    return view_replica_root_ext(h, replica, uuid2, name, path, tag, kind, pname, fh, vstat, vstat2,
                                 state);
}

// Resolves one name in a directory to a handle and attributes. The name itself must fit the
// request's fixed array, whereas pname goes by pointer.
tbs_status_t view_lookup(view_handle h, const view_fhandle_t* dir, const char* name,
                         std::int32_t kind, const char* pname, view_fhandle_t* fh,
                         view_vstat_t* vstat, std::uint32_t* word, std::uint32_t* ulong,
                         bool_t* flag, tbs_timeval_t* time) {
    if (h == nullptr || dir == nullptr || name == nullptr || !fits(name, VIEW_NAME_SIZE))
        return TBS_ST_EINVAL;
    std::uint32_t proc = 0;
    const char* label = nullptr;
    tbs_status_t st = choose(h, VIEW_OP_LOOKUP, &proc, &label);
    if (st != TBS_STATUS_OK) return st;
    view_lookup_req_t q{};
    q.dir = *dir;
    copy_text(q.name, name);
    q.kind = kind;
    q.pname = const_cast<char*>(pname);
    view_lookup_reply_t r{};
    if (!rpc(h, proc, xdr_view_lookup_req_t, &q,
             v8(h) ? xdr_view_lookup_v8_reply_t : xdr_view_lookup_reply_t, &r, call_opts{label},
             &st))
        return st;
    // Written before the status is looked at, so a caller whose lookup the server refused still
    // gets the word. The other outputs are filled on success alone, and a call that brought no
    // reply leaves word untouched too.
    if (word != nullptr) *word = r.word;
    if (st != TBS_STATUS_OK) return st;
    if (fh != nullptr) *fh = r.fh;
    if (vstat != nullptr) *vstat = r.vstat;
    if (ulong != nullptr) *ulong = r.ulong;
    if (flag != nullptr) *flag = r.flag;
    if (time != nullptr) *time = r.time;
    return st;
}

tbs_status_t view_readlink(view_handle h, const view_fhandle_t* fh, std::uint32_t size, char* buf,
                           std::uint32_t* word) {
    // The null flag selects the readlink reply layout in pname_call. The procedure number is
    // fixed, so the view's level plays no part.
    return pname_call(h, 29, "view_readlink", fh, size, buf, word, nullptr, -1);
}

namespace {

// Common body of create, symlink and mkdir. With symlink_form set, xq and mq are used and xc and
// cq may be null; otherwise it is the other way round. The flag also picks the reply decoder, so
// it must agree with the request pair passed in.
tbs_status_t create_like(view_handle h, view_level_op_t op, bool symlink_form,
                         bool_t (*xq)(XDR*, view_mkdir_req_t*), view_mkdir_req_t* mq,
                         bool_t (*xc)(XDR*, view_create_req_t*), view_create_req_t* cq,
                         view_fhandle_t* fh, view_vstat_t* vstat, view_dir_mod_t* mod,
                         std::uint32_t* word) {
    std::uint32_t proc = 0;
    const char* label = nullptr;
    tbs_status_t st = choose(h, op, &proc, &label);
    if (st != TBS_STATUS_OK) return st;
    // The new file's canonical pathname is not the caller's: it is taken
    // whatever its length and handed back with the reply.
    view_create_reply_t r{};
    // The two branches differ in request type and decoder but fill the same reply structure, which
    // lets the code after them be shared.
    bool ok = false;
    if (symlink_form)
        ok = rpc(h, proc, xq, mq, v8(h) ? xdr_view_symlink_v8_reply_t : xdr_view_symlink_reply_t,
                 &r, call_opts{label}, &st);
    else
        ok = rpc(h, proc, xc, cq, v8(h) ? xdr_view_create_v8_reply_t : xdr_view_create_reply_t, &r,
                 call_opts{label}, &st);
    // The early return skips the release, which is for a reply that was actually received.
    if (!ok) return st;
    // The results are copied by value before the release below, so none of them depends on memory
    // that the reply owns.
    if (st == TBS_STATUS_OK) {
        if (fh != nullptr) *fh = r.fh;
        if (vstat != nullptr) *vstat = r.vstat;
        if (mod != nullptr) *mod = r.mod;
        if (word != nullptr) *word = r.word;
    }
    // The release has to name the same decoder that filled the reply, since that routine knows
    // which fields hold allocated memory. It runs for a refusal by the server as well as for
    // success.
    if (symlink_form)
        release(h, v8(h) ? xdr_view_symlink_v8_reply_t : xdr_view_symlink_reply_t, &r);
    else
        release(h, v8(h) ? xdr_view_create_v8_reply_t : xdr_view_create_reply_t, &r);
    return st;
}

}  // namespace

tbs_status_t view_create(view_handle h, const view_dir_arg_t* dir, const view_set_attr_t* attr,
                         std::uint32_t word_in, const tbs_timeval_t* time, view_fhandle_t* fh,
                         view_vstat_t* vstat, view_dir_mod_t* mod, std::uint32_t* word) {
    // The name arrives inside dir, so its length is checked in place and the whole structure is
    // then copied.
    if (h == nullptr || dir == nullptr || attr == nullptr || time == nullptr ||
        !fits(dir->name, VIEW_NAME_SIZE))
        return TBS_ST_EINVAL;
    view_create_req_t q{};
    q.dir = *dir;
    q.attr = *attr;
    q.word = word_in;
    q.time = *time;
    // Passing false selects the create request and reply, so the symlink pair is left null. Of the
    // three callers of create_like, this one alone has a use for the returned word.
    return create_like(h, VIEW_OP_CREATE, false, nullptr, nullptr, xdr_view_create_req_t, &q, fh,
                       vstat, mod, word);
}

namespace {

// A name taken out of a directory (remove, rmdir).
tbs_status_t unlink_call(view_handle h, view_level_op_t op, const view_dir_arg_t* dir,
                         const tbs_timeval_t* time, view_dir_mod_t* mod) {
    if (h == nullptr || dir == nullptr || time == nullptr) return TBS_ST_EINVAL;
    view_dir_req_t q{};
    q.dir = *dir;
    q.time = *time;
    // Remove and rmdir send an identical request; op alone decides which procedure receives it.
    return dir_mod_call(h, op, xdr_view_dir_req_t, &q, mod);
}

}  // namespace

tbs_status_t view_remove(view_handle h, const view_dir_arg_t* dir, const tbs_timeval_t* time,
                         view_dir_mod_t* mod) {
    return unlink_call(h, VIEW_OP_REMOVE, dir, time, mod);
}

tbs_status_t view_rmdir(view_handle h, const view_dir_arg_t* dir, const tbs_timeval_t* time,
                        view_dir_mod_t* mod) {
    return unlink_call(h, VIEW_OP_RMDIR, dir, time, mod);
}

// Both ends of the rename are sent in one request, and a single modification record comes back
// even though two directories may be involved.
tbs_status_t view_rename(view_handle h, const view_dir_arg_t* from, const view_dir_arg_t* to,
                         const tbs_timeval_t* time, view_dir_mod_t* mod) {
    if (h == nullptr || from == nullptr || to == nullptr || time == nullptr) return TBS_ST_EINVAL;
    view_rename_req_t q{};
    q.from = *from;
    q.to = *to;
    q.time = *time;
    return dir_mod_call(h, VIEW_OP_RENAME, xdr_view_rename_req_t, &q, mod);
}

tbs_status_t view_symlink(view_handle h, const view_fhandle_t* dir, const char* name,
                          const char* target, const view_set_attr_t* attr,
                          const tbs_timeval_t* time, view_fhandle_t* fh, view_vstat_t* vstat,
                          view_dir_mod_t* mod) {
    if (h == nullptr || dir == nullptr || name == nullptr || target == nullptr || attr == nullptr ||
        time == nullptr || !fits(name, VIEW_NAME_SIZE))
        return TBS_ST_EINVAL;
    view_mkdir_req_t q{};
    q.dir = *dir;
    copy_text(q.name, name);
    // The target is sent by pointer, so unlike the name it is not held to the size of a fixed
    // array at this point.
    q.target = const_cast<char*>(target);
    q.attr = *attr;
    q.time = *time;
    return create_like(h, VIEW_OP_SYMLINK, true, xdr_view_symlink_req_t, &q, nullptr, nullptr, fh,
                       vstat, mod, nullptr);
}

// Uses the same request structure as view_symlink but leaves target null and encodes it with the
// mkdir routine.
tbs_status_t view_mkdir(view_handle h, const view_fhandle_t* dir, const char* name,
                        const view_set_attr_t* attr, const tbs_timeval_t* time, view_fhandle_t* fh,
                        view_vstat_t* vstat, view_dir_mod_t* mod) {
    if (h == nullptr || dir == nullptr || name == nullptr || attr == nullptr || time == nullptr ||
        !fits(name, VIEW_NAME_SIZE))
        return TBS_ST_EINVAL;
    view_mkdir_req_t q{};
    q.dir = *dir;
    copy_text(q.name, name);
    q.attr = *attr;
    q.time = *time;
    // The true argument does not mean that a link is made. It selects the mkdir request type and
    // the reply decoder that mkdir shares with symlink.
    return create_like(h, VIEW_OP_MKDIR, true, xdr_view_mkdir_req_t, &q, nullptr, nullptr, fh,
                       vstat, mod, nullptr);
}

namespace {

// A datagram carries no more than this much of a listing; a stream takes
// the caller's count.
std::uint32_t listing_bytes(view_handle h, std::uint32_t bytes) {
    // A count already at or below the limit passes unchanged, and a TCP connection is never
    // limited here.
    return h->vsh->tcp == 0 && bytes > VIEW_UDP_LISTING_BYTES ? VIEW_UDP_LISTING_BYTES : bytes;
}

// Runs a directory listing for the plain, extended and attribute-carrying forms. The request comes
// as an untyped pointer with its own encoder, so one body can serve different request structures;
// the two must match, as the compiler cannot check them.
tbs_status_t listing(view_handle h, std::uint32_t proc, const char* label, std::uint32_t kind,
                     void* q, xdrproc_t xq, view_hdr_req_t* hdr, std::uint32_t bytes, char* buf,
                     std::uint32_t* last_offset, std::uint32_t* used, bool_t* end) {
    view_readdir_reply_t r{};
    // These three fields are inputs to the decoder and must be set before the call: the kind of
    // listing, the room in the buffer and the buffer itself.
    r.kind = kind;
    r.size = bytes;
    r.buf = buf;
    tbs_status_t st = TBS_STATUS_OK;
    // The request's type is lost in the void pointer, so the address of its header is passed
    // separately. It must point into the same request as q, as all callers here arrange.
    if (!view_detail::call(h, proc, xq, q, hdr,
                           reinterpret_cast<xdrproc_t>(xdr_view_readdir_reply_t), &r,
                           call_opts{label}, &st) ||
        st != TBS_STATUS_OK)
        return st;
    // The position, the bytes used and the end mark are reported on success alone; a caller
    // walking a directory must test the status before relying on them.
    if (last_offset != nullptr) *last_offset = r.last_offset;
    if (used != nullptr) *used = r.used;
    if (end != nullptr) *end = r.end;
    return st;
}

}  // namespace

tbs_status_t view_readdir(view_handle h, const view_fhandle_t* dir, std::uint32_t offset,
                          std::uint32_t bytes, char* buf, std::uint32_t* last_offset,
                          std::uint32_t* used, bool_t* end) {
    if (h == nullptr || dir == nullptr || buf == nullptr) return TBS_ST_EINVAL;
    view_readdir_req_t q{};
    q.dir = *dir;
    q.offset = offset;
    // The server is asked for the limited amount, while listing is still given the full count,
    // which is the true size of the caller's buffer. A datagram listing may therefore fill just
    // part of it.
    q.bytes = listing_bytes(h, bytes);
    return listing(h, 10, "view_readdir", VIEW_READDIR_KIND, &q,
                   reinterpret_cast<xdrproc_t>(xdr_view_readdir_req_t), &q.hdr, bytes, buf,
                   last_offset, used, end);
}

tbs_status_t view_cltxt(view_handle h, const view_fhandle_t* fh, std::uint32_t size, char* buf,
                        std::uint32_t* word, bool_t* flag) {
    bool_t local = FALSE;
    // A caller may leave out the flag, but a null passed on would make pname_call decode a
    // readlink reply. The local variable takes its place and is then discarded.
    return pname_call(h, 12, "view_cltxt", fh, size, buf, word, flag != nullptr ? flag : &local,
                      view_cltxt_timeout());
}

tbs_status_t view_cltxt_pname(view_handle h, const view_fhandle_t* fh, std::uint32_t size,
                              char* buf, std::uint32_t* word, bool_t* flag) {
    // Stands in for a missing flag for the same reason as in view_cltxt.
    bool_t local = FALSE;
    return pname_call(h, 17, "view_cltxt_pname", fh, size, buf, word,
                      flag != nullptr ? flag : &local, -1);
}

tbs_status_t view_cr_save(view_handle h, std::uint32_t count_a, const tbs_uuid_t* a1,
                          const tbs_uuid_t* a2, std::uint32_t count_b, const tbs_uuid_t* b,
                          tbs_cr_compressed_t* cr) {
    // A count of zero allows the matching arrays to be null. a1 and a2 are parallel arrays of
    // count_a entries each, so both are needed as soon as count_a is not zero.
    if (h == nullptr || cr == nullptr || (count_a != 0 && (a1 == nullptr || a2 == nullptr)) ||
        (count_b != 0 && b == nullptr))
        return TBS_ST_EINVAL;
    view_cr_save_req_t q{};
    q.count_a = count_a;
    // The request borrows the caller's arrays and record instead of copying them, so they must
    // stay valid until the call returns.
    q.uuids_a1 = const_cast<tbs_uuid_t*>(a1);
    q.uuids_a2 = const_cast<tbs_uuid_t*>(a2);
    q.count_b = count_b;
    q.uuids_b = const_cast<tbs_uuid_t*>(b);
    q.cr = cr;
    view_null_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    // The boolean result is not needed: st holds the outcome whether the call itself failed or the
    // server refused it, and there are no outputs to fill.
    rpc(h, 53, xdr_view_cr_save_req_t, &q, xdr_view_null_reply_t, &r, call_opts{"view_cr_save"},
        &st);
    return st;
}

// On success the record in *cr was allocated by the decoder and now belongs to the caller, who
// gives it back through view_cr_free. On failure *cr is not written, so it must not be freed
// unless the caller set it beforehand.
tbs_status_t view_cr_get(view_handle h, std::uint32_t count, const tbs_uuid_t* uuids,
                         tbs_cr_compressed_t** cr) {
    if (h == nullptr || cr == nullptr || (count != 0 && uuids == nullptr)) return TBS_ST_EINVAL;
    view_cr_get_req_t q{};
    q.count = count;
    q.uuids = const_cast<tbs_uuid_t*>(uuids);
    view_cr_get_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, 42, xdr_view_cr_get_req_t, &q, xdr_view_cr_get_reply_t, &r,
             call_opts{"view_cr_get"}, &st))
        return st;
    if (st != TBS_STATUS_OK) return st;
    *cr = r.cr;
    return st;
}

// Rebuilds a reply around the record so that the decoder that allocated it can also free it,
// nested parts included. All other fields are zero, which leaves nothing else to release. A null
// record returns before the handle is used.
void view_cr_free(view_handle h, tbs_cr_compressed_t* cr) {
    if (cr == nullptr) return;
    view_cr_get_reply_t r{};
    r.cr = cr;
    release(h, xdr_view_cr_get_reply_t, &r);
}

namespace {

// Adding and removing references take the same arguments and the same request, so the procedure
// number and label are all that tell them apart.
tbs_status_t qib_ref(view_handle h, std::uint32_t proc, const char* label, std::uint32_t count,
                     const tbs_uuid_t* uuids, const tbs_uuid_t* replica) {
    // The replica is required even when count is zero, because it is copied into the request
    // unconditionally; the uuid array may then be null.
    if (h == nullptr || replica == nullptr || (count != 0 && uuids == nullptr))
        return TBS_ST_EINVAL;
    view_cr_rm_qib_ref_req_t q{};
    q.count = count;
    q.uuids = const_cast<tbs_uuid_t*>(uuids);
    q.replica = *replica;
    view_null_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    rpc(h, proc, xdr_view_cr_rm_qib_ref_req_t, &q, xdr_view_null_reply_t, &r, call_opts{label},
        &st);
    return st;
}

// Builds the options for the configuration specification and container calls. They differ from the
// plain call_opts used elsewhere by this one switch; the remaining options keep their defaults.
call_opts opts_1007(const char* label) {
    call_opts o{label};
    o.unavailable_1007 = true;
    return o;
}

}  // namespace

tbs_status_t view_cr_add_qib_ref(view_handle h, std::uint32_t count, const tbs_uuid_t* uuids,
                                 const tbs_uuid_t* replica) {
    return qib_ref(h, 48, "view_cr_add_qib_ref", count, uuids, replica);
}

tbs_status_t view_cr_rm_qib_ref(view_handle h, std::uint32_t count, const tbs_uuid_t* uuids,
                                const tbs_uuid_t* replica) {
    return qib_ref(h, 49, "view_cr_rm_qib_ref", count, uuids, replica);
}

// Takes no arguments and returns nothing but a status, so no request structure is needed;
// view_reload_spec_ext is the form that carries flags.
tbs_status_t view_reload_spec(view_handle h) {
    return null_call(h, 30, call_opts{"view_reload_spec"});
}

tbs_status_t view_reload_spec_ext(view_handle h, std::uint32_t flags) {
    view_u_long_req_t q{};
    q.value = flags;
    return no_reply_call(h, 84, xdr_view_u_long_req_t, &q, call_opts{"view_reload_spec_ext"});
}

tbs_status_t view_invalidate(view_handle h, std::int32_t kind, const tbs_uuid_t* uuid1,
                             const tbs_uuid_t* uuid2, const char* name) {
    if (h == nullptr || !fits(name, VIEW_NAME_SIZE)) return TBS_ST_EINVAL;
    view_invalidate_req_t q{};
    q.kind = kind;
    // Either uuid may be left out and is then sent as zeros from the cleared request.
    if (uuid1 != nullptr) q.uuid1 = *uuid1;
    if (uuid2 != nullptr) q.uuid2 = *uuid2;
    copy_text(q.name, name);
    return no_reply_call(h, 19, xdr_view_invalidate_req_t, &q, call_opts{"view_invalidate"});
}

namespace {

// The server is asked to end whatever state the connection is in; no
// later search finds the shared handle again.
tbs_status_t exit_call(view_handle h, std::uint32_t proc, const char* label) {
    if (h == nullptr || h->vsh == nullptr) return TBS_ST_EINVAL;
    // Voided before the request goes out, so the handle is out of reach for later searches even if
    // the exit call fails.
    view_void_shared_handle(h->vsh);
    const int bad = h->vsh->bad;
    // An earlier failure recorded on the connection would otherwise stand in the way of the exit
    // request, so the mark is lifted for this one call and kept in a local variable.
    h->vsh->bad = 0;
    const tbs_status_t st = null_call(h, proc, call_opts{label});
    // A failure recorded during the call wins over the saved one. With 5 saved, a call that leaves
    // the field at 0 puts 5 back, while a call that sets it to 7 leaves 7.
    h->vsh->bad = h->vsh->bad != 0 ? h->vsh->bad : bad;
    return st;
}

// The text written under a temporary name beside the file, then renamed.
tbs_status_t write_whole(const char* path, const char* text) {
    // The temporary name extends the target's own path, which keeps both in one directory and so
    // on one file system, as rename requires.
    const std::string tmp = std::string(path) + ".tmpXXXXXX";
    std::string name = tmp;
    // mkstemp overwrites the six X characters with the name it chose, so it needs a writable
    // string, and name afterwards holds the path to unlink or rename.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return tbs_errno2status(errno);
    // As an ordinary new file, not the temporary's owner-only mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Applies the mode that an ordinary open would have given. With a umask of 022, 0666 becomes
    // 0644. The mask can be read only by setting it, hence the pair of umask calls above.
    if (::fchmod(fd, 0666 & ~mask) != 0) {
        // Saved first, because close and unlink may change errno before it is turned into a
        // status.
        const int e = errno;
        ::close(fd);
        ::unlink(name.c_str());
        return tbs_errno2status(e);
    }
    // A null text is treated as empty and produces an empty file rather than an error.
    const std::size_t len = text != nullptr ? std::strlen(text) : 0;
    std::size_t done = 0;
    // write may accept fewer bytes than it was offered, so the loop goes on from where the last
    // call stopped.
    while (done < len) {
        const ssize_t n = ::write(fd, text + done, len - done);
        if (n < 0) {
            // A signal arrived before anything was written; done has not moved, so the same range
            // is simply tried again.
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            ::unlink(name.c_str());
            return tbs_errno2status(e);
        }
        done += static_cast<std::size_t>(n);
    }
    // The order matters: the contents are forced to disk and the descriptor closed before the
    // rename makes the new file visible under path. Each step runs only if the one before it
    // succeeded.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(name.c_str(), path) != 0) {
        const int e = errno;
        ::unlink(name.c_str());
        return tbs_errno2status(e);
    }
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t lorvex_exit(view_handle h) {
    return exit_call(h, VIEW_PROC_LORVEX_EXIT, "lorvex_exit");
}

tbs_status_t lorvex_exit_rmtag(view_handle h) {
    return exit_call(h, VIEW_PROC_LORVEX_EXIT_RMTAG, "lorvex_exit_rmtag");
}

tbs_status_t view_get_config_spec(view_handle h, const char* text_file, const char* compiled_file) {
    if (h == nullptr || text_file == nullptr) return TBS_ST_EINVAL;
    view_int_req_t q{};
    // The compiled text is requested only if the caller named a file for it.
    q.value = compiled_file != nullptr ? 1 : 0;
    view_get_config_spec_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, 94, xdr_view_int_req_t, &q, xdr_view_get_config_spec_reply_t, &r,
             opts_1007("view_get_config_spec"), &st))
        return st;
    // The texts still belong to the reply here, so both files are written before the release. The
    // compiled file is attempted after the text file has succeeded; if it fails, the text file has
    // already been replaced and the status reports the second error.
    if (st == TBS_STATUS_OK) {
        st = write_whole(text_file, r.text1);
        if (st == TBS_STATUS_OK && compiled_file != nullptr)
            st = write_whole(compiled_file, r.text2);
    }
    // Reached after a refusal or a failed write as well, so a reply that was received is released
    // on each path.
    release(h, xdr_view_get_config_spec_reply_t, &r);
    return st;
}

tbs_status_t view_set_config_spec(view_handle h, const char* text_file, const char* compiled_file,
                                  std::uint32_t word) {
    if (h == nullptr || text_file == nullptr || compiled_file == nullptr) return TBS_ST_EINVAL;
    std::string text, compiled;
    // Both files are read in full before anything is sent, so an unreadable one leaves the
    // server's specification as it was.
    tbs_status_t st = view_detail::read_whole(text_file, &text);
    if (st == TBS_STATUS_OK) st = view_detail::read_whole(compiled_file, &compiled);
    if (st != TBS_STATUS_OK) return st;
    view_set_config_spec_req_t q{};
    // The request points into the two local strings, which outlive the call. No length goes with
    // them, so each is sent as text up to its terminator.
    q.text1 = text.data();
    q.text2 = compiled.data();
    q.word = word;
    return no_reply_call(h, 95, xdr_view_set_config_spec_req_t, &q,
                         opts_1007("view_set_config_spec"));
}

tbs_status_t view_create_container(view_handle h, const char* pname, bool_t flag,
                                   const credutl_sid_credentials_t* owner, std::uint32_t word1,
                                   std::uint32_t word2, char** out) {
    if (h == nullptr || pname == nullptr || owner == nullptr || out == nullptr)
        return TBS_ST_EINVAL;
    view_create_container_req_t q{};
    q.pname = const_cast<char*>(pname);
    q.flag = flag;
    // The owner's identity is translated into the terms of the server's host before sending. Any
    // failure is reported as TBS_ST_ERROR, not as the status of the mapping, and nothing has been
    // sent by then.
    if (credmap_local_to_remote_sid(owner, view_get_host(h), &q.creds) != TBS_STATUS_OK)
        return TBS_ST_ERROR;
    q.word1 = word1;
    q.word2 = word2;
    view_create_container_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, 25, xdr_view_create_container_req_t, &q, xdr_view_create_container_reply_t, &r,
             opts_1007("view_create_container"), &st))
        return st;
    // The returned path lives in the reply, which is released below, so the caller gets a separate
    // copy to be freed with free. A reply without a path yields an empty string, not a null
    // pointer.
    if (st == TBS_STATUS_OK) {
        *out = ::strdup(r.pname != nullptr ? r.pname : "");
        // Running out of memory here comes after the server has already created the container, so
        // this error does not mean that none exists.
        if (*out == nullptr) {
            imsg_print(IMSG_ERROR, &_tbs_cmsg_tbs_msg_table, TBS_MSG_NO_STORAGE);
            st = TBS_ST_ENOMEM;
        }
    }
    release(h, xdr_view_create_container_reply_t, &r);
    return st;
}

// The container is named by its path alone, which is sent by pointer and not copied into the
// request.
tbs_status_t view_remove_container(view_handle h, const char* pname) {
    if (h == nullptr || pname == nullptr) return TBS_ST_EINVAL;
    view_remove_container_req_t q{};
    q.pname = const_cast<char*>(pname);
    return no_reply_call(h, 26, xdr_view_remove_container_req_t, &q,
                         opts_1007("view_remove_container"));
}

namespace {

// A container moved or replaced: two pathnames, no reply body.
tbs_status_t two_paths(view_handle h, std::uint32_t proc, const char* label, const char* from,
                       const char* to) {
    if (h == nullptr || from == nullptr || to == nullptr) return TBS_ST_EINVAL;
    view_rename_container_req_t q{};
    q.from = const_cast<char*>(from);
    q.to = const_cast<char*>(to);
    // The order of the two paths is kept from the public functions: from is the first and to the
    // second, for both rename and replace.
    return no_reply_call(h, proc, xdr_view_rename_container_req_t, &q, opts_1007(label));
}

}  // namespace

tbs_status_t view_rename_container(view_handle h, const char* from, const char* to) {
    return two_paths(h, 27, "view_rename_container", from, to);
}

tbs_status_t view_replace_container(view_handle h, const char* from, const char* to) {
    return two_paths(h, 96, "view_replace_container", from, to);
}

tbs_status_t view_protect_container(view_handle h, const char* pname,
                                    const credutl_sid_credentials_t* owner, std::uint32_t word) {
    if (h == nullptr || pname == nullptr || owner == nullptr) return TBS_ST_EINVAL;
    view_protect_container_req_t q{};
    q.pname = const_cast<char*>(pname);
    // As in view_create_container, the owner is mapped for the server's host first, and a failed
    // mapping ends the call before it is sent.
    if (credmap_local_to_remote_sid(owner, view_get_host(h), &q.creds) != TBS_STATUS_OK)
        return TBS_ST_ERROR;
    q.word = word;
    return no_reply_call(h, 97, xdr_view_protect_container_req_t, &q,
                         opts_1007("view_protect_container"));
}

tbs_status_t view_fstat_container(view_handle h, const char* pname, tbs_fstat_db_t* fstat) {
    if (h == nullptr || pname == nullptr || fstat == nullptr) return TBS_ST_EINVAL;
    // Borrows the request used for removal because it consists of a path; the procedure number is
    // what makes this a query.
    view_remove_container_req_t q{};
    q.pname = const_cast<char*>(pname);
    view_fstat_container_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (rpc(h, 98, xdr_view_remove_container_req_t, &q, xdr_view_fstat_container_reply_t, &r,
            opts_1007("view_fstat_container"), &st) &&
        st == TBS_STATUS_OK)
        *fstat = r.fstat;
    return st;
}

// ---- Further namespace operations ------------------------------------------------------

namespace {

// Makes a link or a wink, depending on op: the object's handle is entered in the directory under
// the given name. The two public functions and view_wink_in all come through here.
tbs_status_t link_call(view_handle h, view_level_op_t op, const view_fhandle_t* obj,
                       const view_fhandle_t* dir, const char* name, view_vstat_t* vstat,
                       const tbs_timeval_t* time, bool_t* flag) {
    if (h == nullptr || obj == nullptr || dir == nullptr || name == nullptr ||
        !fits(name, VIEW_NAME_SIZE))
        return TBS_ST_EINVAL;
    view_link_req_t q{};
    q.obj = *obj;
    q.dir.dir = *dir;
    copy_text(q.dir.name, name);
    // A missing time is allowed and is sent as zero.
    if (time != nullptr) q.time = *time;
    // A local record is always supplied, even if the caller wants no outputs, because the ids in
    // it must be mapped before anything is handed back.
    view_dir_mod_t mod{};
    tbs_status_t st = dir_mod_call(h, op, xdr_view_link_req_t, &q, &mod);
    if (st != TBS_STATUS_OK) return st;
    // The server has made the link by this point, so an error from the mapping does not mean that
    // the link was refused.
    st = map_ids(h, &mod.vstat);
    if (st != TBS_STATUS_OK) return st;
    if (vstat != nullptr) *vstat = mod.vstat;
    if (flag != nullptr) *flag = mod.flag;
    return st;
}

// Turns an object id into a handle and attributes. Its pointers are used without checks, including
// both outputs, so view_find_oid and view_wink_in make sure of them beforehand.
tbs_status_t find_oid(view_handle h, const view_fhandle_t* fh, const tbs_oid_t* oid,
                      view_fhandle_t* fh_out, view_vstat_t* vstat) {
    std::uint32_t proc = 0;
    const char* label = nullptr;
    tbs_status_t st = choose(h, VIEW_OP_FIND_OID, &proc, &label);
    if (st != TBS_STATUS_OK) return st;
    view_find_oid_req_t q{};
    q.fh = *fh;
    q.oid = *oid;
    view_find_oid_reply_t r{};
    if (!rpc(h, proc, xdr_view_find_oid_req_t, &q,
             v8(h) ? xdr_view_find_oid_v8_reply_t : xdr_view_find_oid_reply_t, &r, call_opts{label},
             &st) ||
        st != TBS_STATUS_OK)
        return st;
    // Mapped before either output is written, so a failure leaves fh_out and vstat both unchanged.
    st = map_ids(h, &r.vstat);
    if (st != TBS_STATUS_OK) return st;
    *fh_out = r.fh;
    *vstat = r.vstat;
    return st;
}

// Sends a handle and one integer and returns the new attributes. Changing the oid and changing the
// mtype share it, and the integer's meaning follows from op.
tbs_status_t vstat_call(view_handle h, view_level_op_t op, const view_fhandle_t* fh,
                        std::int32_t value, view_vstat_t* vstat) {
    if (h == nullptr || fh == nullptr) return TBS_ST_EINVAL;
    std::uint32_t proc = 0;
    const char* label = nullptr;
    tbs_status_t st = choose(h, op, &proc, &label);
    if (st != TBS_STATUS_OK) return st;
    view_change_oid_req_t q{};
    q.fh = *fh;
    q.value = value;
    view_dir_reply_t r{};
    if (!rpc(h, proc, xdr_view_change_oid_req_t, &q,
             v8(h) ? xdr_view_dir_v8_reply_t : xdr_view_dir_reply_t, &r, call_opts{label}, &st) ||
        st != TBS_STATUS_OK)
        return st;
    st = map_ids(h, &r.vstat);
    // st is now the result of the mapping, so the attributes are passed on when both the change
    // and the mapping succeeded.
    if (st == TBS_STATUS_OK && vstat != nullptr) *vstat = r.vstat;
    return st;
}

}  // namespace

tbs_status_t view_link(view_handle h, const view_fhandle_t* obj, const view_fhandle_t* dir,
                       const char* name, view_vstat_t* vstat, const tbs_timeval_t* time,
                       bool_t* flag) {
    return link_call(h, VIEW_OP_LINK, obj, dir, name, vstat, time, flag);
}

tbs_status_t view_wink(view_handle h, const view_fhandle_t* obj, const view_fhandle_t* dir,
                       const char* name, view_vstat_t* vstat, const tbs_timeval_t* time,
                       bool_t* flag) {
    return link_call(h, VIEW_OP_WINK, obj, dir, name, vstat, time, flag);
}

// Takes two calls to the server: one to find the object by its id, and a second to wink the handle
// found into the directory.
tbs_status_t view_wink_in(view_handle h, const view_fhandle_t* dir, const char* name,
                          const tbs_oid_t* oid) {
    if (h == nullptr || dir == nullptr || name == nullptr || oid == nullptr ||
        !fits(name, VIEW_NAME_SIZE))
        return TBS_ST_EINVAL;
    // The handle feeds the second call. The attributes are needed only because find_oid insists on
    // somewhere to write them.
    view_fhandle_t found{};
    view_vstat_t vstat{};
    // An object the server does not find is not winked in.
    tbs_status_t st = find_oid(h, dir, oid, &found, &vstat);
    if (st != TBS_STATUS_OK) return st;
    // The wink is sent with an explicit zero time, the same value link_call would send for a null
    // one.
    const tbs_timeval_t zero{0, 0};
    return link_call(h, VIEW_OP_WINK, &found, dir, name, nullptr, &zero, nullptr);
}

tbs_status_t view_find_oid(view_handle h, const view_fhandle_t* fh, const tbs_oid_t* oid,
                           view_fhandle_t* fh_out, view_vstat_t* vstat) {
    if (h == nullptr || fh == nullptr || oid == nullptr || fh_out == nullptr || vstat == nullptr)
        return TBS_ST_EINVAL;
    return find_oid(h, fh, oid, fh_out, vstat);
}

tbs_status_t view_change_oid(view_handle h, const view_fhandle_t* fh, std::int32_t value,
                             view_vstat_t* vstat) {
    return vstat_call(h, VIEW_OP_CHANGE_OID, fh, value, vstat);
}

tbs_status_t view_change_mtype(view_handle h, const view_fhandle_t* fh, std::int32_t mtype,
                               view_vstat_t* vstat) {
    return vstat_call(h, VIEW_OP_CHANGE_MTYPE, fh, mtype, vstat);
}

// A lookup that returns more than view_lookup: the name state, optionally the object's id and a
// name, and for automatic views a further uuid and word.
tbs_status_t view_lookup_ext(view_handle h, const view_fhandle_t* dir, const char* name,
                             view_fhandle_t* fh, view_vstat_t* vstat, view_name_state_t* state,
                             std::uint32_t* word, tbs_oid_t* oid, std::uint32_t name_size,
                             char* name_buf, tbs_uuid_t* uuid, std::uint32_t* word2) {
    if (h == nullptr || dir == nullptr || name == nullptr ||
        (name_buf == nullptr && name_size != 0))
        return TBS_ST_EINVAL;
    std::uint32_t proc = 0;
    const char* label = nullptr;
    bool automatic = false;
    tbs_status_t st = view_detail::choose_proc(h, VIEW_OP_LOOKUP_EXT, &proc, &label, &automatic);
    if (st != TBS_STATUS_OK) return st;
    view_lookup_ext_req_t q{};
    q.dir = *dir;
    // The name goes by pointer instead of into a fixed array, so no length limit is applied to it
    // here.
    q.name = const_cast<char*>(name);
    q.word = name_size;
    // The server is told whether the id is wanted, which matches the copy made further down.
    q.want_oid = oid != nullptr ? 1 : 0;
    view_lookup_ext_reply_t r{};
    // Tells the decoder how much room the caller has for the name, so it must be set before the
    // call.
    r.name_size = name_buf != nullptr ? name_size : 0;
    const auto xr = automatic ? xdr_view_lookup_ext_v9plus_reply_t
                    : v8(h)   ? xdr_view_lookup_ext_v8_reply_t
                              : xdr_view_lookup_ext_reply_t;
    if (!rpc(h, proc, xdr_view_lookup_ext_req_t, &q, xr, &r, call_opts{label}, &st) ||
        st != TBS_STATUS_OK)
        return st;
    // Runs ahead of all the copies below, so a mapping error leaves every output as it was.
    st = map_ids(h, &r.vstat);
    if (st != TBS_STATUS_OK) return st;
    if (fh != nullptr) *fh = r.fh;
    if (vstat != nullptr) *vstat = r.vstat;
    if (state != nullptr) *state = r.state;
    if (word != nullptr) *word = r.word;
    if (oid != nullptr) *oid = r.oid;
    // The decoder held the name to the buffer's length; no length, no name.
    if (name_buf != nullptr && name_size != 0)
        std::memcpy(name_buf, r.name, std::strlen(r.name) + 1);
    // As in view_getattr, these two outputs keep their old values when the view is not automatic.
    if (automatic) {
        if (uuid != nullptr) *uuid = r.uuid;
        if (word2 != nullptr) *word2 = r.word2;
    }
    return st;
}

namespace {

// Fills the request shared by the extended listing and the listing with attributes. kind decides
// both whether the count is limited for datagrams and how the reply is labelled for its decoder.
tbs_status_t readdir_ext_like(view_handle h, std::uint32_t proc, const char* label,
                              std::uint32_t kind, const view_fhandle_t* dir, std::uint32_t offset,
                              const char* name, std::uint32_t word, std::uint32_t bytes,
                              std::uint32_t* last_offset, std::uint32_t* used, bool_t* end,
                              char* buf) {
    if (h == nullptr || dir == nullptr || buf == nullptr || !fits(name, VIEW_NAME_SIZE))
        return TBS_ST_EINVAL;
    view_readdir_ext_req_t q{};
    q.dir = *dir;
    q.offset = offset;
    copy_text(q.name, name);
    q.word = word;
    // Entries with attributes travel over TCP alone, uncapped.
    q.bytes = kind == VIEW_READDIR_EXT_KIND ? listing_bytes(h, bytes) : bytes;
    // The unreduced count is passed as the buffer size, even when the request asked for less.
    return listing(h, proc, label, kind, &q,
                   reinterpret_cast<xdrproc_t>(xdr_view_readdir_ext_req_t), &q.hdr, bytes, buf,
                   last_offset, used, end);
}

}  // namespace

tbs_status_t view_readdir_ext(view_handle h, const view_fhandle_t* dir, std::uint32_t offset,
                              const char* name, std::uint32_t word, std::uint32_t bytes,
                              std::uint32_t* last_offset, std::uint32_t* used, bool_t* end,
                              char* buf) {
    return readdir_ext_like(h, 14, "view_readdir_ext", VIEW_READDIR_EXT_KIND, dir, offset, name,
                            word, bytes, last_offset, used, end, buf);
}

tbs_status_t view_readdir_plus(view_handle h, const view_fhandle_t* dir, std::uint32_t offset,
                               const char* name, std::uint32_t word, std::uint32_t bytes,
                               std::uint32_t* last_offset, std::uint32_t* used, bool_t* end,
                               char* buf) {
    // Checked here because choose needs the handle. The other arguments are checked later in
    // readdir_ext_like, so a level that lacks this operation is reported ahead of a bad argument.
    if (h == nullptr) return TBS_ST_EINVAL;
    std::uint32_t proc = 0;
    const char* label = nullptr;
    const tbs_status_t st = choose(h, VIEW_OP_READDIR_PLUS, &proc, &label);
    if (st != TBS_STATUS_OK) return st;
    return readdir_ext_like(h, proc, label, VIEW_READDIR_PLUS_KIND, dir, offset, name, word, bytes,
                            last_offset, used, end, buf);
}

// Returns two texts from one call, each into its own buffer with its own size, and both buffers
// must be present and non-empty.
tbs_status_t view_gpath(view_handle h, const view_fhandle_t* fh, std::int32_t value,
                        std::uint32_t size1, char* buf1, std::uint32_t size2, char* buf2) {
    if (h == nullptr || fh == nullptr || buf1 == nullptr || buf2 == nullptr || size1 == 0 ||
        size2 == 0)
        return TBS_ST_EINVAL;
    view_gpath_req_t q{};
    q.fh = *fh;
    q.value = value;
    q.size1 = size1;
    q.size2 = size2;
    view_gpath_reply_t r{};
    // Each size goes to the server in the request and is repeated here as the decoder's limit for
    // the matching buffer.
    r.pname1 = buf1;
    r.size1 = size1;
    r.pname2 = buf2;
    r.size2 = size2;
    tbs_status_t st = TBS_STATUS_OK;
    rpc(h, 15, xdr_view_gpath_req_t, &q, xdr_view_gpath_reply_t, &r, call_opts{"view_gpath"}, &st);
    return st;
}

tbs_status_t view_white_out(view_handle h, const view_fhandle_t* dir, const char* name,
                            std::int32_t value) {
    if (h == nullptr || dir == nullptr || name == nullptr || !fits(name, VIEW_NAME_SIZE))
        return TBS_ST_EINVAL;
    view_white_out_req_t q{};
    // The request nests a directory argument, so the handle is its inner dir and the name lies
    // beside it.
    q.dir.dir = *dir;
    copy_text(q.dir.name, name);
    q.value = value;
    return no_reply_call(h, 36, xdr_view_white_out_req_t, &q, call_opts{"view_white_out"});
}

tbs_status_t view_unwhite_out(view_handle h, const view_fhandle_t* dir, const char* name) {
    if (h == nullptr || dir == nullptr || name == nullptr || !fits(name, VIEW_NAME_SIZE))
        return TBS_ST_EINVAL;
    view_white_out_req_t q{};
    q.dir.dir = *dir;
    copy_text(q.dir.name, name);
    // Uses the structure that view_white_out fills but a different encoder, and value is not set,
    // so it stays zero.
    return no_reply_call(h, 37, xdr_view_valid_time_get_req_t, &q, call_opts{"view_unwhite_out"});
}

// Sends an existing handle and returns the one the server answers with, together with fresh
// attributes. As the request holds its own copy, fh_out may be the same object as fh.
tbs_status_t view_revalidate(view_handle h, const view_fhandle_t* fh, view_fhandle_t* fh_out,
                             view_vstat_t* vstat) {
    if (h == nullptr || fh == nullptr) return TBS_ST_EINVAL;
    std::uint32_t proc = 0;
    const char* label = nullptr;
    tbs_status_t st = choose(h, VIEW_OP_REVALIDATE, &proc, &label);
    if (st != TBS_STATUS_OK) return st;
    view_getattr_req_t q{};
    q.fh = *fh;
    view_root_reply_t r{};
    if (!rpc(h, proc, xdr_view_getattr_req_t, &q,
             v8(h) ? xdr_view_root_v8_reply_t : xdr_view_root_reply_t, &r, call_opts{label}, &st) ||
        st != TBS_STATUS_OK)
        return st;
    // The new handle is withheld if the ids cannot be mapped, so the caller gets both results or
    // neither.
    st = map_ids(h, &r.vstat);
    if (st != TBS_STATUS_OK) return st;
    if (fh_out != nullptr) *fh_out = r.fh;
    if (vstat != nullptr) *vstat = r.vstat;
    return st;
}

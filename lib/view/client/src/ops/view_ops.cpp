// The derived-object, build-session, administration and bookkeeping
// procedures of the view server program, and the view-kind tests.
#include "view/view_ops.h"

#include <cstring>

#include "brenx/rgy_attr.h"
#include "brenx/rgy_binding.h"
#include "brenx/rgy_cursor.h"
#include "brenx/rgy_entry.h"
#include "credmap/credmap_map.h"
#include "ks/imsg.h"
#include "tbs/status.h"
#include "../handle/view_call.h"
#include "view_ops_call.h"
#include "view/view_msgs.h"

using view_detail::call_opts;
using view_detail::no_reply_call;
using view_detail::null_call;
using view_detail::print_view_log_hint;
using view_detail::release;
using view_detail::rpc;

namespace {

// Shared body of the procedures that send one signed integer and get back nothing but a status.
// The options arrive ready made because view_recover, view_dump and view_load raise the timeout,
// while the two cleanup calls set only a label.
tbs_status_t int_call(view_handle h, std::uint32_t proc, std::int32_t value, const call_opts& o) {
    view_int_req_t q{};
    q.value = value;
    return no_reply_call(h, proc, xdr_view_int_req_t, &q, o);
}

// Shared body of the procedures whose whole argument is a file handle. It borrows the getattr
// request, which carries just that, so the procedure number alone tells the server what to do with
// the object.
tbs_status_t fh_call(view_handle h, std::uint32_t proc, const view_fhandle_t* fh,
                     const char* label) {
    if (fh == nullptr) return TBS_ST_EINVAL;
    view_getattr_req_t q{};
    q.fh = *fh;
    return no_reply_call(h, proc, xdr_view_getattr_req_t, &q, call_opts{label});
}

// Sends a list of uuids and takes back one integer; the setwork and hlink forms differ only in
// procedure number and label. An empty list is allowed, and then qibs may be null.
tbs_status_t set_qibs(view_handle h, std::uint32_t proc, const char* label, const tbs_uuid_t* qibs,
                      std::uint32_t count, std::int32_t* value) {
    if (count != 0 && qibs == nullptr) return TBS_ST_EINVAL;
    view_setwork_set_qibs_req_t q{};
    q.qibs.count = count;
    // The XDR routine serves encoding and decoding alike and so wants a non-const pointer.
    // Encoding a request only reads the array, so the caller's list stays unchanged.
    q.qibs.uuids = const_cast<tbs_uuid_t*>(qibs);
    view_int_any_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    // A true result from rpc means a reply was decoded, not that the server succeeded; that answer
    // is in st. Here value is stored on any decoded reply, so callers must look at the returned
    // status before using it.
    if (rpc(h, proc, xdr_view_setwork_set_qibs_req_t, &q, xdr_view_int_any_reply_t, &r,
            call_opts{label}, &st) &&
        value != nullptr)
        *value = r.value;
    return st;
}

// Fetches a uuid list whose array the XDR decoder allocates. On success the array passes to the
// caller, who must return it through the matching free call; on failure neither output is written.
tbs_status_t get_qibs(view_handle h, std::uint32_t proc, const char* label, tbs_uuid_t** qibs,
                      std::uint32_t* count) {
    if (qibs == nullptr || count == nullptr) return TBS_ST_EINVAL;
    view_null_req_t q{};
    view_uuids_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, proc, xdr_view_null_req_t, &q, xdr_view_uuids_reply_t, &r, call_opts{label}, &st))
        return st;
    // The reply was decoded although the server reported an error, so whatever the decoder
    // attached to it is released here, as the caller gets no pointer to free.
    if (st != TBS_STATUS_OK) {
        release(h, xdr_view_uuids_reply_t, &r);
        return st;
    }
    *qibs = r.qibs.uuids;  // the caller's now, handed back by the free call
    *count = r.qibs.count;
    return st;
}

// Rebuilds the reply that get_qibs took apart, so that release can walk it with the same XDR
// routine that allocated it. The pointer and count must be the pair get_qibs handed out.
void free_qibs(view_handle h, tbs_uuid_t* qibs, std::uint32_t count) {
    view_uuids_reply_t r{};
    r.qibs.uuids = qibs;
    r.qibs.count = count;
    release(h, xdr_view_uuids_reply_t, &r);
}

}  // namespace

// Picks one of three procedure numbers for the server behind the handle. With the view_LOOKUP_EXT
// numbers, a view known to be automatic gives 132, another view at level 9 or above gives 121, and
// one at level 8 gives 101. The handle is used unchecked, so it must not be null.
std::uint32_t view_choose_proc(view_handle h, std::uint32_t automatic, std::uint32_t later,
                               std::uint32_t v8) {
    const view_shared_handle* v = h->vsh;
    // Two fields are needed because an automatic value of 0 could mean either "no" or "not asked
    // yet". Until the answer is known, as after view_getprop has fetched it, the choice falls back
    // to the level. An automatic number of 0 marks an operation without such a form.
    if (automatic != 0 && v->automatic_known != 0 && v->automatic != 0) return automatic;
    return v->level >= 9 ? later : v8;
}

namespace {

// One row of the table that view_proc_for indexes directly with the operation code. Rows must
// therefore stand in the order of view_level_op_t, and a new operation needs its row at the
// matching place. Where one number serves two columns, as 92 does for loading one object, both
// labels are the same too.
struct proc_choice {
    std::uint32_t automatic;  // 0: by level alone
    const char* automatic_label;
    std::uint32_t later;
    const char* later_label;
    std::uint32_t v8;
    const char* v8_label;
};

// By operation: the automatic-view form, the form of level 9 and later,
// the level-8 form.
constexpr proc_choice proc_choices[VIEW_OP_COUNT] = {
    {131, "view_GETATTR_V9PLUS", 108, "view_GETATTR", 22, "view_GETATTR_V8"},
    {124, "view_REPLICA_ROOT_V9PLUS", 105, "view_REPLICA_ROOT", 23, "view_REPLICA_ROOT_V8"},
    {132, "view_LOOKUP_EXT_V9PLUS", 121, "view_LOOKUP_EXT", 101, "view_LOOKUP_EXT_V8"},
    {125, "view_WS_LOAD_ONE_OBJECT_V9PLUS", 92, "view_WS_LOAD_ONE_OBJECT", 92,
     "view_WS_LOAD_ONE_OBJECT"},
    {126, "view_WS_LOAD_ONE_SLINK_V9PLUS", 93, "view_WS_LOAD_ONE_SLINK", 93,
     "view_WS_LOAD_ONE_SLINK"},
    {127, "view_WS_BEGIN_LOAD_SESSION_V9PLUS", 72, "view_WS_BEGIN_LOAD_SESSION", 72,
     "view_WS_BEGIN_LOAD_SESSION"},
    {133, "view_WS_GET_UNVISITED_WSOS_V9PLUS", 77, "view_WS_GET_UNVISITED_WSOS", 77,
     "view_WS_GET_UNVISITED_WSOS"},
    {0, nullptr, 109, "view_SETATTR", 3, "view_SETATTR_V8"},
    {0, nullptr, 110, "view_CREATE", 4, "view_CREATE_V8"},
    {0, nullptr, 111, "view_REMOVE", 5, "view_REMOVE_V8"},
    {0, nullptr, 114, "view_RENAME", 6, "view_RENAME_V8"},
    {0, nullptr, 116, "view_SYMLINK", 7, "view_SYMLINK_V8"},
    {0, nullptr, 112, "view_MKDIR", 8, "view_MKDIR_V8"},
    {0, nullptr, 113, "view_RMDIR", 9, "view_RMDIR_V8"},
    {0, nullptr, 107, "view_LOOKUP", 100, "view_LOOKUP_V8"},
    {0, nullptr, 118, "view_CHANGE_OID", 13, "view_CHANGE_OID_V8"},
    {0, nullptr, 117, "view_CHANGE_MTYPE", 18, "view_CHANGE_MTYPE_V8"},
    {0, nullptr, 115, "view_LINK", 20, "view_LINK_V8"},
    {0, nullptr, 120, "view_FIND_OID", 34, "view_FIND_OID_V8"},
    {0, nullptr, 123, "view_WINK", 28, "view_WINK_V8"},
    {0, nullptr, 106, "view_REVALIDATE", 16, "view_REVALIDATE_V8"},
    {0, nullptr, VIEW_PROC_STATISTICS, "view_STATISTICS", VIEW_PROC_STATISTICS_V8,
     "view_STATISTICS_V8"},
    {0, nullptr, 135, "view_readdir_plus", 0, nullptr},
};

}  // namespace

// Turns an operation into the procedure number and the label to report it under. The label is
// found by comparing the chosen number with the row again: for view_GETATTR, 131 gives the V9PLUS
// label, 108 the plain one, and anything else the V8 one. Both outputs are left alone when an
// error is returned.
tbs_status_t view_proc_for(view_handle h, view_level_op_t op, std::uint32_t* proc,
                           const char** label) {
    // The range test must come before the table lookup, since op is used as an array index without
    // further checks.
    if (h == nullptr || proc == nullptr || label == nullptr || op < 0 || op >= VIEW_OP_COUNT)
        return TBS_ST_EINVAL;
    const proc_choice& c = proc_choices[op];
    const view_shared_handle* v = h->vsh;
    // This row holds 0 and a null label in its level-8 column. The level test below returns before
    // that column could be chosen, so callers do not receive procedure 0.
    if (op == VIEW_OP_READDIR_PLUS) {
        // Entries with attributes come from level 10 on, over TCP only.
        if (v->level < 10) return TBS_ST_INCOMPATIBLE;
        // The level is tested first, so a server that is too old yields TBS_ST_INCOMPATIBLE
        // whatever the transport, and TBS_ST_EPFNOSUPPORT means that only the transport stands in
        // the way.
        if (v->tcp == 0) return TBS_ST_EPFNOSUPPORT;
    }
    *proc = view_choose_proc(h, c.automatic, c.later, c.v8);
    *label = *proc == c.automatic ? c.automatic_label : *proc == c.later ? c.later_label : c.v8_label;
    return TBS_STATUS_OK;
}

// ---- Derived objects and build sessions --------------------------------------------------

tbs_status_t view_bld_session_flags(view_handle h, const tbs_timeval_t* time, std::uint32_t flags,
                                    view_build_session_t* session) {
    // Only the two pointers used in this function are tested here; the handle is passed on to rpc
    // as it came.
    if (time == nullptr || session == nullptr) return TBS_ST_EINVAL;
    view_bld_session_flags_req_t q{};
    q.time = *time;
    q.flags = flags;
    view_bld_session_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    // The session is stored only when the reply was decoded and its status is good, so a failed
    // call leaves the caller's variable as it was. The other calls that fill a single result
    // follow the same pattern.
    if (rpc(h, VIEW_PROC_BLD_SESSION, xdr_view_bld_session_flags_req_t, &q,
            xdr_view_bld_session_reply_t, &r, call_opts{"view_bld_session"}, &st) &&
        st == TBS_STATUS_OK)
        *session = r.session;
    return st;
}

tbs_status_t view_bld_session_free(view_handle h, view_build_session_t session) {
    // The handle is checked here because its build-session words are read and changed before the
    // call is made.
    if (h == nullptr) return TBS_ST_EINVAL;
    // The session freed travels as the header's first build-session word
    // too; the second stays the handle's own.
    view_bld_session_free_req_t q{};
    q.session = session;
    // The whole build handle is saved, as the next line overwrites its first word for the length
    // of this one call. Other calls on the same handle must not run in between, or they would see
    // the session being freed.
    const view_bhandle_t own = h->bhandle;
    h->bhandle.words[0] = session;
    const tbs_status_t st = no_reply_call(h, VIEW_PROC_BLD_SESSION_FREE,
                                          xdr_view_bld_session_free_req_t, &q,
                                          call_opts{"view_bld_session_free"});
    // Restored whatever the status, so that later calls do not carry the freed session in place of
    // the handle's own.
    h->bhandle = own;
    return st;
}

tbs_status_t view_bld_get_ref_time(view_handle h, tbs_timeval_t* time) {
    if (time == nullptr) return TBS_ST_EINVAL;
    view_null_req_t q{};
    view_bld_get_ref_time_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (rpc(h, VIEW_PROC_BLD_GET_REF_TIME, xdr_view_null_req_t, &q,
            xdr_view_bld_get_ref_time_reply_t, &r, call_opts{"view_bld_get_ref_time"}, &st) &&
        st == TBS_STATUS_OK)
        *time = r.time;
    return st;
}

tbs_status_t view_do_promoted(view_handle h, const view_fhandle_t* fh) {
    return fh_call(h, VIEW_PROC_DO_PROMOTED, fh, "view_do_promoted");
}

tbs_status_t view_do_purge_cltxt(view_handle h, const view_fhandle_t* fh) {
    return fh_call(h, VIEW_PROC_DO_PURGE_CLTXT, fh, "view_do_purge_cltxt");
}

// Sends n words and expects only a status. The label passed on is "view_fix_dos", after the
// procedure number used, and so differs from this function's name.
tbs_status_t view_dos_to_unshareable(view_handle h, std::uint32_t n, const std::uint32_t* words) {
    if (n != 0 && words == nullptr) return TBS_ST_EINVAL;
    view_dos_to_unshareable_req_t q{};
    q.n = n;
    q.words = const_cast<std::uint32_t*>(words);
    call_opts o{"view_fix_dos"};
    o.unavailable_1007 = true;
    return no_reply_call(h, VIEW_PROC_FIX_DOS, xdr_view_dos_to_unshareable_req_t, &q, o);
}

// Fetches up to cap entries as three parallel arrays, where index i in uuids, words1 and words2
// belongs to one entry, plus a count and two single values. With a cap of 0 the arrays may be
// null, but the three single outputs are required.
tbs_status_t view_get_dos(view_handle h, std::uint32_t word1, std::int32_t kind,
                          const tbs_uuid_t* uuid, std::uint32_t word2, std::uint32_t cap,
                          tbs_uuid_t* uuids, std::uint32_t* words1, std::uint32_t* words2,
                          std::uint32_t* count, std::uint32_t* word, std::int32_t* value) {
    if (uuid == nullptr || count == nullptr || word == nullptr || value == nullptr ||
        (cap != 0 && (uuids == nullptr || words1 == nullptr || words2 == nullptr)))
        return TBS_ST_EINVAL;
    view_get_dos_req_t q{};
    q.word1 = word1;
    q.kind = kind;
    q.uuid = *uuid;
    q.word2 = word2;
    view_get_dos_reply_t r{};
    // The capacity is set on the reply, not in the request, so the server is not told of it. It
    // has to bound r.n, because the caller's arrays hold only cap entries each.
    r.cap = cap;
    call_opts o{"view_get_dos"};
    o.unavailable_1007 = true;
    tbs_status_t st = TBS_STATUS_OK;
    // If no reply was decoded, the count and the two values keep what the caller had in them. The
    // zeroing further down applies only to a reply that carries an error status.
    if (!rpc(h, VIEW_PROC_GET_DOS, xdr_view_get_dos_req_t, &q, xdr_view_get_dos_reply_t, &r, o, &st))
        return st;
    if (st == TBS_STATUS_OK) {
        // The caller's arrays may be null when nothing is returned, and memcpy must not be given a
        // null pointer even for zero bytes.
        if (r.n != 0) {
            std::memcpy(uuids, r.uuids, sizeof(tbs_uuid_t) * r.n);
            std::memcpy(words1, r.words1, sizeof(std::uint32_t) * r.n);
            std::memcpy(words2, r.words2, sizeof(std::uint32_t) * r.n);
        }
        *count = r.n;
        *word = r.word;
        *value = r.value;
    } else {
        *count = 0;
        *word = 0;
        *value = 0;
    }
    // The decoded arrays were copied out, so the reply's own storage is released for good and bad
    // statuses alike.
    release(h, xdr_view_get_dos_reply_t, &r);
    return st;
}

// Asks about n uuids at once and gets one integer for each, so found must have room for n and
// found[i] answers uuids[i]. It is written only on success; with n equal to 0 both pointers may be
// null.
tbs_status_t view_dos_found(view_handle h, const tbs_uuid_t* uuids, std::uint32_t n,
                            std::int32_t* found) {
    if (n != 0 && (uuids == nullptr || found == nullptr)) return TBS_ST_EINVAL;
    view_dos_found_req_t q{};
    q.n = n;
    q.uuids = const_cast<tbs_uuid_t*>(uuids);
    view_dos_found_reply_t r{};
    r.cap = n;
    call_opts o{"view_dos_found"};
    o.unavailable_1007 = true;
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, VIEW_PROC_DOS_FOUND, xdr_view_dos_found_req_t, &q, xdr_view_dos_found_reply_t, &r,
             o, &st))
        return st;
    if (st == TBS_STATUS_OK && n != 0) std::memcpy(found, r.found, sizeof(std::int32_t) * n);
    release(h, xdr_view_dos_found_reply_t, &r);
    return st;
}

// ---- Administration and bookkeeping --------------------------------------------------------

tbs_status_t view_recover(view_handle h, std::int32_t value) {
    call_opts o{"view_recover"};
    // The long timeout replaces the default for this call, as it does for the dump and load calls
    // that follow.
    o.timeout = VIEW_LONG_TIMEOUT;
    return int_call(h, VIEW_PROC_RECOVER, value, o);
}

tbs_status_t view_dump(view_handle h, std::int32_t value) {
    call_opts o{"view_dump"};
    o.timeout = VIEW_LONG_TIMEOUT;
    return int_call(h, VIEW_PROC_DUMP, value, o);
}

tbs_status_t view_load(view_handle h, std::int32_t value) {
    call_opts o{"view_load"};
    o.timeout = VIEW_LONG_TIMEOUT;
    return int_call(h, VIEW_PROC_LOAD, value, o);
}

tbs_status_t view_get_text_mode(view_handle h, tbs_text_mode_t* mode) {
    if (mode == nullptr) return TBS_ST_EINVAL;
    view_null_req_t q{};
    view_u_int_any_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (rpc(h, VIEW_PROC_GET_TEXT_MODE, xdr_view_null_req_t, &q, xdr_view_u_int_any_reply_t, &r,
            call_opts{"view_get_text_mode"}, &st) &&
        st == TBS_STATUS_OK)
        *mode = static_cast<tbs_text_mode_t>(r.value);
    return st;
}

// Reads one property. The automatic property is also remembered in the shared handle, where
// view_choose_proc looks for it, so the first successful query can change which procedure numbers
// later calls use.
tbs_status_t view_getprop(view_handle h, std::int32_t prop, std::uint32_t* value) {
    if (h == nullptr || value == nullptr) return TBS_ST_EINVAL;
    view_shared_handle* v = h->vsh;
    const bool automatic = prop == VIEW_PROP_AUTOMATIC;
    // A known answer is returned without a call to the server, even when the remembered value is
    // 0.
    if (automatic && v->automatic_known != 0) {
        *value = v->automatic;
        return TBS_STATUS_OK;
    }
    view_getprop_req_t q{};
    q.prop = prop;
    view_u_int_any_reply_t r{};
    call_opts o{"view_getprop"};
    o.unavailable_1007 = true;
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, VIEW_PROC_GETPROP, xdr_view_getprop_req_t, &q, xdr_view_u_int_any_reply_t, &r, o,
             &st)) {
        // The error is still returned this time, but the answer is now remembered: the next query
        // for the same property succeeds with value 0. Other failures, such as a timeout, are not
        // remembered, so the question is asked again.
        if (automatic && st == TBS_ST_INCOMPATIBLE) {
            // A server without properties has no automatic views.
            v->automatic = 0;
            v->automatic_known = 1;
        }
        return st;
    }
    if (st == TBS_STATUS_OK) {
        *value = r.value;
        // Only this property has a place in the shared handle; the others go to the server on each
        // call.
        if (automatic) {
            v->automatic = r.value;
            v->automatic_known = 1;
        }
    }
    return st;
}

tbs_status_t view_setprop(view_handle h, std::int32_t prop, std::uint32_t value) {
    view_setprop_req_t q{};
    q.prop = prop;
    q.value = value;
    call_opts o{"view_setprop"};
    o.unavailable_1007 = true;
    return no_reply_call(h, VIEW_PROC_SETPROP, xdr_view_setprop_req_t, &q, o);
}

tbs_status_t view_protect_stg_check(view_handle h) {
    call_opts o{"view_protect_stg_check"};
    o.unavailable_1007 = true;
    return null_call(h, VIEW_PROC_PROTECT_STG_CHECK, o);
}

tbs_status_t view_unprotect_stg_check(view_handle h) {
    call_opts o{"view_unprotect_stg_check"};
    o.unavailable_1007 = true;
    return null_call(h, VIEW_PROC_UNPROTECT_STG_CHECK, o);
}

// Gets the view owner's credentials as the server's host knows them and returns the matching local
// user sid. The owner is written only if both the call and the mapping succeed.
tbs_status_t view_getown_sid(view_handle h, credutl_sid_t* owner) {
    if (owner == nullptr) return TBS_ST_EINVAL;
    view_null_req_t q{};
    view_getown_sid_reply_t r{};
    call_opts o{"view_getown_sid"};
    o.quiet_unavailable = true;
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, VIEW_PROC_GETOWN_SID, xdr_view_null_req_t, &q, xdr_view_getown_sid_reply_t, &r, o,
             &st))
        return st;
    if (st != TBS_STATUS_OK) return st;
    credutl_sid_credentials_t local{};
    // A sid from another host need not mean the same user here, so the credentials are mapped with
    // the view's host name. Of the mapped result only the user sid is passed on.
    st = credmap_remote_to_local_sid(&r.creds, view_get_host(h), &local);
    if (st == TBS_STATUS_OK) *owner = local.user_sid;
    return st;
}

namespace {

// Common ending for the two calls that return pairs of words. It hands the decoded array to the
// caller and reports its length in pairs: 6 words give 3 pairs, while 7 words are released and
// reported as TBS_ST_TIMEOUT. On success the caller owns the array and returns it through
// view_free_statistics.
tbs_status_t words_reply(view_handle h, view_statistics_reply_t* r, std::uint32_t** words,
                         std::uint32_t* pairs) {
    // The words come in pairs; an odd count is no reply of this program.
    if (r->values.count % 2 != 0) {
        release(h, xdr_view_statistics_reply_t, r);
        return TBS_ST_TIMEOUT;
    }
    *words = r->values.words;
    *pairs = r->values.count / 2;
    return TBS_STATUS_OK;
}

}  // namespace

tbs_status_t view_statistics(view_handle h, std::uint32_t** words, std::uint32_t* pairs) {
    if (h == nullptr || words == nullptr || pairs == nullptr) return TBS_ST_EINVAL;
    view_null_req_t q{};
    view_statistics_reply_t r{};
    std::uint32_t proc = 0;
    const char* label = nullptr;
    // The procedure number depends on the server's level, so it has to be settled before the call;
    // the same lookup supplies the label.
    tbs_status_t st = view_proc_for(h, VIEW_OP_STATISTICS, &proc, &label);
    if (st != TBS_STATUS_OK) return st;
    if (!rpc(h, proc, xdr_view_null_req_t, &q, xdr_view_statistics_reply_t, &r, call_opts{label},
             &st))
        return st;
    if (st != TBS_STATUS_OK) return st;
    return words_reply(h, &r, words, pairs);
}

// Sends pairs of words and returns the pairs the server answers with. The input stays the
// caller's; the output is a new array to be freed with view_free_statistics.
tbs_status_t view_set_values(view_handle h, const std::uint32_t* words, std::uint32_t pairs,
                             std::uint32_t** out, std::uint32_t* out_pairs) {
    // The limit keeps the doubling below within 32 bits: 0x7fffffff pairs make 0xfffffffe words,
    // whereas 0x80000000 pairs would wrap round to 0.
    if ((pairs != 0 && words == nullptr) || out == nullptr || out_pairs == nullptr ||
        pairs > 0x7fffffffu)
        return TBS_ST_EINVAL;
    view_set_values_req_t q{};
    q.values.count = pairs * 2;
    q.values.words = const_cast<std::uint32_t*>(words);
    view_statistics_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, VIEW_PROC_SET_VALUES, xdr_view_set_values_req_t, &q, xdr_view_statistics_reply_t,
             &r, call_opts{"view_set_values"}, &st))
        return st;
    if (st != TBS_STATUS_OK) return st;
    return words_reply(h, &r, out, out_pairs);
}

// Takes the length in pairs, as the two calls above report it, and doubles it back into the word
// count that the XDR routine needs. Passing a word count here would make it walk past the end of
// the array.
void view_free_statistics(view_handle h, std::uint32_t* words, std::uint32_t pairs) {
    view_statistics_reply_t r{};
    r.values.words = words;
    r.values.count = pairs * 2;
    release(h, xdr_view_statistics_reply_t, &r);
}

// Reads one stretch of inventory data into the caller's buffer. The decoder is given that buffer
// directly, so no copy or release follows; the offset, the used length and the end flag are stored
// only on success.
tbs_status_t view_inventory(view_handle h, std::uint32_t word, const tbs_uuid_t* uuid1,
                            const tbs_uuid_t* uuid2, std::uint32_t word2, std::uint32_t size,
                            char* buf, std::uint32_t* last_offset, std::uint32_t* used,
                            bool_t* end) {
    if (h == nullptr || uuid1 == nullptr || uuid2 == nullptr || buf == nullptr ||
        last_offset == nullptr || used == nullptr || end == nullptr)
        return TBS_ST_EINVAL;
    view_inventory_req_t q{};
    q.word = word;
    q.uuid1 = *uuid1;
    q.uuid2 = *uuid2;
    q.word2 = word2;
    // Without TCP the amount asked for is cut to VIEW_UDP_MAX_BYTES, so a caller with a larger
    // buffer must go by the returned used length and end flag, not by the size it passed.
    q.bytes = h->vsh->tcp == 0 && size > VIEW_UDP_MAX_BYTES ? VIEW_UDP_MAX_BYTES : size;
    view_inventory_reply_t r{};
    r.buf = buf;
    r.size = size;
    tbs_status_t st = TBS_STATUS_OK;
    if (rpc(h, VIEW_PROC_INVENTORY, xdr_view_inventory_req_t, &q, xdr_view_inventory_reply_t, &r,
            call_opts{"view_inventory"}, &st) &&
        st == TBS_STATUS_OK) {
        *last_offset = r.last_offset;
        *used = r.used;
        *end = r.end;
    }
    return st;
}

tbs_status_t view_inventory_qibs(view_handle h, std::uint32_t word1, std::uint32_t word2,
                                 std::uint32_t max, tbs_uuid_t* buf, std::uint32_t* count,
                                 std::uint32_t* word, std::int32_t* value) {
    if (h == nullptr || (max != 0 && buf == nullptr) || count == nullptr || word == nullptr ||
        value == nullptr)
        return TBS_ST_EINVAL;
    view_inventory_qibs_req_t q{};
    q.word1 = word1;
    q.word2 = word2;
    // The same kind of limit as in view_inventory, counted here in uuids. The reply's capacity is
    // taken from the reduced number, which is never above max and so fits the caller's buffer.
    q.max = h->vsh->tcp == 0 && max > VIEW_UDP_MAX_UUIDS ? VIEW_UDP_MAX_UUIDS : max;
    view_inventory_qibs_reply_t r{};
    r.cap = q.max;
    r.qibs.uuids = nullptr;
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, VIEW_PROC_INVENTORY_QIBS, xdr_view_inventory_qibs_req_t, &q,
             xdr_view_inventory_qibs_reply_t, &r, call_opts{"view_inventory_qibs"}, &st))
        return st;
    if (st == TBS_STATUS_OK) {
        if (r.qibs.count != 0) std::memcpy(buf, r.qibs.uuids, sizeof(tbs_uuid_t) * r.qibs.count);
        *count = r.qibs.count;
        *word = r.word;
        *value = r.value;
    }
    // The uuids were decoded into storage of the reply's own and copied to buf, so that storage is
    // released on every path that decoded a reply.
    release(h, xdr_view_inventory_qibs_reply_t, &r);
    return st;
}

tbs_status_t view_qib_save_path(view_handle h, const view_fhandle_t* fh) {
    return fh_call(h, VIEW_PROC_QIB_SAVE_PATH, fh, "view_qib_save_path");
}

// Fetches a host name and a path into two caller buffers. Both sizes must be at least 1, since
// each string needs room for its terminating null.
tbs_status_t view_qib_get_path(view_handle h, const tbs_uuid_t* qib, std::uint32_t host_size,
                               char* host, std::uint32_t path_size, char* path) {
    if (qib == nullptr || host == nullptr || path == nullptr || host_size == 0 || path_size == 0)
        return TBS_ST_EINVAL;
    view_qib_get_path_req_t q{};
    q.qib = *qib;
    q.host_size = host_size;
    q.path_size = path_size;
    view_qib_get_path_reply_t r{};
    r.host = host;
    r.host_size = host_size;
    r.path = path;
    r.path_size = path_size;
    // Decoded aside first: a reply that fails leaves both buffers as they were.
    char host_tmp[VIEW_HOST_SIZE];
    char path_tmp[VIEW_PATH_SIZE];
    r.host = host_tmp;
    r.path = path_tmp;
    // Each decoding limit is the smaller of the caller's size and the local buffer's. A caller
    // size of 16, if below VIEW_HOST_SIZE, gives a limit of 16, so a string accepted into the
    // local buffer also fits the caller's when copied with its terminator.
    r.host_size = host_size < sizeof host_tmp ? host_size : sizeof host_tmp;
    r.path_size = path_size < sizeof path_tmp ? path_size : sizeof path_tmp;
    tbs_status_t st = TBS_STATUS_OK;
    if (rpc(h, VIEW_PROC_QIB_GET_PATH, xdr_view_qib_get_path_req_t, &q,
            xdr_view_qib_get_path_reply_t, &r, call_opts{"view_qib_get_path"}, &st) &&
        st == TBS_STATUS_OK) {
        std::memcpy(host, host_tmp, std::strlen(host_tmp) + 1);
        std::memcpy(path, path_tmp, std::strlen(path_tmp) + 1);
    }
    return st;
}

tbs_status_t view_qib_rm_path(view_handle h, const tbs_uuid_t* qib) {
    if (qib == nullptr) return TBS_ST_EINVAL;
    view_uuid_req_t q{};
    q.uuid = *qib;
    return no_reply_call(h, VIEW_PROC_QIB_RM_PATH, xdr_view_uuid_req_t, &q,
                         call_opts{"view_qib_rm_path"});
}

// Sends two uuids, a name and a word, and receives a path name. The caller's pname has no size
// argument and must hold VIEW_PATH_SIZE bytes, as that is the limit given to the decoder.
tbs_status_t view_qib_recover_object(view_handle h, const tbs_uuid_t* uuid1,
                                     const tbs_uuid_t* uuid2, const char* name,
                                     std::uint32_t word, char* pname) {
    // A name of exactly VIEW_NAME_SIZE characters is refused, because the copy into the request
    // also takes the terminating null.
    if (uuid1 == nullptr || uuid2 == nullptr || name == nullptr || pname == nullptr ||
        std::strlen(name) >= VIEW_NAME_SIZE)
        return TBS_ST_EINVAL;
    view_qib_recover_object_req_t q{};
    q.uuid1 = *uuid1;
    q.uuid2 = *uuid2;
    std::memcpy(q.name, name, std::strlen(name) + 1);
    q.word = word;
    view_readlink_reply_t r{};
    r.pname = pname;
    r.size = VIEW_PATH_SIZE;
    tbs_status_t st = TBS_STATUS_OK;
    // The result of rpc can be ignored here: st carries the outcome either way, and the path is
    // decoded straight into pname, so nothing is left to copy.
    rpc(h, VIEW_PROC_QIB_RECOVER_OBJECT, xdr_view_qib_recover_object_req_t, &q,
        xdr_view_readlink_reply_t, &r, call_opts{"view_qib_recover_object"}, &st);
    return st;
}

tbs_status_t view_reparent_qib(view_handle h, const tbs_uuid_t* uuid1, const tbs_uuid_t* uuid2) {
    if (uuid1 == nullptr || uuid2 == nullptr) return TBS_ST_EINVAL;
    view_reparent_qib_req_t q{};
    q.uuid1 = *uuid1;
    q.uuid2 = *uuid2;
    view_null_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    // The message is printed only when the server answered and refused. If rpc itself fails, the
    // status is returned without this message.
    if (rpc(h, VIEW_PROC_REPARENT_QIB, xdr_view_reparent_qib_req_t, &q, xdr_view_null_reply_t, &r,
            call_opts{"view_reparent_qib"}, &st) &&
        st != TBS_STATUS_OK) {
        imsg_print(IMSG_ERROR, &_view_view_msg_table, VIEW_MSG_REPARENT, tbs_strerror(st));
        print_view_log_hint(h);
    }
    return st;
}

// Here count works both ways: on entry it is the capacity of events, on success the number stored.
// After a failure it still holds the capacity, so the caller must check the status before reading
// events.
tbs_status_t view_events_get_qib(view_handle h, const tbs_uuid_t* qib, std::uint32_t word1,
                                 std::uint32_t word2, std::uint32_t* word, std::uint32_t* count,
                                 view_event_t* events) {
    if (qib == nullptr || word == nullptr || count == nullptr || (*count != 0 && events == nullptr))
        return TBS_ST_EINVAL;
    view_events_get_qib_req_t q{};
    q.qib = *qib;
    q.word1 = word1;
    q.word2 = word2;
    view_events_get_qib_reply_t r{};
    // The capacity goes to the decoder only; the request has no field for it. It must bound
    // r.count, since the copy below relies on events having that many places.
    r.cap = *count;
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, VIEW_PROC_EVENTS_GET_QIB, xdr_view_events_get_qib_req_t, &q,
             xdr_view_events_get_qib_reply_t, &r, call_opts{"view_events_get_qib"}, &st))
        return st;
    if (st == TBS_STATUS_OK) {
        if (r.count != 0) std::memcpy(events, r.events, sizeof(view_event_t) * r.count);
        *word = r.word;
        *count = r.count;
    }
    release(h, xdr_view_events_get_qib_reply_t, &r);
    return st;
}

tbs_status_t view_setwork_set_qibs(view_handle h, const tbs_uuid_t* qibs, std::uint32_t count,
                                   std::int32_t* value) {
    return set_qibs(h, VIEW_PROC_SETWORK_SET_QIBS, "view_setwork_set_qibs", qibs, count, value);
}

tbs_status_t view_hlink_set_qibs(view_handle h, const tbs_uuid_t* qibs, std::uint32_t count,
                                 std::int32_t* value) {
    return set_qibs(h, VIEW_PROC_HLINK_SET_QIBS, "view_hlink_set_qibs", qibs, count, value);
}

tbs_status_t view_setwork_get_qibs(view_handle h, tbs_uuid_t** qibs, std::uint32_t* count) {
    return get_qibs(h, VIEW_PROC_SETWORK_GET_QIBS, "view_setwork_get_qibs", qibs, count);
}

tbs_status_t view_hlink_get_qibs(view_handle h, tbs_uuid_t** qibs, std::uint32_t* count) {
    return get_qibs(h, VIEW_PROC_HLINK_GET_QIBS, "view_hlink_get_qibs", qibs, count);
}

// Both free calls lead to the same helper, because the setwork and hlink lists are decoded with
// the same reply type.
void view_setwork_free_qibs(view_handle h, tbs_uuid_t* qibs, std::uint32_t count) {
    free_qibs(h, qibs, count);
}

void view_hlink_free_qibs(view_handle h, tbs_uuid_t* qibs, std::uint32_t count) {
    free_qibs(h, qibs, count);
}

tbs_status_t view_setwork_cleanup(view_handle h, std::int32_t value) {
    return int_call(h, VIEW_PROC_SETWORK_CLEANUP, value, call_opts{"view_setwork_cleanup"});
}

tbs_status_t view_hlink_cleanup(view_handle h, std::int32_t value) {
    return int_call(h, VIEW_PROC_HLINK_CLEANUP, value, call_opts{"view_hlink_cleanup"});
}

// Fetches one ACL fragment along with the cursor, a time and a uuid. The cursor goes out with the
// request and is replaced only on success, so a failed call can be repeated with the same one. If
// *frag is null the caller receives a new fragment; otherwise the existing one is refilled.
tbs_status_t view_eacl_rolemap(view_handle h, const tbs_uuid_t* uuid1, const tbs_uuid_t* uuid2,
                               view_eacl_cursor_t* cursor, tbs_sid_acl_fragment_t** frag,
                               tbs_timeval_t* time, tbs_uuid_t* uuid) {
    if (uuid1 == nullptr || uuid2 == nullptr || cursor == nullptr || frag == nullptr ||
        time == nullptr || uuid == nullptr)
        return TBS_ST_EINVAL;
    view_eacl_rolemap_req_t q{};
    q.uuid1 = *uuid1;
    q.uuid2 = *uuid2;
    q.cursor = *cursor;
    // Decoded into a body of its own: a reply that fails leaves the
    // caller's as it was, and the caller's body is never freed here.
    view_eacl_rolemap_reply_t r{};
    tbs_status_t st = TBS_STATUS_OK;
    if (!rpc(h, VIEW_PROC_EACL_ROLEMAP, xdr_view_eacl_rolemap_req_t, &q,
             xdr_view_eacl_rolemap_reply_t, &r, call_opts{"view_eacl_rolemap"}, &st))
        return st;
    if (st != TBS_STATUS_OK) return st;
    // An existing fragment keeps its address, so other pointers to it remain valid. What it points
    // to is freed first, the new contents are moved in by plain structure copy, and then only the
    // emptied outer block of the reply is freed, as its inner storage now belongs to the caller.
    if (*frag != nullptr) {
        XDR f{};
        // In free mode an XDR routine releases what the structure refers to and uses no stream, so
        // the rest of the XDR object can stay zero.
        f.x_op = XDR_FREE;
        xdr_tbs_sid_acl_fragment_t(&f, *frag);
        **frag = *r.frag;
        std::free(r.frag);
    } else {
        *frag = r.frag;
    }
    *cursor = r.cursor;
    *time = r.time;
    *uuid = r.uuid;
    return st;
}

// Has the server format a rule as text. The size is sent to the server and also limits the
// decoder, which writes straight into text; length is set from the reply only on success.
tbs_status_t view_spec_rule_format(view_handle h, std::uint32_t word, std::int32_t value1,
                                   std::int32_t value2, std::uint32_t size, std::uint32_t* length,
                                   char* text) {
    if (length == nullptr || text == nullptr || size == 0) return TBS_ST_EINVAL;
    view_spec_rule_format_req_t q{};
    q.word = word;
    q.value1 = value1;
    q.value2 = value2;
    q.size = size;
    view_readlink_reply_t r{};
    r.pname = text;
    r.size = size;
    tbs_status_t st = TBS_STATUS_OK;
    if (rpc(h, VIEW_PROC_SPEC_RULE_FORMAT, xdr_view_spec_rule_format_req_t, &q,
            xdr_view_readlink_reply_t, &r, call_opts{"view_spec_rule_format"}, &st) &&
        st == TBS_STATUS_OK)
        *length = r.word;
    return st;
}

// ---- View kinds ------------------------------------------------------------------------------

tbs_status_t view_ws_is_automatic_view(view_handle h, int* flag) {
    if (flag == nullptr) return TBS_ST_EINVAL;
    std::uint32_t value = 0;
    const tbs_status_t st = view_getprop(h, VIEW_PROP_AUTOMATIC, &value);
    // A server that rejects or lacks the property counts as a plain "no", and the call succeeds. A
    // null handle takes this path too, since view_getprop answers it with TBS_ST_EINVAL.
    if (st == TBS_ST_EINVAL || st == TBS_ST_INCOMPATIBLE) {
        *flag = 0;
        return TBS_STATUS_OK;
    }
    *flag = st == TBS_STATUS_OK && value != 0 ? 1 : 0;
    return st;
}

// Works like the automatic test, except that TBS_ST_INCOMPATIBLE is not turned into success: the
// flag becomes 0 but the status is returned. This property is not remembered, so each call asks
// the server.
tbs_status_t view_ws_is_ws_view(view_handle h, int* flag) {
    if (flag == nullptr) return TBS_ST_EINVAL;
    std::uint32_t value = 0;
    const tbs_status_t st = view_getprop(h, VIEW_PROP_WS_VIEW, &value);
    if (st == TBS_ST_EINVAL) {
        *flag = 0;
        return TBS_STATUS_OK;
    }
    *flag = st == TBS_STATUS_OK && value != 0 ? 1 : 0;
    return st;
}

// Decides from the registry alone, without a view handle or a call to the view server. The flag is
// cleared before the lookup, so it is 0 on every failure after the argument check.
tbs_status_t view_ws_is_ws_uuid(const tbs_uuid_t* uuid, int* flag) {
    if (uuid == nullptr || flag == nullptr) return TBS_ST_EINVAL;
    *flag = 0;
    char attrs[VIEW_PATH_SIZE] = {};
    int several = 0;
    const tbs_status_t st =
        rgy_getstring_by_uuid(RGY_DB_VIEW_OBJECT, nullptr, nullptr, RGY_ITEM_VIEW_UUID, uuid,
                              RGY_ITEM_ATTRIBUTES, sizeof attrs, attrs, &several);
    // An entry without attributes names no snapshot view.
    if (st == TBS_ST_NOT_FOUND) return TBS_STATUS_OK;
    if (st != TBS_STATUS_OK) return st;
    // Only the presence of the "snapshot" attribute counts; the value found with it is not
    // examined.
    char* value = nullptr;
    *flag = rgy_find_attrval(attrs, "snapshot", &value) == TBS_STATUS_OK ? 1 : 0;
    return TBS_STATUS_OK;
}

// Resolves the tag to a view uuid and leaves the decision to view_ws_is_ws_uuid. Unlike there, a
// tag that is not found is returned as an error, with the flag at 0.
tbs_status_t view_ws_is_ws_tag(const char* tag, int* flag) {
    if (tag == nullptr || flag == nullptr) return TBS_ST_EINVAL;
    *flag = 0;
    const char* region = nullptr;
    // Failing to get a default region does not end the search; the lookup then goes ahead with a
    // null region.
    if (rgy_get_default_region(&region) != TBS_STATUS_OK) region = nullptr;
    tbs_uuid_t uuid{};
    int several = 0;
    const tbs_status_t st = rgy_getuuid_by_string(RGY_DB_VIEW_TAG, nullptr, region, RGY_ITEM_TAG,
                                                  tag, RGY_ITEM_VIEW_UUID, &uuid, &several);
    if (st != TBS_STATUS_OK) return st;
    return view_ws_is_ws_uuid(&uuid, flag);
}

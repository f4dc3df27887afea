// The contact, exit, derived-object, build-session, administration and
// bookkeeping procedures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lorvex.h"

#include "ks/credutl_sid.h"

namespace lorvex {

namespace {

// Turns the text form in which the state's lists keep a uuid back into the struct that goes into
// replies; set_list takes the opposite step with text_of.
tbs_uuid_t uuid_from(const std::string& text) {
    tbs_uuid_t u{};
    tbs_str_to_uuid(text.c_str(), &u);
    return u;
}

// The uuid list as a counted array the reply owns until it is sent.
std::vector<tbs_uuid_t> uuid_list(const std::vector<std::string>& texts, std::uint32_t max) {
    // Takes entries from the front in the list's own order until max is reached: five texts and a
    // max of 2 give the first two, and a max of 0 gives an empty vector.
    std::vector<tbs_uuid_t> out;
    for (const std::string& t : texts)
        if (out.size() < max) out.push_back(uuid_from(t));
    return out;
}

// false when the list could not be kept.
bool set_list(std::vector<std::string>* list, const view_uuids_t& in) {
    // The request replaces the whole list rather than adding to it, so a count of 0 empties it;
    // order and duplicates are kept as sent.
    list->clear();
    for (std::uint32_t i = 0; i < in.count; ++i) list->push_back(text_of(in.uuids[i]));
    return save_state();
}

}  // namespace

// Answers one procedure and returns true, or returns false without touching the transport when the
// number is not one of its cases, so that the caller can try elsewhere. Most cases hand serve the
// pair of XDR routines for request and reply and a lambda that fills the reply; changes go into
// the shared state and are written out with save_state before success is reported.
bool serve_admin(std::uint32_t proc, ks_svcxprt* xprt) {
    // Replies carry bare pointers, so whatever a lambda builds for one has to outlive that lambda.
    // These buffers belong to the whole call for that reason; a local inside a lambda would leave
    // the reply pointing at freed memory.
    std::vector<tbs_uuid_t> keep_uuids;
    std::vector<std::uint32_t> keep_words, keep_words2;
    std::vector<std::int32_t> keep_ints;
    std::string keep_text;
    switch (proc) {
    case VIEW_PROC_CONTACT:
        serve(proc, xprt, xdr_view_contact_req_t, xdr_view_contact_reply_t,
              [](view_contact_req_t&, view_contact_reply_t& r) {
                  r.level = opts.level;
                  // With other_uuid set the reply names the uuid from the options instead of this
                  // view's own.
                  r.view = opts.other_uuid ? opts.uuid : view_uuid;
              });
        return true;
    case VIEW_PROC_LORVEX_EXIT:
        // Answers, then ends; the broker starts a new one at the next look-up.
        serve_plain(proc, xprt, xdr_view_null_req_t);
        // exit does not return, so control cannot run on into the next case. It must stay behind
        // the answer, or the client would get none.
        std::exit(0);
    case VIEW_PROC_BLD_SESSION:
        serve(proc, xprt, xdr_view_bld_session_flags_req_t, xdr_view_bld_session_reply_t,
              [](view_bld_session_flags_req_t&, view_bld_session_reply_t& r) {
                  // The caller gets the number before the increment: with next_session at 7 it
                  // receives 7 and the state holds 8. The counter is saved along with the open
                  // sessions.
                  r.session = state.next_session++;
                  state.sessions.insert(r.session);
                  if (!save_state()) r.hdr.status = TBS_ST_ERROR;
              });
        return true;
    case VIEW_PROC_BLD_SESSION_FREE:
        serve(proc, xprt, xdr_view_bld_session_free_req_t, xdr_view_null_reply_t,
              [](view_bld_session_free_req_t& q, view_null_reply_t& r) {
                  // erase returns how many entries went, so a session that was never handed out or
                  // is already freed answers not found, and the state file is written only after a
                  // real removal.
                  if (state.sessions.erase(q.session) == 0) r.hdr.status = TBS_ST_NOT_FOUND;
                  else if (!save_state()) r.hdr.status = TBS_ST_ERROR;
              });
        return true;
    case VIEW_PROC_BLD_GET_REF_TIME:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_bld_get_ref_time_reply_t,
              [](view_null_req_t&, view_bld_get_ref_time_reply_t& r) {
                  // A constant rather than the clock, so repeated calls agree.
                  r.time = tbs_timeval_t{1700000000, 250000};
              });
        return true;
    // The procedures from here to VIEW_PROC_FIX_DOS have no handler that fills a reply or changes
    // the state; they are grouped by the request type that has to be decoded. A procedure put in
    // the wrong group would have its arguments read in the wrong shape.
    case VIEW_PROC_DO_PROMOTED:
    case VIEW_PROC_DO_PURGE_CLTXT:
    case VIEW_PROC_QIB_SAVE_PATH: serve_plain(proc, xprt, xdr_view_getattr_req_t); return true;
    case VIEW_PROC_RECOVER:
    case VIEW_PROC_DUMP:
    case VIEW_PROC_LOAD:
    case VIEW_PROC_SETWORK_CLEANUP:
    case VIEW_PROC_HLINK_CLEANUP: serve_plain(proc, xprt, xdr_view_int_req_t); return true;
    case VIEW_PROC_PROTECT_STG_CHECK:
    case VIEW_PROC_UNPROTECT_STG_CHECK: serve_plain(proc, xprt, xdr_view_null_req_t); return true;
    case VIEW_PROC_FIX_DOS: serve_plain(proc, xprt, xdr_view_dos_to_unshareable_req_t); return true;
    case VIEW_PROC_GET_DOS:
        serve(proc, xprt, xdr_view_get_dos_req_t, xdr_view_get_dos_reply_t,
              [&](view_get_dos_req_t& q, view_get_dos_reply_t& r) {
                  // As many derived objects as the request's first word asks.
                  const std::uint32_t n = (q.word1 > 64 ? 64 : q.word1) + (opts.count_off ? 1 : 0);
                  for (std::uint32_t i = 0; i < n; ++i) {
                      tbs_uuid_t u = q.uuid;
                      // The made-up uuids differ from the requested one only in this byte. The
                      // index is at most 64, so the cast loses nothing. VIEW_PROC_DOS_FOUND tests
                      // the same byte, so it finds the objects with an even index.
                      u.node[5] = static_cast<std::uint8_t>(i);
                      keep_uuids.push_back(u);
                      // The three vectors grow in step, because the reply has one count for all of
                      // them. A word1 of 3 gives last bytes 0, 1, 2 with words 100, 101, 102 and
                      // 200, 201, 202.
                      keep_words.push_back(100 + i);
                      keep_words2.push_back(200 + i);
                  }
                  r.n = n;
                  // The pointers are taken after the loop, since push_back may move a vector's
                  // storage.
                  r.uuids = keep_uuids.data();
                  r.words1 = keep_words.data();
                  r.words2 = keep_words2.data();
                  r.word = q.word2;
                  r.value = q.kind;
              });
        return true;
    case VIEW_PROC_DOS_FOUND:
        serve(proc, xprt, xdr_view_dos_found_req_t, xdr_view_dos_found_reply_t,
              [&](view_dos_found_req_t& q, view_dos_found_reply_t& r) {
                  // Found: the derived objects whose uuid's last byte is even.
                  for (std::uint32_t i = 0; i < q.n; ++i) keep_ints.push_back(q.uuids[i].node[5] % 2 == 0);
                  // The extra entry makes the reply's count one more than the number of uuids
                  // asked about.
                  if (opts.count_off) keep_ints.push_back(0);
                  r.n = static_cast<std::uint32_t>(keep_ints.size());
                  r.found = keep_ints.data();
              });
        return true;
    case VIEW_PROC_GET_TEXT_MODE:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_u_int_any_reply_t,
              [](view_null_req_t&, view_u_int_any_reply_t& r) {
                  r.value = static_cast<std::uint32_t>(state.text_mode);
              });
        return true;
    case VIEW_PROC_GETPROP:
        serve(proc, xprt, xdr_view_getprop_req_t, xdr_view_u_int_any_reply_t,
              [](view_getprop_req_t& q, view_u_int_any_reply_t& r) {
                  // find rather than the index operator, so that asking for an unset property does
                  // not create it. Unset answers 0, just as a property stored as 0 does.
                  const auto it = state.props.find(q.prop);
                  r.value = it != state.props.end() ? it->second : 0;
                  // Comes after the look-up because the option overrides the stored value, even a
                  // stored 0.
                  if (q.prop == VIEW_PROP_AUTOMATIC && opts.automatic) r.value = 1;
              });
        return true;
    case VIEW_PROC_SETPROP:
        serve(proc, xprt, xdr_view_setprop_req_t, xdr_view_null_reply_t,
              [](view_setprop_req_t& q, view_null_reply_t& r) {
                  // Creates the property or overwrites it; a value of 0 is stored, not removed.
                  state.props[q.prop] = q.value;
                  if (!save_state()) r.hdr.status = TBS_ST_ERROR;
              });
        return true;
    case VIEW_PROC_GETOWN_SID:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_getown_sid_reply_t,
              [](view_null_req_t&, view_getown_sid_reply_t& r) {
                  struct stat st {};
                  // lstat does not follow a symbolic link in the last component, so for a linked
                  // storage path the link's own owner is reported. On failure errno becomes the
                  // status and the sids are not filled in.
                  if (::lstat(stg.c_str(), &st) != 0) {
                      r.hdr.status = tbs_errno2status(errno);
                      return;
                  }
                  r.creds.user_sid = credutl_uid_to_sid(static_cast<std::int32_t>(st.st_uid));
                  r.creds.group_sid = credutl_gid_to_sid(static_cast<std::int32_t>(st.st_gid));
              });
        return true;
    case VIEW_PROC_STATISTICS:
    case VIEW_PROC_STATISTICS_V8:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_statistics_reply_t,
              [&](view_null_req_t&, view_statistics_reply_t& r) {
                  // Works on a copy, so that the odd word added below never gets into the state.
                  keep_words = state.values;
                  if (opts.count_off) keep_words.push_back(0);  // a word without its pair
                  r.values.count = static_cast<std::uint32_t>(keep_words.size());
                  r.values.words = keep_words.data();
              });
        return true;
    case VIEW_PROC_SET_VALUES:
        serve(proc, xprt, xdr_view_set_values_req_t, xdr_view_statistics_reply_t,
              [](view_set_values_req_t& q, view_statistics_reply_t& r) {
                  // Copies the words out of the request and replaces the former list; a count of 0
                  // leaves it empty.
                  state.values.assign(q.values.words, q.values.words + q.values.count);
                  if (!save_state()) {
                      r.hdr.status = TBS_ST_ERROR;
                      return;
                  }
                  r.values.count = static_cast<std::uint32_t>(state.values.size());
                  // Can point straight into the state, which outlives this call, because nothing
                  // is appended for the reply.
                  r.values.words = state.values.data();
              });
        return true;
    case VIEW_PROC_INVENTORY:
        // The first answer already marks the end, so a caller does not go on asking.
        serve(proc, xprt, xdr_view_inventory_req_t, xdr_view_inventory_reply_t,
              [](view_inventory_req_t&, view_inventory_reply_t& r) { r.end = TRUE; });
        return true;
    case VIEW_PROC_INVENTORY_QIBS:
        serve(proc, xprt, xdr_view_inventory_qibs_req_t, xdr_view_inventory_qibs_reply_t,
              [&](view_inventory_qibs_req_t& q, view_inventory_qibs_reply_t& r) {
                  // max limits the uuids sent but not the total in value: five entries in the work
                  // list and a max of 2 give a count of 2, a word of 2 and a value of 5. A max of
                  // 0 therefore asks for the size alone.
                  keep_uuids = uuid_list(state.work, q.max);
                  r.qibs.count = static_cast<std::uint32_t>(keep_uuids.size());
                  r.qibs.uuids = keep_uuids.data();
                  r.word = q.max;  // what was asked, for the caller to see
                  r.value = static_cast<std::int32_t>(state.work.size());
              });
        return true;
    case VIEW_PROC_QIB_GET_PATH:
        serve(proc, xprt, xdr_view_qib_get_path_req_t, xdr_view_qib_get_path_reply_t,
              [&](view_qib_get_path_req_t& q, view_qib_get_path_reply_t& r) {
                  const auto it = state.qib_paths.find(text_of(q.qib));
                  if (it == state.qib_paths.end()) {
                      r.hdr.status = TBS_ST_NOT_FOUND;
                      return;
                  }
                  // One buffer holds both C strings with a null character between them. Host "ab"
                  // and path "/v" put the host at offset 0 and the path at offset 3, which is the
                  // host's length plus one.
                  keep_text = it->second.first + '\0' + it->second.second;
                  r.host = keep_text.data();
                  r.path = keep_text.data() + it->second.first.size() + 1;
              });
        return true;
    case VIEW_PROC_QIB_RM_PATH:
        serve(proc, xprt, xdr_view_uuid_req_t, xdr_view_null_reply_t,
              [](view_uuid_req_t& q, view_null_reply_t& r) {
                  // An unknown qib answers not found and leaves the state file unwritten.
                  if (state.qib_paths.erase(text_of(q.uuid)) == 0) r.hdr.status = TBS_ST_NOT_FOUND;
                  else if (!save_state()) r.hdr.status = TBS_ST_ERROR;
              });
        return true;
    case VIEW_PROC_QIB_RECOVER_OBJECT:
        serve(proc, xprt, xdr_view_qib_recover_object_req_t, xdr_view_readlink_reply_t,
              [&](view_qib_recover_object_req_t& q, view_readlink_reply_t& r) {
                  // Recovered objects land in the storage's lost+found.
                  keep_text = stg + "/lost+found/" + q.name;
                  r.word = q.word;
                  r.pname = keep_text.data();
              });
        return true;
    case VIEW_PROC_REPARENT_QIB:
        serve(proc, xprt, xdr_view_reparent_qib_req_t, xdr_view_null_reply_t,
              [](view_reparent_qib_req_t& q, view_null_reply_t& r) {
                  // The uuids are compared byte by byte, and equality is the only thing refused.
                  if (std::memcmp(&q.uuid1, &q.uuid2, sizeof q.uuid1) == 0)
                      r.hdr.status = TBS_ST_EINVAL;  // a qib is not its own parent
              });
        return true;
    case VIEW_PROC_EVENTS_GET_QIB:
        serve(proc, xprt, xdr_view_events_get_qib_req_t, xdr_view_events_get_qib_reply_t,
              [](view_events_get_qib_req_t& q, view_events_get_qib_reply_t& r) { r.word = q.word1; });
        return true;
    case VIEW_PROC_SETWORK_SET_QIBS:
    case VIEW_PROC_HLINK_SET_QIBS:
        serve(proc, xprt, xdr_view_setwork_set_qibs_req_t, xdr_view_int_any_reply_t,
              [proc](view_setwork_set_qibs_req_t& q, view_int_any_reply_t& r) {
                  // One handler serves both procedures, and the procedure number picks the list.
                  // The work list set here is also what VIEW_PROC_INVENTORY_QIBS reports.
                  if (!set_list(proc == VIEW_PROC_SETWORK_SET_QIBS ? &state.work : &state.hlink,
                                q.qibs)) {
                      r.hdr.status = TBS_ST_ERROR;
                      return;
                  }
                  r.value = static_cast<std::int32_t>(q.qibs.count);
              });
        return true;
    case VIEW_PROC_SETWORK_GET_QIBS:
    case VIEW_PROC_HLINK_GET_QIBS:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_uuids_reply_t,
              [&](view_null_req_t&, view_uuids_reply_t& r) {
                  // The largest 32-bit number as max means the list is sent whole.
                  keep_uuids = uuid_list(proc == VIEW_PROC_SETWORK_GET_QIBS ? state.work : state.hlink,
                                         0xffffffffu);
                  r.qibs.count = static_cast<std::uint32_t>(keep_uuids.size());
                  r.qibs.uuids = keep_uuids.data();
              });
        return true;
    case VIEW_PROC_SPEC_RULE_FORMAT:
        serve(proc, xprt, xdr_view_spec_rule_format_req_t, xdr_view_readlink_reply_t,
              [&](view_spec_rule_format_req_t& q, view_readlink_reply_t& r) {
                  // A word of 5 gives "element * /main/5", and the reply's word is then 17, the
                  // length without the closing null character.
                  keep_text = "element * /main/" + std::to_string(q.word);
                  r.word = static_cast<std::uint32_t>(keep_text.size());
                  r.pname = keep_text.data();
              });
        return true;
    default: return false;
    }
}

}  // namespace lorvex

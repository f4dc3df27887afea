// The freeze state of a snapshot view, read from what the state file keeps
// of its loads and update sessions and from its specification's load rules:
//
//   freeze state     3 (updating) while a session is open; else 0 (no load
//                    rules) when the specification has no load rule and
//                    nothing is loaded; else 2 (needs a full update) when no
//                    session ended yet or the specification changed since
//                    the last one ended; else 1 (loaded)
//   ok to set spec   true unless a session is open
//   num frozen       the loads recorded
//   scopes           the specification's load rules, their pathnames in order
//   reload info      the last session's begin and end times, its two names
//   gen              sessions ended, sessions begun, the time the last one
//                    ended (seconds), the freeze state
//   frz readdir      the loads recorded directly below the directory, in
//                    name order from the offset on, at most the size asked
//                    for (LORVEX_FRZ_READDIR_MAX): word the file-status kind,
//                    offset the next entry's place, the shorts the name's
//                    length and 0; the int is 1 when the listing ends
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lorvex.h"
#include "qibview.h"
#include "view/view_ns_proto.h"

namespace lorvex {

namespace {

constexpr std::uint32_t P_FRZ_SCOPES = 69, P_FRZ_STATE = 70, P_FRZ_RELOAD_INFO = 71,
                        P_FRZ_OK_TO_SET_SPEC = 74, P_FRZ_NUM_FROZEN = 80, P_FRZ_READDIR = 128,
                        P_FRZ_GEN = 134;

constexpr std::int32_t FRZ_NO_RULES = 0, FRZ_LOADED = 1, FRZ_NEEDS_UPDATE = 2,
                       FRZ_UPDATING = 3;

std::int32_t freeze_state() {
    if (state.load_session) return FRZ_UPDATING;
    std::vector<std::string> rules;
    const tbs_status_t st = load_rules(&rules);
    if (st == TBS_STATUS_OK && rules.empty() && state.loads.empty()) return FRZ_NO_RULES;
    if (state.updates_done == 0 || state.spec_at_end != spec_digest()) return FRZ_NEEDS_UPDATE;
    return FRZ_LOADED;
}

}  // namespace

bool serve_frz(std::uint32_t proc, ks_svcxprt* xprt) {
    switch (proc) {
    case P_FRZ_SCOPES: case P_FRZ_STATE: case P_FRZ_RELOAD_INFO: case P_FRZ_OK_TO_SET_SPEC:
    case P_FRZ_NUM_FROZEN: case P_FRZ_READDIR: case P_FRZ_GEN: break;
    default: return false;
    }
    if (qib_stg_path().empty()) return false;
    std::vector<std::string> keep_texts;
    std::vector<char*> keep_ptrs;
    std::vector<view_dirent_t> keep_entries;
    switch (proc) {
    case P_FRZ_STATE:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_int_reply_t,
              [](view_null_req_t&, view_int_reply_t& r) { r.value = freeze_state(); });
        return true;
    case P_FRZ_OK_TO_SET_SPEC:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_frz_ok_to_set_spec_reply_t,
              [](view_null_req_t&, view_bool_reply_t& r) {
                  r.flag = state.load_session ? FALSE : TRUE;
              });
        return true;
    case P_FRZ_NUM_FROZEN:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_int_reply_t,
              [](view_null_req_t&, view_int_reply_t& r) {
                  r.value = static_cast<std::int32_t>(state.loads.size());
              });
        return true;
    case P_FRZ_SCOPES:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_pnames_reply_t,
              [&](view_null_req_t&, view_pnames_reply_t& r) {
                  r.hdr.status = load_rules(&keep_texts);
                  if (r.hdr.status != TBS_STATUS_OK) return;
                  for (std::string& t : keep_texts) keep_ptrs.push_back(t.data());
                  r.pnames.count = static_cast<std::uint32_t>(keep_ptrs.size());
                  r.pnames.pnames = keep_ptrs.data();
              });
        return true;
    case P_FRZ_RELOAD_INFO:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_frz_get_reload_info_reply_t,
              [&](view_null_req_t&, view_frz_get_reload_info_reply_t& r) {
                  keep_texts = {state.session_name1, state.session_name2};
                  r.info.time1 = state.begun_at;
                  r.info.time2 = state.ended_at;
                  r.info.name1 = keep_texts[0].data();
                  r.info.name2 = keep_texts[1].data();
              });
        return true;
    case P_FRZ_GEN:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_frz_get_gen_reply_t,
              [](view_null_req_t&, view_frz_get_gen_reply_t& r) {
                  r.word1 = state.updates_done;
                  r.word2 = state.load_gen;
                  r.time = tbs_timeval_t{state.ended_at, 0};
                  r.value = freeze_state();
              });
        return true;
    case P_FRZ_READDIR:
        serve(proc, xprt, xdr_view_frz_readdir_req_t, xdr_view_frz_readdir_reply_t,
              [&](view_frz_readdir_req_t& q, view_frz_readdir_reply_t& r) {
                  std::string dir;
                  std::uint32_t kind = 0;
                  r.hdr.status = object_at(q.dir, &dir, &kind, nullptr);
                  if (r.hdr.status == TBS_STATUS_OK && kind != 2) r.hdr.status = TBS_ST_ENOTDIR;
                  if (r.hdr.status != TBS_STATUS_OK) return;
                  const std::uint32_t max = q.size == 0 || q.size > LORVEX_FRZ_READDIR_MAX
                                                ? LORVEX_FRZ_READDIR_MAX
                                                : q.size;
                  const std::string prefix = dir.empty() ? "" : dir + "/";
                  std::uint32_t index = 0;
                  r.value = 1;
                  for (const auto& [path, rec] : state.loads) {
                      if (path.compare(0, prefix.size(), prefix) != 0 ||
                          path.find('/', prefix.size()) != std::string::npos)
                          continue;
                      if (index++ < q.offset) continue;
                      if (keep_entries.size() == max) {
                          r.value = 0;  // more remain
                          break;
                      }
                      view_dirent_t e{};
                      const std::string name = path.substr(prefix.size());
                      e.word = rec.kind;
                      e.offset = static_cast<std::int32_t>(index);
                      e.short1 = static_cast<std::uint32_t>(name.size());
                      std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
                      keep_entries.push_back(e);
                  }
                  r.offset = q.offset + static_cast<std::uint32_t>(keep_entries.size());
                  r.count = static_cast<std::uint32_t>(keep_entries.size());
                  r.entries = keep_entries.data();
              });
        return true;
    default: return false;
    }
}

}  // namespace lorvex

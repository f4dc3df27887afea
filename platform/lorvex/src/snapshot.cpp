// The snapshot view's update sessions, load records and load scopes, kept
// in the state file (rewritten whole and renamed on every change), so that
// a restarted server answers alike.
//
// Update decisions of this stand-in:
//   - objects load only inside an update session (else 1001); beginning a
//     session while one is open answers flag true (the last one was left
//     unfinished) and goes on in a new one; ending none answers 1002;
//   - a load records, under the directory's pathname and the name, the
//     version the view selects now (its oid), its size, the request's time
//     and checksum (0 without the workspace-object information) and its
//     kind; loading again replaces the record;
//   - pathnames are relative to the view's root, without ".." (1072);
//   - unloading what was never loaded answers 1002;
//   - a load scope set again for its pathname replaces the old one.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lorvex.h"
#include "qibview.h"
#include "view/view_ns_proto.h"

namespace lorvex {

namespace {

constexpr std::uint32_t P_BEGIN_SESSION = 72, P_END_SESSION = 73, P_UNLOAD = 79,
                        P_IS_FROZEN = 83, P_LOAD_ONE = 92, P_SET_LOAD_SCOPE = 129,
                        P_GET_LOAD_SCOPES = 130;

// The update action a load reports: the object loaded.
constexpr std::int32_t ACTION_LOADED = 1;

std::string joined(const char* dir, const char* name) {
    const std::string d = dir != nullptr ? dir : "";
    if (d.empty() || d == ".") return name;
    return d.back() == '/' ? d + name : d + "/" + name;
}

tbs_uuid_t uuid_of(const std::string& text) {
    tbs_uuid_t u{};
    tbs_str_to_uuid(text.c_str(), &u);
    return u;
}

}  // namespace

bool serve_ws(std::uint32_t proc, ks_svcxprt* xprt) {
    switch (proc) {
    case P_BEGIN_SESSION: case P_END_SESSION: case P_UNLOAD: case P_IS_FROZEN: case P_LOAD_ONE:
    case P_SET_LOAD_SCOPE: case P_GET_LOAD_SCOPES: break;
    default: return false;
    }
    if (qib_stg_path().empty()) return false;
    std::vector<view_frz_load_scope_info_t> keep_scopes;
    switch (proc) {
    case P_BEGIN_SESSION:
        serve(proc, xprt, xdr_view_ws_begin_load_session_req_t,
              xdr_view_ws_begin_load_session_reply_t,
              [](view_ws_begin_load_session_req_t& q, view_bool_reply_t& r) {
                  r.flag = state.load_session ? TRUE : FALSE;
                  state.load_session = true;
                  state.load_flags = q.flags;
                  save_state();
              });
        return true;
    case P_END_SESSION:
        serve(proc, xprt, xdr_view_ws_end_load_session_req_t, xdr_view_null_reply_t,
              [](view_ws_end_load_session_req_t&, view_null_reply_t& r) {
                  if (!state.load_session) {
                      r.hdr.status = TBS_ST_NOT_FOUND;
                      return;
                  }
                  state.load_session = false;
                  save_state();
              });
        return true;
    case P_LOAD_ONE:
        serve(proc, xprt, xdr_view_ws_load_one_object_req_t, xdr_view_ws_load_one_object_reply_t,
              [](view_ws_load_one_object_req_t& q, view_ws_load_one_object_reply_t& r) {
                  if (!path_below(q.pname) || std::strchr(q.name, '/') != nullptr ||
                      std::strcmp(q.name, "..") == 0 || q.name[0] == '\0') {
                      r.hdr.status = TBS_ST_EINVAL;
                      return;
                  }
                  if (!state.load_session) {
                      r.hdr.status = TBS_ST_ERROR;
                      return;
                  }
                  view_vstat_t vs{};
                  r.hdr.status = lookup_in(q.dir, q.name, &r.fh, &vs);
                  if (r.hdr.status != TBS_STATUS_OK) return;
                  const std::string at = joined(q.pname, q.name);
                  if (at.size() >= sizeof r.info.pname) {
                      r.hdr.status = TBS_ST_ENAMETOOLONG;
                      return;
                  }
                  load_rec_t rec;
                  rec.oid = text_of(vs.oid);
                  rec.size = vs.fstat.size;
                  rec.time = q.time;
                  rec.cksum = q.info != nullptr ? q.info->cksum : 0;
                  rec.kind = vs.fstat.kind;
                  const auto old = state.loads.find(at);
                  if (old != state.loads.end()) r.info.old_version = uuid_of(old->second.oid);
                  state.loads[at] = rec;
                  save_state();
                  r.info.flags = q.flags;
                  r.info.action = ACTION_LOADED;
                  r.info.fstat = vs.fstat;
                  r.info.cksum = rec.cksum;
                  r.info.replica = vs.uuid;
                  r.info.new_replica = vs.uuid;
                  r.info.new_version = vs.oid;
                  std::snprintf(r.info.pname, sizeof r.info.pname, "%s", at.c_str());
                  std::snprintf(r.info.new_name, sizeof r.info.new_name, "%s", q.name);
              });
        return true;
    case P_IS_FROZEN:
        serve(proc, xprt, xdr_view_ws_is_frozen_object_req_t, xdr_view_int_reply_t,
              [](view_ws_is_frozen_object_req_t& q, view_int_reply_t& r) {
                  if (!path_below(q.pname)) {
                      r.hdr.status = TBS_ST_EINVAL;
                      return;
                  }
                  r.value = state.loads.count(joined(q.pname, q.name)) != 0 ? 1 : 0;
              });
        return true;
    case P_UNLOAD:
        serve(proc, xprt, xdr_view_ws_unload_one_object_req_t, xdr_view_null_reply_t,
              [](view_ws_invalidate_object_req_t& q, view_null_reply_t& r) {
                  if (!path_below(q.pname)) {
                      r.hdr.status = TBS_ST_EINVAL;
                      return;
                  }
                  if (state.loads.erase(q.pname != nullptr ? q.pname : "") == 0) {
                      r.hdr.status = TBS_ST_NOT_FOUND;
                      return;
                  }
                  save_state();
              });
        return true;
    case P_SET_LOAD_SCOPE:
        serve(proc, xprt, xdr_view_frz_set_load_scope_req_t, xdr_view_null_reply_t,
              [](view_frz_set_load_scope_req_t& q, view_null_reply_t& r) {
                  if (q.pname[0] == '\0' || !path_below(q.pname)) {
                      r.hdr.status = TBS_ST_EINVAL;
                      return;
                  }
                  scope_rec_t rec;
                  rec.pname = q.pname;
                  rec.uuid1 = text_of(q.info.uuid1);
                  rec.uuid2 = text_of(q.info.uuid2);
                  rec.word1 = q.info.word1;
                  rec.word2 = q.info.word2;
                  bool replaced = false;
                  for (scope_rec_t& s : state.scopes)
                      if (s.pname == rec.pname) s = rec, replaced = true;
                  if (!replaced) state.scopes.push_back(rec);
                  save_state();
              });
        return true;
    case P_GET_LOAD_SCOPES:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_frz_get_load_scopes_reply_t,
              [&](view_null_req_t&, view_frz_get_load_scopes_reply_t& r) {
                  for (const scope_rec_t& s : state.scopes) {
                      view_frz_load_scope_info_t i{};
                      i.uuid1 = uuid_of(s.uuid1);
                      i.uuid2 = uuid_of(s.uuid2);
                      i.word1 = s.word1;
                      i.word2 = s.word2;
                      std::snprintf(i.name, sizeof i.name, "%s", s.pname.c_str());
                      keep_scopes.push_back(i);
                  }
                  r.count = static_cast<std::uint32_t>(keep_scopes.size());
                  r.scopes = keep_scopes.data();
              });
        return true;
    default: return false;
    }
}

}  // namespace lorvex

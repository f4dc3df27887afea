// The snapshot view's update sessions, load records and load scopes, kept
// in the state file (rewritten whole and renamed on every change), so that
// a restarted server answers alike.
//
// Update decisions of this stand-in:
//   - objects load only inside an update session (else 1001); beginning a
//     session while one is open answers flag true (the last one was left
//     unfinished); a forced begin goes on in a new one, any other leaves
//     the open one its caller, process and start time; ending none answers
//     1002;
//   - a load records, under the directory's pathname and the name, the
//     version the view selects now (its oid), its size, the request's time
//     and checksum (0 without the workspace-object information), its kind
//     and the session; loading again replaces the record; the action is 0
//     (none) when the version recorded is the one selected, else 1
//     (overwrite);
//   - a file's update information names the full pathname of its
//     cleartext (empty for a version without data) as where it is fetched
//     from;
//   - a symbolic link loads as an object of its own (the link's oid, kind
//     5), its text in the update information's pathname; the link's file
//     handle, when given, must name the link the name denotes (else 1087);
//   - the unvisited objects are those loaded that the last session begun
//     did not load again, below the scopes asked for (all without scopes),
//     in pathname order, as many as the request's word asks (at most
//     LORVEX_UNVISITED_MAX); the cursor is where the next call goes on,
//     0 when none remain;
//   - pathnames are relative to the view's root, without ".." (1072),
//     and taken in one form (no "." components, no repeated or trailing
//     "/"), so "./d/f" and "d//f/" name the one record of "d/f";
//   - unloading what was never loaded answers 1002;
//   - a load scope set again for its pathname replaces the old one.
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "lorvex.h"
#include "qib/qib_ob.h"
#include "qibview.h"
#include "view/view_ns_proto.h"
#include "view/ws_sess.h"

namespace lorvex {

namespace {

constexpr std::uint32_t P_BEGIN_SESSION = 72, P_END_SESSION = 73, P_UNVISITED = 77,
                        P_UNLOAD = 79, P_IS_FROZEN = 83, P_LOAD_ONE = 92, P_LOAD_SLINK = 93,
                        P_UNLOAD_EXT = 99, P_LOAD_ONE_V9PLUS = 125, P_LOAD_SLINK_V9PLUS = 126,
                        P_BEGIN_SESSION_V9PLUS = 127, P_SET_LOAD_SCOPE = 129,
                        P_GET_LOAD_SCOPES = 130, P_UNVISITED_V9PLUS = 133;

// The update actions a load reports.
constexpr std::int32_t ACTION_NONE = 0, ACTION_OVERWRITE = 1;
constexpr std::uint32_t KIND_LINK = 5;

tbs_uuid_t uuid_of(const std::string& text) {
    tbs_uuid_t u{};
    tbs_str_to_uuid(text.c_str(), &u);
    return u;
}

std::int32_t now() {
    return static_cast<std::int32_t>(std::time(nullptr));
}

// A scope as the loads are kept: empty for the whole view.
std::string scope_key(const char* pname) {
    return canonical_path(pname);
}

// Whether a request's pathname names the directory at dir_path (the
// pathname below the view's root): as it stands, or below the qib's tag,
// as a workspace names the directories of the repository mounted there.
bool names_dir(const char* pname, const std::string& dir_path) {
    const std::string key = scope_key(pname);
    if (key == dir_path) return true;
    tbs_status_t st = TBS_STATUS_OK;
    qibinfo* qibh = the_qib(&st);
    char tag_buf[1024];
    if (qibh == nullptr || qib_ob_get_tag(qibh, 1, sizeof tag_buf, tag_buf) != TBS_STATUS_OK)
        return false;
    const std::string tag = scope_key(tag_buf);
    if (tag.empty()) return false;
    if (key == tag) return dir_path.empty();
    return key.size() > tag.size() && key.compare(0, tag.size(), tag) == 0 &&
           key[tag.size()] == '/' && key.substr(tag.size() + 1) == dir_path;
}

// A name a load is asked under: one component, not empty, not "..".
bool load_name(const char* name) {
    return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, "..") != 0;
}

bool scoped(const std::string& path, const std::vector<std::string>& scopes) {
    if (scopes.empty()) return true;
    for (const std::string& s : scopes)
        if (s.empty() || path == s ||
            (path.size() > s.size() && path.compare(0, s.size(), s) == 0 && path[s.size()] == '/'))
            return true;
    return false;
}

// Loads one object or symbolic link: the checks, the record and the
// update information (items 14 to 17 for an automatic view as well).
void load_one(std::uint32_t proc, view_ws_load_one_object_req_t& q,
              view_ws_load_one_object_reply_t& r) {
    const bool slink = proc == P_LOAD_SLINK || proc == P_LOAD_SLINK_V9PLUS;
    // The link's new name comes back to the client as the name to make:
    // one component, like the name it is loaded under.
    if (!path_below(q.pname) || !load_name(q.name) ||
        (slink && q.name2[0] != '\0' && !leaf_name(q.name2))) {
        r.hdr.status = TBS_ST_EINVAL;
        return;
    }
    if (!state.load_session) {
        r.hdr.status = TBS_ST_ERROR;
        return;
    }
    // The record is kept under the request's pathname: it must be the
    // pathname of the directory the handle names, or the record would
    // claim for one place the version of another.
    std::string dir_path;
    std::uint32_t dir_kind = 0;
    r.hdr.status = object_at(q.dir, &dir_path, &dir_kind, nullptr);
    if (r.hdr.status != TBS_STATUS_OK) return;
    if (!names_dir(q.pname != nullptr ? q.pname : "", dir_path)) {
        r.hdr.status = TBS_ST_EINVAL;
        return;
    }
    view_vstat_t vs{};
    r.hdr.status = lookup_in(q.dir, q.name, &r.fh, &vs);
    if (r.hdr.status != TBS_STATUS_OK) return;
    std::string link_text;
    std::uint32_t kind = 0;
    r.hdr.status = object_at(r.fh, nullptr, &kind, nullptr);
    if (r.hdr.status != TBS_STATUS_OK) return;
    if (slink || kind == KIND_LINK) {
        if (!slink || kind != KIND_LINK) {
            r.hdr.status = TBS_ST_EINVAL;  // a link loads as a link, and only a link does
            return;
        }
        const view_fhandle_t none{};
        if (std::memcmp(&q.link, &none, sizeof none) != 0 &&
            std::memcmp(&q.link, &r.fh, sizeof r.fh) != 0) {
            r.hdr.status = TBS_ST_ESTALE;
            return;
        }
        r.hdr.status = link_text_of(r.fh, &link_text);
        if (r.hdr.status != TBS_STATUS_OK) return;
    }
    const std::string at = load_key(q.pname, q.name);
    if (at.size() >= sizeof r.info.pname) {
        r.hdr.status = TBS_ST_ENAMETOOLONG;
        return;
    }
    // Where the client fetches a file from: its cleartext; a link's text.
    std::string source = link_text;
    if (!slink) r.hdr.status = cltxt_path_of(r.fh, &source);
    if (r.hdr.status != TBS_STATUS_OK) return;
    if (source.size() >= sizeof r.info.pname) {
        r.hdr.status = TBS_ST_ENAMETOOLONG;
        return;
    }
    load_rec_t rec;
    rec.oid = text_of(vs.oid);
    rec.size = vs.fstat.size;
    rec.time = q.time;
    rec.cksum = q.info != nullptr ? q.info->cksum : 0;
    rec.kind = kind == KIND_LINK ? KIND_LINK : vs.fstat.kind;
    rec.gen = state.load_gen;
    r.info.action = ACTION_OVERWRITE;
    const auto old = state.loads.find(at);
    if (old != state.loads.end()) {
        r.info.old_version = uuid_of(old->second.oid);
        r.info.old_replica = vs.uuid;
        if (old->second.oid == rec.oid) r.info.action = ACTION_NONE;
    }
    state.loads[at] = rec;
    if (!save_state()) {
        r.hdr.status = TBS_ST_ERROR;  // not recorded: the old state stands
        return;
    }
    r.info.flags = q.flags;
    r.info.fstat = vs.fstat;
    r.info.cksum = rec.cksum;
    r.info.replica = vs.uuid;
    r.info.new_replica = vs.uuid;
    r.info.new_version = vs.oid;
    std::snprintf(r.info.pname, sizeof r.info.pname, "%s", source.c_str());
    std::snprintf(r.info.new_name, sizeof r.info.new_name, "%s",
                  slink && q.name2[0] != '\0' ? q.name2 : q.name);
    // An automatic view's: the object's view stat and its directory's, the
    // replica, the session.
    r.info.vstat1 = vs;
    object_at(q.dir, nullptr, nullptr, &r.info.vstat2);
    r.info.uuid = vs.uuid;
    r.info.word = state.load_gen;
}

}  // namespace

bool serve_ws(std::uint32_t proc, ks_svcxprt* xprt) {
    switch (proc) {
    case P_BEGIN_SESSION: case P_END_SESSION: case P_UNLOAD: case P_IS_FROZEN: case P_LOAD_ONE:
    case P_SET_LOAD_SCOPE: case P_GET_LOAD_SCOPES: case P_UNVISITED: case P_LOAD_SLINK:
    case P_UNLOAD_EXT: break;
    // The automatic view's forms, by switch.
    case P_LOAD_ONE_V9PLUS: case P_LOAD_SLINK_V9PLUS: case P_BEGIN_SESSION_V9PLUS:
    case P_UNVISITED_V9PLUS:
        if (!opts.automatic) return false;
        break;
    default: return false;
    }
    if (qib_stg_path().empty()) return false;
    std::vector<view_frz_load_scope_info_t> keep_scopes;
    std::vector<view_ws_unvisited_wso_t> keep_wsos;
    std::vector<view_ws_unvisited_wso_t*> keep_wso_ptrs;
    std::vector<std::string> keep_texts;
    switch (proc) {
    case P_BEGIN_SESSION:
    case P_BEGIN_SESSION_V9PLUS:
        serve(proc, xprt,
              proc == P_BEGIN_SESSION ? xdr_view_ws_begin_load_session_req_t
                                      : xdr_view_ws_begin_load_session_v9plus_req_t,
              proc == P_BEGIN_SESSION ? xdr_view_ws_begin_load_session_reply_t
                                      : xdr_view_ws_begin_load_session_v9plus_reply_t,
              [](view_ws_begin_load_session_req_t& q, view_bool_reply_t& r) {
                  r.flag = state.load_session ? TRUE : FALSE;
                  // A session left open keeps its caller, process and start
                  // time, which the refusal of the next one names; only a
                  // forced begin takes it over.
                  const bool take_over =
                      !state.load_session || (q.flags & WS_SESS_FORCE) != 0;
                  state.load_session = true;
                  if (take_over) {
                      state.load_flags = q.flags;
                      ++state.load_gen;
                      state.begun_at = now();
                      state.session_name1 = q.name1;
                      state.session_name2 = q.name2;
                  }
                  if (!save_state()) r.hdr.status = TBS_ST_ERROR;
                  r.word = state.load_gen;  // the session's number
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
                  ++state.updates_done;
                  state.ended_at = now();
                  state.spec_at_end = spec_digest();
                  if (!save_state()) r.hdr.status = TBS_ST_ERROR;
              });
        return true;
    case P_LOAD_ONE:
    case P_LOAD_SLINK:
    case P_LOAD_ONE_V9PLUS:
    case P_LOAD_SLINK_V9PLUS: {
        using xreq_t = bool_t (*)(XDR*, view_ws_load_one_object_req_t*);
        const xreq_t xreq = proc == P_LOAD_ONE          ? xdr_view_ws_load_one_object_req_t
                            : proc == P_LOAD_SLINK      ? xdr_view_ws_load_one_slink_req_t
                            : proc == P_LOAD_ONE_V9PLUS ? xdr_view_ws_load_one_object_v9plus_req_t
                                                        : xdr_view_ws_load_one_slink_v9plus_req_t;
        const bool v9 = proc == P_LOAD_ONE_V9PLUS || proc == P_LOAD_SLINK_V9PLUS;
        serve(proc, xprt, xreq,
              v9 ? xdr_view_ws_load_one_object_v9plus_reply_t : xdr_view_ws_load_one_object_reply_t,
              [proc](view_ws_load_one_object_req_t& q, view_ws_load_one_object_reply_t& r) {
                  load_one(proc, q, r);
              });
        return true;
    }
    case P_UNVISITED:
    case P_UNVISITED_V9PLUS:
        serve(proc, xprt, xdr_view_ws_get_unvisited_wsos_req_t,
              proc == P_UNVISITED ? xdr_view_ws_get_unvisited_wsos_reply_t
                                  : xdr_view_ws_get_unvisited_wsos_v9plus_reply_t,
              [&](view_ws_get_unvisited_wsos_req_t& q, view_ws_get_unvisited_wsos_reply_t& r) {
                  std::vector<std::string> scopes;
                  for (std::uint32_t i = 0; i < q.scopes.count; ++i) {
                      const char* s = q.scopes.pnames[i] != nullptr ? q.scopes.pnames[i] : "";
                      // A scope is below the view's root ("/" and "." its top).
                      const char* rel = s;
                      while (*rel == '/') ++rel;
                      if (!path_below(rel)) {
                          r.hdr.status = TBS_ST_EINVAL;
                          return;
                      }
                      scopes.push_back(scope_key(rel));
                  }
                  const std::uint32_t max = q.word == 0 || q.word > LORVEX_UNVISITED_MAX
                                                ? LORVEX_UNVISITED_MAX
                                                : q.word;
                  tbs_status_t st = TBS_STATUS_OK;
                  tbs_uuid_t replica{};
                  if (qibinfo* h = the_qib(&st)) qib_ob_get_replica_uuid(h, &replica);
                  std::uint32_t index = 0;
                  for (const auto& [path, rec] : state.loads) {
                      if (rec.gen == state.load_gen || !scoped(path, scopes)) continue;
                      if (index++ < q.cursor) continue;
                      if (keep_wsos.size() == max) {
                          r.cursor = index - 1;  // more remain: go on from here
                          break;
                      }
                      const std::size_t slash = path.rfind('/');
                      keep_texts.push_back(slash == std::string::npos ? "." : path.substr(0, slash));
                      keep_texts.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
                      view_ws_unvisited_wso_t w{};
                      w.replica = replica;
                      w.version = uuid_of(rec.oid);
                      w.uuid = view_uuid;
                      keep_wsos.push_back(w);
                  }
                  // The texts are placed once the vector no longer grows.
                  for (std::size_t i = 0; i < keep_wsos.size(); ++i) {
                      keep_wsos[i].dir = keep_texts[2 * i].data();
                      keep_wsos[i].name = keep_texts[2 * i + 1].data();
                      keep_wso_ptrs.push_back(&keep_wsos[i]);
                  }
                  r.count = static_cast<std::uint32_t>(keep_wso_ptrs.size());
                  r.wsos = keep_wso_ptrs.data();
              });
        return true;
    case P_IS_FROZEN:
        serve(proc, xprt, xdr_view_ws_is_frozen_object_req_t, xdr_view_int_reply_t,
              [](view_ws_is_frozen_object_req_t& q, view_int_reply_t& r) {
                  if (!path_below(q.pname) || !load_name(q.name)) {
                      r.hdr.status = TBS_ST_EINVAL;
                      return;
                  }
                  r.value = state.loads.count(load_key(q.pname, q.name)) != 0 ? 1 : 0;
              });
        return true;
    case P_UNLOAD:
    case P_UNLOAD_EXT:
        serve(proc, xprt,
              proc == P_UNLOAD ? xdr_view_ws_unload_one_object_req_t
                               : xdr_view_ws_unload_one_object_ext_req_t,
              xdr_view_null_reply_t,
              [](view_ws_invalidate_object_req_t& q, view_null_reply_t& r) {
                  if (!path_below(q.pname)) {
                      r.hdr.status = TBS_ST_EINVAL;
                      return;
                  }
                  if (state.loads.erase(load_key(q.pname)) == 0) {
                      r.hdr.status = TBS_ST_NOT_FOUND;
                      return;
                  }
                  if (!save_state()) r.hdr.status = TBS_ST_ERROR;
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
                  rec.pname = load_key(q.pname);
                  rec.uuid1 = text_of(q.info.uuid1);
                  rec.uuid2 = text_of(q.info.uuid2);
                  rec.word1 = q.info.word1;
                  rec.word2 = q.info.word2;
                  bool replaced = false;
                  for (scope_rec_t& s : state.scopes)
                      if (s.pname == rec.pname) s = rec, replaced = true;
                  if (!replaced) state.scopes.push_back(rec);
                  if (!save_state()) r.hdr.status = TBS_ST_ERROR;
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

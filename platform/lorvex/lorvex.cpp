// lorvex: a stand-in view server for one view storage directory, speaking
// program 390513 version 4 over the transports it is handed.
//
//   lorvex <view storage> [-S<lifeline>:<fd>,<transport>...]
//
// A location broker starts it (the last argument hands it its sockets and
// the lifeline; run by hand it makes a TCP and a UDP socket of its own).  It
// reads the view's uuid from the storage's ".view" file and registers with
// the broker at BRENX_STANDIN_BROKER (else the local one) for 390513 v4
// under that uuid and the storage path, once per transport.  It ends when
// its broker goes away.  Any other command line is refused with the usage
// line and exit status 1.
//
// It serves contact, the exit request and the derived-object,
// build-session, administration and bookkeeping procedures.  What the view keeps (properties, text mode,
// build sessions, tunable values, the work and hyperlink lists, recorded
// qib pathnames) lives in "lorvex_state" in the storage, rewritten whole
// under a temporary name and renamed on every change, so that a restarted
// server answers alike.  Files are opened without following links.
//
// "lorvex_options" in the storage holds switches, one a line:
//   level <n>          the level contact announces (default 10)
//   uuid <uuid>        contact answers for that view instead
//   missing <proc>     the procedure answers "procedure unavailable"
//   silent [<proc>]    answers nothing (every procedure, or one)
//   reset <proc>       drops the connection with a reset instead of answering
//   count_off          derived-object answers come with one entry too many,
//                      statistics with one word too many
// "lorvex_replies" in the storage, read again for every request, is a table
// of canned answers for the procedures this server does not serve itself:
//   <proc> <word>...   the reply after its xid, in hex words (the status
//                      first); the request's words after its header are
//                      logged in "lorvex_requests" as "<proc> <word>..."
// "lorvex_calls" is written: "<proc> <xid> <bh0> <bh1>" for every call.
// Lines starting with "#" are comments.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "brenx/brenx_server_init.h"
#include "ks/credutl_sid.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "tbs/status.h"
#include "tbs/uuid.h"
#include "tbs/xdr_common.h"
#include "view/view_proto.h"
#include "view/view_stg.h"

namespace {

constexpr const char* usage = "usage: lorvex <view storage>\n";

std::string stg;
tbs_uuid_t view_uuid{};

struct options_t {
    std::uint32_t level = 10;
    bool other_uuid = false;
    tbs_uuid_t uuid{};
    std::set<std::uint32_t> missing, silent, reset;
    bool count_off = false;
} opts;

std::string stg_file(const char* name) {
    return stg + "/" + name;
}

std::uint32_t number(const std::string& w) {
    return static_cast<std::uint32_t>(std::strtoul(w.c_str(), nullptr, 0));
}

void read_options() {
    std::ifstream f(stg_file("lorvex_options"));
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string key, arg;
        in >> key >> arg;
        if (key == "level") opts.level = number(arg);
        if (key == "uuid") opts.other_uuid = tbs_str_to_uuid(arg.c_str(), &opts.uuid) == TBS_STATUS_OK;
        if (key == "missing") opts.missing.insert(number(arg));
        if (key == "silent") opts.silent.insert(arg.empty() ? 0 : number(arg));
        if (key == "reset") opts.reset.insert(number(arg));
        if (key == "count_off") opts.count_off = true;
    }
}

// ---- What the view keeps -------------------------------------------------------------------

struct state_t {
    std::map<std::int32_t, std::uint32_t> props;
    std::int32_t text_mode = 0;
    std::uint32_t next_session = 1;
    std::set<std::uint32_t> sessions;
    std::vector<std::uint32_t> values = {1, 10, 2, 20, 3, 30};
    std::vector<std::string> work, hlink;  // uuids as text
    std::map<std::string, std::pair<std::string, std::string>> qib_paths;  // uuid: host, path
} state;

std::string text_of(const tbs_uuid_t& u) {
    char buf[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(&u, buf);
}

void load_state() {
    std::ifstream f(stg_file("lorvex_state"));
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "prop") {
            std::int32_t p = 0;
            std::uint32_t v = 0;
            in >> p >> v;
            state.props[p] = v;
        } else if (key == "text_mode") {
            in >> state.text_mode;
        } else if (key == "next_session") {
            in >> state.next_session;
        } else if (key == "session") {
            std::uint32_t s = 0;
            in >> s;
            state.sessions.insert(s);
        } else if (key == "values") {
            state.values.clear();
            std::uint32_t w = 0;
            while (in >> w) state.values.push_back(w);
        } else if (key == "work" || key == "hlink") {
            std::string u;
            in >> u;
            (key == "work" ? state.work : state.hlink).push_back(u);
        } else if (key == "qib_path") {
            std::string u, host, path;
            in >> u >> host >> path;
            state.qib_paths[u] = {host, path};
        }
    }
}

// The whole state under a temporary name, forced, then renamed over the
// old one: a server killed midway leaves the previous state whole.
void save_state() {
    std::ostringstream out;
    for (const auto& [p, v] : state.props) out << "prop " << p << " " << v << "\n";
    out << "text_mode " << state.text_mode << "\n";
    out << "next_session " << state.next_session << "\n";
    for (std::uint32_t s : state.sessions) out << "session " << s << "\n";
    out << "values";
    for (std::uint32_t w : state.values) out << " " << w;
    out << "\n";
    for (const std::string& u : state.work) out << "work " << u << "\n";
    for (const std::string& u : state.hlink) out << "hlink " << u << "\n";
    for (const auto& [u, hp] : state.qib_paths)
        out << "qib_path " << u << " " << hp.first << " " << hp.second << "\n";
    const std::string text = out.str();
    const std::string tmp = stg_file("lorvex_state.tmp");
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("lorvex: lorvex_state.tmp");
        return;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), stg_file("lorvex_state").c_str()) != 0) {
        std::perror("lorvex: lorvex_state");
        ::unlink(tmp.c_str());
    }
}

void log_call(std::uint32_t proc, const view_hdr_req_t* hdr) {
    const int fd = ::open(stg_file("lorvex_calls").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[64];
    const int n = hdr != nullptr ? std::snprintf(text, sizeof text, "%u %u %u %u\n", proc, hdr->xid,
                                                 hdr->bhandle.words[0], hdr->bhandle.words[1])
                                 : std::snprintf(text, sizeof text, "%u\n", proc);
    const std::string line(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (::write(fd, line.data(), line.size()) < 0) std::perror("lorvex: lorvex_calls");
    ::close(fd);
}

// ---- Serving ---------------------------------------------------------------------------------

template <class Req>
bool get_args(ks_svcxprt* xprt, bool_t (*xreq)(XDR*, Req*), Req* req) {
    std::memset(static_cast<void*>(req), 0, sizeof *req);
    if (KS_SVC_GETARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(req))) return true;
    KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(req));
    ks_svcerr_decode(xprt);
    return false;
}

// Decodes the request, logs it, lets answer() fill the reply (its header's
// xid set, its status 0) and sends it.
template <class Req, class Reply, class Answer>
void serve(std::uint32_t proc, ks_svcxprt* xprt, bool_t (*xreq)(XDR*, Req*),
           bool_t (*xreply)(XDR*, Reply*), Answer answer) {
    Req req;
    if (!get_args(xprt, xreq, &req)) return;
    log_call(proc, &req.hdr);
    Reply reply;
    std::memset(static_cast<void*>(&reply), 0, sizeof reply);
    reply.hdr.xid = req.hdr.xid;
    if (std::memcmp(&req.hdr.view, &view_uuid, sizeof view_uuid) != 0 && proc != VIEW_PROC_CONTACT)
        reply.hdr.status = TBS_ST_ERROR;  // a request for another view
    else
        answer(req, reply);
    ks_svc_sendreply(xprt, ks_xdrproc(xreply), &reply);
    KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(&req));
}

template <class Req>
void serve_plain(std::uint32_t proc, ks_svcxprt* xprt, bool_t (*xreq)(XDR*, Req*)) {
    serve(proc, xprt, xreq, xdr_view_null_reply_t, [](Req&, view_null_reply_t&) {});
}

tbs_uuid_t uuid_from(const std::string& text) {
    tbs_uuid_t u{};
    tbs_str_to_uuid(text.c_str(), &u);
    return u;
}

// The uuid list as a counted array the reply owns until it is sent.
std::vector<tbs_uuid_t> uuid_list(const std::vector<std::string>& texts, std::uint32_t max) {
    std::vector<tbs_uuid_t> out;
    for (const std::string& t : texts)
        if (out.size() < max) out.push_back(uuid_from(t));
    return out;
}

void set_list(std::vector<std::string>* list, const view_uuids_t& in) {
    list->clear();
    for (std::uint32_t i = 0; i < in.count; ++i) list->push_back(text_of(in.uuids[i]));
    save_state();
}

// ---- Canned answers -------------------------------------------------------------------------

std::map<std::uint32_t, std::vector<std::uint32_t>> read_replies() {
    std::map<std::uint32_t, std::vector<std::uint32_t>> out;
    std::ifstream f(stg_file("lorvex_replies"));
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::uint32_t proc = 0;
        if (!(in >> proc) || out.count(proc) != 0) continue;
        std::vector<std::uint32_t> words;
        std::string w;
        while (in >> w) words.push_back(static_cast<std::uint32_t>(std::strtoul(w.c_str(), nullptr, 16)));
        out[proc] = words;
    }
    return out;
}

// A request taken as its header and the words that follow it.
struct raw_req_t {
    view_hdr_req_t hdr;
    std::vector<std::uint32_t>* words;
};
bool_t xdr_raw_req(XDR* x, raw_req_t* r) {
    if (x->x_op == XDR_FREE) return TRUE;
    if (!xdr_view_hdr_req_t(x, &r->hdr)) return FALSE;
    std::uint32_t w = 0;
    while (xdr_u_int(x, &w)) r->words->push_back(w);
    return TRUE;
}

struct raw_reply_t {
    xid_t xid;
    const std::vector<std::uint32_t>* words;
};
bool_t xdr_raw_reply(XDR* x, raw_reply_t* r) {
    if (!xdr_xid_t(x, &r->xid)) return FALSE;
    for (std::uint32_t w : *r->words)
        if (!xdr_u_int(x, &w)) return FALSE;
    return TRUE;
}

void log_request(std::uint32_t proc, const std::vector<std::uint32_t>& words) {
    std::string line = std::to_string(proc);
    char buf[16];
    for (std::uint32_t w : words) {
        std::snprintf(buf, sizeof buf, " %08x", w);
        line += buf;
    }
    line += "\n";
    const int fd = ::open(stg_file("lorvex_requests").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) < 0) std::perror("lorvex: lorvex_requests");
    ::close(fd);
}

// true when the table answered the procedure.
bool serve_canned(std::uint32_t proc, ks_svcxprt* xprt) {
    const auto replies = read_replies();
    const auto it = replies.find(proc);
    if (it == replies.end()) return false;
    std::vector<std::uint32_t> words;
    raw_req_t req{};
    req.words = &words;
    if (!KS_SVC_GETARGS(xprt, ks_xdrproc(xdr_raw_req), reinterpret_cast<char*>(&req))) {
        ks_svcerr_decode(xprt);
        return true;
    }
    log_call(proc, &req.hdr);
    log_request(proc, words);
    raw_reply_t reply{req.hdr.xid, &it->second};
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_raw_reply), &reply);
    return true;
}

// Drops the connection with a reset: without linger the socket closes
// with a reset when /dev/null takes its descriptor; the transport then
// reads an end of file and goes the usual way.
void reset_connection(ks_svcxprt* xprt) {
    struct linger l {1, 0};
    ::setsockopt(xprt->xp_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return;
    ::dup2(null_fd, xprt->xp_fd);
    ::close(null_fd);
}

void dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    const auto proc = static_cast<std::uint32_t>(rq->rq_proc);
    if (proc == 0) {
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr);
        return;
    }
    if (opts.silent.count(0) != 0 || opts.silent.count(proc) != 0) {
        log_call(proc, nullptr);
        return;
    }
    if (opts.missing.count(proc) != 0) {
        log_call(proc, nullptr);
        ks_svcerr_noproc(xprt);
        return;
    }
    if (opts.reset.count(proc) != 0) {
        log_call(proc, nullptr);
        reset_connection(xprt);
        return;
    }
    if (serve_canned(proc, xprt)) return;
    // The state as the file has it: the TCP and the UDP server of a view
    // share it, and a restarted one answers alike.
    state = state_t{};
    load_state();
    std::vector<tbs_uuid_t> keep_uuids;
    std::vector<std::uint32_t> keep_words, keep_words2;
    std::vector<std::int32_t> keep_ints;
    std::string keep_text;
    switch (proc) {
    case VIEW_PROC_CONTACT:
        serve(proc, xprt, xdr_view_contact_req_t, xdr_view_contact_reply_t,
              [](view_contact_req_t&, view_contact_reply_t& r) {
                  r.level = opts.level;
                  r.view = opts.other_uuid ? opts.uuid : view_uuid;
              });
        return;
    case VIEW_PROC_LORVEX_EXIT:
        // Answers, then ends; the broker starts a new one at the next look-up.
        serve_plain(proc, xprt, xdr_view_null_req_t);
        std::exit(0);
    case VIEW_PROC_BLD_SESSION:
        serve(proc, xprt, xdr_view_bld_session_flags_req_t, xdr_view_bld_session_reply_t,
              [](view_bld_session_flags_req_t&, view_bld_session_reply_t& r) {
                  r.session = state.next_session++;
                  state.sessions.insert(r.session);
                  save_state();
              });
        return;
    case VIEW_PROC_BLD_SESSION_FREE:
        serve(proc, xprt, xdr_view_bld_session_free_req_t, xdr_view_null_reply_t,
              [](view_bld_session_free_req_t& q, view_null_reply_t& r) {
                  if (state.sessions.erase(q.session) == 0) r.hdr.status = TBS_ST_NOT_FOUND;
                  save_state();
              });
        return;
    case VIEW_PROC_BLD_GET_REF_TIME:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_bld_get_ref_time_reply_t,
              [](view_null_req_t&, view_bld_get_ref_time_reply_t& r) {
                  r.time = tbs_timeval_t{1700000000, 250000};
              });
        return;
    case VIEW_PROC_DO_PROMOTED:
    case VIEW_PROC_DO_PURGE_CLTXT:
    case VIEW_PROC_QIB_SAVE_PATH: serve_plain(proc, xprt, xdr_view_getattr_req_t); return;
    case VIEW_PROC_RECOVER:
    case VIEW_PROC_DUMP:
    case VIEW_PROC_LOAD:
    case VIEW_PROC_SETWORK_CLEANUP:
    case VIEW_PROC_HLINK_CLEANUP: serve_plain(proc, xprt, xdr_view_int_req_t); return;
    case VIEW_PROC_PROTECT_STG_CHECK:
    case VIEW_PROC_UNPROTECT_STG_CHECK: serve_plain(proc, xprt, xdr_view_null_req_t); return;
    case VIEW_PROC_FIX_DOS: serve_plain(proc, xprt, xdr_view_dos_to_unshareable_req_t); return;
    case VIEW_PROC_GET_DOS:
        serve(proc, xprt, xdr_view_get_dos_req_t, xdr_view_get_dos_reply_t,
              [&](view_get_dos_req_t& q, view_get_dos_reply_t& r) {
                  // As many derived objects as the request's first word asks.
                  const std::uint32_t n = (q.word1 > 64 ? 64 : q.word1) + (opts.count_off ? 1 : 0);
                  for (std::uint32_t i = 0; i < n; ++i) {
                      tbs_uuid_t u = q.uuid;
                      u.node[5] = static_cast<std::uint8_t>(i);
                      keep_uuids.push_back(u);
                      keep_words.push_back(100 + i);
                      keep_words2.push_back(200 + i);
                  }
                  r.n = n;
                  r.uuids = keep_uuids.data();
                  r.words1 = keep_words.data();
                  r.words2 = keep_words2.data();
                  r.word = q.word2;
                  r.value = q.kind;
              });
        return;
    case VIEW_PROC_DOS_FOUND:
        serve(proc, xprt, xdr_view_dos_found_req_t, xdr_view_dos_found_reply_t,
              [&](view_dos_found_req_t& q, view_dos_found_reply_t& r) {
                  // Found: the derived objects whose uuid's last byte is even.
                  for (std::uint32_t i = 0; i < q.n; ++i) keep_ints.push_back(q.uuids[i].node[5] % 2 == 0);
                  if (opts.count_off) keep_ints.push_back(0);
                  r.n = static_cast<std::uint32_t>(keep_ints.size());
                  r.found = keep_ints.data();
              });
        return;
    case VIEW_PROC_GET_TEXT_MODE:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_u_int_any_reply_t,
              [](view_null_req_t&, view_u_int_any_reply_t& r) {
                  r.value = static_cast<std::uint32_t>(state.text_mode);
              });
        return;
    case VIEW_PROC_GETPROP:
        serve(proc, xprt, xdr_view_getprop_req_t, xdr_view_u_int_any_reply_t,
              [](view_getprop_req_t& q, view_u_int_any_reply_t& r) {
                  const auto it = state.props.find(q.prop);
                  r.value = it != state.props.end() ? it->second : 0;
              });
        return;
    case VIEW_PROC_SETPROP:
        serve(proc, xprt, xdr_view_setprop_req_t, xdr_view_null_reply_t,
              [](view_setprop_req_t& q, view_null_reply_t&) {
                  state.props[q.prop] = q.value;
                  save_state();
              });
        return;
    case VIEW_PROC_GETOWN_SID:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_getown_sid_reply_t,
              [](view_null_req_t&, view_getown_sid_reply_t& r) {
                  struct stat st {};
                  if (::lstat(stg.c_str(), &st) != 0) {
                      r.hdr.status = tbs_errno2status(errno);
                      return;
                  }
                  r.creds.user_sid = credutl_uid_to_sid(static_cast<std::int32_t>(st.st_uid));
                  r.creds.group_sid = credutl_gid_to_sid(static_cast<std::int32_t>(st.st_gid));
              });
        return;
    case VIEW_PROC_STATISTICS:
    case VIEW_PROC_STATISTICS_V8:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_statistics_reply_t,
              [&](view_null_req_t&, view_statistics_reply_t& r) {
                  keep_words = state.values;
                  if (opts.count_off) keep_words.push_back(0);  // a word without its pair
                  r.values.count = static_cast<std::uint32_t>(keep_words.size());
                  r.values.words = keep_words.data();
              });
        return;
    case VIEW_PROC_SET_VALUES:
        serve(proc, xprt, xdr_view_set_values_req_t, xdr_view_statistics_reply_t,
              [](view_set_values_req_t& q, view_statistics_reply_t& r) {
                  state.values.assign(q.values.words, q.values.words + q.values.count);
                  save_state();
                  r.values.count = static_cast<std::uint32_t>(state.values.size());
                  r.values.words = state.values.data();
              });
        return;
    case VIEW_PROC_INVENTORY:
        serve(proc, xprt, xdr_view_inventory_req_t, xdr_view_inventory_reply_t,
              [](view_inventory_req_t&, view_inventory_reply_t& r) { r.end = TRUE; });
        return;
    case VIEW_PROC_INVENTORY_QIBS:
        serve(proc, xprt, xdr_view_inventory_qibs_req_t, xdr_view_inventory_qibs_reply_t,
              [&](view_inventory_qibs_req_t& q, view_inventory_qibs_reply_t& r) {
                  keep_uuids = uuid_list(state.work, q.max);
                  r.qibs.count = static_cast<std::uint32_t>(keep_uuids.size());
                  r.qibs.uuids = keep_uuids.data();
                  r.word = q.max;  // what was asked, for the caller to see
                  r.value = static_cast<std::int32_t>(state.work.size());
              });
        return;
    case VIEW_PROC_QIB_GET_PATH:
        serve(proc, xprt, xdr_view_qib_get_path_req_t, xdr_view_qib_get_path_reply_t,
              [&](view_qib_get_path_req_t& q, view_qib_get_path_reply_t& r) {
                  const auto it = state.qib_paths.find(text_of(q.qib));
                  if (it == state.qib_paths.end()) {
                      r.hdr.status = TBS_ST_NOT_FOUND;
                      return;
                  }
                  keep_text = it->second.first + '\0' + it->second.second;
                  r.host = keep_text.data();
                  r.path = keep_text.data() + it->second.first.size() + 1;
              });
        return;
    case VIEW_PROC_QIB_RM_PATH:
        serve(proc, xprt, xdr_view_uuid_req_t, xdr_view_null_reply_t,
              [](view_uuid_req_t& q, view_null_reply_t& r) {
                  if (state.qib_paths.erase(text_of(q.uuid)) == 0) r.hdr.status = TBS_ST_NOT_FOUND;
                  save_state();
              });
        return;
    case VIEW_PROC_QIB_RECOVER_OBJECT:
        serve(proc, xprt, xdr_view_qib_recover_object_req_t, xdr_view_readlink_reply_t,
              [&](view_qib_recover_object_req_t& q, view_readlink_reply_t& r) {
                  // Recovered objects land in the storage's lost+found.
                  keep_text = stg + "/lost+found/" + q.name;
                  r.word = q.word;
                  r.pname = keep_text.data();
              });
        return;
    case VIEW_PROC_REPARENT_QIB:
        serve(proc, xprt, xdr_view_reparent_qib_req_t, xdr_view_null_reply_t,
              [](view_reparent_qib_req_t& q, view_null_reply_t& r) {
                  if (std::memcmp(&q.uuid1, &q.uuid2, sizeof q.uuid1) == 0)
                      r.hdr.status = TBS_ST_EINVAL;  // a qib is not its own parent
              });
        return;
    case VIEW_PROC_EVENTS_GET_QIB:
        serve(proc, xprt, xdr_view_events_get_qib_req_t, xdr_view_events_get_qib_reply_t,
              [](view_events_get_qib_req_t& q, view_events_get_qib_reply_t& r) { r.word = q.word1; });
        return;
    case VIEW_PROC_SETWORK_SET_QIBS:
    case VIEW_PROC_HLINK_SET_QIBS:
        serve(proc, xprt, xdr_view_setwork_set_qibs_req_t, xdr_view_int_any_reply_t,
              [proc](view_setwork_set_qibs_req_t& q, view_int_any_reply_t& r) {
                  set_list(proc == VIEW_PROC_SETWORK_SET_QIBS ? &state.work : &state.hlink, q.qibs);
                  r.value = static_cast<std::int32_t>(q.qibs.count);
              });
        return;
    case VIEW_PROC_SETWORK_GET_QIBS:
    case VIEW_PROC_HLINK_GET_QIBS:
        serve(proc, xprt, xdr_view_null_req_t, xdr_view_uuids_reply_t,
              [&](view_null_req_t&, view_uuids_reply_t& r) {
                  keep_uuids = uuid_list(proc == VIEW_PROC_SETWORK_GET_QIBS ? state.work : state.hlink,
                                         0xffffffffu);
                  r.qibs.count = static_cast<std::uint32_t>(keep_uuids.size());
                  r.qibs.uuids = keep_uuids.data();
              });
        return;
    case VIEW_PROC_SPEC_RULE_FORMAT:
        serve(proc, xprt, xdr_view_spec_rule_format_req_t, xdr_view_readlink_reply_t,
              [&](view_spec_rule_format_req_t& q, view_readlink_reply_t& r) {
                  keep_text = "element * /main/" + std::to_string(q.word);
                  r.word = static_cast<std::uint32_t>(keep_text.size());
                  r.pname = keep_text.data();
              });
        return;
    default: break;
    }
    log_call(proc, nullptr);
    ks_svcerr_noproc(xprt);
}

void serve_set(rt_fd_set* ready, void*) {
    ks_svc_getreqset(reinterpret_cast<ks_fd_set*>(ready));
}

}  // namespace

int main(int argc, char** argv) {
    brenx_common_server_init(argc, argv, nullptr);
    brenx_socket_desc descs[4];
    int count = 0;
    const tbs_status_t st = brenx_server_get_sockets(&argc, argv, descs, 4, &count);
    if ((st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) || argc != 2 || argv[1][0] == '-') {
        std::fputs(usage, stderr);
        return 1;
    }
    stg = argv[1];
    if (view_get_uuid_from_pname(stg.c_str(), &view_uuid) != TBS_STATUS_OK) {
        std::fprintf(stderr, "lorvex: %s is no view storage\n", stg.c_str());
        return 2;
    }
    read_options();
    load_state();
    if (st == TBS_ST_NOT_FOUND) {
        int n_tcp = 0, n_udp = 0;
        if (brenx_alloc_sockets(BRENX_PROTOCOL_TCP, 0, VIEW_PROG, descs, &n_tcp) != TBS_STATUS_OK ||
            brenx_alloc_sockets(BRENX_PROTOCOL_UDP, 0, VIEW_PROG, descs + n_tcp, &n_udp) !=
                TBS_STATUS_OK)
            return 3;
        count = n_tcp + n_udp;
    }
    brenx_socket_desc tcp[2], udp[2];
    int nt = 0, nu = 0;
    for (int i = 0; i < count; ++i) {
        const bool is_tcp = descs[i].protocol == BRENX_PROTOCOL_TCP;
        if ((is_tcp ? nt : nu) >= 2) continue;
        ks_svcxprt* x = is_tcp ? ks_svctcp_create(descs[i].fd, 0, 0) : ks_svcudp_create(descs[i].fd);
        if (x == nullptr || ks_svc_register(x, VIEW_PROG, VIEW_VERS, dispatch, 0) != 1) return 4;
        (is_tcp ? tcp[nt++] : udp[nu++]) = descs[i];
    }
    if (nt + nu == 0) return 4;
    brenx_handle* broker = nullptr;
    if (brenx_get_handle(std::getenv("BRENX_STANDIN_BROKER"), &broker) != TBS_STATUS_OK) return 5;
    const brenx_rpc_trait_t tcp_trait{VIEW_PROG, VIEW_VERS, BRENX_PROTOCOL_TCP};
    const brenx_rpc_trait_t udp_trait{VIEW_PROG, VIEW_VERS, BRENX_PROTOCOL_UDP};
    if (nt > 0 && brenx_register_server(broker, &tcp_trait, &view_uuid, stg.c_str(), tcp, nt) !=
                      TBS_STATUS_OK)
        return 6;
    if (nu > 0 && brenx_register_server(broker, &udp_trait, &view_uuid, stg.c_str(), udp, nu) !=
                      TBS_STATUS_OK)
        return 6;
    brenx_free_handle(broker);
    rt_init();
    if (rt_handle_fd_set(RT_FD_READ, serve_set, reinterpret_cast<rt_fd_set*>(&ks_svc_fdset),
                         nullptr) != 1)
        return 7;
    rt_run();
    return 0;
}

// What the parts of the stand-in view server share: the storage it serves,
// its switches, what the view keeps, and the serving helpers.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "tbs/status.h"
#include "tbs/uuid.h"
#include "view/view_proto.h"

namespace lorvex {

extern std::string stg;
extern tbs_uuid_t view_uuid;

struct options_t {
    std::uint32_t level = 10;
    bool other_uuid = false;
    tbs_uuid_t uuid{};
    std::set<std::uint32_t> missing, silent, reset;
    bool count_off = false;
    bool automatic = false;  // an automatic view: property 14 and the V9PLUS forms
};
extern options_t opts;

std::string stg_file(const char* name);
void read_options();
// The whole of a regular file of the storage, opened without following a
// link (a link or any other kind reads as absent).  sb, when given, gets
// the file's status.
bool read_stg_text(const std::string& path, std::string* text, struct stat* sb = nullptr);
// A pathname below the view's root in the one form it is kept under: no
// "." components, no repeated or trailing "/"; empty for the root itself.
std::string canonical_path(const char* pname);
// The key of the load record of name in the directory dir (either may be
// null): the canonical pathname, "." for the root itself.
std::string load_key(const char* dir, const char* name = nullptr);
// Forces a folder, so that the renames in it last.
tbs_status_t sync_folder(const std::string& dir);
// A file written whole under a temporary name beside it, forced, renamed into
// place and its folder forced.
tbs_status_t write_stg_text(const std::string& path, const std::string& text);

// ---- What the view keeps -------------------------------------------------------------------

// What a snapshot view has loaded at a pathname below its root.
struct load_rec_t {
    std::string oid;  // the version's, as text
    std::int64_t size = 0;
    std::int32_t time = 0;
    std::uint32_t cksum = 0;
    std::uint32_t kind = 0;  // the file-status kind
    std::uint32_t gen = 0;   // the update session that loaded it last
};

// A load scope as set: its pathname, uuids and words.
struct scope_rec_t {
    std::string pname;
    std::string uuid1, uuid2;  // as text
    std::uint32_t word1 = 0, word2 = 0;
};

struct state_t {
    std::map<std::int32_t, std::uint32_t> props;
    std::int32_t text_mode = 0;
    std::uint32_t next_session = 1;
    std::set<std::uint32_t> sessions;
    std::vector<std::uint32_t> values = {1, 10, 2, 20, 3, 30};
    std::vector<std::string> work, hlink;  // uuids as text
    std::map<std::string, std::pair<std::string, std::string>> qib_paths;  // uuid: host, path
    std::map<std::string, load_rec_t> loads;  // by pathname below the view's root
    std::vector<scope_rec_t> scopes;
    bool load_session = false;  // an update session is open
    std::uint32_t load_flags = 0;
    std::set<std::string> whiteouts;  // hidden names, by pathname below the view's root
    // The update sessions: how many began and ended, the last one's names
    // and times, and the specification (its digest) the last ended under.
    std::uint32_t load_gen = 0, updates_done = 0;
    std::int32_t begun_at = 0, ended_at = 0;
    std::string session_name1, session_name2;
    std::string spec_at_end;
};
extern state_t state;

std::string text_of(const tbs_uuid_t& u);
void load_state();
// false when the state could not be rewritten (the old state stands).
bool save_state();
void log_call(std::uint32_t proc, const view_hdr_req_t* hdr);

// ---- Serving ---------------------------------------------------------------------------------

// 0, or the status (1063) that answers the request in hand: set for each
// request from check_caller, which holds the caller the runtime verified
// against the view's protections (caller.cpp).
extern tbs_status_t refusal;
tbs_status_t check_caller(ks_svc_req* rq, std::uint32_t proc);
// A server started as root takes the identity of the view storage's owner
// (its groups, group and user); 0, or -1 when that failed.
int become_owner();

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
    else if (refusal != TBS_STATUS_OK)
        reply.hdr.status = refusal;
    else
        answer(req, reply);
    ks_svc_sendreply(xprt, ks_xdrproc(xreply), &reply);
    KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(&req));
}

template <class Req>
void serve_plain(std::uint32_t proc, ks_svcxprt* xprt, bool_t (*xreq)(XDR*, Req*)) {
    serve(proc, xprt, xreq, xdr_view_null_reply_t, [](Req&, view_null_reply_t&) {});
}

// true when the table of canned answers answered the procedure.
bool serve_canned(std::uint32_t proc, ks_svcxprt* xprt);
void reset_connection(ks_svcxprt* xprt);

// The contact, exit, derived-object, build-session, administration and
// bookkeeping procedures; false for a procedure they do not take.
bool serve_admin(std::uint32_t proc, ks_svcxprt* xprt);

}  // namespace lorvex

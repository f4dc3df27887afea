// credmap_server: a stand-in credential-mapping server, speaking program
// 390521 version 1 over UDP.
//
//   credmap_server <folder> [-S<lifeline>:<fd>,udp...]
//
// A location broker starts it (the last argument hands it its sockets and
// the lifeline; run by hand it makes its own) and it registers with the
// broker at BRENX_STANDIN_BROKER (else the local one) under the null uuid
// and no path.  It ends when its broker goes away.
//
// Its folder configures it:
//   fixture   the identities it knows, one a line:
//               user  <name> <id> <sid>
//               group <name> <id> <sid>
//             the name is this host's (the client's) name of the identity;
//             id and sid are the server host's, the sid in either text
//             form ("UNIX:UID-1234", "SID:3.0105...").
//   options   switches, one a line:
//               attributes <n>  the server attributes of the contact reply
//                               (2: it maps NT sids); default 0
//               refuse          every mapping answers 1063
//               old             lacks procedure 24, as an older server
//               silent          answers nothing at all (its calls are still
//                               written down)
//               contact_status <n>  answers the contact call with status n
//   calls     written: "<procedure> <sequence number> <stamp>" per call
//             (the contact call adds the client version).
// Lines starting with "#" are comments.
//
// What it answers: names become its ids (procedure 4) and sids (22, 24),
// sids and ids become names (23, 21), and the entry procedures look one
// identity up; what it does not know is nobody (-2, the nobody sid,
// "nobody") in the mappings and 1002 in the entry look-ups.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "brenx/brenx_server_init.h"
#include "credmap/credmap_proto.h"
#include "ks/credutl_sid.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "tbs/status.h"
#include "tbs/uuid.h"

namespace {

// Answers credential-mapping calls from tables of users and groups held in memory. main reads the
// folder into users, groups and opts before it registers dispatch and enters the event loop;
// nothing changes them afterwards, so the pointers the look-ups return stay good for the whole
// run. dispatch picks the procedure and hands serve() the two codecs and a lambda, and serve()
// decodes, logs, fills and sends; contact() does these steps by itself. Replies borrow their
// strings from the tables, from literals or from locals of dispatch, which have to outlive the
// send.
struct identity {
    std::string name;
    std::int32_t id = 0;
    credutl_sid_t sid{};
};

struct switches {
    std::uint32_t attributes = 0;
    bool refuse = false;
    bool old = false;
    bool silent = false;
    std::int32_t contact_status = 0;
};

std::string folder;
switches opts;
std::vector<identity> users, groups;

// A file that cannot be opened reads as empty: without fixture both lists stay empty and each
// look-up misses, without options the defaults of switches hold.
void read_folder() {
    std::ifstream f(folder + "/fixture");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind, sid;
        identity i;
        if (!(in >> kind) || kind[0] == '#') continue;
        // Fields end at white space, so a name cannot contain a blank and words after the sid are
        // ignored. A bad sid drops the whole entry.
        if (!(in >> i.name >> i.id >> sid) || credutl_str_to_sid(sid.c_str(), &i.sid) != 0) {
            std::fprintf(stderr, "credmap_server: bad fixture line: %s\n", line.c_str());
            continue;
        }
        (kind == "user" ? users : groups).push_back(i);
    }
    std::ifstream o(folder + "/options");
    while (std::getline(o, line)) {
        std::istringstream in(line);
        std::string key;
        if (!(in >> key) || key[0] == '#') continue;
        // Lines apply in turn, so a later one wins: "attributes 1" and then "attributes 2" leaves
        // 2. Text that is no number stores 0.
        if (key == "attributes") in >> opts.attributes;
        if (key == "refuse") opts.refuse = true;
        if (key == "old") opts.old = true;
        if (key == "silent") opts.silent = true;
        if (key == "contact_status") in >> opts.contact_status;
    }
}

// ---- Look-ups ---------------------------------------------------------------------------

const identity* by_name(const std::vector<identity>& v, const char* name) {
    // Comparing a std::string with a null pointer is undefined, so a null name has to become a
    // miss here.
    if (name == nullptr) return nullptr;
    // Iterates by reference, so the address returned is that of the table entry and not of a copy.
    // Of two entries with one name the earlier line wins.
    for (const identity& i : v)
        if (i.name == name) return &i;
    return nullptr;
}

const identity* by_id(const std::vector<identity>& v, std::int32_t id) {
    for (const identity& i : v)
        if (i.id == id) return &i;
    return nullptr;
}

const identity* by_sid(const std::vector<identity>& v, const credutl_sid_t& sid) {
    for (const identity& i : v)
        if (credutl_sid_eq(&i.sid, &sid)) return &i;
    return nullptr;
}

// id_of, sid_of and name_of turn a miss into the nobody value, so the mapping lambdas can chain
// them straight onto a look-up and need no status.
std::int32_t id_of(const identity* i) {
    return i != nullptr ? i->id : CREDUTL_ID_NOBODY;
}
credutl_sid_t sid_of(const identity* i) {
    return i != nullptr ? i->sid : CREDUTL_SID_NOBODY;
}
// The cast only fits the reply's non-const field. The text belongs to a table entry or is a
// literal, so it must not be written to or freed.
char* name_of(const identity* i) {
    return const_cast<char*>(i != nullptr ? i->name.c_str() : "nobody");
}

// Bounds a count taken from the request before it indexes the groups of both records: -3 becomes 0
// and the loop does not run, anything above CREDUTL_MAX_GROUPS is cut to it.
int clamp(std::int32_t n) {
    return n < 0 ? 0 : n > CREDUTL_MAX_GROUPS ? CREDUTL_MAX_GROUPS : n;
}

// ---- Serving ----------------------------------------------------------------------------

void log_call(std::uint32_t proc, const credmap_hdr_req_t& hdr, long extra = -1) {
    const std::string path = folder + "/calls";
    // Opened anew for each call, so the file may be removed between calls and comes back with the
    // next one. When it cannot be opened the call goes on unlogged.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line =
        std::to_string(proc) + " " + std::to_string(hdr.seq) + " " + std::to_string(hdr.stamp);
    // -1 means no extra field, so a client version of 0 is still written: sequence 7, stamp 99 and
    // version 0 end the line with "7 99 0".
    if (extra >= 0) {
        line += " ";
        line += std::to_string(extra);
    }
    line += "\n";
    if (::write(fd, line.data(), line.size()) < 0) std::perror("credmap_server: calls");
    ::close(fd);
}

// Decodes the request, logs it, lets answer() fill the reply after status 0
// (a refused mapping answers 1063 with nothing filled) and sends it.
template <class Req, class Reply, class Answer>
void serve(ks_svcxprt* xprt, std::uint32_t proc, bool_t (*xreq)(XDR*, Req*),
           bool_t (*xreply)(XDR*, Reply*), bool mapping, Answer answer) {
    Req req;
    // XDR decoding allocates where it finds a null pointer, and freeing a half-decoded request
    // must meet nulls in the fields not reached; both need the zeroes.
    std::memset(static_cast<void*>(&req), 0, sizeof req);
    if (!KS_SVC_GETARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(&req))) {
        // What a request that broke off had decoded is still the request's.
        KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(&req));
        ks_svcerr_decode(xprt);
        return;
    }
    log_call(proc, req.hdr);
    Reply reply;
    std::memset(static_cast<void*>(&reply), 0, sizeof reply);
    if (mapping && opts.refuse)
        reply.hdr.status = TBS_ST_EACCES;
    else
        answer(req, reply);
    ks_svc_sendreply(xprt, ks_xdrproc(xreply), &reply);
    KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(&req));
}

// Kept apart from serve() since it logs one more field, may go unanswered after the log, and takes
// its status from contact_status; refuse does not touch it.
void contact(ks_svcxprt* xprt) {
    credmap_contact_req_t req{};
    if (!KS_SVC_GETARGS(xprt, ks_xdrproc(xdr_credmap_contact_req_t),
                        reinterpret_cast<char*>(&req))) {
        ks_svcerr_decode(xprt);
        return;
    }
    log_call(CREDMAP_PROC_CONTACT, req.hdr, req.version);
    if (opts.silent) return;
    credmap_contact_reply_t reply{};
    reply.hdr.status = opts.contact_status;
    reply.value = 1;
    reply.attributes = opts.attributes;
    ks_svc_sendreply(xprt, ks_xdrproc(xdr_credmap_contact_reply_t), &reply);
}

// Borrows its strings: the name from the table and home_dir from *home, so the caller's string has
// to live until serve() has encoded the reply.
void fill_passwd(const identity* u, credutl_passwd_sid_t* pw, std::string* home) {
    pw->user.name = const_cast<char*>(u->name.c_str());
    pw->user.uid = u->id;
    pw->user.sid = u->sid;
    pw->group.name = const_cast<char*>("");
    pw->group.gid = CREDUTL_ID_NOBODY;
    pw->group.sid = CREDUTL_SID_NOBODY;
    pw->comment = "stand-in";
    *home = "/home/" + u->name;
    // Read after the assignment, which may move the string's buffer. User ann gets "/home/ann".
    pw->home_dir = home->data();
}

void fill_group(const identity* g, credutl_group_sid_t* gr) {
    gr->name = const_cast<char*>(g->name.c_str());
    gr->gid = g->id;
    gr->sid = g->sid;
}

// A case that has dealt with its call returns; break leads to the no-such-procedure error at the
// end. A new case that broke out after serve() would send a second reply.
void dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    const auto proc = static_cast<std::uint32_t>(rq->rq_proc);
    // Lets the contact call through because contact() logs it before dropping the reply; the
    // others end here, with neither a reply nor a log line.
    if (opts.silent && proc != CREDMAP_PROC_CONTACT) return;
    // Lives out here because serve() encodes the reply after the lambda has returned, and some
    // replies point into this string.
    std::string home;
    switch (proc) {
    case 0: ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr); return;
    case CREDMAP_PROC_CONTACT: contact(xprt); return;
    case CREDMAP_PROC_EXIT:
        // The reply must go out before the process ends. mapping is false, so refuse does not stop
        // an exit call.
        serve(xprt, proc, xdr_credmap_null_req_t, xdr_credmap_null_reply_t, false,
              [](auto&, auto&) {});
        std::exit(0);
    case CREDMAP_PROC_SVR_GET_CREDENTIALS:
        serve(xprt, proc, xdr_credmap_svr_get_credentials_req_t, xdr_credmap_credentials_reply_t,
              true, [](credmap_name_req_t& q, credmap_credentials_reply_t& r) {
                  const identity* u = by_name(users, q.name);
                  if (u == nullptr) r.hdr.status = TBS_ST_NOT_FOUND;
                  r.creds.uid = id_of(u);
                  r.creds.gid = CREDUTL_ID_NOBODY;
              });
        return;
    case CREDMAP_PROC_LOOKUP_STRING_CREDENTIALS:
        serve(xprt, proc, xdr_credmap_lookup_string_credentials_req_t,
              xdr_credmap_credentials_reply_t, true,
              [](credmap_lookup_string_credentials_req_t& q, credmap_credentials_reply_t& r) {
                  // An unknown name does not fail the call. With user ann 100 listed and group
                  // staff not, the reply has uid 100, gid CREDUTL_ID_NOBODY and status 0.
                  r.creds.uid = id_of(by_name(users, q.creds.user_name));
                  r.creds.gid = id_of(by_name(groups, q.creds.group_name));
                  r.creds.count = clamp(q.creds.count);
                  // Unknown groups keep their slot as nobody instead of being dropped, so entry i
                  // answers name i of the request.
                  for (int i = 0; i < r.creds.count; ++i)
                      r.creds.groups[i] = id_of(by_name(groups, q.creds.groups[i]));
              });
        return;
    case CREDMAP_PROC_LOOKUP_USER_SID:
    case CREDMAP_PROC_LOOKUP_DOMAIN_SID:
        serve(xprt, proc, xdr_credmap_lookup_user_sid_req_t, xdr_credmap_lookup_user_sid_reply_t,
              true,
              [proc, &home](credmap_lookup_user_sid_req_t& q, credmap_lookup_user_sid_reply_t& r) {
                  const identity* i =
                      by_name(proc == CREDMAP_PROC_LOOKUP_USER_SID ? users : groups, q.name);
                  char text[CREDUTL_SID_STR_SIZE] = "";
                  if (i == nullptr)
                      r.hdr.status = TBS_ST_NOT_FOUND;
                  else
                      credutl_sid_to_str_raw(&i->sid, text);
                  // text ends with the lambda, so it is copied to home before the reply points at
                  // it. On a miss the reply carries an empty string, not null.
                  home = text;
                  r.text = home.data();
              });
        return;
    case CREDMAP_PROC_LOOKUP_USER_SID_CREDENTIALS:
        serve(xprt, proc, xdr_credmap_name_req_t, xdr_credmap_lookup_user_sid_credentials_reply_t,
              true, [](credmap_name_req_t& q, credmap_lookup_user_sid_credentials_reply_t& r) {
                  const identity* u = by_name(users, q.name);
                  if (u == nullptr) {
                      r.hdr.status = TBS_ST_NOT_FOUND;
                      return;
                  }
                  r.user = {const_cast<char*>(u->name.c_str()), u->id, u->sid};
                  r.group = {const_cast<char*>(""), CREDUTL_ID_NOBODY, CREDUTL_SID_NOBODY};
              });
        return;
    case CREDMAP_PROC_SVR_GETPWNAM:
    case CREDMAP_PROC_SVR_GETPWUID:
    case CREDMAP_PROC_SVR_GETPWSID: {
        const auto answer = [&home](const identity* u, credmap_svr_getpw_reply_t& r) {
            if (u == nullptr)
                r.hdr.status = TBS_ST_NOT_FOUND;
            else
                fill_passwd(u, &r.pw, &home);
        };
        // serve() deduces its request type from the codec, so codec and lambda have to be chosen
        // together in each branch.
        if (proc == CREDMAP_PROC_SVR_GETPWNAM)
            serve(xprt, proc, xdr_credmap_name_req_t, xdr_credmap_svr_getpw_reply_t, true,
                  [&](credmap_name_req_t& q, auto& r) { answer(by_name(users, q.name), r); });
        else if (proc == CREDMAP_PROC_SVR_GETPWUID)
            serve(xprt, proc, xdr_credmap_id_req_t, xdr_credmap_svr_getpw_reply_t, true,
                  [&](credmap_id_req_t& q, auto& r) { answer(by_id(users, q.id), r); });
        else
            serve(xprt, proc, xdr_credmap_sid_req_t, xdr_credmap_svr_getpw_reply_t, true,
                  [&](credmap_sid_req_t& q, auto& r) { answer(by_sid(users, q.sid), r); });
        return;
    }
    case CREDMAP_PROC_SVR_GETGRNAM:
    case CREDMAP_PROC_SVR_GETGRGID:
    case CREDMAP_PROC_SVR_GETGRSID: {
        const auto answer = [](const identity* g, credmap_svr_getgr_reply_t& r) {
            if (g == nullptr)
                r.hdr.status = TBS_ST_NOT_FOUND;
            else
                fill_group(g, &r.gr);
        };
        if (proc == CREDMAP_PROC_SVR_GETGRNAM)
            serve(xprt, proc, xdr_credmap_name_req_t, xdr_credmap_svr_getgr_reply_t, true,
                  [&](credmap_name_req_t& q, auto& r) { answer(by_name(groups, q.name), r); });
        else if (proc == CREDMAP_PROC_SVR_GETGRGID)
            serve(xprt, proc, xdr_credmap_id_req_t, xdr_credmap_svr_getgr_reply_t, true,
                  [&](credmap_id_req_t& q, auto& r) { answer(by_id(groups, q.id), r); });
        else
            serve(xprt, proc, xdr_credmap_sid_req_t, xdr_credmap_svr_getgr_reply_t, true,
                  [&](credmap_sid_req_t& q, auto& r) { answer(by_sid(groups, q.sid), r); });
        return;
    }
    case CREDMAP_PROC_LOOKUP_CREDENTIALS:
        serve(xprt, proc, xdr_credmap_lookup_credentials_req_t,
              xdr_credmap_string_credentials_reply_t, true,
              [](credmap_lookup_credentials_req_t& q, credmap_string_credentials_reply_t& r) {
                  r.creds.user_name = name_of(by_id(users, q.creds.uid));
                  r.creds.group_name = name_of(by_id(groups, q.creds.gid));
                  r.creds.count = clamp(q.creds.count);
                  for (int i = 0; i < r.creds.count; ++i)
                      r.creds.groups[i] = name_of(by_id(groups, q.creds.groups[i]));
              });
        return;
    case CREDMAP_PROC_LOOKUP_STRING_CREDENTIALS_SID:
        serve(xprt, proc, xdr_credmap_lookup_string_credentials_sid_req_t,
              xdr_credmap_lookup_string_credentials_sid_reply_t, true,
              [](credmap_lookup_string_credentials_sid_req_t& q,
                 credmap_lookup_string_credentials_sid_reply_t& r) {
                  r.creds.user_sid = sid_of(by_name(users, q.creds.user_name));
                  r.creds.group_sid = sid_of(by_name(groups, q.creds.group_name));
                  r.creds.count = clamp(q.creds.count);
                  for (int i = 0; i < r.creds.count; ++i)
                      r.creds.groups[i] = sid_of(by_name(groups, q.creds.groups[i]));
              });
        return;
    case CREDMAP_PROC_LOOKUP_SID_CREDENTIALS:
        serve(xprt, proc, xdr_credmap_lookup_sid_credentials_req_t,
              xdr_credmap_string_credentials_reply_t, true,
              [](credmap_lookup_sid_credentials_req_t& q, credmap_string_credentials_reply_t& r) {
                  r.creds.user_name = name_of(by_sid(users, q.creds.user_sid));
                  r.creds.group_name = name_of(by_sid(groups, q.creds.group_sid));
                  r.creds.count = clamp(q.creds.count);
                  for (int i = 0; i < r.creds.count; ++i)
                      r.creds.groups[i] = name_of(by_sid(groups, q.creds.groups[i]));
              });
        return;
    case CREDMAP_PROC_LOOKUP_WHOLE_STRING_CREDENTIALS: {
        // Tested before serve(), so an old server neither decodes nor logs the call and answers it
        // like an unknown procedure.
        if (opts.old) break;
        // This reply takes a pointer to its groups, so the list is kept outside the lambda to last
        // until it is encoded.
        std::vector<credutl_sid_t> sids;
        serve(xprt, proc, xdr_credmap_lookup_whole_string_credentials_req_t,
              xdr_credmap_lookup_whole_string_credentials_reply_t, true,
              [&sids](credmap_lookup_whole_string_credentials_req_t& q,
                      credmap_lookup_whole_string_credentials_reply_t& r) {
                  r.creds.user_sid = sid_of(by_name(users, q.creds.user_name));
                  r.creds.group_sid = sid_of(by_name(groups, q.creds.group_name));
                  // The list grows with the request, so the count is not cut to CREDUTL_MAX_GROUPS
                  // as in the other group-list mappings; zero or less adds nothing.
                  for (std::int32_t i = 0; i < q.creds.count; ++i)
                      sids.push_back(sid_of(by_name(groups, q.creds.groups[i])));
                  r.creds.count = static_cast<std::int32_t>(sids.size());
                  r.creds.groups = sids.data();
              });
        return;
    }
    default: break;
    }
    ks_svcerr_noproc(xprt);
}

// Joins the event loop to the RPC library: the loop passes the readable descriptors, and
// ks_svc_getreqset calls dispatch for the requests on them. The cast needs both set types to share
// one layout.
void serve_set(rt_fd_set* ready, void*) {
    ks_svc_getreqset(reinterpret_cast<ks_fd_set*>(ready));
}

}  // namespace

int main(int argc, char** argv) {
    brenx_common_server_init(argc, argv, nullptr);
    brenx_socket_desc descs[4];
    int count = 0;
    const tbs_status_t st = brenx_server_get_sockets(&argc, argv, descs, 4, &count);
    // TBS_ST_NOT_FOUND means no sockets were handed over and leads to brenx_alloc_sockets below;
    // other failures end the program.
    if (st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) return 1;
    if (argc < 2) {
        std::fprintf(stderr, "usage: credmap_server <folder>\n");
        return 2;
    }
    folder = argv[1];
    read_folder();
    if (st == TBS_ST_NOT_FOUND &&
        brenx_alloc_sockets(BRENX_PROTOCOL_UDP, 0, CREDMAP_PROG, descs, &count) != TBS_STATUS_OK)
        return 3;
    brenx_socket_desc mine[2];
    int n = 0;
    for (int i = 0; i < count && n < 2; ++i) {
        if (descs[i].protocol != BRENX_PROTOCOL_UDP) continue;
        ks_svcxprt* x = ks_svcudp_create(descs[i].fd);
        // Protocol 0 in the ONC RPC call means no port mapper entry, so clients find the server
        // through the broker.
        if (x == nullptr || ks_svc_register(x, CREDMAP_PROG, CREDMAP_VERS, dispatch, 0) != 1)
            return 4;
        // Collects just the sockets that have a transport and dispatch behind them, so the broker
        // hears of no socket that is not served.
        mine[n++] = descs[i];
    }
    if (n == 0) return 4;
    brenx_handle* broker = nullptr;
    if (brenx_get_handle(std::getenv("BRENX_STANDIN_BROKER"), &broker) != TBS_STATUS_OK) return 5;
    const brenx_rpc_trait_t trait{CREDMAP_PROG, CREDMAP_VERS, BRENX_PROTOCOL_UDP};
    const tbs_uuid_t null_uuid{};
    // Comes after the transports are set up, so requests sent once the broker knows the server
    // wait in a socket until rt_run.
    if (brenx_register_server(broker, &trait, &null_uuid, nullptr, mine, n) != TBS_STATUS_OK)
        return 6;
    brenx_free_handle(broker);
    rt_init();
    if (rt_handle_fd_set(RT_FD_READ, serve_set, reinterpret_cast<rt_fd_set*>(&ks_svc_fdset),
                         nullptr) != 1)
        return 7;
    rt_run();
    return 0;
}

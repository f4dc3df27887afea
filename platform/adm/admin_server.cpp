// admin_server: a stand-in administration server for this host, speaking
// program 390523 version 1 over TCP.
//
//   admin_server <folder> [-S<lifeline>:<fd>,tcp...]
//
// A location broker starts it (the last argument hands it its sockets and
// the lifeline; run by hand it makes its own).  It registers with the
// broker at BRENX_STANDIN_BROKER (else the local one) for 390523 v1 over
// TCP, and with this host's rpcbind when one answers, for clients that open
// it by host name.  It ends when its broker goes away.  Any other command
// line is refused with the usage line and exit status 1.
//
// It answers for the caller the RPC runtime verified (AUTH_UNIX claims the
// kernel does not contradict), never for credentials a request names:
// storage is checked, read, made and removed with that caller's rights.
// Root is a caller of this host that the kernel says is root, never a claim
// of uid 0 from another host.
// Paths are looked at without following links.
//
// Its folder configures it:
//   options     switches, one a line:
//                 missing <proc>   the procedure (a number, 0x.. allowed)
//                                  answers "procedure unavailable"
//                 silent [<proc>]  answers nothing (every procedure, or one)
//                 long             counted texts (and the path of 0x2c) come
//                                  back longer than the size asked
//                 no_rpcbind       does not register with rpcbind
//   properties  "<key> <text>" lines: region_names.1, region_names.2,
//               registry_hostnames.1, registry_hostnames.2,
//               executables_directory, automount_prefix, alternate_hostnames,
//               product_versions, product_components (the setters write it)
//   tesk        the tesk settings: a word, then 17 numbers
//   logs/<name> a log: "<pid> <time> <number> <text1>\t<text2>" per line
//   calls       written: the number of every procedure called, one a line
// Lines starting with "#" are comments.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

#include "adm/adm_proto.h"
#include "admin_caller.h"
#include "brenx/brenx_handle.h"
#include "brenx/brenx_server_calls.h"
#include "brenx/brenx_server_init.h"
#include "ks/credutl_client.h"
#include "ks/credutl_cred.h"
#include "ks/credutl_name.h"
#include "ks/credutl_sid.h"
#include "ks/hostutl_where.h"
#include "ks/rpc_bind.h"
#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "ks/rt.h"
#include "ks/srvident.h"
#include "ks/srvprot.h"
#include "qib/map.h"
#include "tbs/status.h"
#include "tbs/uuid.h"
#include "view/view_access.h"
#include "view/view_stg.h"

namespace {

// Answers each request in dispatch, which records the procedure number, applies the switches,
// identifies the caller and passes a small answer function to serve. Serve decodes the request,
// lets that function fill a zeroed reply, sends it and only then frees the request. Replies hold
// plain pointers, so whatever they point to is kept in dispatch's locals, the request or the
// global tables until the send is over. Open logs and rinfo files live in those tables between
// calls, found by number. main reads the options, creates the services and announces them before
// it enters the event loop.
constexpr const char* usage = "usage: admin_server <folder>\n";

// Filled once by read_options at start and only read afterwards. The sets hold procedure numbers,
// and dispatch tests silent before missing, so a procedure named in both gets no answer.
struct switches {
    std::set<std::uint32_t> missing;
    std::set<std::uint32_t> silent;  // 0: every procedure
    bool long_texts = false;
    bool no_rpcbind = false;
};

// Set by main before read_options; folder_file builds every path in the folder from it.
std::string folder;
switches opts;

std::string folder_file(const std::string& name) {
    return folder + "/" + name;
}

// A folder without an options file leaves all switches off. The file is not read again, so a
// change needs a restart.
void read_options() {
    std::ifstream o(folder_file("options"));
    std::string line;
    while (std::getline(o, line)) {
        std::istringstream in(line);
        std::string key, value;
        // A blank line yields no key and is skipped here, before key[0] is looked at.
        if (!(in >> key) || key[0] == '#') continue;
        in >> value;
        // Base 0 accepts both forms, so "0x2c" and "44" name the same procedure. A line with no
        // number gives 0, which for silent means every procedure. For missing it has no effect,
        // because dispatch answers procedure 0 before it looks at the switches.
        const std::uint32_t proc =
            value.empty() ? 0 : static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        if (key == "missing") opts.missing.insert(proc);
        if (key == "silent") opts.silent.insert(proc);
        if (key == "long") opts.long_texts = true;
        if (key == "no_rpcbind") opts.no_rpcbind = true;
    }
}

// Opens the file anew for each call, so one that was removed between calls is created again. A
// failure here does not hold up the answer to the request.
void log_call(std::uint32_t proc) {
    const int fd = ::open(folder_file("calls").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // Number and newline go out in a single append, which keeps each line whole.
    const std::string line = std::to_string(proc) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) std::perror("admin_server: calls");
    ::close(fd);
}

// ---- The caller ----------------------------------------------------------------------------

struct caller {
    bool known = false;  // an AUTH_UNIX claim the kernel does not contradict
    bool local_root = false;  // root of this host, by the kernel's word
    // Owned by this struct and released by its destructor. Pass a caller by reference: a copy
    // would have the same contents released twice. It starts zeroed so that the destructor also
    // has defined contents when no credentials could be read.
    credutl_whole_credentials_t whole{};
    // Negative until identify reads real credentials, so an unidentified caller matches no real
    // owner.
    std::int32_t uid = -2;
    std::int32_t gid = -2;
    ~caller() { credutl_free_whole_credentials(&whole); }
    bool root() const { return known && local_root; }
};

// Every early return leaves known and local_root false. dispatch carries on regardless, and each
// handler that cares about rights must test the caller itself.
void identify(ks_svc_req* rq, caller* c) {
    char domain[256], host[256];
    if (credutl_crack_whole_rpc_auth(rq, &c->whole, sizeof domain, domain, sizeof host, host) != 0)
        return;
    c->uid = credutl_sid_to_uid(&c->whole.user_sid);
    c->gid = credutl_sid_to_gid(&c->whole.group_sid);
    // The kernel's word on a caller of this host outranks its claim.
    std::int32_t peer = -1;
    const int who = credutl_peer_uid(rq->rq_xprt, &peer);
    // A claim of uid 100 on a socket the kernel gives to uid 200 leaves the caller unknown. Under
    // any other peer status the claimed uid stands, but local_root stays false because
    // admin_caller_is_root asks for KS_PEER_KNOWN.
    if (who == KS_PEER_UNKNOWN || (who == KS_PEER_KNOWN && peer != c->uid)) return;
    c->known = c->uid >= 0;
    c->local_root = admin_caller_is_root(who, peer, c->uid);
}

// Whether the caller may read (or write) the object, by its mode bits.
bool may(const caller& c, const std::string& path, bool read) {
    if (!c.known) return false;
    if (c.root()) return true;
    int allowed = 0;
    // Both results count: a check that could not be made is taken as a refusal, just like one that
    // says no.
    return server_check_fsobj_access(path.c_str(), &c.whole, read ? 1 : 0, &allowed) == 0 &&
           allowed != 0;
}

// lstat judges a link by its own owner and not by its target's. A path that does not exist is
// owned by nobody, so even root gets false for it.
bool owns(const caller& c, const std::string& path) {
    struct stat st {};
    return c.known && ::lstat(path.c_str(), &st) == 0 &&
           (c.root() || static_cast<std::int32_t>(st.st_uid) == c.uid);
}

// ---- Storage ---------------------------------------------------------------------------------

tbs_status_t check_readable(const caller& c, const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return TBS_STATUS_OK;  // the check itself says "missing"
    // Comes before the rights check, so a path that ends in a link is refused for root as well.
    if (S_ISLNK(st.st_mode)) return TBS_ST_ELOOP;
    return may(c, path, true) ? TBS_STATUS_OK : TBS_ST_EACCES;
}

// ---- Files of the folder ---------------------------------------------------------------------

std::map<std::string, std::string> read_properties() {
    // Read afresh for every request, so edits to the file show at once. When a key occurs twice,
    // the later line wins.
    std::map<std::string, std::string> p;
    std::ifstream f(folder_file("properties"));
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t sp = line.find(' ');
        // Splits at the first space only: "region_names.1 east west" gives the key
        // "region_names.1" and the text "east west". A line without a space becomes a key with an
        // empty text.
        p[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return p;
}

// Writes a second file and renames it over the first, so a reader finds either the old properties
// or the new ones. The map holds no comments, so those in the old file are lost, and the lines
// come out in key order.
void write_properties(const std::map<std::string, std::string>& p) {
    const std::string path = folder_file("properties");
    const std::string tmp = path + ".tmp";
    {
        // The inner block closes the stream before the rename; otherwise buffered lines might not
        // yet be in the file when it takes its final name.
        std::ofstream f(tmp, std::ios::trunc);
        for (const auto& [k, v] : p) f << k << " " << v << "\n";
    }
    std::rename(tmp.c_str(), path.c_str());
}

// One opened log, loaded whole. The entries point into texts, so texts must not change once
// load_log is done. Moving a session is fine, since the strings stay where they are, but the
// entries of a copy would still point into the original.
struct log_session {
    std::string name;
    std::vector<adm_log_entry_t> entries;
    std::vector<std::string> texts;  // owners of the entries' texts
    // Index of the next entry to hand out, from 0 to entries.size(); the upper end means that
    // nothing is left.
    std::size_t position = 0;
};
// Holds a session from its open call until its close call; nothing else removes one.
std::map<std::int32_t, log_session> sessions;
// Counts up and is never set back, so a closed session's number does not come to mean another log.
std::int32_t next_session = 1;

bool load_log(const std::string& name, log_session* s) {
    // The name comes from the request and is joined to "logs/". Refusing slashes and a leading dot
    // keeps the lookup directly inside that folder; "../options" fails here.
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return false;
    std::ifstream f(folder_file("logs/" + name));
    if (!f) return false;
    s->name = name;
    std::string line;
    std::vector<std::vector<std::string>> rows;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        long pid = 0, when = 0, number = 0;
        // Lines that do not begin with three numbers, comments among them, are passed over without
        // failing the load.
        if (!(in >> pid >> when >> number)) continue;
        std::string rest;
        std::getline(in, rest);
        // Drops just the separating space, so further leading spaces stay in the text. For "12 100
        // 7 disk\tfull" the rest becomes "disk\tfull", and the tab splits it into "disk" and
        // "full". Without a tab the second text is empty.
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        const std::size_t tab = rest.find('\t');
        s->texts.push_back(rest.substr(0, tab));
        s->texts.push_back(tab == std::string::npos ? "" : rest.substr(tab + 1));
        // The text pointers stay null for now, because texts may still move its strings while it
        // grows.
        s->entries.push_back(adm_log_entry_t{static_cast<std::int32_t>(pid),
                                             static_cast<adm_time32_t>(when), nullptr,
                                             static_cast<std::int32_t>(number), nullptr});
    }
    // Each entry added two texts, so entry i owns 2i and 2i+1: entry 3 uses texts 6 and 7. This
    // has to wait until texts has its final size.
    for (std::size_t i = 0; i < s->entries.size(); ++i) {
        s->entries[i].text1 = s->texts[2 * i].data();
        s->entries[i].text2 = s->texts[2 * i + 1].data();
    }
    return true;
}

// An rinfo file read completely at open. keys[i] belongs with values[i], so both vectors always
// grow together, and position is the next pair to hand out.
struct rinfo_open_file {
    adm_time32_t stamp = 0;
    std::vector<std::string> keys, values;
    std::size_t position = 0;
};
// Like sessions: filled by the open call, emptied by the close call, and shared by all
// connections.
std::map<std::int32_t, rinfo_open_file> rinfo_files;
std::int32_t next_rinfo = 1;

// ---- Serving ---------------------------------------------------------------------------------

template <class Req>
bool get_args(ks_svcxprt* xprt, bool_t (*xreq)(XDR*, Req*), Req* req) {
    // XDR decoding allocates memory where it finds a null pointer and writes through any other, so
    // the request must start zeroed.
    std::memset(static_cast<void*>(req), 0, sizeof *req);
    if (KS_SVC_GETARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(req))) return true;
    // A decode that fails midway may already have allocated some fields, so they are freed before
    // the error is sent.
    KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(req));
    ks_svcerr_decode(xprt);
    return false;
}

// Decodes the request, lets answer() fill the reply and sends it.
template <class Req, class Reply, class Answer>
void serve(ks_svcxprt* xprt, bool_t (*xreq)(XDR*, Req*), bool_t (*xreply)(XDR*, Reply*),
           Answer answer) {
    Req req;
    if (!get_args(xprt, xreq, &req)) return;
    Reply reply;
    // Optional fields count as absent until an answer function sets them with some(). Several
    // answer functions set no status on success and rely on the zeroed one.
    std::memset(static_cast<void*>(&reply), 0, sizeof reply);
    answer(req, reply);
    // The request is freed only after this, since a reply may point into it. Whatever else the
    // reply points to must live outside the answer function, which has already returned.
    ks_svc_sendreply(xprt, ks_xdrproc(xreply), &reply);
    KS_SVC_FREEARGS(xprt, ks_xdrproc(xreq), reinterpret_cast<char*>(&req));
}

template <class T>
adm_opt<T> some(const T& v) {
    return adm_opt<T>{TRUE, v};
}

// An absent string in a request becomes an empty one, so handlers need no null test before using a
// path.
std::string str(const char* s) {
    return s != nullptr ? s : "";
}

// A counted text of at most size characters (longer when "long" is on).
void counted(const std::string& text, std::uint32_t size, std::string* keep, std::uint32_t* bound,
             adm_opt<std::uint32_t>* length, adm_chars_t* chars) {
    *keep = opts.long_texts ? text + std::string(size + 8, 'x')
                            : text.substr(0, std::min<std::size_t>(text.size(), size));
    *bound = opts.long_texts ? static_cast<std::uint32_t>(keep->size()) : size;
    *length = some(static_cast<std::uint32_t>(keep->size()));
    *chars = adm_chars_t{static_cast<std::uint32_t>(keep->size()), keep->data()};
}

// The default stands for product_components, so call this only for the five single-text procedures
// that dispatch groups together.
const char* one_property(std::uint32_t proc) {
    switch (proc) {
    case ADM_PROC_PROP_GET_EXECUTABLES_DIRECTORY: return "executables_directory";
    case ADM_PROC_PROP_GET_AUTOMOUNT_PREFIX: return "automount_prefix";
    case ADM_PROC_PROP_GET_ALTERNATE_HOSTNAMES: return "alternate_hostnames";
    case ADM_PROC_PROP_GET_PRODUCT_VERSIONS: return "product_versions";
    default: return "product_components";
    }
}

// The credentials and access records the reply points to stay the
// caller's, to be released once the reply is sent.
void view_info(const caller& who, adm_view_get_info_req_t& q, adm_view_get_info_reply_t& r,
               credutl_string_credentials_t& creds, view_access_info_vec_t& access) {
    const std::string path = str(q.path);
    // Must precede view_get_info, which is not told who the caller is and so cannot apply the
    // caller's rights.
    r.status = check_readable(who, path);
    if (r.status != TBS_STATUS_OK) return;
    tbs_uuid_t uuid{};
    tbs_fmode_t mode = 0;
    tbs_text_mode_t text_mode = 0;
    view_info_flags_t flags = 0;
    r.status = view_get_info(nullptr, path.c_str(), &uuid, &creds, &mode, &access, &text_mode,
                             &flags);
    if (r.status != TBS_STATUS_OK) return;
    // From here on every optional field is set. On the failure returns above none is, so the
    // client receives the status alone.
    r.uuid = some(uuid);
    r.creds = some(creds);
    r.mode = some(mode);
    r.access = some(access);
    r.text_mode = some(text_mode);
    r.flags = some(flags);
}

// Every refusal comes before the mkdir. After it, each step runs only if the one before succeeded,
// and a failure removes the new directory again.
void view_create(const caller& who, adm_stg_view_create_req_t& q, adm_stg_view_create_reply_t& r,
                 std::string* keep) {
    const std::string path = str(q.text1);
    // The parent keeps its slash only when it is the root: "/a/b" has its last slash at 2 and
    // gives "/a", while "/a" has it at 0 and gives "/".
    const std::string parent = path.substr(0, path.rfind('/') == 0 ? 1 : path.rfind('/'));
    // Gives the failure replies an empty text to encode instead of a null pointer.
    r.text = const_cast<char*>("");
    if (path.empty() || path[0] != '/' || path.rfind('/') == std::string::npos) {
        r.status = TBS_ST_EINVAL;
        return;
    }
    // The storage belongs to the caller; only root may make it for another.
    credutl_sid_credentials_t owner{who.whole.user_sid, who.whole.group_sid, 0, {}};
    if (q.creds != nullptr) {
        // A caller other than root may name credentials only if the user is its own. Even then
        // owner keeps the caller's real group, and the group in the request is ignored.
        if (!who.root() && !credutl_sid_eq(&q.creds->user_sid, &who.whole.user_sid)) {
            r.status = TBS_ST_EACCES;
            return;
        }
        if (who.root()) owner = credutl_sid_credentials_t{q.creds->user_sid, q.creds->group_sid, 0, {}};
    }
    // Making an entry needs write permission on the parent, hence the false for read.
    if (!who.known || !may(who, parent, false)) {
        r.status = TBS_ST_EACCES;
        return;
    }
    // Fails when the path already exists, so the cleanup further down can only remove a directory
    // made by this call. Mode 0700 keeps other users out until the requested mode and owner are
    // set.
    if (::mkdir(path.c_str(), 0700) != 0) {
        r.status = tbs_errno2status(errno);
        return;
    }
    // Borrows its texts from the request, which serve keeps until the reply has been sent.
    view_definition_info_t def{};
    def.text1 = q.text2;
    def.uuid = q.uuid1.present ? q.uuid1.value : tbs_uuid_t{};
    def.text2 = q.text3;
    def.vmode_present = 1;
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100755 becomes 0755.
    def.vmode = q.mode & 07777;
    tbs_status_t st = server_protect_fsobj(path.c_str(), &owner, -1, static_cast<std::int32_t>(q.mode & 07777)) == 0
                          ? TBS_STATUS_OK
                          : TBS_ST_ERROR;
    if (st == TBS_STATUS_OK && server_set_ids(path.c_str(), &owner) != 0) st = TBS_ST_ERROR;
    if (st == TBS_STATUS_OK) st = view_set_definition_info(path.c_str(), &owner, &def);
    if (st != TBS_STATUS_OK) {
        server_remove_tree(path.c_str(), 3);
        r.status = st;
        return;
    }
    *keep = opts.long_texts ? path + std::string(q.size + 8, 'x') : path;
    // The text belongs to dispatch's keep1, which outlives the send; the local path would be gone
    // by then.
    r.size = static_cast<std::uint32_t>(keep->size());
    r.text = keep->data();
}

// Removal depends on owning the storage directory itself, not on write permission in its parent.
void view_delete(const caller& who, adm_stg_view_delete_req_t& q, adm_status_reply_t& r) {
    const std::string path = str(q.path);
    if (!owns(who, path)) {
        // A known caller learns whether the path is missing or belongs to someone else. An unknown
        // one gets the same refusal in both cases.
        r.status = who.known ? (::access(path.c_str(), F_OK) == 0 ? TBS_ST_EACCES : TBS_ST_NOT_FOUND)
                             : TBS_ST_EACCES;
        return;
    }
    tbs_uuid_t uuid{};
    // A directory that yields no view uuid is not taken for view storage, so ordinary directories
    // are not removed, even for their owner.
    if (view_get_uuid_from_pname(path.c_str(), &uuid) != TBS_STATUS_OK) {
        r.status = TBS_ST_NOT_FOUND;
        return;
    }
    // The uuid is optional. When given it must match, which protects a different view that has
    // since been made at the same path.
    if (q.uuid.present && tbs_uuid_eq(&q.uuid.value, &uuid) == 0) {
        r.status = TBS_ST_NOT_FOUND;
        return;
    }
    r.status = server_remove_tree(path.c_str(), 3) == 0 ? TBS_STATUS_OK : tbs_errno2status(errno);
}

// Called by the RPC library for each request. A case either goes through serve, which sends the
// reply or a decode error, or falls out of the switch to the refusal at the end.
void dispatch(ks_svc_req* rq, ks_svcxprt* xprt) {
    const auto proc = static_cast<std::uint32_t>(rq->rq_proc);
    // By RPC convention procedure 0 is a ping. It is answered before the log and the switches, so
    // it works even when every procedure is silent and never shows up in calls.
    if (proc == 0) {
        ks_svc_sendreply(xprt, ks_xdrproc(xdr_void), nullptr);
        return;
    }
    log_call(proc);
    // Returning without a reply leaves the client waiting until its own timeout runs out.
    if (opts.silent.count(0) != 0 || opts.silent.count(proc) != 0) return;
    if (opts.missing.count(proc) != 0) {
        ks_svcerr_noproc(xprt);
        return;
    }
    caller who;
    identify(rq, &who);
    // Declared outside the switch so that texts placed here are still alive when serve sends the
    // reply.
    std::string keep1, keep2;
    switch (proc) {
    case ADM_PROC_CONTACT:
        serve(xprt, xdr_admin_contact_call_V1_over, xdr_admin_contact_call_V1_back,
              [](adm_contact_req_t& q, adm_contact_reply_t& r) { r.value = some(q.value); });
        return;
    case ADM_PROC_LOG_OPEN_SESSION:
        serve(xprt, xdr_adm_log_open_session_if_V1_over, xdr_adm_log_open_session_if_V1_back,
              [&](adm_log_open_session_req_t& q, adm_log_open_session_reply_t& r) {
                  log_session s;
                  // Tests the caller first, so an unknown one is refused before the log is opened
                  // and cannot tell whether it exists.
                  if (!who.known || !load_log(str(q.log), &s)) {
                      r.status = who.known ? TBS_ST_NOT_FOUND : TBS_ST_EACCES;
                      return;
                  }
                  const std::int32_t id = next_session++;
                  // Has to be a move, because the entries hold pointers to the strings in texts.
                  sessions[id] = std::move(s);
                  r.type = some<adm_log_type_t>(0);
                  r.session = some(id);
              });
        return;
    case ADM_PROC_LOG_CLOSE_SESSION:
        serve(xprt, xdr_adm_log_close_session_if_V1_over, xdr_adm_log_close_session_if_V1_back,
              [](adm_long_req_t& q, adm_status_reply_t& r) {
                  // erase returns the number removed, so closing the same session twice gives
                  // TBS_ST_NOT_FOUND the second time.
                  r.status = sessions.erase(q.value) == 1 ? TBS_STATUS_OK : TBS_ST_NOT_FOUND;
              });
        return;
    case ADM_PROC_LOG_GET:
        serve(xprt, xdr_adm_log_get_if_V1_over, xdr_adm_log_get_if_V1_back,
              [](adm_log_get_req_t& q, adm_log_get_reply_t& r) {
                  auto it = sessions.find(q.session);
                  if (it == sessions.end()) {
                      r.status = TBS_ST_NOT_FOUND;
                      return;
                  }
                  log_session& s = it->second;
                  // With 10 entries, position 8 and a count of 5, left and n are both 2 and the
                  // position moves to 10. The next call then returns a length of 0. A negative
                  // count is treated as 0.
                  const std::size_t left = s.entries.size() - s.position;
                  const std::size_t n =
                      q.count < 0 ? 0 : std::min<std::size_t>(left, static_cast<std::size_t>(q.count));
                  r.entries.n = some(static_cast<std::int32_t>(n));
                  // At the end of the log the list itself stays absent, and the client sees only
                  // the length 0.
                  if (n > 0) {
                      r.entries.present = TRUE;
                      r.entries.count = static_cast<std::uint32_t>(n);
                      // Points straight into the session's own entries, which nothing changes
                      // before the reply is sent.
                      r.entries.items = s.entries.data() + s.position;
                  }
                  s.position += n;
              });
        return;
    case ADM_PROC_LOG_LIST: {
        std::vector<std::string> names;
        std::vector<adm_log_t> logs;
        serve(xprt, xdr_adm_log_list_if_V1_over, xdr_adm_log_list_if_V1_back,
              [&](adm_head_req_t&, adm_log_list_reply_t& r) {
                  // The list comes from the names in logs/index, not from the directory, so a log
                  // missing from the index can still be opened but is not listed.
                  std::ifstream idx(folder_file("logs/index"));
                  std::string name;
                  while (idx >> name) names.push_back(name);
                  // Runs only after all names are read: the log records point into the strings,
                  // which may move while the vector grows.
                  for (std::string& n : names)
                      logs.push_back(adm_log_t{n.data(), n.data(), 0});
                  r.logs.n = some(static_cast<std::int32_t>(logs.size()));
                  r.logs.present = TRUE;
                  r.logs.count = static_cast<std::uint32_t>(logs.size());
                  r.logs.items = logs.data();
              });
        return;
    }
    case ADM_PROC_LOG_POSITION:
        serve(xprt, xdr_adm_log_position_if_V1_over, xdr_adm_log_position_if_V1_back,
              [](adm_log_position_req_t& q, adm_status_reply_t& r) {
                  auto it = sessions.find(q.session);
                  if (it == sessions.end()) {
                      r.status = TBS_ST_NOT_FOUND;
                      return;
                  }
                  log_session& s = it->second;
                  // 0 goes to the start, 1 to the end and 2 to a time. Any other location leaves
                  // the position as it was and reports no error.
                  if (q.location == 0) s.position = 0;
                  if (q.location == 1) s.position = s.entries.size();
                  if (q.location == 2) {
                      s.position = 0;
                      // Stops at the first entry that is not older than the requested time. With
                      // times 10, 20 and 30, a request for 20 stops at index 1 and one for 40 at
                      // the end, 3. The scan follows file order, so it expects the log to be
                      // sorted by time.
                      while (s.position < s.entries.size() && s.entries[s.position].time < q.time)
                          ++s.position;
                  }
              });
        return;
    case ADM_PROC_RGY_PREP_BACKUP:
        serve(xprt, xdr_adm_rgy_prep_backup_V1_over, xdr_adm_rgy_prep_backup_V1_back,
              [&](adm_two_strings_req_t&, adm_status_reply_t& r) {
                  // Only answers whether the caller is root; the request's strings are not used
                  // and nothing is prepared.
                  r.status = who.root() ? TBS_STATUS_OK : TBS_ST_EACCES;
              });
        return;
    case ADM_PROC_RGY_UNDO_PREP:
        serve(xprt, xdr_adm_rgy_undo_prep_V1_over, xdr_adm_rgy_undo_prep_V1_back,
              [&](adm_u_long_req_t&, adm_status_reply_t& r) {
                  r.status = who.root() ? TBS_STATUS_OK : TBS_ST_EACCES;
              });
        return;
    case ADM_PROC_VIEW_GET_INFO: {
        credutl_string_credentials_t creds{};
        view_access_info_vec_t access{};
        serve(xprt, xdr_adm_view_get_info_V1_over, xdr_adm_view_get_info_V1_back,
              [&](adm_view_get_info_req_t& q, adm_view_get_info_reply_t& r) {
                  view_info(who, q, r, creds, access);
              });
        // Releases what view_get_info stored, now that the reply is encoded. It also runs after a
        // refused or undecodable request, when both records are still zeroed.
        view_get_info_free(nullptr, &creds, &access);
        return;
    }
    case ADM_PROC_VIEW_VRFY_STG_PATH:
        serve(xprt, xdr_adm_view_vrfy_stg_path_V1_over, xdr_adm_view_vrfy_stg_path_V1_back,
              [&](adm_view_vrfy_stg_path_req_t& q, adm_view_vrfy_stg_path_reply_t& r) {
                  const std::string path = str(q.path);
                  r.status = check_readable(who, path);
                  if (r.status != TBS_STATUS_OK) return;
                  view_stg_path_status_t verdict = VIEW_STG_PATH_NOT_VIEW;
                  tbs_uuid_t found{};
                  // The status says whether the check could be made, and the verdict what it
                  // found. An absent uuid is passed as null.
                  r.status = view_vrfy_stg_path(nullptr, path.c_str(),
                                                q.uuid.present ? &q.uuid.value : nullptr, &verdict,
                                                &found);
                  if (r.status != TBS_STATUS_OK) return;
                  r.verdict = some<std::int32_t>(verdict);
                  r.uuid = some(found);
              });
        return;
    case ADM_PROC_QIB_OB_VRFY_STG_PATH:
        serve(xprt, xdr_adm_qib_ob_vrfy_stg_path_V1_over, xdr_adm_qib_ob_vrfy_stg_path_V1_back,
              [&](adm_qib_ob_vrfy_stg_path_req_t& q, adm_qib_ob_vrfy_stg_path_reply_t& r) {
                  const std::string path = str(q.path);
                  r.status = check_readable(who, path);
                  if (r.status != TBS_STATUS_OK) return;
                  int verdict = 1;
                  tbs_oid_t oid{};
                  tbs_uuid_t uuid{};
                  // Runs under the same rule as the view check above: the caller's right to read
                  // the path is settled first, since this call does not receive the caller.
                  r.status = map_vrfy_stg_path(path.c_str(), q.oid.present ? &q.oid.value : nullptr,
                                               q.uuid.present ? &q.uuid.value : nullptr, &verdict,
                                               &oid, &uuid);
                  if (r.status != TBS_STATUS_OK) return;
                  r.verdict = some(verdict);
                  r.oid = some(oid);
                  r.uuid = some(uuid);
              });
        return;
    case ADM_PROC_VRFY_HOSTNAME_R:
        serve(xprt, xdr_adm_vrfy_hostname_r_V1_over, xdr_adm_vrfy_hostname_r_V1_back,
              [](adm_two_strings_req_t& q, adm_vrfy_hostname_r_reply_t& r) {
                  // 0 means that the name is this host, 1 that it is not; an absent name also
                  // gives 1.
                  r.verdict = some<adm_hostname_status_t>(
                      q.text1 != nullptr && fileutl_is_localhost(q.text1) ? 0 : 1);
              });
        return;
    case ADM_PROC_RINFO_LIST: {
        // Holds the reply's times outside the answer function, as they are sent after it returns.
        std::vector<adm_time32_t> times;
        serve(xprt, xdr_adm_rinfo_list_V1_over, xdr_adm_rinfo_list_V1_back,
              [&](adm_rinfo_list_req_t& q, adm_rinfo_list_reply_t& r) {
                  const std::string path = str(q.path);
                  r.status = check_readable(who, path);
                  if (r.status != TBS_STATUS_OK) return;
                  stg_area area = stg_create_area(1024);
                  int n = 0;
                  time_t* all = nullptr;
                  r.status = view_rinfo_list(path.c_str(), &q.kind, area, &n, &all);
                  // Copies and narrows the times before the area that holds the originals is
                  // deleted. The status test in the condition keeps a failed listing from being
                  // read.
                  for (int i = 0; r.status == TBS_STATUS_OK && i < n; ++i)
                      times.push_back(static_cast<adm_time32_t>(all[i]));
                  stg_delete_area(&area);
                  r.times.n = some(static_cast<std::int32_t>(times.size()));
                  // Marked present even when there are no times, or when the listing failed, so
                  // the client gets a list of length 0.
                  r.times.present = TRUE;
                  r.times.count = static_cast<std::uint32_t>(times.size());
                  r.times.items = times.data();
              });
        return;
    }
    case ADM_PROC_RINFO_OPEN:
        serve(xprt, xdr_adm_rinfo_open_V1_over, xdr_adm_rinfo_open_V1_back,
              [&](adm_rinfo_open_req_t& q, adm_rinfo_open_reply_t& r) {
                  const std::string path = str(q.path);
                  r.status = check_readable(who, path);
                  if (r.status != TBS_STATUS_OK) return;
                  std::FILE* f = view_rinfo_open_read(path.c_str(), &q.kind, q.time);
                  if (f == nullptr) {
                      r.status = TBS_ST_NOT_FOUND;
                      return;
                  }
                  // The file is read to its end and closed here, so later get calls need neither
                  // the path nor another rights check, and do not see changes made to the file
                  // meanwhile.
                  rinfo_open_file o;
                  o.stamp = q.time;
                  char line[1024];
                  while (std::fgets(line, sizeof line, f) != nullptr) {
                      std::string l(line);
                      if (!l.empty() && l.back() == '\n') l.pop_back();
                      const std::size_t sp = l.find(' ');
                      // Splits at the first space, as for the properties: "k v w" gives the key
                      // "k" and the value "v w".
                      o.keys.push_back(l.substr(0, sp));
                      o.values.push_back(sp == std::string::npos ? "" : l.substr(sp + 1));
                  }
                  std::fclose(f);
                  const std::int32_t id = next_rinfo++;
                  rinfo_files[id] = std::move(o);
                  // The handle returns the requested time along with the number, but get and close
                  // look only at the number.
                  r.handle = some(adm_rinfo_remote_h_t{id, q.time});
              });
        return;
    case ADM_PROC_RINFO_GET: {
        std::vector<adm_rinfo_record_t> recs;
        serve(xprt, xdr_adm_rinfo_get_V1_over, xdr_adm_rinfo_get_V1_back,
              [&](adm_rinfo_get_req_t& q, adm_rinfo_get_reply_t& r) {
                  auto it = rinfo_files.find(q.handle.index);
                  if (it == rinfo_files.end()) {
                      r.status = TBS_ST_NOT_FOUND;
                      return;
                  }
                  rinfo_open_file& o = it->second;
                  // Continues where the last call stopped. With 5 pairs, position 3 and a count of
                  // 4, it returns 2 records and leaves position at 5. Clamping at 0 keeps a
                  // negative count from turning into a huge unsigned one.
                  while (o.position < o.keys.size() && recs.size() < static_cast<std::size_t>(std::max(q.count, 0))) {
                      // Points into the strings kept in rinfo_files, so the records remain valid
                      // until that file is closed.
                      recs.push_back(adm_rinfo_record_t{o.keys[o.position].data(),
                                                        o.values[o.position].data()});
                      ++o.position;
                  }
                  r.records.n = some(static_cast<std::int32_t>(recs.size()));
                  // Unlike the log entries, this list is present even when it is empty.
                  r.records.present = TRUE;
                  r.records.count = static_cast<std::uint32_t>(recs.size());
                  r.records.items = recs.data();
              });
        return;
    }
    case ADM_PROC_RINFO_CLOSE:
        serve(xprt, xdr_adm_rinfo_close_V1_over, xdr_adm_rinfo_close_V1_back,
              [](adm_rinfo_close_req_t& q, adm_status_reply_t& r) {
                  r.status = rinfo_files.erase(q.handle.index) == 1 ? TBS_STATUS_OK : TBS_ST_NOT_FOUND;
              });
        return;
    // Both procedures use one message layout and differ only in the key, which is chosen from
    // proc.
    case ADM_PROC_PROP_GET_REGION_NAMES:
    case ADM_PROC_PROP_GET_REGISTRY_HOSTNAMES:
        serve(xprt, xdr_adm_prop_get_region_names_if_V1_over, xdr_adm_prop_get_region_names_if_V1_back,
              [&](adm_prop_get_two_req_t& q, adm_prop_get_two_reply_t& r) {
                  const std::string key =
                      proc == ADM_PROC_PROP_GET_REGION_NAMES ? "region_names" : "registry_hostnames";
                  auto p = read_properties();
                  // counted copies the text into keep1 or keep2, because p is gone before the
                  // reply is sent. For a text of 6 characters and a size of 4 it returns the first
                  // 4 with bound 4. With long on it adds 4 + 8 = 12 characters, giving 18 with
                  // bound 18. A missing key reads as an empty text.
                  counted(p[key + ".1"], q.size1, &keep1, &r.bound1, &r.length1, &r.text1);
                  counted(p[key + ".2"], q.size2, &keep2, &r.bound2, &r.length2, &r.text2);
              });
        return;
    case ADM_PROC_PROP_SET_REGION_NAMES:
    case ADM_PROC_PROP_SET_REGISTRY_HOSTNAMES:
        serve(xprt, xdr_adm_prop_set_region_names_if_V1_over, xdr_adm_prop_set_region_names_if_V1_back,
              [&](adm_prop_set_two_req_t& q, adm_status_reply_t& r) {
                  if (!who.root()) {
                      r.status = TBS_ST_EACCES;
                      return;
                  }
                  const std::string key = proc == ADM_PROC_PROP_SET_REGION_NAMES
                                              ? "region_names"
                                              : "registry_hostnames";
                  // Starts from the current properties, so replacing these two leaves all others
                  // in place.
                  auto p = read_properties();
                  p[key + ".1"] = std::string(q.text1.text != nullptr ? q.text1.text : "", q.text1.count);
                  p[key + ".2"] = std::string(q.text2.text != nullptr ? q.text2.text : "", q.text2.count);
                  write_properties(p);
              });
        return;
    case ADM_PROC_PROP_GET_EXECUTABLES_DIRECTORY:
    case ADM_PROC_PROP_GET_AUTOMOUNT_PREFIX:
    case ADM_PROC_PROP_GET_ALTERNATE_HOSTNAMES:
    case ADM_PROC_PROP_GET_PRODUCT_VERSIONS:
    case ADM_PROC_PROP_GET_PRODUCT_COMPONENTS:
        serve(xprt, xdr_adm_prop_get_executables_directory_if_V1_over,
              xdr_adm_prop_get_executables_directory_if_V1_back,
              [&](adm_prop_get_one_req_t& q, adm_prop_get_one_reply_t& r) {
                  auto p = read_properties();
                  counted(p[one_property(proc)], q.size, &keep1, &r.bound, &r.length, &r.text);
              });
        return;
    case ADM_PROC_PROP_CHECK_ADMIN_ACCESS:
        serve(xprt, xdr_adm_prop_check_admin_access_if_V1_over,
              xdr_adm_prop_check_admin_access_if_V1_back,
              [&](adm_u_long_req_t&, adm_status_reply_t& r) {
                  // Makes no change: the status alone tells the client whether the root-only
                  // setters would accept it.
                  r.status = who.root() ? TBS_STATUS_OK : TBS_ST_EACCES;
              });
        return;
    case ADM_PROC_STG_VIEW_CREATE:
        serve(xprt, xdr_adm_stg_view_create_if_V1_over, xdr_adm_stg_view_create_if_V1_back,
              [&](adm_stg_view_create_req_t& q, adm_stg_view_create_reply_t& r) {
                  view_create(who, q, r, &keep1);
              });
        return;
    case ADM_PROC_STG_VIEW_DELETE:
        serve(xprt, xdr_adm_stg_view_delete_if_V1_over, xdr_adm_stg_view_delete_if_V1_back,
              [&](adm_stg_view_delete_req_t& q, adm_status_reply_t& r) { view_delete(who, q, r); });
        return;
    case ADM_PROC_PROP_GET_TESK_SETTINGS:
        serve(xprt, xdr_adm_prop_get_tesk_settings_if_V1_over,
              xdr_adm_prop_get_tesk_settings_if_V1_back,
              [](adm_head_req_t&, adm_prop_get_tesk_settings_reply_t& r) {
                  std::ifstream f(folder_file("tesk"));
                  std::uint32_t word = 0;
                  adm_prop_tesk_settings_t s{};
                  // A missing file, or one that does not start with a number, counts as no
                  // settings.
                  if (!(f >> word)) {
                      r.status = TBS_ST_NOT_FOUND;
                      return;
                  }
                  // A file with fewer numbers leaves the remaining words at zero.
                  for (std::uint32_t& w : s.words) f >> w;
                  r.word = some(word);
                  r.settings = some(s);
              });
        return;
    case ADM_PROC_PROP_SET_TESK_SETTINGS:
        serve(xprt, xdr_adm_prop_set_tesk_settings_if_V1_over,
              xdr_adm_prop_set_tesk_settings_if_V1_back,
              [&](adm_prop_set_tesk_settings_req_t& q, adm_status_reply_t& r) {
                  if (!who.root()) {
                      r.status = TBS_ST_EACCES;
                      return;
                  }
                  // Replaces the whole file. The getter reads numbers across any white space, so
                  // the line breaks serve only human readers.
                  std::ofstream f(folder_file("tesk"), std::ios::trunc);
                  f << q.word << "\n";
                  for (std::uint32_t w : q.settings.value.words) f << w << " ";
                  f << "\n";
              });
        return;
    case ADM_PROC_STG_HOSTNAME_CREATE:
        serve(xprt, xdr_adm_stg_hostname_create_if_V1_over, xdr_adm_stg_hostname_create_if_V1_back,
              [&](adm_two_strings_req_t& q, adm_status_reply_t& r) {
                  const std::string path = str(q.text1);
                  // The caller must own the directory that receives the file; being able to write
                  // in it is not enough.
                  if (!owns(who, path)) {
                      r.status = TBS_ST_EACCES;
                      return;
                  }
                  const std::string file = path + "/.hostname";
                  // Replaces the contents of an existing file. If the name is a link, the open
                  // fails and the link's target is left alone.
                  const int fd = ::open(file.c_str(),
                                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
                  const std::string text = str(q.text2) + "\n";
                  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                      r.status = tbs_errno2status(errno);
                  if (fd >= 0) ::close(fd);
              });
        return;
    default: break;
    }
    // Gives an unknown procedure the same answer as one switched off with missing.
    ks_svcerr_noproc(xprt);
}

// Hands the readable sockets from the event loop to the RPC library, which calls dispatch for each
// complete request it finds on them.
void serve_set(rt_fd_set* ready, void*) {
    ks_svc_getreqset(reinterpret_cast<ks_fd_set*>(ready));
}

// Tells this host's rpcbind where the program listens, for clients that
// open it by host name; no rpcbind is no failure.
void register_with_rpcbind(const brenx_socket_desc& desc) {
    // The registration below builds an IPv4 address, so sockets of other families are left out.
    if (desc.addr.sa.sa_family != AF_INET) return;
    struct netconfig* nconf = __ks_rpc_getconfip("tcp");
    if (nconf == nullptr) return;
    struct sockaddr_in a = desc.addr.in4;
    // Keeps the socket's port and replaces only the address with the loopback one.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct netbuf nb {};
    nb.buf = &a;
    nb.len = nb.maxlen = sizeof a;
    // rpcbind does not replace an existing entry, so one left by an earlier run has to go first.
    ks_rpcb_unset(ADMIN_PROG, ADMIN_VERS, nconf);
    if (!ks_rpcb_set(ADMIN_PROG, ADMIN_VERS, nconf, &nb))
        std::fprintf(stderr, "admin_server: not registered with rpcbind\n");
    freenetconfigent(nconf);
}

}  // namespace

// Each stage that fails has its own exit status: 1 for the command line, 3 for making sockets, 4
// for the RPC service, 5 for reaching the broker, 6 for registering with it and 7 for the event
// loop.
int main(int argc, char** argv) {
    brenx_common_server_init(argc, argv, nullptr);
    brenx_socket_desc descs[4];
    int count = 0;
    const tbs_status_t st = brenx_server_get_sockets(&argc, argv, descs, 4, &count);
    // TBS_ST_NOT_FOUND is no error here: it means that no sockets were handed over, and the server
    // makes its own below. Exactly one argument, the folder, must remain.
    if ((st != TBS_STATUS_OK && st != TBS_ST_NOT_FOUND) || argc != 2 || argv[1][0] == '-') {
        std::fputs(usage, stderr);
        return 1;
    }
    folder = argv[1];
    read_options();
    if (st == TBS_ST_NOT_FOUND &&
        brenx_alloc_sockets(BRENX_PROTOCOL_TCP, 0, ADMIN_PROG, descs, &count) != TBS_STATUS_OK)
        return 3;
    // Lists the sockets that have a working service, at most two. Only these are announced, so
    // clients are not sent to a socket nobody serves.
    brenx_socket_desc mine[2];
    int n = 0;
    for (int i = 0; i < count && n < 2; ++i) {
        if (descs[i].protocol != BRENX_PROTOCOL_TCP) continue;
        ks_svcxprt* x = ks_svctcp_create(descs[i].fd, 0, 0);
        if (x == nullptr || ks_svc_register(x, ADMIN_PROG, ADMIN_VERS, dispatch, 0) != 1) return 4;
        mine[n++] = descs[i];
    }
    // Handed-over sockets that are all of another protocol leave nothing to serve.
    if (n == 0) return 4;
    // rpcbind first: once the broker has the registration, a client that
    // found the server through it may open it by host name at once.
    if (!opts.no_rpcbind)
        for (int i = 0; i < n; ++i) register_with_rpcbind(mine[i]);
    brenx_handle* broker = nullptr;
    if (brenx_get_handle(std::getenv("BRENX_STANDIN_BROKER"), &broker) != TBS_STATUS_OK) return 5;
    const brenx_rpc_trait_t trait{ADMIN_PROG, ADMIN_VERS, BRENX_PROTOCOL_TCP};
    const tbs_uuid_t null_uuid{};
    if (brenx_register_server(broker, &trait, &null_uuid, "", mine, n) != TBS_STATUS_OK) return 6;
    // The handle is needed only for the registration, so it is released before the loop starts.
    brenx_free_handle(broker);
    rt_init();
    // Passes the RPC library's own descriptor set, which holds the sockets created above, so this
    // must come after them.
    if (rt_handle_fd_set(RT_FD_READ, serve_set, reinterpret_cast<rt_fd_set*>(&ks_svc_fdset),
                         nullptr) != 1)
        return 7;
    rt_run();
    return 0;
}

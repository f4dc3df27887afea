// What the parts of the stand-in broker share: its folder, its switches,
// the request helpers and the entry points of the registry and host parts.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "ks/rpc_msg.h"
#include "ks/rpc_svc.h"
#include "tbs/types.h"

namespace standin {

// The switches of the folder's "options" file (one per line):
//   version 5            act as a version-5 broker
//   contact_status <n>   answer every contact call with status n (a host
//                        that is no registry server: 1029)
//   registry_status <n>  answer the registry's procedures with status n
//   lack <proc>          answer the procedure as a broker without it
//   reject_adds <n>      answer the next n additions with 1026
//   overfill             send one lookup record more than asked for
//   page_entries <n>     list at most n servers a page
//   stuck_list           list the first server on every page, never complete
//   no_call_log          keep no "calls" file
struct switches {
    int version = 6;
    int contact_status = 0;
    int registry_status = 0;
    std::set<std::uint32_t> lacking;
    int reject_adds = 0;
    bool overfill = false;
    int page_entries = 0;
    bool stuck_list = false;
    bool call_log = true;
};

extern std::string folder;
extern switches opts;
// The broker's first listening address, as text.
extern std::string listen_address;

std::string folder_file(const std::string& name);
// The whole file ("" when missing) and a replacement of it.
std::string read_text(const std::string& path);
bool write_text(const std::string& path, const std::string& text);
void log(const char* fmt, const char* a = "", long b = 0);

template <class Req>
bool get_args(ks_svcxprt* xprt, xdrproc_t x, Req* req) {
    std::memset(static_cast<void*>(req), 0, sizeof *req);
    if (KS_SVC_GETARGS(xprt, x, req)) return true;
    ks_svcerr_decode(xprt);
    return false;
}

template <class Req>
void free_args(ks_svcxprt* xprt, xdrproc_t x, Req* req) {
    KS_SVC_FREEARGS(xprt, x, req);
}

void reply_status(ks_svcxprt* xprt, tbs_status_t status);

// Loads the registry from the folder (and writes back what it made up).
void registry_load();
// Serves the procedure when it is one of the registry's; false otherwise.
bool registry_dispatch(std::uint32_t proc, ks_svcxprt* xprt);

// Serves host information, the client list, local paths, the remote-build
// hello and scheduling reports; false for another procedure.
bool hosts_dispatch(std::uint32_t proc, ks_svcxprt* xprt);

}  // namespace standin

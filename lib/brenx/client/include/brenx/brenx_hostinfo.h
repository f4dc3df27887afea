// Host information and client lists of location brokers.
//
// A broker describes its host (clnt_hostinfo_t: host name, product name and
// version, system name and version, machine, registry host and region, a
// reserved string, options such as "-no_servers") and keeps a client list,
// one entry per host that has used it.  This host's own description is
// built locally, without a broker call; another host's is fetched once per
// cached broker handle (only a successful answer is kept).
//
// Client list file: a text file, one line per record:
//     -dbversion=1.0;
//     -address=<numeric address>;-hostname=<h>;-product=<p>;...<options>
// after the address the pairs "-hostname", "-product", "-version",
// "-osname", "-osversion", "-machine", "-registry_host", "-region" and
// "-registry" (the registry time stamp as a date-time token) for what the
// entry has, then the options string as it stands.  An IPv4-mapped address
// is written as the plain IPv4 address.
#pragma once

#include <cstdint>
#include <cstdio>

#include "brenx/brenx_handle.h"
#include "brenx/brenx_proto.h"
#include "tbs/types.h"

inline constexpr int BRENX_HOSTINFO_TIMEOUT = 4;
inline constexpr int BRENX_HETERO_TIMEOUT = 40;
inline constexpr const char* BRENX_OPT_NO_SERVERS = "-no_servers";
inline constexpr int BRENX_CLNT_LIST_SLOTS = 2;  // brokers this process registers with

struct brenx_hostinfo_opts {
    int no_servers;    // 1 when the options hold "-no_servers"
    char* other_opts;  // the other words joined by single blanks (heap), null when none
};

// The host's information into info (its strings heap copies, freed with
// brenx_hostinfo_free): 0; the handle's status; 1004 when the call timed
// out, 1007 when the broker lacks the procedure, 1001 for other failed
// calls (nothing printed); the broker's status.
tbs_status_t brenx_hostinfo_timeout(const char* host, int timeout, clnt_hostinfo_t* info);
tbs_status_t brenx_hostinfo(const char* host, clnt_hostinfo_t* info);
// Frees the ten strings and nulls their pointers (not the record).
void brenx_hostinfo_free(clnt_hostinfo_t* info);
tbs_status_t brenx_hostinfo_parse_opts(const clnt_hostinfo_t* info, brenx_hostinfo_opts* opts);
void brenx_hostinfo_free_opts(brenx_hostinfo_opts* opts);

// 0 when the host's broker answers a host-information request, else 1001;
// the last host asked (its whole name) keeps its answer for the process.
tbs_status_t brenx_exist_check(const char* host);
// *flag 1 when exactly one of this host and the other runs a Windows system.
tbs_status_t brenx_is_hetero_server(const char* host, int* flag);

// Registers this host in the client list of the handle's broker (at most
// two brokers per process, each once); failures are printed, not returned.
void brenx_clnt_list_register(brenx_handle* handle);
// One chunk of the broker's client list; the entries belong to the caller
// until brenx_clnt_list_get_free.
tbs_status_t brenx_clnt_list_get(brenx_handle* handle, int selector, std::uint32_t max_entries,
                                 int* cursor, int* done, std::uint32_t* count,
                                 clnt_entry_t** entries);
void brenx_clnt_list_get_free(brenx_handle* handle, std::uint32_t count, clnt_entry_t** entries);
// One entry of the broker's client list; its strings stay owned by the
// reply until brenx_clnt_list_lookup_free.  1007 when the broker lacks the
// procedure, 1004 for another failed call (nothing printed).
tbs_status_t brenx_clnt_list_lookup(brenx_handle* handle, const char* host, clnt_entry_t* entry);
void brenx_clnt_list_lookup_free(brenx_handle* handle, clnt_entry_t* entry);

// This host's own record: its strings are the host's and the product's
// static texts, except the registry host, a heap copy the caller frees
// (stg_free).  1001 when the platform cannot be told.
tbs_status_t clnt_list_get_local_hostinfo(clnt_hostinfo_t* info);

// 1072 for a null path or entries or none; else the errno status of the
// step that failed (open, force, close), 0 when written.
tbs_status_t clnt_list_write_file(const char* path, int count, const clnt_entry_t* entries);
void clnt_list_write_header(std::FILE* f);
void clnt_list_write_entry(std::FILE* f, const clnt_entry_t* entry);

// Test support: forget the registrations and the existence test.
void brenx_hostinfo_reset_for_test();

// A recording fake of the repository library's entries, the wire words of
// hand-typed vectors, and in-memory requests through the dispatcher.
//
// Every fake entry appends one line to calls(): its name and its inputs
// ("qib_branch_get_ver(h0,7,3)"; handles as h<n> for the fake handle n,
// "null", or "h?"), and fills its out-values with values that name the call
// (a dbid out is the first dbid in plus 1000, a boolean 1, an oid the fake
// oid...).  Each answers status() (0 unless a test sets it).  Scans give
// batches of the fake scan (see scan_items); the caller each entry saw is
// kept in last_caller().
#pragma once

#include <rpc/xdr.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qib/caller.h"
#include "qib/entries.h"
#include "qib/qibrpc.h"

namespace qibrpc_fake {

// Fake handles 0 to 7 (distinct addresses, never dereferenced).
qibinfo* handle(int n);
// The name of a handle as the call lines show it.
std::string handle_name(const qibinfo* h);

// Installs the fake entries (and clears the record); resets the answers.
void install();
std::vector<std::string>& calls();
void clear();
std::string joined();  // the calls joined by " "

// What every entry answers.
void set_status(tbs_status_t st);
// The levels procedure 58's open check reads (enforcement, feature level,
// minimum client feature level), and what registration answers.
void set_levels(std::int32_t acl, std::int32_t feature, std::int32_t min_client);
void set_register(tbs_status_t st, int handle_number);
// The dispatcher's open check before a stub: it admits every caller (the
// fake handles have no qib behind them) unless refusing is set, or
// answers the status given; the handles it was asked for, in order.
void set_open_check(bool refuse, tbs_status_t st = 0);
const std::vector<std::string>& open_checks();

// Scans: each new scan gives items 1..total in batches of at most the
// room, then ends with an empty batch (the protocol of the library's
// scans); the record counts how many scans are open.
void set_scan_total(std::int32_t total);
int open_scans();
// An entry that stores one more item than it was given room for.
void set_overfill(bool on);

// The caller the last entry saw.
struct seen_caller {
    int in_request;
    int privileged;
    int local;
    std::int32_t kernel_uid;
    int nobody;
    std::int32_t uid;  // of the whole credentials
    std::string qibh;
    std::int32_t group;
};
const seen_caller& last_caller();

// The fake oid: 0x01..0x10.
tbs_oid_t oid();

// ---- Wire words -----------------------------------------------------------------

using words = std::vector<std::uint32_t>;
std::string bytes_of(const words& w);
words words_of(const std::string& bytes);
// A string8 as words: the length, then the bytes padded with zeros.
words str8(const std::string& s);
words cat(std::initializer_list<words> parts);
std::string hex(const std::string& bytes);

// One request through qibrpc_2_serve: the reply's bytes, or "" with the
// outcome in *outcome.
std::string serve(std::uint32_t procedure, const words& args, qibrpc_outcome* outcome = nullptr);

}  // namespace qibrpc_fake

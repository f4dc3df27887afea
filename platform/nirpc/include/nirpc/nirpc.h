// The duplicate-request cache of a server: a retransmitted request (the
// same caller, credentials, procedure, stamp and sequence number) is
// answered with the reply the first copy got, not served again, and a copy
// that arrives while the first is still being served is not answered.
//
// Entries are keyed by the caller's transport and address, the request's credentials
// (flavour and body), the procedure, the stamp and the sequence number; a
// reply is kept in its encoded form.  At most NIRPC_MAX_ENTRIES entries are
// kept, the least recently used going first, and none older than
// NIRPC_MAX_AGE seconds; a reply over NIRPC_MAX_REPLY bytes is not kept
// (its request is served again when it comes again).  One thread at a time.
#pragma once

#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>

#include "ks/rpc_svc.h"

inline constexpr std::size_t NIRPC_MAX_ENTRIES = 512;
inline constexpr int NIRPC_MAX_AGE = 300;
inline constexpr std::size_t NIRPC_MAX_REPLY = 65536;

// Answers of nirpc_fetch.
inline constexpr int NIRPC_NEW = 0;        // serve it (now marked as being served)
inline constexpr int NIRPC_FAILED = 1;     // the cache cannot tell
inline constexpr int NIRPC_ANSWERED = 2;   // the saved reply is decoded into result
inline constexpr int NIRPC_IN_PROGRESS = 3;

// Looks the request up; with NIRPC_ANSWERED the saved reply is decoded into
// the zeroed result with xreply (the caller releases it with the same
// routine's free direction).
int nirpc_fetch(const ks_svc_req* rq, std::int32_t stamp, std::uint32_t seq, xdrproc_t xreply,
                void* result);
// Keeps the reply (encoded with xreply) of a request being served.
void nirpc_save(const ks_svc_req* rq, std::int32_t stamp, std::uint32_t seq, xdrproc_t xreply,
                void* result);
// Marks the request answered.
void nirpc_set_finish(const ks_svc_req* rq, std::int32_t stamp, std::uint32_t seq);

// The entries kept now; and the clock (seconds) for tests (null: the
// system's).
std::size_t nirpc_entries();
void nirpc_set_clock_for_test(std::int64_t (*clock)());
void nirpc_clear();

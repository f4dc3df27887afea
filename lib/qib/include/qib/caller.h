// The caller of the request being served, as the repository layer's checks
// see it.
//
// A server runs as the storage owner, so a check that asked about the
// process would let every client pass.  Inside a request the dispatcher
// fills this record from what the RPC runtime verified (the whole
// credentials cracked from the request, root of this host by the kernel's
// word, the connection on this host, the peer's uid as the kernel gives it)
// and clears it after the reply; outside a request the caller is the process
// itself.  Every permission, privilege and locality decision of the layer
// reads qib_caller_current(), never the process's identity directly.
//
// Main thread only, like the rest of the repository layer.
#pragma once

#include <cstdint>

#include "ks/credutl_cred.h"

struct qibinfo;

struct qib_caller_t {
    credutl_whole_credentials_t whole;  // owned by the record
    int privileged;           // 1: root of this host, by the kernel's word
    int local;                // 1: the caller's connection is on this host
    std::int32_t kernel_uid;  // the peer's uid as the kernel gives it; -1 unknown or remote
    int in_request;           // 1: a request's caller; 0: the process itself
    int nobody;               // 1: AUTH_NONE or credentials that could not be cracked
    qibinfo* qibh;            // the handle the request names (null if none)
    std::int32_t group_code;  // the request's operation-group code
};

// The request's caller inside a request; outside one, the process itself
// (its own whole credentials, privileged when its effective uid is 0, local,
// its effective uid).  Never null.
const qib_caller_t* qib_caller_current();

// Whether a request's caller is set (the dispatcher's state).
bool qib_caller_in_request();

// The dispatcher's door: takes over caller->whole (the record's group array
// passes to the layer, which frees it at qib_caller_clear); in_request is
// set to 1.  A second set without a clear frees the first record.
void qib_caller_set(qib_caller_t* caller);

// After the reply: the record is freed and the process is the caller again.
void qib_caller_clear();

// The handle and operation-group code of the request's caller (nothing
// outside a request).
void qib_caller_set_handle(qibinfo* qibh, std::int32_t group_code);

// Fills *caller for the process itself (whole credentials by
// credutl_get_whole_credentials; nobody on failure).  The caller frees
// caller->whole with credutl_free_whole_credentials.
void qib_caller_of_process(qib_caller_t* caller);

// Scoped form for tests and for code that serves one request.
class qib_caller_scope {
public:
    explicit qib_caller_scope(qib_caller_t* caller) { qib_caller_set(caller); }
    ~qib_caller_scope() { qib_caller_clear(); }
    qib_caller_scope(const qib_caller_scope&) = delete;
    qib_caller_scope& operator=(const qib_caller_scope&) = delete;
};

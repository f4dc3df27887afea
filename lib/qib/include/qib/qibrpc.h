// The repository RPC program's server side: the dispatcher, its handle and
// cursor tables, the per-connection state, and what the program serving it
// plugs in.
//
// A server registers qibrpc_2 (through its connection wrapper) for program
// 390518 version 2 on each connection and gives the dispatcher:
//   - the repository library's entries (qibrpc_set_entries, qib/entries.h);
//   - the replica it serves and the storage owner's uid
//     (qibrpc_set_served_replica, qibrpc_set_storage_owner);
//   - its hooks (qibrpc_set_hooks): the statistics of each call and the
//     request to stop the event loop;
//   - word of closed connections (qibrpc_connection_closed, or
//     qibrpc_sweep_connections after the RPC runtime has served), so that
//     their scans are closed and their contact type forgotten.
//
// Per request the dispatcher decodes the arguments, fills the caller record
// (qib/caller.h) from what the RPC runtime verified, runs the procedure's
// stub (one library entry, its result buffers from the request's result
// arena, the caller's operation group applied around it), sends the reply,
// runs the after-reply hook and releases the arguments and the arena.  The
// caller record, the caller's handle and its group code are cleared after
// every request, so nothing of one request reaches the next.
//
// Handles: the handle table holds every handle sent to a client; an index,
// once given out, names that handle for the life of the process.
// Procedure 20 closes the handle's database and resources as 75 does and
// keeps the handle; qibrpc_close_known_qibhs destroys each handle once at
// shut-down.  Procedure 58 opens only the replica the server serves.
//
// Cursors: a slot of the cursor table belongs to the connection and the
// handle that started its scan; an index sent on another connection or with
// another handle fails to decode.  A connection holds at most
// QIB_OPEN_SCANS_MAX scans.
//
// Main thread only (the cursor table is also guarded by its own mutex).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ks/rpc_svc.h"
#include "qib/caller.h"
#include "qib/entries.h"
#include "qib/qibrpc_xdr.h"
#include "tbs/uuid.h"

// ---- Dispatch ------------------------------------------------------------------

// Serves one request of program 390518 version 2.
void qibrpc_2(ks_svc_req* request, ks_svcxprt* xprt);
// The same, answering numbers outside the served set as unavailable first.
void qibrpc_2_dispatch(ks_svc_req* request, ks_svcxprt* xprt);
// Queries of the RPC toolkit: kind 1 asks whether the request's procedure
// is served (1 or 0); kind 2 appends "QIBRPC" to list at *count, counts one
// more and answers 1; other kinds answer -1.
int qibrpc_2_info(const ks_svc_req* request, int ignored, int kind, int* count, const char** list);
// For version 2, qibrpc_2_info of kind 2 and 1; other versions 0.
int server_versions(const ks_svc_req* request, int ignored, int version, int* count,
                    const char** list);
int qibrpc_versions(const ks_svc_req* request, int ignored, int version, int* count,
                    const char** list);

// Whether the procedure number is one the program serves (0 included).
bool qibrpc_is_served(std::uint32_t procedure);

// One request without a transport: the argument record is decoded from
// args, the stub run and the result encoded into result, the after-reply
// hook run and everything released, as qibrpc_2 does.  The caller is the
// one already set (qib_caller_set), else the process itself; the
// connection is the null one.  For benchmarks, fuzzing and tests.
enum qibrpc_outcome {
    QIBRPC_REPLIED = 0,      // result holds the reply
    QIBRPC_NOPROC = 1,       // not a served procedure
    QIBRPC_UNDECODABLE = 2,  // the arguments did not decode; no stub ran
    QIBRPC_UNSENDABLE = 3,   // the result could not be encoded
};
qibrpc_outcome qibrpc_2_serve(std::uint32_t procedure, XDR* args, XDR* result);

// The transport and request being served (null outside a request).
extern ks_svcxprt* rpc_tp;
extern ks_svc_req* rpc_rqstp;
// The handle and group code decoded from the request being served (null
// and 0 when it carries no handle, and outside a request).
extern qibinfo* qibrpc_caller_qibh;
extern qib_op_group_t qibrpc_caller_group;

// ---- What the serving program plugs in -------------------------------------------

void qibrpc_set_entries(const qib_entries_t* entries);
const qib_entries_t* qibrpc_entries();

struct qibrpc_hooks_t {
    // Start and end of a stub's call, with the texts "<name>() [IN]" and
    // "<name>() [OUT]".
    void (*call_log1)(int procedure, const char* text, const void* args, const void* result);
    void (*call_log2)(int procedure, const char* text, const void* args, const void* result);
    // Asks the event loop to stop after the current request (default:
    // rt_shutdown).
    void (*server_exit)(int status);
};
// Null members keep the default (none for the logs).
void qibrpc_set_hooks(const qibrpc_hooks_t* hooks);

// The open check the dispatcher asks before any stub of a request that
// names a handle (null: acc_check_open_qib); a refusal or a failed decision
// answers 1063 and the stub does not run.
using qibrpc_open_check_fn = tbs_status_t (*)(qibinfo* qibh, int quiet, int* allowed);
void qibrpc_set_open_check(qibrpc_open_check_fn check);

// The replica procedure 58 opens: its uuid and its storage path as the
// server was started on it.  Until it is set, every 58 is refused.
void qibrpc_set_served_replica(const tbs_uuid_t* replica, const char* storage_path);
// The uid that owns the storage (default: the process's effective uid).
void qibrpc_set_storage_owner(std::int32_t uid);

// ---- Tables ------------------------------------------------------------------------

// The handle's index, entering it in the table when new; false when the
// table could not grow (it stays as it was).
bool qibrpc_qibh_index(qibinfo* qibh, std::uint32_t* index);
// The handle an index names (null past the table or after shut-down).
qibinfo* qibrpc_qibh_at(std::uint32_t index);
std::uint32_t qibrpc_n_known_qibhs();
// At shut-down: closes every scan still open (they would keep their
// databases open), then destroys every handle of the table once, the last
// first (qib_ob_destroy_handle on its cell); later indexes name no handle.
void qibrpc_close_known_qibhs();

// Scans open in the cursor table (all connections).
std::uint32_t qibrpc_open_cursors();

// ---- Connections -----------------------------------------------------------------------

// The contact type the connection declared with procedure 1 (0 before).
std::uint32_t qibrpc_connection_contact_type(const void* connection);
// The connection went away: its scans are closed (qib_ob_cursor_close on
// each) and its contact type forgotten.  Call it before the connection's
// transport could be made anew.
void qibrpc_connection_closed(const void* connection);
// The same for every known connection whose transport the RPC runtime has
// destroyed since; for servers whose runtime accepts connections itself.
void qibrpc_sweep_connections();

// ---- The server's own procedures (also reached by the stubs) ------------------------------

tbs_status_t qibrpc_contact_call(std::uint32_t type, std::uint32_t* answer);
// The body of procedure 76 once the caller is admitted: asks the event
// loop to stop after this request; 0.
std::int32_t qibrpc_exit();

// The current caller record: one per process, main thread only.

#include "qib/caller.h"

#include <unistd.h>

#include <cstring>

namespace {

// Answers who is calling: the record of the request in progress if there is one, otherwise a
// record of the process itself, built on first use and then kept. A request's record is installed
// with qib_caller_set, given its handle afterwards, and released by qib_caller_clear.
qib_caller_t g_request{};
bool g_in_request = false;

qib_caller_t g_process{};
bool g_process_made = false;

void release(qib_caller_t* caller) {
    credutl_free_whole_credentials(&caller->whole);
    std::memset(caller, 0, sizeof *caller);
}

}  // namespace

void qib_caller_of_process(qib_caller_t* caller) {
    std::memset(caller, 0, sizeof *caller);
    if (credutl_get_whole_credentials(&caller->whole) != 0) {
        // A failed lookup may leave the record partly filled, so it is zeroed; the fields below
        // are still set.
        std::memset(&caller->whole, 0, sizeof caller->whole);
        caller->nobody = 1;
    }
    caller->privileged = geteuid() == 0 ? 1 : 0;
    caller->local = 1;
    caller->kernel_uid = static_cast<std::int32_t>(geteuid());
    caller->in_request = 0;
    caller->group_code = 0;
}

const qib_caller_t* qib_caller_current() {
    if (g_in_request) {
        return &g_request;
    }
    if (!g_process_made) {
        qib_caller_of_process(&g_process);
        g_process_made = true;
    }
    return &g_process;
}

bool qib_caller_in_request() { return g_in_request; }

void qib_caller_set(qib_caller_t* caller) {
    if (g_in_request) {
        // Frees the earlier request's groups before the copy overwrites their only pointer.
        release(&g_request);
    }
    g_request = *caller;
    g_request.in_request = 1;
    // The group array now belongs to the layer's record.
    caller->whole.groups = nullptr;
    caller->whole.count = 0;
    g_in_request = true;
}

void qib_caller_clear() {
    if (g_in_request) {
        release(&g_request);
        g_in_request = false;
    }
}

void qib_caller_set_handle(qibinfo* qibh, std::int32_t group_code) {
    // Outside a request nothing is stored, so the process record never gets a handle.
    if (!g_in_request) return;
    g_request.qibh = qibh;
    g_request.group_code = group_code;
}

// The retrying error routine of the administration wrappers.
#include "adm/err_routine.h"

#include <cstring>

#include "tbs/status.h"

namespace {

// Retries spent by the call in progress on this thread.
thread_local int retries = 0;

}  // namespace

bool err_routine_is_reading(u_long proc) {
    switch (proc) {
    case 5:                                          // the list of logs
    case 0x1e: case 0x20:                            // region names, registry hosts
    case 0x22: case 0x25: case 0x26: case 0x27: case 0x28:  // one-text properties
    case 0x2b:                                       // the access check
    case 0x2f:                                       // tesk settings
        return true;
    default:
        // Opening, reading on and positioning a log session move the
        // server's cursor; the setters change the host.
        return false;
    }
}

void err_routine_begin() {
    retries = 0;
}

int err_routine(CLIENT*, u_long proc, enum clnt_stat stat, void* result, int size) {
    if (stat == RPC_TIMEDOUT && err_routine_is_reading(proc) && retries == 0) {
        ++retries;
        return 0;
    }
    const tbs_status_t st = stat == RPC_PROCUNAVAIL ? TBS_ST_INCOMPATIBLE : TBS_ST_TIMEOUT;
    if (result != nullptr && size >= static_cast<int>(sizeof st)) std::memcpy(result, &st, sizeof st);
    return -1;
}

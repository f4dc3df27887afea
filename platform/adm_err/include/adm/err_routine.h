// The error routine of the administration wrappers that may send a call
// again (routine E).
//
// A reading procedure (one that changes nothing on the server) whose call
// timed out is sent once more; every other failure, and a second time-out,
// stops: 1007 for a missing procedure, else 1004, stored in the result.
// A wrapper calls err_routine_begin before its first send, so that the one
// retry belongs to that call alone.
#pragma once

#include <rpc/rpc.h>

// -1: stop with the status stored in result (size bytes, at least 4);
// 0: send the call again.
int err_routine(CLIENT* clnt, u_long proc, enum clnt_stat stat, void* result, int size);
void err_routine_begin();
// Whether the procedure changes nothing on the server.
bool err_routine_is_reading(u_long proc);

// The defaults of services this library calls by name before they exist
// here: each logs an internal error naming the call and answers 1001, so a
// caller fails rather than goes on as if the service had answered.
#pragma once

#include "tbs/types.h"

// Logs "Operation "<call>" failed: not available." as an internal error of
// the subsystem and returns 1001.
tbs_status_t qib_unavailable(const char* subsys, const char* call, const char* file, int line);

// The uuid generator: a new time-based uuid (RFC 4122 version 1: the time
// of day in 100-nanosecond steps, a clock sequence and a node id), laid out
// in the big-endian byte order of tbs_uuid_t.
#pragma once

#include "tbs/types.h"
#include "tbs/uuid.h"

// 0 with a new uuid; 1001 (the uuid cleared) when none could be made.
tbs_status_t tbs_uuid_gen(tbs_uuid_t* uuid);

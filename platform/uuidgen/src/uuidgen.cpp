// Time-based uuids from the system's uuid library.
#include "uuidgen/uuidgen.h"

#include <uuid/uuid.h>

#include <cstring>

#include "tbs/status.h"

static_assert(sizeof(uuid_t) == sizeof(tbs_uuid_t));

tbs_status_t tbs_uuid_gen(tbs_uuid_t* uuid) {
    if (uuid == nullptr) return TBS_ST_ERROR;
    uuid_t raw;
    uuid_generate_time(raw);
    // The library hands the fields out most significant byte first, the
    // order tbs_uuid_t keeps.
    std::memcpy(uuid, raw, sizeof raw);
    const tbs_uuid_t null_uuid{};
    if (std::memcmp(uuid, &null_uuid, sizeof null_uuid) == 0) return TBS_ST_ERROR;
    return TBS_STATUS_OK;
}

// The identities of a storage directory as the programs that walk storage
// ask for them: the qib's oid ("qib_oid") and the replica's uuid
// ("replica_uuid").
#pragma once

#include "tbs/types.h"
#include "tbs/uuid.h"

tbs_status_t qib_ob_stg_pname_to_qib_uuid(const char* stg_pname, tbs_uuid_t* uuid);
tbs_status_t qib_ob_stg_pname_to_replica_uuid(const char* stg_pname, tbs_uuid_t* uuid);

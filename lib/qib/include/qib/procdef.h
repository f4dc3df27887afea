// Process definitions: fetched by instance uuid, by the version they are
// associated with, and freed; the name of a state a definition names by oid.
//
// The fetches and the release run in a read transaction of their own on
// lock area 1 (nested in any the caller holds); a failure prints its
// message naming the qib, maps the database result and aborts the whole
// transaction.  A definition handed out is the database's, released with
// procdef_free.
#pragma once

#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_procdef.h"

inline constexpr const char* PROCDEF_SUBSYS = "qib/procdef";

// The definition stored under the instance uuid, and (when version is not
// null) the version it is associated with (0 for none).
tbs_status_t procdef_fetch(qibinfo* qibh, const tbs_uuid_t* uuid, tbs_dbid_t* version,
                           qib_procdef_rec_t** def);
// Only the associated version; no definition is left allocated.
tbs_status_t procdef_fetch_version(qibinfo* qibh, const tbs_uuid_t* uuid, tbs_dbid_t* version);
// The definition associated with the version, and its instance uuid when
// uuid is not null.  A version without one prints "There is no process
// definition associated with the specified version" and gives 1001.
tbs_status_t procdef_fetch_for_ver(qibinfo* qibh, tbs_dbid_t version, tbs_uuid_t* uuid,
                                   qib_procdef_rec_t** def);
tbs_status_t procdef_free(qibinfo* qibh, qib_procdef_rec_t* def);
// The name of the state with the oid, into the buffer (no transaction of
// its own); 1001 after a message naming the oid or dbid and the qib.
tbs_status_t procdef_get_state_name(qibinfo* qibh, const tbs_oid_t* oid, int size, char* buf);

// Records that name identities, mapped for a host outside this host's
// credentials domain: SID ACLs, role maps and the owner and group of a
// file-status record.  Only user and group identities are mapped; the
// others pass unchanged.
//
// Remote-to-local conversions take a strictness mode: 0 strict (a failed
// identity fails the conversion), 1 drop (it is reported and left out), 2
// keep (it stays unmapped, reported only when tracing "credmap/clnt").
// Local-to-remote conversions are always strict, and refuse a mapped user
// or group whose sid is not of the host's kind (NT for a Windows host
// outside the domain, UNIX otherwise) with 1072.  An identity mapped to
// nobody has failed (1001).
//
// Statuses: 0; 1033 when identities were dropped or kept unmapped; 1072
// for a direction or mode out of range; a mapping's failure.  The ACL and
// role-map conversions make a new record, handed out (the caller's) only
// on 0 or 1033; a null record gives a null record and 0.
#pragma once

#include "tbs/acl.h"
#include "tbs/rolemap.h"
#include "tbs/types.h"

inline constexpr tbs_status_t CREDMAP_ST_PARTLY_MAPPED = 1033;
inline constexpr int CREDMAP_MODE_STRICT = 0;
inline constexpr int CREDMAP_MODE_DROP = 1;
inline constexpr int CREDMAP_MODE_KEEP = 2;

tbs_status_t credmap_sid_acl_local_to_remote(const char* host, tbs_sid_acl_h_t acl,
                                             tbs_sid_acl_h_t* out);
tbs_status_t credmap_sid_acl_remote_to_local(const char* host, int mode, tbs_sid_acl_h_t acl,
                                             tbs_sid_acl_h_t* out);
tbs_status_t credmap_rolemap_local_to_remote(const char* host, tbs_rolemap_acl_h_t map,
                                             tbs_rolemap_acl_h_t* out);
tbs_status_t credmap_rolemap_remote_to_local(const char* host, int mode, tbs_rolemap_acl_h_t map,
                                             tbs_rolemap_acl_h_t* out);
// One identity in place.
tbs_status_t credmap_sid_acl_id_local_to_remote(const char* host, tbs_sid_acl_id_t* id);
tbs_status_t credmap_sid_acl_id_remote_to_local(const char* host, tbs_sid_acl_id_t* id);
// Owner and group as one pair, in place; unchanged on failure.
tbs_status_t credmap_fstat_db_local_to_remote(const char* host, tbs_fstat_db_t* fstat);
tbs_status_t credmap_fstat_db_remote_to_local(const char* host, tbs_fstat_db_t* fstat);

// The conversion of a whole ACL or role map in either direction (0 local to
// remote, 1 remote to local).
tbs_status_t credmap_sid_acl_convert(const char* host, int direction, int mode, tbs_sid_acl_h_t acl,
                                     tbs_sid_acl_h_t* out);
tbs_status_t credmap_rolemap_convert(const char* host, int direction, int mode,
                                     tbs_rolemap_acl_h_t map, tbs_rolemap_acl_h_t* out);

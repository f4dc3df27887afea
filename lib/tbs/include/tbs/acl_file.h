// SID ACLs as file ACLs: the POSIX file ACL that follows a repository ACL.
#pragma once

#include <sys/types.h>

#include "ks/sysutl_acl.h"
#include "tbs/acl.h"

// Adds (or, with *entry set, fills again) one file-ACL entry with exactly the
// given permissions; permissions 0 for a named user or group make nothing.
tbs_status_t tbs_acl_add_sysutl_ace(sysutl_acl_t* acl, sysutl_acl_entry_t* entry, int tag,
                                    const credutl_sid_t* qualifier, int perms);

// The file ACL of a file protected by acl: identities whose entries hold
// every bit of required may read it; write and execute come from mode.
// owner: the owning user's sid, then the owning group's.  *out is a new file
// ACL (release with sysutl_acl_free), or null (also on success for an empty
// SID ACL, and with status 1033 when the host has no file ACLs).
tbs_status_t tbs_sid_acl_convert_to_sysutl_acl(tbs_sid_acl_h_t acl, const credutl_sid_t owner[2],
                                               mode_t mode, tbs_acl_permission_set_t required,
                                               sysutl_acl_t* out);

// What the workspace modules share.
#pragma once

#include <cstddef>
#include <string>

#include "stg/view_internal.h"
#include "tbs/uuid.h"

struct qibinfo;

namespace ws_detail {

using view_detail::errtext;
// dir joined with leaf, a "/" between them unless dir ends in one.
std::string join(const std::string& dir, const char* leaf);
// Logs the internal error "String buffer too small.\n" at this line.
void buffer_too_small(int line);
// Copies s into out when it fits size bytes with its NUL.
bool fits(const std::string& s, std::size_t size, char* out);
// Forgets the registry pathname worked out.
void rgy_reset_for_test();

// The repository replica's handle (registered on first use); unless silent
// a failure prints "Unable to connect to QIB".
tbs_status_t open_qib(const tbs_uuid_t& replica, bool silent, qibinfo** out);
// A version's identification string: the repository's id string for
// versions, "<meta-type> <oid>" for other objects, the oid text when the
// repository cannot tell; empty for the null oid.
std::string idstr(const tbs_uuid_t& replica, const tbs_oid_t& oid);
// Whether the replica's repository enforces ACLs (level 2 and above).
bool enforces_acls(const tbs_uuid_t& replica);
// Whether the workspace's traces are on at the level.
bool traced(int level);
bool is_null(const tbs_uuid_t& u);

}  // namespace ws_detail

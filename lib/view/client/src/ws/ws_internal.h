// What the workspace modules share.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stg/view_internal.h"
#include "tbs/uuid.h"

struct qibinfo;
#include "view/view_ws.h"

namespace ws_detail {

using view_detail::errtext;
// dir joined with leaf, a "/" between them unless dir ends in one.
std::string join(const std::string& dir, const char* leaf);
// Logs the internal error "String buffer too small.\n" at this line.
void buffer_too_small(int line);
// Copies s into out when it fits size bytes with its NUL.
bool fits(const std::string& s, std::size_t size, char* out);
// Builds a handle on the identities, the view handle (taken on success)
// and the root; the web-view constraint applied and the workspace saved.
tbs_status_t get_handle_int(const tbs_oid_t& oid, const tbs_uuid_t& uuid, view_handle vh,
                            const char* root, int silent, ws_handle* out);
// "view/ws" is traced at the level.
bool tracing(int level);
// "%s called\n" with the operation's name, when "view/ws" is traced.
void trace_called(const char* op);
// The status of root/rel, resolved beneath the root (resolve 0, or
// RESOLVE_IN_ROOT: absolute links and ".." stop at the root); with follow
// a final link is followed.  0 or the errno.
int stat_beneath(const char* root, const std::string& rel, bool follow, std::uint64_t resolve,
                 struct stat* sb);
void fstat_db_of(const struct stat& sb, tbs_fstat_db_t* out);
// Makes a directory path beneath the root with the view's symbolic links
// reproduced, each component looked up in the view.
tbs_status_t mk_wso_path_slinks(ws_handle h, const std::string& rel_dir);
// The components of path, "." and ".." taken away; false when a ".."
// climbed above the start (the parts are then those left).
bool path_parts(const std::string& path, std::vector<std::string>* out);
// The link text of fh from the view server (the walk's seam for tests).
tbs_status_t readlink_in_view(view_handle h, const view_fhandle_t* fh, std::uint32_t size,
                              char* buf);
// Forgets the registry pathname worked out.
void rgy_reset_for_test();

// A version's identification string: the repository's id string for
// versions, "<meta-type> <oid>" for other objects, the oid text when the
// repository cannot tell; empty for the null oid.
std::string idstr(const tbs_uuid_t& replica, const tbs_oid_t& oid);
// Whether the replica's repository enforces ACLs (level 2 and above).
bool enforces_acls(const tbs_uuid_t& replica);
// Whether the workspace's traces are on at the level.
bool traced(int level);
bool is_null(const tbs_uuid_t& u);
// Says that a name or pathname from the view server is refused.
void refuse(const char* name);
// A repository pathname as one relative to the storage directory top: a
// relative one as it stands, an absolute one beneath top without that
// prefix.  1072 for an absolute one elsewhere, an empty one or one with a
// ".." component: none may reach outside the storage.
tbs_status_t stg_relative(const char* top, const char* pname, std::string* out);

}  // namespace ws_detail

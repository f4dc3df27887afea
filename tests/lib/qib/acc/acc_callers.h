// The callers of the operation checks' tables, by name, and the owners of
// the objects they act on.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "ks/credutl_sid.h"
#include "map/map_fixture.h"
#include "qib/caller.h"
#include "tbs/types.h"

namespace acc_callers {

inline constexpr int owner_uid = 11, owner_gid = 12;    // an object's owner and group
inline constexpr int eowner_uid = 21, egroup_gid = 22;  // the element's
inline constexpr int qowner_uid = 31, qowner_gid = 32;  // the qib's owner
inline constexpr int other_uid = 41, other_gid = 4141;  // ids no host account has

// A stored file status owned by the user and group.
inline tbs_fstat_db_t owned(int uid, int gid, std::uint32_t mode = 0644) {
    tbs_fstat_db_t f{};
    f.kind = 1;
    f.mode = mode;
    f.nlink = 1;
    f.owner = credutl_uid_to_sid(uid);
    f.group = credutl_gid_to_sid(gid);
    return f;
}

struct who {
    const char* name;
    int uid, gid, extra_gid, privileged;
};
inline constexpr who root{"root", 0, 0, -1, 1};
inline constexpr who qowner{"qib owner", qowner_uid, qowner_gid, -1, 0};
inline constexpr who oowner{"object owner", owner_uid, other_gid, -1, 0};
inline constexpr who eowner{"element owner", eowner_uid, other_gid, -1, 0};
inline constexpr who egroup{"element group member", other_uid, other_gid, egroup_gid, 0};
inline constexpr who ogroup{"object group member", other_uid, other_gid, owner_gid, 0};
inline constexpr who other{"other user", other_uid, other_gid, -1, 0};
inline constexpr who claimant{"uid 0 claimed", 0, 0, -1, 0};

// The record the dispatcher would fill for the caller (the group array on
// the heap, as the caller scope takes it over).
inline qib_caller_t caller_record(const who& w) {
    qib_caller_t rec = map_test::caller_of(w.uid, w.gid, w.privileged, 1);
    if (w.extra_gid >= 0) {
        rec.whole.groups = static_cast<credutl_sid_t*>(std::malloc(sizeof(credutl_sid_t)));
        rec.whole.groups[0] = credutl_gid_to_sid(w.extra_gid);
        rec.whole.count = 1;
    }
    return rec;
}

}  // namespace acc_callers

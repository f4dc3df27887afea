// What the group-list module shares with the user and group caches.
#pragma once

#include <sys/types.h>

namespace sysutl_detail {

// The calling thread's uid cache entry, refreshed from the password database
// when the uid differs from the cached one.  name is the user name, or the
// uid in decimal when it has no entry (then gid is 0 and found false); it
// stays valid until the thread's next uid lookup.
struct uid_entry {
    const char* name;
    gid_t gid;
    bool found;
};
uid_entry uid_cache_lookup(uid_t uid);

}  // namespace sysutl_detail

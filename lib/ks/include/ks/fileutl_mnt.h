// The mount table cache.
//
// One process-wide parsed copy of the host's mount table, shared by any
// number of open walks and read again only when the table has changed.  A
// walk that is still open keeps the copy it started with, even when a newer
// copy replaces it; copies are immutable once filled, so walks read their
// entries without a lock.
//
// The table is read from /proc/self/mountinfo.  A copy is reused while the
// file's modification time is the one recorded and no mount or unmount has
// been reported since (the file signals changes to a watching descriptor).
//
//     fileutl_mnt_handle* h = fileutl_setmntent();
//     while (const fileutl_mntent* e = fileutl_getmntent(h)) ...
//     fileutl_endmntent(h);
#pragma once

#include <cstdint>

#include "ks/zephthread.h"

// One entry; all texts belong to the table.
struct fileutl_mntent {
    const char* mnt_special;  // mounted resource, without a leading "tesk="
    const char* mnt_mountp;   // mount point
    const char* mnt_fstype;   // file-system type
    const char* mnt_mntopts;  // options: the mount's, then the file system's
    // The value of a "dev=" option read as hexadecimal; without one, the
    // device number the table gives for the mount; -1 when neither reads.
    std::int64_t mnt_dev;
};

struct fileutl_mnt_handle;  // an open walk

// A walk on an up-to-date table; null when the table cannot be read.
fileutl_mnt_handle* fileutl_setmntent();
// The next entry, or null at the end.
const fileutl_mntent* fileutl_getmntent(fileutl_mnt_handle* walk);
// The first occurrence of option within the entry's options (a plain
// substring search), or null.
const char* fileutl_hasmntopt(const fileutl_mntent* entry, const char* option);
void fileutl_endmntent(fileutl_mnt_handle* walk);
// Drops the current table so the next walk reads the file again; 0, or -1
// (nothing dropped) while walks are open on it.
int fileutl_flushmntent();

extern zephthread_mutex fileutl_mnt_crit;

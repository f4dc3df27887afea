// The directory namespace: a name looked up in a directory version, a
// directory version's entries listed in batches, whether a directory may
// be changed, written or searched, and the text of a symbolic link.
#pragma once

#include <cstdint>

#include "ks/imsg.h"
#include "qib/handle.h"
#include "tbs/types.h"

inline constexpr const char* NSDIR_SUBSYS = "qib/nsdir";
inline constexpr const char* SLINK_SUBSYS = "qib/slink";

// Messages of "qib/nsdir".
enum : int { NSDIR_MSG_NOT_CHECKED_OUT = 2, NSDIR_MSG_COUNT = 3 };
extern const imsg_msg_table _nsdir_qib_msg_table;

// The object the name denotes in the directory version: the exact name
// (case counts); 1002 and *obj 0 when the version has no such entry.
tbs_status_t nsdir_lookup_obj(qibinfo* qibh, tbs_dbid_t dir_ver, const char* name,
                              tbs_dbid_t* obj);
// One batch of the entries after the start offset, in offset order, their
// names packed into the names buffer.  *end becomes 1 when no entry is
// left; a batch cut by the maximum or by the buffer leaves it 0 (go on
// from the last entry's offset).  Not even the first name fitting is 1001
// ("Name is too long to return in buffer provided").  The buffer is used
// up to QIB_TEXT_MAX bytes and a batch holds at most QIB_BATCH_MAX entries.
tbs_status_t nsdir_next_entries(qibinfo* qibh, tbs_dbid_t dir_ver, std::uint32_t start,
                                char* names, int size, tbs_dirent_t* entries, int max,
                                int* count, int* end);
// The same for the entries that name the object.
tbs_status_t nsdir_obj_next_entries(qibinfo* qibh, tbs_dbid_t dir_ver, tbs_dbid_t obj,
                                    std::uint32_t start, char* names, int size,
                                    tbs_dirent_t* entries, int max, int* count, int* end);
// Whether a name operation may change the directory version: a checked-out
// version when the caller may read it, a checked-in one only of the
// lost+found directory.  Not quiet, a refusal is reported and gives 1001.
tbs_status_t nsdir_check_writable(qibinfo* qibh, tbs_dbid_t dir_ver, int quiet, int* writable);
// The caller's write and search rights on a directory element or version
// (mtype 0: looked up); the write refusal is quiet, the search refusal
// reported.
tbs_status_t nsdir_is_view_writable(qibinfo* qibh, tbs_dbid_t dir, qib_mtype_t mtype,
                                    int* writable);
tbs_status_t nsdir_is_searchable(qibinfo* qibh, tbs_dbid_t dir, qib_mtype_t mtype,
                                 int* searchable);

// The link's text and its terminator; 1001 when they do not fit the size.
tbs_status_t slink_get_text(qibinfo* qibh, tbs_dbid_t slink, int size, char* buf);

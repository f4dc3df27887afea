// The legacy activity records: the activity record (schema 54: record 47,
// schema 80: 65) with its schedule record (48 / 66), reached through the
// activity's address field, and one user record (49 / 67) per assigned user
// in the activity's user set (set 4 / 17).  Schema 54 keeps its activities
// this way; schema 80 only meets such records (its activities are the jov kinds of
// activities/activity/jov_kinds.h).  Internal to the activity module: the templates are
// instantiated for both schemas.
#pragma once

#include <cstdint>

#include "strings/str/str.h"
#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;

namespace db::legacy {

template <class S>
void create(db_handle* h, tbs_dbid_t dbid);
template <class S>
void remove(db_handle* h, tbs_dbid_t dbid);
template <class S>
void get_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t mask, qib_activity_info_t* info,
              std::int32_t* dtsm, std::uint32_t* cset_count);
template <class S>
void set_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t mask, const qib_activity_info_t* info);
template <class S>
void touch(db_handle* h, tbs_dbid_t dbid, std::int32_t* now);
template <class S>
void set_dtsm(db_handle* h, tbs_dbid_t dbid, std::int32_t time);
template <class S>
void access_cset_count(db_handle* h, tbs_dbid_t dbid, int write, std::uint32_t* count);
template <class S>
int is_anc(db_handle* h, tbs_dbid_t ancestor, tbs_dbid_t activity, int mode);
template <class S>
void set_timeline(db_handle* h, tbs_dbid_t dbid, int count, const qib_timeline_t* entries);
template <class S>
void get_timeline(db_handle* h, tbs_dbid_t dbid, int* count, qib_timeline_t** entries);
// The parent (field 2) and flags (field 13) of a legacy activity.
template <class S>
void parent_and_flags(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t* parent,
                      qib_activity_info_flag_t* flags);

// Timelines and change sets are stored as back-to-back 12-byte entries
// {time, kind, dbid} in host order; these turn such a string into one
// block of entries (null for none) and back.
template <class S>
void read_entries(db_handle* h, db_strid_t id, int* count, qib_timeline_t** entries);
template <class S>
db_strid_t store_entries(db_handle* h, int count, const qib_timeline_t* entries);

}  // namespace db::legacy

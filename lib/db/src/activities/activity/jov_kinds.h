// The jov kinds as activities in schema 80: the jov objects of metatypes 35 to 40 and
// 42 read, written and climbed as activities, each operation dispatching on
// the object's stored metatype into the record code of its kind.
//
// Internal folders are jov legacy objects (metatype 42) standing for the
// fixed branches of the tree, each recognised by the key that holds its
// dbid: a stream's Stream Folder (kind 1), Activity Folder (2) and Timeline
// Folder (3), the repository's Root activity (4) and Component folder (5).
//
// Internal to the activity module (activities/activity/activity.h is the interface).
#pragma once

#include <cstdint>

#include "tbs/types.h"
#include "tbs/xdr_records.h"

struct db_handle;
struct db_cursor;

namespace db::jov_kinds {

enum folder_kind : int {
    no_folder = 0,
    stream_folder = 1,
    activity_folder = 2,
    timeline_folder = 3,
    root_activity = 4,
    component_folder = 5,
};

// The literal name of a kind, null for none.
const char* folder_name(int kind);
// The kind of the dbid by the five keys, 0 when none holds it.
int internal_folder_get_type(db_handle* h, tbs_dbid_t dbid);
// The stream whose field of the kind (1 to 3) holds the folder; 0 when none.
tbs_dbid_t folder_stream(db_handle* h, tbs_dbid_t folder, int kind);
// The stream's internal folder of the kind (1 to 3), 0 when it has none.
tbs_dbid_t internal_folder_get_id_of_object(db_handle* h, tbs_dbid_t stream, int kind);

void create(db_handle* h, tbs_dbid_t dbid);
void remove(db_handle* h, tbs_dbid_t dbid);
void get_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t mask, qib_activity_info_t* info,
              std::int32_t* dtsm, std::uint32_t* cset_count);
void set_info(db_handle* h, tbs_dbid_t dbid, std::uint32_t mask, const qib_activity_info_t* info);
void access_cset_count(db_handle* h, tbs_dbid_t dbid, int write, std::uint32_t* count);
int is_anc(db_handle* h, tbs_dbid_t ancestor, tbs_dbid_t activity);
void set_timeline(db_handle* h, tbs_dbid_t dbid, int count, const qib_timeline_t* entries);
void get_timeline(db_handle* h, tbs_dbid_t dbid, int* count, qib_timeline_t** entries);
// The parent in the activity tree and the flags of an object of the view;
// parent 0 and flags 0 for an object of another kind.
void parent_and_flags(db_handle* h, tbs_dbid_t dbid, tbs_dbid_t* parent,
                      qib_activity_info_flag_t* flags);

}  // namespace db::jov_kinds

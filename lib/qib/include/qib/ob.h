// Repository-wide queries of a qib: the batch protocol every cursor query of
// the library follows, the scans over all objects of a meta-type (all, or
// those the caller may see), locked objects, views, checkouts and history
// events, the change history by event-order key, and the facts of the qib
// as a whole (generation number, clock, views, lock state, the repository
// object's switches, settings recorded in the database, schema and feature
// levels, registry attributes, database size, storage-directory operations).
//
// Batch protocol.  A scan keeps a cursor record (qib_cursor_h_t) in the
// caller's cursor variable: null starts a scan, the query sets it to null
// when the scan is over.  The caller loops while its variable is not null
// and uses the entries of a call only when its variable is still not null
// after that call; the last call of a scan returns no entries.  While a
// record exists the handle counts it as an open cursor, so its database is
// not closed under the scan.  ob_cursor_close ends a scan early.
//
// "The caller" of the visible-object and history scans is the request's
// (qib/caller.h); outside a request, the process.
//
// Queries trace "%s called" at level 3 of "qib/ob" and run in a read
// transaction of their own, nested in any the caller holds; database
// results are mapped and reported naming the qib; a failure aborts the
// query's own level and sets the count out to 0.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>

#include "db/db.h"
#include "ks/credutl_cred.h"
#include "ks/stg.h"
#include "qib/entries.h"
#include "qib/handle.h"
#include "tbs/types.h"
#include "tbs/uuid.h"
#include "tbs/xdr_records.h"

struct rgy_entry;

inline constexpr const char* OB_SUBSYS = "qib/ob";

// Bits of the repository object's flags.
inline constexpr std::uint32_t OB_FLAG_NO_REMOTE_PRIVILEGED = 0x800000;
inline constexpr std::uint32_t OB_FLAG_MOD_MASTER = 0x2000000;
inline constexpr std::uint32_t OB_FLAG_ATOMIC_CHECKIN = 0x4000000;
inline constexpr std::uint32_t OB_FLAG_SRFM = 0x8000000;

// Permission bits the filtered scans ask of the database.
inline constexpr std::uint32_t OB_PERM_VISIBLE = 0x2000;
inline constexpr std::uint32_t OB_PERM_READ_INFO = 0x4000;

// Largest batches of the scans that bound them whatever the caller asks.
inline constexpr int OB_CKOUT_BATCH_MAX = 1024;

// The cursor record of a scan (qib_cursor_h_t points to one): the
// database's cursor token (0 before the first batch and again once the
// database has no more) and the done flag.
struct qib_cursor_rec {
    std::uint32_t db_cursor;
    std::uint32_t done;
};

// ---- The batch protocol ---------------------------------------------------------------
//
// One call of a cursor query in its frame: scan(dbh, &token, &count, &status)
// runs inside the read transaction on the area; it answers a database
// result, or -1 with a status of its own in *status.  Other modules' scans
// follow the same protocol through it.
using ob_scan_fn = std::function<int(db_handle* dbh, std::uint32_t* token, int* count,
                                     tbs_status_t* status)>;
tbs_status_t ob_batch(qibinfo* qibh, const char* query, int area, qib_cursor_h_t* cursor,
                      int* count, const ob_scan_fn& scan);
// The same in the frame of another component's queries: its name and the
// source its failure traces name.
tbs_status_t ob_batch_in(qibinfo* qibh, const char* subsys, const char* source, const char* query,
                         int area, qib_cursor_h_t* cursor, int* count, const ob_scan_fn& scan);

// Ends a scan early: the database cursor closed when one is open, the
// record freed and counted off, the variable null.  A failing close is
// reported and its mapped status returned, the record freed all the same.
tbs_status_t ob_cursor_close(qibinfo* qibh, qib_cursor_h_t* cursor);

// ---- Scans ------------------------------------------------------------------------------

// Objects of the meta-type; 1001 (message 106) for a meta-type the qib's
// feature level does not have.
tbs_status_t ob_next_objs(qibinfo* qibh, qib_mtype_t mtype, qib_cursor_h_t* cursor, int max,
                          tbs_dbid_t* dbids, int* count);
// Those the caller may see (permission 0x2000), from feature level 8.
tbs_status_t ob_next_objs_visible(qibinfo* qibh, qib_mtype_t mtype, qib_cursor_h_t* cursor,
                                  int max, tbs_dbid_t* dbids, int* count);
tbs_status_t ob_next_locked_objs(qibinfo* qibh, qib_cursor_h_t* cursor, int max,
                                 tbs_dbid_t* dbids, int* count);
tbs_status_t ob_next_views(qibinfo* qibh, qib_cursor_h_t* cursor, int max, tbs_dbid_t* views,
                           int* count);
// The checkouts in the view (null or the null uuid: every view), at most
// 1024 a batch; a uuid that names no view of the qib ends the scan with 0.
tbs_status_t ob_next_ckouts(qibinfo* qibh, const tbs_uuid_t* view, qib_cursor_h_t* cursor,
                            int max, qib_ckout_info_t* ckouts, int* count);
// The history events as long records (legacy times up to feature level 6
// turned into timevals with 0 microseconds).
tbs_status_t ob_next_long_events(qibinfo* qibh, qib_cursor_h_t* cursor, int max,
                                 qib_event_long_info_t* events, int* count);
// The history events from the event-order key on (toward older ones,
// newest first, when backward); key 0 starts at the first (the last).
tbs_status_t ob_what_changed(qibinfo* qibh, int backward, qib_event_order_key_t start, int max,
                             qib_event_long_info_t* events, int* count);

// ---- Facts of the qib -------------------------------------------------------------------

tbs_status_t ob_get_gen_num(qibinfo* qibh, std::uint32_t* number);
// The storage server's clock.
tbs_status_t ob_get_time(qibinfo* qibh, struct timeval* now);
// Buffers with size 0 or null are not written; 1084 when one is too small.
tbs_status_t ob_view_get_info(qibinfo* qibh, tbs_dbid_t view, int host_size, char* host,
                              int path_size, char* path, tbs_uuid_t* uuid);
// 1002 (the dbid out still written) when no view has the uuid.
tbs_status_t ob_view_uuid_to_view(qibinfo* qibh, const tbs_uuid_t* uuid, tbs_dbid_t* view);
// Whether the qib is locked, and whether the repository object's lock and
// the two areas' lock flags agree; with print, the warnings of a state that
// does not agree.
tbs_status_t ob_is_locked(qibinfo* qibh, int print, int* inconsistent, int* locked);
tbs_status_t ob_is_partially_locked(qibinfo* qibh, int* flag);
tbs_status_t ob_free_lock_info(qibinfo* qibh, qib_lock_info_t* info);

// 1 when privileged users on other hosts may work as such on the qib:
// always while the handle replays an import; otherwise unless the
// repository object refuses it (also 1 when that object cannot be had).
int ob_remote_privileged_allowed(qibinfo* qibh);
// The switches' bits; 0 when the repository object cannot be had.
int ob_atomic_checkin_enabled(qibinfo* qibh);
int ob_srfm_enabled(qibinfo* qibh);
tbs_status_t ob_is_mod_master_enabled(qibinfo* qibh, int* flag);

// Settings recorded in the database from feature level 7 on; below it 0
// with the out value untouched.
tbs_status_t ob_get_qib_owner_db(qibinfo* qibh, credutl_sid_credentials_t* owner);
tbs_status_t ob_get_min_client_flevel(qibinfo* qibh, std::int32_t* level);
tbs_status_t ob_evil_twin_get_info(qibinfo* qibh, qib_evil_twin_info_t* settings);

// The database's schema version (no transaction); the highest feature
// level it allows (5 for schema 54, 9 otherwise); the meta-type bound of
// the feature level (35 up to level 6, 43 at level 7, 45 from level 8).
tbs_status_t ob_get_schema_version(qibinfo* qibh, int* version, int* second);
tbs_status_t ob_get_max_feature_level(qibinfo* qibh, std::int32_t* level);
tbs_status_t ob_get_num_mtypes(qibinfo* qibh, std::int32_t* count);
// The bound itself.
std::int32_t ob_mtype_bound(std::int32_t feature_level);

// The registry attributes (item 18) of the replica's object-registry entry
// into a 1024-byte buffer; 1002 when no entry has the uuid.
tbs_status_t ob_get_qib_obj_rgy_attrs(const tbs_uuid_t* replica, char* buf);
tbs_status_t ob_getstring_from_entry(const rgy_entry* entry, char* buf);

// Bytes the database takes on disk (its shadow area left out; a database
// being reformatted counts as its "db.reformat").
tbs_status_t ob_get_db_size(qibinfo* qibh, double* size);

// Operations on the storage directory through the qib's storage server.
// The path must lie inside the storage directory (no "." or ".." parts):
// otherwise the internal error "Invalid input arguments", 1072, nothing
// done.
tbs_status_t ob_stg_mkdir(qibinfo* qibh, const char* name, const char* path, int accept_existing);
tbs_status_t ob_stg_symlink(qibinfo* qibh, const char* text, const char* path);
tbs_status_t ob_stg_rmdir(qibinfo* qibh, const char* path);

// A new oid from the uuid generator (the handle is not used): 0, or the
// generator's status with the null oid.
tbs_status_t ob_gen_oid(qibinfo* qibh, tbs_oid_t* oid);

// ---- Transactions over several qibs ------------------------------------------------------

// The operation ob_trans runs with its word: 0 to commit.
using ob_trans_op_t = tbs_status_t (*)(void* data);
// Runs op(data) with a transaction open on each of the count handles (lock
// area 1, write intent when update is set), each handle's explicit count
// raised meanwhile so that public entries called by op leave its
// transaction open; then commits them in array order.  Any failure aborts
// those not committed; a write run that commits some and not all reports
// the inconsistency.  A raise is passed on after the same clean-up, the
// handles' explicit counts then reset to 0.
tbs_status_t ob_trans(qibinfo** qibhs, int count, int update, ob_trans_op_t op, void* data);

// ---- The administrative hierarchy -------------------------------------------------------
//
// Qibs are tied by hyperlinks between their repository objects: a client
// points to the administrative qib whose global types it uses (the
// administrative hyperlink type), and relocation hyperlinks join qibs
// between which elements moved.  The listings give qib handles in a
// growable array (stg_array) made in the caller's area, in the order first
// reached, depth first; a qib is listed once, never the qib itself.  A
// transitive walk stops at QIB_LINK_WALK_MAX qibs with "Unexpected error."
// and 1001.  On failure a heap array is freed and the array out is null.

// Listing kinds of get_hlinked_qibs.
inline constexpr int OB_HIER_ADMIN = 0;
inline constexpr int OB_HIER_CLIENT = 1;
inline constexpr int OB_HIER_RELOCATION = 2;
// Room of a new listing array; hyperlink batches of the walks.
inline constexpr std::uint32_t OB_HIER_ARRAY_START = 5;
inline constexpr int OB_HIER_BATCH = 8;
inline constexpr int OB_GLOBAL_HIER_BATCH = 32;
// Globalness of a type.
inline constexpr std::uint32_t OB_TYPE_ORDINARY = 0;
inline constexpr std::uint32_t OB_TYPE_GLOBAL = 1;

// An administrative qib that cannot be reached fails the listing (1001,
// after a warning).
tbs_status_t ob_get_admin_qibs(qibinfo* qibh, int transitive, stg_area area, int* count,
                               qibinfo*** array);
// A client that cannot be reached is left out, with a warning unless quiet.
tbs_status_t ob_get_client_qibs(qibinfo* qibh, int transitive, stg_area area, int quiet,
                                int* count, qibinfo*** array);
// Partners of both directions (leaving arrows first); those that cannot be
// reached are left out silently.
tbs_status_t ob_get_relocation_qibs(qibinfo* qibh, int transitive, stg_area area, int* count,
                                    qibinfo*** array);
// The walk the three share, appending to the caller's array and count.
tbs_status_t get_hlinked_qibs(qibinfo* qibh, int transitive, int kind, int quiet, int* count,
                              qibinfo*** array);
// Lowers the walks' cap for a test (0: back to QIB_LINK_WALK_MAX).
void ob_hier_set_cap_for_test(std::uint32_t cap);
// For a global type or a local copy of one: the global type's mastered
// copy (qib handle and type out) and every copy of it in the qibs that use
// it, appended to the caller's two arrays (handles and dbids) beside the
// count; 1002 for an ordinary type.
tbs_status_t ob_get_global_hierarchy(qibinfo* qibh, tbs_dbid_t type, qibinfo** gqibh,
                                     tbs_dbid_t* gtype, int* count, qibinfo*** qibhs,
                                     tbs_dbid_t** objs);

// ---- Activities, link counts, arrows, evil twins, principals --------------------------------

// The well-known "no user" object an unassigned activity names; the
// feature level evil-twin searches need; the meta-types of the principal
// lists.
inline constexpr int OB_WK_NO_USER = 41;
inline constexpr std::int32_t OB_EVIL_TWIN_FEATURE_LEVEL = 7;
inline constexpr qib_mtype_t OB_MTYPE_POLICY = 43;
inline constexpr qib_mtype_t OB_MTYPE_ROLEMAP = 44;

// Activities in time-stamp order through the nonzero filters.  An object
// type of 0 with an ancestor: the ancestor's type is taken.
tbs_status_t ob_next_activities_by_dtsm(qibinfo* qibh, std::int32_t reverse, std::int32_t start,
                                        tbs_dbid_t state_type, tbs_dbid_t user, tbs_dbid_t state,
                                        tbs_dbid_t role, tbs_dbid_t object_type,
                                        tbs_dbid_t ancestor, std::int32_t work,
                                        qib_cursor_h_t* cursor, int max, tbs_dbid_t* acts,
                                        int* count);
// Activities through the nonzero filters (an activity type of 0 with a
// container: the container's type).  With a role holder, only the
// activities nobody is assigned to whose assigned role that user holds.
tbs_status_t ob_next_activities(qibinfo* qibh, tbs_dbid_t state_type, tbs_dbid_t user,
                                tbs_dbid_t state, tbs_dbid_t role, tbs_dbid_t activity_type,
                                tbs_dbid_t container, std::int32_t work, tbs_dbid_t role_holder,
                                qib_cursor_h_t* cursor, int max, tbs_dbid_t* acts, int* count);
// The views that hold link counts of derived objects.
tbs_status_t ob_next_do_views(qibinfo* qibh, qib_cursor_h_t* cursor, int max, tbs_uuid_t* views,
                              int* count);
// The derived objects whose total link count is at most largest (negative:
// all), with their totals.
tbs_status_t ob_next_do_oid_refs(qibinfo* qibh, std::int32_t largest, qib_cursor_h_t* cursor,
                                 int max, tbs_oid_t* dobjs, std::int32_t* totals, int* count);
// The hyperlink arrows of every hyperlink type.
tbs_status_t ob_next_hlinks_of_any_hltype(qibinfo* qibh, qib_cursor_h_t* cursor, int max,
                                          tbs_dbid_t* arrows, int* count);
// At most one evil-twin pair a call (directory element 0: every directory;
// meta-type 0: any), *out_elem 0 when the call found none; the cursor
// variable follows the batch protocol.  Below feature level 7: message 99
// and 1001.
tbs_status_t ob_find_evil_twins(qibinfo* qibh, tbs_dbid_t elem, qib_mtype_t mtype,
                                qib_cursor_h_t* cursor, tbs_boolean_t any_mtype,
                                tbs_dbid_t* out_elem, tbs_dbid_t* ver_a, tbs_dbid_t* ver_b,
                                tbs_dbid_t* obj_a, tbs_dbid_t* obj_b);
// The policies (43) or role maps (44) whose ACLs name the principal and
// that the caller may see, in one call; another meta-type below the bound
// gives no list and a count of 0.  With STG_AREA_HEAP the list is freed
// with ob_free_acl_objs_prin; in another area it lives there (1062 when it
// cannot).
tbs_status_t ob_next_acl_objs_prin_visible(qibinfo* qibh, qib_mtype_t mtype,
                                           const char* principal, stg_area area,
                                           tbs_dbid_t** list, int* count);
// A null handle or list: "Invalid input arguments", 1072.
tbs_status_t ob_free_acl_objs_prin(qibinfo* qibh, tbs_dbid_t* list);

// Statistics of a handle's database work: per public call, lock waits and
// holds, the engine's page cache, and slow RPC requests.  Each handle owns
// one record; the public calls time themselves through it and the
// transaction code reports lock requests, grants, promotions and releases.
//
// Until the statistics are built these entry points do nothing: a record is
// a placeholder that only exists, so the calling order of the other parts
// of the library is already in place.
#pragma once

struct db_handle;
struct db_stats;

db_stats* db__stats_alloc(db_handle* h);
void db__stats_pre_free(db_stats* s);
void db__stats_free(db_stats** s);
void db__stats_collect_test(db_stats* s);
void db__stats_print_cond(db_stats* s);
void db__stats_start_call(db_stats* s, const char* call);
void db__stats_end_call(db_stats* s, const char* call);
void db__stats_abort_call(db_stats* s, const char* call);
void db__stats_print(db_stats* s, int delta);
void db__stats_zero(db_stats* s);
void db__stats_request_locks(db_stats* s);
void db__stats_locks_granted(db_stats* s, db_handle* h, int failed, int area, char mode);
void db__stats_locks_promoted(db_stats* s, db_handle* h, int flag);
void db__stats_locks_freed(db_stats* s, db_handle* h);
void db__stats_rpc_start();
void db__stats_rpc_copy_Sover(int procedure, const void* bytes, int length);
void db__stats_rpc_end(int procedure, const void* client);

// The three steps every public call runs at entry.
inline void db__stats_enter_call(db_stats* s, const char* call) {
    db__stats_collect_test(s);
    db__stats_print_cond(s);
    db__stats_start_call(s, call);
}

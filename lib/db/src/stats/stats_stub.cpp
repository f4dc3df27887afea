// Placeholder statistics: records exist, nothing is counted or printed.
#include <new>

#include "core/err.h"
#include "stats/stats.h"

// Hands out a zeroed heap record on allocation and deletes it on free; the other entry points have
// empty bodies and ignore their arguments, so no call order matters between those two.
struct db_stats {
    int closed;
};

db_stats* db__stats_alloc(db_handle*) {
    auto* s = new (std::nothrow) db_stats{0};
    if (s == nullptr) DB_INTERNAL_ERROR();
    return s;
}
void db__stats_pre_free(db_stats*) {}
void db__stats_free(db_stats** s) {
    // Deleting null does nothing, and the pointer is cleared below, so a second free through the
    // same pointer is harmless.
    delete *s;
    *s = nullptr;
}
void db__stats_collect_test(db_stats*) {}
void db__stats_print_cond(db_stats*) {}
void db__stats_start_call(db_stats*, const char*) {}
void db__stats_end_call(db_stats*, const char*) {}
void db__stats_abort_call(db_stats*, const char*) {}
void db__stats_print(db_stats*, int) {}
void db__stats_zero(db_stats*) {}
void db__stats_request_locks(db_stats*) {}
void db__stats_locks_granted(db_stats*, db_handle*, int, int, char) {}
void db__stats_locks_promoted(db_stats*, db_handle*, int) {}
void db__stats_locks_freed(db_stats*, db_handle*) {}
void db__stats_rpc_start() {}
void db__stats_rpc_copy_Sover(int, const void*, int) {}
void db__stats_rpc_end(int, const void*) {}

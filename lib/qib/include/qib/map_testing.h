// Entry points that only tests and benchmarks call: the clock and timers of
// the handle layer, and a fresh start of its process-wide state.  Programs
// never include this.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "db/db_admin.h"
#include "ks/rt.h"

// Seconds of the clock the handle layer's time rules read (null: the time of
// day).
using map_clock_fn = std::int32_t (*)();
void map_set_clock_for_test(map_clock_fn clock);

// The timers of the idle close and the operation groups (null: the event
// loop's rt_sched_rel and rt_unsched).
struct map_timer_ops {
    rt_event* (*sched_rel)(rt_callback_t callback, void* arg, const struct timeval* interval);
    int (*unsched)(rt_event* event);
};
void map_set_timers_for_test(const map_timer_ops* ops);

// Frees every handle and the process tables, and puts the process flags
// (server, caching, the cache stack) and the seams back as at start.
void map_reset_for_test();

// The object database's transaction calls the handle layer makes (null: the
// library's own), for tests that count them or make them fail.
struct map_db_trans_ops {
    int (*start_trans_get_info)(db_handle* h, int kind, int area, const db_trans_debug_t* debug,
                                tbs_dbid_t* repository, std::uint32_t* flags, tbs_oid_t* oid,
                                qib_mtype_t* mtype, tbs_dbid_t* type, std::uint32_t* family_fl);
    int (*end_trans)(db_handle* h);
    int (*abort_trans)(db_handle* h);
    int (*get_db_gen_num)(db_handle* h, std::uint32_t* number);
};
void map_set_db_trans_ops_for_test(const map_db_trans_ops* ops);

// The open check that registrations ask (null: acc_check_open_qib), for
// tests of the handle layer whose qibs have no database to decide it.
struct qibinfo;
using map_open_check_fn = tbs_status_t (*)(qibinfo* qibh, int quiet, int* allowed);
void map_set_open_check_for_test(map_open_check_fn check);

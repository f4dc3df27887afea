// Restart of long read transactions: a walk over many objects calls
// utl_restart_trans once per item; about every quantum of seconds (2 by
// default) the call commits the read transaction and starts a new one, so
// that no read transaction holds its locks for the whole walk.  The clock is
// read only on every D-th call; D adapts to the walk's speed (calls per
// second divided by 20) between 1 and quantum + 5, or is fixed.
//
// Environment, read once per process by the first setup:
// CORVANDEL_QIB_TRANS_QUANTUM (seconds) and CORVANDEL_QIB_STATIC_DIVISOR.
// A static divisor of 0 or less (or not a number) is no divisor: the record
// adapts; the divisor never drops below 1.
#pragma once

#include <cstdint>

#include "qib/handle.h"

struct utl_trans_restart_t {
    std::int32_t quantum;
    std::int32_t is_static;
    std::int32_t static_divisor;
    std::int32_t checks_per_second;  // 20
    std::int32_t divisor_max;        // quantum + 5, at least 1
    std::int32_t divisor_min;        // 1
    std::int32_t restarts;
    std::int32_t readings;
    std::int32_t calls;
    std::int32_t period_start;  // seconds since the epoch
    std::int32_t period_calls;
    std::int32_t period_readings;
    std::int32_t divisor;
};

inline constexpr std::int32_t UTL_RESTART_QUANTUM_DEFAULT = 2;
inline constexpr std::int32_t UTL_RESTART_CHECKS_PER_SECOND = 20;

// quantum, divisor: 0 or less for the defaults.  1001 when the record
// cannot be allocated (*record null).
tbs_status_t utl_setup_transaction_restart(int quantum, int divisor,
                                           utl_trans_restart_t** record);
// A null record does nothing.  *dbh is the caller's read transaction's
// database handle; after a restart the new one (null when the new start
// failed).
tbs_status_t utl_restart_trans(utl_trans_restart_t* record, qibinfo* qibh, db_handle** dbh);
void utl_free_transaction_restart(utl_trans_restart_t* record);

// Tests: the clock (null: the time of day), and the environment read again
// at the next setup.
using utl_restart_clock_fn = std::int32_t (*)();
void utl_restart_set_clock_for_test(utl_restart_clock_fn clock);
void utl_restart_reset_env_for_test();

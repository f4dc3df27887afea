// Restart of long read transactions.
#include "qib/utl_restart.h"

#include <cstdlib>
#include <ctime>

#include "ks/envutl.h"
#include "ks/imsg.h"
#include "ks/trace.h"
#include "qib/map_db.h"
#include "tbs/status.h"

namespace {

constexpr const char* subsys = "qib_restart_trans";

std::int32_t system_clock() {
    return static_cast<std::int32_t>(std::time(nullptr));
}
utl_restart_clock_fn clock_fn = system_clock;

// The environment is read once per process: the first setup sets env_read, and later changes to
// the variables go unseen until utl_restart_reset_env_for_test() clears it.
bool env_read = false;
bool quantum_set = false;
int env_quantum = 0;
bool divisor_set = false;
int env_divisor = 0;

bool tracing(int level) {
    return imsg_get_desired_verbosity() >= level && imsg_should_trace(subsys, level) != 0;
}

// A line without arguments goes out as a "%s" argument: it is never a
// format of its own.
template <class... A>
void trace(int level, const char* format, A... args) {
    if (!tracing(level)) return;
    if constexpr (sizeof...(A) == 0)
        imsg_print_shared(IMSG_TRACE, subsys, "%s", -1, format);
    else
        imsg_print_shared(IMSG_TRACE, subsys, format, -1, args...);
}

// A set, non-empty variable and its value.
bool read_env(const char* name, int* value) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, while text without a leading number counts as set with
    // the value 0.
    if (v == nullptr || *v == '\0') return false;
    *value = std::atoi(v);
    return true;
}

}  // namespace

void utl_restart_set_clock_for_test(utl_restart_clock_fn clock) {
    clock_fn = clock != nullptr ? clock : system_clock;
}

void utl_restart_reset_env_for_test() {
    env_read = quantum_set = divisor_set = false;
    env_quantum = env_divisor = 0;
}

// The caller gets a zeroed record that it must release with utl_free_transaction_restart(). A
// positive argument wins over the environment, and the environment over the default; on failure
// *record stays null.
tbs_status_t utl_setup_transaction_restart(int quantum, int divisor,
                                           utl_trans_restart_t** record) {
    *record = nullptr;
    auto* r = static_cast<utl_trans_restart_t*>(std::calloc(1, sizeof(utl_trans_restart_t)));
    if (r == nullptr) return TBS_ST_ERROR;
    if (!env_read) {
        env_read = true;
        if ((quantum_set = read_env("CORVANDEL_QIB_TRANS_QUANTUM", &env_quantum)))
            trace(2, "TRANS QUANTUM OVERRIDDEN (%d sec)!\n", env_quantum);
        if ((divisor_set = read_env("CORVANDEL_QIB_STATIC_DIVISOR", &env_divisor)))
            trace(2, "TRANS QUANTUM USING STATIC TIME CHECK DIVISOR (%d)!\n", env_divisor);
    }
    if (quantum > 0) {
        r->quantum = quantum;
        trace(2, "Using caller TRANS QUANTUM (%d sec)!\n", quantum);
    } else {
        r->quantum = quantum_set ? env_quantum : UTL_RESTART_QUANTUM_DEFAULT;
    }
    if (divisor > 0) {
        r->is_static = 1;
        r->static_divisor = divisor;
        trace(2, "Using caller TRANS QUANTUM STATIC TIME CHECK DIVISOR (%d)!\n", divisor);
    } else if (divisor_set && env_divisor > 0) {
        // A divisor of 0 or less would divide the call count by nothing:
        // such a setting leaves the record adaptive.
        r->is_static = 1;
        r->static_divisor = env_divisor;
    }
    r->checks_per_second = UTL_RESTART_CHECKS_PER_SECOND;
    r->divisor_min = 1;
    // The ceiling follows the quantum: 60 seconds allow a divisor up to 65, and a quantum below -4
    // still leaves 1.
    r->divisor_max = r->quantum + 5 >= 1 ? r->quantum + 5 : 1;
    r->period_start = clock_fn();
    // An adaptive record starts by reading the clock at each call, until a reading finds at least
    // one second gone.
    r->divisor = r->is_static ? r->static_divisor : 1;
    *record = r;
    return TBS_STATUS_OK;
}

tbs_status_t utl_restart_trans(utl_trans_restart_t* r, qibinfo* qibh, db_handle** dbh) {
    // A null record turns restarting off, so callers need no test of their own.
    if (r == nullptr) return TBS_STATUS_OK;
    if (r->period_start == 0) {
        r->period_start = clock_fn();
        return TBS_STATUS_OK;
    }
    ++r->calls;
    ++r->period_calls;
    // With a divisor of 50, only calls 50, 100, 150 and so on of the period go on to read the
    // clock.
    if (r->period_calls % r->divisor != 0) return TBS_STATUS_OK;
    ++r->readings;
    ++r->period_readings;
    trace(3, "checking time\n");
    const std::int32_t now = clock_fn();
    const std::int32_t elapsed = now - r->period_start;
    // Within the first second elapsed is 0, which the division below could not take.
    if (!r->is_static && elapsed > 0) {
        const std::int32_t old = r->divisor;
        // Were checks_per_second 2, 1000 calls in 10 seconds would give 1000 / 10 / 2 = 50, so
        // each 50th call would read the clock next.
        const std::int32_t rate = r->period_calls / elapsed / r->checks_per_second;
        r->divisor = rate >= 1 ? (rate < r->divisor_max ? rate : r->divisor_max) : r->divisor_min;
        trace(3, "time check divisor: now = %d, was = %d (%d restart calls, %d sec)\n",
              r->divisor, old, r->period_calls, elapsed);
    }
    if (elapsed < r->quantum) return TBS_STATUS_OK;
    tbs_status_t st = map_db_end_trans(qibh, dbh);
    // The period is left as it was, so a later reading tries the restart again.
    if (st != TBS_STATUS_OK) return st;
    trace(2, "Restarting trans:  %d sec elapsed, restart call %d.\n", elapsed, r->period_calls);
    r->period_readings = 0;
    ++r->restarts;
    // The reading from before the end is used, so time spent ending and starting counts in the new
    // period. The divisor is kept too.
    r->period_start = now;
    r->period_calls = 0;
    st = map_db_start_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_READ, dbh);
    // The old transaction has ended, so its handle must not stay with the caller.
    if (st != TBS_STATUS_OK) *dbh = nullptr;
    return st;
}

void utl_free_transaction_restart(utl_trans_restart_t* record) {
    std::free(record);
}

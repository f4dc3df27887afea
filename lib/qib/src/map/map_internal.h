// What the handle layer's sources share: the clock and timers behind their
// seams, message helpers, raise-inhibited blocks and the handle's strings.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/rt.h"
#include "ks/trace.h"
#include "qib/handle.h"
#include "qib/map_msgs.h"
#include "tbs/cmsg.h"
#include "tbs/log.h"

namespace map_internal {

// The clock of the time rules, in seconds.
std::int32_t now();
// The timers of the idle close and the operation groups.
rt_event* sched_rel(rt_callback_t callback, void* arg, const struct timeval* interval);
rt_event* sched_seconds(rt_callback_t callback, void* arg, int seconds);
int unsched(rt_event* event);

// Raises held off for a scope.
class inhibit {
public:
    inhibit() { pfm_inhibit(); }
    ~inhibit() { pfm_enable(); }
    inhibit(const inhibit&) = delete;
    inhibit& operator=(const inhibit&) = delete;
};

inline bool tracing(int level, const char* subsys = MAP_SUBSYS) {
    return imsg_get_desired_verbosity() >= level && imsg_should_trace(subsys, level) != 0;
}

template <class... A>
void error(int index, A... args) {
    imsg_print(IMSG_ERROR, &_map_qib_msg_table, index, args...);
}
template <class... A>
void warning(int index, A... args) {
    imsg_print(IMSG_WARNING, &_map_qib_msg_table, index, args...);
}
// An internal error of the map table, logged to the host's error log.
template <class... A>
void int_error(const char* file, int line, int index, A... args) {
    tbs_log_int_error(MAP_SUBSYS, &_map_qib_msg_table, index, file, line, nullptr, args...);
}
// An internal error of the common types' table.
template <class... A>
void tbs_int_error(const char* file, int line, int index, A... args) {
    tbs_log_int_error(MAP_SUBSYS, &_tbs_cmsg_tbs_msg_table, index, file, line, nullptr, args...);
}
template <class... A>
void trace(int level, const char* format, A... args) {
    if (tracing(level)) imsg_print_shared(IMSG_TRACE, MAP_SUBSYS, format, -1, args...);
}

// Replaces a handle's string by a copy of value (null clears it); false
// when the copy could not be made (the old string stays).  The caller holds
// raises off.
bool set_string(char** field, const char* value);
// Whether two strings are equal, null equal only to null.
bool same_string(const char* a, const char* b);

// The text forms of ids, each in a buffer of its own per call site.
struct id_text {
    char buf[48];
    explicit id_text(const tbs_uuid_t* id);
    const char* c_str() const { return buf; }
};

}  // namespace map_internal

// Cache fields of a new handle, and their release when it is freed.
void map_cache_init_handle(qibinfo* qibh);
void map_cache_free_handle(qibinfo* qibh);
// Process-wide state of the caches and the connection, as at start.
void map_cache_reset_process_state();
void map_db_reset_process_state();
void map_trans_reset_process_state();
// The idle close of the handle's database, 60 seconds ahead when it is on.
void map_db_arm_idle_close(qibinfo* qibh);
void map_db_disarm_idle_close(qibinfo* qibh);

// Tracing: diagnostic output chosen per process by a verbosity level and a
// list of subsystem names, from the environment variables TRACE_VERBOSITY
// and TRACE_SUBSYS (read once, at the first test a level passes).
//
// A trace site asks first, cheaply, and prints a trace message only when its
// subsystem is traced at its level:
//
//     if (imsg_get_desired_verbosity() > 0 && imsg_should_trace("ks/stg", 4))
//         imsg_print(IMSG_TRACE, &_stg_ks_msg_table, 9, area);
//
// The subsystem list holds names separated by ":"; a list that is exactly
// "*" selects every subsystem, a missing or empty list none.  Names match
// whole: "ks" does not select "ks/stg".
#pragma once

// The verbosity before the environment was read.
inline constexpr int IMSG_VERBOSITY_UNREAD = 32767;

// Non-zero when the subsystem is traced at the level.
int imsg_should_trace(const char* subsys, int level);
// The stored verbosity, without reading the environment.
int imsg_get_desired_verbosity();
// TRACE_VERBOSITY parsed as a decimal number; 0 when unset or not a number.
int imsg_get_verbosity_ev();
// Stores the verbosity (the environment's is then never read); returns it.
int imsg_set_trace_verbosity(int level);
// Stores the list pointer; the caller keeps the string alive.
void imsg_set_trace_subsys(const char* list);

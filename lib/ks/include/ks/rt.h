// The event loop of the main thread: timers and descriptor handlers.
//
// Timers (rt_event) are kept sorted by time; events due at the same time fire
// in the order they were scheduled, one per pass of the loop, before any
// descriptor is looked at.  Descriptor handlers watch one descriptor for
// reading, writing or exceptions; set handlers watch a caller-owned set
// (re-read at every wait).  Descriptors up to 16,383 are served; the loop
// keeps its own bitmaps and waits with poll through the failure layer, so a
// signal or a posted raise wakes it and is delivered between callbacks.
//
// Timers and handlers may be added and removed from any thread and from
// callbacks; only the attached main thread runs the loop.  rt_shutdown from
// another thread wakes a waiting loop.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "ks/imsg.h"

inline constexpr int RT_NUM_FDS = 16384;
inline constexpr int RT_FD_SET_NUM = RT_NUM_FDS / 32;     // 512 words
inline constexpr int RT_FD_SET_SIZE = RT_FD_SET_NUM * 4;  // 2048 bytes

inline constexpr std::uint16_t RT_EVENT_SCHEDULED = 0x7ACE;
inline constexpr std::uint16_t RT_EVENT_DONE = 0x8531;

// A descriptor set of the loop: bit n of word n / 32.
struct rt_fd_set {
    std::uint32_t bits[RT_FD_SET_NUM];
};
inline void rt_fd_set_bit(rt_fd_set* s, int fd) {
    s->bits[fd / 32] |= 1u << (fd % 32);
}
inline void rt_fd_clr_bit(rt_fd_set* s, int fd) {
    s->bits[fd / 32] &= ~(1u << (fd % 32));
}
inline bool rt_fd_isset(const rt_fd_set* s, int fd) {
    return (s->bits[fd / 32] & (1u << (fd % 32))) != 0;
}

using rt_callback_t = void (*)(void* arg);
using rt_fd_callback_t = void (*)(int fd, void* arg);
using rt_fd_set_callback_t = void (*)(rt_fd_set* ready, void* arg);

struct rt_event {
    rt_event* next;
    rt_event* previous;
    struct timeval time;
    rt_callback_t callback;
    void* arg;
    std::uint16_t mark;         // RT_EVENT_SCHEDULED or RT_EVENT_DONE
    std::int16_t caller_owned;  // 1: the record is the caller's
};

// Handler types of rt_handle_fd: 0 or 3 read, 1 or 4 write, 2 exception,
// 5 accepted and ignored.
inline constexpr int RT_FD_READ = 0;
inline constexpr int RT_FD_WRITE = 1;
inline constexpr int RT_FD_EXCEPT = 2;
inline constexpr int RT_FD_IGNORED = 5;

// The loop's messages ("ks_lib", "rt", set 15, 13 messages).
extern const imsg_msg_table _rt_ks_msg_table;

int rt_init();
rt_event* rt_sched_abs(rt_callback_t callback, void* arg, const struct timeval* when);
rt_event* rt_sched_rel(rt_callback_t callback, void* arg, const struct timeval* interval);
rt_event* rt_sched(rt_callback_t callback, void* arg, int seconds);
rt_event* rt_sched_int(rt_callback_t callback, void* arg, int seconds, rt_event* record,
                       std::size_t record_size);
// 1 when cancelled; 0 when the event was not scheduled.
int rt_unsched(rt_event* event);
rt_event* rt_resched(rt_event* event, int seconds);

int rt_handle_fd(int type, rt_fd_callback_t callback, int fd, void* arg);
int rt_unhandle_fd(int type, int fd);
int rt_handle_fd_set(int type, rt_fd_set_callback_t callback, rt_fd_set* set, void* arg);
int rt_unhandle_fd_set(int type, rt_fd_set* set);
int rt_fd_validate_max_fd(int fd);

void rt_run();
void rt_poll();
void rt_shutdown();

void rt_normalize_timeout(struct timeval* tv);

// Switch and read the RPC runtime's worker threads; 0, or 1 on failure.
int rt_set_worker_threads(int count);
int rt_get_worker_threads(int* count);

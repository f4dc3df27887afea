// The event loop: timers, descriptor handlers and the wait.
#include "ks/rt.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ks/date_token.h"
#include "ks/pfm.h"
#include "ks/rpc_svc.h"
#include "ks/stg.h"
#include "ks/zephthread.h"
#include "base/pfm_internal.h"

namespace {

// The MSG_ constants below are places in this table, so an entry must not move: index 2 is the
// malloc text, whose number in rt_numbers is 3.
const char* const rt_texts[13] = {
    "Rt event 0x%X(0x%X) at %X.%d",
    "Select failed: %s\n",
    "Malloc failed at \"%s\":%d\n",
    "rt_proc: child death signal handler conflict!\n",
    "Socket select occurred: Unknown error status %d\n",
    "Unable to allocate timer\n",
    "rt_proc: WaitForMultipleObjects failed: %ld\n",
    "File descriptor (%d) too large for rt\n",
    "File descriptors too large for select, limiting\n",
    "Unable to set multithread mode\n",
    "Unable to set worker threads number\n",
    "Unable to get current multithread mode\n",
    "Unable to get current worker threads number\n",
};
const std::int16_t rt_numbers[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

enum {
    MSG_MALLOC_FAILED = 2,
    MSG_FD_TOO_LARGE = 7,
    MSG_SET_MT_MODE = 9,
    MSG_SET_WORKERS = 10,
    MSG_GET_MT_MODE = 11,
    MSG_GET_WORKERS = 12,
};

#define ZEPHTHREAD_IS_MAIN_THREAD() (::zephthread_detail::on_main_thread())

}  // namespace

const imsg_msg_table _rt_ks_msg_table = {"ks_lib", "rt", 15, 13, rt_texts, rt_numbers};

namespace {

// ---- State -----------------------------------------------------------------

struct fd_handler {
    fd_handler* next;
    void* callback;  // rt_fd_callback_t or rt_fd_set_callback_t
    int fd;
    // Borrowed, not copied: rt_wait and dispatch_sets read the caller's set afresh each time, so
    // it has to outlive the handler, and bits changed in it count from the next wait.
    rt_fd_set* fd_set_fds;
    void* arg;
};

struct handler_list {
    fd_handler* head;
    int count;
};

// Guards the lists and the flags; of the inhibiting kind.
zephthread_mutex rt_crit = ZEPHTHREAD_MUTEX_INITIALIZER;

// Sorted by time, earliest first, and doubly linked; rt_run looks only at the head.
rt_event* rt_event_list = nullptr;
rt_event* rt_free_list = nullptr;
handler_list rt_fd_lists[3] = {};      // read, write, exception
handler_list rt_fd_set_lists[3] = {};  // the same for sets
std::atomic<int> rt_shutdown_flag{0};
// Set by remove_handler after an unlink. The dispatchers take it back to 0 and restart, since the
// handler they stand on may have been freed.
std::atomic<int> rt_fd_removed{0};
std::atomic<int> rt_inited{0};
int rt_num_fds = 0;

// The read, write and exception sets of a wait (which then hold what is
// ready) and the ready subset of a set handler.
rt_fd_set* scratch = nullptr;

constexpr int max_handlers = 16382;

// Scoped hold on rt_crit that can be let go and retaken midway, so that callbacks and error
// reports run without the lock. held_ keeps the destructor from unlocking a second time after an
// early unlock().
class crit {
public:
    crit() { zephthread_mutex_lock(&rt_crit); }
    ~crit() {
        if (held_) zephthread_mutex_unlock(&rt_crit);
    }
    void unlock() {
        zephthread_mutex_unlock(&rt_crit);
        held_ = false;
    }
    void lock() {
        zephthread_mutex_lock(&rt_crit);
        held_ = true;
    }
    crit(const crit&) = delete;
    crit& operator=(const crit&) = delete;

private:
    bool held_ = true;
};

// The acquire load pairs with the release store in rt_init, so a thread that sees 1 also sees
// rt_num_fds filled in.
void ensure_limits() {
    if (rt_inited.load(std::memory_order_acquire) == 0) rt_init();
}

void malloc_failed(int line) {
    imsg_print(IMSG_ERROR, &_rt_ks_msg_table, MSG_MALLOC_FAILED, "rt.cpp", line);
}

// A thread other than the loop's changed what the loop waits for: wake it so
// that it looks again.
void wake_loop() {
    if (!ZEPHTHREAD_IS_MAIN_THREAD()) pfm_notify_channel_send(EINTR);
}

bool time_before(const struct timeval& a, const struct timeval& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

void unlink_event(rt_event* e) {
    if (e->previous != nullptr) {
        e->previous->next = e->next;
    } else {
        rt_event_list = e->next;
    }
    if (e->next != nullptr) e->next->previous = e->previous;
    e->next = e->previous = nullptr;
}

// Marks the event done and takes it off the list (under rt_crit).
void retire_event(rt_event* e) {
    e->mark = RT_EVENT_DONE;
    unlink_event(e);
    // Has to follow unlink_event, which clears next; here that field becomes the free list's link.
    // A caller's record stays off that list.
    if (e->caller_owned == 0) {
        e->next = rt_free_list;
        rt_free_list = e;
    }
}

// Takes its record from the caller, the free list or the heap, in that order, and inserts it by
// time. A caller's record must not be on the list already: its links are overwritten without a
// look at its mark. Null means that the heap is exhausted.
rt_event* schedule(rt_callback_t callback, void* arg, const struct timeval& when, rt_event* own) {
    bool first;
    rt_event* e;
    {
        crit lock;
        e = own;
        if (e != nullptr) {
            e->caller_owned = 1;
        } else if (rt_free_list != nullptr) {
            e = rt_free_list;
            rt_free_list = e->next;
            e->caller_owned = 0;
        } else {
            e = static_cast<rt_event*>(stg_malloc(sizeof(rt_event)));
            if (e == nullptr) {
                lock.unlock();
                malloc_failed(__LINE__);
                return nullptr;
            }
            e->caller_owned = 0;
        }
        e->callback = callback;
        e->arg = arg;
        e->time = when;
        e->mark = RT_EVENT_SCHEDULED;
        // After every event with the same or an earlier time.
        rt_event* prev = nullptr;
        rt_event* cur = rt_event_list;
        // An equal time does not stop the walk, so timers due together run in the order they were
        // scheduled: with 5.0 and 7.0 queued, a new 5.0 goes between them.
        while (cur != nullptr && !time_before(when, cur->time)) {
            prev = cur;
            cur = cur->next;
        }
        e->previous = prev;
        e->next = cur;
        if (prev != nullptr) {
            prev->next = e;
        } else {
            rt_event_list = e;
        }
        if (cur != nullptr) cur->previous = e;
        // Only a new head shortens the wait in progress, so a later event needs no wake.
        first = rt_event_list == e;
    }
    if (first) wake_loop();
    return e;
}

struct timeval now_plus(int seconds) {
    struct timeval tv {};
    date_get_timeval(&tv);
    tv.tv_sec += seconds;
    return tv;
}

// Types 3 and 4 share the lists of 0 and 1, so one descriptor cannot be registered under both 0
// and 3. Null means that the type asks for no handler, which the callers report as success.
handler_list* choose_fd_list(int type) {
    switch (type) {
    case 0:
    case 3: return &rt_fd_lists[0];
    case 1:
    case 4: return &rt_fd_lists[1];
    case 2: return &rt_fd_lists[2];
    case RT_FD_IGNORED: return nullptr;
    default: PFM_PANIC();
    }
}

handler_list* choose_set_list(int type) {
    if (type < 0 || type > 2) PFM_PANIC();
    return &rt_fd_set_lists[type];
}

// Unlinks and frees the handler matching fd or set; 1 when there was one.
int remove_handler(handler_list* list, int fd, const rt_fd_set* set) {
    crit lock;
    for (fd_handler** link = &list->head; *link != nullptr; link = &(*link)->next) {
        fd_handler* h = *link;
        if ((set == nullptr && h->fd == fd && h->fd_set_fds == nullptr) ||
            (set != nullptr && h->fd_set_fds == set)) {
            *link = h->next;
            --list->count;
            rt_fd_removed.store(1);
            lock.unlock();
            stg_free(h);
            return 1;
        }
    }
    return 0;
}

// Puts a copy of the handler at the head of the list (under rt_crit);
// false, with the lock released and the failure reported, on exhaustion.
bool add_handler(crit& lock, handler_list* list, const fd_handler& proto) {
    auto* h = static_cast<fd_handler*>(stg_malloc(sizeof(fd_handler)));
    if (h == nullptr) {
        lock.unlock();
        malloc_failed(__LINE__);
        return false;
    }
    *h = proto;
    h->next = list->head;
    list->head = h;
    ++list->count;
    return true;
}

// ---- The wait --------------------------------------------------------------

int highest_in(const rt_fd_set* s) {
    // Word 1 holding 0x5 means descriptors 32 and 34: 1 * 32 + 31 less 29 leading zeros gives 34.
    // An empty set gives -1.
    for (int w = RT_FD_SET_NUM - 1; w >= 0; --w) {
        if (s->bits[w] != 0) return w * 32 + 31 - __builtin_clz(s->bits[w]);
    }
    return -1;
}

// Runs the handlers of one list whose descriptors are ready (under rt_crit,
// which it releases around each callback).
void dispatch_singles(crit& lock, handler_list* list, rt_fd_set* ready) {
restart:
    for (fd_handler* h = list->head; h != nullptr; h = h->next) {
        if (!rt_fd_isset(ready, h->fd)) continue;
        // Cleared before the callback, so a restart from the head does not run the same handler
        // again for this wait. It also keeps the descriptor from the set handlers, which get only
        // the bits left over.
        rt_fd_clr_bit(ready, h->fd);
        auto cb = reinterpret_cast<rt_fd_callback_t>(h->callback);
        // Copied out while the lock is held: the callback may unregister its own handler, which
        // frees h.
        int fd = h->fd;
        void* arg = h->arg;
        lock.unlock();
        cb(fd, arg);
        lock.lock();
        // Without a removal h is still linked and the walk goes on from it. Handlers added
        // meanwhile sit at the head, behind the walk.
        if (rt_fd_removed.exchange(0) != 0) goto restart;
    }
}

// Gives each set handler the ready descriptors that are in its own set and that no earlier handler
// took. subset is refilled for each handler, so a callback must not keep the pointer it gets.
void dispatch_sets(crit& lock, handler_list* list, rt_fd_set* ready, rt_fd_set* subset) {
restart:
    for (fd_handler* h = list->head; h != nullptr; h = h->next) {
        std::uint32_t any = 0;
        for (int w = RT_FD_SET_NUM - 1; w >= 0; --w) {
            std::uint32_t bits = ready->bits[w] & h->fd_set_fds->bits[w];
            subset->bits[w] = bits;
            ready->bits[w] &= ~bits;
            any |= bits;
        }
        if (any == 0) continue;
        auto cb = reinterpret_cast<rt_fd_set_callback_t>(h->callback);
        void* arg = h->arg;
        lock.unlock();
        cb(subset, arg);
        lock.lock();
        if (rt_fd_removed.exchange(0) != 0) goto restart;
    }
}

// Entered with exactly one raise inhibit, which it leaves before any
// callback runs.
void rt_wait(const struct timeval* timeout) {
    if (scratch == nullptr) {
        scratch = static_cast<rt_fd_set*>(stg_malloc(4 * sizeof(rt_fd_set)));
        if (scratch == nullptr) {
            malloc_failed(__LINE__);
            PFM_PANIC();
        }
    }
    rt_fd_set* sets = scratch;
    bool built[3] = {true, false, false};
    int highest = -1;
    {
        crit lock;
        for (int k = 0; k < 3; ++k) {
            built[k] =
                k == 0 || rt_fd_lists[k].head != nullptr || rt_fd_set_lists[k].head != nullptr;
            if (!built[k]) continue;
            std::memset(&sets[k], 0, sizeof(rt_fd_set));
            for (fd_handler* h = rt_fd_lists[k].head; h != nullptr; h = h->next) {
                rt_fd_set_bit(&sets[k], h->fd);
                highest = std::max(highest, h->fd);
            }
            for (fd_handler* h = rt_fd_set_lists[k].head; h != nullptr; h = h->next) {
                for (int w = 0; w < RT_FD_SET_NUM; ++w) sets[k].bits[w] |= h->fd_set_fds->bits[w];
                highest = std::max(highest, highest_in(h->fd_set_fds));
            }
        }
    }

    static const short events[3] = {POLLIN, POLLOUT, POLLPRI};
    static std::vector<pollfd> fds;  // main thread only
    fds.clear();
    // With no descriptors highest is -1, and -1 / 32 is 0 in C++, so word 0 is looked at and found
    // empty. With highest 34, words 0 and 1 are visited.
    const int last_word = highest / 32;
    for (int w = 0; w <= last_word; ++w) {
        std::uint32_t any = 0;
        for (int k = 0; k < 3; ++k) {
            if (built[k]) any |= sets[k].bits[w];
        }
        // Each pass takes the lowest set bit and drops it: 0x6 in word 1 yields 33, then 34.
        // Merging the three sets first gives a descriptor one pollfd with all its events joined.
        while (any != 0) {
            int fd = w * 32 + __builtin_ctz(any);
            any &= any - 1;
            short want = 0;
            for (int k = 0; k < 3; ++k) {
                if (built[k] && rt_fd_isset(&sets[k], fd)) want |= events[k];
            }
            fds.push_back({fd, want, 0});
        }
    }
    const std::size_t used = fds.size();
    fds.push_back({-1, 0, 0});  // the notify channel's place
    int n = pfm_poll_inhibited(fds.data(), used, timeout);
    if (n > 0) {
        for (std::size_t i = 0; i < used; ++i) {
            // A descriptor closed behind the loop's back fails the wait, as
            // select would with EBADF.
            if ((fds[i].revents & POLLNVAL) != 0) {
                errno = EBADF;
                n = -1;
                break;
            }
        }
    }
    if (n == 0) {
        pfm_enable();
        return;
    }
    if (n < 0) {
        // EINTR ends the wait quietly and rt_run looks at its state again; another error, the
        // EBADF set above included, fails the assertion.
        PFM_ASSERT(errno == EINTR);
        pfm_enable();
        return;
    }
    // The sets now change from what was asked to what is ready. Words above last_word are still
    // zero from the build, so clearing up to it is enough.
    for (int k = 0; k < 3; ++k) {
        if (built[k]) std::memset(&sets[k], 0, static_cast<std::size_t>(last_word + 1) * 4);
    }
    for (std::size_t i = 0; i < used; ++i) {
        for (int k = 0; k < 3; ++k) {
            if (pfm_poll_ready(fds[i], events[k])) rt_fd_set_bit(&sets[k], fds[i].fd);
        }
    }
    pfm_enable();
    rt_fd_removed.store(0);
    crit lock;
    for (int k = 0; k < 3; ++k) {
        if (!built[k]) continue;
        dispatch_singles(lock, &rt_fd_lists[k], &sets[k]);
        dispatch_sets(lock, &rt_fd_set_lists[k], &sets[k], &sets[3]);
    }
}

}  // namespace

// ---- Limits ----------------------------------------------------------------

int rt_init() {
    rt_num_fds = RT_NUM_FDS;
    rt_inited.store(1, std::memory_order_release);
    return 1;
}

// ---- Timers ----------------------------------------------------------------

rt_event* rt_sched_abs(rt_callback_t callback, void* arg, const struct timeval* when) {
    return schedule(callback, arg, *when, nullptr);
}

rt_event* rt_sched_rel(rt_callback_t callback, void* arg, const struct timeval* timeout) {
    struct timeval abs_time {};
    date_get_timeval(&abs_time);
    PFM_ASSERT(timeout->tv_sec >= 0 && timeout->tv_sec < abs_time.tv_sec);
    // Carry the microseconds only: the cap of rt_normalize_timeout is for
    // waits, and an absolute time lies far above it.
    long long usec = static_cast<long long>(abs_time.tv_usec) + timeout->tv_usec;
    // From 1000 s 900000 us, a timeout of 2 s 300000 us sums to 1200000 us, which carries one
    // second: due at 1003 s 200000 us.
    long long sec = static_cast<long long>(abs_time.tv_sec) + timeout->tv_sec + usec / 1000000;
    usec %= 1000000;
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    abs_time.tv_sec = static_cast<time_t>(sec);
    abs_time.tv_usec = static_cast<suseconds_t>(usec);
    return schedule(callback, arg, abs_time, nullptr);
}

rt_event* rt_sched(rt_callback_t callback, void* arg, int seconds) {
    return schedule(callback, arg, now_plus(seconds), nullptr);
}

// Uses the caller's record, which must stay in place until the event has run or been cancelled;
// max_event_size is the room the caller set aside for it. With a null record the loop supplies its
// own.
rt_event* rt_sched_int(rt_callback_t callback, void* arg, int seconds, rt_event* record,
                       std::size_t max_event_size) {
    PFM_ASSERT(max_event_size >= sizeof(struct rt_event));
    return schedule(callback, arg, now_plus(seconds), record);
}

// Returns 1 when the timer was still pending, 0 when it had run or been cancelled. schedule may
// hand a retired loop record out again, so a handle must not be used once its timer is done.
int rt_unsched(rt_event* event) {
    crit lock;
    if (event->mark != RT_EVENT_SCHEDULED) return 0;
    retire_event(event);
    return 1;
}

// Cancels the timer and schedules a new one, counted from now. Callback and argument are copied
// under the lock, as the retired record may be reused at once. The new timer takes a loop record
// even if the old one was the caller's, so only the returned pointer counts afterwards.
rt_event* rt_resched(rt_event* event, int seconds) {
    rt_callback_t callback;
    void* arg;
    {
        crit lock;
        if (event->mark != RT_EVENT_SCHEDULED) return nullptr;
        callback = event->callback;
        arg = event->arg;
        retire_event(event);
    }
    return schedule(callback, arg, now_plus(seconds), nullptr);
}

// Brings the microseconds into 0 to 999999 so that the sign sits in the seconds alone: 0 s -1 us
// becomes -1 s 999999 us. rt_run relies on this to tell an overdue timer by its seconds.
void rt_normalize_timeout(struct timeval* tv) {
    if (tv == nullptr) return;
    long long sec = tv->tv_sec;
    long long usec = tv->tv_usec;
    sec += usec / 1000000;
    usec %= 1000000;
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    // A capped wait merely ends early: rt_run works out the remaining time again on its next turn.
    if (sec > 100000000) sec = 100000000;
    tv->tv_sec = static_cast<time_t>(sec);
    tv->tv_usec = static_cast<suseconds_t>(usec);
}

// ---- Descriptor handlers ---------------------------------------------------

int rt_fd_validate_max_fd(int fd) {
    ensure_limits();
    if (fd >= 0 && fd < rt_num_fds) return 1;
    imsg_print(IMSG_ERROR, &_rt_ks_msg_table, MSG_FD_TOO_LARGE, fd);
    return 0;
}

int rt_handle_fd(int type, rt_fd_callback_t callback, int fd, void* arg) {
    // A negative descriptor would index outside the loop's sets: refused
    // like one that is too large.
    if (rt_fd_validate_max_fd(fd) == 0) return 0;
    {
        crit lock;
        handler_list* list = choose_fd_list(type);
        if (list == nullptr) return 1;
        for (fd_handler* elem = list->head; elem != nullptr; elem = elem->next) {
            PFM_ASSERT(elem->fd != fd);
        }
        if (list->count > max_handlers) return 0;
        if (!add_handler(lock, list,
                         {nullptr, reinterpret_cast<void*>(callback), fd, nullptr, arg})) {
            return 0;
        }
    }
    wake_loop();
    return 1;
}

int rt_unhandle_fd(int type, int fd) {
    handler_list* list;
    {
        crit lock;
        list = choose_fd_list(type);
    }
    if (list == nullptr) return 1;
    return remove_handler(list, fd, nullptr);
}

// Sets are told apart by address, not by content. The same pointer twice on one list fails the
// assertion, while two sets with common descriptors are accepted and the handler nearer the head
// gets the shared ones.
int rt_handle_fd_set(int type, rt_fd_set_callback_t callback, rt_fd_set* fd_set_fds, void* arg) {
    ensure_limits();
    {
        crit lock;
        handler_list* list = choose_set_list(type);
        for (fd_handler* elem = list->head; elem != nullptr; elem = elem->next) {
            PFM_ASSERT(elem->fd_set_fds != fd_set_fds);
        }
        if (!add_handler(lock, list,
                         {nullptr, reinterpret_cast<void*>(callback), -1, fd_set_fds, arg})) {
            return 0;
        }
    }
    wake_loop();
    return 1;
}

int rt_unhandle_fd_set(int type, rt_fd_set* set) {
    handler_list* list = choose_set_list(type);
    return remove_handler(list, -1, set);
}

// ---- The loop --------------------------------------------------------------

void rt_run() {
    PFM_ASSERT(ZEPHTHREAD_IS_MAIN_THREAD());
    ensure_limits();
    while (rt_shutdown_flag.load() == 0) {
        // Given up once on each path through the body: rt_wait ends it, or it is ended here before
        // a timer's callback runs.
        pfm_inhibit();
        crit lock;
        if (rt_event_list == nullptr) {
            lock.unlock();
            rt_wait(nullptr);
            continue;
        }
        rt_event* first = rt_event_list;
        struct timeval now {};
        date_get_timeval(&now);
        struct timeval tv {};
        tv.tv_sec = first->time.tv_sec - now.tv_sec;
        tv.tv_usec = first->time.tv_usec - now.tv_usec;
        rt_normalize_timeout(&tv);
        // A timer counts as overdue only past its time. At exactly its time tv is zero and the
        // loop polls the descriptors without waiting; one microsecond later tv_sec is -1 and the
        // timer runs.
        if (tv.tv_sec < 0) {
            rt_callback_t callback = first->callback;
            void* arg = first->arg;
            // Retired before it runs, so the callback finds its event already done and can
            // schedule anew. One timer runs per turn, and overdue ones go ahead of the
            // descriptors.
            retire_event(first);
            lock.unlock();
            pfm_enable();
            callback(arg);
            continue;
        }
        lock.unlock();
        rt_wait(&tv);
    }
    crit lock;
    // Back to 0 so that rt_run can be called again. A shutdown requested before rt_run makes it
    // return without a single turn.
    rt_shutdown_flag.store(0);
}

// One pass over the descriptors without waiting; timers are left to rt_run.
void rt_poll() {
    PFM_ASSERT(ZEPHTHREAD_IS_MAIN_THREAD());
    ensure_limits();
    pfm_inhibit();
    struct timeval zero {};
    rt_wait(&zero);
}

// From a callback the flag is enough, since rt_run tests it after the callback returns; a call
// from another thread also has to wake the loop.
void rt_shutdown() {
    {
        crit lock;
        rt_shutdown_flag.store(1);
    }
    wake_loop();
}

// ---- Worker threads --------------------------------------------------------

int rt_set_worker_threads(int count) {
    // Here 1 means failure and 0 success, the reverse of the descriptor calls above. A count of 0
    // switches the multithread mode off and leaves the maximum alone; 4 switches it on, then sets
    // the maximum to 4.
    if (count < 0) return 1;
    int mode = count > 0 ? 1 : 0;
    if (!ks_rpc_control(KS_RPC_SVC_MTMODE_SET, &mode)) {
        imsg_print(IMSG_ERROR, &_rt_ks_msg_table, MSG_SET_MT_MODE);
        return 1;
    }
    if (mode == 1 && !ks_rpc_control(KS_RPC_SVC_THRMAX_SET, &count)) {
        imsg_print(IMSG_ERROR, &_rt_ks_msg_table, MSG_SET_WORKERS);
        return 1;
    }
    PFM_ASSERT(ks_svc_setup_threads());
    return 0;
}

int rt_get_worker_threads(int* count) {
    int mode = 0;
    if (!ks_rpc_control(KS_RPC_SVC_MTMODE_GET, &mode)) {
        imsg_print(IMSG_ERROR, &_rt_ks_msg_table, MSG_GET_MT_MODE);
        return 1;
    }
    if (mode == 0) {
        *count = 0;
        return 0;
    }
    if (!ks_rpc_control(KS_RPC_SVC_THRMAX_GET, count)) {
        imsg_print(IMSG_ERROR, &_rt_ks_msg_table, MSG_GET_WORKERS);
        return 1;
    }
    return 0;
}

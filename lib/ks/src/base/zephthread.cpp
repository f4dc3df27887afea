// Threads: initialisation, tracing, the process thread list, creation and
// end of threads, per-thread storage and the base runtime's scratch block.
#include "ks/zephthread.h"

#include <signal.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "ks/date_token.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "base/pfm_internal.h"

// Guards the process thread list. zephthread_create holds it while calling
// zephthread_add_thread_to_proc, which takes it again, so it has to allow nested locking by one
// thread.
zephthread_mutex zephthread_lock = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
// The head starts out zeroed and not linked to itself, which is why the walks over the list stop
// at null as well as at the head.
llist_d zephthread_detail::zephthread_state_list = {nullptr, nullptr, nullptr};
// Set once by the initialisation (after which the layer counts as set up).
int zephthread_detail::trace_enabled = 0;

// Destructors run for a scratch block when its thread ends, in this order:
// date tokens, catalog text, application name, user and group caches.  A
// slot stays null while its module keeps its per-thread data elsewhere (the
// message layer frees its own texts when the thread ends).
ks_tls_dtor_t ks_tls_dtors[KS_TLS_DTOR_COUNT] = {nullptr, nullptr, nullptr, nullptr};

namespace {

std::atomic<int> zephthread_inited{0};
pthread_once_t init_once = PTHREAD_ONCE_INIT;

llist_d* list_head() {
    return &zephthread_detail::zephthread_state_list;
}

// Both a zeroed head and a head that points to itself count as an empty list and give null.
#define ZEPHTHREAD_LIST_FIRST(head)                                                                \
    ((head)->next == nullptr || (head)->next == (head) ? nullptr : (head)->next)
#define ZEPHTHREAD_LIST_LAST(head)                                                                 \
    ((head)->prev == nullptr || (head)->prev == (head) ? nullptr : (head)->prev)

// Repeats after a partial write or an interrupting signal; on another error, or when nothing is
// written, the rest of the text is dropped.
void write_stderr(const char* text, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(2, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

bool trace_switch_on() {
    const char* v = std::getenv("TRACE_ZEPHTHREAD");
    return v != nullptr && v[0] != '\0' && strcasecmp(v, "TRUE") == 0;
}

// Set on the thread that runs the initialisation while it runs.
thread_local bool initialising = false;

void do_init() {
    // Makes a nested zephthread_init on this thread return at once instead of entering the same
    // pthread_once again, which would hang.
    initialising = true;
    // Set before the steps below so that adding the first thread can already be traced.
    zephthread_detail::trace_enabled = trace_switch_on() ? 1 : 0;
    pfm_tls_init();
    using zephthread_detail::zephthread_state_list;
    ZEPHTHREAD_ASSERT(ZEPHTHREAD_LIST_FIRST(&zephthread_state_list) == NULL &&
                      ZEPHTHREAD_LIST_LAST(&zephthread_state_list) == NULL);
    // The thread that runs the initialisation did not come through zephthread_create, so it is
    // listed by hand.
    zephthread_add_thread_to_proc(pthread_self());
    // Published last: a thread that sees the flag skips the once-only call
    // and goes straight to the failure layer's key, which must exist by then.
    zephthread_inited.store(1, std::memory_order_release);
    initialising = false;
}

// Newest first; under zephthread_lock.
zephthread_state* find_locked(pthread_t thread) {
    // Entries are inserted at the end, so following prev from the head meets the latest one first.
    // The caller must hold the lock for the whole walk.
    llist_d* head = list_head();
    for (llist_d* e = head->prev; e != nullptr && e != head; e = e->prev) {
        auto* entry = static_cast<zephthread_state*>(e->data);
        if (pthread_equal(entry->thread_id, thread)) return entry;
    }
    return nullptr;
}

// The entry is unlinked under the lock and freed after it, when no walk can reach it any more. A
// thread that is not listed gives false and changes nothing.
bool remove_entry(pthread_t thread) {
    zephthread_mutex_lock(&zephthread_lock);
    zephthread_state* entry = find_locked(thread);
    if (entry != nullptr) llist_d_remove(&entry->link);
    zephthread_mutex_unlock(&zephthread_lock);
    std::free(entry);
    return entry != nullptr;
}

void trace_failure(const char* call, int err) {
    // The test keeps imsg_strerror from being called while tracing is off.
    if (zephthread_trace_on()) {
        ZEPHTHREAD_TRACE("Unable to create thread ('%s' failed): %s\n", call, imsg_strerror(err));
    }
}

// Carries the caller's routine and argument to the new thread. It lives on the heap because
// zephthread_create may return before the new thread has read it.
struct start_block {
    void* (*start)(void*);
    void* arg;
};

// Every created thread leaves the thread list when it ends, whichever way
// it ends (return, pthread_exit, zephthread_exit).
void* thread_trampoline(void* p) {
    // Copied and freed before the routine runs, since the routine may end the thread without
    // returning here.
    start_block block = *static_cast<start_block*>(p);
    std::free(p);
    // The destructor does the unlisting, so it also happens when pthread_exit unwinds the stack.
    // After zephthread_exit the entry is already gone, and the second removal finds nothing.
    struct leave_list {
        ~leave_list() { zephthread_detail::forget_thread(zephthread_detail::pfm_tls_peek()); }
    } guard;
    return block.start(block.arg);
}

pthread_key_t ks_tls_key;
pthread_once_t ks_tls_once = PTHREAD_ONCE_INIT;
std::atomic<int> ks_tls_stg_initialized{0};

// The module destructors come first because they still read the block; freeing it releases the
// area it lives in.
void ks_tls_destructor(void* block) {
    for (ks_tls_dtor_t dtor : ks_tls_dtors) {
        if (dtor != nullptr) dtor(block);
    }
    zephthread_free_tls(block);
}

// Runs once, through ks_tls_once. Without the key no thread could find its block, so failure is
// fatal.
void ks_tls_make_key() {
    if (zephthread_key_create(&ks_tls_key, ks_tls_destructor) != 0) PFM_PANIC();
}

}  // namespace

// ---- Initialisation, tracing, assertions -----------------------------------

void zephthread_init() {
    // The acquire load pairs with the release store in do_init: a thread that sees 1 also sees the
    // list and trace switch set up. Other threads arriving during the initialisation wait in
    // pthread_once.
    if (zephthread_inited.load(std::memory_order_acquire) != 0 || initialising) return;
    pthread_once(&init_once, do_init);
}

int zephthread_trace_on() {
    return zephthread_detail::trace_enabled;
}

namespace {

// The formatting half of a trace line, kept apart so that the check in
// zephthread_trace costs no stack for the line buffer.
[[gnu::noinline]] void trace_line(const char* format, va_list ap) {
    // Tracing must not disturb the errno of the code being traced, as the calls below may change
    // it.
    int saved_errno = errno;
    char line[4096];
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    // With 42000 microseconds the clock part ends in ".042": the division gives 42 and the
    // precision pads it to three digits.
    int n = std::snprintf(line, sizeof line, ">>> %s.%.3ld (zephthread): [P%u][T%lu]", clock,
                          static_cast<long>(tv.tv_usec / 1000), static_cast<unsigned>(getpid()),
                          static_cast<unsigned long>(pthread_self()));
    if (n < 0) n = 0;
    // The message is appended only if the prefix left room for at least one character besides the
    // terminator.
    if (static_cast<std::size_t>(n) < sizeof line - 1) {
        int m = std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n), format, ap);
        if (m > 0) n += m;
    }
    // vsnprintf reports the length the full text would have had, so n can exceed the buffer. A
    // total of 5000 is cut to 4095, the characters really stored.
    std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1);
    write_stderr(line, len);
    errno = saved_errno;
}

}  // namespace

void zephthread_trace(const char* format, ...) {
    if (!zephthread_trace_on()) return;
    va_list ap;
    va_start(ap, format);
    trace_line(format, ap);
    va_end(ap);
}

// Uses a stack buffer and a plain write, so it needs neither the heap nor the message layer. It
// does not return, even if formatting fails.
void zephthread_assert_fail(const char* expr, int line) {
    char text[1024];
    int n =
        std::snprintf(text, sizeof text, "zephthread assertion fail: [%lu] %s at 'zephthread':%d\n",
                      static_cast<unsigned long>(pthread_self()), expr, line);
    if (n > 0)
        write_stderr(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
    std::abort();
}

// ---- Thread ids ------------------------------------------------------------

pthread_t zephthread_self() {
    return pthread_self();
}

int zephthread_equal(pthread_t a, pthread_t b) {
    // Zero stands for no thread here: two zero ids are equal, a zero and a nonzero id are not, and
    // pthread_equal is asked only about nonzero ids.
    if (a == 0 || b == 0) return a == b ? 1 : 0;
    return pthread_equal(a, b) != 0 ? 1 : 0;
}

int zephthread_is_null(const pthread_t* thread) {
    return *thread == pthread_t{} ? 1 : 0;
}

void zephthread_set_null(pthread_t* thread) {
    *thread = pthread_t{};
}

int zephthread_once(pthread_once_t* once, void (*init)()) {
    return pthread_once(once, init);
}

// ---- Process thread list ---------------------------------------------------

zephthread_state* zephthread_add_thread_to_proc(pthread_t thread) {
    ZEPHTHREAD_TRACE("Adding thread %lu to process\n", static_cast<unsigned long>(thread));
    // Allocated before the lock is taken, to keep the locked stretch short; it is thrown away if
    // the thread turns out to be listed already.
    auto* fresh = static_cast<zephthread_state*>(std::calloc(1, sizeof(zephthread_state)));
    if (fresh == nullptr) {
        // Tracing is the only report here: the message layer needs the list.
        char text[128];
        int n = std::snprintf(text, sizeof text, "Fail to add thread %lu to process\n",
                              static_cast<unsigned long>(thread));
        if (zephthread_trace_on()) ZEPHTHREAD_TRACE("%s", text);
        (void)n;
        // Since failure ends the process, callers never get null.
        std::abort();
    }
    fresh->thread_id = thread;
    zephthread_mutex_lock(&zephthread_lock);
    // Search and insertion share one hold of the lock, so two callers cannot both list the same
    // thread.
    zephthread_state* existing = find_locked(thread);
    if (existing == nullptr) {
        // The link is a member of the entry, so an entry must be unlinked before it is freed.
        llist_d_insert(list_head(), fresh, &fresh->link, LLIST_D_AT_END);
    }
    zephthread_mutex_unlock(&zephthread_lock);
    if (existing != nullptr) {
        ZEPHTHREAD_TRACE("thread %lu has already been in state list.\n",
                         static_cast<unsigned long>(thread));
        std::free(fresh);
        return existing;
    }
    return fresh;
}

void zephthread_remove_thread_from_proc(pthread_t thread) {
    // Removing a thread that is not listed is not an error; it is only traced.
    if (!remove_entry(thread)) {
        ZEPHTHREAD_TRACE("thread %lu does not exist in state list.\n",
                         static_cast<unsigned long>(thread));
    }
}

// The lock is released before the entry is returned, and the entry is freed when its thread leaves
// the list, so the caller must know that the thread stays listed while it uses the result.
zephthread_state* zephthread_find_thread_in_proc(pthread_t thread) {
    zephthread_mutex_lock(&zephthread_lock);
    zephthread_state* entry = find_locked(thread);
    zephthread_mutex_unlock(&zephthread_lock);
    return entry;
}

void zephthread_detail::forget_thread(pfm_tls* state) {
    // Before the initialisation has finished there is no entry to give up.
    if (zephthread_inited.load(std::memory_order_acquire) == 0) return;
    // Cleared before the entry is freed, so that the state is not left pointing at released
    // memory.
    if (state != nullptr) state->thread_state = nullptr;
    remove_entry(pthread_self());
}

void zephthread_dump_thread() {
    if (!zephthread_trace_on()) return;
    zephthread_mutex_lock(&zephthread_lock);
    llist_d* head = list_head();
    // Follows next, so threads appear in the order they were added, the opposite of find_locked.
    for (llist_d* e = head->next; e != nullptr && e != head; e = e->next) {
        auto* entry = static_cast<zephthread_state*>(e->data);
        ZEPHTHREAD_TRACE("thread %lu, pending raise %d\n",
                         static_cast<unsigned long>(entry->thread_id),
                         __atomic_load_n(&entry->pending_raise, __ATOMIC_RELAXED));
    }
    zephthread_mutex_unlock(&zephthread_lock);
}

// ---- Creation and end ------------------------------------------------------

int zephthread_create(pthread_t* thread, pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    // The list and the failure layer's key must exist before the new thread starts, as it uses
    // both when it ends.
    zephthread_init();
    pthread_attr_t own;
    pthread_attr_t* use = attr;
    if (use == nullptr) {
        int err = pthread_attr_init(&own);
        if (err != 0) {
            trace_failure("pthread_attr_init", err);
            return err;
        }
        use = &own;
    }
    // Attributes made here are destroyed on the way out; the caller's stay.
    struct attr_guard {
        pthread_attr_t* made;
        ~attr_guard() {
            if (made != nullptr) pthread_attr_destroy(made);
        }
    } guard{use == &own ? &own : nullptr};
    int err = 0;
    std::size_t stack = 0;
    // Raises a stack size that is too small or unreadable to the minimum; a larger one is kept.
    // When the caller passed attributes, this changes the caller's own object.
    if (pthread_attr_getstacksize(use, &stack) != 0 || stack < ZEPHTHREAD_MIN_STACK) {
        err = pthread_attr_setstacksize(use, ZEPHTHREAD_MIN_STACK);
        if (err != 0) {
            trace_failure("pthread_attr_setstacksize", err);
            return err;
        }
    }
    auto* block = static_cast<start_block*>(std::malloc(sizeof(start_block)));
    if (block == nullptr) {
        trace_failure("pthread_create", ENOMEM);
        return ENOMEM;
    }
    *block = {start, arg};
    // Held from creation until the thread is listed. A thread that ends at once must wait for this
    // lock in remove_entry; otherwise it could look for its entry before it was added, and the
    // entry would then stay behind for a dead thread.
    zephthread_mutex_lock(&zephthread_lock);
    pthread_t created{};
    err = pthread_create(&created, use, thread_trampoline, block);
    if (err == 0) {
        zephthread_add_thread_to_proc(created);
        if (thread != nullptr) *thread = created;
    }
    zephthread_mutex_unlock(&zephthread_lock);
    if (err != 0) {
        // The trampoline never ran, so the block still belongs to this call. After a successful
        // creation the new thread frees it.
        std::free(block);
        trace_failure("pthread_create", err);
    }
    return err;
}

void zephthread_exit(void* status) {
    // Must come before pthread_exit, which does not return. It also covers threads that were not
    // started through the trampoline.
    zephthread_detail::forget_thread(zephthread_detail::pfm_tls_peek());
    if (zephthread_detail::on_main_thread()) zephthread_release_critical_section();
    pthread_exit(status);
}

int zephthread_join(pthread_t thread, void** status) {
    int err = pthread_join(thread, status);
    if (err != 0 && zephthread_trace_on()) {
        ZEPHTHREAD_TRACE("Unable to wait for thread termination ('%s' failed): %s\n",
                         "pthread_join", imsg_strerror(err));
    }
    return err;
}

int zephthread_kill(pthread_t thread, int sig) {
    return pthread_kill(thread, sig);
}

void zephthread_sleep(unsigned milliseconds) {
    // The time left after an interrupted wait is taken from the date tokens'
    // clock, like the lock timing.
    timeval start{};
    date_get_timeval(&start);
    // The deadline is fixed once, so repeated interruptions do not lengthen the sleep.
    long long end_us = static_cast<long long>(start.tv_sec) * 1000000LL + start.tv_usec +
                       static_cast<long long>(milliseconds) * 1000LL;
    long long left = static_cast<long long>(milliseconds) * 1000LL;
    while (left > 0) {
        // For 1500 milliseconds left is 1500000, which splits into 1 second and 500000
        // microseconds.
        timeval tv{static_cast<time_t>(left / 1000000LL),
                   static_cast<suseconds_t>(left % 1000000LL)};
        // Zero means the full timeout passed. After anything else the wait is worked out again:
        // interrupted 400 milliseconds into a sleep of 1500, it goes on with 1100000 microseconds.
        // Once the deadline has passed, left is zero or less and the loop ends.
        if (select(0, nullptr, nullptr, nullptr, &tv) == 0) return;
        timeval now{};
        date_get_timeval(&now);
        left = end_us - (static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_usec);
    }
}

// ---- Per-thread storage ----------------------------------------------------

int zephthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    zephthread_init();
    *key = 0;
    return pthread_key_create(key, destructor);
}

int zephthread_key_delete(pthread_key_t key) {
    return pthread_key_delete(key);
}

int zephthread_set_tls(pthread_key_t key, const void* value) {
    return pthread_setspecific(key, value);
}

void* zephthread_get_tls(pthread_key_t key) {
    ZEPHTHREAD_TRACE("zephthread_get_tls(key=%u)\n", static_cast<unsigned>(key));
    return pthread_getspecific(key);
}

void* zephthread_alloc_tls(std::uint32_t size) {
    ZEPHTHREAD_TRACE("zephthread_alloc_tls(size=%u)\n", size);
    // The block must have room for the header that records its area, even if the caller asked for
    // less.
    if (size < sizeof(zephthread_tls_header)) size = sizeof(zephthread_tls_header);
    stg_area area = stg_create_area_nr(1024);
    ZEPHTHREAD_ASSERT(area != STG_AREA_NULL);
    stg_set_zero(area);
    void* block = stg_alloc_nr(area, size);
    if (block == nullptr) {
        stg_delete_area_nr(&area);
        return nullptr;
    }
    // Clear first, then store the area: the other way round would wipe the handle that
    // zephthread_free_tls needs.
    std::memset(block, 0, size);
    static_cast<zephthread_tls_header*>(block)->area = area;
    return block;
}

void zephthread_free_tls(void* block) {
    ZEPHTHREAD_TRACE("zephthread_free_tls(tls=%u)\n",
                     static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(block)));
    if (block == nullptr) return;
    // The handle is copied out because the block lies inside the area and goes away with it.
    stg_area area = static_cast<zephthread_tls_header*>(block)->area;
    if (area != STG_AREA_NULL) stg_delete_area_nr(&area);
}

// Creates the calling thread's block on first use and returns the same one afterwards. ks_tls has
// to begin with the zephthread_tls_header, since allocation and release reach the area through the
// start of the block. Failure panics, so callers need no null check.
ks_tls* ks_tls_get() {
    pthread_once(&ks_tls_once, ks_tls_make_key);
    if (void* v = pthread_getspecific(ks_tls_key)) return static_cast<ks_tls*>(v);
    void* block = zephthread_alloc_tls(sizeof(ks_tls));
    if (block == nullptr || pthread_setspecific(ks_tls_key, block) != 0) PFM_PANIC();
    ks_tls_stg_initialized.store(1, std::memory_order_relaxed);
    return static_cast<ks_tls*>(block);
}

// Tells whether some thread has obtained its scratch block, not whether the calling one has. The
// relaxed load orders no other memory.
int ks_initialized() {
    return ks_tls_stg_initialized.load(std::memory_order_relaxed);
}

// Counts from 1 at the lowest bit: 8 gives 4, and 0 gives 0 because no bit is set.
int ks_ffs(std::uint32_t word) {
    return __builtin_ffs(static_cast<int>(word));
}

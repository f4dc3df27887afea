// Threads, mutex records, read-write locks, the library critical section,
// per-thread storage and fork.
//
// Mutex records
// -------------
// Every lock of the libraries is a zephthread_mutex: a system mutex with an
// owner and a recursion count.  The owner may take a record again without
// blocking; only the owner may release it (others get EPERM).  A record of
// the inhibiting kind (ZEPHTHREAD_MUTEX_INHIBIT) adds one raise inhibit to
// the holder while it is held, so a raise posted by another thread or a
// signal waits until the lock is released and the holder's next pending
// check (pfm_test_raise).  Records of the noraise kind serve the failure and
// thread layers, the storage-area table and the RPC runtime.
//
//     zephthread_mutex my_crit = ZEPHTHREAD_MUTEX_INITIALIZER;          // kind 1
//     zephthread_mutex low_crit = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER; // kind 2
//
// Lock-order checks and timing statistics exist only through
// zephthread_mutex_init_full.
//
// Threads
// -------
// zephthread_create starts a thread with at least a 1 MiB stack and enters it
// in the process thread list, whose entries carry the raise posted to each
// thread.  The attached main thread (zephthread_attached_tid) is the one that
// owns the library critical section; only it runs the event loop.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <cstdint>

#include "ks/list.h"
#include "ks/stg.h"

using zephthread_t = pthread_t;

// ---- Mutex records ---------------------------------------------------------

struct zephthread_mutex;

// A lock class: the handler is called with (record being taken, record of the
// same class already held at a higher level).
struct zephthread_lock_class {
    void (*violation)(zephthread_mutex* taking, zephthread_mutex* held);
};

// Seconds and microseconds, kept normalised (usec below 1,000,000).
struct zephthread_time {
    int sec;
    int usec;
};

inline constexpr int ZEPHTHREAD_MUTEX_INHIBIT = 1;  // holding inhibits raises
inline constexpr int ZEPHTHREAD_MUTEX_NORAISE = 2;  // holding does not

inline constexpr std::uint16_t ZEPHTHREAD_MUTEX_TIMING = 0x0001;  // flags bit 0

struct zephthread_mutex {
    pthread_mutex_t lock;
    pthread_t owner;                    // 0 while free
    llist_d order_link;                 // in the owner's held ordered locks
    zephthread_lock_class* lock_class;  // null: no order check
    std::int16_t level;
    std::uint16_t flags;
    int recursion_count;  // 0 while free
    int inhibit_kind;     // ZEPHTHREAD_MUTEX_INHIBIT or _NORAISE
    int acquisitions;
    zephthread_time wait_time;
    zephthread_time hold_time;
    zephthread_time cond_wait_time;
    zephthread_time taken_at;
};

#define ZEPHTHREAD_MUTEX_INITIALIZER_KIND(kind)                                                    \
    {                                                                                              \
        PTHREAD_MUTEX_INITIALIZER, 0, {nullptr, nullptr, nullptr}, nullptr, 0, 0, 0, (kind), 0,    \
            {0, 0}, {0, 0}, {0, 0}, {                                                              \
            0, 0                                                                                   \
        }                                                                                          \
    }
#define ZEPHTHREAD_MUTEX_INITIALIZER ZEPHTHREAD_MUTEX_INITIALIZER_KIND(1)
#define ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER ZEPHTHREAD_MUTEX_INITIALIZER_KIND(2)

// All return a system error number, 0 for success.
int zephthread_mutex_init(zephthread_mutex* mutex);
int zephthread_mutex_init_noraise(zephthread_mutex* mutex);
int zephthread_mutex_init_full(zephthread_mutex* mutex, int pthread_type, int level, unsigned flags,
                               zephthread_lock_class* lock_class);
int zephthread_mutex_set_noraise(zephthread_mutex* mutex);  // EINVAL for null
int zephthread_mutex_destroy(zephthread_mutex* mutex);
int zephthread_mutex_lock(zephthread_mutex* mutex);
// Takes the record only when it is free or already the caller's (EBUSY else).
int zephthread_mutex_trylock(zephthread_mutex* mutex);
// Releases one level; EPERM (1) when the caller is not the owner.
int zephthread_mutex_unlock(zephthread_mutex* mutex);

// ---- Read-write locks ------------------------------------------------------

inline constexpr int ZEPHTHREAD_RWLOCK_INHIBIT = 1;  // holding inhibits raises
inline constexpr int ZEPHTHREAD_RWLOCK_NORAISE = 2;

struct zephthread_rwlock {
    pthread_rwlock_t lock;
    int type;          // ZEPHTHREAD_RWLOCK_INHIBIT: holding inhibits raises
    pthread_t writer;  // the thread holding it for writing, 0 otherwise
};

int zephthread_rwlock_init(zephthread_rwlock* lock, int type);
int zephthread_rwlock_destroy(zephthread_rwlock* lock);
// The writer asking again gets an error at once instead of deadlocking.
int zephthread_rwlock_rdlock(zephthread_rwlock* lock);
int zephthread_rwlock_wrlock(zephthread_rwlock* lock);
int zephthread_rwlock_rdlock_trylock(zephthread_rwlock* lock);
int zephthread_rwlock_wrlock_trylock(zephthread_rwlock* lock);
int zephthread_rwlock_unlock(zephthread_rwlock* lock);

// ---- Library critical section ----------------------------------------------

extern zephthread_mutex zephthread_critical_section_mutex;
extern zephthread_mutex zephthread_lock;  // guards the process thread list

// Takes the section (recursively) and attaches the caller.
void zephthread_enter_critical_section();
// 1 when entered, 0 when another thread holds it.
int zephthread_try_enter_critical_section();
// Releases one level; only the attached thread may call it.
void zephthread_leave_critical_section();
// Releases every level the caller holds.
void zephthread_release_critical_section();
// 0 when the caller is (now) attached, 1 when another thread is.
int zephthread_attach_lib(int force);
int zephthread_try_attach_lib();
int zephthread_force_attach_lib();
pthread_t zephthread_attached_tid();

// ---- Threads ---------------------------------------------------------------

// Entry of the process thread list.
struct zephthread_state {
    pthread_t thread_id;
    int pending_raise;  // 0 for none; written by others under zephthread_lock
    llist_d link;
};

inline constexpr std::size_t ZEPHTHREAD_MIN_STACK = 1048576;

void zephthread_init();
int zephthread_once(pthread_once_t* once, void (*init)());
// Starts a thread with a stack of at least ZEPHTHREAD_MIN_STACK bytes.
// A stack size in attr below the minimum (or unreadable) is raised in attr.
int zephthread_create(pthread_t* thread, pthread_attr_t* attr, void* (*start)(void*), void* arg);
[[noreturn]] void zephthread_exit(void* status);
int zephthread_join(pthread_t thread, void** status);
int zephthread_kill(pthread_t thread, int sig);
pthread_t zephthread_self();
int zephthread_equal(pthread_t a, pthread_t b);
int zephthread_is_null(const pthread_t* thread);
void zephthread_set_null(pthread_t* thread);

// The process thread list.
zephthread_state* zephthread_add_thread_to_proc(pthread_t thread);
void zephthread_remove_thread_from_proc(pthread_t thread);
// The entry of the thread, or null (under zephthread_lock).
zephthread_state* zephthread_find_thread_in_proc(pthread_t thread);
void zephthread_dump_thread();
void zephthread_dump_fork_handlers();

// Condition waits that hand the record over: the caller holds it exactly once.
int zephthread_cond_wait(pthread_cond_t* cond, zephthread_mutex* mutex);
// 0 or ETIMEDOUT; the record is held again in both cases.
int zephthread_cond_timedwait(pthread_cond_t* cond, zephthread_mutex* mutex,
                              const struct timespec* deadline);
void zephthread_sleep(unsigned milliseconds);

// ---- Per-thread storage ----------------------------------------------------

int zephthread_key_create(pthread_key_t* key, void (*destructor)(void*));
int zephthread_key_delete(pthread_key_t key);
int zephthread_set_tls(pthread_key_t key, const void* value);
void* zephthread_get_tls(pthread_key_t key);

// A per-thread block begins with the storage area that holds it.
struct zephthread_tls_header {
    stg_area area;
};
// A zero-filled block of size bytes in an area of its own; null on failure.
void* zephthread_alloc_tls(std::uint32_t size);
void zephthread_free_tls(void* block);

// The base runtime's per-thread scratch block.  Each field belongs to the
// module named beside it, which fills it on first use (allocating from the
// block's area where it needs room).  Modules add their fields here.
struct ks_tls {
    stg_area area;        // the block's own storage area; keep first
    void* credutl_pw;     // credentials: the password-entry record
    void* credutl_gr;     // credentials: the group-entry record
    void* date_bufs;      // date tokens: result buffers and token slots
    void* strutl_bufs;    // string utilities' buffers
    char* imsg_cat_str;   // messages: the last catalog text
    void* imsg_fmt_bufs;  // messages: prefix and formatting buffers
    char* imsg_err_buf;   // messages: the error-text buffer
    char* imsg_app_name;  // messages: the thread's copy of the app name
    void* sysutl_caches;  // users and groups: name caches
    void* clp_cmd_stack;  // command-line parser: the command stack
};

// Destructors run for the block when a thread ends, before its area goes, in
// slot order; a module that keeps data in the block sets its slot once.
using ks_tls_dtor_t = void (*)(void* block);
inline constexpr int KS_TLS_DTOR_DATE = 0;      // date_token_tls_destructor
inline constexpr int KS_TLS_DTOR_CAT_STR = 1;   // imsg_cat_str_tls_destructor
inline constexpr int KS_TLS_DTOR_APP_NAME = 2;  // imsg_app_name_tls_destructor
inline constexpr int KS_TLS_DTOR_SYSUTL = 3;    // sysutl_tls_destructor
inline constexpr int KS_TLS_DTOR_COUNT = 4;
extern ks_tls_dtor_t ks_tls_dtors[KS_TLS_DTOR_COUNT];
// The calling thread's scratch block, made zero-filled on first use.
ks_tls* ks_tls_get();
// 1 once any thread has made its scratch block.
int ks_initialized();
// 1-based position of the lowest set bit, 0 for 0.
int ks_ffs(std::uint32_t word);

// ---- Fork ------------------------------------------------------------------

inline constexpr int ZEPHTHREAD_FORK_RAW = 0;        // nothing run or adjusted
inline constexpr int ZEPHTHREAD_FORK_EXEC = 1;       // all hooks; child signals unblocked
inline constexpr int ZEPHTHREAD_FORK_NO_PARENT = 2;  // no parent hooks
inline constexpr int ZEPHTHREAD_FORK_ALL = 3;        // all hooks; child mask as left

// Registers fork handlers (each may be null); ENOMEM with nothing registered.
int zephthread_atfork(void (*prepare)(), void (*parent)(), void (*child)());
// The child's process id in the parent, 0 in the child, -1 on failure.
pid_t zephthread_fork(int fork_type);

// ---- Tracing and assertions ------------------------------------------------

// One line to standard error when TRACE_ZEPHTHREAD is "TRUE" (any case).
void zephthread_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void zephthread_assert_fail(const char* expr, int line);
int zephthread_trace_on();

#define ZEPHTHREAD_ASSERT(expr) ((expr) ? (void)0 : zephthread_assert_fail(#expr, __LINE__))

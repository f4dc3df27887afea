// Mutex records, read-write locks, condition waits on mutex records and the
// library critical section.
#include <sys/time.h>

#include <cerrno>

#include "ks/imsg.h"
#include "ks/pfm.h"
#include "ks/pfm_signal.h"
#include "ks/zephthread.h"

#include "ks/date_token.h"
#include "base/pfm_internal.h"

// Adds ownership, recursion, lock ordering, timing and raise inhibition on top of pthread locks. A
// mutex goes through one shared routine for blocking and trying calls, which keeps the owner and
// count in the record; unlocking and condition waits undo and restore that same state. Read-write
// locks follow the same pattern but record just the writer. The library critical section is one
// such mutex plus the id of the attached thread, which is stored after the lock is taken and
// cleared before the last release.
zephthread_mutex zephthread_critical_section_mutex = ZEPHTHREAD_MUTEX_NORAISE_INITIALIZER;
std::atomic<pthread_t> zephthread_lib_attached_tid{0};

namespace {

// The owner field is read without the lock by the owner test; only the
// owner itself can see its own id there, so a relaxed load is enough.
pthread_t owner_of(const zephthread_mutex* mutex) {
    return __atomic_load_n(&mutex->owner, __ATOMIC_RELAXED);
}
void set_owner(zephthread_mutex* mutex, pthread_t owner) {
    __atomic_store_n(&mutex->owner, owner, __ATOMIC_RELAXED);
}

bool inhibiting(const zephthread_mutex* mutex) {
    return mutex->inhibit_kind == ZEPHTHREAD_MUTEX_INHIBIT;
}

bool timing(const zephthread_mutex* mutex) {
    return (mutex->flags & ZEPHTHREAD_MUTEX_TIMING) != 0;
}

void trace_error(const char* what, const char* call, int err) {
    ZEPHTHREAD_TRACE(what, call, imsg_strerror(err));
}

// The fields are filled in after the pthread mutex exists, so a record whose init failed must not
// be used. Level and flags are narrowed to 16 bits, and the caller has to keep them in that range,
// because check_order compares the narrowed level.
int init_record(zephthread_mutex* mutex, int type, int level, unsigned flags,
                zephthread_lock_class* lock_class, int kind) {
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) {
        trace_error("Unable to initialize mutex attribute ('%s' failed): %s\n",
                    "pthread_mutexattr_init", err);
        return err;
    }
    err = pthread_mutexattr_settype(&attr, type);
    if (err != 0) {
        trace_error("Unable to set type for mutex ('%s' failed): %s\n", "pthread_mutexattr_settype",
                    err);
        pthread_mutexattr_destroy(&attr);
        return err;
    }
    err = pthread_mutex_init(&mutex->lock, &attr);
    // The attribute object can go at once: a mutex already initialized from it is not affected.
    pthread_mutexattr_destroy(&attr);
    if (err != 0) {
        trace_error("Unable to initialize mutex ('%s' failed): %s\n", "pthread_mutex_init", err);
        return err;
    }
    mutex->owner = 0;
    mutex->order_link = llist_d{nullptr, nullptr, nullptr};
    mutex->lock_class = lock_class;
    mutex->level = static_cast<std::int16_t>(level);
    mutex->flags = static_cast<std::uint16_t>(flags);
    mutex->recursion_count = 0;
    mutex->inhibit_kind = kind;
    mutex->acquisitions = 0;
    mutex->wait_time = {0, 0};
    mutex->hold_time = {0, 0};
    mutex->cond_wait_time = {0, 0};
    mutex->taken_at = {0, 0};
    return 0;
}

// Calls the class's handler for every held record of the same class above
// this record's level.
void check_order(zephthread_mutex* mutex, pfm_tls* state) {
    llist_d* head = &state->held_locks;
    for (llist_d* e = head->next; e != nullptr && e != head;) {
        llist_d* next = e->next;  // the handler may release what it finds
        auto* held = static_cast<zephthread_mutex*>(e->data);
        // Levels must not go down within a class. While a record of level 5 is held, asking for
        // level 3 calls the handler; asking for 5 or 7 does not, as equal levels pass. Records of
        // another class are not compared.
        if (held->lock_class == mutex->lock_class && held->level > mutex->level &&
            mutex->lock_class->violation != nullptr) {
            mutex->lock_class->violation(mutex, held);
        }
        e = next;
    }
}

// Takes the record for both the blocking and the trying call. Returns 0 or the pthread error, and
// on an error the record's owner, count and list link are unchanged.
int take(zephthread_mutex* mutex, bool blocking) {
    zephthread_detail::fix_owner(mutex);
    pthread_t self = pthread_self();
    if (!blocking) ZEPHTHREAD_TRACE("pthread_mutex_trylock mutex %p\n", static_cast<void*>(mutex));
    // Recursion is settled here by the owner test, without touching the pthread mutex. The inhibit
    // count, the held list and the timings belong to the outermost lock, so a nested one changes
    // nothing but the count.
    if (owner_of(mutex) == self) {
        ++mutex->recursion_count;
        ZEPHTHREAD_TRACE("Mutex %p is locked for %d times\n", static_cast<void*>(mutex),
                         mutex->recursion_count);
        return 0;
    }
    // Stays null for a record that neither inhibits nor has a class; the later uses of state are
    // guarded by the same two conditions.
    pfm_tls* state = nullptr;
    if (inhibiting(mutex) || mutex->lock_class != nullptr) state = pfm_tls_get();
    // A trylock cannot wait, so it cannot deadlock through a wrong order and skips the check.
    if (blocking && mutex->lock_class != nullptr) check_order(mutex, state);
    // Raised before the lock is requested, so that no raise can come between getting the mutex and
    // recording its owner. A failed attempt takes it back.
    if (inhibiting(mutex)) ++state->pfm_inh_count;

    zephthread_time before{};
    if (timing(mutex)) before = zephthread_detail::now();
    int err = blocking ? pthread_mutex_lock(&mutex->lock) : pthread_mutex_trylock(&mutex->lock);
    if (err != 0) {
        if (inhibiting(mutex)) --state->pfm_inh_count;
        if (blocking) {
            trace_error("Unable to lock mutex ('%s' failed): %s\n", "pthread_mutex_lock", err);
        }
        return err;
    }
    if (timing(mutex)) {
        zephthread_time after = zephthread_detail::now();
        mutex->taken_at = after;
        zephthread_detail::time_add(mutex->wait_time, before, after);
    }
    // From here on the fields are written with the mutex held; the owner is what lets later calls
    // by this thread see a nested lock.
    set_owner(mutex, self);
    ++mutex->acquisitions;
    mutex->recursion_count = 1;
    if (mutex->lock_class != nullptr) {
        llist_d_insert(&state->held_locks, mutex, &mutex->order_link, LLIST_D_AT_END);
    }
    ZEPHTHREAD_TRACE("Mutex %p is locked\n", static_cast<void*>(mutex));
    return 0;
}

// The recursion count the calling thread holds on the critical section.
int critical_section_recur_count() {
    // The count may be read just by the owner, since another holder could be changing it; for any
    // other thread the answer is 0.
    if (owner_of(&zephthread_critical_section_mutex) != pthread_self()) return 0;
    return zephthread_critical_section_mutex.recursion_count;
}
#define CRITICAL_SECTION_RECUR_COUNT critical_section_recur_count()

void note_attached_in_list() {
    pthread_t self = pthread_self();
    if (zephthread_find_thread_in_proc(self) == nullptr) zephthread_add_thread_to_proc(self);
}

}  // namespace

// ---- Time ------------------------------------------------------------------

// Lock timing reads the same clock as the date tokens.
zephthread_time zephthread_detail::now() {
    timeval tv{};
    date_get_timeval(&tv);
    return {static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec)};
}

void zephthread_detail::time_add(zephthread_time& acc, const zephthread_time& from,
                                 const zephthread_time& to) {
    // Computed in microseconds, so a smaller usec in the later time needs no borrow. From 10 s
    // 900000 to 11 s 100000 is 1000000 - 800000 = 200000; added to a total of 2 s 900000 it gives
    // 3100000, stored as 3 s 100000.
    long long usec =
        (static_cast<long long>(to.sec) - from.sec) * 1000000LL + (to.usec - from.usec);
    // If the clock was set back between the two readings, the span counts as zero and the total
    // does not shrink.
    if (usec < 0) usec = 0;
    long long total = static_cast<long long>(acc.sec) * 1000000LL + acc.usec + usec;
    acc.sec = static_cast<int>(total / 1000000LL);
    acc.usec = static_cast<int>(total % 1000000LL);
}

// ---- Mutex records ---------------------------------------------------------

int zephthread_mutex_init(zephthread_mutex* mutex) {
    // The default pthread type is enough for nested locking, because take() counts repeated locks
    // by the owner itself.
    return init_record(mutex, PTHREAD_MUTEX_DEFAULT, 0, 0, nullptr, ZEPHTHREAD_MUTEX_INHIBIT);
}

int zephthread_mutex_init_noraise(zephthread_mutex* mutex) {
    return init_record(mutex, PTHREAD_MUTEX_DEFAULT, 0, 0, nullptr, ZEPHTHREAD_MUTEX_NORAISE);
}

int zephthread_mutex_init_full(zephthread_mutex* mutex, int pthread_type, int level, unsigned flags,
                               zephthread_lock_class* lock_class) {
    return init_record(mutex, pthread_type, level, flags, lock_class, ZEPHTHREAD_MUTEX_INHIBIT);
}

// Call it before the record is locked. Unlocking reads the kind again, so a change while it is
// held would leave the holder's inhibit count one too high.
int zephthread_mutex_set_noraise(zephthread_mutex* mutex) {
    if (mutex == nullptr) return EINVAL;
    mutex->inhibit_kind = ZEPHTHREAD_MUTEX_NORAISE;
    return 0;
}

int zephthread_mutex_destroy(zephthread_mutex* mutex) {
    zephthread_detail::fix_owner(mutex);
    int err = pthread_mutex_destroy(&mutex->lock);
    if (err != 0 && zephthread_trace_on()) {
        ZEPHTHREAD_TRACE("Unable to destroy mutex %u\n",
                         static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(mutex)));
    }
    return err;
}

int zephthread_mutex_lock(zephthread_mutex* mutex) {
    return take(mutex, true);
}

int zephthread_mutex_trylock(zephthread_mutex* mutex) {
    return take(mutex, false);
}

// Returns EPERM when the caller is not the owner. Three nested locks need three calls: the first
// two lower the count from 3 to 1, and the third releases the pthread mutex.
int zephthread_mutex_unlock(zephthread_mutex* mutex) {
    zephthread_detail::fix_owner(mutex);
    if (owner_of(mutex) != pthread_self()) {
        ZEPHTHREAD_TRACE("Fail to unlock mutex %u, for it's not the owner\n",
                         static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(mutex)));
        return EPERM;
    }
    if (mutex->recursion_count > 1) {
        --mutex->recursion_count;
        ZEPHTHREAD_TRACE("Mutex %p recursion count decrease to %d\n", static_cast<void*>(mutex),
                         mutex->recursion_count);
        return 0;
    }
    mutex->recursion_count = 0;
    // Cleared while the mutex is still held. After the release another thread may store its own
    // id, and a late clear would wipe that out.
    set_owner(mutex, 0);
    if (mutex->lock_class != nullptr) llist_d_remove(&mutex->order_link);
    if (timing(mutex)) {
        zephthread_detail::time_add(mutex->hold_time, mutex->taken_at, zephthread_detail::now());
        mutex->taken_at = {0, 0};
    }
    // Read before the release, since afterwards the record may belong to another thread.
    bool inhibit = inhibiting(mutex);
    int err = pthread_mutex_unlock(&mutex->lock);
    if (err != 0) {
        trace_error("Unable to unlock mutex ('%s' failed): %s\n", "pthread_mutex_unlock", err);
        return err;
    }
    // No pending check here: a raise held back by the record arrives at the
    // caller's next check (pfm_test_raise for at once).
    if (inhibit) --pfm_tls_get()->pfm_inh_count;
    ZEPHTHREAD_TRACE("Mutex %p is unlocked\n", static_cast<void*>(mutex));
    return 0;
}

// ---- Condition waits -------------------------------------------------------

namespace {

// Hands the record over for a wait and takes it back (err from the wait).
template <typename Wait>
int cond_wait_common(zephthread_mutex* mutex, Wait wait) {
    zephthread_detail::fix_owner(mutex);
    pthread_t self = pthread_self();
    ZEPHTHREAD_ASSERT(mutex->owner == self);
    // A condition wait gives up the pthread mutex entirely and the count is set back to 1
    // afterwards, so a nested lock would lose its outer levels. Callers must hold the record
    // exactly once.
    ZEPHTHREAD_ASSERT(mutex->recursion_count == 1);
    ZEPHTHREAD_TRACE("Waiting for condition %u\n",
                     static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(mutex)));
    set_owner(mutex, 0);
    mutex->recursion_count = 0;
    pfm_tls* state = inhibiting(mutex) ? pfm_tls_get() : nullptr;
    // The mutex is not held during the wait, so its share of the inhibit count is given back for
    // that time and taken again on return.
    if (state != nullptr) --state->pfm_inh_count;
    zephthread_time started{};
    if (timing(mutex)) {
        started = zephthread_detail::now();
        // The hold ends where the wait begins. The time until the wait returns, including getting
        // the mutex back, goes to cond_wait_time, and a new hold starts from there.
        zephthread_detail::time_add(mutex->hold_time, mutex->taken_at, started);
    }
    int err = wait();
    if (timing(mutex)) {
        zephthread_time after = zephthread_detail::now();
        mutex->taken_at = after;
        zephthread_detail::time_add(mutex->cond_wait_time, started, after);
    }
    if (state != nullptr) ++state->pfm_inh_count;
    // A timed-out wait also returns with the mutex held, so ownership is restored whatever err
    // says.
    set_owner(mutex, self);
    mutex->recursion_count = 1;
    ++mutex->acquisitions;
    ZEPHTHREAD_TRACE("Got condition %u\n",
                     static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(mutex)));
    return err;
}

}  // namespace

// As with pthread_cond_wait, a return does not prove that the condition holds; callers test it
// again in a loop.
int zephthread_cond_wait(pthread_cond_t* cond, zephthread_mutex* mutex) {
    return cond_wait_common(mutex, [&] {
        ZEPHTHREAD_ASSERT(pthread_cond_wait(cond, &(mutex->lock)) == 0);
        return 0;
    });
}

// Returns 0 or ETIMEDOUT, with the record held in both cases. The deadline is a point in time, not
// a length of wait.
int zephthread_cond_timedwait(pthread_cond_t* cond, zephthread_mutex* mutex,
                              const struct timespec* deadline) {
    return cond_wait_common(mutex, [&] {
        int err = pthread_cond_timedwait(cond, &mutex->lock, deadline);
        ZEPHTHREAD_ASSERT(err == 0 || err == ETIMEDOUT);
        return err;
    });
}

// ---- Read-write locks ------------------------------------------------------

namespace {

// Serves the four lock calls: write chooses the kind of lock, always_try whether the caller asked
// not to wait. Returns 0 or the pthread error. Readers leave no mark in the record, so a thread
// must give up its read lock before it asks for the write lock.
int rw_take(zephthread_rwlock* lock, bool write, bool always_try) {
    pthread_t self = pthread_self();
    const char* verb = write ? (always_try ? "pthread_rwlock_trywrlock" : "pthread_rwlock_wrlock")
                             : (always_try ? "pthread_rwlock_tryrdlock" : "pthread_rwlock_rdlock");
    ZEPHTHREAD_TRACE("%s rwlock %p\n", verb, static_cast<void*>(lock));
    pfm_tls* state = lock->type == ZEPHTHREAD_RWLOCK_INHIBIT ? pfm_tls_get() : nullptr;
    if (state != nullptr) ++state->pfm_inh_count;
    // The writer asking again only tries, so it fails instead of deadlocking.
    bool try_only =
        always_try || pthread_equal(__atomic_load_n(&lock->writer, __ATOMIC_RELAXED), self);
    int err;
    if (write) {
        err = try_only ? pthread_rwlock_trywrlock(&lock->lock) : pthread_rwlock_wrlock(&lock->lock);
    } else {
        err = try_only ? pthread_rwlock_tryrdlock(&lock->lock) : pthread_rwlock_rdlock(&lock->lock);
    }
    if (err != 0) {
        if (state != nullptr) --state->pfm_inh_count;
        // A busy lock is an ordinary answer for the trylock calls and is not traced; for the
        // others an error is unexpected, including the refusal given to a writer that asks again.
        if (!always_try) {
            trace_error(write ? "Unable to wrlock rwlock ('%s' failed): %s\n"
                              : "Unable to rdlock rwlock ('%s' failed): %s\n",
                        verb, err);
        }
        return err;
    }
    // Stored after the lock is won and cleared before it is given up, so a thread that finds its
    // own id here really holds the write lock.
    if (write) __atomic_store_n(&lock->writer, self, __ATOMIC_RELAXED);
    ZEPHTHREAD_TRACE(write ? "Got WRITE rwlock: rwlock: %p, type %d, owner %lu\n"
                           : "Got READ rwlock: rwlock: %p, type %d, owner %lu\n",
                     static_cast<void*>(lock), lock->type, static_cast<unsigned long>(self));
    return 0;
}

}  // namespace

int zephthread_rwlock_init(zephthread_rwlock* lock, int type) {
    int err = pthread_rwlock_init(&lock->lock, nullptr);
    if (err != 0) {
        trace_error("Unable to initialize rwlock ('%s' failed): %s\n", "pthread_rwlock_init", err);
        return err;
    }
    lock->type = type;
    lock->writer = 0;
    return 0;
}

int zephthread_rwlock_destroy(zephthread_rwlock* lock) {
    int err = pthread_rwlock_destroy(&lock->lock);
    if (err != 0 && zephthread_trace_on()) {
        ZEPHTHREAD_TRACE("Unable to destroy rwlock %u\n",
                         static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(lock)));
    }
    return err;
}

int zephthread_rwlock_rdlock(zephthread_rwlock* lock) {
    return rw_take(lock, false, false);
}
int zephthread_rwlock_wrlock(zephthread_rwlock* lock) {
    return rw_take(lock, true, false);
}
int zephthread_rwlock_rdlock_trylock(zephthread_rwlock* lock) {
    return rw_take(lock, false, true);
}
int zephthread_rwlock_wrlock_trylock(zephthread_rwlock* lock) {
    return rw_take(lock, true, true);
}

int zephthread_rwlock_unlock(zephthread_rwlock* lock) {
    pthread_t self = pthread_self();
    bool was_writer = pthread_equal(__atomic_load_n(&lock->writer, __ATOMIC_RELAXED), self);
    // Cleared before the release: once released, another writer may store
    // its own id.
    if (was_writer) __atomic_store_n(&lock->writer, pthread_t{0}, __ATOMIC_RELAXED);
    int err = pthread_rwlock_unlock(&lock->lock);
    if (err != 0) {
        // The release failed and the lock is still held, so the writer's mark is put back for
        // later calls.
        if (was_writer) __atomic_store_n(&lock->writer, self, __ATOMIC_RELAXED);
        trace_error("Unable to unlock rwlock ('%s' failed): %s\n", "pthread_rwlock_unlock", err);
        return err;
    }
    if (lock->type == ZEPHTHREAD_RWLOCK_INHIBIT) --pfm_tls_get()->pfm_inh_count;
    ZEPHTHREAD_TRACE("Unlocked rwlock: %p\n", static_cast<void*>(lock));
    return 0;
}

// ---- Library critical section ----------------------------------------------

void zephthread_enter_critical_section() {
    zephthread_init();
    ZEPHTHREAD_TRACE("Will enter Corvandel critical section\n");
    zephthread_mutex_lock(&zephthread_critical_section_mutex);
    // Done with the section held, as are the attachment and the thread list entry that follow. A
    // nested entry repeats these steps and stores the same id again.
    pfm_flush_notify_channel();
    zephthread_lib_attached_tid.store(pthread_self(), std::memory_order_relaxed);
    note_attached_in_list();
    ZEPHTHREAD_TRACE("Has entered Corvandel critical section\n");
}

// Returns 1 when the section was entered and 0 when it was not, the reverse of
// zephthread_mutex_trylock, where 0 means success.
int zephthread_try_enter_critical_section() {
    zephthread_init();
    if (zephthread_mutex_trylock(&zephthread_critical_section_mutex) != 0) return 0;
    pfm_flush_notify_channel();
    zephthread_lib_attached_tid.store(pthread_self(), std::memory_order_relaxed);
    note_attached_in_list();
    ZEPHTHREAD_TRACE("Has entered Corvandel critical section\n");
    return 1;
}

void zephthread_leave_critical_section() {
    // The local name hides the global one, hence the :: on the load and on the store below.
    pthread_t zephthread_lib_attached_tid =
        ::zephthread_lib_attached_tid.load(std::memory_order_relaxed);
    ZEPHTHREAD_ASSERT(zephthread_equal(zephthread_lib_attached_tid, zephthread_self()));
    ZEPHTHREAD_ASSERT(CRITICAL_SECTION_RECUR_COUNT > 0);
    // Just the outermost leave ends the attachment, and it does so before unlocking: a store after
    // the unlock could erase the id of the next thread to enter.
    if (CRITICAL_SECTION_RECUR_COUNT == 1) {
        ::zephthread_lib_attached_tid.store(0, std::memory_order_relaxed);
    }
    zephthread_mutex_unlock(&zephthread_critical_section_mutex);
    ZEPHTHREAD_TRACE("Has left Corvandel critical section\n");
}

// Leaves as many levels as the calling thread holds, so it does nothing for a thread that holds
// none.
void zephthread_release_critical_section() {
    while (CRITICAL_SECTION_RECUR_COUNT > 0) zephthread_leave_critical_section();
}

// Returns 0 if the calling thread is now attached and 1 if another thread is. The section itself
// is not locked. Force counts just when it is exactly 1, and then replaces another thread's id;
// zephthread_leave_critical_section asserts that the id is still the leaver's own.
int zephthread_attach_lib(int force) {
    pthread_t self = pthread_self();
    pthread_t attached = zephthread_lib_attached_tid.load(std::memory_order_relaxed);
    if (attached == 0 || force == 1) {
        zephthread_lib_attached_tid.store(self, std::memory_order_relaxed);
        return 0;
    }
    return pthread_equal(attached, self) ? 0 : 1;
}

int zephthread_try_attach_lib() {
    return zephthread_attach_lib(0);
}
int zephthread_force_attach_lib() {
    return zephthread_attach_lib(1);
}

pthread_t zephthread_attached_tid() {
    return zephthread_lib_attached_tid.load(std::memory_order_relaxed);
}

// The main thread here is the attached one, not the first thread of the process; with nobody
// attached the answer is false for every caller.
bool zephthread_detail::on_main_thread() {
    pthread_t attached = zephthread_lib_attached_tid.load(std::memory_order_relaxed);
    return attached != 0 && pthread_equal(attached, pthread_self());
}

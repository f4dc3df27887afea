// Failure frames and raises.
//
// A failure inside a program travels as a *raise*: one positive int status
// that leaves the running code at once and arrives at the innermost failure
// frame (cleanup record) of the raising thread.  A raise is a C++ exception
// of type pfm_raise_exception thrown by pfm_raise(); nothing ever longjmps.
//
// Protected blocks
// ----------------
// Every piece of code that catches raises is written with this one spelling:
//
//     PFM_TRY {
//         ... body ...
//     } PFM_CATCH(status) {
//         ... handler: clean up, then either
//         pfm_raise(status);     // pass it on to the next outer frame, or
//         pfm_enable();          // swallow it (leaves the catch's inhibit)
//     } PFM_END;
//
// PFM_TRY declares a pfm_cleanup_rec in the block's stack frame and arms it
// (pfm_cleanup_start with status 0).  Falling off the end of the body
// releases it (pfm_cleanup_rls).  A raise re-enters at PFM_CATCH: the record
// is popped, its saved inhibit depths are restored and one raise inhibit is
// added, so the handler runs at the block's depth plus 1 (pfm_cleanup_start
// with the raise status).  `status` is an int visible in the handler.
//
// Leaving the body early (return, break, a non-raise C++ exception) releases
// the record on the way out through the frame's destructor, so a block never
// returns with its record armed.  Only pfm_raise_exception is caught; other
// C++ exceptions pass through untouched.  Code between a raise and its frame
// must let pfm_raise_exception pass (no catch (...) that swallows it), or the
// frame chain and the inhibit depths go out of step.
//
// A raise with no frame ends the process through pfm_exit (main thread) or
// the thread (other threads); pfm_raise then does not throw.  Inhibits
// (pfm_inhibit, or holding an inhibiting mutex record) hold back raises
// posted by other threads and signals until the depth returns to 0; a raise
// made by the thread's own code always goes at once.
//
// pfm_cleanup_reset re-arms a tripped record as the innermost one, but a
// later raise cannot re-enter a C++ try block: it leaves the handler for the
// next outer frame, and the reset record is unchained on the way.
#pragma once

#include <pthread.h>
#include <cstdint>
#include <exception>

#include "ks/list.h"
#include "ks/pfm_signal.h"  // process set-up, pfm_exit, the notify channel

inline constexpr std::uint32_t MAGIC_SET = 0xFA01BEEFu;
inline constexpr std::uint32_t MAGIC_TRIPPED = 0x05FE4110u;

// The cleanup record of one protected block.  The execution context that the
// original design saves here is the C++ try block itself.
struct pfm_cleanup_rec {
    std::uint32_t magic;
    pfm_cleanup_rec* previous;
    int inh;       // raise-inhibit depth when armed
    int inh_susp;  // suspend-inhibit depth when armed
    pthread_t thr_id;
    int status;  // 0 when entered, the raise status when caught
};

struct zephthread_state;  // entry in the process thread list (zephthread.h)
struct zephthread_mutex;

// A thread's failure state.
struct pfm_tls {
    zephthread_state* thread_state;
    // Head of the chain of mutex records with a lock class that the thread
    // holds (their order links), oldest first.
    llist_d held_locks;
    pfm_cleanup_rec* cl_rec_root;
    int pfm_inh_count;
    int pfm_inh_susp;
};

// The exception that carries a raise.  Thrown only by pfm_raise.
class pfm_raise_exception final : public std::exception {
public:
    explicit pfm_raise_exception(int status) noexcept : status_(status) {}
    int status() const noexcept { return status_; }
    const char* what() const noexcept override { return "pfm raise"; }

private:
    int status_;
};

// Record protocol.  pfm_cleanup_start(rec, 0) arms; pfm_cleanup_start with
// rec->status set to the raise status (re-entry) pops and returns it.
int pfm_cleanup_start(pfm_cleanup_rec* rec, int flags);
int pfm_cleanup_rls(pfm_cleanup_rec* rec);
int pfm_cleanup_reset(pfm_cleanup_rec* rec);

// Transfers control to the innermost frame of the calling thread.  Returns
// only when it forwards (on the signal thread, or off the main thread in a
// process of type 4), or with no frame when pfm_exit returns (types 2, 3).
void pfm_raise(int status);

void pfm_inhibit();
void pfm_enable();
void pfm_inhibit_suspend();
void pfm_enable_suspend();
int pfm_inhibit_count();
int pfm_inhibit_suspend_count();
void pfm_test_raise(pfm_tls* state);

void pfm_notify_cc_thread(int status);
void zephthread_notify_raise(int status);
void zephthread_reset_raise(pfm_tls* state);
int zephthread_pending_raise(pfm_tls* state);

// The failure layer's messages ("ks_lib", "pfm", set 19): 0 the panic,
// 1 the failed assertion.
extern const imsg_msg_table _pfm_ks_msg_table;

[[noreturn]] void pfm_panic(const char* file, int line);
[[noreturn]] void pfm_assert_fail(const char* expr, const char* file, int line);

pfm_tls* pfm_tls_get();
void pfm_tls_init();

#define PFM_ASSERT(expr) ((expr) ? (void)0 : pfm_assert_fail(#expr, __FILE__, __LINE__))
#define PFM_PANIC() pfm_panic(__FILE__, __LINE__)

namespace pfm_detail {
// RAII side of a protected block: arms the record on construction and makes
// sure it is off the chain when the block's scope ends.
class frame {
public:
    frame() noexcept(false) {
        rec_.status = 0;
        pfm_cleanup_start(&rec_, 0);
    }
    ~frame() {
        if (rec_.magic == MAGIC_SET) release_on_exit();
    }
    frame(const frame&) = delete;
    frame& operator=(const frame&) = delete;
    // Normal end of the body.
    void release(const char* file, int line) {
        if (pfm_cleanup_rls(&rec_) != 0) pfm_panic(file, line);
    }
    // Re-entry by a raise: pops the record, restores the depths and returns
    // the status (0 arrives as 1).
    int caught(int status);

private:
    void release_on_exit() noexcept;
    pfm_cleanup_rec rec_{};
};
}  // namespace pfm_detail

#define PFM_TRY                                                                                    \
    {                                                                                              \
        ::pfm_detail::frame pfm__frame;                                                            \
        try {
#define PFM_CATCH(status_var)                                                                      \
    pfm__frame.release(__FILE__, __LINE__);                                                        \
    }                                                                                              \
    catch (const ::pfm_raise_exception& pfm__e) {                                                  \
        int status_var = pfm__frame.caught(pfm__e.status());                                       \
        (void)status_var;
#define PFM_END                                                                                    \
    }                                                                                              \
    }

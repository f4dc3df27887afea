// Entry points of the engine that exist for its tests only.  Product code
// never calls or sets them.
#pragma once

#include <cstddef>
#include <cstdint>

// Commit sequence steps as numbered by trend (1..17).  A test may install a
// hook that is called on entry to each step (and with 100 + n inside the
// replay of an overflow file, n = 1..5); the hook may kill the process.
using trend_hook_fn = void (*)(int step);
extern trend_hook_fn trend_test_hook;

// Makes every forcing of a file to disk a no-op (on) or real again (off),
// so that a benchmark can time the engine's own work apart from the device.
void engine_test_syncs_off(bool off);

// Called in the calling thread for every descriptor about to be forced to
// disk, then with -1 once the group forced together is complete (one
// descriptor forced alone is a group of one).
using sync_hook_fn = void (*)(int fd);
extern sync_hook_fn sync_test_hook;
// Called in the thread that forces a descriptor, just before it does: a
// non-zero answer is taken as the errno the forcing failed with, and the
// descriptor is not forced (0: forced as usual).
using sync_fault_fn = int (*)(int fd);
extern sync_fault_fn sync_test_fault;

// A commit waits this many milliseconds at most for another process's
// forcing that it counts on before it forces on its own; 0 gives back the
// engine's own bound.
void engine_test_frc_wait_ms(int ms);

// Roll-forward writes its gathered blocks out once they pass this many
// bytes; 0 gives back the engine's own budget.  Tests set it small.
void engine_test_rf_budget(std::size_t bytes);
// Every read of the journal's entries that covers byte `at` fails with EIO
// (-1: none fails).
void engine_test_rf_read_fail(long long at);
// Roll-forward's copies into the gathered blocks wait this many
// microseconds before each batch, so that a test can see a reader that
// does not wait for them (0: none).
void engine_test_rf_copy_delay(int us);
// Roll-forward finds itself out of descriptors (EMFILE) when it opens a
// database file while this many of them are open (0: only when the system
// says so).  The process keeps its descriptors, which the sanitizers'
// runtimes need in the threads that roll-forward starts.
void engine_test_rf_open_room(int files);
// Every read of a block of a database file by roll-forward fails (on) or
// is real again (off).
void engine_test_rf_block_read_fail(bool on);

// ---- Lock manager --------------------------------------------------------------------
struct lm_handle;

// Segment size in bytes for U users, F files and Q queue entries (64-bit, so
// no size within the limits can wrap into a short mapping).
std::int64_t lm_segment_size(int maxusers, int maxfiles, int maxqueue);

// Read-only views of a segment (the segment mutex is not taken).
struct lm_user_view {
    char name[16];
    int pid, state, pending, waiting, timeout, recovering;
    char commit_file[1032];
};
struct lm_file_view {
    std::int64_t inode;
    int device, state, intent_holder, last_write;
};
struct lm_segment_view {
    int version, boot_time, setup_mark, write_counter;
    int maxusers, maxqueue, maxfiles, users_in_use, files_in_use;
    int recovery_state, checkpoint_state, holdings;
    std::int64_t size;
};
bool lm_view_segment(const lm_handle* h, lm_segment_view& out);
bool lm_view_user(const lm_handle* h, int user, lm_user_view& out);
bool lm_view_file(const lm_handle* h, int file, lm_file_view& out);
// The request queue of a file (checkpoint-wait queue with ckpt set): up to
// max entries' kinds and users; returns the number stored.
int lm_view_queue(const lm_handle* h, int file, bool ckpt, char* kinds, int* users, int max);

// Called each time this process has taken the segment mutex (its pid
// recorded as the holder); a test may kill the process there, so that it
// dies holding the mutex.
using lm_locked_hook_fn = void (*)();
extern lm_locked_hook_fn lm_locked_test_hook;
// Called in the middle of each lock grant, with the tables half changed
// (the holdings counted and the lock marked held, the file's state and the
// grantee's pending count not yet moved); a test may kill the process there.
extern lm_locked_hook_fn lm_grant_test_hook;

namespace lm_detail {
// Takes the segment mutex without the timed lock function (trying it and
// waiting on the auxiliary condition), as on platforms that lack one.  Every
// process of a segment must use the same way.
void use_timed_lock(bool on);
// Reads the two environment settings again, as the first login of a process
// does.
void reread_settings();
}  // namespace lm_detail

// The clock's used mark of a data-table slot of the page cache.
bool engine_test_used_mark(int slot);
void engine_test_set_used_mark(int slot, bool on);
// The generation count of a data-table slot (what moves on each time the
// slot is named anew), and setting it, as if the slot had been named that
// often.
std::uint32_t engine_test_generation(int slot);
void engine_test_set_generation(int slot, std::uint32_t count);

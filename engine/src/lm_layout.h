// Layout of the lock segment inside the quorl file: header, user slots,
// database slots, file slots, queue entries and the bitmap area, in the
// host's byte order.  The file is host-local and set up anew when stale, so
// the platform's mutex and condition objects are given the room they need:
// the header and the user slot are larger than the fixed minimum, the order
// of their fields is kept.
//
// Bitmaps are stored as offsets into the bitmap area so every process can map
// the segment at its own address; bit n of a bitmap is bit 7 - n % 8 of byte
// n / 8.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace lm_layout {

template <typename T, std::size_t N>
union padded {
    T obj;
    unsigned char room[N];
};

struct header {
    std::int32_t setup_mark;                // 2 when set up
    std::int32_t boot_time;                 // system boot time at set-up
    std::int32_t version;                   // login time of the setting-up process; -1 abandoned
    std::int32_t prev_version;              // the stamp the tables had when marked abandoned
    padded<pthread_mutex_t, 48> mutex;      // segment mutex
    padded<pthread_mutex_t, 40> aux_mutex;  // used without a timed mutex lock
    padded<pthread_cond_t, 48> aux_cond;
    std::int32_t holder_pid;  // holder of the mutex; negated after release; 0 never held
    std::int32_t write_counter;
    std::int32_t ckpt_interval;
    std::int32_t maxusers;
    std::int32_t users_in_use;
    std::int32_t maxdbs;
    std::int32_t dbs_in_use;
    std::int32_t maxqueue;
    std::int32_t free_head;
    std::int32_t ub;  // user-bitmap bytes
    std::int32_t fb;  // file-bitmap bytes
    std::int32_t bl;  // bitmap-area bytes
    std::int32_t maxfiles;
    std::int32_t files_in_use;
};

struct user_slot {
    char name[16];
    std::int32_t pid;
    std::int32_t open_bm, held_bm, req_bm;  // file bitmaps (offsets)
    std::int32_t pending;
    std::int32_t waiting;
    std::int32_t timeout;
    std::int32_t deadline;
    std::int32_t db;
    std::int32_t next;
    std::int32_t state;
    std::int32_t recovering;
    padded<pthread_cond_t, 48> cond;
    char commit_file[1032];
};

struct db_slot {
    std::int64_t inode;
    std::int32_t device;
    std::int32_t unused;
    std::int32_t ctime;
    std::int32_t ckpt_due;
    std::int32_t first_user;
    std::int32_t holdings;
    std::int32_t rec_state;
    std::int32_t ckpt_state;
};

struct file_slot {
    std::int64_t inode;  // 0: slot free
    std::int32_t device;
    std::int32_t unused;
    std::int32_t state;    // 'f' 'r' 'w' 'x' 'i' 'R' 'X'
    std::int32_t openers;  // user bitmap (offset)
    std::int32_t holders;  // user bitmap (offset)
    std::int32_t queue;
    std::int32_t ckpt_queue;
    std::int32_t last_write;
    std::int32_t reported_write;
    std::int32_t intent_holder;
};

struct queue_entry {
    char kind;
    char unused[3];
    std::int32_t user;
    std::int32_t next;
};

inline constexpr std::size_t HEADER_SIZE = 208;
inline constexpr std::size_t USER_SIZE = 1144;
inline constexpr std::size_t DB_SIZE = 40;
inline constexpr std::size_t FILE_SIZE = 48;
inline constexpr std::size_t QUEUE_SIZE = 12;

static_assert(sizeof(header) == HEADER_SIZE);
static_assert(offsetof(header, mutex) == 16);
static_assert(offsetof(header, holder_pid) == 152);
static_assert(offsetof(header, files_in_use) == 204);
static_assert(sizeof(user_slot) == USER_SIZE);
static_assert(offsetof(user_slot, pid) == 16);
static_assert(offsetof(user_slot, recovering) == 60);
static_assert(offsetof(user_slot, cond) == 64);
static_assert(offsetof(user_slot, commit_file) == 112);
static_assert(sizeof(db_slot) == DB_SIZE);
static_assert(offsetof(db_slot, ckpt_state) == 36);
static_assert(sizeof(file_slot) == FILE_SIZE);
static_assert(offsetof(file_slot, intent_holder) == 44);
static_assert(sizeof(queue_entry) == QUEUE_SIZE);

constexpr std::int64_t round8(std::int64_t n) {
    return (n + 7) / 8 * 8;
}
constexpr std::int64_t bitmap_bytes(std::int64_t bits) {
    return (bits - 1) / 8 + 1;
}

// The before image (last in the segment): what the tables held when the
// current holder of the segment mutex took it, so that the tables can be
// put back as they were when it dies inside a call (quorl.cpp).
//   0    valid: 1 once the image is complete (written last)
//   4    user slots in use, 8 file slots in use, 12 U, 16 F, 20 Q (as the
//        image was taken), 24 pid of the holder that took it
//   32   header bytes 0-15 (set-up mark to the earlier stamp)
//   48   header bytes 156-207 (write counter to file slots in use)
//   104  database slot 0 (40 bytes)
//   144  per user slot its first 64 bytes (name to recovering), U of them
//   then per user slot its commit file (1032 bytes; copied up to its end)
//   then the file slots (48 bytes each), the queue entries (12 each,
//   padded to 8; only the queued ones are copied, each at its own index)
//   and the bitmap area (padded to 8).
// The mutexes and condition variables are never in it.
inline constexpr std::size_t UNDO_HEAD = 144;
inline constexpr std::size_t UNDO_TAKER = 24;
inline constexpr std::size_t UNDO_USER = 64;
inline constexpr std::size_t UNDO_COMMIT = 1032;

// Offsets of the tables for U users, F files, Q queue entries (64-bit
// arithmetic throughout).
struct geometry {
    std::int64_t users, dbs, files, queue, bitmaps, undo, size;
    std::int64_t ub, fb, bl;
};

constexpr geometry make_geometry(std::int64_t U, std::int64_t F, std::int64_t Q) {
    geometry g{};
    g.fb = bitmap_bytes(F);
    g.ub = bitmap_bytes(U);
    g.bl = 2 * F * g.ub + 3 * U * g.fb;
    g.users = HEADER_SIZE;
    g.dbs = g.users + std::int64_t(USER_SIZE) * U;
    g.files = g.dbs + std::int64_t(DB_SIZE) * U;
    g.queue = g.files + std::int64_t(FILE_SIZE) * F;
    g.bitmaps = g.queue + round8(std::int64_t(QUEUE_SIZE) * Q);
    g.undo = g.bitmaps + round8(g.bl);
    g.size = g.undo + std::int64_t(UNDO_HEAD) + std::int64_t(UNDO_USER + UNDO_COMMIT) * U +
             std::int64_t(FILE_SIZE) * F + round8(std::int64_t(QUEUE_SIZE) * Q) + round8(g.bl);
    return g;
}

}  // namespace lm_layout

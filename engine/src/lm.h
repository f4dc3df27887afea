// The engine's daemonless lock manager: every process runs it itself over the
// tables of one shared, memory-mapped lock file (the "quorl" file) under a
// process-shared mutex.
//
// This header owns the side of it that the rest of the engine uses: the
// login handle, the packets the engine's lock code exchanges with it
// (request, free, open, close and their replies), the reply statuses and the
// lock-manager operations themselves.
// The segment layout lives in lm_layout.h.
//
// Every operation takes the handle of a login (one mapping of one quorl file)
// and the user slot the login returned.  It returns 0, or -901 when the
// segment could not be used (the reason has been reported with code -926);
// the outcome of the request itself is the status in the reply packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Reply statuses (status word of a lock, open or close reply).
inline constexpr int LM_GRANTED = 0;
inline constexpr int LM_ERROR = -1;
inline constexpr int LM_REFUSED = -2;     // conflict that may not wait, table full
inline constexpr int LM_TIMEDOUT = -3;    // lock wait ran past the user's timeout
inline constexpr int LM_QUEUE_FULL = -4;  // not enough free queue entries; retry
inline constexpr int LM_RECOVER = -5;     // recover the named overflow file first
inline constexpr int LM_CHECKPOINT = -7;  // run a journal checkpoint first

// Open-reply actions.
inline constexpr int LM_ACTION_ROLL_FORWARD = 0;  // run the journal roll-forward check
inline constexpr int LM_ACTION_TAF_CHECK = 1;     // run the activity-file check
inline constexpr int LM_ACTION_NONE = 2;

// Table sizes.  0 asks for the default.  Sizes above the limits are cut to
// them (with a warning): the tables must fit an addressable mapping and the
// indexes stored in the segment are 32-bit.
inline constexpr int LM_DEFAULT_USERS = 128;
inline constexpr int LM_DEFAULT_QUEUE = 128;
inline constexpr int LM_FILES = 128;
inline constexpr int LM_MAX_USERS = 8192;
inline constexpr int LM_MAX_QUEUE = 1 << 20;

// ---------------------------------------------------------------------------
// Packets.  All are byte buffers in the host's byte order; the accessors below
// read and write them without alignment assumptions.
//
// Lock request:  kind int16 @0, spare int16 @2, count int16 @4, then count
//                entries of {int16 file slot, int16 kind} from @6.
//                Capacity 4 * files + 8.
// Free request:  the same head, then count int16 file slots from @6.
//                Capacity 2 * files + 6.  A close request has the same form.
// Lock reply:    status int16 @0, write counter int32 @4, count int16 @8, then
//                from @12 count entries of {int16 slot, 2 unused, int32 last
//                write number}, or with status -5 the overflow-file path.
//                Size 1032 + 8 * files.
// Open request:  kind int16 @0, spare int16 @2, count int16 @4, mode int16 @6
//                ('x' exclusive), then per file {int64 inode, int32 device,
//                4 spare} from @8.
// Open reply:    status int16 @0, overflow-file path from @2 with status -5,
//                action int16 @1028, count int16 @1030, then one int16 file
//                slot per requested file from @1032.  Size 1032 + 2 * files.
// ---------------------------------------------------------------------------
inline constexpr std::size_t LM_PKT_COUNT = 4;
inline constexpr std::size_t LM_PKT_ENTRIES = 6;
inline constexpr std::size_t LM_OPEN_MODE = 6;
inline constexpr std::size_t LM_OPEN_FILES = 8;
inline constexpr std::size_t LM_OPEN_FILE_SIZE = 16;
inline constexpr std::size_t LM_REPLY_STATUS = 0;
inline constexpr std::size_t LM_REPLY_WCOUNTER = 4;
inline constexpr std::size_t LM_REPLY_COUNT = 8;
inline constexpr std::size_t LM_REPLY_ENTRIES = 12;
inline constexpr std::size_t LM_REPLY_ENTRY_SIZE = 8;
inline constexpr std::size_t LM_OREPLY_PATH = 2;
inline constexpr std::size_t LM_OREPLY_ACTION = 1028;
inline constexpr std::size_t LM_OREPLY_COUNT = 1030;
inline constexpr std::size_t LM_OREPLY_SLOTS = 1032;

constexpr std::size_t lm_lock_packet_capacity(int files) {
    return 4 * std::size_t(files) + 8;
}
constexpr std::size_t lm_free_packet_capacity(int files) {
    return 2 * std::size_t(files) + 6;
}
constexpr std::size_t lm_lock_reply_size(int files) {
    return 1032 + 8 * std::size_t(files);
}
constexpr std::size_t lm_open_request_size(int files) {
    return LM_OPEN_FILES + LM_OPEN_FILE_SIZE * std::size_t(files);
}
constexpr std::size_t lm_open_reply_size(int files) {
    return 1032 + 2 * std::size_t(files);
}

inline std::int16_t lm_get16(const void* p, std::size_t off) {
    std::int16_t v;
    std::memcpy(&v, static_cast<const unsigned char*>(p) + off, sizeof v);
    return v;
}
inline std::int32_t lm_get32(const void* p, std::size_t off) {
    std::int32_t v;
    std::memcpy(&v, static_cast<const unsigned char*>(p) + off, sizeof v);
    return v;
}
inline std::int64_t lm_get64(const void* p, std::size_t off) {
    std::int64_t v;
    std::memcpy(&v, static_cast<const unsigned char*>(p) + off, sizeof v);
    return v;
}
inline void lm_put16(void* p, std::size_t off, std::int16_t v) {
    std::memcpy(static_cast<unsigned char*>(p) + off, &v, sizeof v);
}
inline void lm_put32(void* p, std::size_t off, std::int32_t v) {
    std::memcpy(static_cast<unsigned char*>(p) + off, &v, sizeof v);
}
inline void lm_put64(void* p, std::size_t off, std::int64_t v) {
    std::memcpy(static_cast<unsigned char*>(p) + off, &v, sizeof v);
}

// ---------------------------------------------------------------------------
// Login handle: one process's mapping of one quorl file.  Made by shm_login,
// freed by shm_close_lockmgr.  Plain data, so an engine state block that holds
// the pointer may be copied as bytes.
// ---------------------------------------------------------------------------
struct lm_handle;

struct lm_login_info {
    const char* quorl_path;  // the lock file; "<path>.lck" is its companion
    const char* user_id;     // engine user id (15 characters are kept)
    int maxusers;            // U; 0 = 128
    int maxqueue;            // Q; 0 = 128
    int taf_fd;              // the task's open activity file (names the database)
    std::int32_t taf_time;   // the activity file's creation time
};

// Logs in: maps the file (setting the tables up when they are new, stale,
// abandoned or of other sizes with no live user) and takes a user slot.
// Returns the slot and stores the handle, or -1 (reported, message 555).
int shm_login(lm_handle** handle, const lm_login_info& info);
// Unmaps and closes; frees the handle and clears the pointer.  0 or -1.
int shm_close_lockmgr(lm_handle** handle);
// Whether the tables of this login are gone: set up anew since (another
// version stamp), marked abandoned, or left stranded by a process that died
// holding their mutex.  Every lock of the login went with them.  Read
// without the mutex.
bool lm_login_lost(const lm_handle* h);

// The lock-manager operations.
int l_dbopen(lm_handle* h, int user, const void* request, void* reply, std::size_t reply_size);
int l_dbclose(lm_handle* h, int user, const void* close_request);
int l_lock(lm_handle* h, int user, const void* request, void* reply, std::size_t reply_size);
int l_freelock(lm_handle* h, int user, const void* free_request);
int l_trcommit(lm_handle* h, int user, const char* path);
int l_trend(lm_handle* h, int user);
int l_settime(lm_handle* h, int user, int seconds);
int l_recovered(lm_handle* h, int user);
int l_recfail(lm_handle* h, int user);
int l_force_chkpoint(lm_handle* h, int user);
int l_closeuser(lm_handle* h, int user);

// Table sizes after defaults and limits (a warning is printed for each size
// that is cut).  The login applies it to the sizes the task was given.
void lm_limit_sizes(int& maxusers, int& maxqueue);

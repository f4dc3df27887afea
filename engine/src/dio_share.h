// Forcings shared between the processes of one database (dio_share.cpp), as
// the forcing code of dio_sync.cpp uses them.
#pragma once

#include <cstdint>

#include <sys/types.h>

struct dio_lane;
// A file's lane as one forcing uses it: the lane, the file it is for, and
// the lock that orders the lane's forcings.
struct dio_lane_ref {
    dio_lane* lane = nullptr;
    std::uint64_t dev = 0, ino = 0;
    int lock_fd = -1;
    off_t lock_at = 0;
};

// The lane of the file open on fd in the forcings file at `frc`, mapped (and
// made) on first use in the process; false when there is none to be had
// (the caller then forces alone).
bool dio_lane_of(const char* frc, int fd, dio_lane_ref* out);
// Registers the writes made to the lane's file so far, all of them complete:
// the number a forcing must reach to cover them.
std::uint64_t dio_lane_ticket(const dio_lane_ref& ref);
// Returns once a forcing that started after the writes of `ticket` has
// ended, with its result (0, or the errno it failed with).  `force` forces
// fd in this process; it is called when no forcing of another process
// covers the writes.
int dio_lane_force(const dio_lane_ref& ref, std::uint64_t ticket, int fd, int (*force)(int fd));
// The word of activity entry `entry` in the forcings file at `frc`: it
// moves on each time the entry is freed, and a commit waiting for a free
// entry sleeps on it (null when the file cannot be had).
std::uint32_t* dio_share_entry_word(const char* frc, int entry);
// Reads the word, sleeps while it holds `seen` (`ms` at most), wakes all
// who sleep on it after moving it on.
std::uint32_t dio_share_word(const std::uint32_t* word);
void dio_share_sleep(std::uint32_t* word, std::uint32_t seen, int ms);
void dio_share_wake(std::uint32_t* word);
// Notes that a forcing of the file open on fd failed in this process: its
// lane, once this process uses it, is marked failed.
void dio_share_forcing_failed(int fd);

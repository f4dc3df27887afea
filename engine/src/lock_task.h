// A task's side of locking: the lock descriptors of record types, sets and
// key fields, the per-file lock counters and the request and free packets
// sent to the lock manager.  The lock calls themselves are engine/lock.h.
//
// lock_task_state is the lock part of the engine state block (plain data,
// heap arrays as raw pointers, so the block may be copied as bytes).  The
// open code builds the tables (bld_lock_tables) and frees them; everything
// else here reads and changes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/lock.h"

// One lock descriptor: a record type, a set or a key field.
struct lock_descr {
    std::int16_t* files;  // task file numbers the lock covers, each once
    int nfiles;
    int keep;   // 1 after a keep request in the current transaction
    char kind;    // 'f' 'r' 'w' 'x' 'i'
    char prev;    // kind before the most recent change
    char listed;  // 1 while the descriptor is in the task's held list
};

// An entry of the held list: the descriptor table (LOCK_TABLE_*) in the top
// bits, the descriptor's index below.
inline constexpr int LOCK_HELD_SHIFT = 28;
inline constexpr int LOCK_HELD_INDEX = (1 << LOCK_HELD_SHIFT) - 1;
inline constexpr int LOCK_TABLE_REC = 0;
inline constexpr int LOCK_TABLE_SET = 1;
inline constexpr int LOCK_TABLE_KEY = 2;

struct lock_task_state {
    struct lm_handle* lm_handle;  // the lock manager login (null when not logged in)
    int lm_user;                  // user slot in the lock manager
    int logged_in;                // 1 while the task is logged in to the lock manager
    int lost;                     // 1 while the login's tables are gone and a new login is due
    int relogging;                // 1 while that new login runs (lm_relogin)

    // Per file of the task (file total entries).
    int* read_count;        // n > 0 read locks; -1 write lock; -2 intent lock; 0 none
    int* excl_count;        // exclusive descriptors covering the file
    int* keep_count;        // kept read locks
    std::int16_t* lm_file;  // the lock manager's slot of the file
    int nfile_entries;      // allocated entries of the four arrays

    lock_descr* rec_locks;  // per record type
    int nrec_locks;
    lock_descr* set_locks;  // per set
    int nset_locks;
    lock_descr* key_locks;  // per field (descriptors exist for key fields)
    int nkey_locks;

    // The descriptors that may be other than free or carry a keep flag,
    // each once: a descriptor joins when a lock or keep request changes it,
    // so that the end of a transaction visits what the task took instead
    // of every descriptor of every open database.  Room for every
    // descriptor (bld_lock_tables), so joining never fails.
    int* held;
    int nheld;
    int held_size;
    int held_short;  // 1 when a descriptor found no room: the walks take every descriptor

    unsigned char* req_pkt;  // lock request packet
    std::size_t req_size;    // capacity: 4 * files + 8
    unsigned char* free_pkt;
    std::size_t free_size;  // capacity: 2 * files + 6
};

// Lock tables of the open databases: freed with -1, or the entries of one
// database removed (later files renumbered).
void lock_tables_free(int dbn);

// Puts every descriptor that is not free or carries a keep flag, and only
// those, in the held list again (after the tables were renumbered).
void lock_held_rebuild();

// The process-wide reply buffer, grown by the open code to 1032 + 8 * files.
unsigned char* lock_reply_buffer(std::size_t at_least);

// Engine internals (current task).
int upgrade_i_locks();
int send_lock();
int send_free();
void reset_locks();
// The lock manager's tables went (lm_login_lost): every lock is forgotten,
// exclusive and kept ones too; nothing is sent.
void forget_locks();
// Commit: releases the transaction's locks, keeping kept files read-locked.
int release_trans_locks();
// Abort: forgets every keep request of the transaction.
void clear_keeps();

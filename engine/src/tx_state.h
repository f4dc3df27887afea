// The part of the engine state block that belongs to the transaction layer
// and the process-wide transaction state.
//
// `tx_task_state` holds the activity file, the journal and checkpoint files,
// the overflow-file bookkeeping and the checkpoint request flag.  It is
// plain data (raw pointers to heap blocks only) because task switching
// copies whole state blocks as bytes; the task record embeds it as `tx`.
// Settings that the settings calls fill (options, user id, DBLOG name, the
// activity/journal/checkpoint paths, the transaction id, the lock-manager
// flags) live in the task record itself, beside this block.
//
// The transaction calls are engine/trans.h.
#pragma once

#include <cstdint>

// Per database file: what the overflow file knows of it in this transaction.
struct o_fileinfo {
    std::int64_t pages;    // P: page count at the first change (0 unchanged)
    std::int64_t area;     // position of the file's area; 0 when unchanged
    std::int32_t pzsaved;  // 1 when the page-zero record went into the area
    std::int32_t spare;
    std::uint32_t* bitmap;  // index-page bitmap (heap), null when unchanged
};

struct tx_task_state {
    // Activity file.
    int taf_fd;             // -1 closed
    int taf_state;          // state word read or to write (0x3EAF / 0x2EAF)
    std::int32_t taf_time;  // creation time read from the file
    int taf_locked;         // 1 while this task holds the file's record lock

    // Journal and checkpoint files.
    int tjf_fd;               // -1 closed
    int tcf_fd;               // -1 closed
    int fs_blksize;           // file-system block size (0 not yet known)
    std::uint32_t tjf_limit;  // checkpoint limit in bytes
    std::uint32_t tjf_tid;    // journal transaction number, 0 = no START yet
    unsigned char* tjf_buf;   // entry buffer (4 x largest page size)
    std::uint32_t tjf_fill;
    std::uint32_t tjf_size;
    int chkpt_needed;  // set when the journal passed its limit

    // Overflow file.
    int o_hdr_written;       // header written in this task
    int o_used;              // a page was evicted to the overflow file
    int o_nfiles;            // entries of o_files (database files of the task)
    int o_hdr_nfiles;        // N as written in the header
    std::int64_t o_entries;  // position of the per-file entry table
    std::int64_t o_first;    // position of the first area
    std::int64_t o_next;     // next free byte
    o_fileinfo* o_files;     // per database file (heap), o_nfiles entries

    // Lock manager table sizes of dt_lockmgr (0 = default).
    int lm_maxusers;
    int lm_maxqueue;
};

// Process-wide transaction state.
extern int trcommit;    // 1 while a commit is past its commit point
extern int trlog_flag;  // transaction tracing (d_tron / d_troff)

// Sets the checkpoint-needed flag of the current task (the journal passed
// its size limit).
void db_need_checkpoint();

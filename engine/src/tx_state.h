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

#include "overflow.h"

// Per database file: what the overflow file knows of it in this transaction.
struct o_fileinfo {
    std::int64_t pages;                // P: page count at the first change (0 unchanged)
    std::int64_t area;                 // position of the file's area; 0 when unchanged
    std::int32_t pzsaved;              // 1 when the page-zero record went into the area
    std::int32_t pzdirty;              // 1 while that record is still to be written
    std::uint32_t* bitmap;             // index-page bitmap (heap), null when unchanged
    unsigned char pzrec[OVF_PZ_SIZE];  // the saved page-zero record
};

// The CRC-32 of the page copy the transaction last wrote at a position of
// the overflow file (for the seals, computed from what is written).
struct o_copy_crc {
    std::int64_t pos;
    std::uint32_t crc;
};

// A page copy whose write waits for the overflow file's completion.
struct o_pending {
    std::int64_t pos;
    const char* bytes;
    std::int32_t size;
};

struct tx_task_state {
    // Activity file.
    int taf_fd;              // -1 closed
    int taf_state;           // state word read or to write (0x3EAF / 0x2EAF)
    std::int32_t taf_time;   // creation time read from the file
    int taf_locked;          // 1 while this task holds the file's record lock
    int taf_format_current;  // the file as last read is in the current format, every entry sound
    int taf_own;             // entry index + 1 of this task's last taf_add (0 none)
    int taf_hold;            // entry index + 1 whose holder lock the task holds (0 none)

    // Journal and checkpoint files.
    int tjf_fd;               // -1 closed
    int tcf_fd;               // -1 closed
    int fs_blksize;           // file-system block size (0 not yet known)
    std::uint32_t tjf_limit;  // checkpoint limit in bytes
    std::uint32_t tjf_tid;    // journal transaction number, 0 = no START yet
    int tjf_pending;          // the START is buffered, its number not yet taken
    unsigned char* tjf_buf;   // entry buffer (4 x largest page size)
    std::uint32_t tjf_fill;
    std::uint32_t tjf_size;
    int chkpt_needed;  // set when the journal passed its limit
    // The journal's length as this transaction's START found it, grown by
    // what the task itself grew it by since: the file is only ever longer
    // while a transaction holds its locks (tjf_len_ok), no process cuts it
    // then.
    long long tjf_len;
    int tjf_len_ok;
    // Checkpoint-file slots of the task's files (-1 unknown), as found
    // since the truncation numbered tcf_trunc; the task's file table is
    // tcf_nslots long when they are kept.
    std::int16_t* tcf_slots;
    int tcf_nslots;
    std::uint32_t tcf_trunc;       // truncation number the slots belong to
    std::uint32_t tcf_last;        // last transaction number seen with them
    std::uint32_t tjf_trunc_seen;  // truncation number at this transaction's START

    // Overflow file.
    int o_hdr_written;          // header written in this task
    int o_used;                 // a page was evicted to the overflow file
    int o_nfiles;               // entries of o_files (database files of the task)
    int o_hdr_nfiles;           // N as written in the header
    std::int64_t o_entries;     // position of the per-file entry table
    std::int64_t o_first;       // position of the first area
    std::int64_t o_next;        // next free byte
    o_fileinfo* o_files;        // per database file (heap), o_nfiles entries
    int o_reloaded;             // a clean cached page holds an overflow position
    std::int64_t o_alloc;       // length of the overflow file (zeros past its content)
    unsigned char* o_head;      // header and file descriptions as written (heap)
    std::uint32_t* o_desc_crc;  // per file of the header: CRC-32 of its number and description
    o_copy_crc* o_crcs;         // page copies of this transaction by position (heap)
    int o_ncrcs, o_crccap;
    o_pending* o_pend;  // page copies still to write (heap)
    int o_npend, o_pendcap;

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

// Key cursors and the B-tree layer of the record engine.
//
// This header owns:
//  - `key_task_state`, the part of the engine state block that belongs to
//    the keys: the cursor table (one cursor per key field of the open
//    databases, indexed by the field's task-wide key number), the key slot
//    buffer (a copy of the last entry slot a search or walk settled on) and
//    the state of the last key operation.  It is plain data with raw heap
//    pointers only, because task switching copies whole state blocks as
//    bytes; the task record embeds it as `key`.
//  - the B-tree layer that open and close call (`key_open`, `key_close`,
//    `key_reset`) and the record layer uses (`key_init`, `key_locpos`,
//    `key_insert`, `key_delete`, `key_bldcom` ...).
// The dt_ key calls are engine/key.h.
//
// Key nodes are pages of a key file; their structure (counts, node numbers,
// key prefixes, addresses) is big-endian.  Key values of ordinary fields are
// the record's bytes as the caller stored them (host order).
#pragma once

#include <cstdint>

#include "engine/dbtype.h"

// Position in one level of a cursor's path: 16 bytes per level.
struct key_path_ent {
    std::int64_t node;
    std::int16_t slot;
    std::int16_t pad_[3];
};

// Cursor states.
inline constexpr std::int16_t KEY_UNPOS = 0;    // not positioned
inline constexpr std::int16_t KEY_OFFEND = -1;  // past either end, or empty
inline constexpr std::int16_t KEY_ON = 1;       // on an entry, path valid
inline constexpr std::int16_t KEY_BETWEEN = 2;  // after a failed search
inline constexpr std::int16_t KEY_REBUILD = 3;  // on an entry, path stale

// One cursor per key field.
struct KEY_INFO {
    key_path_ent* node_path;  // `levels` entries, level 0 = root
    std::int16_t level;       // path entry the cursor stands on
    std::int16_t levels;      // path capacity
    std::int16_t state;
    std::int16_t fldno;    // task-wide field index of the key field
    std::int16_t keyfile;  // task-wide file index of its key file
    char* keyval;          // key file's slot length bytes: the value of the
                           // cursor's entry (after a failed search: the
                           // value searched, so the cursor is rebuilt
                           // at the same place)
    DB_ADDR dba;           // address of that entry (or the one searched)
    std::uint64_t epoch;   // dio_page_epoch when the path was last settled
    // Page-cache slot that held the node the cursor stands in when it was
    // last read (-1, or any stale value: it is only a place to look first).
    std::int32_t node_slot;
    // 1 while the cursor is in its key file's list of positioned cursors
    // (key_task_state::positioned).
    std::int16_t listed;
    // Where the field's last inserted entry went (leaf node and slot, slot
    // -1: in front of the node's first), so that an insertion right after
    // it is seen as part of a rising run (see split_point).  Only a hint.
    std::int16_t run_slot;
    std::int64_t run_node;
};

struct key_task_state {
    KEY_INFO* cursors;        // `count` cursors, by key number
    std::int16_t count;       // key fields of all open databases
    std::int16_t last_fldno;  // field of the last key operation, -1 none
    std::int32_t slot_buf_size;
    char* slot_buf;  // key slot buffer
    // file_first[f]: the cursors of the key files before file f, for f up
    // to file_slots; rebuilt whenever the cursor table changes.
    std::int32_t* file_first;
    std::int32_t file_slots;
    // The cursors that a change of their key file must send to find their
    // place again: every cursor in state 1 or 2 is in its file's list,
    // positioned[file_first[f] .. file_first[f] + positioned_n[f]), each
    // at most once, so that a list fits in the room of its file's cursors
    // and a change resets the cursors that stand somewhere rather than
    // every cursor of the file.  A listed cursor may have moved to another
    // state since; it leaves the list at the next reset.  Null when the
    // lists could not be allocated: then every cursor is looked at.
    std::int16_t* positioned;
    std::int32_t* positioned_n;
};

// Offset of the key value inside an entry slot.
inline constexpr int key_data = DBA_SIZE + 2;  // after the child and the prefix
// Longest key value the engine can hold.
inline constexpr int KEY_MAXLEN = 256;

// ---- Open and close -------------------------------------------------------
// key_open: after the dictionaries of a new open are read; adds a cursor for
// every key field that has none yet.  -904 when memory runs out.
int key_open();
// key_close: -1 frees every cursor; a database number frees that database's
// cursors and renumbers the ones behind them (call before its dictionary
// entries are removed).
int key_close(int dbn);
// key_reset: every cursor of the key file in state 1 or 2 goes to state 3;
// a file number equal to the task's file total means every cursor.
void key_reset(int file);

// Moves on whenever the cursor table or the dictionary tables of the task's
// open databases may change (key_open, key_close): what a key call set up for
// a field holds while it stays.
extern std::uint64_t key_tables_gen;

// ---- B-tree steps (current key operation set by key_init) ---------------
int key_init(int field);
int key_locpos(const char* key_val, DB_ADDR* dba);
int key_boundary(int kind, DB_ADDR* dba);
int key_scan(int direction, DB_ADDR* dba);
// key_scan(1, dba).
int key_scan_next(DB_ADDR* dba);
int key_insert(int field, const char* key_val, DB_ADDR dba);
int key_delete(int field, const char* key_val, DB_ADDR dba);
void key_found(DB_ADDR* dba);
int keycmp(const char* key_val, const char* slot, const DB_ADDR* dba);

// ---- Compound keys ---------------------------------------------------------
// Builds the compound value of field `fld` from a record's data portion:
// plain form with transform 0, stored form with transform 1.
void key_bldcom(int fld, const char* rec, char* key, int transform);
// Plain compound value -> stored form.
void chk_desc_key(int fld, const char* plain, char* key);
void key_cmpcpy(char* dst, const char* src, int n);

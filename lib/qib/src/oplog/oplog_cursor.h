// The cursor of an operation-log reading and its batch slots.  A batch
// stays in its slot while any entry handed out of it is not yet freed; the
// batch in hand stays until it is used up.
#pragma once

#include <cstdint>

#include "db/db_admin.h"
#include "qib/oplog.h"

struct qib_oplog_batch_t {
    int count = 0;    // database entries in the batch
    int handed = 0;   // handed out and not yet freed
    db_oplog_entry_t* batch = nullptr;  // room for OPLOG_BATCH; null: the slot is free
    // The batch's place in reading order.  A freed slot is reused by a later
    // batch, so slot order is not reading order; entries are given back in
    // reading order.
    std::uint32_t seq = 0;
};

struct qib_oplog_cursor_t {
    int index = 0;                          // next entry's position in the batch in hand; 0: none
    db_oplog_entry_t* next = nullptr;       // next entry of the batch in hand
    db_oplog_entry_t* last = nullptr;       // its last entry
    qib_oplog_batch_t* current = nullptr;   // its slot
    qib_oplog_batch_t* slots = nullptr;
    int n_slots = 0;
    qib_oplog_order_t next_order = 0;       // batches are read from the entry after it
    int done = 0;                           // an entry past the order bound was met
    std::uint32_t next_seq = 0;             // the next batch's place in reading order
};

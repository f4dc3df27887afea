// The five sequence counters of the control record: 0 object dbids, 1
// order numbers of operation-log entries and label order keys, 2 this
// replica's operation-log ids, 3 all other dbids, 4 carried by dump and
// load only.  Taking a number is part of the caller's update transaction.
#pragma once

#include <cstdint>

#include "base/core/schema.h"

struct db_handle;

inline constexpr int DB_SEQ_OBJ_DBID = 0;
inline constexpr int DB_SEQ_ORDER = 1;
inline constexpr int DB_SEQ_OPLOG_ID = 2;
inline constexpr int DB_SEQ_DBID = 3;
inline constexpr int DB_SEQ_SPARE = 4;
inline constexpr int DB_SEQ_COUNT = 5;

// The counter's value plus 1, which becomes its value (internal error past
// 0x7fffffff or for a counter of 5 or more).
DB_DECLARE_BUILDS(std::int32_t, db__seq_gen_seq_num, (db_handle * h, int counter))
// Two different counters taken as db__seq_gen_seq_num takes each, in one
// read and write of the control record; neither moves when either cannot.
DB_DECLARE_BUILDS(void, db__seq_gen_seq_nums,
                  (db_handle * h, int first, int second, std::int32_t* first_value,
                   std::int32_t* second_value))
// The same without changing it.
DB_DECLARE_BUILDS(std::int32_t, db__seq_next_seq_num, (db_handle * h, int counter))
// The counter's value plus 1, which becomes its value unless it has any of
// the bits set (the counter is then left as it was): one read of the
// counter where db__seq_next_seq_num and db__seq_gen_seq_num would take two.
DB_DECLARE_BUILDS(std::int32_t, db__seq_gen_seq_num_unless,
                  (db_handle * h, int counter, std::uint32_t bits))
DB_DECLARE_BUILDS(std::int32_t, db__seq_get_seq_state, (db_handle * h, int counter))
// Sets the counter: with force, or to a value not below the current one
// (signed); backwards without force is an internal error.
DB_DECLARE_BUILDS(void, db__seq_set_seq_state,
                  (db_handle * h, int counter, std::int32_t value, int force))

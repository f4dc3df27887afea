// Engine tasks: the task table, the defaults of a fresh state block, opening
// and closing tasks and switching the current one.  The declarations live
// with the state block in dbstate.h (taskinit, task_switch, Db_task_table,
// task_count) and in engine/engine.h (dt_opentask, dt_closetask); this
// header is the one to include for them.
#pragma once

#include "dbstate.h"

// The state block of a task (for the current one, the block db_global
// names).  Null for a handle without a block.
const ENGINE_STATE* task_block(const TASK* t);

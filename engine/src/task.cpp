// Engine tasks: defaults of a state block, the task table, opening and
// closing tasks and switching the current task.
#include "task.h"

#include <cstdlib>
#include <cstring>

#include "dbcall.h"
#include "dbstate.h"
#include "tjf.h"
#include "dio_internal.h"

TASK Tarvotask;
TASK Orgtask;
TASK** Db_task_table = nullptr;
int task_count = 0;

int taskinit(ENGINE_STATE* b) {
    std::memset(b, 0, sizeof *b);
    b->max_open_files = 8;
    b->desc_high = 19;
    b->curr_db = -1;
    b->dflt_db = -1;
    b->db_lockdelay = 1;
    b->db_timeout = 10;
    b->db_lockmgr = 1;
    b->dboptions = DBO_DEFAULT;
    b->tx.taf_fd = -1;
    b->tx.tjf_fd = -1;
    b->tx.tcf_fd = -1;
    b->tx.tjf_limit = 0x10000000u;
    b->taf_delay = 10;
    b->taf_retries = 50;
    b->no_of_dbs = 0;
    b->lk.lm_user = -1;
    return db_status;
}

// Every task's block holds its state for the task's whole life, so making
// another task current changes one pointer and copies nothing.
int task_switch(TASK* task) {
    if (task == nullptr || task->v == nullptr) return dberr_code(DBE_INVPTR, 272, "");
    if (task->v == Tarvotask.v) return 0;
    db_current = task->v;
    Tarvotask = *task;
    return 0;
}

const ENGINE_STATE* task_block(const TASK* t) {
    if (t == nullptr || t->v == nullptr) return nullptr;
    return t->v;
}

int dt_opentask(TASK* task) {
    DB_ENTER(NO_DB, nullptr);
    if (task == nullptr) return dberr_code(DBE_INVPTR, 273, "");
    auto* block = static_cast<ENGINE_STATE*>(std::calloc(1, sizeof(ENGINE_STATE)));
    if (block == nullptr) return dberr_code(DBE_NOMEMORY, 273, "");
    auto* table =
        static_cast<TASK**>(std::malloc(sizeof(TASK*) * static_cast<std::size_t>(task_count + 1)));
    if (table == nullptr) {
        std::free(block);
        return dberr_code(DBE_NOMEMORY, 274, "");
    }
    if (task_count)
        std::memcpy(table, Db_task_table, sizeof(TASK*) * static_cast<std::size_t>(task_count));
    std::free(Db_task_table);
    Db_task_table = table;
    taskinit(block);
    task->v = block;
    task->q = nullptr;
    Db_task_table[task_count++] = task;
    return db_status;
}

int dt_closetask(TASK* task) {
    DB_ENTER(NO_DB, nullptr);
    if (task == nullptr || task->v == nullptr) return dberr_code(DBE_INVPTR, 275, "");
    bool current = task->v == Tarvotask.v;
    ENGINE_STATE* state = task->v;
    if (state->db_open > 0) return dberr_code(DBE_NOTCLOSED, 276, "");
    if (task->v == &db_org_block)
        return dberr_code(DBE_INVPTR, 275, "");  // the built-in task is never closed
    // Renames asked for but never used by an open go with the task.
    ren_list_free(&state->ren_list);
    int at = -1;
    for (int i = 0; i < task_count; ++i)
        if (Db_task_table[i] == task || Db_task_table[i]->v == task->v) at = at < 0 ? i : at;
    if (at >= 0) {
        if (task_count == 1) {
            std::free(Db_task_table);
            Db_task_table = nullptr;
        } else {
            auto* table = static_cast<TASK**>(
                std::malloc(sizeof(TASK*) * static_cast<std::size_t>(task_count - 1)));
            if (table == nullptr) return dberr_code(DBE_NOMEMORY, 277, "");
            std::memcpy(table, Db_task_table, sizeof(TASK*) * static_cast<std::size_t>(at));
            std::memcpy(table + at, Db_task_table + at + 1,
                        sizeof(TASK*) * static_cast<std::size_t>(task_count - at - 1));
            std::free(Db_task_table);
            Db_task_table = table;
        }
        --task_count;
    }
    if (current) {
        // The built-in task becomes current again, with the state it kept
        // (fresh when it never held any).
        db_current = &db_org_block;
        Tarvotask = Orgtask;
    }
    std::free(task->v);
    task->v = nullptr;
    return db_status;
}

// Set calls of the record engine.
//
// This header owns the dt_ calls that connect and disconnect members, walk
// a set, count its members, move currency between records and sets and read
// the timestamps of owners, members and sets.  A set ties one owner record
// to a chain of members; the pointers live in the slots (engine/slot.h).
// Every call takes a set number 20000 + n, then the task handle (null: the
// current task) and the database number (-1 the current one), and returns
// the status it leaves in db_status.
#pragma once

#include <cstdint>

#include "engine/dbtype.h"

struct TASK;

// ---- Connecting ---------------------------------------------------------------------
int dt_connect(int set, TASK* task, int dbn);
int dt_discon(int set, TASK* task, int dbn);
int dt_disdel(TASK* task, int dbn);

// ---- Navigation -----------------------------------------------------------------------
int dt_findco(int set, TASK* task, int dbn);
int dt_findfm(int set, TASK* task, int dbn);
int dt_findnm(int set, TASK* task, int dbn);

// ---- Queries ------------------------------------------------------------------------------
int dt_members(int set, std::int32_t* total, TASK* task, int dbn);
int dt_ismember(int set, TASK* task, int dbn);

// ---- Currency setters ---------------------------------------------------------------------
int dt_setor(int set, TASK* task, int dbn);
int dt_setro(int set, TASK* task, int dbn);
int dt_setmr(int set, TASK* task, int dbn);
int dt_setom(int sett, int setf, TASK* task, int dbn);
int dt_csmset(int set, const DB_ADDR* dba, TASK* task, int dbn);

// ---- Timestamps -----------------------------------------------------------------------------
int dt_utsco(int set, std::uint32_t* timestamp, TASK* task, int dbn);
int dt_utscm(int set, std::uint32_t* timestamp, TASK* task, int dbn);
int dt_utscs(int set, std::uint32_t* timestamp, TASK* task, int dbn);

// Record calls of the record engine and the currency they act on.
//
// This header owns the dt_ calls that create, read, rewrite and delete
// records, read and write one field of the current record, get and set the
// current record, scan the records of a type in slot order and read record
// timestamps.  Every call takes the task handle (null: the current task)
// and the database number (-1 the current one) last, and returns the status
// it leaves in db_status.
//
// Record buffers hold a record type's data portion as the dictionary lays it
// out (engine/dbd_builder.h: a plain struct in host order).
#pragma once

#include <cstdint>

#include "engine/dbtype.h"

struct TASK;

// ---- Creating ------------------------------------------------------------------
int dt_fillnew(int rec, const void* recval, TASK* task, int dbn);
int dt_makenew(int rec, TASK* task, int dbn);
// A key value for the next dt_makenew: kept per key field, the last call for
// a field wins.
int dt_setkey(long field, const void* value, TASK* task, int dbn);

// ---- Reading and writing ---------------------------------------------------------
int dt_recread(void* rec, TASK* task, int dbn);
int dt_recwrite(const void* rec, TASK* task, int dbn);
int dt_crread(long field, void* data, TASK* task, int dbn);
int dt_crwrite(long field, const void* data, TASK* task, int dbn);
int dt_delete(TASK* task, int dbn);

// ---- Current record ----------------------------------------------------------------
int dt_crget(DB_ADDR* dba, TASK* task, int dbn);
int dt_crset(const DB_ADDR* dba, TASK* task, int dbn);
int dt_crtype(int* rectype, TASK* task, int dbn);
int dt_utscr(std::uint32_t* timestamp, TASK* task, int dbn);

// ---- Scanning ------------------------------------------------------------------------
int dt_recfrst(int rec, TASK* task, int dbn);
int dt_recnext(TASK* task, int dbn);

// ---- Set member type ---------------------------------------------------------------------
int dt_cmtype(int set, int* rectype, TASK* task, int dbn);

// Key calls of the record engine: finding records by key, walking a key in
// both directions, reading the key value of the key position, and storing,
// deleting and testing entries of optional keys.
//
// Every call takes a key field number (record * 1000 + field), then the
// task handle (null: the current task) and the database number (-1 the
// current one), and returns the status it leaves in db_status.  Key values
// of ordinary fields are the record's bytes as the caller stored them; a
// compound key's value is its components in their declared order.
#pragma once

struct TASK;

int dt_keyfind(long field, const void* key_val, TASK* task, int dbn);
int dt_keyfrst(long field, TASK* task, int dbn);
int dt_keylast(long field, TASK* task, int dbn);
int dt_keynext(long field, TASK* task, int dbn);
int dt_keyprev(long field, TASK* task, int dbn);
int dt_keyread(void* key_val, TASK* task);
int dt_curkey(TASK* task, int dbn);
int dt_keystore(long field, TASK* task, int dbn);
int dt_keydel(long field, TASK* task, int dbn);
int dt_keyexist(long field, TASK* task, int dbn);

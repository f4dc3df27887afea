// Lists of dbids: a head node followed by the dbids, newest first.
#pragma once

#include "tbs/types.h"

struct db_dbid_list {
    tbs_dbid_t dbid;  // holds nothing in the head node
    db_dbid_list* next;
};

// A new empty list (internal error when memory is exhausted).
db_dbid_list* db__dbid_list_create_list();
// Links the dbid right after the head; returns the list.
db_dbid_list* db__dbid_list_add_dbid(db_dbid_list* list, tbs_dbid_t dbid);
// The next dbid after *pos (null: the first), or 0 at the end, when *pos
// goes back to null.
tbs_dbid_t db__dbid_list_next_dbid(db_dbid_list* list, db_dbid_list** pos);
// Frees every node, head included; the pointer becomes null.
void db__dbid_list_free_list(db_dbid_list** list);

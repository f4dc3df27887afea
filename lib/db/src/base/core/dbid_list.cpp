// Lists of dbids.
#include "base/core/dbid_list.h"

#include <new>

#include "base/core/err.h"
#include "ks/pfm.h"

// A list is a head node whose dbid is unused, so adding to an empty list needs no special case and
// the caller's pointer stays valid. Adding 5 and then 7 makes a walk give 7, 5 and then 0.
db_dbid_list* db__dbid_list_create_list() {
    auto* head = new (std::nothrow) db_dbid_list{0, nullptr};
    if (head == nullptr) DB_INTERNAL_ERROR();
    return head;
}

db_dbid_list* db__dbid_list_add_dbid(db_dbid_list* list, tbs_dbid_t dbid) {
    auto* node = new (std::nothrow) db_dbid_list{dbid, list->next};
    if (node == nullptr) DB_INTERNAL_ERROR();
    list->next = node;
    return list;
}

tbs_dbid_t db__dbid_list_next_dbid(db_dbid_list* list, db_dbid_list** pos) {
    db_dbid_list* node = *pos == nullptr ? list->next : (*pos)->next;
    *pos = node;
    // Since 0 marks the end, a stored dbid of 0 would cut a walk short.
    return node != nullptr ? node->dbid : 0;
}

void db__dbid_list_free_list(db_dbid_list** list) {
    // A raise between the deletes would leave *list pointing at freed nodes.
    pfm_inhibit();
    for (db_dbid_list* n = *list; n != nullptr;) {
        db_dbid_list* next = n->next;
        delete n;
        n = next;
    }
    *list = nullptr;
    pfm_enable();
}

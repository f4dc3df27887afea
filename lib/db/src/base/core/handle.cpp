// The table of open handles.
#include "base/core/handle.h"

#include <algorithm>

// Keeps the process-wide table of open handles and tells whether a pointer names a live one.
// Removal nulls the slot and the next entry fills it, so the table grows only when no slot is
// null. A handle must leave the table before its memory is freed, or the open check would read
// freed memory.
std::vector<db_handle*> db_known_dbs;
const char* db_this_call = "No Call";
char db_debug_string[1024] = "";

bool db_handle_is_open(const db_handle* h) {
    if (h == nullptr) return false;
    // Only a pointer found in the table is looked at: a closed handle's
    // memory has been freed.
    if (std::find(db_known_dbs.begin(), db_known_dbs.end(), h) == db_known_dbs.end()) return false;
    return h->magic == DB_HANDLE_MAGIC;
}

void db_known_dbs_enter(db_handle* h) {
    auto free_slot = std::find(db_known_dbs.begin(), db_known_dbs.end(), nullptr);
    if (free_slot != db_known_dbs.end()) {
        *free_slot = h;
    } else {
        db_known_dbs.push_back(h);
    }
}

void db_known_dbs_remove(const db_handle* h) {
    std::replace(db_known_dbs.begin(), db_known_dbs.end(), const_cast<db_handle*>(h),
                 static_cast<db_handle*>(nullptr));
}

// "/a/b/" gives "/a", "/b" gives "/", and a bare "b" gives ".".
std::string db_storage_dir_of(const std::string& db_dir) {
    std::string d = db_dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    std::string::size_type slash = d.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return d.substr(0, slash);
}

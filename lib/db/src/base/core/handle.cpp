// The table of open handles and the verified privileged caller.
#include "base/core/handle.h"

#include <algorithm>

#include "base/frame/frame.h"
#include "ks/credutl_client.h"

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

std::string db_storage_dir_of(const std::string& db_dir) {
    std::string d = db_dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    std::string::size_type slash = d.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return d.substr(0, slash);
}

int db_verify_privileged_client(db_handle* h, const credutl_client_t* client, int* privileged) {
    return db::call(h, db::free_call("db_verify_privileged_client"), {}, [&](auto) {
        int verdict = 0;
        if (client == nullptr || credutl_client_is_privileged(client, &verdict) != 0) {
            h->privileged_caller = 0;
            return DB_FAILED;
        }
        h->privileged_caller = verdict != 0 ? 1 : 0;
        if (privileged != nullptr) *privileged = h->privileged_caller;
        return DB_OK;
    });
}

int db_verify_privileged_process(db_handle* h, int* privileged) {
    // Tested before the frame takes the qib owner's ids: between calls a
    // switching process is root again.
    const int verdict = credutl_is_privileged() != 0 ? 1 : 0;
    return db::call(h, db::free_call("db_verify_privileged_process"), {}, [&](auto) {
        h->privileged_caller = verdict;
        if (privileged != nullptr) *privileged = h->privileged_caller;
        return DB_OK;
    });
}

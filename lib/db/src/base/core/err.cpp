// Error operations of the object database: the database exception, the
// engine-error report, the dbid-miss path and internal errors.
#include "base/core/err.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/core/dbid_list.h"
#include "base/core/handle.h"
#include "base/core/msgs.h"
#include "engine/engine.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "tbs/log.h"

db_err_info_t db__err_info = {0, 0};
db_err_refusal_t db__err_refusal = {0, 0};

namespace {

db_dbid_list* input_dbids_list = nullptr;

// Nodes of earlier calls' input lists, linked through next, kept for the
// calls after them: every public call starts a fresh list, and allocating
// its head and a node per input dbid on each call was a good part of a
// short call's cost.  At most spare_max nodes are kept; a long list (a
// call given thousands of dbids) gives the rest back to the heap.
db_dbid_list* spare = nullptr;
int spare_count = 0;
constexpr int spare_max = 64;

void add_input(tbs_dbid_t dbid) {
    if (input_dbids_list == nullptr) input_dbids_list = db__dbid_list_create_list();
    if (spare == nullptr) {
        db__dbid_list_add_dbid(input_dbids_list, dbid);
        return;
    }
    db_dbid_list* node = spare;
    spare = node->next;
    --spare_count;
    node->dbid = dbid;
    node->next = input_dbids_list->next;
    input_dbids_list->next = node;
}

// Empties the current list, keeping its head; its nodes go to the spares
// while there is room.
void clear_inputs() {
    db_dbid_list* n = input_dbids_list->next;
    input_dbids_list->next = nullptr;
    while (n != nullptr && spare_count < spare_max) {
        db_dbid_list* next = n->next;
        n->next = spare;
        spare = n;
        ++spare_count;
        n = next;
    }
    if (n == nullptr) return;
    db_dbid_list* rest = db__dbid_list_create_list();
    rest->next = n;
    db__dbid_list_free_list(&rest);
}

const char* text_or_unknown(const std::string& s) {
    return s.empty() ? "<unknown>" : s.c_str();
}

}  // namespace

// Message 19 at file:line, keeping errno for the engine error that follows.
[[noreturn]] static void engine_error_at(const db_handle* h, const char* file, int line) {
    int saved = errno;
    imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DBMS_ERROR_AT, db::src_name(file), line);
    errno = saved;
    db__err_really_handle_err(h);
}

const char* db::src_name(const char* file) {
    if (file == nullptr) return "";
    const char* at = std::strstr(file, "lib/db/");
    return at != nullptr ? at : file;
}

void db__err_init_call() {
    db__err_info.not_found = 0;
    db__err_info.dbid = 0;
    db__err_refusal = {0, 0};
    if (input_dbids_list == nullptr)
        input_dbids_list = db__dbid_list_create_list();
    else
        clear_inputs();
    errno = 0;
}

void db__err_input_dbids(std::initializer_list<tbs_dbid_t> dbids) {
    if (input_dbids_list == nullptr) input_dbids_list = db__dbid_list_create_list();
    for (tbs_dbid_t d : dbids) {
        if (d != 0) add_input(d);
    }
}

void db__err_input_dbid_array(const tbs_dbid_t* dbids, int n) {
    if (input_dbids_list == nullptr) input_dbids_list = db__dbid_list_create_list();
    for (int i = 0; i < n; ++i) {
        if (dbids[i] != 0) add_input(dbids[i]);
    }
}

db_dbid_list* db__err_swap_input_dbids(db_dbid_list* list) {
    db_dbid_list* former = input_dbids_list;
    input_dbids_list = list;
    return former;
}

bool db__err_is_input_dbid(tbs_dbid_t dbid) {
    if (input_dbids_list == nullptr) return false;
    db_dbid_list* pos = nullptr;
    for (tbs_dbid_t d = db__dbid_list_next_dbid(input_dbids_list, &pos); d != 0;
         d = db__dbid_list_next_dbid(input_dbids_list, &pos)) {
        if (d == dbid) return true;
    }
    return false;
}

void db__err_abort_call() {
    pfm_raise(DB_EXCEPTION);
    // pfm_raise returns only on a thread that forwards raises; the library
    // is never used from one.
    pfm_panic(__FILE__, __LINE__);
}

void db__err_inhibit(db_handle* /*h*/) {
    pfm_inhibit();
}

void db__err_enable(db_handle* /*h*/) {
    pfm_enable();
}

void db__err_print_err_info(const db_handle* h) {
    int saved = errno;
    std::fflush(stdout);
    std::fflush(stderr);
    if (h != nullptr) {
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DBMS_ERROR_IN, h->db_dir.c_str());
    } else {
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DBMS_ERROR);
    }
    if (saved == 0) {
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_ENGINE_ERROR, db_status);
    } else {
        imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_ENGINE_ERROR_ERRNO, db_status,
                   imsg_strerror(saved));
    }
    errno = saved;
}

void db__err_really_handle_err(const db_handle* h) {
    db__err_print_err_info(h);
    db__err_abort_call();
}

void db__err_check_err(const db_handle* h, const char* file, int line) {
    if (db_status == 0) return;
    engine_error_at(h, file, line);
}

void db__err_check_dbid_err(const db_handle* h, tbs_dbid_t dbid, const char* file, int line) {
    if (db_status == 2) {
        if (db__err_is_input_dbid(dbid)) {
            db__err_info.not_found = 1;
            db__err_info.dbid = dbid;
            db__err_abort_call();
        }
        imsg_print(
            IMSG_ERROR, &_db_db_msg_table, DB_MSG_CLIENT_DBID_NOT_FOUND, static_cast<long>(dbid),
            h != nullptr ? text_or_unknown(h->client_name) : "<unknown>",
            h != nullptr ? text_or_unknown(h->db_dir) : "<unknown>", db::src_name(file), line);
        db__err_abort_call();
    }
    db__err_check_err(h, file, line);
}

void db__err_really_internal_err(const char* file, int line) {
    tbs_log_int_error("libdb", &_db_db_msg_table, DB_MSG_UNEXPECTED_IN_LIB, db::src_name(file),
                      line, nullptr);
    pfm_panic(db::src_name(file), line);
}

void db::internal_error(db::srcloc at) {
    imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_INTERNAL_ERROR_AT, src_name(at.file_name()),
               static_cast<int>(at.line()));
    db__err_really_internal_err(at.file_name(), static_cast<int>(at.line()));
}

void db::refuse(const db_handle* h) {
    imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_INVALID_RPC,
               h != nullptr ? h->client_name.c_str() : "", h != nullptr ? h->db_dir.c_str() : "");
    db__err_abort_call();
}

void db::refuse_change(int result, bool abort_transaction) {
    db__err_refusal = {result, abort_transaction ? 1 : 0};
    db__err_abort_call();
}

void db::engine_error(const db_handle* h, db::srcloc at) {
    engine_error_at(h, at.file_name(), static_cast<int>(at.line()));
}

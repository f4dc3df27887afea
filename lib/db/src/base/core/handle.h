// The database handle: the open-database record every public call takes
// first, and the process-wide table of open handles.
//
// A handle is made by an open call and freed by db_close_db.  It owns its
// engine task (every engine call for the handle names &h->task), its
// cursor-token list, its strings-file descriptor with the strings-file
// regions released in the current transaction, and its statistics record.
// The magic is the only validity mark; a handle that is not in the table of
// open handles is not valid either (a closed handle's memory is gone).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "engine/engine.h"
#include "ks/rt.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

inline constexpr std::uint32_t DB_HANDLE_MAGIC = 0xdbdbdbdbu;

// Family feature level of a handle whose qib level has not been read.
inline constexpr std::int32_t DB_FL_UNKNOWN = 0x7ffffffd;
// Client feature level of the opens without transactions.
inline constexpr std::int32_t DB_FL_NO_TRANS = 9;

// Transaction kinds as the handle keeps them.
inline constexpr int DB_TK_NONE = 0;
inline constexpr int DB_TK_READ = 1;
inline constexpr int DB_TK_UPDATE = 2;

// One open iteration (cursor or other scan state) named by a token, or a
// value held for the caller under a token of the same series (release set:
// what frees it when the handle closes).
struct db_token_node {
    std::uint32_t token;
    void* ptr;
    db_token_node* next;
    void (*release)(void* ptr) = nullptr;
    const char* scan = nullptr;  // the public scan call that issued it
    bool cursor = false;         // ptr is a scan's cursor, closed with the handle
};

// A strings-file region released in the current transaction.
struct db_free_node {
    std::uint64_t offset;
    std::uint64_t length;
    db_free_node* next;
};

struct db_stats;

struct db_handle {
    std::uint32_t magic = 0;
    std::string client_name;  // the empty text when the caller gave none
    std::string db_dir;
    TASK task{};                // the handle's engine task
    std::string overflow_path;  // <db_dir>/logs/<engine user id>.log
    int intent = 0;             // DB_INTENT_READ or DB_INTENT_UPDATE
    int commit_failed = 0;      // keeps the overflow file at close
    int checkpoint_wait = 0;    // set by an area lock, acted on at commit
    int trans_kind = DB_TK_NONE;
    int trans_area = 0;           // 1 or 2; 0 when none
    char lock_mode = 0;           // 'r', 'i' or 'w'; 0 when none
    int engine_lock_timeout = 0;  // the lock wait last given to the engine
    std::uint32_t trans_id = 0;   // of an update transaction; 0 otherwise
    int client_version = 0;
    std::int32_t client_fl = 0;
    std::int32_t family_fl = DB_FL_UNKNOWN;
    int replica_known = 0;  // this replica's dbid cached for one transaction
    tbs_dbid_t replica_dbid = 0;
    tbs_oid_t qib_oid{};              // cached for one transaction, nil when unknown
    db_token_node* tokens = nullptr;  // newest first
    rt_event* deadman_timer = nullptr;
    int deadman_active = 0;     // set by every public call
    int deadman_countdown = 0;  // seconds left; -1 after the deadman fired
    int str_fd = -1;            // strings file
    int str_written = 0;        // written since the last commit or abort
    int journalling = 0;        // engine journalling option on for this handle
    int mod_master_check = 0;   // per-transaction switches of the transaction start
    int label_switch = 0;
    int privileged_caller = 0;              // verified privileged caller of this transaction
    db_free_node* pending_frees = nullptr;  // newest first
    db_stats* stats = nullptr;
    int schema_version = 0;   // 54 or 80
    tbs_dbid_t qib_dbid = 0;  // cached by the feature-level read
    tbs_dbid_t fl_attr_type_dbid = 0;
    int owner_uid = 0;  // qib owner when the process switches identities; 0 otherwise
    int owner_gid = 0;
};

// ---- Process-wide state ------------------------------------------------------------
// The table of open handles: a closed handle's slot is null and reused by
// the next open; the table never shrinks.
extern std::vector<db_handle*> db_known_dbs;
// The current public call ("No Call" when none).
extern const char* db_this_call;
// Client command text of the last transaction start with information.
extern char db_debug_string[1024];
// The schema versions this build creates, lists and opens, oldest first.
#ifdef DB_SCHEMA53_BUILD
inline constexpr int db_supported_schemas[] = {DB_SCHEMA_53};
#else
inline constexpr int db_supported_schemas[] = {DB_SCHEMA_54, DB_SCHEMA_80};
#endif

// True when h is an open handle of the table.
bool db_handle_is_open(const db_handle* h);
// Enters an opened handle in the table (first free slot, else a new one).
void db_known_dbs_enter(db_handle* h);
// Takes a handle out of the table.
void db_known_dbs_remove(const db_handle* h);

// Frees a chain of heap nodes linked through `next`; the head becomes null.
template <class Node>
void db_free_chain(Node*& head) {
    while (Node* n = head) {
        head = n->next;
        delete n;
    }
}

// The storage directory of a handle: its database directory without the leaf.
std::string db_storage_dir_of(const std::string& db_dir);

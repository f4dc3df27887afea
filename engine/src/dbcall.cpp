// The call frame of every engine call, the status texts, the reporters, the
// engine's allocation routines and its singly linked list.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbcall.h"
#include "engine/dbstatus.h"
#include "lmc.h"
#include "task.h"

// Frames the engine calls: db_enter_slow selects the task and database a call works on, and the
// reporters turn a failure into output and a stored status. db_status is the shared result; entry
// clears it, and dberr_code and dberr set it and hand it back so that callers can return it
// directly. A negative status is reported through the task's dberr_fn callback if there is one,
// otherwise as printed text. The allocation and list routines at the end stand apart from that
// flow, except that a failed list insertion is reported through dberr_code.
ENGINE_STATE db_org_block;
ENGINE_STATE* db_current = &db_org_block;
int db_status = 0;
int db_glob_init = 0;

namespace {

// Indexed by -status - 1, so the order is part of the status numbering: -1 is the first text and
// -50 the last. Inserting a line in the middle would shift the texts behind it.
const char* const user_error[] = {
    "database not opened",
    "invalid set",
    "invalid record",
    "invalid database",
    "invalid field name",
    "invalid db_address",
    "no current record",
    "set has no current owner",
    "set has no current member",
    "key value required",
    "invalid lock value",
    "record is owner of non-empty set(s)",
    "record is member of set(s)",
    "member already owned",
    "field is a compound key",
    "record not connected to set",
    "field is not a valid key",
    "record not legal owner of set",
    "record not legal member of set",
    "error in d_setpages (database open or bad param)",
    "incompatible dictionary file",
    "illegal attempt to delete system record",
    "illegal attempt to lock locked set/record",
    "attempt to access unlocked set/record",
    "transaction id not supplied",
    "transaction already active",
    "transaction not active",
    "transaction cannot begin due to locked files",
    "cannot free locks within a transaction",
    "too many changed database pages",
    "cannot update database outside a transaction",
    "exclusive access required",
    "write locks not allowed on static files",
    "unspecified or duplicate user id",
    "database, path or file name too long",
    "invalid file number was passed to d_renfile",
    "field is not an optional key field",
    "field is not defined in current record type",
    "record/field has/in a compound key",
    "invalid record or set number",
    "record/set not timestamped",
    "bad DBUSERID (contains non-alphanumeric)",
    "NetBIOS has not been installed on machine",
    "wrong # of elements in DBDPATH",
    "wrong # of elements in DBFPATH",
    "no current record type",
    "invalid country table sort string",
    "database not closed",
    "invalid pointer",
    "invalid internal ID",
};

// Indexed by -status - 900, so -904 picks entry 4, the memory text.
const char* const system_error[] = {
    "no more space on file",
    "system error",
    "page fault",
    "no working file in dio",
    "unable to allocate sufficient memory",
    "error opening file",
    "unable to get access to database taf file",
    "database taf/log file error",
    "inconsistent database locks",
    "file record limit exceeded",
    "key file inconsistency",
    "maximum concurrent user limit exceeded",
    "error seeking in database file",
    "invalid file specified",
    "error reading from a database/overflow file",
    "lock manager synchronization error",
    "debug check interrupt",
    "network communications error",
    "auto-recovery in process",
    "error writing to a database/overflow file",
    "no lock manager is installed",
    "DBUSERID is already being used",
    "the lock manager is busy",
    "attempt to lock discarded memory",
    "db_TARVO Semaphore error",
    "error in Transaction Journaling File",
    "problem in shared memory lock manager",
};

// The bounds in db_status_text are written as plain numbers; these checks stop the build if a
// table's length no longer matches them.
static_assert(sizeof user_error / sizeof user_error[0] == 50);
static_assert(sizeof system_error / sizeof system_error[0] == 27);

std::string vformat(const char* fmt, va_list ap) {
    // The first vsnprintf only measures and uses up its argument list, so it works on a copy and
    // ap stays fresh for the second pass.
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    // Covers both a formatting error and an empty result.
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    // The length n leaves out the terminating null, hence the + 1; that null lands on the string's
    // own terminator.
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

// Stores a status as the reporters do (-916 stays 0) and returns it.
int store_status(int status) {
    db_status = status == DBE_DEBUG ? 0 : status;
    return db_status;
}

}  // namespace

// Statuses outside both ranges, including 0 and positive ones, give an empty string rather than
// null, so the reporters can print the result unchecked.
const char* db_status_text(int status) {
    if (status <= -1 && status >= -50) return user_error[-status - 1];
    if (status <= -900 && status >= -926) return system_error[-status - 900];
    return "";
}

int db_enter_slow(int dbn, TASK* task) {
    // On the first call the built-in state block becomes the current task's, so calls made with a
    // null task have a state to work on.
    if (!db_glob_init) {
        Tarvotask.v = &db_org_block;
        Tarvotask.q = nullptr;
        Orgtask = Tarvotask;
        db_current = &db_org_block;
        taskinit(&db_org_block);
        db_glob_init = 1;
    }
    db_status = 0;
    // A null task means stay on the current one. A task whose v is still null goes to task_switch
    // too. The switch comes before the database checks because no_of_dbs, dflt_db and curr_db
    // belong to the task's state.
    if (task != nullptr && (task->v != Tarvotask.v || task->v == nullptr)) {
        int st = task_switch(task);
        if (st != 0) return st;
    }
    // Calls that need no database stop here, which lets them run before one is opened.
    if (dbn == NO_DB) return 0;
    if (db_global.no_of_dbs <= 0) return dberr_code(DBE_DBOPEN, 496, "");
    if (dbn == CURR_DB) dbn = db_global.dflt_db;
    if (dbn < 0 || dbn >= db_global.no_of_dbs) return dberr_code(DBE_INVDB, 497, "");
    if (dbn != db_global.curr_db) {
        // Each database keeps its own current record while another is selected. Going from 0 to 2
        // stores curr_rec in entry 0 and loads it from entry 2. The range test skips the store
        // when curr_db does not name an open database.
        if (db_global.curr_db >= 0 && db_global.curr_db < db_global.no_of_dbs)
            db_global.db_table[db_global.curr_db].curr_dbt_rec = db_global.curr_rec;
        db_global.curr_db = dbn;
        db_global.curr_db_table = &db_global.db_table[dbn];
        db_global.curr_rn_table = &db_global.rn_table[dbn];
        db_global.curr_rec = db_global.curr_db_table->curr_dbt_rec;
    }
    return 0;
}

// Reports only negative statuses; others are just stored and returned. The callback gets the
// status and its fixed text but not the formatted detail. DBE_DEBUG is reported, yet stored and
// returned as 0.
int dberr_code(int status, int msgno, const char* fmt, ...) {
    // Output and the callback may change errno, so the caller's value is restored before
    // returning.
    int saved_errno = errno;
    if (status < 0) {
        const char* text = db_status_text(status);
        if (db_global.dberr_fn != nullptr) {
            db_global.dberr_fn(status, text);
        } else {
            std::string line = "QXRDM";
            char head[96];
            std::snprintf(head, sizeof head, "%04d%c *** db_TARVO database error %d - ", msgno,
                          status == DBE_AUTOREC ? 'I' : 'E', status);
            line += head;
            line += text;
            if (fmt != nullptr && *fmt != '\0') {
                va_list ap;
                va_start(ap, fmt);
                line += ": ";
                line += vformat(fmt, ap);
                va_end(ap);
            }
            line += '\n';
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
        }
    }
    // Stored after the callback has run, so whatever the callback left in db_status is replaced.
    int st = store_status(status);
    errno = saved_errno;
    return st;
}

// Like dberr_code, but without message number or detail, and printed on stdout rather than stderr.
int dberr(int status) {
    if (status < 0) {
        const char* text = db_status_text(status);
        if (db_global.dberr_fn != nullptr) {
            db_global.dberr_fn(status, text);
        } else {
            std::printf("\n*** db_TARVO database error %d - %s\n", status, text);
            std::fflush(stdout);
        }
    }
    return store_status(status);
}

// Prints a message without touching db_status or calling dberr_fn. Type 2 gives I, type 1 gives W
// and other values give E.
void dbout_code(int msgno, int type, const char* fmt, ...) {
    int saved_errno = errno;
    char letter = type == 2 ? 'I' : type == 1 ? 'W' : 'E';
    std::string line;
    char head[16];
    std::snprintf(head, sizeof head, "QXRDM%04d%c ", msgno, letter);
    line = head;
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        line += vformat(fmt, ap);
        va_end(ap);
    }
    line += '\n';
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    errno = saved_errno;
}

int dbautorec() {
    return dberr_code(DBE_AUTOREC, 498, "");
}

// A null fn brings back the printed messages.
int dt_set_dberr(dberr_callback fn, TASK* task) {
    DB_ENTER(NO_DB, task);
    db_global.dberr_fn = fn;
    return db_status;
}

int dt_timeout(int timeout, TASK* task) {
    DB_ENTER(NO_DB, task);
    if (db_global.db_open == 0) return dberr_code(DBE_DBOPEN, 90, "");
    if (db_global.db_open == 1) {
        // The lock manager is asked first, and db_timeout changes only when it accepts the value.
        // With db_open other than 0 or 1 nothing is sent or stored.
        int st = lmc_settime(db_global.lk.lm_user, timeout);
        if (st != 0) return dberr_code(st, 499, "");
        db_global.db_timeout = timeout;
    }
    return db_status;
}

// ---- Memory -------------------------------------------------------------------------

void* d_alloc(std::size_t size) {
    // malloc(0) may return null, so one byte is requested instead; null then means only that
    // memory ran out.
    return std::malloc(size == 0 ? 1 : size);
}

void* d_calloc(std::size_t count, std::size_t size) {
    // Same rule as d_alloc: a zero-sized request still yields a pointer that can be freed.
    if (count == 0 || size == 0) return std::calloc(1, 1);
    return std::calloc(count, size);
}

// Takes the address of the pointer so that it can be nulled; a second call on the same cell then
// does nothing.
void d_free_cell(void** cell) {
    if (cell == nullptr || *cell == nullptr) return;
    std::free(*cell);
    *cell = nullptr;
}

// ---- Engine list ----------------------------------------------------------------------

namespace {
// Stores the elem pointer as given and leaves reporting a failure to the caller.
LL_ELEM* new_node(void* elem) {
    auto* node = static_cast<LL_ELEM*>(d_alloc(sizeof(LL_ELEM)));
    if (node == nullptr) return nullptr;
    node->next = nullptr;
    node->elem = elem;
    return node;
}
}  // namespace

int ll_prepend(llist* list, void* elem) {
    LL_ELEM* node = new_node(elem);
    if (node == nullptr) return dberr_code(DBE_NOMEMORY, 198, "");
    node->next = list->head;
    list->head = node;
    // In an empty list the new node is also the last one.
    if (list->tail == nullptr) list->tail = node;
    // The cursor stands on the new node, so ll_next goes on with the former head.
    list->curr = node;
    return 0;
}

int ll_append(llist* list, void* elem) {
    LL_ELEM* node = new_node(elem);
    if (node == nullptr) return dberr_code(DBE_NOMEMORY, 198, "");
    if (list->tail != nullptr)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    // The new node is the last, so ll_next returns null until the cursor is moved or another
    // element is appended.
    list->curr = node;
    return 0;
}

// Puts the cursor before the first element, so that a loop of ll_next calls starts at the head.
// Returns 1 if there is anything to visit, 0 if not.
int ll_access(llist* list) {
    list->curr = nullptr;
    return list->head != nullptr;
}

// Returns the address of the element cell, not the element, so a stored null pointer can be told
// from an empty list.
void** ll_first(llist* list) {
    list->curr = list->head;
    return list->head != nullptr ? &list->head->elem : nullptr;
}

void** ll_next(llist* list) {
    if (list->curr == nullptr) return ll_first(list);
    // The cursor stays on the last node, so further calls keep returning null instead of starting
    // over. For a list of A and B, ll_access and then four ll_next calls give A, B, null, null.
    if (list->curr->next == nullptr) return nullptr;
    list->curr = list->curr->next;
    return &list->curr->elem;
}

// Frees the nodes only; what elem points to remains the caller's to release. The list is left
// empty and can be filled again.
void ll_free(llist* list) {
    LL_ELEM* node = list->head;
    while (node != nullptr) {
        // Read before the free, since the node's memory is gone afterwards.
        LL_ELEM* next = node->next;
        std::free(node);
        node = next;
    }
    list->head = list->tail = list->curr = nullptr;
}

// How the transaction layer reaches the task state block: its own part and
// the files layer's (see trans_internal.h).
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbcall.h"
#include "dio.h"
#include "engine_testing.h"
#include "trans_internal.h"

// Reads and writes fields of db_global, the state block of the current task, so that callers never
// touch its layout. Nothing is cached: a pointer or reference into the block shows other content
// once a task switch has copied another state over it. File numbers index the file table
// unchecked, and the overflow file's entry sits right behind the last database file. The hook and
// the abort at the end serve the commit code and broken state.
trend_hook_fn trend_test_hook = nullptr;

namespace txs {

tx_task_state& T() {
    return db_global.tx;
}

int opts() {
    return db_global.dboptions;
}
int task_opts(TASK* task) {
    // The current task's live options are in db_global, and its own saved block may lag behind, so
    // only another task is read through v.
    if (task == nullptr || task->v == nullptr || task->v == Tarvotask.v || !db_glob_init)
        return db_global.dboptions;
    return task->v->dboptions;
}
bool db_is_open() {
    return db_global.db_open != 0;
}
bool shared() {
    return db_shared();
}
bool in_trans() {
    return db_in_trans();
}
const char* trans_id() {
    return db_global.db_trans_id;
}
void set_trans_id(const char* id) {
    // Clearing first pads the id with zeros and ends it; id must therefore not point into
    // db_trans_id.
    std::memset(db_global.db_trans_id, 0, sizeof db_global.db_trans_id);
    std::strncpy(db_global.db_trans_id, id, TRANSIDLEN - 1);
}
void clear_trans_id() {
    db_global.db_trans_id[0] = '\0';
}
bool lm_in_use() {
    return db_global.db_lockmgr != 0;
}
int lm_user() {
    return db_global.lk.lm_user;
}

const char* userid() {
    return db_global.dbuserid;
}
const char* dblog() {
    return db_global.dblog;
}

const char* taf_path() {
    return db_global.dbtaf[0] ? db_global.dbtaf : "tarvo.taf";
}
const char* tjf_path() {
    return db_global.dbtjf[0] ? db_global.dbtjf : "tarvo.tjf";
}
const char* tcf_path() {
    return db_global.dbtcf[0] ? db_global.dbtcf : "tarvo.tcf";
}
int taf_retry_delay() {
    return db_global.taf_delay;
}
int taf_retry_count() {
    return db_global.taf_retries;
}

std::string with_wdir(const char* path) {
    // The two parts are joined without a separator, so dbwdir has to end in a slash.
    if (path[0] == '/' || db_global.dbwdir[0] == '\0') return path;
    return std::string(db_global.dbwdir) + path;
}

std::string frc_path() {
    std::string p = with_wdir(taf_path());
    const std::size_t slash = p.rfind('/');
    // Keeps the directory with its slash: "/db/a.taf" gives "/db/tarvo.frc", and a bare "a.taf"
    // gives "tarvo.frc".
    p.erase(slash == std::string::npos ? 0 : slash + 1);
    return p + "tarvo.frc";
}

std::string without_wdir(const char* path) {
    std::size_t n = std::strlen(db_global.dbwdir);
    // An empty working directory has length 0 and leaves the path whole; with "/db/", "/db/a.dat"
    // becomes "a.dat".
    if (n && std::strncmp(path, db_global.dbwdir, n) == 0) return path + n;
    return path;
}

int nfiles() {
    return db_global.size_ft;
}
const char* fname(int f) {
    return db_global.file_table[f].ft_name;
}
int fpgsize(int f) {
    return db_global.file_table[f].ft_pgsize;
}
int fspp(int f) {
    return db_global.file_table[f].ft_slots;
}
int fslotsize(int f) {
    return db_global.file_table[f].ft_slsize;
}
char ftype(int f) {
    return db_global.file_table[f].ft_type;
}
bool fflag(int f, unsigned bit) {
    return (db_global.file_table[f].ft_flags & static_cast<std::int16_t>(bit)) != 0;
}
void set_fflag(int f, unsigned bit, bool on) {
    auto& fl = db_global.file_table[f].ft_flags;
    if (on)
        fl = static_cast<std::int16_t>(fl | static_cast<std::int16_t>(bit));
    else
        fl = static_cast<std::int16_t>(fl & ~static_cast<std::int16_t>(bit));
}
int fdesc(int f) {
    return db_global.file_table[f].ft_desc;
}
int max_pgsize() {
    return db_global.page_size;
}

const char* ovf_path() {
    return db_global.file_table[db_global.size_ft].ft_name;
}
void set_ovf_entry(const char* path, int page_size) {
    FILE_ENTRY& e = db_global.file_table[db_global.size_ft];
    // Wipes the old entry, so path must not be the pointer that ovf_path returns.
    std::memset(&e, 0, sizeof e);
    std::strncpy(e.ft_name, path, sizeof e.ft_name - 1);
    // Set explicitly because the 0 left by memset is a valid descriptor.
    e.ft_desc = -1;
    e.ft_status = 'c';
    e.ft_type = OVFL_FILE;
    e.ft_slots = 1;
    // Both sizes are stored in 16 signed bits, so page_size may be 32767 at most.
    e.ft_slsize = static_cast<std::int16_t>(page_size);
    e.ft_pgsize = static_cast<std::int16_t>(page_size);
    e.ft_flags = 0;
    db_global.ov_file = db_global.size_ft;
}
void pgzero_record(int f, unsigned char out[OVF_PZ_SIZE]) {
    pgzero_encode(db_global.pgzero[f], out);
}

int db_first() {
    return db_global.curr_db_table ? db_global.curr_db_table->ft_offset : 0;
}
int db_nfiles() {
    return db_global.curr_db_table ? db_global.curr_db_table->Size_ft : 0;
}
bool db_files(int dbn, int& first, int& count) {
    // On false, first and count keep their old values. An upper bound on dbn is a precondition,
    // checked by the assert.
    if (dbn < 0 || !db_global.db_table) return false;
    assert(dbn < db_global.no_of_dbs);
    first = db_global.db_table[dbn].ft_offset;
    count = db_global.db_table[dbn].Size_ft;
    return true;
}

int fsblock(int fd, long& size) {
    return fsblock_size(fd, &size);
}
std::uint64_t slot_dba(const void* slot) {
    // The address starts behind the slot's first two bytes.
    return get_dba(static_cast<const unsigned char*>(slot) + 2);
}

void hook(int step) {
    if (trend_test_hook) trend_test_hook(step);
}

void invariant(const char* what) {
    std::fprintf(stderr, "*** db_TARVO internal error: %s\n", what);
    // abort need not flush stdio buffers, so pending output is written out first.
    std::fflush(stdout);
    std::fflush(stderr);
    std::abort();
}

}  // namespace txs

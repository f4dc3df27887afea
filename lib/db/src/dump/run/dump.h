// The dump of a qib database as a dump file set: the dump state, the field
// and record writers, and the dumpers of objects and walks.
//
// A dump file set is one directory with "pass1_dump_file",
// "pass2_dump_file", "pass3_dump_file" (format 39) and "string_dump_file".
// A pass file is a sequence of text records
//
//     "[ " kind-in-hex { " " field-text } " ]\n"
//
// whose field texts never hold a blank or a bracket; the first record of
// pass 1 is the header (kind 1), the last of each pass file an end record
// (kind 2).  Strings stand in the records as their offsets in the string
// dump file (dump/run/strfile.h).
//
// Every writer appends to the state's current file and raises the database
// exception after printing its message when a write or a database call
// fails, so the step that runs it answers 1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/cache/cache.h"
#include "db/db_limits.h"
#include "dump/run/dump_files.h"
#include "dump/run/strfile.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct db_handle;
struct db_cursor;

// Dump file formats.
inline constexpr int DB_DUMP_FORMAT_53 = 34;
inline constexpr int DB_DUMP_FORMAT_54 = 35;
inline constexpr int DB_DUMP_FORMAT_FL7 = 38;
inline constexpr int DB_DUMP_FORMAT_FL8 = 39;

// Feature level while not yet read.
inline constexpr std::int32_t DB_DUMP_FL_UNKNOWN = 0x7FFFFFFD;

// Record kinds.
enum db_dump_kind : int {
    DK_HEADER = 1,
    DK_END = 2,
    DK_EVENT_LEGACY = 3,
    DK_OBJ = 4,
    DK_FSTAT = 5,
    DK_BRANCH = 6,
    DK_VERSION = 7,
    DK_CKOUT = 8,
    DK_NSDIR_ENTRY = 9,
    DK_SLINK = 10,
    DK_TYPE = 11,
    DK_WK_OBJ = 14,
    DK_SEQ = 15,
    DK_LABEL_LINK = 17,
    DK_DO = 18,
    DK_CR = 19,
    DK_OBJ_TYPE = 26,
    DK_DO_VIEW_LINK_COUNT = 27,
    DK_TYPE_SUPERTYPES = 28,
    DK_TYPE_ATTR_TYPES = 29,
    DK_ATTR_TYPE = 30,
    DK_ATTR_TYPE_ENUM = 31,
    DK_ATTR_TYPE_BOUNDS = 32,
    DK_OBJ_ATTR = 33,
    DK_HLINK_TYPE = 35,
    DK_HLINK_ARROW = 36,
    DK_ELEM_POOLS = 38,
    DK_POOL = 40,
    DK_TRTYPE_LEGACY = 41,
    DK_OBJ_TRTYPE_LINK = 42,
    DK_LOCK = 43,
    DK_DO_LINK_COUNT_ZERO = 44,
    DK_AREA_LOCK = 45,
    DK_BRANCH_NEXT_VER = 46,
    DK_RPTYPE = 47,
    DK_REPLICA = 48,
    DK_OPLOG_ENTRY = 49,
    DK_OBJ_MASTER = 50,
    DK_ACTYPE = 53,
    DK_ACTIVITY = 54,
    DK_USER = 55,
    DK_WORK_ENTRY = 56,
    DK_ROLE_MAP_ENTRY = 58,
    DK_DOMAIN = 59,
    DK_EXPORT_ROW = 60,
    DK_CHECKPOINT = 61,
    DK_PROCDEF = 62,
    DK_PROCESS_VAR = 63,
    DK_VIEW_DB = 64,
    DK_POLICY = 65,
    DK_ROLEMAP = 66,
    DK_JOV_FOLDER = 67,
    DK_QIB_INFO = 68,
    DK_OBJ_ROLEMAP = 69,
    DK_JOV_COMPONENT = 70,
    DK_JOV_ACTIVITY = 71,
    DK_JOV_BASELINE = 72,
    DK_JOV_TIMELINE = 73,
    DK_JOV_STREAM = 74,
    DK_JOV_PROJECT = 75,
    DK_JOV_PQIB_INFO = 76,
    DK_JOV_VIEW_ASSOC = 77,
    DK_TRTYPE = 78,
    DK_TASK = 79,
    DK_EVENT = 80,
};

// The oids of the objects a step has already looked up, by dbid: a record
// names the same objects again and again (its object, the master replica).
// Emptied at the start of every step, so nothing outlives the step's
// transaction.
class db_dump_oid_cache {
public:
    bool find(tbs_dbid_t dbid, tbs_oid_t* oid) const {
        const slot& s = slots_[dbid % SLOTS];
        if (dbid == 0 || s.dbid != dbid) return false;
        *oid = s.oid;
        return true;
    }
    void put(tbs_dbid_t dbid, const tbs_oid_t& oid) {
        if (dbid != 0) slots_[dbid % SLOTS] = {dbid, oid};
    }
    void clear() {
        for (slot& s : slots_) s.dbid = 0;
    }

private:
    static constexpr std::uint32_t SLOTS = 509;
    struct slot {
        tbs_dbid_t dbid;
        tbs_oid_t oid;
    };
    slot slots_[SLOTS] = {};
};

// One running dump.
struct db_dump_state {
    db_handle* h = nullptr;
    std::int32_t schema_version = 0;
    std::int32_t feature_level = DB_DUMP_FL_UNKNOWN;
    std::int32_t format = 0;
    std::int32_t mkreplica = 0;
    strfile_handle* strfile = nullptr;
    std::FILE* pass1 = nullptr;
    std::FILE* pass2 = nullptr;
    std::FILE* pass3 = nullptr;
    std::FILE* current = nullptr;
    std::int32_t state = 1;
    // dbid of every configuration record dumped -> its oid (made on first use).
    std::unique_ptr<std::unordered_map<tbs_dbid_t, tbs_oid_t>> cr_table;
    // dbids of the events that dumped operation-log entries refer to.
    std::unique_ptr<std::unordered_set<tbs_dbid_t>> oplog_events;
    // dbid of every well-known object -> its index (the first met).
    std::unordered_map<tbs_dbid_t, int> wk_objs;
    db_cache* string_cache = nullptr;  // made on first use
    tbs_dbid_t own_replica = 0;
    std::uint32_t event_pos = 0;
    std::uint32_t oplog_pos = 0;
    db_cursor* walk = nullptr;  // cursor of the walk that runs; null between walks
    std::int32_t state_counter = 0;
    std::int32_t crs_dumped = 0;
    std::int32_t crs_delta = 0;
    std::uint64_t empty_string_id = 0;  // 0 until the first text
    // Hyperlinks set aside with -mkreplica because an end is a derived object.
    std::unordered_set<tbs_dbid_t> hlink_dolist;
    db_dump_oid_cache oids;
    // Whether the database holds any process variable, any task link (-1:
    // not asked yet): without them no object needs its scan of them.  Asked
    // again in every step, like the oid cache.
    int any_pvars = -1;
    int any_task_links = -1;
    // The dump directory, where the files of the set are made.
    std::string dir;
    // The temporary of each file of the set while the dump writes it (empty:
    // none made, or already renamed or removed; dump/run/dump_files.h).
    std::string temp_path[DB_DUMP_FILE_COUNT];

    db_dump_state() = default;
    db_dump_state(const db_dump_state&) = delete;
    db_dump_state& operator=(const db_dump_state&) = delete;
    ~db_dump_state();
};

// ---- Field writers ---------------------------------------------------------------------
void start_dump_rec(db_dump_state* d, int kind);
void end_dump_rec(db_dump_state* d);
void write_int(db_dump_state* d, std::int32_t v);
void write_uint(db_dump_state* d, std::uint32_t v);
// Long, size and time fields are 32-bit words in every dump.
void write_long(db_dump_state* d, std::int32_t v);
void write_size(db_dump_state* d, std::uint32_t v);
void write_time_t(db_dump_state* d, std::int32_t v);
void write_off_t(db_dump_state* d, std::int64_t v);
void write_timeval(db_dump_state* d, const tbs_timeval_t& tv);
// The dump oid text in a static buffer, valid until the next call.
const char* uuid_to_string(const tbs_uuid_t* u);
// The same into a buffer of at least TBS_UUID_STR_SIZE bytes.
char* uuid_to_text(const tbs_uuid_t* u, char* buf);
void write_uuid(db_dump_state* d, const tbs_uuid_t* u);
void write_oid(db_dump_state* d, const tbs_oid_t* oid);
void write_oid_for_dbid(db_dump_state* d, tbs_dbid_t dbid);
// The oid of an existing object (null for 0); a failed lookup ends the step.
tbs_oid_t dump_oid_for_dbid(db_dump_state* d, tbs_dbid_t dbid);
void write_string(db_dump_state* d, const char* text);
void write_unshared_string(db_dump_state* d, const char* text);
void write_binary_string(db_dump_state* d, const void* bytes, std::uint32_t length);
// Where the bytes of a string or opaque value come from: its stored size
// and its bytes by requests from an offset (a request answers how many bytes
// it gave, at most the count asked).
class db_dump_value_bytes {
public:
    virtual ~db_dump_value_bytes() = default;
    virtual std::int32_t size() = 0;
    virtual int next_bytes(std::int32_t offset, int count, char* buf) = 0;
};
// One attribute value to write: kind 0 means no value.
struct db_dump_attr_value {
    int kind = 0;  // 1 integer, 2 real, 3 time, 4 string, 5 opaque
    std::int32_t integer = 0;
    double real = 0;
    std::uint32_t time[2] = {0, 0};
    db_dump_value_bytes* bytes = nullptr;  // kinds 4 and 5
};
void write_attr_value(db_dump_state* d, const db_dump_attr_value* v);
void canon_pname(char* pname);
std::uint64_t ws_utl(db_dump_state* d, int shared, const char* text);
std::uint32_t string_hash_fcn(const void* text);
int string_eq_fcn(const void* a, const void* b);
[[noreturn]] void write_err(db_dump_state* d);
[[noreturn]] void write_err_named(const db_dump_state* d, int which, int err);
// Nothing for 0; otherwise message 33 and the end of the step.
void really_check(int result, const char* source, int line);
#define DUMP_CHECK(expr) really_check((expr), "db__dump", __LINE__)
void get_dump_file_format(db_dump_state* d);
qib_mtype_t db_mtype_to_dump_mtype(const db_dump_state* d, qib_mtype_t m);

// ---- Text forms (no dump state) ----------------------------------------------------------
// "%.20f", or "%.20e" for magnitudes above 9.9e+105 and for nonzero ones
// below 1e-4, always with "." as the decimal point.
std::string dump_real_text(double v);
// Bytes v < 254 as 255 - v; 254 as 1 1; 255 as 1 2.
std::string dump_binary_encode(const void* bytes, std::uint32_t length);

// The pass 2 or pass 3 file made current for one record's writer.
class dump_pass_scope {
public:
    dump_pass_scope(db_dump_state* d, std::FILE* f) : d_(d), saved_(d->current) { d->current = f; }
    ~dump_pass_scope() { d_->current = saved_; }
    dump_pass_scope(const dump_pass_scope&) = delete;
    dump_pass_scope& operator=(const dump_pass_scope&) = delete;

private:
    db_dump_state* d_;
    std::FILE* saved_;
};

// ---- Engine --------------------------------------------------------------------------------
db_dump_state* db__dump_open(db_handle* h, const char* dump_dir, int mkreplica);
void db__dump_more(db_dump_state* d, int text_size, char* text, int* switch_area, int* done);
int db__dump_which_area(const db_dump_state* d);
// 0, or 1 when a file of the set did not close cleanly.
int db__dump_close(db_dump_state** d);
void cat_cache_stats(db_dump_state* d, int text_size, char* text);
// The statistics text of a string cache (may be null) and a count of
// configuration records, appended to `text` within `text_size` bytes; the
// count since the last text is reset.  Shared by the dump and the load.
void db__cat_cache_stats(const db_cache* c, std::int32_t crs_total, std::int32_t* crs_delta,
                         int text_size, char* text);
// Closes the pass files that are open (message 19 for a failing close,
// closing goes on) and nulls them: 1 when one did not close cleanly.
int db__close_pass_files(std::FILE** pass1, std::FILE** pass2, std::FILE** pass3);

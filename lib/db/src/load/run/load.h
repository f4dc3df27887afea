// The load of a dump file set into a new database: the load state, the
// reading primitives of the dump records, the registration of the loaders
// by record kind and the pseudo-transactions they write in.
//
// A loader is two halves.  `read` fills a plain record value from the
// current pass file through the primitives below (strings resolved into the
// record area, oids left as oids) and touches no database; `apply` turns the
// oids into dbids of the new database and makes the public calls.  The
// engine reads a record's header, runs the loader's read, reads the
// record's trailer and only then runs apply, so a record that does not read
// changes nothing.  Everything a record allocates lives in the record area,
// which is emptied after the record.
//
//     struct obj_rec { std::uint32_t dumped_dbid; tbs_oid_t oid; ... const char* name; };
//     void read_obj(db_load_state* l, obj_rec& r) {
//         r.dumped_dbid = RD_X(l);
//         RD_OID(l, &r.oid);
//         ...
//         r.name = read_string(l, RD_LLX(l));
//     }
//     void apply_obj(db_load_state* l, const obj_rec& r) {
//         LOAD_CHECK(l, db_obj_create(l->h, ...));
//     }
//     DB_REGISTER_LOADER(DK_OBJ, obj_rec, read_obj, apply_obj);
//
// Every stop a dump's content can reach prints its message naming the
// record and the file, then raises the database exception, so that
// db_load_more answers 1; only exhausted memory is an internal error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cache/cache.h"
#include "db/db_limits.h"
#include "dump/run/dump.h"
#include "dump/run/strfile.h"
#include "tbs/types.h"
#include "tbs/uuid.h"

struct db_handle;

// ---- The record area -----------------------------------------------------------------------
// Blocks of 16384 bytes (larger requests get a block of their own); emptied
// after every record, keeping its first block.
class db_load_area {
public:
    static constexpr std::size_t BLOCK = 16384;
    void* alloc(std::size_t n);
    void empty();

private:
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
    std::size_t used_ = 0;  // in the last block
    std::size_t size_ = 0;  // of the last block
};

// A 16-byte oid as a key.
struct db_load_oid_hash {
    std::size_t operator()(const tbs_oid_t& o) const;
};
struct db_load_oid_eq {
    bool operator()(const tbs_oid_t& a, const tbs_oid_t& b) const;
};

// The dbids of the objects the load made or looked up lately, by oid: a
// record names its object and its neighbours, which the records just
// before it made or named.  A load deletes no object, so an oid keeps its
// dbid for the whole load and an entry never goes stale; a slot holds the
// last oid put there.
class db_load_dbid_cache {
public:
    bool find(const tbs_oid_t& oid, tbs_dbid_t* dbid) const;
    void put(const tbs_oid_t& oid, tbs_dbid_t dbid);

private:
    static constexpr int SLOT_BITS = 13;
    static constexpr std::size_t SLOTS = std::size_t{1} << SLOT_BITS;
    struct slot {
        tbs_oid_t oid;
        tbs_dbid_t dbid;  // 0: empty
    };
    std::unique_ptr<slot[]> slots_;  // made on the first put
};

struct db_load_wk_entry {
    tbs_oid_t oid{};
    tbs_dbid_t dbid = 0;  // 0 until first looked up in the new database
    int index = 0;
};

// ---- The load state ------------------------------------------------------------------------
struct db_load_state {
    db_handle* h = nullptr;
    std::int32_t dump_format = 0;
    std::int32_t dumped_schema = 0;
    std::int32_t target_schema = 0;
    strfile_handle* strfile = nullptr;
    std::FILE* pass1 = nullptr;
    std::FILE* pass2 = nullptr;
    std::FILE* pass3 = nullptr;  // null below format 39
    std::FILE* current = nullptr;
    std::uint64_t pass1_size = 0;
    std::uint64_t pass2_size = 0;
    std::uint64_t pass3_size = 0;
    std::uint64_t strfile_size = 0;  // a string id at or past it does not read
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    db_load_area record_area;
    std::int32_t state = 1;
    std::vector<char> string_buffer;  // 16384 bytes at open, doubled on demand
    // Well-known objects: entries in the order entered, and oid -> entry.
    std::vector<db_load_wk_entry> wk_entries;
    std::unordered_map<tbs_oid_t, std::size_t, db_load_oid_hash, db_load_oid_eq> wk_table;
    // Dumped event number -> new event dbid.
    std::unordered_map<std::uint32_t, tbs_dbid_t> event_num_map;
    // Object oid -> type oid, when object types are kept in memory.
    std::unique_ptr<std::unordered_map<tbs_oid_t, tbs_oid_t, db_load_oid_hash, db_load_oid_eq>>
        obj_type_table;
    int project_qib = 0;
    int convert_metatypes = 0;
    int obj_types_in_db = 1;
    tbs_oid_t local_replica_oid{};
    tbs_dbid_t local_replica = 0;
    tbs_dbid_t qib_obj = 0;
    tbs_dbid_t fl_attr_type = 0;
    db_cache* string_cache = nullptr;
    db_load_dbid_cache dbids;
    std::int32_t trans_area = 0;  // area of the open pseudo-transaction, 0 for none
    std::int32_t record_number = 0;
    std::int32_t event_count = 0;
    std::int32_t obj_types_found = 0;
    std::int32_t records_done = 0;
    std::int32_t crs_loaded = 0;
    std::int32_t crs_since_trace = 0;
    std::int32_t last_kind = 0;
    // Seconds of the last event loaded, set by the event loaders for the
    // progress text; the engine itself counts the events (kinds 3 and 80)
    // and the configuration records (kind 19) of pass 1.
    std::int32_t last_event_time = 0;
    std::string dir;
    // The files are opened without following links (a load as root from a
    // folder others own or may write).
    bool no_links = false;
    // Every object the set made, in record order, for the checks at the end
    // of pass 2 (load_check_complete): its kind-4 record, its metatype as
    // stored, the creation events met, the record kind a dump writes for
    // its metatype as the set gives it (a version's kind 7, a hyperlink's
    // kind 36, a change-management object's own kind; 0 for none) and
    // whether that record came.
    struct obj_note {
        tbs_dbid_t dbid;
        std::int32_t record;
        std::int32_t mtype;
        std::int32_t creations;
        std::int32_t needed;
        bool detail;
    };
    std::vector<obj_note> obj_notes;
    std::unordered_map<tbs_dbid_t, std::uint32_t> obj_note_at;
    // The feature level the set gave the repository object; -1 for none.
    std::int32_t feature_level = -1;

    db_load_state() = default;
    db_load_state(const db_load_state&) = delete;
    db_load_state& operator=(const db_load_state&) = delete;
    ~db_load_state();
};

// ---- Reading primitives ----------------------------------------------------------------------
// `src`/`line` name the read in message 15.  Numbers are strict: hex
// digits only ("%x" at most 8 of them, "%llx" at most 16), decimals an
// optional '-' and digits within 32 bits.

// "pass1_dump_file", "pass2_dump_file" or "pass3_dump_file" for the current
// file (an internal error for any other).
const char* dump_file_name(const db_load_state* l);
// 0 at a clean end of the file; else 1 with the kind, the record number one
// higher.  A header that does not convert is message 15.
int read_dump_rec_hdr(db_load_state* l, int* kind);
// " ]"; anything else, the end of the file included, is message 15.
void read_dump_rec_trlr_only(db_load_state* l);
// True when only blank space is left in the current file.
bool load_at_end(db_load_state* l);
// Skips the record's remaining fields up to (not including) its "]".
void load_skip_fields(db_load_state* l);
// The header record of pass 1 with its checks (format, target schema).
void read_first(db_load_state* l);

std::uint32_t load_read_x(db_load_state* l, const char* src, int line);
std::int32_t load_read_lx(db_load_state* l, const char* src, int line);
std::uint64_t load_read_llx(db_load_state* l, const char* src, int line);
std::int32_t load_read_d(db_load_state* l, const char* src, int line);
double load_read_real(db_load_state* l, const char* src, int line);
void load_read_oid(db_load_state* l, tbs_oid_t* oid, const char* src, int line);
void load_read_uuid(db_load_state* l, tbs_uuid_t* u, const char* src, int line);
// One blank-delimited field text as it stands (at most 128 characters),
// copied into the record area (attribute values, kinds 31 to 33).
const char* load_read_token(db_load_state* l, const char* src, int line);
// A real in the C locale's form, the whole text (the texts of real
// attribute values): message 15 otherwise.
double load_parse_real(db_load_state* l, const char* text, const char* src, int line);
#define RD_X(l) load_read_x((l), "db__load", __LINE__)
#define RD_LX(l) load_read_lx((l), "db__load", __LINE__)
#define RD_LLX(l) load_read_llx((l), "db__load", __LINE__)
#define RD_D(l) load_read_d((l), "db__load", __LINE__)
#define RD_REAL(l) load_read_real((l), "db__load", __LINE__)
#define RD_OID(l, o) load_read_oid((l), (o), "db__load", __LINE__)
#define RD_UUID(l, u) load_read_uuid((l), (u), "db__load", __LINE__)
#define RD_TOKEN(l) load_read_token((l), "db__load", __LINE__)

// The dump oid text "%x.%x.%x.%02x..%02x" (eleven parts, each within its
// width, the last eight exactly two digits): true with the uuid.
bool load_parse_oid_text(const char* text, tbs_uuid_t* u);
// A text that must be a dump oid (the view uuids of kinds 18, 19, 56, 77,
// which stand in the string file): message 15 otherwise.
void load_oid_from_text(db_load_state* l, const char* text, tbs_uuid_t* u, const char* src,
                        int line);

// Strings by 64-bit index: null for 0; the text lives in the record area
// until the record ends.  An index at or past the end of the string file,
// or a text without its NUL, is message 15.
const char* read_string(db_load_state* l, std::uint64_t index);
// read_string of a text whose field in the dump holds at most `most` bytes
// (a dump writes no longer one): a longer text stops the load naming the
// record and `what`, before two texts that differ only past the field's
// end could be taken for one.
const char* read_string_within(db_load_state* l, std::uint64_t index, std::size_t most,
                               const char* what);
// The widths of those fields are the DB_DUMP_*_MAX of db/db_limits.h.
const char* read_string_noshared(db_load_state* l, std::uint64_t index);
// Decoded bytes in the record area; *out_len their number.  expected 0 =
// not known.  A bad escape, a text that decodes to more or fewer bytes than
// expected, or an expected length above the text's own: message 15.
const unsigned char* read_binary_string(db_load_state* l, std::uint64_t index,
                                        std::uint32_t expected, std::uint32_t* out_len);
void* load_alloc(db_load_state* l, std::size_t n);
// A count read from the record, checked against the bytes left in the
// current file (each entry at least `min_text` bytes of text) and against
// `limit` (0: none): message 15 when it cannot be, else the count.
std::uint32_t load_check_count(db_load_state* l, std::uint32_t n, std::uint32_t min_text,
                               std::uint32_t limit, const char* src, int line);
#define LOAD_COUNT(l, n, limit) load_check_count((l), (n), 2, (limit), "db__load", __LINE__)
// An array of n values from the record area, n checked as by LOAD_COUNT.
template <class T>
T* load_alloc_array(db_load_state* l, std::uint32_t n) {
    return static_cast<T*>(load_alloc(l, sizeof(T) * (n == 0 ? 1 : n)));
}

// Message 15 naming the record, the dump file and the line of it where the
// read failed (src and line, the reader's own place, are not shown).
[[noreturn]] void load_fail_malformed(db_load_state* l, const char* src, int line);
#define LOAD_MALFORMED(l) load_fail_malformed((l), "db__load", __LINE__)
// A stop the dump's content reached where the format has no message of its
// own: the text, then message 34 (record number, file); the load fails.
[[noreturn]] void load_fail_record(db_load_state* l, const char* what);
// The same naming another record: its number and pass file.
[[noreturn]] void load_fail_record_at(db_load_state* l, const char* what, std::int32_t record,
                                      const char* file);
// Kinds only a schema-80 database holds, met while loading into an older
// schema: the load fails naming the record.
void load_require_schema_80(db_load_state* l, int kind);

// ---- Lookups in the new database (applying half only) ------------------------------------
tbs_dbid_t oid_to_dbid(db_load_state* l, const tbs_oid_t* oid);  // null oid -> 0, else checked
// Tells the lookups the dbid of an object the load has just made.
void load_note_dbid(db_load_state* l, const tbs_oid_t* oid, tbs_dbid_t dbid);
void really_check(db_load_state* l, int result, const char* src, int line);
#define LOAD_CHECK(l, expr) really_check((l), (expr), "db__load", __LINE__)
void lookup_wkobj(db_load_state* l, const tbs_oid_t* oid, tbs_dbid_t* dbid, int* index);
int lookup_wkobj_by_dbid(db_load_state* l, tbs_dbid_t dbid);
void wkobj_alloc_entry(db_load_state* l, const tbs_oid_t* oid, int index);
void lookup_obj_type(db_load_state* l, const tbs_oid_t* obj, tbs_oid_t* type);

// ---- What a loaded set must hold to be dumped again --------------------------------------------
// An object the set made (kind 4), at the current record: its metatype as
// stored and as the set gives it (they differ where an old set's
// change-management metatypes are converted).
void load_note_obj(db_load_state* l, tbs_dbid_t dbid, int mtype, int set_mtype);
// A creation event of the object: a second one stops the load here.
void load_note_creation(db_load_state* l, tbs_dbid_t obj);
// A record of the given kind that describes the object; it counts when it
// is the record the object's metatype needs.
void load_note_detail(db_load_state* l, tbs_dbid_t obj, int kind);
// At the end of pass 2: every object has its one creation event (derived
// objects, hyperlinks and the local replica, which a dump writes outside
// its event walk, at most one) and the record its metatype needs, every
// change-management object whose dump reads its owner has one, and a set
// of a format that a feature level chooses gives the repository that
// level.  A break stops the load naming the object's record.
void load_check_complete(db_load_state* l);

// ---- What the handle learns from the loaded records (applying half only) --------------------
// The family feature level of the repository object's loaded attribute, for
// the calls made later in the load.
void load_take_family_fl(db_load_state* l, std::int32_t level);
// The label-order flag of the loaded repository object: what a transaction
// start reads from it (the deadman and the label switch on), for the calls
// the rest of the load makes.
void load_take_label_order(db_load_state* l);

// ---- Pseudo-transactions -------------------------------------------------------------------
// The handle shows an update transaction on `area` without a transaction
// of the record engine.
void load_start_pseudo_trans(db_load_state* l, int area);
// Ends the open one (nothing when none), doing what a commit does besides
// the engine.
void load_end_pseudo_trans(db_load_state* l);
// Test seam: told each start (start 1) and end (start 0) with the area and
// the records done of the pass; null in production.
extern void (*db__load_trans_seam)(const db_load_state* l, int start, int area);

// ---- Loaders by record kind -------------------------------------------------------------------
template <class Rec>
struct db_loader {
    void (*read)(db_load_state*, Rec&);
    void (*apply)(db_load_state*, const Rec&);
};

// A loader as the engine sees it: run(l, loader, apply) reads one record's
// fields and its trailer and, when apply is set, applies it.
struct db_load_entry {
    void (*run)(db_load_state* l, const void* loader, bool apply) = nullptr;
    const void* loader = nullptr;
};

template <class Rec>
void db__load_run(db_load_state* l, const void* loader, bool apply) {
    const auto* ld = static_cast<const db_loader<Rec>*>(loader);
    Rec r{};
    ld->read(l, r);
    read_dump_rec_trlr_only(l);
    if (apply && ld->apply != nullptr) ld->apply(l, r);
}

// Registers the loader of a kind (at static initialisation); true.
bool db__load_register(int kind, const db_load_entry& e);
// The loader of a kind, or null.
const db_load_entry* db__load_find(int kind);

// Replaces (or removes, with a null run) the loader of a kind for a scope
// (tests).
class db_load_scoped_loader {
public:
    db_load_scoped_loader(int kind, const db_load_entry& e);
    ~db_load_scoped_loader();
    db_load_scoped_loader(const db_load_scoped_loader&) = delete;
    db_load_scoped_loader& operator=(const db_load_scoped_loader&) = delete;

private:
    int kind_;
    db_load_entry saved_;
};

#define DB_LOAD_CAT2(a, b) a##b
#define DB_LOAD_CAT(a, b) DB_LOAD_CAT2(a, b)
#define DB_REGISTER_LOADER(kind, Rec, read_fn, apply_fn)                                           \
    static const db_loader<Rec> DB_LOAD_CAT(db_loader_, __LINE__){(read_fn), (apply_fn)};          \
    [[maybe_unused]] static const bool DB_LOAD_CAT(db_loader_registered_, __LINE__) =              \
        db__load_register((kind),                                                                  \
                          db_load_entry{&db__load_run<Rec>, &DB_LOAD_CAT(db_loader_, __LINE__)})

// ---- The engine -------------------------------------------------------------------------------
db_load_state* db__load_open(db_handle* h, const char* dir, int target_schema, int* dumped_schema);
void db__load_more(db_handle* h, db_load_state* l, int length, char* buffer, int* done);
void db__load_close(db_handle* h, db_load_state** l);
int db__load_get_schema_version(const char* dir);

// Opens a load on the files of `dir` without a database (h null): the
// reading half only (tests, the fuzz target).  Raises like db__load_open.
db_load_state* db__load_open_files(const char* dir, int target_schema);
// Reads the next record of the current file through its loader's reading
// half and its trailer (pass tables not consulted): 0 at the end of the
// file, else 1 with the kind.  An unknown kind is message 13.
int db__load_read_one(db_load_state* l, int* kind);

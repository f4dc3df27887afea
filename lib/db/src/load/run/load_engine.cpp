// The load engine: the state machine of db_load_more over the pre-passes
// and the three pass files, dispatching every record by its kind, and the
// public calls db_load_open, db_load_more and db_load_close.
//
// States: 1 start, 2 project-qib pre-pass, 3 well-known-object pre-pass,
// 4 object-type pre-pass (the three only for a dump of format 34 or 35 into
// schema 80, 3 and 4 only for a project repository), 5 pass 1, 6 pass 2,
// 7 pass 3 (format 39), 8 done.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/core/cursor.h"
#include "base/core/err.h"
#include "base/frame/frame.h"
#include "base/core/handle.h"
#include "base/core/msgs.h"
#include "db/db_admin.h"
#include "db/db_dump.h"
#include "db/db_meta.h"
#include "ks/date_token.h"
#include "ks/imsg.h"
#include "ks/imsg_format.h"
#include "ks/trace.h"
#include "load/run/load.h"
#include "tbs/cmsg.h"

namespace {

// Size of the text one step builds; gen_pct_message copies a whole buffer of this size back, so
// both arrays must keep the same length.
inline constexpr int TEXT_SIZE = 512;

// Pseudo-transaction cadences and step bounds.
inline constexpr int PASS1_CADENCE = 200;
// Counted in records_done, which lives in the load state, so the cadence runs on across steps.
inline constexpr int PASS23_CADENCE = 400;
// Counted in events, not records: pass 1 stops by this bound once it has loaded an event.
inline constexpr int EVENT_STEP = 3000;
// Counted in records: bounds a step of passes 2 and 3, and of pass 1 as long as no event has been
// loaded.
inline constexpr int RECORD_STEP = 5000;
inline constexpr int OBJ_TYPE_STEP = 3000;

// The well-known-object pre-pass reads the tail of pass 1 in windows.
inline constexpr long WK_WINDOW = 4000;

// The kinds each pass handles (kind 2 needs no loader).
constexpr int PASS1_KINDS[] = {2,  3,  4,  5,  6,  7,  8,  10, 11, 14, 15, 19, 30, 31, 32,
                               35, 40, 43, 45, 55, 56, 59, 62, 63, 64, 65, 68, 77, 80};
// A kind missing here fails in pass 2 even when a loader is registered for it, so a new loader
// needs an entry in its pass's list as well.
constexpr int PASS2_KINDS[] = {2,  9,  17, 18, 26, 27, 28, 29, 33, 36, 38, 41,
                               42, 44, 46, 47, 48, 49, 50, 53, 54, 55, 58, 60,
                               61, 66, 67, 70, 71, 72, 73, 74, 75, 76, 78, 79};
constexpr int PASS3_KINDS[] = {2, 69};

template <std::size_t N>
bool in(const int (&kinds)[N], int kind) {
    return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

// Starts empty, so a step that sets no text, such as the one from state 1, hands the caller an
// empty string.
struct step_out {
    char text[TEXT_SIZE] = "";
};

void set_text(step_out* o, int index, long count) {
    imsg_sprintf(o->text, &_db_db_msg_table, index, count);
}

// For a file that stops without its end record; does not return, so callers need no code after it.
[[noreturn]] void fail_eof(db_load_state* l) {
    imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DUMP_EOF, dump_file_name(l));
    db__err_abort_call();
}

// Serves two cases: a kind the current pass does not take, and a kind no loader is registered for.
[[noreturn]] void fail_kind(db_load_state* l, int kind) {
    imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DUMP_RECORD_KIND,
               static_cast<long>(l->record_number), dump_file_name(l), kind);
    db__err_abort_call();
}

// Back to the start of a pass file; message 25 naming it when that fails.
void rewind_current(db_load_state* l) {
    // Cleared first so that an older error is not reported; EIO stands in when fseek fails without
    // setting errno.
    errno = 0;
    if (std::fseek(l->current, 0, SEEK_SET) != 0) {
        imsg_print_shared(IMSG_ERROR, "libdb", &_tbs_cmsg_tbs_msg_table, TBS_MSG_UNABLE_TO_ACCESS,
                          dump_file_name(l), imsg_strerror(errno != 0 ? errno : EIO));
        db__err_abort_call();
    }
}

// Record numbers count within one file and appear in the messages, so they restart here. The
// position of f is left as it is: a file already read must have been rewound before.
void make_current(db_load_state* l, std::FILE* f) {
    l->current = f;
    l->record_number = 0;
}

// The rest of a record of a pre-pass, up to and including its "]".
void skip_rest(db_load_state* l) {
    load_skip_fields(l);
    read_dump_rec_trlr_only(l);
}

// "%s (%3.2f%% complete)" of a progress text.
void gen_pct_message(db_load_state* l, step_out* o) {
    if (l->current == nullptr) DB_INTERNAL_ERROR();
    // bytes_done holds the files finished earlier, pos the part of the current one. With passes of
    // 1000 and 3000 bytes, offset 1000 in pass 2 gives (1000 + 1000) * 100 / 4000 = 50.00%. A
    // total of 0 counts as 100% and avoids the division.
    off_t pos = ftello(l->current);
    if (pos < 0) DB_INTERNAL_ERROR();
    double pct = l->bytes_total == 0
                     ? 100.0
                     : (static_cast<double>(pos) + static_cast<double>(l->bytes_done)) * 100.0 /
                           static_cast<double>(l->bytes_total);
    // The old text is an argument of the new one, so the result is built apart and copied back.
    char buf[TEXT_SIZE];
    imsg_sprintf(buf, &_db_db_msg_table, DB_MSG_PERCENT_COMPLETE, o->text, pct);
    std::memcpy(o->text, buf, sizeof buf);
    o->text[TEXT_SIZE - 1] = '\0';
}

// ---- Pre-passes ----------------------------------------------------------------------------

// The next record of a pre-pass: false at the end record (read whole);
// the end of the file before it fails.
bool pre_pass_next(db_load_state* l, int* kind) {
    if (read_dump_rec_hdr(l, kind) == 0) fail_eof(l);
    if (*kind != DK_END) return true;
    skip_rest(l);
    return false;
}

// Is the dumped repository a project repository?  Read up to the
// repository object (metatype 1) or the end of pass 1.
void is_jov_qib_pre_pass_loop(db_load_state* l) {
    imsg_print(IMSG_INFO, &_db_db_msg_table, DB_MSG_PROJECT_QIB_CHECK);
    int kind = 0;
    while (pre_pass_next(l, &kind)) {
        if (kind == DK_OBJ) {
            tbs_oid_t oid{};
            // Fields come off the record in order, so those not used here must still be read to
            // reach the metatype and the flags.
            RD_X(l);
            RD_OID(l, &oid);
            std::uint32_t mtype = RD_X(l);
            RD_LLX(l);
            std::uint32_t flags = RD_X(l);
            skip_rest(l);
            // Stops in mid-file, after the record has been read whole; run_state rewinds
            // afterwards. Without such an object the loop runs to the end record and project_qib
            // keeps its earlier value.
            if (mtype == 1) {
                // Either of the two bits is enough: flags 0x20000 give 1, flags 0x40000 give 0.
                l->project_qib = (flags & 0x120000u) != 0 ? 1 : 0;
                break;
            }
            continue;
        }
        skip_rest(l);
    }
    imsg_print(IMSG_INFO, &_db_db_msg_table,
               l->project_qib ? DB_MSG_PROJECT_QIB : DB_MSG_NOT_PROJECT_QIB);
    l->record_area.empty();
}

// Where the well-known-object records of pass 1 begin, near its end: the
// window of 4000 bytes nearest the end that holds a kind-14 header, less
// one window.
long wkobj_start(db_load_state* l) {
    const long size = static_cast<long>(l->pass1_size);
    if (size <= WK_WINDOW + 1) return 0;
    static const char needle[] = "[ e ";
    std::string window(static_cast<std::size_t>(WK_WINDOW), '\0');
    // Windows step back from the end without overlap. For 10000 bytes they start at 5999 and then
    // 1999; the next would lie before the file, so the loop ends and the 0 returned makes the
    // caller scan everything.
    for (long d = WK_WINDOW + 1; size - d >= 0; d += WK_WINDOW) {
        if (std::fseek(l->current, size - d, SEEK_SET) != 0) DB_INTERNAL_ERROR();
        std::size_t got = std::fread(window.data(), 1, window.size(), l->current);
        if (std::ferror(l->current)) DB_INTERNAL_ERROR();
        // Only the bytes just read are searched, as the rest may be left from the window before.
        // Going back one window more also takes in a header cut in two by the window's start: a
        // hit at 5999 gives 1999.
        if (std::string_view(window.data(), got).find(needle) != std::string_view::npos)
            return std::max(0L, size - d - WK_WINDOW);
    }
    return 0;
}

void wkobj_pre_pass_loop(db_load_state* l) {
    imsg_print(IMSG_INFO, &_db_db_msg_table, DB_MSG_WK_CACHE_START);
    long start = wkobj_start(l);
    if (std::fseek(l->current, start, SEEK_SET) != 0) DB_INTERNAL_ERROR();
    // Skip the rest of the line there (the header at offset 0).
    int c = 0;
    // The offset can fall inside a line, and the header reader has to begin at the start of one.
    while ((c = std::getc(l->current)) != '\n') {
        if (c == EOF) {
            if (std::ferror(l->current)) DB_INTERNAL_ERROR();
            fail_eof(l);
        }
    }
    int kind = 0;
    while (pre_pass_next(l, &kind)) {
        if (kind == DK_WK_OBJ) {
            // The index precedes the object's oid in the record, so the two reads cannot be
            // swapped.
            int index = static_cast<int>(RD_X(l));
            tbs_oid_t oid{};
            RD_OID(l, &oid);
            wkobj_alloc_entry(l, &oid, index);
        }
        skip_rest(l);
    }
    l->record_area.empty();
    imsg_print(IMSG_INFO, &_db_db_msg_table, DB_MSG_WK_CACHE_DONE);
}

// One step of the object-type pre-pass over pass 2: true when it ended.
bool obj_type_pre_pass_loop(db_load_state* l, step_out* o) {
    bool ended = true;
    int kind = 0;
    while (pre_pass_next(l, &kind)) {
        if (kind == DK_OBJ_TYPE) {
            tbs_oid_t obj{};
            tbs_oid_t type{};
            RD_OID(l, &obj);
            RD_OID(l, &type);
            skip_rest(l);
            // The pairs go to the database or to a table in memory. Without a handle the database
            // call is left out, but the record still counts as found.
            if (l->obj_types_in_db) {
                if (l->h != nullptr) LOAD_CHECK(l, db_obj_type_set_type(l->h, &obj, &type));
            } else {
                if (l->obj_type_table == nullptr) {
                    l->obj_type_table = std::make_unique<
                        std::unordered_map<tbs_oid_t, tbs_oid_t, db_load_oid_hash, db_load_oid_eq>>(
                        4093);
                }
                // emplace keeps the first type when an object occurs twice.
                l->obj_type_table->emplace(obj, type);
            }
            ++l->obj_types_found;
        } else {
            skip_rest(l);
        }
        // Ends the step but not the pre-pass: the file position and the counters stay in the
        // state, and the next call reads on from the following record.
        if (l->record_number % OBJ_TYPE_STEP == 0) {
            imsg_sprintf(o->text, &_db_db_msg_table, DB_MSG_PASS2_SCANNED,
                         static_cast<long>(l->record_number),
                         static_cast<long>(l->obj_types_found));
            ended = false;
            break;
        }
    }
    if (ended) set_text(o, DB_MSG_OBJ_TYPE_PREPASS_DONE, 0);
    // Emptied at the end of each step, not per record as in pass_loop.
    l->record_area.empty();
    return ended;
}

// ---- Pass loops ----------------------------------------------------------------------------

struct pass_spec {
    // One more than the entry's index in PASSES; run_state picks the entries by index.
    int number;
    // Records between two pseudo-transaction restarts.
    int cadence;
    int progress;  // message of the progress text
    int end;       // message of the end text
};

constexpr pass_spec PASSES[] = {
    {1, PASS1_CADENCE, DB_MSG_PASS1_PROGRESS, DB_MSG_EVENTS_LOADED},
    {2, PASS23_CADENCE, DB_MSG_PASS2_PROGRESS, DB_MSG_PASS2_DONE},
    {3, PASS23_CADENCE, DB_MSG_PASS3_PROGRESS, DB_MSG_PASS3_DONE},
};

bool handles(int pass, int kind) {
    return pass == 1   ? in(PASS1_KINDS, kind)
           : pass == 2 ? in(PASS2_KINDS, kind)
                       : in(PASS3_KINDS, kind);
}

// A record must pass two checks: its kind belongs to this pass, and a loader is registered for it.
// The end record is taken between them because it has no loader.
void dispatch(db_load_state* l, int pass, int kind) {
    if (!handles(pass, kind)) fail_kind(l, kind);
    if (kind == DK_END) {
        read_dump_rec_trlr_only(l);
        return;
    }
    const db_load_entry* e = db__load_find(kind);
    if (e == nullptr) fail_kind(l, kind);
    // The last argument is false without a database handle; db__load_read_one passes false in any
    // case.
    e->run(l, e->loader, l->h != nullptr);
}

// The trace lines after a pass-1 progress text.
void pass1_trace(db_load_state* l, step_out* o) {
    if (imsg_get_verbosity_ev() < 2 || imsg_should_trace("libdb", 2) == 0) return;
    // Appends behind the text already there and passes only the space left, so it has to run after
    // gen_pct_message, which rebuilds the text.
    const std::size_t used = std::strlen(o->text);
    db__cat_cache_stats(l->string_cache, l->crs_loaded, &l->crs_since_trace,
                        static_cast<int>(TEXT_SIZE - used), o->text + used);
}

// One step of a pass: true when the pass ended.
bool pass_loop(db_load_state* l, const pass_spec& p, step_out* o) {
    for (;;) {
        int kind = 0;
        // Once the end record is read, only the end of the file may follow. next_pass clears
        // last_kind; otherwise the first record of the next file would be taken for garbage.
        if (l->last_kind == DK_END && !load_at_end(l)) {
            // Whatever follows the end record, a record or not.
            imsg_print(IMSG_ERROR, &_db_db_msg_table, DB_MSG_DUMP_GARBAGE, dump_file_name(l),
                       static_cast<long>(l->record_number + 1));
            db__err_abort_call();
        }
        if (read_dump_rec_hdr(l, &kind) == 0) {
            if (l->last_kind != DK_END) fail_eof(l);
            // Pass 1 reports events, the others records. The end record is counted too: ten
            // records and the end record give 11.
            if (p.number == 1 || l->records_done != 0)
                set_text(o, p.end, p.number == 1 ? l->event_count : l->records_done);
            return true;
        }
        // The first link-count record moves the load to the other area. The area then stays, so
        // later ones do not switch again.
        if (p.number == 2 && (kind == DK_DO_VIEW_LINK_COUNT || kind == DK_DO_LINK_COUNT_ZERO) &&
            l->trans_area != DB_AREA_DO_LINKS) {
            load_end_pseudo_trans(l);
            load_start_pseudo_trans(l, DB_AREA_DO_LINKS);
        }
        // The link counts end pass 2: once on area 2, a record whose calls
        // need area 1 cannot be loaded.
        if (p.number == 2 && l->trans_area == DB_AREA_DO_LINKS && kind != DK_END &&
            kind != DK_DO_VIEW_LINK_COUNT && kind != DK_DO_LINK_COUNT_ZERO) {
            fail_kind(l, kind);
        }
        dispatch(l, p.number, kind);
        // Whatever a loader allocated in the record area, such as change-set entries, lasts only
        // until here.
        l->record_area.empty();
        ++l->records_done;
        l->last_kind = kind;
        const bool event = p.number == 1 && (kind == DK_EVENT_LEGACY || kind == DK_EVENT);
        if (event) ++l->event_count;
        if (p.number == 1 && kind == DK_CR) {
            ++l->crs_loaded;
            ++l->crs_since_trace;
        }
        if (l->records_done % p.cadence == 0) {
            // Saved before the transaction ends, so that the next one opens on the same area; link
            // counts late in pass 2 depend on it.
            const int area = l->trans_area;
            load_end_pseudo_trans(l);
            load_start_pseudo_trans(l, area);
        }
        // Before the first event, pass 1 stops every 5000 records; from then on, only at events
        // 3000, 6000 and so on. The test of event keeps the records that follow event 3000 from
        // ending a step each.
        if (p.number == 1 && l->event_count != 0) {
            if (event && l->event_count % EVENT_STEP == 0) {
                imsg_sprintf(o->text, &_db_db_msg_table, DB_MSG_EVENTS_LOADED_THRU,
                             static_cast<long>(l->event_count),
                             date_fmt_token_date_time(static_cast<time_t>(l->last_event_time)));
                gen_pct_message(l, o);
                pass1_trace(l, o);
                return false;
            }
        } else if (l->records_done % RECORD_STEP == 0) {
            set_text(o, p.progress, l->records_done);
            gen_pct_message(l, o);
            if (p.number == 1) pass1_trace(l, o);
            return false;
        }
    }
}

// Both fields must be cleared together with the change of file, as pass_loop judges the end of a
// pass by them. event_count is left alone.
void next_pass(db_load_state* l, std::FILE* f) {
    make_current(l, f);
    l->records_done = 0;
    l->last_kind = 0;
}

// Runs one step of the current state and sets the state for the next call. Everything that must
// outlast a step is kept in the load state, since the step_out is new each time.
void run_state(db_load_state* l, step_out* o) {
    switch (l->state) {
    case 1:
        // Stays open through the pre-passes into pass 1; pass_loop renews it by cadence, and
        // db__load_more ends the last one.
        load_start_pseudo_trans(l, DB_AREA_OBJECTS);
        l->event_count = 0;
        l->obj_types_found = 0;
        l->records_done = 0;
        l->crs_loaded = 0;
        l->crs_since_trace = 0;
        l->last_kind = 0;
        // A newer dump format or a target schema below 80 needs no pre-pass and goes straight to
        // pass 1.
        if (l->dump_format >= DB_DUMP_FORMAT_FL7 || l->target_schema < 80) {
            l->bytes_total = l->pass1_size + l->pass2_size + l->pass3_size;
            l->state = 5;
        } else {
            l->convert_metatypes = 1;
            l->state = 2;
        }
        break;
    case 2:
        is_jov_qib_pre_pass_loop(l);
        rewind_current(l);
        l->record_number = 0;
        l->event_count = 0;
        if (l->project_qib) {
            // Pass 2 is read twice here, by the object-type pre-pass and by its own pass. With
            // 100, 300 and 0 bytes the total is 700, and pass 1 starts at 300 / 700, or 42.86%.
            l->bytes_total = l->pass1_size + 2 * l->pass2_size + l->pass3_size;
            l->convert_metatypes = 1;
            l->state = 3;
        } else {
            l->bytes_total = l->pass1_size + l->pass2_size + l->pass3_size;
            l->state = 5;
            read_first(l);
        }
        break;
    case 3:
        wkobj_pre_pass_loop(l);
        // Rewinds pass 1 while it is still current; state 4 switches back to it later.
        rewind_current(l);
        l->state = 4;
        l->event_count = 0;
        make_current(l, l->pass2);
        break;
    case 4:
        if (obj_type_pre_pass_loop(l, o)) {
            // Must come before make_current, because it acts on the current file: pass 2 has to be
            // at its start again when state 6 reads it.
            rewind_current(l);
            l->bytes_done += l->pass2_size;
            l->event_count = 0;
            l->state = 5;
            make_current(l, l->pass1);
            read_first(l);
        }
        break;
    case 5:
        if (pass_loop(l, PASSES[0], o)) {
            l->state = 6;
            next_pass(l, l->pass2);
            // Added only once the pass has ended; until then its share of the percentage comes
            // from the file position.
            l->bytes_done += l->pass1_size;
        }
        break;
    case 6:
        if (pass_loop(l, PASSES[1], o)) {
            // Runs once pass 2 has ended, before the load either finishes or goes on to pass 3.
            load_check_complete(l);
            if (l->pass3 == nullptr) {
                l->state = 8;
            } else {
                next_pass(l, l->pass3);
                l->bytes_done += l->pass2_size;
                // Pass 2 may have ended on the link area, so pass 3 gets a new transaction on the
                // object area.
                load_end_pseudo_trans(l);
                l->state = 7;
                load_start_pseudo_trans(l, DB_AREA_OBJECTS);
            }
        }
        break;
    case 7:
        if (pass_loop(l, PASSES[2], o)) {
            l->state = 8;
            l->bytes_done += l->pass3_size;
        }
        break;
    // A call after the end does no more loading and reports done again.
    case 8: break;
    default: DB_INTERNAL_ERROR();
    }
}

// ---- Kind 44: a derived object whose link count is 0 -----------------------------------------

struct do_lc_rec {
    tbs_oid_t dobj;
};

// Takes the record from the dump only; the database is touched in apply_do_lc alone.
void read_do_lc(db_load_state* l, do_lc_rec& r) {
    RD_OID(l, &r.dobj);
}

void apply_do_lc(db_load_state* l, const do_lc_rec& r) {
    LOAD_CHECK(l, db_do_lc_create(l->h, &r.dobj));
}

// Makes the pair findable by kind for dispatch and db__load_read_one.
DB_REGISTER_LOADER(DK_DO_LINK_COUNT_ZERO, do_lc_rec, read_do_lc, apply_do_lc);

// Release routine of the load's token. The same function is passed when the token is looked up, so
// creation and lookup must keep naming this one.
void release_load_state(void* p) {
    auto* l = static_cast<db_load_state*>(p);
    db__load_close(l->h, &l);
}

}  // namespace

// Reads one record without the pass lists, the counters or the cadence, and asks the loader for no
// database work. Returns 0 at the end of the file and 1 otherwise; the end record also gives 1.
int db__load_read_one(db_load_state* l, int* kind) {
    if (read_dump_rec_hdr(l, kind) == 0) return 0;
    if (*kind == DK_END) {
        read_dump_rec_trlr_only(l);
    } else {
        const db_load_entry* e = db__load_find(*kind);
        if (e == nullptr) fail_kind(l, *kind);
        e->run(l, e->loader, false);
    }
    l->record_area.empty();
    return 1;
}

void db__load_more(db_handle*, db_load_state* l, int length, char* buffer, int* done) {
    // Emptied before the step, so a step that fails leaves no old text behind. With a length of 0
    // the buffer is not touched.
    if (length > 0) buffer[0] = '\0';
    step_out o;
    run_state(l, &o);
    if (length > 0) {
        std::strncpy(buffer, o.text, static_cast<std::size_t>(length));
        // strncpy leaves no terminator when the text fills the buffer: a length of 10 keeps nine
        // characters.
        buffer[length - 1] = '\0';
    }
    *done = l->state == 8 ? 1 : 0;
    // Ends the pseudo-transaction that the last pass left open.
    if (*done) load_end_pseudo_trans(l);
}

// ---- Public calls -----------------------------------------------------------------------------

int db_load_open(db_handle* h, const char* dir, int target_schema, int* dumped_schema,
                 std::uint32_t* token) {
    return db::call(h, db::free_call("db_load_open"), {}, [&](auto) {
        db_load_state* l = db__load_open(h, dir, target_schema, dumped_schema);
        // From here the token holds the state, and the caller sees only the number.
        std::uint32_t t = db__token_new_held(h, l, release_load_state);
        if (t == 0) DB_INTERNAL_ERROR();
        *token = t;
        return DB_OK;
    });
}

int db_load_more(db_handle* h, std::uint32_t token, int length, char* buffer, int* done) {
    return db::call(h, db::free_call("db_load_more"), {}, [&](auto) {
        db_token_node* node = db__token_find_held(h, token, release_load_state);
        // An unknown token is an internal error here, whereas db_load_close answers it with
        // DB_FAILED.
        if (node == nullptr) DB_INTERNAL_ERROR();
        db__load_more(h, static_cast<db_load_state*>(node->ptr), length, buffer, done);
        return DB_OK;
    });
}

int db_load_close(db_handle* h, std::uint32_t* token) {
    return db::call(h, db::free_call("db_load_close"), {}, [&](auto) {
        if (*token == 0) return DB_FAILED;
        db_token_node* node = db__token_find_held(h, *token, release_load_state);
        if (node == nullptr) return DB_FAILED;
        pfm_inhibit();
        auto* l = static_cast<db_load_state*>(node->ptr);
        // Cleared before the state is closed, so that the node does not keep a pointer to it while
        // it is still linked. The caller's token is zeroed last, which makes a second close return
        // DB_FAILED.
        node->ptr = nullptr;
        db__load_close(h, &l);
        db__token_unlink(h, *token);
        *token = 0;
        pfm_enable();
        return DB_OK;
    });
}

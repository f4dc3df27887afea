// Message tables, catalogs and typed printing.
#include "ks/imsg.h"
#include "ks/imsg_format.h"
#include "ks/trace.h"

#include <nl_types.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ks/envutl.h"
#include "ks/imsg_hooks.h"
#include "ks/imsg_log.h"
#include "ks/imsg_term.h"
#include "ks/pfm.h"
#include "ks/testing.h"
#include "ks/zephthread.h"
#include "text/strutl_chars.h"

namespace {

// Default texts of the "ks/imsg" table and their catalog numbers.
const char* const imsg_texts[] = {
    "Unknown message type %d in file %s at line %d\n",
    "Logging internal error to log file\n",
    "Unable to (re)open daemon log file \"%s\"\n",
    "Unable to open file \"%s\":  %s\n",
    "Default:\n",
    "  (\".\" to accept default)\n",
    "Unable to process input: %s\n",
    "Input buffer overflow",
    "Ambiguous response\n",
    "Please answer with one of the following: ",
    "yes",
    "no",
    "abort",
    "proceed",
    "Ok: ",
    "Warning: ",
    "Error: ",
    "System message: ",
    "IMSG Internal error (%s) - NULL Message.\n",
    "IMSG Internal error (%s) - tbl %ld, num %d.\n",
    "[WINSOCK] Interrupted system call",
    "[WINSOCK] Bad file descriptor",
    "[WINSOCK] Permission denied",
    "[WINSOCK] Bad address",
    "[WINSOCK] Invalid argument",
    "[WINSOCK] Too many open files",
    "[WINSOCK] Resource temporarily unavailable",
    "[WINSOCK] Operation now in progress",
    "[WINSOCK] Operation already in progress",
    "[WINSOCK] Socket operation on non-socket",
    "[WINSOCK] Destination address required",
    "[WINSOCK] Message too long",
    "[WINSOCK] Protocol wrong type for socket",
    "[WINSOCK] Protocol not available",
    "[WINSOCK] Protocol not supported",
    "[WINSOCK] Socket type not supported",
    "[WINSOCK] Operation not supported",
    "[WINSOCK] Protocol family not supported",
    "[WINSOCK] Address family not supported by protocol family",
    "[WINSOCK] Address already in use",
    "[WINSOCK] Can't assign requested address",
    "[WINSOCK] Network is down",
    "[WINSOCK] Network is unreachable",
    "[WINSOCK] Network dropped connection on reset",
    "[WINSOCK] Software caused connection abort",
    "[WINSOCK] Connection reset by peer",
    "[WINSOCK] No buffer space available",
    "[WINSOCK] Socket is already connected",
    "[WINSOCK] Socket is not connected",
    "[WINSOCK] Can't send after socket shutdown",
    "[WINSOCK] Too many references: can't splice",
    "[WINSOCK] Connection timed out",
    "[WINSOCK] Connection refused",
    "[WINSOCK] Too many levels of symbolic links",
    "[WINSOCK] File name too long",
    "[WINSOCK] Host is down",
    "[WINSOCK] No route to host",
    "[WINSOCK] Directory not empty",
    "[WINSOCK] Too many processes",
    "[WINSOCK] Too many users",
    "[WINSOCK] Disc quota exceeded",
    "[WINSOCK] Stale NFS file handle",
    "[WINSOCK] Too many levels of remote in path",
    "[WINSOCK] Graceful shutdown in progress",
    "[WINSOCK] Network subsystem is unavailable",
    "[WINSOCK] WINSOCK.DLL version out of range",
    "[WINSOCK] Successful WSAStartup not yet performed",
    "[WINSOCK] Host not found",
    "[WINSOCK] Non-authoritative host not found",
    "[WINSOCK] This is a non-recoverable error",
    "[WINSOCK] Valid name, no data record of requested type",
    "%s. host \"%s\", pid %d, user \"%s\"\n",
    "Can't open event log (%d)\n",
    "Can't create pipe",
    "Can't dup pipes to stdout/err",
    "Can't create pipe event",
    "Can't set standard handles",
    "Can't create pipe reader thread",
    "[WINSOCK] No more results can be returned by WSALookupServiceNext",
    "[WINSOCK] A call to WSALookupServiceEnd was made while this call was still processing",
    "[WINSOCK] Invalid procedure table from service provider",
    "[WINSOCK] Invalid service provider version number",
    "[WINSOCK] Unable to initialize a service provider",
    "[WINSOCK] System call failure",
    "[WINSOCK] No such service is known",
    "[WINSOCK] Class type not found",
    "[WINSOCK] No more results can be returned by WSALookupServiceNext",
    "[WINSOCK] A call to WSALookupServiceEnd was made while this call was still processing",
    "[WINSOCK] A database query failed because it was actively refused",
    "[WINSOCK] Overlapped operations will complete later",
    "[WINSOCK] Overlapped I/O event object not in signaled state",
    "[WINSOCK] Specified event object handle is invalid",
    "[WINSOCK] One or more parameters are invalid",
    "[WINSOCK] Insufficient memory available",
    "[WINSOCK] Overlapped operation aborted",
    "Host not found",
    "Valid name, no data record of requested type",
    "This is a non-recoverable error",
    "Non-authoritative host not found",
    "Process not an imsg daemon, cannot drain pipes to daemon log file.\n",
    "Process not an imsg daemon, cannot set pipes blocking.\n",
    "Process not an imsg daemon, cannot return fd of log file pipe.\n",
    "Log file for imsg daemon not open, cannot return fd of pipe.\n",
    "String buffer too small.\n",
};
// Runs parallel to imsg_texts: the entry at an index is the catalog message number of the text at
// the same index. The numbers are not simply index plus three, since they jump from 20 to 26:
// index 17 is message 20 and index 18 is message 26. A new text needs a new number at the same
// place.
const std::int16_t imsg_numbers[] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  26,  27,  28,
    29, 30, 31, 32, 33, 34, 35, 36, 37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,
    50, 51, 52, 53, 54, 55, 56, 57, 58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  69,  70,
    71, 72, 73, 74, 75, 76, 77, 78, 79,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,
    92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
};

}  // namespace

// Both arrays hold 104 entries, so adding a text means changing this number together with the two
// arrays.
const imsg_msg_table _imsg_ks_msg_table = {
    "ks_lib", "ks/imsg", 10, 104, imsg_texts, imsg_numbers,
};

// Serialises the message layer; holding it inhibits raises.
zephthread_mutex ks_product_crit = ZEPHTHREAD_MUTEX_INITIALIZER;

namespace {

// Indexes of the "ks/imsg" table used here.
enum : int {
    // These are positions in imsg_texts, not catalog numbers: 14 selects "Ok: ", whose catalog
    // number is 17. Inserting a text ahead of one of them shifts it and makes the value here
    // wrong.
    MSG_UNKNOWN_TYPE = 0,
    MSG_OK_WORD = 14,
    MSG_WARNING_WORD = 15,
    MSG_ERROR_WORD = 16,
    MSG_SYSTEM_WORD = 17,
    MSG_NULL_MESSAGE = 18,
    MSG_BAD_TABLE = 19,
};

constexpr int cat_slots = 5;
// Only a starting size: print_buffer::grow enlarges the shared buffer for a longer message, and it
// keeps the larger size afterwards.
constexpr std::size_t print_buf_initial = 16384;
constexpr std::size_t prefix_buf_size = 128;
constexpr std::size_t strerror_buf_size = 256;
constexpr std::size_t env_buf_size = 1024;
constexpr const char* default_app_name = "noname";

// The value catopen returns on failure. It also marks a slot that has never been opened, so one
// comparison covers both cases.
const nl_catd no_catd = reinterpret_cast<nl_catd>(-1);

// A slot with a name but no open handle records a failed catopen. Lookups for that catalog then
// get the default texts without trying to open it again, until the slot is reused.
struct cat_slot {
    nl_catd handle = no_catd;
    char* name = nullptr;  // heap copy, null for an empty slot
    timeval last_use{};
};

struct old_dest {
    imsg_append_proc_t proc = imsg_append_proc_default;
    void* arg = nullptr;
};

// Process-wide state, all under ks_product_crit.
struct imsg_state {
    // Catalog cache.
    bool cache_ready = false;
    cat_slot slots[cat_slots];
    // Index of the slot used by the latest lookup, or -1 when there has been none. It lets a run
    // of lookups in one catalog skip the search.
    int current = -1;
    // Next slot to try while some slot is still without an open catalog; it moves round the slots
    // by one each time such a slot is chosen.
    int recycle = 0;

    // Non-zero puts the subsystem name into prefixes. An open log has the same effect in
    // print_core, whatever this holds.
    int subsys_prefix = 0;
    int ok_output = 0;
    int suppress_prefix = 0;
    int interleave = 0;
    int dup_output = 0;  // IMSG_DUP_OUTPUT, read at initialisation

    char* app_name = nullptr;  // heap copy, null for the default name

    std::FILE* real_err = nullptr;
    std::FILE* real_out = nullptr;

    // Indexed by message type. A null entry is treated like imsg_append_proc_default when
    // printing.
    imsg_append_proc_t procs[IMSG_TYPE_COUNT] = {};
    void* info = nullptr;
    // Entry 0 serves the output routine and entry 1 the error routine of imsg_redirect_output,
    // each with its own argument.
    old_dest dests[2];
    // Type of the message being delivered. Output routines receive only an argument and the text,
    // so imsg_append_proc_default reads the type here to pick its stream.
    int cur_out_type = 0;

    char* print_buf = nullptr;
    std::size_t print_buf_size = 0;
    int print_depth = 0;  // prints running on the lock owner's stack

    // Fetched once by run_init, so building a prefix needs no catalog lookup and does not replace
    // the thread's cat_str.
    std::string ok_word, warning_word, error_word, system_word;

    imsg_clock_callback clock{nullptr, 0};
    // The stream last handed to imsg_fputs, null before the first write.
    std::FILE* current_stream = nullptr;

    // The default and suppress routines are later recognised by address, so these exact functions
    // must be installed and not equivalents.
    void reset_routines() {
        for (int t = 0; t < IMSG_TYPE_COUNT; ++t)
            procs[t] = t == IMSG_SUPPRESSED ? imsg_append_proc_suppress : imsg_append_proc_default;
        info = nullptr;
        dests[0] = old_dest{};
        dests[1] = old_dest{};
    }

    imsg_state() { reset_routines(); }
};

// A function-local static is built on first use, so the message layer also works when called from
// another file's static initialiser.
imsg_state& st() {
    static imsg_state s;
    return s;
}

// Set with release order once run_init has finished, so a thread that sees true with acquire order
// also sees everything run_init stored.
std::atomic<bool> initialised{false};

// Per-thread texts of the message layer.
struct imsg_tls {
    // Latest catalog text given to this thread; the next successful catalog lookup on the thread
    // frees it.
    char* cat_str = nullptr;
    char* app_name_copy = nullptr;
    // Holds the result of imsg_prefix_format until the thread's next call, including a call made
    // by a nested print.
    char prefix[prefix_buf_size] = {};
    char errbuf[strerror_buf_size] = {};
    ~imsg_tls() {
        std::free(cat_str);
        std::free(app_name_copy);
    }
};

imsg_tls& tls() {
    static thread_local imsg_tls t;
    return t;
}

// Holds ks_product_crit for a scope; unlock() and lock() let a routine run
// with the lock released.
class product_lock {
public:
    // The same thread may take the lock again while holding it: print_core keeps it while calling
    // imsg_prefix_format and imsg_fputs, which each construct their own product_lock.
    product_lock() { zephthread_mutex_lock(&ks_product_crit); }
    ~product_lock() {
        if (held_) zephthread_mutex_unlock(&ks_product_crit);
    }
    product_lock(const product_lock&) = delete;
    product_lock& operator=(const product_lock&) = delete;
    // held_ is cleared here and set again only after lock() has succeeded. If a routine throws in
    // between, the destructor does not release a lock this object no longer holds.
    void unlock() {
        held_ = false;
        zephthread_mutex_unlock(&ks_product_crit);
    }
    void lock() {
        zephthread_mutex_lock(&ks_product_crit);
        held_ = true;
    }

private:
    bool held_ = true;
};

// The value of an environment variable, empty when it is unset.
std::string env_value(const char* name) {
    char buf[env_buf_size];
    if (getenv_safe(name, buf, sizeof buf, nullptr) == nullptr) return {};
    return buf;
}

// The switches read at initialisation.  Read before ks_product_crit is
// taken, so the environment lock is never taken under it.
struct env_switches {
    // For these three switches a non-empty value is enough, so "0" turns them on as well. Only
    // IMSG_DUP_OUTPUT looks at the number.
    bool subsys = !env_value("PRINT_SUBSYS").empty();
    bool subsys_ok = !env_value("PRINT_SUBSYS_OK").empty();
    bool interleave = !env_value("IMSG_IO_INTERLEAVE").empty();
    int dup_output = dup_output_from_env();

    // IMSG_DUP_OUTPUT as a non-zero decimal number.
    static int dup_output_from_env() {
        // Leading digits are enough: "2x" reads as 2 and gives 1, while "0" and "yes" give 0. A
        // negative number also counts as on.
        int v = 0;
        std::string e = env_value("IMSG_DUP_OUTPUT");
        return (!e.empty() && std::sscanf(e.c_str(), "%d", &v) == 1 && v != 0) ? 1 : 0;
    }
};

// Call with ks_product_crit held and copy the result before releasing it, since imsg_set_app_name
// frees the stored name.
const char* current_app_name() {
    const char* n = st().app_name;
    return n != nullptr ? n : default_app_name;
}

// ---- Default hooks ---------------------------------------------------------

void no_cl_log(const char*) {}

// Returns a heap string that the caller frees, or null if the local time can't be obtained or
// formatted. A missing zone is not a failure; the stamp then just ends after the microseconds.
char* iso_time_token() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    tm lt{};
    if (localtime_r(&secs, &lt) == nullptr) return nullptr;
    char date[40];
    char zone[8];
    if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &lt) == 0) return nullptr;
    if (std::strftime(zone, sizeof zone, "%z", &lt) == 0) zone[0] = '\0';
    char z[12];
    // A zone of exactly five characters is split after the third: "+0530" becomes "+05:30". Other
    // lengths are copied as they are.
    if (std::strlen(zone) == 5)
        std::snprintf(z, sizeof z, "%.3s:%s", zone, zone + 3);  // +hhmm -> +hh:mm
    else
        std::snprintf(z, sizeof z, "%s", zone);
    char out[64];
    // The microseconds are padded to six digits, so 42 is written as ".000042" and not as ".42".
    std::snprintf(out, sizeof out, "%s.%06ld%s", date, static_cast<long>(tv.tv_usec), z);
    return strdup(out);
}

// ---- Catalog cache ---------------------------------------------------------

void cache_setup(imsg_state& s) {
    // Overwrites the slots without closing or freeing anything, so cache_ready may be cleared only
    // after the slots have been released, as imsg_reset_for_test does.
    if (s.cache_ready) return;
    for (cat_slot& slot : s.slots) slot = cat_slot{};
    s.current = -1;
    s.recycle = 0;
    s.cache_ready = true;
}

// Compares seconds first and microseconds only when those are equal. Equal times are not older, so
// choose_slot keeps the lower index on a tie.
bool slot_older(const timeval& a, const timeval& b) {
    auto as = static_cast<unsigned long>(a.tv_sec);
    auto bs = static_cast<unsigned long>(b.tv_sec);
    if (as != bs) return as < bs;
    return a.tv_usec < b.tv_usec;
}

// Chooses the slot for a catalog that is not in the cache.
int choose_slot(imsg_state& s) {
    // While a slot has no open catalog, that kind is preferred, so no open catalog is closed. Once
    // all slots are open, the least recently used one is given up.
    int candidate = -1;
    for (int i = 0; i < cat_slots; ++i) {
        if (s.slots[i].name == nullptr)
            candidate = i;  // the last empty slot wins
        else if (s.slots[i].handle == no_catd && candidate < 0)
            candidate = i;
    }
    if (candidate >= 0) {
        // The recycle slot takes precedence if it has no open catalog. In a fresh cache the loop
        // leaves candidate at 4, but slot 0 is returned and recycle becomes 1, so the slots fill
        // in the order 0 to 4. If the recycle slot is open, the candidate found by the loop is
        // used and recycle still advances.
        if (s.slots[s.recycle].handle == no_catd) candidate = s.recycle;
        s.recycle = (s.recycle + 1) % cat_slots;
        return candidate;
    }
    // Reached only when every slot has an open catalog, so each last_use comes from a real lookup.
    int oldest = 0;
    for (int i = 1; i < cat_slots; ++i)
        if (slot_older(s.slots[i].last_use, s.slots[oldest].last_use)) oldest = i;
    return oldest;
}

// cat_name must not point at the slot's own name, which is freed before the new copy is made.
void refill_slot(cat_slot& slot, const char* cat_name) {
    if (slot.handle != no_catd) catclose(slot.handle);
    std::free(slot.name);
    slot.name = strdup(cat_name);
    slot.handle = catopen(cat_name, 0);
    if (slot.handle == reinterpret_cast<nl_catd>(-1)) slot.handle = no_catd;
}

// The text of index in table (index checked by the caller), under the lock.
const char* cat_extractmsg(const imsg_msg_table* table, int index) {
    imsg_state& s = st();
    const char* deflt = table->default_texts[index];
    // A table without a catalog name doesn't touch the cache at all.
    if (table->cat_name == nullptr) return deflt;
    cache_setup(s);
    // Names are compared by content, so two tables naming the same catalog share one slot. Only
    // when the current slot doesn't match are the others searched, and only when none matches is a
    // catalog opened.
    if (s.current < 0 || s.slots[s.current].name == nullptr ||
        std::strcmp(s.slots[s.current].name, table->cat_name) != 0) {
        int match = -1;
        for (int i = 0; i < cat_slots && match < 0; ++i)
            if (s.slots[i].name != nullptr && std::strcmp(s.slots[i].name, table->cat_name) == 0)
                match = i;
        if (match < 0) {
            match = choose_slot(s);
            refill_slot(s.slots[match], table->cat_name);
        }
        s.current = match;
    }
    cat_slot& slot = s.slots[s.current];
    if (slot.handle == no_catd) return deflt;
    // Only lookups in an open catalog count as use; this time decides which slot choose_slot gives
    // up.
    gettimeofday(&slot.last_use, nullptr);
    imsg_tls& t = tls();
    std::free(t.cat_str);
    t.cat_str = nullptr;
    // catgets takes the catalog's own number, so the index is translated through cat_nums first.
    // It returns deflt when the catalog lacks the message.
    const char* text = catgets(slot.handle, table->set_num, table->cat_nums[index], deflt);
    // The text is copied because catgets may return memory belonging to the catalog, which
    // refill_slot can close for another thread as soon as the lock is released. If the copy fails,
    // the default text is returned.
    t.cat_str = strdup(text != nullptr ? text : deflt);
    return t.cat_str != nullptr ? t.cat_str : deflt;
}

// ---- Initialisation --------------------------------------------------------

void run_init(imsg_state& s, const env_switches& env) {
    s.real_err = stderr;
    s.real_out = stdout;
    std::free(s.app_name);
    s.app_name = nullptr;
    if (env.subsys) s.subsys_prefix = 1;
    // PRINT_SUBSYS_OK implies PRINT_SUBSYS and also turns on prefixes for Ok and Info messages.
    if (env.subsys_ok) {
        s.subsys_prefix = 1;
        s.ok_output = 1;
    }
    if (env.interleave) s.interleave = 1;
    s.dup_output = env.dup_output;
    imsg_hook_init_tagging();
    imsg_hook_init_term();
    s.ok_word = cat_extractmsg(&_imsg_ks_msg_table, MSG_OK_WORD);
    s.warning_word = cat_extractmsg(&_imsg_ks_msg_table, MSG_WARNING_WORD);
    s.error_word = cat_extractmsg(&_imsg_ks_msg_table, MSG_ERROR_WORD);
    s.system_word = cat_extractmsg(&_imsg_ks_msg_table, MSG_SYSTEM_WORD);
}

// Checked once without the lock for speed and again under it, so that of several threads arriving
// together only the first runs run_init. The others wait for it at the lock.
void lazy_init() {
    if (initialised.load(std::memory_order_acquire)) return;
    env_switches env;
    product_lock lock;
    if (initialised.load(std::memory_order_relaxed)) return;
    run_init(st(), env);
    initialised.store(true, std::memory_order_release);
}

int dup_output_on(const imsg_state& s) {
    return s.dup_output > 0 ? 1 : 0;
}

bool trace_imsg() {
    return imsg_hook_should_trace("ks/imsg", 1) != 0;
}

// Relies on the message types being numbered without gaps from 0 to IMSG_SUPPRESSED.
bool valid_type(int type) {
    return type >= 0 && type <= IMSG_SUPPRESSED;
}

// ---- Direct writing --------------------------------------------------------

// Writes text to the type's stream with a daemon's time stamp in front.
void write_direct(imsg_state& s, int type, const char* text) {
    // An open log takes the text in place of the standard streams, never in addition to them.
    // There the stamp is added only for a headerless log; on the standard streams a running
    // daemon's text gets it without that condition.
    std::FILE* log = imsg_hook_log_stream();
    bool daemon_stamps = imsg_hook_am_daemon() && !imsg_hook_daemon_suspended();
    if (log != nullptr) {
        if (daemon_stamps && imsg_hook_log_headerless()) imsg_print_time(log, type);
        imsg_fputs(text, log);
        return;
    }
    // Types 0 to 3 go to the output stream, and the rest, including values out of range, to the
    // error stream. imsg_type_stream makes the same choice and must be changed along with this.
    std::FILE* stream = (type >= 0 && type <= 3) ? s.real_out : s.real_err;
    if (daemon_stamps) imsg_print_time(stream, type);
    imsg_fputs(text, stream);
}

// Calls a front end's routine; the lock is released around it (except for
// the suppress routine), so the routine gets its own copy of the text: the
// print buffer may be reused by another print meanwhile.
void call_routine(product_lock& lock, imsg_append_proc_t proc, void* arg, const char* text) {
    // The suppress routine does nothing with the text, so neither a copy nor a release of the lock
    // is needed.
    if (proc == imsg_append_proc_suppress) {
        proc(arg, text);
        return;
    }
    std::string copy(text);
    // print_depth still counts this print while the lock is free, so a print made by the routine
    // or by another thread meanwhile takes a private buffer.
    lock.unlock();
    proc(arg, copy.c_str());
    // Taken again because the caller goes on under the lock: print_core's print_buffer still has
    // to lower print_depth.
    lock.lock();
}

// The adapters of the older two-destination interface.
void dispatch_out_fn(int dest, int type, const char* text) {
    imsg_state& s = st();
    product_lock lock;
    imsg_append_proc_t proc = s.dests[dest].proc;
    void* arg = s.dests[dest].arg;
    // The adapters don't know the original type, so a warning delivered through the error
    // destination is recorded here as IMSG_ERROR.
    s.cur_out_type = type;
    // The printing path has already written the text when a log is open or
    // duplicate output is on; only a missing routine is written here.
    if (proc == nullptr || proc == imsg_append_proc_default) {
        write_direct(s, type, text);
        return;
    }
    if (imsg_hook_log_stream() == nullptr) call_routine(lock, proc, arg, text);
}

// Ignores the shared info pointer it is given; the argument that belongs to this destination is in
// dests[0].
void imsg_old_redirect_output_out_proc(void*, const char* text) {
    dispatch_out_fn(0, IMSG_OK, text);
}
void imsg_old_redirect_output_err_proc(void*, const char* text) {
    dispatch_out_fn(1, IMSG_ERROR, text);
}

// ---- Printing --------------------------------------------------------------

// Buffer for one print: the shared print buffer for the outermost print, a
// private one for a print nested inside another on the same thread (a
// report made while formatting), so the outer text is not overwritten.
class print_buffer {
public:
    // nested_ is settled from the depth before this print is counted. Create and destroy the
    // object under the lock, which guards both print_depth and the shared buffer.
    explicit print_buffer(imsg_state& s) : s_(s), nested_(s.print_depth > 0) {
        ++s_.print_depth;
        if (nested_) {
            own_size_ = print_buf_initial;
            own_ = static_cast<char*>(std::malloc(own_size_));
            char* out_buf_p = own_;
            PFM_ASSERT(out_buf_p != NULL);
        } else if (s_.print_buf == nullptr) {
            s_.print_buf = static_cast<char*>(std::malloc(print_buf_initial));
            char* out_buf_p = s_.print_buf;
            PFM_ASSERT(out_buf_p != NULL);
            s_.print_buf_size = print_buf_initial;
        }
    }
    ~print_buffer() {
        --s_.print_depth;
        // own_ stays null for an outermost print, so the shared buffer is kept for the next one.
        std::free(own_);
    }
    print_buffer(const print_buffer&) = delete;
    print_buffer& operator=(const print_buffer&) = delete;

    char* data() { return nested_ ? own_ : s_.print_buf; }
    std::size_t size() const { return nested_ ? own_size_ : s_.print_buf_size; }
    // realloc may move the block, so a pointer obtained from data() earlier must be fetched again
    // after this call.
    void grow(std::size_t n) {
        char*& p = nested_ ? own_ : s_.print_buf;
        std::size_t& sz = nested_ ? own_size_ : s_.print_buf_size;
        char* out_buf_p = static_cast<char*>(std::realloc(p, n));
        PFM_ASSERT(out_buf_p != NULL);
        p = out_buf_p;
        sz = n;
    }

private:
    imsg_state& s_;
    bool nested_;
    char* own_ = nullptr;
    std::size_t own_size_ = 0;
};

// Arguments the format doesn't use are ignored, so the same call serves forms with and without a
// subsystem, and an empty format. With "%s/%s: Error: ", application "noname" and subsystem "net"
// the result is "noname/net: Error: ".
int format_prefix(char* buf, std::size_t size, const char* prefix_format, int type,
                  const char* stamp, const char* app, const char* subsys) {
    if (type == IMSG_TRACE) return std::snprintf(buf, size, prefix_format, stamp, app, subsys);
    return std::snprintf(buf, size, prefix_format, app, subsys);
}

// Common end of all the print entries: it picks prefix and text, formats both into one buffer,
// then hands the result to a stream, to a front end's routine or to both.
void print_core(int type, const char* subsys, const void* table_or_format, int index, va_list ap) {
    pfm_test_raise(nullptr);
    lazy_init();
    imsg_state& s = st();

    const imsg_msg_table* table = nullptr;
    const char* literal = nullptr;
    // The index alone decides how the pointer is read: -1 means a literal format, anything else a
    // message table. A caller passing a format must therefore pass -1. Literal messages carry no
    // subsystem.
    if (index == -1) {
        literal = static_cast<const char*>(table_or_format);
        subsys = "";
    } else {
        table = static_cast<const imsg_msg_table*>(table_or_format);
        if (table == nullptr) {
            // The report uses this library's own table, which is never null, so the nested print
            // can't come back to this branch.
            imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, MSG_BAD_TABLE, "print_sharedv", 0L, index);
            return;
        }
        // A subsystem given by the caller wins over the table's name; an empty string is how a
        // caller asks for none.
        if (subsys == nullptr) subsys = table->subsys_name != nullptr ? table->subsys_name : "";
    }

    // Held to the end of the function, except while call_routine runs a front end's routine.
    product_lock lock;
    bool subsys_form = (s.subsys_prefix || imsg_hook_log_stream() != nullptr) && subsys[0] != '\0';
    const char* pf = imsg_prefix_format(type, subsys_form ? 1 : 0);
    const char* prefix_format = pf;
    PFM_ASSERT(prefix_format != NULL);
    // Keep the format: a nested print on this thread reuses the buffer.
    std::string prefix_fmt(prefix_format);

    if (imsg_hook_am_daemon() && !imsg_hook_daemon_suspended()) imsg_hook_starting_process();
    imsg_hook_drain_pipes();

    // Left empty for other types, whose prefix formats have no place for a stamp.
    char stamp[33] = "";
    if (type == IMSG_TRACE) imsg_trace_time(stamp, sizeof stamp);

    // The text: the catalog's (or default) text of the index, or the literal.
    const char* text_format = literal;
    // Becomes false when the index isn't in the table. The error report is printed first, and this
    // message then consists of its prefix alone.
    bool text_ok = true;
    if (table != nullptr) {
        text_format = imsg_cat_extractmsg(table, index);
        if (text_format == nullptr) {
            // Reported before the print_buffer below exists, so the report completes its use of
            // the shared buffer before this message is formatted there.
            imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, MSG_BAD_TABLE, "vsprintf",
                       static_cast<long>(reinterpret_cast<std::intptr_t>(table)), index);
            text_ok = false;
        }
    } else if (literal == nullptr) {
        imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, MSG_NULL_MESSAGE, "vsprintf/NOMSG");
    }
    // Keep a catalog text of our own: the thread's copy goes with its next
    // lookup.
    std::string text_copy;
    if (text_format != nullptr && table != nullptr) {
        text_copy = text_format;
        text_format = text_copy.c_str();
    }

    // Declared after the lock, so it is destroyed first and its destructor still runs with the
    // lock held.
    print_buffer out(s);
    const char* app = current_app_name();
    // The second pass runs only when the first found the buffer too small. With a 20-byte prefix
    // and 20000 bytes of text, 20020 doesn't fit in 16384; the buffer grows to 20021, which leaves
    // room for the terminating null, and everything is formatted again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        char* buf = out.data();
        std::size_t size = out.size();
        int plen = format_prefix(buf, size, prefix_fmt.c_str(), type, stamp, app, subsys);
        // If the prefix can't be formatted, the text is still printed without one.
        if (plen < 0) {
            plen = 0;
            buf[0] = '\0';
        }
        // The buffer isn't enlarged for a prefix. A prefix that fills it is printed cut off and
        // without the text.
        if (static_cast<std::size_t>(plen) >= size) {
            if (trace_imsg())
                std::fprintf(stderr, "prefix consumed entire buffer. (sz: %d).\n",
                             static_cast<int>(size));
            break;
        }
        if (text_format == nullptr || !text_ok) break;
        va_list aq;
        // Formatting uses up the argument list, so each pass works on its own copy and a second
        // pass starts at the first argument again.
        va_copy(aq, ap);
        int tlen = imsg_hook_format_text(buf + plen, size - plen, table, index, text_format, aq);
        va_end(aq);
        // Ends the string right after the prefix, dropping whatever a failed formatting left
        // behind it.
        if (tlen < 0) {
            buf[plen] = '\0';
            if (trace_imsg())
                std::fprintf(stderr,
                             "There was some kind of error in imsg_print_sharedv_util. (sz: %d).\n",
                             static_cast<int>(size));
            break;
        }
        // Strictly less, because the terminating null needs a byte too: a total equal to size
        // doesn't fit.
        if (static_cast<std::size_t>(plen) + static_cast<std::size_t>(tlen) < size) break;
        if (attempt == 0)
            out.grow(static_cast<std::size_t>(plen) + static_cast<std::size_t>(tlen) + 1);
    }

    // Output.
    int eff = valid_type(type) ? type : IMSG_ERROR;
    // Info messages without a routine of their own follow the Ok messages, so a front end that
    // redirects only Ok output receives them too.
    if (eff == IMSG_INFO && s.procs[IMSG_INFO] == imsg_append_proc_default) eff = IMSG_OK;
    if (eff == IMSG_INFO_NP && s.procs[IMSG_INFO_NP] == imsg_append_proc_default) eff = IMSG_OK_NP;
    s.cur_out_type = eff;
    imsg_append_proc_t proc = s.procs[eff];
    // With a log open the text goes to the log and front end routines are not called. This also
    // holds for a suppressed type, which is still written while a log is open or duplicate output
    // is on.
    bool log_open = imsg_hook_log_stream() != nullptr;
    const char* text = out.data();
    if (log_open || proc == nullptr || proc == imsg_append_proc_default || dup_output_on(s))
        write_direct(s, eff, text);
    if (!log_open && proc != nullptr && proc != imsg_append_proc_default)
        call_routine(lock, proc, s.info, text);
}

}  // namespace

// ---- Hooks and shared state ------------------------------------------------

// Tracing, tagging, the logs and the terminal live in this library, so they
// are wired in here directly: a hook set only by a static initialiser in
// their own files would be lost whenever a program links nothing else from
// those files.
int (*imsg_hook_should_trace)(const char*, int) = imsg_should_trace;
std::FILE* (*imsg_hook_log_stream)() = imsg_log_stream;
int (*imsg_hook_am_daemon)() = imsg_am_daemon;
int (*imsg_hook_daemon_suspended)() = imsg_daemon_suspended;
int (*imsg_hook_log_headerless)() = imsg_log_headerless;
void (*imsg_hook_starting_process)() = imsg_starting_process;
void (*imsg_hook_drain_pipes)() = imsg_drain_pipes;
void (*imsg_hook_init_tagging)() = imsg_ate_init;
// Must return a negative value on error and otherwise the full length of the text, even when it
// doesn't fit, because print_core sizes its larger buffer from it.
int (*imsg_hook_format_text)(char*, std::size_t, const imsg_msg_table*, int, const char*,
                             va_list) = imsg_format_print_text;
void (*imsg_hook_init_term)() = imsg_init_term;
void (*imsg_hook_term_attr)(std::FILE*, imsg_term_attr) = imsg_term_put_attr;
// A replacement must return malloc'ed memory, which imsg_print_time frees, or null to report a
// failure.
char* (*imsg_hook_time_token)() = iso_time_token;
void (*imsg_hook_log_cl_args)(const char*) = no_cl_log;

void imsg_init() {
    lazy_init();
}

// Returns null for a null table or an index outside it, which print_core turns into an error
// report. The result isn't to be freed and may be replaced by the thread's next lookup.
const char* imsg_cat_extractmsg(const imsg_msg_table* table, int index) {
    if (table == nullptr || index < 0 || index >= table->count) return nullptr;
    product_lock lock;
    return cat_extractmsg(table, index);
}

// Returns a format and not finished text: the application, subsystem and stamp are still open as
// "%s" for format_prefix. The buffer belongs to the thread and the next call overwrites it.
const char* imsg_prefix_format(int type, int subsys_form) {
    lazy_init();
    imsg_state& s = st();
    product_lock lock;
    char* buf = tls().prefix;
    buf[0] = '\0';
    if (s.suppress_prefix) return buf;
    if (!valid_type(type)) {
        // The nested print calls this function again and overwrites the same buffer, so the
        // fallback text is stored only after it returns.
        imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, MSG_UNKNOWN_TYPE, type, "imsg.cpp", __LINE__);
        std::snprintf(buf, prefix_buf_size, "%s", s.system_word.c_str());
        return buf;
    }
    const char* head = "";
    const char* word = "";
    // Without this switch Ok and Info messages get an empty prefix. Warnings, errors and traces
    // have theirs regardless.
    bool ok = s.ok_output != 0;
    switch (type) {
    case IMSG_OK:
        if (ok) {
            head = subsys_form ? "%s/%s: " : "%s: ";
            word = s.ok_word.c_str();
        }
        break;
    case IMSG_INFO:
        if (ok) head = subsys_form ? "%s/%s: " : "%s: ";
        break;
    case IMSG_WARNING:
        head = subsys_form ? "%s/%s: " : "%s: ";
        word = s.warning_word.c_str();
        break;
    case IMSG_ERROR:
        head = subsys_form ? "%s/%s: " : "%s: ";
        word = s.error_word.c_str();
        break;
    // The first "%s" is the time stamp, which is why format_prefix passes an extra leading
    // argument for this type.
    case IMSG_TRACE: head = subsys_form ? ">>> %s (%s/%s): " : ">>> %s (%s): "; break;
    default: break;
    }
    // The head goes in as an argument, so its own "%s" marks survive unexpanded: an error with a
    // subsystem gives "%s/%s: Error: ".
    std::snprintf(buf, prefix_buf_size, "%s%s", head, word);
    return buf;
}

// Writes the local time with milliseconds, as in "09:05:07.042", which takes 12 characters plus
// the null.
void imsg_trace_time(char* buf, std::size_t size) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    tm lt{};
    localtime_r(&secs, &lt);
    char hms[16];
    std::strftime(hms, sizeof hms, "%H:%M:%S", &lt);
    const std::size_t ts_sz = 32;
    // The division cuts off and doesn't round: 42999 microseconds become ".042".
    int n = std::snprintf(buf, size, "%s.%.3ld", hms, static_cast<long>(tv.tv_usec / 1000));
    std::size_t ts_count = n < 0 ? 0 : static_cast<std::size_t>(n);
    PFM_ASSERT(ts_count <= ts_sz);
}

void imsg_print_time(std::FILE* stream, int type) {
    // Odd type numbers and types out of range are written without a stamp.
    if (type < 0 || type > IMSG_SUPPRESSED || (type % 2) != 0) return;
    // The report of a failed stamp is printed without a stamp of its own.
    static thread_local bool reporting = false;
    // The report below goes through write_direct and so back into this function. If stamps keep
    // failing, this check stops the two from calling each other endlessly.
    if (reporting) return;
    char* token = imsg_hook_time_token();
    if (token == nullptr) {
        reporting = true;
        imsg_print(IMSG_ERROR, &_imsg_ks_msg_table, MSG_NULL_MESSAGE,
                   "imsg_print_time: date_fmt_token_general failed");
        reporting = false;
        return;
    }
    std::fprintf(stream, "%s ", token);
    std::free(token);
}

// A null argument leaves that stream as it was, so either one can be changed alone.
void imsg_set_real_streams(std::FILE* out, std::FILE* err) {
    lazy_init();
    product_lock lock;
    if (out != nullptr) st().real_out = out;
    if (err != nullptr) st().real_err = err;
}

std::FILE* imsg_real_stdout() {
    lazy_init();
    product_lock lock;
    return st().real_out;
}

std::FILE* imsg_real_stderr() {
    lazy_init();
    product_lock lock;
    return st().real_err;
}

// Returns the previous value, so a caller can change the setting for a while and put it back.
int imsg_set_ok_output(int flag) {
    lazy_init();
    product_lock lock;
    int prev = st().ok_output;
    st().ok_output = flag;
    return prev;
}

int imsg_ok_output() {
    lazy_init();
    product_lock lock;
    return st().ok_output;
}

int imsg_interleave() {
    lazy_init();
    product_lock lock;
    return st().interleave;
}

int imsg_dup_output() {
    lazy_init();
    product_lock lock;
    return dup_output_on(st());
}

std::FILE* imsg_current_stream() {
    product_lock lock;
    return st().current_stream;
}

// The handle reported is only an indicator, 0 for an open catalog and -1 otherwise. The name
// returned is the cache's own string and becomes invalid when the slot is refilled.
const char* imsg_cat_cache_slot(int slot, int* handle) {
    product_lock lock;
    imsg_state& s = st();
    if (slot < 0 || slot >= cat_slots || !s.cache_ready) {
        if (handle != nullptr) *handle = -1;
        return nullptr;
    }
    if (handle != nullptr) *handle = s.slots[slot].handle == no_catd ? -1 : 0;
    return s.slots[slot].name;
}

int imsg_cat_cache_current() {
    product_lock lock;
    return st().cache_ready ? st().current : -1;
}

int imsg_cat_cache_recycle_index() {
    product_lock lock;
    return st().cache_ready ? st().recycle : 0;
}

// Returns the settings and the cache to their starting state. The print buffer stays allocated for
// reuse, and the real streams are set again by the next run_init.
void imsg_reset_for_test() {
    product_lock lock;
    imsg_state& s = st();
    for (cat_slot& slot : s.slots) {
        if (slot.handle != no_catd) catclose(slot.handle);
        std::free(slot.name);
        slot = cat_slot{};
    }
    s.cache_ready = false;
    s.current = -1;
    s.recycle = 0;
    s.subsys_prefix = s.ok_output = s.suppress_prefix = s.interleave = 0;
    s.dup_output = 0;
    std::free(s.app_name);
    s.app_name = nullptr;
    s.reset_routines();
    s.clock = imsg_clock_callback{nullptr, 0};
    // Cleared last, after everything is released, so that the next entry through lazy_init reads
    // the environment and the words again.
    initialised.store(false, std::memory_order_release);
}

// ---- Public entries --------------------------------------------------------

void imsg_print(int type, const imsg_msg_table* table, int index, ...) {
    va_list ap;
    va_start(ap, index);
    print_core(type, nullptr, table, index, ap);
    va_end(ap);
}

// For literal formats: index must be -1, or print_core would read the string as a message table.
void imsg_print(int type, const char* format, int index, ...) {
    va_list ap;
    va_start(ap, index);
    print_core(type, nullptr, format, index, ap);
    va_end(ap);
}

void imsg_print_shared(int type, const char* subsys, const imsg_msg_table* table, int index, ...) {
    va_list ap;
    va_start(ap, index);
    print_core(type, subsys, table, index, ap);
    va_end(ap);
}

void imsg_print_shared(int type, const char* subsys, const char* format, int index, ...) {
    va_list ap;
    va_start(ap, index);
    print_core(type, subsys, format, index, ap);
    va_end(ap);
}

// The list still belongs to the caller, who must end it. print_core works only on copies, so it
// doesn't advance ap.
void imsg_print_sharedv(int type, const char* subsys, const imsg_msg_table* table, int index,
                        va_list ap) {
    print_core(type, subsys, table, index, ap);
}

void imsg_print_sharedv(int type, const char* subsys, const char* format, int index, va_list ap) {
    print_core(type, subsys, format, index, ap);
}

void imsg_set_app_name(const char* path) {
    lazy_init();
    product_lock lock;
    imsg_state& s = st();
    std::free(s.app_name);
    s.app_name = nullptr;
    if (path != nullptr) {
        // Keeps what follows the last slash: "/opt/bin/tool" gives "tool". A path ending in a
        // slash gives an empty name, while a null path brings back the default name.
        const char* slash = std::strrchr(path, '/');
        s.app_name = strdup(slash != nullptr ? slash + 1 : path);
    }
    if (imsg_hook_should_trace("ks/imsg", 1)) {
        // Copied because the stored name can be freed by another thread's imsg_set_app_name once
        // the lock is released for the hook.
        std::string copy(current_app_name());
        lock.unlock();
        imsg_hook_log_cl_args(copy.c_str());
    }
}

// Returns the thread's own copy, which stays valid if another thread changes the name, but only
// until this thread's next call.
const char* imsg_get_app_name() {
    lazy_init();
    product_lock lock;
    imsg_tls& t = tls();
    std::free(t.app_name_copy);
    t.app_name_copy = strdup(current_app_name());
    return t.app_name_copy != nullptr ? t.app_name_copy : default_app_name;
}

const char* imsg_strerror(long errnum) {
    char* buf = tls().errbuf;
    // The range check comes first because narrowing a large long to int could turn it into the
    // number of an unrelated error. strerrordesc_np serves only to tell known numbers from unknown
    // ones; those are returned as plain decimal digits.
    const char* known =
        (errnum >= 1 && errnum <= INT32_MAX) ? strerrordesc_np(static_cast<int>(errnum)) : nullptr;
    if (known == nullptr) {
        std::snprintf(buf, strerror_buf_size, "%ld", errnum);
        return buf;
    }
    char tmp[strerror_buf_size];
    // This form of strerror_r may return a fixed string without filling tmp, so the returned
    // pointer is what gets copied into the thread's buffer.
    const char* text = strerror_r(static_cast<int>(errnum), tmp, sizeof tmp);
    std::snprintf(buf, strerror_buf_size, "%s", text);
    return buf;
}

int imsg_output_subsys(int flag) {
    lazy_init();
    product_lock lock;
    int prev = st().subsys_prefix;
    st().subsys_prefix = flag;
    return prev;
}

int imsg_suppress_prefix(int flag) {
    lazy_init();
    product_lock lock;
    int prev = st().suppress_prefix;
    st().suppress_prefix = flag;
    return prev;
}

// Relies on cur_out_type having been set by the print in progress; called at another time, it uses
// the type of the last message.
void imsg_append_proc_default(void*, const char* text) {
    imsg_state& s = st();
    product_lock lock;
    write_direct(s, s.cur_out_type, text);
}

// Its address matters more than its body: call_routine and imsg_redirect_output compare against
// it.
void imsg_append_proc_suppress(void*, const char*) {}

void imsg_set_redirect_procs(const imsg_append_proc_t procs[], int count, void* info) {
    lazy_init();
    product_lock lock;
    imsg_state& s = st();
    // Types from count upwards keep their current routines, but the info pointer below is replaced
    // for all of them.
    for (int i = 0; i < count && i < IMSG_TYPE_COUNT; ++i) s.procs[i] = procs[i];
    s.info = info;
}

void imsg_get_redirect_procs(int count, imsg_append_proc_t procs_out[], void** info_out) {
    lazy_init();
    product_lock lock;
    imsg_state& s = st();
    for (int i = 0; i < count && i < IMSG_TYPE_COUNT; ++i) procs_out[i] = s.procs[i];
    if (info_out != nullptr) *info_out = s.info;
}

void imsg_redirect_output(imsg_append_proc_t out_proc, void* out_arg, imsg_append_proc_t err_proc,
                          void* err_arg) {
    lazy_init();
    product_lock lock;
    imsg_state& s = st();
    s.dests[0] = old_dest{out_proc, out_arg};
    s.dests[1] = old_dest{err_proc, err_arg};
    auto own = [](imsg_append_proc_t p) {
        return p == imsg_append_proc_default || p == imsg_append_proc_suppress;
    };
    // The two built-in routines are installed directly, so the address checks in print_core still
    // recognise them. Others go behind an adapter, because procs share a single info pointer while
    // each destination here has its own argument. A null routine also gets the adapter, which then
    // writes the text itself.
    imsg_append_proc_t out = own(out_proc) ? out_proc : imsg_old_redirect_output_out_proc;
    imsg_append_proc_t err = own(err_proc) ? err_proc : imsg_old_redirect_output_err_proc;
    s.procs[IMSG_OK] = s.procs[IMSG_OK_NP] = out;
    for (int t = IMSG_WARNING; t <= IMSG_TRACE_NP; ++t) s.procs[t] = err;
}

// Reports what imsg_redirect_output last stored; routines installed through
// imsg_set_redirect_procs don't show up here.
void imsg_get_redirect_info(imsg_append_proc_t* out_proc, void** out_arg,
                            imsg_append_proc_t* err_proc, void** err_arg) {
    lazy_init();
    product_lock lock;
    imsg_state& s = st();
    if (out_proc != nullptr) *out_proc = s.dests[0].proc;
    if (out_arg != nullptr) *out_arg = s.dests[0].arg;
    if (err_proc != nullptr) *err_proc = s.dests[1].proc;
    if (err_arg != nullptr) *err_arg = s.dests[1].arg;
}

void imsg_use_window(const imsg_window* window) {
    imsg_redirect_output(window->proc, window->arg, window->proc, window->arg);
}

int imsg_in_gui() {
    lazy_init();
    product_lock lock;
    // Judged by the Ok routine alone, so suppressed Ok output also counts as a GUI.
    return st().procs[IMSG_OK] != imsg_append_proc_default ? 1 : 0;
}

std::FILE* imsg_type_stream(int type) {
    lazy_init();
    product_lock lock;
    std::FILE* log = imsg_hook_log_stream();
    if (log != nullptr) return log;
    return (type >= 0 && type <= 3) ? st().real_out : st().real_err;
}

void imsg_set_clock_callback(imsg_clock_proc_t routine, long value) {
    product_lock lock;
    st().clock = imsg_clock_callback{routine, value};
}

long imsg_clock() {
    imsg_clock_callback cb;
    {
        product_lock lock;
        // Copied so that the routine runs without the lock and may itself call into the message
        // layer. With no routine set, the stored value is the result.
        cb = st().clock;
    }
    return cb.routine != nullptr ? cb.routine(cb.value, &cb) : cb.value;
}

// Ignores its argument and frees the calling thread's text. The pointer is cleared, so the
// destructor of imsg_tls doesn't free it a second time.
void imsg_cat_str_tls_destructor(void*) {
    imsg_tls& t = tls();
    std::free(t.cat_str);
    t.cat_str = nullptr;
}

void imsg_app_name_tls_destructor(void*) {
    imsg_tls& t = tls();
    std::free(t.app_name_copy);
    t.app_name_copy = nullptr;
}

// ---- Writer ----------------------------------------------------------------

namespace {

constexpr unsigned attr_bold = 1, attr_standout = 2, attr_underline = 4;

// Emits the attribute strings for a change of the attribute set.
void emit_attrs(std::FILE* stream, unsigned attrs) {
    if (!(attrs & attr_bold)) imsg_hook_term_attr(stream, IMSG_TERM_EXIT_ATTRIBUTES);
    if (!(attrs & attr_standout)) imsg_hook_term_attr(stream, IMSG_TERM_EXIT_STANDOUT);
    if (!(attrs & attr_underline)) imsg_hook_term_attr(stream, IMSG_TERM_EXIT_UNDERLINE);
    if (attrs & attr_bold) imsg_hook_term_attr(stream, IMSG_TERM_ENTER_BOLD);
    if (attrs & attr_standout) imsg_hook_term_attr(stream, IMSG_TERM_ENTER_STANDOUT);
    if (attrs & attr_underline) imsg_hook_term_attr(stream, IMSG_TERM_ENTER_UNDERLINE);
}

// A style sequence at p: 0x01 0x01 '0'|'1' 'B'|'I'|'U'; its attribute bit,
// or 0 when p does not start one.
unsigned style_bit(const char* p, bool* on) {
    // The tests run in order and stop at the first mismatch, so nothing past the terminating null
    // is read even when the text ends inside a sequence.
    if (p[0] != '\x01' || p[1] != '\x01' || (p[2] != '0' && p[2] != '1')) return 0;
    unsigned bit = p[3] == 'B'   ? attr_bold
                   : p[3] == 'I' ? attr_standout
                   : p[3] == 'U' ? attr_underline
                                 : 0;
    *on = p[2] == '1';
    // An unknown letter gives 0, and the caller then prints the bytes as ordinary text.
    return bit;
}

}  // namespace

// Returns 0, or -1 as soon as a write falls short, in which case the earlier part of the text may
// already be in the stream. The lock is held throughout, so texts from different threads don't
// mix.
int imsg_fputs(const char* text, std::FILE* stream) {
    product_lock lock;
    imsg_state& s = st();
    s.current_stream = stream;
    // Null or empty text still flushes the stream.
    if (text == nullptr || text[0] == '\0') {
        std::fflush(stream);
        return 0;
    }
    // Escaping applies only when a daemon writes to an output stream that was replaced through
    // imsg_set_real_streams, not to the process's plain stdout.
    bool daemon_escape = imsg_hook_am_daemon() && stream == s.real_out && s.real_out != stdout;
    bool terminal = isatty(fileno(stream)) != 0;
    std::size_t mbmax = strutl_detail::mb_max();
    unsigned attrs = 0;
    const char* run = text;  // start of the bytes not yet written
    // An empty run counts as success. The lambda doesn't move run, so each caller sets it past the
    // bytes it has handled.
    auto flush_run = [&](const char* upto) {
        std::size_t n = static_cast<std::size_t>(upto - run);
        return n == 0 || std::fwrite(run, 1, n, stream) == n;
    };
    const char* p = text;
    while (*p != '\0') {
        bool on = false;
        unsigned bit = style_bit(p, &on);
        if (bit != 0) {
            if (!flush_run(p)) return -1;
            unsigned next = on ? (attrs | bit) : (attrs & ~bit);
            // Style sequences are removed from the output in every case, but become terminal
            // strings only on a terminal and only if the set really changes.
            if (next != attrs && terminal) emit_attrs(stream, next);
            attrs = next;
            p += 4;
            run = p;
            continue;
        }
        // Keeps a message on one line: a bar is doubled and a newline inside the text becomes a
        // single bar, while the final newline stays. "a|b\nc\n" is written as "a||b|c" and a
        // newline.
        if (daemon_escape && (*p == '|' || (*p == '\n' && p[1] != '\0'))) {
            if (!flush_run(p)) return -1;
            const char* rep = *p == '|' ? "||" : "|";
            if (std::fputs(rep, stream) == EOF) return -1;
            ++p;
            run = p;
            continue;
        }
        // Moves on by whole characters, because in some multibyte encodings a trailing byte can
        // have the value of '|' and would be mistaken for one.
        p += strutl_detail::char_len(p, mbmax);
    }
    if (!flush_run(p)) return -1;
    std::fflush(stream);
    return 0;
}

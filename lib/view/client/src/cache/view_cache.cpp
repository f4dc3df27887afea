// The client name cache.  Three tables made and dropped together: request
// to reply (the lookup key record to the entry record), the interned
// strings (so that a key holds fixed-size addresses and equal names are
// equal addresses), and found file handles to their version and element
// oids.  No file, wire or caller sees the tables, so they are the standard
// library's hash tables; their limits and lifetime are the cache's own.
#include "view/view_cache.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ks/imsg.h"
#include "ks/trace.h"
#include "ks/zephthread.h"
#include "tbs/status.h"
#include "view/view_msgs.h"
#include "view/view_ns_ops.h"

namespace {

// The lookup key record, zero-filled first.
struct key_t_ {
    tbs_uuid_t view;
    view_bhandle_t bhandle;
    view_fhandle_t dir;
    const std::string* name;
    std::uint32_t form;    // 0 plain, 1 extended
    std::uint32_t option;  // plain: the lookup kind; extended: the name buffer's length
    std::uintptr_t last;   // plain: the interned pathname (0: none); extended: oid asked for
};

bool operator==(const key_t_& a, const key_t_& b) {
    return std::memcmp(&a.view, &b.view, sizeof a.view) == 0 &&
           std::memcmp(&a.bhandle, &b.bhandle, sizeof a.bhandle) == 0 &&
           std::memcmp(&a.dir, &b.dir, sizeof a.dir) == 0 && a.name == b.name && a.form == b.form &&
           a.option == b.option && a.last == b.last;
}

// Eight bytes at a time: a hit costs one pass over the key's few words.
std::uint64_t mix(std::uint64_t h, const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    while (n >= 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, b, 8);
        h = (h ^ w) * 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
        b += 8;
        n -= 8;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, b, n);
    h = (h ^ w ^ n) * 0x9e3779b97f4a7c15ull;
    return h ^ (h >> 32);
}

struct key_hash {
    std::size_t operator()(const key_t_& k) const {
        std::uint64_t h = 0x243f6a8885a308d3ull;
        h = mix(h, &k.dir, sizeof k.dir);
        h = mix(h, &k.view, sizeof k.view);
        const std::uint64_t rest[4] = {static_cast<std::uint64_t>(k.bhandle.words[0]) << 32 |
                                           k.bhandle.words[1],
                                       reinterpret_cast<std::uintptr_t>(k.name),
                                       static_cast<std::uint64_t>(k.form) << 32 | k.option, k.last};
        return static_cast<std::size_t>(mix(h, rest, sizeof rest));
    }
};

struct entry_t {
    int invalid;
    tbs_status_t status;
    std::uint32_t word;  // plain: the word of every status; extended: the flags
    view_fhandle_t fh;
    view_vstat_t vstat;
    std::uint32_t ulong;  // plain: u_long, bool and time; extended: extra word and oid
    bool_t flag;
    tbs_timeval_t time;
    std::uint32_t extra;
    tbs_oid_t oid;
    const std::string* text;  // extended: the name the server returned (flags 0x80)
};

struct fh_hash {
    std::size_t operator()(const view_fhandle_t& f) const {
        return static_cast<std::size_t>(mix(0x243f6a8885a308d3ull, &f, sizeof f));
    }
};
struct fh_eq {
    bool operator()(const view_fhandle_t& a, const view_fhandle_t& b) const {
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
};
// Names are looked up as they come, without a copy.
struct str_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
struct str_eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

struct two_oids {
    tbs_oid_t version;
    tbs_oid_t element;
};

struct tables {
    std::unordered_map<key_t_, entry_t, key_hash> flen;
    std::unordered_set<std::string, str_hash, str_eq> str;
    std::unordered_map<view_fhandle_t, two_oids, fh_hash, fh_eq> fh_to_oid;
    tables() {
        flen.reserve(64);
        str.reserve(64);
        fh_to_oid.reserve(64);
    }
};

constexpr std::uint32_t VCC_NAME_TEXT_FLAG = 0x80;

const char* const vcc_action_names[] = {"null",       "on",      "off",      "invalidate",
                                        "dump_stats", "push_on", "push_off", "pop"};

int vcc_name_enabled = 0;
int vcc_name_init_pending = 0;
long vcc_name_timeout = -1;
std::int64_t vcc_name_reinit_time = 0;
long vcc_name_entry_limit = 0;
long vcc_name_entry_count = 0;
vcc_name_stats_t vcc_name_stats{};
std::vector<int> vcc_stack;
int exit_handler_set = 0;
std::unique_ptr<tables> vcc_tables;
// Moves on each time the tables are made: a key built before the server
// was asked holds addresses of the strings of the tables it was built in.
std::uint64_t vcc_tables_gen = 0;

std::int64_t (*test_clock)() = nullptr;
vcc_lookup_fn server_lookup = nullptr;
vcc_lookup_ext_fn server_lookup_ext = nullptr;

// The tables and state words are the process's, whatever view or thread
// looks up: they change only under this lock, which also holds back raises
// while it is held.  It is recursive, so a stacked action may take it
// around the action it performs.
zephthread_mutex vcc_crit = ZEPHTHREAD_MUTEX_INITIALIZER;

struct section {
    section() { zephthread_mutex_lock(&vcc_crit); }
    ~section() { zephthread_mutex_unlock(&vcc_crit); }
    section(const section&) = delete;
    section& operator=(const section&) = delete;
};

std::int64_t now() {
    if (test_clock != nullptr) return test_clock();
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

bool tracing() {
    return imsg_get_desired_verbosity() >= 3 && imsg_should_trace("view", 3) != 0;
}

void print_stats() {
    const vcc_name_stats_t& s = vcc_name_stats;
    imsg_print(IMSG_TRACE,
               "view client cache stats:\n\tname: %ld hits, %ld misses, %ld nm invals, %ld ob "
               "invals, %ld vb invals, %ld vw invals, %ld wh invals, %ld flen dup, %ld flen new, "
               "%ld str dup, %ld str new, %ld fhoid dup, %ld fhoid new, %ld data mismatch, %ld sz "
               "inits, %ld tout secs, %ld tout inits\n",
               -1, s.hits, s.misses, s.nm_invals, s.ob_invals, s.vb_invals, s.vw_invals,
               s.wh_invals, s.flen_dup, s.flen_new, s.str_dup, s.str_new, s.fhoid_dup, s.fhoid_new,
               s.data_mismatch, s.sz_inits, vcc_name_timeout, s.tout_inits);
    if (!vcc_tables) return;
    const auto table = [](const char* heading, std::size_t n, std::size_t buckets) {
        imsg_print(IMSG_TRACE, "%s\tentries %zu, buckets %zu\n", -1, heading, n, buckets);
    };
    table("request to reply (flen) name cache hash table stats:\n", vcc_tables->flen.size(),
          vcc_tables->flen.bucket_count());
    table("string (str) name cache hash table stats:\n", vcc_tables->str.size(),
          vcc_tables->str.bucket_count());
    table("fh to oid (flen) name cache hash table stats:\n", vcc_tables->fh_to_oid.size(),
          vcc_tables->fh_to_oid.bucket_count());
}

// A number from the environment: unset gives the default; a word that is
// not a number, or a negative one, warns and gives the default.
long env_number(const char* var, long def) {
    const char* v = std::getenv(var);
    if (v == nullptr) return def;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || errno != 0) {
        imsg_print(IMSG_WARNING, "Error (%d) getting value for EV (%s) using default (%d)\n", -1,
                   static_cast<int>(TBS_ST_EINVAL), var, static_cast<int>(def));
        return def;
    }
    if (n < 0) {
        imsg_print(IMSG_WARNING, "EV %s (%ld) < 0, using default (%d)\n", -1, var, n,
                   static_cast<int>(def));
        return def;
    }
    return n;
}

std::int64_t empty_time() {
    const std::int64_t t = now();
    return vcc_name_timeout > 0 && t > 0 ? t + vcc_name_timeout : 0;
}

// Makes the tables that do not exist; 1001 (and none left) when one
// cannot be made.
tbs_status_t create_tables(bool zero_stats) {
    if (zero_stats) vcc_name_stats = vcc_name_stats_t{};
    if (vcc_tables) return TBS_STATUS_OK;
    try {
        vcc_tables = std::make_unique<tables>();
        ++vcc_tables_gen;
    } catch (const std::bad_alloc&) {
        imsg_print(IMSG_TRACE, &_view_view_msg_table, VIEW_MSG_CACHE_TABLE, "flen");
        vcc_tables.reset();
        return TBS_ST_ERROR;
    }
    return TBS_STATUS_OK;
}

// Empties the cache whole and restarts its lifetime.
tbs_status_t flush(bool reset_stats) {
    if (vcc_name_enabled == 0) return TBS_STATUS_OK;
    if (reset_stats && tracing()) print_stats();
    vcc_tables.reset();
    const tbs_status_t st = create_tables(reset_stats);
    vcc_name_entry_count = 0;
    vcc_name_reinit_time = empty_time();
    ++vcc_name_stats.wh_invals;
    if (st != TBS_STATUS_OK) {
        vcc_name_enabled = 0;
        vcc_name_init_pending = 1;
    }
    return st;
}

void off() {
    if (vcc_name_enabled != 0 && tracing()) print_stats();
    vcc_tables.reset();
    vcc_name_enabled = 0;
    vcc_name_init_pending = 0;
    vcc_name_timeout = -1;
    vcc_name_reinit_time = 0;
    vcc_name_entry_count = 0;
}

const std::string* intern(const char* s) {
    const std::string_view v(s);
    if (auto it = vcc_tables->str.find(v); it != vcc_tables->str.end()) {
        ++vcc_name_stats.str_dup;
        return &*it;
    }
    ++vcc_name_stats.str_new;
    return &*vcc_tables->str.emplace(v).first;
}

// Steps 1 to 3 of a lookup: true when the cache is working for it.
bool ready() {
    if (vcc_name_init_pending != 0) {
        if (create_tables(true) != TBS_STATUS_OK) return false;
        vcc_name_init_pending = 0;
        vcc_name_enabled = 1;
        vcc_name_entry_count = 0;
        vcc_name_reinit_time = empty_time();
    }
    if (vcc_name_enabled == 0 || !vcc_tables) return false;
    if (vcc_name_reinit_time != 0 && now() >= vcc_name_reinit_time) {
        ++vcc_name_stats.tout_inits;
        if (flush(false) != TBS_STATUS_OK) return false;
    }
    if (vcc_name_entry_count >= vcc_name_entry_limit) {
        ++vcc_name_stats.sz_inits;
        if (flush(false) != TBS_STATUS_OK) return false;
    }
    return true;
}

key_t_ key_of(view_handle h, const view_fhandle_t* dir) {
    key_t_ k;
    std::memset(static_cast<void*>(&k), 0, sizeof k);
    k.view = h->vsh->uuid;
    k.bhandle = h->bhandle;
    k.dir = *dir;
    return k;
}

// Under the section: whether the cache works for a lookup, and then the
// key of the name (its last word the caller's) and the tables it is of.
bool begin_lookup(view_handle h, const view_fhandle_t* dir, const char* name, std::uint32_t form,
                  std::uint32_t option, key_t_* k, std::uint64_t* gen) {
    if (!ready()) return false;
    *gen = vcc_tables_gen;
    *k = key_of(h, dir);
    k->name = intern(name);
    k->form = form;
    k->option = option;
    return true;
}

// A hit's entry, or null (an invalidated entry is dropped on the way).
const entry_t* find(const key_t_& k) {
    auto it = vcc_tables->flen.find(k);
    if (it == vcc_tables->flen.end()) {
        ++vcc_name_stats.misses;
        return nullptr;
    }
    if (it->second.invalid != 0) {
        vcc_tables->flen.erase(it);
        --vcc_name_entry_count;
        ++vcc_name_stats.misses;
        return nullptr;
    }
    ++vcc_name_stats.hits;
    return &it->second;
}

void store(const key_t_& k, const entry_t& e) {
    auto [it, fresh] = vcc_tables->flen.emplace(k, e);
    if (fresh) {
        ++vcc_name_stats.flen_new;
        ++vcc_name_entry_count;
    } else {
        ++vcc_name_stats.flen_dup;
        if (it->second.invalid != e.invalid) {
            ++vcc_name_stats.data_mismatch;
            it->second = e;
        }
    }
    if (e.status != TBS_STATUS_OK) return;
    auto [f, fh_fresh] = vcc_tables->fh_to_oid.emplace(e.fh, two_oids{e.vstat.uuid, e.vstat.oid});
    (void)f;
    if (fh_fresh)
        ++vcc_name_stats.fhoid_new;
    else
        ++vcc_name_stats.fhoid_dup;
}

// A repository oid stands for the uuid of a found handle's repository.
static_assert(sizeof(tbs_oid_t) == sizeof(tbs_uuid_t));

bool same_oid(const tbs_oid_t& a, const tbs_oid_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// One scan marking what qualifies (see the two rules below).
template <class Mark>
void scan(view_handle h, const tbs_oid_t* qib, Mark mark) {
    const tbs_uuid_t view = h->vsh->uuid;
    for (auto& [k, e] : vcc_tables->flen) {
        if (std::memcmp(&k.view, &view, sizeof view) != 0) continue;
        const bool negative = e.status != TBS_STATUS_OK;
        if (!negative && (qib == nullptr || std::memcmp(&e.fh.uuid, qib, sizeof e.fh.uuid) != 0))
            continue;
        const auto d = vcc_tables->fh_to_oid.find(k.dir);
        const two_oids* dir = d != vcc_tables->fh_to_oid.end() ? &d->second : nullptr;
        if (mark(k, e, dir)) e.invalid = 1;
    }
}

}  // namespace

tbs_status_t view_clnt_cache_name_action(int action) {
    if (action < VCC_ACTION_NULL || action > VCC_ACTION_DUMP_STATS) return TBS_ST_EINVAL;
    if (tracing())
        imsg_print(IMSG_TRACE, "view client name cache: %s\n", -1, vcc_action_names[action]);
    section in;
    switch (action) {
    case VCC_ACTION_ON:
        if (const char* v = std::getenv("TOVIN_VCNC_NOCACHE"); v != nullptr) {
            if (tracing())
                imsg_print(IMSG_TRACE, "View client name caching disabled by env var (%s)\n", -1,
                           "TOVIN_VCNC_NOCACHE");
            return TBS_STATUS_OK;
        }
        if (vcc_name_enabled == 0) vcc_name_init_pending = 1;
        vcc_name_timeout = env_number("TOVIN_VCNC_TIMEOUT", VCC_NAME_DEFAULT_TIMEOUT);
        vcc_name_entry_limit = env_number("TOVIN_VCNC_ENTRY_LIMIT", VCC_NAME_DEFAULT_ENTRY_LIMIT);
        if (tracing() && exit_handler_set == 0) {
            exit_handler_set = 1;
            std::atexit(print_stats);
        }
        return TBS_STATUS_OK;
    case VCC_ACTION_OFF: off(); return TBS_STATUS_OK;
    case VCC_ACTION_INVALIDATE: {
        const tbs_status_t st = flush(true);
        vcc_name_stats = vcc_name_stats_t{};
        return st;
    }
    case VCC_ACTION_DUMP_STATS: print_stats(); return TBS_STATUS_OK;
    default: return TBS_STATUS_OK;
    }
}

tbs_status_t view_clnt_cache_all_action(int action) {
    section in;  // the stack and the action it performs move together
    switch (action) {
    case VCC_ACTION_ON:
    case VCC_ACTION_OFF:
        if (!vcc_stack.empty()) vcc_stack.back() = action;
        return view_clnt_cache_name_action(action);
    case VCC_ACTION_PUSH_ON:
    case VCC_ACTION_PUSH_OFF: {
        const int now_action = action == VCC_ACTION_PUSH_ON ? VCC_ACTION_ON : VCC_ACTION_OFF;
        // The state before the first push is "off".
        if (vcc_stack.empty()) vcc_stack.push_back(VCC_ACTION_OFF);
        vcc_stack.push_back(now_action);
        return view_clnt_cache_name_action(now_action);
    }
    case VCC_ACTION_POP:
        if (vcc_stack.empty()) return TBS_ST_ERROR;
        vcc_stack.pop_back();
        if (vcc_stack.empty()) return TBS_ST_ERROR;
        return view_clnt_cache_name_action(vcc_stack.back());
    default: return view_clnt_cache_name_action(action);
    }
}

tbs_status_t view_clnt_cache_name_lookup(view_handle h, const view_fhandle_t* dir, const char* name,
                                         std::int32_t kind, const char* pname, view_fhandle_t* fh,
                                         view_vstat_t* vstat, std::uint32_t* word,
                                         std::uint32_t* ulong, bool_t* flag, tbs_timeval_t* time) {
    const vcc_lookup_fn ask = server_lookup != nullptr ? server_lookup : view_lookup;
    if (h == nullptr || h->vsh == nullptr || dir == nullptr || name == nullptr)
        return ask(h, dir, name, kind, pname, fh, vstat, word, ulong, flag, time);
    key_t_ k;
    std::uint64_t gen = 0;
    bool working = false;
    {
        section in;
        working = begin_lookup(h, dir, name, 0, static_cast<std::uint32_t>(kind), &k, &gen);
        if (working) {
            k.last = pname != nullptr ? reinterpret_cast<std::uintptr_t>(intern(pname)) : 0;
            if (const entry_t* e = find(k); e != nullptr) {
                if (word != nullptr) *word = e->word;
                if (e->status == TBS_STATUS_OK) {
                    if (fh != nullptr) *fh = e->fh;
                    if (vstat != nullptr) *vstat = e->vstat;
                    if (ulong != nullptr) *ulong = e->ulong;
                    if (flag != nullptr) *flag = e->flag;
                    if (time != nullptr) *time = e->time;
                }
                return e->status;
            }
        }
    }
    // The server is asked outside the section, the cache working or not.
    if (!working) return ask(h, dir, name, kind, pname, fh, vstat, word, ulong, flag, time);
    entry_t e{};
    const tbs_status_t st =
        ask(h, dir, name, kind, pname, &e.fh, &e.vstat, &e.word, &e.ulong, &e.flag, &e.time);
    // What failed on the way to the server is no answer of its own.
    if (st == TBS_ST_TIMEOUT || st == TBS_ST_INCOMPATIBLE || st == TBS_ST_EINVAL) return st;
    e.status = st;
    if (st != TBS_STATUS_OK) {
        const std::uint32_t w = e.word;
        e = entry_t{};
        e.status = st;
        e.word = w;
    }
    {
        section in;
        // The tables may have gone, or been made anew, while the server
        // was asked; the key's strings then are no longer theirs.
        if (vcc_name_enabled != 0 && vcc_tables && vcc_tables_gen == gen) store(k, e);
    }
    if (word != nullptr) *word = e.word;
    if (st == TBS_STATUS_OK) {
        if (fh != nullptr) *fh = e.fh;
        if (vstat != nullptr) *vstat = e.vstat;
        if (ulong != nullptr) *ulong = e.ulong;
        if (flag != nullptr) *flag = e.flag;
        if (time != nullptr) *time = e.time;
    }
    return st;
}

tbs_status_t view_clnt_cache_name_lookup_ext(view_handle h, const view_fhandle_t* dir,
                                             const char* name, view_fhandle_t* fh,
                                             view_vstat_t* vstat, view_name_state_t* flags,
                                             std::uint32_t* extra, tbs_oid_t* oid,
                                             std::uint32_t name_size, char* name_buf) {
    const vcc_lookup_ext_fn ask =
        server_lookup_ext != nullptr ? server_lookup_ext : view_lookup_ext;
    if (h == nullptr || h->vsh == nullptr || dir == nullptr || name == nullptr)
        return ask(h, dir, name, fh, vstat, flags, extra, oid, name_size, name_buf, nullptr,
                   nullptr);
    key_t_ k;
    std::uint64_t gen = 0;
    bool working = false;
    {
        section in;
        working = begin_lookup(h, dir, name, 1, name_size, &k, &gen);
        if (working) {
            k.last = oid != nullptr ? 1 : 0;
            if (const entry_t* e = find(k); e != nullptr) {
                if (flags != nullptr) *flags = e->word;
                if (e->status == TBS_STATUS_OK) {
                    if (fh != nullptr) *fh = e->fh;
                    if (vstat != nullptr) *vstat = e->vstat;
                    if (extra != nullptr) *extra = e->extra;
                    if (oid != nullptr) *oid = e->oid;
                    // The stored name fits: the key holds the caller's length.
                    if ((e->word & VCC_NAME_TEXT_FLAG) != 0 && name_buf != nullptr &&
                        e->text != nullptr && e->text->size() < name_size)
                        std::memcpy(name_buf, e->text->c_str(), e->text->size() + 1);
                }
                return e->status;
            }
        }
    }
    if (!working)
        return ask(h, dir, name, fh, vstat, flags, extra, oid, name_size, name_buf, nullptr,
                   nullptr);
    entry_t e{};
    // The server's name lands aside first, within the caller's length.
    std::vector<char> text(name_size != 0 ? name_size : 1, '\0');
    const tbs_status_t st = ask(h, dir, name, &e.fh, &e.vstat, &e.word, &e.extra, &e.oid, name_size,
                                name_size != 0 ? text.data() : nullptr, nullptr, nullptr);
    if (st == TBS_ST_TIMEOUT || st == TBS_ST_INCOMPATIBLE || st == TBS_ST_EINVAL) return st;
    // A failure keeps its name state ("not selected", "no permission").
    if (st != TBS_STATUS_OK) {
        const std::uint32_t w = e.word;
        e = entry_t{};
        e.word = w;
    }
    e.status = st;
    {
        section in;
        if (vcc_name_enabled != 0 && vcc_tables && vcc_tables_gen == gen) {
            if (st == TBS_STATUS_OK && (e.word & VCC_NAME_TEXT_FLAG) != 0 && name_size != 0)
                e.text = intern(text.data());
            store(k, e);
        }
    }
    if (flags != nullptr) *flags = e.word;
    if (st == TBS_STATUS_OK) {
        if (fh != nullptr) *fh = e.fh;
        if (vstat != nullptr) *vstat = e.vstat;
        if (extra != nullptr) *extra = e.extra;
        if (oid != nullptr) *oid = e.oid;
        if (name_buf != nullptr && name_size != 0) std::memcpy(name_buf, text.data(), name_size);
    }
    return st;
}

tbs_status_t view_clnt_cache_name_inval_name(view_handle h, const tbs_oid_t* qib,
                                             const tbs_oid_t* dir, const char* name) {
    if (h == nullptr || h->vsh == nullptr || name == nullptr) return TBS_STATUS_OK;
    section in;
    if (vcc_name_enabled == 0 || !vcc_tables) return TBS_STATUS_OK;
    ++vcc_name_stats.nm_invals;
    // Every entry of the name is marked, whatever its lookup kind, form,
    // pathname or build session: one left would answer stale.
    scan(h, qib, [&](const key_t_& k, const entry_t&, const two_oids* d) {
        if (*k.name != name) return false;
        if (d == nullptr) return true;
        return dir != nullptr && (same_oid(d->version, *dir) || same_oid(d->element, *dir));
    });
    return TBS_STATUS_OK;
}

tbs_status_t view_clnt_cache_name_inval_obj(view_handle h, const tbs_oid_t* qib,
                                            const tbs_oid_t* obj) {
    if (h == nullptr || h->vsh == nullptr || obj == nullptr) return TBS_STATUS_OK;
    section in;
    if (vcc_name_enabled == 0 || !vcc_tables) return TBS_STATUS_OK;
    ++vcc_name_stats.ob_invals;
    scan(h, qib, [&](const key_t_&, const entry_t& e, const two_oids* d) {
        if (e.status == TBS_STATUS_OK &&
            (same_oid(e.vstat.oid, *obj) || same_oid(e.vstat.uuid, *obj)))
            return true;
        if (d == nullptr) return true;
        return same_oid(d->version, *obj) || same_oid(d->element, *obj);
    });
    return TBS_STATUS_OK;
}

tbs_status_t view_clnt_cache_name_inval_view(view_handle h) {
    (void)h;
    section in;
    if (vcc_name_enabled == 0 || !vcc_tables) return TBS_STATUS_OK;
    ++vcc_name_stats.vw_invals;
    return flush(false);
}

tbs_status_t view_clnt_cache_name_inval_qib(view_handle h) {
    (void)h;
    section in;
    if (vcc_name_enabled == 0 || !vcc_tables) return TBS_STATUS_OK;
    ++vcc_name_stats.vb_invals;
    return flush(false);
}

tbs_status_t view_clnt_cache_all_inval(view_handle h, int kind, const tbs_oid_t* qib,
                                       const tbs_oid_t* obj, const char* name) {
    switch (kind) {
    case VCC_INVAL_VIEW: return view_clnt_cache_name_inval_view(h);
    case VCC_INVAL_QIB: return view_clnt_cache_name_inval_qib(h);
    case VCC_INVAL_OBJ: return view_clnt_cache_name_inval_obj(h, qib, obj);
    case VCC_INVAL_NAME: return view_clnt_cache_name_inval_name(h, qib, obj, name);
    default: {
        section in;
        return flush(false);
    }
    }
}

void view_clnt_cache_state(vcc_name_state_t* out) {
    section in;
    out->enabled = vcc_name_enabled;
    out->init_pending = vcc_name_init_pending;
    out->timeout = vcc_name_timeout;
    out->reinit_time = vcc_name_reinit_time;
    out->entry_limit = vcc_name_entry_limit;
    out->entry_count = vcc_name_entry_count;
    out->stack_depth = static_cast<int>(vcc_stack.size());
    out->stats = vcc_name_stats;
}

void view_clnt_cache_set_clock_for_test(std::int64_t (*clock)()) {
    test_clock = clock;
}

void view_clnt_cache_set_server_for_test(vcc_lookup_fn lookup, vcc_lookup_ext_fn lookup_ext) {
    server_lookup = lookup;
    server_lookup_ext = lookup_ext;
}

void view_clnt_cache_reset_for_test() {
    section in;
    off();
    vcc_stack.clear();
    vcc_name_stats = vcc_name_stats_t{};
}

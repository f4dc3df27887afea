// Damaged files.  A small database (records whose every field is a key, a
// sorted set, and a commit that died past its commit point and waits for
// its replay) is damaged at random, one file at a time: cut at a random
// length, a few bytes flipped, or a page zeroed.  A child process then
// opens it, walks it through each key and the set, checks it and writes a
// transaction into it.  Every round must end intact, refused with a status
// (a damaged overflow file that the journal cannot stand in for among
// them), detected by dt_checkdb, or recovered to one of the two committed
// states; never with a crash, a hang, a sanitizer report, or values that no
// committed state holds while dt_checkdb finds nothing.
//
// A round is fixed by its seed, so a failure can be replayed:
// DAMAGE_SEED=n runs round n alone; DAMAGE_ROUNDS=n runs n rounds from seed
// DAMAGE_FIRST (1) on, a soak run by hand.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dbd_builder.h"
#include "engine/engine.h"
#include "engine/key.h"
#include "engine/lock.h"
#include "engine/record.h"
#include "engine/record_check.h"
#include "engine/set.h"
#include "engine/trans.h"
#include "engine_testing.h"
#include "tx_fixture.h"

namespace {

using namespace txtest;

// ---- The database ------------------------------------------------------------------------

// Every byte of an item that a walk returns is also held by a key entry, so
// no change of a record's value can escape dt_checkdb.
struct dmg_schema {
    dbd::builder b{512};
    int data, keys, sys, item, id, name, val, byval;
    dmg_schema() {
        data = b.file("dm.d01", 'd');
        keys = b.file("dm.k01", 'k');
        sys = b.system_record(data);
        item = b.record("item", data);
        id = b.field(item, "id", 'i', 0, {.key = 'u', .keyfile = keys});
        name = b.field(item, "name", 'c', 12, {.key = 'd', .keyfile = keys, .dims = {12, 0, 0}});
        val = b.field(item, "val", 'i', 0, {.key = 'u', .keyfile = keys});
        byval = b.set("byval", 'a', sys);
        b.member(byval, item, {val});
    }
};

struct item_v {
    std::string name;
    std::int32_t val = 0;
    bool operator==(const item_v&) const = default;
};
using state = std::map<std::int32_t, item_v>;  // by id

// How a database is opened: shared through the lock manager with the
// journal, or by one user without it (the activity file alone carries a
// commit).
struct config {
    const char* name;
    const char* mode;
    int options;
};
constexpr config kShared{"shared", "s", DBO_JOURNAL};
constexpr config kOneUser{"one-user", "o", 0};

// One task on the database "dm" in a directory.
class dmg_db {
public:
    dmg_schema s;
    TASK task{};
    std::string dir;
    config cfg;

    dmg_db(std::string d, config c, const std::string& user) : dir(std::move(d)), cfg(c) {
        dt_opentask(&task);
        dt_dbwdir(dir.c_str(), &task);
        dt_dblog("logs/", &task);
        dt_dbuserid(user.c_str(), &task);
        dt_lockmgr((dir + "/quorl").c_str(), 0, 0, &task);
        dt_off_opt(DBO_JOURNAL | DBO_SYNC, &task);
        dt_on_opt(cfg.options, &task);
    }
    ~dmg_db() {
        dt_close(&task);
        dt_closetask(&task);
    }
    dmg_db(const dmg_db&) = delete;
    dmg_db& operator=(const dmg_db&) = delete;

    bool shared() const { return cfg.mode[0] == 's'; }
    int open() { return dt_open("dm", cfg.mode, &task); }
    int close() { return dt_close(&task); }

    int lock(char kind) {
        if (!shared()) return 0;
        LOCK_REQUEST req[3] = {{s.b.record_number(s.item), kind},
                               {s.b.record_number(s.sys), kind},
                               {s.b.set_number(s.byval), kind}};
        return dt_lock(3, req, &task, 0);
    }

    std::vector<unsigned char> pack(std::int32_t id, const item_v& v) const {
        std::vector<unsigned char> b(static_cast<std::size_t>(s.b.layout(s.item).data_size), 0);
        std::memcpy(b.data() + s.b.field_offset(s.id), &id, 4);
        std::strncpy(reinterpret_cast<char*>(b.data() + s.b.field_offset(s.name)), v.name.c_str(),
                     11);
        std::memcpy(b.data() + s.b.field_offset(s.val), &v.val, 4);
        return b;
    }
    int read_current(std::int32_t& id, item_v& v) {
        std::vector<unsigned char> b(static_cast<std::size_t>(s.b.layout(s.item).data_size), 0);
        if (int st = dt_recread(b.data(), &task, 0); st != 0) return st;
        std::memcpy(&id, b.data() + s.b.field_offset(s.id), 4);
        char nm[13] = {};
        std::memcpy(nm, b.data() + s.b.field_offset(s.name), 12);
        v.name = nm;
        std::memcpy(&v.val, b.data() + s.b.field_offset(s.val), 4);
        return 0;
    }

    // The set's owner is the system record: made current once per call.
    int own_set() {
        if (int st = dt_recfrst(s.b.record_number(s.sys), &task, 0); st != 0) return st;
        return dt_setor(s.b.set_number(s.byval), &task, 0);
    }
    int insert(std::int32_t id, const item_v& v) {
        if (int st = own_set(); st != 0) return st;
        auto b = pack(id, v);
        if (int st = dt_fillnew(s.b.record_number(s.item), b.data(), &task, 0); st != 0) return st;
        return dt_connect(s.b.set_number(s.byval), &task, 0);
    }
    int rename(std::int32_t id, const std::string& name) {
        if (int st = dt_keyfind(s.b.field_number(s.id), &id, &task, 0); st != 0) return st;
        char nm[12] = {};
        std::strncpy(nm, name.c_str(), 11);
        return dt_crwrite(s.b.field_number(s.name), nm, &task, 0);
    }
    int remove(std::int32_t id) {
        if (int st = dt_keyfind(s.b.field_number(s.id), &id, &task, 0); st != 0) return st;
        return dt_disdel(&task, 0);
    }
};

// What one walk saw: the items in the order it met them.
struct walk {
    int status = 0;  // the first failing call's status; 0 when the walk ended normally
    std::vector<std::pair<std::int32_t, item_v>> items;
};

// At most this many steps: a walk that goes on is no longer a list of the
// items (a damaged chain that loops).
constexpr std::size_t kMaxSteps = 400;

// A walk that starts with first() and goes on with next() until either
// answers `end`; every item it stands on is read.
template <class First, class Next>
walk walk_items(dmg_db& db, First first, Next next, int end) {
    walk w;
    int st = first();
    for (; st == 0 && w.items.size() < kMaxSteps; st = next()) {
        std::int32_t id = 0;
        item_v v;
        if ((st = db.read_current(id, v)) != 0) break;
        w.items.emplace_back(id, v);
    }
    if (st != end && st != 0) w.status = st;
    return w;
}

walk key_walk(dmg_db& db, int field) {
    const long f = db.s.b.field_number(field);
    return walk_items(
        db, [&] { return dt_keyfrst(f, &db.task, 0); }, [&] { return dt_keynext(f, &db.task, 0); },
        DBS_NOTFOUND);
}

walk set_walk(dmg_db& db) {
    const int set = db.s.b.set_number(db.s.byval);
    return walk_items(
        db,
        [&] {
            int st = db.own_set();
            return st != 0 ? st : dt_findfm(set, &db.task, 0);
        },
        [&] { return dt_findnm(set, &db.task, 0); }, DBS_EOS);
}

// Whether the walks show exactly the state s.
bool walks_show(const std::vector<walk>& ws, const state& s) {
    std::vector<std::pair<std::int32_t, item_v>> by_id(s.begin(), s.end()), by_val = by_id;
    std::sort(by_val.begin(), by_val.end(),
              [](auto& a, auto& b) { return a.second.val < b.second.val; });
    if (ws[0].items != by_id || ws[2].items != by_val || ws[3].items != by_val) return false;
    // Equal names come in address order, which the model does not know.
    const auto& named = ws[1].items;
    if (!std::is_sorted(named.begin(), named.end(),
                        [](auto& a, auto& b) { return a.second.name < b.second.name; }))
        return false;
    auto sorted = named;
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
    return sorted == by_id;
}

// One change of the database, applied to the engine or to the model.
struct change {
    enum kind { ins, ren, del } k;
    std::int32_t id;
    item_v v;  // the new item (ins) or the new name (ren)
};

int run_changes(dmg_db& db, const std::vector<change>& cs) {
    for (const change& c : cs) {
        int st = c.k == change::ins   ? db.insert(c.id, c.v)
                 : c.k == change::ren ? db.rename(c.id, c.v.name)
                                      : db.remove(c.id);
        if (st != 0) return st;
    }
    return 0;
}

state with_changes(state m, const std::vector<change>& cs) {
    for (const change& c : cs) {
        if (c.k == change::ins) m[c.id] = c.v;
        if (c.k == change::ren) m[c.id].name = c.v.name;
        if (c.k == change::del) m.erase(c.id);
    }
    return m;
}

constexpr int kItems = 60;

// The commit that dies past its commit point: two inserts (one at each end
// of the sorted set), two renames and a removal.
const std::vector<change> kDead = {{change::ins, 501, {"dead1", 123457}},
                                   {change::ins, 502, {"dead2", -7}},
                                   {change::ren, 5, {"moved5", 0}},
                                   {change::ren, 17, {"moved17", 0}},
                                   {change::del, 33, {}}};
// The transaction every round writes: items the dead commit leaves alone.
const std::vector<change> kWrite = {
    {change::ins, 900, {"new", 999999}}, {change::ren, 2, {"renamed", 0}}, {change::del, 3, {}}};

// The two databases every round starts from, made once: each with the
// loaded items and a dead commit whose overflow file the next open replays.
struct templates {
    scratch_dir root;
    state before, after;  // the committed states without and with the dead commit
    std::string dir(const config& c) const { return root.file(c.name); }
};

void build_template(templates& t, const config& c) {
    std::string dir = t.dir(c);
    fs::create_directories(dir + "/logs");
    dmg_schema s;
    ASSERT_EQ(s.b.write(dir + "/dm.dbd"), 0);
    {
        dmg_db db(dir, kOneUser, "maker");
        ASSERT_EQ(dt_open("dm", "c", &db.task), 0);
        ASSERT_EQ(dt_initialize(&db.task, 0), 0);
        ASSERT_EQ(db.close(), 0);
    }
    std::mt19937 rng(4242);
    std::vector<std::int32_t> vals;
    while (vals.size() < kItems) {
        auto v = static_cast<std::int32_t>(rng() % 100000);
        if (std::find(vals.begin(), vals.end(), v) == vals.end()) vals.push_back(v);
    }
    state m;
    {
        dmg_db db(dir, c, "maker");
        ASSERT_EQ(db.open(), 0);
        for (int i = 0; i < kItems; i += 10) {
            std::vector<change> load;
            for (int j = i; j < i + 10; ++j)
                load.push_back({change::ins,
                                j + 1,
                                {"n" + std::to_string(j % 23), vals[static_cast<std::size_t>(j)]}});
            ASSERT_EQ(dt_trbegin("load", &db.task), 0);
            ASSERT_EQ(db.lock('w'), 0);
            ASSERT_EQ(run_changes(db, load), 0);
            ASSERT_EQ(dt_trend(&db.task), 0);
            m = with_changes(m, load);
        }
        ASSERT_EQ(db.close(), 0);
    }
    t.before = m;
    t.after = with_changes(m, kDead);
    // Killed after its COMMIT is durable, before its pages reach the files.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = ::open((dir + "/dead.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        dmg_db db(dir, c, "child");
        if (db.open() != 0) ::_exit(10);
        trend_test_hook = [](int step) {
            if (step == 13) ::raise(SIGKILL);
        };
        if (dt_trbegin("dead", &db.task) != 0 || db.lock('w') != 0) ::_exit(11);
        if (run_changes(db, kDead) != 0) ::_exit(12);
        dt_trend(&db.task);
        ::_exit(13);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto err = read_file(dir + "/dead.err");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << status << " " << std::string(err.begin(), err.end());
    ::unlink((dir + "/dead.err").c_str());
}

// ---- One round ---------------------------------------------------------------------------

enum outcome : int {
    OUT_INTACT = 1,      // the walks show a committed state; dt_checkdb finds nothing
    OUT_REFUSED_OPEN,    // the open failed with a status
    OUT_REFUSED_WALK,    // a lock or walk call failed with a status
    OUT_DETECTED,        // dt_checkdb reported damage
    OUT_REPLAY_REFUSED,  // the replay was refused: the process ended with the recovery message
    OUT_WRONG,           // values of no committed state, and dt_checkdb found nothing
    OUT_WRITE_WRONG,     // the transaction committed but the database does not show it
};
const char* outcome_name(int o) {
    static const char* names[] = {
        "?",        "intact",         "refused at open", "refused in a walk",
        "detected", "replay refused", "WRONG VALUES",    "WRONG AFTER WRITE"};
    return o >= 0 && o <= OUT_WRITE_WRONG ? names[o] : "?";
}

struct round_report {
    int outcome = 0;
    int status = 0;
    int written = 0;  // the write transaction: 1 committed, -1 refused with a status
    char why[160] = {};
};

std::vector<walk> all_walks(dmg_db& db) {
    return {key_walk(db, db.s.id), key_walk(db, db.s.name), key_walk(db, db.s.val), set_walk(db)};
}

int walk_status(const std::vector<walk>& ws) {
    for (const walk& w : ws)
        if (w.status != 0) return w.status;
    return 0;
}

const state* shown_state(const std::vector<walk>& ws, const templates& t) {
    if (walks_show(ws, t.before)) return &t.before;
    if (walks_show(ws, t.after)) return &t.after;
    return nullptr;
}

// Opened, walked, checked and written in this (child) process.
round_report run_round(const config& c, const std::string& dir, const templates& t) {
    round_report r;
    dmg_db db(dir, c, "round");
    auto say = [&](const std::string& s) { std::snprintf(r.why, sizeof r.why, "%s", s.c_str()); };
    if (int st = db.open(); st != 0) {
        r.outcome = OUT_REFUSED_OPEN;
        r.status = st;
        return r;
    }
    const state* shown = nullptr;
    int st = db.lock('r');
    std::vector<walk> ws;
    if (st == 0) {
        ws = all_walks(db);
        st = walk_status(ws);
    }
    if (st != 0) {
        r.outcome = OUT_REFUSED_WALK;
        r.status = st;
    } else {
        std::string why;
        int check = dt_checkdb(&db.task, 0, &why);
        shown = shown_state(ws, t);
        if (check != 0) {
            r.outcome = OUT_DETECTED;
            r.status = check;
            say(why);
        } else if (shown) {
            r.outcome = OUT_INTACT;
            say(shown == &t.before ? "before the dead commit" : "after the dead commit");
        } else {
            r.outcome = OUT_WRONG;
            std::ostringstream os;
            for (const walk& w : ws) os << w.items.size() << " ";
            say("items seen by the id, name, val walks and the set: " + os.str());
        }
    }
    if (db.shared()) dt_freeall(&db.task);
    // Written, whatever the state: a damaged database must refuse, not fail.
    st = dt_trbegin("write", &db.task);
    if (st == 0) st = db.lock('w');
    if (st == 0) st = run_changes(db, kWrite);
    if (st == 0) {
        st = dt_trend(&db.task);
    } else if (st != DBE_TRACTIVE) {
        dt_trabort(&db.task);
    }
    r.written = st == 0 ? 1 : -1;
    if (st == 0 && r.outcome == OUT_INTACT) {
        state want = with_changes(*shown, kWrite);
        std::string why;
        st = db.lock('r');
        if (st == 0) ws = all_walks(db);
        if (st != 0 || walk_status(ws) != 0 || dt_checkdb(&db.task, 0, &why) != 0 ||
            !walks_show(ws, want)) {
            r.outcome = OUT_WRITE_WRONG;
            say("after the write: " + why);
        }
    }
    db.close();
    return r;
}

// ---- Damage ---------------------------------------------------------------------------------

struct damage {
    std::string file;  // relative to the database directory
    std::string what;
};

// The files a configuration's database keeps, with the unit a zeroed page
// covers in each.
struct target {
    const char* file;
    long long page;
};
std::vector<target> targets(const config& c) {
    std::vector<target> t = {
        {"dm.d01", 512}, {"dm.k01", 512}, {"tarvo.taf", 4096}, {"logs/child.log", 1024}};
    if (c.mode[0] == 's') {
        t.push_back({"tarvo.tjf", 4096});
        t.push_back({"tarvo.tcf", 4096});
        t.push_back({"quorl", 4096});
    }
    return t;
}

// Damages one file of the database in dir as the seed says.
damage damage_one(std::mt19937& rng, const config& c, const std::string& dir) {
    auto ts = targets(c);
    const target& t = ts[rng() % ts.size()];
    std::string path = dir + "/" + t.file;
    auto bytes = read_file(path);
    long long size = static_cast<long long>(bytes.size());
    damage d{t.file, ""};
    if (size == 0) {
        d.what = "empty, left alone";
        return d;
    }
    switch (rng() % 3) {
    case 0: {
        long long at = static_cast<long long>(rng() % static_cast<unsigned long long>(size));
        EXPECT_EQ(::truncate(path.c_str(), at), 0);
        d.what = "cut at " + std::to_string(at) + " of " + std::to_string(size);
        break;
    }
    case 1: {
        int n = 1 + static_cast<int>(rng() % 3);
        d.what = "flipped";
        for (int i = 0; i < n; ++i) {
            auto at = static_cast<std::size_t>(rng() % static_cast<unsigned long long>(size));
            // Mostly one bit: a pointer or count one bit away is the damage
            // that still looks plausible.
            auto mask = static_cast<unsigned char>(rng() % 2 ? 1u << (rng() % 8) : 1 + rng() % 255);
            bytes[at] = static_cast<unsigned char>(bytes[at] ^ mask);
            d.what += " " + std::to_string(at) + "^" + std::to_string(mask);
        }
        write_file(path, bytes);
        break;
    }
    default: {
        long long pages = (size + t.page - 1) / t.page;
        long long p = static_cast<long long>(rng() % static_cast<unsigned long long>(pages));
        long long from = p * t.page, to = std::min(size, from + t.page);
        std::fill(bytes.begin() + from, bytes.begin() + to, 0);
        write_file(path, bytes);
        d.what = "page " + std::to_string(p) + " zeroed";
        break;
    }
    }
    return d;
}

// ---- The judge ------------------------------------------------------------------------------

struct verdict {
    bool ok = false;
    round_report r;
    std::string text;  // what happened, for the failure message
};

constexpr int kRoundSeconds = 60;

bool read_within(int fd, void* buf, std::size_t n, std::chrono::steady_clock::time_point until) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// A copy of a template's database in dir.  The activity file names the
// dead commit's overflow file by its full path: the copy's entry names the
// copy's own.
void copy_template(const templates& t, const config& c, const std::string& dir) {
    fs::copy(t.dir(c), dir, fs::copy_options::recursive);
    const std::string from = t.dir(c), taf = dir + "/tarvo.taf";
    auto b = read_file(taf);
    for (int i = 0; i < TAF_ENTRIES; ++i) {
        const std::size_t at = TAF_HEAD + static_cast<std::size_t>(i) * TAF_ENTRY_SIZE;
        std::string name(reinterpret_cast<const char*>(b.data() + at + 2));
        if (name.rfind(from, 0) != 0) continue;
        name = dir + name.substr(from.size());
        std::fill(b.begin() + static_cast<long>(at) + 2,
                  b.begin() + static_cast<long>(at) + TAF_ENTRY_SIZE, 0);
        std::memcpy(b.data() + at + 2, name.c_str(), name.size());
        std::uint16_t sum = 0xBEEF;
        for (unsigned char ch : name) sum = static_cast<std::uint16_t>(sum + ch);
        std::memcpy(b.data() + at, &sum, 2);
    }
    write_file(taf, b);
}

verdict run_seed(const templates& t, std::uint32_t seed) {
    verdict v;
    std::mt19937 rng(seed);
    const config& c = rng() % 2 ? kShared : kOneUser;
    scratch_dir work;
    std::string dir = work.file("db");
    copy_template(t, c, dir);
    damage d = damage_one(rng, c, dir);
    std::string head =
        "seed " + std::to_string(seed) + " (" + c.name + "): " + d.file + " " + d.what + ": ";
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        v.text = head + "no pipe";
        return v;
    }
    std::string log = work.file("round.log");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        round_report r = run_round(c, dir, t);
        if (::write(pipefd[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(3);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kRoundSeconds);
    bool reported = read_within(pipefd[0], &v.r, sizeof v.r, until);
    ::close(pipefd[0]);
    bool late = false;
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            late = true;
            break;
        }
        ::usleep(2000);
    }
    auto lb = read_file(log);
    std::string out(lb.begin(), lb.end());
    bool sanitizer = out.find("Sanitizer") != std::string::npos ||
                     out.find("runtime error") != std::string::npos;
    bool replay_refused = out.find("auto-recovery of '") != std::string::npos &&
                          out.find("failed, exiting") != std::string::npos;
    if (late) {
        v.text = head + "hung (killed after " + std::to_string(kRoundSeconds) + " s)";
    } else if (sanitizer) {
        v.text = head + "sanitizer report";
    } else if (!reported && WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && replay_refused) {
        v.ok = true;
        v.r.outcome = OUT_REPLAY_REFUSED;
        v.text = head + outcome_name(OUT_REPLAY_REFUSED);
        return v;
    } else if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        v.text = head + "process ended with status " + std::to_string(status) +
                 (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : "");
    } else {
        v.ok = v.r.outcome != OUT_WRONG && v.r.outcome != OUT_WRITE_WRONG;
        v.text = head + outcome_name(v.r.outcome) + " " + std::to_string(v.r.status) + " " +
                 v.r.why + (v.r.written > 0 ? ", written" : ", write refused");
        if (v.ok) return v;
    }
    v.text += "\n--- its output ---\n" + out.substr(0, 6000);
    return v;
}

std::uint32_t env_number(const char* name, std::uint32_t def) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : def;
}

class Damage : public ::testing::Test {
protected:
    static templates* t_;
    static void SetUpTestSuite() {
        t_ = new templates;
        build_template(*t_, kShared);
        build_template(*t_, kOneUser);
    }
    static void TearDownTestSuite() {
        delete t_;
        t_ = nullptr;
    }
};
templates* Damage::t_ = nullptr;

}  // namespace

TEST_F(Damage, TemplatesHoldADeadCommitAndSurviveAnUndamagedRound) {
    for (const config* c : {&kShared, &kOneUser}) {
        SCOPED_TRACE(c->name);
        scratch_dir work;
        std::string dir = work.file("db");
        copy_template(*t_, *c, dir);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        round_report r = run_round(*c, dir, *t_);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.outcome, OUT_INTACT)
            << outcome_name(r.outcome) << " " << r.status << " " << r.why;
        EXPECT_STREQ(r.why, "after the dead commit");
        EXPECT_EQ(r.written, 1);
    }
}

TEST_F(Damage, RandomRoundsEndSoundOrRefused) {
    const std::uint32_t only = env_number("DAMAGE_SEED", 0);
    const std::uint32_t rounds = env_number("DAMAGE_ROUNDS", 600);
    const std::uint32_t first = env_number("DAMAGE_FIRST", 1);
    std::map<int, int> seen;
    for (std::uint32_t i = 0; i < (only ? 1 : rounds); ++i) {
        std::uint32_t seed = only ? only : first + i;
        verdict v = run_seed(*t_, seed);
        EXPECT_TRUE(v.ok) << v.text;
        ++seen[v.ok ? v.r.outcome : 0];
        if (only) std::printf("%s\n", v.text.c_str());
    }
    for (auto& [o, n] : seen) std::printf("%6d  %s\n", n, o ? outcome_name(o) : "FAILED");
}

// The rounds that found the faults this test was written for, kept by their
// seeds; each must end sound, some in a given way.
TEST_F(Damage, SeedsOfTheFaultsItFound) {
    struct {
        std::uint32_t seed;
        const char* fault;
        int outcome;  // 0: any sound end
        int written;  // 0: either
    } rows[] = {
        {388292, "a bitmap offset of a user slot (quorl): the open wrote through it", OUT_INTACT,
         1},
        {1960, "queue entries of the lock segment zeroed into a loop: the open walked it",
         OUT_INTACT, 1},
        {15065, "the segment mutex (quorl): every open waited two minutes, then failed", OUT_INTACT,
         1},
        // The dead commit's replay writes the damaged node's page anew.
        {2666, "a key child number (dm.k01): node x page size overflowed", 0, 0},
        {4063, "a key child number (dm.k01): node x page size overflowed", 0, 0},
        {155, "a key child number (dm.k01): node x page size overflowed", OUT_REFUSED_WALK, 0},
        {49420, "set links (dm.d01): a sorted insertion followed a loop", 0, -1},
        {89, "the journal cut to a part of a block: the commit ended the process", OUT_INTACT, 1},
        // The journal's entries stand in for the damaged copy.
        {154, "a page copy of the dead commit (journalled): replayed as sound", OUT_INTACT, 1},
        // Without the journal the open answers a status; the process lives.
        {1621, "a page copy of the dead commit (one user): replayed as sound", OUT_REFUSED_OPEN,
         0},
        // Refused before anything of the slots changes, naming the file.
        {1190, "a member's own address (dm.d01): a disconnection changed it and ended the process",
         OUT_REFUSED_WALK, -1},
        {1288, "a member's own address (dm.d01): a disconnection changed it and ended the process",
         OUT_REFUSED_WALK, -1},
    };
    // The seeds aim their damage at bytes of the ordinary layout; on the
    // 32-bit build's files the same bytes hold other things, so there each
    // round must only end sound.
    const bool same_layout = stored::A == 8;
    for (const auto& r : rows) {
        verdict v = run_seed(*t_, r.seed);
        EXPECT_TRUE(v.ok) << r.fault << "\n" << v.text;
        if (!same_layout) continue;
        if (r.outcome) {
            EXPECT_EQ(v.r.outcome, r.outcome) << r.fault << "\n" << v.text;
        }
        if (r.written) {
            EXPECT_EQ(v.r.written, r.written) << r.fault << "\n" << v.text;
        }
    }
}

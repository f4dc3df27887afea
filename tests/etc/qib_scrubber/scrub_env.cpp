/*
 * Builds and drives the world in which the scrubber program is tested: a directory layout, a
 * running broker and a database loaded from the small-qib dump. The first call of the_layout
 * prepares the directories and starts the broker, and all later calls share that one result,
 * including its error. A test calls reload to get a fresh database, then changes it through
 * helpers that each open their own db_session, runs the scrubber as a child process, and counts or
 * lists what is left. Since reload creates the database, it has to come before any helper that
 * opens it.
 */
#include "scrub_env.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "db/db.h"
#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "qib/map.h"
#include "qib/qib_tools.h"

namespace scrub_test {

namespace {

int sh(const std::string& cmd) {
    const int st = std::system(cmd.c_str());
    // A command that did not exit normally gives -1, so a caller comparing with 0 takes it for a
    // failure too.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The example's oids: time_low 0x51ab0000 + n, then 0.1000.80, node n.
tbs_uuid_t oid_n(std::uint32_t n) {
    tbs_uuid_t u{};
    tbs_uuid_set_time_low(&u, 0x51ab0000u + n);
    tbs_uuid_set_time_hi_and_version(&u, 0x1000);
    u.clock_seq_hi_and_reserved = 0x80;
    // Only the low byte fits here: n = 0x102 gives node byte 2, the same as n = 2, and the two
    // oids differ only through time_low (0x51ab0102 against 0x51ab0002).
    u.node[5] = static_cast<std::uint8_t>(n);
    return u;
}

using server_test::uuid_text;

broker_env::broker& the_broker() {
    // Built on first use and kept until the process ends, so make_layout and set_registered_host
    // start and stop the same broker.
    static broker_env::broker b;
    return b;
}

// The broker's servers: the storage-pool server of the qib.
std::string servers_of(const layout& l) {
    // The layout comes in as a parameter because make_layout calls this while the static in
    // the_layout is still being initialised; calling the_layout from here would enter that
    // initialisation again.
    const std::string server = l.bin + "/qib_server " + l.stg;
    return "390514 3 udp " + server + "\n390514 3 tcp " + server + "\n";
}

// The host is separate from the layout so that set_registered_host can rewrite the entry with
// another host and leave its other fields as they were.
std::string object_entry(const layout& l, const std::string& host) {
    return "-qib_replica=" + uuid_text(l.replica) + ";-qib_family=" + uuid_text(l.qib_oid) +
           ";-hostname=" + host + ";-local_path=" + l.stg + ";-global_path=" + l.stg + ";\n";
}

// The repository server's tests' layout, with the qib in the registry of a
// broker that starts the storage-pool server the privilege test asks.
layout make_layout() {
    layout l = server_test::the_layout();
    if (!l.error.empty()) return l;
    const std::string r = uuid_text(l.replica);
    const std::string objects = object_entry(l, "localhost");
    const std::string tags = "-tag=small;-qib_replica=" + r +
                             ";-hostname=localhost;-global_path=" + l.stg + ";-region=r1;\n";
    // The registry files have to be written before the start, since the broker reads them only
    // then. A failure is kept in l.error, which reload reports to each test that calls it.
    if (!broker_env::seed("scrub", "registry/qib_object", objects) ||
        !broker_env::seed("scrub", "registry/qib_tag", tags) ||
        !the_broker().start("scrub", servers_of(l)))
        l.error = "the broker could not be started";
    return l;
}

// The example's database, opened for one transaction through the lock
// manager as an administrator's tool opens it: a scrubber running meanwhile
// learns of what it changed only so (an open without transactions writes
// behind the back of the lock manager, and the scrubber's cached pages
// would go on answering as before).
struct db_session {
    db_handle* h = nullptr;
    int result = DB_OK;
    explicit db_session(int kind = DB_TRANS_UPDATE) {
        const std::string dir = the_layout().stg + "/db";
        result = db_open_db_skip_host_check("scrub_test", dir.c_str(), DB_INTENT_UPDATE, 9, &h);
        // The transaction is started only on an opened database, so result holds the first
        // failure. Callers must check it before they use h.
        if (result == DB_OK) result = db_start_trans(h, kind, DB_AREA_OBJECTS);
    }
    // Changes are kept only through this call; a helper that fails midway calls db_abort_trans
    // instead.
    bool end() {
        const int r = db_end_trans(h);
        return r == DB_OK;
    }
    // Closes the handle on every way out of a helper, also when the open worked but the
    // transaction could not start.
    ~db_session() {
        if (h != nullptr) db_close_db(h);
    }
};

tbs_dbid_t dbid_of(db_handle* h, std::uint32_t n) {
    const tbs_oid_t oid = oid_n(n);
    // Stays 0 if the lookup fills in nothing; add_events treats an object id of 0 as a failure.
    tbs_dbid_t dbid = 0;
    db_obj_oid_to_dbid(h, &oid, &dbid);
    return dbid;
}

}  // namespace

const layout& the_layout() {
    static const layout l = make_layout();
    return l;
}

bool set_registered_host(const std::string& host) {
    // The broker reads its registry when it starts.
    const layout& l = the_layout();
    // The new host stays registered until the next call. reload does not put it back, so a test
    // that changes it must restore localhost for the tests that follow.
    the_broker().stop();
    return broker_env::seed("scrub", "registry/qib_object", object_entry(l, host)) &&
           the_broker().start("scrub", servers_of(l));
}

bool reload(std::string* why) {
    const layout& l = the_layout();
    if (!l.error.empty()) {
        *why = l.error;
        return false;
    }
    // The steps are chained with &&, so the first failure stops the rest. Removing the parameter
    // files and the log keeps one test's settings and messages out of the next. dbingest runs from
    // inside the copied dump directory and gets the database directory as its argument.
    if (sh("rm -rf \"" + l.stg + "/db\" \"" + l.root + "/dump\" \"" + l.stg +
           "/qib_scrubber_params\" \"" + default_params() + "\" \"" + log_path() +
           "\" && mkdir -m 0755 \"" + l.stg + "/db\" \"" + l.root + "/dump\" && cp \"" VELKA_SOURCE_DIR
           "\"/examples/small-qib/dump/* \"" + l.root + "/dump/\" && cd \"" + l.root +
           "/dump\" && \"" + l.bin + "/dbingest\" \"" + l.stg + "/db\" >\"" + l.root +
           "/dbingest.out\" 2>&1") != 0) {
        *why = "dbingest failed: " + read_file(l.root + "/dbingest.out");
        return false;
    }
    if (map_make_qib_oid_file(l.stg.c_str(), &l.qib_oid) != 0 ||
        map_make_replica_uuid_file(l.stg.c_str(), &l.replica) != 0) {
        // Written once; a second write finds them there.
        struct stat st {};
        if (::stat((l.stg + "/.identity").c_str(), &st) != 0) {
            *why = "the identity files could not be written";
            return false;
        }
    }
    return true;
}

// Returns the new event ids in the order of the input. All events go into one transaction, so a
// failure at any of them leaves none behind and returns an empty list with why set.
std::vector<tbs_dbid_t> add_events(const std::vector<new_event>& events, std::string* why) {
    db_session s;
    if (s.result != DB_OK) {
        *why = "the database could not be opened: " + std::to_string(s.result);
        return {};
    }
    std::vector<tbs_dbid_t> out;
    const std::int32_t now = static_cast<std::int32_t>(std::time(nullptr));
    for (const new_event& e : events) {
        const tbs_dbid_t obj = dbid_of(s.h, e.obj_oid_n);
        qib_event_info_t ev{};
        ev.kind = e.kind;
        // Each event is one minute younger than its age in days: age 3 gives now - 259200 + 60, or
        // now - 259140. A test of an age limit must allow for that minute.
        ev.time = {now - e.age_days * 86400 + 60, 0};
        // With age 0 the formula above would give a time one minute in the future, so a minute in
        // the past is used instead.
        if (e.age_days == 0) ev.time.tv_sec = now - 60;
        ev.user = const_cast<char*>("ann");
        ev.group = const_cast<char*>("dev");
        ev.fullname = const_cast<char*>("Ann Example");
        ev.host = const_cast<char*>("build-host");
        ev.comment = const_cast<char*>("");
        ev.op = qib_utl_str_to_op(e.op);
        // A negative number stores the fixed id 999999 without any lookup, 0 stores 0, and a
        // positive one, say 5, stores the database id of example object 5.
        ev.rel_obj = e.rel_oid_n < 0 ? 999999 : (e.rel_oid_n == 0 ? 0 : dbid_of(s.h, e.rel_oid_n));
        tbs_dbid_t dbid = 0;
        const int r = db_event_create(s.h, obj, 0, &ev, &dbid);
        if (obj == 0 || ev.op == 0 || r != DB_OK) {
            *why = std::string("the event could not be made: ") + e.op;
            db_abort_trans(s.h);
            return {};
        }
        out.push_back(dbid);
    }
    if (!s.end()) {
        *why = "the transaction did not end";
        return {};
    }
    return out;
}

// After a read error the ids gathered so far are returned, so a caller has to look at why and not
// only at the list.
std::vector<tbs_dbid_t> events_of(std::uint32_t obj_oid_n, std::string* why) {
    db_session s(DB_TRANS_READ);
    if (s.result != DB_OK) {
        *why = "the database could not be opened";
        return {};
    }
    const tbs_dbid_t obj = dbid_of(s.h, obj_oid_n);
    std::vector<tbs_dbid_t> out;
    std::uint32_t token = 0;
    tbs_dbid_t batch[64];
    for (;;) {
        int n = 0;
        if (db_obj_next_events(s.h, obj, 1, &token, 64, batch, &n) != DB_OK) {
            *why = "the events could not be read";
            break;
        }
        out.insert(out.end(), batch, batch + n);
        // A short batch is the last one: 100 events come as 64 and then 36. With exactly 64,
        // either a zero token or a following empty batch ends the loop.
        if (n < 64 || token == 0) break;
    }
    s.end();
    return out;
}

int count_events(std::string* why) {
    db_session s(DB_TRANS_READ);
    if (s.result != DB_OK) {
        *why = "the database could not be opened";
        return -1;
    }
    int total = 0;
    tbs_dbid_t start = 0;
    qib_event_long_info_t batch[64];
    for (;;) {
        int n = 0;
        if (db_next_events(s.h, 0, start, 64, batch, &n) != DB_OK) {
            *why = "the events could not be read";
            return -1;
        }
        total += n;
        if (n < 64) break;
        // Reached only with a full batch, so the index is valid. The last event id is the point
        // from which the next call goes on.
        start = batch[n - 1].event;
    }
    s.end();
    return total;
}

namespace {
// The repository object's flag of a replicated qib.
constexpr std::uint32_t FLAG_REPLICATED = 0x40;
// Uses the same minute as add_events: 2 days give now - 172740. Ages should be 1 or more for the
// time to lie in the past.
std::int32_t days_ago(int days) {
    return static_cast<std::int32_t>(std::time(nullptr)) - days * 86400 + 60;
}
}  // namespace

bool make_replicated(const std::vector<int>& oplog_ages, const std::vector<int>& export_ages,
                     std::string* why) {
    db_session s;
    if (s.result != DB_OK) {
        *why = "the database could not be opened";
        return false;
    }
    // In the example, object 1 is the qib and object 2 its replica; count_export_rows relies on
    // the same number.
    const tbs_dbid_t qib = dbid_of(s.h, 1);
    const tbs_dbid_t replica = dbid_of(s.h, 2);
    std::uint32_t info = 0;
    qib_mtype_t mtype = 0;
    tbs_dbid_t type = 0;
    tbs_oid_t oid{};
    // The current flags are read first so that setting the replicated flag keeps the others.
    bool ok = db_obj_get_info(s.h, qib, &info, &mtype, &type, &oid) == DB_OK &&
              db_obj_set_info(s.h, qib, info | FLAG_REPLICATED) == DB_OK;
    for (int age : oplog_ages) {
        db_oplog_entry_t e{};
        e.replica = replica;
        e.event_time = days_ago(age);
        e.entry_time = days_ago(age);
        qib_oplog_order_t order = 0;
        // Once ok is false, the && skips every further database call, and the single check after
        // the loops aborts the whole transaction.
        ok = ok && db_dl_utl_oplog_append_entry(s.h, &e, &order) == DB_OK;
    }
    qib_oplog_id_t id = 1;
    for (int age : export_ages) {
        // The rows get the ids 1, 2, 3 and so on, in the order of export_ages.
        const qib_epoch_row_entry_t row{replica, id++};
        ok = ok && db_replica_set_exprt_row(s.h, replica, days_ago(age), 1, &row) == DB_OK;
    }
    if (!ok) {
        *why = "the replication records could not be made";
        db_abort_trans(s.h);
        return false;
    }
    return s.end();
}

int count_oplog(std::string* why) {
    db_session s(DB_TRANS_READ);
    if (s.result != DB_OK) {
        *why = "the database could not be opened";
        return -1;
    }
    int total = 0;
    qib_oplog_order_t start = 0;
    db_oplog_entry_t batch[16];
    for (;;) {
        int n = 0;
        if (db_oplog_next_entries(s.h, 0, start, 16, batch, &n) != DB_OK) return -1;
        total += n;
        // The order must be read before the entries are freed on the next line. An empty batch has
        // no last entry, hence the test of n.
        if (n > 0) start = batch[n - 1].order;
        db_oplog_free_entries(s.h, batch, n);
        if (n < 16) break;
    }
    s.end();
    return total;
}

int count_export_rows(std::string* why) {
    db_session s(DB_TRANS_READ);
    if (s.result != DB_OK) {
        *why = "the database could not be opened";
        return -1;
    }
    const tbs_dbid_t replica = dbid_of(s.h, 2);
    std::uint32_t token = 0;
    std::int32_t times[16];
    int total = 0;
    for (;;) {
        int n = 0;
        if (db_replica_next_exprt_times(s.h, replica, &token, 16, times, &n) != DB_OK) return -1;
        total += n;
        if (n < 16 || token == 0) break;
    }
    s.end();
    return total;
}

bool set_area_lock(bool lock, std::string* why) {
    // Unlocking has to begin its transaction while the area is still locked, so it asks for the
    // forced kind of update.
    db_session s(lock ? DB_TRANS_UPDATE : DB_TRANS_UPDATE_FORCE);
    if (s.result != DB_OK) {
        *why = "the database could not be opened: " + std::to_string(s.result);
        return false;
    }
    const int r = lock ? db_area_lock(s.h) : db_area_unlock(s.h);
    if (r != DB_OK) {
        *why = "the lock area call failed: " + std::to_string(r);
        db_abort_trans(s.h);
        return false;
    }
    return s.end();
}

// Arguments and NAME=value settings are put in single quotes, so none may contain a single quote
// itself. For args {"-x"} and env {"A=1"} the command is: env 'A=1' '<bin>/qib_scrubber' '-x',
// followed by the redirections. Input is empty, and both output streams land in one file that each
// run overwrites.
int run(const std::vector<std::string>& args, std::string* out,
        const std::vector<std::string>& env) {
    const layout& l = the_layout();
    const std::string file = l.root + "/scrubber.out";
    std::string cmd = "env";
    for (const std::string& e : env) cmd += " '" + e + "'";
    cmd += " '" + l.bin + "/qib_scrubber'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " </dev/null >'" + file + "' 2>&1";
    const int st = std::system(cmd.c_str());
    *out = read_file(file);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int run_on_terminal(const std::vector<std::string>& args, std::string* shown) {
    shown->clear();
    // Without the script tool the result is -1 and shown stays empty, which lets a caller skip the
    // test.
    if (::access("/usr/bin/script", X_OK) != 0) return -1;
    const layout& l = the_layout();
    const std::string file = l.root + "/terminal.out";
    std::string cmd = "'" + l.bin + "/qib_scrubber'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    // script gives the scrubber a pseudo-terminal, which run cannot do; its -e option passes on
    // the scrubber's exit status. The command sits inside double quotes, so the arguments must
    // also be free of double quotes, dollar signs, backquotes and backslashes.
    const std::string line = "/usr/bin/script -qec \"" + cmd + "\" '" + file + "' </dev/null >/dev/null 2>&1";
    const int st = std::system(line.c_str());
    *shown = read_file(file);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Replaces any earlier content. The stream closes on return, so a scrubber started afterwards sees
// the full text.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// reload deletes this file and the one named by default_params, so a test writes its parameters
// after reload and before run.
std::string qib_params() {
    return the_layout().stg + "/qib_scrubber_params";
}

std::string default_params() {
    return the_layout().product + "/config/qib/qib_scrubber_params";
}

std::string log_path() {
    return the_layout().host + "/log/qib_scrubber_log";
}

}  // namespace scrub_test

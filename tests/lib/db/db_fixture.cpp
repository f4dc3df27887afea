// Test support of the object database.
#include "db_fixture.h"

#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/conf/conf.h"
#include "base/frame/ident.h"
#include "db/db_registry.h"
#include "engine/engine.h"
#include "engine/record_check.h"
#include "ks/testing.h"
#include "ks/credutl_sid.h"
#include "ks/ks_product.h"
#include "ks/srvident.h"
#include "tbs/uuid.h"
#include "base/sys/objlock.h"
#include "base/trans/trans.h"
#include "db_template.h"

namespace db_test {

namespace {

// A death test's child ends on the error it is made to meet, so its own
// scratch directories are never removed by their destructors.  The child
// names them after the test process that started it, which removes them
// all when it ends.
std::string child_marker(pid_t parent) { return "_child" + std::to_string(parent) + "_"; }

// The quote closes before the star so that the shell expands it. For process 4711 the pattern ends
// in *_child4711_*, which matches any tag, and the underscore after the number keeps 471 from
// matching 4711.
void remove_children_dirs() {
    const std::string cmd = "rm -rf '" + std::string(::testing::TempDir()) + "'*" +
                            child_marker(::getpid()) + "*";
    if (std::system(cmd.c_str()) != 0) { /* left for the system's temporary cleaning */
    }
}

// Registered at load time: a test process whose own scratch directories
// all live inside its death tests makes none before its children do.
const bool children_dirs_removed_at_exit = std::atexit(remove_children_dirs) == 0;

std::string scratch_template(const char* tag) {
    (void)children_dirs_removed_at_exit;
    // The flag is set in a child that googletest has started again for a death test. There
    // getppid() is the number the parent later gets from getpid(), so tag "db" under parent 4711
    // gives "db_child4711_XXXXXX", and "db_XXXXXX" elsewhere.
    const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    return std::string(::testing::TempDir()) + tag +
           (child ? child_marker(::getppid()) : std::string("_")) + "XXXXXX";
}

}  // namespace

scratch_dir::scratch_dir(const char* tag) {
    std::string tmpl = scratch_template(tag);
    // mkdtemp replaces the six X in place, so it needs the writable buffer, and tmpl holds the
    // real name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl;
    path = tmpl;
    // Owners other than root must reach what lies below.
    ::chmod(path.c_str(), 0755);
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    // readdir promises no order; sorting lets a test compare the list with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

scratch_dir::~scratch_dir() {
    const std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) { /* left for the system's temporary cleaning */
    }
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

output_capture::output_capture() {
    // Text still buffered belongs to the real streams; unflushed, it would end up in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {1, 2}) {
        files_[fd - 1] = std::tmpfile();
        saved_[fd - 1] = ::dup(fd);
        ::dup2(::fileno(files_[fd - 1]), fd);
    }
}

output_capture::~output_capture() {
    finish();
}

// Flushes while the descriptors still lead to the temporary files, then puts the saved ones back
// and reads the files.
std::string output_capture::finish() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::string* texts[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // A saved descriptor below 0 marks a stream already restored, so a second call, such as
        // the destructor's, only returns the text collected before.
        if (saved_[i] < 0) continue;
        ::dup2(saved_[i], i + 1);
        ::close(saved_[i]);
        saved_[i] = -1;
        // The duplicated descriptor shares its offset with the file, which therefore stands at the
        // end of the captured text.
        std::rewind(files_[i]);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, files_[i])) > 0) texts[i]->append(buf, n);
        std::fclose(files_[i]);
        files_[i] = nullptr;
    }
    return out_ + err_;
}

namespace {

void make_dir(const std::string& p, mode_t mode = 0755) {
    // A directory already there is accepted. The umask can cut the mode given to mkdir, so chmod
    // sets it again in full, which the 0777 log directory relies on.
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir " << p;
    ::chmod(p.c_str(), mode);
}

}  // namespace

void install_templates(const std::string& server_dir) {
    for (int schema : db_supported_schemas) {
        const std::string name = "/qib_db_" + std::to_string(schema) + ".dbd";
        const std::vector<unsigned char> bytes = read_bytes(product_dir() + "/etc" + name);
        if (bytes.empty()) ADD_FAILURE() << "no built template " << name;
        // Built from the iterators rather than a C string, so zero bytes in the template survive.
        write_file(server_dir + name, std::string(bytes.begin(), bytes.end()));
    }
}

environment::environment() {
    product = root.file("product");
    hostdata = root.file("host");
    make_dir(product);
    make_dir(product + "/etc");
    make_dir(hostdata);
    make_dir(hostdata + "/config");
    make_dir(hostdata + "/log", 0777);
    install_templates(product + "/etc");
    // A flag beside the value lets the destructor tell a variable that was unset from one that was
    // empty.
    if (const char* home = std::getenv("CORVANDELHOME")) {
        had_home_ = true;
        saved_home_ = home;
    }
    ::setenv("CORVANDELHOME", product.c_str(), 1);
    // Points into the buffer of hostdata, so hostdata must not be changed while the candidates are
    // in use.
    candidates_[0] = hostdata.c_str();
    ks_product_reset_for_test(candidates_, 1);
    db_conf_reset_for_test();
    db_conf_set_clock_for_test(nullptr);
    db_set_registry_client(nullptr);
    db_registry_file_set_path(nullptr);
    db_dynamic_effective_ids_switch_enabled = 0;
    db_trans_set_lock_timeout_for_test(-1);
}

environment::~environment() {
    // Runs while the directories still exist: root is a member and is removed only after this
    // body.
    db_shut_all_dbs();
    db_conf_reset_for_test();
    db_conf_set_clock_for_test(nullptr);
    db_set_registry_client(nullptr);
    db_dynamic_effective_ids_switch_enabled = 0;
    db_trans_set_lock_timeout_for_test(-1);
    if (had_home_) {
        ::setenv("CORVANDELHOME", saved_home_.c_str(), 1);
    } else {
        ::unsetenv("CORVANDELHOME");
    }
    // Withdraws the candidate list before hostdata, which it points into, is destroyed.
    ks_product_reset_for_test(nullptr, 0);
}

namespace {

// A fresh uuid text of the dotted form, unique enough for a test.
std::string make_uuid_text() {
    // The process number separates processes and the counter separates calls within one. Call 258
    // gives a time_mid of 0x0102 and a last node byte of 0x02; time_mid repeats after 65536 calls.
    static unsigned counter = 0;
    tbs_uuid_t u{};
    const unsigned pid = static_cast<unsigned>(::getpid());
    tbs_uuid_set_time_low(&u, pid);
    tbs_uuid_set_time_mid(&u, static_cast<std::uint16_t>(++counter));
    tbs_uuid_set_time_hi_and_version(&u, 0x1000);
    u.clock_seq_hi_and_reserved = 0x80;
    u.node[5] = static_cast<std::uint8_t>(counter);
    char text[TBS_UUID_STR_SIZE];
    return tbs_uuid_to_str(&u, text);
}

void give(const std::string& path, uid_t uid, gid_t gid) {
    if (::chown(path.c_str(), uid, gid) != 0) ADD_FAILURE() << "chown " << path;
}

}  // namespace

qib::qib(environment& e, options o) : env(e), opts(o) {
    storage = base.file("store");
    dir = storage + "/db";
    make_dir(storage);
    make_dir(dir);
    uuid_text = make_uuid_text();
    write_file(storage + "/replica_uuid", uuid_text + "\n");
    char host[256] = "";
    ::gethostname(host, sizeof host);
    write_file(storage + "/.hostname", std::string(host) + "\n");
    // A group alone does not count: with uid 0 and identity false, owner_gid is ignored. Ownership
    // changes before create(), so the database is made in directories that already belong to the
    // owner.
    if (opts.owner_uid != 0 || opts.identity) {
        credutl_sid_credentials_t ids{};
        ids.user_sid = credutl_uid_to_sid(static_cast<std::int32_t>(opts.owner_uid));
        ids.group_sid = credutl_gid_to_sid(static_cast<std::int32_t>(opts.owner_gid));
        if (server_set_ids(storage.c_str(), &ids) != 0) ADD_FAILURE() << "server_set_ids";
        give(storage, opts.owner_uid, opts.owner_gid);
        give(dir, opts.owner_uid, opts.owner_gid);
    }
    // After a failed creation h stays null, which close() accepts.
    if (create() != DB_OK) {
        ADD_FAILURE() << "creating the qib database in " << dir;
        return;
    }
    if (opts.open && open() != DB_OK) ADD_FAILURE() << "opening the qib database in " << dir;
}

qib::qib(environment& e, int schema) : qib(e, options{.schema = schema}) {}

qib::~qib() {
    close();
}

int qib::create() {
    return db_create_db_schema(nullptr, dir.c_str(), nullptr, opts.schema);
}

int qib::open() {
    return db_open_db_skip_host_check(opts.client, dir.c_str(), opts.intent, opts.client_fl, &h);
}

int qib::open(const options& o) {
    // Replaces all the options, but the schema matters only to create(). Close an open handle
    // first, because opening writes over h.
    opts = o;
    return open();
}

void qib::close() {
    // The handle may have been shut elsewhere, for example by db_shut_all_dbs; then it is only
    // forgotten. Otherwise an active transaction is aborted before closing, and the null h makes a
    // repeated call harmless.
    if (h == nullptr || !db_handle_is_open(h)) {
        h = nullptr;
        return;
    }
    if (h->trans_kind != DB_TK_NONE) db_abort_trans(h);
    db_close_db(h);
    h = nullptr;
}

std::string qib::check() {
    // Both lock areas read-locked for the walk over every file.
    if (h->trans_kind != DB_TK_NONE) return "a transaction is active";
    if (db_start_trans(h, DB_TRANS_READ, DB_AREA_OBJECTS) != DB_OK) return "no read transaction";
    std::string why;
    int st = call(db::call_kind::free, [&](auto s) {
        using S = decltype(s);
        return (S::schema == DB_SCHEMA_LEGACY ? db__lock_area_54
                                              : db__lock_area_80)(h, DB_AREA_DO_LINKS, 'r', 1)
                   ? DB_OK
                   : DB_LOCK_TIMEOUT;
    });
    // The walk runs only with the second area locked as well. A failure without a text becomes
    // "unsound", since an empty result would read as success.
    if (st == DB_OK && dt_checkdb(&h->task, CURR_DB, &why) != 0 && why.empty()) why = "unsound";
    if (st != DB_OK) why = "area 2 not locked";
    db_end_trans(h);
    return why;
}

void child_process::start() {
    if (::pipe(to_child_) != 0 || ::pipe(to_parent_) != 0) ADD_FAILURE() << "pipe";
    // Buffered text would be copied by fork and printed by both processes.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ < 0) ADD_FAILURE() << "fork";
    // Each side closes the ends it does not use. A spare write end left open would keep receive()
    // from seeing the end of the pipe when the other process is gone.
    if (pid_ == 0) {
        ::close(to_child_[1]);
        ::close(to_parent_[0]);
    } else {
        ::close(to_child_[0]);
        ::close(to_parent_[1]);
    }
}

void child_process::finish_child() {
    // _exit skips the flushing of streams, the exit handlers and the destructors, so the child
    // leaves its parent's directories alone but must flush by itself.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

void child_process::send(int value) {
    const int fd = pid_ == 0 ? to_parent_[1] : to_child_[1];
    // Only the parent reports a failed write, as a failure recorded in the child would stay in the
    // child's memory.
    if (::write(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value) && pid_ != 0)
        ADD_FAILURE() << "send to the child";
}

int child_process::receive() {
    const int fd = pid_ == 0 ? to_child_[0] : to_parent_[0];
    int value = 0;
    // Blocks until a whole int arrives or the other side has closed. Do not send -1000 as a value,
    // since it could not be told from that end.
    return ::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value) ? value : -1000;
}

int child_process::join() {
    // Waits at most once: a later call gives -1 rather than the status again, and so does a call
    // inside the child, where pid_ is 0.
    if (joined_ || pid_ <= 0) return -1;
    joined_ = true;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

child_process::~child_process() {
    // Only the parent cleans up. Closing the pipes before the wait ends a receive() the child may
    // be blocked in; the other way round, both could wait forever.
    if (pid_ > 0) {
        ::close(to_child_[1]);
        ::close(to_parent_[0]);
        if (!joined_) join();
    }
}

}  // namespace db_test

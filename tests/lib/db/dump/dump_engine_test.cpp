// The dump engine stepped as the dumper program steps it: states, texts,
// the switch to lock area 2, done, and the failures of the file set.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "db/db_dump.h"
#include "db_fixture.h"
#include "dump/run/dump.h"
#include "dump/run/dump_files.h"
#include "hlinks/event/event.h"
#include "objects/obj/obj.h"
#include "hlinks/oplog/oplog.h"

namespace {

using db_test::slurp;

struct step {
    int rc;
    std::string text;
    int sw;
    int done;
};

// Steps a dump to its end as the dumper does, switching areas when asked.
std::vector<step> run_dump(db_handle* h, std::uint32_t token, int max_steps = 200) {
    std::vector<step> steps;
    int done = 0;
    while (done == 0 && static_cast<int>(steps.size()) < max_steps) {
        char text[1024] = "x";
        int sw = -1;
        int rc = db_dump_more(h, token, sizeof text, text, &sw, &done);
        steps.push_back({rc, text, sw, done});
        if (rc != 0) break;
        if (sw != 0) {
            EXPECT_EQ(db_end_trans(h), 0);
        }
    }
    return steps;
}

std::vector<std::string> texts(const std::vector<step>& steps) {
    std::vector<std::string> t;
    for (const step& s : steps) t.push_back(s.text);
    return t;
}

struct dump_case {
    int schema;
    const char* header;
};

class DumpEngine : public ::testing::TestWithParam<dump_case> {};

}  // namespace

TEST_P(DumpEngine, EmptyDatabaseThroughEveryState) {
    db_test::environment env;
    db_test::qib q(env, GetParam().schema);
    db_test::scratch_dir out("dumpout");
    std::uint32_t token = 0;
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), 0);
    ASSERT_EQ(db_dump_open(q.h, out.path.c_str(), 0, &token), 0);
    ASSERT_NE(token, 0u);
    std::vector<step> steps = run_dump(q.h, token);
    ASSERT_FALSE(steps.empty());
    for (const step& s : steps) EXPECT_EQ(s.rc, 0);
    // States 1 and 2 run in the first step; then 3 to 12 one step each.
    const std::vector<std::string> want = {
        "0 hyperlinks dumped.", "", "0 derived objects dumped.", "", "", "", "", "", "", ""};
    std::vector<std::string> got = texts(steps);
    ASSERT_EQ(got.size(), want.size());
    // The event step's text counts the events of the new database.
    EXPECT_NE(got[4].find(" events dumped."), std::string::npos) << got[4];
    got[4] = "";
    EXPECT_EQ(got, want);
    // Only the step that ends state 11 switches; only the last is done.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].sw, i + 2 == steps.size() ? 1 : 0) << i;
        EXPECT_EQ(steps[i].done, i + 1 == steps.size() ? 1 : 0) << i;
    }
    // Further steps do nothing and stay done.
    char text[8] = "x";
    int sw = 0, done = 0;
    EXPECT_EQ(db_dump_more(q.h, token, sizeof text, text, &sw, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(db_dump_close(q.h, &token), 0);
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(db_dump_close(q.h, &token), 1);

    // Header, sequence state and the end record; no string at all.
    EXPECT_EQ(slurp(out.file("pass1_dump_file")),
              std::string(GetParam().header) + "[ f 2 2 2 0 4 0 ]\n[ 2 ]\n");
    EXPECT_EQ(slurp(out.file("pass2_dump_file")), "[ 2 ]\n");
    EXPECT_EQ(slurp(out.file("string_dump_file")), std::string("\0", 1));
    struct stat st {};
    EXPECT_NE(stat(out.file("pass3_dump_file").c_str(), &st), 0);  // below format 39
    EXPECT_EQ(db_end_trans(q.h), 0);
    EXPECT_EQ(q.check(), "");
}

INSTANTIATE_TEST_SUITE_P(Schemas, DumpEngine,
                         ::testing::Values(dump_case{DB_SCHEMA_80, "[ 1 23 50 ]\n"},
                                           dump_case{DB_SCHEMA_54, "[ 1 23 36 ]\n"}));

TEST(DumpEngineCalls, TextSizesAndStateTwelveOnAreaOne) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    db_test::scratch_dir out("dumpout");
    std::uint32_t token = 0;
    // No transaction open: the open starts a read transaction on area 1.
    ASSERT_EQ(db_dump_open(q.h, out.path.c_str(), 0, &token), 0);
    // Text size 0 leaves the buffer alone; size 1 gets the empty text.
    char text[4] = "abc";
    int sw = 0, done = 0;
    ASSERT_EQ(db_dump_more(q.h, token, 0, text, &sw, &done), 0);
    EXPECT_STREQ(text, "abc");
    ASSERT_EQ(db_dump_more(q.h, token, 1, text, &sw, &done), 0);
    EXPECT_STREQ(text, "");
    while (sw == 0) ASSERT_EQ(db_dump_more(q.h, token, 4, text, &sw, &done), 0);
    EXPECT_EQ(done, 0);
    // The caller still holds area 1: stepping state 12 is a caller bug.
    EXPECT_DEATH(db_dump_more(q.h, token, 4, text, &sw, &done), "Internal error");
    // With no transaction the step opens one on area 2 itself.
    ASSERT_EQ(db_end_trans(q.h), 0);
    ASSERT_EQ(db_dump_more(q.h, token, 4, text, &sw, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(db_dump_close(q.h, &token), 0);
}

TEST(DumpEngineCalls, UnwritableDirectory) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    db_test::scratch_dir out("dumpout");
    std::uint32_t token = 0;
    db_test::output_capture cap;
    EXPECT_EQ(db_dump_open(q.h, out.file("missing").c_str(), 0, &token), 1);
    std::string msg = cap.finish();
    EXPECT_NE(msg.find("Unable to open file \"" + out.file("missing") + "/pass1_dump_file\""),
              std::string::npos)
        << msg;
    EXPECT_EQ(token, 0u);
}

// A user who may write the older files but not their folder hears that the
// dump needs the folder writable, not only that the file would not open;
// the older file stays.
TEST(DumpEngineCalls, AFolderTheUserMayNotWriteIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    db_test::scratch_dir out("dumpout");
    db_test::write_file(out.file("pass1_dump_file"), "older");
    ASSERT_EQ(::chmod(out.file("pass1_dump_file").c_str(), 0666), 0);
    db_test::scratch_dir io("io");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int e = ::open(io.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (e < 0 || ::dup2(e, 2) < 0) _exit(3);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        std::uint32_t token = 0;
        _exit(db_dump_open(q.h, out.path.c_str(), 0, &token) == 1 && token == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string err = slurp(io.file("err"));
    EXPECT_NE(err.find("Unable to open file \"" + out.file("pass1_dump_file") +
                       "\": Permission denied."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("the folder \"" + out.path + "\" must be writable."), std::string::npos)
        << err;
    EXPECT_EQ(slurp(out.file("pass1_dump_file")), "older");
    EXPECT_EQ(db_test::names_in(out.path), std::vector<std::string>{"pass1_dump_file"});
}

// A dump closed before it is done leaves no file of its own, and the set
// that was in the directory stands.
TEST(DumpEngineCalls, StoppedMidwayLeavesTheOlderSet) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_54);
    db_test::scratch_dir out("dumpout");
    db_test::write_file(out.file("pass1_dump_file"), "older");
    std::uint32_t token = 0;
    ASSERT_EQ(db_dump_open(q.h, out.path.c_str(), 0, &token), 0);
    char text[64];
    int sw = 0, done = 0;
    ASSERT_EQ(db_dump_more(q.h, token, sizeof text, text, &sw, &done), 0);
    EXPECT_EQ(db_dump_close(q.h, &token), 0);
    EXPECT_EQ(slurp(out.file("pass1_dump_file")), "older");
    struct stat st {};
    EXPECT_NE(::stat(out.file("pass2_dump_file").c_str(), &st), 0);
    EXPECT_EQ(db_test::names_in(out.path), std::vector<std::string>{"pass1_dump_file"})
        << "no temporary left";
}

// A rename the system would refuse is found before the first file of a
// whole set takes its name: nothing is renamed, the older set stands whole
// (not the new pass 1 beside the old rest), and no temporary is left.
TEST(DumpEngineCalls, ARenameThatWouldFailKeepsTheWholeOlderSet) {
    const char* const files[] = {"pass1_dump_file", "pass2_dump_file", "pass3_dump_file",
                                 "string_dump_file"};
    // A directory put in pass 2's name while the dump ran.
    {
        db_test::environment env;
        db_test::qib q(env, DB_SCHEMA_80);
        db_test::scratch_dir out("dumpout");
        for (const char* f : files) db_test::write_file(out.file(f), std::string("old ") + f);
        std::uint32_t token = 0;
        ASSERT_EQ(db_dump_open(q.h, out.path.c_str(), 0, &token), 0);
        std::vector<step> steps = run_dump(q.h, token);
        ASSERT_EQ(steps.back().done, 1);
        ASSERT_EQ(::unlink(out.file("pass2_dump_file").c_str()), 0);
        ASSERT_EQ(::mkdir(out.file("pass2_dump_file").c_str(), 0755), 0);
        db_test::output_capture cap;
        EXPECT_EQ(db_dump_close(q.h, &token), 1);
        const std::string msg = cap.finish();
        EXPECT_NE(msg.find("\"" + out.file("pass2_dump_file") + "\": Is a directory"),
                  std::string::npos)
            << msg;
        for (const char* f : files) {
            if (std::string(f) == "pass2_dump_file") continue;
            EXPECT_EQ(slurp(out.file(f)), std::string("old ") + f) << f;
        }
        EXPECT_EQ(db_test::names_in(out.path).size(), 4u) << "no temporary left";
    }
    // In a sticky folder, an older pass 2 of another user's, which this
    // user may not replace (the files are those of a whole set of format
    // 39, as a dump leaves them before its close).
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as two other users";
    db_test::scratch_dir out("sticky");
    ASSERT_EQ(::chmod(out.path.c_str(), 01777), 0);
    constexpr uid_t kUser = 65534, kOther = 65533;
    for (const char* f : files) {
        db_test::write_file(out.file(f), std::string("old ") + f);
        ASSERT_EQ(::chown(out.file(f).c_str(), std::string(f) == "pass2_dump_file" ? kOther : kUser,
                          kUser),
                  0);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) _exit(3);
        db_dump_state d;
        d.dir = out.path;
        d.format = DB_DUMP_FORMAT_FL8;
        for (int which = 0; which < DB_DUMP_FILE_COUNT; ++which) {
            d.temp_path[which] = db__dump_file_path(&d, which) + ".new-test00";
            const int fd = ::open(d.temp_path[which].c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || ::write(fd, "new", 3) != 3) _exit(4);
            ::close(fd);
        }
        _exit(db__dump_finish_files(&d, true) == 1 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the finish did not answer 1";
    for (const char* f : files) EXPECT_EQ(slurp(out.file(f)), std::string("old ") + f) << f;
    EXPECT_EQ(db_test::names_in(out.path).size(), 4u) << "no temporary left";
}

TEST(DumpEngineCalls, FullDiskNeverEndsDone) {
    // A child under a small file-size limit with SIGXFSZ ignored: the writes
    // fail with EFBIG, the step answers 1, and the dump never reports done.
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    db_test::scratch_dir out("dumpout");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        // Pass 1 of an empty database takes 36 bytes.
        struct rlimit rl {
            20, 20
        };
        setrlimit(RLIMIT_FSIZE, &rl);
        std::uint32_t token = 0;
        if (db_dump_open(q.h, out.path.c_str(), 0, &token) != 0) _exit(3);
        int failed = 0, done = 0;
        for (int i = 0; i < 100 && done == 0; ++i) {
            char text[64];
            int sw = 0;
            if (db_dump_more(q.h, token, sizeof text, text, &sw, &done) != 0) {
                failed = 1;
                break;
            }
            if (sw != 0) db_end_trans(q.h);
        }
        int closed = db_dump_close(q.h, &token);
        _exit(failed == 1 && done == 0 ? (closed == 0 ? 0 : 4) : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// A database with `n` events on its repository object (none of them a
// creation), dumped to the end: the steps.
std::vector<step> dump_with_events(int n) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    EXPECT_EQ(q.update([&](auto s) {
        using S = decltype(s);
        tbs_oid_t oid{};
        oid.node[5] = 1;
        tbs_dbid_t qib = db__obj_create_obj<S>(q.h, &oid, 1, "qib", 0, 0, nullptr, 0);
        for (int i = 0; i < n; ++i) {
            qib_event_info_t ev{};
            ev.kind = 2;
            ev.time = {0x60000000 + i, 0};
            db__event_create_event<S>(q.h, &ev, qib, 0);
        }
    }),
              0);
    db_test::scratch_dir out("dumpout");
    std::uint32_t token = 0;
    EXPECT_EQ(db_dump_open(q.h, out.path.c_str(), 0, &token), 0);
    std::vector<step> steps = run_dump(q.h, token);
    EXPECT_EQ(db_dump_close(q.h, &token), 0);
    for (const step& s : steps) EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(steps.back().done, 1);
    std::string p1 = slurp(out.file("pass1_dump_file"));
    std::size_t events = 0;
    for (std::size_t at = p1.find("\n[ 3 "); at != std::string::npos;
         at = p1.find("\n[ 3 ", at + 1))
        ++events;
    EXPECT_EQ(events, static_cast<std::size_t>(n));
    return steps;
}

int steps_with_events(int n) {
    return static_cast<int>(dump_with_events(n).size());
}

}  // namespace

TEST(DumpEngineCalls, EventStepsStopAtFiftyWritten) {
    // Ten steps for an empty history; each 50 events written end a step,
    // and the walk ends only on a fetch that brings none.
    EXPECT_EQ(steps_with_events(0), 10);
    EXPECT_EQ(steps_with_events(49), 10);
    EXPECT_EQ(steps_with_events(50), 11);
    EXPECT_EQ(steps_with_events(99), 11);
    EXPECT_EQ(steps_with_events(100), 12);
}

TEST(DumpEngineCalls, EventProgressEveryThousand) {
    // Event steps of 50: only the step that brings the count to 1000 has a
    // progress text, and the step that ends the walk has the end text.
    std::vector<step> steps = dump_with_events(1049);
    std::vector<std::string> event_texts;
    for (const step& st : steps) {
        if (st.text.find("events dumped") != std::string::npos) event_texts.push_back(st.text);
    }
    ASSERT_EQ(event_texts.size(), 2u);
    EXPECT_EQ(event_texts[0].rfind("1000 events dumped (thru ", 0), 0u) << event_texts[0];
    EXPECT_EQ(event_texts[0].substr(event_texts[0].size() - 4), ")...");
    EXPECT_EQ(event_texts[1], "1049 events dumped.");
}

TEST(DumpEngineCalls, AFailedWriteReleasesWhatTheStepRead) {
    // An operation-log entry whose record cannot be written: the step ends,
    // and the batch it read (payload and event list) is released all the
    // same (the leak checker of the sanitizer build tells).
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    ASSERT_EQ(q.update([&](auto s) {
        using S = decltype(s);
        tbs_oid_t oid{};
        oid.node[5] = 2;
        tbs_dbid_t rep = db__obj_create_obj<S>(q.h, &oid, 24, "rep", 0, 0, nullptr, 0);
        char payload[] = "abc";
        tbs_dbid_t evs[] = {0};
        db_oplog_entry_t oe{};
        oe.replica = rep;
        oe.oplog_id = 1;
        oe.nevents = 1;
        oe.events = evs;
        oe.payload_len = 3;
        oe.payload = payload;
        qib_oplog_order_t order = 0;
        db__oplog_append_entry<S>(q.h, &oe, &order);
    }),
              0);
    db_test::scratch_dir out("dumpout");
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), 0);
    db_test::output_capture cap;
    db_dump_state* d = nullptr;
    bool raised = false;
    PFM_TRY {
        d = db__dump_open(q.h, out.path.c_str(), 0);
        // Pass 2 on a device that takes no byte.
        std::fclose(d->pass2);
        d->pass2 = std::fopen("/dev/full", "w");
        if (d->pass2 != nullptr) std::setvbuf(d->pass2, nullptr, _IONBF, 0);
        char text[64];
        int sw = 0, done = 0;
        for (int i = 0; i < 20 && done == 0; ++i) db__dump_more(d, sizeof text, text, &sw, &done);
    }
    PFM_CATCH(st) {
        raised = st == DB_EXCEPTION;
    }
    PFM_END;
    EXPECT_TRUE(raised);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->state, 5);
    db__dump_close(&d);
    EXPECT_NE(cap.finish().find("Unable to write file \"" + out.path + "/pass2_dump_file\""),
              std::string::npos);
    EXPECT_EQ(db_end_trans(q.h), 0);
    EXPECT_EQ(q.check(), "");
}

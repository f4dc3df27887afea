// qib_sidwalk and qib_siddump as real processes on the example qib the
// server tests lay out: the command lines as a user meets them, the dump
// checked against the owners and groups read from the database directly,
// the mapping file's rules, and the changes, on copies of the storage,
// under the stand-in broker that starts (and the walker stops) the
// storage-pool server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../qibrpc_server/server_env.h"
#include "fixture/program_run.h"
#include "ks/credutl_sid.h"
#include "ks/srvident.h"
#include "qib/handle.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "qib/qib_tools.h"
#include "tbs/status.h"

namespace {

using program_run::result;
using program_run::slurp;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);) v.push_back(l);
    return v;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class SidWalk : public server_test::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        dir = broker_env::folder_of(name) + "-files";
        ::mkdir(dir.c_str(), 0755);
    }

    // The registry names the qib under the tag "small" at the storage given
    // (the shared layout's unless a test copied it); the broker starts
    // qib_server for it.
    void start(const std::string& stg = "") {
        stg_ = stg.empty() ? q->stg : stg;
        const std::string r = server_test::uuid_text(q->replica);
        ASSERT_TRUE(broker_env::seed(name, "registry/qib_object",
                                     "-qib_replica=" + r + ";-qib_family=" +
                                         server_test::uuid_text(q->qib_oid) +
                                         ";-hostname=localhost;-local_path=" + stg_ + ";\n"));
        ASSERT_TRUE(broker_env::seed(name, "registry/qib_tag",
                                     "-tag=small;-qib_replica=" + r +
                                         ";-hostname=localhost;-global_path=" + stg_ +
                                         ";-region=r1;\n"));
        const std::string s = q->bin + "/qib_server " + stg_;
        broker_.capture_stderr = true;
        ASSERT_TRUE(broker_.start(name, "390514 3 udp " + s + "\n390514 3 tcp " + s + "\n"));
    }

    // A copy of the example's storage of the test's own.
    std::string copy_storage() {
        const std::string to = dir + "/stg";
        const std::string cmd = "cp -a '" + q->stg + "' '" + to + "'";
        if (std::system(cmd.c_str()) != 0) return "";
        // No server's lock files come along.
        ::unlink((to + "/.pid").c_str());
        ::unlink((to + "/.pid_admin").c_str());
        return to;
    }

    result run(const std::string& prog, const std::vector<std::string>& args,
               const std::string& input = "", const std::vector<std::string>& env = {},
               const std::string& bin_dir = "") {
        std::vector<std::string> words = {(bin_dir.empty() ? q->bin : bin_dir) + "/" + prog};
        words.insert(words.end(), args.begin(), args.end());
        program_run::options o;
        o.scratch = dir;
        o.input = input;
        o.env = env;
        return program_run::run(words, o);
    }

    std::string dir;
    std::string stg_;
};

// ---- Command lines ------------------------------------------------------------------------------

TEST_F(SidWalk, CommandLinesAsANewUserMeetsThem) {
    const std::string dump = dir + "/dump.csv";
    struct row {
        const char* prog;
        std::vector<std::string> args;
        int status;
        const char* err_has;  // a text of standard error
        bool usage;           // the usage text follows
    };
    const std::vector<row> rows = {
        {"qib_sidwalk", {}, 2, "Usage: qib_sidwalk [ -v[erbose] ] [ -raw[_sid] ]", true},
        {"qib_siddump", {}, 2, "Usage: qib_siddump [ -v[erbose] ] [ -raw[_sid] ]", true},
        {"qib_sidwalk", {"-p"}, 2, "Error: Missing profile-path", true},
        {"qib_sidwalk", {"-map"}, 2, "Error: Missing mapfile-path", true},
        {"qib_sidwalk", {"-l"}, 2, "Error: Missing logfile-path", true},
        {"qib_sidwalk", {"-t"}, 2, "Error: Invalid meta type", true},
        {"qib_sidwalk", {"-max_objs"}, 2, "Error: Missing max_objs", true},
        {"qib_sidwalk", {"-max_objs", "12x", "small", dump}, 2, "Error: Missing max_objs", true},
        {"qib_sidwalk", {"-v"}, 2, "Error: Missing QIB tag", true},
        {"qib_sidwalk", {"small"}, 2, "Error: Missing dump-path", true},
        {"qib_sidwalk", {"-bogus", "small", dump}, 2, "Usage: qib_sidwalk", true},
        {"qib_sidwalk", {"small", dump, "extra"}, 2, "Usage: qib_sidwalk", true},
        {"qib_sidwalk", {"-p", "prof", "-m", "map", "small", dump}, 2, "Usage:", true},
        {"qib_sidwalk", {"-recover", "-l", "log", "small", dump}, 2, "Usage:", true},
        {"qib_sidwalk", {"-recover_filesystem", "-e", "small", dump}, 2, "Usage:", true},
        // The dump-only build has no changing options.
        {"qib_siddump", {"-e", "small", dump}, 2, "Usage: qib_siddump", true},
        {"qib_siddump", {"-recover", "small", dump}, 2, "Usage: qib_siddump", true},
    };
    for (const row& c : rows) {
        std::string words;
        for (const std::string& a : c.args) words += " " + a;
        SCOPED_TRACE(std::string(c.prog) + words);
        const result r = run(c.prog, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Profile format:") != std::string::npos, c.usage);
        EXPECT_FALSE(exists(dump));
    }
    // The dump-only usage has no changing lines; the walker's has them.
    const std::string dump_usage = run("qib_siddump", {}).err;
    EXPECT_EQ(dump_usage.find("-execute"), std::string::npos);
    EXPECT_EQ(dump_usage.find("-recover_filesystem"), std::string::npos);
    EXPECT_EQ(dump_usage.find("[ -e[xecute] ]"), std::string::npos);
    const std::string walk_usage = run("qib_sidwalk", {}).err;
    EXPECT_NE(walk_usage.find("                     [ -e[xecute] ] [ -delete[_groups] ]\n"),
              std::string::npos);
    EXPECT_NE(walk_usage.find(" -recover_filesystem\n             Recover the file-system "
                              "protections\n"),
              std::string::npos);

    for (const char* v : {"-Ver", "-VERSION", "-version"}) {
        const result r = run("qib_sidwalk", {v});
        EXPECT_EQ(r.status, 0) << v;
        EXPECT_EQ(r.out.rfind("qib_sidwalk ", 0), 0u) << r.out;
    }
}

TEST_F(SidWalk, TypeQuestionListsTheScanOrder) {
    const result r = run("qib_sidwalk", {"-t", "?"});
    EXPECT_EQ(r.status, 2);
    const std::vector<std::string> l = lines_of(r.err);
    ASSERT_GT(l.size(), 46u);
    EXPECT_EQ(l[0], "-t[ype] mtype[:mtype]\tSpecify the meta type or the range of meta types:");
    int names = 0;
    for (std::size_t i = 1; i < l.size() && l[i].rfind(" \"", 0) == 0; ++i) ++names;
    EXPECT_EQ(names, 44);
    // Element types before file elements, file elements before versions.
    EXPECT_EQ(l[5], " \"" + std::string(qib_utl_mtype_to_str(13)) + "\"");
    EXPECT_EQ(l[6], " \"" + std::string(qib_utl_mtype_to_str(5)) + "\"");
    EXPECT_EQ(l[9], " \"" + std::string(qib_utl_mtype_to_str(8)) + "\"");
    EXPECT_EQ(l[44], " \"" + std::string(qib_utl_mtype_to_str(44)) + "\"");
    EXPECT_EQ(l[45], "");
    EXPECT_EQ(l[46].rfind("Usage: qib_sidwalk", 0), 0u);
}

TEST_F(SidWalk, AnExistingDumpStopsTheRunAndStaysAsItWas) {
    const std::string dump = dir + "/dump.csv";
    broker_env::write_file(dump, "precious\n");
    // No broker and no registry: the run stops before the qib is resolved.
    const result r = run("qib_sidwalk", {"small", dump});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Dumpfile \"" + dump + "\" already exists!"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dump), "precious\n");
}

TEST_F(SidWalk, AnUnknownTagFailsAndLeavesNoDump) {
    start();
    const std::string dump = dir + "/dump.csv";
    const result r = run("qib_sidwalk", {"nosuchtag", dump});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to resolve QIB tag \"nosuchtag\""), std::string::npos) << r.err;
    // The empty dump the run reserved is gone again.
    EXPECT_FALSE(exists(dump));
}

// ---- The dump -----------------------------------------------------------------------------------

// Owner and group counts per identity text, read from the database of the
// example for the meta-types the walk covers at its feature level.
struct counts {
    std::map<std::string, unsigned long> users, groups;
    unsigned long objects = 0;
};

counts read_directly(const std::string& storage) {
    counts c;
    qibinfo* qibh = nullptr;
    if (qib_ob_stg_pname_to_qibh(storage.c_str(), 0, &qibh) != TBS_STATUS_OK) return c;
    std::int32_t level = 0;
    if (qib_ob_get_feature_level(qibh, &level) != TBS_STATUS_OK) {
        map_unregister_qib(&qibh);
        return c;
    }
    char text[CREDUTL_SID_STR_SIZE];
    for (qib_mtype_t m = 1; m <= 44; ++m) {
        // Never walked, and those a plain run leaves out.
        if (m == 21 || m == 22 || m == 23 || m == 26 || m == 33 || m == 1 || m == 4 ||
            m == 19 || m == 25)
            continue;
        if (level >= 7 && m == 28) continue;
        // The change-management meta-types from level 7, policies and role
        // maps above it.
        if (level < 7 && m >= 35) continue;
        if (level == 7 && m >= 43) continue;
        qib_cursor_h_t cursor = nullptr;
        do {
            tbs_dbid_t ids[64];
            int got = 0;
            if (qib_ob_next_objs(qibh, m, &cursor, 64, ids, &got) != TBS_STATUS_OK) break;
            for (int i = 0; i < got; ++i) {
                tbs_fstat_db_t fs{};
                if (qib_obj_get_stored_fstat_db(qibh, ids[i], &fs) != TBS_STATUS_OK) continue;
                ++c.objects;
                ++c.users[credutl_sid_to_str(&fs.owner, text)];
                ++c.groups[credutl_sid_to_str(&fs.group, text)];
            }
        } while (cursor != nullptr);
    }
    qib_ob_close_all();
    // The handle is known by its replica, which every copy of the example's
    // storage shares: forget it, so that the next read opens the storage it
    // is given, not the one read before.
    map_unregister_qib(&qibh);
    return c;
}

struct dump_line {
    std::string name, type, sid, new_name, new_type, new_sid;
    unsigned long count = 0;
};

// The user part and the group part of a dump, split at its empty line.
std::pair<std::vector<dump_line>, std::vector<dump_line>> parse_dump(const std::string& text) {
    std::pair<std::vector<dump_line>, std::vector<dump_line>> d;
    bool groups = false;
    for (const std::string& l : lines_of(text)) {
        if (l.empty()) {
            groups = true;
            continue;
        }
        std::vector<std::string> f;
        std::stringstream s(l);
        for (std::string x; std::getline(s, x, ',');) f.push_back(x);
        if (f.size() != 7) {
            ADD_FAILURE() << "dump line: " << l;
            continue;
        }
        dump_line e{f[0], f[1], f[2], f[3], f[4], f[5], std::stoul(f[6])};
        (groups ? d.second : d.first).push_back(e);
    }
    return d;
}

TEST_F(SidWalk, ALargeMaxObjsWalksOrSaysItCannotAllocate) {
    start();
    // Under the sanitizers the allocator is held to 64 MB and answers null
    // beyond it; elsewhere the buffer is only reserved, never filled.
    const std::string dump = dir + "/dump.csv";
    const result r = run("qib_sidwalk", {"-max_objs", "100000000", "small", dump}, "",
                         {"ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=64"});
    if (r.status == 0) {
        EXPECT_NE(r.out.find("Total number of objects found: "), std::string::npos) << r.out;
        EXPECT_TRUE(exists(dump));
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Can not allocate memory\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("QIB Tag: "), std::string::npos) << r.out;
        EXPECT_FALSE(exists(dump));
    }
}

TEST_F(SidWalk, TheLogAndProfileAreNeverASecondNameOrAFifo) {
    start();
    // A file elsewhere with a second name at the log's or profile's path:
    // the run refuses it and the file keeps its text.
    const std::string other = dir + "/precious", named = dir + "/named.csv";
    broker_env::write_file(other, "keep me\n");
    ASSERT_EQ(::link(other.c_str(), named.c_str()), 0);
    struct row {
        std::vector<std::string> args;
        const char* message;
    };
    const row rows[] = {
        {{"-l", named, "small", dir + "/d1.csv"}, "Unable to open logfile \""},
        {{"-p", named, "small", dir + "/d2.csv"}, "Unable to open profile \""},
    };
    for (const row& w : rows) {
        const result r = run("qib_sidwalk", w.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(w.message + named + "\""), std::string::npos) << r.err;
        EXPECT_EQ(slurp(other), "keep me\n");
    }
    // A fifo at the log's path: refused at once, not waited on.
    const std::string fifo = dir + "/fifo.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const result r = run("qib_sidwalk", {"-l", fifo, "small", dir + "/d3.csv"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Unable to open logfile \"" + fifo + "\""), std::string::npos) << r.err;
}

TEST_F(SidWalk, TheDumpCountsEveryOwnerAndGroupOfTheExample) {
    start();
    const counts want = read_directly(q->stg);
    ASSERT_GT(want.objects, 0u);
    // The storage's recorded owner counts its recorded groups too.
    credutl_sid_credentials_t ids{};
    ASSERT_EQ(server_get_ids(q->stg.c_str(), &ids), 0);
    std::map<std::string, unsigned long> want_groups = want.groups;
    char text[CREDUTL_SID_STR_SIZE];
    for (int i = 0; i < ids.count; ++i) ++want_groups[credutl_sid_to_str(&ids.groups[i], text)];
    // The nobody identity is counted apart and not written while unmapped.
    std::map<std::string, unsigned long> want_users = want.users;
    ASSERT_GT(want_users.erase(credutl_sid_to_str(&CREDUTL_SID_NOBODY, text)) +
                  want_groups.erase(credutl_sid_to_str(&CREDUTL_SID_NOBODY, text)),
              0u);
    std::string first;
    for (const std::string max : {"128", "0", "-5", "1", "1000"}) {
        SCOPED_TRACE("-max_objs " + max);
        const std::string dump = dir + "/dump" + max + ".csv";
        const result r = run("qib_sidwalk", {"-max_objs", max, "small", dump});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("QIB Tag: small (localhost:" + q->stg + ")\n\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("\nTotal number of objects found: " + std::to_string(want.objects) +
                             "\n\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Meta-type \"" + std::string(qib_utl_mtype_to_str(8)) + "\" ... "),
                  std::string::npos);
        EXPECT_NE(r.out.find("\nSuccessfully processed QIB \"small\".\n"), std::string::npos)
            << r.out;
        const std::string text = slurp(dump);
        const auto d = parse_dump(text);
        std::map<std::string, unsigned long> got_users, got_groups;
        for (const dump_line& e : d.first) {
            EXPECT_EQ(e.type, "USER");
            EXPECT_EQ(e.new_name, "IGNORE");
            got_users[e.sid] += e.count;
        }
        for (const dump_line& e : d.second) {
            EXPECT_EQ(e.type, "GROUP");
            got_groups[e.sid] += e.count;
        }
        EXPECT_EQ(got_users, want_users);
        EXPECT_EQ(got_groups, want_groups);
        if (first.empty())
            first = text;
        else
            EXPECT_EQ(text, first);
    }
    // The raw form names the same identities.
    const std::string raw = dir + "/raw.csv";
    ASSERT_EQ(run("qib_siddump", {"-raw", "small", raw}).status, 0);
    const auto d = parse_dump(slurp(raw));
    ASSERT_FALSE(d.first.empty());
    for (const dump_line& e : d.first) {
        EXPECT_EQ(e.sid.rfind("SID:", 0), 0u) << e.sid;
        credutl_sid_t s{};
        ASSERT_EQ(credutl_str_to_sid(e.sid.c_str(), &s), 0);
        EXPECT_EQ(want.users.count(credutl_sid_to_str(&s, text)), 1u) << e.sid;
    }
}

TEST_F(SidWalk, TheDumpOnlyBuildTakesTheOwnerFromTheStorageServer) {
    start();
    const std::string a = dir + "/walk.csv", b = dir + "/dump.csv";
    const result w = run("qib_sidwalk", {"small", a});
    ASSERT_EQ(w.status, 0) << w.err;
    const result d = run("qib_siddump", {"small", b});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(slurp(a), slurp(b));
}

TEST_F(SidWalk, OneMetaTypeOrARangeOfTheScanOrder) {
    start();
    const std::string one = dir + "/one.csv";
    const std::string word = qib_utl_mtype_to_str(8);
    const result r = run("qib_sidwalk", {"-t", word, "small", one});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Meta-type \"" + std::string(qib_utl_mtype_to_str(5)) + "\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Meta-type \"" + word + "\" ... "), std::string::npos);
    const std::string range = dir + "/range.csv";
    const result g = run("qib_sidwalk", {"-t", std::string(qib_utl_mtype_to_str(13)) + ":" + word,
                                         "small", range});
    ASSERT_EQ(g.status, 0) << g.err;
    for (qib_mtype_t m : {13, 5, 9, 6, 8})
        EXPECT_NE(g.out.find("Meta-type \"" + std::string(qib_utl_mtype_to_str(m)) + "\""),
                  std::string::npos)
            << m;
    EXPECT_EQ(g.out.find("Meta-type \"" + std::string(qib_utl_mtype_to_str(12)) + "\""),
              std::string::npos);
    const std::string bad = dir + "/bad.csv";
    const result b = run("qib_sidwalk", {"-t", "no such type", "small", bad});
    EXPECT_EQ(b.status, 2);
    EXPECT_NE(b.err.find("Invalid meta type"), std::string::npos) << b.err;
    EXPECT_FALSE(exists(bad));
}


// ---- Mapping ------------------------------------------------------------------------------------

// The dump's line of an identity in one part, or an empty one.
dump_line line_of(const std::vector<dump_line>& part, const std::string& sid) {
    for (const dump_line& e : part)
        if (e.sid == sid) return e;
    return {};
}

// Another account of this host than those given: its name and sid text.
bool other_account(const std::vector<std::int32_t>& not_uids, std::string* name,
                   std::string* sid) {
    for (std::int32_t uid : {1, 2, 3, 4}) {
        if (std::find(not_uids.begin(), not_uids.end(), uid) != not_uids.end()) continue;
        const struct passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
        if (pw == nullptr) continue;
        *name = pw->pw_name;
        *sid = "UNIX:UID-" + std::to_string(uid);
        return true;
    }
    return false;
}

// The example's objects belong to one user and group; the qib owner is the
// storage's recorded owner (the user who laid it out).
class SidWalkMap : public SidWalk {
protected:
    void SetUp() override {
        SidWalk::SetUp();
        if (IsSkipped()) return;
        credutl_sid_credentials_t ids{};
        ASSERT_EQ(server_get_ids(q->stg.c_str(), &ids), 0);
        char text[CREDUTL_SID_STR_SIZE];
        owner = credutl_sid_to_str(&ids.user_sid, text);
        group = credutl_sid_to_str(&ids.group_sid, text);
        start();
        const std::string plain = dir + "/plain.csv";
        ASSERT_EQ(run("qib_siddump", {"small", plain}).status, 0);
        const auto d = parse_dump(slurp(plain));
        broker_.stop();
        ASSERT_FALSE(d.first.empty());
        ASSERT_FALSE(d.second.empty());
        obj_owner = d.first[0].sid;
        obj_group = d.second[0].sid;
        credutl_sid_t s{};
        ASSERT_EQ(credutl_str_to_sid(obj_owner.c_str(), &s), 0);
        if (!other_account({credutl_sid_to_uid(&ids.user_sid), credutl_sid_to_uid(&s)},
                           &other_name, &other_sid))
            GTEST_SKIP() << "no second account on this host";
    }
    // A dump with the mapping file's text (and the options given).
    std::pair<std::vector<dump_line>, std::vector<dump_line>> dump_with(
        const std::string& mapping, std::vector<std::string> options = {}, result* out = nullptr) {
        const std::string map = dir + "/map" + std::to_string(++n) + ".csv";
        const std::string dump = dir + "/dump" + std::to_string(n) + ".csv";
        broker_env::write_file(map, mapping);
        options.insert(options.end(), {"-m", map, "small", dump});
        const result r = run("qib_sidwalk", options);
        EXPECT_EQ(r.status, 0) << r.err;
        if (out != nullptr) *out = r;
        return parse_dump(slurp(dump));
    }
    std::string owner, group, obj_owner, obj_group, other_name, other_sid;
    int n = 0;
};

TEST_F(SidWalkMap, TheMappingFilesRules) {
    start();
    // By name; the later of two lines for one identity wins.
    {
        const auto d = dump_with("# a comment line,USER,UNIX:UID-5,root\n\n"
                                 "old,USER," + obj_owner + ",root\n"
                                 "old,USER," + obj_owner + "," + other_name + "\r\n");
        const dump_line e = line_of(d.first, obj_owner);
        EXPECT_EQ(e.new_name, other_name);
        EXPECT_EQ(e.new_type, "USER");
        EXPECT_EQ(e.new_sid, other_sid);
        EXPECT_EQ(e.count, 9u);
    }
    // By identity, the account's own name replacing the one given; a new
    // name without an account skips the line.
    {
        const auto d = dump_with("x,USER," + obj_owner + ",whatever,USER," + other_sid + "\n");
        EXPECT_EQ(line_of(d.first, obj_owner).new_name, other_name);
        const auto n = dump_with("x,USER," + obj_owner + ",nosuchaccount-xyz\n");
        EXPECT_EQ(line_of(n.first, obj_owner).new_name, "IGNORE");
    }
    // The qib owner may not be deleted; any other identity deleted goes to
    // the qib owner.
    {
        result r;
        const auto d = dump_with("x,USER," + owner + ",DELETE\n", {"-D"}, &r);
        EXPECT_NE(r.err.find("Illegal mapping: QIB owner -> QIB owner\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(line_of(d.first, owner).new_name, "IGNORE");
        const auto g = dump_with("x,GROUP," + group + ",DELETE\n", {"-D"}, &r);
        EXPECT_NE(r.err.find("Illegal mapping: QIB group -> QIB group\n"), std::string::npos);
        const auto o = dump_with("x,USER," + obj_owner + ",DELETE\nx,GROUP," + obj_group +
                                 ",DELETE\n");
        EXPECT_EQ(line_of(o.first, obj_owner).new_sid, owner);
        EXPECT_EQ(line_of(o.second, obj_group).new_sid, group);
    }
    // IGNORE, unknown types and junk change nothing.
    {
        const auto d = dump_with("x,USER," + obj_owner + ",IGNORE\nx,WHAT," + obj_owner + "," +
                                 other_name + "\nonly,three,fields\nx,USER,not-a-sid," +
                                 other_name + "\n,,,,\n");
        EXPECT_EQ(line_of(d.first, obj_owner).new_name, "IGNORE");
    }
    // A line whose old identity is the new identity of an earlier one.
    {
        const auto d = dump_with("x,USER," + obj_owner + "," + other_name + "\ny,USER," +
                                 other_sid + ",root\n", {"-D"});
        EXPECT_EQ(line_of(d.first, obj_owner).new_sid, other_sid);
    }
    // -nobody: the identity nobody of objects other than versions and the
    // like is counted apart and mapped to the qib owner.
    {
        const auto plain = dump_with("");
        EXPECT_EQ(line_of(plain.first, "NOBODY").sid, "");
        const auto d = dump_with("", {"-nobody"});
        const dump_line e = line_of(d.first, "NOBODY");
        EXPECT_EQ(e.new_sid, owner);
        EXPECT_GT(e.count, 0u);
        EXPECT_EQ(line_of(d.second, "NOBODY").new_sid, group);
    }
}

TEST_F(SidWalkMap, AMappingFileThatCannotBeReadStopsTheRun) {
    start();
    const std::string dump = dir + "/dump.csv";
    const result r = run("qib_sidwalk", {"-m", dir + "/nosuchmap", "small", dump});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to open mapfile \"" + dir + "/nosuchmap\""), std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(dump));
}

struct tree_state {
    std::map<std::string, std::string> files;  // path: owner, group, mode
    bool operator==(const tree_state&) const = default;
};

tree_state read_tree(const std::string& root) {
    tree_state t;
    const std::string list = root + "/../tree.list";
    const std::string cmd = "find '" + root + "' -printf '%p %U %G %m\\n' | sort > '" + list + "'";
    if (std::system(cmd.c_str()) != 0) return t;
    for (const std::string& l : lines_of(slurp(list))) {
        const std::size_t sp = l.find(' ');
        t.files[l.substr(0, sp)] = l.substr(sp + 1);
    }
    return t;
}

TEST_F(SidWalkMap, LogWithoutExecuteChangesNothing) {
    const std::string stg = copy_storage();
    ASSERT_FALSE(stg.empty());
    start(stg);
    const tree_state before = read_tree(stg);
    const std::string first = dir + "/first.csv";
    ASSERT_EQ(run("qib_sidwalk", {"small", first}).status, 0);
    const std::string map = dir + "/map.csv", log = dir + "/log.csv", dump = dir + "/dump.csv";
    broker_env::write_file(map, "x,USER," + owner + "," + other_name + "\ny,USER," + obj_owner +
                                    "," + other_name + "\n");
    const result r = run("qib_sidwalk", {"-m", map, "-l", log, "small", dump});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> l = lines_of(slurp(log));
    // The storage's tree and root, and each object the owner owns.
    const std::string change = "," + owner + ",0000," + other_sid + ",0000";
    const std::string obj_change = ",," + obj_owner + ",0000," + other_sid + ",0000";
    int objects = 0;
    bool tree = false, root = false;
    for (const std::string& x : l) {
        if (x == "TREE,0," + stg + change) tree = true;
        if (x == "ROOT,0," + stg + change) root = true;
        if (x.size() > obj_change.size() &&
            x.compare(x.size() - obj_change.size(), obj_change.size(), obj_change) == 0)
            ++objects;
    }
    EXPECT_TRUE(tree);
    EXPECT_TRUE(root);
    EXPECT_EQ(objects, 9);
    // Nothing changed: the database, the storage's identity, the tree.
    const std::string again = dir + "/again.csv";
    ASSERT_EQ(run("qib_sidwalk", {"small", again}).status, 0);
    EXPECT_EQ(slurp(again), slurp(first));
    credutl_sid_credentials_t ids{};
    ASSERT_EQ(server_get_ids(stg.c_str(), &ids), 0);
    char text[CREDUTL_SID_STR_SIZE];
    EXPECT_EQ(credutl_sid_to_str(&ids.user_sid, text), owner);
    // Every file that was there keeps its owner, group and mode (the runs
    // add their own lock files).
    const tree_state after = read_tree(stg);
    for (const auto& [path, prot] : before.files) {
        const auto it = after.files.find(path);
        if (it != after.files.end()) {
            EXPECT_EQ(it->second, prot) << path;
        }
    }
}

TEST_F(SidWalkMap, ExecuteChangesTheOwnersAndTheStorageNeverThroughALink) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    // The new owner reads the storage's identity as itself: the folders
    // above the storage must let it pass.
    ASSERT_EQ(::chmod(broker_env::root_dir().c_str(), 0755), 0);
    const std::string stg = copy_storage();
    ASSERT_FALSE(stg.empty());
    // A file outside the storage, and a link to it planted inside.
    const std::string outside = dir + "/outside";
    broker_env::write_file(outside, "not the qib's\n");
    ASSERT_EQ(::chown(outside.c_str(), 2, 2), 0);
    ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (stg + "/planted").c_str()), 0);
    start(stg);
    const std::string map = dir + "/map.csv", log = dir + "/log.csv", dump = dir + "/dump.csv";
    broker_env::write_file(map, "x,USER," + owner + "," + other_name + "\ny,USER," + obj_owner +
                                    "," + other_name + "\n");
    const result r = run("qib_sidwalk", {"-m", map, "-l", log, "-e", "small", dump});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(slurp(log).find("FAILED"), std::string::npos) << slurp(log);
    // The database's owners.
    const counts c = read_directly(stg);
    EXPECT_EQ(c.users.count(obj_owner), 0u);
    EXPECT_EQ(c.users.count(other_sid), 1u);
    if (c.users.count(other_sid) != 0) {
        EXPECT_EQ(c.users.at(other_sid), 9u);
    }
    // The storage's identity and tree.
    credutl_sid_credentials_t ids{};
    ASSERT_EQ(server_get_ids(stg.c_str(), &ids), 0);
    char text[CREDUTL_SID_STR_SIZE];
    EXPECT_EQ(credutl_sid_to_str(&ids.user_sid, text), other_sid);
    const uid_t other_uid = static_cast<uid_t>(std::stoi(other_sid.substr(9)));
    struct stat st {};
    ASSERT_EQ(::stat((stg + "/db").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other_uid);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The link's target is as it was.
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 2u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(slurp(outside), "not the qib's\n");
}

TEST_F(SidWalkMap, AFileWithASecondNameOutsideIsNeverChanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    ASSERT_EQ(::chmod(broker_env::root_dir().c_str(), 0755), 0);
    const std::string stg = copy_storage();
    ASSERT_FALSE(stg.empty());
    // A file outside the storage with a second name inside it, in the
    // storage's own group: what a hard link planted by the qib's owner
    // would look like.
    credutl_sid_credentials_t ids{};
    ASSERT_EQ(server_get_ids(stg.c_str(), &ids), 0);
    const std::string outside = dir + "/outside", inside = stg + "/hard";
    broker_env::write_file(outside, "not the qib's\n");
    ASSERT_EQ(::chown(outside.c_str(), 2, static_cast<gid_t>(credutl_sid_to_gid(&ids.group_sid))),
              0);
    ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
    ASSERT_EQ(::link(outside.c_str(), inside.c_str()), 0);
    const auto untouched = [&] {
        struct stat st {};
        ASSERT_EQ(::stat(outside.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 2u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    };
    start(stg);
    const std::string map = dir + "/map.csv", log = dir + "/log.csv";
    broker_env::write_file(map, "x,USER," + owner + "," + other_name + "\n");
    const result r = run("qib_sidwalk", {"-m", map, "-l", log, "-e", "small", dir + "/d1.csv"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    untouched();
    const std::string text = slurp(log);
    EXPECT_NE(text.find("FILE,0," + inside + ",FAILED,"), std::string::npos) << text;
    // The rest of the tree is the new owner's.
    credutl_sid_t other{};
    ASSERT_EQ(credutl_str_to_sid(other_sid.c_str(), &other), 0);
    struct stat st {};
    ASSERT_EQ(::stat((stg + "/db").c_str(), &st), 0);
    EXPECT_EQ(static_cast<int>(st.st_uid), credutl_sid_to_uid(&other));
    // Rebuilding changes every file without reading it first: not this one.
    const result rec = run("qib_sidwalk", {"-recover", "small", dir + "/d2.csv"});
    ASSERT_EQ(rec.status, 0) << rec.err << rec.out;
    untouched();
    EXPECT_NE(rec.err.find("FILE,0," + inside + ",FAILED,"), std::string::npos) << rec.err;
}

TEST_F(SidWalkMap, AnObjectChangedSinceTheWalkIsLeftAndTheBatchBeforeItReplayed) {
    const std::string stg = copy_storage();
    ASSERT_FALSE(stg.empty());
    start(stg);
    // Only the objects' owner is mapped: the storage keeps its owner.
    const std::string map = dir + "/map.csv";
    broker_env::write_file(map, "y,USER," + obj_owner + "," + other_name + "\n");
    const std::string plan = dir + "/plan.csv";
    ASSERT_EQ(run("qib_sidwalk", {"-m", map, "-l", plan, "small", dir + "/d0.csv"}).status, 0);
    // The second object of a meta-type with three or more.
    std::map<std::string, std::vector<std::string>> by_kind;
    for (const std::string& l : lines_of(slurp(plan))) {
        const std::size_t a = l.find(','), b = l.find(',', a + 1);
        by_kind[l.substr(0, a)].push_back(l.substr(a + 1, b - a - 1));
    }
    std::string kind, changed, before;
    for (const auto& [k, ids] : by_kind)
        if (ids.size() >= 3) {
            kind = k;
            before = ids[0];
            changed = ids[1];
            break;
        }
    ASSERT_FALSE(changed.empty()) << slurp(plan);

    const std::string log = dir + "/log.csv";
    const result r = run("qib_sidwalk",
                         {"-D", "-max_objs", "128", "-m", map, "-l", log, "-e", "small",
                          dir + "/d1.csv"},
                         "", {"VELKA_TEST_SIDWALK_CHANGE_DBID=" + changed}, VELKA_SEAMED_BIN_DIR);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Replaying 1 write transaction(s)\n"), std::string::npos) << r.err;
    const std::string text = slurp(log);
    EXPECT_NE(text.find(kind + "," + changed + ",,FAILED," + tbs_strerror(1005) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(kind + "," + before + ",," + obj_owner + ",0000," + other_sid + ",0000\n"),
              std::string::npos)
        << text;
    // Every other object is the new owner's; the changed one keeps the
    // owner the other client gave it.
    const counts c = read_directly(stg);
    EXPECT_EQ(c.users.count(obj_owner), 0u);
    ASSERT_EQ(c.users.count(other_sid), 1u);
    EXPECT_EQ(c.users.at(other_sid), 8u);
    ASSERT_EQ(c.users.count("UNIX:UID-4242"), 1u);
    EXPECT_EQ(c.users.at("UNIX:UID-4242"), 1u);
}

TEST_F(SidWalk, ALinkPlantedAtTheDumpPathIsNeverFollowed) {
    start();
    const std::string target = dir + "/target";
    broker_env::write_file(target, "keep\n");
    const std::string dump = dir + "/dump.csv";
    ASSERT_EQ(::symlink(target.c_str(), dump.c_str()), 0);
    const result r = run("qib_sidwalk", {"small", dump});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already exists!"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(target), "keep\n");
    // A dangling link too: nothing is made at its target.
    const std::string dangling = dir + "/dangling.csv", made = dir + "/made";
    ASSERT_EQ(::symlink(made.c_str(), dangling.c_str()), 0);
    EXPECT_EQ(run("qib_sidwalk", {"small", dangling}).status, 1);
    EXPECT_FALSE(exists(made));
    // The change log is not opened through a link either.
    const std::string log = dir + "/log.csv";
    ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    const result l = run("qib_sidwalk", {"-l", log, "small", dir + "/d2.csv"});
    EXPECT_EQ(l.status, 1);
    EXPECT_NE(l.err.find("Unable to open logfile \"" + log + "\""), std::string::npos) << l.err;
    EXPECT_EQ(slurp(target), "keep\n");
}

TEST_F(SidWalk, AHardLinkAtTheLockFileIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    const std::string stg = copy_storage();
    ASSERT_FALSE(stg.empty());
    // The administrative lock file is truncated and written as root: a
    // second name of a file elsewhere planted in its place is refused.
    const std::string outside = dir + "/outside";
    broker_env::write_file(outside, "not the qib's\n");
    // The storage server is started first (it takes and drops that lock
    // itself, and refuses such a file too).
    start(stg);
    ASSERT_EQ(run("qib_sidwalk", {"small", dir + "/d0.csv"}).status, 0);
    ::unlink((stg + "/.pid_admin").c_str());
    ASSERT_EQ(::link(outside.c_str(), (stg + "/.pid_admin").c_str()), 0);
    const result r = run("qib_sidwalk", {"-recover", "small", dir + "/dump.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Can not hold an administrative lock on QIB \"small\""),
              std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(outside), "not the qib's\n");
}

TEST_F(SidWalk, RecoverRebuildsTheTreesProtections) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    const std::string stg = copy_storage();
    ASSERT_FALSE(stg.empty());
    ASSERT_EQ(::chmod((stg + "/db").c_str(), 0700), 0);
    start(stg);
    const result r = run("qib_sidwalk", {"-recover", "-v", "small", dir + "/dump.csv"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err.find("FAILED"), std::string::npos) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat((stg + "/db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The identity folder keeps its own protections.
    ASSERT_EQ(::stat((stg + "/.identity").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}
}  // namespace

BROKER_ENV_MAIN()

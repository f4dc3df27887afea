// crmend as a process on fixture qibs, one record shape per case: records of views below records of views (quiet),
// a repository record without data (reported once however many derived
// objects reach it), a view's record below a repository record (reported
// with its view, the parent too), a view's record met first at the top and
// later below a repository record; with -r the replacement record read
// back; the exit statuses and the command line.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_admin.h"
#include "do/do_fixture.h"
#include "fixture/tool_run.h"
#include "names/cr/cr.h"
#include "qib/cr.h"
#include "qib/qib_ob.h"
#include "qib/qib_tools.h"
#include "tbs/cr.h"
#include "tbs/log.h"
#include "tbs/uuid.h"

namespace {

std::string text_of(const tbs_oid_t& o) {
    char buf[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&o, buf);
}

class Crmend : public tool_run::ToolTest<do_test::DoTest> {
protected:
    // A record of no view and without data for the oids, with the subs.
    tbs_dbid_t bare_record(const std::vector<tbs_oid_t>& oids,
                           const std::vector<tbs_dbid_t>& subs = {}) {
        tbs_dbid_t cr = 0;
        EXPECT_EQ(q->update([&](auto s) {
            return db__cr_create_cr<decltype(s)>(
                q->h, 0, 1000, nullptr, static_cast<int>(oids.size()), oids.data(),
                static_cast<int>(subs.size()), subs.data(), 0, 0, 0, nullptr, &cr);
        }),
                  DB_OK);
        return cr;
    }
    // A derived object of the meta-type whose record is cr.
    // A record of the view dbid (which need name no view) for the oid.
    tbs_dbid_t view_record(tbs_dbid_t view, const tbs_oid_t& oid) {
        tbs_dbid_t cr = 0;
        EXPECT_EQ(q->update([&](auto s) {
            return db__cr_create_cr<decltype(s)>(q->h, view, 1000, nullptr, 1, &oid, 0, nullptr, 0,
                                                 0, 0, nullptr, &cr);
        }),
                  DB_OK);
        return cr;
    }
    // A derived object of the meta-type, and its oid.
    tbs_dbid_t dobj(tbs_oid_t* oid, qib_mtype_t mtype = 9) {
        if (dir == 0) make_pool_and_dir();
        const tbs_dbid_t d = make(mtype);
        *oid = oid_of(d);
        return d;
    }
    // The derived object made by the record.
    void attach(tbs_dbid_t d, tbs_dbid_t cr) {
        set_info(d, {{dir, "d" + std::to_string(++named) + ".o"}}, 1, 0, 0, cr);
    }
    tool_run::result run(const std::vector<std::string>& args, bool with_path = true) {
        return ToolTest::run("crmend", args, with_path);
    }
    // crmend with its standard error on a terminal: what the terminal
    // got, and the exit status.
    std::string on_terminal(const std::vector<std::string>& args, int* status) {
        EXPECT_EQ(map_db_close(h), 0);
        std::vector<std::string> words = {std::string(VELKA_BIN_DIR) + "/crmend"};
        words.insert(words.end(), args.begin(), args.end());
        words.push_back(q->storage);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "no pty";
        const std::string hostdata = env->hostdata;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(master);
            ::dup2(slave, 2);
            ::setenv("TOVIN_HOSTDATA_DIR", hostdata.c_str(), 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(slave);
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) got.append(buf, n);
        ::close(master);
        int st = 0;
        ::waitpid(pid, &st, 0);
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return got;
    }
    // The record's view and data, read through the handle.
    tbs_dbid_t view_of(tbs_dbid_t cr, tbs_cr_t* decoded = nullptr) {
        tbs_dbid_t v = 0;
        tbs_cr_compressed_t* data = nullptr;
        EXPECT_EQ(cr_get_cr(h, cr, &v, &data), 0);
        if (decoded != nullptr) {
            *decoded = tbs_cr_t{};
            EXPECT_NE(data, nullptr);
            if (data != nullptr) {
                EXPECT_EQ(tbs_cr_compressed_to_cr(data, decoded), 0);
            }
        }
        cr_free_cr(h, data);
        return v;
    }
    int named = 0;
};

TEST_P(Crmend, RecordsOfViewsBelowRecordsOfViewsSayNothing) {
    const tbs_dbid_t view = b().view(0x901);
    tbs_oid_t os{}, ot{}, ov{};
    const tbs_dbid_t ds = dobj(&os), dt = dobj(&ot);
    const tbs_dbid_t sub = record({os}, 0, 0, {}, {}, view);
    attach(ds, sub);
    attach(dt, record({ot}, 0, 0, {}, {sub}, view));
    // A repository record with data, reached from a version of a derived
    // object.
    const tbs_dbid_t dv = dobj(&ov, 6);
    attach(dv, record({ov}));
    const tool_run::result r = run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

// A record of no view and without data is one the database cannot read:
// reported at the first derived object, passed over at the second.
TEST_P(Crmend, RepositoryRecordWithoutDataIsReportedOnce) {
    tbs_oid_t o1{}, o2{};
    const tbs_dbid_t d1 = dobj(&o1), d2 = dobj(&o2);
    const tbs_dbid_t cr = bare_record({o1, o2});
    attach(d1, cr);
    attach(d2, cr);
    const tool_run::result r = run({"-r"});
    EXPECT_EQ(r.status, 0);
    const std::string failed = "qib_cr_get_view of " + std::to_string(cr) + " failed: ";
    const std::size_t at = r.err.find(failed);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(failed, at + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nProblem with DO " + std::to_string(d1) + "\n"), std::string::npos);
    EXPECT_EQ(r.err.find("Problem with DO " + std::to_string(d2)), std::string::npos);
}

TEST_P(Crmend, RecordOfAViewBelowARepositoryRecordNamesItsView) {
    const tbs_dbid_t view = b().view(0x902, "vhost", "/views/v2");
    tbs_oid_t ov{}, op{};
    // The parent's derived object is walked first.
    const tbs_dbid_t d = dobj(&op), dv = dobj(&ov);
    const tbs_dbid_t sub = record({ov}, 0, 0, {}, {}, view);
    const tbs_dbid_t parent = record({op}, 0, 0, {}, {sub});
    attach(d, parent);
    attach(dv, sub);
    open_tagged();
    tbs_uuid_t uuid{};
    char host[256], path[1024];
    ASSERT_EQ(qib_ob_view_get_info(h, view, 256, host, 1024, path, &uuid), 0);
    const tool_run::result r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Problem with cr found not correctly elevated " + text_of(ov) + " " +
                         std::to_string(sub) + "\n   view vhost:/views/v2 " + text_of(uuid) +
                         "\nProblem with subcr of " + text_of(op) + " " + std::to_string(parent) +
                         "\nProblem with DO " + std::to_string(d) + "\n");
    // Without -r nothing changed.
    EXPECT_EQ(view_of(sub), view);
    // -r: the view's record becomes a repository record naming its view.
    const tool_run::result fix = run({"-r"});
    EXPECT_EQ(fix.status, 0) << fix.err;
    EXPECT_EQ(fix.err, r.err);
    tbs_cr_t got{};
    EXPECT_EQ(view_of(sub, &got), 0);
    EXPECT_EQ(std::string(got.view_text != nullptr ? got.view_text : ""), "vhost:/views/v2");
    EXPECT_TRUE(tbs_uuid_eq(&got.view_uuid, &uuid));
    ASSERT_EQ(got.n_lines, 2u);
    EXPECT_EQ(std::string(got.lines[1]), text_of(ov) + "\n");
    tbs_cr_free_cr_xdr(&got);
    // Mended: a second run has nothing to say.
    const tool_run::result again = run({"-r"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
}

TEST_P(Crmend, RecordOfAViewMetFirstAtTheTopIsCheckedAgainBelowARepositoryRecord) {
    const tbs_dbid_t view = b().view(0x903);
    tbs_oid_t ov{}, op{};
    // Walked first: the view's record at the top, no problem.
    const tbs_dbid_t dv = dobj(&ov), d = dobj(&op);
    const tbs_dbid_t shared = record({ov}, 0, 0, {}, {}, view);
    const tbs_dbid_t parent = record({op}, 0, 0, {}, {shared});
    attach(dv, shared);
    attach(d, parent);
    const tool_run::result r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Problem with cr found not correctly elevated " + text_of(ov) + " " +
                         std::to_string(shared) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Problem with subcr of " + text_of(op) + " " + std::to_string(parent)),
              std::string::npos);
    EXPECT_NE(r.err.find("Problem with DO " + std::to_string(d) + "\n"), std::string::npos);
}

TEST_P(Crmend, ReplacementRecordForTwoDerivedObjects) {
    tbs_oid_t o1{}, o2{}, op{};
    const tbs_dbid_t dp = dobj(&op), d1 = dobj(&o1), d2 = dobj(&o2);
    // Made for two derived objects, in a view, below a repository record.
    const tbs_dbid_t view = b().view(0x905, "vhost5", "/views/v5");
    const tbs_dbid_t cr = record({o1, o2}, 0, 0, {}, {}, view);
    attach(d1, cr);
    attach(d2, cr);
    attach(dp, record({op}, 0, 0, {}, {cr}));
    const tool_run::result r = run({"-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("   view vhost5:/views/v5 "), std::string::npos) << r.err;
    tbs_cr_t got{};
    ASSERT_EQ(view_of(cr, &got), 0);
    EXPECT_EQ(std::string(got.view_text), "vhost5:/views/v5");
    const tbs_uuid_t view_uuid = map_test::uuid_n(0x905), null_uuid{};
    EXPECT_TRUE(tbs_uuid_eq(&got.view_uuid, &view_uuid));
    EXPECT_TRUE(tbs_uuid_eq(&got.oid, &null_uuid));
    EXPECT_EQ(std::string(got.tool), "crmend");
    EXPECT_EQ(std::string(got.dir), "/");
    EXPECT_EQ(got.flags, 0u);
    EXPECT_EQ(got.timeval.tv_usec, 0);
    EXPECT_EQ(got.timeval.tv_sec, got.time);
    EXPECT_EQ(got.uid, static_cast<std::uint32_t>(::getuid()));
    ASSERT_EQ(got.n_lines, 3u);
    EXPECT_EQ(std::string(got.lines[0]), "# Fix for lost config rec for dos:\n");
    EXPECT_EQ(std::string(got.lines[1]), text_of(o1) + "\n");
    EXPECT_EQ(std::string(got.lines[2]), text_of(o2) + "\n");
    EXPECT_EQ(got.n_teskm_predefs + got.n_fs_predefs + got.n_texts + got.n_qib_descs +
                  got.n_teskm_objs + got.n_slinktexts,
              0u);
    tbs_cr_free_cr_xdr(&got);
}

TEST_P(Crmend, FailedRepairExitsOneAndAMissingRecordKeepsZero) {
    const tbs_dbid_t view = b().view(0x904);
    tbs_oid_t o{}, op{}, oo{};
    const tbs_dbid_t dp = dobj(&op), d = dobj(&o);
    const tbs_dbid_t cr = record({o}, 0, 0, {}, {}, view);
    attach(d, cr);
    attach(dp, record({op}, 0, 0, {}, {cr}));
    const tbs_dbid_t orphan = dobj(&oo);
    open_tagged();
    lock(true);
    const tool_run::result r = run({"-r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to qib_cr_set_data on " + std::to_string(cr) + ": "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("qib_do_get_crh " + std::to_string(orphan) + " failed: "),
              std::string::npos)
        << r.err;
    lock(false);
    EXPECT_EQ(view_of(cr), view);
    // Reported only: 0.
    const tool_run::result only = run({});
    EXPECT_EQ(only.status, 0);
    EXPECT_NE(only.err.find("qib_do_get_crh " + std::to_string(orphan) + " failed: "),
              std::string::npos);
}

TEST_P(Crmend, CommandLine) {
    open_tagged();
    const std::string usage = "usage:" + std::string(VELKA_BIN_DIR) + "/crmend [-r] <qib_pname>\n";
    struct row {
        std::vector<std::string> args;
        bool with_path;
    };
    const row rows[] = {
        {{}, false}, {{"-x"}, true}, {{"-r", "-f"}, true}, {{"second"}, true}, {{"-r"}, false}};
    for (const row& c : rows) {
        const tool_run::result r = run(c.args, c.with_path);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err, usage);
    }
    const std::string missing = q->base.path + "/no-such-qib";
    const tool_run::result r = ToolTest::run("crmend", {missing}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to open qib " + missing + "\n"), std::string::npos) << r.err;
}

// The records are the same at every feature level: one level serves.
TEST_P(Crmend, OnATerminalTheRecordsCheckedAreCountedOnALineOfTheirOwn) {
    const tbs_dbid_t view = b().view(0x906);
    std::vector<tbs_dbid_t> subs;
    // 70 records of a view at the top of their derived objects, then again
    // below one repository record: 141 records checked, the count redrawn
    // after every 64.
    for (int i = 0; i < 70; ++i) {
        tbs_oid_t o{};
        const tbs_dbid_t d = dobj(&o);
        subs.push_back(record({o}, 0, 0, {}, {}, view));
        attach(d, subs.back());
    }
    tbs_oid_t op{};
    const tbs_dbid_t dp = dobj(&op);
    attach(dp, record({op}, 0, 0, {}, subs));
    open_tagged();
    EXPECT_EQ(map_make_qib_oid_file(q->storage.c_str(), &qib_oid), 0);
    EXPECT_EQ(map_make_replica_uuid_file(q->storage.c_str(), &replica), 0);
    int status = -1;
    const std::string got = on_terminal({}, &status);
    EXPECT_EQ(status, 0) << got;
    // The count, each time cleared before a message and at the end; the
    // messages whole on lines of their own.
    EXPECT_NE(got.find("\r\033[K64 records checked"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\033[K141 records checked\r\033[K"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\033[KProblem with cr found not correctly elevated "), std::string::npos)
        << got;
    EXPECT_NE(got.find("Problem with DO " + std::to_string(dp) + "\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("records checked", got.rfind("\033[K") + 1), std::string::npos) << got;
}

INSTANTIATE_TEST_SUITE_P(Level8, Crmend, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

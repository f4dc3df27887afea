// crlfmode as a process on a fixture qib: a text element whose versions
// (main branch and a sub-branch) have their data in whole-copy source
// containers, or none, and a binary element with a count it should not
// have.  The counts are the lines plus one, a second run changes nothing,
// -f recounts and takes the file's size, -r clears only the binary
// element's, -d only turns the mode off; bad command lines, a locked qib,
// an element whose cleartext cannot be had and a caller whose privilege
// cannot be established give their exit statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_admin.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "fixture/tool_run.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"

namespace {

using tool_run::file_status;

class Crlfmode : public tool_run::ToolTest<qib_build::InfoTest> {
protected:
    // The qib: its pools, the element types, the two elements and their
    // versions, each with a file status (the binary one with a count).
    // Without the owner's server the qib's owner cannot be asked.
    void build(bool with_unbuilt = false, bool owner_server = true) {
        const tbs_dbid_t main_t = b().brtype("main"), dev_t = b().brtype("dev");
        const tbs_dbid_t text_t = b().type(13, "text_file");
        b().well_known(8, text_t);
        const tbs_dbid_t wc_text_t = b().type(13, "wc_text", text_t);
        const tbs_dbid_t bin_t = b().type(13, "wc_binary");
        tbs_dbid_t main = 0, bmain = 0, umain = 0;
        text = b().element(main_t, 5, "a.txt", wc_text_t, &main);
        v0 = b().version(main);
        v1 = b().version(main);
        const tbs_dbid_t dev = b().branch(v0, dev_t);
        v2 = b().version(dev);
        binary = b().element(main_t, 5, "b.bin", bin_t, &bmain);
        bv = b().version(bmain);
        tbs_dbid_t unbuilt_v = 0;
        if (with_unbuilt) {
            unbuilt = b().element(main_t, 5, "u.txt", text_t, &umain);
            unbuilt_v = b().version(umain);
        }
        const tbs_dbid_t pools[4] = {0, b().pool("src", 1), b().pool("dop", 2),
                                     b().pool("clt", 3)};
        if (owner_server)
            open_tagged();
        else
            ToolTest::open_tagged();
        change([&] {
            int r = db_type_set_info(q->h, wc_text_t, 0, 5, "whole_copy");
            if (r == DB_OK) r = db_type_set_info(q->h, bin_t, 0, 5, "whole_copy");
            if (r == DB_OK) r = db_type_set_info(q->h, text_t, 0, 5, "text_file_delta");
            for (const tbs_dbid_t e : {text, binary, unbuilt})
                if (r == DB_OK && e != 0) r = db_elem_set_info(q->h, e, pools, 4);
            const struct {
                tbs_dbid_t ver;
                const char* container;
            } data[] = {{v0, "1/2/a0"}, {v2, "1/2/a2"}, {bv, "1/2/b0"}, {unbuilt_v, "3/4/u0"}};
            for (const auto& d : data) {
                if (d.ver == 0) continue;
                tbs_dbid_t c = 0;
                if (r == DB_OK) r = db_container_create(q->h, d.container, &c);
                if (r == DB_OK) r = db_ver_set_container(q->h, d.ver, c);
            }
            for (const tbs_dbid_t v : {v0, v1, v2, unbuilt_v}) {
                if (v == 0) continue;
                const tbs_fstat_db_t fs = file_status(0, 0, 100);
                if (r == DB_OK) r = db_obj_set_fstat_db(q->h, v, &fs);
            }
            const tbs_fstat_db_t counted = file_status(5, 0, 100);
            if (r == DB_OK) r = db_obj_set_fstat_db(q->h, bv, &counted);
            return r;
        });
        // The source containers: three lines; one line and a last one
        // without its line end; a binary.
        write("s/src/1/2/a0", "x\ny\nz\n");
        write("s/src/1/2/a2", "one\ntwo");
        write("s/src/1/2/b0", std::string("\0\1\n\2", 4));
    }
    void write(const std::string& rel, const std::string& bytes) {
        const std::string path = q->storage + "/" + rel;
        std::string dir;
        for (std::size_t at = 0; (at = path.find('/', at + 1)) != std::string::npos;) {
            dir = path.substr(0, at);
            ::mkdir(dir.c_str(), 0755);
        }
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The storage-pool test server answers the qib's owner.
    void open_tagged() {
        const std::string ctl = q->storage + ".ctl";
        ::mkdir(ctl.c_str(), 0755);
        const std::string server =
            broker_env::bin_dir() + "/qibsvr_test_server " + q->storage + " " + ctl;
        ToolTest::open_tagged("390514 3 udp " + server + "\n390514 3 tcp " + server + "\n");
    }
    tool_run::result run(const std::vector<std::string>& args, bool with_path = true) {
        return ToolTest::run("crlfmode", args, with_path);
    }
    // The stored status, read again past the handle's caches.
    tbs_fstat_db_t stored(tbs_dbid_t v) {
        EXPECT_EQ(map_db_close(h), 0);
        EXPECT_EQ(map_all_cache_action(h, QIB_CACHE_FLUSH, 0), 0);
        tbs_fstat_db_t fs{};
        EXPECT_EQ(qib_obj_get_stored_fstat_db(h, v, &fs), 0);
        return fs;
    }
    std::uint64_t count(tbs_dbid_t v) {
        const tbs_fstat_db_t fs = stored(v);
        return (static_cast<std::uint64_t>(fs.nlink) << 32) | fs.mode;
    }
    int mode_on() {
        EXPECT_EQ(map_db_close(h), 0);
        EXPECT_EQ(map_all_cache_action(h, QIB_CACHE_FLUSH, 0), 0);
        int on = -1;
        EXPECT_EQ(qib_ob_is_pc_line_count(h, &on), 0);
        return on;
    }
    tbs_dbid_t text = 0, binary = 0, unbuilt = 0, v0 = 0, v1 = 0, v2 = 0, bv = 0;
};

TEST_P(Crlfmode, CountsAreTheLinesPlusOneAndASecondRunChangesNothing) {
    build();
    ASSERT_EQ(mode_on(), 0);
    const tool_run::result r = run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "...\n3 Versions converted\n");
    EXPECT_EQ(mode_on(), 1);
    EXPECT_EQ(count(v0), 4u);
    EXPECT_EQ(count(v1), 1u);  // no data: no lines
    EXPECT_EQ(count(v2), 2u);  // a last line without its end is not counted
    EXPECT_EQ(count(bv), 5u);  // not a text file: left alone
    // Without -f the sizes stay; the rest of the status too.
    const tbs_fstat_db_t fs = stored(v0);
    EXPECT_EQ(fs.size, 100);
    EXPECT_EQ(fs.times[3].tv_sec, 40);
    const credutl_sid_t u11 = credutl_uid_to_sid(11);
    EXPECT_TRUE(credutl_sid_eq(&fs.owner, &u11));
    const tool_run::result again = run({});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "\n0 Versions converted\n");
    // -f recounts, and the size becomes the file's.
    const tool_run::result forced = run({"-f", "-c"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, "...\n3 Versions converted\n");
    EXPECT_EQ(count(v0), 4u);
    EXPECT_EQ(stored(v0).size, 6);
    EXPECT_EQ(stored(v2).size, 7);
    EXPECT_EQ(stored(v1).size, 100);
}

TEST_P(Crlfmode, ClearingNonTextCountsAndTurningTheModeOff) {
    build();
    const tool_run::result r = run({"-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ".\n1 Versions converted\n");
    EXPECT_EQ(count(bv), 0u);
    EXPECT_EQ(count(v0), 0u);
    EXPECT_EQ(mode_on(), 0);  // -r leaves the mode
    // Nothing left to clear.
    EXPECT_EQ(run({"-r"}).out, "\n0 Versions converted\n");
    ASSERT_EQ(run({}).status, 0);
    ASSERT_EQ(mode_on(), 1);
    const tool_run::result off = run({"-d"});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out, "");
    EXPECT_EQ(mode_on(), 0);
    EXPECT_EQ(count(v0), 4u);  // the counts stay
}

TEST_P(Crlfmode, CommandLinesThatAreRefusedChangeNothing) {
    build();
    const std::string usage = "usage: crlfmode [ -c | -d | -r ] [ -f ] <qib storage pname>\n";
    struct row {
        std::vector<std::string> args;
        bool with_path;
    };
    const row rows[] = {{{"-c", "-r"}, true}, {{"-c", "-d"}, true}, {{"-d", "-r"}, true},
                        {{"-x"}, true},       {{}, false},          {{"second"}, true}};
    for (const row& c : rows) {
        const tool_run::result r = run(c.args, c.with_path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(mode_on(), 0);
    EXPECT_EQ(count(v0), 0u);
    EXPECT_EQ(count(bv), 5u);
    // No qib there.
    const tool_run::result none = run({q->base.path + "/none"}, false);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find(q->base.path + "/none"), std::string::npos) << none.err;
}

TEST_P(Crlfmode, ALockedQibAndAnElementWithoutCleartextExitOne) {
    build(true);
    lock(true);
    const tool_run::result locked = run({});
    EXPECT_EQ(locked.status, 1);
    EXPECT_NE(locked.err.find("Operation \"qib_ob_set_pc_line_count\" failed: "), std::string::npos)
        << locked.err;
    EXPECT_EQ(locked.out, "");
    lock(false);
    EXPECT_EQ(mode_on(), 0);
    // The element whose cleartext was never built and cannot be made here
    // fails; the others are converted all the same.
    const tool_run::result r = run({"-c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("on object (dbid "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("3 Versions converted\n"), std::string::npos) << r.out;
    EXPECT_EQ(count(v0), 4u);
    EXPECT_EQ(mode_on(), 0);  // -c leaves the mode
}

// Without a storage-pool server to answer the qib's owner, privilege cannot
// be established: crlfmode refuses before it changes anything.
TEST_P(Crlfmode, ACallerNotKnownToBePrivilegedChangesNothing) {
    build(false, false);
    const tool_run::result r = run({});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Not privileged for qib \"" + q->storage + "\".\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(mode_on(), 0);
    EXPECT_EQ(count(v0), 0u);
    EXPECT_EQ(count(bv), 5u);
}

// The element walk is the same at every feature level: one level serves.
INSTANTIATE_TEST_SUITE_P(Level8, Crlfmode, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

// crlfmode and crmend as processes on the example repository, laid out as
// the example scripts lay it out and loaded with dbingest, its storage-pool
// server started by the stand-in broker.  Its element type "text_file" is
// not the qib's well-known text-file type, so its one file element is no
// text file: a run converts nothing and only turns the mode on.  The five
// versions carry a plain file status (mode 0644, one link), which in the
// words of a line count reads as a count: -r clears them, a second -r has
// nothing left, -d turns the mode off.  The example has no derived
// objects: crmend says nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker_env.h"
#include "fixture/tool_run.h"
#include "qib/map_cache.h"
#include "qib/qib_ob.h"
#include "qib/qib_obj.h"
#include "programs/qibrpc_server/server_env.h"

namespace {

class Example : public server_test::ServerTest {
protected:
    void start() {
        const std::string r = server_test::uuid_text(q->replica);
        ASSERT_TRUE(broker_env::seed(name, "registry/qib_object",
                                     "-qib_replica=" + r +
                                         ";-qib_family=" + server_test::uuid_text(q->qib_oid) +
                                         ";-hostname=localhost;-local_path=" + q->stg + ";\n"));
        ASSERT_TRUE(broker_env::seed(name, "registry/qib_tag",
                                     "-tag=small;-qib_replica=" + r +
                                         ";-hostname=localhost;-global_path=" + q->stg +
                                         ";-region=r1;\n"));
        const std::string s = q->bin + "/qib_server " + q->stg;
        broker_.capture_stderr = true;
        ASSERT_TRUE(broker_.start(name, "390514 3 udp " + s + "\n390514 3 tcp " + s + "\n"));
    }
    tool_run::result run(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> a = args;
        a.push_back(q->stg);
        return tool_run::run(program, a, q->root, q->host);
    }
    // The line counts of the example's file versions, read through a handle
    // of this process (closed again for the next run).
    std::vector<std::uint64_t> counts(int* mode) {
        std::vector<std::uint64_t> out;
        qibinfo* h = nullptr;
        EXPECT_EQ(qib_ob_stg_pname_to_qibh(q->stg.c_str(), 0, &h), 0);
        if (h == nullptr) return out;
        EXPECT_EQ(map_all_cache_action(h, QIB_CACHE_FLUSH, 0), 0);
        qib_cursor_h_t cursor = nullptr;
        do {
            tbs_dbid_t vers[64];
            int n = 0;
            EXPECT_EQ(qib_ob_next_objs(h, 8, &cursor, 64, vers, &n), 0);
            for (int i = 0; i < n; ++i) {
                tbs_fstat_db_t fs{};
                EXPECT_EQ(qib_obj_get_stored_fstat_db(h, vers[i], &fs), 0);
                out.push_back((static_cast<std::uint64_t>(fs.nlink) << 32) | fs.mode);
            }
        } while (cursor != nullptr);
        EXPECT_EQ(qib_ob_is_pc_line_count(h, mode), 0);
        qib_ob_close_resources(&h);
        return out;
    }
};

TEST_F(Example, ModeOnAndOffAndTheCountsOfANonTextElementCleared) {
    start();
    const std::uint64_t plain = (std::uint64_t{1} << 32) | 0644;
    int mode = -1;
    EXPECT_EQ(counts(&mode), std::vector<std::uint64_t>(5, plain));
    EXPECT_EQ(mode, 0);
    const tool_run::result first = run("crlfmode", {});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "\n0 Versions converted\n");
    EXPECT_EQ(counts(&mode), std::vector<std::uint64_t>(5, plain));
    EXPECT_EQ(mode, 1);
    const tool_run::result r = run("crlfmode", {"-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ".....\n5 Versions converted\n");
    EXPECT_EQ(counts(&mode), std::vector<std::uint64_t>(5, 0));
    EXPECT_EQ(mode, 1);
    const tool_run::result again = run("crlfmode", {"-r"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "\n0 Versions converted\n");
    // -c with -r: the usage, nothing changed.
    const tool_run::result both = run("crlfmode", {"-c", "-r"});
    EXPECT_EQ(both.status, 2);
    const tool_run::result off = run("crlfmode", {"-d"});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out, "");
    EXPECT_EQ(counts(&mode), std::vector<std::uint64_t>(5, 0));
    EXPECT_EQ(mode, 0);
    const tool_run::result mend = run("crmend", {"-r"});
    EXPECT_EQ(mend.status, 0) << mend.err;
    EXPECT_EQ(mend.err, "");
}

}  // namespace

BROKER_ENV_MAIN()

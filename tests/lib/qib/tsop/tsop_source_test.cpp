// The source containers of new elements, branches and versions and of
// removals, with recording managers, storage-pool steps of the test's own
// over the pool directories, and a file-transfer service of the test's own
// for pools on another host.
#include <fcntl.h>

#include <cstring>

#include "broker_env.h"
#include "fixture/remote_storage.h"
#include "qib/qib_xfer.h"
#include "qib/map_testing.h"
#include "qib/pool.h"
#include "tsop_fixture.h"

namespace fake {
namespace fs = std::filesystem;
std::vector<std::string> log;
// Root of the storage directory, set by the fixture's SetUp. The transfer functions join it with
// the relative names they are given.
std::string stg;
// Transfer attempts, counted before the copy is tried, so a failed transfer counts as well.
int recvs = 0, sends = 0;
// The pool's directory, or an empty string when the path lookup fails.
std::string dir(qibinfo* qibh, tbs_dbid_t pool) {
    char buf[1024] = "";
    return pool_get_pname(qibh, pool, 0, sizeof buf, buf) == 0 ? buf : "";
}
// The target is opened, and so truncated, only once the source has opened. A missing source
// therefore leaves the target as it was.
bool copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return static_cast<bool>(out);
}
}  // namespace fake

// Gets a leaf name, turns it into a path inside the pool and makes an empty file there. buf
// receives the path relative to the pool directory, which is the form the permanent and delete
// steps take back.
tbs_status_t pool_create_tmp_source_container_full(qibinfo* qibh, tbs_dbid_t pool,
                                                   const tbs_oid_t* oid, const tbs_fstat_full_t* full,
                                                   int size, char* buf) {
    char leaf[256] = "";
    tbs_status_t st = pool_gen_tmp_container_leafname(sizeof leaf, leaf);
    if (st == TBS_STATUS_OK) st = pool_gen_pname_in_pool(qibh, pool, oid, leaf, 0, size, buf);
    if (st != TBS_STATUS_OK) return st;
    const fake::fs::path path = fake::fs::path(fake::dir(qibh, pool)) / buf;
    // The generated path may run through subdirectories that do not exist yet, and open with
    // O_CREAT makes only the file itself.
    fake::fs::create_directories(path.parent_path());
    // O_EXCL turns a name already in use into an error, so an existing container is not handed out
    // as a new one.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) return TBS_ST_ERROR;
    ::close(fd);
    // The mode is logged in decimal: the fixture's 0640 is 6*64 + 4*8 = 416. The entry is added
    // only once the file exists.
    fake::log.push_back("create kind " + std::to_string(full->kind) + " " +
                        std::to_string(full->word2) + " mode " + std::to_string(full->db.mode));
    return TBS_STATUS_OK;
}

// Renames the temporary container within its own directory to the manager's name, a dash and the
// dense form of the naming oid. buf receives the new path relative to the pool.
tbs_status_t pool_make_source_container_permanent(qibinfo* qibh, tbs_dbid_t pool,
                                                  const tbs_oid_t* naming, const tbs_oid_t*,
                                                  tbs_dbid_t rolemap, const tbs_fstat_db_t*,
                                                  const char* mgr, const char* tmp, int size,
                                                  char* buf) {
    char dense[64] = "";
    tbs_oid_to_dstr(naming, dense);
    std::string leaf = tmp;
    // Keeps the directory part and replaces the leaf: "1/2/tmp" for manager rec becomes "1/2/rec-"
    // plus the oid. Without a slash, rfind gives npos, npos + 1 wraps to 0, and the directory part
    // is empty.
    leaf = leaf.substr(0, leaf.rfind('/') + 1) + mgr + "-" + dense;
    const std::string d = fake::dir(qibh, pool);
    if (::rename((d + "/" + tmp).c_str(), (d + "/" + leaf).c_str()) != 0) return TBS_ST_ERROR;
    std::snprintf(buf, static_cast<std::size_t>(size), "%s", leaf.c_str());
    // Logged after the rename, so a "permanent" entry means that the container has its final name.
    fake::log.push_back("permanent " + std::string(mgr) + "-" + dense + " rolemap " +
                        std::to_string(rolemap));
    return TBS_STATUS_OK;
}

// Logs the request first and reports success whatever unlink returns. That the file is really gone
// is checked by the tests, which compare the file list before and after.
tbs_status_t pool_delete_container(qibinfo* qibh, tbs_dbid_t pool, const char* pname) {
    fake::log.push_back("delete");
    ::unlink((fake::dir(qibh, pool) + "/" + pname).c_str());
    return TBS_STATUS_OK;
}

// The test's file-transfer service, over the storage directory.
tbs_status_t qib_xfer_get_fstat(qibinfo*, const char*, int, tbs_fstat_db_t*) {
    // Fails without filling the record, so code that goes through this call gets no file status.
    return TBS_ST_ERROR;
}
// Fetches a file from the storage directory to a local path. A failed copy of either side is
// reported as TBS_ST_ENOENT.
tbs_status_t qib_xfer_recvfile(qibinfo*, const char* rel, std::size_t, char* local,
                               zephfs_handle**) {
    ++fake::recvs;
    return fake::copy(fake::stg + "/" + rel, local) ? TBS_STATUS_OK : TBS_ST_ENOENT;
}
tbs_status_t qib_xfer_sendfile(qibinfo*, const char* local, const char* rel, zephfs_handle**) {
    ++fake::sends;
    const std::string to = fake::stg + "/" + rel;
    // The target must exist already: the container has to be created in the pool before its data
    // is sent, and a send that comes first fails.
    return fake::fs::exists(to) && fake::copy(local, to) ? TBS_STATUS_OK : TBS_ST_ERROR;
}

namespace {

namespace fs = std::filesystem;
using tsop_test::oid_text;
using tsop_test::slurp;

// Fixture for the container tests. It supplies new data in a file of its own, a predecessor
// container holding "old" in the pool's source area, and the protection record passed to the
// calls.
class Source : public tsop_test::TsopTest {
protected:
    void SetUp() override {
        // The base runs first because stg, used by the lines that follow, belongs to it.
        TsopTest::SetUp();
        // The fake state is global and outlives a test, so what an earlier test left is cleared
        // here.
        fake::log.clear();
        fake::stg = stg;
        fake::recvs = fake::sends = 0;
        // Appears as mode 416 in the log of created containers.
        fstat.mode = 0640;
        fstat.nlink = 77;  // the role map
        data = stg + "/data";
        std::ofstream(data) << "new data";
        // The predecessor's container.
        fs::create_directories(stg + "/s/src/1/2");
        // Tests name this file "1/2/pred", relative to the pool's source area.
        std::ofstream(stg + "/s/src/1/2/pred") << "old";
    }
    void TearDown() override {
        map_set_clock_for_test(nullptr);
        TsopTest::TearDown();
    }
    // Container data through the file-transfer service from here on.
    void remote() { qib_build::use_remote_storage(h); }
    // Full path of a container from the leaf that a call returned, for reading or removing the
    // file directly.
    std::string src(const std::string& leaf) const { return stg + "/s/src/" + leaf; }
    // The log entry expected when a container named after this oid is made permanent; 77 is the
    // role map that SetUp puts into fstat.nlink.
    std::string permanent(const tbs_oid_t& naming, const char* mgr = "rec") const {
        char dense[64] = "";
        tbs_oid_to_dstr(&naming, dense);
        return std::string("permanent ") + mgr + "-" + dense + " rolemap 77";
    }
    std::string o(const tbs_oid_t& oid) const { return oid_text(oid); }

    tbs_fstat_db_t fstat{};
    std::string data;
};

TEST_P(Source, ANewElementsContainer) {
    // The manager writes the output it is given (slot 5).
    op("rec", "create_element", 103, "printf element > \"$5\"");
    // Starts as junk so that a call that leaves the buffer alone is noticed.
    char leaf[1024] = "junk";
    ASSERT_EQ(tsop_create_element(h, rec_t, pools[1], 0x1a, &rec_oid, &rv_oid, &rv2_oid, &fstat,
                                  sizeof leaf, leaf),
              0);
    // The complete order of steps: one temporary container created, then made permanent under the
    // version's oid. No delete may appear between or after them.
    EXPECT_EQ(fake::log,
              (std::vector<std::string>{"create kind 1 0 mode 416", permanent(rv2_oid)}));
    EXPECT_EQ(slurp(src(leaf)), "element");
    const std::vector<std::string> c = calls("rec", "create_element");
    ASSERT_EQ(c.size(), 1u);
    // The last field is the output path, which has a generated name, so the record is cut at its
    // last bar and the rest compared exactly. The tag 0x1a reaches the manager as "1a",
    // hexadecimal without a prefix.
    EXPECT_EQ(c[0].substr(0, c[0].rfind('|')),
              "create_element|1a|" + o(rec_oid) + "|" + o(rv_oid) + "|" + o(rv2_oid));
    // rfind with position 0 is a test for a prefix: the manager was given a path directly inside
    // the pool's source area.
    EXPECT_EQ(c[0].substr(c[0].rfind('|') + 1).rfind(stg + "/s/src/", 0), 0u);
    EXPECT_EQ(fstat.nlink, 77u);
    // Whole copy: an empty container made permanent, no manager run.
    fake::log.clear();
    ASSERT_EQ(tsop_create_element(h, wc_t, pools[1], 0, &rec_oid, &rv_oid, &rv2_oid, &fstat,
                                  sizeof leaf, leaf),
              0);
    EXPECT_EQ(fake::log.back(), permanent(rv2_oid, "whole_copy"));
    EXPECT_EQ(slurp(src(leaf)), "");
    // Failures leave no temporary container.
    const std::set<std::string> before = files();
    // Exit status 103 was accepted above. Status 1 is reported as a failed operation, while 105 is
    // a value the caller does not know, and it gets a message of its own.
    for (const auto& [exit_status, said] :
         {std::pair{1, "Type manager \"rec\" failed create_element operation."},
          {104 + 1, "Unexpected value (105) returned by type manager \"rec\""}}) {
        op("rec", "create_element", exit_status);
        capture();
        EXPECT_EQ(tsop_create_element(h, rec_t, pools[1], 0, &rec_oid, &rv_oid, &rv2_oid, &fstat,
                                      sizeof leaf, leaf),
                  TBS_ST_ERROR);
        EXPECT_NE(captured().find(said), std::string::npos);
        // The buffer still held the name from the preceding call, so an empty string shows that
        // failure clears it.
        EXPECT_STREQ(leaf, "");
        EXPECT_EQ(files(), before);
    }
}

TEST_P(Source, ANewBranchsContainerAndItsDispositions) {
    struct row {
        int exit_status;
        tbs_status_t want;
        int disposition;
        bool kept;
    };
    // Status 103 means replaced and 104 added, and both keep the container. Status 102 is a
    // success that yields no container; 1 and 7 are errors.
    for (const row& r :
         {row{103, 0, TSOP_DISP_REPLACED, true}, row{104, 0, TSOP_DISP_ADDED, true},
          row{102, 0, TSOP_DISP_NONE, false}, row{1, TBS_ST_ERROR, TSOP_DISP_NONE, false},
          row{7, TBS_ST_ERROR, TSOP_DISP_NONE, false}}) {
        SCOPED_TRACE(r.exit_status);
        // Slot 8 is the predecessor and slot 4 the output. The script copies "old" and appends
        // "+branch", so the result proves that both paths were right.
        op("rec", "create_branch", r.exit_status, "cat \"$8\" > \"$4\"; printf +branch >> \"$4\"");
        // Cleared for each row, so that the last entry checked below belongs to this row's call.
        fake::log.clear();
        const std::set<std::string> before = files();
        char leaf[1024] = "junk";
        int disp = 9;
        capture();
        EXPECT_EQ(tsop_create_branch(h, rec_t, pools[1], 0xff, &rec_oid, &rv_oid, &rv2_oid, &ov_oid,
                                     &wv_oid, 42, "1/2/pred", &fstat, sizeof leaf, leaf, &disp),
                  r.want);
        captured();
        EXPECT_EQ(disp, r.disposition);
        const std::vector<std::string> c = calls("rec", "create_branch");
        ASSERT_EQ(c.size(), 1u);
        // The output path lies in the middle of the record. Cutting before the first oid that
        // follows it, and then at the last bar, leaves the fields ahead of it: name, tag and the
        // two version oids. The element's oid is not among them.
        const std::string out = c[0].substr(0, c[0].find("|" + o(ov_oid)));
        EXPECT_EQ(out.substr(0, out.rfind('|')),
                  "create_branch|ff|" + o(rv_oid) + "|" + o(rv2_oid));
        EXPECT_EQ(c[0].substr(c[0].find("|" + o(ov_oid))),
                  "|" + o(ov_oid) + "|" + o(wv_oid) + "|42|" + src("1/2/pred"));
        // Kept containers are removed by the test itself, so that the file list can be compared
        // with the one taken before the call in every row.
        if (r.kept) {
            EXPECT_EQ(slurp(src(leaf)), "old+branch");
            EXPECT_EQ(fake::log.back(), permanent(rv2_oid));
            ::unlink(src(leaf).c_str());
        } else {
            EXPECT_STREQ(leaf, "");
            // Without a result the temporary container is still created first, and deleting it is
            // the last step.
            EXPECT_EQ(fake::log.back(), "delete");
        }
        EXPECT_EQ(files(), before);
    }
    // Whole copy: nothing done.
    fake::log.clear();
    char leaf[1024] = "";
    int disp = 9;
    ASSERT_EQ(tsop_create_branch(h, wc_t, pools[1], 0, &rec_oid, &rv_oid, &rv2_oid, &ov_oid,
                                 &wv_oid, 1, "1/2/pred", &fstat, sizeof leaf, leaf, &disp),
              0);
    EXPECT_EQ(disp, TSOP_DISP_NONE);
    EXPECT_TRUE(fake::log.empty());
    // With a transaction already open on the handle, the call is refused. The manager's last set
    // status, 7, would give the same error, so it is the empty log that shows the refusal came
    // before a container was made.
    ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
    disp = 9;
    EXPECT_EQ(tsop_create_branch(h, rec_t, pools[1], 0, &rec_oid, &rv_oid, &rv2_oid, &ov_oid,
                                 &wv_oid, 1, "1/2/pred", &fstat, sizeof leaf, leaf, &disp),
              TBS_ST_ERROR);
    EXPECT_EQ(disp, TSOP_DISP_NONE);
    // The refused call must leave the caller's transaction open, or ending it here would not
    // succeed.
    EXPECT_EQ(map_db_end_trans_ext(h), 0);
    EXPECT_TRUE(fake::log.empty());
    expect_clean();
}

TEST_P(Source, ANewVersionsContainerAndItsExitStatuses) {
    struct row {
        int exit_status, identical_ok;
        tbs_status_t want;
        int disposition;
        const char* said;
    };
    // Adding 0x80 to the status marks data identical to the predecessor: 0x80 + 104 = 232 counts
    // as 104 if identical_ok is set and is refused otherwise. Status 2 comes back as 1034, the
    // result also expected below for a missing predecessor.
    for (const row& r :
         {row{104, 0, 0, TSOP_DISP_ADDED, nullptr}, row{103, 0, 0, TSOP_DISP_REPLACED, nullptr},
          row{0x80 + 104, 1, 0, TSOP_DISP_ADDED, nullptr},
          row{0x80 + 104, 0, TBS_ST_ERROR, TSOP_DISP_NONE,
              "By default, won't create version with data identical to predecessor."},
          row{102, 0, 0, TSOP_DISP_NONE, nullptr}, row{2, 0, 1034, TSOP_DISP_NONE, nullptr},
          row{1, 0, TBS_ST_ERROR, TSOP_DISP_NONE,
              "Type manager \"rec\" failed create_version operation."},
          row{99, 0, TBS_ST_ERROR, TSOP_DISP_NONE, "Unexpected value (99)"}}) {
        SCOPED_TRACE(r.exit_status);
        // Slot 10 is the new data and slot 5 the output. The braces are needed, since the shell
        // reads $10 as $1 followed by a 0.
        op("rec", "create_version", r.exit_status, "cat \"${10}\" > \"$5\"");
        const std::set<std::string> before = files();
        char leaf[1024] = "junk";
        int disp = 9;
        capture();
        EXPECT_EQ(tsop_create_version(h, rec_t, pools[1], 3, &rec_oid, &rv_oid, &rv2_oid, 5,
                                      &ov_oid, &wv_oid, 6, "1/2/pred", data.c_str(), &fstat,
                                      r.identical_ok, sizeof leaf, leaf, &disp),
                  r.want);
        const std::string said = captured();
        if (r.said != nullptr) {
            EXPECT_NE(said.find(r.said), std::string::npos) << said;
        }
        EXPECT_EQ(disp, r.disposition);
        const std::vector<std::string> c = calls("rec", "create_version");
        ASSERT_EQ(c.size(), 1u);
        // The output path comes right after this head and has a generated name, so the record is
        // checked in two pieces, before and after it.
        const std::string head = "create_version|3|" + o(rv_oid) + "|" + o(rv2_oid) + "|5|";
        EXPECT_EQ(c[0].rfind(head, 0), 0u);
        EXPECT_EQ(c[0].substr(c[0].find("|" + o(ov_oid))),
                  "|" + o(ov_oid) + "|" + o(wv_oid) + "|6|" + src("1/2/pred") + "|" + data);
        if (r.disposition == TSOP_DISP_ADDED || r.disposition == TSOP_DISP_REPLACED) {
            EXPECT_EQ(slurp(src(leaf)), "new data");
            ::unlink(src(leaf).c_str());
        } else {
            EXPECT_STREQ(leaf, "");
        }
        EXPECT_EQ(files(), before);
    }
    // A predecessor gone, data that cannot be read: nothing run.
    op("rec", "create_version", 104);
    char leaf[1024] = "";
    int disp = 9;
    EXPECT_EQ(tsop_create_version(h, rec_t, pools[1], 0, &rec_oid, &rv_oid, &rv2_oid, 0, &ov_oid,
                                  &wv_oid, 0, "1/2/gone", data.c_str(), &fstat, 0, sizeof leaf,
                                  leaf, &disp),
              1034);
    // Here the predecessor exists and only the data file is missing, so the message can be blamed
    // on the data alone.
    capture();
    EXPECT_EQ(tsop_create_version(h, rec_t, pools[1], 0, &rec_oid, &rv_oid, &rv2_oid, 0, &ov_oid,
                                  &wv_oid, 0, "1/2/pred", (stg + "/nodata").c_str(), &fstat, 0,
                                  sizeof leaf, leaf, &disp),
              TBS_ST_ERROR);
    EXPECT_NE(captured().find("Unable to store new version due to unavailable cleartext."),
              std::string::npos);
    EXPECT_TRUE(calls("rec", "create_version").empty());
    // Whole copy: the data stored whole.
    fake::log.clear();
    ASSERT_EQ(tsop_create_version(h, wc_t, pools[1], 0, &rec_oid, &rv_oid, &rv2_oid, 0, &ov_oid,
                                  &wv_oid, 0, "1/2/pred", data.c_str(), &fstat, 0, sizeof leaf,
                                  leaf, &disp),
              0);
    EXPECT_EQ(disp, TSOP_DISP_ADDED);
    // Matches the data file byte for byte, with no manager script involved in writing it.
    EXPECT_EQ(slurp(src(leaf)), "new data");
    EXPECT_EQ(fake::log.back(), permanent(rv2_oid, "whole_copy"));
}

TEST_P(Source, LargeDataNeedsAManagerOfLargeVersions) {
    op("rec", "create_version", 104);
    op("rec", "create_version64", 104);
    struct row {
        std::int64_t size;
        bool flag;
        tbs_status_t want;
        const char* ran;
    };
    // 2147483647 is 2^31 - 1, the largest size that still goes to create_version. One byte more
    // needs create_version64, and the manager must declare it with a large_versions file.
    for (const row& r : {row{2147483647, false, 0, "create_version"},
                         row{2147483648, false, TBS_ST_ERROR, nullptr},
                         row{2147483648, true, 0, "create_version64"}}) {
        SCOPED_TRACE(r.size);
        // Extends the file without writing its contents, so that a size of 2 GiB costs little. The
        // manager scripts here only exit and do not read it.
        ASSERT_EQ(::truncate(data.c_str(), r.size), 0);
        // The marker file stays once made, so the row without it has to come before the row with
        // it.
        if (r.flag) std::ofstream(mgrs + "/rec/large_versions") << "";
        op("rec", "create_version", 104);
        op("rec", "create_version64", 104);
        char leaf[1024] = "";
        int disp = 9;
        capture();
        EXPECT_EQ(tsop_create_version(h, rec_t, pools[1], 0, &rec_oid, &rv_oid, &rv2_oid, 0,
                                      &ov_oid, &wv_oid, 0, "1/2/pred", data.c_str(), &fstat, 0,
                                      sizeof leaf, leaf, &disp),
                  r.want);
        const std::string said = captured();
        if (r.ran == nullptr) {
            // The message names create_version64 although no manager was run, as the call counts
            // below show.
            EXPECT_NE(said.find("Type manager \"rec\" failed create_version64 operation."),
                      std::string::npos);
        }
        // Exactly the operation named by the row ran once and the other not at all; for a null
        // name both counts are 0.
        for (const char* name : {"create_version", "create_version64"})
            EXPECT_EQ(calls("rec", name).size(),
                      r.ran != nullptr && std::strcmp(r.ran, name) == 0 ? 1u : 0u)
                << name;
        if (leaf[0] != '\0') ::unlink(src(leaf).c_str());
    }
    ::unlink(data.c_str());
}

TEST_P(Source, RemovingBranchesAndVersions) {
    // Slot 2 is the output here, and slot 1 the container being rewritten.
    op("rec", "delete_branches_versions", 103, "printf rest > \"$2\"");
    tbs_fstat_db_t stored{};
    stored.kind = 1;
    stored.mode = 0444;
    const tbs_oid_t branches[] = {rv_oid, ov_oid};
    const tbs_oid_t versions[] = {wv_oid};
    char leaf[1024] = "";
    int disp = 9;
    ASSERT_EQ(tsop_delete_branches_versions(h, rec_t, pools[1], &rec_oid, branches, 2, versions, 1,
                                            "1/2/pred", &stored, sizeof leaf, leaf, &disp),
              0);
    EXPECT_EQ(disp, TSOP_DISP_REPLACED);
    EXPECT_EQ(slurp(src(leaf)), "rest");
    const std::vector<std::string> c = calls("rec", "delete_branches_versions");
    ASSERT_EQ(c.size(), 1u);
    const std::string head = "delete_branches_versions|" + src("1/2/pred") + "|";
    // The output path between this head and "-branches" is generated, so it is left out of the
    // comparison.
    EXPECT_EQ(c[0].rfind(head, 0), 0u);
    EXPECT_EQ(c[0].substr(c[0].find("|-branches")),
              "|-branches|" + o(rv_oid) + "|" + o(ov_oid) + "|-versions|" + o(wv_oid));
    // Named after the first version; the element's protection (no role map).
    char dense[64] = "";
    tbs_oid_to_dstr(&wv_oid, dense);
    EXPECT_EQ(fake::log.back(), std::string("permanent rec-") + dense + " rolemap 0");
    // One branch and no version: named after the element.
    ASSERT_EQ(tsop_delete_branches_versions(h, rec_t, pools[1], &rec_oid, branches, 1, nullptr, 0,
                                            "1/2/pred", &stored, sizeof leaf, leaf, &disp),
              0);
    tbs_oid_to_dstr(&rec_oid, dense);
    EXPECT_EQ(fake::log.back(), std::string("permanent rec-") + dense + " rolemap 0");
    // Index 1 is the second run. With no versions to remove, the "-versions" keyword is still
    // passed, with nothing after it.
    EXPECT_EQ(calls("rec", "delete_branches_versions")[1].substr(
                  calls("rec", "delete_branches_versions")[1].find("|-branches")),
              "|-branches|" + o(rv_oid) + "|-versions");
    struct row {
        int exit_status;
        tbs_status_t want;
        int disposition;
    };
    // Status 104, which means added for branches and versions, is an unexpected value for a
    // removal and ends as a failed delete, just like status 1.
    for (const row& r : {row{101, 0, TSOP_DISP_UNCHANGED}, row{102, 0, TSOP_DISP_NONE},
                         row{1, TBS_ST_ERROR, TSOP_DISP_DELETE_FAILED},
                         row{104, TBS_ST_ERROR, TSOP_DISP_DELETE_FAILED}}) {
        SCOPED_TRACE(r.exit_status);
        op("rec", "delete_branches_versions", r.exit_status);
        const std::set<std::string> before = files();
        capture();
        EXPECT_EQ(tsop_delete_branches_versions(h, rec_t, pools[1], &rec_oid, branches, 1, versions,
                                                1, "1/2/pred", &stored, sizeof leaf, leaf, &disp),
                  r.want);
        captured();
        EXPECT_EQ(disp, r.disposition);
        EXPECT_EQ(files(), before);
    }
    // Whole copy: nothing rewritten; nothing to remove is refused.
    fake::log.clear();
    ASSERT_EQ(tsop_delete_branches_versions(h, wc_t, pools[1], &rec_oid, branches, 1, nullptr, 0,
                                            "1/2/pred", &stored, sizeof leaf, leaf, &disp),
              0);
    EXPECT_EQ(disp, TSOP_DISP_UNCHANGED);
    // Both counts are 0. The empty log below shows that the refusal comes before a temporary
    // container is created.
    EXPECT_EQ(tsop_delete_branches_versions(h, rec_t, pools[1], &rec_oid, nullptr, 0, nullptr, 0,
                                            "1/2/pred", &stored, sizeof leaf, leaf, &disp),
              TBS_ST_ERROR);
    EXPECT_TRUE(fake::log.empty());
}

// Through the file-transfer service: the predecessor fetched only for the
// managers that read it, the output stored into the new container.
TEST_P(Source, PoolsOnAnotherHostGoThroughTheService) {
    remote();
    // Writes the predecessor (slot 9) and then the data (slot 10), so the stored text shows
    // whether the predecessor was fetched.
    op("rec", "create_version", 104, "cat \"$9\" \"${10}\" > \"$5\"");
    op("z_whole_copy", "create_version", 104, "cat \"$9\" \"${10}\" > \"$5\"");
    struct row {
        tbs_dbid_t type;
        const char* mgr;
        int recvs;
        const char* stored;
    };
    // The same script runs for both managers. For z_whole_copy the predecessor is not fetched, so
    // cat finds no file in slot 9 and only "new data" is stored.
    for (const row& r :
         {row{rec_t, "rec", 1, "oldnew data"}, row{zwc_t, "z_whole_copy", 0, "new data"}}) {
        SCOPED_TRACE(r.mgr);
        fake::recvs = fake::sends = 0;
        char leaf[1024] = "";
        int disp = 9;
        ASSERT_EQ(tsop_create_version(h, r.type, pools[1], 0, &rec_oid, &rv_oid, &rv2_oid, 0,
                                      &ov_oid, &wv_oid, 0, "1/2/pred", data.c_str(), &fstat, 0,
                                      sizeof leaf, leaf, &disp),
                  0);
        EXPECT_EQ(fake::recvs, r.recvs);
        // One send for each version: the manager's local output goes into the container that was
        // already created in the pool.
        EXPECT_EQ(fake::sends, 1);
        EXPECT_EQ(slurp(src(leaf)), r.stored);
        // The manager read and wrote local files, gone now.
        std::vector<std::string> slots;
        std::istringstream in(calls(r.mgr, "create_version").back());
        // Splitting at the bars puts the operation name at index 0, so an index equals the shell's
        // slot number. Ten arguments and the name make 11.
        for (std::string f; std::getline(in, f, '|');) slots.push_back(f);
        ASSERT_EQ(slots.size(), 11u);
        // Output and predecessor only. Slot 10 is the caller's own data file, which lies under the
        // storage directory and must survive.
        for (const std::size_t i : {5u, 9u}) {
            EXPECT_EQ(slots[i].rfind(stg, 0), std::string::npos) << slots[i];
            EXPECT_FALSE(fs::exists(slots[i])) << slots[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, Source, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

// Finding the type manager and the three steps of cleartext construction,
// with recording managers run by the type-manager runner and storage-pool
// steps of the test's own over the pool directories.
#include <fcntl.h>

#include <cstring>
#include <tuple>

#include "broker_env.h"
#include "qib/ver.h"
#include "qib/pool.h"
#include "tsop_fixture.h"

namespace pool_fake {
// Shared by the three steps below and read by the tests as a record of what cleartext construction
// asked of the pool. A create is logged once its file exists, while a publish or delete is logged
// before it is tried, so a failed publish shows here too.
std::vector<std::string> log;  // "create <tmp>", "permanent <tmp> <final>", "delete <path>"
std::string dir(qibinfo* qibh, tbs_dbid_t pool) {
    char buf[1024] = "";
    return pool_get_pname(qibh, pool, 0, sizeof buf, buf) == 0 ? buf : "";
}
}  // namespace pool_fake

// The name handed back in tmp is relative to the pool, since it is joined to the pool's directory
// to make the file. That same relative form is what the tests later pass to the clean-up.
tbs_status_t pool_create_tmp_cltxt_container(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t* oid,
                                             tbs_fstat_db_t*, int size, char* tmp) {
    char leaf[256] = "";
    tbs_status_t st = pool_gen_tmp_container_leafname(sizeof leaf, leaf);
    // The leaf alone would not place the file: the oid chooses the hash directories, so a
    // version's temporary and final containers share a directory.
    if (st == TBS_STATUS_OK) st = pool_gen_pname_in_pool(qibh, pool, oid, leaf, 0, size, tmp);
    if (st != TBS_STATUS_OK) return st;
    const tsop_test::fs::path full = tsop_test::fs::path(pool_fake::dir(qibh, pool)) / tmp;
    tsop_test::fs::create_directories(full.parent_path());
    // O_EXCL makes a clash with an existing name an error, so two constructions cannot end up
    // writing to one temporary container.
    const int fd = ::open(full.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) return TBS_ST_ERROR;
    ::close(fd);
    pool_fake::log.push_back(std::string("create ") + tmp);
    return TBS_STATUS_OK;
}

// On failure the temporary container is left where it is, and removing it falls to the caller
// through pool_delete_container.
tbs_status_t pool_make_cltxt_container_permanent(qibinfo* qibh, tbs_dbid_t pool, const tbs_oid_t*,
                                                 const char* tmp, const char* final_name) {
    pool_fake::log.push_back(std::string("permanent ") + tmp + " " + final_name);
    const std::string d = pool_fake::dir(qibh, pool);
    // A hard link refuses an existing final name with EEXIST, where a rename would silently
    // replace it. This is what keeps the first container when a second construction of the same
    // version finishes later.
    if (::link((d + "/" + tmp).c_str(), (d + "/" + final_name).c_str()) != 0)
        return errno == EEXIST ? TBS_ST_EEXIST : TBS_ST_ERROR;
    ::unlink((d + "/" + tmp).c_str());
    return TBS_STATUS_OK;
}

// The result of the unlink is not looked at, so deleting a container that is already gone still
// counts as success.
tbs_status_t pool_delete_container(qibinfo* qibh, tbs_dbid_t pool, const char* pname) {
    pool_fake::log.push_back(std::string("delete ") + pname);
    ::unlink((pool_fake::dir(qibh, pool) + "/" + pname).c_str());
    return TBS_STATUS_OK;
}

// Whether the caller may read an object: every object but those the test
// names, as a qib without read checks answers.
namespace readable_fake {
// Global to the process, so a test that fills it has to empty it again or later tests would be
// refused their reads.
std::set<tbs_dbid_t> unreadable;
}  // namespace readable_fake

// A refusal is told through the flag, not the status: the call itself succeeds for an unreadable
// object.
tbs_status_t obj_is_readable(qibinfo*, tbs_dbid_t obj, std::int32_t, int* flag) {
    *flag = readable_fake::unreadable.count(obj) != 0 ? 0 : 1;
    return TBS_STATUS_OK;
}

namespace {

namespace fs = std::filesystem;
using tsop_test::oid_text;
using tsop_test::slurp;

class Cltxt : public tsop_test::TsopTest {
protected:
    void SetUp() override {
        TsopTest::SetUp();
        // The log is a global and outlives one test; without this the checks on its whole content
        // would see entries of the test before.
        pool_fake::log.clear();
    }
    // A temporary container of the version, made as the first step makes it.
    std::string prepared(const tbs_oid_t& oid) {
        // Starts at 1 so that the check for 0 below proves the call wrote the flag.
        int wc = 1;
        char mgr[256] = "", tmp[1024] = "";
        tbs_fstat_db_t fstat{};
        // The type is fixed to rec_t, so the oid should be that of a version whose element has
        // this type. Each call adds one "create" entry to the log, which tests expecting an empty
        // log have to clear.
        EXPECT_EQ(tsop_construct_ver_prep(h, rec_t, pools[3], &oid, &fstat, &wc, sizeof mgr, mgr,
                                          sizeof tmp, tmp),
                  0);
        EXPECT_EQ(wc, 0);
        EXPECT_STREQ(mgr, "rec");
        return tmp;
    }
};

TEST_P(Cltxt, TheManagerOfEachKindOfElementType) {
    struct row {
        tbs_dbid_t type;
        const char* want;
        int whole_copy;
    };
    // The z_whole_copy row shows that the whole name decides: a name that merely contains
    // whole_copy is not treated as the whole-copy manager.
    for (const row& r :
         {row{rec_t, "rec", 0}, row{wc_t, "whole_copy", 1}, row{zwc_t, "z_whole_copy", 0},
          // Blanks and tabs become "_" after the whole-copy test.
          row{blank_t, "my_mgr_x", 0},
          // Inherited from the supertype.
          row{sub_t, "rec", 0},
          // Directory elements have the directory manager.
          row{dir_t, "directory", 0}}) {
        SCOPED_TRACE(r.want);
        char buf[256] = "junk";
        int wc = 7;
        ASSERT_EQ(tsop_find_mgr_name(h, r.type, sizeof buf, buf, &wc), 0);
        EXPECT_STREQ(buf, r.want);
        EXPECT_EQ(wc, r.whole_copy);
        int cached = 7;
        // This second way to ask must agree with the flag from tsop_find_mgr_name for the same
        // type.
        ASSERT_EQ(tsop_uses_wc_mgr(h, r.type, &cached), 0);
        EXPECT_EQ(cached, r.whole_copy);
    }
    capture();
    char buf[256] = "junk";
    int wc = 7;
    EXPECT_EQ(tsop_find_mgr_name(h, none_t, sizeof buf, buf, &wc), TBS_ST_ERROR);
    EXPECT_NE(captured().find("No type manager for type \"no_mgr\"."), std::string::npos);
    // A failed lookup still resets both outputs, here from "junk" and 7, so a caller cannot go on
    // with an old manager name or flag.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(wc, 0);
    // Inside the caller's transaction too.
    ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
    EXPECT_EQ(tsop_find_mgr_name(h, rec_t, sizeof buf, buf, &wc), 0);
    EXPECT_EQ(map_db_end_trans_ext(h), 0);
    expect_clean();
}

TEST_P(Cltxt, LargeVersionsAreTheManagersFlagFile) {
    op("rec", "construct_version", 102);
    int large = 7;
    ASSERT_EQ(tsop_mgr_supports_lfs(h, rec_t, &large), 0);
    EXPECT_EQ(large, 0);
    // An empty file is enough: its presence answers the question, not its content. The answer also
    // changes from 0 to 1 between two calls, so an earlier 0 is not held on to.
    std::ofstream(mgrs + "/rec/large_versions") << "";
    ASSERT_EQ(tsop_mgr_supports_lfs(h, rec_t, &large), 0);
    EXPECT_EQ(large, 1);
    // A manager that is not installed.
    EXPECT_EQ(tsop_mgr_supports_lfs(h, wc_t, &large), TBS_ST_ENOENT);
    // The flag was 1 from the call before, so this shows that it is cleared on failure too.
    EXPECT_EQ(large, 0);
}

TEST_P(Cltxt, PrepareMakesATemporaryContainerOnlyForManagersThatBuild) {
    tbs_fstat_db_t fstat{};
    char mgr[256] = "", tmp[1024] = "junk";
    int wc = 0;
    ASSERT_EQ(tsop_construct_ver_prep(h, wc_t, pools[3], &wv_oid, &fstat, &wc, sizeof mgr, mgr,
                                      sizeof tmp, tmp),
              0);
    EXPECT_EQ(wc, 1);
    EXPECT_STREQ(mgr, "whole_copy");
    // The buffer held "junk", so the empty name is written by the call. It tells the caller that
    // there is nothing to fill and nothing to clean up.
    EXPECT_STREQ(tmp, "");
    EXPECT_TRUE(pool_fake::log.empty());
    const std::string t = prepared(rv_oid);
    ASSERT_EQ(pool_fake::log, std::vector<std::string>{"create " + t});
    // In the version's hash directories.
    const std::string name = cltxt_name(rv_oid);
    // Both names are cut at their last slash, so "a/b/leaf" gives "a/b". The clean-up refuses a
    // temporary container from other hash directories, so the prepare step has to meet this rule.
    EXPECT_EQ(t.substr(0, t.rfind('/')), name.substr(0, name.rfind('/')));
    int use = 7;
    ASSERT_EQ(tsop_get_use_src_cont(h, wc_t, pools[3], 0, &use), 0);
    EXPECT_EQ(use, 1);
    ASSERT_EQ(tsop_get_use_src_cont(h, zwc_t, pools[3], 0, &use), 0);
    EXPECT_EQ(use, 0);
    // Neither runs with a transaction open.
    ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
    EXPECT_EQ(tsop_construct_ver_prep(h, rec_t, pools[3], &rv_oid, &fstat, &wc, sizeof mgr, mgr,
                                      sizeof tmp, tmp),
              TBS_ST_ERROR);
    EXPECT_EQ(tsop_get_use_src_cont(h, wc_t, pools[3], 0, &use), TBS_ST_ERROR);
    EXPECT_EQ(map_db_end_trans_ext(h), 0);
    // Still the single entry from prepared(): the prepare refused inside the transaction left no
    // container behind.
    EXPECT_EQ(pool_fake::log.size(), 1u);
    EXPECT_NE(error_log().find("Can't perform operation \"tsop_construct_ver_prep_subr\" while "
                               "transaction in progress."),
              std::string::npos);
    expect_clean();
}

TEST_P(Cltxt, ConstructRunsTheManagerAndReadsItsExitStatus) {
    const std::string src = stg + "/s/src", tgt = stg + "/c/clt";
    struct row {
        int exit_status;
        tbs_status_t want;
        int use_src;
        const char* said;
    };
    // The exit status carries the answer: 102 means the target was built, 101 that the source
    // container itself is to be used, which is the one case that sets use to 1. Status 2 comes
    // back as 1034, while 1 and the unexpected 7 both become TBS_ST_ERROR and differ only in their
    // message.
    for (const row& r :
         {row{102, 0, 0, nullptr}, row{101, 0, 1, nullptr}, row{2, 1034, 0, nullptr},
          row{1, TBS_ST_ERROR, 0, "Type manager \"rec\" failed construct_version operation."},
          row{7, TBS_ST_ERROR, 0, "Unexpected value (7) returned by type manager \"rec\""}}) {
        SCOPED_TRACE(r.exit_status);
        op("rec", "construct_version", r.exit_status);
        capture();
        // 9 is neither of the two answers, so the check on use also proves that failed runs set it
        // to 0.
        int use = 9;
        EXPECT_EQ(tsop_construct_ver_invoke("rec", src.c_str(), "1/2/c", tgt.c_str(), "3/4/t",
                                            &rv_oid, &use),
                  r.want);
        const std::string said = captured();
        if (r.said != nullptr) {
            EXPECT_NE(said.find(r.said), std::string::npos) << said;
        }
        EXPECT_EQ(use, r.use_src);
        // The manager gets whole pathnames, directory and leaf joined by a slash, and then the oid
        // as text. With the leaf "1/2/c" the source argument ends in "/s/src/1/2/c".
        EXPECT_EQ(calls("rec", "construct_version"),
                  std::vector<std::string>{"construct_version|" + src + "/1/2/c|" + tgt +
                                           "/3/4/t|" + oid_text(rv_oid)});
    }
    // No leaves: the directories are the whole pathnames.
    op("rec", "construct_version", 102);
    int use = 9;
    // A null leaf and an empty one are treated alike: no slash is added after the directory.
    ASSERT_EQ(tsop_construct_ver_invoke("rec", "/a/src", nullptr, "/b/tgt", "", &rv_oid, &use), 0);
    EXPECT_EQ(calls("rec", "construct_version"),
              std::vector<std::string>{"construct_version|/a/src|/b/tgt|" + oid_text(rv_oid)});
    // A pathname of 1024 bytes runs nothing.
    op("rec", "construct_version", 102);
    // This gives 1021 letters. With the leading slash that is 1022, and "/x" brings the joined
    // source to 1024 bytes. The second call reaches the same 1024 in the target directory alone,
    // by way of "yy", so both arguments are tested at the limit.
    const std::string dir(1023 - 2, 'd');
    EXPECT_EQ(
        tsop_construct_ver_invoke("rec", ("/" + dir).c_str(), "x", "/t", nullptr, &rv_oid, &use),
        TBS_ST_ENAMETOOLONG);
    EXPECT_EQ(tsop_construct_ver_invoke("rec", "/s", nullptr, ("/" + dir + "yy").c_str(), nullptr,
                                        &rv_oid, &use),
              TBS_ST_ENAMETOOLONG);
    EXPECT_TRUE(calls("rec", "construct_version").empty());
    // A manager that is not installed.
    capture();
    EXPECT_EQ(tsop_construct_ver_invoke("absent", "/s", nullptr, "/t", nullptr, &rv_oid, &use),
              TBS_ST_ENOENT);
    EXPECT_NE(captured().find("Unable to construct version."), std::string::npos);
}

TEST_P(Cltxt, CleanUpPublishesOrDeletesTheTemporaryContainer) {
    const std::string final_name = cltxt_name(rv_oid);
    const std::string t1 = prepared(rv_oid);
    std::ofstream(stg + "/c/clt/" + t1) << "built";
    ASSERT_EQ(tsop_construct_ver_cleanup(h, pools[3], &rv_oid, t1.c_str(), final_name.c_str()), 0);
    EXPECT_EQ(files(), std::set<std::string>{"c/clt/" + final_name});
    // A second construction of the same version finished later: one
    // container stays, the first one.
    const std::string t2 = prepared(rv_oid);
    std::ofstream(stg + "/c/clt/" + t2) << "later";
    // The pool step reports TBS_ST_EEXIST here, which the clean-up turns into success: the
    // cleartext exists, and that is all the caller needs. It then has to delete the later
    // temporary container itself, as the file list confirms.
    ASSERT_EQ(tsop_construct_ver_cleanup(h, pools[3], &rv_oid, t2.c_str(), final_name.c_str()), 0);
    EXPECT_EQ(files(), std::set<std::string>{"c/clt/" + final_name});
    EXPECT_EQ(slurp(stg + "/c/clt/" + final_name), "built");
    // Without a final name the temporary container is deleted; a
    // text-mode name is the version's name and its suffix.
    const std::string t3 = prepared(rv2_oid), t4 = prepared(rv2_oid);
    // A null final name is how a caller says that the construction failed.
    ASSERT_EQ(tsop_construct_ver_cleanup(h, pools[3], &rv2_oid, t3.c_str(), nullptr), 0);
    ASSERT_EQ(tsop_construct_ver_cleanup(h, pools[3], &rv2_oid, t4.c_str(),
                                         cltxt_name(rv2_oid, "insert_cr").c_str()),
              0);
    EXPECT_EQ(files(), (std::set<std::string>{"c/clt/" + final_name,
                                              "c/clt/" + cltxt_name(rv2_oid, "insert_cr")}));
    // No temporary leaf with a final one: nothing happens.
    pool_fake::log.clear();
    // An empty temporary name is what the prepare step gives for a whole-copy type, so such a
    // record must pass without error.
    ASSERT_EQ(tsop_construct_ver_cleanup(h, pools[3], &rv_oid, "", final_name.c_str()), 0);
    EXPECT_TRUE(pool_fake::log.empty());
    // With a transaction open: 1001, the temporary container still deleted.
    const std::string t5 = prepared(rv_oid);
    ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
    EXPECT_EQ(tsop_construct_ver_cleanup(h, pools[3], &rv_oid, t5.c_str(), final_name.c_str()),
              TBS_ST_ERROR);
    EXPECT_EQ(map_db_end_trans_ext(h), 0);
    // The last entry being the delete shows that the open transaction stops publishing but not the
    // removal, so no temporary file is left over.
    EXPECT_EQ(pool_fake::log.back(), "delete " + t5);
    EXPECT_EQ(files().size(), 2u);
    expect_clean();
}

// The record of the clean-up may come from a client: one this qib could not
// have prepared renames and deletes nothing.
TEST_P(Cltxt, AHostileCleanUpRecordIsRefusedAndTouchesNothing) {
    const std::string t = prepared(rv_oid);
    const std::string final_name = cltxt_name(rv_oid);
    // The slash is kept here and dropped from the leaf, so dirs + leaf gives back the prepared
    // name and the rows can swap one half at a time.
    const std::string dirs = final_name.substr(0, final_name.rfind('/') + 1);
    const std::string leaf = t.substr(t.rfind('/') + 1);
    // "0/0/" is taken unless it is the version's own, and then "1/1/" is. The version's
    // directories cannot equal both, so the last return only completes the function.
    const std::string other_dirs = [&] {
        // Hash directories that are not the version's.
        for (const char* d : {"0/0/", "1/1/"})
            if (dirs != d) return std::string(d);
        return std::string("2/2/");
    }();
    std::ofstream(stg + "/c/clt/victim") << "v";
    // A file with the same leaf in the source pool, so that the row naming that pool has something
    // real to lose if the check on the pool failed.
    std::ofstream(stg + "/s/src/" + leaf) << "s";
    tbs_oid_t stranger{};
    std::memset(&stranger, 0xd7, sizeof stranger);
    struct row {
        const char* what;
        tbs_dbid_t pool;
        const tbs_oid_t* oid;
        std::string tmp, final_name;
    };
    // The rows start from the honest record of pools[3], rv_oid, t and final_name and spoil a part
    // of it, so that a refusal can be traced to one rule. Rows with an empty final name ask for a
    // deletion instead of a publish. In the "dot-dot temporary" row the path climbs out of the two
    // hash directories and lands on the victim file.
    const std::vector<row> rows = {
        {"dot-dot final", pools[3], &rv_oid, t, "../../../c/clt/victim"},
        {"dot-dot temporary", pools[3], &rv_oid, dirs + "../../victim", final_name},
        {"absolute final", pools[3], &rv_oid, t, "/etc/passwd"},
        {"absolute temporary", pools[3], &rv_oid, stg + "/c/clt/victim", ""},
        {"another version's name", pools[3], &rv_oid, t, cltxt_name(rv2_oid)},
        {"another oid's version", pools[3], &rv2_oid, t, cltxt_name(rv2_oid)},
        {"other hash directories", pools[3], &rv_oid, other_dirs + leaf, final_name},
        {"not a temporary name", pools[3], &rv_oid, dirs + "victim", ""},
        {"temporary name and more", pools[3], &rv_oid, t + "x", final_name},
        {"unknown suffix", pools[3], &rv_oid, t, final_name + ".evil"},
        {"the source pool", pools[1], &rv_oid, leaf, final_name},
        {"another element's cleartext pool", other_clt, &rv_oid, t, final_name},
        {"another qib's version", pools[3], &stranger, t, final_name},
        {"an element, no version", pools[3], &rec_oid, t, final_name},
    };
    // Taken after the victim files and the temporary container are in place, so the comparison
    // covers them as well.
    const std::set<std::string> before = files();
    pool_fake::log.clear();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        capture();
        EXPECT_EQ(tsop_construct_ver_cleanup(h, r.pool, r.oid, r.tmp.c_str(), r.final_name.c_str()),
                  TBS_ST_EINVAL);
        captured();
        // Checked apart from the files: the record has to be refused before a pool step is called,
        // not merely fail inside one.
        EXPECT_TRUE(pool_fake::log.empty());
        EXPECT_EQ(files(), before);
    }
    EXPECT_NE(error_log().find("Invalid input arguments to \"tsop_construct_ver_cleanup\"."),
              std::string::npos);
    // The record is this qib's, but the caller may not read the version.
    readable_fake::unreadable = {rv};
    EXPECT_EQ(tsop_construct_ver_cleanup(h, pools[3], &rv_oid, t.c_str(), final_name.c_str()),
              TBS_ST_EINVAL);
    // Deleting is refused like publishing, so a caller without read access cannot remove another's
    // unfinished container either.
    EXPECT_EQ(tsop_construct_ver_cleanup(h, pools[3], &rv_oid, t.c_str(), nullptr), TBS_ST_EINVAL);
    readable_fake::unreadable.clear();
    EXPECT_TRUE(pool_fake::log.empty());
    EXPECT_EQ(files(), before);
    // The honest record still works.
    ASSERT_EQ(tsop_construct_ver_cleanup(h, pools[3], &rv_oid, t.c_str(), final_name.c_str()), 0);
    expect_clean();
}

TEST_P(Cltxt, AnnotateRunsTheManagerOnTheSourceContainer) {
    // The script drops a leading -all, after which $1 is the source container and $2 the output
    // file in both forms of the call.
    op("rec", "annotate", 0, "[ \"$1\" = -all ] && shift; printf listing > \"$2\"");
    const std::string out = stg + "/listing";
    ASSERT_EQ(tsop_annotate(h, rec_t, &rv_oid, pools[1], "1/2/cont", 1, out.c_str()), 0);
    ASSERT_EQ(tsop_annotate(h, rec_t, &rv_oid, pools[1], "1/2/cont", 0, out.c_str()), 0);
    EXPECT_EQ(calls("rec", "annotate"),
              (std::vector<std::string>{
                  "annotate|-all|" + stg + "/s/src/1/2/cont|" + out + "|" + oid_text(rv_oid),
                  "annotate|" + stg + "/s/src/1/2/cont|" + out + "|" + oid_text(rv_oid)}));
    EXPECT_EQ(slurp(out), "listing");
    op("rec", "annotate", 3);
    capture();
    EXPECT_EQ(tsop_annotate(h, rec_t, &rv_oid, pools[1], "1/2/cont", 0, out.c_str()), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Type manager \"rec\" failed annotate operation."),
              std::string::npos);
    // Containers outside the pool are refused, nothing run.
    op("rec", "annotate", 0);
    // The four names cover climbing out at once, an absolute path, climbing out after a valid
    // first part, and no name at all.
    for (const char* bad : {"../../etc/passwd", "/etc/passwd", "1/../../x", ""})
        EXPECT_EQ(tsop_annotate(h, rec_t, &rv_oid, pools[1], bad, 0, out.c_str()), TBS_ST_EINVAL)
            << bad;
    ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
    EXPECT_EQ(tsop_annotate(h, rec_t, &rv_oid, pools[1], "1/2/cont", 0, out.c_str()), TBS_ST_ERROR);
    EXPECT_EQ(map_db_end_trans_ext(h), 0);
    // Covers the four refused names and the call inside the transaction: in each case the refusal
    // comes before the manager is started.
    EXPECT_TRUE(calls("rec", "annotate").empty());
    expect_clean();
}

// The version data operation builds the cleartext through the real steps
// and the working text_file_delta manager, from a container that holds two
// versions.
TEST_P(Cltxt, ACleartextBuiltEndToEndByTheTextFileDeltaManager) {
    const std::string dir = mgrs + "/text_file_delta";
    fs::create_directories(dir);
    ASSERT_EQ(::symlink(TYPEMGR_OPS_BIN, (dir + "/construct_version").c_str()), 0);
    change([&] {
        tbs_dbid_t c = 0;
        // Moves rec_t from the recording manager to the working one, so that the existing versions
        // rv and rv2 are built by real code. Each later step runs only while r is DB_OK, and the
        // first failure is what change() gets.
        int r = db_type_set_info(q->h, rec_t, 0, 5, "text_file_delta");
        if (r == DB_OK) r = db_container_create(q->h, "1/2/cont", &c);
        if (r == DB_OK) r = db_ver_set_container(q->h, rv, c);
        if (r == DB_OK) r = db_ver_set_container(q->h, rv2, c);
        return r;
    });
    fs::create_directories(stg + "/s/src/1/2");
    // Each version is a "v" line with its oid and 4, followed by its text; "old" and "new" with
    // their newline are four bytes each. The oids must be those of rv and rv2, since the manager
    // is given an oid to pick its version by.
    std::ofstream(stg + "/s/src/1/2/cont", std::ios::binary)
        << "text_file_delta 1\nv " << oid_text(rv_oid) << " 4\nold\nv " << oid_text(rv2_oid)
        << " 4\nnew\n";
    for (const auto& [ver, oid, data] :
         {std::tuple{rv, rv_oid, "old\n"}, std::tuple{rv2, rv2_oid, "new\n"}}) {
        char buf[1024] = "";
        // One call goes through prepare, construct and clean-up, and the name it returns is a full
        // pathname that can be opened directly.
        ASSERT_EQ(ver_get_data(h, ver, 0, sizeof buf, buf), 0);
        EXPECT_EQ(std::string(buf), stg + "/c/clt/" + cltxt_name(oid));
        EXPECT_EQ(slurp(buf), data);
    }
    // Published, the temporary containers gone.
    EXPECT_EQ(files(), (std::set<std::string>{"c/clt/" + cltxt_name(rv_oid),
                                              "c/clt/" + cltxt_name(rv2_oid), "s/src/1/2/cont"}));
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, Cltxt, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

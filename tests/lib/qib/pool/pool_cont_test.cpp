// The container life cycle through the storage-pool test server: names,
// permanence, moves, removal, adoption into lost+found, the refusals
// inside a transaction and of paths that leave their pool.
#include "pool_fixture.h"

#include "qib/type.h"

namespace {

using pool_test::PoolTest;

// Drives the container calls against real pools on disk: 1 holds source, 2 derived and 3 cleartext
// containers. A test usually makes a temporary container with some text, passes its name to the
// call it examines, then checks the status, the returned name and the files left in the pool.
// Server failures are switched on through options(), which stays in force until the next options()
// call. The server's request log is deleted before a step whose requests are counted, so that
// requests() sees that step alone.
class PoolCont : public PoolTest {};

TEST_P(PoolCont, TemporaryContainersGetNamesOfTheirOwnUnderTheHashDirectories) {
    const std::string a = tmp_container(1, elem_oid, "one");
    const std::string b = tmp_container(1, elem_oid, "two");
    EXPECT_NE(a, b);
    char l1[3], l2[3];
    // Both containers hang off the same oid, so one pair of directory names serves for a and b.
    // Each buffer holds two characters and the terminator.
    pool_hash_dirs(&elem_oid, l1, l2);
    const std::string dir = std::string(l1) + "/" + l2 + "/";
    const std::string pid = std::to_string(::getpid());
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the process id and dot is left open; a and b need only differ.
    EXPECT_EQ(a.rfind(dir + "tmp_" + pid + ".", 0), 0u) << a;
    EXPECT_EQ(b.rfind(dir + "tmp_" + pid + ".", 0), 0u) << b;
    // The mode asked for, with 0622 added so the writer may fill it.
    EXPECT_EQ(mode_of(1, a) & 0600, 0600);
    // A taken name gets the server's unique suffix, and the caller sees it.
    tbs_fstat_full_t f = pool_test::PoolTest::file_status();
    char out[POOL_PNAME_MAX];
    ASSERT_EQ(pool_create_container(h, pools[1], a.c_str(), 1, &f, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), a + ".1");
    // Without the unique flag the taken name is a failure.
    capture();
    EXPECT_EQ(pool_create_container(h, pools[1], a.c_str(), 0, &f, sizeof out, out),
              TBS_ST_EEXIST);
    EXPECT_NE(captured().find("Operation \"qibsvr_create_container\" failed"), std::string::npos);
    // Refused for a group the qib's owner is not in: the message says so.
    options("deny_create\n");
    tbs_fstat_full_t other = f;
    // Only the group changes, f itself keeps the group of the running process. Both refusals below
    // return the same status, so the message is what tells the two cases apart.
    other.db.group = credutl_gid_to_sid(4321);
    capture();
    EXPECT_EQ(pool_create_container(h, pools[1], "g", 0, &other, sizeof out, out), TBS_ST_EPERM);
    EXPECT_NE(captured().find("Unable to create a container in qib"), std::string::npos);
    // An earlier successful call put a name in out, so the empty string shows that a failure does
    // not leave that old name for the caller.
    EXPECT_STREQ(out, "");
    // The owner's own group: the plain failure.
    capture();
    EXPECT_EQ(pool_create_container(h, pools[1], "g", 0, &f, sizeof out, out), TBS_ST_EPERM);
    EXPECT_NE(captured().find("Operation \"qibsvr_create_container\" failed"), std::string::npos);
    expect_clean();
}

TEST_P(PoolCont, PermanentNames) {
    // Source: manager id, "-", the dense oid and the server's tag.
    const std::string t = tmp_container(1, elem_oid, "data");
    tbs_fstat_db_t fs{};
    fs.mode = 0664;
    char out[POOL_PNAME_MAX];
    // The version's oid goes into the file name, while the container stays in the directory where
    // it was made, the one hashed from the element's oid.
    ASSERT_EQ(pool_make_source_container_permanent(h, pools[1], &ver_oid, &elem_oid, 0, &fs,
                                                   "text_file_delta", t.c_str(), sizeof out, out),
              0);
    char dense[64];
    tbs_oid_to_dstr(&ver_oid, dense);
    const std::string id = utl_mgr_to_mgrid("text_file_delta", 0);
    // Keeps everything up to and including the last slash, so "ab/cd/tmp_1.2" gives "ab/cd/".
    const std::string dir = t.substr(0, t.rfind('/') + 1);
    EXPECT_EQ(std::string(out).rfind(dir + id + "-" + dense + "-", 0), 0u) << out;
    // After the directory and manager id come 1 for the hyphen, 32 for the dense oid, and 3 for
    // the second hyphen with a two-character tag.
    EXPECT_EQ(std::string(out).size(), dir.size() + id.size() + 1 + 32 + 3);
    EXPECT_TRUE(exists(1, out));
    EXPECT_FALSE(exists(1, t));
    int is_source = 0, is_perm = 0;
    // Works from the name alone, with neither handle nor pool. Both flags start at 0, so the ones
    // expected below must have been written by the call.
    ASSERT_EQ(pool_check_source_container_pname(out, &is_source, &is_perm), 0);
    EXPECT_EQ(is_source, 1);
    EXPECT_EQ(is_perm, 1);
    // A second one of the same oid never stops at the taken name.
    const std::string t2 = tmp_container(1, elem_oid, "data2");
    char out2[POOL_PNAME_MAX];
    ASSERT_EQ(pool_make_source_container_permanent(h, pools[1], &ver_oid, &elem_oid, 0, &fs,
                                                   "text_file_delta", t2.c_str(), sizeof out2,
                                                   out2),
              0);
    EXPECT_STRNE(out, out2);
    // An unknown manager moves nothing.
    capture();
    // The empty string is the unknown manager here. The call's messages are collected and dropped,
    // since only the failure matters.
    EXPECT_NE(pool_make_source_container_permanent(h, pools[1], &ver_oid, &elem_oid, 0, &fs, "",
                                                   t2.c_str(), sizeof out2, out2),
              0);
    captured();

    // Derived object: its dense oid, size and time as the server saw them.
    const std::string d = tmp_container(2, elem_oid, "12345");
    std::uint64_t size = 0;
    struct timeval when {};
    // A derived name carries no manager id: the dense oid follows the directory directly. The text
    // "12345" is five bytes long, which is the size expected back.
    ASSERT_EQ(pool_make_derived_container_permanent(h, pools[2], &elem_oid, d.c_str(), sizeof out,
                                                    out, &size, &when),
              0);
    tbs_oid_to_dstr(&elem_oid, dense);
    EXPECT_EQ(std::string(out).rfind(d.substr(0, d.rfind('/') + 1) + dense, 0), 0u) << out;
    EXPECT_EQ(size, 5u);
    EXPECT_GT(when.tv_sec, 0);

    // Cleartext: the final name asked for; a second time 1067 without a word.
    char final_rel[POOL_PNAME_MAX];
    // The final name is worked out first and then handed to both calls below, which is what makes
    // the second one collide with the first.
    ASSERT_EQ(pool_gen_cltxt_container_pname(h, pools[3], &ver_oid, "", sizeof final_rel,
                                             final_rel),
              0);
    const std::string c1 = tmp_container(3, ver_oid, "clear");
    ASSERT_EQ(pool_make_cltxt_container_permanent(h, pools[3], &ver_oid, c1.c_str(), final_rel), 0);
    EXPECT_EQ(pool_test::slurp(pool_dir(3) + "/" + final_rel), "clear");
    const std::string c2 = tmp_container(3, ver_oid, "again");
    capture();
    EXPECT_EQ(pool_make_cltxt_container_permanent(h, pools[3], &ver_oid, c2.c_str(), final_rel),
              TBS_ST_EEXIST);
    // Callers must act on the status, because this collision is reported in no other way.
    EXPECT_EQ(captured(), "");
    // The temporary container stays for its caller to remove.
    EXPECT_TRUE(exists(3, c2));
    EXPECT_EQ(pool_delete_container(h, pools[3], c2.c_str()), 0);
    EXPECT_FALSE(exists(3, c2));
    expect_clean();
}

TEST_P(PoolCont, ReplaceRenameFlushReprotectAndDeferredDeletion) {
    const std::string a = tmp_container(1, elem_oid, "old");
    const std::string b = tmp_container(1, elem_oid, "new");
    // The first name is the one that survives and the second supplies the contents: a now reads
    // "new" and b is gone.
    ASSERT_EQ(pool_replace_container(h, pools[1], a.c_str(), b.c_str()), 0);
    EXPECT_EQ(pool_test::slurp(pool_dir(1) + "/" + a), "new");
    EXPECT_FALSE(exists(1, b));
    // An empty target here, and a null name in the deletion below, count as nothing to do and
    // succeed. The container b no longer exists at this point, so success cannot depend on it.
    EXPECT_EQ(pool_replace_container(h, pools[1], "", b.c_str()), 0);
    EXPECT_EQ(pool_delete_container(h, pools[1], nullptr), 0);
    const std::string c = tmp_container(1, elem_oid, "c");
    capture();
    // Unlike a replacement, a rename does not overwrite a name in use. The container a keeps its
    // name, and the next rename relies on that.
    EXPECT_EQ(pool_rename_container(h, pools[1], a.c_str(), c.c_str()), TBS_ST_EEXIST);
    EXPECT_EQ(captured(), "");
    ASSERT_EQ(pool_rename_container(h, pools[1], a.c_str(), "moved"), 0);
    EXPECT_TRUE(exists(1, "moved"));
    EXPECT_EQ(pool_fsync_container(h, pools[1], "moved"), 0);
    ASSERT_EQ(pool_reprotect_container(h, pools[1], "moved"), 0);
    EXPECT_EQ(mode_of(1, "moved"), 0444);
    // Starts at a value that is neither 0 nor 1, so the 0 expected below proves that the call
    // wrote its answer.
    int deferred = 7;
    ASSERT_EQ(pool_is_deferred_deletion_container(h, pools[1], "moved", &deferred), 0);
    EXPECT_EQ(deferred, 0);
    // Failures name the paths.
    capture();
    EXPECT_EQ(pool_delete_container(h, pools[1], "missing"), TBS_ST_ENOENT);
    // The caller passes only "missing"; the message adds the pool's own "s/src/" so that the path
    // can be found below the storage directory.
    EXPECT_NE(captured().find("Unable to remove \"s/src/missing\""), std::string::npos);
    capture();
    EXPECT_NE(pool_rename_container(h, pools[1], "missing", "x"), 0);
    EXPECT_NE(captured().find("Unable to rename \"s/src/missing\" to \"s/src/x\""),
              std::string::npos);
    expect_clean();
}

TEST_P(PoolCont, RenameSourceContainerToAFreshTag) {
    const std::string t = tmp_container(1, elem_oid, "src");
    char out[POOL_PNAME_MAX];
    // The oids play the opposite parts to those in pool_make_source_container_permanent: the first
    // picks the hash directories and the second goes into the name. The container therefore moves
    // from the element's directory to the version's.
    ASSERT_EQ(pool_rename_source_container(h, pools[1], &ver_oid, &elem_oid, "text_file_delta",
                                           t.c_str(), sizeof out, out),
              0);
    char l1[3], l2[3];
    pool_hash_dirs(&ver_oid, l1, l2);
    char dense[64];
    tbs_oid_to_dstr(&elem_oid, dense);
    const std::string id = utl_mgr_to_mgrid("text_file_delta", 0);
    const std::string want = std::string(l1) + "/" + l2 + "/" + id + "-" + dense + "-";
    EXPECT_EQ(std::string(out).rfind(want, 0), 0u) << out;
    // The 2 is the tag after the last hyphen. Its value is picked during the call, so only its
    // length can be checked.
    EXPECT_EQ(std::string(out).size(), want.size() + 2);
    EXPECT_EQ(pool_test::slurp(pool_dir(1) + "/" + out), "src");
    // Every rename refused: five attempts would be made only on 1067; any
    // other failure stops at once with the warning.
    options("no_rename\n");
    ::unlink((ctl + "/calls").c_str());
    capture();
    // A copy is needed because out is also the output buffer of the calls below, and a failure
    // empties it. Passing out as both would let the call wipe its own source name.
    const std::string had = out;
    EXPECT_EQ(pool_rename_source_container(h, pools[1], &ver_oid, &elem_oid, "text_file_delta",
                                           had.c_str(), sizeof out, out),
              TBS_ST_EPERM);
    EXPECT_NE(captured().find("Unable to rename"), std::string::npos);
    // One request shows that this failure was not retried.
    EXPECT_EQ(requests(QIBSVR_PROC_RENAME_CONTAINER), 1);
    EXPECT_STREQ(out, "");
    // Every name taken: five tags, then the warning and 1067.
    options("rename_taken\n");
    ::unlink((ctl + "/calls").c_str());
    capture();
    EXPECT_EQ(pool_rename_source_container(h, pools[1], &ver_oid, &elem_oid, "text_file_delta",
                                           had.c_str(), sizeof out, out),
              TBS_ST_EEXIST);
    EXPECT_NE(captured().find("Unable to rename"), std::string::npos);
    EXPECT_EQ(requests(QIBSVR_PROC_RENAME_CONTAINER), 5);
    // After the fifth refusal the container still has its old name, so the caller loses nothing
    // and can try again.
    EXPECT_TRUE(exists(1, had));
    expect_clean();
}

TEST_P(PoolCont, AdoptionIntoLostAndFoundMovesOrCopies) {
    const std::string a = tmp_container(1, elem_oid, "lost");
    char out[POOL_PNAME_MAX];
    ASSERT_EQ(pool_laf_adopt_container(h, pools[1], a.c_str(), 0, sizeof out, out), 0);
    // The name handed back is relative to lost+found, not to the pool, which is why it equals the
    // name passed in.
    EXPECT_EQ(std::string(out), a);
    EXPECT_EQ(pool_test::slurp(pool_dir(1) + "/lost+found/" + a), "lost");
    EXPECT_FALSE(exists(1, a));
    // The server cannot move it: a copy of mode 0444 owned by the qib's
    // owner, the container copied removed.
    options("no_rename\n");
    const std::string b = tmp_container(1, elem_oid, "copied");
    ASSERT_EQ(pool_laf_adopt_container(h, pools[1], b.c_str(), 1, sizeof out, out), 0);
    EXPECT_EQ(std::string(out), b);
    EXPECT_EQ(pool_test::slurp(pool_dir(1) + "/lost+found/" + b), "copied");
    EXPECT_EQ(mode_of(1, "lost+found/" + b), 0444);
    struct stat st {};
    ASSERT_EQ(::stat((pool_dir(1) + "/lost+found/" + b).c_str(), &st), 0);
    struct stat top {};
    ASSERT_EQ(::stat(stg.c_str(), &top), 0);
    // The owner of the storage directory serves as the expected owner, so the test does not depend
    // on a particular user id.
    EXPECT_EQ(st.st_uid, top.st_uid);
    EXPECT_FALSE(exists(1, b));
    // A link is never copied through: the target made is removed again.
    const std::string link = a + ".lnk";
    // The link points at a file that exists and is normally readable, so a copy that followed it
    // would succeed and be noticed. Renames are still refused here, which forces the copying path.
    ASSERT_EQ(::symlink("/etc/passwd", (pool_dir(1) + "/" + link).c_str()), 0);
    capture();
    EXPECT_NE(pool_laf_adopt_container(h, pools[1], link.c_str(), 1, sizeof out, out), 0);
    EXPECT_NE(captured().find("Unable to copy container"), std::string::npos);
    EXPECT_FALSE(exists(1, "lost+found/" + link));
    // exists() uses lstat, so this sees the link itself and not the file it points to.
    EXPECT_TRUE(exists(1, link));
    expect_clean();
}

TEST_P(PoolCont, RefusedInsideATransactionAndForPathsLeavingThePool) {
    const std::string a = tmp_container(1, elem_oid, "x");
    // Taken after a is made and compared at the very end, so it covers both the refusals inside a
    // transaction and the bad paths.
    const std::set<std::string> before = listing(1);
    tbs_fstat_full_t f = file_status();
    tbs_fstat_db_t fdb = f.db;
    char out[POOL_PNAME_MAX];
    const credutl_sid_credentials_t none{};
    struct call {
        const char* op;
        std::function<tbs_status_t()> run;
    };
    // Each entry pairs a call with the operation name expected in the log. That is usually the
    // function's own name, but pool_fix_container_protection reports itself with "_array" added.
    // The lambdas capture by reference and run only in the loop below.
    const std::vector<call> calls = {
        {"pool_create_container",
         [&] { return pool_create_container(h, pools[1], "n", 0, &f, sizeof out, out); }},
        {"pool_create_tmp_container",
         [&] { return pool_create_tmp_container(h, pools[1], &elem_oid, &f, sizeof out, out); }},
        {"pool_create_tmp_derived_container",
         [&] {
             return pool_create_tmp_derived_container(h, pools[2], &elem_oid, &fdb, sizeof out,
                                                      out);
         }},
        {"pool_create_tmp_cltxt_container",
         [&] {
             return pool_create_tmp_cltxt_container(h, pools[3], &elem_oid, &fdb, sizeof out, out);
         }},
        {"pool_make_container_permanent",
         [&] {
             return pool_make_container_permanent(h, pools[1], a.c_str(), "p", 0, &none, 0,
                                                  nullptr, sizeof out, out, nullptr, nullptr);
         }},
        {"pool_make_derived_container_permanent",
         [&] {
             return pool_make_derived_container_permanent(h, pools[1], &elem_oid, a.c_str(),
                                                          sizeof out, out, nullptr, nullptr);
         }},
        {"pool_make_cltxt_container_permanent",
         [&] { return pool_make_cltxt_container_permanent(h, pools[1], &ver_oid, a.c_str(), "f"); }},
        {"pool_replace_container",
         [&] { return pool_replace_container(h, pools[1], a.c_str(), ""); }},
        {"pool_delete_container", [&] { return pool_delete_container(h, pools[1], a.c_str()); }},
        {"pool_rename_container",
         [&] { return pool_rename_container(h, pools[1], a.c_str(), "r"); }},
        {"pool_rename_source_container",
         [&] {
             return pool_rename_source_container(h, pools[1], &elem_oid, &elem_oid,
                                                 "text_file_delta", a.c_str(), sizeof out, out);
         }},
        {"pool_fsync_container", [&] { return pool_fsync_container(h, pools[1], a.c_str()); }},
        {"pool_reprotect_container",
         [&] { return pool_reprotect_container(h, pools[1], a.c_str()); }},
        {"pool_laf_adopt_container",
         [&] { return pool_laf_adopt_container(h, pools[1], a.c_str(), 0, sizeof out, out); }},
        {"pool_mkdirs", [&] { return pool_mkdirs(h, pools[1], "m1/m2/leaf"); }},
        {"pool_fix_container_protection_array",
         [&] { return pool_fix_container_protection(h, pools[1], elem, nullptr, a.c_str()); }},
        {"pool_refresh_id_info", [&] { return pool_refresh_id_info(h, pools[1], 0, 0); }},
        {"pool_check_container_protections",
         [&] {
             std::uint32_t bad = 0;
             return pool_check_container_protections(h, pools[1], a.c_str(), elem, &bad, nullptr);
         }},
        {"pool_is_deferred_deletion_container",
         [&] {
             int d = 0;
             return pool_is_deferred_deletion_container(h, pools[1], a.c_str(), &d);
         }},
        {"pool_next_containers",
         [&] {
             pool_cont_cursor* c = nullptr;
             pool_cont_rec_t r[1];
             int n = 0;
             return pool_next_containers(h, pools[1], &c, 1, r, &n);
         }},
    };
    for (const call& c : calls) {
        SCOPED_TRACE(c.op);
        // Every call gets a transaction of its own, started before it and aborted after it, so one
        // refusal cannot affect the next.
        in_trans([&] {
            // The log's length before the call marks where to start searching. If it held 200
            // characters, only text from offset 200 on is looked at, so older lines cannot match.
            const std::string log_before = error_log();
            capture();
            EXPECT_EQ(c.run(), TBS_ST_ERROR);
            captured();
            EXPECT_NE(error_log().substr(log_before.size()).find(
                          std::string("Can't perform operation \"") + c.op +
                          "\" while transaction in progress."),
                      std::string::npos);
        });
    }
    // Paths that leave the pool: 1072, nothing sent.
    ::unlink((ctl + "/calls").c_str());
    // The third path goes down one level and up two, ending outside the pool although it starts
    // inside. The empty path leaves nothing but is refused with the same status.
    for (const char* bad : {"/etc/passwd", "../s/x", "a/../../b", "..", ""}) {
        SCOPED_TRACE(bad);
        capture();
        EXPECT_EQ(pool_create_container(h, pools[1], bad, 0, &f, sizeof out, out), TBS_ST_EINVAL);
        // Here the bad path is the new name and the old one is valid, so the refusal must come
        // from checking the target.
        EXPECT_EQ(pool_rename_container(h, pools[1], a.c_str(), bad), TBS_ST_EINVAL);
        EXPECT_EQ(pool_fsync_container(h, pools[1], bad), TBS_ST_EINVAL);
        EXPECT_EQ(pool_laf_adopt_container(h, pools[1], bad, 0, sizeof out, out), TBS_ST_EINVAL);
        captured();
    }
    // Counts cannot be negative, so a sum of 0 means that neither kind of request was sent. A log
    // that was never written again reads as empty and also counts as 0.
    EXPECT_EQ(requests(QIBSVR_PROC_CREATE_CONTAINER) + requests(QIBSVR_PROC_RENAME_CONTAINER), 0);
    EXPECT_EQ(listing(1), before);
    expect_clean();
}

// The TEST_P bodies run only through this instantiation. A further level added to the values would
// run every test in the suite once more.
INSTANTIATE_TEST_SUITE_P(Levels, PoolCont, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

// Cleartext construction on fixture qibs whose pools are real directories:
// the server's road, directly on the storage and through a file-transfer
// service, and the caller's road (prepare, run the manager, clean up), with
// a type manager and storage-pool steps of the test's own.  What the pools
// hold after each call is checked on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "broker_env.h"
#include "cltxt_fixture.h"
#include "qib/qib_xfer.h"
#include "tbs/log.h"

// ---- The test's file-transfer service -----------------------------------------------------------

tbs_status_t qib_xfer_get_fstat(qibinfo*, const char* rel, int, tbs_fstat_db_t*) {
    // The answer comes from the permission bits and not from an attempt to open the file, so a
    // cleartext of mode 0 is reported as unreadable even when the tests run as root. A failing
    // stat of whatever cause counts as a missing file.
    struct stat sb {};
    if (::stat((fake::stg + "/" + rel).c_str(), &sb) != 0) return TBS_ST_ENOENT;
    return (sb.st_mode & 0444) == 0 ? TBS_ST_EACCES : TBS_STATUS_OK;
}

tbs_status_t qib_xfer_recvfile(qibinfo*, const char* rel, std::size_t, char* local,
                               zephfs_handle**) {
    ++fake::recvs;
    // The name is noted before the copy is tried, so that expect_no_local_files also checks the
    // local file of a transfer that failed.
    fake::local_files.push_back(local);
    return fake::copy(fake::stg + "/" + rel, local) ? TBS_STATUS_OK : TBS_ST_ENOENT;
}

tbs_status_t qib_xfer_sendfile(qibinfo*, const char* local, const char* rel, zephfs_handle**) {
    ++fake::sends;
    fake::local_files.push_back(local);
    // fake::copy would create a missing target by itself, so the existence test ahead of it is
    // what makes a send fail when no temporary container was prepared.
    const std::string to = fake::stg + "/" + rel;
    // The service stores into the temporary container made for it.
    return fs::exists(to) && fake::copy(local, to) ? TBS_STATUS_OK : TBS_ST_ERROR;
}

namespace {

// ---- Built by the server --------------------------------------------------------------------

TEST_P(Construct, ARawCleartextIsBuiltOnceThenFoundOnBothRoads) {
    for (const bool far : {false, true}) {
        SCOPED_TRACE(far ? "through the service" : "directly");
        // The second round needs the empty pool and zeroed counts. With the first round's
        // cleartext still there, the call would find it and neither the manager nor the transfers
        // would run.
        if (far) afresh_through_the_service();
        const std::string want = raw_name(bv);
        char buf[1024] = "x";
        // The argument after the version asks for the form of the name: 1 gives it relative to the
        // storage directory, as in "c/clt/...", and 0, used further down, puts the storage
        // directory in front.
        ASSERT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), 0);
        EXPECT_EQ(buf, want);
        EXPECT_EQ(fake::slurp(stg + "/" + want), text_bytes);
        EXPECT_EQ(cleartexts(), std::set<std::string>{want});
        EXPECT_EQ(fake::invokes(), 1);
        // Through the service the source container is received once and the finished cleartext
        // sent once. On the direct road the manager works on the pool directories, so both counts
        // stay 0.
        EXPECT_EQ(fake::recvs, far ? 1 : 0);
        EXPECT_EQ(fake::sends, far ? 1 : 0);
        expect_no_local_files();
        // Found the second time, in either form, with no manager run.
        ASSERT_EQ(ver_get_data(h, bv, 0, sizeof buf, buf), 0);
        EXPECT_EQ(buf, stg + "/" + want);
        EXPECT_EQ(fake::invokes(), 1);
        // Still the one temporary container of the first call: the lookup comes before any
        // preparation.
        EXPECT_EQ(fake::preps, 1);
        expect_clean();
    }
}

TEST_P(Construct, ATextModeBuildsTheRawCleartextAndConvertsIt) {
    for (const bool far : {false, true}) {
        SCOPED_TRACE(far ? "through the service" : "directly");
        if (far) afresh_through_the_service();
        // The suffix becomes part of the container's name, so the raw cleartext and each converted
        // one lie side by side in the pool as separate files.
        const std::string raw = raw_name(tv), crlf = raw_name(tv, "insert_cr");
        char buf[1024] = "x";
        ASSERT_EQ(ver_get_data_text_mode(h, tv, 1, 1, sizeof buf, buf), 0);
        EXPECT_EQ(buf, crlf);
        EXPECT_EQ(fake::slurp(stg + "/" + crlf), "one\r\ntwo\r\n");
        EXPECT_EQ(fake::slurp(stg + "/" + raw), text_bytes);
        EXPECT_EQ(cleartexts(), (std::set<std::string>{raw, crlf}));
        // One run although two containers appeared: the manager writes the raw cleartext, and the
        // line ends are converted from that without it.
        EXPECT_EQ(fake::invokes(), 1);
        expect_no_local_files();
        // With the raw one there, another mode is only converted from it.
        ASSERT_EQ(ver_get_data_text_mode(h, tv, 0, 2, sizeof buf, buf), 0);
        const std::string cr = raw_name(tv, "cr_only");
        EXPECT_EQ(buf, stg + "/" + cr);
        EXPECT_EQ(fake::slurp(stg + "/" + cr), "one\rtwo\r");
        EXPECT_EQ(fake::invokes(), 1);
        EXPECT_EQ(cleartexts(), (std::set<std::string>{raw, crlf, cr}));
        expect_no_local_files();
        // A converted cleartext is found as it is: nothing prepared, built
        // or converted again.
        const int preps = fake::preps;
        // The appended word is a marker. A rebuild or a second conversion would write the file
        // anew and lose it, so finding "kept" afterwards proves that the container was left
        // untouched.
        std::ofstream(stg + "/" + crlf, std::ios::binary | std::ios::app) << "kept";
        ASSERT_EQ(ver_get_data_text_mode(h, tv, 1, 1, sizeof buf, buf), 0);
        EXPECT_EQ(buf, crlf);
        EXPECT_EQ(fake::slurp(stg + "/" + crlf), "one\r\ntwo\r\nkept");
        EXPECT_EQ(fake::preps, preps);
        EXPECT_EQ(fake::invokes(), 1);
        EXPECT_EQ(cleartexts(), (std::set<std::string>{raw, crlf, cr}));
        // The caller's road looks each mode's up under its own name.
        int exists = 7;
        ASSERT_EQ(ver_construct_cltxt_pname(h, tv, nullptr, 0, 2, sizeof buf, buf, &exists), 0);
        EXPECT_EQ(exists, 1);
        EXPECT_EQ(buf, cr);
        // Mode 3 has not been built yet. That is no error for a lookup: the status is 0, and the
        // absence shows in the flag, which goes from 1 back to 0, and in the emptied buffer.
        ASSERT_EQ(ver_construct_cltxt_pname(h, tv, nullptr, 0, 3, sizeof buf, buf, &exists), 0);
        EXPECT_EQ(exists, 0);
        EXPECT_STREQ(buf, "");
        EXPECT_EQ(fake::preps, preps);
        expect_clean();
    }
}

TEST_P(Construct, AModeOfAnElementThatIsNoTextFileGivesTheRawCleartext) {
    char buf[1024] = "";
    // The element of bv has the type "binary_delta", which the fixture does not create under
    // "text_file", so mode 1 has no effect and the name carries no suffix.
    ASSERT_EQ(ver_get_data_text_mode(h, bv, 1, 1, sizeof buf, buf), 0);
    EXPECT_EQ(buf, raw_name(bv));
    EXPECT_EQ(cleartexts(), std::set<std::string>{raw_name(bv)});
    // A mode without a word names no container.
    EXPECT_EQ(ver_get_data_text_mode(h, bv, 1, 4, sizeof buf, buf), TBS_ST_EINVAL);
    // The buffer held the raw name from the call before, so the empty string shows that a failure
    // clears it.
    EXPECT_STREQ(buf, "");
    expect_clean();
}

TEST_P(Construct, AWholeCopyElementGivesItsSourceContainerOnEveryRoad) {
    char buf[1024] = "";
    ASSERT_EQ(ver_get_data(h, wv, 1, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "s/src/5/6/wsrc");
    // "wc_text" is created under "text_file", so the mode could apply here; the whole-copy manager
    // takes precedence and the source container is returned with its line ends as they are.
    ASSERT_EQ(ver_get_data_text_mode(h, wv, 0, 1, sizeof buf, buf), 0);
    EXPECT_EQ(buf, stg + "/s/src/5/6/wsrc");  // a text file, unconverted
    qib_cltxt_info_t rec{};
    // A nonzero pool put in beforehand shows that the preparation resets the record even when
    // there is nothing to construct.
    rec.cltxt_pool = 77;
    ASSERT_EQ(ver_construct_cltxt_prep(h, wv, nullptr, 0, 1, nullptr, sizeof buf, buf, &rec), 0);
    EXPECT_STREQ(buf, "s/src/5/6/wsrc");
    EXPECT_EQ(rec.cltxt_pool, 0u);
    int exists = 7;
    ASSERT_EQ(ver_construct_cltxt_pname(h, wv, nullptr, 0, 1, sizeof buf, buf, &exists), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_STREQ(buf, "s/src/5/6/wsrc");
    EXPECT_TRUE(cleartexts().empty());
    EXPECT_EQ(fake::invokes(), 0);
    expect_clean();
}

TEST_P(Construct, APathnameOneByteLongerThanTheBufferIs1084) {
    struct row {
        const char* what;
        tbs_dbid_t ver;
        std::string want;
    };
    // Built, found, and a whole-copy source container.
    for (const row& r : {row{"built", bv, raw_name(bv)}, row{"found", bv, raw_name(bv)},
                         row{"whole copy", wv, "s/src/5/6/wsrc"}}) {
        // The order of the rows matters. The first call for bv constructs the cleartext, and only
        // because of that does the second row, with the same version, test the lookup.
        SCOPED_TRACE(r.what);
        std::string small(r.want.size(), 'x');  // no room for the NUL
        // For the whole-copy row the name "s/src/5/6/wsrc" has 14 characters, so it needs 15 bytes
        // and is offered 14. The result is an error and an empty string, not a shortened name.
        EXPECT_EQ(ver_get_data(h, r.ver, 1, static_cast<int>(small.size()), small.data()),
                  TBS_ST_ENAMETOOLONG);
        EXPECT_STREQ(small.c_str(), "");
        qib_cltxt_info_t rec{};
        small.assign(r.want.size(), 'x');
        // Preparation is tried only in the rows where a name is ready to be returned, since that
        // is when it writes a pathname into the buffer.
        if (std::string(r.what) != "built") {
            EXPECT_EQ(ver_construct_cltxt_prep(h, r.ver, nullptr, 0, 1, nullptr,
                                               static_cast<int>(small.size()), small.data(), &rec),
                      TBS_ST_ENAMETOOLONG);
            EXPECT_STREQ(small.c_str(), "");
        }
    }
    EXPECT_NE(error_log().find("String buffer too small."), std::string::npos);
    // The construction itself went through: one cleartext, built once, and
    // a buffer with room for the NUL takes its name.
    EXPECT_EQ(cleartexts(), std::set<std::string>{raw_name(bv)});
    EXPECT_EQ(fake::invokes(), 1);
    std::string exact(raw_name(bv).size() + 1, 'x');
    ASSERT_EQ(ver_get_data(h, bv, 1, static_cast<int>(exact.size()), exact.data()), 0);
    EXPECT_STREQ(exact.c_str(), raw_name(bv).c_str());
    expect_clean();
}

TEST_P(Construct, AnExistenceTestThatCannotTellIsReportedAndPreparesNothing) {
    // A file where the cleartext's first folder belongs.
    const std::string raw = raw_name(bv);
    // The search starts behind "c/clt/", so a name of the shape "c/clt/a/b" is cut to "c/clt/a",
    // the topmost folder the cleartext needs.
    const std::string first = raw.substr(0, raw.find('/', std::strlen("c/clt/")));
    // With a plain file in the folder's place, a look at the cleartext fails with ENOTDIR and not
    // ENOENT. It is therefore not known to be absent, and construction must not start.
    std::ofstream(stg + "/" + first) << "in the way";
    capture();
    char buf[1024] = "x";
    EXPECT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), TBS_ST_ENOTDIR);
    const std::string said = captured();
    EXPECT_STREQ(buf, "");
    EXPECT_NE(said.find("Unable to access \"" + stg + "/" + raw +
                        "\": " + tbs_strerror(TBS_ST_ENOTDIR) + ".\n"),
              std::string::npos)
        << said;
    // None of these counts can be negative, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(fake::preps + fake::fixes + fake::invokes(), 0);
    expect_clean();
}

TEST_P(Construct, AVersionWithoutDataIs1002AndCreatesNothing) {
    char buf[64] = "x";
    // SetUp gives containers to tv, bv and wv but none to bare, which makes it the version without
    // data.
    EXPECT_EQ(ver_get_data(h, bare, 1, sizeof buf, buf), TBS_ST_NOT_FOUND);
    EXPECT_STREQ(buf, "");
    qib_cltxt_info_t rec{};
    // The first call emptied the buffer, so it is filled again to show that the preparation clears
    // it too.
    std::strcpy(buf, "x");
    EXPECT_EQ(ver_construct_cltxt_prep(h, bare, nullptr, 0, 1, nullptr, sizeof buf, buf, &rec),
              TBS_ST_NOT_FOUND);
    EXPECT_STREQ(buf, "");
    EXPECT_STREQ(rec.tmp_cont_pname, "");
    EXPECT_TRUE(cleartexts().empty());
    EXPECT_EQ(fake::preps, 0);
    expect_clean();
}

TEST_P(Construct, AFailingManagerLeavesNoContainerInThePool) {
    struct row {
        int manager;
        tbs_status_t status;
        tbs_text_mode_t mode;
        tbs_dbid_t ver;
    };
    for (const bool far : {false, true}) {
        if (far) remote();
        // The third row fails in the raw construction that a text mode depends on, so two
        // temporary containers have to be removed there, not one.
        for (const row& r : {row{1, TBS_ST_ERROR, 0, bv}, row{2, fake::refused, 0, bv},
                             row{1, TBS_ST_ERROR, 1, tv}}) {
            SCOPED_TRACE(std::to_string(r.manager) + (far ? " far" : " near") + " mode " +
                         std::to_string(r.mode));
            fake::reset();
            // This must follow reset, which puts the manager back to writing successfully. In
            // modes 1 and 2 the script writes "half" into its target before it fails, so an empty
            // pool shows that a partly written container is removed as well.
            fake::set_manager(r.manager);
            char buf[1024] = "x";
            EXPECT_EQ(ver_get_data_text_mode(h, r.ver, 1, r.mode, sizeof buf, buf), r.status);
            EXPECT_STREQ(buf, "");
            EXPECT_TRUE(cleartexts().empty());
            EXPECT_EQ(fake::preps, r.mode != 0 ? 2 : 1);  // the text record's and the raw one's
            expect_no_local_files();
            expect_clean();
        }
    }
}

TEST_P(Construct, AManagerThatDeclaresTheSourceTheCleartextGivesItBack) {
    for (const bool far : {false, true}) {
        SCOPED_TRACE(far ? "through the service" : "directly");
        if (far) remote();
        fake::reset();
        fake::set_manager(101);
        char buf[1024] = "";
        // The manager exits with 101 without writing, and the prepared container is dropped. The
        // pool then holds nothing for the next call to find, and that call gets the same answer
        // through the manager again.
        ASSERT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), 0);
        EXPECT_STREQ(buf, "s/src/3/4/bsrc");
        ASSERT_EQ(ver_get_data(h, bv, 0, sizeof buf, buf), 0);
        EXPECT_EQ(buf, stg + "/s/src/3/4/bsrc");
        // A text mode converts the source container itself.
        ASSERT_EQ(ver_get_data_text_mode(h, tv, 1, 3, sizeof buf, buf), 0);
        EXPECT_EQ(buf, raw_name(tv, "strip_cr"));
        // The source has no carriage returns, so mode 3 leaves its bytes as they are. It is the
        // "strip_cr" name that shows the conversion took place.
        EXPECT_EQ(fake::slurp(stg + "/" + buf), text_bytes);
        EXPECT_EQ(cleartexts(), std::set<std::string>{raw_name(tv, "strip_cr")});
        expect_no_local_files();
        // The pool is emptied for the second round, which would otherwise find this round's
        // converted cleartext and not construct its own.
        fs::remove_all(stg + "/c/clt");
        fs::create_directories(stg + "/c/clt");
        expect_clean();
    }
}

TEST_P(Construct, ACallersOpenTransactionIsRefusedByTheManagerSteps) {
    // The transaction stays open across the three calls below. Each must give up before a manager
    // runs, which the empty pool and the count of 0 confirm.
    ASSERT_EQ(map_db_start_trans_ext(h, DB_AREA_OBJECTS, DB_INTENT_READ), 0);
    char buf[1024] = "x";
    EXPECT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), TBS_ST_ERROR);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(ver_get_data_text_mode(h, tv, 1, 1, sizeof buf, buf), TBS_ST_ERROR);
    EXPECT_EQ(ver_get_annotated_data(h, bv, 0, (stg + "/ann").c_str()), TBS_ST_ERROR);
    EXPECT_EQ(map_db_end_trans_ext(h), 0);
    EXPECT_TRUE(cleartexts().empty());
    EXPECT_EQ(fake::invokes(), 0);
    expect_clean();
}

TEST_P(Construct, AnUnreadableCleartextIsRepairedOrItsStatusReturned) {
    // The service's stat goes by the mode bits, so the refusal can be tested here under root too.
    // The direct road needs no_dac_override for the same effect.
    remote();
    char buf[1024] = "";
    ASSERT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), 0);
    const std::string path = stg + "/" + buf;
    // Mode 0 makes the lookup report EACCES; the protection step then sets 0644 and the cleartext
    // is found after all. The manager's count stays at 1, since the container is repaired and not
    // rebuilt.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    ASSERT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), 0);
    EXPECT_EQ(buf, raw_name(bv));
    EXPECT_EQ(fake::fixes, 1);
    EXPECT_EQ(fake::invokes(), 1);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // From here the protection step still returns success but changes nothing, so the error can
    // only come from looking at the file again after the repair.
    fake::fix_repairs = false;
    EXPECT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), TBS_ST_EACCES);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(fake::fixes, 2);
    EXPECT_EQ(fake::invokes(), 1);
    expect_clean();
}

TEST_P(Construct, ALocalFileThatCannotBeMadeEndsTheConstructionLeavingNothing) {
    // The folder of the local temporary files is gone for this call.
    const std::string away = local_tmp_dir + ".away";
    remote();
    fake::reset();
    // Until the folder is renamed back no assertion may leave the test, or the later tests of this
    // program would have no place for their temporary files. The results are therefore kept and
    // checked afterwards.
    ASSERT_EQ(::rename(local_tmp_dir.c_str(), away.c_str()), 0);
    capture();
    char buf[1024] = "x";
    const tbs_status_t st = ver_get_data(h, bv, 1, sizeof buf, buf);
    const std::string said = captured();
    ASSERT_EQ(::rename(away.c_str(), local_tmp_dir.c_str()), 0);
    EXPECT_EQ(st, TBS_ST_ENOENT);
    EXPECT_STREQ(buf, "");
    EXPECT_NE(said.find("(ver_construct_cltxt) Unable to create temporary file: " +
                        std::string(std::strerror(ENOENT)) + ".\n"),
              std::string::npos)
        << said;
    // The temporary container prepared for it is deleted.
    EXPECT_EQ(fake::preps, 1);
    // The local file is needed before anything is received, so the failure comes ahead of both
    // transfers and of the manager.
    EXPECT_EQ(fake::invokes() + fake::recvs + fake::sends, 0);
    EXPECT_TRUE(cleartexts().empty());
    expect_clean();
}

TEST_P(Construct, PoolMapsNameWhereTheManagerReadsAndWritesOnTheDirectRoad) {
    // Both pools live elsewhere on this host, as the qib's pool maps say.
    const std::string moved = stg + "/moved";
    fs::create_directories(moved + "/clt");
    fs::create_directories(moved + "/src/3/4");
    fs::copy_file(stg + "/s/src/3/4/bsrc", moved + "/src/3/4/bsrc");
    // With the original gone, the manager can read the source only at its mapped place; a
    // construction that ignored the maps would fail.
    fs::remove(stg + "/s/src/3/4/bsrc");
    // Each "poolmap=" entry pairs a pool's pathname below the storage directory with the directory
    // that replaces it, separated by a colon. The two entries here give the count of 2 checked
    // below.
    const std::string options = "poolmap=c/clt:" + moved + "/clt,poolmap=s/src:" + moved + "/src";
    stg_area area = stg_create_area(1024);
    ASSERT_NE(area, STG_AREA_NULL);
    map_poolmap_rec_t rec{};
    ASSERT_EQ(poolmap_crack_mntopts(options.c_str(), area, &rec.count, &rec.sources, &rec.targets),
              0);
    ASSERT_EQ(rec.count, 2);
    // The area given to the parser goes to the handle together with the maps, so the two stay
    // together for as long as the handle uses them.
    h->poolmap_area = area;
    h->poolmaps = rec;
    char buf[1024] = "";
    ASSERT_EQ(ver_get_data(h, bv, 0, sizeof buf, buf), 0);
    const std::string leaf = raw_name(bv).substr(std::strlen("c/clt/"));
    EXPECT_EQ(buf, moved + "/clt/" + leaf);
    EXPECT_EQ(fake::slurp(buf), text_bytes);
    // cleartexts() lists the unmapped directory, so an empty set means that nothing was written
    // there.
    EXPECT_TRUE(cleartexts().empty());
    // The relative form keeps the pool's own name, "c/clt/...", and is not affected by the maps;
    // only the full pathname above shows them.
    ASSERT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), 0);
    EXPECT_EQ(buf, raw_name(bv));
    EXPECT_EQ(fake::invokes(), 1);
    // The source container serves: its own pathname, through the maps.
    fs::remove(moved + "/clt/" + leaf);
    // The cleartext was just removed, so the next call has to run the manager again, which now
    // answers with the source container.
    fake::set_manager(101);
    ASSERT_EQ(ver_get_data(h, bv, 0, sizeof buf, buf), 0);
    EXPECT_EQ(buf, moved + "/src/3/4/bsrc");
    expect_clean();
}

// The process without the capabilities that let root read any file, for
// the scope's life: root is then denied a file of mode 0 as a server that
// works under the storage owner's ids is.
class no_dac_override {
public:
    no_dac_override() {
        if (::syscall(SYS_capget, &head_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // Both capability numbers are below 32, so their bits lie in the first of the two words.
        // Only the effective set is lowered; the permitted set keeps them, which is what lets the
        // destructor raise them again.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ok_ = ::syscall(SYS_capset, &head_, lowered) == 0;
    }
    ~no_dac_override() {
        // Nothing is restored unless the lowering succeeded. After a failed capget, saved_ holds
        // no real state to put back.
        if (ok_) ::syscall(SYS_capset, &head_, saved_);
    }
    bool ok() const { return ok_; }

private:
    // A pid of 0 means the calling thread, and version 3 of the interface takes two data
    // structures, hence the arrays of two.
    __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool ok_ = false;
};

TEST_P(Construct, AnUnreadableCleartextIsRepairedOnTheDirectRoadToo) {
    char buf[1024] = "";
    ASSERT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), 0);
    const std::string path = stg + "/" + buf;
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    {
        // The block ends the lowered state before the final checks. Leaving by the skip runs the
        // destructor as well.
        no_dac_override lowered;
        // Lowering can succeed and the file still be readable for some other reason; the test
        // would then prove nothing, so readability is tried with the effective ids first.
        if (!lowered.ok() || ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0)
            GTEST_SKIP() << "root's read override cannot be dropped here";
        EXPECT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), 0);
        EXPECT_EQ(buf, raw_name(bv));
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        fake::fix_repairs = false;
        EXPECT_EQ(ver_get_data(h, bv, 1, sizeof buf, buf), TBS_ST_EACCES);
    }
    // One repair that worked and one that changed nothing.
    EXPECT_EQ(fake::fixes, 2);
    EXPECT_EQ(fake::invokes(), 1);
    expect_clean();
}

// ---- Built by the caller --------------------------------------------------------------------

TEST_P(Construct, TheCallersRoadPreparesRunsAndPublishesOneContainer) {
    int exists = 7;
    char buf[1024] = "x";
    ASSERT_EQ(ver_construct_cltxt_pname(h, bv, nullptr, 0, 0, sizeof buf, buf, &exists), 0);
    EXPECT_EQ(exists, 0);
    EXPECT_STREQ(buf, "");
    qib_cltxt_info_t rec{};
    ASSERT_EQ(ver_construct_cltxt_prep(h, bv, nullptr, 0, 1, "", sizeof buf, buf, &rec), 0);
    // Success with an empty buffer tells the caller that no cleartext exists yet and that the
    // record is to be carried through the manager and the clean-up.
    EXPECT_STREQ(buf, "");
    const std::string leaf = raw_name(bv).substr(std::strlen("c/clt/"));
    tbs_oid_t oid{};
    ASSERT_EQ(map_obj_get_oid(h, bv, &oid), 0);
    EXPECT_EQ(std::memcmp(&rec.ver_oid, &oid, sizeof oid), 0);
    // The record remembers which form of name was asked for. The clean-up takes no such argument
    // and answers by this field, as the two calls below show: relative for rec, full for other.
    EXPECT_EQ(rec.relative, 1);
    EXPECT_EQ(rec.cltxt_pool, pools[3]);
    EXPECT_STREQ(rec.cltxt_pool_pname, "c/clt");
    EXPECT_EQ(rec.cltxt_cont_pname, leaf);
    EXPECT_STREQ(rec.src_pool_pname, "s/src");
    EXPECT_STREQ(rec.src_cont_pname, "3/4/bsrc");
    EXPECT_STREQ(rec.mgr_name, "text_file_delta");
    EXPECT_STREQ(rec.use_pname, "");
    const std::string tmp = std::string("c/clt/") + rec.tmp_cont_pname;
    EXPECT_EQ(cleartexts(), std::set<std::string>{tmp});
    // Not visible under its permanent name before the clean-up.
    ASSERT_EQ(ver_construct_cltxt_pname(h, bv, nullptr, 0, 0, sizeof buf, buf, &exists), 0);
    EXPECT_EQ(exists, 0);
    // A second caller prepares its own, and both publish: one container.
    qib_cltxt_info_t other{};
    ASSERT_EQ(ver_construct_cltxt_prep(h, bv, nullptr, 0, 0, nullptr, sizeof buf, buf, &other), 0);
    EXPECT_STRNE(other.tmp_cont_pname, rec.tmp_cont_pname);
    // Both managers finish before either clean-up, so each record has a complete temporary
    // container and the two compete for one permanent name.
    EXPECT_EQ(ver_construct_cltxt_invoke(stg.c_str(), "", "", &rec), 0);
    EXPECT_EQ(ver_construct_cltxt_invoke(stg.c_str(), "", "", &other), 0);
    ASSERT_EQ(ver_construct_cltxt_cleanup(h, &rec, sizeof buf, buf), 0);
    EXPECT_EQ(buf, raw_name(bv));
    // The permanent name is taken by now, so the link fails with EEXIST. The clean-up treats that
    // as success, returns the name already there and deletes its own temporary container, leaving
    // one file in the pool.
    ASSERT_EQ(ver_construct_cltxt_cleanup(h, &other, sizeof buf, buf), 0);
    EXPECT_EQ(buf, stg + "/" + raw_name(bv));
    EXPECT_EQ(cleartexts(), std::set<std::string>{raw_name(bv)});
    EXPECT_EQ(fake::slurp(stg + "/" + raw_name(bv)), text_bytes);
    ASSERT_EQ(ver_construct_cltxt_pname(h, bv, nullptr, 0, 0, sizeof buf, buf, &exists), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(buf, raw_name(bv));
    // The text mode's cleartext is another container, not there yet.
    ASSERT_EQ(ver_construct_cltxt_pname(h, bv, nullptr, 0, 1, sizeof buf, buf, &exists), 0);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(fake::preps, 2);  // the lookups prepared nothing
    expect_clean();
}

TEST_P(Construct, AFailedOrSourceServedConstructionIsOnlyDeleted) {
    char buf[1024] = "";
    qib_cltxt_info_t rec{};
    ASSERT_EQ(ver_construct_cltxt_prep(h, bv, nullptr, 0, 1, nullptr, sizeof buf, buf, &rec), 0);
    fake::set_manager(1);
    EXPECT_EQ(ver_construct_cltxt_invoke(stg.c_str(), "", "", &rec), TBS_ST_ERROR);
    // The emptied name is the sign to the clean-up that there is nothing to publish, only a
    // temporary container to delete.
    EXPECT_STREQ(rec.cltxt_cont_pname, "");
    ASSERT_EQ(ver_construct_cltxt_cleanup(h, &rec, sizeof buf, buf), 0);
    // The clean-up succeeds and returns the pool's pathname with no container behind it. The
    // caller has to go by the status of the manager's run to know that there is no cleartext.
    EXPECT_STREQ(buf, "c/clt/");
    EXPECT_TRUE(cleartexts().empty());
    // The manager serves the source container itself.
    ASSERT_EQ(ver_construct_cltxt_prep(h, bv, nullptr, 0, 0, nullptr, sizeof buf, buf, &rec), 0);
    fake::set_manager(101);
    EXPECT_EQ(ver_construct_cltxt_invoke(stg.c_str(), "", "", &rec), 0);
    // The manager's answer 101 is kept here as a full pathname, and the clean-up returns it in
    // place of a name in the cleartext pool.
    EXPECT_EQ(rec.use_pname, stg + "/s/src/3/4/bsrc");
    ASSERT_EQ(ver_construct_cltxt_cleanup(h, &rec, sizeof buf, buf), 0);
    EXPECT_EQ(buf, stg + "/s/src/3/4/bsrc");
    EXPECT_TRUE(cleartexts().empty());
    expect_clean();
}

TEST_P(Construct, HostileSuffixesAndRecordsAreRefusedWithNothingCreated) {
    char buf[1024] = "x";
    // Path steps, an absolute path, and a valid word with something added or in capitals: a suffix
    // becomes part of a container's name, so one that merely resembles a known word is refused
    // too.
    for (const char* suffix : {"../../s/x", "insert_cr/..", "INSERT_CR", "/etc"}) {
        SCOPED_TRACE(suffix);
        qib_cltxt_info_t rec{};
        EXPECT_EQ(ver_construct_cltxt_prep(h, bv, nullptr, 0, 1, suffix, sizeof buf, buf, &rec),
                  TBS_ST_EINVAL);
        EXPECT_STREQ(buf, "");
    }
    int exists = 7;
    EXPECT_EQ(ver_construct_cltxt_pname(h, bv, nullptr, 0, 9, sizeof buf, buf, &exists),
              TBS_ST_EINVAL);
    EXPECT_EQ(exists, 0);
    // A record whose texts do not end inside their fields.
    qib_cltxt_info_t rec{};
    // The field is filled to its last byte with no NUL, so reading it as a string would run on
    // into what follows. Both calls that take a record from the caller must notice this first.
    std::memset(rec.cltxt_cont_pname, 'a', sizeof rec.cltxt_cont_pname);
    EXPECT_EQ(ver_construct_cltxt_cleanup(h, &rec, sizeof buf, buf), TBS_ST_EINVAL);
    EXPECT_EQ(ver_construct_cltxt_invoke(stg.c_str(), "", "", &rec), TBS_ST_EINVAL);
    // The clean-ups are counted as well: a refused record must not lead even to a deletion, since
    // its names cannot be relied on.
    EXPECT_EQ(fake::preps + fake::cleanups + fake::invokes(), 0);
    EXPECT_TRUE(cleartexts().empty());
    expect_clean();
}

// ---- Annotation -----------------------------------------------------------------------------

TEST_P(Construct, TheAnnotatedListingRunsTheManagerOnTheSourceContainer) {
    const std::string out = stg + "/listing";
    ASSERT_EQ(ver_get_annotated_data(h, bv, 1, out.c_str()), 0);
    tbs_oid_t oid{};
    ASSERT_EQ(map_obj_get_oid(h, bv, &oid), 0);
    char text[64] = "";
    tbs_oid_to_str(&oid, text);
    // All lines, the source container, the listing and the version.
    EXPECT_EQ(fake::annotate_args(), "-all " + stg + "/s/src/3/4/bsrc " + out + " " + text);
    // The script drops a leading "-all" before it writes to its second argument, so the text lands
    // in the listing with or without that option.
    EXPECT_EQ(fake::slurp(out), "annotated");
    capture();
    EXPECT_EQ(ver_get_annotated_data(h, bare, 0, out.c_str()), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Version has no data."), std::string::npos);
    // The version without data is refused before the manager is started, so the count stays at the
    // one successful listing.
    EXPECT_EQ(fake::annotates(), 1);
    expect_clean();
}

// Each test above runs once for every level listed here; a level added to the list takes the whole
// suite through it.
INSTANTIATE_TEST_SUITE_P(Levels, Construct, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

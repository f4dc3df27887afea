// Container protections through the storage-pool test server: one
// container, lists with failures that do not stop the others, the fallback
// when the server lacks the list call, deferred batches of 50, the
// owner-only fallback while replaying, and the log of problematic oids.
#include <fcntl.h>

#include <cstdlib>

#include "db/db_obj.h"
#include "db/db_security.h"
#include "security_fixture.h"
#include "db/db_qib.h"
#include "pool_fixture.h"
#include "qib/map_modes.h"
#include "tbs/acl.h"

namespace {

namespace fs = std::filesystem;
using pool_test::PoolTest;
using pool_test::slurp;

// Points TMPDIR at a folder of this process's own, so the log of problematic oids that a test
// reads back holds no lines from other runs. Tests put files straight into the pool's directory,
// steer the server with option lines, and then check three things: the mode on disk, the number of
// requests, and what was logged.
class PoolProtect : public PoolTest {
protected:
    // TMPDIR is set and the log state reset before the base class starts up, so anything it starts
    // or logs already sees the private folder. The process id in the name keeps test programs
    // running side by side apart.
    void SetUp() override {
        tmp = fs::temp_directory_path() / ("pool_protect_" + std::to_string(::getpid()));
        fs::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        // The log keeps state for the life of the process, and all tests here share one. After the
        // reset, the next line logged starts a fresh file, as in a new process.
        pool_reset_problematic_log_for_test();
        PoolTest::SetUp();
    }
    // The base class goes down first, while its temporary folder still exists. Removing the folder
    // with an error code instead of an exception keeps a leftover file from failing the test.
    void TearDown() override {
        PoolTest::TearDown();
        ::unsetenv("TMPDIR");
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    // Source-like names "m-<32 hex>-aa" whose oid text is the index's.
    std::vector<std::string> containers(int n) {
        std::vector<std::string> out;
        // Index i carries oid i + 1: c[2] is "0/0/m-00000000000000000000000000000003-aa", which is
        // why its log line ends in 3. A second call reuses the same names from the first on, and
        // the chmod puts those files back to 0666, the mode that marks a container as not yet
        // protected.
        for (int i = 0; i < n; ++i) {
            char hex[40];
            // The width of 32 pads with zeros to a full oid text; with the terminator that is 33
            // bytes of the 40.
            std::snprintf(hex, sizeof hex, "%032x", i + 1);
            const std::string rel = std::string("0/0/m-") + hex + "-aa";
            fs::create_directories(pool_dir(1) + "/0/0");
            std::ofstream(pool_dir(1) + "/" + rel) << i;
            ::chmod((pool_dir(1) + "/" + rel).c_str(), 0666);
            out.push_back(rel);
        }
        return out;
    }
    std::string log() const { return slurp(tmp.string() + "/err_elem_oid_log"); }
    // The pointers borrow the strings of v, which has to outlive them unchanged. In ptrs(c).data()
    // the temporary vector lasts until the end of the whole call, long enough for the array to be
    // read.
    std::vector<const char*> ptrs(const std::vector<std::string>& v) {
        std::vector<const char*> p;
        for (const std::string& s : v) p.push_back(s.c_str());
        return p;
    }
    // The list calls take owner and group directly instead of an element. The real ids of the test
    // process are used, so these tests turn on modes rather than on a change of owner.
    credutl_sid_credentials_t me() const {
        credutl_sid_credentials_t c{};
        c.user_sid = credutl_uid_to_sid(static_cast<std::int32_t>(::getuid()));
        c.group_sid = credutl_gid_to_sid(static_cast<std::int32_t>(::getgid()));
        return c;
    }
    fs::path tmp;
};

TEST_P(PoolProtect, OneContainerGetsTheObjectsModeReadOnly) {
    const std::vector<std::string> c = containers(1);
    ASSERT_EQ(pool_fix_container_protection(h, pools[1], elem, nullptr, c[0].c_str()), 0);
    // 0664 with owner read added and every write bit removed.
    EXPECT_EQ(mode_of(1, c[0]), 0444);
    // Starting at 9 proves that the check writes 0 itself for a good container, and does not just
    // leave the variable alone.
    std::uint32_t bad = 9;
    char* report = nullptr;
    ASSERT_EQ(pool_check_container_protections(h, pools[1], c[0].c_str(), elem, &bad, &report), 0);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(report, nullptr);
    ::chmod((pool_dir(1) + "/" + c[0]).c_str(), 0644);
    // 0644 differs from the wanted 0444 only in the owner's write bit, and that alone must be
    // found.
    ASSERT_EQ(pool_check_container_protections(h, pools[1], c[0].c_str(), elem, &bad, &report), 0);
    EXPECT_NE(bad, 0u);
    // The report text belongs to the caller, who frees it with stg_free.
    stg_free(report);
    expect_clean();
}

TEST_P(PoolProtect, AFailureInAListIsReportedLoggedAndTheRestGoOn) {
    const std::vector<std::string> c = containers(10);
    // Pool ids and names are parallel arrays, one entry for each container, so the pool is
    // repeated ten times.
    const std::vector<tbs_dbid_t> ps(10, pools[1]);
    const credutl_sid_credentials_t who = me();
    options("fail " + c[2] + "\n");
    ::unlink((ctl + "/calls").c_str());
    capture();
    // The call goes through the whole list and only then returns the status of the failed
    // container; success for the other nine does not hide it.
    EXPECT_EQ(pool_fix_container_protection_array(h, STG_AREA_HEAP, 10, ps.data(), &who, 0640, 0, 8,
                                                  nullptr, ptrs(c).data()),
              TBS_ST_EACCES);
    EXPECT_NE(captured().find("Unable to change permissions of \"s/src/" + c[2] + "\""),
              std::string::npos);
    // The 0640 asked for becomes 0440: owner read is there already, and the write bits go. The
    // container that failed keeps its 0666.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(mode_of(1, c[i]), i == 2 ? 0666 : 0440) << i;
    EXPECT_EQ(log(), "Problematic element oid: 00000000000000000000000000000003\n");
    // Two lists: up to the failure, then the seven after it.
    EXPECT_EQ(requests(QIBSVR_PROC_PROTECT_CONTAINER_LIST), 2);
    // Two failures of one status give it; of two statuses, 1001.
    for (const std::string& s : c) ::chmod((pool_dir(1) + "/" + s).c_str(), 0666);
    // Both containers are refused in the same way, so their common status comes back unchanged.
    options("fail " + c[2] + "\nfail " + c[7] + "\n");
    capture();
    EXPECT_EQ(pool_fix_container_protection_array(h, STG_AREA_HEAP, 10, ps.data(), &who, 0640, 0, 8,
                                                  nullptr, ptrs(c).data()),
              TBS_ST_EACCES);
    captured();
    // With its file gone, c[7] fails for another reason than the refusal c[2] gets. No single
    // status describes both, so the general error is returned.
    fs::remove(pool_dir(1) + "/" + c[7]);
    options("fail " + c[2] + "\n");
    capture();
    EXPECT_EQ(pool_fix_container_protection_array(h, STG_AREA_HEAP, 10, ps.data(), &who, 0640, 0, 8,
                                                  nullptr, ptrs(c).data()),
              TBS_ST_ERROR);
    captured();
    // No containers: an invalid argument.
    capture();
    // The arrays still hold ten valid entries; it is the count of zero alone that is refused.
    EXPECT_EQ(pool_fix_container_protection_array(h, STG_AREA_HEAP, 0, ps.data(), &who, 0640, 0, 8,
                                                  nullptr, ptrs(c).data()),
              TBS_ST_EINVAL);
    captured();
    expect_clean();
}

TEST_P(PoolProtect, WithoutTheListCallOneByOne) {
    const std::vector<std::string> c = containers(4);
    const std::vector<tbs_dbid_t> ps(4, pools[1]);
    const credutl_sid_credentials_t who = me();
    // The server now acts as one without the list call. The caller still has to succeed, by
    // sending one request for each of the four containers.
    options("no41\n");
    ::unlink((ctl + "/calls").c_str());
    capture();
    ASSERT_EQ(pool_fix_container_protection_array(h, STG_AREA_HEAP, 4, ps.data(), &who, 0600, 0, 8,
                                                  nullptr, ptrs(c).data()),
              0);
    captured();
    // 0600 without its write bit is 0400.
    for (const std::string& s : c) EXPECT_EQ(mode_of(1, s), 0400);
    EXPECT_EQ(requests(QIBSVR_PROC_PROTECT_CONTAINER), 4);
    // Below feature level 8 there is no list mode at all.
    ::unlink((ctl + "/calls").c_str());
    // The list call is available again, so the lack of list requests below can only come from the
    // level 7 passed in.
    options("");
    ASSERT_EQ(pool_fix_container_protection_array(h, STG_AREA_HEAP, 4, ps.data(), &who, 0640, 0, 7,
                                                  nullptr, ptrs(c).data()),
              0);
    EXPECT_EQ(requests(QIBSVR_PROC_PROTECT_CONTAINER_LIST), 0);
    EXPECT_EQ(requests(QIBSVR_PROC_PROTECT_CONTAINER), 4);
    expect_clean();
}

TEST_P(PoolProtect, DeferredBatchesOfFifty) {
    const std::vector<std::string> c = containers(120);
    ::unlink((ctl + "/calls").c_str());
    // A null pointer means no batch is pending; the first deferred container creates one, and each
    // later call passes the same pointer on.
    pool_protect_batch* batch = nullptr;
    for (int i = 0; i < 120; ++i) {
        ASSERT_EQ(pool_fix_container_protection_defer(h, pools[1], elem, nullptr, c[i].c_str(),
                                                      &batch),
                  0)
            << i;
        // Full batches run at once and leave no batch behind.
        EXPECT_EQ(batch == nullptr, i == 49 || i == 99) << i;
        // Whole-number division gives the full batches so far: 49 / 50 is 0 at i = 48, 50 / 50 is
        // 1 at i = 49, and 100 / 50 is 2 at i = 99.
        EXPECT_EQ(requests(QIBSVR_PROC_PROTECT_CONTAINER_LIST), (i + 1) / 50) << i;
    }
    // The last 20 of the 120 are still pending, so the final container is untouched until the
    // batch is executed.
    EXPECT_EQ(mode_of(1, c[119]), 0666);
    // Execute takes the address of the pointer so that it can clear it. The remaining 20 make the
    // third list request.
    ASSERT_EQ(pool_fix_container_protection_execute(&batch), 0);
    EXPECT_EQ(batch, nullptr);
    EXPECT_EQ(requests(QIBSVR_PROC_PROTECT_CONTAINER_LIST), 3);
    for (const std::string& s : c) EXPECT_EQ(mode_of(1, s), 0444) << s;

    // Another owner runs the pending batch first; an aborted batch runs
    // nothing.
    tbs_dbid_t other = 0;
    // The second object has owner and group 4321, unlike the first element, so their containers
    // cannot go out in one batch.
    change([&] {
        const tbs_oid_t o = map_test::uuid_n(0x5555);
        tbs_fstat_db_t f{};
        f.mode = 0640;
        f.owner = credutl_uid_to_sid(4321);
        f.group = credutl_gid_to_sid(4321);
        if (db_obj_create(q->h, &o, 5, "other", 0, 0, nullptr, &other) != 0) return 1;
        return db_obj_set_fstat_db(q->h, other, &f);
    });
    // These are the names of the first three containers above, set back to 0666 so that a change
    // of mode can be seen again.
    const std::vector<std::string> d = containers(3);
    ::unlink((ctl + "/calls").c_str());
    ASSERT_EQ(pool_fix_container_protection_defer(h, pools[1], elem, nullptr, d[0].c_str(), &batch),
              0);
    ASSERT_EQ(pool_fix_container_protection_defer(h, pools[1], other, nullptr, d[1].c_str(), &batch),
              0);
    EXPECT_EQ(mode_of(1, d[0]), 0444);
    EXPECT_EQ(mode_of(1, d[1]), 0666);
    // The batch that was pushed out held d[0] alone, and a batch of one goes through the single
    // call, not the list call.
    EXPECT_EQ(requests(QIBSVR_PROC_PROTECT_CONTAINER), 1);
    // Abort drops d[1] without a request: its mode and the request count stay as they were, and
    // the pointer is cleared.
    pool_fix_container_protection_abort(&batch);
    EXPECT_EQ(batch, nullptr);
    EXPECT_EQ(mode_of(1, d[1]), 0666);
    EXPECT_EQ(requests(QIBSVR_PROC_PROTECT_CONTAINER), 1);
    expect_clean();
}

// With ACLs enforced, containers of equal ACLs share a batch; another ACL
// runs the pending batch first and is applied to its own container alone.
TEST_P(PoolProtect, DeferredContainersShareABatchOnlyWithAnEqualAcl) {
    h->acl_enforcement = 2;
    sec_test::sid_acl one({{sec_test::user(4242), 0x4000}});
    // Same entries as the first list but a separate object, so sharing a batch has to depend on
    // comparing contents, not handles.
    sec_test::sid_acl same({{sec_test::user(4242), 0x4000}});
    sec_test::sid_acl two({{sec_test::user(4242), 0x4000}, {sec_test::user(4343), 0x4000}});
    // The result only borrows the list's handle and owns nothing, so the sid_acl objects have to
    // stay alive as long as the values made from them are used.
    const auto eacl_of = [](const sec_test::sid_acl& a) {
        qib_eacl_obj_mappable_t e{};
        e.obj_acl.kind = 5;
        e.obj_acl.acl = a.h;
        e.read_map = 0x4000;
        return e;
    };
    // One entry, as the first, with a right more.
    sec_test::sid_acl wider({{sec_test::user(4242), 0x6000}});
    const qib_eacl_obj_mappable_t e1 = eacl_of(one), e2 = eacl_of(same), e3 = eacl_of(two),
                                  e4 = eacl_of(wider);
    const std::vector<std::string> c = containers(4);
    ::unlink((ctl + "/calls").c_str());
    ::unlink((ctl + "/acls").c_str());
    pool_protect_batch* batch = nullptr;
    ASSERT_EQ(pool_fix_container_protection_defer(h, pools[1], elem, &e1, c[0].c_str(), &batch), 0);
    ASSERT_EQ(pool_fix_container_protection_defer(h, pools[1], elem, &e2, c[1].c_str(), &batch), 0);
    EXPECT_EQ(requests(QIBSVR_PROC_PROTECT_CONTAINER_LIST) + requests(QIBSVR_PROC_PROTECT_CONTAINER),
              0);
    // The wider ACL differs from the pending one only in its rights, 0x6000 against 0x4000, with
    // the same user and entry count. That is enough to send c[0] and c[1] as one list and start a
    // new batch.
    ASSERT_EQ(pool_fix_container_protection_defer(h, pools[1], elem, &e4, c[2].c_str(), &batch), 0);
    EXPECT_EQ(requests(QIBSVR_PROC_PROTECT_CONTAINER_LIST), 1);
    EXPECT_EQ(mode_of(1, c[2]), 0666);
    // Two entries differ from the pending one, so c[2] is sent alone by the single call, and c[3]
    // waits for execute.
    ASSERT_EQ(pool_fix_container_protection_defer(h, pools[1], elem, &e3, c[3].c_str(), &batch), 0);
    EXPECT_EQ(requests(QIBSVR_PROC_PROTECT_CONTAINER), 1);
    ASSERT_EQ(pool_fix_container_protection_execute(&batch), 0);
    EXPECT_EQ(requests(QIBSVR_PROC_PROTECT_CONTAINER), 2);
    // The leading 41 marks a container sent by the list call, 38 one sent singly. After the name
    // come the ACL's kind, its number of entries and the read map, where 16384 is 0x4000; the
    // order of lines shows the order in which batches ran.
    EXPECT_EQ(slurp(ctl + "/acls"), "41 s/src/" + c[0] + " 5 1 16384\n41 s/src/" + c[1] +
                                        " 5 1 16384\n38 s/src/" + c[2] + " 5 1 16384\n38 s/src/" +
                                        c[3] + " 5 2 16384\n");
    for (const std::string& s : c) EXPECT_EQ(mode_of(1, s), 0444) << s;
    expect_clean();
}

// A path leaving its pool is refused when it is deferred, and the batch
// pending keeps what it had: its containers are still protected.
TEST_P(PoolProtect, ADeferredPathLeavingThePoolSpoilsNoBatch) {
    const std::vector<std::string> c = containers(2);
    pool_protect_batch* batch = nullptr;
    ASSERT_EQ(pool_fix_container_protection_defer(h, pools[1], elem, nullptr, c[0].c_str(), &batch),
              0);
    // The third path starts inside the pool, but its two ".." steps climb one level above it, so
    // looking only at the start of a path would miss it. The empty path names no container.
    for (const char* bad : {"../d/dop/x", "/etc/passwd", "0/../../x", ""}) {
        SCOPED_TRACE(bad);
        capture();
        EXPECT_EQ(pool_fix_container_protection_defer(h, pools[1], elem, nullptr, bad, &batch),
                  TBS_ST_EINVAL);
        captured();
        EXPECT_NE(batch, nullptr);
    }
    // The pending batch must still accept containers after four refusals, and execute then
    // protects both c[0] and c[1].
    ASSERT_EQ(pool_fix_container_protection_defer(h, pools[1], elem, nullptr, c[1].c_str(), &batch),
              0);
    ASSERT_EQ(pool_fix_container_protection_execute(&batch), 0);
    for (const std::string& s : c) EXPECT_EQ(mode_of(1, s), 0444) << s;
    expect_clean();
}

TEST_P(PoolProtect, ARefusedAclDuringReplayLeavesTheContainerToItsOwner) {
    h->acl_enforcement = 2;
    qib_eacl_obj_mappable_t eacl{};
    eacl.obj_acl.kind = 5;
    // This ACL has no entries and is owned by the test, which frees it at the end; both calls
    // below share it.
    ASSERT_EQ(tbs_sid_acl_create(&eacl.obj_acl.acl), 0);
    eacl.read_map = 0x4000;
    const std::vector<std::string> c = containers(1);
    options("refuse_acl\n");
    // Not replaying: the refusal is an error, the element logged.
    capture();
    EXPECT_EQ(pool_fix_container_protection(h, pools[1], elem, &eacl, c[0].c_str()),
              QIBSVR_ST_ACL_REFUSED);
    EXPECT_NE(captured().find("Unable to change protection on container"), std::string::npos);
    EXPECT_EQ(mode_of(1, c[0]), 0666);
    EXPECT_NE(log().find("00000000000000000000000000000001"), std::string::npos);
    // Replaying: readable by the owner alone, a warning, success.
    const tbs_oid_t exporter = map_test::uuid_n(0x77);
    // Replay mode is a setting on the handle and stays on for both parts that follow, until it is
    // switched off before the final check.
    ASSERT_EQ(map_set_replay(h, 1, &exporter), 0);
    capture();
    EXPECT_EQ(pool_fix_container_protection(h, pools[1], elem, &eacl, c[0].c_str()), 0);
    EXPECT_NE(captured().find("Unable to apply ACL during oplog replay; container \"s/src/" + c[0] +
                              "\" will only be accessible to QIB owner."),
              std::string::npos);
    EXPECT_EQ(mode_of(1, c[0]), 0400);
    // Making a container permanent falls back the same way.
    const std::string t = tmp_container(1, elem_oid, "x");
    const credutl_sid_credentials_t who = me();
    char out[POOL_PNAME_MAX];
    capture();
    ASSERT_EQ(pool_make_container_permanent(h, pools[1], t.c_str(), "0/0/perm", 0, &who, 0444,
                                            &eacl, sizeof out, out, nullptr, nullptr),
              0);
    EXPECT_NE(captured().find("will only be accessible to QIB owner"), std::string::npos);
    EXPECT_STREQ(out, "0/0/perm");
    // A mode of 0444 was asked for, but without the ACL only the owner's read bit is kept.
    EXPECT_EQ(mode_of(1, "0/0/perm"), 0400);
    ASSERT_EQ(map_set_replay(h, 0, nullptr), 0);
    tbs_sid_acl_free(&eacl.obj_acl.acl);
    expect_clean();
}

// An ACL too big for a datagram: the UDP handle's 1113 takes a TCP handle
// once and the same container goes through, alone or made permanent.
TEST_P(PoolProtect, AnAclTooBigForADatagramGoesOverTcp) {
    h->acl_enforcement = 2;
    sec_test::entries many;
    for (int i = 0; i < 1200; ++i) many.push_back({sec_test::user(20000 + i), 0x4000});
    sec_test::sid_acl big(many);
    qib_eacl_obj_mappable_t eacl{};
    eacl.obj_acl.kind = 5;
    eacl.obj_acl.acl = big.h;
    eacl.read_map = 0x4000;
    qibsvr_handle* client = nullptr;
    ASSERT_EQ(map_get_qibsvrh_proto(h, QIBSVR_PROTO_UDP, 0, &client), 0);
    // Unless the handle really starts on UDP, the calls would succeed without having to change
    // protocol, and the test would prove nothing.
    ASSERT_EQ(qibsvr_get_protocol(client), QIBSVR_PROTO_UDP);
    const std::vector<std::string> c = containers(1);
    ::unlink((ctl + "/acls").c_str());
    capture();
    EXPECT_EQ(pool_fix_container_protection(h, pools[1], elem, &eacl, c[0].c_str()), 0);
    // The change to TCP is silent: no message is written and no oid logged, since the container
    // was protected in the end.
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(mode_of(1, c[0]), 0444);
    EXPECT_EQ(slurp(ctl + "/acls"), "38 s/src/" + c[0] + " 5 1200 16384\n");
    EXPECT_EQ(log(), "");

    // The first call left the handle on TCP, so a UDP one is fetched again to make the second part
    // meet the same limit.
    ASSERT_EQ(map_get_qibsvrh_proto(h, QIBSVR_PROTO_UDP, 0, &client), 0);
    const std::string t = tmp_container(1, elem_oid, "x");
    const credutl_sid_credentials_t who = me();
    char out[POOL_PNAME_MAX];
    ::unlink((ctl + "/acls").c_str());
    capture();
    ASSERT_EQ(pool_make_container_permanent(h, pools[1], t.c_str(), "0/0/big", 0, &who, 0444,
                                            &eacl, sizeof out, out, nullptr, nullptr),
              0);
    EXPECT_EQ(captured(), "");
    EXPECT_STREQ(out, "0/0/big");
    EXPECT_EQ(mode_of(1, "0/0/big"), 0444);
    // The ACL is sent along with the temporary name t, not the final one: protection is part of
    // the request that makes the container permanent.
    EXPECT_EQ(slurp(ctl + "/acls"), "37 s/src/" + t + " 5 1200 16384\n");
    expect_clean();
}

TEST_P(PoolProtect, TheProblematicLogIsNewPerProcessAndFollowsNoLink) {
    const std::string path = tmp.string() + "/err_elem_oid_log";
    std::ofstream(path) << "from an earlier process\n";
    ASSERT_EQ(pool_log_problematic_oids("aaaa"), 0);
    ASSERT_EQ(pool_log_problematic_oids("bbbb"), 0);
    EXPECT_EQ(log(), "Problematic element oid: aaaa\nProblematic element oid: bbbb\n");
    // The oid is taken from between the dashes of a container name. This name has none, so nothing
    // is added to the log.
    pool_log_problematic_container("0/0/nodash");
    EXPECT_EQ(log(), "Problematic element oid: aaaa\nProblematic element oid: bbbb\n");
    // A link planted in the shared folder is never written through, first
    // line of a process or later.
    const std::string victim = tmp.string() + "/victim";
    std::ofstream(victim) << "keep\n";
    // The log is replaced by a link after this process has already written to it, so the next call
    // takes the path of a later line and has to fail rather than follow the link.
    fs::remove(path);
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_NE(pool_log_problematic_oids("cccc"), 0);
    pool_reset_problematic_log_for_test();
    // The first line removes what is there and creates the file anew.
    ASSERT_EQ(pool_log_problematic_oids("dddd"), 0);
    EXPECT_EQ(slurp(victim), "keep\n");
    EXPECT_EQ(log(), "Problematic element oid: dddd\n");
    // The new log is an ordinary file in the link's place, which is why the victim kept its text.
    EXPECT_FALSE(fs::is_symlink(path));
}

// A qib whose policy gives file elements an ACL of one entry, enforced.
class PoolProtectAcls : public PoolProtect {
protected:
    // Fills the qib before it is opened. The policy gets its ACL first, then the role map is bound
    // to the policy, and enforcement is switched on last. Return values 1 to 4 tell which step
    // failed.
    void before_open() override {
        dir = b().element(b().brtype("dirs"), 2, "d");
        // The policy's file-element ACL and the default role map bound to it.
        sec_test::sid_acl acl({{sec_test::user(4242), 0x4000}});
        // The pair borrows the handle of acl, which lives until this function returns and so
        // outlasts the update that reads it.
        qib_policy_obj_acl_t pair{5, acl.h};
        ASSERT_EQ(q->update([&](auto) {
                      const tbs_oid_t po = map_test::uuid_n(0x7101), ro = map_test::uuid_n(0x7102);
                      tbs_dbid_t policy = 0, rolemap = 0;
                      if (db_obj_create(q->h, &po, 43, "policy", 0, 0, nullptr, &policy) != 0 ||
                          db_obj_create(q->h, &ro, 44, "default", 0, 0, nullptr, &rolemap) != 0)
                          return 1;
                      db_policy_info_t info{&pair, 1};
                      std::uint32_t regenerated = 0;
                      tbs_dbid_t failed = 0;
                      if (db_policy_set_info(q->h, policy, &info, &regenerated, &failed) != 0)
                          return 2;
                      sec_test::rolemap_acl none({});
                      const qib_rolemap_info_t ri{policy, none.h};
                      if (db_rolemap_set_info(q->h, rolemap, &ri, &regenerated) != 0) return 3;
                      if (db_set_wk_obj(q->h, 81, rolemap) != 0) return 4;
                      return db_qib_set_acl_enforcement(q->h, 2);
                  }),
                  DB_OK);
    }
    std::string acls() const { return slurp(ctl + "/acls"); }
    tbs_dbid_t dir = 0;
};

TEST_P(PoolProtectAcls, ContainersOfAnElementCarryItsAcl) {
    // A branch and a version have no ACL of their own here; asked about either, the lookup leads
    // to the file element's.
    for (tbs_dbid_t o : {elem, main, ver}) {
        SCOPED_TRACE(o);
        // Each round starts from the null value and frees the list it was given, because the
        // caller owns the ACL that comes back.
        qib_eacl_obj_mappable_t e = qib_eacl_obj_mappable_t_NULL;
        ASSERT_EQ(pool_eacl_from_obj(h, o, nullptr, 0, &e), 0);
        EXPECT_EQ(e.obj_acl.kind, 5);
        ASSERT_NE(e.obj_acl.acl, nullptr);
        EXPECT_EQ(tbs_sid_acl_num_entries(e.obj_acl.acl), 1u);
        EXPECT_EQ(e.read_map, 0x4000u);
        tbs_sid_acl_free(&e.obj_acl.acl);
    }
    // By oid alike; a directory element gets none.
    qib_eacl_obj_mappable_t e = qib_eacl_obj_mappable_t_NULL;
    // A database id of 0 tells the lookup to find the object by the oid instead.
    ASSERT_EQ(pool_eacl_from_obj(h, 0, &ver_oid, 0, &e), 0);
    EXPECT_NE(e.obj_acl.acl, nullptr);
    tbs_sid_acl_free(&e.obj_acl.acl);
    // Having no ACL is not an error: the call succeeds and gives back the null value.
    ASSERT_EQ(pool_eacl_from_obj(h, dir, nullptr, 0, &e), 0);
    EXPECT_TRUE(qib_eacl_obj_is_null(&e));
    // Protecting a version's container sends its element's ACL.
    const std::vector<std::string> c = containers(2);
    // No ACL is passed, yet one reaches the server: with enforcement on, a null argument makes the
    // call look it up from the object.
    ASSERT_EQ(pool_fix_container_protection(h, pools[1], ver, nullptr, c[0].c_str()), 0);
    EXPECT_EQ(acls(), "38 s/src/" + c[0] + " 5 1 16384\n");
    EXPECT_EQ(mode_of(1, c[0]), 0444);
    // A cleartext made permanent carries it too.
    char final_rel[POOL_PNAME_MAX];
    ASSERT_EQ(pool_gen_cltxt_container_pname(h, pools[3], &ver_oid, "", sizeof final_rel,
                                             final_rel),
              0);
    const std::string t = tmp_container(3, ver_oid, "clear");
    ASSERT_EQ(pool_make_cltxt_container_permanent(h, pools[3], &ver_oid, t.c_str(), final_rel), 0);
    // Searched for rather than compared whole, because the record already holds the line of the
    // protection request above.
    EXPECT_NE(acls().find("37 c/clt/" + t + " 5 1 16384\n"), std::string::npos);
    expect_clean();
}

// A parameterized test runs only where its own suite is instantiated. The derived fixture is not
// covered by the instantiation of its base, so each has one.
INSTANTIATE_TEST_SUITE_P(Levels, PoolProtectAcls,
                         ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}), ob_test::level_name);

INSTANTIATE_TEST_SUITE_P(Levels, PoolProtect, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

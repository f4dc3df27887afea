// The four ways to a handle, the registry names and the printable name,
// against the stand-in broker's registry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "map_fixture.h"
#include "qib/acc.h"
#include "qib/map_msgs.h"
#include "tbs/log.h"
#include "tbs/status.h"

// The access layer as these tests need it: the open check answers what the
// test chose (admitted, refused, or failing with a status).
namespace {
// The first two are set by a test before it registers a handle: verdict 1 admits and 0 refuses,
// while a non-zero status makes the check itself fail. The counter shows how often the check was
// asked.
int open_check_verdict = 1;
tbs_status_t open_check_status = 0;
int open_check_calls = 0;
}  // namespace

tbs_status_t acc_check_open_qib(qibinfo* /*qibh*/, int /*quiet*/, int* allowed) {
    // Counted before anything else, so refused and failing checks count too.
    ++open_check_calls;
    *allowed = open_check_verdict;
    // The verdict is stored even when the status is an error, so a test can set both and see which
    // one the caller obeys.
    return open_check_status;
}
// Reports success with enforcement off for any qib and object type.
tbs_status_t acc_check_acls_enforced(qibinfo*, qib_mtype_t, int* enforced) {
    *enforced = 0;
    return 0;
}


namespace {

using namespace map_test;

class Register : public MapTest {
protected:
    // The three variables are globals, so a refusal or failure set by one test would otherwise
    // carry over into the next.
    void SetUp() override {
        MapTest::SetUp();
        open_check_verdict = 1;
        open_check_status = 0;
        open_check_calls = 0;
    }
};

// A qib with one replica, tagged "/vobs/one" in the default region.
const tbs_oid_t qib1 = uuid_n(0x100);
// The replica and qib ids come from different numbers (1 and 0x100), so code that mixed the two up
// would fail the text comparisons.
const tbs_uuid_t rep1 = uuid_n(1);
// The object entry gives the host and the host-local storage path; the tag entry below gives the
// tag and the network path of the same replica.
const replica_entry obj1 = {rep1, qib1, "localhost", "/stg/one"};
const tag_entry tag1 = tagged(rep1, "/vobs/one", "/net/stg/one");

// Registers the same replica three times while moving the clock by hand, and uses the broker's
// call count to tell a registry read from a table hit.
TEST_F(Register, FromTheRegistryReadsItOnceWithinSixtySeconds) {
    start_registry({obj1}, {tag1});
    qibinfo* h = nullptr;
    ASSERT_EQ(map_register_replica_from_rgy(&rep1, nullptr, nullptr, 0, &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(text(h->qib_oid), text(qib1));
    EXPECT_STREQ(h->host_name, "localhost");
    EXPECT_STREQ(h->local_path, "/stg/one");
    // This platform's picked path is the host-local one.
    EXPECT_STREQ(h->global_path, "/stg/one");
    EXPECT_EQ(h->mount_dir, nullptr);
    // Later counts are compared with this one, so the test does not depend on how many calls the
    // first registration takes.
    const int first = broker_calls(P_FINDBYUUID);
    clock_now += 60;
    qibinfo* again = nullptr;
    ASSERT_EQ(map_register_replica_from_rgy(&rep1, nullptr, nullptr, 0, &again), 0);
    EXPECT_EQ(again, h);
    // A handle registered within the last 60 seconds is not refreshed.
    EXPECT_EQ(broker_calls(P_FINDBYUUID), first);
    // The limit is inclusive: at 60 seconds the handle still counted as fresh, at 61 it is read
    // again.
    clock_now += 1;
    ASSERT_EQ(map_register_replica_from_rgy(&rep1, nullptr, nullptr, 0, &again), 0);
    EXPECT_GT(broker_calls(P_FINDBYUUID), first);
    // The refresh updates the handle in place, so pointers that callers already hold stay good.
    EXPECT_EQ(again, h);
    // One check for each of the three registrations: a handle found in the table does not skip it.
    EXPECT_EQ(open_check_calls, 3);
}

// The host and path arguments serve the message here, telling which place the unknown uuid came
// from. The second call, with the quiet flag set, returns the same status but prints nothing.
TEST_F(Register, AnUnknownReplicaNamesTheCallersPlace) {
    start_registry({obj1}, {tag1});
    qibinfo* h = nullptr;
    const tbs_uuid_t stranger = uuid_n(77);
    capture();
    EXPECT_EQ(map_register_replica_from_rgy(&stranger, "hostx", "/p/x", 0, &h),
              TBS_ST_NOT_FOUND);
    const std::string out = captured();
    EXPECT_NE(out.find("Unable to get QIB object registry information for replica uuid \"" +
                       text(stranger) + "\" (hostx:/p/x): "),
              std::string::npos)
        << out;
    EXPECT_EQ(h, nullptr);
    capture();
    EXPECT_EQ(map_register_replica_from_rgy(&stranger, nullptr, nullptr, 1, &h),
              TBS_ST_NOT_FOUND);
    EXPECT_EQ(captured(), "");
}

TEST_F(Register, ARefusedOpenCheckNamesTheDefaultTagAndKeepsTheHandle) {
    start_registry({obj1}, {tag1});
    open_check_verdict = 0;
    qibinfo* h = nullptr;
    capture();
    EXPECT_EQ(map_register_replica_from_rgy(&rep1, nullptr, nullptr, 0, &h), TBS_ST_EACCES);
    EXPECT_NE(captured().find("QIB \"/vobs/one\" is not accessible to the current user."),
              std::string::npos);
    // The caller gets no handle, yet the lookup below still finds it in the table: a refusal
    // concerns the user, not the registration.
    EXPECT_EQ(h, nullptr);
    qibinfo* kept = map_lookup_replica_qibinfo(&rep1);
    ASSERT_NE(kept, nullptr);
    // A caller with the right gets it without a registry read.
    open_check_verdict = 1;
    // The clock has not moved since the refused call, so the kept handle is still within its 60
    // seconds and only the open check is repeated.
    const int reads = broker_calls(P_FINDBYUUID);
    ASSERT_EQ(map_register_replica_from_rgy(&rep1, nullptr, nullptr, 0, &h), 0);
    EXPECT_EQ(h, kept);
    EXPECT_EQ(broker_calls(P_FINDBYUUID), reads);
}

// The registry has the replica but no tag for it, so the message falls back to the qib's oid. The
// last two flags of map_long_register_replica are quiet and skip the open check.
TEST_F(Register, ARefusedOpenCheckWithoutATagNamesTheOid) {
    start_registry({obj1}, {});
    open_check_verdict = 0;
    qibinfo* h = nullptr;
    capture();
    EXPECT_EQ(map_long_register_replica(&rep1, &qib1, nullptr, "/g", "localhost", "/l", 0, 0, &h),
              TBS_ST_EACCES);
    EXPECT_NE(captured().find("QIB(oid=" + text(qib1) + ") is not accessible to the current user."),
              std::string::npos);
    // A failing check's status comes back as it is.
    open_check_status = 1052;
    // The verdict is still 0 here, so getting 1052 and not TBS_ST_EACCES shows that a failing
    // status comes before the verdict.
    EXPECT_EQ(map_long_register_replica(&rep1, &qib1, nullptr, nullptr, nullptr, nullptr, 1, 0,
                                        &h),
              1052);
    // Skipping the check hands the handle out.
    EXPECT_EQ(map_long_register_replica(&rep1, &qib1, nullptr, nullptr, nullptr, nullptr, 1, 1,
                                        &h),
              0);
    EXPECT_EQ(h, map_lookup_replica_qibinfo(&rep1));
    // A null qib oid is refused even though this replica is already in the table and the open
    // check is skipped.
    tbs_oid_t null_oid{};
    capture();
    EXPECT_EQ(map_long_register_replica(&rep1, &null_oid, nullptr, nullptr, nullptr, nullptr, 0,
                                        1, &h),
              TBS_ST_ERROR);
    EXPECT_NE(captured().find("INTERNAL ERROR"), std::string::npos);
}

TEST_F(Register, ByTagInTheDefaultRegion) {
    // Same replica as tag1, under another name and region, so only the region can make the lookup
    // of "/vobs/far" fail.
    tag_entry elsewhere = tag1;
    elsewhere.tag = "/vobs/far";
    elsewhere.region = "r2";
    start_registry({obj1}, {tag1, elsewhere});
    qibinfo* h = nullptr;
    ASSERT_EQ(map_tag_to_qibh("/vobs/one", 0, &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->tag, "/vobs/one");
    EXPECT_EQ(text(h->replica_uuid), text(rep1));
    // Starts as a non-null junk pointer to show that a failing call stores null. It is never
    // dereferenced.
    qibinfo* none = reinterpret_cast<qibinfo*>(1);
    EXPECT_EQ(map_tag_to_qibh("/vobs/far", 0, &none), TBS_ST_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(map_tag_to_qibh("/vobs/nothing", 0, &none), TBS_ST_NOT_FOUND);
}

// qib1 has two tags for its one replica and qib2 has one, so unique comes back 0 for the first and
// 1 for the second.
TEST_F(Register, ByOidThroughTheRegistryWithOneOrTwoTags) {
    tag_entry second = tag1;
    second.tag = "/vobs/one-again";
    const tbs_oid_t qib2 = uuid_n(0x200);
    const tbs_uuid_t rep2 = uuid_n(2);
    start_registry({obj1, {rep2, qib2, "localhost", "/stg/two"}},
                   {tag1, second, tagged(rep2, "/vobs/two", "/net/two")});
    qibinfo* h = nullptr;
    int unique = -1;
    ASSERT_EQ(map_qib_oid_to_qibh(&qib1, 0, &h, &unique), 0);
    EXPECT_EQ(unique, 0);
    EXPECT_STREQ(h->mount_dir, "/vobs/one");  // the tag stands for the mount directory
    // Reset so that the value below must come from this call and not from the one before.
    unique = -1;
    ASSERT_EQ(map_qib_oid_to_qibh(&qib2, 0, &h, &unique), 0);
    EXPECT_EQ(unique, 1);
    EXPECT_EQ(text(h->replica_uuid), text(rep2));
    // Found in the table with a mount directory: no registry read.
    const int reads = broker_calls(P_FINDBYUUID);
    qibinfo* again = nullptr;
    // The lookup above left a mount directory in this handle, and that is what lets the table
    // answer without the broker.
    ASSERT_EQ(map_qib_oid_to_qibh(&qib2, 0, &again, &unique), 0);
    EXPECT_EQ(again, h);
    EXPECT_EQ(broker_calls(P_FINDBYUUID), reads);
}

TEST_F(Register, ByOidOfAQibTheRegistryDoesNotKnow) {
    start_registry({obj1}, {tag1});
    const tbs_oid_t unknown = uuid_n(0x999);
    qibinfo* h = reinterpret_cast<qibinfo*>(1);
    capture();
    // The last argument may be null when the caller does not need to know whether the tag is
    // unique. Two messages are expected: the registry search's own and the one about the missing
    // item bank.
    EXPECT_EQ(map_qib_oid_to_qibh(&unknown, 0, &h, nullptr), TBS_ST_NOT_FOUND);
    const std::string out = captured();
    EXPECT_NE(out.find("Unable to find replica in registry for QIB with object ID:\"" +
                       text(unknown) + "\""),
              std::string::npos);
    EXPECT_NE(out.find("Unable to locate qualified item bank with object id: \"" + text(unknown)),
              std::string::npos);
    EXPECT_EQ(h, nullptr);
    // The general form without the registry: not mounted.
    int via = -1;
    capture();
    // The second argument allows the registry and the third is quiet. via reports whether the
    // registry was consulted, not whether it helped: it is 0 here and 1 in the last call, though
    // both fail.
    EXPECT_NE(map_qib_oid_to_qibh_genl(&unknown, 0, 0, &h, &via, nullptr), 0);
    EXPECT_NE(captured().find("QIB is not mounted"), std::string::npos);
    EXPECT_EQ(via, 0);
    capture();
    EXPECT_NE(map_qib_oid_to_qibh_genl(&unknown, 0, 1, &h, &via, nullptr), 0);
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(map_qib_oid_to_qibh_genl(&unknown, 1, 1, &h, &via, nullptr), TBS_ST_NOT_FOUND);
    EXPECT_EQ(via, 1);
}

TEST_F(Register, AStorageDirectoryWithoutQibOidMakesNoHandle) {
    start_registry({}, {});
    db_test::scratch_dir d("stg");
    qibinfo* h = nullptr;
    capture();
    EXPECT_EQ(map_stg_pname_to_qibh(d.path.c_str(), 0, 1, &h), TBS_ST_ERROR);
    const std::string out = captured();
    EXPECT_NE(out.find("Not a qualified item bank: \"" + d.path + "\"."), std::string::npos);
    EXPECT_NE(out.find("Qualified item bank not found: \"" + d.path + "\"."), std::string::npos);
    // The table is still empty, so the call failed before any handle was entered.
    EXPECT_EQ(map_qib_list, nullptr);
}

TEST_F(Register, AStorageDirectoryWithoutReplicaUuidGetsAFreshOne) {
    start_registry({}, {});
    db_test::scratch_dir d("stg");
    // Only the qib oid file is written. The missing replica uuid is made up in memory, without a
    // message.
    ASSERT_EQ(map_make_qib_oid_file(d.path.c_str(), &qib1), 0);
    qibinfo* h = nullptr;
    capture();
    ASSERT_EQ(map_stg_pname_to_qibh(d.path.c_str(), 0, 1, &h), 0);
    EXPECT_EQ(captured(), "");
    ASSERT_NE(h, nullptr);
    const tbs_uuid_t null_id{};
    EXPECT_FALSE(tbs_uuid_eq(&h->replica_uuid, &null_id));
    // The top four bits of this byte are the uuid's version: for a field 11d4 the byte is 0x11,
    // and 0x11 >> 4 is 1.
    EXPECT_EQ(h->replica_uuid.time_hi_and_version[0] >> 4, 1);  // a time-based uuid
    EXPECT_STREQ(h->global_path, d.path.c_str());
    // Not written: the identity files are written where replicas are made.
    struct stat st {};
    EXPECT_NE(::stat(d.file("replica_uuid").c_str(), &st), 0);
    // With the file, its uuid.
    ASSERT_EQ(map_make_replica_uuid_file(d.path.c_str(), &rep1), 0);
    qibinfo* h2 = nullptr;
    ASSERT_EQ(map_stg_pname_to_qibh(d.path.c_str(), 0, 1, &h2), 0);
    EXPECT_EQ(text(h2->replica_uuid), text(rep1));
    // The first handle is filed under its made-up uuid, so the same directory with a uuid on disk
    // leads to a second handle and not to an update of the first.
    EXPECT_NE(h2, h);
}

// ---- Registry names ------------------------------------------------------------------

TEST_F(Register, TheFirstTaggedReplicaIsChosenAndBothTagsCount) {
    // The untagged replica comes first in the registry, so choosing "/vobs/a" shows that replicas
    // without a tag are passed over and not just the first one taken.
    const tbs_uuid_t untagged = uuid_n(10), a = uuid_n(11), b = uuid_n(12);
    start_registry({{untagged, qib1, "localhost", "/stg/u"},
                    {a, qib1, "localhost", "/stg/a"},
                    {b, qib1, "localhost", "/stg/b"}},
                   {tagged(a, "/vobs/a", "/net/a"), tagged(b, "/vobs/b", "/net/b")});
    tbs_uuid_t family{};
    tbs_oid_to_uuid(&qib1, &family);
    tbs_uuid_t chosen{};
    tbs_pname_t tag = "", gpath = "", local = "";
    char host[256] = "";
    int several = -1;
    ASSERT_EQ(map_rgy_getinfo_from_family_uuid(&family, "r1", 0, &chosen, tag, host, local, gpath,
                                               &several),
              0);
    EXPECT_EQ(text(chosen), text(a));
    EXPECT_STREQ(tag, "/vobs/a");
    EXPECT_STREQ(local, "/stg/a");
    // Two tagged replicas of the family make this 1.
    EXPECT_EQ(several, 1);
    // One replica with no tag in the region: not found, quietly.
    int count = -1;
    capture();
    // The 0 and null pairs are outputs the caller does not want. The flag before the tag buffer is
    // 0, so the silence checked below is not due to quiet.
    EXPECT_EQ(map_get_replica_taginfo(&untagged, "r1", 0, sizeof tag, tag, 0, nullptr, 0, nullptr,
                                      &count),
              TBS_ST_NOT_FOUND);
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(count, 0);
}

TEST_F(Register, ATagInAnotherRegionIsNoTagHere) {
    tag_entry far = tag1;
    far.region = "r2";
    start_registry({obj1}, {far});
    // Filled beforehand to show that a failed lookup leaves the caller's buffer as it was.
    tbs_pname_t tag = "untouched";
    capture();
    EXPECT_EQ(map_get_default_qibtag_by_oid(&qib1, 0, sizeof tag, tag), TBS_ST_NOT_FOUND);
    EXPECT_NE(captured().find("Unable to find replica in registry for QIB with object ID:\"" +
                              text(qib1) + "\""),
              std::string::npos);
    EXPECT_STREQ(tag, "untouched");
}

// Takes the handle's facts away or adds them step by step, checking after each step which one
// map_get_any_qib_name() picks.
TEST_F(Register, ThePrintableNameInEachForm) {
    start_registry({obj1}, {tag1});
    qibinfo* h = nullptr;
    // From a storage path only, no tag: the global storage path.
    db_test::scratch_dir d("stg");
    const tbs_oid_t other = uuid_n(0x300);
    const tbs_uuid_t orep = uuid_n(30);
    ASSERT_EQ(map_make_qib_oid_file(d.path.c_str(), &other), 0);
    ASSERT_EQ(map_make_replica_uuid_file(d.path.c_str(), &orep), 0);
    ASSERT_EQ(map_stg_pname_to_qibh(d.path.c_str(), 1, 1, &h), 0);
    EXPECT_EQ(map_get_any_qib_name(h), d.path);
    // "<no-gpath>" with a host and a local path: "host:path".
    map_fill_in_pnames(h, nullptr, MAP_NO_GPATH, "hosty", "/loc/x");
    EXPECT_STREQ(map_get_any_qib_name(h), "hosty:/loc/x");
    // The replica uuid when nothing else is known.
    qibinfo* bare = nullptr;
    ASSERT_EQ(map_long_register_replica(&orep, &other, nullptr, nullptr, nullptr, nullptr, 1, 1,
                                        &bare),
              0);
    EXPECT_EQ(bare, h);
    // Registering the same replica above only found the existing handle with its names, so a
    // handle with nothing but ids has to be built directly.
    qibinfo* fresh = map_new_qibinfo();
    fresh->qib_oid = uuid_n(0x301);
    fresh->replica_uuid = uuid_n(31);
    EXPECT_EQ(map_get_any_qib_name(fresh), text(uuid_n(31)));
    // The replica uuid is still set, yet the name becomes "?": the uuid is used only while the qib
    // oid is not null.
    fresh->qib_oid = tbs_oid_t{};
    EXPECT_STREQ(map_get_any_qib_name(fresh), "?");
    // The tag from the registry, then the mount directory of the file system.
    ASSERT_EQ(map_register_replica_from_rgy(&rep1, nullptr, nullptr, 1, &h), 0);
    EXPECT_STREQ(map_get_any_qib_name(h), "/vobs/one");
    install_device();
    mounts_by_uuid[text(rep1)] = "/view/vobs/one";
    // The tag is preferred while it is set, so it has to go before the mount directory can show.
    // It is freed with stg_free and nulled, so that the handle does not keep a dangling pointer.
    stg_free(h->tag);
    h->tag = nullptr;
    // The registry still lists "/vobs/one" for this replica, so the mounted path wins over asking
    // the registry again. The path found is then kept in the handle.
    EXPECT_STREQ(map_get_any_qib_name(h), "/view/vobs/one");
    EXPECT_STREQ(h->mount_dir, "/view/vobs/one");
}

TEST_F(Register, AHostChangeClearsLocality) {
    start_registry({obj1}, {tag1});
    qibinfo* h = nullptr;
    ASSERT_EQ(map_register_replica_from_rgy(&rep1, nullptr, nullptr, 1, &h), 0);
    EXPECT_EQ(map_is_local_qib(h), 1);
    EXPECT_EQ(h->locality_known, 1);
    // Planted by hand, so that the test can see a directory worked out for the old host being
    // dropped when the host changes.
    h->pool_dir[1] = stg_strdup("/stg/one/s");
    map_fill_in_pnames(h, nullptr, nullptr, "elsewhere.example", nullptr);
    EXPECT_EQ(h->locality_known, 0);
    EXPECT_EQ(h->pool_dir[1], nullptr);
    EXPECT_EQ(map_is_local_qib(h), 0);
    // The same host again changes nothing.
    h->locality_known = 1;
    map_fill_in_pnames(h, nullptr, nullptr, "elsewhere.example", nullptr);
    EXPECT_EQ(h->locality_known, 1);
}

// With an empty registry and no host in the handle, the answer is 0 but only for now. It is not
// marked as known, so a later call can find the host and answer differently.
TEST_F(Register, LocalityWithoutAHostFromTheRegistryIsNotCached) {
    start_registry({}, {});
    qibinfo* h = nullptr;
    ASSERT_EQ(map_long_register_replica(&rep1, &qib1, nullptr, nullptr, nullptr, nullptr, 1, 1,
                                        &h),
              0);
    capture();
    EXPECT_EQ(map_is_local_qib(h), 0);
    captured();
    EXPECT_EQ(h->locality_known, 0);
}

TEST_F(Register, TheTagAndTheMountDirectoryFromTheRegistry) {
    start_registry({obj1}, {tag1});
    // The handle starts with ids only, so the names below have to be looked up.
    qibinfo* h = nullptr;
    ASSERT_EQ(map_long_register_replica(&rep1, &qib1, nullptr, nullptr, nullptr, nullptr, 1, 1,
                                        &h),
              0);
    const char* tag = nullptr;
    ASSERT_EQ(map_get_tag(h, 0, &tag), 0);
    EXPECT_STREQ(tag, "/vobs/one");
    const char* mount = nullptr;
    capture();
    // The third argument decides whether the tag may stand in for a mount directory: 0 gives the
    // error here, 1 gives "/vobs/one" below.
    EXPECT_EQ(map_get_mount_dir_pname(h, 0, 0, &mount), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Unable to find mounted pathname to root of qualified item bank."),
              std::string::npos);
    EXPECT_EQ(map_get_mount_dir_pname(h, 0, 1, &mount), 0);
    EXPECT_STREQ(mount, "/vobs/one");
    // This differs from map_qib_oid_to_qibh(), which does store the tag as the mount directory.
    EXPECT_EQ(h->mount_dir, nullptr);  // the tag is not kept as mount directory
    const char* host = nullptr;
    const char* local = nullptr;
    ASSERT_EQ(map_get_fsname(h, &host, &local), 0);
    EXPECT_STREQ(host, "localhost");
    EXPECT_STREQ(local, "/stg/one");
    const char* stg = nullptr;
    capture();
    // Fails even though the host-local path has just been found: map_get_stg_pname() does not fall
    // back on it.
    EXPECT_EQ(map_get_stg_pname(h, &stg), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Unable to find pathname to root of qualified item bank storage."),
              std::string::npos);
}

}  // namespace

BROKER_ENV_MAIN()

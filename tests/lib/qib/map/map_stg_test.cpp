// Storage items, pool paths and pool maps, the storage path check, the
// identity files and the control device's mount lookups.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "db/db_registry.h"
#include "map_fixture.h"
#include "qib/map_msgs.h"
#include "qib/map_testing.h"
#include "tbs/status.h"

namespace {

using namespace map_test;

using Storage = MapTest;

// uuid_n places its argument in the first field of the id, so these two print as "00000100." and
// "00000001." with the same tail. Oids and uuids pass through the same pointer types below, so the
// compiler does not catch a swap; the differing numbers do.
const tbs_oid_t qib1 = uuid_n(0x100);
const tbs_uuid_t rep1 = uuid_n(1);

// Checks the item table from both sides: the numbers that have a leaf name, then the numbers that
// have none. The two lists together cover 1 to 28 without overlap, so a newly named item has to
// move from the second list to the first.
TEST_F(Storage, ItemNames) {
    struct row {
        int item;
        const char* leaf;
    };
    // Item 20 has an empty leaf and still succeeds. An empty name is thus different from no name,
    // which is reported as TBS_ST_NOT_FOUND, and callers must tell them apart by the status and
    // not by the string.
    const row rows[] = {{1, "db"},           {2, "db/logs"},      {3, "c"},
                        {4, "d"},            {5, "s"},            {9, "db.reformat"},
                        {10, "dump.done"},   {11, "dump.inprog"}, {12, "qib_oid"},
                        {13, "replica_uuid"}, {15, ".pid"},        {16, ".pid_admin"},
                        {17, ".identity"},   {18, "qib_scrubber_params"},
                        {19, "qib_server.conf"}, {20, ""},       {21, "setup_log"},
                        {22, "admin"},       {23, "admin/qib_space"},
                        {24, "admin/do_space"}, {25, ".wndxadm_acls"}, {27, ".hostname"},
                        {28, "admin/smsettings.conf"}};
    for (const row& r : rows) {
        const char* name = nullptr;
        EXPECT_EQ(map_get_stg_item_leaf_name(r.item, &name), 0) << r.item;
        EXPECT_STREQ(name, r.leaf) << r.item;
    }
    // 6, 7, 8, 14 and 26 are the gaps inside the numbered range; 0, 29 and -1 lie just outside or
    // below it.
    for (int item : {0, 6, 7, 8, 14, 26, 29, -1}) {
        // The "x" is there to be overwritten: the failing call must set the name to an empty
        // string and not leave the caller's old pointer.
        const char* name = "x";
        capture();
        EXPECT_EQ(map_get_stg_item_leaf_name(item, &name), TBS_ST_NOT_FOUND) << item;
        EXPECT_NE(captured().find("qib storage item (" + std::to_string(item) + ") has no name."),
                  std::string::npos);
        EXPECT_STREQ(name, "");
    }
}

// The two flags of map_get_stg_item_name choose the form of the path. 0, 1 gives the host-local
// storage path, 0, 0 the network path, and 1, 0 the bare leaf relative to the storage directory.
TEST_F(Storage, ItemPathsAndPoolDirectories) {
    start_registry({}, {});
    qibinfo* h = nullptr;
    // The registry is started empty, so the paths expected below can come only from the arguments
    // given here. The network and local paths differ on purpose, to show which one a lookup used.
    ASSERT_EQ(map_long_register_replica(&rep1, &qib1, nullptr, "/net/one", "hostx", "/loc/one", 1,
                                        1, &h),
              0);
    const char* path = nullptr;
    ASSERT_EQ(map_get_stg_item_name(h, MAP_STG_DB, 0, 1, &path), 0);
    EXPECT_STREQ(path, "/loc/one/db");
    ASSERT_EQ(map_get_stg_item_name(h, MAP_STG_DB_LOGS, 0, 0, &path), 0);
    EXPECT_STREQ(path, "/net/one/db/logs");
    ASSERT_EQ(map_get_stg_item_name(h, MAP_STG_QIB_OID, 1, 0, &path), 0);
    EXPECT_STREQ(path, "qib_oid");
    // A pool directory has a relative and an absolute form, chosen by the third argument. The
    // absolute form is built on the network path, /net/one, not on /loc/one.
    for (auto [kind, rel, abs] : {std::tuple{1, "s", "/net/one/s"}, std::tuple{2, "d", "/net/one/d"},
                                  std::tuple{3, "c", "/net/one/c"}}) {
        ASSERT_EQ(map_get_pool_dir_pname(h, kind, 1, &path), 0);
        EXPECT_STREQ(path, rel);
        ASSERT_EQ(map_get_pool_dir_pname(h, kind, 0, &path), 0);
        EXPECT_STREQ(path, abs);
    }
    capture();
    // Kinds run from 1 to 3; 4 and 0 are the nearest values outside, tried once in the absolute
    // and once in the relative form.
    EXPECT_EQ(map_get_pool_dir_pname(h, 4, 0, &path), TBS_ST_ERROR);
    EXPECT_EQ(map_get_pool_dir_pname(h, 0, 1, &path), TBS_ST_ERROR);
    captured();
    int kind = 0;
    const char* name = nullptr;
    // The one-letter names and the kinds must convert both ways with the same pairing as the
    // directory leaves above: 1 is "s", 2 is "d", 3 is "c".
    for (auto [n, k] : {std::pair{"s", 1}, std::pair{"d", 2}, std::pair{"c", 3}}) {
        ASSERT_EQ(map_pool_id_poolkind_from_str(n, &kind), 0);
        EXPECT_EQ(kind, k);
        ASSERT_EQ(map_pool_id_poolkind_to_str(k, &name), 0);
        EXPECT_STREQ(name, n);
    }
    EXPECT_EQ(map_pool_id_poolkind_from_str("x", &kind), TBS_ST_ERROR);
    EXPECT_EQ(map_pool_id_poolkind_to_str(0, &name), TBS_ST_ERROR);
}

// Follows pool maps from the options of a registry tag, through registration, into the handle and
// then into the path lookups. It ends by clearing them, to show that the same pool falls back to
// the storage directory.
TEST_F(Storage, PoolPathsWithAndWithoutPoolMaps) {
    // Two poolmap options stand in one tag. The second target, /big/c, does not end in the pool's
    // name, so a lookup that appended "cdft" to a target would be noticed.
    start_registry({{rep1, qib1, "localhost", "/loc/one"}},
                   {tagged(rep1, "/vobs/one", "/net/one", "r1",
                           "rw,poolmap=s/sdft:/big/sdft,poolmap=c/cdft:/big/c")});
    // The qib has no database to decide the open check on: it admits here,
    // the registration's pool maps are what is tested.
    map_set_open_check_for_test([](qibinfo*, int, int* allowed) -> tbs_status_t {
        *allowed = 1;
        return 0;
    });
    qibinfo* h = nullptr;
    ASSERT_EQ(map_register_replica_from_rgy(&rep1, nullptr, nullptr, 0, &h), 0);
    ASSERT_EQ(h->poolmaps.count, 2);
    char buf[1024];
    // Kind 1 and the name "sdft" form the key "s/sdft", which the first option maps. With the
    // relative flag set, the next lookup returns that key itself, map or no map.
    ASSERT_EQ(map_get_pool_pname(h, 1, "sdft", 0, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "/big/sdft");
    ASSERT_EQ(map_get_pool_pname(h, 1, "sdft", 1, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "s/sdft");
    ASSERT_EQ(map_get_pool_pname(h, 2, "ddft", 0, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "/loc/one/d/ddft");  // no map: the storage directory's pool
    // "/loc/one/d/ddft" is 15 characters and needs 16 bytes with its terminator, so 8 bytes must
    // give a status and not a shortened path.
    char small[8];
    EXPECT_EQ(map_get_pool_pname(h, 2, "ddft", 0, sizeof small, small), TBS_ST_ENAMETOOLONG);
    map_poolmap_rec_t rec{};
    ASSERT_EQ(map_get_poolmaps(h, &rec), 0);
    // The mapped prefix "c/cdft" is replaced by its target and the rest is kept: "c/cdft/12/ab"
    // becomes "/big/c" followed by "/12/ab".
    ASSERT_EQ(map_translate_qrel_pathname(&rec, "c/cdft/12/ab", sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "/big/c/12/ab");
    // A path under no mapped pool is not an error: the status is 0 and the result is empty. The
    // buffer still holds the previous answer, so the empty string also shows that it was written.
    ASSERT_EQ(map_translate_qrel_pathname(&rec, "d/x", sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "");
    map_init_poolmaps(h);
    EXPECT_EQ(h->poolmaps.count, 0);
    EXPECT_EQ(h->poolmap_area, nullptr);
    // The lookup that gave /big/sdft before the maps were cleared now gives the pool inside the
    // local storage directory.
    ASSERT_EQ(map_get_pool_pname(h, 1, "sdft", 0, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "/loc/one/s/sdft");
}

// Two ways to have no pool maps: rep1 has a replica entry but no tag, and the other replica has a
// tag made without options. Both must succeed with a count of 0, since a plain replica is an
// ordinary case.
TEST_F(Storage, NoTagOrNoOptionsGiveEmptyPoolMaps) {
    const tbs_uuid_t plain = uuid_n(2);
    start_registry({{rep1, qib1, "localhost", "/loc/one"}, {plain, qib1, "localhost", "/loc/p"}},
                   {tagged(plain, "/vobs/p", "/net/p")});
    // The handle is made bare and given just a replica uuid, because that is the key the fill
    // looks up. Changing the uuid lets the same handle serve for the second case.
    qibinfo* h = map_new_qibinfo();
    h->replica_uuid = rep1;
    EXPECT_EQ(map_fill_in_poolmaps_from_rgy(h, nullptr, nullptr), 0);
    EXPECT_EQ(h->poolmaps.count, 0);
    h->replica_uuid = plain;
    EXPECT_EQ(map_fill_in_poolmaps_from_rgy(h, nullptr, nullptr), 0);
    EXPECT_EQ(h->poolmaps.count, 0);
    EXPECT_EQ(h->poolmap_area, nullptr);
}

// The status and the verdict answer different questions. Verdict 0 means the ids agree, 1 that the
// path is no storage directory, 2 that an id differs, all with status 0; a nonzero status means
// that an identity file was there and could not be read.
TEST_F(Storage, CheckingAStoragePath) {
    db_test::scratch_dir d("stg");
    // -1 is none of the verdicts, so the first check also shows that one was stored.
    int verdict = -1;
    tbs_oid_t oid{};
    tbs_uuid_t uuid{};
    EXPECT_EQ(map_vrfy_stg_path(d.file("missing").c_str(), nullptr, nullptr, &verdict, &oid, &uuid),
              0);
    EXPECT_EQ(verdict, 1);
    EXPECT_EQ(map_vrfy_stg_path(d.path.c_str(), &qib1, &rep1, &verdict, &oid, &uuid), 0);
    EXPECT_EQ(verdict, 1);  // no "qib_oid"
    // Writing the two identity files is the sole change between the verdict 1 above and the
    // verdict 0 below for the same arguments.
    ASSERT_EQ(map_make_qib_oid_file(d.path.c_str(), &qib1), 0);
    ASSERT_EQ(map_make_replica_uuid_file(d.path.c_str(), &rep1), 0);
    EXPECT_EQ(map_vrfy_stg_path(d.path.c_str(), &qib1, &rep1, &verdict, &oid, &uuid), 0);
    EXPECT_EQ(verdict, 0);
    EXPECT_EQ(text(oid), text(qib1));
    EXPECT_EQ(text(uuid), text(rep1));
    // A null expected id is not compared, so with both null the directory is accepted whatever ids
    // it holds.
    EXPECT_EQ(map_vrfy_stg_path(d.path.c_str(), nullptr, nullptr, &verdict, &oid, &uuid), 0);
    EXPECT_EQ(verdict, 0);
    const tbs_oid_t other = uuid_n(0x555);
    // A wrong oid is enough for verdict 2 with no uuid to compare; the next call has the right oid
    // and a wrong uuid, and gets 2 as well.
    EXPECT_EQ(map_vrfy_stg_path(d.path.c_str(), &other, nullptr, &verdict, &oid, &uuid), 0);
    EXPECT_EQ(verdict, 2);
    EXPECT_EQ(map_vrfy_stg_path(d.path.c_str(), &qib1, &other, &verdict, &oid, &uuid), 0);
    EXPECT_EQ(verdict, 2);
    // A "qib_oid" that does not read: the reader's failure.
    ::chmod(d.file("qib_oid").c_str(), 0644);
    // The writer leaves the file with mode 0444, which is why it was made writable just before.
    // The message expected below quotes "not" alone: the reader takes the text up to the first
    // blank as the id.
    db_test::write_file(d.file("qib_oid"), "not an oid\n");
    capture();
    EXPECT_EQ(map_vrfy_stg_path(d.path.c_str(), &qib1, &rep1, &verdict, &oid, &uuid),
              TBS_ST_ERROR);
    EXPECT_NE(captured().find("Trouble interpreting qualified item bank file: \"not\"."),
              std::string::npos);
}

// ---- Identity files ---------------------------------------------------------------

TEST_F(Storage, AnIdentityFileIsOneLineReadOnly) {
    db_test::scratch_dir d("stg");
    ASSERT_EQ(map_make_replica_uuid_file(d.path.c_str(), &rep1), 0);
    // uuid_n(1): time_low 1, then the fixture's fixed fields.
    EXPECT_EQ(db_test::slurp(d.file("replica_uuid")), "00000001.11221033.8455.06:05:04:03:02:01\n");
    // lstat describes the directory entry itself, so a symbolic link to a file with the right mode
    // would not pass.
    struct stat st {};
    ASSERT_EQ(::lstat(d.file("replica_uuid").c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps the set-id and sticky bits beside the
    // permissions, so those must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(map_make_qib_oid_file(d.path.c_str(), &qib1), 0);
    EXPECT_EQ(db_test::slurp(d.file("qib_oid")), "00000100.11221033.8455.06:05:04:03:02:01\n");
    tbs_oid_t oid{};
    tbs_uuid_t uuid{};
    ASSERT_EQ(map_read_qib_oid(d.path.c_str(), 0, &oid), 0);
    ASSERT_EQ(map_read_replica_uuid(d.path.c_str(), 0, &uuid), 0);
    EXPECT_EQ(text(oid), text(qib1));
    EXPECT_EQ(text(uuid), text(rep1));
}

// The writer belongs to the map code and the reader to the database code, so this test holds the
// two to one file format. If either side changes its format alone, the open stops finding the
// replica.
TEST_F(Storage, TheDatabaseReadsTheReplicaFileBack) {
    db_test::qib q(*env, db_test::qib::options{.open = false});
    ::unlink((q.storage + "/replica_uuid").c_str());
    // The scratch qib comes with a replica file of its own, removed above so that the one made
    // here is the one in place when the database opens.
    ASSERT_EQ(map_make_replica_uuid_file(q.storage.c_str(), &rep1), 0);
    // The registry knows the replica by that uuid alone: the database's host
    // check finds it only when it read the file the writer made.
    const std::string rgy = env->root.file("rgy");
    // A registry line is the replica uuid, the host and the storage directory, divided by blanks.
    // The host has to be this machine's own name, or the host check would fail for a reason other
    // than the one tested.
    char host[256] = "";
    ::gethostname(host, sizeof host);
    db_test::write_file(rgy, text(rep1) + " " + host + " " + q.storage + "\n");
    db_registry_file_set_path(rgy.c_str());
    db_set_registry_client(db_registry_file_client());
    db_handle* dbh = nullptr;
    capture();
    const int r = db_open_db("tester", q.dir.c_str(), DB_INTENT_READ, 9, &dbh);
    const std::string out = captured();
    ASSERT_EQ(r, DB_OK) << out;
    EXPECT_EQ(out.find("not in the registry"), std::string::npos) << out;
    // The handle is closed while the registry client is still installed; the client is then
    // removed so that later tests do not look replicas up in this file.
    db_close_db(dbh);
    db_set_registry_client(nullptr);
}

// A writer that followed the link would overwrite a file outside the storage directory with the
// caller's rights. The refusal must leave the target's content and the link itself as they were.
TEST_F(Storage, ALinkPlantedInPlaceOfTheFileIsRefused) {
    db_test::scratch_dir d("stg");
    db_test::scratch_dir elsewhere("target");
    const std::string target = elsewhere.file("victim");
    db_test::write_file(target, "precious\n");
    ASSERT_EQ(::symlink(target.c_str(), d.file("replica_uuid").c_str()), 0);
    capture();
    EXPECT_EQ(map_make_replica_uuid_file(d.path.c_str(), &rep1), TBS_ST_ERROR);
    const std::string out = captured();
    EXPECT_NE(out.find("Must be QIB owner to make replica file."), std::string::npos);
    EXPECT_NE(out.find("Unable to open file \"" + d.file("replica_uuid") + "\""),
              std::string::npos);
    // The text must be whole, not just free of the uuid: opening the target with truncation would
    // already have emptied it.
    EXPECT_EQ(db_test::slurp(target), "precious\n");
    struct stat st {};
    ASSERT_EQ(::lstat(d.file("replica_uuid").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A dangling link too: nothing is made at its target.
    ASSERT_EQ(::symlink(elsewhere.file("made").c_str(), d.file("qib_oid").c_str()), 0);
    capture();
    EXPECT_EQ(map_make_qib_oid_file(d.path.c_str(), &qib1), TBS_ST_ERROR);
    captured();
    // An open that creates files would follow the dangling link and make "made" in the other
    // directory. A nonzero access result shows that the name still does not exist.
    EXPECT_NE(::access(elsewhere.file("made").c_str(), F_OK), 0);
}

// Read by privileged tools: a link in place of an identity file is not
// followed, and what it points at never reaches a message.
TEST_F(Storage, ALinkInPlaceOfAnIdentityFileIsNotRead) {
    db_test::scratch_dir d("stg");
    db_test::scratch_dir elsewhere("target");
    const std::string target = elsewhere.file("secret");
    db_test::write_file(target, "hushhush\n");
    ASSERT_EQ(::symlink(target.c_str(), d.file("replica_uuid").c_str()), 0);
    // Opening a pipe for reading normally blocks until a writer comes, and none ever does here, so
    // a reader that waited would hang the test and not fail it.
    ASSERT_EQ(::mkfifo(d.file("qib_oid").c_str(), 0600), 0);
    tbs_uuid_t uuid{};
    tbs_oid_t oid{};
    capture();
    EXPECT_NE(map_read_replica_uuid(d.path.c_str(), 0, &uuid), 0);
    // A pipe is refused, not waited on.
    EXPECT_NE(map_read_qib_oid(d.path.c_str(), 0, &oid), 0);
    const std::string out = captured();
    // The whole output is searched, because a parse error quotes the word it could not read, and
    // that word would be the target's first line.
    EXPECT_EQ(out.find("hushhush"), std::string::npos) << out;
    EXPECT_NE(out.find("Unable to open file \"" + d.file("replica_uuid") + "\""),
              std::string::npos)
        << out;
}

TEST_F(Storage, ReadingFailuresTellWhatIsWrong) {
    db_test::scratch_dir d("stg");
    // Starts as a real id so that the null id found after the failed read shows that
    // map_read_replica_uuid clears its output.
    tbs_uuid_t uuid = uuid_n(9);
    capture();
    EXPECT_EQ(map_read_replica_uuid(d.path.c_str(), 0, &uuid), TBS_ST_ENOENT);
    std::string out = captured();
    EXPECT_NE(out.find("Replica id missing for QIB: \"" + d.path + "\"."), std::string::npos);
    EXPECT_NE(out.find("Qualified item bank not found: \"" + d.path + "\"."), std::string::npos);
    const tbs_uuid_t null_id{};
    EXPECT_TRUE(tbs_uuid_eq(&uuid, &null_id));
    // Quiet: the same status, nothing printed.
    capture();
    // A directory without "qib_oid" gives TBS_ST_ERROR, while the missing "replica_uuid" above
    // gave TBS_ST_ENOENT. For the oid reader, ENOENT is what the nonexistent directory at the end
    // of this test returns.
    EXPECT_EQ(map_read_qib_oid(d.path.c_str(), 1, &uuid), TBS_ST_ERROR);
    EXPECT_EQ(captured(), "");
    // The loud form leaves the output alone.
    tbs_uuid_t kept = uuid_n(4);
    capture();
    EXPECT_EQ(map_stg_pname_to_qib_uuid(d.path.c_str(), &kept), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Not a qualified item bank: \"" + d.path + "\"."),
              std::string::npos);
    EXPECT_EQ(text(kept), text(uuid_n(4)));
    // Hexadecimal text with a dash in it, not the dotted form of an id. It contains no blank, so
    // the message quotes all of it.
    db_test::write_file(d.file("qib_oid"), "4a1f03c2-7b1e11d4\n");
    capture();
    EXPECT_EQ(map_read_qib_oid(d.path.c_str(), 0, &uuid), TBS_ST_ERROR);
    out = captured();
    EXPECT_NE(out.find("Trouble interpreting qualified item bank file: \"4a1f03c2-7b1e11d4\"."),
              std::string::npos)
        << out;
    EXPECT_TRUE(tbs_uuid_eq(&uuid, &null_id));
    // Text after the id is ignored.
    db_test::write_file(d.file("qib_oid"), text(qib1) + " trailing words\nmore\n");
    ASSERT_EQ(map_read_qib_oid(d.path.c_str(), 0, &uuid), 0);
    EXPECT_EQ(text(uuid), text(qib1));
    capture();
    EXPECT_EQ(map_read_qib_oid(d.file("nowhere").c_str(), 0, &uuid), TBS_ST_ENOENT);
    EXPECT_NE(captured().find("Unable to access \"" + d.file("nowhere") + "\""),
              std::string::npos);
}

// ---- The control device ---------------------------------------------------------

TEST_F(Storage, WithoutTheFileSystemTheLookupsFailSilently) {
    char buf[1024] = "";
    std::uint32_t flag = 7;
    capture();
    EXPECT_EQ(teskm_qib_oid_to_mount_dir_pname(&qib1, sizeof buf, buf, &flag), TBS_ST_NOT_OBJECT);
    EXPECT_EQ(teskm_replica_uuid_to_mount_dir_pname(&rep1, sizeof buf, buf), TBS_ST_NOT_OBJECT);
    // On entry the count is the number of elements in both arrays, 4 here.
    std::uint32_t count = 4;
    tesk_str_t src[4] = {}, dst[4] = {};
    EXPECT_EQ(teskm_replica_uuid_to_poolmaps(&rep1, &count, src, dst), TBS_ST_NOT_FOUND);
    EXPECT_EQ(captured(), "");
    // No device was installed, so the lookups must give up before a request is sent; the count
    // tells that apart from a request that was sent and refused.
    EXPECT_EQ(device_calls, 0);
}

// The fixture's tables stand for the file system's answers and are keyed by the printed form of an
// id. The number stored beside the mount directory is what comes back through the flag argument.
TEST_F(Storage, TheDeviceAnswersMountDirectoriesAndPoolMaps) {
    install_device();
    mounts_by_oid[text(qib1)] = {"/view/vobs/one", 1};
    mounts_by_uuid[text(rep1)] = "/view/vobs/r1";
    device_poolmaps[text(rep1)] = {{"s/sdft", "/big/s"}, {"c/c", "/big/c"}};
    char buf[1024] = "";
    std::uint32_t flag = 0;
    ASSERT_EQ(teskm_qib_oid_to_mount_dir_pname(&qib1, sizeof buf, buf, &flag), 0);
    EXPECT_STREQ(buf, "/view/vobs/one");
    EXPECT_EQ(flag, 1u);
    ASSERT_EQ(teskm_replica_uuid_to_mount_dir_pname(&rep1, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "/view/vobs/r1");
    // With a device present an unknown oid is TBS_ST_ENOENT. Without one the same call gives
    // TBS_ST_NOT_OBJECT, so a caller can tell "not mounted" from "no file system".
    const tbs_oid_t unknown = uuid_n(0x444);
    EXPECT_EQ(teskm_qib_oid_to_mount_dir_pname(&unknown, sizeof buf, buf, &flag), TBS_ST_ENOENT);
    char sb[2][64], tb[2][64];
    // The caller owns the memory: an element holds a buffer, the length to be filled in and the
    // buffer's size of 64 bytes.
    tesk_str_t src[2] = {{sb[0], 0, 64}, {sb[1], 0, 64}}, dst[2] = {{tb[0], 0, 64}, {tb[1], 0, 64}};
    std::uint32_t count = 2;
    ASSERT_EQ(teskm_replica_uuid_to_poolmaps(&rep1, &count, src, dst), 0);
    ASSERT_EQ(count, 2u);
    // The two arrays run in parallel: src[i] is mapped to dst[i]. The lengths leave out the
    // terminator, 3 for "c/c" and 6 for "/big/s".
    EXPECT_STREQ(src[1].buf, "c/c");
    EXPECT_EQ(src[1].len, 3u);
    EXPECT_STREQ(dst[0].buf, "/big/s");
    EXPECT_EQ(dst[0].len, 6u);
}

// The null last argument means that the caller does not take a mount directory back. Whether the
// oid is mounted then decides between handing out the registered handle and asking by way of the
// mount.
TEST_F(Storage, AMountedQibFoundWithoutAMountDirectoryTakesTheMountRoute) {
    start_registry({}, {});
    install_device();
    qibinfo* h = nullptr;
    ASSERT_EQ(map_long_register_replica(&rep1, &qib1, nullptr, "/g", "localhost", "/l", 1, 1, &h),
              0);
    // Not mounted: the handle found is handed out.
    qibinfo* found = nullptr;
    ASSERT_EQ(map_qib_oid_to_qibh(&qib1, 1, &found, nullptr), 0);
    EXPECT_EQ(found, h);
    // Mounted: the file system is asked for the qib's names under the mount,
    // which no server host answers.
    mounts_by_oid[text(qib1)] = {"/view/vobs/one", 1};
    capture();
    EXPECT_NE(map_qib_oid_to_qibh(&qib1, 0, &found, nullptr), 0);
    EXPECT_NE(captured().find("Unable to locate qualified item bank with object id"),
              std::string::npos);
    // found still held the handle from the first lookup, so null here shows that a failed lookup
    // clears it.
    EXPECT_EQ(found, nullptr);
}

}  // namespace

BROKER_ENV_MAIN()

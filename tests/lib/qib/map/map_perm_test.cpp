// Reads decided for the request's caller (permission bits, file status,
// effective ACLs), the repository settings a handle keeps (ACL enforcement
// and feature levels, replica preservation modes), the owner and the
// privilege scopes, ACL recovery mode, the handle's modes and its
// storage-server and file-transfer clients, on a qib of each schema.
//
// The storage server and the file-transfer service are fakes written from
// what the handle layer relies on; the access layer is the library's own.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "db/db_qib.h"
#include "db/db_security.h"
#include "ks/trace.h"
#include "map_fixture.h"
#include "qib/acc.h"
#include "qib/caller.h"
#include "qib/map_cache.h"
#include "qib/map_modes.h"
#include "qib/map_msgs.h"
#include "qib/map_perm.h"
#include "qib/map_priv.h"
#include "qib/ob.h"
#include "qib/qibsvr.h"
#include "qib/zephfs.h"
#include "security_fixture.h"
#include "tbs/acl.h"
#include "tbs/status.h"

// ---- The storage server of these tests ---------------------------------------------------

namespace {

// Counts the calls the storage-server functions below receive and holds the answers they give. A
// result of 0 lets a call succeed, and a test sets another value to make it fail. SetUp assigns a
// fresh object, so counts and scripted failures never carry over from one test to the next.
struct fake_server {
    int made = 0, made_locked = 0, freed = 0, contacts = 0, owner_asks = 0, locks = 0, exits = 0;
    int owner_uid = 500;
    tbs_status_t owner_result = 0;
    tbs_status_t contact_result = 0;
    tbs_status_t make_result = 0;
    tbs_status_t error = 0;  // what qibsvr_geterror answers
};
fake_server server;

struct client_rec {
    int tcp;
};

}  // namespace

// Completes the client type for these tests, which also read its protocol directly to see which
// kind of client the handle kept.
struct qibsvr_handle {
    int protocol;
};

tbs_status_t qibsvr_get_handle(const char*, const char*, const tbs_uuid_t*, int tcp,
                               qibsvr_handle** client) {
    // Counted before the scripted result is looked at, so an attempt that fails counts as well. On
    // failure the caller's pointer is not written.
    ++server.made;
    if (server.make_result != 0) return server.make_result;
    *client = new qibsvr_handle{tcp ? QIBSVR_PROTO_TCP : QIBSVR_PROTO_UDP};
    return 0;
}
tbs_status_t qibsvr_get_handle_locked(const char*, const char*, const tbs_uuid_t*,
                                      qibsvr_handle** client) {
    // Kept apart from the plain count so that a test can tell which of the two ways made a client.
    // This way always gives a TCP client and cannot fail.
    ++server.made_locked;
    *client = new qibsvr_handle{QIBSVR_PROTO_TCP};
    return 0;
}
void qibsvr_free_handle(qibsvr_handle* client) {
    // A null client is neither freed nor counted, so the count of freed clients stands for real
    // ones.
    if (client == nullptr) return;
    ++server.freed;
    delete client;
}
tbs_status_t qibsvr_geterror(qibsvr_handle*) {
    return server.error;
}
int qibsvr_get_protocol(qibsvr_handle* client) {
    return client->protocol;
}
tbs_status_t qibsvr_contact_call(qibsvr_handle*) {
    ++server.contacts;
    return server.contact_result;
}
tbs_status_t qibsvr_lock_server(qibsvr_handle*) {
    ++server.locks;
    return 0;
}
tbs_status_t qibsvr_exit(qibsvr_handle*) {
    ++server.exits;
    return 0;
}
tbs_status_t qibsvr_get_qib_owner(qibsvr_handle*, credutl_sid_credentials_t* owner) {
    // Counts the failed asks too: the owner test expects 4 after a first ask, one after a clear,
    // one that fails and one that succeeds again.
    ++server.owner_asks;
    if (server.owner_result != 0) return server.owner_result;
    *owner = credutl_sid_credentials_t{};
    owner->user_sid = credutl_uid_to_sid(server.owner_uid);
    // The group takes the same number as the user, 500 unless a test changes it.
    owner->group_sid = credutl_gid_to_sid(server.owner_uid);
    return 0;
}

tbs_status_t qibsvr_get_time(qibsvr_handle*, struct timeval*) {
    // This and the three functions after it refuse without counting; no test here depends on an
    // answer from them.
    return TBS_ST_ERROR;
}
tbs_status_t qibsvr_create_container(qibsvr_handle*, const char*, int,
                                     const credutl_sid_credentials_t*, int, int, int, char*) {
    return TBS_ST_ERROR;
}
tbs_status_t qibsvr_symlink(qibsvr_handle*, const char*, const char*) {
    return TBS_ST_ERROR;
}
tbs_status_t qibsvr_remove_container(qibsvr_handle*, const char*) {
    return TBS_ST_ERROR;
}

// ---- The file-transfer service of these tests ----------------------------------------------

namespace {

// The service starts down, so a test that wants a connection must set up to true. The attributes
// are what the service reports about itself, and last_flags starts at -1 so that never asked
// differs from asked with flags 0.
struct fake_xfer {
    bool up = false;
    int by_flags = 0, by_addr = 0, freed = 0;
    std::uint32_t attributes = 0;
    int last_flags = -1;
};
fake_xfer xfer;

}  // namespace

struct zephfs_handle {
    int flags;
};

tbs_status_t zephfs_get_handle_flags(const char*, const tbs_uuid_t*, const char*, int flags, int,
                                     zephfs_handle** client) {
    // The count and the flags are recorded before the service is found to be down, so tests can
    // see that a failed attempt was made and when one was left out.
    ++xfer.by_flags;
    xfer.last_flags = flags;
    if (!xfer.up) return TBS_ST_ERROR;
    *client = new zephfs_handle{flags};
    return 0;
}
tbs_status_t zephfs_get_handle_addr(const struct sockaddr*, zephfs_handle** client) {
    ++xfer.by_addr;
    if (!xfer.up) return TBS_ST_ERROR;
    *client = new zephfs_handle{0};
    return 0;
}
tbs_status_t zephfs_get_addr(zephfs_handle*, struct sockaddr* addr) {
    // Built as an IPv4 loopback address and copied bytewise into the caller's general socket
    // address. The handle layer keeps it and passes it to zephfs_get_handle_addr for a later
    // connection.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(4567);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(addr, &in, sizeof in);
    return 0;
}
tbs_status_t zephfs_get_attribute(zephfs_handle*, std::uint32_t* flags) {
    *flags = xfer.attributes;
    return 0;
}
void zephfs_free_handle(zephfs_handle* client) {
    ++xfer.freed;
    delete client;
}

namespace {

using namespace map_test;

struct counts {
    int starts = 0, ends = 0;
};
counts calls;
// The feature level the repository object reports (-1: as stored).
int forced_fl = -1;

// Passes the start on to the database, then replaces the reported feature level if a test forces
// one. The replacement needs a successful start and a repository object (a nonzero *r), so forcing
// 8 on a legacy qib still leaves level 0.
int count_start(db_handle* h, int kind, int area, const db_trans_debug_t* debug, tbs_dbid_t* r,
                std::uint32_t* f, tbs_oid_t* o, qib_mtype_t* m, tbs_dbid_t* t, std::uint32_t* fl) {
    ++calls.starts;
    const int result = db_start_trans_get_info(h, kind, area, debug, r, f, o, m, t, fl);
    if (result == DB_OK && *r != 0 && forced_fl >= 0) *fl = static_cast<std::uint32_t>(forced_fl);
    return result;
}
// The tests use this count as the sign of a database read: an answer that leaves it unchanged came
// from something the handle had kept.
int count_end(db_handle* h) {
    ++calls.ends;
    return db_end_trans(h);
}
// Only starts and ends are counted; aborts and generation numbers go straight to the database
// layer.
const map_db_trans_ops counting = {count_start, count_end, db_abort_trans, db_get_db_gen_num};

// The reader is given ACL entries by populate, while the stranger and the owner get none. The
// owner is 500 because that is the uid the storage server answers by default.
constexpr int reader_uid = 4242, stranger_uid = 4343, owner_uid = 500;

// Sets up one qib of the schema given as the parameter. A test first fills it through q, then
// calls open_handle, which closes q and registers the qib with the map layer. To change stored
// data later, a test reopens q, updates, closes it again and flushes what the handle had cached.
class Perm : public MapTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        MapTest::SetUp();
        // A skip raised in the base SetUp returns only from that function, so it has to be looked
        // at here before the qib is built.
        if (IsSkipped()) return;
        // These objects are globals of the process, so each test has to put them back to their
        // initial state.
        server = fake_server{};
        xfer = fake_xfer{};
        forced_fl = -1;
        ::unsetenv("TOVIN_ACL_RECOVERY_MODE");
        q = std::make_unique<db_test::qib>(*env, db_test::qib::options{.schema = GetParam()});
        ASSERT_EQ(tbs_str_to_uuid(q->uuid_text.c_str(), &replica), 0);
    }
    // The qib's objects, made through the object database on q before the
    // handle opens it: with security records on schema 80.
    void populate(std::int32_t enforcement = 2) {
        // Makes a file element (meta-type 5) with a stored status and a replica (meta-type 24)
        // without one. The lambda returns 1 or 2 at the step that failed, and otherwise the result
        // of the last create.
        ASSERT_EQ(q->update([&](auto) {
                      tbs_oid_t oid = uuid_n(0x501);
                      if (db_obj_create(q->h, &oid, 5, "f.c", 0, 0, nullptr, &file) != 0) return 1;
                      tbs_fstat_db_t fs = sec_test::fstat_of(credutl_uid_to_sid(owner_uid),
                                                             credutl_gid_to_sid(owner_uid));
                      // A size the tests can recognise: reading 1234 back means that the stored
                      // status was really delivered.
                      fs.size = 1234;
                      if (db_obj_set_fstat_db(q->h, file, &fs) != 0) return 2;
                      oid = uuid_n(0x502);
                      return db_obj_create(q->h, &oid, 24, "replica", 0, 0, nullptr, &rep);
                  }),
                  DB_OK);
        if (GetParam() == DB_SCHEMA_80) {
            // The reader gets 0x6000 on meta-types 1 and 5, and 0x2000 on 43 and 44. On the legacy
            // schema this block is left out, so sec stays empty and no enforcement level is
            // stored.
            sec = secure_qib(*q, qib_oid, {{1, {{reader_uid, 0x6000}}},
                                  {5, {{reader_uid, 0x6000}}},
                                  {43, {{reader_uid, 0x2000}}},
                                  {44, {{reader_uid, 0x2000}}}});
            ASSERT_EQ(q->update([&](auto) { return db_qib_set_acl_enforcement(q->h, enforcement); }),
                      DB_OK);
        }
    }
    void open_handle(const char* host = "localhost") {
        // The database has to be closed here before the map layer opens the same storage for
        // itself.
        q->close();
        start_registry({{replica, qib_oid, host, q->storage}}, {});
        ASSERT_EQ(map_long_register_replica(&replica, &qib_oid, nullptr, q->storage.c_str(), host,
                                            q->storage.c_str(), 1, 1, &h),
                  0);
        // The counts start at zero and the counting operations go in only after registration, so
        // the tests measure their own calls. A forced feature level likewise works from this point
        // on.
        calls = counts{};
        map_set_db_trans_ops_for_test(&counting);
    }
    void TearDown() override {
        // The map layer lets go of its handles before q removes the qib they point to, and q goes
        // before the base class because it was built on the base's environment.
        map_reset_for_test();
        ::unsetenv("TOVIN_ACL_RECOVERY_MODE");
        q.reset();
        MapTest::TearDown();
    }
    bool s80() const { return GetParam() == DB_SCHEMA_80; }
    // The feature level as the last transaction start kept it, fresh.
    void keep_feature_level(int fl) {
        // All three fields go together. A level with an old read time, or with a refresh still
        // pending, would be replaced at the next outermost transaction start and the test would no
        // longer run at the level it chose.
        h->feature_level = fl;
        h->flags_read_time = clock_now;
        h->refresh_needed = 0;
    }

    // Works on the database directly, beside the map layer. It is open after SetUp and closed once
    // open_handle has run.
    std::unique_ptr<db_test::qib> q;
    tbs_uuid_t replica{};
    tbs_oid_t qib_oid = uuid_n(0x100);
    secured sec;
    tbs_dbid_t file = 0, rep = 0;
    // Null until open_handle registers the replica, so a test must call that before it uses the
    // handle.
    qibinfo* h = nullptr;
};

// ---- ACL enforcement and feature levels -------------------------------------------------

TEST_P(Perm, BelowFeatureLevelEightTheEnforcementLevelIsZeroWithoutARead) {
    // On schema 80 this stores enforcement level 2, so the 0 expected below can only come from the
    // feature level. The legacy qib ends up below 8 as well, since its level stays 0.
    populate();
    forced_fl = 7;
    open_handle();
    db_handle* mine = nullptr;
    // An outer transaction is opened first, to show that the question neither starts another one
    // nor closes this one.
    ASSERT_EQ(map_db_start_trans(h, 1, 2, &mine), 0);
    const counts before = calls;
    // Starts at a value that is not the answer, so that the 0 must have been written by the call.
    std::int32_t level = 9;
    ASSERT_EQ(map_get_acl_enforcement(h, &level), 0);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(h->level, 1);  // the caller's transaction stays open
    EXPECT_EQ(calls.starts, before.starts);
    ASSERT_EQ(map_db_end_trans(h, &mine), 0);
    // Asked again with no transaction open: the answer is the same, and none is left open
    // afterwards.
    ASSERT_EQ(map_get_acl_enforcement(h, &level), 0);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(h->level, 0);
}

TEST_P(Perm, TheEnforcementLevelIsKeptOnceReadAndRefusedOutsideItsRange) {
    if (!s80()) GTEST_SKIP() << "the level is stored from schema 80";
    populate(2);
    // 8 is the lowest feature level at which the stored enforcement level is used.
    forced_fl = 8;
    open_handle();
    std::int32_t level = 0;
    ASSERT_EQ(map_get_acl_enforcement(h, &level), 0);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(h->acl_enforcement, 2);
    const counts before = calls;
    ASSERT_EQ(map_get_acl_enforcement(h, &level), 0);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(calls.ends, before.ends);  // no read
    // A flush forgets it; a stored 5 is refused and not kept; a stored 0 is
    // read again each time.
    ASSERT_EQ(q->open(), DB_OK);
    // Changes the stored level behind the handle's back. The handle would go on answering with the
    // 2 it kept if the caches were not flushed next.
    ASSERT_EQ(q->update([&](auto) { return db_qib_set_acl_enforcement(q->h, 5); }), DB_OK);
    q->close();
    ASSERT_EQ(map_all_cache_action(h, QIB_CACHE_FLUSH, 0), 0);
    // 0 serves as the mark for not read yet, which is also why a stored 0 can never be remembered
    // as read.
    EXPECT_EQ(h->acl_enforcement, 0);
    // Starts at 7 so that the refusal is seen to write 0 and not to leave the caller's value.
    level = 7;
    EXPECT_EQ(map_get_acl_enforcement(h, &level), TBS_ST_ERROR);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(h->acl_enforcement, 0);
    // The refusal comes after the transaction was started, so this checks that the failing path
    // also ends it.
    EXPECT_EQ(h->level, 0);
    ASSERT_EQ(q->open(), DB_OK);
    // No flush is needed this time: the refused 5 was not kept, so the next question goes to the
    // database anyway.
    ASSERT_EQ(q->update([&](auto) { return db_qib_set_acl_enforcement(q->h, 0); }), DB_OK);
    q->close();
    ASSERT_EQ(map_get_acl_enforcement(h, &level), 0);
    EXPECT_EQ(level, 0);
    const int ends = calls.ends;
    ASSERT_EQ(map_get_acl_enforcement(h, &level), 0);
    EXPECT_GT(calls.ends, ends);
}

TEST_P(Perm, WhetherAclsGovernAMetaType) {
    if (!s80()) GTEST_SKIP() << "ACLs are schema 80";
    // One case: the feature level, the kept enforcement level, the meta-type asked about, whether
    // the qib is being made, and the expected answer.
    struct row {
        int fl;
        std::int32_t level;
        qib_mtype_t mtype;
        int making;
        int enforced;
    };
    // Below feature level 8 nothing is governed. Level 1 governs 43 and 44 but not 5; level 2 adds
    // 5, 1 and 2, while 12, 13 and 4 stay outside. Making the qib turns the answer to 0, as {8, 2,
    // 5, 1} shows beside {8, 2, 5, 0}. In the last row a kept 0 counts as unread, so the stored 2
    // could still be read, yet the answer is 0 because the qib is being made.
    const row rows[] = {
        {7, 3, 5, 0, 0},  {7, 3, 43, 0, 0}, {8, 1, 5, 0, 0},  {8, 1, 43, 0, 1},
        {8, 1, 44, 0, 1}, {8, 2, 5, 0, 1},  {8, 2, 1, 0, 1},  {8, 3, 8, 0, 1},
        {8, 2, 12, 0, 0}, {8, 2, 13, 0, 0}, {8, 2, 4, 0, 0},  {8, 2, 5, 1, 0},
        {9, 2, 2, 0, 1},  {8, 0, 44, 1, 0},
    };
    populate();
    open_handle();
    db_handle* mine = nullptr;
    // The first start reads the repository object. Doing it before the loop keeps that read from
    // replacing the feature level each row sets.
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &mine), 0);
    ASSERT_EQ(map_db_end_trans(h, &mine), 0);
    for (const row& r : rows) {
        keep_feature_level(r.fl);
        h->acl_enforcement = r.level;  // as kept from an earlier read
        ASSERT_EQ(map_set_mkqib(h, r.making), 0);
        int enforced = -1;
        ASSERT_EQ(acc_check_acls_enforced(h, r.mtype, &enforced), 0) << r.mtype;
        EXPECT_EQ(enforced, r.enforced) << "fl " << r.fl << " level " << r.level << " mtype "
                                        << r.mtype << " making " << r.making;
    }
    EXPECT_EQ(h->level, 0);
}

TEST_P(Perm, TheFeatureLevelIsReadAgainOnceThreeHundredSecondsOld) {
    populate();
    forced_fl = 8;
    open_handle();
    // With the caches on, the feature level can be answered without a transaction, which is what
    // the steps below tell apart from a real read.
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    std::int32_t fl = 0;
    ASSERT_EQ(map_get_feature_level(h, &fl), 0);
    EXPECT_EQ(fl, s80() ? 8 : 0);
    if (!s80()) return;  // no repository object to read it from
    // The next real read will report 9, so an answer of 8 from here on shows the kept level.
    forced_fl = 9;
    // Exactly 300 seconds old still counts as fresh: no refresh is asked for and no transaction is
    // started.
    clock_now += 300;
    const int starts = calls.starts;
    ASSERT_EQ(map_get_feature_level(h, &fl), 0);
    EXPECT_EQ(h->refresh_needed, 0);
    EXPECT_EQ(calls.starts, starts);
    // At 301 seconds the level is too old. The question is still answered with the kept 8, and
    // only the wish for a refresh is noted.
    clock_now += 1;
    // Answered from the caches: the flag stays for the next outermost start.
    ASSERT_EQ(map_get_feature_level(h, &fl), 0);
    EXPECT_EQ(fl, 8);
    EXPECT_EQ(h->refresh_needed, 1);
    db_handle* mine = nullptr;
    // An outermost start serves the pending refresh: it reads level 9, renews the read time and
    // clears the flag.
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &mine), 0);
    EXPECT_EQ(calls.starts, starts + 1);
    ASSERT_EQ(map_db_end_trans(h, &mine), 0);
    ASSERT_EQ(map_get_feature_level(h, &fl), 0);
    EXPECT_EQ(fl, 9);
    EXPECT_EQ(h->refresh_needed, 0);
}

// A handle whose database was first opened for a derived-object link count
// has not read the repository object yet: the first start on the objects
// area reads it, so the ACL decision sees the real feature level and not the
// handle's initial 0.
TEST_P(Perm, TheFirstObjectsStartReadsTheLevelWhateverOpenedTheDatabase) {
    if (!s80()) GTEST_SKIP() << "ACLs need a repository object with a feature level";
    populate();
    forced_fl = 8;
    open_handle();
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    db_handle* mine = nullptr;
    // Opens the database through the derived-object area, which leaves the feature level unread.
    ASSERT_EQ(map_db_start_trans(h, DB_AREA_DO_LINKS, DB_INTENT_READ, &mine), 0);
    ASSERT_EQ(map_db_end_trans(h, &mine), 0);
    const int starts = calls.starts;
    ASSERT_EQ(map_db_start_trans(h, DB_AREA_OBJECTS, DB_INTENT_READ, &mine), 0);
    // One more start must reach the database here. Were the open database taken as enough, the
    // level would stay 0 and the meta-type asked about below would count as not governed.
    EXPECT_EQ(calls.starts, starts + 1);
    std::int32_t fl = -1;
    EXPECT_EQ(map_get_feature_level(h, &fl), 0);
    EXPECT_EQ(fl, 8);
    int enforced = -1;
    EXPECT_EQ(acc_check_acls_enforced(h, 5, &enforced), 0);
    EXPECT_EQ(enforced, 1);
    ASSERT_EQ(map_db_end_trans(h, &mine), 0);
    EXPECT_EQ(h->level, 0);
}

TEST_P(Perm, TheMinimumClientLevelIsRecordedFromFeatureLevelSeven) {
    populate();
    if (s80()) {
        ASSERT_EQ(q->update([&](auto) { return db_qib_set_min_client_fl(q->h, 8); }), DB_OK);
    }
    open_handle();
    db_handle* mine = nullptr;
    // Gets the first read of the repository object over with, so that it cannot replace the levels
    // set by hand below.
    ASSERT_EQ(map_db_start_trans(h, 1, 1, &mine), 0);
    ASSERT_EQ(map_db_end_trans(h, &mine), 0);
    std::int32_t level = -5;
    // At level 6 the call succeeds but leaves the output alone, so a caller must give its variable
    // a value beforehand.
    keep_feature_level(6);
    ASSERT_EQ(ob_get_min_client_flevel(h, &level), 0);
    EXPECT_EQ(level, -5);  // untouched
    if (!s80()) return;
    keep_feature_level(7);
    ASSERT_EQ(ob_get_min_client_flevel(h, &level), 0);
    EXPECT_EQ(level, 8);
    EXPECT_EQ(h->level, 0);
}

// ---- Permissions, file status, effective ACLs -----------------------------------------------

TEST_P(Perm, ThePermissionCacheServesOnlyTheCallerItRecorded) {
    if (!s80()) GTEST_SKIP() << "ACLs are schema 80";
    populate();
    forced_fl = 8;
    open_handle();
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    qib_caller_t reader = caller_of(reader_uid, reader_uid);
    qib_caller_t stranger = caller_of(stranger_uid, stranger_uid);
    std::uint32_t bits = 0;
    {
        // The caller holds only as long as the scope object lives, which is why each request of
        // the tests sits in a block of its own.
        qib_caller_scope scope(&reader);
        // The first read goes to the database, fills the cache and records the reader as the
        // caller the cache belongs to; the second is a hit without a transaction.
        ASSERT_EQ(map_obj_get_permission(h, file, &bits), 0);
        EXPECT_EQ(bits, 0x6000u);
        const int ends = calls.ends;
        ASSERT_EQ(map_obj_get_permission(h, file, &bits), 0);
        EXPECT_EQ(bits, 0x6000u);
        EXPECT_EQ(calls.ends, ends);
        EXPECT_EQ(h->objperm_cache.hits, 1);
    }
    {
        qib_caller_scope scope(&stranger);
        // Asked twice, because the second round would be a hit if the first had stored the
        // stranger's bits.
        for (int i = 0; i < 2; ++i) {
            const int ends = calls.ends;
            ASSERT_EQ(map_obj_get_permission(h, file, &bits), 0);
            EXPECT_EQ(bits, 0u);
            EXPECT_EQ(calls.ends, ends + 1);  // the database each time
        }
        EXPECT_EQ(h->objperm_cache.hits, 1);
        EXPECT_EQ(h->objperm_cache.count, 1);  // the stranger's bits are not kept
    }
    // After a flush the next caller is recorded.
    ASSERT_EQ(map_objperm_cache_action(h, QIB_CACHE_FLUSH), 0);
    {
        qib_caller_scope scope(&stranger);
        // After the flush this read records the stranger, and the next one is the second hit. Bits
        // of 0 are an answer worth caching too, and the flush does not reset the hit count.
        ASSERT_EQ(map_obj_get_permission(h, file, &bits), 0);
        ASSERT_EQ(map_obj_get_permission(h, file, &bits), 0);
        EXPECT_EQ(h->objperm_cache.hits, 2);
    }
    // Security-identifier credentials once the whole ones are refused: the
    // same answer.
    ASSERT_EQ(map_obj_set_wcred_support(h, 0), 0);
    {
        qib_caller_scope scope(&reader);
        // The cache now belongs to the stranger, so the reader's question really goes to the
        // database, this time with the other form of credentials.
        ASSERT_EQ(map_obj_get_permission(h, file, &bits), 0);
        EXPECT_EQ(bits, 0x6000u);
    }
    capture();
    // Database id 0 names no object and is refused; the printed message is captured to keep it out
    // of the test output.
    EXPECT_EQ(map_obj_get_permission(h, 0, &bits), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(h->level, 0);
}

TEST_P(Perm, ACallerWithoutCredentialsLeavesNothingInThePermissionCache) {
    if (!s80()) GTEST_SKIP() << "ACLs are schema 80";
    populate();
    forced_fl = 8;
    open_handle();
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    qib_caller_t anon{};
    // A caller marked as nobody has no credentials to match against an ACL, even though it is
    // local.
    anon.nobody = 1;
    anon.local = 1;
    qib_caller_t reader = caller_of(reader_uid, reader_uid);
    std::uint32_t bits = 7;
    {
        qib_caller_scope scope(&anon);
        ASSERT_EQ(map_obj_get_permission(h, file, &bits), 0);
        EXPECT_EQ(bits, 0u);
    }
    EXPECT_EQ(h->objperm_cache.count, 0);
    qib_caller_scope scope(&reader);
    // The reader is recorded through a different object on purpose. If the file's bits of 0, read
    // for nobody, had been left in the cache, the next question would return them as the reader's
    // own.
    ASSERT_EQ(map_obj_get_permission(h, sec.repository, &bits), 0);  // recorded now
    ASSERT_EQ(map_obj_get_permission(h, file, &bits), 0);
    EXPECT_EQ(bits, 0x6000u);  // its own bits, not those read for no one
    EXPECT_EQ(h->level, 0);
}

TEST_P(Perm, FileStatusIsShownOnlyToCallersWhoMayReadIt) {
    populate(2);
    forced_fl = 8;
    open_handle();
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    qib_caller_t reader = caller_of(reader_uid, reader_uid);
    qib_caller_t stranger = caller_of(stranger_uid, stranger_uid);
    tbs_fstat_db_t fs{};
    {
        qib_caller_scope scope(&reader);
        ASSERT_EQ(map_obj_get_fstat_db(h, file, &fs), 0);
        EXPECT_EQ(fs.size, 1234u);
    }
    const int hits = h->fstat_cache.hits;
    {
        qib_caller_scope scope(&stranger);
        // Filled with a pattern so that the size of 0 checked after the refusal must have been
        // written by the call.
        std::memset(&fs, 0x5a, sizeof fs);
        const tbs_status_t st = map_obj_get_fstat_db(h, file, &fs);
        if (s80()) {
            // The reader's read filled the cache; the stranger still may not see it.
            EXPECT_EQ(st, TBS_ST_NOT_FOUND);
            EXPECT_EQ(fs.size, 0u);
            // The hit count has not moved, so the permission was decided before the cached status
            // was looked up.
            EXPECT_EQ(h->fstat_cache.hits, hits);
        } else {
            EXPECT_EQ(st, 0);  // no ACLs: every caller sees it
            EXPECT_EQ(fs.size, 1234u);
        }
    }
    // Without the check the cache serves anyone.
    {
        qib_caller_scope scope(&stranger);
        const int ends = calls.ends;
        // Meant for callers that have decided about access themselves: it returns the status the
        // stranger was just refused, without a transaction.
        ASSERT_EQ(map_obj_get_fstat_db_no_perm(h, file, &fs), 0);
        EXPECT_EQ(fs.size, 1234u);
        EXPECT_EQ(calls.ends, ends);
    }
    // An object without a stored status: 1002 and nothing kept.
    capture();
    // populate stores a status for the file only, so the replica gives not found, while database
    // id 0 on the next line is an error.
    EXPECT_EQ(map_obj_get_fstat_db_no_perm(h, rep, &fs), TBS_ST_NOT_FOUND);
    EXPECT_EQ(map_obj_get_fstat_db(h, 0, &fs), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(h->level, 0);
}

TEST_P(Perm, EffectiveAclsOfARoleMapAreCachedWhole) {
    if (!s80()) GTEST_SKIP() << "ACLs are schema 80";
    populate();
    forced_fl = 8;
    open_handle();
    map_all_cache_action(nullptr, QIB_CACHE_ENABLE, 1);
    qib_eacl_info_t info{};
    qib_mtype_t five = 5;
    // The pointer to a meta-type narrows the answer to it; a null pointer, as used further down,
    // asks for all of them. The null in third place means that no credentials are given.
    ASSERT_EQ(map_get_effective_acl_info(h, sec.rolemap, nullptr, &five, nullptr, &info), 0);
    ASSERT_EQ(info.n, 1);
    EXPECT_EQ(info.acls[0].mtype, 5);
    ASSERT_NE(info.acls[0].acl, nullptr);
    EXPECT_EQ(sec_test::rows(info.acls[0].acl),
              (std::vector<sec_test::row>{{TBS_ACL_ID_KIND_USER, "UNIX:UID-4242", 0x6000}}));
    // The returned ACLs belong to the caller and have to be freed before info is used for the next
    // call, or they would be lost. The loop goes over the whole array and skips the places without
    // an ACL.
    for (qib_policy_obj_acl_t& a : info.acls)
        if (a.acl != nullptr) tbs_sid_acl_free(&a.acl);
    // The cache kept every entry of the kept meta-types.
    ASSERT_EQ(h->eacl_cache.count, 1);
    const int ends = calls.ends;
    // The first question asked only about meta-type 5, yet all four can now be answered without a
    // transaction, ordered by meta-type.
    ASSERT_EQ(map_get_effective_acl_info(h, sec.rolemap, nullptr, nullptr, nullptr, &info), 0);
    EXPECT_EQ(calls.ends, ends);
    ASSERT_EQ(info.n, 4);
    EXPECT_EQ(info.acls[0].mtype, 1);
    EXPECT_EQ(info.acls[1].mtype, 5);
    EXPECT_EQ(info.acls[2].mtype, 43);
    EXPECT_EQ(info.acls[3].mtype, 44);
    for (qib_policy_obj_acl_t& a : info.acls)
        if (a.acl != nullptr) tbs_sid_acl_free(&a.acl);
    // With credentials the database selects for them; nothing is cached.
    sec_test::caller stranger(stranger_uid, stranger_uid);
    ASSERT_EQ(map_get_effective_acl_info(h, sec.rolemap, stranger.get(), nullptr, nullptr, &info),
              0);
    EXPECT_GT(calls.ends, ends);
    for (qib_policy_obj_acl_t& a : info.acls)
        if (a.acl != nullptr) tbs_sid_acl_free(&a.acl);
    EXPECT_EQ(map_effective_acl_info_cache_invalidate(h, sec.rolemap), 0);
    // The count goes from 1 to 0, which also shows that the answer selected for the stranger had
    // not been added as a second entry.
    EXPECT_EQ(h->eacl_cache.count, 0);
    EXPECT_EQ(map_effective_acl_info_cache_invalidate(h, sec.rolemap), TBS_ST_NOT_FOUND);
    EXPECT_EQ(h->level, 0);
}

TEST_P(Perm, ReplicaPreservationModesFollowTheFlagsAndTheFeatureLevel) {
    populate();
    open_handle();
    struct row {
        std::uint32_t flags;
        int fl;
        std::int32_t mode;
    };
    // Flag 0x10000 gives mode 3 from feature level 4 on and is ignored at 3, where the default 2
    // applies. Flag 0x100 gives mode 1 and wins when both are set, as in 0x10100. With neither
    // flag the mode is 2.
    const row rows[] = {{0x10000, 3, 2}, {0x10000, 4, 3}, {0x100, 3, 1},
                        {0x10100, 8, 1}, {0, 8, 2}};
    for (const row& r : rows) {
        // The handle gives up its open database before q opens the same one to change the flags.
        // The flush below then drops the mode cached for the row before, which would otherwise be
        // returned again.
        ASSERT_EQ(map_db_close(h), 0);
        ASSERT_EQ(q->open(), DB_OK);
        ASSERT_EQ(q->update([&](auto) { return db_obj_set_info(q->h, rep, r.flags); }), DB_OK);
        q->close();
        ASSERT_EQ(map_all_cache_action(h, QIB_CACHE_FLUSH, 0), 0);
        h->feature_level = r.fl;  // as the transaction starts keep it
        h->flags_read_time = clock_now;
        std::int32_t mode = 0;
        // A legacy qib has no repository object, so count_start does not replace its level and a
        // refresh would undo the one set above. On schema 80 a refresh does no harm, because the
        // forced level is the same as the row's.
        if (!s80()) h->refresh_needed = 0;
        forced_fl = r.fl;
        ASSERT_EQ(map_replica_get_wndx_preserve(h, rep, &mode), 0);
        EXPECT_EQ(mode, r.mode) << std::hex << r.flags << " fl " << r.fl;
        // Cached, without statistics or a read.
        const int ends = calls.ends;
        ASSERT_EQ(map_replica_get_wndx_preserve(h, rep, &mode), 0);
        EXPECT_EQ(mode, r.mode);
        EXPECT_EQ(calls.ends, ends);
    }
    EXPECT_EQ(h->level, 0);
}

TEST_P(Perm, APreservationModeAskedOfAnotherKindNamesItsKindWhenTraced) {
    populate();
    open_handle();
    // The trace settings are shared by the whole process, so they are put back right after the
    // call under test.
    imsg_set_trace_verbosity(1);
    imsg_set_trace_subsys("qib/map");
    std::int32_t mode = 9;
    capture();
    // The file element is a valid object but not a replica, so this reaches the check of the kind
    // and not the one for a bad id.
    const tbs_status_t st = map_replica_get_wndx_preserve(h, file, &mode);
    captured();
    imsg_set_trace_verbosity(0);
    imsg_set_trace_subsys(nullptr);
    EXPECT_EQ(st, TBS_ST_ERROR);
    EXPECT_EQ(mode, 0);
    EXPECT_NE(error_log().find("Operation \"map_replica_get_wndx_preserve\" not supported for "
                               "object of type \"file element\"."),
              std::string::npos)
        << error_log();
    EXPECT_EQ(h->level, 0);
}

// ---- Owner and privilege ---------------------------------------------------------------------

TEST_P(Perm, TheOwnerIsAskedOnceUntilCleared) {
    // Nothing is populated: the owner comes from the storage server and not from the database.
    open_handle();
    credutl_sid_credentials_t owner{};
    ASSERT_EQ(map_get_qib_owner(h, &owner), 0);
    const credutl_sid_t want = credutl_uid_to_sid(owner_uid);
    EXPECT_TRUE(credutl_sid_eq(&owner.user_sid, &want));
    EXPECT_EQ(server.owner_asks, 1);
    EXPECT_EQ(server.made, 1);
    qib_caller_t owner_caller = caller_of(owner_uid, owner_uid);
    {
        // Three privilege decisions in a row use the owner already kept, so the number of asks
        // stays at 1.
        qib_caller_scope scope(&owner_caller);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(map_is_privileged_anywhere(h, 1), 0);
    }
    EXPECT_EQ(server.owner_asks, 1);
    credutl_credentials_t classic{};
    // Gives the same owner in the older form of credentials, with a plain uid in place of a
    // security identifier.
    ASSERT_EQ(map_get_qib_owner_compat(h, &classic), 0);
    EXPECT_EQ(classic.uid, owner_uid);
    ASSERT_EQ(map_clear_qib_owner(h), 0);
    ASSERT_EQ(map_get_qib_owner(h, &owner), 0);
    EXPECT_EQ(server.owner_asks, 2);
    // A failure is printed, returned and not kept.
    ASSERT_EQ(map_clear_qib_owner(h), 0);
    server.owner_result = 1004;
    capture();
    EXPECT_EQ(map_get_qib_owner(h, &owner), 1004);
    EXPECT_NE(captured().find("Operation \"qibsvr_get_qib_owner\" failed: "), std::string::npos);
    server.owner_result = 0;
    ASSERT_EQ(map_get_qib_owner(h, &owner), 0);
    // The asks were the first one, one after the clear, the failed one and this one. Had the
    // failure been kept, the count would have stayed at 3.
    EXPECT_EQ(server.owner_asks, 4);
}

TEST_P(Perm, PrivilegeScopesForEachCaller) {
    populate();
    open_handle();
    struct who {
        const char* name;
        int uid;
        int privileged;
        int local;
    };
    // Privilege is a column of its own beside the uid: both root rows carry it, while the owner
    // rows have to match the owner the server names.
    const who callers[] = {{"root", 0, 1, 1},
                           {"owner", owner_uid, 0, 1},
                           {"another user", stranger_uid, 0, 1},
                           {"remote root", 0, 1, 0},
                           {"remote owner", owner_uid, 0, 0}};
    // Expected for scopes 0, 1, 2, with remote privileged access allowed
    // (the default) and refused by the repository object.
    struct expect {
        tbs_status_t allowed[3];
        tbs_status_t refused[3];
    };
    // Scope 0 lets remote callers through until the repository refuses them, scope 1 always needs
    // a local caller, and scope 2 ignores where the caller is. The remote owner thus gets 0, 1051,
    // 0 when allowed and 1051, 1051, 0 when refused. A user who is neither owner nor privileged
    // fails in all three.
    const expect expected[] = {{{0, 0, 0}, {0, 0, 0}},
                               {{0, 0, 0}, {0, 0, 0}},
                               {{1051, 1051, 1051}, {1051, 1051, 1051}},
                               {{0, 1051, 0}, {1051, 1051, 0}},
                               {{0, 1051, 0}, {1051, 1051, 0}}};
    // The allowed pass has to run first, because the second pass stores the refusing flag and
    // nothing takes it away again.
    for (int refused = 0; refused < 2; ++refused) {
        if (refused) {
            if (!s80()) break;  // no repository object to carry the flag
            ASSERT_EQ(map_db_close(h), 0);
            ASSERT_EQ(q->open(), DB_OK);
            ASSERT_EQ(q->update([&](auto) {
                          return db_obj_set_info(q->h, sec.repository, OB_FLAG_NO_REMOTE_PRIVILEGED);
                      }),
                      DB_OK);
            q->close();
            ASSERT_EQ(map_all_cache_action(h, QIB_CACHE_FLUSH, 0), 0);
        }
        for (std::size_t c = 0; c < std::size(callers); ++c) {
            qib_caller_t rec = caller_of(callers[c].uid, callers[c].uid, callers[c].privileged,
                                         callers[c].local);
            qib_caller_scope scope(&rec);
            for (int scope_n = 0; scope_n < 3; ++scope_n) {
                const tbs_status_t want =
                    refused ? expected[c].refused[scope_n] : expected[c].allowed[scope_n];
                // Asked quietly, since the many expected refusals would otherwise print; the
                // messages are checked separately below.
                EXPECT_EQ(map_is_privileged_int(h, 1, scope_n), want)
                    << callers[c].name << " scope " << scope_n << (refused ? " refused" : "");
            }
        }
    }
    // The messages: not the owner (33), not local (89); quiet prints nothing.
    qib_caller_t other = caller_of(stranger_uid, stranger_uid);
    qib_caller_t remote = caller_of(owner_uid, owner_uid, 0, 0);
    {
        qib_caller_scope scope(&other);
        capture();
        EXPECT_EQ(map_is_privileged_int(h, 0, 2), 1051);
        EXPECT_EQ(captured(), std::string("noname: Error: ") +
                                  "Permission denied: not QIB owner or privileged user.\n");
        capture();
        EXPECT_EQ(map_is_privileged_int(h, 1, 2), 1051);
        EXPECT_EQ(captured(), "");
    }
    {
        qib_caller_scope scope(&remote);
        capture();
        EXPECT_EQ(map_is_privileged_and_local(h, 0), 1051);
        EXPECT_EQ(captured(), std::string("noname: Error: ") +
                                  "Permission denied: QIB owner or privileged user not local.\n");
    }
    // A qib stored on another host: a local caller is not local to it.
    h->locality_known = 1;
    // Both fields are set by hand, so the handle takes the qib as remote without having to find
    // out where it is.
    h->is_local = 0;
    qib_caller_t root = caller_of(0, 0, 1, 1);
    qib_caller_scope scope(&root);
    EXPECT_EQ(map_is_privileged_and_local(h, 1), 1051);
    EXPECT_EQ(map_is_privileged_anywhere(h, 1), 0);
    // One ask served both passes, so neither closing the database nor flushing the caches makes
    // the handle forget the owner.
    EXPECT_EQ(server.owner_asks, 1);
}

TEST_P(Perm, NobodyAndTheProcessAsCallers) {
    open_handle();
    // A request without credentials is nobody: never the owner.
    qib_caller_t anon{};
    anon.nobody = 1;
    anon.local = 1;
    {
        qib_caller_scope scope(&anon);
        EXPECT_EQ(map_is_privileged_anywhere(h, 1), 1051);
        EXPECT_EQ(map_has_priv_creds_on_server(h), 0);
    }
    // Outside a request the process decides as itself.
    server.owner_uid = static_cast<int>(::geteuid());
    // Without this the handle could still hold uid 500 from the checks above and would not see
    // that the owner is now the process itself.
    ASSERT_EQ(map_clear_qib_owner(h), 0);
    EXPECT_EQ(map_is_privileged_and_local(h, 1), 0);
    // The same process serving a remote caller that is neither.
    qib_caller_t remote = caller_of(stranger_uid, stranger_uid, 0, 0);
    qib_caller_scope scope(&remote);
    // The process is the owner at this point, yet the refusal shows that within a request the
    // recorded caller decides and the identity of the process does not count.
    EXPECT_EQ(map_is_privileged_anywhere(h, 1), 1051);
}

TEST_P(Perm, PrivilegeWithoutAHandle) {
    int flag = 7;
    qib_caller_t owner = caller_of(owner_uid, owner_uid);
    {
        qib_caller_scope scope(&owner);
        // Works from host, path and replica alone: it makes a client for this one question and
        // answers through the flag.
        ASSERT_EQ(map_is_privileged_closed("localhost", "/s", &replica, &flag), 0);
        EXPECT_EQ(flag, 1);
    }
    qib_caller_t other = caller_of(stranger_uid, stranger_uid);
    qib_caller_scope scope(&other);
    ASSERT_EQ(map_is_privileged_closed("localhost", "/s", &replica, &flag), 0);
    EXPECT_EQ(flag, 0);
    server.owner_result = 1004;
    capture();
    flag = 7;
    // An owner that cannot be found out is not reported as a failure: the status is 0 and the flag
    // says not privileged. The flag was set to 7 to show that it is written.
    EXPECT_EQ(map_is_privileged_closed("localhost", "/s", &replica, &flag), 0);
    captured();
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(server.freed, 3);  // the client goes in every case
}

// ---- ACL recovery mode ------------------------------------------------------------------------

TEST_P(Perm, RecoveryModeIsReadAtMostOnceAMinute) {
    open_handle();
    EXPECT_EQ(map_get_acl_recovery_mode(h), 0);
    ::setenv("TOVIN_ACL_RECOVERY_MODE", "quiet", 1);
    // The variable was read just before, so at 60 seconds the old answer still holds and at 61 the
    // variable is read again.
    clock_now += 60;
    EXPECT_EQ(map_get_acl_recovery_mode(h), 0);  // not yet
    clock_now += 1;
    EXPECT_EQ(map_get_acl_recovery_mode(h), 1);
    EXPECT_EQ(map_is_quiet_acl_recovery(h), 1);
    ::setenv("TOVIN_ACL_RECOVERY_MODE", "True", 1);
    EXPECT_EQ(map_is_quiet_acl_recovery(h), 1);  // as last read
    // Makes the next question read the variable at once, without moving the clock. The value
    // counts in whatever case it is written, as True here and QUIET below show.
    ASSERT_EQ(map_reset_acl_recovery_mode_check_time(h), 0);
    EXPECT_EQ(map_get_acl_recovery_mode(h), 1);
    EXPECT_EQ(map_is_quiet_acl_recovery(h), 0);
    ::setenv("TOVIN_ACL_RECOVERY_MODE", "yes", 1);
    ASSERT_EQ(map_reset_acl_recovery_mode_check_time(h), 0);
    // A word other than the known ones leaves recovery off; being set is not enough.
    EXPECT_EQ(map_get_acl_recovery_mode(h), 0);
    // Forced off: on whatever the variable says, quiet only as read.
    map_acls_off(h);
    // Turning ACLs off forces the mode to 1 even though the variable says yes, but it does not
    // make the mode quiet, because that comes from the variable alone.
    EXPECT_EQ(map_get_acl_recovery_mode(h), 1);
    EXPECT_EQ(map_is_quiet_acl_recovery(h), 0);
    ::setenv("TOVIN_ACL_RECOVERY_MODE", "QUIET", 1);
    ASSERT_EQ(map_reset_acl_recovery_mode_check_time(h), 0);
    EXPECT_EQ(map_get_acl_recovery_mode(h), 1);
    EXPECT_EQ(map_is_quiet_acl_recovery(h), 1);
    // Takes back the forced mode, so with the variable gone the answer is 0 again.
    map_acls_on(h);
    ::unsetenv("TOVIN_ACL_RECOVERY_MODE");
    ASSERT_EQ(map_reset_acl_recovery_mode_check_time(h), 0);
    EXPECT_EQ(map_get_acl_recovery_mode(h), 0);
}

TEST_P(Perm, RecoveryLetsTheLocalOwnerThroughAndNobodyRemote) {
    if (!s80()) GTEST_SKIP() << "ACLs are schema 80";
    populate(2);
    forced_fl = 8;
    open_handle();
    ::setenv("TOVIN_ACL_RECOVERY_MODE", "TRUE", 1);
    qib_caller_t owner = caller_of(owner_uid, owner_uid);
    qib_caller_t remote_owner = caller_of(owner_uid, owner_uid, 0, 0);
    char buf[64];
    {
        qib_caller_scope scope(&owner);
        // All conditions are met here: the variable is TRUE, the feature level is 8, and the
        // caller is the owner and local. Each check below takes one of them away.
        EXPECT_EQ(map_is_privileged_local_in_recovery(h), 1);
        // The owner has no ACL entry, yet reads the file element's name.
        ASSERT_EQ(map_obj_get_name(h, file, sizeof buf, buf), 0);
        EXPECT_STREQ(buf, "f.c");
    }
    {
        qib_caller_scope scope(&remote_owner);
        EXPECT_EQ(map_is_privileged_local_in_recovery(h), 0);
        // The refusal reads as not found, the same answer as for an object that does not exist.
        EXPECT_EQ(map_obj_get_name(h, file, sizeof buf, buf), TBS_ST_NOT_FOUND);
    }
    // Below feature level 8 there is no recovery.
    keep_feature_level(7);
    qib_caller_scope scope(&owner);
    // The variable still says TRUE and the caller is the local owner, so the lower feature level
    // alone turns recovery off.
    EXPECT_EQ(map_is_privileged_local_in_recovery(h), 0);
}

TEST_P(Perm, AServerDecidesForTheCallerOfEachRequest) {
    if (!s80()) GTEST_SKIP() << "ACLs are schema 80";
    populate(2);
    forced_fl = 8;
    open_handle();
    map_set_server();
    qib_caller_t stranger = caller_of(stranger_uid, stranger_uid);
    char buf[64];
    tbs_fstat_db_t fs{};
    {
        qib_caller_scope scope(&stranger);
        EXPECT_EQ(map_obj_get_name(h, file, sizeof buf, buf), TBS_ST_NOT_FOUND);
        EXPECT_EQ(map_obj_get_fstat_db(h, file, &fs), TBS_ST_NOT_FOUND);
    }
    // The server's own work outside any request passes.
    ASSERT_EQ(map_obj_get_name(h, file, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "f.c");
    // Same handle and same object as in the block above; the only difference is that no caller is
    // in force.
    ASSERT_EQ(map_obj_get_fstat_db(h, file, &fs), 0);
    EXPECT_EQ(fs.size, 1234u);
}

// ---- Modes and clients ---------------------------------------------------------------------

TEST_P(Perm, ModesAndTheirChecks) {
    open_handle();
    const tbs_oid_t exporter = uuid_n(0x900), other = uuid_n(0x901);
    tbs_oid_t got{};
    capture();
    // Nothing has stored an originator yet, so there is none to return.
    EXPECT_EQ(map_get_exporter_oid(h, &got), TBS_ST_ERROR);
    ASSERT_EQ(map_set_replay(h, 1, &exporter), 0);
    EXPECT_EQ(map_is_replaying(h), 1);
    ASSERT_EQ(map_get_exporter_oid(h, &got), 0);
    EXPECT_TRUE(tbs_uuid_eq(&got, &exporter));
    // Replay already stored the exporter as originator, and repair must name the same one. The
    // refused call also leaves the repair mode off.
    EXPECT_EQ(map_set_repair(h, 1, &other), TBS_ST_ERROR);
    EXPECT_EQ(map_is_repairing(h), 0);
    ASSERT_EQ(map_set_repair(h, 1, &exporter), 0);
    EXPECT_EQ(map_is_repairing(h), 1);
    std::int32_t id = 7;
    // An identity never set is an error and not a default, so that nobody works under a made-up
    // one.
    EXPECT_EQ(map_get_qibrpc_identity(h, &id), TBS_ST_ERROR);
    captured();
    EXPECT_NE(error_log().find("Given originator OID does not match the stored OID"),
              std::string::npos);
    EXPECT_NE(error_log().find("Unable to get DB credentials for qibrpc server."),
              std::string::npos);
    map_set_qibrpc_identity(h, 12);
    ASSERT_EQ(map_get_qibrpc_identity(h, &id), 0);
    EXPECT_EQ(id, 12);
    tbs_dbid_t d = 9;
    EXPECT_EQ(map_get_curr_domain_dbid(h, "corp", &d), TBS_ST_NOT_FOUND);
    ASSERT_EQ(map_set_curr_domain_dbid(h, "corp", 33), 0);
    ASSERT_EQ(map_get_curr_domain_dbid(h, "corp", &d), 0);
    EXPECT_EQ(d, 33u);
    // The lookup goes by name, so the id 33 kept for corp is not handed out for another domain.
    EXPECT_EQ(map_get_curr_domain_dbid(h, "other", &d), TBS_ST_NOT_FOUND);
    ASSERT_EQ(map_set_curr_domain_dbid(h, "other", 34), 0);
    ASSERT_EQ(map_get_curr_domain_dbid(h, "other", &d), 0);
    EXPECT_EQ(d, 34u);
    // A kind outside the known ones is accepted but read back as 0, as with 5. The values run so
    // that each one differs from the one before, which shows that each set took effect.
    for (int kind : {2, 1, 0, 5}) {
        ASSERT_EQ(map_set_qib_type(h, kind), 0);
        int k = -1;
        ASSERT_EQ(map_get_qib_type(h, &k), 0);
        EXPECT_EQ(k, kind == 5 ? 0 : kind);
    }
    // An open cursor still needs the database, so closing is refused while the count is above
    // zero.
    ASSERT_EQ(map_new_open_cursor(h), 0);
    capture();
    EXPECT_EQ(map_db_close(h), TBS_ST_ERROR);
    captured();
    map_removed_open_cursor(h);
    // Removing one cursor too many leaves the count at 0. At -1 the next open cursor would bring
    // it to 0 and no longer hold the database open.
    map_removed_open_cursor(h);
    EXPECT_EQ(h->open_cursors, 0);
}

TEST_P(Perm, AKeptStorageServerClientIsContactedAfterTwoMinutes) {
    open_handle();
    qibsvr_handle* c = nullptr;
    ASSERT_EQ(map_get_qibsvrh(h, &c), 0);
    EXPECT_EQ(server.made, 1);
    // At 119 seconds the kept client is handed out untested; at exactly 120 it is contacted first
    // and, if that works, kept.
    clock_now += 119;
    ASSERT_EQ(map_get_qibsvrh(h, &c), 0);
    EXPECT_EQ(server.contacts, 0);
    clock_now += 1;
    ASSERT_EQ(map_get_qibsvrh(h, &c), 0);
    EXPECT_EQ(server.contacts, 1);
    EXPECT_EQ(server.made, 1);
    // The contact renewed the time; a failed contact makes a new client.
    clock_now += 120;
    // This contact fails, so the old client is freed and a second one made, and the caller still
    // gets a working client with status 0.
    server.contact_result = 1004;
    ASSERT_EQ(map_get_qibsvrh(h, &c), 0);
    EXPECT_EQ(server.contacts, 2);
    EXPECT_EQ(server.made, 2);
    EXPECT_EQ(server.freed, 1);
    // TCP asked of a UDP client: a new one.
    ASSERT_EQ(map_get_qibsvrh_proto(h, QIBSVR_PROTO_TCP, 0, &c), 0);
    EXPECT_EQ(c->protocol, QIBSVR_PROTO_TCP);
    EXPECT_EQ(server.made, 3);
    // A client reporting an error is replaced.
    server.error = 1001;
    // No protocol is asked for, so the replacement is a UDP client again. The locked requests
    // below start from that.
    ASSERT_EQ(map_get_qibsvrh(h, &c), 0);
    EXPECT_EQ(server.made, 4);
    server.error = 0;
    // Locked: TCP only, made locked and told to serve this connection alone.
    capture();
    // A lock needs a connection that lasts, so it is refused over UDP, and the caller's pointer is
    // set to null and does not keep the old client.
    EXPECT_EQ(map_get_qibsvrh_proto(h, QIBSVR_PROTO_UDP, 1, &c), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(c, nullptr);
    ASSERT_EQ(map_get_qibsvrh_proto(h, QIBSVR_PROTO_TCP, 1, &c), 0);
    EXPECT_EQ(server.made_locked, 1);  // the kept UDP client could not serve
    EXPECT_EQ(server.locks, 0);
    ASSERT_EQ(map_get_qibsvrh_proto(h, QIBSVR_PROTO_TCP, 1, &c), 0);
    EXPECT_EQ(server.locks, 1);  // the kept TCP client is asked to serve it alone
    EXPECT_EQ(server.made_locked, 1);
    // Tells the server to exit and drops the kept client, so the next request has to make a new
    // one.
    ASSERT_EQ(map_qibsvr_exit(h), 0);
    EXPECT_EQ(server.exits, 1);
    EXPECT_EQ(h->svr_client, nullptr);
    // A failing make is returned.
    server.make_result = 1004;
    // With no client kept, this has to make one. The server's own status comes back unchanged, and
    // nothing half made stays in the handle.
    EXPECT_EQ(map_get_qibsvrh(h, &c), 1004);
    EXPECT_EQ(h->svr_client, nullptr);
}

TEST_P(Perm, TheFileTransferServiceIsTestedAgainAfterFiftyFiveSeconds) {
    open_handle();
    // The qib lives elsewhere.
    h->locality_known = 1;
    // The service matters only for a qib on another host, so the handle is told by hand that this
    // one is remote.
    h->is_local = 0;
    zephfs_handle* c = nullptr;
    EXPECT_EQ(map_get_zephfsh(h, 0, &c), TBS_ST_NOT_FOUND);
    EXPECT_EQ(xfer.by_flags, 1);
    xfer.up = true;
    // At 54 seconds the remembered failure still answers, even though the service is up by now; at
    // 55 it is asked again.
    clock_now += 54;
    EXPECT_EQ(map_get_zephfsh(h, 0, &c), TBS_ST_NOT_FOUND);
    EXPECT_EQ(xfer.by_flags, 1);  // the failed test stands
    clock_now += 1;
    ASSERT_EQ(map_get_zephfsh(h, 0, &c), 0);
    ASSERT_NE(c, nullptr);
    // These clients belong to the caller, who has to free each one, unlike the storage-server
    // client, which stays with the handle.
    zephfs_free_handle(c);
    // The address kept from the test serves the next connection.
    const int by_addr = xfer.by_addr;
    ASSERT_EQ(map_get_zephfsh(h, 0, &c), 0);
    EXPECT_EQ(xfer.by_addr, by_addr + 1);
    zephfs_free_handle(c);
    // A service offering connections with flags 2 gives one for the option.
    xfer.attributes = ZEPHFS_ATTR_FLAGS2;
    // Both sides must agree: the service reports the attribute and the handle carries the same
    // flag. The 1 passed to the next call is the option that asks for such a connection.
    h->zephfs_flags = ZEPHFS_ATTR_FLAGS2;
    ASSERT_EQ(map_get_zephfsh(h, 1, &c), 0);
    EXPECT_EQ(xfer.last_flags, 2);
    zephfs_free_handle(c);
    int use = -1;
    ASSERT_EQ(map_use_zephfs(h, &use), 0);
    EXPECT_EQ(use, 1);
    // Without the service and without a global path: message 86.
    xfer.up = false;
    // Lets the last good test grow old, and the next line also drops what was known, so that the
    // service is really found to be down.
    clock_now += 55;
    h->zephfs_known = 0;
    // Takes away the global path, the way to the data that a remote qib could otherwise fall back
    // on, as the next test shows.
    map_fill_in_pnames(h, nullptr, MAP_NO_GPATH, nullptr, nullptr);
    h->locality_known = 1;
    h->is_local = 0;
    capture();
    EXPECT_EQ(map_use_zephfs(h, &use), TBS_ST_ERROR);
    EXPECT_NE(captured().find("Unable to contact ZEPHFS server for QIB \"localhost:"),
              std::string::npos);
    EXPECT_EQ(use, 0);
    // A local qib never uses it.
    h->is_local = 1;
    const int tests = xfer.by_flags;
    // Being local is decided first, so the service is not even asked.
    ASSERT_EQ(map_use_zephfs(h, &use), 0);
    EXPECT_EQ(use, 0);
    EXPECT_EQ(xfer.by_flags, tests);
}

TEST_P(Perm, ARemoteQibWithoutTheServiceUsesItsGlobalPathOnTheSamePlatformFamily) {
    open_handle();
    // Stored elsewhere, no file-transfer service, a global path; the
    // storage host is of this host's platform family.
    h->locality_known = 1;
    // open_handle registered the storage directory as global path too, so a way to the data
    // remains without the service.
    h->is_local = 0;
    int use = -1;
    capture();
    // Doing without the service is a success here: the status is 0, nothing is printed, and the
    // answer says to use the path.
    ASSERT_EQ(map_use_zephfs(h, &use), 0);
    EXPECT_EQ(captured(), "");
    EXPECT_EQ(use, 0);
    EXPECT_EQ(xfer.by_flags, 1);  // the service was asked for first
    EXPECT_EQ(h->level, 0);
}

TEST_P(Perm, BadHandlesAreRefused) {
    // A zeroed handle that was never registered, tried beside the null one: a pointer that is not
    // null must still be recognised as no valid handle.
    qibinfo bad{};
    capture();
    std::uint32_t bits = 1;
    std::int32_t level = 1;
    tbs_fstat_db_t fs{};
    qib_eacl_info_t info{};
    credutl_sid_credentials_t owner{};
    qibsvr_handle* c = nullptr;
    // This q is the bad handle and hides the fixture's q inside the loop.
    for (qibinfo* q : {static_cast<qibinfo*>(nullptr), &bad}) {
        EXPECT_EQ(map_obj_get_permission(q, 5, &bits), TBS_ST_ERROR);
        EXPECT_EQ(map_obj_get_fstat_db(q, 5, &fs), TBS_ST_ERROR);
        EXPECT_EQ(map_get_acl_enforcement(q, &level), TBS_ST_ERROR);
        EXPECT_EQ(map_get_feature_level(q, &level), TBS_ST_ERROR);
        EXPECT_EQ(map_replica_get_wndx_preserve(q, 5, &level), TBS_ST_ERROR);
        EXPECT_EQ(map_get_effective_acl_info(q, 5, nullptr, nullptr, nullptr, &info),
                  TBS_ST_ERROR);
        EXPECT_EQ(map_get_qib_owner(q, &owner), TBS_ST_ERROR);
        EXPECT_EQ(map_is_privileged(q, 1), TBS_ST_ERROR);
        EXPECT_EQ(map_get_qibsvrh(q, &c), TBS_ST_ERROR);
        // This and the next two return an answer and not a status, so for a bad handle they can
        // only say 0.
        EXPECT_EQ(map_get_acl_recovery_mode(q), 0);
        EXPECT_EQ(map_is_replaying(q), 0);
        EXPECT_EQ(map_has_zephfs(q), 0);
        int enforced = 1;
        EXPECT_EQ(acc_check_acls_enforced(q, 5, &enforced), TBS_ST_ERROR);
        EXPECT_EQ(enforced, 0);
    }
    captured();
    EXPECT_NE(error_log().find("Null QIB handle passed to libqib routine."), std::string::npos);
    // The handle is checked before a client is made, so not one request reached the storage
    // server.
    EXPECT_EQ(server.made, 0);
}

// Runs each test once per schema. Tests that need what only schema 80 stores skip themselves or
// stop early on the legacy one.
INSTANTIATE_TEST_SUITE_P(Schemas, Perm, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_LEGACY));

}  // namespace

BROKER_ENV_MAIN()

// The handle record, the process tables and the handle check.
#include <gtest/gtest.h>

#include "map_fixture.h"
#include "qib/map_msgs.h"
#include "tbs/status.h"

namespace {

using namespace map_test;

using Handles = MapTest;

// Two replicas of one qib, entered as the registrations do.
struct two_replicas {
    tbs_oid_t qib = uuid_n(100);
    tbs_uuid_t r1 = uuid_n(1), r2 = uuid_n(2);
    qibinfo* h1 = nullptr;
    qibinfo* h2 = nullptr;
    // The names are filled in before each handle is added, because the choice of which replica the
    // oid finds depends on the mount directory. The first replica is always added before the
    // second, and the tests rely on that order.
    void make(const char* mount1, const char* mount2) {
        h1 = map_new_qibinfo();
        h1->qib_oid = qib;
        h1->replica_uuid = r1;
        map_fill_in_pnames(h1, mount1, nullptr, nullptr, nullptr);
        map_add_oid_qibinfo(&r1, &qib, h1);
        h2 = map_new_qibinfo();
        h2->qib_oid = qib;
        h2->replica_uuid = r2;
        map_fill_in_pnames(h2, mount2, nullptr, nullptr, nullptr);
        map_add_oid_qibinfo(&r2, &qib, h2);
    }
};

qibinfo* by_oid(const tbs_oid_t& oid) {
    void* data = nullptr;
    // The table may not exist yet, which counts as not found.
    if (map_oid_qib_ht == nullptr || hash_flen_lookup(map_oid_qib_ht, &oid, nullptr, &data) != 1)
        return nullptr;
    // The table stores the address of a cell that holds the handle, hence the second dereference.
    return *static_cast<qibinfo**>(data);
}

TEST_F(Handles, ANewRecordStartsAsTheTableSays) {
    // A process-wide switch that is read when a record is made: this record gets its caches
    // enabled, and the one made after the switch is cleared does not.
    map_enable_caching = 1;
    qibinfo* h = map_new_qibinfo();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->magic, 0x0B0B0B0Bu);
    EXPECT_EQ(h->gen_num, 0xffffffffu);
    EXPECT_EQ(h->idle_close_on, 1);
    EXPECT_EQ(h->wcred_support, 1);
    EXPECT_EQ(h->owner_creds.uid, -1);
    EXPECT_EQ(h->owner_creds.gid, -1);
    EXPECT_EQ(h->owner_sid.user_sid.type, CREDUTL_SID_TYPE_NOBODY);
    EXPECT_EQ(h->mtype_cache.enabled, 1);
    EXPECT_EQ(h->poolkind_stats.enabled, 1);
    EXPECT_EQ(h->dbh, nullptr);
    EXPECT_EQ(h->level, 0);
    // In the list, not yet in the table.
    EXPECT_EQ(map_qib_list->first->data, h);
    EXPECT_EQ(map_lookup_replica_qibinfo(&h->replica_uuid), nullptr);
    map_enable_caching = 0;
    qibinfo* off = map_new_qibinfo();
    EXPECT_EQ(off->mtype_cache.enabled, 0);
    EXPECT_EQ(list_length(map_qib_list), 2);
}

TEST_F(Handles, TwoReplicasAreFoundByTheirUuidsAndTheOidFindsTheSecond) {
    two_replicas q;
    q.make(nullptr, nullptr);
    EXPECT_EQ(map_lookup_replica_qibinfo(&q.r1), q.h1);
    EXPECT_EQ(map_lookup_replica_qibinfo(&q.r2), q.h2);
    // With no mount directory on either side, the replica added last takes the oid entry.
    EXPECT_EQ(by_oid(q.qib), q.h2);
}

TEST_F(Handles, TheOidKeepsTheOnlyReplicaWithAMountDirectory) {
    two_replicas q;
    q.make("/vobs/a", nullptr);
    // The second replica has no mount directory, so it does not displace the first, which has one.
    EXPECT_EQ(by_oid(q.qib), q.h1);
    two_replicas both;
    // Fresh ids, because the first pair is still in the tables and would otherwise collide with
    // this one.
    both.qib = uuid_n(101);
    both.r1 = uuid_n(11);
    both.r2 = uuid_n(12);
    both.make("/vobs/b", "/vobs/c");
    // When both have a mount directory, the later one wins again.
    EXPECT_EQ(by_oid(both.qib), both.h2);
}

TEST_F(Handles, UnregisteringOneReplicaClearsTheOidEntry) {
    two_replicas q;
    q.make(nullptr, nullptr);
    qibinfo* cell = q.h2;
    ASSERT_EQ(map_unregister_qib(&cell), 0);
    EXPECT_EQ(cell, nullptr);
    EXPECT_EQ(map_lookup_replica_qibinfo(&q.r2), nullptr);
    // The oid entry pointed at the second replica and is cleared, not handed to the first, which
    // can still be found by its own uuid.
    EXPECT_EQ(by_oid(q.qib), nullptr);
    EXPECT_EQ(map_lookup_replica_qibinfo(&q.r1), q.h1);
    EXPECT_EQ(list_length(map_qib_list), 1);
}

TEST_F(Handles, ASecondHandleUnderOneUuidIsAnInternalErrorAndTakesTheEntry) {
    const tbs_uuid_t r = uuid_n(5);
    const tbs_oid_t qib = uuid_n(105);
    qibinfo* a = map_new_qibinfo();
    qibinfo* b = map_new_qibinfo();
    a->replica_uuid = b->replica_uuid = r;
    map_add_oid_qibinfo(&r, &qib, a);
    capture();
    map_add_oid_qibinfo(&r, &qib, b);
    EXPECT_NE(captured().find("INTERNAL ERROR"), std::string::npos);
    EXPECT_NE(error_log().find("Unexpected error."), std::string::npos);
    // The clash is reported, yet the call goes through: the later handle replaces the earlier one
    // in the table.
    EXPECT_EQ(map_lookup_replica_qibinfo(&r), b);
}

TEST_F(Handles, TheHandleCheckRefusesNullAndForeignRecords) {
    // Zero-filled, so its magic is 0 and not the 0x0B0B0B0B that map_new_qibinfo writes.
    qibinfo fake{};
    capture();
    EXPECT_EQ(map_check_qibh(nullptr), TBS_ST_ERROR);
    EXPECT_EQ(map_check_qibh(&fake), TBS_ST_ERROR);
    tbs_oid_t oid{};
    EXPECT_EQ(map_get_qib_oid(nullptr, &oid), TBS_ST_ERROR);
    // Calls that do not return a status fall back to a harmless answer: "?" for the name, 0 for
    // the question whether the qib is local.
    EXPECT_STREQ(map_get_any_qib_name(&fake), "?");
    EXPECT_EQ(map_is_local_qib(nullptr), 0);
    captured();
    const std::string log = error_log();
    EXPECT_NE(log.find("Null QIB handle passed to libqib routine."), std::string::npos);
    char addr[64];
    // Formats the address just as the log message does, in hex after 0x.
    std::snprintf(addr, sizeof addr, "0x%lx",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&fake)));
    EXPECT_NE(log.find(std::string("Invalid QIB handle passed to libqib routine: ") + addr),
              std::string::npos);
}

TEST_F(Handles, NullIdentitiesAreCopiedAndReported) {
    qibinfo* h = map_new_qibinfo();
    // Starts as a non-null value, so the comparison below proves that the null uuid was copied out
    // although the call returned an error.
    tbs_uuid_t u = uuid_n(9);
    capture();
    EXPECT_EQ(map_get_replica_uuid(h, &u), TBS_ST_ERROR);
    captured();
    const tbs_uuid_t null_id{};
    EXPECT_TRUE(tbs_uuid_eq(&u, &null_id));
    h->qib_oid = uuid_n(7);
    h->replica_uuid = uuid_n(8);
    tbs_oid_t o{};
    EXPECT_EQ(map_get_qib_oid(h, &o), 0);
    EXPECT_EQ(text(o), text(uuid_n(7)));
    // The replica oid is the replica uuid under another name: 8 comes back here, not the 7 of the
    // qib oid.
    EXPECT_EQ(map_get_replica_oid(h, &o), 0);
    EXPECT_EQ(text(o), text(uuid_n(8)));
}

TEST_F(Handles, FreeingAHandleNoLongerListedStillFreesIt) {
    qibinfo* h = map_new_qibinfo();
    map_fill_in_pnames(h, "/vobs/x", "/g", "host", "/l");
    // The only record is taken off the list behind the handle layer's back, so the free cannot
    // find it there and must still release the record and its four names.
    list_remove(map_qib_list, map_qib_list->first);
    map_free_qibinfo(h);  // the sanitizers see a leak or a double free
    EXPECT_EQ(list_length(map_qib_list), 0);
}

TEST_F(Handles, CloseResourcesKeepsTheHandleRegistered) {
    const tbs_uuid_t r = uuid_n(3);
    const tbs_oid_t qib = uuid_n(103);
    qibinfo* h = map_new_qibinfo();
    h->replica_uuid = r;
    h->qib_oid = qib;
    map_add_oid_qibinfo(&r, &qib, h);
    // The call nulls the pointer it is given, so a copy is passed and h stays usable for the
    // lookup.
    qibinfo* cell = h;
    EXPECT_EQ(map_close_resources(&cell), 0);
    EXPECT_EQ(cell, nullptr);
    EXPECT_EQ(map_lookup_replica_qibinfo(&r), h);
    EXPECT_EQ(map_get_is_server(), 0);
    // The server mark is kept for the process, not per handle: neither call takes one.
    map_set_server();
    EXPECT_EQ(map_get_is_server(), 1);
}

}  // namespace

BROKER_ENV_MAIN()

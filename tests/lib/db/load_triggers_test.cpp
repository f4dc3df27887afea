// The loaders of locks, area locks, trigger types in both layouts with the
// conversion of old restriction metatypes, trigger-type links, replica
// types, replicas, export rows and operation-log entries: reading halves on
// hand-written records, applying halves on a new database through the
// public calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "db/db_admin.h"
#include "db/db_meta.h"
#include "load/load_triggers.h"
#include "load_apply_fixture.h"
#include "load_loaders_fixture.h"

namespace {

using load_apply::oid;
using load_loaders::hex;
using load_loaders::one_record;
using load_loaders::same;
using load_test::strings;
using namespace db_load;

// The dump formats the records are read under. one_record writes the number in hex into the set's
// header, so 35 appears there as 23 and 39 as 27.
constexpr int F35 = 35;
constexpr int F39 = 39;

// The hand-written record is number 2 because one_record puts the set's header record in front of
// it.
const char* const DECODE_FAILED = "Cannot read/decode dump record #2 in \"pass1_dump_file\"";
const char* const CALL_FAILED = "Unexpected error from database library";
const char* const RECORD_FAILED = "Error while processing dump record #";

// Reads each text through a set and reader of its own, so one refused record cannot disturb the
// next. Looking for the decode message as well as the result 1 keeps a failure of some other kind
// from passing as a refusal.
template <class Rec>
void expect_fails(const std::vector<std::string>& records, const strings& s,
                  void (*read)(db_load_state*, Rec&), int format = F35) {
    for (const std::string& rec : records) {
        SCOPED_TRACE(rec);
        one_record<Rec> o(format, rec, s, read);
        EXPECT_EQ(o.result, 1);
        EXPECT_NE(o.output.find(DECODE_FAILED), std::string::npos) << o.output;
    }
}

}  // namespace

TEST(LoadTriggersRead, LocksAndAreaLocks) {
    strings s;
    const std::string n1 = hex(s.add("build")), n2 = hex(s.add("test"));
    {
        // The fields after the kind are the object, the flags, the name count and then that many
        // names. A name is written as the number s.add gave for its text, not as the text itself.
        one_record<lock_rec> o(F35, "[ 2b " + oid(3) + " 5 2 " + n1 + " " + n2 + " ]", s,
                               read_lock);
        ASSERT_EQ(o.result, 0) << o.output;
        EXPECT_TRUE(same(o.rec.obj, obj_test::oid_of(3)));
        EXPECT_EQ(o.rec.flags, 5u);
        ASSERT_EQ(o.rec.n, 2);
        EXPECT_STREQ(o.rec.names[0], "build");
        EXPECT_STREQ(o.rec.names[1], "test");
    }
    {
        one_record<lock_rec> o(F35, "[ 2b " + oid(3) + " 0 0 ]", s, read_lock);
        ASSERT_EQ(o.result, 0) << o.output;
        EXPECT_EQ(o.rec.n, 0);
    }
    // As signed 32-bit numbers these counts are negative, -2147483648 and -1, so a reader that
    // only compared them with an upper limit would let them through.
    expect_fails<lock_rec>({"[ 2b " + oid(3) + " 0 80000000 ]", "[ 2b " + oid(3) + " 0 ffffffff ]"},
                           s, read_lock);
    // Areas 1 and 2 are the whole accepted range; the refusals below try the neighbours 0 and 3
    // and the largest 32-bit value.
    for (const char* area : {"1", "2"}) {
        one_record<area_lock_rec> o(F35, std::string("[ 2d ") + area + " ]", s, read_area_lock);
        EXPECT_EQ(o.result, 0) << o.output;
        EXPECT_EQ(o.rec.area, static_cast<std::uint32_t>(area[0] - '0'));
    }
    expect_fails<area_lock_rec>({"[ 2d 0 ]", "[ 2d 3 ]", "[ 2d ffffffff ]"}, s, read_area_lock);
}

TEST(LoadTriggersRead, TriggerTypesInBothLayouts) {
    strings s;
    const std::string pre = hex(s.add("pre")), act = hex(s.add("run it"));
    // The part both layouts share, following the operation words. The three counts come first, 1
    // name, 2 restrictions and 1 action, and then the lists in that order. A restriction is a
    // metatype with an oid, an action a kind with a text.
    const std::string tail =
        " 1 2 1 " + pre + " 1c " + oid(30) + " 21 0.0.0.0000000000000000 2 " + act + " ]";
    {
        // The older layout has three small numbers and then four operation words in hex, before
        // the shared tail.
        one_record<trtype_legacy_rec> o(
            F35, "[ 29 " + oid(19) + " 1 2 3 100 101 102 ffffffff" + tail, s, read_trtype_legacy);
        ASSERT_EQ(o.result, 0) << o.output;
        const trtype_legacy_rec& r = o.rec;
        EXPECT_TRUE(same(r.trtype, obj_test::oid_of(19)));
        EXPECT_EQ(r.info.flag1, 1);
        EXPECT_EQ(r.info.kind, 2);
        EXPECT_EQ(r.info.obj_kind, 3);
        EXPECT_EQ(r.info.ops.w[0], 0x100u);
        EXPECT_EQ(r.info.ops.w[3], 0xffffffffu);
        ASSERT_EQ(r.info.n_names, 1);
        EXPECT_STREQ(r.info.names[0], "pre");
        ASSERT_EQ(r.info.n_restrictions, 2);
        // The reading half hands over the metatypes as the record has them: hex 1c is 28 and hex
        // 21 is 33.
        EXPECT_EQ(r.restrictions[0].mtype, 28);
        EXPECT_TRUE(same(r.restrictions[0].obj, obj_test::oid_of(30)));
        EXPECT_EQ(r.restrictions[1].mtype, 33);
        ASSERT_EQ(r.info.n_actions, 1);
        EXPECT_EQ(r.info.actions[0].kind, 2);
        EXPECT_STREQ(r.info.actions[0].text, "run it");
    }
    {
        one_record<trtype_cur_rec> o(F39, "[ 4e " + oid(19) + " 0 1 2 1 2 3 4 5 6 7 8" + tail, s,
                                     read_trtype);
        ASSERT_EQ(o.result, 0) << o.output;
        // The words 1 to 8 all differ, so a skipped or swapped word shows up at its index.
        for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(o.rec.info.ops.w[i], i + 1);
        EXPECT_EQ(o.rec.info.n_restrictions, 2);
    }
    // Four words where eight belong, and counts the record cannot hold.
    expect_fails<trtype_cur_rec>({"[ 4e " + oid(19) + " 0 1 2 1 2 3 4" + tail}, s, read_trtype,
                                 F39);
    // The first three records put an impossible count in each of the three places in turn. The
    // 7fffffff is positive even as a signed number, so a check of the sign alone would not stop
    // it. The last record promises one of each list but ends after the name.
    expect_fails<trtype_legacy_rec>({"[ 29 " + oid(19) + " 0 1 2 1 2 3 4 80000000 0 0 ]",
                                     "[ 29 " + oid(19) + " 0 1 2 1 2 3 4 0 ffffffff 0 ]",
                                     "[ 29 " + oid(19) + " 0 1 2 1 2 3 4 0 0 7fffffff ]",
                                     "[ 29 " + oid(19) + " 0 1 2 1 2 3 4 1 1 1 " + pre + " ]"},
                                    s, read_trtype_legacy);
}

TEST(LoadTriggersRead, ReplicationRecords) {
    strings s;
    const std::string name = hex(s.add("site2"));
    {
        // Each of the two entries is written as a kind and an oid; only the oids are looked up in
        // entries here.
        one_record<rptype_rec> o(
            F35, "[ 2f " + oid(40) + " " + oid(41) + " 2 1 " + oid(42) + " 1 " + oid(43) + " ]", s,
            read_rptype);
        ASSERT_EQ(o.result, 0) << o.output;
        EXPECT_TRUE(same(o.rec.ref, obj_test::oid_of(41)));
        ASSERT_EQ(o.rec.n, 2);
        EXPECT_TRUE(same(o.rec.entries[1], obj_test::oid_of(43)));
    }
    // Filter entries are of kind 1 only.
    expect_fails<rptype_rec>({"[ 2f " + oid(40) + " " + oid(41) + " 1 2 " + oid(42) + " ]",
                              "[ 2f " + oid(40) + " " + oid(41) + " 1 0 " + oid(42) + " ]"},
                             s, read_rptype);
    {
        // The time is a signed 32-bit number written as its bit pattern, so ffffffff comes back as
        // -1. The epoch table is a count followed by pairs of a replica oid and a number.
        one_record<replica_rec> o(
            F35, "[ 30 " + oid(44) + " " + name + " ffffffff 1 " + oid(45) + " 7 ]", s,
            read_replica);
        ASSERT_EQ(o.result, 0) << o.output;
        EXPECT_STREQ(o.rec.name, "site2");
        EXPECT_EQ(o.rec.time, -1);
        ASSERT_EQ(o.rec.epoch.n, 1);
        EXPECT_TRUE(same(o.rec.epoch.entries[0].replica, obj_test::oid_of(45)));
        EXPECT_EQ(o.rec.epoch.entries[0].epoch, 7u);
    }
    {
        one_record<export_rec> o(F35, "[ 3c " + oid(44) + " 60000000 0 ]", s, read_export);
        ASSERT_EQ(o.result, 0) << o.output;
        EXPECT_EQ(o.rec.time, 0x60000000);
        EXPECT_EQ(o.rec.entries.n, 0);
    }
    // The time 100000000 needs 33 bits and must be refused rather than cut down to 0; the second
    // record has a bad epoch count instead.
    expect_fails<replica_rec>({"[ 30 " + oid(44) + " " + name + " 100000000 0 ]",
                               "[ 30 " + oid(44) + " " + name + " 0 ffffffff ]"},
                              s, read_replica);
    // This count is positive, but a byte size worked out from it in 32 bits would wrap: 40000000
    // hex times 4 is already 2 to the power 32.
    expect_fails<export_rec>({"[ 3c " + oid(44) + " 0 40000000 ]"}, s, read_export);
}

TEST(LoadTriggersRead, OperationLogEntries) {
    strings s;
    // 0x01 0xfe 0xff encoded: 0xfe, 1 1, 1 2.
    const std::string bin = hex(s.add("\xfe\x01\x01\x01\x02"));
    {
        // The length 3 counts the decoded bytes, not the five that the string file holds. After
        // the data come an oid, the event count and the events in hex.
        one_record<oplog_rec> o(F35,
                                "[ 31 " + oid(2) + " 7 60000051 60000052 3 " + bin + " " + oid(13) +
                                    " 3 2000000b 0 1a ]",
                                s, read_oplog_entry);
        ASSERT_EQ(o.result, 0) << o.output;
        const oplog_rec& r = o.rec;
        EXPECT_EQ(r.id, 7u);
        EXPECT_EQ(r.op_time, 0x60000051);
        EXPECT_EQ(r.log_time, 0x60000052);
        ASSERT_EQ(r.len, 3u);
        EXPECT_EQ(std::memcmp(r.data, "\x01\xfe\xff", 3), 0);
        EXPECT_TRUE(same(r.cr, obj_test::oid_of(13)));
        ASSERT_EQ(r.nevents, 3);
        EXPECT_EQ(r.events[0], 0x2000000bu);
        EXPECT_EQ(r.events[1], 0u);
        EXPECT_EQ(r.events[2], 0x1au);
    }
    // With data that decodes to 3 bytes, the lengths 4 and 2 miss by one on either side. The last
    // record announces two events and carries one.
    expect_fails<oplog_rec>(
        {// The data shorter and longer than its length.
         "[ 31 " + oid(2) + " 7 0 0 4 " + bin + " " + oid(13) + " 0 ]",
         "[ 31 " + oid(2) + " 7 0 0 2 " + bin + " " + oid(13) + " 0 ]",
         // More events than the record holds.
         "[ 31 " + oid(2) + " 7 0 0 3 " + bin + " " + oid(13) + " ffffffff ]",
         "[ 31 " + oid(2) + " 7 0 0 3 " + bin + " " + oid(13) + " 2 1 ]"},
        s, read_oplog_entry);
}

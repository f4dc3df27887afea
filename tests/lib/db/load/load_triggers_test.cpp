// The loaders of locks, area locks, trigger types in both layouts with the
// conversion of old restriction metatypes, trigger-type links, replica
// types, replicas, export rows and operation-log entries: reading halves on
// hand-written records, applying halves on a new database through the
// public calls.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_dump.h"
#include "db/db_dump_compare.h"
#include "load/loaders/load_triggers.h"
#include "load_apply_fixture.h"
#include "load_loaders_fixture.h"

namespace {

using load_apply::oid;
using load_loaders::hex;
using load_loaders::one_record;
using load_loaders::same;
using load_test::strings;
using namespace db_load;

// The two dump formats the readers are tried with: trigger types are read in the layout with four
// operation words under 35 and in the one with eight under 39.
constexpr int F35 = 35;
constexpr int F39 = 39;

// The record under test follows the header, which is why this text can name record 2.
// RECORD_FAILED stops before the number, so it matches whichever record of a longer text failed.
const char* const DECODE_FAILED = "Cannot read/decode dump record #2 in \"pass1_dump_file\"";
const char* const CALL_FAILED = "Unexpected error from database library";
const char* const RECORD_FAILED = "Error while processing dump record #";

// Reads each text as a set of its own, so one refusal cannot hide the next. A record must both
// give the result 1 and print the decode message; a failure for some other reason does not pass.
// Rec is named by the callers, and read must be the reader of that record type.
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

// Reads lock records with two names and with none, then area locks, and checks that impossible
// counts and area numbers are refused. Nothing is applied to a database here.
TEST(LoadTriggersRead, LocksAndAreaLocks) {
    strings s;
    const std::string n1 = hex(s.add("build")), n2 = hex(s.add("test"));
    {
        // The fields are the object, the flags, the number of names and then one string id for
        // each name. The reader turns the ids into texts, so the record ends up holding "build"
        // and "test" themselves.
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
    // As a 32-bit signed count 80000000 is the lowest negative number and ffffffff is -1, so a
    // reader that only compared against an upper bound would let both through.
    expect_fails<lock_rec>({"[ 2b " + oid(3) + " 0 80000000 ]", "[ 2b " + oid(3) + " 0 ffffffff ]"},
                           s, read_lock);
    for (const char* area : {"1", "2"}) {
        one_record<area_lock_rec> o(F35, std::string("[ 2d ") + area + " ]", s, read_area_lock);
        EXPECT_EQ(o.result, 0) << o.output;
        // The area is a single digit, so subtracting '0' gives the number the record must hold.
        EXPECT_EQ(o.rec.area, static_cast<std::uint32_t>(area[0] - '0'));
    }
    // 1 and 2 are the only areas taken: these are the values just below and just above them, and
    // one that is -1 when read as signed.
    expect_fails<area_lock_rec>({"[ 2d 0 ]", "[ 2d 3 ]", "[ 2d ffffffff ]"}, s, read_area_lock);
}

TEST(LoadTriggersRead, TriggerTypesInBothLayouts) {
    strings s;
    const std::string pre = hex(s.add("pre")), act = hex(s.add("run it"));
    // The part both layouts share after the operation words. The three counts come first: 1 name,
    // 2 restrictions, 1 action. Then come the lists in that order: the name "pre", the
    // restrictions 1c (28) on object 30 and 21 (33) on a zero oid, and action 2 with its text.
    const std::string tail =
        " 1 2 1 " + pre + " 1c " + oid(30) + " 21 0.0.0.0000000000000000 2 " + act + " ]";
    {
        // After the oid come flag1, kind and obj_kind as 1, 2 and 3, then four operation words.
        // The last word has all its bits set, which shows that words are read as unsigned 32-bit
        // values.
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
        // The reader leaves the metatypes as written, 0x1c as 28 and 0x21 as 33; converting old
        // ones is left to the applying half.
        EXPECT_EQ(r.restrictions[0].mtype, 28);
        EXPECT_TRUE(same(r.restrictions[0].obj, obj_test::oid_of(30)));
        EXPECT_EQ(r.restrictions[1].mtype, 33);
        ASSERT_EQ(r.info.n_actions, 1);
        EXPECT_EQ(r.info.actions[0].kind, 2);
        EXPECT_STREQ(r.info.actions[0].text, "run it");
    }
    {
        // Eight different words, 1 to 8, so a word that is skipped or read twice shows up at its
        // index. The restriction count after them proves that the reader stopped at the right
        // field.
        one_record<trtype_cur_rec> o(F39, "[ 4e " + oid(19) + " 0 1 2 1 2 3 4 5 6 7 8" + tail, s,
                                     read_trtype);
        ASSERT_EQ(o.result, 0) << o.output;
        for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(o.rec.info.ops.w[i], i + 1);
        EXPECT_EQ(o.rec.info.n_restrictions, 2);
    }
    // Four words where eight belong, and counts the record cannot hold.
    expect_fails<trtype_cur_rec>({"[ 4e " + oid(19) + " 0 1 2 1 2 3 4" + tail}, s, read_trtype,
                                 F39);
    // The first three records each spoil one count in turn: names, restrictions, actions. In the
    // last the counts are a believable 1 1 1, but the record ends after the name, so the
    // restriction is not there to read.
    expect_fails<trtype_legacy_rec>({"[ 29 " + oid(19) + " 0 1 2 1 2 3 4 80000000 0 0 ]",
                                     "[ 29 " + oid(19) + " 0 1 2 1 2 3 4 0 ffffffff 0 ]",
                                     "[ 29 " + oid(19) + " 0 1 2 1 2 3 4 0 0 7fffffff ]",
                                     "[ 29 " + oid(19) + " 0 1 2 1 2 3 4 1 1 1 " + pre + " ]"},
                                    s, read_trtype_legacy);
}

// Reads replica types, replicas and export rows. The last two both end in a counted list of
// replica and number pairs, so both are tried with a count that is too large.
TEST(LoadTriggersRead, ReplicationRecords) {
    strings s;
    const std::string name = hex(s.add("site2"));
    {
        // The type's own oid and the oid it refers to come first, then the count 2 and the pairs
        // of entry kind and object: 1 with 42 and 1 with 43. The second entry is checked because
        // it is right only if the first pair was consumed whole.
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
        one_record<replica_rec> o(
            F35, "[ 30 " + oid(44) + " " + name + " ffffffff 1 " + oid(45) + " 7 ]", s,
            read_replica);
        ASSERT_EQ(o.result, 0) << o.output;
        EXPECT_STREQ(o.rec.name, "site2");
        // The time is a signed 32-bit value, so ffffffff is read as -1 and not refused as too
        // large.
        EXPECT_EQ(o.rec.time, -1);
        ASSERT_EQ(o.rec.epoch.n, 1);
        EXPECT_TRUE(same(o.rec.epoch.entries[0].replica, obj_test::oid_of(45)));
        EXPECT_EQ(o.rec.epoch.entries[0].epoch, 7u);
    }
    {
        // An export row without entries is well formed; the applying test below stores one as
        // well.
        one_record<export_rec> o(F35, "[ 3c " + oid(44) + " 60000000 0 ]", s, read_export);
        ASSERT_EQ(o.result, 0) << o.output;
        EXPECT_EQ(o.rec.time, 0x60000000);
        EXPECT_EQ(o.rec.entries.n, 0);
    }
    // 100000000 has nine hex digits and does not fit in 32 bits, so it must be refused and not cut
    // down to 0. The second record has a good time but the entry count ffffffff.
    expect_fails<replica_rec>({"[ 30 " + oid(44) + " " + name + " 100000000 0 ]",
                               "[ 30 " + oid(44) + " " + name + " 0 ffffffff ]"},
                              s, read_replica);
    // 40000000 is positive as a signed number, so a check for negative counts does not catch it;
    // it has to be measured against what the record can hold.
    expect_fails<export_rec>({"[ 3c " + oid(44) + " 0 40000000 ]"}, s, read_export);
}

TEST(LoadTriggersRead, OperationLogEntries) {
    strings s;
    // 0x01 0xfe 0xff encoded: 0xfe, 1 1, 1 2.
    const std::string bin = hex(s.add("\xfe\x01\x01\x01\x02"));
    {
        // The length 3 is that of the decoded data, while the string itself takes five bytes.
        // After the configuration record's oid comes the event count, then the events. They are
        // kept as the numbers in the dump and are turned into dbids only when the entry is
        // applied.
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
        // The data is compared by length and not as a C string, since it is binary and its length
        // comes from the record.
        EXPECT_EQ(std::memcmp(r.data, "\x01\xfe\xff", 3), 0);
        EXPECT_TRUE(same(r.cr, obj_test::oid_of(13)));
        ASSERT_EQ(r.nevents, 3);
        EXPECT_EQ(r.events[0], 0x2000000bu);
        EXPECT_EQ(r.events[1], 0u);
        EXPECT_EQ(r.events[2], 0x1au);
    }
    // The same five bytes decode to three, so the lengths 4 and 2 contradict them from either
    // side. The last two records claim more events than follow: ffffffff with none, and 2 with
    // only one.
    expect_fails<oplog_rec>(
        {// The data shorter and longer than its length.
         "[ 31 " + oid(2) + " 7 0 0 4 " + bin + " " + oid(13) + " 0 ]",
         "[ 31 " + oid(2) + " 7 0 0 2 " + bin + " " + oid(13) + " 0 ]",
         // More events than the record holds.
         "[ 31 " + oid(2) + " 7 0 0 3 " + bin + " " + oid(13) + " ffffffff ]",
         "[ 31 " + oid(2) + " 7 0 0 3 " + bin + " " + oid(13) + " 2 1 ]"},
        s, read_oplog_entry);
}

namespace {

// Gives each test a new database of the schema it is run with. The tests put objects into it
// directly and then load records that refer to them by oid.
class LoadTriggersApply : public ::testing::TestWithParam<int> {
protected:
    // env has to stay declared before t: members are initialized in the order of declaration, and
    // the target is built from the environment.
    db_test::environment env;
    load_apply::target t{env, GetParam()};
    int schema() const { return GetParam(); }

    // Loads the records into the test's database and returns the result, 0 for success. Since the
    // database stays, a second call sees what the first one stored. The prepare callback gets the
    // load state, so a test can fill in what earlier records of a real dump would have left there;
    // by default it does nothing.
    int load(
        const std::string& records, const strings& s, std::string* out = nullptr,
        const std::function<void(db_load_state*)>& prepare = [](db_load_state*) {}) {
        return load_apply::load_text(t, schema(), records, s, out, prepare);
    }
};

// The starts and ends of pseudo-transactions: (1 start or 0 end, area).
std::vector<std::pair<int, int>> trans_seen;
// A plain function has no place of its own for results, so it appends to the vector above. That
// vector outlives a test, and a test must clear it before it installs the function.
void note_trans(const db_load_state*, int start, int area) {
    trans_seen.emplace_back(start, area);
}

}  // namespace

// Applies object locks and area locks, watches which transactions the load uses for them, reads
// them back, and then loads two locks that are already set.
TEST_P(LoadTriggersApply, LocksAndAreaLocks) {
    db_handle* h = t.q.h;
    const tbs_dbid_t elem = t.make(QIB_MTYPE_FILE_ELEM, "f", 3);
    const tbs_dbid_t dir = t.make(QIB_MTYPE_DIR_ELEM, "d", 4);
    strings s;
    const std::string n1 = hex(s.add("build"));
    trans_seen.clear();
    db__load_trans_seam = note_trans;
    // The order matters to the trace: both object locks come first, then area 2, then area 1. The
    // load thus has to leave area 1 for the third record and be back in it for the fourth.
    const int result = load(
        "[ 2b " + oid(3) + " 5 1 " + n1 + " ]\n[ 2b " + oid(4) + " 0 0 ]\n[ 2d 2 ]\n[ 2d 1 ]\n", s);
    // Taken out before the first assertion that could leave the test, so that later loads are not
    // traced.
    db__load_trans_seam = nullptr;
    ASSERT_EQ(result, 0);
    // Area 2 is locked in a pseudo-transaction of its own and the load
    // goes on in area 1; area 1 needs no move.
    const std::vector<std::pair<int, int>> want = {{1, 1}, {0, 1}, {1, 2}, {0, 2}, {1, 1}, {0, 1}};
    // Read in pairs: area 1 is started and ended before the move, area 2 is started and ended for
    // its lock, and area 1 is started again and ended at the end of the load.
    EXPECT_EQ(trans_seen, want);
    int flag = 0;
    ASSERT_EQ(db_area_get_lock(h, 1, &flag), DB_OK);
    EXPECT_NE(flag, 0);
    // The area query leaves a transaction open, so it is ended before the other area is asked.
    ASSERT_EQ(db_end_trans(h), DB_OK);
    ASSERT_EQ(db_area_get_lock(h, 2, &flag), DB_OK);
    EXPECT_NE(flag, 0);
    ASSERT_EQ(db_end_trans(h), DB_OK);
    qib_lock_info_t info{};
    std::uint32_t flags = 0;
    ASSERT_EQ(db_obj_get_lock_info(h, elem, &info, &flags), DB_OK);
    EXPECT_EQ(flags, 5u);
    ASSERT_EQ(info.n, 1);
    EXPECT_STREQ(info.names[0], "build");
    EXPECT_EQ(db_free_lock_info(h, &info), DB_OK);
    // Cleared after the free, so the second query does not start from the pointers and the count
    // of the first. The directory's lock has no names, which is a lock all the same.
    info = {};
    ASSERT_EQ(db_obj_get_lock_info(h, dir, &info, &flags), DB_OK);
    EXPECT_EQ(info.n, 0);
    EXPECT_EQ(db_free_lock_info(h, &info), DB_OK);
    ASSERT_EQ(db_end_trans(h), DB_OK);

    // A flag already set, and a second lock on an object.
    for (const std::string& rec : {std::string("[ 2d 2 ]\n"), "[ 2b " + oid(4) + " 0 0 ]\n"}) {
        SCOPED_TRACE(rec);
        std::string out;
        // Both records are well formed and read without trouble; what fails is the database call.
        // That is why the messages are those of a failed call and a failed record and not the
        // decode message. The lock of object 4 has neither names nor flags and still blocks a
        // second one.
        EXPECT_EQ(load(rec, s, &out), 1);
        EXPECT_NE(out.find(CALL_FAILED), std::string::npos) << out;
        EXPECT_NE(out.find(RECORD_FAILED), std::string::npos) << out;
    }
}

// Stores a replica type, a replica's name and epoch row, two export rows and a log entry, and
// reads each kind back through the public calls.
TEST_P(LoadTriggersApply, ReplicasTypesExportRowsAndTheLog) {
    db_handle* h = t.q.h;
    const tbs_dbid_t rep = t.make(QIB_MTYPE_REPLICA, "original", 2);
    const tbs_dbid_t other = t.make(QIB_MTYPE_REPLICA, "site2", 44);
    const tbs_dbid_t third = t.make(QIB_MTYPE_REPLICA, "site3", 45);
    const tbs_dbid_t rt = t.make(QIB_MTYPE_REPLICA_TYPE, "rtype", 40);
    const tbs_dbid_t ref = t.make(QIB_MTYPE_POOL, "ref", 41);
    const tbs_dbid_t elem = t.make(QIB_MTYPE_FILE_ELEM, "f", 3);
    tbs_dbid_t ev = 0;
    // The text loaded below has no event records, so the event that the log entry is to name is
    // made here, and its dbid is kept for the load's map.
    t.update([&] {
        qib_event_info_t info{};
        info.kind = 1;
        info.time = {0x60000000, 0};
        EXPECT_EQ(db_event_create(h, elem, 0, &info, &ev), DB_OK);
    });
    strings s;
    // Differs from the object's name "site2", so the check below cannot be met by the name the
    // object was created with.
    const std::string name = hex(s.add("site two"));
    const std::string bin = hex(s.add("\xfe\x01\x01\x01\x02"));
    // Replica 44 gets the epoch row 2:5, 44:6, 45:7 and two export rows, one with 2:8 and 45:9 at
    // 60000020 and an empty one at 60000030. The log entry has a zero oid for its configuration
    // record and the events 0 and 1a.
    const std::string records =
        "[ 2f " + oid(40) + " " + oid(41) + " 2 1 " + oid(44) + " 1 " + oid(45) + " ]\n" + "[ 30 " +
        oid(44) + " " + name + " 60000010 3 " + oid(2) + " 5 " + oid(44) + " 6 " + oid(45) +
        " 7 ]\n" + "[ 3c " + oid(44) + " 60000020 2 " + oid(2) + " 8 " + oid(45) + " 9 ]\n" +
        "[ 3c " + oid(44) + " 60000030 0 ]\n" + "[ 31 " + oid(2) + " 7 60000051 " + "60000052 3 " +
        bin + " 0.0.0.0000000000000000 2 0 1a ]\n";
    std::string out;
    // Stands in for the event records of a full dump: it says that event 1a of the dump is ev in
    // this database. Without it the log entry would name an unknown event and the load would fail,
    // as 1b does below.
    ASSERT_EQ(load(records, s, &out, [&](db_load_state* l) { l->event_num_map[0x1a] = ev; }), 0)
        << out;

    qib_rptype_info_t ri{};
    ASSERT_EQ(db_rptype_get_info(h, rt, &ri), DB_OK);
    // The record names objects by oid and the database answers with dbids, so the comparison is
    // with what the objects got when they were made.
    EXPECT_EQ(ri.dbid, ref);
    ASSERT_EQ(ri.n, 2);
    EXPECT_EQ(ri.entries[0].kind, 1);
    EXPECT_EQ(ri.entries[0].dbid, other);
    EXPECT_EQ(ri.entries[1].dbid, third);
    EXPECT_EQ(db_rptype_free_info(h, &ri), DB_OK);
    qib_replica_info_t info{};
    ASSERT_EQ(db_replica_get_info(h, other, &info), DB_OK);
    EXPECT_STREQ(info.name, "site two");
    EXPECT_EQ(info.time, 0x60000010);
    EXPECT_EQ(db_replica_free_info(h, &info), DB_OK);
    int n = 0;
    qib_epoch_row_entry_t* row = nullptr;
    ASSERT_EQ(db_replica_get_epoch_row(h, other, &n, &row), DB_OK);
    ASSERT_EQ(n, 3);
    // The first and the last entry are checked, which fixes the order of the row as well as its
    // content: 2 with 5 comes first and 45 with 7 last.
    EXPECT_EQ(row[0].replica, rep);
    EXPECT_EQ(row[0].oplog_id, 5u);
    EXPECT_EQ(row[2].replica, third);
    EXPECT_EQ(row[2].oplog_id, 7u);
    EXPECT_EQ(db_replica_free_epoch_row(h, row, n), DB_OK);
    // The replica has two export rows, and the time picks the one with two entries.
    ASSERT_EQ(db_replica_get_exprt_row(h, other, 0x60000020, &n, &row), DB_OK);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(row[1].replica, third);
    EXPECT_EQ(row[1].oplog_id, 9u);
    EXPECT_EQ(db_replica_free_export_row(h, row, n), DB_OK);

    db_oplog_entry_t e[2]{};
    int count = 0;
    // Room is given for two entries, so a count of 1 shows that the load appended the entry just
    // once.
    ASSERT_EQ(db_oplog_next_entries(h, 0, 0, 2, e, &count), DB_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(e[0].replica, rep);
    EXPECT_EQ(e[0].oplog_id, 7u);
    EXPECT_EQ(e[0].event_time, 0x60000051);
    EXPECT_EQ(e[0].entry_time, 0x60000052);
    // A zero oid in the record means no configuration record and is stored as dbid 0.
    EXPECT_EQ(e[0].cr, 0u);
    ASSERT_EQ(e[0].nevents, 2);
    // Event number 0 stays 0 and needs no entry in the map, while 1a has become the dbid put there
    // for it.
    EXPECT_EQ(e[0].events[0], 0u);
    EXPECT_EQ(e[0].events[1], ev);
    ASSERT_EQ(e[0].payload_len, 3u);
    EXPECT_EQ(std::memcmp(e[0].payload, "\x01\xfe\xff", 3), 0);
    EXPECT_EQ(db_oplog_free_entries(h, e, count), DB_OK);
    // The reads above share one transaction, which has to end before the loads below start their
    // own.
    ASSERT_EQ(db_end_trans(h), DB_OK);

    // An event number the dump did not give an event; a configuration
    // record that was not loaded.
    for (const char* tail : {" 0.0.0.0000000000000000 1 1b ]\n", " 1.0.0.0000000000000000 0 ]\n"}) {
        SCOPED_TRACE(tail);
        EXPECT_EQ(load("[ 31 " + oid(2) + " 8 0 0 0 0" + tail, s, &out), 1);
        EXPECT_NE(out.find(RECORD_FAILED), std::string::npos) << out;
    }
}

// Loads a trigger type in the current layout and links it to an element and a directory, then
// checks the type and both links. The text must give the type's record before the links, since in
// a dump the type is filled in first.
TEST_P(LoadTriggersApply, TriggerTypesAndTheirLinks) {
    db_handle* h = t.q.h;
    const tbs_dbid_t elem = t.make(QIB_MTYPE_FILE_ELEM, "f", 3);
    const tbs_dbid_t dir = t.make(QIB_MTYPE_DIR_ELEM, "d", 4);
    const tbs_dbid_t tt = t.make(QIB_MTYPE_TRIGGER_TYPE, "trig", 19);
    strings s;
    const std::string pre = hex(s.add("pre")), act = hex(s.add("run it"));
    // The current layout with its eight words, linked to the element's own
    // list and the directory's.
    ASSERT_EQ(load("[ 4e " + oid(19) + " 1 2 2 1 2 3 4 5 6 7 8 1 1 1 " + pre + " 5 " + oid(3) +
                       " 2 " + act + " ]\n[ 2a " + oid(3) + " " + oid(19) + " 1 ]\n[ 2a " + oid(4) +
                       " " + oid(19) + " 0 ]\n",
                   s),
              0);
    qib_trtype_info_t info{};
    ASSERT_EQ(db_trtype_get_info(h, tt, &info), DB_OK);
    EXPECT_EQ(info.flag1, 1);
    EXPECT_EQ(info.kind, 2);
    EXPECT_EQ(info.obj_kind, 2);
    // Schema 54 keeps the first four words.
    const int words = schema() == DB_SCHEMA_80 ? 8 : 4;
    for (int i = 0; i < words; ++i) EXPECT_EQ(info.ops.w[i], static_cast<std::uint32_t>(i + 1));
    ASSERT_EQ(info.n_names, 1);
    EXPECT_STREQ(info.names[0], "pre");
    ASSERT_EQ(info.n_restrictions, 1);
    EXPECT_EQ(info.restrictions[0].mtype, 5);
    EXPECT_EQ(info.restrictions[0].dbid, elem);
    ASSERT_EQ(info.n_actions, 1);
    EXPECT_STREQ(info.actions[0].text, "run it");
    EXPECT_EQ(db_trtype_free_info(h, &info), DB_OK);
    // List 0 must answer with the directory and list 1 with the element. Up to four objects are
    // asked for, so getting exactly one shows that a link did not land in both lists.
    for (std::int32_t list : {0, 1}) {
        std::uint32_t token = 0;
        tbs_dbid_t objs[4] = {};
        int n = 0;
        ASSERT_EQ(db_trtype_next_objs(h, tt, list, &token, 4, objs, &n), DB_OK);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(objs[0], list == 0 ? dir : elem);
    }
    ASSERT_EQ(db_end_trans(h), DB_OK);
}

// Runs each test of the fixture once with schema 80 and once with schema 54.
INSTANTIATE_TEST_SUITE_P(Schemas, LoadTriggersApply, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54));

namespace {

// A trigger type's restrictions as stored: (metatype, object).
std::vector<std::pair<qib_mtype_t, tbs_dbid_t>> restrictions_of(db_handle* h, tbs_dbid_t tt) {
    qib_trtype_info_t info{};
    EXPECT_EQ(db_trtype_get_info(h, tt, &info), DB_OK);
    std::vector<std::pair<qib_mtype_t, tbs_dbid_t>> got;
    for (int i = 0; i < info.n_restrictions; ++i)
        got.emplace_back(info.restrictions[i].mtype, info.restrictions[i].dbid);
    // The pairs were copied out, so they remain valid after the info is freed and the transaction
    // has ended.
    EXPECT_EQ(db_trtype_free_info(h, &info), DB_OK);
    EXPECT_EQ(db_end_trans(h), DB_OK);
    return got;
}

// One way of loading the same legacy record, with the result it must give. The name in what
// becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct convert_case {
    const char* what;
    int schema;
    int obj_kind;
    bool convert;   // the load converts (format 35 into schema 80)
    bool wk_known;  // the well-known table holds the object's type under 61
    int fails;
    // Left empty in a case that fails: the test returns before it looks at the three elements.
    std::vector<qib_mtype_t> stored;  // of the restrictions 28, 33, 5
};

// Needs no members: each case builds its own environment, because the schema comes from the case.
class LoadTriggersConvert : public ::testing::TestWithParam<convert_case> {};

}  // namespace

// A format-35 dump of a project qib keeps every change-management object
// under metatype 28 and baselines under 33; a restriction of an object
// kind 3 trigger type is converted by its object's type.
TEST_P(LoadTriggersConvert, LegacyRestrictions) {
    const convert_case& c = GetParam();
    db_test::environment env;
    load_apply::target t(env, c.schema);
    db_handle* h = t.q.h;
    // The type object is stored as well-known object 61, and comp below is created with it as its
    // type. This is what the conversion has to recognize.
    const tbs_dbid_t actype = t.make(QIB_MTYPE_ACTIVITY_TYPE, "component", 61);
    t.update([&] { EXPECT_EQ(db_set_wk_obj(h, 61, actype), DB_OK); });
    const tbs_dbid_t comp = t.make(QIB_MTYPE_CG_ACTIVITY, "comp", 62, actype);
    // base and elem are both file elements, so it is the metatype written in the record that tells
    // them apart: 33 for the first, 5 for the second.
    const tbs_dbid_t base = t.make(QIB_MTYPE_FILE_ELEM, "base", 63);
    const tbs_dbid_t elem = t.make(QIB_MTYPE_FILE_ELEM, "elem", 64);
    const tbs_dbid_t tt = t.make(QIB_MTYPE_TRIGGER_TYPE, "trig", 65);
    // After the object kind come four zero words and the counts: 0 names, 3 restrictions, 0
    // actions. The restrictions are 1c on comp, 21 on base and 5 on elem. The object kind is
    // written in decimal, which for 2 and 3 is the same as hex.
    const std::string rec = "[ 29 " + oid(65) + " 0 1 " + std::to_string(c.obj_kind) +
                            " 0 0 0 0 0 3 0 1c " + oid(62) + " 21 " + oid(63) + " 5 " + oid(64) +
                            " ]\n";
    load_test::dump_set set(load_apply::pass1(rec), "[ 2 ]\n");
    load_test::reader r(set, h);
    ASSERT_EQ(r.open(c.schema), 0) << r.output();
    // Set after the open, so the case decides whether metatypes are converted, whatever the open
    // left in this field.
    r.l->convert_metatypes = c.convert ? 1 : 0;
    if (c.wk_known) {
        // As the well-known pre-pass and the object loader leave it.
        const tbs_oid_t type_oid = obj_test::oid_of(61);
        // The entry says which oid is well-known object 61. The lookup then resolves it to the
        // dbid, and the check makes sure that it is the type comp was created with before the load
        // relies on it.
        wkobj_alloc_entry(r.l, &type_oid, 61);
        tbs_dbid_t dbid = 0;
        int index = 0;
        ASSERT_EQ(r.run([&] { lookup_wkobj(r.l, &type_oid, &dbid, &index); }), 0) << r.output();
        ASSERT_EQ(dbid, actype);
    }
    EXPECT_EQ(load_apply::load_current(r), c.fails) << r.output();
    if (c.fails != 0) {
        // The failure is reported for the trigger type's record, the second after the header, and
        // nothing more is compared.
        EXPECT_TRUE(r.printed("Error while processing dump record #2 in \"pass1_dump_file\""))
            << r.output();
        return;
    }
    // Pairs each expected metatype with its object in the order of the record. Only the metatype
    // may change through the conversion; the object must be the same.
    const std::vector<std::pair<qib_mtype_t, tbs_dbid_t>> want = {
        {c.stored[0], comp}, {c.stored[1], base}, {c.stored[2], elem}};
    EXPECT_EQ(restrictions_of(h, tt), want);
}

// With conversion, 28 becomes 35, 33 becomes 41 and 5 stays. Object kind 2 keeps all three
// although conversion is on. Without the well-known type the record fails, because the type of
// comp cannot be judged. Into schema 54 conversion is off and the old metatypes are stored.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadTriggersConvert,
    ::testing::Values(convert_case{"into80", DB_SCHEMA_80, 3, true, true, 0, {35, 41, 5}},
                      convert_case{"objkind2", DB_SCHEMA_80, 2, true, true, 0, {28, 33, 5}},
                      convert_case{"notprojectqib", DB_SCHEMA_80, 3, true, false, 1, {}},
                      convert_case{"into54", DB_SCHEMA_54, 3, false, false, 0, {28, 33, 5}}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- Round trips through the dump and the load engine -------------------------------------

namespace {

// The oids of the build and replication objects the round trip adds.
std::uint32_t constexpr RT = 0x500;
// The view that the link counts are kept under. Its number lies far from the run that starts at
// RT, so it does not meet the oids handed out there.
const tbs_uuid_t LINK_VIEW = obj_test::oid_of(0x7e10);

// Adds labels, configuration records, derived objects in a pool container
// and in a view, pool info, a trigger type linked to two objects, locks,
// a second replica with its rows, a replica type and an operation-log
// entry to the fixture's database; link counts on area 2 and both area
// locks last.
void add_build_and_replication(db_handle* h, const load_loaders::fixture& f) {
    // Stored identities are oids, while the calls below take dbids; this turns one into the other
    // and marks the test as failed if the oid is unknown.
    auto dbid = [&](const tbs_oid_t& oid) {
        tbs_dbid_t d = 0;
        EXPECT_EQ(db_obj_oid_to_dbid(h, &oid, &d), DB_OK);
        return d;
    };
    // Moves on by one for each event, so that no two events made here have the same time.
    std::int32_t clock = 0x61000000;
    // Oids are handed out in the order of the make calls: RT and RT+1 for the labels, RT+2 and
    // RT+3 for the derived objects, then the trigger type, the second replica and the replica
    // type. expect_build_reads_back counts on RT+2 and RT+3, so a new object must be made after
    // those two.
    std::uint32_t next = RT;
    tbs_dbid_t rep = 0;
    ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    ASSERT_EQ(db_get_wk_obj(h, 21, &rep), DB_OK);
    auto event = [&](tbs_dbid_t obj, qib_evkind_t kind = 1) {
        qib_event_info_t ev{};
        ev.kind = kind;
        ev.time = {clock++, 0};
        ev.op = 3;
        tbs_dbid_t e = 0;
        EXPECT_EQ(db_event_create(h, obj, 0, &ev, &e), DB_OK);
        return e;
    };
    // Creates an object with the next oid in the database's own replica and gives it an event of
    // kind 1, as the default of the lambda above.
    auto make = [&](qib_mtype_t mtype, const char* name, tbs_dbid_t type = 0) {
        const tbs_oid_t oid = obj_test::oid_of(next++);
        tbs_dbid_t d = 0;
        EXPECT_EQ(db_obj_create(h, &oid, mtype, name, type, rep, nullptr, &d), DB_OK) << mtype;
        event(d);
        return d;
    };
    const tbs_dbid_t elem = dbid(f.elem_oid), dir = dbid(f.dir_oid), ver = dbid(f.ver1_oid);
    const tbs_dbid_t pool = dbid(f.pool_oid);
    for (const char* name : {"REL_A", "REL_B"}) {
        const tbs_dbid_t lt = make(14, name);
        EXPECT_EQ(db_label_apply(h, lt, ver), DB_OK);
    }
    qib_pool_info_t pi{QIB_POOLKIND_DO, 1024, 512, 48, const_cast<char*>("alert me")};
    EXPECT_EQ(db_pool_set_info(h, pool, &pi), DB_OK);

    // Configuration record A with data for the pool's derived object, B of
    // a view, referring to A, for the view's.
    const tbs_dbid_t do_pool = make(QIB_MTYPE_DERIVED_OBJ, "x.o");
    const tbs_dbid_t do_view = make(QIB_MTYPE_DERIVED_OBJ, "y.o");
    // Works backwards from the counter, so these lines must directly follow the two make calls;
    // another object in between would shift both oids.
    const tbs_oid_t oid_pool = obj_test::oid_of(next - 2), oid_view = obj_test::oid_of(next - 1);
    // The literal is split because a hex escape takes in all hex digits that follow, and the d and
    // a of "data" would be read as part of \xff. There are seven bytes, one of them zero, so the
    // length is given as 7 and not measured.
    char bytes[] = "\xfe\x00\xff"
                   "data";
    tbs_cr_compressed_t data{1, 7, bytes};
    tbs_cr_dep_hash_t deps[] = {{0x33, 0x44}, {0x55, 0x66}};
    tbs_dbid_t cra = 0, crb = 0, view = 0;
    // Record A belongs to no view and carries the data and two dependency hashes. It has to be
    // created first, because B takes its dbid as a reference.
    EXPECT_EQ(db_cr_create(h, 0, &data, &oid_pool, 1, nullptr, 0, 0x11, 0x22, deps, 2, &cra),
              DB_OK);
    EXPECT_EQ(db_view_find(h, &load_loaders::VIEW_UUID, &view), DB_OK);
    EXPECT_EQ(db_cr_create(h, view, nullptr, &oid_view, 1, &cra, 1, 0, 0, nullptr, 0, &crb), DB_OK);
    tbs_dbid_t container = 0;
    EXPECT_EQ(db_container_create(h, "d/5/aa/x.o", &container), DB_OK);
    const tbs_dbid_t dirs[] = {dir};
    const char* const npool[] = {"x.o"};
    const char* const nview[] = {"y.o"};
    // The pool's object gets the container, the pool and record A; the view's gets the view in
    // place of the container, no pool and record B.
    EXPECT_EQ(db_do_set_info(h, do_pool, dirs, npool, 1, 1, container, pool, cra), DB_OK);
    EXPECT_EQ(db_do_set_info(h, do_view, dirs, nview, 1, 0, view, 0, crb), DB_OK);

    // A trigger type on the element's own list and the directory's.
    const tbs_dbid_t tt = make(QIB_MTYPE_TRIGGER_TYPE, "trig");
    char* texts[] = {const_cast<char*>("pre"), const_cast<char*>("")};
    qib_trtype_restriction_t restr[] = {{5, elem}, {2, dir}};
    qib_trtype_action_t acts[] = {{2, const_cast<char*>("run it")}};
    qib_trtype_info_t ti{};
    ti.flag1 = 1;
    ti.kind = 1;
    ti.obj_kind = 2;
    // The words run from 0x100 to 0x107, all different, so a lost or swapped word would show when
    // the dumps are compared.
    for (std::uint32_t i = 0; i < 8; ++i) ti.ops.w[i] = 0x100u + i;
    ti.n_actions = 1;
    ti.actions = acts;
    ti.n_names = 2;
    ti.names = texts;
    ti.n_restrictions = 2;
    ti.restrictions = restr;
    EXPECT_EQ(db_trtype_set_info(h, tt, &ti), DB_OK);
    // The last argument picks the list, 1 for the element's own and 0 for the directory's, so the
    // dump has a link record of either sort.
    EXPECT_EQ(db_obj_add_trtype(h, elem, tt, 1), DB_OK);
    EXPECT_EQ(db_obj_add_trtype(h, dir, tt, 0), DB_OK);

    char* lock_names[] = {const_cast<char*>("build"), const_cast<char*>("nightly")};
    const qib_lock_info_t li{2, lock_names, 0};
    EXPECT_EQ(db_obj_set_lock(h, elem, &li, 5), DB_OK);
    // A lock without names or flags, next to the one with two names and flags 5, brings the empty
    // form of the record into the dump too.
    const qib_lock_info_t none{0, nullptr, 0};
    EXPECT_EQ(db_obj_set_lock(h, dir, &none, 0), DB_OK);

    // A second replica with its epoch and export rows, a replica type
    // filtering on it, and a log entry naming A, a kept event and a
    // deleted one.
    const tbs_dbid_t other = make(QIB_MTYPE_REPLICA, "site2");
    const qib_replica_info_t ri{const_cast<char*>("site two"), 0x61000100};
    EXPECT_EQ(db_replica_set_info(h, other, &ri), DB_OK);
    // Two epoch entries, and below them two export rows at different times. The second row is
    // taken from row + 1 with a length of 1, so it holds just the entry of the new replica.
    for (const qib_epoch_row_entry_t& e : {qib_epoch_row_entry_t{rep, 5}, {other, 6}})
        EXPECT_EQ(db_replica_set_epoch_row_entry(h, other, &e), DB_OK);
    const qib_epoch_row_entry_t row[] = {{rep, 8}, {other, 9}};
    EXPECT_EQ(db_replica_set_exprt_row(h, other, 0x61000200, 2, row), DB_OK);
    EXPECT_EQ(db_replica_set_exprt_row(h, other, 0x61000300, 1, row + 1), DB_OK);
    const tbs_dbid_t rt = make(QIB_MTYPE_REPLICA_TYPE, "rtype");
    qib_filter_entry_t filter[] = {{1, other}, {1, rep}};
    const qib_rptype_info_t rti{pool, 2, filter};
    EXPECT_EQ(db_rptype_set_info(h, rt, &rti), DB_OK);
    // Events of another kind than creation: the dump writes them as they
    // are.
    const tbs_dbid_t kept = event(elem, 2), gone = event(dir, 2);
    tbs_dbid_t evs[] = {kept, gone};
    char payload[] = "\x01\xfe\xff";
    db_oplog_entry_t oe{};
    oe.replica = rep;
    oe.oplog_id = 7;
    oe.event_time = 0x61000400;
    oe.cr = cra;
    oe.nevents = 2;
    oe.events = evs;
    oe.payload_len = 3;
    oe.payload = payload;
    oe.entry_time = 0x61000401;
    qib_oplog_order_t order = 0;
    EXPECT_EQ(db_dl_utl_oplog_append_entry(h, &oe, &order), DB_OK);
    // The event must still exist when the log entry is appended and is deleted only afterwards.
    // The entry is left naming an event that the dump cannot give, which the loaded database must
    // show as 0.
    EXPECT_EQ(db_event_delete(h, gone), DB_OK);
    EXPECT_EQ(db_area_lock(h), DB_OK);
    ASSERT_EQ(db_end_trans(h), DB_OK);

    // Link counts: the pool's derived object twice in one view, the view's
    // with none left.
    ASSERT_EQ(db_start_trans(h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS), DB_OK);
    EXPECT_EQ(db_do_lc_update(h, &oid_pool, &LINK_VIEW, 1), DB_OK);
    EXPECT_EQ(db_do_lc_update(h, &oid_pool, &LINK_VIEW, 1), DB_OK);
    // Creates the count without adding a link, so a total of 0 has to survive the load and not be
    // lost as nothing to write.
    EXPECT_EQ(db_do_lc_create(h, &oid_view), DB_OK);
    EXPECT_EQ(db_area_lock(h), DB_OK);
    ASSERT_EQ(db_end_trans(h), DB_OK);
}

// A set loaded through the load calls into a fresh database of the schema,
// then opened as usual: the database's directory, or "" after a failure.
struct loaded {
    load_loaders::target t;
    std::string out;
    int result = -1;
    loaded(db_test::environment& env, int schema, const std::string& dir) : t(env, schema) {
        // Catches what the load prints, so that a failed assertion on the result can show it.
        db_test::output_capture cap;
        std::uint32_t token = 0;
        int dumped = 0;
        result = db_load_open(t.q.h, dir.c_str(), schema, &dumped, &token);
        // Goes on until the load reports that it is done or a call fails. The limit of 1000 steps
        // keeps a load that makes no progress from hanging the test.
        for (int done = 0, steps = 0; result == DB_OK && done == 0 && steps < 1000; ++steps) {
            char text[1024];
            result = db_load_more(t.q.h, token, sizeof text, text, &done);
        }
        // Reached after a failed step as well, so the load is closed in either case before the
        // database is opened again.
        db_load_close(t.q.h, &token);
        out = cap.finish();
        // The checks are to run on the database as an ordinary open finds it, not on the handle
        // that did the load.
        t.q.close();
        EXPECT_EQ(t.q.open(), DB_OK);
    }
};

// The generation number of a pass 1's sequence record, and the text with
// it replaced.
std::uint32_t generation(const std::string& pass1, std::size_t* start = nullptr,
                         std::size_t* end = nullptr) {
    // The line break in the pattern ties it to the start of a record, so the same characters
    // inside a record do not match.
    const std::size_t at = pass1.find("\n[ f ");
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return 0;
    // The pattern is five characters long, so s is the first digit of the number and e the blank
    // after it. From "[ f 1a " the result is 0x1a, or 26; start and end let the caller replace
    // just these digits.
    const std::size_t s = at + 5, e = pass1.find(' ', s);
    if (start != nullptr) *start = s;
    if (end != nullptr) *end = e;
    return static_cast<std::uint32_t>(std::stoul(pass1.substr(s, e - s), nullptr, 16));
}

// Replaces only the digits between the two positions, so the rest of the text stays as it is even
// when the new number has more or fewer digits.
std::string with_generation(const std::string& pass1, std::uint32_t gen) {
    std::size_t start = 0, end = 0;
    generation(pass1, &start, &end);
    return pass1.substr(0, start) + hex(gen) + pass1.substr(end);
}

// What the loaded database answers through the public calls about the
// records the round trip added.
void expect_build_reads_back(db_handle* h, const load_loaders::fixture& f) {
    // The loaded database gave its objects new dbids, so they are looked up again by the oids,
    // which a load keeps.
    auto dbid = [&](const tbs_oid_t& oid) {
        tbs_dbid_t d = 0;
        EXPECT_EQ(db_obj_oid_to_dbid(h, &oid, &d), DB_OK);
        return d;
    };
    const tbs_dbid_t elem = dbid(f.elem_oid);
    qib_lock_info_t li{};
    std::uint32_t flags = 0;
    ASSERT_EQ(db_obj_get_lock_info(h, elem, &li, &flags), DB_OK);
    EXPECT_EQ(flags, 5u);
    ASSERT_EQ(li.n, 2);
    EXPECT_STREQ(li.names[1], "nightly");
    EXPECT_EQ(db_free_lock_info(h, &li), DB_OK);
    // The log entry: its configuration record found again by the pool's
    // derived object, the kept event renumbered, the deleted one 0.
    db_oplog_entry_t e[2]{};
    int count = 0;
    ASSERT_EQ(db_oplog_next_entries(h, 0, 0, 2, e, &count), DB_OK);
    ASSERT_EQ(count, 1);
    // The derived objects were the third and fourth made after RT, hence RT+2 and RT+3.
    const tbs_oid_t do_pool = obj_test::oid_of(RT + 2), do_view = obj_test::oid_of(RT + 3);
    tbs_dbid_t cr = 0;
    ASSERT_EQ(db_cr_lookup_by_do(h, &do_pool, &cr), DB_OK);
    // Dbids cannot be compared with those of the source, so the record is found by the object it
    // was made for. The kept event is checked the same way, by asking which object it belongs to.
    EXPECT_EQ(e[0].cr, cr);
    ASSERT_EQ(e[0].nevents, 2);
    tbs_dbid_t obj = 0, second = 0;
    EXPECT_EQ(db_event_get_obj(h, e[0].events[0], &obj, &second), DB_OK);
    EXPECT_EQ(obj, elem);
    EXPECT_EQ(e[0].events[1], 0u);
    EXPECT_EQ(db_oplog_free_entries(h, e, count), DB_OK);
    ASSERT_EQ(db_end_trans(h), DB_OK);
    for (int area : {DB_AREA_OBJECTS, DB_AREA_DO_LINKS}) {
        int flag = 0;
        ASSERT_EQ(db_area_get_lock(h, area, &flag), DB_OK);
        EXPECT_NE(flag, 0) << area;
        ASSERT_EQ(db_end_trans(h), DB_OK);
    }
    // Starts at -1, so a call that succeeds without setting the value does not pass for a count of
    // 0.
    std::int32_t total = -1, in_view = -1;
    int number = 0;
    ASSERT_EQ(db_do_lc_get(h, &do_pool, &total), DB_OK);
    // Both links were added under one view, so the total and the count within that view are each
    // 2.
    EXPECT_EQ(total, 2);
    ASSERT_EQ(db_do_get_view_link_counts(h, &LINK_VIEW, &do_pool, 1, &in_view, &number), DB_OK);
    EXPECT_EQ(in_view, 2);
    ASSERT_EQ(db_do_lc_get(h, &do_view, &total), DB_OK);
    EXPECT_EQ(total, 0);
    ASSERT_EQ(db_end_trans(h), DB_OK);
}

// Holds only the schema; the test itself builds its databases and directories.
class LoadBuildRoundTrip : public ::testing::TestWithParam<int> {};

}  // namespace

// D1 of the fixture, loaded and dumped as D2, loaded and dumped as D3: D1
// equals D2 but for the dbids a load gives anew; D3 equals D2 byte for
// byte but for the generation number, one higher.
TEST_P(LoadBuildRoundTrip, DumpLoadDumpLoadDump) {
    const int schema = GetParam();
    db_test::environment env;
    db_test::qib src(env, schema);
    const load_loaders::fixture f = load_loaders::build(src.h);
    add_build_and_replication(src.h, f);
    // An ASSERT in the helper returns from the helper alone. Without this check the test would go
    // on and dump a half-filled database.
    if (HasFatalFailure()) return;
    db_test::scratch_dir d1("d1"), d2("d2"), d3("d3");
    load_loaders::dump(src.h, d1.path);
    const std::string p1 = db_test::slurp(d1.file("pass1_dump_file"));
    const std::string p2 = db_test::slurp(d1.file("pass2_dump_file"));
    // The records of this round trip are in the set.
    for (const char* kind : {"\n[ f ", "\n[ 13 ", "\n[ 28 ", "\n[ 2b ", "\n[ 2d 1 ]"})
        EXPECT_NE(p1.find(kind), std::string::npos) << kind;
    // Looking for each kind makes sure that the comparisons below really cover these records; a
    // dump that left one out could otherwise agree with the next dump that left it out too.
    for (const char* kind : {"\n[ 11 ", "\n[ 12 ", "\n[ 1b ", "\n[ 2c ", "\n[ 29 ", "\n[ 2a ",
                             "\n[ 2f ", "\n[ 30 ", "\n[ 3c ", "\n[ 31 "})
        EXPECT_NE(p2.find(kind), std::string::npos) << kind;

    // The configuration record of a view carries the view's strings and no
    // data: dbid, five numbers, three strings, its oid and the referenced
    // record's.
    bool view_cr = false;
    for (std::size_t at = p1.find("\n[ 13 "); at != std::string::npos;
         at = p1.find("\n[ 13 ", at + 1)) {
        // Takes the line without its line break and splits it at blanks, so the brackets count as
        // fields: f[0] is "[" and f[1] the kind.
        std::istringstream fields(p1.substr(at + 1, p1.find('\n', at + 1) - at - 1));
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        // f[2] is the dbid and f[3] to f[7] are the five numbers, so f[8] is the first view
        // string, 0 when there is none. With three strings, two oids and the closing bracket that
        // makes 14 fields.
        if (f.size() > 8 && f[8] != "0") {
            view_cr = true;
            EXPECT_EQ(f.size(), 14u) << p1.substr(at, 200);
        }
    }
    EXPECT_TRUE(view_cr);

    // Loads into a second database in the same environment; the source stays as it was.
    loaded l2(env, schema, d1.path);
    ASSERT_EQ(l2.result, DB_OK) << l2.out;
    EXPECT_EQ(l2.t.q.check(), "");
    expect_build_reads_back(l2.t.q.h, f);
    load_loaders::dump(l2.t.q.h, d2.path);
    // D2 equals D1 but for the dbids and the generation number, one higher.
    const std::string d2p1 = db_test::slurp(d2.file("pass1_dump_file"));
    EXPECT_EQ(generation(d2p1), generation(p1) + 1);
    // The source numbered its objects as they were created and the load numbers them anew, so
    // equal content can have different dbids. Only these and the generation number are left out of
    // the comparison.
    db_dump_compare_options loaded_anew;
    loaded_anew.ignore_dbids = true;
    loaded_anew.ignore_generation = true;
    EXPECT_EQ(db_dump_compare(d1.path, d2.path, loaded_anew), "");

    loaded l3(env, schema, d2.path);
    ASSERT_EQ(l3.result, DB_OK) << l3.out;
    load_loaders::dump(l3.t.q.h, d3.path);
    const std::string d3p1 = db_test::slurp(d3.file("pass1_dump_file"));
    EXPECT_EQ(generation(d3p1), generation(d2p1) + 1);
    // Puts D2's generation number into D3's first pass, after which the two must be the same text.
    // Dbids are not excused here, since both databases got theirs from a load.
    EXPECT_EQ(with_generation(d3p1, generation(d2p1)), d2p1);
    // The generation number stands in the first pass, so the other two files must match without
    // any replacement.
    for (const char* name : {"pass2_dump_file", "string_dump_file"})
        EXPECT_EQ(db_test::slurp(d3.file(name)), db_test::slurp(d2.file(name))) << name;
}

// Each schema makes the whole trip by itself, with the source and both loaded databases in that
// schema.
INSTANTIATE_TEST_SUITE_P(Schemas, LoadBuildRoundTrip,
                         ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54));

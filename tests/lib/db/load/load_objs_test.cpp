// The loaders of objects, events, file status and the version tree: their
// reading halves on hand-written records, and the loads of whole sets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "dump/run/dump.h"
#include "ks/credutl_sid.h"
#include "load/loaders/load_objs.h"
#include "load_loaders_fixture.h"

using namespace load_loaders;
using load_test::oid_text;

// One record text goes through one reading half, and the fields of the result are compared one by
// one. The strings are all different, so a reader that swapped user, group, full name or host
// would be caught.
TEST(LoadObjsRead, EventsInBothLayouts) {
    strings s;
    const auto ann = s.add("ann"), dev = s.add("dev"), full = s.add("Ann Dev"),
               host = s.add("hosta"), comment = s.add("made it");
    // The kind and the four string ids sit at the same place in both layouts, so the three records
    // share them.
    const std::string fields =
        " 1 " + hex(ann) + " " + hex(dev) + " " + hex(full) + " " + hex(host);
    // Current layout: seconds and microseconds.
    one_record<event_rec> cur(DB_DUMP_FORMAT_FL8,
                              "[ 50 2a " + oid_text(0x11, 1) + " " + oid_text(0x12, 2) + fields +
                                  " 60000001 fa " + hex(comment) + " " + oid_text(0x13, 3) +
                                  " ffffffff ]",
                              s, read_event);
    ASSERT_EQ(cur.result, 0) << cur.output;
    EXPECT_EQ(cur.rec.number, 0x2au);
    EXPECT_TRUE(same(cur.rec.obj, oid_of_text(oid_text(0x11, 1))));
    EXPECT_TRUE(same(cur.rec.elem, oid_of_text(oid_text(0x12, 2))));
    EXPECT_TRUE(same(cur.rec.rel, oid_of_text(oid_text(0x13, 3))));
    EXPECT_EQ(cur.rec.kind, 1);
    EXPECT_STREQ(cur.rec.user, "ann");
    EXPECT_STREQ(cur.rec.group, "dev");
    EXPECT_STREQ(cur.rec.fullname, "Ann Dev");
    EXPECT_STREQ(cur.rec.host, "hosta");
    EXPECT_STREQ(cur.rec.comment, "made it");
    // Numbers in a record are hexadecimal, so the text 60000001 is compared with 0x60000001 and fa
    // with 0xfa.
    EXPECT_EQ(cur.rec.time.tv_sec, 0x60000001);
    EXPECT_EQ(cur.rec.time.tv_usec, 0xfa);
    // The text ffffffff fills all 32 bits and comes back as -1 in the signed field.
    EXPECT_EQ(cur.rec.op, -1);

    // Legacy layout: one time field; no comment (string id 0).
    one_record<event_rec> old(DB_DUMP_FORMAT_54,
                              "[ 3 0 " + oid_text(0x11, 1) + " " + oid_text(0) + fields +
                                  " 60000002 0 " + oid_text(0) + " 3 ]",
                              s, read_event_legacy);
    ASSERT_EQ(old.result, 0) << old.output;
    EXPECT_EQ(old.rec.time.tv_sec, 0x60000002);
    // The legacy record has no microseconds. The 0 after its time is the comment id, so tv_usec
    // must come out as 0 by the reader's own doing.
    EXPECT_EQ(old.rec.time.tv_usec, 0);
    // String id 0 gives a null pointer and not an empty string, so code using the record has to
    // test for null before reading the comment.
    EXPECT_EQ(old.rec.comment, nullptr);
    EXPECT_EQ(old.rec.op, 3);

    // The legacy record read with the current layout runs one field short.
    one_record<event_rec> mixed(DB_DUMP_FORMAT_54,
                                "[ 3 0 " + oid_text(0x11, 1) + " " + oid_text(0) + fields +
                                    " 60000002 0 " + oid_text(0) + " 3 ]",
                                s, read_event);
    // The text is sound in its own layout, so the failure comes from the choice of reader alone.
    // It is named #2 because one_record puts a record ahead of the one given.
    EXPECT_EQ(mixed.result, 1);
    EXPECT_NE(mixed.output.find("Cannot read/decode dump record #2"), std::string::npos)
        << mixed.output;
}

TEST(LoadObjsRead, ObjectRecordAndItsLinks) {
    strings s;
    const auto name = s.add("file.c");
    one_record<obj_rec> o(DB_DUMP_FORMAT_54,
                          "[ 4 1f " + oid_text(0x21, 7) + " 1c " + hex(name) + " 20600001 ]", s,
                          read_obj);
    ASSERT_EQ(o.result, 0) << o.output;
    // The first field is the dbid the object had in the dumped database. A load gives new dbids,
    // so this one serves only to connect records within the dump.
    EXPECT_EQ(o.rec.dumped_dbid, 0x1fu);
    EXPECT_TRUE(same(o.rec.oid, oid_of_text(oid_text(0x21, 7))));
    // The metatype is written as 1c, which is 28.
    EXPECT_EQ(o.rec.mtype, 28);
    EXPECT_STREQ(o.rec.name, "file.c");
    EXPECT_EQ(o.rec.flags, 0x20600001u);

    // Kind 32 (50) pairs two oids. Their order matters: the first is the object and the second is
    // what it is linked to.
    one_record<obj_link_rec> m(DB_DUMP_FORMAT_54,
                               "[ 32 " + oid_text(0x21, 7) + " " + oid_text(0x22) + " ]", s,
                               read_obj_link);
    ASSERT_EQ(m.result, 0) << m.output;
    EXPECT_TRUE(same(m.rec.obj, oid_of_text(oid_text(0x21, 7))));
    EXPECT_TRUE(same(m.rec.other, oid_of_text(oid_text(0x22))));
}

// The file status block in both layouts, against blocks written out by
// hand: the old one takes its first time from its third and its identities
// from the numeric ids; both lose the node word and the second time.
TEST(LoadObjsRead, FileStatusInBothLayouts) {
    strings s;
    // The same two identities serve both layouts. The current record carries them as text, the old
    // one as the numbers 64 and c8, which are 100 and 200 in hexadecimal.
    credutl_sid_t owner = credutl_uid_to_sid(100), group = credutl_gid_to_sid(200);
    char text[CREDUTL_SID_STR_SIZE];
    const auto o = s.add(credutl_sid_to_str_raw(&owner, text));
    const auto g = s.add(credutl_sid_to_str_raw(&group, text));

    // After the oid come kind, mode (1a4 is 0644), link count, one word, owner and group ids,
    // size, node word and four pairs of seconds and microseconds. The size needs more than 32
    // bits, so a reader that cut it short would fail.
    one_record<fstat_rec> cur(DB_DUMP_FORMAT_54,
                              "[ 5 " + oid_text(0x31) + " 1 1a4 2 9 " + hex(o) + " " + hex(g) +
                                  " 123456789 77 60000001 1 60000002 2 60000003 3 60000004 4 ]",
                              s, read_fstat);
    ASSERT_EQ(cur.result, 0) << cur.output;
    // The block is compared whole with memcmp, so fields the reader is to drop must be zero in its
    // result and not merely ignored here.
    tbs_fstat_db_t want{};
    want.kind = 1;
    want.mode = 0644;
    want.nlink = 2;
    want.word4 = 9;
    want.owner = owner;
    want.group = group;
    want.size = 0x123456789LL;
    want.node = 0;
    want.times[0] = {0x60000001, 1};
    want.times[1] = {0, 0};
    want.times[2] = {0x60000003, 3};
    want.times[3] = {0x60000004, 4};
    EXPECT_EQ(std::memcmp(&cur.rec.fs, &want, sizeof want), 0);

    // Only three time pairs follow the node word 77, and four zeros stand between size and node.
    // The pair 60000002 is the one both layouts lose; 60000003 has to appear twice, in times[0]
    // and in times[2].
    one_record<fstat_rec> old(DB_DUMP_FORMAT_53,
                              "[ 5 " + oid_text(0x31) +
                                  " 1 1a4 2 64 c8 3456789 0 0 0 0 77 60000002 2 60000003 3 "
                                  "60000004 4 ]",
                              s, read_fstat);
    ASSERT_EQ(old.result, 0) << old.output;
    // want still holds the current layout's block, so only the differing fields are set: the old
    // record has no such word, its size is smaller, and its first time is the third.
    want.word4 = 0;
    want.size = 0x3456789;
    want.times[0] = {0x60000003, 3};
    EXPECT_EQ(std::memcmp(&old.rec.fs, &want, sizeof want), 0);

    // An owner text that is no security identifier.
    const auto bad = s.add("nobody-at-all");
    // Everything after the owner is well formed, with a valid group and zeros for size, node and
    // times, so the owner text alone can cause the failure.
    one_record<fstat_rec> junk(DB_DUMP_FORMAT_54,
                               "[ 5 " + oid_text(0x31) + " 1 1a4 2 9 " + hex(bad) + " " + hex(g) +
                                   " 0 0 0 0 0 0 0 0 0 0 ]",
                               s, read_fstat);
    EXPECT_EQ(junk.result, 1);
    EXPECT_NE(junk.output.find("Cannot read/decode"), std::string::npos) << junk.output;
}

// Container path names stay under the pools.
TEST(LoadObjsRead, VersionContainerPaths) {
    // A path is refused if it is empty, starts with a slash or has a component that is exactly two
    // dots, wherever it stands. Dots that merely begin a longer name are fine, as in "..a" and
    // "a/..b/c". A test for the substring ".." would wrongly refuse those.
    struct path_case {
        const char* path;  // null: no container
        bool reads;
    } cases[] = {
        {nullptr, true},      {"s/12/0a/ver_1", true}, {"a/..b/c", true},
        {"..a", true},        {"/pools/s/1", false},   {"../s/1", false},
        {"s/../../x", false}, {"s/..", false},         {"..", false},
        {"", false},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "(none)");
        strings s;
        // No container is written as id 0, while the empty path is a real string with its own id.
        // The first reads as null and the second fails the record.
        const std::uint64_t id = c.path != nullptr ? s.add(c.path) : 0;
        one_record<ver_rec> v(DB_DUMP_FORMAT_54,
                              "[ 7 " + oid_text(0x41) + " " + oid_text(0x42) + " 3 " + hex(id) +
                                  " 0 60000100 5 ]",
                              s, read_ver);
        EXPECT_EQ(v.result, c.reads ? 0 : 1) << v.output;
        if (!c.reads) {
            EXPECT_NE(v.output.find("Cannot read/decode dump record #2 in \"pass1_dump_file\""),
                      std::string::npos)
                << v.output;
            // After a refused record the fields hold nothing to compare.
            continue;
        }
        EXPECT_EQ(v.rec.number, 3);
        EXPECT_EQ(v.rec.ctime.tv_sec, 0x60000100);
        EXPECT_EQ(v.rec.ctime.tv_usec, 5);
        if (c.path == nullptr) {
            EXPECT_EQ(v.rec.container, nullptr);
        } else {
            EXPECT_STREQ(v.rec.container, c.path);
        }
    }
}

// Four record types are read in turn, each from a text of its own. Where a field may be negative,
// the text carries ffffffff and the result must be -1.
TEST(LoadObjsRead, CheckoutBranchAndTypes) {
    strings s;
    const auto host = s.add("hosta"), path = s.add("/views/one"), mgr = s.add("mgr_text");
    one_record<ckout_rec> c(DB_DUMP_FORMAT_54,
                            "[ 8 13 " + oid_text(0x51) + " " + oid_text(0x52) + " ffffffff " +
                                hex(host) + " " + hex(path) + " " + oid_text(0x7e00, 9) +
                                " 1 abc ]",
                            s, read_ckout);
    ASSERT_EQ(c.result, 0) << c.output;
    EXPECT_TRUE(same(c.rec.ver, oid_of_text(oid_text(0x51))));
    EXPECT_TRUE(same(c.rec.branch, oid_of_text(oid_text(0x52))));
    // A signed field again: ffffffff is -1, whereas reserved and word below are compared as
    // unsigned numbers.
    EXPECT_EQ(c.rec.pred_num, -1);
    EXPECT_STREQ(c.rec.host, "hosta");
    EXPECT_STREQ(c.rec.path, "/views/one");
    EXPECT_TRUE(same(c.rec.view, oid_of_text(oid_text(0x7e00, 9))));
    EXPECT_EQ(c.rec.reserved, 1u);
    EXPECT_EQ(c.rec.word, 0xabcu);

    one_record<bra_rec> b(DB_DUMP_FORMAT_54,
                          "[ 6 " + oid_text(0x52) + " 1 " + oid_text(0x53) + " " + oid_text(0x54) +
                              " 2 ]",
                          s, read_bra);
    ASSERT_EQ(b.result, 0) << b.output;
    EXPECT_EQ(b.rec.main, 1u);
    EXPECT_TRUE(same(b.rec.parent, oid_of_text(oid_text(0x53))));

    one_record<type_rec> t(DB_DUMP_FORMAT_54,
                           "[ b " + oid_text(0x55) + " d ffffffff 2 " + hex(mgr) + " ]", s,
                           read_type);
    ASSERT_EQ(t.result, 0) << t.output;
    EXPECT_EQ(t.rec.info1, -1);
    EXPECT_EQ(t.rec.info2, 2);
    EXPECT_STREQ(t.rec.name, "mgr_text");

    // The count comes first and tells how many oids follow. It is asserted before related[1] is
    // touched, since a shorter list would make that index run past the end.
    one_record<type_list_rec> sup(DB_DUMP_FORMAT_54,
                                  "[ 1c " + oid_text(0x55) + " 2 " + oid_text(0x56) + " " +
                                      oid_text(0x57) + " ]",
                                  s, read_type_list);
    ASSERT_EQ(sup.result, 0) << sup.output;
    ASSERT_EQ(sup.rec.count, 2u);
    EXPECT_TRUE(same(sup.rec.related[1], oid_of_text(oid_text(0x57))));

    // An empty list is a valid record and reads as count 0. The test looks at the count alone and
    // makes no demand on the related pointer.
    one_record<type_list_rec> none(DB_DUMP_FORMAT_54, "[ 1c " + oid_text(0x55) + " 0 ]", s,
                                   read_type_list);
    ASSERT_EQ(none.result, 0) << none.output;
    EXPECT_EQ(none.rec.count, 0u);
}

// A count the rest of the file cannot hold is refused before anything is
// allocated for it.
TEST(LoadObjsRead, ListCountsAgainstTheBytesLeft) {
    strings s;
    // Each count is larger than the single oid that follows it. ffffffff and 80000000 are the
    // extremes, where multiplying by an element size could wrap; 40 is only 64, a modest number
    // that the bytes left still cannot hold.
    for (const char* count : {"ffffffff", "80000000", "40"}) {
        SCOPED_TRACE(count);
        one_record<type_list_rec> big(
            DB_DUMP_FORMAT_54, "[ 1d " + oid_text(0x55) + " " + count + " " + oid_text(0x56) + " ]",
            s, read_type_list);
        EXPECT_EQ(big.result, 1);
        EXPECT_NE(big.output.find("Cannot read/decode"), std::string::npos) << big.output;
    }
}

// A pass 1 text with the generation number of its sequence-state record
// (the second record) cut out into *generation.
std::string without_generation(const std::string& text, unsigned long* generation) {
    // The leading newline ties the match to the start of a record, so the same characters inside a
    // line before it do not count. If no such record is found, the text comes back unchanged and
    // *generation keeps the caller's value; with both starting at 0, the caller's "one higher"
    // check then fails.
    const std::size_t at = text.find("\n[ f ");
    if (at == std::string::npos) return text;
    // The 5 skips the newline, the bracket, the space, the f and the space. For "[ f 1a 5 ]" the
    // number is 1a, so *generation becomes 26.
    const std::size_t from = at + 5, to = text.find(' ', from);
    *generation = std::stoul(text.substr(from, to - from), nullptr, 16);
    // Both spaces around the number stay, so two texts differing only in the generation become
    // equal even if the numbers have different lengths.
    return text.substr(0, from) + text.substr(to);
}

// The parameter is the schema, used for the source and for every target, so a dump is loaded into
// the schema it came from.
class LoadRoundTrip : public ::testing::TestWithParam<int> {};

// The fixture dumped, loaded into a fresh database of its schema and dumped
// again gives the same set, but for the dbids the load gave anew.
TEST_P(LoadRoundTrip, TheFixtureComesBackRecordForRecord) {
    db_test::environment env;
    db_test::qib src(env, GetParam());
    // build fills the source database and returns what it made, which expect_fixture_reads_back
    // needs at the end of the first half to look the same things up in the loaded copy.
    const fixture f = build(src.h);
    db_test::scratch_dir d1("d1");
    dump(src.h, d1.path);
    target t(env, GetParam());
    std::string out;
    ASSERT_EQ(load_all(t.q.h, d1.path, GetParam(), &out), 0) << out;
    // Closing and opening again makes the check and the dump work on what the load stored, not on
    // state the loading handle still has in memory.
    t.q.close();
    ASSERT_EQ(t.q.open(), DB_OK);
    EXPECT_EQ(t.q.check(), "");
    db_test::scratch_dir d2("d2");
    dump(t.q.h, d2.path);
    // The first comparison has to tolerate changed dbids, so it goes through differences and not
    // through a comparison of bytes.
    EXPECT_EQ(differences(d1.path, d2.path), "");
    expect_fixture_reads_back(t.q.h, f);

    // A load of the loaded database's dump gives the same dump byte for
    // byte, its dbids included, but for the generation number, one higher.
    target t3(env, GetParam());
    // The source is now d2, a dump of a loaded database. Loading it repeats the same numbering,
    // which is why the rest can be compared exactly.
    ASSERT_EQ(load_all(t3.q.h, d2.path, GetParam(), &out), 0) << out;
    t3.q.close();
    ASSERT_EQ(t3.q.open(), DB_OK);
    db_test::scratch_dir d3("d3");
    dump(t3.q.h, d3.path);
    unsigned long gen2 = 0, gen3 = 0;
    // Each call cuts the number out of its own text and stores it in its own variable, so the
    // order in which the two arguments are evaluated does not matter.
    EXPECT_EQ(without_generation(db_test::slurp(d3.file("pass1_dump_file")), &gen3),
              without_generation(db_test::slurp(d2.file("pass1_dump_file")), &gen2));
    EXPECT_EQ(gen3, gen2 + 1);
    // These files carry no generation number and must match byte for byte.
    for (const char* name : {"pass2_dump_file", "string_dump_file"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(db_test::slurp(d3.file(name)), db_test::slurp(d2.file(name)));
    }
}

INSTANTIATE_TEST_SUITE_P(Schemas, LoadRoundTrip, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54));

// Each schema gets a run of its own, with the same record texts as input. The load has to bring
// them into whichever schema the target has.
class LoadObjsApply : public ::testing::TestWithParam<int> {};

// Events enter their dumped numbers; a checkout whose view uuid is known
// with other strings rewrites them after a warning; a format-34 file status
// block is stored converted.
TEST_P(LoadObjsApply, EventNumbersViewsAndOldFileStatus) {
    db_test::environment env;
    target t(env, GetParam());
    strings s;
    const auto ann = s.add("ann"), host = s.add("hosta"), p1 = s.add("/views/one"),
               p2 = s.add("/views/two");
    const std::string elem = oid_text(0x10), br = oid_text(0x11), v1 = oid_text(0x12),
                      v2 = oid_text(0x13), view = oid_text(0x7e00, 1);
    // The set holds an element with its old file status and two events, then a branch, then two
    // versions on it, each with a checkout. Both checkouts name the same view uuid and host but
    // different paths, which is what sets off the warning. Of the two events one is numbered 7 and
    // the other 0.
    const std::string pass1 =
        pass1_start(DB_DUMP_FORMAT_53, s) + "[ 4 10 " + elem + " 5 0 0 ]\n" + "[ 5 " + elem +
        " 1 1a4 1 64 c8 1234 0 0 0 0 9 60000002 2 60000003 3 60000004 4 ]\n" + "[ 3 7 " + elem +
        " 0.0.0.0000000000000000 1 " + hex(ann) + " 0 0 0 60000010 0 " + oid_text(0) + " 3 ]\n" +
        "[ 3 0 " + elem + " 0.0.0.0000000000000000 2 0 0 0 0 60000011 0 " + oid_text(0) + " 4 ]\n" +
        "[ 4 11 " + br + " b 0 0 ]\n[ 6 " + br + " 1 " + elem + " " + oid_text(0) + " 0 ]\n" +
        "[ 4 12 " + v1 + " 8 0 0 ]\n[ 7 " + v1 + " " + br + " ffffffff 0 1 0 0 ]\n" + "[ 8 12 " +
        v1 + " " + br + " 0 " + hex(host) + " " + hex(p1) + " " + view + " 1 5 ]\n" + "[ 4 13 " +
        v2 + " 8 0 0 ]\n[ 7 " + v2 + " " + br + " ffffffff 0 1 0 0 ]\n" + "[ 8 13 " + v2 + " " +
        br + " 0 " + hex(host) + " " + hex(p2) + " " + view + " 0 0 ]\n[ 2 ]\n";
    std::string out;
    tbs_dbid_t mapped = 0;
    std::size_t entries = 0;
    // The function passed last is given the load state, which is the test's only view of
    // event_num_map. What it needs is copied out into locals for use after the load.
    ASSERT_EQ(load_text(t.q.h, GetParam(), load_test::with_creation_events(pass1), "[ 2 ]\n", s,
                        &out,
                        [&](db_load_state* l) {
                            entries = l->event_num_map.size();
                            // The count test comes first because at throws when the key is
                            // missing. A missing entry leaves mapped at 0, which the check below
                            // reports.
                            mapped = l->event_num_map.count(7) != 0 ? l->event_num_map.at(7) : 0;
                        }),
              0)
        << out;
    EXPECT_EQ(entries, 1u);  // the event numbered 0 enters nothing
    EXPECT_NE(mapped, 0u);
    EXPECT_NE(out.find("View entity anomaly: Is \"hosta\", \"/views/one\", should be \"hosta\", "
                       "\"/views/two\""),
              std::string::npos)
        << out;

    db_handle* h = t.q.h;
    // The object was dumped as dbid 10, but the load numbers objects itself, so the new dbid is
    // looked up by oid.
    const tbs_dbid_t obj = dbid_of_text(h, elem);
    tbs_dbid_t evobj = 0, evelem = 0;
    // Following the mapped number to the event and on to its object shows that the map leads to
    // the right event and not merely to some number.
    EXPECT_EQ(db_event_get_obj(h, mapped, &evobj, &evelem), DB_OK);
    EXPECT_EQ(evobj, obj);
    tbs_fstat_db_t fs{};
    ASSERT_EQ(db_obj_get_fstat_db(h, obj, &fs), DB_OK);
    // The fields not set here must be stored as zero, among them the node word, which the record
    // gives as 9, and the second time. The owner and group come from 64 and c8, that is 100 and
    // 200.
    tbs_fstat_db_t want{};
    want.kind = 1;
    want.mode = 0644;
    want.nlink = 1;
    want.owner = credutl_uid_to_sid(100);
    want.group = credutl_gid_to_sid(200);
    want.size = 0x1234;
    // The first time repeats the third, 60000003, and the record's 60000002 appears nowhere.
    want.times[0] = {0x60000003, 3};
    want.times[2] = {0x60000003, 3};
    want.times[3] = {0x60000004, 4};
    EXPECT_EQ(std::memcmp(&fs, &want, sizeof fs), 0);

    // Both checkouts name one view, whose path is now the second record's.
    tbs_dbid_t view_dbid = 0;
    const tbs_uuid_t uuid = oid_of_text(view);
    ASSERT_EQ(db_view_find(h, &uuid, &view_dbid), DB_OK);
    tbs_uuid_t got{};
    char vhost[64] = "", vpath[64] = "";
    ASSERT_EQ(db_view_get(h, view_dbid, &got, sizeof vhost, vhost, sizeof vpath, vpath), DB_OK);
    // The records are applied in file order, so the later checkout's path stays. The host is the
    // same in both and would not show which one won.
    EXPECT_STREQ(vpath, "/views/two");
    // Checked-out versions are not on their branch.
    tbs_dbid_t ver = 9;
    // Both version records carry ffffffff as their number, so the branch has no version 0 to find.
    EXPECT_EQ(db_branch_get_ver(h, dbid_of_text(h, br), 0, &ver), DB_NOT_FOUND);
    db_end_trans(h);
}

INSTANTIATE_TEST_SUITE_P(Schemas, LoadObjsApply, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54));

// A format-39 set into schema 80: events keep their microseconds, an
// object mastered elsewhere gets that master, one mastered here keeps the
// local replica it was made with, and types attach in pass 2.
TEST(LoadObjsApply39, EventTimesMastersAndTypes) {
    db_test::environment env;
    target t(env, DB_SCHEMA_80);
    strings s;
    const std::string other = oid_text(0x30), elem = oid_text(0x31), type = oid_text(0x32),
                      local = oid_text(2);
    // The other replica, the type and the element are all created in pass 1, because the links in
    // pass 2 name them by oid. The event is of kind 50 (80), which has a field for microseconds,
    // here 2a.
    const std::string pass1 = pass1_start(DB_DUMP_FORMAT_FL8, s) + feature_level_pass1(s) +
                              "[ 4 30 " + other + " 18 " + hex(s.add("other")) + " 0 ]\n[ 4 32 " +
                              type + " d " + hex(s.add("main")) + " 0 ]\n[ 4 31 " + elem +
                              " 5 0 0 ]\n[ 50 0 " + elem +
                              " 0.0.0.0000000000000000 1 0 0 0 0 60000010 2a " +
                              hex(s.add("with usec")) + " " + oid_text(0) + " 3 ]\n[ 2 ]\n";
    // Kind 1a attaches a type to an object, and kind 32 names an object's master. The three master
    // records cover a replica elsewhere, the local replica, and the null oid for the local replica
    // itself.
    const std::string pass2 = feature_level_pass2(s, 8) + "[ 1a " + elem + " " + type +
                              " ]\n[ 32 " + elem + " " + other + " ]\n[ 32 " + type + " " + local +
                              " ]\n[ 32 " + local + " " + oid_text(0) + " ]\n[ 2 ]\n";
    // A set of format 39 must have a third file even if it holds nothing but the end record;
    // without it the load stops with "Unable to access".
    load_test::dump_set set(load_test::with_creation_events(pass1), pass2, s,
                            std::string("[ 2 ]\n"));
    std::string out;
    ASSERT_EQ(load_all(t.q.h, set.dir.path, DB_SCHEMA_80, &out), 0) << out;
    db_handle* h = t.q.h;
    const tbs_dbid_t e = dbid_of_text(h, elem);
    tbs_dbid_t master = 0, got_type = 0;
    EXPECT_EQ(db_obj_get_master(h, e, &master), DB_OK);
    EXPECT_EQ(master, dbid_of_text(h, other));
    EXPECT_EQ(db_obj_get_master(h, dbid_of_text(h, type), &master), DB_OK);
    EXPECT_EQ(master, dbid_of_text(h, local));
    EXPECT_EQ(db_obj_get_master(h, dbid_of_text(h, local), &master), DB_OK);
    // The local replica has no master, which reads as 0. The variable still holds the dbid from
    // the check before, so the 0 has to come from this call.
    EXPECT_EQ(master, 0u);
    EXPECT_EQ(db_obj_get_type(h, e, &got_type), DB_OK);
    EXPECT_EQ(got_type, dbid_of_text(h, type));
    tbs_dbid_t events[4] = {};
    std::uint32_t token = 0;
    int count = 0;
    // There is room for four events and exactly one is expected, so an event entered twice would
    // show in the count.
    ASSERT_EQ(db_obj_next_events(h, e, 0, &token, 4, events, &count), DB_OK);
    ASSERT_EQ(count, 1);
    qib_event_info_t info{};
    ASSERT_EQ(db_event_get_info(h, events[0], &info), DB_OK);
    EXPECT_EQ(info.time.tv_sec, 0x60000010);
    EXPECT_EQ(info.time.tv_usec, 0x2a);
    EXPECT_STREQ(info.comment, "with usec");
    // The strings in info are given back here, so the comment has to be compared before this call.
    EXPECT_EQ(db_event_free(h, &info), DB_OK);
    db_end_trans(h);
}

// A format-35 set of a project repository into schema 80: change-management
// objects stored under metatype 28 take the metatype their type's
// well-known index names, checkpoints (33) become baselines, and keeping
// the object types in the database or in memory makes no difference: the
// two databases dump the same.
TEST(LoadObjsConvert, OldChangeManagementMetatypes) {
    // The oids named t61, t62, t57 and t63 are types, and the number is the well-known index each
    // is given in pass 1, where it is written in hexadecimal: 3d, 3e, 39 and 3f.
    strings s;
    const std::string rep = oid_text(2), qib = oid_text(1), t61 = oid_text(0x50),
                      t62 = oid_text(0x51), comp = oid_text(0x52), tl = oid_text(0x53),
                      cp = oid_text(0x54), el = oid_text(0x55), t57 = oid_text(0x56),
                      t63 = oid_text(0x57), st = oid_text(0x58), tf = oid_text(0x59),
                      nil = oid_text(0);
    // Objects of metatype 1c (28) come before the kind e records that say which type is which, and
    // their link to a type arrives only in pass 2. An object record alone therefore does not tell
    // the new metatype; it follows from the object's type and that type's index.
    const std::string pass1 =
        "[ 1 23 36 ]\n[ 4 2 " + rep + " 18 0 0 ]\n[ e 15 " + rep + " ]\n[ 4 1 " + qib +
        " 1 0 100000 ]\n[ 4 40 " + t61 + " 1b " + hex(s.add("component")) + " 0 ]\n[ 4 41 " + t62 +
        " 1b " + hex(s.add("timeline")) + " 0 ]\n[ 4 46 " + t57 + " 1b " + hex(s.add("stream")) +
        " 0 ]\n[ 4 47 " + t63 + " 1b " + hex(s.add("internal")) + " 0 ]\n[ 4 48 " + st + " 1c " +
        hex(s.add("st1")) + " 0 ]\n[ 4 49 " + tf + " 1c " + hex(s.add("tf1")) + " 0 ]\n[ 4 42 " +
        comp + " 1c " + hex(s.add("c1")) + " 0 ]\n[ 4 43 " + tl + " 1c " + hex(s.add("tl1")) +
        " 0 ]\n[ 4 44 " + cp + " 21 " + hex(s.add("cp1")) + " 0 ]\n[ 4 45 " + el +
        " 5 0 0 ]\n[ e 1 " + qib + " ]\n[ e 3d " + t61 + " ]\n[ e 3e " + t62 + " ]\n[ e 39 " + t57 +
        " ]\n[ e 3f " + t63 + " ]\n[ 2 ]\n";
    // The activity record (kind 54) a format-35 dump writes for each
    // change-management object: name, process uuid, schedule, no users,
    // role, state, two texts, parent, time stamp, count, flags, no
    // timeline.
    auto activity = [&](const std::string& oid, const char* name, const std::string& text1,
                        const std::string& parent) {
        // Only the oid, the name, the first text and the parent vary. A text is passed as a string
        // id in hexadecimal, with "0" for none, and the parent as an oid, with nil for none.
        return "[ 36 " + oid + " " + hex(s.add(name)) + " " + nil + " " + nil +
               " 0 0 0 0 0 0 0 0 " + nil + " " + nil + " " + text1 + " 0 " + parent +
               " 0 0 0 0 ]\n";
    };
    // The stream in no place, its timeline folder, the timeline in the
    // stream, the component, and the checkpoint (kind 61) of the component.
    const std::string pass2 =
        "[ 1a " + comp + " " + t61 + " ]\n[ 1a " + tl + " " + t62 + " ]\n[ 1a " + el + " " + t61 +
        " ]\n[ 1a " + st + " " + t57 + " ]\n[ 1a " + tf + " " + t63 + " ]\n" +
        activity(st, "st1", hex(s.add("st1")), nil) + activity(tf, "Timeline Folder", "0", st) +
        activity(tl, "tl1", "0", tf) + activity(comp, "c1", "0", nil) + "[ 3d " + cp + " " + comp +
        " " + hex(s.add("first")) + " 0 " + hex(s.add("note")) + " 0 ]\n[ 2 ]\n";
    // Both directories live outside the loop, since the dump of each round is compared after the
    // databases of both are gone.
    db_test::scratch_dir conv0("conv"), conv1("conv");
    const db_test::scratch_dir* dirs[] = {&conv0, &conv1};
    for (int in_memory : {0, 1}) {
        SCOPED_TRACE(in_memory);
        if (in_memory != 0) {
            setenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY", "1", 1);
        } else {
            // The zero round clears the variable explicitly, so a value inherited from the
            // caller's environment cannot turn both rounds into the same one.
            unsetenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY");
        }
        db_test::environment env;
        target t(env, DB_SCHEMA_80);
        load_test::dump_set set(load_test::with_creation_events(pass1), pass2, s);
        std::string out;
        ASSERT_EQ(load_all(t.q.h, set.dir.path, DB_SCHEMA_80, &out), 0) << out;
        // Only the load is meant to see the setting; the reading and dumping below run without it
        // in both rounds.
        unsetenv("TOVIN_LOADER_OBJ_TYPE_IN_MEMORY");
        db_handle* h = t.q.h;
        // The element has the component type attached as well, yet must stay a file element: the
        // conversion goes by the old metatype 28 and not by the type alone. The checkpoint becomes
        // a baseline from its metatype 33.
        struct want_case {
            const std::string* oid;
            qib_mtype_t mtype;
        } wants[] = {{&comp, QIB_MTYPE_JOV_COMPONENT},
                     {&tl, QIB_MTYPE_JOV_TIMELINE},
                     {&cp, QIB_MTYPE_JOV_BASELINE},
                     {&el, QIB_MTYPE_FILE_ELEM}};
        for (const want_case& w : wants) {
            const tbs_dbid_t d = dbid_of_text(h, *w.oid);
            // The metatype is read by a function templated on the schema, so the call goes through
            // read, which hands the lambda a value whose type selects it. The lambda answers 0 for
            // a match.
            EXPECT_EQ(t.q.read([&](auto sch) {
                return db__obj_get_obj_mtype<decltype(sch)>(h, d) == w.mtype ? 0 : 1;
            }),
                      0)
                << *w.oid;
        }
        tbs_dbid_t type = 0;
        EXPECT_EQ(db_obj_get_type(h, dbid_of_text(h, comp), &type), DB_OK);
        EXPECT_EQ(type, dbid_of_text(h, t61));
        EXPECT_EQ(db_obj_get_type(h, dbid_of_text(h, el), &type), DB_OK);
        // The link to the type is kept for the element too, even though it does not change the
        // metatype.
        EXPECT_EQ(type, dbid_of_text(h, t61));
        tbs_dbid_t wk = 0;
        // The index must lead to the new dbid of the type, not to the 41 it had in the dump.
        EXPECT_EQ(db_get_wk_obj(h, 0x3e, &wk), DB_OK);
        EXPECT_EQ(wk, dbid_of_text(h, t62));
        // The transaction of the reads ends before the database is closed and opened again for the
        // dump.
        db_end_trans(h);
        t.q.close();
        ASSERT_EQ(t.q.open(), DB_OK);
        dump(t.q.h, dirs[in_memory]->path);
    }
    EXPECT_EQ(differences(conv0.path, conv1.path), "");
    // And that dump comes back through a load of its own.
    {
        db_test::environment env;
        target t(env, DB_SCHEMA_80);
        std::string out;
        // conv0 was dumped from a schema 80 database, so it already holds the new metatypes.
        // Loading it shows that converted objects survive a load without being converted again.
        ASSERT_EQ(load_all(t.q.h, conv0.path, DB_SCHEMA_80, &out), 0) << out;
        t.q.close();
        ASSERT_EQ(t.q.open(), DB_OK);
        db_test::scratch_dir again("conv");
        dump(t.q.h, again.path);
        EXPECT_EQ(differences(conv0.path, again.path), "");
    }

    // Into schema 54 the old metatypes stay.
    db_test::environment env;
    target t(env, DB_SCHEMA_54);
    // The same two texts are used again, so the target schema is the only difference from the
    // loads above.
    load_test::dump_set set(load_test::with_creation_events(pass1), pass2, s);
    std::string out;
    ASSERT_EQ(load_all(t.q.h, set.dir.path, DB_SCHEMA_54, &out), 0) << out;
    for (const std::string* oid : {&comp, &cp}) {
        qib_mtype_t m = 0;
        EXPECT_EQ(db_obj_get_mtype(t.q.h, dbid_of_text(t.q.h, *oid), &m), DB_OK);
        // The component keeps 28 and the checkpoint 33, the values written in the dump as 1c and
        // 21.
        EXPECT_EQ(m, oid == &comp ? QIB_MTYPE_CG_ACTIVITY : QIB_MTYPE_CHECKPOINT);
    }
    db_end_trans(t.q.h);
}

// The stops a dump's content can reach fail the load naming the record,
// and the process goes on.
TEST(LoadObjsStops, BrokenInvariantsFailTheLoad) {
    // Each case names the text of the error and the number of the record it must be pinned to.
    // Both are checked, because a right message about the wrong record would send the reader of
    // the output to the wrong place.
    struct stop_case {
        const char* name;
        std::string pass1;  // after the header and the local replica's records
        std::string pass2;
        const char* message;
        // The record is counted in pass 1 from the header as #1. When something is missing there
        // is no record to blame, so the object's own record is named, even where pass 2 is what
        // would have supplied the rest.
        int record;
    };
    strings s;
    const std::string rep = oid_text(2), qib = oid_text(1), a = oid_text(0x40), t = oid_text(0x41);
    const std::string header = "[ 1 23 36 ]\n";
    // The header and these two records take #1 to #3, so the first record a case adds after them
    // is #4.
    const std::string replica = "[ 4 2 " + rep + " 18 0 0 ]\n[ e 15 " + rep + " ]\n";
    // An event of object a: its creation (kind 1) or a later one.
    auto event = [&](const char* number, int kind = 2) {
        // The number is passed as text and the kind as an int. The kind is written in decimal
        // though records are read as hexadecimal, which comes to the same for values below 10.
        return "[ 3 " + std::string(number) + " " + a + " " + oid_text(0) + " " +
               std::to_string(kind) + " 0 0 0 0 60000010 0 " + oid_text(0) + " 3 ]\n";
    };
    // Take the two events of one number: the object is #4, the events are #5 (number 7), #6
    // (number 0) and #7 (number 7 again), and the failure names #7. Number 0 may repeat, as the
    // case with two creation events relies on. The long name has 256 bytes, one more than the
    // limit of 255. A fault of the whole set, such as the missing feature level, is pinned to the
    // header, #1.
    const stop_case cases[] = {
        {"an object before the local replica", header + "[ 4 40 " + a + " 5 0 0 ]\n" + replica, "",
         "An object record comes before the local replica is known", 2},
        {"a change-management object of no well-known type",
         header + replica + "[ 4 40 " + a + " 1c 0 0 ]\n", "", "none of the well-known types", 4},
        {"two events of one number",
         header + replica + "[ 4 40 " + a + " 5 0 0 ]\n" + event("7", 1) + event("0") + event("7"),
         "", "Two event records carry the same event number", 7},
        {"an object without its creation event",
         header + replica + "[ 4 40 " + a + " 5 0 0 ]\n" + event("0"), "",
         "The object of this record has no creation event", 4},
        {"an object with two creation events",
         header + replica + "[ 4 40 " + a + " 5 0 0 ]\n" + event("0", 1) + event("0") +
             event("0", 1),
         "", "A second creation event of the object of record #4", 7},
        {"a version without its version record",
         header + replica + "[ 4 40 " + a + " 8 0 0 ]\n" + event("0", 1), "",
         "has no version record (kind 7)", 4},
        {"a hyperlink without its arrow", header + replica + "[ 4 40 " + a + " a 0 0 ]\n", "",
         "has no hyperlink arrow record (kind 36)", 4},
        {"a checkpoint without its checkpoint record",
         header + replica + "[ 4 40 " + a + " 21 0 0 ]\n" + event("0", 1), "",
         "The checkpoint of this record has no checkpoint record (kind 61).", 4},
        {"a checkpoint whose record names no owner",
         header + replica + "[ 4 40 " + a + " 21 0 0 ]\n" + event("0", 1),
         "[ 3d " + a + " " + oid_text(0) + " 0 0 0 0 ]\n",
         "The baseline of this record belongs to no timeline or component.", 4},
        {"an activity type of no well-known index in a set of feature level 7",
         pass1_start(DB_DUMP_FORMAT_FL7, s) + "[ 50 0 " + qib + " " + oid_text(0) +
             " 1 0 0 0 0 1 0 0 " + oid_text(0) + " 3 ]\n" + feature_level_pass1(s) + "[ 4 40 " + a +
             " 1b " + hex(s.add("kind")) + " 0 ]\n[ 50 0 " + a + " " + oid_text(0) +
             " 1 0 0 0 0 1 0 0 " + oid_text(0) + " 3 ]\n",
         feature_level_pass2(s, 7),
         "The activity type of this record is no well-known object: a dump of format 38 or "
         "above (a repository at feature level 7 or above) writes each with its well-known "
         "index.",
         11},
        {"an object name of 256 bytes",
         header + replica + "[ 4 40 " + a + " 5 " + hex(s.add(std::string(256, 'n'))) + " 0 ]\n",
         "", "The object name of this record is 256 bytes long; a dump writes at most 255.", 4},
        {"a set of format 38 that sets no feature level",
         "[ 1 26 50 ]\n" + replica + "[ 4 40 " + a + " 5 0 0 ]\n" + "[ 50 0 " + a + " " +
             oid_text(0) + " 1 0 0 0 0 1 0 0 " + oid_text(0) + " 3 ]\n",
         "",
         "The set is of dump format 38, which a repository at feature level 7 or above "
         "writes, but it gives the repository no feature level.",
         1},
        {"a well-known record of an object never made", header + replica + "[ e 3d " + t + " ]\n",
         "", "names an object the dump never created", 4},
        {"two objects of one oid",
         header + replica + "[ 4 40 " + a + " 5 0 0 ]\n[ 4 41 " + a + " 8 0 0 ]\n", "",
         "Two object records carry the same oid", 5},
        {"an object of the null oid", header + replica + "[ 4 40 " + oid_text(0) + " 5 0 0 ]\n", "",
         "An object record carries the null oid", 4},
        {"a second repository object",
         header + replica + "[ 4 40 " + qib + " 1 0 0 ]\n[ 4 41 " + a + " 1 0 0 ]\n", "",
         "A second object record of the repository object", 5},
        {"two objects of one metatype and name",
         header + replica + "[ 4 40 " + a + " 5 " + hex(s.add("same")) + " 0 ]\n[ 4 41 " + t +
             " 5 " + hex(s.add("same")) + " 0 ]\n",
         "", "of one metatype carry the same name", 5},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new environment and an empty target, so objects made before one stop
        // cannot cause a clash of oids or names in the next case.
        db_test::environment env;
        target tg(env, DB_SCHEMA_80);
        std::string out;
        // The end records are added here, so an empty pass2 still makes a complete file. The texts
        // do not go through with_creation_events as in the loads above: the events are exactly
        // those the case writes, which the missing and doubled ones depend on.
        EXPECT_EQ(
            load_text(tg.q.h, DB_SCHEMA_80, c.pass1 + "[ 2 ]\n", c.pass2 + "[ 2 ]\n", s, &out), 1);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // The file is pass 1 in every case, including the ones whose pass 2 holds records.
        EXPECT_NE(out.find("Error while processing dump record #" + std::to_string(c.record) +
                           " in \"pass1_dump_file\""),
                  std::string::npos)
            << out;
    }
}

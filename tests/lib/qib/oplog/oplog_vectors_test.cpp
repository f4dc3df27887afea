// Payloads typed by hand from the records' field lists, word by word: each
// revision family to its exact bytes and back, the revisions that differ on
// the wire, counted arrays whose counts must agree, absent texts and records,
// and damaged payloads that must fail clean without taking a hostile count
// at its word.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../tbs/xdr_records_fixture.h"
#include "oplog/oplog_values.h"

namespace {

using records_test::bytes;
using records_test::cat;
using records_test::make_uuid;
using records_test::s8;
using records_test::uuid_words;
using records_test::words;

// A file status: kind 1, mode 0100644, one link, uid 1001, gid 20, size 4096,
// inode 77, device 5, rdev 0, block size 512, 8 blocks, three timevals.
const bytes kFstat = words(
    {1, 0100644, 1, 1001, 20, 4096, 77, 5, 0, 512, 8, 1700000000, 1, 1700000001, 2, 1700000002, 3});
// A stored file status: kind 1, mode 0100600, one link, word 9, the owner sid
// of length 6 (type 1, bytes 0a 0b 0c 0d), an empty group sid, the size
// 0x1_0000_0010 as its low then its high word, node 3, four timevals.
const bytes kFstatDb = words({1, 0100600, 1, 9, 6, 1, 0x0a0b0c0d, 0, 0x10, 1, 3, 1600000000, 10,
                              1600000001, 11, 1600000002, 12, 1600000003, 13});

qib_oplog_data_t decode_exact(const bytes& wire) {
    qib_oplog_data_t d;
    u_int used = 0;
    EXPECT_TRUE(oplog_values::decode(wire, &d, false, &used));
    EXPECT_EQ(used, wire.size());
    return d;
}

// Decodes, encodes again (the same bytes) and hands the record to check().
template <typename Check>
void exact(const bytes& wire, Check check) {
    qib_oplog_data_t d = decode_exact(wire);
    check(d);
    bytes again;
    EXPECT_TRUE(oplog_values::encode(&d, &again));
    EXPECT_EQ(again, wire);
    EXPECT_TRUE(oplog_values::release(&d));
}

// True when the bytes decode under the code and use them all.
bool readable_as(bytes wire, qib_oplog_op_t op) {
    const bytes code = words({static_cast<std::uint32_t>(op)});
    std::copy(code.begin(), code.end(), wire.begin());
    qib_oplog_data_t d;
    u_int used = 0;
    const bool ok = oplog_values::decode(wire, &d, false, &used);
    oplog_values::release(&d);
    return ok && used == wire.size();
}

bool decodes(const bytes& wire, bool own_stream = false) {
    qib_oplog_data_t d;
    const bool ok = oplog_values::decode(wire, &d, own_stream);
    EXPECT_TRUE(oplog_values::release(&d));
    return ok;
}

// The oid (or uuid) is make_uuid(seed).
bool is(const tbs_oid_t& o, std::uint8_t seed) {
    const tbs_oid_t want = make_uuid(seed);
    return std::memcmp(&o, &want, sizeof o) == 0;
}

std::string str(const char* s) {
    return s == nullptr ? "(absent)" : s;
}

// ---- Element creation: four revisions, each readable only as itself --------

TEST(OplogVectors, ElementCreationRevisions) {
    const bytes v2 =
        cat({words({31}), uuid_words(0x10), kFstat, uuid_words(0x20), s8("src.c"), uuid_words(0x30),
             words({1700000100, 250}), uuid_words(0x40), kFstat, uuid_words(0x50), kFstat});
    const bytes v3 = cat({words({76}), uuid_words(0x10), kFstat, uuid_words(0x20), s8("src.c"),
                          uuid_words(0x30), words({1700000100, 250}), uuid_words(0x40), kFstat,
                          uuid_words(0x50), kFstat, words({1})});
    const bytes v4 = cat({words({148}), uuid_words(0x10), kFstatDb, uuid_words(0x20), s8("src.c"),
                          uuid_words(0x30), words({1700000100, 250}), uuid_words(0x40), kFstatDb,
                          uuid_words(0x50), kFstatDb, words({1})});
    const bytes cur =
        cat({words({214}), uuid_words(0x10), kFstatDb, uuid_words(0x20), s8("src.c"),
             uuid_words(0x30), uuid_words(0x38), words({1700000100, 250}), uuid_words(0x40),
             kFstatDb, uuid_words(0x50), kFstatDb, words({1}), uuid_words(0x60), words({2})});
    exact(v2, [](const qib_oplog_data_t& d) {
        const auto& r = d.u.mkelem_v2;
        EXPECT_TRUE(is(r.oid1, 0x10));
        EXPECT_EQ(r.fstat1.size, 4096u);
        EXPECT_EQ(r.fstat3.ctime.tv_usec, 3);
        EXPECT_EQ(str(r.text), "src.c");
        EXPECT_EQ(r.tv.tv_sec, 1700000100);
        EXPECT_EQ(r.tv.tv_usec, 250);
        EXPECT_TRUE(is(r.oid5, 0x50));
    });
    exact(v3, [](const qib_oplog_data_t& d) { EXPECT_EQ(d.u.mkelem_v3.flag, 1); });
    exact(v4, [](const qib_oplog_data_t& d) {
        const auto& r = d.u.mkelem_v4;
        EXPECT_EQ(r.fstat_db1.size, 0x100000010LL);
        EXPECT_EQ(r.fstat_db2.owner.length, 6);
        EXPECT_EQ(r.fstat_db3.times[3].tv_sec, 1600000003);
        EXPECT_EQ(r.flag, 1);
    });
    exact(cur, [](const qib_oplog_data_t& d) {
        const auto& r = d.u.mkelem;
        EXPECT_TRUE(is(r.oid4, 0x38));
        EXPECT_TRUE(is(r.oid7, 0x60));
        EXPECT_EQ(r.wndx_preserve, 2);
    });
    const bytes* all[] = {&v2, &v3, &v4, &cur};
    const qib_oplog_op_t codes[] = {31, 76, 148, 214};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(readable_as(*all[i], codes[j]), i == j) << codes[i] << " as " << codes[j];
        }
    }
}

// ---- Hyperlink types: the two modifications differ on the wire -------------

TEST(OplogVectors, HyperlinkTypeModificationsDiffer) {
    tbs_oid_t ends[2] = {make_uuid(0x71), make_uuid(0x72)};
    // The same values in both revisions.
    auto same = [&](auto& r) {
        r.oid = make_uuid(0x70);
        r.occurs1 = 1;
        r.occurs2 = 2;
        r.n = 2;
        r.oids = ends;
        r.master_kind = 3;
    };
    qib_oplog_data_t d{};
    d.op = 20;
    same(d.u.modhltype_v2);
    d.u.modhltype_v2.flag = 1;
    bytes wire;
    ASSERT_TRUE(oplog_values::encode(&d, &wire));
    EXPECT_EQ(wire, cat({words({20}), uuid_words(0x70), words({1, 2, 2, 2}), uuid_words(0x71),
                         uuid_words(0x72), words({1, 3})}));
    qib_oplog_data_t e{};
    e.op = 72;
    same(e.u.modhltype);
    e.u.modhltype.globalness = 1;
    ASSERT_TRUE(oplog_values::encode(&e, &wire));
    EXPECT_EQ(wire, cat({words({72}), uuid_words(0x70), words({1, 2, 2, 2}), uuid_words(0x71),
                         uuid_words(0x72), words({3, 1})}));
    // Creation: V2 carries the boolean before the master kind, V3BL1 drops it
    // and adds a file status.
    const bytes mk_v2 = cat({words({17}), uuid_words(0x70), s8("rel"), words({1, 2, 0, 0, 1, 3})});
    const bytes mk_v3bl1 =
        cat({words({61}), uuid_words(0x70), s8("rel"), words({1, 2, 0, 0, 3}), kFstat});
    exact(mk_v2, [](const qib_oplog_data_t& x) {
        EXPECT_EQ(x.u.mkhltype_v2.oids, nullptr);
        EXPECT_EQ(x.u.mkhltype_v2.flag, 1);
        EXPECT_EQ(x.u.mkhltype_v2.master_kind, 3);
    });
    exact(mk_v3bl1, [](const qib_oplog_data_t& x) {
        EXPECT_EQ(x.u.mkhltype_v3bl1.master_kind, 3);
        EXPECT_EQ(x.u.mkhltype_v3bl1.fstat.ino, 77u);
    });
}

// ---- Checkpoints: two counts, an EZ array and standard int arrays -----------

TEST(OplogVectors, CheckpointWithOneItemAndNoSecondArray) {
    const bytes wire = cat({words({174}), uuid_words(0x01), s8("cp"), s8("desc"), uuid_words(0x02),
                            words({4}), s8("cfg"), words({1, 1}), uuid_words(0x03),
                            words({1, 0xFFFFFFF9}), kFstatDb, words({42, 0, 0})});
    exact(wire, [](const qib_oplog_data_t& d) {
        const auto& r = d.u.mkcheckpoint;
        EXPECT_EQ(r.config_kind, 4);
        EXPECT_EQ(str(r.text3), "cfg");
        ASSERT_EQ(r.n, 1u);
        EXPECT_TRUE(is(r.oids[0], 0x03));
        EXPECT_EQ(r.ints[0], -7);
        EXPECT_EQ(r.value, 42);
        EXPECT_EQ(r.m, 0u);
        EXPECT_EQ(r.m_ints, nullptr);
    });
    // The int array is bounded by the same count as the oid array.
    bytes longer = cat({words({174}), uuid_words(0x01), s8("cp"), s8("desc"), uuid_words(0x02),
                        words({4}), s8("cfg"), words({1, 1}), uuid_words(0x03),
                        words({2, 0xFFFFFFF9, 5}), kFstatDb, words({42, 0, 0})});
    EXPECT_FALSE(decodes(longer));
}

// ---- Derived-object checkins: two arrays behind one count -------------------

bytes checkin_do(std::uint32_t n, std::uint32_t oids, std::uint32_t texts) {
    bytes w = cat({words({173}), uuid_words(0x11), words({0x12345678}), kFstatDb, uuid_words(0x12),
                   words({n, oids})});
    for (std::uint32_t i = 0; i < oids; ++i)
        w = cat({w, uuid_words(static_cast<std::uint8_t>(0x80 + i))});
    w = cat({w, words({texts})});
    for (std::uint32_t i = 0; i < texts; ++i) w = cat({w, s8(i == 1 ? nullptr : "obj.o")});
    return w;
}

TEST(OplogVectors, DerivedObjectCheckinArraysShareTheCount) {
    exact(checkin_do(2, 2, 2), [](const qib_oplog_data_t& d) {
        const auto& r = d.u.checkin_do;
        EXPECT_TRUE(is(r.ver, 0x11));
        EXPECT_EQ(r.ulong, 0x12345678u);
        EXPECT_EQ(r.ver_fstat.size, 0x100000010LL);
        ASSERT_EQ(r.n, 2);
        EXPECT_TRUE(is(r.oids[1], 0x81));
        EXPECT_EQ(str(r.texts[0]), "obj.o");
        EXPECT_EQ(r.texts[1], nullptr);
    });
    // Each array carries its own count; one that disagrees with n, above or
    // below, fails the payload and leaves nothing allocated.
    for (auto [oids, texts] : {std::pair{3u, 2u}, {2u, 3u}, {1u, 2u}, {2u, 1u}}) {
        SCOPED_TRACE(testing::Message() << oids << " oids, " << texts << " texts");
        EXPECT_FALSE(decodes(checkin_do(2, oids, texts)));
        EXPECT_FALSE(decodes(checkin_do(2, oids, texts), true));
    }
    exact(checkin_do(0, 0, 0), [](const qib_oplog_data_t& d) {
        EXPECT_EQ(d.u.checkin_do.oids, nullptr);
        EXPECT_EQ(d.u.checkin_do.texts, nullptr);
    });
    // The older revision differs only in its file status.
    const bytes v6 = cat({words({39}), uuid_words(0x11), words({7}), kFstat, uuid_words(0x12),
                          words({1, 1}), uuid_words(0x80), words({1}), s8("a.o")});
    exact(v6,
          [](const qib_oplog_data_t& d) { EXPECT_EQ(d.u.checkin_do_v6.ver_fstat.size, 4096u); });
}

// Field 1 is the new version and field 3 its file status in the checkins;
// fields 6 and 7 the version and its file status in the branch creations.
TEST(OplogVectors, VersionFieldsOfCheckinAndBranchCreation) {
    exact(cat({words({172}), uuid_words(0x21), words({9}), kFstatDb, uuid_words(0x22)}),
          [](const qib_oplog_data_t& d) {
              EXPECT_TRUE(is(d.u.checkin.ver, 0x21));
              EXPECT_EQ(d.u.checkin.ver_fstat.size, 0x100000010LL);
          });
    exact(cat({words({33}), uuid_words(1), uuid_words(2), kFstat, uuid_words(3), uuid_words(4),
               uuid_words(5), kFstat}),
          [](const qib_oplog_data_t& d) {
              EXPECT_TRUE(is(d.u.mkbranch_v3.ver, 5));
              EXPECT_EQ(d.u.mkbranch_v3.ver_fstat.size, 4096u);
          });
    exact(cat({words({218}), uuid_words(1), uuid_words(2), kFstatDb, uuid_words(3), uuid_words(4),
               uuid_words(5), kFstatDb, words({1, 0, 1})}),
          [](const qib_oplog_data_t& d) {
              EXPECT_TRUE(is(d.u.mkbranch.ver, 5));
              EXPECT_EQ(d.u.mkbranch.flag3, 1);
          });
}

// ---- Every other revision, typed from its field list ------------------------

// One payload per code not pinned above, each field typed from the record's
// list: it must decode using every byte and encode back to the same bytes.
// Oids are uuid_words(seed); small distinct words stand for the enumerations
// and flags; "ts" is a timeval (seconds, microseconds).
TEST(OplogVectors, EveryOtherRevisionByHand) {
    const auto O = [](std::uint8_t s) { return uuid_words(s); };
    const auto W = [](std::initializer_list<std::uint32_t> w) { return words(w); };
    const auto T = [](const char* s) { return s8(s); };
    const auto P = [](std::uint32_t code, std::initializer_list<bytes> parts) {
        return cat({words({code}), cat(parts)});
    };
    const bytes F = kFstat;
    const bytes D = kFstatDb;
    const bytes ts = words({1700000300, 999999});
    // Attribute value information: n = 1; kind int; the value 42; no low
    // bound, its flag; no high bound, its flag; one value (int 9).
    const bytes vinfo = words({1, 1, 1, 1, 42, 0, 0, 0, 1, 1, 1, 9});
    // A role map present with no bindings (its count, then the array's).
    const bytes rolemap = words({1, 0, 0});

    struct row {
        std::uint32_t code;
        bytes wire;
    };
    const row rows[] = {
        // Replicas: the epoch-row entry is an oid and an operation-log id.
        {65, P(65, {O(1), T("r1"), O(2), W({1}), T("east"), W({0}), W({1, 1}), O(3), W({5}), F})},
        {77, P(77, {O(1), T("r1"), O(2), W({1}), T("east"), W({1700000000}), W({1}), W({2, 2}),
                    O(3), W({5}), O(4), W({6}), F})},
        {140, P(140, {O(1), T("r1"), O(2), W({0}), W({0}), W({0, 0}), D})},
        {169, P(169, {O(1), T(nullptr), O(2), W({1}), T("w"), W({17}), W({2}), W({1, 1}), O(3),
                      W({8}), D})},
        {2, P(2, {O(1)})},
        {73, P(73, {O(1), W({1})})},
        {78, P(78, {O(1), W({1}), T("w"), W({17}), W({1})})},
        {138, P(138, {O(1), W({0}), W({1, 0})})},
        {57, P(57, {O(1), W({1700000000})})},
        {79, P(79, {O(1), W({1700000001})})},
        {55, P(55, {O(1), O(2)})},
        {75, P(75, {O(1), O(2), W({1})})},
        {217, P(217, {O(1), O(2), W({1, 0})})},
        {131, P(131, {W({7})})},
        {132, P(132, {O(1), W({7})})},
        // Attribute types.
        {5, P(5, {O(1), T("at"), W({1}), vinfo, W({2})})},
        {58, P(58, {O(1), T("at"), W({1}), vinfo, W({2}), F})},
        {81, P(81, {O(1), T("at"), W({1}), vinfo, W({2}), F, W({3})})},
        {141, P(141, {O(1), T("at"), W({1}), vinfo, W({2}), D, W({3})})},
        {8, P(8, {O(1), W({1}), vinfo, W({2})})},
        {87, P(87, {O(1), W({1}), vinfo, W({2}), W({3})})},
        // Branch types.
        {9, P(9, {O(1), T("bt"), W({1})})},
        {59, P(59, {O(1), T("bt"), W({1}), F})},
        {82, P(82, {O(1), T("bt"), W({1}), F, W({3})})},
        {142, P(142, {O(1), T("bt"), W({1}), D, W({3})})},
        {12, P(12, {O(1), W({1})})},
        {88, P(88, {O(1), W({1}), W({3})})},
        // Element types.
        {13, P(13, {O(1), T("et"), O(2), W({5}), T("mgr"), W({1}), W({1, 1}), O(3)})},
        {60, P(60, {O(1), T("et"), O(2), W({5}), T("mgr"), W({1}), W({1, 1}), O(3), F})},
        {83, P(83, {O(1), T("et"), O(2), W({5}), T("mgr"), W({1}), W({1, 1}), O(3), F, W({3})})},
        {143, P(143, {O(1), T("et"), O(2), W({5}), T("mgr"), W({1}), W({0, 0}), D, W({3})})},
        {160, P(160, {O(1), T("et"), O(2), W({5}), T("mgr"), W({1}), W({2, 2}), O(3), O(4), D,
                      W({3}), W({4})})},
        {16, P(16, {O(1), O(2), W({5}), T("mgr"), W({0}), W({1, 1}), O(3)})},
        {89, P(89, {O(1), O(2), W({5}), T("mgr"), W({0}), W({1, 1}), O(3), W({3})})},
        {161, P(161, {O(1), O(2), W({5}), T("mgr"), W({0}), W({1, 1}), O(3), W({3}), W({4})})},
        // Hyperlink types.
        {84, P(84, {O(1), T("ht"), W({1, 2}), W({1, 1}), O(3), W({2}), F, W({3})})},
        {144, P(144, {O(1), T("ht"), W({1, 2}), W({1, 1}), O(3), W({2}), D, W({3})})},
        // Label types.
        {21, P(21, {O(1), T("lt"), W({1}), W({2})})},
        {62, P(62, {O(1), T("lt"), W({1}), W({2}), F})},
        {85, P(85, {O(1), T("lt"), W({1}), W({2}), F, W({3})})},
        {145, P(145, {O(1), T("lt"), W({1}), W({2}), D, W({3})})},
        {24, P(24, {O(1), W({1}), W({2})})},
        {90, P(90, {O(1), W({1}), W({2}), W({3})})},
        // Replica types: a filter entry is a kind, then an oid.
        {25, P(25, {O(1), T("rt"), O(2), O(3), W({1, 1}), W({1}), O(4)})},
        {63, P(63, {O(1), T("rt"), O(2), O(3), W({1, 1}), W({1}), O(4), F})},
        {146, P(146, {O(1), T("rt"), O(2), O(3), W({0, 0}), D})},
        // Activity types.
        {92, P(92, {O(1), T("act"), O(2), F, W({2}), W({1}), T("fmt"), O(3), T("x"), W({3})})},
        {150, P(150, {O(1), T("act"), O(2), D, W({2}), W({1}), T("fmt"), O(3), T("x"), W({3})})},
        {95, P(95, {O(1), O(2), W({2}), W({1}), T("fmt"), O(3), T("x"), W({3})})},
        // State types.
        {104, P(104, {O(1), T("st"), O(2), W({2}), F})},
        {155, P(155, {O(1), T("st"), O(2), W({2}), D})},
        {106, P(106, {O(1), O(2), W({2})})},
        {29, P(29, {O(1), T("new")})},
        // Elements, branches and versions.
        {32, P(32, {O(1)})},
        {50, P(50, {O(1), O(2)})},
        {165, P(165, {O(1), O(2)})},
        {139, P(139, {O(1), O(2), F, O(3), O(4), O(5), F, W({1})})},
        {170, P(170, {O(1), O(2), D, O(3), O(4), O(5), D, W({1})})},
        {34, P(34, {O(1)})},
        {51, P(51, {O(1), O(2)})},
        // Checkouts: the unsigned long is one word, the view a uuid.
        {36, P(36, {O(1), F, O(2), O(3), W({0xFFFFFFFF}), T("h"), T("/v"), O(0x40), W({1})})},
        {113, P(113, {O(1), F, O(2), O(3), W({7}), T("h"), T(nullptr), O(0x40), W({0})})},
        {134, P(134, {O(1), F, O(2), O(3), W({7}), T("h"), T("/v"), O(0x40), W({1, 0})})},
        {171, P(171, {O(1), D, O(2), O(3), W({7}), T("h"), T("/v"), O(0x40), W({1, 0})})},
        {175, P(175, {O(1), D, O(2), O(3), W({7}), T("h"), T("/v"), O(0x40), W({1, 0, 1})})},
        {37, P(37, {O(1)})},
        {176, P(176, {O(1), W({1})})},
        {38, P(38, {O(1), W({9}), F, O(2)})},
        {40, P(40, {O(1)})},
        {41, P(41, {O(1)})},
        // Names in directories.
        {42, P(42, {O(1), O(2), T("f.c"), ts})},
        {43, P(43, {O(1), T("f.c"), ts})},
        {71, P(71, {O(1), T("g.c")})},
        // Symbolic links.
        {30, P(30, {O(1), F, T("ln"), T("../t"), O(2), ts})},
        {147, P(147, {O(1), D, T("ln"), T("../t"), O(2), ts})},
        {74, P(74, {O(1)})},
        // Labels and attributes: the value is a kind, then (string) a text.
        {44, P(44, {O(1), O(2)})},
        {45, P(45, {O(1), O(2)})},
        {46, P(46, {O(1), O(2), W({4}), T("val")})},
        {47, P(47, {O(1), O(2)})},
        // Hyperlinks.
        {48, P(48, {O(1), O(2), O(3), O(4), O(5), T("a"), O(6), O(7), O(8), T("b"), W({1})})},
        {64, P(64, {O(1), O(2), O(3), O(4), O(5), T("a"), O(6), O(7), O(8), T("b"), W({1}), F})},
        {112, P(112, {O(1), O(2), O(3), O(4), O(5), T("a"), O(6), O(7), O(8), T("b"), W({1}), F,
                      W({1700000400})})},
        {159, P(159, {O(1), O(2), O(3), O(4), O(5), T("a"), O(6), O(7), O(8), T(nullptr), W({0}),
                      D, W({1700000400})})},
        {49, P(49, {O(1)})},
        // Locks, protection and events.
        {52, P(52, {O(1), W({2})})},
        {53, P(53, {O(1)})},
        {54, P(54, {O(1), F})},
        {149, P(149, {O(1), D})},
        {80, P(80, {O(1), W({3}), T("comment")})},
        {203, P(203, {O(1), W({2}), W({1})})},
        {215, P(215, {O(1), W({1}), W({2})})},
        // Well-known objects and version maps.
        {133, P(133, {W({21}), O(1)})},
        {136, P(136, {O(1)})},
        {137, P(137, {O(1)})},
        {162, P(162, {O(1), W({2, 2}), O(2), O(3)})},
        {163, P(163, {O(1), W({1, 1}), O(2)})},
        // Activities.
        {96, P(96, {O(1), T("a"), T("b"), O(2), O(3), O(4), W({1, 1}), O(5), O(6), O(0x40), O(7),
                    W({3}), W({1700000000, 1700000001}), W({2}), W({1}), F, W({1700000002})})},
        {151, P(151, {O(1), T("a"), T("b"), O(2), O(3), O(4), W({0, 0}), O(6), O(0x40), O(7),
                      W({3}), W({1700000000, 1700000001}), W({2}), W({1}), D, W({1700000002})})},
        {186, P(186, {O(1), T("a"), T("b"), O(2), D, O(3)})},
        {188, P(188, {O(1), T("a"), O(2)})},
        {118, P(118, {O(1), O(2), W({1700000000, 1700000001, 1700000002})})},
        {119, P(119, {O(1), O(2), O(0x40), O(3)})},
        {129, P(129, {O(1), W({12})})},
        {130, P(130, {O(1), W({2}), O(2), O(3), W({1})})},
        {164, P(164, {O(1), W({2}), O(2), O(3), O(4), W({1})})},
        {196, P(196, {O(1), W({2}), O(2), O(3), O(4), W({0})})},
        {116, P(116, {O(1)})},
        {187, P(187, {O(1)})},
        {108, P(108, {O(1), O(2), O(3)})},
        {109, P(109, {O(1), O(2)})},
        {189, P(189, {O(0x40), O(1)})},
        // Work settings of views.
        {68, P(68, {O(1), O(0x40), T("a"), T("b"), W({1, 1}), O(2)})},
        {121, P(121, {O(1), O(0x40), W({2, 2}), O(2), O(3)})},
        // Domains, roles, states and users; a user's local data is an oid
        // and two texts.
        {100, P(100, {O(1), T("d"), T("desc"), F})},
        {152, P(152, {O(1), T("d"), T("desc"), D})},
        {101, P(101, {O(1), T("d2")})},
        {125, P(125, {O(1)})},
        {102, P(102, {O(1), T("r"), F})},
        {153, P(153, {O(1), T("r"), D})},
        {127, P(127, {O(1)})},
        {103, P(103, {O(1), T("s"), O(2), F})},
        {154, P(154, {O(1), T("s"), O(2), D})},
        {128, P(128, {O(1)})},
        {94, P(94, {O(1), T("u"), T("U"), T("x"), W({1, 1}), O(2), T("h"), T("i"), F})},
        {126, P(126, {O(1)})},
        // Checkpoints: the oid array and the standard int array share n.
        {110, P(110, {O(1), T("c"), T("d"), O(2), W({3}), T("e"), W({2, 2}), O(3), O(4),
                      W({2, 5, 6}), F})},
        {157, P(157, {O(1), T("c"), T("d"), O(2), W({3}), T("e"), W({1, 1}), O(3), W({1, 5}), D})},
        {167, P(167, {O(1), T("c"), T("d"), O(2), W({3}), T("e"), W({0, 0, 0}), D, W({11})})},
        {111, P(111, {O(1), W({6}), T("c"), W({3}), W({1, 1}), O(3), W({1, 5}), T("e")})},
        {117, P(117, {O(1)})},
        // Process variables.
        {114, P(114, {O(1), T("var"), T("value")})},
        {166, P(166, {O(1), T("var")})},
        // Policies and role maps.
        {206, P(206, {O(1), O(2), T("pol"), W({1}), W({2}), W({1}), W({1, 1}), W({5, 1})})},
        {209, P(209, {O(1)})},
        {210, P(210, {O(1), O(2), O(3), T("rm"), W({1}), W({2}), W({0}), rolemap})},
        {211, P(211, {O(1), O(2), W({1}), W({2}), W({0})})},
        {213, P(213, {O(1), O(2), W({2})})},
        // Streams, projects, folders and views.
        {204, P(204, {O(1), T("s"), O(2), O(3), O(4), O(5), D, W({1})})},
        {205, P(205, {O(1)})},
        {177, P(177, {O(1), T("element * /main/LATEST")})},
        {191, P(191, {O(1), O(0x40)})},
        {178, P(178, {O(1), T("p"), O(2), D, W({0})})},
        {179, P(179, {O(1)})},
        {185, P(185, {O(1), O(2)})},
        {183, P(183, {O(1), O(2), T("f"), D})},
        {182, P(182, {O(1)})},
        {184, P(184, {O(1), O(2)})},
        {193, P(193, {O(0x40), T("a"), T("b")})},
        // Components, baselines, timelines and tasks.
        {194, P(194, {O(1), T("c"), D})},
        {197, P(197, {O(1)})},
        {195, P(195, {O(1), T("b"), T("c"), O(2), T("d"), W({1, 1}), O(3), W({1, 4}), D, W({8}),
                      W({2, 2, 6, 7})})},
        {198, P(198, {O(1)})},
        {199, P(199, {O(1), T("deps")})},
        {200, P(200, {O(1), T("desc")})},
        {181, P(181, {O(1)})},
        {216, P(216, {O(1), O(2), W({0xFFFFFFFE}), W({1})})},
        {201, P(201, {O(1), W({3}), T("t")})},
        {202, P(202, {O(1), W({3}), T("t")})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "code " << r.code);
        ASSERT_NE(qib_oplog_op_info(static_cast<qib_oplog_op_t>(r.code)), nullptr);
        exact(r.wire, [&](const qib_oplog_data_t& d) { EXPECT_EQ(d.op, r.code); });
        // One word short, the payload does not decode.
        EXPECT_FALSE(decodes(bytes(r.wire.begin(), r.wire.end() - 4)));
    }
}

// The element-type records that no code carries have routines of their own,
// with the field lists of the creation and change records (codes 143, 89).
TEST(OplogVectors, ElementTypeRecordsWithoutCode) {
    auto mk = [](std::uint32_t own_count) {
        return cat({uuid_words(1), s8("et"), uuid_words(2), words({5}), s8("mgr"), words({1}),
                    words({2, own_count}), uuid_words(3), uuid_words(4), kFstatDb, words({3})});
    };
    const bytes mod = cat({uuid_words(1), uuid_words(2), words({5}), s8(nullptr), words({0}),
                           words({1, 1}), uuid_words(3), words({3})});
    // Decodes to the last byte, encodes back to the same bytes, frees clean.
    auto check = [](const bytes& wire, auto routine, auto* rec, auto inspect) {
        u_int used = 0;
        ASSERT_TRUE(
            xdr_test::decode(wire, [&](XDR* x) { return routine(x, rec, nullptr); }, &used));
        EXPECT_EQ(used, wire.size());
        inspect(*rec);
        bytes again;
        EXPECT_TRUE(xdr_test::encode([&](XDR* x) { return routine(x, rec, nullptr); }, &again));
        EXPECT_EQ(again, wire);
        XDR f = xdr_test::free_stream();
        EXPECT_TRUE(routine(&f, rec, nullptr));
        EXPECT_EQ(rec->oids, nullptr);
    };
    qib_oplog_op_mkeltype_sids_t a;
    check(mk(2), xdr_qib_oplog_op_mkeltype_sids_t, &a, [](const qib_oplog_op_mkeltype_sids_t& r) {
        EXPECT_EQ(str(r.text1), "et");
        EXPECT_EQ(r.mtype, 5);
        EXPECT_EQ(str(r.text2), "mgr");
        ASSERT_EQ(r.n, 2);
        EXPECT_TRUE(is(r.oids[1], 4));
        EXPECT_EQ(r.fstat_db.size, 0x100000010LL);
        EXPECT_EQ(r.globalness, 3);
    });
    qib_oplog_op_modeltype_v3_t b;
    check(mod, xdr_qib_oplog_op_modeltype_v3_t, &b, [](const qib_oplog_op_modeltype_v3_t& r) {
        EXPECT_TRUE(is(r.oid2, 2));
        EXPECT_EQ(r.text, nullptr);
        ASSERT_EQ(r.n, 1);
        EXPECT_TRUE(is(r.oids[0], 3));
        EXPECT_EQ(r.globalness, 3);
    });
    // The same bytes are the records of codes 143 and 89.
    exact(cat({words({143}), mk(2)}), [](const qib_oplog_data_t&) {});
    exact(cat({words({89}), mod}), [](const qib_oplog_data_t&) {});
    // The array's own count above n fails.
    qib_oplog_op_mkeltype_sids_t c;
    EXPECT_FALSE(xdr_test::decode(
        mk(3), [&](XDR* x) { return xdr_qib_oplog_op_mkeltype_sids_t(x, &c, nullptr); }));
    XDR f = xdr_test::free_stream();
    EXPECT_TRUE(xdr_qib_oplog_op_mkeltype_sids_t(&f, &c, nullptr));
}

// ---- Small records ----------------------------------------------------------

TEST(OplogVectors, TypeRemovalsAreTwentyBytes) {
    for (qib_oplog_op_t op : {6, 10, 14, 18, 22, 26, 93, 105}) {
        const bytes wire = cat({words({static_cast<std::uint32_t>(op)}), uuid_words(0x44)});
        ASSERT_EQ(wire.size(), 20u);
        exact(wire, [](const qib_oplog_data_t& d) { EXPECT_TRUE(is(d.u.rmtype.type, 0x44)); });
    }
    for (qib_oplog_op_t op : {7, 11, 15, 19, 23, 27}) {
        exact(cat({words({static_cast<std::uint32_t>(op)}), uuid_words(0x45)}),
              [](const qib_oplog_data_t& d) { EXPECT_TRUE(is(d.u.rmall_of_type_v2.type, 0x45)); });
    }
}

TEST(OplogVectors, AbsentAndPresentOptionalRecords) {
    // Absent: one 0 word.
    exact(cat({words({3}), uuid_words(0x33), words({0, 1})}), [](const qib_oplog_data_t& d) {
        EXPECT_EQ(d.u.modreplica_v2.info, nullptr);
        EXPECT_EQ(d.u.modreplica_v2.flag, 1);
    });
    exact(cat({words({3}), uuid_words(0x33), words({1}), s8("east"), words({0})}),
          [](const qib_oplog_data_t& d) {
              ASSERT_NE(d.u.modreplica_v2.info, nullptr);
              EXPECT_EQ(str(d.u.modreplica_v2.info->name), "east");
          });
    // The newer replica record: a text, then a time.
    exact(cat({words({168}), uuid_words(0x33), words({1}), s8("west"), words({1700000000, 2})}),
          [](const qib_oplog_data_t& d) {
              ASSERT_NE(d.u.modreplica.info, nullptr);
              EXPECT_EQ(d.u.modreplica.info->time, 1700000000);
              EXPECT_EQ(d.u.modreplica.wndx_preserve, 2);
          });
    // A user change with its optional local data (an oid and two texts).
    exact(cat({words({120}), uuid_words(1), words({5}), s8("jo"), s8(nullptr), words({1}),
               uuid_words(2), s8("host"), s8(""), uuid_words(3)}),
          [](const qib_oplog_data_t& d) {
              const auto& r = d.u.moduser;
              EXPECT_EQ(r.user_update, 5u);
              EXPECT_EQ(r.text2, nullptr);
              ASSERT_NE(r.local_user, nullptr);
              EXPECT_EQ(str(r.local_user->text1), "host");
              EXPECT_EQ(str(r.local_user->text2), "");
          });
    // A process definition that is absent.
    exact(cat({words({115}), uuid_words(1), uuid_words(2), words({0})}),
          [](const qib_oplog_data_t& d) { EXPECT_EQ(d.u.store_procdef.procdef, nullptr); });
}

TEST(OplogVectors, AbsentTextIsLengthMinusOne) {
    exact(cat({words({4}), uuid_words(0x34), words({0xFFFFFFFF})}),
          [](const qib_oplog_data_t& d) { EXPECT_EQ(d.u.rnreplica_v2.name, nullptr); });
    exact(cat({words({4}), uuid_words(0x34), words({0})}),
          [](const qib_oplog_data_t& d) { EXPECT_EQ(str(d.u.rnreplica_v2.name), ""); });
    exact(cat({words({4}), uuid_words(0x34), s8("abcd")}),
          [](const qib_oplog_data_t& d) { EXPECT_EQ(str(d.u.rnreplica_v2.name), "abcd"); });
    // A length below -1 fails.
    EXPECT_FALSE(decodes(cat({words({4}), uuid_words(0x34), words({0xFFFFFFFE})})));
}

TEST(OplogVectors, EmptyArraysAndRecordsThatStartWithoutAnOid) {
    // Version removal starts with its count: n = 0, an empty array, the boolean.
    exact(words({35, 0, 0, 1}), [](const qib_oplog_data_t& d) {
        EXPECT_EQ(d.u.rmver.n, 0);
        EXPECT_EQ(d.u.rmver.oids, nullptr);
        EXPECT_EQ(d.u.rmver.flag, 1);
    });
    // A replica created with no epoch rows, then with one (an oid and an id).
    exact(cat({words({1}), uuid_words(1), s8("r1"), uuid_words(2), words({0, 0, 0, 0})}),
          [](const qib_oplog_data_t& d) { EXPECT_EQ(d.u.mkreplica_v2.epoch_rows, nullptr); });
    exact(cat({words({56}), uuid_words(1), words({1, 1}), uuid_words(9), words({77})}),
          [](const qib_oplog_data_t& d) {
              ASSERT_NE(d.u.recreplica.epoch_rows, nullptr);
              EXPECT_TRUE(is(d.u.recreplica.epoch_rows[0].replica, 9));
              EXPECT_EQ(d.u.recreplica.epoch_rows[0].oplog_id, 77u);
          });
    exact(cat({words({135}), s8("map"), uuid_words(1), uuid_words(2)}),
          [](const qib_oplog_data_t& d) { EXPECT_EQ(str(d.u.mkvermap.text), "map"); });
    exact(cat({words({180}), s8("tl"), uuid_words(1), uuid_words(2), kFstatDb}),
          [](const qib_oplog_data_t& d) { EXPECT_EQ(str(d.u.mktimeline.text), "tl"); });
    exact(cat({words({190}), uuid_words(0x55)}),
          [](const qib_oplog_data_t& d) { EXPECT_TRUE(is(d.u.unsetact.uuid, 0x55)); });
    exact(cat({words({192}), uuid_words(0x56)}),
          [](const qib_oplog_data_t& d) { EXPECT_TRUE(is(d.u.unsetstream.uuid, 0x56)); });
}

TEST(OplogVectors, SubRecordArrays) {
    // Replica type filters: the kind, then the oid.
    exact(cat({words({28}), uuid_words(1), uuid_words(2), words({2, 2, 1}), uuid_words(3),
               words({2}), uuid_words(4)}),
          [](const qib_oplog_data_t& d) {
              ASSERT_EQ(d.u.modrptype.n, 2);
              EXPECT_EQ(d.u.modrptype.filters[1].kind, 2);
              EXPECT_TRUE(is(d.u.modrptype.filters[1].oid, 4));
          });
    // A user's local data: an oid and two texts per item.
    exact(cat({words({156}), uuid_words(1), s8("jo"), s8("Jo"), s8("x"), words({1, 1}),
               uuid_words(2), s8("h"), s8(nullptr), kFstatDb}),
          [](const qib_oplog_data_t& d) {
              ASSERT_EQ(d.u.mkuser.n, 1);
              EXPECT_EQ(str(d.u.mkuser.local_users[0].text1), "h");
              EXPECT_EQ(d.u.mkuser.local_users[0].text2, nullptr);
          });
    // A policy's ACLs: a metatype, then an ACL (here none, then an empty one).
    exact(cat({words({207}), uuid_words(1), words({1, 0, 2, 2, 5, 1, 28, 0, 0})}),
          [](const qib_oplog_data_t& d) {
              ASSERT_EQ(d.u.modpolicy.n, 2);
              EXPECT_EQ(d.u.modpolicy.obj_acls[0].mtype, 5);
              EXPECT_EQ(d.u.modpolicy.obj_acls[0].acl, nullptr);
              EXPECT_EQ(d.u.modpolicy.obj_acls[1].mtype, 28);
              EXPECT_NE(d.u.modpolicy.obj_acls[1].acl, nullptr);
          });
}

TEST(OplogVectors, ActivityChangeHasTwoIndependentCounts) {
    auto v4 = [](std::uint32_t m, std::uint32_t m_count) {
        bytes w = cat({words({98}), uuid_words(1), words({3}), s8("a"), uuid_words(2),
                       words({1, 1}), uuid_words(3), s8("b"), s8("c"), words({4, 5, 6, 7, 8}),
                       uuid_words(4), uuid_words(5), words({m, m_count})});
        for (std::uint32_t i = 0; i < m_count; ++i)
            w = cat({w, uuid_words(static_cast<std::uint8_t>(0x90 + i))});
        return w;
    };
    exact(v4(2, 2), [](const qib_oplog_data_t& d) {
        const auto& r = d.u.modactivity_v4;
        EXPECT_EQ(r.act_update, 3u);
        EXPECT_EQ(r.n, 1);
        EXPECT_EQ(r.m, 2);
        EXPECT_EQ(r.sched_priority, 8);
        EXPECT_TRUE(is(r.m_oids[1], 0x91));
    });
    EXPECT_FALSE(decodes(v4(2, 3)));
    EXPECT_FALSE(decodes(v4(1, 2)));
}

// ---- Damaged payloads -------------------------------------------------------

// A count or length that the rest of the stream cannot hold fails before
// anything is allocated for it, on both kinds of memory stream.
TEST(OplogVectors, HostileCountsFailWithoutAllocating) {
    struct hostile {
        const char* what;
        bytes wire;
    };
    const hostile cases[] = {
        {"count field", cat({words({162}), uuid_words(1), words({0x10000000, 0x10000000})})},
        {"count of the array only", cat({words({162}), uuid_words(1), words({1, 0x10000000})})},
        {"text length", cat({words({4}), uuid_words(1), words({0x7FFFFFF0}), words({0, 0})})},
        {"text inside an array",
         cat({words({173}), uuid_words(1), words({0}), kFstatDb, uuid_words(2), words({1, 1}),
              uuid_words(3), words({1, 0x7FFFFFF0, 0})})},
        {"array of records", cat({words({206}), uuid_words(1), uuid_words(2), s8("p"),
                                  words({0, 0, 0, 0x08000000, 0x08000000, 5})})},
        {"standard int array",
         cat({words({174}), uuid_words(1), s8(""), s8(""), uuid_words(2), words({0}), s8(""),
              words({0, 0, 0}), kFstatDb, words({0, 0x40000000, 0x40000000, 1})})},
        {"optional record", cat({words({3}), uuid_words(1), words({1})})},
        {"negative count", cat({words({162}), uuid_words(1), words({0xFFFFFFFF, 0xFFFFFFFF})})},
    };
    for (const auto& h : cases) {
        for (bool own : {false, true}) {
            SCOPED_TRACE(testing::Message() << h.what << (own ? ", growable stream" : ""));
            xdr_test::largest_allocation watch;
            EXPECT_FALSE(decodes(h.wire, own));
            if (xdr_test::largest_allocation::available()) {
                // The decoder's copy of the input and its own records only.
                EXPECT_LT(watch.bytes(), 4096u);
            }
        }
    }
}

// A damaged payload gives a plain failure and leaves nothing allocated
// (the leak checker watches): every byte of a valid payload changed in turn.
TEST(OplogVectors, DamagedBytesFailOrDecodeCleanly) {
    const bytes good = checkin_do(2, 2, 2);
    ASSERT_TRUE(decodes(good));
    int failed = 0;
    for (std::size_t i = 0; i < good.size(); ++i) {
        for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
            bytes bad = good;
            bad[i] ^= flip;
            qib_oplog_data_t d;
            u_int used = 0;
            const bool ok = oplog_values::decode(bad, &d, (i & 1) != 0, &used);
            if (ok) {
                // What decodes encodes, and that encoding is stable (padding
                // and the high bytes of a sid's type word are not kept, so it
                // need not be the damaged bytes themselves).
                bytes again;
                EXPECT_TRUE(oplog_values::encode(&d, &again));
                qib_oplog_data_t d2;
                EXPECT_TRUE(oplog_values::decode(again, &d2));
                bytes third;
                EXPECT_TRUE(oplog_values::encode(&d2, &third));
                EXPECT_EQ(third, again);
                oplog_values::release(&d2);
            } else {
                ++failed;
            }
            oplog_values::release(&d);
        }
    }
    EXPECT_GT(failed, 0);
}

}  // namespace

// The dictionary templates as the engine reads them, against a table of what
// the record layouts state: for every field its number, offset, width, type,
// key kind, sign and dimensions; for every compound key its components with
// their offsets and order; the records' sizes, files and flags; the sets;
// the files.  The schema-54 rows are the schema-80 rows renumbered, except
// for the records whose layouts differ, which have rows of their own.
//
// Row flags: U unsigned, O optional key, B byte array (second dimension),
// An array of n elements, G group, M member of a group.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/schema/layout.h"
#include "db_template.h"
#include "engine/dbtype.h"

namespace {

// One expected field. The number is the record number times 1000 plus the field's position, the
// offset counts from the start of the record's data, and the length covers the whole field, arrays
// included. The defaults describe a signed integer that is no key.
struct fld {
    int num, off, len;
    char type = 'l';
    char key = 'n';
    const char* flags = "";
};
// One component of a compound key: the field it is taken from, its offset inside the key value and
// its sort order, ascending unless the row says 'd'.
struct comp {
    int field, off;
    char order = 'a';
};
// A compound key takes the field numbers that follow its record's last plain field. Record 6 has
// fields 6000 to 6023, so its key is 6024.
struct ckey {
    int num, len;
    char key = 'd';
    bool optional = false;
    std::vector<comp> comps;
};
// One expected record. The fields stand in number order, because the tests derive each number from
// its position in the list. A size of -1 marks the system record, which has neither fields nor
// keys to compare.
struct rec {
    int n, size;
    std::vector<fld> fields;
    std::vector<ckey> keys;
};

// Key kinds for the rows, where n means that the field is no key. The letter 'd' also occurs as a
// literal with two other meanings, the type of an 8-byte field and descending order in a
// component, so the constant is not used there.
constexpr char u = 'u', d = 'd', n = 'n';
constexpr bool opt = true;

// Shorthands for the common widths.
fld w(int num, int off, char key = n, const char* flags = "") {
    // Four bytes, signed unless the flags contain U.
    return {num, off, 4, 'l', key, flags};
}
// Takes no flags argument, so an unsigned field that also needs O or an array size has to be
// written out in full.
fld uw(int num, int off, char key = n) {
    return {num, off, 4, 'l', key, "U"};
}
// The 'd' here is the field type, not the key kind. Fields of this type start on multiples of 8,
// which can leave a gap: record 18 has 4 bytes at 0 and the next field at 8, and so a size of 16.
fld s8(int num, int off, char key = n, const char* flags = "") {
    return {num, off, 8, 'd', key, flags};
}
// The B flag makes the field test expect the dimensions 16, 1 and 0 for such a field.
fld b16(int num, int off) {
    return {num, off, 16, 'c', n, "B"};
}

// The expected dictionary for schema 80, and the source from which most schema-54 rows are
// derived. A change to one of those rows therefore changes the expectation for both schemas,
// unless the record is listed in differing80.
const std::vector<rec>& schema80_rows() {
    // Record 2 shows the arithmetic: its five-element array starts at 12 and takes 20 bytes, the
    // next field is at 32, and the size is 36. Sizes include padding at the end: record 5 ends at
    // 32 + 89 = 121 and is stated as 128. In record 29 the group 29005 covers the same bytes, 20
    // to 27, as its members 29006 and 29007, and group and members each have a number.
    static const std::vector<rec> rows = {
        {0, 12, {uw(0, 0), uw(1, 4), uw(2, 8)}, {}},
        {1, 12, {uw(1000, 0), uw(1001, 4), uw(1002, 8)}, {}},
        {2,
         36,
         {uw(2000, 0), w(2001, 4), uw(2002, 8), {2003, 12, 20, 'l', n, "A5"}, uw(2004, 32)},
         {}},
        {3, -1, {}, {}},
        {4, 16, {s8(4000, 0, d), s8(4001, 8, d)}, {}},
        {5,
         128,
         {uw(5000, 0),
          w(5001, 4, d, "O"),
          w(5002, 8),
          s8(5003, 16),
          s8(5004, 24),
          {5005, 32, 89, 'c', n, "B"}},
         {}},
        {6,
         120,
         {b16(6000, 0),   uw(6001, 16, d), w(6002, 20),   s8(6003, 24, d, "O"), w(6004, 32),
          w(6005, 36, u), uw(6006, 40),    uw(6007, 44),  uw(6008, 48),         w(6009, 52),
          uw(6010, 56),   uw(6011, 60),    uw(6012, 64),  uw(6013, 68),         s8(6014, 72),
          s8(6015, 80),   uw(6016, 88),    uw(6017, 92),  uw(6018, 96),         uw(6019, 100),
          uw(6020, 104),  uw(6021, 108),   uw(6022, 112), uw(6023, 116)},
         {{6024, 12, d, opt, {{6006, 0}, {6002, 4}, {6005, 8}}}}},
        {7, 8, {w(7000, 0, d), w(7001, 4, d)}, {}},
        {8, 16, {w(8000, 0, d), w(8001, 4), s8(8002, 8)}, {}},
        {9, 8, {w(9000, 0, d), w(9001, 4)}, {{9002, 8, d, false, {{9000, 0}, {9001, 4}}}}},
        {10,
         48,
         {w(10000, 0, u), w(10001, 4), w(10002, 8), w(10003, 12), s8(10004, 16), s8(10005, 24),
          w(10006, 32), w(10007, 36), w(10008, 40)},
         {{10009, 12, d, false, {{10001, 0}, {10002, 4}, {10003, 8}}}}},
        {11, 4, {w(11000, 0, u)}, {}},
        {12, 4, {w(12000, 0, d)}, {}},
        {13, 4, {w(13000, 0, d)}, {}},
        {14,
         16,
         {w(14000, 0, u), w(14001, 4, d), w(14002, 8), w(14003, 12)},
         {{14004, 8, d, false, {{14002, 0}, {14001, 4}}}}},
        {15,
         24,
         {w(15000, 0, d), w(15001, 4), w(15002, 8), w(15003, 12), s8(15004, 16)},
         {{15005, 24, d, false, {{15000, 0}, {15002, 4}, {15001, 8}, {15004, 16}}}}},
        {16, 40, {w(16000, 0, u), s8(16001, 8), uw(16002, 16), s8(16003, 24), w(16004, 32)}, {}},
        {17, 32, {w(17000, 0, u), s8(17001, 8), s8(17002, 16), s8(17003, 24)}, {}},
        {18, 16, {w(18000, 0, u), s8(18001, 8)}, {}},
        {19, 16, {w(19000, 0, u), s8(19001, 8)}, {}},
        {20,
         32,
         {w(20000, 0, u), s8(20001, 8), w(20002, 16), w(20003, 20, d), w(20004, 24, d),
          w(20005, 28, d)},
         {}},
        {21, 8, {w(21000, 0, u), w(21001, 4)}, {}},
        {22, 4, {w(22000, 0, u)}, {}},
        {23,
         136,
         {w(23000, 0, d), w(23001, 4, d), b16(23002, 8), b16(23003, 24), b16(23004, 40),
          b16(23005, 56), b16(23006, 72), b16(23007, 88), b16(23008, 104), b16(23009, 120)},
         {}},
        {24,
         48,
         {w(24000, 0, u), w(24001, 4), w(24002, 8), w(24003, 12), s8(24004, 16), s8(24005, 24),
          s8(24006, 32), w(24007, 40), w(24008, 44)},
         {}},
        {25, 36, {b16(25000, 0), uw(25001, 16, d), b16(25002, 20)}, {}},
        {26, 24, {w(26000, 0, u), s8(26001, 8), uw(26002, 16)}, {}},
        {27, 24, {w(27000, 0, u), w(27001, 4), {27002, 8, 12, 'l', n, "A3"}, w(27003, 20)}, {}},
        {28,
         24,
         {w(28000, 0, u), w(28001, 4), w(28002, 8), w(28003, 12), w(28004, 16), w(28005, 20)},
         {{28006, 12, d, false, {{28003, 0}, {28001, 4}, {28000, 8}}},
          {28007, 12, d, false, {{28001, 0}, {28002, 4}, {28000, 8}}}}},
        {29,
         32,
         {w(29000, 0, u),
          w(29001, 4),
          w(29002, 8),
          w(29003, 12),
          w(29004, 16),
          {29005, 20, 8, 'g', n, "G"},
          w(29006, 20, n, "M"),
          w(29007, 24, n, "M"),
          w(29008, 28)},
         {{29009, 12, d, false, {{29002, 0}, {29003, 4}, {29000, 8}}}}},
        {30,
         28,
         {w(30000, 0, u), w(30001, 4), w(30002, 8), w(30003, 12), w(30004, 16), w(30005, 20),
          w(30006, 24)},
         {{30007, 8, d, false, {{30002, 0}, {30004, 4}}},
          {30008, 12, d, false, {{30001, 0}, {30004, 4}, {30000, 8}}}}},
        {31, 24, {w(31000, 0, u), s8(31001, 8, d), w(31002, 16)}, {}},
        {32,
         56,
         {uw(32000, 0, u), uw(32001, 4), uw(32002, 8), uw(32003, 12), uw(32004, 16), uw(32005, 20),
          uw(32006, 24), uw(32007, 28), s8(32008, 32), s8(32009, 40), s8(32010, 48)},
         {{32011, 12, d, false, {{32004, 0, 'd'}, {32005, 4, 'd'}, {32000, 8, 'd'}}},
          {32012, 16, d, opt, {{32002, 0}, {32004, 4, 'd'}, {32005, 8, 'd'}, {32000, 12, 'd'}}},
          {32013, 16, d, false, {{32001, 0}, {32004, 4, 'd'}, {32005, 8, 'd'}, {32000, 12, 'd'}}}}},
        {33,
         16,
         {w(33000, 0), w(33001, 4), w(33002, 8), w(33003, 12)},
         {{33004, 12, d, false, {{33000, 0}, {33001, 4}, {33002, 8}}}}},
        {34, 8, {w(34000, 0, u), w(34001, 4)}, {}},
        {35,
         128,
         {w(35000, 0),
          w(35001, 4),
          w(35002, 8),
          w(35003, 12),
          uw(35004, 16),
          w(35005, 20),
          w(35006, 24),
          s8(35007, 32),
          {35008, 40, 81, 'c', n, "B"}},
         {{35009, 8, d, false, {{35000, 0}, {35002, 4}}},
          {35010, 8, d, false, {{35000, 0}, {35001, 4}}},
          {35011, 12, d, opt, {{35005, 0}, {35004, 4}, {35003, 8}}},
          {35012, 8, d, false, {{35005, 0}, {35004, 4}}}}},
        {36, 16, {w(36000, 0, u), s8(36001, 8)}, {}},
        {37,
         24,
         {w(37000, 0, u), w(37001, 4), w(37002, 8), w(37003, 12), s8(37004, 16)},
         {{37005, 8, d, false, {{37002, 0}, {37000, 4}}}}},
        {38,
         12,
         {w(38000, 0), w(38001, 4), w(38002, 8)},
         {{38003, 8, d, false, {{38000, 0}, {38002, 4}}}}},
        {39, 32, {w(39000, 0, u), s8(39001, 8), w(39002, 16), w(39003, 20), w(39004, 24)}, {}},
        {40,
         24,
         {w(40000, 0), s8(40001, 8), w(40002, 16)},
         {{40003, 8, d, false, {{40000, 0}, {40002, 4}}}}},
        {41, 32, {w(41000, 0, u), s8(41001, 8), s8(41002, 16), w(41003, 24), w(41004, 28)}, {}},
        {42, 8, {w(42000, 0), w(42001, 4)}, {{42002, 8, d, false, {{42000, 0}, {42001, 4}}}}},
        {43,
         128,
         {w(43000, 0),
          w(43001, 4),
          w(43002, 8),
          w(43003, 12),
          w(43004, 16),
          w(43005, 20),
          uw(43006, 24),
          w(43007, 28),
          s8(43008, 32),
          {43009, 40, 81, 'c', n, "B"}},
         {{43010, 8, d, false, {{43002, 0}, {43001, 4}}},
          {43011, 20, d, opt, {{43001, 0}, {43006, 4}, {43003, 8}, {43004, 12}, {43005, 16, 'd'}}},
          {43012, 12, d, opt, {{43001, 0}, {43006, 4}, {43002, 8}}},
          {43013, 16, d, opt, {{43001, 0}, {43003, 4}, {43004, 8}, {43005, 12, 'd'}}}}},
        {44,
         24,
         {w(44000, 0), w(44001, 4), w(44002, 8), w(44003, 12), w(44004, 16), w(44005, 20)},
         {{44006, 8, d, false, {{44000, 0}, {44004, 4}}}}},
        {45,
         40,
         {w(45000, 0), w(45001, 4), uw(45002, 8), uw(45003, 12), s8(45004, 16), s8(45005, 24),
          w(45006, 32)},
         {{45007,
           32,
           d,
           false,
           {{45001, 0},
            {45005, 8},
            {45002, 16},
            {45003, 20},
            {45006, 24, 'd'},
            {45000, 28, 'd'}}}}},
        {46, 24, {b16(46000, 0), w(46001, 16, d), w(46002, 20)}, {}},
        {47,
         44,
         {b16(47000, 0), uw(47001, 16), b16(47002, 20), uw(47003, 36), w(47004, 40)},
         {{47005, 8, d, false, {{47001, 0}, {47003, 4}}},
          {47006, 8, d, false, {{47003, 0}, {47001, 4}}}}},
        {48,
         80,
         {w(48000, 0, u), w(48001, 4), w(48002, 8), s8(48003, 16), w(48004, 24), w(48005, 28),
          w(48006, 32), w(48007, 36), w(48008, 40), w(48009, 44), s8(48010, 48), s8(48011, 56),
          w(48012, 64), w(48013, 68), w(48014, 72)},
         {}},
        {49, 20, {b16(49000, 0), w(49001, 16, d)}, {}},
        {50,
         20,
         {uw(50000, 0), uw(50001, 4), uw(50002, 8), uw(50003, 12), w(50004, 16)},
         {{50005, 12, u, false, {{50000, 0}, {50001, 4}, {50002, 8}}},
          {50006, 12, d, false, {{50001, 0}, {50003, 4}, {50004, 8}}}}},
        {51,
         32,
         {w(51000, 0, u), w(51001, 4), s8(51002, 8), s8(51003, 16), w(51004, 24), w(51005, 28)},
         {}},
        {52,
         48,
         {w(52000, 0, u),
          w(52001, 4),
          w(52002, 8),
          b16(52003, 12),
          b16(52004, 28),
          {52005, 44, 1, 'c'}},
         {{52006, 12, d, false, {{52001, 0}, {52005, 4}, {52000, 8}}},
          {52007, 12, d, opt, {{52002, 0}, {52005, 4}, {52000, 8}}}}},
        {53,
         68,
         {w(53000, 0, d, "O"),
          w(53001, 4),
          b16(53002, 8),
          uw(53003, 24, d),
          w(53004, 28),
          b16(53005, 32),
          b16(53006, 48),
          {53007, 64, 1, 'c'}},
         {{53008, 12, d, false, {{53004, 0}, {53007, 4}, {53000, 8}}}}},
        {54,
         56,
         {w(54000, 0, u), s8(54001, 8, d), s8(54002, 16), s8(54003, 24), w(54004, 32),
          w(54005, 36, d), w(54006, 40), w(54007, 44, d), w(54008, 48, d)},
         {{54009, 8, d, false, {{54006, 0}, {54000, 4}}},
          {54010, 8, d, false, {{54006, 0}, {54008, 4}}},
          {54011, 8, d, false, {{54005, 0}, {54007, 4}}},
          {54012, 12, d, false, {{54003, 0}, {54000, 8}}}}},
        {55, 8, {w(55000, 0, u), w(55001, 4)}, {}},
        {56,
         32,
         {w(56000, 0, u), w(56001, 4), w(56002, 8), w(56003, 12), w(56004, 16), s8(56005, 24)},
         {}},
        {57,
         72,
         {w(57000, 0, u),
          {57001, 4, 32, 'l', n, "UA8"},
          w(57002, 36),
          w(57003, 40),
          w(57004, 44),
          s8(57005, 48),
          s8(57006, 56),
          s8(57007, 64)},
         {{57008, 8, d, false, {{57002, 0}, {57000, 4}}}}},
        {58,
         12,
         {w(58000, 0), w(58001, 4), w(58002, 8)},
         {{58003, 12, d, false, {{58000, 0}, {58002, 4}, {58001, 8}}},
          {58004, 12, d, false, {{58001, 0}, {58002, 4}, {58000, 8}}}}},
        {59, 16, {w(59000, 0, u), w(59001, 4), s8(59002, 8)}, {}},
        {60, 24, {w(60000, 0, u), s8(60001, 8), w(60002, 16), w(60003, 20)}, {}},
        {61,
         12,
         {w(61000, 0), w(61001, 4), uw(61002, 8)},
         {{61003, 8, d, false, {{61000, 0}, {61001, 4}}}}},
        {62,
         20,
         {w(62000, 0), w(62001, 4), uw(62002, 8), w(62003, 12), uw(62004, 16)},
         {{62005, 16, d, false, {{62000, 0}, {62001, 4}, {62002, 8}, {62003, 12}}}}},
        {63,
         64,
         {uw(63000, 0, d), w(63001, 4), uw(63002, 8), w(63003, 12), uw(63004, 16), w(63005, 20),
          uw(63006, 24), w(63007, 28), w(63008, 32), uw(63009, 36), w(63010, 40), s8(63011, 48),
          s8(63012, 56)},
         {{63013, 8, d, false, {{63005, 0}, {63006, 4}}}}},
        {64,
         32,
         {w(64000, 0, u), w(64001, 4), w(64002, 8), w(64003, 12), s8(64004, 16), s8(64005, 24)},
         {}},
        {65,
         96,
         {w(65000, 0, u), w(65001, 4), w(65002, 8), w(65003, 12), w(65004, 16), w(65005, 20),
          b16(65006, 24), w(65007, 40), s8(65008, 48), s8(65009, 56), s8(65010, 64), s8(65011, 72),
          uw(65012, 80), uw(65013, 84), s8(65014, 88)},
         {{65015, 8, d, false, {{65002, 0}, {65000, 4}}},
          {65016, 12, d, false, {{65007, 0}, {65004, 4}, {65000, 8}}}}},
        {66,
         32,
         {w(66000, 0), w(66001, 4), w(66002, 8), w(66003, 12), w(66004, 16), uw(66005, 20),
          uw(66006, 24), w(66007, 28)},
         {}},
        {67,
         12,
         {w(67000, 0), w(67001, 4), w(67002, 8)},
         {{67003, 12, d, false, {{67002, 0}, {67001, 4}, {67000, 8}}}}},
        {68, 24, {w(68000, 0, u), s8(68001, 8), w(68002, 16)}, {}},
        {69,
         40,
         {w(69000, 0, u), s8(69001, 8), s8(69002, 16), s8(69003, 24), w(69004, 32), w(69005, 36)},
         {}},
        {70,
         24,
         {w(70000, 0), s8(70001, 8), s8(70002, 16)},
         {{70003, 16, d, false, {{70000, 0}, {70001, 8}}},
          {70004, 16, d, false, {{70000, 0}, {70002, 8}}}}},
        {71,
         16,
         {w(71000, 0, u), w(71001, 4), w(71002, 8), w(71003, 12)},
         {{71004, 12, d, false, {{71002, 0}, {71003, 4}, {71001, 8}}},
          {71005, 12, d, false, {{71001, 0}, {71002, 4}, {71003, 8}}}}},
        {72, 8, {uw(72000, 0, u), w(72001, 4)}, {}},
        {73, 8, {w(73000, 0, u), w(73001, 4)}, {}},
        {74,
         128,
         {w(74000, 0), w(74001, 4), s8(74002, 8), w(74003, 16), {74004, 20, 102, 'c', n, "B"}},
         {{74005, 8, d, false, {{74000, 0}, {74001, 4}}}}},
        {75,
         40,
         {b16(75000, 0), uw(75001, 16), w(75002, 20, d, "O"), s8(75003, 24), w(75004, 32),
          w(75005, 36)},
         {{75006, 16, d, false, {{75001, 0}, {75003, 8}}}}},
        {76, 16, {w(76000, 0), s8(76001, 8)}, {}},
        {77,
         104,
         {s8(77000, 0),
          b16(77001, 8),
          s8(77002, 24),
          s8(77003, 32),
          s8(77004, 40),
          uw(77005, 48),
          w(77006, 52),
          w(77007, 56),
          w(77008, 60),
          {77009, 64, 34, 'c', n, "B"}},
         {{77010, 12, d, false, {{77000, 0}, {77005, 8}}}}},
        {78,
         28,
         {w(78000, 0), w(78001, 4), w(78002, 8), w(78003, 12), w(78004, 16), w(78005, 20),
          w(78006, 24)},
         {{78007,
           24,
           d,
           false,
           {{78000, 0}, {78004, 4}, {78001, 8}, {78005, 12}, {78006, 16}, {78002, 20}}}}},
        {79,
         40,
         {s8(79000, 0), s8(79001, 8), s8(79002, 16), w(79003, 24), uw(79004, 28), w(79005, 32),
          w(79006, 36)},
         {{79007, 16, d, false, {{79000, 0}, {79003, 8}, {79004, 12}}}}},
        {80,
         128,
         {w(80000, 0),
          s8(80001, 8),
          s8(80002, 16),
          w(80003, 24),
          w(80004, 28),
          w(80005, 32),
          {80006, 36, 86, 'c', n, "B"}},
         {{80007, 16, d, false, {{80000, 0}, {80001, 8}}}}},
        {81,
         40,
         {w(81000, 0, u), w(81001, 4), s8(81002, 8), s8(81003, 16), s8(81004, 24), w(81005, 32)},
         {}},
        {82, 24, {w(82000, 0, u), s8(82001, 8, d), w(82002, 16), w(82003, 20)}, {}},
        {83,
         12,
         {w(83000, 0), w(83001, 4), w(83002, 8)},
         {{83003, 8, d, false, {{83001, 0}, {83000, 4}}},
          {83004, 8, d, false, {{83000, 0}, {83001, 4}}},
          {83005, 12, d, opt, {{83002, 0}, {83001, 4}, {83000, 8}}}}},
    };
    // The static table is built on the first call and lives until the program ends, so the
    // reference stays valid. Callers that need changed rows work on copies.
    return rows;
}

// Schema-54 records whose layouts differ from their schema-80 twins.
const std::vector<rec>& schema54_own_rows() {
    // These rows already use schema-54 numbers and are not renumbered. Record 39, the twin of
    // schema-80 record 57, shows the kind of difference: its array has 4 elements where the twin
    // has 8, so the later fields start 16 bytes earlier and the size is 56, not 72.
    static const std::vector<rec> rows = {
        {6,
         120,
         {b16(6000, 0),   uw(6001, 16, d), w(6002, 20),  s8(6003, 24, d, "O"), w(6004, 32),
          w(6005, 36, u), uw(6006, 40),    uw(6007, 44), w(6008, 48),          uw(6009, 52),
          uw(6010, 56),   uw(6011, 60),    uw(6012, 64), s8(6013, 72),         s8(6014, 80),
          uw(6015, 88),   uw(6016, 92),    uw(6017, 96), uw(6018, 100),        uw(6019, 104),
          uw(6020, 108),  uw(6021, 112),   uw(6022, 116)},
         {}},
        {14,
         56,
         {uw(14000, 0, u), uw(14001, 4), uw(14002, 8), uw(14003, 12), uw(14004, 16), uw(14005, 20),
          uw(14006, 24), s8(14007, 32), s8(14008, 40), s8(14009, 48)},
         {{14010, 8, d, false, {{14004, 0, 'd'}, {14000, 4, 'd'}}},
          {14011, 12, d, opt, {{14002, 0}, {14004, 4, 'd'}, {14000, 8, 'd'}}},
          {14012, 12, d, false, {{14001, 0}, {14004, 4, 'd'}, {14000, 8, 'd'}}}}},
        {17,
         128,
         {w(17000, 0),
          w(17001, 4),
          w(17002, 8),
          w(17003, 12),
          w(17004, 16),
          s8(17005, 24),
          {17006, 32, 90, 'c', n, "B"}},
         {{17007, 8, d, false, {{17000, 0}, {17002, 4}}},
          {17008, 8, d, false, {{17000, 0}, {17001, 4}}}}},
        {19, 24, {w(19000, 0, u), w(19001, 4), w(19002, 8), s8(19003, 16)}, {}},
        {30,
         72,
         {w(30000, 0, u), w(30001, 4), w(30002, 8), s8(30003, 16), w(30004, 24), w(30005, 28),
          w(30006, 32), w(30007, 36), w(30008, 40), w(30009, 44), s8(30010, 48), s8(30011, 56),
          w(30012, 64), w(30013, 68)},
         {}},
        {36,
         40,
         {w(36000, 0, u), s8(36001, 8, d), s8(36002, 16), s8(36003, 24), w(36004, 32)},
         {{36005, 12, d, false, {{36003, 0}, {36000, 8}}}}},
        {39,
         56,
         {w(39000, 0, u),
          {39001, 4, 16, 'l', n, "UA4"},
          w(39002, 20),
          w(39003, 24),
          w(39004, 28),
          s8(39005, 32),
          s8(39006, 40),
          s8(39007, 48)},
         {{39008, 8, d, false, {{39002, 0}, {39000, 4}}}}},
        {42, 24, {w(42000, 0, u), s8(42001, 8), w(42002, 16)}, {}},
        {44,
         16,
         {w(44000, 0), w(44001, 4), w(44002, 8), uw(44003, 12)},
         {{44004, 12, d, false, {{44000, 0}, {44001, 4}, {44002, 8}}}}},
        {45,
         56,
         {uw(45000, 0, d), w(45001, 4), w(45002, 8), w(45003, 12), uw(45004, 16), w(45005, 20),
          w(45006, 24), uw(45007, 28), w(45008, 32), s8(45009, 40), s8(45010, 48)},
         {{45011, 8, d, false, {{45003, 0}, {45004, 4}}}}},
    };
    return rows;
}

// Schema-80 records whose schema-54 twins have layouts of their own.
const std::set<int> differing80 = {6, 32, 35, 37, 48, 54, 57, 60, 62, 63};

// Records 0 to 7 keep their numbers. Records 8 to 25 have no counterpart, so later ones move down
// by those 18: 26 becomes 8 and 81 becomes 63. The function must not be called for 8 to 25, since
// 25 would become 7 and collide with the real record 7.
int to54(int n80) {
    return n80 < 8 ? n80 : n80 - 18;
}
int field54(int num) {
    // Renumbers the record part and keeps the position within the record, so 28006 becomes 10006.
    return to54(num / 1000) * 1000 + num % 1000;
}

// The schema-54 table: the twins renumbered, then the records of their own.
std::vector<rec> schema54_rows() {
    std::vector<rec> out;
    for (const rec& r : schema80_rows()) {
        // These 18 schema-80 records do not exist in schema 54, and to54 has no valid answer for
        // them.
        if (r.n >= 8 && r.n <= 25) continue;
        // Records 82 and 83 have no counterpart either. Of the 84 rows, 18 + 2 + 10 are skipped,
        // which leaves 54, and the ten rows appended at the end bring the table to the expected
        // 64.
        if (r.n >= 82 || differing80.count(r.n)) continue;
        // The row is copied because the schema-80 table is shared and must stay as it is.
        rec t = r;
        t.n = to54(r.n);
        for (fld& f : t.fields) f.num = field54(f.num);
        // A key carries field numbers in two places, its own and those of its components, and both
        // have to move. Offsets, lengths and sort orders stay the same.
        for (ckey& k : t.keys) {
            k.num = field54(k.num);
            for (comp& c : k.comps) c.field = field54(c.field);
        }
        out.push_back(t);
    }
    // This puts the rows out of record order, which does no harm because the field test looks each
    // record up by its number.
    for (const rec& r : schema54_own_rows()) out.push_back(r);
    return out;
}

// Each set has one owner type and one member type, so a single row describes it completely.
struct set_row {
    int set, owner, member;
};
// A record type may own sets of its own type, as in sets 7 and 12, and two sets may join the same
// pair, as sets 9 and 10 do. A set is therefore identified by its number and not by its owner and
// member.
const std::vector<set_row> sets80 = {
    {0, 3, 2},    {1, 9, 8},    {2, 12, 13},  {3, 11, 12}, {4, 18, 17},  {5, 19, 17},
    {6, 20, 16},  {7, 20, 20},  {8, 20, 19},  {9, 21, 20}, {10, 21, 20}, {11, 22, 21},
    {12, 22, 22}, {13, 22, 21}, {14, 44, 45}, {15, 3, 48}, {16, 48, 49}, {17, 65, 67},
    {18, 69, 70}, {19, 75, 76}, {20, 77, 78}};
// Owners and members follow to54, but the set numbers simply close up. Set 16 with records 48 and
// 49 becomes set 3 with 30 and 31, and set 17 with 65 and 67 becomes set 4 with 47 and 49. The
// system record stays 3.
const std::vector<set_row> sets54 = {{0, 3, 2},   {1, 26, 27}, {2, 3, 30},  {3, 30, 31},
                                     {4, 47, 49}, {5, 51, 52}, {6, 57, 58}, {7, 59, 60}};

// What differs between the two schemas in the file and record checks. The second-area records are
// the same pair of twins: 46 and 47 in schema 80 are 28 and 29 in schema 54.
struct schema_case {
    int schema;
    int nrecords;
    std::set<int> area2;  // records in the second data file
    // Indexed like the file table: first data file, first key file, second data file, second key
    // file.
    int slot_sizes[4];
};

// Opens a database made from the schema's template before each test. The tests then read the
// dictionary from the engine's global tables and not through the database object.
class SchemaParts : public ::testing::TestWithParam<schema_case> {
protected:
    void SetUp() override {
        db = std::make_unique<db_test::template_db>(GetParam().schema);
        // The global tables describe the schema only after a successful open. A fatal failure in
        // SetUp makes the framework skip the test body, so the tests never compare stale tables.
        ASSERT_EQ(db->open("o"), 0);
    }
    std::unique_ptr<db_test::template_db> db;

    // The field table index of a field number.
    static int index_of(int num) {
        // Field entries of a record lie next to each other, starting at rt_fields. For 29006 this
        // is the first field of record 29 plus 6. Compound keys are found in the same way.
        const RECORD_ENTRY& r = db_global.record_table[num / 1000];
        return r.rt_fields + num % 1000;
    }
};

TEST_P(SchemaParts, FilesHeaderAndRecordEntries) {
    const schema_case& c = GetParam();
    const ENGINE_STATE& g = db_global;
    EXPECT_EQ(g.page_size, 4096);
    ASSERT_EQ(g.size_ft, 4);
    // Data and key files alternate, so an even index is a data file and an odd one a key file. The
    // later checks of file 0 or 2 and of key file 1 or 3 rest on this order.
    const char* names[] = {"qib_db.d1", "qib_db.k1", "qib_db.d2", "qib_db.k2"};
    for (int i = 0; i < 4; ++i) {
        const FILE_ENTRY& f = g.file_table[i];
        std::string name = f.ft_name;
        // The name in the table may carry a directory. Without a slash, rfind gives npos, adding 1
        // wraps to 0, and the whole name is compared.
        EXPECT_EQ(name.substr(name.rfind('/') + 1), names[i]);
        EXPECT_EQ(f.ft_type, i % 2 == 0 ? 'd' : 'k') << i;
        EXPECT_EQ(f.ft_pgsize, 4096) << i;
        EXPECT_EQ(f.ft_slsize, c.slot_sizes[i]) << i;
        // Slots per page are what remains after 4 bytes in a data page or 14 in a key page,
        // divided by the slot size and rounded down. For schema 80 this gives 4092 / 186 = 22 in
        // the first data file and 4082 / 50 = 81 in the first key file.
        EXPECT_EQ(f.ft_slots, (4096 - (i % 2 == 0 ? 4 : 14)) / c.slot_sizes[i]) << i;
        EXPECT_EQ(f.ft_flags & FT_STATIC, 0) << "no static file";
    }
    ASSERT_EQ(g.size_rt, c.nrecords);
    EXPECT_EQ(g.size_srt, 0) << "no sort fields";
    EXPECT_EQ(g.db_tsrecs, 0) << "no record type is timestamped";
    EXPECT_EQ(g.db_tssets, 0) << "no set is timestamped";
    // Record 3 is the system record, slot 1 of the first data file.
    EXPECT_EQ(g.record_table[3].rt_fdtot, -1);
    EXPECT_EQ(g.record_table[3].rt_file, 0);
    EXPECT_EQ(g.db_table[0].sysdba, make_dba(0, 1));
    for (int r = 0; r < c.nrecords; ++r) {
        bool area2 = c.area2.count(r) > 0;
        EXPECT_EQ(g.record_table[r].rt_file, area2 ? 2 : 0) << "record " << r;
        EXPECT_EQ(g.record_table[r].rt_flags & RT_TIMESTAMP, 0) << "record " << r;
        // A field count of -1 is reserved for the system record. It also keeps the loop over the
        // fields below from running for that record.
        if (r != 3) {
            EXPECT_NE(g.record_table[r].rt_fdtot, -1) << "record " << r;
        }
        // Every key of an area's record lies in the area's key file.
        for (int i = 0; i < g.record_table[r].rt_fdtot; ++i) {
            const FIELD_ENTRY& f = g.field_table[g.record_table[r].rt_fields + i];
            // A key file is compared just for fields that are keys. Compound keys are entries of
            // the same table and are covered too.
            if (f.fd_key != 'n') {
                EXPECT_EQ(f.fd_keyfile, area2 ? 3 : 1) << "record " << r;
            }
        }
    }
}

TEST_P(SchemaParts, FieldsAndKeysAsTheLayoutsState) {
    const schema_case& c = GetParam();
    const ENGINE_STATE& g = db_global;
    std::vector<rec> rows = c.schema == 80 ? schema80_rows() : schema54_rows();
    // Together with the duplicate check below, the equal count shows that no record of the schema
    // lacks a row.
    ASSERT_EQ(static_cast<int>(rows.size()), c.nrecords);
    std::set<int> seen;
    for (const rec& r : rows) {
        SCOPED_TRACE("record " + std::to_string(r.n));
        ASSERT_TRUE(seen.insert(r.n).second) << "record listed twice";
        // Stops before a number beyond the table is used as an index.
        ASSERT_LT(r.n, g.size_rt);
        const RECORD_ENTRY& re = g.record_table[r.n];
        if (r.size < 0) continue;  // the system record
        // Record n is entry n, with the stated data size and number of fields.
        EXPECT_EQ(re.rt_len - re.rt_data, r.size);
        // Plain fields and compound keys share one count. For record 6 that is 24 fields plus 1
        // key, so 25.
        ASSERT_EQ(re.rt_fdtot, static_cast<int>(r.fields.size() + r.keys.size()));
        // This bit must be set exactly when the record has at least one compound key.
        EXPECT_EQ((re.rt_flags & 0x10) != 0, !r.keys.empty());
        // Collected before the fields are checked, because a field's entry states whether some
        // compound key uses it, while the rows state that only on the key's side. Key 9002 makes
        // both 9000 and 9001 such fields.
        std::set<int> components;
        for (const ckey& k : r.keys)
            for (const comp& cp : k.comps) components.insert(cp.field);
        for (std::size_t i = 0; i < r.fields.size(); ++i) {
            const fld& want = r.fields[i];
            SCOPED_TRACE("field " + std::to_string(want.num));
            // Checks the table itself: a skipped or swapped row would otherwise be compared with
            // the wrong dictionary entry.
            ASSERT_EQ(want.num, r.n * 1000 + static_cast<int>(i)) << "fields numbered in order";
            const FIELD_ENTRY& f = g.field_table[index_of(want.num)];
            std::string flags = want.flags;
            EXPECT_EQ(f.fd_rec, r.n);
            // For a plain field fd_ptr is an offset from the start of the record, so the start of
            // the data is taken off to match the row.
            EXPECT_EQ(f.fd_ptr - re.rt_data, want.off);
            EXPECT_EQ(f.fd_len, want.len);
            EXPECT_EQ(f.fd_type, flags.find('G') != std::string::npos ? 'g' : want.type);
            EXPECT_EQ(f.fd_key, want.key);
            EXPECT_EQ((f.fd_flags & FD_UNSIGNED) != 0, flags.find('U') != std::string::npos);
            EXPECT_EQ(fd_optkey(f) != 0, flags.find('O') != std::string::npos);
            EXPECT_EQ((f.fd_flags & FD_STRUCTFLD) != 0, flags.find('M') != std::string::npos);
            EXPECT_EQ((f.fd_flags & FD_COMKEYED) != 0, components.count(want.num) > 0);
            EXPECT_EQ(f.fd_flags & FD_SORTFLD, 0);
            int dims[3] = {0, 0, 0};
            // A byte array has its length as first dimension and 1 as second: field 5005, with 89
            // bytes, gives 89, 1 and 0.
            if (flags.find('B') != std::string::npos) {
                dims[0] = want.len;
                dims[1] = 1;
            }
            // The element count stands directly after the A, and stoi throws if no digit follows.
            // "UA8" gives the dimensions 8, 0 and 0, while the row's length holds the 32 bytes.
            if (std::size_t a = flags.find('A'); a != std::string::npos)
                dims[0] = std::stoi(flags.substr(a + 1));
            for (int j = 0; j < 3; ++j) EXPECT_EQ(f.fd_dim[j], dims[j]) << "dimension " << j;
        }
        std::set<int> optional_bits;
        for (std::size_t i = 0; i < r.keys.size(); ++i) {
            const ckey& want = r.keys[i];
            SCOPED_TRACE("key " + std::to_string(want.num));
            // The keys continue the numbering after the last plain field, in the order in which
            // the row lists them.
            ASSERT_EQ(want.num, r.n * 1000 + static_cast<int>(r.fields.size() + i));
            int idx = index_of(want.num);
            const FIELD_ENTRY& f = g.field_table[idx];
            EXPECT_EQ(f.fd_type, 'k');
            EXPECT_EQ(f.fd_key, want.key);
            EXPECT_EQ(f.fd_len, want.len);
            EXPECT_EQ(fd_optkey(f) != 0, want.optional);
            // For an entry of type 'k', fd_ptr is not an offset but the index of the key's first
            // component in the key table. The entry found there must point back to this key.
            ASSERT_EQ(g.key_table[f.fd_ptr].kt_key, idx);
            // Components lie one after another in the key table, in the order in which they are
            // compared. Key 32012, for example, has offsets 0, 4, 8 and 12 with orders a, d, d and
            // d.
            for (std::size_t j = 0; j < want.comps.size(); ++j) {
                const KEY_ENTRY& ke = g.key_table[f.fd_ptr + j];
                EXPECT_EQ(ke.kt_key, idx) << "component " << j;
                EXPECT_EQ(ke.kt_field, index_of(want.comps[j].field)) << "component " << j;
                EXPECT_EQ(ke.kt_ptr, want.comps[j].off) << "component " << j;
                EXPECT_EQ(ke.kt_sort, want.comps[j].order) << "component " << j;
            }
            // The entry after the last expected component must belong to another key, or else the
            // dictionary has a component that the row does not list. For the last key of the table
            // there is no such entry to read.
            int next = f.fd_ptr + static_cast<int>(want.comps.size());
            if (next < g.size_kt) {
                EXPECT_NE(g.key_table[next].kt_key, idx) << "extra component";
            }
        }
        // Optional keys of one record have bits of their own.
        for (int i = 0; i < re.rt_fdtot; ++i) {
            // Simple and compound keys draw on the same bits. Record 6 has one optional key of
            // each kind, 6003 and 6024, and with a shared bit the two could not be told apart.
            int bit = fd_optkey(g.field_table[re.rt_fields + i]);
            if (bit != 0) {
                EXPECT_TRUE(optional_bits.insert(bit).second);
            }
        }
    }
}

TEST_P(SchemaParts, SetsAsMapped) {
    const schema_case& c = GetParam();
    const ENGINE_STATE& g = db_global;
    const std::vector<set_row>& want = c.schema == 80 ? sets80 : sets54;
    ASSERT_EQ(g.size_st, static_cast<int>(want.size()));
    // As many members as sets, together with the check for one member per set below, leaves no
    // member entry unaccounted for.
    ASSERT_EQ(g.size_mt, static_cast<int>(want.size()));
    for (const set_row& s : want) {
        SCOPED_TRACE("set " + std::to_string(s.set));
        const SET_ENTRY& se = g.set_table[s.set];
        EXPECT_EQ(se.st_order, 'l');
        EXPECT_EQ(se.st_own_rt, s.owner);
        EXPECT_EQ(se.st_flags, 0);
        ASSERT_EQ(se.st_memtot, 1);
        // st_members is an index into the member table. As each set has one member, the entry
        // there is the complete list.
        EXPECT_EQ(g.member_table[se.st_members].mt_record, s.member);
        EXPECT_EQ(g.member_table[se.st_members].mt_totsf, 0);
        // The system record owns its sets from the open on.
        if (s.owner == 3) {
            // This concerns sets 0 and 15 in schema 80 and sets 0 and 2 in schema 54. They can be
            // used right after the open, without first finding and setting an owner.
            EXPECT_EQ(g.curr_own[s.set], make_dba(0, 1));
        }
    }
}

// The record and key value structs as the compiler lays them out agree with
// the dictionary: sizes, field offsets and widths, component offsets, and a
// key value struct is at least as long as its key.
TEST_P(SchemaParts, StructsHaveTheDictionaryLayout) {
    // Compares two descriptions of each record, the layout tables of the program and the
    // dictionary of the template. If they disagreed, values would be read from or written to the
    // wrong bytes of a record.
    const schema_case& c = GetParam();
    const ENGINE_STATE& g = db_global;
    const db_schema_layout& l = c.schema == 80 ? db_schema80_layout : db_schema54_layout;
    EXPECT_EQ(l.schema, c.schema);
    // The loop below indexes the engine's table by the layout's count, so a mismatch has to end
    // the test here.
    ASSERT_EQ(l.nrecords, c.nrecords);
    for (int r = 0; r < l.nrecords; ++r) {
        SCOPED_TRACE("record " + std::to_string(r));
        const db_record_layout& rl = l.records[r];
        const RECORD_ENTRY& re = g.record_table[r];
        // Records are numbered from 10000 in the layout tables, while the engine's table counts
        // from 0.
        EXPECT_EQ(rl.rec, 10000 + r);
        if (re.rt_fdtot < 0) {
            EXPECT_EQ(rl.nfields, 0);
            // The system record has no struct, so there is no size or field to compare.
            continue;
        }
        EXPECT_EQ(rl.size, re.rt_len - re.rt_data);
        EXPECT_EQ(rl.nfields + rl.nkeys, re.rt_fdtot);
        for (int i = 0; i < rl.nfields; ++i) {
            const db_field_layout& fl = rl.fields[i];
            // Must hold before the comparison, because the dictionary entry is found by position
            // and not by this number.
            ASSERT_EQ(fl.field, r * 1000 + i);
            const FIELD_ENTRY& f = g.field_table[re.rt_fields + i];
            EXPECT_EQ(fl.offset, f.fd_ptr - re.rt_data) << fl.field;
            EXPECT_EQ(fl.size, f.fd_len) << fl.field;
        }
        for (int k = 0; k < rl.nkeys; ++k) {
            const db_key_layout& kl = rl.keys[k];
            // The last three digits are the key's position among the record's entries, so 57008 is
            // the entry 8 places after the first field of record 57.
            int idx = re.rt_fields + kl.field % 1000;
            const FIELD_ENTRY& f = g.field_table[idx];
            // Reading the key table through fd_ptr is valid just for entries of type 'k', so any
            // other type ends the test before that happens.
            ASSERT_EQ(f.fd_type, 'k') << kl.field;
            // The struct may be longer than the key because of padding at its end. Key 54012 has
            // an 8-byte and a 4-byte component and is 12 long, but a struct with 8-byte alignment
            // takes 16.
            EXPECT_GE(kl.size, f.fd_len) << kl.field;
            for (int j = 0; j < kl.ncomps; ++j)
                EXPECT_EQ(kl.offsets[j], g.key_table[f.fd_ptr + j].kt_ptr) << kl.field;
        }
    }
}

// The record counts fit the renumbering: 84 less the 18 dropped records and the last two is 64.
// Only the slot size of the first data file differs between the schemas, 186 against 139.
INSTANTIATE_TEST_SUITE_P(Schemas, SchemaParts,
                         ::testing::Values(schema_case{80, 84, {1, 46, 47}, {186, 50, 54, 26}},
                                           schema_case{54, 64, {1, 28, 29}, {139, 50, 54, 26}}),
                         [](const auto& info) {
                             // The framework needs a distinct name for each parameter, made of
                             // letters, digits or underscores, and the schema number provides one.
                             return "schema" + std::to_string(info.param.schema);
                         });

}  // namespace

// The dictionary builder's bytes and the dictionary reader: tables read back
// field for field, rebasing of a second database, currency at open, and the
// dictionaries that are refused.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "files_fixture.h"
#include "stored_layout.h"

using namespace files_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class dbdict : public files_fixture {};

int be16_at(const std::vector<unsigned char>& b, std::size_t off) {
    return static_cast<std::int16_t>((b[off] << 8) | b[off + 1]);
}

// A schema with every kind of entry:
//   item (10001): code 'i' unique key and sort field, price 'F',
//                 label char[8] key with duplicates, optional key 1,
//                 ck = compound key (label ascending, code descending)
//   set 20000 "items": system -> item, ascending by code
struct rich_schema {
    dbd::builder b{1024};
    int data, keys, sys, item, code, price, label, ck, items;
    explicit rich_schema(const std::string& p) {
        data = b.file(p + ".d01", 'd');
        keys = b.file(p + ".k01", 'k');
        sys = b.system_record(data);
        item = b.record("item", data);
        code = b.field(item, "code", 'i', 0, {.key = 'u', .keyfile = keys});
        price = b.field(item, "price", 'F');
        label = b.field(item, "label", 'c', 8,
                        {.key = 'd', .keyfile = keys, .optkey = 1, .dims = {8, 0, 0}});
        ck = b.compound_key(item, "ck", 'u', keys, {{label, false}, {code, true}});
        items = b.set("items", 'a', sys);
        b.member(items, item, {code});
    }
};

// The sample schema's slot layout as each build lays it out.  Ordinary
// build: header 10 (record id 2, address 8), set pointers 24, member
// pointers 24.  32-bit build: header 6, pointers 12.
//   system record: header + "people" owner pointer  34 | 18
//   person: header + "notes" owner + "people" member 58 | 30, + 28 data
//   note (timestamped): header + 8 stamps + "notes" member 42 | 26, + 16
//   key entry: child + prefix 2 + 20 (name) + address     38 | 30
struct sample_layout {
    int d01_slots, d01_slot, d02_slots, d02_slot, key_slots, key_slot;
    int recs[3][6];
    int id_ptr, name_ptr, age_ptr, text_ptr;
    int people_own, notes_own, people_mem, notes_mem;
};
constexpr sample_layout sample =
    stored::A == 4
        ? sample_layout{8,
                        58,
                        12,
                        42,
                        16,
                        30,
                        {{0, 18, 18, 0, -1, 0}, {0, 58, 30, 0, 3, 0}, {1, 42, 26, 3, 1, 1}},
                        30,
                        34,
                        54,
                        26,
                        6,
                        6,
                        18,
                        14}
        : sample_layout{5,
                        86,
                        8,
                        58,
                        13,
                        38,
                        {{0, 34, 34, 0, -1, 0}, {0, 86, 58, 0, 3, 0}, {1, 58, 42, 3, 1, 1}},
                        58,
                        62,
                        82,
                        42,
                        10,
                        10,
                        34,
                        18};

TEST_F(dbdict, BuilderBytes) {
    sample_schema s;
    std::vector<unsigned char> d = s.b.emit();
    ASSERT_EQ(d.size(), 22u + 3 * 1038 + 3 * 12 + 4 * 20 + 2 * 12 + 2 * 8);
    EXPECT_EQ(std::memcmp(d.data(), "V3.00\0", 6), 0);
    const int header[] = {512, 3, 3, 4, 2, 2, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(be16_at(d, 6 + 2 * i), header[i]) << i;

    // File entry 0: name, run-time descriptor -1, 'c', type, slots, slot size, page size, flags.
    EXPECT_STREQ(reinterpret_cast<const char*>(d.data() + 22), "s.d01");
    EXPECT_EQ(be16_at(d, 22 + 1026), -1);
    EXPECT_EQ(d[22 + 1028], 'c');
    EXPECT_EQ(d[22 + 1029], 'd');
    EXPECT_EQ(be16_at(d, 22 + 1030), sample.d01_slots);  // (512 - 4) / slot
    EXPECT_EQ(be16_at(d, 22 + 1032), sample.d01_slot);   // person's slot
    EXPECT_EQ(be16_at(d, 22 + 1034), 512);
    EXPECT_EQ(be16_at(d, 22 + 1036), 0);
    // Key file: entry slots for the 20-byte name key.
    std::size_t k = 22 + 2 * 1038;
    EXPECT_EQ(d[k + 1029], 'k');
    EXPECT_EQ(be16_at(d, k + 1030), sample.key_slots);  // (512 - 6 - child) / slot
    EXPECT_EQ(be16_at(d, k + 1032), sample.key_slot);

    // Record entries: file, slot length, data offset, first field, fields, flags.
    std::size_t r = 22 + 3 * 1038;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 6; ++j)
            EXPECT_EQ(be16_at(d, r + 12 * i + 2 * j), sample.recs[i][j]) << i << "," << j;

    // Field "name": key kind, type, length, dims, key file, key number, offset, record, flags.
    std::size_t f = r + 3 * 12 + 20;
    EXPECT_EQ(d[f], 'd');
    EXPECT_EQ(d[f + 1], 'c');
    const int name_f[] = {20, 20, 0, 0, 2, 1, sample.name_ptr, 1, 0};
    for (int j = 0; j < 9; ++j) EXPECT_EQ(be16_at(d, f + 2 + 2 * j), name_f[j]) << j;

    // Set entries and member entries.
    std::size_t st = r + 3 * 12 + 4 * 20;
    const int sets[2][6] = {{'l', 0, sample.people_own, 0, 1, 0},
                            {'f', 1, sample.notes_own, 1, 1, 0}};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 6; ++j) EXPECT_EQ(be16_at(d, st + 12 * i + 2 * j), sets[i][j]);
    std::size_t mt = st + 2 * 12;
    const int mems[2][4] = {{1, sample.people_mem, 0, 0}, {2, sample.notes_mem, 0, 0}};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(be16_at(d, mt + 8 * i + 2 * j), mems[i][j]);

    EXPECT_EQ(s.b.field_number(s.name), 1001);
    EXPECT_EQ(s.b.field_number(s.text), 2000);
    EXPECT_EQ(s.b.field_offset(s.age), 24);
    EXPECT_EQ(s.b.layout(s.person).data_size, 28);
}

TEST_F(dbdict, TablesReadBackFieldForField) {
    sample_schema s;
    write_dict(s.b, "s");
    ASSERT_EQ(dt_open("s", "c", &task), 0);
    const ENGINE_STATE& g = db_global;
    ASSERT_EQ(g.size_ft, 3);
    ASSERT_EQ(g.size_rt, 3);
    ASSERT_EQ(g.size_fd, 4);
    ASSERT_EQ(g.size_st, 2);
    ASSERT_EQ(g.size_mt, 2);
    EXPECT_EQ(g.size_srt, 0);
    EXPECT_EQ(g.size_kt, 0);
    EXPECT_EQ(g.page_size, 512);

    struct file_want {
        const char* name;
        char type;
        int slots, slsize;
    } files[] = {{"s.d01", 'd', sample.d01_slots, sample.d01_slot},
                 {"s.d02", 'd', sample.d02_slots, sample.d02_slot},
                 {"s.k01", 'k', sample.key_slots, sample.key_slot}};
    for (int i = 0; i < 3; ++i) {
        const FILE_ENTRY& fe = g.file_table[i];
        EXPECT_EQ(std::string(fe.ft_name), dir.path + "/" + files[i].name);
        EXPECT_EQ(fe.ft_type, files[i].type);
        EXPECT_EQ(fe.ft_slots, files[i].slots);
        EXPECT_EQ(fe.ft_slsize, files[i].slsize);
        EXPECT_EQ(fe.ft_pgsize, 512);
        EXPECT_EQ(fe.ft_flags, 0);
        EXPECT_EQ(fe.ft_status, 'c');
        EXPECT_EQ(fe.ft_desc, -1);
    }
    for (int i = 0; i < 3; ++i) {
        const int* w = sample.recs[i];
        const RECORD_ENTRY want{static_cast<std::int16_t>(w[0]), static_cast<std::int16_t>(w[1]),
                                static_cast<std::int16_t>(w[2]), static_cast<std::int16_t>(w[3]),
                                static_cast<std::int16_t>(w[4]), static_cast<std::int16_t>(w[5])};
        EXPECT_EQ(std::memcmp(&g.record_table[i], &want, sizeof(RECORD_ENTRY)), 0) << i;
    }
    struct field_want {
        char key, type;
        int len, dim0, keyfile, keyno, ptr, rec;
    } fields[] = {{'u', 'i', 4, 0, 2, 0, sample.id_ptr, 1},
                  {'d', 'c', 20, 20, 2, 1, sample.name_ptr, 1},
                  {'n', 's', 2, 0, -1, -1, sample.age_ptr, 1},
                  {'n', 'c', 16, 16, -1, -1, sample.text_ptr, 2}};
    for (int i = 0; i < 4; ++i) {
        const FIELD_ENTRY& fe = g.field_table[i];
        EXPECT_EQ(fe.fd_key, fields[i].key) << i;
        EXPECT_EQ(fe.fd_type, fields[i].type) << i;
        EXPECT_EQ(fe.fd_len, fields[i].len) << i;
        EXPECT_EQ(fe.fd_dim[0], fields[i].dim0) << i;
        EXPECT_EQ(fe.fd_keyfile, fields[i].keyfile) << i;
        EXPECT_EQ(fe.fd_keyno, fields[i].keyno) << i;
        EXPECT_EQ(fe.fd_ptr, fields[i].ptr) << i;
        EXPECT_EQ(fe.fd_rec, fields[i].rec) << i;
        EXPECT_EQ(fe.fd_flags, 0) << i;
    }
    EXPECT_EQ(g.set_table[0].st_order, 'l');
    EXPECT_EQ(g.set_table[1].st_own_rt, 1);
    EXPECT_EQ(g.member_table[1].mt_record, 2);
    EXPECT_EQ(g.member_table[1].mt_mem_ptr, sample.notes_mem);
    EXPECT_EQ(g.db_tsrecs, 1);
    EXPECT_EQ(g.db_tssets, 0);
    EXPECT_NE(g.co_time, nullptr);
    EXPECT_EQ(g.cs_time, nullptr);
    // Currency: the system record owns set 0 and is the current record.
    EXPECT_EQ(g.db_table[0].sysdba, make_dba(0, 1));
    EXPECT_EQ(g.curr_own[0], make_dba(0, 1));
    EXPECT_EQ(g.curr_own[1], 0u);
    EXPECT_EQ(g.curr_rec, make_dba(0, 1));
    EXPECT_EQ(g.rn_table[0].rn_type, -1);
    EXPECT_EQ(g.key_total, 2);
}

TEST_F(dbdict, SecondDatabaseIsRebased) {
    rich_schema one("r1"), two("r2");
    write_dict(one.b, "r1");
    write_dict(two.b, "r2");
    ASSERT_EQ(dt_open("r1;r2", "c", &task), 0);
    const ENGINE_STATE& g = db_global;
    ASSERT_EQ(g.no_of_dbs, 2);
    const DB_ENTRY& d1 = g.db_table[1];
    EXPECT_STREQ(d1.db_name, "r2");
    EXPECT_EQ(d1.ft_offset, 2);
    EXPECT_EQ(d1.rt_offset, 2);
    EXPECT_EQ(d1.fd_offset, 4);
    EXPECT_EQ(d1.st_offset, 1);
    EXPECT_EQ(d1.mt_offset, 1);
    EXPECT_EQ(d1.srt_offset, 1);
    EXPECT_EQ(d1.kt_offset, 2);
    EXPECT_EQ(d1.key_offset, 3);
    EXPECT_EQ(g.key_total, 6);

    // Record 10001 of the second database is the fourth record entry.
    const RECORD_ENTRY& item = g.record_table[3];
    EXPECT_EQ(item.rt_file, 2);
    EXPECT_EQ(item.rt_fields, 4);
    EXPECT_EQ(item.rt_flags, 0x10);
    const FIELD_ENTRY& code = g.field_table[4];
    EXPECT_EQ(code.fd_rec, 3);
    EXPECT_EQ(code.fd_keyno, 3);
    EXPECT_EQ(code.fd_keyfile, 3);
    EXPECT_EQ(code.fd_flags, FD_SORTFLD | FD_COMKEYED);
    const FIELD_ENTRY& label = g.field_table[6];
    EXPECT_EQ(fd_optkey(label), 1);
    EXPECT_EQ(label.fd_keyno, 4);
    const FIELD_ENTRY& ck = g.field_table[7];
    EXPECT_EQ(ck.fd_type, 'k');
    EXPECT_EQ(ck.fd_len, 12);
    EXPECT_EQ(ck.fd_ptr, 2);  // its first key entry, task-wide
    EXPECT_EQ(ck.fd_keyno, 5);
    EXPECT_EQ(g.set_table[1].st_own_rt, 2);
    EXPECT_EQ(g.set_table[1].st_members, 1);
    EXPECT_EQ(g.set_table[1].st_order, 'a');
    EXPECT_EQ(g.member_table[1].mt_record, 3);
    EXPECT_EQ(g.member_table[1].mt_sort_fld, 1);
    EXPECT_EQ(g.sort_table[1].se_fld, 4);
    EXPECT_EQ(g.sort_table[1].se_set, 1);
    const KEY_ENTRY& k0 = g.key_table[2];
    const KEY_ENTRY& k1 = g.key_table[3];
    EXPECT_EQ(k0.kt_key, 7);
    EXPECT_EQ(k0.kt_field, 6);
    EXPECT_EQ(k0.kt_ptr, 0);
    EXPECT_EQ(k0.kt_sort, 'a');
    EXPECT_EQ(k1.kt_key, 7);
    EXPECT_EQ(k1.kt_field, 4);
    EXPECT_EQ(k1.kt_ptr, 8);
    EXPECT_EQ(k1.kt_sort, 'd');
    // The second database's system record owns its set; the first database
    // is current, with its system record.
    EXPECT_EQ(g.curr_own[1], make_dba(0, 1));
    EXPECT_EQ(g.curr_db, 0);
    EXPECT_EQ(g.dflt_db, 0);
    EXPECT_EQ(g.curr_rec, make_dba(0, 1));
}

TEST_F(dbdict, NoSetsAndSystemRecordInSecondFile) {
    dbd::builder b(512);
    int d0 = b.file("n.d01", 'd');
    int d1 = b.file("n.d02", 'd');
    b.record("plain", d0);
    b.field(0, "x", 'i');
    b.system_record(d1);
    write_dict(b, "n");
    ASSERT_EQ(dt_open("n", "c", &task), 0);
    EXPECT_EQ(db_global.set_table, nullptr);
    EXPECT_EQ(db_global.member_table, nullptr);
    EXPECT_EQ(db_global.sort_table, nullptr);
    EXPECT_EQ(db_global.curr_own, nullptr);
    EXPECT_EQ(db_global.db_table[0].sysdba, make_dba(1, 1));
    EXPECT_EQ(db_global.curr_rec, make_dba(1, 1));
}

struct refusal {
    const char* what;
    std::vector<unsigned char> bytes;  // empty: no file at all
    int status;
    const char* msg;
};

TEST_F(dbdict, RefusedDictionaries) {
    sample_schema good;
    std::vector<unsigned char> base = good.b.emit();

    std::vector<refusal> cases;
    cases.push_back({"missing", {}, DBE_INVDB, "QXRDM0456E"});
    {
        auto v = base;
        v[5] = 'X';  // "V3.00X": no NUL in the sixth byte
        cases.push_back({"no NUL", v, DBE_INCOMPAT, "QXRDM0457E"});
    }
    {
        auto v = base;
        v[1] = '2';  // "V2.00"
        cases.push_back({"old version", v, DBE_INCOMPAT, "QXRDM0457E"});
    }
    cases.push_back({"short header", std::vector<unsigned char>(base.begin(), base.begin() + 12),
                     DBE_READ, "QXRDM0461E"});
    cases.push_back({"short tables", std::vector<unsigned char>(base.begin(), base.end() - 5),
                     DBE_READ, "QXRDM0461E"});
    {
        dbd::builder b(512);
        cases.push_back({"no files", b.emit(), DBE_READ, "QXRDM0461E"});
        b.file("z.d01", 'd');
        cases.push_back({"no records", b.emit(), DBE_READ, "QXRDM0461E"});
    }
    {
        dbd::builder b(1024);
        int d = b.file("l.d01", 'd');
        int k = b.file("l.k01", 'k');
        int r = b.record("r", d);
        b.field(r, "long", 'c', 300, {.key = 'd', .keyfile = k, .dims = {300, 0, 0}});
        cases.push_back({"key too long", b.emit(), DBE_INCOMPAT, "QXRDM0482E"});
    }
    {
        auto v = base;
        std::size_t fd_rec = 22 + 3 * 1038 + 3 * 12 + 16;  // field 0's record
        v[fd_rec] = 0;
        v[fd_rec + 1] = 99;
        cases.push_back({"field names a missing record", v, DBE_INCOMPAT, "QXRDM0482E"});
    }
    {
        auto v = base;
        std::size_t pg = 22 + 1034;  // file 0's page size above the header's
        v[pg] = 0x04;
        v[pg + 1] = 0x00;
        cases.push_back({"file page above the header's", v, DBE_INCOMPAT, "QXRDM0482E"});
    }
    {
        auto v = base;
        std::size_t slots = 22 + 1030;  // more slots than the page holds
        v[slots] = 0;
        v[slots + 1] = 9;
        cases.push_back({"slots beyond the page", v, DBE_INCOMPAT, "QXRDM0482E"});
    }
    {
        auto v = base;
        v[8] = 0xFF;  // negative file count
        cases.push_back({"negative count", v, DBE_INCOMPAT, "QXRDM0482E"});
    }
    {
        auto v = base;
        v[8] = 0x01;  // 257 files, one more than a database may have
        v[9] = 0x01;
        cases.push_back({"257 files", v, DBE_INCOMPAT, "QXRDM0482E"});
    }
    {
        auto v = base;
        v[6] = 0x00;  // a page size of 49, one below the smallest
        v[7] = 0x31;
        cases.push_back({"page size 49", v, DBE_INCOMPAT, "QXRDM0482E"});
    }
    {
        auto v = base;
        std::size_t pg = 22 + 1034;  // file 0's page size a byte above the header's 512
        v[pg] = 0x02;
        v[pg + 1] = 0x01;
        cases.push_back({"file page a byte above the header's", v, DBE_INCOMPAT, "QXRDM0482E"});
    }

    for (const refusal& c : cases) {
        std::filesystem::remove(path("bad.dbd"));
        if (!c.bytes.empty()) {
            std::ofstream out(path("bad.dbd"), std::ios::binary);
            out.write(reinterpret_cast<const char*>(c.bytes.data()),
                      static_cast<std::streamsize>(c.bytes.size()));
        }
        CaptureStderr();
        EXPECT_EQ(dt_open("bad", "c", &task), c.status) << c.what;
        std::string err = GetCapturedStderr();
        EXPECT_NE(err.find(c.msg), std::string::npos) << c.what << ": " << err;
        // Nothing stays open or allocated.
        EXPECT_EQ(db_global.db_open, 0) << c.what;
        EXPECT_EQ(db_global.no_of_dbs, 0) << c.what;
        EXPECT_EQ(db_global.file_table, nullptr) << c.what;
        EXPECT_EQ(db_global.size_ft, 0) << c.what;
    }
    // The task opens a good dictionary afterwards.
    write_dict(good.b, "s");
    EXPECT_EQ(dt_open("s", "c", &task), 0);
}

// Component offsets: given ones are written to the key entries as they are,
// a component without one follows the previous component, and the key is as
// long as its last byte (gaps included).  The reader accepts such keys.
TEST_F(dbdict, CompoundComponentOffsets) {
    dbd::builder b(1024);
    int d = b.file("o.d01", 'd');
    int k = b.file("o.k01", 'k');
    int r = b.record("r", d);
    int id = b.field(r, "id", 'i');
    int addr = b.field(r, "addr", 'd', 8);  // an 8-byte address-typed value in both builds
    int flag = b.field(r, "flag", 'c', 1);
    int n = b.field(r, "n", 'i');
    // {id @0, 4 gap bytes, addr @8, flag @16, 3 gap bytes, n @20 descending}
    b.compound_key(r, "gapped", 'd', k,
                   {{id, false, 0}, {addr, false, 8}, {flag, false, 16}, {n, true, 20}});
    // Default packing, then an explicit offset, then packing after it.
    b.compound_key(r, "mixed", 'u', k, {{flag}, {id, false, 4}, {n}});
    // Components sharing bytes, or placed before 0, are refused and leave
    // the builder as it was; adjacent ones are fine in either order.
    EXPECT_THROW(b.compound_key(r, "k", 'd', k, {{id, false, 0}, {addr, false, 2}}),
                 std::invalid_argument);
    EXPECT_THROW(b.compound_key(r, "k", 'd', k, {{addr, false, 0}, {id, false, 4}}),
                 std::invalid_argument);
    EXPECT_THROW(b.compound_key(r, "k", 'd', k, {{id, false, -2}}), std::invalid_argument);
    b.compound_key(r, "adjacent", 'd', k, {{addr, false, 4}, {id, false, 0}});
    write_dict(b, "o");
    std::vector<unsigned char> v = read_file(path("o.dbd"));
    std::size_t fields = 22 + 2 * 1038 + 12;
    std::size_t keys = fields + 7 * 20;
    EXPECT_EQ(be16_at(v, fields + 4 * 20 + 2), 24);  // gapped: 20 + 4
    EXPECT_EQ(be16_at(v, fields + 5 * 20 + 2), 12);  // mixed: 4 + 4 + 4
    EXPECT_EQ(be16_at(v, fields + 6 * 20 + 2), 12);  // adjacent: 4 + 8
    const int want[9][4] = {{4, 0, 0, 'a'},  {4, 1, 8, 'a'}, {4, 2, 16, 'a'},
                            {4, 3, 20, 'd'}, {5, 2, 0, 'a'}, {5, 0, 4, 'a'},
                            {5, 3, 8, 'a'},  {6, 1, 4, 'a'}, {6, 0, 0, 'a'}};
    for (int e = 0; e < 9; ++e)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(be16_at(v, keys + 8 * e + 2 * j), want[e][j]) << e << "," << j;
    ASSERT_EQ(dt_open("o", "c", &task), 0);
    EXPECT_EQ(db_global.field_table[4].fd_len, 24);
    EXPECT_EQ(db_global.key_table[3].kt_ptr, 20);
}

// Keys are copied into buffers of 256 bytes: a key of 256 bytes opens, one
// byte more is refused at open with the dictionary status.
TEST_F(dbdict, LongestKeyAtOpen) {
    for (int len : {256, 257}) {
        dbd::builder b(1024);
        int d = b.file("k.d01", 'd');
        int k = b.file("k.k01", 'k');
        int r = b.record("r", d);
        int a = b.field(r, "a", 'c', 200, {.dims = {200, 0, 0}});
        int c = b.field(r, "c", 'c', len - 200, {.dims = {len - 200, 0, 0}});
        b.field(r, "plain", 'c', len, {.key = 'd', .keyfile = k, .dims = {len, 0, 0}});
        b.compound_key(r, "both", 'u', k, {{a, false}, {c, true}});
        write_dict(b, "k");
        CaptureStderr();
        int st = dt_open("k", "c", &task);
        std::string err = GetCapturedStderr();
        if (len == 256) {
            EXPECT_EQ(st, 0) << err;
            EXPECT_EQ(db_global.field_table[3].fd_len, 256);  // the compound key
        } else {
            EXPECT_EQ(st, DBE_INCOMPAT);
            EXPECT_NE(
                err.find(
                    "QXRDM0482E *** db_TARVO database error -21 - incompatible dictionary file: "
                    "key longer than 256 bytes: field 2"),
                std::string::npos)
                << err;
            EXPECT_EQ(db_global.no_of_dbs, 0);
        }
        dt_close(&task);
    }
}

}  // namespace

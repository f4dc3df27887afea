// Database files and descriptors, the page cache and page zero.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dbint.h"
#include "dio.h"
#include "engine/key.h"
#include "engine/record.h"
#include "engine/trans.h"
#include "engine_testing.h"
#include "files_fixture.h"
#include "stored_layout.h"

using namespace files_test;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

class dio : public files_fixture {
protected:
    sample_schema s;
    void open_sample() { open_fresh(s.b, "s"); }
    bool cached(int file, std::int64_t page) {
        PAGE_ENTRY* pg = nullptr;
        LOOKUP_ENTRY* lu = nullptr;
        return dio_findpg(file, page, nullptr, &pg, &lu) == 0;
    }
    std::int64_t size_of(const std::string& name) {
        struct stat sb;
        return ::stat(path(name).c_str(), &sb) == 0 ? sb.st_size : -1;
    }
};

// ---- Page zero and new files -------------------------------------------------------------

void expect_page_zero(const std::vector<unsigned char>& f, std::int64_t chain, std::int64_t next,
                      std::uint32_t counter, std::uint32_t t0, std::uint32_t t1) {
    ASSERT_GE(f.size(), 512u);
    EXPECT_EQ(stored::num_at(f.data()), chain);
    EXPECT_EQ(stored::num_at(f.data() + stored::PZ_NEXT), next);
    EXPECT_EQ(get_be32(f.data() + stored::PZ_COUNTER), counter);
    std::uint32_t created = get_be32(f.data() + stored::PZ_CREATED);
    EXPECT_GE(created, t0);
    EXPECT_LE(created, t1);
    EXPECT_EQ(get_be32(f.data() + stored::PZ_ZERO), 0u);
    EXPECT_EQ(std::memcmp(f.data() + stored::PZ_VERSION, "db_TARVO Version 3.20", 22), 0);
    for (std::size_t i = stored::PZ_END; i < 512; ++i) ASSERT_EQ(f[i], 0) << "byte " << i;
}

TEST_F(dio, NewFilesPageZeroByteForByte) {
    dbd::builder b(512);
    int d0 = b.file("t.d01", 'd');
    int d1 = b.file("t.d02", 'd');
    int k = b.file("t.k01", 'k');
    int r = b.record("r", d0);
    b.field(r, "x", 'i', 0, {.key = 'u', .keyfile = k});
    int sys = b.system_record(d1);
    b.set("all", 'l', sys);
    b.member(0, r);
    auto t0 = static_cast<std::uint32_t>(std::time(nullptr));
    open_fresh(b, "t");
    auto t1 = static_cast<std::uint32_t>(std::time(nullptr));

    std::vector<unsigned char> plain = read_file(path("t.d01"));
    ASSERT_EQ(plain.size(), 512u);  // page zero only
    expect_page_zero(plain, 0, 1, 1, t0, t1);

    std::vector<unsigned char> with_sys = read_file(path("t.d02"));
    ASSERT_EQ(with_sys.size(), 1024u);
    expect_page_zero(with_sys, 0, 2, 1, t0, t1);
    const unsigned char* p1 = with_sys.data() + 512;
    EXPECT_GE(get_be32(p1), t0);
    EXPECT_EQ(get_be16(p1 + 4), 1);  // the system record type is record 1 of the database
    EXPECT_EQ(stored::addr_at(p1 + 6), stored::addr(1, 1));  // its own address: file 1, slot 1
    for (int i = 6 + stored::A; i < 512; ++i) ASSERT_EQ(p1[i], 0) << i;

    std::vector<unsigned char> key = read_file(path("t.k01"));
    ASSERT_EQ(key.size(), 1024u);
    expect_page_zero(key, -1, 2, 0, t0, t1);
    const unsigned char* root = key.data() + 512;
    EXPECT_GE(get_be32(root), t0);
    EXPECT_EQ(get_be16(root + 4), 0);
    EXPECT_EQ(stored::num_at(root + 6), -1);
    for (int i = 6 + stored::A; i < 512; ++i) ASSERT_EQ(root[i], 0) << i;

    // The page-zero table was read back from the new files.
    EXPECT_EQ(db_global.pgzero[0].pz_next, 1);
    EXPECT_EQ(db_global.pgzero[1].pz_next, 2);
    EXPECT_EQ(db_global.pgzero[2].pz_dchain, -1);
}

TEST_F(dio, TimestampedSystemRecordGetsStampsOfOne) {
    dbd::builder b(256);
    int d = b.file("ts.d01", 'd');
    b.record("system", d, true);
    // A timestamped system record: made by hand from an ordinary record.
    std::vector<unsigned char> bytes = b.emit();
    std::size_t rec = 22 + 1038;
    bytes[rec + 8] = 0xFF;  // number of fields -1
    bytes[rec + 9] = 0xFF;
    std::ofstream(path("ts.dbd"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(dt_open("ts", "c", &task), 0);
    ASSERT_EQ(dt_initialize(&task, CURR_DB), 0);
    std::vector<unsigned char> f = read_file(path("ts.d01"));
    ASSERT_EQ(f.size(), 512u);
    EXPECT_EQ(get_be32(f.data() + 256 + 4 + stored::SLOT_CRTS), 1u);
    EXPECT_EQ(get_be32(f.data() + 256 + 4 + stored::SLOT_UPTS), 1u);
}

TEST_F(dio, InitialiseRefusals) {
    open_sample();
    CaptureStderr();
    EXPECT_EQ(dt_initfile(3, &task, CURR_DB), DBE_NOFILE);
    EXPECT_EQ(dt_initfile(-1, &task, CURR_DB), DBE_NOFILE);
    EXPECT_EQ(GetCapturedStderr(),
              "QXRDM0467E *** db_TARVO database error -905 - error opening file\n"
              "QXRDM0467E *** db_TARVO database error -905 - error opening file\n");
    ASSERT_EQ(dt_on_opt(DBO_READONLY, &task), 0);
    CaptureStderr();
    EXPECT_EQ(dt_initialize(&task, CURR_DB), DBE_READONLY);
    EXPECT_EQ(dt_initfile(0, &task, CURR_DB), DBE_READONLY);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0464E"), std::string::npos);
    EXPECT_NE(err.find("QXRDM0466E"), std::string::npos);
    ASSERT_EQ(dt_off_opt(DBO_READONLY, &task), 0);
}

TEST_F(dio, SlotAllocationAndDeleteChain) {
    open_sample();
    int d1 = 0, d2 = 1;
    std::int64_t slot = 0;
    ASSERT_EQ(dio_pzalloc(d2, &slot), 0);
    EXPECT_EQ(slot, 1);  // no system record in this file
    ASSERT_EQ(dio_pzalloc(d1, &slot), 0);
    EXPECT_EQ(slot, 2);  // slot 1 holds the system record
    for (int i = 2; i <= 6; ++i) {
        ASSERT_EQ(dio_pzalloc(d2, &slot), 0);
        EXPECT_EQ(slot, i);
        char rec[58] = {};
        put_be16(rec, 2);
        stored::put_num(rec + 2, static_cast<std::int64_t>(stored::addr(1, i)));
        ASSERT_EQ(dio_write(make_dba(1, i), rec, 0), 0);
    }
    // Slots 5 and 3 lie on page 1 (8 per page): 5 heads the chain, 3 follows it.
    ASSERT_EQ(dio_pzdel(d2, 5), 0);
    ASSERT_EQ(dio_pzdel(d2, 3), 0);
    EXPECT_EQ(db_global.pgzero[d2].pz_dchain, 5);
    char* p = nullptr;
    ASSERT_EQ(dio_read(make_dba(1, 5), &p, 0), 0);
    EXPECT_EQ(static_cast<std::int16_t>(get_be16(p)), static_cast<std::int16_t>(~2));
    EXPECT_EQ(stored::num_at(p + 2), 3);
    ASSERT_EQ(dio_read(make_dba(1, 3), &p, 0), 0);
    EXPECT_EQ(stored::num_at(p + 2), 0);
    CaptureStderr();
    EXPECT_EQ(dio_pzdel(d2, 5), DBE_SYSERR);  // already free
    EXPECT_NE(GetCapturedStderr().find("QXRDM0076E"), std::string::npos);
    EXPECT_EQ(db_global.pgzero[d2].pz_dchain, 5);

    // Reuse takes them page by page: 5, then 3, then fresh slots.
    ASSERT_EQ(dio_pzalloc(d2, &slot), 0);
    EXPECT_EQ(slot, 5);
    ASSERT_EQ(dio_pzalloc(d2, &slot), 0);
    EXPECT_EQ(slot, 3);
    ASSERT_EQ(dio_pzalloc(d2, &slot), 0);
    EXPECT_EQ(slot, 7);
    for (int i : {5, 3}) {  // the reused slots get records again
        char rec[58] = {};
        put_be16(rec, 2);
        ASSERT_EQ(dio_write(make_dba(1, i), rec, 0), 0);
    }

    // Without option 0x0001 deleted slots are never reused.
    ASSERT_EQ(dio_pzdel(d2, 4), 0);
    ASSERT_EQ(dt_off_opt(DBO_DELREUSE, &task), 0);
    ASSERT_EQ(dio_pzalloc(d2, &slot), 0);
    EXPECT_EQ(slot, 8);
    ASSERT_EQ(dt_on_opt(DBO_DELREUSE, &task), 0);

    // The entry reaches the file at flush.
    ASSERT_EQ(dio_flush(), 0);
    std::vector<unsigned char> f = read_file(path("s.d02"));
    EXPECT_EQ(stored::num_at(f.data()), 4);
    EXPECT_EQ(stored::num_at(f.data() + stored::PZ_NEXT), 9);
}

TEST_F(dio, BrokenDeleteChainIsRefused) {
    open_sample();
    std::int64_t slot = 0;
    ASSERT_EQ(dio_pzalloc(1, &slot), 0);
    char rec[58] = {};
    ASSERT_EQ(dio_write(make_dba(1, 1), rec, 0), 0);  // a live slot (id 0)
    db_global.pgzero[1].pz_dchain = 1;                // a chain that points at it
    CaptureStderr();
    EXPECT_EQ(dio_pzalloc(1, &slot), DBE_SYSERR);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0072E"), std::string::npos);
    EXPECT_EQ(db_global.pgzero[1].pz_dchain, 1);  // head unchanged
}

TEST_F(dio, KeyNodeAllocation) {
    open_sample();
    int k = 2;
    std::int64_t node = 0;
    CaptureStderr();
    EXPECT_EQ(dio_pzalloc(k, &node), DBE_NOWORK);  // key files need the working file
    EXPECT_NE(GetCapturedStderr().find("QXRDM0069E"), std::string::npos);
    dio_setdef(k);
    ASSERT_EQ(dio_pzalloc(k, &node), 0);
    EXPECT_EQ(node, 2);
    ASSERT_EQ(dio_pzalloc(k, &node), 0);
    EXPECT_EQ(node, 3);
    ASSERT_EQ(dio_pzdel(k, 2), 0);
    EXPECT_EQ(db_global.pgzero[k].pz_dchain, 2);
    char* page = nullptr;
    ASSERT_EQ(dio_get(2, &page, 0), 0);
    EXPECT_EQ(stored::num_at(page + 6), -1);
    ASSERT_EQ(dio_pzalloc(k, &node), 0);
    EXPECT_EQ(node, 2);
    EXPECT_EQ(db_global.pgzero[k].pz_dchain, -1);
}

// The highest slot a data file may give: 2^24 - 1 with 32-bit addresses
// (the slot part of an address), 2^56 - 4 with 64-bit ones.
TEST_F(dio, SlotNumbersEndAtTheAddressLimit) {
    constexpr std::int64_t last = stored::A == 4 ? 16777215 : 72057594037927932;
    open_sample();
    std::int64_t slot = 0;
    ASSERT_EQ(dio_pzalloc(1, &slot), 0);
    db_global.pgzero[1].pz_next = last;
    ASSERT_EQ(dio_pzalloc(1, &slot), 0);
    EXPECT_EQ(slot, last);
    CaptureStderr();
    EXPECT_EQ(dio_pzalloc(1, &slot), DBE_RECLIMIT);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0071E *** db_TARVO database error -909"),
              std::string::npos);
    EXPECT_EQ(slot, last);
    EXPECT_EQ(db_global.pgzero[1].pz_next, last + 1);  // nothing taken
    db_global.pgzero[1].pz_modified = 0;               // keep the file as it is
}

// The highest node a key file of 512-byte pages may give: the last one whose
// page ends within the largest offset, 2^32 / 512 - 2 with 32-bit addresses
// (journal offsets are 4 bytes), 2^63 / 512 - 2 with 64-bit ones.
TEST_F(dio, KeyNodeNumbersEndAtTheOffsetLimit) {
    constexpr std::int64_t last = stored::A == 4 ? 8388606 : 18014398509481982;
    open_sample();
    const int k = 2;
    dio_setdef(k);
    std::int64_t node = 0;
    ASSERT_EQ(dio_pzalloc(k, &node), 0);
    db_global.pgzero[k].pz_next = last;
    ASSERT_EQ(dio_pzalloc(k, &node), 0);
    EXPECT_EQ(node, last);
    CaptureStderr();
    EXPECT_EQ(dio_pzalloc(k, &node), DBE_RECLIMIT);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0070E *** db_TARVO database error -909"),
              std::string::npos);
    EXPECT_EQ(node, last);
    EXPECT_EQ(db_global.pgzero[k].pz_next, last + 1);  // nothing taken
    db_global.pgzero[k].pz_modified = 0;               // keep the file as it is
}

// A file laid out by the other build (addresses of the other width) is not
// taken for one of this build's: its version text is not where this build
// keeps it.
TEST_F(dio, FilesOfTheOtherAddressWidthAreRefused) {
    open_sample();
    ASSERT_EQ(dt_close(&task), 0);
    std::vector<unsigned char> pz(512, 0);
    // Chain 0, next slot 2, counter 1, creation time, zero, version text.
    if (stored::A == 8) {  // write the 32-bit layout
        put_be32(pz.data() + 4, 2);
        put_be32(pz.data() + 8, 1);
        put_be32(pz.data() + 12, 0x5F000000);
        std::memcpy(pz.data() + 20, "db_TARVO Version 3.20", 22);
    } else {  // write the 64-bit layout
        put_be64(pz.data() + 8, 2);
        put_be32(pz.data() + 16, 1);
        put_be32(pz.data() + 20, 0x5F000000);
        std::memcpy(pz.data() + 28, "db_TARVO Version 3.20", 22);
    }
    {
        std::fstream f(path("s.d01"), std::ios::in | std::ios::out | std::ios::binary);
        f.write(reinterpret_cast<const char*>(pz.data()), 512);
    }
    ASSERT_EQ(dt_open("s", "c", &task), 0);
    CaptureStderr();
    EXPECT_EQ(dio_pznext(0), DBE_INCOMPAT);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0065E *** db_TARVO database error -21"),
              std::string::npos);
    EXPECT_EQ(db_global.pgzero[0].pz_next, 0);  // nothing of it was taken
    std::int64_t slot = 0;
    CaptureStderr();
    EXPECT_EQ(dio_pzalloc(0, &slot), DBE_INCOMPAT);
    GetCapturedStderr();
    EXPECT_EQ(dio_pznext(1), 1);  // the database's own files still open
}

TEST_F(dio, TimestampCounter) {
    open_sample();  // "note" is timestamped
    std::uint32_t ts = 0;
    ASSERT_EQ(dio_pzgetts(1, &ts), 0);
    EXPECT_EQ(ts, 1u);
    EXPECT_EQ(dio_pzsetts(1), 2u);
    EXPECT_EQ(dio_pzsetts(1), 3u);
    EXPECT_EQ(db_global.pgzero[1].pz_modified, 1);
    dio_pzclr();  // forgotten: read again from the file
    EXPECT_EQ(db_global.pgzero[1].pz_next, 0);
    ASSERT_EQ(dio_pzgetts(1, &ts), 0);
    EXPECT_EQ(ts, 1u);
}

// ---- Files and descriptors -----------------------------------------------------------------------

TEST_F(dio, DescriptorClockClosesTheLeastRecentlyUsed) {
    open_sample();
    ASSERT_EQ(dt_setfiles(2, &task), 0);
    ASSERT_EQ(db_global.cnt_open_files, 0);
    ASSERT_EQ(dio_open(0), 0);
    ASSERT_EQ(dio_open(1), 0);
    ASSERT_EQ(dio_open(2), 0);
    EXPECT_EQ(db_global.file_table[0].ft_status, 'c');
    EXPECT_EQ(db_global.file_table[0].ft_desc, -1);
    EXPECT_EQ(db_global.file_table[1].ft_status, 'o');
    EXPECT_EQ(db_global.file_table[2].ft_status, 'o');
    EXPECT_EQ(db_global.cnt_open_files, 2);
    // A page access marks its descriptor: file 1 survives the next open.
    char* p = nullptr;
    dio_setdef(2);
    ASSERT_EQ(dio_get(1, &p, 0), 0);  // marks file 2
    ASSERT_EQ(dio_open(0), 0);
    EXPECT_EQ(db_global.file_table[1].ft_status, 'c');
    EXPECT_EQ(db_global.file_table[2].ft_status, 'o');
    EXPECT_EQ(dio_closelru(), 1);
    EXPECT_EQ(dio_closelru(), 1);
    EXPECT_EQ(dio_closelru(), 0);
}

TEST_F(dio, CloseAllKeepsTheDatabasesOpen) {
    open_sample();
    ASSERT_GT(db_global.cnt_open_files, 0);
    ASSERT_EQ(dt_closeall(&task), 0);
    EXPECT_EQ(db_global.cnt_open_files, 0);
    for (int f = 0; f < db_global.size_ft; ++f) EXPECT_EQ(db_global.file_table[f].ft_status, 'c');
    EXPECT_EQ(db_global.no_of_dbs, 1);
    char* p = nullptr;
    EXPECT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);  // reopened on demand
}

TEST_F(dio, CloseAfterEachAccess) {
    open_sample();
    ASSERT_EQ(dt_closeall(&task), 0);
    ASSERT_EQ(dt_on_opt(DBO_CLOSE, &task), 0);
    char* p = nullptr;
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);  // page zero and page 1 read
    EXPECT_EQ(db_global.cnt_open_files, 0);
    EXPECT_EQ(db_global.file_table[0].ft_status, 'c');
    dio_setdef(2);
    ASSERT_EQ(dio_get(3, &p, 0), 0);  // a read past the end writes nothing
    EXPECT_EQ(db_global.cnt_open_files, 0);
    EXPECT_EQ(size_of("s.k01"), 2 * 512);
    std::int16_t rid = 0;
    ASSERT_EQ(dio_rrlb(make_dba(0, 1), &rid), 0);
    EXPECT_EQ(db_global.cnt_open_files, 0);
    ASSERT_EQ(dt_off_opt(DBO_CLOSE, &task), 0);
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    ASSERT_EQ(dio_rrlb(make_dba(0, 1), &rid), 0);
    EXPECT_EQ(db_global.cnt_open_files, 1);
}

TEST_F(dio, OverflowFileNumberIsTheLastValid) {
    open_sample();
    ASSERT_EQ(db_global.file_table[db_global.size_ft].ft_type, 'o');
    std::ofstream(db_global.file_table[db_global.size_ft].ft_name).put('\0');
    EXPECT_EQ(dio_open(db_global.size_ft), 0);
    CaptureStderr();
    EXPECT_EQ(dio_open(db_global.size_ft + 1), DBE_SYSERR);
    EXPECT_EQ(GetCapturedStderr(), "QXRDM0007E *** db_TARVO database error -901 - system error\n");
}

TEST_F(dio, MissingDataFile) {
    sample_schema other("m");
    write_dict(other.b, "m");
    ASSERT_EQ(dt_open("m", "c", &task), 0);
    char* p = nullptr;
    CaptureStderr();
    EXPECT_EQ(dio_read(make_dba(0, 1), &p, 0), DBE_NOFILE);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0008E"), std::string::npos);
    EXPECT_EQ(db_global.pgzero[0].pz_next, 0);  // tried again next time
}

TEST_F(dio, BlockSizes) {
    struct {
        long in;
        int status;
        long out;
    } cases[] = {{1, 0, 512},     {256, 0, 512},     {512, 0, 512},
                 {4096, 0, 4096}, {65536, 0, 65536}, {1000, DBE_TAFERR, 0}};
    for (const auto& c : cases) {
        long got = 0;
        CaptureStderr();
        EXPECT_EQ(fsblock_value(c.in, &got), c.status) << c.in;
        std::string err = GetCapturedStderr();
        if (c.status == 0) {
            EXPECT_EQ(got, c.out);
        } else {
            EXPECT_EQ(err,
                      "QXRDM0387E *** db_TARVO database error -907 - database taf/log file error: "
                      "filesystem blocksize (1000) not supported\n\n");
        }
    }
}

TEST_F(dio, OpenPrimitive) {
    open_sample();
    int fd = open_b(path("s.d01").c_str(), O_RDWR);
    ASSERT_GE(fd, 3);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    ASSERT_EQ(dt_on_opt(DBO_READONLY, &task), 0);
    fd = open_b(path("s.d01").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    ::close(fd);
    EXPECT_LT(open_b(path("never.d01").c_str(), O_RDWR | O_CREAT), 0);  // nothing is created
    EXPECT_FALSE(std::filesystem::exists(path("never.d01")));
    ASSERT_EQ(dt_off_opt(DBO_READONLY, &task), 0);
}

TEST_F(dio, RenamesApplyAtTheNextOpen) {
    open_sample();
    EXPECT_EQ(dt_renfile("s", 2, "other.k01", &task), -1);
    EXPECT_EQ(db_status, 0);
    EXPECT_EQ(db_global.ren_list.head, nullptr);
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(dt_renfile("s", 2, "first.k01", &task), 0);
    ASSERT_EQ(dt_renfile("s", 2, "other.k01", &task), 0);  // replaces
    ASSERT_EQ(dt_open("s", "c", &task), 0);
    EXPECT_EQ(std::string(db_global.file_table[2].ft_name), dir.path + "/other.k01");
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(dt_renfile("s", 5, "x", &task), 0);
    CaptureStderr();
    EXPECT_EQ(dt_open("s", "c", &task), DBE_RENAME);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0317E"), std::string::npos);
    EXPECT_EQ(db_global.no_of_dbs, 0);
    ASSERT_EQ(dt_renclean(&task), 0);
    EXPECT_EQ(db_global.ren_list.head, nullptr);
    EXPECT_EQ(dt_open("s", "c", &task), 0);
    EXPECT_EQ(std::string(db_global.file_table[2].ft_name), dir.path + "/s.k01");
}

// s.d01 holds the "person" slots: the header, the "notes" owner and
// "people" member pointers, then 28 bytes of data.
constexpr int PERSON_SLOT = stored::A == 4 ? 58 : 86;
constexpr int PERSON_SLOTS = stored::A == 4 ? 8 : 5;  // per 512-byte page

TEST_F(dio, FileStatistics) {
    open_sample();
    DB_FILESTATS st{};
    ASSERT_EQ(dt_getdbfilestats("/elsewhere/s.d01", &st, CURR_DB), 0);
    EXPECT_STREQ(st.name, "s.d01");
    EXPECT_EQ(st.kind, 1);
    EXPECT_EQ(st.allocated, PERSON_SLOTS);  // one page of slots after page zero
    EXPECT_EQ(st.in_use, 1);                // the system record
    EXPECT_EQ(st.max,
              PERSON_SLOTS * (stored::OFFSET_MAX / 512 - 1) < (std::int64_t{1} << stored::FILESHIFT)
                  ? PERSON_SLOTS * (stored::OFFSET_MAX / 512 - 1)
                  : (std::int64_t{1} << stored::FILESHIFT));
    ASSERT_EQ(dt_getdbfilestats("s.k01", &st, CURR_DB), 0);
    EXPECT_EQ(st.kind, 2);
    EXPECT_EQ(st.allocated, 1);
    EXPECT_EQ(st.in_use, 0);
    EXPECT_EQ(st.max, stored::OFFSET_MAX / 512 - 1);
    CaptureStderr();
    EXPECT_EQ(dt_getdbfilestats("nothing.d01", &st, CURR_DB), DBE_INVDB);
    EXPECT_NE(GetCapturedStderr().find("error -4 - invalid database: nothing.d01"),
              std::string::npos);
    EXPECT_STREQ(st.name, "");

    // Work not yet written back counts, and the statistics leave it alone:
    // two slots taken and one of them freed, all still in the cache.
    std::int64_t slot = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(dio_pzalloc(0, &slot), 0);
        char rec[PERSON_SLOT] = {};
        put_be16(rec, 1);
        ASSERT_EQ(dio_write(make_dba(0, slot), rec, 0), 0);
    }
    ASSERT_EQ(dio_pzdel(0, 2), 0);
    CaptureStdout();
    ASSERT_EQ(dt_getdbfilestats("s.d01", &st, CURR_DB), 0);
    EXPECT_EQ(GetCapturedStdout(), "");  // the chain is read from the cached page
    EXPECT_EQ(st.in_use, 2);             // system record and slot 3
    EXPECT_EQ(db_global.pgzero[0].pz_next, 4);
    EXPECT_EQ(db_global.pgzero[0].pz_dchain, 2);
    ASSERT_EQ(dio_pzalloc(0, &slot), 0);
    EXPECT_EQ(slot, 2);  // the freed slot, never one in use
    ASSERT_EQ(dio_pzalloc(0, &slot), 0);
    EXPECT_EQ(slot, 4);
    dio_setdef(2);
    std::int64_t node = 0;
    ASSERT_EQ(dio_pzalloc(2, &node), 0);
    ASSERT_EQ(dio_pzalloc(2, &node), 0);
    ASSERT_EQ(dio_pzdel(2, 2), 0);
    CaptureStdout();
    ASSERT_EQ(dt_getdbfilestats("s.k01", &st, CURR_DB), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(st.in_use, 1);  // node 3
    EXPECT_EQ(db_global.pgzero[2].pz_next, 4);
    ASSERT_EQ(dio_flush(), 0);

    // A delete chain that points at a live slot (and loops on itself) is
    // reported and the walk ends.
    ASSERT_EQ(dt_close(&task), 0);
    {
        std::fstream f(path("s.d01"), std::ios::in | std::ios::out | std::ios::binary);
        unsigned char head[stored::A];
        stored::put_num(head, 1);
        f.write(reinterpret_cast<char*>(head), stored::A);
    }
    ASSERT_EQ(dt_open("s", "c", &task), 0);
    CaptureStdout();
    ASSERT_EQ(dt_getdbfilestats("s.d01", &st, CURR_DB), 0);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("QXRDM0550W Bad deleted rec (1)"), std::string::npos) << out;
}

TEST_F(dio, SyncFiles) {
    open_sample();
    std::int64_t slot = 0;
    ASSERT_EQ(dio_pzalloc(1, &slot), 0);
    ASSERT_EQ(dt_syncfiles(&task), 0);
    for (int f = 0; f < db_global.size_ft; ++f)
        EXPECT_EQ(db_global.file_table[f].ft_flags & FT_WRITTEN, 0);
    EXPECT_EQ(stored::num_at(read_file(path("s.d02")).data() + stored::PZ_NEXT), 2);
    ASSERT_EQ(dt_trbegin("t1", &task), 0);
    CaptureStderr();
    EXPECT_EQ(dt_syncfiles(&task), DBE_TRACTIVE);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0157E"), std::string::npos);
    ASSERT_EQ(dt_trabort(&task), 0);
    EXPECT_EQ(dt_isyncfiles(&task, 0), 0);
}

// ---- Page cache ------------------------------------------------------------------------------------------

TEST_F(dio, RepeatedLookupCountsAsRedundant) {
    open_sample();
    d_zerocachestats();
    char* p = nullptr;
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    int acc = 0, red = 0, miss = 0;
    d_getcachestats(&acc, &red, &miss);
    EXPECT_EQ(acc, 2);
    EXPECT_EQ(red, 1);
    EXPECT_EQ(miss, 1);
    d_zerocachestats();
    d_getcachestats(&acc, &red, &miss);
    EXPECT_EQ(acc + red + miss, 0);
}

TEST_F(dio, SlotsOutsideTheFileAreRefused) {
    open_sample();
    char* p = nullptr;
    struct {
        DB_ADDR dba;
        int status;
        const char* msg;
    } cases[] = {
        {make_dba(1, 1), DBE_INVADDR, "QXRDM0023E"},  // next unused slot of the note file is 1
        {make_dba(0, 2), DBE_INVADDR, "QXRDM0023E"},
        {make_dba(0, 0), DBE_INVADDR, "QXRDM0023E"},  // slot 0 would reach into page zero
        {make_dba(3, 1), DBE_SYSERR, "QXRDM0021E"},   // the database has 3 files
    };
    for (const auto& c : cases) {
        CaptureStderr();
        EXPECT_EQ(dio_read(c.dba, &p, 0), c.status);
        EXPECT_NE(GetCapturedStderr().find(c.msg), std::string::npos);
    }
    char rec[86] = {};
    CaptureStderr();
    EXPECT_EQ(dio_write(make_dba(1, 1), rec, 0), DBE_INVADDR);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0028E"), std::string::npos);
}

TEST_F(dio, EightHeldPagesFillTheCache) {
    ASSERT_EQ(d_setpages(8, 2), 0);
    open_sample();
    dio_setdef(2);
    char* p = nullptr;
    for (int page = 1; page <= 8; ++page) ASSERT_EQ(dio_get(page, &p, 1), 0) << page;
    CaptureStderr();
    EXPECT_EQ(dio_get(9, &p, 0), DBE_FAULT);
    EXPECT_EQ(GetCapturedStderr(), "QXRDM0043E *** db_TARVO database error -902 - page fault\n");
    CaptureStderr();
    EXPECT_EQ(dio_get(3, &p, 1), DBE_SYSERR);  // a second hold of one page
    EXPECT_NE(GetCapturedStderr().find("QXRDM0018E"), std::string::npos);
    ASSERT_EQ(dio_unget(4), 0);
    EXPECT_EQ(dio_get(9, &p, 0), 0);  // the released page's slot is reused
    EXPECT_FALSE(cached(2, 4));
    for (int page : {1, 2, 3, 5, 6, 7, 8}) ASSERT_EQ(dio_unget(page), 0);
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(d_setpages(16, 4), 0);
}

TEST_F(dio, ClockGivesUsedPagesASecondChance) {
    ASSERT_EQ(d_setpages(8, 2), 0);
    open_sample();
    dio_setdef(2);
    char* p = nullptr;
    for (int page = 1; page <= 8; ++page) ASSERT_EQ(dio_get(page, &p, 0), 0);
    // All marked: the first turn clears the marks, the second takes slot 0.
    ASSERT_EQ(dio_get(9, &p, 0), 0);
    EXPECT_FALSE(cached(2, 1));
    for (int page = 2; page <= 9; ++page) EXPECT_TRUE(cached(2, page)) << page;
    // Page 2 is used again, so page 3 goes next.
    ASSERT_EQ(dio_get(2, &p, 0), 0);
    ASSERT_EQ(dio_get(10, &p, 0), 0);
    EXPECT_TRUE(cached(2, 2));
    EXPECT_FALSE(cached(2, 3));
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(d_setpages(16, 4), 0);
}

// Pages go and come back through slots that other pages took meanwhile:
// each comes back with its own contents, read again from its file, and
// counts as a miss, however often it was found before.
TEST_F(dio, PagesThatLeftTheCacheComeBackWithTheirOwnContents) {
    ASSERT_EQ(d_setpages(8, 2), 0);
    open_sample();
    dio_setdef(2);
    char* p = nullptr;
    constexpr int PAGES = 20;
    for (int page = 1; page <= PAGES; ++page) {
        ASSERT_EQ(dio_get(page, &p, 1), 0) << page;
        std::memset(p + 100, 'a' + page, 50);
        ASSERT_EQ(dio_touch(page), 0) << page;
        for (int again = 0; again < 3; ++again) ASSERT_EQ(dio_get(page, &p, 0), 0);
    }
    for (int round = 0; round < 2; ++round) {
        for (int page = 1; page <= PAGES; ++page) {
            d_zerocachestats();
            ASSERT_EQ(dio_get(page, &p, 0), 0) << page;
            int acc = 0, red = 0, miss = 0;
            d_getcachestats(&acc, &red, &miss);
            EXPECT_EQ(miss, 1) << page;
            for (int i = 100; i < 150; ++i) ASSERT_EQ(p[i], 'a' + page) << page;
        }
    }
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(d_setpages(16, 4), 0);
}

// A page's hint names its slot with the slot's generation count then.  The
// count wraps after as many namings as it holds: a slot that comes round to
// the count a hint kept, now holding another page, must not be taken for
// the hinted page.
TEST_F(dio, ASlotWhoseGenerationCountWrappedIsNotTakenForAHintedPage) {
    ASSERT_EQ(d_setpages(8, 2), 0);
    open_sample();
    dio_setdef(2);
    char* p = nullptr;
    for (int page = 1; page <= 8; ++page) {
        ASSERT_EQ(dio_get(page, &p, 1), 0) << page;
        std::memset(p + 100, 'a' + page, 50);
        ASSERT_EQ(dio_touch(page), 0) << page;
    }
    ASSERT_EQ(dio_flush(), 0);
    auto slot_of = [](std::int64_t page) {
        for (int i = 0; i < db_pgtab_sz; ++i)
            if (db_lookup[i].file == 2 && db_lookup[i].pageno == page) return i;
        return -1;
    };
    const int s = slot_of(1);
    ASSERT_GE(s, 0);
    const std::uint32_t seen = engine_test_generation(s);
    // The slot is named once more at the top of the count (made free by
    // the drop), and then as often again as brings the count back to the
    // one page 1's hint kept, holding another page.
    engine_test_set_generation(s, ~std::uint32_t{0} >> 1);
    ASSERT_EQ(dio_clrfile(2), 0);
    engine_test_set_generation(s, seen - 1);
    int other = 0;
    for (int page = 2; page <= 9 && other == 0; ++page) {
        ASSERT_EQ(dio_get(page, &p, 0), 0) << page;
        if (slot_of(page) == s) other = page;
    }
    ASSERT_NE(other, 0);
    ASSERT_EQ(engine_test_generation(s), seen);
    ASSERT_EQ(dio_get(1, &p, 0), 0);
    EXPECT_EQ(p[100], 'a' + 1);
    EXPECT_EQ(p[149], 'a' + 1);
    EXPECT_NE(slot_of(1), s);
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(d_setpages(16, 4), 0);
}

// A slot's page and its place there, for files of one, three and seven slots
// a page: the first and last slot of a page, the first of the next, and the
// highest slot numbers an address can carry, worked out by hand.
TEST_F(dio, SlotsLandOnTheirPageAndPlace) {
    dbd::builder b{512};
    int f1 = b.file("p.d01", 'd'), f3 = b.file("p.d02", 'd'), f7 = b.file("p.d03", 'd');
    b.system_record(f1);
    int r1 = b.record("one", f1), r3 = b.record("three", f3), r7 = b.record("seven", f7);
    b.field(r1, "c", 'c', 300, {.dims = {300, 0, 0}});
    b.field(r3, "c", 'c', 150, {.dims = {150, 0, 0}});
    b.field(r7, "c", 'c', 60, {.dims = {60, 0, 0}});
    open_fresh(b, "p");
    const int per[3] = {1, 3, 7};
    for (int f = 0; f < 3; ++f) {
        ASSERT_EQ(db_global.file_table[f].ft_slots, per[f])
            << "file " << f << " slot size " << db_global.file_table[f].ft_slsize;
        ASSERT_GT(dio_pznext(f), 0);
    }
    struct row {
        int file;
        std::int64_t slot;
        std::int64_t page;
        int index;  // of the slot on its page
    };
    const row near[] = {
        {0, 1, 1, 0}, {0, 2, 2, 0}, {0, 3, 3, 0}, {1, 1, 1, 0}, {1, 3, 1, 2}, {1, 4, 2, 0},
        {1, 6, 2, 2}, {1, 7, 3, 0}, {2, 1, 1, 0}, {2, 7, 1, 6}, {2, 8, 2, 0}, {2, 15, 3, 0},
    };
    std::int64_t saved[3];
    for (int f = 0; f < 3; ++f) {
        saved[f] = db_global.pgzero[f].pz_next;
        db_global.pgzero[f].pz_next = static_cast<std::int64_t>(DBA_SLOTMASK) + 1;
    }
    for (const row& r : near) {
        SCOPED_TRACE("file " + std::to_string(r.file) + " slot " + std::to_string(r.slot));
        char* p = nullptr;
        ASSERT_EQ(dio_read(make_dba(r.file, r.slot), &p, 0), 0);
        PAGE_ENTRY* pg = nullptr;
        LOOKUP_ENTRY* lu = nullptr;
        ASSERT_EQ(dio_findpg(r.file, r.page, nullptr, &pg, &lu), 0);
        EXPECT_EQ(p - pg->buff, 4 + db_global.file_table[r.file].ft_slsize * r.index);
    }
    // Far pages are not read: the page asked for after the miss is enough.
    const row far[] = {
#ifdef ENGINE_DBA32
        {0, 16777215, 16777215, 0},
        {1, 16777215, 5592405, 2},
        {2, 16777215, 2396745, 6},
#else
        {0, 4294967295, 4294967295, 0}, {0, 4294967296, 4294967296, 0},
        {0, 4294967297, 4294967297, 0}, {1, 4294967292, 1431655764, 2},
        {1, 4294967293, 1431655765, 0}, {1, 4294967295, 1431655765, 2},
        {1, 4294967296, 1431655766, 0}, {1, 4294967297, 1431655766, 1},
        {2, 4294967292, 613566756, 6},  {2, 4294967293, 613566757, 0},
        {2, 4294967296, 613566757, 3},  {2, 4294967297, 613566757, 4},
#endif
    };
    struct seen {
        int file = -1;
        std::int64_t page = -1;
    } last;
    ASSERT_EQ(dt_on_opt(DBO_READONLY, &task), 0);
    d_cachecallback(
        [](void* h, int kind, int file, std::int64_t page) {
            if (kind == 0) *static_cast<seen*>(h) = {file, page};
        },
        &last);
    for (const row& r : far) {
        SCOPED_TRACE("file " + std::to_string(r.file) + " slot " + std::to_string(r.slot));
        char* p = nullptr;
        last = {};
        ASSERT_EQ(dio_clear(), 0);  // each row's page is a miss
        for (int f = 0; f < 3; ++f)
            db_global.pgzero[f].pz_next = static_cast<std::int64_t>(DBA_SLOTMASK) + 1;
        // Far past the end: a page of zeros, the file as it was.
        auto bytes = [&] {
            struct stat sb {};
            return ::stat(db_global.file_table[r.file].ft_name, &sb) == 0 ? sb.st_size : -1;
        };
        const auto size = bytes();
        EXPECT_EQ(dio_read(make_dba(r.file, r.slot), &p, 0), 0);
        EXPECT_EQ(get_be16(reinterpret_cast<unsigned char*>(p)), 0);
        EXPECT_EQ(bytes(), size);
        EXPECT_EQ(last.file, r.file);
        EXPECT_EQ(last.page, r.page);
    }
    d_cachecallback(nullptr, nullptr);
    ASSERT_EQ(dt_off_opt(DBO_READONLY, &task), 0);
    for (int f = 0; f < 3; ++f) db_global.pgzero[f].pz_next = saved[f];
}

// A cache set up smaller after the database was closed and opened again must
// not be led past its end by the places pages had in the larger one.
TEST_F(dio, ASmallerCacheAfterReopenFindsEveryPage) {
    open_sample();
    dio_setdef(2);
    char* p = nullptr;
    constexpr int PAGES = 16;
    for (int page = 1; page <= PAGES; ++page) {
        ASSERT_EQ(dio_get(page, &p, 1), 0) << page;
        std::memset(p + 100, 'a' + page, 20);
        ASSERT_EQ(dio_touch(page), 0) << page;
    }
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(dbpg_table, nullptr);
    ASSERT_EQ(d_setpages(8, 2), 0);
    ASSERT_EQ(dt_open("s", "c", &task), 0);
    dio_setdef(2);
    for (int round = 0; round < 2; ++round)
        for (int page = PAGES; page >= 1; --page) {
            ASSERT_EQ(dio_get(page, &p, 0), 0) << page;
            for (int i = 100; i < 120; ++i) ASSERT_EQ(p[i], 'a' + page) << page;
        }
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(d_setpages(16, 4), 0);
}

// A read never extends a file, whether writes are allowed or not; the page
// reaches the file when it is written, and then the file grows by that page.
TEST_F(dio, ReadPastTheEndLeavesTheFileAsItIs) {
    open_sample();
    ASSERT_EQ(size_of("s.k01"), 1024);
    dio_setdef(2);
    char* p = nullptr;
    ASSERT_EQ(dio_get(5, &p, 0), 0);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(size_of("s.k01"), 1024);
    ASSERT_EQ(dt_on_opt(DBO_READONLY, &task), 0);
    EXPECT_EQ(dio_get(40, &p, 0), 0);
    EXPECT_EQ(p[100], 0);
    EXPECT_EQ(size_of("s.k01"), 1024);
    ASSERT_EQ(dt_off_opt(DBO_READONLY, &task), 0);
    // An append: page 2, the next after the file's last, written.
    ASSERT_EQ(dio_get(2, &p, 1), 0);
    p[100] = 'x';
    ASSERT_EQ(dio_touch(2), 0);
    ASSERT_EQ(dio_flush(), 0);
    EXPECT_EQ(size_of("s.k01"), 3 * 512);
    EXPECT_EQ(read_file(path("s.k01"))[2 * 512 + 100], 'x');
}

// ---- A full disk ------------------------------------------------------------------------

// On a full disk a write is short: the statuses are "no more space on file"
// (-900), the write-error status (-919) is for the other failures.

// A link planted under a data file's name (here to a device that refuses
// every write) is not followed when the file is made anew.
TEST_F(dio, InitialisingAFileThroughAPlantedLinkIsRefused) {
    open_sample();
    ASSERT_EQ(::unlink(path("s.d01").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/full", path("s.d01").c_str()), 0);
    CaptureStderr();
    EXPECT_EQ(dt_initfile(0, &task, CURR_DB), DBE_NOFILE);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0469E *** db_TARVO database error -905"),
              std::string::npos);
    struct stat sb {};
    ASSERT_EQ(::lstat(path("s.d01").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
}


// On a full disk, a page appended to a key file is a short write when it is
// written (a read past the end wrote nothing); page zero, written after the
// pages, is not reached.
struct full_disk_case {
    int page_size;
};

void PrintTo(const full_disk_case& c, std::ostream* os) {
    *os << "page size " << c.page_size;
}

class dio_full_disk : public files_fixture, public ::testing::WithParamInterface<full_disk_case> {};

// The database f (a data file with the system record and a key file) made
// in dir; 0 or the failing step's number.
int make_small_db(TASK* task, const std::string& dir, int page_size, int* rec_type = nullptr) {
    dbd::builder b(page_size);
    int d = b.file("f.d01", 'd');
    int k = b.file("f.k01", 'k');
    b.system_record(d);
    int rec = b.record("r", d);
    b.field(rec, "n", 'i', 0, {.key = 'u', .keyfile = k});
    if (rec_type) *rec_type = 10000 + rec;
    if (b.write(dir + "/f.dbd") != 0) return 10;
    if (dt_open("f", "c", task) != 0 || dt_initialize(task, CURR_DB) != 0) return 11;
    return 0;
}

// Fills the file system of dir; 0 or the failing step's number.
int fill_disk(const std::string& dir) {
    int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0666);
    if (fd < 0) return 12;
    std::vector<char> chunk(512, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const int err = errno;
    ::close(fd);
    return err == ENOSPC ? 0 : 13;
}

TEST_P(dio_full_disk, AppendingAPageIsAShortWrite) {
    const small_disk_run run = run_on_small_disk(
        &task, dir.path, 256, GetParam().page_size,
        [](TASK* task, const std::string& dir, int page_size) -> int {
            if (int st = make_small_db(task, dir, page_size); st != 0) return st;
            if (int st = fill_disk(dir); st != 0) return st;
            struct stat before {};
            ::stat((dir + "/f.k01").c_str(), &before);
            dio_setdef(1);
            char* p = nullptr;
            if (dio_get(8, &p, 1) != 0) return 14;
            struct stat after {};
            ::stat((dir + "/f.k01").c_str(), &after);
            if (after.st_size != before.st_size) return 15;
            p[100] = 'x';
            db_global.pgzero[1].pz_next = 9;  // as the allocation of node 8 leaves it
            db_global.pgzero[1].pz_modified = 1;
            if (dio_touch(8) != 0) return 16;
            int st = dio_flush();
            std::fprintf(stderr, "status %d\n", st);
            if (st != DBE_NOSPACE) return 17;
            unsigned char pz[PGZEROSZ];
            int fd = ::open((dir + "/f.k01").c_str(), O_RDONLY);
            if (fd < 0 || ::pread(fd, pz, sizeof pz, 0) != PGZEROSZ) return 18;
            ::close(fd);
            return get_dbnum(pz + DBA_SIZE) == 2 ? 0 : 19;
        });
    if (run.rc == 77) GTEST_SKIP() << "no file system of a test's own can be mounted here";
    EXPECT_EQ(run.rc, 0) << run.err;
    EXPECT_NE(run.err.find("QXRDM0050E *** db_TARVO database error -900"), std::string::npos)
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(Pages, dio_full_disk,
                         ::testing::Values(full_disk_case{1024}, full_disk_case{4096}),
                         [](const ::testing::TestParamInfo<full_disk_case>& i) {
                             return "PageSize" + std::to_string(i.param.page_size);
                         });

// One byte of a data file's page zero changed (the next unused slot made
// huge): the first read of the file is refused with a status naming it,
// and a record scan writes nothing, on a small disk where a scan that
// extended the file would soon fill it.
TEST_F(files_fixture, ADamagedPageZeroIsRefusedAndAScanWritesNothing) {
    const small_disk_run run = run_on_small_disk(
        &task, dir.path, 1024, 0, [](TASK* task, const std::string& dir, int) -> int {
            int rec = 0;
            if (int st = make_small_db(task, dir, 1024, &rec); st != 0) return st;
            if (dt_close(task) != 0) return 20;
            const std::string d01 = dir + "/f.d01";
            int fd = ::open(d01.c_str(), O_RDWR);
            unsigned char byte = 0x01;
            // The high byte of the next unused slot.
            if (fd < 0 || ::pwrite(fd, &byte, 1, DBA_SIZE) != 1) return 21;
            ::close(fd);
            struct stat before {};
            ::stat(d01.c_str(), &before);
            if (dt_open("f", "o", task) != 0) return 22;
            int st = dt_recfrst(rec, task, CURR_DB);
            for (int i = 0; st == 0 && i < 100000; ++i) st = dt_recnext(task, CURR_DB);
            std::fprintf(stderr, "scan status %d\n", st);
            struct stat after {};
            ::stat(d01.c_str(), &after);
            dt_close(task);
            if (after.st_size != before.st_size) return 23;
            return st == DBE_INVFILE ? 0 : 24;
        });
    if (run.rc == 77) GTEST_SKIP() << "no file system of a test's own can be mounted here";
    EXPECT_EQ(run.rc, 0) << run.err;
    EXPECT_NE(run.err.find("QXRDM0714E *** db_TARVO database error -913"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("page zero of " + dir.path + "/f.d01 is damaged"), std::string::npos)
        << run.err;
}

// Page zero against its file's size: counts within the file, or at most
// DIO_PZ_PAGES_PAST_END pages past its end (a host that stopped while a
// whole default cache of 16,384 pages was being flushed may leave that many
// unwritten), are taken; the first invalid value of each bound is refused.
TEST_F(dio, PageZeroIsCheckedAgainstTheFileSize) {
    open_sample();
    const int slots = db_global.file_table[0].ft_slots;
    const std::int64_t pages = size_of("s.d01") / 512 - 1;
    struct row {
        int file;
        std::int64_t dchain, next;
        bool taken;
    } rows[] = {
        {0, 0, 1, true},
        {0, 0, 2 + (pages + 16384) * slots - 1, true},
        {2, -1, 2 + 16384, true},
        {0, 0, 2 + (pages + DIO_PZ_PAGES_PAST_END) * slots - 1, true},
        {0, 0, 2 + (pages + DIO_PZ_PAGES_PAST_END) * slots, false},
        {0, 0, 0, false},
        {0, -1, 2, false},
        {0, 2, 2, false},
        {0, 1, 2, true},
        {2, -1, 2, true},
        {2, -1, 1, false},
        {2, 0, 2, false},
        {2, -1, 2 + DIO_PZ_PAGES_PAST_END, true},
        {2, -1, 3 + DIO_PZ_PAGES_PAST_END, false},
    };
    ASSERT_EQ(size_of("s.k01"), 1024);
    for (const row& r : rows) {
        SCOPED_TRACE("file " + std::to_string(r.file) + " chain " + std::to_string(r.dchain) +
                     " next " + std::to_string(r.next));
        ASSERT_EQ(dt_close(&task), 0);
        const std::string name = r.file == 0 ? "s.d01" : "s.k01";
        std::vector<unsigned char> f = read_file(path(name));
        const std::vector<unsigned char> saved = f;
        put_dbnum(f.data(), r.dchain);
        put_dbnum(f.data() + DBA_SIZE, r.next);
        write_file(path(name), f);
        ASSERT_EQ(dt_open("s", "c", &task), 0);
        CaptureStderr();
        EXPECT_EQ(dio_pzread(r.file), r.taken ? 0 : DBE_INVFILE);
        std::string out = GetCapturedStderr();
        EXPECT_EQ(out.find("QXRDM0714E") != std::string::npos, !r.taken) << out;
        ASSERT_EQ(dt_close(&task), 0);
        write_file(path(name), saved);
        ASSERT_EQ(dt_open("s", "c", &task), 0);
    }
}

struct callback_log {
    std::vector<std::tuple<int, int, std::int64_t>> calls;
    static void hook(void* self, int kind, int file, std::int64_t page) {
        static_cast<callback_log*>(self)->calls.emplace_back(kind, file, page);
    }
};

TEST_F(dio, ModifiedPagesAreWrittenWithTheirTime) {
    ASSERT_EQ(d_setpages(8, 2), 0);
    open_sample();
    callback_log log;
    ASSERT_EQ(d_cachecallback(callback_log::hook, &log), 0);
    std::int64_t slot = 0;
    ASSERT_EQ(dio_pzalloc(0, &slot), 0);
    ASSERT_EQ(slot, 2);
    char rec[PERSON_SLOT];
    std::memset(rec, 0x5A, sizeof rec);
    ASSERT_EQ(dio_write(make_dba(0, 2), rec, 0), 0);
    // Reading eight other pages forces the modified page out to its file
    // (one-user mode, no transaction).
    dio_setdef(2);
    char* p = nullptr;
    for (int page = 1; page <= 8; ++page) ASSERT_EQ(dio_get(page, &p, 0), 0);
    EXPECT_FALSE(cached(0, 1));
    std::vector<unsigned char> f = read_file(path("s.d01"));
    ASSERT_GE(f.size(), 1024u);
    EXPECT_EQ(f[512 + 4 + PERSON_SLOT], 0x5A);
    EXPECT_EQ(f[512 + 4 + 2 * PERSON_SLOT - 1], 0x5A);
    auto stamp = get_be32(f.data() + 512);
    EXPECT_LE(std::time(nullptr) - static_cast<std::time_t>(stamp), 5);
    bool wrote = false, missed = false;
    for (auto& [kind, file, page] : log.calls) {
        if (kind == 1 && file == 0 && page == 1) wrote = true;
        if (kind == 0 && file == 2 && page == 5) missed = true;
    }
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(missed);
    ASSERT_EQ(d_cachecallback(nullptr, nullptr), 0);
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(d_setpages(16, 4), 0);
}

TEST_F(dio, DroppedPagesLoseTheirChanges) {
    open_sample();
    std::int64_t slot = 0;
    ASSERT_EQ(dio_pzalloc(0, &slot), 0);
    char rec[PERSON_SLOT];
    std::memset(rec, 0x11, sizeof rec);
    ASSERT_EQ(dio_write(make_dba(0, 2), rec, 0), 0);
    ASSERT_EQ(dio_clrfile(0), 0);
    EXPECT_FALSE(cached(0, 1));
    EXPECT_EQ(db_global.pgzero[0].pz_next, 0);  // page zero read again
    EXPECT_EQ(dio_pznext(0), 2);                // the allocation is gone too
    ASSERT_EQ(dio_flush(), 0);
    std::vector<unsigned char> f = read_file(path("s.d01"));
    EXPECT_EQ(f[512 + 4 + PERSON_SLOT], 0);
    CaptureStderr();
    EXPECT_EQ(dio_clrfile(3), DBE_SYSERR);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0015E"), std::string::npos);
}

TEST_F(dio, ConditionalDropFollowsFileTimestamps) {
    open_sample();
    char* p = nullptr;
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    ASSERT_TRUE(cached(0, 1));
    dio_clrfile_cond_prep();
    ASSERT_EQ(dio_clrfile_cond(0, 0), 0);  // not newer: kept
    EXPECT_TRUE(cached(0, 1));
    ASSERT_EQ(dio_clrfile_cond(0, 5), 0);  // another process wrote the file
    EXPECT_FALSE(cached(0, 1));
    EXPECT_EQ(db_global.file_ts[0], 5u);
    dio_upgrade_fdtm(0, 9);
    EXPECT_EQ(db_global.file_ts[0], 9u);
}

// A key cursor trusts its path while the page epoch stands.  Another
// writer's change to a file must move the epoch even when the task holds
// none of the file's pages: a page read in later brings the new contents,
// while the path above it still describes the old tree.
TEST_F(dio, ChangedFileMovesThePageEpochWithNoPageCached) {
    open_sample();
    char* p = nullptr;
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    ASSERT_EQ(dio_clrfile(2), 0);
    ASSERT_FALSE(cached(2, 1));
    struct round {
        int file;
        std::uint32_t stamp;
        bool moves;
    };
    for (const round& r :
         {round{2, 0, false}, round{2, 7, true}, round{0, 0, false}, round{0, 8, true}}) {
        SCOPED_TRACE("file " + std::to_string(r.file) + " stamp " + std::to_string(r.stamp));
        const std::uint64_t before = dio_page_epoch;
        dio_clrfile_cond_prep();
        ASSERT_EQ(dio_clrfile_cond(r.file, r.stamp), 0);
        EXPECT_EQ(dio_page_epoch != before, r.moves);
    }
}

TEST_F(dio, RecordLockBits) {
    open_sample();
    std::int16_t rid = 0;
    ASSERT_EQ(dio_rrlb(make_dba(0, 1), &rid), 0);
    EXPECT_EQ(rid, 0);
    ASSERT_EQ(dio_wrlb(make_dba(0, 1), static_cast<std::int16_t>(RLBMASK)), 0);
    ASSERT_EQ(dio_rrlb(make_dba(0, 1), &rid), 0);
    EXPECT_EQ(rid, RLBMASK);
    char* p = nullptr;
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    EXPECT_EQ(get_be16(p), static_cast<std::uint16_t>(RLBMASK));
    ASSERT_EQ(dio_wrlb(make_dba(0, 1), 0), 0);
    ASSERT_EQ(dio_rrlb(make_dba(0, 1), &rid), 0);
    EXPECT_EQ(rid, 0);
    // While journaling the change is refused: the journal could not replay it.
    ASSERT_EQ(dt_on_opt(DBO_JOURNAL, &task), 0);
    CaptureStderr();
    EXPECT_EQ(dio_wrlb(make_dba(0, 1), static_cast<std::int16_t>(RLBMASK)), DBE_TJFERR);
    EXPECT_NE(GetCapturedStderr().find("QXRDM0038E"), std::string::npos);
    ASSERT_EQ(dt_off_opt(DBO_JOURNAL, &task), 0);
    ASSERT_EQ(dio_rrlb(make_dba(0, 1), &rid), 0);
    EXPECT_EQ(rid, 0);
}

// A cache large enough for its tables to be mapped whole tells apart pages
// whose numbers differ only in high bits and pages of one number in other
// files, and hands each its own buffer.
TEST_F(dio, LargeCacheKeepsPagesWithNearKeysApart) {
    ASSERT_EQ(d_setpages(70000, 4), 0);
    open_sample();
    struct {
        int file;
        std::int64_t page;
        char* buf;
    } pages[] = {{2, 1, nullptr}, {2, 65537, nullptr}, {2, 131073, nullptr},
                 {1, 1, nullptr}, {0, 1, nullptr},     {2, 2, nullptr}};
    char mark = 'a';
    for (auto& p : pages) {
        dio_setdef(p.file);
        ASSERT_EQ(dio_get(p.page, &p.buf, 1), 0) << p.file << " " << p.page;
        std::memset(p.buf + 100, mark++, 400);
    }
    mark = 'a';
    for (auto& p : pages) {
        EXPECT_TRUE(cached(p.file, p.page)) << p.file << " " << p.page;
        char* again = nullptr;
        dio_setdef(p.file);
        ASSERT_EQ(dio_get(p.page, &again, 0), 0);
        EXPECT_EQ(again, p.buf);
        for (int i = 100; i < 500; ++i) ASSERT_EQ(p.buf[i], mark) << p.file << " " << p.page;
        ++mark;
    }
    for (auto& p : pages) {
        dio_setdef(p.file);
        ASSERT_EQ(dio_unget(p.page), 0);
    }
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(d_setpages(16, 4), 0);
}

// The buffers of a large cache are made for the largest page size known
// when it is set up; a database with larger pages opened later gets buffers
// of their full size, and the pages of both keep their contents.
TEST_F(dio, LargerPagesOpenedLaterGetWholeBuffers) {
    ASSERT_EQ(d_setpages(8192, 4), 0);
    open_sample();  // 512-byte pages
    dio_setdef(2);
    char* small = nullptr;
    ASSERT_EQ(dio_get(1, &small, 1), 0);
    std::memset(small + 4, 'q', 508);

    dbd::builder b(4096);
    int d = b.file("big.d01", 'd');
    int k = b.file("big.k01", 'k');
    b.system_record(d);
    int r = b.record("r", d);
    int x = b.field(r, "x", 'i', 0, {.key = 'u', .keyfile = k});
    b.field(r, "pad", 'c', 2000, {.dims = {2000, 0, 0}});
    write_dict(b, "big");
    TASK t{};
    ASSERT_EQ(dt_opentask(&t), 0);
    ASSERT_EQ(dt_dbwdir(dir.path.c_str(), &t), 0);
    ASSERT_EQ(dt_dbuserid("big", &t), 0);
    ASSERT_EQ(dt_open("big", "c", &t), 0);
    ASSERT_EQ(dt_initialize(&t, CURR_DB), 0);
    std::vector<char> rec(2004, 0);
    for (std::int32_t v = 0; v < 20; ++v) {
        std::memcpy(rec.data(), &v, 4);
        std::memset(rec.data() + 4, 'a' + v, 1999);
        ASSERT_EQ(dt_fillnew(b.record_number(r), rec.data(), &t, CURR_DB), 0) << v;
    }
    ASSERT_EQ(db_enter(CURR_DB, &t), 0);
    dio_setdef(1);
    char* big = nullptr;
    ASSERT_EQ(dio_get(1, &big, 0), 0);  // the key file's root node
    for (std::int32_t v = 19; v >= 0; --v) {
        ASSERT_EQ(dt_keyfind(b.field_number(x), &v, &t, CURR_DB), 0) << v;
        ASSERT_EQ(dt_recread(rec.data(), &t, CURR_DB), 0);
        EXPECT_EQ(rec[1000], 'a' + v);
    }
    ASSERT_EQ(db_enter(CURR_DB, &task), 0);
    for (int i = 4; i < 512; ++i) ASSERT_EQ(small[i], 'q') << i;
    dio_setdef(2);
    ASSERT_EQ(dio_unget(1), 0);
    ASSERT_EQ(dt_close(&t), 0);
    ASSERT_EQ(dt_closetask(&t), 0);
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(d_setpages(16, 4), 0);
}

TEST_F(dio, TasksShareTheCacheWithoutMixingPages) {
    open_sample();
    char* p = nullptr;
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);

    TASK t1{}, t2{};
    ASSERT_EQ(dt_opentask(&t1), 0);
    ASSERT_EQ(dt_opentask(&t2), 0);
    sample_schema o("o");
    write_dict(o.b, "o");
    for (TASK* t : {&t1, &t2}) {
        ASSERT_EQ(dt_dbwdir(dir.path.c_str(), t), 0);
        ASSERT_EQ(dt_dbuserid(t == &t1 ? "t1" : "t2", t), 0);
        ASSERT_EQ(dt_open("o", "c", t), 0);
    }
    ASSERT_EQ(dt_initialize(&t1, CURR_DB), 0);
    ASSERT_EQ(db_enter(CURR_DB, &t1), 0);
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    ASSERT_EQ(db_enter(CURR_DB, &t2), 0);
    ASSERT_EQ(dio_read(make_dba(0, 1), &p, 0), 0);
    // Closing one task keeps the pages of the others.
    ASSERT_EQ(dt_close(&t2), 0);
    ASSERT_EQ(db_enter(CURR_DB, &t1), 0);
    EXPECT_TRUE(cached(0, 1));
    ASSERT_EQ(db_enter(CURR_DB, &task), 0);
    EXPECT_TRUE(cached(0, 1));
    ASSERT_EQ(dt_close(&t1), 0);
    ASSERT_EQ(db_enter(CURR_DB, &task), 0);
    EXPECT_TRUE(cached(0, 1));
    EXPECT_NE(dbpg_table, nullptr);
    ASSERT_EQ(dt_closetask(&t1), 0);
    ASSERT_EQ(dt_closetask(&t2), 0);
}

// ---- Vectored writes and forcing several files at once -----------------------------------

// Pieces are written at their offsets whatever order they come in, runs of
// adjacent ones together, gaps left as they were; more pieces than one
// vectored write takes are split over several.
TEST(DioPieces, EveryPieceLandsAtItsOffset) {
    struct row {
        const char* what;
        std::vector<std::pair<long long, std::string>> pieces;
    } rows[] = {
        {"one", {{3, "abc"}}},
        {"adjacent, out of order", {{6, "ghi"}, {0, "abc"}, {3, "def"}}},
        {"with gaps", {{10, "xy"}, {0, "a"}, {4, "bcd"}}},
        {"an empty piece", {{0, "ab"}, {2, ""}, {2, "cd"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_dir dir;
        const std::string f = dir.path + "/p";
        int fd = ::open(f.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "................", 16, 0), 16);
        std::string want(16, '.');
        std::vector<dio_piece> ps;
        for (const auto& [off, text] : r.pieces) {
            ps.push_back({off, text.data(), text.size()});
            want.replace(static_cast<std::size_t>(off), text.size(), text);
        }
        EXPECT_EQ(dio_write_pieces(fd, ps.data(), static_cast<int>(ps.size())), 0);
        ::close(fd);
        auto got = read_file(f);
        EXPECT_EQ(std::string(got.begin(), got.end()), want);
    }
    scratch_dir dir;
    const std::string f = dir.path + "/many";
    int fd = ::open(f.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> bytes(5000);
    std::vector<dio_piece> ps;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7);
        ps.push_back(
            {static_cast<long long>(bytes.size() - 1 - i), &bytes[bytes.size() - 1 - i], 1});
    }
    EXPECT_EQ(dio_write_pieces(fd, ps.data(), static_cast<int>(ps.size())), 0);
    ::close(fd);
    EXPECT_EQ(read_file(f), bytes);
}

TEST(DioPieces, AFailedWriteIsReported) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    dio_piece one{0, "x", 1};
    errno = 0;
    EXPECT_EQ(dio_write_pieces(p[1], &one, 1), -1);  // no offsets in a pipe
    EXPECT_EQ(errno, ESPIPE);
    ::close(p[0]);
    ::close(p[1]);
}

// Forcing several files together gives the result of each; the first
// failing file is named.  A forked child forces files of its own (the
// helpers of the parent do not exist there).
TEST(DioSync, SeveralFilesAtOnceReportTheFirstFailure) {
    scratch_dir dir;
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) {
        int fd = ::open((dir.path + "/f" + std::to_string(i)).c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "data", 4, 0), 4);
        fds.push_back(fd);
    }
    int failed = 99;
    EXPECT_EQ(dio_datasync_all(fds.data(), 5, &failed), 0);
    EXPECT_EQ(failed, -1);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    struct row {
        std::vector<int> fds;
        int failed;
    } rows[] = {
        {{fds[0], p[0]}, 1},
        {{p[0], fds[1], fds[2]}, 0},
        {{fds[0], fds[1], p[0], fds[3], p[1]}, 2},
        {{p[0]}, 0},
    };
    for (const row& r : rows) {
        failed = 99;
        errno = 0;
        EXPECT_EQ(dio_datasync_all(r.fds.data(), static_cast<int>(r.fds.size()), &failed), -1);
        EXPECT_EQ(failed, r.failed);
        EXPECT_EQ(errno, EINVAL);  // a pipe cannot be forced
    }
    EXPECT_EQ(dio_datasync_all(nullptr, 0, &failed), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        int st = dio_datasync_all(fds.data(), 5, nullptr);
        int bad = dio_datasync_all(std::vector<int>{fds[0], fds[1], p[0]}.data(), 3, &failed);
        ::_exit(st == 0 && bad == -1 && failed == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(dio_datasync_all(fds.data(), 5, nullptr), 0);
    // The helpers that force files block every signal: the process's
    // signals go to the threads that wait for them.
    int helpers = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "engine sync") continue;
        ++helpers;
        std::ifstream status(e.path() / "status");
        unsigned long long blocked = 0;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
        for (int sig : {SIGINT, SIGTERM, SIGALRM, SIGCHLD, SIGUSR1, SIGPIPE})
            EXPECT_TRUE(blocked & (1ull << (sig - 1))) << e.path() << " signal " << sig;
    }
    EXPECT_GE(helpers, 4);
    for (int fd : fds) ::close(fd);
    ::close(p[0]);
    ::close(p[1]);
}

}  // namespace

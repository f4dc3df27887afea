// Replay of an overflow file named in the activity file (auto-recovery):
// indexed pages and page-zero records reach the database files only when
// the journal shows the transaction committed (or journalling was off).
#include <gtest/gtest.h>

#include <map>

#include "overflow.h"
#include "recover.h"
#include "trans_io.h"
#include "tx_fixture.h"

namespace {

using namespace txtest;

// Stores a number of the overflow file (see ovf_at).
void ovf_put(unsigned char* p, std::int64_t v) {
    if (stored::A == 4) {
        auto v32 = static_cast<std::int32_t>(v);
        std::memcpy(p, &v32, 4);
    } else {
        std::memcpy(p, &v, 8);
    }
}
// A file's area: bitmap of H index pages (1024 bytes each), the index pages,
// the page-zero record.
std::int64_t index_pages(std::int64_t pages) {
    return (pages + stored::OVF_INDEX_ENTRIES - 1) / stored::OVF_INDEX_ENTRIES;
}
std::int64_t bitmap_bytes(std::int64_t pages) {
    return (index_pages(pages) + 31) / 32 * 4;
}
std::int64_t area_size(std::int64_t pages) {
    return bitmap_bytes(pages) + 1024 * index_pages(pages) + stored::OVF_PZ;
}

// An overflow file written by hand from its layout.
struct ovf_plan {
    struct file {
        std::int64_t pages = 0;  // P
        bool changed = false;
        std::map<std::int64_t, char> copies;  // page -> fill byte of its copy
        bool pz = false;
        unsigned char pz_fill = 0;
    };
    std::uint32_t tid = 0;
    std::vector<file> files;
};

// Puts each file's seal into the last four bytes of its entry.
void seal(std::vector<unsigned char>& o) {
    int n = get_at<std::int16_t>(o, 0);
    for (int i = 0; i < n; ++i) {
        std::uint32_t c = overflow_seal(o, i);
        std::memcpy(o.data() + OVF_HEAD + n * OVF_DESC_SIZE + i * stored::OVF_ENTRY +
                        stored::OVF_E_SEAL,
                    &c, 4);
    }
}

std::vector<unsigned char> build_overflow(const ovf_plan& s, const bare_task& t, int pgsize) {
    int n = static_cast<int>(s.files.size());
    std::vector<unsigned char> out(
        OVF_HEAD + static_cast<std::size_t>(n) * (OVF_DESC_SIZE + stored::OVF_ENTRY), 0);
    std::int16_t n16 = static_cast<std::int16_t>(n);
    std::memcpy(out.data(), &n16, 2);
    std::memcpy(out.data() + 2, &s.tid, 4);
    for (int i = 0; i < n; ++i) {
        unsigned char* d = out.data() + OVF_HEAD + i * OVF_DESC_SIZE;
        std::int16_t ps = static_cast<std::int16_t>(pgsize);
        std::memcpy(d, &ps, 2);
        std::string name = std::string("d")
                               .append(std::to_string(i))
                               .append(".dat");  // relative: the working directory applies
        std::memcpy(d + 2, name.c_str(), name.size());
    }
    (void)t;
    std::size_t entries = OVF_HEAD + static_cast<std::size_t>(n) * OVF_DESC_SIZE;
    for (int i = 0; i < n; ++i) {
        const auto& f = s.files[static_cast<std::size_t>(i)];
        if (!f.changed) continue;
        std::int64_t area = static_cast<std::int64_t>(out.size());
        std::int64_t b = bitmap_bytes(f.pages), h = index_pages(f.pages);
        out.resize(out.size() + static_cast<std::size_t>(area_size(f.pages)), 0);
        std::vector<std::uint32_t> bitmap(static_cast<std::size_t>(b / 4), 0);
        for (auto& [page, fill] : f.copies) {
            std::int64_t pos = static_cast<std::int64_t>(out.size());
            out.resize(out.size() + static_cast<std::size_t>(pgsize),
                       static_cast<unsigned char>(fill));
            std::int64_t k = (page - 1) / stored::OVF_INDEX_ENTRIES;
            bitmap[static_cast<std::size_t>(k / 32)] |= 1u << (31 - k % 32);
            ovf_put(out.data() + area + b + 1024 * k +
                        stored::A * ((page - 1) % stored::OVF_INDEX_ENTRIES),
                    pos);
        }
        if (b) std::memcpy(out.data() + area, bitmap.data(), static_cast<std::size_t>(b));
        std::int32_t pzflag = f.pz ? 1 : 0;
        if (f.pz) std::memset(out.data() + area + b + 1024 * h, f.pz_fill, stored::OVF_PZ);
        unsigned char* e = out.data() + entries + i * stored::OVF_ENTRY;
        ovf_put(e, f.pages);
        ovf_put(e + stored::OVF_E_AREA, area);
        std::memcpy(e + stored::OVF_E_PZFLAG, &pzflag, 4);
    }
    seal(out);
    return out;
}

class Replay : public ::testing::Test {
protected:
    static constexpr int PG = 512;
    bare_task t{3, PG, true};

    // Three files: file 0 with pages 1, 3 and 129 (index page 1, entry 0)
    // and its page zero; file 1 with P = 0 (page zero only); file 2
    // unchanged.
    ovf_plan plan_for(std::uint32_t tid) {
        ovf_plan s;
        s.tid = tid;
        s.files.resize(3);
        s.files[0].pages = 200;
        s.files[0].changed = true;
        s.files[0].copies = {{1, 'a'}, {3, 'c'}, {129, 'z'}};
        s.files[0].pz = true;
        s.files[0].pz_fill = 0x11;
        s.files[1].pages = 0;
        s.files[1].changed = true;
        s.files[1].pz = true;
        s.files[1].pz_fill = 0x22;
        return s;
    }

    std::string log_path() const { return t.path("user.log"); }

    void install(const ovf_plan& s) {
        for (int i = 0; i < 3; ++i) write_file(t.dbfile(i), std::vector<unsigned char>(PG * 4, 0));
        write_file(log_path(), build_overflow(s, t, PG));
        ASSERT_EQ(taf_open(), 0);
        ASSERT_EQ(taf_add(log_path().c_str()), 0);
    }

    char byte_at(int file, long long off) {
        auto b = read_file(t.dbfile(file));
        return off < static_cast<long long>(b.size())
                   ? static_cast<char>(b[static_cast<std::size_t>(off)])
                   : '\0';
    }

    // A journalled transaction: by default the bytes the plan's copies hold
    // (part of page 3 of file 0, the page-zero record of file 1).
    struct jchange {
        int file;
        long long offset;
        std::string bytes;
    };
    std::uint32_t journal_one(bool commit, const std::vector<jchange>& changes = {
                                               {0, 3 * PG + 10, "ccc"},
                                               {1, 0, std::string(stored::OVF_PZ, '\x22')}}) {
        t.begin();
        EXPECT_EQ(tjf_start(), 0);
        for (const jchange& c : changes)
            EXPECT_EQ(
                tjf_journal(c.file, c.offset, c.bytes.data(), static_cast<int>(c.bytes.size()), 1),
                0);
        EXPECT_EQ(tjf_start_now(), 0);  // the number the START takes
        const std::uint32_t tid = db_global.tx.tjf_tid;
        if (commit) {
            EXPECT_EQ(tjf_save_files(), 0);
            EXPECT_EQ(tjf_commit(), 0);
        } else {
            tjf_abort();
        }
        t.end();
        return tid;
    }
};

TEST_F(Replay, WritesEveryIndexedPageAndPageZeroThenFreesTheEntry) {
    install(plan_for(0));
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_EQ(recover(log_path().c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("QXRDM0498I *** db_TARVO database error -918 - auto-recovery in process"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Auto-recovery of " + log_path()), std::string::npos) << err;
    EXPECT_EQ(byte_at(0, 1 * PG), 'a');
    EXPECT_EQ(byte_at(0, 1 * PG + PG - 1), 'a');
    EXPECT_EQ(byte_at(0, 2 * PG), '\0');  // page 2 had no copy
    EXPECT_EQ(byte_at(0, 3 * PG + 7), 'c');
    EXPECT_EQ(byte_at(0, 129LL * PG), 'z');
    EXPECT_EQ(byte_at(0, 0), 0x11);
    EXPECT_EQ(byte_at(0, stored::OVF_PZ - 1), 0x11);
    EXPECT_EQ(byte_at(0, stored::OVF_PZ), '\0');  // only the page-zero record
    EXPECT_EQ(byte_at(1, 0), 0x22);
    EXPECT_EQ(byte_at(1, PG), '\0');
    EXPECT_EQ(read_file(t.dbfile(2)), std::vector<unsigned char>(PG * 4, 0));
    EXPECT_EQ(taf_pending_entries(), 0);

    // A second replay (a process dying during the first) writes the same.
    auto first = read_file(t.dbfile(0));
    ASSERT_EQ(taf_add(log_path().c_str()), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(recover(log_path().c_str()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(t.dbfile(0)), first);
}

TEST_F(Replay, TheJournalDecidesWhetherTheTransactionCommitted) {
    struct {
        const char* name;
        int journal;  // 0 none (number 0), 1 committed, 2 aborted, 3 unknown number
        bool replayed;
    } cases[] = {{"journalling off", 0, true},
                 {"committed", 1, true},
                 {"aborted", 2, false},
                 {"no entry", 3, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t tid = 0;
        if (c.journal == 1) tid = journal_one(true);
        if (c.journal == 2) tid = journal_one(false);
        if (c.journal == 3) tid = 4242;
        install(plan_for(tid));
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        ASSERT_EQ(recover(log_path().c_str()), 0);
        std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(byte_at(0, 3 * PG), c.replayed ? 'c' : '\0');
        EXPECT_EQ(byte_at(1, 0), c.replayed ? 0x22 : 0);
        bool dropped_text = err.find("Auto-recovery of " + log_path() + ": tfj_tid " +
                                     std::to_string(tid) + " not commited") != std::string::npos;
        EXPECT_EQ(dropped_text, !c.replayed) << err;
        EXPECT_EQ(taf_pending_entries(), 0);
    }
}

TEST_F(Replay, AFailedReplayEndsTheProcessAndKeepsTheEntry) {
    install(plan_for(0));
    ::unlink(t.dbfile(0).c_str());
    ::mkdir(t.dbfile(0).c_str(), 0700);  // cannot be opened for writing
    TASK task{&db_global, nullptr};
    EXPECT_EXIT(dt_recover(log_path().c_str(), &task), ::testing::KilledBySignal(SIGABRT),
                "Auto-recovery of");
    EXPECT_EQ(taf_pending_entries(), 1);
}

TEST(OverflowSeal, TheChecksumIsTheCommonCrc32) {
    const char* check = "123456789";
    const auto* b = reinterpret_cast<const unsigned char*>(check);
    EXPECT_EQ(crc32_bits(0, b, 9), 0xCBF43926u);
    EXPECT_EQ(txio::crc32(0, check, 9), 0xCBF43926u);
    EXPECT_EQ(txio::crc32(txio::crc32(0, check, 4), check + 4, 5), 0xCBF43926u);
    EXPECT_EQ(txio::crc32(0, check, 0), 0u);
    // The checksum of two pieces from theirs and the second one's length.
    EXPECT_EQ(txio::crc32_combine(txio::crc32(0, check, 4), txio::crc32(0, check + 4, 5), 5),
              0xCBF43926u);
    EXPECT_EQ(txio::crc32_combine(0xCBF43926u, 0, 0), 0xCBF43926u);
    // Eight bytes a step, and folded 64 and 16 at a time where the processor
    // can: every length and start against the bitwise form.
    std::vector<unsigned char> buf(5000);
    for (std::size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<unsigned char>(i * 131 + 7 + (i >> 8));
    for (std::size_t at : {0u, 1u, 3u, 7u})
        for (std::size_t n : {0u,  1u,  7u,   8u,   9u,   15u,  16u,  17u,   63u,   64u,  65u,
                              79u, 80u, 127u, 128u, 129u, 143u, 290u, 1024u, 1045u, 4099u}) {
            const std::uint32_t want = crc32_bits(0, buf.data() + at, n);
            EXPECT_EQ(txio::crc32(0, buf.data() + at, n), want) << at << " " << n;
            for (std::size_t cut : {std::size_t{0}, n / 3, n})
                EXPECT_EQ(txio::crc32_combine(txio::crc32(0, buf.data() + at, cut),
                                              txio::crc32(0, buf.data() + at + cut, n - cut),
                                              n - cut),
                          want)
                    << at << " " << n << " " << cut;
        }
}

// Each row damages one part of a file that journalling off leaves to its
// seal alone; the replay is refused before it writes anything, and the
// entry stays for whoever looks at it next.
TEST_F(Replay, ADamagedOverflowFileIsRefusedAndNothingIsWritten) {
    const ovf_plan plan = plan_for(0);
    const std::vector<unsigned char> good = build_overflow(plan, t, PG);
    const std::size_t ents = OVF_HEAD + 3 * OVF_DESC_SIZE;
    const auto area0 = static_cast<std::size_t>(ovf_at(good, ents + stored::OVF_E_AREA));
    const std::int64_t b0 = bitmap_bytes(200);
    const auto copy3 = static_cast<std::size_t>(
        ovf_at(good, area0 + static_cast<std::size_t>(b0) + stored::A * 2));
    const auto a = static_cast<std::size_t>(stored::A);
    struct {
        const char* what;
        std::size_t at;
    } rows[] = {
        {"a byte of a page copy", copy3 + 100},
        {"an index entry", area0 + static_cast<std::size_t>(b0) + a * 2},
        {"the bitmap", area0},
        {"the saved page zero",
         area0 + static_cast<std::size_t>(b0) + 1024 * std::size_t(index_pages(200)) + 3},
        {"P of a file", ents},
        {"P beyond any file", ents + a - 2},
        {"the area position", ents + stored::OVF_E_AREA},
        {"the page-zero flag", ents + stored::OVF_E_PZFLAG},
        {"the seal", ents + stored::OVF_E_SEAL + 1},
        {"an unchanged file's entry", ents + 2 * stored::OVF_ENTRY + 4},
        {"the journal transaction number", 2},
        {"the file count", 0},
        {"a page size", OVF_HEAD + OVF_DESC_SIZE},
        {"a file name", OVF_HEAD + 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        install(plan);
        flip_byte(log_path(), static_cast<long long>(r.at));
        const auto before = read_file(t.dbfile(0));
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(recover(log_path().c_str()), DBE_TAFERR);
        testing::internal::GetCapturedStdout();
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("Auto-recovery of " + log_path() + " refused"), std::string::npos)
            << out;
        EXPECT_EQ(read_file(t.dbfile(0)), before);
        EXPECT_EQ(byte_at(1, 0), 0);
        EXPECT_EQ(taf_pending_entries(), 1);
        ASSERT_EQ(taf_del(log_path().c_str()), 0);
    }
    // The sound file is replayed.
    install(plan);
    testing::internal::CaptureStderr();
    EXPECT_EQ(recover(log_path().c_str()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(byte_at(0, 3 * PG + 100), 'c');
}

// With the journal, the copies must also hold every byte the transaction's
// CHANGE entries wrote; a copy resealed after it was changed passes its seal
// but not the journal.  Where they disagree, the journal's checked entries
// are replayed in place of the copies, each into the file its FILES entry
// names; the copies are replayed only when they agree.
TEST_F(Replay, WithTheJournalTheCopiesMustHoldWhatItRecords) {
    struct {
        const char* what;
        std::vector<jchange> changes;
        bool reseal_with_other_copy;  // page 3's copy altered, seals made again
        const char* text;             // why the copies were set aside ("" when not)
        jchange written;              // a byte the replay wrote: file, offset, value
    } rows[] = {
        {"copies agree",
         {{0, 3 * PG + 10, "ccc"}, {1, 0, std::string(stored::OVF_PZ, '\x22')}},
         false,
         "",
         {0, 3 * PG + 100, "c"}},
        {"a page beyond P went to its file directly",
         {{0, 250LL * PG + 8, "zz"}},
         false,
         "",
         {0, 3 * PG + 100, "c"}},
        {"a copy differs", {{0, 3 * PG + 10, "ccc"}}, true, "page 3 of", {0, 3 * PG + 11, "c"}},
        {"a page without a copy",
         {{0, 2 * PG + 10, "b"}},
         false,
         "lacks page 2 of",
         {0, 2 * PG + 10, "b"}},
        {"a file the overflow file left unchanged",
         {{2, 5 * PG, "x"}},
         false,
         "lacks changes of",
         {2, 5 * PG, "x"}},
        {"page zero beyond its record", {{1, 30, "x"}}, false, "lacks the page zero", {1, 30, "x"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::uint32_t tid = journal_one(true, r.changes);
        ovf_plan plan = plan_for(tid);
        install(plan);
        if (r.reseal_with_other_copy) {
            auto o = read_file(log_path());
            const std::size_t ents = OVF_HEAD + 3 * OVF_DESC_SIZE;
            const auto area0 = static_cast<std::size_t>(ovf_at(o, ents + stored::OVF_E_AREA));
            const auto copy3 = static_cast<std::size_t>(
                ovf_at(o, area0 + static_cast<std::size_t>(bitmap_bytes(200)) + stored::A * 2));
            o[copy3 + 11] = 'C';
            seal(o);
            write_file(log_path(), o);
        }
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int st = recover(log_path().c_str());
        std::string out = testing::internal::GetCapturedStdout();
        out += testing::internal::GetCapturedStderr();
        EXPECT_EQ(st, 0) << out;
        EXPECT_EQ(byte_at(r.written.file, r.written.offset), r.written.bytes[0]);
        const bool from_journal = *r.text != '\0';
        EXPECT_EQ(out.find("replayed from the journal") != std::string::npos, from_journal) << out;
        if (from_journal) {
            EXPECT_NE(out.find(r.text), std::string::npos) << out;
            // The journal alone was written: page 3's copy was not.
            EXPECT_EQ(byte_at(0, 3 * PG + 100), '\0');
        }
        EXPECT_EQ(taf_pending_entries(), 0);
    }
}

// Without one sound seal the header's journal transaction number is in
// doubt: the journal is not searched for it, the replay is refused.
TEST_F(Replay, ADamagedTransactionNumberIsRefusedEvenWithTheJournal) {
    std::uint32_t tid = journal_one(true);
    install(plan_for(tid));
    flip_byte(log_path(), 2);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(recover(log_path().c_str()), DBE_TAFERR);
    testing::internal::GetCapturedStdout();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Auto-recovery of " + log_path() + " refused: the record of file 0"),
              std::string::npos)
        << out;
    EXPECT_EQ(byte_at(0, 3 * PG + 10), '\0');
    EXPECT_EQ(taf_pending_entries(), 1);
}

}  // namespace

// Journal and checkpoint file: entry layout, checkpoint limits, roll-forward
// of committed transactions only, damaged tails, checkpoints and the commit
// check of the overflow replay.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "engine_testing.h"
#include "tjf.h"
#include "tx_fixture.h"

namespace {

using namespace txtest;

struct change {
    int file;
    long long off;
    std::string bytes;
};

enum class ending { commit, abort };

// The stored checksums, written out here from the format rather than taken
// from the engine: the body's is 0x1EAF plus every body byte, the head's the
// transaction number, length, type and body checksum plus 0x1EAF, both
// modulo 65536.
std::uint16_t body_sum(const unsigned char* body, std::size_t n) {
    unsigned s = 0x1EAF;
    for (std::size_t i = 0; i < n; ++i) s += body[i];
    return static_cast<std::uint16_t>(s);
}
std::uint16_t head_sum(std::uint32_t tid, unsigned len, unsigned type, unsigned body) {
    return static_cast<std::uint16_t>(tid + len + type + body + 0x1EAF);
}

// Bytes in the host's order, field by field, for vectors written by hand.
struct bytes {
    std::vector<unsigned char> v;
    template <class T>
    bytes& put(T x) {
        unsigned char b[sizeof x];
        std::memcpy(b, &x, sizeof x);
        v.insert(v.end(), b, b + sizeof x);
        return *this;
    }
    bytes& text(const char* t) {
        v.insert(v.end(), t, t + std::strlen(t));
        return *this;
    }
};

// One journal entry with its checksums and pad byte, as a writer lays it out.
std::vector<unsigned char> entry_bytes(std::uint32_t tid, std::uint16_t type,
                                       const std::vector<unsigned char>& body) {
    unsigned len = TJF_ENTRY_HEAD + static_cast<unsigned>(body.size());
    std::vector<unsigned char> e(len + (len & 1), 0);
    std::memcpy(e.data(), &tid, 4);
    std::uint16_t l16 = static_cast<std::uint16_t>(len);
    std::memcpy(e.data() + 4, &l16, 2);
    std::memcpy(e.data() + 6, &type, 2);
    if (!body.empty()) std::memcpy(e.data() + TJF_ENTRY_HEAD, body.data(), body.size());
    std::uint16_t bck = body_sum(body.data(), body.size());
    std::uint16_t hck = head_sum(tid, len, type, bck);
    std::memcpy(e.data() + 8, &bck, 2);
    std::memcpy(e.data() + 10, &hck, 2);
    return e;
}

// Two transactions a and b interleaved entry by entry, each with one CHANGE
// of file 0 (a's bytes at off, b's right after them), both committed.
void add_committed_pair(std::vector<unsigned char>& all, std::uint32_t a, std::uint32_t b,
                        long long off, const std::string& da, const std::string& db) {
    const std::vector<unsigned char> start(4, 0);
    const std::vector<unsigned char> files =
        bytes().put<std::uint16_t>(1).put<std::int16_t>(0).put<std::int16_t>(0).v;
    auto add = [&](std::uint32_t tid, std::uint16_t type, const std::vector<unsigned char>& body) {
        auto e = entry_bytes(tid, type, body);
        all.insert(all.end(), e.begin(), e.end());
    };
    add(a, TJF_START, start);
    add(b, TJF_START, start);
    add(a, TJF_CHANGE, change_body(off, 0, da));
    add(b, TJF_CHANGE, change_body(off + static_cast<long long>(da.size()), 0, db));
    add(a, TJF_FILES, files);
    add(b, TJF_FILES, files);
    add(a, TJF_COMMIT, {});
    add(b, TJF_COMMIT, {});
}

// Committed pairs (add_committed_pair at byte 8 of file 0, PAIR_FILL bytes
// each, other letters in each pair) until the entries pass `size` bytes;
// `want` (8 + 2 * PAIR_FILL bytes) then holds what the last pair leaves
// there.  Returns the next transaction number.
constexpr std::size_t PAIR_FILL = 20001;
std::uint32_t add_pairs_until(std::vector<unsigned char>& all, std::uint32_t tid, std::size_t size,
                              std::vector<unsigned char>& want) {
    for (int pair = 0; all.size() < size; ++pair) {
        const std::uint32_t a = tid++, b = tid++;
        const std::string da(PAIR_FILL, static_cast<char>('A' + pair % 26)),
            db(PAIR_FILL, static_cast<char>('a' + pair % 26));
        add_committed_pair(all, a, b, 8, da, db);
        std::memcpy(want.data() + 8, da.data(), PAIR_FILL);
        std::memcpy(want.data() + 8 + PAIR_FILL, db.data(), PAIR_FILL);
    }
    return tid;
}

class Journal : public ::testing::Test {
protected:
    bare_task t{3};

    std::string jpath() const { return t.path("tarvo.tjf"); }
    std::string cpath() const { return t.path("tarvo.tcf"); }

    std::uint32_t journal_tx(const std::vector<change>& cs, ending e) {
        t.begin();
        EXPECT_EQ(tjf_start(), 0);
        for (auto& c : cs)
            EXPECT_EQ(
                tjf_journal(c.file, c.off, c.bytes.data(), static_cast<int>(c.bytes.size()), 32),
                0);
        // The START's number is taken when something first needs it; the
        // entries buffered before carry it from then on.
        EXPECT_EQ(tjf_start_now(), 0);
        const std::uint32_t tid = db_global.tx.tjf_tid;
        if (e == ending::commit) {
            EXPECT_EQ(tjf_save_files(), 0);
            EXPECT_EQ(tjf_commit(), 0);
        } else {
            EXPECT_EQ(tjf_abort(), 0);
        }
        t.end();
        return tid;
    }

    tjf_header header() {
        auto b = read_file(jpath());
        tjf_header h{};
        std::memcpy(&h, b.data(), sizeof h);
        return h;
    }

    // Appends one entry by hand (as another process would), keeping the
    // header's end in step unless told otherwise.
    void append_raw(std::uint32_t tid, std::uint16_t type, const std::vector<unsigned char>& body,
                    bool move_end = true) {
        tjf_header h = header();
        std::vector<unsigned char> e = entry_bytes(tid, type, body);
        patch_file(jpath(), h.end, e.data(), e.size());
        if (move_end) {
            h.end += static_cast<std::uint32_t>(e.size());
            patch_file(jpath(), 0, &h, sizeof h);
        }
    }

    // Roll-forward as at the first open after a host crash: the database
    // files lost everything and the recovery is announced; its output is
    // kept in out_ and err_.
    int announced_roll_forward() {
        for (int i = 0; i < t.nfiles; ++i)
            write_file(t.dbfile(i), std::vector<unsigned char>(8192, 0));
        tjf_close();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int st = tjf_roll_forward(1);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return st;
    }
    std::string out_, err_;

    // After a roll-forward that failed: the journal and the checkpoint file
    // are as they were saved, and the next roll-forward replays everything
    // into the one database file.
    template <class Bytes>
    void kept_then_rolled_forward(const Bytes& saved_j, const Bytes& saved_c,
                                  const std::vector<unsigned char>& want) {
        tjf_close();
        EXPECT_TRUE(read_file(jpath()) == saved_j) << "the journal was changed";
        EXPECT_TRUE(read_file(cpath()) == saved_c) << "the checkpoint file was changed";
        rolled_forward_files_are({want});
        EXPECT_EQ(header().end, 28u);
    }

    // Rolls the journal forward; every database file then holds `want`.
    void rolled_forward_files_are(const std::vector<std::vector<unsigned char>>& want) {
        tjf_close();
        ASSERT_EQ(tjf_roll_forward(0), 0);
        for (std::size_t f = 0; f < want.size(); ++f) {
            auto got = read_file(t.dbfile(static_cast<int>(f)));
            ASSERT_EQ(got.size(), want[f].size()) << f;
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], want[f][i]) << f << " @" << i;
        }
    }

    // Puts the entries after the journal's last one and moves its end past
    // them; the last transaction number handed out becomes `last`.
    void append_entries(const std::vector<unsigned char>& all, std::uint32_t last) {
        tjf_header h = header();
        patch_file(jpath(), h.end, all.data(), all.size());
        h.end += static_cast<std::uint32_t>(all.size());
        h.last_tid = last;
        patch_file(jpath(), 0, &h, sizeof h);
    }

    // One committed transaction with one CHANGE of file 0.
    static void add_committed(std::vector<unsigned char>& all, std::uint32_t tid, long long off,
                              const std::string& data) {
        for (auto& e :
             {entry_bytes(tid, TJF_START, std::vector<unsigned char>(4, 0)),
              entry_bytes(tid, TJF_CHANGE, change_body(off, 0, data)),
              entry_bytes(
                  tid, TJF_FILES,
                  bytes().put<std::uint16_t>(1).put<std::int16_t>(0).put<std::int16_t>(0).v),
              entry_bytes(tid, TJF_COMMIT, {})})
            all.insert(all.end(), e.begin(), e.end());
    }

    // Empty database files and nine commits, each changing 700 bytes of
    // one of the three files in a block of its own, then (`damaged`) one
    // more whose CHANGE is damaged; what a roll-forward leaves in the files.
    std::vector<std::string> commits_to_every_file(bool damaged) {
        for (int i = 0; i < t.nfiles; ++i) write_file(t.dbfile(i), {});
        std::vector<std::string> want(3);
        for (int i = 0; i < 9; ++i) {
            const int f = i % 3;
            const long long off = 7 + static_cast<long long>(i) * 20000;
            const std::string v(700, static_cast<char>('A' + i));
            journal_tx({{f, off, v}}, ending::commit);
            if (want[f].size() < static_cast<std::size_t>(off) + v.size())
                want[f].resize(static_cast<std::size_t>(off) + v.size(), '\0');
            want[f].replace(static_cast<std::size_t>(off), v.size(), v);
        }
        if (damaged) {
            const tjf_header before = header();
            journal_tx({{0, 3, "torn"}}, ending::commit);
            flip_byte(jpath(), before.end + 16 + 30);  // the CHANGE's body
        }
        return want;
    }

    std::string db_bytes(int file, long long off, std::size_t n) {
        auto b = read_file(t.dbfile(file));
        if (off + static_cast<long long>(n) > static_cast<long long>(b.size())) return {};
        return std::string(reinterpret_cast<const char*>(b.data() + off), n);
    }
};

TEST(JournalLimit, ClampsToTheAllowedRange) {
    bare_task t;
    struct {
        long long in;
        std::uint32_t out;
    } cases[] = {
        {500, 0x100000u},
        {0, 0x10000000u},
        {0x60000000LL, 0x40000000u},
        {0x200000, 0x200000u},
        {0xFFFFF, 0x100000u},
        {0x40000000LL, 0x40000000u},
        {0x100000, 0x100000u},
        {0x40000001LL, 0x40000000u},
    };
    for (auto& c : cases) {
        EXPECT_EQ(tjf_set_checkpoint_limit(c.in), 0) << c.in;
        EXPECT_EQ(db_global.tx.tjf_limit, c.out) << c.in;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(tjf_set_checkpoint_limit(-1), -925);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0206E"), std::string::npos) << err;
    EXPECT_NE(err.find("Invalid TJF checkpoint limit -1"), std::string::npos) << err;
    EXPECT_EQ(db_global.tx.tjf_limit, 0x40000000u);
}

// The START's number is taken with the first write of the buffer, under
// the header lock that write takes anyway: until then the header is as it
// was, and every entry written carries the number with its checksum.
TEST_F(Journal, TheStartTakesItsNumberWithTheFirstWriteOfTheBuffer) {
    t.begin();
    ASSERT_EQ(tjf_start(), 0);
    const std::string small = "abc";
    ASSERT_EQ(tjf_journal(1, 4100, small.data(), static_cast<int>(small.size()), 32), 0);
    EXPECT_EQ(header().last_tid, 0u) << "nothing written yet";
    EXPECT_EQ(header().end, TJF_HDR_SIZE);
    const std::string big(3 * db_global.tx.tjf_size, 'q');
    ASSERT_EQ(tjf_journal(1, 8192, big.data(), static_cast<int>(big.size()), 32), 0);
    const tjf_header h = header();
    EXPECT_EQ(h.last_tid, 1u);
    EXPECT_GT(h.end, TJF_HDR_SIZE);
    EXPECT_EQ(db_global.tx.tjf_tid, 1u);
    const auto b = read_file(jpath());
    int starts = 0;
    for (std::size_t pos = TJF_HDR_SIZE; pos < h.end;) {
        const auto etid = get_at<std::uint32_t>(b, pos);
        const auto len = get_at<std::uint16_t>(b, pos + 4);
        const auto type = get_at<std::uint16_t>(b, pos + 6);
        EXPECT_EQ(etid, 1u) << pos;
        EXPECT_EQ(get_at<std::uint16_t>(b, pos + 10),
                  head_sum(etid, len, type, get_at<std::uint16_t>(b, pos + 8)))
            << pos;
        starts += type == TJF_START;
        ASSERT_GE(len, TJF_ENTRY_HEAD);
        pos += len + (len & 1);
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(tjf_save_files(), 0);
    EXPECT_EQ(tjf_commit(), 0);
    t.end();
    EXPECT_EQ(header().commit_tid, 1u);
    EXPECT_EQ(header().last_tid, 1u);
}

TEST_F(Journal, EntriesOfACommittedTransactionAreLaidOutAsStored) {
    std::uint32_t tid = journal_tx({{1, 4100, "abc"}, {1, 5000, "wxyz"}}, ending::commit);
    EXPECT_EQ(tid, 1u);
    auto b = read_file(jpath());
    tjf_header h = header();
    EXPECT_EQ(h.magic, TJF_MAGIC);
    EXPECT_EQ(h.version, 3u);
    EXPECT_EQ(h.last_tid, 1u);
    EXPECT_EQ(h.commit_tid, 1u);
    EXPECT_EQ(h.commit_end, h.end);
    EXPECT_EQ(b.size() % 512, 0u);  // whole blocks

    struct seen {
        std::uint16_t type, len;
    };
    std::vector<seen> entries;
    std::size_t pos = TJF_HDR_SIZE;
    while (pos < h.end) {
        ASSERT_EQ(pos % 2, 0u);
        std::uint32_t etid = get_at<std::uint32_t>(b, pos);
        std::uint16_t len = get_at<std::uint16_t>(b, pos + 4);
        std::uint16_t type = get_at<std::uint16_t>(b, pos + 6);
        std::uint16_t bck = get_at<std::uint16_t>(b, pos + 8);
        EXPECT_EQ(etid, tid);
        EXPECT_EQ(bck, body_sum(b.data() + pos + TJF_ENTRY_HEAD, len - TJF_ENTRY_HEAD));
        EXPECT_EQ(get_at<std::uint16_t>(b, pos + 10), head_sum(etid, len, type, bck));
        if (type == TJF_CHANGE) {
            EXPECT_EQ(get_at<std::int16_t>(b, pos + 12 + stored::CHG_FILE), 1);   // file number
            EXPECT_EQ(get_at<std::int16_t>(b, pos + 12 + stored::CHG_SITE), 32);  // site
        }
        if (type == TJF_FILES) {
            EXPECT_EQ(get_at<std::uint16_t>(b, pos + 12), 1);  // one pair
            EXPECT_EQ(get_at<std::int16_t>(b, pos + 14), 1);   // file 1
            EXPECT_EQ(get_at<std::int16_t>(b, pos + 16), 0);   // checkpoint slot 0
        }
        entries.push_back({type, len});
        pos += len + (len & 1);
    }
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].type, TJF_START);
    EXPECT_EQ(entries[0].len, 16);
    EXPECT_EQ(entries[1].type, TJF_CHANGE);
    // A CHANGE is 32 bytes and its data (20 and the data with 32-bit
    // addresses, whose offset is 4 bytes).
    const bool a32 = stored::A == 4;
    EXPECT_EQ(entries[1].len, a32 ? 23 : 35);  // odd: one pad byte follows
    if (a32)
        EXPECT_EQ(get_at<std::uint32_t>(b, TJF_HDR_SIZE + 16 + 12), 4100u);
    else
        EXPECT_EQ(get_at<std::int64_t>(b, TJF_HDR_SIZE + 16 + 16), 4100);
    EXPECT_EQ(entries[2].len, a32 ? 24 : 36);
    EXPECT_EQ(entries[3].type, TJF_FILES);
    EXPECT_EQ(entries[3].len, 18);
    EXPECT_EQ(entries[4].type, TJF_COMMIT);
    EXPECT_EQ(entries[4].len, 12);

    // Everything after the START (whose body is the time) byte for byte, the
    // checksums worked out by hand:
    //   CHANGE 4100 "abc":  body 0x1EAF + 0x04 + 0x10 + 1 + 0x20 + 'a' + 'b' + 'c'
    //                       = 0x200A; head 1 + 35 + 2 + 0x200A + 0x1EAF = 0x3EDF
    //   CHANGE 5000 "wxyz": body 0x1EAF + 0x88 + 0x13 + 1 + 0x20 + 'w' .. 'z'
    //                       = 0x214D; head 1 + 36 + 2 + 0x214D + 0x1EAF = 0x4023
    //   FILES {1, 0}:       body 0x1EAF + 1 + 1 = 0x1EB1; head 1 + 18 + 3 + 0x1EB1
    //                       + 0x1EAF = 0x3D76
    //   COMMIT:             body 0x1EAF; head 1 + 12 + 4 + 0x1EAF + 0x1EAF = 0x3D6F
    // With 32-bit addresses the bodies hold the same non-zero bytes and the
    // entries are 12 bytes shorter: heads 0x3ED3 and 0x4017.
    auto change_head = [a32](bytes& e, std::uint16_t len, std::uint16_t bsum, std::uint16_t hsum,
                             std::int64_t off) -> bytes& {
        e.put<std::uint32_t>(1).put(len).put<std::uint16_t>(2).put(bsum).put(hsum);
        if (a32)
            return e.put(static_cast<std::uint32_t>(off))
                .put<std::int16_t>(1)
                .put<std::int16_t>(32);
        return e.put<std::uint32_t>(0)
            .put(off)
            .put<std::int16_t>(1)
            .put<std::int16_t>(32)
            .put<std::uint32_t>(0);
    };
    bytes want;
    change_head(want, a32 ? 23 : 35, 0x200A, a32 ? 0x3ED3 : 0x3EDF, 4100)
        .text("abc")
        .put<std::uint8_t>(0);
    change_head(want, a32 ? 24 : 36, 0x214D, a32 ? 0x4017 : 0x4023, 5000).text("wxyz");
    want.put<std::uint32_t>(1)
        .put<std::uint16_t>(18)
        .put<std::uint16_t>(3)
        .put<std::uint16_t>(0x1EB1)
        .put<std::uint16_t>(0x3D76)
        .put<std::uint16_t>(1)
        .put<std::int16_t>(1)
        .put<std::int16_t>(0);
    want.put<std::uint32_t>(1)
        .put<std::uint16_t>(12)
        .put<std::uint16_t>(4)
        .put<std::uint16_t>(0x1EAF)
        .put<std::uint16_t>(0x3D6F);
    const std::size_t after_start = TJF_HDR_SIZE + 16;
    ASSERT_EQ(h.end, after_start + want.v.size());
    EXPECT_TRUE(std::equal(want.v.begin(), want.v.end(), b.begin() + after_start));

    // The checkpoint file names the changed file once, without the working
    // directory.
    auto c = read_file(cpath());
    EXPECT_EQ(get_at<std::uint32_t>(c, 0), TCF_MAGIC);
    EXPECT_EQ(get_at<std::uint32_t>(c, 4), 2u);
    std::uint16_t L = get_at<std::uint16_t>(c, 12);
    EXPECT_EQ(L, std::string("d1.dat").size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data() + 16)), "d1.dat");
    EXPECT_EQ(get_at<std::uint16_t>(c, 14), 0xC0EB);  // 0xBEEF + 'd' + '1' + '.' + 'd' + 'a' + 't'
    EXPECT_EQ(get_at<std::uint32_t>(c, 8), 12u + ((L + 5u) & ~1u));
}

TEST_F(Journal, AFileKeepsItsCheckpointSlotAcrossTransactions) {
    journal_tx({{2, 10, "x"}}, ending::commit);
    journal_tx({{0, 10, "y"}, {2, 20, "z"}}, ending::commit);
    auto c = read_file(cpath());
    std::vector<std::string> names;
    for (std::size_t pos = 12; pos < get_at<std::uint32_t>(c, 8);) {
        std::uint16_t L = get_at<std::uint16_t>(c, pos);
        names.emplace_back(reinterpret_cast<const char*>(c.data() + pos + 4));
        pos += (L + 5u) & ~1u;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"d2.dat", "d0.dat"}));
}

// A CHANGE names its offset in 8 bytes (4 with 32-bit addresses): bytes that
// would end past the last offset it can name are refused, never journalled
// where a replay would put them elsewhere.
TEST_F(Journal, AnOffsetTheEntryCannotHoldIsRefused) {
    t.begin();
    ASSERT_EQ(tjf_start(), 0);
    EXPECT_EQ(tjf_journal(1, stored::OFFSET_MAX - 1, "ab", 2, 1), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tjf_journal(1, stored::OFFSET_MAX, "ab", 2, 1), DBE_SYSERR);
    EXPECT_EQ(tjf_journal(1, -1, "ab", 2, 1), DBE_SYSERR);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0280E"), std::string::npos) << err;
    tjf_abort();
    t.end();
}

TEST_F(Journal, RollForwardReplaysOnlyCommittedTransactions) {
    std::uint32_t t1 = journal_tx({{0, 1024, "AAAA"}, {1, 3000, "aa"}}, ending::commit);
    journal_tx({{0, 2048, "BBBB"}}, ending::abort);
    std::uint32_t t3 = journal_tx({{1, 100, "CCCC"}, {0, 1026, "Z"}}, ending::commit);
    // A transaction of a process that died before its COMMIT.
    std::vector<unsigned char> start(4, 0), chg = change_body(4000, 0, "DDDD");
    append_raw(77, TJF_START, start);
    append_raw(77, TJF_CHANGE, chg);
    EXPECT_EQ(t1, 1u);
    EXPECT_EQ(t3, 3u);

    // The database files lost everything (as after a host crash).
    for (int i = 0; i < t.nfiles; ++i) write_file(t.dbfile(i), std::vector<unsigned char>(8192, 0));
    ASSERT_EQ(tjf_roll_forward(0), 0);
    EXPECT_EQ(db_bytes(0, 1024, 4), "AAZA");  // t3's later change lands over t1's
    EXPECT_EQ(db_bytes(1, 3000, 2), "aa");
    EXPECT_EQ(db_bytes(1, 100, 4), "CCCC");
    EXPECT_EQ(db_bytes(0, 2048, 4), std::string(4, '\0'));  // aborted
    EXPECT_EQ(db_bytes(0, 4000, 4), std::string(4, '\0'));  // never committed

    // Both files are emptied; transaction numbers go on.
    tjf_header h = header();
    EXPECT_EQ(h.end, 28u);
    EXPECT_EQ(h.commit_end, 0u);
    EXPECT_EQ(h.last_tid, 3u);
    EXPECT_EQ(h.trunc_tid, 3u);
    EXPECT_EQ(get_at<std::uint32_t>(read_file(cpath()), 8), 12u);
    EXPECT_EQ(journal_tx({{0, 0, "q"}}, ending::commit), 4u);
}

// Each group of descriptors a roll-forward forces together ("tjf", "tcf",
// "d" for a database file), with the journal's header end and the lengths
// of both files as they stood when the group was forced.
namespace rf_syncs {
struct group {
    std::string names;
    std::uint32_t end;
    long long jlen, clen;
};
std::string jpath, cpath, current;
std::vector<group>* groups = nullptr;

long long length(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}
std::string name_of(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return "?";
    const std::string path(target, static_cast<std::size_t>(n));
    if (path == jpath) return "tjf";
    if (path == cpath) return "tcf";
    if (path.rfind(jpath + ".new.", 0) == 0) return "new tjf";  // not yet under its name
    if (path.rfind(cpath + ".new.", 0) == 0) return "new tcf";
    if (path + "/tarvo.tjf" == jpath) return "dir";
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".dat") == 0 ? "d" : path;
}
void note(int fd) {
    if (fd >= 0) {
        if (!current.empty()) current += "+";
        current += name_of(fd);
        return;
    }
    tjf_header h{};
    const int j = ::open(jpath.c_str(), O_RDONLY);
    if (j >= 0) {
        if (::pread(j, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) h.end = 0;
        ::close(j);
    }
    groups->push_back({current, h.end, length(jpath), length(cpath)});
    current.clear();
}
}  // namespace rf_syncs

// A crash at any moment of a roll-forward must leave a journal that the
// next one finishes: the replayed files are forced, all together, while the
// journal and the checkpoint file are still whole; then the journal's new
// header is forced before the journal is cut; only then the checkpoint
// file goes.  After damage the fresh journal is made whole under a private
// name before it takes the damaged one's place (never a journal without
// its header under the name), and the directory is forced before the
// checkpoint file is replaced.  Both end one block long.  Also with blocks
// written out for room on the way, which force nothing.
TEST_F(Journal, RollForwardForcesTheReplayedFilesBeforeItEmptiesTheJournal) {
    constexpr std::size_t BLOCK = 16 * 1024;
    const struct {
        bool damaged;
        std::size_t budget;
    } rows[] = {{false, 0}, {false, 2 * BLOCK}, {true, 0}, {true, 2 * BLOCK}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << (row.damaged ? "damaged" : "sound") << ", budget " << row.budget);
        const auto want = commits_to_every_file(row.damaged);
        const tjf_header old = header();
        const auto saved_j = read_file(jpath());
        const long long old_clen = rf_syncs::length(cpath());
        tjf_close();

        std::vector<rf_syncs::group> groups;
        rf_syncs::jpath = jpath();
        rf_syncs::cpath = cpath();
        rf_syncs::current.clear();
        rf_syncs::groups = &groups;
        engine_test_rf_budget(row.budget);
        sync_test_hook = rf_syncs::note;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int st = tjf_roll_forward(row.damaged ? 1 : 0);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        sync_test_hook = nullptr;
        engine_test_rf_budget(0);
        ASSERT_EQ(st, 0);

        std::string seen;
        for (const auto& g : groups) seen += (seen.empty() ? "" : " | ") + g.names;
        ASSERT_EQ(seen, row.damaged ? "tjf | d+d+d | new tjf | dir | new tcf | dir"
                                    : "tjf | d+d+d | tjf | tcf");
        const long long blk = db_global.tx.fs_blksize;
        const long long old_jlen = static_cast<long long>(saved_j.size());
        ASSERT_GT(blk, 0);
        ASSERT_GT(old_jlen, blk);
        // The database files: both files as the crash left them.
        EXPECT_EQ(groups[1].end, old.end);
        EXPECT_EQ(groups[1].jlen, old_jlen);
        EXPECT_EQ(groups[1].clen, old_clen);
        // The journal's new header, the checkpoint file untouched: in place
        // with the journal not yet cut, or in the private file with the
        // damaged journal still under the name.
        EXPECT_EQ(groups[2].end, row.damaged ? old.end : 28u);
        EXPECT_EQ(groups[2].jlen, old_jlen);
        EXPECT_EQ(groups[2].clen, old_clen);
        // Then the checkpoint file, the journal emptied to one block.
        const auto& tcf_group = groups[row.damaged ? 4 : 3];
        EXPECT_EQ(tcf_group.end, 28u);
        EXPECT_EQ(tcf_group.jlen, blk);
        EXPECT_EQ(tcf_group.clen, old_clen);
        EXPECT_EQ(rf_syncs::length(jpath()), blk);
        EXPECT_EQ(rf_syncs::length(cpath()), blk);
        EXPECT_EQ(get_at<std::uint32_t>(read_file(cpath()), 8), 12u);
        for (int f = 0; f < 3; ++f) {
            const auto got = read_file(t.dbfile(f));
            EXPECT_EQ(std::string(got.begin(), got.end()), want[f]) << f;
        }
        int aside = 0;
        for (auto& e : fs::directory_iterator(t.dir.path)) {
            const std::string n = e.path().filename().string();
            if (n.rfind("tarvo.tjf.", 0) == 0) {
                ++aside;
                EXPECT_TRUE(read_file(e.path().string()) == saved_j) << "set aside changed";
            }
            if (n.rfind("tarvo.tjf.", 0) == 0 || n.rfind("tarvo.tcf.", 0) == 0)
                fs::remove(e.path());
        }
        EXPECT_EQ(aside, row.damaged ? 1 : 0);
    }
}

// A roll-forward killed at any step (just before each group of files it
// forces: the journal, the replayed files, the new journal, the checkpoint
// file), with blocks written out for room on the way, leaves what the next
// roll-forward finishes: every committed change in the files, both files
// emptied, the damaged journal kept aside.
TEST_F(Journal, ARollForwardKilledAtAnyStepIsFinishedByTheNext) {
    for (bool damaged : {false, true}) {
        for (int kill_at = 0; kill_at < (damaged ? 6 : 4); ++kill_at) {
            SCOPED_TRACE(testing::Message()
                         << (damaged ? "damaged" : "sound") << ", killed at group " << kill_at);
            const auto want = commits_to_every_file(damaged);
            const auto saved_j = read_file(jpath());
            tjf_close();
            const pid_t pid = ::fork();
            if (pid == 0) {
                static int groups_done, at;
                groups_done = 0;
                at = kill_at;
                sync_test_hook = [](int fd) {
                    if (fd < 0)
                        ++groups_done;
                    else if (groups_done == at)
                        ::raise(SIGKILL);
                };
                engine_test_rf_budget(2 * 16 * 1024);
                const int fd = ::open("/dev/null", O_WRONLY);
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                tjf_roll_forward(damaged ? 1 : 0);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const int st = tjf_roll_forward(damaged ? 1 : 0);
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            ASSERT_EQ(st, 0);
            for (int f = 0; f < 3; ++f) {
                const auto got = read_file(t.dbfile(f));
                EXPECT_EQ(std::string(got.begin(), got.end()), want[f]) << f;
            }
            EXPECT_EQ(header().end, 28u);
            EXPECT_EQ(get_at<std::uint32_t>(read_file(cpath()), 8), 12u);
            int aside = 0;
            for (auto& e : fs::directory_iterator(t.dir.path)) {
                const std::string n = e.path().filename().string();
                if (n.rfind("tarvo.tjf.", 0) == 0 && read_file(e.path().string()) == saved_j)
                    ++aside;
                if (n.rfind("tarvo.tjf.", 0) == 0 || n.rfind("tarvo.tcf.", 0) == 0)
                    fs::remove(e.path());
            }
            if (damaged) {
                EXPECT_GE(aside, 1) << "the damaged journal was not kept";
            }
        }
    }
}

// A cut that fails fails the roll-forward with its own message and the
// status, and the recovery is never announced finished; the next
// roll-forward completes it.  The cut is made to fail by putting a
// read-only descriptor of the same file in place of the engine's just as
// the new header is forced (the header is written, the cut refused).
namespace cut_fails {
std::string path;
int forced = 0;
void to_read_only(int fd) {
    if (fd < 0) return;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != path) return;
    if (++forced != 2) return;  // the first forcing is the journal's, before it is read
    const int ro = ::open(path.c_str(), O_RDONLY);
    ::dup2(ro, fd);
    ::close(ro);
}
}  // namespace cut_fails

TEST_F(Journal, AFailedCutFailsTheRollForwardAndTheNextOneFinishes) {
    const struct {
        bool journal;  // else the checkpoint file's cut fails
        const char* text;
    } rows[] = {{true, "Tjf_truncate: truncate of tjf failed, errno="},
                {false, "Tjf truncate: truncate of tcf failed, errno="}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto want = commits_to_every_file(false);
        tjf_close();
        cut_fails::path = row.journal ? jpath() : cpath();
        cut_fails::forced = row.journal ? 0 : 1;  // the checkpoint file is forced once
        sync_test_hook = cut_fails::to_read_only;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int st = tjf_roll_forward(1);
        const std::string out =
            testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        sync_test_hook = nullptr;
        EXPECT_EQ(st, DBE_TJFERR);
        EXPECT_NE(out.find(row.text), std::string::npos) << out;
        EXPECT_NE(out.find("QXRDM0533E Rollforward recovery using \"" + jpath() + "\" failed"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("status -925"), std::string::npos) << out;
        EXPECT_EQ(out.find("finished"), std::string::npos) << out;

        tjf_close();
        testing::internal::CaptureStdout();
        const int again = tjf_roll_forward(1);
        const std::string out2 = testing::internal::GetCapturedStdout();
        EXPECT_EQ(again, 0);
        EXPECT_NE(out2.find("finished"), std::string::npos) << out2;
        for (int f = 0; f < 3; ++f) {
            const auto got = read_file(t.dbfile(f));
            EXPECT_EQ(std::string(got.begin(), got.end()), want[f]) << f;
        }
        EXPECT_EQ(header().end, 28u);
        EXPECT_EQ(read_file(jpath()).size(), static_cast<std::size_t>(db_global.tx.fs_blksize));
        EXPECT_EQ(get_at<std::uint32_t>(read_file(cpath()), 8), 12u);
    }
}

TEST_F(Journal, CommitCheckOfTheOverflowReplay) {
    std::uint32_t c = journal_tx({{0, 10, "x"}}, ending::commit);
    std::uint32_t a = journal_tx({{0, 10, "y"}}, ending::abort);
    append_raw(40, TJF_START, std::vector<unsigned char>(4, 0));
    struct {
        std::uint32_t tid;
        int want;
    } cases[] = {{c, 0}, {a, 2}, {40, 2}, {999, 2}, {0, 0}};
    for (auto& k : cases) EXPECT_EQ(tjf_recover_commit(k.tid), k.want) << k.tid;
}

// The commit check reads the journal window by window as roll-forward
// does: a read that fails, in a window read while the one before it is
// checked or in the last one, fails the check (an answer of "not
// committed" would drop a committed overflow file); with the disk sound
// again the COMMIT at the journal's end is found with its change.
TEST_F(Journal, ACommitCheckThatCannotReadTheJournalFails) {
    journal_tx({{0, 0, "a"}}, ending::commit);  // slot 0 names file 0
    std::vector<unsigned char> all, want(8 + 2 * PAIR_FILL, 0);
    const std::uint32_t last = add_pairs_until(all, 900, std::size_t{10} << 20, want);
    add_committed(all, last, 4096, "last");
    const long long base = header().end, size = static_cast<long long>(all.size());
    append_entries(all, last);
    for (long long at : {base + (6ll << 20), base + size - 10}) {
        SCOPED_TRACE(at);
        engine_test_rf_read_fail(at);
        std::vector<tjf_change> changes;
        const int st = tjf_committed_changes(last, &changes);
        engine_test_rf_read_fail(-1);
        EXPECT_EQ(st, DBE_READ);
        EXPECT_TRUE(changes.empty());
    }
    std::vector<tjf_change> changes;
    ASSERT_EQ(tjf_committed_changes(last, &changes), 0);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].offset, 4096);
    EXPECT_EQ(std::string(changes[0].bytes.begin(), changes[0].bytes.end()), "last");
}

// A damaged tail is tolerated: everything before it is replayed and, when
// the roll-forward is announced, the damaged files are kept aside.
TEST_F(Journal, DamagedTailIsReplayedUpToTheDamageAndRenamedAside) {
    enum kind { cut_short, bad_body, bad_head, zero_tail };
    for (kind k : {cut_short, bad_body, bad_head, zero_tail}) {
        SCOPED_TRACE(k);
        journal_tx({{0, 1024, "good"}}, ending::commit);
        tjf_header before = header();
        journal_tx({{0, 2048, "torn"}}, ending::commit);
        tjf_header after = header();
        auto b = read_file(jpath());
        switch (k) {
        case cut_short:  // the last entry (the COMMIT) is cut short
            ASSERT_EQ(::truncate(jpath().c_str(), after.end - 5), 0);
            break;
        case bad_body:  // a byte of the second transaction's CHANGE body
            flip_byte(jpath(), before.end + 16 + 30);
            break;
        case bad_head: flip_byte(jpath(), before.end + 16 + 10); break;
        case zero_tail: {  // the header's end reached the disk, the entries did not
            std::vector<unsigned char> zeros(after.end - before.end, 0);
            patch_file(jpath(), before.end, zeros.data(), zeros.size());
            break;
        }
        }
        EXPECT_EQ(announced_roll_forward(), 0);
        const std::string& out = out_;
        const std::string& err = err_;
        EXPECT_EQ(db_bytes(0, 1024, 4), "good");
        EXPECT_EQ(db_bytes(0, 2048, 4), std::string(4, '\0'));
        EXPECT_NE(out.find("QXRDM0532I Rollforward recovery using \"" + jpath() + "\" started"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("QXRDM0605I Rollforward recovery using \"" + jpath() + "\" finished"),
                  std::string::npos)
            << out;
        EXPECT_NE(err.find("Ignoring remaining bytes"), std::string::npos) << err;
        if (k == cut_short) {  // the header's end lies beyond the cut file: the size is taken
            EXPECT_NE(err.find("QXRDM0531E"), std::string::npos) << err;
        }
        int aside_j = 0, aside_c = 0;
        for (auto& e : fs::directory_iterator(t.dir.path)) {
            std::string n = e.path().filename().string();
            if (n.rfind("tarvo.tjf.", 0) == 0) ++aside_j;
            if (n.rfind("tarvo.tcf.", 0) == 0) ++aside_c;
            if (n.rfind("tarvo.tjf.", 0) == 0 || n.rfind("tarvo.tcf.", 0) == 0)
                fs::remove(e.path());
        }
        EXPECT_EQ(aside_j, 1);
        EXPECT_EQ(aside_c, 1);
        EXPECT_EQ(header().end, 28u);
        EXPECT_EQ(read_file(jpath()).size() % 512, 0u);
    }
}

// Rename aside takes "<name>.<time in hex>", then ".0" to ".8" behind it;
// with all ten taken the damaged journal is not kept but emptied in place.
TEST_F(Journal, RenameAsideTakesTheNextFreeNameOrNone) {
    for (int taken_per_second : {1, 10}) {
        SCOPED_TRACE(taken_per_second);
        for (auto& e : fs::directory_iterator(t.dir.path))
            if (e.path().filename().string().rfind("tarvo.tjf.", 0) == 0) fs::remove(e.path());
        journal_tx({{0, 1024, "good"}}, ending::commit);
        flip_byte(jpath(), header().end - 2);  // damage the COMMIT
        // The names for this second and the next (the clock may tick).
        std::time_t now = std::time(nullptr);
        std::vector<std::string> taken;
        for (std::time_t s = now; s <= now + 1; ++s) {
            char name[64];
            std::snprintf(name, sizeof name, "tarvo.tjf.%lx", static_cast<unsigned long>(s));
            taken.emplace_back(name);
            for (int i = 0; i + 1 < taken_per_second; ++i)
                taken.push_back(std::string(name) + "." + std::to_string(i));
        }
        for (auto& n : taken) write_file(t.path(n), {1});
        EXPECT_EQ(announced_roll_forward(), 0);
        std::vector<std::string> made;
        for (auto& e : fs::directory_iterator(t.dir.path)) {
            std::string n = e.path().filename().string();
            if (n.rfind("tarvo.tjf.", 0) == 0 &&
                std::find(taken.begin(), taken.end(), n) == taken.end())
                made.push_back(n);
        }
        if (taken_per_second == 1) {
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(made[0].substr(made[0].size() - 2), ".0");
        } else {
            EXPECT_TRUE(made.empty()) << made[0];
        }
        for (auto& n : taken) EXPECT_EQ(read_file(t.path(n)), std::vector<unsigned char>{1}) << n;
        tjf_header h = header();
        EXPECT_EQ(h.magic, TJF_MAGIC);
        EXPECT_EQ(h.end, 28u);
        EXPECT_EQ(db_bytes(0, 1024, 4), std::string(4, '\0'))
            << "the damaged transaction stays out";
    }
}

// The checkpoint file's tail may be damaged too (a host crash while a name
// was appended): the names before the damage serve, the header's length is
// cut back to the file's size, and both files are kept aside.
TEST_F(Journal, ADamagedCheckpointFileTailIsToleratedAndKeptAside) {
    journal_tx({{0, 1024, "kept"}}, ending::commit);
    auto c = read_file(cpath());
    std::uint32_t len = get_at<std::uint32_t>(c, 8);
    // A half-written entry follows, and the header claims more than the file holds.
    std::vector<unsigned char> junk{9, 0, 0x12, 0x34, 'd', '7'};
    patch_file(cpath(), len, junk.data(), junk.size());
    std::uint32_t claimed = static_cast<std::uint32_t>(c.size()) + 4096;
    patch_file(cpath(), 8, &claimed, 4);
    EXPECT_EQ(announced_roll_forward(), 0);
    EXPECT_NE(err_.find("QXRDM0521E"), std::string::npos) << err_;
    EXPECT_NE(err_.find("TCF file hdr read error, file_length"), std::string::npos) << err_;
    EXPECT_EQ(db_bytes(0, 1024, 4), "kept");
    int aside_j = 0, aside_c = 0;
    for (auto& e : fs::directory_iterator(t.dir.path)) {
        std::string n = e.path().filename().string();
        if (n.rfind("tarvo.tjf.", 0) == 0) ++aside_j;
        if (n.rfind("tarvo.tcf.", 0) == 0) ++aside_c;
    }
    EXPECT_EQ(aside_j, 1);
    EXPECT_EQ(aside_c, 1);
    EXPECT_EQ(get_at<std::uint32_t>(read_file(cpath()), 8), 12u);
}

// An aborted transaction that changed nothing leaves its START and ABORT
// only; roll-forward passes over it.
TEST_F(Journal, AnEmptyAbortedTransactionWritesStartAndAbortOnly) {
    journal_tx({}, ending::abort);
    auto b = read_file(jpath());
    tjf_header h = header();
    std::vector<std::uint16_t> types;
    for (std::size_t pos = TJF_HDR_SIZE; pos < h.end;) {
        std::uint16_t len = get_at<std::uint16_t>(b, pos + 4);
        types.push_back(get_at<std::uint16_t>(b, pos + 6));
        pos += len + (len & 1u);
    }
    EXPECT_EQ(types, (std::vector<std::uint16_t>{TJF_START, TJF_ABORT}));
    EXPECT_EQ(h.commit_tid, 0u);
    EXPECT_EQ(get_at<std::uint32_t>(read_file(cpath()), 8), 12u) << "no file entered";
    EXPECT_EQ(tjf_roll_forward(0), 0);
    EXPECT_EQ(header().end, 28u);
}

// Files of the old versions: a journal with a 9-byte header and a checkpoint
// file with a 13-byte header, each as long as the file, zeros after the last
// entry.  Roll-forward reads them and leaves current files behind; nothing
// else appends to an old checkpoint file.
// The files after a roll-forward are what writing every change in turn
// leaves: later changes over earlier ones, changes across any boundary the
// writer may gather them in, bytes around them untouched, and a file that a
// change reaches past its end exactly that long.
TEST_F(Journal, RollForwardLeavesTheFilesAsEachChangeInTurnWould) {
    const std::vector<std::vector<change>> txs = {
        {{0, 100, "first"}, {0, 16380, std::string(10, 'b')}, {1, 5000, "one"}},
        {{0, 102, "XY"}, {0, 16383, "c"}, {2, 40000, "past the end"}},
        {{1, 4990, std::string(3000, 'w')}, {0, 32760, std::string(40, 'z')}},
        {{1, 6000, "last"}},
    };
    for (const auto& cs : txs) journal_tx(cs, ending::commit);
    journal_tx({{0, 100, "aborted"}}, ending::abort);
    std::vector<std::vector<unsigned char>> want(3);
    for (int f = 0; f < 3; ++f) {
        want[f].resize(f == 2 ? 700 : 20000);
        for (std::size_t i = 0; i < want[f].size(); ++i)
            want[f][i] = static_cast<unsigned char>('A' + (i * 7 + f) % 26);
        write_file(t.dbfile(f), want[f]);
    }
    for (const auto& cs : txs)
        for (const change& c : cs) {
            auto& w = want[c.file];
            const auto end = static_cast<std::size_t>(c.off) + c.bytes.size();
            if (w.size() < end) w.resize(end, 0);
            std::memcpy(w.data() + c.off, c.bytes.data(), c.bytes.size());
        }
    rolled_forward_files_are(want);
}

// A journal many times longer than roll-forward reads at a time: pairs of
// transactions interleaved all along it (so across every refill), one whose
// START lies megabytes behind its COMMIT, a change of the largest entry
// length and of every byte value, aborted transactions among them.  The
// files end as the committed changes applied in COMMIT order leave them,
// also when the copies into the gathered blocks lag the reading (a reader
// that refilled a buffer they still read from would show here).
TEST_F(Journal, ALongInterleavedJournalIsReplayedInCommitOrder) {
    journal_tx({{0, 0, "a"}, {1, 0, "b"}, {2, 0, "c"}}, ending::commit);  // slots 0 to 2
    constexpr long long SPAN = 200000;
    constexpr std::size_t LARGEST = 0xFFFF - TJF_ENTRY_HEAD - stored::CHG_DATA;
    std::vector<std::vector<unsigned char>> want(3);
    for (int f = 0; f < 3; ++f) {
        want[f].resize(SPAN + LARGEST);
        for (std::size_t i = 0; i < want[f].size(); ++i)
            want[f][i] = static_cast<unsigned char>(i * 13 + f);
        write_file(t.dbfile(f), want[f]);
    }
    for (int f = 0; f < 3; ++f) want[f][0] = static_cast<unsigned char>("abc"[f]);
    struct chg {
        std::int16_t file;
        long long off;
        std::string data;
    };
    auto apply = [&](const std::vector<chg>& cs) {
        for (const chg& c : cs)
            std::memcpy(want[c.file].data() + c.off, c.data.data(), c.data.size());
    };
    std::vector<unsigned char> all;
    auto add = [&](std::uint32_t tid, std::uint16_t type, const std::vector<unsigned char>& body) {
        auto e = entry_bytes(tid, type, body);
        all.insert(all.end(), e.begin(), e.end());
    };
    const std::vector<unsigned char> start(4, 0);
    const std::vector<unsigned char> files = bytes()
                                                 .put<std::uint16_t>(3)
                                                 .put<std::int16_t>(0)
                                                 .put<std::int16_t>(0)
                                                 .put<std::int16_t>(1)
                                                 .put<std::int16_t>(1)
                                                 .put<std::int16_t>(2)
                                                 .put<std::int16_t>(2)
                                                 .v;
    auto put_change = [&](std::uint32_t tid, const chg& c) {
        add(tid, TJF_CHANGE, change_body(c.off, c.file, c.data));
    };
    std::mt19937 rng(5);
    auto random_change = [&](std::size_t largest) {
        chg c{static_cast<std::int16_t>(rng() % 3), static_cast<long long>(rng() % SPAN), {}};
        c.data.resize(1 + rng() % largest);
        for (char& ch : c.data) ch = static_cast<char>(rng());
        return c;
    };

    const std::uint32_t longest = 1000;
    const std::vector<chg> long_changes = {{1, 500, std::string(3000, 'L')}, {1, 600, "late"}};
    add(longest, TJF_START, start);
    put_change(longest, long_changes[0]);
    std::uint32_t tid = longest + 1;
    int pairs = 0;
    while (all.size() < (std::size_t{10} << 20)) {
        const std::uint32_t a = tid++, b = tid++;
        std::vector<chg> ca = {random_change(8000)}, cb = {random_change(8000)};
        if (++pairs == 300) cb.push_back({2, 1234, std::string(LARGEST, '\xFF')});
        ca.push_back(random_change(3000));
        add(a, TJF_START, start);
        add(b, TJF_START, start);
        put_change(a, ca[0]);
        put_change(b, cb[0]);
        for (std::size_t i = 1; i < ca.size(); ++i) put_change(a, ca[i]);
        for (std::size_t i = 1; i < cb.size(); ++i) put_change(b, cb[i]);
        add(a, TJF_FILES, files);
        const bool abort_a = pairs % 17 == 0;
        add(a, abort_a ? TJF_ABORT : TJF_COMMIT, {});
        if (!abort_a) apply(ca);
        add(b, TJF_FILES, files);
        add(b, TJF_COMMIT, {});
        apply(cb);
    }
    put_change(longest, long_changes[1]);
    add(longest, TJF_FILES, files);
    add(longest, TJF_COMMIT, {});
    apply(long_changes);

    append_entries(all, tid - 1);
    const auto saved_j = read_file(jpath()), saved_c = read_file(cpath());
    std::vector<std::vector<unsigned char>> before(3);
    for (int f = 0; f < 3; ++f) before[f] = read_file(t.dbfile(f));
    // Also with room for only a few of the blocks changed: the blocks
    // changed least recently are written out, and met again, read anew.
    constexpr std::size_t BLOCK = 16 * 1024;
    const struct {
        int delay_us;
        std::size_t budget;
    } runs[] = {{0, 0}, {3000, 0}, {0, 6 * BLOCK}, {0, 2 * BLOCK}, {300, 4 * BLOCK}};
    for (const auto& run : runs) {
        SCOPED_TRACE(testing::Message() << run.delay_us << " us, budget " << run.budget);
        write_file(jpath(), saved_j);
        write_file(cpath(), saved_c);
        for (int f = 0; f < 3; ++f) write_file(t.dbfile(f), before[f]);
        engine_test_rf_copy_delay(run.delay_us);
        engine_test_rf_budget(run.budget);
        rolled_forward_files_are(want);
        engine_test_rf_budget(0);
        engine_test_rf_copy_delay(0);
    }
}

// More changed blocks than roll-forward holds at once: they are written out
// and their memory serves the blocks that follow.  Bytes of a later block
// between its changes, past the file's end, read as zeros, never as what
// an earlier block held there.
TEST_F(Journal, BlocksGatheredAfterAWriteOutStartFromTheFile) {
    journal_tx({{0, 0, "a"}}, ending::commit);  // slot 0 names file 0
    constexpr long long BLOCK = 16 * 1024;
    constexpr int FIRST = 40;  // blocks of one change each: more than the budget holds
    engine_test_rf_budget(16 * BLOCK);
    std::vector<unsigned char> all;
    auto add = [&](std::uint32_t tid, std::uint16_t type, const std::vector<unsigned char>& body) {
        auto e = entry_bytes(tid, type, body);
        all.insert(all.end(), e.begin(), e.end());
    };
    const std::vector<unsigned char> files =
        bytes().put<std::uint16_t>(1).put<std::int16_t>(0).put<std::int16_t>(0).v;
    const std::uint32_t tid = 500;
    add(tid, TJF_START, std::vector<unsigned char>(4, 0));
    for (int b = 1; b <= FIRST; ++b) add(tid, TJF_CHANGE, change_body(b * BLOCK + 100, 0, "\xAB"));
    // Then blocks past those, each changed on both sides of byte 100.
    const long long later = (FIRST + 10) * BLOCK;
    for (int b = 0; b < 8; ++b) {
        add(tid, TJF_CHANGE, change_body(later + b * BLOCK + 50, 0, "L"));
        add(tid, TJF_CHANGE, change_body(later + b * BLOCK + 150, 0, "R"));
    }
    add(tid, TJF_FILES, files);
    add(tid, TJF_COMMIT, {});
    append_entries(all, tid);
    write_file(t.dbfile(0), std::vector<unsigned char>(100, 'f'));
    tjf_close();
    const int st = tjf_roll_forward(0);
    engine_test_rf_budget(0);
    ASSERT_EQ(st, 0);

    auto got = read_file(t.dbfile(0));
    ASSERT_EQ(static_cast<long long>(got.size()), later + 7 * BLOCK + 151);
    EXPECT_EQ(got[0], 'a');
    EXPECT_EQ(got[99], 'f');
    for (int b = 1; b <= FIRST; ++b) ASSERT_EQ(got[b * BLOCK + 100], 0xAB) << b;
    for (int b = 0; b < 8; ++b) {
        const auto at = static_cast<std::size_t>(later + b * BLOCK);
        EXPECT_EQ(got[at + 50], 'L') << b;
        EXPECT_EQ(got[at + 150], 'R') << b;
        for (std::size_t i = at + 51; i < at + 150; ++i) ASSERT_EQ(got[i], 0) << b << " @" << i;
    }
}

// Changes far into a file (as far as an entry's offset reaches, at most
// 100 GiB), one of them 64 MiB before the other (the same place in another
// group of blocks), between changes near its start: each reaches its place.
TEST_F(Journal, ChangesFarIntoAFileReachTheirPlaces) {
    const long long far = std::min<long long>(stored::OFFSET_MAX - 16, 100ll << 30);
    journal_tx(
        {{0, 0, "a"}, {0, far, "far"}, {0, 20000, "near"}, {0, far - (64ll << 20), "before"}},
        ending::commit);
    tjf_close();
    ASSERT_EQ(tjf_roll_forward(0), 0);
    const int fd = ::open(t.dbfile(0).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto at = [&](long long off, std::size_t n) {
        std::string got(n, '\0');
        EXPECT_EQ(::pread(fd, got.data(), n, off), static_cast<ssize_t>(n)) << off;
        return got;
    };
    EXPECT_EQ(at(0, 1), "a");
    EXPECT_EQ(at(20000, 4), "near");
    EXPECT_EQ(at(far - (64ll << 20), 6), "before");
    EXPECT_EQ(at(far, 3), "far");
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, far + 3);
    ::close(fd);
}

// Changed blocks spread over more of a file than roll-forward writes in one
// stretch: every change, the first and the last among them, reaches the
// file, and the bytes between them stay as they were.
TEST_F(Journal, ChangesSpreadOverSeveralWriteStretchesAllReachTheFile) {
    journal_tx({{0, 0, "a"}}, ending::commit);  // slot 0 names file 0
    constexpr long long STEP = 8 * 1024, SPAN = 9ll << 20;
    std::vector<unsigned char> all;
    auto add = [&](std::uint32_t tid, std::uint16_t type, const std::vector<unsigned char>& body) {
        auto e = entry_bytes(tid, type, body);
        all.insert(all.end(), e.begin(), e.end());
    };
    const std::uint32_t tid = 600;
    add(tid, TJF_START, std::vector<unsigned char>(4, 0));
    for (long long at = STEP; at < SPAN; at += STEP)
        add(tid, TJF_CHANGE, change_body(at, 0, std::string(1, static_cast<char>(at / STEP))));
    add(tid, TJF_FILES, bytes().put<std::uint16_t>(1).put<std::int16_t>(0).put<std::int16_t>(0).v);
    add(tid, TJF_COMMIT, {});
    append_entries(all, tid);
    std::vector<unsigned char> want(SPAN - STEP + 1, 'f');
    write_file(t.dbfile(0), want);
    want[0] = 'a';
    for (long long at = STEP; at < SPAN; at += STEP)
        want[static_cast<std::size_t>(at)] = static_cast<unsigned char>(at / STEP);
    rolled_forward_files_are({want});
}

// A block of a database file that roll-forward cannot read: the
// roll-forward fails with the read error before any block reaches the
// files (a block written from what the read left would lose the bytes
// around the change) and leaves the journal for the next one, which, with
// the disk sound again, replays everything.
TEST_F(Journal, AFailedBlockReadWritesNoBlockAndKeepsTheJournal) {
    journal_tx({{0, 0, "a"}, {1, 0, "b"}}, ending::commit);  // slots 0 and 1
    journal_tx({{0, 5000, "x"}, {1, 70000, "y"}, {0, 40000, "z"}}, ending::commit);
    std::vector<std::vector<unsigned char>> want(2);
    for (int f = 0; f < 2; ++f) {
        want[f].assign(80000, static_cast<unsigned char>('0' + f));
        write_file(t.dbfile(f), want[f]);
    }
    const auto before = want;
    const auto saved_j = read_file(jpath()), saved_c = read_file(cpath());
    tjf_close();
    engine_test_rf_block_read_fail(true);
    const int st = tjf_roll_forward(0);
    engine_test_rf_block_read_fail(false);
    EXPECT_EQ(st, DBE_READ);
    tjf_close();
    for (int f = 0; f < 2; ++f) EXPECT_TRUE(read_file(t.dbfile(f)) == before[f]) << f;
    EXPECT_TRUE(read_file(jpath()) == saved_j);
    EXPECT_TRUE(read_file(cpath()) == saved_c);
    want[0][0] = 'a';
    want[1][0] = 'b';
    want[0][5000] = 'x';
    want[1][70000] = 'y';
    want[0][40000] = 'z';
    rolled_forward_files_are(want);
}

// The body checksum against the byte-by-byte sum for every length across
// several 1024-byte folds, every start within a word, and bytes of 0xFF
// (the largest a lane takes) as well as mixed ones.
TEST(JournalChecksum, TheBodySumIsEveryByteAddedForEveryLengthAndStart) {
    std::vector<unsigned char> mixed(TJF_ENTRY_HEAD + 8 + 3100), ones(mixed.size(), 0xFF);
    std::mt19937 rng(11);
    for (unsigned char& c : mixed) c = static_cast<unsigned char>(rng());
    for (const auto* buf : {&mixed, &ones})
        for (unsigned at = 0; at < 8; ++at)
            for (unsigned n = 0; n <= 3100; ++n) {
                const unsigned char* entry = buf->data() + at;
                ASSERT_EQ(tjf_body_checksum(entry, TJF_ENTRY_HEAD + n),
                          body_sum(entry + TJF_ENTRY_HEAD, n))
                    << (buf == &ones ? "0xFF " : "mixed ") << at << " " << n;
            }
}

// A damaged tail behind more journal than roll-forward reads at a time: a
// CHANGE body with one byte wrong in its odd last bytes, or the file cut
// inside that CHANGE.  The journal before it is pairs of interleaved
// transactions (so that a refill keeps the open pair's entries), either
// with or without a transaction that started at the front and stays open
// to the end.  Everything committed before the damage is replayed, the
// damaged transaction is not, and the journal is emptied.
// A body byte changed anywhere in a long journal (in its first stretch,
// in the middle of a later one, in an entry across the places where the
// reader's 4 MiB windows meet) ends the replay at that entry, wherever the
// body sums are worked out: the transactions before it are replayed, none
// after.
TEST_F(Journal, ADamagedBodyAnywhereEndsTheReplayAtItsEntry) {
    journal_tx({{0, 0, "a"}}, ending::commit);  // slot 0 names file 0
    constexpr long long FILL_AT = 1 << 20;
    constexpr std::size_t FILL = 20001;
    struct placed {
        long long start, end;  // in the file
        int tx;
        bool fill;  // the large change, whose body is damaged
    };
    std::vector<unsigned char> all;
    std::vector<placed> entries;
    const long long base = header().end;
    auto add = [&](std::uint32_t tid, std::uint16_t type, const std::vector<unsigned char>& body,
                   int tx, bool fill) {
        auto e = entry_bytes(tid, type, body);
        entries.push_back({base + static_cast<long long>(all.size()),
                           base + static_cast<long long>(all.size() + e.size()), tx, fill});
        all.insert(all.end(), e.begin(), e.end());
    };
    const std::vector<unsigned char> files =
        bytes().put<std::uint16_t>(1).put<std::int16_t>(0).put<std::int16_t>(0).v;
    auto mark = [](int tx) { return std::string(reinterpret_cast<const char*>(&tx), 4); };
    int txs = 0;
    for (; all.size() < (std::size_t{13} << 20); ++txs) {
        const std::uint32_t tid = 2000 + static_cast<std::uint32_t>(txs);
        add(tid, TJF_START, std::vector<unsigned char>(4, 0), txs, false);
        add(tid, TJF_CHANGE, change_body(8 + 4 * txs, 0, mark(txs + 1)), txs, false);
        add(tid, TJF_CHANGE,
            change_body(FILL_AT, 0, std::string(FILL, static_cast<char>('A' + txs % 26))), txs,
            true);
        add(tid, TJF_FILES, files, txs, false);
        add(tid, TJF_COMMIT, {}, txs, false);
    }
    append_entries(all, 2000 + static_cast<std::uint32_t>(txs) - 1);
    const auto saved_j = read_file(jpath()), saved_c = read_file(cpath());
    const std::vector<unsigned char> before(FILL_AT + FILL, 0);

    constexpr long long WINDOW = 4ll << 20, FIRST = TJF_HDR_SIZE;
    for (long long at : {base + 5000, FIRST + WINDOW, FIRST + 2 * WINDOW - 1, FIRST + 2 * WINDOW,
                         FIRST + 2 * WINDOW + 1, 6ll << 20, FIRST + 3 * WINDOW}) {
        SCOPED_TRACE(at);
        // The large change at `at`, or the next one: its body byte there.
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const placed& e) { return e.fill && e.end > at; });
        ASSERT_NE(it, entries.end());
        const long long bad = std::max(at, it->start + TJF_ENTRY_HEAD + stored::CHG_DATA);
        std::vector<unsigned char> j = saved_j;
        j[static_cast<std::size_t>(bad)] ^= 0x20;
        write_file(jpath(), j);
        write_file(cpath(), saved_c);
        write_file(t.dbfile(0), before);
        tjf_close();
        ASSERT_EQ(tjf_roll_forward(0), 0);
        const int damaged = it->tx;
        std::vector<unsigned char> want = before;
        want[0] = 'a';
        for (int tx = 0; tx < damaged; ++tx) {
            const std::string m = mark(tx + 1);
            std::memcpy(want.data() + 8 + 4 * tx, m.data(), 4);
        }
        if (damaged > 0) std::memset(want.data() + FILL_AT, 'A' + (damaged - 1) % 26, FILL);
        const auto got = read_file(t.dbfile(0));
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << " @" << i;
    }
}

TEST_F(Journal, ADamagedTailPastSeveralRefillsEndsTheReplayThere) {
    enum kind { bad_odd_tail, cut_inside };
    for (bool open_front : {false, true})
        for (kind k : {bad_odd_tail, cut_inside}) {
            SCOPED_TRACE(testing::Message() << "open at the front " << open_front << ", " << k);
            journal_tx({{0, 0, "a"}}, ending::commit);  // slot 0 names file 0
            std::vector<unsigned char> all;
            auto add = [&](std::uint32_t tid, std::uint16_t type,
                           const std::vector<unsigned char>& body) {
                auto e = entry_bytes(tid, type, body);
                all.insert(all.end(), e.begin(), e.end());
            };
            const std::vector<unsigned char> start(4, 0);
            const std::vector<unsigned char> files =
                bytes().put<std::uint16_t>(1).put<std::int16_t>(0).put<std::int16_t>(0).v;
            const std::uint32_t front = 700;
            if (open_front) {
                add(front, TJF_START, start);
                add(front, TJF_CHANGE, change_body(100, 0, "early"));
            }
            std::uint32_t tid = front + 1;
            constexpr std::size_t FILL = 30001;
            std::string last_a, last_b;
            for (int pair = 0; all.size() < (std::size_t{9} << 20); ++pair) {
                const std::uint32_t a = tid++, b = tid++;
                last_a.assign(FILL, static_cast<char>('A' + pair % 26));
                last_b.assign(FILL, static_cast<char>('a' + pair % 26));
                add_committed_pair(all, a, b, 1000, last_a, last_b);
            }
            if (open_front) {
                add(front, TJF_FILES, files);
                add(front, TJF_COMMIT, {});
            }
            const std::uint32_t torn = tid;
            add(torn, TJF_START, start);
            const std::size_t change_at = all.size();
            const std::string torn_data(40001, 'T');  // odd: the entry ends in a pad byte
            add(torn, TJF_CHANGE, change_body(200000, 0, torn_data));
            const std::size_t change_end = all.size();
            add(torn, TJF_FILES, files);
            add(torn, TJF_COMMIT, {});

            tjf_header h = header();
            const long long base = h.end;
            if (k == bad_odd_tail) all[change_end - 2] ^= 0x01;  // the last data byte
            patch_file(jpath(), base, all.data(), all.size());
            h.end += static_cast<std::uint32_t>(all.size());
            h.last_tid = torn;
            patch_file(jpath(), 0, &h, sizeof h);
            if (k == cut_inside) {
                const auto cut = static_cast<off_t>(base + (change_at + change_end) / 2);
                ASSERT_EQ(::truncate(jpath().c_str(), cut), 0);
            }
            EXPECT_EQ(announced_roll_forward(), 0);
            EXPECT_NE(err_.find("Ignoring remaining bytes"), std::string::npos) << err_;

            auto got = read_file(t.dbfile(0));
            ASSERT_EQ(got.size(), 1000 + 2 * FILL);  // no byte of the torn change
            EXPECT_EQ(std::string(got.begin() + 100, got.begin() + 105),
                      open_front ? "early" : std::string(5, '\0'));
            EXPECT_EQ(std::string(got.begin() + 1000, got.end()), last_a + last_b);
            for (auto& e : fs::directory_iterator(t.dir.path)) {
                std::string n = e.path().filename().string();
                if (n.rfind("tarvo.tjf.", 0) == 0 || n.rfind("tarvo.tcf.", 0) == 0)
                    fs::remove(e.path());
            }
            EXPECT_EQ(header().end, 28u);
        }
}

// A journal read fails: in the first window, in a window read while the one
// before it is worked through, or in the last one.  The roll-forward fails
// with the read error and leaves the journal and checkpoint file as they
// were (a failure taken for the journal's end would empty it with committed
// transactions unreplayed); the next roll-forward, with the disk sound
// again, replays everything.  Transactions run interleaved in pairs and
// one from the front to the end, so each window ends inside some.
TEST_F(Journal, AFailedJournalReadLeavesTheJournalForTheNextRollForward) {
    journal_tx({{0, 0, "a"}}, ending::commit);  // slot 0 names file 0
    std::vector<unsigned char> all;
    auto add = [&](std::uint32_t tid, std::uint16_t type, const std::vector<unsigned char>& body) {
        auto e = entry_bytes(tid, type, body);
        all.insert(all.end(), e.begin(), e.end());
    };
    const std::vector<unsigned char> start(4, 0);
    const std::vector<unsigned char> files =
        bytes().put<std::uint16_t>(1).put<std::int16_t>(0).put<std::int16_t>(0).v;
    std::vector<unsigned char> want(8 + 2 * PAIR_FILL, 0);
    want[0] = 'a';
    const std::uint32_t front = 900;
    add(front, TJF_START, start);
    add(front, TJF_CHANGE, change_body(1, 0, "front"));
    const std::uint32_t tid = add_pairs_until(all, front + 1, std::size_t{10} << 20, want);
    add(front, TJF_FILES, files);
    add(front, TJF_COMMIT, {});
    std::memcpy(want.data() + 1, "front", 5);

    tjf_header h = header();
    const long long base = h.end;
    patch_file(jpath(), h.end, all.data(), all.size());
    h.end += static_cast<std::uint32_t>(all.size());
    h.last_tid = tid - 1;
    patch_file(jpath(), 0, &h, sizeof h);
    const auto saved_j = read_file(jpath()), saved_c = read_file(cpath());
    const long long size = static_cast<long long>(all.size());

    for (long long at : {base + 100, base + (6ll << 20), base + size - 10}) {
        SCOPED_TRACE(at);
        write_file(jpath(), saved_j);
        write_file(cpath(), saved_c);
        write_file(t.dbfile(0), std::vector<unsigned char>(8, 0));
        tjf_close();
        engine_test_rf_read_fail(at);
        const int st = tjf_roll_forward(0);
        engine_test_rf_read_fail(-1);
        EXPECT_EQ(st, DBE_READ);
        kept_then_rolled_forward(saved_j, saved_c, want);
    }
}

// A write of the gathered blocks fails (the file may not grow past a size
// limit) at the final write-out or at one made mid-scan when the blocks pass
// the budget: the roll-forward fails with the write error and keeps the
// journal and checkpoint file as they were (some committed changes may have
// reached the file, which the next roll-forward writes again); with the
// limit lifted, the next one replays everything.
TEST_F(Journal, AFailedBlockWriteFailsTheRollForwardAndKeepsTheJournal) {
    constexpr long long BLOCK = 16 * 1024;
    constexpr int BLOCKS = 40, LIMIT_BLOCKS = 20;
    for (std::size_t budget : {std::size_t{0}, std::size_t{4 * BLOCK}}) {
        SCOPED_TRACE(budget);
        journal_tx({{0, 0, "a"}}, ending::commit);  // slot 0 names file 0
        std::vector<unsigned char> all;
        std::uint32_t tid = 800;
        std::vector<unsigned char> want(8192, 0);
        want[0] = 'a';
        want.resize(BLOCKS * BLOCK + 8, 0);
        for (int b = 1; b <= BLOCKS; ++b, ++tid) {
            const auto val = static_cast<unsigned char>(b);
            add_committed(all, tid, b * BLOCK + 7, std::string(1, static_cast<char>(val)));
            want[static_cast<std::size_t>(b * BLOCK + 7)] = val;
        }
        append_entries(all, tid - 1);
        const auto saved_j = read_file(jpath()), saved_c = read_file(cpath());
        tjf_close();

        engine_test_rf_budget(budget);
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit lim = old;
        lim.rlim_cur = LIMIT_BLOCKS * BLOCK;
        auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
        const int st = tjf_roll_forward(0);
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, old_handler);
        engine_test_rf_budget(0);

        EXPECT_EQ(st, DBE_WRITE);
        kept_then_rolled_forward(saved_j, saved_c, want);
        write_file(t.dbfile(0), std::vector<unsigned char>(8192, 0));
    }
}

// An error raised (not returned) in the middle of a roll-forward, while the
// journal's next window is being read and copies are queued: the raise
// reaches the caller, no thread of the roll-forward is left running, the
// journal's header lock is free for other processes, and the journal is
// kept for the next roll-forward, which replays everything.
TEST_F(Journal, AnErrorRaisedMidRollForwardLeavesNoThreadAndNoLock) {
    journal_tx({{0, 0, "a"}}, ending::commit);  // slot 0 names file 0
    std::vector<unsigned char> all;
    std::vector<unsigned char> want(8 + 2 * PAIR_FILL, 0);
    want[0] = 'a';
    const std::uint32_t tid = add_pairs_until(all, 900, std::size_t{10} << 20, want);
    append_entries(all, tid - 1);
    const auto saved_j = read_file(jpath()), saved_c = read_file(cpath());
    tjf_close();

    // Threads of this process other than the engine's lasting sync helpers.
    auto threads = [] {
        int n = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/task")) {
            std::ifstream comm(e.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name != "engine sync") ++n;
        }
        return n;
    };
    const int before = threads();
    struct raised {};
    db_global.dberr_fn = [](int, const char*) { throw raised{}; };
    engine_test_rf_budget(1);  // a write-out after every change: the failed read shows at once
    engine_test_rf_block_read_fail(true);
    bool caught = false;
    try {
        tjf_roll_forward(0);
    } catch (const raised&) {
        caught = true;
    }
    engine_test_rf_block_read_fail(false);
    engine_test_rf_budget(0);
    db_global.dberr_fn = nullptr;
    EXPECT_TRUE(caught);
    // A thread that was joined may linger in /proc for a moment.
    for (int i = 0; i < 500 && threads() > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threads(), before) << "a roll-forward thread outlived it";

    const int fd = ::open(jpath().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::lockf(fd, F_TEST, TJF_HDR_SIZE) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the header lock is held";

    kept_then_rolled_forward(saved_j, saved_c, want);
}

// The threads a roll-forward starts block every signal, as the engine's
// other helpers do: a signal sent to the process during a long roll-forward
// reaches the threads that expect it (and their handlers run there, not
// beside the engine's unlocked state).  A watcher notes every thread that
// appears while the roll-forward runs and the masks it is seen with; the
// mask seen most often counts (a thread starts with all blocked until it
// takes its creator's mask, and one that is ending may show none blocked).
TEST_F(Journal, RollForwardThreadsBlockEverySignal) {
    journal_tx({{0, 0, "a"}}, ending::commit);  // slot 0 names file 0
    std::vector<unsigned char> all, want(8 + 2 * PAIR_FILL, 0);
    want[0] = 'a';
    append_entries(all, add_pairs_until(all, 900, std::size_t{10} << 20, want) - 1);

    // A thread already reaped may still be listed for a moment; its status
    // then shows no signal state at all (no threads, nothing blocked) and is
    // not a mask the thread ran with.
    auto tasks = [] {
        std::map<std::string, unsigned long long> blocked;  // thread id: its mask
        for (const auto& e : fs::directory_iterator("/proc/self/task")) {
            std::ifstream status(e.path() / "status");
            bool reaped = false;
            unsigned long long mask = 0;
            bool have = false;
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("Threads:", 0) == 0) reaped = std::stoul(line.substr(8)) == 0;
                if (line.rfind("SigBlk:", 0) == 0) {
                    mask = std::stoull(line.substr(7), nullptr, 16);
                    have = true;
                }
            }
            if (have && !reaped) blocked[e.path().filename().string()] = mask;
        }
        return blocked;
    };
    const auto before = tasks();
    std::atomic<bool> done{false};
    std::map<std::string, std::map<unsigned long long, int>> seen;  // thread: mask, times
    std::string watcher_id;
    std::mutex m;
    std::thread watcher([&] {
        {
            std::lock_guard<std::mutex> l(m);
            watcher_id = std::to_string(::gettid());
        }
        while (!done.load()) {
            for (auto& [id, mask] : tasks())
                if (!before.count(id)) ++seen[id][mask];
        }
    });
    engine_test_rf_copy_delay(20000);  // the copying thread lives long enough to be seen
    tjf_close();
    const int st = tjf_roll_forward(0);
    engine_test_rf_copy_delay(0);
    done = true;
    watcher.join();
    EXPECT_EQ(st, 0);
    seen.erase(watcher_id);
    EXPECT_FALSE(seen.empty()) << "no thread of the roll-forward was seen";
    for (auto& [id, masks] : seen) {
        const unsigned long long mask =
            std::max_element(masks.begin(), masks.end(), [](const auto& a, const auto& b) {
                return a.second < b.second;
            })->first;
        for (int sig : {SIGINT, SIGTERM, SIGALRM, SIGCHLD, SIGUSR1, SIGPIPE})
            EXPECT_TRUE(mask & (1ull << (sig - 1))) << "thread " << id << " signal " << sig;
    }
    rolled_forward_files_are({want});
}

TEST_F(Journal, OldVersionFilesAreRolledForwardAndReplaced) {
    auto entry = [](std::vector<unsigned char>& out, std::uint32_t tid, std::uint16_t type,
                    const std::vector<unsigned char>& body) {
        std::vector<unsigned char> e = entry_bytes(tid, type, body);
        out.insert(out.end(), e.begin(), e.end());
    };
    std::vector<unsigned char> j(9, 0);
    std::uint32_t magic = TJF_MAGIC, one = 1;
    std::memcpy(j.data(), &magic, 4);
    std::memcpy(j.data() + 4, &one, 4);
    std::vector<unsigned char> chg = change_body(2000, 0, "old");
    entry(j, 5, TJF_START, std::vector<unsigned char>(4, 0));
    entry(j, 5, TJF_CHANGE, chg);
    entry(j, 5, TJF_FILES, {1, 0, 0, 0, 0, 0});
    entry(j, 5, TJF_COMMIT, {});
    j.resize(512, 0);
    std::vector<unsigned char> c(13, 0);
    std::uint32_t cmagic = TCF_MAGIC;
    std::memcpy(c.data(), &cmagic, 4);
    std::memcpy(c.data() + 4, &one, 4);
    std::string name = "d0.dat";
    std::uint16_t L = static_cast<std::uint16_t>(name.size() + 1), sum = 0xBEEF;
    for (char ch : name) sum = static_cast<std::uint16_t>(sum + static_cast<unsigned char>(ch));
    c.resize(13 + ((L + 5u) & ~1u), 0);
    std::memcpy(c.data() + 13, &L, 2);
    std::memcpy(c.data() + 15, &sum, 2);
    std::memcpy(c.data() + 17, name.c_str(), L);
    c.resize(512, 0);
    tjf_close();
    write_file(jpath(), j);
    write_file(cpath(), c);

    // Before roll-forward the old checkpoint file takes no new name.
    ASSERT_EQ(tjf_open(), 0);
    t.begin();
    db_global.tx.tjf_tid = 9;  // as if a START had been written
    ASSERT_EQ(tjf_journal(1, 0, "n", 1, 1), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tjf_save_files(), -925);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0224E"), std::string::npos) << err;
    db_global.tx.tjf_tid = 0;
    db_global.tx.tjf_fill = 0;
    db_global.file_table[1].ft_flags = 0;
    t.end();

    EXPECT_EQ(announced_roll_forward(), 0);
    EXPECT_EQ(err_.find("Ignoring remaining bytes"), std::string::npos)
        << "zeros end an old file: " << err_;
    EXPECT_EQ(db_bytes(0, 2000, 3), "old");
    tjf_header h = header();
    EXPECT_EQ(h.version, TJF_VERSION);
    EXPECT_EQ(h.end, 28u);
    auto nc = read_file(cpath());
    EXPECT_EQ(get_at<std::uint32_t>(nc, 4), TCF_VERSION);
    EXPECT_EQ(get_at<std::uint32_t>(nc, 8), 12u);
    for (auto& e : fs::directory_iterator(t.dir.path))
        EXPECT_NE(e.path().filename().string().rfind("tarvo.tjf.", 0), 0u) << "nothing was damaged";
    EXPECT_EQ(journal_tx({{1, 8, "v3"}}, ending::commit), 1u);
}

TEST_F(Journal, AJournalOfTheOtherByteOrderIsRefused) {
    journal_tx({{0, 10, "x"}}, ending::commit);
    tjf_header h = header();
    auto swap32 = [](std::uint32_t v) { return __builtin_bswap32(v); };
    tjf_header s{swap32(h.magic),    swap32(h.version),   swap32(h.end),       swap32(h.commit_end),
                 swap32(h.last_tid), swap32(h.trunc_tid), swap32(h.commit_tid)};
    patch_file(jpath(), 0, &s, sizeof s);
    tjf_close();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tjf_roll_forward(0), -925);
    t.begin();
    // The header is read when the START takes its number.
    EXPECT_EQ(tjf_start(), 0);
    EXPECT_EQ(tjf_start_now(), -925);
    t.end();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid TJF file hdr"), std::string::npos) << err;
}

TEST_F(Journal, ACheckpointFileOfTheOtherByteOrderIsRefused) {
    journal_tx({{0, 10, "x"}}, ending::commit);
    auto c = read_file(cpath());
    for (std::size_t i = 0; i < 3; ++i) {
        std::uint32_t v = __builtin_bswap32(get_at<std::uint32_t>(c, 4 * i));
        patch_file(cpath(), static_cast<long long>(4 * i), &v, 4);
    }
    tjf_close();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tjf_roll_forward(0), -925);
    EXPECT_EQ(tjf_chkpoint(), -925);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0224E"), std::string::npos) << err;
    EXPECT_NE(err.find("Invalid TCF file hdr"), std::string::npos) << err;
    EXPECT_EQ(db_bytes(0, 10, 1), std::string(1, '\0')) << "nothing replayed";
}

TEST_F(Journal, BrokenSequencesAreRefused) {
    std::vector<unsigned char> start(4, 0), chg = change_body(0, 0, std::string(4, '\0')),
                                            files{1, 0, 0, 0, 0, 0};  // one pair: file 0, slot 0
    struct {
        const char* name;
        std::vector<std::pair<std::uint16_t, std::uint32_t>> entries;  // type, tid
        const char* text;
    } cases[] = {
        {"change without start", {{TJF_CHANGE, 5}}, "TJF_START missing for TJF_ENTRY_CHANGE"},
        {"duplicate start", {{TJF_START, 5}, {TJF_START, 5}}, "Duplicate TJF_START found"},
        {"commit without start", {{TJF_COMMIT, 6}}, "TJF_START missing for TJF_ENTRY_COMMIT/ABORT"},
        {"change of an unpaired file",
         {{TJF_START, 7}, {TJF_CHANGE, 7}, {TJF_COMMIT, 7}},
         "Invalid file_no in tjf change entry"},
        {"slot beyond the checkpoint file",
         {{TJF_START, 8}, {TJF_FILES, 8}},
         "tcf_slot 0 out of range"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        tjf_close();
        fs::remove(jpath());
        fs::remove(cpath());
        ASSERT_EQ(tjf_open(), 0);
        for (auto& [type, tid] : c.entries)
            append_raw(tid, type,
                       type == TJF_START    ? start
                       : type == TJF_CHANGE ? chg
                       : type == TJF_FILES  ? files
                                            : std::vector<unsigned char>{});
        testing::internal::CaptureStderr();
        EXPECT_EQ(tjf_roll_forward(0), -925);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
}

TEST_F(Journal, CheckpointEmptiesBothFilesUnlessAReplayIsPending) {
    journal_tx({{0, 10, "x"}}, ending::commit);
    journal_tx({{1, 10, "y"}}, ending::commit);
    ASSERT_EQ(taf_open(), 0);
    ASSERT_EQ(taf_add(t.path("dead.log").c_str()), 0);
    EXPECT_EQ(tjf_chkpoint(), 0);
    EXPECT_GT(header().end, 28u)
        << "a committed transaction awaiting its replay must stay findable";
    ASSERT_EQ(taf_del(t.path("dead.log").c_str()), 0);
    EXPECT_EQ(tjf_chkpoint(), 0);
    tjf_header h = header();
    EXPECT_EQ(h.end, 28u);
    EXPECT_EQ(h.last_tid, 2u);
    EXPECT_EQ(get_at<std::uint32_t>(read_file(cpath()), 8), 12u);
    EXPECT_EQ(read_file(jpath()).size(),
              static_cast<std::size_t>(db_global.tx.fs_blksize));  // one block
}

TEST_F(Journal, LargeChangesAreSplitAndReplayedWhole) {
    std::string big(70000, 'm');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    journal_tx({{2, 512, big}}, ending::commit);
    write_file(t.dbfile(2), {});
    ASSERT_EQ(tjf_roll_forward(0), 0);
    EXPECT_EQ(db_bytes(2, 512, big.size()), big);
}

TEST_F(Journal, AChangeBeforeAnyLockGrantStartsTheTransaction) {
    t.begin();
    EXPECT_EQ(db_global.tx.tjf_tid, 0u);
    ASSERT_EQ(tjf_journal(0, 64, "hi", 2, 5), 0);
    EXPECT_NE(db_global.tx.tjf_tid, 0u);
    ASSERT_EQ(tjf_save_files(), 0);
    ASSERT_EQ(tjf_commit(), 0);
    t.end();
    write_file(t.dbfile(0), {});
    ASSERT_EQ(tjf_roll_forward(0), 0);
    EXPECT_EQ(db_bytes(0, 64, 2), "hi");
}

// Out of descriptors, roll-forward closes the files it has open in turn,
// each written out and forced first; a forcing that fails there fails the
// roll-forward without keeping the file's descriptor, and keeps the journal
// for the next one.
namespace fd_pressure {
// Counted by number, so that no descriptor of its own is needed.
int open_fds() {
    struct rlimit r {};
    ::getrlimit(RLIMIT_NOFILE, &r);
    const int top = static_cast<int>(std::min<rlim_t>(r.rlim_cur, 1 << 16));
    int n = 0;
    for (int fd = 0; fd < top; ++fd) n += ::fcntl(fd, F_GETFD) != -1 || errno != EBADF ? 1 : 0;
    return n;
}
std::vector<std::pair<dev_t, ino_t>> dbfiles;  // the database files' identities
std::atomic<bool> armed{false};                // helper threads force files too
std::atomic<int> failed{-1};
// The first database file forced fails its forcing with EIO.
int fail_first(int fd) {
    if (!armed || failed.load() >= 0) return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    if (std::find(dbfiles.begin(), dbfiles.end(), std::pair{st.st_dev, st.st_ino}) == dbfiles.end())
        return 0;
    int none = -1;
    return failed.compare_exchange_strong(none, fd) ? EIO : 0;
}
}  // namespace fd_pressure

TEST(JournalFiles, RollForwardShortOfDescriptorsClosesFilesInTurn) {
    constexpr int FILES = 8;
    bare_task wide(FILES);
    std::vector<std::string> want(FILES);
    for (int round = 0; round < 3; ++round)
        for (int f = 0; f < FILES; ++f) {
            const std::string v(300, static_cast<char>('A' + (round * FILES + f) % 26));
            wide.begin();
            ASSERT_EQ(tjf_start(), 0);
            ASSERT_EQ(tjf_journal(f, 100 + round * 1000, v.data(), static_cast<int>(v.size()), 32),
                      0);
            ASSERT_EQ(tjf_save_files(), 0);
            ASSERT_EQ(tjf_commit(), 0);
            wide.end();
            want[static_cast<std::size_t>(f)].resize(8192, '\0');
            want[static_cast<std::size_t>(f)].replace(static_cast<std::size_t>(100 + round * 1000),
                                                      v.size(), v);
        }
    const auto saved_j = read_file(wide.path("tarvo.tjf"));
    tjf_close();

    const int base = fd_pressure::open_fds();
    fd_pressure::dbfiles.clear();
    for (int f = 0; f < FILES; ++f) {
        struct stat st {};
        ASSERT_EQ(::stat(wide.dbfile(f).c_str(), &st), 0);
        fd_pressure::dbfiles.emplace_back(st.st_dev, st.st_ino);
    }
    struct room_of_two {
        room_of_two() { engine_test_rf_open_room(2); }
        ~room_of_two() {
            engine_test_rf_open_room(0);
            sync_test_fault = nullptr;
        }
    } room;
    sync_test_fault = fd_pressure::fail_first;

    // A forcing refused while a file is closed for room.
    fd_pressure::armed = true;
    fd_pressure::failed = -1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int st = tjf_roll_forward(0);
    tjf_close();
    const std::string out =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    fd_pressure::armed = false;
    EXPECT_EQ(st, DBE_WRITE) << out;
    EXPECT_GE(fd_pressure::failed.load(), 0) << "no database file was forced for room";
    EXPECT_EQ(fd_pressure::open_fds(), base) << "a descriptor was kept";
    EXPECT_TRUE(read_file(wide.path("tarvo.tjf")) == saved_j) << "the journal was changed";

    // The next roll-forward, as short of descriptors, replays everything.
    ASSERT_EQ(tjf_roll_forward(0), 0);
    tjf_close();
    EXPECT_EQ(fd_pressure::open_fds(), base);
    for (int f = 0; f < FILES; ++f) {
        const auto got = read_file(wide.dbfile(f));
        EXPECT_EQ(std::string(got.begin(), got.end()), want[static_cast<std::size_t>(f)]) << f;
    }
}

TEST(JournalFiles, TooManyChangedFilesFailBeforeTheCommitPoint) {
    bare_task wide(TJF_MAX_FILES + 1);
    wide.begin();
    for (int f = 0; f < wide.nfiles; ++f) ASSERT_EQ(tjf_journal(f, 8, "z", 1, 1), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tjf_save_files(), -925);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(tjf_abort(), 0);
    wide.end();
}

}  // namespace

// Transactions over a real database: begin/commit/abort rules, what reaches
// the database files before the commit point, the overflow file's layout,
// failures before and after the commit point, the option without the full
// commit, tasks, and the lock-manager settings calls.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <set>

#include "dio.h"
#include "engine/lock.h"
#include "lm.h"
#include "overflow.h"
#include "engine/record_check.h"
#include "task.h"
#include "tjf.h"
#include "tx_db.h"

namespace {

using namespace txtest;

class Tx : public ::testing::Test {
protected:
    tx_db db;

    void SetUp() override { ASSERT_EQ(db.open("o"), 0); }

    int begin(const char* id = "t1") { return dt_trbegin(id, &db.task); }
    int commit() { return dt_trend(&db.task); }

    // Inserts accounts first..last in one transaction.
    void fill(int first, int last, const char* id = "fill") {
        ASSERT_EQ(begin(id), 0);
        for (int i = first; i <= last; ++i)
            ASSERT_EQ(db.insert({i, i * 10, std::string("n").append(std::to_string(i % 97))}), 0)
                << i;
        ASSERT_EQ(commit(), 0);
    }
};

TEST(TxRules, ReadOnlyIsRefusedFirstEvenWithoutADatabase) {
    TASK task{};
    ASSERT_EQ(dt_opentask(&task), 0);
    ASSERT_EQ(dt_on_opt(DBO_READONLY, &task), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_trbegin("x", &task), -939);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "QXRDM0144E *** db_TARVO database error -939 - \n");
    ASSERT_EQ(dt_off_opt(DBO_READONLY, &task), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_trbegin("x", &task), -1);  // then: no database open
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dt_closetask(&task), 0);
}

TEST_F(Tx, BeginCommitAndAbortFollowTheirRules) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(commit(), -27);
    EXPECT_EQ(dt_trabort(&db.task), -27);
    EXPECT_EQ(begin(""), -25);
    ASSERT_EQ(begin("123456789012345678901234"), 0);
    EXPECT_EQ(begin("second"), -26);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0148E *** db_TARVO database error -27 - transaction not active"),
              std::string::npos);
    EXPECT_NE(err.find("QXRDM0151E"), std::string::npos);
    EXPECT_NE(err.find("QXRDM0147E *** db_TARVO database error -26 - transaction already active"),
              std::string::npos);
    EXPECT_STREQ(db_global.db_trans_id, "12345678901234567890");  // cut to 20, the first untouched
    ASSERT_EQ(db.insert({1, 100, "one"}), 0);
    ASSERT_EQ(commit(), 0);
    EXPECT_FALSE(db_in_trans());

    ASSERT_EQ(begin("t2"), 0);
    ASSERT_EQ(db.insert({2, 200, "two"}), 0);
    ASSERT_EQ(db.set_balance(1, 111), 0);
    ASSERT_EQ(dt_trabort(&db.task), 0);
    ASSERT_EQ(db.close(), 0);
    ASSERT_EQ(db.open("o"), 0);
    auto all = db.by_key();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, 1);
    EXPECT_EQ(all[0].balance, 100);
    EXPECT_EQ(db.by_set().size(), 1u);
}

// Before the commit point no page that existed when the transaction first
// changed its file is overwritten in the database file; new pages may be.
TEST_F(Tx, NothingButNewPagesReachesTheFilesBeforeTheCommitPoint) {
    fill(1, 120);
    ASSERT_EQ(db.close(), 0);
    d_setpages(8, 2);  // a small cache, so that pages are evicted during the transaction
    ASSERT_EQ(db.open("o"), 0);
    auto data_before = read_file(db.file("cr.d01"));
    auto keys_before = read_file(db.file("cr.k01"));

    static std::vector<unsigned char>* data_at_9;
    static std::vector<unsigned char>* keys_at_9;
    static std::string data_name, keys_name;
    std::vector<unsigned char> d9, k9;
    data_at_9 = &d9;
    keys_at_9 = &k9;
    data_name = db.file("cr.d01");
    keys_name = db.file("cr.k01");
    trend_test_hook = [](int step) {
        if (step == 9) {
            *data_at_9 = read_file(data_name);
            *keys_at_9 = read_file(keys_name);
        }
    };
    ASSERT_EQ(begin("big"), 0);
    for (int i = 1; i <= 120; i += 3) ASSERT_EQ(db.set_balance(i, -i), 0);
    for (int i = 121; i <= 400; ++i) ASSERT_EQ(db.insert({i, i, "m" + std::to_string(i)}), 0);
    ASSERT_EQ(commit(), 0);
    trend_test_hook = nullptr;

    // Pages in use when the transaction began: from page zero's next slot
    // (data file) or node (key file).
    auto next_of = [](const std::vector<unsigned char>& f) {
        return stored::num_at(f.data() + stored::PZ_NEXT);
    };
    const std::int64_t spp = db_global.file_table[0].ft_slots;
    const std::int64_t data_pages = (next_of(data_before) - 2) / spp + 1;
    const std::int64_t key_pages = next_of(keys_before) - 1;
    // Every such page equals the page at the commit point, apart from the
    // page time stamp; 0 when all do, else the first page that differs.
    auto first_changed = [](const std::vector<unsigned char>& a,
                            const std::vector<unsigned char>& b, std::int64_t pages) {
        const std::size_t pg = 512;
        for (std::int64_t p = 1; p <= pages; ++p) {
            std::size_t off = static_cast<std::size_t>(p) * pg;
            if (b.size() < off + pg ||
                !std::equal(a.begin() + off + 4, a.begin() + off + pg, b.begin() + off + 4))
                return p;
        }
        return std::int64_t{0};
    };
    EXPECT_EQ(first_changed(data_before, d9, data_pages), 0)
        << "an old data page changed before the commit point";
    EXPECT_EQ(first_changed(keys_before, k9, key_pages), 0)
        << "an old key page changed before the commit point";
    EXPECT_EQ(next_of(d9), next_of(data_before)) << "page zero changes only at the copy back";
    EXPECT_GT(d9.size(), data_before.size()) << "new pages are written straight to the file";

    auto all = db.by_key();
    ASSERT_EQ(all.size(), 400u);
    EXPECT_EQ(all[0].balance, -1);
    EXPECT_EQ(all[1].balance, 20);
    EXPECT_EQ(db.by_set().size(), 400u);
}

// The overflow file after a commit: the header, the per-file entries, the
// bitmap and index pages, and page copies equal to the committed pages.
TEST_F(Tx, TheOverflowFileIndexesEveryChangedPage) {
    // An index page covers 128 data pages (256 with 32-bit addresses): the
    // page after them is the first of index page 1.
    const int per = stored::OVF_INDEX_ENTRIES, far = per + 1;
    const int records = stored::A == 4 ? 4000 : 1400;
    fill(1, records);  // more data pages of 512 bytes than index page 0 covers
    ASSERT_EQ(db.close(), 0);
    ASSERT_EQ(db.open("o"), 0);
    const int spp = db_global.file_table[0].ft_slots;
    ASSERT_GT(records / spp, far + 1) << "the data file must pass page " << far;
    // Change one record on page 1 twice and one on the far page.
    std::int32_t id_far = -1;
    for (int id = 1; id <= records && id_far < 0; ++id) {
        ASSERT_EQ(db.find(id), 0);
        DB_ADDR a = 0;
        dt_crget(&a, &db.task, 0);
        if ((dba_slot(a) - 1) / spp + 1 == far) id_far = id;
    }
    ASSERT_GT(id_far, 0);
    // P of each file from its page zero as the transaction finds it.
    const std::int64_t s_data = dio_pznext(0), s_keys = dio_pznext(1);
    ASSERT_EQ(begin("idx"), 0);
    ASSERT_EQ(db.set_balance(id_far, 4242), 0);
    ASSERT_EQ(db.set_balance(1, 5), 0);
    ASSERT_EQ(db.set_balance(1, 6), 0);
    // Changes the key file too, into leaves with room: a split would take a
    // node, and P with it, before the first change of a key page.
    ASSERT_EQ(db.insert({0, 1, "n0"}), 0);
    ASSERT_EQ(dio_pznext(1), s_keys) << "the insertion split a node";
    ASSERT_EQ(commit(), 0);

    auto o = read_file(db.overflow_path());
    int n = get_at<std::int16_t>(o, 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(get_at<std::int16_t>(o, OVF_HEAD), 512);
    EXPECT_STREQ(reinterpret_cast<const char*>(o.data() + OVF_HEAD + 2), "cr.d01");
    EXPECT_STREQ(reinterpret_cast<const char*>(o.data() + OVF_HEAD + OVF_DESC_SIZE + 2), "cr.k01");
    std::size_t ent = OVF_HEAD + 2 * OVF_DESC_SIZE;
    std::int64_t p = ovf_at(o, ent);
    std::int64_t area = ovf_at(o, ent + stored::OVF_E_AREA);
    EXPECT_EQ(area, static_cast<std::int64_t>(OVF_HEAD + 2 * (OVF_DESC_SIZE + stored::OVF_ENTRY)));
    EXPECT_GE(p, far);
    EXPECT_EQ(p, (s_data - 2) / spp + 1);
    // The key file: P = S - 1; its area follows the data file's (bitmap,
    // index pages, page-zero record).
    const std::int64_t h = (p + per - 1) / per, b = (h + 31) / 32 * 4;
    EXPECT_EQ(ovf_at(o, ent + stored::OVF_ENTRY), s_keys - 1);
    EXPECT_EQ(ovf_at(o, ent + stored::OVF_ENTRY + stored::OVF_E_AREA),
              area + b + 1024 * h + stored::OVF_PZ);
    std::uint32_t word0 = get_at<std::uint32_t>(o, static_cast<std::size_t>(area));
    EXPECT_TRUE(word0 & 0x80000000u) << "index page 0 (page 1)";
    EXPECT_TRUE(word0 & 0x40000000u) << "index page 1 (page " << far << ")";
    std::int64_t pos1 = ovf_at(o, static_cast<std::size_t>(area + b));
    std::int64_t pos_far = ovf_at(o, static_cast<std::size_t>(area + b + 1024));
    ASSERT_NE(pos1, 0);
    ASSERT_NE(pos_far, 0);
    EXPECT_EQ(ovf_at(o, static_cast<std::size_t>(area + b + stored::A)), 0) << "page 2 unchanged";
    auto d = read_file(db.file("cr.d01"));
    EXPECT_TRUE(std::equal(d.begin() + far * 512 + 4, d.begin() + (far + 1) * 512,
                           o.begin() + pos_far + 4));
    EXPECT_TRUE(std::equal(d.begin() + 512 + 4, d.begin() + 1024, o.begin() + pos1 + 4));
    // The last four bytes of each entry seal the file's record.
    EXPECT_EQ(get_at<std::uint32_t>(o, ent + stored::OVF_E_SEAL), overflow_seal(o, 0));
    EXPECT_EQ(get_at<std::uint32_t>(o, ent + stored::OVF_ENTRY + stored::OVF_E_SEAL),
              overflow_seal(o, 1));

    // A transaction that changes nothing still rewrites the per-file
    // entries (now empty, sealed as such) and the journal number.
    std::vector<unsigned char> junk(stored::OVF_ENTRY * 2, 0x5A);
    patch_file(db.overflow_path(), static_cast<long long>(ent), junk.data(), junk.size());
    ASSERT_EQ(begin("none"), 0);
    ASSERT_EQ(commit(), 0);
    o = read_file(db.overflow_path());
    for (int f = 0; f < 2; ++f) {
        const std::size_t e = ent + stored::OVF_ENTRY * std::size_t(f);
        for (int i = 0; i < stored::OVF_E_SEAL; ++i) ASSERT_EQ(o[e + i], 0) << f << " " << i;
        EXPECT_EQ(get_at<std::uint32_t>(o, e + stored::OVF_E_SEAL), overflow_seal(o, f)) << f;
        EXPECT_NE(get_at<std::uint32_t>(o, e + stored::OVF_E_SEAL), 0x5A5A5A5Au) << f;
    }
}

// In a long transaction pages go to the overflow file early and index
// pages leave their small cache: the completion's one write fills only the
// gaps that hold nothing (index pages of clear bits, an unsaved page-zero
// slot) and leaves those earlier writes as they are.  Every changed page is
// indexed with its committed copy, and each file's seal holds over the file
// as it is on disk.
TEST_F(Tx, TheCompletionKeepsWhatReachedTheOverflowFileBefore) {
    const int per = stored::OVF_INDEX_ENTRIES;
    const int records = stored::A == 4 ? 5300 : 2000;
    fill(1, records);
    ASSERT_EQ(db.close(), 0);
    d_setpages(8, 2);
    ASSERT_EQ(db.open("o"), 0);
    const int spp = db_global.file_table[0].ft_slots;
    ASSERT_GT(records / spp, 2 * per + 1) << "the data file must reach index page 2";
    // Records on every other index page's first pages, then back on the
    // first ones: the early index pages are evicted and fetched again.
    std::vector<int> ids;
    for (int round = 0; round < 2; ++round)
        for (int k = 0; k <= 2; k += round == 0 ? 2 : 1) ids.push_back(k * per * spp + 1 + round);
    ASSERT_EQ(begin("long"), 0);
    for (int id : ids) ASSERT_EQ(db.set_balance(id, -id), 0);
    ASSERT_EQ(commit(), 0);

    auto o = read_file(db.overflow_path());
    const std::size_t ent = OVF_HEAD + 2 * OVF_DESC_SIZE;
    for (int f = 0; f < 2; ++f)
        EXPECT_EQ(get_at<std::uint32_t>(o, ent + stored::OVF_ENTRY * f + stored::OVF_E_SEAL),
                  overflow_seal(o, f))
            << f;
    const std::int64_t p = ovf_at(o, ent), area = ovf_at(o, ent + stored::OVF_E_AREA);
    const std::int64_t b = ((p + per - 1) / per + 31) / 32 * 4;
    auto d = read_file(db.file("cr.d01"));
    for (int id : ids) {
        ASSERT_EQ(db.find(id), 0);
        DB_ADDR a = 0;
        dt_crget(&a, &db.task, 0);
        const std::int64_t page = (dba_slot(a) - 1) / spp + 1, k = (page - 1) / per;
        const std::uint32_t word = get_at<std::uint32_t>(o, area + 4 * (k / 32));
        EXPECT_TRUE(word & (0x80000000u >> (k % 32))) << "index page " << k;
        const std::int64_t pos = ovf_at(o, area + b + 1024 * k + stored::A * ((page - 1) % per));
        ASSERT_GT(pos, 0) << "page " << page;
        EXPECT_TRUE(std::equal(d.begin() + page * 512 + 4, d.begin() + (page + 1) * 512,
                               o.begin() + pos + 4))
            << "page " << page;
    }
}

TEST_F(Tx, AFailureBeforeTheCommitPointLeavesTheTransactionActive) {
    fill(1, 3);
    trend_test_hook = [](int step) {
        if (step == 6)
            db_global.dboptions |= DBO_READONLY;  // the overflow file cannot be completed
    };
    ASSERT_EQ(begin("fails"), 0);
    ASSERT_EQ(db.set_balance(2, 999), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(commit(), -939);
    std::string err = testing::internal::GetCapturedStderr();
    trend_test_hook = nullptr;
    db_global.dboptions &= ~DBO_READONLY;
    EXPECT_NE(err.find("Trend, o_flush failed fails"), std::string::npos) << err;
    EXPECT_TRUE(db_in_trans());
    EXPECT_EQ(dt_trabort(&db.task), 0);
    ASSERT_EQ(db.find(2), 0);
    account a;
    ASSERT_EQ(db.read_current(a), 0);
    EXPECT_EQ(a.balance, 20);
}

// A failure after the commit point ends the process; the next open
// finishes the commit from the overflow file named in the activity file.
TEST(TxCommitPoint, AFailureAfterItEndsTheProcessAndTheNextOpenFinishesTheCommit) {
    tx_db db;
    ASSERT_EQ(db.open("o", 0), 0);  // no journal: the activity file alone tells the commit
    ASSERT_EQ(dt_trbegin("fill", &db.task), 0);
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(db.insert({i, i * 10, "n"}), 0);
    ASSERT_EQ(dt_trend(&db.task), 0);
    ASSERT_EQ(db.close(), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        db.open("o", 0);
        trend_test_hook = [](int step) {
            if (step == 13) db_global.dboptions |= DBO_READONLY;  // the copy back fails
        };
        dt_trbegin("late", &db.task);
        db.set_balance(3, 3333);
        db.insert({4, 44, "four"});
        dt_trend(&db.task);
        ::_exit(0);  // not reached
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    testing::internal::CaptureStderr();
    ASSERT_EQ(db.open("o", 0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Auto-recovery of " + db.overflow_path()), std::string::npos) << err;
    auto all = db.by_key();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].balance, 3333);
    EXPECT_EQ(all[3].name, "four");
    EXPECT_EQ(db.by_set().size(), 4u);
}

TEST_F(Tx, WithoutTheFullCommitNothingGoesToTheActivityFileOrTheJournal) {
    fill(1, 2);
    auto taf_before = read_file(db.file("tarvo.taf"));
    tjf_header h0{};
    auto j0 = read_file(db.file("tarvo.tjf"));
    std::memcpy(&h0, j0.data(), sizeof h0);
    ASSERT_EQ(dt_off_opt(DBO_RECOVER, &db.task), 0);
    static int steps_seen;
    steps_seen = 0;
    trend_test_hook = [](int step) {
        if (step >= 4 && step <= 14) ++steps_seen;
    };
    ASSERT_EQ(begin("plain"), 0);
    ASSERT_EQ(db.set_balance(1, 7), 0);
    ASSERT_EQ(commit(), 0);
    trend_test_hook = nullptr;
    EXPECT_EQ(steps_seen, 0);
    EXPECT_EQ(read_file(db.file("tarvo.taf")), taf_before);
    auto j1 = read_file(db.file("tarvo.tjf"));
    tjf_header h1{};
    std::memcpy(&h1, j1.data(), sizeof h1);
    EXPECT_EQ(h1.commit_tid, h0.commit_tid);
    ASSERT_EQ(dt_on_opt(DBO_RECOVER, &db.task), 0);
    ASSERT_EQ(db.close(), 0);
    ASSERT_EQ(db.open("o"), 0);
    ASSERT_EQ(db.find(1), 0);
    account a;
    ASSERT_EQ(db.read_current(a), 0);
    EXPECT_EQ(a.balance, 7);
}

// A shared transaction's journal starts at its first change, not at its
// first granted lock: transactions that only take locks, or only read,
// leave the journal as it was; one that changes something puts its START,
// with the next transaction number, ahead of its CHANGE entries.
TEST(TxJournalStart, OnlyAChangingTransactionWritesToTheJournal) {
    tx_db db;
    ASSERT_EQ(db.open("s"), 0);
    LOCK_REQUEST write[] = {{db.s.rec(db.s.acct), 'w'}, {db.s.set(db.s.accts), 'w'}};
    LOCK_REQUEST read[] = {{db.s.rec(db.s.acct), 'r'}, {db.s.set(db.s.accts), 'r'}};
    ASSERT_EQ(dt_trbegin("fill", &db.task), 0);
    ASSERT_EQ(dt_lock(2, write, &db.task, 0), 0);
    ASSERT_EQ(db.insert({1, 10, "one"}), 0);
    ASSERT_EQ(dt_trend(&db.task), 0);
    auto header_of = [&](std::vector<unsigned char>* all) {
        *all = read_file(db.file("tarvo.tjf"));
        tjf_header h{};
        std::memcpy(&h, all->data(), sizeof h);
        return h;
    };
    std::vector<unsigned char> j0, j1;
    const tjf_header h0 = header_of(&j0);
    for (LOCK_REQUEST* req : {read, write}) {
        ASSERT_EQ(dt_trbegin("look", &db.task), 0);
        ASSERT_EQ(dt_lock(2, req, &db.task, 0), 0);
        ASSERT_EQ(db.find(1), 0);
        ASSERT_EQ(dt_trend(&db.task), 0);
    }
    ASSERT_EQ(dt_trbegin("look", &db.task), 0);
    ASSERT_EQ(dt_lock(2, write, &db.task, 0), 0);
    ASSERT_EQ(dt_trabort(&db.task), 0);
    const tjf_header h1 = header_of(&j1);
    EXPECT_EQ(h1.end, h0.end) << "no entry of a transaction that changed nothing";
    EXPECT_EQ(h1.last_tid, h0.last_tid) << "no transaction number taken";
    EXPECT_EQ(j1, j0);

    ASSERT_EQ(dt_trbegin("change", &db.task), 0);
    ASSERT_EQ(dt_lock(2, write, &db.task, 0), 0);
    ASSERT_EQ(db.set_balance(1, 11), 0);
    ASSERT_EQ(dt_trend(&db.task), 0);
    std::vector<unsigned char> j2;
    const tjf_header h2 = header_of(&j2);
    EXPECT_EQ(h2.last_tid, h0.last_tid + 1);
    EXPECT_EQ(h2.commit_tid, h2.last_tid);
    std::vector<std::uint16_t> types;
    for (std::size_t pos = h0.end; pos < h2.end;) {
        EXPECT_EQ(get_at<std::uint32_t>(j2, pos), h2.last_tid) << pos;
        const std::uint16_t len = get_at<std::uint16_t>(j2, pos + 4);
        types.push_back(get_at<std::uint16_t>(j2, pos + 6));
        ASSERT_GT(len, 0);
        pos += len + (len & 1u);
    }
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), TJF_START);
    EXPECT_EQ(types[1], TJF_CHANGE);
    EXPECT_EQ(types.back(), TJF_COMMIT);
}

// Every option that changes the commit: the transactions commit whole, an
// abort leaves nothing, and the database stays sound, in both open modes.
// Without the full commit (0x2 off) a shared commit still releases its locks.
TEST(TxOptions, EveryCommitVariantCommitsWholeAndAbortsClean) {
    struct variant {
        const char* name;
        int journal_sync;  // the options tx_db::open sets
        int on, off;       // further options
    } variants[] = {
        {"journal+sync", DBO_JOURNAL | DBO_SYNC, 0, 0},
        {"sync only", DBO_SYNC, 0, 0},
        {"journal only", DBO_JOURNAL, 0, 0},
        {"neither", 0, 0, 0},
        {"close after each write", DBO_JOURNAL | DBO_SYNC, DBO_CLOSE, 0},
        {"tracing", DBO_JOURNAL, DBO_TRACE, 0},
        {"without the full commit", DBO_JOURNAL | DBO_SYNC, 0, DBO_RECOVER},
    };
    for (const char* mode : {"o", "s"}) {
        for (auto& v : variants) {
            SCOPED_TRACE(std::string(v.name) + " mode " + mode);
            tx_db db;
            ASSERT_EQ(db.open(mode, v.journal_sync), 0);
            ASSERT_EQ(dt_on_opt(v.on, &db.task), 0);
            ASSERT_EQ(dt_off_opt(v.off, &db.task), 0);
            const bool shared = mode[0] == 's';
            LOCK_REQUEST req[] = {{db.s.rec(db.s.acct), 'w'}, {db.s.set(db.s.accts), 'w'}};
            auto tx = [&](const char* id, auto&& body, bool commit) {
                ASSERT_EQ(dt_trbegin(id, &db.task), 0);
                if (shared) {
                    ASSERT_EQ(dt_lock(2, req, &db.task, 0), 0);
                }
                body();
                ASSERT_EQ(commit ? dt_trend(&db.task) : dt_trabort(&db.task), 0);
                for (int f = 0; shared && f < db_global.size_ft; ++f)
                    EXPECT_EQ(db_global.lk.read_count[f], 0) << f;
            };
            tx(
                "fill",
                [&] {
                    for (int i = 1; i <= 300; ++i)
                        ASSERT_EQ(
                            db.insert({i, i, std::string("n").append(std::to_string(i % 13))}), 0);
                },
                true);
            tx(
                "dropped",
                [&] {
                    for (int i = 1; i <= 300; i += 7) ASSERT_EQ(db.set_balance(i, -1), 0);
                    for (int i = 301; i <= 340; ++i) ASSERT_EQ(db.insert({i, i, "late"}), 0);
                    ASSERT_EQ(db.remove(5), 0);
                },
                false);
            tx(
                "kept",
                [&] {
                    for (int i = 2; i <= 300; i += 3) ASSERT_EQ(db.set_balance(i, i * 2), 0);
                    ASSERT_EQ(db.remove(10), 0);
                },
                true);
            ASSERT_EQ(db.close(), 0);
            ASSERT_EQ(db.open("o"), 0);
            auto all = db.by_key();
            ASSERT_EQ(all.size(), 299u);
            for (auto& a : all) {
                ASSERT_NE(a.id, 10);
                EXPECT_EQ(a.balance, a.id % 3 == 2 ? a.id * 2 : a.id) << a.id;
            }
            EXPECT_EQ(db.by_set().size(), 299u);
            std::string why;
            EXPECT_EQ(dt_checkdb(&db.task, 0, &why), 0) << why;
            ASSERT_EQ(db.close(), 0);
        }
    }
}

// The release at the end of a commit: files under a keep lock stay
// read-locked, write-locked files without one are freed, and the lock
// descriptors follow.
TEST(TxLocks, ACommitKeepsTheKeptFilesReadLockedAndFreesTheRest) {
    scratch_dir dir;
    dbd::builder b(512);
    int fa = b.file("ka.d01", 'd');
    int fb = b.file("kb.d01", 'd');
    b.system_record(fa);
    int ra = b.record("a", fa);
    b.field(ra, "x", 'i');
    int rb = b.record("b", fb);
    b.field(rb, "y", 'i');
    ASSERT_EQ(b.write(dir.file("kp.dbd")), 0);
    ::mkdir(dir.file("logs").c_str(), 0777);
    TASK task{};
    ASSERT_EQ(dt_opentask(&task), 0);
    dt_dbwdir(dir.path.string().c_str(), &task);
    dt_dblog("logs/", &task);
    dt_dbuserid("keeper", &task);
    dt_lockmgr(dir.file("quorl").c_str(), 0, 0, &task);
    ASSERT_EQ(dt_open("kp", "c", &task), 0);
    ASSERT_EQ(dt_initialize(&task, 0), 0);
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(dt_open("kp", "s", &task), 0);

    const int A = b.record_number(ra), B = b.record_number(rb);
    ASSERT_EQ(dt_trbegin("keep", &task), 0);
    LOCK_REQUEST req[] = {{A, 'w'}, {B, 'w'}};
    ASSERT_EQ(dt_lock(2, req, &task, 0), 0);
    ASSERT_EQ(dt_reclock(A, 'k', &task, 0), 0);
    std::int32_t v = 7;
    ASSERT_EQ(dt_fillnew(A, &v, &task, 0), 0);
    ASSERT_EQ(dt_fillnew(B, &v, &task, 0), 0);
    ASSERT_EQ(dt_trend(&task), 0);

    auto lm_state = [&](int file) {
        lm_file_view view{};
        EXPECT_TRUE(lm_view_file(db_global.lk.lm_handle, db_global.lk.lm_file[file], view));
        return static_cast<char>(view.state);
    };
    EXPECT_EQ(lm_state(fa), 'r');
    EXPECT_EQ(lm_state(fb), 'f');
    EXPECT_EQ(db_global.lk.read_count[fa], 1);
    EXPECT_EQ(db_global.lk.read_count[fb], 0);
    EXPECT_EQ(db_global.lk.keep_count[fa], 0);
    char k = 0;
    ASSERT_EQ(dt_reclstat(A, &k, &task, 0), 0);
    EXPECT_EQ(k, 'r');
    ASSERT_EQ(dt_reclstat(B, &k, &task, 0), 0);
    EXPECT_EQ(k, 'f');
    ASSERT_EQ(dt_freeall(&task), 0);
    EXPECT_EQ(lm_state(fa), 'f');
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(dt_closetask(&task), 0);
}

TEST(TxTasks, ClosingTheCurrentTaskLeavesTheBuiltInTaskWithAFreshState) {
    TASK a{}, b{};
    ASSERT_EQ(dt_opentask(&a), 0);
    ASSERT_EQ(dt_opentask(&b), 0);
    int before = task_count;
    ASSERT_EQ(dt_dbuserid("alpha", &a), 0);
    ASSERT_EQ(dt_dbuserid("beta", &b), 0);  // b current now
    EXPECT_STREQ(task_block(&a)->dbuserid, "alpha");
    EXPECT_EQ(dt_closetask(&b), 0);
    EXPECT_EQ(Tarvotask.v, Orgtask.v);
    EXPECT_STREQ(db_global.dbuserid, "");
    EXPECT_EQ(db_global.dboptions, DBO_DEFAULT);
    EXPECT_EQ(task_count, before - 1);
    EXPECT_EQ(b.v, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_closetask(&b), -49);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(task_block(&a)->dbuserid, "alpha");
    EXPECT_EQ(dt_closetask(&a), 0);
}

TEST_F(Tx, SettingsCallsOfTheLockManagerClient) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_lockmgr("other", 0, 0, &db.task), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(db_global.lockmgrn), db.file("quorl"));
    ASSERT_EQ(db.close(), 0);
    EXPECT_EQ(dt_lockmgr("q2", 0, 0, &db.task), 0);
    EXPECT_EQ(db_global.tx.lm_maxusers, 128);
    EXPECT_EQ(db_global.tx.lm_maxqueue, 128);
    EXPECT_EQ(dt_lockmgr("q3", 7, 9, &db.task), 0);
    EXPECT_EQ(db_global.tx.lm_maxusers, 7);
    EXPECT_EQ(db_global.tx.lm_maxqueue, 9);
    // The file-table size is taken and ignored: that table has 128 slots.
    EXPECT_EQ(dt_lockmgr("q4", 0, 5, 0, &db.task), 0);
    EXPECT_STREQ(db_global.lockmgrn, "q4");
    EXPECT_EQ(db_global.tx.lm_maxusers, 128);
    EXPECT_EQ(db_global.tx.lm_maxqueue, 128);
    EXPECT_EQ(dt_lockmgr("q3", 7, 64, 9, &db.task), 0);
    std::string longname(1100, 'q');
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_lockmgr(longname.c_str(), 0, 0, &db.task), -35);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(db_global.lockmgrn, "q3");

    ASSERT_EQ(db.open("o"), 0);
    std::int32_t v1 = 5, v2 = 9;
    ASSERT_EQ(dt_setkey(db.s.fld(db.s.id), &v1, &db.task, 0), 0);
    ASSERT_EQ(dt_setkey(db.s.fld(db.s.id), &v2, &db.task, 0), 0);
    int entries = 0;
    std::int32_t kept = 0;
    ll_access(&db_global.sk_list);
    for (void** c = ll_next(&db_global.sk_list); c; c = ll_next(&db_global.sk_list)) {
        ++entries;
        std::memcpy(&kept, static_cast<SK_ENTRY*>(*c)->sk_val, 4);
    }
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(kept, 9);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_setkey(db.s.fld(db.s.balance), &v1, &db.task, 0), -17);
    testing::internal::GetCapturedStderr();
}

}  // namespace

namespace {

using namespace txtest;

// A pending checkpoint request goes to the lock manager even from an abort
// that finds no transaction.
// The task's journal limit goes through the clamps; both checkpoint calls
// need an open database.
TEST(TxCheckpoint, LimitAndRequestCallsNeedAnOpenDatabase) {
    tx_db db;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_settjfsize(0x200000, &db.task), -1);
    EXPECT_EQ(dt_checkpoint(&db.task), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("QXRDM0158E"), std::string::npos) << err;
    EXPECT_NE(err.find("QXRDM0152E"), std::string::npos) << err;
    ASSERT_EQ(db.open("s"), 0);
    EXPECT_EQ(db_global.tx.tjf_limit, 0x10000000u) << "the default of an open";
    EXPECT_EQ(dt_settjfsize(500, &db.task), 0);
    EXPECT_EQ(db_global.tx.tjf_limit, 0x100000u);
    EXPECT_EQ(dt_settjfsize(3LL << 29, &db.task), 0);  // 1.5 GiB
    EXPECT_EQ(db_global.tx.tjf_limit, 0x40000000u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_settjfsize(-1, &db.task), -925);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(db_global.tx.tjf_limit, 0x40000000u) << "a refused limit changes nothing";
    EXPECT_EQ(dt_checkpoint(&db.task), 0);
}

TEST(TxCheckpoint, AnAbortWithoutATransactionStillPassesThePendingRequestOn) {
    tx_db db;
    ASSERT_EQ(db.open("s"), 0);
    lm_segment_view before{};
    ASSERT_TRUE(lm_view_segment(db_global.lk.lm_handle, before));
    db_need_checkpoint();
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_trabort(&db.task), -27);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(db_global.tx.chkpt_needed, 0);
    lm_segment_view after{};
    ASSERT_TRUE(lm_view_segment(db_global.lk.lm_handle, after));
    EXPECT_NE(after.checkpoint_state, before.checkpoint_state)
        << "the lock manager was asked for a checkpoint";
}

// A journal whose length is not a whole number of blocks (cut short, or
// grown by hand) is repaired when the next transaction begins, before
// anything is appended: the commit's append, past its commit point, must
// not meet it.  A cut that took entries asks for a checkpoint, which
// empties the journal.
TEST(TxJournal, ALengthOfNoWholeBlocksIsRepairedBeforeTheCommitPoint) {
    struct row {
        const char* what;
        long long delta;  // the new length: the header's end plus delta
        bool shared;
        bool entries_lost;
    } rows[] = {
        {"grown past its entries", 5, true, false},
        {"cut into its entries", -7, true, true},
        {"cut into its entries, one user", -7, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tx_db db;
        ASSERT_EQ(db.open(r.shared ? "s" : "o", DBO_JOURNAL), 0);
        LOCK_REQUEST w[] = {{db.s.rec(db.s.acct), 'w'}, {db.s.set(db.s.accts), 'w'}};
        auto tx = [&](int id) {
            int st = dt_trbegin("t", &db.task);
            if (st == 0 && r.shared) st = dt_lock(2, w, &db.task, 0);
            if (st == 0) st = db.insert({id, id, "x"});
            return st != 0 ? st : dt_trend(&db.task);
        };
        ASSERT_EQ(tx(1), 0);
        ASSERT_EQ(tx(2), 0);
        const std::string j = db.file("tarvo.tjf");
        auto bytes = read_file(j);
        const auto end = static_cast<long long>(get_at<std::uint32_t>(bytes, 8));
        ASSERT_GT(end, 28);
        ASSERT_EQ(::truncate(j.c_str(), end + r.delta), 0);
        lm_segment_view before{};
        if (r.shared) {
            ASSERT_TRUE(lm_view_segment(db_global.lk.lm_handle, before));
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(tx(3), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("QXRDM0210E"), std::string::npos) << err;
        EXPECT_NE(err.find("suspicious length (" + std::to_string(end + r.delta) + ")"),
                  std::string::npos)
            << err;
        struct stat st {};
        ASSERT_EQ(::stat(j.c_str(), &st), 0);
        EXPECT_EQ(st.st_size % db_global.tx.fs_blksize, 0) << st.st_size;
        if (r.shared) {
            lm_segment_view after{};
            ASSERT_TRUE(lm_view_segment(db_global.lk.lm_handle, after));
            EXPECT_EQ(after.checkpoint_state == 2, r.entries_lost)
                << before.checkpoint_state << " " << after.checkpoint_state;
        } else {
            // Without a lock manager the task ran the checkpoint itself.
            EXPECT_EQ(get_at<std::uint32_t>(read_file(j), 8), 28u);
        }
        EXPECT_EQ(tx(4), 0);
        ASSERT_EQ(db.close(), 0);
        ASSERT_EQ(db.open("o"), 0);
        EXPECT_EQ(db.by_key().size(), 4u);
        std::string why;
        EXPECT_EQ(dt_checkdb(&db.task, 0, &why), 0) << why;
    }
}

// A transaction that is aborted before its journal entries were ever
// written finds the journal cut short only at the abort, when its START is
// written with the ABORT: the checkpoint that cut asks for reaches the lock
// manager then, not with some later transaction of the task.
TEST(TxJournal, ACutFoundByAnAbortAsksForTheCheckpointAtOnce) {
    tx_db db;
    ASSERT_EQ(db.open("s", DBO_JOURNAL), 0);
    LOCK_REQUEST w[] = {{db.s.rec(db.s.acct), 'w'}, {db.s.set(db.s.accts), 'w'}};
    auto changes = [&](int id) {
        int st = dt_trbegin("t", &db.task);
        if (st == 0) st = dt_lock(2, w, &db.task, 0);
        return st != 0 ? st : db.insert({id, id, "x"});
    };
    ASSERT_EQ(changes(1), 0);
    ASSERT_EQ(dt_trend(&db.task), 0);
    const std::string j = db.file("tarvo.tjf");
    const auto end = static_cast<long long>(get_at<std::uint32_t>(read_file(j), 8));
    ASSERT_EQ(::truncate(j.c_str(), end - 7), 0);
    lm_segment_view before{};
    ASSERT_TRUE(lm_view_segment(db_global.lk.lm_handle, before));
    ASSERT_NE(before.checkpoint_state, 2);
    ASSERT_EQ(changes(2), 0);
    ASSERT_NE(db_global.tx.tjf_tid, 0u) << "the insert journalled nothing";
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_trabort(&db.task), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("suspicious length"), std::string::npos) << err;
    EXPECT_EQ(db_global.tx.chkpt_needed, 0);
    lm_segment_view after{};
    ASSERT_TRUE(lm_view_segment(db_global.lk.lm_handle, after));
    EXPECT_EQ(after.checkpoint_state, 2) << before.checkpoint_state;
}

// Without a lock manager nobody else can run the checkpoint: the journal is
// emptied by the task itself once it passes its limit.
TEST(TxCheckpoint, OneUserJournalIsCheckpointedAtItsLimit) {
    tx_db db;
    ASSERT_EQ(db.open("o", DBO_JOURNAL), 0);
    ASSERT_EQ(dt_settjfsize(500, &db.task), 0);  // clamped to 1 MiB
    EXPECT_EQ(db_global.tx.tjf_limit, 0x100000u);
    struct stat st {};
    long long largest = 0;
    bool emptied = false;
    std::string name(23, 'x');
    for (int i = 0; i < 400 && !emptied; ++i) {
        ASSERT_EQ(dt_trbegin("grow", &db.task), 0);
        for (int k = 1; k <= 40; ++k) ASSERT_EQ(db.insert({i * 40 + k, k, name}), 0);
        ASSERT_EQ(dt_trend(&db.task), 0);
        ASSERT_EQ(::stat(db.file("tarvo.tjf").c_str(), &st), 0);
        if (st.st_size < largest) emptied = true;
        largest = std::max<long long>(largest, st.st_size);
    }
    EXPECT_TRUE(emptied) << "the journal grew to " << largest << " bytes without a checkpoint";
    EXPECT_LE(largest, 0x100000 + 0x10000);
    EXPECT_EQ(db.close(), 0);
    ASSERT_EQ(db.open("o", DBO_JOURNAL), 0);
    EXPECT_GT(db.by_key().size(), 400u);
}

// A commit that appends to the overflow file, the journal and the activity
// file finds them long enough already: their lengths change only in large
// steps (so that forcing them writes no size change), always in whole
// blocks, while what they hold keeps moving on.
TEST(TxJournal, CommitsOfOneSizeLeaveTheFileLengthsAlone) {
    tx_db db;
    ASSERT_EQ(db.open("s"), 0);
    LOCK_REQUEST w[] = {{db.s.rec(db.s.acct), 'w'}, {db.s.set(db.s.accts), 'w'}};
    auto tx = [&](int id) {
        int st = dt_trbegin("t", &db.task);
        if (st == 0) st = dt_lock(2, w, &db.task, 0);
        if (st == 0) st = db.insert({id, id, "x"});
        return st != 0 ? st : dt_trend(&db.task);
    };
    auto length = [&](const std::string& f) {
        struct stat st {};
        return ::stat(db.file(f).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    };
    const std::string ovf = "logs/" + db.user + ".log";
    ASSERT_EQ(tx(1), 0);
    const long long ovf_len = length(ovf), taf_len = length("tarvo.taf");
    long long tjf_len = length("tarvo.tjf");
    const auto end1 = get_at<std::uint32_t>(read_file(db.file("tarvo.tjf")), 8);
    ASSERT_GT(ovf_len, 0);
    int tjf_changes = 0;
    for (int id = 2; id <= 60; ++id) {
        ASSERT_EQ(tx(id), 0);
        EXPECT_EQ(length(ovf), ovf_len) << id;
        EXPECT_EQ(length("tarvo.taf"), taf_len) << id;
        const long long now = length("tarvo.tjf");
        EXPECT_EQ(now % db_global.tx.fs_blksize, 0) << now;
        if (now != tjf_len) ++tjf_changes;
        tjf_len = now;
    }
    // 59 commits of about 250 bytes each pass several blocks; one step takes
    // them.
    EXPECT_LE(tjf_changes, 1);
    const auto end60 = get_at<std::uint32_t>(read_file(db.file("tarvo.tjf")), 8);
    EXPECT_GT(end60, end1 + 59 * 200);
    EXPECT_LT(static_cast<long long>(end60), tjf_len);
    ASSERT_EQ(db.close(), 0);
    ASSERT_EQ(db.open("o"), 0);
    EXPECT_EQ(db.by_key().size(), 60u);
}

}  // namespace

// The groups of files a commit forces, in order, named: "ovf" the overflow
// file, "taf" the activity file, "tjf" the journal, "db" a database file.
// Crash safety rests on this order: without the journal the overflow file
// before the commit point (with it, only a live host reads that file: after
// a host crash the journal is rolled forward); one user: the activity entry
// before the COMMIT (the next open knows of the recovery from the entry
// alone), shared: both together (a host crash is repaired by roll-forward);
// the database files after the COMMIT; the entry's removal after them,
// forced unless the first open after a host crash rolls the journal forward
// and empties the activity file anyway (lock manager and journal).
namespace sync_order {
std::vector<std::string>* groups = nullptr;
std::string current;
std::string (*name_of)(int fd) = nullptr;
void note(int fd) {
    if (fd >= 0) {
        current += (current.empty() ? "" : "+") + name_of(fd);
        return;
    }
    groups->push_back(current);
    current.clear();
}
}  // namespace sync_order

TEST(TxSyncs, TheCommitForcesItsFilesInTheOrderCrashSafetyRestsOn) {
    struct row {
        const char* mode;
        int options;
        const char* expected;
        int records = 1;  // enough of them take new pages, forced before the commit point
    } rows[] = {
        {"o", DBO_JOURNAL | DBO_SYNC, "taf | tjf | db+db | taf"},
        {"s", DBO_JOURNAL | DBO_SYNC, "taf+tjf | db+db"},
        {"o", DBO_SYNC, "ovf | taf | db+db | taf"},
        {"s", DBO_SYNC, "ovf | taf | db+db | taf"},
        {"o", DBO_JOURNAL | DBO_SYNC, "db+db | taf | tjf | db+db | taf", 40},
        {"s", DBO_JOURNAL | DBO_SYNC, "db+db | taf+tjf | db+db", 40},
        {"s", DBO_SYNC, "db+db+ovf | taf | db+db | taf", 40},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.mode) + (r.options & DBO_JOURNAL ? " journal" : ""));
        tx_db db;
        ASSERT_EQ(db.open(r.mode, r.options), 0);
        const bool shared = r.mode[0] == 's';
        LOCK_REQUEST w[] = {{db.s.rec(db.s.acct), 'w'}, {db.s.set(db.s.accts), 'w'}};
        auto tx = [&](int id, int n) {
            int st = dt_trbegin("t", &db.task);
            if (st == 0 && shared) st = dt_lock(2, w, &db.task, 0);
            for (int i = 0; st == 0 && i < n; ++i) st = db.insert({id * 1000 + i, id, "x"});
            return st != 0 ? st : dt_trend(&db.task);
        };
        ASSERT_EQ(tx(1, 1), 0);  // files created and opened
        std::vector<std::string> groups;
        sync_order::groups = &groups;
        sync_order::current.clear();
        sync_order::name_of = [](int fd) -> std::string {
            const auto& t = db_global.tx;
            if (fd == t.taf_fd) return "taf";
            if (fd == t.tjf_fd) return "tjf";
            for (int f = 0; f <= db_global.size_ft; ++f)
                if (db_global.file_table[f].ft_desc == fd)
                    return db_global.file_table[f].ft_type == 'o' ? "ovf" : "db";
            return "?";
        };
        sync_test_hook = sync_order::note;
        const int st = tx(2, r.records);
        sync_test_hook = nullptr;
        ASSERT_EQ(st, 0);
        std::string seen;
        for (const auto& g : groups) seen += (seen.empty() ? "" : " | ") + g;
        EXPECT_EQ(seen, r.expected);
        ASSERT_EQ(db.close(), 0);
    }
}

// A checkpoint forces every file the checkpoint file lists, all together,
// before it cuts the journal and then the checkpoint file; it runs at once
// without the lock manager and at the next lock request with it.
TEST(TxSyncs, TheCheckpointForcesTheListedFilesBeforeItCutsTheJournal) {
    for (const char* mode : {"o", "s"}) {
        SCOPED_TRACE(mode);
        tx_db db;
        ASSERT_EQ(db.open(mode), 0);
        const bool shared = mode[0] == 's';
        LOCK_REQUEST w[] = {{db.s.rec(db.s.acct), 'w'}, {db.s.set(db.s.accts), 'w'}};
        ASSERT_EQ(dt_trbegin("t", &db.task), 0);
        if (shared) {
            ASSERT_EQ(dt_lock(2, w, &db.task, 0), 0);
        }
        ASSERT_EQ(db.insert({1, 1, "x"}), 0);
        ASSERT_EQ(dt_trend(&db.task), 0);
        std::vector<std::string> groups;
        sync_order::groups = &groups;
        sync_order::current.clear();
        sync_order::name_of = [](int fd) -> std::string {
            if (fd == db_global.tx.tjf_fd) return "tjf";
            if (fd == db_global.tx.tcf_fd) return "tcf";
            char link[64], target[4096];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t n = ::readlink(link, target, sizeof target - 1);
            if (n <= 0) return "?";
            const std::string path(target, static_cast<std::size_t>(n));
            for (const char* end : {".d01", ".k01"})
                if (path.size() > 4 && path.compare(path.size() - 4, 4, end) == 0) return end + 1;
            return "?";
        };
        sync_test_hook = sync_order::note;
        int st = dt_checkpoint(&db.task);
        if (st == 0 && shared) {
            st = dt_reclock(db.s.rec(db.s.acct), 'r', &db.task, 0);
            if (st == 0) st = dt_recfree(db.s.rec(db.s.acct), &db.task, 0);
        }
        sync_test_hook = nullptr;
        ASSERT_EQ(st, 0);
        std::string seen;
        for (const auto& g : groups) seen += (seen.empty() ? "" : " | ") + g;
        EXPECT_EQ(seen, "d01+k01 | tjf | tcf");
        ASSERT_EQ(db.close(), 0);
    }
}

// The commit frees its activity entry without reading the file again.
// Other processes' entries written meanwhile must survive that, and where
// the lock tables were set up anew (the new first user emptied the file,
// and another commit may have taken the freed entry) the entry is looked
// for again rather than freed where it was.
namespace foreign_entry {
std::string taf, quorl, ours;
bool tables_anew = false;
const char* const PATH = "/elsewhere/logs/other.log";

std::vector<unsigned char> entry(const char* path) {
    std::vector<unsigned char> e(1028, 0);  // 16-bit sum, 1025-byte name, pad
    std::uint16_t sum = 0xBEEF;
    for (const char* p = path; *p; ++p) sum = static_cast<std::uint16_t>(sum + *p);
    std::memcpy(e.data(), &sum, 2);
    std::memcpy(e.data() + 2, path, std::strlen(path));
    return e;
}
int index_of(const std::vector<unsigned char>& f, const std::string& path) {
    for (int i = 0; i < 5; ++i)
        if (std::strncmp(reinterpret_cast<const char*>(f.data() + 6 + 1028 * i + 2), path.c_str(),
                         1025) == 0)
            return i;
    return -1;
}
std::vector<unsigned char> after;  // the file once the entry was freed
void around_removal(int step) {
    if (step == 16) {
        // The other commit ends too, so that a new login's open-time check
        // finds nothing to replay.
        after = read_file(taf);
        const int at = index_of(after, PATH);
        if (at >= 0) {
            auto e = entry("");
            patch_file(taf, 6 + 1028LL * at, e.data(), e.size());
        }
        return;
    }
    if (step != 14) return;
    int at = 3;  // a free entry
    if (tables_anew) {
        // Version stamp -1: tables abandoned, set up anew by the next login.
        const std::int32_t abandoned = -1;
        patch_file(quorl, 8, &abandoned, sizeof abandoned);
        at = index_of(read_file(taf), ours);  // emptied, then taken by another
    }
    if (at >= 0) {
        auto e = entry(PATH);
        patch_file(taf, 6 + 1028LL * at, e.data(), e.size());
    }
}
}  // namespace foreign_entry

TEST(TxActivity, FreeingTheEntryKeepsWhatOthersWroteMeanwhile) {
    for (bool anew : {false, true}) {
        SCOPED_TRACE(anew ? "lock tables set up anew" : "another commit meanwhile");
        tx_db db;
        ASSERT_EQ(db.open("s"), 0);
        LOCK_REQUEST w[] = {{db.s.rec(db.s.acct), 'w'}, {db.s.set(db.s.accts), 'w'}};
        ASSERT_EQ(dt_trbegin("t", &db.task), 0);
        ASSERT_EQ(dt_lock(2, w, &db.task, 0), 0);
        ASSERT_EQ(db.insert({1, 1, "x"}), 0);
        foreign_entry::taf = db.file("tarvo.taf");
        foreign_entry::quorl = db.file("quorl");
        foreign_entry::ours = db_global.file_table[db_global.size_ft].ft_name;
        foreign_entry::tables_anew = anew;
        foreign_entry::after.clear();
        trend_test_hook = foreign_entry::around_removal;
        testing::internal::CaptureStderr();
        EXPECT_EQ(dt_trend(&db.task), 0);
        testing::internal::GetCapturedStderr();
        trend_test_hook = nullptr;
        const auto& f = foreign_entry::after;
        ASSERT_GE(f.size(), 6u + 5 * 1028);
        EXPECT_EQ(foreign_entry::index_of(f, foreign_entry::ours), -1) << "own entry freed";
        const int at = foreign_entry::index_of(f, foreign_entry::PATH);
        ASSERT_GE(at, 0) << "the other entry is kept";
        auto e = foreign_entry::entry(foreign_entry::PATH);
        EXPECT_TRUE(std::equal(e.begin(), e.end(), f.begin() + 6 + 1028 * at));
        testing::internal::CaptureStderr();
        db.close();
        testing::internal::GetCapturedStderr();
    }
}

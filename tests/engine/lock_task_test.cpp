// A task's lock requests against the real lock manager, over a small
// database whose tables are set up by hand (no dictionary or records needed):
//   file 0 data of record A, file 1 key file of A.id, file 2 data of B,
//   file 3 a static data file of record C; set S owned by A with member B.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "dbcall.h"
#include "dbint.h"
#include "lm.h"
#include "lmc.h"
#include "engine/lock.h"
#include "lm_worker.h"

using namespace lmt;

namespace {

enum { REC_A = 10000, REC_B = 10001, REC_C = 10002, SET_S = 20000 };
constexpr int FLD_A_ID = 0;   // engine number of A.id (record 0, field 0)
constexpr int FLD_A_VAL = 1;  // not a key

// One task with the hand-made database open shared.
class HandTask {
public:
    explicit HandTask(const scratch& s, int maxqueue = 0) {
        db_enter(NO_DB, nullptr);
        taskinit(&db_global);
        ENGINE_STATE& g = db_global;
        g.size_ft = NFILES;
        g.file_table = static_cast<FILE_ENTRY*>(std::calloc(NFILES + 1, sizeof(FILE_ENTRY)));
        for (int i = 0; i < NFILES; ++i) {
            FILE_ENTRY& f = g.file_table[i];
            std::snprintf(f.ft_name, sizeof f.ft_name, "%s", s.files[i].c_str());
            f.ft_desc = -1;
            f.ft_status = 'c';
            f.ft_type = i == 1 ? KEY_FILE : DATA_FILE;
            f.ft_pgsize = 1024;
        }
        g.file_table[3].ft_flags = FT_STATIC;
        g.size_rt = 3;
        g.record_table = static_cast<RECORD_ENTRY*>(std::calloc(3, sizeof(RECORD_ENTRY)));
        g.record_table[0] = {0, 16, 0, 0, 2, 0};
        g.record_table[1] = {2, 16, 0, 2, 1, 0};
        g.record_table[2] = {3, 16, 0, 3, 1, 0};
        g.size_fd = 4;
        g.field_table = static_cast<FIELD_ENTRY*>(std::calloc(4, sizeof(FIELD_ENTRY)));
        g.field_table[0] = FIELD_ENTRY{UNIQUE, 'i', 4, {0, 0, 0}, 1, 0, 0, 0, 0};
        g.field_table[1] = FIELD_ENTRY{NOKEY, 'i', 4, {0, 0, 0}, -1, 0, 4, 0, 0};
        g.field_table[2] = FIELD_ENTRY{NOKEY, 'i', 4, {0, 0, 0}, -1, 0, 0, 1, 0};
        g.field_table[3] = FIELD_ENTRY{NOKEY, 'i', 4, {0, 0, 0}, -1, 0, 0, 2, 0};
        g.size_st = 1;
        g.set_table = static_cast<SET_ENTRY*>(std::calloc(1, sizeof(SET_ENTRY)));
        g.set_table[0] = {'l', 0, 0, 0, 1, 0};
        g.size_mt = 1;
        g.member_table = static_cast<MEMBER_ENTRY*>(std::calloc(1, sizeof(MEMBER_ENTRY)));
        g.member_table[0] = {1, 0, 0, 0};
        g.no_of_dbs = 1;
        g.db_table = static_cast<DB_ENTRY*>(std::calloc(1, sizeof(DB_ENTRY)));
        g.rn_table = static_cast<RN_ENTRY*>(std::calloc(1, sizeof(RN_ENTRY)));
        DB_ENTRY& d = g.db_table[0];
        d.Size_ft = NFILES;
        d.Size_rt = 3;
        d.Size_fd = 4;
        d.Size_st = 1;
        d.Size_mt = 1;
        g.curr_db = 0;
        g.dflt_db = 0;
        g.curr_db_table = &g.db_table[0];
        g.curr_rn_table = &g.rn_table[0];
        g.db_open = 1;
        g.tx.lm_maxqueue = maxqueue;
        g.tx.taf_fd = s.taf_fd;
        g.tx.taf_time = 1;
        ok_ = bld_lock_tables() == 0 && lmc_login(s.quorl.c_str(), "task", &g.lk.lm_user) == 0;
        if (!ok_) return;
        auto req = s.open_request();
        std::vector<unsigned char> reply(lm_open_reply_size(NFILES));
        ok_ = lmc_dbopen(g.lk.lm_user, req.data(), req.size(), reply.data(), reply.size()) == 0 &&
              lm_get16(reply.data(), 0) == 0;
        for (int i = 0; i < NFILES; ++i)
            g.lk.lm_file[i] = lm_get16(reply.data(), LM_OREPLY_SLOTS + 2 * i);
        if (lm_get16(reply.data(), LM_OREPLY_ACTION) != LM_ACTION_NONE) lmc_recovered(g.lk.lm_user);
    }
    ~HandTask() {
        ENGINE_STATE& g = db_global;
        if (g.lk.lm_handle) {
            l_closeuser(g.lk.lm_handle, g.lk.lm_user);
            shm_close_lockmgr(&g.lk.lm_handle);
        }
        lock_tables_free(-1);
        std::free(g.file_table);
        std::free(g.record_table);
        std::free(g.field_table);
        std::free(g.set_table);
        std::free(g.member_table);
        std::free(g.db_table);
        std::free(g.rn_table);
        taskinit(&db_global);
    }
    bool ok() const { return ok_; }
    void begin() { std::strcpy(db_global.db_trans_id, "t1"); }
    void end() { db_global.db_trans_id[0] = '\0'; }
    lm_handle* lm() const { return db_global.lk.lm_handle; }
    char lm_state(int file) const {
        lm_file_view v{};
        lm_view_file(lm(), db_global.lk.lm_file[file], v);
        return static_cast<char>(v.state);
    }
    char kind(int item) const {
        char k = '?';
        if (item >= SETMARK)
            dt_setlstat(item, &k, nullptr, CURR_DB);
        else
            dt_reclstat(item, &k, nullptr, CURR_DB);
        return k;
    }

private:
    bool ok_ = false;
};

class LockRequests : public ::testing::Test {
protected:
    scratch s;
};

}  // namespace

TEST_F(LockRequests, KindRulesPerDescriptor) {
    HandTask t(s);
    ASSERT_TRUE(t.ok());
    struct step {
        int item;
        char kind;
        bool in_trans;
        int status;
        char after;  // descriptor kind afterwards (for record or set items)
    };
    // Each row runs on a fresh set of locks (everything freed in between).
    const std::vector<std::vector<step>> cases = {
        {{REC_A, 'r', false, 0, 'r'}, {REC_A, 'r', false, DBE_NOTFREE, 'r'}},
        {{REC_A, 'r', false, 0, 'r'}, {REC_A, 'x', false, 0, 'x'}},
        {{REC_A, 'w', false, DBE_NOTRANS, 'f'}},
        {{REC_A, 'i', false, DBE_NOTRANS, 'f'}},
        {{REC_A, 'k', false, DBE_NOTRANS, 'f'}},
        {{REC_A, 'k', true, DBE_NOTLOCKED, 'f'}},
        {{REC_A, 'q', false, DBE_BADTYPE, 'f'}},
        {{REC_A, 'i', true, 0, 'i'},
         {REC_A, 'w', true, 0, 'w'},
         {REC_A, 'i', true, DBE_NOTFREE, 'w'}},
        {{REC_A, 'x', false, 0, 'x'}, {REC_A, 'r', false, DBE_NOTFREE, 'x'}},
        {{SET_S, 'r', false, 0, 'r'}, {SET_S, 'w', true, 0, 'w'}},
        // The first number past each kind (3 record types, 1 set, 4 fields),
        // and further out.
        {{9999, 'r', false, DBE_INVNUM, '-'}},
        {{10003, 'r', false, DBE_INVREC, '-'}},
        {{10007, 'r', false, DBE_INVREC, '-'}},
        {{20001, 'r', false, DBE_INVSET, '-'}},
        {{20005, 'r', false, DBE_INVSET, '-'}},
        {{30004, 'r', false, DBE_INVFLD, '-'}},
        {{30009, 'r', false, DBE_INVFLD, '-'}},
        {{REC_C, 'r', false, DBE_STATIC, '-'}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        for (const step& st : cases[c]) {
            if (st.in_trans)
                t.begin();
            else
                t.end();
            LOCK_REQUEST r{st.item, st.kind};
            testing::internal::CaptureStderr();
            int rc = dt_lock(1, &r, nullptr, CURR_DB);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(rc, st.status) << "case " << c << " item " << st.item << " kind " << st.kind;
            if (st.after != '-') {
                EXPECT_EQ(t.kind(st.item), st.after) << "case " << c;
            }
        }
        t.end();
        // Exclusive locks outlast a free-all; they are freed one by one.
        if (t.kind(REC_A) == 'x') {
            ASSERT_EQ(dt_recfree(REC_A, nullptr, CURR_DB), 0);
        }
        if (t.kind(SET_S) == 'x') {
            ASSERT_EQ(dt_setfree(SET_S, nullptr, CURR_DB), 0);
        }
        ASSERT_EQ(dt_freeall(nullptr), 0);
        for (int f = 0; f < NFILES; ++f)
            EXPECT_EQ(t.lm_state(f), 'f') << "case " << c << " file " << f;
    }
    char k = 0;
    EXPECT_EQ(dt_reclstat(REC_C, &k, nullptr, CURR_DB), 0);
    EXPECT_EQ(k, 's');
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_keylock(FLD_A_VAL, 'r', nullptr, CURR_DB), DBE_NOTKEY);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("QXRDM0107E"), std::string::npos);
}

TEST_F(LockRequests, RequestsOnOneFileMergeIntoTheStrongerKind) {
    HandTask t(s);
    ASSERT_TRUE(t.ok());
    t.begin();
    // A covers files 0 and 1; S covers files 0 and 2.
    LOCK_REQUEST r[] = {{REC_A, 'r'}, {SET_S, 'w'}};
    ASSERT_EQ(dt_lock(2, r, nullptr, CURR_DB), 0);
    const unsigned char* pkt = db_global.lk.req_pkt;
    ASSERT_EQ(lm_get16(pkt, LM_PKT_COUNT), 3);
    std::vector<std::pair<int, char>> entries;
    for (int i = 0; i < 3; ++i)
        entries.emplace_back(lm_get16(pkt, LM_PKT_ENTRIES + 4 * i),
                             static_cast<char>(lm_get16(pkt, LM_PKT_ENTRIES + 4 * i + 2)));
    const std::int16_t* slot = db_global.lk.lm_file;
    EXPECT_EQ(entries,
              (std::vector<std::pair<int, char>>{{slot[0], 'w'}, {slot[1], 'r'}, {slot[2], 'w'}}));
    EXPECT_EQ(t.lm_state(0), 'w');
    EXPECT_EQ(t.lm_state(1), 'r');
    EXPECT_EQ(t.lm_state(2), 'w');
    EXPECT_EQ(db_global.lk.read_count[0], -1);
    EXPECT_EQ(db_global.lk.read_count[1], 1);
    EXPECT_EQ(db_global.lk.read_count[2], -1);
    // Freeing inside a transaction is refused and frees nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_freeall(nullptr), DBE_TRFREE);
    EXPECT_EQ(dt_recfree(REC_A, nullptr, CURR_DB), DBE_TRFREE);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.lm_state(0), 'w');
    EXPECT_EQ(t.kind(REC_A), 'r');
    // Intent locks become write locks at commit.
    ASSERT_EQ(dt_keylock(FLD_A_ID, 'i', nullptr, CURR_DB), 0);
    EXPECT_EQ(t.lm_state(1), 'i');
    EXPECT_EQ(db_global.lk.read_count[1], -2);
    ASSERT_EQ(upgrade_i_locks(), 0);
    EXPECT_EQ(t.lm_state(1), 'w');
    EXPECT_EQ(db_global.lk.read_count[1], -1);
    char k = 0;
    dt_keylstat(FLD_A_ID, &k, nullptr, CURR_DB);
    EXPECT_EQ(k, 'w');
    // Kept descriptors stay read-locked after the transaction's release.
    ASSERT_EQ(dt_reclock(REC_A, 'k', nullptr, CURR_DB), 0);
    EXPECT_EQ(db_global.lk.keep_count[0], 1);
    EXPECT_EQ(db_global.lk.keep_count[1], 1);
    reset_locks();
    EXPECT_EQ(t.kind(REC_A), 'r');
    EXPECT_EQ(t.kind(SET_S), 'f');
    t.end();
}

TEST_F(LockRequests, FreeingOneDescriptorKeepsWhatOthersStillCover) {
    HandTask t(s);
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(dt_reclock(REC_A, 'r', nullptr, CURR_DB), 0);
    ASSERT_EQ(dt_keylock(FLD_A_ID, 'r', nullptr, CURR_DB), 0);
    EXPECT_EQ(db_global.lk.read_count[1], 2);
    ASSERT_EQ(dt_recfree(REC_A, nullptr, CURR_DB), 0);
    EXPECT_EQ(t.lm_state(0), 'f');
    EXPECT_EQ(t.lm_state(1), 'r');
    ASSERT_EQ(dt_keyfree(FLD_A_ID, nullptr, CURR_DB), 0);
    EXPECT_EQ(t.lm_state(1), 'f');
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_keyfree(FLD_A_ID, nullptr, CURR_DB), DBE_NOTLOCKED);
    testing::internal::GetCapturedStderr();

    // An exclusive lock over a file that is also read-locked falls back to
    // the read lock when freed.
    ASSERT_EQ(dt_reclock(REC_A, 'r', nullptr, CURR_DB), 0);
    ASSERT_EQ(dt_setlock(SET_S, 'x', nullptr, CURR_DB), 0);
    EXPECT_EQ(t.lm_state(0), 'x');
    EXPECT_EQ(t.lm_state(2), 'x');
    ASSERT_EQ(dt_setfree(SET_S, nullptr, CURR_DB), 0);
    EXPECT_EQ(t.lm_state(0), 'r');
    EXPECT_EQ(t.lm_state(2), 'f');
    EXPECT_EQ(t.kind(REC_A), 'r');
}

TEST_F(LockRequests, RefusedOrTimedOutRequestLeavesTheLocksAsBefore) {
    HandTask t(s);
    ASSERT_TRUE(t.ok());
    worker other(s, "other");
    ASSERT_EQ(other.lock({{0, 'w'}})->status, LM_GRANTED);
    ASSERT_EQ(lmc_settime(db_global.lk.lm_user, 1), 0);
    ASSERT_EQ(dt_keylock(FLD_A_ID, 'r', nullptr, CURR_DB), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dt_reclock(REC_A, 'r', nullptr, CURR_DB), DBS_UNAVAIL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("timed out waiting for lock."), std::string::npos) << err;
    EXPECT_EQ(t.kind(REC_A), 'f');
    EXPECT_EQ(db_global.lk.read_count[0], 0);
    EXPECT_EQ(db_global.lk.read_count[1], 1);  // the key lock from before stays
    EXPECT_EQ(t.lm_state(1), 'r');
}

TEST_F(LockRequests, FullQueueIsRetriedAfterThePause) {
    HandTask t(s, 2);
    ASSERT_TRUE(t.ok());
    worker holder(s, "holder"), w1(s, "w1"), w2(s, "w2");
    ASSERT_EQ(holder.lock({{0, 'w'}})->status, LM_GRANTED);
    for (worker* w : {&w1, &w2}) {
        w->send(worker::lock_cmd({{0, 'r'}}));
        ASSERT_TRUE(eventually([&] {
            lm_user_view v{};
            lm_view_user(t.lm(), w->slot(), v);
            return v.waiting == 1;
        }));
    }
    // Both queue entries are taken; the task's request needs two.  The holder
    // lets go while the task pauses, and the next round goes through.
    cmd c = worker::files_cmd(OP_FREE, {0});
    c.delay_ms = 300;
    holder.send(c);
    auto t0 = std::chrono::steady_clock::now();
    int rc = dt_reclock(REC_A, 'r', nullptr, CURR_DB);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rc, 0);
    EXPECT_GE(waited, 0.9);
    EXPECT_EQ(t.lm_state(0), 'r');
    EXPECT_EQ(t.lm_state(1), 'r');
    ASSERT_TRUE(w1.receive(5000));
    ASSERT_TRUE(w2.receive(5000));
}

TEST_F(LockRequests, FailedRequestPutsBackEveryDescriptorItNamed) {
    HandTask t(s);
    ASSERT_TRUE(t.ok());
    worker other(s, "other");
    ASSERT_EQ(other.lock({{2, 'w'}})->status, LM_GRANTED);  // B's data file
    ASSERT_EQ(lmc_settime(db_global.lk.lm_user, 1), 0);
    auto quiet_lock = [](std::vector<LOCK_REQUEST> r) {
        testing::internal::CaptureStderr();
        int rc = dt_lock(static_cast<int>(r.size()), r.data(), nullptr, CURR_DB);
        testing::internal::GetCapturedStderr();
        return rc;
    };
    // One descriptor named twice: it goes back to what it was before the
    // call, not to its kind between the two requests.
    EXPECT_EQ(quiet_lock({{REC_A, 'r'}, {REC_A, 'x'}, {SET_S, 'r'}}), DBS_UNAVAIL);
    EXPECT_EQ(t.kind(REC_A), 'f');
    EXPECT_EQ(t.kind(SET_S), 'f');
    for (int f = 0; f < 3; ++f) EXPECT_EQ(db_global.lk.read_count[f], 0) << f;

    // A keep request of a call that fails is taken back with it.
    t.begin();
    ASSERT_EQ(dt_reclock(REC_A, 'r', nullptr, CURR_DB), 0);
    EXPECT_EQ(quiet_lock({{REC_A, 'k'}, {SET_S, 'w'}}), DBS_UNAVAIL);
    EXPECT_EQ(t.kind(REC_A), 'r');
    EXPECT_EQ(db_global.lk.keep_count[0], 0);
    EXPECT_EQ(db_global.lk.keep_count[1], 0);
    // Keeping twice keeps once.
    ASSERT_EQ(dt_reclock(REC_A, 'k', nullptr, CURR_DB), 0);
    ASSERT_EQ(dt_reclock(REC_A, 'k', nullptr, CURR_DB), 0);
    EXPECT_EQ(db_global.lk.keep_count[0], 1);
    EXPECT_EQ(db_global.lk.keep_count[1], 1);
    t.end();
}

// The ends of transactions in a row: what one release keeps (a kept
// descriptor as 'r', an exclusive one as it was) is released by a later one,
// and the lock manager's state of each file follows the descriptors.
TEST_F(LockRequests, ReleasesInARowFreeWhatEarlierOnesKept) {
    HandTask t(s);
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(dt_reclock(REC_B, 'x', nullptr, CURR_DB), 0);  // file 2, outside a transaction
    t.begin();
    ASSERT_EQ(dt_reclock(REC_A, 'r', nullptr, CURR_DB), 0);
    ASSERT_EQ(dt_reclock(REC_A, 'k', nullptr, CURR_DB), 0);
    ASSERT_EQ(dt_keylock(FLD_A_ID, 'i', nullptr, CURR_DB), 0);
    ASSERT_EQ(upgrade_i_locks(), 0);  // as a commit does before the release
    ASSERT_EQ(release_trans_locks(), 0);
    t.end();
    char k = 0;
    dt_keylstat(FLD_A_ID, &k, nullptr, CURR_DB);
    EXPECT_EQ(k, 'f');
    EXPECT_EQ(t.kind(REC_A), 'r');
    EXPECT_EQ(t.kind(REC_B), 'x');
    EXPECT_EQ(t.lm_state(0), 'r');
    EXPECT_EQ(t.lm_state(1), 'r');
    EXPECT_EQ(t.lm_state(2), 'x');

    // The second transaction keeps nothing: the descriptor kept by the first
    // is freed with its files; the exclusive one stays.
    t.begin();
    ASSERT_EQ(dt_keylock(FLD_A_ID, 'w', nullptr, CURR_DB), 0);
    ASSERT_EQ(release_trans_locks(), 0);
    t.end();
    EXPECT_EQ(t.kind(REC_A), 'f');
    EXPECT_EQ(t.kind(REC_B), 'x');
    EXPECT_EQ(t.kind(SET_S), 'f');
    EXPECT_EQ(t.lm_state(0), 'f');
    EXPECT_EQ(t.lm_state(1), 'f');
    EXPECT_EQ(t.lm_state(2), 'x');
    for (int f = 0; f < 2; ++f) EXPECT_EQ(db_global.lk.read_count[f], 0) << f;

    // Free-all leaves the exclusive lock, which is freed on its own; a lost
    // login forgets every descriptor, the exclusive one among them.
    ASSERT_EQ(dt_keylock(FLD_A_ID, 'r', nullptr, CURR_DB), 0);
    ASSERT_EQ(dt_freeall(nullptr), 0);
    dt_keylstat(FLD_A_ID, &k, nullptr, CURR_DB);
    EXPECT_EQ(k, 'f');
    EXPECT_EQ(t.kind(REC_B), 'x');
    ASSERT_EQ(dt_recfree(REC_B, nullptr, CURR_DB), 0);
    EXPECT_EQ(t.lm_state(2), 'f');
    ASSERT_EQ(dt_reclock(REC_B, 'x', nullptr, CURR_DB), 0);
    forget_locks();
    EXPECT_EQ(t.kind(REC_B), 'f');
    EXPECT_EQ(db_global.lk.excl_count[2], 0);
}

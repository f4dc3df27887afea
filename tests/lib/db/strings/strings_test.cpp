// The string store and the strings file: sharing, private strings, tails in
// the file, releases applied at commit, the free list under churn, overflow
// values and the synchronous-write switch.
#include "strings/str/str.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/conf/conf.h"
#include "base/core/engine_call.h"
#include "base/core/misc.h"
#include "db_fixture.h"
#include "ks/ks_product.h"

namespace {
// The descriptor whose next seek posts a raise to the process's threads,
// as a signal arriving at that moment would; -1 none.
std::atomic<int> raise_at_seek_of{-1};
}  // namespace

// Defined in the test program, this takes the place of the C library's lseek for seeks made by the
// code under test, so a raise can be timed to the moment just before a chosen descriptor is
// positioned. Other descriptors pass straight through.
extern "C" off_t lseek(int fd, off_t offset, int whence) {
    // The idle value -1 must not match a seek on an invalid descriptor, hence the test for fd >= 0
    // first.
    if (fd >= 0 && fd == raise_at_seek_of.load()) {
        // Disarmed before posting, so one arming posts one raise even if the same descriptor is
        // sought again.
        raise_at_seek_of = -1;
        zephthread_notify_raise(EINTR);
    }
    // The system call is made directly because a call to lseek here would come back into this
    // function.
    return static_cast<off_t>(::syscall(SYS_lseek, fd, offset, whence));
}

namespace {

using S = db::schema80;

// A byte range of the strings file, from offset up to but not including offset + size. It
// describes free extents and, in the churn test, the tails of live strings too.
struct extent {
    std::uint64_t offset, size;
    // The offset alone decides the order, which is enough for ranges that do not overlap.
    bool operator<(const extent& o) const { return offset < o.offset; }
};

// Fixture with a fresh environment and qib for each test. The readers get, free_extents, strings
// and refcount open no transaction themselves, so they are called from a body given to txn or
// look. Inside txn they see the uncommitted work of that transaction; inside look they see what
// was committed.
class Strings : public ::testing::Test {
protected:
    // Declared before q, which is built from it and so has to be destroyed first.
    db_test::environment env;
    db_test::qib q{env};

    // Copies the value out and gives the allocated buffer back at once, so callers own nothing.
    // The terminator is checked at buf[len], one past the counted bytes, and the length is taken
    // from the call rather than from the text.
    std::string get(db_strid_t id) {
        char* buf = nullptr;
        // If the call left this at -1, the cast below would ask for an enormous string and throw,
        // so an unset length cannot pass for an empty value.
        int len = -1;
        db__str_get_str_80(q.h, id, &buf, &len);
        std::string s(buf, static_cast<std::size_t>(len));
        EXPECT_EQ(buf[len], '\0');
        db__str_free_str_80(&buf);
        return s;
    }
    // Collects the free list from its records. Record order need not be offset order, so the
    // result is sorted and tests can index it by position in the file.
    std::vector<extent> free_extents() {
        std::vector<extent> out;
        db::eng e(q.h);
        for (bool on = e.recfrst(S::str_free::rec); on; on = e.recnext()) {
            S::str_free::record r{};
            e.recread(&r);
            out.push_back({r.offset, r.size});
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Returns the string records, shared and private alike, in the order the engine walks them.
    // Unlike free_extents it does not sort, so index 0 names a known string just where a single
    // one exists.
    std::vector<S::str::record> strings() {
        std::vector<S::str::record> out;
        db::eng e(q.h);
        for (bool on = e.recfrst(S::str::rec); on; on = e.recnext()) {
            S::str::record r{};
            e.recread(&r);
            out.push_back(r);
        }
        return out;
    }
    // Scans the records instead of asking the string store, so the count is checked independently
    // of the calls under test. 0 means that no record has this strid, which is how tests see that
    // a string is gone.
    std::int32_t refcount(db_strid_t id) {
        for (const auto& r : strings())
            if (r.self == id) return r.refcount;
        return 0;
    }
    // Runs body in an update transaction, committed (or aborted).
    template <class F>
    void txn(F&& body, bool commit = true) {
        // The steps are spelled out instead of using q.update so that the same body can end in an
        // abort. An ASSERT here leaves this helper and not the test that called it.
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
        ASSERT_EQ(q.call(db::call_kind::update, body), DB_OK);
        ASSERT_EQ(commit ? db_end_trans(q.h) : db_abort_trans(q.h), DB_OK);
    }
    // Runs body in a read transaction of its own, after the preceding txn has ended, so it checks
    // what outlived the commit or abort.
    template <class F>
    void look(F&& body) {
        ASSERT_EQ(q.read(body), DB_OK);
    }
};

// The size of the whole offset range, 2^63 - 1. An unused strings file is one free extent at
// offset 0 with this size; after one byte is taken the extent is at 1 with size whole - 1.
constexpr std::uint64_t whole = 0x7fffffffffffffffULL;

// A null text with a positive length and a real text with length 0 are both treated as empty: the
// result is strid 0 and no record is made. Strid 0 can in turn be read and deleted like any other.
TEST_F(Strings, EmptyAndNullStoreNothingAndStridZeroReadsEmpty) {
    txn([&](auto) {
        EXPECT_EQ(db__str_store_str_80(q.h, nullptr, 5), 0u);
        EXPECT_EQ(db__str_store_str_80(q.h, "abc", 0), 0u);
        EXPECT_EQ(db__str_store_ascii_str_80(q.h, ""), 0u);
        EXPECT_EQ(db__str_store_ascii_str_80(q.h, nullptr), 0u);
        EXPECT_EQ(db__str_store_unshared_str_80(q.h, "abc", 0), 0u);
        EXPECT_TRUE(strings().empty());
        EXPECT_EQ(get(0), "");
        // Filled beforehand to show that reading strid 0 sets the length to 0 and writes nothing
        // into the buffer, not even a terminator.
        char keep[4] = "zzz";
        int len = -1;
        db__str_get_str_no_alloc_80(q.h, 0, sizeof keep, keep, &len);
        EXPECT_EQ(len, 0);
        EXPECT_STREQ(keep, "zzz");
        // Deleting strid 0 has to be harmless, since the transaction must still commit afterwards.
        db__str_delete_str_80(q.h, 0);
    });
}

TEST_F(Strings, EightyNineBytesStayInTheRecordNinetyPutOneByteInTheFile) {
    // The 90th byte differs from the rest, so the file's content shows which byte was moved out of
    // the record.
    const std::string s89(89, 'a'), s90 = std::string(89, 'b') + "Z";
    db_strid_t a = 0, b = 0;
    txn([&](auto) {
        a = db__str_store_str_80(q.h, s89.data(), 89);
        // The free extent still starts at 0, so the 89-byte string took no room in the file.
        EXPECT_EQ(free_extents()[0].offset, 0u);
        b = db__str_store_str_80(q.h, s90.data(), 90);
        // The tail is cut from the front of the free extent: 90 - 89 = 1 byte, so the extent moves
        // from 0 to 1 and shrinks by one.
        EXPECT_EQ(free_extents()[0].offset, 1u);
        EXPECT_EQ(free_extents()[0].size, whole - 1);
    });
    look([&](auto) {
        EXPECT_EQ(get(a), s89);
        EXPECT_EQ(get(b), s90);
        // Both records hold tail_offset 0, one because it has no tail and the other because its
        // tail is the first. The offset therefore cannot tell whether a tail exists; the length
        // has to.
        for (const auto& r : strings()) {
            EXPECT_EQ(r.tail_offset, 0u);  // the first tail lies at offset 0
            EXPECT_EQ(r.length == 90 || r.length == 89, true);
        }
    });
    EXPECT_EQ(db_test::slurp(q.dir + "/qib_db.str_file"), "Z");
}

TEST_F(Strings, SharedStringsAreCountedAndGoAtTheLastDelete) {
    db_strid_t a = 0, b = 0;
    // The two store calls differ in how the length is given, yet must reach the same record. The
    // search for "mai" shows that a prefix of a stored string is no match.
    txn([&](auto) {
        a = db__str_store_ascii_str_80(q.h, "main");
        b = db__str_store_str_80(q.h, "main", 4);
        EXPECT_EQ(db__str_find_ascii_str_80(q.h, "main"), a);
        EXPECT_EQ(db__str_find_ascii_str_80(q.h, "mai"), 0u);
    });
    EXPECT_EQ(a, b);
    look([&](auto) { EXPECT_EQ(refcount(a), 2); });
    // The count goes from 2 to 1, so the record and its text have to stay. The second delete below
    // takes it to 0, and then the record and the search entry both go.
    txn([&](auto) { db__str_delete_str_80(q.h, a); });
    look([&](auto) {
        EXPECT_EQ(refcount(a), 1);
        EXPECT_EQ(get(a), "main");
    });
    txn([&](auto) { db__str_delete_str_80(q.h, a); });
    look([&](auto) {
        EXPECT_TRUE(strings().empty());
        EXPECT_EQ(db__str_find_ascii_str_80(q.h, "main"), 0u);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_F(Strings, PrivateStringsAreNeverFoundByContent) {
    db_strid_t priv = 0, shared = 0;
    txn([&](auto) {
        priv = db__str_store_unshared_str_80(q.h, "label", 5);
        // Searched while the private record is the sole one with this text, so any hit would have
        // to be that record.
        EXPECT_EQ(db__str_find_str_80(q.h, "label", 5), 0u);
        shared = db__str_store_ascii_str_80(q.h, "label");
        EXPECT_NE(shared, priv);
        EXPECT_EQ(db__str_find_str_80(q.h, "label", 5), shared);
        // A second private string of the same text is a record of its own.
        EXPECT_NE(db__str_store_unshared_str_80(q.h, "label", 5), priv);
    });
    look([&](auto) {
        // Two private records and one shared record, all with the text "label".
        EXPECT_EQ(strings().size(), 3u);
        EXPECT_EQ(refcount(priv), 1);
        EXPECT_EQ(refcount(shared), 1);
    });
}

// From "ab" to "bB" the first byte rises by 1 (97 to 98) and the second falls by 32 (98 to 66),
// which cancel out in the hash. The search must therefore compare bytes, and for long strings the
// bytes in the file as well.
TEST_F(Strings, EqualHashesAndLengthsWithOtherBytesAreDifferentStrings) {
    // "ab" and "bB" fold to 3202; with a common 89-byte head the tails differ
    // only in the strings file.
    ASSERT_EQ(db__misc_hash("ab", 2), db__misc_hash("bB", 2));
    // 89 bytes fill the part kept in the record, so l1 and l2 have equal hashes, lengths and
    // records' text; their last two bytes lie in the file.
    const std::string head(89, 'h');
    const std::string l1 = head + "ab", l2 = head + "bB";
    // Guards the premise: with different hashes the two strings would never be compared and the
    // checks below would prove nothing.
    ASSERT_EQ(db__misc_hash(l1.data(), 91), db__misc_hash(l2.data(), 91));
    txn([&](auto) {
        const db_strid_t s1 = db__str_store_ascii_str_80(q.h, "ab");
        const db_strid_t s2 = db__str_store_ascii_str_80(q.h, "bB");
        EXPECT_NE(s1, s2);
        const db_strid_t t1 = db__str_store_str_80(q.h, l1.data(), 91);
        const db_strid_t t2 = db__str_store_str_80(q.h, l2.data(), 91);
        EXPECT_NE(t1, t2);
        EXPECT_EQ(db__str_find_str_80(q.h, l2.data(), 91), t2);
        // Stored again once t2 shares the hash, l1 must still lead to t1, whose count then reaches
        // 2.
        EXPECT_EQ(db__str_store_str_80(q.h, l1.data(), 91), t1);
        EXPECT_EQ(get(t1), l1);
        EXPECT_EQ(get(t2), l2);
        EXPECT_EQ(refcount(t1), 2);
    });
}

TEST_F(Strings, AFoundStringLaterInItsHashChainTakesTheNewReference) {
    // Both pairs share a hash; the second of each is found after walking
    // past the first, and only it may count up.
    const std::string head(89, 'h');
    const std::string l1 = head + "ab", l2 = head + "bB";
    db_strid_t s1 = 0, s2 = 0, t1 = 0, t2 = 0;
    txn([&](auto) {
        s1 = db__str_store_ascii_str_80(q.h, "ab");
        s2 = db__str_store_ascii_str_80(q.h, "bB");
        t1 = db__str_store_str_80(q.h, l1.data(), 91);
        t2 = db__str_store_str_80(q.h, l2.data(), 91);
    });
    // A second transaction, so that the walk along the chain starts from committed records.
    txn([&](auto) {
        EXPECT_EQ(db__str_store_str_80(q.h, "bB", 2), s2);
        EXPECT_EQ(db__str_store_str_80(q.h, l2.data(), 91), t2);
        EXPECT_EQ(db__str_store_str_refs_80(q.h, l2.data(), 91, 3), t2);
    });
    // s2 has 1 + 1 = 2 references and t2 has 1 + 1 + 3 = 5. The first string of each pair stays at
    // 1, which would not hold if the count went to the record where the walk began.
    look([&](auto) {
        EXPECT_EQ(refcount(s1), 1);
        EXPECT_EQ(refcount(s2), 2);
        EXPECT_EQ(refcount(t1), 1);
        EXPECT_EQ(refcount(t2), 5);
        EXPECT_EQ(get(s2), "bB");
        EXPECT_EQ(get(t2), l2);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_F(Strings, ManyReferencesAtOnceCountAsThatManyStores) {
    db_strid_t fresh = 0, again = 0, priv = 0;
    txn([&](auto) {
        // Empty input yields strid 0 whatever number of references is asked for.
        EXPECT_EQ(db__str_store_str_refs_80(q.h, nullptr, 3, 2), 0u);
        EXPECT_EQ(db__str_store_str_refs_80(q.h, "abc", 0, 2), 0u);
        priv = db__str_store_unshared_str_80(q.h, "owner", 5);
        // A private string of the same bytes is not found: a new shared one.
        fresh = db__str_store_str_refs_80(q.h, "owner", 5, 2);
        // The first call makes the record with a count of 2, and this one finds it and adds 2
        // more, giving 4.
        again = db__str_store_str_refs_80(q.h, "owner", 5, 2);
    });
    EXPECT_NE(fresh, priv);
    EXPECT_EQ(again, fresh);
    look([&](auto) {
        EXPECT_EQ(refcount(fresh), 4);
        EXPECT_EQ(refcount(priv), 1);
        EXPECT_EQ(db__str_find_str_80(q.h, "owner", 5), fresh);
    });
    // Four deletes take it away, not one fewer.
    for (int left = 3; left >= 0; --left) {
        // Each delete is committed by itself, so the count can be followed through 3, 2, 1 and 0.
        // At 0 the helper finds no record and the search finds no string.
        txn([&](auto) { db__str_delete_str_80(q.h, fresh); });
        look([&](auto) {
            EXPECT_EQ(refcount(fresh), left);
            EXPECT_EQ(db__str_find_str_80(q.h, "owner", 5), left > 0 ? fresh : 0u);
        });
    }
    EXPECT_EQ(q.check(), "");
}

// The call takes the strid of an earlier search along with the text. A nonzero strid gets one more
// reference, while 0 means the search failed and a new shared string is made.
TEST_F(Strings, StoringWhatASearchFoundAddsOneReferenceOrMakesTheString) {
    const std::string long_text = std::string(89, 'p') + "tail";
    db_strid_t kept = 0, made = 0, made_long = 0;
    txn([&](auto) {
        kept = db__str_store_ascii_str_80(q.h, "name");
        // A null text wins over a valid strid: the result is 0 and kept gains nothing, which is
        // why its final count is 2 and not 3.
        EXPECT_EQ(db__str_store_found_str_80(q.h, kept, nullptr, 4), 0u);
        EXPECT_EQ(db__str_store_found_str_80(q.h, db__str_find_str_80(q.h, "name", 4), "name", 4),
                  kept);
        made = db__str_store_found_str_80(q.h, 0, "other", 5);
        // 89 + 4 = 93 bytes, so this new string needs a tail in the file as well.
        made_long = db__str_store_found_str_80(q.h, 0, long_text.data(), 93);
    });
    look([&](auto) {
        EXPECT_EQ(refcount(kept), 2);
        EXPECT_EQ(refcount(made), 1);
        // New strings are shared: found again by content, tails included.
        EXPECT_EQ(db__str_find_str_80(q.h, "other", 5), made);
        EXPECT_EQ(db__str_find_str_80(q.h, long_text.data(), 93), made_long);
        EXPECT_EQ(get(made_long), long_text);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_F(Strings, AReleasedRegionIsHandedOutOnlyAfterTheReleasingCommit) {
    // The common 89-byte head fills the record, leaving each string a 4-byte tail. Equal tail
    // sizes make the freed region an exact fit for the later strings.
    const std::string tail = std::string(89, 'x');
    db_strid_t first = 0;
    std::uint64_t first_tail = 0;
    txn([&](auto) { first = db__str_store_str_80(q.h, (tail + "1234").data(), 93); });
    // Index 0 is unambiguous here because one string exists.
    look([&](auto) { first_tail = strings()[0].tail_offset; });
    std::uint64_t second_tail = 0, third_tail = 0;
    txn([&](auto) {
        // The delete comes first, so a 4-byte region has already been given up when the next store
        // looks for room. It still must not be used: the release waits for this transaction's
        // commit.
        db__str_delete_str_80(q.h, first);
        const db_strid_t second = db__str_store_str_80(q.h, (tail + "5678").data(), 93);
        for (const auto& r : strings())
            if (r.self == second) second_tail = r.tail_offset;
    });
    EXPECT_NE(second_tail, first_tail);
    txn([&](auto) {
        // By now the release has been applied. The 4 freed bytes fit exactly, so they are chosen
        // over the large extent behind them.
        const db_strid_t third = db__str_store_str_80(q.h, (tail + "9abc").data(), 93);
        for (const auto& r : strings())
            if (r.self == third) third_tail = r.tail_offset;
    });
    EXPECT_EQ(third_tail, first_tail);  // best fit: the freed 4 bytes
    EXPECT_EQ(q.check(), "");
}

TEST_F(Strings, AdjacentReleasesMergeIntoOneExtentAtCommit) {
    std::vector<db_strid_t> ids;
    txn([&](auto) {
        for (char c : std::string("ABC")) {
            // 99 bytes leave a 10-byte tail, so the three tails lie at 0, 10 and 20 and free space
            // begins at 30.
            const std::string s = std::string(89, c) + std::string(10, c);
            ids.push_back(db__str_store_str_80(q.h, s.data(), 99));
        }
    });
    look([&](auto) {
        ASSERT_EQ(free_extents().size(), 1u);
        EXPECT_EQ(free_extents()[0].offset, 30u);
    });
    // The first two tails lie at 0 and 10: released together they are one
    // extent of 20 bytes before commit merges nothing else.
    txn([&](auto) {
        db__str_delete_str_80(q.h, ids[0]);
        db__str_delete_str_80(q.h, ids[1]);
        EXPECT_EQ(free_extents().size(), 1u);  // nothing released yet
    });
    // The third tail still occupies 20 to 30, which keeps the merged extent apart from the large
    // one at 30.
    look([&](auto) {
        const auto ext = free_extents();
        ASSERT_EQ(ext.size(), 2u);
        EXPECT_EQ(ext[0].offset, 0u);
        EXPECT_EQ(ext[0].size, 20u);
        EXPECT_EQ(ext[1].offset, 30u);
    });
    // The last one joins both neighbours: the file is wholly free again.
    txn([&](auto) { db__str_delete_str_80(q.h, ids[2]); });
    // The freed 10 bytes touch the extent before and the one after: 20 + 10 + (whole - 30) =
    // whole.
    look([&](auto) {
        const auto ext = free_extents();
        ASSERT_EQ(ext.size(), 1u);
        EXPECT_EQ(ext[0].offset, 0u);
        EXPECT_EQ(ext[0].size, whole);
    });
}

TEST_F(Strings, AnAbortLeavesTheFreeExtentsAsTheyWere) {
    txn([&](auto) { db__str_store_str_80(q.h, std::string(200, 'p').data(), 200); });
    std::vector<extent> before;
    // The baseline is the committed state with one 111-byte tail in use, not an untouched file.
    look([&](auto) { before = free_extents(); });
    txn(
        [&](auto) {
            // Lengths 150 to 154 give tails of 61 to 65 bytes, so each store takes room from the
            // free list.
            for (int i = 0; i < 5; ++i) {
                const std::string s(150 + i, static_cast<char>('a' + i));
                db__str_store_str_80(q.h, s.data(), static_cast<int>(s.size()));
            }
            // All strings here are longer than 89 bytes, so whichever record comes first, its
            // delete leaves a release waiting when the abort arrives.
            db__str_delete_str_80(q.h, strings()[0].self);
        },
        false);
    look([&](auto) {
        const auto after = free_extents();
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].offset, before[i].offset);
            EXPECT_EQ(after[i].size, before[i].size);
        }
        EXPECT_EQ(strings().size(), 1u);
    });
    // The abort must also drop the waiting releases held in the handle. If they stayed, a later
    // commit would free a region that a live string still uses.
    EXPECT_EQ(q.h->pending_frees, nullptr);
}

TEST_F(Strings, NoAllocationReadsAndOverflowValues) {
    // rest and none start at 1 so that a returned 0 can be told from a variable that was never
    // set.
    db_strid_t id = 0, rest = 1, none = 1;
    char field[8];
    char field2[8];
    const std::string value = "0123456789abcdef";
    txn([&](auto) {
        id = db__str_store_ascii_str_80(q.h, "comment");
        // The first 8 bytes go into the field and the other 8 become a string of their own, whose
        // strid is returned. The field is filled to its end and has no terminator.
        rest = db__str_store_ovf_str_80(q.h, value.data(), 16, field, sizeof field);
        // The 5 bytes fit in the field, so nothing is stored and the strid is 0.
        none = db__str_store_ovf_str_80(q.h, "short", 5, field2, sizeof field2);
        // A null value also returns 0 and leaves the field alone: field2 is still read back as
        // "short" below.
        EXPECT_EQ(db__str_store_ovf_str_80(q.h, nullptr, 3, field2, sizeof field2), 0u);
    });
    EXPECT_NE(rest, 0u);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(std::string(field, 8), "01234567");
    look([&](auto) {
        // Exactly the 7 bytes of "comment", with no room for a terminator. The call must accept
        // this fit, and the reader has to rely on len.
        char buf[7];
        int len = 0;
        db__str_get_str_no_alloc_80(q.h, id, sizeof buf, buf, &len);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(len)), "comment");
        EXPECT_EQ(get(rest), "89abcdef");
        // Joins field and remainder, 8 + 8 bytes, in a newly allocated, terminated buffer, which
        // the caller releases with db__str_free_str_80; that call also sets the pointer to null.
        char* whole_value = db__str_get_ovf_str_80(q.h, rest, 16, field, sizeof field);
        EXPECT_STREQ(whole_value, value.c_str());
        db__str_free_str_80(&whole_value);
        EXPECT_EQ(whole_value, nullptr);
        char* short_value = db__str_get_ovf_str_80(q.h, 0, 5, field2, sizeof field2);
        EXPECT_STREQ(short_value, "short");
        db__str_free_str_80(&short_value);
    });
}

TEST_F(Strings, BrokenInvariantsAreInternalErrors) {
    // In this style each death test runs the test program again for its child process instead of
    // continuing in a plain fork, so the setup below is repeated in each child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    db_strid_t id = 0, control = 0;
    char field[4] = {'a', 'b', 'c', 'd'};
    txn([&](auto) {
        // Eight bytes long on purpose. With a 4-byte field it would complete a value of 12, so the
        // lengths 4 and 13 used with it below both contradict it.
        id = db__str_store_ascii_str_80(q.h, "eight ch");
        db::eng e(q.h);
        e.findfm(S::sets::ctrl);
        // The id of an existing record that is not a string, so reading it as one has to be
        // noticed by its kind and not by its absence.
        control = e.crget();
    });
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    auto in_call = [&](auto f) { return q.call(db::call_kind::read, f); };
    EXPECT_DEATH(in_call([&](auto) { get(control); }), "Internal error in \"lib/db/src/strings/");
    // The string has 8 bytes and the buffer 4: too small a buffer is an internal error, not a
    // shortened result.
    EXPECT_DEATH(in_call([&](auto) {
                     char small[4];
                     int len = 0;
                     db__str_get_str_no_alloc_80(q.h, id, sizeof small, small, &len);
                 }),
                 "Internal error in");
    // The field holds the whole value but a strid is given, and the reverse.
    EXPECT_DEATH(in_call([&](auto) { db__str_get_ovf_str_80(q.h, id, 4, field, 4); }),
                 "Internal error in");
    // A value of 12 bytes needs 8 beyond the 4-byte field, but strid 0 says there is no remainder.
    EXPECT_DEATH(in_call([&](auto) { db__str_get_ovf_str_80(q.h, 0, 12, field, 4); }),
                 "Internal error in");
    // The remainder's length does not add up.
    EXPECT_DEATH(in_call([&](auto) { db__str_get_ovf_str_80(q.h, id, 13, field, 4); }),
                 "Internal error in");
    db_end_trans(q.h);
}

// A raise posted while a content search holds raises back must still
// arrive when the search's tail read then fails and raises on its own.  The
// raise is posted from the seek of the tail read (see lseek above).
TEST_F(Strings, ARaisePostedDuringASearchWhoseTailReadFailsStillArrives) {
    // The text searched for equals the stored one in hash, length and first 89 bytes, so the
    // search cannot decide without reading the 4-byte tail from the file.
    const std::string long_one = std::string(89, 'q') + "tail";
    txn([&](auto) { db__str_store_str_80(q.h, long_one.data(), 93); });
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_READ, DB_AREA_OBJECTS), DB_OK);
    const int real_fd = q.h->str_fd;
    // /dev/null accepts the seek but gives end of file on read, so the failure comes after the
    // raise was posted.
    const int empty_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(empty_fd, 0);
    q.h->str_fd = empty_fd;  // the tail read comes back short
    // Armed last, so no earlier seek can use it up.
    raise_at_seek_of = empty_fd;
    int caught = 0;
    {
        // Keeps whatever the failing read prints out of the test's own output.
        db_test::output_capture cap;
        caught = db_test::raise_from([&] {
            q.call(db::call_kind::read,
                   [&](auto) { db__str_find_str_80(q.h, long_one.data(), 93); });
        });
    }
    // Disarmed even if no seek took place, because the descriptor number may be reused once it is
    // closed.
    raise_at_seek_of = -1;
    // Put back before the transaction ends and the fixture closes the qib, so that both work on
    // the real strings file.
    q.h->str_fd = real_fd;
    ::close(empty_fd);
    // The result must be the posted EINTR, not the error raised by the short read.
    EXPECT_EQ(caught, EINTR);
    db_end_trans(q.h);
}

TEST_F(Strings, TheDumpPrintsEveryStringRecord) {
    txn([&](auto) {
        db__str_store_ascii_str_80(q.h, "one");
        db__str_store_unshared_str_80(q.h, "two", 3);
    });
    std::vector<S::str::record> recs;
    std::string printed;
    look([&](auto) {
        // The expected lines follow this walk, so the dump has to visit the records in the same
        // order. A private string is printed just like a shared one.
        recs = strings();
        db_test::output_capture cap;
        db__str_dump_str_table_80(q.h);
        printed = cap.finish();
    });
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(printed, "String strid == " + std::to_string(recs[0].self) + ", string == 'one'\n" +
                           "String strid == " + std::to_string(recs[1].self) +
                           ", string == 'two'\n");
}

TEST_F(Strings, WritesAreSynchronousUnlessSuppressedThenFlushedAtCommit) {
    ASSERT_EQ(suppress_str_file_dsync, 1);  // left so by the creation
    // Opened while suppressed: no synchronous writes, one flush per commit.
    EXPECT_EQ(::fcntl(q.h->str_fd, F_GETFL) & O_DSYNC, 0);
    // Written out instead of using txn because str_written must be looked at between the store and
    // the commit.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    q.call(db::call_kind::update,
           [&](auto) { db__str_store_str_80(q.h, std::string(120, 'w').data(), 120); });
    // 120 bytes put 31 in the file, which marks it as written. The flush at commit clears the
    // mark, so the value after a commit tells whether a flush ran.
    EXPECT_EQ(q.h->str_written, 1);
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(q.h->str_written, 0);
    // Read afresh, db.conf has no "-suppress_dsync": synchronous writes, and
    // commit has nothing to flush.
    db_conf_reset_for_test();
    get_config_options();
    ASSERT_EQ(suppress_str_file_dsync, 0);
    // The mode is fixed when the file is opened, so the changed switch has no effect until the qib
    // is closed and opened again.
    q.close();
    ASSERT_EQ(q.open(), DB_OK);
    EXPECT_NE(::fcntl(q.h->str_fd, F_GETFL) & O_DSYNC, 0);
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    q.call(db::call_kind::update,
           [&](auto) { db__str_store_str_80(q.h, std::string(120, 'v').data(), 120); });
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(q.h->str_written, 1);  // no flush ran
}

// A churn of stores, shares and deletes with random aborts: afterwards the
// live tails and the free extents tile the offset range exactly, every
// string reads back, and the database checks sound.
TEST_F(Strings, ChurnKeepsTheStringsFileTiled) {
    // One entry of the expected contents for each strid that should exist. Shared entries count
    // their stores, while private ones stay at 1 until deleted.
    struct live {
        db_strid_t id;
        std::string text;
        bool shared;
        int refs;
    };
    std::vector<live> model;
    // A fixed seed gives the same sequence in each run, so a round named in a failure can be
    // reproduced.
    std::mt19937 rng(20240611);
    std::vector<std::string> pool;
    for (int i = 0; i < 40; ++i) {
        // Lengths run from 0 to 399, covering empty texts, texts held in the record and texts with
        // tails.
        const int len = static_cast<int>(rng() % 400);
        std::string s;
        for (int k = 0; k < len; ++k) s += static_cast<char>('a' + rng() % 26);
        pool.push_back(s);
    }
    for (int round = 0; round < 150; ++round) {
        // Copied before the transaction, because the body changes the model even in rounds that
        // end in an abort.
        const std::vector<live> before = model;
        const bool abort = rng() % 5 == 0;
        txn(
            [&](auto) {
                for (int op = 0; op < 8; ++op) {
                    // 0 to 3 store a shared string, 4 and 5 a private one, 6 to 9 delete. With
                    // nothing left to delete or share, a shared store is made whatever was drawn.
                    const unsigned what = rng() % 10;
                    const std::string& text = pool[rng() % pool.size()];
                    if (what < 4 || model.empty()) {
                        const db_strid_t id =
                            db__str_store_str_80(q.h, text.data(), static_cast<int>(text.size()));
                        if (text.empty()) {
                            EXPECT_EQ(id, 0u);
                            continue;
                        }
                        // Private entries with the same text are passed over: a shared store must
                        // not return one of them.
                        auto it = std::find_if(model.begin(), model.end(), [&](const live& l) {
                            return l.shared && l.text == text;
                        });
                        if (it != model.end()) {
                            EXPECT_EQ(id, it->id);
                            ++it->refs;
                        } else {
                            model.push_back({id, text, true, 1});
                        }
                    } else if (what < 6) {
                        if (text.empty()) continue;
                        const db_strid_t id = db__str_store_unshared_str_80(
                            q.h, text.data(), static_cast<int>(text.size()));
                        model.push_back({id, text, false, 1});
                    } else {
                        const std::size_t k = rng() % model.size();
                        // Takes one reference away. The id is used before the model entry is
                        // erased, which happens when its own count reaches 0.
                        db__str_delete_str_80(q.h, model[k].id);
                        if (--model[k].refs == 0) model.erase(model.begin() + static_cast<long>(k));
                    }
                }
            },
            !abort);
        if (abort) model = before;
        look([&](auto) {
            // Free extents and live tails are put in one list. Strings of up to 89 bytes are left
            // out, since they occupy nothing in the file.
            std::vector<extent> tiles = free_extents();
            const std::size_t free_count = tiles.size();
            std::size_t live_strings = 0;
            for (const auto& r : strings()) {
                ++live_strings;
                if (r.length > DB_STR_INLINE)
                    tiles.push_back(
                        {r.tail_offset, r.length - static_cast<std::uint64_t>(DB_STR_INLINE)});
            }
            std::sort(tiles.begin(), tiles.end());
            std::uint64_t at = 0;
            for (const extent& t : tiles) {
                // Each range must start where the one before it ended: a larger offset is a gap,
                // or lost space, and a smaller one means that two owners share bytes. A 31-byte
                // tail at 0, for instance, requires the next range at 31.
                ASSERT_EQ(t.offset, at) << "gap or overlap in round " << round;
                at += t.size;
            }
            EXPECT_EQ(at, whole) << "round " << round;
            EXPECT_GE(free_count, 1u);
            // Catches records left behind by an abort or a last delete, which the loop over the
            // model would not notice.
            EXPECT_EQ(live_strings, model.size()) << "round " << round;
            for (const live& l : model) {
                ASSERT_EQ(get(l.id), l.text) << "round " << round;
                EXPECT_EQ(refcount(l.id), l.refs);
            }
        });
        // An ASSERT inside the lambdas leaves just the lambda, so the test stops here rather than
        // running further rounds on a broken state.
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(q.check(), "");
}

// Uses no fixture, because the qib of Strings is made without this schema and its helpers call the
// schema-80 functions.
TEST(StringsSchema54, TheSchema54BuildBehavesTheSame) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_54);
    db_strid_t a = 0, b = 0;
    const std::string long_text(300, 'q');
    ASSERT_EQ(q.update([&](auto) {
        a = db__str_store_ascii_str_54(q.h, "shared");
        b = db__str_store_str_54(q.h, long_text.data(), 300);
        // The second store returns the first strid, so sharing works here too.
        EXPECT_EQ(db__str_store_ascii_str_54(q.h, "shared"), a);
    }),
              DB_OK);
    ASSERT_EQ(q.read([&](auto) {
        char* buf = nullptr;
        int len = 0;
        db__str_get_str_54(q.h, b, &buf, &len);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(len)), long_text);
        // The buffer goes back through the free call of the same schema that allocated it.
        db__str_free_str_54(&buf);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

}  // namespace

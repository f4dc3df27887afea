// Sets: placement in the five orders, disconnecting, walking, currency
// setters, deletion rules and the re-sorting of a member whose sort field
// changes.

#include <algorithm>
#include <functional>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

#include "dio.h"
#include "engine_testing.h"
#include "engine/trans.h"
#include "record_fixture.h"
#include "slot.h"
#include "stored_layout.h"

using namespace rectest;

namespace {

struct set_schema {
    dbd::builder b{1024};
    int data, keys, sys, item, val, name, other, a, b2, boss, bname;
    int asc, desc, first, last, next, staff;
    set_schema() {
        data = b.file("t.d01", 'd');
        keys = b.file("t.k01", 'k');
        sys = b.system_record(data);
        item = b.record("item", data);
        val = b.field(item, "val", 'i');
        name = b.field(item, "name", 'c', 16, {.key = 'd', .keyfile = keys, .dims = {16, 0, 0}});
        other = b.record("other", data);
        a = b.field(other, "a", 'i');
        b2 = b.field(other, "b", 'i');
        boss = b.record("boss", data, true);
        bname = b.field(boss, "bname", 'c', 16, {.dims = {16, 0, 0}});
        asc = b.set("asc", 'a', sys);
        b.member(asc, item, {val});
        b.member(asc, other, {a, b2});
        desc = b.set("desc", 'd', sys);
        b.member(desc, item, {val});
        first = b.set("first", 'f', boss, true);
        b.member(first, item);
        last = b.set("last", 'l', boss);
        b.member(last, item);
        next = b.set("next", 'n', boss);
        b.member(next, item);
        staff = b.set("staff", 'l', sys);
        b.member(staff, boss);
    }
};

class SetTest : public ::testing::Test {
protected:
    set_schema s;
    db_fixture db{s.b};

    DB_ADDR new_item(int v, const char* nm = "x") {
        EXPECT_EQ(db.fillnew(s.item, db.buf(s.item).put<std::int32_t>(s.val, v).str(s.name, nm)),
                  0);
        return db.current();
    }
    DB_ADDR new_other(int a, int b) {
        EXPECT_EQ(db.fillnew(s.other,
                             db.buf(s.other).put<std::int32_t>(s.a, a).put<std::int32_t>(s.b2, b)),
                  0);
        return db.current();
    }
    DB_ADDR new_boss() {
        EXPECT_EQ(db.fillnew(s.boss, db.buf(s.boss).str(s.bname, "b")), 0);
        return db.current();
    }
    // Connects the record at `rec` to the set's current owner.
    int connect(DB_ADDR rec, int set) {
        db.set_current(rec);
        return db.connect(set);
    }
    void own(DB_ADDR owner, int set) {
        db.set_current(owner);
        ASSERT_EQ(db.setor(set), 0);
    }
    std::vector<DB_ADDR> members(DB_ADDR owner, int set) {
        own(owner, set);
        return db.members(set);
    }
    // n new items, connected in turn to a new owner of the next-order set,
    // with the set's owner made current for a walk.
    std::vector<DB_ADDR> next_chain(int n) {
        DB_ADDR boss = new_boss();
        std::vector<DB_ADDR> items;
        for (int v = 0; v < n; ++v) items.push_back(new_item(v));
        own(boss, s.next);
        for (DB_ADDR it : items) EXPECT_EQ(connect(it, s.next), 0);
        own(boss, s.next);
        return items;
    }
    // Inside the open transaction: items[2] leaves the set, the walk steps
    // from items[0] onto items[1] (whose next member is then items[3]), and
    // the transaction is abandoned, bringing items[2] back.
    void step_past_a_disconnect_then_abort(int set, const std::vector<DB_ADDR>& items) {
        ASSERT_EQ(dt_csmset(set, &items[2], &db.task, 0), 0);
        ASSERT_EQ(dt_discon(set, &db.task, 0), 0);
        ASSERT_EQ(dt_csmset(set, &items[0], &db.task, 0), 0);
        ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
        ASSERT_EQ(db.current(), items[1]);
        ASSERT_EQ(dt_trabort(&db.task), 0);
    }
    std::int32_t count(DB_ADDR owner, int set) {
        own(owner, set);
        std::int32_t n = -1;
        EXPECT_EQ(dt_members(s.b.set_number(set), &n, &db.task, 0), 0);
        return n;
    }
};

// One walk step with the cache counters it moved.
struct cache_counts {
    int status, acc, red, miss;
};
cache_counts counted_step(int set, TASK* task) {
    cache_counts c{};
    d_zerocachestats();
    c.status = dt_findnm(set, task, 0);
    d_getcachestats(&c.acc, &c.red, &c.miss);
    return c;
}

// Set numbers: the last set (system-owned, so it has its owner), then the
// first number past the six sets and the one below them.
TEST_F(SetTest, SetNumbersAreChecked) {
    struct row {
        int number;
        int status;
    } rows[] = {
        {s.b.set_number(s.staff), 0},
        {s.b.set_number(s.staff) + 1, DBE_INVSET},
        {SETMARK - 1, DBE_INVSET},
    };
    ASSERT_EQ(s.b.set_number(s.staff), SETMARK + 5);
    for (const row& r : rows) {
        std::int32_t n = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(dt_members(r.number, &n, &db.task, 0), r.status) << r.number;
        std::string err = testing::internal::GetCapturedStderr();
        if (r.status == DBE_INVSET) {
            EXPECT_NE(err.find("QXRDM0400E"), std::string::npos) << err;
        }
    }
}

// The pointers as stored, big-endian and as wide as a stored address (8
// bytes, 4 with 32-bit addresses), spelled out by hand: the system record
// (slot 1) owns "asc" right behind its header; an item is a member of "asc"
// right behind its own header.
TEST_F(SetTest, SetAndMemberPointersAreStoredAddressWide) {
    DB_ADDR a = new_item(1), b = new_item(2);
    ASSERT_EQ(connect(b, s.asc), 0);
    ASSERT_EQ(connect(a, s.asc), 0);
    constexpr int A = stored::A;
    auto be = [](std::vector<unsigned char>& v, std::uint64_t x) {
        for (int i = A - 1; i >= 0; --i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
    };
    auto stored_at = [](DB_ADDR dba, int at, int len) {
        char* p = nullptr;
        EXPECT_EQ(dio_read(dba, &p, 0), 0);
        return std::vector<unsigned char>(p + at, p + at + len);
    };
    const std::uint64_t sys = stored::addr(0, 1), sa = stored::addr(0, 2), sb = stored::addr(0, 3);
    ASSERT_EQ(a, make_dba(0, 2));
    ASSERT_EQ(b, make_dba(0, 3));
    const int header = 2 + A;
    std::vector<unsigned char> set_ptr, mem_a, mem_b;
    for (std::uint64_t x : {std::uint64_t{2}, sa, sb}) be(set_ptr, x);  // total, first, last
    for (std::uint64_t x : {sys, std::uint64_t{0}, sb}) be(mem_a, x);   // owner, prev, next
    for (std::uint64_t x : {sys, sa, std::uint64_t{0}}) be(mem_b, x);
    EXPECT_EQ(stored_at(make_dba(0, 1), header, 3 * A), set_ptr);
    EXPECT_EQ(stored_at(a, header, 3 * A), mem_a);
    EXPECT_EQ(stored_at(b, header, 3 * A), mem_b);
}

TEST_F(SetTest, FirstLastAndNextOrders) {
    struct row {
        const char* order;
        int set;
        std::vector<int> expect;  // indexes of the connected records, in chain order
    };
    for (const row& r :
         {row{"f", s.first, {2, 1, 0}}, row{"l", s.last, {0, 1, 2}}, row{"n", s.next, {0, 1, 2}}}) {
        SCOPED_TRACE(r.order);
        DB_ADDR boss = new_boss();
        std::vector<DB_ADDR> items{new_item(1), new_item(2), new_item(3)};
        own(boss, r.set);
        for (DB_ADDR it : items) ASSERT_EQ(connect(it, r.set), 0);
        std::vector<DB_ADDR> expect;
        for (int i : r.expect) expect.push_back(items[static_cast<size_t>(i)]);
        EXPECT_EQ(members(boss, r.set), expect);
        EXPECT_EQ(count(boss, r.set), 3);
    }
    EXPECT_EQ(db.check(), "");
}

TEST_F(SetTest, NextOrderPlacesAfterTheCurrentMember) {
    DB_ADDR boss = new_boss();
    DB_ADDR a = new_item(1), b = new_item(2), c = new_item(3), d = new_item(4);
    own(boss, s.next);
    ASSERT_EQ(connect(a, s.next), 0);  // no current member: first
    ASSERT_EQ(connect(b, s.next), 0);
    ASSERT_EQ(connect(c, s.next), 0);
    // Make a the current member, then connect d after it.
    ASSERT_EQ(dt_csmset(s.b.set_number(s.next), &a, &db.task, 0), 0);
    ASSERT_EQ(connect(d, s.next), 0);
    EXPECT_EQ(members(boss, s.next), (std::vector<DB_ADDR>{a, d, b, c}));
    // Without a current member the new one goes first.
    DB_ADDR e = new_item(5);
    own(boss, s.next);
    ASSERT_EQ(connect(e, s.next), 0);
    EXPECT_EQ(members(boss, s.next).front(), e);
    EXPECT_EQ(db.check(), "");
}

TEST_F(SetTest, SortedSetsPlaceEqualKeysAfterTheirEquals) {
    std::map<DB_ADDR, int> val;
    auto add = [&](int set, int v) {
        DB_ADDR r = new_item(v);
        val[r] = v;
        own(sys_dba(), set);
        EXPECT_EQ(connect(r, set), 0);
        return r;
    };
    for (int set : {s.asc, s.desc}) {
        SCOPED_TRACE(set == s.asc ? "ascending" : "descending");
        std::vector<DB_ADDR> base;
        for (int v : {1, 3, 3, 5}) base.push_back(add(set, v));
        DB_ADDR three = add(set, 3), zero = add(set, 0), nine = add(set, 9);
        std::vector<DB_ADDR> got = members(sys_dba(), set);
        std::vector<DB_ADDR> expect =
            set == s.asc
                ? std::vector<DB_ADDR>{zero, base[0], base[1], base[2], three, base[3], nine}
                : std::vector<DB_ADDR>{nine, base[3], base[1], base[2], three, base[0], zero};
        EXPECT_EQ(got, expect);
        // Disconnect everything again for the other set's round.
        own(sys_dba(), set);
        while (dt_findfm(s.b.set_number(set), &db.task, 0) == 0)
            ASSERT_GE(dt_discon(s.b.set_number(set), &db.task, 0), 0);
    }
    EXPECT_EQ(db.check(), "");
}

// A sorted insertion walks the chain to its place; a damaged chain (one that
// loops back, leaves its owner, or runs past the owner's count) is reported
// instead of followed, and the set stays as it was.  A caller's walk stops
// at a link that does not point back.
TEST(SetChains, SortedInsertionStopsAtADamagedChain) {
    set_schema s;
    const int set = s.asc;
    struct row {
        const char* what;
        int member;  // 0, 1, 2: the member of value 10, 20, 30 whose links change
        int next;    // its next link becomes that member's (-1: unchanged)
        bool other;  // its owner becomes another record
        int total;   // the owner's count (-1: unchanged)
    } rows[] = {
        {"the last member leads back to the first", 2, 0, false, -1},
        {"a member leads to itself", 1, 1, false, -1},
        {"a member names another owner", 1, -1, true, -1},
        {"the chain is longer than the count", 0, -1, false, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        db_fixture fresh{s.b};
        std::vector<DB_ADDR> m;
        for (int v : {10, 20, 30}) {
            EXPECT_EQ(fresh.fillnew(s.item, fresh.buf(s.item).put<std::int32_t>(s.val, v)), 0);
            m.push_back(fresh.current());
            fresh.set_current(sys_dba());
            ASSERT_EQ(fresh.setor(set), 0);
            fresh.set_current(m.back());
            ASSERT_EQ(fresh.connect(set), 0);
        }
        ASSERT_EQ(fresh.check(), "");
        // The damage, made in the cached pages.
        char* rec = nullptr;
        ASSERT_EQ(dio_read(m[static_cast<std::size_t>(r.member)], &rec, 0), 0);
        MEM_PTR mp{};
        ASSERT_EQ(r_gmem(set, rec, &mp), 0);
        if (r.next >= 0) mp.next = m[static_cast<std::size_t>(r.next)];
        if (r.other) mp.owner = m[0];
        ASSERT_EQ(r_pmem(set, rec, &mp), 0);
        if (r.total >= 0) {
            ASSERT_EQ(dio_read(sys_dba(), &rec, 0), 0);
            SET_PTR sp{};
            ASSERT_EQ(r_gset(set, rec, &sp), 0);
            sp.total = r.total;
            ASSERT_EQ(r_pset(set, rec, &sp), 0);
        }
        EXPECT_EQ(fresh.fillnew(s.item, fresh.buf(s.item).put<std::int32_t>(s.val, 40)), 0);
        DB_ADDR forty = fresh.current();
        fresh.set_current(sys_dba());
        ASSERT_EQ(fresh.setor(set), 0);
        fresh.set_current(forty);
        testing::internal::CaptureStderr();
        EXPECT_EQ(fresh.connect(set), DBE_SYSERR);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("QXRDM0711E"), std::string::npos) << err;
        testing::internal::CaptureStderr();
        EXPECT_EQ(dt_ismember(s.b.set_number(set), &fresh.task, 0), DBS_EOS);
        // A walk through the chain ends too: at the damaged link, or (the
        // links being sound) at the end.
        fresh.set_current(sys_dba());
        ASSERT_EQ(fresh.setor(set), 0);
        int steps = 0, st = dt_findfm(s.b.set_number(set), &fresh.task, 0);
        for (; st == 0 && steps < 10; ++steps) st = dt_findnm(s.b.set_number(set), &fresh.task, 0);
        EXPECT_EQ(st, r.total >= 0 ? DBS_EOS : DBE_SYSERR) << steps;
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(SetTest, MemberTypesCompareOnlyTheSortFieldsBothHave) {
    own(sys_dba(), s.asc);
    DB_ADDR o31 = new_other(3, 1);
    ASSERT_EQ(db.connect(s.asc), 0);
    DB_ADDR i3 = new_item(3);
    ASSERT_EQ(db.connect(s.asc), 0);
    DB_ADDR o30 = new_other(3, 0);
    ASSERT_EQ(db.connect(s.asc), 0);
    DB_ADDR o32 = new_other(3, 2);
    ASSERT_EQ(db.connect(s.asc), 0);
    // o32 sorts after o31 on the second field; against the item only the
    // first field counts (equal), so it goes behind the item.
    EXPECT_EQ(members(sys_dba(), s.asc), (std::vector<DB_ADDR>{o30, o31, i3, o32}));
    EXPECT_EQ(db.check(), "");
}

TEST_F(SetTest, ConnectAndDisconnectEdges) {
    DB_ADDR boss = new_boss();
    DB_ADDR a = new_item(1), b = new_item(2);
    int set = s.b.set_number(s.last);

    db.set_current(a);
    EXPECT_EQ(dt_connect(set, &db.task, 0), DBE_NOCO);
    own(boss, s.last);
    ASSERT_EQ(connect(a, s.last), 0);
    EXPECT_EQ(connect(a, s.last), DBE_ISOWNED);
    EXPECT_EQ(count(boss, s.last), 1);
    // A boss is no member type of "last".
    EXPECT_EQ(connect(boss, s.last), DBE_INVMEM);

    ASSERT_EQ(connect(b, s.last), 0);
    // Disconnecting the last member: status 1, no current member, the
    // disconnected record current.
    ASSERT_EQ(dt_csmset(set, &b, &db.task, 0), 0);
    EXPECT_EQ(dt_discon(set, &db.task, 0), DBS_EOS);
    EXPECT_EQ(db.current(), b);
    EXPECT_EQ(dt_discon(set, &db.task, 0), DBE_NOCM);
    EXPECT_EQ(dt_ismember(set, &db.task, 0), 1);
    // Disconnecting the only member empties the set.
    ASSERT_EQ(dt_csmset(set, &a, &db.task, 0), 0);
    EXPECT_EQ(dt_discon(set, &db.task, 0), DBS_EOS);
    EXPECT_EQ(count(boss, s.last), 0);
    // findfm on the empty set: 1, current record kept.
    db.set_current(a);
    ASSERT_EQ(dt_setro(set, &db.task, 0), 0);
    EXPECT_EQ(db.current(), boss);
    EXPECT_EQ(dt_findfm(set, &db.task, 0), DBS_EOS);
    EXPECT_EQ(db.current(), boss);
    int type = 0;
    EXPECT_EQ(dt_cmtype(set, &type, &db.task, 0), DBE_NOCM);
    EXPECT_EQ(db.check(), "");
}

TEST_F(SetTest, WalksAndNavigation) {
    DB_ADDR boss = new_boss();
    std::vector<DB_ADDR> items{new_item(1), new_item(2), new_item(3)};
    int set = s.b.set_number(s.last);
    own(boss, s.last);
    for (DB_ADDR it : items) ASSERT_EQ(connect(it, s.last), 0);
    own(boss, s.last);
    // findnm without current member acts as findfm; after the last: 1, record kept.
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    EXPECT_EQ(db.current(), items[0]);
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    EXPECT_EQ(dt_findnm(set, &db.task, 0), DBS_EOS);
    EXPECT_EQ(db.current(), items[2]);
    // findco from a member: owner current, the member the set's current member.
    db.set_current(items[1]);
    ASSERT_EQ(dt_findco(set, &db.task, 0), 0);
    EXPECT_EQ(db.current(), boss);
    int type = 0;
    ASSERT_EQ(dt_cmtype(set, &type, &db.task, 0), 0);
    EXPECT_EQ(type, s.b.record_number(s.item));
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    EXPECT_EQ(db.current(), items[2]);
    // setmr: the current record becomes the member, its owner the owner.
    db.set_current(items[0]);
    ASSERT_EQ(dt_setmr(set, &db.task, 0), 0);
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    EXPECT_EQ(db.current(), items[1]);
    // setom: the boss as member of "staff" becomes the owner of "last".
    own(sys_dba(), s.staff);
    ASSERT_EQ(connect(boss, s.staff), 0);
    ASSERT_EQ(dt_setor(set, &db.task, 0), 0);  // current record is the boss
    db.set_current(items[0]);
    ASSERT_EQ(dt_setom(set, s.b.set_number(s.staff), &db.task, 0), 0);
    EXPECT_EQ(db.members(s.last), items);
    // An unconnected record has no owner.
    DB_ADDR lone = new_item(9);
    EXPECT_EQ(dt_findco(set, &db.task, 0), DBE_NOTCON);
    EXPECT_EQ(db.current(), lone);
    EXPECT_EQ(dt_setmr(set, &db.task, 0), DBE_NOTCON);
    // setor with a record that owns no such set.
    EXPECT_EQ(dt_setor(set, &db.task, 0), DBE_INVOWN);
}

TEST_F(SetTest, DeleteRulesAndDisdel) {
    DB_ADDR boss = new_boss();
    std::vector<DB_ADDR> items{new_item(1), new_item(2), new_item(3)};
    own(boss, s.first);
    for (DB_ADDR it : items) ASSERT_EQ(connect(it, s.first), 0);
    db.set_current(boss);
    EXPECT_EQ(dt_delete(&db.task, 0), DBE_HASMEM);
    db.set_current(items[0]);
    EXPECT_EQ(dt_delete(&db.task, 0), DBE_ISMEM);
    db.set_current(sys_dba());
    EXPECT_EQ(dt_delete(&db.task, 0), DBE_DELSYS);
    // Connect the boss into "staff" too, then disdel it.
    own(sys_dba(), s.staff);
    ASSERT_EQ(connect(boss, s.staff), 0);
    db.set_current(boss);
    ASSERT_EQ(dt_disdel(&db.task, 0), 0);
    EXPECT_EQ(dt_crget(&boss, &db.task, 0), DBE_NOCR);
    for (DB_ADDR it : items) {
        db.set_current(it);
        EXPECT_EQ(dt_ismember(s.b.set_number(s.first), &db.task, 0), 1);
    }
    EXPECT_EQ(count(sys_dba(), s.staff), 0);
    // The deleted owner is no set's current owner any more.
    EXPECT_EQ(dt_findfm(s.b.set_number(s.first), &db.task, 0), DBE_NOCO);
    EXPECT_EQ(db.check(), "");
}

TEST_F(SetTest, RewritingASortFieldMovesTheMember) {
    std::vector<DB_ADDR> items{new_item(1), new_item(3), new_item(5)};
    for (int set : {s.asc, s.desc}) {
        own(sys_dba(), set);
        for (DB_ADDR it : items) ASSERT_EQ(connect(it, set), 0);
    }
    db.set_current(items[0]);
    recbuf r = db.read(s.item);
    r.put<std::int32_t>(s.val, 4);
    ASSERT_EQ(dt_recwrite(r.data(), &db.task, 0), 0);
    EXPECT_EQ(members(sys_dba(), s.asc), (std::vector<DB_ADDR>{items[1], items[0], items[2]}));
    EXPECT_EQ(members(sys_dba(), s.desc), (std::vector<DB_ADDR>{items[2], items[0], items[1]}));
    // Through dt_crwrite as well.
    db.set_current(items[2]);
    std::int32_t zero = 0;
    ASSERT_EQ(dt_crwrite(s.b.field_number(s.val), &zero, &db.task, 0), 0);
    EXPECT_EQ(members(sys_dba(), s.asc), (std::vector<DB_ADDR>{items[2], items[1], items[0]}));
    EXPECT_EQ(db.check(), "");
}

TEST_F(SetTest, SetAndRecordTimestamps) {
    DB_ADDR boss = new_boss();
    std::uint32_t ts = 99;
    ASSERT_EQ(dt_utscr(&ts, &db.task, 0), 0);
    EXPECT_EQ(ts, 1u);  // a timestamped type takes the file's counter
    DB_ADDR it = new_item(1);
    ASSERT_EQ(dt_utscr(&ts, &db.task, 0), 0);
    EXPECT_EQ(ts, 0u);
    own(boss, s.first);
    ASSERT_EQ(connect(it, s.first), 0);
    ASSERT_EQ(dt_utscs(s.b.set_number(s.first), &ts, &db.task, 0), 0);
    EXPECT_EQ(ts, 1u);
    ASSERT_EQ(dt_utsco(s.b.set_number(s.first), &ts, &db.task, 0), 0);
    EXPECT_EQ(ts, 1u);
    ASSERT_EQ(dt_utscm(s.b.set_number(s.first), &ts, &db.task, 0), 0);
    EXPECT_EQ(ts, 0u);
    own(boss, s.last);
    ASSERT_EQ(dt_utscs(s.b.set_number(s.last), &ts, &db.task, 0), 0);
    EXPECT_EQ(ts, 0u);
}

}  // namespace

// A walk goes by the links as they are at each step: members disconnected
// or connected between two steps are skipped or met.
TEST_F(SetTest, AWalkFollowsChangesMadeBetweenItsSteps) {
    std::vector<DB_ADDR> items = next_chain(6);
    int set = s.b.set_number(s.next);
    ASSERT_EQ(dt_findfm(set, &db.task, 0), 0);
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    ASSERT_EQ(db.current(), items[1]);
    // items[2] leaves; the walk, back on items[1], goes on to items[3].
    ASSERT_EQ(dt_csmset(set, &items[2], &db.task, 0), 0);
    ASSERT_EQ(dt_discon(set, &db.task, 0), 0);
    ASSERT_EQ(dt_csmset(set, &items[1], &db.task, 0), 0);
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    EXPECT_EQ(db.current(), items[3]);
    // items[2] comes back after items[3] (next order, items[3] current), and
    // the walk meets it there.
    db.set_current(items[2]);
    ASSERT_EQ(dt_connect(set, &db.task, 0), 0);
    ASSERT_EQ(dt_csmset(set, &items[3], &db.task, 0), 0);
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    EXPECT_EQ(db.current(), items[2]);
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    EXPECT_EQ(db.current(), items[4]);
    // The last member leaves while the walk stands on the one before it.
    ASSERT_EQ(dt_csmset(set, &items[5], &db.task, 0), 0);
    ASSERT_EQ(dt_discon(set, &db.task, 0), DBS_EOS);
    ASSERT_EQ(dt_csmset(set, &items[4], &db.task, 0), 0);
    EXPECT_EQ(dt_findnm(set, &db.task, 0), DBS_EOS);
    EXPECT_EQ(db.current(), items[5]);  // still the disconnected record
    EXPECT_EQ(db.check(), "");
}

// A step taken inside a transaction that is then abandoned read links that
// no longer exist: the next step from the same member follows the links the
// abort brought back, not what the walk read before it.
TEST_F(SetTest, AWalkStepAfterAnAbandonedTransactionFollowsTheRestoredLinks) {
    std::vector<DB_ADDR> items = next_chain(4);
    int set = s.b.set_number(s.next);
    ASSERT_EQ(dt_findfm(set, &db.task, 0), 0);
    ASSERT_EQ(dt_trbegin("gone", &db.task), 0);
    ASSERT_NO_FATAL_FAILURE(step_past_a_disconnect_then_abort(set, items));
    ASSERT_EQ(dt_csmset(set, &items[1], &db.task, 0), 0);
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    EXPECT_EQ(db.current(), items[2]);
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    EXPECT_EQ(db.current(), items[3]);
    EXPECT_EQ(dt_findnm(set, &db.task, 0), DBS_EOS);
    EXPECT_EQ(db.check(), "");
}

// Each step of a walk reads the current member's slot and the next one's,
// and, record timestamps being in use in this database (the boss type has
// them), the new current record's twice more for the current-record and
// member timestamps: four page look-ups.  Reading the record it stands on
// counts the read and the release.  Everything here lies on one page, the
// page of the last look-up, so every look-up is a redundant one.
TEST_F(SetTest, WalkStepsAndRecordReadsCountTheirPageLookups) {
    DB_ADDR boss = new_boss();
    std::vector<DB_ADDR> items{new_item(1), new_item(2), new_item(3), new_item(4)};
    int set = s.b.set_number(s.last);
    own(boss, s.last);
    for (DB_ADDR it : items) ASSERT_EQ(connect(it, s.last), 0);
    own(boss, s.last);
    ASSERT_EQ(dt_findfm(set, &db.task, 0), 0);
    int acc = 0, red = 0, miss = 0;
    for (int step = 1; step < 4; ++step) {
        d_zerocachestats();
        ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
        d_getcachestats(&acc, &red, &miss);
        EXPECT_EQ(db.current(), items[static_cast<size_t>(step)]);
        EXPECT_EQ(acc, 4) << step;
        EXPECT_EQ(red, 4) << step;
        EXPECT_EQ(miss, 0) << step;
    }
    d_zerocachestats();
    EXPECT_EQ(db.read(s.item).get<std::int32_t>(s.val), 4);
    d_getcachestats(&acc, &red, &miss);
    EXPECT_EQ(acc, 2);
    EXPECT_EQ(red, 2);
    // The last step reads only the current member.
    d_zerocachestats();
    EXPECT_EQ(dt_findnm(set, &db.task, 0), DBS_EOS);
    d_getcachestats(&acc, &red, &miss);
    EXPECT_EQ(acc, 1);
    EXPECT_EQ(red, 1);
}

// Two tasks with the same files, slots and set numbers but different
// chains, walked step by step in turn: each walk follows its own task's
// pages only.
TEST(SetTasks, WalksOfTwoTasksTakenInTurnKeepApart) {
    set_schema s1, s2;
    db_fixture one{s1.b}, two{s2.b, 0, 0, "second"};
    int set = s1.b.set_number(s1.last);
    auto fill = [&](db_fixture& db, set_schema& s, bool reversed) {
        EXPECT_EQ(db.fillnew(s.boss, db.buf(s.boss).str(s.bname, "b")), 0);
        DB_ADDR boss = db.current();
        std::vector<DB_ADDR> items;
        for (int v = 0; v < 5; ++v) {
            EXPECT_EQ(
                db.fillnew(s.item, db.buf(s.item).put<std::int32_t>(s.val, v).str(s.name, "x")), 0);
            items.push_back(db.current());
        }
        db.set_current(boss);
        EXPECT_EQ(db.setor(s.last), 0);
        std::vector<DB_ADDR> order = items;
        if (reversed) std::reverse(order.begin(), order.end());
        for (DB_ADDR it : order) {
            db.set_current(it);
            EXPECT_EQ(db.connect(s.last), 0);
        }
        db.set_current(boss);
        EXPECT_EQ(db.setor(s.last), 0);
        return order;
    };
    std::vector<DB_ADDR> want1 = fill(one, s1, false), want2 = fill(two, s2, true);
    ASSERT_EQ(want1.size(), want2.size());
    std::vector<DB_ADDR> got1, got2;
    int st1 = dt_findfm(set, &one.task, 0), st2 = dt_findfm(set, &two.task, 0);
    while (st1 == 0 || st2 == 0) {
        if (st1 == 0) {
            got1.push_back(one.current());
            st1 = dt_findnm(set, &one.task, 0);
        }
        if (st2 == 0) {
            got2.push_back(two.current());
            st2 = dt_findnm(set, &two.task, 0);
        }
    }
    EXPECT_EQ(st1, DBS_EOS);
    EXPECT_EQ(st2, DBS_EOS);
    EXPECT_EQ(got1, want1);
    EXPECT_EQ(got2, want2);
}

// The database is closed between two steps of a walk, another process
// disconnects the member after the current one, and the walk, opened again
// and put back on its member, goes on by what the files hold now.
TEST_F(SetTest, AWalkResumedAfterAReopenFollowsTheFiles) {
    DB_ADDR boss = new_boss();
    std::vector<DB_ADDR> items;
    for (int v = 0; v < 5; ++v) items.push_back(new_item(v));
    int set = s.b.set_number(s.last);
    own(boss, s.last);
    for (DB_ADDR it : items) ASSERT_EQ(connect(it, s.last), 0);
    // The walk starts on a fresh cache, so that the page it stands on comes
    // back to the same place after the reopen below.
    ASSERT_EQ(dt_close(&db.task), 0);
    ASSERT_EQ(dt_open("t", "c", &db.task), 0);
    own(boss, s.last);
    ASSERT_EQ(dt_findfm(set, &db.task, 0), 0);
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    ASSERT_EQ(db.current(), items[1]);
    ASSERT_EQ(dt_close(&db.task), 0);

    // Another process, so that nothing of the change passes through this
    // process's cache.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TASK other{};
        bool ok = dt_opentask(&other) == 0 &&
                  dt_dbwdir(db.dir.path.string().c_str(), &other) == 0 &&
                  dt_dbuserid("other", &other) == 0 && dt_open("t", "c", &other) == 0 &&
                  dt_crset(&boss, &other, 0) == 0 && dt_setor(set, &other, 0) == 0 &&
                  dt_csmset(set, &items[2], &other, 0) == 0 && dt_discon(set, &other, 0) == 0 &&
                  dt_close(&other) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int wst = -1;
    ASSERT_EQ(::waitpid(pid, &wst, 0), pid);
    ASSERT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0);

    ASSERT_EQ(dt_open("t", "c", &db.task), 0);
    own(boss, s.last);
    ASSERT_EQ(dt_csmset(set, &items[1], &db.task, 0), 0);
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    EXPECT_EQ(db.current(), items[3]);
    EXPECT_EQ(db.check(), "");
}

// A step whose member's page left the cache since the step before reads
// the page again, and counts it as the miss it is.
TEST_F(SetTest, AWalkStepAfterItsPageLeftTheCacheCountsTheMiss) {
    DB_ADDR boss = new_boss();
    int set = s.b.set_number(s.last);
    // Members a few pages apart, with records between them that fill more
    // pages than the cache holds.
    std::vector<DB_ADDR> items, fillers;
    const int gap = 8 * db_global.file_table[0].ft_slots;
    for (int k = 0; k < 4; ++k) {
        items.push_back(new_item(k));
        for (int f = 0; f < gap; ++f) fillers.push_back(new_item(100 + f));
    }
    ASSERT_NE(dba_slot(items[1]) / db_global.file_table[0].ft_slots,
              dba_slot(items[2]) / db_global.file_table[0].ft_slots);
    own(boss, s.last);
    for (DB_ADDR it : items) ASSERT_EQ(connect(it, s.last), 0);
    own(boss, s.last);
    ASSERT_EQ(dt_findfm(set, &db.task, 0), 0);
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    ASSERT_EQ(db.current(), items[1]);
    for (DB_ADDR f : fillers) {
        db.set_current(f);
        db.read(s.item);
    }
    cache_counts c = counted_step(set, &db.task);
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(db.current(), items[2]);
    // The member and the next one, each on its own page, then the next
    // one's twice more for the timestamps.
    EXPECT_EQ(c.acc, 4);
    EXPECT_EQ(c.miss, 2);
    EXPECT_EQ(c.red, 2);
    // The same once more after the step has fetched the member after it
    // ahead: that member's page leaves the cache before the next step
    // reads it.  (The member's own page may come back with the records
    // read meanwhile; if so, it is the last page found.)
    const int per = db_global.file_table[0].ft_slots;
    for (size_t f = 0; f < fillers.size(); ++f) {
        // Not the fillers around items[2] and items[3], whose pages they
        // share.
        if (f >= static_cast<size_t>(2 * gap) && f < static_cast<size_t>(3 * gap + 2 * per))
            continue;
        db.set_current(fillers[f]);
        db.read(s.item);
    }
    auto cached = [&](DB_ADDR a) {
        PAGE_ENTRY* pg = nullptr;
        LOOKUP_ENTRY* lu = nullptr;
        return dio_findpg(0, (dba_slot(a) - 1) / per + 1, nullptr, &pg, &lu) == 0;
    };
    bool member_page = cached(items[2]);
    ASSERT_FALSE(cached(items[3]));
    c = counted_step(set, &db.task);
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(db.current(), items[3]);
    EXPECT_EQ(c.acc, 4);
    EXPECT_EQ(c.miss, member_page ? 1 : 2);
    EXPECT_EQ(c.red, member_page ? 3 : 2);
    EXPECT_EQ(dt_findnm(set, &db.task, 0), DBS_EOS);
}

// A walk that took a step inside a transaction whose change is then
// aborted goes on by the links as they were before it.
TEST_F(SetTest, AWalkAfterAnAbortFollowsTheLinksBeforeIt) {
    DB_ADDR boss = new_boss();
    std::vector<DB_ADDR> items;
    for (int v = 0; v < 4; ++v) items.push_back(new_item(v));
    int set = s.b.set_number(s.last);
    own(boss, s.last);
    for (DB_ADDR it : items) ASSERT_EQ(connect(it, s.last), 0);
    ASSERT_EQ(dt_trbegin("walk", &db.task), 0);
    own(boss, s.last);
    ASSERT_NO_FATAL_FAILURE(step_past_a_disconnect_then_abort(set, items));
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    EXPECT_EQ(db.current(), items[2]);
    EXPECT_EQ(db.check(), "");
}

namespace {

// The data-table slot that holds a task's page of file 0, -1 when none.
int cached_slot(const TASK& t, std::int64_t page) {
    for (int i = 0; i < db_pgtab_sz; ++i)
        if (db_lookup[i].task.v == t.v && db_lookup[i].file == 0 && db_lookup[i].pageno == page)
            return i;
    return -1;
}

std::int64_t page_of(DB_ADDR a) {
    return (dba_slot(a) - 1) / db_global.file_table[0].ft_slots + 1;
}

// Reads records of type `rec` through `f` until the page of `target` lies
// in data-table slot `slot`: the target is read, and while it lands
// elsewhere, `churn` (records on pages of their own) is read until the
// target has left the cache, then a few more of them (one more each time,
// so that the clock stands elsewhere each time), and the target again.
// After every read `keep` runs.
bool load_into_slot(db_fixture& f, int rec, DB_ADDR target, int slot,
                    const std::vector<DB_ADDR>& churn, const std::function<void()>& keep) {
    size_t next = 0;
    auto read = [&](DB_ADDR r) {
        f.set_current(r);
        f.read(rec);
        keep();
    };
    for (int attempt = 0; attempt < 8 * db_pgtab_sz; ++attempt) {
        for (int guard = 0; cached_slot(f.task, page_of(target)) >= 0; ++guard) {
            if (guard > 4 * db_pgtab_sz) return false;
            read(churn[next++ % churn.size()]);
        }
        for (int k = 0; k < attempt % db_pgtab_sz; ++k) read(churn[next++ % churn.size()]);
        read(target);
        if (cached_slot(f.task, page_of(target)) == slot) return true;
    }
    return false;
}

}  // namespace

// Between two steps of a walk the page of the member after the current one
// leaves its cache slot, and another page comes into that slot: a page of
// the same task, or the same page of the same file of another task (whose
// records are not connected).  The current member's page stays where it was
// and is the last one found.  The step reads the next member from its own
// page, which it loads again.
TEST(SetWalks, AStepReadsTheNextMemberWhereItsPageIsNow) {
    for (bool other_task : {false, true}) {
        SCOPED_TRACE(other_task ? "another task's page" : "a page of the same task");
        set_schema s, s2;
        db_fixture db{s.b}, two{s2.b, 0, 0, "second"};
        const int per = db_global.file_table[0].ft_slots;
        // Each item on a page of its own; then pages of fillers.
        auto fill = [&](db_fixture& f, set_schema& sc, std::vector<DB_ADDR>* items,
                        std::vector<DB_ADDR>* churn) {
            EXPECT_EQ(f.fillnew(sc.boss, f.buf(sc.boss).str(sc.bname, "b")), 0);
            EXPECT_EQ(f.current(), make_dba(0, 2));
            for (int k = 0; k < 4 * per + 24 * per; ++k) {
                EXPECT_EQ(f.fillnew(sc.item, f.buf(sc.item).put<std::int32_t>(sc.val, k)), 0);
                if (k % per == 0) (k < 4 * per ? items : churn)->push_back(f.current());
            }
        };
        std::vector<DB_ADDR> items, churn, items2, churn2;
        fill(two, s2, &items2, &churn2);
        fill(db, s, &items, &churn);
        ASSERT_EQ(items, items2);
        DB_ADDR boss = make_dba(0, 2);
        int set = s.b.set_number(s.last);
        db.set_current(boss);
        ASSERT_EQ(db.setor(s.last), 0);
        for (DB_ADDR it : items) {
            db.set_current(it);
            ASSERT_EQ(db.connect(s.last), 0);
        }
        db.set_current(boss);
        ASSERT_EQ(db.setor(s.last), 0);
        ASSERT_EQ(dt_findfm(set, &db.task, 0), 0);
        ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
        ASSERT_EQ(db.current(), items[1]);

        const int held = cached_slot(db.task, page_of(items[1]));
        const int ahead = cached_slot(db.task, page_of(items[2]));
        ASSERT_GE(held, 0);
        ASSERT_GE(ahead, 0);
        auto keep = [&] {
            db.set_current(items[1]);
            db.read(s.item);
        };
        if (other_task)
            ASSERT_TRUE(load_into_slot(two, s2.item, items2[2], ahead, churn2, keep));
        else
            ASSERT_TRUE(load_into_slot(db, s.item, churn.back(), ahead,
                                       {churn.begin(), churn.end() - 1}, keep));
        ASSERT_EQ(cached_slot(db.task, page_of(items[1])), held);
        ASSERT_EQ(cached_slot(db.task, page_of(items[2])), -1);
        keep();

        cache_counts c = counted_step(set, &db.task);
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(db.current(), items[2]);
        // The current member again, the next one loaded, its timestamps.
        EXPECT_EQ(c.acc, 4);
        EXPECT_EQ(c.red, 3);
        EXPECT_EQ(c.miss, 1);
        ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
        EXPECT_EQ(db.current(), items[3]);
        EXPECT_EQ(dt_findnm(set, &db.task, 0), DBS_EOS);
    }
}

// A walk whose members lie by turns on two pages that stay cached: each
// step finds the current member's page as the last one found (a redundant
// access) and the next member's page as a plain hit, and, with record
// timestamps in use, the next member's page twice more for them; both pages
// get the clock's used mark.
TEST(SetWalks, StepsBetweenTwoCachedPagesCountHitsAndMarkBothPages) {
    for (bool stamped : {true, false}) {
        SCOPED_TRACE(stamped ? "record timestamps" : "no timestamps");
        dbd::builder b{1024};
        int data = b.file("t.d01", 'd');
        int box = b.record("box", data, stamped);
        b.field(box, "no", 'i');
        int item = b.record("item", data);
        b.field(item, "v", 'i');
        int holds = b.set("holds", 'l', box);
        b.member(holds, item);
        db_fixture db{b};
        const int set = b.set_number(holds);
        ASSERT_EQ(db.fillnew(box, db.buf(box)), 0);
        DB_ADDR boss = db.current();
        const int per = db_global.file_table[0].ft_slots;
        std::vector<DB_ADDR> on2, on3;
        for (int k = 0; k < 3 * per; ++k) {
            ASSERT_EQ(db.fillnew(item, db.buf(item)), 0);
            DB_ADDR it = db.current();
            if (page_of(it) == 2) on2.push_back(it);
            if (page_of(it) == 3) on3.push_back(it);
        }
        std::vector<DB_ADDR> chain;
        for (size_t k = 0; k < 4; ++k) {
            chain.push_back(on2.at(k));
            chain.push_back(on3.at(k));
        }
        db.set_current(boss);
        ASSERT_EQ(db.setor(holds), 0);
        for (DB_ADDR it : chain) {
            db.set_current(it);
            ASSERT_EQ(db.connect(holds), 0);
        }
        db.set_current(boss);
        ASSERT_EQ(db.setor(holds), 0);
        // findfm reads the owner last (for the set timestamp): the step after
        // it does not start on the page last found.
        ASSERT_EQ(dt_findfm(set, &db.task, 0), 0);
        ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
        for (size_t k = 2; k < chain.size(); ++k) {
            SCOPED_TRACE(k);
            const int from = cached_slot(db.task, page_of(chain[k - 1]));
            const int to = cached_slot(db.task, page_of(chain[k]));
            ASSERT_GE(from, 0);
            ASSERT_GE(to, 0);
            ASSERT_NE(from, to);
            engine_test_set_used_mark(from, false);
            engine_test_set_used_mark(to, false);
            cache_counts c = counted_step(set, &db.task);
            ASSERT_EQ(c.status, 0);
            EXPECT_EQ(db.current(), chain[k]);
            EXPECT_EQ(c.acc, stamped ? 4 : 2);
            EXPECT_EQ(c.red, stamped ? 3 : 1);
            EXPECT_EQ(c.miss, 0);
            EXPECT_TRUE(engine_test_used_mark(from));
            EXPECT_TRUE(engine_test_used_mark(to));
        }
        EXPECT_EQ(dt_findnm(set, &db.task, 0), DBS_EOS);
    }
}

// A walk over members that lie at even steps through their file for a
// while and then do not, in either direction, with slots one step on that
// hold later members of the same set or records outside it: each step
// goes by the links, and counts its page look-ups as any step does.
TEST_F(SetTest, AWalkGoesByTheLinksWhereverItsMembersLie) {
    DB_ADDR boss = new_boss();
    std::vector<DB_ADDR> items;
    for (int v = 0; v < 60; ++v) {
        items.push_back(new_item(v));
        if (v % 9 == 4) new_other(v, v);
    }
    ASSERT_GT(dba_slot(items.back()) / db_global.file_table[0].ft_slots,
              dba_slot(items.front()) / db_global.file_table[0].ft_slots + 1);
    std::vector<int> order;
    for (int k = 0; k < 60; k += 7) order.push_back(k);  // even steps
    for (int k = 58; k > 0; k -= 3)                      // back, then breaking off
        if (k % 7 != 0) order.push_back(k);
    for (int k = 1; k < 60; ++k)
        if (std::find(order.begin(), order.end(), k) == order.end()) order.push_back(k);
    ASSERT_EQ(order.size(), items.size());
    int set = s.b.set_number(s.last);
    own(boss, s.last);
    for (int k : order) ASSERT_EQ(connect(items[static_cast<size_t>(k)], s.last), 0);
    own(boss, s.last);
    std::vector<DB_ADDR> got;
    int st = dt_findfm(set, &db.task, 0);
    while (st == 0) {
        got.push_back(db.current());
        int acc = 0, red = 0, miss = 0;
        d_zerocachestats();
        st = dt_findnm(set, &db.task, 0);
        d_getcachestats(&acc, &red, &miss);
        // The member and the next one, and the next one twice more for
        // the timestamps; the last step reads only the member.
        EXPECT_EQ(acc, st == 0 ? 4 : 1) << got.size();
        EXPECT_EQ(miss, 0) << got.size();
    }
    EXPECT_EQ(st, DBS_EOS);
    std::vector<DB_ADDR> want;
    for (int k : order) want.push_back(items[static_cast<size_t>(k)]);
    EXPECT_EQ(got, want);
    EXPECT_EQ(db.check(), "");
}

// A member whose back link is damaged (it names the member before the one
// the walk stands on; the member after it names that one instead): the
// step onto it is refused, and so is the same step taken again, which
// neither skips the damaged member nor moves the currency.
TEST_F(SetTest, AStepRefusedAtADamagedLinkIsRefusedAgain) {
    DB_ADDR boss = new_boss();
    std::vector<DB_ADDR> items;
    for (int v = 0; v < 4; ++v) items.push_back(new_item(v));
    const int set = s.b.set_number(s.last);
    own(boss, s.last);
    for (DB_ADDR it : items) ASSERT_EQ(connect(it, s.last), 0);
    auto relink = [&](DB_ADDR rec_at, DB_ADDR prev) {
        char* rec = nullptr;
        ASSERT_EQ(dio_read(rec_at, &rec, 0), 0);
        MEM_PTR mp{};
        ASSERT_EQ(r_gmem(s.last, rec, &mp), 0);
        mp.prev = prev;
        ASSERT_EQ(r_pmem(s.last, rec, &mp), 0);
    };
    relink(items[2], items[0]);
    relink(items[3], items[1]);
    own(boss, s.last);
    ASSERT_EQ(dt_findfm(set, &db.task, 0), 0);
    ASSERT_EQ(dt_findnm(set, &db.task, 0), 0);
    ASSERT_EQ(db.current(), items[1]);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        testing::internal::CaptureStderr();
        EXPECT_EQ(dt_findnm(set, &db.task, 0), DBE_SYSERR);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("QXRDM0711E"), std::string::npos) << err;
        EXPECT_EQ(db.current(), items[1]);
        EXPECT_EQ(db_global.curr_mem[s.last], items[1]);
    }
}

// A live slot that holds another slot's address (damage in the data file):
// every call that would change it in place refuses with -913, naming the
// file, and changes nothing of it or of its neighbours.
TEST_F(SetTest, ASlotThatDoesNotHoldItsOwnAddressIsChangedByNoCall) {
    DB_ADDR boss = new_boss();
    std::vector<DB_ADDR> items{new_item(1), new_item(2), new_item(3)};
    own(boss, s.last);
    for (DB_ADDR it : items) ASSERT_EQ(connect(it, s.last), 0);
    DB_ADDR lone = new_item(4);
    const int len = s.b.layout(s.item).slot_len;
    auto bytes = [&](DB_ADDR at) {
        char* rec = nullptr;
        EXPECT_EQ(dio_read(at, &rec, 0), 0);
        return std::string(rec, static_cast<std::size_t>(len));
    };
    // The slot holds the address of another live slot of its type.
    auto hold_address = [&](DB_ADDR at, DB_ADDR other) {
        char* rec = nullptr;
        ASSERT_EQ(dio_read(at, &rec, 0), 0);
        put_dba(rec + SLOT_DBA, other);
    };
    hold_address(items[1], items[0]);
    hold_address(lone, items[2]);
    const std::vector<DB_ADDR> all{boss, items[0], items[1], items[2], lone};
    std::vector<std::string> before;
    for (DB_ADDR at : all) before.push_back(bytes(at));

    const int last = s.b.set_number(s.last);
    char name[16] = "renamed";
    auto rewrite = [&](DB_ADDR at) {
        db.set_current(at);
        return dt_recwrite(db.buf(s.item).put<std::int32_t>(s.val, 9).str(s.name, "y").data(),
                           &db.task, 0);
    };
    struct row {
        const char* what;
        std::function<int()> call;
    } rows[] = {
        {"disconnecting the member before it",
         [&] {
             dt_csmset(last, &items[0], &db.task, 0);
             return dt_discon(last, &db.task, 0);
         }},
        {"disconnecting the member after it",
         [&] {
             dt_csmset(last, &items[2], &db.task, 0);
             return dt_discon(last, &db.task, 0);
         }},
        {"connecting it", [&] { return connect(lone, s.last); }},
        {"writing a field of it",
         [&] {
             db.set_current(items[1]);
             return dt_crwrite(s.b.field_number(s.name), name, &db.task, 0);
         }},
        {"rewriting it", [&] { return rewrite(items[1]); }},
        {"rewriting a record outside the sets", [&] { return rewrite(lone); }},
        {"deleting it",
         [&] {
             db.set_current(lone);
             return dt_delete(&db.task, 0);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        own(boss, s.last);
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.call(), DBE_INVFILE);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("QXRDM0718E"), std::string::npos) << err;
        EXPECT_NE(err.find("t.d01 is damaged"), std::string::npos) << err;
        for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(bytes(all[i]), before[i]) << i;
    }
    // With the addresses mended the database is as it was.
    hold_address(items[1], items[1]);
    hold_address(lone, lone);
    EXPECT_EQ(db.check(), "");
    EXPECT_EQ(members(boss, s.last), items);
}

// Reading the operation log of fixture qibs at feature levels 6, 7 and 8:
// batches across the 128-entry boundary in both directions, start orders
// and order bounds, filters (a batch wholly filtered out, the gap check
// with its three messages), events present and gone, peek and brief
// readings, the data versions of branch creations and checkins, partial
// frees that keep their batches, an entry with two events, the wide epoch
// row, payloads that do not decode and the payload decoder's fuzz seeds
// stored as entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_admin.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "fixture/qib_builder.h"
#include "map/map_fixture.h"
#include "oplog/oplog_entry_fixture.h"
#include "oplog/oplog_values.h"
#include "qib/map_cache.h"
#include "ks/ez_xdr.h"
#include "qib/oplog.h"
#include "qib/oplog_data.h"
#include "qib/replica.h"
#include "tbs/status.h"

namespace {

using qib_build::InfoTest;

// An element-creation payload, the same bytes for every entry.
std::vector<char> sample_payload() {
    qib_oplog_data_t d;
    oplog_values::gen g(11);
    oplog_values::fill(&d, 31, g, {});
    oplog_values::bytes b;
    EXPECT_TRUE(oplog_values::encode(&d, &b));
    EXPECT_TRUE(oplog_values::release(&d));
    return std::vector<char>(b.begin(), b.end());
}

class OplogEntries : public InfoTest {
protected:
    void SetUp() override {
        InfoTest::SetUp();
        payload = sample_payload();
    }
    // One entry of the replica with the id (0: the next of this replica's
    // own) and the events; its order.
    qib_oplog_order_t append(tbs_dbid_t replica, qib_oplog_id_t id = 0,
                             std::vector<tbs_dbid_t> events = {}, std::int32_t op_time = 0,
                             std::vector<char>* bytes = nullptr) {
        std::vector<char>& p = bytes != nullptr ? *bytes : payload;
        qib_oplog_order_t o = 0;
        EXPECT_EQ(b().q().update([&, dbh = b().q().h](auto) {
            db_oplog_entry_t e{};
            e.replica = replica;
            e.oplog_id = id;
            e.event_time = op_time;
            e.nevents = static_cast<std::int32_t>(events.size());
            e.events = events.empty() ? nullptr : events.data();
            e.payload = p.data();
            e.payload_len = static_cast<std::uint32_t>(p.size());
            return db_oplog_append_entry(dbh, &e, &o);
        }),
                  DB_OK);
        return o;
    }
    void grow_replicas() {
        self = b().this_replica(0);
        peer = b().object(24, "peer");
    }
    // Reads the whole log max at a time (each call's entries freed after
    // it); the orders handed out.
    std::vector<qib_oplog_order_t> read_all(int backward, qib_oplog_order_t start, int max,
                                            const std::vector<qib_epoch_row_entry_t>& filter = {},
                                            qib_oplog_order_t bound = 0) {
        std::vector<qib_oplog_order_t> got;
        std::vector<qib_oplog_ent_t> ents(static_cast<std::size_t>(max));
        std::vector<qib_event_legacy_info_t> evs(static_cast<std::size_t>(max));
        qib_oplog_cursor_t* cursor = nullptr;
        for (int guard = 0; guard < 10000; ++guard) {
            int n = -1;
            const tbs_status_t st = oplog_next_entries(
                h, backward, start, bound, static_cast<int>(filter.size()),
                filter.empty() ? nullptr : filter.data(), max, 0, 0, evs.data(), &cursor,
                ents.data(), &n);
            EXPECT_EQ(st, 0);
            if (st != 0) break;
            for (int i = 0; i < n; ++i) got.push_back(ents[static_cast<std::size_t>(i)].order);
            EXPECT_EQ(oplog_free_entries(h, &cursor, n, ents.data()), 0);
            if (n < max) break;
        }
        EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);
        EXPECT_EQ(cursor, nullptr);
        return got;
    }
    std::vector<char> payload;
    tbs_dbid_t self = 0, peer = 0;
};

std::vector<qib_oplog_order_t> range(qib_oplog_order_t from, qib_oplog_order_t to) {
    std::vector<qib_oplog_order_t> v;
    if (from <= to)
        for (qib_oplog_order_t o = from; o <= to; ++o) v.push_back(o);
    else
        for (qib_oplog_order_t o = from; o >= to; --o) v.push_back(o);
    return v;
}

TEST_P(OplogEntries, BatchesAcrossTheBoundaryInBothDirections) {
    grow_replicas();
    // Two entries scrubbed first, so that a bound can lie below the first.
    const qib_oplog_order_t early[] = {append(self), append(self)};
    ASSERT_EQ(b().q().update(
                  [&, dbh = b().q().h](auto) { return db_oplog_delete_entries(dbh, early, 2); }),
              DB_OK);
    std::vector<qib_oplog_order_t> orders;
    for (int i = 0; i < 300; ++i) orders.push_back(append(self));
    open_handle();
    const qib_oplog_order_t first = orders.front(), last = orders.back();
    EXPECT_EQ(read_all(0, 0, 50), range(first, last));
    EXPECT_EQ(read_all(0, 0, 300), range(first, last));
    EXPECT_EQ(read_all(1, 0, 77), range(last, first));
    // A start order comes first itself, in either direction.
    EXPECT_EQ(read_all(0, first + 4, 7), range(first + 4, last));
    EXPECT_EQ(read_all(1, first + 4, 7), range(first + 4, first));
    // The bound stops the reading at the entry past it, and the cursor stays
    // done; a bound below the first entry hands out nothing.
    EXPECT_EQ(read_all(0, 0, 40, {}, first + 129), range(first, first + 129));
    EXPECT_TRUE(read_all(0, 0, 40, {}, first - 1).empty());
    expect_clean();
}

TEST_P(OplogEntries, EntryFieldsAndTheirEvents) {
    grow_replicas();
    const tbs_dbid_t gone = b().event(b().object(5, "f"), 0, 3, 100, 5, "ann", "dev", "first");
    const tbs_dbid_t kept =
        b().event(b().object(5, "g"), 0, 4, 200, 6, "bob", "ops", "second", "h2");
    append(peer, 41, {gone}, 1000);
    append(peer, 42, {kept}, 2000);
    append(self, 0, {}, 3000);
    ASSERT_EQ(b().q().update([&, dbh = b().q().h](auto) { return db_event_delete(dbh, gone); }),
              DB_OK);
    open_handle();
    tbs_oid_t peer_oid{};
    ASSERT_EQ(map_obj_get_oid(h, peer, &peer_oid), 0);
    qib_oplog_ent_t e[3]{};
    qib_event_legacy_info_t ev[3]{};
    qib_oplog_cursor_t* cursor = nullptr;
    int n = 0;
    ASSERT_EQ(oplog_next_entries(h, 0, 0, 0, 0, nullptr, 3, 0, 0, ev, &cursor, e, &n), 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(e[0].op, 31);
    EXPECT_EQ(std::memcmp(&e[0].replica, &peer_oid, sizeof peer_oid), 0);
    EXPECT_EQ(e[0].oplog_id, 41u);
    EXPECT_EQ(e[0].op_time, 1000);
    EXPECT_EQ(e[0].event_present, 0);  // its event is gone
    EXPECT_EQ(e[0].event, nullptr);
    EXPECT_EQ(e[1].event_present, 1);
    ASSERT_EQ(e[1].event, &ev[1]);
    EXPECT_STREQ(e[1].event->user, "bob");
    EXPECT_STREQ(e[1].event->comment, "second");
    EXPECT_EQ(e[1].event->time, 200);
    EXPECT_EQ(e[1].data_size, payload.size());
    EXPECT_EQ(std::memcmp(e[1].data, payload.data(), payload.size()), 0);
    EXPECT_EQ(e[2].oplog_id, 1u);
    EXPECT_EQ(e[2].cr, nullptr);
    const tbs_oid_t nil{};
    EXPECT_EQ(std::memcmp(&e[2].data_version, &nil, sizeof nil), 0);
    EXPECT_EQ(oplog_free_entries(h, &cursor, n, e), 0);
    EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);

    // Brief: no events at all, and no room for them needed.
    ASSERT_EQ(oplog_next_entries(h, 0, 0, 0, 0, nullptr, 3, 0, 1, nullptr, &cursor, e, &n), 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(e[1].event, nullptr);
    EXPECT_EQ(oplog_free_entries(h, &cursor, n, e), 0);
    EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);

    // Peek: the first entry that passes, with its event, and stop.
    const std::vector<qib_epoch_row_entry_t> lacks_42{{peer, 41}};
    ASSERT_EQ(oplog_next_entries(h, 0, 0, 0, 1, lacks_42.data(), 3, 1, 0, ev, &cursor, e, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(e[0].oplog_id, 42u);
    EXPECT_EQ(e[0].event_present, 1);
    EXPECT_EQ(oplog_free_entries(h, &cursor, n, e), 0);
    EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);

    // A maximum of 0 makes the cursor and hands out nothing.
    ASSERT_EQ(oplog_next_entries(h, 0, 0, 0, 0, nullptr, 0, 0, 0, ev, &cursor, e, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_NE(cursor, nullptr);
    EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);
    expect_clean();
}

TEST_P(OplogEntries, AWhollyFilteredBatchIsFollowedInTheSameCall) {
    grow_replicas();
    for (int i = 0; i < OPLOG_BATCH; ++i) append(self);
    std::vector<qib_oplog_order_t> wanted;
    for (qib_oplog_id_t id = 1; id <= 5; ++id) wanted.push_back(append(peer, id));
    open_handle();
    // The peer has none of the peer's; this replica's own are all filtered
    // out (no pair names this replica).
    const std::vector<qib_epoch_row_entry_t> filter{{peer, 0}};
    qib_oplog_ent_t e[10]{};
    qib_event_legacy_info_t ev[10]{};
    qib_oplog_cursor_t* cursor = nullptr;
    int n = 0;
    ASSERT_EQ(oplog_next_entries(h, 0, 0, 0, 1, filter.data(), 10, 0, 0, ev, &cursor, e, &n), 0);
    ASSERT_EQ(n, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(e[i].order, wanted[static_cast<std::size_t>(i)]);
    EXPECT_EQ(oplog_free_entries(h, &cursor, n, e), 0);
    EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);
    // A pair whose id is the last the log has of its replica lacks nothing.
    EXPECT_TRUE(read_all(0, 0, 10, {{peer, 5}}).empty());
    expect_clean();
}

TEST_P(OplogEntries, AGapForAFilterPairIsReportedAndNothingHandedOut) {
    grow_replicas();
    append(peer, 7);
    append(peer, 9);  // 8 never arrived
    const qib_epoch_row_entry_t knows{peer, 9};
    ASSERT_EQ(b().q().update([&, dbh = b().q().h](auto) {
        return db_replica_set_epoch_row_entry(dbh, self, &knows);
    }),
              DB_OK);
    open_handle();
    const std::vector<qib_epoch_row_entry_t> filter{{peer, 7}};
    qib_oplog_ent_t e[4]{};
    qib_event_legacy_info_t ev[4]{};
    qib_oplog_cursor_t* cursor = nullptr;
    int n = -1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(oplog_next_entries(h, 0, 0, 0, 1, filter.data(), 4, 0, 0, ev, &cursor, e, &n),
              TBS_ST_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_NE(err.find("Can not find oplog from replica \"peer\" with id 7"), std::string::npos)
        << err;
    EXPECT_NE(err.find("First oplog entry from replica \"peer\" is 9"), std::string::npos) << err;
    EXPECT_NE(err.find("Gap in oplog entries may indicate missing oplog entries."),
              std::string::npos)
        << err;
    // Without later entries of the peer here the pair takes no part.
    grow([&] {
        const qib_epoch_row_entry_t only7{peer, 7};
        ASSERT_EQ(b().q().update([&, dbh = b().q().h](auto) {
            return db_replica_set_epoch_row_entry(dbh, self, &only7);
        }),
                  DB_OK);
    });
    EXPECT_EQ(read_all(0, 0, 4, {{peer, 7}}).size(), 1u);
    expect_clean();
}

TEST_P(OplogEntries, PartialFreesKeepTheirBatches) {
    grow_replicas();
    for (int i = 0; i < 2 * OPLOG_BATCH + 10; ++i) append(self);
    open_handle();
    constexpr int max = 100;
    std::vector<qib_oplog_ent_t> a(max), b2(max), c(max);
    std::vector<qib_event_legacy_info_t> ev(max);
    qib_oplog_cursor_t* cursor = nullptr;
    int na = 0, nb = 0, nc = 0;
    ASSERT_EQ(oplog_next_entries(h, 0, 0, 0, 0, nullptr, max, 0, 0, ev.data(), &cursor, a.data(),
                                 &na),
              0);
    ASSERT_EQ(oplog_next_entries(h, 0, 0, 0, 0, nullptr, max, 0, 0, ev.data(), &cursor, b2.data(),
                                 &nb),
              0);
    // The first call's entries freed: the second call's, in the same and
    // the next batch, are still readable.
    ASSERT_EQ(oplog_free_entries(h, &cursor, na, a.data()), 0);
    for (int i = 0; i < nb; ++i)
        ASSERT_EQ(std::memcmp(b2[static_cast<std::size_t>(i)].data, payload.data(), payload.size()),
                  0);
    ASSERT_EQ(oplog_next_entries(h, 0, 0, 0, 0, nullptr, max, 0, 0, ev.data(), &cursor, c.data(),
                                 &nc),
              0);
    EXPECT_EQ(na + nb + nc, 2 * OPLOG_BATCH + 10);
    // Freeing in halves: the rest stays readable after each.
    ASSERT_EQ(oplog_free_entries(h, &cursor, 50, b2.data()), 0);
    for (int i = 50; i < nb; ++i)
        ASSERT_EQ(std::memcmp(b2[static_cast<std::size_t>(i)].data, payload.data(), payload.size()),
                  0);
    ASSERT_EQ(oplog_free_entries(h, &cursor, nb - 50, b2.data() + 50), 0);
    for (int i = 0; i < nc; ++i)
        ASSERT_EQ(std::memcmp(c[static_cast<std::size_t>(i)].data, payload.data(), payload.size()),
                  0);
    ASSERT_EQ(oplog_free_entries(h, &cursor, nc, c.data()), 0);
    EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);
    expect_clean();
}

TEST_P(OplogEntries, BatchesGoBackInReadingOrderWhenSlotsAreReused) {
    // Reading max 100 and freeing after each call reuses the first slot for
    // the third batch while the second still has entries out.
    grow_replicas();
    for (int i = 0; i < 5 * OPLOG_BATCH; ++i) append(self);
    open_handle();
    constexpr int max = 100;
    std::vector<qib_oplog_ent_t> prev(max), cur(max);
    std::vector<qib_event_legacy_info_t> ev(max);
    qib_oplog_cursor_t* cursor = nullptr;
    int np = 0, total = 0;
    for (;;) {
        int n = 0;
        ASSERT_EQ(oplog_next_entries(h, 0, 0, 0, 0, nullptr, max, 0, 0, ev.data(), &cursor,
                                     cur.data(), &n),
                  0);
        total += n;
        // The previous call's entries are freed only now: this call's stay
        // readable whatever batches the free gives back.
        ASSERT_EQ(oplog_free_entries(h, &cursor, np, prev.data()), 0);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(
                std::memcmp(cur[static_cast<std::size_t>(i)].data, payload.data(), payload.size()),
                0);
        std::swap(prev, cur);
        np = n;
        if (n < max) break;
    }
    EXPECT_EQ(total, 5 * OPLOG_BATCH);
    ASSERT_EQ(oplog_free_entries(h, &cursor, np, prev.data()), 0);
    EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);
    expect_clean();
}

TEST_P(OplogEntries, AnUndecodablePayloadEndsTheReading) {
    grow_replicas();
    append(self);
    std::vector<char> bad{0, 0, 0, 31, 1};
    append(self, 0, {}, 0, &bad);
    open_handle();
    qib_oplog_ent_t e[4]{};
    qib_event_legacy_info_t ev[4]{};
    qib_oplog_cursor_t* cursor = nullptr;
    int n = -1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(oplog_next_entries(h, 0, 0, 0, 0, nullptr, 4, 0, 0, ev, &cursor, e, &n),
              TBS_ST_ERROR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_NE(err.find("xdr_qib_oplog_data_t (decode)"), std::string::npos) << err;
    expect_clean();
}

// The version whose data goes with a branch creation or a checkin: only
// with the entry's event, only for a version of this qib that has data
// here; the rest keep the null oid.
TEST_P(OplogEntries, TheDataVersionOfBranchCreationsAndCheckins) {
    grow_replicas();
    const tbs_dbid_t main_t = b().brtype("main");
    const tbs_dbid_t wc_t = b().type(13, "wc_binary");
    tbs_dbid_t wc_main = 0;
    const tbs_dbid_t wc = b().element(main_t, 5, "w", wc_t, &wc_main);
    const tbs_dbid_t with_data = b().version(wc_main), bare = b().version(wc_main);
    const tbs_dbid_t pools[4] = {0, b().object(12, "src"), b().object(12, "dop"),
                                 b().object(12, "clt")};
    ASSERT_EQ(b().q().update([&, dbh = b().q().h](auto) {
        return oplog_test::give_data(dbh, wc_t, wc, pools, with_data);
    }),
              DB_OK);
    tbs_oid_t data_oid{}, bare_oid{}, stranger{};
    ASSERT_EQ(b().q().update([&, dbh = b().q().h](auto) {
        int r = db_obj_get_oid(dbh, with_data, &data_oid);
        if (r == DB_OK) r = db_obj_get_oid(dbh, bare, &bare_oid);
        return r;
    }),
              DB_OK);
    stranger = data_oid;
    stranger.node[5] ^= 0x5a;
    const tbs_dbid_t ev = b().event(b().object(5, "f"), 0, 3, 100, 5, "ann", "dev", "c");
    struct kase {
        qib_oplog_op_t op;
        const tbs_oid_t* ver;
        bool with_event;
        bool gets_it;
    };
    const std::vector<kase> cases{
        {172, &data_oid, true, true},   {172, &data_oid, false, false},
        {172, &bare_oid, true, false},  {172, &stranger, true, false},
        {38, &data_oid, true, true},    {218, &data_oid, true, true},
        {33, &data_oid, true, true},    {139, &data_oid, true, true},
        {170, &data_oid, true, true},   {31, &data_oid, true, false},
        // Derived-object checkins of the branch's first version, which has
        // no predecessor.
        {173, &data_oid, true, true},   {39, &data_oid, true, true},
    };
    std::vector<std::vector<char>> bytes;
    for (const kase& c : cases) {
        qib_oplog_data_t d{};
        d.op = c.op;
        switch (c.op) {
        case 172: d.u.checkin.ver = *c.ver; break;
        case 38: d.u.checkin_v6.ver = *c.ver; break;
        case 218: d.u.mkbranch.ver = *c.ver; break;
        case 33: d.u.mkbranch_v3.ver = *c.ver; break;
        case 139: d.u.mkbranch_v6.ver = *c.ver; break;
        case 170: d.u.mkbranch_v7.ver = *c.ver; break;
        case 173: d.u.checkin_do.ver = *c.ver; break;
        case 39: d.u.checkin_do_v6.ver = *c.ver; break;
        default: break;
        }
        bytes.push_back(oplog_test::encoded(&d));
        ASSERT_FALSE(bytes.back().empty()) << c.op;
    }
    for (std::size_t i = 0; i < cases.size(); ++i)
        append(self, 0, cases[i].with_event ? std::vector<tbs_dbid_t>{ev} : std::vector<tbs_dbid_t>{},
               0, &bytes[i]);
    open_handle();
    const int max = static_cast<int>(cases.size());
    std::vector<qib_oplog_ent_t> e(cases.size());
    std::vector<qib_event_legacy_info_t> evs(cases.size());
    qib_oplog_cursor_t* cursor = nullptr;
    int n = 0;
    ASSERT_EQ(oplog_next_entries(h, 0, 0, 0, 0, nullptr, max, 0, 0, evs.data(), &cursor, e.data(),
                                 &n),
              0);
    ASSERT_EQ(n, max);
    const tbs_oid_t nil{};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(e[i].op, cases[i].op) << i;
        EXPECT_EQ(e[i].event_present, cases[i].with_event ? 1 : 0) << i;
        const tbs_oid_t& want = cases[i].gets_it ? data_oid : nil;
        EXPECT_EQ(std::memcmp(&e[i].data_version, &want, sizeof want), 0) << i;
    }
    EXPECT_EQ(oplog_free_entries(h, &cursor, n, e.data()), 0);
    EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);
    // Peek and brief readings attach no data version.
    for (int brief = 0; brief <= 1; ++brief) {
        ASSERT_EQ(oplog_next_entries(h, 0, 0, 0, 0, nullptr, 1, 1 - brief, brief, evs.data(),
                                     &cursor, e.data(), &n),
                  0);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(std::memcmp(&e[0].data_version, &nil, sizeof nil), 0);
        EXPECT_EQ(oplog_free_entries(h, &cursor, n, e.data()), 0);
        EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);
    }
    expect_clean();
}

// The payload decoder's fuzz seeds, whole and cut short, stored as log
// entries: each reads alone to the code its first word names, or fails
// with the decoder's message and 1001, hands out nothing, closes its new
// cursor and keeps nothing (the leak checker watches); the log is left as
// it was.
std::vector<std::vector<char>> seed_payloads() {
    std::vector<std::vector<char>> out;
    std::vector<std::filesystem::path> files;
    for (const auto& f : std::filesystem::directory_iterator(OPLOG_SEEDS_DIR))
        if (f.is_regular_file()) files.push_back(f.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (all.size() < 2) continue;
        // The first byte chooses the fuzzer's stream; the payload follows.
        std::vector<char> p(all.begin() + 1, all.end());
        out.push_back(p);
        if (p.size() > 4) out.push_back(std::vector<char>(p.begin(), p.begin() + p.size() / 2 + 1));
    }
    return out;
}

bool decodes(const std::vector<char>& p) {
    std::vector<char> copy(p);
    XDR x;
    xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    qib_oplog_data_t d{};
    const bool ok = xdr_qib_oplog_data_t(&x, &d) != 0;
    xdr_destroy(&x);
    xdr_ez_free(&d,
                reinterpret_cast<ez_xdrproc_t>(
                    static_cast<bool_t (*)(XDR*, qib_oplog_data_t*, void*)>(xdr_qib_oplog_data_t)),
                nullptr);
    return ok;
}

TEST_P(OplogEntries, FuzzSeedsStoredAsEntriesReadOrFailClean) {
    std::vector<std::vector<char>> seeds = seed_payloads();
    ASSERT_GT(seeds.size(), 100u);
    grow_replicas();
    std::vector<qib_oplog_order_t> orders;
    for (auto& p : seeds) orders.push_back(append(self, 0, {}, 0, &p));
    open_handle();
    int good = 0, bad = 0;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        const std::vector<char>& p = seeds[i];
        const bool ok = decodes(p);
        qib_oplog_ent_t e[1]{};
        qib_event_legacy_info_t ev[1]{};
        qib_oplog_cursor_t* cursor = nullptr;
        int n = -1;
        ::testing::internal::CaptureStderr();
        const tbs_status_t st = oplog_next_entries(h, 0, orders[i], orders[i], 0, nullptr, 1, 0, 0,
                                                   ev, &cursor, e, &n);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (ok) {
            ++good;
            ASSERT_EQ(st, 0) << i << err;
            ASSERT_EQ(n, 1) << i;
            const auto* w = reinterpret_cast<const unsigned char*>(p.data());
            EXPECT_EQ(e[0].op, static_cast<qib_oplog_op_t>((w[0] << 24) | (w[1] << 16) |
                                                           (w[2] << 8) | w[3]))
                << i;
            EXPECT_EQ(e[0].order, orders[i]);
            EXPECT_EQ(e[0].data_size, p.size());
            EXPECT_EQ(std::memcmp(e[0].data, p.data(), p.size()), 0);
            EXPECT_EQ(oplog_free_entries(h, &cursor, n, e), 0);
            EXPECT_EQ(oplog_close_cursor(h, &cursor), 0);
        } else {
            ++bad;
            EXPECT_EQ(st, TBS_ST_ERROR) << i;
            EXPECT_EQ(n, 0) << i;
            EXPECT_EQ(cursor, nullptr) << i;
            EXPECT_NE(err.find("Operation \"xdr_qib_oplog_data_t (decode)\" failed"),
                      std::string::npos)
                << i << err;
        }
        expect_clean();
    }
    EXPECT_GT(good, 50);
    EXPECT_GT(bad, 50);
    // Nothing was written: the log holds the same entries, in order.
    grow([&] {
        std::vector<db_oplog_entry_t> all(seeds.size() + 1);
        int got = 0;
        ASSERT_EQ(b().q().read([&, dbh = b().q().h](auto) {
            return db_oplog_next_entries(dbh, 0, 0, static_cast<int>(all.size()), all.data(),
                                         &got);
        }),
                  DB_OK);
        ASSERT_EQ(got, static_cast<int>(seeds.size()));
        for (int i = 0; i < got; ++i)
            EXPECT_EQ(all[static_cast<std::size_t>(i)].order, orders[static_cast<std::size_t>(i)]);
        b().q().read([&, dbh = b().q().h](auto) {
            return db_oplog_free_entries(dbh, all.data(), got);
        });
    });
}

// An entry is recorded by one event at most: more is a damaged log, an
// internal error whatever the reading's form, with nothing handed out.
TEST_P(OplogEntries, AnEntryWithTwoEventsIsAnInternalError) {
    grow_replicas();
    const tbs_dbid_t one = b().event(b().object(5, "f"), 0, 3, 100, 5, "ann", "dev", "a");
    const tbs_dbid_t two = b().event(b().object(5, "g"), 0, 3, 100, 5, "ann", "dev", "b");
    append(self, 0, {one});
    append(self, 0, {one, two});
    open_handle();
    for (int brief = 0; brief <= 1; ++brief) {
        qib_oplog_ent_t e[4]{};
        qib_event_legacy_info_t ev[4]{};
        qib_oplog_cursor_t* cursor = nullptr;
        int n = -1;
        capture();
        EXPECT_EQ(oplog_next_entries(h, 0, 0, 0, 0, nullptr, 4, 0, brief, ev, &cursor, e, &n),
                  TBS_ST_ERROR)
            << brief;
        captured();
        EXPECT_EQ(n, 0);
        EXPECT_EQ(cursor, nullptr);
        EXPECT_EQ(e[0].event, nullptr) << brief;  // the first entry's was taken back
        expect_clean();
    }
    EXPECT_NE(error_log().find("Unexpected error."), std::string::npos) << error_log();
}

TEST_P(OplogEntries, TheWideEpochRowCarriesTheOperationTimes) {
    grow_replicas();
    const tbs_dbid_t other = b().object(24, "other");
    const qib_oplog_order_t scrubbed = append(peer, 6, {}, 6666);
    append(peer, 4, {}, 4444);
    append(self, 0, {}, 1111);
    ASSERT_EQ(b().q().update([&, dbh = b().q().h](auto) {
        const qib_epoch_row_entry_t six{peer, 6}, four{peer, 4}, none{self, 0};
        if (int r = db_replica_set_epoch_row_entry(dbh, self, &six); r != DB_OK) return r;
        if (int r = db_replica_set_epoch_row_entry(dbh, other, &four); r != DB_OK) return r;
        return db_replica_set_epoch_row_entry(dbh, other, &none);
    }),
              DB_OK);
    ASSERT_EQ(b().q().update(
                  [&, dbh = b().q().h](auto) { return db_oplog_delete_entries(dbh, &scrubbed, 1); }),
              DB_OK);
    open_handle();
    struct want {
        tbs_dbid_t replica;
        qib_oplog_id_t id;
        std::int32_t time;
    };
    const auto check = [&](tbs_dbid_t of, const std::vector<want>& w) {
        qib_epoch_row_wide_entry_t* wide = nullptr;
        int n = 0;
        ASSERT_EQ(replica_get_wide_epoch_row(h, of, STG_AREA_HEAP, &wide, &n), 0);
        ASSERT_EQ(n, static_cast<int>(w.size()));
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(wide[i].replica, w[static_cast<std::size_t>(i)].replica) << i;
            EXPECT_EQ(wide[i].oplog_id, w[static_cast<std::size_t>(i)].id) << i;
            EXPECT_EQ(wide[i].time, w[static_cast<std::size_t>(i)].time) << i;
        }
        EXPECT_EQ(replica_free_wide_epoch_row(h, of, wide), 0);
    };
    // Scrubbed: time 0; this replica's own entry with its time.
    check(self, {{peer, 6, 0}, {self, 1, 1111}});
    // Id 0 is not looked up.
    check(other, {{self, 0, 0}, {peer, 4, 4444}});
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Levels, OplogEntries, qib_build::levels, ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

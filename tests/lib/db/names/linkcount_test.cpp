// Link counts of derived objects in lock area 2: the update rules with the
// null-view fallback, oids and views that share hashes, and the four scans
// resuming by record address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ns_fixture.h"

// Uuids in the order of their bytes, for comparing what the scans return.
inline bool operator<(const tbs_uuid_t& a, const tbs_uuid_t& b) {
    // Byte order is not the numeric order of the uuid's fields. It only has to be one consistent
    // order, so that sorted() brings two result lists into the same sequence. The pairs of uuid
    // and count are compared through these two operators as well.
    return std::memcmp(&a, &b, sizeof a) < 0;
}
inline bool operator==(const tbs_uuid_t& a, const tbs_uuid_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

namespace {

// Uuids (and oids) that differ only in the two low bits of time_low share
// their hash.
tbs_uuid_t uuid_of(std::uint32_t n, std::uint8_t low = 0) {
    // The shift keeps the two low bits free for low: uuid_of(20, 1) gives 0x40000000 + 80, then |
    // 1, so 0x40000051. Keep low in 0..3; a 4 would land in the bits that hold n, and n = 20 would
    // read as 21.
    tbs_uuid_t u = obj_test::oid_of(n);
    tbs_uuid_set_time_low(&u, (0x40000000u + (n << 2)) | low);
    return u;
}

// Each test runs once per schema in the parameter list. The helpers below hide the schema type and
// the paging of the scans, so the tests can state plain counts.
class LinkCounts : public ::testing::TestWithParam<int> {
protected:
    db_test::environment env;
    // Declared after env because it is built from it; members are constructed in declaration order
    // and destroyed in reverse.
    db_test::qib q{env, GetParam()};

    // One committed update transaction on lock area 2.
    template <class F>
    void txn(F&& body) {
        // The ASSERT macros return from the enclosing function without a value, so txn has to be
        // void. A failure here leaves txn, not the test that called it.
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS), DB_OK);
        // The body is called with a schema tag object; tests that need schema types take
        // decltype(s) from it, the others ignore it.
        const int r = q.call(db::call_kind::update, body, DB_AREA_DO_LINKS);
        ASSERT_EQ(r, DB_OK);
        ASSERT_EQ(db_end_trans(q.h), DB_OK);
    }
    // Turns the schema version held in the handle into a tag type for f, which lets the helpers
    // that use it be ordinary functions instead of templates on the schema.
    template <class F>
    decltype(auto) by(F&& f) {
        return db::by_schema(q.h->schema_version, std::forward<F>(f));
    }
    // Gives back the update's own result: 0 when the oid has no total record to decrement, 1
    // otherwise, even if a decrement found nothing to take. The delta must be +1 or -1; a delta of
    // 2 is refused with an error.
    int update(const tbs_oid_t& o, const tbs_uuid_t& v, int delta) {
        return by(
            [&](auto s) { return db__do_update_link_count<decltype(s)>(q.h, &o, &v, delta); });
    }
    // The total, -1 without a link-count record.
    std::int32_t total(const tbs_oid_t& o) {
        // Starts at -1 so that a call which writes nothing cannot pass for a stored total of 0.
        std::int32_t t = -1;
        by([&](auto s) { db__do_get_link_count<decltype(s)>(q.h, &o, &t); });
        return t;
    }
    // Unlike total(), a missing per-view record reads as 0 here, so this cannot tell a missing
    // record from one that holds 0.
    std::int32_t in_view(const tbs_oid_t& o, const tbs_uuid_t& v) {
        std::int32_t c = -1;
        by([&](auto s) { db__do_link_count_view<decltype(s)>(q.h, &o, &v, &c); });
        return c;
    }
    // Runs a paged scan to its end. The cursor starts null, each step takes it up and moves it on,
    // and a null cursor after a step means the scan is done. The size of a batch does not matter,
    // since an empty one may come in the middle. A scan that ends in its first step returns 1.
    template <class Step>
    int batches(Step&& step, std::vector<int>* sizes = nullptr) {
        db_cursor* c = nullptr;
        int calls = 0;
        do {
            const int got = step(&c);
            if (sizes != nullptr) sizes->push_back(got);
        } while (c != nullptr && ++calls < 100000);
        return calls + 1;
    }
    // Collects (oid, total) pairs in batches of at most n. A small n forces many resumes, a large
    // one lets the scan finish in few calls. Totals above limit are left out, and -1 sets no
    // limit.
    std::vector<std::pair<tbs_oid_t, std::int32_t>> counts(std::int32_t limit, int n) {
        std::vector<std::pair<tbs_oid_t, std::int32_t>> got;
        std::vector<tbs_oid_t> oids(static_cast<std::size_t>(n));
        std::vector<std::int32_t> cs(static_cast<std::size_t>(n));
        batches([&](db_cursor** c) {
            int num = -1;
            by([&](auto s) {
                db__do_next_link_counts<decltype(s)>(q.h, limit, c, n, oids.data(), cs.data(),
                                                     &num);
            });
            // The buffers are reused by the next call, so each batch is copied out before the scan
            // goes on.
            for (int i = 0; i < num; ++i) got.emplace_back(oids[i], cs[i]);
            return num;
        });
        return got;
    }
    // The views that hold links to one oid, with the count in each.
    std::vector<std::pair<tbs_uuid_t, std::int32_t>> views_of(const tbs_oid_t& o, int n) {
        std::vector<std::pair<tbs_uuid_t, std::int32_t>> got;
        std::vector<tbs_uuid_t> vs(static_cast<std::size_t>(n));
        std::vector<std::int32_t> cs(static_cast<std::size_t>(n));
        batches([&](db_cursor** c) {
            int num = -1;
            by([&](auto s) {
                db__do_next_link_count_views<decltype(s)>(q.h, &o, c, n, vs.data(), cs.data(),
                                                          &num);
            });
            for (int i = 0; i < num; ++i) got.emplace_back(vs[i], cs[i]);
            return num;
        });
        return got;
    }
    // The reverse of views_of: the oids counted in one view.
    std::vector<std::pair<tbs_oid_t, std::int32_t>> oids_in(const tbs_uuid_t& v, int n) {
        std::vector<std::pair<tbs_oid_t, std::int32_t>> got;
        std::vector<tbs_oid_t> os(static_cast<std::size_t>(n));
        std::vector<std::int32_t> cs(static_cast<std::size_t>(n));
        batches([&](db_cursor** c) {
            int num = -1;
            by([&](auto s) {
                db__do_next_view_link_counts<decltype(s)>(q.h, &v, c, n, os.data(), cs.data(),
                                                          &num);
            });
            for (int i = 0; i < num; ++i) got.emplace_back(os[i], cs[i]);
            return num;
        });
        return got;
    }
};

// Scan order is not part of what the tests promise, so both sides are sorted. Duplicates stay in,
// so a record returned twice still makes the comparison fail.
template <class T>
std::vector<T> sorted(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v;
}

const tbs_uuid_t null_view{};

TEST_P(LinkCounts, AnIncrementMakesBothRecordsAndADecrementLeavesTheTotalAtZero) {
    const tbs_oid_t o = obj_test::oid_of(1);
    const tbs_uuid_t v = uuid_of(7);
    txn([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(total(o), -1);
        EXPECT_EQ(update(o, v, +1), 1);
        EXPECT_EQ(total(o), 1);
        EXPECT_EQ(in_view(o, v), 1);
        EXPECT_EQ(update(o, v, +1), 1);
        EXPECT_EQ(in_view(o, v), 2);
        // The count goes 2, 1, 0 in the view, and the total follows it.
        EXPECT_EQ(update(o, v, -1), 1);
        EXPECT_EQ(update(o, v, -1), 1);
        EXPECT_EQ(total(o), 0);
        EXPECT_EQ(in_view(o, v), 0);
        db::eng e(q.h);
        // Counts the per-view records directly, because in_view() would also give 0 for a record
        // left behind with a count of 0.
        int views = 0;
        for (bool on = e.recfrst(S::view_link_count::rec); on; on = e.recnext()) ++views;
        EXPECT_EQ(views, 0);
        // Create keeps a record of total 0; nothing to decrement without one.
        db__do_create_link_count<S>(q.h, &o);
        EXPECT_EQ(total(o), 0);
        const tbs_oid_t other = obj_test::oid_of(2), fresh = obj_test::oid_of(3);
        // Without a total record the decrement reports 0 and must not create one, which the -1
        // below confirms.
        EXPECT_EQ(update(other, v, -1), 0);
        EXPECT_EQ(total(other), -1);
        db__do_create_link_count<S>(q.h, &fresh);
        EXPECT_EQ(total(fresh), 0);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(LinkCounts, ADecrementForAViewWithoutACountComesFromTheNullView) {
    const tbs_oid_t o = obj_test::oid_of(10);
    const tbs_uuid_t v = uuid_of(11);
    txn([&](auto) {
        EXPECT_EQ(update(o, null_view, +1), 1);
        EXPECT_EQ(update(o, null_view, +1), 1);
        // The view has no count of its own, so the link is taken from the null view: 2 becomes 1
        // there, and the total drops with it.
        EXPECT_EQ(update(o, v, -1), 1);
        EXPECT_EQ(in_view(o, null_view), 1);
        EXPECT_EQ(total(o), 1);
        EXPECT_EQ(update(o, v, -1), 1);
        EXPECT_EQ(in_view(o, null_view), 0);
        EXPECT_EQ(total(o), 0);
        // Neither the view nor the null view has a count: nothing changes.
        EXPECT_EQ(update(o, v, -1), 1);
        EXPECT_EQ(update(o, null_view, -1), 1);
        EXPECT_EQ(total(o), 0);
    });
}

TEST_P(LinkCounts, OidsOfOneHashKeepTheirOwnCounts) {
    const tbs_oid_t a = uuid_of(20, 0), b = uuid_of(20, 1), c = uuid_of(20, 2);
    // The rest of the test means nothing unless the oids really collide.
    ASSERT_EQ(tbs_oid_to_hash32(&a), tbs_oid_to_hash32(&b));
    const tbs_uuid_t v = uuid_of(21), w = uuid_of(22);
    txn([&](auto s) {
        using S = decltype(s);
        update(a, v, +1);
        update(b, v, +1);
        update(b, v, +1);
        update(b, w, +1);
        update(c, w, +1);
        EXPECT_EQ(total(a), 1);
        EXPECT_EQ(total(b), 3);
        EXPECT_EQ(in_view(a, w), 0);
        EXPECT_EQ(in_view(b, v), 2);
        // With a batch of 1, b's scan has to resume between its two records, and a's scan must not
        // pick up those of b, whose oid hash is the same.
        EXPECT_EQ(views_of(a, 1), (std::vector<std::pair<tbs_uuid_t, std::int32_t>>{{v, 1}}));
        EXPECT_EQ(sorted(views_of(b, 1)),
                  sorted(std::vector<std::pair<tbs_uuid_t, std::int32_t>>{{v, 2}, {w, 1}}));
        EXPECT_EQ(sorted(oids_in(v, 1)),
                  sorted(std::vector<std::pair<tbs_oid_t, std::int32_t>>{{a, 1}, {b, 2}}));
        // Deleting b takes its per-view records only.
        EXPECT_EQ(db__do_delete_link_count<S>(q.h, &b), 1);
        EXPECT_EQ(db__do_delete_link_count<S>(q.h, &b), 0);
        EXPECT_EQ(total(b), -1);
        EXPECT_EQ(in_view(b, v), 0);
        EXPECT_EQ(in_view(a, v), 1);
        EXPECT_EQ(in_view(c, w), 1);
        // Before the delete this view held b and c, one link each.
        EXPECT_EQ(oids_in(w, 2), (std::vector<std::pair<tbs_oid_t, std::int32_t>>{{c, 1}}));
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(LinkCounts, TheCountScanTakesTotalsUpToTheLimit) {
    std::vector<tbs_oid_t> zero, one, two;
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_uuid_t v = uuid_of(30);
        // Oids of each total share a hash, so the scan resumes inside runs
        // of equal keys.
        for (std::uint8_t i = 0; i < 4; ++i) zero.push_back(uuid_of(31, i));
        for (std::uint8_t i = 0; i < 3; ++i) {
            one.push_back(uuid_of(32, i));
            two.push_back(uuid_of(33, i));
        }
        for (const auto& o : zero) db__do_create_link_count<S>(q.h, &o);
        for (const auto& o : one) update(o, v, +1);
        // One link in a real view and one in the null view make a total of 2, as null-view links
        // count towards the total too.
        for (const auto& o : two) {
            update(o, v, +1);
            update(o, null_view, +1);
        }
        auto oids = [](const std::vector<std::pair<tbs_oid_t, std::int32_t>>& got,
                       std::int32_t want) {
            std::vector<tbs_oid_t> o;
            for (const auto& [oid, t] : got) {
                EXPECT_EQ(t, want) << "total";
                if (t == want) o.push_back(oid);
            }
            return sorted(o);
        };
        // Runs of 4 and 3 equal hashes are cut at different places by batches of 1, 2 and 5. The
        // limit is inclusive: 0 gives 4 oids, 1 gives 7, and -1 gives all 10.
        for (int n : {1, 2, 5}) {
            const auto at_zero = counts(0, n);
            EXPECT_EQ(oids(at_zero, 0), sorted(zero)) << n;
            EXPECT_EQ(counts(-1, n).size(), zero.size() + one.size() + two.size()) << n;
            const auto upto_one = counts(1, n);
            EXPECT_EQ(upto_one.size(), zero.size() + one.size()) << n;
        }
    });
}

TEST_P(LinkCounts, AResumedScanOfOneOidReturnsEachViewOnceAlsoWhenViewsShareAHash) {
    const tbs_oid_t o = obj_test::oid_of(40);
    std::vector<std::pair<tbs_uuid_t, std::int32_t>> want;
    txn([&](auto) {
        for (std::uint32_t i = 0; i < 6; ++i) {
            // Two groups of four views sharing a hash plus four single views make the 12 expected
            // below.
            for (std::uint8_t low = 0; low < (i < 2 ? 4 : 1); ++low) {
                const tbs_uuid_t v = uuid_of(41 + i, low);
                // Each view gets low + 1 links, so views of one hash differ in their counts and a
                // mix-up between them shows.
                for (std::uint32_t k = 0; k <= low; ++k) update(o, v, +1);
                want.emplace_back(v, low + 1);
            }
        }
        // Another oid in some of the same views.
        const tbs_oid_t other = obj_test::oid_of(99);
        update(other, uuid_of(41, 2), +1);
        ASSERT_EQ(want.size(), 12u);
        // 12 fills a batch exactly and 20 leaves room, which covers both ways a scan can end.
        for (int n : {1, 2, 3, 5, 12, 20}) EXPECT_EQ(sorted(views_of(o, n)), sorted(want)) << n;
        const auto in_shared = oids_in(uuid_of(41, 2), 1);
        EXPECT_EQ(in_shared.size(), 2u);
    });
}

TEST_P(LinkCounts, TheScanOfAllViewsListsBothViewsWithinItsBudget) {
    const tbs_uuid_t a = uuid_of(50), b = uuid_of(51);
    txn([&](auto) {
        for (std::uint32_t i = 0; i < 1500; ++i) {
            const tbs_oid_t o = obj_test::oid_of(1000 + i);
            update(o, a, +1);
            update(o, b, +1);
        }
    });
    // A second transaction, so the scan reads committed records.
    txn([&](auto) {
        for (int n : {1, 10}) {
            std::vector<tbs_uuid_t> got;
            std::vector<tbs_uuid_t> buf(static_cast<std::size_t>(n));
            std::vector<int> sizes;
            const int calls = batches(
                [&](db_cursor** c) {
                    int num = -1;
                    by([&](auto s) {
                        db__do_all_next_link_count_views<decltype(s)>(q.h, c, n, buf.data(), &num);
                    });
                    got.insert(got.end(), buf.begin(), buf.begin() + num);
                    return num;
                },
                &sizes);
            // The result is not stripped of duplicates: each view must be listed once, although
            // 1500 records name it.
            EXPECT_EQ(sorted(got), sorted(std::vector<tbs_uuid_t>{a, b})) << n;
            // 3000 records at 1025 a call: at least three calls.
            EXPECT_GE(calls, 3) << n;
            // A call can use up its budget without finding a new view. It then returns 0, so
            // callers have to go by the cursor and not by the count.
            EXPECT_NE(std::find(sizes.begin(), sizes.end(), 0), sizes.end()) << n;
        }
    });
}

TEST_P(LinkCounts, ATotalThatWouldGoNegativeFailsTheCall) {
    const tbs_oid_t o = obj_test::oid_of(60);
    const tbs_uuid_t v = uuid_of(61);
    // A per-view count the total does not include (as a damaged database
    // may hold).
    txn([&](auto s) {
        using S = decltype(s);
        db__do_create_link_count<S>(q.h, &o);
        // Written past the update function, so both hashes are filled in by hand. The view now
        // says 1 while the total says 0.
        const typename S::view_link_count::record r{o, tbs_oid_to_hash32(&o), v,
                                                    tbs_uuid_to_hash32(&v), 1};
        db::eng(q.h).fillnew(S::view_link_count::rec, &r);
    });
    // txn() cannot be used here, as it expects the call to succeed and then commits.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS), DB_OK);
    db_test::output_capture cap;
    const int r = q.call(
        db::call_kind::update, [&](auto) { return update(o, v, -1); }, DB_AREA_DO_LINKS);
    const std::string printed = cap.finish();
    EXPECT_EQ(r, DB_FAILED);
    EXPECT_NE(printed.find("Derived object link count for"), std::string::npos) << printed;
    EXPECT_NE(printed.find("went negative (-1)"), std::string::npos) << printed;
    // The abort discards whatever the failed call had changed; the next transaction finds the
    // total at 0 and the view's count still at 1.
    db_abort_trans(q.h);
    txn([&](auto) {
        EXPECT_EQ(total(o), 0);
        EXPECT_EQ(in_view(o, v), 1);
    });
}

TEST_P(LinkCounts, CallerInputThatCannotBeServedIsRefused) {
    const tbs_oid_t o = obj_test::oid_of(70);
    const tbs_uuid_t v = uuid_of(71);
    const tbs_oid_t counted = obj_test::oid_of(72);
    txn([&](auto) { EXPECT_EQ(update(counted, v, +1), 1); });
    // One transaction per case, since each refused call ends in an abort. The cases are a delta
    // other than one, a nil oid for update and for create, and a create for an oid whose total is
    // 1. Create on a total of 0 is accepted, as the first test shows.
    for (int which = 0; which < 4; ++which) {
        ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_DO_LINKS), DB_OK);
        db_test::output_capture cap;
        const int r = q.call(
            db::call_kind::update,
            [&](auto s) {
                using S = decltype(s);
                const tbs_oid_t nil{};
                if (which == 0) update(o, v, 2);
                if (which == 1) update(nil, v, +1);
                if (which == 2) db__do_create_link_count<S>(q.h, &nil);
                // A derived object that has links already.
                if (which == 3) db__do_create_link_count<S>(q.h, &counted);
            },
            DB_AREA_DO_LINKS);
        const std::string printed = cap.finish();
        db_abort_trans(q.h);
        EXPECT_EQ(r, DB_FAILED) << which;
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos) << which;
    }
    // The refused create must not have reset the existing counts.
    txn([&](auto) {
        EXPECT_EQ(total(counted), 1);
        EXPECT_EQ(in_view(counted, v), 1);
    });
    EXPECT_EQ(q.check(), "");
}

// Without this the parameterised tests above would have no values to run with; the last argument
// names each instance after its schema.
INSTANTIATE_TEST_SUITE_P(Schemas, LinkCounts, vt_test::schemas, vt_test::schema_name);

}  // namespace

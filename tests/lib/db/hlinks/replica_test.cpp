// Replicas, replica types, epoch rows and export rows in both schemas:
// their records, strings, growable rows, the export-time listing with its
// step budget, and the deletion of a replica from every replica's rows.
#include "hlinks/replica/replica.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "ks/stg.h"
#include "obj_fixture.h"
#include "objects/objlist/objlist.h"
#include "hlinks/reprows/reprows.h"

namespace {

using obj_test::ObjTest;
using row = std::map<tbs_dbid_t, std::uint32_t>;
using times = std::vector<std::int32_t>;

// Rows are written through set_epoch() and set_export(), one transaction per call, and read back
// as maps from the other replica to its number, so that tests can compare whole rows. The maps
// hide order and duplicates; epoch_row() checks these itself, export_row() does not.
class Replicas : public ObjTest {
protected:
    bool s80() const { return schema() == DB_SCHEMA_80; }
    // A new number for each replica. The tests count on replicas made later having greater dbids,
    // for instance when they compare listings.
    std::uint32_t next = 1;
    tbs_dbid_t replica() { return create(next++, QIB_MTYPE_REPLICA); }

    // Besides the contents, this gives the allocated capacity of the returned array if the caller
    // asks for it.
    row epoch_row(tbs_dbid_t r, std::uint32_t* capacity = nullptr) {
        row out;
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            qib_epoch_row_entry_t* entries = nullptr;
            int n = -1;
            db__replica_get_epoch_row<S>(q.h, r, &entries, &n);
            // Starting from 0 with a strict comparison also rules out duplicates and an entry for
            // replica 0.
            tbs_dbid_t last = 0;
            for (int i = 0; i < n; ++i) {
                EXPECT_GT(entries[i].replica, last);  // ascending by the other replica
                last = entries[i].replica;
                out[entries[i].replica] = entries[i].oplog_id;
            }
            // Read while the array still exists, and only if there is one, since an empty row
            // comes back as a null pointer.
            if (capacity != nullptr) *capacity = entries ? stg_array_capacity(entries) : 0;
            if (n == 0) {
                EXPECT_EQ(entries, nullptr);
            }
            // Also called for an empty row, where entries is null.
            db__replica_free_epoch_row<S>(q.h, entries);
        }),
                  DB_OK);
        return out;
    }
    row export_row(tbs_dbid_t r, std::int32_t t) {
        row out;
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            qib_epoch_row_entry_t* entries = nullptr;
            int n = -1;
            db__replica_get_export_row<S>(q.h, r, t, &entries, &n);
            for (int i = 0; i < n; ++i) out[entries[i].replica] = entries[i].oplog_id;
            db__replica_free_export_row<S>(q.h, entries);
        }),
                  DB_OK);
        return out;
    }
    // Takes a map, so the entries are passed in ascending order of the other replica, whatever
    // order the test wrote them in.
    void set_export(tbs_dbid_t r, std::int32_t t, const row& entries) {
        std::vector<qib_epoch_row_entry_t> v;
        for (const auto& [other, num] : entries) v.push_back({other, num});
        txn([&](auto s) {
            db__replica_set_export_row<decltype(s)>(q.h, r, t, static_cast<int>(v.size()),
                                                    v.data());
        });
    }
    void set_epoch(tbs_dbid_t r, tbs_dbid_t other, std::uint32_t n) {
        txn([&](auto s) {
            const qib_epoch_row_entry_t entry{other, n};
            db__replica_set_epoch_row_entry<decltype(s)>(q.h, r, &entry);
        });
    }
    // The export times of a replica, call by call.
    std::vector<times> export_times(tbs_dbid_t r, int n) {
        std::vector<times> calls;
        db_cursor* c = nullptr;
        do {
            times got(static_cast<std::size_t>(n));
            // Stays -1 if the call fails before setting it; the max() below turns that into an
            // empty batch instead of a huge size.
            int count = -1;
            EXPECT_EQ(q.read([&](auto s) {
                db__replica_next_export_times<decltype(s)>(q.h, r, &c, n, got.data(), &count);
            }),
                      DB_OK);
            got.resize(static_cast<std::size_t>(std::max(count, 0)));
            // An empty batch is recorded too, since a listing may need one more call to find its
            // end. The limit of 1000 calls keeps a cursor that never ends from hanging the test.
            calls.push_back(got);
        } while (c != nullptr && calls.size() < 1000);
        return calls;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, Replicas, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         obj_test::schema_name);

// ---- Replica records -----------------------------------------------------------------------------

TEST_P(Replicas, ANewReplicaReadsBackEmpty) {
    const tbs_dbid_t r = replica();
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        // Starts from values a new replica does not have, so the checks show that both fields were
        // filled in.
        qib_replica_info_t info{nullptr, -1};
        db__replica_get_info<S>(q.h, r, &info);
        // A name that was never set is an empty string, not a null pointer.
        EXPECT_STREQ(info.name, "");
        EXPECT_EQ(info.time, 0);
        db__replica_free_info<S>(q.h, &info);
        EXPECT_EQ(info.name, nullptr);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Replicas, SettingTheSameStringTwiceKeepsOneReference) {
    const tbs_dbid_t r = replica();
    db_strid_t id = 0;
    // Sets name and time through the interface, then reads the stored record in the same
    // transaction, because the string id cannot be seen through qib_replica_info_t.
    auto set = [&](const char* name, std::int32_t t) {
        txn([&](auto s) {
            using S = decltype(s);
            // The name field is not const, hence the cast for a string literal.
            const qib_replica_info_t info{const_cast<char*>(name), t};
            db__replica_set_info<S>(q.h, r, &info);
            db::eng e(q.h);
            const auto rec = db::read_record<typename S::replica::record>(e, S::replica::dbid, r);
            id = rec.str;
            EXPECT_EQ(rec.time, t);
            // Only the record of schema 80 has a second time field, and it must follow the first.
            // The constexpr condition keeps the line from being compiled for the other schema.
            if constexpr (S::schema == 80) {
                EXPECT_EQ(rec.time2, t);
            }
        });
    };
    set("site east", 1000);
    const db_strid_t first = id;
    set("site east", 2000);
    // The same text gives the same string id, even though the time has changed.
    EXPECT_EQ(id, first);
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        // The second set must release the reference of the first or take no new one. A count of 2
        // would keep the string alive after the name changes.
        EXPECT_EQ(refcount<S>(first), 1);
        qib_replica_info_t info{};
        db__replica_get_info<S>(q.h, r, &info);
        EXPECT_STREQ(info.name, "site east");
        EXPECT_EQ(info.time, 2000);
        db__replica_free_info<S>(q.h, &info);
    }),
              DB_OK);
    set("site west", 3000);
    // Changing the name drops the last reference, and the helper reports -1 for a string that no
    // longer exists.
    ASSERT_EQ(q.read([&](auto s) { EXPECT_EQ(refcount<decltype(s)>(first), -1); }), DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Replicas, ReplicaTypesKeepTheirFilterEntriesInOneString) {
    // The type module makes the replica-type record with the object.
    const tbs_dbid_t rt = create(50, QIB_MTYPE_REPLICA_TYPE);
    // Reads the type through the interface and also fetches the length of its stored filter
    // string. An ASSERT inside this lambda leaves the lambda only, so the test itself goes on with
    // the old values.
    auto get = [&](tbs_dbid_t* ref, std::vector<qib_filter_entry_t>* entries, int* bytes) {
        ASSERT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            // Values that no correct answer contains, to show that both the reference and the
            // count are overwritten.
            qib_rptype_info_t info{0xdead, -1, nullptr};
            db__replica_type_get_info<S>(q.h, rt, &info);
            *ref = info.dbid;
            // Copied before the free below, which sets info.entries to null.
            entries->assign(info.entries, info.entries + info.n);
            db::eng e(q.h);
            const auto rec =
                db::read_record<typename S::replica_type::record>(e, S::replica_type::dbid, rt);
            char* buf = nullptr;
            db__str_get_str<S>(q.h, rec.filters, &buf, bytes);
            db__str_free_str_80(&buf);
            db__replica_type_free_info<S>(q.h, &info);
            EXPECT_EQ(info.entries, nullptr);
        }),
                  DB_OK);
    };
    tbs_dbid_t ref = 1;
    std::vector<qib_filter_entry_t> entries;
    int bytes = -1;
    get(&ref, &entries, &bytes);
    EXPECT_EQ(ref, 0u);
    EXPECT_TRUE(entries.empty());
    // A type without filter entries has an empty string.
    EXPECT_EQ(bytes, 0);
    qib_filter_entry_t three[3] = {{1, 11}, {1, 12}, {1, 13}};
    txn([&](auto s) {
        const qib_rptype_info_t info{77, 3, three};
        db__replica_type_set_info<decltype(s)>(q.h, rt, &info);
    });
    get(&ref, &entries, &bytes);
    EXPECT_EQ(ref, 77u);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].dbid, 13u);
    EXPECT_EQ(entries[0].kind, 1);
    // All three entries share one string of 3 * 8 = 24 bytes.
    EXPECT_EQ(bytes, 24);
    std::vector<tbs_dbid_t> listed;
    ASSERT_EQ(q.read([&](auto s) {
        db_cursor* c = nullptr;
        tbs_dbid_t out[4];
        int n = 0;
        db__obj_next_objs<decltype(s)>(q.h, QIB_MTYPE_REPLICA_TYPE, &c, 4, out, &n);
        listed.assign(out, out + n);
        // The listing may stop with the cursor still open, so it is closed by hand.
        db__cursor_close(q.h, &c);
    }),
              DB_OK);
    EXPECT_EQ(listed, std::vector<tbs_dbid_t>{rt});
    txn([&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, rt), DB_OK); });
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        db::eng e(q.h);
        EXPECT_FALSE(e.recfrst(S::replica_type::rec));
        // Deleting the object takes the type record and its filter string with it. No other
        // strings exist in this test, so the count must reach 0.
        EXPECT_EQ(string_count<S>(), 0);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Replicas, TheListingsAreRefusedForAnotherKind) {
    const tbs_dbid_t r1 = replica(), r2 = replica();
    std::vector<tbs_dbid_t> listed;
    ASSERT_EQ(q.read([&](auto s) {
        db_cursor* c = nullptr;
        tbs_dbid_t out[10];
        int n = 0;
        // The general listing accepts either kind, in contrast to the two specific ones below.
        db__obj_next_objs<decltype(s)>(q.h, QIB_MTYPE_REPLICA, &c, 10, out, &n);
        listed.assign(out, out + n);
        db__cursor_close(q.h, &c);
    }),
              DB_OK);
    EXPECT_EQ(listed, (std::vector<tbs_dbid_t>{r1, r2}));
    // Each specific listing is asked for the kind that belongs to the other one, and both must
    // refuse.
    for (int which : {0, 1}) {
        const std::string printed = failing([&](auto s) {
            using S = decltype(s);
            db_cursor* c = nullptr;
            tbs_dbid_t out[4];
            int n = 0;
            if (which == 0)
                db__replica_next_objs<S>(q.h, QIB_MTYPE_REPLICA_TYPE, &c, 4, out, &n);
            else
                db__replica_type_next_objs<S>(q.h, QIB_MTYPE_REPLICA, &c, 4, out, &n);
        });
        EXPECT_NE(printed.find("Invalid RPC"), std::string::npos) << printed;
    }
}

// ---- Epoch rows ------------------------------------------------------------------------------------

TEST_P(Replicas, AnEpochEntryIsSetOnceAndOverwritten) {
    // The third replica never gets an entry, so that deleting one for an existing replica that is
    // not in the row can be tried.
    const tbs_dbid_t r = replica(), s1 = replica(), unset = replica();
    set_epoch(r, s1, 10);
    set_epoch(r, s1, 20);
    // The second number replaces the first; the row does not grow.
    EXPECT_EQ(epoch_row(r), (row{{s1, 20}}));
    txn([&](auto s) {
        using S = decltype(s);
        // The result tells whether an entry was there: 0 for one never set, 1 for the deletion,
        // and 0 again when it is repeated.
        EXPECT_EQ(db__replica_delete_epoch_row_entry<S>(q.h, r, unset), 0);
        EXPECT_EQ(db__replica_delete_epoch_row_entry<S>(q.h, r, s1), 1);
        EXPECT_EQ(db__replica_delete_epoch_row_entry<S>(q.h, r, s1), 0);
    });
    EXPECT_EQ(epoch_row(r), row{});
    EXPECT_EQ(q.check(), "");
}

TEST_P(Replicas, FortyEntriesComeBackInOneArrayOfCapacitySixtyFour) {
    const tbs_dbid_t r = replica();
    row want;
    std::vector<tbs_dbid_t> others;
    for (int i = 0; i < 40; ++i) others.push_back(replica());
    // Written from the greatest dbid down, so the ascending order that epoch_row() checks cannot
    // come from the order of the writes.
    std::reverse(others.begin(), others.end());  // set out of order
    txn([&](auto s) {
        for (tbs_dbid_t o : others) {
            // The number is derived from the dbid, so an entry paired with the wrong replica would
            // show up in the comparison.
            const qib_epoch_row_entry_t entry{o, o * 3};
            db__replica_set_epoch_row_entry<decltype(s)>(q.h, r, &entry);
            want[o] = o * 3;
        }
    });
    std::uint32_t capacity = 0;
    EXPECT_EQ(epoch_row(r, &capacity), want);
    // The next power of two above 40, as 32 would be too small. Growing the array in other steps
    // breaks this check even if the entries are right.
    EXPECT_EQ(capacity, 64u);
}

TEST_P(Replicas, RowsOfAMissingReplicaAreAMissingDbid) {
    for (int which : {0, 1}) {
        // Calls db::call directly to get the error code. Dbid 0x777 is far above the few this
        // fixture has created.
        const int r = db::call(q.h, db::read_call("test_rows"), {0x777}, [&](auto s) {
            using S = decltype(s);
            qib_epoch_row_entry_t* entries = nullptr;
            int n = 0;
            if (which == 0)
                db__replica_get_epoch_row<S>(q.h, 0x777, &entries, &n);
            else
                db__replica_get_export_row<S>(q.h, 0x777, 5, &entries, &n);
            return DB_OK;
        });
        // Ends the transaction by hand, since this call does not go through q.read(), and the
        // second round must start without one.
        db_end_trans(q.h);
        EXPECT_EQ(r, DB_NO_SUCH_DBID);
    }
}

TEST_P(Replicas, AnEntryForOtherReplicaZeroIsRefused) {
    const tbs_dbid_t r = replica(), s1 = replica();
    failing([&](auto s) {
        const qib_epoch_row_entry_t entry{0, 5};
        db__replica_set_epoch_row_entry<decltype(s)>(q.h, r, &entry);
    });
    failing([&](auto s) {
        // The good entry stands before the bad one, so the check on export_row() below also shows
        // that no part of a refused row is kept.
        const qib_epoch_row_entry_t entries[2] = {{s1, 1}, {0, 2}};
        db__replica_set_export_row<decltype(s)>(q.h, r, 100, 2, entries);
    });
    EXPECT_EQ(epoch_row(r), row{});
    EXPECT_EQ(export_row(r, 100), row{});
}

// Counts the caller's arrays cannot have are refused before anything is
// read from them or stored.
TEST_P(Replicas, ImpossibleCountsAreRefused) {
    const tbs_dbid_t r = replica();
    const tbs_dbid_t rt = create(51, QIB_MTYPE_REPLICA_TYPE);
    qib_filter_entry_t one[1] = {{1, 11}};
    // Besides a negative count, these are counts whose size in bytes overflows an int. With 8
    // bytes per entry, INT_MAX / 8 is 268435455; one more gives 268435456 * 8 = 2147483648, just
    // past INT_MAX.
    for (const int n : {-1, INT_MAX / 8 + 1, INT_MAX}) {
        const std::string printed = failing([&](auto s) {
            const qib_rptype_info_t info{77, n, one};
            db__replica_type_set_info<decltype(s)>(q.h, rt, &info);
        });
        EXPECT_NE(printed.find("Invalid RPC"), std::string::npos) << n;
    }
    failing([&](auto s) {
        // The count is possible here, but there is no array to go with it.
        const qib_rptype_info_t info{77, 2, nullptr};
        db__replica_type_set_info<decltype(s)>(q.h, rt, &info);
    });
    failing([&](auto s) { db__replica_set_export_row<decltype(s)>(q.h, r, 100, 1, nullptr); });
    failing([&](auto s) {
        // The reverse case for export rows: a real pointer with a negative count.
        const qib_epoch_row_entry_t entry{r, 1};
        db__replica_set_export_row<decltype(s)>(q.h, r, 100, -1, &entry);
    });
    EXPECT_EQ(export_row(r, 100), row{});
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        qib_rptype_info_t info{};
        db__replica_type_get_info<S>(q.h, rt, &info);
        // The reference 77 came with every refused call, so finding 0 shows that the other fields
        // were not stored either.
        EXPECT_EQ(info.dbid, 0u);
        EXPECT_EQ(info.n, 0);
        db__replica_type_free_info<S>(q.h, &info);
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

// ---- Export rows ----------------------------------------------------------------------------------

TEST_P(Replicas, WritingARowKeepsTheEntriesItDoesNotName) {
    const tbs_dbid_t r = replica(), s1 = replica(), s2 = replica(), s3 = replica();
    set_export(r, 500, {{s1, 1}, {s2, 2}});
    // Overlaps the first write in s2 alone: s2 goes from 2 to 20, s3 is added, and s1, not named
    // here, keeps its 1.
    set_export(r, 500, {{s2, 20}, {s3, 30}});
    // Another time makes a separate row, which neither the writes nor the deletion at 500 may
    // touch.
    set_export(r, 600, {{s1, 6}});
    EXPECT_EQ(export_row(r, 500), (row{{s1, 1}, {s2, 20}, {s3, 30}}));
    EXPECT_EQ(export_row(r, 600), (row{{s1, 6}}));
    // A time without a row reads as an empty row, not as an error.
    EXPECT_EQ(export_row(r, 700), row{});
    txn([&](auto s) {
        using S = decltype(s);
        // The result is 1 if a row was there. The repeat and the time 550, which lies between two
        // rows but has none itself, both give 0.
        EXPECT_EQ(db__replica_delete_export_row<S>(q.h, r, 500), 1);
        EXPECT_EQ(db__replica_delete_export_row<S>(q.h, r, 500), 0);
        EXPECT_EQ(db__replica_delete_export_row<S>(q.h, r, 550), 0);
    });
    EXPECT_EQ(export_row(r, 500), row{});
    EXPECT_EQ(export_row(r, 600), (row{{s1, 6}}));
    EXPECT_EQ(q.check(), "");
}

TEST_P(Replicas, ExportTimesAreListedOnceEachInBatches) {
    // The replicas created just before and after r get a row at time 50. If the listing ran past
    // r's rows on either side, a 50 would appear in the results below.
    const tbs_dbid_t r = replica(), before = replica(), after = replica();
    std::vector<tbs_dbid_t> others;
    for (int i = 0; i < 3; ++i) others.push_back(replica());
    set_export(before, 50, {{others[0], 1}});
    // The times are written out of order and with three entries per row, yet the listing must be
    // ascending and name each time once.
    for (std::int32_t t : {300, 100, 200})
        set_export(r, t, {{others[0], 1}, {others[1], 2}, {others[2], 3}});
    set_export(after, 50, {{others[0], 1}});
    // The second call finds one time, reaches the end before its array is full, and so ends the
    // listing itself.
    EXPECT_EQ(export_times(r, 2), (std::vector<times>{{100, 200}, {300}}));
    // A full array stops the call before it has seen the end, so with exactly three times another
    // call is needed, which returns nothing.
    EXPECT_EQ(export_times(r, 3), (std::vector<times>{{100, 200, 300}, {}}));
    EXPECT_EQ(export_times(r, 10), (std::vector<times>{{100, 200, 300}}));
    // A row at time 0 is a row too.
    set_export(r, 0, {{others[1], 9}});
    // Time 0 must not be mistaken for "no time seen yet", or the first row would be lost.
    EXPECT_EQ(export_times(r, 10), (std::vector<times>{{0, 100, 200, 300}}));
}

TEST_P(Replicas, TheTimeListingReturnsAtTheNextNewTimeAfter128Steps) {
    const tbs_dbid_t r = replica();
    std::vector<tbs_dbid_t> others;
    // More than 128, so that one row alone uses up the budget of a call.
    for (int i = 0; i < 200; ++i) others.push_back(replica());
    row wide;
    for (tbs_dbid_t o : others) wide[o] = o;
    // The 200 entries of this row are stepped over one by one. The call is past 128 steps when it
    // leaves them, so it returns at 2000, although its array has room for 10 times, and 3000 is
    // left for the next call.
    set_export(r, 1000, wide);
    set_export(r, 2000, {{others[0], 1}});
    set_export(r, 3000, {{others[1], 1}});
    // Past 128 steps the first call stops at the next new time.
    EXPECT_EQ(export_times(r, 10), (std::vector<times>{{1000, 2000}, {3000}}));
    // The budget counts from the call's first step; the time found past it
    // is returned with the call.
    set_export(r, 500, {{others[5], 1}});
    // The row at 500 adds a step and a time before the wide row. The budget still runs out within
    // the row at 1000, so 2000 again ends the first call.
    EXPECT_EQ(export_times(r, 10), (std::vector<times>{{500, 1000, 2000}, {3000}}));
}

// ---- Deleting a replica -----------------------------------------------------------------------------

TEST_P(Replicas, DeletingAReplicaRemovesItFromEveryRow) {
    // The rows set up below cover d in both roles: as the owner of rows and as an entry in the
    // rows of r. Entries between r and s1 are there to survive.
    const tbs_dbid_t d = replica(), r = replica(), s1 = replica();
    set_epoch(d, r, 1);
    set_epoch(d, s1, 2);
    set_epoch(r, d, 3);
    set_epoch(r, s1, 4);
    set_epoch(s1, r, 5);
    set_export(d, 10, {{r, 1}, {s1, 1}});
    set_export(r, 10, {{d, 7}, {s1, 8}});
    // This row names d alone, so nothing of it should be left after the deletion.
    set_export(r, 20, {{d, 9}});
    set_export(s1, 10, {{r, 2}});
    txn([&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, d), DB_OK); });
    EXPECT_EQ(epoch_row(r), (row{{s1, 4}}));
    EXPECT_EQ(epoch_row(s1), (row{{r, 5}}));
    EXPECT_EQ(export_row(r, 10), (row{{s1, 8}}));
    // With its one entry gone the row no longer exists, which is why the listing of export times
    // below gives 10 but not 20.
    EXPECT_EQ(export_row(r, 20), row{});
    EXPECT_EQ(export_row(s1, 10), (row{{r, 2}}));
    EXPECT_EQ(export_times(r, 10), (std::vector<times>{{10}}));
    ASSERT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        int entries = 0;
        db::eng e(q.h);
        for (bool on = e.recfrst(S::epoch_row::rec); on; on = e.recnext()) ++entries;
        for (bool on = e.recfrst(S::export_row::rec); on; on = e.recnext()) ++entries;
        // Counts the stored records of all replicas, including d's own rows, which the helpers
        // were not asked for. Left are two epoch entries, r to s1 and s1 to r, and two export
        // entries at time 10 for the same pairs: 2 + 2 = 4.
        EXPECT_EQ(entries, 4);
        // The replica record itself must be gone too, not just the rows that name it.
        EXPECT_FALSE(e.keyfind(S::replica::dbid, &d));
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

}  // namespace

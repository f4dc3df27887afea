// Configuration records: their members and data, references and
// stranding, the deletion of stranded records by age and by view.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "ns_fixture.h"

namespace {

using ns_test::NsTest;
using obj_test::oid_of;

// Wraps the schema templates in plain functions. by() hands the lambda a value whose type is the
// schema, and decltype(s) turns it back into the template argument, so a test body is written once
// for all schemas. The helpers work on q.h and need an open transaction, which txn or read
// supplies.
class ConfigRecs : public NsTest {
protected:
    // Reads the stored record directly, without going through the calls under test, so a test can
    // see fields such as ctime and nmembers. The dbid has to name an existing record.
    template <class S>
    typename S::cr::record record(tbs_dbid_t cr) {
        db::eng e(q.h);
        e.find_dbid(S::cr::dbid, cr);
        typename S::cr::record r{};
        e.recread(&r);
        return r;
    }
    // Asks for membership in the set itself and not for a reference count of zero, since the two
    // are separate pieces of stored state that the code has to keep in step.
    template <class S>
    bool in_stranded_set(tbs_dbid_t cr) {
        db::eng e(q.h);
        e.find_dbid(S::cr::dbid, cr);
        return e.ismember(S::sets::stranded_crs);
    }
    // Gives the dbid of the record that holds the oid, or 0 when no record does.
    tbs_dbid_t find(const tbs_oid_t& o) {
        return by([&](auto s) { return db__cr_find_do_cr<decltype(s)>(q.h, &o); });
    }
    void add_ref(tbs_dbid_t cr) {
        by([&](auto s) { db__cr_add_ref<decltype(s)>(q.h, cr); });
    }
    void drop_ref(tbs_dbid_t cr) {
        by([&](auto s) { db__cr_drop_ref<decltype(s)>(q.h, cr); });
    }
    // Returns the number of records deleted and the number still in the stranded set. A view of 0
    // does not restrict the deletion to a view, and max limits how many go in one call. Both
    // outputs start at -1, a value no count can have, so an output left unwritten shows up in the
    // comparison.
    std::pair<int, int> delete_stranded(tbs_dbid_t view, std::int32_t age, int max) {
        int deleted = -1, left = -1;
        by([&](auto s) {
            db__cr_delete_stranded_crs<decltype(s)>(q.h, view, age, max, &deleted, &left);
        });
        return {deleted, left};
    }
    int cr_records() {
        return by([&](auto s) { return records(decltype(s)::cr::rec); });
    }
    // There is one member record for each oid of a configuration record: a record made for two
    // oids adds 2 here and 1 to cr_records().
    int members() {
        return by([&](auto s) { return records(decltype(s)::cr_member::rec); });
    }
    // The strings file's free extents as (offset, size).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> free_extents() {
        // The extents are listed in the order of the records and not sorted. Two lists compare
        // equal only if offsets, sizes and order all agree.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
        by([&](auto s) {
            using S = decltype(s);
            db::eng e(q.h);
            for (bool on = e.recfrst(S::str_free::rec); on; on = e.recnext()) {
                typename S::str_free::record r{};
                e.recread(&r);
                got.emplace_back(r.offset, r.size);
            }
        });
        return got;
    }
};

TEST_P(ConfigRecs, ACreateFindsItsOidsAndRefusesAnOidThatHasARecord) {
    const tbs_oid_t a = oid_of(1), b = oid_of(2), c = oid_of(3);
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t cr = make_cr({a, b});
        // The first configuration record of a test gets this dbid.
        // DeletingByViewKeepsTheRecordsOfOtherViews counts on the same number.
        EXPECT_EQ(cr, 0x20000001u);
        EXPECT_EQ(find(a), cr);
        EXPECT_EQ(find(b), cr);
        EXPECT_EQ(find(c), 0u);
        // Taken before the refused create, so that a record, string or member stored ahead of the
        // check would be noticed afterwards.
        const int recs = cr_records(), strs = strings(), mems = members();
        int result = -1;
        // The list mixes a free oid with a taken one, the free one first. A create that stored
        // members while still checking the rest would leave c behind, which the lookup of c below
        // would reveal.
        EXPECT_EQ(make_cr({c, b}, 1, 2, {{1, 1}}, {}, 0, 1000, &result), 0u);
        EXPECT_EQ(result, DB_HAS_CONFIG_REC);
        EXPECT_EQ(cr_records(), recs);
        EXPECT_EQ(strings(), strs);
        EXPECT_EQ(members(), mems);
        EXPECT_EQ(find(c), 0u);
        // One more derived object of the record.
        db__cr_add_do<S>(q.h, cr, &c);
        EXPECT_EQ(find(c), cr);
        EXPECT_EQ(record<S>(cr).nmembers, 3);
        // An oid without a record stands last in the list. The outputs are filled with 9
        // beforehand, so the 0 expected for it must have been written by the call.
        const tbs_oid_t none = oid_of(9);
        const tbs_oid_t* list[] = {&a, &c, &none};
        tbs_dbid_t out[3] = {9, 9, 9};
        int counter = 5;
        EXPECT_EQ(db__cr_find_dos_crs<S>(q.h, 3, list, out, &counter), 0);
        // The counter is added to, not set, and it grows by the number of oids asked for whether
        // or not they were found: 5 + 3 = 8, although just two of the three have a record.
        EXPECT_EQ(counter, 8);
        EXPECT_EQ(out[0], cr);
        EXPECT_EQ(out[1], cr);
        EXPECT_EQ(out[2], 0u);
    });
    EXPECT_EQ(q.check(), "");
}

// Arguments a caller can get wrong, and a record with nothing to read yet,
// are refused with 1 before anything changes; the process goes on.
TEST_P(ConfigRecs, BadArgumentsAreRefusedAndChangeNothing) {
    // Each case runs alone in a transaction that has to fail, then a fresh transaction checks that
    // the stored state is still that of the setup. Since the state never moves, the cases are
    // independent of each other and one more can be added anywhere in the table.
    ns_test::view_refs views;
    const tbs_oid_t a = oid_of(21), b = oid_of(22);
    tbs_dbid_t cr = 0, bare = 0;
    txn([&](auto s) {
        cr = make_cr({a});
        // Neither data nor a view: allowed at creation, nothing to read.
        EXPECT_EQ(db__cr_create_cr<decltype(s)>(q.h, 0, 1000, nullptr, 1, &b, 0, nullptr, 0, 0, 0,
                                                nullptr, &bare),
                  DB_OK);
    });
    static char bytes[] = "data";
    const tbs_cr_compressed_t data{1, sizeof bytes, bytes};
    // A valid pointer with size 0, so the refusal rests on the size and not on a missing buffer.
    const tbs_cr_compressed_t empty{1, 0, bytes};
    // The creates below try to store this oid, and no setup step stores it. Finding it after a
    // case would mean that a refused create left something behind.
    const tbs_oid_t c = oid_of(23);
    const tbs_dbid_t view = 0x20000999;
    const struct {
        const char* what;
        std::function<void(db_handle*)> call;
    } cases[] = {
        {"create without oids",
         [&](db_handle* h) {
             tbs_dbid_t out = 0;
             by([&](auto s) {
                 db__cr_create_cr<decltype(s)>(h, 0, 1, &data, 0, &c, 0, nullptr, 0, 0, 0, nullptr,
                                               &out);
             });
         }},
        {"create with a view and data",
         [&](db_handle* h) {
             tbs_dbid_t out = 0;
             by([&](auto s) {
                 db__cr_create_cr<decltype(s)>(h, view, 1, &data, 1, &c, 0, nullptr, 0, 0, 0,
                                               nullptr, &out);
             });
         }},
        {"create with sub-records but no array",
         [&](db_handle* h) {
             tbs_dbid_t out = 0;
             by([&](auto s) {
                 db__cr_create_cr<decltype(s)>(h, 0, 1, &data, 1, &c, 2, nullptr, 0, 0, 0, nullptr,
                                               &out);
             });
         }},
        {"create with more sub-records than a string holds",
         [&](db_handle* h) {
             tbs_dbid_t out = 0;
             // A single dbid behind a huge count. The count must be refused before the array is
             // read, or the call would run far past this variable. At four bytes a dbid, INT_MAX /
             // 4 + 1 = 536870912 entries need 2147483648 bytes, one more than an int can hold.
             const tbs_dbid_t sub = cr;
             by([&](auto s) {
                 db__cr_create_cr<decltype(s)>(h, 0, 1, &data, 1, &c, INT_MAX / 4 + 1, &sub, 0, 0,
                                               0, nullptr, &out);
             });
         }},
        {"create with more dependency hashes than a string holds",
         [&](db_handle* h) {
             tbs_dbid_t out = 0;
             // The same limit for entries of eight bytes: INT_MAX / 8 + 1 = 268435456 of them need
             // 2147483648 bytes, again one past INT_MAX.
             const tbs_cr_dep_hash_t dep{1, 2};
             by([&](auto s) {
                 db__cr_create_cr<decltype(s)>(h, 0, 1, &data, 1, &c, 0, nullptr, 0, 0,
                                               INT_MAX / 8 + 1, &dep, &out);
             });
         }},
        {"add an oid that has a record",
         [&](db_handle* h) { by([&](auto s) { db__cr_add_do<decltype(s)>(h, cr, &b); }); }},
        {"set neither data nor a view",
         [&](db_handle* h) {
             by([&](auto s) { db__cr_set_cr_data<decltype(s)>(h, cr, 0, nullptr); });
         }},
        {"set both data and a view",
         [&](db_handle* h) {
             by([&](auto s) { db__cr_set_cr_data<decltype(s)>(h, cr, view, &data); });
         }},
        {"set empty data",
         [&](db_handle* h) {
             by([&](auto s) { db__cr_set_cr_data<decltype(s)>(h, cr, 0, &empty); });
         }},
        {"get oids without their number",
         [&](db_handle* h) {
             // Asks for the oid array while passing null for its length, which would leave the
             // caller with an array of unknown size.
             tbs_oid_t* oids = nullptr;
             by([&](auto s) {
                 db__cr_get_cr<decltype(s)>(h, cr, nullptr, nullptr, &oids, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
             });
         }},
        {"get a record with neither data nor a view",
         [&](db_handle* h) {
             tbs_dbid_t v = 0;
             by([&](auto s) {
                 db__cr_get_cr<decltype(s)>(h, bare, &v, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
             });
         }},
    };
    for (const auto& k : cases) {
        const std::string printed = failing([&](auto) { k.call(q.h); });
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos) << k.what;
        txn([&](auto s) {
            using S = decltype(s);
            // The two records are cr and bare from the setup, with one oid each, hence two members
            // as well.
            EXPECT_EQ(cr_records(), 2) << k.what;
            EXPECT_EQ(members(), 2) << k.what;
            EXPECT_EQ(find(c), 0u) << k.what;
            EXPECT_EQ(record<S>(cr).nmembers, 1) << k.what;
            // The size counts the terminating zero of the literal: 23 characters and 1 make 24.
            EXPECT_EQ(record<S>(cr).data_size,
                      static_cast<std::int32_t>(sizeof "compressed build record"))
                << k.what;
            EXPECT_EQ(views.of(view), 0) << k.what;
        });
    }
    EXPECT_EQ(q.check(), "");
}

// Stores a record with known contents and reads it back three ways: with all outputs, with a
// single one, and for a record that has a view in place of data.
TEST_P(ConfigRecs, GetGivesBackWhatTheRecordHolds) {
    ns_test::view_refs views;
    txn([&](auto s) {
        using S = decltype(s);
        const tbs_dbid_t sub = make_cr({oid_of(10)});
        const tbs_dbid_t cr =
            make_cr({oid_of(11), oid_of(12)}, 0x11, 0x80000022u, {{1, 2}, {3, 4}, {5, 6}}, {sub});
        tbs_dbid_t view = 99;
        tbs_cr_compressed_t* data = nullptr;
        tbs_oid_t* oids = nullptr;
        tbs_dbid_t* subs = nullptr;
        tbs_cr_dep_hash_t* deps = nullptr;
        int noids = -1, nsubs = -1, ndeps = -1;
        std::uint32_t h1 = 0, h2 = 0;
        db__cr_get_cr<S>(q.h, cr, &view, &data, &oids, &noids, &subs, &nsubs, &h1, &h2, &deps,
                         &ndeps);
        EXPECT_EQ(view, 0u);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->format_version, 1);
        // The length is given explicitly so that the terminating zero, the 24th byte, takes part
        // in the comparison. Built from the bare literal, the string would stop at 23.
        EXPECT_EQ(std::string(data->bytes, data->size), std::string("compressed build record", 24));
        ASSERT_EQ(noids, 2);
        const tbs_oid_t first = oid_of(11);
        // The order in which the oids come back is not part of the contract. Exactly one of the
        // two equals oid 11, wherever it stands.
        EXPECT_EQ(tbs_oid_eq(&oids[0], &first) + tbs_oid_eq(&oids[1], &first), 1);
        ASSERT_EQ(nsubs, 1);
        EXPECT_EQ(subs[0], sub);
        ASSERT_EQ(ndeps, 3);
        // Dependency hashes do keep their order: the third pair given was {5, 6}.
        EXPECT_EQ(deps[2].hash1, 5u);
        EXPECT_EQ(deps[2].hash2, 6u);
        EXPECT_EQ(h1, 0x11u);
        EXPECT_EQ(h2, 0x80000022u);
        // The arrays handed out by the read belong to the caller, who gives them back in one call
        // once the last comparison is done.
        db__cr_free_cr_80(data, oids, subs, deps);
        // Only the outputs asked for.
        std::uint32_t only = 0;
        db__cr_get_cr<S>(q.h, cr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &only,
                         nullptr, nullptr, nullptr);
        EXPECT_EQ(only, 0x11u);
        // A record of a view has no data.
        const tbs_dbid_t of_view = make_cr({oid_of(13)}, 1, 2, {}, {}, 0x20000900);
        EXPECT_EQ(views.of(0x20000900), 1);
        db__cr_get_cr<S>(q.h, of_view, &view, &data, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr);
        EXPECT_EQ(view, 0x20000900u);
        EXPECT_EQ(data, nullptr);
    });
    EXPECT_EQ(q.check(), "");
}

// Follows one record from creation through two references and back to none. Being in the stranded
// set is not final for a new record, but dropping the last reference is: the record is emptied at
// that moment and cannot be referenced again.
TEST_P(ConfigRecs, TheLastDroppedReferenceStrandsTheRecordForGood) {
    const tbs_oid_t a = oid_of(20), b = oid_of(21);
    tbs_dbid_t cr = 0;
    txn([&](auto s) {
        using S = decltype(s);
        cr = make_cr({a, b}, 3, 4, {{7, 8}});
        // A new record has no references yet, so it starts out in the stranded set. What tells it
        // from a record that lost its references is the creation time it still carries, 1000 here.
        EXPECT_TRUE(in_stranded_set<S>(cr));
        EXPECT_EQ(record<S>(cr).ctime, 1000);
        add_ref(cr);
        add_ref(cr);
        EXPECT_FALSE(in_stranded_set<S>(cr));
        EXPECT_EQ(cr_refcount(cr), 2);
        // The count goes from 2 to 1, which must not strand the record. The next drop reaches 0
        // and does.
        drop_ref(cr);
        EXPECT_FALSE(in_stranded_set<S>(cr));
        drop_ref(cr);
        EXPECT_TRUE(in_stranded_set<S>(cr));
        const auto r = record<S>(cr);
        EXPECT_EQ(r.refcount, 0);
        // A zero creation time marks the record as stranded for good. The deletion relies on it to
        // take such a record whatever age the caller asks for.
        EXPECT_EQ(r.ctime, 0);
        EXPECT_EQ(r.hash1, 0);
        EXPECT_EQ(r.hash2, 0);
        EXPECT_EQ(r.ndeps, 0);
        EXPECT_EQ(find(a), 0u);
        // The members go when the record is stranded, before the record itself is deleted. That is
        // why the same oid can be given to a new record right away.
        EXPECT_EQ(members(), 0);
        // Its oids are free for a new record.
        EXPECT_NE(make_cr({a}), 0u);
    });
    // Reading or referencing it fails; only the read says why.
    const std::string read = failing([&](auto s) {
        tbs_dbid_t view = 0;
        db__cr_get_cr<decltype(s)>(q.h, cr, &view, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
    });
    EXPECT_NE(read.find("Bad config-rec: See bug #27932"), std::string::npos) << read;
    const std::string ref = failing([&](auto) { add_ref(cr); });
    EXPECT_EQ(ref.find("Bad config-rec"), std::string::npos) << ref;
    EXPECT_NE(ref.find("DBMS error"), std::string::npos) << ref;
    EXPECT_EQ(q.check(), "");
}

TEST_P(ConfigRecs, StrandedRecordsGoAtOnceAndUnreferencedOnesByAge) {
    // The times are set 10 and 7200 seconds back, both far from the limit of 3600, so a slow run
    // cannot move a record across it.
    const auto now = static_cast<std::int32_t>(std::time(nullptr));
    tbs_dbid_t young = 0, old = 0, gone = 0;
    txn([&](auto) {
        young = make_cr({oid_of(30)}, 1, 2, {}, {}, 0, now - 10);
        old = make_cr({oid_of(31)}, 1, 2, {}, {}, 0, now - 7200);
        gone = make_cr({oid_of(32)});
        add_ref(gone);
        drop_ref(gone);
        // All three are in the set, for different reasons: two were never referenced and the third
        // lost its reference.
        EXPECT_EQ(stranded(), 3);
        // With room for 0 deletions the call still reports how many records are waiting.
        EXPECT_EQ(delete_stranded(0, 3600, 0), std::make_pair(0, 3));
        // The limit of 3600 takes old, 7200 seconds of age, and gone, which is due at any age. The
        // record of 10 seconds stays and is the 1 left over.
        EXPECT_EQ(delete_stranded(0, 3600, 10), std::make_pair(2, 1));
        EXPECT_EQ(find(oid_of(30)), young);
        EXPECT_EQ(cr_records(), 1);
        // An age of 0 makes the remaining record due as well.
        EXPECT_EQ(delete_stranded(0, 0, 10), std::make_pair(1, 0));
        EXPECT_EQ(cr_records(), 0);
        EXPECT_EQ(members(), 0);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(ConfigRecs, DeletingARecordDropsItsSubRecordsWhichMayGoInTheSameCall) {
    txn([&](auto s) {
        using S = decltype(s);
        // r1 refers to r2, r2 to r3; only r1 is unreferenced.
        const tbs_dbid_t r3 = make_cr({oid_of(40)});
        // References come from the lists of sub-records: r3 is named by r2 and r1 and ends at 2,
        // r2 by r1 alone and ends at 1, r1 by nobody, which leaves it as the one record in the
        // stranded set.
        const tbs_dbid_t r2 = make_cr({oid_of(41)}, 1, 2, {}, {r3});
        const tbs_dbid_t r1 = make_cr({oid_of(42)}, 1, 2, {}, {r2, r3});
        EXPECT_EQ(cr_refcount(r3), 2);
        EXPECT_EQ(cr_refcount(r2), 1);
        EXPECT_EQ(stranded(), 1);
        // One at a time: r1 goes and strands r2; r3 keeps r2's reference.
        EXPECT_EQ(delete_stranded(0, 0, 1), std::make_pair(1, 1));
        EXPECT_TRUE(in_stranded_set<S>(r2));
        EXPECT_EQ(cr_refcount(r3), 1);
        // Losing its last reference through the deletion of r1 has the same effect as an explicit
        // drop: r2 no longer has an age to wait for.
        EXPECT_EQ(record<S>(r2).ctime, 0);
        // The rest in one call: r3 is stranded while the set is walked.
        EXPECT_EQ(delete_stranded(0, 0, 10), std::make_pair(2, 0));
        // Deleting r2 takes the last reference from r3, which enters the set during the walk and
        // is deleted too. Both belong to the 2 reported.
        EXPECT_EQ(cr_records(), 0);
        (void)r1;
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(ConfigRecs, SettingDataOrAViewReleasesWhatTheRecordHadBefore) {
    ns_test::view_refs views;
    // The free space is read in a transaction of its own before any data exists, and the lambda is
    // called on the spot so that the result can be const. It is the state the file must come back
    // to.
    const auto before = [&] {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> f;
        EXPECT_EQ(q.read([&](auto) { f = free_extents(); }), DB_OK);
        return f;
    }();
    tbs_dbid_t cr = 0;
    const tbs_dbid_t view = 0x20000a00;
    txn([&](auto s) {
        using S = decltype(s);
        cr = make_cr({oid_of(50)});
        // Storing the data has to change the free space first, otherwise the later comparison with
        // the starting state would prove nothing.
        EXPECT_NE(free_extents(), before);
        db__cr_set_cr_data<S>(q.h, cr, view, nullptr);
        const auto r = record<S>(cr);
        EXPECT_EQ(r.data_size, 0);
        // A record without data has size 0 and format -1, whether or not a view has taken its
        // place.
        EXPECT_EQ(r.format, -1);
        EXPECT_EQ(r.view, view);
        EXPECT_EQ(views.of(view), 1);
        // The same view again keeps its count.
        db__cr_set_cr_data<S>(q.h, cr, view, nullptr);
        EXPECT_EQ(views.of(view), 1);
    });
    // The extent went back to the free space at commit.
    EXPECT_EQ(q.read([&](auto) { EXPECT_EQ(free_extents(), before); }), DB_OK);
    txn([&](auto s) {
        using S = decltype(s);
        static char bytes[] = "new data";
        // The size is 8, without the terminating zero, and the record must report exactly the size
        // it was given.
        const tbs_cr_compressed_t data{1, 8, bytes};
        db__cr_set_cr_data<S>(q.h, cr, 0, &data);
        // Setting data releases the view, the reverse of the step above, so its count goes back to
        // 0.
        EXPECT_EQ(views.of(view), 0);
        const auto r = record<S>(cr);
        EXPECT_EQ(r.view, 0u);
        EXPECT_EQ(r.data_size, 8);
        EXPECT_EQ(r.format, 1);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(ConfigRecs, RemovingAViewsRecordsTakesThirtyTwoACall) {
    ns_test::view_refs views;
    const tbs_dbid_t view = 0x20000b00, other = 0x20000b01;
    txn([&](auto) {
        // Gives 70 records to the view and 10 to another one, for i = 0, 7, ... 63. The oids run
        // from 100 to 169 and from 300 to 363, so no create is refused for a repeated oid.
        for (std::uint32_t i = 0; i < 70; ++i) {
            const tbs_dbid_t cr = make_cr({oid_of(100 + i)}, 1, 2, {}, {}, view);
            // Unlike the deletion of stranded records, removal by view pays no heed to references.
            // Seven of the 70 have one, for i = 0, 10, ... 60.
            if (i % 10 == 0) add_ref(cr);  // referenced ones go too
            if (i % 7 == 0) make_cr({oid_of(300 + i)}, 1, 2, {}, {}, other);
        }
        EXPECT_EQ(views.of(view), 70);
    });
    txn([&](auto s) {
        using S = decltype(s);
        db_cursor* c = nullptr;
        std::vector<int> deleted;
        // The cursor starts as null and is null again after the call that finishes the scan, so
        // the test has to come after the call. The bound of 10 rounds keeps a cursor that never
        // ends from hanging the test.
        do {
            int n = -1;
            db__cr_remove_by_view<S>(q.h, view, &c, &n);
            deleted.push_back(n);
        } while (c != nullptr && deleted.size() < 10);
        // 32 + 32 + 6 = 70: two full calls, and a third that takes the rest and closes the cursor.
        EXPECT_EQ(deleted, (std::vector<int>{32, 32, 6}));
        EXPECT_EQ(views.of(view), 0);
        EXPECT_EQ(views.of(other), 10);
        EXPECT_EQ(cr_records(), 10);
        EXPECT_EQ(members(), 10);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_P(ConfigRecs, DeletingByViewKeepsTheRecordsOfOtherViews) {
    ns_test::view_refs views;
    txn([&](auto) {
        make_cr({oid_of(60)}, 1, 2, {}, {}, 0x20000c00);
        make_cr({oid_of(61)}, 1, 2, {}, {}, 0x20000c01);
        // Both records are unreferenced and due, but only the one of the given view may go. The
        // number left still counts the record of the other view, hence 1 and 1.
        EXPECT_EQ(delete_stranded(0x20000c01, 0, 5), std::make_pair(1, 1));
        EXPECT_EQ(find(oid_of(60)), 0x20000001u);
        EXPECT_EQ(views.of(0x20000c01), 0);
        EXPECT_EQ(views.of(0x20000c00), 1);
    });
}

INSTANTIATE_TEST_SUITE_P(Schemas, ConfigRecs, vt_test::schemas, vt_test::schema_name);

}  // namespace

// Object listings in both schemas: the generic batched walk (key steps per
// call, a last batch exactly full, deletions between calls), the listing by
// metatype and by type, the change-management order, filtering by
// permission, the permission-checked reads, the master test, the default
// role map and the object-type records.
#include "objects/objlist/objlist.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "obj_fixture.h"
#include "objects/pool/pool.h"
#include "objects/wkobj/wkobj.h"

namespace {

using obj_test::ObjTest;
using obj_test::oid_of;
using dbids = std::vector<tbs_dbid_t>;

// Fixture for the tests that must hold in both schemas. Its helpers wrap a listing call as a
// function of cursor, batch, output array and count, so the same walking code drives the generic
// walk, the pool listing and the listing by type.
class List : public ObjTest {
protected:
    // Objects of a metatype created in one transaction, numbered from `first`.
    dbids make(int count, qib_mtype_t mtype, std::uint32_t first, tbs_dbid_t type = 0,
               tbs_dbid_t master = 0) {
        // The dbids come back in creation order, and the tests compare listings with them
        // directly, so they also pin the order of a listing. Callers pass ranges of numbers that
        // do not overlap, which keeps the oids distinct.
        dbids out;
        txn([&](auto s) {
            for (int i = 0; i < count; ++i) {
                const tbs_oid_t oid = oid_of(first + static_cast<std::uint32_t>(i));
                out.push_back(db__obj_create_obj<decltype(s)>(q.h, &oid, mtype, nullptr, type,
                                                              master, nullptr, 0));
            }
        });
        return out;
    }

    // One call of a listing in its own read transaction.
    using listing = std::function<void(db_cursor**, int, tbs_dbid_t*, int*)>;
    // The cursor belongs to the caller and outlives the read transaction, so a test can change the
    // database between two calls. A null cursor starts a listing, and a cursor that is null
    // afterwards means the listing has ended.
    dbids one_call(const listing& next, db_cursor** cursor, int batch) {
        // At least one element, so that a batch of 0 still passes a real array.
        std::vector<tbs_dbid_t> out(static_cast<std::size_t>(batch > 0 ? batch : 1));
        // Starts at -1 so that a count the listing leaves unset becomes an empty result below
        // instead of a made-up number of entries.
        int count = -1;
        EXPECT_EQ(q.read([&](auto) { next(cursor, batch, out.data(), &count); }), DB_OK);
        out.resize(static_cast<std::size_t>(count < 0 ? 0 : count));
        return out;
    }
    // A whole listing: every dbid, and the number of calls it took.
    dbids all(const listing& next, int batch, int* calls = nullptr) {
        // Only the cursor decides when to stop: an empty part is no end, since a call can use up
        // its key steps without a match. The limit of 10000 calls turns a cursor that never closes
        // into a failed comparison instead of a hang.
        db_cursor* cursor = nullptr;
        dbids got;
        int n = 0;
        do {
            const dbids part = one_call(next, &cursor, batch);
            EXPECT_LE(part.size(), static_cast<std::size_t>(batch));
            got.insert(got.end(), part.begin(), part.end());
            ++n;
        } while (cursor != nullptr && n < 10000);
        if (calls != nullptr) *calls = n;
        return got;
    }
    // The metatype is captured by value, so the returned function may be kept after this call, but
    // it also holds the fixture pointer and must not outlive the test.
    listing by_mtype(qib_mtype_t mtype) {
        return [this, mtype](db_cursor** c, int batch, tbs_dbid_t* out, int* count) {
            db::by_schema(schema(), [&](auto s) {
                db__obj_next_objs<decltype(s)>(q.h, mtype, c, batch, out, count);
            });
        };
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, List, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         obj_test::schema_name);

TEST_P(List, ASmallBatchTakesAtLeast128KeySteps) {
    // The 300 trees come first in dbid order and the single file is entry 301. Calls of 128 steps
    // cover entries 1 to 128, 129 to 256, and then 257 to the end, so only the third call meets
    // the file.
    const dbids trees = make(300, 4, 1);
    const dbids files = make(1, 5, 1000);
    // Each call of batch 10 walks 128 entries: two empty calls before the
    // file element, with the cursor open.
    db_cursor* cursor = nullptr;
    // Calls the generic walk directly. It steps over object records of every metatype and returns
    // those that match, which is why non-matching trees use up steps.
    const listing files_walk = [&](db_cursor** c, int batch, tbs_dbid_t* out, int* count) {
        db::by_schema(schema(), [&](auto s) {
            db__obj_really_next_objs<decltype(s)>(q.h, 5, c, batch, out, count);
        });
    };
    EXPECT_EQ(one_call(files_walk, &cursor, 10), dbids{});
    EXPECT_NE(cursor, nullptr);
    EXPECT_EQ(one_call(files_walk, &cursor, 10), dbids{});
    EXPECT_NE(cursor, nullptr);
    EXPECT_EQ(one_call(files_walk, &cursor, 10), files);
    EXPECT_EQ(cursor, nullptr);
    // A large batch takes as many steps as it asks for.
    int calls = 0;
    // With a batch of 1000 the step limit is 1000 too, so all 301 entries fit in one call and the
    // cursor closes at once.
    EXPECT_EQ(all(files_walk, 1000, &calls), files);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(all(by_mtype(4), 1000, &calls), trees);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(q.check(), "");
}

TEST_P(List, ALastBatchExactlyFullKeepsTheCursorOpen) {
    // Twenty pools with a batch of 10 make the second call end exactly on the last pool. A full
    // batch does not tell whether more follows, so it takes a third, empty call to close the
    // cursor.
    const dbids pools = make(20, QIB_MTYPE_POOL, 1);
    db_cursor* cursor = nullptr;
    const listing next = [&](db_cursor** c, int batch, tbs_dbid_t* out, int* count) {
        db::by_schema(schema(), [&](auto s) {
            db__pool_next_objs<decltype(s)>(q.h, QIB_MTYPE_POOL, c, batch, out, count);
        });
    };
    EXPECT_EQ(one_call(next, &cursor, 10), dbids(pools.begin(), pools.begin() + 10));
    EXPECT_EQ(one_call(next, &cursor, 10), dbids(pools.begin() + 10, pools.end()));
    EXPECT_NE(cursor, nullptr);
    EXPECT_EQ(one_call(next, &cursor, 10), dbids{});
    EXPECT_EQ(cursor, nullptr);
    // A batch of 0 returns nothing and keeps the cursor.
    EXPECT_EQ(one_call(next, &cursor, 0), dbids{});
    // The call with batch 0 began with a null cursor and opened one without moving past any entry.
    // The next call therefore still returns all 20 pools, and as 20 is less than 25 it also closes
    // the cursor.
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(one_call(next, &cursor, 25), pools);
    EXPECT_EQ(cursor, nullptr);
}

TEST_P(List, ObjectsDeletedBetweenCallsAreSkipped) {
    const dbids pools = make(10, QIB_MTYPE_POOL, 1);
    db_cursor* cursor = nullptr;
    const listing next = by_mtype(QIB_MTYPE_POOL);
    // The open cursor now stands at pools[2]. Deleting that object and its successor checks that
    // the walk resumes by key order and does not need the record it stopped on.
    EXPECT_EQ(one_call(next, &cursor, 3), (dbids{pools[0], pools[1], pools[2]}));
    // The last one returned and the next one go.
    txn([&](auto s) {
        using S = decltype(s);
        EXPECT_EQ(db__obj_delete_obj<S>(q.h, pools[2]), DB_OK);
        EXPECT_EQ(db__obj_delete_obj<S>(q.h, pools[3]), DB_OK);
    });
    EXPECT_EQ(one_call(next, &cursor, 3), (dbids{pools[4], pools[5], pools[6]}));
    EXPECT_EQ(one_call(next, &cursor, 3), (dbids{pools[7], pools[8], pools[9]}));
    // Seven pools were left after the first call and two are deleted, leaving six, so the previous
    // call was exactly full and one more empty call is needed to end the listing.
    EXPECT_EQ(one_call(next, &cursor, 3), dbids{});
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(q.check(), "");
}

TEST_P(List, TheListingByMetatypeKeepsItsMetatype) {
    const dbids pools = make(4, QIB_MTYPE_POOL, 1);
    const dbids files = make(3, 5, 100);
    // A kind without a listing of its own is listed from the object records.
    EXPECT_EQ(all(by_mtype(5), 2), files);
    // Later calls list the cursor's metatype whatever they pass.
    db_cursor* cursor = nullptr;
    // Four pools in batches of 2 give two full calls and an empty one. The metatype is fixed when
    // the cursor is opened, so the later calls that pass 5 still go on with the pools and never
    // return a file.
    EXPECT_EQ(one_call(by_mtype(QIB_MTYPE_POOL), &cursor, 2), (dbids{pools[0], pools[1]}));
    EXPECT_EQ(one_call(by_mtype(5), &cursor, 2), (dbids{pools[2], pools[3]}));
    EXPECT_EQ(one_call(by_mtype(5), &cursor, 2), dbids{});
    EXPECT_EQ(cursor, nullptr);
    // View-private objects are never stored: an empty listing.
    EXPECT_EQ(one_call(by_mtype(QIB_MTYPE_VIEW_PRIVATE), &cursor, 5), dbids{});
    EXPECT_EQ(cursor, nullptr);
}

TEST_P(List, TheQibListingHasAtMostOneEntry) {
    int calls = 0;
    EXPECT_EQ(all(by_mtype(QIB_MTYPE_QIB), 5, &calls), dbids{});
    EXPECT_EQ(calls, 1);
    // Files are created first so that the qib object is not the first record, and the listing has
    // to pick it out by metatype.
    make(2, 5, 1);
    const dbids qib = make(1, QIB_MTYPE_QIB, 50);
    // One entry is less than the batch of 5, so the same call that returns it also closes the
    // cursor. With a batch of 1 the call is full and a second one is needed.
    EXPECT_EQ(all(by_mtype(QIB_MTYPE_QIB), 5, &calls), qib);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(all(by_mtype(QIB_MTYPE_QIB), 1, &calls), qib);
    EXPECT_EQ(calls, 2);  // exactly full, then empty
}

TEST_P(List, MetatypesThatCannotBeListedAreRefused) {
    // These metatypes are refused in both schemas. Schema 54 also refuses 35 to 42, the
    // change-management kinds, which schema 80 can list.
    std::vector<qib_mtype_t> bad = {-1, 0, 21, 22, 23, 26, 45};
    if (schema() == DB_SCHEMA_54) {
        for (qib_mtype_t m = 35; m <= 42; ++m) bad.push_back(m);
    }
    for (qib_mtype_t m : bad) {
        db_cursor* cursor = nullptr;
        tbs_dbid_t out[4];
        int count = 0;
        const std::string printed = failing(
            [&](auto s) { db__obj_next_objs<decltype(s)>(q.h, m, &cursor, 4, out, &count); });
        // The refusal is recognised by its printed message, and the cursor must stay null so that
        // a caller does not go on with a listing that never began.
        EXPECT_NE(printed.find("Invalid RPC sent"), std::string::npos) << m;
        EXPECT_EQ(cursor, nullptr) << m;
        // The master test refuses the same metatypes as the listing. Only the failure matters
        // here, so the flag is not looked at afterwards.
        int flag = 7;
        failing([&](auto s) { db__obj_mastered_by_replica<decltype(s)>(q.h, m, 1, &flag); });
    }
    // A kind's listing asked for another kind on its first call.
    struct first_call {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so the schema is passed as
        // an argument instead of being read from the fixture.
        void (*call)(db_handle*, db_cursor**, tbs_dbid_t*, int*, int schema);
    } kinds[] = {
        {"pool",
         [](db_handle* h, db_cursor** c, tbs_dbid_t* out, int* n, int sch) {
             (sch == 54 ? db__pool_next_objs_54 : db__pool_next_objs_80)(h, 13, c, 4, out, n);
         }},
        {"qib",
         [](db_handle* h, db_cursor** c, tbs_dbid_t* out, int* n, int sch) {
             (sch == 54 ? qib_next_objs_54 : qib_next_objs_80)(h, 2, c, 4, out, n);
         }},
    };
    for (const auto& k : kinds) {
        db_cursor* cursor = nullptr;
        tbs_dbid_t out[4];
        int count = 0;
        // On a first call there is no cursor whose metatype could take precedence, so the metatype
        // passed is checked and a mismatch fails before a cursor is opened.
        failing([&](auto) { k.call(q.h, &cursor, out, &count, schema()); });
        EXPECT_EQ(cursor, nullptr) << k.what;
    }
    // The next listing works.
    const dbids pools = make(2, QIB_MTYPE_POOL, 1);
    // The handle has been through all the failed calls above, and this shows that they leave
    // nothing behind that disturbs a later listing.
    EXPECT_EQ(all(by_mtype(QIB_MTYPE_POOL), 4), pools);
}

TEST_P(List, ObjectsOfAType) {
    // Type 77 is given to objects of two metatypes and type 78 to others of metatype 5, so the
    // result must cross metatypes and still leave out the three objects of type 78.
    const dbids typed = make(3, 5, 1, 77);
    make(3, 5, 10, 78);
    const dbids more = make(2, 4, 20, 77);
    dbids want = typed;
    want.insert(want.end(), more.begin(), more.end());
    const listing next = [&](db_cursor** c, int batch, tbs_dbid_t* out, int* count) {
        db::by_schema(schema(), [&](auto s) {
            db__obj_next_typed_objs<decltype(s)>(q.h, 77, c, batch, out, count);
        });
    };
    EXPECT_EQ(all(next, 2), want);
}

TEST_P(List, TheMasterTest) {
    const tbs_dbid_t r1 = 0x20000001, r2 = 0x20000002;
    // The 200 files of r1 fill the first batch of 128 completely, so a test that looked only at
    // that batch would answer 0 for r2, whose single file is number 201.
    make(200, 5, 1, 0, r1);
    make(1, 5, 500, 0, r2);  // past the first batch of 128
    make(1, QIB_MTYPE_DOMAIN, 600, 0, r2);
    auto mastered = [&](qib_mtype_t m, tbs_dbid_t r) {
        // Starts at -1, which is neither answer, so a call that leaves the flag unset fails
        // whether 0 or 1 is expected.
        int flag = -1;
        EXPECT_EQ(
            q.read([&](auto s) { db__obj_mastered_by_replica<decltype(s)>(q.h, m, r, &flag); }),
            DB_OK);
        return flag;
    };
    EXPECT_EQ(mastered(5, r2), 1);
    EXPECT_EQ(mastered(5, r1), 1);
    EXPECT_EQ(mastered(5, 0x20000003), 0);
    EXPECT_EQ(mastered(4, r1), 0);
    EXPECT_EQ(mastered(QIB_MTYPE_VIEW_PRIVATE, r1), 0);
    // Schema 54 answers 0 at once for roles, users, checkpoints and domains.
    EXPECT_EQ(mastered(QIB_MTYPE_DOMAIN, r2), schema() == DB_SCHEMA_80 ? 1 : 0);
}

// ---- Schema 80: the change-management order, permissions, role maps --------------------------------

class List80 : public ::testing::Test {
protected:
    using S = db::schema80;
    // The environment must be declared before the qib, which is constructed from it and, as
    // members are destroyed in reverse order, goes away first.
    db_test::environment env;
    db_test::qib q{env, DB_SCHEMA_80};

    // Creates one object in a transaction of its own. The permission tests depend on dbids being
    // handed out one by one from 1 in a new database, since their hooks decide by whether the dbid
    // is odd.
    tbs_dbid_t make(std::uint32_t n, qib_mtype_t mtype, const char* name = nullptr) {
        tbs_dbid_t dbid = 0;
        const tbs_oid_t oid = oid_of(n);
        EXPECT_EQ(q.update([&](auto) {
            dbid = db__obj_create_obj_80(q.h, &oid, mtype, name, 0, 0, nullptr, 0);
        }),
                  DB_OK);
        return dbid;
    }
};

TEST_F(List80, ChangeManagementObjectsComeInTheirKindsOrder) {
    std::map<qib_mtype_t, dbids> by_kind;
    std::uint32_t n = 1;
    // Kinds are created from 42 down to 35, so the dbid order is the reverse of the expected order
    // of kinds, and a listing by plain dbid would fail. Two objects per kind also show that dbid
    // order holds within a kind.
    for (qib_mtype_t m = 42; m >= 35; --m) {
        for (int i = 0; i < 2; ++i) by_kind[m].push_back(make(n++, m));
    }
    dbids want;
    // Metatype 41 is created above but left out here: of the 16 objects the listing must return
    // 14.
    for (qib_mtype_t m : {35, 36, 37, 38, 39, 40, 42})
        want.insert(want.end(), by_kind[m].begin(), by_kind[m].end());
    // A batch of 3 crosses from one kind to the next inside a call, as each kind has two objects,
    // a batch of 1 stops after every object, and 100 takes them all at once.
    for (int batch : {3, 1, 100}) {
        db_cursor* cursor = nullptr;
        dbids got;
        int calls = 0;
        do {
            tbs_dbid_t out[100];
            int count = -1;
            ASSERT_EQ(
                q.read([&](auto) { db__obj_next_objs_jov_80(q.h, &cursor, batch, out, &count); }),
                DB_OK);
            // Must stop the test before the copy below, which would read past the array if the
            // count were larger than the batch.
            ASSERT_LE(count, batch);
            got.insert(got.end(), out, out + count);
        } while (cursor != nullptr && ++calls < 100);
        EXPECT_EQ(got, want) << batch;
    }
}

int acl_level_asked = 0;
// The hooks below are plain functions and cannot capture, so they share state with the tests
// through variables at namespace level. A test sets or clears these before it relies on them.
bool enforcing = false;
int enforced(db_handle*, int level) {
    acl_level_asked = level;
    return enforcing ? 1 : 0;
}
// The dbids the permission hooks were asked about, in the order of the calls. It grows until a
// test clears it, so each comparison needs a clear just before the calls it covers.
std::vector<tbs_dbid_t> checked;
std::uint8_t seen_user_type = 0xff;
// Stands in for the permission check and allows exactly the odd dbids, so a test can work out each
// verdict from the dbid alone. It also keeps the user type, to show which credentials reached it.
void odd_dbids_allowed(db_handle*, tbs_dbid_t obj, int, const credutl_whole_credentials_t* creds,
                       int, int* verdict) {
    checked.push_back(obj);
    seen_user_type = creds->user_sid.type;
    *verdict = (obj % 2) == 1 ? 1 : 0;
}
// The same rule for credentials in the client's form. It does not record the user type.
void odd_dbids_allowed_sid(db_handle*, tbs_dbid_t obj, int, const credutl_sid_credentials_t*, int,
                           int* verdict) {
    checked.push_back(obj);
    *verdict = (obj % 2) == 1 ? 1 : 0;
}

TEST_F(List80, PoliciesAndRoleMapsAreFilteredAtEveryEnforcementLevel) {
    db::scoped_op e(db::ext::qib_acl_enforced, {"", enforced, nullptr});
    db::scoped_op p(db::ext::obj_check_permission_whole, {"", odd_dbids_allowed, nullptr});
    // Creating one of each kind in turn gives the policies dbids 1, 4, 7, 10, the role maps 2, 5,
    // 8, 11 and the files 3, 6, 9, 12. Each kind thus has odd and even dbids, and filtering leaves
    // policies 1 and 7 and role maps 5 and 11.
    dbids policies, rolemaps, files;
    for (std::uint32_t i = 0; i < 4; ++i) {
        policies.push_back(make(10 + i, QIB_MTYPE_POLICY));
        rolemaps.push_back(make(20 + i, QIB_MTYPE_ROLEMAP));
        files.push_back(make(30 + i, 5));
    }
    credutl_whole_credentials_t whole{};
    whole.user_sid = CREDUTL_SID_NOBODY;
    whole.group_sid = CREDUTL_SID_NOBODY;
    credutl_sid_credentials_t sids{};
    sids.user_sid = CREDUTL_SID_NOBODY;
    sids.group_sid = CREDUTL_SID_NOBODY;
    // Collects a whole filtered listing through either form of credentials. Denied objects are
    // dropped from the output, so a short or empty call does not mean the end, and the loop goes
    // by the cursor alone.
    auto visible = [&](qib_mtype_t m, bool client_form) {
        dbids got;
        db_cursor* cursor = nullptr;
        do {
            tbs_dbid_t out[3];
            int count = -1;
            EXPECT_EQ(q.read([&](auto) {
                if (client_form) {
                    db__obj_next_objs_visible_80(q.h, m, &cursor, 3, &sids, 4, out, &count);
                } else {
                    db__obj_next_objs_visible_whole_80(q.h, m, &cursor, 3, &whole, 4, out, &count);
                }
            }),
                      DB_OK);
            got.insert(got.end(), out, out + count);
        } while (cursor != nullptr);
        return got;
    };
    auto odd = [](const dbids& v) {
        dbids o;
        for (tbs_dbid_t d : v)
            if (d % 2 == 1) o.push_back(d);
        return o;
    };
    for (bool on : {false, true}) {
        // The result must be the same with enforcement off and on. The recorded dbids must equal
        // all four policies, which shows that each is checked once, in listing order, including
        // the denied ones.
        enforcing = on;
        checked.clear();
        EXPECT_EQ(visible(QIB_MTYPE_POLICY, false), odd(policies)) << on;
        EXPECT_EQ(checked, policies) << on;
    }
    for (bool client_form : {false, true}) {
        // Reset for each form, so the last check proves that the hook ran in this round. Only the
        // hook for whole credentials is installed, so the client's form must reach it converted,
        // with the nobody user type kept.
        seen_user_type = 0xff;
        EXPECT_EQ(visible(QIB_MTYPE_POLICY, client_form), odd(policies));
        EXPECT_EQ(visible(QIB_MTYPE_ROLEMAP, client_form), odd(rolemaps));
        // All four files come back, also 6 and 12, which the hook would deny if it were asked.
        EXPECT_EQ(visible(5, client_form), files);  // other kinds are never filtered
        EXPECT_EQ(seen_user_type, CREDUTL_SID_TYPE_NOBODY);
    }
}

TEST_F(List80, PermissionCheckedReads) {
    db::scoped_op p(db::ext::obj_check_permission_whole, {"", odd_dbids_allowed, nullptr});
    db::scoped_op ps(db::ext::obj_check_permission, {"", odd_dbids_allowed_sid, nullptr});
    const tbs_dbid_t one = make(1, 5, "one");  // dbid 1: allowed
    const tbs_dbid_t two = make(2, 5, "two");  // dbid 2: denied
    tbs_fstat_db_t fs{};
    // A value that can be recognised when the status is read back through the permission of
    // another object.
    fs.kind = 1;
    fs.owner = CREDUTL_SID_NOBODY;
    fs.group = CREDUTL_SID_NOBODY;
    ASSERT_EQ(q.update([&](auto) { db__obj_store_fstat_db_80(q.h, two, &fs); }), DB_OK);
    const tbs_dbid_t three = make(3, 5, "three");  // dbid 3: allowed, no file status
    credutl_whole_credentials_t whole{};
    credutl_sid_credentials_t sids{};
    ASSERT_EQ(q.read([&](auto) {
        // Each check runs for both forms of credentials, and both hooks follow the same odd-dbid
        // rule, so the expected results do not differ.
        for (bool client_form : {false, true}) {
            // With a permission dbid of 0 the object read is checked itself. Any other value names
            // the object whose permission is checked in its place.
            auto name = [&](tbs_dbid_t d, tbs_dbid_t perm, char* buf, int size, int* len) {
                return client_form
                           ? db__obj_get_obj_name_cred_80(q.h, d, perm, &sids, 1, buf, size, len)
                           : db__obj_get_obj_name_whole_cred_80(q.h, d, perm, &whole, 1, buf, size,
                                                                len);
            };
            auto resolve = [&](const char* n, tbs_dbid_t* d) {
                return client_form
                           ? db__obj_resolve_obj_name_cred_80(q.h, 5, n, &sids, 1, 0, d)
                           : db__obj_resolve_obj_name_whole_cred_80(q.h, 5, n, &whole, 1, 0, d);
            };
            auto fstat = [&](tbs_dbid_t d, tbs_dbid_t perm, tbs_fstat_db_t* out) {
                return client_form
                           ? db__obj_get_fstat_db_cred_80(q.h, d, perm, &sids, 1, out)
                           : db__obj_get_fstat_db_whole_cred_80(q.h, d, perm, &whole, 1, out);
            };
            // Filled beforehand to show that a denied read empties the buffer and sets the length
            // to 0 instead of leaving the old contents.
            char buf[16] = "stale";
            int len = -1;
            EXPECT_EQ(name(two, 0, buf, sizeof buf, &len), DB_PERMISSION_DENIED);
            EXPECT_STREQ(buf, "");
            EXPECT_EQ(len, 0);
            EXPECT_EQ(name(one, 0, buf, sizeof buf, &len), DB_OK);
            EXPECT_STREQ(buf, "one");
            // The permission object decides, not the object read.
            checked.clear();
            EXPECT_EQ(name(two, one, buf, sizeof buf, &len), DB_OK);
            EXPECT_STREQ(buf, "two");
            // One check only, on the permission object. The object read is denied by itself, so a
            // second check on it would have failed the call.
            EXPECT_EQ(checked, dbids{one});
            EXPECT_EQ(name(one, two, buf, sizeof buf, &len), DB_PERMISSION_DENIED);

            // Preset to 99 so that a dbid left untouched is noticed. An unknown name gives DB_OK
            // with dbid 0 and a denied one gives DB_PERMISSION_DENIED with dbid 0, so callers need
            // both the result and the dbid.
            tbs_dbid_t d = 99;
            EXPECT_EQ(resolve("nobody has this", &d), DB_OK);  // not found beats denied
            EXPECT_EQ(d, 0u);
            d = 99;
            EXPECT_EQ(resolve("two", &d), DB_PERMISSION_DENIED);
            EXPECT_EQ(d, 0u);
            EXPECT_EQ(resolve("three", &d), DB_OK);
            EXPECT_EQ(d, three);

            tbs_fstat_db_t got{};
            EXPECT_EQ(fstat(two, 0, &got), DB_PERMISSION_DENIED);
            EXPECT_EQ(fstat(two, one, &got), DB_OK);
            EXPECT_EQ(got.kind, 1u);
            // The permission check passes for dbid 3, so the missing file status is reported as
            // not found and not as a denial.
            EXPECT_EQ(fstat(three, 0, &got), DB_NOT_FOUND);
        }
    }),
              DB_OK);
}

TEST_F(List80, TheDefaultRoleMapGoesToObjectsWithoutOne) {
    tbs_dbid_t def = 0, own = 0;
    // An object does not name its role map directly: its link names an effective ACL record, and
    // that record holds the role map's dbid. The third link leads to a record whose role map is 0.
    const std::uint32_t def_link = 0x20000100, own_link = 0x20000101, empty_link = 0x20000102;
    dbids objs;
    ASSERT_EQ(q.update([&](auto) {
        const tbs_oid_t a = oid_of(1), b = oid_of(2);
        def = db__obj_create_obj_80(q.h, &a, QIB_MTYPE_ROLEMAP, "default", 0, 0, nullptr, 0);
        own = db__obj_create_obj_80(q.h, &b, QIB_MTYPE_ROLEMAP, "own", 0, 0, nullptr, 0);
        db::eng e(q.h);
        // The first element spells out std::pair, from which the type of the list is deduced, and
        // the braced elements after it are converted to that type.
        for (auto [link, rm] : {std::pair{def_link, def}, {own_link, own}, {empty_link, 0u}}) {
            const S::eff_acl::record r{link, rm, 0, 0};
            e.fillnew(S::eff_acl::rec, &r);
        }
        // The default is found through its well-known number, so it has to be registered before
        // the calls that hand it out.
        db__obj_add_wk_obj_80(q.h, DB_WK_DEFAULT_ROLEMAP, def);
        // Of the 120 objects, 0 to 9 get their own role map, 10 to 19 a link to a record without
        // one, and 20 to 119 no link at all. The last two groups must both end up with the
        // default.
        for (std::uint32_t i = 0; i < 120; ++i) {
            const tbs_oid_t oid = oid_of(100 + i);
            objs.push_back(db__obj_create_obj_80(q.h, &oid, 5, nullptr, 0, 0, nullptr, 0));
        }
        for (int i = 0; i < 10; ++i)
            db__obj_assoc_rolemap_80(q.h, objs[static_cast<std::size_t>(i)], own);
        // Ten objects whose link names an effective ACL without a role map.
        for (int i = 10; i < 20; ++i) {
            // Positions on the object by dbid so that the record can be read, changed in its link
            // alone and written back with its other fields intact.
            e.find_dbid(S::object::dbid, objs[static_cast<std::size_t>(i)]);
            S::object::record r{};
            e.recread(&r);
            r.rolemap_link = empty_link;
            e.recwrite(&r);  // a component of the role-map key: the whole record
        }
    }),
              DB_OK);
    db_cursor* cursor = nullptr;
    std::vector<int> counts;
    do {
        int count = -1;
        // Each call is an update transaction of its own, and the cursor carries the position from
        // one to the next.
        ASSERT_EQ(q.update([&](auto) { db__obj_set_default_rolemap_80(q.h, 5, &cursor, &count); }),
                  DB_OK);
        counts.push_back(count);
    } while (cursor != nullptr && counts.size() < 10);
    // The counts are of objects visited, not changed: 50 + 50 + 20 = 120 includes the ten that
    // keep their own role map, though only 110 receive the default. The last call comes up short
    // and closes the cursor.
    EXPECT_EQ(counts, (std::vector<int>{50, 50, 20}));
    ASSERT_EQ(q.read([&](auto) {
        for (std::size_t i = 0; i < objs.size(); ++i)
            EXPECT_EQ(db__obj_get_rolemap_80(q.h, objs[i]), i < 10 ? own : def) << i;
        EXPECT_EQ(db__obj_get_rolemap_80(q.h, def), 0u);  // another kind
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_F(List80, ObjectTypesAreTakenOnce) {
    // Three different oids with the same hash, so that records of different objects meet under one
    // hash value and must be told apart by the full oid.
    const std::vector<tbs_oid_t> same = obj_test::colliding_oids(3);
    ASSERT_EQ(same.size(), 3u);
    const tbs_oid_t t1 = oid_of(501), t2 = oid_of(502);
    ASSERT_EQ(q.update([&](auto) {
        db__obj_type_set_type_80(q.h, &same[0], &t1);
        db__obj_type_set_type_80(q.h, &same[1], &t2);
    }),
              DB_OK);
    ASSERT_EQ(q.update([&](auto) {
        tbs_oid_t got{};
        db__obj_type_get_and_rm_type_80(q.h, &same[1], &got);
        EXPECT_TRUE(tbs_oid_eq(&got, &t2));
        // The first take removed the record, so the second finds nothing. The variable still holds
        // t2 from before, which shows that a miss overwrites it with the nil oid.
        db__obj_type_get_and_rm_type_80(q.h, &same[1], &got);
        const tbs_oid_t nil{};
        EXPECT_TRUE(tbs_oid_eq(&got, &nil));
        db__obj_type_get_and_rm_type_80(q.h, &same[2], &got);  // the hash, not the oid
        EXPECT_TRUE(tbs_oid_eq(&got, &nil));
        // The record of the first oid must have survived the removal of its neighbour and the two
        // misses under the same hash.
        db__obj_type_get_and_rm_type_80(q.h, &same[0], &got);
        EXPECT_TRUE(tbs_oid_eq(&got, &t1));
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST(List54, SchemaEightyOnlyListingsAndReadsAreRefused) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_54);
    // One cursor serves all the calls below. It must still be null after each of them, so a
    // refused call may not open it for the next.
    db_cursor* cursor = nullptr;
    tbs_dbid_t out[4];
    int count = 0;
    char buf[8];
    tbs_fstat_db_t fs{};
    tbs_dbid_t d = 0;
    const tbs_oid_t oid = oid_of(1);
    credutl_sid_credentials_t sids{};
    credutl_whole_credentials_t whole{};
    // Calls with different signatures are wrapped as functions without arguments, capturing the
    // locals above by reference, so one loop can check them all.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"jov", [&] { db__obj_next_objs_jov_54(q.h, &cursor, 4, out, &count); }},
        {"visible",
         [&] { db__obj_next_objs_visible_54(q.h, 43, &cursor, 4, &sids, 1, out, &count); }},
        {"visible whole",
         [&] { db__obj_next_objs_visible_whole_54(q.h, 43, &cursor, 4, &whole, 1, out, &count); }},
        {"name", [&] { db__obj_get_obj_name_cred_54(q.h, 1, 0, &sids, 1, buf, 8, &count); }},
        {"name whole",
         [&] { db__obj_get_obj_name_whole_cred_54(q.h, 1, 0, &whole, 1, buf, 8, &count); }},
        {"resolve", [&] { db__obj_resolve_obj_name_cred_54(q.h, 5, "x", &sids, 1, 0, &d); }},
        {"resolve whole",
         [&] { db__obj_resolve_obj_name_whole_cred_54(q.h, 5, "x", &whole, 1, 0, &d); }},
        {"fstat", [&] { db__obj_get_fstat_db_cred_54(q.h, 1, 0, &sids, 1, &fs); }},
        {"fstat whole", [&] { db__obj_get_fstat_db_whole_cred_54(q.h, 1, 0, &whole, 1, &fs); }},
        {"default role map", [&] { db__obj_set_default_rolemap_54(q.h, 5, &cursor, &count); }},
        {"set type", [&] { db__obj_type_set_type_54(q.h, &oid, &oid); }},
        {"take type",
         [&] {
             tbs_oid_t t{};
             db__obj_type_get_and_rm_type_54(q.h, &oid, &t);
         }},
    };
    for (const auto& [what, f] : calls) {
        // The capture has to begin before the call, because the refusal is printed while the
        // transaction runs. A new one per entry keeps an earlier message from satisfying a later
        // check.
        db_test::output_capture cap;
        EXPECT_EQ(q.update([&](auto) { f(); }), DB_FAILED) << what;
        EXPECT_NE(cap.finish().find("Invalid RPC sent for current schema"), std::string::npos)
            << what;
        EXPECT_EQ(cursor, nullptr) << what;
    }
    // After twelve failed update transactions the database must still pass its consistency check.
    EXPECT_EQ(q.check(), "");
}

}  // namespace

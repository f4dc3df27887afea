// Process definitions on real databases of both schemas: a definition with
// states, libraries, rules and actions stored and read back whole, the
// references its lists hold, the reference count and the version key, the
// library search, the listing, the deletion that leaves nothing behind, a
// uuid stored twice, and (schema 80) the process-instance slots.
#include "activities/proc/proc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "obj_fixture.h"
#include "proc_fixture.h"

namespace {

using proc_test::builder;
using proc_test::uuid_of;

// Fixture of the parameterised tests, which run once for each schema. Its helpers cover the cycle
// the tests share: make the objects a definition refers to, store the definition in a transaction,
// read it back, and count the records left over.
class Procdefs : public obj_test::ObjTest {
protected:
    // Number of the next object. Each oid_of_new takes one, so two objects of a test never share
    // an oid. The framework builds a new fixture for each test, so the numbers start at 1 again.
    std::uint32_t next = 1;
    // Creates one object and hands out both of its names: the dbid through the pointer, for checks
    // on stored records, and the oid as the result, for the lists of a definition. A state needs a
    // type object made beforehand, whose dbid goes in as type.
    tbs_oid_t oid_of_new(qib_mtype_t mtype, tbs_dbid_t* dbid, tbs_dbid_t type = 0) {
        const std::uint32_t n = next++;
        *dbid = create(n, mtype, nullptr, type);
        return obj_test::oid_of(n);
    }
    // Stores in a transaction of its own. With version 0 the definition has no version key and
    // starts with count 0; any other version starts it at count 1.
    void store(const tbs_uuid_t& u, tbs_dbid_t version, const builder& b) {
        txn([&](auto s) { db__process_set_procdef<decltype(s)>(q.h, &u, version, &b.def); });
    }
    // Lends the definition to f and frees it afterwards, so f must not keep the reference or a
    // pointer taken from it.
    template <class F>
    void with_def(const tbs_uuid_t& u, F&& f) {
        q.read([&](auto s) {
            qib_procdef_rec_t* d = nullptr;
            tbs_dbid_t v = 0;
            // A failed assertion leaves the lambda alone: f and the free are skipped, and the test
            // that called with_def goes on.
            ASSERT_EQ(db__process_get_procdef<decltype(s)>(q.h, &u, &v, &d), DB_OK);
            f(*d, v);
            db__process_free_procdef_80(d);
        });
    }
    // Counts the records of the five types a definition is spread over. Strings and reference
    // counts are not covered and need checks of their own.
    int all_records() {
        int n = 0;
        q.read([&](auto s) {
            using S = decltype(s);
            for (int r : {S::procdef::rec, S::subr_library::rec, S::rule::rec, S::op_accel::rec,
                          S::action::rec}) {
                // A new engine for each record type, so that each scan starts without a position
                // left by the one before.
                db::eng e(q.h);
                for (bool on = e.recfrst(r); on; on = e.recnext()) ++n;
            }
        });
        return n;
    }
};
INSTANTIATE_TEST_SUITE_P(Schemas, Procdefs, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         obj_test::schema_name);

// One definition is followed through its whole life: read back through the interface, then record
// by record, then by library kind and version, and at last deleted. The later checks build on the
// counts that the store left behind.
TEST_P(Procdefs, ADefinitionRoundTripsWholeAndItsDeletionLeavesNothing) {
    tbs_dbid_t state_type = 0, s1 = 0, s2 = 0, u = 0, r = 0, version = 0;
    oid_of_new(13, &state_type);
    const tbs_oid_t s1_oid = oid_of_new(QIB_MTYPE_STATE, &s1, state_type);
    const tbs_oid_t s2_oid = oid_of_new(QIB_MTYPE_STATE, &s2, state_type);
    const tbs_oid_t u_oid = oid_of_new(QIB_MTYPE_USER, &u);
    const tbs_oid_t r_oid = oid_of_new(QIB_MTYPE_ROLE, &r);
    oid_of_new(13, &version);
    // Counted after the objects exist and before the store, so strings belonging to the objects
    // stand in both totals and the difference is the definition's alone.
    int strings0 = 0;
    q.read([&](auto s) { strings0 = string_count<decltype(s)>(); });

    builder b;
    qib_procdef_state_decl_t decl{b.text("open"), s1_oid, 1, 2, 0, nullptr};
    b.def.n_states = 1;
    b.def.states = b.keep(std::vector{decl});
    qib_procdef_pvar_decl_t var{b.text("v"), 1, 28, b.text("x"), b.text("y"), 5};
    b.def.n_pvars = 1;
    b.def.pvars = b.keep(std::vector{var});
    b.def.n_libraries = 3;
    b.def.libraries = b.keep(std::vector<qib_procdef_subr_library_t>{
        {1, b.text("liba")}, {2, b.text("libb")}, {1, b.text("libc")}});
    // The same two states serve as the rule's list, and s1 is declared as well. That overlap lets
    // the reference checks tell a declared state from a listed one.
    const qib_procdef_state_filter_t two_states{2, 2, b.keep(std::vector{s1_oid, s2_oid})};
    // The user stands in the rule's list and in that of action a0, the role only in the rule's
    // list. The rule r1 has no pairs and no actions, which covers the empty case beside the full
    // one.
    b.rules(
        {b.rule("r0", {b.pair(4, 38), b.class_pair(1, 2)}, {}, two_states,
                b.users(1, {u_oid, r_oid}), {b.action("a0", b.users(1, {u_oid})), b.action("a1")}),
         b.rule("r1", {})});
    const tbs_uuid_t id = uuid_of(1);
    store(id, version, b);

    with_def(id, [&](const qib_procdef_rec_t& d, tbs_dbid_t v) {
        EXPECT_EQ(v, version);
        // This value and the name are not set in this test; they come with the builder.
        EXPECT_EQ(d.value1, 7u);
        EXPECT_STREQ(d.name, "proc");
        ASSERT_EQ(d.n_states, 1u);
        EXPECT_STREQ(d.states[0].name, "open");
        ASSERT_EQ(d.n_pvars, 1u);
        EXPECT_EQ(d.pvars[0].value, 5u);
        ASSERT_EQ(d.n_libraries, 3u);
        EXPECT_STREQ(d.libraries[2].name, "libc");
        ASSERT_EQ(d.n_rules, 2u);
        EXPECT_STREQ(d.rules[0].name, "r0");
        // Asserted rather than expected, because the next check reads the second element and must
        // not run on a shorter list.
        ASSERT_EQ(d.rules[0].wac.ops.n_ops, 2u);
        EXPECT_EQ(d.rules[0].wac.ops.ops[1].mtype.u.mclass, 2u);
        EXPECT_EQ(d.rules[0].wac.states.n, 2u);
        ASSERT_EQ(d.rules[0].n_actions, 2u);
        EXPECT_STREQ(d.rules[0].actions[1].command, "cmd a1");
        EXPECT_EQ(d.rules[0].actions[0].users.n, 1u);
        EXPECT_STREQ(d.rules[1].name, "r1");
        EXPECT_EQ(d.rules[1].n_actions, 0u);
        // A rule without actions comes back with a null pointer, not an empty array, so readers
        // must go by n_actions.
        EXPECT_EQ(d.rules[1].actions, nullptr);
    });
    // The definition record: its hash keyed, the first word, count 1 for
    // a version.
    q.read([&](auto s) {
        using S = decltype(s);
        db::eng e(q.h);
        // Only one definition is in the database, so the first record found is the right one.
        ASSERT_TRUE(e.recfrst(S::procdef::rec));
        typename S::procdef::record rec{};
        e.recread(&rec);
        EXPECT_EQ(rec.uuid_hash, tbs_uuid_to_hash32(&id));
        EXPECT_EQ(rec.first_word, 7);
        EXPECT_EQ(rec.refcount, 1);
        // Two accelerators of the first rule; the state list of two gives
        // no single state.
        ASSERT_TRUE(e.recfrst(S::op_accel::rec));
        typename S::op_accel::record a{};
        e.recread(&a);
        EXPECT_EQ(a.state, 0u);
        EXPECT_EQ(a.cond_word, 3);
        // The first rule's principal list: the user, then the role marked.
        ASSERT_TRUE(e.recfrst(S::rule::rec));
        typename S::rule::record rule{};
        e.recread(&rule);
        char* bytes = nullptr;
        int len = 0;
        // The string is handed over in a buffer that the caller frees, hence the release as soon
        // as the words are copied out.
        db__str_get_str<S>(q.h, rule.users, &bytes, &len);
        // Each principal takes one 32-bit word, so two of them make 8 bytes. The copy below relies
        // on this length.
        ASSERT_EQ(len, 8);
        std::uint32_t words[2] = {};
        std::memcpy(words, bytes, 8);
        db__str_free_str_80(&bytes);
        EXPECT_EQ(words[0], u);
        // A role is its dbid with bit 27 set, a user the bare dbid: a role with dbid 5 would be
        // stored as 0x8000005. Without the mark, a reader of the list could not tell the two kinds
        // apart.
        EXPECT_EQ(words[1], r | 0x8000000u);
        EXPECT_EQ(rule.user_filter, 1);
        EXPECT_EQ(rule.state_filter, 2);
        EXPECT_EQ(rule.nstates, 2);
    });
    q.read([&](auto s) {
        using S = decltype(s);
        int n = 0;
        db::eng e(q.h);
        for (bool on = e.recfrst(S::op_accel::rec); on; on = e.recnext()) ++n;
        // Both come from the two pairs of r0; r1 has no pair and adds none.
        EXPECT_EQ(n, 2);
    });
    // References: the declared state, the listed user (rule and action) and
    // role; listed states hold none.
    q.read([&](auto s) {
        using S = decltype(s);
        db::eng e(q.h);
        std::int32_t n = 0;
        e.find_dbid(S::state::dbid, s1);
        e.crread(S::state::refcount, &n);
        // The state s1 is declared once and listed once, yet the count is 1, not 2, because only
        // the declaration counts.
        EXPECT_EQ(n, 1);
        e.find_dbid(S::state::dbid, s2);
        e.crread(S::state::refcount, &n);
        EXPECT_EQ(n, 0);
        e.find_dbid(S::user::dbid, u);
        e.crread(S::user::refcount, &n);
        EXPECT_EQ(n, 2);
        e.find_dbid(S::role::dbid, r);
        e.crread(S::role::refcount, &n);
        EXPECT_EQ(n, 1);
    });
    // Libraries of a kind, in order; none of a kind still gives an array.
    q.read([&](auto s) {
        // Starts at -1, a value no successful search gives, so a count left unwritten shows up.
        int n = -1;
        qib_procdef_subr_library_t* libs = nullptr;
        // The kinds stored are 1, 2, 1, so a search for kind 1 skips libb and keeps liba before
        // libc.
        ASSERT_EQ(db__process_find_subr_libs<decltype(s)>(q.h, &id, 1, &n, &libs), DB_OK);
        ASSERT_EQ(n, 2);
        EXPECT_STREQ(libs[0].name, "liba");
        EXPECT_STREQ(libs[1].name, "libc");
        db__process_free_subr_libs_80(n, libs);
        ASSERT_EQ(db__process_find_subr_libs<decltype(s)>(q.h, &id, 9, &n, &libs), DB_OK);
        EXPECT_EQ(n, 0);
        EXPECT_NE(libs, nullptr);
        db__process_free_subr_libs_80(n, libs);
        const tbs_uuid_t none = uuid_of(99);
        // An unknown uuid is an error, unlike a known definition with no library of the kind,
        // which gives DB_OK and count 0.
        EXPECT_EQ(db__process_find_subr_libs<decltype(s)>(q.h, &none, 1, &n, &libs), DB_NOT_FOUND);
        tbs_uuid_t by_version{};
        db__process_get_procdef_ver_uuid<decltype(s)>(q.h, version, &by_version);
        EXPECT_TRUE(tbs_uuid_eq(&by_version, &id));
    });
    // Deleting leaves no record, no string and no reference behind.
    txn([&](auto s) { EXPECT_EQ(db__process_delete_procdef<decltype(s)>(q.h, &id), DB_OK); });
    EXPECT_EQ(all_records(), 0);
    int strings1 = 0;
    q.read([&](auto s) { strings1 = string_count<decltype(s)>(); });
    // Equal totals show that names, commands and lists were released along with the records.
    EXPECT_EQ(strings1, strings0);
    q.read([&](auto s) {
        using S = decltype(s);
        db::eng e(q.h);
        std::int32_t n = 0;
        e.find_dbid(S::state::dbid, s1);
        e.crread(S::state::refcount, &n);
        EXPECT_EQ(n, S::schema == 80 ? 1 : 0);  // schema 80 keeps a referenced state at 1
        e.find_dbid(S::user::dbid, u);
        e.crread(S::user::refcount, &n);
        // The user had two references and loses both: 2, 1, 0 in schema 54, while schema 80 stops
        // at 1.
        EXPECT_EQ(n, S::schema == 80 ? 1 : 0);
        qib_procdef_rec_t* d = nullptr;
        EXPECT_EQ(db__process_get_procdef<decltype(s)>(q.h, &id, nullptr, &d), DB_NOT_FOUND);
        // A second deletion reports the missing definition as a status and does not fail the call.
        EXPECT_EQ(db__process_delete_procdef<decltype(s)>(q.h, &id), DB_NOT_FOUND);
    });
    EXPECT_EQ(q.check(), "");
}

// Equal descriptors share one rule string; one listed state is carried by
// the accelerators.
TEST_P(Procdefs, EqualRulesShareTheirStringAndASingleStateGoesIntoTheAccelerators) {
    tbs_dbid_t ty = 0, st = 0;
    oid_of_new(13, &ty);
    const tbs_oid_t st_oid = oid_of_new(QIB_MTYPE_STATE, &st, ty);
    builder b;
    // One listed state under the same filter value 2 as in the test above; only the length of the
    // list differs.
    const qib_procdef_state_filter_t one{2, 1, b.keep(std::vector{st_oid})};
    // The two rules agree in everything, the name included, so their descriptors are equal and can
    // share one string.
    b.rules({b.rule("same", {b.pair(4, 38)}, {}, one), b.rule("same", {b.pair(4, 38)}, {}, one)});
    const tbs_uuid_t id = uuid_of(5);
    store(id, 0, b);
    q.read([&](auto s) {
        using S = decltype(s);
        db::eng e(q.h);
        std::vector<typename S::rule::record> rules;
        for (bool on = e.recfrst(S::rule::rec); on; on = e.recnext()) {
            rules.emplace_back();
            e.recread(&rules.back());
        }
        // Guards the indexing below, which needs both records.
        ASSERT_EQ(rules.size(), 2u);
        EXPECT_EQ(rules[0].rule_str, rules[1].rule_str);
        // One reference for each of the two rule records that carry the string id.
        EXPECT_EQ(obj_test::string_refcount<S>(q.h, rules[0].rule_str), 2);
        EXPECT_EQ(rules[0].nstates, 1);
        EXPECT_EQ(rules[0].states_tail, 0u);  // 4 bytes fit inline
        for (bool on = e.recfrst(S::op_accel::rec); on; on = e.recnext()) {
            typename S::op_accel::record a{};
            e.recread(&a);
            // With a list of one, each accelerator holds the state's dbid itself; with a list of
            // two it holds 0.
            EXPECT_EQ(a.state, st);
        }
    });
    // The string id is saved before the deletion, because the rule records that carry it are gone
    // afterwards.
    db_strid_t shared = 0;
    q.read([&](auto s) {
        using S = decltype(s);
        db::eng e(q.h);
        ASSERT_TRUE(e.recfrst(S::rule::rec));
        e.crread(S::rule::rule_str, &shared);
    });
    txn([&](auto s) { EXPECT_EQ(db__process_delete_procdef<decltype(s)>(q.h, &id), DB_OK); });
    // The count of -1 stands for a string that no longer exists: both rules gave up their
    // reference and the string went with the last one.
    q.read([&](auto s) { EXPECT_EQ(obj_test::string_refcount<decltype(s)>(q.h, shared), -1); });
    EXPECT_EQ(q.check(), "");
}

// Three definitions share one body: a and c without a version, v with one. The counts are changed
// step by step, so each expected value depends on the calls before it.
TEST_P(Procdefs, CountsVersionsAndTheListing) {
    tbs_dbid_t version = 0;
    oid_of_new(13, &version);
    builder b;
    const tbs_uuid_t a = uuid_of(1), v = uuid_of(2), c = uuid_of(3);
    store(a, 0, b);
    store(v, version, b);
    store(c, 0, b);
    // The status is not checked here. Because n starts at -1, a call that writes nothing fails the
    // comparison with the expected count.
    auto count = [&](const tbs_uuid_t& u) {
        std::int32_t n = -1;
        q.read([&](auto s) { db__process_get_procdef_ref_cnt<decltype(s)>(q.h, &u, &n); });
        return n;
    };
    EXPECT_EQ(count(a), 0);
    EXPECT_EQ(count(v), 1);
    // One removal from 0 gives 1 in schema 80, whose count never falls
    // below 1; schema 54 stays at 0.
    const bool s80 = GetParam() == DB_SCHEMA_80;
    std::int32_t n = -1;
    txn([&](auto s) { EXPECT_EQ(db__process_rm_procdef_ref<decltype(s)>(q.h, &a, 0, &n), DB_OK); });
    EXPECT_EQ(n, s80 ? 1 : 0);
    // Continues from the count just left. Schema 80 goes 1, 2, 3, 2 and schema 54 goes 0, 1, 2, 1.
    txn([&](auto s) {
        EXPECT_EQ(db__process_add_procdef_ref<decltype(s)>(q.h, &a), DB_OK);
        EXPECT_EQ(db__process_add_procdef_ref<decltype(s)>(q.h, &a), DB_OK);
        EXPECT_EQ(db__process_rm_procdef_ref<decltype(s)>(q.h, &a, 0, &n), DB_OK);
    });
    EXPECT_EQ(n, s80 ? 2 : 1);
    // Sets the count outright, without the additions that would lead to it.
    txn([&](auto s) {
        EXPECT_EQ(db__process_set_procdef_ref_cnt<decltype(s)>(q.h, &c, 40), DB_OK);
    });
    EXPECT_EQ(count(c), 40);
    // The last reference with the flag: no longer found by version.
    txn([&](auto s) { db__process_rm_procdef_ref<decltype(s)>(q.h, &v, 1, &n); });
    // In schema 80 the count stays at its floor of 1 and so cannot show that the last reference
    // went; the lookup by version that follows does.
    EXPECT_EQ(n, s80 ? 1 : 0);
    // The lambda returns DB_OK if the lookup comes back normally, so the expected status can only
    // come from the lookup failing inside the call.
    EXPECT_EQ(db::call(q.h, db::read_call("t"), {version},
                       [&](auto s) {
                           tbs_uuid_t got{};
                           db__process_get_procdef_ver_uuid<decltype(s)>(q.h, version, &got);
                           return DB_OK;
                       }),
              DB_NO_SUCH_DBID);
    db_end_trans(q.h);
    // Not found and the null uuid.
    const tbs_uuid_t none = uuid_of(50), null_uuid{};
    // A read is enough for these calls, since none of them finds a record to change.
    q.read([&](auto s) {
        EXPECT_EQ(db__process_add_procdef_ref<decltype(s)>(q.h, &none), DB_NOT_FOUND);
        // The null uuid counts as no definition: removal succeeds and reports 0, where an unknown
        // uuid gives DB_NOT_FOUND.
        EXPECT_EQ(db__process_rm_procdef_ref<decltype(s)>(q.h, &null_uuid, 1, &n), DB_OK);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(db__process_get_procdef_ref_cnt<decltype(s)>(q.h, &none, &n), DB_NOT_FOUND);
    });
    // The listing, two at a time: all three once, in hash order.
    std::vector<tbs_uuid_t> seen;
    // A null cursor starts the listing. Each call carries it on, and it is null again when the
    // listing has ended.
    db_cursor* cur = nullptr;
    int calls = 0;
    // The limit on calls stops the loop if the cursor never returns to null.
    do {
        tbs_uuid_t out[2]{};
        tbs_dbid_t vs[2]{};
        int got = 0;
        q.read([&](auto s) { db__process_next_procdef<decltype(s)>(q.h, &cur, 2, out, vs, &got); });
        // Only the first got entries are filled; the last page may be short.
        seen.insert(seen.end(), out, out + got);
        ++calls;
    } while (cur != nullptr && calls < 5);
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_LE(tbs_uuid_to_hash32(&seen[i - 1]), tbs_uuid_to_hash32(&seen[i]));
    // Three definitions in pages of two: the first call gives two, the second gives one and ends
    // the listing, with no extra empty call.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(q.check(), "");
}

// Two definitions whose hash and body agree cannot be told apart by the key value, so a listing
// that resumes by key alone would repeat or skip one of them at a page break.
TEST_P(Procdefs, TheListingMeetsDefinitionsOfOneHashAndOneBodyOnceEach) {
    // Equal sums of the middle fields give equal hashes; one body is one
    // string, so both records carry one key value.
    tbs_uuid_t u1{}, u2{};
    u1.time_mid[1] = 1;
    u2.time_hi_and_version[1] = 1;
    // The test means something only if the two uuids really collide, so this is asserted before
    // anything is stored.
    ASSERT_EQ(tbs_uuid_to_hash32(&u1), tbs_uuid_to_hash32(&u2));
    const tbs_uuid_t u3 = uuid_of(9);
    builder b;
    for (const tbs_uuid_t& u : {u1, u2, u3}) store(u, 0, b);
    // Size 1 puts a page break between the two colliding definitions wherever they stand, size 2
    // may do so, and size 5 takes all three in one call.
    for (int size : {1, 2, 5}) {
        SCOPED_TRACE(size);
        std::vector<tbs_uuid_t> seen;
        db_cursor* cur = nullptr;
        int calls = 0;
        do {
            std::vector<tbs_uuid_t> out(static_cast<std::size_t>(size));
            std::vector<tbs_dbid_t> vs(static_cast<std::size_t>(size));
            int got = 0;
            q.read([&](auto s) {
                db__process_next_procdef<decltype(s)>(q.h, &cur, size, out.data(), vs.data(), &got);
            });
            seen.insert(seen.end(), out.begin(), out.begin() + got);
        } while (cur != nullptr && ++calls < 10);
        // Tells a listing that ended from a loop that was stopped by its limit on calls.
        EXPECT_EQ(cur, nullptr);
        ASSERT_EQ(seen.size(), 3u);
        for (const tbs_uuid_t& u : {u1, u2, u3})
            EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                                    [&](const tbs_uuid_t& x) { return tbs_uuid_eq(&x, &u) != 0; }),
                      1);
    }
    EXPECT_EQ(q.check(), "");
}

// Each bad definition is refused and the records are counted afterwards. The cases before the last
// expect none at all, so they must run before the one valid store.
TEST_P(Procdefs, BadInputAndAUuidStoredTwiceAreRefused) {
    tbs_dbid_t plain = 0;
    const tbs_oid_t plain_oid = oid_of_new(13, &plain);
    builder b;
    // The principal list names an object that is neither a user nor a role.
    b.rules({b.rule("r", {}, {}, {1, 0, nullptr}, b.users(1, {plain_oid}))});
    const tbs_uuid_t id = uuid_of(4);
    failing([&](auto s) { db__process_set_procdef<decltype(s)>(q.h, &id, 0, &b.def); });
    builder missing;
    // No object was created under number 999, so this oid leads nowhere.
    qib_procdef_state_decl_t decl{missing.text("s"), obj_test::oid_of(999), 0, 0, 0, nullptr};
    missing.def.n_states = 1;
    missing.def.states = missing.keep(std::vector{decl});
    failing([&](auto s) { db__process_set_procdef<decltype(s)>(q.h, &id, 0, &missing.def); });
    EXPECT_EQ(all_records(), 0);
    // A declared state that is another kind of object is refused before
    // anything is written, so a transaction that goes on and commits keeps
    // no part of the definition.
    builder not_state;
    qib_procdef_state_decl_t wrong{not_state.text("s"), plain_oid, 0, 0, 0, nullptr};
    not_state.def.n_states = 1;
    not_state.def.states = not_state.keep(std::vector{wrong});
    // The transaction is opened by hand so that it can be committed after the failed call. A
    // rollback would remove partly written records and hide them from the count below.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    {
        db_test::output_capture cap;
        EXPECT_EQ(q.call(db::call_kind::update,
                         [&](auto s) {
                             db__process_set_procdef<decltype(s)>(q.h, &id, 0, &not_state.def);
                         }),
                  DB_FAILED);
        EXPECT_NE(cap.finish().find("Invalid RPC"), std::string::npos);
    }
    ASSERT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(all_records(), 0);
    EXPECT_EQ(q.check(), "");
    // A cell kind outside the expression's cases has no encoding: refused,
    // the process goes on.
    builder odd;
    qib_procdef_item_expr_cell_t unknown{};
    unknown.type = 9;
    odd.rules({odd.rule("r", {odd.pair(4, 38)}, {unknown})});
    EXPECT_NE(failing([&](auto s) {
                  db__process_set_procdef<decltype(s)>(q.h, &id, 0, &odd.def);
              }).find("Invalid RPC"),
              std::string::npos);
    EXPECT_EQ(all_records(), 0);
    // A uuid stored twice: refused, the first definition kept alone.
    builder ok;
    store(id, 0, ok);
    // The baseline for the comparison: the second store must neither add a record nor remove one
    // of the first.
    const int stored = all_records();
    EXPECT_NE(failing([&](auto s) {
                  db__process_set_procdef<decltype(s)>(q.h, &id, 0, &ok.def);
              }).find("Invalid RPC"),
              std::string::npos);
    EXPECT_EQ(all_records(), stored);
}

// Nine definitions for eight slots, so the test covers the filling order and also what happens
// once the slots are full. The slots belong to schema 80, hence a plain test without the schema
// parameter.
TEST(ProcdefSlots, TheFirstEightUuidsFillTheInstanceSlotsInTheirOrder) {
    db_test::environment env;
    db_test::qib q(env, DB_SCHEMA_80);
    builder b;
    // One update for each uuid, in rising order, since the order of storing decides which slot
    // each one gets.
    for (std::uint8_t i = 1; i <= 9; ++i) {
        const tbs_uuid_t u = uuid_of(i);
        ASSERT_EQ(
            q.update([&](auto s) { db__process_set_procdef<decltype(s)>(q.h, &u, 0, &b.def); }),
            DB_OK);
    }
    db::schema80::project_instance::record r{};
    q.read([&](auto) {
        db::eng e(q.h);
        ASSERT_TRUE(e.recfrst(db::schema80::project_instance::rec));
        e.recread(&r);
    });
    // Slot order 23002, 23006, 23005, 23004, 23009, 23007, 23003, 23008.
    const tbs_uuid_t* order[] = {&r.uuid_activity, &r.uuid_folder,       &r.uuid_project,
                                 &r.uuid_stream,   &r.uuid_spare,        &r.uuid_component,
                                 &r.uuid_timeline, &r.uuid_legacy_folder};
    for (std::uint8_t i = 0; i < 8; ++i) {
        const tbs_uuid_t want = uuid_of(static_cast<std::uint8_t>(i + 1));
        // Converted to int because a std::uint8_t would be printed as a character.
        EXPECT_TRUE(tbs_uuid_eq(order[i], &want)) << int(i);
    }
    // The ninth is stored all the same.
    const tbs_uuid_t ninth = uuid_of(9);
    std::int32_t n = -1;
    EXPECT_EQ(q.read([&](auto s) {
        return db__process_get_procdef_ref_cnt<decltype(s)>(q.h, &ninth, &n);
    }),
              DB_OK);
    // Stored without a version, so its count is 0, just like a definition that has a slot.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(q.check(), "");
}

// The uuid hash is stored and keyed: a vector worked out by hand.
TEST(ProcdefHash, TheStoredHashFollowsTheFormula) {
    // The other tests take the expected hash from the same function and would pass with a changed
    // formula. This fixed value would not, and it matters because databases already hold hashes
    // made with the present one.
    tbs_uuid_t u{};
    // Bytes 1 to 16, so that no two positions hold the same value.
    for (int i = 0; i < 16; ++i)
        reinterpret_cast<std::uint8_t*>(&u)[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(tbs_uuid_to_hash32(&u), 0xf110931cu);
}

}  // namespace

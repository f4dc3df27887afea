// The public calls on users, work entries, role maps and domains, end to
// end on real databases of both schemas.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db/db_ident.h"
#include "ident_calls_fixture.h"
#include "strings/str/str.h"
#include "base/sys/seq.h"

namespace {

using ident_test::V;

// Both schemas run through the same test bodies, which branch on s80() where the results differ.
// The tests write between begin() and commit() and finish reads with end_read(). They run
// q.check() only once the transaction has ended.
class Ident : public ident_test::ident {
protected:
    // The work entries of a view (0: of every view), read in batches of 4.
    V work_entries(tbs_dbid_t view) {
        // The view is the filter here. The 0 just before it leaves the user open: the WorkEntries
        // test passes a user in that place.
        return scan(4, [&](std::uint32_t* t, int b, tbs_dbid_t* out, int* c) {
            return db_work_next_entries(q.h, 0, 0, view, t, b, out, c);
        });
    }
};

TEST_P(Ident, UserInfoIdentitiesLookupsAndImage) {
    begin();
    const tbs_dbid_t d1 = make(QIB_MTYPE_DOMAIN, "d1"), d2 = make(QIB_MTYPE_DOMAIN, "d2");
    const tbs_dbid_t u = make(QIB_MTYPE_USER, "u");
    // Both identities carry the login name "ann" and differ in domain and identity string. A
    // lookup therefore has to match the domain as well as the text. The casts are needed because
    // the fields are plain char pointers.
    qib_local_user_data_t local[2] = {{d1, const_cast<char*>("ann"), const_cast<char*>("S-1-5-7")},
                                      {d2, const_cast<char*>("ann"), const_cast<char*>("S-9")}};
    qib_user_info_t in{const_cast<char*>("Ann"), const_cast<char*>("second"), 2, local};
    ASSERT_EQ(db_user_set_info(q.h, u, &in), DB_OK);
    // The zero byte in the middle is deliberate. The length 3 travels with the bytes, and a copy
    // that treated them as a C string would stop after the first one.
    const char image[] = {'\x01', '\0', '\x7f'};
    ASSERT_EQ(db_user_set_image(q.h, u, 4, image, 3), DB_OK);
    qib_domain_info_t dn{const_cast<char*>("corp")};
    ASSERT_EQ(db_domain_set_info(q.h, d1, &dn), DB_OK);
    commit();

    qib_user_info_t got{};
    ASSERT_EQ(db_user_get_info(q.h, u, &got), DB_OK);
    EXPECT_STREQ(got.name, "Ann");
    EXPECT_STREQ(got.text, "second");
    ASSERT_EQ(got.n, 2);
    // Identities come back in the order they were given: d1 in slot 0, d2 with "S-9" in slot 1.
    EXPECT_EQ(got.local[0].dbid, d1);
    EXPECT_STREQ(got.local[1].text2, "S-9");
    EXPECT_EQ(db_user_free_info(q.h, &got), DB_OK);

    // 99 is no expected answer, so a lookup that reports success without storing its result is
    // noticed. A miss has to store 0 instead of leaving the u of the call before.
    tbs_dbid_t found = 99;
    EXPECT_EQ(db_user_lookup_login_name(q.h, d2, "ann", &found), DB_OK);
    EXPECT_EQ(found, u);
    EXPECT_EQ(db_user_lookup_identity(q.h, d1, "S-1-5-7", &found), DB_OK);
    EXPECT_EQ(found, u);
    EXPECT_EQ(db_user_lookup_identity(q.h, d1, "S-9", &found), DB_NOT_FOUND);  // other domain
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(db_user_lookup_login_name(q.h, d1, "nobody-has-this", &found), DB_NOT_FOUND);

    qib_image_kind_t kind = 0;
    char* bytes = nullptr;
    std::int32_t length = 0;
    ASSERT_EQ(db_user_get_image(q.h, u, &kind, &bytes, &length), DB_OK);
    EXPECT_EQ(kind, 4);
    ASSERT_EQ(length, 3);
    EXPECT_EQ(std::memcmp(bytes, image, 3), 0);
    EXPECT_EQ(db_user_free_image(q.h, bytes), DB_OK);

    qib_domain_info_t dg{nullptr};
    ASSERT_EQ(db_domain_get_info(q.h, d1, &dg), DB_OK);
    EXPECT_STREQ(dg.name, "corp");
    EXPECT_EQ(db_domain_free_info(q.h, &dg), DB_OK);
    end_read();

    // No identities: the lookups miss, the read gives null and 0.
    begin();
    // Setting the info replaces the whole identity list rather than adding to it, so a count of 0
    // with a null array removes both earlier entries.
    qib_user_info_t none{const_cast<char*>("Ann"), const_cast<char*>(""), 0, nullptr};
    ASSERT_EQ(db_user_set_info(q.h, u, &none), DB_OK);
    commit();
    ASSERT_EQ(db_user_get_info(q.h, u, &got), DB_OK);
    EXPECT_EQ(got.n, 0);
    EXPECT_EQ(got.local, nullptr);
    db_user_free_info(q.h, &got);
    // The same domain and name found u before the rewrite, so this shows that the lookup side is
    // cleared too and not just the list that db_user_get_info returns.
    EXPECT_EQ(db_user_lookup_login_name(q.h, d2, "ann", &found), DB_NOT_FOUND);
    end_read();
    EXPECT_EQ(q.check(), "");
}

TEST_P(Ident, MissingUsersAndIdentityDomainsGiveEightAndWriteNothing) {
    begin();
    const tbs_dbid_t d = make(QIB_MTYPE_DOMAIN, "d"), u = make(QIB_MTYPE_USER, "u");
    qib_local_user_data_t one{d, const_cast<char*>("bob"), const_cast<char*>("S-1")};
    qib_user_info_t in{const_cast<char*>("Bob"), const_cast<char*>(""), 1, &one};
    ASSERT_EQ(db_user_set_info(q.h, u, &in), DB_OK);
    commit();

    begin();
    // The first identity is valid and only the second names a missing domain. A call that stored
    // entries as it went would already have replaced "bob" with "new" when it reached the bad one,
    // so all domains must be checked before the first write.
    qib_local_user_data_t bad[2] = {{d, const_cast<char*>("new"), const_cast<char*>("S-2")},
                                    {0x1ff00000, const_cast<char*>("x"), const_cast<char*>("y")}};
    qib_user_info_t two{const_cast<char*>("Changed"), const_cast<char*>(""), 2, bad};
    EXPECT_EQ(db_user_set_info(q.h, u, &two), DB_NO_SUCH_DBID);
    // Here the info itself is good and its domain exists, which leaves the missing user as the
    // sole reason for the refusal.
    EXPECT_EQ(db_user_set_info(q.h, 0x1ff00001, &in), DB_NO_SUCH_DBID);
    // The transaction is committed and not aborted, so anything a refused call had written would
    // be kept and would show in the read that follows.
    commit();
    qib_user_info_t got{};
    ASSERT_EQ(db_user_get_info(q.h, u, &got), DB_OK);
    EXPECT_STREQ(got.name, "Bob");
    EXPECT_EQ(got.n, 1);
    db_user_free_info(q.h, &got);
    qib_domain_info_t dn{};
    EXPECT_EQ(db_domain_get_info(q.h, 0x1ff00002, &dn), DB_NO_SUCH_DBID);
    end_read();

    // A missing user or domain keeps no string of what it was to be given:
    // neither a new one nor another reference on one already stored.
    begin();
    // sizeof counts the closing zero, so the image is 16 bytes long. The search further down has
    // to use the same length to look for the same stored string.
    static const char image[] = "image of nobody";
    EXPECT_EQ(db_user_set_image(q.h, 0x1ff00001, 1, image, sizeof image), DB_NO_SUCH_DBID);
    // "Bob" is already stored as the name of u, so a refused call that forgot to undo its work
    // would leave an extra reference, not a new string. That becomes visible only once u is
    // deleted and the string ought to go with it.
    const qib_domain_info_t taken{const_cast<char*>("Bob")};
    EXPECT_EQ(db_domain_set_info(q.h, 0x1ff00002, &taken), DB_NO_SUCH_DBID);
    ASSERT_EQ(db_obj_delete(q.h, u), DB_OK);  // the only holder of "Bob"
    // The internal string functions are templates over the schema, and q.call passes a tag whose
    // type selects it. The search runs before the transaction ends, so it sees the deletion of u.
    // An answer of 0 means that no such string is stored.
    EXPECT_EQ(q.call(db::call_kind::update,
                     [&](auto s) {
                         using S = decltype(s);
                         EXPECT_EQ(db__str_find_str<S>(q.h, image, sizeof image), 0u);
                         EXPECT_EQ(db__str_find_ascii_str<S>(q.h, "Bob"), 0u);
                     }),
              DB_OK);
    abort();
    EXPECT_EQ(q.check(), "");
}

TEST_P(Ident, RoleMapsNestedRolesAndTheirUsers) {
    begin();
    // Schema 54 climbs from an object without a map through its legacy
    // activity record, which an activity has.
    const tbs_dbid_t obj = make(s80() ? QIB_MTYPE_FILE_ELEM : 28, "obj");
    const tbs_dbid_t r1 = make(QIB_MTYPE_ROLE, "r1"), r2 = make(QIB_MTYPE_ROLE, "r2"),
                     r3 = make(QIB_MTYPE_ROLE, "r3");
    const tbs_dbid_t u1 = make(QIB_MTYPE_USER, "u1"), u2 = make(QIB_MTYPE_USER, "u2");
    // A user listed twice around a nested role: the stored map keeps order and duplicates, while
    // resolving it to users drops them.
    const tbs_dbid_t m1[3] = {u1, r2, u1};
    // The map of r1 names r2 before r2 has a map of its own, so a nested role need not be
    // resolvable when the outer map is set.
    ASSERT_EQ(db_role_set_map(q.h, obj, r1, 3, m1), DB_OK);
    const tbs_dbid_t m2[1] = {u2};
    ASSERT_EQ(db_role_set_map(q.h, obj, r2, 1, m2), DB_OK);
    const tbs_dbid_t m3[2] = {u1, r3};  // r3 has no map anywhere
    // A member that is neither a user nor a role: refused, the map stays.
    const tbs_dbid_t wrong[2] = {u1, obj};
    // u1 comes first and would be acceptable alone. A call that replaced the map member by member
    // would leave u1 behind, yet the later read of r2 must still give just u2.
    EXPECT_EQ(db_role_set_map(q.h, obj, r2, 2, wrong), DB_FAILED);
    commit();

    tbs_dbid_t* members = nullptr;
    std::int32_t n = -1;
    ASSERT_EQ(db_role_get_map(q.h, obj, r1, &members, &n), DB_OK);
    EXPECT_EQ(V(members, members + n), V({u1, r2, u1}));  // the role without its mark
    db_role_free_map(q.h, members, n);
    ASSERT_EQ(db_role_get_map(q.h, obj, r2, &members, &n), DB_OK);
    EXPECT_EQ(V(members, members + n), V({u2}));
    db_role_free_map(q.h, members, n);
    // After the previous read, members still holds the freed array and n is 1. The call has to
    // overwrite both on a miss, or a caller could use or free the old array again.
    EXPECT_EQ(db_role_get_map(q.h, obj, r3, &members, &n), DB_NOT_FOUND);
    EXPECT_EQ(members, nullptr);
    EXPECT_EQ(n, 0);

    tbs_dbid_t* users = nullptr;
    // Traced through the map u1, r2, u1: u1 is taken, r2 opens to u2, and the second u1 is
    // dropped, which leaves u1 and u2.
    ASSERT_EQ(db_role_get_users(q.h, obj, r1, &users, &n), DB_OK);
    EXPECT_EQ(V(users, users + n), V({u1, u2}));  // each once, the nested role's own users
    db_role_free_users(q.h, users, n);
    end_read();

    begin();
    // The new map of r1 is u1 and r3. Although u1 alone would resolve, the one nested role without
    // a map makes the whole request for users fail, with no partial list handed out.
    ASSERT_EQ(db_role_set_map(q.h, obj, r1, 2, m3), DB_OK);
    commit();
    EXPECT_EQ(db_role_get_users(q.h, obj, r1, &users, &n), DB_NOT_FOUND);  // r3 resolves nowhere
    EXPECT_EQ(users, nullptr);
    // The batch must stay at 1 because roles has room for a single entry. The scan collects only
    // the objects, so the two maps on obj, for r1 and r2, appear as obj twice. The roles are
    // checked inside the lambda.
    const V pairs = scan(1, [&](std::uint32_t* t, int b, tbs_dbid_t* out, int* c) {
        tbs_dbid_t roles[1];
        const int r = db_role_next_map_entries(q.h, obj, t, b, out, roles, c);
        // roles is filled only when an entry was returned, so it is read only for a count of 1. A
        // closing call may return none.
        if (*c == 1) {
            EXPECT_TRUE(roles[0] == r1 || roles[0] == r2);
        }
        return r;
    });
    EXPECT_EQ(pairs, V({obj, obj}));
    end_read();

    begin();
    // Role 0 stands for all roles of the object: afterwards the maps of both r1 and r2 are gone.
    ASSERT_EQ(db_role_delete_map(q.h, obj, 0), DB_OK);
    commit();
    EXPECT_EQ(db_role_get_map(q.h, obj, r2, &members, &n), DB_NOT_FOUND);
    EXPECT_EQ(db_role_get_map(q.h, obj, r1, &members, &n), DB_NOT_FOUND);
    end_read();
    // With no map left, schema 54 lets the role and its member go; schema 80
    // keeps a count of 1 on whatever was ever referenced.
    begin();
    const int left = s80() ? DB_REFERENCED : DB_OK;
    EXPECT_EQ(db_obj_delete(q.h, r2), left);
    EXPECT_EQ(db_obj_delete(q.h, u2), left);
    commit();
    EXPECT_EQ(q.check(), "");
}

TEST_P(Ident, WorkEntries) {
    begin();
    // In schema 80 an association needs its well-known user, wk60 for a stream and wk59 for an
    // activity. Without them setting one fails, so they are bound before any entry is made.
    bind_users();
    // Schema 54 binds any object; schema 80 a jov activity (38) or stream (39).
    const qib_mtype_t act = s80() ? 38 : 28, stream = s80() ? 39 : 28;
    const tbs_dbid_t a1 = make(act, "a1"), a2 = make(act, "a2"), st = make(stream, "s1");
    const tbs_dbid_t v1 = view(1), v2 = view(2);
    const tbs_dbid_t someone = make(QIB_MTYPE_USER, "someone");
    tbs_dbid_t e1 = 0, e2 = 0, e3 = 0;
    ASSERT_EQ(db_work_create_entry(q.h, a1, someone, v1, &e1), DB_OK);
    ASSERT_EQ(db_work_create_entry(q.h, a2, someone, v1, &e2), DB_OK);
    ASSERT_EQ(db_work_create_entry(q.h, st, someone, v1, &e3), DB_OK);
    if (!s80()) {
        tbs_dbid_t dup = 0;
        EXPECT_EQ(db_work_create_entry(q.h, a1, someone, v1, &dup), DB_FAILED);
        EXPECT_EQ(dup, 0u);
    }
    commit();

    // These ids are kept for the deletion below. In schema 80 three create calls leave two
    // entries, so the list read back, not the ids returned by the calls, says what there is to
    // delete.
    const V of_v1 = work_entries(v1);
    tbs_dbid_t target = 0, user = 0, view_of = 0;
    if (s80()) {
        // The view keeps its first activity; the entries are its two associations.
        ASSERT_EQ(of_v1.size(), 2u);
        // The stream is listed before the activity although it was added last. The user read back
        // is the well-known one for that kind of association, not the user passed when the entry
        // was made.
        ASSERT_EQ(db_work_get_entry(q.h, of_v1[0], &target, &user, &view_of), DB_OK);
        EXPECT_EQ(target, st);
        EXPECT_EQ(user, wk60);
        ASSERT_EQ(db_work_get_entry(q.h, of_v1[1], &target, &user, &view_of), DB_OK);
        EXPECT_EQ(target, a1);
        EXPECT_EQ(user, wk59);
        EXPECT_EQ(view_of, v1);
        // A user that stands for no association kind together with a view.
        std::uint32_t tok = 0;
        tbs_dbid_t out[2];
        int c = -1;
        EXPECT_EQ(db_work_next_entries(q.h, 0, someone, v1, &tok, 2, out, &c), DB_FAILED);
        EXPECT_EQ(c, 0);
    } else {
        EXPECT_EQ(of_v1.size(), 3u);
        // Schema 54 keeps a separate entry per call, so the second activity has its own, with the
        // user exactly as passed.
        ASSERT_EQ(db_work_get_entry(q.h, e2, &target, &user, &view_of), DB_OK);
        EXPECT_EQ(target, a2);
        EXPECT_EQ(user, someone);
        EXPECT_EQ(view_of, v1);
    }
    // v2 exists but was given no entry, so the view filter has to keep out those of v1.
    EXPECT_EQ(work_entries(v2), V{});
    end_read();

    begin();
    for (tbs_dbid_t e : of_v1) ASSERT_EQ(db_work_delete_entry(q.h, e), DB_OK);
    commit();
    EXPECT_EQ(work_entries(0), V{});
    end_read();
    EXPECT_EQ(q.check(), "");
}

TEST_P(Ident, WhatAWorkEntryOrRoleMapNamesMustExistBeforeAnythingIsWritten) {
    begin();
    const tbs_dbid_t r = make(QIB_MTYPE_ROLE, "r"), u = make(QIB_MTYPE_USER, "u");
    const tbs_dbid_t target = make(s80() ? 38 : 28, "a");
    const tbs_dbid_t v = view(1);
    // The count taken here is compared after the refused calls. A call that took its reference on
    // the user before finding the fault would leave it one higher.
    const std::int32_t refs = user_refs(u);
    const tbs_dbid_t missing = 0x1ff00000;
    const tbs_dbid_t members[1] = {u};
    EXPECT_EQ(db_role_set_map(q.h, missing, r, 1, members), DB_NO_SUCH_DBID);
    EXPECT_EQ(user_refs(u), refs);
    tbs_dbid_t* got = nullptr;
    std::int32_t n = -1;
    // Reading a map on a missing object counts as having no map, whereas setting one there is
    // refused as a missing object.
    EXPECT_EQ(db_role_get_map(q.h, missing, r, &got, &n), DB_NOT_FOUND);
    if (!s80()) {
        // Schema 54 binds any object, but one that exists.
        tbs_dbid_t entry = 0;
        EXPECT_EQ(db_work_create_entry(q.h, missing, u, v, &entry), DB_NO_SUCH_DBID);
        // 0x1fffffff is the largest number with the top three bits clear, and the next identifier
        // drawn from the sequence overflows. This has to follow the creation of the role, user,
        // target and view, which need identifiers themselves.
        ASSERT_EQ(q.call(db::call_kind::update,
                         [&](auto s) {
                             db__seq_set_seq_state<decltype(s)>(q.h, DB_SEQ_DBID, 0x1fffffff, 1);
                         }),
                  DB_OK);
        db_test::output_capture cap;
        EXPECT_EQ(db_work_create_entry(q.h, target, u, v, &entry), DB_FAILED);
        const std::string out = cap.finish();
        EXPECT_NE(out.find("Overflow while generating database identifier"), std::string::npos)
            << out;
        EXPECT_EQ(entry, 0u);
        EXPECT_EQ(user_refs(u), refs);
    }
    commit();
    EXPECT_EQ(work_entries(0), V{});
    end_read();
    EXPECT_EQ(q.check(), "");
}

// ---- View associations and well-known types --------------------------------------------------------

constexpr tbs_dbid_t MISSING = 0x1ff00000;

class ViewAssocs : public ident_test::ident {
protected:
    // Looks a view up by its uuid, which the test keeps from the moment the view is made. That
    // still works as a question after the view is gone, and 0 means it was not found.
    bool view_exists(const tbs_uuid_t& uuid) {
        tbs_dbid_t found = 0;
        EXPECT_EQ(q.read([&](auto s) { found = db__view_find_view<decltype(s)>(q.h, &uuid); }),
                  DB_OK);
        return found != 0;
    }
    // Gathers (view, target) pairs, calling again with the same token until it returns to 0. The
    // guard ends the loop after 100 calls, so a token that fails to return to 0 gives a wrong list
    // instead of a hang.
    std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>> all(bool streams, int batch) {
        std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>> got;
        std::vector<qib_jov_view_assoc_t> buf(static_cast<std::size_t>(batch));
        std::uint32_t token = 0;
        int guard = 0;
        do {
            // With -1 as the start value, a call that fails without storing a count adds nothing
            // to the list.
            int n = -1;
            EXPECT_EQ(streams
                          ? db_jov_view_get_all_stream_assocs(q.h, &token, batch, buf.data(), &n)
                          : db_jov_view_get_all_activity_assocs(q.h, &token, batch, buf.data(), &n),
                      DB_OK);
            for (int i = 0; i < n; ++i) got.push_back({buf[i].dbid1, buf[i].dbid2});
        } while (token != 0 && ++guard < 100);
        end_read();
        return got;
    }
};

TEST_P(ViewAssocs, SetKeepsTheFirstRemoveOfTheLastDeletesTheView) {
    if (!s80()) GTEST_SKIP() << "schema 80 only";
    begin();
    bind_users();
    const tbs_dbid_t s1 = make(39, "s1"), s2 = make(39, "s2"), a1 = make(38, "a1");
    tbs_uuid_t u1{}, u2{};
    const tbs_dbid_t v1 = view(1, &u1), v2 = view(2, &u2);
    ASSERT_EQ(db_jov_view_set_stream(q.h, v2, s2), DB_OK);  // made first
    ASSERT_EQ(db_jov_view_set_stream(q.h, v1, s1), DB_OK);
    ASSERT_EQ(db_jov_view_set_stream(q.h, v1, s2), DB_OK);  // S1 stays, no second reference
    ASSERT_EQ(db_jov_view_set_activity(q.h, v1, a1), DB_OK);
    // A target that names no object: 8, nothing written.
    EXPECT_EQ(db_jov_view_set_activity(q.h, v2, MISSING), DB_NO_SUCH_DBID);
    EXPECT_EQ(db_jov_view_set_stream(q.h, MISSING, s1), DB_NO_SUCH_DBID);
    commit();

    tbs_dbid_t got = 0;
    ASSERT_EQ(db_jov_view_get_stream(q.h, v1, &got), DB_OK);
    EXPECT_EQ(got, s1);
    // A view that exists but has no activity answers OK with 0. Once the view itself is deleted,
    // the same kind of question gives DB_NO_SUCH_DBID, as v2 shows further down.
    ASSERT_EQ(db_jov_view_get_activity(q.h, v2, &got), DB_OK);
    EXPECT_EQ(got, 0u);
    end_read();
    using P = std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>>;
    // A batch of 1 makes the scan stop and resume between the two associations. v2 comes first
    // because its stream was set first, although v1 is the older view.
    EXPECT_EQ(all(true, 1), (P{{v2, s2}, {v1, s1}}));  // in the order they were made
    EXPECT_EQ(all(false, 5), (P{{v1, a1}}));

    begin();
    // The order matters: this call must leave v2 in place, because the next one still needs the
    // view to remove its stream and thereby delete it.
    ASSERT_EQ(db_jov_view_remove_activity(q.h, v2), DB_OK);  // none: nothing changes
    ASSERT_EQ(db_jov_view_remove_stream(q.h, v2), DB_OK);    // its only reference
    ASSERT_EQ(db_jov_view_remove_stream(q.h, v1), DB_OK);    // the activity still holds it
    commit();
    EXPECT_FALSE(view_exists(u2));
    EXPECT_TRUE(view_exists(u1));
    ASSERT_EQ(db_jov_view_get_activity(q.h, v1, &got), DB_OK);
    EXPECT_EQ(got, a1);
    EXPECT_EQ(db_jov_view_get_stream(q.h, v2, &got), DB_NO_SUCH_DBID);
    end_read();
    begin();
    ASSERT_EQ(db_jov_view_remove_activity(q.h, v1), DB_OK);
    commit();
    EXPECT_FALSE(view_exists(u1));
    EXPECT_EQ(all(true, 2), P{});
    // The users keep a count of at least 1 in schema 80.
    begin();
    EXPECT_EQ(db_obj_delete(q.h, wk60), DB_REFERENCED);
    commit();
    EXPECT_EQ(q.check(), "");
}

TEST_P(ViewAssocs, AMissingWellKnownUserLeavesTheViewAsItWas) {
    if (!s80()) GTEST_SKIP() << "schema 80 only";
    begin();
    const tbs_dbid_t st = make(39, "s");
    tbs_uuid_t u{};
    const tbs_dbid_t v = view(1, &u);
    db_test::output_capture cap;
    // bind_users() is deliberately not called in this test. The view and the stream both exist, so
    // the missing well-known user is what makes the call fail.
    EXPECT_EQ(db_jov_view_set_stream(q.h, v, st), DB_FAILED);
    cap.finish();
    // Starting from 9 shows that the call really stores 0 for a view without a stream.
    tbs_dbid_t got = 9;
    ASSERT_EQ(db_jov_view_get_stream(q.h, v, &got), DB_OK);
    EXPECT_EQ(got, 0u);
    commit();
    EXPECT_EQ(all(true, 4).size(), 0u);
    EXPECT_EQ(q.check(), "");
}

TEST_P(ViewAssocs, AnIdentifierOverflowLeavesTheViewAndItsUserAsTheyWere) {
    if (!s80()) GTEST_SKIP() << "schema 80 only";
    begin();
    bind_users();
    const tbs_dbid_t st = make(39, "s"), act = make(38, "a");
    const tbs_dbid_t v = view(1);
    // Both counts are read after binding and before the sequence is moved, so they are the values
    // to which the two failed calls must return.
    const std::int32_t stream_user = user_refs(wk60), activity_user = user_refs(wk59);
    ASSERT_EQ(q.call(db::call_kind::update,
                     [&](auto s) {
                         db__seq_set_seq_state<decltype(s)>(q.h, DB_SEQ_DBID, 0x1fffffff, 1);
                     }),
              DB_OK);
    {
        // Both failing calls share one capture, so finding the message proves that at least one of
        // them printed it. The two result codes and the counts below cover each call separately.
        db_test::output_capture cap;
        EXPECT_EQ(db_jov_view_set_stream(q.h, v, st), DB_FAILED);
        EXPECT_EQ(db_jov_view_set_activity(q.h, v, act), DB_FAILED);
        const std::string out = cap.finish();
        EXPECT_NE(out.find("Overflow while generating database identifier"), std::string::npos)
            << out;
    }
    EXPECT_EQ(user_refs(wk60), stream_user);
    EXPECT_EQ(user_refs(wk59), activity_user);
    tbs_dbid_t got = 9;
    ASSERT_EQ(db_jov_view_get_stream(q.h, v, &got), DB_OK);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(db_jov_view_get_activity(q.h, v, &got), DB_OK);
    EXPECT_EQ(got, 0u);
    commit();
    EXPECT_EQ(q.check(), "");
}

TEST_P(ViewAssocs, WellKnownTypes) {
    begin();
    const tbs_dbid_t stype = make(27, "stream type");  // an activity type object
    // Binds the type object to the well-known number 57. An object is then classified through its
    // type, so typed, made with stype, is expected to report 57 in schema 80.
    EXPECT_EQ(q.call(db::call_kind::update,
                     [&](auto s) { db__obj_add_wk_obj<decltype(s)>(q.h, 57, stype); }),
              DB_OK);
    const tbs_dbid_t typed = make(QIB_MTYPE_FILE_ELEM, "typed", stype);
    const tbs_dbid_t other_type = make(27, "unbound");
    const tbs_dbid_t untyped = make(QIB_MTYPE_FILE_ELEM, "untyped");
    const tbs_dbid_t odd = make(QIB_MTYPE_FILE_ELEM, "odd", other_type);
    commit();
    qib_wkobj_t w = -1;
    ASSERT_EQ(db_obj_get_wkobj_type(q.h, typed, &w), DB_OK);
    EXPECT_EQ(w, s80() ? 57 : 0);
    // Dbid 0 and an object without a type both count as having no well-known type, which is an OK
    // answer of 0. w is reset on each round so that a value left from the round before cannot
    // pass.
    for (tbs_dbid_t d : {tbs_dbid_t{0}, untyped}) {
        w = -1;
        ASSERT_EQ(db_obj_get_wkobj_type(q.h, d, &w), DB_OK);
        EXPECT_EQ(w, 0);
    }
    EXPECT_EQ(db_obj_get_wkobj_type(q.h, MISSING, &w), DB_NO_SUCH_DBID);
    {
        db_test::output_capture cap;
        // This object has a type, but one bound to no well-known number. Schema 80 treats that as
        // a failure, unlike having no type at all, while schema 54 still answers OK.
        EXPECT_EQ(db_obj_get_wkobj_type(q.h, odd, &w), s80() ? DB_FAILED : DB_OK);
        cap.finish();
    }
    end_read();
}

TEST_P(ViewAssocs, Schema54RefusesTheAssociations) {
    if (s80()) GTEST_SKIP() << "schema 54 only";
    begin();
    // The view and the object both exist, so the refusals below come from the schema and not from
    // a bad dbid.
    const tbs_dbid_t v = view(1), a = make(28, "a");
    db_test::output_capture cap;
    EXPECT_EQ(db_jov_view_set_stream(q.h, v, a), DB_FAILED);
    EXPECT_EQ(db_jov_view_set_activity(q.h, v, a), DB_FAILED);
    EXPECT_EQ(db_jov_view_remove_stream(q.h, v), DB_FAILED);
    tbs_dbid_t got = 0;
    EXPECT_EQ(db_jov_view_get_activity(q.h, v, &got), DB_FAILED);
    std::uint32_t token = 0;
    qib_jov_view_assoc_t out[2];
    int n = -1;
    EXPECT_EQ(db_jov_view_get_all_stream_assocs(q.h, &token, 2, out, &n), DB_FAILED);
    // Even a refused scan has to store a count of 0, so a caller that loops over the results reads
    // nothing from the unfilled buffer.
    EXPECT_EQ(n, 0);
    const std::string printed = cap.finish();
    EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos) << printed;
    commit();
}

// Each test body runs once per schema in the list. Those meant for a single schema skip themselves
// at the start, so they show up as skipped in the other run.
INSTANTIATE_TEST_SUITE_P(Schemas, ViewAssocs, ident_test::schemas, vt_test::schema_name);

INSTANTIATE_TEST_SUITE_P(Schemas, Ident, ident_test::schemas, vt_test::schema_name);

}  // namespace

// The evil-twin search and the credential-checked name, resolution and
// file-status reads, end to end through the public calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "db/db_qib.h"
#include "db/db_security.h"
#include "ident_calls_fixture.h"
#include "ns_fixture.h"
#include "security_fixture.h"
#include "objects/wkobj/wkobj.h"

namespace {

using namespace sec_test;
// An id that the tests expect no object to have.
constexpr tbs_dbid_t MISSING = 0x1ff00000;

// Common ground for the credential tests and, through EvilTwins, the twin search. A test usually
// calls secure first, creates its objects in a begin and commit pair, and then asks for right
// 0x4000 as reader, who has it, or as stranger, who does not.
class CredCalls : public ns_test::NsTest {
protected:
    bool s80() const { return schema() == DB_SCHEMA_80; }
    // The assertion leaves this helper but not the test that called it, so a failed start is
    // recorded and the test goes on.
    void begin() { ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK); }
    void commit() { ASSERT_EQ(db_end_trans(q.h), DB_OK); }
    // The result is dropped because this is also called where a refused call may have left no read
    // transaction to end.
    void end_read() { db_end_trans(q.h); }

    // Needs an open update transaction. With fs left null the object gets no file status, which
    // the file-status test relies on for its DB_NOT_FOUND case.
    tbs_dbid_t make(qib_mtype_t mtype, const char* name = "", const tbs_fstat_db_t* fs = nullptr) {
        return ident_test::create(q, mtype, name, 0, fs);
    }
    void bind(int index, tbs_dbid_t d) { ident_test::bind_wk(q, index, d); }
    // A repository whose default role map lets user 100 read information
    // (0x4000) of elements, and everyone see them (0x2000).
    void secure() {
        begin();
        bind(DB_WK_QIB, make(QIB_MTYPE_QIB, "qib"));
        // The policy and the role map are created first, because the policy must have its entries
        // before the role map refers to it, and the role map must be complete before it is bound
        // as the default. All of it is committed as one transaction.
        const tbs_dbid_t pol = make(QIB_MTYPE_POLICY, "p"), rm = make(QIB_MTYPE_ROLEMAP, "rm");
        // User 3, the stranger, matches just the entry for everyone and so holds 0x2000 without
        // 0x4000. User 100 matches both. A call that asks for 0x4000 therefore tells the two
        // callers apart.
        const policy_info p{{5, {{everyone(), 0x2000}, {user(100), 0x4000}}}};
        std::uint32_t regenerated = 0;
        tbs_dbid_t failed = 0;
        ASSERT_EQ(db_policy_set_info(q.h, pol, &p.info, &regenerated, &failed), DB_OK);
        // An empty list, so the rights come from the policy alone. The object has to stay alive
        // until db_rolemap_set_info has run, because ri holds its handle.
        rolemap_acl none({});
        const qib_rolemap_info_t ri{pol, none.h};
        ASSERT_EQ(db_rolemap_set_info(q.h, rm, &ri, &regenerated), DB_OK);
        bind(DB_WK_DEFAULT_ROLEMAP, rm);
        commit();
    }
    const caller reader{100, 7};
    const caller stranger{3, 8};
};

TEST_P(CredCalls, NameLookupsCutRefuseAndTakeThePermissionObject) {
    if (!s80()) GTEST_SKIP() << "schema 80 only";
    secure();
    begin();
    const tbs_dbid_t f = make(QIB_MTYPE_FILE_ELEM, "abcd");
    const tbs_dbid_t secret = make(QIB_MTYPE_POLICY, "secret");  // no kind-43 entries
    commit();
    const credutl_sid_credentials_t sc = reader.sid_credentials();
    // The size counts the closing zero byte. The name abcd needs 5: with 4 there is room for abc
    // and the zero, and with 1 for the zero alone. A cut name is still written, but the result is
    // DB_FAILED.
    struct row {
        int size;
        int result;
        const char* text;
    } rows[] = {{5, DB_OK, "abcd"}, {4, DB_FAILED, "abc"}, {1, DB_FAILED, ""}};
    for (const row& r : rows) {
        char buf[8];
        // Filled with x so that the comparison holds only if the call wrote both the text and the
        // closing zero itself; a leftover from the previous row could otherwise pass.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(db_obj_get_name_cred(q.h, f, 0, r.size, &sc, 0x4000, buf), r.result) << r.size;
        EXPECT_STREQ(buf, r.text) << r.size;
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(db_obj_get_name_whole_cred(q.h, f, 0, r.size, reader.get(), 0x4000, buf),
                  r.result)
            << r.size;
        EXPECT_STREQ(buf, r.text) << r.size;
    }
    // Starts with text in it, so that the refusal can be seen to empty the buffer and not merely
    // leave it alone.
    char buf[8] = "zzz";
    // Refused: the empty string and 17, silently.
    EXPECT_EQ(db_obj_get_name_whole_cred(q.h, f, 0, 8, stranger.get(), 0x4000, buf),
              DB_PERMISSION_DENIED);
    EXPECT_STREQ(buf, "");
    // The permission object decides, not the object named.
    EXPECT_EQ(db_obj_get_name_whole_cred(q.h, f, secret, 8, reader.get(), 0x4000, buf),
              DB_PERMISSION_DENIED);
    // The roles are swapped: the policy's name is asked for, but f decides, and reader has 0x4000
    // there. Passing 0 as the permission object, as the first calls do, lets the named object
    // decide for itself.
    EXPECT_EQ(db_obj_get_name_whole_cred(q.h, secret, f, 8, reader.get(), 0x4000, buf), DB_OK);
    EXPECT_STREQ(buf, "secret");
    // A size below 1 and 33 client groups are the caller's mistakes.
    db_test::output_capture cap;
    EXPECT_EQ(db_obj_get_name_cred(q.h, f, 0, 0, &sc, 0x4000, buf), DB_FAILED);
    credutl_sid_credentials_t many = sc;
    // Just the count is raised, one past the maximum; no further groups are filled in. The call
    // must refuse on the number and not go on to read that many entries.
    many.count = CREDUTL_MAX_GROUPS + 1;
    EXPECT_EQ(db_obj_get_name_cred(q.h, f, 0, 8, &many, 0x4000, buf), DB_FAILED);
    // A missing object: not an input dbid here (1), one in the quick forms (8).
    EXPECT_EQ(db_obj_get_name_whole_cred(q.h, MISSING, 0, 8, reader.get(), 0x4000, buf), DB_FAILED);
    cap.finish();
    // The plain forms leave their read transaction open, and the quick form that follows fails
    // inside an open one, so it has to be ended first.
    end_read();
    EXPECT_EQ(db_obj_get_name_cred_quick(q.h, MISSING, 0, 8, &sc, 0x4000, buf), DB_NO_SUCH_DBID);
    end_read();  // the quick call's failed lookup leaves its transaction to the caller
    // None of the refusals and mistakes above may leave a line in the access log.
    EXPECT_EQ(db_test::slurp(env.hostdata + "/log/access_log"), "");
}

TEST_P(CredCalls, QuickLookupsRunInATransactionOfTheirOwn) {
    if (!s80()) GTEST_SKIP() << "schema 80 only";
    secure();
    begin();
    const tbs_dbid_t f = make(QIB_MTYPE_FILE_ELEM, "quick");
    commit();
    const credutl_sid_credentials_t sc = reader.sid_credentials();
    char buf[8] = "";
    ASSERT_EQ(db_obj_get_name_cred_quick(q.h, f, 0, 8, &sc, 0x4000, buf), DB_OK);
    EXPECT_STREQ(buf, "quick");
    // With size 3 there is room for two letters and the closing zero. The quick form has to end
    // its own transaction after this failure as well, which the begin below confirms.
    ASSERT_EQ(db_obj_get_name_whole_cred_quick(q.h, f, 0, 3, reader.get(), 0x4000, buf),
              DB_FAILED);  // cut
    EXPECT_STREQ(buf, "qu");
    // No transaction was left open: an update starts at once.
    begin();
    // A known text shows that the refusal below comes before the buffer is touched, unlike a
    // permission refusal, which empties it.
    std::strcpy(buf, "kept");
    EXPECT_EQ(db_obj_get_name_cred_quick(q.h, f, 0, 8, &sc, 0x4000, buf), DB_FAILED);
    EXPECT_STREQ(buf, "kept");
    commit();  // the caller's transaction is still there
}

TEST_P(CredCalls, ResolutionsAndFileStatus) {
    if (!s80()) GTEST_SKIP() << "schema 80 only";
    secure();
    begin();
    // f gets an owner and a group of its own, while bare is created without a file status, so the
    // two cover the found and the not-found case.
    const tbs_fstat_db_t fs = fstat_of(usid(600), gsid(60));
    const tbs_dbid_t f = make(QIB_MTYPE_FILE_ELEM, "f", &fs);
    const tbs_dbid_t bare = make(QIB_MTYPE_FILE_ELEM, "bare");
    commit();
    const credutl_sid_credentials_t sc = reader.sid_credentials();
    // Set to 99 before each lookup so that the zero expected after a failure must have been
    // written by the call.
    tbs_dbid_t d = 99;
    ASSERT_EQ(db_obj_resolve_name_cred(q.h, QIB_MTYPE_FILE_ELEM, "f", &sc, 0x4000, &d), DB_OK);
    EXPECT_EQ(d, f);
    d = 99;
    // The name exists, so the stranger is told that permission is missing, while an unknown name
    // further down gives DB_NOT_FOUND. In both cases the id comes back as 0 and f is not
    // disclosed.
    EXPECT_EQ(
        db_obj_resolve_name_whole_cred(q.h, QIB_MTYPE_FILE_ELEM, "f", stranger.get(), 0x4000, &d),
        DB_PERMISSION_DENIED);
    EXPECT_EQ(d, 0u);
    d = 99;
    EXPECT_EQ(db_obj_resolve_name_cred(q.h, QIB_MTYPE_FILE_ELEM, "nobody has it", &sc, 0x4000, &d),
              DB_NOT_FOUND);
    EXPECT_EQ(d, 0u);

    tbs_fstat_db_t got{};
    ASSERT_EQ(db_obj_get_fstat_db_cred(q.h, f, 0, &sc, 0x4000, &got), DB_OK);
    EXPECT_EQ(std::memcmp(&got.owner, &fs.owner, sizeof got.owner), 0);
    // The byte pattern makes any write visible: the copy taken next is compared with the structure
    // after the refused call.
    std::memset(&got, 0x5a, sizeof got);
    const tbs_fstat_db_t before = got;
    EXPECT_EQ(db_obj_get_fstat_db_whole_cred(q.h, f, 0, stranger.get(), 0x4000, &got),
              DB_PERMISSION_DENIED);
    EXPECT_EQ(std::memcmp(&got, &before, sizeof got), 0);  // not written
    // An object without a file status is not a refusal. The call does write here, replacing the
    // pattern left in got with mode 0 and an owner of type nobody.
    ASSERT_EQ(db_obj_get_fstat_db_cred(q.h, bare, 0, &sc, 0x4000, &got), DB_NOT_FOUND);
    EXPECT_EQ(got.mode, 0u);
    EXPECT_EQ(got.owner.type, CREDUTL_SID_TYPE_NOBODY);
    EXPECT_EQ(db_obj_get_fstat_db_cred(q.h, MISSING, 0, &sc, 0x4000, &got), DB_NO_SUCH_DBID);
    end_read();
}

// One call of each family is tried, including a quick form and the twin search. No policy is set
// up, since the schema check has to refuse before rights matter.
TEST_P(CredCalls, Schema54RefusesEveryCall) {
    if (s80()) GTEST_SKIP() << "schema 54 only";
    begin();
    const tbs_dbid_t f = make(QIB_MTYPE_FILE_ELEM, "f");
    commit();
    const credutl_sid_credentials_t sc = reader.sid_credentials();
    char buf[8];
    tbs_dbid_t d = 0, e[5];
    tbs_fstat_db_t fs{};
    std::uint32_t token = 0;
    db_test::output_capture cap;
    EXPECT_EQ(db_obj_get_name_cred(q.h, f, 0, 8, &sc, 1, buf), DB_FAILED);
    EXPECT_EQ(db_obj_get_name_whole_cred_quick(q.h, f, 0, 8, reader.get(), 1, buf), DB_FAILED);
    EXPECT_EQ(db_obj_resolve_name_cred(q.h, 5, "f", &sc, 1, &d), DB_FAILED);
    EXPECT_EQ(db_obj_get_fstat_db_whole_cred(q.h, f, 0, reader.get(), 1, &fs), DB_FAILED);
    EXPECT_EQ(db_ns_find_evil_twins(q.h, 0, 0, &token, 1, &e[0], &e[1], &e[2], &e[3], &e[4]),
              DB_FAILED);
    // The search must not hand out a token when it refuses, or a caller looping until the token is
    // 0 would go on.
    EXPECT_EQ(token, 0u);
    const std::string printed = cap.finish();
    EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos) << printed;
    end_read();
}

// ---- Evil twins -----------------------------------------------------------------------------------

class EvilTwins : public CredCalls {
protected:
    // One reported twin: the directory element, two of its versions, and the object that each
    // version holds under the shared name. The defaulted comparison covers all five ids, so whole
    // result lists can be compared at once.
    struct pair {
        tbs_dbid_t elem, ver_a, ver_b, obj_a, obj_b;
        bool operator==(const pair&) const = default;
    };
    // Drives the search to its end. Each call yields at most one pair and updates the token, which
    // starts at 0 and returns to 0 when nothing is left. An elem of 0 searches the whole database.
    std::vector<pair> twins(tbs_dbid_t elem, int* calls = nullptr, int* empty_kept = nullptr) {
        std::vector<pair> got;
        std::uint32_t token = 0;
        int n = 0, kept = 0;
        do {
            // The nines show whether the call wrote its outputs. If it left them alone, the
            // nonzero elem would be recorded as a false pair and the comparison in the test would
            // fail.
            pair p{9, 9, 9, 9, 9};
            EXPECT_EQ(db_ns_find_evil_twins(q.h, elem, 0, &token, 1, &p.elem, &p.ver_a, &p.ver_b,
                                            &p.obj_a, &p.obj_b),
                      DB_OK);
            if (p.elem != 0) {
                got.push_back(p);
            } else if (token != 0) {
                // No pair but a live token means the call reached its work limit and wants to be
                // called again, so an empty answer alone does not end the loop.
                ++kept;
            }
        } while (token != 0 && ++n < 1000);
        end_read();
        // n is not raised on the call that returns token 0, because the condition stops at its
        // first half. After three calls n is 2, hence the 1 added.
        if (calls != nullptr) *calls = n + 1;
        if (empty_kept != nullptr) *empty_kept = kept;
        return got;
    }
    // A zero makes the search ignore case and a nonzero value makes it exact. The scan's read
    // transaction must have ended before this, as an update transaction is started here.
    void set_case(tbs_boolean_t exact) {
        begin();
        const qib_evil_twin_info_t t{1, exact};
        ASSERT_EQ(db_qib_evil_twin_set_info(q.h, &t), DB_OK);
        commit();
    }
};

TEST_P(EvilTwins, OnePairOncePerDirectoryAndCaseWords) {
    if (!s80()) GTEST_SKIP() << "schema 80 only";
    secure();
    dir d{}, other{};
    tbs_dbid_t v1 = 0, v2 = 0, e1 = 0, e2 = 0, e3 = 0, e4 = 0;
    txn([&](auto) {
        d = directory();
        other = directory();
        // The two versions of d hold different elements under the same name, which makes e1 and e2
        // twins. Read and read in the same two versions become twins only once case is ignored.
        v1 = dir_version(d);
        v2 = dir_version(d);
        e1 = elem();
        e2 = elem();
        e3 = elem();
        e4 = elem();
        catalog(v1, "same", e1);
        catalog(v2, "same", e2);
        catalog(v1, "Read", e3);
        catalog(v2, "read", e4);
        const tbs_dbid_t ov = dir_version(other);
        catalog(ov, "same", e3);  // another directory: no twin of d's
    });
    // The expected pairs list the lower id first, which holds only if ids rise in the order of
    // creation.
    ASSERT_LT(e1, e2);
    using P = std::vector<pair>;
    EXPECT_EQ(twins(d.elem), (P{{d.elem, v1, v2, e1, e2}}));
    set_case(0);
    P got = twins(d.elem);
    // Sorted by the first object, since the test does not depend on the order in which the search
    // reports its pairs.
    std::sort(got.begin(), got.end(),
              [](const pair& a, const pair& b) { return a.obj_a < b.obj_a; });
    EXPECT_EQ(got, (P{{d.elem, v1, v2, e1, e2}, {d.elem, v1, v2, e3, e4}}));
    // The whole database holds the same pairs; an element that is no
    // directory reports nothing.
    EXPECT_EQ(twins(0).size(), 2u);
    EXPECT_TRUE(twins(e1).empty());
    EXPECT_EQ(q.check(), "");
}

TEST_P(EvilTwins, MoreThanSixteenEntriesTakeSeveralCalls) {
    if (!s80()) GTEST_SKIP() << "schema 80 only";
    dir d{};
    txn([&](auto) {
        d = directory();
        // All 40 names, n0 to n39, are different and sit in one version, so there is no twin to
        // find and the search has to walk through everything.
        const tbs_dbid_t v = dir_version(d);
        for (int i = 0; i < 40; ++i) catalog(v, std::string("n").append(std::to_string(i)), elem());
    });
    int calls = 0, kept = 0;
    EXPECT_TRUE(twins(d.elem, &calls, &kept).empty());
    // At 16 entries a call, 40 entries take 16, 16 and 8, so at least three calls. The first two
    // end without a pair but keep the token, which gives the lower bound of 2 below.
    EXPECT_GE(calls, 3);
    EXPECT_GE(kept, 2);  // calls without a pair that kept the token
}

// EvilTwins derives from CredCalls but is a suite of its own, so it needs a separate instantiation
// and does not run the base suite's tests again.
INSTANTIATE_TEST_SUITE_P(Schemas, CredCalls, vt_test::schemas, vt_test::schema_name);
INSTANTIATE_TEST_SUITE_P(Schemas, EvilTwins, vt_test::schemas, vt_test::schema_name);

}  // namespace

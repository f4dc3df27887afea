// Test support of the change-management record modules.
#include "cm_fixture.h"

#include "objects/wkobj/wkobj.h"

namespace cm_test {

// One map for the process, since the static callbacks receive only a handle and a user and cannot
// reach a fixture object. SetUp empties it, or counts would run on into the next test.
std::map<tbs_dbid_t, int>& CmTest::users() {
    static std::map<tbs_dbid_t, int> refs;
    return refs;
}

void CmTest::add_user(db_handle*, tbs_dbid_t user) {
    ++users()[user];
}

void CmTest::drop_user(db_handle*, tbs_dbid_t user) {
    // The index operator starts an unknown user at 0, so a drop without an earlier add gives -1
    // and fails.
    if (--users()[user] < 0) ADD_FAILURE() << "user " << user << " dropped below 0";
}

tbs_dbid_t CmTest::view(std::uint32_t n, const char* host, const char* path) {
    tbs_dbid_t v = 0;
    const tbs_uuid_t u = uuid_of(n);
    txn([&](auto s) { v = db__view_create_view<decltype(s)>(q.h, &u, host, path); });
    return v;
}

CmTest::view_fields CmTest::fields(tbs_dbid_t view) {
    view_fields f{};
    EXPECT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        db::eng e(q.h);
        // Leaving here keeps f all zero, and the read still ends with DB_OK because the body
        // returns nothing.
        if (!e.keyfind(S::view::dbid, &view)) return;
        typename S::view::record r{};
        e.recread(&r);
        f.uuid = r.uuid;
        f.host = r.host;
        f.path = r.path;
        f.refcount = r.refcount;
        // Decided at compile time for each schema tag: the branch is not instantiated for another
        // schema, whose record need not have these members.
        if constexpr (S::schema == 80) {
            f.activity = r.activity;
            f.stream = r.stream;
            f.activity_id = r.activity_assoc;
            f.stream_id = r.stream_assoc;
        }
    }),
              DB_OK);
    return f;
}

int CmTest::view_refs(tbs_dbid_t view) {
    int n = -1;
    EXPECT_EQ(q.read([&](auto s) {
        using S = decltype(s);
        db::eng e(q.h);
        if (e.keyfind(S::view::dbid, &view)) e.crread(S::view::refcount, &n);
    }),
              DB_OK);
    return n;
}

int CmTest::str_refs(db_strid_t id) {
    // Differs from the -1 of a string that is gone, so a body that never ran can be told apart.
    int n = -2;
    EXPECT_EQ(q.read([&](auto s) { n = refcount<decltype(s)>(id); }), DB_OK);
    return n;
}

int CmTest::records(int rec80, int rec54) {
    int n = 0;
    EXPECT_EQ(q.read([&](auto s) {
        db::eng e(q.h);
        // Counts the records of one type, chosen by the schema. With three records, recfrst and
        // two recnext calls succeed and the third recnext ends the loop at 3; with none, n stays
        // 0.
        for (bool on = e.recfrst(decltype(s)::schema == 80 ? rec80 : rec54); on; on = e.recnext())
            ++n;
    }),
              DB_OK);
    return n;
}

void CmTest::bind_users() {
    wk59 = create(9059, QIB_MTYPE_USER, "activity user");
    wk60 = create(9060, QIB_MTYPE_USER, "stream user");
    // Both users must exist by now, as the bindings take their ids: wk59 serves the activity
    // association and wk60 the stream association.
    txn([&](auto s) {
        using S = decltype(s);
        db__obj_add_wk_obj<S>(q.h, DB_WK_ACTIVITY_ASSOC_USER, wk59);
        db__obj_add_wk_obj<S>(q.h, DB_WK_STREAM_ASSOC_USER, wk60);
    });
}

}  // namespace cm_test

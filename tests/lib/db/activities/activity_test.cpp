// Activities on real databases: the schema-80 activity view over a small jov
// tree (each kind's row of the read table, the writes that move objects,
// the change-set count, timelines per kind, the ancestor tests) and the
// schema-54 legacy activity records (state-change time, states, users,
// ancestor tests and their bound), with activity types in both schemas.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "activities/activity/activity.h"
#include "activities/activity/actype.h"
#include "activities/activity/parent.h"
#include "activity_fixture.h"
#include "cm/component/component.h"
#include "objects/objlist/objlist.h"
#include "objects/wkobj/wkobj.h"

namespace {

using activity_test::tree;
using jov_test::dbids;
using S80 = db::schema80;

constexpr std::uint32_t all_items = 0xFFFFFF;

// What the view reads for one object, texts copied.
struct seen {
    std::string name = "<null>";
    tbs_dbid_t parent = 0, role = 0, state = 0;
    dbids users;
    qib_activity_info_flag_t flags = 0;
    std::uint8_t uuid0 = 0;
    std::string aux1 = "<null>";
    std::uint32_t cset = 0xdead;
};

class View : public ::testing::Test, public jov_test::fixture {
protected:
    tree t{};
    // The well-known objects the view answers with, bound to objects of
    // their own so that every answer can be told apart.
    tbs_dbid_t wk33 = 0, wk43 = 0, wk48 = 0, wk59 = 0, wk60 = 0, wk64 = 0;

    void SetUp() override {
        t = activity_test::make_tree(*this);
        wk33 = bind(33, 13);
        wk43 = bind(43, 13);
        wk48 = bind(48, 13);
        wk59 = bind(59, QIB_MTYPE_USER);
        wk60 = bind(60, QIB_MTYPE_USER);
        wk64 = bind(64, QIB_MTYPE_JOV_FOLDER);
        // Process-instance uuids 1..8 in the instance record's slots, told
        // apart by their first byte.
        txn([&](auto) {
            db::eng e(q.h);
            ASSERT_TRUE(e.recfrst(S80::project_instance::rec));
            S80::project_instance::record r{};
            e.recread(&r);
            tbs_uuid_t* slots[] = {&r.uuid_activity,      &r.uuid_timeline, &r.uuid_stream,
                                   &r.uuid_project,       &r.uuid_folder,   &r.uuid_component,
                                   &r.uuid_legacy_folder, &r.uuid_spare};
            for (int i = 0; i < 8; ++i) {
                std::memset(slots[i], 0, sizeof(tbs_uuid_t));
                reinterpret_cast<std::uint8_t*>(slots[i])[0] = static_cast<std::uint8_t>(i + 1);
            }
            e.recwrite(&r);
        });
    }
    tbs_dbid_t bind(int index, qib_mtype_t mtype) {
        const tbs_dbid_t d = make(mtype, ("wk" + std::to_string(index)).c_str());
        txn([&](auto) { db__obj_add_wk_obj_80(q.h, index, d); });
        return d;
    }
    seen read(tbs_dbid_t d, std::uint32_t mask = all_items) {
        seen s;
        EXPECT_EQ(q.read([&](auto) {
            qib_activity_info_t info{};
            info.dbid2 = 77;  // reserved: cleared by the read
            std::int32_t dtsm = 5;
            db__activity_get_info_80(q.h, d, mask, &info, &dtsm, &s.cset);
            if (info.name != nullptr) s.name = info.name;
            if (info.text1 != nullptr) s.aux1 = info.text1;
            s.parent = info.dbid1;
            s.role = info.dbid3;
            s.state = info.dbid4;
            s.users.assign(info.dbids, info.dbids + info.n);
            s.flags = info.flags;
            s.uuid0 = reinterpret_cast<const std::uint8_t*>(&info.uuid)[0];
            EXPECT_EQ(info.dbid2, 0u);
            if (mask & DB_ACT_DTSM) {
                EXPECT_EQ(dtsm, 0);
            }
            db__activity_free_info_80(&info);
        }),
                  DB_OK);
        return s;
    }
    void write(tbs_dbid_t d, std::uint32_t mask, qib_activity_info_t info) {
        txn([&](auto) { db__activity_set_info_80(q.h, d, mask, &info); });
    }
};

// Each kind's row of the read table, with everything asked for.
TEST_F(View, EveryKindReadsItsRow) {
    const tbs_dbid_t component = make(QIB_MTYPE_JOV_COMPONENT);
    struct row {
        const char* what;
        tbs_dbid_t dbid;
        std::string name;
        tbs_dbid_t parent;
        qib_activity_info_flag_t flags;
        std::uint8_t uuid;  // the slot read, 1-based
        tbs_dbid_t users;
    };
    const row rows[] = {
        {"component", component, "<null>", 0, 0x18, 6, wk59},
        {"top folder", t.folder, "Root folder", wk33, 0x02, 5, wk59},
        {"project", t.project, "<null>", t.folder, 0x02, 4, wk59},
        {"integration stream", t.stream, "<null>", t.project, 0x12, 3, wk60},
        {"child of the integration stream", t.child, "<null>", t.project, 0x12, 3, wk60},
        {"timeline", t.timeline, "<null>", t.timeline_folder, 0x18, 2, wk59},
        {"Stream Folder", t.stream_folder, "Stream Folder", t.stream, 0x02, 7, wk59},
        {"Activity Folder", t.activity_folder, "Activity Folder", t.stream, 0x02, 7, wk59},
        {"Timeline Folder", t.timeline_folder, "Timeline Folder", t.stream, 0x02, 7, wk59},
        {"Root activity", t.root, "Root activity", 0, 0, 7, wk59},
        {"Component folder", t.components, "Component folder", wk33, 0, 7, wk59},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const seen s = read(r.dbid);
        EXPECT_EQ(s.name, r.name);
        EXPECT_EQ(s.parent, r.parent);
        EXPECT_EQ(s.flags, r.flags);
        EXPECT_EQ(s.uuid0, r.uuid);
        EXPECT_EQ(s.users, dbids{r.users});
        EXPECT_EQ(s.role, wk43);
        EXPECT_EQ(s.state, wk48);
        EXPECT_EQ(s.cset, 0xdeadu);  // written for jov activities only
    }
    // The jov activity: its own name and state, its stream's Activity Folder.
    write(t.activity, DB_ACT_STATE | DB_ACT_NAME, [&] {
        qib_activity_info_t i{};
        i.name = const_cast<char*>("act");
        i.dbid4 = wk43;
        return i;
    }());
    const seen a = read(t.activity);
    EXPECT_EQ(a.name, "act");
    EXPECT_EQ(a.parent, t.activity_folder);
    EXPECT_EQ(a.flags, 0u);
    EXPECT_EQ(a.state, wk43);
    EXPECT_EQ(a.uuid0, 1);
    EXPECT_EQ(a.cset, 0u);
    // Only the masked items are written; an internal folder always gives
    // its name and parent.
    const seen bare = read(t.stream, DB_ACT_ROLE);
    EXPECT_EQ(bare.parent, 0u);
    EXPECT_EQ(bare.flags, 0u);
    EXPECT_TRUE(bare.users.empty());
    const seen folder = read(t.timeline_folder, DB_ACT_ROLE);
    EXPECT_EQ(folder.name, "Timeline Folder");
    EXPECT_EQ(folder.parent, t.stream);
    EXPECT_EQ(folder.flags, 0u);
    EXPECT_EQ(read(t.stream, DB_ACT_AUX_TEXT_1).aux1, "<null>");
    EXPECT_EQ(q.check(), "");
}

// An object of the older activity metatype keeps no legacy record in
// schema 80 and lists as none.
TEST_F(View, OlderActivityObjectsKeepNoRecords) {
    const tbs_dbid_t old = make(QIB_MTYPE_CG_ACTIVITY);
    EXPECT_EQ(records(S80::activity::rec), 0);
    q.read([&](auto) {
        db_cursor* c = nullptr;
        tbs_dbid_t out[2] = {};
        int n = -1;
        db__activity_next_objs_80(q.h, QIB_MTYPE_CG_ACTIVITY, &c, 2, out, &n);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(c, nullptr);
    });
    txn([&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, old), DB_OK); });
    EXPECT_EQ(q.check(), "");
}

TEST_F(View, AJovActivityUnderNoStreamFailsItsRead) {
    const tbs_dbid_t loose = make(QIB_MTYPE_JOV_ACTIVITY);
    failing([&](auto) {
        qib_activity_info_t info{};
        db__activity_get_info_80(q.h, loose, DB_ACT_NAME, &info, nullptr, nullptr);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_F(View, BaselinesAndOtherKindsAreRefused) {
    const tbs_dbid_t baseline = make(QIB_MTYPE_JOV_BASELINE);
    const tbs_dbid_t plain = make(13, "o");
    const tbs_dbid_t stray = make(QIB_MTYPE_JOV_LEGACY_OBJ);  // no key holds it
    for (tbs_dbid_t d : {baseline, plain, stray}) {
        const std::string printed = failing([&](auto) {
            qib_activity_info_t info{};
            db__activity_get_info_80(q.h, d, DB_ACT_NAME, &info, nullptr, nullptr);
        });
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos)
            << printed;
    }
    failing([&](auto) {
        std::uint32_t n = 0;
        db__activity_access_cset_count_80(q.h, baseline, 0, &n);
    });
    EXPECT_EQ(q.check(), "");
}

TEST_F(View, WritesMoveObjectsByTheirFolders) {
    // A jov activity moves to the stream whose Activity Folder it names; a
    // null name keeps its name.
    const tbs_dbid_t child_af = make(QIB_MTYPE_JOV_LEGACY_OBJ);
    qib_activity_info_t folder_info{};
    folder_info.name = const_cast<char*>("Activity Folder");
    folder_info.dbid1 = t.child;
    write(child_af, 0, folder_info);
    EXPECT_EQ(read(child_af).parent, t.child);
    qib_activity_info_t move{};
    move.name = const_cast<char*>("act");
    write(t.activity, DB_ACT_NAME, move);
    move.name = nullptr;
    move.dbid1 = child_af;
    write(t.activity, DB_ACT_NAME | DB_ACT_PARENT, move);
    const seen a = read(t.activity);
    EXPECT_EQ(a.parent, child_af);
    EXPECT_EQ(a.name, "act");
    // Naming the stream itself instead of its Activity Folder is refused.
    move.dbid1 = t.stream;
    failing([&](auto) { db__activity_set_info_80(q.h, t.activity, DB_ACT_PARENT, &move); });
    EXPECT_EQ(read(t.activity).parent, child_af);

    // A project given well-known object 33 becomes a template under 64 and
    // reads back parent 33.
    const tbs_dbid_t p2 = make(QIB_MTYPE_JOV_PROJECT);
    qib_activity_info_t to_root{};
    to_root.dbid1 = wk33;
    write(p2, DB_ACT_PARENT, to_root);
    EXPECT_EQ(read(p2).parent, wk33);
    tbs_boolean_t has = 0;
    q.read([&](auto) { db__jov_folder_has_child_objs_80(q.h, wk64, &has); });
    EXPECT_EQ(has, 0);  // templates do not count as children
    // A stream under a template project is its stream template.
    const tbs_dbid_t st = make(QIB_MTYPE_JOV_STREAM);
    qib_activity_info_t under{};
    under.dbid1 = p2;
    under.text1 = const_cast<char*>("tmpl");
    write(st, DB_ACT_PARENT | DB_ACT_AUX_TEXT_1, under);
    qib_jov_stream_info_t si{};
    q.read([&](auto) {
        db__jov_stream_get_info_80(q.h, st, &si);
        EXPECT_STREQ(si.name, "tmpl");
        db__jov_stream_free_info_80(&si);
    });
    EXPECT_EQ(si.flag, 1);
    EXPECT_EQ(si.dbid, p2);
    // A stream under an ordinary project goes under its integration stream
    // (and reads the project as its parent); one under a Stream Folder
    // under that folder's stream, reading the folder back when that stream
    // is no project's.
    const tbs_dbid_t s3 = make(QIB_MTYPE_JOV_STREAM), s4 = make(QIB_MTYPE_JOV_STREAM);
    qib_activity_info_t to_project{};
    to_project.dbid1 = t.project;
    write(s3, DB_ACT_PARENT, to_project);
    EXPECT_EQ(read(s3).parent, t.project);
    qib_jov_stream_info_t s3i{};
    q.read([&](auto) {
        db__jov_stream_get_info_80(q.h, s3, &s3i);
        db__jov_stream_free_info_80(&s3i);
    });
    EXPECT_EQ(s3i.dbid, t.stream);
    const tbs_dbid_t child_sf = make(QIB_MTYPE_JOV_LEGACY_OBJ);
    qib_activity_info_t sf_info{};
    sf_info.name = const_cast<char*>("Stream Folder");
    sf_info.dbid1 = t.child;
    write(child_sf, 0, sf_info);
    qib_activity_info_t to_sf{};
    to_sf.dbid1 = child_sf;
    write(s4, DB_ACT_PARENT, to_sf);
    EXPECT_EQ(read(s4).parent, child_sf);
    EXPECT_EQ(read(child_af).parent, t.child);
    // A folder moves under another; a timeline by its Timeline Folder.
    const tbs_dbid_t f2 = make(QIB_MTYPE_JOV_FOLDER);
    qib_activity_info_t to_f{};
    to_f.dbid1 = t.folder;
    write(f2, DB_ACT_PARENT, to_f);
    const seen f2s = read(f2);
    EXPECT_EQ(f2s.parent, t.folder);
    EXPECT_EQ(f2s.name, "<null>");
    const tbs_dbid_t tl = make(QIB_MTYPE_JOV_TIMELINE);
    qib_activity_info_t to_tf{};
    to_tf.dbid1 = t.timeline_folder;
    write(tl, DB_ACT_PARENT, to_tf);
    EXPECT_EQ(read(tl).parent, t.timeline_folder);
    // An internal folder of an unknown name is refused.
    qib_activity_info_t odd{};
    odd.name = const_cast<char*>("Odd Folder");
    odd.dbid1 = t.child;
    failing([&](auto) { db__activity_set_info_80(q.h, child_af, 0, &odd); });
    EXPECT_EQ(q.check(), "");
}

TEST_F(View, ChangeSetCountsGrowOnJovActivitiesOnly) {
    auto modify = [&](tbs_dbid_t d) {
        std::uint32_t n = 0;
        txn([&](auto) {
            db__activity_access_cset_count_80(q.h, d, 0, &n);
            if (n != 0 || d == t.activity) {
                ++n;
                db__activity_access_cset_count_80(q.h, d, 1, &n);
            }
        });
        return n;
    };
    std::uint32_t four = 4;
    txn([&](auto) { db__activity_access_cset_count_80(q.h, t.activity, 1, &four); });
    EXPECT_EQ(modify(t.activity), 5u);
    EXPECT_EQ(read(t.activity, DB_ACT_CSET_COUNT).cset, 5u);
    const tbs_dbid_t component = make(QIB_MTYPE_JOV_COMPONENT);
    for (tbs_dbid_t d : {t.folder, t.project, t.stream, t.timeline, component, t.root})
        EXPECT_EQ(modify(d), 0u);
    // A lower count is the caller's mistake: refused, the count kept; the
    // same count again is fine.
    std::uint32_t three = 3, five = 5;
    failing([&](auto) { db__activity_access_cset_count_80(q.h, t.activity, 1, &three); });
    txn([&](auto) { db__activity_access_cset_count_80(q.h, t.activity, 1, &five); });
    EXPECT_EQ(read(t.activity, DB_ACT_CSET_COUNT).cset, 5u);
    EXPECT_EQ(q.check(), "");
}

TEST_F(View, TimelinesPerKind) {
    const tbs_dbid_t component = make(QIB_MTYPE_JOV_COMPONENT);
    const std::vector<qib_timeline_t> objs = {{100, 3, t.folder}, {200, 3, t.project}};
    const std::vector<qib_timeline_t> mixed = {{10, 1, 7}, {20, 2, 8}, {30, 3, 9}};
    auto get = [&](tbs_dbid_t d) {
        std::vector<qib_timeline_t> v;
        EXPECT_EQ(q.read([&](auto) {
            int n = -1;
            qib_timeline_t* e = nullptr;
            db__activity_get_timeline_80(q.h, d, &n, &e);
            v.assign(e, e + n);
            db__activity_free_timeline_80(e);
        }),
                  DB_OK);
        return v;
    };
    auto same = [](const std::vector<qib_timeline_t>& a, const std::vector<qib_timeline_t>& b) {
        return a.size() == b.size() &&
               std::memcmp(a.data(), b.data(), a.size() * sizeof(qib_timeline_t)) == 0;
    };
    txn([&](auto) {
        db__activity_set_timeline_80(q.h, component, 2, objs.data());
        db__activity_set_timeline_80(q.h, t.activity, 3, mixed.data());
        db__activity_set_timeline_80(q.h, t.timeline, 3, mixed.data());
        db__activity_set_timeline_80(q.h, t.stream, 3, mixed.data());  // nothing kept
    });
    EXPECT_TRUE(same(get(component), objs));
    EXPECT_TRUE(same(get(t.activity), mixed));
    EXPECT_TRUE(same(get(t.timeline), mixed));
    EXPECT_TRUE(get(t.stream).empty());
    // The component keeps them as baseline pairs.
    q.read([&](auto) {
        int n = 0;
        qib_baseline_t* b = nullptr;
        db__jov_component_get_baseline_80(q.h, component, &n, &b);
        ASSERT_EQ(n, 2);
        EXPECT_EQ(b[1].time, 200);
        EXPECT_EQ(b[1].dbid, t.project);
        db__jov_component_free_baseline_80(b);
    });
    // The jov activity's are 12 bytes each in its change-set field, and
    // writing them leaves the change-set count alone.
    const auto rec = record<S80::jov_activity::record>(S80::jov_activity::dbid, t.activity);
    EXPECT_EQ(string_bytes(rec.cset).size(), 36u);
    EXPECT_EQ(rec.cset_count, 0u);
    // A component entry that is no object is refused and changes nothing.
    failing([&](auto) { db__activity_set_timeline_80(q.h, component, 3, mixed.data()); });
    EXPECT_TRUE(same(get(component), objs));
    EXPECT_EQ(q.check(), "");
}

TEST_F(View, AncestorTests) {
    auto anc = [&](tbs_dbid_t ancestor, tbs_dbid_t activity) {
        int r = 7;
        EXPECT_EQ(
            q.read([&](auto) { db__activity_is_anc_activity_80(q.h, ancestor, activity, 1, &r); }),
            DB_OK);
        return r;
    };
    const tbs_dbid_t sub = make(QIB_MTYPE_JOV_FOLDER);
    qib_activity_info_t under{};
    under.dbid1 = t.folder;
    write(sub, DB_ACT_PARENT, under);
    EXPECT_EQ(anc(t.folder, sub), 1);
    EXPECT_EQ(anc(sub, sub), 1);
    EXPECT_EQ(anc(sub, t.folder), 0);
    EXPECT_EQ(anc(t.stream, t.activity), 1);
    EXPECT_EQ(anc(t.child, t.activity), 0);
    // The kinds without a test of their own answer 0, never leave it unset.
    const tbs_dbid_t component = make(QIB_MTYPE_JOV_COMPONENT);
    for (tbs_dbid_t d : {component, t.project, t.stream, t.timeline}) EXPECT_EQ(anc(d, d), 0);

    // Shared non-isolated ancestor over the view: streams are isolated, so
    // the climb from a jov activity stops at its stream.
    auto shared = [&](tbs_dbid_t a, tbs_dbid_t b) {
        int r = 7;
        EXPECT_EQ(q.read([&](auto) { db__activity_has_same_non_iso_anc_80(q.h, a, b, &r); }),
                  DB_OK);
        return r;
    };
    const tbs_dbid_t a2 = make(QIB_MTYPE_JOV_ACTIVITY);
    txn([&](auto) {
        qib_jov_activity_info_t i{nullptr, t.stream, 0, 0};
        db__jov_activity_set_info_80(q.h, a2, &i);
    });
    EXPECT_EQ(shared(t.activity, a2), 1);     // both under the Activity Folder
    EXPECT_EQ(shared(t.stream, t.child), 0);  // the first is isolated itself
    EXPECT_EQ(shared(t.activity, t.activity), 1);
    EXPECT_EQ(q.check(), "");
}

// ---- Activity types ------------------------------------------------------------------------------

class ActivityTypes : public obj_test::ObjTest {};
INSTANTIATE_TEST_SUITE_P(Schemas, ActivityTypes, ::testing::Values(DB_SCHEMA_80, DB_SCHEMA_54),
                         obj_test::schema_name);

TEST_P(ActivityTypes, SettingsRoundTripAndTheirStringsGoWithTheType) {
    const tbs_dbid_t ty = create(1, QIB_MTYPE_ACTIVITY_TYPE, "defect");
    const tbs_dbid_t ref = create(2, 13, "r");
    auto get = [&]() {
        std::string text = "<null>", comment = "<null>";
        qib_actype_info_t got{};
        EXPECT_EQ(q.read([&](auto s) {
            db__activity_type_get_info<decltype(s)>(q.h, ty, &got);
            if (got.text != nullptr) text = got.text;
            if (got.text2 != nullptr) comment = got.text2;
            db__activity_type_free_info_80(&got);
        }),
                  DB_OK);
        return std::to_string(got.rule) + "/" + std::to_string(got.seq) + "/" +
               std::to_string(got.dbid == ref) + "/" + text + "/" + comment;
    };
    EXPECT_EQ(get(), "0/0/0/<null>/<null>");
    qib_actype_info_t info{};
    info.rule = 2;
    info.seq = 41;
    info.dbid = ref;
    info.text = const_cast<char*>("DEF%d");
    info.text2 = const_cast<char*>("defects");
    txn([&](auto s) { db__activity_type_set_info<decltype(s)>(q.h, ty, &info); });
    EXPECT_EQ(get(), "2/41/1/DEF%d/defects");
    info.text2 = nullptr;
    txn([&](auto s) { db__activity_type_set_info<decltype(s)>(q.h, ty, &info); });
    EXPECT_EQ(get(), "2/41/1/DEF%d/<null>");
    // Listed with metatype 27; a first call for another metatype is refused.
    db_cursor* c = nullptr;
    tbs_dbid_t out[4] = {};
    int n = 0;
    EXPECT_EQ(q.read([&](auto s) {
        db__activity_type_next_objs<decltype(s)>(q.h, QIB_MTYPE_ACTIVITY_TYPE, &c, 4, out, &n);
    }),
              DB_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(out[0], ty);
    db_test::output_capture cap;
    EXPECT_EQ(q.read([&](auto s) {
        db__activity_type_next_objs<decltype(s)>(q.h, QIB_MTYPE_CG_ACTIVITY, &c, 4, out, &n);
    }),
              DB_FAILED);
    cap.finish();
    txn([&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, ty), DB_OK); });
    EXPECT_EQ(q.check(), "");
}

}  // namespace

// ---- Legacy activity records (schema 54) ---------------------------------------------------------

namespace {

using S54 = db::schema54;

class Legacy : public obj_test::ObjTest {
protected:
    std::uint32_t next = 100;
    tbs_dbid_t activity(tbs_dbid_t parent = 0, qib_activity_info_flag_t flags = 0) {
        const tbs_dbid_t a = create(next++, QIB_MTYPE_CG_ACTIVITY);
        qib_activity_info_t info{};
        info.dbid1 = parent;
        info.flags = flags;
        set(a, DB_ACT_PARENT | DB_ACT_FLAGS, info);
        return a;
    }
    void set(tbs_dbid_t a, std::uint32_t mask, const qib_activity_info_t& info) {
        txn([&](auto) { db__activity_set_info_54(q.h, a, mask, &info); });
    }
    S54::activity::record rec(tbs_dbid_t a) {
        S54::activity::record r{};
        q.read([&](auto) {
            db::eng e(q.h);
            r = db::read_record<S54::activity::record>(e, S54::activity::dbid, a);
        });
        return r;
    }
    std::int32_t refs(long key, long field, tbs_dbid_t d) {
        std::int32_t n = -1;
        q.read([&](auto) {
            db::eng e(q.h);
            e.find_dbid(key, d);
            e.crread(field, &n);
        });
        return n;
    }
    // The user records of the activity: (user, state type) in set order.
    std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>> users(tbs_dbid_t a) {
        std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>> v;
        q.read([&](auto) {
            db::eng e(q.h);
            e.find_dbid(S54::activity::dbid, a);
            e.setor(S54::sets::activity_users);
            for (bool on = e.findfm(S54::sets::activity_users); on;
                 on = e.findnm(S54::sets::activity_users)) {
                S54::activity_user::record u{};
                e.recread(&u);
                v.emplace_back(u.user, u.state_type);
            }
        });
        return v;
    }
    int anc(tbs_dbid_t ancestor, tbs_dbid_t a, int mode) {
        int r = 7;
        EXPECT_EQ(
            q.read([&](auto) { db__activity_is_anc_activity_54(q.h, ancestor, a, mode, &r); }),
            DB_OK);
        return r;
    }
    int string_len(db_strid_t id) {
        int n = -1;
        q.read([&](auto) {
            char* p = nullptr;
            db__str_get_str_54(q.h, id, &p, &n);
            db__str_free_str_80(&p);
        });
        return n;
    }
    int shared(tbs_dbid_t a, tbs_dbid_t b) {
        int r = 7;
        EXPECT_EQ(q.read([&](auto) { db__activity_has_same_non_iso_anc_54(q.h, a, b, &r); }),
                  DB_OK);
        return r;
    }
};
INSTANTIATE_TEST_SUITE_P(Schema54, Legacy, ::testing::Values(DB_SCHEMA_54), obj_test::schema_name);

TEST_P(Legacy, CreationTouchAndDtsmMoveTheStateChangeTime) {
    const std::int32_t before = static_cast<std::int32_t>(std::time(nullptr));
    const tbs_dbid_t a = activity();
    const S54::activity::record r = rec(a);
    EXPECT_GE(r.dtsm, before);
    EXPECT_EQ(r.state_type, 0u);
    S54::schedule::record s{};
    q.read([&](auto) {
        db::eng e(q.h);
        e.crset(r.schedule);
        e.recread(&s);
    });
    EXPECT_EQ(s.activity, a);
    EXPECT_EQ(s.word1, 0xffffffffu);
    EXPECT_EQ(s.word4, 0xffffffffu);
    EXPECT_EQ(s.word2, 0);
    txn([&](auto) { db__activity_set_dtsm_54(q.h, a, 1000); });
    EXPECT_EQ(rec(a).dtsm, 1000);
    std::int32_t now = 0;
    txn([&](auto) { db__activity_touch_54(q.h, a, &now); });
    EXPECT_GE(now, before);
    EXPECT_EQ(rec(a).dtsm, now);
    std::int32_t dtsm = 0;
    q.read([&](auto) { db__activity_get_info_54(q.h, a, DB_ACT_DTSM, nullptr, &dtsm, nullptr); });
    EXPECT_EQ(dtsm, now);
    // Schedule words land in their stored places.
    qib_activity_info_t info{};
    info.sched = {11, 22, 33, 44, 55, 66, 77};
    set(a, DB_ACT_SCHEDULE, info);
    q.read([&](auto) {
        db::eng e(q.h);
        e.crset(rec(a).schedule);
        e.recread(&s);
    });
    EXPECT_EQ(s.word1, 11u);
    EXPECT_EQ(s.word2, 22);
    EXPECT_EQ(s.word5, 55);
    EXPECT_EQ(s.word7, 77);
    qib_activity_info_t got{};
    q.read([&](auto) { db__activity_get_info_54(q.h, a, DB_ACT_SCHED3, &got, nullptr, nullptr); });
    EXPECT_EQ(got.sched.time2, 33);
    EXPECT_EQ(got.sched.time1, 0);  // not asked for
    EXPECT_EQ(q.check(), "");
}

TEST_P(Legacy, StatesRolesAndUsersHoldTheirReferences) {
    const tbs_dbid_t ty1 = create(1, 13, "t1"), ty2 = create(2, 13, "t2");
    const tbs_dbid_t s1 = create(3, QIB_MTYPE_STATE, "s1", ty1);
    const tbs_dbid_t s2 = create(4, QIB_MTYPE_STATE, "s2", ty2);
    const tbs_dbid_t role = create(5, QIB_MTYPE_ROLE, "r");
    const tbs_dbid_t u1 = create(6, QIB_MTYPE_USER, "u1"), u2 = create(7, QIB_MTYPE_USER, "u2"),
                     u3 = create(8, QIB_MTYPE_USER, "u3");
    const tbs_dbid_t a = activity();
    auto state_refs = [&](tbs_dbid_t s) { return refs(S54::state::dbid, S54::state::refcount, s); };
    auto user_refs = [&](tbs_dbid_t u) { return refs(S54::user::dbid, S54::user::refcount, u); };
    qib_activity_info_t info{};
    info.dbid4 = s1;
    info.dbid3 = role;
    tbs_dbid_t list3[] = {u3};
    info.n = 1;
    info.dbids = list3;
    set(a, DB_ACT_STATE | DB_ACT_ROLE | DB_ACT_USERS, info);
    EXPECT_EQ(rec(a).state_type, ty1);
    EXPECT_EQ(rec(a).state, s1);
    EXPECT_EQ(state_refs(s1), 1);
    EXPECT_EQ(refs(S54::role::dbid, S54::role::refcount, role), 1);
    EXPECT_EQ(users(a), (std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>>{{u3, ty1}}));
    // {U1, U2} over {U3}: two records with the state type, U3 released.
    tbs_dbid_t list12[] = {u1, u2};
    info.n = 2;
    info.dbids = list12;
    set(a, DB_ACT_USERS, info);
    EXPECT_EQ(users(a), (std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>>{{u1, ty1}, {u2, ty1}}));
    EXPECT_EQ(user_refs(u3), 0);
    EXPECT_EQ(user_refs(u1), 1);
    qib_activity_info_t got{};
    q.read([&](auto) {
        db__activity_get_info_54(q.h, a, DB_ACT_USERS | DB_ACT_STATE, &got, nullptr, nullptr);
        EXPECT_EQ(got.n, 2);
        EXPECT_EQ(got.dbids[1], u2);
        EXPECT_EQ(got.dbid4, s1);
        db__activity_free_info_54(&got);
    });
    // A new state of another type rewrites both user records.
    info.dbid4 = s2;
    set(a, DB_ACT_STATE, info);
    EXPECT_EQ(users(a), (std::vector<std::pair<tbs_dbid_t, tbs_dbid_t>>{{u1, ty2}, {u2, ty2}}));
    EXPECT_EQ(state_refs(s1), 0);
    EXPECT_EQ(state_refs(s2), 1);
    // A state that is no state object fails before the record changes, so a
    // transaction that goes on and commits keeps the old state.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    {
        qib_activity_info_t bad{};
        bad.dbid4 = u1;
        db_test::output_capture cap;
        EXPECT_NE(q.call(db::call_kind::update,
                         [&](auto) { db__activity_set_info_54(q.h, a, DB_ACT_STATE, &bad); }),
                  DB_OK);
        cap.finish();
    }
    ASSERT_EQ(db_end_trans(q.h), DB_OK);
    EXPECT_EQ(rec(a).state, s2);
    EXPECT_EQ(rec(a).state_type, ty2);
    EXPECT_EQ(state_refs(s2), 1);
    // State 0 writes state type 0.
    info.dbid4 = 0;
    set(a, DB_ACT_STATE, info);
    EXPECT_EQ(rec(a).state_type, 0u);
    EXPECT_EQ(state_refs(s2), 0);
    // Deleting the activity releases everything it held.
    txn([&](auto s) { EXPECT_EQ(db__obj_delete_obj<decltype(s)>(q.h, a), DB_OK); });
    EXPECT_EQ(user_refs(u1), 0);
    EXPECT_EQ(refs(S54::role::dbid, S54::role::refcount, role), 0);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Legacy, AncestorTestsAndTheirBound) {
    const tbs_dbid_t top = activity();
    const tbs_dbid_t iso = activity(top, DB_ACT_FLAG_ISOLATED);
    const tbs_dbid_t mid = activity(iso), leaf = activity(mid), other = activity(mid);
    struct row {
        tbs_dbid_t ancestor, activity;
        int mode, want;
    };
    const row rows[] = {
        {leaf, leaf, 1, 1}, {mid, leaf, 1, 1}, {iso, leaf, 1, 1}, {top, leaf, 1, 0},
        {top, leaf, 0, 1},  {leaf, mid, 0, 0}, {top, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.ancestor) + " over " + std::to_string(r.activity));
        EXPECT_EQ(anc(r.ancestor, r.activity, r.mode), r.want);
    }
    EXPECT_EQ(shared(leaf, other), 1);  // meet at mid, below the isolated one
    EXPECT_EQ(shared(iso, leaf), 1);    // the first is met on the second's way up
    EXPECT_EQ(shared(top, activity()), 0);
    const tbs_dbid_t iso2 = activity(mid, DB_ACT_FLAG_ISOLATED);
    EXPECT_EQ(shared(iso2, leaf), 0);  // the first is isolated itself
    // A parent whose chain comes back to the activity is refused, the
    // parent kept: the activity itself, or through another one.
    const tbs_dbid_t c1 = activity(), c2 = activity(c1), c3 = activity(c2);
    for (tbs_dbid_t p : {c1, c2, c3}) {
        SCOPED_TRACE(p);
        qib_activity_info_t back{};
        back.dbid1 = p;
        const std::string printed =
            failing([&](auto) { db__activity_set_info_54(q.h, c1, DB_ACT_PARENT, &back); });
        EXPECT_NE(printed.find("Invalid RPC"), std::string::npos) << printed;
        EXPECT_EQ(rec(c1).parent, 0u);
    }
    // A parent that is no activity ends the check.
    qib_activity_info_t loose{};
    loose.dbid1 = top + 5000;
    set(c3, DB_ACT_PARENT, loose);
    EXPECT_EQ(rec(c3).parent, top + 5000);
    EXPECT_EQ(q.check(), "");
    // A cycle found in the stored records ends the walk at its bound: the
    // process ends.
    txn([&](auto) {
        db::eng e(q.h);
        auto r = db::read_record<S54::activity::record>(e, S54::activity::dbid, c1);
        r.parent = c2;  // a key component: the record is written whole
        e.recwrite(&r);
    });
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(anc(top, c1, 0), "Internal error");
    EXPECT_DEATH(shared(top, c1), "Internal error");
}

TEST_P(Legacy, TimelinesAndCounts) {
    const tbs_dbid_t a = activity();
    const std::vector<qib_timeline_t> es = {{1, 1, 2}, {3, 7, 4}};
    txn([&](auto) { db__activity_set_timeline_54(q.h, a, 2, es.data()); });
    EXPECT_EQ(string_len(rec(a).timeline), 24);
    q.read([&](auto) {
        int n = 0;
        qib_timeline_t* got = nullptr;
        db__activity_get_timeline_54(q.h, a, &n, &got);
        ASSERT_EQ(n, 2);
        EXPECT_EQ(std::memcmp(got, es.data(), 24), 0);
        db__activity_free_timeline_54(got);
    });
    txn([&](auto) { db__activity_set_timeline_54(q.h, a, 0, nullptr); });
    EXPECT_EQ(rec(a).timeline, 0u);
    std::uint32_t n = 9;
    txn([&](auto) { db__activity_access_cset_count_54(q.h, a, 1, &n); });
    std::uint32_t low = 8;
    failing([&](auto) { db__activity_access_cset_count_54(q.h, a, 1, &low); });
    EXPECT_EQ(rec(a).cset_count, 9u);
    EXPECT_EQ(q.check(), "");
}

}  // namespace

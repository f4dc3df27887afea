/*
 * Builds the activity world of the tests through the database's own calls. Objects come from the
 * builder, and commit() then writes their details, each call being one update that must end in
 * DB_OK. make_world() goes from the bottom up: well-known objects, plain states, users and roles,
 * the activity type, the activity tree, and last the role maps, variables and process definition
 * that point into it. The activity type is kept in actype_, which activity() and children() read,
 * so it must be set before either is used.
 */
#include "act/act_fixture.h"

#include "db/db.h"
#include "map/map_fixture.h"

namespace act_test {

namespace {

// ASSERT_EQ can only stand in a function returning void, which is why helpers that return an id go
// through this one. The body reports a database status, and anything but DB_OK fails the test.
template <class F>
void commit(db_test::qib& q, F&& body) {
    ASSERT_EQ(q.update([&](auto) { return body(); }), DB_OK);
}

}  // namespace

tbs_dbid_t ActTest::well_known(qib_mtype_t mtype, const std::string& name, int index,
                               tbs_dbid_t type) {
    const tbs_dbid_t d = b().object(mtype, name, type);
    commit(*q, [&] {
        const int r = db_obj_set_info(q->h, d, 1);
        return r != DB_OK ? r : db_set_wk_obj(q->h, index, d);
    });
    return d;
}

// The mask in db_activity_set_info tells which fields of info to take, so a field filled in here
// counts only with its bit in the mask. The users are taken by value because the record wants a
// non-const pointer to them; an empty list goes in with n = 0, as for E.
tbs_dbid_t ActTest::activity(const std::string& name, tbs_dbid_t parent, tbs_dbid_t state,
                             std::vector<tbs_dbid_t> users, std::uint32_t flags, tbs_dbid_t role) {
    const tbs_dbid_t a = b().object(QIB_MTYPE_CG_ACTIVITY, name, actype_);
    qib_activity_info_t info{};
    info.name = const_cast<char*>(name.c_str());
    info.dbid1 = parent;
    info.dbid4 = state;
    info.dbid3 = role;
    info.n = static_cast<std::int32_t>(users.size());
    info.dbids = users.data();
    info.flags = flags;
    commit(*q, [&] {
        return db_activity_set_info(q->h, a, 0x1 | 0x4 | 0x8 | 0x40000 | 0x100000 | 0x200000,
                                    &info);
    });
    return a;
}

// Creates and fills all children inside one update, calling the database directly instead of once
// per child through the builder. With prefix "c" and n = 3 they are named c0, c1 and c2. The first
// failure ends the loop and fails the commit.
std::vector<tbs_dbid_t> ActTest::children(tbs_dbid_t parent, int n, const std::string& prefix,
                                          tbs_dbid_t state) {
    std::vector<tbs_dbid_t> out;
    commit(*q, [&] {
        for (int i = 0; i < n; ++i) {
            const tbs_oid_t o = b().oid();
            tbs_dbid_t d = 0;
            const std::string name = prefix + std::to_string(i);
            int r = db_obj_create(q->h, &o, QIB_MTYPE_CG_ACTIVITY, name.c_str(), actype_, 0,
                                  nullptr, &d);
            if (r != DB_OK) return r;
            qib_activity_info_t info{};
            info.dbid1 = parent;
            info.dbid4 = state;
            if ((r = db_activity_set_info(q->h, d, 0x40000 | 0x100000, &info)) != DB_OK) return r;
            out.push_back(d);
        }
        return DB_OK;
    });
    return out;
}

void ActTest::make_jov_project_qib() {
    commit(*q, [&] { return db_obj_set_info(q->h, repository, 0x20000 | 0x100000); });
}

std::string ActTest::printed(const std::function<void()>& call) {
    capture();
    call();
    return captured();
}

world ActTest::make_world() {
    world w;
    w.none_user = well_known(QIB_MTYPE_USER, "nouser", 41);
    w.nobody = well_known(QIB_MTYPE_USER, "nobody", 42);
    w.act_user = well_known(QIB_MTYPE_USER, "actuser", 59);
    w.stream_user = well_known(QIB_MTYPE_USER, "streamuser", 60);
    w.any_role = well_known(QIB_MTYPE_ROLE, "anyone", 43);
    w.nobody_role = well_known(QIB_MTYPE_ROLE, "nobodyrole", 44);
    w.assigned_role = well_known(QIB_MTYPE_ROLE, "assigned", 54);
    // The state types have to exist before the states, since drafting and working take st_draft
    // and st_active as their type.
    w.st_draft = well_known(29, "draft_t", 37);
    w.st_active = well_known(29, "active_t", 38);
    w.st_39 = well_known(29, "t39", 39);
    w.st_40 = well_known(29, "t40", 40);
    w.st_45 = well_known(29, "t45", 45);
    w.draft = b().object(QIB_MTYPE_STATE, "drafting", w.st_draft);
    w.active = b().object(QIB_MTYPE_STATE, "working", w.st_active);
    w.alice = b().object(QIB_MTYPE_USER, "alice");
    w.bob = b().object(QIB_MTYPE_USER, "bob");
    w.carol = b().object(QIB_MTYPE_USER, "carol");
    w.devs = b().object(QIB_MTYPE_USER, "devs");
    w.r1 = b().object(QIB_MTYPE_ROLE, "r1");
    w.r2 = b().object(QIB_MTYPE_ROLE, "r2");
    w.r3 = b().object(QIB_MTYPE_ROLE, "r3");
    w.unmapped = b().object(QIB_MTYPE_ROLE, "unmapped");
    w.actype = actype_ = b().object(QIB_MTYPE_ACTIVITY_TYPE, "task_t");

    // Parents are created before their children, because activity() needs the parent's id.
    w.R = activity("R", 0, w.active, {w.alice});
    w.A = activity("A", w.R, w.active, {w.alice, w.bob}, 0, w.r1);
    w.G = activity("G", w.A, w.active, {w.alice});
    w.H = activity("H", w.A, w.active, {w.nobody});
    w.B = activity("B", w.R, w.draft, {w.alice});
    w.BC = activity("BC", w.B, w.active, {w.alice});
    w.I = activity("I", 0, w.active, {w.alice}, 0x18);
    w.N = activity("N", 0, w.active, {w.alice}, 0x08);
    w.E = activity("E", 0, w.active, {});
    w.L = activity("L", 0, w.active, {w.act_user});

    // r1 is mapped at two levels, to carol on R and to alice on A, so a lookup from below A shows
    // which level answers. r3 is mapped only on R and r2 only on A, while the role named unmapped
    // gets no map.
    commit(*q, [&] {
        int r = db_role_set_map(q->h, w.R, w.r1, 1, &w.carol);
        if (r == DB_OK) r = db_role_set_map(q->h, w.R, w.r3, 1, &w.carol);
        if (r == DB_OK) r = db_role_set_map(q->h, w.A, w.r1, 1, &w.alice);
        if (r == DB_OK) r = db_role_set_map(q->h, w.A, w.r2, 1, &w.devs);
        if (r == DB_OK) r = db_process_set_var(q->h, w.A, "x", 1, 0, "42");
        if (r == DB_OK) r = db_process_set_var(q->h, w.A, "obj", 2, QIB_MTYPE_CG_ACTIVITY, "R");
        return r;
    });

    // A process definition associated with an element, governing R.
    w.procdef_owner = b().object(QIB_MTYPE_FILE_ELEM, "process.def");
    // One uuid ties three records together: the definition, its link to the owning element, and
    // the activity R. R's second info record is otherwise zero, and the single mask bit 0x80000
    // limits the write to the uuid.
    w.procdef_uuid = map_test::uuid_n(0x7701);
    commit(*q, [&] {
        qib_procdef_rec_t def{};
        def.uuid = w.procdef_uuid;
        def.name = const_cast<char*>("flow");
        def.text = const_cast<char*>("");
        int r = db_process_set_procdef(q->h, &w.procdef_uuid, w.procdef_owner, &def);
        qib_activity_info_t info{};
        info.uuid = w.procdef_uuid;
        if (r == DB_OK) r = db_activity_set_info(q->h, w.R, 0x80000, &info);
        return r;
    });
    return w;
}

}  // namespace act_test

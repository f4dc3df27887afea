// The administrative hierarchy on real qibs registered with the stand-in
// broker and tied by real hyperlinks: administrative, client and relocation
// walks (self-links, cycles, qibs that cannot be reached, both directions,
// the link-walk cap), the global hierarchy of a local copy, and the type
// eclipse checks across the hierarchy.  The hyperlink layer's resolution
// of arrow ends and of one arrow's hyperlink is a stand-in reading the
// arrows of the same databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker_env.h"
#include "db/db_meta.h"
#include "db/db_obj.h"
#include "ks/pfm.h"
#include "ks/stg.h"
#include "ob/ob_fixture.h"
#include "qib/hlink.h"
#include "qib/map.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "qib/qib_ob.h"
#include "qib/type.h"
#include "qib/utl.h"
#include "tbs/log.h"
#include "tbs/status.h"

namespace {

// The handles the stand-in resolves arrow ends to, by qib oid.
std::map<std::string, qibinfo*> handles;

std::string key(const tbs_oid_t& oid) {
    return std::string(reinterpret_cast<const char*>(&oid), sizeof oid);
}

}  // namespace

// The other end of each arrow: the handle of its qib (null, or with
// tolerance the unavailable mark, for a qib no handle reaches) and its
// dbid there.
tbs_status_t hlink_hlinkhs_get_objs(qibinfo* qibh, const tbs_dbid_t* arrows, int count,
                                    int direction, int tolerance, int, qibinfo** qibhs,
                                    tbs_dbid_t* dbids, int* unavailable) {
    std::vector<std::pair<tbs_oid_t, tbs_oid_t>> ends;
    {
        db_handle* dbh = nullptr;
        if (map_db_start_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh) != 0)
            return TBS_ST_ERROR;
        for (int i = 0; i < count; ++i) {
            tbs_dbid_t type = 0;
            tbs_oid_t hq, hl, fq, fr, tq, to;
            if (db_arrow_get(dbh, arrows[i], &type, &hq, &hl, &fq, &fr, &tq, &to) != DB_OK) {
                map_db_abort_trans(qibh, &dbh);
                return TBS_ST_ERROR;
            }
            ends.emplace_back(direction == 1 ? tq : fq, direction == 1 ? to : fr);
        }
        map_db_end_trans(qibh, &dbh);
    }
    for (int i = 0; i < count; ++i) {
        qibhs[i] = nullptr;
        dbids[i] = 0;
        auto it = handles.find(key(ends[static_cast<std::size_t>(i)].first));
        if (it == handles.end()) {
            if (tolerance) {
                qibhs[i] = HLINK_QIBH_UNAVAILABLE;
                *unavailable = 1;
            }
            continue;
        }
        tbs_dbid_t d = 0;
        if (map_obj_oid_to_dbid(it->second, &ends[static_cast<std::size_t>(i)].second, &d) == 0) {
            qibhs[i] = it->second;
            dbids[i] = d;
        }
    }
    return TBS_STATUS_OK;
}

// The hyperlink and both ends of one arrow, each in the handle of its qib
// (left null for a qib no handle reaches).
tbs_status_t hlink_hlinkh_get_info(qibinfo* qibh, tbs_dbid_t arrow, stg_area, int,
                                   qib_hlink_info_t* info) {
    *info = qib_hlink_info_t{};
    tbs_dbid_t type = 0;
    tbs_oid_t hq, hl, fq, fr, tq, to;
    db_handle* dbh = nullptr;
    if (map_db_start_trans(qibh, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh) != 0) return TBS_ST_ERROR;
    if (db_arrow_get(dbh, arrow, &type, &hq, &hl, &fq, &fr, &tq, &to) != DB_OK) {
        map_db_abort_trans(qibh, &dbh);
        return TBS_ST_ERROR;
    }
    map_db_end_trans(qibh, &dbh);
    const auto resolve = [](const tbs_oid_t& q, const tbs_oid_t& o, qibinfo** qh, tbs_dbid_t* d) {
        const auto it = handles.find(key(q));
        if (it != handles.end() && map_obj_oid_to_dbid(it->second, &o, d) == 0) *qh = it->second;
    };
    resolve(hq, hl, &info->hlink_qibh, &info->hlink);
    resolve(fq, fr, &info->from_qibh, &info->from);
    resolve(tq, to, &info->to_qibh, &info->to);
    return TBS_STATUS_OK;
}

void hlink_free_hlink_info(qib_hlink_info_t* info) {
    *info = qib_hlink_info_t{};
}

namespace {

// One qib of a test: its database (closed once the handles are open), its
// repository object and the hyperlink types of the walks.
struct node {
    std::unique_ptr<db_test::qib> own;
    db_test::qib* q = nullptr;
    tbs_uuid_t replica{};
    tbs_oid_t oid{};
    tbs_oid_t repo_oid{};
    tbs_dbid_t repo = 0, admin = 0, reloc = 0, gcopy = 0;
    qibinfo* h = nullptr;
};

class Hier : public ob_test::QibTest {
protected:
    void TearDown() override {
        handles.clear();
        nodes_.clear();
        QibTest::TearDown();
    }

    tbs_oid_t next_oid() { return map_test::uuid_n(++serial); }

    tbs_dbid_t create(node& n, qib_mtype_t mtype, const char* name, tbs_oid_t* oid_out = nullptr,
                      std::uint32_t flags = 0) {
        tbs_dbid_t d = 0;
        const tbs_oid_t oid = next_oid();
        EXPECT_EQ(n.q->update([&](auto) {
                      if (db_obj_create(n.q->h, &oid, mtype, name, 0, 0, nullptr, &d) != 0)
                          return 1;
                      return flags != 0 ? db_obj_set_info(n.q->h, d, flags) : 0;
                  }),
                  DB_OK);
        if (oid_out != nullptr) *oid_out = oid;
        return d;
    }

    // A qib of the test; without the hyperlink types bound to their
    // well-known indexes when bind_types is false.
    node& add(bool bind_types = true) {
        auto n = std::make_unique<node>();
        if (nodes_.empty()) {
            n->q = q.get();
            n->replica = replica;
            n->oid = qib_oid;
        } else {
            n->own = std::make_unique<db_test::qib>(*env, db_test::qib::options{});
            n->q = n->own.get();
            EXPECT_EQ(tbs_str_to_uuid(n->q->uuid_text.c_str(), &n->replica), 0);
            n->oid = map_test::uuid_n(0x100 + static_cast<unsigned>(nodes_.size()) * 0x10);
        }
        node& r = *n;
        nodes_.push_back(std::move(n));
        EXPECT_EQ(r.q->update([&](auto) {
                      if (db_obj_create(r.q->h, &r.oid, 1, "qib", 0, 0, nullptr, &r.repo) != 0)
                          return 1;
                      r.repo_oid = r.oid;
                      return db_set_wk_obj(r.q->h, 1, r.repo);
                  }),
                  DB_OK);
        r.admin = create(r, 16, "AdminVOB");
        r.reloc = create(r, 16, "RelocationVOB");
        r.gcopy = create(r, 16, "GlobalDefinition");
        EXPECT_EQ(r.q->update([&](auto) {
                      if (!bind_types) return 0;
                      if (db_set_wk_obj(r.q->h, 35, r.admin) != 0) return 1;
                      if (db_set_wk_obj(r.q->h, 36, r.reloc) != 0) return 1;
                      return db_set_wk_obj(r.q->h, 24, r.gcopy);
                  }),
                  DB_OK);
        if (&r == nodes_.front().get()) repository = r.repo;
        return r;
    }

    // A hyperlink of the type (the node's hyperlink-type member) from one
    // object to another: its arrow in the qib of each end.
    void link(node& from, tbs_dbid_t node::*hltype, node& to, const tbs_oid_t* from_obj = nullptr,
              const tbs_oid_t* to_obj = nullptr) {
        const tbs_oid_t hl = next_oid();
        const tbs_oid_t& f = from_obj != nullptr ? *from_obj : from.repo_oid;
        const tbs_oid_t& t = to_obj != nullptr ? *to_obj : to.repo_oid;
        tbs_dbid_t arrow = 0;
        // The hyperlink object lives in the from qib and carries the type.
        EXPECT_EQ(from.q->update([&](auto) {
                      tbs_dbid_t obj = 0;
                      if (db_obj_create(from.q->h, &hl, 10, "", from.*hltype, 0, nullptr, &obj) !=
                          0)
                          return 1;
                      return db_arrow_create(from.q->h, from.*hltype, &from.oid, &hl, &from.oid,
                                             &f, &to.oid, &t, &arrow);
                  }),
                  DB_OK);
        if (&from == &to) return;
        EXPECT_EQ(to.q->update([&](auto) {
                      return db_arrow_create(to.q->h, to.*hltype, &from.oid, &hl, &from.oid, &f,
                                             &to.oid, &t, &arrow);
                  }),
                  DB_OK);
    }

    // Registers every qib and opens its handle; the last `unreachable`
    // nodes get none, so arrows to them cannot be followed.
    void open_all(std::size_t unreachable = 0) {
        std::vector<map_test::replica_entry> entries;
        for (auto& n : nodes_) {
            n->q->close();
            entries.push_back({n->replica, n->oid, "localhost", n->q->storage});
        }
        start_registry(entries, {});
        for (std::size_t i = 0; i + unreachable < nodes_.size(); ++i) {
            node& n = *nodes_[i];
            ASSERT_EQ(map_long_register_replica(&n.replica, &n.oid, nullptr, n.q->storage.c_str(),
                                                "localhost", n.q->storage.c_str(), 1, 1, &n.h),
                      0);
            handles[key(n.oid)] = n.h;
        }
        h = nodes_.front()->h;
    }

    using lister = tbs_status_t (*)(qibinfo*, int, stg_area, int*, qibinfo***);
    std::vector<qibinfo*> list(lister fn, node& n, int transitive, tbs_status_t expected = 0) {
        int count = -1;
        qibinfo** array = nullptr;
        EXPECT_EQ(fn(n.h, transitive, STG_AREA_HEAP, &count, &array), expected);
        std::vector<qibinfo*> out;
        if (expected == 0 && array != nullptr) out.assign(array, array + count);
        if (expected != 0) {
            EXPECT_EQ(array, nullptr);
        }
        stg_array_free(array);
        return out;
    }
    std::vector<qibinfo*> clients(node& n, int transitive, int quiet) {
        int count = -1;
        qibinfo** array = nullptr;
        EXPECT_EQ(ob_get_client_qibs(n.h, transitive, STG_AREA_HEAP, quiet, &count, &array), 0);
        std::vector<qibinfo*> out(array, array + count);
        stg_array_free(array);
        return out;
    }

    // A global label type of admin, its local copy in client linked to it,
    // and an ordinary label type of client.
    struct global_types {
        tbs_dbid_t global, copy, plain;
    };
    global_types global_and_copy(node& admin, node& client) {
        tbs_oid_t g_oid{}, l_oid{};
        global_types t{};
        t.global = create(admin, 20, "REL", &g_oid, TYPE_FLAG_GLOBAL);
        t.copy = create(client, 20, "REL", &l_oid, TYPE_FLAG_LOCAL_COPY);
        t.plain = create(client, 20, "PLAIN");
        link(client, &node::gcopy, admin, &l_oid, &g_oid);
        return t;
    }

    // A quiet eclipse check that finds an eclipse: 0, the finding, nothing
    // printed.
    void quiet_finding(qibinfo* qibh, qib_mtype_t mtype, const char* name, std::uint32_t flags) {
        int eclipsed = -1;
        capture();
        EXPECT_EQ(utl_check_type_eclipse(qibh, mtype, name, nullptr, flags, 0, 1, &eclipsed), 0);
        EXPECT_EQ(eclipsed, 1);
        EXPECT_EQ(captured().find("Definition"), std::string::npos);
    }

    std::vector<std::unique_ptr<node>> nodes_;
};

TEST_P(Hier, AdministrativeWalks) {
    node& a = add();  // a client of b, b of c
    node& b = add();
    node& c = add();
    node& d = add();  // linked to itself only
    link(a, &node::admin, b);
    link(b, &node::admin, c);
    link(c, &node::admin, a);  // a cycle back to the first
    link(d, &node::admin, d);
    open_all();
    EXPECT_EQ(list(ob_get_admin_qibs, a, 0), (std::vector<qibinfo*>{b.h}));
    EXPECT_EQ(list(ob_get_admin_qibs, a, 1), (std::vector<qibinfo*>{b.h, c.h}));
    EXPECT_EQ(list(ob_get_admin_qibs, b, 1), (std::vector<qibinfo*>{c.h, a.h}));
    EXPECT_TRUE(list(ob_get_admin_qibs, d, 1).empty());
    // The other direction: the clients.
    EXPECT_EQ(clients(c, 0, 0), (std::vector<qibinfo*>{b.h}));
    EXPECT_EQ(clients(c, 1, 0), (std::vector<qibinfo*>{b.h, a.h}));
    for (auto& n : nodes_) EXPECT_EQ(n->h->open_cursors, 0);
}

// A transitive walk lists a qib's partners in the order first reached,
// depth first: the partners of the first partner before the second.
TEST_P(Hier, TransitiveWalksGoDepthFirst) {
    node& x = add();
    node& a = add();
    node& b = add();
    node& c = add();  // an administrative qib of a only
    node& d = add();  // of b only
    link(x, &node::admin, a);
    link(x, &node::admin, b);
    link(a, &node::admin, c);
    link(b, &node::admin, d);
    open_all();
    const std::vector<qibinfo*> direct = list(ob_get_admin_qibs, x, 0);
    ASSERT_EQ(direct.size(), 2u);
    // Whichever of a and b the scan meets first, its own partner follows it.
    const std::vector<qibinfo*> want = direct[0] == a.h
                                           ? std::vector<qibinfo*>{a.h, c.h, b.h, d.h}
                                           : std::vector<qibinfo*>{b.h, d.h, a.h, c.h};
    EXPECT_EQ(list(ob_get_admin_qibs, x, 1), want);
}

TEST_P(Hier, ClientsThatPointToEachOtherAreListedOnce) {
    node& admin = add();
    node& c1 = add();
    node& c2 = add();
    link(c1, &node::admin, admin);
    link(c2, &node::admin, admin);
    link(c1, &node::admin, c2);
    link(c2, &node::admin, c1);
    open_all();
    std::vector<qibinfo*> got = clients(admin, 1, 0);
    std::sort(got.begin(), got.end());
    std::vector<qibinfo*> want{c1.h, c2.h};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(admin.h->open_cursors + c1.h->open_cursors + c2.h->open_cursors, 0);
}

TEST_P(Hier, QibsThatCannotBeReached) {
    node& admin = add();
    node& good = add();
    node& lost = add();  // no handle reaches it
    link(good, &node::admin, admin);
    link(lost, &node::admin, admin);
    link(admin, &node::admin, lost);
    link(admin, &node::reloc, lost);
    link(admin, &node::reloc, good);
    open_all(1);
    // A client: the warning, left out, 0.
    capture();
    EXPECT_EQ(clients(admin, 1, 0), (std::vector<qibinfo*>{good.h}));
    const std::string warned = captured();
    EXPECT_NE(warned.find("Unable to determine client QIB of QIB"), std::string::npos) << warned;
    capture();
    EXPECT_EQ(clients(admin, 1, 1), (std::vector<qibinfo*>{good.h}));
    EXPECT_EQ(captured().find("Unable to"), std::string::npos);
    // The public entry always asks quietly.
    capture();
    int count = -1;
    qibinfo** array = nullptr;
    EXPECT_EQ(qib_ob_get_client_qibs(admin.h, 1, STG_AREA_HEAP, &count, &array), 0);
    EXPECT_EQ(std::vector<qibinfo*>(array, array + count), (std::vector<qibinfo*>{good.h}));
    stg_array_free(array);
    EXPECT_EQ(captured().find("Unable to"), std::string::npos);
    // An administrative qib: the warning and 1001, the array gone.
    capture();
    list(ob_get_admin_qibs, admin, 1, TBS_ST_ERROR);
    EXPECT_NE(captured().find("Unable to determine administrative QIB of QIB"), std::string::npos);
    // A relocation partner: silently left out.
    capture();
    EXPECT_EQ(list(ob_get_relocation_qibs, admin, 0), (std::vector<qibinfo*>{good.h}));
    EXPECT_EQ(captured().find("Unable to"), std::string::npos);
    EXPECT_EQ(admin.h->open_cursors, 0);
    EXPECT_EQ(admin.h->level, 0);
}

TEST_P(Hier, RelocationPartnersOfBothDirections) {
    node& a = add();
    node& out1 = add();
    node& in1 = add();
    node& out2 = add();
    link(in1, &node::reloc, a);
    link(a, &node::reloc, out1);
    link(a, &node::reloc, out2);
    link(out2, &node::reloc, a);  // both ways: listed once
    open_all();
    const std::vector<qibinfo*> got = list(ob_get_relocation_qibs, a, 0);
    ASSERT_EQ(got.size(), 3u);
    // Those of the leaving arrows first.
    std::vector<qibinfo*> leaving(got.begin(), got.begin() + 2);
    std::sort(leaving.begin(), leaving.end());
    std::vector<qibinfo*> want{out1.h, out2.h};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(leaving, want);
    EXPECT_EQ(got[2], in1.h);
}

// The public entries of the walks hand out what their operations do, and
// leave no transaction open on the handle they were given.
TEST_P(Hier, ThePublicEntriesOfTheWalks) {
    node& admin = add();
    node& client = add();
    node& partner = add();
    link(client, &node::admin, admin);
    link(client, &node::reloc, partner);
    const auto [g, l, plain] = global_and_copy(admin, client);
    open_all();
    EXPECT_EQ(list(qib_ob_get_admin_qibs, client, 1), (std::vector<qibinfo*>{admin.h}));
    EXPECT_EQ(list(qib_ob_get_relocation_qibs, client, 0), (std::vector<qibinfo*>{partner.h}));
    EXPECT_EQ(list(qib_ob_get_relocation_qibs, partner, 0), (std::vector<qibinfo*>{client.h}));
    int count = -1;
    qibinfo** array = nullptr;
    ASSERT_EQ(qib_ob_get_client_qibs(admin.h, 0, STG_AREA_HEAP, &count, &array), 0);
    EXPECT_EQ(std::vector<qibinfo*>(array, array + count), (std::vector<qibinfo*>{client.h}));
    stg_array_free(array);
    for (auto [type, want] : {std::pair{l, tbs_status_t{0}}, std::pair{plain, TBS_ST_NOT_FOUND}}) {
        qibinfo* gq = nullptr;
        tbs_dbid_t gt = 0;
        int n = -1;
        auto* qs = static_cast<qibinfo**>(stg_array_create(STG_AREA_HEAP, sizeof(qibinfo*), 1));
        auto* ts = static_cast<tbs_dbid_t*>(stg_array_create(STG_AREA_HEAP, sizeof(tbs_dbid_t), 1));
        ASSERT_EQ(qib_ob_get_global_hierarchy(client.h, type, &gq, &gt, &n, &qs, &ts), want);
        if (want == 0) {
            EXPECT_EQ(gq, admin.h);
            EXPECT_EQ(gt, g);
            ASSERT_EQ(n, 1);
            EXPECT_EQ(ts[0], l);
        } else {
            EXPECT_EQ(gq, nullptr);
            EXPECT_EQ(n, -1);
        }
        stg_array_free(qs);
        stg_array_free(ts);
    }
    for (auto& n : nodes_) {
        EXPECT_EQ(map_db_trans_in_progress(n->h), 0);
        EXPECT_EQ(n->h->open_cursors, 0);
    }
    // An invalid handle: the frame's 1001, no array handed out.
    capture();
    EXPECT_EQ(qib_ob_get_admin_qibs(nullptr, 0, STG_AREA_HEAP, &count, &array), TBS_ST_ERROR);
    captured();
}

// Transactions over several qibs: the operation runs with a transaction on
// each handle, public entries inside it leave those open, and afterwards
// nothing is open on any handle and the explicit counts are as before.
struct trans_probe {
    std::vector<qibinfo*> hs;
    std::function<tbs_status_t()> body;
};
tbs_status_t run_probe(void* data) {
    return static_cast<trans_probe*>(data)->body();
}

TEST_P(Hier, TransactionsOverTwoQibs) {
    node& a = add();
    node& b = add();
    open_all();
    qibinfo* hs[2] = {a.h, b.h};
    const auto nothing_open = [&](const char* what) {
        for (qibinfo* q : hs) {
            EXPECT_EQ(map_db_trans_in_progress(q), 0) << what;
            EXPECT_EQ(q->level, 0) << what;
            EXPECT_EQ(q->explicit_count, 0) << what;
        }
    };
    trans_probe p;
    // A public entry inside the run keeps the run's transactions open.
    p.body = [&] {
        std::int32_t level = 0;
        for (qibinfo* q : hs) {
            if (qib_ob_get_feature_level(q, &level) != 0) return tbs_status_t{1099};
            if (map_db_trans_in_progress(q) == 0) return tbs_status_t{1098};
        }
        return tbs_status_t{0};
    };
    EXPECT_EQ(qib_ob_trans(hs, 2, 1, run_probe, &p), 0);
    nothing_open("committed");
    // No handles: the operation alone, its status.
    p.body = [] { return TBS_ST_NOT_FOUND; };
    EXPECT_EQ(qib_ob_trans(hs, 0, 1, run_probe, &p), TBS_ST_NOT_FOUND);
    // The operation's failure aborts both, with no inconsistency.
    p.body = [] { return tbs_status_t{1050}; };
    EXPECT_EQ(qib_ob_trans(hs, 2, 1, run_probe, &p), 1050);
    nothing_open("failed");
    EXPECT_EQ(error_log().find("not completed consistently"), std::string::npos);
    // A transaction the operation leaves open on the second: 1001, both
    // closed.
    p.body = [&] {
        db_handle* dbh = nullptr;
        return map_db_start_trans(b.h, 1, 1, &dbh);
    };
    capture();
    EXPECT_EQ(qib_ob_trans(hs, 2, 0, run_probe, &p), TBS_ST_ERROR);
    captured();
    nothing_open("left open");
    EXPECT_NE(error_log().find("Transaction in progress -- forcing abort"), std::string::npos);
    // The operation ends the second's transaction itself: the first
    // committed, the second's commit 1001, the mixed outcome reported.
    p.body = [&] {
        db_handle* dbh = nullptr;
        map_get_dbh(b.h, 0, 0, &dbh);
        return map_db_abort_trans(b.h, &dbh);
    };
    capture();
    EXPECT_EQ(qib_ob_trans(hs, 2, 1, run_probe, &p), TBS_ST_ERROR);
    captured();
    nothing_open("ended inside");
    EXPECT_NE(error_log().find("Transaction on 2 QIB(s) was not completed consistently (1 "
                               "QIB(s) committed, 1 QIB(s) aborted)."),
              std::string::npos)
        << error_log();
    // A raise inside: every transaction aborted, the counts 0, the status
    // on to the caller's frame.
    p.body = [&]() -> tbs_status_t {
        pfm_raise(1234);
        return 0;
    };
    int raised = 0;
    PFM_TRY {
        qib_ob_trans(hs, 2, 1, run_probe, &p);
    }
    PFM_CATCH(st) {
        raised = st;
    }
    PFM_END;
    EXPECT_EQ(raised, 1234);
    nothing_open("raised");
    // An invalid handle among them: 1001, the other left as it was.
    qibinfo* bad[2] = {a.h, nullptr};
    p.body = [] { return tbs_status_t{0}; };
    capture();
    EXPECT_EQ(qib_ob_trans(bad, 2, 0, run_probe, &p), TBS_ST_ERROR);
    captured();
    nothing_open("bad handle");
}

// A qib whose administrative, relocation and global-copy hyperlink types
// are not bound has no hyperlinks of them: its hyperlinks of other types
// are not followed.
TEST_P(Hier, AQibWithoutTheHyperlinkTypesHasNoPartners) {
    node& bare = add(false);
    node& other = add();
    tbs_oid_t t_oid{};
    const tbs_dbid_t type = create(bare, 20, "REL", &t_oid, TYPE_FLAG_GLOBAL);
    // Hyperlinks of an unbound type from and to its repository object and
    // to its global type.
    link(bare, &node::admin, other);
    link(other, &node::admin, bare);
    link(other, &node::admin, bare, nullptr, &t_oid);
    open_all();
    EXPECT_TRUE(list(ob_get_admin_qibs, bare, 1).empty());
    EXPECT_TRUE(clients(bare, 1, 0).empty());
    EXPECT_TRUE(list(ob_get_relocation_qibs, bare, 1).empty());
    qibinfo* gq = nullptr;
    tbs_dbid_t gt = 0;
    int count = -1;
    auto* qs = static_cast<qibinfo**>(stg_array_create(STG_AREA_HEAP, sizeof(qibinfo*), 1));
    auto* ts = static_cast<tbs_dbid_t*>(stg_array_create(STG_AREA_HEAP, sizeof(tbs_dbid_t), 1));
    ASSERT_EQ(ob_get_global_hierarchy(bare.h, type, &gq, &gt, &count, &qs, &ts), 0);
    EXPECT_EQ(gq, bare.h);
    EXPECT_EQ(count, 0);
    stg_array_free(qs);
    stg_array_free(ts);
    EXPECT_EQ(bare.h->open_cursors, 0);
}

TEST_P(Hier, TheWalkStopsAtTheLinkWalkCap) {
    // A chain of five qibs under a cap of three: "Unexpected error.", 1001,
    // every scan of the chain closed.
    std::vector<node*> chain;
    for (int i = 0; i < 5; ++i) chain.push_back(&add());
    for (int i = 0; i + 1 < 5; ++i) link(*chain[i], &node::admin, *chain[i + 1]);
    open_all();
    ob_hier_set_cap_for_test(3);
    capture();
    list(ob_get_admin_qibs, *chain[0], 1, TBS_ST_ERROR);
    captured();
    ob_hier_set_cap_for_test(0);
    EXPECT_NE(error_log().find("Unexpected error."), std::string::npos);
    for (node* n : chain) {
        EXPECT_EQ(n->h->open_cursors, 0);
        EXPECT_EQ(n->h->level, 0);
    }
    // Under the cap the whole chain, in order.
    ob_hier_set_cap_for_test(4);
    EXPECT_EQ(list(ob_get_admin_qibs, *chain[0], 1),
              (std::vector<qibinfo*>{chain[1]->h, chain[2]->h, chain[3]->h, chain[4]->h}));
    ob_hier_set_cap_for_test(0);
}

TEST_P(Hier, TheGlobalHierarchyOfALocalCopy) {
    node& admin = add();
    node& client = add();
    link(client, &node::admin, admin);
    const auto [g, l, plain] = global_and_copy(admin, client);
    open_all();
    for (auto [from, type] : {std::pair{client.h, l}, std::pair{admin.h, g}}) {
        qibinfo* gq = nullptr;
        tbs_dbid_t gt = 0;
        int count = -1;
        auto* qs = static_cast<qibinfo**>(stg_array_create(STG_AREA_HEAP, sizeof(qibinfo*), 1));
        auto* ts = static_cast<tbs_dbid_t*>(stg_array_create(STG_AREA_HEAP, sizeof(tbs_dbid_t), 1));
        ASSERT_EQ(ob_get_global_hierarchy(from, type, &gq, &gt, &count, &qs, &ts), 0);
        EXPECT_EQ(gq, admin.h);
        EXPECT_EQ(gt, g);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(qs[0], client.h);
        EXPECT_EQ(ts[0], l);
        stg_array_free(qs);
        stg_array_free(ts);
    }
    // An ordinary type: 1002 before any output is written.
    qibinfo* gq = nullptr;
    tbs_dbid_t gt = 0;
    int count = -1;
    auto* qs = static_cast<qibinfo**>(stg_array_create(STG_AREA_HEAP, sizeof(qibinfo*), 1));
    auto* ts = static_cast<tbs_dbid_t*>(stg_array_create(STG_AREA_HEAP, sizeof(tbs_dbid_t), 1));
    EXPECT_EQ(ob_get_global_hierarchy(client.h, plain, &gq, &gt, &count, &qs, &ts),
              TBS_ST_NOT_FOUND);
    EXPECT_EQ(gq, nullptr);
    EXPECT_EQ(count, -1);
    stg_array_free(qs);
    stg_array_free(ts);
    EXPECT_EQ(admin.h->open_cursors + client.h->open_cursors, 0);
}

// An object mastered by another replica stands for its copy there, found
// by the master replica's uuid and the object's oid; a master replica the
// registry does not know leaves the object itself, with 1001.
TEST_P(Hier, TheMasteredCopyOfAnObject) {
    node& here = add();
    node& there = add();
    tbs_oid_t there_oid{}, lost_oid = next_oid(), obj_oid = next_oid(), orphan_oid = next_oid();
    tbs_uuid_to_oid(&there.replica, &there_oid);
    tbs_dbid_t self = 0, master = 0, lost = 0, obj = 0, orphan = 0, copy = 0;
    const tbs_oid_t self_oid = next_oid();
    EXPECT_EQ(here.q->update([&](auto) {
                  int r = db_obj_create(here.q->h, &self_oid, 24, "here", 0, 0, nullptr, &self);
                  if (r == DB_OK) r = db_set_wk_obj(here.q->h, 21, self);
                  if (r == DB_OK)
                      r = db_obj_create(here.q->h, &there_oid, 24, "there", 0, 0, nullptr, &master);
                  if (r == DB_OK)
                      r = db_obj_create(here.q->h, &lost_oid, 24, "lost", 0, 0, nullptr, &lost);
                  if (r == DB_OK)
                      r = db_obj_create(here.q->h, &obj_oid, 20, "REL", 0, 0, nullptr, &obj);
                  if (r == DB_OK)
                      r = db_obj_create(here.q->h, &orphan_oid, 20, "OLD", 0, 0, nullptr, &orphan);
                  if (r == DB_OK) r = db_obj_set_master(here.q->h, obj, master);
                  return r == DB_OK ? db_obj_set_master(here.q->h, orphan, lost) : r;
              }),
              DB_OK);
    EXPECT_EQ(there.q->update([&](auto) {
                  return db_obj_create(there.q->h, &obj_oid, 20, "REL", 0, 0, nullptr, &copy);
              }),
              DB_OK);
    open_all();
    qibinfo* mq = nullptr;
    tbs_dbid_t mo = 0;
    ASSERT_EQ(utl_get_mastered_obj(here.h, obj, &mq, &mo), 0);
    EXPECT_EQ(mq, there.h);
    EXPECT_EQ(mo, copy);
    capture();
    EXPECT_EQ(utl_get_mastered_obj(here.h, orphan, &mq, &mo), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(mq, here.h);
    EXPECT_EQ(mo, orphan);
    EXPECT_EQ(here.h->level + there.h->level, 0);
}

TEST_P(Hier, TypeEclipse) {
    node& admin = add();
    node& client = add();
    link(client, &node::admin, admin);
    create(admin, 20, "REL", nullptr, TYPE_FLAG_GLOBAL);
    create(admin, 14, "ONLYBR", nullptr, TYPE_FLAG_GLOBAL);
    create(client, 20, "DEV");
    create(client, 14, "MIXED");
    open_all();
    const std::string a = map_get_any_qib_name(admin.h), c = map_get_any_qib_name(client.h);
    int eclipsed = -1;
    // A label type in the client would hide the administrative qib's.
    capture();
    EXPECT_EQ(utl_check_type_eclipse(client.h, 20, "REL", nullptr, UTL_ECLIPSE_GLOBAL, 0, 0,
                                     &eclipsed),
              TBS_ST_ERROR);
    std::string out = captured();
    EXPECT_EQ(eclipsed, 1);
    EXPECT_NE(out.find("Definition of label type \"REL\" in " + c +
                       " would eclipse global definition of label type \"REL\" in " + a + "."),
              std::string::npos)
        << out;
    capture();
    EXPECT_EQ(utl_check_type_eclipse(client.h, 20, "REL", nullptr,
                                     UTL_ECLIPSE_GLOBAL | UTL_ECLIPSE_PRESENT, 0, 0, &eclipsed),
              TBS_ST_ERROR);
    EXPECT_NE(captured().find("in " + c + " eclipses global definition"), std::string::npos);
    // A branch type of a global label type's name: the two conflict lines.
    capture();
    EXPECT_EQ(utl_check_type_eclipse(client.h, 14, "REL", nullptr, UTL_ECLIPSE_GLOBAL, 0, 0,
                                     &eclipsed),
              TBS_ST_ERROR);
    out = captured();
    EXPECT_NE(out.find("Definition of branch type \"REL\" in " + c +
                       " would conflict with global definition of label type \"REL\" in " + a +
                       "."),
              std::string::npos)
        << out;
    // Quiet: 0 with the finding, nothing printed.
    quiet_finding(client.h, 14, "REL", UTL_ECLIPSE_GLOBAL);
    // No global definition of the name: nothing found.
    EXPECT_EQ(utl_check_type_eclipse(client.h, 20, "FREE", nullptr, UTL_ECLIPSE_GLOBAL, 0, 0,
                                     &eclipsed),
              0);
    EXPECT_EQ(eclipsed, 0);
    // A new global type in the administrative qib would be hidden by the
    // client's local definitions (and its branch types of the name).
    capture();
    EXPECT_EQ(utl_check_type_eclipse(admin.h, 20, "DEV", nullptr, UTL_ECLIPSE_LOCAL, 0, 0,
                                     &eclipsed),
              TBS_ST_ERROR);
    out = captured();
    EXPECT_NE(out.find("Definition of label type \"DEV\" in " + a +
                       " would be eclipsed by definition(s):"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\tlabel type \"DEV\" in " + c), std::string::npos) << out;
    capture();
    EXPECT_EQ(utl_check_type_eclipse(admin.h, 20, "MIXED", nullptr, UTL_ECLIPSE_LOCAL, 0, 0,
                                     &eclipsed),
              TBS_ST_ERROR);
    out = captured();
    EXPECT_NE(out.find("\tbranch type \"MIXED\" in " + c), std::string::npos) << out;
    // Trigger types take no part; nor does a replaying handle.
    EXPECT_EQ(utl_check_type_eclipse(client.h, 17, "REL", nullptr,
                                     UTL_ECLIPSE_GLOBAL | UTL_ECLIPSE_LOCAL, 0, 0, &eclipsed),
              0);
    EXPECT_EQ(eclipsed, 0);
    // Not inside a transaction of the handle.
    db_handle* dbh = nullptr;
    ASSERT_EQ(map_db_start_trans(client.h, DB_AREA_OBJECTS, DB_INTENT_READ, &dbh), 0);
    capture();
    EXPECT_EQ(utl_check_type_eclipse(client.h, 20, "REL", nullptr, UTL_ECLIPSE_GLOBAL, 0, 0,
                                     &eclipsed),
              TBS_ST_ERROR);
    captured();
    ASSERT_EQ(map_db_end_trans(client.h, &dbh), 0);
    EXPECT_NE(error_log().find("Can't perform eclipse checking while transaction in progress."),
              std::string::npos);
    // The finders.
    qibinfo* gq = nullptr;
    tbs_dbid_t gt = 0;
    EXPECT_EQ(utl_find_global_type("REL", 20, client.h, 0, &gq, &gt), 0);
    EXPECT_EQ(gq, admin.h);
    EXPECT_EQ(utl_find_global_type("REL", 20, admin.h, 0, &gq, &gt), TBS_ST_NOT_FOUND);
    EXPECT_EQ(utl_find_global_type("REL", 20, admin.h, 1, &gq, &gt), 0);
    EXPECT_EQ(utl_find_global_type("REL", 17, client.h, 1, &gq, &gt), TBS_ST_NOT_FOUND);
    int n = 0;
    qibinfo** qs = nullptr;
    tbs_dbid_t* ts = nullptr;
    ASSERT_EQ(utl_find_local_types("DEV", 20, admin.h, STG_AREA_HEAP, &n, &qs, &ts), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(qs[0], client.h);
    stg_array_free(qs);
    stg_array_free(ts);
    EXPECT_EQ(utl_find_local_types("NONE", 20, admin.h, STG_AREA_HEAP, &n, &qs, &ts),
              TBS_ST_NOT_FOUND);
    EXPECT_EQ(qs, nullptr);
    for (auto& x : nodes_) {
        EXPECT_EQ(x->h->open_cursors, 0);
        EXPECT_EQ(x->h->level, 0);
    }
}

TEST_P(Hier, TheAcquireFormHandsOutIdenticalLocalDefinitions) {
    node& admin = add();
    node& c1 = add();
    node& c2 = add();
    link(c1, &node::admin, admin);
    link(c2, &node::admin, admin);
    const tbs_dbid_t d1 = create(c1, 20, "DEV");
    const tbs_dbid_t d2 = create(c2, 20, "DEV");
    open_all();
    // The description of the global definition to be made, as the local
    // ones are.
    qib_type_desc_t desc{};
    std::strcpy(desc.name, "DEV");
    desc.mtype = 20;
    ASSERT_EQ(type_get_master_kind(c1.h, d1, &desc.master_kind), 0);
    ASSERT_EQ(type_get_occurs(c1.h, d1, &desc.occurs), 0);
    int eclipsed = -1, count = -1;
    qibinfo** qs = nullptr;
    tbs_dbid_t* ts = nullptr;
    ASSERT_EQ(utl_check_type_eclipse_acquire(admin.h, 20, "DEV", nullptr, UTL_ECLIPSE_LOCAL, 0,
                                             &desc, &eclipsed, &count, &qs, &ts),
              0);
    EXPECT_EQ(eclipsed, 0);
    ASSERT_EQ(count, 2);
    std::map<qibinfo*, tbs_dbid_t> got{{qs[0], ts[0]}, {qs[1], ts[1]}};
    EXPECT_EQ(got, (std::map<qibinfo*, tbs_dbid_t>{{c1.h, d1}, {c2.h, d2}}));
    stg_array_free(qs);
    stg_array_free(ts);
    // A different definition eclipses: the message, 1001, nothing handed out.
    desc.occurs = desc.occurs == 1 ? 2 : 1;
    capture();
    EXPECT_EQ(utl_check_type_eclipse_acquire(admin.h, 20, "DEV", nullptr, UTL_ECLIPSE_LOCAL, 0,
                                             &desc, &eclipsed, &count, &qs, &ts),
              TBS_ST_ERROR);
    const std::string out = captured();
    EXPECT_EQ(eclipsed, 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(qs, nullptr);
    EXPECT_NE(out.find("would be eclipsed by definition(s):"), std::string::npos) << out;
}

// The flags that leave definitions out: the tested type itself (0x10),
// copies linked to it by the global-type hyperlink (0x8, in either step),
// a global definition the tested type is linked to (0x80), and the target
// among the qibs searched for a global definition (0x40).  The tested
// type is given as 0 and found by its name.
TEST_P(Hier, TheFlagsThatLeaveDefinitionsOut) {
    node& admin = add();
    node& copy = add();   // its DEV a copy linked to the administrative one
    node& other = add();  // its DEV not linked
    link(copy, &node::admin, admin);
    link(other, &node::admin, admin);
    tbs_oid_t g_oid{}, c_oid{};
    const tbs_dbid_t g = create(admin, 20, "DEV", &g_oid, TYPE_FLAG_GLOBAL);
    create(copy, 20, "DEV", &c_oid, TYPE_FLAG_LOCAL_COPY);
    create(other, 20, "DEV");
    link(copy, &node::gcopy, admin, &c_oid, &g_oid);
    open_all();
    const std::string a = map_get_any_qib_name(admin.h), c = map_get_any_qib_name(copy.h),
                      o = map_get_any_qib_name(other.h);
    const auto line_of = [](const std::string& qib) {
        return "\tlabel type \"DEV\" in " + qib + "\n";
    };
    int eclipsed = -1;
    // The local step: every definition, the tested type's own among them,
    // without 0x8 (0x10 alone drops nothing).
    capture();
    EXPECT_EQ(utl_check_type_eclipse(admin.h, 20, "DEV", nullptr,
                                     UTL_ECLIPSE_LOCAL | UTL_ECLIPSE_SKIP_SELF, 0, 0, &eclipsed),
              TBS_ST_ERROR);
    std::string out = captured();
    EXPECT_NE(out.find(line_of(a)), std::string::npos) << out;
    EXPECT_NE(out.find(line_of(c)), std::string::npos) << out;
    EXPECT_NE(out.find(line_of(o)), std::string::npos) << out;
    // With 0x8 and 0x10 the tested type and its linked copy are left out:
    // the unlinked definition alone eclipses.
    capture();
    EXPECT_EQ(utl_check_type_eclipse(admin.h, 20, "DEV", nullptr,
                                     UTL_ECLIPSE_LOCAL | UTL_ECLIPSE_SKIP_LINKED |
                                         UTL_ECLIPSE_SKIP_SELF,
                                     0, 0, &eclipsed),
              TBS_ST_ERROR);
    out = captured();
    EXPECT_EQ(eclipsed, 1);
    EXPECT_EQ(out.find(line_of(a)), std::string::npos) << out;
    EXPECT_EQ(out.find(line_of(c)), std::string::npos) << out;
    EXPECT_NE(out.find(line_of(o)), std::string::npos) << out;
    // Quiet: the finding, nothing printed.
    quiet_finding(admin.h, 20, "DEV", UTL_ECLIPSE_LOCAL);
    // The global step: the copy is linked to the global definition (0x80),
    // the other definition is not.
    capture();
    EXPECT_EQ(utl_check_type_eclipse(copy.h, 20, "DEV", nullptr,
                                     UTL_ECLIPSE_GLOBAL | UTL_ECLIPSE_SKIP_LINKED_GLOBAL, 0, 0,
                                     &eclipsed),
              0);
    EXPECT_EQ(eclipsed, 0);
    EXPECT_EQ(utl_check_type_eclipse(copy.h, 20, "DEV", nullptr, UTL_ECLIPSE_GLOBAL, 0, 0,
                                     &eclipsed),
              TBS_ST_ERROR);
    EXPECT_EQ(utl_check_type_eclipse(other.h, 20, "DEV", nullptr,
                                     UTL_ECLIPSE_GLOBAL | UTL_ECLIPSE_SKIP_LINKED_GLOBAL, 0, 0,
                                     &eclipsed),
              TBS_ST_ERROR);
    captured();
    // The acquire form of that step: an unlinked definition the same as
    // the global one does not eclipse it, and the global one is handed out.
    int count = -1;
    qibinfo** qs = nullptr;
    tbs_dbid_t* ts = nullptr;
    ASSERT_EQ(utl_check_type_eclipse_acquire(other.h, 20, "DEV", nullptr,
                                             UTL_ECLIPSE_GLOBAL | UTL_ECLIPSE_SKIP_LINKED_GLOBAL,
                                             0, nullptr, &eclipsed, &count, &qs, &ts),
              0);
    EXPECT_EQ(eclipsed, 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(qs[0], admin.h);
    EXPECT_EQ(ts[0], g);
    stg_array_free(qs);
    stg_array_free(ts);
    // The administrative qib has no administrative qib of its own: its
    // global definition is met only with 0x40.
    EXPECT_EQ(utl_check_type_eclipse(admin.h, 20, "DEV", nullptr, UTL_ECLIPSE_GLOBAL, 0, 1,
                                     &eclipsed),
              0);
    EXPECT_EQ(eclipsed, 0);
    EXPECT_EQ(utl_check_type_eclipse(admin.h, 20, "DEV", nullptr,
                                     UTL_ECLIPSE_GLOBAL | UTL_ECLIPSE_INCLUDE_TARGET, 0, 1,
                                     &eclipsed),
              0);
    EXPECT_EQ(eclipsed, 1);
    // A tested type that the hyperlink tests need and the qib lacks.
    EXPECT_EQ(utl_check_type_eclipse(admin.h, 20, "NONE", nullptr,
                                     UTL_ECLIPSE_LOCAL | UTL_ECLIPSE_SKIP_LINKED, 0, 1,
                                     &eclipsed),
              TBS_ST_NOT_FOUND);
    for (auto& x : nodes_) {
        EXPECT_EQ(x->h->open_cursors, 0);
        EXPECT_EQ(x->h->level, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Level8, Hier, ::testing::Values(ob_test::level{DB_SCHEMA_80, 8}),
                         ob_test::level_name);

}  // namespace

BROKER_ENV_MAIN()

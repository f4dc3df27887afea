// The type queries on qibs made with the object database's fixture: the
// hierarchy T1 <- T2 <- T3, lookups, master kind and globalness, the
// manager search along supertypes, a cycle written into the database, the
// global definition of a local copy behind a fake hyperlink resolution, and
// comparisons across two real qibs.  The per-kind type records and the
// hyperlink resolution are stand-ins written from what the queries rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/db_obj.h"
#include "ob/ob_fixture.h"
#include "qib/limits.h"
#include "qib/map_cache.h"
#include "qib/map_db.h"
#include "qib/ob.h"
#include "db/db_meta.h"
#include "qib/hlink.h"
#include "qib/type.h"
#include "qib/typeinfo.h"
#include "ks/trace.h"
#include "tbs/status.h"

// ---- Stand-ins ---------------------------------------------------------------------------

namespace {

// Far ends of the global-definition hyperlinks, by arrow.
struct far_end {
    // Handle and dbid that the resolution gives for this arrow when it is not missing.
    qibinfo* qibh;
    tbs_dbid_t dbid;
    // Nonzero for an arrow whose far end cannot be resolved; the result is then a null handle and
    // dbid 0.
    int missing;
};
// Filled only after both handles exist, since the entries hold a handle of the second qib.
std::map<tbs_dbid_t, far_end> far_ends;
// Objects each trigger type's restrictions name.
std::map<tbs_dbid_t, std::vector<tbs_dbid_t>> trtype_refs;
// Counts the records given back, so that a test can tell how many were read and that each of them
// was freed.
int trtype_frees = 0;
// The first occurs word of hyperlink types, by (handle, dbid).
std::map<std::pair<qibinfo*, tbs_dbid_t>, qib_occurs_t> hltype_first;

}  // namespace

// The far end of each arrow the test made, as the resolution hands it out.
tbs_status_t hlink_hlinkhs_get_objs(qibinfo*, const tbs_dbid_t* arrows, int count, int direction,
                                    int, int, qibinfo** qibhs, tbs_dbid_t* dbids, int*) {
    // Only direction 1 is answered, so a query that asks for the other end of the arrows fails
    // here.
    if (direction != 1) return TBS_ST_ERROR;
    for (int i = 0; i < count; ++i) {
        // An arrow without an entry gets a zeroed one from operator[], which resolves to a null
        // handle and dbid 0, the same as a missing end.
        const far_end& e = far_ends[arrows[i]];
        qibhs[i] = e.missing ? nullptr : e.qibh;
        dbids[i] = e.missing ? 0 : e.dbid;
    }
    // Success even when some ends are missing; the query has to notice the null handles itself.
    return 0;
}
// Clears the record and fails, so a query that depended on hyperlink details would show up as an
// error.
tbs_status_t hlink_hlinkh_get_info(qibinfo*, tbs_dbid_t, stg_area, int, qib_hlink_info_t* info) {
    *info = qib_hlink_info_t{};
    return TBS_ST_ERROR;
}
void hlink_free_hlink_info(qib_hlink_info_t* info) {
    *info = qib_hlink_info_t{};
}

// Hands out an allocated list that the caller must return through trtype_free_info. The array has
// one element to spare, and n_restrictions gives the real count.
tbs_status_t trtype_get_info(qibinfo*, tbs_dbid_t trtype, stg_area, qib_trtype_info_t* info) {
    *info = qib_trtype_info_t{};
    const auto& refs = trtype_refs[trtype];
    info->n_restrictions = static_cast<std::int32_t>(refs.size());
    info->restrictions = new qib_trtype_restriction_t[refs.size() + 1];
    for (std::size_t i = 0; i < refs.size(); ++i) info->restrictions[i] = {5, refs[i]};
    return 0;
}
// The record is cleared after the delete, so no pointer to the freed list stays behind.
tbs_status_t trtype_free_info(qib_trtype_info_t* info) {
    ++trtype_frees;
    delete[] info->restrictions;
    *info = qib_trtype_info_t{};
    return 0;
}
// The same values for every element type, so two element types cannot differ because of this
// record.
tbs_status_t eltype_get_info(qibinfo*, tbs_dbid_t, std::int32_t* info, int* flag) {
    *info = 3;
    *flag = 0;
    return 0;
}
tbs_status_t eltype_get_mergetype(qibinfo*, tbs_dbid_t, std::int32_t* mergetype) {
    *mergetype = 1;
    return 0;
}
// Every attribute type gets the same kind, so attribute types that agree in the rest compare
// equal.
tbs_status_t attype_get_info(qibinfo*, tbs_dbid_t, stg_area, qib_attype_vinfo_t* info) {
    *info = qib_attype_vinfo_t{};
    info->kind = 1;
    return 0;
}
tbs_status_t attype_free_vinfo(qib_attype_vinfo_t* info) {
    *info = qib_attype_vinfo_t{};
    return 0;
}
bool attype_cmp_info(const qib_attype_vinfo_t* a, const qib_attype_vinfo_t* b) {
    return a->kind == b->kind;
}
// The first word comes from the test's table, 0 where no entry was made. The second is the same
// for all hyperlink types, so only the first can make two of them differ.
tbs_status_t hltype_get_occurs(qibinfo* qibh, tbs_dbid_t hltype, qib_occurs_t* first,
                               qib_occurs_t* second) {
    *first = hltype_first[{qibh, hltype}];
    *second = 7;
    return 0;
}

namespace {

using namespace ob_test;

// The captured output without the database's own notes on opening.
std::string without_db_notes(const std::string& text) {
    // Collects one line at a time and drops it if it holds the marker. Text after the last newline
    // is kept unfiltered: "a\nb" gives "a\n" from the loop and "b" from the return.
    std::string out, line;
    for (char c : text) {
        line += c;
        if (c != '\n') continue;
        if (line.find("qib_quorl_params") == std::string::npos) out += line;
        line.clear();
    }
    return out + line;
}

// Transaction level of the handle. The tests expect 0 after their queries, which shows that each
// transaction a query opened was ended, on the error paths too.
int level_of(qibinfo* qibh) {
    int area = 0, intent = 0, lvl = -1;
    map_get_curr_trans_info(qibh, &area, &intent, &lvl);
    return lvl;
}

// Fixture for the type queries. Types are written straight into the database first, and the handle
// is opened afterwards. A test that compares two qibs uses open_two, which adds h2 beside h.
class Type : public QibTest {
protected:
    void SetUp() override {
        QibTest::SetUp();
        far_ends.clear();
        trtype_refs.clear();
        hltype_first.clear();
        trtype_frees = 0;
    }

    // A type of the meta-type, with its supertype, manager name, occurs and
    // object flags, made before the handle opens.
    tbs_dbid_t type(qib_mtype_t mtype, const char* name, tbs_dbid_t super = 0, const char* mgr = "",
                    std::int32_t occurs = 0, std::uint32_t flags = 0, db_test::qib* in = nullptr) {
        // The first qib unless the caller names another.
        db_test::qib& db = in != nullptr ? *in : *q;
        tbs_dbid_t d = 0;
        const tbs_oid_t oid = map_test::uuid_n(++serial);
        // The object comes first because its dbid is needed by the steps after it. Each step
        // returns its own nonzero number, which tells the failing step apart.
        EXPECT_EQ(db.update([&](auto) {
            if (db_obj_create(db.h, &oid, mtype, name, 0, 0, nullptr, &d) != 0) return 1;
            if (db_type_set_info(db.h, d, occurs, 0, mgr) != 0) return 2;
            if (super != 0 && db_type_set_supertypes(db.h, d, &super, 1) != 0) return 3;
            return flags != 0 ? db_obj_set_info(db.h, d, flags) : 0;
        }),
                  DB_OK)
            << name;
        return d;
    }

    // A second qib of the same schema, opened through a handle of its own
    // beside h (call instead of open_handle).
    void open_two() {
        q2 = std::make_unique<db_test::qib>(*env, db_test::qib::options{.schema = schema()});
        ASSERT_EQ(tbs_str_to_uuid(q2->uuid_text.c_str(), &replica2), 0);
        tbs_dbid_t d = 0;
        ASSERT_EQ(q2->update([&](auto) {
            // Enters the new qib object in the well-known slot 1.
            if (db_obj_create(q2->h, &qib_oid2, 1, "qib2", 0, 0, nullptr, &d) != 0) return 1;
            return db_set_wk_obj(q2->h, 1, d);
        }),
                  DB_OK);
        // A test that needs the repository earlier, because its arrows name the qib object, has
        // made it already.
        if (repository == 0) make_repository();
        // Both databases are closed before the registry starts and the handles take over the
        // storage. Types can no longer be added through q after this point.
        q->close();
        q2->close();
        start_registry({{replica, qib_oid, "localhost", q->storage},
                        {replica2, qib_oid2, "localhost", q2->storage}},
                       {});
        ASSERT_EQ(map_long_register_replica(&replica, &qib_oid, nullptr, q->storage.c_str(),
                                            "localhost", q->storage.c_str(), 1, 1, &h),
                  0);
        ASSERT_EQ(map_long_register_replica(&replica2, &qib_oid2, nullptr, q2->storage.c_str(),
                                            "localhost", q2->storage.c_str(), 1, 1, &h2),
                  0);
    }

    // The subtypes as a vector, in the order the query gives them. On failure the array is
    // expected to stay null, and the result is then empty.
    std::vector<tbs_dbid_t> subtypes(tbs_dbid_t t, tbs_status_t want = 0) {
        int n = -1;
        tbs_dbid_t* a = nullptr;
        EXPECT_EQ(type_get_subtypes(h, t, STG_AREA_HEAP, &n, &a), want);
        // A null array gives an empty range, so the count is not used unless there is an array to
        // go with it.
        std::vector<tbs_dbid_t> out(a, a + (a != nullptr ? n : 0));
        stg_array_free(a);
        return out;
    }

    std::unique_ptr<db_test::qib> q2;
    tbs_uuid_t replica2{};
    tbs_oid_t qib_oid2 = map_test::uuid_n(0x200);
    // Handle of the second qib, null until open_two has run.
    qibinfo* h2 = nullptr;
};

// ---- The hierarchy ------------------------------------------------------------------------

TEST_P(Type, TheChainOfThreeAnswersEveryWalk) {
    const tbs_dbid_t t1 = type(13, "T1", 0, "text_file_delta");
    const tbs_dbid_t t2 = type(13, "T2", t1);
    const tbs_dbid_t t3 = type(13, "T3", t2);
    const tbs_dbid_t other = type(13, "other");
    open_handle();

    // Starts at 9, so the 0 expected for a type without supertype must have been written by the
    // query. Having none is a success with dbid 0, not an error.
    tbs_dbid_t up = 9;
    ASSERT_EQ(type_get_supertype(h, t1, &up), 0);
    EXPECT_EQ(up, 0u);
    ASSERT_EQ(type_get_supertype(h, t3, &up), 0);
    EXPECT_EQ(up, t2);
    tbs_dbid_t root = 0;
    ASSERT_EQ(type_get_root_type(h, t3, &root), 0);
    EXPECT_EQ(root, t1);
    // A type at the top is its own root.
    ASSERT_EQ(type_get_root_type(h, t1, &root), 0);
    EXPECT_EQ(root, t1);

    // Indirect subtypes are included, nearest first, and the type itself is not.
    EXPECT_EQ(subtypes(t1), (std::vector<tbs_dbid_t>{t2, t3}));
    EXPECT_EQ(subtypes(t3), std::vector<tbs_dbid_t>{});
    EXPECT_EQ(subtypes(other), std::vector<tbs_dbid_t>{});

    int flag = -1;
    ASSERT_EQ(type_has_subtype(h, t1, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(type_has_subtype(h, t3, &flag), 0);
    EXPECT_EQ(flag, 0);
    struct row {
        tbs_dbid_t type, candidate;
        int want;
    };
    // Direct and indirect supertypes count. A type is not its own supertype, and the relation does
    // not hold in the other direction, from t1 to t3.
    for (const row& r : {row{t3, t1, 1}, row{t3, t2, 1}, row{t1, t1, 0}, row{t3, t3, 0},
                         row{t1, t3, 0}, row{t3, other, 0}}) {
        ASSERT_EQ(type_has_supertype(h, r.type, r.candidate, &flag), 0);
        EXPECT_EQ(flag, r.want) << r.type << " above " << r.candidate;
    }

    // The supertype list as a batch scan: one entry, then the end.
    qib_cursor_h_t c = nullptr;
    tbs_dbid_t batch[4];
    int n = 0;
    std::vector<tbs_dbid_t> seen;
    // The first call, with a null cursor, starts the scan. A cursor that is null after a call
    // marks the end, and the batch is then not read.
    do {
        ASSERT_EQ(type_next_supertypes(h, t3, &c, 4, batch, &n), 0);
        if (c != nullptr) seen.insert(seen.end(), batch, batch + n);
    } while (c != nullptr);
    EXPECT_EQ(seen, std::vector<tbs_dbid_t>{t2});
    EXPECT_EQ(level_of(h), 0);
}

TEST_P(Type, ACycleInTheHierarchyEndsEveryWalkWith1001) {
    // The loop is A to B and back to A. Neither has a manager, so the manager search finds nothing
    // that would stop it early.
    const tbs_dbid_t a = type(13, "A");
    const tbs_dbid_t b = type(13, "B", a);
    const tbs_dbid_t lone = type(13, "lone", 0, "whole_copy");
    // The damage: A's supertype becomes B.
    ASSERT_EQ(q->update([&](auto) { return db_type_set_supertypes(q->h, a, &b, 1); }), DB_OK);
    open_handle();
    capture();
    tbs_dbid_t root = 9;
    EXPECT_EQ(type_get_root_type(h, a, &root), TBS_ST_ERROR);
    EXPECT_EQ(root, 0u);
    int flag = 9;
    // lone lies outside the loop, so the walk cannot end by meeting it and has to run into its
    // bound.
    EXPECT_EQ(type_has_supertype(h, a, lone, &flag), TBS_ST_ERROR);
    tbs_dbid_t carrier = 9;
    char mgr[64];
    EXPECT_EQ(type_find_mgr_name(h, a, &carrier, sizeof mgr, mgr), TBS_ST_ERROR);
    EXPECT_EQ(carrier, 0u);
    // Any subtype scan of the meta-type walks the loop too.
    EXPECT_EQ(subtypes(lone, TBS_ST_ERROR), std::vector<tbs_dbid_t>{});
    int same = 9;
    // Comparing a type with itself is no shortcut: its supertypes are still walked.
    EXPECT_EQ(type_compare_type_data(h, a, h, a, nullptr, &same), TBS_ST_ERROR);
    EXPECT_EQ(same, 0);
    captured();
    EXPECT_NE(error_log().find("Unexpected error."), std::string::npos);
    EXPECT_EQ(level_of(h), 0);
    EXPECT_EQ(level_of(h), 0);
}

// Every walk takes QIB_LINK_WALK_MAX supertype steps and refuses the next
// one: a chain of exactly that many supertypes answers, one more is 1001.
TEST_P(Type, EveryWalkStopsAtTheSameBound) {
    // The bound is the library's own, whatever the feature level.
    if (fl() < 8) GTEST_SKIP();
    // chain[0] is the top, with the only manager; chain[i]'s supertype is
    // chain[i - 1].
    std::vector<tbs_dbid_t> chain;
    ASSERT_EQ(q->update([&](auto) {
        // The last index is QIB_LINK_WALK_MAX + 1, so chain[QIB_LINK_WALK_MAX] has exactly the
        // permitted number of supertypes above it and chain.back() has one more.
        for (std::uint32_t i = 0; i <= QIB_LINK_WALK_MAX + 1; ++i) {
            const tbs_oid_t oid = map_test::uuid_n(++serial);
            const std::string name = std::string("L").append(std::to_string(i));
            tbs_dbid_t d = 0;
            if (db_obj_create(q->h, &oid, 13, name.c_str(), 0, 0, nullptr, &d) != 0) return 1;
            if (db_type_set_info(q->h, d, 0, 0, i == 0 ? "whole_copy" : "") != 0) return 2;
            // chain.back() is still the type made in the round before, because the new one is
            // added only after this step.
            if (i > 0 && db_type_set_supertypes(q->h, d, &chain.back(), 1) != 0) return 3;
            chain.push_back(d);
        }
        return 0;
    }),
              DB_OK);
    open_handle();
    const tbs_dbid_t top = chain.front();
    // Runs the four queries that climb the supertypes from one starting type. Each has to reach
    // the top: it is the root, the candidate looked for and the only type with a manager. On
    // failure the outputs must be cleared.
    const auto walks = [&](tbs_dbid_t from, tbs_status_t want) {
        SCOPED_TRACE(from == chain.back() ? "one step too many" : "at the bound");
        tbs_dbid_t root = 9;
        EXPECT_EQ(type_get_root_type(h, from, &root), want);
        EXPECT_EQ(root, want == 0 ? top : 0u);
        int flag = 9;
        EXPECT_EQ(type_has_supertype(h, from, top, &flag), want);
        EXPECT_EQ(flag, want == 0 ? 1 : 0);
        tbs_dbid_t carrier = 9;
        char mgr[64];
        EXPECT_EQ(type_find_mgr_name(h, from, &carrier, sizeof mgr, mgr), want);
        EXPECT_EQ(carrier, want == 0 ? top : 0u);
        int same = 9;
        EXPECT_EQ(type_compare_type_data(h, from, h, from, nullptr, &same), want);
        EXPECT_EQ(same, want == 0 ? 1 : 0);
    };
    capture();
    // The order matters little for the queries, but both starting points share one chain, so the
    // single extra step is the only difference between success and 1001.
    walks(chain[QIB_LINK_WALK_MAX], 0);
    walks(chain.back(), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(level_of(h), 0);
}

TEST_P(Type, ASecondRecordedSupertypeIsAnInternalError) {
    const tbs_dbid_t a = type(13, "A");
    const tbs_dbid_t b = type(13, "B");
    const tbs_dbid_t c = type(13, "C");
    const tbs_dbid_t two[2] = {a, b};
    // The database accepts two supertypes for one type, while the query allows for one only. It
    // therefore fails with the output cleared and does not pick either of them.
    ASSERT_EQ(q->update([&](auto) { return db_type_set_supertypes(q->h, c, two, 2); }), DB_OK);
    open_handle();
    capture();
    tbs_dbid_t up = 9;
    EXPECT_EQ(type_get_supertype(h, c, &up), TBS_ST_ERROR);
    EXPECT_EQ(up, 0u);
    captured();
    EXPECT_NE(error_log().find("Unexpected error."), std::string::npos);
}

// ---- Lookup, master kind, globalness, manager names -------------------------------------

TEST_P(Type, LookupFindsRefusesAndMisses) {
    const tbs_dbid_t label = type(20, "REL1");
    open_handle();
    tbs_dbid_t t = 9;
    ASSERT_EQ(type_lookup(h, 20, "REL1", 1, &t), 0);
    EXPECT_EQ(t, label);
    t = 9;
    // A miss is a status of its own, and the output is set to 0.
    EXPECT_EQ(type_lookup(h, 20, "REL2", 0, &t), TBS_ST_NOT_FOUND);
    EXPECT_EQ(t, 0u);
    // The name exists, but as a type of meta-type 20. Names are looked up within the meta-type
    // asked for.
    EXPECT_EQ(type_lookup(h, 16, "REL1", 0, &t), TBS_ST_NOT_FOUND);
    capture();
    t = 9;
    // Meta-type 2 is not one that the lookup supports, which is an error written to the log and
    // not a miss.
    EXPECT_EQ(type_lookup(h, 2, "REL1", 0, &t), TBS_ST_ERROR);
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(type_lookup(h, 20, nullptr, 0, &t), TBS_ST_EINVAL);
    captured();
    EXPECT_NE(error_log().find("not supported for object of type"), std::string::npos);
    EXPECT_EQ(level_of(h), 0);
}

TEST_P(Type, MasterKindAndGlobalnessFollowTheFlags) {
    const tbs_dbid_t branch = type(14, "br", 0, "", 0, TYPE_FLAG_SHARED);
    const tbs_dbid_t shared = type(20, "shared", 0, "", 0, TYPE_FLAG_SHARED);
    const tbs_dbid_t unshared = type(20, "unshared");
    const tbs_dbid_t copy = type(20, "copy", 0, "", 0, TYPE_FLAG_LOCAL_COPY);
    const tbs_dbid_t both = type(16, "both", 0, "", 0, TYPE_FLAG_LOCAL_COPY | TYPE_FLAG_GLOBAL);
    open_handle();
    struct row {
        tbs_dbid_t t;
        std::uint32_t kind, globalness;
    };
    // The type of meta-type 14 has kind 0 in spite of its shared flag. For the others the flag
    // decides between 1 and 2. For globalness, a local copy gives 2, and the global flag set
    // beside it gives 1.
    for (const row& r : {row{branch, 0, 0}, row{shared, 1, 0}, row{unshared, 2, 0}, row{copy, 2, 2},
                         row{both, 2, 1}}) {
        std::uint32_t k = 9, g = 9;
        ASSERT_EQ(type_get_master_kind(h, r.t, &k), 0);
        ASSERT_EQ(type_get_globalness(h, r.t, &g), 0);
        EXPECT_EQ(k, r.kind) << r.t;
        EXPECT_EQ(g, r.globalness) << r.t;
    }
}

TEST_P(Type, TheManagerIsFoundOnASupertype) {
    const tbs_dbid_t t1 = type(13, "T1", 0, "z_whole_copy", 5);
    const tbs_dbid_t t2 = type(13, "T2", t1);
    const tbs_dbid_t bare = type(13, "bare");
    const tbs_dbid_t below_bare = type(13, "below", bare);
    open_handle();
    char buf[64] = "junk";
    // This query looks at the type alone. The name on the supertype does not count here, and the
    // buffer is cleared.
    EXPECT_EQ(type_get_mgr_name(h, t2, sizeof buf, buf), TBS_ST_NOT_FOUND);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(type_get_mgr_name(h, t1, sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "z_whole_copy");
    qib_occurs_t occurs = 0;
    ASSERT_EQ(type_get_occurs(h, t1, &occurs), 0);
    EXPECT_EQ(occurs, 5);
    tbs_dbid_t carrier = 0;
    // The search climbs from t2 and returns both the name and the type that carries it.
    ASSERT_EQ(type_find_mgr_name(h, t2, &carrier, sizeof buf, buf), 0);
    EXPECT_EQ(carrier, t1);
    EXPECT_STREQ(buf, "z_whole_copy");
    // Finding no manager on the whole chain is an ordinary answer, so the query must end its
    // transaction and not abort it. Comparing the count before and after shows this.
    const int aborts = calls.aborts;
    EXPECT_EQ(type_find_mgr_name(h, below_bare, &carrier, sizeof buf, buf), TBS_ST_NOT_FOUND);
    EXPECT_EQ(carrier, 0u);
    EXPECT_EQ(calls.aborts, aborts);  // ended normally
    // The name has 12 characters and needs 13 bytes with its terminator.
    char tiny[4];
    capture();
    EXPECT_EQ(type_get_mgr_name(h, t1, sizeof tiny, tiny), TBS_ST_ENAMETOOLONG);
    captured();
    EXPECT_EQ(level_of(h), 0);
}

TEST_P(Type, TriggerTypesThatNameAnObject) {
    const tbs_dbid_t elem = make(5);
    const tbs_dbid_t other = make(5);
    const tbs_dbid_t tr1 = type(17, "tr1");
    const tbs_dbid_t tr2 = type(17, "tr2");
    // tr1 is made first and names other, so the search for elem has to read past it to tr2. The
    // expected number of frees rests on this order.
    trtype_refs[tr1] = {other};
    trtype_refs[tr2] = {elem};
    const tbs_dbid_t branch = make(4);
    open_handle();
    int flag = 0;
    ASSERT_EQ(type_refd_by_trtype(h, elem, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(type_refd_by_trtype(h, other, &flag), 0);
    EXPECT_EQ(flag, 1);
    capture();
    // Refused for what the object is, before a trigger type is read, so it adds nothing to the
    // count of frees.
    EXPECT_EQ(type_refd_by_trtype(h, branch, &flag), TBS_ST_ERROR);
    captured();
    EXPECT_EQ(trtype_frees, 3);  // one trigger type read for other, two for elem
}

TEST_P(Type, ArgumentChecksAndTheirStatuses) {
    const tbs_dbid_t t = type(13, "T");
    const tbs_dbid_t elem = make(5);
    open_handle();
    tbs_dbid_t root = 9;
    // A null handle, a zero dbid and a null output pointer are each refused with TBS_ST_EINVAL.
    EXPECT_EQ(type_get_root_type(nullptr, t, &root), TBS_ST_EINVAL);
    EXPECT_EQ(type_get_root_type(h, 0, &root), TBS_ST_EINVAL);
    EXPECT_EQ(root, 0u);
    EXPECT_EQ(type_get_root_type(h, t, nullptr), TBS_ST_EINVAL);
    qib_cursor_h_t c = nullptr;
    tbs_dbid_t out[2];
    int n = 9;
    // A scan needs somewhere to keep its cursor, and room for at least one entry. The refused
    // calls leave the cursor null, so there is nothing to close.
    EXPECT_EQ(type_next_objs(h, t, nullptr, 2, out, &n), TBS_ST_EINVAL);
    EXPECT_EQ(type_next_supertypes(h, t, &c, 0, out, &n), TBS_ST_EINVAL);
    EXPECT_EQ(c, nullptr);
    tbs_dbid_t* arr = nullptr;
    // The result has to be allocated in some area, so the null area is refused.
    EXPECT_EQ(type_get_subtypes(h, t, STG_AREA_NULL, &n, &arr), TBS_ST_EINVAL);
    // The meta-type checks that always run: a file element is no type.
    capture();
    int flag = 9;
    EXPECT_EQ(type_has_subtype(h, elem, &flag), TBS_ST_ERROR);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(subtypes(elem, TBS_ST_ERROR), std::vector<tbs_dbid_t>{});
    captured();
    // The traced checks: off, the element goes to the database as it is;
    // traced at level 1, it is refused naming the query.
    qib_occurs_t occurs = 9;
    const tbs_status_t untraced = type_get_occurs(h, elem, &occurs);
    // Only failure is required, not a particular status, because the status is the database's own
    // here.
    EXPECT_NE(untraced, 0);  // the database has no type record for it
    // Both settings are needed: the level, and the subsystem it applies to.
    imsg_set_trace_verbosity(1);
    imsg_set_trace_subsys("qib/type");
    capture();
    EXPECT_EQ(type_get_occurs(h, elem, &occurs), TBS_ST_ERROR);
    // The batch scans fail in this module's frame too.
    qib_cursor_h_t scan = nullptr;
    EXPECT_EQ(type_next_objs(h, elem, &scan, 2, out, &n), TBS_ST_ERROR);
    EXPECT_EQ(n, 0);
    // The failed scan's cursor is handed to ob_cursor_close, which must succeed.
    EXPECT_EQ(ob_cursor_close(h, &scan), 0);
    const std::string traced = captured();
    // Put back at once, because these settings are not tied to the handle and would stay in force
    // for the tests that follow.
    imsg_set_trace_verbosity(0);
    imsg_set_trace_subsys(nullptr);
    EXPECT_NE(traced.find("Failure in libqib/type_get_occurs"), std::string::npos) << traced;
    EXPECT_NE(traced.find("Failure in libqib/type_next_objs"), std::string::npos) << traced;
    EXPECT_NE(error_log().find("Operation \"type_get_occurs\" not supported for object of type"),
              std::string::npos);
    EXPECT_EQ(occurs, 0);
    EXPECT_EQ(level_of(h), 0);
}

// ---- Global definitions and comparisons across qibs ----------------------------------------

TEST_P(Type, TheGlobalDefinitionOfALocalCopy) {
    const tbs_dbid_t ordinary = type(20, "ordinary");
    const tbs_dbid_t one = type(20, "one", 0, "", 0, TYPE_FLAG_LOCAL_COPY);
    const tbs_dbid_t dup = type(20, "dup", 0, "", 0, TYPE_FLAG_LOCAL_COPY);
    const tbs_dbid_t two = type(20, "two", 0, "", 0, TYPE_FLAG_LOCAL_COPY);
    const tbs_dbid_t none = type(20, "none", 0, "", 0, TYPE_FLAG_LOCAL_COPY);
    const tbs_dbid_t gone = type(20, "gone", 0, "", 0, TYPE_FLAG_LOCAL_COPY);
    // The well-known hyperlink type to global definitions, and arrows of it
    // from the local types to objects of the second qib (resolved by the
    // stand-in once its handle exists).
    make_repository();  // arrows name the qib by its object
    // The query finds the hyperlinks by this type, so it is entered as the well-known object for
    // global definitions.
    const tbs_dbid_t global_def = type(16, "GlobalDefinition");
    ASSERT_EQ(
        q->update([&](auto) { return db_set_wk_obj(q->h, TYPE_WK_GLOBAL_HLTYPE, global_def); }),
        DB_OK);
    // Remembers what each arrow should lead to until the second handle exists; far_ends is filled
    // from it after open_two.
    struct planned {
        tbs_dbid_t from, to;
        int missing;
    };
    std::map<tbs_dbid_t, planned> arrows;
    const auto arrow = [&](tbs_dbid_t from, tbs_dbid_t to, int missing = 0) {
        tbs_oid_t from_oid{};
        const tbs_oid_t hl_oid = map_test::uuid_n(++serial);
        const tbs_oid_t to_oid = map_test::uuid_n(++serial);
        tbs_dbid_t a = 0, hl = 0;
        ASSERT_EQ(q->update([&](auto) {
            if (db_obj_create(q->h, &hl_oid, 10, nullptr, global_def, 0, nullptr, &hl) != 0 ||
                db_obj_get_oid(q->h, from, &from_oid) != 0)
                return 1;
            return db_arrow_create(q->h, global_def, &qib_oid, &hl_oid, &qib_oid, &from_oid,
                                   &qib_oid2, &to_oid, &a);
        }),
                  DB_OK);
        arrows[a] = {from, to, missing};
    };
    arrow(one, 41);
    // Two arrows to the same object: accepted as one definition, with a note about duplicates.
    arrow(dup, 41);
    arrow(dup, 41);
    // Two arrows to different objects leave the choice open, which is an error.
    arrow(two, 41);
    arrow(two, 42);
    arrow(gone, 0, 1);
    // This type has an arrow but is not a local copy, so the query must report no global
    // definition for it, with success.
    arrow(ordinary, 41);
    // All arrows must be made before this, because it closes the database they are written to.
    open_two();
    for (const auto& [a, p] : arrows) far_ends[a] = {h2, p.to, p.missing};
    struct row {
        tbs_dbid_t t;
        tbs_status_t status;
        qibinfo* qibh;
        tbs_dbid_t dbid;
        const char* printed;
    };
    for (const row& r :
         {row{ordinary, 0, nullptr, 0, ""}, row{one, 0, h2, 41, ""},
          row{dup, 0, h2, 41, "Local type \"dup\" has duplicate hyperlinks"},
          row{two, TBS_ST_ERROR, nullptr, 0, "Too many global definitions for local type \"two\"."},
          row{none, TBS_ST_NOT_FOUND, nullptr, 0,
              "Trouble finding the global definition for local type \"none\"."},
          row{gone, TBS_ST_NOT_FOUND, nullptr, 0,
              "Trouble finding the global definition for local type \"gone\"."}}) {
        capture();
        // Non-null garbage, so that the null expected in most rows has to be written by the query.
        qibinfo* g = reinterpret_cast<qibinfo*>(1);
        tbs_dbid_t gt = 9;
        EXPECT_EQ(type_find_gtype(h, r.t, &g, &gt), r.status) << r.t;
        const std::string out = without_db_notes(captured());
        EXPECT_EQ(g, r.qibh) << r.t;
        EXPECT_EQ(gt, r.dbid) << r.t;
        // An empty text means that nothing at all may be printed, which is why the database's own
        // notes are stripped first.
        if (*r.printed == '\0')
            EXPECT_EQ(out, "") << r.t;
        else
            EXPECT_NE(out.find(r.printed), std::string::npos) << out;
    }
    EXPECT_EQ(level_of(h), 0);
}

TEST_P(Type, DefinitionsCompareAcrossTwoQibs) {
    const tbs_dbid_t rel_a = type(20, "REL", 0, "", 3);
    const tbs_dbid_t shared_a = type(20, "SH", 0, "", 3);
    const tbs_dbid_t occ_a = type(14, "dev", 0, "", 1);
    const tbs_dbid_t base_a = type(13, "base");
    const tbs_dbid_t el_a = type(13, "el", base_a, "text_file_delta");
    const tbs_dbid_t el2_a = type(13, "el2", base_a, "text_file_delta");
    const tbs_dbid_t el3_a = type(13, "el3", base_a, "whole_copy");
    const tbs_dbid_t tr_a = type(17, "tr");
    const tbs_dbid_t hl_a = type(16, "hl");
    const tbs_dbid_t at_a = type(15, "at");
    open_two();
    // The types of the second qib are written directly into its database, so the handle lets go of
    // it first. h2 is used again for the comparisons once q2 is closed.
    ASSERT_EQ(map_db_close(h2), 0);
    ASSERT_EQ(q2->open(), DB_OK);
    const tbs_dbid_t rel_b = type(20, "REL", 0, "", 3, 0, q2.get());
    // Differs from its counterpart in the shared flag only, as occ_b does in the occurs value.
    const tbs_dbid_t shared_b = type(20, "SH", 0, "", 3, TYPE_FLAG_SHARED, q2.get());
    const tbs_dbid_t occ_b = type(14, "dev", 0, "", 2, 0, q2.get());
    // el_a and el_b agree in name and manager, so only the different name of their supertypes can
    // set them apart. el2_b gets a supertype called "base", as in the first qib, and compares
    // equal.
    const tbs_dbid_t base_b = type(13, "other_base", 0, "", 0, 0, q2.get());
    const tbs_dbid_t el_b = type(13, "el", base_b, "text_file_delta", 0, 0, q2.get());
    const tbs_dbid_t same_base_b = type(13, "base", 0, "", 0, 0, q2.get());
    const tbs_dbid_t el2_b = type(13, "el2", same_base_b, "text_file_delta", 0, 0, q2.get());
    const tbs_dbid_t tr_b = type(17, "tr", 0, "", 0, 0, q2.get());
    const tbs_dbid_t hl_b = type(16, "hl", 0, "", 0, 0, q2.get());
    const tbs_dbid_t at_b = type(15, "at", 0, "", 0, 0, q2.get());
    q2->close();
    // Keyed by handle as well as dbid, since the two qibs number their objects independently.
    hltype_first[{h, hl_a}] = 1;
    hltype_first[{h2, hl_b}] = 2;
    struct row {
        tbs_dbid_t a, b;
        int same;
    };
    // Types that differ are still a successful comparison: the status is 0 and the flag carries
    // the answer.
    for (const row& r : {row{rel_a, rel_b, 1}, row{shared_a, shared_b, 0}, row{occ_a, occ_b, 0},
                         row{el_a, el_b, 0}, row{el2_a, el2_b, 1}, row{rel_a, occ_b, 0},
                         row{hl_a, hl_b, 0}, row{at_a, at_b, 1}}) {
        int same = 9;
        ASSERT_EQ(type_compare_type_data(h, r.a, h2, r.b, nullptr, &same), 0) << r.a;
        EXPECT_EQ(same, r.same) << r.a << " against " << r.b;
    }
    int differ = 9;
    // Both types may be in the same qib. These two share a supertype but have different names and
    // managers.
    ASSERT_EQ(type_compare_type_data(h, el3_a, h, el2_a, nullptr, &differ), 0);
    EXPECT_EQ(differ, 0);
    // A description in place of type B.
    qib_type_desc_t d{};
    // With a description given, the second handle is null and the dbid 0. The fields match rel_a,
    // and changing occurs from 3 to 4 below is enough to make them differ.
    std::strcpy(d.name, "REL");
    d.mtype = 20;
    d.occurs = 3;
    d.master_kind = TYPE_MASTER_UNSHARED;
    int same = 0;
    ASSERT_EQ(type_compare_type_data(h, rel_a, nullptr, 0, &d, &same), 0);
    EXPECT_EQ(same, 1);
    d.occurs = 4;
    ASSERT_EQ(type_compare_type_data(h, rel_a, nullptr, 0, &d, &same), 0);
    EXPECT_EQ(same, 0);
    // With dbid 0 on both sides there is no type on either, which counts as the same.
    ASSERT_EQ(type_compare_type_data(h, 0, h2, 0, nullptr, &same), 0);
    EXPECT_EQ(same, 1);
    capture();
    same = 9;
    // Meta-type 17 cannot be compared. That is an error, and the flag is cleared to 0 so that it
    // cannot be taken for a match.
    EXPECT_EQ(type_compare_type_data(h, tr_a, h2, tr_b, nullptr, &same), TBS_ST_ERROR);
    EXPECT_EQ(same, 0);
    EXPECT_NE(captured().find("type_compare_type_data called with unsupported meta-type"),
              std::string::npos);
}

// Each test runs at feature levels 8 and 7 of the same schema; the test of the walk bound skips
// itself at 7.
INSTANTIATE_TEST_SUITE_P(Levels, Type,
                         ::testing::Values(level{DB_SCHEMA_80, 8}, level{DB_SCHEMA_80, 7}),
                         level_name);

}  // namespace

BROKER_ENV_MAIN()

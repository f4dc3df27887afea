// Jov streams and projects on real schema-80 databases: the tree R{A{A1,
// A2}, B} walked in post-order in batches of 2 and 3, the recursive
// activity listing with the root's own activities last, the positions that
// vanish between calls, the project found up the chain, the integration
// stream first, templates never listed, the legacy triple, moves that would
// make a cycle refused, and stored cycles ending in a DBMS error.
#include <gtest/gtest.h>

#include <string>

#include "engine/set.h"
#include "jov_fixture.h"
#include "cm/jovact/jovact.h"
#include "objects/objlist/objlist.h"
#include "cm/project/project.h"
#include "cm/stream/stream.h"
#include "cm/timeline/timeline.h"

namespace {

using jov_test::batch;
using jov_test::dbids;
using S = db::schema80;

class Streams : public ::testing::Test, public jov_test::fixture {
protected:
    // A stream under the parent (a stream or a project; 0: none).
    tbs_dbid_t stream(tbs_dbid_t parent, const char* text = nullptr) {
        const tbs_dbid_t s = make(QIB_MTYPE_JOV_STREAM);
        if (parent != 0 || text != nullptr) set_parent(s, parent, text);
        return s;
    }
    void set_parent(tbs_dbid_t s, tbs_dbid_t parent, const char* text = nullptr) {
        qib_jov_stream_info_t info{const_cast<char*>(text), parent, 0, 0};
        txn([&](auto) { db__jov_stream_set_info_80(q.h, s, &info); });
    }
    tbs_dbid_t activity(tbs_dbid_t stream) {
        const tbs_dbid_t a = make(QIB_MTYPE_JOV_ACTIVITY);
        qib_jov_activity_info_t info{nullptr, stream, 0, 0};
        txn([&](auto) { db__jov_activity_set_info_80(q.h, a, &info); });
        return a;
    }
    qib_jov_stream_info_t info_of(tbs_dbid_t s, int* result = nullptr) {
        qib_jov_stream_info_t info{};
        db_test::output_capture cap;
        const int r = q.read([&](auto) { db__jov_stream_get_info_80(q.h, s, &info); });
        cap.finish();
        if (result != nullptr) *result = r;
        const qib_jov_stream_info_t copy = info;
        if (r == DB_OK) {
            text_ = info.name != nullptr ? info.name : "";
            db__jov_stream_free_info_80(&info);
        }
        return copy;
    }
    std::string text_;

    std::vector<batch> rec_streams(tbs_dbid_t root, int size) {
        return batches(size, [&](db_cursor** c, tbs_dbid_t* out, int* n) {
            return db__jov_stream_get_child_streams_rec_80(q.h, root, c, size, out, n);
        });
    }
    std::vector<batch> rec_activities(tbs_dbid_t root, int size) {
        return batches(size, [&](db_cursor** c, tbs_dbid_t* out, int* n) {
            return db__jov_stream_get_child_activities_rec_80(q.h, root, c, size, out, n);
        });
    }
};

// R{A{A1, A2}, B}, children connected in that order.
struct tree {
    tbs_dbid_t r, a, a1, a2, b;
};

class StreamTree : public Streams {
protected:
    tree t{};
    void SetUp() override {
        t.r = stream(0);
        t.a = stream(t.r);
        t.b = stream(t.r);
        t.a1 = stream(t.a);
        t.a2 = stream(t.a);
    }
};

// ---- Walks -----------------------------------------------------------------------------------------

TEST_F(StreamTree, DescendantsComeInPostOrderInBatchesOfTwoAndThree) {
    const auto by2 = rec_streams(t.r, 2);
    EXPECT_EQ(flat(by2), (dbids{t.a1, t.a2, t.a, t.b}));
    // The walk completes just as the second batch fills: the third ends it.
    EXPECT_EQ(shape(by2), "2+ 2+ 0.");
    const auto by3 = rec_streams(t.r, 3);
    EXPECT_EQ(flat(by3), (dbids{t.a1, t.a2, t.a, t.b}));
    EXPECT_EQ(shape(by3), "3+ 1.");
    // Below A only; a leaf has nothing below it.
    EXPECT_EQ(flat(rec_streams(t.a, 10)), (dbids{t.a1, t.a2}));
    EXPECT_EQ(shape(rec_streams(t.b, 10)), "0.");
    EXPECT_EQ(q.check(), "");
}

TEST_F(StreamTree, ActivitiesOfEveryStreamBelowComeFirstAndTheRootsLast) {
    const tbs_dbid_t r1 = activity(t.r), x1 = activity(t.a1), x2 = activity(t.a2);
    const tbs_dbid_t xa = activity(t.a), xb = activity(t.b), r2 = activity(t.r);
    const dbids want{x1, x2, xa, xb, r1, r2};
    for (int size : {1, 2, 3, 4, 6, 10}) {
        const auto bs = rec_activities(t.r, size);
        EXPECT_EQ(flat(bs), want) << size;
        for (const batch& b : bs) EXPECT_LE(b.got.size(), static_cast<std::size_t>(size));
        EXPECT_FALSE(bs.back().open);
    }
    // A stream without child streams lists exactly its own activities.
    EXPECT_EQ(flat(rec_activities(t.a1, 1)), (dbids{x1}));
    const tbs_dbid_t x1b = activity(t.a1);
    const auto plain = rec_activities(t.a1, 1);
    EXPECT_EQ(flat(plain), (dbids{x1, x1b}));
    EXPECT_EQ(shape(plain), "1+ 1.");
    EXPECT_EQ(q.check(), "");
}

TEST_F(StreamTree, APositionThatVanishesEndsTheListing) {
    std::vector<tbs_dbid_t> out(4);
    int n = 0;
    db_cursor* c = nullptr;
    // The descendant walk stands at A after {A1, A2}: A gone answers 8.
    ASSERT_EQ(q.read([&](auto) {
        return db__jov_stream_get_child_streams_rec_80(q.h, t.r, &c, 2, out.data(), &n);
    }),
              DB_OK);
    ASSERT_NE(c, nullptr);
    txn([&](auto) { db__obj_delete_obj_80(q.h, t.a); });
    EXPECT_EQ(q.read([&](auto) {
        return db__jov_stream_get_child_streams_rec_80(q.h, t.r, &c, 2, out.data(), &n);
    }),
              DB_NO_SUCH_DBID);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(q.check(), "");
}

TEST_F(StreamTree, AVanishedActivityEndsTheRecursiveListingWithResultZero) {
    const tbs_dbid_t x1 = activity(t.a1);
    activity(t.a1);
    activity(t.b);
    std::vector<tbs_dbid_t> out(2);
    int n = 0;
    db_cursor* c = nullptr;
    ASSERT_EQ(q.read([&](auto) {
        return db__jov_stream_get_child_activities_rec_80(q.h, t.r, &c, 1, out.data(), &n);
    }),
              DB_OK);
    ASSERT_EQ(n, 1);
    ASSERT_EQ(out[0], x1);
    txn([&](auto) { db__obj_delete_obj_80(q.h, x1); });
    EXPECT_EQ(q.read([&](auto) {
        return db__jov_stream_get_child_activities_rec_80(q.h, t.r, &c, 1, out.data(), &n);
    }),
              DB_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c, nullptr);

    // Its position stream gone, the walk answers 8.
    c = nullptr;
    ASSERT_EQ(q.read([&](auto) {
        return db__jov_stream_get_child_activities_rec_80(q.h, t.r, &c, 1, out.data(), &n);
    }),
              DB_OK);
    ASSERT_NE(c, nullptr);
    txn([&](auto) { db__obj_delete_obj_80(q.h, t.a1); });
    EXPECT_EQ(q.read([&](auto) {
        return db__jov_stream_get_child_activities_rec_80(q.h, t.r, &c, 1, out.data(), &n);
    }),
              DB_NO_SUCH_DBID);
    EXPECT_EQ(c, nullptr);

    // In plain mode (no child streams) a vanished activity also answers 0.
    const tbs_dbid_t p1 = activity(t.b);
    c = nullptr;
    ASSERT_EQ(q.read([&](auto) {
        return db__jov_stream_get_child_activities_rec_80(q.h, t.b, &c, 1, out.data(), &n);
    }),
              DB_OK);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(out[0], p1);
    txn([&](auto) { db__obj_delete_obj_80(q.h, out[0]); });
    EXPECT_EQ(q.read([&](auto) {
        return db__jov_stream_get_child_activities_rec_80(q.h, t.b, &c, 1, out.data(), &n);
    }),
              DB_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(q.check(), "");
}

TEST_F(StreamTree, AMemberListingWhoseLastMemberVanishedAnswersEightAndKeepsItsCursor) {
    std::vector<tbs_dbid_t> out(1);
    int n = 0;
    db_cursor* c = nullptr;
    ASSERT_EQ(q.read([&](auto) {
        return db__jov_stream_get_child_streams_80(q.h, t.a, &c, 1, out.data(), &n);
    }),
              DB_OK);
    ASSERT_EQ(out[0], t.a1);
    txn([&](auto) { db__obj_delete_obj_80(q.h, t.a1); });
    EXPECT_EQ(q.read([&](auto) {
        return db__jov_stream_get_child_streams_80(q.h, t.a, &c, 1, out.data(), &n);
    }),
              DB_NO_SUCH_DBID);
    EXPECT_EQ(n, 0);
    ASSERT_NE(c, nullptr);
    q.read([&](auto) { db__cursor_close(q.h, &c); });
    // The remaining members exactly fill a batch: the cursor closes with it.
    const auto bs = batches(1, [&](db_cursor** cc, tbs_dbid_t* o, int* k) {
        return db__jov_stream_get_child_streams_80(q.h, t.a, cc, 1, o, k);
    });
    EXPECT_EQ(flat(bs), (dbids{t.a2}));
    EXPECT_EQ(shape(bs), "1.");
    EXPECT_EQ(q.check(), "");
}

TEST_F(StreamTree, TestsOfChildren) {
    const auto ask = [&](auto op, tbs_dbid_t s) {
        tbs_boolean_t out = -1;
        EXPECT_EQ(q.read([&](auto) { op(q.h, s, &out); }), DB_OK);
        return out;
    };
    EXPECT_EQ(ask(db__jov_stream_has_child_streams_80, t.a), 1);
    EXPECT_EQ(ask(db__jov_stream_has_child_streams_80, t.b), 0);
    EXPECT_EQ(ask(db__jov_stream_has_child_activities_80, t.b), 0);
    EXPECT_EQ(ask(db__jov_stream_has_child_objs_80, t.b), 0);
    activity(t.b);
    EXPECT_EQ(ask(db__jov_stream_has_child_activities_80, t.b), 1);
    EXPECT_EQ(ask(db__jov_stream_has_child_objs_80, t.b), 1);

    // Baselines: only a timeline entry of kind 3 counts.
    const tbs_dbid_t tl = make(QIB_MTYPE_JOV_TIMELINE);
    const qib_jov_timeline_info_t ti{t.a1};
    const qib_timeline_t arrows[] = {{10, 1, 0x20000001}, {11, 2, 0x20000002}};
    txn([&](auto) {
        db__jov_timeline_set_info_80(q.h, tl, &ti);
        db__jov_timeline_set_baseline_80(q.h, tl, 2, arrows);
    });
    EXPECT_EQ(ask(db__jov_stream_has_child_baselines_80, t.a1), 0);
    EXPECT_EQ(ask(db__jov_stream_has_child_objs_80, t.a1), 0);
    const qib_timeline_t with_object[] = {{10, 1, 0x20000001}, {12, 3, t.b}};
    txn([&](auto) { db__jov_timeline_set_baseline_80(q.h, tl, 2, with_object); });
    EXPECT_EQ(ask(db__jov_stream_has_child_baselines_80, t.a1), 1);
    EXPECT_EQ(ask(db__jov_stream_has_child_objs_80, t.a1), 1);
    EXPECT_EQ(ask(db__jov_stream_has_child_baselines_80, t.b), 0);
    EXPECT_EQ(q.check(), "");
}

// ---- Info, projects, templates ----------------------------------------------------------------------

TEST_F(Streams, InfoTextAndParentAreKeptAsTheFirstConnectionMadeThem) {
    const tbs_dbid_t p = make(QIB_MTYPE_JOV_PROJECT);
    const tbs_dbid_t r = stream(p);
    const tbs_dbid_t other = stream(p);
    const tbs_dbid_t s = stream(r, "first");
    qib_jov_stream_info_t info = info_of(s);
    EXPECT_EQ(info.dbid, r);
    EXPECT_EQ(info.mtype, QIB_MTYPE_JOV_STREAM);
    EXPECT_EQ(info.flag, 0);
    EXPECT_EQ(text_, "first");
    // Another parent stream changes nothing; a null text keeps the text.
    set_parent(s, other);
    info = info_of(s);
    EXPECT_EQ(info.dbid, r);
    EXPECT_EQ(text_, "first");
    // A stream never given a text reads back an empty one.
    info_of(r);
    EXPECT_EQ(text_, "");
    info = info_of(r);
    EXPECT_EQ(info.dbid, p);
    EXPECT_EQ(info.mtype, QIB_MTYPE_JOV_PROJECT);
    // Given a project as well, the stream is in both sets and reports its
    // stream parent; the project is still found up the way.
    set_parent(s, p);
    info = info_of(s);
    EXPECT_EQ(info.dbid, r);
    tbs_dbid_t project = 0;
    ASSERT_EQ(q.read([&](auto) { db__jov_stream_get_project_80(q.h, s, &project); }), DB_OK);
    EXPECT_EQ(project, p);
    // Replacing the text drops the old string.
    const db_strid_t old_text = record<S::jov_stream::record>(S::jov_stream::dbid, s).text;
    set_parent(s, 0, "second");
    info_of(s);
    EXPECT_EQ(text_, "second");
    EXPECT_EQ(refcount(old_text), -1);
    EXPECT_EQ(q.check(), "");
}

TEST_F(Streams, TheProjectIsFoundUpTheChainAndTemplatesAnswerTheirOwner) {
    const tbs_dbid_t p = make(QIB_MTYPE_JOV_PROJECT);
    const tbs_dbid_t integration = stream(p);
    tbs_dbid_t deep = integration;
    for (int i = 0; i < 20; ++i) deep = stream(deep);
    const tbs_dbid_t tmpl = make(QIB_MTYPE_JOV_STREAM);
    qib_jov_stream_info_t info{const_cast<char*>("t"), p, 0, 0};
    txn([&](auto) { db__jov_stream_template_set_info_80(q.h, tmpl, &info); });
    for (tbs_dbid_t s : {integration, deep, tmpl}) {
        tbs_dbid_t project = 0;
        ASSERT_EQ(q.read([&](auto) { db__jov_stream_get_project_80(q.h, s, &project); }), DB_OK);
        EXPECT_EQ(project, p) << s;
    }
    info = info_of(tmpl);
    EXPECT_EQ(info.dbid, p);
    EXPECT_EQ(info.mtype, QIB_MTYPE_JOV_PROJECT);
    EXPECT_EQ(info.flag, 1);
    EXPECT_EQ(text_, "t");
    // A chain that ends before reaching a project fails (not connected).
    const tbs_dbid_t loose = stream(0);
    const tbs_dbid_t below = stream(loose);
    db_test::output_capture cap;
    tbs_dbid_t project = 0;
    EXPECT_EQ(q.read([&](auto) { db__jov_stream_get_project_80(q.h, below, &project); }),
              DB_FAILED);
    EXPECT_NE(cap.finish().find("DBMS error in"), std::string::npos);
    EXPECT_EQ(q.check(), "");
}

TEST_F(Streams, WholeScansNeverListTemplates) {
    const tbs_dbid_t p = make(QIB_MTYPE_JOV_PROJECT);
    dbids plain;
    for (int i = 0; i < 7; ++i) {
        const tbs_dbid_t s = make(QIB_MTYPE_JOV_STREAM);
        if (i % 2 == 1) {
            qib_jov_stream_info_t info{nullptr, p, 0, 0};
            txn([&](auto) { db__jov_stream_template_set_info_80(q.h, s, &info); });
        } else {
            plain.push_back(s);
        }
    }
    for (int size : {1, 2, 4, 10}) {
        const auto bs = batches(size, [&](db_cursor** c, tbs_dbid_t* out, int* n) {
            db__jov_stream_get_all_streams_80(q.h, c, size, out, n);
            return DB_OK;
        });
        EXPECT_EQ(flat(bs), plain) << size;
        EXPECT_FALSE(bs.back().open);
    }
    // Exactly as many streams as the batch: closed in the same call.
    const auto exact = batches(4, [&](db_cursor** c, tbs_dbid_t* out, int* n) {
        db__obj_next_objs_80(q.h, QIB_MTYPE_JOV_STREAM, c, 4, out, n);
        return DB_OK;
    });
    EXPECT_EQ(shape(exact), "4.");
    // The stream templates are the members of the project's set 10.
    const auto templates = batches(10, [&](db_cursor** c, tbs_dbid_t* out, int* n) {
        return db__jov_project_get_stream_templates_80(q.h, p, c, 10, out, n);
    });
    EXPECT_EQ(flat(templates).size(), 3u);
    EXPECT_EQ(q.check(), "");
}

TEST_F(Streams, AnEmptyDatabaseEndsTheScanOnTheFirstCall) {
    const auto bs = batches(3, [&](db_cursor** c, tbs_dbid_t* out, int* n) {
        db__jov_stream_get_all_streams_80(q.h, c, 3, out, n);
        return DB_OK;
    });
    EXPECT_EQ(shape(bs), "0.");
}

TEST_F(Streams, TheProjectListsItsIntegrationStreamFirst) {
    const tbs_dbid_t p = make(QIB_MTYPE_JOV_PROJECT);
    const auto listing = [&](int size) {
        return batches(size, [&, size](db_cursor** c, tbs_dbid_t* out, int* n) {
            return db__jov_project_get_child_streams_rec_80(q.h, p, c, size, out, n);
        });
    };
    // No streams: an empty batch, result 0.
    EXPECT_EQ(shape(listing(3)), "0.");
    const tbs_dbid_t integration = stream(p);
    const tbs_dbid_t second = stream(p);  // a further member of set 9: not walked
    stream(second);
    // Only the integration stream: with batch 1 it comes alone, the next
    // call ends the scan.
    EXPECT_EQ(shape(listing(1)), "1+ 0.");
    EXPECT_EQ(flat(listing(3)), (dbids{integration}));
    const tbs_dbid_t a = stream(integration), b = stream(integration);
    const tbs_dbid_t a1 = stream(a);
    for (int size : {1, 2, 3, 5}) {
        EXPECT_EQ(flat(listing(size)), (dbids{integration, a1, a, b})) << size;
    }
    const auto members = batches(1, [&](db_cursor** c, tbs_dbid_t* out, int* n) {
        return db__jov_project_get_child_streams_80(q.h, p, c, 1, out, n);
    });
    EXPECT_EQ(flat(members), (dbids{integration, second}));
    EXPECT_EQ(q.check(), "");
}

TEST_F(Streams, TheLegacyTripleComesBackInAnotherOrder) {
    const tbs_dbid_t s = stream(0);
    txn([&](auto) { db__jov_stream_set_legacy_info_80(q.h, s, 101, 102, 103); });
    tbs_dbid_t first = 0, second = 0, third = 0;
    ASSERT_EQ(
        q.read([&](auto) { db__jov_stream_get_legacy_info_80(q.h, s, &first, &second, &third); }),
        DB_OK);
    // Written (activity, stream, timeline), read (timeline, activity, stream).
    EXPECT_EQ(first, 103u);
    EXPECT_EQ(second, 101u);
    EXPECT_EQ(third, 102u);
    const auto rec = record<S::jov_stream::record>(S::jov_stream::dbid, s);
    EXPECT_EQ(rec.activity_folder, 101u);
    EXPECT_EQ(rec.stream_folder, 102u);
    EXPECT_EQ(rec.timeline_folder, 103u);
    // An unknown stream is an engine failure, not a dbid miss.
    db_test::output_capture cap;
    EXPECT_EQ(q.read([&](auto) {
        db__jov_stream_get_legacy_info_80(q.h, s + 100, &first, &second, &third);
    }),
              DB_FAILED);
    EXPECT_NE(cap.finish().find("DBMS error in"), std::string::npos);
    EXPECT_EQ(q.check(), "");
}

TEST_F(Streams, ViewsOfAStreamComeFromThePairsOfTheViewRecords) {
    const tbs_dbid_t s = stream(0), other = stream(0);
    // View records as the view module leaves them: stream associations.
    dbids views;
    txn([&](auto) {
        db::eng e(q.h);
        for (tbs_dbid_t v = 0x20000101; v < 0x20000106; ++v) {
            S::view::record rec{};
            rec.dbid = v;
            rec.stream = v == 0x20000103 ? other : s;
            e.fillnew(S::view::rec, &rec);
            if (rec.stream == s) views.push_back(v);
        }
    });
    for (int size : {1, 3, 4, 10}) {
        EXPECT_EQ(flat(batches(size,
                               [&](db_cursor** c, tbs_dbid_t* out, int* n) {
                                   return db__jov_stream_get_views_80(q.h, s, c, size, out, n);
                               })),
                  views)
            << size;
    }
    EXPECT_EQ(flat(batches(2,
                           [&](db_cursor** c, tbs_dbid_t* out, int* n) {
                               return db__jov_stream_get_views_80(q.h, other, c, 2, out, n);
                           })),
              (dbids{0x20000103}));
}

TEST_F(Streams, DeletingAStreamLeavesItsChildrenUnconnected) {
    const tbs_dbid_t r = stream(0, "root");
    const tbs_dbid_t c = stream(r);
    const tbs_dbid_t x = activity(r);
    const db_strid_t text = record<S::jov_stream::record>(S::jov_stream::dbid, r).text;
    txn([&](auto) { EXPECT_EQ(db__obj_delete_obj_80(q.h, r), DB_OK); });
    EXPECT_EQ(jov_test::var_deletes(), (dbids{r}));
    EXPECT_EQ(refcount(text), -1);
    int result = 0;
    info_of(c, &result);
    EXPECT_EQ(result, DB_FAILED);
    // What the dump reads of it: in no place, parent 0 and kind 0.
    qib_jov_stream_info_t nowhere{nullptr, 1, 1, 1};
    EXPECT_EQ(q.read([&](auto) { db__jov_stream_get_info_or_unplaced_80(q.h, c, &nowhere); }),
              DB_OK);
    EXPECT_EQ(nowhere.dbid, 0u);
    EXPECT_EQ(nowhere.mtype, 0u);
    EXPECT_EQ(nowhere.flag, 0);
    EXPECT_EQ(nowhere.name, nullptr);
    qib_jov_activity_info_t ai{};
    db_test::output_capture cap;
    EXPECT_EQ(q.read([&](auto) { db__jov_activity_get_info_80(q.h, x, &ai); }), DB_FAILED);
    cap.finish();
    EXPECT_EQ(q.check(), "");
}

// ---- Cycles ------------------------------------------------------------------------------------------

TEST_F(StreamTree, AMoveUnderItselfOrItsDescendantsIsRefusedWithNothingWritten) {
    const tbs_dbid_t p = make(QIB_MTYPE_JOV_PROJECT);
    set_parent(t.r, p);
    const int strings_before = records(S::str::rec);
    for (tbs_dbid_t parent : {t.r, t.a, t.a1, t.b}) {
        qib_jov_stream_info_t info{const_cast<char*>("never stored"), parent, 0, 0};
        failing([&](auto) { db__jov_stream_set_info_80(q.h, t.r, &info); }, DB_REFUSED);
    }
    EXPECT_EQ(records(S::str::rec), strings_before);
    EXPECT_EQ(info_of(t.r).dbid, p);
    EXPECT_EQ(flat(rec_streams(t.r, 10)), (dbids{t.a1, t.a2, t.a, t.b}));
    // A stream that has a parent stream keeps it, so naming one below it
    // moves nothing: the name is stored, the tree stays.
    qib_jov_stream_info_t stays{const_cast<char*>("stays"), t.a2, 0, 0};
    txn([&](auto) { db__jov_stream_set_info_80(q.h, t.a, &stays); });
    info_of(t.a);
    EXPECT_EQ(text_, "stays");
    EXPECT_EQ(flat(rec_streams(t.r, 10)), (dbids{t.a1, t.a2, t.a, t.b}));
    // The transaction goes on after the refusal.
    qib_jov_stream_info_t info{const_cast<char*>("never stored"), t.a2, 0, 0};
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    db_test::output_capture cap;
    EXPECT_EQ(
        q.call(db::call_kind::update, [&](auto) { db__jov_stream_set_info_80(q.h, t.r, &info); }),
        DB_REFUSED);
    cap.finish();
    qib_jov_stream_info_t fine{const_cast<char*>("kept"), 0, 0, 0};
    EXPECT_EQ(
        q.call(db::call_kind::update, [&](auto) { db__jov_stream_set_info_80(q.h, t.b, &fine); }),
        DB_OK);
    ASSERT_EQ(db_end_trans(q.h), DB_OK);
    info_of(t.b);
    EXPECT_EQ(text_, "kept");
    EXPECT_EQ(q.check(), "");
}

// Connects the record `child` under `owner` in set 7 with raw engine calls,
// as a damaged or older database may hold it.
void raw_connect(db_handle* h, tbs_dbid_t owner, tbs_dbid_t child) {
    db::eng e(h);
    e.find_dbid(S::jov_stream::dbid, owner);
    e.setor(S::sets::stream_children);
    e.find_dbid(S::jov_stream::dbid, child);
    if (e.ismember(S::sets::stream_children)) {
        e.setmr(S::sets::stream_children);
        e.discon(S::sets::stream_children);
        e.find_dbid(S::jov_stream::dbid, owner);
        e.setor(S::sets::stream_children);
        e.find_dbid(S::jov_stream::dbid, child);
    }
    e.connect(S::sets::stream_children);
}

TEST_F(Streams, AStoredCycleEndsEveryWalkInADbmsError) {
    const tbs_dbid_t p = make(QIB_MTYPE_JOV_PROJECT);
    const tbs_dbid_t x = stream(p);
    const tbs_dbid_t y = stream(x);
    const tbs_dbid_t z = stream(y);
    activity(z);
    // x under z: x -> y -> z -> x.
    txn([&](auto) { raw_connect(q.h, z, x); });
    const auto expect_dbms_error = [&](const char* what, auto&& op) {
        db_test::output_capture cap;
        EXPECT_EQ(q.read([&](auto) { return op(); }), DB_FAILED) << what;
        EXPECT_NE(cap.finish().find("DBMS error in"), std::string::npos) << what;
    };
    std::vector<tbs_dbid_t> out(8);
    int n = 0;
    db_cursor* c = nullptr;
    expect_dbms_error("descendants", [&] {
        return db__jov_stream_get_child_streams_rec_80(q.h, x, &c, 8, out.data(), &n);
    });
    q.read([&](auto) { db__cursor_close(q.h, &c); });
    expect_dbms_error("activities", [&] {
        return db__jov_stream_get_child_activities_rec_80(q.h, y, &c, 8, out.data(), &n);
    });
    q.read([&](auto) { db__cursor_close(q.h, &c); });
    // A way up round a cycle: under -> lone -> under.
    const tbs_dbid_t lone = stream(0);
    const tbs_dbid_t under = stream(lone);
    txn([&](auto) { raw_connect(q.h, under, lone); });
    tbs_dbid_t project = 0;
    expect_dbms_error("project", [&] {
        db__jov_stream_get_project_80(q.h, under, &project);
        return DB_OK;
    });
    // Moving a stream that has children under the cycle walks the bounded
    // way up too (one without children cannot close a cycle: no walk).
    qib_jov_stream_info_t info{nullptr, under, 0, 0};
    const tbs_dbid_t fresh = stream(0);
    stream(fresh);
    db_test::output_capture cap;
    EXPECT_EQ(q.update([&](auto) { db__jov_stream_set_info_80(q.h, fresh, &info); }), DB_FAILED);
    EXPECT_NE(cap.finish().find("DBMS error in"), std::string::npos);
}

TEST_F(Streams, AWalkCaughtInACycleAwayFromItsRootStopsAtTheDepthCheck) {
    // R -> O -> {S, Q}, Q -> C.  The walk pauses at S; then O is hung under C,
    // so that the way on from S goes round O -> Q -> C -> O for ever.
    const tbs_dbid_t r = stream(0);
    const tbs_dbid_t o = stream(r);
    const tbs_dbid_t s = stream(o);
    const tbs_dbid_t qq = stream(o);
    const tbs_dbid_t c = stream(qq);
    std::vector<tbs_dbid_t> out(16);
    int n = 0;
    db_cursor* cur = nullptr;
    ASSERT_EQ(q.read([&](auto) {
        return db__jov_stream_get_child_streams_rec_80(q.h, r, &cur, 0, out.data(), &n);
    }),
              DB_OK);
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(db::jov::state(cur).position, s);
    txn([&](auto) { raw_connect(q.h, c, o); });
    int calls = 0;
    int r_last = DB_OK;
    db_test::output_capture cap;
    while (cur != nullptr && calls < 2000) {
        ++calls;
        r_last = q.read([&](auto) {
            return db__jov_stream_get_child_streams_rec_80(q.h, r, &cur, 16, out.data(), &n);
        });
        if (r_last != DB_OK) break;
    }
    const std::string printed = cap.finish();
    EXPECT_EQ(r_last, DB_FAILED);
    EXPECT_LT(calls, 200);
    EXPECT_NE(printed.find("DBMS error in"), std::string::npos);
    if (cur != nullptr) q.read([&](auto) { db__cursor_close(q.h, &cur); });
}

TEST_F(Streams, AChainOfTwoThousandIsWalkedWholeAcrossTheDepthChecks) {
    const tbs_dbid_t r = stream(0);
    dbids chain;
    txn([&](auto) {
        tbs_dbid_t parent = r;
        for (int i = 0; i < 2100; ++i) {
            const tbs_oid_t oid = obj_test::oid_of(next_oid++);
            const tbs_dbid_t s =
                db__obj_create_obj_80(q.h, &oid, QIB_MTYPE_JOV_STREAM, nullptr, 0, 0, nullptr, 0);
            qib_jov_stream_info_t info{nullptr, parent, 0, 0};
            db__jov_stream_set_info_80(q.h, s, &info);
            chain.push_back(s);
            parent = s;
        }
    });
    const dbids want(chain.rbegin(), chain.rend());
    EXPECT_EQ(flat(rec_streams(r, 100)), want);
    EXPECT_EQ(flat(rec_streams(r, 5000)), want);
}

}  // namespace

// Tasks and task links (schema 80): finding and creating by name and kind,
// links counted once, the last unlink taking the task and its name, the
// listings with their per-call bounds, the links going with their object,
// and the refusals of schema 54.
#include "objects/task/task.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/core/cursor.h"
#include "ks/stg.h"
#include "objects/obj/obj.h"
#include "vtree_fixture.h"

namespace {

using V = std::vector<tbs_dbid_t>;

// Each helper runs its call in a step of its own, writing ones through txn and reading ones
// through q.read, so a test sees the stored state between calls. The helpers go straight to the
// schema 80 functions, whatever schema the suite runs on.
class Tasks : public vt_test::tree_test {
protected:
    // The task of the name and kind, made when absent with create.
    tbs_dbid_t find(const char* name, std::int32_t kind, int create = 0) {
        // The const_cast is there because the name field is a plain char*, while the tests pass
        // literals.
        db_task_info_t info{0, kind, const_cast<char*>(name)};
        tbs_dbid_t got = 0;
        txn([&](auto) { got = db__task_find_task_80(q.h, create, &info); });
        // The dbid comes back twice, as the result and in the info; both have to agree, also on 0
        // when nothing is found.
        EXPECT_EQ(info.dbid, got);
        return got;
    }
    void link(tbs_dbid_t obj, tbs_dbid_t task) {
        txn([&](auto) { db__task_link_object_80(q.h, obj, task); });
    }
    void unlink(tbs_dbid_t obj, tbs_dbid_t task) {
        txn([&](auto) { db__task_unlink_object_80(q.h, obj, task); });
    }
    // The task record's link count, -1 when it is gone.
    int count(tbs_dbid_t task) {
        // Stays -1 when the key lookup fails, which tells a removed task from one that exists with
        // no links, whose count is 0.
        int n = -1;
        EXPECT_EQ(q.read([&](auto) {
            db::eng e(q.h);
            if (e.keyfind(db::schema80::task::dbid, &task))
                e.crread(db::schema80::task::refcount, &n);
        }),
                  DB_OK);
        return n;
    }
    // Runs a cursor walk to its end with at most n results per call and joins what the calls
    // return. With batches given, the size of each call's result is kept too, empty ones included.
    template <class W>
    V listed(int n, W&& walk, std::vector<int>* batches = nullptr) {
        V got;
        EXPECT_EQ(q.read([&](auto) { got = all(n, walk, batches); }), DB_OK);
        return got;
    }
    // Kind 0 asks for tasks of every kind.
    V tasks_of(tbs_dbid_t obj, std::int32_t kind, int n = 3) {
        return listed(n, [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
            db__task_find_tasks_by_obj_80(q.h, obj, kind, c, k, out, cnt);
        });
    }
    V objs_of(tbs_dbid_t task, int n = 3) {
        return listed(n, [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
            db__task_find_objs_by_task_80(q.h, task, c, k, out, cnt);
        });
    }
    V versions_of(tbs_dbid_t elem, int n, std::vector<int>* batches = nullptr) {
        return listed(
            n,
            [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
                db__task_find_vers_by_elem_80(q.h, elem, c, k, out, cnt);
            },
            batches);
    }
    // Kind 0 and a null pattern each switch their filter off; a pattern matches anywhere in the
    // name.
    V next_tasks(std::int32_t kind, const char* pattern, int n,
                 std::vector<int>* batches = nullptr) {
        return listed(
            n,
            [&](db_cursor** c, int k, tbs_dbid_t* out, int* cnt) {
                db__task_next_tasks_80(q.h, kind, pattern, c, k, out, cnt);
            },
            batches);
    }
    // Reference count of a name's string record, or -1 when the string is not stored. The schema
    // type is taken from the argument's type, since the string lookup is a template on it.
    int name_refs(const char* name) {
        int n = -1;
        EXPECT_EQ(q.read([&](auto s) {
            using S = decltype(s);
            const db_strid_t id = db__str_find_ascii_str<S>(q.h, name);
            db::eng e(q.h);
            // An id of 0 means the string is unknown, so the loop never starts and n keeps its -1.
            for (bool on = e.recfrst(S::str::rec); on && id != 0; on = e.recnext()) {
                typename S::str::record r{};
                e.recread(&r);
                if (r.self == id) n = r.refcount;
            }
        }),
                  DB_OK);
        return n;
    }
};

class Tasks80 : public Tasks {};
INSTANTIATE_TEST_SUITE_P(Schema80, Tasks80, ::testing::Values(DB_SCHEMA_80), vt_test::schema_name);

TEST_P(Tasks80, ATaskIsItsNameAndKind) {
    EXPECT_EQ(find("bug 12", 1), 0u);
    const tbs_dbid_t bug = find("bug 12", 1, 1);
    // The top three bits tell the sort of dbid: 0x20000abc & 0xe0000000 gives 0x20000000, the
    // pattern of a task.
    EXPECT_EQ(bug & 0xe0000000u, 0x20000000u);  // not an object dbid
    EXPECT_EQ(find("bug 12", 1), bug);
    EXPECT_EQ(find("bug 12", 2), 0u);  // the same name of another kind
    const tbs_dbid_t feature = find("bug 12", 2, 1);
    EXPECT_NE(feature, bug);
    EXPECT_EQ(find("bug 12", 2), feature);
    EXPECT_EQ(find("bug 12", 1), bug);
    EXPECT_EQ(name_refs("bug 12"), 2);  // one name string for both
    // A new task has no links and stays all the same; a task goes when its last link is taken
    // away, not merely for having a count of 0.
    EXPECT_EQ(count(bug), 0);
    db_task_info_t info{};
    ASSERT_EQ(q.read([&](auto) { db__task_get_task_80(q.h, feature, &info); }), DB_OK);
    EXPECT_EQ(info.dbid, feature);
    EXPECT_EQ(info.kind, 2);
    EXPECT_STREQ(info.name, "bug 12");
    db__task_free_task_80(&info);
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Tasks80, LinksCountOnceAndTheLastUnlinkTakesTheTask) {
    tbs_dbid_t v = 0, other = 0;
    txn([&](auto) {
        const tbs_dbid_t b = main_branch(elem());
        v = version(b);
        other = object(13);
    });
    const tbs_dbid_t t = find("fix", 7, 1);
    link(v, t);
    link(v, t);  // again: still one link
    EXPECT_EQ(count(t), 1);
    link(other, t);
    EXPECT_EQ(count(t), 2);
    EXPECT_EQ(objs_of(t), (V{v, other}));
    unlink(v, t);
    // The count must drop only when a link was really removed: 2, then 1, then still 1. A second
    // drop here would take the task while the other object is still linked.
    unlink(v, t);  // no link left: nothing
    EXPECT_EQ(count(t), 1);
    unlink(other, t);
    EXPECT_EQ(count(t), -1);
    // The task held the only reference to the name, so the string record goes with it.
    EXPECT_EQ(name_refs("fix"), -1);
    EXPECT_EQ(find("fix", 7), 0u);
    const tbs_dbid_t again = find("fix", 7, 1);
    // The same name and kind give a new, higher dbid; that of the removed task is not handed out
    // again.
    EXPECT_GT(again, t);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Tasks80, AnObjectsTasksByKindAndATasksObjects) {
    tbs_dbid_t a = 0, b = 0;
    txn([&](auto) {
        a = object(13);
        b = object(13);
    });
    // The declarators are evaluated left to right, so the dbids rise in the order k1a, k2, k1b.
    const tbs_dbid_t k1a = find("one", 1, 1), k2 = find("two", 2, 1), k1b = find("three", 1, 1);
    // Linked in the reverse of creation order, so that the listings below show dbid order and not
    // link order.
    for (tbs_dbid_t t : {k1b, k2, k1a}) link(a, t);
    link(b, k2);
    // With three links on the object, a batch of 1 resumes after each result, 2 splits them as 2
    // and 1, and 5 takes all at once.
    for (int n : {1, 2, 5}) {
        EXPECT_EQ(tasks_of(a, 0, n), (V{k1a, k2, k1b})) << n;
        EXPECT_EQ(tasks_of(a, 1, n), (V{k1a, k1b})) << n;
        EXPECT_EQ(tasks_of(a, 2, n), (V{k2})) << n;
        EXPECT_EQ(tasks_of(a, 9, n), V{}) << n;
        EXPECT_EQ(objs_of(k2, n), (V{a, b})) << n;
    }
    EXPECT_EQ(tasks_of(b, 0), (V{k2}));
}

TEST_P(Tasks80, AnElementsVersionsWithTasksComeOnceEach) {
    tbs_dbid_t e = 0, v1 = 0, v2 = 0, elsewhere = 0;
    txn([&](auto) {
        e = elem();
        const tbs_dbid_t b = main_branch(e);
        v1 = version(b);
        v2 = version(b);
        version(b);  // without tasks
        elsewhere = version(main_branch(elem()));
    });
    const tbs_dbid_t t1 = find("a", 1, 1), t2 = find("b", 1, 1), t3 = find("c", 1, 1);
    // Three links on one version make three entries for it under the element. It must still be
    // listed once, even with a batch of 1, where the walk resumes between its entries.
    for (tbs_dbid_t t : {t1, t2, t3}) link(v2, t);
    link(v1, t2);
    link(elsewhere, t1);
    link(e, t1);  // not a version: stored without an element
    for (int n : {1, 2, 5}) EXPECT_EQ(versions_of(e, n), (V{v1, v2})) << n;
    // The link of the element itself has no element stored; asking for element 0 must not bring it
    // up.
    EXPECT_EQ(versions_of(0, 5), V{});
    EXPECT_EQ(objs_of(t1), (V{e, v2, elsewhere}));
    ASSERT_EQ(q.read([&](auto) {
        // Three links of v2, one of v1 and one of elsewhere make 5; the sixth link is the
        // element's own.
        EXPECT_EQ(key_entries(db::schema80::task_link::elem_key), 5);  // not the element's link
    }),
              DB_OK);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Tasks80, ListingsReadABoundedNumberOfEntriesPerCall) {
    tbs_dbid_t e = 0, va = 0, vb = 0;
    txn([&](auto) {
        e = elem();
        const tbs_dbid_t b = main_branch(e);
        va = version(b);
        vb = version(b);
    });
    V made;
    txn([&](auto) {
        for (int i = 0; i < 300; ++i) {
            const std::string name = "task " + std::to_string(i);
            db_task_info_t info{0, 1, const_cast<char*>(name.c_str())};
            made.push_back(db__task_create_task_80(q.h, &info));
            db__task_link_object_80(q.h, va, made.back());
        }
        // The element now has 301 entries: 300 for va, then a single one for vb.
        db__task_link_object_80(q.h, vb, made.back());
    });
    // Versions of the element: 256 key entries per call at most.
    std::vector<int> batches;
    EXPECT_EQ(versions_of(e, 1, &batches), (V{va, vb}));
    // The first call returns va from its first entry. The second reads 256 more entries of va and
    // returns nothing, the third passes the last 43 and reaches vb, and the fourth finds the end.
    // An empty batch therefore does not mean the listing is over.
    EXPECT_EQ(batches, (std::vector<int>{1, 0, 1, 0}));
    // Tasks: 128 records per call at most, whatever the batch.
    batches.clear();
    EXPECT_EQ(next_tasks(9, nullptr, 10, &batches), V{});
    // No task is of kind 9, so the 300 records are passed over as 128, 128 and 44, with an empty
    // result each time.
    EXPECT_EQ(batches, (std::vector<int>{0, 0, 0}));
    batches.clear();
    EXPECT_EQ(next_tasks(0, nullptr, 200, &batches), made);
    // Where every record matches, a call goes on until its batch is full: 200, then the remaining
    // 100.
    EXPECT_EQ(batches, (std::vector<int>{200, 100}));
    // Kind and name filters.
    V sevens;
    // Picks tasks 77, 177 and 277, the numbers below 300 that contain "77".
    for (int i = 0; i < 300; ++i)
        if (std::to_string(i).find("77") != std::string::npos) sevens.push_back(made[i]);
    EXPECT_EQ(next_tasks(1, "77", 2), sevens);
    EXPECT_EQ(next_tasks(2, "77", 2), V{});
    EXPECT_EQ(next_tasks(1, "task 299", 1), (V{made.back()}));
    EXPECT_EQ(q.check(), "");
}

TEST_P(Tasks80, LinksGoWithTheirObject) {
    tbs_dbid_t gone = 0, kept = 0;
    txn([&](auto) {
        gone = object(13);
        kept = object(13);
    });
    V tasks;
    txn([&](auto) {
        for (int i = 0; i < 40; ++i) {  // more than one batch of the removal
            const std::string name = std::string("t").append(std::to_string(i));
            db_task_info_t info{0, 3, const_cast<char*>(name.c_str())};
            tasks.push_back(db__task_create_task_80(q.h, &info));
            db__task_link_object_80(q.h, gone, tasks.back());
        }
        // Task 5 has two links now, so losing one leaves it with a count of 1 while the other 39
        // tasks disappear.
        db__task_link_object_80(q.h, kept, tasks[5]);
    });
    txn([&](auto) { EXPECT_EQ(del(gone), DB_OK); });  // the object deletion
    for (int i = 0; i < 40; ++i) EXPECT_EQ(count(tasks[i]), i == 5 ? 1 : -1) << i;
    EXPECT_EQ(tasks_of(kept, 0), (V{tasks[5]}));
    // Called directly here, with the object staying; the last link of task 5 goes and the task
    // with it.
    txn([&](auto) { db__task_remove_all_from_obj_80(q.h, kept); });
    EXPECT_EQ(count(tasks[5]), -1);
    EXPECT_EQ(q.check(), "");
}

TEST_P(Tasks80, MissingTasks) {
    tbs_dbid_t obj = 0;
    txn([&](auto) { obj = object(13); });
    // Has the top bits of a task dbid, but no task was created with it.
    const tbs_dbid_t ghost = 0x20000abc;
    // Linking to a dbid without a task: a missing dbid when the count is raised.
    ASSERT_EQ(db_start_trans(q.h, DB_TRANS_UPDATE, DB_AREA_OBJECTS), DB_OK);
    // The body itself returns DB_OK, so the expected code has to come from the failure while
    // linking.
    EXPECT_EQ(db::call(q.h, db::update_call("t"), {ghost},
                       [&](auto) {
                           db__task_link_object_80(q.h, obj, ghost);
                           return DB_OK;
                       }),
              DB_NO_SUCH_DBID);
    // Nothing was stored for it: committed, no link is left.
    EXPECT_EQ(db_end_trans(q.h), DB_OK);
    txn([&](auto) { EXPECT_EQ(records(db::schema80::task_link::rec), 0); });
    EXPECT_EQ(q.check(), "");
    // Reading one: an engine failure, input dbid or not.
    db_test::output_capture cap;
    const int r = db::call(q.h, db::read_call("t"), {ghost}, [&](auto) {
        db_task_info_t info{};
        db__task_get_task_80(q.h, ghost, &info);
        return DB_OK;
    });
    db_end_trans(q.h);
    const std::string printed = cap.finish();
    EXPECT_EQ(r, DB_FAILED);
    EXPECT_NE(printed.find("DBMS error in \"lib/db/src/objects/task/task.cpp\""), std::string::npos)
        << printed;
}

// ---- Schema 54 --------------------------------------------------------------------------------------

class Tasks54 : public Tasks {};
INSTANTIATE_TEST_SUITE_P(Schema54, Tasks54, ::testing::Values(DB_SCHEMA_54), vt_test::schema_name);

TEST_P(Tasks54, EveryTaskCallIsRefused) {
    db_task_info_t info{0, 1, const_cast<char*>("x")};
    tbs_dbid_t out[2];
    int n = 0;
    db_cursor* c = nullptr;
    const std::function<void()> calls[] = {
        [&] { db__task_create_task_54(q.h, &info); },
        [&] { db__task_find_task_54(q.h, 1, &info); },
        [&] { db__task_link_object_54(q.h, 1, 2); },
        [&] { db__task_unlink_object_54(q.h, 1, 2); },
        [&] { db__task_remove_all_from_obj_54(q.h, 1); },
        [&] { db__task_find_tasks_by_obj_54(q.h, 1, 0, &c, 2, out, &n); },
        [&] { db__task_find_objs_by_task_54(q.h, 1, &c, 2, out, &n); },
        [&] { db__task_find_vers_by_elem_54(q.h, 1, &c, 2, out, &n); },
        [&] { db__task_next_tasks_54(q.h, 0, nullptr, &c, 2, out, &n); },
        [&] { db__task_get_task_54(q.h, 1, &info); },
    };
    for (const auto& call : calls) {
        // A fresh capture for each call, so that a refusal without its message is not covered by
        // the output of another.
        db_test::output_capture cap;
        EXPECT_EQ(attempt([&](auto) { call(); }), DB_FAILED);
        const std::string printed = cap.finish();
        EXPECT_NE(printed.find("Invalid RPC sent for current schema"), std::string::npos)
            << printed;
    }
    // Freeing an info works in both builds; the object deletion leaves tasks alone.
    db_task_info_t held{1, 1, static_cast<char*>(stg_malloc(4))};
    db__task_free_task_54(&held);
    EXPECT_EQ(held.name, nullptr);
    tbs_dbid_t obj = 0;
    txn([&](auto) {
        obj = object(13);
        EXPECT_EQ(del(obj), DB_OK);
    });
}

}  // namespace

// Key files and key calls: node splits and merges, key fields sharing a
// file, duplicates, cursors across changes, compound and descending keys,
// reading keys back, and dictionaries whose key geometry does not fit.

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "dbstate.h"
#include "engine_testing.h"
#include "key_internal.h"
#include "engine/trans.h"
#include "record_fixture.h"
#include "stored_layout.h"

using namespace rectest;

namespace {

struct key_schema {
    dbd::builder b{1024};
    int data, small, big, sys, num, v, other, w, ev, name, when, nw, fl, f, fd;
    key_schema() {
        data = b.file("t.d01", 'd');
        small = b.file("t.k01", 'k', 0, false, 5);  // five entry slots per node
        big = b.file("t.k02", 'k');
        sys = b.system_record(data);
        num = b.record("num", data);
        v = b.field(num, "v", 'i', 0, {.key = 'd', .keyfile = small});
        other = b.record("other", data);
        w = b.field(other, "w", 'i', 0, {.key = 'd', .keyfile = small});
        ev = b.record("ev", data);
        name = b.field(ev, "name", 'c', 12, {.dims = {12, 0, 0}});
        when = b.field(ev, "when", 'F');
        nw = b.compound_key(ev, "nw", 'd', big, {{name, false}, {when, true}});
        fl = b.record("fl", data);
        f = b.field(fl, "f", 'f');
        fd = b.compound_key(fl, "fd", 'u', big, {{f, true}});
    }
};

class KeyTest : public ::testing::Test {
protected:
    key_schema s;
    db_fixture db{s.b};

    DB_ADDR add_num(int v) {
        EXPECT_EQ(db.fillnew(s.num, db.buf(s.num).put<std::int32_t>(s.v, v)), 0);
        return db.current();
    }
    DB_ADDR add_other(int w) {
        EXPECT_EQ(db.fillnew(s.other, db.buf(s.other).put<std::int32_t>(s.w, w)), 0);
        return db.current();
    }
    int del(DB_ADDR a) {
        db.set_current(a);
        return dt_delete(&db.task, 0);
    }
    std::vector<int> values(int fld, bool forward = true) {
        std::vector<int> out;
        for (DB_ADDR a : db.scan(fld, forward)) {
            db.set_current(a);
            out.push_back(db.field<std::int32_t>(fld));
        }
        return out;
    }

    // A node of the small key file: its entry values and children.
    struct node {
        std::vector<int> keys;
        std::vector<std::int64_t> children;
    };
    node read_node(std::int64_t no) {
        node n;
        char* pg = nullptr;
        dio_setdef(s.small);
        EXPECT_EQ(dio_get(no, &pg, 0), 0);
        int used = static_cast<std::int16_t>(get_be16(pg + 4));
        int sl = db_global.file_table[s.small].ft_slsize;
        for (int i = 0; i <= used; ++i) {
            n.children.push_back(stored::num_at(pg + 6 + i * sl));
            if (i < used) {
                std::int32_t k;
                std::memcpy(&k, pg + 6 + i * sl + stored::KEY_VALUE, 4);
                n.keys.push_back(k);
            }
        }
        return n;
    }
    // The entry counts of the leaves under node no in key order (and of
    // the inner nodes, in the order they are met).
    std::vector<int> leaf_fill(std::int64_t no, std::vector<int>* inner = nullptr) {
        const node n = read_node(no);
        if (n.children.empty() || n.children[0] == -1) return {static_cast<int>(n.keys.size())};
        if (inner != nullptr) inner->push_back(static_cast<int>(n.keys.size()));
        std::vector<int> out;
        for (std::int64_t c : n.children) {
            std::vector<int> sub = leaf_fill(c, inner);
            out.insert(out.end(), sub.begin(), sub.end());
        }
        return out;
    }
};

TEST_F(KeyTest, EmptyTree) {
    std::int32_t x = 5;
    EXPECT_EQ(db.keyfind(s.v, &x), DBS_NOTFOUND);
    EXPECT_EQ(db.keyfrst(s.v), DBS_NOTFOUND);
    std::int32_t out = 0;
    EXPECT_EQ(dt_keyread(&out, &db.task), DBS_KEYSEQ);
    EXPECT_EQ(db.keylast(s.v), DBS_NOTFOUND);
    EXPECT_EQ(db.keynext(s.v), DBS_NOTFOUND);
    EXPECT_EQ(db.keyprev(s.v), DBS_NOTFOUND);
}

// Values that come in no order split a full node in the middle.
TEST_F(KeyTest, RootSplitAndMergeBack) {
    for (int v : {10, 20, 40}) add_num(v);
    DB_ADDR fifty = add_num(50);
    node root = read_node(1);
    EXPECT_EQ(root.keys, (std::vector<int>{10, 20, 40, 50}));
    EXPECT_EQ(root.children, std::vector<std::int64_t>(5, -1));
    add_num(30);
    root = read_node(1);
    ASSERT_EQ(root.keys, std::vector<int>{30});
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(read_node(root.children[0]).keys, (std::vector<int>{10, 20}));
    EXPECT_EQ(read_node(root.children[1]).keys, (std::vector<int>{40, 50}));
    EXPECT_EQ(values(s.v), (std::vector<int>{10, 20, 30, 40, 50}));
    EXPECT_EQ(db.check(), "");

    // Down to one entry in the left child: both children fit into the root.
    ASSERT_EQ(db.keyfrst(s.v), 0);
    ASSERT_EQ(dt_delete(&db.task, 0), 0);
    root = read_node(1);
    EXPECT_EQ(root.keys, (std::vector<int>{20, 30, 40, 50}));
    EXPECT_EQ(root.children, std::vector<std::int64_t>(5, -1));
    EXPECT_EQ(db.check(), "");
    // The freed nodes are reused by the next split.
    std::int64_t next_node = db.next_slot(s.small);
    add_num(60);
    EXPECT_EQ(db.next_slot(s.small), next_node);
    EXPECT_EQ(values(s.v), (std::vector<int>{20, 30, 40, 50, 60}));
    EXPECT_EQ(del(fifty), 0);
    EXPECT_EQ(db.check(), "");
}

// A child number names a node only when the key file has handed it out: a
// damaged one (the first number not handed out, one whose page would lie
// past any file) is the key-file status, never a page read.
TEST_F(KeyTest, ChildNumbersOutsideTheFileAreReportedNotRead) {
    for (int v : {10, 20, 30, 40, 50, 60, 70}) add_num(v);
    const node root = read_node(1);
    ASSERT_GE(root.children.size(), 2u);
    ASSERT_NE(root.children[0], -1);
    const std::int64_t next = db.next_slot(s.small);
    auto set_first_child = [&](std::int64_t c) {
        char* pg = nullptr;
        dio_setdef(s.small);
        ASSERT_EQ(dio_get(1, &pg, 0), 0);
        stored::put_num(pg + 6, c);
    };
    const std::int64_t most = stored::A == 4 ? INT32_MAX : INT64_MAX;
    for (std::int64_t bad : {next, next + 1, std::int64_t{1} << (stored::FILESHIFT - 1),
                             stored::OFFSET_MAX / 1024 + 1, most}) {
        SCOPED_TRACE(bad);
        set_first_child(bad);
        std::int32_t ten = 10;
        testing::internal::CaptureStderr();
        EXPECT_EQ(db.keyfind(s.v, &ten), DBE_KEYERR);
        EXPECT_EQ(db.keyfrst(s.v), DBE_KEYERR);
        testing::internal::GetCapturedStderr();
    }
    set_first_child(root.children[0]);
    std::int32_t ten = 10;
    EXPECT_EQ(db.keyfind(s.v, &ten), 0);
    EXPECT_EQ(values(s.v), (std::vector<int>{10, 20, 30, 40, 50, 60, 70}));
    EXPECT_EQ(db.check(), "");
}

// An insertion whose splits cannot have all their nodes changes nothing: the
// nodes already taken go back to the free chain, no entry is lost and none
// is left naming the record whose creation failed.  The free chain of the
// small key file is made of `good` sound nodes in front of one whose link is
// broken, so the (good + 1)-th node the splits ask for cannot be had.
struct split_case {
    const char* what;
    int values;  // 10, 20 ... inserted first
    int good;    // sound nodes on the free chain
};

void PrintTo(const split_case& c, std::ostream* os) {
    *os << c.what;
}

class KeySplitWithoutNodes : public KeyTest, public ::testing::WithParamInterface<split_case> {};

TEST_P(KeySplitWithoutNodes, ChangesNothingAndGivesTheTakenNodesBack) {
    const split_case& c = GetParam();
    for (int i = 1; i <= c.values; ++i) add_num(10 * i);
    std::vector<int> before = values(s.v);
    std::vector<int> root_before = read_node(1).keys;

    dio_setdef(s.small);
    PGZERO& pz = db_global.pgzero[s.small];
    std::int64_t link = 0;  // below 1 and not -1: a broken link
    const std::int64_t first = pz.pz_next;
    for (int i = 0; i <= c.good; ++i) {
        const std::int64_t n = first + i;
        pz.pz_next = n + 1;
        char* pg = nullptr;
        ASSERT_EQ(dio_get(n, &pg, 1), 0);
        put_be16(pg + 4, 0);
        stored::put_num(pg + 6, link);
        ASSERT_EQ(dio_touch(n), 0);
        link = n;
    }
    pz.pz_dchain = link;
    pz.pz_modified = 1;
    const std::int64_t head = link, next = pz.pz_next;

    const int added = 10 * (c.values + 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(db.fillnew(s.num, db.buf(s.num).put<std::int32_t>(s.v, added)), DBE_SYSERR);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("QXRDM0072E"), std::string::npos);
    EXPECT_EQ(db_global.pgzero[s.small].pz_dchain, head) << "a node taken was not given back";
    EXPECT_EQ(db_global.pgzero[s.small].pz_next, next);
    EXPECT_EQ(values(s.v), before);
    EXPECT_EQ(read_node(1).keys, root_before);
    EXPECT_EQ(db.check(), "");

    // With nodes to be had the same insertion goes through.
    db_global.pgzero[s.small].pz_dchain = -1;
    add_num(added);
    before.push_back(added);
    EXPECT_EQ(values(s.v), before);
    EXPECT_EQ(db.check(), "");
}

INSTANTIATE_TEST_SUITE_P(Splits, KeySplitWithoutNodes,
                         // Rising values: a full node keeps all but its last entry.
                         ::testing::Values(split_case{"root split, its second node", 4, 1},
                                           split_case{"leaf split, its node", 8, 0},
                                           split_case{"leaf and root split, the root's second node",
                                                      20, 2}),
                         [](const ::testing::TestParamInfo<split_case>& i) {
                             return std::string(i.param.good == 1   ? "RootSecondNode"
                                                : i.param.good == 0 ? "LeafNode"
                                                                    : "LeafAndRootThirdNode");
                         });

TEST_F(KeyTest, DeletionMovesOneEntryThroughTheParent) {
    std::vector<DB_ADDR> r(7);
    // 30 last but two: the root splits in the middle.
    for (int v : {10, 20, 40, 50, 30, 60, 70}) r[v / 10 - 1] = add_num(v);
    node root = read_node(1);
    ASSERT_EQ(root.keys, std::vector<int>{30});
    ASSERT_EQ(read_node(root.children[1]).keys, (std::vector<int>{40, 50, 60, 70}));
    ASSERT_EQ(del(r[0]), 0);
    root = read_node(1);
    EXPECT_EQ(root.keys, std::vector<int>{40});
    EXPECT_EQ(read_node(root.children[0]).keys, (std::vector<int>{20, 30}));
    EXPECT_EQ(read_node(root.children[1]).keys, (std::vector<int>{50, 60, 70}));
    // Deleting an inner entry takes its successor up.
    ASSERT_EQ(del(r[3]), 0);
    EXPECT_EQ(read_node(1).keys, std::vector<int>{50});
    EXPECT_EQ(values(s.v), (std::vector<int>{20, 30, 50, 60, 70}));
    EXPECT_EQ(db.check(), "");
}

// A run of values in order cuts each full node at its newest entry, so the
// nodes it leaves behind keep all but one of the entries a node holds
// before it splits (three of four here, where a middle cut leaves two):
// loaded key files are no larger than they need to be.  Only the node the
// run goes on in (the last for a rising run, the first for a falling one)
// may hold less.
class KeyRunTest : public KeyTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KeyRunTest, LeavesFullNodesBehind) {
    const std::string what = GetParam();
    std::vector<int> vals;
    for (int i = 1; i <= 40; ++i)
        vals.push_back(what == "rising"    ? 10 * i
                       : what == "falling" ? 10 * (41 - i)
                                           : 10 * ((i + 1) / 2));  // rising, each value twice
    for (int v : vals) add_num(v);
    std::vector<int> inner;
    std::vector<int> leaves = leaf_fill(1, &inner);
    ASSERT_GE(leaves.size(), 10u);
    leaves.erase(what == "falling" ? leaves.begin() : leaves.end() - 1);
    EXPECT_EQ(leaves, std::vector<int>(leaves.size(), 3));
    ASSERT_FALSE(inner.empty());
    EXPECT_GE(*std::min_element(inner.begin(), inner.end() - 1), 1);
    std::sort(vals.begin(), vals.end());
    EXPECT_EQ(values(s.v), vals);
    EXPECT_EQ(db.check(), "");
}

INSTANTIATE_TEST_SUITE_P(Runs, KeyRunTest,
                         ::testing::Values("rising", "falling", "rising_duplicates"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param);
                         });

// Two fields of one key file, each a rising run, their entries next to each
// other in the same nodes: each run is seen as its own (the field's last
// insertion, not the file's), and the nodes fill all the same.
TEST_F(KeyTest, RunsOfTwoFieldsInOneFileEachFillTheirNodes) {
    for (int i = 0; i < 30; ++i) {
        add_num(5 + 10 * i);
        add_other(1 + 10 * i);
    }
    std::vector<int> leaves = leaf_fill(1);
    int entries = 0, short_leaves = 0;
    for (int n : leaves) {
        entries += n;
        short_leaves += n < 3;
    }
    EXPECT_EQ(entries + static_cast<int>(leaves.size()) - 1, 60);
    EXPECT_LE(short_leaves, 2) << "middle cuts leave leaves of two entries";
    EXPECT_EQ(db.check(), "");
}

// Finds, insertions and deletions start from the leaf the cursor last stood
// in when its entries enclose the value, whatever changed since: here that
// leaf is emptied and freed, other leaves split and merge, freed nodes are
// taken again elsewhere, and every answer must still be the tree's.
TEST_F(KeyTest, CallsFromTheCursorsLastLeafAgreeWithTheTreeAfterItChanged) {
    std::map<int, DB_ADDR> at;
    for (int i = 0; i < 40; ++i) {
        const int v = 10 * ((i * 17) % 40 + 1);  // 10 .. 400 in no order
        at[v] = add_num(v);
    }
    auto expect_tree = [&](const char* when) {
        SCOPED_TRACE(when);
        std::vector<int> want;
        for (const auto& [v, a] : at) want.push_back(v);
        EXPECT_EQ(values(s.v), want);
        for (const auto& [v, a] : at) {
            std::int32_t x = v;
            ASSERT_EQ(db.keyfind(s.v, &x), 0) << v;
            EXPECT_EQ(db.current(), a) << v;
        }
        EXPECT_EQ(db.check(), "");
    };
    std::int32_t probe = 150;
    ASSERT_EQ(db.keyfind(s.v, &probe), 0);
    // The cursor's leaf and its neighbours go; the cursor stays where it was.
    for (int v = 100; v <= 250; v += 10) {
        ASSERT_EQ(del(at[v]), 0) << v;
        at.erase(v);
    }
    expect_tree("after the deletions");
    ASSERT_EQ(db.keyfind(s.v, &probe), DBS_NOTFOUND);
    ASSERT_EQ(db.keynext(s.v), 0);
    EXPECT_EQ(db.field<std::int32_t>(s.v), 260);
    // The freed nodes come back for new entries between the old ones.
    for (int v = 105; v <= 255; v += 10) at[v] = add_num(v);
    expect_tree("after the insertions");
    // Deletions with the cursor in the leaf of each value.
    for (int v = 105; v <= 255; v += 20) {
        std::int32_t x = v + 10;
        ASSERT_EQ(db.keyfind(s.v, &x), 0);
        ASSERT_EQ(del(at[v]), 0) << v;
        at.erase(v);
    }
    expect_tree("after deletions next to the cursor");
}

TEST_F(KeyTest, FieldsSharingAFileStayApart) {
    for (int i = 0; i < 12; ++i) {
        add_num(5 + 10 * i);
        add_other(1 + 10 * i);
    }
    std::vector<int> vs, ws;
    for (int i = 0; i < 12; ++i) {
        vs.push_back(5 + 10 * i);
        ws.push_back(1 + 10 * i);
    }
    EXPECT_EQ(values(s.v), vs);
    EXPECT_EQ(values(s.w), ws);
    std::reverse(vs.begin(), vs.end());
    EXPECT_EQ(values(s.v, false), vs);
    // Next after the last: 2, then the walk starts again at the first.
    ASSERT_EQ(db.keylast(s.v), 0);
    EXPECT_EQ(db.keynext(s.v), DBS_NOTFOUND);
    ASSERT_EQ(db.keynext(s.v), 0);
    EXPECT_EQ(db.field<std::int32_t>(s.v), 5);
    ASSERT_EQ(db.keyfrst(s.w), 0);
    EXPECT_EQ(db.keyprev(s.w), DBS_NOTFOUND);
    ASSERT_EQ(db.keyprev(s.w), 0);
    EXPECT_EQ(db.field<std::int32_t>(s.w), 111);
    EXPECT_EQ(db.check(), "");
}

TEST_F(KeyTest, FindSettlesOnTheFirstDuplicate) {
    std::vector<DB_ADDR> sevens;
    for (int i = 0; i < 40; ++i) {
        if (i % 3 == 0)
            sevens.push_back(add_num(7));
        else
            add_num(i < 20 ? 1 : 9);
    }
    std::int32_t seven = 7;
    ASSERT_EQ(db.keyfind(s.v, &seven), 0);
    EXPECT_EQ(db.current(), sevens.front());
    // The equal entries follow in address order.
    std::vector<DB_ADDR> walked{db.current()};
    while (db.keynext(s.v) == 0 && db.field<std::int32_t>(s.v) == 7) walked.push_back(db.current());
    EXPECT_EQ(walked, sevens);
    std::int32_t got = 0;
    ASSERT_EQ(db.keyfind(s.v, &seven), 0);
    ASSERT_EQ(dt_keyread(&got, &db.task), 0);
    EXPECT_EQ(got, 7);
    EXPECT_EQ(db.check(), "");
}

TEST_F(KeyTest, MissingValueThenNextAndKeyRead) {
    for (int v : {10, 20, 30}) add_num(v);
    DB_ADDR cur = db.current();
    std::int32_t x = 25;
    EXPECT_EQ(db.keyfind(s.v, &x), DBS_NOTFOUND);
    EXPECT_EQ(db.current(), cur);
    std::int32_t got = 0;
    ASSERT_EQ(dt_keyread(&got, &db.task), 0);
    EXPECT_EQ(got, 20);  // the neighbour before the place
    ASSERT_EQ(db.keynext(s.v), 0);
    EXPECT_EQ(db.field<std::int32_t>(s.v), 30);
    EXPECT_EQ(db.keyfind(s.v, &x), DBS_NOTFOUND);
    ASSERT_EQ(db.keyprev(s.v), 0);
    EXPECT_EQ(db.field<std::int32_t>(s.v), 20);
    // A null value resets the cursor: next starts at the first entry.
    ASSERT_EQ(db.keyfind(s.v, nullptr), 0);
    ASSERT_EQ(db.keynext(s.v), 0);
    EXPECT_EQ(db.field<std::int32_t>(s.v), 10);
}

TEST_F(KeyTest, CursorsKeepTheirPlaceAcrossChanges) {
    for (int i = 0; i < 15; ++i) {
        add_num(10 * i);
        add_other(10 * i + 5);
    }
    // Walk w to 25, then change the shared file through the other field.
    ASSERT_EQ(db.keyfrst(s.w), 0);
    ASSERT_EQ(db.keynext(s.w), 0);
    ASSERT_EQ(db.keynext(s.w), 0);
    EXPECT_EQ(db.field<std::int32_t>(s.w), 25);
    for (int v : {27, 21, 140, 3}) add_num(v);
    ASSERT_EQ(db.keynext(s.w), 0);
    EXPECT_EQ(db.field<std::int32_t>(s.w), 35);
    // Deleting the entry under the cursor: the next move still goes on.
    ASSERT_EQ(dt_delete(&db.task, 0), 0);
    ASSERT_EQ(db.keynext(s.w), 0);
    EXPECT_EQ(db.field<std::int32_t>(s.w), 45);
    ASSERT_EQ(db.keyprev(s.w), 0);
    EXPECT_EQ(db.field<std::int32_t>(s.w), 25);
    // An insertion of the field itself puts its cursor on the new entry.
    add_other(26);
    ASSERT_EQ(db.keynext(s.w), 0);
    EXPECT_EQ(db.field<std::int32_t>(s.w), 45);
    EXPECT_EQ(db.check(), "");
}

TEST_F(KeyTest, FailedFindKeepsItsPlaceAcrossChanges) {
    // w's entries follow v's in the shared file: a failed search below
    // every w value lands next to a v entry.
    for (int i = 0; i < 6; ++i) {
        add_num(100 + i);
        add_other(10 * (i + 1));
    }
    struct row {
        int find;
        bool forward;
        int expect;
    } rows[] = {{0, true, 10}, {15, true, 20}, {15, false, 10}, {99, false, 60}, {35, false, 30}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.find);
        std::int32_t x = r.find;
        EXPECT_EQ(db.keyfind(s.w, &x), DBS_NOTFOUND);
        add_num(200 + r.find);  // any change of the file sends the cursor to be rebuilt
        ASSERT_EQ(r.forward ? db.keynext(s.w) : db.keyprev(s.w), 0);
        EXPECT_EQ(db.field<std::int32_t>(s.w), r.expect);
    }
}

TEST_F(KeyTest, CurkeyPointsEveryCursorAtTheCurrentRecord) {
    std::vector<DB_ADDR> r;
    for (int v : {4, 8, 15, 16, 23, 42}) r.push_back(add_num(v));
    ASSERT_EQ(db.set_current(r[2]), 0);
    ASSERT_EQ(dt_curkey(&db.task, 0), 0);
    ASSERT_EQ(db.keynext(s.v), 0);
    EXPECT_EQ(db.current(), r[3]);
    ASSERT_EQ(db.set_current(r[2]), 0);
    ASSERT_EQ(dt_curkey(&db.task, 0), 0);
    ASSERT_EQ(db.keyprev(s.v), 0);
    EXPECT_EQ(db.current(), r[1]);
}

TEST_F(KeyTest, CompoundKeyWithDescendingComponent) {
    auto ev = [&](const char* nm, double when) {
        EXPECT_EQ(db.fillnew(s.ev, db.buf(s.ev).str(s.name, nm).put<double>(s.when, when)), 0);
        return db.current();
    };
    DB_ADDR b1 = ev("b", 1), a2 = ev("a", 2), b3 = ev("b", 3), a1 = ev("a", 1);
    EXPECT_EQ(db.scan(s.nw), (std::vector<DB_ADDR>{a2, a1, b3, b1}));
    // Plain form in, plain form out: the components packed in key order.
    char plain[20] = "a";
    double one = 1;
    std::memcpy(plain + 12, &one, 8);
    ASSERT_EQ(db.keyfind(s.nw, plain), 0);
    EXPECT_EQ(db.current(), a1);
    char out[20] = {};
    ASSERT_EQ(dt_keyread(out, &db.task), 0);
    EXPECT_EQ(std::memcmp(out, plain, 20), 0);
    double when = 0;
    std::memcpy(&when, out + 12, 8);
    // Compound keys are read but not written one field at a time.
    EXPECT_EQ(dt_crwrite(s.b.field_number(s.nw), out, &db.task, 0), DBE_ISCOMKEY);
    EXPECT_EQ(dt_crwrite(s.b.field_number(s.when), &when, &db.task, 0), DBE_COMKEY);
    char got[20] = {};
    ASSERT_EQ(dt_crread(s.b.field_number(s.nw), got, &db.task, 0), 0);
    EXPECT_EQ(std::memcmp(got, plain, 20), 0);
    // A rewrite rebuilds the compound key.
    db.set_current(b1);
    ASSERT_EQ(dt_recwrite(db.buf(s.ev).str(s.name, "a").put<double>(s.when, 5).data(), &db.task, 0),
              0);
    EXPECT_EQ(db.scan(s.nw), (std::vector<DB_ADDR>{b1, a2, a1, b3}));
    EXPECT_EQ(db.check(), "");
}

TEST_F(KeyTest, DescendingFloatIsStoredNegated) {
    std::vector<DB_ADDR> r;
    for (float x : {1.0f, 2.5f, -3.0f}) {
        ASSERT_EQ(db.fillnew(s.fl, db.buf(s.fl).put<float>(s.f, x)), 0);
        r.push_back(db.current());
    }
    EXPECT_EQ(db.scan(s.fd), (std::vector<DB_ADDR>{r[1], r[0], r[2]}));
    ASSERT_EQ(db.keyfrst(s.fd), 0);
    float back = 0;
    ASSERT_EQ(dt_keyread(&back, &db.task), 0);
    EXPECT_EQ(back, 2.5f);
    // In the key file the value is -2.5.
    char* pg = nullptr;
    dio_setdef(s.big);
    ASSERT_EQ(dio_get(1, &pg, 0), 0);
    int sl = db_global.file_table[s.big].ft_slsize;
    float stored = 0;
    bool seen = false;
    for (int i = 0; i < static_cast<std::int16_t>(get_be16(pg + 4)); ++i) {
        std::memcpy(&stored, pg + 6 + i * sl + key_data, 4);
        seen = seen || stored == -2.5f;
    }
    EXPECT_TRUE(seen);
    // The key is unique: another 2.5 is refused.
    EXPECT_EQ(db.fillnew(s.fl, db.buf(s.fl).put<float>(s.f, 2.5f)), DBS_DUPLICATE);
    EXPECT_EQ(db.check(), "");
}

// A compound key whose components sit at the offsets of a C struct: the
// caller's key buffer is that struct, its padding bytes are never part of
// the value, and the key orders by the components alone.
TEST(KeyOffsets, PaddedCompoundKeyMatchesItsStruct) {
    struct key_value {
        std::int32_t dir;
        std::uint64_t name;
        std::int32_t flag;  // descending
        std::int32_t id;    // descending
    };
    static_assert(offsetof(key_value, name) == 8 && offsetof(key_value, id) == 20);
    dbd::builder b(1024);
    int d = b.file("t.d01", 'd');
    int k = b.file("t.k01", 'k');
    b.system_record(d);
    int rec = b.record("r", d);
    int id = b.field(rec, "id", 'i');
    int dir = b.field(rec, "dir", 'i');
    int name = b.field(rec, "name", 'd');
    int flag = b.field(rec, "flag", 'i');
    int key = b.compound_key(rec, "key", 'd', k,
                             {{dir, false, 0}, {name, false, 8}, {flag, true, 16}, {id, true, 20}});
    db_fixture db{b};
    auto add = [&](int i, int dr, std::uint64_t nm, int fl) {
        EXPECT_EQ(db.fillnew(rec, db.buf(rec)
                                      .put<std::int32_t>(id, i)
                                      .put<std::int32_t>(dir, dr)
                                      .put<std::uint64_t>(name, nm)
                                      .put<std::int32_t>(flag, fl)),
                  0);
        return db.current();
    };
    DB_ADDR a = add(1, 7, 100, 0), bb = add(2, 7, 100, 1), c = add(3, 7, 99, 0),
            e = add(4, 6, 500, 1), f = add(5, 7, 100, 1);
    // dir and name ascend, flag and id descend.
    EXPECT_EQ(db.scan(key), (std::vector<DB_ADDR>{e, c, f, bb, a}));
    // A search value with garbage in its padding starts where the
    // components say: {7, 100, 2, 0x7fffffff} lies before every entry of
    // (7, 100).
    key_value want;
    std::memset(&want, 0xAB, sizeof want);
    want.dir = 7;
    want.name = 100;
    want.flag = 2;
    want.id = 0x7fffffff;
    EXPECT_EQ(db.keyfind(key, &want), DBS_NOTFOUND);
    ASSERT_EQ(db.keynext(key), 0);
    EXPECT_EQ(db.current(), f);
    // The value read back has the struct's layout with zero padding.
    key_value got;
    std::memset(&got, 0xCD, sizeof got);
    ASSERT_EQ(dt_keyread(&got, &db.task), 0);
    EXPECT_EQ(got.dir, 7);
    EXPECT_EQ(got.name, 100u);
    EXPECT_EQ(got.flag, 1);
    EXPECT_EQ(got.id, 5);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&got);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(raw[i], 0) << i;
    EXPECT_EQ(db.check(), "");
}

// Address-typed keys compare by their own width: an 8-byte value (such as a
// string id, in either build) by all of its 64 bits, a 4-byte one by its
// 32, whatever the width of the build's own addresses.
TEST(KeyOrder, AddressFieldsCompareByTheirOwnWidth) {
    dbd::builder b(1024);
    int d = b.file("t.d01", 'd');
    int k = b.file("t.k01", 'k');
    b.system_record(d);
    int r = b.record("r", d);
    int wide = b.field(r, "wide", 'd', 8, {.key = 'd', .keyfile = k});
    int narrow = b.field(r, "narrow", 'd', 4, {.key = 'd', .keyfile = k});
    db_fixture db{b};
    const std::uint64_t wides[] = {0x0100000000000002, 0x00FFFFFFFFFFFFFF, 0x0000000100000000, 5,
                                   0x0100000000000001, 0xFF00000000000000};
    const std::uint32_t narrows[] = {0x01000002, 0x00FFFFFF, 0x00010000, 5, 0x01000001, 0xFF000000};
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(db.fillnew(r, db.buf(r)
                                    .put<std::uint64_t>(wide, wides[i])
                                    .put<std::uint32_t>(narrow, narrows[i])),
                  0);
    std::vector<std::uint64_t> got_wide;
    for (DB_ADDR a : db.scan(wide, true)) {
        db.set_current(a);
        got_wide.push_back(db.field<std::uint64_t>(wide));
    }
    EXPECT_EQ(got_wide, (std::vector<std::uint64_t>{5, 0x0000000100000000, 0x00FFFFFFFFFFFFFF,
                                                    0x0100000000000001, 0x0100000000000002,
                                                    0xFF00000000000000}));
    std::vector<std::uint32_t> got_narrow;
    for (DB_ADDR a : db.scan(narrow, true)) {
        db.set_current(a);
        got_narrow.push_back(db.field<std::uint32_t>(narrow));
    }
    EXPECT_EQ(got_narrow, (std::vector<std::uint32_t>{5, 0x00010000, 0x00FFFFFF, 0x01000001,
                                                      0x01000002, 0xFF000000}));
    EXPECT_EQ(db.check(), "");
}

TEST(KeyGeometry, DictionariesThatDoNotFitAreRefused) {
    // Each limit with its last fitting value and the first that does not: a
    // node of 10 slots of 22 bytes takes 6 + 220 + 8 = 234 bytes; a slot
    // holds child (8), prefix (2), a 4-byte key and the address (8).  With
    // 32-bit addresses a slot is 4 + 2 + 4 + 4 = 14 bytes and a node of 10
    // slots 6 + 140 + 4 = 150.
    const bool a32 = stored::A == 4;
    const int sl = a32 ? 14 : 22, fit = a32 ? 150 : 234;
    struct row {
        const char* what;
        int page, slots, slot_size, keylen, status;
    } rows[] = {
        {"nodes that just fit a page", fit, 10, sl, 4, 0},
        {"nodes a byte larger than a page", fit - 1, 10, sl, 4, DBE_INCOMPAT},
        {"nodes larger than a page", 256, 50, sl, 4, DBE_INCOMPAT},
        {"entry slot a byte shorter than the entry", 1024, 10, sl - 1, 4, DBE_INCOMPAT},
        {"entry slot shorter than the key", 1024, 10, a32 ? 8 : 12, 4, DBE_INCOMPAT},
        {"three slots", 1024, 3, sl, 4, 0},
        {"fewer than three slots", 1024, 2, sl, 4, DBE_INCOMPAT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        dbd::builder b(1024);
        int d = b.file("t.d01", 'd');
        int k = b.file("t.k01", 'k', r.page, false, r.slots, r.slot_size);
        b.system_record(d);
        int rec = b.record("r", d);
        b.field(rec, "x", 'i', 0, {.key = 'u', .keyfile = k});
        scratch_dir dir;
        ASSERT_EQ(b.write(dir.file("t.dbd")), 0);
        TASK task{};
        ASSERT_EQ(dt_opentask(&task), 0);
        dt_dbwdir(dir.path.string().c_str(), &task);
        testing::internal::CaptureStderr();
        EXPECT_EQ(dt_open("t", "c", &task), r.status);
        testing::internal::GetCapturedStderr();
        dt_close(&task);
        dt_closetask(&task);
    }
}

}  // namespace

namespace {

// Two databases in one task: keys and sets of each stay their own, also
// after the first one is closed and the second moves down to number 0.
// A task with two databases "t" and "u" made from their dictionaries in
// one directory and open one-user.
struct two_databases {
    scratch_dir dir;
    TASK task{};
    int open_status = -1;
    two_databases(const dbd::builder& t, const dbd::builder& u) {
        EXPECT_EQ(t.write(dir.file("t.dbd")), 0);
        EXPECT_EQ(u.write(dir.file("u.dbd")), 0);
        EXPECT_EQ(dt_opentask(&task), 0);
        dt_dbwdir(dir.path.string().c_str(), &task);
        open_status = dt_open("t;u", "c", &task);
        if (open_status == 0) {
            EXPECT_EQ(dt_initialize(&task, 0), 0);
            EXPECT_EQ(dt_initialize(&task, 1), 0);
        }
    }
    ~two_databases() {
        dt_close(&task);
        dt_closetask(&task);
    }
};

TEST(KeyDatabases, SecondDatabaseKeepsItsKeysWhenTheFirstCloses) {
    auto schema = [](const std::string& p, dbd::builder& b, int* rec, int* key, int* set) {
        int d = b.file(p + ".d01", 'd');
        int k = b.file(p + ".k01", 'k', 0, false, 5);
        int sys = b.system_record(d);
        *rec = b.record("r", d);
        *key = b.field(*rec, "x", 'i', 0, {.key = 'u', .keyfile = k});
        *set = b.set("s", 'a', sys);
        b.member(*set, *rec, {*key});
    };
    dbd::builder bt(1024), bu(1024);
    int rt, kt, st_, ru, ku, su;
    schema("t", bt, &rt, &kt, &st_);
    schema("u", bu, &ru, &ku, &su);
    two_databases dbs(bt, bu);
    ASSERT_EQ(dbs.open_status, 0);
    TASK& task = dbs.task;
    auto add = [&](int dbn, int rec, int set, int x) {
        std::vector<char> buf(64, 0);
        std::memcpy(buf.data(), &x, 4);
        ASSERT_EQ(dt_fillnew(10000 + rec, buf.data(), &task, dbn), 0);
        DB_ADDR a;
        ASSERT_EQ(dt_crget(&a, &task, dbn), 0);
        DB_ADDR sys = make_dba(0, 1);
        ASSERT_EQ(dt_crset(&sys, &task, dbn), 0);
        ASSERT_EQ(dt_setor(20000 + set, &task, dbn), 0);
        ASSERT_EQ(dt_crset(&a, &task, dbn), 0);
        ASSERT_EQ(dt_connect(20000 + set, &task, dbn), 0);
    };
    for (int i = 0; i < 30; ++i) {
        add(0, rt, st_, i);
        add(1, ru, su, 1000 - i);
    }
    auto walk = [&](int dbn, long fld) {
        std::vector<int> out;
        for (int st = dt_keyfrst(fld, &task, dbn); st == 0; st = dt_keynext(fld, &task, dbn)) {
            std::int32_t x = 0;
            EXPECT_EQ(dt_crread(fld, &x, &task, dbn), 0);
            out.push_back(x);
        }
        return out;
    };
    EXPECT_EQ(walk(0, bt.field_number(kt)).size(), 30u);
    EXPECT_EQ(walk(1, bu.field_number(ku)).front(), 971);
    std::string why;
    EXPECT_EQ(dt_checkdb(&task, 0, &why), 0) << why;
    EXPECT_EQ(dt_checkdb(&task, 1, &why), 0) << why;
    // Leave a cursor of u in the middle, then close t.
    std::int32_t mid = 985;
    ASSERT_EQ(dt_keyfind(bu.field_number(ku), &mid, &task, 1), 0);
    ASSERT_EQ(dt_iclose(&task, 0), 0);
    ASSERT_EQ(dt_keynext(bu.field_number(ku), &task, 0), 0);
    std::int32_t x = 0;
    ASSERT_EQ(dt_crread(bu.field_number(ku), &x, &task, 0), 0);
    EXPECT_EQ(x, 986);
    add(0, ru, su, 5);
    std::vector<int> vals = walk(0, bu.field_number(ku));
    ASSERT_EQ(vals.size(), 31u);
    EXPECT_EQ(vals.front(), 5);
    EXPECT_EQ(dt_checkdb(&task, 0, &why), 0) << why;
}

}  // namespace

// Two databases of one dictionary's shape: the same field number names a
// key of each.  Scans of both, step by step in turn, and again after both
// were closed and opened anew.
TEST(KeyDatabases, ScansOfTheSameFieldInTwoDatabasesKeepApart) {
    dbd::builder bt(1024), bu(1024);
    int rec = 0, key = 0;
    for (auto [name, b] : {std::pair<std::string, dbd::builder*>{"t", &bt}, {"u", &bu}}) {
        int d = b->file(name + ".d01", 'd');
        int k = b->file(name + ".k01", 'k', 0, false, 5);
        rec = b->record("r", d);
        key = b->field(rec, "x", 'i', 0, {.key = 'u', .keyfile = k});
    }
    const dbd::builder& b = bt;
    ASSERT_EQ(bu.field_number(key), b.field_number(key));
    two_databases dbs(bt, bu);
    ASSERT_EQ(dbs.open_status, 0);
    TASK& task = dbs.task;
    const long fld = b.field_number(key);
    std::vector<int> want[2];
    for (int i = 0; i < 30; ++i) {
        for (int dbn : {0, 1}) {
            std::int32_t x = dbn == 0 ? i : 1000 + 7 * i;
            std::vector<char> buf(64, 0);
            std::memcpy(buf.data(), &x, 4);
            ASSERT_EQ(dt_fillnew(b.record_number(rec), buf.data(), &task, dbn), 0);
            want[dbn].push_back(x);
        }
    }
    auto at = [&](int dbn) {
        std::int32_t x = -1;
        EXPECT_EQ(dt_crread(fld, &x, &task, dbn), 0);
        return x;
    };
    auto interleaved = [&] {
        std::vector<int> got[2];
        for (int dbn : {0, 1}) {
            ASSERT_EQ(dt_keyfrst(fld, &task, dbn), 0);
            got[dbn].push_back(at(dbn));
        }
        for (int n = 1; n < 30; ++n)
            for (int dbn : {1, 0}) {
                ASSERT_EQ(dt_keynext(fld, &task, dbn), 0);
                got[dbn].push_back(at(dbn));
            }
        EXPECT_EQ(got[0], want[0]);
        EXPECT_EQ(got[1], want[1]);
        EXPECT_EQ(dt_keynext(fld, &task, 0), DBS_NOTFOUND);
        EXPECT_EQ(dt_keynext(fld, &task, 1), DBS_NOTFOUND);
    };
    interleaved();
    ASSERT_EQ(dt_close(&task), 0);
    ASSERT_EQ(dt_open("u;t", "o", &task), 0);
    std::swap(want[0], want[1]);
    interleaved();
}

namespace {

// Finds of a unique key answered from the cursor's path must agree with
// the tree whatever the cursor stood on before: hits and misses in the same
// leaf, in other leaves, on inner entries, before the first and after the
// last entry, with a second field's entries in the same file on both sides.
struct unique_schema {
    dbd::builder b{1024};
    int data, keys, sys, rec, k, low, high;
    unique_schema() {
        data = b.file("t.d01", 'd');
        keys = b.file("t.k01", 'k', 0, false, 5);  // five entry slots per node
        sys = b.system_record(data);
        rec = b.record("r", data);
        low = b.field(rec, "low", 'i', 0, {.key = 'u', .keyfile = keys});
        k = b.field(rec, "k", 'i', 0, {.key = 'u', .keyfile = keys});
        high = b.field(rec, "high", 'i', 0, {.key = 'u', .keyfile = keys});
    }
};

class UniqueKeyTest : public ::testing::Test {
protected:
    unique_schema s;
    db_fixture db{s.b};
    std::set<int> present;

    void add(int v) {
        ASSERT_EQ(db.fillnew(s.rec, db.buf(s.rec)
                                        .put<std::int32_t>(s.low, v)
                                        .put<std::int32_t>(s.k, v)
                                        .put<std::int32_t>(s.high, v)),
                  0);
        present.insert(v);
    }
    // The value under the cursor after a move, or nothing at the end.
    std::optional<int> moved(int st) {
        if (st != 0) {
            EXPECT_EQ(st, DBS_NOTFOUND);
            return std::nullopt;
        }
        return db.field<std::int32_t>(s.k);
    }
    // A find of v, then one move: what the tree says against the set.
    void probe(int v, bool forward) {
        SCOPED_TRACE("value " + std::to_string(v) + (forward ? " next" : " prev"));
        const int st = db.keyfind(s.k, &v);
        ASSERT_EQ(st, present.count(v) ? 0 : DBS_NOTFOUND);
        if (st == 0) {
            EXPECT_EQ(db.field<std::int32_t>(s.k), v);
        }
        std::optional<int> want;
        if (forward) {
            auto it = present.upper_bound(v);
            if (it != present.end()) want = *it;
        } else {
            auto it = present.lower_bound(v);
            if (it != present.begin()) want = *std::prev(it);
        }
        EXPECT_EQ(moved(forward ? db.keynext(s.k) : db.keyprev(s.k)), want);
    }
};

TEST_F(UniqueKeyTest, FindsFromAnyCursorPlaceAgreeWithTheTree) {
    for (int i = 0; i < 120; ++i) add(3 * ((i * 37) % 120));  // 0, 3, .. 357, shuffled
    std::uint32_t r = 12345;
    auto next_rand = [&r] { return (r = r * 1103515245u + 12345u) >> 8; };
    for (int n = 0; n < 3000; ++n) {
        // Mostly near the last value, so that many finds stay in one leaf.
        static int last = 0;
        const int v = n % 4 == 0 ? static_cast<int>(next_rand() % 380) - 10
                                 : last + static_cast<int>(next_rand() % 9) - 4;
        last = v;
        probe(v, next_rand() % 2 == 0);
        if (HasFailure()) return;
    }
    EXPECT_EQ(db.check(), "");
}

TEST_F(UniqueKeyTest, FindsAfterChangesSeeTheChangedTree) {
    for (int i = 0; i < 60; ++i) add(2 * i);
    for (int round = 0; round < 40; ++round) {
        const int v = (round * 29) % 130;
        probe(v, true);
        if (present.count(v)) {
            // Delete it and find it again from the same place.
            ASSERT_EQ(db.keyfind(s.k, &v), 0);
            ASSERT_EQ(dt_delete(&db.task, 0), 0);
            present.erase(v);
        } else {
            add(v);
        }
        probe(v, false);
        probe(v + 1, true);
    }
    EXPECT_EQ(db.check(), "");
}

// A transaction that split nodes is abandoned: the nodes it took are gone,
// and a find from a cursor that stood on their entries searches the tree as
// it is now.
TEST_F(UniqueKeyTest, FindAfterAnAbandonedTransactionSearchesTheTreeAsItIs) {
    for (int i = 0; i < 8; ++i) add(10 * i);
    ASSERT_EQ(dt_trbegin("grow", &db.task), 0);
    for (int i = 0; i < 40; ++i) add(1000 + i);
    int v = 1020;
    ASSERT_EQ(db.keyfind(s.k, &v), 0);
    ASSERT_EQ(dt_trabort(&db.task), 0);
    for (int i = 0; i < 40; ++i) present.erase(1000 + i);
    probe(1020, true);
    probe(1021, false);
    probe(30, true);
    EXPECT_EQ(db.check(), "");
}

}  // namespace

namespace {

// Scans of key fields: each step must go on from the cursor's own entry in
// the tree as it is now, whatever other calls did to the cache, the tree or
// the call set-up since the step before.
class KeyScanTest : public KeyTest {
protected:
    std::map<int, DB_ADDR> nums;
    void add(int v) { nums[v] = add_num(v); }
    int at_v() { return db.field<std::int32_t>(s.v); }
    int at_w() { return db.field<std::int32_t>(s.w); }
};

TEST_F(KeyScanTest, InterleavedScansOfOtherFieldsKeepTheirOwnPlaces) {
    std::vector<int> vs, ws;
    for (int i = 0; i < 40; ++i) {
        vs.push_back(2 * ((i * 17) % 40));
        add(vs.back());
        if (i < 25) {
            ws.push_back(1000 + 3 * ((i * 7) % 25));
            add_other(ws.back());
        }
    }
    std::sort(vs.begin(), vs.end());
    std::sort(ws.begin(), ws.end());
    // v and w share one key file; a compound key of another file is looked
    // up between the steps too.
    std::vector<int> got_v, got_w;
    ASSERT_EQ(db.keyfrst(s.v), 0);
    got_v.push_back(at_v());
    ASSERT_EQ(db.keyfrst(s.w), 0);
    got_w.push_back(at_w());
    const char probe[64] = {};
    for (int i = 0; got_v.size() < vs.size() || got_w.size() < ws.size(); ++i) {
        ASSERT_LT(i, 200);
        if (got_v.size() < vs.size()) {
            ASSERT_EQ(db.keynext(s.v), 0);
            got_v.push_back(at_v());
        }
        EXPECT_EQ(db.keyfind(s.nw, probe), DBS_NOTFOUND);
        if (i % 2 == 0 && got_w.size() < ws.size()) {
            ASSERT_EQ(db.keynext(s.w), 0);
            got_w.push_back(at_w());
        }
    }
    EXPECT_EQ(got_v, vs);
    EXPECT_EQ(got_w, ws);
    // Past the last entry of each, then from the first again.
    EXPECT_EQ(db.keynext(s.w), DBS_NOTFOUND);
    EXPECT_EQ(db.keynext(s.v), DBS_NOTFOUND);
    ASSERT_EQ(db.keynext(s.w), 0);
    EXPECT_EQ(at_w(), ws.front());
    ASSERT_EQ(db.keynext(s.v), 0);
    EXPECT_EQ(at_v(), vs.front());
}

// The scan's own changes, and a transaction abandoned between two steps:
// the tree the next step walks is the one after the abort.
TEST_F(KeyScanTest, StepsAfterChangesAndAnAbortGoOnFromTheirEntry) {
    for (int i = 1; i <= 12; ++i) add(10 * i);
    ASSERT_EQ(db.keyfrst(s.v), 0);
    ASSERT_EQ(db.keynext(s.v), 0);
    ASSERT_EQ(db.keynext(s.v), 0);
    ASSERT_EQ(at_v(), 30);
    ASSERT_EQ(dt_trbegin("grow", &db.task), 0);
    // Entries before the cursor split its leaf and the nodes above it; the
    // scan walks the grown tree inside the transaction.
    for (int v = 1; v < 30; v += 2) add_num(v);
    ASSERT_EQ(db.keyfrst(s.v), 0);
    for (int n = 0; n < 17; ++n) ASSERT_EQ(db.keynext(s.v), 0);
    ASSERT_EQ(at_v(), 30);
    ASSERT_EQ(db.keynext(s.v), 0);
    ASSERT_EQ(at_v(), 40);
    ASSERT_EQ(dt_trabort(&db.task), 0);
    ASSERT_EQ(db.keynext(s.v), 0);
    EXPECT_EQ(at_v(), 50);
    ASSERT_EQ(db.keyprev(s.v), 0);
    EXPECT_EQ(at_v(), 40);
    // Deletions by this task: the field's cursor stands where the last
    // deleted entry was.
    ASSERT_EQ(del(nums[20]), 0);
    ASSERT_EQ(del(nums[60]), 0);
    ASSERT_EQ(db.keynext(s.v), 0);
    EXPECT_EQ(at_v(), 70);
    ASSERT_EQ(db.keyprev(s.v), 0);
    EXPECT_EQ(at_v(), 50);
    EXPECT_EQ(values(s.v), (std::vector<int>{10, 30, 40, 50, 70, 80, 90, 100, 110, 120}));
    EXPECT_EQ(db.check(), "");
}

// A step within a leaf counts the look-up of the leaf as the cache would:
// one access, redundant when the leaf was the last page found.
TEST_F(KeyScanTest, AStepCountsTheLeafsLookUp) {
    for (int i = 0; i < 4; ++i) add(i);
    ASSERT_EQ(db.keyfrst(s.v), 0);
    ASSERT_EQ(db.keynext(s.v), 0);  // settled on the leaf
    int acc = 0, red = 0, miss = 0;
    d_zerocachestats();
    ASSERT_EQ(db.keynext(s.v), 0);
    ASSERT_EQ(d_getcachestats(&acc, &red, &miss), 0);
    EXPECT_EQ(std::vector<int>({acc, red, miss}), std::vector<int>({1, 1, 0}));
    db.read(s.num);  // a data page becomes the last one found
    d_zerocachestats();
    ASSERT_EQ(db.keynext(s.v), 0);
    ASSERT_EQ(d_getcachestats(&acc, &red, &miss), 0);
    EXPECT_EQ(std::vector<int>({acc, red, miss}), std::vector<int>({1, 0, 0}));
    EXPECT_EQ(at_v(), 3);
}

// A cache in which every page of the files stays (and large enough for a
// scan's steps to fetch the records ahead).
class KeyScanCounts : public ::testing::Test {
protected:
    cache_pages cache{2048, 4};
    key_schema s;
    db_fixture db{s.b};

    // The data-table slot of a node of the small key file, -1 when none.
    int slot_of_node(std::int64_t node) const {
        for (int i = 0; i < db_pgtab_sz; ++i)
            if (db_lookup[i].task.v == db.task.v && db_lookup[i].file == s.small &&
                db_lookup[i].pageno == node)
                return i;
        return -1;
    }
};

// Each step of a scan over a tree of several levels looks up each node it
// reads once: the node the cursor stood in, and each node it climbs to or
// descends into.  The first look-up is redundant when that node was the
// last page found (a scan that reads nothing in between); nothing misses.
// Exactly the nodes read get the clock's used mark.
TEST_F(KeyScanCounts, EachStepCountsOneLookUpPerNodeItReads) {
    constexpr int n = 300;
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(db.fillnew(s.num, db.buf(s.num).put<std::int32_t>(s.v, (i * 7) % n)), 0);
    for (bool reads : {false, true}) {
        SCOPED_TRACE(reads ? "records read" : "keys only");
        ASSERT_EQ(db.keyfrst(s.v), 0);
        ASSERT_EQ(db.keynext(s.v), 0);  // the path found again
        const KEY_INFO* k = key_detail::kop.curkey;
        int steps = 0, up = 0, down = 0;
        for (int st = 0; st == 0 && !HasFailure();) {
            const int before = k->level;
            const std::int64_t from = k->node_path[before].node;
            if (reads) db.read(s.num);
            for (int i = 0; i < db_pgtab_sz; ++i) engine_test_set_used_mark(i, false);
            int acc = 0, red = 0, miss = 0;
            d_zerocachestats();
            st = db.keynext(s.v);
            ASSERT_EQ(d_getcachestats(&acc, &red, &miss), 0);
            if (st == DBS_NOTFOUND) break;
            ASSERT_EQ(st, 0);
            ++steps;
            // The key the step settled on (read without a page look-up).
            std::int32_t key = -1;
            ASSERT_EQ(dt_keyread(&key, &db.task), 0);
            ASSERT_EQ(key, steps + 1);
            const int after = k->level;
            const int moved = after > before ? after - before : before - after;
            up += after < before;
            down += after > before;
            EXPECT_EQ(acc, 1 + moved) << steps;
            EXPECT_EQ(red, reads ? 0 : 1) << steps;
            EXPECT_EQ(miss, 0) << steps;
            // The nodes read: the one stood in, and the path between.
            std::set<int> read{slot_of_node(from)};
            for (int l = std::min(before, after); l <= std::max(before, after); ++l)
                if (l != before || after == before) read.insert(slot_of_node(k->node_path[l].node));
            std::set<int> marked;
            for (int i = 0; i < db_pgtab_sz; ++i)
                if (engine_test_used_mark(i)) marked.insert(i);
            EXPECT_EQ(marked, read) << steps;
        }
        EXPECT_EQ(steps, n - 2);
        EXPECT_GT(up, 10);
        EXPECT_GT(down, 10);
    }
}

// A cache of 8 pages, and between two steps of a scan enough other pages
// read that the leaf's place in the cache holds another page.
class KeyScanSmallCache : public ::testing::Test {
protected:
    cache_pages cache{8};
    key_schema s;
    db_fixture db{s.b};
    db_fixture twin{s.b, 0, 0, "twin"};  // another task, files of the same numbers
};

TEST_F(KeyScanSmallCache, StepsAfterTheLeafLeftTheCacheReadItAgain) {
    std::vector<DB_ADDR> recs;
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(db.fillnew(s.num, db.buf(s.num).put<std::int32_t>(s.v, (i * 61) % 150)), 0);
        recs.push_back(db.current());
        ASSERT_EQ(db.fillnew(s.other, db.buf(s.other).put<std::int32_t>(s.w, i)), 0);
        ASSERT_EQ(twin.fillnew(s.num, twin.buf(s.num).put<std::int32_t>(s.v, 1000 + i)), 0);
    }
    std::vector<int> got;
    recbuf r = db.buf(s.num);
    for (int st = db.keyfrst(s.v); st == 0; st = db.keynext(s.v)) {
        got.push_back(db.field<std::int32_t>(s.v));
        // Every record of the data file and every node of the other field.
        for (DB_ADDR& a : recs) {
            ASSERT_EQ(dt_crset(&a, &db.task, 0), 0);
            ASSERT_EQ(dt_recread(r.data(), &db.task, 0), 0);
        }
        ASSERT_EQ(db.keylast(s.w), 0);
        for (int n = 0; n < 149; ++n) ASSERT_EQ(db.keyprev(s.w), 0);
        // The same pages of the other task's files.
        EXPECT_EQ(twin.scan(s.v).size(), 150u);
    }
    std::vector<int> want(150);
    for (int i = 0; i < 150; ++i) want[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(got, want);
}

}  // namespace

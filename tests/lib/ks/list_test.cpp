// Lists and chains.
#include "ks/list.h"

#include "ks/pfm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each element equals its index, so a list holding &v[3] reads back as 3. Lists store the
// pointers, which is why the array has to outlive every list.
int v[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// Passing nullptr as the node starts the walk, and passing the last node returned continues it.
// The result follows the forward links only, so the last node needs its own check through
// last_value.
std::vector<int> contents(const list_t* l) {
    std::vector<int> out;
    void* data = nullptr;
    for (list_node* n = list_next(l, nullptr, &data); n != nullptr; n = list_next(l, n, &data))
        out.push_back(*static_cast<int*>(data));
    return out;
}

// Gives -1 for an empty list, a value that v does not hold.
int last_value(const list_t* l) {
    void* data = nullptr;
    list_node* n = list_final(l, &data);
    return n == nullptr ? -1 : *static_cast<int*>(data);
}

// Every test runs on a heap list and on a list in a storage area.
class ListTest : public ::testing::TestWithParam<bool> {
protected:
    // For the heap runs area_ stays STG_AREA_NULL, which also tells TearDown that there is no area
    // to delete.
    void SetUp() override {
        if (GetParam()) area_ = stg_create_area(256);
    }
    // The lists go first: those made in the area have their nodes there, and deleting the area
    // earlier would leave list_destroy with freed memory.
    void TearDown() override {
        for (list_t* l : lists_) list_destroy(l);
        if (area_ != STG_AREA_NULL) stg_delete_area(&area_);
    }
    // Each list made here is destroyed by TearDown, so a test must not destroy it itself.
    list_t* make(std::uint32_t attrs = 0) {
        list_t* l = list_create(GetParam() ? area_ : STG_AREA_HEAP, attrs);
        lists_.push_back(l);
        return l;
    }
    stg_area area_ = STG_AREA_NULL;
    std::vector<list_t*> lists_;
};

TEST_P(ListTest, EmptyList) {
    list_t* l = make();
    // data starts non-null so that the checks prove both calls reset it to null when there is no
    // node.
    void* data = &v[1];
    EXPECT_EQ(list_next(l, nullptr, &data), nullptr);
    EXPECT_EQ(data, nullptr);
    data = &v[1];
    EXPECT_EQ(list_final(l, &data), nullptr);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(list_is_empty(l), 1);
    EXPECT_EQ(list_is_empty(nullptr), 1);
    EXPECT_EQ(list_length(l), 0);
    EXPECT_EQ(list_length(nullptr), 0);
}

TEST_P(ListTest, AppendInsertAndRemoveKeepFirstAndLast) {
    struct op {
        char kind;  // a append, i insert after the node of a value (-1 front), r remove
        int value;
        int where;
        std::vector<int> expect;
    };
    list_t* l = make();
    // Changes to a list raise the inhibit count while they run. The starting depth is kept because
    // the loop compares against it after each step.
    int depth = pfm_inhibit_count();
    // Remembers the node that holds each value, so the table can name nodes by value. An entry is
    // stale once its node is removed, and no later row refers to such a value.
    std::vector<list_node*> node_of(10, nullptr);
    const std::vector<op> ops = {
        {'i', 1, -1, {1}},  // insert at the front of an empty list: first and last
        {'a', 2, 0, {1, 2}},
        {'a', 3, 0, {1, 2, 3}},
        {'i', 0, -1, {0, 1, 2, 3}},
        {'i', 4, 3, {0, 1, 2, 3, 4}},  // after the last: new last
        {'i', 5, 1, {0, 1, 5, 2, 3, 4}},
        {'r', 4, 0, {0, 1, 5, 2, 3}},  // the last: its predecessor becomes last
        {'r', 0, 0, {1, 5, 2, 3}},     // the first
        {'r', 5, 0, {1, 2, 3}},        // a middle node
        {'a', 6, 0, {1, 2, 3, 6}},
        {'r', 1, 0, {2, 3, 6}},
        {'r', 2, 0, {3, 6}},
        {'r', 6, 0, {3}},
        {'r', 3, 0, {}},  // the only node: empty again
        {'a', 7, 0, {7}},
    };
    // The state is checked after each step, not just at the end. A wrong last pointer would not
    // show in a forward walk, but last_value reveals it at once; after removing 4, for instance,
    // it has to give 3.
    for (const op& o : ops) {
        switch (o.kind) {
        case 'a': node_of[o.value] = list_append(l, &v[o.value]); break;
        case 'i':
            node_of[o.value] =
                list_insert(l, o.where < 0 ? nullptr : node_of[o.where], &v[o.value]);
            break;
        case 'r': list_remove(l, node_of[o.value]); break;
        }
        EXPECT_EQ(contents(l), o.expect) << o.kind << o.value;
        EXPECT_EQ(list_length(l), static_cast<int>(o.expect.size()));
        EXPECT_EQ(list_is_empty(l), o.expect.empty() ? 1 : 0);
        EXPECT_EQ(last_value(l), o.expect.empty() ? -1 : o.expect.back());
        EXPECT_EQ(pfm_inhibit_count(), depth);  // every change left its inhibit
    }
}

TEST_P(ListTest, RemovingANodeOfAnotherListChangesNothing) {
    list_t* a = make();
    list_t* b = make();
    list_append(a, &v[1]);
    list_node* foreign = list_append(b, &v[2]);
    // Removal looks for the node in the list it is given. A node of b is not found in a, so
    // neither list changes.
    list_remove(a, foreign);
    EXPECT_EQ(contents(a), std::vector<int>{1});
    EXPECT_EQ(contents(b), std::vector<int>{2});
}

TEST_P(ListTest, DataAndAttributes) {
    // The attribute size is fixed per list at creation; each node of this one carries 12 bytes.
    list_t* l = make(12);
    list_node* n = list_append(l, &v[1]);
    EXPECT_EQ(list_get_data(l, n), &v[1]);
    list_set_data(l, n, &v[2]);
    EXPECT_EQ(list_get_data(l, n), &v[2]);
    std::uint32_t len = 0;
    void* attrs = list_get_attrs(l, n, &len);
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(attrs) % 8, 0u);
    // Eleven letters and the terminator fill the 12 bytes exactly. The pointer fetched earlier
    // sees the new text, because attributes are written in place.
    list_set_attrs(l, n, 12, "abcdefghijk");
    EXPECT_STREQ(static_cast<char*>(attrs), "abcdefghijk");
    // A shorter length replaces just the leading bytes: XYZ goes over abc without a terminator,
    // and the rest, with the old terminator, stays.
    list_set_attrs(l, n, 3, "XYZ");
    EXPECT_STREQ(static_cast<char*>(attrs), "XYZdefghijk");
}

TEST_P(ListTest, ConcatCopiesDataAndTheSmallerAttributeBlock) {
    struct concat_case {
        std::uint32_t from_attrs, to_attrs, copied;
    };
    // copied is the smaller of the two sizes: from 16 to 8 the tail is dropped, from 8 to 16 only
    // the first 8 bytes are filled.
    for (concat_case c : {concat_case{16, 8, 8}, concat_case{8, 16, 8}, concat_case{4, 4, 4}}) {
        list_t* from = make(c.from_attrs);
        list_t* to = make(c.to_attrs);
        list_append(to, &v[0]);
        const char* pattern = "0123456789abcdef";
        for (int i = 1; i <= 3; ++i)
            list_set_attrs(from, list_append(from, &v[i]), c.from_attrs, pattern);
        list_concat(to, from);
        // The nodes are copied, not moved, so from keeps its own three after the call.
        EXPECT_EQ(contents(to), (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(contents(from), (std::vector<int>{1, 2, 3}));
        void* data = nullptr;
        // Starts at the second node, since the first was in the target before the call and never
        // received the pattern.
        list_node* n = list_next(to, list_next(to, nullptr, &data), &data);
        for (; n != nullptr; n = list_next(to, n, &data)) {
            auto* a = static_cast<unsigned char*>(list_get_attrs(to, n, nullptr));
            EXPECT_EQ(std::memcmp(a, pattern, c.copied), 0);
            // In an area the rest reads as the area's fresh memory.
            if (GetParam() && c.to_attrs > c.copied) {
                EXPECT_TRUE(std::all_of(a + c.copied, a + c.to_attrs,
                                        [](unsigned char b) { return b == 0xFF; }));
            }
        }
    }
    list_t* empty = make();
    list_t* one = make();
    list_append(one, &v[5]);
    list_concat(one, empty);
    EXPECT_EQ(contents(one), std::vector<int>{5});
}

TEST_P(ListTest, ConcatOfAListWithItselfDoublesIt) {
    list_t* l = make(4);
    for (int i = 1; i <= 3; ++i) list_append(l, &v[i]);
    // The walk has to stop at the node that was last when the call began. Following the nodes it
    // appends would never end, because each step would add another one.
    list_concat(l, l);
    EXPECT_EQ(contents(l), (std::vector<int>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(last_value(l), 3);
}

// Bool() yields false and true, so each test runs once as OnHeap and once as InArea.
INSTANTIATE_TEST_SUITE_P(Storage, ListTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InArea" : "OnHeap"; });

// Nodes in an area belong to the area, so list_destroy gives nothing back and the used size is the
// same before and after. The list can still be read here only because the area is deleted last.
TEST(ListArea, DestroyLeavesTheAreaAlone) {
    stg_area a = stg_create_area(512);
    list_t* l = list_create(a, 8);
    for (int i = 0; i < 5; ++i) list_append(l, &v[i]);
    stg_area_info before, after;
    stg_area_get_info(a, &before);
    list_destroy(l);
    stg_area_get_info(a, &after);
    EXPECT_EQ(after.used, before.used);
    EXPECT_EQ(contents(l), (std::vector<int>{0, 1, 2, 3, 4}));  // the nodes are still there
    stg_delete_area(&a);
}

using ListDeathTest = ::testing::Test;

TEST_F(ListDeathTest, OversizedAttributesPanic) {
    list_t* l = list_create(STG_AREA_HEAP, 8);
    list_node* n = list_append(l, &v[0]);
    // Larger than the 9 bytes asked for, so the panic can only come from the list's limit of 8 and
    // not from reading past the source.
    char big[16] = {};
    EXPECT_DEATH(list_set_attrs(l, n, 9, big),
                 "Attempt to store 9 attribute bytes in list providing 8 bytes");
    // The death check runs its statement in a child process, so the list is still intact in this
    // one and has to be destroyed.
    list_destroy(l);
}

// ---- Chains ----------------------------------------------------------------

struct item {
    int value;
    // The link is part of the item, so chaining allocates nothing, and an item must stay alive
    // while it is linked. All null means not in a chain; insertion sets data to the item, which is
    // how chain() gets back to the value.
    llist_d link{nullptr, nullptr, nullptr};
};

// An empty chain has two forms: a head never used, with null links, and an emptied one that points
// to itself. Each step also checks the back link of the next element, and on the last element that
// covers head->prev.
std::vector<int> chain(const llist_d* head) {
    std::vector<int> out;
    if (head->next == nullptr) return out;
    for (const llist_d* e = head->next; e != head; e = e->next) {
        EXPECT_EQ(e->next->prev, e);
        out.push_back(static_cast<item*>(e->data)->value);
    }
    return out;
}

// Negative, zero or positive as a sorts before, with or after b. Plain subtraction is enough for
// the small values used here.
int by_value(void* a, void* b) {
    return static_cast<item*>(a)->value - static_cast<item*>(b)->value;
}

TEST(Chain, FrontAndEndInsertion) {
    llist_d head{nullptr, nullptr, nullptr};
    item a{1}, b{2}, c{3};
    // The first insertion into a null head makes the ring: the head points to b both ways, and b
    // points back to the head.
    llist_d_insert(&head, &b, &b.link, LLIST_D_AT_FRONT);
    EXPECT_EQ(head.next, &b.link);
    EXPECT_EQ(head.prev, &b.link);
    EXPECT_EQ(b.link.next, &head);
    llist_d_insert(&head, &c, &c.link, LLIST_D_AT_END);
    llist_d_insert(&head, &a, &a.link, LLIST_D_AT_FRONT);
    EXPECT_EQ(chain(&head), (std::vector<int>{1, 2, 3}));
}

// The new element goes in front of the first one that does not compare lower. The new 5 therefore
// passes 3 and stops at the old 5, 1 goes to the front, and 9 passes all of them and ends up last.
TEST(Chain, OrderedInsertionPutsNewBeforeEquals) {
    llist_d head{nullptr, nullptr, nullptr};
    item three{3}, five{5}, seven{7}, new_five{5}, one{1}, nine{9};
    // This chain is built in order by hand, since ordered insertion relies on the elements already
    // being sorted.
    for (item* i : {&three, &five, &seven}) llist_d_insert(&head, i, &i->link, LLIST_D_AT_END);
    llist_d_insert(&head, &new_five, &new_five.link, by_value);
    llist_d_insert(&head, &one, &one.link, by_value);
    llist_d_insert(&head, &nine, &nine.link, by_value);
    EXPECT_EQ(chain(&head), (std::vector<int>{1, 3, 5, 5, 7, 9}));
    EXPECT_EQ(three.link.next, &new_five.link);  // the new 5 comes first
    llist_d empty{nullptr, nullptr, nullptr};
    item only{4};
    llist_d_insert(&empty, &only, &only.link, by_value);
    EXPECT_EQ(chain(&empty), std::vector<int>{4});
}

TEST(Chain, InsertBeforeRemoveAndReinsert) {
    llist_d head{nullptr, nullptr, nullptr};
    item a{1}, b{2}, c{3};
    // Inserting before the head means at the end, as the ring closes there. It also works on a
    // head whose links are still null.
    llist_d_insert_before(&head, &c, &c.link, &head);
    llist_d_insert_before(&head, &a, &a.link, &c.link);
    llist_d_insert_before(&head, &b, &b.link, &c.link);
    EXPECT_EQ(chain(&head), (std::vector<int>{1, 2, 3}));
    // Removal returns the data pointer and then clears the whole link, so the element can be
    // inserted again, as happens below.
    EXPECT_EQ(llist_d_remove(&b.link), &b);
    EXPECT_EQ(b.link.next, nullptr);
    EXPECT_EQ(b.link.prev, nullptr);
    EXPECT_EQ(b.link.data, nullptr);
    EXPECT_EQ(chain(&head), (std::vector<int>{1, 3}));
    llist_d_insert(&head, &b, &b.link, LLIST_D_AT_END);
    EXPECT_EQ(chain(&head), (std::vector<int>{1, 3, 2}));
    llist_d_remove(&a.link);
    llist_d_remove(&c.link);
    llist_d_remove(&b.link);
    EXPECT_EQ(head.next, &head);  // emptied, still circular
    EXPECT_EQ(head.prev, &head);
}

TEST(Chain, RemoveListClearsEveryElement) {
    llist_d head{nullptr, nullptr, nullptr};
    llist_d_remove_list(&head);  // empty: unchanged
    EXPECT_EQ(head.next, nullptr);
    item items[4] = {{1}, {2}, {3}, {4}};
    for (item& i : items) llist_d_insert(&head, &i, &i.link, LLIST_D_AT_END);
    // Each link is cleared, not just the head, so no item is left pointing into the old ring. The
    // items themselves are not freed; here they live on the stack.
    llist_d_remove_list(&head);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    for (item& i : items) {
        EXPECT_EQ(i.link.next, nullptr);
        EXPECT_EQ(i.link.prev, nullptr);
        EXPECT_EQ(i.link.data, nullptr);
    }
    llist_d_remove_list(&head);  // self-linked: unchanged
    EXPECT_EQ(head.next, &head);
}

using ChainDeathTest = ::testing::Test;

TEST_F(ChainDeathTest, RemovingAnUnlinkedElementFailsTheAssertion) {
    item loose{1};
    // A link with null neighbours is stopped by the assertion before they are used. The expected
    // text is a regular expression, so its parentheses are escaped.
    EXPECT_DEATH(llist_d_remove(&loose.link),
                 R"(PFM_ASSERT:\(elem->next != NULL && elem->prev != NULL\) failed)");
}

}  // namespace

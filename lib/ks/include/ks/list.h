// Lists and chains.
//
// A list (list_create and its family) is a singly linked list of nodes, each
// carrying the caller's data pointer (never copied or freed by the list) and
// a fixed number of attribute bytes, allocated in a storage area or, for the
// heap marker STG_AREA_HEAP, on the guarded heap.  Changes are made with
// raises inhibited, so a raise never finds a list half linked.  Exhaustion
// while making a node prints an error and panics.
//
// A chain (llist_d_insert and its family) is an intrusive circular doubly
// linked list: the caller embeds an llist_d element in its own record and
// hands it in at each insertion, so chaining allocates nothing.  A chain has a
// head element of its own, whose data is unused; a head with null links is an
// empty chain, and an emptied chain stays circular (linked to itself).
//
// Neither kind takes a lock; callers serialise the use of one list or chain.
#pragma once

#include <cstdint>

#include "ks/imsg.h"
#include "ks/stg.h"

// The list messages ("ks_lib", "ks/list", set 7, 3 messages).
extern const imsg_msg_table _list_ks_msg_table;

struct list_node {
    list_node* next;  // null for the last
    void* data;
    // attribute block of the list's attribute bytes follows, 8-byte aligned
};

struct list_t {
    list_node* first;
    list_node* last;
    stg_area area;             // the list's area, or STG_AREA_HEAP
    std::uint32_t attr_bytes;  // attribute bytes of every node
};

list_t* list_create(stg_area area, std::uint32_t attr_bytes);
// A heap list frees its nodes and record; a list in an area does nothing.
void list_destroy(list_t* list);
// 1 when the list is null or empty.
int list_is_empty(const list_t* list);
// The last node and its data (null and null when empty).
list_node* list_final(const list_t* list, void** data);
list_node* list_append(list_t* list, void* data);
// After node, or at the front for a null node.
list_node* list_insert(list_t* list, list_node* node, void* data);
// Unlinks a node of the list; a heap list frees it.
void list_remove(list_t* list, list_node* node);
// The node after node (the first for null) and its data; null, null at the end.
list_node* list_next(const list_t* list, const list_node* node, void** data);
// Appends copies of other's nodes: data and min(both attribute sizes) bytes.
void list_concat(list_t* list, const list_t* other);
// len must not exceed the list's attribute bytes (else an error and a panic).
void list_set_attrs(list_t* list, list_node* node, std::uint32_t len, const void* src);
// The node's attribute block; the list's attribute bytes through len.
void* list_get_attrs(const list_t* list, list_node* node, std::uint32_t* len);
void list_set_data(list_t* list, list_node* node, void* data);
void* list_get_data(const list_t* list, const list_node* node);
// 0 for a null list.
int list_length(const list_t* list);

// ---- Chains ----------------------------------------------------------------

struct llist_d {
    llist_d* next;
    llist_d* prev;
    void* data;
};

inline constexpr int LLIST_D_AT_END = 0;
inline constexpr int LLIST_D_AT_FRONT = 1;
// Orders new data against an element's data; the new element goes before the
// first element for which it returns <= 0.
using llist_d_order_fn = int (*)(void* new_data, void* elem_data);

// mode LLIST_D_AT_END (before the head) or LLIST_D_AT_FRONT (after it).
void llist_d_insert(llist_d* head, void* data, llist_d* elem, int mode);
// Ordered insertion; equal elements stay after the new one.
void llist_d_insert(llist_d* head, void* data, llist_d* elem, llist_d_order_fn order);
// Links elem right before successor (the head or an element of its chain).
void llist_d_insert_before(llist_d* head, void* data, llist_d* elem, llist_d* successor);
// Unlinks elem, clears its fields and returns its data.
void* llist_d_remove(llist_d* elem);
// Unlinks and clears every element, front first.
void llist_d_remove_list(llist_d* head);

// Lists and chains.
#include "ks/list.h"

#include <algorithm>
#include <cstring>

#include "ks/pfm.h"

namespace {

// Keeps two kinds of sequence: list_t, singly linked with nodes allocated here, and llist_d
// chains, circular and doubly linked through elements the caller supplies. List functions allocate
// a node first and relink it under no_raise, so a raise finds the list either as it was or fully
// changed. Chain functions neither allocate nor hold raises off. Nothing here takes a lock, so
// callers that share a list or chain between threads must do so.
const char* const list_texts[] = {
    "Storage allocation returned null pointer, file %s, line %d.\n",
    "Attempt to store %d attribute bytes in list providing %d bytes.\n",
    "Unable to allocate storage\n",
};
const std::int16_t list_numbers[] = {2, 3, 4};

}  // namespace

const imsg_msg_table _list_ks_msg_table = {
    "ks_lib", "ks/list", 7, 3, list_texts, list_numbers,
};

namespace {

// These are positions in list_texts and list_numbers; all three must keep the same order.
enum : int { MSG_NULL_STORAGE = 0, MSG_ATTRS_TOO_LONG = 1, MSG_NO_STORAGE = 2 };

// Nodes carry their attribute block right behind the two links.
constexpr std::size_t node_header = 16;
// Were list_node larger than 16 bytes, writing attributes would overwrite its fields.
static_assert(sizeof(list_node) <= node_header);

// Raises are held off while links change, so a raise never sees half a change.
class no_raise {
public:
    no_raise() { pfm_inhibit(); }
    // pfm_enable can throw a raise that was held back. Destructors are noexcept by default, and
    // without noexcept(false) that throw would end the process.
    ~no_raise() noexcept(false) { pfm_enable(); }
    no_raise(const no_raise&) = delete;
    no_raise& operator=(const no_raise&) = delete;
};

// Does not return null: a failed allocation prints its message and aborts, so callers use the
// result unchecked.
void* list_storage(stg_area area, std::uint32_t len) {
    void* p = stg_alloc(area, len);
    if (p == nullptr) {
        imsg_print(IMSG_ERROR, &_list_ks_msg_table, MSG_NO_STORAGE);
        PFM_PANIC();
    }
    return p;
}

// Only heap storage is freed piece by piece; nodes from other areas are left to their area.
bool on_heap(const list_t* list) {
    return list->area == STG_AREA_HEAP;
}

unsigned char* attrs_of(list_node* node) {
    return reinterpret_cast<unsigned char*>(node) + node_header;
}
const unsigned char* attrs_of(const list_node* node) {
    return reinterpret_cast<const unsigned char*>(node) + node_header;
}

// The attribute bytes are not set here. With attr_bytes 24 the node takes 16 + 24 = 40 bytes.
list_node* make_node(list_t* list, void* data) {
    auto* node = static_cast<list_node*>(list_storage(list->area, node_header + list->attr_bytes));
    node->next = nullptr;
    node->data = data;
    return node;
}

void link_last(list_t* list, list_node* node) {
    no_raise guard;
    node->next = nullptr;
    if (list->last == nullptr)
        list->first = node;
    else
        list->last->next = node;
    list->last = node;
}

}  // namespace

list_t* list_create(stg_area area, std::uint32_t attr_bytes) {
    auto* list = static_cast<list_t*>(list_storage(area, sizeof(list_t)));
    list->first = nullptr;
    list->last = nullptr;
    list->area = area;
    list->attr_bytes = attr_bytes;
    return list;
}

// Frees the nodes and the list but not what the data pointers refer to. A null list, or one
// outside the heap, is left as it is.
void list_destroy(list_t* list) {
    if (list == nullptr || !on_heap(list)) return;
    list_node* node = list->first;
    while (node != nullptr) {
        list_node* next = node->next;
        stg_free(node);
        node = next;
    }
    stg_free(list);
}

int list_is_empty(const list_t* list) {
    return (list == nullptr || list->last == nullptr) ? 1 : 0;
}

list_node* list_final(const list_t* list, void** data) {
    list_node* last = list != nullptr ? list->last : nullptr;
    if (data != nullptr) *data = last != nullptr ? last->data : nullptr;
    return last;
}

list_node* list_append(list_t* list, void* data) {
    list_node* node = make_node(list, data);
    link_last(list, node);
    return node;
}

// A null node inserts at the front, any other inserts right after it. That node must belong to
// this list, which is not checked.
list_node* list_insert(list_t* list, list_node* node, void* data) {
    list_node* added = make_node(list, data);
    no_raise guard;
    if (node == nullptr) {
        added->next = list->first;
        list->first = added;
        if (list->last == nullptr) list->last = added;
    } else {
        added->next = node->next;
        node->next = added;
        if (list->last == node) list->last = added;
    }
    return added;
}

void list_remove(list_t* list, list_node* node) {
    {
        no_raise guard;
        if (list->first == node) {
            list->first = node->next;
            if (list->last == node) list->last = nullptr;
        } else {
            // Nodes have no back link, so the predecessor is searched for from the front; removing
            // near the end of a long list costs a full walk.
            list_node* pred = list->first;
            while (pred != nullptr && pred->next != node) pred = pred->next;
            // A node that is not in the list is left alone: freeing it
            // would hand its owner's memory back twice.
            if (pred == nullptr) return;
            pred->next = node->next;
            if (list->last == node) list->last = pred;
        }
    }
    if (on_heap(list)) stg_free(node);
}

// Null as node starts a walk, and a null result ends it. To remove while walking, fetch the next
// node first, since list_remove frees a heap node.
list_node* list_next(const list_t* list, const list_node* node, void** data) {
    list_node* next = node != nullptr ? node->next : (list != nullptr ? list->first : nullptr);
    if (data != nullptr) *data = next != nullptr ? next->data : nullptr;
    return next;
}

void list_concat(list_t* list, const list_t* other) {
    if (other == nullptr || other->first == nullptr) return;
    // Copies only what both blocks can hold: 8 bytes when the lists have 8 and 24. The nodes are
    // new, but their data pointers are shared with the other list.
    std::uint32_t n = std::min(list->attr_bytes, other->attr_bytes);
    // Stop at the node that was last on entry: concatenating a list to
    // itself would otherwise walk into the copies it appends.
    const list_node* stop = other->last;
    for (const list_node* src = other->first; src != nullptr; src = src->next) {
        list_node* node = make_node(list, src->data);
        std::memcpy(attrs_of(node), attrs_of(src), n);
        link_last(list, node);
        if (src == stop) break;
    }
}

// A shorter len leaves the remaining attribute bytes as they were; a longer one than the list
// provides aborts.
void list_set_attrs(list_t* list, list_node* node, std::uint32_t len, const void* src) {
    if (len > list->attr_bytes) {
        imsg_print(IMSG_ERROR, &_list_ks_msg_table, MSG_ATTRS_TOO_LONG, static_cast<int>(len),
                   static_cast<int>(list->attr_bytes));
        PFM_PANIC();
    }
    std::memcpy(attrs_of(node), src, len);
}

// Gives the node's own block, not a copy, so writes go into the node and the pointer ends with it.
// len receives the list's block size, not the length last stored.
void* list_get_attrs(const list_t* list, list_node* node, std::uint32_t* len) {
    if (len != nullptr) *len = list->attr_bytes;
    return attrs_of(node);
}

void list_set_data(list_t*, list_node* node, void* data) {
    node->data = data;
}

void* list_get_data(const list_t*, const list_node* node) {
    return node->data;
}

int list_length(const list_t* list) {
    int n = 0;
    for (const list_node* node = list != nullptr ? list->first : nullptr; node != nullptr;
         node = node->next)
        ++n;
    return n;
}

// ---- Chains ----------------------------------------------------------------

void llist_d_insert_before(llist_d* head, void* data, llist_d* elem, llist_d* successor) {
    // A head with a null link counts as an empty chain and is made to point at itself, so the
    // linking below needs no null tests.
    if (head->next == nullptr || head->prev == nullptr) {
        head->next = head;
        head->prev = head;
    }
    elem->data = data;
    elem->next = successor;
    elem->prev = successor->prev;
    // Must run before successor->prev changes; the other way round, elem would become its own
    // successor.
    successor->prev->next = elem;
    successor->prev = elem;
}

void llist_d_insert(llist_d* head, void* data, llist_d* elem, int mode) {
    // Done here as well because head->next is read below, before llist_d_insert_before could set
    // it up.
    if (head->next == nullptr || head->prev == nullptr) {
        head->next = head;
        head->prev = head;
    }
    // In a circular chain, before head is the end and before head->next is the front.
    llist_d_insert_before(head, data, elem, mode == LLIST_D_AT_FRONT ? head->next : head);
}

void llist_d_insert(llist_d* head, void* data, llist_d* elem, llist_d_order_fn order) {
    if (order == nullptr) {
        llist_d_insert(head, data, elem, LLIST_D_AT_END);
        return;
    }
    if (head->next == nullptr || head->prev == nullptr) {
        head->next = head;
        head->prev = head;
    }
    // Expects a chain already in order. The walk stops at the first element that does not sort
    // before the new one, so equals go in front: a new 3 in 1, 3, 3 lands right after the 1.
    llist_d* e = head->next;
    while (e != head && order(data, e->data) > 0) e = e->next;
    llist_d_insert_before(head, data, elem, e);
}

void* llist_d_remove(llist_d* elem) {
    // Removal clears both links, so removing the same element twice stops here.
    PFM_ASSERT(elem->next != NULL && elem->prev != NULL);
    void* data = elem->data;
    elem->prev->next = elem->next;
    elem->next->prev = elem->prev;
    elem->next = nullptr;
    elem->prev = nullptr;
    elem->data = nullptr;
    return data;
}

// Unlinks every element but frees neither elements nor data, which stay with the caller. Their
// cleared links make a later llist_d_remove fail its assertion, and the head is left as an empty
// chain ready for use.
void llist_d_remove_list(llist_d* head) {
    if (head->next == nullptr || head->prev == nullptr || head->next == head) return;
    llist_d* e = head->next;
    while (e != head) {
        llist_d* next = e->next;
        e->next = nullptr;
        e->prev = nullptr;
        e->data = nullptr;
        e = next;
    }
    head->next = head;
    head->prev = head;
}

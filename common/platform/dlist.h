// Circular doubly linked list with the node embedded in the item.
//
// A list is a head node; an empty list's head points to itself both ways.
// The list never owns its items and never allocates: every operation is a
// handful of pointer moves.  A walk that may delete the current item reads
// the next one first (see dlist_for_each_safe).
#pragma once
#include <cstddef>

struct dlist_node {
    dlist_node* next;
    dlist_node* prev;
};

// Makes `head` an empty list (a static head may also be initialised as
// `dlist_node h = {&h, &h};`).
inline void dlist_init(dlist_node* head)
{
    head->next = head;
    head->prev = head;
}

// Links `node` in between two adjacent nodes.
inline void dlist_insert(dlist_node* node, dlist_node* prev, dlist_node* next)
{
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}

// Appends `node` as the last item of the list.
inline void dlist_add_tail(dlist_node* node, dlist_node* head)
{
    dlist_insert(node, head->prev, head);
}

// Makes two nodes adjacent, unlinking whatever lay between them.
inline void dlist_join(dlist_node* prev, dlist_node* next)
{
    next->prev = prev;
    prev->next = next;
}

// Unlinks `node` and empties its links, so a stale use faults at once.
inline void dlist_del(dlist_node* node)
{
    dlist_join(node->prev, node->next);
    node->next = nullptr;
    node->prev = nullptr;
}

inline bool dlist_empty(const dlist_node* head)
{
    return head->next == head;
}

// The item of type `type` (standard layout) that embeds `node` as `member`.
#define DLIST_ITEM(node, type, member) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(node) - offsetof(type, member)))

// Walks the list; the body may dlist_del (and free) the current item.
#define dlist_for_each_safe(pos, tmp, head) \
    for (dlist_node *pos = (head)->next, *tmp = pos->next; pos != (head); pos = tmp, tmp = pos->next)

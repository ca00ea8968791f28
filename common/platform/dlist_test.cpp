/*
 * Checks the embedded list through its links: walk() reads the values forwards and backwards and
 * expects both to agree, so a change that mends only one direction fails. The items are locals of
 * each test, which works because the list only links them and never frees.
 */
#include "common/platform/dlist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct item {
    int value;
    dlist_node node;
};

std::vector<int> walk(dlist_node* head)
{
    std::vector<int> out;
    for (dlist_node* p = head->next; p != head; p = p->next) out.push_back(DLIST_ITEM(p, item, node)->value);
    // The reverse walk must agree: every prev link is kept with its next.
    std::vector<int> back;
    for (dlist_node* p = head->prev; p != head; p = p->prev) back.insert(back.begin(), DLIST_ITEM(p, item, node)->value);
    EXPECT_EQ(out, back);
    return out;
}

TEST(Dlist, AddDeleteAndWalk)
{
    dlist_node head = {&head, &head};
    EXPECT_TRUE(dlist_empty(&head));
    item a{1, {}}, b{2, {}}, c{3, {}};
    dlist_add_tail(&a.node, &head);
    dlist_add_tail(&b.node, &head);
    dlist_add_tail(&c.node, &head);
    EXPECT_FALSE(dlist_empty(&head));
    EXPECT_EQ(walk(&head), (std::vector<int>{1, 2, 3}));

    item d{4, {}};
    dlist_insert(&d.node, &a.node, &b.node);
    EXPECT_EQ(walk(&head), (std::vector<int>{1, 4, 2, 3}));

    dlist_del(&b.node);
    EXPECT_EQ(b.node.next, nullptr);
    EXPECT_EQ(b.node.prev, nullptr);
    EXPECT_EQ(walk(&head), (std::vector<int>{1, 4, 3}));

    // Deleting while walking, the safe way.
    dlist_for_each_safe(pos, tmp, &head) {
        // The macro read tmp before the body ran, so the walk survives dlist_del emptying the
        // links of pos; 1 and 4 go, 3 stays.
        if (DLIST_ITEM(pos, item, node)->value != 3) dlist_del(pos);
    }
    EXPECT_EQ(walk(&head), (std::vector<int>{3}));
    dlist_del(&c.node);
    EXPECT_TRUE(dlist_empty(&head));
    EXPECT_EQ(head.prev, &head);
}

TEST(Dlist, JoinCutsOutWhatLiesBetween)
{
    dlist_node head;
    dlist_init(&head);
    item v[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    for (item& i : v) dlist_add_tail(&i.node, &head);
    // Items 1 and 2 drop out together, but unlike after dlist_del their own links stay set.
    dlist_join(&v[0].node, &v[3].node);
    EXPECT_EQ(walk(&head), (std::vector<int>{0, 3}));
}

}  // namespace

/*
 * Checks the table-list functions by turning text into a ring, reading the ring back as a vector
 * of strings and comparing that with the expected rows. The field tests split plain strings with
 * no ring at all, and the last test takes a ring through a settings key and back, editing nodes by
 * hand in between.
 */
#include "common/platform/tblst.h"

#include "common/platform/nvram.h"
#include "tests/support/harness.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The head starts out linked to itself because tblst_item_alloc appends through head->prev. The
// nodes point at this head's address, so a List must not be copied.
struct List {
    tblst_item head{&head, &head, nullptr};
    ~List() { tblst_item_free(&head); }
    std::vector<std::string> rows() const
    {
        std::vector<std::string> r;
        // A std::string cannot be built from a null pointer, so a node without text shows up as a
        // marker.
        for (const tblst_item* it = head.next; it != &head; it = it->next) r.push_back(it->text ? it->text : "<null>");
        return r;
    }
};

TEST(TableList, RowsOfRealisticClientLists)
{
    struct Case {
        const char* text;
        std::vector<std::string> rows;
    };
    // Expected rows leave out empty ones: "a;;b;" has three terminators but gives two nodes.
    const Case cases[] = {
        {"1,3,1.2.3.4,5001,10,,,,0,0;2,4,center.example,6001,30,,,,0,0;",
         {"1,3,1.2.3.4,5001,10,,,,0,0", "2,4,center.example,6001,30,,,,0,0"}},
        {"3,,60,,,1,,,,0;", {"3,,60,,,1,,,,0"}},
        {"", {}},
        {";;;", {}},
        {"a;;b;", {"a", "b"}},
        {"last row without end", {"last row without end"}},
        {"x;y", {"x", "y"}},
    };
    for (const auto& c : cases) {
        List l;
        EXPECT_EQ(tblst_item_alloc(&l.head, c.text), static_cast<int>(c.rows.size())) << c.text;
        EXPECT_EQ(l.rows(), c.rows) << c.text;
    }
    List none;
    // Null text adds nothing and is not an error; -1 is kept for a null head or a failed
    // allocation.
    EXPECT_EQ(tblst_item_alloc(&none.head, nullptr), 0);
}

TEST(TableList, AppendsToWhatIsThereAndFreeEmptiesTheRing)
{
    List l;
    ASSERT_EQ(tblst_item_alloc(&l.head, "a;b;"), 2);
    ASSERT_EQ(tblst_item_alloc(&l.head, "c;"), 1);
    EXPECT_EQ(l.rows(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(l.head.prev->prev->next, l.head.prev);  // links both ways
    // The destructor frees this ring again, which works because freeing links the head back to
    // itself.
    tblst_item_free(&l.head);
    EXPECT_EQ(l.head.next, &l.head);
    EXPECT_EQ(l.head.prev, &l.head);
}

TEST(TableList, FieldsSplitInPlaceAndNeverPastMax)
{
    struct Case {
        const char* row;
        int max;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"1,3,1.2.3.4,5001,10,,,,0,0", 14, {"1", "3", "1.2.3.4", "5001", "10", "", "", "", "0", "0"}},
        {"1,3,1.2.3.4,5001,10,,,,0,0", 3, {"1", "3", "1.2.3.4"}},
        {"", 4, {""}},
        {"a,", 4, {"a", ""}},
        {",", 1, {""}},
        {"only", 1, {"only"}},
        {"a,b", 0, {}},
    };
    for (const auto& c : cases) {
        std::string row = c.row;
        // The extra slot past max holds the sentinel, so a write beyond the limit shows up as a
        // changed pointer.
        std::vector<char*> fields(static_cast<size_t>(c.max) + 1, nullptr);
        char sentinel = 0;
        fields[static_cast<size_t>(c.max)] = &sentinel;
        int n = tblst_item_fields(row.data(), fields.data(), c.max);
        ASSERT_EQ(n, static_cast<int>(c.fields.size())) << c.row << " max " << c.max;
        for (int i = 0; i < n; ++i) EXPECT_EQ(std::string(fields[static_cast<size_t>(i)]), c.fields[static_cast<size_t>(i)]);
        EXPECT_EQ(fields[static_cast<size_t>(c.max)], &sentinel) << "wrote past max for " << c.row;
    }
}

TEST(TableList, WritesBackWhatCallersChanged)
{
    rtest::PrivateRoot root;
    root.enter();
    const char* text = "1,3,1.2.3.4,5001,10,,,,0,0;2,4,center.example,6001,30,,,,0,0;";
    nvram_set("dtu_clientmode", text);
    List l;
    ASSERT_EQ(tblst_item_alloc(&l.head, nvram_safe_get("dtu_clientmode")), 2);
    ASSERT_EQ(tblst_item_setnvram(&l.head, "dtu_clientmode"), 0);
    EXPECT_STREQ(nvram_safe_get("dtu_clientmode"), text);

    // A caller replaces one row text and drops another; a node without text is skipped.
    tblst_item* first = l.head.next;
    std::free(first->text);
    // The new text must come from malloc, as strdup's does, because tblst_item_free passes it to
    // free.
    first->text = strdup("1,3,10.0.0.1,5002,10,,,,0,0");
    std::free(first->next->text);
    first->next->text = nullptr;
    ASSERT_EQ(tblst_item_alloc(&l.head, "3,,60,,,1,,,,0"), 1);
    ASSERT_EQ(tblst_item_setnvram(&l.head, "dtu_clientmode"), 0);
    EXPECT_STREQ(nvram_safe_get("dtu_clientmode"), "1,3,10.0.0.1,5002,10,,,,0,0;3,,60,,,1,,,,0;");

    List empty;
    // An empty ring overwrites the old list with an empty string.
    ASSERT_EQ(tblst_item_setnvram(&empty.head, "dtu_clientmode"), 0);
    EXPECT_STREQ(nvram_safe_get("dtu_clientmode"), "");
}

}  // namespace

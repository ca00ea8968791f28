// Table lists: "row;row;...;" with fields separated by ','.
//
// Empty rows (";;") are skipped.  A last row without its ';' still counts,
// because integrators typing a list by hand often leave it off; the list is
// written back with every row ended by ';'.
#include "common/platform/tblst.h"

#include "common/platform/nvram.h"

#include <cstdlib>
#include <cstring>
#include <string>

int tblst_item_alloc(tblst_item* head, const char* text)
{
    if (!head) return -1;
    if (!text) return 0;
    int added = 0;
    const char* p = text;
    while (*p) {
        const char* end = std::strchr(p, ';');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (len > 0) {
            auto* node = static_cast<tblst_item*>(std::malloc(sizeof(tblst_item)));
            char* row = static_cast<char*>(std::malloc(len + 1));
            if (!node || !row) {
                std::free(node);
                std::free(row);
                return -1;
            }
            std::memcpy(row, p, len);
            row[len] = '\0';
            node->text = row;
            node->next = head;
            node->prev = head->prev;
            head->prev->next = node;
            head->prev = node;
            ++added;
        }
        if (!end) break;
        p = end + 1;
    }
    return added;
}

// The last field ends at its own ','; anything beyond max fields is dropped.
int tblst_item_fields(char* row, char** fields, int max)
{
    if (!row || !fields || max <= 0) return 0;
    int n = 0;
    char* p = row;
    for (;;) {
        fields[n++] = p;
        char* comma = std::strchr(p, ',');
        if (comma) *comma = '\0';
        if (!comma || n >= max) break;
        p = comma + 1;
    }
    return n;
}

int tblst_item_setnvram(tblst_item* head, const char* key)
{
    if (!head || !key) return -1;
    std::string list;
    for (tblst_item* it = head->next; it && it != head; it = it->next) {
        if (!it->text) continue;
        list += it->text;
        list += ';';
    }
    return nvram_set(key, list.c_str()) == 0 ? 0 : -1;
}

void tblst_item_free(tblst_item* head)
{
    if (!head) return;
    tblst_item* it = head->next;
    while (it && it != head) {
        tblst_item* next = it->next;
        std::free(it->text);
        std::free(it);
        it = next;
    }
    head->next = head;
    head->prev = head;
}

// The table-list parser on arbitrary settings text: split into rows, each row
// into fields, and the rows written back must parse to the same rows.
#include "common/platform/tblst.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // settings texts end at the first NUL
    tblst_item head{&head, &head, nullptr};
    int rows = tblst_item_alloc(&head, text.c_str());
    if (rows < 0) std::abort();

    std::string back;
    int seen = 0;
    for (tblst_item* it = head.next; it != &head; it = it->next) {
        ++seen;
        if (!it->text || !it->text[0] || std::strchr(it->text, ';')) std::abort();
        back += it->text;
        back += ';';
        std::string row = it->text;
        char* fields[14];
        int n = tblst_item_fields(row.data(), fields, 14);
        if (n < 1 || n > 14) std::abort();
        for (int i = 0; i < n; ++i)
            if (std::strchr(fields[i], ',')) std::abort();
    }
    if (seen != rows) std::abort();

    tblst_item again{&again, &again, nullptr};
    if (tblst_item_alloc(&again, back.c_str()) != rows) std::abort();
    tblst_item* a = head.next;
    for (tblst_item* b = again.next; b != &again; b = b->next, a = a->next)
        if (std::strcmp(a->text, b->text) != 0) std::abort();
    tblst_item_free(&again);
    tblst_item_free(&head);
    return 0;
}

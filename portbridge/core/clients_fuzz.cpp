// Rows of dtu_clientmode come from the serial configuration protocol: any
// text must split into bounded, terminated fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/platform/tblst.h"
#include "core/link.h"

namespace {
template <size_t N>
void check_text(const char (&f)[N])
{
    if (strnlen(f, N) >= N) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // a setting holds no NUL
    tblst_item head;
    head.next = head.prev = &head;
    head.text = nullptr;
    tblst_item_alloc(&head, text.c_str());
    for (tblst_item* it = head.next; it != &head; it = it->next) {
        client_row row;
        if (client_row_parse(it->text, &row) < 0) continue;
        check_text(row.devid);
        check_text(row.host);
        check_text(row.reg_str);
        check_text(row.heart_str);
        check_text(row.number);
        check_text(row.prefix_str);
        const dtu_trans_ops* t;
        const dtu_proto_ops* p;
        if (client_type_ops(row.type, &t, &p) && (!t || !p)) std::abort();
    }
    tblst_item_free(&head);
    return 0;
}

// The client-list helpers on arbitrary texts: csv_set_field changes exactly
// one field, and cli_list_ensure_entries leaves a list with two well-formed
// entries (or, when there is no room for them, the list as it was).
#include "services/cfg_list.h"

#include "common/platform/nvram.h"
#include "common/platform/tblst.h"
#include "services/svc_fuzzkit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int well_formed(const char* list)
{
    tblst_item head{&head, &head, nullptr};
    if (tblst_item_alloc(&head, list) < 0) std::abort();
    int good = 0;
    for (tblst_item* it = head.next; it != &head; it = it->next) {
        char* f[CLI_FIELDS_MAX];
        if (tblst_item_fields(it->text, f, CLI_FIELDS_MAX) >= CLI_FIELDS_WELL_FORMED) ++good;
    }
    tblst_item_free(&head);
    return good;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = svcfuzz::enter_root();
    if (!ready || size < 1 || size > 2048) return 0;
    // byte 0: field number; then text NUL value.
    int n = data[0] % 16;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t cut = rest.find('\0');
    std::string text = rest.substr(0, cut);
    std::string value = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

    char* t = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(t, text.c_str(), text.size() + 1);
    t = csv_set_field(t, reinterpret_cast<const uint8_t*>(value.data()), static_cast<int>(value.size()), n);
    std::string got(t);
    std::free(t);
    long commas = std::count(text.begin(), text.end(), ',');
    if (n > commas) {
        if (got != text) std::abort();
    } else if (value.find('\0') == std::string::npos && value.find(',') == std::string::npos) {
        if (std::count(got.begin(), got.end(), ',') != commas) std::abort();
    }

    if (nvram_set("dtu_clientmode", text.c_str()) != 0) return 0;
    cli_list_ensure_entries();
    std::string after = nvram_safe_get("dtu_clientmode");
    if (well_formed(after.c_str()) < 2 && after != text) std::abort();
    return 0;
}

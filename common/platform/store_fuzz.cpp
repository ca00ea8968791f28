// The store file is read from disk where anything may have written it.
#include "common/platform/store_file.h"

#include <cstdint>
#include <cstdlib>
#include <map>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    store_parse_result r = store_parse({data, size});
    if (r.sound_bytes > size) std::abort();
    if (!r.sound && !r.problem) std::abort();

    // Whatever was read must be storable and read back unchanged.
    std::map<std::string, std::string_view, std::less<>> m;
    for (const store_entry& e : r.entries) {
        if (store_key_problem(e.key) || e.value.size() > STORE_VALUE_MAX) std::abort();
        if (!m.emplace(std::string(e.key), e.value).second) std::abort();
    }
    std::string text = store_format(m);
    store_parse_result again = store_parse({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    if (!again.sound || again.entries.size() != m.size()) std::abort();
    for (const store_entry& e : again.entries) {
        auto it = m.find(e.key);
        if (it == m.end() || it->second != e.value) std::abort();
    }
    return 0;
}

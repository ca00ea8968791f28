// The JSON scanner over arbitrary bytes: member lookups and the element walk,
// on an exactly sized copy so any read past the length is caught.
#include "cloudtunnel/json_scan.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    const char* t = text.data();
    for (const char* name : {"msg_type", "payload_len", "a", ""}) {
        int len = 0, type = 0;
        const char* v = json_get_value_by_name(t, size, name, &len, &type);
        if (v && (v < t || v + len > t + size))
            __builtin_trap();
    }
    json_get_array_size(t, size);
    const char* end = t + size;
    const char* p = json_get_object(JSON_ARRAY, t, end);
    while (p && p + 1 < end) {
        const char* v;
        int len, type;
        p = json_get_next_object(JSON_ELEMENT, p + 1, end, nullptr, nullptr, &v, &len, &type);
        if (p && (v < t || v + len > end))
            __builtin_trap();
    }
    return 0;
}

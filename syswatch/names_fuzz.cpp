// File names found in /etc/bin: only base-36 names without control
// characters are ever run.
#include "monitor.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string name(reinterpret_cast<const char*>(data), size);
    name = name.c_str();  // a file name ends at its first NUL
    if (custom_program_name(name.c_str())) {
        for (char c : name) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' ||
                      c == '+' || c == '-';
            if (!ok) __builtin_trap();
        }
    }
    return 0;
}

// Fuzzes the plugin's name conversion: any text is taken or refused, and a
// taken name reads back as text that gives the same rule again.
#include "domain_name.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(size ? reinterpret_cast<const char*>(data) : "", size);
    text.resize(std::strlen(text.c_str()));  // the command line ends at a zero
    domain_match_info info;
    if (domain_name_to_rule(text.c_str(), &info) != nullptr) return 0;
    char back[4 * DOMAIN_NAME_SIZE + 1];
    if (domain_rule_to_text(&info, back, sizeof(back)) >= sizeof(back)) std::abort();
    domain_match_info again;
    if (domain_name_to_rule(back, &again) != nullptr) std::abort();
    if (std::memcmp(&info, &again, sizeof(info)) != 0) std::abort();
    return 0;
}

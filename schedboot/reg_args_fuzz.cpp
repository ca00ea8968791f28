// Register tool arguments from the command line: NUL-separated words.
#include "reg_tool.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// Input with n zero bytes makes n + 2 words, the program's name included, so parsing must succeed
// for one or two zero bytes and fail otherwise.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> words(1, "schedboot");
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(cur);
    // Pointers are taken once words is complete; a later push_back could move the strings.
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    reg_args a{};
    bool ok = parse_reg_args(static_cast<int>(words.size()), argv.data(), &a);
    if (ok != (words.size() == 3 || words.size() == 4)) std::abort();
    return 0;
}

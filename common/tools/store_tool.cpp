// The bench tools `nvram` and `nvtmp`: how a person configures the programs
// by hand and how tests seed settings.  One source, built once per store.
//
//   nvram get KEY | set KEY=VALUE | unset KEY | show | commit
//   nvtmp get KEY | set KEY=VALUE | unset KEY | show
//
// Exit status 0 on success, 1 with a message on standard error otherwise
// (a get of a missing key included).
#include "common/platform/log.h"
#include "common/platform/store.h"
#include "common/platform/store_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#ifndef STORE_TOOL_VOLATILE
#define STORE_TOOL_VOLATILE 0
#endif

namespace {
constexpr const char* kTool = STORE_TOOL_VOLATILE ? "nvtmp" : "nvram";

int usage()
{
    std::fprintf(stderr, "usage: %s get KEY | set KEY=VALUE | unset KEY | show%s\n", kTool,
                 STORE_TOOL_VOLATILE ? "" : " | commit");
    return 1;
}

int fail(const char* what, const std::string& key, const char* why)
{
    std::fprintf(stderr, "%s: %s %s: %s\n", kTool, what, key.c_str(), why);
    return 1;
}
}  // namespace

int main(int argc, char** argv)
{
    log_open(kTool);
    settings_store& store = STORE_TOOL_VOLATILE ? nvtmp_store() : nvram_store();
    if (argc < 2) return usage();
    std::string cmd = argv[1];

    if (cmd == "get" && argc == 3) {
        const char* v = store.get(argv[2]);
        if (!v) return fail("get", argv[2], "not set");
        std::fputs(v, stdout);
        std::fputc('\n', stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (cmd == "set" && argc == 3) {
        const char* eq = std::strchr(argv[2], '=');
        if (!eq) return usage();
        std::string key(argv[2], static_cast<size_t>(eq - argv[2]));
        if (const char* why = store_key_problem(key)) return fail("set", key, why);
        if (std::strlen(eq + 1) > STORE_VALUE_MAX) return fail("set", key, "value too long");
        if (store.set(key.c_str(), eq + 1) != 0) return fail("set", key, "store not written");
        return 0;
    }
    if (cmd == "unset" && argc == 3) {
        if (const char* why = store_key_problem(argv[2])) return fail("unset", argv[2], why);
        if (store.unset(argv[2]) != 0) return fail("unset", argv[2], "store not written");
        return 0;
    }
    if (cmd == "show" && argc == 2) {
        for (const auto& [k, v] : store.entries()) std::printf("%s=%s\n", k.c_str(), v.c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (!STORE_TOOL_VOLATILE && cmd == "commit" && argc == 2) {
        if (store.commit() != 0) {
            std::fprintf(stderr, "%s: commit failed\n", kTool);
            return 1;
        }
        return 0;
    }
    return usage();
}

#include "common/platform/paths.h"

#include <cstdlib>

namespace {
std::string read_root_env()
{
    const char* r = std::getenv("ROUTER_ROOT");
    std::string s = r ? r : "";
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}
std::string& root_storage()
{
    static std::string root = read_root_env();
    return root;
}
}  // namespace

const std::string& router_root() { return root_storage(); }

void router_root_reset_for_tests() { root_storage() = read_root_env(); }

bool router_private_root() { return !router_root().empty(); }

std::string router_path(std::string_view abs_path)
{
    if (!router_private_root() || abs_path.empty() || abs_path.front() != '/')
        return std::string(abs_path);
    std::string p = router_root();
    p.append(abs_path);
    return p;
}

#include "common/platform/paths.h"

#include <cstdlib>

const std::string& router_root()
{
    static const std::string root = [] {
        const char* r = std::getenv("ROUTER_ROOT");
        std::string s = r ? r : "";
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    }();
    return root;
}

bool router_private_root() { return !router_root().empty(); }

std::string router_path(std::string_view abs_path)
{
    if (!router_private_root() || abs_path.empty() || abs_path.front() != '/')
        return std::string(abs_path);
    std::string p = router_root();
    p.append(abs_path);
    return p;
}

// The two WAN links' state and host routes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/platform/nvram.h"
#include "common/platform/paths.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"
#include "common/platform/wan.h"

namespace {
// Builds the argument vector for both route_add and route_del and returns what _eval returns. The
// longest form has 12 arguments plus the closing null, which fits the 14 slots; count again before
// adding an option.
int route(const char* op, const char* iface, int metric, const char* dst, const char* gw, const char* mask)
{
    if (!iface || !dst || !mask) return -1;
    // Named so that it outlives the _eval call, since argv holds a pointer to its characters.
    std::string m = std::to_string(metric);
    const char* argv[14];
    int n = 0;
    argv[n++] = "route";
    argv[n++] = op;
    argv[n++] = "-net";
    argv[n++] = dst;
    argv[n++] = "netmask";
    argv[n++] = mask;
    // A null or empty gateway leaves the option out, as does a metric of zero or less below.
    if (gw && *gw) {
        argv[n++] = "gw";
        argv[n++] = gw;
    }
    if (metric > 0) {
        argv[n++] = "metric";
        argv[n++] = m.c_str();
    }
    argv[n++] = "dev";
    argv[n++] = iface;
    argv[n] = nullptr;
    return _eval(argv);
}
}  // namespace

extern "C" {

int wan_is_up(int n)
{
    if (n < 1 || n > 2) return 0;
    if (router_private_root()) {
        int fd = ::open(router_path("/tmp/.wan" + std::to_string(n) + "_up").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        char c = '0';
        ssize_t r;
        do {
            r = ::read(fd, &c, 1);
        } while (r < 0 && errno == EINTR);
        ::close(fd);
        // An empty file or a failed read counts as down, unlike in check_wan_link, where both
        // count as up.
        return r == 1 && c == '1';
    }
    char key[32];
    std::snprintf(key, sizeof key, "w%d_wan_ipaddr", n);
    const char* ip = nvtmp_safe_get(key);
    return ip[0] != '\0' && std::strcmp(ip, "0.0.0.0") != 0;
}

int route_add(const char* iface, int metric, const char* dst, const char* gw, const char* mask)
{
    return route("add", iface, metric, dst, gw, mask);
}

int route_del(const char* iface, int metric, const char* dst, const char* gw, const char* mask)
{
    return route("del", iface, metric, dst, gw, mask);
}

// A null name gives 0 without a lookup.
int nat_ok(const char* name) { return name && nvtmp_flag(name); }

}  // extern "C"

// WAN state and LED notices.
//
// On the router the WAN counts as up while the volatile key wan_ipaddr holds
// an address other than "0.0.0.0".  Under a private root the flag file
// $ROUTER_ROOT/tmp/.wan_up decides: "0" down; "1" or a missing file up.
//
// The bridge sends its LED notice on every pass of its loop; only a change
// reaches the LED daemon's file /tmp/.led_notice (and, under a private root,
// the command record as "belled_not <code>").
#include "common/platform/wan.h"

#include "common/platform/nvram.h"
#include "common/platform/paths.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" {

int check_wan_link(void)
{
    if (router_private_root()) {
        int fd = ::open(router_path("/tmp/.wan_up").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 1;
        char c = '1';
        ssize_t n;
        do {
            n = ::read(fd, &c, 1);
        } while (n < 0 && errno == EINTR);
        ::close(fd);
        return (n == 1 && c == '0') ? 0 : 1;
    }
    const char* ip = nvtmp_safe_get("wan_ipaddr");
    return ip[0] != '\0' && std::strcmp(ip, "0.0.0.0") != 0;
}

void belled_not(int code)
{
    static std::atomic<int> last{-1};
    if (last.exchange(code) == code) return;
    const std::string text = std::to_string(code);
    router_record_command("belled_not " + text);
    const std::string path = router_path("/tmp/.led_notice");
    const std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = ::write(fd, (text + "\n").data(), text.size() + 1);
    ::close(fd);
    if (n == static_cast<ssize_t>(text.size() + 1)) ::rename(tmp.c_str(), path.c_str());
}

}  // extern "C"

// Byte counters of the WAN interface from /proc/net/dev.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/platform/log.h"
#include "flow/daemon.h"

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Next decimal number of `s`, as wide as the kernel prints it (digits past
// 2^64 wrap: only a damaged line has them).
bool next_number(std::string_view& s, uint64_t& out)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return false;
    uint64_t v = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        v = v * 10 + static_cast<uint64_t>(s.front() - '0');
        s.remove_prefix(1);
    }
    out = v;
    return true;
}

}  // namespace

bool flow_netdev_parse(std::string_view text, std::string_view name, uint64_t& rx, uint64_t& tx)
{
    int line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (++line_no <= 2) continue;  // the two heading lines
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (trim(line.substr(0, colon)) != name) continue;  // exact interface name only
        std::string_view rest = line.substr(colon + 1);
        uint64_t v[9];
        bool ok = true;
        for (auto& x : v)
            if (!(ok = next_number(rest, x))) break;
        if (!ok) continue;
        rx = v[0];
        tx = v[8];
        return true;
    }
    return false;
}

int flow_rt_read(flow_daemon& d, const char* name, uint64_t& out_rx, uint64_t& out_tx)
{
    int fd = ::open(d.netdev_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > (1u << 20)) break;  // far more interfaces than a router has
    }
    ::close(fd);
    uint64_t rx, tx;
    if (!name || !flow_netdev_parse(text, name, rx, tx)) return 0;
    if (d.store_cur_flow_base) {
        logmsg(6, "store cur flow base");
        d.flow_ethcard_tran_in = rx;
        d.flow_ethcard_tran_out = tx;
        d.store_cur_flow_base = false;
    }
    // Differences of the full readings: a counter below its base restarted
    // (the interface was re-created) and counts from 0 again.
    if (rx < d.flow_ethcard_tran_in) {
        logmsg(6, "Sub Err");
        d.flow_ethcard_tran_in = 0;
    }
    if (tx < d.flow_ethcard_tran_out) {
        logmsg(6, "Sub Err");
        d.flow_ethcard_tran_out = 0;
    }
    out_rx = rx - d.flow_ethcard_tran_in;
    out_tx = tx - d.flow_ethcard_tran_out;
    return 1;
}

int flow_rt_get(flow_daemon& d, const char* name, flow_value& out_rx, flow_value& out_tx)
{
    uint64_t rx, tx;
    int rc = flow_rt_read(d, name, rx, tx);
    if (rc < 0) return -1;
    if (rc > 0) {
        out_rx = flow_from_bytes(rx);
        out_tx = flow_from_bytes(tx);
    }
    return 0;
}

/*
 * Scans lease text line by line and returns leases whose MAC does not occur in the client list.
 * The pieces cut by field are views into the caller's text, and strings are made only for a lease
 * that is kept, so the result outlives both inputs.
 */
#include "lease_sweep.h"

namespace {

// Field n (0-based) of a line whose fields are separated by single spaces;
// false when the line has fewer fields.
bool field(std::string_view line, int n, std::string_view* out)
{
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        size_t sp = line.find(' ', start);
        if (sp == std::string_view::npos) return false;
        start = sp + 1;
    }
    size_t end = line.find(' ', start);
    *out = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    return true;
}

}  // namespace

std::vector<lease> unlisted_leases(std::string_view file, std::string_view client_list)
{
    std::vector<lease> out;
    size_t pos = 0;
    while (pos < file.size() && out.size() < kLeasesPerPass) {
        size_t nl = file.find('\n', pos);
        if (nl == std::string_view::npos) nl = file.size();
        std::string_view line = file.substr(pos, std::min(nl - pos, kLeaseLineMax));
        // Moved on before the checks below, so a skipped line cannot stall the loop; without a
        // final newline pos becomes size + 1, which ends it.
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::string_view mac, ip;
        if (!field(line, 1, &mac) || !field(line, 2, &ip)) continue;
        if (mac.empty() || ip.empty() || mac.size() > kLeaseMacMax || ip.size() > kLeaseIpMax) continue;
        if (client_list.find(mac) != std::string_view::npos) continue;
        out.push_back({std::string(ip), std::string(mac)});
    }
    return out;
}

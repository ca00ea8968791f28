/*
 * Sorts the portal's clients into those still present and those gone, and keeps a bounded text of
 * the removed ones. check_clients refills the records from the front on each call, so they
 * describe the latest list only. Each client it returns as gone has the form off_list_append
 * takes, which builds a new text and leaves its input alone.
 */
#include "client_list.h"

#include <cstdio>

check_result check_clients(clientwatch* cw, std::string_view list, int count, const mac_lookup& lookup)
{
    check_result r;
    r.count = count;
    r.new_list.reserve(list.size() + 1);
    cw->kept = 0;
    size_t pos = 0;
    while (pos < list.size()) {
        if (list[pos] == ' ') {
            ++pos;
            continue;
        }
        size_t end = list.find(' ', pos);
        if (end == std::string_view::npos) end = list.size();
        // Only the token is cut; pos still moves past the whole word, so its tail is not read as
        // another token.
        std::string_view token = list.substr(pos, std::min(end - pos, kMaxTokenLen));
        pos = end;

        size_t eq = token.find('=');
        if (eq == std::string_view::npos) {
            r.new_list.append(token).push_back(' ');
            continue;
        }
        std::string ip(token.substr(0, eq)), mac(token.substr(eq + 1));
        std::string known = lookup(ip);
        // Without the empty test, "ip=" with an unknown address would count as a match.
        if (!known.empty() && known == mac) {
            if (cw->kept < kMaxClientRecords) {
                WirelessClientEffect& rec = cw->wirelessClientEffectNew[static_cast<size_t>(cw->kept++)];
                std::snprintf(rec.ip, sizeof rec.ip, "%s", ip.c_str());
            }
            r.new_list.append(ip).append("=").append(mac).push_back(' ');
        } else {
            r.gone.push_back({std::move(ip), std::move(mac)});
            --r.count;
        }
    }
    for (int i = cw->kept; i < kMaxClientRecords; ++i) cw->wirelessClientEffectNew[static_cast<size_t>(i)] = {};
    return r;
}

std::string off_list_append(std::string_view off_list, const gone_client& c)
{
    std::string entry = c.ip + "=" + c.mac;
    std::string out = off_list.empty() ? entry : std::string(off_list) + "\r" + entry;
    while (out.size() > kOffListMax) {
        // Drops whole entries from the front; a single oversized entry is cut instead.
        size_t cr = out.find('\r');
        if (cr == std::string::npos) {
            out.resize(kOffListMax);
            break;
        }
        out.erase(0, cr + 1);
    }
    return out;
}

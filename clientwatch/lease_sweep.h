// The DHCP lease file (/tmp/dnsmasq.leases: "expiry mac ip ..." one lease a
// line, fields separated by single spaces): leases of clients the portal no
// longer lists are released.
#pragma once

#include <string>
#include <string_view>
#include <vector>

constexpr size_t kLeaseLineMax = 99;
constexpr size_t kLeaseMacMax = 17;
constexpr size_t kLeaseIpMax = 15;
constexpr size_t kLeasesPerPass = 50;

struct lease {
    std::string ip, mac;
};

// Leases (at most 50) whose MAC occurs nowhere in the client list text.  A
// line is read up to 99 characters; lines without the expiry, MAC and
// address fields, or whose MAC or address is longer than 17 or 15
// characters, are skipped.
std::vector<lease> unlisted_leases(std::string_view lease_file, std::string_view client_list);

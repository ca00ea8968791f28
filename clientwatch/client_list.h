// The captive portal's client list (wifidoglist: "ip=mac" tokens separated by
// spaces) checked against the neighbour table.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One kept client; only the second half (the IPv4 address text) is used.
struct WirelessClientEffect {
    char unused[32];
    char ip[32];
};
static_assert(sizeof(WirelessClientEffect) == 64);

constexpr int kMaxClientRecords = 128;
constexpr size_t kMaxTokenLen = 255;
constexpr size_t kOffListMax = 1023;

// The instance record of clientwatch.
struct clientwatch {
    std::array<WirelessClientEffect, kMaxClientRecords> wirelessClientEffectNew{};
    int kept = 0;                          // records filled by the latest check
    int wirelessClientEffectNumStored = 0; // clients the scripts are written for
};

struct gone_client {
    std::string ip, mac;
};

struct check_result {
    std::string new_list;            // kept tokens, each followed by a space
    int count = 0;                   // the stored count less the clients removed
    std::vector<gone_client> gone;   // in list order
};

// MAC the neighbour table holds for ip ("" when unknown).
using mac_lookup = std::function<std::string(const std::string& ip)>;

// Walks the list: a client whose address the neighbour table maps to its
// listed MAC is kept (and copied into the records, at most 128); any other
// "ip=mac" token is gone; a token without '=' stays in the list unchecked.
// Records past the kept ones are cleared.
check_result check_clients(clientwatch* cw, std::string_view list, int count, const mac_lookup& lookup);

// off_list after a removal: "ip=mac" alone, or appended after a carriage
// return; the oldest entries give way when the text would pass 1023
// characters.
std::string off_list_append(std::string_view off_list, const gone_client& c);

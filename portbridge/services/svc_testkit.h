// Fixture of the services' unit tests: a private root entered by this
// process, the log gate open, and a host table whose sinks record every
// reply written.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/clock.h"
#include "common/platform/nvram.h"
#include "services/cfg_tags.h"
#include "services/svc_host.h"
#include "tests/support/harness.h"

namespace svctest {

using rtest::bytes;
using rtest::to_bytes;

// "55 AA 01" -> bytes
inline bytes hex(const std::string& text)
{
    bytes out;
    unsigned v = 0;
    int digits = 0;
    for (char c : text) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) continue;
        v = v * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

inline std::string tohex(const bytes& b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

struct sent {
    int mode;       // 1 serial, 2 network
    void* link;
    bytes data;
    size_t commands_before;  // commands recorded when the reply went out
};

// Replies and state of the test's host; one at a time (the sinks are plain functions).
struct recorder {
    std::vector<sent> out;
    int link_state = 3;
    rtest::PrivateRoot* root = nullptr;
    std::vector<int> sleeps;
};
inline recorder*& current()
{
    static recorder* r = nullptr;
    return r;
}

inline int rec_serial(int, void* link, const uint8_t* d, int n)
{
    auto* r = current();
    r->out.push_back({1, link, bytes(d, d + n), r->root ? r->root->commands().size() : 0});
    return 0;
}
inline int rec_net(void* link, const uint8_t* d, int n)
{
    auto* r = current();
    r->out.push_back({2, link, bytes(d, d + n), r->root ? r->root->commands().size() : 0});
    return 0;
}
inline int rec_link_state() { return current()->link_state; }
inline void rec_sleep(int ms) { current()->sleeps.push_back(ms); }

// Handler of a test row: a value of N bytes 0x5A, refused when it does not
// fit the room it is given.
template <int N>
int fixed_value(const svc_host*, uint16_t, const uint8_t*, uint16_t* out_len, uint8_t* out, int)
{
    if (N > *out_len) return -1;
    std::memset(out, 0x5A, N);
    *out_len = N;
    return N;
}

class ServicesTest : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    recorder rec;
    svc_host host{};

    void SetUp() override
    {
        root.enter();
        nvram_set("syslog_pri_ur", "7");
        clock_manual(true);
        rec.root = &root;
        current() = &rec;
        host.serial_send = rec_serial;
        host.net_send = rec_net;
        host.link_state = rec_link_state;
        host.cfg_table = cfg_tag_table;
        host.cfg_rows = CFG_TAG_ROWS;
        host.status_listings = true;
        host.gps_pair = true;
        host.sleep_ms = rec_sleep;
    }
    void TearDown() override
    {
        current() = nullptr;
        root.leave();
        clock_manual(false);
    }

    std::string get(const char* key) { return nvram_safe_get(key); }
    void set(const char* key, const std::string& v) { nvram_set(key, v.c_str()); }
    bool logged(const std::string& text) { return root.messages().find(text) != std::string::npos; }
};

}  // namespace svctest

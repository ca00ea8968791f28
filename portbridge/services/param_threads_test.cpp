// The parameter session and the client-list edits used from two threads at
// once, as the serial loop and the UART101NET thread do: every request is
// answered whole, and the list keeps its entries.
#include "services/param_service.h"

#include "services/cfg_list.h"
#include "services/param_table.h"
#include "services/svc_testkit.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using namespace svctest;

std::atomic<int> replies{0};
std::atomic<int> bad{0};

int count_reply(const uint8_t* d, int n)
{
    if (n < 18 || d[0] != 0x88 || n != d[1] + 6) ++bad;
    ++replies;
    return 0;
}
int serial_sink(int, void*, const uint8_t* d, int n) { return count_reply(d, n); }
int net_sink(void*, const uint8_t* d, int n) { return count_reply(d, n); }
void no_sleep(int) {}

bytes get_single()
{
    bytes body = {0x53, 0x01, 0x00, 202, 1, 6, 0, 1, 0, 0, 0, 0x23, 0x00};  // device id
    uint8_t sum = 0;
    for (uint8_t b : body) sum = static_cast<uint8_t>(sum + b);
    bytes f = {0x88, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size()), 0x88};
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(sum);
    f.push_back(0x16);
    return f;
}

class ParamThreads : public ServicesTest {};

TEST_F(ParamThreads, SerialAndNetworkShareOneSession)
{
    nvram_set("dtu_clientmode", "2,dev,60,10.0.0.1,9000,1,,,,0;2,dev,60,10.0.0.2,9001,1,,,,0;");
    param_session session;
    svc_host h{};
    h.serial_send = serial_sink;
    h.net_send = net_sink;
    h.param_table = param_table;
    h.param_rows = PARAM_ROWS;
    h.sleep_ms = no_sleep;
    h.session = &session;
    constexpr int kRounds = 40;
    auto worker = [&](int mode) {
        for (int i = 0; i < kRounds; ++i) {
            bytes f = get_single();
            int n = CustOnUart101Rx_velkan(&h, 3, nullptr, f.data(), static_cast<int>(f.size()), mode);
            if (n != 0) ++bad;
            // A client-list edit from the same thread, as a confirmed device id would do.
            const char* id = mode == 1 ? "S1" : "N2";
            cli_list_set_field(0, 1, reinterpret_cast<const uint8_t*>(id), 2);
        }
    };
    std::thread serial(worker, 1), net(worker, 2);
    serial.join();
    net.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(replies.load(), 2 * kRounds);
    std::string list = get("dtu_clientmode");
    EXPECT_TRUE(list == "2,S1,60,10.0.0.1,9000,1,,,,0;2,S1,60,10.0.0.2,9001,1,,,,0;" ||
                list == "2,N2,60,10.0.0.1,9000,1,,,,0;2,N2,60,10.0.0.2,9001,1,,,,0;")
        << list;
}

}  // namespace

// A Modbus RTU slave (libmodbus) answering on the far end of a serial line,
// and the gateway set-up the end-to-end tests and the benchmark share: the
// real portbridge binary as a server of type 7 under a private root, with
// serial port 1 on a pseudo-terminal whose master is the slave's line.
#pragma once
#include "tests/support/harness.h"

#include <modbus/modbus.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace mbgw_rig {

// Register i of every table holds a value derived from its address, so a
// master can tell which registers an answer carries.
inline uint16_t holding_value(int addr) { return static_cast<uint16_t>(0x1000 + addr * 3); }
inline uint16_t input_value(int addr) { return static_cast<uint16_t>(0x2000 + addr * 5); }
inline uint8_t coil_value(int addr) { return (addr % 3) == 0; }
inline uint8_t discrete_value(int addr) { return (addr % 2) == 1; }

constexpr int kTableSize = 200;

class rtu_slave {
public:
    // Serves `unit` on the line `fd` (owned by the caller).
    rtu_slave(int fd, int unit)
    {
        ctx_ = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
        modbus_set_slave(ctx_, unit);
        modbus_set_socket(ctx_, fd);
        modbus_set_indication_timeout(ctx_, 0, 100000);
        map_ = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
        for (int i = 0; i < kTableSize; ++i) {
            map_->tab_registers[i] = holding_value(i);
            map_->tab_input_registers[i] = input_value(i);
            map_->tab_bits[i] = coil_value(i);
            map_->tab_input_bits[i] = discrete_value(i);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~rtu_slave()
    {
        stop_ = true;
        thread_.join();
        modbus_mapping_free(map_);
        modbus_free(ctx_);  // the line stays open: it is the caller's
    }
    int served() const { return served_; }

private:
    void run()
    {
        uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop_) {
            const int rc = modbus_receive(ctx_, q);
            if (rc > 0) {
                modbus_reply(ctx_, q, rc, map_);
                ++served_;
            } else if (rc < 0 && errno != ETIMEDOUT) {
                modbus_flush(ctx_);
            }
        }
    }

    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

// Settings of a gateway instance on `serial_path` listening on `port`.
inline void seed_gateway(rtest::PrivateRoot& root, const std::string& serial_path, int port, int inval_ms)
{
    root.nvram_set("syslog_pri_ur", "6");
    root.nvram_set("dtu_mode", "2");
    root.nvram_set("dtu_servmode", "7");
    root.nvram_set("dtu_servport", std::to_string(port));
    root.nvram_set("dtu_inval", std::to_string(inval_ms));
    root.nvram_set("dtu_mtu", "1024");
    root.nvtmp_set("serial_data", serial_path);
}

// A libmodbus TCP master on the gateway; null when it cannot connect.
inline modbus_t* tcp_master(int port, int unit)
{
    modbus_t* m = modbus_new_tcp("127.0.0.1", port);
    if (!m) return nullptr;
    modbus_set_slave(m, unit);
    modbus_set_response_timeout(m, 5, 0);
    if (modbus_connect(m) != 0) {
        modbus_free(m);
        return nullptr;
    }
    return m;
}

}  // namespace mbgw_rig

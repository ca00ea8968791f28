// A GNSS receiver on a pseudo-terminal for tests and benchmarks: it sends
// its NMEA bursts only while the line is set to its own rate (as a real
// receiver is only understood at its rate), records every byte written to
// it, and moves to 115200 baud once told to ("$PCAS01,5*19").
#pragma once

#include "tests/support/harness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace gnsstest {

inline const std::string kBurst =
    "$GNRMC,083559.00,A,3958.123456,N,11623.456789,W,0.004,77.52,091226,,,A*57\r\n"
    "$GNVTG,77.52,T,,M,0.004,N,0.008,K,A*3D\r\n"
    "$GNGGA,083559.00,3958.12345,N,11623.45678,W,1,08,1.01,499.6,M,48.0,M,,*5B\r\n"
    "$GNGSA,A,3,01,02,03,,,,,,,,,,1.5,1.0,1.1,1*00\r\n"
    "$GNGSA,A,3,11,12,,,,,,,,,,,1.5,1.0,1.1,4*00\r\n"
    "$GPGSV,1,1,02,01,40,083,46,02,17,308,41,1*6A\r\n"
    "$GNGLL,3958.12345,N,11623.45678,W,083559.00,A,A*60\r\n";

inline speed_t speed_of(int baud)
{
    switch (baud) {
    case 9600: return B9600;
    case 38400: return B38400;
    case 115200: return B115200;
    default: return B0;
    }
}

class ReceiverSim {
public:
    explicit ReceiverSim(int baud, int period_ms = 20) : baud_(baud), period_ms_(period_ms)
    {
        slave_ = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~ReceiverSim()
    {
        stop_ = true;
        thread_.join();
        if (slave_ >= 0) ::close(slave_);
    }
    const std::string& path() const { return pty_.slave_path(); }
    int baud() const { return baud_; }
    void set_burst(const std::string& b)
    {
        std::lock_guard<std::mutex> l(mu_);
        burst_ = b;
    }
    std::vector<uint8_t> received()
    {
        std::lock_guard<std::mutex> l(mu_);
        return got_;
    }

private:
    void run()
    {
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            struct pollfd p = {pty_.master(), POLLIN, 0};
            ::poll(&p, 1, 5);
            uint8_t buf[512];
            ssize_t n;
            while ((n = ::read(pty_.master(), buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> l(mu_);
                got_.insert(got_.end(), buf, buf + n);
                static const std::string kPcas01 = "$PCAS01,5*19";
                if (std::search(got_.begin(), got_.end(), kPcas01.begin(), kPcas01.end()) != got_.end()) baud_ = 115200;
            }
            if (std::chrono::steady_clock::now() < next) continue;
            next += std::chrono::milliseconds(period_ms_);
            struct termios t;
            if (::tcgetattr(slave_, &t) != 0 || cfgetispeed(&t) != speed_of(baud_)) continue;
            std::string b;
            {
                std::lock_guard<std::mutex> l(mu_);
                b = burst_;
            }
            if (::write(pty_.master(), b.data(), b.size()) < 0) {
                // The line is full while nobody reads it; the next open flushes it.
            }
        }
    }

    rtest::Pty pty_;
    int slave_ = -1;
    std::atomic<int> baud_;
    int period_ms_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string burst_ = kBurst;
    std::vector<uint8_t> got_;
    std::thread thread_;
};

}  // namespace gnsstest

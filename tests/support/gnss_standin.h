// A stand-in for the GNSS service's local socket (/tmp/dodtu under the
// private root): every position query of at least four bytes is answered
// with one text and its NUL, then the connection is closed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace rtest {

class GnssStandIn {
public:
    GnssStandIn(const std::string& path, std::string text) : text_(std::move(text))
    {
        ::unlink(path.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) ADD_FAILURE();
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                uint8_t q[64];
                if (::read(c, q, sizeof q) >= 4) {
                    ++queries;
                    (void)!::write(c, text_.c_str(), text_.size() + 1);
                }
                ::close(c);
            }
        });
    }
    ~GnssStandIn()
    {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    GnssStandIn(const GnssStandIn&) = delete;
    GnssStandIn& operator=(const GnssStandIn&) = delete;

    std::atomic<int> queries{0};

private:
    std::string text_;
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace rtest

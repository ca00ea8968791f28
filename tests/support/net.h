// Loopback peers (127.0.0.1 only).
//   rtest::TcpListener srv;  srv.port();  auto c = srv.accept(5000);
//   c.send(bytes); c.read_exact(n, 5000); c.read_some(5000); c.closed(5000)
//   auto c = rtest::tcp_connect(port, 5000);
//   rtest::UdpPeer udp;  udp.port(); udp.send_to(port, bytes);
//   udp.recv(5000, &from_port)
#pragma once

#include <string_view>

#include "tests/support/io.h"

namespace rtest {

class Conn {
public:
    Conn() = default;
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn();
    Conn(Conn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Conn& operator=(Conn&& o) noexcept;
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const bytes& b);
    bool send(std::string_view s) { return send(to_bytes(s)); }
    bool read_exact(bytes& out, size_t n, int timeout_ms);
    bytes read_some(int timeout_ms);   // first data within the deadline; empty on none/EOF
    bool closed(int timeout_ms);       // true once the peer has closed (pending data is dropped)
    void close();

private:
    int fd_ = -1;
};

class TcpListener {
public:
    TcpListener();
    ~TcpListener();
    int port() const { return port_; }
    Conn accept(int timeout_ms);

private:
    int fd_ = -1;
    int port_ = 0;
};

Conn tcp_connect(int port, int timeout_ms);
// A free loopback TCP port right now (bind to 0, read it, close).
int free_tcp_port();
int free_udp_port();

class UdpPeer {
public:
    UdpPeer();
    ~UdpPeer();
    int port() const { return port_; }
    int fd() const { return fd_; }
    bool send_to(int port, const bytes& b);
    bytes recv(int timeout_ms, int* from_port = nullptr);

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace rtest

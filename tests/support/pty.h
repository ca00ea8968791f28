// A pseudo-terminal as a serial port.
//   rtest::Pty pty;  pty.slave_path() is what the program opens;
//   pty.master() the test's end; pty.write(bytes); pty.read_exact(n, ms);
//   pty.read_for(ms) collects whatever arrives within ms.
// The line is raw from the start, and the slave side is kept open between
// program runs; the master end is non-blocking.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/io.h"

namespace rtest {

class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    int master() const { return master_; }
    const std::string& slave_path() const { return slave_path_; }
    bool write(const bytes& b);
    bool write(std::string_view s) { return write(to_bytes(s)); }
    bool read_exact(bytes& out, size_t n, int timeout_ms);
    bytes read_for(int timeout_ms);

private:
    int master_ = -1;
    int slave_keep_ = -1;  // keeps the line open between program runs
    std::string slave_path_;
};

}  // namespace rtest

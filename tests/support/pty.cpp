/*
 * Opens a pseudo-terminal pair for a program under test, keeps both ends open as long as the
 * object lives, and passes reads and writes on the master to the shared timed helpers.
 */
#include "tests/support/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace rtest {

Pty::Pty()
{
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) std::abort();
    master_ = m;
    // On Linux, reading the master fails with EIO once no slave descriptor is open; holding one
    // prevents that between runs.
    slave_keep_ = s;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_keep_, F_SETFD, FD_CLOEXEC);
    char name[128];
    if (::ttyname_r(s, name, sizeof name) == 0) slave_path_ = name;
    // Raw from the start: no echo or line editing before the program sets
    // the line up itself.
    struct termios t;
    if (::tcgetattr(s, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(s, TCSANOW, &t);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty()
{
    if (master_ >= 0) ::close(master_);
    if (slave_keep_ >= 0) ::close(slave_keep_);
}

bool Pty::write(const bytes& b) { return write_all(master_, b.data(), b.size()); }

bool Pty::read_exact(bytes& out, size_t n, int timeout_ms) { return rtest::read_exact(master_, out, n, timeout_ms); }

bytes Pty::read_for(int timeout_ms) { return rtest::read_for(master_, timeout_ms); }

}  // namespace rtest

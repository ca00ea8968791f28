/*
 * Sends line settings to the board driver and does the waits of hardware steps. Under a private
 * root the setting goes to the command record instead, and waits may be shortened.
 */
#include "common/platform/board.h"

#include "common/platform/paths.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" int io_set(int line, int value)
{
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%d %d", line, value);
    if (router_private_root()) {
        router_record_command(std::string("io_set ") + text);
        return 0;
    }
    const int fd = ::open("/dev/board_io", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // The newline takes the place of the NUL; the length is passed to write(), so no terminator is
    // needed.
    text[n] = '\n';
    ssize_t w;
    do {
        w = ::write(fd, text, static_cast<size_t>(n) + 1);
    } while (w < 0 && errno == EINTR);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    // A short write counts as failure.
    return w == n + 1 ? 0 : -1;
}

int router_scaled_ms(int ms)
{
    if (ms <= 0 || !router_private_root()) return ms;
    const char* s = std::getenv("ROUTER_TIME_SCALE");
    if (!s) return ms;
    char* end = nullptr;
    const double f = std::strtod(s, &end);
    // Text that is no number, or a factor outside 0 to 1, leaves the wait at full length; "0.1"
    // turns 3000 into 300.
    if (end == s || !std::isfinite(f) || f < 0.0 || f > 1.0) return ms;
    return static_cast<int>(ms * f);
}

void router_sleep_ms(int ms)
{
    ms = router_scaled_ms(ms);
    if (ms <= 0) return;
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep stores the time left in ts, so an interrupted wait goes on where it stopped.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

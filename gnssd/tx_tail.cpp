/*
 * Keeps one message whole on a stream socket that may fill up part way. A send stores the bytes
 * the socket refuses, flushes move them out from the front, and progress looks at the kernel queue
 * restart the age by which a caller judges a stalled peer.
 */
#include "gnssd/tx_tail.h"

#include "common/platform/clock.h"

#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One non-blocking send, restarted on EINTR: bytes sent, 0 when the socket
// is full, -1 on an error.
ssize_t send_some(int fd, const uint8_t* p, size_t len)
{
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

}  // namespace

ssize_t tx_tail_send(tx_tail* t, int fd, const void* data, size_t len)
{
    if (tx_tail_held(t)) {
        errno = EBUSY;  // a caller's fault: one message at a time
        return -1;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    const ssize_t n = len ? send_some(fd, p, len) : 0;
    if (n < 0) return -1;
    const size_t rest = len - static_cast<size_t>(n);
    if (rest == 0) return static_cast<ssize_t>(len);
    // Of 3000 bytes with 1000 taken, the remaining 2000 fit the 2048-byte buffer.
    if (rest > sizeof t->buf) {
        errno = EMSGSIZE;
        return -1;
    }
    std::memcpy(t->buf, p + n, rest);
    t->off = 0;
    t->len = static_cast<int>(rest);
    t->since_ms = clock_now_ms();
    // No baseline yet, so the next progress look only records the queue size.
    t->queued = -1;
    return static_cast<ssize_t>(len);
}

void tx_tail_note_progress(tx_tail* t, int fd, uint32_t now_ms)
{
    if (!tx_tail_held(t)) return;
    int queued = -1;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return;
    // Only a shrinking queue counts: 5000 then 4200 restarts the age, an equal or larger one does
    // not.
    if (t->queued >= 0 && queued < t->queued) t->since_ms = now_ms;
    t->queued = queued;
}

int tx_tail_flush(tx_tail* t, int fd)
{
    while (t->len > 0) {
        const ssize_t n = send_some(fd, t->buf + t->off, static_cast<size_t>(t->len));
        if (n < 0) return -1;
        if (n == 0) return 1;
        t->since_ms = clock_now_ms();  // the peer took something
        t->off += static_cast<int>(n);
        t->len -= static_cast<int>(n);
    }
    t->off = 0;
    return 0;
}

int32_t tx_tail_age_ms(const tx_tail* t, uint32_t now_ms)
{
    // Unsigned subtraction survives the clock's wrap: 0x10 - 0xFFFFFFF0 gives 32.
    return tx_tail_held(t) ? static_cast<int32_t>(now_ms - t->since_ms) : 0;
}

void tx_tail_drop(tx_tail* t) { t->len = t->off = 0; }

void tx_tail_abort(tx_tail* t, int* fd)
{
    if (*fd >= 0) {
        if (tx_tail_held(t)) {
            // Linger with zero seconds makes close discard the kernel's unsent bytes too, so it
            // must be set first.
            const struct linger reset = {1, 0};
            ::setsockopt(*fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(*fd);
    }
    *fd = -1;
    tx_tail_drop(t);
}

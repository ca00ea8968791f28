#include "gnssd/dodtu.h"

#include "gnssd/gga.h"
#include "gnssd/net.h"
#include "gnssd/ntrip.h"
#include "gnssd/position.h"

#include "common/platform/clock.h"
#include "common/platform/gps.h"
#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char* kSocketPath = "/tmp/dodtu";

int32_t msg_type(const uint8_t* msg)
{
    int32_t type;
    std::memcpy(&type, msg, 4);  // host byte order: the clients run on this host
    return type;
}

void close_slot(dodtu_slot* slot)
{
    gps_close(&slot->fd);
    slot->have = 0;
    slot->rtcm = false;
}

// Every answer reads a burst (tens of microseconds), and a pass may answer
// every client in turn: between two answers the frames the bridge wrote
// meanwhile go to the caster, so that a frame waits for a few bursts at
// most (kRelayLookUs), not for a whole pass of queries.
constexpr int64_t kRelayLookUs = 100;
void relay_between_answers(gnss_daemon* d)
{
    if (d->relaying || !gnss_is_ntrip_source(d) || d->source_fd < 0) return;
    // A look costs a system call: at most one per kRelayLookUs.
    struct timeval now;
    clock_now(&now);
    const int64_t now_us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
    if (now_us - d->relay_look_us < kRelayLookUs) return;
    d->relay_look_us = now_us;
    std::array<struct pollfd, kGpsClientSlots> p;
    std::array<int, kGpsClientSlots> which;
    nfds_t n = 0;
    for (int i = 0; i < kGpsClientSlots; ++i) {
        const dodtu_slot& s = d->slots[static_cast<size_t>(i)];
        if (s.fd < 0 || !s.rtcm || s.busy || dodtu_blocked(d, &s)) continue;
        p[n] = {s.fd, POLLIN, 0};
        which[n++] = i;
    }
    if (n == 0 || ::poll(p.data(), n, 0) <= 0) return;
    d->relaying = true;
    for (nfds_t k = 0; k < n; ++k)
        if (p[k].revents) dodtu_serve(d, which[k]);
    d->relaying = false;
}

int answer_query(gnss_daemon* d, int32_t type, int fd)
{
    const int n = d->read_burst ? d->read_burst(d, d->burst.data(), static_cast<int>(d->burst.size()), GPS_KEY_ALL) : -1;
    if (n < 0 || n >= static_cast<int>(d->burst.size())) return 0;  // no answer this time
    d->burst[static_cast<size_t>(n)] = 0;
    const char* burst = reinterpret_cast<const char*>(d->burst.data());
    std::array<char, kGpsAnswerSize> text{};
    const int len = type == GPS_MSG_POSITION_QUERY ? gps_answer_rmc(burst, text.data(), text.size())
                                                   : gps_answer_degrees(burst, text.data(), text.size());
    if (len < 0) {
        logmsg(6, "GPS get backup");
    } else {
        d->answer = text;
        d->answer_len = len + 1;
    }
    if (d->answer_len == 0) {
        logmsg(6, "Invalid Gps");
        return 1;
    }
    ::send(fd, d->answer.data(), static_cast<size_t>(d->answer_len), MSG_NOSIGNAL | MSG_DONTWAIT);
    relay_between_answers(d);
    return 0;
}

void relay_rtcm(gnss_daemon* d, const uint8_t* frame, int len)
{
    if (!gnss_is_ntrip_source(d) || d->source_fd < 0) return;
    // Whole, or its tail held for the loop (the caller checked that no
    // other tail is held).
    if (tx_tail_send(&d->source_tx, d->source_fd, frame, static_cast<size_t>(len)) != static_cast<ssize_t>(len))
        ntrip_source_fail(d, errno);
}

// The caster has not taken the last frame whole: the next one waits in the
// slot, and the slot is not read meanwhile.
bool rtcm_must_wait(const gnss_daemon* d, const uint8_t* msg)
{
    return msg_type(msg) == GPS_MSG_RTCM && gnss_is_ntrip_source(d) && d->source_fd >= 0 &&
           tx_tail_held(&d->source_tx);
}

}  // namespace

int dodtu_listen()
{
    const std::string path = router_path(kSocketPath);
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logmsg(3, "socket err");
        return -1;
    }
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        logmsg(3, "bind err");
        ::close(fd);
        return -1;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Only the router's own programs (root) may talk to the service: the
    // file is made 0600 from the start, never world-writable for a moment.
    const mode_t old = ::umask(0177);
    const int r = ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (r < 0) {
        logmsg(3, "bind err");
        ::close(fd);
        return -1;
    }
    if (::listen(fd, 1) < 0) {
        logmsg(3, "listen err");
        ::close(fd);
        return -1;
    }
    return fd;
}

int dodtu_accept(gnss_daemon* d)
{
    int fd;
    do {
        fd = ::accept4(d->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    for (dodtu_slot& s : d->slots) {
        if (s.fd < 0) {
            s.fd = fd;
            s.have = 0;
            s.rtcm = false;
            return 0;
        }
    }
    logmsg(3, "client full");
    ::close(fd);
    return 0;
}

int dodtu_message_len(const uint8_t* buf, int have)
{
    if (have < 4) return 0;
    if (msg_type(buf) != GPS_MSG_RTCM) return have;
    if (have < 7) return 0;
    const int total = 4 + (((buf[5] & 0x03) << 8) | buf[6]) + 6;
    return have >= total ? total : 0;
}

int dodtu_handle(gnss_daemon* d, const uint8_t* msg, int len)
{
    switch (msg_type(msg)) {
    case GPS_MSG_GGA:
        if (!gnss_is_ntrip_client(d) || d->cfg.ggamodel != 1) return 0;
        {
            const uint8_t* text = msg + 4;
            const auto* nul = static_cast<const uint8_t*>(std::memchr(text, 0, static_cast<size_t>(len - 4)));
            ntrip_pick_gga(d, text, nul ? static_cast<int>(nul - text) : len - 4);
        }
        return 1;
    case GPS_MSG_RTCM:
        relay_rtcm(d, msg + 4, len - 4);
        return 0;
    default:
        return 0;
    }
}

int dodtu_process(gnss_daemon* d, dodtu_slot* slot)
{
    int at = 0;
    int close = 0;
    slot->busy = true;
    while (!close && at < slot->have) {
        const uint8_t* msg = slot->buf.data() + at;
        const int len = dodtu_message_len(msg, slot->have - at);
        if (len == 0 || rtcm_must_wait(d, msg)) break;
        const int32_t type = msg_type(msg);
        if (type == GPS_MSG_POSITION_QUERY || type == GPS_MSG_DEGREES_QUERY) {
            close = answer_query(d, type, slot->fd);
        } else {
            if (type == GPS_MSG_RTCM) slot->rtcm = true;
            close = dodtu_handle(d, msg, len);
        }
        at += len;
    }
    slot->busy = false;
    if (close) return 1;
    // Keep the start of an unfinished message for the next read.
    if (at > 0) {
        std::memmove(slot->buf.data(), slot->buf.data() + at, static_cast<size_t>(slot->have - at));
        slot->have -= at;
    }
    return 0;
}

int dodtu_take(gnss_daemon* d, dodtu_slot* slot, const uint8_t* data, int len)
{
    while (len > 0) {
        const int room = std::min(kGpsMsgRead, static_cast<int>(slot->buf.size()) - slot->have);
        const int n = std::min(room, len);
        if (n == 0) return 0;  // the slot waits for the caster: the rest is not taken
        std::memcpy(slot->buf.data() + slot->have, data, static_cast<size_t>(n));
        slot->have += n;
        data += n;
        len -= n;
        if (dodtu_process(d, slot)) return 1;
    }
    return 0;
}

void dodtu_serve(gnss_daemon* d, int index)
{
    dodtu_slot* slot = &d->slots[static_cast<size_t>(index)];
    const int room = std::min(kGpsMsgRead, static_cast<int>(slot->buf.size()) - slot->have);
    ssize_t n;
    do {
        // Never blocks: a slot relayed between answers may come up again
        // in the same pass with nothing left to read.
        n = ::recv(slot->fd, slot->buf.data() + slot->have, static_cast<size_t>(room), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
        close_slot(slot);
        logmsg(7, "Not subway info");
        return;
    }
    slot->have += static_cast<int>(n);
    if (dodtu_process(d, slot)) close_slot(slot);
}

// A complete message waits at the start of the slot's buffer.
static bool slot_waiting(const dodtu_slot* slot)
{
    return slot->fd >= 0 && slot->have > 0 && dodtu_message_len(slot->buf.data(), slot->have) > 0;
}

bool dodtu_blocked(const gnss_daemon* d, const dodtu_slot* slot)
{
    return slot_waiting(slot) && rtcm_must_wait(d, slot->buf.data());
}

void dodtu_resume(gnss_daemon* d)
{
    for (dodtu_slot& s : d->slots)
        if (slot_waiting(&s) && !dodtu_blocked(d, &s) && dodtu_process(d, &s)) close_slot(&s);
}

void dodtu_close_all(gnss_daemon* d)
{
    for (dodtu_slot& s : d->slots) close_slot(&s);
    gps_close(&d->listen_fd);
    ::unlink(router_path(kSocketPath).c_str());
}

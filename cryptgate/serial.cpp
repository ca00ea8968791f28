#include "cryptgate/serial.h"

#include "common/platform/log.h"
#include "common/platform/modem.h"
#include "common/platform/nvram.h"
#include "common/platform/settings.h"
#include "cryptgate/cfg_services.h"
#include "cryptgate/dump.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kZeroReadsMax = 5;
constexpr int kDefaultGapMs = 200;

struct line_codes {
    int baud, databits, stopbits, parity, flow;
};

line_codes decode(int baud, int data, int stop, int parity, int flow)
{
    return {serial_baud_from_code(baud), serial_databits_from_code(data), serial_stopbits_from_code(stop),
            serial_parity_from_code(parity), serial_flow_from_code(flow)};
}

// Field `index` of a comma-separated text cut at 127 characters; "" when absent.
std::string field(const char* text, int index, int max_fields, int* count)
{
    char copy[128];
    std::snprintf(copy, sizeof copy, "%s", text ? text : "");
    std::string out;
    int n = 0;
    char* save = nullptr;
    for (char* f = strtok_r(copy, ",", &save); f && n < max_fields; f = strtok_r(nullptr, ",", &save), ++n)
        if (n == index) out = f;
    if (count) *count = n;
    return out;
}

}  // namespace

int enc_dw_serial_open(enc_side* side)
{
    enc_serial* s = &side->serial;
    s->fd = -1;
    int n = 0;
    const std::string dev = field(nvtmp_safe_get("serial_data"), 0, 2, &n);
    if (n < 1 || dev.empty()) {
        logmsg(3, "%d: Serial num err", __LINE__);
        return -1;
    }
    std::snprintf(s->device, sizeof s->device, "%s", dev.c_str());
    int codes[5];
    for (int i = 0; i < 5; ++i) codes[i] = setting_int(field(nvram_safe_get("encdw_link"), i, 5, &n).c_str());
    if (n < 5) {
        logmsg(3, "%d: cfg err", __LINE__);
        return -1;
    }
    const line_codes lc = decode(codes[0], codes[1], codes[2], codes[3], codes[4]);
    s->ring_size = ENC_SERIAL_RING_SIZE;
    s->ring = new (std::nothrow) uint8_t[ENC_SERIAL_RING_SIZE];
    if (!s->ring) {
        logmsg(3, "%d: Memory err", __LINE__);
        return -1;
    }
    if (!s->rx && !(s->rx = enc_buf_alloc())) {
        logmsg(3, "%d: Memory err", __LINE__);
        delete[] s->ring;
        s->ring = nullptr;
        return -1;
    }
    s->fd = ::open(s->device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s->fd < 0) {
        logmsg(3, "%d: Cannot open %s: %d", __LINE__, s->device, errno);
        delete[] s->ring;
        s->ring = nullptr;
        return -1;
    }
    logmsg(6, "DW Serial %s: %d/D%d/S%d/P%d/F%d", s->device, lc.baud, lc.databits, lc.stopbits, lc.parity, lc.flow);
    at_setup_tty(s->fd, lc.baud, lc.flow, lc.parity, lc.databits, lc.stopbits, 0);
    s->tx_hook = enc_serial_tx;
    s->close_hook = nullptr;
    s->ring_read = s->ring_write = 0;
    s->zero_reads = 0;
    s->gap_deadline_ms = 0;
    return 0;
}

int enc_serial_write(enc_serial* s, enc_buf* buf)
{
    if (s->fd < 0 || buf->write <= buf->read) return 0;
    if (s->ring_read == s->ring_write) {
        const ssize_t w = ::write(s->fd, buf->data.data() + buf->read, static_cast<size_t>(buf->write - buf->read));
        if (w > 0) {
            const int all = buf->write - buf->read;
            buf->read += static_cast<int>(w);
            enc_buf_compact(buf);
            if (w == all) return static_cast<int>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            logmsg(3, "%d: write serial error %d", __LINE__, errno);
        }
    }
    const int count = buf->write - buf->read;
    const int free_space = s->ring_write < s->ring_read ? s->ring_read - s->ring_write
                                                        : s->ring_size - (s->ring_write - s->ring_read);
    if (count >= free_space) {
        logmsg(4, "serial sndbuf overflow %d", count);
        s->ring_read = (s->ring_read + (count > 4096 ? count : 4096)) % s->ring_size;
    }
    const uint8_t* p = buf->data.data() + buf->read;
    const int first = count < s->ring_size - s->ring_write ? count : s->ring_size - s->ring_write;
    std::memcpy(s->ring + s->ring_write, p, static_cast<size_t>(first));
    std::memcpy(s->ring, p + first, static_cast<size_t>(count - first));
    s->ring_write = (s->ring_write + count) % s->ring_size;
    return 0;
}

int enc_serial_tx(enc_port* port, enc_buf* buf)
{
    if (enc_pkt_dump) {
        logmsg(6, "SERTX");
        DUMP_BUFFER(buf->write - buf->read, buf->data.data() + buf->read);
    }
    return enc_serial_write(static_cast<enc_serial*>(port), buf);
}

void enc_serial_close(enc_serial* s)
{
    delete[] s->ring;
    s->ring = nullptr;
    enc_buf_free(s->rx);
    s->rx = nullptr;
    if (s->fd >= 0) ::close(s->fd);
    s->fd = -1;
}

int enc_serial_fdset(enc_serial* s, struct timeval* timeout, fd_watch* w)
{
    if (s->fd < 0) return 0;
    if (s->rx && s->rx->write > s->rx->read && s->gap_deadline_ms != 0) enc_timeout_min(timeout, s->gap_deadline_ms);
    if (!s->rx || s->rx->write < s->rx->capacity) w->want_read(s->fd);
    if (s->ring && s->ring_read != s->ring_write) w->want_write(s->fd);
    return 0;
}

int enc_serial_service(enc_side* side, fd_watch* w)
{
    enc_serial* s = &side->serial;
    if (s->fd < 0) return 0;
    if (w->writable(s->fd) && s->ring_read != s->ring_write) {
        const int len = s->ring_write > s->ring_read ? s->ring_write - s->ring_read : s->ring_size - s->ring_read;
        const ssize_t r = ::write(s->fd, s->ring + s->ring_read, static_cast<size_t>(len));
        if (r > 0)
            s->ring_read = (s->ring_read + static_cast<int>(r)) % s->ring_size;
        else if (r == 0)
            logmsg(3, "%d: Write serial zero", __LINE__);
        else if (errno != EAGAIN)
            logmsg(3, "%d: Write serial error %d", __LINE__, errno);
    }
    enc_buf* rx = s->rx;
    if (w->readable(s->fd) && rx->write < rx->capacity) {
        const ssize_t r = ::read(s->fd, rx->data.data() + rx->write, static_cast<size_t>(rx->capacity - rx->write));
        if (r > 0) {
            s->zero_reads = 0;
            rx->write += static_cast<int>(r);
            s->gap_deadline_ms = enc_deadline_set(0, enc_serial_gap_us);
        } else if (r == 0) {
            ++s->zero_reads;
            logmsg(6, "Com read zero %d/%d: %d", s->zero_reads, kZeroReadsMax, errno);
            if (s->zero_reads >= kZeroReadsMax) return -1;
        } else if (errno != EINTR && errno != EAGAIN) {
            logmsg(6, "Read %s err %d", s->device, errno);
            std::perror("Com read err");
            return -1;
        }
    }
    // A chunk: new bytes whose gap has passed, or a full buffer.  Bytes a
    // handler left for later (a frame not complete yet) wait for new ones.
    if (rx->write > rx->read && s->gap_deadline_ms != 0 &&
        (enc_now_ms() - s->gap_deadline_ms >= 0 || rx->write == rx->capacity)) {
        s->gap_deadline_ms = 0;
        if (enc_pkt_dump) {
            logmsg(6, "%sRX", "DW");
            enc_dump_link(rx->data.data() + rx->read, rx->write - rx->read);
        }
        if (nvram_match("config_velkangps", "1")) {
            uint8_t* chunk = rx->data.data() + rx->read;
            const int len = rx->write - rx->read;
            CustOnUartRx_velkan(s->fd, chunk, len);
            int n = GpsOnUartRx_velkan(s->fd, chunk, len);
            n = CustOnUart101Rx_velkan(s->fd, chunk, n);
            rx->write = rx->read + n;
        }
        if (side->sess_ops && side->sess_ops->recv) {
            side->sess_ops->recv(side, s, rx);
            // A full buffer that the handler could not shorten is dropped
            // rather than left to stall the port.
            if (rx->write == rx->capacity && rx->read == 0) rx->read = rx->write = 0;
        } else {
            rx->read = rx->write = 0;
        }
    }
    return 0;
}

// ---- uplink serial bridge thread ----

namespace {

int stop_pipe[2] = {-1, -1};

struct bridge {
    int fd = -1;
    int sock = -1;
    uint8_t up[ENC_BUF_SIZE];
    int up_fill = 0;
    uint8_t down[ENC_BUF_SIZE];
    int down_rd = 0, down_wr = 0;
    int64_t last_read_ms = 0;
    int gap_ms = kDefaultGapMs;
};

void bridge_open_port(bridge& b)
{
    const line_codes lc = decode(nvram_int("enc_up_baudrate"), nvram_int("enc_up_databit"), nvram_int("enc_up_stopbit"),
                                 nvram_int("enc_up_parity"), nvram_int("enc_up_flowctrl"));
    const int gap = nvram_int("enc_sertm1");
    // No gap set: the downlink's default, so the thread never spins.
    b.gap_ms = gap > 0 ? gap : kDefaultGapMs;
    int n = 0;
    const std::string dev = field(nvtmp_safe_get("serial_data"), 1, 2, &n);
    b.fd = n >= 2 && !dev.empty() ? ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (b.fd < 0) {
        logmsg(3, "%d: Cannot open %s: %d", __LINE__, dev.c_str(), errno);
        return;
    }
    logmsg(6, "UP Serial %s: %d/D%d/S%d/P%d/F%d", dev.c_str(), lc.baud, lc.databits, lc.stopbits, lc.parity, lc.flow);
    at_setup_tty(b.fd, lc.baud, lc.flow, lc.parity, lc.databits, lc.stopbits, 0);
}

void bridge_connect(bridge& b)
{
    b.sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (b.sock < 0) {
        logmsg(3, "%d: Sock created err", __LINE__);
        return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(nvram_int("encup_listen")));
    if (::connect(b.sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        logmsg(3, "%d: Sock connect err", __LINE__);
        ::close(b.sock);
        b.sock = -1;
    }
}

}  // namespace

void* enc_up_serial_thread(void*)
{
    bridge b;
    for (;;) {
        if (b.fd < 0) bridge_open_port(b);
        if (b.sock < 0) bridge_connect(b);
        fd_watch w;
        w.want_read(stop_pipe[0]);
        w.want_read(b.fd);  // a closed port (-1) is never watched
        // Held back while the serial side has not drained what came in.
        if (b.down_wr < ENC_BUF_SIZE) w.want_read(b.sock);
        if (b.fd >= 0 && b.down_wr > b.down_rd) w.want_write(b.fd);
        struct timeval tmo = {b.gap_ms / 1000, (b.gap_ms % 1000) * 1000};
        if (w.wait(&tmo) < 0) {
            if (errno == EINTR) continue;
            logmsg(3, "%d: select error %d", __LINE__, errno);
            break;
        }
        if (w.readable(stop_pipe[0])) break;
        if (b.fd >= 0 && w.readable(b.fd) && b.up_fill < ENC_BUF_SIZE) {
            const ssize_t r = ::read(b.fd, b.up + b.up_fill, static_cast<size_t>(ENC_BUF_SIZE - b.up_fill));
            if (r > 0) b.up_fill += static_cast<int>(r);
            b.last_read_ms = enc_now_ms();
        }
        if (b.up_fill > 0 && (b.up_fill == ENC_BUF_SIZE || enc_now_ms() - b.last_read_ms >= b.gap_ms)) {
            if (b.sock >= 0) {
                ssize_t sent = 0;
                while (sent < b.up_fill) {
                    const ssize_t r = ::send(b.sock, b.up + sent, static_cast<size_t>(b.up_fill - sent), MSG_NOSIGNAL);
                    if (r <= 0) break;
                    sent += r;
                }
            }
            b.up_fill = 0;
        }
        if (b.sock >= 0 && w.readable(b.sock)) {
            const ssize_t r = ::recv(b.sock, b.down + b.down_wr, static_cast<size_t>(ENC_BUF_SIZE - b.down_wr), 0);
            if (r > 0) {
                b.down_wr += static_cast<int>(r);
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                logmsg(3, "%d: net read error %d", __LINE__, errno);
                ::close(b.sock);
                b.sock = -1;
            }
        }
        if (b.down_wr > b.down_rd && b.fd >= 0) {
            const ssize_t r = ::write(b.fd, b.down + b.down_rd, static_cast<size_t>(b.down_wr - b.down_rd));
            if (r < 0 && errno != EAGAIN) {
                logmsg(3, "%d: write serial error %d", __LINE__, errno);
                ::close(b.fd);
                b.fd = -1;
            } else if (r > 0) {
                b.down_rd += static_cast<int>(r);
                if (b.down_rd == b.down_wr) b.down_rd = b.down_wr = 0;
            }
        }
    }
    if (b.fd >= 0) ::close(b.fd);
    if (b.sock >= 0) ::close(b.sock);
    return nullptr;
}

void enc_up_serial_start()
{
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    pthread_t t;
    if (pthread_create(&t, nullptr, enc_up_serial_thread, nullptr) == 0) enc_up_thread = t;
}

void enc_up_serial_stop()
{
    if (enc_up_thread == 0) return;
    // A stop word instead of a cancel: the thread never dies holding a lock
    // of the settings store or the log.
    const char c = 1;
    (void)!::write(stop_pipe[1], &c, 1);
    pthread_join(enc_up_thread, nullptr);
    enc_up_thread = 0;
    ::close(stop_pipe[0]);
    ::close(stop_pipe[1]);
    stop_pipe[0] = stop_pipe[1] = -1;
}

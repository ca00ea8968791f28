// The select loop of the console tunnel and the handling of its records.
#include "ttypanel/tunnel.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/platform/clock.h"
#include "common/platform/fdset.h"
#include "common/platform/log.h"
#include "core/link.h"

namespace {

long uptime() { return static_cast<long>(redial_get_time()); }

// A descriptor opened or closed while a pass runs leaves that pass's sets,
// so a later step never acts on a number that select reported for another.
void forget(ttypanel_ctx& c, int fd)
{
    if (c.pass_watch) c.pass_watch->forget(fd);
}

void close_slot(ttypanel_ctx& c, web_session& s)
{
    // Out of the sets before the close, since the next socket() may get the same number back. The
    // reset sets sock to -1, which marks the slot free.
    forget(c, s.sock);
    ::close(s.sock);
    s = web_session{};
}

void drop_long(ttypanel_ctx& c)
{
    c.long_buf.reset();
    c.long_fill = 0;
    c.long_session = 0;
}

web_session* find_session(ttypanel_ctx& c, uint32_t session_id)
{
    for (auto& s : c.slots)
        if (s.sock >= 0 && s.session_id == session_id) return &s;
    return nullptr;
}

// Blocking send of everything; a failure abandons the rest.  The bytes sent.
size_t send_web(int sock, const uint8_t* data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would by default end the process and all its sessions.
        ssize_t n = ::send(sock, data + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        logmsg(3, "Send err");
        break;
    }
    return done;
}

// One try per free slot, in slot order; the slot filled, or nullptr.
web_session* open_session(ttypanel_ctx& c, uint32_t session_id, int* port_out)
{
    for (auto& s : c.slots) {
        if (s.sock >= 0) continue;
        int port = ttypanel_httpd_port();
        // No web server in the listing is a failed try, never a connect to
        // whatever port the lost number would name.
        if (port <= 0 || port > 65535) continue;
        sockaddr_in addr;
        if (dtu_resolve("127.0.0.1", port, &addr) < 0) continue;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            logmsg(3, "Socket err");
            continue;
        }
        // The new socket blocks and was not part of this pass's wait: with a stale readable mark
        // on its number, read_web could sit in recv and hold up the whole loop.
        forget(c, fd);
        int r;
        do {
            r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            ::close(fd);
            logmsg(3, "Connect err");
            continue;
        }
        set_tcp_keepalive(fd, 0);
        s.sock = fd;
        s.session_id = session_id;
        s.next_seq = 0;
        s.deadline = c.now + TTY_IDLE_S;
        *port_out = port;
        logmsg(5, "WEB Conn(%d) %d", static_cast<int>(session_id), port);
        return &s;
    }
    return nullptr;
}

void handle_open(ttypanel_ctx& c, const tty_header& h, bool deliver_long)
{
    int port = -1;
    web_session* s = open_session(c, h.session_id, &port);
    if (s && deliver_long) {
        if (c.long_buf && c.long_session == h.session_id) {
            // long_fill counts the 24 bytes of room in front: five pieces of 5096 payload bytes
            // make it 25504, so 25480 are sent.
            uint32_t len = c.long_fill - TTY_HDR;
            const size_t sent = send_web(s->sock, c.long_buf.get() + TTY_HDR, len);
            logmsg(5, "Long file %d/%d", static_cast<int>(sent), static_cast<int>(len));
            drop_long(c);
            s->deadline += TTY_LONG_GRACE_S;
        } else {
            s = nullptr;  // the session stays open; the peer hears over
        }
    }
    if (s) {
        ttypanel_queue_record(c, h.session_id, s->next_seq++, TTY_TAG_CONN, 0);
        return;
    }
    // A failed start comes here too and discards the collection, whichever session it belongs to;
    // a start that succeeds returns above and leaves it alone.
    drop_long(c);
    ttypanel_queue_record(c, h.session_id, -1, TTY_TAG_OVER, 0);
}

void handle_long(ttypanel_ctx& c, const tty_header& h, std::span<const uint8_t> payload)
{
    // The later conn record opens a new connection for the upload, so a session already open under
    // this id is closed first.
    if (web_session* s = find_session(c, h.session_id)) {
        logmsg(5, "WEB(%d) LONGFILE", static_cast<int>(h.session_id));
        close_slot(c, *s);
    }
    if (!c.long_buf) {
        logmsg(5, "Long alloc %x", static_cast<unsigned>(TTY_LONG_SIZE));
        c.long_buf.reset(new (std::nothrow) uint8_t[TTY_LONG_SIZE]);
        if (c.long_buf) {
            c.long_session = h.session_id;
            c.long_fill = TTY_HDR;
        }
    }
    if (c.long_buf && c.long_session == h.session_id) {
        // total_len is at most the input buffer's size, so the sum cannot wrap.
        if (c.long_fill + h.total_len <= TTY_LONG_SIZE - 1) {
            // The limit test counts the piece's own header too. With long_fill at 10485725, 10
            // payload bytes (total_len 34) reach 10485759 and fit; at 10485735 one more byte
            // (total_len 25) would make 10485760 and is left out.
            std::memcpy(c.long_buf.get() + c.long_fill, payload.data(), payload.size());
            c.long_fill += static_cast<uint32_t>(payload.size());
        }
        ttypanel_queue_record(c, h.session_id, -1, TTY_TAG_OK, 0);
        return;
    }
    // Reached by a piece of another session or after a failed allocation. The piece is not kept
    // either; the next long piece, of whatever session, starts a new collection.
    drop_long(c);
    ttypanel_queue_record(c, h.session_id, -1, TTY_TAG_OVER, 0);
}

// Web-server data go straight behind room for their header.
void read_web(ttypanel_ctx& c, web_session& s)
{
    s.deadline = c.now + TTY_IDLE_S;
    // The subtraction is unsigned and relies on the out_has_room check in ttypanel_pass: tail is
    // then at most 5238759, which leaves 4097 bytes, so the read gets its full 4096.
    size_t room = std::min<size_t>(TTY_RECV_MAX, TTY_OUT_SIZE - TTY_HDR - c.tail);
    errno = 0;
    ssize_t n = ::recv(s.sock, c.out.get() + c.tail + TTY_HDR, room, 0);
    if (n > 0) {
        ttypanel_queue_record(c, s.session_id, s.next_seq++, TTY_TAG_FILE, static_cast<uint32_t>(n));
        return;
    }
    // Copied because close_slot zeroes the slot and the over record still needs the id.
    uint32_t id = s.session_id;
    logmsg(5, "Disconnect (%d):%d", static_cast<int>(id), n < 0 ? errno : 0);
    close_slot(c, s);
    drop_long(c);
    ttypanel_queue_record(c, id, -1, TTY_TAG_OVER, 0);
}

// Room for a header and a full read: until then the web-server sockets are
// not read (the pages wait in the kernel and the server is held back).
bool out_has_room(const ttypanel_ctx& c) { return c.tail + TTY_HDR + TTY_RECV_MAX <= TTY_OUT_SIZE - 1; }

}  // namespace

ttypanel_ctx::~ttypanel_ctx()
{
    for (auto& s : slots)
        if (s.sock >= 0) ::close(s.sock);
}

void ttypanel_queue_record(ttypanel_ctx& c, uint32_t session_id, int32_t seq, const char* tag, uint32_t payload_len)
{
    uint32_t total = TTY_HDR + payload_len;
    // The first test catches a payload_len so large that total wrapped. The second lets tail reach
    // 5242879 at most: from 5242855 a bare header fits, from 5242856 it does not. A refused record
    // is only logged, and a number the caller took from next_seq stays used.
    if (payload_len <= TTY_OUT_SIZE && c.tail + total <= TTY_OUT_SIZE - 1) {
        tty_put_header(c.out.get() + c.tail, tag, total, session_id, seq);
        c.tail += total;
    } else {
        logmsg(4, "Len short");
    }
    logmsg(7, "SERWR %d/%d %s %d/%d %d-%d", static_cast<int>(session_id), seq, tag, static_cast<int>(payload_len),
           static_cast<int>(total), static_cast<int>(c.head), static_cast<int>(c.tail));
}

void ttypanel_handle_record(ttypanel_ctx& c, std::span<const uint8_t> record)
{
    if (record.size() < TTY_HDR) return;
    tty_header h = tty_get_header(record.first<TTY_HDR>());
    // A view into c.in when called from ttypanel_take_input, so it must not be kept past the
    // return: the buffer is moved afterwards.
    std::span<const uint8_t> payload = record.subspan(TTY_HDR);
    switch (tty_tag_kind(h.tag)) {
    case tty_kind::start:
        handle_open(c, h, false);
        break;
    case tty_kind::conn:
        handle_open(c, h, true);
        break;
    case tty_kind::file:
        if (web_session* s = find_session(c, h.session_id)) {
            send_web(s->sock, payload.data(), payload.size());
            ttypanel_queue_record(c, h.session_id, s->next_seq++, TTY_TAG_OK, 0);
        }
        break;
    case tty_kind::long_piece:
        handle_long(c, h, payload);
        break;
    case tty_kind::exit:
        break;
    case tty_kind::hrt:
        ttypanel_queue_record(c, 0, -1, TTY_TAG_OK, 0);
        logmsg(6, "HART");
        break;
    default:
        logmsg(3, "Pro ERR");
        break;
    }
}

int ttypanel_take_input(ttypanel_ctx& c)
{
    uint32_t at = 0;
    int rc = 0;
    for (;;) {
        long n = tty_front_record(std::span<const uint8_t>(c.in.data() + at, c.fill - at));
        if (n == 0) break;
        if (n < 0) {
            // A record below its own header or beyond the input buffer can
            // never be framed: the stream is lost, the loop ends.
            tty_header h = tty_get_header(std::span<const uint8_t, TTY_HDR>(c.in.data() + at, TTY_HDR));
            logmsg(3, "Record len %u", h.total_len);
            rc = -1;
            break;
        }
        // Renewed for each complete record, even one with an unknown tag; bytes of an incomplete
        // record do not count.
        c.console_deadline = c.now + TTY_IDLE_S;
        ttypanel_handle_record(c, std::span<const uint8_t>(c.in.data() + at, static_cast<size_t>(n)));
        at += static_cast<uint32_t>(n);
    }
    if (at) {
        // One move after the loop keeps the records in place while they are handled. With 30 bytes
        // in and a first record of 24, the last 6 go to the front and fill becomes 6.
        std::memmove(c.in.data(), c.in.data() + at, c.fill - at);
        c.fill -= at;
    }
    return rc;
}

void ttypanel_begin(ttypanel_ctx& c, int console)
{
    c.console = console;
    c.now = uptime();
    c.console_deadline = c.now + TTY_IDLE_S;
    for (auto& s : c.slots)
        if (s.sock >= 0) close_slot(c, s);
    c.fill = 0;
}

int ttypanel_pass(ttypanel_ctx& c)
{
    fd_watch w;
    w.want_read(c.console);
    const bool room = out_has_room(c);
    for (auto& s : c.slots)
        if (s.sock >= 0 && room) w.want_read(s.sock);
    // Watched only with bytes queued: a console ready for output would otherwise make select
    // return at once and the loop spin.
    if (c.head != c.tail) w.want_write(c.console);

    c.now = uptime();
    // At most 5 s, less if a deadline is nearer, and 0 once one has passed: with the console 12 s
    // and a session 3 s from their limits, the wait is 3 s.
    long wait_s = std::min(5L, std::max(0L, c.console_deadline - c.now));
    for (auto& s : c.slots)
        if (s.sock >= 0) wait_s = std::min(wait_s, std::max(0L, s.deadline - c.now));
    timeval tmo{static_cast<time_t>(wait_s), 0};
    int ready = w.wait(&tmo);
    if (ready < 0) {
        if (errno == EINTR || errno == EAGAIN) return 0;
        logmsg(3, "Select out");
        return 1;
    }
    c.now = uptime();
    // Deadlines are tested only when nothing was ready, so a session can outlast its limit while
    // other descriptors are busy.
    if (ready == 0) {
        if (c.now >= c.console_deadline) {
            logmsg(5, "Serial timeout");
            return 1;
        }
        for (auto& s : c.slots) {
            if (s.sock >= 0 && c.now >= s.deadline) {
                logmsg(5, "Connect(%d) timeout", static_cast<int>(s.session_id));
                close_slot(c, s);
            }
        }
        return 0;
    }

    c.pass_watch = &w;
    // w lives on this stack frame, so pass_watch must be cleared on every return below, the early
    // ones included.
    struct unhook {
        ttypanel_ctx& c;
        ~unhook() { c.pass_watch = nullptr; }
    } unhook_pass{c};

    if (w.readable(c.console)) {
        // A zero-length read would return 0 and look like the end of the console. It cannot come
        // up here: a full buffer holds either a complete record or a length over 5120, and
        // ttypanel_take_input consumes the first and ends the loop on the second.
        ssize_t n = ::read(c.console, c.in.data() + c.fill, TTY_IN_SIZE - c.fill);
        if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) return 1;
        if (n > 0) {
            c.fill += static_cast<uint32_t>(n);
            if (ttypanel_take_input(c) < 0) return 1;
        }
    }
    // Answers queued just above go out with this write only if older bytes were waiting when the
    // pass began; otherwise the console was not watched for output and they wait for the next
    // pass.
    if (w.writable(c.console) && c.head != c.tail) {
        ssize_t n = ::write(c.console, c.out.get() + c.head, c.tail - c.head);
        if (n > 0) {
            c.console_deadline = c.now + TTY_IDLE_S;
            c.head += static_cast<uint32_t>(n);
            if (c.head == c.tail) c.head = c.tail = 0;
        } else {
            logmsg(3, "Write serial error %d", n < 0 ? errno : 0);
        }
    }
    for (auto& s : c.slots) {
        if (s.sock < 0 || !w.readable(s.sock)) continue;
        // Checked again for each socket, since the console records above and each read_web may
        // have moved tail on. Unread data stay in the kernel for a later pass.
        if (!out_has_room(c)) break;
        read_web(c, s);
    }
    return 0;
}

void ttypanel_loop(int console)
{
    // Leaving the function destroys the context, which closes the web sockets but not the console.
    auto c = std::make_unique<ttypanel_ctx>();
    ttypanel_begin(*c, console);
    while (ttypanel_pass(*c) == 0) {
    }
}

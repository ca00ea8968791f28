// The tunnel loop in this process: a socket pair stands for the console,
// busybox httpd or a loopback listener for the web server, a stand-in "ps"
// for the process listing.
#include "ttypanel/tunnel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <netinet/in.h>
#include <utility>
#include <thread>

#include "common/platform/clock.h"
#include "common/platform/sock.h"
#include "tests/support/harness.h"

namespace {

using rtest::bytes;

struct rec {
    std::string tag;
    uint32_t sid;
    int32_t seq;
    bytes payload;
};

// total < 0: the record's own length.
bytes record(const char* tag, uint32_t sid, const bytes& payload = {}, int64_t total = -1)
{
    bytes b(TTY_HDR);
    tty_put_header(b.data(), tag, total >= 0 ? static_cast<uint32_t>(total) : static_cast<uint32_t>(TTY_HDR + payload.size()), sid, 77);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

class Tunnel : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    int pair[2] = {-1, -1};
    std::unique_ptr<ttypanel_ctx> c = std::make_unique<ttypanel_ctx>();
    bytes got;  // console bytes read by the peer, not yet parsed
    int ended = 0;

    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        ttypanel_begin(*c, pair[0]);
    }
    void TearDown() override
    {
        clock_manual(false);
        c.reset();
        ::close(pair[0]);
        ::close(pair[1]);
    }

    void listing(int port) { root.add_standin("ps", "echo '  PID USER COMMAND'\necho '  42 root  httpd -f -p " + std::to_string(port) + " -h /www'\n"); }

    void send(const bytes& b) { ASSERT_EQ(::write(pair[1], b.data(), b.size()), static_cast<ssize_t>(b.size())); }

    // Runs passes whenever something is ready, until pred holds or the
    // loop ends; false when neither happened within the deadline.
    bool run_until(const std::function<bool()>& pred, int timeout_ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            collect();
            if (pred()) return true;
            std::vector<pollfd> fds{{c->console, static_cast<short>(POLLIN | (c->head != c->tail ? POLLOUT : 0)), 0}};
            for (auto& s : c->slots)
                if (s.sock >= 0) fds.push_back({s.sock, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) > 0 && (ended = ttypanel_pass(*c)) != 0) return pred();
        }
        collect();
        return pred();
    }
    void collect()
    {
        uint8_t buf[65536];
        ssize_t n;
        while ((n = ::read(pair[1], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    }
    // Complete records received so far, taken out of got.
    std::vector<rec> records()
    {
        std::vector<rec> out;
        while (got.size() >= TTY_HDR) {
            tty_header h = tty_get_header(std::span<const uint8_t, TTY_HDR>(got.data(), TTY_HDR));
            if (got.size() < h.total_len) break;
            out.push_back({reinterpret_cast<const char*>(h.tag), h.session_id, h.seq,
                           bytes(got.begin() + TTY_HDR, got.begin() + h.total_len)});
            got.erase(got.begin(), got.begin() + h.total_len);
        }
        return out;
    }
    std::vector<rec> wait_records(size_t n)
    {
        std::vector<rec> all;
        run_until([&] {
            for (auto& r : records()) all.push_back(r);
            return all.size() >= n;
        });
        return all;
    }
};

// "tag sid seq" of a received record, to compare with the expected one.
std::string head_of(const rec& r) { return r.tag + " " + std::to_string(r.sid) + " " + std::to_string(r.seq); }
std::string head_of(const char* tag, long sid, long seq) { return std::string(tag) + " " + std::to_string(sid) + " " + std::to_string(seq); }

TEST_F(Tunnel, ControlRecordsAndSilentOnes)
{
    // Each record that gets no answer is followed by a heartbeat: the next
    // record out is the heartbeat's ok.
    send(record(TTY_TAG_HRT, 9));
    send(record(TTY_TAG_EXIT, 3));
    send(record(TTY_TAG_FILE, 5, rtest::to_bytes("GET / HTTP/1.0\r\n\r\n")));  // no such session
    bytes junk = record(TTY_TAG_FILE, 5);
    junk[8] = 'X';
    send(junk);
    send(record(TTY_TAG_OK, 1));  // the router's own tag means nothing coming in
    send(record(TTY_TAG_HRT, 4));
    auto r = wait_records(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(head_of(r[0]), head_of("WeB\nok", 0, -1));
    EXPECT_EQ(head_of(r[1]), head_of("WeB\nok", 0, -1));
    EXPECT_TRUE(r[0].payload.empty());
    run_until([] { return false; }, 200);
    EXPECT_TRUE(records().empty());
    const std::string log = root.messages();
    EXPECT_NE(log.find("]: HART\n"), std::string::npos);
    size_t first = log.find("]: Pro ERR\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("]: Pro ERR\n", first + 1), std::string::npos);  // fileX and ok
}

TEST_F(Tunnel, RecordSplitAcrossReadsIsJoined)
{
    bytes two = record(TTY_TAG_HRT, 0);
    bytes b = record(TTY_TAG_HRT, 0);
    two.insert(two.end(), b.begin(), b.end());
    send(bytes(two.begin(), two.begin() + 5));
    run_until([&] { return c->fill == 5; });
    send(bytes(two.begin() + 5, two.begin() + 30));  // the first whole, 6 of the second
    auto r = wait_records(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(c->fill, 6u);
    send(bytes(two.begin() + 30, two.end()));
    EXPECT_EQ(wait_records(1).size(), 1u);
    EXPECT_EQ(c->fill, 0u);
    EXPECT_EQ(ended, 0);
}

TEST_F(Tunnel, FramingErrorsEndTheLoop)
{
    for (uint32_t total : {0u, 23u, 5121u, 0x80000000u}) {
        SCOPED_TRACE(total);
        ttypanel_begin(*c, pair[0]);
        ended = 0;
        send(record(TTY_TAG_HRT, 0, {}, total));
        EXPECT_TRUE(run_until([&] { return ended != 0; }));
        EXPECT_TRUE(root.wait_log("Record len " + std::to_string(total), 1000));
    }
}

TEST_F(Tunnel, NoWebServerInTheListingIsAFailedOpen)
{
    root.add_standin("ps", "echo '  1 root init'\n");
    send(record(TTY_TAG_START, 12));
    auto r = wait_records(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head_of(r[0]), head_of("WeB\nover", 12, -1));
    EXPECT_EQ(root.messages().find("Connect err"), std::string::npos);  // nothing was connected
    EXPECT_EQ(root.commands().size(), 20u);                              // one listing per free slot
}

TEST_F(Tunnel, LongUploadIsDeliveredWholeOnConn)
{
    rtest::TcpListener web;
    listing(web.port());
    bytes upload;
    for (int piece = 0; piece < 5; ++piece) {
        bytes p(TTY_IN_SIZE - TTY_HDR, static_cast<uint8_t>('a' + piece));
        p[0] = static_cast<uint8_t>(piece);
        upload.insert(upload.end(), p.begin(), p.end());
        send(record(TTY_TAG_LONG, 3, p));
        auto r = wait_records(1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(head_of(r[0]), head_of("WeB\nok", 3, -1));
    }
    send(record(TTY_TAG_CONN, 3));
    auto r = wait_records(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head_of(r[0]), head_of("WeB\nconn", 3, 0));
    rtest::Conn srv = web.accept(5000);
    bytes seen;
    ASSERT_TRUE(srv.read_exact(seen, upload.size(), 5000));
    EXPECT_EQ(seen, upload);
    EXPECT_TRUE(root.wait_log("Long file 25480/25480", 1000));
    EXPECT_FALSE(c->long_buf);

    // A conn with nothing collected: over, and the connection stays open.
    send(record(TTY_TAG_CONN, 4));
    r = wait_records(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head_of(r[0]), head_of("WeB\nover", 4, -1));
    int open = 0;
    for (auto& s : c->slots) open += s.sock >= 0;
    EXPECT_EQ(open, 2);

    // A long piece for an open session closes it without an answer of its
    // own; a piece of another session then discards the collection.
    send(record(TTY_TAG_LONG, 4, rtest::to_bytes("x")));
    send(record(TTY_TAG_LONG, 5, rtest::to_bytes("y")));
    r = wait_records(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(head_of(r[0]), head_of("WeB\nok", 4, -1));
    EXPECT_EQ(head_of(r[1]), head_of("WeB\nover", 5, -1));
    EXPECT_TRUE(root.wait_log("WEB(4) LONGFILE", 1000));
    EXPECT_FALSE(c->long_buf);
}

TEST_F(Tunnel, IdleSessionThenIdleConsole)
{
    rtest::TcpListener web;
    listing(web.port());
    clock_manual(true);
    ttypanel_begin(*c, pair[0]);
    send(record(TTY_TAG_START, 8));
    ASSERT_EQ(wait_records(1).size(), 1u);
    clock_advance_ms(10000);
    send(record(TTY_TAG_HRT, 0));  // renews the console, not the session
    ASSERT_EQ(wait_records(1).size(), 1u);
    clock_advance_ms(5000);
    ASSERT_EQ(ttypanel_pass(*c), 0);  // nothing ready, the session's limit passed
    EXPECT_TRUE(root.wait_log("Connect(8) timeout", 1000));
    for (auto& s : c->slots) EXPECT_EQ(s.sock, -1);
    clock_advance_ms(10000);
    EXPECT_EQ(ttypanel_pass(*c), 1);
    EXPECT_TRUE(root.wait_log("Serial timeout", 1000));
    collect();
    EXPECT_TRUE(records().empty());  // nothing was sent for the idle session
}

// A collected long upload goes only to a conn of its own session; whatever
// else ends its way discards it: a conn of another session, a start that
// cannot connect, the web server closing any session.
TEST_F(Tunnel, LongBufferIsDiscardedWhenItCannotBeDelivered)
{
    rtest::TcpListener web;
    const auto collect_long = [&](uint32_t sid) {
        send(record(TTY_TAG_LONG, sid, rtest::to_bytes("upload")));
        auto r = wait_records(1);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(head_of(r[0]), head_of("WeB\nok", sid, -1));
        ASSERT_TRUE(c->long_buf);
    };

    listing(web.port());
    collect_long(3);
    send(record(TTY_TAG_CONN, 4));
    auto r = wait_records(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head_of(r[0]), head_of("WeB\nover", 4, -1));
    EXPECT_FALSE(c->long_buf);
    rtest::Conn other = web.accept(5000);
    EXPECT_TRUE(rtest::quiet(other.fd(), 200)) << "another session's upload was delivered";

    root.add_standin("ps", "echo '  1 root init'\n");
    collect_long(5);
    send(record(TTY_TAG_START, 5));
    r = wait_records(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head_of(r[0]), head_of("WeB\nover", 5, -1));
    EXPECT_FALSE(c->long_buf);

    listing(web.port());
    send(record(TTY_TAG_START, 6));
    r = wait_records(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head_of(r[0]), head_of("WeB\nconn", 6, 0));
    rtest::Conn six = web.accept(5000);
    collect_long(7);
    six.close();  // the web server closes session 6
    r = wait_records(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head_of(r[0]), head_of("WeB\nover", 6, -1));
    EXPECT_FALSE(c->long_buf);
}

// An upload is collected up to one byte less than 10 MiB: a piece that
// would pass that is dropped, and still answered ok.
TEST_F(Tunnel, LongUploadLimit)
{
    send(record(TTY_TAG_LONG, 3, rtest::to_bytes("a")));
    ASSERT_EQ(wait_records(1).size(), 1u);
    ASSERT_TRUE(c->long_buf);
    const uint32_t at_limit = TTY_LONG_SIZE - 1 - (TTY_HDR + 10);
    c->long_fill = at_limit;
    // Ten bytes reach the limit exactly; one more byte would pass it.
    for (auto [size, want] : {std::pair<size_t, uint32_t>{10, at_limit + 10}, {1, at_limit + 10}}) {
        send(record(TTY_TAG_LONG, 3, bytes(size, 'p')));
        auto r = wait_records(1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(head_of(r[0]), head_of("WeB\nok", 3, -1));
        EXPECT_EQ(c->long_fill, want) << size;
    }
}

// A web server that resets the connection while an upload goes out: the
// log tells how much of the payload was sent.
TEST_F(Tunnel, LongFileLogsTheBytesSent)
{
    const int port = rtest::free_tcp_port();
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096, one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    std::thread rst([lfd] {
        const int s = ::accept(lfd, nullptr, nullptr);
        linger l{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(s);
    });
    listing(port);
    send(record(TTY_TAG_LONG, 3, rtest::to_bytes("a")));
    ASSERT_EQ(wait_records(1).size(), 1u);
    c->long_fill = TTY_LONG_SIZE - 1;  // a whole upload to send
    send(record(TTY_TAG_CONN, 3));
    wait_records(1);
    rst.join();
    ::close(lfd);
    const std::string total = std::to_string(TTY_LONG_SIZE - 1 - TTY_HDR);
    ASSERT_TRUE(root.wait_log("/" + total, 5000)) << root.messages();
    EXPECT_EQ(root.messages().find("Long file " + total + "/" + total), std::string::npos);
    EXPECT_TRUE(root.wait_log("Send err", 1000));
}

// The session deadline: 15 s from the connect or the web server's last
// data, 120 s more after a delivered upload, not renewed by file records.
// The console deadline: renewed by every record handled and every write.
TEST_F(Tunnel, SessionAndConsoleDeadlines)
{
    rtest::TcpListener web;
    listing(web.port());
    clock_manual(true);
    ttypanel_begin(*c, pair[0]);
    auto exchange = [&](const bytes& b, const std::string& head) {
        send(b);
        auto r = wait_records(1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(head_of(r[0]), head);
    };
    auto slot_open = [&](uint32_t sid) {
        for (auto& s : c->slots)
            if (s.sock >= 0 && s.session_id == sid) return true;
        return false;
    };

    // A file record 10 s after the connect does not keep the session.
    exchange(record(TTY_TAG_START, 8), head_of("WeB\nconn", 8, 0));
    rtest::Conn srv8 = web.accept(5000);
    clock_advance_ms(10000);
    exchange(record(TTY_TAG_FILE, 8, rtest::to_bytes("GET")), head_of("WeB\nok", 8, 1));
    clock_advance_ms(5000);
    EXPECT_EQ(ttypanel_pass(*c), 0);
    EXPECT_FALSE(slot_open(8));
    EXPECT_TRUE(root.wait_log("Connect(8) timeout", 1000));

    // A delivered upload gives its session 120 s more.
    exchange(record(TTY_TAG_LONG, 9, rtest::to_bytes("x")), head_of("WeB\nok", 9, -1));
    exchange(record(TTY_TAG_CONN, 9), head_of("WeB\nconn", 9, 0));
    rtest::Conn srv9 = web.accept(5000);
    clock_advance_ms(130000);
    exchange(record(TTY_TAG_HRT, 0), head_of("WeB\nok", 0, -1));  // keeps the console only
    clock_advance_ms(4000);
    EXPECT_EQ(ttypanel_pass(*c), 0);  // 134 s: still open
    EXPECT_TRUE(slot_open(9));
    clock_advance_ms(2000);
    EXPECT_EQ(ttypanel_pass(*c), 0);
    EXPECT_FALSE(slot_open(9));

    // Web data 10 s on are written to the console: that write, not a record
    // from the console, keeps the console for 15 s more.
    exchange(record(TTY_TAG_START, 10), head_of("WeB\nconn", 10, 0));
    rtest::Conn srv10 = web.accept(5000);
    clock_advance_ms(10000);
    ASSERT_TRUE(srv10.send("page"));
    auto r = wait_records(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head_of(r[0]), head_of("WeB\nfile", 10, 1));
    clock_advance_ms(14000);
    EXPECT_EQ(ttypanel_pass(*c), 0);  // 24 s after the last record from the console
    EXPECT_EQ(root.messages().find("Serial timeout"), std::string::npos);
}

TEST_F(Tunnel, WebDataWaitWhileTheOutputBufferIsFull)
{
    rtest::TcpListener web;
    listing(web.port());
    send(record(TTY_TAG_START, 2));
    ASSERT_EQ(wait_records(1).size(), 1u);
    rtest::Conn srv = web.accept(5000);
    // 100 bytes still to write and no room for a header and a full read.
    c->head = TTY_OUT_SIZE - 4000 - 100;
    c->tail = TTY_OUT_SIZE - 4000;
    std::memset(c->out.get() + c->head, 0, 100);
    ASSERT_TRUE(srv.send("page"));
    int waiting = 0;
    for (int i = 0; i < 100 && waiting != 4; ++i) ::ioctl(c->slots[0].sock, FIONREAD, &waiting);
    ASSERT_EQ(ttypanel_pass(*c), 0);  // the console takes the 100 bytes
    EXPECT_EQ(c->tail, 0u);
    ::ioctl(c->slots[0].sock, FIONREAD, &waiting);
    EXPECT_EQ(waiting, 4);  // not read while there was no room
    collect();
    EXPECT_EQ(got.size(), 100u);
    got.clear();
    auto r = wait_records(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head_of(r[0]), head_of("WeB\nfile", 2, 1));
    EXPECT_EQ(rtest::to_string(r[0].payload), "page");
}

TEST_F(Tunnel, QueueRefusesARecordThatDoesNotFit)
{
    c->tail = TTY_OUT_SIZE - 24;
    ttypanel_queue_record(*c, 1, -1, TTY_TAG_OVER, 0);
    EXPECT_EQ(c->tail, TTY_OUT_SIZE - 24u);
    EXPECT_TRUE(root.wait_log("Len short", 1000));
    c->tail = TTY_OUT_SIZE - 25;
    ttypanel_queue_record(*c, 1, -1, TTY_TAG_OVER, 0);
    EXPECT_EQ(c->tail, TTY_OUT_SIZE - 1u);
}

// busybox httpd as the web server: a page fetched through a session, and
// every slot taken.
class TunnelHttpd : public Tunnel {
protected:
    std::unique_ptr<rtest::Program> httpd;
    std::string page;
    int port = 0;

    void SetUp() override
    {
        Tunnel::SetUp();
        std::string www = root.path("/www");
        page.resize(100000);
        for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>('A' + i % 26);
        root.write_file("/www/page.txt", page);
        port = rtest::free_tcp_port();
        httpd = std::make_unique<rtest::Program>(root, "/bin/busybox");
        httpd->wrapped(false).args({"httpd", "-f", "-p", "127.0.0.1:" + std::to_string(port), "-h", www});
        ASSERT_TRUE(httpd->start());
        for (int i = 0; i < 500 && !rtest::tcp_connect(port, 10).valid(); ++i) ::usleep(10000);
        listing(port);
        root.add_standin("ps", "echo '  42 root  busybox httpd -f -p " + std::to_string(port) + " -h /www'\n");
    }
};

TEST_F(TunnelHttpd, PageThroughASession)
{
    send(record(TTY_TAG_START, 21));
    auto r = wait_records(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head_of(r[0]), head_of("WeB\nconn", 21, 0));
    send(record(TTY_TAG_FILE, 21, rtest::to_bytes("GET /page.txt HTTP/1.0\r\n\r\n")));
    std::vector<rec> all;
    ASSERT_TRUE(run_until([&] {
        for (auto& x : records()) all.push_back(x);
        return !all.empty() && all.back().tag == "WeB\nover";
    }));
    EXPECT_EQ(head_of(all.front()), head_of("WeB\nok", 21, 1));
    std::string body;
    for (size_t i = 1; i + 1 < all.size(); ++i) {
        EXPECT_EQ(head_of(all[i]), head_of("WeB\nfile", 21, static_cast<int>(i + 1)));
        EXPECT_LE(all[i].payload.size(), TTY_RECV_MAX);
        body += rtest::to_string(all[i].payload);
    }
    EXPECT_EQ(head_of(all.back()), head_of("WeB\nover", 21, -1));
    EXPECT_EQ(body.substr(9, 6), "200 OK");
    ASSERT_GE(body.size(), page.size());
    EXPECT_EQ(body.substr(body.size() - page.size()), page);
    EXPECT_TRUE(root.wait_log("WEB Conn(21) " + std::to_string(port), 1000));
    EXPECT_TRUE(root.wait_log("Disconnect (21):0", 1000));
}

TEST_F(TunnelHttpd, TwentySlotsThenOver)
{
    for (uint32_t sid = 100; sid < 120; ++sid) send(record(TTY_TAG_START, sid));
    auto r = wait_records(20);
    ASSERT_EQ(r.size(), 20u);
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(head_of(r[i]), head_of("WeB\nconn", 100 + i, 0));
    send(record(TTY_TAG_START, 100));
    r = wait_records(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head_of(r[0]), head_of("WeB\nover", 100, -1));
}

}  // namespace

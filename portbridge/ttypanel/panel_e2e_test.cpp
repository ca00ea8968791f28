// The portbridge binary run under the name ttypanel: a pseudo-terminal as
// the console (volatile key serial_ctrl), busybox httpd as the local web
// server, a stand-in "ps" naming its port.  The records are written and read
// here byte by byte, independently of the program's own codec.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using rtest::bytes;

void put_le32(bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get_le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// tag_field: the 12 tag bytes as sent (shorter texts are padded with NULs).
bytes record(std::string_view tag_field, uint32_t sid, const bytes& payload = {}, int64_t total = -1)
{
    bytes b(tag_field.begin(), tag_field.end());
    b.resize(12, 0);
    put_le32(b, total >= 0 ? static_cast<uint32_t>(total) : static_cast<uint32_t>(24 + payload.size()));
    put_le32(b, sid);
    put_le32(b, 0x55555555);  // seq is not read
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

struct rec {
    std::string head;  // "tag sid seq", the tag with its line feed as "\n"
    bytes payload;
};
std::string head(std::string_view tag, uint32_t sid, int32_t seq)
{
    return std::string(tag) + " " + std::to_string(sid) + " " + std::to_string(seq);
}

class Panel : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    rtest::Pty console;
    std::string name;  // a link named ttypanel to the portbridge binary
    bytes got;         // console bytes not yet parsed

    void SetUp() override
    {
        root.nvram_set("syslog_pri_ur", "7");
        root.nvtmp_set("serial_ctrl", console.slave_path());
        std::filesystem::create_directories(root.path("/usr/sbin"));
        name = root.path("/usr/sbin/ttypanel");
        std::filesystem::create_symlink(std::filesystem::absolute(rtest::binary_path("portbridge")), name);
    }

    // The mode goes to the background at once.  It is started by a small
    // reaper that the daemon falls to when its starter exits, and that
    // writes each exit status to /var/log/ends: "starter N", then "daemon N".
    // (User-mode emulation has no subreaper of its own, so this process
    // cannot be the reaper in the mipsel build.)
    static void start(rtest::PrivateRoot& r, rtest::Program& p, const std::string& name)
    {
        static const char reaper[] = R"(
import ctypes, os, sys
ctypes.CDLL(None).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER
out, argv = sys.argv[1], os.environ.get("ROUTER_EXEC_WRAPPER", "").split() + sys.argv[2:]
starter = os.fork()
if starter == 0:
    os.execvp(argv[0], argv)
while True:
    try:
        pid, st = os.wait()
    except ChildProcessError:
        break
    with open(out, "a") as f:
        f.write("%s %d\n" % ("starter" if pid == starter else "daemon", os.waitstatus_to_exitcode(st)))
)";
        p.wrapped(false).args({"-c", reaper, r.path("/var/log/ends"), name});
        ASSERT_TRUE(p.start());
    }
    // The exit status of `who` ("starter", "daemon") once it ended within
    // the deadline; -1 otherwise.
    static int exit_status(const rtest::PrivateRoot& r, const std::string& who, int timeout_ms)
    {
        int status = -1;
        rtest::poll_until(timeout_ms, [&] {
            std::string ends = r.read_file("/var/log/ends");
            size_t at = ends.find(who + " ");
            if (at == std::string::npos || ends.find('\n', at) == std::string::npos) return false;
            status = std::atoi(ends.c_str() + at + who.size() + 1);
            return true;
        });
        return status;
    }
    long kills_to_init() const
    {
        auto c = root.commands();
        return std::count(c.begin(), c.end(), "kill -ALRM 1");
    }

    void send(const bytes& b) { ASSERT_TRUE(console.write(b)); }
    // Complete records read from the console until `until` holds for them
    // (or the deadline passes).
    std::vector<rec> read_records(const std::function<bool(const std::vector<rec>&)>& until, int timeout_ms = 10000)
    {
        std::vector<rec> out;
        rtest::poll_until(timeout_ms, [&] {
            bytes b = console.read_for(20);
            got.insert(got.end(), b.begin(), b.end());
            while (got.size() >= 24 && got.size() >= get_le32(&got[12])) {
                uint32_t total = get_le32(&got[12]);
                if (total < 24) return true;  // garbage: stop, the test fails on it
                size_t n = std::find(got.begin(), got.begin() + 12, 0) - got.begin();
                out.push_back({head(std::string(got.begin(), got.begin() + n), get_le32(&got[16]),
                                    static_cast<int32_t>(get_le32(&got[20]))),
                               bytes(got.begin() + 24, got.begin() + total)});
                got.erase(got.begin(), got.begin() + total);
            }
            return until(out);
        });
        return out;
    }
    std::vector<rec> read_n(size_t n)
    {
        return read_records([n](const std::vector<rec>& r) { return r.size() >= n; });
    }
};

TEST_F(Panel, PageThroughTheConsoleUntilAFramingError)
{
    // A page with every byte value, larger than the console input buffer and
    // one read from the web server.
    bytes page(300000);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + i / 256);
    root.write_file("/www/page.bin", rtest::to_string(page));
    const int port = rtest::free_tcp_port();
    rtest::Program httpd(root, "/bin/busybox");
    httpd.wrapped(false).args({"httpd", "-f", "-p", "127.0.0.1:" + std::to_string(port), "-h", root.path("/www")});
    ASSERT_TRUE(httpd.start());
    ASSERT_TRUE(rtest::poll_until(5000, [&] { return rtest::tcp_connect(port, 10).valid(); }));
    root.add_standin("ps", "echo '  PID USER       VSZ STAT COMMAND'\n"
                           "echo '    1 root      1500 S    init'\n"
                           "echo '  612 root      1800 S    httpd -f -p " + std::to_string(port) + " -h /www'\n");

    rtest::Program panel(root, "/usr/bin/python3");
    start(root, panel, name);
    EXPECT_EQ(exit_status(root, "starter", 10000), 0);
    bytes banner;
    ASSERT_TRUE(console.read_exact(banner, 14, 10000));
    EXPECT_EQ(rtest::to_string(banner), "ttypanel start");
    EXPECT_EQ(kills_to_init(), 1);  // no login process: one signal, no wait

    send(record("WeB\nstart", 7));
    auto r = read_n(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].head, head("WeB\nconn", 7, 0));
    EXPECT_TRUE(root.wait_log("WEB Conn(7) " + std::to_string(port), 5000));

    send(record("WeB\nfile", 7, rtest::to_bytes("GET /page.bin HTTP/1.0\r\n\r\n")));
    r = read_records([](const std::vector<rec>& all) { return !all.empty() && all.back().head.rfind("WeB\nover", 0) == 0; },
                     30000);
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r.front().head, head("WeB\nok", 7, 1));
    EXPECT_EQ(r.back().head, head("WeB\nover", 7, -1));
    bytes body;
    for (size_t i = 1; i + 1 < r.size(); ++i) {
        ASSERT_EQ(r[i].head, head("WeB\nfile", 7, static_cast<int32_t>(i + 1)));
        body.insert(body.end(), r[i].payload.begin(), r[i].payload.end());
    }
    const std::string text = rtest::to_string(body);
    EXPECT_EQ(text.substr(9, 6), "200 OK");
    ASSERT_GE(body.size(), page.size());
    EXPECT_TRUE(std::equal(page.begin(), page.end(), body.end() - page.size()));
    EXPECT_TRUE(root.wait_log("Disconnect (7):0", 5000));

    // Records with no answer, each kind followed by a heartbeat: the only
    // record back is the heartbeat's ok.
    const bytes junk = record("WeB\nstart!", 8);  // a start tag with junk before its NUL
    for (const bytes& silent : {record("WeB\nexit", 3), record("WeB\nfile", 99, rtest::to_bytes("GET /")), junk}) {
        send(rtest::cat(silent, record("WeB\nhrt", 5)));
        r = read_n(1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].head, head("WeB\nok", 0, -1));
        EXPECT_TRUE(r[0].payload.empty());
    }
    EXPECT_TRUE(console.read_for(200).empty());
    const std::string log = root.messages();
    EXPECT_EQ(log.find("]: Pro ERR\n"), log.rfind("]: Pro ERR\n"));  // the junk tag alone
    EXPECT_NE(log.find("]: Pro ERR\n"), std::string::npos);
    EXPECT_EQ(log.find("WEB Conn(99)"), std::string::npos);
    EXPECT_EQ(log.find("WEB Conn(8)"), std::string::npos);

    // A header claiming no length cannot frame any record: the mode ends.
    send(record("WeB\nhrt", 0, {}, 0));
    EXPECT_EQ(exit_status(root, "daemon", 10000), 0);
    EXPECT_TRUE(root.wait_log("Record len 0", 1000));
    EXPECT_TRUE(console.read_for(100).empty());
    EXPECT_EQ(kills_to_init(), 1);  // nothing more is sent to init at the end
}

// The mode ends before its loop; the process ends with status 0 each time.
TEST_F(Panel, HandOverAndConsoleFailures)
{
    struct ending {
        const char* what;
        bool login;               // a login process keeps the console
        const char* console_key;  // serial_ctrl; nullptr: the pty
        const char* log;
        long kills;
    };
    const ending cases[] = {
        {"login keeps the console", true, nullptr, "No enter ttypanel", 11},
        {"no console device", false, "/dev/ttyNONE", "Cannot open serial: 2", 1},
    };
    for (const ending& e : cases) {
        SCOPED_TRACE(e.what);
        rtest::PrivateRoot own;
        own.nvram_set("syslog_pri_ur", "7");
        own.nvtmp_set("serial_ctrl", e.console_key ? own.path(e.console_key) : console.slave_path());
        rtest::Program login(own, "/bin/sleep");
        if (e.login) {
            login.wrapped(false).argv0("login").args({"60"});
            ASSERT_TRUE(login.start());
        }
        rtest::Program panel(own, "/usr/bin/python3");
        panel.env("ROUTER_TIME_SCALE", "0.01");  // the 1 s waits for the login
        start(own, panel, name);
        EXPECT_EQ(exit_status(own, "starter", 10000), 0);
        EXPECT_EQ(exit_status(own, "daemon", 10000), 0);
        EXPECT_TRUE(own.wait_log(e.log, 5000));
        auto c = own.commands();
        EXPECT_EQ(std::count(c.begin(), c.end(), "kill -ALRM 1"), e.kills);
        EXPECT_TRUE(console.read_for(100).empty());  // no banner
    }
}

}  // namespace

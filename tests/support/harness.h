// Test harness for the router programs: private roots, pseudo-terminals as
// serial ports, loopback peers and real program binaries.
//
// Private root (env ROUTER_ROOT)
//   rtest::PrivateRoot root;           // fresh /tmp/rr.XXXXXX with tmp/ etc/
//                                      // var/log/ var/run/ bin/ dev/
//   root.enter();                      // this test process now uses it
//                                      // (setenv + router_root_reset_for_tests)
//   root.nvram_set("dtu_mode", "1");   // seeded in a child process under the
//   root.nvtmp_set("serial_data", ..); // root, through the store API
//   root.write_file("/tmp/.wan_up", "0");  root.read_file("/tmp/.dtu_st");
//   root.path("/tmp/dodtu")            // absolute path below the root
//   root.add_standin("iptables", "echo \"$@\" >> $ROUTER_ROOT/tmp/ipt\n");
//   root.allow_host_tool("grep");      // a host tool for a stood-in pipeline
//   root.set_rc_action(1); root.set_wan_up(false);
//   root.commands()                    // lines of var/log/commands
//   root.messages()                    // text of var/log/messages
//   root.wait_log("DTU try 20/20", 5000)          // substring, deadline in ms
//   root.wait_log_regex("\\(1\\)Connect", 5000)   // ECMAScript regex
//   root.wait_command("kill -USR1 1", 5000)
//   root.wait_file("/tmp/.dtu_st", 5000)
//   The destructor kills every process started under the root (its process
//   group and any process whose environment holds this ROUTER_ROOT) and
//   removes the directory.  Keep it with ROUTER_KEEP_ROOT=1 for a look.
//
// Record formats under a private root
//   var/log/messages  "<pri> <ident>[<pid>]: <text>\n" (console lines have
//                     "console" in place of the priority)
//   var/log/commands  one command a line: _eval argv joined by blanks,
//                     sysprintf lines as "sh -c <line>", signals as
//                     "kill -<SIGNAME> <pid>", LED notices "belled_not <code>"
//   bin/<name>        executable stand-in run in place of command <name>; a
//                     sysprintf line runs with PATH=<root>/bin alone, so
//                     every command of a pipeline needs one
//   tmp/.rc_action    non-zero text: an rc action is in progress
//   tmp/.wan_up       "0" WAN down; "1" or missing: up
//
// Serial ports
//   rtest::Pty pty;  pty.slave_path() is what the program opens;
//   pty.master() the test's end; pty.write(bytes); pty.read_exact(n, ms);
//   pty.read_for(ms) collects whatever arrives within ms.
//
// Loopback peers (127.0.0.1 only)
//   rtest::TcpListener srv;  srv.port();  auto c = srv.accept(5000);
//   c.send(bytes); c.read_exact(n, 5000); c.read_some(5000); c.closed(5000)
//   auto c = rtest::tcp_connect(port, 5000);
//   rtest::UdpPeer udp;  udp.port(); udp.send_to(port, bytes);
//   udp.recv(5000, &from_port)
//
// Programs
//   rtest::Program p(root, rtest::binary_path("portbridge"));
//   p.args({...}); p.argv0("ttypanel"); p.env("ROUTER_TIME_SCALE", "0.01");
//   p.start();  p.running();  p.wait_exit(5000, &status);  p.stop();
//   p.out() / p.err()  captured standard output / error.
//   The program runs in a session of its own with ROUTER_ROOT set; when the
//   env var ROUTER_EXEC_WRAPPER is set (e.g. "qemu-mipsel-static -L /usr/mipsel-linux-gnu")
//   its words are put in front of every project program started (an ELF
//   binary for another machine than this one's /bin/sh; p.wrapped(true/false)
//   decides it by hand).
//   binary_path(name): $ROUTER_BINARY_DIR (env, else the build tree this
//   harness was built in) searched as <dir>/<name>/<name>, <dir>/common/<name>,
//   <dir>/<name>.
//
// All waits poll with a deadline; a deadline of several seconds is right on a
// loaded machine.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rtest {

using bytes = std::vector<uint8_t>;
bytes to_bytes(std::string_view s);
std::string to_string(const bytes& b);

class PrivateRoot {
public:
    PrivateRoot();
    ~PrivateRoot();
    PrivateRoot(const PrivateRoot&) = delete;
    PrivateRoot& operator=(const PrivateRoot&) = delete;

    const std::string& dir() const { return dir_; }
    // "/tmp/x" -> "<root>/tmp/x"
    std::string path(std::string_view abs) const;

    void enter();  // this process: ROUTER_ROOT = dir(); the platform re-reads it
    void leave();  // unset ROUTER_ROOT again

    int nvram_set(const std::string& key, const std::string& value);
    int nvtmp_set(const std::string& key, const std::string& value);
    std::string nvram_get(const std::string& key);
    std::string nvtmp_get(const std::string& key);

    void write_file(std::string_view abs, std::string_view content, int mode = 0644);
    std::string read_file(std::string_view abs) const;  // "" when missing
    bool exists(std::string_view abs) const;
    // bin/<name>: "#!/bin/sh", the host PATH restored, then script_body.
    void add_standin(const std::string& name, std::string_view script_body);
    // bin/<name> running the host's tool of that name (e.g. grep, cut in a
    // pipeline whose first command has a stand-in).
    void allow_host_tool(const std::string& name);
    void set_rc_action(int action);
    void set_wan_up(bool up);

    std::vector<std::string> commands() const;
    std::string messages() const;

    bool wait_log(std::string_view needle, int timeout_ms) const;
    bool wait_log_regex(const std::string& pattern, int timeout_ms) const;
    bool wait_command(std::string_view needle, int timeout_ms) const;
    bool wait_file(std::string_view abs, int timeout_ms) const;

    // Every live process whose environment holds this root.
    std::vector<int> processes() const;
    void kill_all();

private:
    int store_call(bool persistent, const std::string& key, const std::string* value, std::string* out);
    std::string dir_;
    bool entered_ = false;
};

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

std::string binary_path(const std::string& name);

class Program {
public:
    Program(PrivateRoot& root, std::string binary);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    Program& args(std::vector<std::string> a);
    Program& argv0(std::string name);
    Program& env(const std::string& key, const std::string& value);
    // Whether ROUTER_EXEC_WRAPPER goes in front; by default only for an ELF
    // binary of another machine than this one's /bin/sh (the cross-built
    // programs), never for the machine's own tools or scripts.
    Program& wrapped(bool on);

    bool start();
    int pid() const { return pid_; }
    bool running();
    // true when the program exited within the deadline; *status gets the
    // exit status (or 128 + signal).
    bool wait_exit(int timeout_ms, int* status = nullptr);
    void stop();  // SIGTERM then SIGKILL to its process group, then reap
    std::string out() const;
    std::string err() const;

private:
    PrivateRoot& root_;
    std::string binary_;
    std::string argv0_;
    std::vector<std::string> args_;
    std::map<std::string, std::string> env_;
    std::string out_path_, err_path_;
    int pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int force_wrap_ = -1;
};

}  // namespace rtest

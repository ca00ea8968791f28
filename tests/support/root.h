// Private roots (env ROUTER_ROOT) for tests.
//
// In-process, for unit tests that call the platform directly:
//   rtest::ScopedRoot root;            // fresh folder with tmp/ and var/log/,
//                                      // entered at once (setenv +
//                                      // router_root_reset_for_tests)
//   root.path("/tmp/dodtu"); root.messages(); root.commands();
//   At scope end the ROUTER_ROOT before it is back and the folder is removed.
//
// For programs started by the test (and tests that seed stores):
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
// Both folders are made with mkdtemp below $TMPDIR (or /tmp), so tests that
// run in parallel processes never share one.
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
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtest {

// The text of the log lines in var/log/messages text, without their
// "<pri> <ident>[<pid>]: " head.
std::vector<std::string> log_texts(std::string_view messages);

class ScopedRoot {
public:
    explicit ScopedRoot(std::initializer_list<std::string_view> folders = {"/tmp", "/var/log"});
    ~ScopedRoot();
    ScopedRoot(const ScopedRoot&) = delete;
    ScopedRoot& operator=(const ScopedRoot&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(std::string_view abs) const;
    std::string read_file(std::string_view abs) const;  // "" when missing
    std::string messages() const;
    std::vector<std::string> commands() const;

private:
    std::string dir_;
    std::optional<std::string> before_;  // ROUTER_ROOT as it was
};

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

}  // namespace rtest

// Real program binaries under a private root.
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
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/root.h"

namespace rtest {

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

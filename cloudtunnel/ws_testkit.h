// Test helpers of the cloud channel: certificates made with the openssl
// command line, and a python peer process that prints its port.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace cttest {

inline const std::string kTestData = CLOUDTUNNEL_TESTDATA_DIR;

inline bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// In dir: ca.pem (the trusted CA) and, each with a key (.key):
//   good.pem   names localhost and 127.0.0.1, signed by ca
//   other.pem  names other.example and 10.9.9.9, signed by ca
//   rogue.pem  names localhost and 127.0.0.1, signed by a CA nobody trusts
inline bool make_certs(const std::string& dir)
{
    const std::string d = "'" + dir + "'";
    auto key = [&](const std::string& n) {
        return "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/" + n +
               ".key 2>/dev/null";
    };
    auto ca = [&](const std::string& n) {
        return key(n) + " && openssl req -x509 -new -key " + d + "/" + n + ".key -out " + d + "/" + n +
               ".pem -days 2 -subj /CN=" + n + " 2>/dev/null";
    };
    auto leaf = [&](const std::string& n, const std::string& signer, const std::string& san) {
        return key(n) + " && openssl req -new -key " + d + "/" + n + ".key -subj /CN=" + n + " -out " + d + "/" +
               n + ".csr 2>/dev/null && printf 'subjectAltName=" + san + "\\n' > " + d + "/" + n +
               ".ext && openssl x509 -req -in " + d + "/" + n + ".csr -CA " + d + "/" + signer + ".pem -CAkey " +
               d + "/" + signer + ".key -CAcreateserial -days 2 -extfile " + d + "/" + n + ".ext -out " + d +
               "/" + n + ".pem 2>/dev/null";
    };
    return sh(ca("ca")) && sh(ca("rogueca")) && sh(leaf("good", "ca", "DNS:localhost,IP:127.0.0.1")) &&
           sh(leaf("other", "ca", "DNS:other.example,IP:10.9.9.9")) &&
           sh(leaf("rogue", "rogueca", "DNS:localhost,IP:127.0.0.1"));
}

// A child process whose first line of standard output is a number (a port).
class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { stop(); }

    // Starts argv and waits up to timeout_ms for the port line; the port or -1.
    int start(const std::vector<std::string>& argv, int timeout_ms = 20000)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return -1;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            setpgid(0, 0);
            std::vector<char*> a;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        close(p[1]);
        out_ = p[0];
        std::string line = next_line(timeout_ms);
        return line.empty() ? -1 : std::atoi(line.c_str());
    }

    // The next line of its standard output (without the line end), or ""
    // when none came within timeout_ms.
    std::string next_line(int timeout_ms)
    {
        size_t eol;
        while ((eol = buf_.find('\n')) == std::string::npos) {
            pollfd pf{out_, POLLIN, 0};
            if (out_ < 0 || poll(&pf, 1, timeout_ms) <= 0) return "";
            char chunk[4096];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buf_.append(chunk, size_t(n));
        }
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 1);
        return line;
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (out_ >= 0) close(out_);
        out_ = -1;
    }

    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int out_ = -1;
    std::string buf_;
};

}  // namespace cttest

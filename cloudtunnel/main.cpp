// cloudtunnel: remote access from the cloud platform to local services.
// Reads its configuration once, starts the worker thread and watches its
// heartbeat; the process ends when the worker stalls or on SIGINT.
#include "cloudtunnel/ct_log.h"
#include "cloudtunnel/module.h"
#include "cloudtunnel/proxy.h"

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "common/platform/paths.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The handler only notes the signal (lock-free atomics are safe in a
// signal context); the watch loop of main logs it within a second and ends
// the process on SIGINT.
static std::atomic<int> g_brokenPipes{0};
static std::atomic<int> g_interrupted{0};

static void handler(int sig)
{
    if (sig == SIGPIPE)
        g_brokenPipes.fetch_add(1);
    if (sig == SIGINT)
        g_interrupted.store(1);
}

// Logs the signals noted since the last call; ends the process on SIGINT.
static void logCaughtSignals()
{
    const int pipes = g_brokenPipes.exchange(0);
    const int interrupted = g_interrupted.load();
    if (pipes > 0) {
        CT_LOG(7, "%s, %d Recv signal = %d. Terminating...\r\n", "handler", __LINE__, SIGPIPE);
        CT_LOG(6, "socket pipe broken!");
    }
    if (interrupted) {
        CT_LOG(7, "%s, %d Recv signal = %d. Terminating...\r\n", "handler", __LINE__, SIGINT);
        _exit(1);
    }
}

static void registerTraceBack()
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGPIPE, &sa, nullptr);
}

// The single-instance guard: the pid file stays open and write-locked.
// The descriptor, or -1 (the process ends).
static int lockPidFile()
{
    const std::string path = router_path(RA_PID_PATH);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        CT_LOG(6, "Open file %s failed!", path.c_str());
        return -1;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        CT_LOG(6, "RemoteAccessDaemon already exit");
        close(fd);
        return -1;
    }
    char text[24];
    int n = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) != 0 || write(fd, text, static_cast<size_t>(n) + 1) != n + 1)
        CT_LOG(4, "write pid file %s failed", path.c_str());
    return fd;
}

int main()
{
    log_open("ALIRMOTE");
    const std::string tmp = router_path("/tmp");
    mkdir(tmp.c_str(), 0766);
    struct stat st;
    if (stat(tmp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        CT_LOG(3, "Create Dir /tmp/linkedge error!");
        return 0;
    }
    if (lockPidFile() < 0)
        return 0;
    CT_LOG(6, "Start RemoteAccessDaemon...");
    registerTraceBack();

    RemoteAccessModuleInfo* m = &g_remoteAccessModuleInfo;
    m->services = nullptr;
    m->service_count = 0;
    char* text = getConfigFileContent();
    if (!text) {
        CT_LOG(4, "config file is NULL");
        return 0;
    }
    const int ping = readPingInterval();
    int rc = parseRemoteAccessConfig(text, m);
    // The text holds the device secret: wipe it before it goes.
    explicit_bzero(text, strlen(text));
    free(text);
    if (rc != 0)
        return 0;
    const std::string cert = router_path(RA_CERT_PATH);
    // Without TLS the CA file is not used: a build without a built-in
    // root may still run a plain channel.
    if (writeDefaultCert(cert.c_str()) != 0 && m->is_tls_on) {
        CT_LOG(4, "can not write root cert path");
        return 0;
    }
    CT_LOG(6, "%s : %s", "certPath", cert.c_str());
    if (cert.size() >= sizeof m->certPath) {
        CT_LOG(4, "can not write root cert path");
        return 0;
    }
    snprintf(m->certPath, sizeof m->certPath, "%s", cert.c_str());
    m->write_timeout = RA_WRITE_TIMEOUT_MS;
    m->settings_changed.store(1);
    m->keepalive_interval = RA_KEEPALIVE_INTERVAL_S;
    m->enabled = 1;
    m->ping_interval = ping;

    if (platform_create_thread(m, remoteProxyThread, m) != 0) {
        CT_LOG(3, "creat remoteProxyThread error!");
        return -1;
    }
    while (platform_thread_isalive(m, 3) == 0) {
        sleep(1);
        logCaughtSignals();
    }
    CT_LOG(3, "remote proxy thread does not alive!");
    return 0;
}

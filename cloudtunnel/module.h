// The daemon's module record: what the configuration file and the settings
// give the worker, and the heartbeat the main thread watches.
//
// The record is filled completely by the main thread before the worker
// starts; afterwards the worker writes only the run state, the heartbeat,
// the wait window and settings changed, and the main thread only reads the
// heartbeat and the wait window (atomics: the two threads share no lock).
#pragma once
#include <atomic>
#include <cstdint>
#include <pthread.h>

struct ServiceInfo {
    char type[16];
    char name[32];
    char ip[24];
    int32_t port;
    ServiceInfo* next;
    ServiceInfo* prev;
};

enum {
    RA_MAX_SERVICES = 20,
    RA_WRITE_TIMEOUT_MS = 3000,
    RA_KEEPALIVE_INTERVAL_S = 30,
    RA_PING_MIN_S = 60,
    RA_PING_MAX_S = 180,
};

enum { RA_RUN_NOT_STARTED = 0, RA_RUN_RUNNING = 1, RA_RUN_STOPPED = 2 };

#define RA_CERT_PATH "/tmp/.link_iot_edge_remote_access.pem"
#define RA_CONFIG_PATH "/tmp/remote_terminal.json"
#define RA_PID_PATH "/tmp/remote_terminal.pid"
#define RA_STATE_PATH "/tmp/.iotrmotest"

struct RemoteAccessModuleInfo {
    pthread_t thread{};
    std::atomic<int32_t> run_state{0};
    std::atomic<uint32_t> heartbeat{0};
    uint32_t last_heartbeat = 0;   // the watch's own
    int32_t still_checks = 0;      // the watch's own
    // A bounded wait of the worker (opening the channel, completing a
    // write, connecting a local service): while busy is set the watch does
    // not count checks before busy_until (monotonic ms, wrapping rule).
    std::atomic<int32_t> busy{0};
    std::atomic<uint32_t> busy_until{0};
    char product_key[40] = {};
    char device_name[40] = {};
    char device_secret[72] = {};
    char certPath[72] = {};
    char cloud_host[136] = {};
    char cloud_port[16] = {};
    int32_t is_tls_on = 0;
    int32_t is_debug_on = 0;
    int32_t write_timeout = 0;
    int32_t keepalive_interval = 0;
    int32_t ping_interval = 0;
    int32_t enabled = 0;
    std::atomic<int32_t> settings_changed{0};
    int32_t service_count = 0;
    ServiceInfo* services = nullptr;  // head; newest entry first
};

extern RemoteAccessModuleInfo g_remoteAccessModuleInfo;

// ---- configuration (start-up) ----

// The whole configuration file as a NUL-terminated heap text (free()), or
// nullptr (logged).
char* getConfigFileContent();
// ali_iot_rekpivl held at 60..180 (missing or no number: 60).
int readPingInterval();
// The members of the configuration text into m (services, cloud and
// device settings); 0, or -1 after the line that ends the start-up.
int parseRemoteAccessConfig(const char* text, RemoteAccessModuleInfo* m);
// Puts a copy of s at the front of the list.  0 or -1.
int addServiceInfo(RemoteAccessModuleInfo* m, const ServiceInfo& s);
void freeServiceList(RemoteAccessModuleInfo* m);
// The CA file unless it exists; 0 or -1.
int writeDefaultCert(const char* path);
// The default endpoint host and CA certificate of this build.
const char* defaultCloudHost();

// ---- the worker's heartbeat and the liveness watch ----

// Starts the detached worker: -1 when it was started before, else the
// thread library's result.
int platform_create_thread(RemoteAccessModuleInfo* m, void* (*entry)(void*), void* arg);
// One check: 0 while the worker lives, -1 once the heartbeat stood still
// for more than limit checks outside a declared wait.
int platform_thread_isalive(RemoteAccessModuleInfo* m, int limit);
uint32_t feedWatchdog(RemoteAccessModuleInfo* m);
// The worker declares a wait of at most ms (the heartbeat moves on both ends).
void workerWaitBegin(RemoteAccessModuleInfo* m, uint32_t ms);
void workerWaitEnd(RemoteAccessModuleInfo* m);

// RAII form of the two above.
struct WorkerWait {
    RemoteAccessModuleInfo* m;
    WorkerWait(RemoteAccessModuleInfo* mod, uint32_t ms) : m(mod)
    {
        if (m)
            workerWaitBegin(m, ms);
    }
    ~WorkerWait()
    {
        if (m)
            workerWaitEnd(m);
    }
    WorkerWait(const WorkerWait&) = delete;
    WorkerWait& operator=(const WorkerWait&) = delete;
};

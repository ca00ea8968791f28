// Round trips of a libmodbus master reading 10 holding registers from a
// libmodbus RTU slave on a pseudo-terminal: directly over the serial line
// (the floor), and through the portbridge binary as a Modbus TCP to RTU
// gateway (server type 7) with the frame gap dtu_inval given as the argument.
//
// The *9600 variants put a slave on the line that sends its reply a byte
// every 1.04 ms, as a 9600 baud 8N1 line carries it (a pseudo-terminal has no
// baud rate of its own): the reply's time on the line is in both figures.
//
// Counters: tps (transactions per second), p50_us and p99_us (round trip).
// Goal: the gateway's median stays within 1 ms of the direct one at every
// dtu_inval: a whole reply is answered without waiting for the silence.
#include <benchmark/benchmark.h>

#ifdef ROUTER_HAVE_LIBMODBUS

#include "protocols/mbgw_rtu_slave.h"

#include "protocols/mbgw.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <poll.h>
#include <thread>
#include <time.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kUnit = 1;
constexpr int kRounds = 400;
constexpr int kPacedRounds = 100;
constexpr long kByteNs9600 = 1041667;  // 10 bits of 8N1 at 9600 baud

// A slave answering reads of holding registers (function 3) on `fd`, its
// reply paced a byte at a time as a 9600 baud line carries it.
class paced_slave {
public:
    explicit paced_slave(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~paced_slave()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void run()
    {
        uint8_t q[8];
        size_t have = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(fd_, q + have, sizeof q - have);
            if (n <= 0) continue;
            have += static_cast<size_t>(n);
            if (have < sizeof q) continue;
            have = 0;
            if (q[0] != kUnit || q[1] != 3 || modbus_crc16(q, 6) != (q[6] | q[7] << 8)) continue;
            const int addr = q[2] << 8 | q[3], qty = q[4] << 8 | q[5];
            std::vector<uint8_t> r = {static_cast<uint8_t>(kUnit), 3, static_cast<uint8_t>(2 * qty)};
            for (int i = 0; i < qty; ++i) {
                const uint16_t v = mbgw_rig::holding_value(addr + i);
                r.push_back(static_cast<uint8_t>(v >> 8));
                r.push_back(static_cast<uint8_t>(v));
            }
            const uint16_t crc = modbus_crc16(r.data(), static_cast<int>(r.size()));
            r.push_back(static_cast<uint8_t>(crc));
            r.push_back(static_cast<uint8_t>(crc >> 8));
            timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            for (uint8_t b : r) {
                t.tv_nsec += kByteNs9600;
                if (t.tv_nsec >= 1000000000) {
                    t.tv_nsec -= 1000000000;
                    ++t.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
                if (write(fd_, &b, 1) != 1) break;
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void report(benchmark::State& state, std::vector<double>& us, double total_s, int rounds)
{
    if (us.empty()) {
        state.SkipWithError("no transaction succeeded");
        return;
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["tps"] = static_cast<double>(us.size()) / total_s;
    state.counters["failed"] = static_cast<double>(rounds - static_cast<int>(us.size()));
}

// Times kRounds reads on `m`, one benchmark iteration each.
void run_reads(benchmark::State& state, modbus_t* m, int rounds = kRounds)
{
    std::vector<double> us;
    us.reserve(static_cast<size_t>(rounds));
    uint16_t regs[10];
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = modbus_read_registers(m, 0, 10, regs);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        total += s;
        if (rc == 10 && regs[9] == mbgw_rig::holding_value(9)) us.push_back(s * 1e6);
    }
    report(state, us, total, rounds);
}

template <class Slave, int Rounds>
void direct(benchmark::State& state)
{
    int mfd = -1, sfd = -1;
    if (openpty(&mfd, &sfd, nullptr, nullptr, nullptr) != 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    struct termios t;
    tcgetattr(sfd, &t);
    cfmakeraw(&t);
    tcsetattr(sfd, TCSANOW, &t);
    {
        Slave slave(sfd);
        modbus_t* m = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
        modbus_set_slave(m, kUnit);
        modbus_set_socket(m, mfd);
        modbus_set_response_timeout(m, 2, 0);
        run_reads(state, m, Rounds);
        modbus_free(m);
    }
    close(mfd);
    close(sfd);
}

template <class Slave, int Rounds>
void gateway(benchmark::State& state)
{
    const int inval = static_cast<int>(state.range(0));
    rtest::PrivateRoot root;
    rtest::Pty pty;
    const int port = rtest::free_tcp_port();
    mbgw_rig::seed_gateway(root, pty.slave_path(), port, inval);
    root.nvram_set("syslog_pri_ur", "3");  // a quiet log, as in the field
    rtest::Program prog(root, rtest::binary_path("portbridge"));
    if (!prog.start()) {
        state.SkipWithError("portbridge did not start");
        return;
    }
    Slave slave(pty.master());
    modbus_t* m = nullptr;
    for (int i = 0; i < 100 && !m; ++i) {  // until the server listens
        m = mbgw_rig::tcp_master(port, kUnit);
        if (!m) usleep(50000);
    }
    if (!m) {
        state.SkipWithError("gateway not reachable");
        prog.stop();
        return;
    }
    run_reads(state, m, Rounds);
    modbus_close(m);
    modbus_free(m);
    prog.stop();
}

// The libmodbus slave, answering as fast as the pseudo-terminal carries it.
struct fast_slave : mbgw_rig::rtu_slave {
    explicit fast_slave(int fd) : rtu_slave(fd, kUnit) {}
};

void BM_DirectRtu(benchmark::State& state) { direct<fast_slave, kRounds>(state); }
void BM_Gateway(benchmark::State& state) { gateway<fast_slave, kRounds>(state); }
void BM_DirectRtu9600(benchmark::State& state) { direct<paced_slave, kPacedRounds>(state); }
void BM_Gateway9600(benchmark::State& state) { gateway<paced_slave, kPacedRounds>(state); }

}  // namespace

BENCHMARK(BM_DirectRtu)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gateway)->Arg(1)->Arg(5)->Arg(10)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectRtu9600)->UseManualTime()->Iterations(kPacedRounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gateway9600)->Arg(5)->Arg(10)->UseManualTime()->Iterations(kPacedRounds)->Unit(benchmark::kMicrosecond);

#endif

BENCHMARK_MAIN();

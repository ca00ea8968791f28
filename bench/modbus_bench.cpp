// Round trips of a libmodbus master reading 10 holding registers from a
// libmodbus RTU slave on a pseudo-terminal: directly over the serial line
// (the floor), and through the portbridge binary as a Modbus TCP to RTU
// gateway (server type 7) with the frame gap dtu_inval given as the argument.
//
// Counters: tps (transactions per second), p50_us and p99_us (round trip).
// Goal: the gateway's median stays within dtu_inval + 1 ms of the direct one.
#include <benchmark/benchmark.h>

#ifdef ROUTER_HAVE_LIBMODBUS

#include "protocols/mbgw_rtu_slave.h"

#include <algorithm>
#include <chrono>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kUnit = 1;
constexpr int kRounds = 400;

void report(benchmark::State& state, std::vector<double>& us, double total_s)
{
    if (us.empty()) {
        state.SkipWithError("no transaction succeeded");
        return;
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["tps"] = static_cast<double>(us.size()) / total_s;
    state.counters["failed"] = static_cast<double>(kRounds - static_cast<int>(us.size()));
}

// Times kRounds reads on `m`, one benchmark iteration each.
void run_reads(benchmark::State& state, modbus_t* m)
{
    std::vector<double> us;
    us.reserve(kRounds);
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
    report(state, us, total);
}

void BM_DirectRtu(benchmark::State& state)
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
        mbgw_rig::rtu_slave slave(sfd, kUnit);
        modbus_t* m = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
        modbus_set_slave(m, kUnit);
        modbus_set_socket(m, mfd);
        modbus_set_response_timeout(m, 2, 0);
        run_reads(state, m);
        modbus_free(m);
    }
    close(mfd);
    close(sfd);
}

void BM_Gateway(benchmark::State& state)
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
    mbgw_rig::rtu_slave slave(pty.master(), kUnit);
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
    run_reads(state, m);
    modbus_close(m);
    modbus_free(m);
    prog.stop();
}

}  // namespace

BENCHMARK(BM_DirectRtu)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gateway)->Arg(1)->Arg(5)->Arg(10)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMicrosecond);

#endif

BENCHMARK_MAIN();

#!/usr/bin/python3
"""Serial-to-TCP bridge benchmark: portbridge against ser2net and socat on the
same path.

Each bridge sits between a pseudo-terminal (the serial line) and a plain TCP
server port on loopback; this script plays both the serial device (the pty's
master end) and the TCP client.  Both sides send as fast as the bridge takes
the data (no in-flight cap: a bridge must hold the sender back, not drop).
For each bridge it reports

  - throughput serial->TCP and TCP->serial in MB/s (MB = 10^6 bytes),
  - CPU seconds of the bridge's processes per MB moved, each way and both,
  - peak resident set size (VmHWM) of the bridge,
  - median and 99th-percentile one-way latency of 64-byte messages in
    each direction.

Usage: bench/bridge_bench.py BUILD_DIR [--mb N] [--messages N]
portbridge runs under a private root (nothing touches the host); ser2net
runs in the foreground with a configuration file of its own.
"""
import argparse, os, select, shutil, socket, statistics, subprocess, tempfile, threading, time

from benchkit import free_port, open_pty, procs_with_env

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            f = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
            total += int(f[11]) + int(f[12])  # utime, stime
        except OSError:
            pass
    return total / TICK


def peak_rss_kib(pids):
    best = 0
    for p in pids:
        try:
            for line in open(f"/proc/{p}/status"):
                if line.startswith("VmHWM:"):
                    best = max(best, int(line.split()[1]))
        except OSError:
            pass
    return best


def connect(port, timeout=10):
    end = time.time() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return s
        except OSError:
            if time.time() > end:
                raise
            time.sleep(0.05)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        try:
            n = os.write(fd, view)
            view = view[n:]
        except BlockingIOError:
            select.select([], [fd], [], 1)


def read_exact(fd, n, timeout=60):
    got = bytearray()
    end = time.time() + timeout
    while len(got) < n:
        left = end - time.time()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        d = os.read(fd, min(65536, n - len(got)))
        if not d:
            break
        got += d
    return bytes(got)


def throughput(src_write, dst_fd, data):
    """Moves data, sent at once, and returns MB/s."""
    t = threading.Thread(target=src_write, args=(data,))
    start = time.perf_counter()
    t.start()
    got = bytearray()
    end = time.time() + 60
    while len(got) < len(data) and time.time() < end:
        if not select.select([dst_fd], [], [], 1)[0]:
            continue
        d = os.read(dst_fd, 65536)
        if not d:
            break
        got += d
    got = bytes(got)
    elapsed = time.perf_counter() - start
    t.join()
    if got != data:
        raise SystemExit(f"data mismatch: {len(got)} of {len(data)} bytes")
    return len(data) / 1e6 / elapsed


def latency(src_write, dst_fd, count):
    msg = bytes(range(64))
    samples = []
    for _ in range(count):
        t0 = time.perf_counter()
        src_write(msg)
        got = read_exact(dst_fd, 64, 5)
        samples.append((time.perf_counter() - t0) * 1000)
        if got != msg:
            raise SystemExit("latency message lost")
        time.sleep(0.002)
    samples.sort()
    return statistics.median(samples), samples[int(len(samples) * 0.99) - 1]


def measure(name, port, master, pids_of, mb, messages):
    sock = connect(port)
    sfd = sock.fileno()
    os.set_blocking(master, False)
    pty_write = lambda d: write_all(master, d)
    tcp_write = lambda d: sock.sendall(d)
    # Warm up: both directions carry a first message.
    pty_write(b"warm")
    read_exact(sfd, 4, 10)
    tcp_write(b"warm")
    read_exact(master, 4, 10)

    data = os.urandom(mb * 1000000)
    pids = pids_of()
    cpu0 = cpu_seconds(pids)
    # BENCH_PERF=FILE: one phase of portbridge (BENCH_PERF_PHASE up, the
    # default, or down) under perf record; BENCH_PERF_STAT=FILE counts its
    # instructions, cycles and system calls with perf stat instead.
    # BENCH_PERF_BRIDGE names another bridge to look at (e.g. socat).
    def perf_start(phase):
        if name != os.environ.get("BENCH_PERF_BRIDGE", "portbridge"):
            return None
        if os.environ.get("BENCH_PERF_PHASE", "up") != phase:
            return None
        target = ",".join(map(str, pids))
        if os.environ.get("BENCH_PERF_STAT"):
            cmd = ["perf", "stat", "-e", "task-clock,instructions,cycles,raw_syscalls:sys_enter", "-o",
                   os.environ["BENCH_PERF_STAT"], "-p", target, "--", "sleep", "60"]
        elif os.environ.get("BENCH_PERF"):
            cmd = ["perf", "record", "--call-graph", os.environ.get("BENCH_PERF_CG", "fp"), "-o",
                   os.environ["BENCH_PERF"], "-p", target, "--", "sleep", "60"]
        else:
            return None
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        return p

    def perf_stop(p):
        if p:
            p.send_signal(2)
            p.wait()

    perf = perf_start("up")
    up = throughput(pty_write, sfd, data)
    perf_stop(perf)
    cpu1 = cpu_seconds(pids)
    perf = perf_start("down")
    down = throughput(tcp_write, master, data)
    perf_stop(perf)
    cpu2 = cpu_seconds(pids)
    lat_up = latency(pty_write, sfd, messages)
    lat_down = latency(tcp_write, master, messages)
    rss = peak_rss_kib(pids)
    sock.close()
    return {"name": name, "up": up, "down": down, "cpu_up": (cpu1 - cpu0) / mb, "cpu_down": (cpu2 - cpu1) / mb,
            "cpu_per_mb": (cpu2 - cpu0) / (2 * mb), "rss": rss,
            "lat_up": lat_up, "lat_down": lat_down}


def run_portbridge(build, mb, messages):
    root = tempfile.mkdtemp(prefix="bridge-bench-pb.")
    for d in ("tmp", "etc", "var/log", "var/run", "bin", "dev"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    env = dict(os.environ, ROUTER_ROOT=root)
    master, slave, path = open_pty()
    port = free_port()
    nv = os.path.join(build, "common", "nvram")
    nt = os.path.join(build, "common", "nvtmp")
    for kv in ("syslog_pri_ur=" + os.environ.get("BENCH_LOG", "4"), "dtu_mode=2", "dtu_servmode=5", f"dtu_servport={port}",
               "dtu_mtu=1024", "dtu_inval=0"):
        subprocess.run([nv, "set", kv], env=env, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([nt, "set", f"serial_data={path}"], env=env, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(build, "portbridge", "portbridge")], env=env, check=True)
    try:
        return measure("portbridge", port, master, lambda: procs_with_env("ROUTER_ROOT", root), mb, messages)
    finally:
        for p in procs_with_env("ROUTER_ROOT", root):
            try:
                os.kill(p, 15)
            except OSError:
                pass
        time.sleep(0.2)
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(root, ignore_errors=True)
        os.close(master)
        os.close(slave)


def run_ser2net(mb, messages):
    work = tempfile.mkdtemp(prefix="bridge-bench-s2n.")
    master, slave, path = open_pty()
    port = free_port()
    cfg = os.path.join(work, "ser2net.yaml")
    with open(cfg, "w") as f:
        f.write("connection: &bench\n"
                f"  accepter: tcp,127.0.0.1,{port}\n"
                f"  connector: serialdev,{path},115200n81,local\n"
                "  options:\n"
                "    chardelay: false\n"
                "    dev-to-net-bufsize: 8192\n"
                "    net-to-dev-bufsize: 8192\n")
    proc = subprocess.Popen(["ser2net", "-n", "-c", cfg, "-P", os.path.join(work, "pid")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return measure("ser2net", port, master, lambda: [proc.pid], mb, messages)
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)
        os.close(master)
        os.close(slave)


def run_socat(mb, messages):
    master, slave, path = open_pty()
    port = free_port()
    proc = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,nodelay",
                             f"OPEN:{path},raw,echo=0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return measure("socat", port, master, lambda: [proc.pid], mb, messages)
    finally:
        proc.terminate()
        proc.wait()
        os.close(master)
        os.close(slave)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mb", type=int, default=16)
    ap.add_argument("--messages", type=int, default=500)
    a = ap.parse_args()
    only = os.environ.get("BENCH_ONLY", "portbridge,ser2net,socat").split(",")
    rows = []
    if "portbridge" in only:
        rows.append(run_portbridge(os.path.abspath(a.build), a.mb, a.messages))
    if "ser2net" in only:
        rows.append(run_ser2net(a.mb, a.messages))
    if "socat" in only:
        rows.append(run_socat(a.mb, a.messages))
    print(f"pty <-> plain TCP server on loopback, {a.mb} MB each way, {a.messages} x 64-byte messages")
    print("| bridge | ser->tcp MB/s | tcp->ser MB/s | CPU ms/MB ser->tcp | CPU ms/MB tcp->ser | CPU ms/MB both"
          " | peak RSS | latency ser->tcp med/p99 | latency tcp->ser med/p99 |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['name']} | {r['up']:.2f} | {r['down']:.2f} | {r['cpu_up'] * 1000:.1f} | {r['cpu_down'] * 1000:.1f}"
              f" | {r['cpu_per_mb'] * 1000:.1f} | {r['rss'] / 1024:.1f} MiB"
              f" | {r['lat_up'][0]:.2f} / {r['lat_up'][1]:.2f} ms | {r['lat_down'][0]:.2f} / {r['lat_down'][1]:.2f} ms |")


if __name__ == "__main__":
    main()

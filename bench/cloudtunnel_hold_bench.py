#!/usr/bin/python3
# cloudtunnel against services that are slower than the cloud, in a network
# namespace whose TCP send buffers end at 128 KiB (a small router's ceiling;
# loopback's default of 4 MB would hide what the daemon holds itself):
#   push:     the cloud sends --mb MB as fast as it can to a service that
#             reads 3 MB/s; every byte must arrive in order; the daemon's
#             resident size is sampled throughout;
#   stall:    one service never reads while the cloud sends it 3 MB/s for
#             --stall-seconds; an echo through a second session every half
#             second; the slowest echo and whether the channel stayed up;
#   download: a service sending without pause while the cloud takes 2 MB/s
#             and sends a request every few milliseconds for
#             --download-seconds; how many were answered.
# Needs root (ip netns).  bench/cloudtunnel_hold_bench.py <build> [options]
import argparse
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from cloudtunnel_bench import make_certs, wait_port  # noqa: E402
from benchkit import free_port  # noqa: E402

DOUBLE = os.path.join(HERE, "..", "cloudtunnel", "testdata", "cloud_double.py")
NS = "ct-hold-bench"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class SlowSink(threading.Thread):
    """Accepts one connection and reads it at rate bytes/s, checking the stream."""

    def __init__(self, rate):
        super().__init__(daemon=True)
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(1)
        self.port = self.srv.getsockname()[1]
        self.rate, self.got, self.in_order = rate, 0, True

    def run(self):
        conn, _ = self.srv.accept()
        gen, expect, t0 = random.Random(1), b"", time.monotonic()
        while True:
            data = conn.recv(65536)
            if not data:
                return
            while len(expect) < len(data):
                expect += gen.randbytes(32768)
            self.in_order = self.in_order and data == expect[:len(data)]
            expect = expect[len(data):]
            self.got += len(data)
            ahead = self.got / self.rate - (time.monotonic() - t0)
            if ahead > 0:
                time.sleep(ahead)


def daemon_root(build, certs, cloud_port, services):
    root = tempfile.mkdtemp(prefix="ct-hold.")
    for d in ("tmp", "etc", "var/log", "var/run"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    env = dict(os.environ, ROUTER_ROOT=root)
    for kv in ("syslog_pri_ur=4", "ali_iot_log_en=1"):
        subprocess.run([os.path.join(build, "common", "nvram"), "set", kv], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    shutil.copy(f"{certs}/ca.pem", os.path.join(root, "tmp", ".link_iot_edge_remote_access.pem"))
    with open(os.path.join(root, "tmp", "remote_terminal.json"), "w") as f:
        json.dump({"services": [{"name": n, "type": "SSH", "ip": "127.0.0.1", "port": p} for n, p in services],
                   "cloud_ip": "localhost", "cloud_port": str(cloud_port), "is_tls_on": 1,
                   "product_key": "pk", "device_name": "bench", "device_secret": "bench-secret"}, f)
    return root, env


def run(build, certs, scenario, services, extra, watch=None, until=None):
    cloud = subprocess.Popen(["/usr/bin/python3", DOUBLE, "--scenario", scenario, "--cert", f"{certs}/srv.pem",
                              "--key", f"{certs}/srv.key", "--product-key", "pk", "--device-name", "bench",
                              "--secret", "bench-secret"] + extra, stdout=subprocess.PIPE, text=True)
    daemon = None
    root = None
    try:
        root, env = daemon_root(build, certs, int(cloud.stdout.readline()), services)
        daemon = subprocess.Popen([os.path.join(build, "cloudtunnel", "cloudtunnel")], env=env)
        start_rss, most_rss = None, 0
        while True:
            line = cloud.stdout.readline()
            if not line:
                raise SystemExit("cloud double ended")
            ev = json.loads(line)
            if ev["event"] == "handshake":
                time.sleep(0.2)
                start_rss = rss_kib(daemon.pid)
                if watch:
                    threading.Thread(target=watch, args=(daemon.pid,), daemon=True).start()
                continue
            if ev["event"] == "error":
                raise SystemExit(f"cloud double: {ev}")
            if until:
                until()
            with open(os.path.join(root, "tmp", ".iotrmotest")) as f:
                ev["state_file"] = f.read()
            ev["start_rss_kib"] = start_rss
            ev["daemon_alive"] = daemon.poll() is None
            return ev, daemon.pid
    finally:
        for p in (daemon, cloud):
            if p:
                p.terminate()
                p.wait()
        if root:
            shutil.rmtree(root, ignore_errors=True)


def inner(a):
    certs = tempfile.mkdtemp(prefix="ct-hold-certs.")
    make_certs(certs)
    print(f"load average at start: {os.getloadavg()}")
    # push
    sink = SlowSink(3e6)
    sink.start()
    most = [0]

    def watch(pid):
        while True:
            try:
                most[0] = max(most[0], rss_kib(pid))
            except OSError:
                return
            time.sleep(0.05)

    total = a.mb * 1_000_000

    def delivered():
        t0 = time.monotonic()
        while sink.got < total and time.monotonic() - t0 < total / 3e6 + 120:
            time.sleep(0.2)

    ev, _ = run(a.build, certs, "push", [("echo", sink.port)],
                ["--echo-port", str(sink.port), "--service-name", "echo", "--bytes", str(total)], watch, delivered)
    print(f"push: {a.mb} MB to a 3 MB/s service: delivered {sink.got} bytes, in order {sink.in_order}, "
          f"daemon resident {ev['start_rss_kib']} KiB at start, at most {most[0]} KiB "
          f"(+{(most[0] - ev['start_rss_kib']) / 1024:.1f} MiB); cloud side sent in {ev['seconds']:.1f} s")
    # stall
    echo_port = free_port()
    echo = subprocess.Popen(["socat", f"TCP-LISTEN:{echo_port},bind=127.0.0.1,reuseaddr,fork", "PIPE"])
    wait_port(echo_port)
    stalled = socket.socket()
    stalled.bind(("127.0.0.1", 0))
    stalled.listen(1)
    sp = stalled.getsockname()[1]
    ev, _ = run(a.build, certs, "stall", [("echo", echo_port), ("stalled", sp)],
                ["--echo-port", str(echo_port), "--stall-port", str(sp), "--rate", "3000000",
                 "--seconds", str(a.stall_seconds)])
    print(f"stall: {a.stall_seconds} s: {ev}")
    echo.terminate()
    echo.wait()
    # download
    src_port = free_port()
    src = subprocess.Popen(["socat", "-lp", "source", f"TCP-LISTEN:{src_port},bind=127.0.0.1,reuseaddr,fork", "OPEN:/dev/zero"])
    wait_port(src_port)
    ev, _ = run(a.build, certs, "download", [("echo", src_port)],
                ["--echo-port", str(src_port), "--rate", "2000000", "--seconds", str(a.download_seconds)])
    print(f"download: {a.download_seconds} s: {ev}")
    src.terminate()
    src.wait()
    print(f"load average at end: {os.getloadavg()}")
    shutil.rmtree(certs, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mb", type=int, default=60)
    ap.add_argument("--stall-seconds", type=int, default=300)
    ap.add_argument("--download-seconds", type=int, default=30)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.inside:
        inner(a)
        return
    subprocess.run(["ip", "netns", "del", NS], stderr=subprocess.DEVNULL)
    subprocess.run(["ip", "netns", "add", NS], check=True)
    try:
        ns = ["ip", "netns", "exec", NS]
        subprocess.run(ns + ["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(ns + ["sysctl", "-q", "-w", "net.ipv4.tcp_wmem=4096 16384 131072"], check=True)
        subprocess.run(ns + [sys.executable, os.path.abspath(__file__), os.path.abspath(a.build), "--mb", str(a.mb),
                             "--stall-seconds", str(a.stall_seconds), "--download-seconds",
                             str(a.download_seconds), "--inside"], check=True)
    finally:
        subprocess.run(["ip", "netns", "del", NS])


main()

#!/usr/bin/python3
# One run, two paths, the same bytes on loopback:
#   tunnel: cloud double (TLS websocket, cloudtunnel/testdata/cloud_double.py)
#           -> cloudtunnel under a private root -> socat echo, and back
#   relay:  python TLS client -> socat OPENSSL-LISTEN relay -> socat echo, and back
# Both senders write 32 KiB pieces with at most 256 KiB not yet echoed.
# Reports throughput (MB each way per second, 10^6 bytes) and the CPU time of
# the middle process (cloudtunnel, or the socat relay) per MB moved each way.
import argparse

from benchkit import free_port
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLE = os.path.join(HERE, "..", "cloudtunnel", "testdata", "cloud_double.py")
CHUNK, WINDOW = 32 * 1024, 256 * 1024


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_port(port, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


def make_certs(d):
    def run(*cmd):
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-days", "2", "-subj", "/CN=bench-ca")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", f"{d}/srv.key", "-out", f"{d}/srv.csr", "-subj", "/CN=localhost")
    with open(f"{d}/srv.ext", "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", f"{d}/srv.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", f"{d}/srv.ext", "-out", f"{d}/srv.pem")


def run_tunnel(build, certs, echo_port, total):
    root = tempfile.mkdtemp(prefix="ct-bench.")
    for d in ("tmp", "etc", "var/log", "var/run"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    env = dict(os.environ, ROUTER_ROOT=root)
    for kv in ("syslog_pri_ur=" + os.environ.get("BENCH_LOG", "3"), "ali_iot_log_en=1"):
        subprocess.run([os.path.join(build, "common", "nvram"), "set", kv], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    cloud = subprocess.Popen(["/usr/bin/python3", DOUBLE, "--scenario", "bench", "--cert", f"{certs}/srv.pem",
                              "--key", f"{certs}/srv.key", "--product-key", "pk", "--device-name", "bench",
                              "--secret", "bench-secret", "--echo-port", str(echo_port), "--service-name", "echo",
                              "--bytes", str(total), "--window", str(WINDOW)], stdout=subprocess.PIPE, text=True)
    daemon = None
    try:
        port = int(cloud.stdout.readline())
        shutil.copy(f"{certs}/ca.pem", os.path.join(root, "tmp", ".link_iot_edge_remote_access.pem"))
        with open(os.path.join(root, "tmp", "remote_terminal.json"), "w") as f:
            json.dump({"services": [{"name": "echo", "type": "SSH", "ip": "127.0.0.1", "port": echo_port}],
                       "cloud_ip": "localhost", "cloud_port": str(port), "is_tls_on": 1, "is_debug_on": 0,
                       "product_key": "pk", "device_name": "bench", "device_secret": "bench-secret"}, f)
        daemon = subprocess.Popen([os.path.join(build, "cloudtunnel", "cloudtunnel")], env=env)
        result = None
        while result is None:
            line = cloud.stdout.readline()
            if not line:
                raise SystemExit("cloud double ended")
            ev = json.loads(line)
            if ev["event"] == "error":
                raise SystemExit(f"cloud double: {ev}")
            if ev["event"] == "bench":
                result = ev
        cpu = cpu_seconds(daemon.pid)
        if not result["exact"]:
            raise SystemExit("tunnel: bytes differ")
        return result["seconds"], cpu
    finally:
        for p in (daemon, cloud):
            if p:
                p.terminate()
                p.wait()
        shutil.rmtree(root, ignore_errors=True)


def run_relay(certs, echo_port, total):
    port = free_port()
    relay = subprocess.Popen(["socat", f"OPENSSL-LISTEN:{port},bind=127.0.0.1,reuseaddr,cert={certs}/srv.pem,"
                              f"key={certs}/srv.key,verify=0", f"TCP:127.0.0.1:{echo_port}"])
    try:
        wait_port_tls = time.monotonic() + 10
        ctx = ssl.create_default_context(cafile=f"{certs}/ca.pem")
        while True:
            try:
                raw = socket.create_connection(("127.0.0.1", port), 1)
                break
            except OSError:
                if time.monotonic() > wait_port_tls:
                    raise
                time.sleep(0.05)
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        s.setblocking(True)
        blob = os.urandom(total)
        back = bytearray()
        sent = 0
        t0 = time.monotonic()
        import selectors
        sel = selectors.DefaultSelector()
        sel.register(s, selectors.EVENT_READ)
        while len(back) < total:
            if sent < total and sent - len(back) < WINDOW:
                piece = blob[sent:sent + CHUNK]
                s.sendall(piece)
                sent += len(piece)
                if s.pending() == 0 and not sel.select(0):
                    continue
            back += s.recv(1 << 20)
        seconds = time.monotonic() - t0
        cpu = cpu_seconds(relay.pid)
        s.close()
        if bytes(back) != blob:
            raise SystemExit("relay: bytes differ")
        return seconds, cpu
    finally:
        relay.terminate()
        relay.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mb", type=int, default=50)
    a = ap.parse_args()
    total = a.mb * 1_000_000
    certs = tempfile.mkdtemp(prefix="ct-bench-certs.")
    echo_port = free_port()
    echo = subprocess.Popen(["socat", f"TCP-LISTEN:{echo_port},bind=127.0.0.1,reuseaddr,fork", "PIPE"])
    try:
        make_certs(certs)
        wait_port(echo_port)
        rows = [("cloudtunnel", *run_tunnel(a.build, certs, echo_port, total)),
                ("socat TLS relay", *run_relay(certs, echo_port, total))]
    finally:
        echo.terminate()
        echo.wait()
        shutil.rmtree(certs, ignore_errors=True)
    mb = total / 1e6
    print(f"{a.mb} MB each way through the middle process and back, one run")
    print("| path | MB/s each way | CPU s/MB (middle process) |")
    print("|---|---|---|")
    for name, seconds, cpu in rows:
        print(f"| {name} | {mb / seconds:.2f} | {cpu / mb:.4f} |")
    ratio = (mb / rows[0][1]) / (mb / rows[1][1])
    print(f"cloudtunnel / socat throughput: {ratio:.2f} (target >= 0.5)")


if __name__ == "__main__":
    main()

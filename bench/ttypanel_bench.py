#!/usr/bin/python3
"""Console web tunnel benchmark: a page fetched through portbridge run as
ttypanel, against socat relaying the same pseudo-terminal to the same web
server without any framing.

busybox httpd serves a page of random bytes (1 MB = 10^6 bytes by default).
This script plays the console peer on the pty's master end:

  - ttypanel: one run of the mode under a private root (a stand-in "ps"
    names the web server's port); per round a start record, the GET in a
    file record, then file records until the page is complete;
  - socat: per round a fresh `socat FILE:<pty> TCP:127.0.0.1:<port>`, the
    GET written raw, the answer read raw.

Every round checks the page byte for byte.  Reported per program: the median
throughput in MB/s (from the session open or socat's start to the last page
byte) and the CPU time of the relaying process per MB (its own time, from
/proc/<pid>/schedstat for the tunnel, from wait4 for socat, so each
includes its per-fetch start: the listing run and connect of a session,
socat's exec and connect).

Usage: bench/ttypanel_bench.py BUILD_DIR [--kb N] [--rounds N]
"""
import argparse, os, select, shutil, socket, statistics, struct, subprocess, tempfile, time

from benchkit import free_port, open_pty, procs_with_env

HDR = struct.Struct("<12sIIi")


def cpu_ns(pid):
    return int(open(f"/proc/{pid}/schedstat").read().split()[0])


def write_all(fd, data):
    view = memoryview(data)
    while view:
        select.select([], [fd], [], 10)
        try:
            n = os.write(fd, view)
        except BlockingIOError:
            continue
        view = view[n:]


def record(tag, sid, payload=b"", total=None):
    return HDR.pack(tag, 24 + len(payload) if total is None else total, sid, 0) + payload


def complete(answer, page):
    """The answer's head and a body as long as the page have arrived."""
    end = answer.find(b"\r\n\r\n")
    return end >= 0 and len(answer) >= end + 4 + len(page)


def check_answer(answer, page):
    if answer[9:15] != b"200 OK" or not answer.endswith(page):
        raise SystemExit(f"page not byte-exact ({len(answer)} bytes received)")


def wait_httpd(port):
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except OSError:
            time.sleep(0.01)
    raise SystemExit("busybox httpd did not start")


class Records:
    """Records from the console, reassembled from the pty's reads."""

    def __init__(self, fd):
        self.fd, self.buf = fd, bytearray()

    def next(self, timeout=30):
        while True:
            if len(self.buf) >= 24:
                tag, total, sid, seq = HDR.unpack_from(self.buf)
                if total < 24:
                    raise SystemExit(f"bad record length {total}")
                if len(self.buf) >= total:
                    body = bytes(self.buf[24:total])
                    del self.buf[:total]
                    return tag.split(b"\0", 1)[0], sid, seq, body
            r, _, _ = select.select([self.fd], [], [], timeout)
            if not r:
                raise SystemExit("console silent")
            self.buf += os.read(self.fd, 1 << 16)


def run_tunnel(build, page, rounds, port, master, path):
    root = tempfile.mkdtemp(prefix="panel-bench.")
    for d in ("tmp", "etc", "var/log", "var/run", "bin", "sbin"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    env = dict(os.environ, ROUTER_ROOT=root)
    with open(os.path.join(root, "bin", "ps"), "w") as f:
        f.write(f"#!/bin/sh\necho '  612 root      1800 S    httpd -f -p {port} -h /www'\n")
    os.chmod(os.path.join(root, "bin", "ps"), 0o755)
    if os.environ.get("BENCH_LOG"):
        subprocess.run([os.path.join(build, "common", "nvram"), "set", "syslog_pri_ur=" + os.environ["BENCH_LOG"]],
                       env=env, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(build, "common", "nvtmp"), "set", f"serial_ctrl={path}"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    name = os.path.join(root, "sbin", "ttypanel")
    os.symlink(os.path.abspath(os.path.join(build, "portbridge", "portbridge")), name)
    subprocess.run([name], env=env, check=True)
    try:
        con = Records(master)
        banner = b""
        while len(banner) < 14:
            select.select([master], [], [], 10)
            banner += os.read(master, 14 - len(banner))
        if banner != b"ttypanel start":
            raise SystemExit(f"no banner: {banner!r}")
        pid = procs_with_env("ROUTER_ROOT", root)[0]
        speeds, cpu = [], 0
        for sid in range(1, rounds + 1):
            c0, t0 = cpu_ns(pid), time.perf_counter()
            write_all(master, record(b"WeB\nstart", sid))
            tag, s, _, _ = con.next()
            if (tag, s) != (b"WeB\nconn", sid):
                raise SystemExit(f"session {sid} not opened: {tag!r}")
            write_all(master, record(b"WeB\nfile", sid, b"GET /page.bin HTTP/1.0\r\n\r\n"))
            answer = bytearray()
            while True:
                tag, s, _, body = con.next()
                if tag == b"WeB\nover":
                    break
                if tag == b"WeB\nfile":
                    answer += body
                    if complete(answer, page):
                        t1 = time.perf_counter()
                        cpu += cpu_ns(pid) - c0
            check_answer(bytes(answer), page)
            speeds.append(len(page) / 1e6 / (t1 - t0))
        write_all(master, record(b"WeB\nhrt", 0, total=0))  # a record no length can frame ends the mode
        return {"name": "ttypanel", "mbps": statistics.median(speeds),
                "cpu_ms_per_mb": cpu / 1e6 / (rounds * len(page) / 1e6)}
    finally:
        time.sleep(0.2)
        for p in procs_with_env("ROUTER_ROOT", root):
            try:
                os.kill(p, 15)
            except OSError:
                pass
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(root, ignore_errors=True)


def run_socat(page, rounds, port, master, path):
    speeds, cpu = [], 0.0
    for _ in range(rounds):
        t0 = time.perf_counter()
        proc = subprocess.Popen(["socat", "-t", "0.05", f"FILE:{path},raw,echo=0", f"TCP:127.0.0.1:{port}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        write_all(master, b"GET /page.bin HTTP/1.0\r\n\r\n")
        answer = bytearray()
        while not complete(answer, page):
            r, _, _ = select.select([master], [], [], 30)
            if not r:
                raise SystemExit("socat: answer incomplete")
            answer += os.read(master, 1 << 16)
        t1 = time.perf_counter()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = status
        cpu += usage.ru_utime + usage.ru_stime
        speeds.append(len(page) / 1e6 / (t1 - t0))
        check_answer(bytes(answer), page)
    return {"name": "socat", "mbps": statistics.median(speeds), "cpu_ms_per_mb": cpu * 1e3 / (rounds * len(page) / 1e6)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--kb", type=int, default=1000, help="page size in 10^3 bytes")
    ap.add_argument("--rounds", type=int, default=10)
    a = ap.parse_args()
    www = tempfile.mkdtemp(prefix="panel-bench-www.")
    page = os.urandom(a.kb * 1000)
    with open(os.path.join(www, "page.bin"), "wb") as f:
        f.write(page)
    port = free_port()
    httpd = subprocess.Popen(["busybox", "httpd", "-f", "-p", f"127.0.0.1:{port}", "-h", www])
    master, slave, path = open_pty()
    try:
        wait_httpd(port)
        rows = [run_tunnel(os.path.abspath(a.build), page, a.rounds, port, master, path),
                run_socat(page, a.rounds, port, master, path)]
    finally:
        httpd.terminate()
        httpd.wait()
        os.close(master)
        os.close(slave)
        shutil.rmtree(www, ignore_errors=True)
    print(f"page of {len(page)} bytes from busybox httpd over a pty, {a.rounds} rounds, byte-exact")
    print(f"{'relay':<10} {'MB/s (median)':>14} {'CPU ms/MB':>10}")
    for r in rows:
        print(f"{r['name']:<10} {r['mbps']:>14.2f} {r['cpu_ms_per_mb']:>10.2f}")


if __name__ == "__main__":
    main()

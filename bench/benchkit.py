"""Helpers shared by the benchmark scripts: loopback ports, raw
pseudo-terminals and finding a program's processes by an environment mark."""
import os, socket, tty


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def open_pty():
    master, slave = os.openpty()
    tty.setraw(slave)
    tty.setraw(master)
    return master, slave, os.ttyname(slave)


def procs_with_env(var, value):
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            env = open(f"/proc/{p}/environ", "rb").read().split(b"\0")
        except OSError:
            continue
        if f"{var}={value}".encode() in env:
            out.append(int(p))
    return out

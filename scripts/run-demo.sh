#!/usr/bin/env bash
# Demo: portbridge on its built-in defaults under a private root, between a
# pseudo-terminal (the field device's serial line) and a TCP centre on
# loopback.  A line typed on the serial side reaches the centre, and the
# centre's answer comes back on the serial side.
#
#   scripts/run-demo.sh [build-dir]      (./dev run calls it)
#
# Nothing touches the host: settings, logs, status files and the commands the
# bridge would run (iptables, reboot requests) all stay below the root.
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
BIN=$BUILD/portbridge/portbridge
NVRAM=$BUILD/common/nvram
NVTMP=$BUILD/common/nvtmp
PY=/usr/bin/python3
for f in "$BIN" "$NVRAM" "$NVTMP"; do
    [[ -x $f ]] || { echo "missing $f: build first" >&2; exit 1; }
done

ROUTER_ROOT=$(mktemp -d /tmp/portbridge-demo.XXXXXX)
export ROUTER_ROOT
mkdir -p "$ROUTER_ROOT"/{tmp,etc,var/log,var/run,bin,dev}
PIDS=()
cleanup() {
    # The bridge daemonises: end every process that runs under this root.
    for p in /proc/[0-9]*; do
        if { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qx "ROUTER_ROOT=$ROUTER_ROOT"; then
            kill "${p#/proc/}" 2>/dev/null || true
        fi
    done
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [[ -n ${KEEP_ROOT:-} ]] && echo "root kept: $ROUTER_ROOT" || rm -rf "$ROUTER_ROOT"
}
trap cleanup EXIT

# The serial line: a pseudo-terminal.  The "device" holds its master end
# and waits for the go-ahead; the bridge opens its slave end.
"$PY" -u - "$ROUTER_ROOT/tmp" <<'PYEOF' &
import os, select, sys, time, tty
d = sys.argv[1]
master, slave = os.openpty()
tty.setraw(slave)
open(os.path.join(d, "device.tty"), "w").write(os.ttyname(slave))
while not os.path.exists(os.path.join(d, "go")):
    time.sleep(0.05)
line = open(os.path.join(d, "go")).read().strip()
print(f"device: sends {line!r}")
os.write(master, line.encode() + b"\n")
got, end = b"", time.time() + 5
while b"\n" not in got and time.time() < end:
    if select.select([master], [], [], 0.2)[0]:
        got += os.read(master, 4096)
print(f"device: received {got.decode(errors='replace').strip()!r}")
open(os.path.join(d, "answer"), "w").write(got.decode(errors="replace").strip())
PYEOF
PIDS+=($!)
for _ in $(seq 50); do [[ -s $ROUTER_ROOT/tmp/device.tty ]] && break; sleep 0.1; done
BRIDGE_TTY=$(cat "$ROUTER_ROOT/tmp/device.tty")

# The centre: accepts the bridge, prints what arrives, answers each line.
"$PY" -u - "$ROUTER_ROOT/tmp/centre.port" <<'PYEOF' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(1)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
c, peer = s.accept()
print(f"centre: bridge connected from {peer[0]}:{peer[1]}")
buf = b""
while True:
    d = c.recv(4096)
    if not d:
        break
    buf += d
    while b"\n" in buf:
        line, buf = buf.split(b"\n", 1)
        print(f"centre: received {line.decode(errors='replace')!r}")
        c.sendall(b"centre ack: " + line + b"\n")
PYEOF
PIDS+=($!)
for _ in $(seq 50); do [[ -s $ROUTER_ROOT/tmp/centre.port ]] && break; sleep 0.1; done
PORT=$(cat "$ROUTER_ROOT/tmp/centre.port")

# Settings: one plain TCP client link (type 4) to the centre.
"$NVRAM" set syslog_pri_ur=${DEMO_LOG_LEVEL:-6} >/dev/null
"$NVRAM" set dtu_mode=1 >/dev/null
"$NVRAM" set dtu_conn_mode=1 >/dev/null
"$NVRAM" set lan_ipaddr=127.0.0.1 >/dev/null
# Serial chunks: up to 1024 bytes, complete after 20 ms of silence.
"$NVRAM" set dtu_mtu=1024 >/dev/null
"$NVRAM" set dtu_inval=20 >/dev/null
# Redial: 3 attempts 5 s apart, then 30 s of rest (0 attempts would never dial).
"$NVRAM" set dtu_cli_redialtm=3 >/dev/null
"$NVRAM" set dtu_cli_redialivl=5 >/dev/null
"$NVRAM" set dtu_cli_redialwait=30 >/dev/null
"$NVRAM" set "dtu_clientmode=4,demo,0,127.0.0.1,$PORT,1,,,1;" >/dev/null
"$NVTMP" set "serial_data=$BRIDGE_TTY" >/dev/null

echo "demo: root $ROUTER_ROOT, serial $BRIDGE_TTY, centre 127.0.0.1:$PORT"
"$BIN"
for _ in $(seq 100); do
    grep -q "(1)TCP Connected" "$ROUTER_ROOT/var/log/messages" 2>/dev/null && break
    sleep 0.1
done
grep -q "(1)TCP Connected" "$ROUTER_ROOT/var/log/messages" || {
    echo "demo: the bridge did not connect; its log:" >&2
    cat "$ROUTER_ROOT/var/log/messages" >&2
    exit 1
}

LINE="hello from the field device"
echo "$LINE" >"$ROUTER_ROOT/tmp/go"
for _ in $(seq 60); do [[ -e $ROUTER_ROOT/tmp/answer ]] && break; sleep 0.1; done
ANSWER=$(cat "$ROUTER_ROOT/tmp/answer" 2>/dev/null || true)
sleep 0.2
echo "status file:"; sed 's/^/  /' "$ROUTER_ROOT/tmp/.dtu_st"
echo "byte counters:"; sed 's/^/  /' "$ROUTER_ROOT/tmp/.dtupkg1"
if [[ $ANSWER == "centre ack: $LINE" ]]; then
    echo "demo: the line went through the bridge and the answer came back"
else
    echo "demo: no answer; the bridge's log:" >&2
    cat "$ROUTER_ROOT/var/log/messages" >&2
    exit 1
fi

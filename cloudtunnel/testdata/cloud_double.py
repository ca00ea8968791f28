#!/usr/bin/python3
# The cloud's remote-debug service as the device meets it, for end-to-end
# tests and the benchmark: a TLS websocket server (python3-websockets)
# speaking the remote-access protocol.  Every binary message is a JSON
# header, "\r\n\r\n" and payload_len payload bytes.  The double checks the
# device's handshake sign (HMAC-SHA256 keyed with the device secret over
# "clientId" uuid "deviceName" name "productKey" key "timestamp" seconds),
# admits the device, answers pings with pongs and runs a scenario; each
# outcome is one JSON line on stdout (the first line is the port).
#
# scenario "e2e" (first connection): account check with the right and a
#   wrong password, a session to the echo service, --bytes random bytes
#   through it and back, the session released, then the connection dropped
#   without a close frame; second connection: handshake and a short echo.
# scenario "bench": one session, --bytes through it and back, timed.
# scenario "download": a session to the service at --echo-port, which only
#   sends; its data is taken at most --rate bytes/s, so the device's channel
#   stays behind, while a request goes out every few milliseconds for
#   --seconds; reports how many were answered.
# scenario "push": one session to the service at --echo-port, --bytes of
#   random.Random(1).randbytes(32768) pieces sent as fast as the connection
#   takes them; reports when all are sent.
# scenario "stall": a session to the service at --stall-port, which does
#   not read, gets --rate bytes/s for --seconds while an echo probe goes
#   through a second session (--echo-port) every half second; reports the
#   slowest probe.
import argparse
import asyncio
import hashlib
import hmac
import json
import logging
import os
import random
import ssl
import string
import sys
import time

import websockets

SEP = b"\r\n\r\n"
RESPONSE, HANDSHAKE, NEW_SESSION, RELEASE, VERIFY, LOCAL_DATA, CLOUD_DATA, PING, PONG = 0, 1, 4, 5, 6, 21, 22, 256, 257
HANDSHAKE_ID = "msg_id_for_handshake"


def report(**kw):
    print(json.dumps(kw), flush=True)


def new_id():
    return "".join(random.choice(string.ascii_letters + string.digits) for _ in range(30))


def build(msg_type, payload=b"", msg_id=None, token=""):
    head = '{"msg_type": %d,"payload_len": %d,"msg_id": "%s","timestamp":%d,"token":"%s"}' % (
        msg_type, len(payload), msg_id or new_id(), int(time.time()), token)
    return head.encode() + SEP + payload


def parse(msg):
    if not isinstance(msg, bytes):
        raise ValueError("text message from the device")
    end = msg.index(b"}") + 1
    head = json.loads(msg[:end])
    if msg[end:end + 4] != SEP:
        raise ValueError("no separator")
    payload = msg[end + 4:]
    if head["payload_len"] != len(payload):
        raise ValueError("payload_len %d but %d bytes" % (head["payload_len"], len(payload)))
    return head, payload


def response_parts(payload):
    body, data = payload.split(SEP, 1)
    return json.loads(body), (None if data == b"null" else json.loads(data))


class Device:
    """One websocket connection of the device, after its handshake."""

    def __init__(self, ws):
        self.ws = ws
        self.answers = {}          # msg_id -> future of (head, payload)
        self.data = {}             # session id -> asyncio.Queue of bytes
        self.releases = asyncio.Queue()
        self.pings = 0

    async def pump(self, rate=0):
        async for msg in self.ws:
            head, payload = parse(msg)
            t = head["msg_type"]
            if t == RESPONSE and head["msg_id"] in self.answers:
                self.answers.pop(head["msg_id"]).set_result((head, payload))
            elif t == LOCAL_DATA:
                self.data.setdefault(head["token"], asyncio.Queue()).put_nowait(payload)
                if rate:
                    await asyncio.sleep(len(payload) / rate)
            elif t == RELEASE:
                await self.releases.put(head["token"])
                await self.ws.send(build(RESPONSE, b'{"code": 0}', head["msg_id"], head["token"]))
            elif t == PING:
                self.pings += 1
                await self.ws.send(build(PONG, b"", head["msg_id"]))

    async def request(self, msg_type, body, token="", timeout=10):
        msg_id = new_id()
        fut = asyncio.get_running_loop().create_future()
        self.answers[msg_id] = fut
        payload = json.dumps(body).encode() if body is not None else b""
        await self.ws.send(build(msg_type, payload, msg_id, token))
        head, payload = await asyncio.wait_for(fut, timeout)
        status, data = response_parts(payload)
        return head, status, data

    async def open_session(self, a, port=None, name=None):
        head, status, data = await self.request(NEW_SESSION, {
            "service_type": a.service_type, "service_name": name or a.service_name,
            "service_ip": a.echo_ip, "service_port": port or a.echo_port})
        sid = data["session_id"] if data else None
        return status["code"], sid, head["token"]

    async def through(self, sid, total, window=256 * 1024, chunk=32 * 1024):
        """Sends total random bytes as cloud data and collects what comes back."""
        blob = os.urandom(total)
        q = self.data.setdefault(sid, asyncio.Queue())
        back = bytearray()

        async def sender():
            sent = 0
            while sent < total:
                while sent - len(back) >= window:
                    await asyncio.sleep(0.001)
                piece = blob[sent:sent + chunk]
                await self.ws.send(build(CLOUD_DATA, piece, token=sid))
                sent += len(piece)

        task = asyncio.create_task(sender())
        t0 = time.monotonic()
        while len(back) < total:
            back += await asyncio.wait_for(q.get(), 30)
        seconds = time.monotonic() - t0
        await task
        return bytes(back) == blob, len(back), seconds


async def download(dev, a):
    code, sid, _ = await dev.open_session(a)
    q = dev.data.setdefault(sid, asyncio.Queue())
    got = 0

    async def take():
        nonlocal got
        while True:
            got += len(await q.get())

    taker = asyncio.create_task(take())
    sent, answered = 0, 0
    waits = []
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        waits.append(asyncio.create_task(dev.request(RELEASE, None, token=new_id(), timeout=a.seconds + 20)))
        sent += 1
        await asyncio.sleep(0.005)
    for w in waits:
        try:
            _, status, _ = await w
            answered += status["code"] == 0
        except asyncio.TimeoutError:
            pass
    taker.cancel()
    report(event="download", code=code, requests=sent, answered=answered, enough=got > 1 << 18)


async def stall(dev, a):
    code, stalled, _ = await dev.open_session(a, port=a.stall_port, name=a.stall_name)
    code2, echo, _ = await dev.open_session(a)
    q = dev.data.setdefault(echo, asyncio.Queue())
    chunk = os.urandom(32 * 1024)

    async def flood():
        while True:
            await dev.ws.send(build(CLOUD_DATA, chunk, token=stalled))
            await asyncio.sleep(len(chunk) / a.rate)

    flooder = asyncio.create_task(flood())
    slowest, probes, answered = 0.0, 0, 0
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        probe = new_id().encode()
        t0 = time.monotonic()
        await dev.ws.send(build(CLOUD_DATA, probe, token=echo))
        probes += 1
        back = b""
        try:
            while len(back) < len(probe):
                back += await asyncio.wait_for(q.get(), 10)
            answered += back == probe
        except asyncio.TimeoutError:
            pass
        slowest = max(slowest, time.monotonic() - t0)
        await asyncio.sleep(0.5)
    flooder.cancel()
    report(event="stall", codes=[code, code2], probes=probes, answered=answered, under_a_second=slowest < 1.0,
           slowest_ms=int(slowest * 1000))


async def push(dev, a):
    code, sid, _ = await dev.open_session(a)
    gen, sent, t0 = random.Random(1), 0, time.monotonic()
    while sent < a.bytes:
        piece = gen.randbytes(min(32768, a.bytes - sent))
        await dev.ws.send(build(CLOUD_DATA, piece, token=sid))
        sent += len(piece)
    report(event="push", code=code, bytes=sent, seconds=time.monotonic() - t0)


LOAD_SCENARIOS = {"download": download, "push": push, "stall": stall}


def check_handshake(a, head, payload):
    body = json.loads(payload)
    ok = head["msg_type"] == HANDSHAKE and head["msg_id"] == HANDSHAKE_ID and body["uuid"] == "alibaba_iot" \
        and body["signmethod"] == "hmacsha256" and body["product_key"] == a.product_key \
        and body["device_name"] == a.device_name
    signed = False
    for ts in (head["timestamp"], head["timestamp"] - 1, head["timestamp"] + 1):
        text = "clientId%sdeviceName%sproductKey%stimestamp%d" % ("alibaba_iot", a.device_name, a.product_key, ts)
        if hmac.compare_digest(hmac.new(a.secret.encode(), text.encode(), hashlib.sha256).hexdigest(), body["sign"]):
            signed = True
    return ok, signed, body.get("service_meta")


connections = 0


async def handler(ws, path=None, a=None):
    global connections
    connections += 1
    n = connections
    head, payload = parse(await asyncio.wait_for(ws.recv(), 10))
    ok, signed, services = check_handshake(a, head, payload)
    report(event="handshake", conn=n, ok=ok, signed=signed, services=services)
    await ws.send(build(RESPONSE, b'{"code": %d, "message": "x"}' % (0 if ok and signed else 1), HANDSHAKE_ID))
    dev = Device(ws)
    pump = asyncio.create_task(dev.pump(a.rate if a.scenario == "download" else 0))
    try:
        if a.scenario == "e2e" and n == 1:
            _, good, _ = await dev.request(VERIFY, {"username": a.user, "password": a.password})
            _, bad, _ = await dev.request(VERIFY, {"username": a.user, "password": a.password + "x"})
            report(event="account", good=good["code"], bad=bad["code"], message=bad["message"])
            code, sid, token = await dev.open_session(a)
            report(event="session", code=code, token_matches=(sid == token and sid is not None))
            exact, got, _ = await dev.through(sid, a.bytes)
            report(event="data", exact=exact, bytes=got)
            head, status, data = await dev.request(RELEASE, None, token=sid)
            report(event="released", code=status["code"], token_matches=head["token"] == sid,
                   session_id=(data or {}).get("session_id") == sid)
            pump.cancel()
            ws.transport.abort()  # a drop: no close frame
            report(event="dropped")
            return
        if a.scenario in LOAD_SCENARIOS:
            await LOAD_SCENARIOS[a.scenario](dev, a)
            await pump
            return
        if a.scenario == "e2e":
            code, sid, _ = await dev.open_session(a)
            exact, got, _ = await dev.through(sid, 4096)
            report(event="reconnected", code=code, exact=exact)
        else:
            code, sid, _ = await dev.open_session(a)
            exact, got, seconds = await dev.through(sid, a.bytes, window=a.window)
            report(event="bench", code=code, exact=exact, bytes=got, seconds=seconds)
        await pump
    except websockets.ConnectionClosed:
        pass
    except Exception as e:  # the test reads the report
        report(event="error", conn=n, text=repr(e))


async def main():
    # A device that goes away mid-message is part of the tests; no tracebacks for it.
    logging.getLogger("websockets").setLevel(logging.CRITICAL)
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--product-key", required=True)
    ap.add_argument("--device-name", required=True)
    ap.add_argument("--secret", required=True)
    ap.add_argument("--echo-ip", default="127.0.0.1")
    ap.add_argument("--echo-port", type=int, required=True)
    ap.add_argument("--service-type", default="SSH")
    ap.add_argument("--service-name", default="echo")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--bytes", type=int, default=1 << 20)
    ap.add_argument("--window", type=int, default=256 * 1024)
    ap.add_argument("--scenario", choices=["e2e", "bench", "download", "stall", "push"], default="e2e")
    ap.add_argument("--rate", type=float, default=3e6)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--stall-port", type=int, default=0)
    ap.add_argument("--stall-name", default="stalled")
    a = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    server = await websockets.serve(lambda ws, path=None: handler(ws, path, a), "127.0.0.1", 0, ssl=ctx,
                                    max_size=None, ping_interval=None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


asyncio.run(main())

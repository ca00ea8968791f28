#!/usr/bin/python3
# A websocket server (Debian's python3-websockets) standing in for the
# cloud in the channel tests.  Prints its port on the first line of stdout.
#
#   ws_peer.py [--cert C --key K] [--refuse]
#
# Per connection it sends a fragmented message (b"abc", b"def", b"ghi"),
# a single message b"single", a fragmented one with an empty fragment
# (b"head", b""), pings the client and, once the pong is back, sends
# b"pong-ok".  Then it echoes each message; b"close-me" makes it close the
# connection (code 1000).  (The library ends a fragmented message with an
# empty final frame.)  --refuse answers the upgrade with HTTP 403.
import argparse
import asyncio
import http
import ssl
import sys

import websockets


async def handler(ws, path=None):
    await ws.send([b"abc", b"def", b"ghi"])
    await ws.send(b"single")
    await ws.send([b"head", b""])
    pong = await ws.ping()
    await asyncio.wait_for(pong, 10)
    await ws.send(b"pong-ok")
    async for msg in ws:
        if msg == b"close-me":
            await ws.close(1000)
            return
        await ws.send(msg)


async def refuse(path, headers):
    return http.HTTPStatus.FORBIDDEN, [], b"no\n"


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--refuse", action="store_true")
    a = ap.parse_args()
    ctx = None
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
    server = await websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=None,
                                    process_request=refuse if a.refuse else None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


asyncio.run(main())

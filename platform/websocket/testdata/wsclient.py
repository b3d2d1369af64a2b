#!/usr/bin/python3
"""A scripted WebSocket client for tests.

usage: wsclient.py URL OPTIONS-JSON STEPS-JSON

OPTIONS: {"origin": "...", "subprotocols": [...]}; wss:// skips certificate checks.
STEPS, each a list: ["text", s], ["binary_hex", h], ["fragments", [s, ...]], ["ping", s],
["text_repeat", s, n], ["recv"], ["recv_n", n], ["recv_summary", n], ["close"],
["wait_closed"].
Prints one JSON object per line: {"handshake": status, "protocol": p}, then per step
its result: {"recv": {"text": s} | {"binary_hex": h}}, {"pong": true}, {"closed": code,
"reason": r}; recv_summary prints {"len": n, "chars": distinct characters}.
Everything is bounded by a time limit so a broken server cannot hang a test.
"""
import asyncio
import json
import ssl
import sys

import websockets


def out(obj):
    print(json.dumps(obj), flush=True)


def message(m):
    if isinstance(m, str):
        return {"text": m}
    return {"binary_hex": m.hex()}


async def run(url, opts, steps):
    kwargs = {"max_size": None, "compression": None, "open_timeout": 10, "close_timeout": 10,
              "ping_interval": None}
    if opts.get("origin") is not None:
        kwargs["origin"] = opts["origin"]
    if opts.get("subprotocols"):
        kwargs["subprotocols"] = opts["subprotocols"]
    if url.startswith("wss:"):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        kwargs["ssl"] = ctx
    extra = opts.get("headers")
    if extra:
        kwargs["extra_headers"] = extra
    try:
        ws = await websockets.connect(url, **kwargs)
    except websockets.exceptions.InvalidStatusCode as e:
        out({"handshake": e.status_code})
        return
    except websockets.exceptions.InvalidHandshake as e:
        out({"handshake": -1, "error": str(e)})
        return
    out({"handshake": 101, "protocol": ws.subprotocol})
    try:
        for step in steps:
            op = step[0]
            if op == "text":
                await ws.send(step[1])
            elif op == "binary_hex":
                await ws.send(bytes.fromhex(step[1]))
            elif op == "fragments":
                await ws.send(list(step[1]))
            elif op == "ping":
                waiter = await ws.ping(step[1].encode())
                await waiter
                out({"pong": True})
            elif op == "recv":
                out({"recv": message(await ws.recv())})
            elif op == "recv_n":
                for _ in range(step[1]):
                    out({"recv": message(await ws.recv())})
            elif op == "text_repeat":
                await ws.send(step[1] * step[2])
            elif op == "recv_summary":
                for _ in range(step[1]):
                    m = await ws.recv()
                    if isinstance(m, bytes):
                        m = m.decode("latin-1")
                    out({"len": len(m), "chars": "".join(sorted(set(m)))})
            elif op == "close":
                await ws.close()
            elif op == "wait_closed":
                await ws.wait_closed()
    except websockets.exceptions.ConnectionClosed:
        pass
    await ws.wait_closed()
    out({"closed": ws.close_code, "reason": ws.close_reason})


def main():
    url, opts, steps = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
    try:
        asyncio.run(asyncio.wait_for(run(url, opts, steps), 60))
    except asyncio.TimeoutError:
        out({"timeout": True})


if __name__ == "__main__":
    main()

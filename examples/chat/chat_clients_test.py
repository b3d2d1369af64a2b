#!/usr/bin/python3
"""Clients of our own against the chat example, for the two promises a room must keep:

- own first message: many clients connect at once and each sends a message straight away;
  every one of them gets its own message back;
- a member that stops reading: it joins and never reads again while another floods the
  room; a watcher still gets every message, in order, and the silent member, once it reads,
  finds it was dropped (fewer messages than were sent, then the end of the connection).

usage: chat_clients_test.py PATH-TO-CHAT-PROGRAM
Exit status 0 on success, 1 on failure. Everything runs on loopback and every wait is bounded.
"""
import asyncio
import base64
import os
import socket
import subprocess
import sys
import time

import websockets

ORIGIN = "http://127.0.0.1"


def masked_text_frame(text):
    data, mask = text.encode(), os.urandom(4)
    assert len(data) < 126
    return bytes([0x81, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def handshake(port, rcvbuf=None, then=b""):
    """A member's connection: the opening handshake, and whatever is sent right behind it in
    the same write, before the answer has come."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nOrigin: {ORIGIN}\r\n\r\n").encode() + then)
    head = b""
    while b"\r\n\r\n" not in head:
        b = s.recv(1)  # byte by byte: nothing of what follows the head is taken
        if not b:
            raise RuntimeError("no handshake answer")
        head += b
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(head.decode(errors="replace"))
    return s


def first_messages_come_back(port, rounds=4, clients=30):
    """Each member's first message, sent with its handshake (as a client that does not wait
    for the answer sends it) or as soon as the answer has come (as a browser does): it must
    come back to its sender."""
    lost = total = 0
    for r in range(rounds):
        members = []
        for i in range(clients):
            mine = f"first from {r}.{i}"
            if i % 2:
                s = handshake(port, then=masked_text_frame(mine))
            else:
                s = handshake(port)
                s.sendall(masked_text_frame(mine))
            members.append((s, mine.encode()))
        deadline = time.time() + 10  # for the whole round
        for s, mine in members:
            buf = b""
            while mine not in buf and time.time() < deadline:
                s.settimeout(max(0.01, deadline - time.time()))
                try:
                    b = s.recv(65536)
                except socket.timeout:
                    break
                if not b:
                    break
                buf += b
            total += 1
            lost += mine not in buf
        for s, _ in members:
            s.close()
    print(f"own first message: {total - lost} of {total} came back")
    return lost == 0


def read_frames(s, bound):
    """Messages of the server's frames until the connection ends or the bound passes: (count, ended)."""
    buf, count, deadline = b"", 0, time.time() + bound
    while time.time() < deadline:
        while len(buf) >= 2:
            n, at = buf[1] & 0x7F, 2
            if n == 126:
                if len(buf) < 4:
                    break
                n, at = int.from_bytes(buf[2:4], "big"), 4
            elif n == 127:
                if len(buf) < 10:
                    break
                n, at = int.from_bytes(buf[2:10], "big"), 10
            if len(buf) < at + n:
                break
            if buf[0] & 0x0F == 0x8:
                return count, True  # the server's close frame
            count += 1
            buf = buf[at + n:]
        try:
            b = s.recv(1 << 20)
        except socket.timeout:
            continue
        except ConnectionError:
            return count, True
        if not b:
            return count, True
        buf += b
    return count, False


async def silent_member_holds_up_nobody(url, port, messages=3000, size=8 * 1024, batch=50):
    silent = handshake(port, rcvbuf=4096)  # a small window, never read
    async with websockets.connect(url, origin=ORIGIN, ping_interval=None, max_size=None) as watcher, \
            websockets.connect(url, origin=ORIGIN, ping_interval=None, max_size=None) as sender:
        # Members that have sent nothing join by their open hooks, which run on threads of
        # their own: a moment for those, then a probe shows the watcher is in.
        await asyncio.sleep(0.5)
        await sender.send("probe")
        while await asyncio.wait_for(watcher.recv(), 10) != "probe":
            pass
        async def drain():  # the sender is a member too, and reads what it is sent
            async for _ in sender:
                pass
        draining = asyncio.ensure_future(drain())
        got = 0
        # In batches, each waited for: the room moves on while the silent member's share
        # piles up far beyond what the system holds for it.
        for start in range(0, messages, batch):
            for i in range(start, min(start + batch, messages)):
                await sender.send(f"{i:08d}".ljust(size, "x"))
            while got < min(start + batch, messages):
                try:
                    m = await asyncio.wait_for(watcher.recv(), 10)
                except asyncio.TimeoutError:
                    print(f"watcher: {got} of {messages} messages, then nothing for 10 s")
                    return False
                if m.startswith("probe"):
                    continue
                if int(m[:8]) != got:
                    print(f"watcher: message {m[:8]} where {got} was due")
                    return False
                got += 1
        print(f"watcher: {got} of {messages} messages, in order, while a member read nothing")
        draining.cancel()
    count, ended = read_frames(silent, 90)
    silent.close()
    print(f"silent member: {count} of {messages + 1} messages, then " + ("dropped" if ended else "still open"))
    return got == messages and ended and count < messages


def main():
    chat = sys.argv[1]
    server = subprocess.Popen([chat, "-port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()  # "serving on http://127.0.0.1:PORT/"
        port = int(line.rstrip().rstrip("/").rsplit(":", 1)[1])
        url = f"ws://127.0.0.1:{port}/ws"
        ok = first_messages_come_back(port)
        ok = asyncio.run(silent_member_holds_up_nobody(url, port)) and ok
    except Exception as e:  # noqa: BLE001 - any failure is the test's failure
        print("FAILED:", type(e).__name__, e)
        return 1
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
    print("ok" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

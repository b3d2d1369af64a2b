#!/usr/bin/python3
"""End-to-end test of the graceful-stop example: with a 20 MiB download half read and a
WebSocket client connected, SIGTERM must let the download finish whole, send the WebSocket
client a close frame with status 1001, and end the program with status 0.

usage: graceful_stop_test.py PATH-TO-GRACEFUL-STOP-PROGRAM
Everything runs on loopback and every wait is bounded.
"""
import base64
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import time

TIMEOUT = 30


def start(binary):
    proc = subprocess.Popen([binary, "127.0.0.1:0", "20"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 1.0)
        if ready:
            m = re.match(rb"serving on http://([0-9.]+):([0-9]+)/", proc.stdout.readline())
            if m:
                return proc, int(m.group(2))
    proc.kill()
    sys.exit("the program did not announce its address")


def recv_until(sock, buf, pred):
    while not pred(buf):
        chunk = sock.recv(65536)
        if not chunk:
            break
        buf += chunk
    return buf


def read_frame(sock, buf):
    buf = recv_until(sock, buf, lambda b: len(b) >= 2)
    n = buf[1] & 0x7F
    head = 2 + (2 if n == 126 else 8 if n == 127 else 0)
    buf = recv_until(sock, buf, lambda b: len(b) >= head)
    if n == 126:
        n = struct.unpack(">H", buf[2:4])[0]
    elif n == 127:
        n = struct.unpack(">Q", buf[2:10])[0]
    buf = recv_until(sock, buf, lambda b: len(b) >= head + n)
    return buf[0] & 0x0F, buf[head:head + n], buf[head + n:]


def masked(opcode, payload):
    key = os.urandom(4)
    body = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + key + body


def main():
    proc, port = start(sys.argv[1])
    results = []

    def check(ok, what):
        print("%s: %s" % ("ok" if ok else "FAILED", what))
        results.append(ok)

    try:
        down = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        down.sendall(b"GET /download HTTP/1.1\r\nHost: t\r\n\r\n")
        got = recv_until(down, b"", lambda b: b"\r\n\r\n" in b)
        head, _, body = got.partition(b"\r\n\r\n")
        size = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        body = recv_until(down, body, lambda b: len(b) >= 1 << 20)  # the rest waits in the kernel

        ws = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        key = base64.b64encode(os.urandom(16))
        ws.sendall(b"GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key +
                   b"\r\nOrigin: http://127.0.0.1\r\n\r\n")
        got = recv_until(ws, b"", lambda b: b"\r\n\r\n" in b)
        check(got.startswith(b"HTTP/1.1 101"), "WebSocket handshake")
        rest = got.partition(b"\r\n\r\n")[2]
        ws.sendall(masked(0x1, b"hi"))
        op, payload, rest = read_frame(ws, rest)
        check((op, payload) == (0x1, b"hi"), "WebSocket echo before the stop")

        proc.send_signal(signal.SIGTERM)

        op, payload, rest = read_frame(ws, rest)
        code = struct.unpack(">H", payload[:2])[0] if op == 0x8 and len(payload) >= 2 else None
        check(code == 1001, "WebSocket client told the server is going away (close %r)" % code)
        ws.sendall(masked(0x8, payload[:2]))
        check(recv_until(ws, rest, lambda b: False) == rest, "WebSocket connection closed after its close frames")

        time.sleep(0.5)  # the download is still under way after the signal
        body = recv_until(down, body, lambda b: len(b) >= size)
        check(len(body) == size, "download finished whole (%d of %d bytes)" % (len(body), size))
        check(down.recv(1) == b"", "download connection closed after its answer")

        status = proc.wait(timeout=TIMEOUT)
        out = proc.stdout.read().decode(errors="replace")
        check(status == 0, "program exited %d" % status)
        check("shutdown: every connection ended in time" in out, "stop logged: %r" % out.strip()[-200:])
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    failed = results.count(False)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

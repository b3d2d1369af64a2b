#!/usr/bin/python3
"""Starts the example's server on a free loopback port and calls it with Python's stock
Thrift HTTP client (clients/echo_client.py) in each protocol; exits 0 when every answer is
right. The server command may carry a runner before the program, such as Wine's.

usage: python_client_test.py GEN_PY_DIR SERVER_COMMAND...
"""
import os
import re
import select
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# A first program in a fresh Wine prefix can take tens of seconds to start.
START_SECONDS = 180


def wait_for_address(server):
    deadline = time.monotonic() + START_SECONDS
    seen = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([server.stdout], [], [], 1.0)
        if not ready:
            if server.poll() is not None:
                break
            continue
        line = server.stdout.readline()
        if not line:
            break
        seen += line
        m = re.match(rb"serving on http://([0-9.]+:[0-9]+)/", line)
        if m:
            return m.group(1).decode()
    sys.exit("server did not announce its address; it printed: %r" % seen)


def main():
    gen_py, command = sys.argv[1], sys.argv[2:]
    server = subprocess.Popen(command + ["127.0.0.1:0"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    failures = 0
    try:
        addr = wait_for_address(server)
        # Whatever else it prints must not fill the pipe and stall it.
        threading.Thread(target=server.stdout.read, daemon=True).start()
        for kind in ("json", "binary", "compact"):
            out = subprocess.run(
                [sys.executable, os.path.join(HERE, "clients", "echo_client.py"), gen_py,
                 "http://%s/rpc/%s" % (addr, kind), kind],
                capture_output=True, text=True, timeout=120)
            got = out.stdout.splitlines()
            ok = (out.returncode == 0 and len(got) == 4 and got[0] == "echo:hello from python"
                  and re.fullmatch(r"whoami:127\.0\.0\.1:[0-9]+\|python %s\|[0-9]+" % kind, got[1])
                  and got[2] == "add:42" and got[3] == "refused:the sum does not fit in 32 bits")
            print("%s: %s %r%s" % ("ok" if ok else "FAILED", kind, got, "" if ok else " " + out.stderr))
            failures += not ok
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    print("%d passed, %d failed" % (3 - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

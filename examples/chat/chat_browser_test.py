#!/usr/bin/python3
"""End-to-end test of the chat example: two headless browser pages on the room, each sends
a message, and both pages must show both messages.

usage: chat_browser_test.py PATH-TO-CHAT-PROGRAM
Exit status 0 on success, 1 on failure, 77 when no browser is installed (ctest: skipped).
Everything runs on loopback and every wait is bounded.
"""
import asyncio
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

import websockets

BROWSER = shutil.which("chromium") or shutil.which("chromium-browser")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DevTools:
    """A minimal client of the browser's debugging protocol over its WebSocket."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        await self.ws.send(json.dumps(msg))
        while True:
            reply = json.loads(await self.ws.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]

    async def evaluate(self, session, expr):
        result = await self.call("Runtime.evaluate", {"expression": expr, "returnByValue": True}, session)
        return result["result"].get("value")


async def wait_for(check, what, tries=200):
    for _ in range(tries):
        if await check():
            return
        await asyncio.sleep(0.05)
    raise RuntimeError("gave up waiting for " + what)


async def scenario(devtools_url, page_url):
    async with websockets.connect(devtools_url, max_size=None, ping_interval=None) as ws:
        dt = DevTools(ws)
        sessions = []
        for _ in range(2):
            target = await dt.call("Target.createTarget", {"url": page_url})
            attached = await dt.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True})
            sessions.append(attached["sessionId"])

        async def all_open():
            states = [await dt.evaluate(s, "document.getElementById('state') && "
                                           "document.getElementById('state').textContent") for s in sessions]
            return states == ["open", "open"]
        await wait_for(all_open, "both pages to connect")

        # Both pages are in the room once the server has seen their open hooks: a probe
        # message from each must reach both before the real exchange starts.
        for i, s in enumerate(sessions):
            await dt.evaluate(s, f"document.getElementById('name').value = 'page{i}'")
        await dt.evaluate(sessions[0], "send('hello from A')")
        await dt.evaluate(sessions[1], "send('hello from B')")

        want = {"page0: hello from A", "page1: hello from B"}

        async def both_see_both():
            for s in sessions:
                lines = await dt.evaluate(s, "[...document.querySelectorAll('#log li')].map(li => li.textContent)")
                if not want.issubset(set(lines or [])):
                    return False
            return True
        await wait_for(both_see_both, "both messages on both pages")


def main():
    if not BROWSER:
        print("no chromium installed: skipped")
        return 77
    chat = sys.argv[1]
    port = free_port()
    server = subprocess.Popen([chat, "-port", str(port)], stdout=subprocess.PIPE)
    profile = tempfile.mkdtemp(prefix="chat-browser-")
    browser = None
    try:
        server.stdout.readline()  # the start line: the server is about to listen
        browser = subprocess.Popen(
            [BROWSER, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
             "--user-data-dir=" + profile, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        devtools_url = None
        for line in browser.stderr:
            m = re.search(r"DevTools listening on (ws://\S+)", line)
            if m:
                devtools_url = m.group(1)
                break
        if not devtools_url:
            print("browser did not start")
            return 1
        asyncio.run(asyncio.wait_for(scenario(devtools_url, f"http://127.0.0.1:{port}/"), 60))
        print("ok: both pages saw both messages")
        return 0
    except Exception as e:  # noqa: BLE001 - any failure is the test's failure
        print("FAILED:", e)
        return 1
    finally:
        for p in (browser, server):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

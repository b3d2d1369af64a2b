"""Headless Chromium for end-to-end tests of pages served on loopback, driven through its
debugging protocol. Every wait is bounded; every process started is ended by the caller's
`finally` through stop()."""
import asyncio
import json
import re
import shutil
import socket
import subprocess
import tempfile

BROWSER = shutil.which("chromium") or shutil.which("chromium-browser")

# Without the background-networking flags the browser keeps trying hosts it cannot reach.
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
         "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    """A headless browser with a fresh profile; url is its debugging WebSocket, or None when
    it did not start."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="quarn-browser-")
        self.proc = subprocess.Popen([BROWSER, *FLAGS, "--user-data-dir=" + self.profile, "about:blank"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.url = None
        for line in self.proc.stderr:
            found = re.search(r"DevTools listening on (ws://\S+)", line)
            if found:
                self.url = found.group(1)
                break

    def stop(self):
        stop(self.proc)
        shutil.rmtree(self.profile, ignore_errors=True)


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()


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

    async def open_page(self, url):
        """Opens url in a new page and returns the session that drives it."""
        target = await self.call("Target.createTarget", {"url": url})
        attached = await self.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True})
        return attached["sessionId"]

    async def evaluate(self, session, expr):
        result = await self.call("Runtime.evaluate", {"expression": expr, "returnByValue": True}, session)
        return result["result"].get("value")


async def wait_for(check, what, tries=200):
    for _ in range(tries):
        if await check():
            return
        await asyncio.sleep(0.05)
    raise RuntimeError("gave up waiting for " + what)

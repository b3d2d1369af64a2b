#!/usr/bin/python3
"""End-to-end test of the chat example: two headless browser pages on the room, each sends
a message, and both pages must show both messages.

usage: chat_browser_test.py PATH-TO-CHAT-PROGRAM
Exit status 0 on success, 1 on failure, 77 when no browser is installed (ctest: skipped).
Everything runs on loopback and every wait is bounded.
"""
import asyncio
import os
import subprocess
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "browser"))
from headless import BROWSER, Browser, DevTools, free_port, stop, wait_for  # noqa: E402


async def scenario(devtools_url, page_url):
    async with websockets.connect(devtools_url, max_size=None, ping_interval=None) as ws:
        dt = DevTools(ws)
        sessions = [await dt.open_page(page_url) for _ in range(2)]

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
    browser = None
    try:
        server.stdout.readline()  # "serving on ...": the server listens
        browser = Browser()
        if not browser.url:
            print("browser did not start")
            return 1
        devtools_url = browser.url
        asyncio.run(asyncio.wait_for(scenario(devtools_url, f"http://127.0.0.1:{port}/"), 60))
        print("ok: both pages saw both messages")
        return 0
    except Exception as e:  # noqa: BLE001 - any failure is the test's failure
        print("FAILED:", e)
        return 1
    finally:
        if browser:
            browser.stop()
        stop(server)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""End-to-end test of the Thrift example's page: headless Chromium loads it, the page calls
the service in the JSON protocol, and the page must show every answer.

usage: thrift_browser_test.py PATH-TO-THRIFT-EXAMPLE PATH-TO-APP-BUNDLE
Exit status 0 on success, 1 on failure, 77 when no browser or no bundled script is there
(ctest: skipped). Everything runs on loopback and every wait is bounded.
"""
import asyncio
import json
import os
import re
import subprocess
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "browser"))
from headless import BROWSER, Browser, DevTools, stop  # noqa: E402


async def scenario(devtools_url, page_url):
    async with websockets.connect(devtools_url, max_size=None, ping_interval=None) as ws:
        dt = DevTools(ws)
        session = await dt.open_page(page_url)

        async def shown():
            expr = ("JSON.stringify(['state','echo','whoami','add','refused'].map("
                    "id => document.getElementById(id) ? document.getElementById(id).textContent : null))")
            return json.loads(await dt.evaluate(session, expr) or "[]")

        for _ in range(400):
            values = await shown()
            if values and values[0] not in ("loading", None):
                break
            await asyncio.sleep(0.05)
        state, echo, whoami, add, refused = values
        want_whoami = re.compile(r"^127\.0\.0\.1:\d+ \| browser page$")
        problems = []
        if state != "done":
            problems.append("state " + repr(state))
        if echo != "hello from the browser":
            problems.append("echo " + repr(echo))
        if not whoami or not want_whoami.match(whoami):
            problems.append("whoami " + repr(whoami))
        if add != "42":
            problems.append("add " + repr(add))
        if refused != "refused: the sum does not fit in 32 bits":
            problems.append("refused " + repr(refused))
        if problems:
            raise RuntimeError("; ".join(problems))


def main():
    example, bundle = sys.argv[1], sys.argv[2]
    if not BROWSER:
        print("no chromium installed: skipped")
        return 77
    if not os.path.exists(bundle):
        print("no bundled page script (npm packages not installed): skipped")
        return 77
    server = subprocess.Popen([example, "127.0.0.1:0", os.path.join(os.path.dirname(__file__), "static"),
                               os.path.dirname(bundle)], stdout=subprocess.PIPE, text=True)
    browser = None
    try:
        first = server.stdout.readline()
        m = re.match(r"serving on (http://\S+/)", first)
        if not m:
            print("example did not start:", first)
            return 1
        browser = Browser()
        if not browser.url:
            print("browser did not start")
            return 1
        devtools_url = browser.url
        asyncio.run(asyncio.wait_for(scenario(devtools_url, m.group(1)), 60))
        print("ok: the page showed every answer")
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

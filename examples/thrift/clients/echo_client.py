#!/usr/bin/python3
"""Calls the Echo service with Python's stock Thrift HTTP client and prints what it got.

usage: echo_client.py GEN_PY_DIR URL json|binary|compact [TEXT_SIZE]

Prints one line per call: "echo:TEXT", "whoami:ADDR|HEADER|ID", "add:SUM",
"refused:REASON". With TEXT_SIZE, makes a single echo call with a text of that many
bytes and prints "echo-size:N", or "failed:ERROR" when the call fails.
"""
import sys

sys.path.insert(0, sys.argv[1])

from thrift.protocol import TBinaryProtocol, TCompactProtocol, TJSONProtocol  # noqa: E402
from thrift.transport import THttpClient  # noqa: E402

from example_echo import Echo  # noqa: E402
from example_echo.ttypes import Refused  # noqa: E402

PROTOCOLS = {
    "json": TJSONProtocol.TJSONProtocol,
    "binary": TBinaryProtocol.TBinaryProtocol,
    "compact": TCompactProtocol.TCompactProtocol,
}


def main():
    url, kind = sys.argv[2], sys.argv[3]
    transport = THttpClient.THttpClient(url)
    transport.setTimeout(30000)  # a bound on a broken server, in milliseconds
    transport.setCustomHeaders({"X-Caller": "python " + kind})
    client = Echo.Client(PROTOCOLS[kind](transport))
    transport.open()
    try:
        if len(sys.argv) > 4:
            try:
                print("echo-size:%d" % len(client.echo("x" * int(sys.argv[4]))))
            except Exception as e:  # noqa: BLE001 - the failure is the answer
                print("failed:%s" % type(e).__name__)
            return
        print("echo:" + client.echo("hello from python"))
        who = client.whoami("X-Caller")
        print("whoami:%s|%s|%d" % (who.remoteAddr, who.header, who.connectionId))
        print("add:%d" % client.add(40, 2))
        try:
            client.add(2147483647, 1)
            print("refused:no")
        except Refused as r:
            print("refused:" + r.reason)
    finally:
        transport.close()


if __name__ == "__main__":
    main()

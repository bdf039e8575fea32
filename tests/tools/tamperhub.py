#!/usr/bin/python3
"""A hostile hub for tests: a proxy in front of the real hub that serves the phone app from
it unchanged, relays the phones' WebSocket both ways, and tampers with the PC's offers on
their way to the phone, as a hub in the middle of a session would have to.

    tamperhub.py UPSTREAM LISTEN_PORT LOG MODE_FILE

UPSTREAM is the real hub's origin (http://127.0.0.1:PORT). The proxy listens on 127.0.0.1 and
prints "ready" once it does. Every message a phone sends is appended to LOG, one JSON object
per line. MODE_FILE holds what happens to an "offer" from the PC, read for every offer:
  fingerprint   its DTLS fingerprint is replaced by another one (a hub putting its own
                certificate between phone and PC)
  none          nothing (a faithful relay; also when the file is missing)

Debian's python3-websockets; run with /usr/bin/python3.
"""
import asyncio
import http
import json
import re
import sys
import urllib.error
import urllib.request

import websockets.legacy.client as wsclient
import websockets.legacy.server as wsserver

HOP = {"connection", "keep-alive", "transfer-encoding", "upgrade", "content-length", "date", "server"}
FP = re.compile(r"(a=fingerprint:\S+ )(\S+)", re.IGNORECASE)


def tamper(m, mode):
    if mode == "fingerprint" and isinstance(m, dict) and m.get("t") == "offer" and isinstance(m.get("sdp"), str):
        def swap(match):
            value = match.group(2)
            first = "00" if value[:2].upper() != "00" else "11"
            return match.group(1) + first + value[2:]
        m["sdp"] = FP.sub(swap, m["sdp"])
    return m


def main():
    upstream, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    mode_file = sys.argv[4]

    def mode():
        try:
            with open(mode_file) as f:
                return f.read().strip()
        except OSError:
            return "none"
    ws_upstream = upstream.replace("http://", "ws://", 1).replace("https://", "wss://", 1) + "/ws/phone"
    log = open(log_path, "a", buffering=1)

    def fetch(path):
        try:
            with urllib.request.urlopen(upstream + path, timeout=5) as r:
                return r.status, r.getheaders(), r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.items(), e.read()

    async def process_request(path, headers):
        if path.split("?")[0] == "/ws/phone":
            return None
        status, hdrs, body = await asyncio.get_running_loop().run_in_executor(None, fetch, path)
        return http.HTTPStatus(status), [(k, v) for k, v in hdrs if k.lower() not in HOP], body

    async def handler(phone, path):
        async with wsclient.connect(ws_upstream, origin=upstream, compression=None, max_size=1 << 22) as hub:
            async def up():
                async for text in phone:
                    try:
                        log.write(json.dumps(json.loads(text)) + "\n")
                    except ValueError:
                        log.write(json.dumps({"_raw": text}) + "\n")
                    await hub.send(text)

            async def down():
                async for text in hub:
                    try:
                        msg = json.loads(text)
                    except ValueError:
                        await phone.send(text)
                        continue
                    if isinstance(msg, dict) and msg.get("t") == "from":
                        msg["m"] = tamper(msg.get("m"), mode())
                    await phone.send(json.dumps(msg))

            tasks = [asyncio.ensure_future(up()), asyncio.ensure_future(down())]
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
            for t in tasks:
                t.cancel()

    async def run():
        async with wsserver.serve(handler, "127.0.0.1", port, process_request=process_request,
                                  compression=None, max_size=1 << 22, ping_interval=None):
            print("ready", flush=True)
            await asyncio.Future()

    asyncio.run(run())


if __name__ == "__main__":
    main()

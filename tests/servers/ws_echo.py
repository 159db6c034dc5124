#!/usr/bin/python3
"""Web-socket echo server for the client's tests.

Every text or binary message comes back unchanged, except these text commands:
  "close:<code>[:<reason>]"  the server closes with that code and reason
  "ping:<payload>"           the server pings with <payload>, waits for the
                             pong and then sends the text "pong:<payload>"
Pings from the client are answered by the protocol layer. Once listening, the
port is written as JSON to the --ready-file.
"""

import argparse
import asyncio
import json
import os

import websockets


async def handler(ws, _path=None):
    try:
        async for message in ws:
            if isinstance(message, str) and message.startswith("close:"):
                _, code, *reason = message.split(":", 2)
                try:
                    await ws.close(code=int(code), reason=reason[0] if reason else "")
                    return
                except (ValueError, websockets.exceptions.ProtocolError):
                    pass  # not a usable close code: echo it like any other text
            if isinstance(message, str) and message.startswith("ping:"):
                payload = message[len("ping:"):]
                pong = await ws.ping(payload.encode())
                await asyncio.wait_for(pong, timeout=10)
                await ws.send("pong:" + payload)
                continue
            await ws.send(message)
    except (websockets.exceptions.ConnectionClosed, asyncio.TimeoutError):
        pass


async def main(ready_file):
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=64 * 1024 * 1024) as server:
        port = server.sockets[0].getsockname()[1]
        tmp = ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"ws": port}, f)
        os.replace(tmp, ready_file)
        await asyncio.Future()


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--ready-file", required=True)
    asyncio.run(main(ap.parse_args().ready_file))

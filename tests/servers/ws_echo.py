#!/usr/bin/python3
"""Web-socket echo server for the client's tests.

Every text or binary message comes back unchanged, except these text commands:
  "close:<code>[:<reason>]"  the server closes with that code and reason
  "ping:<payload>"           the server pings with <payload>, waits for the
                             pong and then sends the text "pong:<payload>"
  "headers"                  the server sends the opening request's header
                             fields as a JSON list of [name, value] pairs
Pings from the client are answered by the protocol layer. A client offering
subprotocols gets one of "chat" and "superchat" that it offered (none when it
offered neither); one offering none gets none. With --cert and --key a second listener
serves the same over TLS. Once listening, the ports are written as JSON
({"ws": P[, "wss": Q]}) to the --ready-file.
"""

import argparse
import asyncio
import json
import os
import ssl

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
            if message == "headers":
                await ws.send(json.dumps([[k, v] for k, v in ws.request_headers.raw_items()]))
                continue
            await ws.send(message)
    except (websockets.exceptions.ConnectionClosed, asyncio.TimeoutError):
        pass


SUBPROTOCOLS = ["chat", "superchat"]


def serve(**extra):
    return websockets.serve(handler, "127.0.0.1", 0, max_size=64 * 1024 * 1024,
                            subprotocols=SUBPROTOCOLS, **extra)


async def main(ready_file, cert, key):
    async with serve() as server:
        ports = {"ws": server.sockets[0].getsockname()[1]}
        tls = None
        if cert and key:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            tls = await serve(ssl=context)
            ports["wss"] = tls.sockets[0].getsockname()[1]
        tmp = ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(ports, f)
        os.replace(tmp, ready_file)
        await asyncio.Future()


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--ready-file", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    asyncio.run(main(args.ready_file, args.cert, args.key))

"""A python3-websockets server (the Debian package) with its keep-alive on:
a ping every --interval seconds, the connection failed with 1011
"keepalive ping timeout" when no pong with the ping's data comes within
--timeout. Listens on a free loopback port and prints "PORT <n>", then
"PONG <k>" for each ping whose pong the library matched, "MATCHED <n>"
once --pongs were, and at the connection's end "SENT <code> <reason>" for
the server's own close frame, if it sent one, and "CLOSE <code> <reason>"
for the client's (1006 for none).
Ends on SIGTERM, or by itself after --lifetime seconds."""
import argparse
import asyncio
import signal
import sys

import websockets
from websockets.legacy.server import WebSocketServerProtocol


def log(line):
    print(line, flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interval", type=float, default=0.1)
    parser.add_argument("--timeout", type=float, default=1.0)
    parser.add_argument("--pongs", type=int, default=30)
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    matched = [0]

    class counting(WebSocketServerProtocol):
        # The keep-alive pings through ping(): its waiter resolves when the
        # library matched a pong to the ping's data.
        async def ping(self, data=None):
            waiter = await super().ping(data)

            def done(future):
                if future.cancelled() or future.exception() is not None:
                    return
                matched[0] += 1
                log("PONG %d" % matched[0])
                if matched[0] == args.pongs:
                    log("MATCHED %d" % args.pongs)
            waiter.add_done_callback(done)
            return waiter

    async def handler(ws, path):
        try:
            async for _ in ws:
                pass
        except websockets.ConnectionClosed:
            pass
        if ws.close_sent:
            log("SENT %s %s" % (ws.close_sent.code, ws.close_sent.reason))
        log("CLOSE %s %s" % (ws.close_code, ws.close_reason))

    stop = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set_result, None)
    async with websockets.serve(handler, "127.0.0.1", 0, create_protocol=counting, ping_interval=args.interval,
                                ping_timeout=args.timeout) as server:
        log("PORT %d" % server.sockets[0].getsockname()[1])
        try:
            await asyncio.wait_for(stop, args.lifetime)
        except asyncio.TimeoutError:
            pass


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

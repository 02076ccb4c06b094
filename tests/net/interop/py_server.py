"""A websocket server on python3-websockets (the Debian package), for the
interop tests of wsclient. Listens on a free loopback port, prints
"PORT <n>" once listening, then one line per event it sees ("CLOSE <code>
<reason>", "PONG", "REQUEST <path> <host>"). Ends on SIGTERM, or by itself
after --lifetime seconds.

Modes: echo; fragment (echoes in three fragments); fragment_ping (the same
with a ping between the first two); close_first (echoes the first message,
then closes with 1000); close_empty (then sends an empty close frame);
close_reason (then closes with 1001 and a reason); greet (sends a message
right after its 101 response, echoes the first message, then closes with
1000); masked (answers with a masked
frame, which a server must never send); greet_long (sends a text message
of 9000 bytes right after its 101 response, then echoes); path (refuses a path other than
/chat); host (refuses a Host header without the port)."""
import argparse
import asyncio
import http
import signal
import ssl
import sys

import websockets
from websockets.frames import Close


def log(line):
    print(line, flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="echo")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()
    port_holder = {}

    def process_request(path, headers):
        log("REQUEST %s %s" % (path, headers.get("Host")))
        if args.mode == "path" and path != "/chat":
            return http.HTTPStatus.NOT_FOUND, [], b"no such resource\n"
        if args.mode == "host" and headers.get("Host") != "127.0.0.1:%d" % port_holder["port"]:
            return http.HTTPStatus.BAD_REQUEST, [], b"Host must name the port\n"
        return None

    async def handler(ws, path):
        if args.mode == "greet":
            await ws.send("hello from the server")
        elif args.mode == "greet_long":
            await ws.send("x" * 9000)
        count = 0
        try:
            async for message in ws:
                count += 1
                if args.mode in ("fragment", "fragment_ping"):
                    third = max(1, len(message) // 3)
                    parts = [message[:third], message[third:2 * third], message[2 * third:]]

                    async def pieces():
                        yield parts[0]
                        if args.mode == "fragment_ping":
                            await ws.ping(b"between")
                        yield parts[1]
                        yield parts[2]

                    await ws.send(pieces())
                elif args.mode == "masked":
                    # A text frame "bad" with the MASK bit and a zero mask key.
                    ws.transport.write(b"\x81\x83\x00\x00\x00\x00bad")
                else:
                    await ws.send(message)
                if count == 1 and args.mode in ("close_first", "greet"):
                    await ws.close(1000)
                elif count == 1 and args.mode == "close_empty":
                    await ws.write_close_frame(Close(1005, ""), b"")
                    await ws.wait_closed()
                elif count == 1 and args.mode == "close_reason":
                    await ws.close(1001, "going away: test over")
        except websockets.ConnectionClosed:
            pass
        log("CLOSE %s %s" % (ws.close_code, ws.close_reason))

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    stop = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set_result, None)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, process_request=process_request,
                                max_size=None, ping_interval=None) as server:
        port_holder["port"] = server.sockets[0].getsockname()[1]
        log("PORT %d" % port_holder["port"])
        try:
            await asyncio.wait_for(stop, args.lifetime)
        except asyncio.TimeoutError:
            pass


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

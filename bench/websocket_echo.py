#!/usr/bin/env python3
"""Websocket echo over loopback: our client (build/bench/websocket_echo_bench,
on the production socket layer) and node-ws's own client of the same shape
(bench/websocket_echo_client.js), one after the other against the same node-ws
echo server, started here on a free loopback port and stopped here.

  websocket_echo.py BENCH [--seconds S] [--repeat N]

For 64-byte and 1 MiB binary messages it prints, per client: the round trip
(one message in flight: latency in microseconds, messages/s) and the window
(16 in flight: messages/s, MB/s). With --repeat N the two clients alternate
N times and each figure is the median. Needs Debian's node-ws (and node)."""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "net", "interop", "node_server.js")
CLIENT = os.path.join(HERE, "websocket_echo_client.js")
SIZES = [64, 1 << 20]
WINDOW = 16


def start_server(node, env):
    server = subprocess.Popen([node, SERVER, "--mode", "echo", "--lifetime", "600"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, text=True)
    line = server.stdout.readline()
    match = re.match(r"PORT (\d+)", line)
    if not match:
        server.kill()
        sys.exit("the node-ws echo server did not start: %r %s" % (line, server.stderr.read()))
    return server, int(match.group(1))


def ours(bench, uri, seconds):
    """{(name, size): (messages, seconds)} of one run of the benchmark."""
    out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_min_time=%g" % seconds],
                         env=dict(os.environ, WS_ECHO_URI=uri), capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        sys.exit("websocket_echo_bench failed:\n" + out.stderr[-2000:])
    results = {}
    for entry in json.loads(out.stdout)["benchmarks"]:
        if entry.get("error_occurred"):
            sys.exit("websocket_echo_bench: %s: %s" % (entry["name"], entry.get("error_message")))
        name, size = entry["name"].split("/")[0:2]
        name = name.replace("BM_", "")
        per_iteration = entry["real_time"] * {"us": 1e-6, "ms": 1e-3, "ns": 1e-9}[entry["time_unit"]]
        results[(name, int(size))] = (entry["iterations"], entry["iterations"] * per_iteration)
    return results


def theirs(node, env, uri, seconds):
    out = subprocess.run([node, CLIENT, "--uri", uri, "--seconds", str(seconds), "--window", str(WINDOW),
                          "--sizes", ",".join(map(str, SIZES))], env=env, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        sys.exit("websocket_echo_client.js failed:\n" + out.stderr[-2000:])
    results = {}
    for line in out.stdout.splitlines():
        entry = json.loads(line)
        results[(entry["name"], entry["size"])] = (entry["messages"], entry["seconds"])
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    node = shutil.which("node") or shutil.which("nodejs")
    if not node:
        sys.exit("node is not installed")
    env = dict(os.environ, NODE_PATH="/usr/share/nodejs")
    server, port = start_server(node, env)
    uri = "ws://127.0.0.1:%d/" % port
    runs = {"wsclient": [], "node-ws": []}
    try:
        for _ in range(args.repeat):
            runs["wsclient"].append(ours(args.bench, uri, args.seconds))
            runs["node-ws"].append(theirs(node, env, uri, args.seconds))
    finally:
        server.terminate()
        server.wait(timeout=20)

    print("%-9s %-10s %8s %12s %12s %10s" % ("client", "case", "size", "latency us", "msgs/s", "MB/s"))
    for name in ("round_trip", "window"):
        for size in SIZES:
            for client, results in runs.items():
                rates = [r[(name, size)][0] / r[(name, size)][1] for r in results]
                rate = statistics.median(rates)
                latency = "%.1f" % (1e6 / rate) if name == "round_trip" else "-"
                print("%-9s %-10s %8d %12s %12.0f %10.1f" % (client, name, size, latency, rate, rate * size / 1e6))


if __name__ == "__main__":
    main()

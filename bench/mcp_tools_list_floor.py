#!/usr/bin/env python3
"""The size of `tools/list` against its floor: the MCP TypeScript SDK's server (the versions
bench/sdk_tools_list/package-lock.json pins, installed there with `npm ci` on first use) listing
the same tools, names, descriptions and parameters as ours, each registered as the SDK's
documentation shows.

    bench/mcp_tools_list_floor.py <vellomar binary>

Prints the bytes of each answer's line (the JSON-RPC result, as sent) and their ratio."""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SDK = os.path.join(HERE, "sdk_tools_list")

REQUESTS = [
    {"jsonrpc": "2.0", "id": 1, "method": "initialize",
     "params": {"protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}},
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
]


def tools_list_line(command, env=None):
    """The answer line to id 2 of a stdio MCP server, sent the three requests and then EOF."""
    stdin = "".join(json.dumps(r) + "\n" for r in REQUESTS)
    out = subprocess.run(command, input=stdin, capture_output=True, text=True, env=env, timeout=60).stdout
    for line in out.splitlines():
        if line.strip() and json.loads(line).get("id") == 2:
            return line
    sys.exit(f"no tools/list answer from {command[0]}: {out[:500]!r}")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if not os.path.isdir(os.path.join(SDK, "node_modules")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=SDK, check=True)
    with tempfile.TemporaryDirectory() as home:
        ours = tools_list_line([sys.argv[1], "mcp-server"], dict(os.environ, VELLOMAR_HOME=home))
        listed = os.path.join(home, "tools.json")
        with open(listed, "w") as f:
            f.write(ours)
        floor = tools_list_line(["node", os.path.join(SDK, "server.mjs"), listed])
    count = len(json.loads(ours)["result"]["tools"])
    floor_count = len(json.loads(floor)["result"]["tools"])
    if count != floor_count:
        sys.exit(f"the SDK server lists {floor_count} tools against our {count}")
    print(f"tools: {count}")
    print(f"ours: {len(ours.encode())} bytes")
    print(f"SDK server, same tools: {len(floor.encode())} bytes")
    print(f"ratio: {len(ours.encode()) / len(floor.encode()):.2f}x")


if __name__ == "__main__":
    main()

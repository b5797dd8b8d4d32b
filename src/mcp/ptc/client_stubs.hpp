// The client stubs placed beside a sandboxed program, through which it calls MCP tools over its
// tool-call socket (VELLOMAR_PTC_SOCKET, with the token of the file VELLOMAR_PTC_TOKEN_FILE
// names in every request). Fixed texts:
// `ptc_client.py` is a module for `import ptc_client`, `ptc_client.sh` a file for shell programs
// to source. Wire format: one request line {"jsonrpc":"2.0","method":<tool>,"params":<arguments>,
// "id":1,"token":<token>} per connection; the answer is read until the server closes.
#pragma once

#include <string_view>

namespace vellomar::mcp::ptc {

inline constexpr std::string_view PTC_CLIENT_PY_NAME = "ptc_client.py";
inline constexpr std::string_view PTC_CLIENT_SH_NAME = "ptc_client.sh";

inline constexpr std::string_view PTC_CLIENT_PY = R"PY("""Calls Vellomar MCP tools from a sandboxed program: call_tool(name, params) -> result."""
import json
import os
import socket

_SOCKET = os.environ.get("VELLOMAR_PTC_SOCKET", "")
if not _SOCKET:
    raise RuntimeError("VELLOMAR_PTC_SOCKET not set \u2014 PTC client must run inside Vellomar sandbox")
_TOKEN_FILE = os.environ.get("VELLOMAR_PTC_TOKEN_FILE", "")
_TOKEN = ""
if _TOKEN_FILE:
    with open(_TOKEN_FILE, encoding="utf-8") as _f:
        _TOKEN = _f.read().strip()


def call_tool(name, params=None):
    request = {
        "jsonrpc": "2.0",
        "method": name,
        "params": {} if params is None else params,
        "id": 1,
        "token": _TOKEN,
    }
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(_SOCKET)
        sock.sendall((json.dumps(request) + "\n").encode("utf-8"))
        chunks = []
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            chunks.append(chunk)
    answer = json.loads(b"".join(chunks).decode("utf-8"))
    if "error" in answer:
        raise RuntimeError(answer["error"].get("message") or "RPC error")
    return answer.get("result", {})
)PY";

// socat speaks the socket where it is installed (-t: a tool call may take longer than its default
// half-second wait for the answer), python3 otherwise, since bash cannot.
inline constexpr std::string_view PTC_CLIENT_SH = R"SH(#!/usr/bin/env bash
# Calls Vellomar MCP tools from a sandboxed shell program. Source this file, then:
#   ptc_call <tool> ['<arguments as a JSON object>']
# prints the server's raw answer: {"result": ...} or {"error": {"message": ...}}.
if [ -z "${VELLOMAR_PTC_SOCKET:-}" ]; then
    echo "VELLOMAR_PTC_SOCKET not set — PTC client must run inside Vellomar sandbox" >&2
    exit 1
fi

ptc_call() {
    local method="$1"
    local params="${2:-}"
    [ -n "$params" ] || params='{}'
    local request
    local token=""
    [ -z "${VELLOMAR_PTC_TOKEN_FILE:-}" ] || token=$(cat "$VELLOMAR_PTC_TOKEN_FILE")
    request=$(printf '{"jsonrpc":"2.0","method":"%s","params":%s,"id":1,"token":"%s"}' \
        "$method" "$params" "$token")
    if command -v socat >/dev/null 2>&1; then
        printf '%s\n' "$request" | socat -t 600 - "UNIX-CONNECT:${VELLOMAR_PTC_SOCKET}"
    else
        printf '%s\n' "$request" | python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.environ["VELLOMAR_PTC_SOCKET"])
s.sendall(sys.stdin.buffer.read())
s.shutdown(socket.SHUT_WR)
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    sys.stdout.buffer.write(chunk)
'
    fi
}
)SH";

}  // namespace vellomar::mcp::ptc

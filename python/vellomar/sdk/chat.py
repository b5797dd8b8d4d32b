"""One chat answer from the Messages API, for the gateway's fallback when `claude` cannot reply.

    python3 -m vellomar.sdk.chat --model M --system-prompt-file F --config C < prompt

Reads the prompt from standard input, prints the answer's text on standard output and exits 0;
on any failure explains on standard error and exits 1. After an answer, standard error holds one
line "vellomar.sdk.chat usage: " and the answer's usage as the Messages API gave it (JSON), so
the gateway books what the call cost. The API key comes from ANTHROPIC_API_KEY,
else from `[api] anthropic_api_key` of the configuration file; it is never printed. The service
address is ANTHROPIC_BASE_URL (https://api.anthropic.com by default); plain http is accepted only
for a loopback host. Standard library only.
"""

import argparse
import ipaddress
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

DEFAULT_BASE_URL = "https://api.anthropic.com"
API_VERSION = "2023-06-01"
MAX_TOKENS = 4096
TIMEOUT_SECONDS = 120
USAGE_PREFIX = "vellomar.sdk.chat usage: "


class ChatError(Exception):
    pass


def _is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def base_url():
    url = os.environ.get("ANTHROPIC_BASE_URL") or DEFAULT_BASE_URL
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https" and parts.hostname:
        return url.rstrip("/")
    if parts.scheme == "http" and parts.hostname and _is_loopback(parts.hostname):
        return url.rstrip("/")
    raise ChatError("ANTHROPIC_BASE_URL must be https://, or http:// on a loopback host")


def api_key(config_path):
    key = os.environ.get("ANTHROPIC_API_KEY", "")
    if key:
        return key
    if config_path:
        try:
            import tomllib

            with open(config_path, "rb") as f:
                config = tomllib.load(f)
            key = config.get("api", {}).get("anthropic_api_key", "")
            if isinstance(key, str) and key:
                return key
        except (OSError, ValueError, ImportError):
            pass
    raise ChatError("no API key: set ANTHROPIC_API_KEY or [api] anthropic_api_key")


def read_system_prompt(path):
    if not path:
        return ""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError as e:
        raise ChatError(f"cannot read the system prompt file: {e.strerror}")


def ask(prompt, model, system_prompt, key):
    body = {"model": model, "max_tokens": MAX_TOKENS, "messages": [{"role": "user", "content": prompt}]}
    if system_prompt:
        body["system"] = system_prompt
    request = urllib.request.Request(
        base_url() + "/v1/messages",
        data=json.dumps(body).encode("utf-8"),
        method="POST",
        headers={"content-type": "application/json", "x-api-key": key, "anthropic-version": API_VERSION},
    )
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT_SECONDS) as response:
            payload = response.read()
    except urllib.error.HTTPError as e:
        detail = e.read(500).decode("utf-8", "replace")
        after = (e.headers.get("retry-after") or "").strip() if e.headers else ""
        wait = f" (retry-after {after}s)" if after.isdigit() else ""
        raise ChatError(f"Messages API answered HTTP {e.code}{wait}: {detail}")
    except (urllib.error.URLError, OSError) as e:
        raise ChatError(f"Messages API unreachable: {getattr(e, 'reason', e)}")
    try:
        answer = json.loads(payload)
    except ValueError:
        raise ChatError("Messages API answered with something that is not JSON")
    blocks = answer.get("content") if isinstance(answer, dict) else None
    if not isinstance(blocks, list):
        raise ChatError("Messages API answer has no content")
    usage = answer.get("usage")
    text = "".join(b.get("text", "") for b in blocks if isinstance(b, dict) and b.get("type") == "text")
    return text, usage if isinstance(usage, dict) else None


def main(argv=None):
    parser = argparse.ArgumentParser(prog="vellomar.sdk.chat")
    parser.add_argument("--model", required=True)
    parser.add_argument("--system-prompt-file", default="")
    parser.add_argument("--config", default="")
    args = parser.parse_args(argv)
    try:
        prompt = sys.stdin.buffer.read().decode("utf-8", "replace")
        key = api_key(args.config)
        text, usage = ask(prompt, args.model, read_system_prompt(args.system_prompt_file), key)
    except ChatError as e:
        print(f"vellomar.sdk.chat: {e}", file=sys.stderr)
        return 1
    sys.stdout.write(text)
    sys.stdout.write("\n")
    sys.stdout.flush()
    if usage is not None:
        sys.stderr.write(USAGE_PREFIX + json.dumps(usage, separators=(",", ":")) + "\n")
        sys.stderr.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())

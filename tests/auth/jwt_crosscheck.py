#!/usr/bin/env python3
"""Checks our HS256 tokens against an independent implementation (Python's hmac, hashlib,
base64 and json): tokens we issue verify here, and tokens made here verify with us or are
refused for the right reason."""
import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys

TOOL = sys.argv[1]
SECRET = os.urandom(48)
NOW = 1_700_000_000


def run(*args):
    out = subprocess.run([TOOL, *args], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def b64d(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64e(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make(header, payload, key=SECRET, digest=hashlib.sha256, dumps=json.dumps):
    signing = b64e(dumps(header).encode()) + "." + b64e(dumps(payload).encode())
    mac = hmac.new(key, signing.encode(), digest).digest()
    return signing + "." + b64e(mac)


def verify(kind, token, now=NOW):
    return run("verify-" + kind, SECRET.hex(), str(now), token)


failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


# Ours, checked here.
access = run("issue-access", SECRET.hex(), str(NOW))
h, p, s = access.split(".")
check(hmac.compare_digest(b64d(s), hmac.new(SECRET, f"{h}.{p}".encode(), hashlib.sha256).digest()),
      "access token signature")
check(json.loads(b64d(h)) == {"typ": "JWT", "alg": "HS256"}, "header")
payload = json.loads(b64d(p), object_pairs_hook=lambda pairs: pairs)
check([k for k, _ in payload] == ["sub", "email", "role", "bound_agents", "access_levels", "exp", "iat",
                                  "token_type"], f"member order {payload}")
claims = dict(payload)
check(claims["email"] == "zoë@example.com", "UTF-8 email")
check(claims["bound_agents"] == ["nova", "星辰"], "bound agents")
check(dict(claims["access_levels"]) == {"nova": "operator", "星辰": "viewer"}, "access levels")
check(claims["exp"] - claims["iat"] == 1800 and claims["iat"] == NOW, "access lifetime")
check(claims["token_type"] == "access", "access kind")

refresh = run("issue-refresh", SECRET.hex(), str(NOW), "u-1")
h, p, s = refresh.split(".")
check(hmac.compare_digest(b64d(s), hmac.new(SECRET, f"{h}.{p}".encode(), hashlib.sha256).digest()),
      "refresh token signature")
check(json.loads(b64d(p)) == {"sub": "u-1", "email": "", "role": "", "bound_agents": [], "access_levels": {},
                              "exp": NOW + 604800, "iat": NOW, "token_type": "refresh"}, "refresh payload")

# Made here, checked by us: other spacing, member order and escapes still verify.
mine = {"token_type": "access", "iat": NOW, "exp": NOW + 60, "access_levels": {"星辰": "owner"},
        "bound_agents": ["星辰"], "role": "manager", "email": "é@x", "sub": "u-9", "extra": [1, 2]}
out = verify("access", make({"alg": "HS256", "typ": "JWT"}, mine))
check(out.startswith("OK "), f"python-made token: {out}")
if out.startswith("OK "):
    got = json.loads(out[3:])
    check(got["email"] == "é@x" and got["access_levels"] == {"星辰": "owner"} and got["exp"] == NOW + 60,
          f"python-made claims {got}")
compact = make({"alg": "HS256"}, mine, dumps=lambda v: json.dumps(v, separators=(",", ":"), ensure_ascii=False))
check(verify("access", compact).startswith("OK "), "compact UTF-8 JSON")

refusals = {
    "HS512 under the same key": (make({"alg": "HS512", "typ": "JWT"}, mine, digest=hashlib.sha512), "invalid algorithm"),
    "HS256 label, HS512 signature": (make({"alg": "HS256"}, mine, digest=hashlib.sha512), "invalid signature"),
    "other key": (make({"alg": "HS256"}, mine, key=os.urandom(48)), "invalid signature"),
    "alg none": (b64e(b'{"alg":"none"}') + "." + b64e(json.dumps(mine).encode()) + ".", "invalid algorithm"),
    "expired": (make({"alg": "HS256"}, dict(mine, exp=NOW - 1)), "expired signature"),
    "audience": (make({"alg": "HS256"}, dict(mine, aud="x")), "invalid audience"),
    "no access_levels": (make({"alg": "HS256"}, {k: v for k, v in mine.items() if k != "access_levels"}),
                         "malformed payload"),
}
for name, (token, reason) in refusals.items():
    out = verify("access", token)
    check(out.startswith("ERR JWT verify error: " + reason), f"{name}: {out}")
check(verify("refresh", access) == "ERR not a refresh token", "access as refresh")
check(verify("access", refresh) == "ERR not an access token", "refresh as access")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")

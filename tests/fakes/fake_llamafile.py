#!/usr/bin/env python3
# A stand-in llamafile: "--server --host H --port P ..." serves /health and an OpenAI-compatible
# /v1 on H:P. FAKE_LLAMAFILE_LOG names a file that gets one JSON line per start (pid and
# arguments); FAKE_LLAMAFILE_HEALTH sets the status /health answers (200 unless set);
# FAKE_LLAMAFILE_ANSWER the text of every chat completion.
import json, os, sys

args = sys.argv[1:]
log = os.environ.get("FAKE_LLAMAFILE_LOG")
# The start is recorded before the slow imports: a test that lets the server's limit run out on
# a loaded machine must still find the process it started.
if log:
    with open(log, "a") as f:
        f.write(json.dumps({"pid": os.getpid(), "argv0": sys.argv[0], "args": args}) + "\n")

from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
host = args[args.index("--host") + 1]
port = int(args[args.index("--port") + 1])
health = int(os.environ.get("FAKE_LLAMAFILE_HEALTH", "200"))
answer = os.environ.get("FAKE_LLAMAFILE_ANSWER", "answered by the llamafile")
sys.stderr.write("fake llamafile listening on %s:%d\n" % (host, port))
sys.stderr.flush()


class Handler(BaseHTTPRequestHandler):
    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/health":
            self.reply(health, {"status": "ok" if health == 200 else "loading"})
        elif self.path == "/v1/models":
            self.reply(200, {"data": [{"id": "llamafile-model"}]})
        else:
            self.reply(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        if self.path != "/v1/chat/completions":
            return self.reply(404, {"error": "not found"})
        self.reply(200, {"model": request.get("model", ""),
                         "choices": [{"message": {"role": "assistant", "content": answer}}],
                         "usage": {"prompt_tokens": 3, "completion_tokens": 4}})

    def log_message(self, *a):
        pass


ThreadingHTTPServer((host, port), Handler).serve_forever()

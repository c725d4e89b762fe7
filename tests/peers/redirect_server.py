#!/usr/bin/env python3
"""An HTTP/1.1 server of redirects for the redirect-broker tests. Prints "PORT <n>" and serves:
  /r/CODE?to=LOCATION   answers CODE with Location LOCATION (taken as given: relative or absolute)
  /chain/N              302 to /chain/N-1; /chain/0 answers 200
  /loop/a, /loop/b      302 to each other
  /final and any other  200 with the request's method, path and the credential headers it carried
Every answer has a Content-Length, so a connection carries many requests. Ends after 120 s.
"""
import signal
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", location=None):
        self.send_response(code)
        if location is not None:
            self.send_header("Location", location)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        if len(parts) >= 3 and parts[1] == "r":
            to = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            return self.answer(int(parts[2]), b"moved", to)
        if len(parts) >= 3 and parts[1] == "chain":
            n = int(parts[2])
            if n > 0:
                return self.answer(302, b"", "/chain/%d" % (n - 1))
        if len(parts) >= 3 and parts[1] == "loop":
            return self.answer(302, b"", "/loop/b" if parts[2] == "a" else "/loop/a")
        lines = ["%s %s" % (self.command, self.path)]
        for name in ("Host", "Authorization", "Proxy-Authorization", "Cookie", "X-Encryption-Key"):
            if self.headers.get(name) is not None:
                lines.append("%s: %s" % (name, self.headers.get(name)))
        self.answer(200, ("\n".join(lines) + "\n").encode())

    do_GET = do_POST = do_PUT = do_HEAD = handle_any


def main():
    signal.alarm(120)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A CAS user-information service over TLS for the console's cas command.

Usage: cas_server.py CERT KEY USER PASSWORD
Listens on a free 127.0.0.1 port and prints "PORT <n>". GET /user_info without credentials is
answered 401 with a Basic challenge; with USER and PASSWORD it is answered 200 with a small JSON
text naming the user; with other credentials 401 again. Every request prints one line
"REQUEST <path> <user or ->" (the password is never printed). Ends after 120 s.
"""
import base64
import signal
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, USER, PASSWORD = sys.argv[1:5]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        auth = self.headers.get("Authorization", "")
        user, password = "-", None
        if auth.startswith("Basic "):
            try:
                user, _, password = base64.b64decode(auth[6:]).decode().partition(":")
            except Exception:
                user = "?"
        print("REQUEST %s %s" % (self.path, user), flush=True)
        if self.path != "/user_info":
            self.answer(404, "no such page", {})
        elif user == USER and password == PASSWORD:
            self.answer(200, '{"user": "%s", "status": "active"}' % USER, {})
        else:
            self.answer(401, "sign in", {"WWW-Authenticate": 'Basic realm="cas"'})

    def answer(self, status, body, headers):
        data = body.encode()
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    signal.alarm(120)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Serves the files of a folder over HTTPS on 127.0.0.1 (answers carry Content-Length; a missing
file is 404). Prints "PORT <n>" once it listens; ends on SIGTERM or when its input closes.

    https_file_server.py FOLDER CERT KEY
"""
import functools
import http.server
import ssl
import sys
import threading


def main():
    folder, cert, key = sys.argv[1:4]
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

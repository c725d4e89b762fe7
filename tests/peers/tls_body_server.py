#!/usr/bin/env python3
"""A TLS server that answers one request in HTTP/1.0 without a length, so that the body ends with
the connection, and then ends the connection in one of two ways.

Usage: tls_body_server.py CERT KEY MODE BODY_BYTES
  MODE "notify": sends TLS's close notification, then closes the socket (a complete body);
  MODE "cut": closes the socket without a close notification (a truncated body).
Prints "PORT <n>" once listening; serves one connection; every wait is bounded (60 s in all).
"""
import signal
import socket
import ssl
import sys


def main():
    cert, key, mode, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    signal.alarm(60)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    print("PORT %d" % server.getsockname()[1], flush=True)
    server.settimeout(30)
    raw, _ = server.accept()
    raw.settimeout(20)
    conn = context.wrap_socket(raw, server_side=True)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(4096)
        if not chunk:
            break
        head += chunk
    body = bytes((i % 26) + 97 for i in range(size))
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body)
    if mode == "notify":
        # Sends the close notification; the client may go without answering it.
        conn.settimeout(5)
        try:
            conn.unwrap().close()
        except (OSError, ssl.SSLError):
            conn.close()
    else:
        # The socket taken from under TLS: it ends with no close notification.
        plain = socket.socket(fileno=conn.detach())
        plain.shutdown(socket.SHUT_RDWR)
        plain.close()
    print("DONE", flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""TCP echo server for the network tests.

Listens on the given address (port 0 by default: the system picks one), prints "PORT <n>" on one
line, then serves each connection on its own thread: it first sends the optional banner, then
echoes every byte back until the peer closes. With --close-after-banner it closes right after the
banner instead. Ends by itself after --lifetime seconds.
"""
import argparse
import socket
import sys
import threading


def serve(conn, banner, close_after_banner):
    with conn:
        conn.settimeout(30)
        try:
            if banner:
                conn.sendall(banner)
            if close_after_banner:
                return
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)
        except OSError:
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--banner", default="")
    parser.add_argument("--close-after-banner", action="store_true")
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.host, args.port))
    server.listen(64)
    print("PORT %d" % server.getsockname()[1], flush=True)
    timer = threading.Timer(args.lifetime, lambda: server.close())
    timer.daemon = True
    timer.start()
    server.settimeout(args.lifetime)
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            break
        threading.Thread(target=serve, args=(conn, args.banner.encode(), args.close_after_banner),
                         daemon=True).start()
    sys.exit(0)


if __name__ == "__main__":
    main()

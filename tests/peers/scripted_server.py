#!/usr/bin/env python3
"""A TCP server that plays a fixed script on one connection, for protocol tests.

Prints "PORT <n>", accepts one connection and runs the steps given as arguments in order:
  r:N        read exactly N bytes (recorded)
  socksreq   read one SOCKS 5 request, whatever its address type (recorded)
  w:HEX      send the bytes
  sleep:S    wait S seconds
  close      close the connection (also done after the last step)
Then prints "RECEIVED <hex of every recorded byte>" and exits. Every read waits at most 20 s;
the whole run ends after 60 s.
"""
import signal
import socket
import sys
import time


def read_exact(conn, n, record):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    record.append(data)
    return data


def main():
    signal.alarm(60)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    print("PORT %d" % server.getsockname()[1], flush=True)
    server.settimeout(30)
    conn, _ = server.accept()
    conn.settimeout(20)
    record = []
    try:
        for step in sys.argv[1:]:
            if step.startswith("r:"):
                read_exact(conn, int(step[2:]), record)
            elif step == "socksreq":
                head = read_exact(conn, 4, record)
                if len(head) < 4:
                    break
                atyp = head[3]
                if atyp == 1:
                    read_exact(conn, 4 + 2, record)
                elif atyp == 4:
                    read_exact(conn, 16 + 2, record)
                elif atyp == 3:
                    length = read_exact(conn, 1, record)
                    if length:
                        read_exact(conn, length[0] + 2, record)
            elif step.startswith("w:"):
                conn.sendall(bytes.fromhex(step[2:]))
            elif step.startswith("sleep:"):
                time.sleep(float(step[6:]))
            elif step == "close":
                break
    except OSError as e:
        print("ERROR %s" % e, flush=True)
    conn.close()
    print("RECEIVED %s" % b"".join(record).hex(), flush=True)


if __name__ == "__main__":
    main()

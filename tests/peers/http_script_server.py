#!/usr/bin/env python3
"""An HTTP/1.1 server that plays a fixed script, for tests of clients against odd answers.

Prints "PORT <n>", accepts one connection and runs the steps given as arguments in order:
  req        read one request: its head, then its body by Content-Length or chunked framing
             (recorded, each request also printed as "REQUEST <hex>")
  head       read one request head only (recorded)
  t:TEXT     send TEXT as bytes (Latin-1)
  w:HEX      send the bytes
  rep:N:TEXT send TEXT N times (for answers too long for a command line)
  sleep:S    wait S seconds
  shut       end the sending side (the client sees the end of the stream)
  accept     close the connection and accept the next one
  close      close the connection (also done after the last step)
Then prints "RECEIVED <hex of every recorded byte>" and exits. Every read waits at most 20 s;
the whole run ends after 60 s.
"""
import signal
import socket
import sys
import time


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError()
        self.buf += chunk

    def until(self, marker):
        while marker not in self.buf:
            self.fill()
        i = self.buf.index(marker) + len(marker)
        data, self.buf = self.buf[:i], self.buf[i:]
        return data

    def exact(self, n):
        while len(self.buf) < n:
            self.fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data


def read_request(conn, with_body):
    head = conn.until(b"\r\n\r\n")
    data = head
    if not with_body:
        return data
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    if "chunked" in headers.get("transfer-encoding", "").lower():
        while True:
            size_line = conn.until(b"\r\n")
            data += size_line
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                while len(conn.buf) < 2:
                    conn.fill()
                data += conn.exact(2) if conn.buf.startswith(b"\r\n") else conn.until(b"\r\n\r\n")
                break
            data += conn.exact(size + 2)
    elif "content-length" in headers:
        data += conn.exact(int(headers["content-length"]))
    return data


def main():
    signal.alarm(60)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print("PORT %d" % server.getsockname()[1], flush=True)
    server.settimeout(30)
    sock, _ = server.accept()
    sock.settimeout(20)
    conn = Conn(sock)
    record = []
    try:
        for step in sys.argv[1:]:
            if step in ("req", "head"):
                data = read_request(conn, step == "req")
                record.append(data)
                print("REQUEST %s" % data.hex(), flush=True)
            elif step.startswith("t:"):
                conn.sock.sendall(step[2:].encode("latin-1"))
            elif step.startswith("rep:"):
                count, text = step[4:].split(":", 1)
                conn.sock.sendall(text.encode("latin-1") * int(count))
            elif step.startswith("w:"):
                conn.sock.sendall(bytes.fromhex(step[2:]))
            elif step.startswith("sleep:"):
                time.sleep(float(step[6:]))
            elif step == "shut":
                conn.sock.shutdown(socket.SHUT_WR)
            elif step == "accept":
                conn.sock.close()
                sock, _ = server.accept()
                sock.settimeout(20)
                conn = Conn(sock)
            elif step == "close":
                break
    except (OSError, EOFError, ValueError) as e:
        print("ERROR %r" % e, flush=True)
    conn.sock.close()
    print("RECEIVED %s" % b"".join(record).hex(), flush=True)


if __name__ == "__main__":
    main()

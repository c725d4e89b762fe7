#!/usr/bin/python3
"""An HTTP/1.1 server that asks for authentication, for the client's authentication tests.

Usage: auth_server.py --log FILE
Listens on a free 127.0.0.1 port and prints "PORT <n>". Every request is appended to FILE as one
JSON line (method, path, Authorization, Proxy-Authorization, connection number). Routes:

  /basic/USER[?to=URL]        Basic, realm "kivo", for the users of BASIC_USERS; with "to", a
                              request that passes is redirected (302) there
  /digest?alg=A&qop=Q&stale=1 Digest with algorithm A ("MD5", "MD5-sess", "none" for no
                              parameter) and qop Q ("auth", "none"); stale=1 answers the first
                              correct response with a fresh nonce and stale=true. User "dave",
                              password "dave-pw-4", realm "digest@kivo". Checked with hashlib.
  /hostile?kind=K             401 with challenges no client can answer well (see HOSTILE)
  /negotiate, /ntlm           Negotiate (SPNEGO) or NTLM through python-gssapi, one acceptor
                              context per connection (credentials from the environment)
  /bearer/TOKEN               Bearer: the base64 of TOKEN, challenge "Bearer realm=kivo"
  /proxy407                   a 407 with a Basic proxy challenge, from an origin server
  /open                       200 without authentication

Stops after 120 s.
"""
import argparse
import base64
import hashlib
import json
import os
import secrets
import signal
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOSTILE = {
    "sha256only": 'Digest realm="r", nonce="n", algorithm=SHA-256, qop="auth"',
    "authint": 'Digest realm="r", nonce="n", qop="auth-int"',
    "badqop": 'Digest realm="r", nonce="n", qop="auth auth"',
    "unknown": 'Frobnicate realm="r"',
    "bearer": 'Bearer realm="r", error="invalid_token"',
    "empty": "",
}

BASIC_USERS = {"carol": "carol-pw-3"}
DIGEST_USER = "dave"
DIGEST_PASSWORD = "dave-pw-4"
DIGEST_REALM = "digest@kivo"

lock = threading.Lock()
log_file = None
connections = [0]
fresh_nonces = set()


def H(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse_params(text):
    params = {}
    i = 0
    n = len(text)
    while i < n:
        while i < n and text[i] in " ,":
            i += 1
        eq = text.find("=", i)
        if eq < 0:
            break
        key = text[i:eq].strip().lower()
        i = eq + 1
        if i < n and text[i] == '"':
            i += 1
            value = ""
            while i < n and text[i] != '"':
                if text[i] == "\\" and i + 1 < n:
                    i += 1
                value += text[i]
                i += 1
            i += 1
        else:
            end = text.find(",", i)
            end = n if end < 0 else end
            value = text[i:end].strip()
            i = end
        params[key] = value
    return params


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        with lock:
            connections[0] += 1
            self.connection_number = connections[0]
        self.gss = None

    def log_message(self, *args):
        pass

    def record(self):
        entry = {
            "method": self.command,
            "path": self.path,
            "authorization": self.headers.get("Authorization"),
            "proxy_authorization": self.headers.get("Proxy-Authorization"),
            "connection": self.connection_number,
        }
        with lock:
            with open(log_file, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def reply(self, status, headers=(), body=b""):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        parts = url.path.split("/")
        auth = self.headers.get("Authorization") or ""
        if url.path == "/open":
            return self.reply(200, body=b"open")
        if parts[1] == "basic" and len(parts) == 3:
            password = BASIC_USERS.get(parts[2], "")
            want = "Basic " + base64.b64encode((parts[2] + ":" + password).encode()).decode()
            if password and auth == want:
                if "to" in query:
                    return self.reply(302, [("Location", query["to"])])
                return self.reply(200, body=b"ok " + parts[2].encode())
            return self.reply(401, [("WWW-Authenticate", 'Basic realm="kivo"')])
        if url.path == "/digest":
            return self.digest(query, auth)
        if url.path == "/hostile":
            value = HOSTILE[query.get("kind", "unknown")]
            headers = [("WWW-Authenticate", value)] if value else []
            return self.reply(401, headers)
        if url.path in ("/negotiate", "/ntlm"):
            return self.negotiate("Negotiate" if url.path == "/negotiate" else "NTLM", auth)
        if parts[1] == "bearer" and len(parts) == 3:
            want = "Bearer " + base64.b64encode(urllib.parse.unquote(parts[2]).encode()).decode()
            if auth == want:
                return self.reply(200, body=b"ok bearer")
            return self.reply(401, [("WWW-Authenticate", 'Bearer realm="kivo"')])
        if url.path == "/proxy407":
            return self.reply(407, [("Proxy-Authenticate", 'Basic realm="not-a-proxy"')])
        return self.reply(404)

    do_PUT = do_GET
    do_POST = do_GET

    def digest_challenge(self, query, stale=False):
        nonce = secrets.token_hex(16)
        parts = ['realm="%s"' % DIGEST_REALM, 'nonce="%s"' % nonce, 'opaque="op-%s"' % nonce[:6]]
        if query.get("qop", "auth") != "none":
            parts.append('qop="auth"')
        alg = query.get("alg", "MD5")
        if alg != "none":
            parts.append("algorithm=%s" % alg)
        if stale:
            parts.append("stale=true")
            with lock:
                fresh_nonces.add(nonce)
        return [("WWW-Authenticate", "Digest " + ", ".join(parts))]

    def digest(self, query, auth):
        if not auth.startswith("Digest "):
            return self.reply(401, self.digest_challenge(query))
        p = parse_params(auth[7:])
        alg = query.get("alg", "MD5")
        a1 = "%s:%s:%s" % (p.get("username"), p.get("realm"), DIGEST_PASSWORD)
        if alg == "MD5-sess":
            a1 = "%s:%s:%s" % (H(a1), p.get("nonce"), p.get("cnonce"))
        a2 = "%s:%s" % (self.command, p.get("uri"))
        if query.get("qop", "auth") != "none":
            expected = H("%s:%s:%s:%s:%s:%s" % (H(a1), p.get("nonce"), p.get("nc"), p.get("cnonce"), "auth", H(a2)))
        else:
            expected = H("%s:%s:%s" % (H(a1), p.get("nonce"), H(a2)))
        # As RFC 2617 asks: the digest's uri is the request line's URI, exactly.
        uri_ok = p.get("uri") == self.path
        if p.get("username") != DIGEST_USER or p.get("response") != expected or not uri_ok:
            return self.reply(401, self.digest_challenge(query))
        if query.get("stale") == "1":
            with lock:
                fresh = p.get("nonce") in fresh_nonces
            if not fresh:
                return self.reply(401, self.digest_challenge(query, stale=True))
        return self.reply(200, body=b"ok digest")

    def negotiate(self, scheme, auth):
        import gssapi

        if not auth.startswith(scheme + " "):
            self.gss = None
            return self.reply(401, [("WWW-Authenticate", scheme)])
        if self.gss is None:
            oid = "1.3.6.1.5.5.2" if scheme == "Negotiate" else "1.3.6.1.4.1.311.2.2.10"
            mech = gssapi.OID.from_int_seq(oid)
            creds = gssapi.Credentials(usage="accept", mechs=[mech])
            self.gss = gssapi.SecurityContext(creds=creds, usage="accept")
        try:
            out = self.gss.step(base64.b64decode(auth[len(scheme) + 1:]))
        except gssapi.exceptions.GSSError:
            self.gss = None
            return self.reply(401, [("WWW-Authenticate", scheme)])
        token = base64.b64encode(out).decode() if out else ""
        if self.gss.complete:
            name = str(self.gss.initiator_name).rstrip("\0")
            self.gss = None
            headers = [("WWW-Authenticate", scheme + " " + token)] if token else []
            return self.reply(200, headers, ("ok " + name).encode())
        return self.reply(401, [("WWW-Authenticate", scheme + " " + token)])


def main():
    global log_file
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    log_file = args.log
    signal.alarm(120)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

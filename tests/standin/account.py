"""The account and configuration service of the stand-in (/client/..., /login/oauth/...).

As strict as the storage part: a request whose method, query keys (their set, their order by key
without regard to case, their values' forms), headers or body depart from what the client sends is
refused (400) and recorded. The test sets up users, machines, the server configuration, OAuth
clients and restores through the control calls under /_standin/account/ (README.md lists them),
and can replace the next answers of a path with a canned one to see how the client takes it.
"""
import base64
import json
import os
import re
import secrets
import sqlite3
import tempfile
import threading
import urllib.parse

HEX40 = re.compile(r"[0-9a-f]{40}")
DECIMAL = re.compile(r"-?[0-9]+")
ENCRYPTIONS = {"default": 0, "blowfish": 1, "aes": 1}
GET_ONLY = ("GET",)
# The table a client configuration database holds (the statement the client itself creates it
# with, so that both copies have one form).
PARAMS_TABLE = ("CREATE TABLE params (\n  name   TEXT    NOT NULL PRIMARY KEY,\n"
                "  value          NOT NULL,\n  forced INTEGER NOT NULL\n)")


def config_database(rows=()):
    """The bytes of a client configuration database holding the (name, value, forced) rows: what
    the service answers a machine's configuration with. The service has no other form for it, so
    a machine nobody configured gets one without rows, never an empty or textual body."""
    fd, path = tempfile.mkstemp(prefix="standin-config-", suffix=".db")
    os.close(fd)
    try:
        db = sqlite3.connect(path)
        try:
            db.execute(PARAMS_TABLE)
            db.executemany("INSERT INTO params (name, value, forced) VALUES (?,?,?)", rows)
            db.commit()
        finally:
            db.close()
        with open(path, "rb") as f:
            return f.read()
    finally:
        os.unlink(path)


class AccountService:
    def __init__(self, refused, answer):
        self.Refused, self.Answer = refused, answer
        self.lock = threading.Lock()
        self.users = {}          # name -> {"password", "partners": [{partner_id, partner_name, name}]}
        self.machines = {}       # machineid -> {quota, used, encryption, key_hash, key_b64, alias}
        self.config = {"headers": {}, "body": config_database(),
                       "extra_keys": ["arch", "platform"]}
        self.clients = {}        # client_id -> secret
        self.restores = {}       # restore_id -> {"status", "fields", "requested", "completed"}
        self.answers = []        # canned answers: {path, status, body, headers, count}
        self.reports = []        # log_transfer calls: the query pairs
        self.codes = {}          # code -> {client_id, user, partner_id}
        self.tokens = []         # access tokens issued
        self.login_links = []

    # -- requests ----------------------------------------------------------------------------

    def handle(self, h):
        """Serves one request on handler h; a refusal raises the stand-in's Refused, which the
        caller records and answers with 400."""
        routes = {
            "/client/machine_get_info": (GET_ONLY, self.machine_get_info),
            "/client/machine_set_encryption": (GET_ONLY, self.machine_set_encryption),
            "/client/get_config": (("GET", "HEAD"), self.get_config),
            "/client/get_login_href": (GET_ONLY, self.get_login_href),
            "/login/oauth/authorize": (GET_ONLY, self.authorize),
            "/login/oauth/access_token": (("POST",), self.access_token),
            "/client/log_transfer": (GET_ONLY, self.log_transfer),
            "/client/update_restore_file_counts": (GET_ONLY, self.update_restore_counts),
            "/client/update_restore_status": (GET_ONLY, self.update_restore_status),
            "/client/load_restores": (GET_ONLY, self.load_restores),
        }
        path, _, query = h.path.partition("?")
        route = routes.get(path)
        if route is None:
            raise self.Refused("no such call: %s" % path)
        methods, call = route
        if h.command not in methods:
            raise self.Refused("%s on %s" % (h.command, path))
        if "?" not in h.path and path != "/login/oauth/access_token":
            raise self.Refused("the query is missing")
        pairs = self.parse_query(query)
        status, body, headers = call(h, pairs)
        canned = self.take_answer(path)
        if canned is not None:
            status = int(canned.get("status", 200))
            body = canned.get("body", "")
            headers = dict(canned.get("headers", {}))
            if "body_repeat" in canned:
                body = body * int(canned["body_repeat"])
        h.send_text(status, body, headers)

    def parse_query(self, query):
        pairs = []
        if query == "":
            return pairs
        for part in query.split("&"):
            name, eq, value = part.partition("=")
            if not name:
                raise self.Refused("query part %r has no name" % part)
            if eq and value == "":
                raise self.Refused("query part %r: an empty value is sent as the bare key" % part)
            try:
                pairs.append((urllib.parse.unquote_plus(name, errors="strict"),
                              urllib.parse.unquote_plus(value, errors="strict")))
            except UnicodeDecodeError:
                raise self.Refused("query part %r is no UTF-8 text" % part)
        names = [n for n, _ in pairs]
        if names != sorted(names, key=lambda n: n.lower()):
            raise self.Refused("query parameters out of case-blind key order: %s"
                               % ", ".join(names))
        return pairs

    def query(self, pairs, required=(), optional=(), others=False):
        """The pairs as a dict; refuses unknown keys (unless others), repeats and missing ones."""
        seen = {}
        for name, value in pairs:
            if name in seen:
                raise self.Refused("query parameter %s given twice" % name)
            if name not in required and name not in optional and not others:
                raise self.Refused("query parameter %s is not part of this request" % name)
            seen[name] = value
        for name in required:
            if name not in seen:
                raise self.Refused("query parameter %s is missing" % name)
        for name in optional:
            if seen.get(name, None) == "":
                raise self.Refused("query parameter %s is sent only with a value" % name)
        return seen

    def take_answer(self, path):
        with self.lock:
            for a in self.answers:
                if a["path"] == path:
                    if a.get("skip", 0) > 0:    # requests let through before the answer applies
                        a["skip"] -= 1
                        return None
                    a["count"] = a.get("count", 1) - 1
                    if a["count"] <= 0:
                        self.answers.remove(a)
                    return dict(a)
        return None

    def basic(self, h):
        text = h.header("Authorization")
        if text is None:
            raise self.Refused("Basic authorization is missing")
        scheme, _, token = text.partition(" ")
        if scheme != "Basic":
            raise self.Refused("authorization scheme %r" % scheme)
        try:
            user, colon, password = base64.b64decode(token, validate=True).decode().partition(":")
        except (ValueError, UnicodeDecodeError):
            raise self.Refused("Basic credentials are no base64 of user:password")
        if not colon:
            raise self.Refused("Basic credentials without a colon")
        return user, password

    @staticmethod
    def text(body):
        return 200, body, {"Content-Type": "text/plain"}

    @staticmethod
    def as_json(status, value):
        return status, json.dumps(value), {"Content-Type": "application/json"}

    # -- machine information and encryption -------------------------------------------------

    def machine_get_info(self, h, pairs):
        h.check_headers(required=("X-Multi-DC",))
        if h.header("X-Multi-DC") != "1":
            raise self.Refused("X-Multi-DC is not 1")
        h.no_body()
        q = self.query(pairs, required=("alias", "mac", "machineid", "sid"),
                       optional=("country", "key_hash", "region"))
        for name in ("sid", "mac", "key_hash"):
            if q.get(name) and not HEX40.fullmatch(q[name]):
                raise self.Refused("%s is not a lower-case SHA-1 in hexadecimal" % name)
        with self.lock:
            m = self.machines.get(q["machineid"])
            if m is None:
                return self.text("error: unknown machine")
            m["alias"] = q["alias"]
            lines = ["quota:%d" % m["quota"], "user_spaceused:%d" % m["used"],
                     "encryption:%s" % m["encryption"]]
            if m.get("key_hash"):
                lines.append("encryption_key_hash:%s" % m["key_hash"])
        return self.text("".join(line + "\r\n" for line in lines))

    def machine_set_encryption(self, h, pairs):
        h.check_headers(allowed=("X-Encryption-Key",))
        h.no_body()
        q = self.query(pairs, required=("encryption", "machineid"), optional=("key_hash",))
        if q["encryption"] not in ENCRYPTIONS:
            raise self.Refused("encryption %r" % q["encryption"])
        if "key_hash" in q and not HEX40.fullmatch(q["key_hash"]):
            raise self.Refused("key_hash is not a lower-case SHA-1 in hexadecimal")
        if ENCRYPTIONS[q["encryption"]] and "key_hash" not in q:
            raise self.Refused("a personal key without its hash")
        key = h.header("X-Encryption-Key")
        if key is not None:
            try:
                base64.b64decode(key, validate=True)
            except ValueError:
                raise self.Refused("X-Encryption-Key is not base64")
            if key == "":
                raise self.Refused("an empty X-Encryption-Key is not sent")
        with self.lock:
            m = self.machines.get(q["machineid"])
            if m is None:
                return self.text("error: unknown machine")
            m["encryption"] = ENCRYPTIONS[q["encryption"]]
            m["kind"] = q["encryption"]
            m["key_hash"] = q.get("key_hash", "")
            m["key_b64"] = key or ""
        return self.text("OK")

    # -- configuration -----------------------------------------------------------------------

    def get_config(self, h, pairs):
        h.check_headers(required=("X-Multi-DC",))
        if h.header("X-Multi-DC") != "1":
            raise self.Refused("X-Multi-DC is not 1")
        h.no_body()
        with self.lock:
            extra = tuple(self.config["extra_keys"])
            headers = dict(self.config["headers"])
            body = self.config["body"]
        q = self.query(pairs, required=("codename",) + extra,
                       optional=("country", "machineid", "region", "user", "ver"))
        if "user" in q and not HEX40.fullmatch(q["user"]):
            raise self.Refused("user is not a lower-case SHA-1 in hexadecimal")
        headers.setdefault("Content-Type", "text/plain")
        return 200, body, headers

    # -- sign-in -----------------------------------------------------------------------------

    def get_login_href(self, h, pairs):
        h.check_headers()
        h.no_body()
        q = self.query(pairs, required=("codename",), optional=("ver",))
        link = "https://account.standin.test/manage?codename=%s&sig=%s" % (
            urllib.parse.quote(q["codename"]), secrets.token_hex(16))
        with self.lock:
            self.login_links.append(link)
        return self.text(link)

    def authorize(self, h, pairs):
        h.check_headers(required=("Authorization",))
        h.no_body()
        q = self.query(pairs, required=("client_id",), optional=("partner_id",))
        user, password = self.basic(h)
        with self.lock:
            if q["client_id"] not in self.clients:
                return self.as_json(400, {"error": "invalid_client"})
            account = self.users.get(user)
            if account is None or account["password"] != password:
                return 401, "unknown user or wrong password", {"Content-Type": "text/plain"}
            partners = account.get("partners", [])
            chosen = q.get("partner_id")
            if chosen is not None and not DECIMAL.fullmatch(chosen):
                raise self.Refused("partner_id is not a decimal number")
            if len(partners) > 1 and not any(str(p["partner_id"]) == chosen for p in partners):
                return self.as_json(409, [{"name": p["name"], "partner_name": p["partner_name"],
                                           "partner_id": p["partner_id"]} for p in partners])
            code = secrets.token_hex(12)
            self.codes[code] = {"client_id": q["client_id"], "user": user, "partner_id": chosen}
        return self.as_json(200, {"code": code})

    def access_token(self, h, pairs):
        if pairs or "?" in h.path:
            raise self.Refused("the token call has no query")
        h.check_headers(required=("Authorization", "Content-Type", "Content-Length"))
        if h.header("Content-Type") != "application/x-www-form-urlencoded":
            raise self.Refused("Content-Type %r" % h.header("Content-Type"))
        length = h.body_length()
        if length > 4096:
            raise self.Refused("form body of %d bytes" % length)
        body = h.rfile.read(length).decode("ascii", "replace")
        h.body_read = True
        form = self.parse_query(body)
        names = [n for n, _ in form]
        if names != ["code", "grant_type"]:
            raise self.Refused("form fields %s, not code and grant_type" % ", ".join(names))
        fields = dict(form)
        if fields["grant_type"] != "authorization_code":
            raise self.Refused("grant_type %r" % fields["grant_type"])
        client_id, secret = self.basic(h)
        with self.lock:
            if self.clients.get(client_id) != secret:
                return self.as_json(400, {"error": "invalid_client",
                                          "error_description": "unknown client"})
            grant = self.codes.pop(fields["code"], None)
            if grant is None or grant["client_id"] != client_id:
                return self.as_json(400, {"error": "invalid_grant",
                                          "error_description": "unknown or used code"})
            token = secrets.token_hex(20)
            self.tokens.append({"token": token, "user": grant["user"],
                                "partner_id": grant["partner_id"]})
        return self.as_json(200, {"access_token": token, "token_type": "bearer"})

    # -- restores and transfer reports -------------------------------------------------------

    def log_transfer(self, h, pairs):
        h.check_headers()
        h.no_body()
        q = self.query(pairs, required=("codename", "machineid"), optional=("ver",), others=True)
        with self.lock:
            self.reports.append(pairs)
            known = q["machineid"] in self.machines
        return self.text("OK" if known else "error: unknown machine")

    def update_restore_counts(self, h, pairs):
        h.check_headers()
        h.no_body()
        q = self.query(pairs, required=("files_completed_count", "files_requested_count",
                                        "restore_id"))
        for name in q:
            if not DECIMAL.fullmatch(q[name]):
                raise self.Refused("%s is not a decimal number" % name)
        with self.lock:
            r = self.restores.get(int(q["restore_id"]))
            if r is None:
                return self.text("Unknown restore")
            r["requested"] = int(q["files_requested_count"])
            r["completed"] = int(q["files_completed_count"])
        return self.text("OK\r\n")

    def update_restore_status(self, h, pairs):
        h.check_headers()
        h.no_body()
        q = self.query(pairs, required=("restore_id", "restore_manager_status"))
        if not DECIMAL.fullmatch(q["restore_id"]):
            raise self.Refused("restore_id is not a decimal number")
        with self.lock:
            r = self.restores.get(int(q["restore_id"]))
            if r is None:
                return self.text("error: unknown restore")
            r["status"] = q["restore_manager_status"]
        return self.text("OK")

    def load_restores(self, h, pairs):
        h.check_headers()
        h.no_body()
        q = self.query(pairs, required=("restore_manager_status",))
        with self.lock:
            listed = [dict(r["fields"]) for _, r in sorted(self.restores.items())
                      if r["status"] == q["restore_manager_status"]]
        return self.as_json(200, listed)

    # -- control calls -----------------------------------------------------------------------

    def control(self, method, name, spec, query):
        """One call under /_standin/account/; returns what goes back as JSON."""
        with self.lock:
            if name == "user" and method == "POST":
                self.users[spec["user"]] = {"password": spec["password"],
                                            "partners": list(spec.get("partners", []))}
                return {}
            if name == "machine" and method == "POST":
                m = self.machines.setdefault(str(spec["machineid"]), {
                    "quota": 0, "used": 0, "encryption": "NOT SET", "key_hash": "",
                    "key_b64": "", "alias": "", "kind": ""})
                for key in ("quota", "used", "encryption", "key_hash"):
                    if key in spec:
                        m[key] = spec[key]
                return dict(m)
            if name == "machine" and method == "GET":
                m = self.machines.get(query["machineid"][0])
                if m is None:
                    raise self.Answer(404, "no such machine")
                return dict(m)
            if name == "config" and method == "POST":
                for key in ("headers", "body", "extra_keys"):
                    if key in spec:
                        self.config[key] = spec[key]
                if "body_b64" in spec:   # a binary body (a configuration database)
                    self.config["body"] = base64.b64decode(spec["body_b64"])
                if "params" in spec:     # the database made of [name, value, forced] rows
                    self.config["body"] = config_database(
                        [(str(n), str(v), int(f)) for n, v, f in spec["params"]])
                return {}
            if name == "client" and method == "POST":
                self.clients[spec["client_id"]] = spec["client_secret"]
                return {}
            if name == "restore" and method == "POST":
                fields = dict(spec["fields"])
                rid = int(spec.get("key", fields.get("restore_id")))
                self.restores[rid] = {"status": spec.get("status", "ready"), "fields": fields,
                                      "requested": None, "completed": None}
                return {}
            if name == "restore" and method == "GET":
                r = self.restores.get(int(query["restore_id"][0]))
                if r is None:
                    raise self.Answer(404, "no such restore")
                return {"status": r["status"], "requested": r["requested"],
                        "completed": r["completed"]}
            if name == "answer" and method == "POST":
                if not spec.get("path", "").startswith(("/client/", "/login/oauth/")):
                    raise ValueError("a canned answer needs the path of an account call")
                self.answers.append(dict(spec))
                return {}
            if name == "answer" and method == "DELETE":
                self.answers = []
                return {}
            if name == "reports" and method == "GET":
                return [[list(p) for p in r] for r in self.reports]
            if name == "issued" and method == "GET":
                return {"codes": sorted(self.codes), "tokens": [t["token"] for t in self.tokens],
                        "grants": self.tokens, "links": self.login_links}
        raise self.Answer(404, "no control call %s account/%s" % (method, name))

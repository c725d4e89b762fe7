"""The single-sign-on service of the stand-in.

It listens on listeners of its own ("sso_http", and "sso_https" with a certificate) beside the
storage listeners, since the client reaches it at an address of its own. It answers:

    GET  /config                 form body partner_subdomain=..., the partner's sign-in set-up
    GET  /<subdomain>/config     no body, the same answer (the older form)
    POST /<subdomain>/token      form body: code, grant_type=authorization_code, redirect_uri,
                                 or assertion, grant_type=<SAML 2.0 bearer grant type>
    GET  /<subdomain>/authorize  the browser's sign-in page: query response_type=code, client_id,
                                 redirect_uri and state; answered with a redirect to redirect_uri
                                 carrying the code set up for the subdomain and the state echoed

Every call carries Basic credentials of a registered client. A request that departs from the form
the client sends is refused (400) and recorded with the storage service's refusals; the test sets
up clients, partners, grants and scripted answers through the control calls under
/_standin/sso/ (README.md). The same listeners serve the authentication addresses that restore
packages name (plain GETs answered as the test set them up).
"""
import base64
import binascii
import json
import threading
import urllib.parse

SAML_GRANT_TYPE = "http://oauth.net/grant_type/assertion/saml/2.0/bearer"
FORM_TYPE = "application/x-www-form-urlencoded"
# What the client's form writer leaves unescaped; a space goes out as "+", every other byte as
# "%XX" with capital hexadecimal digits.
FORM_KEPT = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$'()*,:@/?")
CALLS = ("config", "older_config", "token")


def form_escape(text):
    out = []
    for b in text.encode():
        out.append(chr(b) if b in FORM_KEPT else "+" if b == 0x20 else "%%%02X" % b)
    return "".join(out)


class Service:
    def __init__(self, app, listener_class, refused, answer):
        self.refused = refused
        self.answer = answer
        self.lock = threading.Lock()
        self.clients = {}           # client id -> secret
        self.partners = {}          # subdomain -> the JSON object of its sign-in set-up
        self.grants = {}            # (subdomain, "code" or "assertion", value) -> grant
        self.replies = []           # scripted answers, each {"call", "status", "body", "count"}
        self.addresses = {}         # request target -> scripted answer of an authentication address
        self.older_form_only = False
        self.saml_grant_type = SAML_GRANT_TYPE
        self.browser = {}           # subdomain -> {"code", "token", "uses"} for the sign-in page
        for name in ("http", "https"):
            storage = app.listeners.get(name)
            if storage is not None:
                app.listeners["sso_" + name] = listener_class(app, "sso", name, storage.context)

    # -- control calls (spec is the JSON body) ---------------------------------------------------

    def control(self, method, name, spec, query):
        with self.lock:
            if name == "client" and method == "POST":
                self.clients[str(spec["id"])] = str(spec["secret"])
                return {}
            if name == "partner" and method == "POST":
                sub = str(spec["subdomain"])
                self.partners[sub] = spec.get("config", {"type": "ldap", "partner_subdomain": sub})
                return {}
            if name == "grant" and method == "POST":
                kind = "code" if "code" in spec else "assertion"
                key = (str(spec["subdomain"]), kind, str(spec[kind]))
                self.grants[key] = {"redirect_uri": spec.get("redirect_uri", ""),
                                    "token": spec["token"], "uses": 0}
                return {}
            if name == "browser" and method == "POST":
                self.browser[str(spec["subdomain"])] = {"code": str(spec["code"]),
                                                        "token": spec["token"], "uses": 0}
                return {}
            if name == "browser" and method == "GET":
                return {sub: b["uses"] for sub, b in self.browser.items()}
            if name == "grants" and method == "GET":
                return [{"subdomain": k[0], "kind": k[1], "uses": g["uses"]}
                        for k, g in self.grants.items()]
            if name == "address" and method == "POST":
                target = str(spec["target"])
                if not target.startswith("/"):
                    raise ValueError("target is a path (and query)")
                body = spec.get("body", "")
                if "body_b64" in spec:   # a binary answer (a wrapped key, say)
                    body = base64.b64decode(spec["body_b64"])
                self.addresses[target] = {"status": int(spec.get("status", 200)),
                                          "body": body, "uses": 0,
                                          "content_type": spec.get("content_type",
                                                                   "application/json")}
                return {}
            if name == "address" and method == "GET":
                return {t: a["uses"] for t, a in self.addresses.items()}
            if name == "reply" and method == "POST":
                if spec.get("call") not in CALLS:
                    raise ValueError("call is one of %s" % ", ".join(CALLS))
                entry = {"call": spec["call"], "status": int(spec.get("status", 200)),
                         "body": spec.get("body", ""), "count": int(spec.get("count", 1)),
                         "content_type": spec.get("content_type", "application/json")}
                self.replies.append(entry)
                return {}
            if name == "settings" and method == "POST":
                if "older_form_only" in spec:
                    self.older_form_only = bool(spec["older_form_only"])
                if "saml_grant_type" in spec:
                    self.saml_grant_type = str(spec["saml_grant_type"])
                return {}
            if name == "reset" and method == "POST":
                self.clients.clear()
                self.partners.clear()
                self.grants.clear()
                self.replies = []
                self.addresses = {}
                self.browser = {}
                self.older_form_only = False
                self.saml_grant_type = SAML_GRANT_TYPE
                return {}
        raise self.answer(404, "no control call %s sso/%s" % (method, name))

    # -- requests ---------------------------------------------------------------------------------

    def route(self, h):
        """Serves one request on an SSO listener; h is the stand-in's request handler."""
        with self.lock:
            scripted = self.addresses.get(h.path)
        if scripted is not None:
            self.key_service(h, scripted)
            return
        seg = h.segments
        if len(seg) == 2 and seg[1] == "authorize":
            self.authorize(h, seg[0])
            return
        if h.raw_query:
            raise self.refused("the sign-on service takes no query")
        if seg == ["config"]:
            self.check_method(h, "GET")
            form = self.read_form(h)
            self.expect_keys(form, ["partner_subdomain"])
            self.check_client(h)
            if self.older_form_only:
                raise self.answer(404, "not found")
            self.send(h, "config", self.partner_answer(form["partner_subdomain"]))
        elif len(seg) == 2 and seg[1] == "config":
            self.check_method(h, "GET")
            h.check_headers()
            h.no_body()
            self.check_client(h)
            self.send(h, "older_config", self.partner_answer(seg[0]))
        elif len(seg) == 2 and seg[1] == "token":
            self.check_method(h, "POST")
            form = self.read_form(h)
            if form.get("grant_type") == "authorization_code":
                self.expect_keys(form, ["code", "grant_type", "redirect_uri"])
                kind = "code"
            elif form.get("grant_type") == self.saml_grant_type:
                self.expect_keys(form, ["assertion", "grant_type"])
                kind = "assertion"
            else:
                raise self.refused("grant_type %r is not one the client sends"
                                   % form.get("grant_type"))
            self.check_client(h)
            self.send(h, "token", self.exchange(seg[0], kind, form))
        else:
            raise self.refused("no such sign-on call: /%s" % "/".join(seg))

    def authorize(self, h, subdomain):
        """The sign-in page a browser opens: with a known client and a code set up for the
        subdomain (control call browser), a grant for that code and the page's redirect address,
        and a redirect there with the code and the state the client sent."""
        self.check_method(h, "GET")
        h.check_headers()
        h.no_body()
        try:
            pairs = urllib.parse.parse_qsl(h.raw_query, keep_blank_values=True, strict_parsing=True)
        except ValueError:
            raise self.refused("the sign-in page's query is malformed")
        query = dict(pairs)
        names = [n for n, _ in pairs]
        expected = ["response_type", "client_id", "redirect_uri", "state"]
        if names != expected:
            raise self.refused("sign-in page query %s where the client sends %s"
                               % (", ".join(names), ", ".join(expected)))
        if query["response_type"] != "code":
            raise self.refused("response_type %r" % query["response_type"])
        with self.lock:
            known = query["client_id"] in self.clients
            page = self.browser.get(subdomain)
            if known and page is not None:
                page["uses"] += 1
                self.grants[(subdomain, "code", page["code"])] = {
                    "redirect_uri": query["redirect_uri"], "token": page["token"], "uses": 0}
        if not known or page is None:
            raise self.answer(400, "unknown client or subdomain", {"Content-Type": "text/plain"})
        target = query["redirect_uri"]
        target += ("&" if "?" in target else "?") + urllib.parse.urlencode(
            [("code", page["code"]), ("state", query["state"])])
        h.send_text(302, "", {"Location": target})

    def key_service(self, h, scripted):
        """A restore package's authentication address: a plain GET with nothing added."""
        self.check_method(h, "GET")
        h.check_headers()
        h.no_body()
        if h.header("Authorization") is not None:
            raise self.refused("the authentication address is fetched without credentials")
        with self.lock:
            scripted["uses"] += 1
        h.send_text(scripted["status"], scripted["body"],
                    {"Content-Type": scripted["content_type"]})

    def check_method(self, h, method):
        if h.command != method:
            raise self.refused("%s where the client sends %s" % (h.command, method))

    def check_client(self, h):
        """Basic credentials of a registered client; a malformed header is refused, wrong
        credentials are answered 401 like the service does."""
        text = h.header("Authorization")
        if text is None:
            raise self.refused("header Authorization is missing")
        scheme, _, token = text.partition(" ")
        if scheme != "Basic" or not token:
            raise self.refused("authorization is not Basic")
        try:
            user, colon, secret = base64.b64decode(token, validate=True).decode().partition(":")
        except (binascii.Error, UnicodeDecodeError):
            raise self.refused("Basic credentials are no base64 of UTF-8 text")
        if not colon:
            raise self.refused("Basic credentials without a colon")
        with self.lock:
            known = self.clients.get(user)
        if known is None or known != secret:
            raise self.answer(401, json.dumps({"error": "invalid_client",
                                               "error_description": "client authentication failed"}),
                              {"Content-Type": "application/json"})

    def read_form(self, h):
        h.check_headers(required=("Content-Type", "Content-Length"))
        if h.header("Content-Type") != FORM_TYPE:
            raise self.refused("Content-Type %r is not %s" % (h.header("Content-Type"), FORM_TYPE))
        length = h.body_length()
        if length > 1 << 20:
            raise self.refused("a form of %d bytes" % length)
        body = h.rfile.read(length)
        h.body_read = True
        if len(body) != length:
            raise self.refused("the body ended early")
        try:
            text = body.decode("ascii")
        except UnicodeDecodeError:
            raise self.refused("a form byte is sent unescaped")
        form = {}
        names = []
        for part in text.split("&") if text else []:
            name, _, value = part.partition("=")
            try:
                name = urllib.parse.unquote_plus(raw_name := name, errors="strict")
                value = urllib.parse.unquote_plus(raw_value := value, errors="strict")
            except UnicodeDecodeError:
                raise self.refused("form part %r is no UTF-8 text" % part)
            if not name or form_escape(name) != raw_name or form_escape(value) != raw_value:
                raise self.refused("form part %r is not in the client's escaping" % part)
            if name in form:
                raise self.refused("form field %s given twice" % name)
            form[name] = value
            names.append(name)
        if names != sorted(names, key=str.lower):
            raise self.refused("form fields out of order: %s" % ", ".join(names))
        return form

    def expect_keys(self, form, keys):
        if sorted(form) != sorted(keys):
            raise self.refused("form fields %s where the client sends %s"
                               % (", ".join(sorted(form)), ", ".join(keys)))

    @staticmethod
    def oauth_error(error, description):
        return 400, json.dumps({"error": error, "error_description": description})

    def partner_answer(self, subdomain):
        with self.lock:
            config = self.partners.get(subdomain)
        if config is None:
            return self.oauth_error("invalid_request", "unknown partner subdomain")
        return 200, json.dumps(config)

    def exchange(self, subdomain, kind, form):
        """An authorization code or an assertion is good for one token: a second use fails."""
        with self.lock:
            grant = self.grants.get((subdomain, kind, form[kind]))
            if grant is None:
                return self.oauth_error("invalid_grant", "unknown or expired grant")
            if kind == "code" and grant["redirect_uri"] != form["redirect_uri"]:
                return self.oauth_error("invalid_grant", "redirect_uri does not match")
            grant["uses"] += 1
            if grant["uses"] > 1:
                return self.oauth_error("invalid_grant", "grant already used")
            return 200, json.dumps(grant["token"])

    def send(self, h, call, answer):
        status, body = answer
        content_type = "application/json"
        with self.lock:
            for r in self.replies:
                if r["call"] == call:
                    r["count"] -= 1
                    if r["count"] <= 0:
                        self.replies.remove(r)
                    status, body, content_type = r["status"], r["body"], r["content_type"]
                    break
        h.send_text(status, body, {"Content-Type": content_type})

"""Tests of the stand-in's single-sign-on service (sso.py), driven with real HTTP requests."""
import base64
import http.client
import json
import os
import sys
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_standin import StandIn, send, tls_standin  # noqa: E402

SAML = "http://oauth.net/grant_type/assertion/saml/2.0/bearer"


def basic(user, secret):
    return "Basic " + base64.b64encode(("%s:%s" % (user, secret)).encode()).decode()


class SsoBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = StandIn()
        cls.port = cls.s.ports["sso_http"]

    @classmethod
    def tearDownClass(cls):
        cls.s.cleanup()

    def setUp(self):
        for name in ("fault", "refused", "requests"):
            self.s.control("DELETE", name)
        self.s.control("POST", "sso/reset", {})
        self.s.control("POST", "sso/client", {"id": "app", "secret": "s3cret"})
        self.expect_refusals = 0

    def tearDown(self):
        refused = self.s.control("GET", "refused")
        self.assertEqual(len(refused), self.expect_refusals, refused)

    def call(self, method, target, form=None, auth=basic("app", "s3cret"), headers=None):
        h = {"Authorization": auth} if auth else {}
        body = None
        if form is not None:
            body = form.encode()
            h["Content-Type"] = "application/x-www-form-urlencoded"
        h.update(headers or {})
        status, head, data = self.s.request(method, target, body, h, port=self.port)
        return status, data.decode()


class SsoCase(SsoBase):
    def test_config_in_both_forms(self):
        config = {"type": "horizon", "client_endpoint": "https://idp.test/x", "org_name": "Org",
                  "channel": ["a", "b"], "partner_subdomain": "acme corp"}
        self.s.control("POST", "sso/partner", {"subdomain": "acme corp", "config": config})
        status, body = self.call("GET", "/config", "partner_subdomain=acme+corp")
        self.assertEqual((status, json.loads(body)), (200, config))
        status, body = self.call("GET", "/acme%20corp/config")
        self.assertEqual((status, json.loads(body)), (200, config))
        status, body = self.call("GET", "/config", "partner_subdomain=other")
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body)["error"], "invalid_request")
        self.s.control("POST", "sso/settings", {"older_form_only": True})
        self.assertEqual(self.call("GET", "/config", "partner_subdomain=acme+corp")[0], 404)
        self.assertEqual(self.call("GET", "/acme%20corp/config")[0], 200)

    def test_token_grants_are_good_once(self):
        token = {"access_token": "tok", "token_type": "bearer", "user_id": 7, "expires_in": 60}
        self.s.control("POST", "sso/grant", {"subdomain": "acme", "code": "c0de",
                                              "redirect_uri": "https://app/cb", "token": token})
        self.s.control("POST", "sso/grant", {"subdomain": "acme", "assertion": "<saml/>",
                                              "token": token})
        form = "code=c0de&grant_type=authorization_code&redirect_uri=https://app/cb"
        bad_redirect = "code=c0de&grant_type=authorization_code&redirect_uri=https://x/cb"
        status, body = self.call("POST", "/acme/token", bad_redirect)
        self.assertEqual((status, json.loads(body)["error"]), (400, "invalid_grant"))
        self.assertEqual(self.call("POST", "/acme/token", form), (200, json.dumps(token)))
        status, body = self.call("POST", "/acme/token", form)
        self.assertEqual((status, json.loads(body)["error"]), (400, "invalid_grant"))
        saml = "assertion=%3Csaml/%3E&grant_type=http://oauth.net/grant_type/assertion/saml/2.0/bearer"
        self.assertEqual(self.call("POST", "/acme/token", saml), (200, json.dumps(token)))
        self.assertEqual(self.call("POST", "/other/token", form)[0], 400)

    def test_sign_in_page_echoes_the_state_and_issues_a_grant(self):
        token = {"access_token": "tok", "token_type": "bearer"}
        self.s.control("POST", "sso/browser", {"subdomain": "acme", "code": "c0de", "token": token})
        redirect = "https://sso.test/oauth/client_redirect_helper?redirect_uri=kivosync://"
        target = ("/acme/authorize?response_type=code&client_id=app&redirect_uri=%s&state=ab12"
                  % urllib.parse.quote(redirect, safe=""))
        status, head, _ = self.s.request("GET", target, None, {}, port=self.port)
        self.assertEqual(status, 302)
        self.assertEqual(head["location"], redirect + "&code=c0de&state=ab12")
        self.assertEqual(self.s.control("GET", "sso/browser"), {"acme": 1})
        form = "code=c0de&grant_type=authorization_code&redirect_uri=" + redirect.replace("=", "%3D")
        self.assertEqual(self.call("POST", "/acme/token", form), (200, json.dumps(token)))
        # Unknown client or subdomain: 400; parameters out of the page's order: refused.
        bad = target.replace("client_id=app", "client_id=other")
        self.assertEqual(self.s.request("GET", bad, None, {}, port=self.port)[0], 400)
        self.assertEqual(self.s.request("GET", target.replace("/acme/", "/nope/"), None, {},
                                        port=self.port)[0], 400)
        swapped = "/acme/authorize?client_id=app&response_type=code&redirect_uri=x&state=1"
        self.assertEqual(self.s.request("GET", swapped, None, {}, port=self.port)[0], 400)
        self.expect_refusals = 1

    def test_wrong_client_is_401_not_a_refusal(self):
        self.s.control("POST", "sso/partner", {"subdomain": "acme"})
        for auth in (basic("app", "wrong"), basic("nobody", "s3cret")):
            status, body = self.call("GET", "/acme/config", auth=auth)
            self.assertEqual((status, json.loads(body)["error"]), (401, "invalid_client"))

    def test_departures_are_refused_and_recorded(self):
        self.s.control("POST", "sso/partner", {"subdomain": "acme"})
        cases = [
            ("POST", "/config", "partner_subdomain=acme", basic("app", "s3cret"), {}),
            ("GET", "/config", "partner_subdomain=acme", None, {}),
            ("GET", "/config", "partner_subdomain=acme", "Bearer x", {}),
            ("GET", "/config", "partner_subdomain=a%20b", basic("app", "s3cret"), {}),
            ("GET", "/config", "partner_subdomain=acme&x=1", basic("app", "s3cret"), {}),
            ("GET", "/config?partner_subdomain=acme", None, basic("app", "s3cret"), {}),
            ("GET", "/acme/config", "", basic("app", "s3cret"), {}),
            ("GET", "/acme/config", None, basic("app", "s3cret"), {"X-Other": "1"}),
            ("POST", "/acme/token", "grant_type=authorization_code&code=c&redirect_uri=r",
             basic("app", "s3cret"), {}),
            ("POST", "/acme/token", "code=c&grant_type=password&redirect_uri=r",
             basic("app", "s3cret"), {}),
            ("POST", "/acme/token", "assertion=a&grant_type=authorization_code",
             basic("app", "s3cret"), {}),
            ("GET", "/acme/token", None, basic("app", "s3cret"), {}),
            ("GET", "/a/b/config", None, basic("app", "s3cret"), {}),
        ]
        for method, target, form, auth, headers in cases:
            status, _ = self.call(method, target, form, auth, headers)
            self.assertEqual(status, 400, (method, target, form))
        refused = self.s.control("GET", "refused")
        self.assertEqual(len(refused), len(cases), refused)
        self.s.control("DELETE", "refused")

    def test_scripted_replies_and_faults(self):
        self.s.control("POST", "sso/partner", {"subdomain": "acme"})
        self.s.control("POST", "sso/reply", {"call": "older_config", "status": 200,
                                             "body": "<html>oops</html>",
                                             "content_type": "text/html", "count": 2})
        for _ in range(2):
            self.assertEqual(self.call("GET", "/acme/config"), (200, "<html>oops</html>"))
        self.assertEqual(self.call("GET", "/acme/config")[0], 200)
        self.s.control("POST", "fault", {"kind": "status", "status": 502, "listener": "sso"})
        self.assertEqual(self.call("GET", "/acme/config")[0], 502)
        requests = self.s.control("GET", "requests")
        self.assertTrue(all(r["listener"] == "sso" for r in requests))


class AddressTest(SsoBase):
    def test_scripted_address_is_a_plain_get(self):
        self.s.control("POST", "sso/address", {"target": "/kvr/auth?rid=4&t=x", "status": 200,
                                               "body": '{"oauth_token": "abc"}'})
        status, head, data = self.s.request("GET", "/kvr/auth?rid=4&t=x", port=self.port)
        self.assertEqual((status, data), (200, b'{"oauth_token": "abc"}'))
        self.assertEqual(self.s.control("GET", "sso/address"), {"/kvr/auth?rid=4&t=x": 1})
        status, _, _ = self.s.request("GET", "/kvr/auth?rid=4&t=x", port=self.port,
                                      headers={"Authorization": basic("app", "s3cret")})
        self.assertEqual(status, 400)
        self.refusals = self.s.control("GET", "refused")
        self.assertEqual(len(self.refusals), 1)
        self.s.control("DELETE", "refused")

    def test_binary_body(self):
        blob = bytes(range(256))
        self.s.control("POST", "sso/address", {"target": "/keys/a.ckey",
                                               "body_b64": base64.b64encode(blob).decode(),
                                               "content_type": "application/octet-stream"})
        status, head, data = self.s.request("GET", "/keys/a.ckey", port=self.port)
        self.assertEqual((status, data), (200, blob))


class SsoTlsTest(unittest.TestCase):
    def test_tls_listener(self):
        with tls_standin() as (s, ctx):
            s.control("POST", "sso/client", {"id": "app", "secret": "pw"})
            s.control("POST", "sso/partner", {"subdomain": "acme"})
            c = http.client.HTTPSConnection("127.0.0.1", s.ports["sso_https"], context=ctx,
                                            timeout=30)
            r = send(c, "GET", "/acme/config", headers={"Authorization": basic("app", "pw")})
            self.assertEqual(r.status, 200)
            self.assertEqual(json.loads(r.read())["type"], "ldap")
            c.close()
            self.assertEqual(s.control("GET", "refused"), [])


if __name__ == "__main__":
    unittest.main()

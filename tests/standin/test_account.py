"""Tests of the stand-in's account and configuration service, with real HTTP requests."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_standin import StandInCase  # noqa: E402

SHA = "0123456789abcdef0123456789abcdef01234567"
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode())
            .decode()}


class AccountTest(StandInCase):
    def setUp(self):
        super().setUp()
        self.s.control("DELETE", "account/answer")
        self.s.control("POST", "account/machine", {"machineid": "m1", "quota": 10, "used": 2,
                                                   "encryption": "NOT SET", "key_hash": ""})
        self.s.control("POST", "account/client", {"client_id": "cid", "client_secret": "csecret"})
        self.s.control("POST", "account/user", {"user": "u", "password": "pw", "partners": [
            {"partner_id": 9, "partner_name": "Nine", "name": "n9"},
            {"partner_id": 3, "partner_name": "Three", "name": "n3"}]})

    def get(self, target, headers=None):
        status, _, body = self.s.request("GET", target, headers=headers)
        return status, body.decode()

    def test_machine_info_and_encryption(self):
        dc = {"X-Multi-DC": "1"}
        status, text = self.get("/client/machine_get_info?alias&mac&machineid=m1&sid", dc)
        self.assertEqual((status, text), (200, "quota:10\r\nuser_spaceused:2\r\n"
                                               "encryption:NOT SET\r\n"))
        status, text = self.get("/client/machine_set_encryption?encryption=aes&key_hash=%s"
                                "&machineid=m1" % SHA)
        self.assertEqual((status, text), (200, "OK"))
        status, text = self.get("/client/machine_get_info?alias=a&mac&machineid=m1&sid", dc)
        self.assertIn("encryption:1\r\nencryption_key_hash:%s\r\n" % SHA, text)
        self.assertEqual(self.get("/client/machine_get_info?alias&mac&machineid=zz&sid", dc)[1],
                         "error: unknown machine")

    def test_refusals(self):
        dc = {"X-Multi-DC": "1"}
        bad = [
            ("/client/machine_get_info?alias&mac&machineid=m1&sid", {}),       # no X-Multi-DC
            ("/client/machine_get_info?machineid=m1&alias&mac&sid", dc),       # order
            ("/client/machine_get_info?alias=&mac&machineid=m1&sid", dc),      # "key="
            ("/client/machine_get_info?alias&mac&machineid=m1&region&sid", dc),  # empty optional
            ("/client/machine_get_info?alias&mac&machineid=m1", dc),           # sid missing
            ("/client/machine_get_info?alias&mac&machineid=m1&sid&x=1", dc),   # unknown key
            ("/client/machine_set_encryption?encryption=aes&machineid=m1", {}),  # no key hash
            ("/client/machine_set_encryption?encryption=aes&key_hash=ABC&machineid=m1", {}),
            ("/client/machine_set_encryption?encryption=rot13&machineid=m1", {}),
            ("/client/load_restores", {}),                                     # no query
            ("/client/nothing?a=1", {}),
            ("/login/oauth/authorize?client_id=cid", {}),                      # no Basic
        ]
        for target, headers in bad:
            self.assertEqual(self.get(target, headers)[0], 400, target)
        self.refusals(len(bad))

    def test_partner_choice_and_token(self):
        status, text = self.get("/login/oauth/authorize?client_id=cid", basic("u", "pw"))
        self.assertEqual(status, 409)
        self.assertEqual(sorted(p["partner_id"] for p in json.loads(text)), [3, 9])
        self.assertEqual(self.get("/login/oauth/authorize?client_id=cid", basic("u", "x"))[0],
                         401)
        status, text = self.get("/login/oauth/authorize?client_id=cid&partner_id=3",
                                basic("u", "pw"))
        self.assertEqual(status, 200)
        code = json.loads(text)["code"]
        body = ("code=%s&grant_type=authorization_code" % code).encode()
        headers = dict(FORM, **basic("cid", "csecret"))
        status, _, answer = self.s.request("POST", "/login/oauth/access_token", body, headers)
        self.assertEqual(status, 200)
        token = json.loads(answer)["access_token"]
        issued = self.s.control("GET", "account/issued")
        self.assertEqual(issued["grants"][-1], {"token": token, "user": "u", "partner_id": "3"})
        status, _, answer = self.s.request("POST", "/login/oauth/access_token", body, headers)
        self.assertEqual((status, json.loads(answer)["error"]), (400, "invalid_grant"))
        # fields in another order are refused
        swapped = ("grant_type=authorization_code&code=%s" % code).encode()
        self.assertEqual(self.s.request("POST", "/login/oauth/access_token", swapped,
                                        headers)[0], 400)
        self.refusals(1)

    def test_config_restores_reports_and_canned_answers(self):
        self.s.control("POST", "account/config", {"headers": {"Site": "s1"}, "body": "a=1\n"})
        status, headers, body = self.s.request(
            "GET", "/client/get_config?arch=x&codename=k&platform=p", headers={"X-Multi-DC": "1"})
        self.assertEqual((status, headers["site"], body), (200, "s1", b"a=1\n"))
        self.s.control("POST", "account/restore", {"status": "ready", "fields": {
            "restore_id": 4, "restore_name": None}})
        self.assertEqual(self.get("/client/load_restores?restore_manager_status=ready"),
                         (200, '[{"restore_id": 4, "restore_name": null}]'))
        self.assertEqual(self.get("/client/update_restore_file_counts?files_completed_count=1"
                                  "&files_requested_count=2&restore_id=4"), (200, "OK\r\n"))
        self.assertEqual(self.s.control("GET", "account/restore?restore_id=4")["requested"], 2)
        self.assertEqual(self.get("/client/log_transfer?codename=k&empty&machineid=m1"),
                         (200, "OK"))
        self.assertEqual(self.s.control("GET", "account/reports")[-1],
                         [["codename", "k"], ["empty", ""], ["machineid", "m1"]])
        self.s.control("POST", "account/answer", {"path": "/client/load_restores",
                                                  "status": 500, "body": "x", "count": 1})
        self.assertEqual(self.get("/client/load_restores?restore_manager_status=ready"),
                         (500, "x"))
        self.assertEqual(self.get("/client/load_restores?restore_manager_status=ready")[0], 200)


class DefaultConfigTest(StandInCase):
    """A stand-in of its own, so that no other case has set the configuration answer."""

    def test_unconfigured_machine_gets_an_empty_configuration_database(self):
        status, headers, body = self.s.request(
            "GET", "/client/get_config?arch=x&codename=k&machineid=m1&platform=p",
            headers={"X-Multi-DC": "1"})
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"SQLite format 3\0"), body[:32])
        # Read back by the sqlite3 program, read-only as the client opens it.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "server.dat")
            with open(path, "wb") as f:
                f.write(body)
            schema = subprocess.run(
                ["sqlite3", "-readonly", path, ".schema params", "SELECT count(*) FROM params;"],
                capture_output=True, text=True, timeout=30, check=True).stdout
        self.assertEqual(schema, "CREATE TABLE params (\n  name   TEXT    NOT NULL PRIMARY KEY,\n"
                                 "  value          NOT NULL,\n  forced INTEGER NOT NULL\n);\n0\n")


class ConfigParamsTest(StandInCase):
    """A stand-in of its own, whose configuration answer is made of parameter rows."""

    def test_params_make_the_configuration_database(self):
        # The demo's account: its policy allows the default key, which the demo signs in with.
        rows = [["userinfo.allowed_encryption_key_sources", "DEFAULT", 0],
                ["options.enforce_encryption_type", "1", 1]]
        self.s.control("POST", "account/config", {"headers": {"Site": "s1"}, "params": rows})
        status, headers, body = self.s.request(
            "GET", "/client/get_config?arch=x&codename=k&platform=p", headers={"X-Multi-DC": "1"})
        self.assertEqual((status, headers["site"]), (200, "s1"))
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "server.dat")
            with open(path, "wb") as f:
                f.write(body)
            held = subprocess.run(
                ["sqlite3", "-readonly", "-separator", "|", path,
                 "SELECT name, value, forced FROM params ORDER BY name;"],
                capture_output=True, text=True, timeout=30, check=True).stdout
        self.assertEqual(held, "options.enforce_encryption_type|1|1\n"
                               "userinfo.allowed_encryption_key_sources|DEFAULT|0\n")


if __name__ == "__main__":
    unittest.main()

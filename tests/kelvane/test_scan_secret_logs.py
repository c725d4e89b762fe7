"""The secret scan itself: it finds a listed secret (raw or percent-escaped) in any log file,
names where, passes a clean folder, and refuses to pass secrets without any captured log text."""
import os
import subprocess
import sys
import tempfile
import unittest

SCAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scan_secret_logs.py")


class ScanTest(unittest.TestCase):
    def scan(self, files):
        with tempfile.TemporaryDirectory() as d:
            for name, data in files.items():
                with open(os.path.join(d, name), "wb") as f:
                    f.write(data)
            r = subprocess.run([sys.executable, SCAN, d], capture_output=True, text=True)
            return r.returncode, r.stdout

    def test_cases(self):
        secret = b"s3cret value/+="
        listed = {"a-1.secrets": secret.hex().encode() + b"\n"}
        cases = [
            ({"b-2.log": b"line one\nGET /x?code=s3cret value/+= HTTP/1.1\n"}, 1, "b-2.log line 2"),
            ({"b-2.log": b"GET /x?code=s3cret%20value%2F%2B%3D\n"}, 1, "b-2.log line 1"),
            ({"b-2.log": b"GET /x?code=s3cret+value%2F%2B%3D\n"}, 1, "b-2.log line 1"),
            ({"b-2.log": b"GET /x?code=<hidden>\n"}, 0, "1 secrets, 1 log files"),
            ({"b-2.log": b""}, 1, "no log text"),
        ]
        for logs, rc, text in cases:
            files = dict(listed, **logs)
            code, out = self.scan(files)
            self.assertEqual(code, rc, out)
            self.assertIn(text, out)
        self.assertEqual(self.scan({})[0], 0)


if __name__ == "__main__":
    unittest.main()

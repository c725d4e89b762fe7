"""The stand-in's control tool (standinctl) against a real stand-in on 127.0.0.1: what it lists,
what it stores, and how it fails."""
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_standin import PYTHON, StandIn  # noqa: E402

TOOL = os.path.join(HERE, "standinctl")


class ControlToolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = StandIn()

    @classmethod
    def tearDownClass(cls):
        cls.s.cleanup()

    def tool(self, *args, port=None):
        p = subprocess.run([PYTHON, TOOL, "--port", str(port or self.s.port)] + list(args),
                           capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout, p.stderr

    def test_put_then_list(self):
        with tempfile.NamedTemporaryFile(dir=self.s.dir, delete=False) as f:
            f.write(b"hello from the service side\n")
        os.utime(f.name, (1700000000, 1700000000))
        cases = [
            # (name given, name stored)
            ("notes/hello.txt", "/sync/1/notes/hello.txt"),
            ("/sync/1/straight.txt", "/sync/1/straight.txt"),
            ("caf\u00e9 menu.txt", "/sync/1/caf\u00e9 menu.txt"),
        ]
        for given, stored in cases:
            with self.subTest(given=given):
                rc, out, err = self.tool("put", f.name, given)
                self.assertEqual(0, rc, err)
                self.assertIn("stored %s (28 bytes" % stored, out)
                seen = self.s.control("GET", "object?container=1&path=" +
                                      urllib.parse.quote(stored, safe=""))
                self.assertFalse(seen["deleted"])
                self.assertEqual(1700000000, seen["versions"][-1]["mtime"])
        # A second version of a name, and a deleted one, as they stand now.
        rc, _, err = self.tool("put", f.name, "notes/hello.txt")
        self.assertEqual(0, rc, err)
        self.s.control("POST", "object", {"container": 1, "path": "/sync/1/gone.txt", "size": 5})
        self.s.control("POST", "object", {"container": 1, "path": "/sync/1/gone.txt",
                                          "deleted": True})
        self.s.control("POST", "object", {"container": 1, "path": "/sync/1/notes",
                                          "directory": True})
        self.s.control("POST", "object", {"container": 2, "path": "/sync/1/elsewhere.txt",
                                          "size": 3})
        rc, out, err = self.tool("ls")
        self.assertEqual(0, rc, err)
        lines = out.splitlines()
        names = [line.split("  ")[-1] if "(deleted)" not in line else line.split("  ")[-2]
                 for line in lines]
        self.assertEqual(["/sync/1/caf\u00e9 menu.txt", "/sync/1/gone.txt", "/sync/1/notes",
                          "/sync/1/notes/hello.txt", "/sync/1/straight.txt"], names)
        self.assertTrue(lines[1].endswith("/sync/1/gone.txt  (deleted)"), lines[1])
        self.assertIn("<folder>", lines[2])
        self.assertTrue(lines[3].strip().startswith("28  "), lines[3])
        # A prefix narrows the list; another container has its own files.
        rc, out, err = self.tool("ls", "notes/")
        self.assertEqual(0, rc, err)
        self.assertEqual(["/sync/1/notes/hello.txt"], [l.split("  ")[-1] for l in out.splitlines()])
        rc, out, err = self.tool("--container", "2", "ls")
        self.assertEqual(0, rc, err)
        self.assertEqual(1, len(out.splitlines()))
        self.assertIn("/sync/1/elsewhere.txt", out)

    def test_failures(self):
        free = StandIn()
        dead_port = free.port
        free.cleanup()
        cases = [
            # (arguments, port, text on standard error)
            (["put", "/nonexistent/file", "x.txt"], None, "cannot read /nonexistent/file"),
            (["put", TOOL, "folder/"], None, "a file needs a name on the service"),
            (["put", TOOL, "/"], None, "a file needs a name on the service"),
            (["--container", "9", "ls"], None, "GET list: 404"),
            (["ls"], dead_port, "no stand-in answers on 127.0.0.1:%d" % dead_port),
        ]
        for args, port, text in cases:
            with self.subTest(args=args):
                rc, out, err = self.tool(*args, port=port)
                self.assertEqual(1, rc, out)
                self.assertIn(text, err)
        rc, _, err = self.tool("--root", "sync/1", "ls")
        self.assertEqual(2, rc)
        self.assertIn("--root starts and ends with /", err)


if __name__ == "__main__":
    unittest.main()

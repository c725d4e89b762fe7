"""The stand-in's control tool (standinctl) against a real stand-in on 127.0.0.1: what it lists,
what it stores, and how it fails."""
import base64
import hashlib
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_standin import PYTHON, StandIn, seg  # noqa: E402
import containerform  # noqa: E402

TOOL = os.path.join(HERE, "standinctl")


class ControlToolTest(unittest.TestCase):
    # Each case lists or changes the whole store: a stand-in of its own.
    def setUp(self):
        self.s = StandIn()

    def tearDown(self):
        self.s.cleanup()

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
        self.s.control("POST", "object", {"container": 2, "path": "/sync/1/elsewhere.txt",
                                          "size": 3})
        rc, out, err = self.tool("ls")
        self.assertEqual(0, rc, err)
        lines = out.splitlines()
        names = [line.split("  ")[-1] if "(deleted)" not in line else line.split("  ")[-2]
                 for line in lines]
        # The folder the first put went into was made with it (the kept folder is no object).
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

    def test_put_stores_what_an_upload_with_the_default_key_stores(self):
        # A client asks for the container form and deciphers with the default encryption's
        # shared Blowfish key (the engine's "keymanager.sharedkey").
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
            key = algorithms.Blowfish(bytes.fromhex(
                "a1fc58c78aae6189ca073755e9d4a3930e035b6a8e336ba113212995b98ed6a13aa4d0c5a5bcd4e4"
                "12a9f991aa0ec48e89c12d1d91720935"))

        def unpadded(data):
            self.assertTrue(1 <= data[-1] <= 8 and data.endswith(bytes([data[-1]]) * data[-1]))
            return data[:-data[-1]]

        noise = random.Random(7).randbytes(100000)   # does not shrink with gzip
        cases = [
            # (content, the chunk kinds a client stores it with)
            (b"", []),
            (b"hello from the service side\n" * 50, [2]),
            (noise, [0]),
            (b"a" * (4 << 20) + b"tail", [2, 0]),     # a tail too short to shrink
        ]
        for i, (content, kinds) in enumerate(cases):
            with self.subTest(size=len(content)):
                rc, _, err = self.tool("put", self.local_file(content), "form/%d.bin" % i)
                self.assertEqual(0, rc, err)
                status, headers, body = self.s.request(
                    "GET", "/namedObjects/1/%s" % seg("/sync/1/form/%d.bin" % i),
                    headers={"Accept-Encoding": "x-pallox"})
                self.assertEqual((status, headers.get("content-encoding")), (200, "x-pallox"))
                trailer, frames = containerform.parse_framed(body)
                self.assertIn((3, 0, 1), [t[:3] for t in trailer])          # the shared key
                self.assertIn((2, 0, len(content)), [t[:3] for t in trailer])
                self.assertEqual(kinds, [dict((f[0], f[2]) for f in r)[1] for r, _ in frames])
                plain = b""
                for record, payload in frames:
                    d = Cipher(key, modes.ECB()).decryptor()
                    data = unpadded(d.update(payload) + d.finalize())
                    plain += zlib.decompress(data, 31) if dict(
                        (f[0], f[2]) for f in record)[1] == 2 else data
                self.assertEqual(content, plain)
                # The enciphered plaintext digest, with the container's id as IV and the check
                # text behind it, by which the downloading client checks what it decoded.
                meta = self.held("form/%d.bin" % i)[2]["metadata"]
                d = Cipher(key, modes.CBC((1).to_bytes(8, "little"))).decryptor()
                sealed = base64.b64decode(meta["en2_pt_sha1"])
                self.assertEqual(hashlib.sha1(content).digest() + b"701LNhLm",
                                 unpadded(d.update(sealed) + d.finalize()))

    def held(self, name):
        """The stand-in's record of a name below the kept folder: (folder?, deleted?, newest
        version), None when it never held the name."""
        try:
            o = self.s.control("GET", "object?container=1&path=" +
                               urllib.parse.quote("/sync/1/" + name, safe=""))
        except AssertionError:
            return None
        return o["directory"], o["deleted"], o["versions"][-1]

    def local_file(self, content):
        with tempfile.NamedTemporaryFile(dir=self.s.dir, delete=False) as f:
            f.write(content)
        return f.name

    def test_put_into_new_folders_makes_them_first(self):
        # Another device makes a folder before it stores a file in it: a client in step sees
        # the folder as the service's too.
        path = self.local_file(b"into a new folder\n")
        rc, _, err = self.tool("put", path, "put-top/put-new/deeper/f.txt")
        self.assertEqual(0, rc, err)
        ordinals = []
        for name in ("put-top", "put-top/put-new", "put-top/put-new/deeper",
                     "put-top/put-new/deeper/f.txt"):
            with self.subTest(name=name):
                directory, deleted, newest = self.held(name)
                self.assertEqual((directory, deleted), (not name.endswith(".txt"), False))
                self.assertEqual("standinctl", newest["metadata"]["zosync.hosts"])
                ordinals.append(newest["ordinal"])
        self.assertEqual(sorted(ordinals), ordinals)
        # The kept folder is a client's own, never an object: it and what is above it stay so;
        # outside it, every folder a name lies in is made.
        for kept in ("/sync/1", "/sync"):
            status, _, _ = self.s.request("GET", "/_standin/object?container=1&path=" +
                                          urllib.parse.quote(kept, safe=""))
            self.assertEqual(404, status, kept)
        rc, _, err = self.tool("put", path, "/other/f.txt")
        self.assertEqual(0, rc, err)
        self.assertTrue(self.s.control("GET", "object?container=1&path=%2Fother")["directory"])
        # A folder held already gets no new version; a deleted one is made again.
        rc, _, err = self.tool("rm", "put-top/put-new")
        self.assertEqual(0, rc, err)
        rc, _, err = self.tool("put", path, "put-top/put-new/again.txt")
        self.assertEqual(0, rc, err)
        self.assertEqual(1, len(self.s.control("GET", "object?container=1&path=" +
                                               urllib.parse.quote("/sync/1/put-top", safe=""))
                                ["versions"]))
        self.assertEqual((True, False), self.held("put-top/put-new")[:2])
        self.assertEqual((False, True), self.held("put-top/put-new/deeper/f.txt")[:2])

    def test_rm_and_mv_change_the_service_as_another_device(self):
        path = self.local_file(b"moved and removed\n")
        os.utime(path, (1700000000, 1700000000))
        for name in ("ch/a.txt", "ch/b.txt", "ch/docs/one.txt", "ch/docs/inner/two.txt",
                     "ch/old/x.txt"):
            rc, _, err = self.tool("put", path, name)
            self.assertEqual(0, rc, err)
        stored = self.held("ch/b.txt")[2]["stored_sha1"]
        steps = [
            # (arguments, its line on standard output, names now there, names now deleted)
            (["rm", "ch/a.txt"], "deleted /sync/1/ch/a.txt\n", [], ["ch/a.txt"]),
            (["rm", "ch/old/"], "deleted /sync/1/ch/old and everything in it\n", [],
             ["ch/old", "ch/old/x.txt"]),
            (["mv", "ch/b.txt", "ch/c.txt"], "moved /sync/1/ch/b.txt to /sync/1/ch/c.txt "
             "(1 object)\n", ["ch/c.txt"], ["ch/b.txt"]),
            (["mv", "ch/docs", "ch/new/papers"], "moved /sync/1/ch/docs to /sync/1/ch/new/papers "
             "(4 objects)\n", ["ch/new", "ch/new/papers", "ch/new/papers/one.txt",
                               "ch/new/papers/inner", "ch/new/papers/inner/two.txt"],
             ["ch/docs", "ch/docs/one.txt", "ch/docs/inner/two.txt"]),
            (["mv", "/sync/1/ch/c.txt", "ch/a.txt"], "moved /sync/1/ch/c.txt to /sync/1/ch/a.txt "
             "(1 object)\n", ["ch/a.txt"], ["ch/c.txt"]),
        ]
        for args, line, there, deleted in steps:
            with self.subTest(args=args):
                rc, out, err = self.tool(*args)
                self.assertEqual(0, rc, err)
                self.assertEqual(line, out)
                for name in there:
                    self.assertFalse(self.held(name)[1], name)
                for name in deleted:
                    self.assertTrue(self.held(name)[1], name)
        # A file renamed keeps its content and times; who changed it is the tool.
        for name in ("ch/new/papers/inner/two.txt", "ch/a.txt"):
            with self.subTest(name=name):
                _, _, moved = self.held(name)
                self.assertEqual(1700000000, moved["mtime"])
                self.assertEqual(stored, moved["stored_sha1"])
                self.assertEqual("standinctl", moved["metadata"]["zosync.hosts"])

    def test_a_change_wakes_a_waiting_client(self):
        # A client waits on the events long poll; rm and mv end its wait, as an upload does.
        path = self.local_file(b"x")
        rc, _, err = self.tool("put", path, "wake/f.txt")
        self.assertEqual(0, rc, err)
        for args in (["mv", "wake/f.txt", "wake/g.txt"], ["rm", "wake"]):
            with self.subTest(args=args):
                answer = {}
                waiting = threading.Thread(
                    target=lambda: answer.update(r=self.s.request("GET", "/events/1")))
                self.s.control("DELETE", "requests")
                waiting.start()
                deadline = time.monotonic() + 10
                while not any(r["target"] == "/events/1"
                              for r in self.s.control("GET", "requests")):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.02)
                rc, _, err = self.tool(*args)
                self.assertEqual(0, rc, err)
                waiting.join(20)
                self.assertFalse(waiting.is_alive())
                status, _, body = answer["r"]
                self.assertEqual(200, status)
                self.assertEqual(b"1: ", body[:3])

    def test_a_reader_that_goes_away_ends_it_quietly(self):
        # "standinctl ls | head": the reader has gone by the time the listing is written (here
        # before the tool starts, so that every write finds it gone).
        path = self.local_file(b"z")
        for i in range(3):
            rc, _, err = self.tool("put", path, "many/%d.txt" % i)
            self.assertEqual(0, rc, err)
        for args in (["ls"], ["put", path, "many/again.txt"]):
            with self.subTest(args=args):
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    p = subprocess.run([PYTHON, TOOL, "--port", str(self.s.port)] + args,
                                       stdout=write_end, stderr=subprocess.PIPE, text=True,
                                       timeout=60)
                finally:
                    os.close(write_end)
                self.assertEqual("", p.stderr)
                self.assertEqual(-signal.SIGPIPE, p.returncode)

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
            (["put", TOOL, "a/../b.txt"], None, "a file needs a name on the service made of"),
            (["put", TOOL, "a//b.txt"], None, "a file needs a name on the service made of"),
            (["rm", "nothing-here.txt"], None,
             "the service holds nothing named /sync/1/nothing-here.txt"),
            (["rm", "fail/gone.txt"], None, "/sync/1/fail/gone.txt is deleted already"),
            (["rm", "../x"], None, "a file or folder needs a name on the service made of"),
            (["rm", "/sync/./1/x"], None, "made of names"),
            (["rm", "/"], None, "made of names"),
            (["rm", "/sync/1/"], None, "/sync/1 holds the folder kept in step"),
            (["rm", "/sync"], None, "/sync holds the folder kept in step"),
            (["mv", "/sync/1", "/elsewhere"], None, "/sync/1 holds the folder kept in step"),
            (["mv", "fail/a.txt", "/sync"], None, "/sync holds the folder kept in step"),
            (["mv", "fail/none.txt", "fail/b.txt"], None,
             "the service holds nothing named /sync/1/fail/none.txt (or it is deleted)"),
            (["mv", "fail/a.txt", "fail/b.txt"], None, "POST move: 409 the new name is taken"),
            (["mv", "fail", "fail/inner"], None, "POST move: 409 a folder cannot move into"),
            (["mv", "fail/a.txt", "fail/x/.."], None, "made of names"),
            (["--container", "9", "rm", "x"], None, "GET object: 404 no such container"),
        ]
        path = self.local_file(b"y")
        for name in ("fail/a.txt", "fail/b.txt", "fail/gone.txt"):
            rc, _, err = self.tool("put", path, name)
            self.assertEqual(0, rc, err)
        rc, _, err = self.tool("rm", "fail/gone.txt")
        self.assertEqual(0, rc, err)
        for args, port, text in cases:
            with self.subTest(args=args):
                rc, out, err = self.tool(*args, port=port)
                self.assertEqual(1, rc, out)
                self.assertIn(text, err)
        # The help tells of every command with its arguments.
        rc, out, err = self.tool("--help")
        self.assertEqual(0, rc, err)
        for usage in ("ls [PREFIX]", "put FILE NAME", "rm NAME", "mv FROM TO"):
            self.assertIn("standinctl --port PORT [--container ID] " + usage + "\n", out)
        rc, _, err = self.tool("--root", "sync/1", "ls")
        self.assertEqual(2, rc)
        self.assertIn("--root starts and ends with /", err)


if __name__ == "__main__":
    unittest.main()

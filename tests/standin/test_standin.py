"""Tests of the storage stand-in, driven with real HTTP requests on 127.0.0.1."""
import base64
import contextlib
import email.utils
import hashlib
import http.client
import json
import os
import pstats
import random
import shutil
import select
import signal
import ssl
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
import containerform  # noqa: E402

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
FLAGS_DEFAULT = [("ExcludeDeletedFiles", "0"), ("ExcludeDeleteVersions", "0"),
                 ("IncludeDirectories", "1"), ("IncludeMetadata", "0"), ("IncludeObjectId", "0"),
                 ("IncludeVersions", "0"), ("Recurse", "0"), ("ReverseVersionOrder", "0")]


def seg(text):
    return urllib.parse.quote(text, safe="!$&'()*+,;=:@-._~")


def list_query(**changes):
    """The listing query the client writes: parameters ordered by name without regard to case."""
    params = dict(FLAGS_DEFAULT)
    full = changes.pop("FullPath", [])
    params.update({k: str(v) for k, v in changes.items()})
    pairs = sorted(params.items(), key=lambda p: p[0].lower())
    pairs += [("FullPath", f) for f in full]
    pairs.sort(key=lambda p: p[0].lower())
    return "&".join("%s=%s" % (n, urllib.parse.quote(v, safe="")) for n, v in pairs)


def container_bytes(content, encryption=0):
    """A baseline container holding content in one stored chunk."""
    if not content:
        return containerform.build([], 0, encryption)
    return containerform.build([(0, content, [(0, len(content))], 0)], len(content), encryption)


def send(c, method, target, body=None, headers=None):
    """One request with exactly the given headers (http.client adds none but Host and, for a
    body, Content-Length when not given)."""
    c.putrequest(method, target, skip_accept_encoding=True)
    for k, v in (headers or {}).items():
        c.putheader(k, v)
    if body is not None and "Content-Length" not in (headers or {}):
        c.putheader("Content-Length", str(len(body)))
    c.endheaders(body)
    return c.getresponse()


class StandIn:
    def __init__(self, extra=(), root=None):
        self.dir = tempfile.mkdtemp(prefix="standin-test.")
        self.root = root or os.path.join(self.dir, "store")
        self.port_file = os.path.join(self.dir, "ports")
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(HERE, "standin.py"), "--root", self.root, "--port-file",
             self.port_file, "--container", "1", "--container", "2"] + list(extra),
            stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("stand-in did not start")
            time.sleep(0.02)
        with open(self.port_file) as f:
            self.ports = json.load(f)
        self.port = self.ports["http"]

    def stop(self):
        rc = None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                rc = self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        else:
            rc = self.proc.returncode
        return rc

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def conn(self, port=None):
        return http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=30)

    def request(self, method, target, body=None, headers=None, port=None):
        c = self.conn(port)
        try:
            r = send(c, method, target, body, headers)
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            c.close()

    def control(self, method, name, spec=None):
        body = json.dumps(spec).encode() if spec is not None else None
        headers = {"Content-Length": str(len(body))} if body is not None else {}
        status, _, data = self.request(method, "/_standin/" + name, body, headers)
        if status != 200:
            raise AssertionError("control %s %s: %d %s" % (method, name, status, data))
        return json.loads(data)


class StandInCase(unittest.TestCase):
    extra = ()

    @classmethod
    def setUpClass(cls):
        cls.s = StandIn(cls.extra)

    @classmethod
    def tearDownClass(cls):
        cls.s.cleanup()

    def setUp(self):
        self.s.control("DELETE", "fault")
        self.s.control("DELETE", "refused")
        self.s.control("DELETE", "requests")
        self.s.control("POST", "settings", {"page_size": 1000, "lease": 25, "server": ""})
        self.expect_refusals = 0

    def tearDown(self):
        refused = self.s.control("GET", "refused")
        self.assertEqual(len(refused), self.expect_refusals, refused)

    # -- request helpers in the client's forms ---------------------------------------------------

    def get_list(self, cid, query, port=None):
        return self.s.request("GET", "/namedObjects/%d?%s" % (cid, query),
                              headers={"Accept-Encoding": "deflate"}, port=port)

    def put_container(self, cid, path, data, kind="baseline", final=None, meta="", extra=None):
        headers = {"Content-Encoding": "x-pallox", "Content-Length": str(len(data)),
                   "X-Final-File-Size": str(final if final is not None else
                                             containerform_size(data)), "X-Meta": meta}
        headers.update(extra or {})
        return self.s.request("PUT", "/namedObjects/%d/%s?type=%s" % (cid, seg(path), kind), data,
                              headers)

    def ask_upload_uri(self, cid, path, length, final, encoding="x-pallox", patch=False,
                       extra=None):
        headers = {"Content-Length": "0", "X-Meta": "", "X-Eventual-Content-Encoding": encoding}
        headers["X-Eventual-Patch-Length" if patch else "X-Eventual-Content-Length"] = str(length)
        if final is not None:
            headers["X-Final-File-Size"] = str(final)
        headers.update(extra or {})
        return self.s.request("PUT", "/namedObjects/%d/%s" % (cid, seg(path)), None, headers)

    def set_object(self, path, content=b"", cid=1, **more):
        spec = {"container": cid, "path": path, "content_b64": base64.b64encode(content).decode()}
        spec.update(more)
        return self.s.control("POST", "object", spec)

    def refusals(self, count):
        refused = self.s.control("GET", "refused")
        self.assertEqual(len(refused), count, refused)
        self.s.control("DELETE", "refused")
        return refused


def containerform_size(data):
    path = tempfile.mktemp()
    with open(path, "wb") as f:
        f.write(data)
    try:
        return containerform.Container(path).file_size
    finally:
        os.unlink(path)


def apply_framed(data, base=None):
    """The file a framed container of unciphered, uncompressed chunks makes, applied as the
    client's reader applies it: zero runs and references first, then the data chunks."""
    trailer, frames = containerform.parse_framed(data)
    top = {}
    chunks = []
    for number, _, value, _ in trailer:
        if number == 1:
            chunks.append(value)
        else:
            top[number] = value
    out = bytearray(top.get(2, 0))

    def areas(record):
        found = []
        for number, _, value, _ in containerform.fields(record):
            if number == 4:
                a = dict((n, v) for n, _, v, _ in containerform.fields(value))
                found.append((a.get(1, 0), a.get(2, 0), a.get(3)))
        return found

    def place(record, source, start):
        pos = 0
        for disk_offset, disk_size, chunk_offset in areas(record):
            if chunk_offset is not None:
                pos = chunk_offset
            piece = source(start + pos, disk_size)
            if len(piece) != disk_size:
                raise ValueError("an area runs past its source")
            out[disk_offset:disk_offset + disk_size] = piece
            pos += disk_size

    for record in chunks:
        f = dict((n, v) for n, _, v, _ in containerform.fields(record))
        if f.get(1) == 5:
            place(record, lambda at, n: bytes(n), 0)
        elif f.get(1) == 6:
            if base is None:
                raise ValueError("a reference without a base")
            place(record, lambda at, n: base[at:at + n], f.get(2, 0))
        else:
            raise ValueError("a data chunk in the trailer")
    for fields_, payload in frames:
        record = b"".join(raw for _, _, _, raw in fields_)
        if dict((n, v) for n, _, v, _ in fields_).get(1, 0) != 0:
            raise ValueError("a compressed chunk")
        place(record, lambda at, n: payload[at:at + n], 0)
    if top.get(3, 1) != 0 and any(True for _ in frames):
        raise ValueError("a ciphered chunk")
    return bytes(out)


def names_in(xml):
    import xml.etree.ElementTree as ET
    root = ET.fromstring(xml)
    return [o.findtext("fullpath") for o in root.iter("NamedObject")], root


class ListingTest(StandInCase):
    # Each case gets a fresh stand-in: several of them add versions to the listed objects.
    @classmethod
    def setUpClass(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        pass

    def setUp(self):
        self.s = StandIn()
        self.addCleanup(self.s.cleanup)
        super().setUp()
        self.s.control("POST", "container", {"id": 3})
        for p in ("/l/a", "/l/b", "/l/c", "/l/d/e", "/l/f"):
            self.set_object(p, b"x" * len(p), cid=3)
        self.s.control("POST", "object", {"container": 3, "path": "/l/d", "directory": True})

    def test_pages_continue_at_the_next_begin_name(self):
        seen = []
        begin = None
        pages = 0
        while pages < 10:
            extra = {"Prefix": "/l", "Recurse": "1", "Limit": "2"}
            if begin:
                extra["BeginName"] = begin
            status, headers, body = self.get_list(3, list_query(**extra))
            self.assertEqual(status, 200)
            self.assertIn("date", headers)
            names, root = names_in(body)
            seen += names
            pages += 1
            if root.findtext("IsTruncated") == "false":
                break
            self.assertEqual(root.findtext("IsTruncated"), "true")
            begin = root.findtext("NextBeginName")
        self.assertEqual(seen, ["/l/a", "/l/b", "/l/c", "/l/d", "/l/d/e", "/l/f"])
        self.assertEqual(pages, 3)

    def test_selection_options(self):
        cases = [
            ({"Prefix": "/l", "Recurse": "0"}, ["/l/a", "/l/b", "/l/c", "/l/d", "/l/f"]),
            ({"Prefix": "/l/d", "Recurse": "1"}, ["/l/d/e"]),
            ({"Prefix": "/l", "Recurse": "1", "IncludeDirectories": "0"},
             ["/l/a", "/l/b", "/l/c", "/l/d/e", "/l/f"]),
            ({"FullPath": ["/l/b", "/l/f"]}, ["/l/b", "/l/f"]),
            ({"BeginName": "/l/c", "Prefix": "/l", "Recurse": "1"}, ["/l/c", "/l/d", "/l/d/e", "/l/f"]),
        ]
        for extra, expected in cases:
            with self.subTest(extra=extra):
                status, _, body = self.get_list(3, list_query(**extra))
                self.assertEqual(status, 200, body)
                self.assertEqual(names_in(body)[0], expected)

    def test_ordinals_versions_and_deletions(self):
        _, _, body = self.get_list(3, list_query())
        start = int(names_in(body)[1].findtext("NextMonotonicOrdinal"))
        self.set_object("/l/b", b"second", cid=3, metadata={"k": "v w"})
        st, _, _ = self.s.request("DELETE", "/namedObjects/3/%s" % seg("/l/c"),
                                  headers={"Content-Length": "0"})
        self.assertEqual(st, 200)
        status, _, body = self.get_list(3, list_query(
            LowerMonotonicLimit=start, IncludeVersions=1, IncludeObjectId=1, IncludeMetadata=1,
            Prefix="/l", Recurse=1))
        names, root = names_in(body)
        self.assertEqual(names, ["/l/b", "/l/c"])
        b = root.find("NamedObject")
        versions = b.findall("Version")
        self.assertEqual(len(versions), 1)    # only the versions at or above the ordinal
        self.assertEqual(versions[0].findtext("size"), "6")
        self.assertEqual(len(versions[0].findtext("objectId")), 40)
        self.assertTrue(versions[0].findtext("objectCredential"))
        meta = versions[0].find("metadata")
        self.assertEqual((meta.get("name"), meta.get("value")), ("k", "v w"))
        self.assertEqual(int(root.findtext("NextMonotonicOrdinal")), start + 2)
        c = root.findall("NamedObject")[1]
        self.assertEqual(c.get("deleted"), "true")
        # Deleted objects go when asked; all versions, newest first, limited.
        _, _, body = self.get_list(3, list_query(ExcludeDeletedFiles=1, Prefix="/l"))
        self.assertNotIn("/l/c", names_in(body)[0])
        _, _, body = self.get_list(3, list_query(
            IncludeVersions=1, ReverseVersionOrder=1, VersionLimit=1, FullPath=["/l/b"]))
        versions = names_in(body)[1].find("NamedObject").findall("Version")
        self.assertEqual([v.findtext("size") for v in versions], ["6"])
        _, _, body = self.get_list(3, list_query(IncludeVersions=1, FullPath=["/l/b"]))
        versions = names_in(body)[1].find("NamedObject").findall("Version")
        self.assertEqual([v.findtext("size") for v in versions], ["4", "6"])
        stimes = [v.findtext("stime") for v in versions]
        self.assertEqual(len(set(stimes)), 2)   # versions of one object never share a stamp

    def test_names_changes_and_totals_follow_later_writes(self):
        def totals(body):
            root = names_in(body)[1]
            return int(root.findtext("TotalQuotaUsed")), int(root.findtext("TotalFileCount"))

        _, _, body = self.get_list(3, list_query(Prefix="/l", Recurse=1))
        start = int(names_in(body)[1].findtext("NextMonotonicOrdinal"))
        used, count = totals(body)
        self.assertEqual((used, count), (4 + 4 + 4 + 6 + 4, 5))
        # Made, grown and deleted after the first listing.
        self.set_object("/l/0", b"new", cid=3)
        self.set_object("/l/b", b"grown content", cid=3)
        st, _, _ = self.s.request("DELETE", "/namedObjects/3/%s" % seg("/l/f"),
                                  headers={"Content-Length": "0"})
        self.assertEqual(st, 200)
        _, _, body = self.get_list(3, list_query(Prefix="/l", Recurse=1))
        self.assertEqual(names_in(body)[0],
                         ["/l/0", "/l/a", "/l/b", "/l/c", "/l/d", "/l/d/e", "/l/f"])
        self.assertEqual(totals(body), (used + 3 - 4 + 13 - 4, count))
        # The changes since the first listing, a page at a time, in name order.
        seen, begin = [], None
        for _ in range(10):
            extra = {"LowerMonotonicLimit": start, "Limit": "1"}
            if begin:
                extra["BeginName"] = begin
            _, _, body = self.get_list(3, list_query(**extra))
            names, root = names_in(body)
            seen += names
            if root.findtext("IsTruncated") == "false":
                break
            begin = root.findtext("NextBeginName")
        self.assertEqual(seen, ["/l/0", "/l/b", "/l/f"])
        _, _, body = self.get_list(3, list_query(LowerMonotonicLimit=start + 3))
        self.assertEqual(names_in(body)[0], [])

    def test_a_cut_listing_read_continues_with_a_range(self):
        q = list_query(Prefix="/l", Recurse=1)
        _, _, whole = self.get_list(3, q)
        st, h, rest = self.s.request("GET", "/namedObjects/3?" + q,
                                     headers={"Accept-Encoding": "deflate", "Range": "bytes=100-"})
        self.assertEqual((st, rest), (206, whole[100:]))
        self.assertEqual(h["content-range"], "bytes 100-%d/%d" % (len(whole) - 1, len(whole)))

    def test_server_header_setting(self):
        q = "Aggregate=TOTAL_FILE_SIZE&ExcludeDeletedFiles=1&IncludeDirectories=1&Recurse=1"

        def server(port=None):
            status, headers, body = self.get_list(1, q, port=port)
            self.assertEqual(status, 200, body)
            return headers["server"]
        self.assertEqual(server(), "standin")
        self.s.control("POST", "settings", {"server": "vandril/1.9.9 (test) other/2"})
        self.assertEqual(server(), "vandril/1.9.9 (test) other/2")
        self.assertEqual(server(self.s.ports["alt_http"]), "vandril/1.9.9 (test) other/2")
        self.s.control("POST", "settings", {"server": ""})
        self.assertEqual(server(), "standin")

    def test_aggregates(self):
        q = "Aggregate=TOTAL_FILE_SIZE&Aggregate=TOTAL_FILE_COUNT&ExcludeDeletedFiles=1&" \
            "IncludeDirectories=1&Prefix=%2Fl&Recurse=1"
        status, _, body = self.get_list(3, q)
        self.assertEqual(status, 200, body)
        import xml.etree.ElementTree as ET
        got = [(a.get("type"), int(a.text)) for a in ET.fromstring(body).iter("Aggregate")]
        self.assertEqual(got, [("TOTAL_FILE_SIZE", 3 * 4 + 6 + 4), ("TOTAL_FILE_COUNT", 5)])

    def test_backup_set(self):
        self.s.control("POST", "backupset", {"container": 3, "id": 7, "prefix": "/l/d"})
        status, _, body = self.s.request(
            "GET", "/backupSets/3/7?IncludeVersions=1&Limit=5&ReverseVersionOrder=1",
            headers={"Accept-Encoding": "deflate"})
        self.assertEqual(status, 200, body)
        self.assertEqual(names_in(body)[0], ["/l/d/e"])
        status, _, _ = self.s.request("GET", "/backupSets/3/8?IncludeVersions=1&ReverseVersionOrder=1",
                                      headers={"Accept-Encoding": "deflate"})
        self.assertEqual(status, 404)

    def test_many_objects_in_pages(self):
        self.s.control("POST", "container", {"id": 4})
        self.s.control("POST", "objects", {"container": 4, "count": 2500, "prefix": "/m/"})
        self.s.control("POST", "settings", {"page_size": 1000})
        total, begin = 0, None
        for _ in range(5):
            extra = {"BeginName": begin} if begin else {}
            _, _, body = self.get_list(4, list_query(**extra))
            names, root = names_in(body)
            total += len(names)
            begin = root.findtext("NextBeginName")
            if root.findtext("IsTruncated") == "false":
                break
        self.assertEqual(total, 2500)


class EventsAndMetadataTest(StandInCase):
    def test_long_poll_is_woken_by_a_change_from_another_client(self):
        result = {}

        def poll():
            result["answer"] = self.s.request("GET", "/events/2")

        t = threading.Thread(target=poll)
        started = time.monotonic()
        t.start()
        deadline = time.monotonic() + 10
        while not any(r["target"] == "/events/2" for r in self.s.control("GET", "requests")):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        self.set_object("/ev", b"1", cid=2)
        t.join(20)
        self.assertFalse(t.is_alive())
        status, _, body = result["answer"]
        self.assertEqual(status, 200)
        self.assertEqual(body[:1], b"1")
        self.assertLessEqual(len(body), 32)
        ordinal = int(body[3:].strip())
        self.assertGreater(ordinal, 0)
        self.assertLess(time.monotonic() - started, 20)

    def test_lease_ends_without_change(self):
        self.s.control("POST", "settings", {"lease": 0.3})
        first = self.s.control("GET", "counters")
        status, _, body = self.s.request("GET", "/events/2")
        self.assertEqual(status, 200)
        # A long poll counts as a request and as a poll.
        counters = self.s.control("GET", "counters")
        self.assertEqual((counters["requests"] - first["requests"],
                          counters["events"] - first["events"]), (1, 1))
        # It is no work of the service: the time of the last work stays where it was.
        self.assertEqual(counters["last_work_ns"], first["last_work_ns"])
        self.assertEqual(counters["work_in_flight"], 0)
        self.assertEqual(body[:1], b"0")
        self.assertEqual(int(body[3:].strip()), self.current_ordinal(2))

    def test_a_version_stored_through_the_control_api_is_work(self):
        first = self.s.control("GET", "counters")
        self.s.control("POST", "object", {"container": 2, "path": "/work/stored.txt",
                                          "content_b64": base64.b64encode(b"x").decode()})
        counters = self.s.control("GET", "counters")
        self.assertEqual(counters["requests"], first["requests"])
        self.assertGreater(counters["last_work_ns"], first["last_work_ns"])

    def current_ordinal(self, cid):
        _, _, body = self.get_list(cid, list_query())
        return int(names_in(body)[1].findtext("NextMonotonicOrdinal")) - 1

    def test_container_metadata(self):
        st, _, _ = self.s.request("POST", "/container/2", headers={
            "Content-Length": "0", "X-Meta": 'hosts="a b", rescan=12'})
        self.assertEqual(st, 200)
        st, h, _ = self.s.request("HEAD", "/container/2", headers={"X-Meta-List": 'rescan, "x y"'})
        self.assertEqual((st, h["x-meta"]), (200, "rescan=12"))
        st, h, _ = self.s.request("HEAD", "/container/2")
        self.assertEqual(h["x-meta"], 'hosts="a b", rescan=12')
        st, _, _ = self.s.request("HEAD", "/container/99")
        self.assertEqual(st, 404)


class ObjectTest(StandInCase):
    def test_container_upload_and_reads(self):
        content = os.urandom(5000)
        data = containerform.build([(0, content[:3000], [(0, 3000)], 0), (5, b"", [(3000, 1000)], 0),
                                    (4, content[4000:], [(4000, 1000)], 0)], 5000)
        st, h, body = self.put_container(1, "/dir/f 1.txt", data, meta="a=1")
        self.assertEqual(st, 201, body)
        vid, oid = h["x-versionid"], h["x-objectid"]
        self.assertEqual(oid, hashlib.sha1(data).hexdigest())
        target = "/namedObjects/1/%s" % seg("/dir/f 1.txt")
        # As stored.
        st, h, body = self.s.request("GET", target)
        self.assertEqual((st, body, h["x-objectid"]), (200, data, oid))
        self.assertNotIn("content-encoding", h)
        # Framed, by path and by version.
        st, h, framed = self.s.request("GET", target + "?versionId=" + vid,
                                       headers={"Accept-Encoding": "x-pallox"})
        self.assertEqual((st, h["content-encoding"]), (200, "x-pallox"))
        trailer, frames = containerform.parse_framed(framed)
        kinds = [dict((n, v) for n, _, v, _ in containerform.fields(value))[1]
                 for n, _, value, _ in trailer if n == 1]
        self.assertEqual(kinds, [5])
        self.assertEqual([p for _, p in frames], [content[:3000], content[4000:]])
        # By id, with its credential.
        _, _, listing = self.get_list(1, list_query(IncludeObjectId=1, FullPath=["/dir/f 1.txt"]))
        credential = names_in(listing)[1].find(".//objectCredential").text
        st, h, body = self.s.request("GET", "/objects/1/" + oid, headers={
            "Accept-Encoding": "x-pallox", "X-Vandril-Object-Credential": credential})
        self.assertEqual((st, body), (200, framed))
        st, _, _ = self.s.request("GET", "/objects/1/" + oid,
                                  headers={"X-Vandril-Object-Credential": ""})
        self.assertEqual(st, 403)
        st, _, _ = self.s.request("GET", "/namedObjects/1/%s" % seg("/nothing"))
        self.assertEqual(st, 404)

    def test_a_version_keeps_the_modification_time_its_client_reports(self):
        # The client reports the file's time in its metadata: that is the version's mtime; a
        # version without one (or with one that does not read as a date) has its storage time.
        def times(path):
            _, _, listing = self.get_list(1, list_query(FullPath=[path]))
            v = names_in(listing)[1].find(".//Version")
            return [int(email.utils.parsedate_to_datetime(v.findtext(n)).timestamp())
                    for n in ("stime", "mtime")]

        reported = 'filesystem.modification_time="Sun, 06 Nov 1994 08:49:37 GMT", a=1'
        cases = (("/mt/reported", reported, 784111777),
                 ("/mt/unreported", "a=1", None),
                 ("/mt/unreadable", 'filesystem.modification_time="yesterday"', None))
        for path, meta, expected in cases:
            with self.subTest(path=path):
                st, _, body = self.put_container(1, path, container_bytes(b"content"), meta=meta)
                self.assertEqual(st, 201, body)
                stime, mtime = times(path)
                self.assertEqual(mtime, stime if expected is None else expected)
                self.assertGreater(stime, 784111777)
        st, _, _ = self.s.request("PUT", "/namedObjects/1/%s?type=directory" % seg("/mt/dir"), b"",
                                  {"Content-Length": "0", "X-Meta": reported})
        self.assertEqual(st, 200)
        self.assertEqual(times("/mt/dir")[1], 784111777)
        # Copies of a stored version keep its time as they keep its metadata.
        self.s.control("POST", "objects", {"container": 1, "prefix": "/mt/copy", "count": 1,
                                           "like": "/mt/reported"})
        self.assertEqual(times("/mt/copy0")[1], 784111777)

    def test_many_objects_like_a_stored_container(self):
        content = os.urandom(4096)
        st, h, body = self.put_container(1, "/like/seed", container_bytes(content), meta="a=1")
        self.assertEqual(st, 201, body)
        seed_oid = h["x-objectid"]
        _, _, seed_framed = self.s.request("GET", "/namedObjects/1/%s" % seg("/like/seed"),
                                           headers={"Accept-Encoding": "x-pallox"})
        self.s.control("POST", "objects", {"container": 1, "prefix": "/like/c", "count": 3,
                                           "like": "/like/seed"})
        _, _, listing = self.get_list(1, list_query(IncludeVersions=1, IncludeObjectId=1,
                                                    IncludeMetadata=1, Recurse=1,
                                                    FullPath=["/like/c0", "/like/c2"]))
        names, root = names_in(listing)
        self.assertEqual(names, ["/like/c0", "/like/c2"])
        credentials = set()
        for obj in root.iter("NamedObject"):
            path = obj.findtext("fullpath")
            with self.subTest(path=path):
                versions = obj.findall(".//Version")
                self.assertEqual(len(versions), 1)
                self.assertEqual(int(versions[0].findtext("size")), 4096)
                self.assertEqual({m.get("name"): m.get("value")
                                  for m in versions[0].iter("metadata")}, {"a": "1"})
                credentials.add(versions[0].findtext("objectCredential"))
                st, h, framed = self.s.request(
                    "GET", "/namedObjects/1/%s?versionId=%s" % (
                        seg(path), versions[0].findtext("versionId")),
                    headers={"Accept-Encoding": "x-pallox"})
                self.assertEqual((st, h["content-encoding"], h["x-objectid"], framed),
                                 (200, "x-pallox", seed_oid, seed_framed))
        # Each copy is a version of its own, read with its own credential.
        self.assertEqual(len(credentials), 2)
        # Nothing to copy from: no such path, a directory, a deletion, a patch.
        self.s.control("POST", "object", {"container": 1, "path": "/like/dir", "directory": True})
        self.set_object("/like/gone", b"x")
        self.s.control("POST", "object", {"container": 1, "path": "/like/gone", "deleted": True})
        st, _, _ = self.put_container(1, "/like/seed", container_bytes(content[:100]),
                                      kind="patch")
        self.assertEqual(st, 201)
        for source in ("/like/none", "/like/dir", "/like/gone", "/like/seed"):
            with self.subTest(source=source):
                spec = json.dumps({"container": 1, "prefix": "/like/x", "count": 1,
                                   "like": source}).encode()
                st, _, _ = self.s.request("POST", "/_standin/objects", spec,
                                          {"Content-Length": str(len(spec))})
                self.assertEqual(st, 422)
        st, _, _ = self.s.request("GET", "/_standin/object?container=1&path=/like/x0")
        self.assertEqual(st, 404)

    def test_direct_uploads_held_in_memory_or_in_a_file_are_kept_alike(self):
        # A body up to 1 MiB is checked and hashed in memory, a larger one from its file: both
        # are stored as sent, named by their SHA-1, and a spoilt container is refused either way.
        for size in (4096, (1 << 20) + 4096):
            with self.subTest(size=size):
                content = os.urandom(size)
                data = container_bytes(content)
                path = "/direct-%d" % size
                st, h, body = self.put_container(1, path, data, meta="a=1")
                self.assertEqual(st, 201, body)
                self.assertEqual(h["x-objectid"], hashlib.sha1(data).hexdigest())
                st, _, body = self.s.request("GET", "/namedObjects/1/%s" % seg(path))
                self.assertEqual((st, body), (200, data))
                stored = self.s.control("GET", "object?container=1&path=%s" % seg(path))
                self.assertEqual(stored["versions"][-1]["stored_sha1"],
                                 hashlib.sha1(data).hexdigest())
                self.assertEqual(stored["versions"][-1]["metadata"], {"a": "1"})
                spoilt = bytearray(data)
                spoilt[-32] ^= 1
                st, _, _ = self.put_container(1, path, bytes(spoilt), final=size)
                self.assertEqual(st, 400)
                self.assertIn("checksum", self.refusals(1)[0]["reason"])
                self.assertEqual(len(self.s.control("GET", "object?container=1&path=%s"
                                                    % seg(path))["versions"]), 1)

    def test_patch_chain_read_by_path_is_the_whole_file(self):
        base = bytearray(os.urandom(20000))
        base[8000:10000] = bytes(2000)
        v1 = containerform.build([(0, bytes(base[:8000]), [(0, 8000)], 0),
                                  (5, b"", [(8000, 2000)], 0),
                                  (0, bytes(base[10000:]), [(10000, 5000), (15000, 5000)], 0)],
                                 20000, encryption=0)
        new1, new2 = os.urandom(3000), os.urandom(5000)
        second = bytes(base[4000:10000]) + new1 + bytes(base[12000:20000]) + new2
        # References across chunk and zero-run bounds of the base; the second area of a
        # reference follows the first in the base.
        v2 = containerform.build([(6, b"", [(0, 6000)], 4000), (0, new1, [(6000, 3000)], 0),
                                  (6, b"", [(9000, 4000), (13000, 4000)], 12000),
                                  (0, new2, [(17000, 5000)], 0)], 22000, encryption=0)
        edit = os.urandom(100)
        third = second[:500] + edit + second[600:]
        v3 = containerform.build([(6, b"", [(0, 500)], 0), (0, edit, [(500, 100)], 0),
                                  (6, b"", [(600, 21400)], 600)], 22000, encryption=0)
        stimes = []
        for data, kind in ((v1, "baseline"), (v2, "patch"), (v3, "patch")):
            st, h, body = self.put_container(1, "/chain", data, kind=kind)
            self.assertEqual(st, 201, body)
            stimes.append(int(h["x-versionid"]))
        # The id a put answers is the version's storage time, as listings give it.
        _, _, listing = self.get_list(1, list_query(IncludeVersions=1, IncludeObjectId=1,
                                                    FullPath=["/chain"]))
        versions = names_in(listing)[1].findall(".//Version")
        listed = [int(email.utils.parsedate_to_datetime(v.findtext("stime")).timestamp())
                  for v in versions]
        self.assertEqual(listed, stimes)
        self.assertEqual([int(v.findtext("versionId")) for v in versions], stimes)
        target = "/namedObjects/1/%s" % seg("/chain")
        for stime, expected in zip(stimes, (bytes(base), second, third)):
            with self.subTest(stime=stime):
                st, h, framed = self.s.request("GET", "%s?versionId=%d" % (target, stime),
                                               headers={"Accept-Encoding": "x-pallox"})
                self.assertEqual((st, h["content-encoding"], int(h["x-versionid"])),
                                 (200, "x-pallox", stime))
                self.assertEqual(apply_framed(framed), expected)
        # By object id the stored patch comes alone: it still needs its base.
        credential = versions[-1].findtext("objectCredential")
        st, h, alone = self.s.request("GET", "/objects/1/" + versions[-1].findtext("objectId"),
                                      headers={"Accept-Encoding": "x-pallox",
                                               "X-Vandril-Object-Credential": credential})
        self.assertEqual(st, 200)
        self.assertEqual(apply_framed(alone, second), third)
        with self.assertRaises(ValueError):
            apply_framed(alone)
        # A range of the whole file's container continues where a cut read stopped.
        st, h, part = self.s.request("GET", target, headers={"Accept-Encoding": "x-pallox",
                                                             "Range": "bytes=100-"})
        self.assertEqual((st, part), (206, framed[100:]))

    def test_patch_chain_that_cannot_be_rebuilt(self):
        # A chain that mixes ciphers has no whole-file form without deciphering.
        st, _, _ = self.put_container(1, "/mixed", container_bytes(b"x" * 100, encryption=0))
        self.assertEqual(st, 201)
        patch = containerform.build([(6, b"", [(0, 50)], 0), (0, b"y" * 50, [(50, 50)], 0)], 100,
                                    encryption=1)
        st, _, _ = self.put_container(1, "/mixed", patch, kind="patch")
        self.assertEqual(st, 201)
        st, _, _ = self.s.request("GET", "/namedObjects/1/%s" % seg("/mixed"),
                                  headers={"Accept-Encoding": "x-pallox"})
        self.assertEqual(st, 500)
        self.refusals(0)

    def test_ranges_and_entity_tags(self):
        content = bytes(range(256)) * 40
        self.set_object("/r", content)
        target = "/namedObjects/1/%s" % seg("/r")
        st, h, body = self.s.request("HEAD", target)
        self.assertEqual((st, h["content-length"]), (200, str(len(content))))
        tag = h["etag"]
        cases = [
            ({"Range": "bytes=100-"}, 206, content[100:]),
            ({"Range": "bytes=100-199", "If-Range": tag}, 206, content[100:200]),
            ({"Range": "bytes=100-", "If-Range": '"other"'}, 200, content),
            ({"If-Match": tag}, 200, content),
            ({"If-Match": '"other"'}, 412, None),
            ({"Range": "bytes=999999-"}, 416, None),
        ]
        for headers, status, expected in cases:
            with self.subTest(headers=headers):
                st, h, body = self.s.request("GET", target, headers=headers)
                self.assertEqual(st, status)
                if expected is not None:
                    self.assertEqual(body, expected)

    def test_patch_upload_needs_a_stored_version(self):
        # A refused base is a conflict with another device's upload: 409 with code 108.
        data = container_bytes(b"abc")
        st, h, _ = self.put_container(1, "/p/none", data, kind="patch")
        self.assertEqual((st, h.get("x-extended-error-code")), (409, "108"))
        st, h, _ = self.put_container(1, "/p/base", data)
        self.assertEqual(st, 201)
        cases = [("0" * 40, 409, "108"), (h["x-objectid"], 201, None)]
        for prev, status, code in cases:
            with self.subTest(prev=prev):
                st, h2, _ = self.put_container(1, "/p/base", container_bytes(b"abcd"),
                                               kind="patch", extra={"X-Previous-Objectid": prev})
                self.assertEqual((st, h2.get("x-extended-error-code")), (status, code))
        # The same for an upload URI asked on a stale base.
        st, h2, _ = self.ask_upload_uri(1, "/p/base", 1000, 1000,
                                        extra={"X-Previous-Objectid": "1" * 40})
        self.assertEqual((st, h2.get("x-extended-error-code")), (409, "108"))

    def test_stale_base_is_refused_when_another_upload_lands_while_the_body_arrives(self):
        # Two devices upload on the same base at once: the one whose body ends second is refused,
        # even though its base was current when its headers arrived.
        import socket
        st, h, _ = self.put_container(1, "/p/race", container_bytes(b"version zero"))
        self.assertEqual(st, 201)
        base = h["x-objectid"]
        slow = container_bytes(b"beta wrote that at the same time")
        head = ("PUT /namedObjects/1/%s?type=baseline HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Encoding: x-pallox\r\nContent-Length: %d\r\nX-Final-File-Size: %d\r\n"
                "X-Meta: \r\nX-Previous-Objectid: %s\r\n\r\n"
                % (seg("/p/race"), len(slow), containerform_size(slow), base)).encode()
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=10) as sock:
            sock.sendall(head + slow[:10])
            st, h2, _ = self.put_container(1, "/p/race",
                                           container_bytes(b"alpha wrote this at the same time"),
                                           extra={"X-Previous-Objectid": base})
            self.assertEqual(st, 201)
            sock.sendall(slow[10:])
            answer = b""
            while b"\r\n\r\n" not in answer:
                piece = sock.recv(4096)
                if not piece:
                    break
                answer += piece
        self.assertTrue(answer.startswith(b"HTTP/1.1 409"), answer)
        self.assertIn(b"x-extended-error-code: 108", answer.lower())
        st, h3, _ = self.s.request("HEAD", "/namedObjects/1/%s" % seg("/p/race"))
        self.assertEqual((st, h3.get("x-objectid")), (200, h2["x-objectid"]))

    def test_directories_and_deletion(self):
        st, h, _ = self.s.request("PUT", "/namedObjects/1/%s?type=directory" % seg("/d"),
                                  headers={"Content-Length": "0", "X-Meta": ""})
        self.assertEqual(st, 200)
        self.assertTrue(h["x-versionid"].isdigit())
        self.set_object("/d/x", b"1")
        self.set_object("/d/y", b"2")
        st, h, _ = self.s.request("DELETE", "/namedObjects/1/%s?type=directory" % seg("/d"),
                                  headers={"Content-Length": "0", "X-Meta": "why=test"})
        self.assertEqual(st, 200)
        for p in ("/d", "/d/x", "/d/y"):
            self.assertTrue(self.s.control("GET", "object?container=1&path=" + seg(p))["deleted"])
        cases = [("/d/x", "", 404), ("/gone", "", 404)]
        self.set_object("/f", b"1")
        cases += [("/f", "?type=directory", 409), ("/f", "", 200)]
        for path, query, status in cases:
            with self.subTest(path=path, query=query):
                st, _, _ = self.s.request("DELETE", "/namedObjects/1/%s%s" % (seg(path), query),
                                          headers={"Content-Length": "0"})
                self.assertEqual(st, status)
        st, _, _ = self.s.request("GET", "/namedObjects/1/%s" % seg("/f"))
        self.assertEqual(st, 404)


    def describe(self, path, cid=1):
        return self.s.control("GET", "object?container=%d&path=%s" % (cid, seg(path)))

    def move(self, source, target, metadata=None, cid=1):
        spec = json.dumps({"container": cid, "from": source, "to": target,
                           "metadata": metadata or {}}).encode()
        st, _, body = self.s.request("POST", "/_standin/move", spec,
                                     {"Content-Length": str(len(spec))})
        return st, json.loads(body)

    def test_parents_are_made_for_a_version_stored_with_them(self):
        for folder in ("/p", "/p/kept"):
            self.s.control("POST", "object", {"container": 2, "path": folder, "directory": True})
        self.set_object("/p/kept/gone", b"", cid=2, directory=True)
        self.s.control("POST", "object", {"container": 2, "path": "/p/kept/gone",
                                          "deleted": True, "is_directory": True})
        self.set_object("/p/file", b"x", cid=2)
        cases = [
            # (path, the folder below which folders are made, those made for it in order, a
            # directory version of its own)
            ("/p/kept/new/deeper/f.txt", "/", ["/p/kept/new", "/p/kept/new/deeper"], False),
            ("/p/kept/f.txt", "/p/", [], False),
            ("/p/kept/gone/again/d", "/p/kept", ["/p/kept/gone", "/p/kept/gone/again"], True),
            ("/top.txt", "/", [], False),
            # A client's kept folder is no object of its own: it and what is above it stay so.
            ("/q/1/new/f.txt", "/q/1/", ["/q/1/new"], False),
        ]
        for path, top, made, directory in cases:
            with self.subTest(path=path):
                before = self.s.control("GET", "counters")["ordinals"]["2"]
                spec = {"parents": top, "metadata": {"zosync.hosts": "elsewhere"}}
                if directory:
                    spec["directory"] = True
                stored = self.set_object(path, b"content", cid=2, **spec)
                # Each folder is a change of its own, made before what is stored in it.
                self.assertEqual(stored["ordinal"], before + len(made) + 1)
                for at, folder in enumerate(made):
                    held = self.describe(folder, cid=2)
                    self.assertTrue(held["directory"])
                    self.assertFalse(held["deleted"])
                    self.assertEqual(held["versions"][-1]["ordinal"], before + at + 1)
                    self.assertEqual(held["versions"][-1]["metadata"],
                                     {"zosync.hosts": "elsewhere"})
                self.assertEqual(len(self.describe("/p/kept", cid=2)["versions"]), 1)
        for absent in ("/q", "/q/1"):
            st, _, _ = self.s.request("GET", "/_standin/object?container=2&path=%s" % seg(absent))
            self.assertEqual(st, 404, absent)
        # A file in the way of a folder, or a path outside the folder named: nothing is made.
        for path, top, status in (("/p/file/sub/x", "/", 409), ("/p/kept/y/x", "/q/", 422)):
            with self.subTest(path=path, top=top):
                spec = json.dumps({"container": 2, "path": path, "parents": top,
                                   "content_b64": ""}).encode()
                before = self.s.control("GET", "counters")["ordinals"]["2"]
                st, _, body = self.s.request("POST", "/_standin/object", spec,
                                             {"Content-Length": str(len(spec))})
                self.assertEqual(st, status, body)
                self.assertEqual(self.s.control("GET", "counters")["ordinals"]["2"], before)
        # Without "parents" a version is stored as given, its folders left as they are.
        self.set_object("/p/bare/f.txt", b"x", cid=2)
        st, _, _ = self.s.request("GET", "/_standin/object?container=2&path=%s" % seg("/p/bare"))
        self.assertEqual(st, 404)

    def test_move_stores_the_same_content_under_the_new_name(self):
        self.s.control("POST", "object", {"container": 1, "path": "/mv", "directory": True})
        content = os.urandom(3000)
        st, h, body = self.put_container(1, "/mv/a.bin", container_bytes(content),
                                         meta='filesystem.modification_time='
                                              '"Sun, 06 Nov 1994 08:49:37 GMT", zosync.hosts=x')
        self.assertEqual(st, 201, body)
        oid = h["x-objectid"]
        _, _, framed = self.s.request("GET", "/namedObjects/1/%s" % seg("/mv/a.bin"),
                                      headers={"Accept-Encoding": "x-pallox"})
        before = self.s.control("GET", "counters")["ordinals"]["1"]
        st, answer = self.move("/mv/a.bin", "/mv/new/b.bin", {"zosync.hosts": "mover"})
        self.assertEqual((st, answer), (200, {"moved": 1, "ordinal": before + 3}))
        # The folder it went into, the copy, then the deletion: three changes in that order.
        self.assertEqual(self.describe("/mv/new")["versions"][-1]["ordinal"], before + 1)
        moved = self.describe("/mv/new/b.bin")
        self.assertEqual(moved["versions"][-1]["ordinal"], before + 2)
        self.assertEqual(self.describe("/mv/a.bin")["versions"][-1]["ordinal"], before + 3)
        self.assertTrue(self.describe("/mv/a.bin")["deleted"])
        v = moved["versions"][-1]
        self.assertEqual((v["object_id"], v["mtime"], v["size"]), (oid, 784111777, 3000))
        self.assertEqual(v["metadata"]["zosync.hosts"], "mover")
        st, h, again = self.s.request("GET", "/namedObjects/1/%s" % seg("/mv/new/b.bin"),
                                      headers={"Accept-Encoding": "x-pallox"})
        self.assertEqual((st, again), (200, framed))

    def test_move_of_a_patched_file_and_of_a_folder(self):
        base = os.urandom(4000)
        edit = os.urandom(100)
        patch = containerform.build([(6, b"", [(0, 1000)], 0), (0, edit, [(1000, 100)], 0),
                                     (6, b"", [(1100, 2900)], 1100)], 4000, encryption=0)
        for data, kind in ((container_bytes(base), "baseline"), (patch, "patch")):
            st, _, body = self.put_container(1, "/tree/docs/p.bin", data, kind=kind)
            self.assertEqual(st, 201, body)
        self.s.control("POST", "object", {"container": 1, "path": "/tree", "directory": True})
        self.s.control("POST", "object", {"container": 1, "path": "/tree/docs",
                                          "directory": True})
        self.s.control("POST", "object", {"container": 1, "path": "/tree/docs/empty",
                                          "directory": True})
        self.set_object("/tree/docs/old.txt", b"old")
        self.s.control("POST", "object", {"container": 1, "path": "/tree/docs/old.txt",
                                          "deleted": True})
        self.set_object("/tree/docs-beside.txt", b"not below docs")
        st, answer = self.move("/tree/docs", "/tree/papers")
        self.assertEqual(st, 200, answer)
        self.assertEqual(answer["moved"], 3)
        for name, directory in (("papers", True), ("papers/empty", True),
                                ("papers/p.bin", False)):
            with self.subTest(name=name):
                held = self.describe("/tree/" + name)
                self.assertEqual((held["directory"], held["deleted"]), (directory, False))
                self.assertTrue(self.describe("/tree/" + name.replace("papers", "docs"))
                                ["deleted"])
        # The patch moved with the baseline it stands on: read by path, it is the whole file.
        self.assertEqual([v["kind"] for v in self.describe("/tree/papers/p.bin")["versions"]],
                         ["baseline", "patch"])
        st, _, framed = self.s.request("GET", "/namedObjects/1/%s" % seg("/tree/papers/p.bin"),
                                       headers={"Accept-Encoding": "x-pallox"})
        self.assertEqual(st, 200)
        self.assertEqual(apply_framed(framed), base[:1000] + edit + base[1100:])
        # What was deleted before stays deleted and is not brought along; a name beside the
        # folder that only starts like it is left alone.
        st, _, _ = self.s.request("GET", "/_standin/object?container=1&path=%s"
                                  % seg("/tree/papers/old.txt"))
        self.assertEqual(st, 404)
        self.assertFalse(self.describe("/tree/docs-beside.txt")["deleted"])

    def test_moves_that_are_refused_change_nothing(self):
        self.set_object("/no/a.txt", b"a")
        self.set_object("/no/b.txt", b"b")
        self.s.control("POST", "object", {"container": 1, "path": "/no/dir", "directory": True})
        self.set_object("/no/dir/c.txt", b"c")
        self.set_object("/no/clash/c.txt", b"held without its folder")
        self.set_object("/no/gone.txt", b"g")
        self.s.control("POST", "object", {"container": 1, "path": "/no/gone.txt",
                                          "deleted": True})
        cases = [
            ("/no/none.txt", "/no/x.txt", 404),
            ("/no/gone.txt", "/no/x.txt", 404),
            ("/no/a.txt", "/no/b.txt", 409),            # the new name is taken
            ("/no/a.txt", "/no/a.txt", 409),
            ("/no/dir", "/no/dir/inner", 409),          # into itself
            ("/no/dir", "/no/clash", 409),              # a name below the new one is taken
            ("/no/a.txt", "/no/b.txt/under.txt", 409),  # a file where a folder would be made
        ]
        for source, target, status in cases:
            with self.subTest(source=source, target=target):
                before = self.s.control("GET", "counters")["ordinals"]["1"]
                st, answer = self.move(source, target)
                self.assertEqual(st, status, answer)
                self.assertEqual(self.s.control("GET", "counters")["ordinals"]["1"], before)
        self.assertFalse(self.describe("/no/a.txt")["deleted"])


class UploadTest(StandInCase):
    def upload_uri(self, path, data, **kw):
        st, h, body = self.ask_upload_uri(1, path, len(data), containerform_size(data), **kw)
        self.assertEqual(st, 307, body)
        return h["location"]

    def put_to(self, location, data, offset=0, encoding="x-pallox", extra=None):
        headers = {"Content-Encoding": encoding, "Content-Length": str(len(data) - offset)}
        if offset:
            headers["Content-Range"] = "bytes %d-%d/%d" % (offset, len(data) - 1, len(data))
        headers.update(extra or {})
        return self.s.request("PUT", location, data[offset:], headers)

    def held(self, location):
        st, h, _ = self.s.request("HEAD", location)
        return st, int(h.get("content-length", "-1"))

    def test_interrupted_upload_resumes_to_identical_bytes(self):
        content = os.urandom(6 << 20)
        data = container_bytes(content)
        location = self.upload_uri("/big", data)
        rnd = random.Random(16)
        offsets = sorted(rnd.sample(range(1, len(data) - 1), 3))
        offset = 0
        for cut in offsets:
            self.s.control("POST", "fault", {"kind": "drop", "after": cut - offset,
                                             "match": "/uploads/"})
            with self.assertRaises((ConnectionError, http.client.HTTPException, OSError)):
                self.put_to(location, data, offset)
            st, offset = self.held(location)
            self.assertEqual((st, offset), (200, cut))
        st, h, body = self.put_to(location, data, offset)
        self.assertEqual(st, 201, body)
        info = self.s.control("GET", "object?container=1&path=" + seg("/big"))
        self.assertEqual(info["versions"][-1]["stored_sha1"], hashlib.sha1(data).hexdigest())
        self.assertEqual(info["versions"][-1]["size"], len(content))
        self.assertEqual(self.held(location)[0], 404)   # finished uploads are gone

    def test_upload_uri_rules(self):
        data = container_bytes(os.urandom(1000))
        location = self.upload_uri("/u", data)
        self.assertEqual(self.held(location), (200, 0))
        cases = [
            # A resume from an offset the upload does not hold.
            (lambda: self.put_to(location, data, 10), 416),
            (lambda: self.put_to("/uploads/unknown", data), 404),
            (lambda: self.put_to(location, data), 201),
        ]
        for call, status in cases:
            self.assertEqual(call()[0], status)

    def test_patch_upload_uri_and_held_content(self):
        content = b"same content"
        data = container_bytes(content)
        st, h, _ = self.put_container(1, "/dup/a", data)
        self.assertEqual(st, 201)
        oid = h["x-objectid"]
        # The service already holds content with that id: no upload needed.
        st, h2, _ = self.ask_upload_uri(1, "/dup/b", len(data), len(content),
                                        extra={"X-Objectid": oid})
        self.assertEqual((st, h2["x-objectid"]), (201, oid))
        self.assertTrue(h2["x-versionid"].isdigit())
        # A patch asks with its own length header and no object id.
        st, h3, _ = self.ask_upload_uri(1, "/dup/a", len(data), len(content), patch=True)
        self.assertEqual(st, 307)
        st, _, _ = self.put_to(h3["location"], data)
        self.assertEqual(st, 201)
        info = self.s.control("GET", "object?container=1&path=" + seg("/dup/a"))
        self.assertEqual([v["kind"] for v in info["versions"]], ["baseline", "patch"])

    def test_held_content_is_found_after_later_uploads(self):
        # Content stored after an earlier look-up by id is found as well, and each id leads to its
        # own content; an id nobody stored gets an upload URI.
        contents = [b"first content", b"second content", b"third content"]
        oids = []
        for i, content in enumerate(contents):
            data = container_bytes(content)
            st, h, _ = self.put_container(1, "/held/%d" % i, data)
            self.assertEqual(st, 201)
            oids.append(h["x-objectid"])
            st, h2, _ = self.ask_upload_uri(1, "/held/copy%d" % i, len(data), len(content),
                                            extra={"X-Objectid": oids[i]})
            self.assertEqual((st, h2["x-objectid"]), (201, oids[i]))
        for i, content in enumerate(contents):
            info = self.s.control("GET", "object?container=1&path=" + seg("/held/copy%d" % i))
            original = self.s.control("GET", "object?container=1&path=" + seg("/held/%d" % i))
            self.assertEqual(info["versions"][-1]["blob"], original["versions"][-1]["blob"])
        st, _, _ = self.ask_upload_uri(1, "/held/new", 10, 10, extra={"X-Objectid": "b" * 40})
        self.assertEqual(st, 307)

    def test_read_by_id_takes_the_credential_of_a_version_of_that_content(self):
        # Versions stored after the first read by id count as well; a credential of other content
        # opens nothing.
        ids = {}
        for name, content in (("a", b"content of a"), ("b", b"content of b")):
            path = "/byid/" + name
            st, h, _ = self.put_container(1, path, container_bytes(content))
            self.assertEqual(st, 201)
            _, _, listing = self.get_list(1, list_query(IncludeObjectId=1, FullPath=[path]))
            credential = names_in(listing)[1].find(".//objectCredential").text
            ids[name] = (h["x-objectid"], credential)
            st, _, _ = self.s.request("GET", "/objects/1/" + ids[name][0], headers={
                "Accept-Encoding": "x-pallox", "X-Vandril-Object-Credential": credential})
            self.assertEqual(st, 200, name)
        st, _, _ = self.s.request("GET", "/objects/1/" + ids["b"][0], headers={
            "Accept-Encoding": "x-pallox", "X-Vandril-Object-Credential": ids["a"][1]})
        self.assertEqual(st, 403)

    def test_plain_ciphertext_uploads(self):
        log = os.urandom(300000)
        st, h, _ = self.ask_upload_uri(1, "client.log", len(log), None, encoding="x-ciphertext",
                                       extra={"X-Vandril-Legacy-Patch-Headers": "true"})
        self.assertEqual(st, 307)
        st, _, _ = self.put_to(h["location"], log, encoding="x-ciphertext",
                               extra={"X-Meta": ""})
        self.assertEqual(st, 201)
        st, h, body = self.s.request("GET", "/namedObjects/1/client.log")
        self.assertEqual((st, body, h["content-encoding"]), (200, log, "x-ciphertext"))
        small = b"short log"
        st, _, _ = self.s.request("PUT", "/namedObjects/1/small.log", small, {
            "Content-Encoding": "x-ciphertext", "Content-Length": str(len(small)), "X-Meta": ""})
        self.assertEqual(st, 201)


class StrictnessTest(StandInCase):
    def test_departures_are_refused_and_recorded(self):
        self.set_object("/s", b"abc")
        good = container_bytes(b"abc")
        bad_crc = bytearray(good)
        bad_crc[-32] ^= 1
        lst = {"Accept-Encoding": "deflate"}
        cases = [
            ("POST", "/namedObjects/1?" + list_query(), lst, None),
            ("GET", "/namedObjects/1?" + list_query(), {}, None),
            ("GET", "/namedObjects/1?" + list_query(), {"Accept-Encoding": "gzip"}, None),
            ("GET", "/namedObjects/1?Recurse=1&ExcludeDeletedFiles=0", lst, None),
            ("GET", "/namedObjects/1?" + list_query(Recurse="yes"), lst, None),
            ("GET", "/namedObjects/1?" + list_query(Limit="-1"), lst, None),
            ("GET", "/namedObjects/1?" + list_query() + "&Bogus=1", lst, None),
            ("GET", "/namedObjects/1?" + list_query(ModifiedSince="yesterday"), lst, None),
            ("GET", "/namedObjects/1?Aggregate=NOPE&ExcludeDeletedFiles=1&IncludeDirectories=1"
             "&Recurse=1", lst, None),
            ("GET", "/namedObjects/1/a/b", {}, None),
            ("GET", "/namedObjects/1/%2Fs", {"Accept-Encoding": "gzip"}, None),
            ("GET", "/namedObjects/1/%2Fs", {"X-Unknown": "1"}, None),
            ("GET", "/namedObjects/1/%2Fs", {"Range": "bytes=1-2,4-5"}, None),
            ("GET", "/namedObjects/1/%2Fs", {"Content-Length": "0"}, None),
            ("PUT", "/namedObjects/1/%2Fs?type=baseline", {"Content-Encoding": "x-pallox",
             "Content-Length": str(len(bad_crc)), "X-Final-File-Size": "3", "X-Meta": ""},
             bytes(bad_crc)),
            ("PUT", "/namedObjects/1/%2Fs?type=baseline", {"Content-Encoding": "x-pallox",
             "Content-Length": str(len(good)), "X-Final-File-Size": "4", "X-Meta": ""}, good),
            ("PUT", "/namedObjects/1/%2Fs?type=baseline", {"Content-Encoding": "x-pallox",
             "Content-Length": str(len(good)), "X-Final-File-Size": "3"}, good),
            ("PUT", "/namedObjects/1/%2Fs?type=patch", {"Content-Encoding": "x-pallox",
             "Content-Length": str(len(good)), "X-Final-File-Size": "3", "X-Meta": "",
             "X-Objectid": "a" * 40}, good),
            ("PUT", "/namedObjects/1/%2Fs?type=baseline", {"Content-Encoding": "x-pallox",
             "Transfer-Encoding": "chunked", "X-Final-File-Size": "3", "X-Meta": ""}, None),
            ("PUT", "/namedObjects/1/%2Fs?type=other", {"Content-Length": "0", "X-Meta": ""}, None),
            ("PUT", "/namedObjects/1/%2Fs", {"Content-Length": "0", "X-Meta": ""}, None),
            ("PUT", "/namedObjects/1/%2Fs", {"Content-Length": "0", "X-Meta": "",
             "X-Eventual-Content-Encoding": "x-pallox", "X-Eventual-Content-Length": "10"}, None),
            ("PUT", "/namedObjects/1/%2Fd?type=directory", {"Content-Length": "0"}, None),
            ("PUT", "/namedObjects/1/%2Fd?type=directory", {"Content-Length": "0",
             "X-Meta": "a=b/c"}, None),
            ("DELETE", "/namedObjects/1/%2Fs", {}, None),
            ("DELETE", "/namedObjects/1/%2Fs?type=file", {"Content-Length": "0"}, None),
            ("GET", "/events/1?since=3", {}, None),
            ("POST", "/events/1", {"Content-Length": "0"}, None),
            ("POST", "/container/1", {"Content-Length": "0"}, None),
            ("PUT", "/container/1", {"Content-Length": "0", "X-Meta": ""}, None),
            ("GET", "/objects/1/abc", {}, None),
            ("GET", "/backupSets/1/1?IncludeVersions=1", {"Accept-Encoding": "deflate"}, None),
            ("GET", "/nowhere/1", {}, None),
            ("GET", "/namedObjects/1/%FF", {}, None),
            ("GET", "/namedObjects/1?b=1&A=2", lst, None),
            ("GET", "/namedObjects/1/a[b]", {}, None),
        ]
        for method, target, headers, body in cases:
            with self.subTest(method=method, target=target, headers=headers):
                h = dict(headers)
                if body is not None and "Transfer-Encoding" not in h:
                    h.setdefault("Content-Length", str(len(body)))
                st, _, text = self.s.request(method, target, body, h)
                self.assertEqual(st, 400, text)
                refused = self.refusals(1)
                self.assertEqual((refused[0]["method"], refused[0]["target"]), (method, target))
                self.assertTrue(refused[0]["reason"])

    def test_headers_are_found_in_any_letter_case_and_refused_when_repeated(self):
        data = container_bytes(b"abc")
        cases = [
            # (headers in the order sent, refused)
            ([("content-encoding", "x-pallox"), ("x-final-file-size", "3"), ("x-meta", "")],
             None),
            ([("Content-Encoding", "x-pallox"), ("X-Final-File-Size", "3"), ("X-Meta", ""),
              ("x-meta", "a=1")], "header X-Meta given 2 times"),
            ([("Content-Encoding", "x-pallox"), ("X-Final-File-Size", "3"), ("X-Meta", ""),
              ("X-Other", "1")], "header X-Other is not part of this request"),
        ]
        for headers, refused in cases:
            with self.subTest(headers=headers):
                c = self.s.conn()
                try:
                    c.putrequest("PUT", "/namedObjects/1/%s?type=baseline" % seg("/cased"),
                                 skip_accept_encoding=True)
                    for name, value in headers + [("Content-Length", str(len(data)))]:
                        c.putheader(name, value)
                    c.endheaders(data)
                    r = c.getresponse()
                    r.read()
                finally:
                    c.close()
                if refused is None:
                    self.assertEqual(r.status, 201)
                else:
                    self.assertEqual(r.status, 400)
                    self.assertEqual(self.refusals(1)[0]["reason"], refused)

    def test_unreadable_requests_are_recorded(self):
        import socket
        cases = [b"GET /namedObjects/1/a b HTTP/1.1\r\nHost: x\r\n\r\n",
                 b"GET /events/1 HTTP/1.1\r\nno header line\r\n\r\n",
                 b"GET /events/1 HTTP/9.1\r\nHost: x\r\n\r\n"]
        for raw in cases:
            with self.subTest(raw=raw):
                with socket.create_connection(("127.0.0.1", self.s.port), timeout=10) as sock:
                    sock.sendall(raw)
                    answer = sock.recv(4096)
                self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer)
                self.assertTrue(self.refusals(1)[0]["reason"])

    def test_header_blocks_are_read_as_the_email_parser_reads_them(self):
        import io
        import standin
        blocks = [
            b"Host: x\r\nX-Meta: a=1, b=\"q\"\r\nContent-Length: 0\r\n\r\n",
            # no space after the colon, a trailing space, a tab, a name repeated in other letters
            b"Host: x\r\nx-meta:a=1 \r\nX-Meta:\t b\r\n\r\n",
            b"Host: x\nUser-Agent: c\n\n",
            b"Host: x\r\nX-Folded: a\r\n b\r\nX-After: 1\r\n\r\n",
            b"Host: x\r\nno header line\r\nX-After: 1\r\n\r\n",
            b"Host: x\r\n: no name\r\nX-After: 1\r\n\r\n",
            b"Host: x\r\nX-Cr: a\rb\r\n\r\n",
            b"Host: x\r\nX-Latin: caf\xe9\r\n\r\n",
            b"Host: x\r\nX-Cut: 1\r\n",   # the stream ends inside the block
            b"\r\n",
        ]
        for block in blocks:
            with self.subTest(block=block):
                handler = standin.Handler.__new__(standin.Handler)
                handler.rfile = io.BytesIO(block + b"BODY")
                got = handler.read_headers()
                stdlib = io.BytesIO(block + b"BODY")
                want = http.client.parse_headers(stdlib, _class=standin.Handler.MessageClass)
                self.assertEqual(list(got.raw_items()), list(want.raw_items()))
                self.assertEqual(got.get("x-after"), want.get("x-after"))
                self.assertEqual(got.get_payload(), want.get_payload())
                self.assertEqual(handler.rfile.read(), stdlib.read())
        too_long = b"Host: x\r\nX-Long: " + b"a" * 70000 + b"\r\n\r\n"
        too_many = b"".join(b"X-%d: 1\r\n" % i for i in range(101)) + b"\r\n"
        for block, error in ((too_long, http.client.LineTooLong),
                             (too_many, http.client.HTTPException)):
            with self.subTest(block=block[:20]):
                handler = standin.Handler.__new__(standin.Handler)
                handler.rfile = io.BytesIO(block)
                with self.assertRaises(error):
                    handler.read_headers()
                with self.assertRaises(error):
                    http.client.parse_headers(io.BytesIO(block))

    def test_well_formed_requests_record_nothing(self):
        st, _, _ = self.get_list(1, list_query(Prefix="/", Recurse=1, Limit=5))
        self.assertEqual(st, 200)
        self.assertEqual(self.s.control("GET", "refused"), [])


class FaultTest(StandInCase):
    def test_concurrency_counts_requests_answered_at_once(self):
        self.s.control("DELETE", "concurrency")
        self.s.control("POST", "fault", {"kind": "slow", "delay": 0.5, "count": 3,
                                         "match": "/namedObjects"})
        first = self.s.control("GET", "counters")
        statuses = []
        threads = [threading.Thread(target=lambda: statuses.append(
            self.get_list(1, list_query())[0])) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(statuses, [200, 200, 200])
        got = self.s.control("GET", "concurrency")
        self.assertEqual(got, {"now": 0, "peak": 3})
        # The counters count every protocol request ever made, long polls apart too.
        counters = self.s.control("GET", "counters")
        self.assertEqual((counters["requests"] - first["requests"],
                          counters["events"] - first["events"], counters["in_flight"]), (3, 0, 0))
        # The listings were work, which ended (on the clock every process shares) after they
        # started and before the counters were asked for.
        self.assertEqual(counters["work_in_flight"], 0)
        self.assertGreater(counters["last_work_ns"], first["last_work_ns"])
        self.assertLessEqual(counters["last_work_ns"], time.monotonic_ns())
        self.assertEqual(counters["uploads"], 0)
        self.assertEqual(set(counters["ordinals"]), {"1", "2"})
        # Control calls are not counted; DELETE starts the peak again.
        self.s.control("DELETE", "concurrency")
        self.assertEqual(self.s.control("GET", "concurrency"), {"now": 0, "peak": 0})

    def test_status_faults_count_down(self):
        self.s.control("POST", "fault", {"kind": "status", "status": 503, "count": 2,
                                         "match": "/namedObjects", "error_code": "42"})
        got = [self.get_list(1, list_query())[0:2]]
        # What is still armed, with the count it has left; gone once used up.
        armed = self.s.control("GET", "fault")
        self.assertEqual([(f["kind"], f["count"]) for f in armed], [("status", 1)])
        got += [self.get_list(1, list_query())[0:2] for _ in range(2)]
        self.assertEqual(self.s.control("GET", "fault"), [])
        self.assertEqual([g[0] for g in got], [503, 503, 200])
        self.assertEqual(got[0][1]["x-extended-error-code"], "42")
        self.s.control("POST", "fault", {"kind": "status", "status": 500, "method": "HEAD"})
        self.assertEqual(self.s.request("HEAD", "/container/1")[0], 500)
        self.assertEqual(self.s.request("HEAD", "/container/1")[0], 200)

    def test_status_fault_on_an_upload_consumes_its_body(self):
        data = container_bytes(b"xyz")
        self.s.control("POST", "fault", {"kind": "status", "status": 503})
        c = self.s.conn()
        try:
            for expected in (503, 201):
                r = send(c, "PUT", "/namedObjects/1/%s?type=baseline" % seg("/fs"), data, {
                    "Content-Encoding": "x-pallox", "X-Final-File-Size": "3", "X-Meta": ""})
                r.read()
                self.assertEqual(r.status, expected)
        finally:
            c.close()

    def test_host_move_and_return_on_close(self):
        alt = self.s.ports["alt_http"]
        self.s.control("POST", "fault", {"kind": "move", "listener": "main"})
        target = "/namedObjects/1?" + list_query()
        st, h, _ = self.get_list(1, list_query())
        self.assertEqual(st, 301)
        self.assertEqual(h["location"], "http://127.0.0.1:%d%s" % (alt, target))
        self.s.control("POST", "fault", {"kind": "close", "listener": "alt"})
        c = self.s.conn(alt)
        try:
            r = send(c, "GET", target, headers={"Accept-Encoding": "deflate"})
            r.read()
            self.assertEqual((r.status, r.getheader("Connection")), (200, "close"))
        finally:
            c.close()
        st, h, _ = self.get_list(1, list_query(), port=alt)
        self.assertEqual((st, h.get("connection")), (200, None))
        self.s.control("POST", "fault", {"kind": "move", "status": 302, "to": "main",
                                         "listener": "alt"})
        st, h, _ = self.get_list(1, list_query(), port=alt)
        self.assertEqual((st, h["location"]),
                         (302, "http://127.0.0.1:%d%s" % (self.s.port, target)))
        records = self.s.control("GET", "requests")
        self.assertEqual([r["listener"] for r in records], ["main", "alt", "alt", "alt"])

    def test_slow_answers(self):
        self.s.control("POST", "fault", {"kind": "slow", "delay": 0.4})
        started = time.monotonic()
        self.assertEqual(self.s.request("HEAD", "/container/1")[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.4)

    def test_answer_stalls_in_its_body(self):
        content = os.urandom(20000)
        self.set_object("/stall", content)
        self.s.control("POST", "fault", {"kind": "slow", "delay": 0.5, "after": 5000})
        c = self.s.conn()
        try:
            r = send(c, "GET", "/namedObjects/1/%s" % seg("/stall"))
            first = r.read(5000)
            started = time.monotonic()
            rest = r.read()
            self.assertGreaterEqual(time.monotonic() - started, 0.4)
            self.assertEqual(first + rest, content)
        finally:
            c.close()

    def test_download_cut_after_bytes(self):
        content = os.urandom(100000)
        self.set_object("/cut", content)
        self.s.control("POST", "fault", {"kind": "drop", "after": 1000})
        c = self.s.conn()
        try:
            r = send(c, "GET", "/namedObjects/1/%s" % seg("/cut"))
            self.assertEqual(r.status, 200)
            with self.assertRaises(http.client.IncompleteRead) as e:
                r.read()
            self.assertEqual(e.exception.partial, content[:1000])
        finally:
            c.close()
        st, _, body = self.s.request("GET", "/namedObjects/1/%s" % seg("/cut"))
        self.assertEqual((st, body), (200, content))

    def test_connection_dropped_before_the_answer(self):
        self.s.control("POST", "fault", {"kind": "drop", "after": 0, "match": "/container"})
        with self.assertRaises((ConnectionError, http.client.HTTPException, OSError)):
            self.s.request("HEAD", "/container/1")
        self.assertEqual(self.s.request("HEAD", "/container/1")[0], 200)

    def test_upload_cut_after_bytes_keeps_nothing_of_a_direct_upload(self):
        data = container_bytes(os.urandom(5000))
        self.s.control("POST", "fault", {"kind": "drop", "after": 100})
        with self.assertRaises((ConnectionError, http.client.HTTPException, OSError)):
            self.put_container(1, "/direct-cut", data)
        st, _, _ = self.s.request("GET", "/namedObjects/1/%s" % seg("/direct-cut"))
        self.assertEqual(st, 404)

    def test_corrupt_answer_keeps_its_length_and_headers(self):
        content = os.urandom(3 * 1024 * 1024 + 17)
        self.set_object("/spoilt", content)
        _, clean_headers, _ = self.s.request("GET", "/namedObjects/1/%s" % seg("/spoilt"))
        # Bytes 10 to 19 inverted, across the first piece written.
        self.s.control("POST", "fault", {"kind": "corrupt", "after": 10, "length": 10,
                                         "match": "/namedObjects/1/"})
        st, h, body = self.s.request("GET", "/namedObjects/1/%s" % seg("/spoilt"))
        self.assertEqual(st, 200)
        self.assertEqual(len(body), len(content))
        self.assertEqual(body[:10], content[:10])
        self.assertEqual(body[10:20], bytes(b ^ 0xFF for b in content[10:20]))
        self.assertEqual(body[20:], content[20:])
        for name in ("etag", "x-objectid", "x-versionid", "content-length"):
            self.assertEqual(h[name], clean_headers[name])
        # From an offset in a later piece to the end; then the fault is used up.
        at = (1 << 20) + 5
        self.s.control("POST", "fault", {"kind": "corrupt", "after": at})
        st, _, body = self.s.request("GET", "/namedObjects/1/%s" % seg("/spoilt"))
        self.assertEqual(body[:at], content[:at])
        self.assertEqual(body[at:], bytes(b ^ 0xFF for b in content[at:]))
        self.assertEqual(self.s.control("GET", "fault"), [])
        self.assertEqual(self.s.request("GET", "/namedObjects/1/%s" % seg("/spoilt"))[2], content)

    def test_corrupt_fault_narrowed_to_other_paths_leaves_a_read_alone(self):
        content = os.urandom(1000)
        self.set_object("/kept", content)
        self.s.control("POST", "fault", {"kind": "corrupt", "match": "/objects/"})
        self.assertEqual(self.s.request("GET", "/namedObjects/1/%s" % seg("/kept"))[2], content)
        self.assertEqual(len(self.s.control("GET", "fault")), 1)

    def test_unknown_fault_is_rejected(self):
        st, _, _ = self.s.request("POST", "/_standin/fault", b'{"kind": "nope"}',
                                  {"Content-Length": "16"})
        self.assertEqual(st, 422)


def self_signed_cert(folder):
    """A certificate for 127.0.0.1 and its key, made by openssl in folder: (cert path, key path)."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


@contextlib.contextmanager
def tls_standin():
    """A stand-in with its TLS listeners on a new self-signed certificate, removed afterwards:
    (stand-in, a client context that trusts the certificate)."""
    d = tempfile.mkdtemp(prefix="standin-tls.")
    try:
        cert, key = self_signed_cert(d)
        s = StandIn(["--cert", cert, "--key", key])
        try:
            yield s, ssl.create_default_context(cafile=cert)
        finally:
            s.cleanup()
    finally:
        shutil.rmtree(d, ignore_errors=True)


class TlsTest(unittest.TestCase):
    def test_tls_listener_serves_the_same_store(self):
        with tls_standin() as (s, ctx):
            for name in ("https", "alt_https"):
                c = http.client.HTTPSConnection("127.0.0.1", s.ports[name], context=ctx,
                                                timeout=30)
                r = send(c, "HEAD", "/container/1")
                r.read()
                self.assertEqual(r.status, 200)
                c.close()
            s.control("POST", "fault", {"kind": "move"})
            c = http.client.HTTPSConnection("127.0.0.1", s.ports["https"], context=ctx, timeout=30)
            r = send(c, "HEAD", "/container/1")
            self.assertEqual(r.getheader("Location"),
                             "https://127.0.0.1:%d/container/1" % s.ports["alt_https"])
            c.close()
            self.assertEqual(s.control("GET", "refused"), [])


class LifeTest(unittest.TestCase):
    def assertKept(self, root):
        """A stand-in started again on root serves the object stored at /kept."""
        s = StandIn(root=root)
        try:
            st, _, body = s.request("GET", "/namedObjects/1/%s" % seg("/kept"))
            self.assertEqual((st, body), (200, b"kept bytes"))
        finally:
            s.cleanup()

    def test_stops_on_sigterm_and_keeps_its_objects(self):
        d = tempfile.mkdtemp(prefix="standin-life.")
        try:
            root = os.path.join(d, "store")
            s = StandIn(root=root)
            try:
                s.control("POST", "object", {"container": 1, "path": "/kept", "content_b64":
                                             base64.b64encode(b"kept bytes").decode()})
                self.assertEqual(s.stop(), 0)
            finally:
                s.cleanup()
            self.assertKept(root)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_stops_when_its_starter_dies_without_stopping_it(self):
        d = tempfile.mkdtemp(prefix="standin-orphan.")
        try:
            root, ports = os.path.join(d, "store"), os.path.join(d, "ports")
            # The starter holds a pipe that only the stand-in shares once the starter is gone:
            # its end is the sign that nothing of the stand-in is left.
            starter = subprocess.Popen(
                ["/bin/sh", "-c", 'exec 3>&1; "$0" "$1" --root "$2" --port-file "$3" '
                 "--container 1 >/dev/null & echo $!; wait",
                 PYTHON, os.path.join(HERE, "standin.py"), root, ports],
                stdout=subprocess.PIPE)
            pid = int(starter.stdout.readline())
            deadline = time.monotonic() + 20
            while not os.path.exists(ports) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(os.path.exists(ports), "stand-in did not start")
            with open(ports) as f:
                port = json.load(f)["http"]
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                st = send(c, "POST", "/_standin/object", json.dumps(
                    {"container": 1, "path": "/kept",
                     "content_b64": base64.b64encode(b"kept bytes").decode()}).encode()).status
            finally:
                c.close()
            self.assertEqual(st, 200)
            starter.kill()
            starter.wait(10)
            deadline = time.monotonic() + 15
            ended = False
            while time.monotonic() < deadline:
                # The pipe reads empty once its last writer, the stand-in, has exited.
                ready, _, _ = select.select([starter.stdout], [], [], 0.2)
                if ready and starter.stdout.read() == b"":
                    ended = True
                    break
            if not ended:
                os.kill(pid, signal.SIGKILL)
            starter.stdout.close()
            self.assertTrue(ended, "stand-in kept running after its starter died")
            self.assertKept(root)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_profile_of_the_request_threads_is_written_on_stop(self):
        d = tempfile.mkdtemp(prefix="standin-profile.")
        try:
            out = os.path.join(d, "standin.prof")
            s = StandIn(extra=["--profile", out])
            try:
                for _ in range(3):
                    st, _, _ = s.request("GET", "/namedObjects/1/%s" % seg("/absent"))
                    self.assertEqual(st, 404)
                self.assertFalse(os.path.exists(out))
                self.assertEqual(s.stop(), 0)
            finally:
                s.cleanup()
            stats = pstats.Stats(out)
            calls = {name: entry[1] for (path, _, name), entry in stats.stats.items()
                     if path.endswith("standin.py")}
            self.assertEqual(calls.get("read_named"), 3)
        finally:
            shutil.rmtree(d, ignore_errors=True)


class ContainerFormTest(unittest.TestCase):
    def test_empty_file_container_bytes(self):
        data = containerform.build([], 0, 1)
        self.assertEqual(data[:4], bytes([0x10, 0x00, 0x18, 0x01]))
        self.assertEqual(data[-8:], bytes([4, 0, 0, 0, 0, 0, 0, 0]))
        self.assertEqual(data[4:8], zlib.crc32(data[:4]).to_bytes(4, "big"))

    def test_a_container_read_from_memory_is_the_one_in_its_file(self):
        content = os.urandom(3000)
        good = containerform.build([(0, content[:2000], [(0, 2000)], 0),
                                    (5, b"", [(2000, 1000)], 0)], 3000)
        spoilt = bytearray(good)
        spoilt[-32] ^= 1
        short = good[:20]
        d = tempfile.mkdtemp(prefix="standin-form.")
        try:
            for name, data, error in (("good", good, None), ("spoilt", bytes(spoilt), "checksum"),
                                      ("short", short, "shorter")):
                with self.subTest(name=name):
                    path = os.path.join(d, name)
                    with open(path, "wb") as f:
                        f.write(data)
                    if error:
                        for held in (None, data):
                            with self.assertRaisesRegex(containerform.BadContainer, error):
                                containerform.Container(path, held)
                        continue
                    from_file = containerform.Container(path)
                    from_memory = containerform.Container(path, data)
                    for c in (from_file, from_memory):
                        self.assertEqual((c.file_size, c.total, c.trailer_start),
                                         (3000, len(data), 2000))
                    self.assertEqual(from_memory.trailer, from_file.trailer)
                    self.assertEqual([k.compression for k in from_memory.chunks], [0, 5])
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_varint_forms(self):
        self.assertEqual(containerform.write_varint(300), bytes([0xAC, 0x02]))
        self.assertEqual(containerform.read_varint(bytes([0xAC, 0x02]), 0), (300, 2))


if __name__ == "__main__":
    unittest.main()

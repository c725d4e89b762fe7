#!/usr/bin/python3
"""A local stand-in of the storage service for the client's tests.

    standin.py --root DIR [--port-file FILE] [--cert PEM --key PEM] [--container ID ...]
               [--page-size N] [--lease SECONDS]

Listens on 127.0.0.1 on free ports: a main and an alternate plain port (and, with a certificate,
a main and an alternate TLS port), all sharing one store, so that a host move can point a client
to another port of the same service. Writes {"http": .., "alt_http": .., "https": ..,
"alt_https": ..} to the port file once every listener is up and prints "PORT <main http port>".
Stops on SIGTERM.

The stand-in is strict: a request that departs from the form the client speaks is answered 400
and recorded. Paths under /_standin/ are the test's control calls (see README.md).
"""
import argparse
import base64
import bisect
import cProfile
import collections
import contextlib
import email.parser
import email.utils
import functools
import hashlib
import http.client
import json
import os
import pstats
import re
import secrets
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import account  # noqa: E402
import containerform  # noqa: E402
import sso  # noqa: E402

PIECE = 1 << 20
SMALL_FILE = 1 << 16    # a stored file read whole and sent with its answer's headers
COMMON_HEADERS = {"host", "user-agent", "connection", "keep-alive", "te", "authorization",
                  "proxy-authorization", "accept"}
LIST_FLAGS = ("ExcludeDeletedFiles", "ExcludeDeleteVersions", "IncludeDirectories",
              "IncludeMetadata", "IncludeObjectId", "IncludeVersions", "Recurse",
              "ReverseVersionOrder")
LIST_OPTIONAL = ("Prefix", "BeginName", "Limit", "VersionLimit", "LowerMonotonicLimit",
                 "FilterValidFiles", "ModifiedSince", "ModifiedBefore", "FullPath")
AGGREGATES = ("TOTAL_FILE_SIZE", "TOTAL_FILE_COUNT", "TOTAL_DIRECTORY_COUNT")
ENCODINGS = ("x-pallox", "x-ciphertext")
SEGMENT = re.compile(r"(?:[A-Za-z0-9\-._~!$&'()*+,;=:@]|%[0-9A-Fa-f]{2})*")
# A header line in its plain form: a name of printable characters, a colon, a value on one line.
HEADER_LINE = re.compile(r"[\041-\071\073-\176]+:[^\r\n]*\r?\n")
HEADER_LINE_MAX = 65536     # the limits http.server puts on a header block
HEADERS_MAX = 100
XML_SPECIAL = re.compile(r"[&<>\"']")


class Refused(Exception):
    """A request in a form the client never sends."""


# The service's word for an upload that another device's version overtook.
CONFLICT = {"X-Extended-Error-Code": "108"}


class Answer(Exception):
    """Ends a request with a plain status (not a refusal)."""

    def __init__(self, status, text="", headers=None):
        super().__init__(text)
        self.status = status
        self.text = text
        self.headers = headers or {}


# An upload made on a version that is no longer the stored one: the client takes this code on a
# 409 as a conflict with another device's upload.
CONFLICT = {"X-Extended-Error-Code": "108"}


@functools.lru_cache(maxsize=1 << 12)   # a listing gives the same few times many times over
def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def parse_http_date(text):
    try:
        parsed = email.utils.parsedate_to_datetime(text)
    except (TypeError, ValueError, IndexError):
        parsed = None
    if parsed is None:
        raise Refused("not an HTTP date: %r" % text)
    return int(parsed.timestamp())


def parse_limit_time(text):
    """A time limit of a listing: seconds since 1970 in decimal (the restore reader's form) or an
    HTTP date."""
    if re.fullmatch(r"-?[0-9]{1,18}", text):
        return int(text)
    return parse_http_date(text)


def is_hex(text, length=None):
    return bool(re.fullmatch(r"[0-9a-f]+", text)) and (length is None or len(text) == length)


def xml_text(text):
    if not XML_SPECIAL.search(text):
        return text
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


# ---------------------------------------------------------------------------------------------
# The store

class Version:
    def __init__(self, vid):
        self.vid = vid
        self.kind = "baseline"      # baseline or patch
        self.deleted = False
        self.size = 0               # content size once decoded
        self.patch_size = None      # stored container length of a patch
        self.stime = self.mtime = self.ctime = 0
        self.ordinal = 0
        self.blob = None            # file name under blobs/ of the stored bytes
        self.encoding = None        # x-pallox, x-ciphertext or None (plain)
        self.object_id = ""
        self.credential = ""
        self.metadata = {}
        self.invalid = False

    def to_json(self):
        return dict(self.__dict__)

    def take_metadata(self, metadata):
        """Keeps the metadata a client sent with the version. The file's modification time that
        the client reports there ("filesystem.modification_time") becomes the version's mtime, as
        the service keeps it; without one, or with one that does not read as a date, the version
        keeps its storage time."""
        self.metadata = dict(metadata)
        text = self.metadata.get("filesystem.modification_time")
        if text:
            try:
                self.mtime = parse_http_date(text)
            except Refused:
                pass

    @classmethod
    def from_json(cls, d):
        v = cls(d["vid"])
        v.__dict__.update(d)
        return v


class NamedObject:
    def __init__(self, oid, path, directory):
        self.oid = oid
        self.path = path
        self.directory = directory
        self.versions = []
        self.rank = 0               # place among its container's objects, in the order made

    @property
    def current(self):
        return self.versions[-1] if self.versions else None

    @property
    def deleted(self):
        return bool(self.versions) and self.versions[-1].deleted

    def to_json(self):
        return {"oid": self.oid, "path": self.path, "directory": self.directory,
                "versions": [v.to_json() for v in self.versions]}


class Container:
    def __init__(self, cid):
        self.cid = cid
        self.metadata = {}
        self.objects = {}
        self.ordinal = 0
        self.backup_sets = {}
        # Names in byte order with their encoded forms, made once and then grown by the names of
        # objects made since (objects are never removed); None until first asked.
        self._sorted = None
        self._new_names = []
        # (ordinal, path) of every version in ordinal order, and how far the totals have taken
        # it in; None until first asked.
        self._changes = None
        self._change_ordinals = None
        self._totals = None
        # Stored content by object id and object ids by credential (see Store.catch_up): None
        # until first asked; the versions made since wait in _unindexed.
        self._by_object_id = None
        self._by_credential = None
        self._unindexed = []

    def sorted_names(self):
        """Names in byte order (and their encoded forms). Called with the store's lock held; the
        lists are the container's own: callers take slices, never change them."""
        if self._sorted is None:
            names = sorted(self.objects, key=lambda p: p.encode())
            self._sorted = (names, [p.encode() for p in names])
            self._new_names = []
        elif self._new_names:
            names, keys = self._sorted
            for path in self._new_names:
                key = path.encode()
                at = bisect.bisect_left(keys, key)
                keys.insert(at, key)
                names.insert(at, path)
            self._new_names = []
        return self._sorted

    def object_made(self, path):
        """Notes a name added to objects (called with the lock held)."""
        if self._sorted is not None:
            self._new_names.append(path)

    def version_made(self, path, ordinal):
        """Notes a version stamped with ordinal (called with the lock held; ordinals only grow)."""
        if self._changes is not None:
            self._changes.append((ordinal, path))
            self._change_ordinals.append(ordinal)

    def _ensure_changes(self):
        if self._changes is None:
            self._changes = sorted((v.ordinal, o.path)
                                   for o in self.objects.values() for v in o.versions)
            self._change_ordinals = [c[0] for c in self._changes]

    def changed_since(self, lower):
        """The paths of objects that have a version stamped lower or later (and perhaps a few
        more: the listing's own test decides). Called with the lock held."""
        self._ensure_changes()
        at = bisect.bisect_left(self._change_ordinals, lower)
        return {path for _, path in self._changes[at:]}

    def totals(self):
        """(bytes, count) of the files that are not deleted: counted once, then kept up to date
        from the objects that have new versions since. Called with the lock held."""
        self._ensure_changes()

        def share(o):
            live = o.current and not o.deleted and not o.directory
            return (o.current.size, 1) if live else (0, 0)

        if self._totals is None:
            shares = {path: share(o) for path, o in self.objects.items()}
            self._totals = [shares, sum(b for b, _ in shares.values()),
                            sum(n for _, n in shares.values()), len(self._changes)]
        else:
            shares, seen = self._totals[0], self._totals[3]
            for path in {p for _, p in self._changes[seen:]}:
                old = shares.get(path, (0, 0))
                new = share(self.objects[path])
                shares[path] = new
                self._totals[1] += new[0] - old[0]
                self._totals[2] += new[1] - old[1]
            self._totals[3] = len(self._changes)
        return self._totals[1], self._totals[2]


class Upload:
    def __init__(self, token, container, path, head):
        self.token = token
        self.container = container
        self.path = path
        self.head = head            # what the upload-URI request said
        self.held = 0
        self.receiving = 0          # bytes held so far while a body is still arriving
        self.lock = threading.Lock()  # one body at a time per upload URI


class Store:
    def __init__(self, root):
        self.root = root
        self.blobs = os.path.join(root, "blobs")
        self.partial = os.path.join(root, "uploads")
        self.framed = os.path.join(root, "framed")
        for d in (self.blobs, self.partial, self.framed):
            os.makedirs(d, exist_ok=True)
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.containers = {}
        self.uploads = {}
        self.last_change_ns = 0   # time.monotonic_ns() of the last version stored
        self.next_vid = 1
        self.next_oid = 1
        self.page_size = 1000
        self.lease = 25.0
        self.load()

    # persistence: the index beside the stored bytes, written on a clean stop
    def load(self):
        path = os.path.join(self.root, "index.json")
        if not os.path.exists(path):
            return
        with open(path) as f:
            d = json.load(f)
        self.next_vid, self.next_oid = d["next_vid"], d["next_oid"]
        for c in d["containers"]:
            cont = Container(c["cid"])
            cont.metadata, cont.ordinal = c["metadata"], c["ordinal"]
            cont.backup_sets = {int(k): v for k, v in c["backup_sets"].items()}
            for o in c["objects"]:
                obj = NamedObject(o["oid"], o["path"], o["directory"])
                obj.versions = [Version.from_json(v) for v in o["versions"]]
                obj.rank = len(cont.objects)
                cont.objects[obj.path] = obj
            self.containers[cont.cid] = cont

    def save(self):
        with self.lock:
            d = {"next_vid": self.next_vid, "next_oid": self.next_oid, "containers": [
                {"cid": c.cid, "metadata": c.metadata, "ordinal": c.ordinal,
                 "backup_sets": c.backup_sets,
                 "objects": [o.to_json() for o in c.objects.values()]}
                for c in self.containers.values()]}
        tmp = os.path.join(self.root, "index.json.tmp")
        with open(tmp, "w") as f:
            json.dump(d, f)
        os.replace(tmp, os.path.join(self.root, "index.json"))

    def container(self, cid):
        cont = self.containers.get(cid)
        if cont is None:
            raise Answer(404, "no such container")
        return cont

    def add_container(self, cid):
        with self.lock:
            return self.containers.setdefault(cid, Container(cid))

    def new_version(self, cont, obj):
        """A version stamped with the next ordinal; its time stamp is unique within the object."""
        v = Version(self.next_vid)
        self.next_vid += 1
        cont.ordinal += 1
        v.ordinal = cont.ordinal
        now = int(time.time())
        last = obj.current.stime if obj.current else 0
        v.stime = max(now, last + 1)
        v.mtime = v.ctime = v.stime
        v.credential = secrets.token_hex(8)
        cont._unindexed.append((obj, v))
        cont.version_made(obj.path, v.ordinal)
        self.last_change_ns = time.monotonic_ns()
        return v

    def object(self, cont, path, directory):
        obj = cont.objects.get(path)
        if obj is None:
            obj = NamedObject(str(self.next_oid), path, directory)
            self.next_oid += 1
            obj.rank = len(cont.objects)
            cont.objects[path] = obj
            cont.object_made(path)
        return obj

    def find_object_id(self, cont, object_id):
        """The first stored version (objects in the order made, then versions in order) whose
        content has object_id, as (object, version); (None, None) when none. Called with the lock
        held."""
        self.catch_up(cont)
        held = cont._by_object_id.get(object_id)
        return (held[1], held[2]) if held else (None, None)

    def credential_allows(self, cont, credential, object_id):
        """Whether some version of the container has this credential and content object_id.
        Called with the lock held."""
        self.catch_up(cont)
        return object_id in cont._by_credential.get(credential, ())

    def catch_up(self, cont):
        """Brings the container's indexes by object id and by credential up to date: made from
        the whole store once, then taking in only the versions made since, instead of a walk
        over the whole store for every upload and every read by id. Called with the lock held."""
        def take_in(obj, v, place):
            cont._by_credential.setdefault(v.credential, set()).add(v.object_id)
            if not v.deleted and v.blob:
                key = (obj.rank, place)
                held = cont._by_object_id.get(v.object_id)
                if held is None or key < held[0]:
                    cont._by_object_id[v.object_id] = (key, obj, v)

        if cont._by_object_id is None:
            cont._by_object_id, cont._by_credential, cont._unindexed = {}, {}, []
            for obj in cont.objects.values():
                for place, v in enumerate(obj.versions):
                    take_in(obj, v, place)
            return
        waiting = []
        for obj, v in cont._unindexed:
            try:
                place = obj.versions.index(v)
            except ValueError:      # made, not yet added: taken in once it is
                waiting.append((obj, v))
                continue
            take_in(obj, v, place)
        cont._unindexed = waiting

    def commit(self, cont, path, blob_path, encoding, kind, final_size, metadata, object_id=None,
               previous=None, held=None):
        """Stores the bytes in blob_path (moved into the store) as the new version of path.
        previous, when given, is the object id the uploader based its content on: checked again
        here, under the lock, because another upload may have landed while this body arrived.
        held, when given, is (SHA-1 in hexadecimal, length) of those bytes, known already."""
        if held is not None:
            hexdigest, stored_len = held
        else:
            digest = hashlib.sha1()
            with open(blob_path, "rb") as f:
                for piece in iter(lambda: f.read(PIECE), b""):
                    digest.update(piece)
            hexdigest, stored_len = digest.hexdigest(), os.path.getsize(blob_path)
        with self.lock:
            obj = cont.objects.get(path)
            if obj is not None and obj.directory and not obj.deleted:
                raise Answer(409, "a directory has that name")
            if kind == "patch" and (obj is None or obj.deleted):
                raise Answer(409, "a patch needs a stored version to apply to", CONFLICT)
            self.require_previous(obj, previous)
            obj = self.object(cont, path, False)
            obj.directory = False
            v = self.new_version(cont, obj)
            v.kind = kind
            v.blob = "%d" % v.vid
            os.replace(blob_path, os.path.join(self.blobs, v.blob))
            v.encoding = encoding
            v.size = final_size if final_size is not None else stored_len
            v.patch_size = stored_len if kind == "patch" else None
            v.object_id = object_id or hexdigest
            v.take_metadata(metadata)
            obj.versions.append(v)
            self.changed.notify_all()
            return obj, v

    @staticmethod
    def require_previous(obj, previous):
        """Refuses an upload based on a version that is no longer the current one (call locked)."""
        if previous is None:
            return
        current = obj.current if obj else None
        if current is None or current.deleted or current.object_id != previous:
            raise Answer(409, "the previous object id is not the stored one", CONFLICT)

    def reuse(self, cont, path, source, metadata, previous=None):
        """A new version of path whose content is already held under another version."""
        with self.lock:
            self.require_previous(cont.objects.get(path), previous)
            obj = self.object(cont, path, False)
            v = self.new_version(cont, obj)
            for name in ("kind", "blob", "encoding", "size", "patch_size", "object_id"):
                setattr(v, name, getattr(source, name))
            v.take_metadata(metadata)
            obj.versions.append(v)
            self.changed.notify_all()
            return obj, v

    def make_dir(self, cont, path, metadata):
        with self.lock:
            v = self.new_directory(cont, path, metadata)
            self.changed.notify_all()
            return v

    def new_directory(self, cont, path, metadata):
        """A directory version of path (called with the lock held)."""
        obj = cont.objects.get(path)
        if obj is not None and not obj.directory and not obj.deleted:
            raise Answer(409, "a file has that name")
        obj = self.object(cont, path, True)
        obj.directory = True
        v = self.new_version(cont, obj)
        v.take_metadata(metadata)
        obj.versions.append(v)
        return v

    def make_parents(self, cont, path, metadata, top):
        """Makes the directories below the folder top that path lies in and that the container
        lacks (or holds deleted), from the top down, as a device makes a folder before it stores
        anything into it; top itself (a client's kept folder, which it never stores as an object
        of its own) and what lies above it are left as they are. Called with the lock held. A
        file in the way answers 409 before anything is made; the number of directories made."""
        top = top.rstrip("/")
        if not path.startswith(top + "/"):
            raise ValueError("%r is not below %r" % (path, top or "/"))
        parts = path[len(top) + 1:].strip("/").split("/")[:-1]
        folders = [top + "/" + "/".join(parts[:i + 1]) for i in range(len(parts))]
        missing = []
        for folder in folders:
            obj = cont.objects.get(folder)
            if obj is None or obj.deleted:
                missing.append(folder)
            elif not obj.directory:
                raise Answer(409, "a file has the name of a folder above it: %s" % folder)
        for folder in missing:
            self.new_directory(cont, folder, metadata)
        return len(missing)

    def delete(self, cont, path, directory, metadata):
        with self.lock:
            first = self.delete_held(cont, path, directory, metadata)
            self.changed.notify_all()
            return first

    def delete_held(self, cont, path, directory, metadata):
        """Deletion versions of path and, for a directory, of everything below it (called with
        the lock held); the first of them."""
        obj = cont.objects.get(path)
        if obj is None or obj.deleted:
            raise Answer(404, "no such object")
        if obj.directory != directory:
            raise Answer(409, "the object is a %s" % ("directory" if obj.directory else "file"))
        victims = [obj]
        if directory:
            below = path.rstrip("/") + "/"
            victims += [o for p, o in sorted(cont.objects.items())
                        if p.startswith(below) and not o.deleted]
        first = None
        for o in victims:
            v = self.new_version(cont, o)
            v.deleted = True
            if metadata is not None:
                v.metadata = dict(metadata)
            o.versions.append(v)
            first = first or v
        return first

    def move(self, cont, source, target, metadata, top="/"):
        """Another device's rename of a file or folder as it reaches the service: the folders
        below top that target lies in made where missing (see make_parents), the object (a
        folder with everything live below it) stored again under the new name with the same
        content, modification time and metadata (metadata's entries replacing the ones of the
        same name), then the old name deleted. A file stored as a patch moves with the versions
        its content stands on. Returns the number of objects stored under the new name."""
        with self.lock:
            obj = cont.objects.get(source)
            if obj is None or obj.deleted:
                raise Answer(404, "no such object")
            if target == source or target.startswith(source.rstrip("/") + "/"):
                raise Answer(409, "a folder cannot move into itself")
            moving = [(source, obj)]
            if obj.directory:
                below = source.rstrip("/") + "/"
                moving += [(p, o) for p, o in sorted(cont.objects.items(),
                                                     key=lambda item: item[0].encode())
                           if p.startswith(below) and not o.deleted]
            # Everything is checked before the first version is stored: a file whose content
            # cannot be read back (a broken patch chain) stops the move with nothing done.
            plans = []
            for path, o in moving:
                new_path = target + path[len(source):]
                held = cont.objects.get(new_path)
                if held is not None and not held.deleted:
                    raise Answer(409, "the new name is taken: %s" % new_path)
                links = None
                if not o.directory:
                    links = [o.current]
                    if o.current.kind == "patch":
                        links = self.chain(o, o.current)
                plans.append((new_path, o, links))
            self.make_parents(cont, target, metadata, top)
            for path, o, links in plans:
                if links is None:
                    meta = dict(o.current.metadata, **metadata)
                    self.new_directory(cont, path, meta).mtime = o.current.mtime
                    continue
                copy = self.object(cont, path, False)
                copy.directory = False
                for link in links:
                    v = self.new_version(cont, copy)
                    for name in ("kind", "blob", "encoding", "size", "patch_size", "object_id"):
                        setattr(v, name, getattr(link, name))
                    v.take_metadata(dict(link.metadata, **metadata))
                    v.mtime = link.mtime
                    copy.versions.append(v)
            self.delete_held(cont, source, obj.directory, metadata)
            self.changed.notify_all()
            return len(plans)

    def chain(self, obj, v):
        """The versions whose containers make v's file: the last baseline before it, then each
        patch up to v (a patch is stored only on the version current at the time). Called with
        the store's lock held."""
        at = obj.versions.index(v)
        links = []
        for w in reversed(obj.versions[:at + 1]):
            if w.deleted or not w.blob or w.encoding != "x-pallox":
                raise Answer(500, "the version's patch chain is broken")
            links.append(w)
            if w.kind != "patch":
                return list(reversed(links))
        raise Answer(500, "the version's patch chain has no baseline")

    def whole_copy(self, links):
        """The framed form of the whole file of the last of links, made once per version."""
        v = links[-1]
        out = os.path.join(self.framed, v.blob + ".whole")
        if not os.path.exists(out):
            tmp = out + ".%d.tmp" % threading.get_ident()
            containerform.write_whole([os.path.join(self.blobs, w.blob) for w in links], tmp)
            os.replace(tmp, out)
        return out

    def framed_copy(self, v):
        """The framed form of a stored container, made once per version."""
        out = os.path.join(self.framed, v.blob)
        if not os.path.exists(out):
            tmp = out + ".%d.tmp" % threading.get_ident()
            containerform.Container(os.path.join(self.blobs, v.blob)).write_framed(tmp)
            os.replace(tmp, out)
        return out


# ---------------------------------------------------------------------------------------------
# Faults a test asks for

class Faults:
    KINDS = ("drop", "status", "move", "close", "slow", "answer", "corrupt")

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, spec):
        kind = spec.get("kind")
        if kind not in self.KINDS:
            raise ValueError("unknown fault kind %r" % kind)
        spec = dict(spec)
        spec.setdefault("count", 1)
        with self.lock:
            self.items.append(spec)

    def clear(self):
        with self.lock:
            self.items = []

    def take(self, method, path, listener, kinds):
        """The first armed fault of one of kinds that matches the request; uses up one count."""
        with self.lock:
            for f in self.items:
                if f["kind"] not in kinds:
                    continue
                if f.get("method") and f["method"] != method:
                    continue
                if not path.startswith(f.get("match", "/")):
                    continue
                if f.get("listener") and f["listener"] != listener:
                    continue
                f["count"] -= 1
                if f["count"] <= 0:
                    self.items.remove(f)
                return dict(f)
        return None


class DropConnection(Exception):
    pass


def corrupted(data, sent, fault):
    """data, the answer's body bytes from offset sent on, with the bytes the corrupt fault names
    (from "after", "length" of them or to the end) inverted."""
    first = int(fault.get("after", 0))
    length = fault.get("length")
    end = first + int(length) if length is not None else None
    lo = max(first - sent, 0)
    hi = len(data) if end is None else min(end - sent, len(data))
    if lo >= hi:
        return data
    return data[:lo] + bytes(b ^ 0xFF for b in data[lo:hi]) + data[hi:]


# ---------------------------------------------------------------------------------------------
# Requests

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"

    def version_string(self):
        # The storage listeners may present another product (the client checks its version).
        if self.server.name != "sso" and self.app.server_header:
            return self.app.server_header
        return self.server_version
    timeout = 120

    # -- plumbing -----------------------------------------------------------------------------

    def log_message(self, fmt, *args):
        if self.server.app.verbose:
            sys.stderr.write("standin: " + (fmt % args) + "\n")

    @property
    def app(self):
        return self.server.app

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except DropConnection:
            self.close_connection = True
            drop = getattr(self, "request_drop", None) or {}
            try:
                if drop.get("hangup"):
                    self.hang_up(float(drop.get("pause", 0)))
                else:
                    self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def parse_request(self):
        """http.server's reading of the request line and header block, the block read by
        read_headers: the email package's parser, which http.server uses for it, costs more
        processor time than all the rest of a small request (a long poll, an upload's answer)."""
        self.command = None
        self.request_version = version = self.default_request_version
        self.close_connection = True
        self.requestline = str(self.raw_requestline, "iso-8859-1").rstrip("\r\n")
        words = self.requestline.split()
        if not words:
            return False
        if len(words) >= 3:
            version = words[-1]
            try:
                if not version.startswith("HTTP/"):
                    raise ValueError
                number = version.split("/", 1)[1].split(".")
                if len(number) != 2:
                    raise ValueError
                number = int(number[0]), int(number[1])
            except (ValueError, IndexError):
                self.send_error(HTTPStatus.BAD_REQUEST, "Bad request version (%r)" % version)
                return False
            if number >= (1, 1) and self.protocol_version >= "HTTP/1.1":
                self.close_connection = False
            if number >= (2, 0):
                self.send_error(HTTPStatus.HTTP_VERSION_NOT_SUPPORTED,
                                "Invalid HTTP version (%s)" % version.split("/", 1)[1])
                return False
            self.request_version = version
        if not 2 <= len(words) <= 3:
            self.send_error(HTTPStatus.BAD_REQUEST,
                            "Bad request syntax (%r)" % self.requestline)
            return False
        command, path = words[:2]
        if len(words) == 2:
            self.close_connection = True
            if command != "GET":
                self.send_error(HTTPStatus.BAD_REQUEST,
                                "Bad HTTP/0.9 request type (%r)" % command)
                return False
        self.command, self.path = command, path
        if self.path.startswith("//"):
            self.path = "/" + self.path.lstrip("/")   # never taken for a scheme-relative URI
        try:
            self.headers = self.read_headers()
        except http.client.LineTooLong as err:
            self.send_error(HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE, "Line too long",
                            str(err))
            return False
        except http.client.HTTPException as err:
            self.send_error(HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE, "Too many headers",
                            str(err))
            return False
        conntype = self.headers.get("Connection", "").lower()
        if conntype == "close":
            self.close_connection = True
        elif conntype == "keep-alive" and self.protocol_version >= "HTTP/1.1":
            self.close_connection = False
        if (self.headers.get("Expect", "").lower() == "100-continue"
                and self.protocol_version >= "HTTP/1.1"
                and self.request_version >= "HTTP/1.1"):
            return self.handle_expect_100()
        return True

    def read_headers(self):
        """The header block as http.server's email parser gives it (the same names and values, in
        the order sent). Lines in the plain form (every line the client and curl send) are taken
        apart here; a block with any other line (one folded on to the next, one without a name or
        colon, one cut short by the end of the stream) goes to the email parser whole, so that it
        is read exactly as before."""
        lines = []
        while True:
            line = self.rfile.readline(HEADER_LINE_MAX + 1)
            if len(line) > HEADER_LINE_MAX:
                raise http.client.LineTooLong("header line")
            lines.append(line)
            if len(lines) > HEADERS_MAX:
                raise http.client.HTTPException("got more than %d headers" % HEADERS_MAX)
            if line in (b"\r\n", b"\n", b""):
                break
        texts = [line.decode("iso-8859-1") for line in lines]
        if lines[-1] == b"" or not all(HEADER_LINE.fullmatch(t) for t in texts[:-1]):
            return email.parser.Parser(_class=self.MessageClass).parsestr("".join(texts))
        message = self.MessageClass()
        for text in texts[:-1]:
            name, value = text.split(":", 1)
            message.set_raw(name, value.lstrip(" \t").rstrip("\r\n"))
        message.set_payload("")
        return message

    def date_time_string(self, timestamp=None):
        # Every answer carries a Date: made once a second instead of for each answer.
        if timestamp is not None:
            return super().date_time_string(timestamp)
        now = int(time.time())
        held = Handler._date
        if held[0] != now:
            held = (now, super().date_time_string(now))
            Handler._date = held
        return held[1]
    _date = (None, "")

    def hang_up(self, pause):
        """Ends the sending side as a peer that goes away would: a FIN and, over TLS, no close
        notification (the socket is shut below the TLS layer). What the client still sends is
        read and dropped, after `pause` seconds, until it closes (at most 30 s), so that the
        client sees the end of the stream and not a reset."""
        sock = self.connection
        if isinstance(sock, ssl.SSLSocket):
            sock = socket.socket(fileno=os.dup(sock.fileno()))
        try:
            sock.shutdown(socket.SHUT_WR)
            time.sleep(pause)
            sock.settimeout(1)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    if not sock.recv(1 << 16):
                        break
                except socket.timeout:
                    continue
        finally:
            if sock is not self.connection:
                sock.close()

    def send_error(self, code, message=None, explain=None):
        # Only the HTTP parser calls this (a request line or header block it cannot read): such
        # a request departs from the client's form too, so it is recorded like any refusal.
        self.app.record_refusal(self, "unreadable request: %s" % (message or code))
        if getattr(self, "request_version", "HTTP/0.9") == "HTTP/0.9":
            self.request_version = "HTTP/1.1"   # answer with a status line all the same
        self.close_connection = True
        super().send_error(400, message, explain)

    def do_GET(self):
        if self.path.startswith("/_standin/"):
            self.dispatch()
            return
        with self.app.counting(not self.path.startswith("/events/")):
            self.dispatch()

    do_HEAD = do_PUT = do_POST = do_DELETE = do_GET

    def __getattr__(self, name):
        # Any other method reaches the same dispatcher, which refuses it.
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)

    def dispatch(self):
        target = self.path
        path, _, query = target.partition("?")
        self.raw_query = query
        self.body_read = False
        self.extra_headers = {}
        self.response_drop = None
        self.request_drop = None
        self.stall = None
        self.corrupt = None
        self.body_sent = 0
        if path.startswith("/_standin/"):
            self.control(path, query)
            return
        self.app.record_request(self)
        try:
            segments = path.split("/")
            if segments[0] != "" or len(segments) < 2:
                raise Refused("request target is no absolute path")
            for raw in segments[1:]:
                if not SEGMENT.fullmatch(raw):
                    raise Refused("path segment %r has a character that is sent escaped" % raw)
            try:
                segments = [urllib.parse.unquote(s, errors="strict") for s in segments[1:]]
            except UnicodeDecodeError:
                raise Refused("path segment is no UTF-8 text")
            self.segments = segments
            if segments[0] in ("client", "login"):
                self.apply_pre_faults(path)
                self.app.account.handle(self)
                return
            # The sign-in page is a browser's request, its query in the page's own order.
            browser_page = (self.server.name == "sso" and len(segments) == 2
                            and segments[1] == "authorize")
            self.query = [] if browser_page else self.parse_query(query)
            self.apply_pre_faults(path)
            api = segments[0]
            route = {"namedObjects": self.named_objects, "container": self.container_call,
                     "objects": self.objects_call, "backupSets": self.backup_sets,
                     "events": self.events, "uploads": self.upload_call}.get(api)
            if self.server.name == "sso":   # the sign-on service's own listeners (sso.py)
                route = lambda: self.app.sso.route(self)
            if route is None:
                raise Refused("no such API: /%s" % api)
            route()
        except Refused as e:
            self.app.record_refusal(self, str(e))
            self.send_text(400, "refused: %s" % e, close=True)
        except Answer as e:
            self.skip_body()
            self.send_text(e.status, e.text, headers=e.headers)
        except (DropConnection, ConnectionError, ssl.SSLError, socket.timeout):
            raise
        except Exception as e:  # a fault of the stand-in itself: say so instead of hanging up
            import traceback
            traceback.print_exc()
            self.send_text(500, "stand-in failure: %r" % e, close=True)

    def parse_query(self, query):
        if not query:
            return []
        pairs = []
        for part in query.split("&"):
            name, eq, value = part.partition("=")
            if not eq or not name:
                raise Refused("query part %r is no name=value pair" % part)
            try:
                # The client writes a space in a query value as "+" and a plus as "%2B".
                pairs.append((urllib.parse.unquote_plus(name, errors="strict"),
                              urllib.parse.unquote_plus(value, errors="strict")))
            except UnicodeDecodeError:
                raise Refused("query part %r is no UTF-8 text" % part)
        names = [n for n, _ in pairs]
        if names != sorted(names, key=str.lower):
            raise Refused("query parameters out of order: %s" % ", ".join(names))
        return pairs

    def header_values(self):
        """The request's headers by lower-case name, each a list of its values in the order sent;
        made once per request instead of a walk over every header for each one asked for."""
        held = getattr(self, "_header_values", None)
        if held is None or held[0] is not self.headers:
            values = {}
            for name, value in self.headers.raw_items():
                values.setdefault(name.lower(), []).append(value)
            held = (self.headers, values)
            self._header_values = held
        return held[1]

    def header(self, name):
        values = self.header_values().get(name.lower(), ())
        if len(values) > 1:
            raise Refused("header %s given %d times" % (name, len(values)))
        return values[0] if values else None

    def check_headers(self, allowed=(), required=()):
        """Refuses a request that carries a header outside allowed + the transport's own ones,
        or lacks one of required."""
        allowed = {a.lower() for a in allowed} | {r.lower() for r in required} | COMMON_HEADERS
        values = self.header_values()
        seen = set()
        for name, _ in self.headers.raw_items():
            key = name.lower()
            if key in seen:
                continue
            seen.add(key)
            if key not in allowed:
                raise Refused("header %s is not part of this request" % name)
            if len(values[key]) > 1:
                raise Refused("header %s given %d times" % (name, len(values[key])))
        for name in required:
            if self.header(name) is None:
                raise Refused("header %s is missing" % name)
        if self.header("Host") is None:
            raise Refused("header Host is missing")

    def check_query(self, allowed=(), required=(), repeatable=()):
        seen = {}
        for name, value in self.query:
            if name not in allowed and name not in required:
                raise Refused("query parameter %s is not part of this request" % name)
            if name in seen and name not in repeatable:
                raise Refused("query parameter %s given twice" % name)
            seen[name] = value
        for name in required:
            if name not in seen:
                raise Refused("query parameter %s is missing" % name)
        return seen

    def no_body(self):
        length = self.header("Content-Length")
        if self.header("Transfer-Encoding") is not None:
            raise Refused("a body in a transfer coding is not part of this request")
        if length is not None:
            raise Refused("Content-Length on a request without body")

    def zero_body(self):
        if self.header("Transfer-Encoding") is not None:
            raise Refused("a body in a transfer coding is not part of this request")
        if self.header("Content-Length") != "0":
            raise Refused("Content-Length 0 is required")

    def body_length(self):
        if self.header("Transfer-Encoding") is not None:
            raise Refused("a body in a transfer coding is not part of this request")
        text = self.header("Content-Length")
        if text is None or not text.isdigit():
            raise Refused("Content-Length is missing or not a number")
        return int(text)

    def decimal(self, name, text, signed=False):
        pattern = r"-?[0-9]+" if signed else r"[0-9]+"
        if text is None or not re.fullmatch(pattern, text):
            raise Refused("%s is not a decimal number: %r" % (name, text))
        return int(text)

    def container_id(self, text):
        return self.app.store.container(self.decimal("container id", text))

    def read_body(self, length, sink=None, drop_after=None, progress=None):
        """Reads the body into sink (a file) or discards it; drop_after cuts the connection
        after that many bytes; progress, when given, is told the bytes read so far."""
        left = length
        got = 0
        while left:
            want = min(left, PIECE)
            if drop_after is not None:
                want = min(want, drop_after - got)
                if want <= 0:
                    if sink:
                        sink.flush()
                    raise DropConnection()
            piece = self.rfile.read(want)
            if not piece:
                if sink:
                    sink.flush()
                raise DropConnection()
            if sink:
                sink.write(piece)
            got += len(piece)
            left -= len(piece)
            if progress:
                progress(got)
        self.body_read = True
        if drop_after is not None and got >= drop_after:
            raise DropConnection()

    def read_small_body(self, length):
        """A body of at most PIECE bytes, read whole into memory."""
        data = self.rfile.read(length) if length else b""
        if len(data) != length:
            raise DropConnection()
        self.body_read = True
        return data

    def skip_body(self):
        if self.body_read:
            return
        length = self.headers.get("Content-Length")
        if length and length.isdigit() and int(length) <= 1 << 34:
            self.read_body(int(length))
        elif length:
            self.close_connection = True

    # -- answers ------------------------------------------------------------------------------

    def start_answer(self, status, headers, length, close=False, body=None):
        """The status line and headers; body, when given, goes out with them in one write (one
        TLS record, one send) unless a fault is set to change or cut it, as a service sends a
        small answer."""
        self.send_response(status)
        for name, value in list(headers.items()) + list(self.extra_headers.items()):
            self.send_header(name, str(value))
        if length is not None:
            self.send_header("Content-Length", str(length))
        if close or self.extra_headers.get("Connection") == "close":
            self.close_connection = True
            if "Connection" not in self.extra_headers:
                self.send_header("Connection", "close")
        if body and self.command != "HEAD" and self.plain_body():
            self._headers_buffer.append(b"\r\n" + body)
            self.flush_headers()
            self.body_sent = getattr(self, "body_sent", 0) + len(body)
            return True
        self.end_headers()
        return False

    def plain_body(self):
        """Whether the answer's body goes out as it is: no fault changes, stalls or cuts it."""
        return (getattr(self, "corrupt", None) is None and getattr(self, "stall", None) is None
                and getattr(self, "response_drop", None) is None)

    def send_text(self, status, text, headers=None, close=False):
        data = text.encode() if isinstance(text, str) else text
        if self.start_answer(status, dict(headers or {}), len(data), close, data):
            return
        if self.command != "HEAD":
            self.write_body(data)

    def write_body(self, data):
        corrupt = getattr(self, "corrupt", None)
        if corrupt is not None:
            data = corrupted(data, self.body_sent, corrupt)
        stall = self.stall
        if stall is not None and self.body_sent + len(data) >= int(stall["after"]):
            cut = int(stall["after"]) - self.body_sent
            self.wfile.write(data[:cut])
            self.wfile.flush()
            self.body_sent += cut
            data = data[cut:]
            self.stall = None
            time.sleep(float(stall.get("delay", 1.0)))
        fault = self.response_drop
        if fault is not None:
            left = fault["after"] - self.body_sent
            if len(data) >= left:
                self.wfile.write(data[:max(left, 0)])
                self.wfile.flush()
                raise DropConnection()
        self.wfile.write(data)
        self.body_sent += len(data)

    def send_file(self, status, headers, path, first, length):
        if self.command != "HEAD" and length <= SMALL_FILE and self.plain_body():
            with open(path, "rb") as f:
                f.seek(first)
                data = f.read(length)
            if len(data) == length:
                self.start_answer(status, headers, length, body=data)
                return
        self.start_answer(status, headers, length)
        if self.command == "HEAD":
            return
        with open(path, "rb") as f:
            f.seek(first)
            left = length
            while left:
                piece = f.read(min(left, PIECE))
                if not piece:
                    raise DropConnection()
                self.write_body(piece)
                left -= len(piece)

    # -- faults -------------------------------------------------------------------------------

    def apply_pre_faults(self, path):
        faults = self.app.faults
        listener = self.server.name
        self.response_drop = None
        self.body_sent = 0
        self.request_drop = None
        self.stall = None
        self.corrupt = None
        if not faults.items:
            # None armed: looked at without the lock, as a fault armed while a request is being
            # read may or may not apply to it in any case.
            return
        slow = faults.take(self.command, path, listener, ("slow",))
        if slow and int(slow.get("after", 0)) > 0:
            self.stall = slow
        elif slow:
            time.sleep(float(slow.get("delay", 1.0)))
        move = faults.take(self.command, path, listener, ("move",))
        if move:
            target = move.get("to", "alt")
            base = self.app.base_uri(self.server.scheme, target) if "://" not in target else target
            location = base.rstrip("/") + self.path
            raise Answer(int(move.get("status", 301)), "moved", {"Location": location})
        status = faults.take(self.command, path, listener, ("status",))
        if status:
            headers = {}
            if status.get("error_code"):
                headers["X-Extended-Error-Code"] = status["error_code"]
            raise Answer(int(status.get("status", 503)), "injected fault", headers)
        answer = faults.take(self.command, path, listener, ("answer",))
        if answer:
            # A canned answer in place of the call's own (e.g. an event the service never sends).
            raise Answer(int(answer.get("status", 200)), answer.get("body", ""))
        close = faults.take(self.command, path, listener, ("close",))
        if close:
            self.extra_headers["Connection"] = "close"
        corrupt = faults.take(self.command, path, listener, ("corrupt",))
        if corrupt:
            self.corrupt = corrupt
        drop = faults.take(self.command, path, listener, ("drop",))
        if drop:
            has_body = (self.headers.get("Content-Length") or "0") != "0"
            side = drop.get("side", "request" if has_body else "response")
            if side == "response":
                if int(drop.get("after", 0)) <= 0:
                    raise DropConnection()   # not even the status line goes out
                self.response_drop = drop
            else:
                self.request_drop = drop

    # -- /namedObjects ------------------------------------------------------------------------

    def named_objects(self):
        seg = self.segments
        if len(seg) == 2:
            if self.command not in ("GET", "HEAD"):
                raise Refused("%s on a listing" % self.command)
            self.check_headers(allowed=("Range", "If-Range", "If-Match"),
                               required=("Accept-Encoding",))
            if self.header("Accept-Encoding") != "deflate":
                raise Refused("a listing asks for Accept-Encoding deflate alone")
            self.no_body()
            cont = self.container_id(seg[1])
            if any(name == "Aggregate" for name, _ in self.query):
                self.aggregate(cont)
            else:
                self.listing(cont)
            return
        if len(seg) != 3 or seg[2] == "":
            raise Refused("object path is not one segment")
        cont = self.container_id(seg[1])
        name = seg[2]
        if self.command in ("GET", "HEAD"):
            self.read_named(cont, name)
        elif self.command == "PUT":
            self.put_named(cont, name)
        elif self.command == "DELETE":
            self.delete_named(cont, name)
        else:
            raise Refused("%s on an object" % self.command)

    def meta_header(self, required=True):
        text = self.header("X-Meta")
        if text is None:
            if required:
                raise Refused("header X-Meta is missing")
            return None
        return parse_properties(text)

    def ids_headers(self, baseline):
        oid = self.header("X-Objectid")
        if oid is not None and (not baseline or not is_hex(oid, 40)):
            raise Refused("X-Objectid must be 40 lower-case hexadecimal characters on a baseline")
        prev = self.header("X-Previous-Objectid")
        if prev is not None and not is_hex(prev):
            raise Refused("X-Previous-Objectid is no lower-case hexadecimal text")
        return oid, prev

    def put_named(self, cont, name):
        q = self.check_query(allowed=("type",))
        kind = q.get("type")
        if kind == "directory":
            self.check_headers(allowed=("Content-Length",), required=("X-Meta",))
            self.zero_body()
            meta = self.meta_header()
            v = self.app.store.make_dir(cont, name, meta)
            self.send_text(200, "", {"X-Versionid": v.stime})
            return
        if kind in ("baseline", "patch"):
            self.check_headers(
                allowed=("Content-Length", "X-Objectid", "X-Previous-Objectid"),
                required=("X-Meta", "Content-Encoding", "X-Final-File-Size"))
            if self.header("Content-Encoding") != "x-pallox":
                raise Refused("a container upload is coded x-pallox")
            oid, prev = self.ids_headers(kind == "baseline")
            final = self.decimal("X-Final-File-Size", self.header("X-Final-File-Size"))
            meta = self.meta_header()
            length = self.body_length()
            self.check_previous(cont, name, prev)
            self.receive_whole(cont, name, length, "x-pallox", kind, final, meta, oid, prev)
            return
        if kind is not None:
            raise Refused("type=%s is not part of this request" % kind)
        # No query: an upload-URI request, or a whole plain upload of ciphertext.
        if self.header("Content-Encoding") is not None:
            self.check_headers(
                allowed=("Content-Length", "X-Objectid", "X-Previous-Objectid"),
                required=("X-Meta", "Content-Encoding"))
            if self.header("Content-Encoding") != "x-ciphertext":
                raise Refused("a plain upload without query is coded x-ciphertext")
            oid, prev = self.ids_headers(True)
            meta = self.meta_header()
            length = self.body_length()
            self.check_previous(cont, name, prev)
            self.receive_whole(cont, name, length, "x-ciphertext", "baseline", None, meta, oid,
                               prev)
            return
        self.upload_uri_request(cont, name)

    def check_previous(self, cont, name, prev):
        # Early refusal, before a body is read; the commit checks again.
        store = self.app.store
        with store.lock:
            store.require_previous(cont.objects.get(name), prev)

    def receive_whole(self, cont, name, length, encoding, kind, final, meta, oid, prev=None):
        store = self.app.store
        tmp = os.path.join(store.partial, "whole-%s" % secrets.token_hex(8))
        drop = self.request_drop
        try:
            if drop is None and length <= PIECE:
                # A small body is checked and hashed as it is held in memory and written once,
                # instead of being read back from its file for each.
                data = self.read_small_body(length)
                if encoding == "x-pallox":
                    self.check_container(tmp, final, data)
                with open(tmp, "wb") as f:
                    f.write(data)
                obj, v = store.commit(cont, name, tmp, encoding, kind, final, meta, oid, prev,
                                      held=(hashlib.sha1(data).hexdigest(), len(data)))
            else:
                with open(tmp, "wb") as f:
                    self.read_body(length, f, drop["after"] if drop else None)
                if encoding == "x-pallox":
                    self.check_container(tmp, final)
                obj, v = store.commit(cont, name, tmp, encoding, kind, final, meta, oid, prev)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
        self.send_text(201, "", {"X-Versionid": v.stime, "X-Objectid": v.object_id})

    def check_container(self, path, final, data=None):
        try:
            c = containerform.Container(path, data)
        except containerform.BadContainer as e:
            raise Refused("body is no patch container: %s" % e)
        if final is not None and c.file_size != final:
            raise Refused("X-Final-File-Size %d differs from the container's file size %d"
                          % (final, c.file_size))

    def upload_uri_request(self, cont, name):
        enc = self.header("X-Eventual-Content-Encoding")
        if enc == "x-pallox":
            patch = self.header("X-Eventual-Patch-Length") is not None
            size_header = "X-Eventual-Patch-Length" if patch else "X-Eventual-Content-Length"
            self.check_headers(allowed=("X-Objectid", "X-Previous-Objectid"),
                               required=("Content-Length", "X-Meta", "X-Eventual-Content-Encoding",
                                         size_header, "X-Final-File-Size"))
            final = self.decimal("X-Final-File-Size", self.header("X-Final-File-Size"))
        elif enc == "x-ciphertext":
            patch = False
            size_header = "X-Eventual-Content-Length"
            self.check_headers(allowed=("X-Objectid", "X-Previous-Objectid",
                                        "X-Vandril-Legacy-Patch-Headers"),
                               required=("Content-Length", "X-Meta", "X-Eventual-Content-Encoding",
                                         size_header))
            legacy = self.header("X-Vandril-Legacy-Patch-Headers")
            if legacy is not None and legacy != "true":
                raise Refused("X-Vandril-Legacy-Patch-Headers is \"true\" when sent")
            final = None
        else:
            raise Refused("an upload without query and without Content-Encoding asks for an "
                          "upload URI with X-Eventual-Content-Encoding x-pallox or x-ciphertext")
        self.zero_body()
        eventual = self.decimal(size_header, self.header(size_header))
        oid, prev = self.ids_headers(not patch)
        meta = self.meta_header()
        self.check_previous(cont, name, prev)
        store = self.app.store
        if oid is not None:
            with store.lock:
                _, held = store.find_object_id(cont, oid)
            if held is not None:
                _, v = store.reuse(cont, name, held, meta, prev)
                self.send_text(201, "", {"X-Versionid": v.stime, "X-Objectid": v.object_id})
                return
        token = secrets.token_hex(12)
        up = Upload(token, cont, name, {"encoding": enc, "length": eventual, "final": final,
                                         "kind": "patch" if patch else "baseline",
                                         "meta": meta, "oid": oid, "prev": prev})
        open(os.path.join(store.partial, token), "wb").close()
        with store.lock:
            store.uploads[token] = up
        self.send_text(307, "", {"Location": "/uploads/%s" % token})

    def read_named(self, cont, name):
        q = self.check_query(allowed=("versionId",))
        self.check_headers(allowed=("Accept-Encoding", "Range", "If-Range", "If-Match"))
        self.no_body()
        coding = self.header("Accept-Encoding")
        if coding is not None and coding != "x-pallox":
            raise Refused("a read asks for no coding or for x-pallox alone")
        store = self.app.store
        with store.lock:
            obj = cont.objects.get(name)
            if obj is None or obj.directory:
                raise Answer(404, "no such object")
            if "versionId" in q:
                vid = self.decimal("versionId", q["versionId"], signed=True)
                # A version's id is its storage time (the engine names versions by it); the
                # stand-in's own number is taken too.
                found = [v for v in obj.versions if v.stime == vid]
                if not found:
                    found = [v for v in obj.versions if v.vid == vid]
                if not found:
                    raise Answer(404, "no such version")
                v = found[0]
            else:
                v = obj.current
            if v.deleted or not v.blob:
                raise Answer(404, "the version is a deletion")
            # By path the container form is the whole file: a patch comes with what it was made
            # against (a read by object id gives the stored patch alone).
            links = None
            if coding == "x-pallox" and v.encoding == "x-pallox" and v.kind == "patch":
                links = store.chain(obj, v)
        self.serve_version(v, coding, links)

    def serve_version(self, v, coding, links=None):
        store = self.app.store
        path = os.path.join(store.blobs, v.blob)
        headers = {"X-Objectid": v.object_id, "X-Versionid": v.stime,
                   "Last-Modified": http_date(v.mtime), "Accept-Ranges": "bytes"}
        tag = '"%d"' % v.vid
        if links:
            try:
                path = store.whole_copy(links)
            except containerform.BadContainer as e:
                raise Answer(500, "cannot rebuild the version: %s" % e)
            headers["Content-Encoding"] = "x-pallox"
            tag = '"%d.w"' % v.vid
        elif coding == "x-pallox" and v.encoding == "x-pallox":
            path = store.framed_copy(v)
            headers["Content-Encoding"] = "x-pallox"
            tag = '"%d.f"' % v.vid
        elif v.encoding == "x-ciphertext":
            headers["Content-Encoding"] = "x-ciphertext"
        headers["ETag"] = tag
        total = os.path.getsize(path)
        if_match = self.header("If-Match")
        if if_match is not None and if_match != tag:
            raise Answer(412, "the entity changed")
        first, last = 0, total - 1
        status = 200
        rng = self.header("Range")
        if_range = self.header("If-Range")
        if if_range is not None and rng is None:
            raise Refused("If-Range without Range")
        if rng is not None:
            first, last = self.one_range(total)
            if if_range is not None and if_range != tag:
                first, last = 0, total - 1
            else:
                status = 206
                headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, total)
        self.send_file(status, headers, path, first, max(last - first + 1, 0))

    def delete_named(self, cont, name):
        q = self.check_query(allowed=("type",))
        if q.get("type") not in (None, "directory"):
            raise Refused("a deletion takes type=directory or no query")
        self.check_headers(allowed=("X-Meta",), required=("Content-Length",))
        self.zero_body()
        meta = self.meta_header(required=False)
        v = self.app.store.delete(cont, name, q.get("type") == "directory", meta)
        self.send_text(200, "", {"X-Versionid": v.stime})

    # -- listings -----------------------------------------------------------------------------

    def flag(self, q, name):
        value = q[name]
        if value not in ("0", "1"):
            raise Refused("%s is \"0\" or \"1\", not %r" % (name, value))
        return value == "1"

    def number(self, q, name):
        return self.decimal(name, q[name]) if name in q else None

    def listing(self, cont):
        q = self.check_query(allowed=LIST_OPTIONAL, required=LIST_FLAGS, repeatable=("FullPath",))
        opts = {name: self.flag(q, name) for name in LIST_FLAGS}
        limit = self.number(q, "Limit")
        version_limit = self.number(q, "VersionLimit")
        lower = self.number(q, "LowerMonotonicLimit")
        since = parse_limit_time(q["ModifiedSince"]) if "ModifiedSince" in q else None
        before = parse_limit_time(q["ModifiedBefore"]) if "ModifiedBefore" in q else None
        full_paths = {v for n, v in self.query if n == "FullPath"}
        prefix = q.get("Prefix", "")
        begin = q.get("BeginName", "")
        filter_valid = q.get("FilterValidFiles", "") not in ("", "0", "false")
        store = self.app.store
        page = store.page_size if limit is None else min(limit, store.page_size) or store.page_size
        parts = []
        with store.lock:
            if full_paths:
                # Only the named objects can be listed: the same order, without a walk over
                # every name the container holds.
                names = sorted((p for p in full_paths
                                if p in cont.objects and p.encode() >= begin.encode()),
                               key=lambda p: p.encode())
            elif lower is not None:
                # Only objects changed at or after the ordinal can be listed: those, in the same
                # order, without a walk over every name.
                names = sorted((p for p in cont.changed_since(lower)
                                if p.encode() >= begin.encode()), key=lambda p: p.encode())
            else:
                names, keys = cont.sorted_names()
                names = names[bisect.bisect_left(keys, begin.encode()):]
            listed = 0
            truncated = False
            next_name = ""
            for path in names:
                obj = cont.objects[path]
                if not self.selected(obj, prefix, opts, full_paths, since, before, lower,
                                     filter_valid):
                    continue
                if listed == page:
                    truncated = True
                    next_name = path
                    break
                versions = self.listed_versions(obj, opts, version_limit, lower)
                parts.append(object_xml(obj, versions, opts))
                listed += 1
            quota, count = cont.totals()
            tail = "<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false")
            if truncated:
                tail += "<NextBeginName>%s</NextBeginName>" % xml_text(next_name)
            tail += "<NextMonotonicOrdinal>%d</NextMonotonicOrdinal>" % (cont.ordinal + 1)
            tail += "<TotalQuotaUsed>%d</TotalQuotaUsed><TotalFileCount>%d</TotalFileCount>" % (
                quota, count)
        self.send_xml("ListNamedObjectsResult", parts, tail)

    def send_xml(self, root, parts, tail=""):
        """A listing document. It carries no entity tag (it is made afresh for every request),
        so a stream that repeats a cut read asks for the rest with a plain Range."""
        doc = ('<?xml version="1.0" encoding="UTF-8"?>\n<%s>' % root + "".join(parts) + tail +
               "</%s>\n" % root).encode()
        headers = {"Content-Type": "application/xml"}
        if self.header("If-Match") is not None or self.header("If-Range") is not None:
            raise Answer(412, "listings carry no entity tag")
        first, last = self.one_range(len(doc))
        if first is None:
            self.send_text(200, doc, headers)
            return
        headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, len(doc))
        self.send_text(206, doc[first:last + 1], headers)

    def one_range(self, total):
        """(first, last) of the Range header within total bytes, or (None, None) without one."""
        rng = self.header("Range")
        if rng is None:
            return None, None
        m = re.fullmatch(r"bytes=([0-9]+)-([0-9]*)", rng)
        if not m:
            raise Refused("Range is not one range of the form bytes=first-[last]")
        first = int(m.group(1))
        last = total - 1
        if m.group(2):
            last = min(int(m.group(2)), total - 1)
            if int(m.group(2)) < first:
                raise Refused("Range ends before it starts")
        if first >= total:
            raise Answer(416, "range not satisfiable", {"Content-Range": "bytes */%d" % total})
        return first, last

    @staticmethod
    def selected(obj, prefix, opts, full_paths, since, before, lower, filter_valid):
        if not obj.versions:
            return False
        if full_paths and obj.path not in full_paths:
            return False
        if prefix:
            if not obj.path.startswith(prefix) or obj.path == prefix:
                return False
            if not opts["Recurse"] and "/" in obj.path[len(prefix):].lstrip("/"):
                return False
        if obj.directory and not opts["IncludeDirectories"]:
            return False
        if obj.deleted and opts["ExcludeDeletedFiles"]:
            return False
        cur = obj.current
        if since is not None and cur.mtime < since:
            return False
        if before is not None and cur.mtime >= before:
            return False
        if lower is not None and not any(v.ordinal >= lower for v in obj.versions):
            return False
        if filter_valid and cur.invalid:
            return False
        return True

    @staticmethod
    def listed_versions(obj, opts, version_limit, lower):
        versions = list(obj.versions) if opts["IncludeVersions"] else [obj.current]
        if lower is not None:
            versions = [v for v in versions if v.ordinal >= lower]
        if opts["ExcludeDeleteVersions"]:
            versions = [v for v in versions if not v.deleted]
        if opts["ReverseVersionOrder"]:
            versions.reverse()
        if version_limit is not None:
            versions = versions[:version_limit]
        return versions

    def aggregate(self, cont):
        q = self.check_query(allowed=("Prefix", "ModifiedSince", "ModifiedBefore"),
                             required=("Aggregate", "Recurse", "IncludeDirectories",
                                       "ExcludeDeletedFiles"), repeatable=("Aggregate",))
        opts = {name: self.flag(q, name) for name in ("Recurse", "IncludeDirectories",
                                                      "ExcludeDeletedFiles")}
        wanted = [v for n, v in self.query if n == "Aggregate"]
        for w in wanted:
            if w not in AGGREGATES:
                raise Refused("unknown aggregate %r" % w)
        since = parse_limit_time(q["ModifiedSince"]) if "ModifiedSince" in q else None
        before = parse_limit_time(q["ModifiedBefore"]) if "ModifiedBefore" in q else None
        prefix = q.get("Prefix", "")
        store = self.app.store
        with store.lock:
            objs = [o for o in cont.objects.values()
                    if self.selected(o, prefix, opts, set(), since, before, None, False)]
            totals = {
                "TOTAL_FILE_SIZE": sum(o.current.size for o in objs
                                       if not o.directory and not o.deleted),
                "TOTAL_FILE_COUNT": sum(1 for o in objs if not o.directory),
                "TOTAL_DIRECTORY_COUNT": sum(1 for o in objs if o.directory),
            }
        parts = ['<Aggregate type="%s">%d</Aggregate>' % (w, totals[w]) for w in wanted]
        self.send_xml("AggregateResult", parts)

    def backup_sets(self):
        if self.command not in ("GET", "HEAD"):
            raise Refused("%s on a backup set" % self.command)
        if len(self.segments) != 3:
            raise Refused("a backup set is /backupSets/<container>/<set>")
        self.check_headers(allowed=("Range", "If-Range", "If-Match"),
                           required=("Accept-Encoding",))
        if self.header("Accept-Encoding") != "deflate":
            raise Refused("a listing asks for Accept-Encoding deflate alone")
        self.no_body()
        cont = self.container_id(self.segments[1])
        set_id = self.decimal("backup set id", self.segments[2])
        q = self.check_query(allowed=("ModifiedBefore", "Limit", "VersionLimit"),
                             required=("IncludeVersions", "ReverseVersionOrder"))
        opts = {"IncludeVersions": self.flag(q, "IncludeVersions"),
                "ReverseVersionOrder": self.flag(q, "ReverseVersionOrder"),
                "ExcludeDeleteVersions": False, "IncludeObjectId": True, "IncludeMetadata": True,
                "Recurse": True, "IncludeDirectories": True, "ExcludeDeletedFiles": False}
        limit = self.number(q, "Limit")
        version_limit = self.number(q, "VersionLimit")
        before = parse_limit_time(q["ModifiedBefore"]) if "ModifiedBefore" in q else None
        store = self.app.store
        with store.lock:
            if set_id not in cont.backup_sets:
                raise Answer(404, "no such backup set")
            prefix = cont.backup_sets[set_id]
            parts = []
            for path in sorted(cont.objects, key=lambda p: p.encode()):
                obj = cont.objects[path]
                if not self.selected(obj, prefix, opts, set(), None, None, None, False):
                    continue
                versions = [v for v in obj.versions if before is None or v.mtime < before]
                if not opts["IncludeVersions"]:
                    versions = versions[-1:]
                if opts["ReverseVersionOrder"]:
                    versions.reverse()
                if version_limit is not None:
                    versions = versions[:version_limit]
                if not versions:
                    continue
                if limit is not None and len(parts) == limit:
                    break
                parts.append(object_xml(obj, versions, opts))
        self.send_xml("ListBackupSetResult", parts, "<IsTruncated>false</IsTruncated>")

    # -- /events and /container ---------------------------------------------------------------

    def events(self):
        if self.command != "GET":
            raise Refused("%s on events" % self.command)
        if len(self.segments) != 2:
            raise Refused("events are /events/<container>")
        self.check_headers()
        self.no_body()
        if self.query:
            raise Refused("events take no query")
        cont = self.container_id(self.segments[1])
        store = self.app.store
        with store.lock:
            start = cont.ordinal
            deadline = time.monotonic() + store.lease
            while cont.ordinal == start and not self.app.stopping:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                store.changed.wait(min(left, 0.5))
            changed = cont.ordinal != start
            ordinal = cont.ordinal
        self.send_text(200, "%s: %d" % ("1" if changed else "0", ordinal))

    def container_call(self):
        if len(self.segments) != 2:
            raise Refused("container metadata is /container/<container>")
        if self.query:
            raise Refused("container metadata takes no query")
        cont = self.container_id(self.segments[1])
        store = self.app.store
        if self.command == "HEAD":
            self.check_headers(allowed=("X-Meta-List",))
            self.no_body()
            names_text = self.header("X-Meta-List")
            with store.lock:
                values = dict(cont.metadata)
            if names_text is not None:
                names = parse_name_list(names_text)
                if names is None:
                    raise Refused("X-Meta-List is no list of names")
                values = {n: values[n] for n in names if n in values}
            self.send_text(200, "", {"X-Meta": write_properties(values)})
        elif self.command == "POST":
            self.check_headers(required=("X-Meta", "Content-Length"))
            self.zero_body()
            values = self.meta_header()
            with store.lock:
                cont.metadata.update(values)
            self.send_text(200, "")
        else:
            raise Refused("%s on container metadata" % self.command)

    # -- /objects ----------------------------------------------------------------------------

    def objects_call(self):
        if self.command not in ("GET", "HEAD"):
            raise Refused("%s on an object by id" % self.command)
        if len(self.segments) != 3:
            raise Refused("an object by id is /objects/<container>/<object id>")
        if self.query:
            raise Refused("a read by id takes no query")
        self.check_headers(allowed=("Accept-Encoding", "Range", "If-Range", "If-Match"),
                           required=("X-Vandril-Object-Credential",))
        self.no_body()
        coding = self.header("Accept-Encoding")
        if coding is not None and coding not in ENCODINGS:
            raise Refused("a read by id asks for one coding")
        cont = self.container_id(self.segments[1])
        store = self.app.store
        with store.lock:
            _, v = store.find_object_id(cont, self.segments[2])
        if v is None:
            raise Answer(404, "no such object")
        credential = self.header("X-Vandril-Object-Credential")
        with store.lock:
            granted = store.credential_allows(cont, credential, v.object_id)
        if not granted:
            raise Answer(403, "wrong object credential")
        self.serve_version(v, coding)

    # -- upload URIs --------------------------------------------------------------------------

    def upload_call(self):
        if len(self.segments) != 2:
            raise Refused("an upload URI is /uploads/<token>")
        if self.query:
            raise Refused("an upload URI takes no query")
        store = self.app.store
        with store.lock:
            up = store.uploads.get(self.segments[1])
        if self.command == "HEAD":
            self.check_headers()
            self.no_body()
            if up is None:
                raise Answer(404, "no such upload")
            self.start_answer(200, {}, up.held)
            return
        if self.command != "PUT":
            raise Refused("%s on an upload URI" % self.command)
        if up is None:
            self.check_headers(allowed=("Content-Length", "Content-Encoding", "Content-Range",
                                        "X-Meta", "X-Objectid", "X-Previous-Objectid"))
            raise Answer(404, "no such upload")
        head = up.head
        if head["encoding"] == "x-ciphertext":
            self.check_headers(allowed=("Content-Range", "X-Objectid", "X-Previous-Objectid"),
                               required=("Content-Length", "Content-Encoding", "X-Meta"))
        else:
            self.check_headers(allowed=("Content-Range",),
                               required=("Content-Length", "Content-Encoding"))
        if self.header("Content-Encoding") != head["encoding"]:
            raise Refused("the upload is coded %s" % head["encoding"])
        length = self.body_length()
        total = head["length"]
        rng = self.header("Content-Range")
        first = 0
        if rng is not None:
            m = re.fullmatch(r"bytes ([0-9]+)-([0-9]+)/([0-9]+)", rng)
            if not m:
                raise Refused("Content-Range is not bytes first-last/length")
            first, last, instance = (int(g) for g in m.groups())
            if first == 0:
                raise Refused("an upload from offset 0 carries no Content-Range")
            if instance != total or last != total - 1:
                raise Refused("Content-Range %s does not end the announced %d bytes" % (rng, total))
        if first + length != total:
            raise Refused("Content-Length %d from %d does not reach the announced %d bytes"
                          % (length, first, total))
        partial = os.path.join(store.partial, up.token)
        with up.lock:
            if first != up.held and first != 0:
                raise Answer(416, "the upload holds %d bytes, not %d" % (up.held, first))
            drop = self.request_drop
            with open(partial, "r+b") as f:
                f.seek(first)
                f.truncate(first)
                def arriving(got, up=up, first=first):
                    up.receiving = first + got
                try:
                    self.read_body(length, f, drop["after"] if drop else None, arriving)
                finally:
                    f.flush()
                    up.held = f.tell()
                    up.receiving = 0
            if head["encoding"] == "x-pallox":
                self.check_container(partial, head["final"])
            with store.lock:
                store.uploads.pop(up.token, None)
            meta = head["meta"] if head["encoding"] == "x-pallox" else self.meta_header()
            _, v = store.commit(up.container, up.path, partial, head["encoding"], head["kind"],
                                head["final"], meta, head["oid"], head.get("prev"))
        self.send_text(201, "", {"X-Versionid": v.stime, "X-Objectid": v.object_id})

    # -- control calls ------------------------------------------------------------------------

    def control(self, path, query):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.body_read = True
        self.response_drop = None
        self.stall = None
        self.corrupt = None
        self.body_sent = 0
        try:
            spec = json.loads(body) if body else {}
            result = self.app.control(self.command, path[len("/_standin/"):], spec,
                                      urllib.parse.parse_qs(query))
        except (ValueError, KeyError, TypeError) as e:
            self.send_text(422, json.dumps({"error": str(e)}))
            return
        except Answer as e:
            self.send_text(e.status, json.dumps({"error": e.text}))
            return
        self.send_text(200, json.dumps(result), {"Content-Type": "application/json"})


def object_xml(obj, versions, opts):
    out = ['<NamedObject type="%s" deleted="%s"><id>%s</id><fullpath>%s</fullpath>' % (
        "directory" if obj.directory else "file", "true" if obj.deleted else "false",
        xml_text(obj.oid), xml_text(obj.path))]
    for v in versions:
        out.append('<Version type="%s" format="vbi" deleted="%s">' % (
            v.kind, "true" if v.deleted else "false"))
        out.append("<versionId>%d</versionId><size>%d</size>" % (v.stime, v.size))
        if v.patch_size is not None:
            out.append("<patchSize>%d</patchSize>" % v.patch_size)
        out.append("<stime>%s</stime><mtime>%s</mtime><ctime>%s</ctime>" % (
            http_date(v.stime), http_date(v.mtime), http_date(v.ctime)))
        if opts.get("IncludeObjectId") and v.object_id:
            out.append("<objectId>%s</objectId><objectCredential>%s</objectCredential>" % (
                v.object_id, v.credential))
        out.append("<monotonicOrdinal>%d</monotonicOrdinal>" % v.ordinal)
        if opts.get("IncludeMetadata"):
            for name, value in sorted(v.metadata.items()):
                out.append('<metadata name="%s" value="%s"/>' % (xml_text(name), xml_text(value)))
        out.append('<fileAttributes invalid_file="%s"/>' % ("true" if v.invalid else "false"))
        out.append("</Version>")
    out.append("</NamedObject>")
    return "".join(out)


# ---------------------------------------------------------------------------------------------
# name=value lists in headers

TOKEN = r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+"
QUOTED = r'"(?:[^"\\\x00-\x08\x0a-\x1f\x7f]|\\[\x00-\x7f])*"'
ITEM = "(?:%s|%s)" % (TOKEN, QUOTED)


def unquote_item(text):
    if text.startswith('"'):
        return re.sub(r"\\(.)", r"\1", text[1:-1], flags=re.S)
    return text


def parse_properties(text):
    """A header value of name=value pairs; anything else is refused (the client writes only
    well-formed lists)."""
    if text == "":
        return {}
    pair = r"(%s)[ \t]*=[ \t]*(%s)" % (ITEM, ITEM)
    if not re.fullmatch(r"%s(?:[ \t]*,[ \t]*%s)*[ \t]*" % (pair, pair), text):
        raise Refused("X-Meta is no list of name=value pairs: %r" % text)
    return {unquote_item(n): unquote_item(v) for n, v in re.findall(pair, text)}


def parse_name_list(text):
    if not re.fullmatch(r"%s(?:, %s)*" % (ITEM, ITEM), text):
        return None
    return [unquote_item(n) for n in re.findall(ITEM, text)]


def quote_if_needed(text):
    if re.fullmatch(TOKEN, text):
        return text
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_properties(values):
    return ", ".join("%s=%s" % (quote_if_needed(k), quote_if_needed(v))
                     for k, v in sorted(values.items()))


# ---------------------------------------------------------------------------------------------
# Servers and the control calls

class Listener(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, app, name, scheme, context=None):
        self.app = app
        self.name = name
        self.scheme = scheme
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # Each answer leaves as soon as it is written: its last small write (a body after the
        # headers, a TLS record) must not wait for the client's delayed acknowledgement of the
        # one before, as Nagle's algorithm would have it.
        try:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        profiler = self.app.new_profiler()
        if profiler is not None:
            profiler.enable()
        try:
            self.serve_connection(request, client_address)
        finally:
            if profiler is not None:
                profiler.disable()

    def serve_connection(self, request, client_address):
        if self.context is not None:
            request.settimeout(30)
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            request.settimeout(None)
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            if self.context is not None:
                try:
                    request.close()
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        if self.app.verbose:
            super().handle_error(request, client_address)


class App:
    def __init__(self, args):
        self.store = Store(args.root)
        self.store.page_size = args.page_size
        self.store.lease = args.lease
        for cid in args.container or [1]:
            self.store.add_container(cid)
        self.faults = Faults()
        self.account = account.AccountService(Refused, Answer)
        self.verbose = args.verbose
        # With --profile, each connection's thread runs under a profiler of its own (its processor
        # time, not the time it waited); their
        # figures are added up into one file when the stand-in stops.
        self.profile = args.profile
        self.profilers = []
        self.server_header = None   # the Server header of the storage listeners; None: "standin"
        self.stopping = False
        self.record_lock = threading.Lock()
        self.refusals = []
        self.requests = collections.deque(maxlen=10000)   # the last requests, oldest first
        self.request_count = 0    # protocol requests ever received (the record keeps the last 10000)
        self.event_count = 0      # of them, long polls of /events
        self.in_flight = 0        # protocol requests being answered now
        self.work_in_flight = 0   # of them, the ones that are no long poll of /events
        # The monotonic clock (time.monotonic_ns, the clock every process of the machine shares)
        # when a request other than a long poll last arrived or ended, or a version was stored
        # by any means: the service's work, which a harness matches against its clients' idle
        # times.
        self.last_work_ns = 0
        self.peak_in_flight = 0   # the most at once since the last reset
        self.listeners = {"http": Listener(self, "main", "http"),
                          "alt_http": Listener(self, "alt", "http")}
        if args.cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.cert, args.key)
            self.listeners["https"] = Listener(self, "main", "https", ctx)
            self.listeners["alt_https"] = Listener(self, "alt", "https", ctx)
        self.sso = sso.Service(self, Listener, Refused, Answer)

    def new_profiler(self):
        if not self.profile:
            return None
        profiler = cProfile.Profile(time.thread_time)
        with self.record_lock:
            self.profilers.append(profiler)
        return profiler

    def save_profile(self):
        if not self.profile:
            return
        with self.record_lock:
            profilers = list(self.profilers)
        stats = None
        for profiler in profilers:
            profiler.snapshot_stats()   # a connection still open is counted as far as it got
            if stats is None:
                stats = pstats.Stats(profiler)
            else:
                stats.add(profiler)
        if stats is not None:
            stats.dump_stats(self.profile)

    def ports(self):
        return {name: l.server_address[1] for name, l in self.listeners.items()}

    def base_uri(self, scheme, which):
        key = scheme if which == "main" else "alt_" + scheme
        if key not in self.listeners:
            raise Answer(500, "no %s listener" % key)
        return "%s://127.0.0.1:%d" % (scheme, self.listeners[key].server_address[1])

    @contextlib.contextmanager
    def counting(self, work=False):
        with self.record_lock:
            self.in_flight += 1
            self.peak_in_flight = max(self.peak_in_flight, self.in_flight)
            if work:
                self.work_in_flight += 1
                self.last_work_ns = time.monotonic_ns()
        try:
            yield
        finally:
            with self.record_lock:
                self.in_flight -= 1
                if work:
                    self.work_in_flight -= 1
                    self.last_work_ns = time.monotonic_ns()


    def record_request(self, handler):
        entry = {"method": handler.command, "target": handler.path,
                 "listener": handler.server.name, "scheme": handler.server.scheme,
                 "headers": [[k, v] for k, v in handler.headers.raw_items()]}
        with self.record_lock:
            self.requests.append(entry)
            self.request_count += 1
            if handler.path.startswith("/events/"):
                self.event_count += 1

    def record_refusal(self, handler, reason):
        headers = getattr(handler, "headers", None)
        entry = {"method": getattr(handler, "command", None),
                 "target": getattr(handler, "path", None), "reason": reason,
                 "listener": handler.server.name,
                 "headers": [[k, v] for k, v in headers.items()] if headers else []}
        with self.record_lock:
            self.refusals.append(entry)
        if self.verbose:
            sys.stderr.write("standin: refused %s %s: %s\n" % (handler.command, handler.path,
                                                               reason))

    def control(self, method, name, spec, query):
        store = self.store
        if name == "ports" and method == "GET":
            return self.ports()
        if name.startswith("account/"):
            return self.account.control(method, name[len("account/"):], spec, query)
        if name.startswith("sso/"):
            return self.sso.control(method, name[len("sso/"):], spec, query)
        if name in ("refused", "requests"):
            records = self.refusals if name == "refused" else self.requests
            with self.record_lock:
                copy = list(records)
                if method == "DELETE":
                    records.clear()
            return copy
        if name == "concurrency":
            with self.record_lock:
                answer = {"now": self.in_flight, "peak": self.peak_in_flight}
                if method == "DELETE":
                    self.peak_in_flight = self.in_flight
            return answer
        if name == "counters" and method == "GET":
            with self.record_lock:
                answer = {"requests": self.request_count, "events": self.event_count,
                          "in_flight": self.in_flight, "work_in_flight": self.work_in_flight,
                          "last_work_ns": self.last_work_ns}
            with store.lock:
                answer["ordinals"] = {str(c.cid): c.ordinal for c in store.containers.values()}
                answer["uploads"] = len(store.uploads)
                answer["last_work_ns"] = max(answer["last_work_ns"], store.last_change_ns)
            return answer
        if name == "fault" and method == "POST":
            self.faults.add(spec)
            return {}
        if name == "fault" and method == "GET":
            with self.faults.lock:
                return [dict(f) for f in self.faults.items]
        if name == "fault" and method == "DELETE":
            self.faults.clear()
            return {}
        if name == "settings" and method == "POST":
            with store.lock:
                if "page_size" in spec:
                    store.page_size = int(spec["page_size"])
                if "lease" in spec:
                    store.lease = float(spec["lease"])
            if "server" in spec:
                self.server_header = str(spec["server"]) or None
            return {}
        if name == "container" and method == "POST":
            cont = store.add_container(int(spec["id"]))
            with store.lock:
                cont.metadata.update(spec.get("metadata", {}))
            return {}
        if name == "backupset" and method == "POST":
            cont = store.container(int(spec["container"]))
            with store.lock:
                cont.backup_sets[int(spec["id"])] = spec.get("prefix", "")
            return {}
        if name == "object" and method == "POST":
            return self.put_object(spec)
        if name == "move" and method == "POST":
            cont = store.container(int(spec["container"]))
            meta = {str(k): str(v) for k, v in spec.get("metadata", {}).items()}
            moved = store.move(cont, spec["from"], spec["to"], meta, spec.get("parents", "/"))
            with store.lock:
                return {"moved": moved, "ordinal": cont.ordinal}
        if name == "objects" and method == "POST":
            return self.put_many(spec)
        if name == "object" and method == "GET":
            return self.describe(int(query["container"][0]), query["path"][0])
        if name == "list" and method == "GET":
            return self.list_objects(int(query["container"][0]), query.get("prefix", [""])[0])
        if name == "uploads" and method == "GET":
            with store.lock:
                return {t: {"held": u.held, "length": u.head["length"],
                            "receiving": u.receiving}
                        for t, u in store.uploads.items()}
        raise Answer(404, "no control call %s %s" % (method, name))

    def put_object(self, spec):
        store = self.store
        cont = store.container(int(spec["container"]))
        path = spec["path"]
        meta = {str(k): str(v) for k, v in spec.get("metadata", {}).items()}
        if "parents" in spec and not spec.get("deleted"):
            with store.lock:
                if store.make_parents(cont, path, meta, str(spec["parents"])):
                    store.changed.notify_all()
        if spec.get("directory"):
            v = store.make_dir(cont, path, meta)
        elif spec.get("deleted"):
            v = store.delete(cont, path, bool(spec.get("is_directory")), meta)
        else:
            if "content_b64" in spec:
                data = base64.b64decode(spec["content_b64"])
            else:
                data = pattern_bytes(int(spec.get("size", 0)), int(spec.get("seed", 0)))
            encoding = spec.get("encoding")
            final = None
            if encoding == "x-pallox":
                final = int(spec.get("final_size", 0))
            tmp = os.path.join(store.partial, "set-%s" % secrets.token_hex(8))
            with open(tmp, "wb") as f:
                f.write(data)
            if encoding == "x-pallox":
                c = containerform.Container(tmp)
                final = c.file_size
            _, v = store.commit(cont, path, tmp, encoding, spec.get("kind", "baseline"), final,
                                meta, spec.get("object_id"))
        with store.lock:
            if "mtime" in spec:
                v.mtime = int(spec["mtime"])
            if "invalid" in spec:
                v.invalid = bool(spec["invalid"])
        return self.version_json(v)

    def put_many(self, spec):
        store = self.store
        cont = store.container(int(spec["container"]))
        count, prefix, size = int(spec["count"]), spec.get("prefix", ""), int(spec.get("size", 0))
        width = len(str(count))
        if "like" in spec:
            return self.put_many_like(cont, prefix, count, width, spec["like"])
        blob_name = "shared-%d" % size
        blob = os.path.join(store.blobs, blob_name)
        if not os.path.exists(blob):
            with open(blob, "wb") as f:
                f.write(pattern_bytes(size, 0))
        digest = hashlib.sha1(pattern_bytes(size, 0)).hexdigest()
        with store.lock:
            for i in range(count):
                path = "%s%0*d" % (prefix, width, i)
                obj = store.object(cont, path, False)
                v = store.new_version(cont, obj)
                v.blob, v.size, v.object_id = blob_name, size, digest
                obj.versions.append(v)
            store.changed.notify_all()
            return {"ordinal": cont.ordinal}

    def put_many_like(self, cont, prefix, count, width, source):
        """Many objects holding what the current version of source (a path in the same container)
        holds, as a client storing the same content under many names leaves them: each a version
        of its own sharing the stored bytes, coding, object id and metadata."""
        store = self.store
        with store.lock:
            obj = cont.objects.get(source)
            like = obj.current if obj is not None and not obj.directory else None
            if like is None or like.deleted or not like.blob:
                raise ValueError("no stored file %r to copy" % source)
            if like.kind == "patch":
                # A patch stands only on its own object's earlier versions.
                raise ValueError("%r is stored as a patch" % source)
            for i in range(count):
                path = "%s%0*d" % (prefix, width, i)
                target = store.object(cont, path, False)
                v = store.new_version(cont, target)
                for name in ("kind", "blob", "encoding", "size", "patch_size", "object_id"):
                    setattr(v, name, getattr(like, name))
                v.take_metadata(like.metadata)
                target.versions.append(v)
            store.changed.notify_all()
            return {"ordinal": cont.ordinal}

    def describe(self, cid, path):
        store = self.store
        cont = store.container(cid)
        with store.lock:
            obj = cont.objects.get(path)
            if obj is None:
                raise Answer(404, "no such object")
            out = {"id": obj.oid, "directory": obj.directory, "deleted": obj.deleted,
                   "versions": [self.version_json(v) for v in obj.versions]}
        for v in out["versions"]:
            if v["blob"]:
                digest = hashlib.sha1()
                with open(os.path.join(store.blobs, v["blob"]), "rb") as f:
                    for piece in iter(lambda: f.read(PIECE), b""):
                        digest.update(piece)
                v["stored_sha1"] = digest.hexdigest()
                v["stored_size"] = os.path.getsize(os.path.join(store.blobs, v["blob"]))
        return out

    def list_objects(self, cid, prefix):
        """Every object below prefix with its newest version, in name order (a person's look at
        the store, not the protocol's listing)."""
        store = self.store
        cont = store.container(cid)
        with store.lock:
            out = []
            for path in sorted(p for p in cont.objects if p.startswith(prefix)):
                obj = cont.objects[path]
                newest = obj.current
                out.append({"path": path, "directory": obj.directory, "deleted": obj.deleted,
                            "size": newest.size if newest else 0,
                            "mtime": newest.mtime if newest else 0,
                            "versions": len(obj.versions)})
        return out

    @staticmethod
    def version_json(v):
        d = v.to_json()
        d["versionId"] = v.stime
        return d


def pattern_bytes(size, seed):
    """Reproducible content for objects set up by size."""
    block = hashlib.sha256(str(seed).encode()).digest() * 128
    reps = size // len(block) + 1
    return (block * reps)[:size]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--container", type=int, action="append")
    parser.add_argument("--page-size", type=int, default=1000)
    parser.add_argument("--lease", type=float, default=25.0)
    parser.add_argument("--verbose", action="store_true")
    # Where the stand-in's own processor time goes: the requests' threads profiled, the figures
    # written (pstats form) to this file on stop. KIVO_STANDIN_PROFILE gives it when the stand-in
    # is started by a test or benchmark.
    parser.add_argument("--profile", default=os.environ.get("KIVO_STANDIN_PROFILE") or None)
    args = parser.parse_args()
    if bool(args.cert) != bool(args.key):
        parser.error("--cert and --key go together")
    os.makedirs(args.root, exist_ok=True)
    app = App(args)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    threads = [threading.Thread(target=l.serve_forever, kwargs={"poll_interval": 0.2},
                                daemon=True) for l in app.listeners.values()]
    for t in threads:
        t.start()
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(app.ports(), f)
        os.replace(tmp, args.port_file)
    print("PORT %d" % app.ports()["http"], flush=True)
    # A starter that dies without stopping this process (a crash, a failed symbol lookup) must
    # not leave it serving, holding the starter's output pipe open for whoever reads it.
    starter = os.getppid()
    while not stop.wait(0.5):
        if os.getppid() != starter:
            break
    app.stopping = True
    for l in app.listeners.values():
        l.shutdown()
        l.server_close()
    app.store.save()
    app.save_profile()
    return 0


if __name__ == "__main__":
    sys.exit(main())

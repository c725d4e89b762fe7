#!/usr/bin/env python3
"""A second, independent implementation of the key store's file format and locking rules
(described in platform/registry.h), used by the tests as another program editing the store.

  regstore.py set    ROOT KEYPATH NAME TYPE DATA   set one value (DATA as in a .values line)
  regstore.py setmany ROOT KEYPATH PREFIX COUNT    set PREFIX0..PREFIX<COUNT-1> to their index
  regstore.py burst  ROOT KEYPATH NAME COUNT       set NAME to 1..COUNT, one write each
  regstore.py get    ROOT KEYPATH NAME             print "TYPE DATA" or exit 2 when missing
  regstore.py delete ROOT KEYPATH NAME             delete one value (exit 2 when missing)
  regstore.py dump   ROOT KEYPATH                  print every value as a .values line
  regstore.py mkkey  ROOT KEYPATH                  make a key (and its parents)
  regstore.py subkeys ROOT KEYPATH                 print the subkey names, one a line

ROOT is the root folder; KEYPATH uses "\\" between names, as Windows does.
"""
import fcntl
import json
import os
import sys

TYPES = {
    "REG_NONE": 0, "REG_SZ": 1, "REG_EXPAND_SZ": 2, "REG_BINARY": 3, "REG_DWORD": 4,
    "REG_DWORD_BIG_ENDIAN": 5, "REG_LINK": 6, "REG_MULTI_SZ": 7, "REG_QWORD": 11,
}
NAMES = {v: k for k, v in TYPES.items()}


class Corrupt(Exception):
    pass


def fold(name):
    out = []
    for ch in name:
        c = ord(ch)
        if ord("a") <= c <= ord("z") or (0xE0 <= c <= 0xFE and c != 0xF7):
            c -= 32
        out.append(c)
    return out


def encode_key_name(name):
    raw = name.encode("utf-8", "surrogatepass")
    out = ""
    for i, ch in enumerate(raw.decode("utf-8", "surrogatepass")):
        if ch == "%":
            out += "%25"
        elif ch == "/":
            out += "%2F"
        elif ch == "." and i == 0:
            out += "%2E"
        else:
            out += ch
    return out


def decode_key_name(folder):
    if not folder or folder.startswith("."):
        return None
    out = bytearray()
    raw = folder.encode("utf-8", "surrogateescape")
    i = 0
    while i < len(raw):
        if raw[i] == 0x25 and i + 2 < len(raw):
            try:
                out.append(int(raw[i + 1:i + 3].decode("ascii"), 16))
                i += 3
                continue
            except ValueError:
                pass
        out.append(raw[i])
        i += 1
    try:
        return out.decode("utf-8")
    except UnicodeDecodeError:
        return None


def utf16_units(text):
    data = text.encode("utf-16-le", "surrogatepass")
    return data


def read_json_string(line, i):
    """Reads a JSON string literal starting at line[i]; returns (text, next index)."""
    if i >= len(line) or line[i] != '"':
        raise Corrupt("expected a string")
    j = i + 1
    while True:
        if j >= len(line):
            raise Corrupt("unterminated string")
        if line[j] == "\\":
            j += 2
            continue
        if line[j] == '"':
            break
        j += 1
    try:
        return json.loads(line[i:j + 1]), j + 1
    except ValueError as e:
        raise Corrupt(str(e))


def parse(text):
    values = []
    saw = False
    for line in text.split("\n"):
        s = line.strip(" \t\r")
        if not s or s.startswith("#"):
            continue
        if not saw and s.startswith("K"):
            parts = s.split()
            if len(parts) != 2 or parts[0] != "KIVOREG" or parts[1] != "1":
                raise Corrupt("bad header")
            saw = True
            continue
        saw = True
        name, i = read_json_string(s, 0)
        rest = s[i:].lstrip(" \t")
        tword, _, rest = rest.partition(" ")
        rest = rest.strip(" \t")
        if tword in TYPES:
            vtype = TYPES[tword]
        elif tword.isdigit():
            vtype = int(tword)
        else:
            raise Corrupt("bad type")
        if rest.startswith('"'):
            text_, k = read_json_string(rest, 0)
            if rest[k:].strip(" \t"):
                raise Corrupt("text after the data")
            data = utf16_units(text_) + b"\0\0"
        elif rest.startswith("hex:"):
            data = bytes.fromhex(rest[4:])
            if len(rest[4:]) % 2:
                raise Corrupt("odd hex")
        elif vtype in (4, 11):
            n = int(rest)
            size = 4 if vtype == 4 else 8
            if n < 0:
                n += 1 << 64
            data = n.to_bytes(size, "little")
        else:
            raise Corrupt("bad data")
        if any(fold(v[0]) == fold(name) for v in values):
            raise Corrupt("value named twice")
        values.append((name, vtype, data))
    return values


def quote(text):
    # ensure_ascii writes every non-ASCII unit as \uXXXX, which the format accepts.
    return json.dumps(text, ensure_ascii=True)


def data_token(vtype, data):
    if vtype in (1, 2) and len(data) >= 2 and len(data) % 2 == 0 and data[-2:] == b"\0\0":
        body = data[:-2]
        units = [body[k:k + 2] for k in range(0, len(body), 2)]
        if b"\0\0" not in units:
            return quote(body.decode("utf-16-le", "surrogatepass"))
    if (vtype == 4 and len(data) == 4) or (vtype == 11 and len(data) == 8):
        return str(int.from_bytes(data, "little"))
    return "hex:" + data.hex()


def serialize(values):
    lines = ["KIVOREG 1"]
    for name, vtype, data in values:
        lines.append("%s %s %s" % (quote(name), NAMES.get(vtype, str(vtype)), data_token(vtype, data)))
    return "\n".join(lines) + "\n"


def parse_data(vtype, token):
    return parse("%s %s %s\n" % (quote("x"), NAMES.get(vtype, str(vtype)), token))[0][2]


def find_child(folder, name):
    exact = os.path.join(folder, encode_key_name(name))
    if os.path.isdir(exact) and not os.path.islink(exact):
        return exact
    for entry in sorted(os.listdir(folder)):
        decoded = decode_key_name(entry)
        full = os.path.join(folder, entry)
        if decoded is not None and fold(decoded) == fold(name) and os.path.isdir(full):
            return full
    return None


class KeyLock:
    def __init__(self, folder):
        self.fd = os.open(os.path.join(folder, ".lock"), os.O_RDWR | os.O_CREAT, 0o600)

    def __enter__(self):
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        os.close(self.fd)


def key_folder(root, path, create):
    folder = root
    if create:
        os.makedirs(folder, mode=0o700, exist_ok=True)
    for name in [p for p in path.split("\\") if p]:
        child = find_child(folder, name)
        if child is None:
            if not create:
                return None
            with KeyLock(folder):
                child = find_child(folder, name)
                if child is None:
                    child = os.path.join(folder, encode_key_name(name))
                    os.mkdir(child, 0o700)
        folder = child
    return folder


def read_values(folder):
    try:
        with open(os.path.join(folder, ".values"), encoding="utf-8", newline="") as f:
            return parse(f.read())
    except FileNotFoundError:
        return []


def write_values(folder, values):
    for entry in os.listdir(folder):
        if entry.startswith(".values.tmp-"):
            os.unlink(os.path.join(folder, entry))
    tmp = os.path.join(folder, ".values.tmp-" + os.urandom(4).hex())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
        f.write(serialize(values))
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, os.path.join(folder, ".values"))
    dfd = os.open(folder, os.O_RDONLY)
    os.fsync(dfd)
    os.close(dfd)


def set_value(folder, name, vtype, data):
    with KeyLock(folder):
        values = read_values(folder)
        for i, v in enumerate(values):
            if fold(v[0]) == fold(name):
                values[i] = (v[0], vtype, data)
                break
        else:
            values.append((name, vtype, data))
        write_values(folder, values)


def main(argv):
    cmd, root, path = argv[1], argv[2], argv[3]
    if cmd == "set":
        name, tword, token = argv[4], argv[5], argv[6]
        vtype = TYPES[tword] if tword in TYPES else int(tword)
        set_value(key_folder(root, path, True), name, vtype, parse_data(vtype, token))
    elif cmd == "setmany":
        folder = key_folder(root, path, True)
        for i in range(int(argv[5])):
            set_value(folder, "%s%d" % (argv[4], i), 4, i.to_bytes(4, "little"))
    elif cmd == "burst":
        folder = key_folder(root, path, True)
        for i in range(1, int(argv[5]) + 1):
            set_value(folder, argv[4], 1, utf16_units(str(i)) + b"\0\0")
    elif cmd == "get":
        folder = key_folder(root, path, False)
        for name, vtype, data in (read_values(folder) if folder else []):
            if fold(name) == fold(argv[4]):
                print(NAMES.get(vtype, str(vtype)), data_token(vtype, data))
                return 0
        return 2
    elif cmd == "delete":
        folder = key_folder(root, path, False)
        if folder is None:
            return 2
        with KeyLock(folder):
            values = read_values(folder)
            kept = [v for v in values if fold(v[0]) != fold(argv[4])]
            if len(kept) == len(values):
                return 2
            write_values(folder, kept)
    elif cmd == "dump":
        folder = key_folder(root, path, False)
        if folder is None:
            return 2
        sys.stdout.write(serialize(read_values(folder)))
    elif cmd == "mkkey":
        key_folder(root, path, True)
    elif cmd == "subkeys":
        folder = key_folder(root, path, False)
        if folder is None:
            return 2
        names = [decode_key_name(e) for e in os.listdir(folder)]
        names = [n for n in names if n is not None and os.path.isdir(os.path.join(folder, encode_key_name(n)))]
        for n in sorted(names, key=lambda n: (fold(n), n)):
            print(n)
    else:
        print("unknown command", cmd, file=sys.stderr)
        return 64
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Corrupt as e:
        print("corrupt:", e, file=sys.stderr)
        sys.exit(3)

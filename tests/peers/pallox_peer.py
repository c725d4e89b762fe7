#!/usr/bin/python3
"""A reader and writer of the patch container of its own, for cross-checks with the client's.

  disk-read    reads a disk-form container (payloads, trailer, block) and writes the new file
  disk-to-wire turns a disk-form container into the wire form, as the storage service does
  wire-write   writes a wire-form container of a new file against a base, every chunk kind

The schema module comes from protoc --python_out run on the .proto (directory given by --pb).
Keys are given in hexadecimal. Errors end the program with status 1 and a message on stderr.
"""
import argparse
import gzip
import hashlib
import importlib
import json
import lzma
import os
import struct
import sys
import warnings
import zlib

warnings.simplefilter("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

PRODUCT = b"PALLOX0001"
MAGIC = bytes([0x3C, 0x3E, 0x51, 0x16, 0x92, 0x59, 0xDC, 0xD9, 0x85, 0x44])
PAGE = 4096
NONE, LZMA, GZIP, BZIP2, DEFLATE, ZEROES, REFERENCE = range(7)
E_NONE, E_SHARED, E_BLOWFISH, E_AES, E_RIV = range(5)


def fail(text):
    sys.stderr.write(text + "\n")
    sys.exit(1)


def pkcs7_pad(data, block):
    n = block - len(data) % block
    return data + bytes([n]) * n


def pkcs7_unpad(data, block):
    if len(data) < block or len(data) % block:
        fail("bad padding length")
    n = data[-1]
    if n == 0 or n > block or data[-n:] != bytes([n]) * n:
        fail("bad padding")
    return data[:-n]


def page_iv(index):
    return bytes(8) + struct.pack(">Q", index)


def aes_pages(data, key, encrypt):
    out = bytearray()
    for i in range(0, len(data), PAGE):
        c = Cipher(algorithms.AES(key), modes.CBC(page_iv(i // PAGE)))
        op = c.encryptor() if encrypt else c.decryptor()
        out += op.update(data[i:i + PAGE]) + op.finalize()
    return bytes(out)


def blowfish_ecb(data, key, encrypt):
    c = Cipher(algorithms.Blowfish(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def cipher_key(encryption, args):
    if encryption == E_SHARED:
        return bytes.fromhex(args.shared)
    key = bytes.fromhex(args.key or "")
    if encryption == E_BLOWFISH:
        return key[:56]
    if encryption == E_AES:
        return key[:32]
    return key


def encrypt(data, encryption, args):
    key = cipher_key(encryption, args)
    if encryption == E_NONE:
        return data
    if encryption in (E_SHARED, E_BLOWFISH):
        return blowfish_ecb(pkcs7_pad(data, 8), key, True)
    if encryption == E_AES:
        return aes_pages(pkcs7_pad(data, 16), key, True)
    if encryption == E_RIV:
        iv = os.urandom(16)
        op = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        return iv + op.update(pkcs7_pad(data, 16)) + op.finalize()
    fail("unknown encryption %d" % encryption)


def decrypt(data, encryption, args):
    key = cipher_key(encryption, args)
    if encryption == E_NONE:
        return data
    if encryption in (E_SHARED, E_BLOWFISH):
        return pkcs7_unpad(blowfish_ecb(data, key, False), 8)
    if encryption == E_AES:
        return pkcs7_unpad(aes_pages(data, key, False), 16)
    if encryption == E_RIV:
        if len(data) < 16:
            fail("missing iv")
        op = Cipher(algorithms.AES(key), modes.CBC(data[:16])).decryptor()
        return pkcs7_unpad(op.update(data[16:]) + op.finalize(), 16)
    fail("unknown encryption %d" % encryption)


def compress(data, compression):
    if compression == NONE:
        return data
    if compression == LZMA:
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    if compression == GZIP:
        return gzip.compress(data)
    if compression == DEFLATE:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    fail("cannot compress with %d" % compression)


def decompress(data, compression):
    if compression == NONE:
        return data
    if compression == LZMA:
        return lzma.decompress(data, format=lzma.FORMAT_XZ)
    if compression == GZIP:
        return gzip.decompress(data)
    if compression == DEFLATE:
        return zlib.decompress(data, -15)
    fail("data chunk with compression %d" % compression)


def block_for(trailer_bytes):
    crc = zlib.crc32(trailer_bytes) & 0xFFFFFFFF
    return struct.pack(">I", crc) + PRODUCT + MAGIC + struct.pack("<Q", len(trailer_bytes))


def check_block(block, trailer_bytes):
    if len(block) != 32:
        fail("short block")
    if block[4:14] != PRODUCT:
        fail("unknown product code")
    if block[14:24] != MAGIC:
        fail("unknown magic number")
    if struct.unpack("<Q", block[24:32])[0] != len(trailer_bytes):
        fail("trailer length")
    if struct.unpack(">I", block[0:4])[0] != zlib.crc32(trailer_bytes) & 0xFFFFFFFF:
        fail("CRC32 mismatch")


def place(out, chunk, source, base_offset=0):
    position = 0
    for area in chunk.area:
        if area.HasField("chunk_offset"):
            position = area.chunk_offset
        start = base_offset + position
        piece = source[start:start + area.disk_size]
        if len(piece) != area.disk_size:
            fail("area beyond its source")
        out[area.disk_offset:area.disk_offset + area.disk_size] = piece
        position += area.disk_size


def read_disk(pb, data):
    if len(data) < 32:
        fail("short container")
    block = data[-32:]
    length = struct.unpack("<Q", block[24:32])[0]
    if length > len(data) - 32:
        fail("trailer length")
    trailer_bytes = data[len(data) - 32 - length:len(data) - 32]
    check_block(block, trailer_bytes)
    trailer = pb.FilePatchTrailer()
    trailer.ParseFromString(trailer_bytes)
    return trailer, data[:len(data) - 32 - length]


def cmd_disk_read(pb, args):
    data = open(args.container, "rb").read()
    base = open(args.base, "rb").read() if args.base else b""
    trailer, payloads = read_disk(pb, data)
    if not trailer.HasField("file_size") or not trailer.HasField("encryption"):
        fail("trailer without file_size or encryption")
    out = bytearray(trailer.file_size)
    kinds = []
    expected_offset = 0
    for chunk in trailer.chunk:
        kinds.append(chunk.compression)
        if chunk.compression == REFERENCE:
            place(out, chunk, base, chunk.offset)
        elif chunk.compression == ZEROES:
            for area in chunk.area:
                out[area.disk_offset:area.disk_offset + area.disk_size] = bytes(area.disk_size)
        else:
            if chunk.offset != expected_offset:
                fail("payloads not back to back")
            payload = payloads[chunk.offset:chunk.offset + chunk.size]
            if len(payload) != chunk.size:
                fail("payload beyond the container")
            expected_offset += chunk.size
            place(out, chunk, decompress(decrypt(payload, trailer.encryption, args), chunk.compression))
    if expected_offset != len(payloads):
        fail("bytes between payloads and trailer")
    open(args.out, "wb").write(out)
    json.dump({"kinds": kinds, "encryption": trailer.encryption, "file_size": trailer.file_size,
               "sha1": hashlib.sha1(out).hexdigest()}, open(args.report, "w"))


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def write_wire(pb, trailer, frames):
    trailer_bytes = trailer.SerializeToString()
    out = bytearray(block_for(trailer_bytes) + trailer_bytes)
    for record, payload in frames:
        body = record.SerializeToString()
        out += varint(len(body)) + body + payload
    out += b"\x00"
    return bytes(out)


def cmd_disk_to_wire(pb, args):
    data = open(args.container, "rb").read()
    trailer, payloads = read_disk(pb, data)
    wire = pb.FilePatchTrailer()
    wire.file_size = trailer.file_size
    wire.encryption = trailer.encryption
    frames = []
    for chunk in trailer.chunk:
        if chunk.compression in (REFERENCE, ZEROES):
            wire.chunk.add().CopyFrom(chunk)
        else:
            record = pb.CompressedChunk()
            record.compression = chunk.compression
            record.size = chunk.size
            record.area.extend(chunk.area)
            frames.append((record, payloads[chunk.offset:chunk.offset + chunk.size]))
    open(args.out, "wb").write(write_wire(pb, wire, frames))


def cmd_wire_write(pb, args):
    new = open(args.new, "rb").read()
    base = open(args.base, "rb").read() if args.base else b""
    trailer = pb.FilePatchTrailer()
    trailer.file_size = len(new)
    trailer.encryption = args.encryption
    frames = []
    pending = None  # data chunk being filled: (record, bytes)
    size = args.piece
    for at in range(0, len(new), size):
        piece = new[at:at + size]
        if base[at:at + len(piece)] == piece:
            chunk = trailer.chunk.add()
            chunk.compression = REFERENCE
            chunk.offset = at
            area = chunk.area.add()
            area.disk_offset, area.disk_size, area.chunk_offset = at, len(piece), 0
        elif piece == bytes(len(piece)):
            chunk = trailer.chunk.add()
            chunk.compression = ZEROES
            area = chunk.area.add()
            area.disk_offset, area.disk_size = at, len(piece)
        else:
            if pending is None:
                pending = [pb.CompressedChunk(), b""]
                pending[0].compression = args.compression
            area = pending[0].area.add()
            area.disk_offset, area.disk_size = at, len(piece)
            pending[1] += piece
            if len(pending[0].area) == 3:
                frames.append(pending)
                pending = None
    if pending is not None:
        frames.append(pending)
    done = []
    for record, data in frames:
        payload = encrypt(compress(data, record.compression), args.encryption, args)
        record.size = len(payload)
        done.append((record, payload))
    open(args.out, "wb").write(write_wire(pb, trailer, done))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["disk-read", "disk-to-wire", "wire-write"])
    parser.add_argument("--pb", required=True)
    parser.add_argument("--container")
    parser.add_argument("--base")
    parser.add_argument("--new")
    parser.add_argument("--out")
    parser.add_argument("--report")
    parser.add_argument("--key")
    parser.add_argument("--shared")
    parser.add_argument("--encryption", type=int, default=E_SHARED)
    parser.add_argument("--compression", type=int, default=NONE)
    parser.add_argument("--piece", type=int, default=20000)
    args = parser.parse_args()
    sys.path.insert(0, args.pb)
    pb = importlib.import_module("kelvane.pallox.pallox_pb2")
    {"disk-read": cmd_disk_read, "disk-to-wire": cmd_disk_to_wire, "wire-write": cmd_wire_write}[args.command](pb, args)


if __name__ == "__main__":
    main()

"""The patch container as the stand-in meets it: checks an uploaded container (the form a client
writes: payloads, table of contents, 32-byte block) and rewrites it into the framed form that
"x-pallox" reads return (block, table of contents, length-framed data chunks, a closing 0).

Only what the stand-in needs: no payload is decompressed or deciphered.
"""
import struct
import zlib

PRODUCT = b"PALLOX0001"
MAGIC = bytes([0x3C, 0x3E, 0x51, 0x16, 0x92, 0x59, 0xDC, 0xD9, 0x85, 0x44])
BLOCK = 32
DATA_KINDS = (0, 1, 2, 4)      # none, xz, gzip, raw deflate
NO_PAYLOAD_KINDS = (5, 6)      # zero run, reference
MAX_ENCRYPTION = 4


class BadContainer(ValueError):
    pass


def read_varint(data, pos):
    value = 0
    for shift in range(0, 70, 7):
        if pos >= len(data):
            raise BadContainer("varint runs past the end")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            if value >= 1 << 64:
                raise BadContainer("varint above 64 bits")
            return value, pos
    raise BadContainer("varint longer than 10 bytes")


def write_varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def fields(data):
    """(number, wire type, value, raw bytes of the whole field) for each field of a message."""
    pos = 0
    while pos < len(data):
        start = pos
        key, pos = read_varint(data, pos)
        number, wire = key >> 3, key & 7
        if number == 0:
            raise BadContainer("field number 0")
        if wire == 0:
            value, pos = read_varint(data, pos)
        elif wire == 2:
            length, pos = read_varint(data, pos)
            if pos + length > len(data):
                raise BadContainer("field runs past the end")
            value = data[pos:pos + length]
            pos += length
        elif wire == 1:
            if pos + 8 > len(data):
                raise BadContainer("field runs past the end")
            value = data[pos:pos + 8]
            pos += 8
        elif wire == 5:
            if pos + 4 > len(data):
                raise BadContainer("field runs past the end")
            value = data[pos:pos + 4]
            pos += 4
        else:
            raise BadContainer("wire type %d" % wire)
        yield number, wire, value, data[start:pos]


def _varint_field(number, wire, value):
    if wire != 0:
        raise BadContainer("field %d is no varint" % number)
    return value


class Chunk:
    def __init__(self, raw):
        self.raw = raw
        self.compression = 0
        self.offset = 0
        self.size = 0
        self.record = []   # raw fields that travel in a frame: kind, size, areas
        for number, wire, value, field_raw in fields(raw):
            if number == 1:
                self.compression = _varint_field(number, wire, value)
                self.record.append((1, field_raw))
            elif number == 2:
                self.offset = _varint_field(number, wire, value)
            elif number == 3:
                self.size = _varint_field(number, wire, value)
                self.record.append((3, field_raw))
            elif number == 4:
                if wire != 2:
                    raise BadContainer("area is no message")
                for _ in fields(value):
                    pass
                self.record.append((4, field_raw))
        self.areas = []    # (disk_offset, disk_size, chunk_offset or None), in data order
        for number, wire, value, _ in fields(raw):
            if number == 4:
                area = {1: 0, 2: 0}
                for n, w, v, _ in fields(value):
                    if n in (1, 2, 3):
                        area[n] = _varint_field(n, w, v)
                self.areas.append((area[1], area[2], area.get(3)))
        if self.compression not in DATA_KINDS + NO_PAYLOAD_KINDS:
            raise BadContainer("unknown chunk kind %d" % self.compression)
        if self.size >= 1 << 32:
            raise BadContainer("chunk size above 32 bits")

    @property
    def is_data(self):
        return self.compression in DATA_KINDS

    def frame_record(self):
        return b"".join(raw for _, raw in sorted(self.record, key=lambda r: r[0]))


class Container:
    """A checked container in a file: where its table of contents lies and what it lists."""

    def __init__(self, path, data=None):
        """The container in the file at path; data, when given, is that file's whole content,
        already read (a small upload held in memory), and the file is not read again."""
        self.path = path
        if data is not None:
            trailer = self._read_end(memoryview(data), len(data))
        else:
            with open(path, "rb") as f:
                f.seek(0, 2)
                trailer = self._read_end(f, f.tell())
        if zlib.crc32(trailer) & 0xFFFFFFFF != self._crc:
            raise BadContainer("table of contents fails its checksum")
        self.trailer = trailer
        self.chunks = []
        self.file_size = 0
        self.encryption = 1
        self.other_fields = []   # file size and cipher fields, kept byte for byte
        for number, wire, value, raw in fields(trailer):
            if number == 1:
                if wire != 2:
                    raise BadContainer("chunk is no message")
                self.chunks.append(Chunk(value))
            elif number == 2:
                self.file_size = _varint_field(number, wire, value)
                self.other_fields.append(raw)
            elif number == 3:
                self.encryption = _varint_field(number, wire, value)
                self.other_fields.append(raw)
            else:
                self.other_fields.append(raw)
        if self.encryption > MAX_ENCRYPTION:
            raise BadContainer("unknown cipher %d" % self.encryption)
        at = 0
        for chunk in self.chunks:
            if chunk.is_data:
                if chunk.offset != at:
                    raise BadContainer("payload at %d where %d was expected" % (chunk.offset, at))
                at += chunk.size
            elif chunk.size:
                raise BadContainer("a chunk without payload has a size")
        if at != self.trailer_start:
            raise BadContainer("payloads end at %d, the table of contents starts at %d"
                               % (at, self.trailer_start))

    def _read_end(self, source, total):
        """Checks the block at the end of total bytes (source: a file or a memoryview of them)
        and gives the table of contents it points to."""
        def take(first, length):
            if isinstance(source, memoryview):
                return bytes(source[first:first + length])
            source.seek(first)
            return source.read(length)

        if total < BLOCK:
            raise BadContainer("shorter than its block")
        block = take(total - BLOCK, BLOCK)
        if block[4:14] != PRODUCT or block[14:24] != MAGIC:
            raise BadContainer("no container block at the end")
        self._crc = struct.unpack(">I", block[0:4])[0]
        length = struct.unpack("<Q", block[24:32])[0]
        if length > total - BLOCK:
            raise BadContainer("table of contents longer than the container")
        self.trailer_start = total - BLOCK - length
        self.total = total
        return take(self.trailer_start, length)

    def framed_trailer(self):
        out = bytearray()
        for chunk in self.chunks:
            if not chunk.is_data:
                out += write_varint((1 << 3) | 2) + write_varint(len(chunk.raw)) + chunk.raw
        for raw in self.other_fields:
            out += raw
        return bytes(out)

    def write_framed(self, out_path):
        trailer = self.framed_trailer()
        block = (struct.pack(">I", zlib.crc32(trailer) & 0xFFFFFFFF) + PRODUCT + MAGIC
                 + struct.pack("<Q", len(trailer)))
        with open(self.path, "rb") as src, open(out_path, "wb") as out:
            out.write(block)
            out.write(trailer)
            for chunk in self.chunks:
                if not chunk.is_data:
                    continue
                record = chunk.frame_record()
                out.write(write_varint(len(record)))
                out.write(record)
                src.seek(chunk.offset)
                left = chunk.size
                while left:
                    piece = src.read(min(left, 1 << 20))
                    if not piece:
                        raise BadContainer("payload cut short")
                    out.write(piece)
                    left -= len(piece)
            out.write(b"\x00")


def build(chunks, file_size, encryption=1):
    """A container in the uploaded form, for tests and for objects set up by the control calls.
    chunks: list of (kind, payload bytes, [(disk_offset, disk_size), ...], base offset)."""
    payloads = bytearray()
    trailer = bytearray()
    for kind, payload, areas, base in chunks:
        msg = bytearray()
        msg += write_varint(1 << 3) + write_varint(kind)
        if kind in DATA_KINDS:
            msg += write_varint(2 << 3) + write_varint(len(payloads))
            msg += write_varint(3 << 3) + write_varint(len(payload))
        elif kind == 6:
            msg += write_varint(2 << 3) + write_varint(base)
        for disk_offset, disk_size in areas:
            area = write_varint(1 << 3) + write_varint(disk_offset) + write_varint(2 << 3) + \
                write_varint(disk_size)
            msg += write_varint((4 << 3) | 2) + write_varint(len(area)) + area
        if kind in DATA_KINDS:
            payloads += payload
        trailer += write_varint((1 << 3) | 2) + write_varint(len(msg)) + msg
    trailer += write_varint(2 << 3) + write_varint(file_size)
    trailer += write_varint(3 << 3) + write_varint(encryption)
    block = (struct.pack(">I", zlib.crc32(bytes(trailer)) & 0xFFFFFFFF) + PRODUCT + MAGIC
             + struct.pack("<Q", len(trailer)))
    return bytes(payloads) + bytes(trailer) + block


def parse_framed(data):
    """Reads a framed container back: (trailer fields, [(record fields, payload)]). For tests."""
    if data[4:14] != PRODUCT or data[14:24] != MAGIC:
        raise BadContainer("no block at the start")
    length = struct.unpack("<Q", data[24:32])[0]
    trailer = data[32:32 + length]
    if zlib.crc32(trailer) & 0xFFFFFFFF != struct.unpack(">I", data[0:4])[0]:
        raise BadContainer("checksum")
    pos = 32 + length
    frames = []
    while True:
        n, pos = read_varint(data, pos)
        if n == 0:
            break
        record = data[pos:pos + n]
        pos += n
        size = 0
        for number, _, value, _ in fields(record):
            if number == 3:
                size = value
        frames.append((list(fields(record)), data[pos:pos + size]))
        pos += size
    if pos != len(data):
        raise BadContainer("bytes after the closing frame")
    return list(fields(trailer)), frames


# ---------------------------------------------------------------------------------------------
# The whole version from a chain of containers

ZERO = None
MAX_AREA = 0xFFFFFFFF


class Layout:
    """What each byte range of one version's file comes from: sorted, non-overlapping pieces
    (start, length, source), source ZERO or (container index, chunk index, offset in the chunk's
    data). A later write wins over what it covers, as when a reader applies the chunks."""

    def __init__(self):
        self.pieces = []

    def write(self, start, length, source):
        if length <= 0:
            return
        end = start + length
        kept = []
        for s, n, src in self.pieces:
            e = s + n
            if e <= start or s >= end:
                kept.append((s, n, src))
                continue
            if s < start:
                kept.append((s, start - s, src))
            if e > end:
                cut = end - s
                kept.append((end, e - end, _advance(src, cut)))
        kept.append((start, length, source))
        kept.sort(key=lambda p: p[0])
        self.pieces = kept

    def read(self, start, length):
        """The pieces of [start, start + length), each as (offset from start, length, source);
        bytes no piece covers are left out (a reader leaves them zero)."""
        end = start + length
        out = []
        for s, n, src in self.pieces:
            e = s + n
            if e <= start or s >= end:
                continue
            a, b = max(s, start), min(e, end)
            out.append((a - start, b - a, _advance(src, a - s)))
        return out


def _advance(source, by):
    if source is ZERO:
        return ZERO
    c, k, off = source
    return (c, k, off + by)


def _layout(container, index, base):
    """The layout of the file container makes from base (a Layout, or None for a baseline)."""
    out = Layout()
    later = []
    for k, chunk in enumerate(container.chunks):
        if chunk.compression == 5:
            for disk_offset, disk_size, _ in chunk.areas:
                out.write(disk_offset, disk_size, ZERO)
        elif chunk.compression == 6:
            if base is None:
                raise BadContainer("a reference in a container without a base")
            pos = 0
            for disk_offset, disk_size, chunk_offset in chunk.areas:
                if chunk_offset is not None:
                    pos = chunk_offset
                for rel, n, src in base.read(chunk.offset + pos, disk_size):
                    out.write(disk_offset + rel, n, src)
                pos += disk_size
        else:
            later.append((k, chunk))
    # Data chunks are applied after every reference and zero run.
    for k, chunk in later:
        pos = 0
        for disk_offset, disk_size, chunk_offset in chunk.areas:
            if chunk_offset is not None:
                pos = chunk_offset
            out.write(disk_offset, disk_size, (index, k, pos))
            pos += disk_size
    return out


def write_whole(paths, out_path):
    """Writes, in the framed form, one container holding the whole file that the chain paths
    (a baseline first, then each patch on the one before) makes. No payload is deciphered: the
    data chunks of the chain are carried over, each with the areas of it the file still uses."""
    if not paths:
        raise BadContainer("no containers")
    containers = [Container(p) for p in paths]
    encryption = containers[0].encryption
    if any(c.encryption != encryption for c in containers):
        raise BadContainer("the chain mixes ciphers")
    layout = None
    for i, c in enumerate(containers):
        layout = _layout(c, i, layout)
    file_size = containers[-1].file_size
    zero_areas = []
    used = {}      # (container, chunk) -> areas, in order of first use
    for start, length, src in layout.pieces:
        if start >= file_size:
            continue
        length = min(length, file_size - start)
        while length:
            n = min(length, MAX_AREA)
            if src is ZERO:
                zero_areas.append((start, n, None))
            else:
                c, k, off = src
                used.setdefault((c, k), []).append((start, n, off))
                src = (c, k, off + n)
            start += n
            length -= n

    def area_bytes(disk_offset, disk_size, chunk_offset):
        body = write_varint(1 << 3) + write_varint(disk_offset) + \
            write_varint(2 << 3) + write_varint(disk_size)
        if chunk_offset is not None:
            body += write_varint(3 << 3) + write_varint(chunk_offset)
        return write_varint((4 << 3) | 2) + write_varint(len(body)) + body

    trailer = bytearray()
    if zero_areas:
        msg = write_varint(1 << 3) + write_varint(5) + write_varint(3 << 3) + write_varint(0)
        msg += b"".join(area_bytes(*a) for a in zero_areas)
        trailer += write_varint((1 << 3) | 2) + write_varint(len(msg)) + msg
    trailer += write_varint(2 << 3) + write_varint(file_size)
    trailer += write_varint(3 << 3) + write_varint(encryption)
    trailer = bytes(trailer)
    block = (struct.pack(">I", zlib.crc32(trailer) & 0xFFFFFFFF) + PRODUCT + MAGIC
             + struct.pack("<Q", len(trailer)))
    with open(out_path, "wb") as out:
        out.write(block)
        out.write(trailer)
        for (c, k), areas in sorted(used.items()):
            chunk = containers[c].chunks[k]
            record = write_varint(1 << 3) + write_varint(chunk.compression) + \
                write_varint(3 << 3) + write_varint(chunk.size) + \
                b"".join(area_bytes(*a) for a in areas)
            out.write(write_varint(len(record)))
            out.write(record)
            with open(containers[c].path, "rb") as src:
                src.seek(chunk.offset)
                left = chunk.size
                while left:
                    piece = src.read(min(left, 1 << 20))
                    if not piece:
                        raise BadContainer("payload cut short")
                    out.write(piece)
                    left -= len(piece)
        out.write(b"\x00")

/*
 * Writes a ZIP archive entry by entry to a file descriptor, compressing as it reads, so memory use
 * does not grow with file size. addFile and addData wrap their input in a Source, and add writes a
 * header, the deflated bytes and then the sizes back into that header. What add records in
 * m_entries becomes the central directory that finish writes once at the end. Both share m_offset,
 * the place where the next byte goes. An add that throws leaves part of an entry behind, so the
 * caller should discard the file.
 */
#include "app/core/support_bundle_zip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <unistd.h>
#include <zlib.h>

namespace SupportBundle {

namespace {

// The largest size or offset that fits the 32-bit fields written here. Anything beyond it is
// refused with an exception, since cutting it to 32 bits would give an archive that looks whole
// but cannot be read.
const std::uint64_t kLimit = 0xFFFFFFFFull;
const std::size_t kChunk = 64 * 1024;
// Bit 11: names are UTF-8.
const std::uint16_t kUtf8Flag = 0x0800;
const std::uint16_t kDeflated = 8;
// 2.0: deflate.
const std::uint16_t kVersion = 20;

// ZIP numbers are stored lowest byte first, whatever the machine's own order: 0x0800 becomes the
// bytes 00 08.
void put16(std::string &out, std::uint16_t v)
{
    out.push_back(char(v & 0xFF));
    out.push_back(char(v >> 8));
}

void put32(std::string &out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}

// Packs local time into the two 16-bit fields of the format. Seconds have only five bits and are
// stored halved, so odd seconds are rounded down: 13:45:30 is 13*2048 + 45*32 + 15 = 28079.
void dosTimeOf(std::time_t when, std::uint16_t &dosTime, std::uint16_t &dosDate)
{
    struct tm local;
    std::memset(&local, 0, sizeof(local));
    if (!::localtime_r(&when, &local) || local.tm_year < 80) {
        // Before 1980 the format has no date: the earliest it can say.
        dosTime = 0;
        // Year 0 (1980), month 1, day 1. Month and day count from 1, so a plain 0 would not be a
        // valid date.
        dosDate = (1 << 5) | 1;
        return;
    }
    dosTime = std::uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    // tm_year counts from 1900 and the format from 1980, hence the 80; tm_mon starts at 0 and the
    // format's month at 1.
    dosDate = std::uint16_t(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

[[noreturn]] void fail(const std::string &what, int error)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace

// Where an entry's bytes come from: a file descriptor or a string.
class ZipWriter::Source
{
public:
    virtual ~Source() = default;
    // Up to size bytes into buffer; 0 at the end.
    virtual std::size_t read(char *buffer, std::size_t size) = 0;
};

namespace {

// Reads from the descriptor's current position and does not close it; that stays with the caller.
class FdSource : public ZipWriter::Source
{
public:
    explicit FdSource(int fd) : m_fd(fd) {}
    std::size_t read(char *buffer, std::size_t size) override
    {
        for (;;) {
            ssize_t n = ::read(m_fd, buffer, size);
            if (n >= 0)
                return std::size_t(n);
            // A signal arriving during the read is no error, so the read is tried again.
            if (errno != EINTR)
                fail("Reading a file for the archive failed", errno);
        }
    }

private:
    int m_fd;
};

// Keeps a reference, not a copy, so the string must outlive the source; in addData the caller's
// argument does.
class StringSource : public ZipWriter::Source
{
public:
    explicit StringSource(const std::string &data) : m_data(data) {}
    std::size_t read(char *buffer, std::size_t size) override
    {
        // m_at never passes the end, so the subtraction cannot wrap, and once the string is used
        // up this gives the 0 that means end.
        std::size_t n = std::min(size, m_data.size() - m_at);
        std::memcpy(buffer, m_data.data() + m_at, n);
        m_at += n;
        return n;
    }

private:
    const std::string &m_data;
    std::size_t m_at = 0;
};

}  // namespace

ZipWriter::ZipWriter(int fd) : m_fd(fd) {}

const std::vector<std::string> &ZipWriter::names() const
{
    return m_names;
}

void ZipWriter::addFile(const std::string &name, int fd, std::time_t modified)
{
    FdSource source(fd);
    add(name, source, modified);
}

void ZipWriter::addData(const std::string &name, const std::string &data, std::time_t modified)
{
    StringSource source(data);
    add(name, source, modified);
}

// Appends at m_offset, which moves on only when the whole block has been written.
void ZipWriter::write(const void *data, std::size_t size)
{
    writeAt(m_offset, data, size);
    m_offset += size;
}

// pwrite takes the position as an argument, so add can go back to patch a header without
// disturbing where appending continues. The descriptor must therefore be seekable: a pipe will not
// do.
void ZipWriter::writeAt(std::uint64_t offset, const void *data, std::size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(m_fd, p, size, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Writing the archive failed", errno);
        }
        // pwrite may take less than asked: if 60 of 100 bytes are written, the next round writes
        // the other 40 at offset + 60.
        p += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
}

void ZipWriter::add(const std::string &name, Source &source, std::time_t modified)
{
    if (m_finished)
        throw std::logic_error("ZIP archive already finished");
    // The length of the name and the number of entries each have a 16-bit field, hence the two
    // limits of 0xFFFF.
    if (name.empty() || name.size() > 0xFFFF)
        throw std::invalid_argument("Bad ZIP entry name");
    if (m_entries.size() >= 0xFFFF)
        throw std::runtime_error("Too many entries for the archive");
    Entry entry;
    entry.name = name;
    entry.offset = m_offset;
    dosTimeOf(modified, entry.dosTime, entry.dosDate);
    if (entry.offset > kLimit)
        throw std::runtime_error("Archive too large");

    // The local header; CRC and sizes are filled in once the data is written.
    std::string header;
    put32(header, 0x04034b50);
    put16(header, kVersion);
    put16(header, kUtf8Flag);
    put16(header, kDeflated);
    put16(header, entry.dosTime);
    put16(header, entry.dosDate);
    // CRC, compressed size and full size, zero for now. They start 14 bytes into the header: 4 for
    // the signature and 2 each for the five fields before them.
    put32(header, 0);
    put32(header, 0);
    put32(header, 0);
    put16(header, std::uint16_t(name.size()));
    put16(header, 0);
    header += name;
    write(header.data(), header.size());

    z_stream z;
    std::memset(&z, 0, sizeof(z));
    // The negative window size asks for raw deflate data; ZIP does not allow the zlib header and
    // checksum that a positive one would add.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("Compression could not start");
    std::vector<char> in(kChunk), out(kChunk);
    uLong crc = crc32(0, Z_NULL, 0);
    try {
        int flush = Z_NO_FLUSH;
        do {
            std::size_t n = source.read(in.data(), in.size());
            entry.size += n;
            if (entry.size > kLimit)
                throw std::runtime_error("File too large for the archive: " + name);
            crc = crc32(crc, reinterpret_cast<const Bytef *>(in.data()), uInt(n));
            // The end is known only when a read gives 0 bytes, so there is one more pass with no
            // input and Z_FINISH. An empty file takes just that pass and still gets a valid stream
            // of 2 bytes.
            flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
            z.next_in = reinterpret_cast<Bytef *>(in.data());
            z.avail_in = uInt(n);
            // A full output buffer means deflate may have more to hand out, so it is called again
            // until space is left over; only then is the input used up and the buffer free for the
            // next read.
            do {
                z.next_out = reinterpret_cast<Bytef *>(out.data());
                z.avail_out = uInt(out.size());
                int rc = deflate(&z, flush);
                // Z_BUF_ERROR is let through: it only says there was nothing left to do, as when
                // the last output exactly filled the buffer.
                if (rc == Z_STREAM_ERROR)
                    throw std::runtime_error("Compression failed");
                std::size_t produced = out.size() - z.avail_out;
                write(out.data(), produced);
                entry.compressed += produced;
            } while (z.avail_out == 0);
        } while (flush != Z_FINISH);
    } catch (...) {
        // zlib's memory is not released by any destructor, so it is freed here before the
        // exception goes on.
        deflateEnd(&z);
        throw;
    }
    deflateEnd(&z);
    if (entry.compressed > kLimit || m_offset > kLimit)
        throw std::runtime_error("Archive too large");
    entry.crc = std::uint32_t(crc);

    std::string sizes;
    put32(sizes, entry.crc);
    put32(sizes, std::uint32_t(entry.compressed));
    put32(sizes, std::uint32_t(entry.size));
    // Fills in the three fields left at zero, now that their values are known.
    writeAt(entry.offset + 14, sizes.data(), sizes.size());
    // Recorded only once the entry is complete, so the directory and names() do not list one that
    // failed midway.
    m_entries.push_back(entry);
    m_names.push_back(name);
}

// A second call does nothing, and add refuses further entries afterwards, as they would land
// behind the directory.
void ZipWriter::finish()
{
    if (m_finished)
        return;
    std::uint64_t start = m_offset;
    std::string directory;
    for (const Entry &e : m_entries) {
        put32(directory, 0x02014b50);
        put16(directory, (3 << 8) | kVersion);  // made by: Unix
        put16(directory, kVersion);
        put16(directory, kUtf8Flag);
        put16(directory, kDeflated);
        put16(directory, e.dosTime);
        put16(directory, e.dosDate);
        put32(directory, e.crc);
        put32(directory, std::uint32_t(e.compressed));
        put32(directory, std::uint32_t(e.size));
        put16(directory, std::uint16_t(e.name.size()));
        put16(directory, 0);  // extra
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        // Unix readers take the file mode from the upper 16 bits, so unpacked files are readable
        // by their owner only.
        put32(directory, std::uint32_t(0100600) << 16);  // a regular file, mode 0600
        put32(directory, std::uint32_t(e.offset));
        directory += e.name;
    }
    // Measured before the end record is added to the same string, because that record must state
    // the size of the directory without itself.
    const std::uint64_t directorySize = directory.size();
    if (start + directorySize > kLimit)
        throw std::runtime_error("Archive too large");
    put32(directory, 0x06054b50);
    put16(directory, 0);
    put16(directory, 0);
    // The count appears twice, for this disk and for the whole archive; with a single disk the two
    // are equal.
    put16(directory, std::uint16_t(m_entries.size()));
    put16(directory, std::uint16_t(m_entries.size()));
    put32(directory, std::uint32_t(directorySize));
    put32(directory, std::uint32_t(start));
    put16(directory, 0);
    write(directory.data(), directory.size());
    m_finished = true;
}

}  // namespace SupportBundle
